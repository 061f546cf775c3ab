// histogram_pool.cpp: acquire and release of pooled node histograms.
#include "grow/histogram_pool.hpp"

#include <mutex>
#include <utility>

namespace varnolt {

NodeHistogram acquire_histogram(HistogramPool& pool) {
  // Each feature slot owns stride cells, so 10 slots of 256 bins give 2,560 gradient and 2,560
  // hessian cells.
  const std::size_t cells = pool.slots * pool.stride;
  std::unique_lock<std::mutex> lock(*pool.guard);
  if (pool.free_list.empty()) {
    lock.unlock();  // a new histogram is allocated and zeroed outside the lock
    NodeHistogram h;
    h.grad_sums.assign(cells, 0.0);
    h.hess_sums.assign(cells, 0.0);
    h.missing_grad.assign(pool.slots, 0.0);
    h.missing_hess.assign(pool.slots, 0.0);
    h.stride = pool.stride;
    h.n_slots = pool.slots;
    return h;
  }
  // Recycled histograms come back last-released first, and the lock is held only while the list is
  // touched.
  NodeHistogram h = std::move(pool.free_list.back());
  pool.free_list.pop_back();
  lock.unlock();
  // resize keeps the old sums in cells that already exist and zeroes only new ones, so callers
  // must overwrite every slot they read.
  h.grad_sums.resize(cells, 0.0);
  h.hess_sums.resize(cells, 0.0);
  h.missing_grad.resize(pool.slots, 0.0);
  h.missing_hess.resize(pool.slots, 0.0);
  h.stride = pool.stride;
  h.n_slots = pool.slots;
  return h;
}

void release_histogram(HistogramPool& pool, NodeHistogram histogram) {
  // A histogram whose shape no longer matches the pool, for example after a reshape, is dropped,
  // so the free list only holds the current shape.
  if (histogram.stride == pool.stride && histogram.n_slots == pool.slots) {
    const std::lock_guard<std::mutex> lock(*pool.guard);
    pool.free_list.push_back(std::move(histogram));
  }
}

FoldHistogram acquire_fold_histogram(FoldHistogramPool& pool, std::size_t n_slots,
                                     std::size_t stride, const FoldChannels& channels) {
  FoldHistogram h;
  {
    const std::lock_guard<std::mutex> lock(*pool.guard);
    if (!pool.free_list.empty()) {
      h = std::move(pool.free_list.back());
      pool.free_list.pop_back();
    }
  }
  shape_fold_histogram(h, n_slots, stride, channels);
  return h;
}

// Any shape is kept, because each acquire reshapes what it takes.
void release_fold_histogram(FoldHistogramPool& pool, FoldHistogram histogram) {
  const std::lock_guard<std::mutex> lock(*pool.guard);
  pool.free_list.push_back(std::move(histogram));
}

}  // namespace varnolt
