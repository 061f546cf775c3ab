// derived_feature_stage.cpp: search inputs, the holdout split and the registration of derived
// features.
#include "fit/derived_feature_stage.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "platform/failure.hpp"
#include "leaf/monotone_order.hpp"

namespace varnolt {
namespace {

// Row i's hash is seed + i times this constant, wrapping modulo 2^64; the split reads only the
// upper 32 bits of that sum.
constexpr uint64_t kHoldoutMultiplier = 0x5851F42D4C957F2DULL;
// About one row in five is held out, so 160 rows give roughly 32 holdout rows, the holdout floor
// two lines down.
constexpr uint64_t kMinSplitRows = 160;
constexpr std::size_t kMinSearchTrainRows = 64;
constexpr std::size_t kMinHoldoutRows = 32;
constexpr std::size_t kDerivedEdgeSteps = 31;

// A feature index past the end of the mask counts as numeric.
bool categorical_at(const std::vector<bool>& mask, std::size_t f) {
  return f < mask.size() && mask[f];
}

// Up to 31 ascending distinct edges at the k/32 quantiles of the finite values.
std::vector<double> derived_feature_edges(std::span<const double> column) {
  std::vector<double> finite;
  for (const double v : column) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  // With fewer than 2 finite values there is nothing to cut, so one edge 0.0 stands for the
  // column; register_derived_feature then gives every row code 0.
  if (finite.size() < 2) return {0.0};
  std::sort(finite.begin(), finite.end());
  const std::size_t m = finite.size();
  std::vector<double> edges;
  for (std::size_t k = 1; k <= kDerivedEdgeSteps; ++k) {
    // 0.03125 is 1/32, so edge k sits at the k/32 position of the sorted values: with m = 101, k =
    // 1 gives 3.125 and index 3, and k = 31 gives 96.875 and index 96.
    const double at = static_cast<double>(k) * 0.03125 * static_cast<double>(m - 1);
    const double e = finite[std::min(static_cast<std::size_t>(at), m - 1)];
    // The values are sorted, so equal neighbours are dropped and the edges come out strictly
    // ascending; a column with few distinct values yields fewer than 31 edges.
    if (edges.empty() || edges.back() != e) edges.push_back(e);
  }
  return edges;
}

}  // namespace

std::optional<HoldoutRows> ltso_holdout_split(uint64_t seed, uint64_t n_rows) {
  if (n_rows < kMinSplitRows) return std::nullopt;
  HoldoutRows rows;
  for (uint64_t i = 0; i < n_rows; ++i) {
    // For each row, the holdout test is h % 5 == 0 on these upper bits, so the same seed and row
    // count always give the same split.
    const uint64_t h = (seed + i * kHoldoutMultiplier) >> 32;
    (h % 5 == 0 ? rows.holdout : rows.train).push_back(static_cast<std::size_t>(i));
  }
  // Even at 160 rows or more, an uneven hash can leave either part short; the search then runs
  // without an internal holdout.
  if (rows.train.size() < kMinSearchTrainRows || rows.holdout.size() < kMinHoldoutRows) {
    return std::nullopt;
  }
  return rows;
}

std::vector<double> ltso_targets(std::string_view task, double mean,
                                 std::span<const double> values) {
  std::vector<double> out(values.size());
  // For any other task the target is the indicator |value| < 0.5 less the mean.
  // add_derived_features returns before this point for such tasks.
  const bool centred = task == "binary" || task == "regression";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = centred ? values[i] - mean : (std::fabs(values[i]) < 0.5 ? 1.0 : 0.0) - mean;
  }
  return out;
}

std::vector<std::vector<double>> gather_columns(std::span<const std::vector<double>> columns,
                                                std::span<const std::size_t> rows) {
  std::vector<std::vector<double>> out;
  out.reserve(columns.size());
  for (const std::vector<double>& col : columns) {
    std::vector<double>& g = out.emplace_back(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      VARNOLT_CHECK(rows[i] < col.size(), "gather_columns: row " + std::to_string(rows[i]) +
                                              " past a column of " + std::to_string(col.size()));
      g[i] = col[rows[i]];
    }
  }
  return out;
}

std::optional<std::vector<std::vector<double>>> matrix_columns(std::span<const double> x,
                                                               uint64_t n_rows, uint64_t width) {
  // This tests n_rows x width against x.size() by division, so the product on the next line cannot
  // wrap past a short x. With width 0, only an empty x passes, and the result holds no columns.
  if (width != 0 && n_rows > x.size() / width) return std::nullopt;
  if (x.size() != n_rows * width) return std::nullopt;
  std::vector<std::vector<double>> cols(width, std::vector<double>(n_rows));
  for (uint64_t r = 0; r < n_rows; ++r) {
    // The input is row-major: value (r, c) sits at r x width + c.
    for (uint64_t c = 0; c < width; ++c) cols[c][r] = x[r * width + c];
  }
  return cols;
}

void register_derived_feature(BinnedData& binned, VirtualFeatureDef def,
                              std::span<const double> column) {
  const uint64_t n = binned.n_rows;
  VARNOLT_CHECK(column.size() == n, "virtual feature train_bins must have length n_rows");
  begin_code_change(binned);
  const std::vector<double> edges = derived_feature_edges(column);
  // This is the same "fewer than 2 finite values" test that derived_feature_edges applies. Both
  // therefore pick the one-bin case together, and the single edge 0.0 matches the all-zero codes.
  const bool few_values =
      std::count_if(column.begin(), column.end(), [](double v) { return std::isfinite(v); }) < 2;
  std::vector<uint16_t> codes(n);
  uint64_t missing = 0;
  for (uint64_t r = 0; r < n; ++r) {
    if (few_values) {
      codes[r] = 0;  // one bin for the whole column, non-finite rows included
    } else if (!std::isfinite(column[r])) {
      codes[r] = kMissingCode;
      ++missing;
    } else {
      const std::size_t b = edge_lower_bound(edges.data(), edges.size(), column[r]);
      // The min holds each code within 0 .. edges.size() - 1, one code per edge.
      codes[r] = static_cast<uint16_t>(std::min(b, edges.size() - 1));
    }
  }
  // This is set only once, to the feature count before the first derived feature is appended.
  // Later registrations keep the first id.
  if (binned.virtual_first_id == kNoVirtualFeature) binned.virtual_first_id = binned.n_features;
  binned.bin_indices.insert(binned.bin_indices.end(), codes.begin(), codes.end());
  binned.is_categorical.push_back(false);
  binned.feature_has_missing.push_back(missing > 0);
  binned.feature_non_missing_count.push_back(static_cast<uint32_t>(n - missing));
  append_sparse_index_column(binned, codes, n, missing > 0);
  binned.bin_edges.push_back(edges);
  binned.virtual_defs.push_back(std::move(def));
  binned.n_features += 1;
  // This runs after n_features has been incremented, so the padding sees the new width.
  pad_lookup_entries(binned);
}

void add_derived_features(VarnoltModel& model, BinnedData& binned, std::span<const double> x,
                          std::span<const double> y, uint64_t n_rows, uint64_t n_features,
                          EvalSet* eval, const LtsoEnvironment& env, const LtsoLog& log) {
  if (!model.jit_ltso_enabled || n_features < 2) return;
  std::optional<std::vector<std::vector<double>>> columns = matrix_columns(
      x.first(std::min<std::size_t>(x.size(), n_rows * n_features)), n_rows, n_features);
  VARNOLT_CHECK(columns.has_value(), "derived features: training rows shorter than their shape");
  std::vector<std::size_t> numeric, categorical;
  for (std::size_t f = 0; f < n_features; ++f) {
    // A learned combination is not monotone in its inputs: a constrained column enters none.
    if (monotone_sign(model.monotone_constraints, f) != 0) continue;
    (categorical_at(model.cat_features, f) ? categorical : numeric).push_back(f);
  }
  // Categorisation comes first, so constrained columns are already left out when deciding whether
  // any numeric column remains.
  if ((model.task != "binary" && model.task != "regression") || numeric.empty()) return;

  const std::span<const double> labels = y.first(n_rows);
  double sum = 0.0;
  for (const double v : labels) sum += v;
  const double mu = sum / static_cast<double>(labels.size());
  std::vector<double> target = ltso_targets(model.task, mu, labels);

  LtsoConfig config;
  config.max_accept = categorical.empty() ? env.numeric_max_accept : env.mixed_max_accept;

  // The evaluation part: the evaluation set's rows, else an internal holdout, else none.
  std::optional<std::vector<std::vector<double>>> eval_columns;
  std::vector<double> eval_target;
  // An evaluation set whose values do not fill n_rows x n_features gives no columns. The stage
  // then falls back to the internal holdout.
  if (eval != nullptr) {
    eval_columns = matrix_columns(eval->x, eval->n_rows, n_features);
    if (eval_columns) eval_target = ltso_targets(model.task, mu, eval->y);
  }
  std::vector<std::vector<double>> search_columns;
  std::vector<double> search_target;
  bool all_rows = true;
  if (!eval_columns) {
    if (const std::optional<HoldoutRows> split = ltso_holdout_split(model.seed, n_rows)) {
      search_columns = gather_columns(*columns, split->train);
      eval_columns = gather_columns(*columns, split->holdout);
      // The target is wrapped as a one-column table so that gather_columns can split it with the
      // same row lists as the features.
      const std::vector<std::vector<double>> t = {target};
      search_target = std::move(gather_columns(t, split->train)[0]);
      eval_target = std::move(gather_columns(t, split->holdout)[0]);
      all_rows = false;
    }
  }
  const std::vector<std::vector<double>>& train_cols = all_rows ? *columns : search_columns;
  const std::vector<double>& train_target = all_rows ? target : search_target;
  std::optional<LtsoEvalData> eval_part;
  // eval_part points into eval_columns, which lives until the function returns, so the pointer
  // outlasts the search.
  if (eval_columns) eval_part = LtsoEvalData{&*eval_columns, eval_target};

  const std::vector<AcceptedVirtualFeature> accepted = ltso_search(
      train_cols, numeric, categorical, train_target, config, eval_part, env, log);
  if (accepted.empty()) return;

  // Every route bins the definition over all training rows, unclipped: rows with a missing input
  // get the missing code, as the evaluation rows and prediction give them.
  for (const AcceptedVirtualFeature& a : accepted) {
    register_derived_feature(binned, a.def, eval_virtual_columns(a.def, *columns));
  }
  // The new derived features get false entries here, keeping cat_features at least as wide as the
  // bins.
  if (model.cat_features.size() < binned.n_features) model.cat_features.resize(binned.n_features);
  if (eval != nullptr) {
    // An empty lookup-code vector is passed as null, so no lookup codes are extended for it.
    std::vector<uint16_t>* lookup = eval->lookup_codes.empty() ? nullptr : &eval->lookup_codes;
    append_virtual_bins(binned, eval->bins, lookup, eval->x, eval->n_rows, n_features);
  }
  if (env.debug && log) {
    log("[LTSO] registered " + std::to_string(accepted.size()) + " virtual features (raw " +
        std::to_string(n_features) + " -> n_features " + std::to_string(binned.n_features) +
        ")\n");
  }
}

}  // namespace varnolt
