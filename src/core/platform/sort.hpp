// sort.hpp: a stable sort that terminates for any comparator, including ones that are not strict
// weak orders (NaN keys compare "equal" to everything). Insertion sort up to 20 items, merge sort
// above; equal items keep their input order. Also the order std::sort gives items with double keys,
// found in linear time for spread-out keys.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/scratch_blocks.hpp"

namespace varnolt {

namespace sort_detail {
template <class T, class Less>
void insertion_sort(T* a, std::size_t n, Less& less) {
  for (std::size_t i = 1; i < n; ++i) {
    T v = std::move(a[i]);
    std::size_t j = i;
    while (j > 0 && less(v, a[j - 1])) {
      a[j] = std::move(a[j - 1]);
      --j;
    }
    a[j] = std::move(v);
  }
}

// Merge a[0, mid) and a[mid, n) through buf; takes from the right run only when strictly less,
// which is what keeps the sort stable.
template <class T, class Less>
void merge_runs(T* a, std::size_t mid, std::size_t n, T* buf, Less& less) {
  for (std::size_t i = 0; i < mid; ++i) buf[i] = std::move(a[i]);
  std::size_t i = 0, j = mid, k = 0;
  while (i < mid && j < n) {
    if (less(a[j], buf[i])) {
      a[k++] = std::move(a[j++]);
    } else {
      a[k++] = std::move(buf[i++]);
    }
  }
  while (i < mid) a[k++] = std::move(buf[i++]);
}

template <class T, class Less>
void merge_sort(T* a, std::size_t n, T* buf, Less& less) {
  if (n <= 20) {
    insertion_sort(a, n, less);
    return;
  }
  const std::size_t mid = n / 2;
  merge_sort(a, mid, buf, less);
  merge_sort(a + mid, n - mid, buf, less);
  merge_runs(a, mid, n, buf, less);
}
}  // namespace sort_detail

template <class T, class Less>
void stable_sort_by(std::span<T> items, Less less) {
  const std::size_t n = items.size();
  if (n <= 20) {
    sort_detail::insertion_sort(items.data(), n, less);
    return;
  }
  std::vector<T> buf(n / 2 + 1);
  sort_detail::merge_sort(items.data(), n, buf.data(), less);
}

template <class T, class Less>
void stable_sort_by(std::vector<T>& items, Less less) {
  stable_sort_by(std::span<T>(items), less);
}

// A key and the position it came from.
struct KeyedPosition {
  double key;
  uint32_t at;
};

// The smallest and largest of some keys, and whether one is NaN (then low and high mean nothing).
struct KeyRange {
  double low = 0.0, high = 0.0;
  bool nan = false;
};

// Extends `range` by keys[0, n) in four lanes (a single chain of minima would wait on each
// comparison); `range` starts from a key of the list.
inline void extend_key_range(const double* keys, std::size_t n, KeyRange& range) {
  double lo[4], hi[4];
  for (std::size_t l = 0; l < 4; ++l) {
    lo[l] = range.low;
    hi[l] = range.high;
  }
  bool nan = range.nan;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const double k = keys[i + l];
      nan |= k != k;
      lo[l] = k < lo[l] ? k : lo[l];
      hi[l] = k > hi[l] ? k : hi[l];
    }
  }
  for (; i < n; ++i) {
    const double k = keys[i];
    nan |= k != k;
    lo[0] = k < lo[0] ? k : lo[0];
    hi[0] = k > hi[0] ? k : hi[0];
  }
  range.low = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
  range.high = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
  range.nan = nan;
}

// The order std::sort gives items with these keys under
//   [](x, y) { return key(x) < key(y) || (!isnan(key(x)) && isnan(key(y))); }
// (ascending, NaN last), as (key, position) pairs: the item std::sort would put at i is
// items[sorted[i].at], so callers that sum along the order keep std::sort's bits without moving
// the items. `range` must be the keys' own (see extend_key_range).
// With distinct keys and no NaN that order is the only sorted one, and a radix sort finds it in
// linear time for spread-out keys: each key becomes an integer of 2b bits by a formula whose every
// step is monotone, two counting passes of b bits order the items by it, and only the rare items
// sharing an integer are then ordered by their keys. With equal keys or a NaN the order among
// equals is std::sort's own, so std::sort itself runs on the untouched positions (its moves follow
// its comparisons alone, so it permutes positions as it would the items).
inline void std_sort_keyed(std::span<const double> keys, const KeyRange& range,
                           std::vector<KeyedPosition>& sorted) {
  const std::size_t n = keys.size();
  const double* key = keys.data();
  const auto fallback = [&] {
    thread_local std::vector<uint32_t> order;
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [key](uint32_t x, uint32_t y) {
      const double a = key[x], b = key[y];
      return a < b || (!std::isnan(a) && std::isnan(b));
    });
    sorted.resize(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = {key[order[i]], order[i]};
  };
  // A NaN anywhere sends the list to std::sort.
  if (n < 32 || range.nan) return fallback();
  // Integers of 2b bits, about 2^7 for each item: spread-out keys then rarely share one, while
  // digits of b bits (about 8 sqrt(n) counts) keep the counts in L1 and their prefix pass short.
  // (Digits of about n counts each cleared and summed four times as many counts, and the sort
  // took 20% longer on the oblique search's cells.)
  unsigned log_n = 0;
  while (log_n < 24 && (std::size_t{1} << log_n) < n) ++log_n;
  const unsigned bits = std::max(5u, (log_n + 7) / 2);
  const std::size_t digits = std::size_t{1} << bits;
  const uint32_t mask = static_cast<uint32_t>(digits - 1);
  const double top = static_cast<double>((uint32_t{1} << (2 * bits)) - 1);
  const double low = range.low;
  const double scale = top / (range.high - low);
  if (!(scale > 0.0) || !std::isfinite(scale)) return fallback();
  struct Ranked {
    uint32_t q, at;
  };
  // Per-thread buffers: the sort never waits on other tasks, so nothing else takes them midway.
  thread_local std::vector<uint32_t> ranks, counts;
  thread_local std::vector<Ranked> by_low, by_both;
  grow_to(ranks, n);
  grow_to(by_low, n);
  grow_to(by_both, n);
  counts.assign(2 * digits, 0);
  uint32_t* const low_count = counts.data();
  uint32_t* const high_count = counts.data() + digits;
  uint32_t* const rank = ranks.data();
  // Clamped in double and converted to a 32-bit signed integer, a pass of its own runs in vector
  // lanes (an unsigned conversion does not).
  for (std::size_t i = 0; i < n; ++i) {
    double x = (key[i] - low) * scale;
    x = x > 0.0 ? x : 0.0;
    x = x < top ? x : top;
    rank[i] = static_cast<uint32_t>(static_cast<int32_t>(x));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t q = rank[i];
    ++low_count[q & mask];
    ++high_count[q >> bits];
  }
  uint32_t low_at = 0, high_at = 0;
  for (std::size_t d = 0; d < digits; ++d) {
    const uint32_t l = low_count[d], h = high_count[d];
    low_count[d] = low_at;
    high_count[d] = high_at;
    low_at += l;
    high_at += h;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t q = rank[i];
    by_low[low_count[q & mask]++] = {q, static_cast<uint32_t>(i)};
  }
  for (std::size_t j = 0; j < n; ++j) {
    const Ranked r = by_low[j];
    by_both[high_count[r.q >> bits]++] = r;
  }
  sorted.resize(n);
  KeyedPosition* const a = sorted.data();
  // Keys are distinct and not NaN from here on (ties are checked on the way), so plain less-than
  // orders them.
  const auto less = [](const KeyedPosition& x, const KeyedPosition& y) { return x.key < y.key; };
  // An item out of order shares its integer with the items it passes, so an insertion on the way
  // orders them. Every pair left side by side has been compared once, so a tie cannot pass
  // unseen. An item passing more than kMaxPass others is among crowded keys (a few far outliers
  // squeeze the rest into few integers), where insertion would take quadratic time.
  constexpr std::size_t kMaxPass = 16;
  bool tie = false, crowded = false;
  a[0] = {key[by_both[0].at], by_both[0].at};
  for (std::size_t j = 1; j < n && !crowded; ++j) {
    const KeyedPosition v{key[by_both[j].at], by_both[j].at};
    if (a[j - 1].key < v.key) {
      a[j] = v;
      continue;
    }
    std::size_t k = j;
    while (k > 0 && less(v, a[k - 1])) {
      a[k] = a[k - 1];
      --k;
    }
    a[k] = v;
    tie |= k > 0 && !(a[k - 1].key < v.key);
    crowded = j - k > kMaxPass;
  }
  if (crowded) {
    // Each run of items sharing an integer, which lie side by side, sorted by its keys, then
    // checked.
    for (std::size_t j = 0; j < n; ++j) a[j] = {key[by_both[j].at], by_both[j].at};
    std::size_t run = 0;
    for (std::size_t j = 1; j <= n; ++j) {
      if (j < n && by_both[j].q == by_both[j - 1].q) continue;
      if (j - run > 1) std::sort(a + run, a + j, less);
      run = j;
    }
    bool increasing = true;
    for (std::size_t i = 0; i + 1 < n; ++i) increasing &= a[i].key < a[i + 1].key;
    if (!increasing) return fallback();
    return;
  }
  if (tie) return fallback();
}

}  // namespace varnolt
