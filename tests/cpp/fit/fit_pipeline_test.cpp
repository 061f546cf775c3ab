// fit_pipeline_test.cpp: whole fits from raw arrays and from cached bins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "fit/fit_from_binned.hpp"
#include "fit/fit_from_raw.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "refine/refine_ensemble.hpp"
#include "refine/refine_fixture.hpp"
#include "refine/refine_multiclass.hpp"
#include "boost/objectives.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

struct Data {
  std::vector<double> x;
  std::vector<double> y;
  uint64_t n_rows = 0;
  uint64_t n_features = 0;
};

// y depends on columns 0 and 1; column 2 is noise with some missing values.
Data make_data(uint64_t n_rows, const std::string& task, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d;
  d.n_rows = n_rows;
  d.n_features = 3;
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double a = u(gen), b = u(gen);
    const double c = u(gen) < 0.1 ? std::nan("") : u(gen);
    d.x.insert(d.x.end(), {a, b, c});
    const double f = 3.0 * (a > 0.5) + 2.0 * b - 1.5;
    if (task == "binary") {
      d.y.push_back(u(gen) < 1.0 / (1.0 + std::exp(-2.0 * f)) ? 1.0 : 0.0);
    } else if (task == "poisson") {
      d.y.push_back(std::floor(std::exp(0.5 * f) + u(gen)));
    } else {
      d.y.push_back(f + 0.1 * (u(gen) - 0.5));
    }
  }
  return d;
}

VarnoltModel make_model(const std::string& task) {
  VarnoltModel model;
  model.task = task;
  model.learning_rate = 0.3;
  model.max_depth = 3;
  model.seed = 5;
  return model;
}

std::vector<double> predict(const VarnoltModel& model, const Data& d) {
  return with_default_pool(
      [&] { return predict_rows(model, d.x, d.n_rows, d.n_features, {}); });
}

double mse(const std::vector<double>& p, const std::vector<double>& y) {
  double s = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) s += (p[i] - y[i]) * (p[i] - y[i]);
  return s / double(y.size());
}

TEST(FitFromRaw, RegressionLearnsAndStoresBins) {
  const Data d = make_data(500, "regression", 1);
  VarnoltModel model = make_model("regression");
  fit_from_raw(model, d.x, d.n_rows, d.n_features, d.y, 30, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt);
  ASSERT_TRUE(model.is_trained());
  EXPECT_EQ(model.binned->n_rows, d.n_rows);
  EXPECT_EQ(model.n_features, 3u);
  EXPECT_EQ(model.trees.size(), 30u);
  EXPECT_EQ(model.binned->bin_edges[0].size() <= 125, true);  // 500 rows: at most 125 bins
  double mean = 0.0;
  for (double v : d.y) mean += v;
  mean /= double(d.n_rows);
  EXPECT_NEAR(model.base_score, mean, 1e-12);
  const std::vector<double> base(d.n_rows, mean);
  EXPECT_LT(mse(predict(model, d), d.y), 0.05 * mse(base, d.y));
}

class FitTasks : public ::testing::TestWithParam<std::string> {};

// A second fit replaces the first, and with init_score the prior stays empty.
TEST_P(FitTasks, RefitReplacesAndInitScoreDisablesPrior) {
  const std::string task = GetParam();
  const Data d = make_data(300, task, 2);
  VarnoltModel model = make_model(task);
  model.vertical_init = true;
  fit_from_raw(model, d.x, d.n_rows, d.n_features, d.y, 5, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt);
  const bool prior_task = task == "regression" || task == "binary";
  EXPECT_EQ(!model.vertical_prior.effects.empty(), prior_task);
  const std::vector<double> init(d.n_rows, 0.25);
  fit_from_raw(model, d.x, d.n_rows, d.n_features, d.y, 3, std::nullopt,
               std::span<const double>(init), std::nullopt, std::nullopt);
  EXPECT_EQ(model.trees.size(), 3u);
  EXPECT_TRUE(model.vertical_prior.effects.empty());
  EXPECT_TRUE(model.val_losses.empty());
}

INSTANTIATE_TEST_SUITE_P(SingleOutput, FitTasks,
                         ::testing::Values("regression", "binary", "poisson"));

TEST(FitFromRaw, SupervisedBinsMergeToRegularCount) {
  const Data d = make_data(400, "regression", 3);
  VarnoltModel model = make_model("regression");
  model.supervised_bins = true;
  model.num_bins = 16;
  fit_from_raw(model, d.x, d.n_rows, d.n_features, d.y, 5, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt);
  ASSERT_TRUE(model.is_trained());
  for (uint64_t f = 0; f < 3; ++f) {
    EXPECT_LE(model.binned->bin_edges[f].size(), 16u) << f;
    // The codes agree with what the stored edges give new rows (16 bins: kept in bytes).
    const CodeColumn codes = code_column(*model.binned, f);
    EXPECT_NE(codes.narrow, nullptr) << f;
    for (uint64_t r = 0; r < d.n_rows; ++r) {
      const double v = d.x[r * 3 + f];
      EXPECT_EQ(codes[r],
                std::isnan(v) ? kMissingCode : numeric_code(model.binned->bin_edges[f], v));
    }
  }
}

TEST(FitFromRaw, MulticlassTrainsClassTreesAndChecksLabels) {
  const Data d = make_data(150, "regression", 4);
  std::vector<double> y(d.n_rows);
  for (uint64_t r = 0; r < d.n_rows; ++r) y[r] = double(r % 3);
  VarnoltModel model = make_model("multiclass");
  model.supervised_bins = true;  // one-hot targets, K = 3 columns
  const std::vector<double> w(d.n_rows, 2.0);  // sample weights never reach the softmax loop
  fit_from_raw(model, d.x, d.n_rows, d.n_features, y, 4, std::nullopt, std::nullopt,
               std::span<const double>(w), std::nullopt);
  ASSERT_TRUE(model.is_trained());
  EXPECT_EQ(model.n_classes, 3u);
  EXPECT_EQ(model.class_base_scores.size(), 3u);
  EXPECT_FALSE(model.trees.empty());
  EXPECT_TRUE(model.vertical_prior.effects.empty());
  EXPECT_FALSE(has_row_major_codes(*model.binned));  // the fit's working copy is not kept

  VarnoltModel refused = make_model("multiclass");
  y[0] = 70000.0;  // no class index: refused before any work, the bins untouched
  EXPECT_THROW(fit_from_raw(refused, d.x, d.n_rows, d.n_features, y, 3, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt),
               ValueError);
  EXPECT_FALSE(refused.is_trained());
}

// With the vertical prior on "binary", the evaluation rows start from the prior too, so the best
// evaluation loss is the loss of the returned model on those rows.
TEST(FitFromRaw, BinaryPriorEvaluationMatchesReturnedModel) {
  const Data d = make_data(600, "binary", 5);
  const Data e = make_data(300, "binary", 6);
  VarnoltModel model = make_model("binary");
  model.vertical_init = true;
  model.early_stopping_rounds = 3;
  fit_from_raw(model, d.x, d.n_rows, d.n_features, d.y, 8, RawEvalData{e.x, e.y, e.n_rows},
               std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(model.vertical_prior.effects.empty());
  ASSERT_FALSE(model.val_losses.empty());
  const std::vector<double> m = predict(model, e);
  double loss = 0.0;
  for (uint64_t r = 0; r < e.n_rows; ++r) {
    const double p = 1.0 / (1.0 + std::exp(-m[r]));
    loss -= e.y[r] > 0.5 ? std::log(p) : std::log(1.0 - p);
  }
  loss /= double(e.n_rows);
  ASSERT_GE(model.best_round, 1u);
  EXPECT_NEAR(loss, model.val_losses[model.best_round - 1], 1e-6);
}

TEST(FitFromRaw, EvaluationCodesUseTrainingEdges) {
  const Data d = make_data(200, "regression", 7);
  const Data e = make_data(50, "regression", 8);
  VarnoltModel model = make_model("regression");
  const BinnedData bins = build_binned_data(d.x, d.n_rows, 3, 32, {}, 0);
  const EvalSet set = code_evaluation_rows(model, bins, RawEvalData{e.x, e.y, e.n_rows}, 3);
  EXPECT_EQ(set.bins, bin_rows_with_edges_parallel(e.x, e.n_rows, 3, bins));
  EXPECT_TRUE(set.x.empty());
  EXPECT_TRUE(set.lookup_codes.empty());
  model.cat_lookup_smooth = 1.0;
  EXPECT_EQ(code_evaluation_rows(model, bins, RawEvalData{e.x, e.y, e.n_rows}, 3)
                .lookup_codes.size(),
            e.n_rows * 3);
}

// Same data and settings: the cached-bins driver trains the same model as the raw one.
TEST_P(FitTasks, FitFromBinnedEqualsFitFromRaw) {
  const std::string task = GetParam();
  const Data d = make_data(400, task, 9);
  const Data e = make_data(100, task, 10);
  VarnoltModel raw = make_model(task);
  raw.vertical_init = true;
  fit_from_raw(raw, d.x, d.n_rows, d.n_features, d.y, 10, RawEvalData{e.x, e.y, e.n_rows},
               std::nullopt, std::nullopt, std::nullopt);

  VarnoltModel cached = make_model(task);
  cached.vertical_init = true;
  BinnedData bins = build_binned_data(d.x, d.n_rows, 3, training_bin_count(256, d.n_rows), {}, 0);
  EvalSet set = code_evaluation_rows(cached, bins, RawEvalData{e.x, e.y, e.n_rows}, 3);
  set.x = e.x;
  set.lookup_codes = lookup_codes_for_rows(e.x, e.n_rows, 3, {}, bins);
  fit_from_binned(cached, bins, d.y, d.n_rows, d.x, 3, 10, &set, std::nullopt, std::nullopt);
  EXPECT_EQ(predict(raw, d), predict(cached, d));
  EXPECT_EQ(raw.val_losses, cached.val_losses);
  EXPECT_EQ(raw.base_score, cached.base_score);
  // The row-major copy of the codes served the fit only: neither model keeps it.
  EXPECT_TRUE(raw.binned->row_major.narrow.empty() && raw.binned->row_major.wide.empty());
  EXPECT_TRUE(cached.binned->row_major.narrow.empty() && cached.binned->row_major.wide.empty());
}

TEST(FitFromBinned, ResetsEverythingAFitLeft) {
  const Data d = make_data(200, "regression", 11);
  VarnoltModel model = make_model("regression");
  model.numeric_interaction_pairs = {{0, 1}};
  model.dart_tree_weights = {0.5, 0.5};
  model.val_losses = {1.0};
  model.best_round = 7;
  model.cfe_tuples = {{0}};
  model.n_classes = 3;
  BinnedData bins = build_binned_data(d.x, d.n_rows, 3, 32, {}, 0);
  fit_from_binned(model, bins, d.y, d.n_rows, d.x, 3, 4, nullptr, std::nullopt, std::nullopt);
  EXPECT_TRUE(model.numeric_interaction_pairs.empty());
  // The loop writes one weight per new tree; none of the old ones survive.
  EXPECT_EQ(model.dart_tree_weights, std::vector<double>(4, 1.0));
  EXPECT_TRUE(model.val_losses.empty());
  EXPECT_TRUE(model.cfe_tuples.empty());
  EXPECT_EQ(model.n_classes, 0u);
  EXPECT_EQ(model.best_round, 0u);  // nothing was evaluated
  EXPECT_EQ(model.trees.size(), 4u);
}

// Results never depend on the pool's thread count.
TEST(FitFromRaw, SameResultOnOneAndManyThreads) {
  const Data d = make_data(5000, "binary", 12);
  auto fit_with = [&](std::size_t threads) {
    VarnoltModel model = make_model("binary");
    model.supervised_bins = true;
    model.subsample_rate = 0.7;
    with_pool(threads, [&] {
      fit_from_raw(model, d.x, d.n_rows, d.n_features, d.y, 10, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt);
    });
    return predict(model, d);
  };
  EXPECT_EQ(fit_with(1), fit_with(8));
}

// Two categorical columns (12 and 9 levels) and one numeric column; `label(a, b, c, noise)` makes
// each row's label, drawing standard normal noise with `noise()`.
template <class Label>
Data categorical_columns(uint64_t n_rows, uint32_t seed, Label&& label) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  const auto noise = [&] { return z(gen); };
  Data d;
  d.n_rows = n_rows;
  d.n_features = 3;
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double a = std::floor(12.0 * u(gen)), b = std::floor(9.0 * u(gen)), c = z(gen);
    d.x.insert(d.x.end(), {a, b, c});
    d.y.push_back(label(a, b, c, noise));
  }
  return d;
}

// A regression label that mixes all three columns.
Data categorical_data(uint64_t n_rows, uint32_t seed) {
  return categorical_columns(n_rows, seed, [](double a, double b, double c, const auto& noise) {
    return std::sin(1.7 * a) + (b > 4 ? c : -0.5 * c) + 0.3 * noise();
  });
}

struct StartCase {
  const char* name;
  double cat_lookup_smooth;
  bool linear_experts;
};

class RefinementStart : public ::testing::TestWithParam<StartCase> {};

// The refinement refits every tree against the margins of the others: those must be the margins
// the model predicts for the training rows, lookup tables and leaf terms included.
TEST_P(RefinementStart, MarginsAreThePredictionOfTheTrainingRows) {
  const StartCase& c = GetParam();
  const Data d = categorical_data(1500, 9);
  VarnoltModel model = make_model("regression");
  model.learning_rate = 0.1;
  model.cat_features = {true, true, false};
  model.cat_lookup_smooth = c.cat_lookup_smooth;
  model.adaptive_leaf_experts = c.linear_experts;
  model.leaf_linear = c.linear_experts;
  fit_from_raw(model, d.x, d.n_rows, d.n_features, d.y, 30, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt);
  ASSERT_TRUE(model.is_trained());
  bool varying = false;  // some leaf gives rows another output than its value
  for (const DecisionTree& t : model.trees) {
    varying = varying || tree_has_lookups(t) ||
              std::any_of(t.ramp_slopes.begin(), t.ramp_slopes.end(), [](double v) { return v != 0.0; });
  }
  ASSERT_TRUE(varying);
  const std::vector<double> start = with_default_pool(
      [&] { return refine_start_margins(model, *model.binned, d.n_rows, std::nullopt); });
  const std::vector<double> predicted = predict(model, d);
  for (uint64_t r = 0; r < d.n_rows; ++r) {
    ASSERT_NEAR(start[r], predicted[r], 1e-12 * (1.0 + std::abs(predicted[r]))) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefinementStart,
                         ::testing::Values(StartCase{"lookup_leaves", 2.0, false},
                                           StartCase{"linear_experts", 0.0, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Three classes driven by the two categorical columns and the numeric one.
Data categorical_class_data(uint64_t n_rows, uint32_t seed) {
  return categorical_columns(n_rows, seed, [](double a, double b, double c, const auto& noise) {
    double best = -1e300;
    double label = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double score =
          1.5 * std::sin(1.3 * a + 2.0 * k) + (b > 4 ? 0.7 * k * c : -0.5 * k) + noise();
      if (score > best) {
        best = score;
        label = k;
      }
    }
    return label;
  });
}

struct ClassStartCase {
  const char* name;
  bool shared_trees;
  bool experts;
};

class MulticlassRefinementStart : public ::testing::TestWithParam<ClassStartCase> {};

// The multiclass refinement starts from the margins the model predicts for the training rows and
// refits each tree's leaves against the margins of all the others. A lookup leaf is left as it is:
// its table's value stays in the margins, and so do the terms the refit does not touch (a leaf
// expert's ramp and pair terms while `leaf_linear` is off). Every tree's new leaf values are
// checked against Newton steps computed here from `predict` and the trees before and after the
// pass, scaled by the tree's line search (or the tree as it was, where the refit would raise the
// loss).
TEST_P(MulticlassRefinementStart, MarginsAreThePredictionAndLookupLeavesStay) {
  const ClassStartCase& c = GetParam();
  const Data d = categorical_class_data(1500, 4);
  VarnoltModel model = make_model("multiclass");
  model.learning_rate = 0.1;
  model.cat_features = {true, true, false};
  model.cat_lookup_smooth = 2.0;
  model.multi_output_tree = c.shared_trees;
  model.adaptive_leaf_experts = c.experts;
  fit_from_raw(model, d.x, d.n_rows, d.n_features, d.y, 20, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt);
  ASSERT_TRUE(model.is_trained());
  const std::size_t n = d.n_rows, K = 3;
  ASSERT_EQ(model.n_classes, K);
  const BinnedData& binned = *model.binned;

  const std::vector<double> predicted = predict(model, d);
  const std::vector<double> start = with_default_pool(
      [&] { return refine_start_class_margins(model, binned, n, K, std::nullopt); });
  ASSERT_EQ(start.size(), n * K);
  for (std::size_t i = 0; i < n * K; ++i) {
    ASSERT_NEAR(start[i], predicted[i], 1e-12 * (1.0 + std::abs(predicted[i]))) << "entry " << i;
  }

  VarnoltModel refined = model;
  refined.refine_alpha = 1.0;
  with_default_pool([&] { refine_ensemble_multiclass(refined, binned, d.y, n, K, 1); });

  // Row by row: tree i refits against the predicted margins, less its own value, with the trees
  // before it in their refitted state; its Newton values then take the scale of a line search on
  // the rows that fit them.
  const double s = model.learning_rate * model.multiclass_tree_lr_scale;
  const std::size_t per_class = std::max<uint64_t>(model.multiclass_trees_per_class, 1);
  const auto lookup = [](const DecisionTree& t, std::size_t leaf) {
    return leaf < t.cat_lookups.size() && t.cat_lookups[leaf].has_value();
  };
  std::vector<double> margins = predicted, probs(n * K);
  std::size_t plain_checked = 0, lookups_kept = 0, kept_back = 0;
  std::vector<uint64_t> classes;
  for (std::size_t r = 0; r < n; ++r) classes.push_back(static_cast<uint64_t>(d.y[r]));
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    const DecisionTree& old_tree = model.trees[i];
    const DecisionTree& new_tree = refined.trees[i];
    const std::size_t k = (i / per_class) % K;
    std::vector<uint32_t> leaf(n);
    for (std::size_t r = 0; r < n; ++r) {
      leaf[r] = leaf_index(old_tree, binned, r);
      if (!lookup(old_tree, leaf[r])) margins[r * K + k] -= s * old_tree.values[leaf[r]];
    }
    softmax_rows(margins, probs, n, K);
    std::vector<double> G(old_tree.values.size(), 0.0), H(old_tree.values.size(), 0.0);
    const std::vector<uint64_t>* in_sample =
        i < model.tree_in_sample.size() ? &model.tree_in_sample[i] : nullptr;
    std::vector<bool> used(n, true);
    for (std::size_t r = 0; r < n; ++r) {
      used[r] = in_sample == nullptr || (((*in_sample)[r / 64] >> (r % 64)) & 1u) == 0;
      if (!used[r]) continue;
      const double p = probs[r * K + k];
      G[leaf[r]] += p - (static_cast<std::size_t>(d.y[r]) == k ? 1.0 : 0.0);
      H[leaf[r]] += std::max(p * (1.0 - p), 1e-16);
    }
    std::vector<double> newton(old_tree.values.size(), 0.0), moves(n, 0.0);
    for (std::size_t t = 0; t < old_tree.values.size(); ++t) {
      double v = H[t] > 0.0 ? -G[t] / (H[t] + model.lambda_reg) : 0.0;
      const double tau = model.l1_reg / (H[t] + model.lambda_reg);
      if (model.l1_reg > 0.0) v = v > tau ? v - tau : (v < -tau ? v + tau : 0.0);
      newton[t] = v;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (!lookup(old_tree, leaf[r])) moves[r] = s * newton[leaf[r]];
    }
    const double a = testing_refine::class_refit_scale(margins, K, k, moves, classes, used);
    // A refit that would raise the training loss gives the tree back as it was.
    bool refitted = false;
    for (std::size_t t = 0; t < old_tree.values.size(); ++t) {
      refitted = refitted || (old_tree.split_features[t] == kLeafFeature && !lookup(old_tree, t) &&
                              new_tree.values[t] != old_tree.values[t]);
    }
    if (!refitted) {
      EXPECT_EQ(new_tree.values, old_tree.values) << "tree " << i;
      ++kept_back;
    }
    for (std::size_t t = 0; t < old_tree.values.size() && refitted; ++t) {
      if (old_tree.split_features[t] != kLeafFeature) continue;
      if (lookup(old_tree, t)) {
        ASSERT_TRUE(lookup(new_tree, t));
        EXPECT_EQ(new_tree.values[t], old_tree.values[t]) << "tree " << i << " leaf " << t;
        EXPECT_EQ(new_tree.cat_lookups[t]->bin_values, old_tree.cat_lookups[t]->bin_values);
        ++lookups_kept;
        continue;
      }
      const double v = a * newton[t];
      ASSERT_NEAR(new_tree.values[t], v, 1e-9 * (1.0 + std::abs(v)))
          << "tree " << i << " leaf " << t;
      ++plain_checked;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (!lookup(new_tree, leaf[r])) margins[r * K + k] += s * new_tree.values[leaf[r]];
    }
  }
  EXPECT_GT(plain_checked, 0u);
  EXPECT_GT(lookups_kept, 0u);
  EXPECT_LT(kept_back, model.trees.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, MulticlassRefinementStart,
                         ::testing::Values(ClassStartCase{"shared_trees", true, false},
                                           ClassStartCase{"leaf_experts", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnolt
