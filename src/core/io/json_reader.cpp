// json_reader.cpp: the byte-level grammar of the model file reader and its error positions.
#include "io/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "io/json_format.hpp"
#include "platform/failure.hpp"
#include "platform/utf8.hpp"

namespace varnolt {
namespace {

using namespace json_msg;

// Takes an int so that peek results can be passed in directly; -1 (end of input) is never a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit; take_hex4 turns that into its ok flag instead
// of failing right away.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}


// A line of 0 means "no position", and the message is returned bare; otherwise the position is
// appended for what().
std::string make_text(const std::string& message, uint64_t line, uint64_t column) {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

// text_ is copied from message_, which is declared before it and so already holds the moved
// message.
JsonError::JsonError(std::string message) : message_(std::move(message)), text_(message_) {}

JsonError::JsonError(std::string message, uint64_t line, uint64_t column)
    : message_(std::move(message)), line_(line), column_(column) {
  text_ = make_text(message_, line_, column_);
}

// Rebuilds text_ so that what() shows the position that was just set.
void JsonError::set_position(uint64_t line, uint64_t column) {
  line_ = line;
  column_ = column;
  text_ = make_text(message_, line_, column_);
}

JsonReader::JsonReader(std::string_view input, int depth_budget)
    : input_(input), depth_(depth_budget) {}

// Consumes the blanks it skips, so pos_ moves even though the returned byte is not taken. The byte
// is widened through unsigned char, so bytes 0x80..0xFF come back positive and never collide with
// -1.
int JsonReader::peek() {
  while (pos_ < input_.size()) {
    const char c = input_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

void JsonReader::position_of(std::size_t p, uint64_t& line, uint64_t& column) const {
  const std::string_view before = input_.substr(0, p);
  line = 1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  column = p - start;
}

// Callers advance past the offending byte first, so the reported column is that byte's column.
void JsonReader::fail_current(std::string_view message) const {
  uint64_t line, column;
  position_of(pos_, line, column);
  throw JsonError(std::string(message), line, column);
}

// At the end of the input pos_+1 is clamped to the input length, so an EOF fault points just past
// the last byte.
void JsonReader::fail_next(std::string_view message) const {
  uint64_t line, column;
  position_of(std::min(pos_ + 1, input_.size()), line, column);
  throw JsonError(std::string(message), line, column);
}

// Only fills in a missing position, so an error that already carries a deeper, more exact position
// keeps it.
void JsonReader::complete(JsonError& error) const {
  if (error.has_position()) return;
  uint64_t line, column;
  position_of(pos_, line, column);
  error.set_position(line, column);
}

// The budget must stay at least 1 after the decrement. With the default 128, 127 nested brackets
// are accepted and the 128th fails. The failure is reported at the bracket's own column, and the
// bracket is not taken. Each successful enter needs a matching leave.
void JsonReader::enter() {
  if (depth_ <= 1) fail_next(kRecursionLimit);
  --depth_;
  ++pos_;
}

// peek_raw is used throughout rather than peek, so a blank ends the literal. A sign with nothing
// after it fails as EOF.
ParsedNumber JsonReader::read_number() {
  const std::size_t start = pos_;
  const bool negative = peek_raw() == '-';
  if (negative) ++pos_;
  if (at_end()) fail_current(kEofValue);

  // The significand s only decides whether the literal is an integer that fits 64 bits; the value
  // of a float comes from the validated text itself, correctly rounded.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // take_digit folds both integer and fraction digits into s. Only integer-only literals ever read
  // s back.
  uint64_t s = 0;
  bool overflowed = false;  // a digit no longer fit s
  bool is_float = false;
  bool nonzero = false;  // some digit of the significand is not 0
  // Example: "123.4" gives lead_exp 2; "0.005" counts two fraction zeros and gives lead_exp -3.
  int64_t lead_exp = 0;  // decimal exponent of the first non-zero digit, before the e part
  bool lead_found = false;
  int64_t int_digits = 0;
  int64_t frac_zeros = 0;

  // s*10+d fits exactly when s <= (max-d)/10. Example: s=1844674407370955161 takes d=5 (reaching
  // 2^64-1) but not d=6. Once overflowed, s stays frozen; later digits only update nonzero.
  auto take_digit = [&](int d) {
    if (d != 0) nonzero = true;
    if (!overflowed && s <= (kMax - static_cast<uint64_t>(d)) / 10) {
      s = s * 10 + static_cast<uint64_t>(d);
    } else {
      overflowed = true;
    }
  };

  const int first = static_cast<unsigned char>(input_[pos_]);
  // A leading zero may not be followed by another digit: "01" fails at the '1'.
  if (first == '0') {
    ++pos_;
    if (is_digit(peek_raw())) fail_next(kInvalidNumber);
  } else if (is_digit(first)) {
    while (is_digit(peek_raw())) {
      take_digit(input_[pos_] - '0');
      ++int_digits;
      ++pos_;
    }
    // A literal above 2^64-1, such as "18446744073709551616", becomes a Float instead of failing.
    if (overflowed) is_float = true;  // integer digits were dropped
    lead_found = true;
    lead_exp = int_digits - 1;
  } else {
    ++pos_;
    fail_current(kInvalidNumber);
  }

  // A '.' needs at least one digit after it: "1." at the end fails as EOF, and "1.x" fails as an
  // invalid number.
  if (peek_raw() == '.') {
    ++pos_;
    if (at_end()) fail_next(kEofValue);
    if (!is_digit(peek_raw())) fail_next(kInvalidNumber);
    is_float = true;
    while (is_digit(peek_raw())) {
      const int d = input_[pos_] - '0';
      // Only a zero integer part leaves lead_found false, so only there do the leading fraction
      // zeros count.
      if (!lead_found) {
        if (d == 0) {
          ++frac_zeros;
        } else {
          lead_found = true;
          lead_exp = -(frac_zeros + 1);
        }
      }
      take_digit(d);
      ++pos_;
    }
  }

  int64_t exp_value = 0;
  bool zero_by_exponent = false;
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    ++pos_;
    is_float = true;
    bool exp_negative = false;
    if (at_end()) fail_current(kEofValue);
    if (peek_raw() == '+' || peek_raw() == '-') {
      exp_negative = peek_raw() == '-';
      ++pos_;
      if (at_end()) fail_current(kEofValue);
    }
    if (!is_digit(peek_raw())) {
      ++pos_;
      fail_current(kInvalidNumber);
    }
    // The check stops x before x*10+d would pass 2147483647, the int32 maximum. Remaining exponent
    // digits are then skipped without being valued.
    int32_t x = 0;
    while (is_digit(peek_raw())) {
      const int d = input_[pos_] - '0';
      ++pos_;
      if (x > 214748364 || (x == 214748364 && d > 7)) {
        // The exponent cannot be held: a huge positive power of a non-zero value is out of range,
        // anything else is a zero.
        if (!exp_negative && nonzero) fail_current(kNumberOutOfRange);
        while (is_digit(peek_raw())) ++pos_;
        zero_by_exponent = true;
        break;
      }
      x = x * 10 + d;
    }
    exp_value = exp_negative ? -int64_t{x} : int64_t{x};
  }

  ParsedNumber out;
  // "-0" (s == 0) and negatives beyond 2^63 fall through to Float; the latter are rounded from
  // their text.
  if (!is_float) {
    if (!negative) {
      out.kind = ParsedNumber::Kind::Unsigned;
      out.magnitude = s;
      return out;
    }
    if (s >= 1 && s <= (uint64_t{1} << 63)) {
      out.kind = ParsedNumber::Kind::Negative;
      out.magnitude = s;
      return out;
    }
  }
  out.kind = ParsedNumber::Kind::Float;
  // A zero literal keeps its text, so read_f32 parses it too. A zero forced by a huge negative
  // exponent leaves text empty, and read_f32 then uses value directly.
  if (zero_by_exponent || !nonzero) {
    out.value = negative ? -0.0 : 0.0;
    if (!zero_by_exponent) out.text = input_.substr(start, pos_ - start);
    return out;
  }
  out.text = input_.substr(start, pos_ - start);
  double value = 0.0;
  // The grammar has already accepted exactly this text, sign included. Any outcome other than a
  // full parse or a range error is therefore treated as an internal failure.
  const auto res = std::from_chars(out.text.data(), out.text.data() + out.text.size(), value,
                                   std::chars_format::general);
  // lead_exp + exp_value is the decimal exponent of the leading digit. Example: "1e400" gives 400
  // > 0, so it fails as out of range, pointing at the literal's end. "1e-400" gives -400, so the
  // value becomes a zero with the literal's sign, written here explicitly.
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a float64; the decimal magnitude tells which.
    if (lead_exp + exp_value > 0) fail_current(kNumberOutOfRange);
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != out.text.data() + out.text.size()) {
    internal_failure("number conversion refused a literal that the grammar accepted");
  }
  out.value = value;
  return out;
}

// With fewer than 4 bytes left, the offset jumps to the end so that the EOF fault points past the
// last byte. Otherwise all four bytes are taken and valued even if some are bad. Example: "00e9"
// gives 0xE9.
void JsonReader::take_hex4(uint32_t& unit, bool& ok) {
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    fail_current(kEofString);
  }
  unit = 0;
  ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(input_[pos_ + static_cast<std::size_t>(k)]));
    if (h < 0) ok = false;
    unit = (unit << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
}

// A string without escapes is returned as a view into the input with no copy. Once an escape
// appears, the bytes from run up to the escape are flushed into scratch_, followed by the decoded
// character. The UTF-8 check runs on the decoded text after the closing quote is taken, so a fault
// points at the quote. skip_value also clears scratch_, which ends a view into it.
std::string_view JsonReader::read_string() {
  ++pos_;  // opening quote
  scratch_.clear();
  bool escaped = false;
  std::size_t run = pos_;  // first byte not yet copied to the scratch
  for (;;) {
    if (at_end()) fail_current(kEofString);
    const unsigned char c = static_cast<unsigned char>(input_[pos_]);
    if (c == '"') {
      std::string_view text;
      if (escaped) {
        scratch_.append(input_.data() + run, pos_ - run);
        text = scratch_;
      } else {
        text = input_.substr(run, pos_ - run);
      }
      ++pos_;
      if (!valid_utf8(text)) fail_current(kInvalidUnicode);
      return text;
    }
    // Raw bytes below 0x20 are refused. Bytes at or above 0x80 pass here and are judged by the
    // final UTF-8 check.
    if (c < 0x20) {
      ++pos_;
      fail_current(kControlCharacter);
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    scratch_.append(input_.data() + run, pos_ - run);
    escaped = true;
    ++pos_;
    if (at_end()) fail_current(kEofString);
    const char letter = input_[pos_++];
    switch (letter) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        uint32_t u;
        bool ok;
        take_hex4(u, ok);
        if (!ok) fail_current(kInvalidEscape);
        // A low surrogate can only follow a high one, so on its own it is refused.
        if (u >= 0xDC00 && u <= 0xDFFF) fail_current(kLoneSurrogate);
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
          for (const char want : {'\\', 'u'}) {
            if (at_end()) fail_current(kEofString);
            if (input_[pos_++] != want) fail_current(kUnexpectedEndOfHex);
          }
          uint32_t w;
          take_hex4(w, ok);
          if (!ok) fail_current(kInvalidEscape);
          if (w < 0xDC00 || w > 0xDFFF) fail_current(kLoneSurrogate);
          cp = 0x10000 + ((u - 0xD800) << 10) + (w - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        fail_current(kInvalidEscape);
    }
    // Raw copying resumes after the escape just decoded.
    run = pos_;
  }
}

// Compares one byte at a time, so "nul" at the end fails as EOF and "nux" fails at the 'x'. Bytes
// after the literal are not examined here.
void JsonReader::expect_literal(std::string_view literal) {
  ++pos_;  // the first letter, checked by the caller
  for (std::size_t k = 1; k < literal.size(); ++k) {
    if (at_end()) fail_current(kEofValue);
    if (input_[pos_++] != literal[k]) fail_current(kExpectedIdent);
  }
}

// read_number never yields a non-finite Float, which keeps format_f64's finite-only input rule.
std::string JsonReader::describe_number(const ParsedNumber& number) {
  switch (number.kind) {
    case ParsedNumber::Kind::Unsigned:
      return "integer `" + std::to_string(number.magnitude) + "`";
    case ParsedNumber::Kind::Negative:
      return "integer `-" + std::to_string(number.magnitude) + "`";
    case ParsedNumber::Kind::Float:
      break;
  }
  return "floating point `" + format_f64(number.value) + "`";
}

void JsonReader::fail_invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1:
      fail_next(kEofValue);
    case 'n':
      expect_literal("null");
      found = "null";
      break;
    case 't':
      expect_literal("true");
      found = "boolean `true`";
      break;
    case 'f':
      expect_literal("false");
      found = "boolean `false`";
      break;
    case '"':
      found = "string " + quote_for_message(read_string());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c != '-' && !is_digit(c)) fail_next(kExpectedValue);
      found = describe_number(read_number());
  }
  JsonError error("invalid type: " + found + ", expected " + std::string(expected));
  complete(error);
  throw error;
}

// Applies the same escape and control-byte rules as read_string. It does not check UTF-8, does not
// pair surrogates and builds no text.
void JsonReader::skip_string() {
  ++pos_;  // opening quote
  for (;;) {
    if (at_end()) fail_current(kEofString);
    const unsigned char c = static_cast<unsigned char>(input_[pos_++]);
    if (c == '"') return;
    if (c < 0x20) fail_current(kControlCharacter);
    if (c != '\\') continue;
    if (at_end()) fail_current(kEofString);
    switch (input_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        uint32_t unit;
        bool ok;
        take_hex4(unit, ok);
        if (!ok) fail_current(kInvalidEscape);
        break;
      }
      default:
        fail_current(kInvalidEscape);
    }
  }
}

// Follows read_number's grammar but values nothing, so no literal is ever out of range here.
void JsonReader::skip_number() {
  if (peek_raw() == '-') ++pos_;
  if (!is_digit(peek_raw())) {
    if (!at_end()) ++pos_;
    fail_current(kInvalidNumber);
  }
  if (input_[pos_] == '0') {
    ++pos_;
    if (is_digit(peek_raw())) fail_next(kInvalidNumber);
  } else {
    while (is_digit(peek_raw())) ++pos_;
  }
  if (peek_raw() == '.') {
    ++pos_;
    if (!is_digit(peek_raw())) fail_next(kInvalidNumber);
    while (is_digit(peek_raw())) ++pos_;
  }
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    ++pos_;
    if (peek_raw() == '+' || peek_raw() == '-') ++pos_;
    if (!is_digit(peek_raw())) {
      if (!at_end()) ++pos_;
      fail_current(kInvalidNumber);
    }
    while (is_digit(peek_raw())) ++pos_;
  }
}

// Each pass reads one value start. Then it closes finished containers until a comma shows that
// another value follows. Example: "[1,{}]" pushes '['; skips 1; sees ',' and loops; finds '{'
// closed at once by '}'; then pops '[' on ']' and returns with the stack empty.
void JsonReader::skip_value() {
  // One byte per open container ('[' or '{') in the scratch buffer: depth costs memory, never
  // stack, and never the nesting budget.
  scratch_.clear();
  for (;;) {
    // A value starts here.
    int c = peek();
    switch (c) {
      case -1:
        fail_next(kEofValue);
      case '"':
        skip_string();
        break;
      case 't':
        expect_literal("true");
        break;
      case 'f':
        expect_literal("false");
        break;
      case 'n':
        expect_literal("null");
        break;
      case '[':
        ++pos_;
        c = peek();
        if (c == -1) fail_next(kEofList);
        if (c == ']') {
          ++pos_;
          break;
        }
        scratch_ += '[';
        // An empty array closed at once falls through as one complete value, as does "{}".
        continue;  // the first element
      case '{':
        ++pos_;
        c = peek();
        if (c == '}') {
          ++pos_;
          break;
        }
        scratch_ += '{';
        if (c == -1) fail_next(kEofObject);
        if (c != '"') fail_next(kKeyMustBeString);
        skip_string();
        expect_colon();
        continue;  // the first member's value
      default:
        if (c != '-' && !is_digit(c)) fail_next(kExpectedValue);
        skip_number();
    }
    // A value has ended: close containers until one continues with a comma.
    bool next_value = false;
    // "[1,]" is refused in the next pass: ']' is not a value start, so it fails with "expected
    // value".
    while (!scratch_.empty() && !next_value) {
      c = peek();
      if (scratch_.back() == '[') {
        if (c == -1) fail_next(kEofList);
        if (c == ']') {
          ++pos_;
          scratch_.pop_back();
        } else if (c == ',') {
          ++pos_;
          next_value = true;
        } else {
          fail_next(kExpectedListCommaOrEnd);
        }
      } else {
        if (c == -1) fail_next(kEofObject);
        if (c == '}') {
          ++pos_;
          scratch_.pop_back();
        } else if (c == ',') {
          ++pos_;
          c = peek();
          if (c == -1) fail_next(kEofObject);
          if (c != '"') fail_next(kKeyMustBeString);
          skip_string();
          expect_colon();
          next_value = true;
        } else {
          fail_next(kExpectedObjectCommaOrEnd);
        }
      }
    }
    if (!next_value) return;
  }
}

// The first call needs no comma; later calls require one and leave the offset on the element. A
// comma followed by ']' is a trailing comma, and a comma at the end is EOF.
bool JsonReader::next_element(bool& first) {
  const int c = peek();
  if (c == -1) fail_next(kEofList);
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_next(kExpectedListCommaOrEnd);
  ++pos_;
  const int after = peek();
  if (after == ']') fail_next(kTrailingComma);
  if (after == -1) fail_next(kEofValue);
  return true;
}

// After a comma, the next byte must be the key's quote. The quote is left for the caller to read
// with read_string.
bool JsonReader::next_member(bool& first) {
  const int c = peek();
  if (c == -1) fail_next(kEofObject);
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') fail_next(kKeyMustBeString);
    return true;
  }
  if (c != ',') fail_next(kExpectedObjectCommaOrEnd);
  ++pos_;
  const int after = peek();
  if (after == '"') return true;
  if (after == '}') fail_next(kTrailingComma);
  if (after == -1) fail_next(kEofValue);
  fail_next(kKeyMustBeString);
}

void JsonReader::expect_colon() {
  const int c = peek();
  if (c == -1) fail_next(kEofObject);
  if (c != ':') fail_next(kExpectedColon);
  ++pos_;
}

// Used once a fixed number of elements has been read. Example: "[1,2,3]" where two are due takes
// the comma and fails with "trailing characters" at the '3'.
void JsonReader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return;
  }
  if (c == -1) fail_next(kEofList);
  if (c == ',') {
    ++pos_;
    if (peek() == ']') fail_next(kTrailingComma);
  }
  fail_next(kTrailingCharacters);
}

// Any comma here counts as a trailing comma, since the members are all read.
void JsonReader::end_object() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    return;
  }
  if (c == -1) fail_next(kEofObject);
  if (c == ',') fail_next(kTrailingComma);
  fail_next(kTrailingCharacters);
}

// Takes only the closer. Anything else stays for the caller.
void JsonReader::close_after_failure(char closer) {
  if (peek() == static_cast<unsigned char>(closer)) ++pos_;
}

void JsonReader::finish() {
  if (peek() != -1) fail_next(kTrailingCharacters);
}

}  // namespace varnolt
