// boost_loop.hpp: `fit_boosting`, the round loop of the single-output tasks ("regression",
// "binary", "poisson", "rank"). The fit pipeline calls it once per fit, after binning, the base
// score and the vertical prior, with the learned state of the model emptied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/eval_set.hpp"
#include "boost/round_setup.hpp"
#include "data/binned_data.hpp"
#include "options/model.hpp"

namespace varnolt {

// Trains the ensemble into `model` (trees, dart_tree_weights, val_losses, best_round, ...) on the
// binned training matrix. y, init_score and sample_weight hold n_rows values, x_raw holds
// n_rows * n_raw_columns values (row-major) and `binned` is the matrix of these rows; a shorter
// input is a broken invariant. `binned` may gain the score column of `self_score_splits`.
// `eval` (may be null) is the evaluation set coded with the training edges.
// Runs on the calling thread and uses the pool it is called in for its parallel loops. `stop` is
// polled before every round and tree and between the passes over the built trees (Interrupted).
void fit_boosting(VarnoltModel& model, BinnedData& binned, std::span<const double> y,
                  uint64_t n_rows, uint64_t n_features, uint64_t n_rounds, const EvalSet* eval,
                  std::span<const double> x_raw, uint64_t n_raw_columns,
                  std::optional<std::span<const double>> init_score,
                  std::optional<std::span<const double>> eval_init_score,
                  std::optional<std::span<const double>> sample_weight, StopToken stop = {});

// The round loop of fit_boosting on a run that setup_run prepared, without the passes that end
// the run: afterwards `run.margins` holds the training margins the rounds left.
void run_rounds(BoostRun& run, VarnoltModel& model, BinnedData& binned, const BoostInputs& in);

}  // namespace varnolt
