// random_split_multi_test.cpp: the randomised multi-output node search: which boundaries it may
// draw, its category order, its penalties and its ties.
#include "multi/random_split_multi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "multi/multi_fixture.hpp"
#include "split/split_gain.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::M;
using testing_grow::make_binned;
using testing_multi::MultiFixture;

constexpr double kInf = std::numeric_limits<double>::infinity();

SplitCandidate draw(const MultiFixture& fx, const std::vector<std::size_t>& features, uint64_t seed,
                    double cat_smooth = 0.0, double floor = 1e-10) {
  const std::size_t n = fx.binned.n_rows;
  const std::vector<uint32_t> rows = testing_grow::iota_rows(n);
  const std::vector<double> G = testing_multi::class_sums(fx.grad, fx.K, rows, n);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, fx.K, rows, n);
  std::size_t width = 1;
  for (std::size_t f = 0; f < fx.binned.n_features; ++f) {
    width = std::max(width, feature_bin_count(fx.binned, f));
  }
  MultiWorkspace ws = new_multi_workspace(fx.K, width, false);
  return random_threshold_split_multi_output(fx.data(), rows, features, G, H, 1.0, 0.0, floor,
                                             cat_smooth, seed, 1, 2, ws);
}

// Two classes; `codes` per row and gradients of class 0 per row (class 1 takes the negative).
MultiFixture two_class(const std::vector<Column>& cols, const std::vector<double>& g0,
                       double h = 1.0) {
  MultiFixture fx;
  fx.binned = make_binned(cols);
  fx.K = 2;
  fx.grad = g0;
  for (const double g : g0) fx.grad.push_back(-g);
  fx.hess.assign(2 * g0.size(), h);
  return fx;
}

// The hashed draws restated. The numeric feature has one row per bin of 32, the only gradient in
// the last bin, so a boundary's gain grows with the boundary and the greatest of the three drawn
// wins. The categorical feature has one row per level of 31, the only gradient in the last level,
// which sorts first, so a prefix's gain falls with its length and the shortest drawn prefix wins
// (the other levels keep their code order). The feature
// sits at position p of the candidate list (a one-bin feature, skipped, fills position 0).
struct DrawCase {
  const char* name;
  uint64_t seed;
  std::size_t depth, id, p;
};
class RandomSplitDraws : public ::testing::TestWithParam<DrawCase> {};

SplitCandidate draw_at(const MultiFixture& fx, std::size_t f, const DrawCase& c) {
  const std::size_t n = fx.binned.n_rows;
  const std::vector<uint32_t> rows = testing_grow::iota_rows(n);
  std::vector<std::size_t> features;
  if (c.p == 1) features.push_back(1);
  features.push_back(f);
  MultiWorkspace ws = new_multi_workspace(2, 32, false);
  return random_threshold_split_multi_output(
      fx.data(), rows, features, testing_multi::class_sums(fx.grad, 2, rows, n),
      testing_multi::class_sums(fx.hess, 2, rows, n), 1.0, 0.0, 1.0, 0.0, c.seed, c.depth, c.id,
      ws);
}

TEST_P(RandomSplitDraws, NumericBoundaryAndCategoryPrefixFollowTheHash) {
  const DrawCase& c = GetParam();
  const uint64_t base = c.depth + c.seed + c.id;
  uint64_t best_bin = 0, shortest = 29;
  for (uint64_t i = 0; i < 3; ++i) {
    const uint64_t key = c.p + base * 0x517cc1b727220a95ULL;
    const uint64_t h = ((i * 0x9fb21c651e98df25ULL + key) * 0x9e3779b97f4a7c15ULL) >> 33;
    best_bin = std::max(best_bin, h < 31 ? h : h % 31);
    const uint64_t key2 = c.p + base * 0x9e3779b97f4a7c15ULL;
    const uint64_t h2 = ((i * 0xd1b54a32d192ed03ULL + key2) * 0x517cc1b727220a95ULL) >> 33;
    shortest = std::min(shortest, h2 < 30 ? h2 : h2 % 30);
  }
  std::vector<uint16_t> codes(32);
  std::vector<double> g(32, 0.0);
  for (uint16_t r = 0; r < 32; ++r) codes[r] = r;
  g[31] = -1.0;
  const MultiFixture num = two_class({{codes, 32}, {std::vector<uint16_t>(32, 0), 1}}, g);
  const SplitCandidate a = draw_at(num, 0, c);
  EXPECT_EQ(a.feature, 0u);
  EXPECT_EQ(a.split_bin, best_bin);
  codes.resize(31);
  g.assign(31, 0.0);
  g[30] = -1.0;
  const MultiFixture cat =
      two_class({{codes, 31, true}, {std::vector<uint16_t>(31, 0), 1}}, g);
  const SplitCandidate b = draw_at(cat, 0, c);
  uint64_t mask = uint64_t{1} << 30;
  for (uint64_t k = 0; k < shortest; ++k) mask |= uint64_t{1} << k;
  EXPECT_TRUE(b.is_cat);
  EXPECT_EQ(b.cat_left_mask, std::vector<uint64_t>{mask});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RandomSplitDraws,
    ::testing::Values(DrawCase{"root", 0, 0, 0, 0}, DrawCase{"node_2_depth_1", 5, 1, 2, 0},
                      DrawCase{"deep_node", 77, 3, 9, 1},
                      DrawCase{"large_seed", 123456789, 2, 4, 1},
                      DrawCase{"node_6_depth_2", 11, 2, 6, 0}),
    testing_multi::CaseName());

TEST(RandomSplitMulti, DrawsOnlyBoundariesWithHessianOnEitherSide) {
  // Six bins, rows only in bins 0 and 3, plus missing rows: valid boundaries 0, 2 and 3.
  std::vector<uint16_t> codes;
  std::vector<double> g;
  for (int r = 0; r < 30; ++r) {
    codes.push_back(r < 10 ? 0 : r < 20 ? 3 : M);
    g.push_back(r < 10 ? 1.0 : r < 20 ? -1.0 : 0.3);
  }
  const MultiFixture fx = two_class({{codes, 6}}, g);
  std::set<std::size_t> seen;
  for (uint64_t seed = 0; seed < 64; ++seed) {
    const SplitCandidate c = draw(fx, {0}, seed);
    ASSERT_TRUE(std::isfinite(c.gain));
    seen.insert(c.split_bin);
  }
  for (const std::size_t b : seen) EXPECT_TRUE(b == 0 || b == 2 || b == 3) << b;
  EXPECT_GE(seen.size(), 2u);
}

TEST(RandomSplitMulti, TwoCategoriesGiveOneDivisionWithMissingRowsLeft) {
  // Categories 1 and 4 of an 6-bin feature; row 4 misses the feature.
  const MultiFixture fx = two_class({{{1, 1, 4, 4, M}, 6, true}}, {1, 1, -1, -1, 0.5});
  for (uint64_t seed = 0; seed < 8; ++seed) {
    const SplitCandidate c = draw(fx, {0}, seed);
    ASSERT_TRUE(c.is_cat);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(c.split_bin, 0u);
    ASSERT_EQ(c.cat_left_mask.size(), 1u);
    // One category left: the one whose projected mean gradient comes first.
    EXPECT_EQ(__builtin_popcountll(c.cat_left_mask[0]), 1);
    EXPECT_EQ(c.gain, draw(fx, {0}, 0).gain);
  }
}

TEST(RandomSplitMulti, SmoothingZeroMeansTen) {
  // Category 0: one row of a stronger gradient; categories 1 and 2: many rows of milder ones.
  // Barely smoothed, category 0 sorts first; smoothed with weight 10 it moves between 1 and 2.
  std::vector<uint16_t> codes = {0};
  std::vector<double> g = {-1.0};
  for (int r = 0; r < 20; ++r) {
    codes.push_back(1);
    g.push_back(-0.4);
    codes.push_back(2);
    g.push_back(0.5);
  }
  const MultiFixture fx = two_class({{codes, 4, true}}, g);
  const SplitCandidate ten = draw(fx, {0}, 3, 10.0);
  for (const double w : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const SplitCandidate c = draw(fx, {0}, 3, w);
    EXPECT_EQ(c.gain, ten.gain) << w;
    EXPECT_EQ(c.cat_left_mask, ten.cat_left_mask) << w;
  }
  bool differs = false;
  for (uint64_t seed = 0; seed < 16; ++seed) {
    differs = differs ||
              draw(fx, {0}, seed, 1e-6).cat_left_mask != draw(fx, {0}, seed, 10.0).cat_left_mask;
  }
  EXPECT_TRUE(differs);
}

TEST(RandomSplitMulti, EqualGainsKeepTheEarlierFeature) {
  const std::vector<uint16_t> codes = {0, 0, 1, 1, 2, 2};
  const MultiFixture fx = two_class({{codes, 3}, {codes, 3}, {codes, 3}}, {1, 1, -1, -1, 2, 2});
  for (uint64_t seed = 0; seed < 8; ++seed) {
    EXPECT_EQ(draw(fx, {2, 0, 1}, seed).feature, 2u);
    EXPECT_EQ(draw(fx, {1, 2}, seed).feature, 1u);
  }
}

TEST(RandomSplitMulti, FeatureWithoutPresentRowsOrWithOneBinIsSkipped) {
  const MultiFixture fx =
      two_class({{{M, M, M, M}, 4}, {{0, 0, 0, 0}, 1}, {{M, M, M, M}, 4, true}}, {1, -1, 1, -1});
  EXPECT_EQ(draw(fx, {0, 1, 2}, 0).gain, -kInf);
}

TEST(RandomSplitMulti, MissingPenaltyAlwaysAndPessimismOnlyWhenSet) {
  // Rows 0 (bin 0), 1 (bin 1), 2 (missing); node hessian 3, 1 of it missing: missing penalty 1/3
  // at unit dispersion. Both missing sides give 0.5 (1 + 4/3) before penalties, with class-summed
  // sides 2 and 1.
  MultiFixture fx = two_class({{{0, 1, M}, 2}}, {1, -1, 0}, 0.5);
  const double pm = 1.0 / 3.0;
  SplitCandidate c = draw(fx, {0}, 0, 0.0, 0.5);
  EXPECT_NEAR(c.gain, 0.5 * (1.0 + 4.0 / 3.0) - pm, 1e-12);
  EXPECT_TRUE(c.missing_goes_left);
  fx.binned.split_pessimism = 0.5;
  c = draw(fx, {0}, 0, 0.0, 0.5);
  const double pen = 0.5 * std::log(2.0);  // one pick x one feature, raised to 2
  EXPECT_NEAR(c.gain, pessimism_shrink(0.5 * (1.0 + 4.0 / 3.0), 2.0, 1.0, 3.0, 1.0, pen, 1.0) - pm,
              1e-12);
  // A floor above the smaller side's hessian refuses both sides.
  EXPECT_EQ(draw(fx, {0}, 0, 0.0, 1.01).gain, -kInf);
  // The penalty is in units of the round's dispersion.
  fx.binned.split_pessimism = 0.0;
  fx.binned.gain_unit = 3.0;
  EXPECT_NEAR(draw(fx, {0}, 0, 0.0, 0.5).gain, 0.5 * (1.0 + 4.0 / 3.0) - 3.0 * pm, 1e-12);
}

}  // namespace
}  // namespace varnolt
