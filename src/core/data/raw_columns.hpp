// raw_columns.hpp: a matrix held column by column, each column on memory pages of its own, so that
// a column can be handed back to the system as soon as it has been read (the raw training matrix
// during binning), and pages never written take no memory (binning's per-feature codes, where a
// feature's column exists in both widths and only one is written).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnolt {

template <class T>
class PagedColumns {
 public:
  PagedColumns() = default;
  // n_rows x n_cols values, uninitialised: every value must be written before it is read.
  PagedColumns(uint64_t n_rows, uint64_t n_cols);
  ~PagedColumns();
  PagedColumns(PagedColumns&& other) noexcept;
  PagedColumns& operator=(PagedColumns&& other) noexcept;
  PagedColumns(const PagedColumns&) = delete;
  PagedColumns& operator=(const PagedColumns&) = delete;

  uint64_t n_rows() const { return n_rows_; }
  uint64_t n_cols() const { return n_cols_; }
  // Column f's n_rows values; f must be below n_cols and not released.
  T* column(uint64_t f);
  const T* column(uint64_t f) const;
  bool released(uint64_t f) const { return f >= released_.size() || released_[f] != 0; }
  // Gives column f's memory back; reading it afterwards is a broken invariant. Columns too short
  // to own whole pages are given back together, with the last one. Threads may release distinct
  // columns at once (binning releases each column from the task that coded it).
  void release(uint64_t f);
  void release_all();

 private:
  void unmap() noexcept;

  T* base_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  std::size_t stride_ = 0;  // values from one column's start to the next
  bool paged_ = false;      // columns start on page boundaries and own their pages
  uint64_t n_rows_ = 0;
  uint64_t n_cols_ = 0;
  std::atomic<uint64_t> n_live_{0};
  std::vector<uint8_t> released_;
};

extern template class PagedColumns<double>;
extern template class PagedColumns<uint8_t>;
extern template class PagedColumns<uint16_t>;

// The raw training matrix.
using RawColumns = PagedColumns<double>;

}  // namespace varnolt
