// binned_codec.hpp: the model file form of `BinnedData` (the `binned` value) and `VerticalPrior`.
#pragma once

#include <optional>

#include "data/binned_data.hpp"
#include "fit/vertical_prior.hpp"
#include "io/json_reader.hpp"
#include "io/json_writer.hpp"

namespace varnolt {

// Object form, the 21 persisted keys in declaration order (the row-major copy is never written).
void write_binned_data(JsonWriter& w, const BinnedData& binned);
// null for a model without binned data.
void write_optional_binned_data(JsonWriter& w, const std::optional<BinnedData>& binned);
void write_vertical_prior(JsonWriter& w, const VerticalPrior& prior);

// Object or array form; `signal_gate` may be absent (0.0), every other key is required. The record
// is stored as read, with the row-major copy empty.
BinnedData read_binned_data(JsonReader& r);
// null gives no binned data (an untrained model).
std::optional<BinnedData> read_optional_binned_data(JsonReader& r);
// Object or array form, all three keys required; null is refused.
VerticalPrior read_vertical_prior(JsonReader& r);

}  // namespace varnolt
