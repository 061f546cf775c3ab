// shrinkage_test.cpp: worked examples of each leaf shrinkage step on hand-made trees.
#include "leaf/shrinkage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "leaf/leaf_fixture.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_binned;
using testing_leaf::make_lookup;
using testing_leaf::make_tree;
using testing_leaf::three_leaf_tree;

std::vector<uint32_t> all_rows(std::size_t n) {
  std::vector<uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
  return rows;
}

TEST(CountShrink, ScalesByCountOverCountPlusC) {
  auto tree = make_tree({{0, 0, 9.0, 1, 2}, {0, 1, 9.0, 3, 4, 4},
                         {-1, 0, 4.0, 0, 0, 3}, {-1, 0, 4.0, 0, 0, 1},
                         {-1, 0, 4.0, 0, 0, 3000000}});
  testing_leaf::add_slopes(tree, 8.0);
  tree.cat_lookups[3] = make_lookup({4.0}, 8.0);
  count_shrink_leaves(tree, 3.0);
  EXPECT_EQ(tree.values, (std::vector<double>{9.0, 9.0, 2.0, 1.0, 4.0}));
  EXPECT_EQ(tree.ramp_slopes[3], 2.0);
  EXPECT_EQ(tree.quad_slopes[2], 4.0);
  EXPECT_EQ(tree.cat_lookups[3]->bin_values[0], 1.0);
  EXPECT_EQ(tree.cat_lookups[3]->default_value, 2.0);
  count_shrink_leaves(tree, 0.0);
  EXPECT_EQ(tree.values[3], 1.0);
}

TEST(HierarchicalShrink, OneLeafTreeIsUnchanged) {
  auto tree = make_tree({{-1, 0, 2.5, 0, 0, 10, 10.0}});
  tree.cat_lookups[0] = make_lookup({1.0, 4.0}, 3.0);
  hierarchical_shrink(tree, 0, tree.values[0], 5.0);
  EXPECT_EQ(tree.values[0], 2.5);
  EXPECT_EQ(tree.cat_lookups[0]->bin_values, (std::vector<double>{1.0, 4.0}));
  EXPECT_EQ(tree.cat_lookups[0]->default_value, 3.0);
}

TEST(HierarchicalShrink, ChildEqualToParentKeepsValueButPullsLookupAndSlopes) {
  // Leaf 1 equals the root (s = 0, so u = n / (c + n) = 2 / (2 + 6) = 0.25).
  auto tree = make_tree({{0, 0, 1.0, 1, 2, 10, 10.0}, {-1, 0, 1.0, 0, 0, 2, 2.0},
                         {-1, 0, 3.0, 0, 0, 8, 8.0}});
  testing_leaf::add_slopes(tree, 4.0);
  tree.cat_lookups[1] = make_lookup({5.0, -3.0}, 9.0);
  hierarchical_shrink(tree, 0, tree.values[0], 6.0);
  EXPECT_EQ(tree.values[1], 1.0);
  EXPECT_DOUBLE_EQ(tree.cat_lookups[1]->bin_values[0], 1.0 + 4.0 * 0.25);
  EXPECT_DOUBLE_EQ(tree.cat_lookups[1]->bin_values[1], 1.0 - 4.0 * 0.25);
  EXPECT_DOUBLE_EQ(tree.cat_lookups[1]->default_value, 1.0 + 8.0 * 0.25);
  EXPECT_DOUBLE_EQ(tree.ramp_slopes[1], 1.0);
  EXPECT_DOUBLE_EQ(tree.leaf_pair_slopes[1], 1.0);
  // Leaf 2: s = sqrt(max(8, 2) * 4) = sqrt(32); u = 8 / (6 / (sqrt(32) + 1) + 8).
  const double u2 = 8.0 / (6.0 / (std::sqrt(32.0) + 1.0) + 8.0);
  EXPECT_DOUBLE_EQ(tree.values[2], 1.0 + 2.0 * u2);
  EXPECT_DOUBLE_EQ(tree.ramp_slopes[0], 4.0);  // internal nodes' slopes stay
}

TEST(HierarchicalShrink, DeepChainShrinksAgainstTheShrunkParent) {
  // A left spine 100,000 levels deep: recursion would exhaust a worker's stack.
  const std::size_t depth = 100000;
  std::vector<testing_leaf::NodeSpec> nodes;
  nodes.push_back({0, 0, 0.0, 1, 2, 4, 4.0});
  for (std::size_t d = 1; d < depth; ++d) {
    const uint32_t next = static_cast<uint32_t>(2 * d + 1);
    nodes.push_back({0, 0, 1.0, next, next + 1, 4, 4.0});  // left child: internal
    nodes.push_back({-1, 0, 1.0, 0, 0, 0, 0.0});            // right child: leaf with no rows
  }
  nodes.push_back({-1, 0, 1.0, 0, 0, 4, 4.0});
  nodes.push_back({-1, 0, 1.0, 0, 0, 4, 4.0});
  auto tree = make_tree(nodes);
  hierarchical_shrink(tree, 0, 0.0, 1.0);
  // First internal child: s = sqrt(4 * 1) = 2, u = 4 / (1/3 + 4) = 12/13.
  EXPECT_DOUBLE_EQ(tree.values[1], 12.0 / 13.0);
  EXPECT_EQ(tree.values[2], 0.0);  // n = 0: u = 0, the leaf takes its parent's value
  // Next spine node: s = sqrt(4 / 169), u = 4 / (1 / (2/13 + 1) + 4) = 60/73.
  EXPECT_DOUBLE_EQ(tree.values[3], 12.0 / 13.0 + (1.0 / 13.0) * (60.0 / 73.0));
  EXPECT_LE(tree.values.back(), 1.0);
  EXPECT_GT(tree.values.back(), tree.values[3]);
}

TEST(ShrinkLeafVariance, RatioOfSquaredMeanToNoise) {
  // Leaf 1: gradients {1, 3} (m^2 = 4, v = 1, d = 4.5); leaf 3: {2, 2}; leaf 4: one row.
  const auto binned = make_binned({0, 0, 1, 1, 2});
  std::vector<double> g{1.0, 3.0, 2.0, 2.0, 7.0};
  auto tree = three_leaf_tree(1.0, 1.0, 1.0);
  shrink_leaf_variance(tree, binned, g, all_rows(5), 2.0);
  EXPECT_DOUBLE_EQ(tree.values[1], std::pow(4.0 / 4.5, 2.0));
  EXPECT_EQ(tree.values[3], 1.0);
  EXPECT_EQ(tree.values[4], 1.0);
  shrink_leaf_variance(tree, binned, g, all_rows(5), 0.0);
  EXPECT_DOUBLE_EQ(tree.values[1], std::pow(4.0 / 4.5, 2.0));
}

TEST(SteinLeaves, ThreeLeavesChangeNothing) {
  const auto binned = make_binned({0, 1, 2});
  auto tree = three_leaf_tree(1.0, 2.0, 3.0);
  std::vector<double> g{1.0, -1.0, 5.0}, h{1.0, 1.0, 1.0};
  stein_shrink_leaves(tree, binned, g, h, all_rows(3), 1.0, true, false);
  EXPECT_EQ(tree.values, (std::vector<double>{0.0, 1.0, 0.0, 2.0, 3.0}));
}

TEST(SteinLeaves, EqualNewtonValuesTakeThePooledValue) {
  // Four leaves (codes 0, 1, 2, 3) whose Newton values -G / (H + 1) are all -1; W = 0.
  auto tree = make_tree({{0, 1, 0.0, 1, 2}, {0, 0, 0.0, 3, 4}, {0, 2, 0.0, 5, 6},
                         {-1, 0, 5.0, 0, 0}, {-1, 0, 6.0, 0, 0}, {-1, 0, 7.0, 0, 0},
                         {-1, 0, 8.0, 0, 0}});
  const auto binned = make_binned({0, 1, 1, 2, 3, 3, 3});
  std::vector<double> g{2.0, 1.5, 1.5, 2.0, 4.0 / 3, 4.0 / 3, 4.0 / 3};
  std::vector<double> h{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  stein_shrink_leaves(tree, binned, g, h, all_rows(7), 1.0, false, false);
  // Pooled: -A / B = -(2 + 3 + 2 + 4) / (2 + 3 + 2 + 4).
  for (const uint32_t leaf : {3u, 4u, 5u, 6u}) EXPECT_DOUBLE_EQ(tree.values[leaf], -1.0);
}

TEST(SteinLevels, ShrinksIncrementsAlongTheTree) {
  // Leaf 1: g {-2, -1, -3}; leaf 3: {1, 2}; leaf 4: {4, 0, 5}; unit hessians, lambda 1.
  // Newton values: root -2/3, node 1 1.5, node 2 -2, node 3 -1, node 4 -2.25; one group of
  // levels 1-2 with 4 counted nodes and sum2 = 32.69444; noise = 16.5 / 8 = 2.0625 unclamped.
  const auto binned = make_binned({0, 0, 0, 1, 1, 2, 2, 2});
  std::vector<double> g{-2.0, -1.0, -3.0, 1.0, 2.0, 4.0, 0.0, 5.0};
  std::vector<double> h(8, 1.0);
  auto tree = three_leaf_tree(9.0, 9.0, 9.0);
  stein_shrink_leaves(tree, binned, g, h, all_rows(8), 1.0, false, true);
  EXPECT_NEAR(tree.values[1], 1.2266355140186915, 1e-12);
  EXPECT_NEAR(tree.values[3], -0.957943925233645, 1e-12);
  EXPECT_NEAR(tree.values[4], -2.050233644859813, 1e-12);
  EXPECT_EQ(tree.values[0], 0.0);  // internal nodes keep their values
  // Clamped, the noise is 2.
  auto clamped = three_leaf_tree(9.0, 9.0, 9.0);
  stein_shrink_leaves(clamped, binned, g, h, all_rows(8), 1.0, true, true);
  EXPECT_NEAR(clamped.values[1], 1.2349192863211553, 1e-12);
  EXPECT_NEAR(clamped.values[3], -0.9592183517417162, 1e-12);
  EXPECT_NEAR(clamped.values[4], -2.056287170773152, 1e-12);
}

TEST(LeafEb, ZeroEarlierTreesScaleByOneTenth) {
  VarnoltModel model;
  model.leaf_eb = true;
  model.leaf_eb_min_trees = 2;
  model.trees.push_back(three_leaf_tree(0.0, 0.0, 0.0));
  auto tree = three_leaf_tree(1.0, 2.0, 3.0);
  LeafEbSums sums;
  leaf_eb_shrink(model, tree, sums, 1.0);  // one earlier tree: below the minimum
  EXPECT_EQ(tree.values[4], 3.0);
  model.trees.push_back(three_leaf_tree(0.0, 0.0, 0.0));
  leaf_eb_shrink(model, tree, sums, 1.0);
  EXPECT_DOUBLE_EQ(tree.values[4], 0.3);
  // Values {0, 0, 0, 1, 3, 0, 0, 0, 1, 3} (finite only; the NaN is skipped):
  // mean 0.8, variance 2 - 0.64 = 1.36. The stored trees changed: the sums start again.
  model.trees[0].values[3] = model.trees[1].values[3] = 1.0;
  model.trees[0].values[4] = model.trees[1].values[4] = 3.0;
  model.trees[1].values.push_back(std::numeric_limits<double>::quiet_NaN());
  auto t2 = three_leaf_tree(1.0, 1.0, 1.0);
  sums = LeafEbSums{};
  leaf_eb_shrink(model, t2, sums, 1.0);
  EXPECT_DOUBLE_EQ(t2.values[1], 1.36 / 2.36);
}

// Sums carried from call to call give the bits a pass over every stored tree gives, and a model
// with fewer trees than the sums cover (a cut, a new fit) starts them again.
TEST(LeafEb, RunningSumsEqualAFreshPass) {
  VarnoltModel model;
  model.leaf_eb = true;
  model.leaf_eb_min_trees = 1;
  model.leaf_eb_scale = 0.37;
  std::mt19937 gen(8);
  std::normal_distribution<double> nd;
  LeafEbSums running;
  const auto grow_and_check = [&](int n_trees) {
    for (int t = 0; t < n_trees; ++t) {
      model.trees.push_back(three_leaf_tree(nd(gen), nd(gen) * 1e-3, nd(gen) * 50));
      auto kept = three_leaf_tree(1.0, -2.0, 0.5);
      auto fresh = kept;
      leaf_eb_shrink(model, kept, running, 1.0);
      LeafEbSums none;
      leaf_eb_shrink(model, fresh, none, 1.0);
      ASSERT_EQ(kept.values, fresh.values) << t;
      // The new tree joins the stored ones, as the loop appends it.
      model.trees.push_back(kept);
    }
  };
  grow_and_check(40);
  model.trees.resize(3);
  grow_and_check(5);
}

TEST(SiblingSmooth, MovesSiblingsTowardEachOther) {
  auto tree = make_tree({{0, 0, 0.0, 1, 2}, {-1, 0, 1.0, 0, 0}, {-1, 0, 3.0, 0, 0}});
  testing_leaf::add_slopes(tree, 0.0);
  tree.ramp_slopes = {0.0, 2.0, 6.0};
  tree.cat_lookups[1] = make_lookup({1.0}, 1.0);
  smooth_sibling_leaves(0.5, tree);
  EXPECT_EQ(tree.values[1], 1.5);
  EXPECT_EQ(tree.values[2], 2.5);
  EXPECT_EQ(tree.ramp_slopes[1], 3.0);
  EXPECT_EQ(tree.ramp_slopes[2], 5.0);
  EXPECT_EQ(tree.cat_lookups[1]->bin_values[0], 1.0);
}

TEST(SiblingSmooth, OnlyPairsOfLeafChildren) {
  auto tree = three_leaf_tree(1.0, 2.0, 4.0);  // leaf 1's sibling is internal
  smooth_sibling_leaves(1.0, tree);
  EXPECT_EQ(tree.values[1], 1.0);
  EXPECT_EQ(tree.values[3], 3.0);
  EXPECT_EQ(tree.values[4], 3.0);
}

// Two sibling leaves with two ramp slots and a pair term each. A slope is per code of its own
// feature: each moves toward the sibling's slope on that feature, 0 where the sibling reads none.
struct SiblingTermsCase {
  const char* name;
  uint32_t left_features[2];
  double left_slopes[2];
  uint32_t right_features[2];
  double right_slopes[2];
  bool same_pair;
  double left_after[2];
  double right_after[2];
};

void PrintTo(const SiblingTermsCase& c, std::ostream* os) { *os << c.name; }

class SiblingTerms : public ::testing::TestWithParam<SiblingTermsCase> {};

TEST_P(SiblingTerms, EachSlopeMovesTowardTheSiblingsSlopeOnItsFeature) {
  const SiblingTermsCase& c = GetParam();
  auto tree = make_tree({{0, 0, 0.0, 1, 2}, {-1, 0, 1.0, 0, 0}, {-1, 0, 3.0, 0, 0}});
  tree.ramp_k = 2;
  tree.ramp_features = {kNoFeature, kNoFeature, c.left_features[0], c.left_features[1],
                        c.right_features[0], c.right_features[1]};
  tree.ramp_slopes = {0.0, 0.0, c.left_slopes[0], c.left_slopes[1], c.right_slopes[0],
                      c.right_slopes[1]};
  tree.leaf_pair_features = {kNoFeature, kNoFeature, 1, 2, 1, c.same_pair ? 2u : 3u};
  tree.leaf_pair_slopes = {0.0, 4.0, 8.0};
  smooth_sibling_leaves(0.5, tree);  // a quarter of the way
  EXPECT_EQ(tree.values[1], 1.5);
  EXPECT_EQ(tree.values[2], 2.5);
  EXPECT_EQ(tree.ramp_slopes[2], c.left_after[0]);
  EXPECT_EQ(tree.ramp_slopes[3], c.left_after[1]);
  EXPECT_EQ(tree.ramp_slopes[4], c.right_after[0]);
  EXPECT_EQ(tree.ramp_slopes[5], c.right_after[1]);
  EXPECT_EQ(tree.leaf_pair_slopes[1], c.same_pair ? 5.0 : 3.0);
  EXPECT_EQ(tree.leaf_pair_slopes[2], c.same_pair ? 7.0 : 6.0);
}

INSTANTIATE_TEST_SUITE_P(
    SlopesByFeature, SiblingTerms,
    ::testing::Values(
        SiblingTermsCase{"SameFeaturesInTheSameSlots", {3, 4}, {1, 2}, {3, 4}, {5, 6}, true,
                         {2, 3}, {4, 5}},
        SiblingTermsCase{"SameFeaturesInSwappedSlots", {3, 4}, {1, 2}, {4, 3}, {6, 5}, true,
                         {2, 3}, {5, 4}},
        SiblingTermsCase{"NoFeatureInCommon", {3, 4}, {1, 2}, {5, 6}, {5, 6}, false,
                         {0.75, 1.5}, {3.75, 4.5}},
        SiblingTermsCase{"OneFeatureInCommon", {3, 4}, {1, 2}, {3, 6}, {5, 6}, false,
                         {2, 1.5}, {4, 4.5}},
        SiblingTermsCase{"AnEmptySlotStaysEmpty", {3, kNoFeature}, {1, 0}, {3, kNoFeature},
                         {5, 0}, true, {2, 0}, {4, 0}}),
    [](const ::testing::TestParamInfo<SiblingTermsCase>& p) { return std::string(p.param.name); });

TEST(SignConfidence, ScalesByGradientSignAgreement) {
  VarnoltModel model;
  model.task = "binary";
  model.sign_confidence_gamma = 1.0;
  // Leaf 1: gradients +, +, +, - ; leaf 3: +, +, -, - ; leaf 4: +, 0 (zero only counts).
  const auto binned = make_binned({0, 0, 0, 0, 1, 1, 1, 1, 2, 2});
  std::vector<double> g{1, 2, 3, -1, 1, 1, -1, -1, 5, 0};
  auto tree = three_leaf_tree(2.0, 2.0, 2.0);
  testing_leaf::add_slopes(tree, 0.0);
  tree.cat_lookups[1] = make_lookup({8.0}, 8.0);
  scale_by_sign_confidence(model, tree, binned, g, 10);
  EXPECT_EQ(tree.values[1], 1.0);
  EXPECT_EQ(tree.cat_lookups[1]->bin_values[0], 8.0);
  EXPECT_EQ(tree.values[3], 0.0);
  EXPECT_EQ(tree.values[4], 1.0);
  // A leaf with slopes (a leaf expert's line) answers each row with its own value: the balance of
  // the signs does not judge it, and it keeps value and slopes; its slope-free sibling is scaled.
  auto lined = three_leaf_tree(2.0, 2.0, 2.0);
  testing_leaf::add_slopes(lined, 0.0);
  lined.ramp_slopes[3] = 4.0;
  scale_by_sign_confidence(model, lined, binned, g, 10);
  EXPECT_EQ(lined.values[3], 2.0);
  EXPECT_EQ(lined.ramp_slopes[3], 4.0);
  EXPECT_EQ(lined.values[4], 1.0);
  model.task = "regression";
  auto other = three_leaf_tree(2.0, 2.0, 2.0);
  scale_by_sign_confidence(model, other, binned, g, 10);
  EXPECT_EQ(other.values[3], 2.0);
}

TEST(CapNewtonDecrement, CapsByCurvature) {
  auto tree = make_tree({{0, 0, 2.0, 1, 2, 4, 3.0}, {-1, 0, 0.4, 0, 0, 2, 3.0},
                         {-1, 0, -2.0, 0, 0, 2, 3.0}});
  tree.cat_lookups[2] = make_lookup({2.0, -1.0}, 1.0);
  cap_newton_decrement(1.0, 1.0, tree);
  EXPECT_DOUBLE_EQ(tree.values[0], 0.5);
  EXPECT_DOUBLE_EQ(tree.values[1], 0.4);
  EXPECT_DOUBLE_EQ(tree.values[2], -0.5);
  EXPECT_DOUBLE_EQ(tree.cat_lookups[2]->bin_values[0], 0.5);
  EXPECT_DOUBLE_EQ(tree.cat_lookups[2]->default_value, 0.25);
}

TEST(LrDecayAndClamp, FactorAndClamp) {
  EXPECT_DOUBLE_EQ(lr_decay_factor(0, 11, 0.5), 1.0);
  EXPECT_DOUBLE_EQ(lr_decay_factor(10, 11, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(lr_decay_factor(5, 11, 0.5), 0.75);
  EXPECT_EQ(lr_decay_factor(5, 1, 0.5), 1.0);
  EXPECT_EQ(lr_decay_factor(5, 11, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(class_lr_decay_factor(5, 11, 0.5), 0.75);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto tree = make_tree({{0, 0, 4.0, 1, 2}, {-1, 0, -0.1, 0, 0}, {-1, 0, nan, 0, 0}});
  testing_leaf::add_slopes(tree, 9.0);
  tree.cat_lookups[0] = make_lookup({3.0, -2.0}, 4.0);
  clamp_max_delta_step(tree, 0.5);
  EXPECT_EQ(tree.values[0], 0.5);
  EXPECT_EQ(tree.values[1], -0.1);
  EXPECT_TRUE(std::isnan(tree.values[2]));
  // A clamped node's terms keep the value's share (0.5 / 4), every kind of term alike; a node
  // the clamp leaves alone, or a NaN one, keeps its own. Lookup tables are not clamped.
  EXPECT_EQ(tree.ramp_slopes, (std::vector<double>{1.125, 9.0, 9.0}));
  EXPECT_EQ(tree.leaf_pair_slopes, (std::vector<double>{1.125, 9.0, 9.0}));
  EXPECT_EQ(tree.quad_slopes, (std::vector<double>{1.125, 9.0, 9.0}));
  EXPECT_EQ(tree.cat_lookups[0]->bin_values, (std::vector<double>{3.0, -2.0}));
  EXPECT_EQ(tree.cat_lookups[0]->default_value, 4.0);
  // A negative value is clamped to -0.5 and its terms keep the same share, their signs with them.
  auto low = make_tree({{-1, 0, -2.0, 0, 0}});
  testing_leaf::add_slopes(low, -3.0);
  clamp_max_delta_step(low, 0.5);
  EXPECT_EQ(low.values[0], -0.5);
  EXPECT_EQ(low.ramp_slopes[0], -0.75);
}

// s = sqrt(max(H, n/4) x (t - b)^2), the square formed first: a leaf's shrunk value matches that
// order to the last bit on random parents, leaves, counts and curvatures.
TEST(HierarchicalShrink, DepartureSquaredBeforeTheCurvatureFactor) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> value(-3.0, 3.0), curvature(0.0, 40.0);
  for (int trial = 0; trial < 200; ++trial) {
    const double b = value(rng), t = value(rng), hs = curvature(rng), c = curvature(rng) + 0.5;
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 50);
    auto tree = make_tree({{0, 0, b, 1, 2, 2 * n, 2 * hs}, {-1, 0, t, 0, 0, n, hs},
                           {-1, 0, b, 0, 0, n, hs}});
    hierarchical_shrink(tree, 0, tree.values[0], c);
    const double nd = static_cast<double>(n);
    const double s = std::sqrt(std::max(hs, nd / 4.0) * ((t - b) * (t - b)));
    const double u = nd / (c / (std::min(s, 12.0) + 1.0) + nd);
    EXPECT_EQ(tree.values[1], b + (t - b) * u) << "trial " << trial;
  }
}

}  // namespace
}  // namespace varnolt
