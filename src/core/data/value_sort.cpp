// value_sort.cpp: radix sort of a column's non-NaN values.
#include "data/value_sort.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace varnolt {

namespace {

// Order-preserving map of a non-NaN double onto uint64: negatives have every bit flipped, the
// rest only the sign bit, so unsigned order is numeric order (-0.0 just below 0.0).
inline uint64_t sort_key(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) != 0 ? ~u : (u | (uint64_t{1} << 63));
}

inline double from_sort_key(uint64_t k) {
  const uint64_t u = (k >> 63) != 0 ? (k & ~(uint64_t{1} << 63)) : ~k;
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// Below this many values a comparison sort is cheaper than eight counting passes.
constexpr std::size_t kRadixMinValues = 2048;
constexpr unsigned kDigitBits = 8;
constexpr unsigned kDigits = 8;  // 8 x 8 bits cover the 64-bit key
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

// LSD radix sort of the keys (stable per pass), eight 8-bit digits (256 live write streams stay in
// L1, which pays more than fewer passes over wider digits); a digit that every key shares is
// skipped. The last pass scatters straight into the result as doubles, after the buffer it no
// longer needs is freed: two columns of scratch at any time, not three.
std::vector<double> radix_sort_values(std::vector<uint64_t>&& keys) {
  const std::size_t n = keys.size();
  std::vector<std::array<uint32_t, kBuckets>> counts(kDigits);
  for (auto& c : counts) c.fill(0);
  for (const uint64_t k : keys) {
    for (unsigned d = 0; d < kDigits; ++d) ++counts[d][(k >> (d * kDigitBits)) & (kBuckets - 1)];
  }
  std::vector<unsigned> active;
  for (unsigned d = 0; d < kDigits; ++d) {
    // All keys in one bucket: the pass would copy them unchanged.
    if (counts[d][(keys[0] >> (d * kDigitBits)) & (kBuckets - 1)] != n) active.push_back(d);
  }
  std::vector<double> out;
  if (active.empty()) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = from_sort_key(keys[i]);
    return out;
  }
  std::vector<uint64_t> tmp(active.size() > 1 ? n : 0);
  uint64_t* src = keys.data();
  uint64_t* dst = tmp.data();
  for (std::size_t a = 0; a < active.size(); ++a) {
    const unsigned d = active[a];
    auto& c = counts[d];
    const unsigned shift = d * kDigitBits;
    uint32_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const uint32_t cnt = c[b];
      c[b] = sum;
      sum += cnt;
    }
    if (a + 1 < active.size()) {
      for (std::size_t i = 0; i < n; ++i) {
        const uint64_t k = src[i];
        dst[c[(k >> shift) & (kBuckets - 1)]++] = k;
      }
      std::swap(src, dst);
      continue;
    }
    if (src == keys.data()) {
      tmp = std::vector<uint64_t>();
    } else {
      keys = std::vector<uint64_t>();
    }
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t k = src[i];
      out[c[(k >> shift) & (kBuckets - 1)]++] = from_sort_key(k);
    }
  }
  return out;
}

}  // namespace

std::vector<double> sorted_non_nan(const double* column, std::size_t n, std::size_t stride) {
  std::vector<double> out;
  if (n < kRadixMinValues || n > UINT32_MAX) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = column[i * stride];
      if (!std::isnan(v)) out.push_back(v);
    }
    // Same order of the zeros as the radix path, so the edges never depend on the path taken.
    std::sort(out.begin(), out.end(), [](double a, double b) { return sort_key(a) < sort_key(b); });
    return out;
  }
  std::vector<uint64_t> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = column[i * stride];
    if (!std::isnan(v)) keys.push_back(sort_key(v));
  }
  if (keys.empty()) return out;
  return radix_sort_values(std::move(keys));
}

}  // namespace varnolt
