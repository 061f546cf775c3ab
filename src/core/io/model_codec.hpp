// model_codec.hpp: the model record `VarnoltModel` in the model file: its 230 keys written in
// declaration order, and read back from the object form or the array form.
#pragma once

#include <cstddef>
#include <string_view>

#include "io/json_reader.hpp"
#include "io/json_writer.hpp"
#include "options/model.hpp"

namespace varnolt {

// Appends the object form: every one of the 230 keys in declaration order, whatever its value
// (`binned` null when the model has none). Cannot fail.
void write_model_record(JsonWriter& w, const VarnoltModel& model);

// Reads the value at the offset (blanks first): the object form (keys in any order, keys of no
// field skipped, a repeated key refused, the first absent required key in declaration order
// refused, the 39 optional keys given their file defaults) or the array form (all 230 values;
// the optional ones may only be left off at the end, and never `binned`). Anything else fails with
// "invalid type: {}, expected struct VarnoltModel". Throws JsonError with its position.
VarnoltModel read_model_record_value(JsonReader& r);

// Whether field `index` (declaration order) may be absent from the object form.
bool model_field_is_optional(std::size_t index);

// A record holding, in its 39 optional fields, the values an absent key gives (the zero value of
// the kind, but true for `cfe_counter` and `cfe_aggmax`); the other fields as constructed.
VarnoltModel model_with_absent_defaults();

}  // namespace varnolt
