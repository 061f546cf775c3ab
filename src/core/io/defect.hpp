// defect.hpp: what the checks of a loaded model return (the first defect found, in words, or
// nothing) and the number helpers their messages share. Internal to the checks of src/core/io.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace varnolt::model_check_detail {

using Defect = std::optional<std::string>;

inline std::string str(uint64_t v) { return std::to_string(v); }

// a * b, or false when the product does not fit 64 bits.
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}

}  // namespace varnolt::model_check_detail
