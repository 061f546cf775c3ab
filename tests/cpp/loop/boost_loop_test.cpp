// boost_loop_test.cpp: whole runs of the single-output loop on synthetic binned matrices: each task
// learns, early stopping stops at the right round and cuts to the best tree count, an all-NaN
// evaluation keeps every tree, the progress lines are exact, categorical-rich data takes the
// split-audit path, and runs repeat bit for bit across seeds and thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "boost/boost_loop.hpp"
#include "boost/margins.hpp"
#include "boost/objectives.hpp"
#include "boost/row_sampling.hpp"
#include "boost/tree_step.hpp"
#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "options/model.hpp"
#include "platform/pool.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/margins.hpp"
#include "tree/routing.hpp"
#include "loop_fixtures.hpp"

namespace varnolt {
namespace {

struct Problem {
  std::vector<double> x;  // row-major
  std::vector<double> y;
  std::vector<double> eval_x;
  std::vector<double> eval_y;
  uint64_t n = 0;
  uint64_t n_eval = 0;
  uint64_t n_features = 0;
  std::vector<bool> categorical;
};

// A smooth signal of the first three features plus an interaction, mapped per task.
Problem make_problem(const std::string& task, uint64_t n, uint64_t n_eval, uint32_t seed) {
  Problem p;
  p.n = n;
  p.n_eval = n_eval;
  p.n_features = 6;
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  auto fill = [&](std::vector<double>& x, std::vector<double>& y, uint64_t rows) {
    x.resize(rows * p.n_features);
    y.resize(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      double* row = &x[r * p.n_features];
      for (uint64_t f = 0; f < p.n_features; ++f) row[f] = normal(gen);
      if (r % 17 == 0) row[4] = NAN;  // some missing values
      const double f = 1.5 * row[0] - row[1] + (row[2] > 0.3 ? 1.0 : -0.5) + 0.8 * row[0] * row[3];
      if (task == "regression") {
        y[r] = f + 0.3 * normal(gen);
      } else if (task == "poisson") {
        std::poisson_distribution<int> pois(std::exp(0.4 * f));
        y[r] = pois(gen);
      } else {  // binary and rank
        y[r] = f + 0.5 * normal(gen) > 0.0 ? 1.0 : 0.0;
      }
    }
  };
  fill(p.x, p.y, n);
  fill(p.eval_x, p.eval_y, n_eval);
  return p;
}

struct Fitted {
  BinnedData binned;
  EvalSet eval;
};

Fitted bin_problem(const Problem& p, bool with_eval) {
  Fitted f;
  f.binned = build_binned_data(p.x, p.n, p.n_features, training_bin_count(256, p.n),
                               p.categorical, 0);
  if (with_eval) {
    f.eval.bins = bin_rows_with_edges_parallel(p.eval_x, p.n_eval, p.n_features, f.binned);
    f.eval.y = p.eval_y;
    f.eval.n_rows = p.n_eval;
  }
  return f;
}

void fit(VarnoltModel& model, Fitted& f, const Problem& p, uint64_t rounds, bool with_eval) {
  fit_boosting(model, f.binned, p.y, p.n, p.n_features, rounds, with_eval ? &f.eval : nullptr,
               p.x, p.n_features, std::nullopt, std::nullopt, std::nullopt);
}

std::vector<double> eval_margins(const VarnoltModel& model, const Fitted& f) {
  std::vector<double> m(f.eval.n_rows, model.base_score);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    add_tree_to_predictions_bin_rows(model.trees[t], f.eval.bins, f.eval.n_rows, m,
                                     model.learning_rate * model.dart_tree_weights[t]);
  }
  return m;
}

// The smallest 32-bit float at or above m, found by stepping between neighbouring floats.
double float_at_or_above(double m) {
  float f = static_cast<float>(m);
  while (static_cast<double>(f) < m) f = std::nextafter(f, INFINITY);
  while (static_cast<double>(std::nextafter(f, -INFINITY)) >= m) f = std::nextafter(f, -INFINITY);
  return static_cast<double>(f);
}

std::size_t first_argmin(const std::vector<double>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] < v[best]) best = i;
  }
  return best;
}

class TaskLearns : public ::testing::TestWithParam<std::string> {};

TEST_P(TaskLearns, EvaluationLossFallsOverTheRun) {
  const std::string task = GetParam();
  const Problem p = make_problem(task, 3000, 1000, 7);
  Fitted f = bin_problem(p, true);
  VarnoltModel model;
  model.task = task;
  model.learning_rate = 0.1;
  model.max_depth = 4;
  if (task == "rank") model.eval_metric = "AUC";  // the loss is then 1 - AUC
  fit(model, f, p, 60, true);
  ASSERT_EQ(model.trees.size(), 60u);
  ASSERT_EQ(model.dart_tree_weights, std::vector<double>(60, 1.0));
  ASSERT_EQ(model.val_losses.size(), 60u);
  const double first = model.val_losses.front();
  const double last = model.val_losses.back();
  // Compared over the run, not round by round: late rounds may wobble.
  EXPECT_LT(last, 0.7 * first) << task;
  const double best = *std::min_element(model.val_losses.begin(), model.val_losses.end());
  EXPECT_LT(last, best * 1.05 + 1e-3) << task;
  // The recorded losses are those of the ensemble the model holds.
  EXPECT_NEAR(validation_loss(model, p.eval_y, eval_margins(model, f), p.n_eval), last, 1e-9);
  if (task == "rank") {
    EXPECT_GT(1.0 - last, 0.85);
  }
  // Without early stopping nothing is cut, but best_round still names the best tree count.
  EXPECT_EQ(model.best_round, first_argmin(model.val_losses) + 1);
}

INSTANTIATE_TEST_SUITE_P(Tasks, TaskLearns,
                         ::testing::Values("regression", "binary", "poisson", "rank"));

// Few noisy training rows and deep trees: the evaluation loss falls, then rises as the trees start
// to fit the noise.
Problem overfitting_problem() {
  Problem p = make_problem("regression", 300, 500, 11);
  std::mt19937_64 gen(99);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (double& y : p.y) y += noise(gen);
  return p;
}

TEST(EarlyStopping, StopsAfterPatienceAndKeepsTheBestTrees) {
  const Problem p = overfitting_problem();
  Fitted f = bin_problem(p, true);
  VarnoltModel model;
  model.early_stopping_rounds = 4;
  model.n_trees_per_round = 2;  // best_round counts trees
  model.verbose = 3;
  testing::internal::CaptureStderr();
  fit(model, f, p, 200, true);
  const std::string log = testing::internal::GetCapturedStderr();

  const std::size_t best_r = first_argmin(model.val_losses);
  // The loss improves for some rounds before it turns, so the stop is not the trivial one.
  ASSERT_GT(best_r, 1u);
  ASSERT_LT(model.val_losses.size(), 200u);
  EXPECT_EQ(model.val_losses.size(), best_r + 1 + 4);  // stopped in the 4th round without gain
  EXPECT_EQ(model.best_round, 2 * (best_r + 1));
  EXPECT_EQ(model.trees.size(), model.best_round);
  EXPECT_EQ(model.dart_tree_weights.size(), model.best_round);

  // The exact lines: rounds 1, 3, 6, ... and the stopping round, then the stop notice.
  std::string expected;
  double best = 1.7976931348623157e308;
  uint64_t best_trees = 0;
  const std::size_t rounds = model.val_losses.size();
  for (std::size_t r = 0; r < rounds; ++r) {
    const double loss = model.val_losses[r];
    if (loss < best) {
      best = loss;
      best_trees = 2 * (r + 1);
    }
    if (r == 0 || (r + 1) % 3 == 0 || r + 1 == rounds) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "[%zu]\tvalid-loss=%.6f\tbest=%.6f\tbest_trees=%llu\n", r + 1,
                    loss, best, static_cast<unsigned long long>(best_trees));
      expected += buf;
    }
  }
  expected += "early stopping at round " + std::to_string(rounds) +
              ", best_trees=" + std::to_string(best_trees) + "\n";
  EXPECT_EQ(log, expected);
}

TEST(EarlyStopping, QuietWithoutVerboseOrEvaluationSet) {
  const Problem p = overfitting_problem();
  Fitted f = bin_problem(p, true);
  VarnoltModel model;
  model.early_stopping_rounds = 2;
  testing::internal::CaptureStderr();
  fit(model, f, p, 30, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  VarnoltModel no_eval;
  no_eval.early_stopping_rounds = 2;
  no_eval.verbose = 1;
  testing::internal::CaptureStderr();
  fit(no_eval, f, p, 12, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(no_eval.trees.size(), 12u);
  EXPECT_TRUE(no_eval.val_losses.empty());
  EXPECT_EQ(no_eval.best_round, 0u);
}

TEST(EarlyStopping, AllNanEvaluationKeepsEveryTree) {
  Problem p = make_problem("regression", 1000, 200, 3);
  for (double& y : p.eval_y) y = NAN;
  Fitted f = bin_problem(p, true);
  VarnoltModel model;
  model.early_stopping_rounds = 3;
  fit(model, f, p, 10, true);
  // The run stops after three rounds without a finite loss, but keeps its trees.
  EXPECT_EQ(model.val_losses.size(), 3u);
  EXPECT_TRUE(std::all_of(model.val_losses.begin(), model.val_losses.end(),
                          [](double v) { return std::isnan(v); }));
  EXPECT_EQ(model.best_round, 0u);
  EXPECT_EQ(model.trees.size(), 3u);

  // An empty evaluation set: every loss is NaN (0/0) and nothing is cut either.
  Fitted empty = bin_problem(p, true);
  empty.eval = EvalSet{};
  VarnoltModel model2;
  model2.early_stopping_rounds = 2;
  fit(model2, empty, p, 6, true);
  EXPECT_EQ(model2.trees.size(), 2u);
  EXPECT_EQ(model2.best_round, 0u);
}

TEST(BoostLoop, ZeroRoundsAndRestoredSchedules) {
  const Problem p = make_problem("binary", 300, 50, 5);
  Fitted f = bin_problem(p, true);
  VarnoltModel model;
  model.task = "binary";
  model.dart_tree_weights = {1.0, 2.0};
  fit(model, f, p, 0, true);
  EXPECT_TRUE(model.trees.empty());
  EXPECT_TRUE(model.dart_tree_weights.empty());
  EXPECT_EQ(model.best_round, 0u);

  model.rank_mix_alpha = 0.3;
  model.rank_mix_start_frac = 0.5;
  model.binary_focus_gamma = 1.0;
  model.binary_focus_end_frac = 0.2;
  fit(model, f, p, 10, true);
  EXPECT_EQ(model.rank_mix_alpha, 0.3);
  EXPECT_EQ(model.binary_focus_gamma, 1.0);
}

TEST(BoostLoop, SameSeedSameTreesOnAnyThreadCount) {
  const Problem p = make_problem("binary", 6000, 500, 9);  // above the parallel thresholds
  auto run = [&](std::size_t threads, uint64_t seed) {
    Fitted f = bin_problem(p, true);
    VarnoltModel model;
    model.task = "binary";
    model.subsample_rate = 0.7;
    model.colsample_bytree = 0.5;
    model.seed = seed;
    with_pool(threads, [&] { fit(model, f, p, 15, true); });
    return model;
  };
  const VarnoltModel a = run(1, 42);
  const VarnoltModel b = run(8, 42);
  ASSERT_EQ(a.trees.size(), b.trees.size());
  for (std::size_t t = 0; t < a.trees.size(); ++t) {
    EXPECT_EQ(a.trees[t].split_features, b.trees[t].split_features);
    EXPECT_EQ(a.trees[t].values, b.trees[t].values);
  }
  EXPECT_EQ(a.val_losses, b.val_losses);
  const VarnoltModel c = run(4, 43);
  EXPECT_NE(a.val_losses, c.val_losses);
}

// Three categorical columns of 40 levels among eight: the automatic audit fraction is 0.3.
Problem categorical_problem(uint64_t n) {
  Problem p;
  p.n = n;
  p.n_eval = 200;
  p.n_features = 8;
  p.categorical = {true, true, true, false, false, false, false, false};
  std::mt19937_64 gen(21);
  std::uniform_int_distribution<int> level(0, 39);
  std::normal_distribution<double> normal(0.0, 1.0);
  auto fill = [&](std::vector<double>& x, std::vector<double>& y, uint64_t rows) {
    x.resize(rows * p.n_features);
    y.resize(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      double* row = &x[r * p.n_features];
      for (int f = 0; f < 3; ++f) row[f] = level(gen);
      for (int f = 3; f < 8; ++f) row[f] = normal(gen);
      y[r] = (static_cast<int>(row[0]) % 3 == 0 ? 1.0 : -1.0) + 0.5 * row[3] + 0.3 * normal(gen);
    }
  };
  fill(p.x, p.y, n);
  fill(p.eval_x, p.eval_y, p.n_eval);
  return p;
}

TEST(BoostLoop, CategoricalDataTakesTheSplitAuditAndHonestPath) {
  const uint64_t n = 1000;
  const Problem p = categorical_problem(n);
  Fitted f = bin_problem(p, true);
  ASSERT_EQ(automatic_audit_fraction(f.binned, n), 0.3);
  VarnoltModel model;  // every option at its default
  const AuditPlan plan = split_audit_plan(model, f.binned, "depthwise", false, n);
  EXPECT_EQ(plan.mode, 2);
  EXPECT_TRUE(audit_rows_drawn(model, plan, "depthwise", false, n));
  EXPECT_EQ(choose_grower("depthwise", plan.mode, true, true, false), GrowerChoice::kHonest);

  fit(model, f, p, 8, true);
  ASSERT_EQ(model.trees.size(), 8u);
  const uint32_t split_rows = static_cast<uint32_t>(n - audit_row_count(n, 0.3));
  for (const DecisionTree& tree : model.trees) {
    // The root was grown on the split rows only; the leaves were refitted on all the tree's rows.
    EXPECT_EQ(tree.node_count[0], split_rows);
    uint64_t leaf_rows = 0;
    for (std::size_t i = 0; i < tree.split_features.size(); ++i) {
      if (tree.split_features[i] == kLeafFeature) leaf_rows += tree.node_count[i];
    }
    if (tree.split_features[0] != kLeafFeature) {
      EXPECT_EQ(leaf_rows, n);
    }
  }
  EXPECT_LT(model.val_losses.back(), model.val_losses.front());

  // The same columns read as numeric: no audit, every tree sees all rows.
  Problem numeric = p;
  numeric.categorical.clear();
  Fitted g = bin_problem(numeric, true);
  VarnoltModel plain;
  fit(plain, g, numeric, 3, true);
  for (const DecisionTree& tree : plain.trees) EXPECT_EQ(tree.node_count[0], n);
}

// Growth policies other than "depthwise" never draw split-audit rows nor reach the honest grower,
// even on the categorical data that sends "depthwise" there: every tree's root holds all rows.
struct PolicyCase {
  const char* policy;
  GrowerChoice choice;
};

class PolicyDispatch : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyDispatch, NoAuditRowsAndTheNamedGrower) {
  const uint64_t n = 1000;
  const Problem p = categorical_problem(n);
  Fitted f = bin_problem(p, true);
  VarnoltModel model;
  model.grow_policy = GetParam().policy;
  model.max_depth = 3;
  const AuditPlan plan = split_audit_plan(model, f.binned, model.grow_policy, false, n);
  EXPECT_FALSE(audit_rows_drawn(model, plan, model.grow_policy, false, n));
  EXPECT_EQ(choose_grower(model.grow_policy, 2, true, true, false), GetParam().choice);

  fit(model, f, p, 6, true);
  ASSERT_EQ(model.trees.size(), 6u);
  for (const DecisionTree& tree : model.trees) {
    EXPECT_EQ(tree.node_count[0], n);
    const std::size_t nodes = tree.split_features.size();
    if (GetParam().choice == GrowerChoice::kOblivious) {
      // Full levels: 2^(d+1) - 1 nodes for some d <= 3.
      EXPECT_TRUE(nodes == 1 || nodes == 3 || nodes == 7 || nodes == 15) << nodes;
    } else {
      EXPECT_LE(nodes, 2 * 8 - 1);  // the leaf budget 2^max_depth
    }
  }
  EXPECT_LT(model.val_losses.back(), model.val_losses.front());
}

INSTANTIATE_TEST_SUITE_P(Policies, PolicyDispatch,
                         ::testing::Values(PolicyCase{"oblivious", GrowerChoice::kOblivious},
                                           PolicyCase{"leafwise", GrowerChoice::kLeafwise},
                                           PolicyCase{"trunk1_balanced", GrowerChoice::kLeafwise}),
                         [](const auto& case_info) {
                           return std::string(case_info.param.policy);
                         });

TEST(MarginUpdate, BinaryTrainingMarginsAreLeaveOneOut) {
  // One feature: rows 0-2 have code 0 (left leaf), rows 3-5 code 1 (right leaf).
  const std::vector<double> x = {0, 0, 0, 1, 1, 1};
  const std::vector<double> y(6, 0.0);
  BinnedData binned = build_binned_data(x, 6, 1, 32, {}, 0);
  ASSERT_EQ(binned.bin_indices, (std::vector<uint16_t>{0, 0, 0, 1, 1, 1}));
  const std::vector<uint32_t> sampled = {0, 1, 2, 3, 4};  // row 5 was not sampled
  BoostInputs in;
  in.y = y;
  in.n_rows = 6;
  in.n_features = 1;
  in.n_rounds = 1;

  auto margins_after = [&](const char* task, double count_shrink_c = 0.0) {
    VarnoltModel model;
    model.task = task;
    BoostRun run(0);
    run.count_shrink_c = count_shrink_c;
    run.margins.assign(6, 0.0);
    run.grad = {1, 2, 3, -1, -2, -3};
    run.hess.assign(6, 1.0);
    run.all_rows = {0, 1, 2, 3, 4, 5};
    run.round_lambda = 1.0;
    run.experts_ok = model.task != "binary";
    FinishedTree finished;
    finished.tree = stump_tree();
    finished.tree_step = 0.5;
    finished.sampled_rows = sampled;
    add_finished_tree(run, model, binned, in, std::move(finished));
    EXPECT_EQ(model.trees.size(), 1u);
    EXPECT_EQ(model.dart_tree_weights, std::vector<double>{1.0});
    return run.margins;
  };
  // Left leaf (G 6, H 3 over rows 0-2): row 0 gets -(6 - 1) / (3 - 1 + 1). Right leaf over rows
  // 3, 4 (G -3, H 2): row 3 gets -(-3 + 1) / (2 - 1 + 1) = 1. Row 5 keeps the plain leaf value.
  const std::vector<double> loo = margins_after("binary");
  EXPECT_DOUBLE_EQ(loo[0], 0.5 * (-5.0 / 3.0));
  EXPECT_DOUBLE_EQ(loo[3], 0.5 * 1.0);
  EXPECT_DOUBLE_EQ(loo[5], 0.5 * 0.6);
  const std::vector<double> plain = margins_after("regression");
  EXPECT_EQ(plain, (std::vector<double>{-0.2, -0.2, -0.2, 0.3, 0.3, 0.3}));
  // Under ordered boosting (c = 3) the held-out value shrinks by (n - 1) / (c + n - 1); rows that
  // were not sampled still get the plain leaf value.
  const std::vector<double> shrunk = margins_after("binary", 3.0);
  EXPECT_DOUBLE_EQ(shrunk[0], 0.5 * (-5.0 / 3.0) * 2.0 / 5.0);
  EXPECT_DOUBLE_EQ(shrunk[3], 0.5 * 1.0 / 4.0);
  EXPECT_DOUBLE_EQ(shrunk[5], 0.5 * 0.6);
}

// The score column of the training rows is binned from their plain margins, the ones prediction
// routes margin nodes by, while the training margins themselves take the leave-one-out outputs.
TEST(MarginUpdate, ScoreColumnFollowsThePlainMargins) {
  const std::vector<double> x = {0, 0, 0, 1, 1, 1};
  const std::vector<double> y(6, 0.0);
  BinnedData binned = build_binned_data(x, 6, 1, 32, {}, 0);
  BoostInputs in;
  in.y = y;
  in.n_rows = 6;
  in.n_features = 1;
  in.n_rounds = 1;
  for (const bool score_column : {false, true}) {
    VarnoltModel model;
    model.task = "binary";
    BoostRun run(0);
    run.score_column_active = score_column;
    run.score_column = 7;  // past the matrix: no margin nodes in this fixture
    run.margins = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    const std::vector<double> start = run.margins;
    run.grad = {1, 2, 3, -1, -2, -3};
    run.hess.assign(6, 1.0);
    run.all_rows = {0, 1, 2, 3, 4, 5};
    run.round_lambda = 1.0;
    run.experts_ok = false;
    const std::vector<uint32_t> sampled = {0, 1, 2, 3, 4, 5};
    FinishedTree finished;
    finished.tree = stump_tree();
    finished.tree_step = 0.5;
    finished.sampled_rows = sampled;
    add_finished_tree(run, model, binned, in, std::move(finished));
    // Row 0's leave-one-out output: -(6 - 1) / (3 - 1 + 1).
    EXPECT_DOUBLE_EQ(run.margins[0], 0.1 + 0.5 * (-5.0 / 3.0));
    const std::span<const double> scored = score_column_margins(run);
    for (std::size_t i = 0; i < 6; ++i) {
      const double plain = start[i] + 0.5 * (i < 3 ? -0.4 : 0.6);
      EXPECT_EQ(scored[i], float_at_or_above(score_column ? plain : run.margins[i])) << "row " << i;
    }
  }
}

// Rounding up to a 32-bit float across signs, zero, subnormals, the float range's ends and
// non-finite margins (NaN for those, which the column codes missing).
TEST(MarginUpdate, ScoreColumnRoundsEachMarginUpToAFloat) {
  const double big = std::numeric_limits<float>::max();
  const std::vector<double> margins = {0.1, -0.1, 0.5, 1.0 + std::ldexp(1.0, -30),
                                       -1.0 - std::ldexp(1.0, -30), 1e-46, -1e-46,
                                       std::ldexp(1.0, -149), -std::ldexp(1.0, -149), 0.0, -0.0,
                                       big, -big, 0.9 * big, -0.9 * big, 3e-39, -3e-39};
  BoostRun run(0);
  run.margins = margins;
  const std::vector<double> scored(score_column_margins(run).begin(),
                                   score_column_margins(run).end());
  for (std::size_t i = 0; i < margins.size(); ++i) {
    EXPECT_EQ(scored[i], float_at_or_above(margins[i])) << "margin " << margins[i];
  }
  run.margins = {2.0 * big, -2.0 * big, INFINITY, -INFINITY, NAN};
  const std::span<const double> outside = score_column_margins(run);
  EXPECT_EQ(outside[0], INFINITY);
  EXPECT_EQ(outside[1], -big);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(std::isnan(outside[i])) << i;
}

// The score column is binned from margins rounded up to 32-bit floats: margin nodes keep their
// thresholds as 32-bit floats, and the training rows that sit exactly on a bin edge must go the
// way prediction sends them. A row's margin there is its value before the tree, so every tree
// walks the training rows as prediction does only if the loop's margins are the model's: the
// prediction of each training row equals its final training margin to the bit.
struct SelfScoreCase {
  const char* name;
  const char* task;
  bool honest;  // binary without honest trees takes the leave-one-out update
  bool experts = false;  // leaf experts may put slopes on any numeric column but the score column
  // With several trees a round, all grow on the column of the round's start while prediction
  // routes each by the margins its round's earlier trees already moved.
  uint64_t trees_per_round = 1;
  double bagging_temperature = 0.0;  // > 0: the round's trees grow one after another
};
class SelfScoreSplits : public ::testing::TestWithParam<SelfScoreCase> {};

TEST_P(SelfScoreSplits, PredictionOfTheTrainingRowsIsTheLoopsMargins) {
  const SelfScoreCase c = GetParam();
  const Problem p = make_problem(c.task, 2000, 0, 19);
  Fitted f = bin_problem(p, false);
  VarnoltModel model;
  model.task = c.task;
  model.self_score_splits = true;
  model.honest = c.honest;
  model.expert_leaf_admission = c.experts;
  model.n_trees_per_round = c.trees_per_round;
  model.bagging_temperature = c.bagging_temperature;
  model.learning_rate = 0.3;
  model.max_depth = 4;
  model.seed = 11;
  BoostInputs in;
  in.y = p.y;
  in.n_rows = p.n;
  in.n_features = p.n_features;
  in.n_rounds = 40;
  in.x_raw = p.x;
  in.n_raw_columns = p.n_features;
  BoostRun run(model.seed);
  setup_run(run, model, f.binned, in);
  ASSERT_TRUE(run.score_column_active);
  ASSERT_FALSE(uses_leave_one_out_update(model, run.experts_ok));
  run_rounds(run, model, f.binned, in);
  std::size_t with_margin_nodes = 0;
  for (const DecisionTree& tree : model.trees) with_margin_nodes += tree_has_margin_nodes(tree);
  ASSERT_GE(with_margin_nodes, 5u) << "the fixture must split on the score column";
  std::size_t later_in_round = 0;
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    later_in_round += t % c.trees_per_round != 0 && tree_has_margin_nodes(model.trees[t]);
  }
  if (c.trees_per_round > 1) {
    ASSERT_GE(later_in_round, 5u) << "later trees of a round must split on the score column";
  }
  if (c.experts) {
    std::size_t slopes = 0;
    for (const DecisionTree& tree : model.trees) {
      for (double s : tree.ramp_slopes) slopes += s != 0.0;
    }
    ASSERT_GT(slopes, 0u) << "the fixture must admit experts";
  }
  model.binned = std::move(f.binned);
  const std::vector<double> predicted =
      with_default_pool([&] { return predict_rows(model, p.x, p.n, p.n_features, {}); });
  ASSERT_EQ(predicted.size(), run.margins.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < predicted.size(); ++i) differ += predicted[i] != run.margins[i];
  EXPECT_EQ(differ, 0u) << "of " << predicted.size() << " training rows";
}

INSTANTIATE_TEST_SUITE_P(
    PlainUpdate, SelfScoreSplits,
    ::testing::Values(SelfScoreCase{"regression", "regression", false},
                      SelfScoreCase{"regression_honest", "regression", true},
                      SelfScoreCase{"binary_honest", "binary", true},
                      SelfScoreCase{"regression_experts", "regression", false, true},
                      SelfScoreCase{"regression_k2", "regression", false, false, 2},
                      SelfScoreCase{"regression_k3", "regression", false, false, 3},
                      SelfScoreCase{"regression_k4", "regression", false, false, 4},
                      SelfScoreCase{"regression_honest_k2", "regression", true, false, 2},
                      SelfScoreCase{"regression_honest_k4", "regression", true, false, 4},
                      SelfScoreCase{"binary_honest_k2", "binary", true, false, 2},
                      SelfScoreCase{"binary_honest_k3", "binary", true, false, 3},
                      SelfScoreCase{"binary_honest_k4", "binary", true, false, 4},
                      SelfScoreCase{"regression_k3_serial", "regression", false, false, 3, 0.5}),
    [](const ::testing::TestParamInfo<SelfScoreCase>& i) { return std::string(i.param.name); });

// Under fold-ordered boosting both paths trace the leaf chain and the copies follow it: with a
// tight max_delta_step clamp every leaf is pinned, so no copy moves further per tree than the
// clamp times the learning rate, however large its own out-of-fold values are.
class FoldCopiesFollowTheChain : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FoldCopiesFollowTheChain, ClampBoundsEveryCopysMove) {
  const Problem p = make_problem("regression", 400, 0, 29);
  Fitted f = bin_problem(p, false);
  VarnoltModel model;
  model.task = "regression";
  model.fold_ordered = 2;
  model.max_delta_step = 1e-3;
  model.learning_rate = 1.0;
  model.max_depth = 3;
  model.n_trees_per_round = GetParam();  // 1: serial path, 2: parallel path
  BoostInputs in;
  in.y = p.y;
  in.n_rows = p.n;
  in.n_features = p.n_features;
  in.n_rounds = 10;
  in.x_raw = p.x;
  in.n_raw_columns = p.n_features;
  BoostRun run(model.seed);
  setup_run(run, model, f.binned, in);
  ASSERT_TRUE(run.folds.has_value());
  const std::vector<double> start = run.folds->copies;
  run_rounds(run, model, f.binned, in);
  const double bound = static_cast<double>(model.trees.size()) * 1e-3;
  double largest = 0.0;
  for (std::size_t e = 0; e < start.size(); ++e) {
    largest = std::max(largest, std::fabs(run.folds->copies[e] - start[e]));
  }
  EXPECT_LE(largest, bound * (1.0 + 1e-12));
  EXPECT_GT(largest, 0.5 * bound);  // the copies do move
}

INSTANTIATE_TEST_SUITE_P(TreesPerRound, FoldCopiesFollowTheChain, ::testing::Values(1u, 2u));

// A model read from a file keeps out-of-range options as stored; it trains with the constructor's
// clamps (one tree per round, a usable pair temperature) and keeps the stored values afterwards.
TEST(BoostLoop, LoadedOutOfRangeOptionsTrainClampedAndStayStored) {
  const Problem p = make_problem("rank", 600, 200, 31);
  Fitted f = bin_problem(p, true);
  VarnoltModel model;
  model.task = "rank";
  model.n_trees_per_round = 0;         // the constructor stores at least 1
  model.rank_pair_temperature = 0.0;   // clamped to 0.05
  model.fold_ordered = 1000;           // at most 16 (its machinery is not built yet)
  model.rank_mix_alpha = 7.0;          // clamped to 1 (read by the binary task only)
  fit(model, f, p, 6, true);
  EXPECT_EQ(model.trees.size(), 6u);
  EXPECT_EQ(model.dart_tree_weights, std::vector<double>(6, 1.0));
  for (double loss : model.val_losses) EXPECT_TRUE(std::isfinite(loss));
  EXPECT_EQ(model.n_trees_per_round, 0u);
  EXPECT_EQ(model.rank_pair_temperature, 0.0);
  EXPECT_EQ(model.fold_ordered, 1000u);
  EXPECT_EQ(model.rank_mix_alpha, 7.0);
}

// Options whose machinery this loop runs itself (sampling, row splits, bootstrap weights, the
// score column, leaf correction, the leaf chain's factors): every run still learns and keeps its
// per-tree vectors in step.
struct OptionCase {
  const char* name;
  const char* task;
  void (*set)(VarnoltModel&);
};

class OptionsStillLearn : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionsStillLearn, LossFallsAndVectorsAgree) {
  const OptionCase& c = GetParam();
  const Problem p = make_problem(c.task, 2000, 500, 17);
  Fitted f = bin_problem(p, true);
  VarnoltModel model;
  model.task = c.task;
  model.learning_rate = 0.2;
  model.max_depth = 4;
  c.set(model);
  fit(model, f, p, 20, true);
  ASSERT_FALSE(model.trees.empty());
  EXPECT_EQ(model.dart_tree_weights.size(), model.trees.size());
  ASSERT_EQ(model.val_losses.size(), 20u);
  EXPECT_LT(model.val_losses.back(), 0.8 * model.val_losses.front()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionsStillLearn,
    ::testing::Values(
        OptionCase{"subsample", "binary", [](VarnoltModel& m) { m.subsample_rate = 0.6; }},
        OptionCase{"bootstrap", "regression",
                   [](VarnoltModel& m) { m.use_bootstrap = true; }},
        OptionCase{"colsample", "regression",
                   [](VarnoltModel& m) {
                     m.colsample_bytree = 0.5;
                     m.colsample_bylevel = 0.7;
                   }},
        OptionCase{"goss", "binary",
                   [](VarnoltModel& m) {
                     m.goss_top_rate = 0.2;
                     m.goss_other_rate = 0.1;
                   }},
        OptionCase{"honest", "regression", [](VarnoltModel& m) { m.honest = true; }},
        OptionCase{"honest_mode", "binary",
                   [](VarnoltModel& m) {
                     m.honest = true;
                     m.complement_debias_mode = 1;
                   }},
        OptionCase{"bagging", "regression",
                   [](VarnoltModel& m) { m.bagging_temperature = 0.5; }},
        OptionCase{"bagging_honest_two_trees", "binary",
                   [](VarnoltModel& m) {
                     m.bagging_temperature = 0.5;
                     m.honest = true;
                     m.complement_debias_mode = 2;
                     m.n_trees_per_round = 2;
                   }},
        OptionCase{"self_score", "regression", [](VarnoltModel& m) { m.self_score_splits = true; }},
        // Binary with the score column, with the plain and with the leave-one-out margin update;
        // the second bins the training rows' score column from their plain margins too.
        OptionCase{"self_score_binary_honest", "binary",
                   [](VarnoltModel& m) {
                     m.self_score_splits = true;
                     m.honest = true;
                   }},
        OptionCase{"self_score_binary", "binary",
                   [](VarnoltModel& m) { m.self_score_splits = true; }},
        OptionCase{"leaf_correction", "binary", [](VarnoltModel& m) { m.leaf_correction = 2; }},
        OptionCase{"cyclic", "regression",
                   [](VarnoltModel& m) {
                     m.cyclic_features = true;
                     m.learning_rate = 0.5;
                   }},
        OptionCase{"phase_and_lambda", "poisson",
                   [](VarnoltModel& m) {
                     m.phase_schedule = "0.3:2,0.7:full";
                     m.lambda_schedule = 2.0;
                   }},
        OptionCase{"shrinkage", "rank",
                   [](VarnoltModel& m) {
                     m.hierarchical_shrinkage = 1.0;
                     m.leaf_sibling_smooth = 0.2;
                     m.max_delta_step = 1.0;
                     m.stein_leaves = true;
                   }},
        OptionCase{"ordered_boost", "binary", [](VarnoltModel& m) { m.ordered_boost = true; }},
        OptionCase{"three_trees", "regression",
                   [](VarnoltModel& m) { m.n_trees_per_round = 3; }}),
    [](const ::testing::TestParamInfo<OptionCase>& i) { return std::string(i.param.name); });

TEST(BoostLoop, SampleWeightsAndInitialScores) {
  const Problem p = make_problem("regression", 800, 100, 23);
  auto run = [&](std::optional<std::vector<double>> weights,
                 std::optional<std::vector<double>> init) {
    Fitted f = bin_problem(p, true);
    VarnoltModel model;
    std::optional<std::span<const double>> w;
    std::optional<std::span<const double>> s;
    if (weights) w = std::span<const double>(*weights);
    if (init) s = std::span<const double>(*init);
    fit_boosting(model, f.binned, p.y, p.n, p.n_features, 5, &f.eval, p.x, p.n_features, s,
                 std::nullopt, w);
    return model;
  };
  const VarnoltModel plain = run(std::nullopt, std::nullopt);
  const VarnoltModel ones = run(std::vector<double>(p.n, 1.0), std::nullopt);
  for (std::size_t t = 0; t < plain.trees.size(); ++t) {
    EXPECT_EQ(plain.trees[t].values, ones.trees[t].values);
  }
  // A weight that is not finite and positive counts as 0.
  std::vector<double> zeros(p.n, 1.0);
  std::vector<double> odd(p.n, 1.0);
  for (std::size_t i = 0; i < p.n; i += 3) {
    zeros[i] = 0.0;
    odd[i] = (i % 2 == 0) ? -2.0 : NAN;
  }
  const VarnoltModel a = run(zeros, std::nullopt);
  const VarnoltModel b = run(odd, std::nullopt);
  EXPECT_EQ(a.val_losses, b.val_losses);
  EXPECT_NE(a.val_losses, plain.val_losses);
  // Start margins equal to the labels leave nothing to learn: the first tree is a zero leaf.
  const VarnoltModel perfect = run(std::nullopt, p.y);
  ASSERT_FALSE(perfect.trees.empty());
  EXPECT_EQ(perfect.trees[0].split_features[0], kLeafFeature);
  EXPECT_EQ(perfect.trees[0].values[0], 0.0);
}

}  // namespace
}  // namespace varnolt
