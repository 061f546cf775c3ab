// virtual_feature_codec.hpp: the model file form of `VirtualFeatureDef` lists: one-key objects
// keyed by the variant name ({"Identity":4}, {"Ratio":{"i":3,"j":7,"eps_floor":0.0015}}).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "derive/virtual_feature.hpp"
#include "io/json_reader.hpp"
#include "io/json_writer.hpp"

namespace varnolt {

void write_virtual_feature_def(JsonWriter& w, const VirtualFeatureDef& def);
void write_virtual_feature_defs(JsonWriter& w, const std::vector<VirtualFeatureDef>& defs);

// The list at the offset (blanks first). A named variant's payload is read in object form (any key
// order, keys of no field skipped) or array form; every field is required.
std::vector<VirtualFeatureDef> read_virtual_feature_defs(JsonReader& r);
// One definition; the offset just after the element's `{` (already charged to the nesting budget).
// Reads the variant key, the colon and the payload and leaves the closing brace to the caller.
VirtualFeatureDef read_virtual_feature_def(JsonReader& r);

// Tag (0..15) of the variant named exactly `name`, or 16 when none is.
std::size_t match_virtual_feature_variant(std::string_view name);
// "unknown variant `{name}`, expected one of `Identity`, ..., `Walsh3`" (no position yet).
JsonError unknown_virtual_feature_variant(std::string_view name);

}  // namespace varnolt
