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

// Histograms of the children that will be searched ("open"), from their parent's: with both open,
// the smaller child (the left one on a tie) is built from its rows and its sibling derived by
// subtraction; with one open, the other child is built and subtracted when it has fewer rows,
// otherwise the open child is built directly. A child that is not open gets none.
ChildHistograms open_child_histograms(HistogramPool& pool, const NodeHistogram& parent,
                                      const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess,
                                      std::span<const uint32_t> left_rows,
                                      std::span<const uint32_t> right_rows,
                                      std::span<const std::size_t> features, bool left_open,
                                      bool right_open);

// open_child_histograms with a child open when it has at least two rows (a smaller child can
// never split): O(bins) instead of O(rows) for the larger child.
ChildHistograms child_histograms(HistogramPool& pool, const NodeHistogram& parent,
                                 const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> left_rows,
                                 std::span<const uint32_t> right_rows,
                                 std::span<const std::size_t> features);

}  // namespace varnolt
