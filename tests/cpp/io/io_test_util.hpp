// io_test_util.hpp: running a reader over a text and rendering its result or its error text.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "io/json_format.hpp"
#include "io/json_reader.hpp"

namespace varnolt::test {

// Runs `read` on the whole text (the value must be the whole document) and returns what it
// rendered, or the error's full text ("... at line L column C").
inline std::string run_reader(std::string_view text,
                              const std::function<std::string(JsonReader&)>& read) {
  JsonReader r(text);
  try {
    std::string out = read(r);
    r.finish();
    return out;
  } catch (const JsonError& e) {
    return e.what();
  }
}

// NaN and both zeros rendered distinctly; other values as the writer's shortest form.
inline std::string render_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return format_f64(v);
}

inline uint64_t bits_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace varnolt::test
