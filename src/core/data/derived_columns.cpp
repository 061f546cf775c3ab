// derived_columns.cpp: interaction and encoding columns of prediction rows.
#include "data/derived_columns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "data/binned_data.hpp"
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

namespace {

std::string str(uint64_t v) { return std::to_string(v); }

// Columns append_derived_columns adds, in its order: one per interaction pair, then the encoding
// columns.
uint64_t appended_column_count(const VarnoltModel& m) {
  const uint64_t pairs = m.numeric_interaction_pairs.size() + m.categorical_interaction_pairs.size();
  const uint64_t encodings = encoding_column_count(m);
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  return encodings > most - pairs ? most : pairs + encodings;
}

// Every column a derived feature reads must be a raw input column; appended and derived columns
// are not there yet when the fit evaluates the definition.
std::optional<std::string> derived_input_defect(const BinnedData& b, uint64_t raw) {
  for (std::size_t k = 0; k < b.virtual_defs.size(); ++k) {
    std::optional<std::string> defect;
    for_each_virtual_input(b.virtual_defs[k], [&](uint32_t c) {
      if (c < raw) return true;
      defect = "derived feature " + str(k) + " reads column " + str(c) + " of " + str(raw) +
               " raw input columns";
      return false;
    });
    if (defect) return defect;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> count_input_columns(const VarnoltModel& model, InputColumns& out) {
  VARNOLT_CHECK(model.binned.has_value(), "count_input_columns: the model is not trained");
  const BinnedData& b = *model.binned;
  const uint64_t n = model.n_features;
  // The loop may append columns of its own (the score column) after n_features is recorded, so
  // the bins hold at least n_features columns, never fewer.
  if (n > b.n_features) {
    return "n_features " + str(n) + " exceeds the binned matrix's " + str(b.n_features) +
           " features";
  }
  out.derived = b.virtual_defs.size();
  out.appended = appended_column_count(model);
  if (out.derived > n || out.appended > n - out.derived) {
    return "n_features " + str(n) + " leaves no room for " + str(out.appended) +
           " appended columns and " + str(out.derived) + " derived features";
  }
  out.raw = n - out.derived - out.appended;
  if (out.derived > 0 && b.virtual_first_id != n - out.derived) {
    return "the derived features start at feature " + str(b.virtual_first_id) +
           " but are the last " + str(out.derived) + " of " + str(n) + " features";
  }
  // Prediction reads both columns of a pair from rows of the raw width.
  for (const ColumnPairs* pairs :
       {&model.numeric_interaction_pairs, &model.categorical_interaction_pairs}) {
    for (const auto& [a, c] : *pairs) {
      if (a >= out.raw || c >= out.raw) {
        return "interaction pair (" + str(a) + ", " + str(c) + ") reads a column past the " +
               str(out.raw) + " raw input columns";
      }
    }
  }
  // The encodings read their tuples' and statistics' columns from rows of the raw width too.
  if (std::optional<std::string> defect = encoding_column_past(model, out.raw)) return defect;
  return derived_input_defect(b, out.raw);
}

bool self_score_splits_active(const VarnoltModel& model, const BinnedData& binned) {
  if (!model.self_score_splits) return false;
  if (model.grow_policy != "depthwise" || model.task == "poisson") return false;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    if (f < binned.is_categorical.size() && binned.is_categorical[f]) return false;
  }
  // Written as "must hold" tests so that a NaN setting fails them.
  if (!(model.dart_rate <= 0.0)) return false;
  if (model.refine_every != 0 || model.n_refine != 0 || model.n_leaf_splits != 0) return false;
  if (!(model.sign_confidence_gamma <= 0.0)) return false;
  if (model.ramp || model.leaf_linear || model.adaptive_leaf_experts) return false;
  if (!(model.cat_lookup_smooth <= 0.0)) return false;
  if (model.sparse_oblique_splits || model.interval_splits) return false;
  if (model.ordered_boost && !(model.subsample_rate >= 1.0)) return false;
  // Orthogonalisation and the sibling block correction route rows with walkers that cannot read
  // margin nodes.
  if (!(model.ortho_alpha <= 0.0) || !(model.sibling_block_correction <= 0.0)) return false;
  return true;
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
      col[r] = numeric_interaction_product(xa, xb);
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
