// after_loop.hpp: the passes of the single-output loop over trees it has already built: the
// periodic backfit inside the round loop and, after the last round, leaf splitting, refinement
// with the collapse of weak splits, the keep test of linear leaf terms, the soft-routing bandwidth
// search and the per-category margin offsets.
#pragma once

#include "boost/round_setup.hpp"
#include "data/binned_data.hpp"
#include "options/model.hpp"

namespace varnolt {

// `refine_every` backfit at the end of a round that did not stop the loop: each tree's leaf values
// leave the training margins (a leaf's table and terms stay), get Newton values at the margins
// without them (sample weights, estimated from the rows whose weight counts; count shrink),
// scaled by the refinement's line search on the training loss (`refine_scale_factor`, weighted)
// capped at 1 (the tree's own step), times the empirical-Bayes factor of the trees before it, then
// the `refine_alpha` blend, the order hold and the rank centring; the tree comes back unless it would raise the training loss
// of the margins (`refined_loss`, weighted), in which case it stays as it was. DART's stored
// outputs follow, and the evaluation margins are rebuilt from the refitted trees. A tree the cut
// at the best tree count keeps is remembered as it was before its first refit after the best
// (run.best_kept).
void backfit_trees(BoostRun& run, VarnoltModel& model, const BinnedData& binned,
                   const BoostInputs& in);

// `n_leaf_splits` passes: each tree's leaves are offered one more split at the margins of all the
// other trees (prediction's margins: initial scores, each tree at its dropout weight), a new leaf
// keeping its parent's output and adding the tree's step times its Newton value's move from it
// (the leaf optimum under the Poisson loss), then one refinement pass, all on the loop's weighted
// objective. A split tree, or the refinement, that would raise the training loss (`refined_loss`,
// weighted) is undone.
void leaf_split_passes(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in);

// With `n_refine` > 0: that many refinement passes, undone when they leave the training loss
// above where the loop left it, then the collapse of weak splits within what the passes gained
// (collapse_refined_trees). With `leaf_linear` and an evaluation set the loop's trees come back
// too where, after the keep test of the leaf terms, they leave the training loss below the
// refined trees after it.
void refine_and_collapse(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in);

// With `leaf_linear` and an evaluation set: zeroes every tree's ramp, pair and quadratic slopes
// when the evaluation loss without them is no worse than with them plus a small margin.
void linear_terms_keep_test(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in);

// With `soft_leaf_bandwidth` != 0: chooses `soft_predict_bandwidth` among the candidates and
// leaves the trees refitted for it (or as they were when hard routing wins).
void soft_leaf_bandwidth_search(VarnoltModel& model, const BinnedData& binned,
                                const BoostInputs& in);

// Replaces `cat_offset_maps`; for "binary" with `cat_offset_smooth` and `cat_offset_passes`, fits
// a clamped Newton offset per categorical key on the final margins.
void fit_cat_offset_maps(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in);

}  // namespace varnolt
