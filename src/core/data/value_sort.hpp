// value_sort.hpp: the ascending order of a column's non-NaN values that every quantile edge list
// reads (a full sort, or the few order statistics the edges need), and the branch-light lower
// bound that codes values against a feature's edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnolt {

// The non-NaN values of column[i * stride] for i < n, ascending. Equal values are
// indistinguishable except for the two zeros: -0.0 sorts before 0.0 (any order of equal values
// gives the same edges and codes, since those only compare values).
std::vector<double> sorted_non_nan(const double* column, std::size_t n, std::size_t stride);

// The non-NaN values of column[i * stride] for i < n as order keys: unsigned order of the keys is
// the order sorted_non_nan gives (-0.0 just below 0.0), and each key maps back to its value's bits.
std::vector<uint64_t> non_nan_order_keys(const double* column, std::size_t n, std::size_t stride);

// Order statistics without a full sort: out[j] is, bit for bit, the value at position
// positions[j] of the ascending order of the keys' values. `positions` must be strictly
// increasing and below keys.size(). Reorders `keys`.
std::vector<double> select_order_statistics(std::vector<uint64_t>& keys,
                                            std::span<const std::size_t> positions);

// The smallest i with v <= edges[i] (n when there is none), for ascending NaN-free edges and a
// non-NaN v; n must be at least 1. The same index as std::lower_bound, found with a fixed number
// of conditional moves instead of data-dependent branches.
inline std::size_t edge_lower_bound(const double* edges, std::size_t n, double v) {
  std::size_t lo = 0;
  std::size_t len = n;
  while (len > 1) {
    const std::size_t half = len / 2;
    lo += (edges[lo + half - 1] < v) ? half : 0;
    len -= half;
  }
  return lo + (edges[lo] < v ? 1 : 0);
}

// out[i] = edge_lower_bound(edges, n, values[i]) for i < count (a NaN value gives 0). The step
// lengths depend on n alone, so a block of values walks the same steps in lockstep: their loads
// overlap instead of waiting on each other, for the same indices.
inline void edge_lower_bounds(const double* edges, std::size_t n, const double* values,
                              std::size_t count, uint32_t* out) {
  constexpr std::size_t kLanes = 16;
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    std::size_t lo[kLanes] = {};
    for (std::size_t len = n; len > 1;) {
      const std::size_t half = len / 2;
      for (std::size_t j = 0; j < kLanes; ++j) {
        lo[j] += (edges[lo[j] + half - 1] < values[i + j]) ? half : 0;
      }
      len -= half;
    }
    for (std::size_t j = 0; j < kLanes; ++j) {
      out[i + j] = static_cast<uint32_t>(lo[j] + (edges[lo[j]] < values[i + j] ? 1 : 0));
    }
  }
  for (; i < count; ++i) out[i] = static_cast<uint32_t>(edge_lower_bound(edges, n, values[i]));
}

}  // namespace varnolt
