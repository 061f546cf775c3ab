// ensemble_passes.hpp: the multiclass loop's passes over trees it has already grown: backfitting
// every `refine_every` rounds, and after the loop the leaf-splitting passes (`n_leaf_splits`) and
// the final refinement with the collapse of weak splits (`n_refine`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "multiclass/multiclass_run.hpp"
#include "options/model.hpp"
#include "platform/stop.hpp"

namespace varnolt {

// Each tree in order, against the training margins of all the others: its contribution leaves
// run.margins, the softmax of the rest gives its class's gradient (label smoothing and class
// weights as in a round), `newton_refit_leaves` on every row refits it (then the count shrink of
// ordered boosting), the refitted values are scaled by the single-output backfit's line search
// (`loop_refit_scale_factor` on the class's logit against the others: at most the tree's own
// step), times the empirical-Bayes factor of the trees before it, blended into the old by
// `refine_alpha` and held in order, and the changed contribution goes back; a tree whose refit
// would raise the training loss of the margins (the loop's weighted objective,
// `ObjectiveLoss::softmax_change`) stays as it was. Only the training margins move. A tree the cut at the best tree count keeps is
// remembered as it was before its first refit after the best (run.best_kept).
void backfit_pass(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned);

// After the loop: `n_leaf_splits` times, every tree's leaves are split where the softmax gradient
// of the other trees supports it (margins from `class_base_scores`) and one refinement pass
// follows, the pass undone when it leaves the training loss of prediction higher; then, with `n_refine` > 0, `n_refine` refinement passes and the collapse of weak
// splits of every tree, within what the passes gained on the training loss
// (collapse_refined_trees). The refinement starts from `init_scores` when the fit was given them.
// `stop` is polled before every pass.
void passes_after_loop(VarnoltModel& model, const BinnedData& binned,
                       std::span<const double> labels, uint64_t n, uint64_t K,
                       std::optional<std::span<const double>> init_scores, StopToken stop = {});

}  // namespace varnolt
