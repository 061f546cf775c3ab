// Leaf values: lookup tables on coded and raw rows, extra terms, soft and pruned values and the
// leave-one-out outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "data/training_binning.hpp"
#include "derive/virtual_feature.hpp"
#include "leaf/extra_terms.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/coded_row.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/leaf_value.hpp"
#include "tree/leave_one_out.hpp"
#include "tree/routing.hpp"
#include "tree_builder.hpp"

namespace varnolt {
namespace {

using namespace testing_trees;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

CatLookup table(bool numeric, uint32_t f1, uint32_t f2, uint32_t f3, std::size_t cells,
                std::size_t nc, std::size_t ps, std::size_t ts) {
  CatLookup t;
  t.feature = f1;
  t.feature2 = f2;
  t.feature3 = f3;
  t.bin_values.resize(cells);
  for (std::size_t i = 0; i < cells; ++i) t.bin_values[i] = static_cast<double>(i);
  t.default_value = -1.0;
  t.is_numeric = numeric;
  t.n_coarse_bins = nc;
  t.pair_stride = ps;
  t.triple_stride = ts;
  return t;
}

struct CellCase {
  std::string name;
  CatLookup table;
  int64_t c1, c2, c3;
  double value;  // the cell index (bin_values[i] = i) or -1 for the default
};
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }
class LookupCells : public ::testing::TestWithParam<CellCase> {};
TEST_P(LookupCells, CellRule) {
  const CellCase& c = GetParam();
  EXPECT_EQ(lookup_table_value(c.table, c.c1, c.c2, c.c3), c.value);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupCells,
    ::testing::Values(
        CellCase{"numeric_coarse_0", table(true, 0, kNoFeature, kNoFeature, 4, 4, 0, 0), 63, -1, -1, 0},
        CellCase{"numeric_coarse_1", table(true, 0, kNoFeature, kNoFeature, 4, 4, 0, 0), 64, -1, -1, 1},
        CellCase{"numeric_coarse_last", table(true, 0, kNoFeature, kNoFeature, 4, 4, 0, 0), 255, -1, -1, 3},
        CellCase{"numeric_coarse_clamped", table(true, 0, kNoFeature, kNoFeature, 4, 4, 0, 0), 9000, -1, -1, 3},
        CellCase{"numeric_pair_default_stride", table(true, 0, 1, kNoFeature, 16, 4, 0, 0), 100, 200, -1, 7},
        CellCase{"numeric_pair_stride", table(true, 0, 1, kNoFeature, 16, 4, 3, 0), 100, 200, -1, 6},
        CellCase{"numeric_missing", table(true, 0, 1, kNoFeature, 16, 4, 0, 0), 100, -1, -1, -1},
        CellCase{"numeric_past_table", table(true, 0, 1, kNoFeature, 5, 4, 0, 0), 100, 200, -1, -1},
        CellCase{"cat_single", table(false, 0, kNoFeature, kNoFeature, 10, 0, 0, 0), 7, -1, -1, 7},
        CellCase{"cat_single_past_table", table(false, 0, kNoFeature, kNoFeature, 5, 0, 0, 0), 7, -1, -1, -1},
        CellCase{"cat_pair_strided", table(false, 0, 1, kNoFeature, 100, 0, 10, 0), 3, 5, -1, 35},
        CellCase{"cat_pair_hashed", table(false, 0, 1, kNoFeature, 100, 0, 0, 0), 3, 5, -1, 76},
        CellCase{"cat_pair_hashed_fits", table(false, 0, 1, kNoFeature, 1000, 0, 0, 0), 3, 5, -1, 776},
        CellCase{"cat_triple_hashed", table(false, 0, 1, 2, 1000, 0, 0, 0), 1, 2, 3, 294},
        CellCase{"cat_triple_strided", table(false, 0, 1, 2, 1000, 0, 4, 5), 1, 2, 3, 33},
        CellCase{"cat_triple_missing_third", table(false, 0, 1, 2, 1000, 0, 4, 5), 1, 2, -1, -1},
        CellCase{"cat_missing_first", table(false, 0, 1, 2, 1000, 0, 4, 5), -1, 2, 3, -1}),
    [](const auto& param_info) { return param_info.param.name; });

// A stump with a table on leaf 1 and ramp/pair/quadratic terms on leaf 2.
DecisionTree terms_tree() {
  DecisionTree t = stump(0, 1, 10.0, 20.0);
  t.ramp_k = 2;
  t.ramp_features.assign(6, kNoFeature);
  t.ramp_slopes.assign(6, 0.0);
  t.ramp_features[4] = 1;  // leaf 2, slot 0: feature 1, slope 0.5
  t.ramp_slopes[4] = 0.5;
  t.leaf_pair_slopes.assign(3, 0.0);
  t.leaf_pair_features.assign(6, kNoFeature);
  t.leaf_pair_slopes[2] = 0.25;
  t.leaf_pair_features[4] = 1;
  t.leaf_pair_features[5] = 2;
  t.quad_n_interactions = 1;
  t.quad_pairs = {{0, 2}};
  t.quad_slopes = {0, 0, 2.0};
  return t;
}

TEST(ExtraTerms, SumOfRampPairAndQuadraticTerms) {
  const DecisionTree t = terms_tree();
  // Column-major codes of 2 rows x 3 features: row 0 = (3, 4, 2), row 1 = (3, missing, 2).
  const std::vector<uint16_t> codes = {3, 3, 4, kMissingCode, 2, 2};
  // Row 0: ramp 4 x 0.5 = 2, pair 2 x (4 x 0.25) = 2, quad 2 x (3 x 2) = 12.
  EXPECT_DOUBLE_EQ(leaf_extra_terms(t, 2, codes, 2, 0), 16.0);
  // Row 1: feature 1 missing drops the ramp and pair terms only.
  EXPECT_DOUBLE_EQ(leaf_extra_terms(t, 2, codes, 2, 1), 12.0);
  EXPECT_EQ(leaf_extra_terms(t, 2, codes, 2, 2), 0.0);  // row past the matrix
  EXPECT_EQ(leaf_extra_terms(t, 1, codes, 2, 0), 0.0);  // leaf without terms
  EXPECT_EQ(leaf_extra_terms(stump(0, 1, 1, 2), 2, codes, 2, 0), 0.0);
  // Code 0 is a real bin: the term is 0.0, not skipped as missing.
  const std::vector<uint16_t> zero = {3, 0, 2};
  DecisionTree pair_only = terms_tree();
  pair_only.ramp_slopes.assign(6, 0.0);
  pair_only.quad_slopes.clear();
  EXPECT_EQ(leaf_extra_terms(pair_only, 2, zero, 1, 0), 0.0);
}

TEST(ExtraTerms, RowMajorRowsAfterTheFirstKeepTheirTerms) {
  // Row-major addressing: offset r x width, stride 1. Every row must get its own terms, and a
  // feature past the width must not read the next row.
  const DecisionTree t = terms_tree();
  const std::vector<uint16_t> rm = {3, 4, 2, 1, 2, 3};
  EXPECT_DOUBLE_EQ(leaf_extra_terms_strided(t, 2, rm, 0, 1, 3), 16.0);
  // Row 1 = (1, 2, 3): ramp 1, pair 3 x (2 x 0.25) = 1.5, quad 3 x (1 x 2) = 6.
  EXPECT_DOUBLE_EQ(leaf_extra_terms_strided(t, 2, rm, 3, 1, 3), 8.5);
  DecisionTree wide = terms_tree();
  wide.ramp_features[4] = 3;  // past the width of 3
  EXPECT_DOUBLE_EQ(leaf_extra_terms_strided(wide, 2, rm, 0, 1, 3), 14.0);
  DecisionTree right = terms_tree();
  right.split_bins[0] = 0;  // code 1 of row 1 goes right, to the leaf with terms
  EXPECT_DOUBLE_EQ(tree_value_row_major(right, rm, 3, 1), 20.0 + 8.5);
}

TEST(ExtraTerms, BrokenRampOrQuadArraysAreInternalFailures) {
  const std::vector<uint16_t> codes = {3, 4, 2};
  DecisionTree t = terms_tree();
  t.ramp_slopes.resize(5);
  EXPECT_THROW(leaf_extra_terms(t, 2, codes, 1, 0), InternalFailure);
  DecisionTree q = terms_tree();
  q.quad_pairs.clear();
  EXPECT_THROW(leaf_extra_terms(q, 2, codes, 1, 0), InternalFailure);
}

TEST(RampLayout, AncestorsParentFirst) {
  DecisionTree t = make_tree(7);
  split(t, 0, 10, 0, 1, 2);
  split(t, 1, 11, 0, 3, 4);
  split(t, 2, 12, 0, 5, 6);
  EXPECT_EQ(ramp_feature_layout(t, 1),
            (std::vector<uint32_t>{kNoFeature, 10, 10, 11, 11, 12, 12}));
  const std::vector<uint32_t> k3 = ramp_feature_layout(t, 3);
  EXPECT_EQ(std::vector<uint32_t>(k3.begin() + 9, k3.begin() + 12),
            (std::vector<uint32_t>{11, 10, kNoFeature}));
  DecisionTree bad = make_tree(3);
  split(bad, 0, 10, 0, 1, 9);  // child past the tree: ignored
  EXPECT_EQ(ramp_feature_layout(bad, 1), (std::vector<uint32_t>{kNoFeature, 10, kNoFeature}));
}

BinnedData matrix3() {
  BinnedData b;
  b.n_features = 3;
  b.bin_edges = {{1, 2, 3, 4}, {1, 2, 3, 4, 5}, {1, 2, 3}};
  b.is_categorical = {false, false, false};
  return b;
}

TEST(LeafValues, CodedAndRawRowsAgreeOnTermsAndTables) {
  const BinnedData b = matrix3();
  DecisionTree t = terms_tree();
  t.cat_lookups[1] = table(true, 1, kNoFeature, kNoFeature, 4, 4, 0, 0);
  // Raw row (4, 5, 3) codes to (3, 4, 2): leaf 2 with terms 16.
  const std::vector<double> raw = {4, 5, 3};
  const std::vector<uint16_t> codes = {3, 4, 2};
  const CodedRow row = row_major_row(codes, 3, 0);
  EXPECT_DOUBLE_EQ(leaf_value_coded(t, 2, row, nullptr), 36.0);
  EXPECT_DOUBLE_EQ(leaf_value_raw(t, 2, b, raw), 36.0);
  EXPECT_DOUBLE_EQ(tree_value_raw(t, b, raw), 36.0);
  // A NaN ramp/pair feature contributes nothing on raw rows, the quadratic term stays.
  EXPECT_DOUBLE_EQ(leaf_value_raw(t, 2, b, std::vector<double>{4, kNaN, 3}), 32.0);
  // Leaf 1 carries a numeric table on feature 1: code 4 -> coarse cell 0 (nc 4).
  EXPECT_EQ(leaf_value_coded(t, 1, row, nullptr), 0.0);
  EXPECT_EQ(leaf_value_raw(t, 1, b, raw), 0.0);
  EXPECT_EQ(leaf_value_raw(t, 1, b, std::vector<double>{4, kNaN, 3}), -1.0);
}

TEST(LeafValues, CategoricalTableReadsLookupCodes) {
  BinnedData b;
  b.n_features = 2;
  b.n_rows = 2;
  b.bin_edges = {{1, 2, 3}, {5, 6}};
  b.is_categorical = {true, true};
  b.cll_is_categorical = {true, true};
  b.bin_indices = {0, 2, 1, 0};
  b.cll_hash_bins = LookupCodes(std::vector<uint16_t>{0, 2, 1, 0}, 2);
  DecisionTree t = make_tree(1);
  t.values = {9.0};
  t.cat_lookups[0] = table(false, 0, 1, kNoFeature, 100, 0, 10, 0);
  EXPECT_EQ(leaf_value(t, b, 0), 1.0);   // 0 x 10 + 1
  EXPECT_EQ(leaf_value(t, b, 1), 20.0);  // 2 x 10 + 0
  EXPECT_EQ(leaf_value_raw(t, 0, b, std::vector<double>{3.0, 6.0}), 21.0);
  EXPECT_EQ(leaf_value_raw(t, 0, b, std::vector<double>{3.0, 7.0}), -1.0);  // unmatched
  // Separately supplied lookup codes; a feature past them reads as missing.
  const std::vector<uint16_t> codes = {2, 1};
  const std::vector<uint16_t> lk = {1};
  const CodedRow row = row_major_row(codes, 2, 0);
  const CodedRow lookup = row_major_row(lk, 1, 0);
  EXPECT_EQ(leaf_value_coded(t, 0, row, &lookup), -1.0);
  EXPECT_EQ(leaf_value_coded(t, 0, row, nullptr), 21.0);
}

TEST(LeafValues, TermsAndTablesOnDerivedFeaturesMatchTheirCodedColumn) {
  // Raw features 0 and 1; derived feature 2 = x0 - x1, coded with its own edges. On raw rows the
  // leaf value must evaluate it and code it, so that it equals the value on the coded row whose
  // derived column append_virtual_bins filled.
  BinnedData b;
  b.n_features = 3;
  b.bin_edges = {{0, 5, 10}, {0, 5, 10}, {-10, -2, 0, 2, 10}};
  b.is_categorical = {false, false, false};
  b.virtual_first_id = 2;
  b.virtual_defs = {Diff{0, 1}};
  DecisionTree t = make_tree(3);
  split(t, 0, 2, 2, 1, 2);  // derived code <= 2 (value <= 0) goes left
  t.values = {0.0, 1.0, 100.0};
  t.ramp_k = 1;
  t.ramp_features = {kNoFeature, 2, 2};
  t.ramp_slopes = {0.0, 0.5, 0.25};
  t.cat_lookups[2] = table(true, 2, kNoFeature, kNoFeature, 4, 64, 0, 0);  // coarse(c) = c / 4
  t.cat_lookups[2]->bin_values = {7.0, 8.0, 9.0, 10.0};
  for (const std::vector<double>& raw : {std::vector<double>{1, 4}, std::vector<double>{6, 5},
                                         std::vector<double>{9, 0}, std::vector<double>{3, 3}}) {
    std::vector<uint16_t> codes = {numeric_code(b.bin_edges[0], raw[0]),
                                   numeric_code(b.bin_edges[1], raw[1])};
    append_virtual_bins(b, codes, nullptr, raw, 1, 2);
    ASSERT_EQ(codes.size(), 3u);
    const CodedRow row = row_major_row(codes, 3, 0);
    EXPECT_DOUBLE_EQ(tree_value_raw(t, b, raw), tree_value_bin_rows(t, row, nullptr))
        << raw[0] << " " << raw[1];
  }
  // Rows (1, 4): -3 has code 1, leaf 1 with ramp 1 x 0.5; (6, 5): 1 has code 3, leaf 2 whose
  // table reads coarse cell 0.
  EXPECT_DOUBLE_EQ(tree_value_raw(t, b, std::vector<double>{1, 4}), 1.5);
  EXPECT_DOUBLE_EQ(tree_value_raw(t, b, std::vector<double>{6, 5}), 7.0);
  // A NaN input makes the derived value missing: no ramp term, the table's default.
  EXPECT_DOUBLE_EQ(leaf_value_raw(t, 1, b, std::vector<double>{kNaN, 4}), 1.0);
  EXPECT_DOUBLE_EQ(leaf_value_raw(t, 2, b, std::vector<double>{kNaN, 4}), -1.0);
  // Categorical tables: a derived feature's lookup code is 0; an id past the definitions is
  // missing and gives the default rather than failing.
  t.cat_lookups[2] = table(false, 2, kNoFeature, kNoFeature, 4, 0, 0, 0);
  EXPECT_DOUBLE_EQ(leaf_value_raw(t, 2, b, std::vector<double>{6, 5}), 0.0);
  t.cat_lookups[2]->feature = 3;
  EXPECT_DOUBLE_EQ(leaf_value_raw(t, 2, b, std::vector<double>{6, 5}), -1.0);
}

TEST(SoftValue, SplitsWeightsByLogistic) {
  BinnedData b;
  b.bin_edges = {{0.0}};
  const DecisionTree t = stump(0, 0, 1.0, 3.0);
  const std::vector<double> scales = {1.0};
  EXPECT_DOUBLE_EQ(soft_tree_value(t, b, std::vector<double>{0.0}, 0.5, scales), 2.0);
  EXPECT_NEAR(soft_tree_value(t, b, std::vector<double>{-100.0}, 0.5, scales), 1.0, 1e-9);
  // NaN follows the missing rule hard.
  EXPECT_EQ(soft_tree_value(t, b, std::vector<double>{kNaN}, 0.5, scales), 1.0);
  // A split bin past the edges sends everything left.
  EXPECT_EQ(soft_tree_value(stump(0, 3, 1.0, 3.0), b, std::vector<double>{5.0}, 0.5, scales), 1.0);
}

// The left share of a numeric split is the logistic of (edge - value) / (scale x bandwidth): 1/2
// for a row on the edge at every bandwidth, whatever the next edge, and the hard walk's side for
// rows off the edge once the bandwidth is small. A width that underflows to 0 takes the limit.
struct SoftShareCase {
  const char* name;
  double value;
  double bandwidth;
  double scale;
  double left;  // expected left share
};
void PrintTo(const SoftShareCase& c, std::ostream* os) { *os << c.name; }
class SoftShares : public ::testing::TestWithParam<SoftShareCase> {};

TEST_P(SoftShares, LogisticOfTheDistanceToTheEdge) {
  const SoftShareCase& c = GetParam();
  BinnedData b;
  b.bin_edges = {{-1.0, 0.0, 0.25, 4.0}};  // split on the middle edge 0.0, the next 0.25 away
  const DecisionTree t = stump(0, 1, 1.0, 3.0);
  const double got =
      soft_tree_value(t, b, std::vector<double>{c.value}, c.bandwidth, std::vector<double>{c.scale});
  EXPECT_DOUBLE_EQ(got, c.left * 1.0 + (1.0 - c.left) * 3.0);
}

const double kE1 = 1.0 / (1.0 + std::exp(-1.0));  // one width below the edge
INSTANTIATE_TEST_SUITE_P(
    Rows, SoftShares,
    ::testing::Values(SoftShareCase{"on_edge_wide", 0.0, 0.5, 1.0, 0.5},
                      SoftShareCase{"on_edge_scaled", 0.0, 0.2, 0.07, 0.5},
                      SoftShareCase{"on_edge_tiny", 0.0, 1e-9, 1.0, 0.5},
                      SoftShareCase{"on_edge_width_underflows", 0.0, 1e-320, 1e-10, 0.5},
                      SoftShareCase{"one_width_below", -0.1, 0.2, 0.5, kE1},
                      SoftShareCase{"one_width_above", 0.1, 0.2, 0.5, 1.0 - kE1},
                      SoftShareCase{"below_tiny", -1e-3, 1e-9, 1.0, 1.0},
                      SoftShareCase{"above_tiny", 1e-3, 1e-9, 1.0, 0.0},
                      SoftShareCase{"below_width_underflows", -1e-3, 1e-320, 1e-10, 1.0},
                      SoftShareCase{"above_width_underflows", 1e-3, 1e-320, 1e-10, 0.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SoftValue, DeepTreesDropEntriesBeyondTheStack) {
  // A right-leaning comb of depth 300 where every split is exactly even: the walk visits left
  // children first, so pending right halves pile up; weights under 1e-4 are dropped and the stack
  // never holds more than 127 entries. The result is a finite partial sum.
  const std::size_t depth = 300;
  DecisionTree t = make_tree(2 * depth + 1);
  for (std::size_t i = 0; i < depth; ++i) {
    split(t, static_cast<uint32_t>(2 * i), 0, 0, static_cast<uint32_t>(2 * i + 2),
          static_cast<uint32_t>(2 * i + 1));
    t.values[2 * i + 1] = 1.0;
  }
  t.values[2 * depth] = 1.0;
  BinnedData b;
  b.bin_edges = {{0.0}};
  const double v = soft_tree_value(t, b, std::vector<double>{0.0}, 1.0, std::vector<double>{});
  EXPECT_GT(v, 0.99);
  EXPECT_LE(v, 1.0);
}

TEST(PrunedValue, TauZeroIsTheHardWalkAndLargeTauShrinks) {
  BinnedData b;
  b.bin_edges = {{1, 2, 3}};
  b.is_categorical = {false};
  DecisionTree t = stump(0, 1, 10.0, 20.0);
  t.values[0] = 4.0;
  t.node_h_sum = {8.0, 5.0, 3.0};
  const std::vector<double> row = {3.0};
  EXPECT_EQ(prune_tree_value(t, 0, b, row, 0.0, 0), 20.0);
  EXPECT_NEAR(prune_tree_value(t, 0, b, row, 1e12, 0), 4.0, 1e-9);
  // tau = 8: c = 8 / (8 + 8) = 0.5 -> 0.5 x 4 + 0.5 x 20 = 12.
  EXPECT_DOUBLE_EQ(prune_tree_value(t, 0, b, row, 8.0, 0), 12.0);
  // At depth 1 the same node weighs 8 / (16 + 8).
  EXPECT_DOUBLE_EQ(prune_tree_value(t, 0, b, row, 8.0, 1), 4.0 * (2.0 / 3.0) + 20.0 / 3.0);
  // A node with hessian sum 0 and tau > 0 returns its own value.
  t.node_h_sum = {0.0, 5.0, 3.0};
  EXPECT_EQ(prune_tree_value(t, 0, b, row, 1.0, 0), 4.0);
}

TEST(LeaveOneOut, NewtonValueWithoutTheRow) {
  // Two rows in leaf 1 (code 0), one row in leaf 2 (code 1).
  BinnedData b = build_binned_data(std::vector<double>{1, 1, 2}, 3, 1, 4, {}, 0);
  DecisionTree t = stump(0, 0, 0.7, 0.9);
  const std::vector<double> g = {1.0, 2.0, 5.0};
  const std::vector<double> h = {1.0, 3.0, 1.0};
  std::vector<double> out(3, 0.0);
  const std::vector<uint32_t> in_sample = {0, 1, 2};
  leave_one_out_tree_outputs(t, b, out, 1.0, g, h, 1.0, in_sample, 0.0);
  // Row 0: -(3 - 1) / (4 - 1 + 1) = -0.5; row 1: -(3 - 2) / (4 - 3 + 1) = -0.5; row 2 alone keeps
  // its leaf value.
  EXPECT_DOUBLE_EQ(out[0], -0.5);
  EXPECT_DOUBLE_EQ(out[1], -0.5);
  EXPECT_DOUBLE_EQ(out[2], 0.9);
  std::vector<double> shrunk(3, 1.0);
  leave_one_out_tree_outputs(t, b, shrunk, 2.0, g, h, 1.0, in_sample, 1.0);
  EXPECT_DOUBLE_EQ(shrunk[0], 1.0 + 2.0 * (-0.5 * 0.5));
  // A sample as long as the rows that leaves row order late (row 1 twice, row 2 out): leaf 1 sums
  // g 1 + 2 + 2 and h 1 + 3 + 3 over three entries; row 0: -(5 - 1) / (7 - 1 + 1), row 1:
  // -(5 - 2) / (7 - 3 + 1); row 2 keeps its leaf value.
  std::vector<double> late(3, 0.0);
  leave_one_out_tree_outputs(t, b, late, 1.0, g, h, 1.0, std::vector<uint32_t>{0, 1, 1}, 0.0);
  EXPECT_DOUBLE_EQ(late[0], -4.0 / 7.0);
  EXPECT_DOUBLE_EQ(late[1], -0.6);
  EXPECT_DOUBLE_EQ(late[2], 0.9);
  // Out-of-sample rows keep the leaf value.
  std::vector<double> oos(3, 0.0);
  leave_one_out_tree_outputs(t, b, oos, 1.0, g, h, 1.0, std::vector<uint32_t>{0}, 0.0);
  EXPECT_EQ(oos, (std::vector<double>{0.7, 0.7, 0.9}));
}

TEST(LeaveOneOut, RecomputedValuesPassThroughTheChainMap) {
  BinnedData b = build_binned_data(std::vector<double>{1, 1, 2}, 3, 1, 4, {}, 0);
  DecisionTree t = stump(0, 0, 0.7, 0.9);
  const std::vector<double> g = {1.0, 2.0, 5.0};
  const std::vector<double> h = {1.0, 3.0, 1.0};
  const std::vector<uint32_t> in_sample = {0, 1, 2};
  const std::vector<double> slope = {1.0, 0.5, 0.0};
  const std::vector<double> anchor = {0.0, 0.2, 0.4};
  std::vector<double> out(3, 0.0);
  leave_one_out_tree_outputs(t, b, out, 2.0, g, h, 1.0, in_sample, 1.0, slope, anchor);
  // Leaf 1: -0.5 x count factor 1 / 2, then 0.2 + 0.5 x (-0.25); row 2 is alone in its leaf and
  // takes the stored value, not its map.
  EXPECT_DOUBLE_EQ(out[0], 2.0 * (0.2 + 0.5 * -0.25));
  EXPECT_DOUBLE_EQ(out[1], 2.0 * (0.2 + 0.5 * -0.25));
  EXPECT_DOUBLE_EQ(out[2], 2.0 * 0.9);
  // Identity maps give the bits of no map at all.
  const std::vector<double> g2 = {0.3, 0.7, 5.0};
  std::vector<double> plain(3, 0.1), mapped(3, 0.1);
  leave_one_out_tree_outputs(t, b, plain, 0.3, g2, h, 0.7, in_sample, 3.0);
  leave_one_out_tree_outputs(t, b, mapped, 0.3, g2, h, 0.7, in_sample, 3.0,
                             std::vector<double>(3, 1.0), std::vector<double>(3, 0.0));
  EXPECT_EQ(plain, mapped);
}

// n rows of three normal features binned to 32 bins, with normal gradients and positive hessians
// drawn from `gen` after the features.
struct RandomRows {
  BinnedData b;
  std::vector<double> g, h;
};

RandomRows random_rows(std::mt19937& gen, std::size_t n) {
  std::normal_distribution<double> nd;
  std::vector<double> x(n * 3);
  for (double& v : x) v = nd(gen);
  RandomRows out{build_binned_data(x, n, 3, 32, {}, 0), std::vector<double>(n),
                 std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    out.g[i] = nd(gen);
    out.h[i] = 0.1 + std::abs(nd(gen));
  }
  return out;
}

// Recorded leaf ids and lent buffers change nothing: the outputs are those of routing every row
// on one thread, bit for bit, on any thread count, with a sample in scattered order with repeats
// and with every row once in order (no marks kept). The two larger sizes sum the sample by leaf
// buckets when several threads run, in short chunks and in long ones.
class LeaveOneOutIds : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(LeaveOneOutIds, RecordedLeafIdsAndLentBuffersGiveTheRoutedBits) {
  const auto [n, every_row] = GetParam();
  std::mt19937 gen(23);
  const auto [b, g, h] = random_rows(gen, n);
  std::vector<uint32_t> in_sample;
  for (std::size_t i = 0; i < n; ++i) {
    in_sample.push_back(static_cast<uint32_t>(every_row ? i : gen() % n));
  }
  LeaveOneOutBuffers buffers;
  // A deeper tree first, so that the second call finds buffers longer than its nodes.
  for (const int depth : {6, 3}) {
    const DecisionTree t = random_tree(gen, depth, 3, 32, {false, false, false});
    std::vector<double> routed(n, 0.25);
    with_pool(1, [&] { leave_one_out_tree_outputs(t, b, routed, 0.1, g, h, 1.0, in_sample, 2.0); });
    std::vector<int32_t> ids(n, -1);
    complete_leaf_ids(t, b, ids);
    for (std::size_t threads : {1, 4}) {
      std::vector<double> from_ids(n, 0.25);
      with_pool(threads, [&] {
        leave_one_out_tree_outputs(t, b, from_ids, 0.1, g, h, 1.0, in_sample, 2.0, {}, {}, ids, false,
                                   &buffers);
      });
      EXPECT_EQ(from_ids, routed) << "depth " << depth << ", " << threads << " threads";
    }
    // An id that is no node of the tree is a broken invariant, and so is a short id list.
    std::vector<int32_t> bad = ids;
    bad[n / 2] = -1;
    std::vector<double> out(n, 0.0);
    EXPECT_THROW(leave_one_out_tree_outputs(t, b, out, 1.0, g, h, 1.0, in_sample, 0.0, {}, {},
                                            bad),
                 InternalFailure);
    EXPECT_THROW(leave_one_out_tree_outputs(t, b, out, 1.0, g, h, 1.0, in_sample, 0.0, {}, {},
                                            std::span<const int32_t>(ids).first(n - 1)),
                 InternalFailure);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LeaveOneOutIds,
                         ::testing::Combine(::testing::Values(9000, 30000, 70000), ::testing::Bool()));

// A sample the caller declares to be every row in order (`in_sample` not read) gives the bits of
// that sample listed row by row, on any thread count, from recorded ids or routed rows; the two
// larger sizes take the bucketed sums (short chunks and long ones). Settled ranges may overwrite the gradients of their own
// rows (as the boosting loop does with the next round's): the update must have read them already,
// and every row settles once.
class LeaveOneOutEveryRow : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(LeaveOneOutEveryRow, DeclaredEveryRowGivesTheBitsOfTheListedSample) {
  const auto [n, with_ids] = GetParam();
  std::mt19937 gen(29 + n);
  const auto [b, g, h] = random_rows(gen, n);
  std::vector<uint32_t> listed(n);
  for (std::size_t i = 0; i < n; ++i) listed[i] = static_cast<uint32_t>(i);
  const DecisionTree t = random_tree(gen, 6, 3, 32, {false, false, false});
  std::vector<int32_t> ids;
  if (with_ids) {
    ids.assign(n, -1);
    complete_leaf_ids(t, b, ids);
  }
  std::vector<double> walked(n, 0.25);
  with_pool(1, [&] {
    leave_one_out_tree_outputs(t, b, walked, 0.1, g, h, 1.0, listed, 2.0, {}, {}, ids);
  });
  LeaveOneOutBuffers buffers;
  for (std::size_t threads : {1, 4, 8}) {
    std::vector<double> out(n, 0.25);
    std::vector<double> g_work = g;
    std::vector<int> times(n, 0);
    const SettledRows settled = [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        g_work[r] = kNaN;
        ++times[r];
      }
    };
    with_pool(threads, [&] {
      leave_one_out_tree_outputs(t, b, out, 0.1, g_work, h, 1.0, {}, 2.0, {}, {}, ids, true,
                                 &buffers, &settled);
    });
    EXPECT_EQ(out, walked) << threads << " threads";
    EXPECT_EQ(times, std::vector<int>(n, 1)) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LeaveOneOutEveryRow,
                         ::testing::Combine(::testing::Values(3, 9000, 30000, 70000), ::testing::Bool()));

// The formula written out row by row: sums in sample order, then each row's value. The update
// must give these bits on any thread count, whichever of its paths it takes.
std::vector<double> loo_reference(const DecisionTree& t, std::span<const int32_t> ids,
                                  std::span<const double> g, std::span<const double> h,
                                  std::span<const uint32_t> sample, double lambda, double shrink,
                                  std::span<const double> slope, std::span<const double> anchor,
                                  double scale, std::vector<double> out) {
  const std::size_t nodes = t.split_features.size();
  std::vector<double> gs(nodes, 0.0), hs(nodes, 0.0);
  std::vector<uint32_t> count(nodes, 0);
  std::vector<bool> in(out.size(), false);
  for (const uint32_t r : sample) {
    gs[ids[r]] += g[r];
    hs[ids[r]] += h[r];
    ++count[ids[r]];
    in[r] = true;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto v = static_cast<std::size_t>(ids[i]);
    double base = t.values[v];
    const double m = hs[v] - h[i] + lambda;
    if (in[i] && count[v] >= 2 && m > 1e-10) {
      base = -(gs[v] - g[i]) / m;
      if (shrink > 0.0) base *= (count[v] - 1.0) / (shrink + (count[v] - 1.0));
      if (slope[v] != 1.0 || anchor[v] != 0.0) base = anchor[v] + slope[v] * base;
    }
    out[i] += (base + 0.0) * scale;
  }
  return out;
}

std::vector<uint64_t> bit_patterns(const std::vector<double>& v) {
  std::vector<uint64_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<uint64_t>(v[i]);
  return out;
}

struct ReferenceCase {
  std::size_t n;
  double shrink;
  bool mapped;   // chain maps on some nodes
  bool sampled;  // a drawn sample with repeats, else every row in order
};

void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.n << " rows, shrink " << c.shrink << (c.mapped ? ", chain maps" : "")
      << (c.sampled ? ", drawn sample" : ", every row");
}

class LeaveOneOutReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(LeaveOneOutReference, GivesTheBitsOfTheFormula) {
  const ReferenceCase c = GetParam();
  std::mt19937 gen(41 + static_cast<unsigned>(c.n));
  const auto [b, g, h0] = random_rows(gen, c.n);
  std::vector<double> h = h0;
  // Rows with no hessian: with lambda 0, a leaf of two such rows holds nothing back, and its
  // rows keep the stored value.
  for (std::size_t i = 0; i < c.n; i += 7) h[i] = 0.0;
  const DecisionTree t = random_tree(gen, 6, 3, 32, {false, false, false});
  std::vector<int32_t> ids(c.n, -1);
  complete_leaf_ids(t, b, ids);
  const std::size_t nodes = t.split_features.size();
  std::vector<double> slope(nodes, 1.0), anchor(nodes, 0.0);
  if (c.mapped) {
    for (std::size_t v = 0; v < nodes; v += 3) {
      slope[v] = 0.5 + 0.01 * static_cast<double>(v);
      anchor[v] = v % 2 == 0 ? -0.1 : 0.0;
    }
  }
  std::vector<uint32_t> sample(c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    sample[i] = static_cast<uint32_t>(c.sampled ? gen() % c.n : i);
  }
  std::vector<double> start(c.n);
  for (std::size_t i = 0; i < c.n; ++i) start[i] = i % 5 == 0 ? -0.0 : 0.01 * static_cast<double>(i % 13);
  const std::vector<double> want =
      loo_reference(t, ids, g, h, sample, 0.0, c.shrink, slope, anchor, 0.3, start);
  // Bucketed sums place chunks in each worker's reused slots, or (no slots) in the chunks' own
  // parts of the buckets, as a worker far ahead of the adding does.
  for (const std::size_t slots : {std::size_t{4}, std::size_t{0}}) {
    LeaveOneOutBuffers buffers;
    buffers.slots_per_worker = slots;
    for (const std::size_t threads : {1, 3, 8}) {
      std::vector<double> out = start;
      with_pool(threads, [&] {
        leave_one_out_tree_outputs(t, b, out, 0.3, g, h, 0.0, sample, c.shrink, slope, anchor,
                                   ids, !c.sampled, &buffers);
      });
      ASSERT_EQ(bit_patterns(out), bit_patterns(want)) << threads << " threads, " << slots
                                                       << " slots";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeaveOneOutReference,
    ::testing::Values(ReferenceCase{257, 0.0, false, false}, ReferenceCase{257, 2.0, true, true},
                      ReferenceCase{30000, 0.0, false, false}, ReferenceCase{30000, 0.0, true, true},
                      ReferenceCase{65536, 1.0, true, true},
                      ReferenceCase{70000, 3.0, false, true}, ReferenceCase{70000, 2.0, true, false}));

TEST(LeaveOneOut, LookupLeavesAddTheirCell) {
  BinnedData b = build_binned_data(std::vector<double>{1, 1, 2}, 3, 1, 4, {}, 0);
  DecisionTree t = stump(0, 0, 0.7, 0.9);
  t.cat_lookups[2] = table(true, 0, kNoFeature, kNoFeature, 4, 4, 0, 0);
  t.cat_lookups[2]->bin_values = {5.0, 6.0, 7.0, 8.0};
  std::vector<double> out(3, 0.0);
  const std::vector<double> g = {1, 1, 1}, h = {1, 1, 1};
  leave_one_out_tree_outputs(t, b, out, 1.0, g, h, 0.0, std::vector<uint32_t>{}, 0.0);
  EXPECT_DOUBLE_EQ(out[2], 5.0);  // base 0.9 + (cell 5.0 - 0.9)
}

// Every row's leave-one-out output takes on top what prediction gives it beyond the node value,
// whatever stands for the node's value: a table's cell, ramp, pair and quadratic terms, and
// quadratic terms alone (a tree without ramp slots).
struct ExcessCase {
  const char* name;
  DecisionTree tree;
};
void PrintTo(const ExcessCase& c, std::ostream* os) { *os << c.name; }
class LeaveOneOutExcess : public ::testing::TestWithParam<ExcessCase> {};

DecisionTree quadratic_only() {
  DecisionTree t = terms_tree();
  t.ramp_k = 0;
  t.ramp_features.clear();
  t.ramp_slopes.clear();
  t.leaf_pair_features.clear();
  t.leaf_pair_slopes.clear();
  return t;
}

DecisionTree table_and_terms() {
  DecisionTree t = terms_tree();
  t.cat_lookups[1] = table(true, 1, kNoFeature, kNoFeature, 4, 4, 0, 0);
  t.cat_lookups[1]->bin_values = {-3.0, -2.0, 4.0, 8.0};
  return t;
}

TEST_P(LeaveOneOutExcess, RowsTakeWhatPredictionAddsBeyondTheNodeValue) {
  const DecisionTree& with = GetParam().tree;
  const DecisionTree plain = stump(0, 1, 10.0, 20.0);
  std::mt19937 gen(7);
  std::vector<double> x(40 * 3);
  for (double& v : x) v = static_cast<double>(gen() % 5);
  const BinnedData b = build_binned_data(x, 40, 3, 8, {}, 0);
  std::vector<double> g(40), h(40);
  for (std::size_t i = 0; i < 40; ++i) {
    g[i] = 0.1 * static_cast<double>(gen() % 21) - 1.0;
    h[i] = 0.5 + 0.1 * static_cast<double>(gen() % 10);
  }
  // Every other row in the sample: the others take the node value.
  std::vector<uint32_t> sample;
  for (uint32_t i = 0; i < 40; i += 2) sample.push_back(i);
  std::vector<double> got(40, 0.0), base(40, 0.0);
  leave_one_out_tree_outputs(with, b, got, 0.3, g, h, 1.0, sample, 2.0);
  leave_one_out_tree_outputs(plain, b, base, 0.3, g, h, 1.0, sample, 2.0);
  double moved = 0.0;
  for (std::size_t i = 0; i < 40; ++i) {
    const uint32_t leaf = leaf_index(with, b, i);
    const double beyond = training_leaf_value(with, b, i, leaf) - with.values[leaf];
    moved += std::fabs(beyond);
    EXPECT_NEAR(got[i] - base[i], 0.3 * beyond, 1e-12) << "row " << i;
  }
  EXPECT_GT(moved, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Trees, LeaveOneOutExcess,
                         ::testing::Values(ExcessCase{"table_and_terms", table_and_terms()},
                                           ExcessCase{"quadratic_only", quadratic_only()}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The held-out value needs H - h_i + lambda > 1e-10; at the floor the row keeps the leaf value.
struct FloorCase {
  double other_hess;
  bool held_out;
};

class LeaveOneOutFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(LeaveOneOutFloor, HessianFloorOfTheHeldOutValue) {
  // Rows 0 and 1 share leaf 1; row 0 has hessian 0, so its held-out denominator is exactly row 1's
  // hessian (lambda 0).
  BinnedData b = build_binned_data(std::vector<double>{1, 1, 2}, 3, 1, 4, {}, 0);
  DecisionTree t = stump(0, 0, 0.7, 0.9);
  const double h1 = GetParam().other_hess;
  const std::vector<double> g = {0.0, 2e-10, 5.0};
  const std::vector<double> h = {0.0, h1, 1.0};
  std::vector<double> out(3, 0.0);
  leave_one_out_tree_outputs(t, b, out, 1.0, g, h, 0.0, std::vector<uint32_t>{0, 1, 2}, 0.0);
  EXPECT_EQ(out[0], GetParam().held_out ? -2e-10 / h1 : 0.7);
  EXPECT_EQ(out[1], 0.7);  // its own denominator is 0
}

INSTANTIATE_TEST_SUITE_P(Floor, LeaveOneOutFloor,
                         ::testing::Values(FloorCase{1e-10, false}, FloorCase{1.01e-10, true},
                                           FloorCase{0.99e-10, false}, FloorCase{1.0, true}));

// The soft walk keeps at most 127 pending entries: on a left spine whose every right child waits
// on the stack, the spine's end is reached through 126 splits and lost from the 127th on.
class SoftStack : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SoftStack, LeftSpineBeyondTheStackIsDropped) {
  const std::size_t depth = GetParam();
  DecisionTree t = make_tree(2 * depth + 1);
  for (std::size_t i = 0; i < depth; ++i) {
    split(t, static_cast<uint32_t>(2 * i), 0, 0, static_cast<uint32_t>(2 * i + 2),
          static_cast<uint32_t>(2 * i + 1));
  }
  t.values[2 * depth] = 1.0;  // the spine's end; every right leaf is 0
  BinnedData b;
  b.bin_edges = {{0.0}};
  const double x = -std::log(999.0);  // each split sends 0.999 of the weight left
  const double v = soft_tree_value(t, b, std::vector<double>{x}, 1.0, std::vector<double>{1.0});
  double w = 1.0;
  for (std::size_t i = 0; i < depth; ++i) w = w / (1.0 + std::exp(-(0.0 - x) / (1.0 * 1.0)));
  EXPECT_EQ(v, depth <= 126 ? w : 0.0);
}

INSTANTIATE_TEST_SUITE_P(Depths, SoftStack, ::testing::Values(100u, 126u, 127u, 140u));

// The pruned walk's confidence h / (2^min(depth, 20) tau + h) stops growing its depth factor at 20.
class PrunedDepthCap : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PrunedDepthCap, DepthFactorCappedAtTwenty) {
  BinnedData b;
  b.bin_edges = {{1, 2, 3}};
  b.is_categorical = {false};
  DecisionTree t = stump(0, 1, 10.0, 20.0);
  t.values[0] = 4.0;
  t.node_h_sum = {3e6, 5.0, 3.0};
  const uint32_t d = GetParam();
  const double e = std::ldexp(1.0, static_cast<int>(std::min<uint32_t>(d, 20))) * 2.0 + 3e6;
  const double c = 3e6 / e;
  EXPECT_EQ(prune_tree_value(t, 0, b, std::vector<double>{3.0}, 2.0, d),
            (1.0 - c) * 4.0 + c * 20.0);
}

INSTANTIATE_TEST_SUITE_P(Depths, PrunedDepthCap, ::testing::Values(0u, 19u, 20u, 21u, 60u));

// Every kind of leaf answer the hard raw walk knows, on one tree of depth 2: numeric root on
// feature 0, a categorical node on feature 2 and a numeric node on feature 1 below it. Features
// 0 and 1 are numeric, 2, 3 and 4 categorical.
BinnedData kinds_matrix() {
  BinnedData b;
  b.n_features = 5;
  b.bin_edges = {{1, 2, 3, 4}, {1, 2, 3, 4, 5}, {1, 2, 3}, {10, 20, 30, 40}, {0, 1}};
  b.is_categorical = {false, false, true, true, true};
  b.cll_is_categorical = b.is_categorical;
  return b;
}

DecisionTree kinds_tree() {
  DecisionTree t = make_tree(7);
  split(t, 0, 0, 1, 1, 2, false);  // x0 <= 2 left, NaN right
  split(t, 1, 2, 0, 3, 4);
  t.is_cat_split[1] = true;
  t.cat_left_masks[1] = {0b101};  // levels 1 and 3 left
  split(t, 2, 1, 2, 5, 6);        // x1 <= 3 left
  t.values = {0.5, -1.0, 2.0, -3.0, 4.0, 5.0, -6.0};
  t.node_count = {40, 20, 20, 10, 10, 10, 10};
  t.node_h_sum = {40, 20, 20, 10, 10, 10, 10};
  return t;
}

// Puts `table` on every leaf, its cells distinct from the leaf values.
DecisionTree with_tables(CatLookup table) {
  DecisionTree t = kinds_tree();
  for (std::size_t i = 0; i < table.bin_values.size(); ++i) table.bin_values[i] = 10.0 + 3.0 * i;
  for (uint32_t leaf = 3; leaf < 7; ++leaf) t.cat_lookups[leaf] = table;
  return t;
}

DecisionTree with_ramps() {
  DecisionTree t = kinds_tree();
  t.ramp_k = 2;
  t.ramp_features.assign(14, kNoFeature);
  t.ramp_slopes.assign(14, 0.0);
  for (uint32_t leaf = 3; leaf < 7; ++leaf) {
    t.ramp_features[2 * leaf] = 1;
    t.ramp_slopes[2 * leaf] = 0.5 + leaf;
    t.ramp_features[2 * leaf + 1] = 0;
    t.ramp_slopes[2 * leaf + 1] = -0.25;
  }
  return t;
}

DecisionTree with_leaf_pairs() {
  DecisionTree t = kinds_tree();
  t.leaf_pair_slopes.assign(7, 0.0);
  t.leaf_pair_features.assign(14, kNoFeature);
  for (uint32_t leaf = 3; leaf < 7; ++leaf) {
    t.leaf_pair_slopes[leaf] = 0.75 - 0.5 * leaf;
    t.leaf_pair_features[2 * leaf] = 0;
    t.leaf_pair_features[2 * leaf + 1] = 1;
  }
  return t;
}

DecisionTree with_quadratics() {
  DecisionTree t = kinds_tree();
  t.quad_n_interactions = 2;
  t.quad_pairs = {{0, 1}, {1, 1}};
  t.quad_slopes.assign(14, 0.0);
  for (uint32_t leaf = 3; leaf < 7; ++leaf) {
    t.quad_slopes[2 * leaf] = 0.2 * leaf;
    t.quad_slopes[2 * leaf + 1] = -0.1;
  }
  return t;
}

// Leaves of every kind at once: tables on two leaves, terms on the others.
DecisionTree mixed_leaves() {
  DecisionTree t = with_ramps();
  const DecisionTree pairs = with_leaf_pairs();
  const DecisionTree quads = with_quadratics();
  t.leaf_pair_slopes = pairs.leaf_pair_slopes;
  t.leaf_pair_features = pairs.leaf_pair_features;
  t.quad_n_interactions = quads.quad_n_interactions;
  t.quad_pairs = quads.quad_pairs;
  t.quad_slopes = quads.quad_slopes;
  t.cat_lookups[3] = table(false, 2, 3, kNoFeature, 16, 0, 4, 0);
  t.cat_lookups[6] = table(true, 0, 1, kNoFeature, 16, 4, 0, 0);
  return t;
}

// The categorical node's children carry no counts or hessians, so a category it never saw
// stops the walk there.
DecisionTree stop_at_split_node() {
  DecisionTree t = with_ramps();
  t.node_count[3] = t.node_count[4] = 0;
  t.node_h_sum[3] = t.node_h_sum[4] = 0.0;
  return t;
}

struct LeafKindCase {
  const char* name;
  DecisionTree tree;
};
void PrintTo(const LeafKindCase& c, std::ostream* os) { *os << c.name; }
class LeafKinds : public ::testing::TestWithParam<LeafKindCase> {};

// A soft walk at a bandwidth near 0 routes every row hard, and a pruned walk at a tau near 0
// keeps every node's full confidence: both must then give the hard walk's answer at the leaf.
TEST_P(LeafKinds, SoftAndPrunedWalksNearZeroGiveTheHardWalk) {
  const DecisionTree& t = GetParam().tree;
  const BinnedData b = kinds_matrix();
  std::mt19937 gen(57);
  std::uniform_int_distribution<int> pick(0, 99);
  const std::vector<double> levels2 = {1, 2, 3, 7}, levels3 = {10, 20, 30, 40}, levels4 = {0, 1};
  double spread = 0.0;
  for (int r = 0; r < 300; ++r) {
    // Numeric values keep 0.1 away from the edges; 7 is a category feature 2 never saw.
    std::vector<double> row = {0.1 + 0.2 * (pick(gen) % 25), 0.1 + 0.3 * (pick(gen) % 20),
                               levels2[pick(gen) % 4], levels3[pick(gen) % 4],
                               levels4[pick(gen) % 2]};
    for (double& v : row) {
      if (pick(gen) < 8) v = kNaN;
    }
    const double hard = tree_value_raw(t, b, row);
    if (row[2] != 7.0) {
      spread = std::max(spread, std::fabs(hard - t.values[leaf_index_raw(t, b, row, kNaN)]));
    }
    EXPECT_NEAR(soft_tree_value(t, b, row, 1e-9, {}), hard, 1e-9) << r;
    EXPECT_NEAR(prune_tree_value(t, 0, b, row, 1e-12, 0), hard, 1e-9) << r;
    EXPECT_EQ(prune_tree_value(t, 0, b, row, 0.0, 0), hard) << r;
  }
  // The tree's leaves answer with more than their node values (the plain tree excepted).
  EXPECT_EQ(spread > 1.0, std::string(GetParam().name) != "plain");
}

INSTANTIATE_TEST_SUITE_P(
    Trees, LeafKinds,
    ::testing::Values(
        LeafKindCase{"plain", kinds_tree()},
        LeafKindCase{"categorical_table_1", with_tables(table(false, 3, kNoFeature, kNoFeature, 4, 0, 0, 0))},
        LeafKindCase{"categorical_table_2_strided", with_tables(table(false, 2, 3, kNoFeature, 16, 0, 4, 0))},
        LeafKindCase{"categorical_table_2_hashed", with_tables(table(false, 3, 4, kNoFeature, 11, 0, 0, 0))},
        LeafKindCase{"categorical_table_3_strided", with_tables(table(false, 2, 3, 4, 32, 0, 4, 2))},
        LeafKindCase{"categorical_table_3_hashed", with_tables(table(false, 2, 3, 4, 23, 0, 0, 0))},
        LeafKindCase{"numeric_table_1", with_tables(table(true, 1, kNoFeature, kNoFeature, 4, 4, 0, 0))},
        LeafKindCase{"numeric_table_2", with_tables(table(true, 0, 1, kNoFeature, 16, 4, 0, 0))},
        LeafKindCase{"ramp_terms", with_ramps()},
        LeafKindCase{"leaf_pair_terms", with_leaf_pairs()},
        LeafKindCase{"quadratic_terms", with_quadratics()},
        LeafKindCase{"mixed_leaves", mixed_leaves()},
        LeafKindCase{"stop_at_split_node", stop_at_split_node()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace varnolt
