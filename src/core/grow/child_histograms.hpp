// child_histograms.hpp: the two children's histograms of a node that has just been split.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "data/binned_data.hpp"
#include "grow/histogram_pool.hpp"
#include "platform/pool.hpp"
#include "split/node_histogram.hpp"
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

// Whether children_by_slot_groups can take a split whose children both search: a histogram of
// exactly the pool's slots and a smaller child short enough for SlotBuild.
inline bool slot_groups_fit(const HistogramPool& pool, const NodeHistogram& parent,
                            std::size_t left_rows, std::size_t right_rows) {
  return parent.stride == pool.stride && parent.grad_sums.size() == pool.slots * pool.stride &&
         std::min(left_rows, right_rows) < kHistogramParallelRows;
}

// One use of the calling thread's clear histogram: a histogram of one shape whose cells are all +0
// between uses, so that the smaller child of a split whose children keep no histogram is built
// there without clearing its slots first (a fresh child histogram clears every bin of every slot,
// most of a small child's build). A use opened while the thread's own is in use (a task run inside
// another's use) gets a fresh clear histogram instead; a use that ends without clear_again (an
// exception) leaves the thread's to be cleared whole at its next use.
class ClearHistogram {
 public:
  ClearHistogram(std::size_t slots, std::size_t stride);
  ~ClearHistogram();
  ClearHistogram(const ClearHistogram&) = delete;
  ClearHistogram& operator=(const ClearHistogram&) = delete;

  NodeHistogram& histogram() { return *hist_; }
  // Clears again the bins of slots [s0, s1) that a build from `rows` can have written (the rows'
  // codes) and ends the use.
  void clear_again(const BinnedData& binned, std::span<const std::size_t> features,
                   std::span<const uint32_t> rows, std::size_t s0, std::size_t s1);

 private:
  NodeHistogram* hist_ = nullptr;
  std::optional<NodeHistogram> own_;  // the nested use's
  bool done_ = false;
};

// Cells up to which children_by_slot_groups uses it (each thread keeps its histogram: 1 MB).
inline constexpr std::size_t kClearHistogramCells = std::size_t{1} << 16;

// Both children's histograms (both open; slot_groups_fit) in one parallel pass over groups of
// slots, two groups a thread: each task builds the smaller child's slots of its group (the left
// one on a tie), turns the parent's into the sibling's, then calls after(s0, s1, left, right)
// while the group's slots are in its cache, so that the children's feature scans need no
// parallel section of their own. Separately the build, the subtraction and each child's search
// are a parallel section each, handing the slots from thread to thread. The slots get the bits
// open_child_histograms gives them; after() may only read slots [s0, s1) of either histogram.
// With `keep` false the children's histograms are needed only by after(): the smaller child's
// slots are built in each thread's ClearHistogram and neither child gets a histogram (up to
// kClearHistogramCells cells; wider ones take the path that keeps them).
template <class After>
ChildHistograms children_by_slot_groups(HistogramPool& pool, NodeHistogram parent,
                                        const BinnedData& binned, std::span<const double> grad,
                                        std::span<const double> hess,
                                        std::span<const uint32_t> left_rows,
                                        std::span<const uint32_t> right_rows,
                                        std::span<const std::size_t> features, After&& after,
                                        bool keep = true) {
  const std::size_t m = features.size();
  const bool build_left = left_rows.size() <= right_rows.size();
  const std::span<const uint32_t> built_rows = build_left ? left_rows : right_rows;
  const SlotBuild build(binned, grad, hess, built_rows, features, parent.stride);
  const std::size_t groups = std::min(m, 2 * current_num_threads());
  if (!keep && parent.grad_sums.size() <= kClearHistogramCells) {
    parallel_for(groups, [&](std::size_t k) {
      const std::size_t s0 = k * m / groups, s1 = (k + 1) * m / groups;
      ClearHistogram clear(m, parent.stride);
      NodeHistogram& built = clear.histogram();
      build.build(s0, s1, built, true);
      sibling_slots_in_place(parent, built, binned, features, built_rows, s0, s1);
      after(s0, s1, build_left ? built : parent, build_left ? parent : built);
      clear.clear_again(binned, features, built_rows, s0, s1);
    });
    release_histogram(pool, std::move(parent));
    return {};
  }
  NodeHistogram built = acquire_histogram(pool);
  const NodeHistogram& left = build_left ? built : parent;
  const NodeHistogram& right = build_left ? parent : built;
  parallel_for(groups, [&](std::size_t k) {
    const std::size_t s0 = k * m / groups, s1 = (k + 1) * m / groups;
    build.build(s0, s1, built);
    sibling_slots_in_place(parent, built, binned, features, built_rows, s0, s1);
    after(s0, s1, left, right);
  });
  ChildHistograms out;
  out.left = std::move(build_left ? built : parent);
  out.right = std::move(build_left ? parent : built);
  return out;
}

}  // namespace varnolt
