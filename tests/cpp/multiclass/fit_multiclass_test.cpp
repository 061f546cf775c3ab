// fit_multiclass_test.cpp: the multiclass loop on a small synthetic binned matrix: learning, class
// counts and tree order, early stopping and the cut to the best round, progress lines, the
// evaluation edge cases, honest bookkeeping, and results independent of the thread count.
#include "multiclass/fit_multiclass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "data/training_binning.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "tree/coded_row.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// n rows of two features in [0, 1); class = [x0 > 0.5] + [x1 > 0.5] (0, 1 or 2), a few labels
// flipped to class 0. `classes_seen` maps those classes (e.g. {0, 2, 2} to leave class 1 empty).
struct Synthetic {
  std::vector<double> x;
  std::vector<double> y;
  uint64_t n = 0;
  BinnedData binned;
};

Synthetic make_data(uint64_t n, uint64_t seed, std::vector<double> class_map = {0, 1, 2}) {
  Synthetic d;
  d.n = n;
  Rng rng(seed);
  for (uint64_t i = 0; i < n; ++i) {
    const double a = rng.gen_float();
    const double b = rng.gen_float();
    d.x.push_back(a);
    d.x.push_back(b);
    int c = (a > 0.5 ? 1 : 0) + (b > 0.5 ? 1 : 0);
    if (rng.gen_float() < 0.03) c = 0;
    d.y.push_back(class_map[static_cast<std::size_t>(c)]);
  }
  d.binned = build_binned_data(d.x, n, 2, 32, {}, 0);
  return d;
}

// The evaluation set of rows coded like the training rows of `d` (same edges: same matrix).
EvalSet eval_from(const Synthetic& d, std::vector<double> labels) {
  EvalSet e;
  e.bins = d.binned.bin_indices;
  e.y = std::move(labels);
  e.n_rows = d.n;
  return e;
}

VarnoltModel base_model() {
  VarnoltModel m;
  m.task = "multiclass";
  m.max_depth = 3;
  m.learning_rate = 0.3;
  return m;
}

// The model's margins for training row i: base scores plus every tree of its class.
std::vector<double> model_margins(const VarnoltModel& m, const BinnedData& binned, uint64_t i) {
  const uint64_t k = m.n_classes;
  std::vector<double> f(m.class_base_scores.size() == k ? m.class_base_scores
                                                        : std::vector<double>(k, 0.0));
  const uint64_t per = std::max<uint64_t>(1, m.multiclass_trees_per_class);
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const CodedRow row = training_row(binned, i);
    f[(t / per) % k] += m.learning_rate * m.multiclass_tree_lr_scale *
                        tree_value_bin_rows(m.trees[t], row, nullptr);
  }
  return f;
}

double training_accuracy(const VarnoltModel& m, const Synthetic& d) {
  uint64_t right = 0;
  for (uint64_t i = 0; i < d.n; ++i) {
    const std::vector<double> f = model_margins(m, d.binned, i);
    const auto best = std::max_element(f.begin(), f.end()) - f.begin();
    right += static_cast<uint64_t>(best) == class_of_label(d.y[i]) ? 1 : 0;
  }
  return static_cast<double>(right) / static_cast<double>(d.n);
}

TEST(FitMulticlass, LearnsAndTheLossFalls) {
  Synthetic d = make_data(400, 1);
  VarnoltModel m = base_model();
  const EvalSet e = eval_from(d, d.y);
  fit_multiclass(m, d.binned, d.y, d.n, 2, 20, &e, std::nullopt, std::nullopt);
  EXPECT_EQ(m.n_classes, 3u);
  EXPECT_EQ(m.multiclass_trees_per_class, 1u);
  EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
  ASSERT_EQ(m.val_losses.size(), 20u);
  EXPECT_LT(m.val_losses.back(), 0.5 * m.val_losses.front());
  for (std::size_t r = 1; r < m.val_losses.size(); ++r) {
    EXPECT_LT(m.val_losses[r], m.val_losses[r - 1] + 1e-9) << r;
  }
  EXPECT_EQ(m.trees.size(), 60u);
  EXPECT_EQ(m.dart_tree_weights, std::vector<double>(60, 1.0));
  EXPECT_EQ(m.best_round, 60u);  // the last round is the best; early stopping off
  EXPECT_GT(training_accuracy(m, d), 0.9);
  EXPECT_TRUE(has_row_major_codes(d.binned));  // the row-major copy was built
}

TEST(FitMulticlass, MissingClassStillGetsTreesAndMargins) {
  // Labels {0, 2}: K = 3, class 1 has no row but trees like the others.
  Synthetic d = make_data(200, 2, {0, 2, 2});
  VarnoltModel m = base_model();
  m.class_base_scores = {0.0, -2.0, 0.0};
  fit_multiclass(m, d.binned, d.y, d.n, 2, 4, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(m.n_classes, 3u);
  ASSERT_EQ(m.trees.size(), 12u);
  // Class 1's trees (numbers 1, 4, 7, 10) push its margin down everywhere.
  for (const std::size_t t : {1u, 4u, 7u, 10u}) {
    EXPECT_LT(m.trees[t].values[0], 0.0) << t;
  }
  EXPECT_TRUE(m.val_losses.empty());
  EXPECT_EQ(m.best_round, 0u);
}

TEST(FitMulticlass, ZeroRoundsStillSetsTheClassFields) {
  Synthetic d = make_data(50, 3);
  VarnoltModel m = base_model();
  m.n_trees_per_round = 2;
  m.dart_tree_weights = {0.5, 0.5};
  m.best_round = 7;
  fit_multiclass(m, d.binned, d.y, d.n, 2, 0, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(m.n_classes, 3u);
  EXPECT_EQ(m.multiclass_trees_per_class, 2u);
  EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
  EXPECT_TRUE(m.trees.empty());
  EXPECT_TRUE(m.dart_tree_weights.empty());
  EXPECT_EQ(m.best_round, 0u);
}

TEST(FitMulticlass, AllLabelsZeroGiveOneClass) {
  Synthetic d = make_data(60, 4);
  std::vector<double> zeros(d.n, 0.0);
  zeros[3] = -7.0;
  zeros[5] = std::nan("");
  VarnoltModel m = base_model();
  m.multiclass_pair_sequence = true;
  fit_multiclass(m, d.binned, zeros, d.n, 2, 3, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(m.n_classes, 1u);
  ASSERT_EQ(m.trees.size(), 3u);
  // Every probability is 1 and every target 1: the gradients vanish and no tree moves a margin.
  for (const DecisionTree& t : m.trees) {
    for (const double v : t.values) EXPECT_EQ(v, 0.0);
  }
}

TEST(FitMulticlass, SeveralTreesPerClassComeClassByClassAndScaled) {
  Synthetic d = make_data(300, 5);
  VarnoltModel one = base_model();
  VarnoltModel three = base_model();
  three.n_trees_per_round = 3;
  fit_multiclass(three, d.binned, d.y, d.n, 2, 2, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(three.multiclass_trees_per_class, 3u);
  ASSERT_EQ(three.trees.size(), 18u);
  fit_multiclass(one, d.binned, d.y, d.n, 2, 1, nullptr, std::nullopt, std::nullopt);
  // Round 0's first tree of each class is the one-tree-per-round tree of that class on the same
  // row sets (all rows) and probabilities, scaled by 1/3.
  for (std::size_t k = 0; k < 3; ++k) {
    const DecisionTree& a = three.trees[3 * k];
    const DecisionTree& b = one.trees[k];
    ASSERT_EQ(a.split_features, b.split_features) << k;
    for (std::size_t j = 0; j < a.values.size(); ++j) {
      EXPECT_NEAR(a.values[j], b.values[j] / 3.0, 1e-12) << k << " node " << j;
    }
  }
}

TEST(FitMulticlass, InitialScoresReplaceTheBaseScores) {
  Synthetic d = make_data(100, 6);
  VarnoltModel m = base_model();
  m.class_base_scores = {5.0, 0.0, 0.0};
  // Start scores that already favour the right class: the first round's log-loss is low.
  std::vector<double> init(d.n * 3, 0.0);
  for (uint64_t i = 0; i < d.n; ++i) init[i * 3 + class_of_label(d.y[i])] = 4.0;
  const EvalSet e = eval_from(d, d.y);
  std::vector<double> eval_init = init;
  fit_multiclass(m, d.binned, d.y, d.n, 2, 1, &e, std::span<const double>(init),
                 std::span<const double>(eval_init));
  ASSERT_EQ(m.val_losses.size(), 1u);
  EXPECT_LT(m.val_losses[0], 0.1);
  VarnoltModel base = base_model();
  base.class_base_scores = {5.0, 0.0, 0.0};
  fit_multiclass(base, d.binned, d.y, d.n, 2, 1, &e, std::nullopt, std::nullopt);
  EXPECT_GT(base.val_losses[0], 1.0);
}

struct StopCase {
  const char* name;
  uint64_t trees_per_round;
  uint64_t early_stopping_rounds;
  bool keep_all_trees;
};

class FitMulticlassEarlyStop : public ::testing::TestWithParam<StopCase> {};

// The evaluation labels are rotated by one class, so the first rounds help little and the loss
// then climbs: the best round comes early.
TEST_P(FitMulticlassEarlyStop, StopsAndCutsToTheBestRound) {
  const StopCase& c = GetParam();
  Synthetic d = make_data(300, 7);
  std::vector<double> rotated = d.y;
  for (double& v : rotated) v = static_cast<double>((class_of_label(v) + 1) % 3);
  const EvalSet e = eval_from(d, rotated);
  VarnoltModel m = base_model();
  m.n_trees_per_round = c.trees_per_round;
  m.early_stopping_rounds = c.early_stopping_rounds;
  m.keep_all_trees = c.keep_all_trees;
  const uint64_t n_rounds = 30;
  fit_multiclass(m, d.binned, d.y, d.n, 2, n_rounds, &e, std::nullopt, std::nullopt);

  // The best round from the recorded losses (first strict minimum).
  std::size_t best = 0;
  for (std::size_t r = 1; r < m.val_losses.size(); ++r) {
    if (m.val_losses[r] < m.val_losses[best]) best = r;
  }
  const uint64_t best_trees = c.trees_per_round * (best + 1) * 3;
  EXPECT_EQ(m.best_round, best_trees);
  const uint64_t rounds_run = m.val_losses.size();
  if (c.early_stopping_rounds > 0) {
    EXPECT_EQ(rounds_run, best + 1 + c.early_stopping_rounds);
    EXPECT_LT(rounds_run, n_rounds);
  } else {
    EXPECT_EQ(rounds_run, n_rounds);
  }
  const bool cut = c.early_stopping_rounds > 0 && !c.keep_all_trees;
  const uint64_t grown = c.trees_per_round * rounds_run * 3;
  EXPECT_EQ(m.trees.size(), cut ? best_trees : grown);
  EXPECT_EQ(m.dart_tree_weights.size(), m.trees.size());
}

INSTANTIATE_TEST_SUITE_P(Table, FitMulticlassEarlyStop,
                         ::testing::Values(StopCase{"OneTree", 1, 2, false},
                                           StopCase{"TwoTrees", 2, 3, false},
                                           StopCase{"KeepAll", 1, 2, true},
                                           StopCase{"NoEarlyStopping", 1, 0, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FitMulticlass, EmptyEvaluationSetKeepsEveryTree) {
  Synthetic d = make_data(80, 8);
  EvalSet e;  // no rows: every loss is NaN, no round improves
  VarnoltModel m = base_model();
  m.early_stopping_rounds = 3;
  fit_multiclass(m, d.binned, d.y, d.n, 2, 10, &e, std::nullopt, std::nullopt);
  ASSERT_EQ(m.val_losses.size(), 3u);
  for (const double v : m.val_losses) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(m.best_round, 0u);
  EXPECT_EQ(m.trees.size(), 9u);  // kept, not cut to zero
}

TEST(FitMulticlass, ProgressLines) {
  Synthetic d = make_data(120, 9);
  const EvalSet e = eval_from(d, d.y);
  VarnoltModel m = base_model();
  m.verbose = 3;
  ::testing::internal::CaptureStderr();
  fit_multiclass(m, d.binned, d.y, d.n, 2, 10, &e, std::nullopt, std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> rounds;
  std::size_t pos = 0;
  while ((pos = out.find('[', pos)) != std::string::npos) {
    const std::size_t close = out.find(']', pos);
    rounds.push_back(out.substr(pos + 1, close - pos - 1));
    pos = close;
  }
  EXPECT_EQ(rounds, (std::vector<std::string>{"1", "3", "6", "9"}));
  // Every line is whole, with the loss history's values.
  const std::string third = "[3]\tvalid-logloss=";
  ASSERT_NE(out.find(third), std::string::npos);
  EXPECT_NE(out.find("best_trees=9\n"), std::string::npos);
  EXPECT_EQ(out.find("early stopping"), std::string::npos);
}

TEST(FitMulticlass, EarlyStopLines) {
  Synthetic d = make_data(300, 7);
  std::vector<double> rotated = d.y;
  for (double& v : rotated) v = static_cast<double>((class_of_label(v) + 1) % 3);
  const EvalSet e = eval_from(d, rotated);
  VarnoltModel m = base_model();
  m.verbose = 100;
  m.early_stopping_rounds = 2;
  ::testing::internal::CaptureStderr();
  fit_multiclass(m, d.binned, d.y, d.n, 2, 30, &e, std::nullopt, std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStderr();
  const uint64_t last = m.val_losses.size();
  const std::string stop_line = "early stopping at round " + std::to_string(last) +
                                ", best_trees=" + std::to_string(m.best_round) + "\n";
  // Round 1's line, the stopping round's line, then the early-stopping line, and nothing else.
  const std::string expected_tail = "[" + std::to_string(last) + "]\tvalid-logloss=";
  EXPECT_EQ(out.rfind(stop_line), out.size() - stop_line.size());
  EXPECT_NE(out.find(expected_tail), std::string::npos);
  EXPECT_EQ(out.find("[1]\tvalid-logloss="), 0u);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST(FitMulticlass, RejectsBadLabelsBeforeAnyWork) {
  Synthetic d = make_data(40, 10);
  VarnoltModel m = base_model();
  std::vector<double> y = d.y;
  y[7] = 70000.0;
  EXPECT_THROW(fit_multiclass(m, d.binned, y, d.n, 2, 3, nullptr, std::nullopt, std::nullopt),
               ValueError);
  EXPECT_TRUE(m.trees.empty());
  EXPECT_EQ(m.n_classes, 0u);
  std::vector<double> eval_y = d.y;
  eval_y[0] = 3.0;  // K = 3 from the training labels
  const EvalSet e = eval_from(d, eval_y);
  EXPECT_THROW(fit_multiclass(m, d.binned, d.y, d.n, 2, 3, &e, std::nullopt, std::nullopt),
               ValueError);
  EXPECT_TRUE(m.trees.empty());
}

TEST(FitMulticlass, HonestOutOfSampleTreesRecordTheirRows) {
  Synthetic d = make_data(200, 11);
  VarnoltModel m = base_model();
  m.honest = true;
  m.honest_fraction = 0.0;
  m.subsample_rate = 0.5;
  m.n_refine = 2;
  fit_multiclass(m, d.binned, d.y, d.n, 2, 3, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(m.trees.size(), 9u);
  ASSERT_EQ(m.tree_in_sample.size(), 9u);
  for (const std::vector<uint64_t>& bits : m.tree_in_sample) {
    ASSERT_EQ(bits.size(), (d.n + 63) / 64);
    uint64_t count = 0;
    for (const uint64_t w : bits) count += static_cast<uint64_t>(__builtin_popcountll(w));
    EXPECT_EQ(count, 100u);
  }
  EXPECT_GT(training_accuracy(m, d), 0.8);
}

TEST(FitMulticlass, SameSeedSameTreesWhateverTheThreadCount) {
  Synthetic d = make_data(5000, 12);
  const auto fit_with = [&](std::size_t threads, uint64_t seed) {
    VarnoltModel m = base_model();
    m.seed = seed;
    m.subsample_rate = 0.7;
    m.colsample_bytree = 0.5;
    with_pool(threads, [&] {
      fit_multiclass(m, d.binned, d.y, d.n, 2, 5, nullptr, std::nullopt, std::nullopt);
    });
    return m;
  };
  const VarnoltModel a = fit_with(1, 42);
  const VarnoltModel b = fit_with(4, 42);
  const VarnoltModel c = fit_with(4, 43);
  ASSERT_EQ(a.trees.size(), b.trees.size());
  bool differs = false;
  for (std::size_t t = 0; t < a.trees.size(); ++t) {
    EXPECT_EQ(a.trees[t].split_features, b.trees[t].split_features) << t;
    EXPECT_EQ(a.trees[t].split_bins, b.trees[t].split_bins) << t;
    EXPECT_EQ(a.trees[t].values, b.trees[t].values) << t;
    differs = differs || a.trees[t].values != c.trees[t].values;
  }
  EXPECT_TRUE(differs);  // another seed draws other rows
}

TEST(FitMulticlass, RoundGradientsUseTheTemperedSoftmaxAndClassWeights) {
  // No split can pass min_child_weight, so each class's tree is its root: -G / (lambda / sqrt(n) +
  // lambda + H) over the six rows. Base scores (ln 4, 0) at temperature 2 give p = (2/3, 1/3);
  // class 0 rows weigh 2. Class 0: G = 4 * 2 (2/3 - 1) + 2 * 2/3 = -4/3, H = 4 * 2 * 2/9 + 2 * 2/9
  // = 20/9; class 1 mirrors it with G = +4/3.
  const std::vector<double> x = {0, 1, 2, 3, 4, 5};
  const std::vector<double> y = {0, 0, 0, 0, 1, 1};
  BinnedData binned = build_binned_data(x, 6, 1, 32, {}, 0);
  VarnoltModel m = base_model();
  m.min_child_weight = 1e9;
  m.lambda_reg = 1.0;
  m.jensen_train_temp = 2.0;
  m.class_weights = {2.0, 1.0};
  m.class_base_scores = {std::log(4.0), 0.0};
  fit_multiclass(m, binned, y, 6, 1, 1, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(m.trees.size(), 2u);
  const double denom = 1.0 / std::sqrt(6.0) + 1.0 + 20.0 / 9.0;
  EXPECT_NEAR(m.trees[0].values[0], (4.0 / 3.0) / denom, 1e-12);
  EXPECT_NEAR(m.trees[1].values[0], -(4.0 / 3.0) / denom, 1e-12);
  // class_weights of another length than K are ignored entirely.
  VarnoltModel plain = m;
  plain.class_weights = {2.0};
  plain.trees.clear();
  fit_multiclass(plain, binned, y, 6, 1, 1, nullptr, std::nullopt, std::nullopt);
  // G = 4 (2/3 - 1) + 2 * 2/3 = 0: the class-0 root does not move.
  EXPECT_NEAR(plain.trees[0].values[0], 0.0, 1e-12);
}

TEST(FitMulticlass, HonestTreesWithoutARobustEstimatorTakeTheNewtonRefit) {
  // A negative blend kappa selects no robust estimator, even with trimming asked for: the leaves
  // are refitted on the estimation rows exactly as with every robust option off.
  Synthetic d = make_data(300, 14);
  const auto fit_with = [&](double kappa, double trim) {
    VarnoltModel m = base_model();
    m.honest = true;
    m.honest_fraction = 0.4;
    m.leaf_adaptive_blend_kappa = kappa;
    m.leaf_trim_pct = trim;
    fit_multiclass(m, d.binned, d.y, d.n, 2, 2, nullptr, std::nullopt, std::nullopt);
    return m;
  };
  const VarnoltModel plain = fit_with(0.0, 0.0);
  const VarnoltModel negative = fit_with(-1.0, 0.2);
  ASSERT_EQ(plain.trees.size(), negative.trees.size());
  for (std::size_t t = 0; t < plain.trees.size(); ++t) {
    EXPECT_EQ(plain.trees[t].values, negative.trees[t].values) << t;
  }
}

TEST(FitMulticlass, FoldOrderedDebugLine) {
  struct Case {
    uint64_t n;
    bool multi_output;
    std::string line;
  };
  const Case cases[] = {
      {7, false,
       "[fob-debug] fold_ordered=2 multi_output=false ordered_multi=false n_rows=7 -> "
       "use_fob=false fob_f=0\n"},
      {8, false,
       "[fob-debug] fold_ordered=2 multi_output=false ordered_multi=false n_rows=8 -> "
       "use_fob=true fob_f=2\n"},
      {8, true,
       "[fob-debug] fold_ordered=2 multi_output=true ordered_multi=false n_rows=8 -> "
       "use_fob=false fob_f=0\n"},
  };
  for (const Case& c : cases) {
    Synthetic d = make_data(c.n, 13);
    VarnoltModel m = base_model();
    m.fold_ordered = 2;
    m.multi_output_tree = c.multi_output;
    ::testing::internal::CaptureStderr();
    fit_multiclass(m, d.binned, d.y, d.n, 2, 1, nullptr, std::nullopt, std::nullopt, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.line);
    // Fold-ordered boosting adds the round line of class 0's tree.
    const bool on = c.line.find("use_fob=true") != std::string::npos;
    EXPECT_EQ(err.find("[fob-debug] round=0 k=0 track-divergence=") != std::string::npos, on);
  }
  Synthetic d = make_data(8, 13);
  VarnoltModel m = base_model();
  ::testing::internal::CaptureStderr();
  fit_multiclass(m, d.binned, d.y, d.n, 2, 1, nullptr, std::nullopt, std::nullopt, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace varnolt
