// The growers' gain adjustments: penalty, gain prior, blend weight, variance ratio, half-contrast
// shrink, both modes of adjusted_split_gain and the signal gate.
#include "split/gain_adjust.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "split/best_split.hpp"
#include "split/node_histogram.hpp"
#include "split/split_audit.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::make_binned;
using testing::random_column;
using testing::random_vector;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

SplitCandidate numeric_candidate() {
  SplitCandidate c = no_split_candidate(0);
  c.gain = 1.0;
  return c;
}

TEST(SplitPessimismPenalty, WorkedNumbers) {
  const SplitCandidate num = numeric_candidate();
  const double base = 2.5 * (0.35 * std::log(10.0) + 0.5 * std::log(1000.0)) * 0.02;
  // Root, max_depth 1, even split, whole tree: depth factor 2.5, balance factor 1.
  EXPECT_NEAR(split_pessimism_penalty(0, 1, 1000, 100, 100, 10, num, 50, 50, 0.0), base, 1e-12);
  // Balance at its floor 1e-4: factor 1 + 0.25 (100 - 1) = 25.75.
  EXPECT_NEAR(split_pessimism_penalty(0, 1, 1000, 100, 100, 10, num, 1e-4, 100 - 1e-4, 0.0),
              base * 25.75, 1e-9);
  // Prior 4 divides by 1.88.
  EXPECT_NEAR(split_pessimism_penalty(0, 1, 1000, 100, 100, 10, num, 50, 50, 4.0), base / 1.88,
              1e-12);
  // Depth 3 of 10 with prior 0: o = 0.4 and the extra factor 1 + 0.08 * 4 = 1.32.
  const double base3 = (1.5 * 0.16 + 1) * (0.35 * std::log(10.0) + 0.5 * std::log(1000.0)) * 0.02;
  EXPECT_NEAR(split_pessimism_penalty(3, 10, 1000, 100, 100, 10, num, 50, 50, 0.0), base3 * 1.32,
              1e-12);
  // The kind sets the rate; a quarter of the tree's hessian divides by sqrt(0.25).
  SplitCandidate cat = num;
  cat.is_cat = true;
  EXPECT_NEAR(split_pessimism_penalty(0, 1, 1000, 100, 400, 10, cat, 50, 50, 0.0),
              base / 0.02 * 0.027 / 0.5, 1e-12);
  // Unusable inputs: no penalty.
  EXPECT_EQ(split_pessimism_penalty(0, 0, 1000, 100, 100, 10, num, 50, 50, 0.0), 0.0);
  EXPECT_EQ(split_pessimism_penalty(0, 3, 2, 100, 100, 10, num, 50, 50, 0.0), 0.0);
  EXPECT_EQ(split_pessimism_penalty(0, 3, 100, 0.0, 100, 10, num, 0, 0, 0.0), 0.0);
}

TEST(GainPrior, UpdateDecaysOrAppends) {
  const GainPrior start = {{3, 2.0}, {kGainPriorGlobalKey, 1.0}};
  const GainPrior decayed = update_gain_prior(start, 3, -1.0, 1.0);
  ASSERT_EQ(decayed.size(), 2u);
  EXPECT_DOUBLE_EQ(decayed[0].second, 0.65 * 2.0);
  EXPECT_DOUBLE_EQ(decayed[1].second, 0.75 * 1.0);
  EXPECT_EQ(update_gain_prior({}, 5, 1.0, 0.0).size(), 0u);  // no penalty: nothing appended
  const GainPrior grown = update_gain_prior({}, 5, std::expm1(1.5), 1.0);
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_EQ(grown[0].first, 5u);
  EXPECT_NEAR(grown[0].second, 1.5, 1e-9);
  EXPECT_EQ(grown[1].first, kGainPriorGlobalKey);
  // A positive update blends into existing entries: 0.35 new + 0.65 old for the feature, 0.25 new +
  // 0.75 old for the global entry.
  const double delta = std::log1p(3.0 / (2.0 + 1e-12));
  const GainPrior blended = update_gain_prior(start, 3, 3.0, 2.0);
  ASSERT_EQ(blended.size(), 2u);
  EXPECT_EQ(blended[0].second, 0.35 * delta + 0.65 * 2.0);
  EXPECT_EQ(blended[1].second, 0.25 * delta + 0.75 * 1.0);
  const GainPrior capped = update_gain_prior({{5, 4.0}}, 5, 1e30, 1.0);
  EXPECT_EQ(capped[0].second, 4.0);
  EXPECT_EQ(gain_prior_value(grown, 5), grown[0].second);
  EXPECT_EQ(gain_prior_value(grown, 6), 0.0);
}

TEST(AuditBlendWeight, Formula) {
  const SplitCandidate num = numeric_candidate();
  // Root of a depth-4 tree holding all hessian, even split: 0.25 * 0.25 + 0 + 0 + 0.0225.
  EXPECT_NEAR(audit_blend_weight(0, 4, 100, 100, 50, 50, num), 0.0625 + 0.0225, 1e-12);
  SplitCandidate pair = num;
  pair.is_cat_pair = true;
  for (double hl : {1e-6, 10.0, 50.0}) {
    const double w = audit_blend_weight(7, 4, 1, 100, hl, 1 - hl, pair);
    EXPECT_GE(w, 0.0);
    EXPECT_LE(w, 0.6);
  }
  EXPECT_EQ(audit_blend_weight(9, 2, 0.001, 1e9, 1e-9, 1, pair), 0.6);
}

TEST(ShrunkGainRatio, NoiseFreePartsKeepTheGain) {
  // Constant gradients inside each part: the mean is all signal, ratio 1.
  const GainRatio r =
      shrunk_gain_ratio(0, 20, 20, 20, -10, 10, 10, 10, 10, 10, 10, 10, 1.0, 0.0, 1.0, 1.0);
  ASSERT_TRUE(r.ok);
  EXPECT_NEAR(r.ratio, 1.0, 1e-12);
  // Noisy parts lose part of the gain.
  const GainRatio noisy =
      shrunk_gain_ratio(0, 20, 200, 20, -4, 10, 100, 10, 4, 10, 100, 10, 1.0, 0.0, 1.0, 1.0);
  ASSERT_TRUE(noisy.ok);
  EXPECT_GT(noisy.ratio, 0.0);
  EXPECT_LT(noisy.ratio, 1.0);
  // Not ok: too few rows, switch off, an empty side, a light side, no gain.
  EXPECT_FALSE(shrunk_gain_ratio(0, 7, 7, 7, -1, 3, 3, 3, 1, 4, 4, 4, 1, 0, 0, 1).ok);
  EXPECT_FALSE(shrunk_gain_ratio(0, 20, 20, 20, -10, 10, 10, 10, 10, 10, 10, 10, 1, 0, 1, 0).ok);
  EXPECT_FALSE(shrunk_gain_ratio(0, 20, 20, 20, 0, 0, 0, 0, 0, 20, 20, 20, 1, 0, 0, 1).ok);
  EXPECT_FALSE(shrunk_gain_ratio(0, 20, 20, 20, -10, 10, 10, 10, 10, 10, 10, 10, 1, 0, 11, 1).ok);
  EXPECT_FALSE(shrunk_gain_ratio(0, 20, 20, 20, 0, 10, 10, 10, 0, 10, 10, 10, 1, 0, 1, 1).ok);
}

struct Node {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  double G = 0, H = 0;
  SplitCandidate split;
};

// A node whose best split on column 0 is real (signal > 0) or pure noise (signal = 0).
Node make_node(std::size_t n, double signal, double pessimism, double gate) {
  std::mt19937_64 rng(77);
  Node d;
  const auto col = random_column(rng, n, 16, 0.0);
  d.binned = make_binned({col, random_column(rng, n, 8, 0.0)}, false);
  d.binned.split_pessimism = pessimism;
  d.binned.signal_gate = gate;
  d.grad = random_vector(rng, n, -1.0, 1.0);
  d.hess.assign(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) d.grad[r] += col.codes[r] < 8 ? -signal : signal;
  for (uint32_t r = 0; r < n; ++r) d.rows.push_back(r);
  std::tie(d.G, d.H) = sum_grad_hess(d.grad, d.hess, d.rows);
  std::vector<double> gb(16), hb(16);
  const std::vector<std::size_t> features = {0, 1};
  d.split = best_split(d.binned, d.grad, d.hess, d.rows, features, d.G, d.H, 1.0, 0, 0, 1.0, gb, hb,
                       0, 0, 0, {}, 0, false);
  return d;
}

double adjust(const Node& d, bool adaptive, const SplitCandidate& c, std::size_t depth = 1,
              double v_s = 0.0) {
  const std::vector<std::size_t> features = {0, 1};
  return adjusted_split_gain(adaptive, d.binned, d.grad, d.hess, d.rows, d.G, d.H, 1.0, 0.0, 1.0, c,
                             depth, 6, d.H, features, 99, 5, 0.0, v_s);
}

TEST(AdjustedSplitGain, NoSplitStaysNoSplit) {
  const Node d = make_node(300, 1.0, 0.3, 0.0);
  const SplitCandidate none = no_split_candidate(0);
  EXPECT_EQ(adjust(d, false, none), kNegInf);
  EXPECT_EQ(adjust(d, true, none), kNegInf);
}

// A node row past either gradient vector fails in both modes wherever it stands in the list (split
// pessimism makes both read the rows); the last row inside both vectors passes.
TEST(AdjustedSplitGain, RowBeyondTheGradientVectorsFails) {
  const Node base = make_node(300, 1.0, 0.3, 0.0);
  ASSERT_TRUE(std::isfinite(base.split.gain));
  for (const bool adaptive : {false, true}) {
    EXPECT_NO_THROW(adjust(base, adaptive, base.split)) << adaptive;
    for (const bool short_grad : {true, false}) {
      for (const std::size_t at : {std::size_t{0}, std::size_t{150}, std::size_t{299}}) {
        Node d = base;
        (short_grad ? d.grad : d.hess).pop_back();
        // Row 299, now past the shortened vector, moves to position `at`.
        std::swap(d.rows[at], d.rows.back());
        try {
          adjust(d, adaptive, d.split);
          ADD_FAILURE() << "no failure: adaptive " << adaptive << ", at " << at;
        } catch (const InternalFailure& e) {
          EXPECT_EQ(std::string(e.what()), "adjusted_split_gain: row beyond the gradient vectors");
        }
      }
    }
  }
}

TEST(AdjustedSplitGain, PlainModeWithoutPessimismOrGateIsTheRawGain) {
  const Node d = make_node(300, 1.0, 0.0, 0.0);
  ASSERT_TRUE(std::isfinite(d.split.gain));
  EXPECT_EQ(adjust(d, false, d.split), d.split.gain);
  // The variance ratio alone can only lower it.
  EXPECT_LE(adjust(d, false, d.split, 1, 1.0), d.split.gain);
}

TEST(AdjustedSplitGain, AdaptiveModeRejectsLightChildrenAndPenalises) {
  const Node d = make_node(300, 1.0, 0.3, 0.0);
  SplitCandidate light = d.split;
  light.left_hess_sum = 0.5;  // below min_child_weight 1.0
  EXPECT_EQ(adjust(d, true, light), kNegInf);
  const double adaptive = adjust(d, true, d.split);
  EXPECT_LT(adaptive, d.split.gain);
  EXPECT_EQ(adaptive, adjust(d, true, d.split));  // hashed, not random
  const double plain = adjust(d, false, d.split);
  EXPECT_LE(plain, d.split.gain);
  EXPECT_GT(plain, 0.0);  // a real signal survives the null shrink and the audit
}

TEST(AdjustedSplitGain, SignalGateRejectsNoiseOnly) {
  const Node noise = make_node(400, 0.0, 0.0, 1.0);
  ASSERT_GT(noise.split.gain, 0.0);
  EXPECT_EQ(adjust(noise, false, noise.split), kNegInf);  // shuffled gradients do as well
  const Node no_gate = make_node(400, 0.0, 0.0, 0.0);
  EXPECT_EQ(adjust(no_gate, false, no_gate.split), no_gate.split.gain);
  const Node signal = make_node(400, 1.0, 0.0, 1.0);
  EXPECT_EQ(adjust(signal, false, signal.split), signal.split.gain);
}

TEST(HalfContrastShrink, OnlyWhenEnabledAndBoundedByItsFactor) {
  const Node d = make_node(400, 1.0, 0.1, 0.0);
  const auto shrink = [&](double gain, bool enabled, std::size_t n) {
    return half_contrast_shrink(gain, d.binned, d.grad, d.hess,
                                std::span<const uint32_t>(d.rows.data(), n), 1.0, 0.0, 1.0, d.split,
                                1, 3, 4, enabled);
  };
  EXPECT_EQ(shrink(2.0, false, 400), 2.0);
  EXPECT_EQ(shrink(-1.0, true, 400), -1.0);
  EXPECT_EQ(shrink(2.0, true, 63), 2.0);
  const double s = shrink(2.0, true, 400);
  EXPECT_LE(s, 2.0);
  EXPECT_GE(s, 2.0 * (1.0 - std::min(0.45, 2 * 0.1 + 0.2)));
  EXPECT_GT(s, 1.9);  // both halves see the same strong contrast
}

// 1.5 x o^2 and 0.08 x (d - 1)^2 with the squares formed first: the penalty matches that order to
// the last bit over depths, shares and priors.
TEST(SplitPessimismPenalty, SquaresFirstToTheLastBit) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> share(0.05, 0.95), unit(0.0, 1.0);
  const SplitCandidate num = numeric_candidate();
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t max_depth = 2 + rng() % 9;
    const std::size_t depth = rng() % max_depth;
    const std::size_t n = 3 + rng() % 5000, nf = 1 + rng() % 40;
    const double H_root = 50.0 + 100.0 * unit(rng);
    const double H = H_root * share(rng);
    const double HL = H * share(rng), HR = H - HL;
    const double prior = unit(rng) < 0.5 ? 0.1 * unit(rng) : 2.0 * unit(rng);
    const double o = std::min(1.0, static_cast<double>(depth + 1) / static_cast<double>(max_depth));
    const double r = std::clamp(H / std::max(H_root, 1e-12), 1e-9, 1.0);
    const double base = (1.5 * (o * o) + 1.0) *
                        (0.35 * std::log(static_cast<double>(std::max<std::size_t>(nf, 2))) +
                         0.5 * std::log(static_cast<double>(std::max<std::size_t>(n, 2)))) *
                        0.02 / std::sqrt(r);
    const double l = std::min(std::max(HL / H, 1e-9), 1.0);
    const double rr = std::min(std::max(HR / H, 1e-9), 1.0);
    const double bal = std::clamp(4.0 * l * rr, 1e-4, 1.0);
    double pen = base * (1.0 + 0.25 * (1.0 / std::sqrt(bal) - 1.0));
    const double q = std::min(std::max(prior, 0.0), 4.0);
    const double d = static_cast<double>(depth);
    const double e = (depth >= 2 && q < 0.15) ? 1.0 + 0.08 * ((d - 1.0) * (d - 1.0)) : 1.0;
    pen = (1.0 / (0.22 * q + 1.0)) * pen * e;
    EXPECT_EQ(split_pessimism_penalty(depth, max_depth, n, H, H_root, nf, num, HL, HR, prior), pen)
        << "trial " << trial;
  }
}

// The half-contrast shrink: rows split into two halves by their hashed row key; K from the two
// halves' child contrasts; the gain keeps 1 - (1 - K) x min(0.45, 2 sp + 0.2) of itself. The
// expected value follows that rule from the halves computed here.
struct HalfCase {
  double signal;
  double pessimism;
};

class HalfContrastFactor : public ::testing::TestWithParam<HalfCase> {};

TEST_P(HalfContrastFactor, GainKeepsItsShareOfTheAgreement) {
  const Node d = make_node(400, GetParam().signal, GetParam().pessimism, 0.0);
  const uint64_t depth = 2, seed = 5, node_id = 9;
  const uint64_t key = (depth * 0x94d049bb133111ebULL) ^ seed ^ (node_id * 0xd2b74407b1ce6e93ULL);
  double g[2] = {0, 0}, h[2] = {0, 0}, gl[2] = {0, 0}, hl[2] = {0, 0};
  for (const uint32_t r : d.rows) {
    const uint64_t o = uint64_t{r} * 0xd6e8fd9d50d51735ULL + key;
    const int half = static_cast<int>((o ^ (o >> 32)) & 1u);
    g[half] += d.grad[r];
    h[half] += d.hess[r];
    if (candidate_goes_left(d.split, d.binned, r)) gl[half] += d.grad[r], hl[half] += d.hess[r];
  }
  double contrast[2];
  for (int k = 0; k < 2; ++k) {
    contrast[k] = -gl[k] / (hl[k] + 1.0) - (-(g[k] - gl[k]) / ((h[k] - hl[k]) + 1.0));
  }
  const double a0 = std::fabs(contrast[0]), a1 = std::fabs(contrast[1]);
  const bool agree = a0 > 1e-15 && a1 > 1e-15 && (contrast[0] > 0) == (contrast[1] > 0);
  const double K = agree ? std::min(1.0, std::min(a0, a1) / std::max(a0, a1)) : 0.0;
  const double sp = GetParam().pessimism;
  const double expected = 2.0 * (1.0 - (1.0 - K) * std::min(0.45, 2.0 * sp + 0.2));
  EXPECT_DOUBLE_EQ(half_contrast_shrink(2.0, d.binned, d.grad, d.hess, d.rows, 1.0, 0.0, 1.0,
                                        d.split, depth, seed, node_id, true),
                   expected);
  EXPECT_LT(K, 1.0);  // the fixture shrinks: the factor shows
}

INSTANTIATE_TEST_SUITE_P(Strengths, HalfContrastFactor,
                         ::testing::Values(HalfCase{0.0, 0.05}, HalfCase{0.0, 0.1},
                                           HalfCase{0.2, 0.12}, HalfCase{0.0, 0.3},
                                           HalfCase{0.3, 0.6}));

// Plain mode written out from its rules: the null gain over 32 hashed buckets in two rounds (the
// second keyed with 0x9e3779b97f4a7c15), its shrink min(min(0.6, 5 sp) O, 0.8 A), the
// half-contrast step and the audit blend J = clamp(1.5 sp + 0.45 w, 0, 0.35).
double reference_null_gain(const Node& d, std::size_t depth, uint64_t seed, uint64_t node_id) {
  const uint64_t key0 = (uint64_t{d.rows.size()} * 0xbf58476d1ce4e5b9ULL) ^
                        (uint64_t{depth} * 0x9fb21c651e98df25ULL) ^
                        (node_id * 0xa24baed4963ee407ULL) ^ seed;
  double O = 0.0;
  for (const uint64_t key : {key0, key0 ^ uint64_t{0x9e3779b97f4a7c15ULL}}) {
    double bg[32] = {}, bh[32] = {};
    for (const uint32_t r : d.rows) {
      uint64_t m = key ^ (uint64_t{r} * 0xd6e8fd9d50d51735ULL);
      m ^= m >> 33;
      m *= 0xff51afd7ed558ccdULL;
      const std::size_t b = (m ^ (m >> 33)) % 32;
      bg[b] += d.grad[r];
      bh[b] += d.hess[r];
    }
    double Gc = 0.0, Hc = 0.0;
    for (std::size_t b = 0; b <= 30; ++b) {
      Gc += bg[b];
      Hc += bh[b];
      if (Hc < 1.0 || d.H - Hc < 1.0) continue;
      const double g = 0.5 * (Gc * Gc / (Hc + 1.0) + (d.G - Gc) * (d.G - Gc) / (d.H - Hc + 1.0) -
                              d.G * d.G / (d.H + 1.0));
      if (std::isfinite(g) && g > O) O = g;
    }
  }
  return O;
}

struct PlainCase {
  double signal;
  double pessimism;
  std::size_t depth;
};

class PlainModeConstants : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainModeConstants, NullShrinkHalfContrastAndAuditBlend) {
  const PlainCase& c = GetParam();
  const Node d = make_node(400, c.signal, c.pessimism, 0.0);
  const uint64_t seed = 99, node_id = 5;
  const double sp = c.pessimism, Q = d.split.gain;
  ASSERT_GT(Q, 0.0);
  const double O = reference_null_gain(d, c.depth, seed, node_id);
  double I = Q;
  if (O > 0.0) I = Q - std::min(std::min(0.6, 5.0 * sp) * O, 0.8 * Q);
  const double HL = d.split.left_hess_sum, HR = d.H - HL;
  if (I > 0.0) {
    const double l = std::min(std::max(HL / d.H, 1e-9), 1.0);
    const double r = std::min(std::max(HR / d.H, 1e-9), 1.0);
    const bool imbalanced = std::clamp(4.0 * l * r, 1e-4, 1.0) < 0.3;
    const bool always = imbalanced || c.depth >= 2;
    const bool flagged = always || O / Q > 0.25;
    I = half_contrast_shrink(I, d.binned, d.grad, d.hess, d.rows, 1.0, 0.0, 1.0, d.split,
                             c.depth, seed, node_id, flagged);
    if (flagged) {
      const AuditSum a = split_audit_sum(d.binned, d.grad, d.hess, d.rows, d.G, d.H, d.split,
                                         1.0, 0.0, 1.0, seed, node_id, c.depth);
      if (a.ok) {
        const double w = audit_blend_weight(c.depth, 6, d.H, d.H, HL, HR, d.split);
        const double J = std::clamp(1.5 * sp + 0.45 * w, 0.0, 0.35);
        I = std::min(I, J * a.sum + (1.0 - J) * I);
      }
    }
  }
  EXPECT_DOUBLE_EQ(adjust(d, false, d.split, c.depth), I);
  EXPECT_GT(O, 0.0);  // the null shrink takes part
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainModeConstants,
                         ::testing::Values(PlainCase{0.3, 0.05, 1}, PlainCase{0.3, 0.15, 1},
                                           PlainCase{0.1, 0.3, 1}, PlainCase{0.3, 0.15, 3},
                                           PlainCase{0.05, 0.3, 2}, PlainCase{0.02, 0.1, 1},
                                           // the audit sum lowers the gain with J at its cap
                                           PlainCase{0.15, 0.4, 3}));

// Adaptive mode written out from its rules: I = Q - N with N the pessimism penalty, the
// half-contrast step (always from depth 2 on, else only for a split under a 0.25 balance), and the
// audit blend min(I, w (S - N) + (1 - w) I) with the penalty taken out of the audit sum too.
class AdaptiveModeRules : public ::testing::TestWithParam<PlainCase> {};

TEST_P(AdaptiveModeRules, PenaltyHalfContrastAndAuditBlend) {
  const PlainCase& c = GetParam();
  const Node d = make_node(400, c.signal, c.pessimism, 0.0);
  const uint64_t seed = 99, node_id = 5;
  const double Q = d.split.gain;
  ASSERT_GT(Q, 0.0);
  const double HL = d.split.left_hess_sum, HR = d.H - HL;
  const double N = split_pessimism_penalty(c.depth, 6, d.rows.size(), d.H, d.H, 2, d.split, HL,
                                           HR, 0.0);
  double I = Q - N;
  if (I > 0.0) {
    const double l = std::min(std::max(HL / d.H, 1e-9), 1.0);
    const double r = std::min(std::max(HR / d.H, 1e-9), 1.0);
    const bool imbalanced = std::clamp(4.0 * l * r, 1e-4, 1.0) < 0.25;
    const bool flagged = c.depth >= 2 || imbalanced;
    I = half_contrast_shrink(I, d.binned, d.grad, d.hess, d.rows, 1.0, 0.0, 1.0, d.split,
                             c.depth, seed, node_id, flagged);
    if (flagged) {
      const AuditSum a = split_audit_sum(d.binned, d.grad, d.hess, d.rows, d.G, d.H, d.split,
                                         1.0, 0.0, 1.0, seed, node_id, c.depth);
      if (a.ok) {
        const double w = audit_blend_weight(c.depth, 6, d.H, d.H, HL, HR, d.split);
        I = std::min(I, w * (a.sum - N) + (1.0 - w) * I);
      }
    }
  }
  EXPECT_DOUBLE_EQ(adjust(d, true, d.split, c.depth), I);
  EXPECT_GT(N, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptiveModeRules,
                         ::testing::Values(PlainCase{0.3, 0.05, 1}, PlainCase{0.3, 0.15, 2},
                                           PlainCase{0.15, 0.4, 3}, PlainCase{0.1, 0.2, 3},
                                           PlainCase{0.2, 0.1, 4}));


// The branch thresholds of both modes, each met by a pair of fixtures one part in 1e9 to either
// side: the balance under which a split counts as imbalanced (0.3 plain, 0.25 adaptive) and, in
// plain mode, the null-gain share t = O / Q above which a balanced shallow split is still checked
// (t > 0.25, strictly). The expected gain is written out from the rules with the flag the side
// implies; each fixture also shows that the flag moves the gain, so a moved threshold fails.
double plain_with_flag(const Node& d, const SplitCandidate& c, double O, bool shrink_flag,
                       bool audit_flag) {
  const std::size_t depth = 1;
  const uint64_t seed = 99, node_id = 5;
  const double sp = d.binned.split_pessimism, Q = c.gain;
  double I = O > 0.0 ? Q - std::min(std::min(0.6, 5.0 * sp) * O, 0.8 * Q) : Q;
  const double HL = c.left_hess_sum, HR = d.H - HL;
  I = half_contrast_shrink(I, d.binned, d.grad, d.hess, d.rows, 1.0, 0.0, 1.0, c, depth, seed,
                           node_id, shrink_flag);
  if (audit_flag) {
    const AuditSum a = split_audit_sum(d.binned, d.grad, d.hess, d.rows, d.G, d.H, c, 1.0, 0.0,
                                       1.0, seed, node_id, depth);
    if (a.ok) {
      const double w = audit_blend_weight(depth, 6, d.H, d.H, HL, HR, c);
      const double J = std::clamp(1.5 * sp + 0.45 * w, 0.0, 0.35);
      I = std::min(I, J * a.sum + (1.0 - J) * I);
    }
  }
  return I;
}

double adaptive_with_flag(const Node& d, const SplitCandidate& c, bool shrink_flag,
                          bool audit_flag) {
  const std::size_t depth = 1;
  const uint64_t seed = 99, node_id = 5;
  const double HL = c.left_hess_sum, HR = d.H - HL;
  const double N =
      split_pessimism_penalty(depth, 6, d.rows.size(), d.H, d.H, 2, c, HL, HR, 0.0);
  double I = c.gain - N;
  I = half_contrast_shrink(I, d.binned, d.grad, d.hess, d.rows, 1.0, 0.0, 1.0, c, depth, seed,
                           node_id, shrink_flag);
  if (audit_flag) {
    const AuditSum a = split_audit_sum(d.binned, d.grad, d.hess, d.rows, d.G, d.H, c, 1.0, 0.0,
                                       1.0, seed, node_id, depth);
    if (a.ok) {
      const double w = audit_blend_weight(depth, 6, d.H, d.H, HL, HR, c);
      I = std::min(I, w * (a.sum - N) + (1.0 - w) * I);
    }
  }
  return I;
}

struct ThresholdCase {
  const char* name;
  double signal;  // of the node (make_node)
  bool adaptive;
  double balance;     // target 4 (HL / H)(HR / H) of the candidate
  double null_share;  // > 0: the candidate's gain is set to O / null_share, else to 3 Q
  bool flagged;       // the side of the threshold the case sits on
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class GainAdjustThresholds : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(GainAdjustThresholds, FlagFollowsTheSideOfTheThreshold) {
  const ThresholdCase& tc = GetParam();
  const Node d = make_node(400, tc.signal, 0.15, 0.0);
  SplitCandidate c = d.split;
  // The recorded left hessian is what both modes read, so the balance can be set through it.
  c.left_hess_sum = d.H * 0.5 * (1.0 - std::sqrt(1.0 - tc.balance));
  const double O = reference_null_gain(d, 1, 99, 5);
  ASSERT_GT(O, 0.0);
  // A gain well above what the halves confirm, so that the audit blend, when it runs, lowers it.
  c.gain = tc.null_share > 0.0 ? O / tc.null_share : 3.0 * c.gain;
  if (!tc.adaptive && tc.null_share == 0.0 && tc.balance > 0.3) {
    ASSERT_LT(O / c.gain, 0.25);  // only the balance can flag this one
  }
  const std::vector<std::size_t> features = {0, 1};
  const double got = adjusted_split_gain(tc.adaptive, d.binned, d.grad, d.hess, d.rows, d.G, d.H,
                                         1.0, 0.0, 1.0, c, 1, 6, d.H, features, 99, 5, 0.0, 0.0);
  const auto expected = [&](bool shrink_flag, bool audit_flag) {
    return tc.adaptive ? adaptive_with_flag(d, c, shrink_flag, audit_flag)
                       : plain_with_flag(d, c, O, shrink_flag, audit_flag);
  };
  // The fixture sees the flag in both places it acts: the half-contrast shrink and the audit.
  ASSERT_NE(expected(true, true), expected(false, true));
  ASSERT_NE(expected(true, true), expected(true, false));
  EXPECT_EQ(got, expected(tc.flagged, tc.flagged));
}

INSTANTIATE_TEST_SUITE_P(
    Sides, GainAdjustThresholds,
    ::testing::Values(
        ThresholdCase{"plain_balance_under_0_3", 0.3, false, 0.3 * (1 - 1e-9), 0, true},
        ThresholdCase{"plain_balance_over_0_3", 0.3, false, 0.3 * (1 + 1e-9), 0, false},
        ThresholdCase{"adaptive_balance_under_0_25", 0.3, true, 0.25 * (1 - 1e-9), 0, true},
        ThresholdCase{"adaptive_balance_over_0_25", 0.3, true, 0.25 * (1 + 1e-9), 0, false},
        // between the two thresholds: imbalanced for plain mode only
        ThresholdCase{"adaptive_balance_0_27", 0.3, true, 0.27, 0, false},
        ThresholdCase{"plain_balance_0_27", 0.3, false, 0.27, 0, true},
        ThresholdCase{"plain_null_share_over_0_25", 0.05, false, 0.9, 0.25 * (1 + 1e-9), true},
        ThresholdCase{"plain_null_share_under_0_25", 0.05, false, 0.9, 0.25 * (1 - 1e-9), false},
        // O / (4 O) is exactly 0.25: not above it
        ThresholdCase{"plain_null_share_exactly_0_25", 0.05, false, 0.9, 0.25, false}),
    [](const ::testing::TestParamInfo<ThresholdCase>& i) { return std::string(i.param.name); });

// The variance ratio raises each part's signal share min(1, m^2 / q) to the power leaf_var_shrink
// before c' (2 - c'); the expected ratio is written out in that order and must match to the bit.
class VarianceRatioExponent : public ::testing::TestWithParam<double> {};

TEST_P(VarianceRatioExponent, SignalShareRaisedToTheShrinkPower) {
  const double v_s = GetParam();
  // Parts with noisy gradients: every part's share is below 1.
  const double G = 3.0, H = 40.0, S2 = 90.0, n = 40.0;
  const double GL = -7.0, HL = 18.0, S2L = 35.0, nL = 18.0;
  const double GR = G - GL, HR = H - HL, S2R = S2 - S2L, nR = n - nL;
  const double lambda = 1.0;
  const auto share = [&](double g, double s2, double cnt) {
    const double m = g / cnt;
    const double q = m * m + std::max(s2 / cnt - m * m, 0.0) / cnt;
    const double c = std::pow(std::min(1.0, m * m / q), v_s);
    return 2.0 * c - c * c;
  };
  const double sl = GL * GL / (HL + lambda), sr = GR * GR / (HR + lambda),
               sp = G * G / (H + lambda);
  const double base = 0.5 * (sl + sr - sp);
  const double shrunk = 0.5 * (sl * share(GL, S2L, nL) + sr * share(GR, S2R, nR) -
                               sp * share(G, S2, n));
  const GainRatio r = shrunk_gain_ratio(G, H, S2, n, GL, HL, S2L, nL, GR, HR, S2R, nR, lambda, 0.0,
                                        1.0, v_s);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.ratio, std::clamp(shrunk / base, 0.0, 1.0));
  EXPECT_LT(r.ratio, 1.0);
  EXPECT_GT(r.ratio, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Powers, VarianceRatioExponent,
                         ::testing::Values(0.25, 0.5, 1.0, 1.7, 3.0));

}  // namespace
}  // namespace varnolt
