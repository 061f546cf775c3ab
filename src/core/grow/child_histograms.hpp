// child_histograms.hpp: the two children's histograms of a node that has just been split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "grow/histogram_pool.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

struct ChildHistograms {
  std::optional<NodeHistogram> left;
  std::optional<NodeHistogram> right;
};

// Builds the smaller child's histogram (the left one on a tie) from its rows and derives its
// sibling by subtraction from `parent`: O(bins) instead of O(rows) for the larger child. A child
// with fewer than two rows can never split, so its histogram goes straight back to the pool; when
// neither child can split nothing is built.
ChildHistograms child_histograms(HistogramPool& pool, const NodeHistogram& parent,
                                 const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> left_rows,
                                 std::span<const uint32_t> right_rows,
                                 std::span<const std::size_t> features);

}  // namespace varnolt
