// candidate_scoring.hpp: the numeric routines that place thresholds on, score and clip the
// candidate columns of the derived-feature search. All skip non-finite values and report "no
// result" instead of failing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace varnolt {

// Signed Pearson correlation over the positions below the shorter length where both values are
// finite; 0 with fewer than 2 such positions; each variance floored at 1e-12.
double finite_corr(std::span<const double> x, std::span<const double> y);

// Midpoint of the best split of x against y (at least 16 finite pairs each side, neighbouring x
// distinct) by SL^2/nL + SR^2/nR; none below 32 finite pairs or when no split scores above 0.
// Ties go to the lowest threshold.
std::optional<double> best_single_threshold(std::span<const double> x, std::span<const double> y);

struct StumpGain {
  double train_gain = 0.0;  // share of the training variance the split explains
  double eval_gain = 0.0;   // held-out R^2 against predicting 0
};
// A one-split regression stump on the training pairs (minimum leaf min(max(n/20, 8), 64)) scored on
// the held-out pairs; a held-out row with a non-finite x is predicted 0.
std::optional<StumpGain> stump_holdout_gain(std::span<const double> x_train,
                                            std::span<const double> y_train,
                                            std::span<const double> x_eval,
                                            std::span<const double> y_eval);

// A copy clamped to the column's own order statistics at floor(0.001 (n - 1)) and
// floor(0.999 (n - 1)) of its n finite values; non-finite entries become 0.
std::vector<double> clip_to_quantiles(std::span<const double> v);

struct WalshBasisEntry {
  std::size_t column = 0;
  double threshold = 0.0;
  std::vector<double> signs;  // -1 at or below the threshold, +1 above, NaN where not finite
};
// For each listed column in order: its threshold (best_single_threshold against y, else the median
// of its finite values) and sign column; a column with fewer than 2 finite values or an infinite
// median is left out. A listed index past `columns` is a broken invariant.
std::vector<WalshBasisEntry> walsh_sign_basis(std::span<const std::size_t> features,
                                              std::span<const std::vector<double>> columns,
                                              std::span<const double> y);

}  // namespace varnolt
