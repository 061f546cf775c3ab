// sort_test.cpp: the stable sort helper: agreement with std::stable_sort on clean keys at the
// insertion/merge boundary and beyond, termination and order of NaN keys, arbitrary comparators.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "platform/rng.hpp"
#include "platform/sort.hpp"

namespace varnolt {
namespace {

struct Item {
  double key = 0.0;
  int id = 0;
  bool operator==(const Item&) const = default;
};

std::vector<Item> random_items(std::size_t n, uint64_t seed, int distinct_keys) {
  Rng rng(seed);
  std::vector<Item> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = {static_cast<double>(rng.gen_range(0, distinct_keys)), static_cast<int>(i)};
  }
  return v;
}

class SortSizes : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(AroundInsertionLimit, SortSizes,
                         ::testing::Values(0, 1, 2, 3, 19, 20, 21, 22, 41, 42, 43, 100, 1000,
                                           4097));

TEST_P(SortSizes, MatchesStdStableSortOnCleanKeys) {
  const std::size_t n = GetParam();
  auto less = [](const Item& a, const Item& b) { return a.key < b.key; };
  for (int distinct : {1, 3, 1000000}) {
    auto v = random_items(n, 1000 + n, distinct);
    auto expected = v;
    std::stable_sort(expected.begin(), expected.end(), less);
    stable_sort_by(v, less);
    ASSERT_EQ(v, expected) << "distinct keys " << distinct;
  }
  // Reverse-sorted input is the worst case of the insertion part.
  std::vector<Item> rev(n);
  for (std::size_t i = 0; i < n; ++i) rev[i] = {static_cast<double>(n - i), static_cast<int>(i)};
  auto expected = rev;
  std::stable_sort(expected.begin(), expected.end(), less);
  stable_sort_by(rev, less);
  EXPECT_EQ(rev, expected);
}

TEST_P(SortSizes, NaNKeysTerminateAndKeepTheirOrder) {
  const std::size_t n = GetParam();
  auto v = random_items(n, 7 + n, 50);
  for (std::size_t i = 0; i < n; i += 3) v[i].key = std::numeric_limits<double>::quiet_NaN();
  auto before = v;
  // Plain `<` is not a strict weak order once NaN is present; the sort must still finish.
  stable_sort_by(v, [](const Item& a, const Item& b) { return a.key < b.key; });
  ASSERT_EQ(v.size(), n);
  std::vector<int> ids;
  for (const auto& it : v) ids.push_back(it.id);
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(ids[i], static_cast<int>(i));  // a permutation
  // NaN items compare equal to everything, so they never pass one another.
  std::vector<int> nan_before, nan_after;
  for (const auto& it : before) if (std::isnan(it.key)) nan_before.push_back(it.id);
  for (const auto& it : v) if (std::isnan(it.key)) nan_after.push_back(it.id);
  EXPECT_EQ(nan_before, nan_after);
}

TEST_P(SortSizes, TotalOrderWithNaNLastIsSortedAndStable) {
  const std::size_t n = GetParam();
  auto v = random_items(n, 3 + n, 5);
  for (std::size_t i = 1; i < n; i += 4) v[i].key = std::numeric_limits<double>::quiet_NaN();
  auto nan_last = [](const Item& a, const Item& b) {
    if (std::isnan(a.key)) return false;
    if (std::isnan(b.key)) return true;
    return a.key < b.key;
  };
  auto expected = v;
  std::stable_sort(expected.begin(), expected.end(), nan_last);
  stable_sort_by(v, nan_last);
  // Item equality treats NaN != NaN, so compare ids.
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i].id, expected[i].id);
}

TEST(Sort, AllNaNKeysLeaveInputUnchanged) {
  std::vector<double> keys(57, std::numeric_limits<double>::quiet_NaN());
  std::vector<int> idx(57);
  std::iota(idx.begin(), idx.end(), 0);
  auto before = idx;
  stable_sort_by(idx, [&](int a, int b) { return keys[a] < keys[b]; });
  EXPECT_EQ(idx, before);
}

TEST(Sort, RandomComparatorTerminatesWithPermutation) {
  Rng coin(12);
  for (std::size_t n : {5u, 21u, 300u}) {
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), 0);
    stable_sort_by(v, [&](int, int) { return coin.gen_range(0, 2) == 1; });
    std::sort(v.begin(), v.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], static_cast<int>(i));
  }
}

TEST(Sort, DescendingComparatorOnSpan) {
  std::vector<int> v = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6};
  auto expected = v;
  std::stable_sort(expected.begin(), expected.end(), std::greater<int>());
  stable_sort_by(std::span<int>(v), std::greater<int>());
  EXPECT_EQ(v, expected);
}

// std_sort_keyed must give std::sort's exact order, ties and NaN included: callers sum along it.
struct KeyedSortCase {
  const char* name;
  std::size_t n;
  int kind;  // 0 distinct, 1 clustered with outliers, 2 ties, 3 signed zeros, 4 NaN, 5 infinities,
             // 6 descending runs of `run` keys too close to tell apart by their integers,
             // 7 outliers and ties, 8 clusters of `run` near-equal keys in random order
  std::size_t run = 0;
};

class KeyedSort : public ::testing::TestWithParam<KeyedSortCase> {};

TEST_P(KeyedSort, GivesStdSortsOrder) {
  const KeyedSortCase& c = GetParam();
  Rng rng(17 + c.n + static_cast<uint64_t>(c.kind));
  std::vector<Item> v(c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    double k = rng.gen_float() * 4.0 - 2.0;
    if (c.kind == 1 && i % 97 == 5) k = 1e12 * rng.gen_float();
    if (c.kind == 2) k = static_cast<double>(rng.gen_range(0, c.n / 3 + 1));
    if (c.kind == 3 && i % 11 == 0) k = (i % 22 == 0) ? 0.0 : -0.0;
    if (c.kind == 4 && i % 13 == 0) k = std::numeric_limits<double>::quiet_NaN();
    if (c.kind == 5 && i % 17 == 0) {
      k = (i % 34 == 0 ? 1 : -1) * std::numeric_limits<double>::infinity();
    }
    if (c.kind == 6) {
      k = static_cast<double>(i / c.run) + 1e-9 * static_cast<double>(c.run - i % c.run);
    }
    if (c.kind == 7) k = i % 89 == 3 ? 1e12 : static_cast<double>(rng.gen_range(0, c.n / 2 + 1));
    if (c.kind == 8) {
      k = static_cast<double>(i % (c.n / c.run)) + 1e-10 * rng.gen_float();
    }
    v[i] = {k, static_cast<int>(i)};
  }
  auto expected = v;
  std::sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) {
    return a.key < b.key || (!std::isnan(a.key) && std::isnan(b.key));
  });
  std::vector<double> keys(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) keys[i] = v[i].key;
  // The range in two calls, as a caller taking it block by block does.
  KeyRange range;
  range.low = range.high = keys[0];
  extend_key_range(keys.data(), keys.size() / 3, range);
  extend_key_range(keys.data() + keys.size() / 3, keys.size() - keys.size() / 3, range);
  std::vector<KeyedPosition> sorted = {{7.0, 7}, {7.0, 7}};  // stale contents of a reused buffer
  std_sort_keyed(keys, range, sorted);
  ASSERT_EQ(sorted.size(), expected.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    ASSERT_EQ(v[sorted[i].at].id, expected[i].id) << "at " << i;
    ASSERT_EQ(std::bit_cast<uint64_t>(sorted[i].key), std::bit_cast<uint64_t>(keys[sorted[i].at]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyedSort,
    // Sizes 64 and 65, 1024 and 1025, 4096 and 4097 sit on either side of a change of the digit
    // width; an item may pass 16 others by insertion (runs of 17), not 17 (runs of 18).
    ::testing::Values(KeyedSortCase{"distinct_small", 31, 0}, KeyedSortCase{"distinct_edge", 32, 0},
                      KeyedSortCase{"distinct_64", 64, 0}, KeyedSortCase{"distinct_65", 65, 0},
                      KeyedSortCase{"distinct_1024", 1024, 0},
                      KeyedSortCase{"distinct_1025", 1025, 0}, KeyedSortCase{"distinct", 4096, 0},
                      KeyedSortCase{"distinct_4097", 4097, 0},
                      KeyedSortCase{"distinct_large", 100000, 0},
                      KeyedSortCase{"outliers", 3000, 1}, KeyedSortCase{"ties", 2000, 2},
                      KeyedSortCase{"signed_zeros", 500, 3}, KeyedSortCase{"nan", 700, 4},
                      KeyedSortCase{"infinities", 900, 5},
                      KeyedSortCase{"runs_within_limit", 1600, 6, 17},
                      KeyedSortCase{"runs_past_limit", 1700, 6, 18},
                      KeyedSortCase{"long_runs", 2048, 6, 256},
                      KeyedSortCase{"outliers_and_ties", 1500, 7},
                      KeyedSortCase{"shuffled_clusters", 600, 8, 15},
                      KeyedSortCase{"large_shuffled_clusters", 4000, 8, 40}),
    [](const ::testing::TestParamInfo<KeyedSortCase>& p) { return p.param.name; });

}  // namespace
}  // namespace varnolt
