// json_format.cpp: float layout over std::to_chars' shortest digits, string escapes, message
// quoting.
#include "io/json_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace varnolt {
namespace {

// `sci` is std::to_chars' shortest scientific form of a finite non-zero value: [-]d[.ddd]e(+|-)XX.
// Re-laid out with the exponent window [lo, hi] in plain notation.
void layout_scientific(std::string& out, std::string_view sci, int lo, int hi) {
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  digits.reserve(e_pos);
  for (std::size_t k = 0; k < e_pos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (exp >= lo && exp <= hi) {
    if (exp >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
      out += ".0";
    } else if (exp >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exp + 1), std::string::npos);
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
}

template <class Float>
void append_float(std::string& out, Float value, int lo, int hi) {
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip in this format; of
  // equally short candidates the nearest, and of two equally near the even one.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout_scientific(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), lo, hi);
}

// Code points that a message shows as \u{...}: the combining and variation marks that would join
// the quote or previous character, and the format and separator characters that print nothing.
bool shown_as_escape(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},
      {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},
      {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
      {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},
      {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},
      {0x3099, 0x309A},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x1D165, 0x1D169}, {0x1D16D, 0x1D172}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kRanges) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}

}  // namespace

void append_f64(std::string& out, double value) { append_float(out, value, -5, 15); }
void append_f32(std::string& out, float value) { append_float(out, value, -6, 12); }

std::string format_f64(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}

std::string format_f32(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t k = 0; k < text.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, k - run);
    run = k + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x09:
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, run, std::string::npos);
  out += '"';
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  std::size_t k = 0;
  while (k < text.size()) {
    const unsigned char c0 = static_cast<unsigned char>(text[k]);
    std::size_t len = c0 < 0x80 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
    if (k + len > text.size()) len = text.size() - k;  // not reached for checked UTF-8
    uint32_t cp = len == 1 ? c0 : len == 2 ? (c0 & 0x1Fu) : len == 3 ? (c0 & 0x0Fu) : (c0 & 0x07u);
    for (std::size_t m = 1; m < len; ++m) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[k + m]) & 0x3Fu);
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (shown_as_escape(cp)) {
          char buf[16];
          const auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, res.ptr);
          out += '}';
        } else {
          out.append(text, k, len);
        }
    }
    k += len;
  }
  out += '"';
  return out;
}

}  // namespace varnolt
