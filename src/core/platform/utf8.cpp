// utf8.cpp: the one UTF-8 well-formedness check.
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace varnolt {

// Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and bytes 0x80 to 0xBF or above
// 0xF4 start nothing, so all of these reach the final else.
bool valid_utf8(std::string_view s) {
  std::size_t k = 0;
  const std::size_t n = s.size();
  while (k < n) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      ++k;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Since k < n here, n - k cannot wrap; a sequence cut off by the end of the string is rejected
    // before any byte past it is read.
    if (n - k < len) return false;
    const unsigned char c1 = static_cast<unsigned char>(s[k + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t m = 2; m < len; ++m) {
      const unsigned char cm = static_cast<unsigned char>(s[k + m]);
      if (cm < 0x80 || cm > 0xBF) return false;
    }
    k += len;
  }
  return true;
}

}  // namespace varnolt
