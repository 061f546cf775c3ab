// fold_ordered.hpp: fold-ordered boosting. The training rows are dealt into F folds once per run;
// each row keeps an own-fold margin that moves, after every tree, by the tree's leaf value
// re-estimated without the rows of its fold, and the round's gradients are taken from those
// margins. The ordinary margins (evaluation, the stored ensemble) move by the real leaf values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Only a row's own copy of the margins is ever read, so one value per row is kept.
struct FoldState {
  uint64_t fold_count = 0;           // F in 2 .. 16
  std::vector<uint8_t> fold_of_row;  // per training row, in 0 .. F - 1
  std::vector<double> own_margins;   // per training row: its own-fold margin
};

// Whether fold-ordered boosting runs: `fold_ordered` >= 2, not "multiclass", no out-of-bag state,
// no negative-correlation mixing or tree dropout, at least 4 x `fold_ordered` rows, and new trees
// enter the margins the ordinary way (`leave_one_out_update` false: the leave-one-out update
// applies no fold correction, so the own-fold margins would never move).
bool fold_ordered_active(const VarnoltModel& model, uint64_t n_rows, bool out_of_bag_state,
                         bool leave_one_out_update);

// Deals the folds from a stream of its own (`seed` + 77178) and starts every own-fold margin at
// the start margins. F = max(2, min(n_rows / 2, `fold_ordered`)).
FoldState setup_folds(const VarnoltModel& model, std::span<const double> start_margins);

// After a tree entered the margins with `scale`: every row's own-fold margin moves by the leaf
// value of its node estimated without the rows of its fold, -(G - G_fold) / (H - H_fold + lambda)
// x scale, when H - H_fold > 1e-10 and that plus lambda > 1e-10. Every training row takes part.
// `row_leaf` (one entry per training row, -1 unknown) saves routing the rows again.
void apply_fold_leaf_correction(const DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> grad, std::span<const double> hess,
                                FoldState& folds, double lambda, double scale,
                                std::span<const int32_t> row_leaf);

}  // namespace varnolt
