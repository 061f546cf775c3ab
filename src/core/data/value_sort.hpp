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

// select_order_statistics of the non-NaN values of column[0, n) without a copy of them: counting
// passes over the column narrow each wanted position down to a small run of keys, and only those
// runs are copied (a few thousand keys, where a copy of every key takes 16 bytes a value with its
// scratch). The first pass, which also counts the values, is the constructor's, since the wanted
// positions depend on that count. The column must stay unchanged until select returns.
class ColumnSelection {
 public:
  static constexpr unsigned kFirstLevelBits = 16;

  ColumnSelection(const double* column, std::size_t n);
  // Non-NaN values in the column.
  std::size_t count() const { return root_.count; }
  // out[j] is, bit for bit, the value at position positions[j] of the ascending order of the
  // non-NaN values; positions are strictly increasing and below count(). Call once.
  std::vector<double> select(std::span<const std::size_t> positions);

  // A bucket of keys sharing their bits above a level's shift, that holds wanted positions.
  struct Group {
    enum class Kind : uint8_t { kOpen, kRun, kValue };
    Kind kind = Kind::kOpen;
    uint64_t value = 0;  // kValue: the one key of the group; else its bits above the shift
    uint64_t min = 0;    // kOpen: extreme keys, from the pass that counts its digits
    uint64_t max = 0;
    std::size_t start = 0;  // rank of its first key among all keys
    std::size_t count = 0;
    std::size_t first = 0;  // its wanted positions: positions[first, last)
    std::size_t last = 0;
    std::size_t table = 0;   // kOpen: offset of its buckets in the next level's table
    std::size_t cursor = 0;  // kRun: where its keys go in the run buffer
  };
  // One digit of the keys: each open group of the level above has 2^bits entries in `table`
  // (counts during the level's pass, then group index + 1, 0 for a bucket without positions).
  struct Level {
    unsigned shift = 0;
    uint64_t mask = 0;
    std::vector<uint32_t> table;
    std::vector<Group> groups;
  };

 private:
  const double* column_;
  std::size_t n_;
  std::vector<uint32_t> first_counts_;  // the first level's digit counts
  Group root_;                          // every key
};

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
