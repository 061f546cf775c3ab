// refine_multiclass.hpp: backfitting refinement of a finished multiclass ensemble: every tree's
// leaves (and, with `leaf_linear`, their ramps) re-estimated against the softmax loss of all the
// other trees, blended into the old values by `refine_alpha`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "platform/stop.hpp"

namespace varnolt {

// `passes` passes over the trees in index order (tree i serves class
// (i / max(multiclass_trees_per_class, 1)) mod K). The margins start at `init_scores` (n x K)
// when given, else at `class_base_scores` when it holds K entries, else 0, plus every tree's value
// as prediction gives it (refine_start_class_margins); each tree is refined against the margins of
// all the trees before and after it. Only a leaf's value and, with the ramp, its ramp are
// re-estimated: a lookup leaf is left as it is, and its table's value, like any term the passes do
// not refit, stays in the margins. The refitted tree (Newton values and ramps) enters the margins
// at its step (learning_rate x multiclass_tree_lr_scale x its weight; a tree with step 0 is left
// as it is) times one scale a in [0, 2]: up to five Newton steps from a = 1 on the log-loss of the
// rows outside the tree's in-sample set, after the `refine_alpha` blend with the old values, which
// then takes a x new; then the order hold. A refitted tree stays only when it does not raise the
// training loss of the loop's weighted objective (`ObjectiveLoss`: class weights, label smoothing)
// at the margins (all rows, prediction's outputs before and after); otherwise it goes back to what
// it was, so no pass raises the training loss. With `leaf_linear` and a numeric feature, every tree first gets
// one ramp slot per numeric feature per node, in list order, its old slopes moved to the slots of
// their features (layout step, run even for 0 passes). labels: at least n; K >= 1; every tree has
// nodes. `stop` is polled before every pass.
void refine_ensemble_multiclass(VarnoltModel& model, const BinnedData& binned,
                                std::span<const double> labels, uint64_t n, uint64_t K,
                                uint64_t passes,
                                std::optional<std::span<const double>> init_scores = std::nullopt,
                                StopToken stop = {});

}  // namespace varnolt
