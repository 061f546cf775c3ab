// cfe_residual.hpp: the residual-evidence column: how much the categorical tuples explain of what a
// small out-of-fold boosted model of the other features leaves unexplained.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"

namespace varnolt {

// Folds of the residual models: max2(v) = 2 below 3, F = min(max2(min(max2(cfe_folds), n / 8)),
// 16).
std::size_t cfe_residual_fold_count(uint64_t cfe_folds, std::size_t n_rows);

// Fills `cfe_resid_tables` and `cfe_resid_prior` and returns the training column, or nothing when
// the stage does not apply (no rounds or tuples, fewer than 80 rows, a task other than
// "regression" and "binary"). x: n_rows x n_features raw rows; binned: the training bins so far,
// whose gain unit each residual tree sets to the dispersion of its gradients where a rule reads
// it.
std::optional<std::vector<double>> fit_cfe_residual(VarnoltModel& model, BinnedData& binned,
                                                    std::span<const double> x,
                                                    std::span<const double> y, std::size_t n_rows,
                                                    std::size_t n_features);

}  // namespace varnolt
