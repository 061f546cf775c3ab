// shared_trees.hpp: rounds of shared multi-output trees: T structures grown once from all K
// classes' gradients, each copied K times with per-class (or coupled) leaf values; and the ordered
// multi-output folds, whose F x T structures each learn from the rows outside one fold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/binned_data.hpp"
#include "multiclass/multiclass_run.hpp"
#include "options/model.hpp"

namespace varnolt {

// Depth limit, L2 penalty and grower flags of item j of T in a shared round: the main-effect item
// (depth-wise, max(1, min(main_effect_depth, max_depth))), with `hetero_trees` and T >= 3 the
// shallower, stiffer contrast-policy item (j mod 3 = 1) and the deeper, looser depth-wise item
// (j mod 3 = 2), else the round's policy. Random thresholds only with `prob_avg`.
struct SharedItemShape {
  std::size_t depth = 0;
  double lambda = 0.0;
  bool oblivious = false;
  bool extra_trees = false;
  bool adaptive = false;
};
SharedItemShape shared_item_shape(const VarnoltModel& model, uint64_t j, uint64_t t_count,
                                  bool main_effect);

// Round r of the shared multi-output path: appends K x T trees (class 0's copies of the T
// structures first), moves run.margins and run.eval_margins.
void grow_shared_round(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                       uint64_t round);

// Round r of the ordered multi-output folds: appends K x F x T trees (class 0's copies of the F x T
// slots first). The structures grow on the own-fold gradients (run.probs); a slot of fold f takes
// its class values from copy f's gradients (run.ordered_probs). Moves run.margins and
// run.eval_margins by learning_rate / F and copy f (run.ordered_margins) on every row by
// learning_rate.
void grow_ordered_round(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                        uint64_t round);

}  // namespace varnolt
