// json_dom.hpp: a small test-only JSON tree, to derive other accepted spellings of a written record
// (array form, reordered or removed keys) from the writer's output.
#pragma once

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnolt::test {

struct Dom {
  enum class Kind { Scalar, Array, Object } kind = Kind::Scalar;
  std::string scalar;                              // the token's text as written
  std::vector<std::pair<std::string, Dom>> items;  // arrays: empty keys
};

// Parses compact, well-formed writer output (no escapes in keys).
inline Dom parse_dom(std::string_view text, std::size_t& k) {
  Dom d;
  if (text[k] == '[' || text[k] == '{') {
    const bool object = text[k] == '{';
    d.kind = object ? Dom::Kind::Object : Dom::Kind::Array;
    const char close = object ? '}' : ']';
    ++k;
    while (text[k] != close) {
      std::string key;
      if (object) {
        const std::size_t end = text.find('"', k + 1);
        key = std::string(text.substr(k + 1, end - k - 1));
        k = end + 2;  // quote and colon
      }
      Dom child = parse_dom(text, k);
      d.items.emplace_back(std::move(key), std::move(child));
      if (text[k] == ',') ++k;
    }
    ++k;
    return d;
  }
  const std::size_t start = k;
  if (text[k] == '"') {
    k = text.find('"', k + 1) + 1;
  } else {
    while (k < text.size() && text[k] != ',' && text[k] != ']' && text[k] != '}') ++k;
  }
  d.scalar = std::string(text.substr(start, k - start));
  return d;
}

inline Dom parse_dom(std::string_view text) {
  std::size_t k = 0;
  return parse_dom(text, k);
}

inline std::string to_text(const Dom& d) {
  if (d.kind == Dom::Kind::Scalar) return d.scalar;
  const bool object = d.kind == Dom::Kind::Object;
  std::string out(1, object ? '{' : '[');
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    if (i > 0) out += ',';
    if (object) out.append("\"").append(d.items[i].first).append("\":");
    out += to_text(d.items[i].second);
  }
  out += object ? '}' : ']';
  return out;
}

// Every record object becomes the array of its values; a one-key object named by a derived-feature
// variant stays the tag object around its converted payload.
inline Dom to_array_form(const Dom& d) {
  static const std::set<std::string> kVariants = {
      "Identity",   "Ratio",      "Diff",      "Product",  "HingePos", "HingeNeg",
      "GatedAbove", "GatedBelow", "CatMeanBy", "CatDevBy", "CatStdBy", "Log1p",
      "SqrtAbs",    "Square",     "Walsh2",    "Walsh3"};
  if (d.kind == Dom::Kind::Scalar) return d;
  Dom out;
  if (d.kind == Dom::Kind::Object && d.items.size() == 1 && kVariants.count(d.items[0].first)) {
    out.kind = Dom::Kind::Object;
    out.items.emplace_back(d.items[0].first, to_array_form(d.items[0].second));
    return out;
  }
  out.kind = Dom::Kind::Array;
  for (const auto& [key, child] : d.items) out.items.emplace_back("", to_array_form(child));
  return out;
}

inline Dom* find_key(Dom& d, std::string_view key) {
  for (auto& [k, child] : d.items) {
    if (k == key) return &child;
  }
  throw std::logic_error("no such key");
}

inline void remove_key(Dom& d, std::string_view key) {
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    if (d.items[i].first == key) {
      d.items.erase(d.items.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace varnolt::test
