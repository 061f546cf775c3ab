// round_setup_test.cpp: set-up values of a run (score-column gate, evaluation start margins, the
// count-shrink constant) and the per-round schedules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "boost/round_setup.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

TEST(SelfScoreSplits, ActiveOnlyWhenEveryConditionHolds) {
  BinnedData numeric;
  numeric.n_features = 2;
  numeric.is_categorical = {false, false};
  VarnoltModel model;
  EXPECT_FALSE(self_score_splits_active(model, numeric));  // option off
  model.self_score_splits = true;
  EXPECT_TRUE(self_score_splits_active(model, numeric));

  BinnedData with_cat = numeric;
  with_cat.is_categorical = {false, true};
  EXPECT_FALSE(self_score_splits_active(model, with_cat));

  auto off_with = [&](auto change) {
    VarnoltModel m = model;
    change(m);
    return !self_score_splits_active(m, numeric);
  };
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.grow_policy = "leafwise"; }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.task = "poisson"; }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.dart_rate = 0.1; }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.dart_rate = std::nan(""); }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.n_refine = 1; }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.cat_lookup_smooth = 1.0; }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.interval_splits = true; }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) {
    m.ordered_boost = true;
    m.subsample_rate = 0.8;
  }));
  EXPECT_FALSE(off_with([](VarnoltModel& m) { m.ordered_boost = true; }));
  // Orthogonalisation and the sibling block correction route rows with walkers that cannot read
  // margin nodes.
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.ortho_alpha = 0.5; }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.ortho_alpha = std::nan(""); }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.sibling_block_correction = 0.3; }));
  EXPECT_TRUE(off_with([](VarnoltModel& m) { m.sibling_block_correction = std::nan(""); }));
}

TEST(EvalMargins, StartFromInitScoresPriorOrBaseScore) {
  VarnoltModel model;
  model.base_score = 0.5;
  EvalSet eval;
  eval.n_rows = 3;
  eval.y = {0, 1, 0};
  BoostInputs in;
  in.eval = &eval;
  in.n_raw_columns = 2;

  std::vector<double> init = {1, 2, 3};
  in.eval_init_score = std::span<const double>(init);
  EXPECT_EQ(initial_eval_margins(model, in), init);

  std::vector<double> short_init = {1, 2};
  in.eval_init_score = std::span<const double>(short_init);
  EXPECT_EQ(initial_eval_margins(model, in), (std::vector<double>{0.5, 0.5, 0.5}));

  // Vertical prior: feature 0 has edges {0, 10} and effects for 0, 1, 2 edges below and for
  // non-finite values; feature 1's effect list is too short to count.
  in.eval_init_score.reset();
  model.vertical_prior.mean = 100.0;
  model.vertical_prior.edges = {{0.0, 10.0}, {1.0}};
  model.vertical_prior.effects = {{1.0, 2.0, 3.0, 4.0}, {7.0}};
  eval.x = {-5.0, 0.0, 5.0, 9.0, NAN, 1.0};
  EXPECT_EQ(initial_eval_margins(model, in), (std::vector<double>{101.0, 102.0, 104.0}));
  // 10.0 has one edge strictly below it (the first edge >= 10 is at position 1).
  EXPECT_EQ(vertical_prior_score(model.vertical_prior, std::vector<double>{10.0, 0.0}), 102.0);
  // A position past the effect list adds nothing.
  model.vertical_prior.effects[0] = {1.0, 2.0};
  EXPECT_EQ(vertical_prior_score(model.vertical_prior, std::vector<double>{50.0, 0.0}), 100.0);

  // Raw rows of the wrong size fall back to the base score.
  eval.x.pop_back();
  EXPECT_EQ(initial_eval_margins(model, in), (std::vector<double>{0.5, 0.5, 0.5}));
  in.eval = nullptr;
  EXPECT_TRUE(initial_eval_margins(model, in).empty());
}

TEST(RunSetup, CountShrinkConstantAndMonotonePadding) {
  VarnoltModel model;
  EXPECT_EQ(count_shrink_constant(model), 0.0);
  model.ordered_boost = true;
  const std::pair<const char*, double> expected[] = {
      {"regression", 2.0}, {"poisson", 2.0}, {"multiclass", 4.0}, {"binary", 3.0}, {"rank", 3.0}};
  for (const auto& [task, c] : expected) {
    model.task = task;
    EXPECT_EQ(count_shrink_constant(model), c) << task;
  }
  model.prob_avg = true;
  EXPECT_EQ(count_shrink_constant(model), 0.0);

  model.monotone_constraints = {1, -1};
  EXPECT_EQ(padded_monotone(model, 4), (std::vector<int8_t>{1, -1, 0, 0}));
  EXPECT_EQ(padded_monotone(model, 1), (std::vector<int8_t>{1, -1}));
}

TEST(RoundSchedule, WindowsDepthAndLambda) {
  VarnoltModel model;
  model.task = "binary";
  model.rank_mix_alpha = 0.4;
  model.rank_mix_start_frac = 0.5;
  model.binary_focus_gamma = 2.0;
  model.binary_focus_end_frac = 0.3;
  model.lambda_reg = 2.0;
  model.lambda_schedule = 1.0;
  model.max_depth = 5;
  model.phase_schedule = "0.5:3";
  BinnedData binned;
  BoostInputs in;
  in.n_rounds = 10;
  BoostRun run(0);
  run.phases = parse_phase_schedule(model.phase_schedule, model.max_depth);
  run.saved_rank_mix_alpha = model.rank_mix_alpha;
  run.saved_rank_mix_start_frac = model.rank_mix_start_frac;
  run.saved_binary_focus_gamma = model.binary_focus_gamma;
  run.saved_binary_focus_end_frac = model.binary_focus_end_frac;
  for (uint64_t r = 0; r < 10; ++r) {
    start_round(run, model, binned, in, r);
    EXPECT_EQ(model.rank_mix_alpha, r >= 5 ? 0.4 : 0.0) << r;
    EXPECT_EQ(model.binary_focus_gamma, r <= 2 ? 2.0 : 0.0) << r;
    EXPECT_EQ(run.round_depth, r <= 4 ? 3u : 5u) << r;
    EXPECT_DOUBLE_EQ(run.round_lambda, 2.0 * (1.0 + static_cast<double>(r) / 9.0)) << r;
  }
  // A focus window end of 0 keeps the focal factor in every round.
  run.saved_binary_focus_end_frac = 0.0;
  start_round(run, model, binned, in, 9);
  EXPECT_EQ(model.binary_focus_gamma, 2.0);
  // One round: the L2 schedule is off.
  in.n_rounds = 1;
  start_round(run, model, binned, in, 0);
  EXPECT_EQ(run.round_lambda, 2.0);
}

}  // namespace
}  // namespace varnolt
