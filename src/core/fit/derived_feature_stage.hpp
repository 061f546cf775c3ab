// derived_feature_stage.hpp: the fit stage around the derived-feature search: its inputs (columns,
// centred targets, an evaluation part from the evaluation set or an internal holdout), and the
// registration of the accepted features in the bins and the evaluation codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "derive/search.hpp"
#include "derive/search_env.hpp"
#include "options/model.hpp"

namespace varnolt {

// Rows of the internal holdout: row i is held out when the upper 32 bits of
// seed + i x 0x5851F42D4C957F2D (wrapping) are 0 mod 5. None (no split) below 160 rows, or when
// fewer than 64 training or 32 holdout rows result.
struct HoldoutRows {
  std::vector<std::size_t> train;
  std::vector<std::size_t> holdout;
};
std::optional<HoldoutRows> ltso_holdout_split(uint64_t seed, uint64_t n_rows);

// value - mean for "binary" and "regression"; any other task: 1 - mean where |value| < 0.5,
// -mean elsewhere.
std::vector<double> ltso_targets(std::string_view task, double mean,
                                 std::span<const double> values);

// One new column per input column holding the values at `rows`, in list order. A row past a
// column's end is a broken invariant.
std::vector<std::vector<double>> gather_columns(std::span<const std::vector<double>> columns,
                                                std::span<const std::size_t> rows);

// Columns of a row-major matrix; none when it does not hold exactly n_rows x width values.
std::optional<std::vector<std::vector<double>>> matrix_columns(std::span<const double> x,
                                                               uint64_t n_rows, uint64_t width);

// Registers one derived feature: codes the column (at most 31 edges from its finite values; with
// fewer than 2 finite values one edge 0.0 and every code 0) and appends it as a numeric feature
// with its definition. Sets `virtual_first_id` on the first registration. `n_raw_features` is
// unchanged. The column must hold n_rows values.
void register_derived_feature(BinnedData& binned, VirtualFeatureDef def,
                              std::span<const double> column);

// The stage (runs when `jit_ltso_enabled` is set and n_features >= 2; the search needs the task
// "binary" or "regression" and a numeric column). Registers the accepted features, extends
// `cat_features` to the new width and the evaluation codes (and lookup codes) by the new columns,
// and under `env.debug` writes the registration line through `log`.
void add_derived_features(VarnoltModel& model, BinnedData& binned, std::span<const double> x,
                          std::span<const double> y, uint64_t n_rows, uint64_t n_features,
                          EvalSet* eval, const LtsoEnvironment& env, const LtsoLog& log);

}  // namespace varnolt
