// candidate_scoring_test.cpp: thresholds, the holdout stump, quantile clipping, the Walsh basis and
// the correlation of the derived-feature search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "derive/candidate_scoring.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> iota(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
  return v;
}

// y = 1 on the first `ones` positions, 0 after.
std::vector<double> step(std::size_t n, std::size_t ones) {
  std::vector<double> y(n, 0.0);
  for (std::size_t i = 0; i < ones; ++i) y[i] = 1.0;
  return y;
}

TEST(BestSingleThreshold, NeedsThirtyTwoFinitePairsAndSixteenASide) {
  // The step sits at 3, but each side needs 16 pairs: with 32 the only split is after 16.
  EXPECT_FALSE(best_single_threshold(iota(31), step(31, 3)).has_value());
  EXPECT_EQ(best_single_threshold(iota(32), step(32, 3)), 15.5);
  // Non-finite pairs are left out before the count; a longer column is read to the target's end.
  std::vector<double> x = iota(33);
  x[5] = kNaN;
  std::vector<double> y = step(33, 3);
  y[9] = kInf;
  EXPECT_FALSE(best_single_threshold(x, y).has_value());
  EXPECT_FALSE(best_single_threshold(iota(40), step(31, 3)).has_value());
}

TEST(BestSingleThreshold, NothingToSplitGivesNoResult) {
  EXPECT_FALSE(best_single_threshold(std::vector<double>(64, 2.0), step(64, 20)).has_value());
  EXPECT_FALSE(best_single_threshold(iota(64), std::vector<double>(64, 0.0)).has_value());
}

TEST(BestSingleThreshold, EqualScoresTakeTheLowestThreshold) {
  // Ones at both ends: the splits after 16 and after 48 score 16 + 256/48 in either order.
  std::vector<double> y(64, 0.0);
  for (std::size_t i = 0; i < 16; ++i) y[i] = y[63 - i] = 1.0;
  EXPECT_EQ(best_single_threshold(iota(64), y), 15.5);
}

struct LeafCase {
  std::size_t n;
  std::size_t min_leaf;
};

class StumpMinimumLeaf : public ::testing::TestWithParam<LeafCase> {};

TEST_P(StumpMinimumLeaf, ClosestSplitToAStepOfFiveIsTheMinimumLeaf) {
  // y = 1 on the first 5 rows: with S_L = 5 fixed, 25 / nL falls with nL, so the best admissible
  // split puts exactly the minimum leaf size on the left.
  const auto [n, m] = GetParam();
  const std::vector<double> x = iota(n), y = step(n, 5);
  const std::optional<StumpGain> g = stump_holdout_gain(x, y, x, y);
  ASSERT_TRUE(g.has_value());
  const double nd = static_cast<double>(n);
  const double gain = 25.0 / static_cast<double>(m) - 25.0 / nd;
  EXPECT_NEAR(g->train_gain, gain / (5.0 - 25.0 / nd), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, StumpMinimumLeaf,
                         ::testing::Values(LeafCase{100, 8}, LeafCase{1000, 50},
                                           LeafCase{5000, 64}));

TEST(StumpHoldoutGain, TooFewPairsOrAConstantTargetGiveNoResult) {
  // 15 finite pairs: the minimum leaf is 8, so 16 are needed.
  EXPECT_FALSE(stump_holdout_gain(iota(15), step(15, 7), iota(4), step(4, 2)).has_value());
  EXPECT_TRUE(stump_holdout_gain(iota(16), step(16, 8), iota(4), step(4, 2)).has_value());
  EXPECT_FALSE(
      stump_holdout_gain(iota(50), std::vector<double>(50, 3.0), iota(4), step(4, 2)).has_value());
  // Fewer than two usable held-out rows, or held-out targets all 0.
  EXPECT_FALSE(stump_holdout_gain(iota(50), step(50, 25), iota(1), step(1, 1)).has_value());
  EXPECT_FALSE(
      stump_holdout_gain(iota(50), step(50, 25), iota(4), std::vector<double>(4, 0.0)).has_value());
}

TEST(StumpHoldoutGain, HeldOutRowsWithoutXArePredictedZero) {
  const std::vector<double> x = iota(50), y = step(50, 25);
  const std::vector<double> no_x(6, kNaN);
  const std::vector<double> ye = {1.0, 0.5, -2.0, kNaN, 3.0, 1.0};
  const std::optional<StumpGain> g = stump_holdout_gain(x, y, no_x, ye);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->eval_gain, 0.0);
  EXPECT_DOUBLE_EQ(g->train_gain, 1.0);  // a perfect split of the training rows
  // The held-out R^2 is measured against 0: the side means 1 and 0 on these rows.
  const std::vector<double> xe = {0.0, 49.0, 10.0};
  const std::vector<double> ye2 = {1.0, 1.0, 1.0};
  EXPECT_DOUBLE_EQ(stump_holdout_gain(x, y, xe, ye2)->eval_gain, 1.0 - 1.0 / 3.0);
}

struct ClipCase {
  std::vector<double> in;
  std::vector<double> out;
};

class ClipToQuantiles : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipToQuantiles, Table) { EXPECT_EQ(clip_to_quantiles(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipToQuantiles,
    ::testing::Values(ClipCase{{kNaN, 3.0}, {0.0, 3.0}}, ClipCase{{1.0, 5.0}, {1.0, 1.0}},
                      ClipCase{{10, 3, 1, 4, kInf, 5, 9, 2, 6, 8, 7},
                               {9, 3, 1, 4, 0, 5, 9, 2, 6, 8, 7}},
                      ClipCase{{}, {}}, ClipCase{{-kInf}, {0.0}}));

TEST(WalshSignBasis, MedianThresholdWhenNoSplitAndDroppedColumns) {
  const std::vector<std::vector<double>> columns = {
      {1.0, 2.0, 3.0, 4.0},
      {kNaN, 7.0, kNaN, kInf},  // one finite value: dropped
      {4.0, 2.5, 1.0, kNaN},    // median 2.5: the value equal to it is at or below
  };
  const std::vector<double> y = {1.0, 0.0, 1.0, 0.0};
  const std::vector<std::size_t> features = {2, 1, 0};
  const std::vector<WalshBasisEntry> basis = walsh_sign_basis(features, columns, y);
  ASSERT_EQ(basis.size(), 2u);
  EXPECT_EQ(basis[0].column, 2u);
  EXPECT_EQ(basis[0].threshold, 2.5);
  EXPECT_EQ(basis[1].column, 0u);
  EXPECT_EQ(basis[1].threshold, 2.5);
  EXPECT_EQ(basis[1].signs, (std::vector<double>{-1, -1, 1, 1}));
  EXPECT_EQ(basis[0].signs[0], 1.0);
  EXPECT_EQ(basis[0].signs[1], -1.0);
  EXPECT_TRUE(std::isnan(basis[0].signs[3]));
  const std::vector<std::size_t> past = {3};
  EXPECT_THROW(walsh_sign_basis(past, columns, y), InternalFailure);
}

TEST(WalshSignBasis, SplitThresholdWhenThereIsOne) {
  const std::vector<std::vector<double>> columns = {iota(64)};
  const std::vector<std::size_t> features = {0};
  const std::vector<WalshBasisEntry> basis = walsh_sign_basis(features, columns, step(64, 20));
  ASSERT_EQ(basis.size(), 1u);
  EXPECT_EQ(basis[0].threshold, 19.5);
}

TEST(FiniteCorr, PairsOnlyFiniteRowsAndFloorsVariances) {
  const std::vector<double> x = {1, 2, 3, kNaN, 4};
  const std::vector<double> y = {2, 4, 6, 100, 8, 3};
  EXPECT_NEAR(finite_corr(x, y), 1.0, 1e-12);
  const std::vector<double> neg = {-2, -4, -6, 0, -8};
  EXPECT_NEAR(finite_corr(x, neg), -1.0, 1e-12);
  EXPECT_EQ(finite_corr(std::vector<double>{1.0}, std::vector<double>{2.0}), 0.0);
  // A constant column has variance floored at 1e-12, so its correlation is 0, never NaN.
  EXPECT_EQ(finite_corr(std::vector<double>{5, 5, 5}, std::vector<double>{1, 2, 3}), 0.0);
}

}  // namespace
}  // namespace varnolt
