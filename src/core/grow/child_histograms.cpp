// child_histograms.cpp: sibling subtraction for the growers.
#include "grow/child_histograms.hpp"

#include <utility>

#include "split/node_histogram.hpp"

namespace varnolt {

ChildHistograms child_histograms(HistogramPool& pool, const NodeHistogram& parent,
                                 const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> left_rows,
                                 std::span<const uint32_t> right_rows,
                                 std::span<const std::size_t> features) {
  ChildHistograms out;
  const std::size_t nl = left_rows.size(), nr = right_rows.size();
  if (nl < 2 && nr < 2) return out;
  const bool build_left = nl <= nr;
  NodeHistogram built = acquire_histogram(pool);
  NodeHistogram derived = acquire_histogram(pool);
  build_node_histograms(binned, grad, hess, build_left ? left_rows : right_rows, features, built);
  subtract_histograms(parent, built, derived);
  NodeHistogram& lh = build_left ? built : derived;
  NodeHistogram& rh = build_left ? derived : built;
  if (nl >= 2) {
    out.left = std::move(lh);
  } else {
    release_histogram(pool, std::move(lh));
  }
  if (nr >= 2) {
    out.right = std::move(rh);
  } else {
    release_histogram(pool, std::move(rh));
  }
  return out;
}

}  // namespace varnolt
