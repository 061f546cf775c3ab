// vertical_prior_fit.hpp: fitting the vertical prior (a piecewise-constant start score per numeric
// raw column, by a few cycles of backfitting) before the boosting loop starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "options/model.hpp"

namespace varnolt {

// Bin of a value for a column with strictly increasing edges: the number of edges strictly below v
// (0 .. E), or E + 1 for NaN and +-infinity.
std::size_t vertical_prior_bin(std::span<const double> edges, double v);

// Fits `model.vertical_prior` on the raw training matrix x (row-major, n_rows x n_features, no
// derived columns) when `vertical_init` is set and the task is "binary" or "regression", and
// returns the training rows' start margins. Otherwise, or when no column's function survives, it
// stores the empty record and returns nothing. "binary" starts from `base_score`, so the base score
// must be computed first. Never fails on data.
std::optional<std::vector<double>> fit_vertical_prior(
    VarnoltModel& model, std::span<const double> x, uint64_t n_rows, uint64_t n_features,
    std::span<const double> y, std::optional<std::span<const double>> sample_weight);

}  // namespace varnolt
