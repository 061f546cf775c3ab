// Tree routing: every node kind on coded and raw rows, blends, margin nodes, bounded walks, and the
// fast walkers against the general ones.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "platform/failure.hpp"
#include "tree/coded_row.hpp"
#include "tree/leaf_value.hpp"
#include "tree/packed_tree.hpp"
#include "tree/routing.hpp"
#include "tree_builder.hpp"

namespace varnolt {
namespace {

using namespace testing_trees;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Leaf of a single coded row (row-major, the given codes).
uint32_t coded_leaf(const DecisionTree& t, const std::vector<uint16_t>& codes) {
  return leaf_index_coded(t, row_major_row(codes, codes.size(), 0));
}

// One node kind at the root, the codes of one row, and the expected child (1 left, 2 right).
struct CodedCase {
  std::string name;
  DecisionTree tree;
  std::vector<uint16_t> codes;
  uint32_t leaf;
};
void PrintTo(const CodedCase& c, std::ostream* os) { *os << c.name; }

DecisionTree numeric_node(bool missing_left) { return stump(0, 3, 1.0, 2.0, missing_left); }

DecisionTree cat_node() {
  DecisionTree t = stump(0, 0, 1.0, 2.0, false);
  t.is_cat_split[0] = true;
  t.cat_left_masks[0] = {(uint64_t{1} << 5) | (uint64_t{1} << 63)};
  return t;
}

DecisionTree oblique_node(uint32_t f1, uint32_t f2) {
  DecisionTree t = stump(0, 0, 1.0, 2.0, false);
  t.is_oblique_split[0] = true;
  t.oblique_features = {f1, f2, kNoFeature, kNoFeature, kNoFeature, kNoFeature};
  t.oblique_weights = {0.5f, 0.25f, 0, 0, 0, 0};
  t.oblique_thresholds[0] = 4.0f;
  return t;
}

DecisionTree pair_node() {
  DecisionTree t = stump(0, 0, 1.0, 2.0, false);
  t.cat_pair_feat2[0] = 1;
  t.cat_pair_bucket_map_a[0] = {0, 1, 7};
  t.cat_pair_bucket_map_b[0] = {0, 1, 8};
  t.cat_pair_k_buckets[0] = 8;
  t.cat_pair_cell_mask[0] = uint64_t{1} << 9;  // cell 1 * 8 + 1 goes left
  return t;
}

class CodedRouting : public ::testing::TestWithParam<CodedCase> {};
TEST_P(CodedRouting, ReachesTheExpectedChild) {
  EXPECT_EQ(coded_leaf(GetParam().tree, GetParam().codes), GetParam().leaf);
}

INSTANTIATE_TEST_SUITE_P(
    NodeKinds, CodedRouting,
    ::testing::Values(
        CodedCase{"numeric_at_bin", numeric_node(false), {3}, 1},
        CodedCase{"numeric_below", numeric_node(false), {0}, 1},
        CodedCase{"numeric_above", numeric_node(true), {4}, 2},
        CodedCase{"numeric_missing_left", numeric_node(true), {kMissingCode}, 1},
        CodedCase{"numeric_missing_right", numeric_node(false), {kMissingCode}, 2},
        CodedCase{"cat_bit_set", cat_node(), {5}, 1},
        CodedCase{"cat_bit_clear", cat_node(), {4}, 2},
        CodedCase{"cat_last_bit_of_word", cat_node(), {63}, 1},
        CodedCase{"cat_code_past_mask_goes_right", cat_node(), {70}, 2},
        CodedCase{"cat_missing", cat_node(), {kMissingCode}, 2},
        CodedCase{"oblique_equal_threshold_left", oblique_node(0, 1), {4, 8}, 1},
        CodedCase{"oblique_above_right", oblique_node(0, 1), {4, 9}, 2},
        CodedCase{"oblique_one_term", oblique_node(0, kNoFeature), {9, 100}, 2},
        CodedCase{"oblique_no_first_feature", oblique_node(kNoFeature, 1), {0, 0}, 2},
        CodedCase{"oblique_missing_second", oblique_node(0, 1), {0, kMissingCode}, 2},
        CodedCase{"pair_cell_set", pair_node(), {1, 1}, 1},
        CodedCase{"pair_cell_clear", pair_node(), {0, 1}, 2},
        CodedCase{"pair_cell_past_63_is_miss", pair_node(), {2, 2}, 2},
        CodedCase{"pair_code_past_map_is_miss", pair_node(), {3, 0}, 2},
        CodedCase{"pair_missing", pair_node(), {kMissingCode, 0}, 2}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(CodedRouting, PairAndObliqueTolerances) {
  // A tree whose pair arrays are empty has no pair nodes; an oblique node without its weights
  // follows the missing rule.
  DecisionTree t = numeric_node(true);
  t.cat_pair_feat2.clear();
  EXPECT_EQ(coded_leaf(t, {9}), 2u);
  DecisionTree o = oblique_node(0, 1);
  o.missing_goes_left[0] = true;
  o.oblique_weights.resize(1);
  EXPECT_EQ(coded_leaf(o, {0, 0}), 1u);
}

TEST(CodedRouting, MarginNodeRoutesByMargin) {
  DecisionTree t = stump(kMarginFeature, 0, 1.0, 2.0, false);
  t.oblique_thresholds[0] = 0.5f;
  const std::vector<uint16_t> codes = {0};
  const CodedRow row = row_major_row(codes, 1, 0);
  EXPECT_EQ(tree_value_bin_rows_with_margin(t, row, nullptr, 0.5), 1.0);
  EXPECT_EQ(tree_value_bin_rows_with_margin(t, row, nullptr, 0.6), 2.0);
  EXPECT_EQ(tree_value_bin_rows_with_margin(t, row, nullptr, kNaN), 2.0);
  EXPECT_EQ(tree_value_bin_rows_with_margin(t, row, nullptr, kInf), 2.0);
  t.missing_goes_left[0] = true;
  EXPECT_EQ(tree_value_bin_rows_with_margin(t, row, nullptr, -kInf), 1.0);
}

TEST(CodedRouting, BrokenTreesEndInInternalFailureNotLoops) {
  const std::vector<uint16_t> codes = {0};
  DecisionTree self_loop = stump(0, 5, 1.0, 2.0);
  self_loop.left_children[0] = 0;
  EXPECT_THROW(coded_leaf(self_loop, codes), InternalFailure);
  DecisionTree out_of_range = stump(0, 5, 1.0, 2.0);
  out_of_range.left_children[0] = 7;
  EXPECT_THROW(coded_leaf(out_of_range, codes), InternalFailure);
  DecisionTree backwards = make_tree(3);
  split(backwards, 0, 0, 5, 1, 2);
  split(backwards, 1, 0, 5, 0, 2);  // child 0 of node 1 points back to the root
  EXPECT_THROW(coded_leaf(backwards, codes), InternalFailure);
  EXPECT_THROW(coded_leaf(DecisionTree{}, codes), InternalFailure);
  EXPECT_THROW(pack_plain_tree(backwards, 1), InternalFailure);
  // A feature past the coded matrix.
  EXPECT_THROW(coded_leaf(stump(3, 0, 1, 2), codes), InternalFailure);
  const std::vector<double> raw = {1.0};
  BinnedData b;
  b.bin_edges = {{0.0, 2.0}};
  EXPECT_THROW(tree_value_raw(self_loop, b, raw), InternalFailure);
}

TEST(CodedRouting, OneNodeTree) {
  DecisionTree t = make_tree(1);
  t.values = {3.5};
  EXPECT_EQ(coded_leaf(t, {kMissingCode}), 0u);
  BinnedData b;
  EXPECT_EQ(tree_value_raw(t, b, std::vector<double>{}), 3.5);
}

// Training matrix used by the raw-row tests: feature 0 numeric edges [1, 2, 3], feature 1
// categorical levels [1, 2, 3], feature 2 numeric edges [10, 20, 30, 40].
BinnedData raw_matrix() {
  BinnedData b;
  b.n_features = 3;
  b.bin_edges = {{1, 2, 3}, {1, 2, 3}, {10, 20, 30, 40}};
  b.is_categorical = {false, true, false};
  b.cll_is_categorical = {false, true, false};
  return b;
}

// Numeric root on feature 1 (categorical) as a subset node, children leaves 1 (left) and 2.
DecisionTree cat_blend_tree() {
  DecisionTree t = stump(1, 0, 10.0, 20.0, false);
  t.values[0] = 7.0;
  t.is_cat_split[0] = true;
  t.cat_left_masks[0] = {0b001};  // level 1.0 goes left
  t.node_count = {40, 30, 10};
  return t;
}

struct RawCase {
  std::string name;
  DecisionTree tree;
  std::vector<double> row;
  double value;
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

DecisionTree with_counts(DecisionTree t, std::vector<uint32_t> counts, std::vector<double> h) {
  t.node_count = std::move(counts);
  t.node_h_sum = std::move(h);
  return t;
}

DecisionTree interval_tree() {
  // Interval split on numeric feature 2: codes 1 and 2 (values in (10, 30]) go left.
  DecisionTree t = stump(2, 0, 10.0, 20.0, false);
  t.is_cat_split[0] = true;
  t.cat_left_masks[0] = {0b0110};
  return t;
}

class RawRouting : public ::testing::TestWithParam<RawCase> {};
TEST_P(RawRouting, Value) {
  const BinnedData b = raw_matrix();
  EXPECT_DOUBLE_EQ(tree_value_raw(GetParam().tree, b, GetParam().row), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    NodeKinds, RawRouting,
    ::testing::Values(
        RawCase{"numeric_at_edge", stump(0, 1, 10, 20), {2.0, 0, 0}, 10},
        RawCase{"numeric_above_edge", stump(0, 1, 10, 20), {2.5, 0, 0}, 20},
        RawCase{"numeric_bin_past_edges_all_left", stump(0, 9, 10, 20), {99, 0, 0}, 10},
        RawCase{"numeric_nan_missing_rule", stump(0, 1, 10, 20, false), {kNaN, 0, 0}, 20},
        RawCase{"numeric_inf_goes_right", stump(0, 1, 10, 20, true), {kInf, 0, 0}, 20},
        RawCase{"feature_past_row_is_missing", stump(0, 1, 10, 20, false), {}, 20},
        RawCase{"cat_matched_left", cat_blend_tree(), {0, 1.0, 0}, 10},
        RawCase{"cat_matched_within_half", cat_blend_tree(), {0, 2.9, 0}, 20},
        RawCase{"cat_unseen_blends_by_counts", cat_blend_tree(), {0, 2.4, 0}, 0.25 * 20 + 0.75 * 10},
        RawCase{"cat_unseen_blends_by_hessians",
                with_counts(cat_blend_tree(), {0, 0, 0}, {5, -1.0, 2.0}), {0, 9.0, 0}, 20},
        RawCase{"cat_unseen_without_weights_takes_node_value",
                with_counts(cat_blend_tree(), {}, {}), {0, 9.0, 0}, 7.0},
        RawCase{"interval_inside", interval_tree(), {0, 0, 25.0}, 10},
        RawCase{"interval_below", interval_tree(), {0, 0, 5.0}, 20},
        RawCase{"interval_between_edges_no_blend", interval_tree(), {0, 0, 15.5}, 10},
        RawCase{"interval_above_last_edge", interval_tree(), {0, 0, 1000.0}, 20}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(RawRouting, IntervalMaskAgreesWithCodedRows) {
  // Every value routes as its numeric code does on coded rows: no value blends.
  const BinnedData b = raw_matrix();
  const DecisionTree t = interval_tree();
  for (double v = -5; v < 60; v += 0.5) {
    const std::vector<double> row = {0, 0, v};
    const std::vector<uint16_t> codes = {0, 0, numeric_code(b.bin_edges[2], v)};
    EXPECT_EQ(tree_value_raw(t, b, row), t.values[coded_leaf(t, codes)]) << v;
  }
}

TEST(RawRouting, ObliqueProjectionOnRawValues) {
  const BinnedData b = raw_matrix();
  // Feature 0 code of 3.0 is 2, feature 2 code of 35 is 3: 2 x 0.5 + 3 x 0.25 = 1.75.
  const DecisionTree t = oblique_node(0, 2);
  const ObliqueProjection p = oblique_projection_raw(t, 0, b, std::vector<double>{3.0, 0, 35});
  EXPECT_TRUE(p.routable);
  EXPECT_DOUBLE_EQ(p.projection, 1.75);
  EXPECT_FALSE(oblique_projection_raw(t, 0, b, std::vector<double>{kNaN, 0, 35}).routable);
  EXPECT_FALSE(oblique_projection_raw(t, 0, b, std::vector<double>{1.0, 0}).routable);
  EXPECT_EQ(tree_value_raw(t, b, std::vector<double>{3.0, 0, 35}), 1.0);
}

TEST(RawRouting, PairNodeBlendsOnMissAndSendsNaNByTheMissingRule) {
  BinnedData b = raw_matrix();
  b.bin_edges[0] = {1, 2, 3};
  b.is_categorical = {true, true, false};
  DecisionTree t = pair_node();
  t.node_count = {4, 3, 1};
  // Levels 2 and 2 -> codes 1 and 1 -> cell 9: left.
  EXPECT_EQ(tree_value_raw(t, b, std::vector<double>{2, 2, 0}), 1.0);
  // Levels 3 and 3 -> cell 64: a miss blends 0.75 left + 0.25 right.
  EXPECT_DOUBLE_EQ(tree_value_raw(t, b, std::vector<double>{3, 3, 0}), 0.25 * 2.0 + 0.75 * 1.0);
  // Unmatched category: also a miss.
  EXPECT_DOUBLE_EQ(tree_value_raw(t, b, std::vector<double>{7, 2, 0}), 1.25);
  EXPECT_EQ(route_cat_pair_raw(t, 0, b, std::vector<double>{1, 2, 0}), PairRoute::kRight);
  EXPECT_THROW(route_cat_pair_raw(t, 0, b, std::vector<double>{1}), InternalFailure);
  // A NaN in either feature is no miss: it takes the missing rule, as on coded rows, whatever the
  // other feature holds (even an unmatched category).
  for (const bool missing_left : {true, false}) {
    t.missing_goes_left[0] = missing_left;
    const double value = missing_left ? 1.0 : 2.0;
    for (const std::vector<double>& row : {std::vector<double>{2, kNaN, 0},
                                           std::vector<double>{kNaN, 2, 0},
                                           std::vector<double>{7, kNaN, 0}}) {
      EXPECT_EQ(route_cat_pair_raw(t, 0, b, row), PairRoute::kMissing);
      EXPECT_EQ(tree_value_raw(t, b, row), value);
      EXPECT_EQ(soft_tree_value(t, b, row, 1.0, {}), value);
      EXPECT_EQ(leaf_index_raw(t, b, row, kNaN), missing_left ? 1u : 2u);
    }
  }
}

TEST(RawRouting, NestedBlendsCombineRightTimesWeightPlusLeft) {
  // Root and its left child both meet unseen categories; the explicit stack must give the same
  // value as the recursive rule.
  const BinnedData b = raw_matrix();
  DecisionTree t = make_tree(5);
  split(t, 0, 1, 0, 1, 2);
  split(t, 1, 1, 0, 3, 4);
  t.is_cat_split[0] = t.is_cat_split[1] = true;
  t.cat_left_masks[0] = {1};
  t.cat_left_masks[1] = {1};
  t.values = {0, 0, 5.0, 1.0, 3.0};
  t.node_count = {10, 6, 4, 1, 2};
  const double left = 2.0 / 3.0 * 3.0 + 1.0 / 3.0 * 1.0;
  const double expected = 5.0 * 0.4 + left * 0.6;
  EXPECT_DOUBLE_EQ(tree_value_raw(t, b, std::vector<double>{0, 9.0, 0}), expected);
}

// The recursive form of the blend, as a reference for the explicit-stack walker.
double naive_blend(const DecisionTree& t, uint32_t i) {
  if (t.split_features[i] == kLeafFeature) return t.values[i];
  double wl, wr;
  if (!blend_weights(t, i, wl, wr)) return t.values[i];
  return naive_blend(t, t.right_children[i]) * wr + naive_blend(t, t.left_children[i]) * wl;
}

TEST(RawRouting, BlendsDeeperThanTheInlineStack) {
  // Every node of a 150-deep comb meets an unseen category, in both orientations.
  const BinnedData b = raw_matrix();
  for (bool deep_left : {false, true}) {
    const uint32_t depth = 150;
    DecisionTree t = make_tree(2 * depth + 1);
    for (uint32_t k = 0; k < depth; ++k) {
      const uint32_t leaf = 2 * k + 1, next = 2 * k + 2;
      split(t, 2 * k, 1, 0, deep_left ? next : leaf, deep_left ? leaf : next);
      t.is_cat_split[2 * k] = true;
      t.cat_left_masks[2 * k] = {1};
      t.values[leaf] = 0.5 + 0.01 * k;
      t.node_count[leaf] = 1 + k % 3;
      t.node_count[next] = 2 + k % 5;
    }
    t.values[2 * depth] = -3.0;
    EXPECT_EQ(tree_value_raw(t, b, std::vector<double>{0, 9.0, 0}), naive_blend(t, 0));
  }
}

TEST(RawRouting, MarginWalkerAndLeafIds) {
  const BinnedData b = raw_matrix();
  DecisionTree t = stump(kMarginFeature, 0, 1.0, 2.0, true);
  t.oblique_thresholds[0] = 0.5f;
  EXPECT_EQ(tree_value_raw_with_margin(t, b, std::vector<double>{0}, 0.5), 1.0);
  EXPECT_EQ(tree_value_raw_with_margin(t, b, std::vector<double>{0}, 0.6), 2.0);
  EXPECT_EQ(tree_value_raw_with_margin(t, b, std::vector<double>{0}, kNaN), 1.0);
  // Leaf ids: an unseen category goes right, a pair miss follows the missing rule.
  EXPECT_EQ(leaf_index_raw(cat_blend_tree(), b, std::vector<double>{0, 2.4, 0}, 0.0), 2u);
  BinnedData pb = raw_matrix();
  pb.is_categorical = {true, true, false};
  DecisionTree p = pair_node();
  p.missing_goes_left[0] = true;
  EXPECT_EQ(leaf_index_raw(p, pb, std::vector<double>{3, 3, 0}, 0.0), 1u);
}

TEST(RawRouting, DerivedFeaturesAreEvaluatedAndNonFiniteIsMissing) {
  BinnedData b = raw_matrix();
  b.virtual_first_id = 3;
  b.virtual_defs = {Diff{0, 2}};
  b.bin_edges.push_back({-10.0, 0.0, 10.0});
  const DecisionTree t = stump(3, 1, 1.0, 2.0, true);
  EXPECT_EQ(tree_value_raw(t, b, std::vector<double>{5, 0, 1}), 2.0);   // 4 > 0
  EXPECT_EQ(tree_value_raw(t, b, std::vector<double>{1, 0, 5}), 1.0);   // -4 <= 0
  EXPECT_EQ(tree_value_raw(t, b, std::vector<double>{kInf, 0, 1}), 1.0);  // missing rule
  EXPECT_EQ(tree_value_plain_raw(t, b, std::vector<double>{kInf, 0, 1}), 1.0);
  // An id past the definitions is missing.
  EXPECT_EQ(tree_value_raw(stump(4, 0, 1.0, 2.0, false), b, std::vector<double>{5, 0, 1}), 2.0);
  // Oblique terms may name a derived feature: coded with its edges.
  DecisionTree o = oblique_node(3, kNoFeature);
  o.oblique_thresholds[0] = 0.5f;  // code x 0.5 <= 0.5: codes 0 and 1 left
  EXPECT_EQ(tree_value_raw(o, b, std::vector<double>{5, 0, 1}), 2.0);  // 4 -> code 2
  EXPECT_EQ(tree_value_raw(o, b, std::vector<double>{1, 0, 5}), 1.0);  // -4 -> code 1
}

TEST(ConvertMarginNodes, ConvertsNumericNodesInsideTheEdges) {
  DecisionTree t = make_tree(5);
  split(t, 0, 4, 1, 1, 2);
  split(t, 1, 4, 7, 3, 4);  // bin past the edges: untouched
  t.is_cat_split[2] = false;
  const std::vector<double> edges = {0.25, 0.5, 0.75};
  EXPECT_TRUE(convert_margin_nodes(t, 4, edges));
  EXPECT_EQ(t.split_features[0], kMarginFeature);
  EXPECT_EQ(t.oblique_thresholds[0], 0.5f);
  EXPECT_EQ(t.split_features[1], 4u);
  EXPECT_FALSE(convert_margin_nodes(t, 9, edges));
  DecisionTree c = cat_node();
  EXPECT_FALSE(convert_margin_nodes(c, 0, edges));
  DecisionTree none;
  EXPECT_FALSE(convert_margin_nodes(none, 0, edges));
}

TEST(FastWalkers, AgreeWithTheGeneralWalkersOnRandomTrees) {
  // The plain and packed walkers are speed measures: on plain trees they must give exactly the
  // general walkers' values, coded and raw.
  std::mt19937 gen(21);
  std::normal_distribution<double> nd;
  const std::size_t n = 600, w = 5;
  std::vector<double> train(n * w);
  for (double& v : train) v = std::round(nd(gen) * 5);
  const std::vector<bool> cat = {false, false, true};
  const BinnedData b = build_binned_data(train, n, w, 16, cat, 0);
  std::vector<double> fresh(n * w);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    // Fresh categorical values stay within the levels, so raw rows never blend.
    fresh[i] = (gen() % 9 == 0) ? kNaN : train[(gen() % n) * w + i % w] + ((i % w == 2) ? 0.0 : -0.3);
  }
  const auto row_major = bin_rows_row_major(fresh, n, w, b);
  const auto col_major = bin_rows_with_edges_parallel(fresh, n, w, b);
  for (int trial = 0; trial < 20; ++trial) {
    const DecisionTree t = random_tree(gen, 1 + trial % 6, w, 16, cat);
    const PackedTree packed = pack_plain_tree(t, w);
    std::vector<double> lockstep(n);
    packed_values(packed, row_major.data(), w, n, lockstep.data());
    for (std::size_t r = 0; r < n; ++r) {
      ASSERT_EQ(lockstep[r], tree_value_plain_bins(t, column_major_row(col_major, n, r)));
      const CodedRow cm = column_major_row(col_major, n, r);
      const double general = tree_value_bin_rows(t, cm, nullptr);
      ASSERT_EQ(tree_value_plain_bins(t, cm), general);
      ASSERT_EQ(tree_value_plain_row_major(t, row_major, w, r), general);
      ASSERT_EQ(tree_value_row_major(t, row_major, w, r), general);
      ASSERT_EQ(packed_value(packed, row_major.data() + r * w), general);
      const std::span<const double> raw(fresh.data() + r * w, w);
      ASSERT_EQ(tree_value_raw(t, b, raw), general) << "trial " << trial << " row " << r;
    }
  }
}

// The packed walk over coded rows compares codes without a separate missing test: at every split
// bin, edge bins included, the codes around it and the missing code must go where the general
// walker sends them, on row-major rows and on column-major ones (feature stride), in lockstep
// groups of eight and one by one.
TEST(FastWalkers, PackedWalkAgreesAtSplitBinEdges) {
  const std::vector<uint16_t> row_codes = {0,    1,    3,    4,    kMissingCode - 2,
                                           kMissingCode - 1, kMissingCode, 2, 5};
  const std::size_t n = row_codes.size(), w = 2;
  std::vector<uint16_t> row_major(n * w, 0), col_major(n * w, 0);
  for (std::size_t r = 0; r < n; ++r) {
    row_major[r * w + 1] = row_codes[r];
    col_major[n + r] = row_codes[r];
  }
  for (const bool missing_left : {false, true}) {
    for (const uint16_t bin : {uint16_t{0}, uint16_t{3}, uint16_t(kMissingCode - 2),
                               uint16_t(kMissingCode - 1), kMissingCode}) {
      const DecisionTree t = stump(1, bin, 1.0, 2.0, missing_left);
      const PackedTree packed = pack_plain_tree(t, w);
      std::vector<double> by_rows(n), by_columns(n);
      packed_values(packed, row_major.data(), w, 1, n, by_rows.data());
      packed_values(packed, col_major.data(), 1, n, n, by_columns.data());
      for (std::size_t r = 0; r < n; ++r) {
        const double expected = tree_value_row_major(t, row_major, w, r);
        double one = 0.0;
        packed_values(packed, row_major.data() + r * w, w, 1, 1, &one);
        EXPECT_EQ(by_rows[r], expected) << bin << " " << missing_left << " " << row_codes[r];
        EXPECT_EQ(by_columns[r], expected) << bin << " " << missing_left << " " << row_codes[r];
        EXPECT_EQ(one, expected) << bin << " " << missing_left << " " << row_codes[r];
      }
    }
  }
}

// A categorical feature capped by max_cat_bins: a value it dropped, an unseen value and a
// non-integer value take the extra bin in coded rows as at training, and raw rows route the same.
TEST(ExtraBin, RawAndCodedRoutingAgreeOnCappedFeatures) {
  std::mt19937 gen(33);
  const std::size_t n = 400, w = 3;
  std::vector<double> train(n * w);
  std::normal_distribution<double> nd;
  for (std::size_t i = 0; i < train.size(); ++i) {
    train[i] = i % w == 0 ? static_cast<double>(gen() % 20) : std::round(nd(gen) * 4);
  }
  const std::vector<bool> cat = {true, false, true};
  const BinnedData b = build_binned_data(train, n, w, 16, cat, 5);
  ASSERT_EQ(b.cat_extra_bin, (std::vector<bool>{true, false, true}));
  std::vector<double> fresh(n * w);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const double v = train[(gen() % n) * w + i % w];
    switch (gen() % 5) {
      case 0: fresh[i] = kNaN; break;
      case 1: fresh[i] = v + 0.25; break;  // non-integer: never a level
      case 2: fresh[i] = v + 100; break;   // unseen
      default: fresh[i] = v;
    }
  }
  const auto col_major = bin_rows_with_edges_parallel(fresh, n, w, b);
  for (int trial = 0; trial < 20; ++trial) {
    const DecisionTree t = random_tree(gen, 1 + trial % 5, w, 8, cat);
    for (std::size_t r = 0; r < n; ++r) {
      const double coded = tree_value_bin_rows(t, column_major_row(col_major, n, r), nullptr);
      const std::span<const double> raw(fresh.data() + r * w, w);
      ASSERT_EQ(tree_value_raw(t, b, raw), coded) << "trial " << trial << " row " << r;
    }
  }
}

}  // namespace
}  // namespace varnolt
