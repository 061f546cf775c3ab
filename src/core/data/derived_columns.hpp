// derived_columns.hpp: rebuilding, for new raw rows, the derived input columns the model appended at
// training (numeric and categorical interaction columns, then the categorical encodings).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encode/encoding_columns.hpp"
#include "options/model.hpp"

namespace varnolt {

// Row-major rows of a given width.
struct WidenedRows {
  std::vector<double> values;  // n_rows x width
  std::size_t n_rows = 0;
  std::size_t width = 0;
};

// Each output row is the input row (n_rows x width, row-major) followed by its derived values:
// numeric interaction products, categorical interaction codes, then the encoding columns.
// A pair index at or past `width` is an internal failure.
WidenedRows append_derived_columns(const VarnoltModel& model, std::span<const double> rows,
                                   std::size_t n_rows, std::size_t width);

// How a trained record's `n_features` columns split. The prediction methods take rows of `raw`
// columns; append_derived_columns adds `appended` more; the `derived` features come last and are
// evaluated on the widened row. Counted from the stored state alone, without building any row, so
// a damaged count costs nothing until it is refused.
struct InputColumns {
  uint64_t raw = 0;
  uint64_t appended = 0;
  uint64_t derived = 0;
};

// The split of the model's columns, or why no trained model holds this state (only a damaged or
// hand-edited file does): derived and appended columns beyond `n_features`, an `n_features` beyond
// the binned matrix, derived features that are not the record's last columns, and interaction
// pairs, categorical tuples, ordered statistics or derived-feature inputs at or past the raw
// width. Requires `model.binned`.
std::optional<std::string> count_input_columns(const VarnoltModel& model, InputColumns& out);

// `self_score_splits` with every condition under which the single-output loop appends its score
// column to the matrix (after `n_features` is recorded; `num_bins` 0 gives it no bins and no
// column).
bool self_score_splits_active(const VarnoltModel& model, const BinnedData& binned);

// The value of a numeric interaction column: a x b, NaN when either is NaN.
inline double numeric_interaction_product(double a, double b) {
  return (std::isnan(a) || std::isnan(b)) ? std::numeric_limits<double>::quiet_NaN() : a * b;
}

// Low 8 bits of (sat_i64(a) x 67) XOR (sat_i64(b) x 97) as a float; NaN when either is NaN.
double categorical_interaction_code(double a, double b);

// True when the model appends at least one encoding column.
bool model_has_encodings(const VarnoltModel& model);

// The encoding columns of the rows (ordered statistics, fold evidence, residual evidence, in that
// order), one value per row each: encoding_column_count(model) columns for n_rows > 0. Every
// stored column index must lie below `width`.
std::vector<std::vector<double>> encoding_columns(const VarnoltModel& model,
                                                  std::span<const double> rows, std::size_t n_rows,
                                                  std::size_t width);

}  // namespace varnolt
