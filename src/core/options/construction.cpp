// construction.cpp: the construction rules of the options and the constructor's text signature.
#include "options/construction.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "platform/numeric.hpp"

namespace varnolt {

// Float rules. OneToTwoAtMost is an integer rule, so it leaves a float unchanged. AtLeast and
// AtMost are written so that a NaN fails the comparison and takes the bound.
double apply_rule(const ConstructionRule& rule, double value) {
  switch (rule.kind) {
    case RuleKind::None:
    case RuleKind::OneToTwoAtMost:
      return value;
    // Written as "greater stays" so that NaN takes the bound.
    case RuleKind::AtLeast:
      return value > rule.a ? value : rule.a;
    // As with AtLeast, NaN fails `value < rule.a`, so it becomes a.
    case RuleKind::AtMost:
      return value < rule.a ? value : rule.a;
    case RuleKind::Clamp:
      return clamp_nan_pass(value, rule.a, rule.b);
    // residual_focus_max_scale uses (1, 8): 0.5 → 1, 10 → 8, NaN → 1 after the first step, and
    // then stays 1 because 1 < 8.
    case RuleKind::AtLeastAtMost: {
      const double low = value > rule.a ? value : rule.a;
      return low < rule.b ? low : rule.b;
    }
  }
  // Reached only for a kind value outside the enumerators, and the value passes unchanged.
  return value;
}

// Integer rules read their bounds from the same double fields. b is 0 for AtLeast and AtMost,
// which never use it.
uint64_t apply_rule(const ConstructionRule& rule, uint64_t value) {
  // Integer bounds are small non-negative whole numbers; the casts are exact.
  const auto a = static_cast<uint64_t>(rule.a);
  const auto b = static_cast<uint64_t>(rule.b);
  switch (rule.kind) {
    case RuleKind::None:
      return value;
    case RuleKind::AtLeast:
      return std::max(value, a);
    case RuleKind::AtMost:
      return std::min(value, a);
    case RuleKind::Clamp:
    case RuleKind::AtLeastAtMost:
      // main_effect_depth uses (1, 4): 0 → 1, 9 → 4. For integers, Clamp and AtLeastAtMost give
      // the same result.
      return std::min(std::max(value, a), b);
    case RuleKind::OneToTwoAtMost:
      // fold_ordered uses bound 16: 1 → 2, 0 stays 0, 40 → 16.
      return value == 1 ? 2 : std::min(value, b);
  }
  return value;
}

// The value is widened, ruled as an integer and narrowed back. The result is the input, one of the
// rule's bounds, or 2. For example, jit_catpair_k_buckets with Clamp(2, 8) turns 200 into 8.
uint8_t apply_rule(const ConstructionRule& rule, uint8_t value) {
  return static_cast<uint8_t>(apply_rule(rule, static_cast<uint64_t>(value)));
}

void apply_construction_rules(VarnoltModel& model) {
  for_each_option(model, [](const FieldInfo& info, auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    // Only the three numeric types have an apply_rule overload. bool, strings and lists are
    // skipped at compile time, because a bool argument would match all three overloads ambiguously
    // and the others match none.
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, uint64_t> ||
                  std::is_same_v<T, uint8_t>) {
      value = apply_rule(info.rule, value);
    }
  });
}

namespace {

std::string build_text_signature() {
  std::string out = "VarnoltModel(";
  // Walks constructor positions and maps each to its declared field. So the text lists
  // learning_rate (position 0) before max_depth (position 1), even though max_depth is declared
  // first.
  for (std::size_t p = 0; p < kOptionCount; ++p) {
    const FieldInfo& info = kModelFields[kOptionFieldIndex[p]];
    if (p > 0) out += ", ";
    out += info.name;
    out += '=';
    out += info.signature_default;
  }
  // The "\n--\n\n" ending separates the signature from the rest of the docstring.
  out += ")\n--\n\n";
  return out;
}

// Maps each field name to the value `key` gives, and leaves out fields for which `key` returns
// nullopt. The string_view keys point at the names held in kModelFields, which live for the whole
// program.
template <class Key>
std::unordered_map<std::string_view, std::size_t> build_index(Key key) {
  std::unordered_map<std::string_view, std::size_t> index;
  for (const FieldInfo& info : kModelFields) {
    if (auto k = key(info)) index.emplace(info.name, *k);
  }
  return index;
}

}  // namespace

const std::string& model_text_signature() {
  // Built on the first call; every later call returns the same string.
  static const std::string signature = build_text_signature();
  return signature;
}

// The index covers every field, so names of fixed, encoding and learned fields are found too. For
// example, "learning_rate" → 1 and "max_depth" → 0.
std::optional<std::size_t> find_field(std::string_view name) {
  static const auto index =
      build_index([](const FieldInfo& f) { return std::optional<std::size_t>(f.index); });
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> find_option(std::string_view name) {
  // Only options are indexed, so "lr_decay" or "trees" → nullopt, while "learning_rate" → 0 and
  // "max_depth" → 1. The static_assert in field_table.hpp keeps param non-negative for options.
  static const auto index = build_index([](const FieldInfo& f) {
    return f.kind == FieldKind::Option ? std::optional<std::size_t>(f.param) : std::nullopt;
  });
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

}  // namespace varnolt
