// conditioning_test.cpp: the reshaping steps between the objective and the tree step (momentum,
// Adam, orthogonalisation, clipping, residual focus, split criterion, out-of-bag blend) on
// hand-checked values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "boost/conditioning.hpp"
#include "boost/round_setup.hpp"
#include "data/training_binning.hpp"
#include "loop/loop_fixtures.hpp"
#include "options/model.hpp"
#include "platform/sort.hpp"

namespace varnolt {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Conditioning, DefaultsMakeNoBuffersAndNoSplitCopies) {
  const VarnoltModel model;
  const std::vector<double> start(5, 0.0);
  ConditioningState state;
  setup_conditioning(state, model, start);
  EXPECT_TRUE(state.momentum_grad.empty());
  EXPECT_TRUE(state.adam_v.empty());
  EXPECT_FALSE(state.oob.has_value());

  std::vector<double> g = {0.5, -1.0, 3.0, kNaN, 0.0};
  std::vector<double> h = {1.0, 2.0, 0.5, 1.0, 1.0};
  const std::vector<double> g0 = g;
  const std::vector<double> h0 = h;
  SplitGradients split;
  prepare_split_gradients(model, g, h, start, true, split_transform_active(model), split);
  EXPECT_FALSE(split.present);
  EXPECT_TRUE(split.grad.empty());
  EXPECT_EQ(h, h0);
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (std::isnan(g0[i])) {
      EXPECT_TRUE(std::isnan(g[i]));
    } else {
      EXPECT_EQ(g[i], g0[i]);
    }
  }
}

TEST(Conditioning, OutOfBagStateOnlyUnderOrderedBoostingWithSubsampling) {
  VarnoltModel model;
  model.ordered_boost = true;
  const std::vector<double> start = {0.5, -1.0};
  ConditioningState state;
  setup_conditioning(state, model, start);
  EXPECT_FALSE(state.oob.has_value());  // subsample_rate 1
  model.subsample_rate = 0.8;
  model.grad_momentum = 0.3;
  model.adam_beta2 = 0.9;
  setup_conditioning(state, model, start);
  ASSERT_TRUE(state.oob.has_value());
  EXPECT_EQ(state.oob->start_margins, start);
  EXPECT_EQ(state.momentum_grad.size(), 2u);
  EXPECT_EQ(state.adam_v.size(), 2u);
}

struct WeightCase {
  double weight;
  double factor;
};
class SampleWeights : public ::testing::TestWithParam<WeightCase> {};

TEST_P(SampleWeights, NonPositiveOrNonFiniteWeightZeroesTheRow) {
  std::vector<double> g = {2.0, -4.0};
  std::vector<double> h = {1.0, 3.0};
  const std::vector<double> w = {GetParam().weight, 1.0};
  apply_sample_weights(g, h, w);
  EXPECT_EQ(g[0], 2.0 * GetParam().factor);
  EXPECT_EQ(h[0], 1.0 * GetParam().factor);
  EXPECT_EQ(g[1], -4.0);
}

INSTANTIATE_TEST_SUITE_P(Weights, SampleWeights,
                         ::testing::Values(WeightCase{-2.0, 0.0}, WeightCase{kNaN, 0.0},
                                           WeightCase{kInf, 0.0}, WeightCase{0.0, 0.0},
                                           WeightCase{0.5, 0.5}));

TEST(Conditioning, MomentumBlendsFromRoundOneAndCopiesFromRoundZero) {
  std::vector<double> prev_g(2, 0.0);
  std::vector<double> prev_h(2, 0.0);
  std::vector<double> g = {1.0, -2.0};
  std::vector<double> h = {1.0, 0.5};
  apply_momentum(g, h, prev_g, prev_h, 0.5, 0);
  EXPECT_EQ(g, (std::vector<double>{1.0, -2.0}));  // round 0 unchanged
  EXPECT_EQ(prev_g, g);
  EXPECT_EQ(prev_h, h);
  g = {3.0, 0.0};
  h = {2.0, 1.5};
  apply_momentum(g, h, prev_g, prev_h, 0.5, 1);
  EXPECT_EQ(g, (std::vector<double>{2.0, -1.0}));
  EXPECT_EQ(h, (std::vector<double>{1.5, 1.0}));
  EXPECT_EQ(prev_g, g);  // the blended values carry on
}

TEST(Conditioning, AdamNormalisesByTheRunningSecondMoment) {
  const double eps = 1e-8;
  std::vector<double> v(3, 0.0);
  std::vector<double> g(3, 2.0);
  std::vector<double> h(3, 1.0);
  apply_adam(g, h, v, 0.9, eps);
  const double c = std::sqrt(0.4);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(v[i], 0.4);
    EXPECT_DOUBLE_EQ(g[i], 2.0 * c / (eps + c));
    EXPECT_DOUBLE_EQ(h[i], c / (eps + c));
  }
  // Round two: v keeps growing toward g^2, and a second call uses the updated v.
  g.assign(3, 2.0);
  apply_adam(g, h, v, 0.9, eps);
  EXPECT_DOUBLE_EQ(v[0], 0.9 * 0.4 + 0.1 * 4.0);
}

TEST(Conditioning, AdamWeighsTheSquaredGradient) {
  // (1 - 0.9) x g^2 with g^2 = 3.3^2 = 10.889999999999999 formed first; weighting g before
  // squaring it gives 1.0889999999999995.
  std::vector<double> v(1, 0.0);
  std::vector<double> g = {3.3};
  std::vector<double> h = {1.0};
  apply_adam(g, h, v, 0.9, 1e-8);
  EXPECT_EQ(v[0], 1.0889999999999997);
}

TEST(Conditioning, AdamWithANaNMeanTakesEpsilon) {
  const double eps = 1e-3;
  std::vector<double> v(2, 0.0);
  std::vector<double> g = {kNaN, 2.0};
  std::vector<double> h = {1.0, 1.0};
  apply_adam(g, h, v, 0.5, eps);
  // v = (NaN, 2): the mean is NaN, so c = eps and the finite row shrinks by eps / (eps + sqrt 2).
  const double u = eps / (eps + std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(g[1], 2.0 * u);
  EXPECT_DOUBLE_EQ(h[1], u);
  EXPECT_TRUE(std::isnan(g[0]));
}

TEST(Conditioning, OrthogonalisationSubtractsTheLeafMeanOfAStump) {
  // Feature 0 codes 0 (left leaf of the stump) for rows 0-2, 1 (right leaf) for rows 3-5.
  const std::vector<double> x = {0, 0, 0, 1, 1, 1};
  BinnedData binned = build_binned_data(x, 6, 1, 32, {}, 0);
  const std::vector<DecisionTree> window = {stump_tree()};
  std::vector<double> g = {1.0, 2.0, 6.0, -1.0, 0.0, 4.0};
  orthogonalise_gradients(g, window, binned, 0.5);
  // Left mean 3, right mean 1.
  EXPECT_EQ(g, (std::vector<double>{-0.5, 0.5, 4.5, -1.5, -0.5, 3.5}));

  // Two window trees share alpha, and the second sees what the first left.
  std::vector<double> g2 = {1.0, 2.0, 6.0, -1.0, 0.0, 4.0};
  const std::vector<DecisionTree> two = {stump_tree(), stump_tree()};
  orthogonalise_gradients(g2, two, binned, 0.5);
  // a = 0.25: first pass subtracts 0.75 and 0.25, the second 0.25 x (2.25) and 0.25 x (0.75).
  EXPECT_DOUBLE_EQ(g2[0], 1.0 - 0.75 - 0.25 * 2.25);
  EXPECT_DOUBLE_EQ(g2[3], -1.0 - 0.25 - 0.25 * 0.75);

  // A single-leaf tree is skipped.
  DecisionTree leaf_only;
  leaf_only.values = {0.3};
  std::vector<double> g3 = {1.0, 2.0, 6.0, -1.0, 0.0, 4.0};
  orthogonalise_gradients(g3, std::vector<DecisionTree>{leaf_only}, binned, 1.0);
  EXPECT_EQ(g3, (std::vector<double>{1.0, 2.0, 6.0, -1.0, 0.0, 4.0}));
}

TEST(Conditioning, ClippingKeepsNaNAndLeavesOthersInside) {
  std::vector<double> g = {3.0, -5.0, kNaN, 0.25, kInf};
  clip_gradients(g, 1.0);
  EXPECT_EQ(g[0], 1.0);
  EXPECT_EQ(g[1], -1.0);
  EXPECT_TRUE(std::isnan(g[2]));
  EXPECT_EQ(g[3], 0.25);
  EXPECT_EQ(g[4], 1.0);
}

VarnoltModel focus_model(double alpha, const std::string& hessian_mode = "equal") {
  VarnoltModel model;
  model.residual_focus_alpha = alpha;
  model.residual_focus_hessian_mode = hessian_mode;
  return model;
}

TEST(ResidualFocus, NoFiniteGradientChangesNothing) {
  std::vector<double> g = {kNaN, kInf, -kInf};
  std::vector<double> h = {1.0, 2.0, 3.0};
  reweight_residual_focus(focus_model(1.0), g, h);
  EXPECT_TRUE(std::isnan(g[0]));
  EXPECT_EQ(g[1], kInf);
  EXPECT_EQ(h, (std::vector<double>{1.0, 2.0, 3.0}));
}

struct FocusCase {
  const char* mode;
  double expected_hess_factor;  // at the median row (l = 1, f = 0.5, f' = 0.25), alpha 1
};
class ResidualFocusAtMedian : public ::testing::TestWithParam<FocusCase> {};

TEST_P(ResidualFocusAtMedian, GradientScalesByOnePlusAlphaF) {
  // |g| = (1, 2, 3): the median (rank 1) is 2, so row 1 has l = 1; cap 2 by default.
  std::vector<double> g = {1.0, -2.0, 3.0};
  std::vector<double> h = {1.0, 1.0, 1.0};
  reweight_residual_focus(focus_model(1.0, GetParam().mode), g, h);
  EXPECT_DOUBLE_EQ(g[1], -2.0 * 1.5);
  EXPECT_DOUBLE_EQ(h[1], GetParam().expected_hess_factor);
  // Row 0: l = 0.5, f = 1/3.
  EXPECT_DOUBLE_EQ(g[0], 1.0 * (1.0 + 1.0 / 3.0));
}

INSTANTIATE_TEST_SUITE_P(Modes, ResidualFocusAtMedian,
                         ::testing::Values(FocusCase{"equal", 1.5}, FocusCase{"unknown", 1.5},
                                           FocusCase{"raw", 1.0}, FocusCase{"gradient_only", 1.0},
                                           FocusCase{"curvature", 1.75},
                                           FocusCase{"true", 1.75}));

TEST(ResidualFocus, CapMedianOfEvenCountAndTasks) {
  // Even count of finite values: the median is the upper middle (|g| sorted 1, 2, 4, 8 -> 4).
  VarnoltModel model = focus_model(4.0);
  model.residual_focus_max_scale = 3.0;
  std::vector<double> g = {8.0, 1.0, kNaN, 4.0, 2.0};
  std::vector<double> h(5, 0.5);
  reweight_residual_focus(model, g, h);
  EXPECT_DOUBLE_EQ(g[3], 3.0 * 4.0);  // 1 + 4 x 0.5 = 3, at the cap
  EXPECT_DOUBLE_EQ(g[4], 2.0 * (1.0 + 4.0 * (0.5 / 1.5)));
  EXPECT_DOUBLE_EQ(h[3], 1.5);
  EXPECT_TRUE(std::isnan(g[2]));  // a NaN ratio counts as l = 0: t = 1
  EXPECT_EQ(h[2], 0.5);

  // Only "regression" and "binary".
  model.task = "poisson";
  std::vector<double> gp = {8.0, 1.0};
  std::vector<double> hp = {1.0, 1.0};
  reweight_residual_focus(model, gp, hp);
  EXPECT_EQ(gp, (std::vector<double>{8.0, 1.0}));
}

TEST(ResidualFocus, RedescendingInfluence) {
  VarnoltModel model = focus_model(1.0, "curvature");
  model.residual_focus_redescend_tau = 1.0;
  std::vector<double> g = {1.0, -2.0, 3.0};
  std::vector<double> h = {1.0, 1.0, 1.0};
  reweight_residual_focus(model, g, h);
  // l = 1, tau = 1: f = 0.5 x 0.5 = 0.25, f' = 0.5 x 0.25 - 0.25 x 0.5 = 0.
  EXPECT_DOUBLE_EQ(g[1], -2.0 * 1.25);
  EXPECT_DOUBLE_EQ(h[1], 1.25);
}

TEST(SplitCriterion, RankTransformCentresTiedRanks) {
  const std::vector<double> values = {3.0, 1.0, 1.0, 2.0};
  const auto out = transform_split_gradients(values, "rank");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->first, (std::vector<double>{1.5, -1.0, -1.0, 0.5}));
  EXPECT_EQ(out->second, (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
}

TEST(SplitCriterion, TieGroupsAreAnchoredAtTheirFirstValue) {
  // 0 and 0.8e-12 tie; 1.6e-12 is within 1e-12 of the second but not of the first.
  const std::vector<double> values = {1.6e-12, 0.0, 0.8e-12};
  const auto out = transform_split_gradients(values, "rank");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->first, (std::vector<double>{1.0, -0.5, -0.5}));
}

TEST(SplitCriterion, SignTransformAndUnknownCriteria) {
  const std::vector<double> values = {0.5, -2.0, 1e-13, kNaN};
  const auto sign = transform_split_gradients(values, "sign");
  ASSERT_TRUE(sign.has_value());
  EXPECT_EQ(sign->first, (std::vector<double>{1.0, -1.0, 0.0, 0.0}));
  EXPECT_FALSE(transform_split_gradients(values, "Rank").has_value());
  EXPECT_FALSE(transform_split_gradients(values, "auc").has_value());
  EXPECT_FALSE(transform_split_gradients({}, "rank").has_value());
}

class ValueOrder : public ::testing::TestWithParam<int> {};

// The radix path must give exactly the stable merge sort's order: ties (both zeros included) in
// ascending index, infinities at the ends.
TEST_P(ValueOrder, MatchesTheStableComparisonSort) {
  std::mt19937_64 gen(static_cast<uint64_t>(GetParam()));
  const std::size_t n = 50 + gen() % 5000;
  std::vector<double> values(n);
  const double pool[] = {0.0, -0.0, 1.5, -1.5, kInf, -kInf, 1e-300, -1e-300, 2.0};
  for (double& v : values) {
    const uint64_t pick = gen() % 4;
    if (pick == 0) {
      v = pool[gen() % 9];
    } else {
      v = std::ldexp(static_cast<double>(static_cast<int64_t>(gen() % 2001) - 1000),
                     static_cast<int>(gen() % 40) - 20);
    }
  }
  std::vector<uint32_t> expected(n);
  for (std::size_t i = 0; i < n; ++i) expected[i] = static_cast<uint32_t>(i);
  stable_sort_by(expected, [&](uint32_t a, uint32_t b) { return values[a] < values[b]; });
  EXPECT_EQ(stable_value_order(values), expected);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ValueOrder, ::testing::Range(0, 8));

struct CriterionCase {
  const char* name;
  const char* task;
  const char* policy;
  const char* criterion;
  const char* focus_mode;
  bool present;
  std::vector<double> expected_grad;  // when present
};
class SplitGradientPrep : public ::testing::TestWithParam<CriterionCase> {};

TEST_P(SplitGradientPrep, CopiesOnlyWhenATransformOrSplitFocusActs) {
  const CriterionCase& c = GetParam();
  VarnoltModel model;
  model.task = c.task;
  model.grow_policy = c.policy;
  model.split_criterion = c.criterion;
  model.residual_focus_mode = c.focus_mode;
  model.residual_focus_alpha = std::string(c.focus_mode) == "full" ? 0.0 : 1.0;
  std::vector<double> g = {0.3, -0.2, 0.1, -0.4};
  std::vector<double> h = {1.0, 1.0, 1.0, 1.0};
  const std::vector<double> g0 = g;
  const std::vector<double> y = {1.0, 0.0, 0.0, 1.0};
  SplitGradients split;
  prepare_split_gradients(model, g, h, y, true, split_transform_active(model), split);
  EXPECT_EQ(split.present, c.present);
  EXPECT_EQ(g, g0);  // the true gradients stay
  if (c.present && !c.expected_grad.empty()) {
    EXPECT_EQ(split.grad, c.expected_grad);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitGradientPrep,
    ::testing::Values(
        CriterionCase{"newton", "regression", "depthwise", "newton", "full", false, {}},
        CriterionCase{"rank", "regression", "depthwise", "rank", "full", true,
                      {1.5, -0.5, 0.5, -1.5}},
        CriterionCase{"rank_capital", "regression", "depthwise", "Rank", "full", false, {}},
        CriterionCase{"rank_leafwise", "regression", "leafwise", "rank", "full", false, {}},
        CriterionCase{"auc_regression", "regression", "depthwise", "auc", "full", false, {}},
        CriterionCase{"auc_binary", "binary", "depthwise", "auc", "full", true,
                      {0.5, -0.5, -0.5, 0.5}},
        CriterionCase{"sign", "binary", "depthwise", "sign", "full", true, {1, -1, 1, -1}},
        CriterionCase{"focus_on_copies", "regression", "depthwise", "newton", "split", true, {}},
        CriterionCase{"focus_copies_then_rank", "regression", "depthwise", "rank", "structure",
                      true, {1.5, -0.5, 0.5, -1.5}}),
    [](const ::testing::TestParamInfo<CriterionCase>& i) { return std::string(i.param.name); });

TEST(SplitGradientPrep, FullModeReweightsInPlaceOnlyWhenAsked) {
  VarnoltModel model = focus_model(1.0);
  std::vector<double> g = {1.0, -2.0, 3.0};
  std::vector<double> h(3, 1.0);
  SplitGradients split;
  prepare_split_gradients(model, g, h, {}, false, false, split);  // a per-tree preparation
  EXPECT_EQ(g, (std::vector<double>{1.0, -2.0, 3.0}));
  prepare_split_gradients(model, g, h, {}, true, false, split);  // the round's
  EXPECT_DOUBLE_EQ(g[1], -3.0);
  EXPECT_FALSE(split.present);
}

// The all-tree sums default to zeros (every output equal, as far as the estimate's spread goes).
OutOfBagState oob_state(std::vector<double> sum, std::vector<double> sum_sq,
                        std::vector<uint32_t> count, std::vector<double> start,
                        std::vector<double> all_sum = {}, std::vector<double> all_sum_sq = {}) {
  OutOfBagState s;
  s.sum = std::move(sum);
  s.sum_sq = std::move(sum_sq);
  s.count = std::move(count);
  s.start_margins = std::move(start);
  s.all_sum = all_sum.empty() ? std::vector<double>(s.sum.size(), 0.0) : std::move(all_sum);
  s.all_sum_sq =
      all_sum_sq.empty() ? std::vector<double>(s.sum.size(), 0.0) : std::move(all_sum_sq);
  s.blended.assign(s.sum.size(), 0.0);
  return s;
}

TEST(OutOfBagBlend, NeedsTwoTreesAndRoundZeroKeepsTheMargins) {
  VarnoltModel model;
  OutOfBagState s = oob_state({0.4, 0.2}, {0.1, 0.04}, {3, 1}, {0.0, 0.0});
  const std::vector<double> margins = {1.0, -1.0};
  EXPECT_FALSE(blend_out_of_bag_margins(s, model, margins, 1, 5, 10));  // one tree: no blend
  ASSERT_TRUE(blend_out_of_bag_margins(s, model, margins, 2, 0, 10));
  EXPECT_EQ(s.blended, margins);  // w_r = 0 in round 0
}

TEST(OutOfBagBlend, EstimateStartsFromEachRowsOwnStartMargin) {
  VarnoltModel model;
  model.base_score = 0.25;
  // Row 0: J = 3, sums 0.6 (so mean 0.2), every one of the 6 outputs 0.2; row 1 never out of
  // bag; row 2: J = 2, its 6 outputs sum to 0.9 with squares 0.35.
  OutOfBagState s = oob_state({0.6, 0.0, 0.2}, {0.12, 0.0, 0.08}, {3, 0, 2}, {5.0, 1.0, -2.0},
                              {1.2, 0.0, 0.9}, {0.24, 0.0, 0.35});
  const std::vector<double> margins = {4.0, 1.5, -1.0};
  const uint64_t rounds = 4;
  ASSERT_TRUE(blend_out_of_bag_margins(s, model, margins, 6, 2, rounds));
  // Scale: |6/3 x 0.6 - 0.25| = 0.95 and |6/2 x 0.2 - 0.25| = 0.35; the upper middle is 0.95.
  const double s2 = (0.95 * 0.5) * (0.95 * 0.5);
  const double w_round = (1.0 - std::cos(std::numbers::pi * 2.0 / 4.0)) / 2.0;  // 0.5
  // Row 0: the estimate's variance (6 x 0.24 - 1.44) x 3 / (3 x 5) = 0; J = 3 gives the
  // logistic factor 1/2.
  const double w0 = w_round * (1.0 / (0.0 / s2 + 1.0)) * 0.5;
  EXPECT_NEAR(s.blended[0], (2.0 * 0.6 + 5.0) * w0 + (1.0 - w0) * 4.0, 1e-14);
  EXPECT_EQ(s.blended[1], 1.5);
  // Row 2: (6 x 0.35 - 0.81) x 4 / (2 x 5) = 0.516, J = 2.
  const double w2 =
      w_round * (1.0 / (0.516 / s2 + 1.0)) * (1.0 / (std::exp(0.5) + 1.0));
  EXPECT_NEAR(s.blended[2], (3.0 * 0.2 - 2.0) * w2 + (1.0 - w2) * -1.0, 1e-15);
}

TEST(OutOfBagBlend, NothingCollectedUsesQuarterScaleAndNegativeVarianceCountsZero) {
  VarnoltModel model;
  // J = 1 everywhere: nothing enters the scale (s^2 = 0.25). The all-tree squares below the
  // squared sum over T (4 x 0.5 < 2^2): var < 0 -> 0.
  OutOfBagState s = oob_state({0.5}, {0.1}, {1}, {0.0}, {2.0}, {0.5});
  const std::vector<double> margins = {0.0};
  ASSERT_TRUE(blend_out_of_bag_margins(s, model, margins, 4, 10, 10));  // w_r = 1
  const double w = 1.0 * (1.0 / (std::exp(1.0) + 1.0));
  EXPECT_DOUBLE_EQ(s.blended[0], (4.0 * 0.5) * w);
}

// The blend trusts an estimate by its own spread: T times the mean of J of the row's T outputs.
struct SpreadCase {
  const char* name;
  std::size_t trees;
  uint32_t out_of_bag;
  double sum, sum_sq;          // over the out-of-bag outputs
  double all_sum, all_sum_sq;  // over every output
  double estimate_var;         // worked by hand
};
class OutOfBagEstimateSpread : public ::testing::TestWithParam<SpreadCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, OutOfBagEstimateSpread,
    ::testing::Values(
        // Five steady out-of-bag outputs of 0.1, but five outputs of 1.0 while in the sample: the
        // estimate 10/5 x 0.5 = 1 is far off the model's 5.5; (10 x 5.05 - 5.5^2) x 5 / (5 x 9).
        SpreadCase{"steady_out_of_bag_large_in_bag", 10, 5, 0.5, 0.05, 5.5, 5.05, 2.25},
        // Out of bag for every tree: the estimate is the row's whole sum, whatever the spread.
        SpreadCase{"out_of_bag_for_every_tree", 4, 4, 1.0, 0.5, 1.0, 0.5, 0.0},
        // Every output 0.25: any four of them give the whole sum.
        SpreadCase{"equal_outputs", 8, 4, 1.0, 0.25, 2.0, 0.5, 0.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(OutOfBagEstimateSpread, WeighsTheEstimateByItsOwnVariance) {
  const SpreadCase& c = GetParam();
  VarnoltModel model;  // base_score 0
  OutOfBagState s = oob_state({c.sum}, {c.sum_sq}, {c.out_of_bag}, {0.0}, {c.all_sum},
                              {c.all_sum_sq});
  const std::vector<double> margins = {-1.0};  // apart from every case's estimate
  ASSERT_TRUE(blend_out_of_bag_margins(s, model, margins, c.trees, 10, 10));  // w_r = 1
  const double estimate = static_cast<double>(c.trees) / c.out_of_bag * c.sum;
  const double s2 = (estimate * 0.5) * (estimate * 0.5);
  const double count = 1.0 / (std::exp((static_cast<double>(c.out_of_bag) - 3.0) * -0.5) + 1.0);
  const double w = (1.0 / (c.estimate_var / s2 + 1.0)) * count;
  EXPECT_NEAR(s.blended[0], estimate * w + (1.0 - w) * -1.0, 1e-12);
}

TEST(OutOfBagSums, OnlyRowsOutsideTheTreesSample) {
  OutOfBagState s = oob_state({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0});
  const std::vector<uint32_t> rows = {0, 2};
  const std::vector<uint64_t> bits = row_bitset(rows, 3);
  EXPECT_EQ(bits, std::vector<uint64_t>{0b101});
  accumulate_out_of_bag(s, std::vector<double>{1.0, -2.0, 3.0}, 0.5, bits);
  EXPECT_EQ(s.sum, (std::vector<double>{0.0, -1.0, 0.0}));
  EXPECT_EQ(s.sum_sq, (std::vector<double>{0.0, 1.0, 0.0}));
  EXPECT_EQ(s.count, (std::vector<uint32_t>{0, 1, 0}));
  // Every row's all-tree sums take the output, in the sample or not.
  EXPECT_EQ(s.all_sum, (std::vector<double>{0.5, -1.0, 1.5}));
  EXPECT_EQ(s.all_sum_sq, (std::vector<double>{0.25, 1.0, 2.25}));
}

TEST(OutOfBagMonitor, StepFactorFallsAfterThreeStalledRoundsAndStopsAtAQuarter) {
  VarnoltModel model;
  const std::size_t n = 30;
  OutOfBagState s = oob_state(std::vector<double>(n, 0.1), std::vector<double>(n, 0.01),
                              std::vector<uint32_t>(n, 2), std::vector<double>(n, 0.0));
  const std::vector<double> y(n, 1.0);
  double factor = 1.0;
  monitor_out_of_bag_step(s, model, y, 4, factor);  // fewer than 5 trees: nothing happens
  EXPECT_EQ(s.best_loss, kInf);
  std::vector<double> seen;
  for (int round = 0; round < 16; ++round) {
    monitor_out_of_bag_step(s, model, y, 5, factor);  // the same loss every round
    seen.push_back(factor);
  }
  EXPECT_DOUBLE_EQ(s.best_loss, (1.0 - 2.5 * 0.1) * (1.0 - 2.5 * 0.1));
  EXPECT_EQ(seen[2], 1.0);
  EXPECT_DOUBLE_EQ(seen[3], 0.7);
  EXPECT_DOUBLE_EQ(seen[6], 0.49);
  EXPECT_DOUBLE_EQ(seen[9], 0.7 * 0.49);
  EXPECT_EQ(seen[12], 0.25);
  EXPECT_EQ(seen[15], 0.25);

  // Fewer than 20 rows with two out-of-bag trees: nothing changes.
  OutOfBagState few = oob_state(std::vector<double>(19, 0.1), std::vector<double>(19, 0.0),
                                std::vector<uint32_t>(19, 2), std::vector<double>(19, 0.0));
  monitor_out_of_bag_step(few, model, std::vector<double>(19, 1.0), 9, factor);
  EXPECT_EQ(few.best_loss, kInf);
}

TEST(OutOfBagMonitor, LogisticTasksScoreLogLossFromTheStartMargins) {
  VarnoltModel model;
  model.task = "binary";
  const std::size_t n = 20;
  OutOfBagState s = oob_state(std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
                              std::vector<uint32_t>(n, 3), std::vector<double>(n, 2.0));
  double factor = 1.0;
  monitor_out_of_bag_step(s, model, std::vector<double>(n, 1.0), 6, factor);
  EXPECT_DOUBLE_EQ(s.best_loss, -std::log(1.0 / (1.0 + std::exp(-2.0))));
}

}  // namespace
}  // namespace varnolt
