// histogram_pool.hpp: the per-tree free list of node histograms, so that a grower allocates a
// histogram only when none has been handed back.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "split/fold_split.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// Histograms of one shape: `slots` features x `stride` bins. The free list is guarded, so the
// subtrees of one tree may acquire and release from parallel tasks; which recycled histogram a
// task gets never matters, since every builder overwrites the slots it uses.
struct HistogramPool {
  std::vector<NodeHistogram> free_list;
  std::size_t slots = 0;
  std::size_t stride = 0;
  std::unique_ptr<std::mutex> guard = std::make_unique<std::mutex>();
};

inline HistogramPool new_histogram_pool(std::size_t slots, std::size_t stride) {
  HistogramPool pool;
  pool.slots = slots;
  pool.stride = stride;
  return pool;
}

// Gives a pool kept across trees the shape of the next tree's histograms; the histograms it
// holds are kept when the shape stays and dropped otherwise.
inline void reshape_histogram_pool(HistogramPool& pool, std::size_t slots, std::size_t stride) {
  if (pool.slots != slots || pool.stride != stride) pool.free_list.clear();
  pool.slots = slots;
  pool.stride = stride;
}

// The histogram handed back last, resized to the pool's shape without clearing (new cells are 0),
// or a new all-zero one. The caller overwrites the slots it uses.
NodeHistogram acquire_histogram(HistogramPool& pool);

// Keeps the histogram for reuse when its shape is the pool's; drops it otherwise.
void release_histogram(HistogramPool& pool, NodeHistogram histogram);

// The same for the fold-ordered split score's histograms (split/fold_split.hpp), which take their
// shape at each acquire.
struct FoldHistogramPool {
  std::vector<FoldHistogram> free_list;
  std::unique_ptr<std::mutex> guard = std::make_unique<std::mutex>();
};

// A histogram handed back (or a new one) shaped for `n_slots` slots of `stride` bins of the
// copies' channels; its cells are not cleared: the builder overwrites the slots it uses.
FoldHistogram acquire_fold_histogram(FoldHistogramPool& pool, std::size_t n_slots,
                                     std::size_t stride, const FoldChannels& channels);
void release_fold_histogram(FoldHistogramPool& pool, FoldHistogram histogram);

}  // namespace varnolt
