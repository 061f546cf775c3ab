// json_writer.hpp: the compact model file writer: values, lists, optional values, integer-keyed
// maps, pairs and triples appended to one growing buffer with no whitespace.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnolt {

// Commas are placed by the writer: a value written inside an array or after a key needs no
// bookkeeping by the caller. Records are written in object form: begin_object, then key + value
// per field in declaration order, then end_object.
class JsonWriter {
 public:
  // The text not yet handed to a sink (all of it without one).
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // From here on, the text goes to `sink` in pieces of about `chunk` bytes as it is written, so
  // that a large document is never held whole; flush() hands over the rest.
  void stream_to(std::function<void(std::string_view)> sink, std::size_t chunk);
  void flush();

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void u64(uint64_t value);
  void i64(int64_t value);
  // Finite values as shortest round-trip numbers; NaN, +inf and -inf as the strings "NaN",
  // "Infinity" and "-Infinity", which the float readers accept back.
  void f64(double value);
  void f32(float value);
  void string(std::string_view value);

  // One element by its C++ type: bool, float (float32), double, signed and unsigned integers,
  // std::string, pairs (2-element array), std::array (N-element array), vectors (arrays), optional
  // values (null when empty) and maps from int64_t (objects with quoted decimal keys).
  template <class T>
  void value(const T& v);

 private:
  void before_value();

  std::string out_;
  std::function<void(std::string_view)> sink_;
  std::size_t chunk_ = 0;
  std::vector<uint8_t> has_element_;  // per open container: a comma precedes the next element
  bool after_key_ = false;
};

template <class T>
void JsonWriter::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    f64(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    i64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    u64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    string(v);
  } else {
    write_compound(*this, v);
  }
}

template <class A, class B>
void write_compound(JsonWriter& w, const std::pair<A, B>& p) {
  w.begin_array();
  w.value(p.first);
  w.value(p.second);
  w.end_array();
}

template <class T, std::size_t N>
void write_compound(JsonWriter& w, const std::array<T, N>& a) {
  w.begin_array();
  for (const T& x : a) w.value(x);
  w.end_array();
}

template <class T, class Alloc>
void write_compound(JsonWriter& w, const std::vector<T, Alloc>& list) {
  w.begin_array();
  if constexpr (std::is_same_v<T, bool>) {
    for (const bool x : list) w.boolean(x);
  } else {
    for (const T& x : list) w.value(x);
  }
  w.end_array();
}

template <class T>
void write_compound(JsonWriter& w, const std::optional<T>& opt) {
  if (opt) {
    w.value(*opt);
  } else {
    w.null();
  }
}

// A map's entries by ascending key. Its own iteration order follows its history (the order of
// the insertions, the bucket count), so a map read back from a file would write its entries in
// another order than the fit's map did.
template <class T, class H, class E, class A>
std::vector<const std::pair<const int64_t, T>*> entries_by_key(
    const std::unordered_map<int64_t, T, H, E, A>& map) {
  std::vector<const std::pair<const int64_t, T>*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// Entries by ascending key, so that a model loaded from its file saves the same bytes; readers
// accept any order.
template <class T, class H, class E, class A>
void write_compound(JsonWriter& w, const std::unordered_map<int64_t, T, H, E, A>& map) {
  w.begin_object();
  for (const auto* entry : entries_by_key(map)) {
    w.key(std::to_string(entry->first));
    w.value(entry->second);
  }
  w.end_object();
}

}  // namespace varnolt
