// json_values.cpp: scalar readers by kind, table keys, and the record field table helpers.
#include "io/json_values.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "io/json_format.hpp"

namespace varnolt {
namespace {

using namespace json_msg;

// Matches the bytes on which read_number may be called.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// The error is made without a position, so complete stamps the reader's offset, which is just past
// the value read.
[[noreturn]] void fail_made(JsonReader& r, std::string message) {
  JsonError error(std::move(message));
  r.complete(error);
  throw error;
}

// "invalid value" means the number is of the right kind but out of range, for example "300" where
// the maximum is 255. fail_type is for a float where an integer is due.
[[noreturn]] void fail_value(JsonReader& r, const ParsedNumber& n, std::string_view expected) {
  fail_made(r, "invalid value: " + JsonReader::describe_number(n) + ", expected " +
                   std::string(expected));
}

[[noreturn]] void fail_type(JsonReader& r, const ParsedNumber& n, std::string_view expected) {
  fail_made(
      r, "invalid type: " + JsonReader::describe_number(n) + ", expected " + std::string(expected));
}

// The three strings that stand for the non-finite values; a float field holds either a number or
// one of these. Returns false for any other text.
bool non_finite_from_text(std::string_view text, double& out) {
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (text == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (text == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

// Shared by both float widths: a number, or one of the non-finite strings.
template <class Float, class FromNumber>
Float read_float(JsonReader& r, std::string_view expected, FromNumber&& from_number) {
  // Numbers go to from_number. A quoted string must be one of the three non-finite names. Any
  // other kind fails through fail_invalid_type, which reads the value for its message.
  const int c = r.peek();
  if (c == -1) r.fail_next(kEofValue);
  if (starts_number(c)) return from_number(r.read_number());
  if (c == '"') {
    const std::string_view text = r.read_string();
    double v;
    if (non_finite_from_text(text, v)) return static_cast<Float>(v);
    fail_made(r, "invalid type: string " + quote_for_message(text) + ", expected " +
                     std::string(expected));
  }
  r.fail_invalid_type(expected);
}

}  // namespace

// Integers above 2^53 round to the nearest double. A magnitude of 2^63 converts exactly.
double read_f64(JsonReader& r) {
  return read_float<double>(r, "f64", [](const ParsedNumber& n) {
    switch (n.kind) {
      case ParsedNumber::Kind::Unsigned:
        return static_cast<double>(n.magnitude);
      case ParsedNumber::Kind::Negative:
        return -static_cast<double>(n.magnitude);
      case ParsedNumber::Kind::Float:
        break;
    }
    return n.value;
  });
}

float read_f32(JsonReader& r) {
  return read_float<float>(r, "f32", [](const ParsedNumber& n) {
    switch (n.kind) {
      case ParsedNumber::Kind::Unsigned:
        return static_cast<float>(n.magnitude);
      case ParsedNumber::Kind::Negative:
        return -static_cast<float>(n.magnitude);
      case ParsedNumber::Kind::Float:
        break;
    }
    // An empty text marks a zero forced by a huge exponent, and its signed value is already exact.
    if (n.text.empty()) return static_cast<float>(n.value);  // a zero
    // Round the decimal text once to float32: going through float64 first could round twice.
    float f = 0.0f;
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f,
                                     std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond the float32 range: an infinity, no error; below it: a zero with its sign.
      const float mag = std::fabs(n.value) > 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
      return std::signbit(n.value) ? -mag : mag;
    }
    return f;
  });
}

// The letters are matched before the EOF test. "tru" at the end fails as EOF inside
// expect_literal, and "trux" fails with "expected ident".
bool read_bool(JsonReader& r) {
  const int c = r.peek();
  if (c == 't') {
    r.expect_literal("true");
    return true;
  }
  if (c == 'f') {
    r.expect_literal("false");
    return false;
  }
  if (c == -1) r.fail_next(kEofValue);
  r.fail_invalid_type("a boolean");
}

// Copies the text because read_string's view may lie in the scratch buffer, which the next string
// reuses.
std::string read_text(JsonReader& r) {
  const int c = r.peek();
  if (c == '"') return std::string(r.read_string());
  if (c == -1) r.fail_next(kEofValue);
  r.fail_invalid_type("a string");
}

// max is inclusive. Negatives fail as an invalid value, and any Float fails as an invalid type.
// Example: "-0" is a Float and gives "invalid type: floating point `-0.0`".
uint64_t read_unsigned(JsonReader& r, uint64_t max, std::string_view expected) {
  const int c = r.peek();
  if (c == -1) r.fail_next(kEofValue);
  if (!starts_number(c)) r.fail_invalid_type(expected);
  const ParsedNumber n = r.read_number();
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned:
      if (n.magnitude <= max) return n.magnitude;
      fail_value(r, n, expected);
    case ParsedNumber::Kind::Negative:
      fail_value(r, n, expected);
    case ParsedNumber::Kind::Float:
      break;
  }
  fail_type(r, n, expected);
}

int64_t read_signed(JsonReader& r, int64_t min, int64_t max, std::string_view expected) {
  const int c = r.peek();
  if (c == -1) r.fail_next(kEofValue);
  if (!starts_number(c)) r.fail_invalid_type(expected);
  const ParsedNumber n = r.read_number();
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned:
      if (n.magnitude <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n.magnitude);
      fail_value(r, n, expected);
    case ParsedNumber::Kind::Negative: {
      // magnitude <= 2^63: the negation is done in unsigned arithmetic, then reinterpreted.
      const int64_t v = static_cast<int64_t>(0 - n.magnitude);
      if (v >= min) return v;
      fail_value(r, n, expected);
    }
    case ParsedNumber::Kind::Float:
      break;
  }
  fail_type(r, n, expected);
}

// The offset is on the key's opening quote. The key's bytes must be a bare integer, with no blanks
// or escapes, followed at once by the closing quote. Example: "12a" fails with "expected `\"`" at
// the 'a'. Negatives beyond 2^63 are Floats and so fail as an invalid type.
int64_t read_table_key(JsonReader& r) {
  r.advance();  // opening quote
  if (!starts_number(r.peek_raw())) r.fail_current(kKeyNotNumber);
  const ParsedNumber n = r.read_number();
  int64_t key = 0;
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned:
      if (n.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail_value(r, n, "i64");
      }
      key = static_cast<int64_t>(n.magnitude);
      break;
    case ParsedNumber::Kind::Negative:
      key = static_cast<int64_t>(0 - n.magnitude);
      break;
    case ParsedNumber::Kind::Float:
      fail_type(r, n, "i64");
  }
  if (r.peek_raw() != '"') r.fail_next(kExpectedDoubleQuote);
  r.advance();
  return key;
}

std::pair<uint64_t, uint64_t> read_usize_pair(JsonReader& r) {
  std::pair<uint64_t, uint64_t> out{0, 0};
  // The callback writes index 0 to first and any other index to second.
  read_tuple(r, 2, [&](std::size_t i) { (i == 0 ? out.first : out.second) = read_usize(r); });
  return out;
}

std::array<uint64_t, 3> read_usize_triple(JsonReader& r) {
  std::array<uint64_t, 3> out{0, 0, 0};
  read_tuple(r, 3, [&](std::size_t i) { out[i] = read_usize(r); });
  return out;
}

std::unordered_map<int64_t, double> read_f64_table(JsonReader& r) {
  std::unordered_map<int64_t, double> out;
  // insert_or_assign lets a repeated key keep the last value read.
  read_table(r, [&](int64_t key) { out.insert_or_assign(key, read_f64(r)); });
  return out;
}

// The scan stops at the first field with this name. fields.size() serves as the "not found"
// result.
std::size_t find_field(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name == key) return i;
  }
  return shape.fields.size();
}

// seen is indexed in parallel with fields and must be at least as long. The first missing required
// field, in field order, is reported. The error has no position until complete is called on it.
void check_required(const RecordShape& shape, const std::vector<uint8_t>& seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && !shape.fields[i].optional) {
      throw JsonError("missing field `" + std::string(shape.fields[i].name) + "`");
    }
  }
}

}  // namespace varnolt
