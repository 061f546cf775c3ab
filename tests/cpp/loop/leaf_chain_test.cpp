// leaf_chain_test.cpp: the order and gates of the leaf post-processing chain on a stump.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "boost/boost_loop.hpp"
#include "boost/margins.hpp"
#include "boost/objectives.hpp"
#include "boost/row_sampling.hpp"
#include "data/training_binning.hpp"

#include "leaf/chain_factors.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/leaf_fixture.hpp"
#include "leaf/post_chain.hpp"
#include "leaf/robust_values.hpp"
#include "loop_fixtures.hpp"
#include "options/model.hpp"
#include "tree/leaf_value.hpp"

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


// The chain's per-leaf map, traced for the leave-one-out update, must carry a leaf's starting
// value to exactly where the chain left it (count shrink aside, which the update applies itself):
// a row whose recomputed output equals the grower's value then gets the stored value.
struct ChainTraceCase {
  const char* name;
  uint64_t k;
  double count_shrink_c;
  void (*set)(VarnoltModel&);
};

class ChainTrace : public ::testing::TestWithParam<ChainTraceCase> {};

TEST_P(ChainTrace, MapCarriesTheGrowerValueToTheStoredValue) {
  const ChainTraceCase& c = GetParam();
  VarnoltModel model;
  c.set(model);
  BinnedData binned;
  DecisionTree tree = stump();
  const std::vector<double> grown = tree.values;
  LeafChainInputs in = inputs(c.k, 4, 10);
  in.count_shrink_c = c.count_shrink_c;
  ChainFactors trace;
  in.chain_factors = &trace;
  run_serial_leaf_chain(model, tree, binned, in);
  ASSERT_EQ(trace.slope.size(), 3u);
  for (std::size_t leaf = 1; leaf < 3; ++leaf) {
    // The update shrinks its own output by the count factor the chain applied to the value.
    const double n = static_cast<double>(stump().node_count[leaf]);
    const double own = c.count_shrink_c > 0.0 ? n / (c.count_shrink_c + n) : 1.0;
    const double mapped = trace.anchor[leaf] + trace.slope[leaf] * (grown[leaf] * own);
    EXPECT_NEAR(mapped, tree.values[leaf], 1e-12) << c.name << " leaf " << leaf;
    // A caller that applies no step itself (the fold copies) takes the skipped factors too.
    const double whole =
        trace.anchor[leaf] + slopes_with_skipped(trace)[leaf] * grown[leaf];
    EXPECT_NEAR(whole, tree.values[leaf], 1e-12) << c.name << " leaf " << leaf;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ChainTrace,
    ::testing::Values(
        ChainTraceCase{"round_scale", 3, 0.0, [](VarnoltModel&) {}},
        ChainTraceCase{"decay", 1, 0.0, [](VarnoltModel& m) { m.lr_decay = 0.5; }},
        // Leaf 2 (0.6) is clamped, leaf 1 (-0.4 / 2) is not.
        ChainTraceCase{"clamp_after_scale", 2, 0.0, [](VarnoltModel& m) { m.max_delta_step = 0.25; }},
        ChainTraceCase{"hierarchical", 1, 0.0,
                       [](VarnoltModel& m) { m.hierarchical_shrinkage = 30.0; }},
        ChainTraceCase{"hierarchical_after_clamp", 3, 0.0,
                       [](VarnoltModel& m) {
                         m.hierarchical_shrinkage = 5.0;
                         m.max_delta_step = 0.15;
                       }},
        ChainTraceCase{"sibling", 1, 0.0, [](VarnoltModel& m) { m.leaf_sibling_smooth = 0.5; }},
        ChainTraceCase{"newton_cap", 1, 0.0, [](VarnoltModel& m) { m.newton_decrement_cap = 0.5; }},
        // The stump's leaves -0.4 and 0.6 go against a decreasing constraint: both are pinned
        // where their bounds meet.
        ChainTraceCase{"monotone_order", 1, 0.0,
                       [](VarnoltModel& m) { m.monotone_constraints = {-1}; }},
        ChainTraceCase{"monotone_order_after_scale_and_count_shrink", 2, 3.0,
                       [](VarnoltModel& m) { m.monotone_constraints = {-1}; }},
        ChainTraceCase{"count_shrink_between", 2, 3.0,
                       [](VarnoltModel& m) {
                         m.hierarchical_shrinkage = 10.0;
                         m.leaf_sibling_smooth = 0.2;
                       }}),
    [](const ::testing::TestParamInfo<ChainTraceCase>& i) { return std::string(i.param.name); });

TEST(ChainTrace, UntouchedLeavesKeepTheIdentityMapExactly) {
  VarnoltModel model;
  BinnedData binned;
  DecisionTree tree = stump();
  LeafChainInputs in = inputs(1, 0, 10);
  in.count_shrink_c = 3.0;  // applied by the update itself: still the identity
  ChainFactors trace;
  in.chain_factors = &trace;
  run_serial_leaf_chain(model, tree, binned, in);
  EXPECT_EQ(trace.slope, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(trace.anchor, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(ChainTrace, ClampPinsAndShrinkKeepsItsShareOfTheDeparture) {
  VarnoltModel model;
  model.max_delta_step = 0.5;
  model.hierarchical_shrinkage = 4.0;
  BinnedData binned;
  DecisionTree tree = stump();
  LeafChainInputs in = inputs(1, 0, 10);
  ChainFactors trace;
  in.chain_factors = &trace;
  run_serial_leaf_chain(model, tree, binned, in);
  // Leaf 2 (0.6) was clamped to 0.5 and then shrunk toward the root's 0.1: its map ignores the
  // recomputed output (slope 0). Leaf 1 keeps the share u of any departure from the root value:
  // s = sqrt(max(4, 1) x 0.25) = 1, u = 4 / (4 / 2 + 4) = 2/3.
  EXPECT_EQ(trace.slope[2], 0.0);
  EXPECT_EQ(trace.anchor[2], tree.values[2]);
  EXPECT_NEAR(trace.slope[1], 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(trace.anchor[1], 0.1 / 3.0, 1e-15);
}

TEST(ChainTrace, MonotoneOrderPinsTheLeavesItMoves) {
  VarnoltModel model;
  model.monotone_constraints = {-1};
  BinnedData binned;
  DecisionTree tree = stump();
  LeafChainInputs in = inputs(1, 0, 10);
  ChainFactors trace;
  in.chain_factors = &trace;
  run_serial_leaf_chain(model, tree, binned, in);
  // -0.4 and 0.6 (hessian sums 4 and 6, L2 1) meet where their loss is least: the leave-one-out
  // and fold copies move by that, whatever the rows' own recomputed outputs are.
  const double mid = (5.0 * -0.4 + 7.0 * 0.6) / 12.0;
  EXPECT_EQ(tree.values, (std::vector<double>{0.1, mid, mid}));
  EXPECT_EQ(trace.slope, (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(trace.anchor, (std::vector<double>{0.0, mid, mid}));
  // In order, the chain leaves the values and their identity maps alone.
  model.monotone_constraints = {1};
  DecisionTree kept = stump();
  ChainFactors untouched;
  in.chain_factors = &untouched;
  run_serial_leaf_chain(model, kept, binned, in);
  EXPECT_EQ(kept.values, stump().values);
  EXPECT_EQ(untouched.slope, (std::vector<double>{1.0, 1.0, 1.0}));
}

// An honest tree's values are re-estimated on its estimation rows, which replaces the grown ones:
// the trace (kept for the fold copies, whose own out-of-fold estimates stand in their place)
// starts over there, so only the steps after it enter the map: here the round scale.
TEST(ChainTrace, HonestEstimateRestartsTheTrace) {
  VarnoltModel model;
  model.honest = true;
  const BinnedData binned = testing_leaf::make_binned({0, 0, 0, 1, 1, 1});
  std::vector<double> grad = {0.4, -0.5, 0.6, -0.5, -0.4, 0.5};
  std::vector<double> hess(6, 1.0);
  const std::vector<uint32_t> estimation = {1, 2, 4, 5};
  DecisionTree tree = stump();
  LeafChainInputs in = inputs(2, 0, 10);
  in.grad = grad;
  in.hess = hess;
  in.estimation_rows = estimation;
  ChainFactors trace;
  in.chain_factors = &trace;
  run_serial_leaf_chain(model, tree, binned, in);
  ASSERT_NE(tree.values[1], stump().values[1] / 2.0);  // re-estimated
  EXPECT_EQ(slopes_with_skipped(trace), (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(trace.anchor, (std::vector<double>{0.0, 0.0, 0.0}));
}

// A robust estimate bounds each row's influence on its leaf (a trimmed row has none, a median
// moves by at most one order statistic), so the leave-one-out update takes it as stored: every
// leaf it moved is pinned, whatever Newton value the update recomputes for a row. Scaled by the
// ratio robust / Newton instead, a row's own estimate grows without bound as the Newton value
// nears 0.
struct RobustTraceCase {
  const char* name;
  void (*set)(VarnoltModel&);
};

class RobustTrace : public ::testing::TestWithParam<RobustTraceCase> {};

TEST_P(RobustTrace, MovedLeavesArePinnedAtTheirStoredValue) {
  VarnoltModel model;
  GetParam().set(model);
  HonestRows r;
  DecisionTree tree = stump();
  ChainFactors trace;
  r.in.chain_factors = &trace;
  run_serial_leaf_chain(model, tree, r.binned, r.in);
  for (std::size_t leaf = 1; leaf < 3; ++leaf) {
    ASSERT_NE(tree.values[leaf], stump().values[leaf]) << "leaf " << leaf;
    EXPECT_EQ(trace.slope[leaf], 0.0) << "leaf " << leaf;
    EXPECT_EQ(trace.anchor[leaf], tree.values[leaf]) << "leaf " << leaf;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Estimators, RobustTrace,
    ::testing::Values(RobustTraceCase{"median", [](VarnoltModel& m) { m.leaf_median = true; }},
                      RobustTraceCase{"median_blend",
                                      [](VarnoltModel& m) { m.leaf_median_blend = 0.5; }},
                      RobustTraceCase{"mad_clip", [](VarnoltModel& m) { m.leaf_mad_clip = 2.0; }},
                      RobustTraceCase{"trim", [](VarnoltModel& m) { m.leaf_trim_pct = 0.2; }},
                      RobustTraceCase{"adaptive",
                                      [](VarnoltModel& m) { m.leaf_adaptive_blend_kappa = 1.0; }}),
    [](const ::testing::TestParamInfo<RobustTraceCase>& i) { return std::string(i.param.name); });

// Sibling smoothing replaces each leaf by a blend with its sibling: the leaf keeps 1 - s / 2 of
// its own value, and the sibling's share does not move with the row's own estimate. As a ratio
// new / old, a leaf near 0 beside a large sibling would scale that estimate without bound.
TEST(ChainTrace, SiblingSmoothingKeepsItsOwnShareAndAddsTheSiblings) {
  VarnoltModel model;
  model.leaf_sibling_smooth = 0.5;
  BinnedData binned;
  DecisionTree tree = stump();
  LeafChainInputs in = inputs(1, 0, 10);
  ChainFactors trace;
  in.chain_factors = &trace;
  run_serial_leaf_chain(model, tree, binned, in);
  // Leaves -0.4 and 0.6 with t = 0.25.
  EXPECT_DOUBLE_EQ(tree.values[1], 0.75 * -0.4 + 0.25 * 0.6);
  EXPECT_DOUBLE_EQ(trace.slope[1], 0.75);
  EXPECT_DOUBLE_EQ(trace.anchor[1], 0.25 * 0.6);
  EXPECT_DOUBLE_EQ(trace.slope[2], 0.75);
  EXPECT_DOUBLE_EQ(trace.anchor[2], 0.25 * -0.4);
}

TEST(ChainTrace, ParallelPathStartsWithTheRoundScale) {
  VarnoltModel model;
  BinnedData binned;
  DecisionTree tree = stump();
  LeafChainInputs in = inputs(4, 0, 10);
  ChainFactors trace;
  in.chain_factors = &trace;
  run_parallel_leaf_chain(model, tree, binned, in);
  EXPECT_EQ(trace.slope, (std::vector<double>{0.25, 0.25, 0.25}));
}

TEST(ChainTrace, ClassChainLeavesScaleAndCountShrinkToTheUpdate) {
  VarnoltModel model;
  model.max_delta_step = 0.5;
  DecisionTree tree = stump();
  ChainFactors trace;
  start_chain_factors(&trace, tree);
  post_process_class_tree(model, tree, 0, 10, 2, 0.5, 4.0, &trace);
  fold_chain_factors(&trace, tree);
  // Leaf 1 (-0.4) is neither clamped nor otherwise changed beyond the scale and count shrink.
  EXPECT_EQ(trace.slope[1], 1.0);
  EXPECT_EQ(trace.anchor[1], 0.0);
  // Leaf 2 is clamped before both: pinned, its map gives the stored value whatever the update
  // recomputes.
  EXPECT_EQ(trace.slope[2], 0.0);
  EXPECT_DOUBLE_EQ(trace.anchor[2], tree.values[2]);
  // The fold copies apply neither: their map carries the grown value to the stored one.
  EXPECT_NEAR(slopes_with_skipped(trace)[1] * stump().values[1], tree.values[1], 1e-15);
  EXPECT_EQ(slopes_with_skipped(trace)[2], 0.0);
}

// A rank tree grown on the "rank" criterion's values takes the step along its outputs that
// minimises the sum of the rows' own pair losses (-ln sigma of the positive's margin less its
// partner's, each row's term times its weight), searched in [0, 1]: here found by bisection on
// the derivative of that sum, written out from the loss itself. The tree enters the chain with
// the leaves of a given direction at a given size; it leaves it scaled by the factor and centred,
// so the factor is the ratio of two leaves' differences. Sizes: one that overshoots (the best
// step lies inside), one too small to reach the best step (kept whole), one against the labels
// (scaled to nothing); weights with zeros among them move the best step.
struct RankStepCase {
  const char* name;
  double size;  // the leaves' values are -size, 0.3 size and size
  bool weighted;
};

void PrintTo(const RankStepCase& c, std::ostream* os) { *os << c.name; }

class RankCriterionStep : public ::testing::TestWithParam<RankStepCase> {};

TEST_P(RankCriterionStep, TheFactorMinimisesTheRowsPairLossAlongTheTree) {
  const RankStepCase& c = GetParam();
  constexpr std::size_t n = 64;
  // Codes 0, 1, 2, 3 in turn: leaf 1 takes code 0, leaf 3 code 1, leaf 4 codes 2 and 3. The
  // higher codes are the positives, every fifth row's label flipped.
  std::vector<uint16_t> codes(n);
  std::vector<double> y(n), margins(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    codes[i] = static_cast<uint16_t>(i % 4);
    y[i] = (codes[i] >= 2) != (i % 5 == 0) ? 1.0 : 0.0;
    margins[i] = 0.1 * static_cast<double>(static_cast<int>((i * 7) % 11) - 5);
    w[i] = i % 6 == 1 ? 0.0 : 0.5 + static_cast<double>(i % 3);
  }
  const BinnedData binned = testing_leaf::make_binned(codes);
  VarnoltModel model;
  model.task = "rank";
  model.split_criterion = "rank";
  model.learning_rate = 0.5;
  const DecisionTree grown = testing_leaf::three_leaf_tree(-c.size, 0.3 * c.size, c.size);
  DecisionTree tree = grown;
  std::vector<double> g(n, 0.0), h(n, 1.0);
  LeafChainInputs in = inputs(1, 0, 10);
  in.grad = g;
  in.hess = h;
  in.grown_on_transformed_gradients = true;
  in.y = y;
  in.margins = margins;
  if (c.weighted) in.sample_weight = std::span<const double>(w);
  const double step = run_parallel_leaf_chain(model, tree, binned, in);
  ASSERT_EQ(step, 0.5);
  const double factor = (tree.values[4] - tree.values[1]) / (grown.values[4] - grown.values[1]);
  EXPECT_NEAR(tree.values[3] - tree.values[1], factor * (grown.values[3] - grown.values[1]),
              1e-12);

  // The slope of the weighted pair loss at the factor a along the tree's outputs.
  const RankPairs pairs(y);
  const auto output = [&](std::size_t i) {
    return step * grown.values[codes[i] == 0 ? 1 : codes[i] == 1 ? 3 : 4];
  };
  const auto slope = [&](double a) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool positive = y[i] > 0.5;
      const std::size_t j = pairs.partner(i, positive);
      const double sign = positive ? 1.0 : -1.0;
      const double gap = sign * (margins[i] + a * output(i) - margins[j] - a * output(j));
      const double weight = c.weighted ? w[i] : 1.0;
      sum -= weight * sign * (output(i) - output(j)) / (1.0 + std::exp(gap));
    }
    return sum;
  };
  double best = 0.0;
  if (!(slope(0.0) >= 0.0)) {
    best = 1.0;
    if (slope(1.0) > 0.0) {
      double lo = 0.0, hi = 1.0;
      for (int it = 0; it < 200 && hi - lo > 1e-15; ++it) {
        const double mid = 0.5 * (lo + hi);
        (slope(mid) > 0.0 ? hi : lo) = mid;
      }
      best = 0.5 * (lo + hi);
    }
  }
  EXPECT_NEAR(factor, best, 1e-9);
  // Centred: the outputs over the training rows average 0.
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += leaf_value(tree, binned, i) / static_cast<double>(n);
  EXPECT_NEAR(mean, 0.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RankCriterionStep,
    ::testing::Values(RankStepCase{"overshoot", 8.0, false},
                      RankStepCase{"overshoot_weighted", 8.0, true},
                      RankStepCase{"short", 0.3, false}, RankStepCase{"short_weighted", 0.3, true},
                      RankStepCase{"against_the_labels", -2.0, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The leaf correction's fixture: a stump over six rows, rows 0-2 in leaf 1, rows 3-5 in leaf 2.
struct CorrectionRows {
  BinnedData binned = testing_leaf::make_binned({0, 0, 0, 1, 1, 1});
  std::vector<uint32_t> all_rows = {0, 1, 2, 3, 4, 5};
  std::vector<double> grad = std::vector<double>(6, 0.0);
};

// The margins of the six rows with the stump in at `step` over `start` (0 where empty): rows 0-2
// take its left leaf, rows 3-5 its right one.
std::vector<double> stump_margins(const DecisionTree& tree, double step,
                                  const std::vector<double>& start = {}) {
  std::vector<double> m(6);
  for (std::size_t i = 0; i < 6; ++i) {
    m[i] = (start.empty() ? 0.0 : start[i]) + step * tree.values[i < 3 ? 1 : 2];
  }
  return m;
}

// The Newton value of one leaf (rows first..first+2) from the task's gradients at `margins`, each
// row's terms times its weight: -sum(w g) / (sum(w h) + lambda 10 / 3), the refit's L2 term
// weighed up for three rows.
double weighted_newton_value(const VarnoltModel& model, const std::vector<double>& y,
                             const std::vector<double>& margins, const std::vector<double>& w,
                             std::size_t first, double lambda) {
  std::vector<double> g(6), h(6);
  compute_gradients(model, y, margins, g, h);
  double G = 0.0, H = 0.0;
  for (std::size_t i = first; i < first + 3; ++i) {
    G += w[i] * g[i];
    H += w[i] * h[i];
  }
  return -G / (H + lambda * 10.0 / 3.0);
}

// Without a judge every pass runs: gradients at the margins with the tree in (the first pass
// with what the margin update added, here leave-one-out outputs that are not the tree's
// values), the tree taken out, its values replaced by their Newton values, the tree put back. The
// margins end up holding the start plus the last refit exactly once, and each pass moves it.
class LeafCorrectionPasses : public ::testing::TestWithParam<uint64_t> {};

TEST_P(LeafCorrectionPasses, EachPassRefitsAtTheMarginsWithTheTreeIn) {
  VarnoltModel model;
  model.task = "binary";
  model.leaf_correction = GetParam();
  CorrectionRows d;
  const std::vector<double> y = {0, 1, 0, 1, 1, 0};
  const std::vector<double> start = {0.1, -0.2, 0.3, 0.0, 0.5, -0.1};
  const std::vector<double> added = {0.05, -0.3, 0.2, 0.1, 0.15, 0.12};
  std::vector<double> margins(6);
  for (std::size_t i = 0; i < 6; ++i) margins[i] = start[i] + added[i];
  const std::vector<double> ones(6, 1.0);
  const double step = 0.3;
  // Pass by pass: the values from the margins the pass starts at, then the margins they give.
  std::vector<double> expected_margins = margins;
  std::vector<double> expected_values(3, 0.0);
  for (uint64_t pass = 0; pass < GetParam(); ++pass) {
    for (std::size_t leaf = 1; leaf <= 2; ++leaf) {
      expected_values[leaf] =
          weighted_newton_value(model, y, expected_margins, ones, 3 * (leaf - 1), 1.0);
    }
    for (std::size_t i = 0; i < 6; ++i) {
      expected_margins[i] = start[i] + step * expected_values[i < 3 ? 1 : 2];
    }
  }
  DecisionTree tree = stump();
  leaf_correction_pass(model, tree, d.binned, y, margins, d.grad, d.all_rows, std::nullopt, 1.0,
                       step, false, {}, added);
  for (std::size_t leaf = 1; leaf <= 2; ++leaf) {
    EXPECT_NEAR(tree.values[leaf], expected_values[leaf], 1e-12) << "leaf " << leaf;
  }
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(margins[i], expected_margins[i], 1e-12) << i;
}

INSTANTIATE_TEST_SUITE_P(Passes, LeafCorrectionPasses, ::testing::Values(1u, 2u, 3u));

// Under sample weights (zeros among them) each refitted leaf is the weighted Newton value of its
// rows, every task: gradients taken without the weights give rows of weight 0 and 3 alike.
class WeightedLeafCorrection : public ::testing::TestWithParam<std::string> {};

TEST_P(WeightedLeafCorrection, EachLeafIsTheWeightedNewtonValueOfItsRows) {
  VarnoltModel model;
  model.task = GetParam();
  model.leaf_correction = 1;
  CorrectionRows d;
  const std::vector<double> y = model.task == "poisson"
                                    ? std::vector<double>{0, 4, 1, 2, 7, 0}
                                    : std::vector<double>{0, 1, 0, 1, 1, 0};
  const std::vector<double> w = {2.0, 0.0, 0.5, 1.0, 3.0, 0.0};
  const double step = 0.5;
  DecisionTree tree = stump();
  std::vector<double> margins = stump_margins(tree, step, std::vector<double>(6, 0.2));
  const std::vector<double> with_tree = margins;
  leaf_correction_pass(model, tree, d.binned, y, margins, d.grad, d.all_rows,
                       std::span<const double>(w), 1.0, step, false);
  for (std::size_t leaf = 1; leaf <= 2; ++leaf) {
    EXPECT_NEAR(tree.values[leaf],
                weighted_newton_value(model, y, with_tree, w, 3 * (leaf - 1), 1.0), 1e-12)
        << "leaf " << leaf;
  }
}

INSTANTIATE_TEST_SUITE_P(Tasks, WeightedLeafCorrection,
                         ::testing::Values("regression", "binary", "poisson"));

// The sum of squared errors of the given margins: a judge for the fixtures below.
TrainingLoss squared_error(const std::vector<double>& y) {
  return [&y](std::span<const double> m) {
    double sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) sum += (m[i] - y[i]) * (m[i] - y[i]);
    return sum;
  };
}

// A tree that overshot its rows (values 9 and -9 at step 0.5 on labels near +-1): the refit with
// the tree in would turn it against them and raise the loss above the margins without it. That
// pass is undone and replaced, once, by the Newton values at the margins without the tree; with
// three passes asked, one runs.
TEST(LeafChain, APassThatRaisesTheLossFallsBackToTheRefitWithoutTheTree) {
  VarnoltModel model;
  model.task = "regression";
  model.leaf_correction = 3;
  CorrectionRows d;
  const std::vector<double> y = {1.0, 1.2, 0.8, -1.0, -0.9, -1.1};
  const std::vector<double> ones(6, 1.0);
  const std::vector<double> zeros(6, 0.0);
  const double step = 0.5;
  DecisionTree tree = stump();
  tree.values[1] = 9.0;
  tree.values[2] = -9.0;
  std::vector<double> margins = stump_margins(tree, step);
  int calls = 0;
  const TrainingLoss plain = squared_error(y);
  // Calls: without the tree, after the refit with it, the tree corrected, the replacement.
  const TrainingLoss loss = [&](std::span<const double> m) {
    ++calls;
    return plain(m);
  };
  leaf_correction_pass(model, tree, d.binned, y, margins, d.grad, d.all_rows, std::nullopt, 1.0,
                       step, false, loss);
  EXPECT_EQ(calls, 4) << "the passes end at the replacement";
  for (std::size_t leaf = 1; leaf <= 2; ++leaf) {
    EXPECT_NEAR(tree.values[leaf],
                weighted_newton_value(model, y, zeros, ones, 3 * (leaf - 1), 1.0), 1e-12);
  }
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(margins[i], step * tree.values[i < 3 ? 1 : 2], 1e-12) << i;
  }
}

// What judged passes keep, by the losses their judge reads in turn: per pass the margins without
// the tree and those after the refit with the tree in; when the refit rises above the margins
// without the tree, the tree being corrected (read afresh on the first pass, and after a kept pass
// the loss that pass left) and the replacement. A refit is kept unless it rises; the replacement
// unless it is above both the tree it corrects and the margins without the tree; otherwise the
// tree and the margins stay as the last kept pass left them. The passes stop after a replacement.
enum class Kept { kFirstRefit, kReplacement, kNothing };

struct JudgeCase {
  const char* name;
  std::vector<double> losses;
  Kept kept;
  uint64_t passes = 1;
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

// Each case with the margin update's additions as the tree's values at the step, and as
// leave-one-out outputs, which the first pass (its replacement too) takes out instead.
class JudgedPass : public ::testing::TestWithParam<std::tuple<JudgeCase, bool>> {};

TEST_P(JudgedPass, KeepsWhatItsJudgeAllows) {
  const auto& [c, leave_one_out] = GetParam();
  VarnoltModel model;
  model.task = "regression";
  model.leaf_correction = c.passes;
  CorrectionRows d;
  const std::vector<double> y = {1.0, 1.2, 0.8, -1.0, -0.9, -1.1};
  const std::vector<double> ones(6, 1.0);
  const double step = 0.5;
  const std::vector<double> start = {0.1, 0.0, -0.1, 0.2, 0.0, 0.1};
  DecisionTree tree = stump();
  const std::vector<double> added =
      leave_one_out ? std::vector<double>{0.05, -0.3, 0.2, 0.1, 0.15, 0.12}
                    : stump_margins(tree, step);
  std::vector<double> margins(6);
  for (std::size_t i = 0; i < 6; ++i) margins[i] = start[i] + added[i];
  const std::vector<double> before = margins;
  const DecisionTree grown = tree;
  std::size_t calls = 0;
  // A call past the listed ones counts, and its loss keeps nothing.
  const TrainingLoss loss = [&](std::span<const double>) {
    const double value = calls < c.losses.size() ? c.losses[calls] : 1e300;
    ++calls;
    return value;
  };
  leaf_correction_pass(model, tree, d.binned, y, margins, d.grad, d.all_rows, std::nullopt, 1.0,
                       step, false, loss,
                       leave_one_out ? std::span<const double>(added) : std::span<const double>());
  EXPECT_EQ(calls, c.losses.size());
  if (c.kept == Kept::kNothing) {
    EXPECT_EQ(tree.values, grown.values);
    EXPECT_EQ(margins, before);
    return;
  }
  // The first refit reads the margins with the tree in, the replacement those without it.
  const std::vector<double> read = c.kept == Kept::kFirstRefit ? before : start;
  for (std::size_t leaf = 1; leaf <= 2; ++leaf) {
    EXPECT_NEAR(tree.values[leaf], weighted_newton_value(model, y, read, ones, 3 * (leaf - 1), 1.0),
                1e-12)
        << "leaf " << leaf;
  }
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(margins[i], start[i] + step * tree.values[i < 3 ? 1 : 2], 1e-12) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Losses, JudgedPass,
    ::testing::Combine(
        ::testing::Values(
            JudgeCase{"refit_lowers", {10, 9}, Kept::kFirstRefit},
            JudgeCase{"refit_level", {10, 10}, Kept::kFirstRefit},
            JudgeCase{"replacement_below_the_tree", {10, 11, 50, 20}, Kept::kReplacement},
            JudgeCase{"replacement_between", {10, 11, 5, 8}, Kept::kReplacement},
            JudgeCase{"replacement_level", {10, 11, 5, 10}, Kept::kReplacement},
            JudgeCase{"replacement_above_both", {10, 11, 5, 12}, Kept::kNothing},
            JudgeCase{"replacement_above_a_rising_tree", {10, 11, 50, 60}, Kept::kNothing},
            // Two passes, the first kept at 9: the second rises above its margins without the
            // tree, and its replacement is judged against the kept pass's 9, not read again.
            JudgeCase{"after_a_kept_pass_below_it", {10, 9, 6, 7, 8.5}, Kept::kReplacement, 2},
            JudgeCase{"after_a_kept_pass_above_it", {10, 9, 6, 7, 9.5}, Kept::kFirstRefit, 2},
            JudgeCase{"after_a_kept_pass_below_the_margins", {10, 9, 12, 13, 11.5},
                      Kept::kReplacement, 2},
            JudgeCase{"after_a_kept_pass_above_the_margins", {10, 9, 12, 13, 12.5},
                      Kept::kFirstRefit, 2}),
        ::testing::Bool()),
    [](const auto& case_info) {
      return std::string(std::get<0>(case_info.param).name) +
             (std::get<1>(case_info.param) ? "_leave_one_out" : "");
    });

// The margin update judges each pass on the loop's weighted objective. One leaf's row of weight
// 1 sits at its label and its rows of weight 0 three below it; the tree stepped 5 above them all.
// The refit with the tree in steps back below the weighted row, which lowers the unweighted loss
// (the rows of weight 0 gain) but raises the weighted one above the margins without the tree:
// the pass is undone and its replacement, the weighted Newton value at those margins, is 0.
TEST(LeafChain, TheMarginUpdateJudgesTheCorrectionOnTheWeightedObjective) {
  VarnoltModel model;
  model.task = "regression";
  model.leaf_correction = 1;
  CorrectionRows d;
  const std::vector<double> y = {0.0, -3.0, -3.0, 0.0, -3.0, -3.0};
  const std::vector<double> w = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  BoostInputs in;
  in.y = y;
  in.n_rows = 6;
  in.n_features = 1;
  in.n_rounds = 1;
  in.sample_weight = std::span<const double>(w);
  BoostRun run(0);
  run.margins.assign(6, 0.0);
  run.grad.assign(6, 0.0);
  run.hess.assign(6, 1.0);
  run.all_rows = d.all_rows;
  run.round_lambda = 1.0;
  run.experts_ok = true;
  FinishedTree finished;
  finished.tree = stump();
  finished.tree.values = {0.0, 10.0, 10.0};
  finished.tree_step = 0.5;
  finished.sampled_rows = d.all_rows;
  add_finished_tree(run, model, d.binned, in, std::move(finished));
  ASSERT_EQ(model.trees.size(), 1u);
  for (std::size_t leaf = 1; leaf <= 2; ++leaf) {
    EXPECT_NEAR(model.trees[0].values[leaf], 0.0, 1e-15) << "leaf " << leaf;
  }
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(run.margins[i], 0.0, 1e-15) << i;
}

// The replacement of a "poisson" pass takes the log link's leaf optimum at the margins without
// the tree, not its Newton step, which from far below the labels overshoots without bound.
TEST(LeafChain, ThePoissonReplacementTakesTheLogLinkOptimum) {
  VarnoltModel model;
  model.task = "poisson";
  model.leaf_correction = 1;
  CorrectionRows d;
  const std::vector<double> y = {20, 25, 30, 2, 3, 1};
  const std::vector<double> start(6, -3.0);
  const double step = 0.3;
  DecisionTree tree = stump();
  // The left leaf overshot its labels (a mean of e^6 against 25): the refit with the tree in
  // steps back past where the tree started, away from the labels.
  tree.values[1] = 30.0;
  tree.values[2] = 0.5;
  std::vector<double> margins = stump_margins(tree, step, start);
  const auto deviance = [&y](std::span<const double> m) {
    double sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) sum += std::exp(m[i]) - y[i] * m[i];
    return sum;
  };
  leaf_correction_pass(model, tree, d.binned, y, margins, d.grad, d.all_rows, std::nullopt, 1.0,
                       step, false, deviance);
  std::vector<double> g(6), h(6);
  compute_gradients(model, y, start, g, h);
  for (std::size_t leaf = 1; leaf <= 2; ++leaf) {
    double G = 0.0, H = 0.0;
    for (std::size_t i = 3 * (leaf - 1); i < 3 * leaf; ++i) {
      G += g[i];
      H += h[i];
    }
    const double lam = 10.0 / 3.0;
    EXPECT_NEAR(tree.values[leaf], poisson_leaf_optimum(G, H, lam, -G / (H + lam)), 1e-12)
        << "leaf " << leaf;
  }
}

// `max_delta_step` caps every value the correction leaves, internal nodes included (a NaN stays
// NaN), whether the passes run (no judge) or the replacement does (values far past the labels);
// for "rank" every value within the cap of the one shift that centres the tree's outputs, which
// the pair loss does not read: the values span at most twice the cap.
struct CapCase {
  const char* task;
  bool judged;
};

void PrintTo(const CapCase& c, std::ostream* os) {
  *os << c.task << (c.judged ? ", judged" : ", passes");
}

class CappedLeafCorrection : public ::testing::TestWithParam<CapCase> {};

TEST_P(CappedLeafCorrection, NoValueLeavesTheCap) {
  const CapCase& c = GetParam();
  VarnoltModel model;
  model.task = c.task;
  model.leaf_correction = 2;
  model.max_delta_step = 0.1;
  CorrectionRows d;
  const std::vector<double> y = model.task == "poisson"
                                    ? std::vector<double>{9, 12, 8, 0, 0, 1}
                                    : std::vector<double>{1, 1, 1, 0, 0, 1};
  const double step = 0.5;
  DecisionTree tree = stump();
  tree.values = {std::nan(""), 9.0, -9.0};
  std::vector<double> margins = stump_margins(tree, step);
  const std::vector<double> start(6, 0.0);
  int calls = 0;
  // A judge for which the refit with the tree in raises the loss and the replacement does not.
  const TrainingLoss loss = [&](std::span<const double>) {
    ++calls;
    return calls == 2 ? 1.0 : 0.0;
  };
  leaf_correction_pass(model, tree, d.binned, y, margins, d.grad, d.all_rows, std::nullopt, 1.0,
                       step, false, c.judged ? loss : TrainingLoss{});
  if (c.judged) {
    EXPECT_EQ(calls, 4);
  }
  EXPECT_TRUE(std::isnan(tree.values[0]));
  const double lo = std::min(tree.values[1], tree.values[2]);
  const double hi = std::max(tree.values[1], tree.values[2]);
  if (model.task == "rank") {
    EXPECT_LE(hi - lo, 0.2 + 1e-15);
  } else {
    EXPECT_GE(lo, -0.1);
    EXPECT_LE(hi, 0.1);
  }
  // Every leaf was refitted: none kept the value it came with.
  EXPECT_NE(tree.values[1], 9.0);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(margins[i], start[i] + step * tree.values[i < 3 ? 1 : 2], 1e-12) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Tasks, CappedLeafCorrection,
                         ::testing::Values(CapCase{"regression", false},
                                           CapCase{"regression", true}, CapCase{"binary", false},
                                           CapCase{"binary", true}, CapCase{"poisson", false},
                                           CapCase{"poisson", true}, CapCase{"rank", false},
                                           CapCase{"rank", true}),
                         [](const auto& case_info) {
                           return std::string(case_info.param.task) +
                                  (case_info.param.judged ? "_judged" : "_passes");
                         });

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

// Step 4: under Bayesian bootstrap an honest tree is estimated from fresh gradients at the
// current margins times each row's sample weight (a weight not finite or not positive counts 0),
// not from the round's weighted and conditioned ones.
TEST(LeafChain, HonestBootstrapEstimatesFromFreshWeightedGradients) {
  for (const bool weighted : {false, true}) {
    VarnoltModel model;
    model.honest = true;
    model.bagging_temperature = 0.5;
    HonestRows r;
    const std::vector<double> y = {1, 0, 2, 1, 0, 3, 1, 1, 0, 2, 1, 0};
    const std::vector<double> margins = {0.5, 0.1, -0.2, 0.3, 0.0, 1.0,
                                         0.2, 0.4, -0.5, 0.6, 0.1, 0.2};
    const std::vector<double> w = {1.0, 2.0, 0.5, 0.0, -1.0, std::nan(""),
                                   INFINITY, 3.0, 1.5, 0.25, 2.0, 1.0};
    r.in.y = y;
    r.in.margins = margins;
    if (weighted) r.in.sample_weight = std::span<const double>(w);
    std::vector<double> g(12), h(12);
    compute_gradients(model, y, margins, g, h);
    DecisionTree tree = stump();
    run_serial_leaf_chain(model, tree, r.binned, r.in);
    for (std::size_t i = 0; i < 12; ++i) {
      const double use = !weighted ? 1.0 : (std::isfinite(w[i]) && w[i] > 0.0 ? w[i] : 0.0);
      EXPECT_EQ(r.g[i], g[i] * use) << "row " << i;
      EXPECT_EQ(r.h[i], h[i] * use) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace varnolt
