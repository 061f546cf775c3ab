// child_histograms.cpp: sibling subtraction for the growers.
#include "grow/child_histograms.hpp"

#include <utility>

#include "split/node_histogram.hpp"

namespace varnolt {

ChildHistograms open_child_histograms(HistogramPool& pool, const NodeHistogram& parent,
                                      const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess,
                                      std::span<const uint32_t> left_rows,
                                      std::span<const uint32_t> right_rows,
                                      std::span<const std::size_t> features, bool left_open,
                                      bool right_open) {
  ChildHistograms out;
  if (!left_open && !right_open) return out;
  const std::size_t nl = left_rows.size(), nr = right_rows.size();
  if (left_open && right_open) {
    const bool build_left = nl <= nr;
    NodeHistogram built = acquire_histogram(pool);
    NodeHistogram derived = acquire_histogram(pool);
    build_node_histograms(binned, grad, hess, build_left ? left_rows : right_rows, features, built);
    subtract_histograms(parent, built, derived);
    out.left = std::move(build_left ? built : derived);
    out.right = std::move(build_left ? derived : built);
    return out;
  }
  const std::span<const uint32_t> open_rows = left_open ? left_rows : right_rows;
  const std::span<const uint32_t> other_rows = left_open ? right_rows : left_rows;
  NodeHistogram h = acquire_histogram(pool);
  if (other_rows.size() < open_rows.size()) {
    NodeHistogram other = acquire_histogram(pool);
    build_node_histograms(binned, grad, hess, other_rows, features, other);
    subtract_histograms(parent, other, h);
    release_histogram(pool, std::move(other));
  } else {
    build_node_histograms(binned, grad, hess, open_rows, features, h);
  }
  (left_open ? out.left : out.right) = std::move(h);
  return out;
}

ChildHistograms child_histograms(HistogramPool& pool, const NodeHistogram& parent,
                                 const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> left_rows,
                                 std::span<const uint32_t> right_rows,
                                 std::span<const std::size_t> features) {
  return open_child_histograms(pool, parent, binned, grad, hess, left_rows, right_rows, features,
                               left_rows.size() >= 2, right_rows.size() >= 2);
}

}  // namespace varnolt
