// The depth-wise grower's per-node decisions, each met by fixtures that sit just on either side of
// the rule: the thermal random strength, the categorical-pair replacement, the interval split's
// held-out check and the gain prior handed to the children. Each expected outcome is the rule
// applied to values worked out by hand (or, for the searches' own candidates, found with the public
// search functions on the same rows); every fixture first shows that it can see the rule it pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "grow/depthwise.hpp"
#include "growers/grower_fixture.hpp"
#include "split/best_split.hpp"
#include "split/cat_pair_split.hpp"
#include "split/node_histogram.hpp"
#include "split/split_audit.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::iota_rows;
using testing_grow::make_binned;

constexpr uint32_t kLeaf = 0xFFFFFFFF;

DecisionTree grow_rows(const BinnedData& b, const std::vector<double>& g,
                       const std::vector<double>& h, const std::vector<uint32_t>& rows,
                       const DepthwiseSettings& s) {
  DecisionTree t;
  grow_tree_depthwise(t, b, g, h, rows, std::vector<bool>(b.n_features, true), s);
  return t;
}

// ---------------------------------------------------------------------------------------------
// Thermal random strength: rs = min(sqrt(2 ln(64 max(m, 2))) thermal gamma^depth / n^exp, 3).
//
// Feature 0 splits the root (its jitter draw at the root is positive, so no strength stops it).
// The left child (depth 1, n_left rows) can split only on feature 1, at its single boundary, whose
// jitter draw u is negative: the jittered gain g (1 + rs u) stays positive exactly when
// rs < -1 / u. Constant features widen the node's feature list m without offering a split.

struct ThermalData {
  BinnedData binned;
  std::vector<double> grad, hess;
};

ThermalData thermal_data(std::size_t n_left, std::size_t constant_features) {
  const std::size_t n = n_left + 8;
  std::vector<uint16_t> a(n), b(n), zero(n, 0);
  ThermalData d;
  d.grad.resize(n);
  d.hess.assign(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    const bool left = r < n_left;
    a[r] = left ? 0 : 1;
    b[r] = left ? static_cast<uint16_t>(r % 2) : 0;
    d.grad[r] = left ? (b[r] ? -0.75 : -1.25) : 1.0;
  }
  std::vector<Column> cols = {{a, 2}, {b, 2}};
  for (std::size_t i = 0; i < constant_features; ++i) cols.push_back({zero, 1});
  d.binned = make_binned(cols);
  return d;
}

bool left_child_splits(const DecisionTree& t) {
  EXPECT_EQ(t.split_features[0], 0u);  // the root always splits on feature 0
  if (t.split_features.size() == 5) {
    EXPECT_EQ(t.split_features[1], 1u);
    return true;
  }
  EXPECT_EQ(t.split_features.size(), 3u);
  return false;
}

struct ThermalCase {
  const char* name;
  uint64_t seed;
  std::size_t constant_features;
  std::size_t n_left;
  double n_exp;
  double depth_gamma;
  double strength;  // the strength the formula must give, as a multiple of -1 / u; 0: far above
  bool splits;
};

void PrintTo(const ThermalCase& c, std::ostream* os) { *os << c.name; }

class ThermalStrength : public ::testing::TestWithParam<ThermalCase> {};

TEST_P(ThermalStrength, ChildSplitsOnlyBelowItsCriticalStrength) {
  const ThermalCase& tc = GetParam();
  const ThermalData d = thermal_data(tc.n_left, tc.constant_features);
  ASSERT_GE(jitter_unit(0, tc.seed, 0, false), 0.0);
  const double u = jitter_unit(1, tc.seed + 1, 0, false);  // the child's seed is seed + depth
  ASSERT_LT(u, 0.0);
  const double critical = -1.0 / u;

  DepthwiseSettings s;
  s.max_depth = 2;
  s.seed = tc.seed;
  const auto grow = [&](const DepthwiseSettings& st) {
    return grow_rows(d.binned, d.grad, d.hess, iota_rows(d.binned.n_rows), st);
  };
  // The fixture sees the strength: a plain strength just below / above -1 / u.
  s.random_strength = critical * (1 - 1e-9);
  ASSERT_TRUE(left_child_splits(grow(s)));
  s.random_strength = critical * (1 + 1e-9);
  ASSERT_FALSE(left_child_splits(grow(s)));

  // With thermal on, random_strength is ignored and the node's own strength is the formula.
  s.random_strength = 0.01;
  const double m = static_cast<double>(std::max<std::size_t>(2 + tc.constant_features, 2));
  const double per_thermal = std::sqrt(2.0 * std::log(64.0 * m)) * std::pow(tc.depth_gamma, 1.0) /
                             std::pow(static_cast<double>(tc.n_left), tc.n_exp);
  s.thermal = tc.strength > 0.0 ? tc.strength * critical / per_thermal : 1000.0;
  s.thermal_n_exp = tc.n_exp;
  s.thermal_depth_gamma = tc.depth_gamma;
  EXPECT_EQ(left_child_splits(grow(s)), tc.splits);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, ThermalStrength,
    ::testing::Values(
        ThermalCase{"two_features_below", 24, 0, 40, 0.5, 1.0, 1 - 1e-9, true},
        ThermalCase{"two_features_above", 24, 0, 40, 0.5, 1.0, 1 + 1e-9, false},
        ThermalCase{"seven_features_gamma_below", 40, 5, 24, 0.8, 0.7, 1 - 1e-9, true},
        ThermalCase{"seven_features_gamma_above", 40, 5, 24, 0.8, 0.7, 1 + 1e-9, false},
        ThermalCase{"wide_list_gamma_above_one_below", 24, 30, 64, 0.3, 1.6, 1 - 1e-9, true},
        ThermalCase{"wide_list_gamma_above_one_above", 24, 30, 64, 0.3, 1.6, 1 + 1e-9, false},
        // -1 / u = 3.27 here: the cap of 3 keeps a huge thermal below it
        ThermalCase{"capped_at_three", 7, 0, 40, 0.5, 1.0, 0.0, true}),
    [](const ::testing::TestParamInfo<ThermalCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Gain prior (adaptive growth): a split hands its children the prior updated with its adjusted gain
// a and its penalty pen, delta = min(4, log1p(a / (pen + 1e-12))); a child splitting on the same
// feature has its penalty divided by 0.22 q + 1 with q that prior value.
//
// One feature with codes 0, 1, 2 (ten rows each): the root splits 0 1 | 2; the left child can split
// 0 | 1 and the right child has nothing to split. The left child's gradient spread is set so that
// its gain sits a part in 1e6 above or below its penalty under the inherited prior. Small nodes (no
// audit), no split pessimism (no half-contrast), no gate: the adjusted gain is Q - N.

// The complexity penalty of a numeric split, written out.
double numeric_penalty(double depth, double max_depth, double n, double H, double H_root,
                       double n_features, double HL, double HR, double prior) {
  const double o = std::min(1.0, (depth + 1.0) / max_depth);
  const double r = std::min(1.0, H / H_root);
  const double base = (1.5 * (o * o) + 1.0) *
                      (0.35 * std::log(std::max(n_features, 2.0)) + 0.5 * std::log(n)) * 0.02 /
                      std::sqrt(r);
  const double p = std::clamp(4.0 * (HL / H) * (HR / H), 1e-4, 1.0);
  const double q = std::clamp(prior, 0.0, 4.0);
  const double e = (depth >= 2 && q < 0.15) ? 1.0 + 0.08 * ((depth - 1) * (depth - 1)) : 1.0;
  return (1.0 / (0.22 * q + 1.0)) * (base * (1.0 + 0.25 * (1.0 / std::sqrt(p) - 1.0))) * e;
}

// Newton gain of a division, as the scans compute it before settling.
double newton_gain(double GL, double HL, double GR, double HR, double lambda) {
  const double G = GL + GR, H = HL + HR;
  return 0.5 * (GL * GL / (HL + lambda) + GR * GR / (HR + lambda) - G * G / (H + lambda));
}

struct PriorCase {
  const char* name;
  double right_grad;  // per-row gradient of code 2 (sets the root's gain, hence the prior)
  double margin;      // the child's gain as a multiple of its penalty under the prior
  bool splits;
};

void PrintTo(const PriorCase& c, std::ostream* os) { *os << c.name; }

class GainPriorToChildren : public ::testing::TestWithParam<PriorCase> {};

TEST_P(GainPriorToChildren, ChildPenaltyUsesThePriorTheSplitHandedDown) {
  const PriorCase& pc = GetParam();
  const double lambda = 1.0;
  const std::size_t k = 10;
  // Root: the last boundary of its scan (codes 0 1 | 2) settles at 0.92 of its Newton gain.
  const double q_root = 0.92 * newton_gain(-0.1 * 2 * k, 2 * k, pc.right_grad * k, k, lambda);
  const double n_root = numeric_penalty(0, 2, 3 * k, 3 * k, 3 * k, 1, 2 * k, k, 0.0);
  const double a_root = q_root - n_root;
  const double prior = std::min(4.0, std::max(0.0, std::log1p(a_root / (n_root + 1e-12))));
  ASSERT_GT(prior, 0.5);
  ASSERT_LT(prior, 4.0);  // not at the cap, so the gain and penalty passed both show
  // Left child: codes 0 | 1 with per-row gradients -0.1 (1 + t) and -0.1 (1 - t); a single
  // boundary settles at 0.92. Choose t so that its gain is `margin` times its penalty.
  const double n_child = numeric_penalty(1, 2, 2 * k, 2 * k, 3 * k, 1, k, k, prior);
  const double target = pc.margin * n_child;
  // 0.92 newton_gain(-(1 + t), k, -(1 - t), k) = target, solved for t^2.
  const double K = static_cast<double>(k) + lambda;
  const double G = -0.2 * k, H = 2.0 * k;
  const double t2 = ((target / 0.46 + G * G / (H + lambda)) * K / (0.01 * k * k) - 2.0) / 2.0;
  ASSERT_GT(t2, 0.0);
  const double t = std::sqrt(t2);

  std::vector<uint16_t> codes(3 * k);
  std::vector<double> grad(3 * k), hess(3 * k, 1.0);
  for (std::size_t r = 0; r < 3 * k; ++r) {
    codes[r] = static_cast<uint16_t>(r % 3);
    grad[r] = codes[r] == 0 ? -0.1 * (1 + t) : (codes[r] == 1 ? -0.1 * (1 - t) : pc.right_grad);
  }
  const BinnedData b = make_binned({{codes, 3}});
  DepthwiseSettings s;
  s.max_depth = 2;
  s.lambda = lambda;
  s.adaptive = true;
  const DecisionTree tree = grow_rows(b, grad, hess, iota_rows(3 * k), s);
  ASSERT_EQ(tree.split_features[0], 0u);
  ASSERT_EQ(tree.split_bins[0], 1);  // 0 1 | 2
  // Without the prior the child could not split in either case: the prior is what decides.
  ASSERT_LT(pc.margin * n_child, numeric_penalty(1, 2, 2 * k, 2 * k, 3 * k, 1, k, k, 0.0));
  const bool split = tree.split_features.size() == 5;
  EXPECT_EQ(split, pc.splits);
  if (split) {
    EXPECT_EQ(tree.split_features[1], 0u);
    EXPECT_EQ(tree.split_bins[1], 0);
  } else {
    EXPECT_EQ(tree.split_features.size(), 3u);
    EXPECT_EQ(tree.split_features[1], kLeaf);
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, GainPriorToChildren,
                         ::testing::Values(PriorCase{"prior_1_9_above", 0.26, 1 + 1e-6, true},
                                           PriorCase{"prior_1_9_below", 0.26, 1 - 1e-6, false},
                                           PriorCase{"prior_2_6_above", 0.4, 1 + 1e-6, true},
                                           PriorCase{"prior_2_6_below", 0.4, 1 - 1e-6, false}),
                         [](const ::testing::TestParamInfo<PriorCase>& i) {
                           return std::string(i.param.name);
                         });

// One level further: the child splitting on the same feature passes on the prior blended as
// 0.35 delta' + 0.65 delta, where delta' comes from its own adjusted gain and from its penalty
// under the prior it inherited. Codes 0..3, ten rows each: the root splits 0 1 2 | 3, its left
// child 0 1 | 2, and the grandchild (depth 2) can split 0 | 1; its gain sits a part in 1e6 above
// or below its penalty.
class GainPriorToGrandchildren : public ::testing::TestWithParam<bool> {};

TEST_P(GainPriorToGrandchildren, PriorBlendsAlongTheBranch) {
  const bool above = GetParam();
  const double lambda = 1.0, k = 10.0;
  const double g2 = -0.3, g3 = 0.4;  // per-row gradients of codes 2 and 3
  // Root: 0 1 2 | 3 (its last boundary, settled at 0.92).
  const double q0 = 0.92 * newton_gain((-0.2 + g2) * k, 3 * k, g3 * k, k, lambda);
  const double pen0 = numeric_penalty(0, 3, 4 * k, 4 * k, 4 * k, 1, 3 * k, k, 0.0);
  const double delta1 = std::min(4.0, std::log1p((q0 - pen0) / (pen0 + 1e-12)));
  // Left child: 0 1 | 2 (its last usable boundary), penalised under the prior delta1.
  const double q1 = 0.92 * newton_gain(-0.2 * k, 2 * k, g2 * k, k, lambda);
  const double pen1 = numeric_penalty(1, 3, 3 * k, 3 * k, 4 * k, 1, 2 * k, k, delta1);
  const double delta2 = std::min(4.0, std::log1p((q1 - pen1) / (pen1 + 1e-12)));
  const double prior = std::clamp(0.35 * delta2 + 0.65 * delta1, 0.0, 4.0);
  ASSERT_GT(q1 - pen1, 0.0);
  ASSERT_LT(delta1, 4.0);
  ASSERT_GT(delta2, 0.0);
  // Grandchild: 0 | 1 with gradients -0.1 (1 + t) and -0.1 (1 - t), gain = margin x penalty.
  const double pen2 = numeric_penalty(2, 3, 2 * k, 2 * k, 4 * k, 1, k, k, prior);
  const double target = (above ? 1 + 1e-6 : 1 - 1e-6) * pen2;
  const double G = -0.2 * k, H = 2 * k;
  const double t2 =
      ((target / 0.46 + G * G / (H + lambda)) * (k + lambda) / (0.01 * k * k) - 2) / 2;
  ASSERT_GT(t2, 0.0);
  const double t = std::sqrt(t2);

  const std::size_t n = 40;
  std::vector<uint16_t> codes(n);
  std::vector<double> grad(n), hess(n, 1.0);
  const double by_code[4] = {-0.1 * (1 + t), -0.1 * (1 - t), g2, g3};
  for (std::size_t r = 0; r < n; ++r) {
    codes[r] = static_cast<uint16_t>(r % 4);
    grad[r] = by_code[codes[r]];
  }
  DepthwiseSettings s;
  s.max_depth = 3;
  s.lambda = lambda;
  s.adaptive = true;
  const DecisionTree tree = grow_rows(make_binned({{codes, 4}}), grad, hess, iota_rows(n), s);
  ASSERT_GE(tree.split_features.size(), 5u);
  ASSERT_EQ(tree.split_bins[0], 2);  // 0 1 2 | 3
  ASSERT_EQ(tree.split_bins[1], 1);  // 0 1 | 2
  ASSERT_EQ(tree.split_features[2], kLeaf);
  ASSERT_EQ(tree.split_features[4], kLeaf);
  EXPECT_EQ(tree.split_features[3] != kLeaf, above);
  EXPECT_EQ(tree.split_features.size(), above ? 7u : 5u);
}

INSTANTIATE_TEST_SUITE_P(Sides, GainPriorToGrandchildren, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "above" : "below");
                         });

// ---------------------------------------------------------------------------------------------
// Interval split audit at the root: an interval split C found with interval search on is kept only
// when, on the hashed half of the node's rows, its honest gain hI beats 1.15 max(hT, 0) + 1e-12,
// hT being the honest gain of the plain threshold search's best T2; the check needs n >= 96 and a
// half of at least 48 rows.
//
// Feature 0 (eight codes) carries an interval effect on every row; feature 1 (two codes) carries
// an effect of strength c on the half's rows and c / 2 on the others. Once feature 1 is T2, raising
// c raises hT faster than T2's in-sample gain, so c sets hI / hT while C keeps winning the
// in-sample search (up to c of about 1.3 here). The test finds C,
// T2, hI and hT with the public search and gain functions on the same rows, places c by bisection
// and then checks which split the grower keeps.

constexpr uint64_t kIntervalSeed = 5;

// The root's audit half (node 0, depth 0: the key is the tree seed).
bool in_audit_half(uint32_t r) {
  return uint64_t{r} * 0xd6e8fd9d50d51735ULL + kIntervalSeed < (uint64_t{1} << 63);
}

struct IntervalFixture {
  BinnedData binned;
  std::vector<double> grad, hess;
};

// Effects on the audit half's rows: x_half times the interval effect it has elsewhere, and y_half
// times feature 1's effect of c / 2 elsewhere.
struct HalfEffects {
  double x_half = 1.0;
  double y_half = 2.0;
};

IntervalFixture interval_fixture(double c, HalfEffects e = {}) {
  const std::size_t n = 400;
  std::vector<uint16_t> x(n), y(n);
  IntervalFixture f;
  f.grad.resize(n);
  f.hess.assign(n, 1.0);
  for (uint32_t r = 0; r < n; ++r) {
    x[r] = static_cast<uint16_t>(r % 8);
    y[r] = static_cast<uint16_t>((r / 8) % 2);
    const bool half = in_audit_half(r);
    f.grad[r] = ((x[r] >= 2 && x[r] <= 5) ? -1.0 : 1.0) * (half ? e.x_half : 1.0);
    const double effect = 0.5 * c * (half ? e.y_half : 1.0);
    f.grad[r] += y[r] ? effect : -effect;
  }
  f.binned = make_binned({{x, 8}, {y, 2}});
  return f;
}

struct RootAudit {
  SplitCandidate interval, threshold;  // C and T2
  double hI = 0.0, hT = 0.0;
  std::size_t half = 0;
};

RootAudit root_audit(const IntervalFixture& f, const std::vector<uint32_t>& rows) {
  const auto [G, H] = sum_grad_hess(f.grad, f.hess, rows);
  const std::vector<std::size_t> features = {0, 1};
  std::vector<double> bg(8), bh(8);
  RootAudit a;
  a.interval = best_split(f.binned, f.grad, f.hess, rows, features, G, H, 1.0, 0.0, 0.0, 1.0, bg,
                          bh, 0.0, kIntervalSeed, 0.0, {}, 0.0, true);
  a.threshold = best_split(f.binned, f.grad, f.hess, rows, features, G, H, 1.0, 0.0, 0.0, 1.0, bg,
                           bh, 0.0, kIntervalSeed, 0.0, {}, 0.0, false);
  std::vector<uint32_t> half;
  for (const uint32_t r : rows) {
    if (in_audit_half(r)) half.push_back(r);
  }
  a.half = half.size();
  const auto [Ga, Ha] = sum_grad_hess(f.grad, f.hess, half);
  a.hI = honest_split_gain(f.binned, f.grad, f.hess, rows, half, G, H, Ga, Ha, a.interval, 1.0, 0.0,
                           1.0);
  a.hT = honest_split_gain(f.binned, f.grad, f.hess, rows, half, G, H, Ga, Ha, a.threshold, 1.0,
                           0.0, 1.0);
  return a;
}

bool root_is(const DecisionTree& t, const SplitCandidate& c) {
  if (t.split_features[0] != c.feature || t.is_cat_split[0] != c.is_cat) return false;
  return c.is_cat ? t.cat_left_masks[0] == c.cat_left_mask : t.split_bins[0] == c.split_bin;
}

// The first `in_half` rows of the audit half and the first `others` rows outside it, ascending.
std::vector<uint32_t> root_rows(std::size_t in_half, std::size_t others) {
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < 400 && (in_half > 0 || others > 0); ++r) {
    std::size_t& left = in_audit_half(r) ? in_half : others;
    if (left == 0) continue;
    --left;
    rows.push_back(r);
  }
  return rows;
}

struct IntervalCase {
  const char* name;
  std::size_t in_half, others;  // rows handed to the grower
  double ratio;                 // hI / hT sits a part in 1e7 above or below this
  bool above;
  bool keeps_interval;
  HalfEffects effects;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

class IntervalAudit : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalAudit, IntervalKeptOnlyWhenItWinsTheHalf) {
  const IntervalCase& ic = GetParam();
  const std::vector<uint32_t> rows = root_rows(ic.in_half, ic.others);
  ASSERT_EQ(rows.size(), ic.in_half + ic.others);
  // Bisection on c: hI / hT falls as c grows, until feature 1 takes over the in-sample search.
  const bool above = ic.above;
  const double target = ic.ratio * (above ? 1 + 1e-7 : 1 - 1e-7);
  double lo = 0.0, hi = 4.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    const RootAudit a = root_audit(interval_fixture(mid, ic.effects), rows);
    const bool too_strong = !a.interval.is_cat || (a.hT != 0.0 && a.hI / a.hT < target);
    (too_strong ? hi : lo) = mid;
  }
  const IntervalFixture f = interval_fixture(above ? lo : hi, ic.effects);
  const RootAudit a = root_audit(f, rows);
  ASSERT_TRUE(a.interval.is_cat);  // an interval on the numeric feature...
  ASSERT_FALSE(a.threshold.is_cat);
  ASSERT_GT(a.interval.gain, 0.0);
  ASSERT_GT(a.threshold.gain, 0.0);
  ASSERT_EQ(a.half, ic.in_half);
  const bool half_loses = ic.effects.y_half < 0.0;
  ASSERT_EQ(a.hT < 0.0, half_loses);
  if (half_loses) {
    // Both splits lose on the half and the interval loses less: compared with hT itself rather
    // than with max(hT, 0), it would stay.
    ASSERT_LT(a.hI, 0.0);
    ASSERT_GT(a.hI, 1.15 * a.hT + 1e-12);
  }
  ASSERT_EQ(a.hI / a.hT > ic.ratio, above);
  // Where the check runs it decides as the case says; elsewhere it would have replaced C, so only
  // the row minimum keeps it.
  const bool checked = a.half >= 48 && rows.size() >= 96;
  ASSERT_EQ(a.hI > 1.15 * std::max(a.hT, 0.0) + 1e-12, checked && ic.keeps_interval);
  ASSERT_NEAR(a.hI / a.hT, ic.ratio, 1e-6 * ic.ratio);

  DepthwiseSettings s;
  s.max_depth = 1;
  s.seed = kIntervalSeed;
  s.interval_splits = true;
  const DecisionTree t = grow_rows(f.binned, f.grad, f.hess, rows, s);
  EXPECT_TRUE(root_is(t, ic.keeps_interval ? a.interval : a.threshold));
}

INSTANTIATE_TEST_SUITE_P(
    Sides, IntervalAudit,
    ::testing::Values(IntervalCase{"just_above_1_15", 190, 190, 1.15, true, true, {}},
                      IntervalCase{"just_below_1_15", 190, 190, 1.15, false, false, {}},
                      IntervalCase{"half_of_48_rows_checks", 48, 48, 0.8, false, false, {}},
                      IntervalCase{"half_of_47_rows_keeps", 47, 49, 0.8, false, true, {}},
                      IntervalCase{"node_of_95_rows_keeps", 48, 47, 0.8, false, true, {}},
                      // feature 1's effect reversed and the interval's absent on the half
                      IntervalCase{
                          "both_lose_on_the_half", 190, 190, 0.6, false, false, {0.0, -0.3}}),
    [](const ::testing::TestParamInfo<IntervalCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Categorical pairs: the pair search runs at the node's depth with the first candidate's gain C as
// its reference (it offers a pair P only when P > margin x C), and P replaces C only when P > C.
//
// Two categorical features whose combination carries an exclusive-or effect (neither splits well
// alone) and a numeric feature with an effect of strength z, which wins the ordinary search. The
// test finds C and P with the public searches, sets z by bisection so that P / C sits a part in
// 1e7 to either side of the case's ratio, and checks which split the grower keeps.

struct PairFixture {
  BinnedData binned;
  std::vector<double> grad, hess;
};

PairFixture pair_fixture(double z) {
  const std::size_t n = 400;
  std::vector<uint16_t> a(n), b(n), num(n);
  PairFixture f;
  f.grad.resize(n);
  f.hess.assign(n, 1.0);
  for (uint32_t r = 0; r < n; ++r) {
    a[r] = static_cast<uint16_t>(r % 4);
    b[r] = static_cast<uint16_t>((r / 4) % 4);
    num[r] = static_cast<uint16_t>((r / 16) % 2);
    f.grad[r] = ((a[r] < 2) != (b[r] < 2) ? 1.0 : -1.0) + (num[r] ? z : -z);
  }
  f.binned = make_binned({{a, 4, true}, {b, 4, true}, {num, 2}});
  return f;
}

struct PairSearch {
  SplitCandidate first, pair;
};

PairSearch pair_search(const PairFixture& f, const CatPairConfig& config, std::size_t depth) {
  const std::vector<uint32_t> rows = iota_rows(f.binned.n_rows);
  const auto [G, H] = sum_grad_hess(f.grad, f.hess, rows);
  const std::vector<std::size_t> features = {0, 1, 2};
  std::vector<double> bg(4), bh(4);
  PairSearch p;
  p.first = best_split(f.binned, f.grad, f.hess, rows, features, G, H, 1.0, 0.0, 0.0, 1.0, bg, bh,
                       0.0, 0, 0.0, {}, 0.0, false);
  p.pair = cat_pair_split(f.binned, f.grad, f.hess, rows, features, G, H, 1.0, 0.0, 0.0, 1.0, 0.0,
                          depth, p.first.gain, config);
  return p;
}

struct PairCase {
  const char* name;
  double gain_margin;
  double ratio;  // P / C sits a part in 1e7 above or below this
  bool above;
  bool pair_wins;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class CatPairReplacement : public ::testing::TestWithParam<PairCase> {};

TEST_P(CatPairReplacement, PairReplacesTheFirstCandidateOnlyWhenGreater) {
  const PairCase& pc = GetParam();
  CatPairConfig config;
  config.enabled = true;
  config.min_node_rows = 64;
  config.max_node_depth = 0;  // the root only: a search at any other depth offers nothing
  // The reference for the bisection: the pair's blended gain with no margin to clear.
  CatPairConfig open = config;
  open.gain_margin = 0.0;
  const double target = pc.ratio * (pc.above ? 1 + 1e-7 : 1 - 1e-7);
  double lo = 0.0, hi = 4.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    const PairSearch p = pair_search(pair_fixture(mid), open, 0);
    (!p.pair.is_cat_pair || p.pair.gain / p.first.gain < target ? hi : lo) = mid;
  }
  const PairFixture f = pair_fixture(pc.above ? lo : hi);
  config.gain_margin = pc.gain_margin;
  const PairSearch p = pair_search(f, open, 0);
  ASSERT_EQ(p.first.feature, 2u);  // the numeric feature wins the ordinary search
  ASSERT_FALSE(p.first.is_cat);
  ASSERT_TRUE(p.pair.is_cat_pair);
  const double ratio = p.pair.gain / p.first.gain;
  ASSERT_EQ(ratio > pc.ratio, pc.above);
  ASSERT_NEAR(ratio, pc.ratio, 1e-6 * pc.ratio);
  ASSERT_FALSE(pair_search(f, config, 1).pair.is_cat_pair);  // the depth gate can see the depth

  DepthwiseSettings s;
  s.max_depth = 1;
  s.cat_pair = config;
  const DecisionTree t = grow_rows(f.binned, f.grad, f.hess, iota_rows(f.binned.n_rows), s);
  const bool pair_root = t.cat_pair_feat2[0] != kNoFeature;
  EXPECT_EQ(pair_root, pc.pair_wins);
  if (!pair_root) {
    EXPECT_EQ(t.split_features[0], 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, CatPairReplacement,
                         ::testing::Values(PairCase{"offered_and_greater", 0.5, 1.0, true, true},
                                           PairCase{"offered_not_greater", 0.5, 1.0, false, false},
                                           PairCase{"clears_the_margin", 1.05, 1.05, true, true},
                                           PairCase{"misses_the_margin", 1.05, 1.05, false, false}),
                         [](const ::testing::TestParamInfo<PairCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace varnolt
