// lookup_codes.hpp: the lookup codes of the training matrix (`cll_hash_bins`), held column by
// column so that only the columns with a code other than 0 take memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace varnolt {

// A column-major matrix of n_rows codes per column, as the model file stores it: the code of
// column c and row r is entry c * n_rows + r of the stored list. Numeric columns read 0 everywhere,
// so only the columns holding some other code are materialised; the others share one column of
// zeros (n_rows codes, created with the first such column). A stored list whose length is not a
// whole number of columns keeps its last partial column for the file only: no reader reaches it.
class LookupCodes {
 public:
  LookupCodes() = default;
  // From the stored list of a matrix of n_rows rows.
  LookupCodes(std::span<const uint16_t> stored, uint64_t n_rows);

  uint64_t n_rows() const { return n_rows_; }
  // Whole columns: the stored length / n_rows (0 without rows).
  uint64_t columns() const { return slot_.size(); }
  // Length of the stored list.
  uint64_t size() const { return slot_.size() * n_rows_ + tail_.size(); }
  // The n_rows codes of column c < columns().
  const uint16_t* column(uint64_t c) const {
    return codes_.data() + static_cast<std::size_t>(slot_[c]) * n_rows_;
  }
  // Calls fn(code) for every entry of the stored list, in order.
  template <class Fn>
  void for_each_stored(Fn&& fn) const {
    for (uint64_t c = 0; c < columns(); ++c) {
      const uint16_t* codes = column(c);
      for (uint64_t r = 0; r < n_rows_; ++r) fn(codes[r]);
    }
    for (const uint16_t code : tail_) fn(code);
  }

  // Appends a column of n_rows codes; a column of zeros takes no memory of its own.
  void append_column(std::span<const uint16_t> codes);
  void append_zero_column();
  // The stored list, for the model file and for tests.
  std::vector<uint16_t> stored() const;
  // Codes held in memory: the materialised columns and the shared column of zeros.
  uint64_t held_codes() const { return codes_.size(); }

 private:
  uint32_t zero_slot();

  uint64_t n_rows_ = 0;
  std::vector<uint32_t> slot_;   // per column: its column in codes_
  std::vector<uint16_t> codes_;  // materialised columns, n_rows codes each
  uint32_t zero_slot_ = UINT32_MAX;
  std::vector<uint16_t> tail_;   // entries past the last whole column
};

}  // namespace varnolt
