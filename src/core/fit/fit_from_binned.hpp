// fit_from_binned.hpp: the training driver behind `fit_binned`: training from bins cached in a
// dataset, with the learned state reset, base scores, the vertical prior and the loop of the task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "fit/fit_environment.hpp"
#include "options/model.hpp"

namespace varnolt {

// Empties every learned field a fit over cached bins rebuilds (no derived input column survives,
// so prediction appends none).
void reset_learned_state_for_binned_fit(VarnoltModel& model);

// Trains `model` from `bins` (taken over; its split settings already carry the model's options),
// labels y (n_rows), the raw row-major matrix x (n_rows x n_features_raw) and the dataset's
// evaluation set (every field filled) or null. init_score holds n_rows x K values, sample_weight
// n_rows; the caller checked them and n_rows > 0. Runs inside the call's pool. `env` is what the
// fit takes from the process environment, read by the caller before the fit left its thread.
void fit_from_binned(VarnoltModel& model, BinnedData bins, std::span<const double> y,
                     uint64_t n_rows, std::span<const double> x, uint64_t n_features_raw,
                     uint64_t n_rounds, const EvalSet* eval,
                     std::optional<std::span<const double>> init_score,
                     std::optional<std::span<const double>> sample_weight,
                     const FitEnvironment& env = {});

}  // namespace varnolt
