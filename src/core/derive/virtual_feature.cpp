// virtual_feature.cpp: evaluation of derived feature definitions on rows, on column sets, and their
// binning over a raw matrix.
#include "derive/virtual_feature.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "data/binned_data.hpp"
#include "platform/failure.hpp"

namespace varnolt {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Walsh sign: a value at the threshold counts as below.
inline double walsh_sign(double x, double t) { return x > t ? 1.0 : -1.0; }

// Statistic of the level equal to x (exact match, -0.0 == +0.0), else the default. The search is
// the fixed bisection below so that a list out of order still gives a defined answer.
inline double level_statistic(const std::vector<double>& levels, const std::vector<double>& stats,
                              double x, double fallback) {
  if (levels.empty()) return fallback;
  std::size_t base = 0;
  std::size_t size = levels.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!(levels[mid] > x)) base = mid;
    size -= half;
  }
  if (levels[base] == x && base < stats.size()) return stats[base];
  return fallback;
}

// The formula of each variant on already-read inputs; `get(c)` returns the input of column c.
// Inputs are validated (in range, missing handled) by the callers before the formula runs.
template <class Get>
double formula(const VirtualFeatureDef& def, Get&& get) {
  return std::visit(
      [&](const auto& d) -> double {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Identity>) {
          return get(d.column);
        } else if constexpr (std::is_same_v<T, Ratio>) {
          return get(d.i) / (std::fabs(get(d.j)) + d.eps_floor);
        } else if constexpr (std::is_same_v<T, Diff>) {
          return get(d.i) - get(d.j);
        } else if constexpr (std::is_same_v<T, Product>) {
          return get(d.i) * get(d.j);
        } else if constexpr (std::is_same_v<T, HingePos>) {
          const double v = get(d.i) - d.threshold;
          return v > 0.0 ? v : 0.0;
        } else if constexpr (std::is_same_v<T, HingeNeg>) {
          const double v = d.threshold - get(d.i);
          return v > 0.0 ? v : 0.0;
        } else if constexpr (std::is_same_v<T, GatedAbove>) {
          return get(d.gate_i) > d.threshold ? get(d.value_j) : 0.0;
        } else if constexpr (std::is_same_v<T, GatedBelow>) {
          return get(d.gate_i) <= d.threshold ? get(d.value_j) : 0.0;
        } else if constexpr (std::is_same_v<T, CatMeanBy> || std::is_same_v<T, CatStdBy>) {
          return level_statistic(d.levels, d.values, get(d.cat_j), d.default_value);
        } else if constexpr (std::is_same_v<T, CatDevBy>) {
          return get(d.num_i) - level_statistic(d.levels, d.means, get(d.cat_j), d.default_mean);
        } else if constexpr (std::is_same_v<T, Log1p>) {
          const double v = (get(d.i) - d.shift) + 1.0;
          return std::log(v > 1e-9 ? v : 1e-9);
        } else if constexpr (std::is_same_v<T, SqrtAbs>) {
          return std::sqrt(std::fabs(get(d.i)));
        } else if constexpr (std::is_same_v<T, Square>) {
          const double x = get(d.i);
          return x * x;
        } else if constexpr (std::is_same_v<T, Walsh2>) {
          return walsh_sign(get(d.i), d.threshold_i) * walsh_sign(get(d.j), d.threshold_j);
        } else {
          static_assert(std::is_same_v<T, Walsh3>);
          return walsh_sign(get(d.i), d.threshold_i) * walsh_sign(get(d.j), d.threshold_j) *
                 walsh_sign(get(d.k), d.threshold_k);
        }
      },
      def);
}

[[noreturn]] void column_out_of_range(const char* who, std::size_t c, std::size_t len) {
  internal_failure(std::string(who) + ": column index " + std::to_string(c) +
                   " out of range for length " + std::to_string(len));
}

}  // namespace

const char* virtual_feature_op_name(const VirtualFeatureDef& def) {
  return std::visit([](const auto& d) { return std::decay_t<decltype(d)>::kOpName; }, def);
}

double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row) {
  // Every input is checked before the formula: a NaN or an infinity anywhere gives NaN, even
  // behind a closed gate. Training codes such rows as missing (column evaluation and registration),
  // so prediction and evaluation rows must too, or they would leave the training rows' leaves.
  bool missing = false;
  for_each_virtual_input(def, [&](uint32_t c) {
    if (c >= row.size()) column_out_of_range("eval_virtual_feature", c, row.size());
    if (!std::isfinite(row[c])) missing = true;
    return true;
  });
  if (missing) return kNaN;
  return formula(def, [&](uint32_t c) { return row[c]; });
}

std::vector<double> eval_virtual_columns(const VirtualFeatureDef& def,
                                         std::span<const std::vector<double>> columns) {
  if (columns.empty() || columns[0].empty()) return {};
  const std::size_t n = columns[0].size();
  const bool identity = std::holds_alternative<Identity>(def);
  std::vector<double> out(n);
  for (std::size_t r = 0; r < n; ++r) {
    bool missing = false;
    for_each_virtual_input(def, [&](uint32_t c) {
      if (c >= columns.size()) column_out_of_range("eval_virtual_columns", c, columns.size());
      if (r >= columns[c].size()) column_out_of_range("eval_virtual_columns", r, columns[c].size());
      if (!std::isfinite(columns[c][r])) missing = true;
      return true;
    });
    // Column evaluation turns infinities into missing values too; Identity copies unchanged.
    if (missing && !identity) {
      out[r] = kNaN;
      continue;
    }
    out[r] = formula(def, [&](uint32_t c) { return columns[c][r]; });
  }
  return out;
}

void append_virtual_bins(const BinnedData& binned, std::vector<uint16_t>& codes,
                         std::vector<uint16_t>* second, std::span<const double> raw,
                         std::size_t n_rows, std::size_t width) {
  if (binned.virtual_defs.empty()) return;
  VARNOLT_CHECK(n_rows == 0 || raw.size() >= n_rows * width,
                "append_virtual_bins: raw matrix of length " + std::to_string(raw.size()) +
                    " is shorter than n_rows * width = " + std::to_string(n_rows * width));
  for (std::size_t k = 0; k < binned.virtual_defs.size(); ++k) {
    const uint64_t g = binned.virtual_first_id + k;
    VARNOLT_CHECK(g < binned.bin_edges.size(),
                  "append_virtual_bins: derived feature " + std::to_string(g) +
                      " has no edges (bin_edges length " + std::to_string(binned.bin_edges.size()) +
                      ")");
    const std::vector<double>& edges = binned.bin_edges[g];
    const VirtualFeatureDef& def = binned.virtual_defs[k];
    codes.reserve(codes.size() + n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double v = eval_virtual_feature(def, raw.subspan(r * width, width));
      codes.push_back(std::isfinite(v) ? numeric_code(edges, v) : kMissingCode);
    }
    if (second != nullptr) second->insert(second->end(), n_rows, 0);
  }
}

}  // namespace varnolt
