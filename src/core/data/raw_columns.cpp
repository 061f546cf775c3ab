// raw_columns.cpp: the column store maps its memory directly from the system: a column freed
// through the allocator would stay in the process's heap (between blocks still in use, such as a
// feature's edges), where the resident size does not fall.
#include "data/raw_columns.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "platform/failure.hpp"

namespace varnolt {

namespace {

std::size_t page_bytes() {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

// Below this many pages a column shares its pages with its neighbours: padding every column to a
// page would waste more than it could give back early.
constexpr std::size_t kMinPagesPerColumn = 64;

}  // namespace

template <class T>
PagedColumns<T>::PagedColumns(uint64_t n_rows, uint64_t n_cols) : n_rows_(n_rows), n_cols_(n_cols) {
  VARNOLT_CHECK(n_cols == 0 || n_rows <= SIZE_MAX / sizeof(T) / n_cols,
                "PagedColumns: " + std::to_string(n_rows) + " x " + std::to_string(n_cols) +
                    " values do not fit in memory");
  const std::size_t page = page_bytes();
  const std::size_t column_bytes = n_rows * sizeof(T);
  paged_ = column_bytes >= kMinPagesPerColumn * page;
  const std::size_t padded = (column_bytes + page - 1) / page * page;
  stride_ = (paged_ ? padded : column_bytes) / sizeof(T);
  released_.assign(n_cols, 0);
  n_live_.store(n_cols, std::memory_order_relaxed);
  VARNOLT_CHECK(n_cols == 0 || stride_ <= SIZE_MAX / sizeof(T) / n_cols,
                "PagedColumns: the padded columns do not fit in memory");
  const std::size_t bytes = stride_ * sizeof(T) * n_cols;
  if (bytes == 0) return;
  mapped_bytes_ = (bytes + page - 1) / page * page;
  void* p =
      mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    mapped_bytes_ = 0;
    throw std::bad_alloc();
  }
  base_ = static_cast<T*>(p);
}

template <class T>
PagedColumns<T>::~PagedColumns() {
  unmap();
}

template <class T>
PagedColumns<T>::PagedColumns(PagedColumns&& other) noexcept {
  *this = std::move(other);
}

template <class T>
PagedColumns<T>& PagedColumns<T>::operator=(PagedColumns&& other) noexcept {
  if (this == &other) return *this;
  unmap();
  base_ = std::exchange(other.base_, nullptr);
  mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  stride_ = std::exchange(other.stride_, 0);
  paged_ = std::exchange(other.paged_, false);
  n_rows_ = std::exchange(other.n_rows_, 0);
  n_cols_ = std::exchange(other.n_cols_, 0);
  n_live_.store(other.n_live_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  released_ = std::move(other.released_);
  other.released_.clear();
  return *this;
}

template <class T>
T* PagedColumns<T>::column(uint64_t f) {
  VARNOLT_CHECK(f < n_cols_ && released_[f] == 0,
                "PagedColumns: column " + std::to_string(f) + " is beyond the matrix or released");
  return base_ + f * stride_;
}

template <class T>
const T* PagedColumns<T>::column(uint64_t f) const {
  return const_cast<PagedColumns*>(this)->column(f);
}

template <class T>
void PagedColumns<T>::release(uint64_t f) {
  if (f >= n_cols_ || released_[f] != 0) return;
  released_[f] = 1;
  // A paged column owns [base + f * stride, base + (f + 1) * stride) entirely: unmapping only that
  // range gives its pages back while the other columns stay where they are. The count drops after
  // the unmapping, so the release that takes it to zero runs after every other one has finished.
  if (paged_ && base_ != nullptr) munmap(base_ + f * stride_, stride_ * sizeof(T));
  if (n_live_.fetch_sub(1, std::memory_order_acq_rel) == 1) unmap();
}

template <class T>
void PagedColumns<T>::release_all() {
  for (uint64_t f = 0; f < n_cols_; ++f) release(f);
  unmap();
}

template <class T>
void PagedColumns<T>::unmap() noexcept {
  if (base_ == nullptr) return;
  if (!paged_) {
    munmap(base_, mapped_bytes_);
  } else {
    // The released columns are unmapped already.
    for (uint64_t f = 0; f < n_cols_; ++f) {
      if (released_[f] == 0) munmap(base_ + f * stride_, stride_ * sizeof(T));
    }
    const std::size_t used = stride_ * sizeof(T) * n_cols_;
    if (mapped_bytes_ > used) {
      munmap(reinterpret_cast<char*>(base_) + used, mapped_bytes_ - used);
    }
  }
  base_ = nullptr;
  mapped_bytes_ = 0;
  for (auto& r : released_) r = 1;
  n_live_.store(0, std::memory_order_relaxed);
}

template class PagedColumns<double>;
template class PagedColumns<uint8_t>;
template class PagedColumns<uint16_t>;

}  // namespace varnolt
