// Collapse of weak splits: the test statistic, the merged leaf, the cases that keep a split, and
// the walk over deep and partly collapsible trees.
#include "refine/collapse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tree/tree_builder.hpp"

namespace varnolt {
namespace {

using testing_trees::make_tree;
using testing_trees::split;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

DecisionTree two_leaves(double vl, double vr, double hl, double hr) {
  DecisionTree t = make_tree(3);
  split(t, 0, 0, 3, 1, 2);
  t.values = {9.0, vl, vr};
  t.node_h_sum = {hl + hr, hl, hr};
  t.node_count = {7, 3, 4};
  return t;
}

struct StumpCase {
  const char* name;
  double vl, vr, hl, hr, lambda, theta;
  bool collapses;
};

class CollapseStump : public ::testing::TestWithParam<StumpCase> {};

TEST_P(CollapseStump, CollapsesExactlyWhenTheStatisticIsAtMostTheThreshold) {
  const StumpCase& c = GetParam();
  DecisionTree t = two_leaves(c.vl, c.vr, c.hl, c.hr);
  const bool leaf = collapse_weak_splits(t, 0, c.lambda, c.theta);
  EXPECT_EQ(leaf, c.collapses);
  EXPECT_EQ(t.split_features[0] == kLeafFeature, c.collapses);
  if (!c.collapses) {
    EXPECT_EQ(t.values[0], 9.0);
    EXPECT_EQ(t.left_children[0], 1u);
    EXPECT_EQ(t.node_count[0], 7u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CollapseStump,
    ::testing::Values(
        // With lambda 1 and hessian sums 1 the denominator is 1: D = (vL - vR)^2 against 0.75.
        StumpCase{"just_inside_sqrt_075", 0.866, 0.0, 1, 1, 1.0, 0.75, true},
        StumpCase{"just_outside_sqrt_075", 0.867, 0.0, 1, 1, 1.0, 0.75, false},
        StumpCase{"d_8_above_largest_threshold", 1.0, -1.0, 3, 3, 1.0, 4.0, false},
        StumpCase{"d_048", 0.2, -0.4, 3, 1, 1.0, 0.75, true},
        StumpCase{"equal_values_threshold_0", 2.5, 2.5, 0.1, 50, 1e-12, 0.0, true},
        StumpCase{"zero_hessian", 0.0, 0.0, 0, 1, 1.0, 4.0, false},
        StumpCase{"negative_hessian", 0.0, 0.0, 1, -2, 1.0, 4.0, false},
        StumpCase{"nan_hessian", 0.0, 0.0, kNaN, 1, 1.0, 4.0, false},
        StumpCase{"infinite_value", kInf, kInf, 1, 1, 1.0, 4.0, false},
        StumpCase{"nan_value", kNaN, 0.0, 1, 1, 1.0, 4.0, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CollapseWeakSplits, MergedLeafTakesHessianWeightedMeanAndSummedStatistics) {
  DecisionTree t = two_leaves(0.2, -0.4, 3, 1);
  t.cat_lookups[0] = CatLookup{};
  t.is_cat_split[0] = true;
  t.is_oblique_split[0] = true;
  ASSERT_TRUE(collapse_weak_splits(t, 0, 1.0, 0.75));
  EXPECT_NEAR(t.values[0], 0.05, 1e-15);
  EXPECT_EQ(t.node_h_sum[0], 4.0);
  EXPECT_EQ(t.node_count[0], 7u);
  EXPECT_EQ(t.left_children[0], 0u);
  EXPECT_EQ(t.right_children[0], 0u);
  EXPECT_FALSE(t.is_cat_split[0]);
  EXPECT_FALSE(t.is_oblique_split[0]);
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  // The old children keep every entry, unreferenced.
  EXPECT_EQ(t.values[1], 0.2);
  EXPECT_EQ(t.node_h_sum[2], 1.0);
}

TEST(CollapseWeakSplits, NodeCountSumStopsAtTheLargest32BitValue) {
  DecisionTree t = two_leaves(1.0, 1.0, 1, 1);
  t.node_count = {0, 0xFFFFFFF0u, 0x100u};
  ASSERT_TRUE(collapse_weak_splits(t, 0, 1.0, 0.75));
  EXPECT_EQ(t.node_count[0], 0xFFFFFFFFu);
}

TEST(CollapseWeakSplits, ShortStatisticArraysAreReadAsMissingAndNotWritten) {
  DecisionTree no_h = two_leaves(1.0, 1.0, 1, 1);
  no_h.node_h_sum.clear();
  EXPECT_FALSE(collapse_weak_splits(no_h, 0, 1.0, 4.0));
  EXPECT_EQ(no_h.split_features[0], 0u);

  // Hessian sums for all three nodes, counts for the root and the left child only, no lookups.
  DecisionTree short_counts = two_leaves(1.0, 1.0, 1, 1);
  short_counts.node_count = {0, 5};
  short_counts.cat_lookups.clear();
  ASSERT_TRUE(collapse_weak_splits(short_counts, 0, 1.0, 4.0));
  EXPECT_EQ(short_counts.node_count[0], 5u);
  EXPECT_TRUE(short_counts.cat_lookups.empty());
}

TEST(CollapseWeakSplits, CollapsedNodeGetsZeroTermsWhileKeptSplitsKeepTheirs) {
  // Root splits into a weak pair (node 1 -> 3, 4) and a leaf 2 far away.
  DecisionTree t = make_tree(5);
  split(t, 0, 0, 3, 1, 2);
  split(t, 1, 0, 1, 3, 4);
  t.values = {0, 0, 50.0, 1.0, 1.0};
  t.node_h_sum = {3, 2, 1, 1, 1};
  t.ramp_k = 2;
  t.ramp_slopes.assign(10, 0.5);
  t.leaf_pair_slopes.assign(5, 0.25);
  t.quad_n_interactions = 2;
  t.quad_slopes.assign(10, 0.125);
  // The weak pair's leaves give constant outputs; their parent carries stale terms.
  for (std::size_t i = 6; i < 10; ++i) t.ramp_slopes[i] = t.quad_slopes[i] = 0.0;
  t.leaf_pair_slopes[3] = t.leaf_pair_slopes[4] = 0.0;
  EXPECT_FALSE(collapse_weak_splits(t, 0, 1.0, 0.75));
  EXPECT_EQ(t.split_features[1], kLeafFeature);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.ramp_slopes[2], 0.0);
  EXPECT_EQ(t.ramp_slopes[3], 0.0);
  EXPECT_EQ(t.leaf_pair_slopes[1], 0.0);
  EXPECT_EQ(t.quad_slopes[2], 0.0);
  EXPECT_EQ(t.quad_slopes[3], 0.0);
  EXPECT_EQ(t.ramp_slopes[0], 0.5);
  EXPECT_EQ(t.leaf_pair_slopes[0], 0.25);
  EXPECT_EQ(t.quad_slopes[0], 0.125);
  EXPECT_EQ(t.ramp_slopes[4], 0.5);

  // A collapse at the last node of a short quad array skips the missing entry.
  DecisionTree s = make_tree(5);
  split(s, 0, 0, 3, 1, 2);
  split(s, 2, 0, 1, 3, 4);
  s.values = {0, 50.0, 0, 1.0, 1.0};
  s.node_h_sum = {3, 1, 2, 1, 1};
  s.quad_n_interactions = 2;
  s.quad_slopes.assign(5, 0.125);  // node 2 owns entries 4 and 5; only 4 exists
  EXPECT_FALSE(collapse_weak_splits(s, 0, 1.0, 0.75));
  EXPECT_EQ(s.split_features[2], kLeafFeature);
  EXPECT_EQ(s.quad_slopes[4], 0.0);
  EXPECT_EQ(s.quad_slopes.size(), 5u);
}

// A leaf whose output is not its constant value: its value says nothing about the rows' outputs.
enum class LeafOutput { kRamp, kPair, kQuad, kLookup };

class CollapseVaryingLeaves : public ::testing::TestWithParam<LeafOutput> {};

TEST_P(CollapseVaryingLeaves, SplitOverALeafWithTermsOrATableStays) {
  DecisionTree t = make_tree(3);
  split(t, 0, 0, 3, 1, 2);
  t.values = {0.0, 1.0, 1.0};  // equal values: two constant leaves always collapse
  t.node_h_sum = {2, 1, 1};
  switch (GetParam()) {
    case LeafOutput::kRamp:
      t.ramp_k = 1;
      t.ramp_features = {0, 0, 0};
      t.ramp_slopes = {0.0, 0.0, 0.5};
      break;
    case LeafOutput::kPair:
      t.leaf_pair_features = {0, 0, 0, 0, 0, 0};
      t.leaf_pair_slopes = {0.0, 0.25, 0.0};
      break;
    case LeafOutput::kQuad:
      t.quad_n_interactions = 1;
      t.quad_pairs = {{0, 0}};
      t.quad_slopes = {0.0, 0.0, 0.125};
      break;
    case LeafOutput::kLookup:
      t.cat_lookups[1] = CatLookup{};
      break;
  }
  const DecisionTree before = t;
  EXPECT_FALSE(collapse_weak_splits(t, 0, 1.0, 0.75));
  EXPECT_EQ(t.split_features, before.split_features);
  EXPECT_EQ(t.values, before.values);
  EXPECT_EQ(t.ramp_slopes, before.ramp_slopes);
  EXPECT_EQ(t.leaf_pair_slopes, before.leaf_pair_slopes);
  EXPECT_EQ(t.quad_slopes, before.quad_slopes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CollapseVaryingLeaves,
                         ::testing::Values(LeafOutput::kRamp, LeafOutput::kPair, LeafOutput::kQuad,
                                           LeafOutput::kLookup));

TEST(CollapseWeakSplits, CollapsesClimbUntilATestFails) {
  // 0 -> (1, 2); 1 -> (3, 4); 2 -> (5, 6). Left pair equal, right pair far apart.
  DecisionTree t = make_tree(7);
  split(t, 0, 0, 3, 1, 2);
  split(t, 1, 0, 1, 3, 4);
  split(t, 2, 0, 5, 5, 6);
  t.values = {0, 0, 0, 0.5, 0.5, -10.0, 10.0};
  t.node_h_sum = {6, 2, 2, 1, 1, 1, 1};
  EXPECT_FALSE(collapse_weak_splits(t, 0, 1.0, 0.75));
  EXPECT_EQ(t.split_features[1], kLeafFeature);
  EXPECT_EQ(t.split_features[2], 0u);  // the right child was walked although the left collapsed
  EXPECT_EQ(t.split_features[0], 0u);

  // Now the right pair is close too, and the merged pairs are close to each other: the whole tree
  // ends as node 0.
  t.values = {0, 0, 0, 0.5, 0.5, 0.4, 0.6};
  t.split_features[1] = 0;
  t.left_children[1] = 3;
  t.right_children[1] = 4;
  EXPECT_TRUE(collapse_weak_splits(t, 0, 1.0, 0.75));
  EXPECT_EQ(t.split_features[0], kLeafFeature);
  EXPECT_NEAR(t.values[0], 0.5, 1e-15);
  EXPECT_EQ(t.node_h_sum[0], 4.0);
}

TEST(CollapseWeakSplits, LeafRootOrIndexBeyondTheTreeIsALeaf) {
  DecisionTree t = make_tree(1);
  t.values = {3.0};
  EXPECT_TRUE(collapse_weak_splits(t, 0, 1.0, 0.75));
  EXPECT_EQ(t.values[0], 3.0);
  DecisionTree s = two_leaves(1.0, -1.0, 3, 3);
  EXPECT_TRUE(collapse_weak_splits(s, 3, 1.0, 0.75));
  EXPECT_EQ(s.split_features[0], 0u);
}

TEST(CollapseWeakSplits, ChildBeyondTheTreeKeepsTheSplitAndVisitsNothingBelow) {
  DecisionTree t = make_tree(5);
  split(t, 0, 0, 3, 1, 9);
  split(t, 1, 0, 1, 3, 4);
  t.values = {0, 0, 0, 1.0, 1.0};
  t.node_h_sum = {2, 2, 0, 1, 1};
  EXPECT_FALSE(collapse_weak_splits(t, 0, 1.0, 4.0));
  EXPECT_EQ(t.split_features[1], 0u);
}

TEST(CollapseWeakSplits, ChainOfOneHundredThousandLevelsCollapsesWithoutRecursion) {
  // Inner node 2i splits into leaf 2i+1 and the next inner node 2i+2; the last inner node's
  // right child is a leaf too. Every leaf has value 1 and hessian 1.
  constexpr std::size_t kDepth = 100'000;
  const std::size_t n = 2 * kDepth + 1;
  DecisionTree t = make_tree(n);
  for (std::size_t i = 0; i < kDepth; ++i) {
    split(t, static_cast<uint32_t>(2 * i), 0, 1, static_cast<uint32_t>(2 * i + 1),
          static_cast<uint32_t>(2 * i + 2));
  }
  for (std::size_t i = 0; i < n; ++i) {
    t.values[i] = 1.0;
    t.node_h_sum[i] = 1.0;
    t.node_count[i] = 1;
  }
  EXPECT_TRUE(collapse_weak_splits(t, 0, 1.0, 0.75));
  EXPECT_EQ(t.split_features[0], kLeafFeature);
  EXPECT_EQ(t.node_h_sum[0], static_cast<double>(kDepth + 1));
  EXPECT_EQ(t.node_count[0], kDepth + 1);
  EXPECT_EQ(t.values[0], 1.0);
}

// theta is the single-output loop's threshold, theta_multiclass the multiclass loop's: the same
// sum grouped as each loop writes it, so the two differ in the last bit for some inputs.
struct SettingsCase {
  const char* name;
  double lambda_reg, gamma, split_pessimism;
  double lambda, theta, theta_multiclass;
};

class CollapseSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(CollapseSettings, LambdaAndThresholdFromTheModel) {
  const SettingsCase& c = GetParam();
  VarnoltModel model;
  model.lambda_reg = c.lambda_reg;
  model.gamma = c.gamma;
  model.split_pessimism = c.split_pessimism;
  EXPECT_DOUBLE_EQ(collapse_lambda(model), c.lambda);
  EXPECT_EQ(collapse_threshold(model), c.theta);
  EXPECT_EQ(collapse_threshold_multiclass(model), c.theta_multiclass);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CollapseSettings,
    ::testing::Values(SettingsCase{"defaults", 1.0, 0.0, 0.0, 1.0, 0.75, 0.75},
                      SettingsCase{"gamma_10_capped", 1.0, 10.0, 0.0, 1.0, 4.0, 4.0},
                      SettingsCase{"pessimism", 0.0, 0.5, 0.25, 1e-12, 2.25, 2.25},
                      SettingsCase{"negative_gamma", -3.0, -5.0, 0.0, 1e-12, 0.75, 0.75},
                      SettingsCase{"nan_gamma", kNaN, kNaN, 0.0, 1e-12, 0.75, 0.75},
                      SettingsCase{"nan_pessimism", 1.0, 0.0, kNaN, 1.0, 4.0, 4.0},
                      // 0.1 + (0.6 + 0.75) rounds up, (0.1 + 0.6) + 0.75 to 1.45.
                      SettingsCase{"grouping", 1.0, 0.1, 0.15, 1.0, 1.4500000000000002, 1.45}),
    [](const auto& p) { return std::string(p.param.name); });

// n rows of one numeric feature with codes r % 2, so that a stump at bin 0 sends the even rows
// left, labelled `level` + (r odd) x `delta` + (+-`sigma`), the signs alternating within each
// leaf: a stump with values `level` and `level` + `delta` leaves residuals of exactly +-sigma.
struct TwoLeafRows {
  BinnedData binned;
  std::vector<double> y;
};

TwoLeafRows two_leaf_rows(std::size_t n, double level, double delta, double sigma) {
  TwoLeafRows d;
  d.binned.n_rows = n;
  d.binned.n_features = 1;
  d.binned.n_raw_features = 1;
  d.binned.bin_edges = {{0.5, 1.5}};
  d.binned.is_categorical = {false};
  d.binned.feature_has_missing = {false};
  d.binned.feature_non_missing_count = {static_cast<uint32_t>(n)};
  for (std::size_t r = 0; r < n; ++r) {
    d.binned.bin_indices.push_back(static_cast<uint16_t>(r % 2));
    d.y.push_back(level + static_cast<double>(r % 2) * delta + ((r / 2) % 2 ? sigma : -sigma));
  }
  return d;
}

// A stump over the rows above: the even rows (half of n) left with value vl, the odd ones right.
DecisionTree row_stump(double vl, double vr, std::size_t n) {
  DecisionTree t = two_leaves(vl, vr, static_cast<double>(n / 2), static_cast<double>(n / 2));
  t.split_bins[0] = 0;
  return t;
}

VarnoltModel stump_model(const char* task, std::vector<DecisionTree> trees) {
  VarnoltModel model;
  model.task = task;
  model.learning_rate = 1.0;
  model.trees = std::move(trees);
  return model;
}

constexpr std::size_t kRows = 200;

// With 100 rows a side and lambda 1, values 0.1 apart give D = 0.01 x 101 / 2 = 0.505, under the
// threshold 0.75 in units of one unit of hessian. Under squared error the unit is the residuals'
// variance: residuals of +-1 leave the split weak, residuals of +-0.01 make it stand out. Under
// the logistic loss the hessian is the variance: the unit stays 1 whatever the labels.
struct NoiseCase {
  const char* name;
  const char* task;
  double sigma;
  bool collapses;
};

class CollapseRefinedNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(CollapseRefinedNoise, TheThresholdCountsInTheLossOwnNoise) {
  const NoiseCase& c = GetParam();
  const bool binary = std::string(c.task) == "binary";
  TwoLeafRows d = two_leaf_rows(kRows, 0.0, 0.1, c.sigma);
  if (binary) {
    for (std::size_t r = 0; r < kRows; ++r) d.y[r] = static_cast<double>((r / 2) % 2);
  }
  VarnoltModel model = stump_model(c.task, {row_stump(0.0, 0.1, kRows)});
  const RefinedRows rows{d.y, kRows, 1, {}, std::nullopt, std::nullopt};
  // No budget to spend: the statistic alone decides.
  collapse_refined_trees(model, d.binned, rows, collapse_threshold(model), {{}, kInf});
  EXPECT_EQ(model.trees[0].split_features[0] == kLeafFeature, c.collapses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CollapseRefinedNoise,
    ::testing::Values(NoiseCase{"squared_error_noisy_residuals", "regression", 1.0, true},
                      NoiseCase{"squared_error_quiet_residuals", "regression", 0.01, false},
                      NoiseCase{"logistic_unit_noise", "binary", 0.0, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Four stumps share the right leaf's lift of 0.1; every split is weak against residuals of +-1.
// Collapsing them one after the other costs 200 x 0.0125^2 = 0.03125, then 0.09375 more (0.125
// in all), then 0.15625 more (0.28125): a budget of 0.2 pays for the first two.
TEST(CollapseRefinedTrees, SpendsNoMoreThanTheLossBeforeTheRefinementAllows) {
  TwoLeafRows d = two_leaf_rows(kRows, 0.0, 0.1, 1.0);
  const std::vector<DecisionTree> trees(4, row_stump(0.0, 0.025, kRows));
  const RefinedRows rows{d.y, kRows, 1, {}, std::nullopt, std::nullopt};
  VarnoltModel model = stump_model("regression", trees);
  const double refined = refined_fit(model, d.binned, rows).loss;
  EXPECT_NEAR(refined, kRows * 1.0, 1e-9);

  collapse_refined_trees(model, d.binned, rows, collapse_threshold(model), {{}, refined + 0.2});
  const bool expected[] = {true, true, false, false};
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(model.trees[t].split_features[0] == kLeafFeature, expected[t]) << t;
  }
  EXPECT_NEAR(refined_fit(model, d.binned, rows).loss, refined + 0.125, 1e-9);

  // Without a budget nothing collapses.
  VarnoltModel unpaid = stump_model("regression", trees);
  collapse_refined_trees(unpaid, d.binned, rows, collapse_threshold(unpaid), {{}, refined});
  for (const DecisionTree& t : unpaid.trees) EXPECT_EQ(t.split_features[0], 0u);
}

// A refinement that raised the loss (the loss before it lies below) leaves nothing to spend: a
// split whose sides agree still goes, one that carries the rows' lift stays.
TEST(CollapseRefinedTrees, AfterARefinementThatRaisedTheLossOnlyFreeCollapsesRemain) {
  TwoLeafRows d = two_leaf_rows(kRows, 0.05, 0.1, 1.0);
  VarnoltModel model =
      stump_model("regression", {row_stump(0.05, 0.05, kRows), row_stump(0.0, 0.1, kRows)});
  const RefinedRows rows{d.y, kRows, 1, {}, std::nullopt, std::nullopt};
  const double refined = refined_fit(model, d.binned, rows).loss;
  collapse_refined_trees(model, d.binned, rows, collapse_threshold(model), {{}, refined - 1.0});
  EXPECT_EQ(model.trees[0].split_features[0], kLeafFeature);
  EXPECT_EQ(model.trees[1].split_features[0], 0u);
  EXPECT_EQ(refined_fit(model, d.binned, rows).loss, refined);
}

// The guards after the loop judge by the loop's weighted objective: for each case the objective
// prefers margins A to margins B, while the plain loss of the task (no class weights, focal
// factor, Huber form or label smoothing) prefers B.
struct GuardLossCase {
  const char* name;
  const char* task;
  std::vector<double> class_weights;
  double focus_gamma, huber_delta, label_smooth;
  std::size_t n_classes;
  std::vector<double> y;          // labels (the row's class for "multiclass")
  std::vector<double> a, b;       // margins, n or n x K
};

class GuardLoss : public ::testing::TestWithParam<GuardLossCase> {};

std::string guard_case_name(const ::testing::TestParamInfo<GuardLossCase>& p) {
  return p.param.name;
}

TEST_P(GuardLoss, JudgesByTheLoopsWeightedObjective) {
  const GuardLossCase& c = GetParam();
  VarnoltModel model;
  model.task = c.task;
  model.class_weights = c.class_weights;
  model.binary_focus_gamma = c.focus_gamma;
  model.huber_delta = c.huber_delta;
  model.label_smooth = c.label_smooth;
  std::vector<uint64_t> classes;
  for (const double v : c.y) classes.push_back(static_cast<uint64_t>(v));
  const RefinedRows rows{c.y, c.y.size(), c.n_classes, classes, std::nullopt, std::nullopt};
  EXPECT_LT(refined_loss(model, rows, c.a), refined_loss(model, rows, c.b));
  VarnoltModel plain;
  plain.task = c.task;
  EXPECT_GT(refined_loss(plain, rows, c.a), refined_loss(plain, rows, c.b));
}

INSTANTIATE_TEST_SUITE_P(
    Objectives, GuardLoss,
    ::testing::Values(
        // The positive row weighs 10: raising it pays for the negative row's cost.
        GuardLossCase{"binary_class_weights", "binary", {1.0, 10.0}, 0.0, 0.0, 0.0, 1,
                      {0.0, 1.0}, {1.0, 1.0}, {-2.0, -0.5}},
        // The focal factor counts little for a row already well fitted: lifting the misfitted
        // row pays.
        GuardLossCase{"binary_focal", "binary", {}, 2.0, 0.0, 0.0, 1, {1.0, 1.0}, {0.0, 0.0},
                      {10.0, -1.0}},
        // Huber (threshold 1) counts one outlier linearly: 19 against 21; squared 100 against 48.
        GuardLossCase{"huber", "regression", {}, 0.0, 1.0, 0.0, 1, {0.0, 0.0, 0.0},
                      {10.0, 0.0, 0.0}, {4.0, 4.0, 4.0}},
        GuardLossCase{"multiclass_class_weights", "multiclass", {1.0, 10.0, 1.0}, 0.0, 0.0, 0.0,
                      3, {0.0, 1.0}, {0.0, 0.0, 0.0, 0.0, 2.0, 0.0},
                      {3.0, 0.0, 0.0, 0.0, 0.5, 0.0}},
        // Smoothed targets do not reward a class margin far above the others.
        GuardLossCase{"multiclass_label_smooth", "multiclass", {}, 0.0, 0.0, 0.5, 3, {0.0},
                      {2.0, 0.0, 0.0}, {10.0, 0.0, 0.0}}),
    guard_case_name);

}  // namespace
}  // namespace varnolt
