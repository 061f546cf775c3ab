// objectives_test.cpp: gradients, hessians and losses of every task against hand computations,
// the ranking term's exact and histogram paths, and the softmax.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Derivs {
  std::vector<double> g, h;
};

Derivs run(const VarnoltModel& model, const std::vector<double>& y, const std::vector<double>& f) {
  Derivs d{std::vector<double>(y.size(), -7.0), std::vector<double>(y.size(), -7.0)};
  compute_gradients(model, y, f, d.g, d.h);
  return d;
}

VarnoltModel with_task(const std::string& task) {
  VarnoltModel m;
  m.task = task;
  return m;
}

// One row's expected derivatives for a task configuration.
struct RowCase {
  const char* name;
  std::string task;
  double huber_delta;
  std::vector<double> class_weights;
  double focus_gamma;
  double f, y, g, h;
};

class RowDerivatives : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowDerivatives, MatchHandComputation) {
  const RowCase& c = GetParam();
  VarnoltModel m = with_task(c.task);
  m.huber_delta = c.huber_delta;
  m.class_weights = c.class_weights;
  m.binary_focus_gamma = c.focus_gamma;
  const Derivs d = run(m, {c.y}, {c.f});
  if (std::isnan(c.g)) {
    EXPECT_TRUE(std::isnan(d.g[0]) && std::isnan(d.h[0]));
    return;
  }
  EXPECT_NEAR(d.g[0], c.g, 1e-12 * std::max(1.0, std::fabs(c.g)));
  EXPECT_NEAR(d.h[0], c.h, 1e-12 * std::max(1e-16, std::fabs(c.h)));
}

const double kLn9 = std::log(9.0);  // logistic(ln 9) = 0.9

INSTANTIATE_TEST_SUITE_P(
    Tasks, RowDerivatives,
    ::testing::Values(
        RowCase{"squared", "regression", 0.0, {}, 0, 1.5, 1.0, 0.5, 1.0},
        RowCase{"huber_inside", "regression", 1.0, {}, 0, 0.5, 0.0, 0.5, 1.0},
        RowCase{"huber_edge_pos", "regression", 1.0, {}, 0, 1.0, 0.0, 1.0, 1.0},
        RowCase{"huber_edge_neg", "regression", 1.0, {}, 0, -1.0, 0.0, -1.0, 1.0},
        RowCase{"huber_outside", "regression", 1.0, {}, 0, -3.0, 0.0, -1.0, 1.0 / 3.0},
        RowCase{"huber_nan_residual", "regression", 1.0, {}, 0, kNaN, 0.0, kNaN, kNaN},
        RowCase{"huber_nan_delta_is_squared", "regression", kNaN, {}, 0, 5.0, 0.0, 5.0, 1.0},
        RowCase{"other_task_ignores_huber", "multiclass", 1.0, {}, 0, 5.0, 0.0, 5.0, 1.0},
        RowCase{"poisson", "poisson", 0.0, {}, 0, 0.0, 2.0, -1.0, 1.0},
        RowCase{"poisson_capped", "poisson", 0.0, {}, 0, 40.0, 3.0, 1e15 - 3.0, 1e15},
        RowCase{"poisson_floor", "poisson", 0.0, {}, 0, -800.0, 0.0, 0.0, 1e-16},
        RowCase{"binary_pos", "binary", 0.0, {}, 0, 0.0, 1.0, -0.5, 0.25},
        RowCase{"binary_neg", "binary", 0.0, {}, 0, 0.0, 0.0, 0.5, 0.25},
        RowCase{"binary_soft_label", "binary", 0.0, {}, 0, 0.0, 0.7, -0.2, 0.25},
        RowCase{"binary_one_weight_ignored", "binary", 0.0, {3.0}, 0, 0.0, 1.0, -0.5, 0.25},
        RowCase{"binary_weight_pos", "binary", 0.0, {0.0, 2.0}, 0, 0.0, 1.0, -1.0, 0.5},
        RowCase{"binary_zero_weight_is_one", "binary", 0.0, {0.0, 2.0}, 0, 0.0, 0.0, 0.5, 0.25},
        RowCase{"binary_nan_weight", "binary", 0.0, {kNaN, 4.0}, 0, 0.0, 0.0, 0.5, 0.25},
        RowCase{"binary_inf_weight", "binary", 0.0, {3.0, kInf}, 0, 0.0, 1.0, -0.5, 0.25},
        RowCase{"binary_extra_weights", "binary", 0.0, {3.0, 1.0, 9.0}, 0, 0.0, 0.0, 1.5, 0.75},
        RowCase{"focal_pos_well_classified", "binary", 0.0, {}, 2.0, kLn9, 1.0, -0.1 * 0.04,
                0.09 * 0.04},
        RowCase{"focal_neg_misclassified", "binary", 0.0, {}, 2.0, kLn9, 0.0, 0.9 * 3.24,
                0.09 * 3.24},
        RowCase{"focal_at_half_is_one", "binary", 0.0, {}, 3.0, 0.0, 1.0, -0.5, 0.25},
        // p(1-p) ~ 4e-18 is floored at 1e-16 first, then scaled by the class weight...
        RowCase{"hessian_floor_then_weight", "binary", 0.0, {1.0, 2.0}, 0, 40.0, 1.0,
                2.0 * (logistic(40.0) - 1.0), 2e-16},
        // ...and by a focal factor, which may take it below the floor.
        RowCase{"hessian_floor_then_focal", "binary", 0.0, {}, 1.0, 40.0, 1.0,
                (logistic(40.0) - 1.0) * 2.0 * (1.0 - logistic(40.0)),
                1e-16 * 2.0 * (1.0 - logistic(40.0))}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(HuberDelta, EstimatedFromMedianAbsoluteDeviation) {
  // Residuals 0,1,2,3,4,10: median 2.5, absolute deviations' median 1.5.
  const std::vector<double> f = {0, 1, 2, 3, 4, 10}, y(6, 0.0);
  const double delta = 1.345 * 1.4826 * 1.5;
  EXPECT_NEAR(estimate_huber_delta(y, f, 6), delta, 1e-12);
  VarnoltModel m = with_task("regression");
  m.huber_delta = -1.0;
  const Derivs d = run(m, y, f);
  EXPECT_DOUBLE_EQ(d.g[0], 0.0);
  EXPECT_DOUBLE_EQ(d.h[0], 1.0);
  EXPECT_DOUBLE_EQ(d.g[2], 2.0);  // inside the threshold
  EXPECT_NEAR(d.g[4], delta, 1e-12);  // 4 > delta = 2.99
  EXPECT_NEAR(d.h[4], delta / 4.0, 1e-12);
  EXPECT_NEAR(d.h[5], delta / 10.0, 1e-12);
}

TEST(HuberDelta, DegenerateEstimatesFallBackToSquaredError) {
  VarnoltModel m = with_task("regression");
  m.huber_delta = -1.0;
  // Three finite residuals (the NaN and inf ones are left out): too few.
  const Derivs few = run(m, {0, 0, 0, 0, 0}, {1, 50, -3, kNaN, kInf});
  // Most residuals equal: MAD 0.
  const Derivs flat = run(m, {0, 0, 0, 0, 0}, {2, 2, 2, 2, 100});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(few.h[i], 1.0);
  EXPECT_EQ(few.g[1], 50.0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(flat.h[i], 1.0);
  EXPECT_EQ(flat.g[4], 100.0);
  EXPECT_EQ(estimate_huber_delta(std::vector<double>{}, std::vector<double>{}, 0), 0.0);
}

TEST(HuberDelta, SamplesEveryStrideRowBeyondSixteenThousand) {
  // 20,000 rows give stride 2: only even rows count. Even residuals cycle 0..4 (median 2, MAD 1);
  // the odd rows are huge and would move both medians if they were read.
  const std::size_t n = 20000;
  std::vector<double> y(n, 0.0), f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = i % 2 == 0 ? static_cast<double>((i / 2) % 5) : 1e6;
  EXPECT_NEAR(estimate_huber_delta(y, f, n), 1.345 * 1.4826, 1e-12);
}

// The rank task on small fixtures, each row's pair written out by hand: row i against
// partner[i], p = sigma(f_i - f_partner), g = p - 1 for a positive row (y > 0.5) and p for a
// negative one, h = p (1 - p) floored; -1 marks a fixture of one class, where each row takes the
// plain logistic derivatives sigma(f) - y. Only the row's own margin moves: its partner takes no
// share of the pair. Sample weights multiply each row's own terms as the loop applies them (a
// weight that is 0, negative or NaN counts 0, and such a row still serves as a partner). Class
// weights never apply.
struct RankCase {
  const char* name;
  std::vector<double> y, f, weights;  // weights empty: none
  std::vector<int> partner;
};

void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

class RankOwnSide : public ::testing::TestWithParam<RankCase> {};

TEST_P(RankOwnSide, EachRowTakesItsOwnPairAlone) {
  const RankCase& c = GetParam();
  VarnoltModel m = with_task("rank");
  m.class_weights = {5.0, 3.0};  // never applied to rank
  Derivs d = run(m, c.y, c.f);
  if (!c.weights.empty()) apply_sample_weights(d.g, d.h, c.weights);
  for (std::size_t i = 0; i < c.y.size(); ++i) {
    const int j = c.partner[i];
    const double p = logistic(j < 0 ? c.f[i] : c.f[i] - c.f[static_cast<std::size_t>(j)]);
    const double target = j < 0 ? c.y[i] : (c.y[i] > 0.5 ? 1.0 : 0.0);
    double w = 1.0;
    if (!c.weights.empty()) w = std::isfinite(c.weights[i]) && c.weights[i] > 0 ? c.weights[i] : 0;
    EXPECT_DOUBLE_EQ(d.g[i], (p - target) * w) << "row " << i;
    EXPECT_DOUBLE_EQ(d.h[i], std::max(p * (1.0 - p), 1e-16) * w) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RankOwnSide,
    ::testing::Values(
        // Positives rows 0, 2; negatives rows 1, 3: the partner is entry (i * 2654435761) mod 2
        // of the other class's list, the parity of i. Rows 1 and 2 are each the partner of two
        // rows and still take their own pair's terms alone.
        RankCase{"PartnersByTheHash", {1, 0, 1, 0}, {1.0, 0.5, 0.0, -1.0}, {}, {1, 2, 1, 2}},
        // Both positives pair with the single negative, which pairs with positive number
        // (i * 2654435761) mod 2: the first at i = 2, the second at i = 1.
        RankCase{"TwoPositivesOneNegativeLast", {1, 1, 0}, {0.3, -0.4, 0.9}, {}, {2, 2, 0}},
        RankCase{"TwoPositivesOneNegativeBetween", {1, 0, 0.7}, {0.3, -0.4, 0.9}, {}, {1, 2, 1}},
        // A label of 0.7 is positive and aims at 1; 0.5 is negative and aims at 0.
        RankCase{"GradedLabelsPairAtTheirSide", {0.7, 0.5, 0.2, 1.0}, {0.1, 0.8, -0.3, 0.4}, {},
                 {1, 3, 0, 2}},
        // One class only: the plain logistic derivatives against y itself.
        RankCase{"OnlyPositives", {1, 0.9, 1}, {0.0, 2.0, 60.0}, {}, {-1, -1, -1}},
        RankCase{"OnlyNegatives", {0, 0.2, 0.5}, {-1.0, 0.0, 3.0}, {}, {-1, -1, -1}},
        // Pairs far apart reach the hessian floor.
        RankCase{"FloorFarApart", {1, 0}, {40.0, -40.0}, {}, {1, 0}},
        // Weights of 0, NaN and below 0 zero their rows' own terms alone: row 1 (weight 0) is the
        // partner of rows 0 and 2, which keep their full terms.
        RankCase{"ZeroNaNAndNegativeWeights", {1, 0, 1, 0}, {1.0, 0.5, 0.0, -1.0},
                 {2.0, 0.0, kNaN, -1.0}, {1, 2, 1, 2}},
        RankCase{"WeightsOfOneClass", {1, 1}, {0.5, -0.5}, {0.0, 3.0}, {-1, -1}}),
    [](const ::testing::TestParamInfo<RankCase>& param_info) { return param_info.param.name; });

TEST(BinaryRankingTerm, ExactPathHandComputed) {
  // One positive (f = 1) and two negatives (f = 0, 2), T = 0.5, alpha = 0.6; values from a separate
  // script evaluation of the pair sums.
  VarnoltModel m = with_task("binary");
  m.rank_mix_alpha = 0.6;
  m.rank_pair_temperature = 0.5;
  const Derivs d = run(m, {1, 0, 0}, {1.0, 0.0, 2.0});
  EXPECT_NEAR(d.g[0], -0.707576568547998, 1e-14);
  EXPECT_NEAR(d.h[0], 0.3306293782650085, 1e-14);
  EXPECT_NEAR(d.g[1], 0.34304350642654124, 1e-14);
  EXPECT_NEAR(d.h[1], 0.3519846049684159, 1e-14);
  EXPECT_NEAR(d.g[2], 1.4092753247646117, 1e-14);
  EXPECT_NEAR(d.h[2], 0.2939820391298183, 1e-14);
}

TEST(BinaryRankingTerm, OneClassEqualsPlainWeightedFocalBranch) {
  VarnoltModel plain = with_task("binary");
  plain.class_weights = {2.0, 3.0};
  plain.binary_focus_gamma = 1.5;
  VarnoltModel mixed = plain;
  mixed.rank_mix_alpha = 0.7;
  const std::vector<double> y = {0, 0, 0.2, 0}, f = {-1.0, 0.3, 2.0, 7.0};
  const Derivs a = run(plain, y, f), b = run(mixed, y, f);
  EXPECT_EQ(a.g, b.g);
  EXPECT_EQ(a.h, b.h);
}

// Pair-average derivatives of the ranking surrogate written directly from its definition.
Derivs naive_ranking_term(const std::vector<double>& y, const std::vector<double>& f, double t) {
  const std::size_t n = y.size();
  Derivs d{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  double n_pos = 0, n_neg = 0;
  for (double v : y) (v > 0.5 ? n_pos : n_neg) += 1;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (!(y[i] > 0.5) || y[j] > 0.5) continue;
      const double o = logistic((f[i] - f[j]) / t);
      d.g[i] += (o - 1.0) / t / n_neg;
      d.h[i] += o * (1 - o) / (t * t) / n_neg;
      d.g[j] += (1.0 - o) / t / n_pos;
      d.h[j] += o * (1 - o) / (t * t) / n_pos;
    }
  }
  return d;
}

TEST(BinaryRankingTerm, ExactUpToTwoMillionPairsHistogramBeyond) {
  VarnoltModel m = with_task("binary");
  m.rank_mix_alpha = 1.0;  // pair terms only
  m.rank_pair_temperature = 1.0;
  for (const auto& [n_pos, expect_exact] : {std::pair<std::size_t, bool>{1414, true},
                                           std::pair<std::size_t, bool>{1415, false}}) {
    const std::size_t n = n_pos + 1414;
    std::vector<double> y(n), f(n);
    Rng rng(4);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = i < n_pos ? 1.0 : 0.0;
      f[i] = 3.0 * rng.gen_float() - 1.5;
    }
    const Derivs got = run(m, y, f);
    const Derivs ref = naive_ranking_term(y, f, 1.0);
    double max_diff = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      max_diff = std::max(max_diff, std::fabs(got.g[i] - ref.g[i]));
    }
    if (expect_exact) {
      EXPECT_LT(max_diff, 1e-12) << n_pos;
    } else {
      // Margins snapped to bin centres (width 3/255): close, but visibly not exact.
      EXPECT_GT(max_diff, 1e-9) << n_pos;
      EXPECT_LT(max_diff, 5e-3) << n_pos;
    }
  }
}

// The exact ranking term as one serial double loop, positives outer and negatives inner, both in
// row order, then the mixing pass: the order every sum of the objective must keep.
Derivs serial_exact_ranking(const VarnoltModel& m, const std::vector<double>& y,
                            const std::vector<double>& f) {
  const std::size_t n = y.size();
  const double inv_t = 1.0 / nan_max(m.rank_pair_temperature, 0.05);
  const double inv_t2 = inv_t * inv_t;
  std::vector<uint32_t> pos, neg;
  for (std::size_t i = 0; i < n; ++i) (y[i] > 0.5 ? pos : neg).push_back(static_cast<uint32_t>(i));
  const double n_pos = static_cast<double>(pos.size()), n_neg = static_cast<double>(neg.size());
  std::vector<double> a_g(n, 0.0), a_h(n, 0.0);
  for (const uint32_t i : pos) {
    double t = 0.0, s = 0.0;
    for (const uint32_t j : neg) {
      const double o = sigmoid50((f[i] - f[j]) * inv_t);
      const double curv = nan_max(o * (1.0 - o), 1e-16);
      a_g[j] += 1.0 - o;
      a_h[j] += curv;
      s += curv;
      t += o - 1.0;
    }
    a_g[i] = t * inv_t / n_neg;
    a_h[i] = nan_max(s * inv_t2 / n_neg, 1e-16);
  }
  for (const uint32_t j : neg) {
    a_g[j] = a_g[j] * inv_t / n_pos;
    a_h[j] = nan_max(a_h[j] * inv_t2 / n_pos, 1e-16);
  }
  const ClassWeights w = binary_class_weights(m);
  const double alpha = m.rank_mix_alpha;
  Derivs d{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double p = sigmoid50(f[i]);
    const bool positive = y[i] > 0.5;
    const double weight =
        (positive ? w.positive : w.negative) * focal_factor(p, positive, m.binary_focus_gamma);
    d.g[i] = (alpha * a_g[i] + (1.0 - alpha) * (p - y[i])) * weight;
    d.h[i] = weight * nan_max(alpha * a_h[i] + (1.0 - alpha) * nan_max(p * (1.0 - p), 1e-16),
                              1e-16);
  }
  return d;
}

struct ExactRankingCase {
  const char* name;
  std::size_t n;
  double positive_rate;
  double temperature;
  bool odd_margins;  // NaN, infinite and far-out margins among the rows
};

class ExactRankingOnPool : public ::testing::TestWithParam<ExactRankingCase> {};

TEST_P(ExactRankingOnPool, SerialLoopBitsOnOneAndManyThreads) {
  const ExactRankingCase& c = GetParam();
  VarnoltModel m = with_task("binary");
  m.rank_mix_alpha = 0.7;
  m.rank_pair_temperature = c.temperature;
  m.class_weights = {1.5, 0.8};
  m.binary_focus_gamma = 0.5;
  std::vector<double> y(c.n), f(c.n);
  Rng rng(31);
  for (std::size_t i = 0; i < c.n; ++i) {
    y[i] = rng.gen_float() < c.positive_rate ? 1.0 : 0.0;
    f[i] = 6.0 * rng.gen_float() - 3.0;
  }
  y[0] = 1.0;
  y[1] = 0.0;
  if (c.odd_margins) {
    f[2] = kNaN;
    f[3] = kInf;
    f[4] = -kInf;
    f[5] = 400.0;
    f[6] = -400.0;
  }
  const Derivs want = serial_exact_ranking(m, y, f);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    const Derivs got = with_pool(threads, [&] { return run(m, y, f); });
    EXPECT_EQ(std::memcmp(want.g.data(), got.g.data(), c.n * sizeof(double)), 0) << threads;
    EXPECT_EQ(std::memcmp(want.h.data(), got.h.data(), c.n * sizeof(double)), 0) << threads;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExactRankingOnPool,
    ::testing::Values(ExactRankingCase{"two_rows", 2, 0.5, 1.0, false},
                      ExactRankingCase{"few_rows_odd_margins", 9, 0.5, 0.3, true},
                      // Positives and negatives both beyond one task's block, not multiples of it.
                      ExactRankingCase{"blocks_with_remainders", 1301, 0.37, 0.7, true},
                      ExactRankingCase{"few_positives", 3000, 0.01, 2.0, false},
                      ExactRankingCase{"near_the_pair_limit", 2828, 0.5, 0.05, false}),
    [](const ::testing::TestParamInfo<ExactRankingCase>& i) { return std::string(i.param.name); });

TEST(BinaryRankingTerm, HistogramWithAllMarginsZeroUsesMiddleBin) {
  // Range falls back to -1..1, every row in bin 128: every pair logistic is the same value.
  VarnoltModel m = with_task("binary");
  m.rank_mix_alpha = 1.0;
  const std::size_t n_pos = 1415, n = n_pos + 1414;
  std::vector<double> y(n), f(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) y[i] = i < n_pos ? 1.0 : 0.0;
  f[5] = kInf;  // non-finite margins also go to the middle bin (and do not widen the range)
  const Derivs d = run(m, y, f);
  for (std::size_t i : {std::size_t{0}, std::size_t{5}}) {
    EXPECT_DOUBLE_EQ(d.g[i], -0.5);
    EXPECT_DOUBLE_EQ(d.h[i], 0.25);
  }
  EXPECT_DOUBLE_EQ(d.g[n - 1], 0.5);
  EXPECT_DOUBLE_EQ(d.h[n - 1], 0.25);
}

TEST(Gradients, ParallelChunksMatchSerialBits) {
  const std::size_t n = 10000;
  std::vector<double> y(n), f(n);
  Rng rng(8);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = rng.gen_float() < 0.3 ? 1.0 : 0.0;
    f[i] = 6.0 * rng.gen_float() - 3.0;
  }
  for (const char* task : {"binary", "regression", "poisson"}) {
    VarnoltModel m = with_task(task);
    m.huber_delta = -1.0;
    m.class_weights = {1.0, 3.0};
    m.binary_focus_gamma = 0.5;
    const Derivs one = with_pool(1, [&] { return run(m, y, f); });
    const Derivs many = with_pool(8, [&] { return run(m, y, f); });
    EXPECT_EQ(std::memcmp(one.g.data(), many.g.data(), n * sizeof(double)), 0) << task;
    EXPECT_EQ(std::memcmp(one.h.data(), many.h.data(), n * sizeof(double)), 0) << task;
    // And the chunked rows use the one-row formula.
    const Derivs single = run(m, {y[9999]}, {f[9999]});
    if (std::string(task) == "binary") {
      EXPECT_EQ(one.g[9999], single.g[0]);
      EXPECT_EQ(one.h[9999], single.h[0]);
    }
  }
}

// Row-local gradients written range by range (ranges of different lengths, written in a scattered
// order) give the bits of compute_gradients for every row-local setting; the settings whose
// gradients depend on other rows have none.
struct RowLocalCase {
  const char* name;
  std::string task;
  double huber_delta;
  std::vector<double> class_weights;
  double focus_gamma;
  double rank_mix_alpha;
  bool row_local;
};

class RowLocalGradients : public ::testing::TestWithParam<RowLocalCase> {};

TEST_P(RowLocalGradients, RangesGiveTheBitsOfTheWholePass) {
  const RowLocalCase& c = GetParam();
  VarnoltModel m = with_task(c.task);
  m.huber_delta = c.huber_delta;
  m.class_weights = c.class_weights;
  m.binary_focus_gamma = c.focus_gamma;
  m.rank_mix_alpha = c.rank_mix_alpha;
  const std::optional<RowGradients> rows = RowGradients::of(m);
  ASSERT_EQ(rows.has_value(), c.row_local);
  if (!rows) return;
  const std::size_t n = 9000;
  std::vector<double> y(n), f(n);
  Rng rng(12);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = rng.gen_float();
    y[i] = c.task == "binary" ? (u < 0.4 ? 1.0 : 0.0) : 4.0 * u;
    f[i] = 8.0 * rng.gen_float() - 4.0;
  }
  f[17] = kNaN;
  f[18] = 800.0;
  f[19] = -800.0;
  const Derivs whole = run(m, y, f);
  Derivs ranges{std::vector<double>(n, -7.0), std::vector<double>(n, -7.0)};
  const std::size_t cuts[] = {0, 1, 700, 701, 4096, 8999, 9000};
  for (std::size_t k = std::size(cuts) - 1; k-- > 0;) {
    rows->write(y, f, ranges.g, ranges.h, cuts[k], cuts[k + 1]);
  }
  EXPECT_EQ(std::memcmp(whole.g.data(), ranges.g.data(), n * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(whole.h.data(), ranges.h.data(), n * sizeof(double)), 0);
  EXPECT_THROW(rows->write(y, f, ranges.g, ranges.h, 8000, n + 1), InternalFailure);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RowLocalGradients,
    ::testing::Values(RowLocalCase{"binary_unit", "binary", 0.0, {}, 0.0, 0.0, true},
                      RowLocalCase{"binary_weighted", "binary", 0.0, {1.0, 3.0}, 0.0, 0.0, true},
                      RowLocalCase{"binary_focus", "binary", 0.0, {}, 0.5, 0.0, true},
                      RowLocalCase{"binary_pair_terms", "binary", 0.0, {}, 0.0, 0.3, false},
                      RowLocalCase{"poisson", "poisson", 0.0, {}, 0.0, 0.0, true},
                      RowLocalCase{"squared", "regression", 0.0, {}, 0.0, 0.0, true},
                      RowLocalCase{"huber_fixed", "regression", 1.5, {}, 0.0, 0.0, true},
                      RowLocalCase{"huber_nan_is_squared", "regression", kNaN, {}, 0.0, 0.0, true},
                      RowLocalCase{"huber_estimated", "regression", -1.0, {}, 0.0, 0.0, false},
                      RowLocalCase{"other_task_squared", "multiclass", 1.0, {}, 0.0, 0.0, true},
                      RowLocalCase{"rank", "rank", 0.0, {}, 0.0, 0.0, false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Gradients, ShortOutputsAreInternalFailures) {
  VarnoltModel m;
  std::vector<double> y(4, 0.0), f(4, 0.0), g(3), h(4);
  EXPECT_THROW(compute_gradients(m, y, f, g, h), InternalFailure);
  std::vector<double> short_f(3);
  g.resize(4);
  EXPECT_THROW(compute_gradients(m, y, short_f, g, h), InternalFailure);
  // n = 0 writes nothing and accepts empty outputs.
  EXPECT_NO_THROW(compute_gradients(m, {}, {}, {}, {}));
}

struct LossCase {
  const char* name;
  std::string task, metric;
  std::vector<double> y, f;
  double expected;
};

class Losses : public ::testing::TestWithParam<LossCase> {};

TEST_P(Losses, MatchHandComputation) {
  const LossCase& c = GetParam();
  VarnoltModel m = with_task(c.task);
  m.eval_metric = c.metric;
  const double got = validation_loss(m, c.y, c.f, c.y.size());
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got));
  } else {
    EXPECT_NEAR(got, c.expected, 1e-12);
  }
}

const double kLn2 = std::log(2.0);

INSTANTIATE_TEST_SUITE_P(
    Metrics, Losses,
    ::testing::Values(
        LossCase{"auc_ties", "binary", "auc", {1, 0, 1}, {0.1, 0.1, 0.2}, 0.25},
        LossCase{"auc_upper_case", "binary", "AUC", {1, 0, 1}, {0.1, 0.1, 0.2}, 0.25},
        LossCase{"auc_mixed_case", "rank", "Roc_Auc", {1, 0, 1}, {0.1, 0.1, 0.2}, 0.25},
        LossCase{"one_minus_auc", "binary", "1-AUC", {1, 0, 1}, {0.1, 0.1, 0.2}, 0.25},
        // Groups compare with their first margin: {0, 0.8e-12} tie, 1.6e-12 starts a new group.
        LossCase{"tie_groups_not_chained", "binary", "auc", {1, 0, 0}, {0.0, 0.8e-12, 1.6e-12},
                 0.75},
        LossCase{"auc_perfect", "binary", "auc", {0, 0, 1, 1}, {-2, -1, 1, 2}, 0.0},
        LossCase{"auc_reversed", "binary", "auc", {1, 1, 0, 0}, {-2, -1, 1, 2}, 1.0},
        LossCase{"auc_one_class_is_logloss", "binary", "auc", {1, 1}, {0.0, 0.0}, kLn2},
        LossCase{"auc_trailing_blank_is_logloss", "binary", "auc ", {1, 0}, {0.0, 0.0}, kLn2},
        LossCase{"auto_is_logloss", "binary", "auto", {1, 0}, {0.0, 0.0}, kLn2},
        LossCase{"logloss_clamped", "binary", "auto", {0}, {1000.0}, 34.53957599234088},
        LossCase{"logloss_soft_label", "binary", "auto", {0.5}, {0.0}, kLn2},
        LossCase{"poisson_deviance", "poisson", "auto", {0, 2}, {0.0, 0.0}, 1.3862943611198906},
        LossCase{"poisson_exact_fit", "poisson", "auto", {2}, {kLn2}, 0.0},
        LossCase{"mse", "regression", "auc", {0, 0}, {1.0, -2.0}, 2.5},
        LossCase{"other_task_mse", "multiclass", "auto", {1}, {4.0}, 9.0},
        LossCase{"empty_logloss", "binary", "auto", {}, {}, kNaN},
        LossCase{"empty_auc", "binary", "auc", {}, {}, kNaN},
        LossCase{"empty_mse", "regression", "auto", {}, {}, kNaN}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The log loss takes one logarithm per row when the label is exactly 0 or 1, and on many rows
// computes the terms on the pool: the mean must keep the bits of the two-term sum in row order,
// over margins from the clamped ends to the middle, in pools of 1 and 8.
TEST(Losses, LogLossKeepsTheTwoTermBits) {
  VarnoltModel m = with_task("binary");
  for (const std::size_t n : {std::size_t{400}, std::size_t{9000}}) {
    std::vector<double> y, f;
    for (std::size_t i = 0; i < n; ++i) {
      y.push_back(i % 5 == 4 ? -0.0 : static_cast<double>(i % 2));
      f.push_back(i % 7 == 0 ? (i % 2 ? 800.0 : -800.0) : std::sin(0.37 * i) * 40.0);
    }
    y.back() = 0.25;  // a soft label keeps both terms
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double p = clamp_nan_pass(sigmoid(f[j]), 1e-15, 0.999999999999999);
      sum += y[j] * std::log(p) + (1.0 - y[j]) * std::log(1.0 - p);
    }
    const uint64_t expect = std::bit_cast<uint64_t>(-sum / static_cast<double>(n));
    for (const std::size_t threads : {1, 8}) {
      const double got = with_pool(threads, [&] { return validation_loss(m, y, f, n); });
      EXPECT_EQ(std::bit_cast<uint64_t>(got), expect) << n << " rows, " << threads << " threads";
    }
  }
}

TEST(Losses, AucWithNaNMarginsTerminatesInRange) {
  VarnoltModel m = with_task("binary");
  m.eval_metric = "auc";
  std::vector<double> y(60), f(60);
  for (std::size_t i = 0; i < 60; ++i) {
    y[i] = i % 3 == 0 ? 1.0 : 0.0;
    f[i] = i % 4 == 0 ? kNaN : std::sin(static_cast<double>(i));
  }
  const double loss = validation_loss(m, y, f, 60);
  EXPECT_GE(loss, 0.0);
  EXPECT_LE(loss, 1.0);
}

TEST(Losses, EvaluatesOnlyFirstNRows) {
  VarnoltModel m = with_task("regression");
  const std::vector<double> y = {0, 0, 0}, f = {1, 3, 100};
  EXPECT_DOUBLE_EQ(validation_loss(m, y, f, 2), 5.0);
  EXPECT_THROW(validation_loss(m, std::span<const double>(y).first(1), f, 2), InternalFailure);
}

TEST(Softmax, RowsAndTemperature) {
  const std::vector<double> margins = {0.0, std::log(4.0), 1000.0, 1000.0, -kInf, 3.0};
  std::vector<double> out(6);
  softmax_rows(margins, out, 3, 2);
  EXPECT_NEAR(out[0], 0.2, 1e-15);
  EXPECT_NEAR(out[1], 0.8, 1e-15);
  EXPECT_EQ(out[2], 0.5);  // no overflow: the row maximum is subtracted
  EXPECT_EQ(out[4], 0.0);
  EXPECT_EQ(out[5], 1.0);

  std::vector<double> tempered(6);
  softmax_rows_tempered(margins, tempered, 3, 2, 1.0000000001);
  EXPECT_EQ(tempered, out);
  softmax_rows_tempered(margins, tempered, 1, 2, 2.0);
  EXPECT_NEAR(tempered[0], 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(tempered[1], 2.0 / 3.0, 1e-15);
}

TEST(Softmax, EmptyShapesWriteNothing) {
  std::vector<double> untouched(2, -1.0);
  softmax_rows(std::vector<double>{}, untouched, 0, 2);
  softmax_rows_tempered(std::vector<double>{}, untouched, 2, 0, 3.0);
  EXPECT_EQ(untouched, (std::vector<double>{-1.0, -1.0}));
  EXPECT_THROW(softmax_rows(std::vector<double>{1.0}, untouched, 1, 2), InternalFailure);
}

}  // namespace
}  // namespace varnolt
