// Category orders and the choice of evaluated prefix boundaries.
#include "split/category_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace varnolt {
namespace {

std::vector<CategoryStat> random_stats(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> g(-5.0, 5.0), h(0.1, 4.0);
  std::vector<CategoryStat> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = {i * 2, g(rng), h(rng)};
  return out;
}

std::vector<uint64_t> bins(const std::vector<CategoryStat>& order) {
  std::vector<uint64_t> out;
  for (const auto& c : order) out.push_back(c.bin);
  return out;
}

bool is_permutation_of(const std::vector<CategoryStat>& order,
                       const std::vector<CategoryStat>& in) {
  auto a = bins(order), b = bins(in);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The shrunk-mean order weighs the categories' spread against the noise of one gain unit:
// gradients times 2^-7 with the unit times 2^-14 give the same orders (with the noise fixed at 1,
// small labels lost the shrunk order and large ones shrank nothing), over many category sets.
TEST(CategoryOrderings, SameOrdersInEveryGainUnit) {
  std::mt19937_64 rng(11);
  const double c = 0x1p-7;
  std::size_t differ_in_other_unit = 0;
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<CategoryStat> stats = random_stats(rng, 3 + trial % 40);
    double G = 0.0, H = 0.0;
    for (const auto& s : stats) {
      G += s.grad_sum;
      H += s.hess_sum;
    }
    std::vector<CategoryStat> scaled = stats;
    for (auto& s : scaled) s.grad_sum *= c;
    const auto unit = category_orderings(stats, G / H, 1.0, 10, 2.5);
    const auto small = category_orderings(scaled, G * c / H, 1.0, 10, 2.5 * c * c);
    ASSERT_EQ(small.size(), unit.size()) << trial;
    for (std::size_t o = 0; o < unit.size(); ++o) EXPECT_EQ(bins(small[o]), bins(unit[o])) << trial;
    const auto other = category_orderings(stats, G / H, 1.0, 10, 2.5e-4);
    bool same = other.size() == unit.size();
    for (std::size_t o = 0; same && o < unit.size(); ++o) same = bins(other[o]) == bins(unit[o]);
    differ_in_other_unit += same ? 0 : 1;
  }
  // The unit is read: another one moves some orders.
  EXPECT_GT(differ_in_other_unit, 0u);
}

// Categories handed over out of bin order still get the bin order first, stable on equal bins.
TEST(CategoryOrderings, BinOrderOfUnsortedCategories) {
  std::mt19937_64 rng(5);
  std::vector<CategoryStat> stats = random_stats(rng, 20);
  std::shuffle(stats.begin(), stats.end(), rng);
  std::vector<uint64_t> sorted_bins = bins(stats);
  std::sort(sorted_bins.begin(), sorted_bins.end());
  EXPECT_EQ(bins(category_orderings(stats, 0.0, 1.0, 0, 1.0)[0]), sorted_bins);
  // Two entries of one bin keep their given order.
  const std::vector<CategoryStat> twice = {{3, 1.0, 1.0}, {1, 2.0, 1.0}, {3, -1.0, 2.0}};
  const auto first = category_orderings(twice, 0.0, 1.0, 0, 1.0)[0];
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(bins(first), (std::vector<uint64_t>{1, 3, 3}));
  EXPECT_EQ(first[1].grad_sum, 1.0);
  EXPECT_EQ(first[2].grad_sum, -1.0);
}

TEST(CategoryOrderings, SequenceAndLimits) {
  std::mt19937_64 rng(1);
  // n = 2, C = 0: the bin order, then the smoothed order unless it repeats the bin order.
  const std::vector<CategoryStat> two_up = {{0, -1.0, 1.0}, {1, 1.0, 1.0}};
  EXPECT_EQ(category_orderings(two_up, 0.0, 0.0, 0, 1.0).size(), 1u);
  const std::vector<CategoryStat> two_down = {{0, 1.0, 1.0}, {1, -1.0, 1.0}};
  const auto o2 = category_orderings(two_down, 0.0, 0.0, 0, 1.0);
  ASSERT_EQ(o2.size(), 2u);
  EXPECT_EQ(bins(o2[0]), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(bins(o2[1]), (std::vector<uint64_t>{1, 0}));
  // The bin order exists up to 32 categories.
  const auto s32 = random_stats(rng, 32), s33 = random_stats(rng, 33);
  EXPECT_EQ(bins(category_orderings(s32, 0.0, 1.0, 0, 1.0)[0]), bins(s32));
  for (const auto& order : category_orderings(s33, 0.0, 1.0, 0, 1.0)) {
    EXPECT_NE(bins(order), bins(s33));
    EXPECT_TRUE(is_permutation_of(order, s33));
  }
  EXPECT_LE(category_orderings(s33, 0.0, 1.0, 0, 1.0).size(), 2u);
  // Raw-ratio and z-score orders above max(C, 32) categories only.
  const auto s40 = random_stats(rng, 40), s41 = random_stats(rng, 41);
  EXPECT_EQ(category_orderings(s40, 0.0, 1.0, 40, 1.0).size(), 2u);
  EXPECT_EQ(category_orderings(s41, 0.0, 1.0, 40, 1.0).size(), 4u);
  EXPECT_EQ(category_orderings(s33, 0.0, 1.0, 10, 1.0).size(), 4u);
}

TEST(CategoryOrderings, NoShrunkOrderWithoutBetweenCategorySpread) {
  // Every ratio s/h equals m: V = 0.
  const std::vector<CategoryStat> same = {
      {0, 2.0, 1.0}, {1, 4.0, 2.0}, {2, 6.0, 3.0}, {3, 1.0, 0.5}};
  const auto orders = category_orderings(same, 2.0, 0.0, 0, 1.0);
  // Only the bin order: the smoothed order repeats it (all keys equal, stable sort).
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(bins(orders[0]), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(CategoryOrderings, SmoothedKeyAndTies) {
  // w = 0: the smoothed key is s / h. Equal keys keep ascending bin order.
  const std::vector<CategoryStat> stats = {
      {3, 2.0, 1.0}, {5, -1.0, 1.0}, {7, 2.0, 1.0}, {9, 0.0, 1.0}};
  const auto orders = category_orderings(stats, 0.0, 0.0, 0, 1.0);
  ASSERT_GE(orders.size(), 2u);
  EXPECT_EQ(bins(orders[1]), (std::vector<uint64_t>{5, 9, 3, 7}));
  // Strong smoothing towards a parent ratio leaves the relative order of equal-hessian categories.
  const auto smoothed = category_orderings(stats, 10.0, 100.0, 0, 1.0);
  EXPECT_EQ(bins(smoothed[1]), (std::vector<uint64_t>{5, 9, 3, 7}));
}

TEST(CategoryOrderings, WidelySpreadCategoriesGetAShrunkOrder) {
  // Small-hessian categories with extreme ratios move towards m in the shrunk order.
  const std::vector<CategoryStat> stats = {
      {0, -30.0, 10.0}, {1, 0.5, 0.05}, {2, 0.0, 10.0}, {3, 30.0, 10.0}, {4, -1.5, 0.2}};
  const auto orders = category_orderings(stats, 0.0, 0.0, 0, 1.0);
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(bins(orders[1]), (std::vector<uint64_t>{4, 0, 2, 3, 1}));  // raw s/h
  EXPECT_EQ(bins(orders[2]), (std::vector<uint64_t>{4, 0, 2, 1, 3}));  // bin 1 pulled to m = 0
}

TEST(CategoryOrderings, NaNKeysStillGivePermutations) {
  std::mt19937_64 rng(3);
  auto stats = random_stats(rng, 45);
  stats[3].grad_sum = std::numeric_limits<double>::quiet_NaN();
  stats[20].hess_sum = std::numeric_limits<double>::quiet_NaN();
  for (const auto& order : category_orderings(stats, 0.1, 1.0, 10, 1.0)) {
    EXPECT_TRUE(is_permutation_of(order, stats));
  }
}

// The between-category variance V behind the shrunk-mean order, formed as written: S1 sums
// h+ (dev dev) with the square taken first, S2 sums h+ / h', V = S1 / H' - S2 / H'. The fixture's
// V sits where the keys of bins 4 (much hessian, ratio near m) and 5 (little hessian, ratio far
// from m) cross: with V as written they keep bin order and the shrunk order repeats the smoothed
// one, so it is dropped; with (h+ dev) dev the last bit of V moves, bin 5 passes bin 4 and a third
// order appears.
std::vector<std::vector<uint64_t>> orders_with_variance(const std::vector<CategoryStat>& stats,
                                                        double m, double V) {
  std::vector<std::vector<uint64_t>> out;
  const auto add = [&](std::vector<CategoryStat> order, auto key) {
    std::stable_sort(order.begin(), order.end(),
                     [&](const CategoryStat& a, const CategoryStat& b) { return key(a) < key(b); });
    const std::vector<uint64_t> b = bins(order);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  };
  add(stats, [](const CategoryStat& c) { return static_cast<double>(c.bin); });
  add(stats, [](const CategoryStat& c) { return c.grad_sum / c.hess_sum; });  // w = 0
  add(stats, [&](const CategoryStat& c) {
    const double h = c.hess_sum;
    return m + (h * V / (h * V + 1.0)) * (c.grad_sum / h - m);
  });
  return out;
}

TEST(CategoryOrderings, SpreadTermSquaresTheDeviationFirst) {
  const double m = 0.1;
  const std::vector<CategoryStat> stats = {{0, -7.3, 5.0}, {1, 3.9, 5.0},
                                           {2, 0x1.0fc04059f1c5ep+2, 5.0}, {3, -1.7, 3.0},
                                           {4, 110.0, 100.0}, {5, 2.1, 1.0}};
  double h_tot = 0.0, s1 = 0.0, s1_other = 0.0, s2 = 0.0;
  for (const CategoryStat& c : stats) {
    const double dev = c.grad_sum / c.hess_sum - m;
    h_tot += c.hess_sum;
    s1 += c.hess_sum * (dev * dev);
    s1_other += c.hess_sum * dev * dev;
    s2 += c.hess_sum / c.hess_sum;
  }
  const double V = s1 / h_tot - s2 / h_tot;
  const double V_other = s1_other / h_tot - s2 / h_tot;
  ASSERT_NE(V, V_other);
  const auto expected = orders_with_variance(stats, m, V);
  ASSERT_NE(expected, orders_with_variance(stats, m, V_other));  // the last bit shows
  std::vector<std::vector<uint64_t>> got;
  for (const auto& order : category_orderings(stats, m, 0.0, 0, 1.0)) got.push_back(bins(order));
  EXPECT_EQ(got, expected);
}

TEST(SelectCandidateBoundaries, ShortOrdersMarkEverything) {
  std::mt19937_64 rng(2);
  EXPECT_TRUE(select_candidate_boundaries(random_stats(rng, 1), 0).empty());
  const auto m = select_candidate_boundaries(random_stats(rng, 32), 3);
  EXPECT_EQ(m.size(), 31u);
  EXPECT_EQ(std::count(m.begin(), m.end(), 1), 31);
  const auto all = select_candidate_boundaries(random_stats(rng, 50), 50);
  EXPECT_EQ(std::count(all.begin(), all.end(), 1), 49);
}

TEST(SelectCandidateBoundaries, LongOrdersAreBounded) {
  std::mt19937_64 rng(9);
  const auto s40 = random_stats(rng, 40);
  const auto m40 = select_candidate_boundaries(s40, 0);  // b = 40
  ASSERT_EQ(m40.size(), 39u);
  EXPECT_EQ(m40[0], 1);
  EXPECT_EQ(m40[38], 1);
  // k = 1: b = 2, one quantile mark, two ends, two jumps, two gains at most.
  std::vector<CategoryStat> flat(100);
  for (std::size_t i = 0; i < 100; ++i) flat[i] = {i, static_cast<double>(i % 7), 1.0};
  const auto m1 = select_candidate_boundaries(flat, 1);
  ASSERT_EQ(m1.size(), 99u);
  const auto marked = std::count(m1.begin(), m1.end(), 1);
  EXPECT_GE(marked, 3);
  EXPECT_LE(marked, 1 + 2 + 2 + 2);
  EXPECT_EQ(m1[49], 1);  // the hessian median: 50 of 100 equal hessians
  // Non-finite hessian total: every boundary.
  flat[5].hess_sum = std::numeric_limits<double>::infinity();
  const auto minf = select_candidate_boundaries(flat, 1);
  EXPECT_EQ(std::count(minf.begin(), minf.end(), 1), 99);
}

TEST(SelectCandidateBoundaries, MarksTheLargestRatioJump) {
  std::vector<CategoryStat> order(60);
  for (std::size_t i = 0; i < 60; ++i) order[i] = {i, i < 37 ? -1.0 : 5.0, 1.0};
  const auto m = select_candidate_boundaries(order, 4);  // b = 4
  EXPECT_EQ(m[36], 1);  // the jump between records 36 and 37, also the best plain gain
}

// The caps of a long order: 8 jump marks and 6 gain marks. One heavy first record takes every
// quantile mark to boundary 0; ten light spikes among ratio -1 records give the largest jumps, two
// boundaries each; the plain gain peaks around the switch from ratio +1 to -1 at boundary 40.
TEST(SelectCandidateBoundaries, EightJumpMarksAndSixGainMarks) {
  std::vector<CategoryStat> order(100);
  order[0] = {0, 0.0, 1e6};
  for (std::size_t i = 1; i < 100; ++i) order[i] = {i, i <= 40 ? 1.0 : -1.0, 1.0};
  for (std::size_t j = 0; j < 10; ++j) {
    const std::size_t i = 70 + 3 * j;
    order[i] = {i, 0.01 * (50.0 + 5.0 * static_cast<double>(j)), 0.01};
  }
  const auto m = select_candidate_boundaries(order, 60);  // b = 60: caps 8 and 6 bind
  ASSERT_EQ(m.size(), 99u);
  std::vector<std::size_t> marked;
  for (std::size_t p = 0; p < m.size(); ++p) {
    if (m[p] != 0) marked.push_back(p);
  }
  // Ends 0 and 98; the two boundaries of each of the four largest spikes (records 88..97); the six
  // best prefix gains 39..44.
  const std::vector<std::size_t> expected = {0,  39, 40, 41, 42, 43, 44, 87,
                                             88, 90, 91, 93, 94, 96, 97, 98};
  EXPECT_EQ(marked, expected);
}

}  // namespace
}  // namespace varnolt
