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

// Histograms of the children that will be searched ("open"), from their parent's, which the call
// takes over: with both open, the smaller child (the left one on a tie) is built from its rows and
// its sibling derived by subtraction in the parent's storage; with one open, the other child is
// built and subtracted when it has fewer rows, otherwise the open child is built directly. A child
// that is not open gets none; storage nobody keeps goes back to the pool.
ChildHistograms open_child_histograms(HistogramPool& pool, NodeHistogram parent,
                                      const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess,
                                      std::span<const uint32_t> left_rows,
                                      std::span<const uint32_t> right_rows,
                                      std::span<const std::size_t> features, bool left_open,
                                      bool right_open);

// Slots [s0, s1) of the sibling subtraction: the parent's slots become those of the sibling of a
// child built from `child_rows`, with the bits open_child_histograms gives them. Calls over
// disjoint slot ranges may run in parallel. The parent must hold exactly the listed slots.
void sibling_slots_in_place(NodeHistogram& parent, const NodeHistogram& child,
                            const BinnedData& binned, std::span<const std::size_t> features,
                            std::span<const uint32_t> child_rows, std::size_t s0, std::size_t s1);

// open_child_histograms with a child open when it will search: at least two rows and a hessian sum
// not below `h_min` (the growers close every other node as a leaf before reading its histogram),
// O(bins) instead of O(rows) for the larger child.
ChildHistograms child_histograms(HistogramPool& pool, NodeHistogram parent,
                                 const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> left_rows,
                                 std::span<const uint32_t> right_rows,
                                 std::span<const std::size_t> features, double left_hess,
                                 double right_hess, double h_min);

}  // namespace varnolt
