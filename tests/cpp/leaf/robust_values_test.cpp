// robust_values_test.cpp: the robust leaf estimators on one-leaf and three-leaf trees.
#include "leaf/robust_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "leaf/leaf_fixture.hpp"
#include "leaf/newton_refit.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "platform/sort.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_binned;
using testing_leaf::make_tree;
using testing_leaf::three_leaf_tree;

// A single leaf (old value 3, count 99) over n rows of code 0.
struct OneLeaf {
  DecisionTree tree = make_tree({{-1, 0, 3.0, 0, 0, 99, 99.0}});
  BinnedData binned;
  std::vector<uint32_t> rows;
  explicit OneLeaf(std::size_t n) : binned(make_binned(std::vector<uint16_t>(n, 0))) {
    for (uint32_t i = 0; i < n; ++i) rows.push_back(i);
  }
  void run(const std::vector<double>& g, const std::vector<double>& h, double lambda, double tau,
           const RobustLeafOptions& o) {
    robust_leaf_values(tree, binned, g, h, rows, lambda, tau, o);
  }
};

RobustLeafOptions trim(double pct) { return {pct, false, 0.0, 0.0, 0.0}; }
RobustLeafOptions clip(double c) { return {0.0, false, 0.0, c, 0.0}; }
RobustLeafOptions adaptive(double kappa) { return {0.0, false, 0.0, 0.0, kappa}; }
RobustLeafOptions median_blend(double v) { return {0.0, false, v, 0.0, 0.0}; }

TEST(RobustLeafValues, WeightedMedianTakesTheFirstPairReachingHalf) {
  const std::vector<WeightedStep> ones{{1, 1}, {2, 1}, {3, 1}, {4, 1}};
  EXPECT_EQ(weighted_median(ones, 4.0), 2.0);
  const std::vector<WeightedStep> heavy_last{{1, 0.1}, {2, 0.1}, {3, 5.0}};
  EXPECT_EQ(weighted_median(heavy_last, 5.2), 3.0);
  // A total the running sum never reaches gives the last key.
  EXPECT_EQ(weighted_median(ones, 100.0), 4.0);
}

// The one-pass deviation order against the plain stable sort, on lists with many ties (also of
// deviations from both sides of m), signed zeros, infinities and NaN.
TEST(RobustLeafValues, DeviationOrderEqualsTheStableSort) {
  Rng rng(21);
  const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + rng.next_u64() % 60;
    std::vector<WeightedStep> list;
    for (std::size_t i = 0; i < n; ++i) {
      double step = static_cast<double>(static_cast<int>(rng.next_u64() % 9) - 4) * 0.5;
      if (trial % 4 == 3 && rng.next_u64() % 8 == 0) step = specials[rng.next_u64() % 5];
      list.push_back({step, static_cast<double>(i + 1)});
    }
    stable_sort_by(std::span<WeightedStep>(list),
                   [](const WeightedStep& a, const WeightedStep& b) { return a.step < b.step; });
    const double m = trial % 5 == 0 ? 0.25 : list[rng.next_u64() % n].step;
    std::vector<WeightedStep> expected;
    for (const WeightedStep& w : list) expected.push_back({std::abs(w.step - m), w.weight});
    stable_sort_by(std::span<WeightedStep>(expected),
                   [](const WeightedStep& a, const WeightedStep& b) { return a.step < b.step; });
    std::vector<WeightedStep> got;
    sorted_abs_deviations(list, m, got);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Weights are distinct, so equal weights mean the same pair in the same place.
      ASSERT_EQ(got[i].weight, expected[i].weight) << "trial " << trial << " position " << i;
      ASSERT_TRUE(got[i].step == expected[i].step ||
                  (std::isnan(got[i].step) && std::isnan(expected[i].step)));
    }
  }
}

TEST(RobustLeafValues, NoOptionEqualsTheNewtonRefitWithoutL1) {
  Rng rng(7);
  const std::size_t n = 200;
  std::vector<uint16_t> codes(n);
  std::vector<double> g(n), h(n);
  std::vector<uint32_t> rows;
  for (std::size_t i = 0; i < n; ++i) {
    codes[i] = static_cast<uint16_t>(rng.next_u64() % 4);
    g[i] = static_cast<double>(rng.next_u64() % 1000) / 100.0 - 5.0;
    h[i] = static_cast<double>(rng.next_u64() % 100) / 50.0;
    if (i % 3 != 0) rows.push_back(static_cast<uint32_t>(i));
  }
  const BinnedData binned = make_binned(codes);
  // A negative kappa switches trimming off: both fall back to Newton.
  for (const RobustLeafOptions& o : {RobustLeafOptions{}, RobustLeafOptions{0.2, false, 0, 0, -1}}) {
    for (const double tau : {0.0, 2.5}) {
      DecisionTree robust = three_leaf_tree(1.0, 2.0, 3.0);
      DecisionTree newton = robust;
      robust_leaf_values(robust, binned, g, h, rows, 1.5, tau, o);
      newton_refit_leaves(newton, binned, g, h, rows, 1.5, tau, 0.0);
      EXPECT_EQ(robust.values, newton.values);
      EXPECT_EQ(robust.node_count, newton.node_count);
      EXPECT_EQ(robust.node_h_sum, newton.node_h_sum);
    }
  }
}

TEST(RobustLeafValues, TrimmingNeedsTenRows) {
  // Nine rows: nothing is dropped, c(9) = 10 / 9 weighs lambda.
  OneLeaf nine(9);
  std::vector<double> g9{-1, -1, -1, -1, -1, -1, -1, -1, -100}, h9(9, 1.0);
  nine.run(g9, h9, 1.0, 0.0, trim(0.25));
  EXPECT_DOUBLE_EQ(nine.tree.values[0], 108.0 / (9.0 + 10.0 / 9.0));
  EXPECT_EQ(nine.tree.node_count[0], 9u);

  // Ten rows at 0.25 keep round(7.5) = 8: the two largest |g| go, the count still says 10.
  OneLeaf ten(10);
  std::vector<double> g10{-50, -1, -1, 40, -1, -1, -1, -1, -1, -1}, h10(10, 1.0);
  h10[0] = h10[3] = 7.0;  // dropped rows' hessians must not enter H either
  ten.run(g10, h10, 1.0, 0.0, trim(0.25));
  EXPECT_DOUBLE_EQ(ten.tree.values[0], 8.0 / (8.0 + 1.25));
  EXPECT_EQ(ten.tree.node_count[0], 10u);
  EXPECT_EQ(ten.tree.node_h_sum[0], 8.0);
}

TEST(RobustLeafValues, TrimmingRoundsHalvesAwayFromZero) {
  // 14 rows at 0.25: 14 x 0.75 = 10.5 keeps 11 rows (half to even would keep 10 and also drop
  // the -2). The kept rows sum to G = -12, H = 11 and c(11) = 1: v = 12 / 12.
  OneLeaf leaf(14);
  std::vector<double> g{-1, -1, -50, -1, -1, -1, 40, -1, -2, -1, -1, -60, -1, -1}, h(14, 1.0);
  leaf.run(g, h, 1.0, 0.0, trim(0.25));
  EXPECT_EQ(leaf.tree.values[0], 1.0);
  EXPECT_EQ(leaf.tree.node_h_sum[0], 11.0);
  EXPECT_EQ(leaf.tree.node_count[0], 14u);
}

TEST(RobustLeafValues, LeafWithoutPositiveHessianKeepsEverything) {
  // Trimmed: the kept rows (smallest |g|) carry no hessian.
  OneLeaf trimmed(10);
  std::vector<double> g{-1, -1, -1, -1, -1, -1, -1, -1, -9, -9};
  std::vector<double> h{0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  trimmed.run(g, h, 1.0, 0.0, trim(0.2));
  // Clipped, adaptive and median with only zero hessians.
  const std::vector<double> zero(10, 0.0);
  for (const RobustLeafOptions& o : {clip(2.0), adaptive(1.0), median_blend(1.0)}) {
    OneLeaf leaf(10);
    leaf.run(g, zero, 1.0, 0.0, o);
    EXPECT_EQ(leaf.tree.values[0], 3.0);
    EXPECT_EQ(leaf.tree.node_count[0], 99u);
  }
  EXPECT_EQ(trimmed.tree.values[0], 3.0);
  EXPECT_EQ(trimmed.tree.node_count[0], 99u);
  EXPECT_EQ(trimmed.tree.node_h_sum[0], 99.0);
}

// Steps 1 (seven rows) and 100 (one row), h = 1, lambda 0. With an eighth positive-hessian row the
// median (1) and deviation (0) clip the outlier to 1 + 1e-6 * clip; with a zero-hessian row instead,
// seven positive rows fall back to the Newton sums.
struct SevenEightCase {
  const char* name;
  bool eighth_positive;
  RobustLeafOptions options;
  double value;
  double h_sum;
};
class SevenVersusEight : public ::testing::TestWithParam<SevenEightCase> {};

TEST_P(SevenVersusEight, DeviationNeedsEightPositiveHessianRows) {
  const SevenEightCase& c = GetParam();
  std::vector<double> g{-1, -1, -1, -1, -1, -1, -100, -1};
  std::vector<double> h(8, 1.0);
  if (!c.eighth_positive) h[7] = 0.0;
  OneLeaf leaf(8);
  leaf.run(g, h, 0.0, 0.0, c.options);
  EXPECT_NEAR(leaf.tree.values[0], c.value, 1e-12);
  EXPECT_EQ(leaf.tree.node_count[0], 8u);  // every row of the leaf
  EXPECT_EQ(leaf.tree.node_h_sum[0], c.h_sum);
}

INSTANTIATE_TEST_SUITE_P(
    RobustLeafValues, SevenVersusEight,
    ::testing::Values(SevenEightCase{"clip_seven", false, clip(2.0), 106.0 / 7.0, 7.0},
                      SevenEightCase{"clip_eight", true, clip(2.0), (7.0 + 1.000002) / 8.0, 8.0},
                      SevenEightCase{"adaptive_seven", false, adaptive(1.0), 106.0 / 7.0, 7.0},
                      // z is about 1.2e7: the value is the median up to a 1e-14 part of u0.
                      SevenEightCase{"adaptive_eight", true, adaptive(1.0), 1.0, 8.0}),
    [](const auto& p) { return std::string(p.param.name); });

// Steps 30, 5, 1, 8, 5, 4, 7, 5, 6 with h = 1 and lambda 0, worked by hand: sorted 1 4 5 5 5 6 7 8
// 30, weighted median m = 5 (the fifth of nine); deviations 0 0 0 1 1 2 3 4 25, their median M = 1,
// so the robust spread is 1.4826. The clipped value is the mean of the steps clamped to
// 5 -+ 1.4826 clip; the adaptive one moves the mean 71/9 toward 5 by z^2 / (kappa^2 + z^2), with
// z = (71/9 - 5) / 1.4826.
double adaptive_by_hand(double kappa) {
  const double u0 = 71.0 / 9.0;
  const double z = (u0 - 5.0) / 1.4826;
  const double a = z * z / (kappa * kappa + z * z);
  return (1.0 - a) * u0 + a * 5.0;
}
struct SpreadCase {
  const char* name;
  RobustLeafOptions options;
  double value;
};
class NonZeroSpread : public ::testing::TestWithParam<SpreadCase> {};
TEST_P(NonZeroSpread, BandAndBlendFollowTheRobustSpread) {
  OneLeaf leaf(9);
  leaf.run({-30, -5, -1, -8, -5, -4, -7, -5, -6}, std::vector<double>(9, 1.0), 0.0, 0.0,
           GetParam().options);
  EXPECT_NEAR(leaf.tree.values[0], GetParam().value, 1e-12);
}
INSTANTIATE_TEST_SUITE_P(
    RobustLeafValues, NonZeroSpread,
    ::testing::Values(
        // Band [3.5174, 6.4826]: 1 rises; 7, 8 and 30 fall.
        SpreadCase{"clip_1", clip(1.0), (3.5174 + 4 + 3 * 5.0 + 6 + 3 * 6.4826) / 9.0},
        // Band [4.2587, 5.7413]: 1 and 4 rise, 6, 7, 8 and 30 fall.
        SpreadCase{"clip_half", clip(0.5), (2 * 4.2587 + 3 * 5.0 + 4 * 5.7413) / 9.0},
        SpreadCase{"adaptive_2", adaptive(2.0), adaptive_by_hand(2.0)},
        SpreadCase{"adaptive_half", adaptive(0.5), adaptive_by_hand(0.5)}),
    [](const auto& p) { return std::string(p.param.name); });

// Kappa at the ends of its range: one whose square underflows weighs the median alone, one whose
// square overflows the Newton value alone; equal steps (Newton value on the median, z = 0) keep
// their step whatever kappa is, where z^2 / (kappa^2 + z^2) was 0 / 0.
struct KappaCase {
  const char* name;
  double kappa;
  bool equal_steps;
  double value;
};
class ExtremeKappa : public ::testing::TestWithParam<KappaCase> {};
TEST_P(ExtremeKappa, BlendStaysBetweenNewtonAndMedian) {
  const KappaCase& c = GetParam();
  OneLeaf leaf(c.equal_steps ? 10 : 9);
  if (c.equal_steps) {
    leaf.run(std::vector<double>(10, -2.0), std::vector<double>(10, 1.0), 0.0, 0.0,
             adaptive(c.kappa));
  } else {
    leaf.run({-30, -5, -1, -8, -5, -4, -7, -5, -6}, std::vector<double>(9, 1.0), 0.0, 0.0,
             adaptive(c.kappa));
  }
  EXPECT_DOUBLE_EQ(leaf.tree.values[0], c.value);
}
INSTANTIATE_TEST_SUITE_P(
    RobustLeafValues, ExtremeKappa,
    ::testing::Values(KappaCase{"smallest_equal", 5e-324, true, 2.0},
                      KappaCase{"tiny_equal", 1e-300, true, 2.0},
                      KappaCase{"huge_equal", 1e300, true, 2.0},
                      KappaCase{"smallest_spread", 5e-324, false, 5.0},
                      KappaCase{"huge_spread", 1e300, false, 71.0 / 9.0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RobustLeafValues, EqualStepsClipNothing) {
  OneLeaf leaf(10);
  leaf.run(std::vector<double>(10, -2.0), std::vector<double>(10, 1.0), 1.0, 0.0, clip(3.0));
  EXPECT_EQ(leaf.tree.values[0], 20.0 / (10.0 + 1.0));
}

TEST(RobustLeafValues, MedianIgnoresTheBlendWhenOn) {
  // Steps 1..4 with weights 1: m = 2, n = 4, c(4) = 2.5.
  for (const double blend : {0.0, 0.3, 1.0}) {
    OneLeaf leaf(4);
    leaf.run({-1, -2, -3, -4}, {1, 1, 1, 1}, 1.0, 0.0, {0.0, true, blend, 0.0, 0.0});
    EXPECT_DOUBLE_EQ(leaf.tree.values[0], 2.0 * 4.0 / (4.0 + 2.5));
  }
  // A blend of 0.5 mixes the median step and the Newton value -G / D half and half.
  OneLeaf half(4);
  half.run({-1, -2, -3, -4}, {1, 1, 1, 1}, 1.0, 0.0, median_blend(0.5));
  EXPECT_DOUBLE_EQ(half.tree.values[0], 0.5 * 2.0 * 4.0 / 6.5 + 0.5 * 10.0 / 6.5);
}

// Which estimator runs: the first set option in the order clip, median, blend, adaptive, trim.
struct PrecedenceCase {
  const char* name;
  RobustLeafOptions combined;
  RobustLeafOptions alone;
};
class EstimatorChoice : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(EstimatorChoice, FirstSetOptionWins) {
  const PrecedenceCase& c = GetParam();
  std::vector<double> g, h;
  for (int i = 0; i < 24; ++i) {
    g.push_back(i % 5 == 0 ? -30.0 + i : -1.0 - 0.1 * i);
    h.push_back(0.5 + 0.05 * i);
  }
  OneLeaf a(24), b(24);
  a.run(g, h, 1.0, 0.0, c.combined);
  b.run(g, h, 1.0, 0.0, c.alone);
  EXPECT_EQ(a.tree.values[0], b.tree.values[0]);
}

INSTANTIATE_TEST_SUITE_P(
    RobustLeafValues, EstimatorChoice,
    ::testing::Values(PrecedenceCase{"clip_over_median", {0.2, true, 0.5, 2.0, 1.0}, clip(2.0)},
                      PrecedenceCase{"median_over_blend", {0.2, true, 0.5, 0.0, 1.0},
                                     {0.0, true, 0.0, 0.0, 0.0}},
                      PrecedenceCase{"blend_over_adaptive", {0.2, false, 0.5, 0.0, 1.0},
                                     median_blend(0.5)},
                      PrecedenceCase{"adaptive_over_trim", {0.2, false, 0.0, 0.0, 1.0},
                                     adaptive(1.0)},
                      PrecedenceCase{"blend_above_one_is_one", median_blend(1.0),
                                     {0.0, false, 7.0, 0.0, 0.0}}),
    [](const auto& p) { return std::string(p.param.name); });

// The prior blend uses each estimator's own count: q kept rows (trimmed), n rows (median), k
// positive-hessian rows (clipped, adaptive). 12 rows, 2 of them with h = 0.
struct BlendCase {
  const char* name;
  RobustLeafOptions options;
  double count;
};
class PriorBlend : public ::testing::TestWithParam<BlendCase> {};

TEST_P(PriorBlend, MovesTowardTheNewValueByCountOverTauPlusCount) {
  const BlendCase& c = GetParam();
  std::vector<double> g, h;
  for (int i = 0; i < 12; ++i) {
    g.push_back(-1.0 - 0.5 * i + (i == 11 ? -40.0 : 0.0));
    h.push_back(i < 2 ? 0.0 : 1.0 + 0.1 * i);
  }
  OneLeaf fresh(12), blended(12);
  fresh.run(g, h, 1.0, 0.0, c.options);
  blended.run(g, h, 1.0, 4.0, c.options);
  const double a = c.count / (4.0 + c.count);
  EXPECT_DOUBLE_EQ(blended.tree.values[0], a * fresh.tree.values[0] + (1.0 - a) * 3.0);
  EXPECT_NE(fresh.tree.values[0], 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    RobustLeafValues, PriorBlend,
    ::testing::Values(BlendCase{"trimmed", trim(0.25), 9.0},
                      BlendCase{"median", median_blend(0.7), 12.0},
                      BlendCase{"clipped", clip(1.5), 10.0},
                      BlendCase{"adaptive", adaptive(0.5), 10.0}),
    [](const auto& p) { return std::string(p.param.name); });

// Logistic gradients g = p - y, h = p (1 - p) at p = 1/4 (every number exact) over 20 rows, the
// first `positives` of them with y = 1: the per-row steps are 4 and -4/3, two humps. With the
// Newton bound every estimate lies between 0 and the Newton value: with 6 positives the Newton
// value is small and positive (G = -1) while the majority hump points down, so the estimate stays
// at 0; with 15 the majority hump lies past the Newton value, which the estimate takes. Without
// the bound, as for squared error, each estimate keeps its own value.
struct BoundCase {
  const char* name;
  RobustLeafOptions options;
  int positives;
  double bounded;  // the value with the bound; NaN: the unbounded value (already inside)
};
class NewtonBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(NewtonBound, HoldsTheEstimateBetweenZeroAndTheNewtonValue) {
  const BoundCase& c = GetParam();
  std::vector<double> g, h(20, 0.1875);
  for (int i = 0; i < 20; ++i) g.push_back(i < c.positives ? -0.75 : 0.25);
  RobustLeafOptions bounded = c.options;
  bounded.newton_bound = true;
  OneLeaf with(20), without(20);
  with.run(g, h, 1.0, 0.0, bounded);
  without.run(g, h, 1.0, 0.0, c.options);
  const double expected = std::isnan(c.bounded) ? without.tree.values[0] : c.bounded;
  EXPECT_NEAR(with.tree.values[0], expected, 1e-12);
  EXPECT_EQ(with.tree.node_count[0], 20u);
  EXPECT_EQ(with.tree.node_h_sum[0], without.tree.node_h_sum[0]);
  if (!std::isnan(c.bounded)) {
    EXPECT_GT(std::abs(without.tree.values[0] - c.bounded), 0.1) << "the case does not bind";
  }
}

// Newton value of the 15-positive leaf: G = -10, H = 3.75, lambda 1: 10 / 4.75.
constexpr double kNewton15 = 10.0 / 4.75;
constexpr double kInside = std::numeric_limits<double>::quiet_NaN();
INSTANTIATE_TEST_SUITE_P(
    RobustLeafValues, NewtonBound,
    ::testing::Values(BoundCase{"median_against_newton", {0, true, 0, 0, 0}, 6, 0.0},
                      BoundCase{"blend_against_newton", median_blend(0.5), 6, 0.0},
                      BoundCase{"clip_against_newton", clip(2.0), 6, 0.0},
                      BoundCase{"adaptive_against_newton", adaptive(1.0), 6, 0.0},
                      BoundCase{"trim_against_newton", trim(0.25), 6, 0.0},
                      BoundCase{"median_past_newton", {0, true, 0, 0, 0}, 15, kNewton15},
                      BoundCase{"clip_past_newton", clip(2.0), 15, kNewton15},
                      BoundCase{"adaptive_past_newton", adaptive(1.0), 15, kNewton15},
                      // Trimming drops five positives: 6.25 / 3.8125, short of the Newton value.
                      BoundCase{"trim_inside", trim(0.25), 15, kInside}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RobustLeafValues, UnreachedLeavesAndInternalNodesStay) {
  const BinnedData binned = make_binned({0, 0, 0, 2, 2});
  DecisionTree tree = three_leaf_tree(1.0, 2.0, 3.0);
  tree.values[0] = 9.0;
  tree.values[2] = 8.0;
  const std::vector<uint32_t> rows{0, 1, 2, 3, 4};
  robust_leaf_values(tree, binned, std::vector<double>{-1, -2, -3, -4, -5},
                     std::vector<double>(5, 1.0), rows, 1.0, 0.0, clip(2.0));
  EXPECT_EQ(tree.values[0], 9.0);
  EXPECT_EQ(tree.values[2], 8.0);
  EXPECT_EQ(tree.values[3], 2.0);  // code 1 reaches leaf 3; no row has it
  EXPECT_NE(tree.values[1], 1.0);
  EXPECT_NE(tree.values[4], 3.0);
}

// Enough rows for the parallel routing and per-leaf estimation: 1 and 8 threads give the same bits.
TEST(RobustLeafValues, ThreadCountDoesNotChangeTheResult) {
  Rng rng(3);
  const std::size_t n = 30000;
  std::vector<uint16_t> codes(n);
  std::vector<double> g(n), h(n);
  std::vector<uint32_t> rows;
  for (std::size_t i = 0; i < n; ++i) {
    codes[i] = static_cast<uint16_t>(rng.next_u64() % 4);
    g[i] = static_cast<double>(rng.next_u64() % 10007) / 1000.0 - 5.0;
    h[i] = static_cast<double>(rng.next_u64() % 97) / 31.0;
    rows.push_back(static_cast<uint32_t>(rng.next_u64() % n));
  }
  const BinnedData binned = make_binned(codes);
  for (const RobustLeafOptions& o : {clip(2.0), adaptive(0.7), trim(0.1), median_blend(0.4)}) {
    DecisionTree one = three_leaf_tree(1.0, 2.0, 3.0);
    DecisionTree many = one;
    with_pool(1, [&] { robust_leaf_values(one, binned, g, h, rows, 1.0, 0.5, o); });
    with_pool(8, [&] { robust_leaf_values(many, binned, g, h, rows, 1.0, 0.5, o); });
    EXPECT_EQ(one.values, many.values);
    EXPECT_EQ(one.node_h_sum, many.node_h_sum);
    EXPECT_EQ(one.node_count, many.node_count);
  }
}

TEST(RobustLeafValues, NanGradientsDoNotBreakTheSorts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> g(30, -1.0), h(30, 1.0);
  for (int i = 0; i < 30; i += 3) g[i] = nan;
  for (const RobustLeafOptions& o :
       {trim(0.3), clip(2.0), adaptive(1.0), median_blend(0.5), RobustLeafOptions{0, true, 0, 0, 0}}) {
    OneLeaf leaf(30);
    leaf.run(g, h, 1.0, 0.0, o);
    EXPECT_EQ(leaf.tree.node_count[0], 30u);
  }
}

}  // namespace
}  // namespace varnolt
