// lookup_codes.cpp: building, extending and listing the column-wise lookup codes.
#include "data/lookup_codes.hpp"

#include <algorithm>
#include <string>

#include "platform/failure.hpp"

namespace varnolt {

// Cuts the stored list into whole columns of n_rows codes and keeps the rest as the tail. For
// example, 10 stored codes for 4 rows give 2 columns and a tail of 2. Without rows, `whole` is 0,
// so the entire list goes to the tail.
LookupCodes::LookupCodes(std::span<const uint16_t> stored, uint64_t n_rows) : n_rows_(n_rows) {
  const uint64_t whole = n_rows == 0 ? 0 : stored.size() / n_rows;
  for (uint64_t c = 0; c < whole; ++c) append_column(stored.subspan(c * n_rows, n_rows));
  tail_.assign(stored.begin() + whole * n_rows, stored.end());
}

// Creates the shared zero column on the first call, in the next free slot of codes_, and returns
// that same slot on every later call.
uint32_t LookupCodes::zero_slot() {
  if (zero_slot_ == UINT32_MAX) {
    zero_slot_ = static_cast<uint32_t>(n_rows_ == 0 ? 0 : codes_.size() / n_rows_);
    codes_.resize(codes_.size() + n_rows_, 0);
  }
  return zero_slot_;
}

void LookupCodes::append_column(std::span<const uint16_t> codes) {
  VARNOLT_CHECK(tail_.empty(), "lookup codes: a column appended after a partial one");
  VARNOLT_CHECK(codes.size() == n_rows_, "lookup codes: a column of " +
                                             std::to_string(codes.size()) + " codes for " +
                                             std::to_string(n_rows_) + " rows");
  // A column of only zeros reuses the shared zero slot. A zero-row column is empty, so it also
  // takes this path, which keeps the division below from ever dividing by zero.
  if (std::all_of(codes.begin(), codes.end(), [](uint16_t c) { return c == 0; })) {
    append_zero_column();
    return;
  }
  const uint64_t slot = codes_.size() / n_rows_;
  // UINT32_MAX marks "no zero slot yet" and slot_ holds uint32 values, so a slot number must stay
  // below it.
  VARNOLT_CHECK(slot < UINT32_MAX, "lookup codes: too many columns");
  codes_.insert(codes_.end(), codes.begin(), codes.end());
  slot_.push_back(static_cast<uint32_t>(slot));
}

void LookupCodes::append_zero_column() {
  VARNOLT_CHECK(tail_.empty(), "lookup codes: a column appended after a partial one");
  slot_.push_back(zero_slot());
}

std::vector<uint16_t> LookupCodes::stored() const {
  std::vector<uint16_t> out;
  out.reserve(size());
  for_each_stored([&](uint16_t code) { out.push_back(code); });
  return out;
}

}  // namespace varnolt
