// coded_row.hpp: how a walker addresses one row of a 16-bit code matrix (offset and stride), and
// the small inline stack the raw walkers use for blends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "data/binned_data.hpp"
#include "platform/failure.hpp"

namespace varnolt {

// One row of a coded matrix: the code of feature f < width is codes[offset + stride * f].
// Column-major matrices of m rows use (offset r, stride m); row-major ones of width w (r * w, 1).
struct CodedRow {
  const uint16_t* codes = nullptr;
  std::size_t offset = 0;
  std::size_t stride = 0;
  std::size_t width = 0;
  std::span<const uint16_t> matrix;  // the whole matrix, for the extra terms' bounds

  uint16_t at(std::size_t f) const { return codes[offset + stride * f]; }
};

// Row r of a column-major matrix of n_rows rows; width = matrix length / n_rows.
inline CodedRow column_major_row(std::span<const uint16_t> codes, std::size_t n_rows,
                                 std::size_t r) {
  VARNOLT_CHECK(r < n_rows, "row " + std::to_string(r) + " lies past the coded matrix of " +
                                std::to_string(n_rows) + " rows");
  return CodedRow{codes.data(), r, n_rows, codes.size() / n_rows, codes};
}

// Row r of a row-major matrix of the given width.
inline CodedRow row_major_row(std::span<const uint16_t> codes, std::size_t width, std::size_t r) {
  VARNOLT_CHECK((r + 1) * width <= codes.size() || width == 0,
                "row " + std::to_string(r) + " lies past the row-major coded matrix");
  return CodedRow{codes.data(), r * width, 1, width, codes};
}

// Row r of the training matrix's bin codes.
inline CodedRow training_row(const BinnedData& binned, std::size_t r) {
  VARNOLT_CHECK(r < binned.n_rows && binned.bin_indices.size() >= binned.n_rows * binned.n_features,
                "row " + std::to_string(r) + " lies past the binned matrix of " +
                    std::to_string(binned.n_rows) + " rows");
  return CodedRow{binned.bin_indices.data(), r, static_cast<std::size_t>(binned.n_rows),
                  static_cast<std::size_t>(binned.n_features), binned.bin_indices};
}

// Row r of the training matrix's lookup codes; features past the lookup arrays read as missing.
inline CodedRow training_lookup_row(const BinnedData& binned, std::size_t r) {
  const std::size_t n = binned.n_rows;
  const std::size_t width = n == 0 ? 0 : binned.cll_hash_bins.size() / n;
  return CodedRow{binned.cll_hash_bins.data(), r, n, width, binned.cll_hash_bins};
}

// A stack that keeps its first N entries in place and spills to the heap only beyond them, so that
// ordinary walks allocate nothing.
template <class T, std::size_t N = 64>
class InlineStack {
 public:
  bool empty() const { return size_ == 0; }
  T& top() { return size_ <= N ? inline_[size_ - 1] : spill_[size_ - N - 1]; }
  void push(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  void pop() {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  T inline_[N];
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

}  // namespace varnolt
