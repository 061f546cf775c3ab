// The shared gain rules and the smoothed boundary score of numeric scans.
#include "split/split_gain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "split/feature_scan.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::make_binned;
using testing::TestColumn;

BinnedData numeric_matrix(std::size_t n_features = 1) {
  std::vector<TestColumn> cols;
  for (std::size_t f = 0; f < n_features; ++f) cols.push_back({{0, 1}, 8, false});
  return make_binned(cols, false);
}

double newton(double GL, double HL, double GR, double HR, double G, double H, double lambda) {
  return 0.5 * (GL * GL / (HL + lambda) + GR * GR / (HR + lambda) - G * G / (H + lambda));
}

TEST(BoundaryScore, WorkedNumbers) {
  EXPECT_DOUBLE_EQ(settle_boundary_score(4.0, true, 2.0), 3.5);
  EXPECT_DOUBLE_EQ(settle_boundary_score(2.0, false, 0.0), 1.84);
  EXPECT_DOUBLE_EQ(settle_boundary_score(3.0, true, -1.0), 2.25);
  EXPECT_DOUBLE_EQ(settle_boundary_score(2.0, true, 5.0), 2.0);
  EXPECT_DOUBLE_EQ(settle_boundary_score(-1.0, true, 5.0), -1.0);
  EXPECT_DOUBLE_EQ(settle_boundary_score(0.0, false, 0.0), 0.0);
}

struct RuleCase {
  const char* name;
  double l1, mcw, gp, sp, contrast;
  int8_t monotone;
  double GL, HL, GR, HR;
  double Hm;
  double expect;  // NaN: the split is not a candidate
};

class GainRuleTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(GainRuleTable, Evaluates) {
  const RuleCase& c = GetParam();
  BinnedData b = numeric_matrix();
  b.split_pessimism = c.sp;
  b.split_contrast_penalty = c.contrast;
  const double G = c.GL + c.GR, H = c.HL + c.HR;
  GainRules rules =
      make_gain_rules(b, 0, G, H, c.Hm, 1.0, c.l1, 0.0, c.mcw, 0.0, 0, c.monotone, c.gp, false);
  set_candidate_count(rules, 7);
  const double v = evaluate_split(rules, c.GL, c.HL, c.GR, c.HR, 0, false);
  if (std::isnan(c.expect)) {
    EXPECT_TRUE(std::isnan(v)) << v;
  } else {
    EXPECT_NEAR(v, c.expect, 1e-12);
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kPlain = newton(-4.0, 3.0, 2.0, 5.0, -2.0, 8.0, 1.0);

INSTANTIATE_TEST_SUITE_P(
    Rules, GainRuleTable,
    ::testing::Values(
        RuleCase{"PlainNewtonGain", 0, 0, 0, 0, 0, 0, -4, 3, 2, 5, 0, kPlain},
        RuleCase{"L1SoftThreshold", 1.5, 0, 0, 0, 0, 0, -4, 3, 2, 5, 0,
                 0.5 * (2.5 * 2.5 / 4 + 0.5 * 0.5 / 6 - 0.5 * 0.5 / 9)},
        RuleCase{"L1ParentInsideBandCountsZero", 3.0, 0, 0, 0, 0, 0, -4, 3, 2, 5, 0,
                 0.5 * (1.0 / 4 + 0.0 - 0.0)},
        RuleCase{"ChildAtMinChildWeightAllowed", 0, 3.0, 0, 0, 0, 0, -4, 3, 2, 5, 0, kPlain},
        RuleCase{"ChildBelowMinChildWeight", 0, 3.0001, 0, 0, 0, 0, -4, 3, 2, 5, 0, kNaN},
        RuleCase{"NaNHessianFails", 0, 0, 0, 0, 0, 0, -4, kNaN, 2, 5, 0, kNaN},
        RuleCase{"MonotoneEqualValuesAllowed", 0, 0, 0, 0, 0, 1, -2, 1, -2, 1, 0,
                 newton(-2, 1, -2, 1, -4, 2, 1)},
        RuleCase{"MonotoneViolation", 0, 0, 0, 0, 0, 1, -4, 3, 2, 5, 0, kNaN},
        RuleCase{"MonotoneDecreasingHolds", 0, 0, 0, 0, 0, -1, -4, 3, 2, 5, 0, kPlain},
        RuleCase{"MonotoneNaNValueRejects", 0, 0, 0, 0, 0, 1, kNaN, 3, 2, 5, 0, kNaN},
        RuleCase{"VarianceTerm", 0, 0, 2.0, 0, 0, 0, -4, 3, 2, 5, 0,
                 kPlain - 0.5 * 2.0 * (1.0 / 4 + 1.0 / 6 - 1.0 / 9)},
        // One unit of dispersion (1 here) for the missing rows' share of the node, 1 of 8.
        RuleCase{"MissingPenalty", 0, 0, 0, 0, 0, 0, -4, 3, 2, 5, 1.0, kPlain - 1.0 / 8.0},
        RuleCase{"NoMissingRowsNoPenalty", 0, 0, 0, 0, 0, 0, -4, 3, 2, 5, 0.0, kPlain},
        // Every row missing: no split separates present from missing rows, nothing is guessed.
        RuleCase{"AllRowsMissingNoPenalty", 0, 0, 0, 0, 0, 0, -4, 3, 2, 5, 8.0, kPlain}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

// The penalty is in the units of the loss: the matrix's dispersion scales it, as rescaled labels
// scale every gain (by the square of the label factor under squared error).
TEST(GainRules, MissingPenaltyFollowsTheDispersion) {
  BinnedData b = numeric_matrix();
  for (const double scale : {1.0, 0.25, 1e-4, 1e4}) {
    b.gain_unit = scale;
    const GainRules rules =
        make_gain_rules(b, 0, -2.0, 8.0, 2.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0.0, false);
    EXPECT_DOUBLE_EQ(rules.missing_penalty, scale * 2.0 / 8.0) << scale;
  }
  // Labels times 2^-7 and their gradients' dispersion times 2^-14: every gain and the penalty keep
  // their ratio to the bit, so the scans choose the same boundary.
  const double c = 0x1p-7;
  b.gain_unit = 0.3;
  const GainRules unit =
      make_gain_rules(b, 0, -2.0, 8.0, 2.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0.0, false);
  b.gain_unit = 0.3 * c * c;
  const GainRules scaled =
      make_gain_rules(b, 0, -2.0 * c, 8.0, 2.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0.0, false);
  EXPECT_EQ(evaluate_split(scaled, -4 * c, 3, 2 * c, 5, 0, false),
            evaluate_split(unit, -4, 3, 2, 5, 0, false) * c * c);
}

// Every strength weighed against a gain is charged in the gain unit: gradients times 2^-7 and the
// unit times 2^-14 give every rule's value times 2^-14 to the bit (the variance term, pessimism,
// the categorical audit, the contrast shrink and its derived-column step), and so the same
// choices at every label scale.
struct StrengthCase {
  const char* name;
  double gain_penalty, pessimism, audit, contrast;
  bool categorical;
};
class GainUnit : public ::testing::TestWithParam<StrengthCase> {};

TEST_P(GainUnit, StrengthsScaleWithTheGains) {
  const StrengthCase& k = GetParam();
  BinnedData b = numeric_matrix(3);
  b.n_raw_features = 2;  // feature 2 is a derived column
  b.split_pessimism = k.pessimism;
  b.cat_audit_strength = k.audit;
  b.split_contrast_penalty = k.contrast;
  const double c = 0x1p-7;
  for (const std::size_t f : {std::size_t{0}, std::size_t{2}}) {
    for (const auto& [GL, GR] : {std::pair{-4.0, 2.0}, std::pair{-1.5, 1.0}, std::pair{3.0, 2.5}}) {
      const auto value = [&](double unit, double s) {
        b.gain_unit = unit;
        GainRules r = make_gain_rules(b, f, (GL + GR) * s, 8.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0,
                                      0, k.gain_penalty, k.categorical);
        set_candidate_count(r, 6);
        return evaluate_split(r, GL * s, 3.0, GR * s, 5.0, 0, false);
      };
      const double unit = value(0.3, 1.0), scaled = value(0.3 * c * c, c);
      if (std::isnan(unit)) {
        EXPECT_TRUE(std::isnan(scaled)) << f << " " << GL;
      } else {
        EXPECT_EQ(scaled, unit * c * c) << f << " " << GL;
      }
      // The unit matters: a positive gain's charges differ in another unit (a negative one is
      // charged by the variance term alone).
      if (unit > 0.0) {
        EXPECT_NE(value(30.0, 1.0), unit) << f << " " << GL;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Strengths, GainUnit,
    ::testing::Values(StrengthCase{"VariancePenalty", 5.0, 0, 0, 0, false},
                      StrengthCase{"Pessimism", 0, 0.5, 0, 0, false},
                      StrengthCase{"CategoricalAudit", 0, 0, 1.0, 0, true},
                      StrengthCase{"Contrast", 0, 0, 0, 0.5, false},
                      StrengthCase{"AllTogether", 5.0, 0.5, 1.0, 0.5, true}),
    [](const ::testing::TestParamInfo<StrengthCase>& i) { return std::string(i.param.name); });

TEST(LossDispersion, SumOfSquaredGradientsOverHessians) {
  const std::vector<double> g = {0.5, -1.5, 2.0, 0.0}, h = {1.0, 2.0, 0.5, 0.5};
  EXPECT_DOUBLE_EQ(loss_dispersion(g, h), (0.25 + 2.25 + 4.0) / 4.0);
  // No hessian, no gradient or a NaN: the penalty keeps its unit scale.
  EXPECT_EQ(loss_dispersion(g, std::vector<double>(4, 0.0)), 1.0);
  EXPECT_EQ(loss_dispersion(std::vector<double>(4, 0.0), h), 1.0);
  EXPECT_EQ(loss_dispersion({{std::nan(""), 1.0}}, {{1.0, 1.0}}), 1.0);
  EXPECT_EQ(loss_dispersion({}, {}), 1.0);
}

TEST(GainRules, PessimismShrinkFormula) {
  BinnedData b = numeric_matrix(3);
  b.split_pessimism = 0.2;
  GainRules rules =
      make_gain_rules(b, 0, -2.0, 8.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0.0, false);
  set_candidate_count(rules, 7);
  const double g = kPlain;
  const double pen = 0.2 * std::log(21.0);
  const double c = 0.5 * (1.0 / 4 + 1.0 / 6 - 1.0 / 9);
  EXPECT_NEAR(evaluate_split(rules, -4, 3, 2, 5, 0, false), g * 3.0 / (3.0 + pen) - c * pen, 1e-12);
  // A non-positive gain is never shrunk.
  b.split_pessimism = 0.0;
  const GainRules off =
      make_gain_rules(b, 0, -2.0, 8.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0.0, false);
  EXPECT_NEAR(evaluate_split(off, -4, 3, 2, 5, 0, false), g, 1e-12);
}

TEST(GainRules, ContrastZeroForEqualChildValues) {
  BinnedData b = numeric_matrix();
  b.split_contrast_penalty = 0.5;
  // vL = 2 / (1 + 1) = 1 = vR = 3 / (2 + 1).
  EXPECT_EQ(contrast_shrink(b, 0, 1.0, -2, 1, -3, 2, 1.0, 0.0, 5, b.gain_unit), 0.0);
  b.split_contrast_penalty = 0.0;
  EXPECT_EQ(contrast_shrink(b, 0, 1.0, -2, 1, -3, 2, 1.0, 0.0, 5, b.gain_unit), 1.0);
}

TEST(GainRules, AppendedColumnShrink) {
  // Two raw columns and one appended column: L = ln 2 < 1, so the gain becomes g mh / (s + mh).
  BinnedData b = numeric_matrix(3);
  b.n_raw_features = 2;
  b.split_contrast_penalty = 0.01;
  const double raw_gain = kPlain;
  const double d = 4.0 / 4.0 - (-2.0 / 6.0);
  const double z2 = d * d / (1.0 / 6.0 + 1.0 / 4.0);
  const double thr = std::max(std::log(std::max(2.0, 7.0 * 3.0)), 1.0) * 0.01;
  const double shrunk = raw_gain * std::min(1.0, std::max(0.0, 1.0 - thr / z2));
  const double s = std::max(0.0, 0.1 * 0.01);
  EXPECT_NEAR(contrast_shrink(b, 2, raw_gain, -4, 3, 2, 5, 1.0, 0.0, 7, b.gain_unit),
              shrunk * 3.0 / (s + 3.0), 1e-12);
  EXPECT_NEAR(contrast_shrink(b, 1, raw_gain, -4, 3, 2, 5, 1.0, 0.0, 7, b.gain_unit), shrunk,
              1e-12);
}

TEST(GainRules, JitterIsSeededAndOffWithoutStrength) {
  BinnedData b = numeric_matrix();
  const auto value = [&](double rs, uint64_t seed, uint64_t k, bool right) {
    const GainRules r =
        make_gain_rules(b, 0, -2.0, 8.0, 0.0, 1.0, 0.0, 0.0, 0.0, rs, seed, 0, 0.0, false);
    return evaluate_split(r, -4, 3, 2, 5, k, right);
  };
  EXPECT_EQ(value(0.0, 1, 3, false), value(0.0, 99, 3, false));
  EXPECT_EQ(value(0.5, 1, 3, false), value(0.5, 1, 3, false));
  EXPECT_NE(value(0.5, 1, 3, false), value(0.5, 1, 3, true));
  const double u = jitter_unit(0, 1, 3, false);
  EXPECT_GE(u, -1.0);
  EXPECT_LT(u, 1.0);
  EXPECT_NEAR(value(0.5, 1, 3, false), kPlain * (1.0 + 0.5 * u), 1e-12);
}

// The settling order, restated independently: every chain value gets its score from its successor
// in the same chain; scores compete in the order they settle (at each boundary the missing-left
// chain first; at the end the left chain's last, then the right chain's last).
struct Settled {
  double time;  // bin of the successor, or +inf for the last of a chain
  int chain;    // 0 = missing left, 1 = missing right
  double score;
  std::size_t bin;
};

std::tuple<double, std::size_t, bool> reference_numeric(const BinnedData& b,
                                                        const std::vector<double>& gb,
                                                        const std::vector<double>& hb, double Gm,
                                                        double Hm, double G, double H,
                                                        double lambda, double l1, double rs,
                                                        uint64_t seed, bool right_pass) {
  const std::size_t n = gb.size();
  GainRules r = make_gain_rules(b, 0, G, H, Hm, lambda, l1, 0.1, 0.5, rs, seed, 0, 0.3, false);
  set_candidate_count(r, n - 1);
  std::vector<std::pair<std::size_t, double>> chains[2];
  double GLn = 0, HLn = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    GLn += gb[i];
    HLn += hb[i];
    if (hb[i] == 0.0) continue;
    const double vl =
        evaluate_split(r, GLn + Gm, HLn + Hm, (G - Gm) - GLn, (H - Hm) - HLn, i, false);
    if (std::isfinite(vl)) chains[0].emplace_back(i, vl);
    if (!right_pass) continue;
    const double vr =
        evaluate_split(r, GLn, HLn, (G - Gm) - GLn + Gm, (H - Hm) - HLn + Hm, i, true);
    if (std::isfinite(vr)) chains[1].emplace_back(i, vr);
  }
  std::vector<Settled> events;
  for (int c = 0; c < 2; ++c) {
    const auto& ch = chains[c];
    for (std::size_t j = 0; j < ch.size(); ++j) {
      const bool last = j + 1 == ch.size();
      const double g = ch[j].second;
      double s;
      if (g <= 0)
        s = g;
      else if (last)
        s = 0.92 * g;
      else if (ch[j + 1].second > 0)
        s = 0.75 * g + 0.25 * std::min(g, ch[j + 1].second);
      else
        s = 0.75 * g;
      events.push_back(
          {last ? std::numeric_limits<double>::infinity() : static_cast<double>(ch[j + 1].first), c,
           s, ch[j].first});
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Settled& x, const Settled& y) {
    return x.time < y.time || (x.time == y.time && x.chain < y.chain);
  });
  double best = -std::numeric_limits<double>::infinity();
  std::size_t bin = 0;
  bool left = true;
  for (const Settled& e : events) {
    if (std::isfinite(e.score) && e.score > best) {
      best = e.score;
      bin = e.bin;
      left = e.chain == 0;
    }
  }
  return {best, bin, left};
}

TEST(NumericScan, SettlingOrderMatchesTheTwoChainReference) {
  std::mt19937_64 rng(5);
  BinnedData b = numeric_matrix();
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 2 + rng() % 12;
    b.bin_edges[0].assign(n, 0.0);
    std::vector<double> gb(n), hb(n);
    for (std::size_t i = 0; i < n; ++i) {
      gb[i] = static_cast<double>(static_cast<int>(rng() % 9) - 4);  // small integers: many ties
      hb[i] = static_cast<double>(rng() % 4);                        // zeros skip boundaries
    }
    const bool with_missing = trial % 2 == 0;
    const double Gm = with_missing ? 1.0 : 0.0, Hm = with_missing ? 2.0 : 0.0;
    double G = Gm, H = Hm;
    for (std::size_t i = 0; i < n; ++i) {
      G += gb[i];
      H += hb[i];
    }
    const double rs = trial % 3 == 0 ? 0.4 : 0.0;
    const SplitCandidate c = scan_histogram_split(0, b, gb, hb, Gm, Hm, G, H, 1.0, 0.0, 0.1, 0.5,
                                                  rs, 17, 0.0, 0, 0.3, false);
    const auto [gain, bin, left] =
        reference_numeric(b, gb, hb, Gm, Hm, G, H, 1.0, 0.0, rs, 17, with_missing);
    ASSERT_EQ(c.gain, gain) << "trial " << trial;
    if (std::isfinite(gain)) {
      ASSERT_EQ(c.split_bin, bin) << "trial " << trial;
      ASSERT_EQ(c.missing_goes_left, left) << "trial " << trial;
    }
  }
}

TEST(NumericScan, FirstOfTwoBoundariesWinsWithSmoothedScore) {
  // Boundary values 4 and 2 in one chain: scores 3.5 and 1.84, the first wins storing 3.5.
  // Bins chosen so that g(boundary 0) = 4 and g(boundary 1) = 2 with lambda 0: G = 0, H = 4,
  // left sums (-a, h): g = 0.5 * (a^2/h + a^2/(H-h)).
  BinnedData b = numeric_matrix();
  b.bin_edges[0].assign(3, 0.0);
  // Boundary 0 (h = 2): g = a^2 / 2 = 4 for a^2 = 8; boundary 1 (h = 3): g = a^2 * 2 / 3 = 2 for
  // a^2 = 3.
  const double A0 = -std::sqrt(8.0), A1 = -std::sqrt(3.0);
  const std::vector<double> gb = {A0, A1 - A0, -A1};
  const std::vector<double> hb = {2.0, 1.0, 1.0};
  const SplitCandidate c = scan_histogram_split(0, b, gb, hb, 0.0, 0.0, 0.0, 4.0, 0.0, 0.0, 0.0,
                                                0.0, 0.0, 0, 0.0, 0, 0.0, false);
  EXPECT_NEAR(c.gain, 3.5, 1e-12);
  EXPECT_EQ(c.split_bin, 0u);
  EXPECT_TRUE(c.missing_goes_left);
}

// Under monotone constraints a node's bounds clamp each child's value: the order test takes the
// clamped values, and each child's share of the gain is the loss reduction its clamped value
// gives, -(2 G c + (H + lambda) c^2). Root sums G = 0, H = 10, lambda 1; children (10, 4) and
// (-10, 6): values -2 and 10/7.
GainRules bounded_rules(const BinnedData& b, int8_t monotone, ValueBounds bounds) {
  GainRules r = make_gain_rules(b, 0, 0.0, 10.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, monotone, 0.0,
                                false);
  set_value_bounds(r, bounds);
  return r;
}

TEST(BoundedGain, ChildValuesOutsideTheBoundsCountClamped) {
  const BinnedData b = numeric_matrix();
  const GainRules r = bounded_rules(b, 1, ValueBounds{-1.0, 0.5});
  // Clamped to -1 and 0.5: 0.5 x ((20 - 5) + (10 - 1.75)) - 0 (the parent's value 0 is inside).
  EXPECT_DOUBLE_EQ(evaluate_split(r, 10.0, 4.0, -10.0, 6.0, 0, false), 11.625);
  // A parent value outside the bounds counts clamped too: G = -12 gives 12/11 > 0.5.
  GainRules p = make_gain_rules(b, 0, -12.0, 10.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, 1, 0.0, false);
  set_value_bounds(p, ValueBounds{-1.0, 0.5});
  EXPECT_DOUBLE_EQ(p.parent_term, -(2.0 * -12.0 * 0.5 + 11.0 * 0.25));
}

TEST(BoundedGain, UnboundedNodesKeepThePlainRulesBitForBit) {
  const BinnedData b = numeric_matrix();
  const GainRules plain = make_gain_rules(b, 0, 0.0, 10.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, 1,
                                          0.0, false);
  const GainRules open = bounded_rules(b, 1, ValueBounds{});
  EXPECT_FALSE(open.bounded);
  EXPECT_EQ(evaluate_split(open, 10.0, 4.0, -10.0, 6.0, 0, false),
            evaluate_split(plain, 10.0, 4.0, -10.0, 6.0, 0, false));
  EXPECT_DOUBLE_EQ(evaluate_split(open, 10.0, 4.0, -10.0, 6.0, 0, false),
                   newton(10.0, 4.0, -10.0, 6.0, 0.0, 10.0, 1.0));
}

TEST(BoundedGain, TheOrderTestTakesTheClampedValues) {
  const BinnedData b = numeric_matrix();
  // -2 below 10/7 fails a decreasing constraint, clamped into [-1, 0.5] as well ...
  const GainRules apart = bounded_rules(b, -1, ValueBounds{-1.0, 0.5});
  EXPECT_TRUE(std::isnan(evaluate_split(apart, 10.0, 4.0, -10.0, 6.0, 0, false)));
  // ... but both clamp to 2 in [2, 3]: equal values are in order.
  const GainRules pinned = bounded_rules(b, -1, ValueBounds{2.0, 3.0});
  EXPECT_FALSE(std::isnan(evaluate_split(pinned, 10.0, 4.0, -10.0, 6.0, 0, false)));
}

TEST(BoundedGain, ScansOfABoundedNodeSkipThePlainShortcut) {
  // Two bins: left (10, 4), right (-10, 6), no missing rows. The histogram scan's plain shortcut
  // would score the unclamped gain; a bounded node must score the clamped one.
  const BinnedData b = numeric_matrix();
  const std::size_t nb = feature_bin_count(b, 0);
  std::vector<double> g(nb, 0.0), h(nb, 0.0);
  g[0] = 10.0;
  h[0] = 4.0;
  g[nb - 1] = -10.0;
  h[nb - 1] = 6.0;
  const SplitCandidate open =
      scan_histogram_split(0, b, g, h, 0.0, 0.0, 0.0, 10.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0,
                           0.0, false);
  const SplitCandidate held =
      scan_histogram_split(0, b, g, h, 0.0, 0.0, 0.0, 10.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0,
                           0.0, false, ValueBounds{-1.0, 0.5});
  ASSERT_TRUE(std::isfinite(open.gain) && std::isfinite(held.gain));
  EXPECT_LT(held.gain, open.gain);
  EXPECT_EQ(held.split_bin, open.split_bin);
}

}  // namespace
}  // namespace varnolt
