// base_scores.hpp: the start margin of a fit (`base_score`, or `class_base_scores` for
// "multiclass"), computed from the labels before the vertical prior and the boosting loop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "options/model.hpp"

namespace varnolt {

// A weight counts when it is finite and > 0, else as 0.
double valid_sample_weight(double w);

// Class index of a label: truncated toward zero, saturating (negative and NaN give 0).
uint64_t label_class_index(double label);

// Writes `base_score` ("regression", "binary", "poisson") or `class_base_scores` ("multiclass");
// any other task keeps both as they are. y and sample_weight must hold at least n_rows values;
// n_rows must be > 0 (the callers reject an empty training set).
void compute_base_scores(VarnoltModel& model, std::span<const double> y, uint64_t n_rows,
                         std::optional<std::span<const double>> sample_weight);

}  // namespace varnolt
