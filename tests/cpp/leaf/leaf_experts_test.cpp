// leaf_experts_test.cpp: the expert fit and its admission on calibration rows, step_scale and
// trimmed_total.
#include "leaf/leaf_experts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "leaf/chain_factors.hpp"
#include "leaf/leaf_fixture.hpp"
#include "leaf/post_chain.hpp"
#include "platform/pool.hpp"
#include "tree/leaf_value.hpp"
#include "tree/leave_one_out.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_tree;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// --- step_scale and trimmed_total ---

struct ScaleCase {
  const char* name;
  double alpha_max;
  std::vector<double> g, h, e;
  double expected;
};
class StepScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(StepScale, MinimisesTheQuadraticWithinZeroAndAlphaMax) {
  const ScaleCase& c = GetParam();
  EXPECT_EQ(step_scale(c.alpha_max, c.g, c.h, c.e, 1.0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Experts, StepScale,
    ::testing::Values(ScaleCase{"no_rows", 1.0, {}, {}, {}, 0.0},
                      ScaleCase{"zero_e", 1.0, {-5, 3}, {1, 1}, {0, 0}, 0.0},
                      ScaleCase{"large_negative_ge", 0.7, {-1e6, -1e6}, {1, 1}, {1, 1}, 0.7},
                      ScaleCase{"interior", 2.0, {-1}, {1}, {1}, 1.0 / (1.0 + 1e-6)},
                      ScaleCase{"positive_ge", 1.0, {2, 2}, {1, 1}, {1, 1}, 0.0},
                      // -sum g e = 0.1 over h x e^2 + 1e-6, with e^2 = 0.010000000000000002
                      // formed first; weighting e before squaring it ends one ulp higher.
                      ScaleCase{"square_before_weight", 100.0, {-1}, {0.3}, {0.1},
                                33.322225924691764},
                      ScaleCase{"negative_alpha_max", -1.0, {-1e6}, {1}, {1}, 0.0},
                      ScaleCase{"nan_alpha_max", kNan, {-1e6}, {1}, {1}, 0.0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Experts, TrimmedTotalTrimsFromTwentyValues) {
  EXPECT_EQ(trimmed_total({}), 0.0);
  std::vector<double> v(15, 1.0);
  v.insert(v.end(), {-1000.0, -500.0, 1000.0, 2000.0});
  EXPECT_EQ(trimmed_total(v), 15.0 + 1500.0);  // 19 values: the plain sum
  v.push_back(1.0);
  EXPECT_EQ(trimmed_total(v), 20.0);  // the two smallest and two largest go: 20 x mean 1
}

// --- fit_leaf_experts ---

// Numeric features, column by column; every feature has 8 edges.
BinnedData numeric_matrix(const std::vector<std::vector<uint16_t>>& columns) {
  BinnedData b;
  b.n_rows = columns.front().size();
  b.n_features = columns.size();
  b.n_raw_features = columns.size();
  for (const auto& col : columns) {
    b.bin_indices.insert(b.bin_indices.end(), col.begin(), col.end());
    b.bin_edges.push_back({0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5});
    b.is_categorical.push_back(false);
    b.feature_has_missing.push_back(false);
    b.feature_non_missing_count.push_back(static_cast<uint32_t>(b.n_rows));
  }
  return b;
}

// Regression rows whose label is feature 0's code (0..7), margins 0: g = -y, h = 1. Feature 1 is
// a weakly related code. The first n_fit rows are fitting rows, the next n_cal calibration rows.
struct LinearRows {
  BinnedData binned;
  std::vector<double> g, h, margins, y;
  std::vector<uint32_t> fit, cal;

  LinearRows(std::size_t n_fit, std::size_t n_cal) {
    const std::size_t n = n_fit + n_cal;
    std::vector<uint16_t> f0(n), f1(n);
    for (std::size_t i = 0; i < n; ++i) {
      f0[i] = static_cast<uint16_t>(i % 8);
      f1[i] = static_cast<uint16_t>((5 * i + 1) % 3);
      y.push_back(f0[i]);
      g.push_back(-y.back());
      h.push_back(1.0);
      margins.push_back(0.0);
      (i < n_fit ? fit : cal).push_back(static_cast<uint32_t>(i));
    }
    binned = numeric_matrix({f0, f1});
  }
};

VarnoltModel expert_model() {
  VarnoltModel m;
  m.task = "regression";
  m.expert_leaf_admission = true;
  m.learning_rate = 1.0;
  return m;
}

DecisionTree one_leaf() { return make_tree({{-1, 0, 3.5, 0, 0}}); }

void expect_untouched(const DecisionTree& tree, const DecisionTree& before) {
  EXPECT_EQ(tree.values, before.values);
  EXPECT_EQ(tree.ramp_k, before.ramp_k);
  EXPECT_EQ(tree.ramp_features, before.ramp_features);
  EXPECT_EQ(tree.ramp_slopes, before.ramp_slopes);
}

struct AdmitCase {
  const char* name;
  std::size_t n_fit, n_cal;
  void (*set)(VarnoltModel&);
  std::size_t ramp_k;  // 0: nothing admitted, tree untouched
};
class ExpertAdmission : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(ExpertAdmission, OnALinearLeaf) {
  const AdmitCase& c = GetParam();
  LinearRows d(c.n_fit, c.n_cal);
  VarnoltModel model = expert_model();
  c.set(model);
  DecisionTree tree = one_leaf();
  const DecisionTree before = tree;
  fit_leaf_experts(model, tree, d.binned, d.g, d.h, d.margins, d.y, d.fit, d.cal);
  if (c.ramp_k == 0) {
    expect_untouched(tree, before);
    return;
  }
  ASSERT_EQ(tree.ramp_k, c.ramp_k);
  ASSERT_EQ(tree.ramp_features.size(), c.ramp_k);
  EXPECT_EQ(tree.ramp_features[0], 0u);  // the label's own feature scores highest
  for (std::size_t k = 2; k < c.ramp_k; ++k) {
    EXPECT_EQ(tree.ramp_features[k], kNoFeature);  // only two features exist
    EXPECT_EQ(tree.ramp_slopes[k], 0.0);
  }
  EXPECT_GT(tree.ramp_slopes[0], 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Experts, ExpertAdmission,
    ::testing::Values(
        AdmitCase{"admitted", 256, 64, [](VarnoltModel&) {}, 2},
        AdmitCase{"max_terms_0_gives_one", 256, 64, [](VarnoltModel& m) { m.expert_max_terms = 0; },
                  1},
        AdmitCase{"max_terms_7_gives_four", 256, 64,
                  [](VarnoltModel& m) { m.expert_max_terms = 7; }, 4},
        AdmitCase{"shadow_trials_keep_a_real_signal", 256, 64,
                  [](VarnoltModel& m) { m.expert_shadow_trials = 20; }, 2},
        AdmitCase{"64_fitting_rows", 64, 12, [](VarnoltModel&) {}, 2},
        AdmitCase{"63_fitting_rows", 63, 12, [](VarnoltModel&) {}, 0},
        AdmitCase{"11_calibration_rows", 64, 11, [](VarnoltModel&) {}, 0},
        AdmitCase{"negative_alpha_max", 256, 64, [](VarnoltModel& m) { m.expert_alpha_max = -1; },
                  0},
        AdmitCase{"nan_alpha_max", 256, 64, [](VarnoltModel& m) { m.expert_alpha_max = kNan; }, 0},
        AdmitCase{"not_eligible", 256, 64, [](VarnoltModel& m) { m.honest = true; }, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// Calibration rows at code 7: `better` of them are labelled 7 (the expert wins by about 6), the
// rest 3.5 (the plain value wins by about 5). The total is large either way; only the share of
// wins decides.
class PositiveShare : public ::testing::TestWithParam<std::pair<std::size_t, bool>> {};

TEST_P(PositiveShare, NeedsFiftyFivePercentOfTheCalibrationRows) {
  const auto [better, admitted] = GetParam();
  LinearRows d(256, 50);
  for (std::size_t p = 0; p < d.cal.size(); ++p) {
    const uint32_t r = d.cal[p];
    d.binned.bin_indices[r] = 7;
    d.y[r] = p < better ? 7.0 : 3.5;
  }
  VarnoltModel model = expert_model();
  DecisionTree tree = one_leaf();
  fit_leaf_experts(model, tree, d.binned, d.g, d.h, d.margins, d.y, d.fit, d.cal);
  EXPECT_EQ(!tree.ramp_slopes.empty(), admitted) << better << " of 50";
}

INSTANTIATE_TEST_SUITE_P(Experts, PositiveShare,
                         ::testing::Values(std::pair<std::size_t, bool>{27, false},
                                           std::pair<std::size_t, bool>{28, true}));

TEST(Experts, OnlyTheAdmittedLeafGetsSlotsAndItsPredictionFollowsTheLine) {
  LinearRows d(300, 90);
  VarnoltModel model = expert_model();
  model.expert_min_leaf = 150;  // leaf 2 (codes 2 of feature 1, a third of the rows) is too small
  // Root on feature 1 at bin 1: leaf 1 takes codes 0 and 1, leaf 2 code 2.
  DecisionTree tree = make_tree({{1, 1, 0.25, 1, 2}, {-1, 0, 3.5, 0, 0}, {-1, 0, 3.25, 0, 0}});
  fit_leaf_experts(model, tree, d.binned, d.g, d.h, d.margins, d.y, d.fit, d.cal);
  ASSERT_EQ(tree.ramp_k, 2u);
  ASSERT_EQ(tree.ramp_features.size(), 6u);
  for (const std::size_t node : {0u, 2u}) {
    EXPECT_EQ(tree.ramp_features[2 * node], kNoFeature);
    EXPECT_EQ(tree.ramp_features[2 * node + 1], kNoFeature);
    EXPECT_EQ(tree.ramp_slopes[2 * node], 0.0);
    EXPECT_EQ(tree.ramp_slopes[2 * node + 1], 0.0);
  }
  EXPECT_EQ(tree.values[0], 0.25);
  EXPECT_EQ(tree.values[2], 3.25);
  EXPECT_EQ(tree.ramp_features[2], 0u);
  // Leaf 1's prediction now tracks the label: far closer than its constant did.
  double err_expert = 0.0, err_constant = 0.0;
  for (const uint32_t r : d.fit) {
    if (d.binned.bin_indices[d.binned.n_rows + r] > 1) continue;
    err_expert += std::pow(leaf_value(tree, d.binned, r) - d.y[r], 2);
    err_constant += std::pow(3.5 - d.y[r], 2);
  }
  EXPECT_LT(err_expert, 0.1 * err_constant);
}

// The chain's map of an expert leaf (what the fold copies move by) takes the expert's intercept
// as a change added to the leaf's value, not as a factor on it: the grown value here is near 0,
// so a ratio intercept / value would scale a copy's own estimate some thirty times.
TEST(Experts, ChainTakesTheInterceptAsAnAdditiveChange) {
  LinearRows d(256, 64);
  VarnoltModel model = expert_model();
  DecisionTree tree = make_tree({{-1, 0, 0.01, 0, 0}});
  LeafChainInputs in;
  in.grad = d.g;
  in.hess = d.h;
  in.y = d.y;
  in.margins = d.margins;
  in.split_rows = d.fit;
  in.calibration_rows = d.cal;
  in.round_lambda = 1.0;
  in.n_rounds = 10;
  ChainFactors trace;
  in.chain_factors = &trace;
  run_serial_leaf_chain(model, tree, d.binned, in);
  ASSERT_EQ(tree.ramp_k, 2u);
  ASSERT_GT(std::fabs(tree.values[0]), 0.1);
  EXPECT_EQ(trace.slope[0], 1.0);
  EXPECT_NEAR(trace.anchor[0], tree.values[0] - 0.01, 1e-12);
}

// A leaf model's intercept replaces the Newton value, which sits near 0 here (labels centred
// near 0, a slope on the code): whether the leaf's model comes from the grouped refit (no
// calibration rows) or from an admitted expert, the leave-one-out output of a fitting row is what
// prediction gives it less the row's own share of the Newton value, the distance a plain leaf
// keeps. A ratio intercept / value in the chain would scale that share some thirty times, with
// its sign flipped.
struct LeafModelCase {
  const char* name;
  bool calibration;  // the expert step with calibration rows, else the grouped refit
};
class LeafModelLeaveOneOut : public ::testing::TestWithParam<LeafModelCase> {};

TEST_P(LeafModelLeaveOneOut, IsThePredictionLessTheRowsOwnShare) {
  const LeafModelCase& c = GetParam();
  LinearRows d(256, 64);
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    d.y[r] -= 3.4;
    d.g[r] = -d.y[r];
  }
  VarnoltModel model = expert_model();
  model.expert_leaf_admission = c.calibration;
  model.adaptive_leaf_experts = !c.calibration;
  const double lambda = 1.0;
  double G = 0.0, H = 0.0;
  for (const uint32_t r : d.fit) {
    G += d.g[r];
    H += d.h[r];
  }
  const double newton = -G / (H + lambda);
  DecisionTree tree = make_tree({{-1, 0, newton, 0, 0}});
  LeafChainInputs in;
  in.grad = d.g;
  in.hess = d.h;
  in.y = d.y;
  in.margins = d.margins;
  in.split_rows = d.fit;
  if (c.calibration) in.calibration_rows = d.cal;
  in.round_lambda = lambda;
  in.n_rounds = 10;
  ChainFactors trace;
  in.chain_factors = &trace;
  run_serial_leaf_chain(model, tree, d.binned, in);
  ASSERT_GT(std::fabs(tree.values[0]), 1.0);  // the intercept took the leaf's value
  std::vector<double> out(d.y.size(), 0.0);
  leave_one_out_tree_outputs(tree, d.binned, out, 1.0, d.g, d.h, lambda, d.fit, 0.0, trace.slope,
                             trace.anchor);
  for (const uint32_t r : d.fit) {
    const double own_share = -(G - d.g[r]) / (H - d.h[r] + lambda) - newton;
    ASSERT_NEAR(out[r], leaf_value(tree, d.binned, r) + own_share, 1e-9) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Experts, LeafModelLeaveOneOut,
                         ::testing::Values(LeafModelCase{"grouped_refit", false},
                                           LeafModelCase{"admitted_expert", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Experts, BinaryLeafAdmitsALogisticSlope) {
  // Label 1 from code 4 on; margins 0, so g = 0.5 - y and h = 0.25.
  LinearRows d(400, 100);
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    d.y[r] = d.binned.bin_indices[r] >= 4 ? 1.0 : 0.0;
    d.g[r] = 0.5 - d.y[r];
    d.h[r] = 0.25;
  }
  VarnoltModel model = expert_model();
  model.task = "binary";
  DecisionTree tree = make_tree({{-1, 0, 0.0, 0, 0}});
  fit_leaf_experts(model, tree, d.binned, d.g, d.h, d.margins, d.y, d.fit, d.cal);
  ASSERT_EQ(tree.ramp_k, 2u);
  EXPECT_EQ(tree.ramp_features[0], 0u);
  EXPECT_GT(tree.ramp_slopes[0], 0.0);
  EXPECT_LT(leaf_value(tree, d.binned, 0), 0.0);  // code 0: toward label 0
  EXPECT_GT(leaf_value(tree, d.binned, 7), 0.0);  // code 7: toward label 1
}

// A leaf large enough for the parallel candidate scoring: 1 and 8 threads give the same tree.
TEST(Experts, ThreadCountDoesNotChangeTheResult) {
  LinearRows d(32000, 8000);
  const std::size_t n = d.y.size();
  std::vector<std::vector<uint16_t>> columns;
  for (std::size_t f = 0; f < 4; ++f) {
    std::vector<uint16_t> col(n);
    for (std::size_t r = 0; r < n; ++r) col[r] = static_cast<uint16_t>((r * (2 * f + 1) + f) % 8);
    columns.push_back(col);
  }
  d.binned = numeric_matrix(columns);
  VarnoltModel model = expert_model();
  model.expert_max_terms = 3;
  DecisionTree one = one_leaf();
  DecisionTree many = one;
  with_pool(1, [&] {
    fit_leaf_experts(model, one, d.binned, d.g, d.h, d.margins, d.y, d.fit, d.cal);
  });
  with_pool(8, [&] {
    fit_leaf_experts(model, many, d.binned, d.g, d.h, d.margins, d.y, d.fit, d.cal);
  });
  ASSERT_EQ(one.ramp_k, 3u);
  EXPECT_EQ(one.values, many.values);
  EXPECT_EQ(one.ramp_features, many.ramp_features);
  EXPECT_EQ(one.ramp_slopes, many.ramp_slopes);
}

TEST(Experts, ConstantAndMissingFeaturesAreNoCandidatesAndTiesGoByFeature) {
  LinearRows base(200, 60);
  const std::size_t n = base.y.size();
  const std::vector<uint16_t> constant(n, 3), missing(n, kMissingCode);
  std::vector<uint16_t> signal(base.binned.bin_indices.begin(),
                               base.binned.bin_indices.begin() + static_cast<long>(n));
  // Features 2 and 3 are the same column: equal scores.
  base.binned = numeric_matrix({constant, missing, signal, signal});
  for (const uint64_t terms : {1u, 4u}) {
    VarnoltModel model = expert_model();
    model.expert_max_terms = terms;
    DecisionTree tree = one_leaf();
    fit_leaf_experts(model, tree, base.binned, base.g, base.h, base.margins, base.y, base.fit,
                     base.cal);
    ASSERT_EQ(tree.ramp_k, terms);
    EXPECT_EQ(tree.ramp_features[0], 2u);
    if (terms == 4) {
      EXPECT_EQ(tree.ramp_features,
                (std::vector<uint32_t>{2u, 3u, kNoFeature, kNoFeature}));
    }
  }
}

// The admission cost per term grows with the search size S: the numeric ancestors when the term is
// one of them, else every numeric feature. Features 0 and 1 are the same column (the term is
// feature 0 by the tie rule) and the root sends every row left, so only the root's feature changes
// S: 1 when it splits on feature 0, 3 (all numeric features) when it splits on feature 1, and 3
// for a lone leaf without ancestors. With the standard-error and epsilon terms off, a leaf is
// admitted while penalty x (ln(S + 1) + 1) < T, so the largest admitted penalties stand in the
// ratio (1 + ln 4) / (1 + ln 2), or 1 between the two trees with S = 3.
TEST(Experts, SearchSizeIsTheAncestorsOnlyWhenEveryTermIsOne) {
  LinearRows d(256, 64);
  const std::size_t n = d.y.size();
  const std::vector<uint16_t> label(d.binned.bin_indices.begin(),
                                    d.binned.bin_indices.begin() + static_cast<long>(n));
  const std::vector<uint16_t> weak(d.binned.bin_indices.begin() + static_cast<long>(n),
                                   d.binned.bin_indices.begin() + static_cast<long>(2 * n));
  d.binned = numeric_matrix({label, label, weak});
  VarnoltModel model = expert_model();
  model.expert_max_terms = 1;
  model.expert_se_multiplier = 0.0;
  model.expert_epsilon = 0.0;
  const auto root_split_on = [](int feature) {
    return make_tree({{feature, 7, 0.0, 1, 2}, {-1, 0, 3.5, 0, 0}, {-1, 0, 3.5, 0, 0}});
  };
  const auto largest_admitted_penalty = [&](const DecisionTree& grown) {
    const auto admitted = [&](double penalty) {
      model.expert_param_penalty = penalty;
      DecisionTree tree = grown;
      fit_leaf_experts(model, tree, d.binned, d.g, d.h, d.margins, d.y, d.fit, d.cal);
      return !tree.ramp_slopes.empty();
    };
    double lo = 0.0, hi = 1.0;
    EXPECT_TRUE(admitted(lo));
    while (admitted(hi)) hi *= 2.0;
    for (int i = 0; i < 200 && hi - lo > 1e-13 * hi; ++i) {
      const double mid = 0.5 * (lo + hi);
      (admitted(mid) ? lo : hi) = mid;
    }
    return lo;
  };
  const double on_path = largest_admitted_penalty(root_split_on(0));
  const double off_path = largest_admitted_penalty(root_split_on(1));
  const double no_ancestor = largest_admitted_penalty(one_leaf());
  ASSERT_GT(off_path, 0.0);
  EXPECT_NEAR(on_path / off_path, (1.0 + std::log(4.0)) / (1.0 + std::log(2.0)), 1e-9);
  EXPECT_NEAR(no_ancestor / off_path, 1.0, 1e-9);
}

// One leaf over one feature, worked from the definitions: 64 fitting rows with codes 0..7 and
// labels equal to the code (margins 0: t = -g = y, h = 1), the 64 calibration rows alike. The ridge
// system in the standardised code z is solved by Cramer's rule, turned into the raw-code line
// c + u code, and the admitted leaf stores that line times the expert's step scale. A learning
// rate of 2 puts that scale inside (0, 1): it is sum(y e) / (sum(e^2) + 1e-6) with
// e = 2 (c + u code).
TEST(Experts, OneExpertAgainstTheWorkedFit) {
  LinearRows d(64, 64);
  d.binned = numeric_matrix({std::vector<uint16_t>(d.binned.bin_indices.begin(),
                                                   d.binned.bin_indices.begin() + 128)});
  VarnoltModel model = expert_model();
  model.learning_rate = 2.0;
  model.expert_max_terms = 1;
  DecisionTree tree = one_leaf();
  fit_leaf_experts(model, tree, d.binned, d.g, d.h, d.margins, d.y, d.fit, d.cal);

  const double n = 64.0, mean = 3.5, sd = std::sqrt(5.25);  // population sd of 0..7
  double sz = 0.0, szz = 0.0, sy = 0.0, syz = 0.0;
  for (const uint32_t r : d.fit) {
    const double z = (d.binned.bin_indices[r] - mean) / sd;
    sz += z;
    szz += z * z;
    sy += d.y[r];
    syz += d.y[r] * z;
  }
  const double a00 = n + 1e-8, a01 = sz, a11 = szz + model.expert_ridge_lambda;
  const double det = a00 * a11 - a01 * a01;
  const double b0 = (sy * a11 - a01 * syz) / det, b1 = (a00 * syz - a01 * sy) / det;
  const double u = b1 / sd, c = b0 - mean * b1 / sd;
  double ye = 0.0, ee = 0.0;
  for (const uint32_t r : d.fit) {
    const double e = 2.0 * (c + u * d.binned.bin_indices[r]);
    ye += d.y[r] * e;
    ee += e * e;
  }
  const double alpha = ye / (ee + 1e-6);
  ASSERT_GT(alpha, 0.5);
  ASSERT_LT(alpha, 0.9);
  ASSERT_EQ(tree.ramp_k, 1u);
  EXPECT_EQ(tree.ramp_features[0], 0u);
  EXPECT_NEAR(tree.values[0], alpha * c, 1e-12);
  EXPECT_NEAR(tree.ramp_slopes[0], alpha * u, 1e-12);
}

// The shadow refits on shifted codes. The shift rule (seed 0, node 0, trial 0) moves the fitting
// codes by 9 and the calibration codes by 8; fitting codes repeat every 9 rows and calibration
// codes every 8, so the first shadow sees exactly the real codes and gains exactly what the expert
// gains. Its maximum Z then equals the expert's total and no leaf can clear cost + Z, while without
// shadow refits the same leaf is admitted.
uint64_t mix64(uint64_t v) {
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
  return v ^ (v >> 31);
}
TEST(Experts, AShadowAsGoodAsTheExpertKeepsItOut) {
  const std::size_t n_fit = 189, n_cal = 48;
  ASSERT_EQ(mix64(0 - 0x2E4AB5CD2E6D12FDull) % (n_fit - 1) + 1, 9u);
  ASSERT_EQ(mix64(0 - 0x5DB4512B69C11BF9ull) % (n_cal - 1) + 1, 8u);
  LinearRows d(n_fit, n_cal);
  std::vector<uint16_t> codes(n_fit + n_cal);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    codes[i] = static_cast<uint16_t>(i < n_fit ? i % 9 : (i - n_fit) % 8);
    d.y[i] = codes[i];
    d.g[i] = -d.y[i];
  }
  d.binned = numeric_matrix({codes});
  d.binned.bin_edges[0].push_back(8.5);  // codes 0..8
  for (const uint64_t trials : {0u, 1u}) {
    VarnoltModel model = expert_model();
    model.seed = 0;
    model.expert_shadow_trials = trials;
    DecisionTree tree = one_leaf();
    fit_leaf_experts(model, tree, d.binned, d.g, d.h, d.margins, d.y, d.fit, d.cal);
    EXPECT_EQ(tree.ramp_slopes.empty(), trials == 1) << trials << " shadow trials";
  }
}

}  // namespace
}  // namespace varnolt
