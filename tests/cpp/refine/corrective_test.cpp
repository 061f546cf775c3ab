// Corrective block refit: blocks, preconditions, the clamp and blend of the weights, the
// evaluation test and the failure of a fit.
#include "refine/corrective.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <functional>
#include <random>
#include <vector>

#include "refine/refine_fixture.hpp"

namespace varnolt {
namespace {

TEST(TreeBlocks, ConsecutiveBlocksOfAtLeastOneTree) {
  std::vector<std::size_t> expected(17);
  for (std::size_t t = 0; t < 15; ++t) expected[t] = t;
  expected[15] = expected[16] = 15;
  EXPECT_EQ(tree_blocks(17, 16), expected);
  EXPECT_EQ(tree_blocks(5, 1), std::vector<std::size_t>(5, 0));
  EXPECT_EQ(tree_blocks(3, 3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(tree_blocks(20, 4), (std::vector<std::size_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2,
                                                          2, 2, 3, 3, 3, 3, 3}));
}

// 16 stumps on one numeric feature over n rows of raw values 0 .. 7 (codes equal the values);
// y = base + gain x (the ensemble's output), so the best single weight is `gain`.
struct Stumps {
  VarnoltModel model;
  BinnedData binned;
  std::vector<double> x, y;
};

Stumps make_setup(std::size_t n, double gain, std::size_t n_trees = 16) {
  Stumps s;
  std::mt19937 gen(3);
  s.binned = testing_refine::random_binned(gen, n, 1, 8);
  s.model.task = "regression";
  s.model.learning_rate = 0.1;
  s.model.base_score = 0.5;
  s.model.corrective_block_refit = true;
  s.model.corrective_blocks = 1;
  s.model.corrective_lambda = 0.0;
  for (std::size_t t = 0; t < n_trees; ++t) {
    s.model.trees.push_back(testing_trees::stump(0, static_cast<uint16_t>(t % 7), -1.0, 1.0));
  }
  s.x.resize(n);
  s.y.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    s.x[r] = s.binned.bin_indices[r];
    double out = 0.0;
    for (std::size_t t = 0; t < n_trees; ++t) out += s.x[r] <= t % 7 ? -0.1 : 0.1;
    s.y[r] = 0.5 + gain * out;
  }
  return s;
}

void run(Stumps& s, const CorrectiveEval* eval = nullptr) {
  refit_corrective_blocks(s.model, s.binned, s.x, s.x.size(), 1, s.y, std::nullopt, eval);
}

TEST(RefitCorrectiveBlocks, FittedWeightIsClampedToFiveBeforeTheBlend) {
  Stumps s = make_setup(200, 7.0);
  s.model.corrective_blend = 0.5;
  run(s);
  ASSERT_EQ(s.model.dart_tree_weights.size(), 16u);
  EXPECT_NEAR(s.model.dart_tree_weights[0], 3.0, 1e-12);  // 1 + (5 - 1) x 0.5

  Stumps exact = make_setup(200, 2.0);
  run(exact);
  EXPECT_NEAR(exact.model.dart_tree_weights[15], 2.0, 1e-9);
}

struct Precondition {
  const char* name;
  std::function<void(Stumps&)> change;
};

class CorrectivePreconditions : public ::testing::TestWithParam<Precondition> {};

TEST_P(CorrectivePreconditions, AFailedPreconditionChangesNothing) {
  Stumps s = make_setup(200, 2.0);
  s.model.dart_tree_weights = {0.25};
  GetParam().change(s);
  run(s);
  EXPECT_EQ(s.model.dart_tree_weights, std::vector<double>{0.25});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorrectivePreconditions,
    ::testing::Values(
        Precondition{"off", [](Stumps& s) { s.model.corrective_block_refit = false; }},
        Precondition{"poisson", [](Stumps& s) { s.model.task = "poisson"; }},
        Precondition{"rank", [](Stumps& s) { s.model.task = "rank"; }},
        Precondition{"too_few_trees", [](Stumps& s) { s.model.trees.pop_back(); }},
        Precondition{"dart", [](Stumps& s) { s.model.dart_rate = 0.1; }},
        Precondition{"tiny_learning_rate", [](Stumps& s) { s.model.learning_rate = 1e-16; }},
        Precondition{"labels_not_n", [](Stumps& s) { s.y.pop_back(); }},
        Precondition{"more_blocks_than_rows", [](Stumps& s) {
          s.model.corrective_blocks = 16;
          s.x.resize(10);
          s.y.resize(10);
        }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RefitCorrectiveBlocks, EvaluationTestAndBlendZero) {
  Stumps s = make_setup(200, 2.0);
  // The evaluation rows are the training rows: the refit wins by far, and is accepted.
  CorrectiveEval same{s.x, s.y, s.x.size()};
  run(s, &same);
  EXPECT_NEAR(s.model.dart_tree_weights[0], 2.0, 1e-9);

  // Blend 0: every weight is 1; the evaluation test rejects (equal losses plus a penalty), and
  // without one the list becomes T values 1.0.
  Stumps blend_eval = make_setup(200, 2.0);
  blend_eval.model.corrective_blend = 0.0;
  run(blend_eval, &same);
  EXPECT_TRUE(blend_eval.model.dart_tree_weights.empty());
  Stumps blend_plain = make_setup(200, 2.0);
  blend_plain.model.corrective_blend = 0.0;
  run(blend_plain);
  EXPECT_EQ(blend_plain.model.dart_tree_weights, std::vector<double>(16, 1.0));
}

TEST(RefitCorrectiveBlocks, NoAuditBelowEightyRows) {
  // With 79 rows the audit is skipped and the final fit is written.
  Stumps s = make_setup(79, 2.0);
  s.model.corrective_audit_fraction = 0.5;
  run(s);
  ASSERT_EQ(s.model.dart_tree_weights.size(), 16u);
  EXPECT_NEAR(s.model.dart_tree_weights[0], 2.0, 1e-9);
}

// The fold audit written out, for 16 stumps in 4 blocks over 200 rows with per-block gains and
// noise: folds from the SplitMix64 finalizer of (seed XOR c0) + 0x9E3779B97F4A7C15 + r, fold fits
// on the other folds, blended, measured on the fold. Its statistic fixes the largest
// corrective_min_rel_improve L* that passes; a hair below it the final fit is written, a hair
// above it nothing changes.
struct AuditCase {
  const char* name;
  const char* task;
  double fraction;
  uint64_t folds;  // round(1 / fraction), halves away from zero
};
class CorrectiveAudit : public ::testing::TestWithParam<AuditCase> {};

uint64_t audit_fold(uint64_t seed, uint64_t c0, uint64_t r, uint64_t n_folds) {
  uint64_t z = (seed ^ c0) + 0x9E3779B97F4A7C15ull + r;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  return z % n_folds;
}

TEST_P(CorrectiveAudit, PassesExactlyUpToTheLargestAdmittedImprovement) {
  const AuditCase& c = GetParam();
  const bool binary = std::string(c.task) == "binary";
  const std::size_t n = 200, k = 4;
  Stumps s = make_setup(n, 1.0);
  s.model.task = c.task;
  s.model.seed = 17;
  s.model.corrective_blocks = k;
  s.model.corrective_lambda = 0.5;
  s.model.corrective_blend = 0.8;
  s.model.corrective_audit_fraction = c.fraction;
  s.model.base_score = binary ? 0.0 : 0.5;
  const std::vector<std::size_t> block = tree_blocks(16, k);
  std::vector<double> cm(n * k, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t t = 0; t < 16; ++t) {
      cm[r * k + block[t]] += 0.1 * (s.x[r] <= static_cast<double>(t % 7) ? -1.0 : 1.0);
    }
  }
  const double gains[k] = {1.5, 0.8, 1.2, 2.0};
  std::mt19937 gen(21);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<double> starts(n, s.model.base_score);
  std::vector<double> residuals(n);
  for (std::size_t r = 0; r < n; ++r) {
    double f = s.model.base_score;
    for (std::size_t i = 0; i < k; ++i) f += gains[i] * cm[r * k + i];
    s.y[r] = binary ? (unit(gen) < 1.0 / (1.0 + std::exp(-3.0 * f)) ? 1.0 : 0.0) : f + noise(gen);
    residuals[r] = s.y[r] - s.model.base_score;
  }
  const uint64_t c0 = binary ? 0xB10CC0A7E57B1A5Eull : 0xC0B10C0A7E575EEDull;
  std::vector<uint64_t> folds(n);
  for (std::size_t r = 0; r < n; ++r) folds[r] = audit_fold(17, c0, r, c.folds);
  const auto blended = [&](const std::vector<double>& w) {
    std::vector<double> b(k);
    for (std::size_t i = 0; i < k; ++i) b[i] = 1.0 + (std::clamp(w[i], -5.0, 5.0) - 1.0) * 0.8;
    return b;
  };
  const auto fit = [&](const RowSelection& sel) {
    return binary ? fit_block_weights_binary(cm, starts, s.y, sel, k, 0.5)
                  : fit_block_weights_regression(cm, residuals, sel, k, 0.5);
  };
  double base = 0.0, refit = 0.0;
  const std::vector<double> ones(k, 1.0);
  for (uint64_t f = 0; f < c.folds; ++f) {
    const auto w = fit(RowSelection{RowSelection::Kind::kOutOfFold, f, folds});
    ASSERT_TRUE(w.has_value());
    const std::vector<double> b = blended(*w);
    const RowSelection in_fold{RowSelection::Kind::kInFold, f, folds};
    if (binary) {
      base += block_logloss(cm, starts, s.y, ones, in_fold).second;
      refit += block_logloss(cm, starts, s.y, b, in_fold).second;
      continue;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (folds[r] != f) continue;
      double fitted = 0.0, plain = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        fitted += b[i] * cm[r * k + i];
        plain += cm[r * k + i];
      }
      refit += (residuals[r] - fitted) * (residuals[r] - fitted);
      base += (residuals[r] - plain) * (residuals[r] - plain);
    }
  }
  const double penalty = binary ? (k / 2.0) * std::log(200.0) : 0.0;
  const double l_star = 1.0 - (refit + penalty) / base;
  ASSERT_GT(l_star, 0.01);
  if (!binary) {
    ASSERT_LE(200.0 * std::log(refit / base) + k * std::log(200.0), 0.0);
  }
  const std::vector<double> final_b = blended(*fit(RowSelection{}));

  Stumps below = s;
  below.model.corrective_min_rel_improve = l_star - 1e-9;
  run(below);
  ASSERT_EQ(below.model.dart_tree_weights.size(), 16u);
  for (std::size_t t = 0; t < 16; ++t) {
    EXPECT_NEAR(below.model.dart_tree_weights[t], final_b[block[t]], 1e-12) << t;
  }
  Stumps above = s;
  above.model.corrective_min_rel_improve = l_star + 1e-9;
  above.model.dart_tree_weights = {0.25};
  run(above);
  EXPECT_EQ(above.model.dart_tree_weights, std::vector<double>{0.25});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorrectiveAudit,
    ::testing::Values(AuditCase{"binary_five_folds", "binary", 0.2, 5},
                      AuditCase{"regression_three_folds", "regression", 0.4, 3}),
    [](const auto& p) { return std::string(p.param.name); });

// Sample weights: the fits and the audit weigh each training row as the loop does, and a row of
// weight 0 is a row that is not there. Its label changes nothing, audit included; without the
// audit (whose folds hash the row index) the refit equals the one on the other rows alone.
class CorrectiveWeights : public ::testing::TestWithParam<const char*> {};

TEST_P(CorrectiveWeights, ZeroWeightRowsAreRowsThatAreNotThere) {
  const bool binary = std::string(GetParam()) == "binary";
  const std::size_t n = 300;
  Stumps s = make_setup(n, 1.0);
  s.model.task = GetParam();
  s.model.corrective_blocks = 4;
  s.model.corrective_lambda = 0.5;
  s.model.corrective_audit_fraction = 0.2;
  s.model.corrective_min_rel_improve = 0.0;
  s.model.base_score = binary ? 0.0 : 0.5;
  std::mt19937 gen(8);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> w(n);
  std::vector<uint32_t> kept;
  for (uint32_t r = 0; r < n; ++r) {
    // The ensemble's output times 1.6, plus noise.
    const double f = s.model.base_score + 1.6 * (s.y[r] - 0.5);
    s.y[r] = binary ? (unit(gen) < 1.0 / (1.0 + std::exp(-3.0 * f)) ? 1.0 : 0.0)
                    : f + 0.3 * (unit(gen) - 0.5);
    w[r] = r % 5 == 1 ? 0.0 : 0.5 + 0.5 * static_cast<double>(r % 3);
    if (w[r] > 0.0) kept.push_back(r);
  }
  const auto refit = [&](Stumps c, const std::vector<double>& weights) {
    refit_corrective_blocks(c.model, c.binned, c.x, c.x.size(), 1, c.y, std::nullopt, nullptr,
                            weights);
    return c.model.dart_tree_weights;
  };
  const std::vector<double> weighted = refit(s, w);
  ASSERT_EQ(weighted.size(), 16u);  // the audit passes
  EXPECT_NE(weighted, refit(s, std::vector<double>(n, 1.0)));  // the weights matter
  Stumps relabelled = s;
  for (uint32_t r = 0; r < n; ++r) {
    if (w[r] == 0.0) relabelled.y[r] = binary ? 1.0 - s.y[r] : -20.0;
  }
  EXPECT_EQ(refit(relabelled, w), weighted);

  s.model.corrective_audit_fraction = 0.0;
  Stumps alone = s;
  alone.binned = testing_refine::rows_of(s.binned, kept);
  alone.x = testing_refine::entries_at(s.x, kept);
  alone.y = testing_refine::entries_at(s.y, kept);
  EXPECT_EQ(refit(s, w), refit(alone, testing_refine::entries_at(w, kept)));
}

INSTANTIATE_TEST_SUITE_P(Tasks, CorrectiveWeights, ::testing::Values("binary", "regression"));

TEST(FitBlockWeights, FailedSolveGivesNothingAndTooFewRowsToo) {
  // Two columns; a negative penalty makes the system indefinite, so the dense solve refuses it.
  const std::vector<double> c = {1, 0, 0, 1, 1, 1, 2, 1};
  const std::vector<double> e = {1, 2, 3, 4};
  EXPECT_TRUE(fit_block_weights_regression(c, e, RowSelection{}, 2, 0.0).has_value());
  EXPECT_FALSE(fit_block_weights_regression(c, e, RowSelection{}, 2, -5.0).has_value());
  EXPECT_FALSE(
      fit_block_weights_regression(std::span(c).first(4), std::span(e).first(2), RowSelection{},
                                   2, 0.0)
          .has_value());
  const std::vector<double> starts(4, 0.0), labels = {0, 1, 0, 1};
  EXPECT_FALSE(fit_block_weights_binary(std::span(c).first(4), std::span(starts).first(2),
                                        labels, RowSelection{}, 2, 1.0)
                   .has_value());
}

// The regression's ridge is lambda times the mean diagonal of the blocks' normal matrix: the
// weights do not move when labels and trees are on another scale (powers of 2: to the bit), and
// one block's weight is sum c e / ((1 + lambda) sum c^2), the solve's 1e-12 apart.
TEST(FitBlockWeights, RegressionRidgeScalesWithTheMeanDiagonal) {
  const std::vector<double> c = {1, 0.5, 0.2, 1, 1, 1, 2, 1, -1, 0.3};  // five rows, two blocks
  const std::vector<double> e = {1, 2, 3, 4, -1};
  for (const double lambda : {0.5, 3.0}) {
    const auto w = fit_block_weights_regression(c, e, RowSelection{}, 2, lambda);
    ASSERT_TRUE(w.has_value());
    for (const double scale : {1.0 / 1024.0, 1024.0}) {
      std::vector<double> cs = c, es = e;
      for (double& v : cs) v *= scale;
      for (double& v : es) v *= scale;
      EXPECT_EQ(fit_block_weights_regression(cs, es, RowSelection{}, 2, lambda), w)
          << lambda << " " << scale;
    }
    const std::vector<double> c1 = {1, 2, 3}, e1 = {2, 3, 7};
    const auto w1 = fit_block_weights_regression(c1, e1, RowSelection{}, 1, lambda);
    ASSERT_TRUE(w1.has_value());
    EXPECT_NEAR((*w1)[0], 29.0 / (14.0 * (1.0 + lambda)), 1e-12) << lambda;
  }
}

TEST(BlockLosses, WeightedMarginsAndSelections) {
  const std::vector<double> c = {1.0, 2.0};  // two rows, one block
  const std::vector<double> starts = {0.0, 0.0}, labels = {1.0, 0.0};
  const std::vector<double> w = {0.5};
  const auto all = block_logloss(c, starts, labels, w, RowSelection{});
  EXPECT_TRUE(all.first);
  EXPECT_NEAR(all.second, std::log(1.0 + std::exp(-0.5)) + std::log(1.0 + std::exp(1.0)), 1e-15);
  const std::vector<uint64_t> folds = {0, 1};
  const auto none = block_logloss(c, starts, labels, w,
                                  RowSelection{RowSelection::Kind::kInFold, 2, folds});
  EXPECT_FALSE(none.first);
  EXPECT_EQ(block_sse(c, starts, labels, w).second, 0.25 + 1.0);
}

// A row's loss is ln(1 + exp(-m)) as written (ln(1 + exp(m)) for a negative label), not log1p:
// to the last bit on margins 5.3, 12.5 (positive labels) and -3.3 (negative label), where the two
// forms differ.
TEST(BlockLosses, RowLossIsTheLogOfOnePlusTheExponential) {
  const std::vector<double> c = {0.3, 0.5, -0.3};  // three rows, one block of weight 1
  const std::vector<double> starts = {5.0, 12.0, -3.0}, labels = {1.0, 1.0, 0.0};
  const std::vector<double> w = {1.0};
  const double m[3] = {5.0 + 1.0 * 0.3, 12.0 + 1.0 * 0.5, -3.0 + 1.0 * -0.3};
  const double expected = std::log(1.0 + std::exp(-m[0])) + std::log(1.0 + std::exp(-m[1])) +
                          std::log(1.0 + std::exp(m[2]));
  ASSERT_NE(expected, std::log1p(std::exp(-m[0])) + std::log1p(std::exp(-m[1])) +
                          std::log1p(std::exp(m[2])));
  const auto got = block_logloss(c, starts, labels, w, RowSelection{});
  EXPECT_TRUE(got.first);
  EXPECT_EQ(got.second, expected);
}

}  // namespace
}  // namespace varnolt
