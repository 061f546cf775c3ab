// leaf_chain_test.cpp: the order and gates of the leaf post-processing chain on a stump.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "boost/boost_loop.hpp"
#include "boost/row_sampling.hpp"
#include "data/training_binning.hpp"

#include "leaf/leaf_fixture.hpp"
#include "leaf/post_chain.hpp"
#include "leaf/robust_values.hpp"
#include "loop_fixtures.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

DecisionTree stump() { return stump_tree(); }

LeafChainInputs inputs(uint64_t k, uint64_t round, uint64_t n_rounds) {
  LeafChainInputs in;
  in.round_tree_count = k;
  in.round_tree_scale = k >= 2 ? 1.0 / static_cast<double>(k) : 1.0;
  in.round = round;
  in.n_rounds = n_rounds;
  in.round_lambda = 1.0;
  return in;
}

TEST(LeafChain, DefaultsChangeNothingButTheRoundScale) {
  VarnoltModel model;
  BinnedData binned;
  DecisionTree tree = stump();
  LeafChainInputs one = inputs(1, 3, 10);
  EXPECT_EQ(run_serial_leaf_chain(model, tree, binned, one), model.learning_rate);
  EXPECT_EQ(tree.values, stump().values);

  LeafChainInputs three = inputs(3, 3, 10);
  run_serial_leaf_chain(model, tree, binned, three);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(tree.values[i], stump().values[i] / 3.0);
}

TEST(LeafChain, DecayClampAndStepFollowTheirOrder) {
  VarnoltModel model;
  model.lr_decay = 0.5;
  model.max_delta_step = 0.1;
  model.learning_rate = 0.2;
  BinnedData binned;
  const double expected_factor[] = {1.0, 0.75, 0.5};
  const uint64_t rounds[] = {0, 5, 10};
  for (int i = 0; i < 3; ++i) {
    DecisionTree tree = stump();
    tree.values = {0.01, -0.04, 0.06};  // below the clamp after any factor
    LeafChainInputs in = inputs(1, rounds[i], 11);
    in.new_tree_weight = 0.5;
    EXPECT_DOUBLE_EQ(run_serial_leaf_chain(model, tree, binned, in), 0.1);
    EXPECT_DOUBLE_EQ(tree.values[2], 0.06 * expected_factor[i]);
  }
  // The clamp acts after the decay and the round scale: 0.6 / 2 = 0.3 is clamped to 0.1.
  DecisionTree tree = stump();
  LeafChainInputs two = inputs(2, 0, 11);
  run_serial_leaf_chain(model, tree, binned, two);
  EXPECT_EQ(tree.values, (std::vector<double>{0.05, -0.1, 0.1}));
}

TEST(LeafChain, ClassChainClampsBeforeTheRoundScale) {
  VarnoltModel model;
  model.max_delta_step = 0.3;
  DecisionTree tree = stump();
  post_process_class_tree(model, tree, 0, 10, 2, 0.5, 0.0);
  // 0.6 clamped to 0.3, then halved (the single-output chain would give 0.3).
  EXPECT_EQ(tree.values, (std::vector<double>{0.05, -0.15, 0.15}));
  DecisionTree counted = stump();
  model.max_delta_step = 0.0;
  post_process_class_tree(model, counted, 0, 10, 1, 1.0, 4.0);
  EXPECT_DOUBLE_EQ(counted.values[1], -0.4 * 4.0 / 8.0);
  EXPECT_DOUBLE_EQ(counted.values[2], 0.6 * 6.0 / 10.0);
}


// Rows 0-5 reach leaf 1 (code 0), rows 6-11 leaf 2 (code 1); the first three of each are split
// rows, the last three estimation rows.
struct HonestRows {
  BinnedData binned = testing_leaf::make_binned({0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1});
  std::vector<double> g{-100, -100, -100, -1, -1, -1, -100, -100, 50, 2, 2, 2};
  std::vector<double> h = std::vector<double>(12, 1.0);
  std::vector<uint32_t> split{0, 1, 2, 6, 7, 8};
  std::vector<uint32_t> estimation{3, 4, 5, 9, 10, 11};
  LeafChainInputs in = inputs(1, 0, 10);
  HonestRows() {
    in.grad = g;
    in.hess = h;
    in.split_rows = split;
    in.estimation_rows = estimation;
    in.tree_rows = split;
  }
};

TEST(LeafChain, HonestLeavesCarryEstimationRowValuesAndCounts) {
  VarnoltModel model;
  model.honest = true;
  HonestRows r;
  DecisionTree tree = stump();
  run_serial_leaf_chain(model, tree, r.binned, r.in);
  const double d = 3.0 + 10.0 / 3.0;  // three rows weigh lambda 1 by 10 / 3
  EXPECT_DOUBLE_EQ(tree.values[1], 3.0 / d);
  EXPECT_DOUBLE_EQ(tree.values[2], -6.0 / d);
  EXPECT_EQ(tree.node_count[1], 3u);
  EXPECT_EQ(tree.node_count[2], 3u);
  EXPECT_EQ(tree.node_h_sum[1], 3.0);
  EXPECT_EQ(tree.values[0], 0.1);
}

// Robust options re-estimate on the estimation rows of honest trees and on the split rows (with
// no prior) otherwise.
TEST(LeafChain, RobustValuesUseTheRowsOfTheTreeKind) {
  for (const bool honest : {false, true}) {
    VarnoltModel model;
    model.honest = honest;
    model.leaf_median = true;
    HonestRows r;
    DecisionTree tree = stump();
    run_serial_leaf_chain(model, tree, r.binned, r.in);
    DecisionTree expected = stump();
    robust_leaf_values(expected, r.binned, r.g, r.h, honest ? r.estimation : r.split, 1.0,
                       honest ? model.honest_tau : 0.0, robust_leaf_options(model));
    EXPECT_EQ(tree.values, expected.values) << "honest " << honest;
    EXPECT_NE(tree.values[2], stump().values[2]);
  }
  // Without a robust option a non-honest tree keeps the grower's values.
  VarnoltModel plain;
  HonestRows r;
  DecisionTree tree = stump();
  run_serial_leaf_chain(plain, tree, r.binned, r.in);
  EXPECT_EQ(tree.values, stump().values);
}


// Experts hold a quarter of each tree's rows out of growth: the grower's root counts only the
// remaining rows, and the held-out rows admit slopes on a target linear inside the leaves.
TEST(LeafChain, CalibrationRowsReachTheExpertsAndNeverTheGrower) {
  const uint64_t n = 3000, d = 2;
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> x(n * d), y(n);
  for (uint64_t r = 0; r < n; ++r) {
    x[r * d] = unit(gen);
    x[r * d + 1] = unit(gen);
    y[r] = (x[r * d + 1] > 0.5 ? 2.0 : -2.0) + 6.0 * x[r * d] + 0.05 * unit(gen);
  }
  for (const bool experts : {false, true}) {
    BinnedData binned = build_binned_data(x, n, d, 64, {}, 0);
    VarnoltModel model;
    model.max_depth = 1;
    model.learning_rate = 0.5;
    model.expert_leaf_admission = experts;
    model.expert_min_leaf = 32;
    fit_boosting(model, binned, y, n, d, 3, nullptr, x, d, std::nullopt, std::nullopt,
                 std::nullopt);
    ASSERT_EQ(model.trees.size(), 3u);
    std::vector<uint32_t> all(n);
    for (uint32_t r = 0; r < n; ++r) all[r] = r;
    bool any_slope = false;
    for (uint64_t t = 0; t < 3; ++t) {
      const RowSplit split = expert_calibration_split(model, all, t, 0);
      const uint64_t grown = experts ? split.split_rows.size() : n;
      EXPECT_EQ(model.trees[t].node_count[0], grown) << "tree " << t;
      for (const double s : model.trees[t].ramp_slopes) any_slope = any_slope || s != 0.0;
    }
    EXPECT_EQ(any_slope, experts);
  }
}


// Step 19: with adaptive experts and lookup smoothing on, a lookup that does not lower the
// evaluation loss leaves the tree; one that does stays.
TEST(LeafChain, TheAuditDropsLookupsThatDoNotPay) {
  VarnoltModel model;
  model.adaptive_leaf_experts = true;
  model.cat_lookup_smooth = 1.0;
  model.learning_rate = 1.0;
  EvalSet eval;
  eval.bins = {0, 1, 2, 3};
  eval.lookup_codes = eval.bins;
  eval.n_rows = 4;
  const std::vector<double> eval_margins(4, 0.0);
  struct Case {
    std::vector<double> y;
    bool kept;
  };
  for (const Case& c : {Case{{-0.4, 1.0, 2.0, 3.0}, true}, Case{{-0.4, 0.6, 0.6, 0.6}, false}}) {
    eval.y = c.y;
    DecisionTree tree = stump();
    tree.cat_lookups[2] = testing_leaf::make_lookup({0.0, 1.0, 2.0, 3.0}, 0.6);
    LeafChainInputs in = inputs(1, 0, 10);
    in.eval = &eval;
    in.eval_margins = eval_margins;
    BinnedData binned;
    run_serial_leaf_chain(model, tree, binned, in);
    EXPECT_EQ(tree.cat_lookups[2].has_value(), c.kept);
    EXPECT_EQ(tree.values[2], 0.6);
  }
}

}  // namespace
}  // namespace varnolt
