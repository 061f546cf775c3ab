// level_search_multi_test.cpp: the oblivious level search: its candidates, the hashed boundary,
// nodes that add nothing, the natural order limit and the plain level gain.
#include "multi/level_search_multi.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "multi/multi_fixture.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::M;
using testing_multi::MultiFixture;

constexpr double kInf = std::numeric_limits<double>::infinity();

using Level = testing_multi::DiagonalLevel;

// One node's level search over a 20-level categorical feature of three classes against the
// order-by-order restatement: class values and scores smoothed with lambda towards the level's
// prior, the split-direction orders, the pessimism and audit shrinks (audit count: the order's
// length - 1). Over the seeds (three classes, then two) both a direction order and the score
// order win somewhere.
TEST(LevelSearchMulti, CategoryOrdersOfOneNodeMatchTheRestatement) {
  testing_multi::OrderWins wins;
  const std::vector<std::size_t> only_categorical = {0};
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    MultiFixture fx = testing_multi::category_mix_fixture(240, 20, seed <= 6 ? 3 : 2, seed);
    fx.binned.split_pessimism = 0.1;
    fx.binned.cat_audit_strength = 0.4;
    Level L(fx, {{0, 240}}, 5.0);
    L.level.features = only_categorical;
    const SplitCandidate c = L.search();
    testing_multi::CategoryScanRules rule;
    rule.lambda = 5.0;
    rule.w = 5.0;
    rule.pessimism = 0.1;
    rule.audit = 0.4;
    rule.level = true;
    wins.check(c, testing_multi::reference_category_scan(fx, 0, rule), seed);
  }
  wins.expect_both();
}

// Only the order along the level's negative gradient keeps the fixture's two clusters apart, the
// level direction being a class contrast like the fixed ones: the search finds that split, as
// the restatement does, so the direction list is built from the level's gradient totals.
TEST(LevelSearchMulti, NegativeGradientOrderFindsTheSplitNoOtherOrderFinds) {
  const MultiFixture fx = testing_multi::negative_gradient_fixture();
  const std::vector<double> contrast = testing_multi::class_two_contrast();
  Level L(fx, {{0, fx.binned.n_rows}});
  L.level.direction = contrast;
  const SplitCandidate c = L.search();
  testing_multi::CategoryScanRules rule;
  rule.w = 1.0;  // the level search smooths with lambda
  rule.level = true;
  rule.direction = contrast;
  const testing_multi::CategoryScanResult want =
      testing_multi::reference_category_scan(fx, 0, rule);
  ASSERT_EQ(want.order, 3);  // codes, scores, the contrast, then the negative gradient
  EXPECT_NEAR(c.gain, want.gain, 1e-12 * (1.0 + std::fabs(want.gain)));
  EXPECT_EQ(c.cat_left_mask, want.mask);
  EXPECT_TRUE(c.missing_goes_left);
}

TEST(LevelSearchMulti, FeaturesWithoutTwoBinsOrCategoriesGiveNoCandidate) {
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(
      {{{0, 0, 0, 0}, 1}, {{1, 1, M, 1}, 3, true}, {{M, M, M, M}, 5, true}});
  fx.K = 2;
  fx.grad = {1, -1, 1, -1, -1, 1, -1, 1};
  fx.hess.assign(8, 1.0);
  Level L(fx, {{0, 4}});
  EXPECT_EQ(L.search().gain, -kInf);
}

TEST(LevelSearchMulti, PlainLevelGainIsTheSumOfNodeNewtonGains) {
  const MultiFixture fx = testing_multi::three_class_fixture(300, 3, 8);
  Level L(fx, {{0, 120}, {120, 300}});
  L.level.gamma = 0.05;
  const SplitCandidate c = L.search();
  ASSERT_TRUE(std::isfinite(c.gain));
  EXPECT_NEAR(c.gain, L.plain_gain(c), 1e-9);
}

TEST(LevelSearchMulti, TwoCategoriesGiveOnePrefixAndNoMissingMeansMissingLeft) {
  // Categories 0 and 2 of a 4-bin feature, no missing rows: one prefix, both passes equal.
  MultiFixture fx;
  fx.binned = testing_grow::make_binned({{{0, 2, 0, 2, 0, 2}, 4, true}});
  fx.K = 2;
  fx.grad = {1, -1, 0.5, -1, 1, -0.5, -1, 1, -0.5, 1, -1, 0.5};
  fx.hess.assign(12, 1.0);
  Level L(fx, {{0, 6}});
  const SplitCandidate c = L.search();
  ASSERT_TRUE(c.is_cat);
  EXPECT_TRUE(c.missing_goes_left);
  EXPECT_EQ(__builtin_popcountll(c.cat_left_mask.at(0)), 1);
  EXPECT_NEAR(c.gain, L.plain_gain(c), 1e-12);
}

TEST(LevelSearchMulti, NodesBelowTheFloorAddNothing) {
  const MultiFixture fx = testing_multi::three_class_fixture(200, 2, 3);
  Level L(fx, {{0, 100}, {100, 100}, {100, 200}});  // an empty node in the middle
  const SplitCandidate c = L.search();
  EXPECT_NEAR(c.gain, L.plain_gain(c), 1e-9);
  // A floor no side reaches: every candidate scores exactly 0 and the first one stands.
  L.level.floor = 1e9;
  const SplitCandidate z = L.search();
  EXPECT_EQ(z.gain, 0.0);
  EXPECT_EQ(z.feature, 0u);
  EXPECT_EQ(z.split_bin, 0u);
  EXPECT_TRUE(z.missing_goes_left);
}

TEST(LevelSearchMulti, ExtraTreesBoundaryDependsOnlyOnFeatureBinsDepthAndSeed) {
  MultiFixture fx = testing_multi::three_class_fixture(300, 0, 2);
  Level L(fx, {{0, 300}});
  L.level.extra_trees = true;
  L.level.seed = 12345;
  L.level.depth = 2;
  L.level.floor = 0.0;
  const uint64_t h = ((0 + 2 + 12345ULL * 0x517CC1B727220A95ULL) * 0x9E3779B97F4A7C15ULL) >> 33;
  const SplitCandidate a = L.search();
  EXPECT_EQ(a.split_bin, h % 7);
  for (double& g : fx.grad) g = -g * 0.5;
  const SplitCandidate b = L.search();
  EXPECT_EQ(b.split_bin, a.split_bin);
}

// Two nodes in which codes 0..15 and 16..31 of a categorical feature pull class 0 opposite ways;
// summed over the level every category looks alike, so only the natural order finds the halves.
MultiFixture opposite_halves(uint16_t n_cats) {
  std::vector<Column> cols(1, Column{{}, static_cast<std::size_t>(n_cats + 1), true});
  std::vector<double> g0;
  Rng rng(6);
  for (int node = 0; node < 2; ++node) {
    for (uint16_t c = 0; c < n_cats; ++c) {
      for (int rep = 0; rep < 4; ++rep) {
        cols[0].codes.push_back(c);
        const double sign = (c < 16) == (node == 0) ? 1.0 : -1.0;
        g0.push_back(sign * (0.8 + 0.4 * rng.gen_float()));
      }
    }
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 2;
  fx.grad = g0;
  for (const double g : g0) fx.grad.push_back(-g);
  fx.hess.assign(fx.grad.size(), 1.0);
  return fx;
}

TEST(LevelSearchMulti, NaturalOrderOnlyUpTo32Categories) {
  const uint64_t halves = 0xFFFF;  // codes 0..15 left
  const MultiFixture with32 = opposite_halves(32);
  Level a(with32, {{0, 128}, {128, 256}});
  const SplitCandidate ca = a.search();
  ASSERT_TRUE(ca.is_cat);
  EXPECT_EQ(ca.cat_left_mask, std::vector<uint64_t>{halves});
  const MultiFixture with33 = opposite_halves(33);
  Level b(with33, {{0, 132}, {132, 264}});
  const SplitCandidate cb = b.search();
  ASSERT_TRUE(cb.is_cat);
  EXPECT_NE(cb.cat_left_mask, std::vector<uint64_t>{halves});
  EXPECT_LT(cb.gain, ca.gain);
}

}  // namespace
}  // namespace varnolt
