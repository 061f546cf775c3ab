// search_env.cpp: the value rules of the search's environment variables and the snapshot.
#include "derive/search_env.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "platform/utf8.hpp"

namespace varnolt {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters are lowered, byte by byte; other bytes are kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of the run of digits starting at i.
std::size_t digits_at(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && is_digit(s[i + n])) ++n;
  return n;
}

}  // namespace

std::optional<uint64_t> parse_env_count(std::string_view text) {
  // One leading '+' is allowed; "+" alone becomes empty and fails. Leading zeros are kept, so
  // "007" is 7.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // value * 10 + d fits exactly when value <= (max - d) / 10: 18446744073709551615 is accepted,
    // 18446744073709551616 fails.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<double> parse_env_factor(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    // The sign is taken before the words so "-inf" gives negative infinity; "nan" ignores it.
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const std::string word = ascii_lower(text);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Check the grammar first: from_chars alone would also take hex digits after "0x" forms and
  // stop silently before trailing text.
  std::size_t i = digits_at(text, 0);
  // Example: "1.5e3" has two mantissa digits and ends at i = 5, the full length. ".5" and "5."
  // pass; "." and "1e" fail.
  std::size_t mantissa_digits = i;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac = digits_at(text, i + 1);
    mantissa_digits += frac;
    i += 1 + frac;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const std::size_t exp = digits_at(text, j);
    if (exp == 0) return std::nullopt;
    i = j + exp;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0.0;
  // The sign is already removed, so from_chars sees only the checked unsigned text.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range: from_chars leaves the value alone; the number is then 0 or infinite in size.
  if (ec == std::errc::result_out_of_range) {
    const std::size_t e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
    // A negative exponent means underflow ("1e-400" gives 0); otherwise overflow ("1e400" gives
    // infinity); the sign is applied afterwards.
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool env_switch_on(std::string_view text) {
  const std::string v = ascii_lower(text);
  // Anything else is on, the empty text included.
  return !(v == "0" || v == "false" || v == "off");
}

LtsoEnvironment read_ltso_environment(const EnvLookup& lookup) {
  const auto text = [&](const char* name) -> std::optional<std::string_view> {
    const char* v = lookup(name);
    if (v == nullptr) return std::nullopt;
    const std::string_view s(v);
    // A value that is not valid UTF-8 counts as unset, so its fallback applies.
    if (!valid_utf8(s)) return std::nullopt;
    return s;
  };
  const auto exactly_one = [&](const char* name) {
    const auto v = text(name);
    // Only the exact text "1" turns these on; "true" or " 1" leave them off.
    return v && *v == "1";
  };
  const auto switch_on = [&](const char* name, bool fallback) {
    const auto v = text(name);
    return v ? env_switch_on(*v) : fallback;
  };
  const auto count = [&](const char* name, uint64_t fallback) {
    const auto v = text(name);
    const std::optional<uint64_t> n = v ? parse_env_count(*v) : std::nullopt;
    // An unset or malformed count gives the default, not 0.
    return n.value_or(fallback);
  };

  LtsoEnvironment env;
  env.allow_no_eval = exactly_one("VARNOLT_LTSO_ALLOW_NO_EVAL");
  env.debug = exactly_one("VARNOLT_LTSO_DEBUG");
  env.walsh_only = switch_on("VARNOLT_LTSO_WALSH_ONLY", false);
  env.walsh = switch_on("VARNOLT_LTSO_WALSH", true);
  // A pair beam of 0 is raised to 1; the triple beam keeps 0.
  env.walsh_pair_beam = std::max<uint64_t>(count("VARNOLT_LTSO_WALSH_PAIR_BEAM", 32), 1);
  env.walsh_triple_beam = count("VARNOLT_LTSO_WALSH_TRIPLE_BEAM", 16);
  env.walsh_max_accept = std::max<uint64_t>(count("VARNOLT_LTSO_WALSH_MAX_ACCEPT", 1), 1);
  env.numeric_max_accept = count("VARNOLT_LTSO_NUMERIC_MAX_ACCEPT", 3);
  env.mixed_max_accept = count("VARNOLT_LTSO_MIXED_MAX_ACCEPT", 1);
  if (const auto v = text("VARNOLT_LTSO_WALSH_NULL_MULT")) {
    if (const std::optional<double> f = parse_env_factor(*v)) {
      // std::max(NaN, 1.0) would return NaN, hence the explicit check. Values below 1, negative
      // infinity too, become 1; a malformed factor keeps the default 2.5.
      env.walsh_null_mult = std::isnan(*f) ? 1.0 : std::max(*f, 1.0);
    }
  }
  return env;
}

}  // namespace varnolt
