// construction.hpp: the construction rules of the options (silent clamps), the text signature of
// the model constructor and lookups of fields and options by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "options/field_table.hpp"
#include "options/model.hpp"

namespace varnolt {

// The stored value of one option after its rule. Values a rule does not touch pass unchanged.
double apply_rule(const ConstructionRule& rule, double value);
uint64_t apply_rule(const ConstructionRule& rule, uint64_t value);
uint8_t apply_rule(const ConstructionRule& rule, uint8_t value);

// Brings every option field of a record that holds the passed values into range (the 63 rules).
// Fixed settings and learned state are left as they are. Idempotent.
void apply_construction_rules(VarnoltModel& model);

// "VarnoltModel(learning_rate=0.3, ..., jit_ltso_enabled=False)\n--\n\n": the class docstring,
// from which the interpreter reads the constructor's signature.
const std::string& model_text_signature();

// Declaration index of the field of that exact (case-sensitive) name.
std::optional<std::size_t> find_field(std::string_view name);
// Constructor position of the option of that exact name.
std::optional<std::size_t> find_option(std::string_view name);

}  // namespace varnolt
