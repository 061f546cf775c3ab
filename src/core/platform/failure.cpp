// failure.cpp: the internal-failure raiser and the number text of failure messages.
#include "platform/failure.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace varnolt {

void internal_failure(const std::string& message) { throw InternalFailure(message); }

// NaN is returned as "nan" before formatting. Other values get std::to_chars' shortest text that
// reads back as the same double, e.g. 0.3 → "0.3".
std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  std::array<char, 32> buf;
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  return std::string(buf.data(), end);
}

// Two significant digits, e.g. 0.12345 → "0.12". A failed snprintf gives an empty string.
std::string rough_number_text(double v) {
  std::array<char, 32> buf;
  const int n = std::snprintf(buf.data(), buf.size(), "%.2g", v);
  return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace varnolt
