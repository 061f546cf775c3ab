// json_values.hpp: typed value readers over JsonReader: scalars by kind, lists, pairs and triples,
// integer-keyed tables, optional values, and records in object or array form from a field table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/json_reader.hpp"

namespace varnolt {

// Every reader skips the blanks before its value, reads exactly one value and leaves the offset
// just after it. Expectation words of the messages: "f64", "f32", "a boolean", "a string", "u8",
// "u16", "u32", "u64", "usize" (machine-word counts, sizes and indices), "i8", "i64".
double read_f64(JsonReader& r);
float read_f32(JsonReader& r);
bool read_bool(JsonReader& r);
std::string read_text(JsonReader& r);
uint64_t read_unsigned(JsonReader& r, uint64_t max, std::string_view expected);
int64_t read_signed(JsonReader& r, int64_t min, int64_t max, std::string_view expected);

inline uint8_t read_u8(JsonReader& r) { return static_cast<uint8_t>(read_unsigned(r, 0xFF, "u8")); }
inline uint16_t read_u16(JsonReader& r) {
  return static_cast<uint16_t>(read_unsigned(r, 0xFFFF, "u16"));
}
inline uint32_t read_u32(JsonReader& r) {
  return static_cast<uint32_t>(read_unsigned(r, 0xFFFFFFFF, "u32"));
}
inline uint64_t read_u64(JsonReader& r) { return read_unsigned(r, ~uint64_t{0}, "u64"); }
inline uint64_t read_usize(JsonReader& r) { return read_unsigned(r, ~uint64_t{0}, "usize"); }
inline int8_t read_i8(JsonReader& r) {
  return static_cast<int8_t>(read_signed(r, -128, 127, "i8"));
}
inline int64_t read_i64(JsonReader& r) {
  return read_signed(r, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     "i64");
}

// The key of an integer-keyed table, the offset on its opening quote: a decimal int64 and nothing
// else between the quotes.
int64_t read_table_key(JsonReader& r);

namespace json_detail {
// Runs `body` inside a container already entered; on a failure takes the closer if it comes next,
// gives a position-less error the position after it, and lets the failure go on.
template <class Body>
void inside_container(JsonReader& r, char closer, Body&& body) {
  try {
    body();
  } catch (JsonError& error) {
    r.leave();
    r.close_after_failure(closer);
    r.complete(error);
    throw;
  }
  r.leave();
}

// Dispatch at the start of a container value: the end of the input, or another kind of value.
inline void open(JsonReader& r, char opener, std::string_view expected) {
  const int c = r.peek();
  if (c == -1) r.fail_next(json_msg::kEofValue);
  if (c != static_cast<unsigned char>(opener)) r.fail_invalid_type(expected);
  r.enter();
}
}  // namespace json_detail

// A JSON array; `read_element()` is called once per element with the offset before it.
template <class ReadElement>
void read_list(JsonReader& r, ReadElement&& read_element,
               std::string_view expected = "a sequence") {
  json_detail::open(r, '[', expected);
  json_detail::inside_container(r, ']', [&] {
    bool first = true;
    while (r.next_element(first)) read_element();
  });
  r.end_array();
}

// A list of values read by `read_one(r)`; the vector grows only with what is actually read.
template <class T, class ReadOne>
std::vector<T> read_vector(JsonReader& r, ReadOne&& read_one) {
  std::vector<T> out;
  read_list(r, [&] { out.push_back(read_one(r)); });
  return out;
}

// An array of exactly n elements; `read_at(i)` reads element i. Fewer: "invalid length {i},
// expected a tuple of size {n}" at the closing bracket; more: "trailing characters".
template <class ReadAt>
void read_tuple(JsonReader& r, std::size_t n, ReadAt&& read_at) {
  const std::string expected = "a tuple of size " + std::to_string(n);
  json_detail::open(r, '[', expected);
  json_detail::inside_container(r, ']', [&] {
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.next_element(first)) {
        throw JsonError("invalid length " + std::to_string(i) + ", expected " + expected);
      }
      read_at(i);
    }
  });
  r.end_array();
}

// Pair and triple of machine-word counts (for instance feature-index pairs).
std::pair<uint64_t, uint64_t> read_usize_pair(JsonReader& r);
std::array<uint64_t, 3> read_usize_triple(JsonReader& r);

// An object with integer keys; `read_member(key)` reads the value of each member in text order
// (a repeated key is the caller's to merge: the maps below keep the last value).
template <class ReadMember>
void read_table(JsonReader& r, ReadMember&& read_member) {
  json_detail::open(r, '{', "a map");
  json_detail::inside_container(r, '}', [&] {
    bool first = true;
    while (r.next_member(first)) {
      const int64_t key = read_table_key(r);
      r.expect_colon();
      read_member(key);
    }
  });
  r.end_object();
}

std::unordered_map<int64_t, double> read_f64_table(JsonReader& r);

// null gives nullopt; anything else is read by `read_some(r)`.
template <class T, class ReadSome>
std::optional<T> read_optional(JsonReader& r, ReadSome&& read_some) {
  if (r.peek() == 'n') {
    r.expect_literal("null");
    return std::nullopt;
  }
  return read_some(r);
}

// A record: its fields in declaration order. The object form matches keys exactly (bytes after
// escapes are decoded), refuses a repeated field ("duplicate field `{}`"), skips keys of no field,
// and at the closing brace fails on the first absent required field ("missing field `{}`"). The
// array form holds the values in declaration order; it may stop before an optional field only
// when no required field follows (else "invalid length {}, expected {array_expected}").
struct RecordField {
  std::string_view name;
  bool optional = false;
};
struct RecordShape {
  std::string_view expected;        // "struct CatLookup"
  std::string_view array_expected;  // "struct CatLookup with 9 elements"
  std::span<const RecordField> fields;
  bool array_needs_all = false;  // the array form must give optional fields too
};

// Index of the field named `key`, or fields.size().
std::size_t find_field(const RecordShape& shape, std::string_view key);
// Throws the missing-field error for the first required field not in `seen`, if any.
void check_required(const RecordShape& shape, const std::vector<uint8_t>& seen);

// Reads one record value; `read_field(i)` reads field i's value (the offset before it) into the
// caller's record, whose optional fields already hold their defaults. Returns per field whether it
// was given. Errors made without a position get the one after the record's closer.
template <class ReadField>
std::vector<uint8_t> read_record(JsonReader& r, const RecordShape& shape, ReadField&& read_field) {
  const int c = r.peek();
  if (c == -1) r.fail_next(json_msg::kEofValue);
  if (c != '{' && c != '[') r.fail_invalid_type(shape.expected);
  std::vector<uint8_t> seen(shape.fields.size(), 0);
  r.enter();
  if (c == '{') {
    json_detail::inside_container(r, '}', [&] {
      bool first = true;
      while (r.next_member(first)) {
        const std::string_view key = r.read_string();
        const std::size_t i = find_field(shape, key);
        if (i == shape.fields.size()) {
          r.expect_colon();
          r.skip_value();
          continue;
        }
        if (seen[i]) {
          throw JsonError("duplicate field `" + std::string(shape.fields[i].name) + "`");
        }
        r.expect_colon();
        read_field(i);
        seen[i] = 1;
      }
      check_required(shape, seen);
    });
    r.end_object();
  } else {
    json_detail::inside_container(r, ']', [&] {
      bool first = true;
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!r.next_element(first)) {
          for (std::size_t k = i; k < shape.fields.size(); ++k) {
            if (shape.array_needs_all || !shape.fields[k].optional) {
              throw JsonError("invalid length " + std::to_string(k) + ", expected " +
                              std::string(shape.array_expected));
            }
          }
          break;
        }
        read_field(i);
        seen[i] = 1;
      }
    });
    r.end_array();
  }
  return seen;
}

}  // namespace varnolt
