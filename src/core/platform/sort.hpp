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
// With distinct keys and no NaN that order is the only sorted one, and a bucket sort finds it in
// linear time for spread-out keys: an item's bucket grows with its key (each step of the bucket
// formula is monotone), so sorting within buckets orders the whole list. With equal keys or a NaN
// the order among equals is std::sort's own, so std::sort itself runs on the untouched positions
// (its moves follow its comparisons alone, so it permutes positions as it would the items).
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
  const double low = range.low;
  // Two buckets an item: fewer items share a bucket, so fewer are out of order after the scatter.
  const std::size_t n_buckets = 2 * n;
  const double scale = static_cast<double>(n_buckets) / (range.high - low);
  if (!(scale > 0.0) || !std::isfinite(scale)) return fallback();
  // Per-thread buffers: the sort never waits on other tasks, so nothing else takes them midway.
  thread_local std::vector<uint32_t> bucket_of, bucket_end;
  bucket_of.resize(n);
  bucket_end.assign(n_buckets + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b =
        std::min(static_cast<std::size_t>((key[i] - low) * scale), n_buckets - 1);
    bucket_of[i] = static_cast<uint32_t>(b);
    ++bucket_end[b + 1];
  }
  uint32_t crowded = 0;  // the fullest bucket's size
  for (std::size_t b = 0; b < n_buckets; ++b) {
    crowded = std::max(crowded, bucket_end[b + 1]);
    bucket_end[b + 1] += bucket_end[b];
  }
  sorted.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    sorted[bucket_end[bucket_of[i]]++] = {key[i], static_cast<uint32_t>(i)};
  }
  // Keys are distinct and not NaN from here on (checked below), so plain less-than orders them.
  const auto less = [](const KeyedPosition& x, const KeyedPosition& y) { return x.key < y.key; };
  if (crowded <= 16) {
    // Items are out of order only within their bucket, so one insertion pass over the whole list
    // sorts it in a few moves per item. A branch per bucket on its size, which a predictor cannot
    // guess, would cost more than the sort itself.
    sort_detail::insertion_sort(sorted.data(), n, less);
  } else {
    // bucket_end[b] is now the end of bucket b.
    std::size_t begin = 0;
    for (std::size_t b = 0; b < n_buckets; ++b) {
      const std::size_t end = bucket_end[b];
      if (end - begin > 16) {
        std::sort(sorted.begin() + begin, sorted.begin() + end, less);
      } else if (end - begin > 1) {
        sort_detail::insertion_sort(sorted.data() + begin, end - begin, less);
      }
      begin = end;
    }
  }
  bool increasing = true;
  for (std::size_t i = 0; i + 1 < n; ++i) increasing &= sorted[i].key < sorted[i + 1].key;
  if (!increasing) return fallback();
}

}  // namespace varnolt
