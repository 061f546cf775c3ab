// json_writer.cpp: punctuation and scalar forms of the compact writer.
#include "io/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "io/json_format.hpp"
#include "platform/failure.hpp"

namespace varnolt {

// A chunk of 0 becomes 1, because before_value only flushes while chunk_ is non-zero; the reserve
// leaves an eighth more room, since a value may push the text past a chunk before the next check.
void JsonWriter::stream_to(std::function<void(std::string_view)> sink, std::size_t chunk) {
  sink_ = std::move(sink);
  chunk_ = chunk > 0 ? chunk : 1;
  out_.reserve(chunk_ + chunk_ / 8);
}

// Without a sink this does nothing, so text() and take() still see everything written.
void JsonWriter::flush() {
  if (!sink_ || out_.empty()) return;
  sink_(out_);
  out_.clear();
}

void JsonWriter::before_value() {
  // Every value passes here, so the held text never grows much past a chunk.
  if (chunk_ != 0 && out_.size() >= chunk_) flush();
  // The key has already placed any comma for this member, so the value that follows adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level no container is open and no comma is written; inside one, each element but the
  // first gets a comma.
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = 1;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_element_.push_back(0);
}

void JsonWriter::end_object() {
  out_ += '}';
  has_element_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_element_.push_back(0);
}

void JsonWriter::end_array() {
  out_ += ']';
  has_element_.pop_back();
}

// For example, key("a"), u64(1), key("b"), u64(2) inside an object gives {"a":1,"b":2}.
void JsonWriter::key(std::string_view name) {
  VARNOLT_CHECK(!has_element_.empty(), "JsonWriter::key outside an object");
  if (has_element_.back()) out_ += ',';
  has_element_.back() = 1;
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::u64(uint64_t value) {
  before_value();
  // 24 bytes hold the longest results: 20 digits for the largest u64, or a sign and 19 digits for
  // the smallest i64.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::i64(int64_t value) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::f64(double value) {
  before_value();
  if (std::isnan(value)) {
    out_ += "\"NaN\"";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    append_f64(out_, value);
  }
}

void JsonWriter::f32(float value) {
  before_value();
  if (std::isnan(value)) {
    out_ += "\"NaN\"";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    append_f32(out_, value);
  }
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

}  // namespace varnolt
