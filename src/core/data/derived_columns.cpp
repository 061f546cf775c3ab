// derived_columns.cpp: interaction and encoding columns of prediction rows.
#include "data/derived_columns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "encode/cat_fold_evidence.hpp"
#include "encode/encoding_columns.hpp"
#include "encode/ordered_ctr.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"

namespace varnolt {

double categorical_interaction_code(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  // Only the low byte matters, so wrapping unsigned products give the same bits.
  const uint64_t sa = static_cast<uint64_t>(saturating_cast<int64_t>(a));
  const uint64_t sb = static_cast<uint64_t>(saturating_cast<int64_t>(b));
  return static_cast<double>(((sa * 67u) ^ (sb * 97u)) & 0xFFu);
}

bool model_has_encodings(const VarnoltModel& model) { return encoding_column_count(model) > 0; }

std::vector<std::vector<double>> encoding_columns(const VarnoltModel& model,
                                                  std::span<const double> rows, std::size_t n_rows,
                                                  std::size_t width) {
  const std::size_t count = encoding_column_count(model);
  // No rows still have the model's width: empty columns, as many as the trees expect.
  if (count == 0 || n_rows == 0) return std::vector<std::vector<double>>(count);
  std::vector<std::vector<double>> cols = apply_ordered_ctr(model, rows, n_rows, width);
  for (auto* apply : {&apply_cat_fold_evidence, &apply_cfe_residual}) {
    for (auto& col : apply(model, rows, n_rows, width)) cols.push_back(std::move(col));
  }
  VARNOLT_CHECK(cols.size() == count, "encoding columns: applied count differs from the stored one");
  return cols;
}

WidenedRows append_derived_columns(const VarnoltModel& model, std::span<const double> rows,
                                   std::size_t n_rows, std::size_t width) {
  VARNOLT_CHECK(rows.size() >= n_rows * width,
                "append_derived_columns: rows shorter than n_rows * width");
  std::vector<std::vector<double>> columns;
  const auto check_pair = [&](uint64_t a, uint64_t b) {
    if (a >= width || b >= width) {
      internal_failure("interaction pair (" + std::to_string(a) + ", " + std::to_string(b) +
                       ") lies past the row width " + std::to_string(width));
    }
  };
  for (const auto& [a, b] : model.numeric_interaction_pairs) {
    check_pair(a, b);
    std::vector<double> col(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double xa = rows[r * width + a];
      const double xb = rows[r * width + b];
      col[r] = (std::isnan(xa) || std::isnan(xb)) ? std::numeric_limits<double>::quiet_NaN()
                                                  : xa * xb;
    }
    columns.push_back(std::move(col));
  }
  for (const auto& [a, b] : model.categorical_interaction_pairs) {
    check_pair(a, b);
    std::vector<double> col(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      col[r] = categorical_interaction_code(rows[r * width + a], rows[r * width + b]);
    }
    columns.push_back(std::move(col));
  }
  for (auto& col : encoding_columns(model, rows, n_rows, width)) {
    VARNOLT_CHECK(col.size() == n_rows, "append_derived_columns: encoding column of wrong length");
    columns.push_back(std::move(col));
  }

  WidenedRows out;
  out.n_rows = n_rows;
  out.width = width + columns.size();
  out.values.resize(n_rows * out.width);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double* dst = out.values.data() + r * out.width;
    const double* src = rows.data() + r * width;
    std::copy(src, src + width, dst);
    for (std::size_t c = 0; c < columns.size(); ++c) dst[width + c] = columns[c][r];
  }
  return out;
}

}  // namespace varnolt
