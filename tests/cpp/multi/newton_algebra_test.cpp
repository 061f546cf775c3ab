// newton_algebra_test.cpp: the K-class Newton algebra against hand-worked values and an
// independent dense solver.
#include "multi/newton_algebra.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "multi/multi_fixture.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct DirectionCase {
  const char* name;
  std::vector<double> g, h;
  double lambda;
  std::vector<double> expected;
};

class DiagonalDirection : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(DiagonalDirection, MatchesHandWorkedVector) {
  const DirectionCase& c = GetParam();
  const std::vector<double> u = diagonal_direction(c.g, c.h, c.lambda);
  ASSERT_EQ(u.size(), c.expected.size());
  for (std::size_t k = 0; k < u.size(); ++k) EXPECT_NEAR(u[k], c.expected[k], 1e-4) << k;
}

const double s43 = std::sqrt(4.0 / 3.0);
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagonalDirection,
    ::testing::Values(
        DirectionCase{"one_class", {3.0}, {1.0}, 1.0, {1.0}},
        // Every |g_k| ties at 0: the last class takes the one-vs-rest +1.
        DirectionCase{"all_zero_k4",
                      {0, 0, 0, 0},
                      {1, 1, 1, 1},
                      1.0,
                      {-1 / 3.0 / s43, -1 / 3.0 / s43, -1 / 3.0 / s43, 1 / s43}},
        DirectionCase{"equal_k2", {1, 1}, {1, 1}, 0.0, {-1 / std::sqrt(2.0), 1 / std::sqrt(2.0)}},
        DirectionCase{"one_hot", {2, 0, 0}, {1, 1, 1}, 0.0, {-0.8165, 0.4082, 0.4082}},
        // A NaN denominator counts as 1e-12: class 0 dominates the direction.
        DirectionCase{"nan_hessian",
                      {1e-9, 0, 0},
                      {std::numeric_limits<double>::quiet_NaN(), 1, 1},
                      0.0,
                      {-0.8165, 0.4082, 0.4082}}),
    testing_multi::CaseName());

TEST(DiagonalDirection, EmptyGradientGivesEmptyDirection) {
  EXPECT_TRUE(diagonal_direction({}, {}, 1.0).empty());
}

// A NaN or infinite gradient gives a NaN norm, which is not "indistinguishable classes": no
// one-vs-rest contrast replaces the non-finite vector.
TEST(DiagonalDirection, NaNGradientGivesANaNDirection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::vector<double>& g : {std::vector<double>{nan, 0, 0},
                                       std::vector<double>{kInf, 1, 0}}) {
    const std::vector<double> h = {1, 1, 1};
    const std::vector<double> u = diagonal_direction(g, h, 1.0);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_TRUE(std::isnan(u[0]));
    for (const double v : u) EXPECT_FALSE(std::isfinite(v));
  }
}

// Plain Gaussian elimination with partial pivoting: the reference for the Cholesky path.
std::vector<double> gauss_solve(std::vector<double> A, std::vector<double> b, std::size_t K) {
  for (std::size_t c = 0; c < K; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < K; ++r) {
      if (std::fabs(A[r * K + c]) > std::fabs(A[p * K + c])) p = r;
    }
    for (std::size_t j = 0; j < K; ++j) std::swap(A[c * K + j], A[p * K + j]);
    std::swap(b[c], b[p]);
    for (std::size_t r = c + 1; r < K; ++r) {
      const double f = A[r * K + c] / A[c * K + c];
      for (std::size_t j = c; j < K; ++j) A[r * K + j] -= f * A[c * K + j];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(K);
  for (std::size_t i = K; i-- > 0;) {
    double s = b[i];
    for (std::size_t j = i + 1; j < K; ++j) s -= A[i * K + j] * x[j];
    x[i] = s / A[i * K + i];
  }
  return x;
}

TEST(NewtonGainTerm, EqualsIndependentSolveOnRandomSoftmaxSystems) {
  Rng rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t K = 2 + rng.gen_range(0, 7);
    const std::size_t rows = 1 + rng.gen_range(0, 30);
    std::vector<double> P(K, 0.0), Q(K * K, 0.0), g(K);
    for (std::size_t r = 0; r < rows; ++r) {
      std::vector<double> p(K);
      double z = 0.0;
      for (double& v : p) z += (v = std::exp(4.0 * rng.gen_float()));
      for (double& v : p) v /= z;
      for (std::size_t i = 0; i < K; ++i) {
        P[i] += p[i];
        for (std::size_t j = 0; j < K; ++j) Q[i * K + j] += p[i] * p[j];
      }
    }
    for (double& v : g) v = 4.0 * rng.gen_float() - 2.0;
    const double lambda = 0.05 + rng.gen_float();
    std::vector<double> A(K * K);
    for (std::size_t i = 0; i < K; ++i) {
      for (std::size_t j = 0; j < K; ++j)
        A[i * K + j] = (i == j ? P[i] + lambda : 0.0) - Q[i * K + j];
    }
    const std::vector<double> x = gauss_solve(A, g, K);
    double expected = 0.0;
    for (std::size_t k = 0; k < K; ++k) expected += g[k] * x[k];
    std::vector<double> sa(K * K), sb(K);
    EXPECT_NEAR(newton_gain_term(g, P, Q, lambda, sa, sb), expected, 1e-9 * (1.0 + expected))
        << "trial " << trial;
    const std::vector<double> xc = cholesky_solve(K, A, g);
    for (std::size_t k = 0; k < K; ++k) EXPECT_NEAR(xc[k], x[k], 1e-9 * (1.0 + std::fabs(x[k])));
  }
}

struct GainTermCase {
  const char* name;
  std::vector<double> g, d, Q;
  double lambda;
  std::size_t scratch_a, scratch_b;
  double expected;
};

class NewtonGainTermCases : public ::testing::TestWithParam<GainTermCase> {};

TEST_P(NewtonGainTermCases, Value) {
  const GainTermCase& c = GetParam();
  std::vector<double> sa(c.scratch_a), sb(c.scratch_b);
  EXPECT_DOUBLE_EQ(newton_gain_term(c.g, c.d, c.Q, c.lambda, sa, sb), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonGainTermCases,
    ::testing::Values(
        // Q = 0: sum of g_k^2 / (d_k + lambda).
        GainTermCase{"no_cross_terms",
                     {1, 2, 3},
                     {1, 2, 3},
                     std::vector<double>(9, 0.0),
                     1.0,
                     9,
                     3,
                     1.0 / 2 + 4.0 / 3 + 9.0 / 4},
        GainTermCase{"first_pivot_fails", {1, 2}, {-2, 0}, {0, 0, 0, 0}, 1.0, 4, 2, 0.0},
        // A ridge below 1e-6 counts as 1e-6; from 1e-6 on it is used as given.
        GainTermCase{"ridge_floor", {1, 2}, {0, 0}, {0, 0, 0, 0}, 0.0, 4, 2, 5e6},
        GainTermCase{"ridge_floor_tiny", {1, 2}, {0, 0}, {0, 0, 0, 0}, 1e-9, 4, 2, 5e6},
        GainTermCase{"ridge_above_floor", {1, 2}, {0, 0}, {0, 0, 0, 0}, 2e-6, 4, 2, 2.5e6},
        GainTermCase{"zero_gradient", {0, 0}, {1, 1}, {0, 0, 0, 0}, 1.0, 4, 2, 0.0},
        GainTermCase{"short_d", {1, 1}, {1}, {0, 0, 0, 0}, 1.0, 4, 2, 0.0},
        GainTermCase{"short_q", {1, 1}, {1, 1}, {0, 0, 0}, 1.0, 4, 2, 0.0},
        GainTermCase{"short_scratch", {1, 1}, {1, 1}, {0, 0, 0, 0}, 1.0, 3, 2, 0.0},
        GainTermCase{"empty", {}, {}, {}, 1.0, 0, 0, 0.0},
        // An indefinite system whose factorisation goes through: the negative form reports 0.
        GainTermCase{"negative_form", {1, 0}, {-5, 1}, {0, 0, 0, 0}, 0.0, 4, 2, 0.0},
        GainTermCase{"infinite_gradient", {kInf, 1}, {1, 1}, {0, 0, 0, 0}, 0.0, 4, 2, 0.0}),
    testing_multi::CaseName());

// The batch against one newton_gain_term call per system, bit for bit: random softmax systems of
// every class count up to 6, among them systems whose factorisation fails at some pivot, with NaN
// or infinite entries, and negative forms, in batches of every fill from 1 to full.
TEST(NewtonGainBatch, EachLaneHasTheBitsOfTheSingleTerm) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  Rng rng(23);
  for (std::size_t K = 1; K <= 6; ++K) {
    NewtonGainBatch batch(K);
    std::vector<double> sa(K * K), sb(K);
    for (int round = 0; round < 40; ++round) {
      const std::size_t fill = 1 + rng.gen_range(0, kGainLanes);
      std::vector<std::vector<double>> gs, ds, qs;
      std::vector<double> lambdas;
      for (std::size_t lane = 0; lane < fill; ++lane) {
        std::vector<double> P(K, 0.0), Q(K * K, 0.0), g(K);
        const std::size_t rows = rng.gen_range(0, 6);
        for (std::size_t r = 0; r < rows; ++r) {
          std::vector<double> p(K);
          double z = 0.0;
          for (double& v : p) z += (v = std::exp(6.0 * rng.gen_float()));
          for (double& v : p) v /= z;
          for (std::size_t i = 0; i < K; ++i) {
            P[i] += p[i];
            for (std::size_t j = 0; j < K; ++j) Q[i * K + j] += p[i] * p[j];
          }
        }
        for (double& v : g) v = 4.0 * rng.gen_float() - 2.0;
        const double u = rng.gen_float();
        const std::size_t at = rng.gen_range(0, K);
        if (u < 0.1) P[at] = -3.0;  // a pivot at or after `at` fails
        if (u >= 0.1 && u < 0.15) Q[at * K + at] = kNaN;
        if (u >= 0.15 && u < 0.2) g[at] = kInf;
        if (u >= 0.2 && u < 0.25) P[at] = kInf;
        double lambda = u < 0.5 ? 1e-9 * rng.gen_float() : rng.gen_float();
        if (u >= 0.25 && u < 0.3) {
          // First pivot (-1 + 1) - (-1e-31) = 1e-31: positive, yet refused.
          lambda = 1.0;
          P[0] = -1.0;
          Q[0] = -1e-31;
        }
        gs.push_back(g);
        ds.push_back(P);
        qs.push_back(Q);
        lambdas.push_back(lambda);
        batch.push(g.data(), P.data(), Q.data(), lambda);
      }
      ASSERT_EQ(batch.size(), fill);
      double got[kGainLanes];
      batch.solve(got);
      EXPECT_EQ(batch.size(), 0u);
      for (std::size_t lane = 0; lane < fill; ++lane) {
        const double want = newton_gain_term(gs[lane], ds[lane], qs[lane], lambdas[lane], sa, sb);
        EXPECT_EQ(std::bit_cast<uint64_t>(got[lane]), std::bit_cast<uint64_t>(want))
            << "K " << K << " round " << round << " lane " << lane << ": " << got[lane]
            << " vs " << want;
      }
    }
  }
}

TEST(NewtonDirection, FallsBackToDiagonalWhenTheFactorisationFails) {
  // d_0 + lambda - Q_00 = 0: the first pivot fails.
  const std::vector<double> g = {2, 0, 0}, d = {0.5, 1, 1}, Q = {0.5, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<double> u = newton_direction(g, d, Q, 0.0);
  const std::vector<double> expected = diagonal_direction(g, d, 0.0);
  ASSERT_EQ(u.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(u[k], expected[k]);
}

TEST(NewtonDirection, OneClassAndShortInputsFallBack) {
  EXPECT_EQ(newton_direction(std::vector<double>{4.0}, std::vector<double>{1.0},
                             std::vector<double>{0.0}, 1.0),
            std::vector<double>{1.0});
  const std::vector<double> g = {1, -1, 0}, d = {1, 2, 3};
  EXPECT_EQ(newton_direction(g, d, std::vector<double>(8, 0.0), 1.0),
            diagonal_direction(g, d, 1.0));
}

TEST(NewtonDirection, IsTheCentredNormalisedSolution) {
  const std::vector<double> g = {1.0, -0.5, -0.5};
  const std::vector<double> d = {2.0, 1.5, 1.5};
  const std::vector<double> Q = {1.0, 0.2, 0.3, 0.2, 0.8, 0.1, 0.3, 0.1, 0.9};
  const double lambda = 0.5;
  std::vector<double> A(9);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j)
      A[i * 3 + j] = (i == j ? d[i] + lambda : 0.0) - Q[i * 3 + j];
  }
  std::vector<double> x = gauss_solve(A, {-1.0, 0.5, 0.5}, 3);
  const double mean = (x[0] + x[1] + x[2]) / 3;
  double norm = 0.0;
  for (double& v : x) {
    v -= mean;
    norm += v * v;
  }
  norm = std::sqrt(norm);
  const std::vector<double> u = newton_direction(g, d, Q, lambda);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(u[k], x[k] / norm, 1e-12);
}

// Four rows, one numeric feature: rows 0, 1 in bin 0 and rows 2, 3 in bin 1; two classes.
struct HonestFixture {
  BinnedData binned = testing_grow::make_binned({{{0, 0, 1, 1}, 2}});
  std::vector<double> grad = {1, 1, -1, -1, -1, -1, 1, 1};
  std::vector<double> hess = std::vector<double>(8, 1.0);
  MultiOutputData data() const { return {binned, grad, hess, {}, 2, 4}; }
};

TEST(HonestSplitGain, RefusedSidesGiveMinusInfinity) {
  HonestFixture fx;
  SplitCandidate c = no_split_candidate(0);
  c.gain = 1.0;
  c.split_bin = 0;
  const std::vector<uint32_t> fit = {0, 2}, score = {1, 3};
  const std::vector<double> G = {0, 0}, H = {2, 2};
  // Child hessian 2 (class-summed) on each side: a bar of 2.5 refuses both.
  EXPECT_EQ(honest_split_gain_multi_output(c, fx.data(), fit, score, G, H, G, H, 1.0, 2.5), -kInf);
  // Every fit row left: the right side is empty.
  c.split_bin = 1;
  EXPECT_EQ(honest_split_gain_multi_output(c, fx.data(), fit, score, G, H, G, H, 1.0, 0.5), -kInf);
  // A non-finite child vector (lambda 0 and an empty right side) with no hessian bar.
  EXPECT_EQ(honest_split_gain_multi_output(c, fx.data(), fit, score, G, H, G, H, 0.0, 0.0), -kInf);
}

TEST(HonestSplitGain, AgreeingHalvesGainAndAFlatSplitGivesAboutZero) {
  HonestFixture fx;
  SplitCandidate c = no_split_candidate(0);
  c.gain = 1.0;
  const std::vector<uint32_t> fit = {0, 2}, score = {1, 3};
  const std::vector<double> G = {0, 0}, H = {2, 2};
  // Children fitted on rows 0 and 2 as (-1/2, 1/2) and (1/2, -1/2), parent 0; on rows 1 and 3
  // each child's loss is 2 x (0.5 x 0.25 - 0.5) = -0.75.
  const double g = honest_split_gain_multi_output(c, fx.data(), fit, score, G, H, G, H, 1.0, 0.5);
  EXPECT_NEAR(g, 1.5, 1e-12);
  // Gradients that do not depend on the feature (and almost no shrinkage): children fitted like
  // the parent, gain about 0.
  HonestFixture flat;
  flat.grad = {1, 1, 1, 1, -1, -1, -1, -1};
  const std::vector<double> Gf = {2, -2};
  EXPECT_NEAR(honest_split_gain_multi_output(c, flat.data(), fit, score, Gf, H, Gf, H, 1e-12, 0.5),
              0.0, 1e-9);
}

// The held-out gain to the last bit, from the loss sum over k of 0.5 H_k v_k^2 + G_k v_k with the
// square taken first. Two classes, rows 0..7, bins 0 0 1 1 0 1 0 1.
TEST(HonestSplitGain, LossTakesHalfTheHessianTimesTheSquaredValue) {
  const BinnedData binned = testing_grow::make_binned({{{0, 0, 1, 1, 0, 1, 0, 1}, 2}});
  const std::vector<double> grad = {-0.24, -0.59, -0.99, -0.44, 0.2,   0.76, 0.66,  0.02,
                                    0.97,  -0.08, 0.67,  -0.18, 0.49,  0.98, -0.39, -0.66};
  const std::vector<double> hess = {0.33, 0.29, 0.21, 0.05, 0.23, 0.24, 0.23, 0.44,
                                    0.31, 0.38, 0.45, 0.39, 0.27, 0.39, 0.34, 0.34};
  const MultiOutputData data{binned, grad, hess, {}, 2, 8};
  const std::vector<uint32_t> fit = {0, 2, 4, 6}, score = {1, 3, 5, 7};
  const double lambda = 0.7;
  // Class sums of a row list, left side (bin 0) only when asked.
  const auto sums = [&](const std::vector<uint32_t>& rows, const std::vector<double>& v,
                        std::size_t k, bool left_only) {
    double s = 0.0;
    for (const uint32_t r : rows) {
      if (!left_only || binned.bin_indices[r] == 0) s += v[k * 8 + r];
    }
    return s;
  };
  double parent = 0.0, left = 0.0, right = 0.0;
  double parent_alt = 0.0, left_alt = 0.0, right_alt = 0.0;  // ((0.5 H) v) v
  for (std::size_t k = 0; k < 2; ++k) {
    const double Gf = sums(fit, grad, k, false), Hf = sums(fit, hess, k, false);
    const double GLf = sums(fit, grad, k, true), HLf = sums(fit, hess, k, true);
    const double t = -Gf / (lambda + Hf);
    const double l = -GLf / (HLf + lambda);
    const double r = -(Gf - GLf) / ((Hf - HLf) + lambda);
    const double Gs = sums(score, grad, k, false), Hs = sums(score, hess, k, false);
    const double GLs = sums(score, grad, k, true), HLs = sums(score, hess, k, true);
    parent += 0.5 * Hs * (t * t) + Gs * t;
    left += 0.5 * HLs * (l * l) + GLs * l;
    right += 0.5 * (Hs - HLs) * (r * r) + (Gs - GLs) * r;
    parent_alt += 0.5 * Hs * t * t + Gs * t;
    left_alt += 0.5 * HLs * l * l + GLs * l;
    right_alt += 0.5 * (Hs - HLs) * r * r + (Gs - GLs) * r;
  }
  const double expected = parent - (left + right);
  ASSERT_NE(expected, parent_alt - (left_alt + right_alt));  // the fixture sees the grouping
  SplitCandidate c = no_split_candidate(0);
  c.split_bin = 0;
  const std::vector<double> G = {sums(fit, grad, 0, false), sums(fit, grad, 1, false)};
  const std::vector<double> H = {sums(fit, hess, 0, false), sums(fit, hess, 1, false)};
  const std::vector<double> Gs = {sums(score, grad, 0, false), sums(score, grad, 1, false)};
  const std::vector<double> Hs = {sums(score, hess, 0, false), sums(score, hess, 1, false)};
  EXPECT_EQ(honest_split_gain_multi_output(c, data, fit, score, G, H, Gs, Hs, lambda, 0.0),
            expected);
}

TEST(LeftClassSums, SumsPerClassTheRowsSentLeft) {
  HonestFixture fx;
  SplitCandidate c = no_split_candidate(0);
  c.split_bin = 0;
  std::vector<double> G(2, 7.0), H(2, 7.0);
  const std::vector<uint32_t> rows = {3, 0, 1};
  left_class_sums(c, fx.data(), rows, G, H);
  EXPECT_EQ(G, (std::vector<double>{2, -2}));
  EXPECT_EQ(H, (std::vector<double>{2, 2}));
}

}  // namespace
}  // namespace varnolt
