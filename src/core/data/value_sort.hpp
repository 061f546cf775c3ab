// value_sort.hpp: the ascending sort of a column's non-NaN values that every quantile edge list
// starts from, and the branch-light lower bound that codes values against a feature's edges.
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

}  // namespace varnolt
