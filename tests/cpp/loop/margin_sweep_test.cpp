// margin_sweep_test.cpp: the training margins the round loop leaves, against prediction of the
// training rows, over a table of option mixes. Every mix here takes the plain update (no
// leave-one-out outputs, no fold copies), so each row's final margin must be what the stored
// model predicts for it: to the bit where every tree entered the margins once, the way prediction
// sums them; within rounding where a pass rescaled or refitted trees already in the margins.
//
// Mixes whose training margins differ from prediction on purpose stay out of the table:
// - "binary" without honest trees (unless `expert_leaf_admission` admits experts), and
//   "multiclass" (its own loop): the leave-one-out update gives each sampled row the tree's value
//   without its own gradient (except at robust leaf values, which it takes as stored: those mixes
//   are in the table);
// - `fold_ordered`: each row trains on its fold's copy, which never saw the row's own label.
// Their evaluation rows must still match prediction: tests/python/margin_sweep.py checks those.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "boost/boost_loop.hpp"
#include "boost/margins.hpp"
#include "boost/round_setup.hpp"
#include "data/training_binning.hpp"
#include "options/model.hpp"
#include "platform/pool.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

constexpr uint64_t kRows = 800;
constexpr uint64_t kColumns = 5;  // three numeric, then categorical columns of 12 and 8 levels

struct SweepProblem {
  std::vector<double> x;  // row-major
  std::vector<double> y;
  std::vector<bool> categorical = {false, false, false, true, true};
};

SweepProblem sweep_problem(const std::string& task, uint32_t seed) {
  SweepProblem p;
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> offsets(20);
  for (double& o : offsets) o = 0.8 * normal(gen);
  p.x.resize(kRows * kColumns);
  p.y.resize(kRows);
  for (uint64_t r = 0; r < kRows; ++r) {
    double* row = &p.x[r * kColumns];
    for (uint64_t f = 0; f < 3; ++f) row[f] = normal(gen);
    row[3] = static_cast<double>(gen() % 12);
    row[4] = static_cast<double>(gen() % 8);
    const double f = row[0] + std::sin(2.0 * row[1]) + 0.5 * row[0] * row[2] +
                     offsets[static_cast<std::size_t>(row[3])] +
                     offsets[12 + static_cast<std::size_t>(row[4])];
    if (r % 23 == 0) row[1] = NAN;
    if (task == "regression") {
      p.y[r] = f + 0.3 * normal(gen);
    } else if (task == "poisson") {
      std::poisson_distribution<int> pois(std::exp(0.4 * f));
      p.y[r] = pois(gen);
    } else {  // binary and rank
      p.y[r] = f + normal(gen) > 0.0 ? 1.0 : 0.0;
    }
  }
  return p;
}

struct MarginCase {
  const char* name;
  const char* task;
  void (*set)(VarnoltModel&);
  // A pass rescaled or refitted trees already in the margins (dropout put-backs, backfits): the
  // margins reach the model's by another order of additions, so they agree within rounding.
  bool rounding = false;
  // The leave-one-out update runs, yet every leaf's output is its stored value: robust leaf
  // values are pinned in the chain map (a robust estimate bounds each row's influence), so the
  // margins reach the model's within the rounding of the map's folded factors.
  bool pinned_leave_one_out = false;
};

class LoopMarginsArePrediction : public ::testing::TestWithParam<MarginCase> {};

TEST_P(LoopMarginsArePrediction, EveryTrainingRow) {
  const MarginCase c = GetParam();
  const SweepProblem p = sweep_problem(c.task, 5);
  VarnoltModel model;
  model.task = c.task;
  model.cat_features = p.categorical;
  model.learning_rate = 0.3;
  model.max_depth = 3;
  model.seed = 7;
  c.set(model);  // may read the categorical columns as numeric ones (clears cat_features)
  BinnedData binned = build_binned_data(p.x, kRows, kColumns, training_bin_count(256, kRows),
                                        model.cat_features, 0);
  BoostInputs in;
  in.y = p.y;
  in.n_rows = kRows;
  in.n_features = kColumns;
  in.n_rounds = 30;
  in.x_raw = p.x;
  in.n_raw_columns = kColumns;
  BoostRun run(model.seed);
  setup_run(run, model, binned, in);
  ASSERT_EQ(uses_leave_one_out_update(model, run.experts_ok), c.pinned_leave_one_out)
      << "not a plain-update mix";
  ASSERT_FALSE(run.folds.has_value()) << "not a plain-update mix";
  run_rounds(run, model, binned, in);
  ASSERT_EQ(model.trees.size(), 30 * model.n_trees_per_round);
  if (model.self_score_splits) {
    std::size_t with_margin_nodes = 0;
    for (const DecisionTree& tree : model.trees) with_margin_nodes += tree_has_margin_nodes(tree);
    ASSERT_GE(with_margin_nodes, 5u) << "the fixture must split on the score column";
  }
  model.binned = std::move(binned);
  const std::vector<double> predicted =
      with_default_pool([&] { return predict_rows(model, p.x, kRows, kColumns, {}); });
  ASSERT_EQ(predicted.size(), run.margins.size());
  std::vector<double> margins = run.margins;
  if (model.task == "poisson") {
    for (double& m : margins) m = std::exp(m);  // prediction returns the mean
  }
  std::size_t differ = 0;
  double worst = 0.0;
  for (std::size_t i = 0; i < predicted.size(); ++i) {
    const double gap = std::fabs(predicted[i] - margins[i]);
    worst = std::max(worst, gap);
    differ += c.rounding || c.pinned_leave_one_out ? gap > 1e-9 * (1.0 + std::fabs(predicted[i]))
                                                   : gap != 0.0;
  }
  EXPECT_EQ(differ, 0u) << "of " << kRows << " training rows; largest gap " << worst;
}

MarginCase mix(const char* name, const char* task, void (*set)(VarnoltModel&),
               bool rounding = false) {
  return MarginCase{name, task, set, rounding};
}

MarginCase pinned(const char* name, const char* task, void (*set)(VarnoltModel&)) {
  return MarginCase{name, task, set, false, true};
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoopMarginsArePrediction,
    ::testing::Values(
        mix("regression", "regression", [](VarnoltModel&) {}),
        mix("leafwise", "regression",
            [](VarnoltModel& m) { m.grow_policy = "leafwise"; m.max_leaves = 12; }),
        mix("oblivious_lookups", "regression",
            [](VarnoltModel& m) { m.grow_policy = "oblivious"; m.cat_lookup_smooth = 2.0; }),
        mix("lookups", "regression", [](VarnoltModel& m) { m.cat_lookup_smooth = 2.0; }),
        mix("lookups_two_a_round", "regression",
            [](VarnoltModel& m) { m.cat_lookup_smooth = 2.0; m.n_trees_per_round = 2; }),
        mix("lookups_leafwise", "regression",
            [](VarnoltModel& m) {
              m.cat_lookup_smooth = 2.0;
              m.grow_policy = "leafwise";
              m.max_leaves = 10;
            }),
        mix("honest_lookups", "regression",
            [](VarnoltModel& m) { m.honest = true; m.cat_lookup_smooth = 2.0; }),
        mix("experts", "regression", [](VarnoltModel& m) { m.adaptive_leaf_experts = true; }),
        mix("experts_honest", "regression",
            [](VarnoltModel& m) { m.adaptive_leaf_experts = true; m.honest = true; }),
        mix("experts_three_a_round", "regression",
            [](VarnoltModel& m) { m.adaptive_leaf_experts = true; m.n_trees_per_round = 3; }),
        mix("three_a_round", "regression", [](VarnoltModel& m) { m.n_trees_per_round = 3; }),
        mix("mixed_round", "regression",
            [](VarnoltModel& m) { m.hetero_trees = true; m.n_trees_per_round = 3; }),
        mix("extra_trees_lookups", "regression",
            [](VarnoltModel& m) { m.extra_trees = true; m.cat_lookup_smooth = 2.0; }),
        mix("oblique", "regression", [](VarnoltModel& m) { m.sparse_oblique_splits = true; }),
        mix("interval", "regression", [](VarnoltModel& m) { m.interval_splits = true; }),
        mix("hierarchical_shrinkage", "regression",
            [](VarnoltModel& m) { m.hierarchical_shrinkage = 20.0; }),
        mix("stein", "regression", [](VarnoltModel& m) { m.stein_leaves = true; }),
        mix("goss", "regression",
            [](VarnoltModel& m) { m.goss_top_rate = 0.3; m.goss_other_rate = 0.2; }),
        mix("bootstrap", "regression",
            [](VarnoltModel& m) { m.use_bootstrap = true; m.subsample_rate = 0.8; }),
        mix("subsample_clamp", "regression",
            [](VarnoltModel& m) { m.subsample_rate = 0.7; m.max_delta_step = 0.3; }),
        mix("score_column", "regression",
            [](VarnoltModel& m) { m.self_score_splits = true; m.cat_features.clear(); }),
        mix("score_column_honest", "regression",
            [](VarnoltModel& m) {
              m.self_score_splits = true;
              m.honest = true;
              m.cat_features.clear();
            }),
        mix("poisson_lookups", "poisson", [](VarnoltModel& m) { m.cat_lookup_smooth = 2.0; }),
        mix("poisson_experts_two_a_round", "poisson",
            [](VarnoltModel& m) { m.adaptive_leaf_experts = true; m.n_trees_per_round = 2; }),
        mix("rank", "rank", [](VarnoltModel&) {}),
        mix("rank_honest_lookups", "rank",
            [](VarnoltModel& m) { m.cat_lookup_smooth = 2.0; m.honest = true; }),
        pinned("binary_median", "binary", [](VarnoltModel& m) { m.leaf_median = true; }),
        pinned("binary_clipped_step_two_a_round", "binary",
               [](VarnoltModel& m) {
                 m.leaf_mad_clip = 2.0;
                 m.n_trees_per_round = 2;
               }),
        mix("binary_honest_lookups", "binary",
            [](VarnoltModel& m) { m.honest = true; m.cat_lookup_smooth = 2.0; }),
        mix("binary_honest_experts_two_a_round", "binary",
            [](VarnoltModel& m) {
              m.adaptive_leaf_experts = true;
              m.honest = true;
              m.n_trees_per_round = 2;
            }),
        // The score column with several trees a round: each tree of the round must route margin
        // nodes by the margins of the trees before it, its own round's included, as prediction
        // does.
        mix("item3_score_column_two_a_round", "regression",
            [](VarnoltModel& m) {
              m.self_score_splits = true;
              m.n_trees_per_round = 2;
              m.cat_features.clear();
            }),
        mix("item3_score_column_binary_honest_three_a_round", "binary",
            [](VarnoltModel& m) {
              m.self_score_splits = true;
              m.honest = true;
              m.n_trees_per_round = 3;
              m.cat_features.clear();
            }),
        // Within rounding: put-backs, backfits and leaf corrections move margins that already
        // hold the trees they change.
        mix("dropout", "regression", [](VarnoltModel& m) { m.dart_rate = 0.1; }, true),
        mix("dropout_lookups", "regression",
            [](VarnoltModel& m) { m.dart_rate = 0.2; m.cat_lookup_smooth = 2.0; }, true),
        mix("dropout_experts", "regression",
            [](VarnoltModel& m) { m.dart_rate = 0.2; m.adaptive_leaf_experts = true; }, true),
        mix("backfit", "regression", [](VarnoltModel& m) { m.refine_every = 5; }, true),
        mix("backfit_lookups", "regression",
            [](VarnoltModel& m) { m.refine_every = 5; m.cat_lookup_smooth = 2.0; }, true),
        mix("backfit_experts", "regression",
            [](VarnoltModel& m) { m.refine_every = 5; m.adaptive_leaf_experts = true; }, true),
        mix("binary_honest_backfit", "binary",
            [](VarnoltModel& m) { m.honest = true; m.refine_every = 4; }, true),
        mix("leaf_correction", "regression", [](VarnoltModel& m) { m.leaf_correction = 1; }, true),
        // A ranking tree on the score column enters at the factor of its line search: before the
        // margins take it, or after its leaf corrections, taken out and put back at that factor.
        mix("rank_score_column", "rank",
            [](VarnoltModel& m) { m.self_score_splits = true; m.cat_features.clear(); }),
        mix("rank_score_column_corrected_three_a_round", "rank",
            [](VarnoltModel& m) {
              m.self_score_splits = true;
              m.leaf_correction = 1;
              m.n_trees_per_round = 3;
              m.cat_features.clear();
            },
            true)),
    [](const ::testing::TestParamInfo<MarginCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnolt
