// phase_schedule.cpp: parsing of `phase_schedule` and the per-round depth it selects.
#include "boost/phase_schedule.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace varnolt {
namespace {

// Unicode White_Space, which is what "white space" means to a user typing the schedule (a
// non-breaking space pasted from a document is trimmed like a blank).
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; a malformed byte counts
// as one non-space unit.
std::size_t decode_utf8(std::string_view s, std::size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    cp = 0xFFFFFFFF;
    return 1;
  }
  if (i + len > s.size()) {
    cp = 0xFFFFFFFF;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFFFFFF;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (!is_white_space(cp)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a literal already checked by the grammar and out of double range: true when the decimal
// exponent of its first non-zero digit is not negative (it overflowed rather than underflowed).
bool decimal_magnitude_is_large(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > 1000000) break;  // far beyond any double; the sign alone decides
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const int64_t int_digits =
      static_cast<int64_t>(point == std::string_view::npos ? mantissa.size() : point);
  int64_t position = 0;  // index of the first non-zero digit among all mantissa digits
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') break;
    ++position;
  }
  return exponent + int_digits - position - 1 >= 0;
}

// Decimal float: [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits], or the words
// inf / infinity / nan in any case after an optional sign. Nothing else (no blanks, no hex).
std::optional<double> parse_decimal_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The grammar is checked above; from_chars only converts (correctly rounded). It rejects a
  // leading '+', which is why the sign was taken off first.
  double value = 0.0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as decimal readers do.
    value = decimal_magnitude_is_large(s) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc() || result.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// [+] digits, below 2^64.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<PhaseItem> parse_phase_item(std::string_view item, uint64_t max_depth) {
  item = trim(item);
  const std::size_t colon = item.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (item.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  // The fraction is not trimmed: "0.25 :2" is refused on purpose.
  const auto fraction = parse_decimal_float(item.substr(0, colon));
  if (!fraction) return std::nullopt;
  const std::string_view depth_text = trim(item.substr(colon + 1));
  if (depth_text == "full") return PhaseItem{*fraction, max_depth};
  const auto depth = parse_unsigned(depth_text);
  if (!depth) return std::nullopt;
  return PhaseItem{*fraction, *depth};
}

namespace {

// Calls piece(text) for every piece of `schedule` cut at each ',' (none for an empty schedule)
// until it returns false.
template <class Piece>
void for_each_phase_piece(std::string_view schedule, Piece&& piece) {
  if (schedule.empty()) return;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = schedule.find(',', start);
    if (!piece(schedule.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start))) {
      return;
    }
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

}  // namespace

std::vector<PhaseItem> parse_phase_schedule(std::string_view schedule, uint64_t max_depth) {
  std::vector<PhaseItem> phases;
  for_each_phase_piece(schedule, [&](std::string_view piece) {
    if (auto parsed = parse_phase_item(piece, max_depth)) phases.push_back(*parsed);
    return true;
  });
  return phases;
}

std::optional<std::string_view> first_unreadable_phase_item(std::string_view schedule) {
  std::optional<std::string_view> unreadable;
  for_each_phase_piece(schedule, [&](std::string_view piece) {
    // The depth of a "full" item does not decide whether it parses.
    if (trim(piece).empty() || parse_phase_item(piece, 0)) return true;
    unreadable = piece;
    return false;
  });
  return unreadable;
}

std::optional<std::string_view> first_phase_item_without_share(std::string_view schedule) {
  std::optional<std::string_view> bad;
  for_each_phase_piece(schedule, [&](std::string_view piece) {
    const std::optional<PhaseItem> item = parse_phase_item(piece, 0);
    if (!item || (std::isfinite(item->fraction) && item->fraction > 0.0)) return true;
    bad = piece;
    return false;
  });
  return bad;
}

uint64_t phase_round_depth(const std::vector<PhaseItem>& phases, uint64_t round, uint64_t n_rounds,
                           uint64_t max_depth) {
  if (phases.empty()) return max_depth;
  const double q = static_cast<double>(round + 1) / static_cast<double>(n_rounds);
  for (const PhaseItem& phase : phases) {
    if (phase.fraction >= q) return phase.depth;  // a NaN fraction never qualifies
  }
  return max_depth;
}

}  // namespace varnolt
