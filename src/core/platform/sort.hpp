// sort.hpp: a stable sort that terminates for any comparator, including ones that are not strict
// weak orders (NaN keys compare "equal" to everything). Insertion sort up to 20 items, merge sort
// above; equal items keep their input order.
#pragma once

#include <cstddef>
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

}  // namespace varnolt
