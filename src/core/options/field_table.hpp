// field_table.hpp: descriptors of the model record's fields (name, kind, constructor position,
// option type, default text, construction rule) and visitors over the fields in declaration order
// (record, model file) or in parameter order (constructor, text signature).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "options/model.hpp"

namespace varnolt {

enum class FieldKind : uint8_t { Option, Fixed, Encoding, Learned };

// How a constructor argument is converted; None for the fields that are not options.
enum class OptionType : uint8_t {
  None,
  Float64,
  UInt64,
  UInt8,
  Bool,
  Str,
  Seed,      // uint64, or None meaning 0
  Float64s,  // list of float64
  Bools,     // list of bool
  Int8s,     // list of int8
  UInt32s,   // list of uint32
};

enum class RuleKind : uint8_t {
  None,
  AtLeast,         // floats: greater than a stays, anything else (NaN too) becomes a
  AtMost,          // integers: min(x, a)
  Clamp,           // floats: into [a, b], NaN stays NaN; integers: min(max(x, a), b)
  AtLeastAtMost,   // floats: AtLeast a, then smaller than b stays, anything else becomes b
  OneToTwoAtMost,  // integers: 1 becomes 2, anything else min(x, b)
};

struct ConstructionRule {
  RuleKind kind = RuleKind::None;
  double a = 0.0;
  double b = 0.0;
};

struct FieldInfo {
  std::string_view name;
  std::size_t index = 0;  // position in declaration order, from 0
  FieldKind kind = FieldKind::Option;
  int param = -1;  // constructor position, -1 for fields that are not options
  OptionType option_type = OptionType::None;
  std::string_view signature_default;  // as the class text signature prints it; options only
  ConstructionRule rule;
};

inline constexpr std::size_t kFieldCount = 230;
inline constexpr std::size_t kOptionCount = 147;

namespace field_table_detail {

constexpr std::string_view signature_default(OptionType type, std::string_view literal) {
  switch (type) {
    case OptionType::Bool:
      return literal == "true" ? "True" : "False";
    case OptionType::Seed:
      return "None";
    case OptionType::Str:
    case OptionType::Float64s:
    case OptionType::Bools:
    case OptionType::Int8s:
    case OptionType::UInt32s:
      return "...";
    default:
      return literal;
  }
}

#define VN_RULE_NONE ConstructionRule{}
#define VN_RULE_AT_LEAST(c) ConstructionRule{RuleKind::AtLeast, c, 0}
#define VN_RULE_AT_MOST(c) ConstructionRule{RuleKind::AtMost, c, 0}
#define VN_RULE_CLAMP(lo, hi) ConstructionRule{RuleKind::Clamp, lo, hi}
#define VN_RULE_AT_LEAST_AT_MOST(lo, hi) ConstructionRule{RuleKind::AtLeastAtMost, lo, hi}
#define VN_RULE_ONE_TO_TWO_AT_MOST(hi) ConstructionRule{RuleKind::OneToTwoAtMost, 0, hi}
#define VN_OPT_INFO(param, name, type, option_type, default_value, rule)                     \
  FieldInfo{#name, 0, FieldKind::Option, param, OptionType::option_type,                    \
            signature_default(OptionType::option_type, #default_value), rule},
#define VN_FIX_INFO(name, type, value) \
  FieldInfo{#name, 0, FieldKind::Fixed, -1, OptionType::None, {}, {}},
#define VN_ENC_INFO(name, type, value) \
  FieldInfo{#name, 0, FieldKind::Encoding, -1, OptionType::None, {}, {}},
#define VN_LRN_INFO(name, type, value) \
  FieldInfo{#name, 0, FieldKind::Learned, -1, OptionType::None, {}, {}},

constexpr std::array<FieldInfo, kFieldCount> make_fields() {
  std::array<FieldInfo, kFieldCount> fields{
      VARNOLT_MODEL_FIELDS(VN_OPT_INFO, VN_FIX_INFO, VN_ENC_INFO, VN_LRN_INFO)};
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].index = i;
  return fields;
}

#undef VN_RULE_NONE
#undef VN_RULE_AT_LEAST
#undef VN_RULE_AT_MOST
#undef VN_RULE_CLAMP
#undef VN_RULE_AT_LEAST_AT_MOST
#undef VN_RULE_ONE_TO_TWO_AT_MOST
#undef VN_OPT_INFO
#undef VN_FIX_INFO
#undef VN_ENC_INFO
#undef VN_LRN_INFO

}  // namespace field_table_detail

// The 230 fields in declaration order; kModelFields[i].index == i.
inline constexpr std::array<FieldInfo, kFieldCount> kModelFields =
    field_table_detail::make_fields();

// kOptionFieldIndex[p]: declaration index of constructor parameter p.
inline constexpr std::array<std::size_t, kOptionCount> kOptionFieldIndex = [] {
  std::array<std::size_t, kOptionCount> out{};
  for (const FieldInfo& f : kModelFields) {
    if (f.kind == FieldKind::Option) out[static_cast<std::size_t>(f.param)] = f.index;
  }
  return out;
}();

static_assert([] {
  std::array<int, kOptionCount> seen{};
  std::size_t options = 0;
  for (const FieldInfo& f : kModelFields) {
    if (f.kind != FieldKind::Option) continue;
    if (f.param < 0 || f.param >= static_cast<int>(kOptionCount)) return false;
    ++seen[static_cast<std::size_t>(f.param)];
    ++options;
  }
  for (int s : seen) {
    if (s != 1) return false;
  }
  return options == kOptionCount;
}(), "every constructor position is taken by exactly one option");

#define VN_COUNT_ENTRY(...) +1
static_assert(0 VARNOLT_MODEL_FIELDS(VN_COUNT_ENTRY, VN_COUNT_ENTRY, VN_COUNT_ENTRY,
                                     VN_COUNT_ENTRY) == kFieldCount,
              "the field list and kFieldCount disagree");
#undef VN_COUNT_ENTRY

// Calls visitor(const FieldInfo&, field&) for every field in declaration order. `Model` is
// VarnoltModel or const VarnoltModel. The calls are spelled out by the field list, so the visitor
// is instantiated once per field type, not once per field.
template <class Model, class Visitor>
void for_each_field(Model& model, Visitor&& visitor) {
  std::size_t i = 0;
#define VN_VISIT_OPTION(param, name, ...) visitor(kModelFields[i++], model.name);
#define VN_VISIT_STATE(name, ...) visitor(kModelFields[i++], model.name);
  VARNOLT_MODEL_FIELDS(VN_VISIT_OPTION, VN_VISIT_STATE, VN_VISIT_STATE, VN_VISIT_STATE)
#undef VN_VISIT_OPTION
#undef VN_VISIT_STATE
}

// Calls visitor(const FieldInfo&, field&) for field `index` (declaration order); false when the
// index is out of range. A linear pass: meant for readers that visit each field once.
template <class Model, class Visitor>
bool visit_field(Model& model, std::size_t index, Visitor&& visitor) {
  if (index >= kFieldCount) return false;
  for_each_field(model, [&](const FieldInfo& info, auto& field) {
    if (info.index == index) visitor(info, field);
  });
  return true;
}

namespace field_table_detail {
// The option fields only, in declaration order, so that visitors see only option types.
template <class Model, class Visitor>
void for_each_option_declared(Model& model, Visitor&& visitor) {
  std::size_t i = 0;
#define VN_VISIT_OPTION(param, name, ...) visitor(kModelFields[i++], model.name);
#define VN_SKIP_STATE(name, ...) ++i;
  VARNOLT_MODEL_FIELDS(VN_VISIT_OPTION, VN_SKIP_STATE, VN_SKIP_STATE, VN_SKIP_STATE)
#undef VN_VISIT_OPTION
#undef VN_SKIP_STATE
}
}  // namespace field_table_detail

// Calls visitor(const FieldInfo&, field&) for the 147 options in constructor order; the visitor
// sees only the option types (double, uint64_t, uint8_t, bool, std::string and the four lists).
template <class Model, class Visitor>
void for_each_option(Model& model, Visitor&& visitor) {
  for (std::size_t p = 0; p < kOptionCount; ++p) {
    field_table_detail::for_each_option_declared(model, [&](const FieldInfo& info, auto& field) {
      if (info.param == static_cast<int>(p)) visitor(info, field);
    });
  }
}

}  // namespace varnolt
