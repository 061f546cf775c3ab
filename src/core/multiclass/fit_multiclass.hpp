// fit_multiclass.hpp: `fit_multiclass`, the round loop of the "multiclass" task: softmax over K
// margins per row, the round's trees, multiclass log-loss, early stopping and the cut to the best
// round. The fit pipeline calls it in place of the single-output loop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "platform/stop.hpp"

namespace varnolt {

// Trains the multiclass ensemble into `model` on the binned training matrix (`n_classes`,
// `multiclass_trees_per_class`, `multiclass_tree_lr_scale`, `trees`, `dart_tree_weights`,
// `tree_in_sample`, `val_losses`, `best_round`). The caller has stored `class_base_scores`,
// emptied `trees`, `tree_in_sample` and `val_losses`, and checked every length: labels hold at
// least n_rows values, init_score n_rows x K and eval_init_score eval->n_rows x K, K = 1 + the
// largest class of the labels. Labels are checked here as check_multiclass_labels states
// (ValueError before any work); the pipeline should run that check before binning. `eval` may be
// null. Builds the row-major copy of the training codes. Runs on the calling thread and uses the
// pool it is called in for the growers' parallel loops. `fob_debug` writes the fold-ordered debug
// lines (VNT_DEBUG_FOB, read by the caller before the fit left its thread). `stop` is polled
// before every round and tree and between the passes over the built trees (Interrupted).
void fit_multiclass(VarnoltModel& model, BinnedData& binned, std::span<const double> labels,
                    uint64_t n_rows, uint64_t n_features, uint64_t n_rounds, const EvalSet* eval,
                    std::optional<std::span<const double>> init_score,
                    std::optional<std::span<const double>> eval_init_score,
                    bool fob_debug = false, StopToken stop = {});

// Whether a value of `VNT_DEBUG_FOB` (nullptr = unset) asks for the fold-ordered debug lines: set
// to any valid UTF-8 text, the empty string included.
bool fob_debug_switch_from(const char* value);

}  // namespace varnolt
