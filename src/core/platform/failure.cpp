// failure.cpp: the internal-failure raiser and the number text of failure messages.
#include "platform/failure.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace varnolt {

void internal_failure(const std::string& message) { throw InternalFailure(message); }

std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  std::array<char, 32> buf;
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  return std::string(buf.data(), end);
}

}  // namespace varnolt
