// class_trees_test.cpp: the leave-one-out margin step of per-class trees on a hand-made stump, and
// the grower chosen per growth policy.
#include "multiclass/class_trees.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "data/training_binning.hpp"
#include "grow/node_stats.hpp"
#include "loop/loop_fixtures.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Six rows of one feature coded 0..5 and the stump of the loop fixtures, moved to split after
// code 2: rows 0-2 reach leaf 1 (value -0.4), rows 3-5 leaf 2 (value 0.6).
struct LooFixture {
  BinnedData binned;
  DecisionTree tree = stump_tree();
  VarnoltModel model;
  MulticlassRun run{0};

  explicit LooFixture(uint64_t n_classes) {
    const std::vector<double> x = {0, 1, 2, 3, 4, 5};
    binned = build_binned_data(x, 6, 1, 32, {}, 0);
    for (uint64_t r = 0; r < 6; ++r) EXPECT_EQ(binned.bin_indices[r], r);
    tree.split_bins[0] = 2;
    model.lambda_reg = 1.0;
    run.n_rows = 6;
    run.n_classes = n_classes;
    run.margins.assign(6 * n_classes, 0.0);
    run.g = {1, 2, 3, 4, 5, 6};
    run.h.assign(6, 1.0);
  }
  std::vector<double> class_margins(uint64_t k) const {
    std::vector<double> out;
    for (uint64_t i = 0; i < 6; ++i) out.push_back(run.margins[i * run.n_classes + k]);
    return out;
  }
};

void expect_margins(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "row " << i;
}

TEST(LeaveOneOutMargins, SampledRowsLeaveThemselvesOut) {
  // Row 1 sampled twice, row 5 not at all. Left leaf: G = 8, H = 4, 4 copies; right: G = 9, H = 2.
  LooFixture f(2);
  const std::vector<uint32_t> rows = {0, 1, 1, 2, 3, 4};
  add_leave_one_out_margins(f.run, f.model, f.tree, f.binned, rows, 1, 0.5);
  expect_margins(f.class_margins(1), {-7.0 / 4 * 0.5, -6.0 / 4 * 0.5, -5.0 / 4 * 0.5,
                                      -5.0 / 2 * 0.5, -4.0 / 2 * 0.5, 0.6 * 0.5});
  expect_margins(f.class_margins(0), std::vector<double>(6, 0.0));
}

TEST(LeaveOneOutMargins, TreeScaleAndCountShrink) {
  LooFixture f(1);
  f.run.tree_scale = 0.5;
  f.run.count_shrink_c = 4.0;
  const std::vector<uint32_t> rows = {0, 1, 1, 2, 3, 4};
  add_leave_one_out_margins(f.run, f.model, f.tree, f.binned, rows, 0, 1.0);
  // Left leaf: m - 1 = 3 copies besides the row's own, factor 3/7; right: 1/5. The node value of
  // an out-of-sample row is taken as it stands (the tree was scaled in the leaf chain).
  expect_margins(f.class_margins(0),
                 {-7.0 / 4 * 0.5 * 3 / 7, -6.0 / 4 * 0.5 * 3 / 7, -5.0 / 4 * 0.5 * 3 / 7,
                  -5.0 / 2 * 0.5 / 5, -4.0 / 2 * 0.5 / 5, 0.6});
}

TEST(LeaveOneOutMargins, LeavesWithoutTwoSampledRowsOrCurvatureGiveTheNodeValue) {
  // The right leaf holds one sampled row: it takes the node value.
  LooFixture single(1);
  single.model.lambda_reg = 0.0;
  add_leave_one_out_margins(single.run, single.model, single.tree, single.binned,
                            std::vector<uint32_t>{0, 1, 3}, 0, 1.0);
  expect_margins(single.class_margins(0), {-2.0, -1.0, -0.4, 0.6, 0.6, 0.6});
  // Row 3 carries nearly all of its leaf's hessian: without it d = 1e-12 <= 1e-10.
  LooFixture flat(1);
  flat.model.lambda_reg = 0.0;
  flat.run.h = {1, 1, 1, 1, 1e-12, 1};
  add_leave_one_out_margins(flat.run, flat.model, flat.tree, flat.binned,
                            std::vector<uint32_t>{0, 1, 3, 4}, 0, 1.0);
  expect_margins(flat.class_margins(0), {-2.0, -1.0, -0.4, 0.6, -4.0, 0.6});
  // A NaN hessian sum fails the curvature test and gives the node value too.
  LooFixture nan_case(1);
  nan_case.run.h[0] = std::nan("");
  add_leave_one_out_margins(nan_case.run, nan_case.model, nan_case.tree, nan_case.binned,
                            std::vector<uint32_t>{0, 1, 2}, 0, 1.0);
  expect_margins(nan_case.class_margins(0), {-0.4, -0.4, -0.4, 0.6, 0.6, 0.6});
}

// Whichever value stands for a leaf's (the Newton value without the row, or the node value), a
// row's leave-one-out margin takes on top what prediction gives it beyond the node value: its
// lookup cell, its leaf's extra terms. Without them a lookup fit refitted its tables round after
// round.
class LeaveOneOutExcess : public ::testing::TestWithParam<LeafExcess> {};
INSTANTIATE_TEST_SUITE_P(Leaves, LeaveOneOutExcess,
                         ::testing::Values(LeafExcess::kTable, LeafExcess::kRamp,
                                           LeafExcess::kBoth));

TEST_P(LeaveOneOutExcess, RowsTakeWhatPredictionAddsBeyondTheNodeValue) {
  LooFixture plain(2);
  LooFixture with(2);
  with.tree = with_leaf_excess(with.tree, GetParam());
  // Row 5 is out of the sample and takes the node value.
  const std::vector<uint32_t> rows = {0, 1, 1, 2, 3, 4};
  add_leave_one_out_margins(plain.run, plain.model, plain.tree, plain.binned, rows, 1, 0.5);
  add_leave_one_out_margins(with.run, with.model, with.tree, with.binned, rows, 1, 0.5);
  double moved = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    const uint32_t leaf = leaf_index(with.tree, with.binned, i);
    const double beyond = training_leaf_value(with.tree, with.binned, i, leaf) -
                          with.tree.values[leaf];
    moved += std::fabs(beyond);
    EXPECT_NEAR(with.class_margins(1)[i] - plain.class_margins(1)[i], 0.5 * beyond, 1e-12)
        << "row " << i;
    EXPECT_EQ(with.class_margins(0)[i], 0.0);
  }
  EXPECT_GT(moved, 0.5);
}

// Under adaptive experts a leaf's model replaces its Newton value by an intercept (labels rise
// with the code, the left leaf's Newton value is near 0): the chain the class trees trace keeps
// each sampled row's leave-one-out value at what prediction gives it less the row's own share of
// the Newton value, as a plain leaf keeps it. A ratio intercept / Newton value scales that share
// some five times, its sign flipped, in the left leaf.
TEST(LeaveOneOutMargins, LeafModelsMoveTheChainByTheirIntercept) {
  const std::size_t n = 64;
  std::vector<double> x;
  for (std::size_t i = 0; i < n; ++i) x.push_back(static_cast<double>(i % 8));
  const BinnedData binned = build_binned_data(x, n, 1, 32, {}, 0);
  VarnoltModel model;
  model.lambda_reg = 1.0;
  model.adaptive_leaf_experts = true;
  MulticlassRun run{0};
  run.n_rows = n;
  run.n_classes = 2;
  std::vector<uint32_t> rows;
  for (std::size_t i = 0; i < n; ++i) {
    run.g.push_back(1.4 - x[i]);
    run.h.push_back(1.0);
    rows.push_back(static_cast<uint32_t>(i));
  }
  DecisionTree tree = stump_tree();
  tree.split_bins[0] = 3;
  // Each leaf starts at its Newton value, the value the leave-one-out step recomputes.
  std::vector<double> G(3, 0.0), H(3, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t leaf = leaf_index(tree, binned, i);
    G[leaf] += run.g[i];
    H[leaf] += run.h[i];
  }
  for (const uint32_t leaf : {1u, 2u}) tree.values[leaf] = -G[leaf] / (H[leaf] + 1.0);
  const DecisionTree grown = tree;
  ChainFactors trace;
  start_chain_factors(&trace, tree);
  estimate_class_leaves(run, model, tree, binned, rows, {}, false, &trace);
  ASSERT_EQ(tree.ramp_k, 2u);
  ASSERT_LT(tree.values[1] / grown.values[1], -3.0);  // the intercept took the value
  const std::vector<double> v =
      leave_one_out_values(run, model, tree, binned, run.g, run.h, rows, trace.slope,
                           trace.anchor);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t leaf = leaf_index(tree, binned, i);
    const double own_share =
        -(G[leaf] - run.g[i]) / (H[leaf] - run.h[i] + 1.0) - grown.values[leaf];
    EXPECT_NEAR(v[i], training_leaf_value(tree, binned, i, leaf) + own_share, 1e-9)
        << "row " << i;
  }
}

TEST(ClassGrower, ByExactPolicyName) {
  EXPECT_EQ(class_grower("depthwise"), ClassGrower::kDepthwise);
  EXPECT_EQ(class_grower("Depthwise"), ClassGrower::kDepthwise);
  EXPECT_EQ(class_grower("whatever"), ClassGrower::kDepthwise);
  EXPECT_EQ(class_grower("adaptive"), ClassGrower::kAdaptive);
  EXPECT_EQ(class_grower("leafwise"), ClassGrower::kLeafwise);
  EXPECT_EQ(class_grower("trunk1_balanced"), ClassGrower::kBalancedTrunk);
  EXPECT_EQ(class_grower("oblivious"), ClassGrower::kOblivious);
}

// Negative correlation: the class's next tree of the round fits g + ncl_lambda x s x (the earlier
// tree's value) with h unchanged, s = 1 / T. Stumps on one feature: the second tree's stored leaf
// values are s x the grower's node value of those gradients over its own leaves.
class NegativeCorrelation : public ::testing::TestWithParam<double> {};

TEST_P(NegativeCorrelation, LaterTreeFitsWhatTheEarlierMissed) {
  const double ncl = GetParam();
  const uint64_t n = 40;
  std::vector<double> x(n);
  for (uint64_t r = 0; r < n; ++r) x[r] = static_cast<double>(r);
  const BinnedData binned = build_binned_data(x, n, 1, 64, {}, 0);
  VarnoltModel model;
  model.task = "multiclass";
  model.max_depth = 1;
  model.lambda_reg = 1.0;
  model.learning_rate = 1.0;
  model.n_trees_per_round = 2;
  model.ncl_lambda = ncl;
  MulticlassRun run(7);
  run.n_classes = 2;
  run.n_rows = n;
  run.n_features = 1;
  run.n_rounds = 1;
  run.margins.assign(2 * n, 0.0);
  run.probs.assign(2 * n, 0.5);
  for (uint64_t r = 0; r < n; ++r) run.classes.push_back(r % 7 < 3 || r > 30 ? 1 : 0);
  run.g.assign(n, 0.0);
  run.h.assign(n, 0.0);
  for (uint64_t r = 0; r < n; ++r) run.all_rows.push_back(static_cast<uint32_t>(r));
  run.leaf_budget = 2;
  run.monotone = {0};
  run.trees_per_class = 2;
  run.tree_scale = 0.5;
  grow_class_trees(run, model, binned, 0);
  ASSERT_EQ(model.trees.size(), 4u);
  // Class 0's trees are the first two.
  const DecisionTree& first = model.trees[0];
  const DecisionTree& second = model.trees[1];
  std::vector<double> G(second.values.size(), 0.0), H(second.values.size(), 0.0);
  std::vector<std::size_t> count(second.values.size(), 0);
  for (uint64_t r = 0; r < n; ++r) {
    const double g = 0.5 - (run.classes[r] == 0 ? 1.0 : 0.0);
    const uint32_t leaf = leaf_index(second, binned, r);
    G[leaf] += g + ncl * 0.5 * leaf_value(first, binned, r);
    H[leaf] += 0.25;
    count[leaf] += 1;
  }
  for (std::size_t j = 0; j < second.values.size(); ++j) {
    if (second.split_features[j] != kLeafFeature) continue;
    EXPECT_NEAR(second.values[j], 0.5 * newton_node_value(G[j], H[j], count[j], 1.0, 0.0), 1e-12)
        << "leaf " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Strengths, NegativeCorrelation, ::testing::Values(0.0, 0.4, 1.5));

}  // namespace
}  // namespace varnolt
