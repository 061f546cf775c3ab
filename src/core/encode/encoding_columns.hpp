// encoding_columns.hpp: how many columns the stored categorical encodings append to raw rows, and
// whether they read only columns inside the raw input, both from the stored state alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "options/model.hpp"

namespace varnolt {

// Ordered statistics, fold evidence and the residual total, as the appliers produce them.
std::size_t encoding_column_count(const VarnoltModel& model);

// A description of the first tuple or ordered-statistic column at or beyond raw_width, if any.
std::optional<std::string> encoding_column_past(const VarnoltModel& model, uint64_t raw_width);

}  // namespace varnolt
