// conditioning_loop_test.cpp: the conditioning and dropout steps wired into the round: which
// margins the gradients come from, the orthogonalisation window, and what a finished tree leaves
// in the out-of-bag sums and the stored dropout outputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boost/margins.hpp"
#include "boost/round_setup.hpp"
#include "data/training_binning.hpp"
#include "loop/loop_fixtures.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

// Six rows on one feature: rows 0-2 reach the stump's left leaf (-0.4), rows 3-5 the right (0.6).
struct SixRows {
  std::vector<double> x = {0, 0, 0, 1, 1, 1};
  std::vector<double> y = {1, 2, 3, 4, 5, 6};
  BinnedData binned = build_binned_data(x, 6, 1, 32, {}, 0);
  BoostInputs in;
  SixRows() {
    in.y = y;
    in.n_rows = 6;
    in.n_features = 1;
    // Four rounds set the out-of-bag round weight, so round 3 gives (1 - cos(3 pi / 4)) / 2.
    in.n_rounds = 4;
  }
};

// Builds a fresh run at the given margins with zeroed gradient and hessian buffers, so no case
// sees state left by an earlier one.
BoostRun run_with_margins(const VarnoltModel& model, const std::vector<double>& margins) {
  BoostRun run(0);
  run.margins = margins;
  run.grad.assign(margins.size(), 0.0);
  run.hess.assign(margins.size(), 0.0);
  // The conditioning state takes its buffers from the model's options as they stand at this call,
  // so options that decide buffers must be set before it.
  setup_conditioning(run.conditioning, model, margins);
  return run;
}

TEST(RoundGradients, OrthogonalisationUsesThePreviousRoundsTreesFromRoundOne) {
  SixRows d;
  VarnoltModel model;
  model.ortho_alpha = 1.0;
  model.trees = {stump_tree()};
  const std::vector<double> margins = {0, 0, 0, 0, 0, 0};
  // Regression gradients are margin - y: (-1 .. -6); leaf means -2 and -5.
  struct Case {
    uint64_t round;
    std::size_t start, end;
    std::vector<double> grad;
  };
  // Round 0 and an empty window (start == end) both leave margin - y untouched; round 1 with
  // window [0, 1) and alpha 1 subtracts the leaf means, e.g. row 0: -1 - (-2) = 1.
  for (const Case& c : {Case{0, 0, 1, {-1, -2, -3, -4, -5, -6}},  // round 0: never
                        Case{1, 0, 0, {-1, -2, -3, -4, -5, -6}},  // empty window
                        Case{1, 0, 1, {1, 0, -1, 1, 0, -1}}}) {
    BoostRun run = run_with_margins(model, margins);
    run.round = c.round;
    run.conditioning.ortho_start = c.start;
    run.conditioning.ortho_end = c.end;
    round_gradients(run, model, d.binned, d.in);
    EXPECT_EQ(run.grad, c.grad) << "round " << c.round << " window " << c.end;
  }
  // The window becomes the trees a round appended, and only with the option on.
  BoostRun run = run_with_margins(model, margins);
  // The window should cover only the tree appended after index 1.
  model.trees.push_back(stump_tree());
  advance_ortho_window(run, model, 1);
  EXPECT_EQ(run.conditioning.ortho_start, 1u);
  EXPECT_EQ(run.conditioning.ortho_end, 2u);
  model.ortho_alpha = 0.0;
  // With ortho_alpha 0 the window stays where it was, even though a count of 0 is passed.
  advance_ortho_window(run, model, 0);
  EXPECT_EQ(run.conditioning.ortho_start, 1u);
}

TEST(RoundGradients, ConditioningRunsInItsFixedOrder) {
  SixRows d;
  VarnoltModel model;
  model.grad_momentum = 0.5;
  model.grad_clip = 2.5;
  // The negative weight zeroes row 5 outright, as a non-positive weight does.
  const std::vector<double> weights = {1, 1, 1, 0.5, 0.5, -1};
  d.in.sample_weight = std::span<const double>(weights);
  BoostRun run = run_with_margins(model, std::vector<double>(6, 0.0));
  run.round = 0;
  // In round 0 momentum only copies, so the weighted values pass straight on to clipping.
  round_gradients(run, model, d.binned, d.in);
  // Weights before momentum before clipping: -4 x 0.5 = -2 stays inside the clip; -3 is cut.
  EXPECT_EQ(run.grad, (std::vector<double>{-1, -2, -2.5, -2, -2.5, 0}));
  // Momentum stored the weighted, unclipped values.
  EXPECT_EQ(run.conditioning.momentum_grad, (std::vector<double>{-1, -2, -3, -2, -2.5, 0}));
}

TEST(RoundGradients, OutOfBagBlendFeedsTheObjectiveFromTwoTrees) {
  SixRows d;
  VarnoltModel model;
  model.ordered_boost = true;
  model.subsample_rate = 0.5;
  const std::vector<double> start = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  BoostRun run = run_with_margins(model, start);
  // The out-of-bag state exists here only because ordered boosting is paired with a subsample rate
  // below 1.
  ASSERT_TRUE(run.conditioning.oob.has_value());
  OutOfBagState& oob = *run.conditioning.oob;
  // Each row was out of bag for two trees whose outputs sum to 1.
  oob.sum = {1, 1, 1, 1, 1, 1};
  oob.sum_sq = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  oob.count = {2, 2, 2, 2, 2, 2};
  run.round = 3;  // w_r = (1 - cos(3 pi / 4)) / 2
  model.trees = {stump_tree()};
  round_gradients(run, model, d.binned, d.in);
  // With only one tree no blend is made, so the gradient is the plain margin 0.5 minus y.
  EXPECT_EQ(run.grad, (std::vector<double>{-0.5, -1.5, -2.5, -3.5, -4.5, -5.5}));  // one tree
  model.trees.push_back(stump_tree());
  // With two trees the blend runs, and the objective now reads the blended margins.
  round_gradients(run, model, d.binned, d.in);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(run.grad[i], oob.blended[i] - d.y[i]);
    // The estimate is T/J x sum plus the start margin: 2/2 x 1 + 0.5 = 1.5, above the current 0.5.
    EXPECT_GT(oob.blended[i], 0.5);  // pulled toward the estimate 0.5 + 2/2 x 1
  }
}

struct FinishCase {
  const char* name;
  double dart_rate;
  bool out_of_bag;
};
class FinishedTreeBookkeeping : public ::testing::TestWithParam<FinishCase> {};

TEST_P(FinishedTreeBookkeeping, StoredOutputsAndOutOfBagSums) {
  const FinishCase& c = GetParam();
  SixRows d;
  VarnoltModel model;
  model.dart_rate = c.dart_rate;
  model.ordered_boost = c.out_of_bag;
  model.subsample_rate = 0.5;
  BoostRun run = run_with_margins(model, std::vector<double>(6, 0.0));
  run.all_rows = {0, 1, 2, 3, 4, 5};
  // Rows 0, 3 and 4 are in the tree's sample, so rows 1, 2 and 5 are the out-of-bag rows.
  const std::vector<uint32_t> rows = {0, 3, 4};
  const std::vector<uint64_t> bits = row_bitset(rows, 6);
  FinishedTree finished;
  finished.tree = stump_tree();
  finished.tree_step = 0.25;
  finished.weight = 0.5;
  finished.sampled_rows = rows;
  finished.in_sample = bits;
  add_finished_tree(run, model, d.binned, d.in, std::move(finished));
  // The tree's weight is recorded whether dropout is on or off.
  EXPECT_EQ(model.dart_tree_weights, std::vector<double>{0.5});
  if (c.dart_rate > 0.0) {
    ASSERT_EQ(run.dart.tree_predictions.size(), 1u);
    // Stored dropout outputs are the raw leaf values for every row, not scaled by tree_step.
    EXPECT_EQ(run.dart.tree_predictions[0],
              (std::vector<double>{-0.4, -0.4, -0.4, 0.6, 0.6, 0.6}));
  } else {
    EXPECT_TRUE(run.dart.tree_predictions.empty());
  }
  if (c.out_of_bag) {
    const OutOfBagState& oob = *run.conditioning.oob;
    // Only the out-of-bag rows count, each once, with the leaf value times tree_step 0.25.
    EXPECT_EQ(oob.count, (std::vector<uint32_t>{0, 1, 1, 0, 0, 1}));
    EXPECT_EQ(oob.sum, (std::vector<double>{0, -0.4 * 0.25, -0.4 * 0.25, 0, 0, 0.6 * 0.25}));
  } else {
    EXPECT_FALSE(run.conditioning.oob.has_value());
  }
}

// Each case name becomes its test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Options, FinishedTreeBookkeeping,
    ::testing::Values(FinishCase{"plain", 0.0, false}, FinishCase{"dropout", 0.3, false},
                      FinishCase{"out_of_bag", 0.0, true}, FinishCase{"both", 0.3, true}),
    [](const ::testing::TestParamInfo<FinishCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnolt
