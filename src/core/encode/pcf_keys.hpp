// pcf_keys.hpp: one signed 64-bit key per row from chosen categorical columns of a raw matrix
// (the code itself, a full tuple hash, or a hash folded into a number of bins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace varnolt {

// A read-only view of a 2-D float64 matrix through byte strides (either sign), as an array
// library hands it over: C order, Fortran order and strided views are read in place.
struct StridedMatrix {
  const char* data = nullptr;
  uint64_t n_rows = 0;
  uint64_t n_cols = 0;
  int64_t row_stride = 0;  // bytes between rows
  int64_t col_stride = 0;  // bytes between columns

  double at(uint64_t r, uint64_t c) const {
    double v;
    // memcpy: a view may be misaligned for double.
    std::memcpy(&v,
                data + static_cast<int64_t>(r) * row_stride + static_cast<int64_t>(c) * col_stride,
                sizeof v);
    return v;
  }
};

// A row-major matrix of n_rows x n_cols doubles as a StridedMatrix.
StridedMatrix row_major_view(std::span<const double> values, uint64_t n_rows, uint64_t n_cols);

// A cell's code: truncation toward zero with saturation; NaN gives 0.
int64_t pcf_value_code(double v);

// The full tuple key of the codes of one row, top bit cleared (0 .. 2^63 - 1). The slot of a code
// enters the hash, so order and repeats matter.
int64_t pcf_tuple_key(std::span<const int64_t> codes);

// The binned key of the codes of one row: 0 .. hash_bins - 1 (hash_bins > 0).
int64_t pcf_binned_key(std::span<const int64_t> codes, int64_t hash_bins);

// The body of `pcf_hash_keys`: checks (ValueError) that `cols` is not empty, that hash_bins is not
// negative and that every listed column lies inside x (the first one that does not is reported),
// then returns one key per row: the code of the single column when one is listed, else the full
// tuple key (hash_bins 0) or the binned key.
std::vector<int64_t> pcf_hash_keys(const StridedMatrix& x, std::span<const uint64_t> cols,
                                   int64_t hash_bins);

}  // namespace varnolt
