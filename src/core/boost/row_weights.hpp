// row_weights.hpp: a training row's sample weight as the loop and every pass after it read it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varnolt {

// A weight counts when it is finite and > 0; anything else counts as 0.
inline double row_weight(double w) { return std::isfinite(w) && w > 0.0 ? w : 0.0; }

// Multiplies grad and hess by each row's weight as row_weight reads it.
void apply_sample_weights(std::span<double> grad, std::span<double> hess,
                          std::span<const double> weights);

// The weights of the first n rows as row_weight reads them; empty without sample weights.
std::vector<double> row_weights(std::optional<std::span<const double>> sample_weight,
                                std::size_t n);

// The rows whose weight counts (of weights.size() rows), ascending; none when every row counts
// (no weights, or none of weight 0). A row of weight 0 is a row the caller left out: a refit that only zeroes its
// gradient still counts it in a leaf's row count, which sets how hard a small leaf is pulled to 0.
std::optional<std::vector<uint32_t>> counted_rows(std::span<const double> weights);

}  // namespace varnolt
