// json_reader.hpp: the single-pass pull reader over a model file's bytes (blanks, numbers, strings,
// literals, container punctuation, skipping of unknown values) and its error value with position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace varnolt {

// The reader's failure. Made either with a position (syntax faults) or without one (texts such as
// "missing field `x`"); the innermost value read that is still running when it passes gives it
// the reader's position then. what() is "{message}" or "{message} at line {line} column {column}".
class JsonError : public std::exception {
 public:
  explicit JsonError(std::string message);
  JsonError(std::string message, uint64_t line, uint64_t column);
  const std::string& message() const { return message_; }
  bool has_position() const { return line_ != 0; }
  uint64_t line() const { return line_; }
  uint64_t column() const { return column_; }
  void set_position(uint64_t line, uint64_t column);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  uint64_t line_ = 0;  // 0: no position yet
  uint64_t column_ = 0;
  std::string text_;
};

// A JSON number as the grammar classifies it.
struct ParsedNumber {
  enum class Kind : uint8_t {
    Unsigned,  // no '-', fraction or exponent, fits 64 bits: `magnitude`
    Negative,  // '-', no fraction or exponent, 1 <= magnitude <= 2^63: the value is -magnitude
    Float,     // anything else, -0 included: `value`, correctly rounded
  };
  Kind kind = Kind::Unsigned;
  uint64_t magnitude = 0;
  double value = 0.0;
  // The literal's bytes ('-' included), so that a float32 field can round the decimal text itself
  // instead of rounding twice through float64; empty when the value is a zero forced by an exponent
  // too large to hold.
  std::string_view text;
};

// Fixed messages of the reader.
namespace json_msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kKeyNotNumber =
    "invalid value: expected key to be a number in quotes";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace json_msg

// Reader state: the input (borrowed, unchanged), the offset of the next unread byte, a scratch
// buffer for strings with escapes and for the bracket stack of a skip, and the nesting budget.
// Positions: the "current" position of a fault is the offset (the column of the last byte taken);
// the "next" position is offset + 1, at most the input length (the column of the byte looked at).
class JsonReader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit JsonReader(std::string_view input, int depth_budget = kDepthBudget);

  std::string_view input() const { return input_; }
  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= input_.size(); }
  int depth_left() const { return depth_; }

  // Skips blanks (space, tab, line feed, carriage return) and returns the next byte without taking
  // it, or -1 at the end of the input.
  int peek();
  // The next byte without skipping anything, or -1.
  int peek_raw() const { return at_end() ? -1 : static_cast<unsigned char>(input_[pos_]); }
  void advance() { ++pos_; }

  [[noreturn]] void fail_current(std::string_view message) const;
  [[noreturn]] void fail_next(std::string_view message) const;
  // Gives `error` the current position unless it has one.
  void complete(JsonError& error) const;
  void position_of(std::size_t p, uint64_t& line, uint64_t& column) const;

  // Charges one nesting level for the `[` or `{` at the offset ("recursion limit exceeded" at it
  // when only one level is left) and takes the bracket. `leave` gives the level back.
  void enter();
  void leave() { ++depth_; }

  // Number at the offset: '-' or a digit must stand there (callers dispatch on it).
  ParsedNumber read_number();
  // The offset is on the opening quote. Returns the decoded text, checked to be UTF-8; the view
  // lies in the input or in the scratch buffer and stays valid until the next string is read.
  std::string_view read_string();
  // The offset is on the literal's first letter, which the caller has checked; takes the rest.
  void expect_literal(std::string_view literal);

  // The value at the offset (after blanks) is of the wrong JSON kind: reads it as far as needed and
  // fails with "invalid type: {found}, expected {expected}", or with the error met on the way
  // ("expected value", a string or number fault, "EOF while parsing a value").
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // Describes a number found where another kind was due: "integer `5`", "floating point `1.5`".
  static std::string describe_number(const ParsedNumber& number);

  // Skips one complete value for syntax only: strings need not be UTF-8, numbers are not valued,
  // nesting is unbounded and costs no budget (an explicit stack in the scratch buffer).
  void skip_value();

  // Container punctuation. `first` starts true and is cleared by the calls.
  // Array: true when an element follows (positioned at it); false at `]`, which is not taken.
  bool next_element(bool& first);
  // Object: true when a member key's opening quote is next; false at `}`, which is not taken.
  bool next_member(bool& first);
  // The colon after a member key.
  void expect_colon();
  // End of an array whose elements are all read: `]`; else "trailing comma" or "trailing
  // characters".
  void end_array();
  // End of an object: `}`; else "trailing comma" or "trailing characters".
  void end_object();
  // After a failure inside a container: skip blanks and take `closer` when it is next.
  void close_after_failure(char closer);
  // End of the document: only blanks may follow ("trailing characters").
  void finish();

 private:
  void take_hex4(uint32_t& unit, bool& ok);
  void skip_string();
  void skip_number();

  std::string_view input_;
  std::size_t pos_ = 0;
  std::string scratch_;
  int depth_;
};

}  // namespace varnolt
