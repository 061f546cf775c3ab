// fold_ordered.hpp: fold-ordered boosting. The training rows are dealt into F folds once per run;
// copy f of the margins is a model of the rows outside fold f, kept on every row, and each tree is
// grown on the gradients of each row's own-fold copy, so no row's label enters the margin its
// split gradient is taken at. The stored tree's values are estimated from the gradients at the
// stored margins: the ordinary margins (evaluation, the stored ensemble) then correct their own
// errors as in plain boosting. The growers score their splits by what the copies'
// out-of-fold values do to their own fold's rows (split/fold_split.hpp): by the plain gain of the
// own-fold gradients the loop locks on one tree the copies have already fitted. Values taken from
// the own-fold gradients instead would add, every round, the leaf means of out-of-fold residuals,
// which no copy ever brings to zero, and the stored model would drift from the copies without
// bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/fold_split.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Copy f moves by leaf values taken from its own gradients on the other folds' rows, on every row,
// so that it corrects its own errors: a copy moved by the other copies' gradients drifts apart from
// them round after round and the held-out error grows without bound.
struct FoldState {
  uint64_t fold_count = 0;           // F in 2 .. 16
  std::vector<uint8_t> fold_of_row;  // per training row, in 0 .. F - 1
  std::vector<double> copies;        // F x n: entry (f, i) at f * n + i
  std::vector<double> own_margins;   // per training row i: copy fold_of_row[i] at row i
  // F x n, entry (f, i) at f * n + i: the round's gradients and hessians under every copy, for
  // tasks whose gradients are not taken row by row (pack_fold_copies packs them); the others
  // pack a stretch of rows at a time and leave these empty.
  std::vector<double> copy_grad;
  std::vector<double> copy_hess;
  std::vector<double> model_grad;    // per training row: the gradient at the stored margins
  std::vector<double> model_hess;    // and its hessian
  // The copies' gradients and hessians packed by row (split/fold_split.hpp), read by the split
  // score's histograms and the copies' correction, and each row's own-pair channel there.
  FoldPack split_pack;
  std::vector<uint8_t> own_channel;
  // One hessian channel for every copy (the pack's layout): every row's hessian is the same under
  // every copy.
  bool shared_hessian = false;
  // Whether they were in the last round (the copies start equal): the next pack's first layout.
  bool hessians_agreed = true;
  // Scratch: the training margins before the leaf correction of the tree being added.
  std::vector<double> before_correction;
};

// Whether fold-ordered boosting runs: `fold_ordered` >= 2, not "multiclass", no out-of-bag state,
// no negative-correlation mixing or tree dropout, at least 4 x `fold_ordered` rows, and new trees
// enter the margins the ordinary way (`leave_one_out_update` false: the leave-one-out update
// applies no fold correction, so the own-fold margins would never move).
bool fold_ordered_active(const VarnoltModel& model, uint64_t n_rows, bool out_of_bag_state,
                         bool leave_one_out_update);

// Deals the folds from a stream of its own (`seed` + 77178) and starts every copy at the start
// margins. F = max(2, min(n_rows / 2, `fold_ordered`)).
FoldState setup_folds(const VarnoltModel& model, std::span<const double> start_margins);

// The task's gradients and hessians at every copy's margins (folds.copy_grad, folds.copy_hess)
// and at the stored `margins` (folds.model_grad, folds.model_hess, from which the stored tree's
// values are estimated), times the sample weights when given, the copies' packed by row for the
// split score and the correction (folds.split_pack, folds.own_channel).
void fold_copy_gradients(const VarnoltModel& model, std::span<const double> y,
                         std::span<const double> margins,
                         std::optional<std::span<const double>> sample_weight, FoldState& folds);

// Packs copy_grad and copy_hess into split_pack and own_channel, the layout shared where every
// row's hessian is the same under every copy.
void pack_fold_copies(FoldState& folds);

// The split score's view of the round's packed copies, for trees that split on a criterion's own
// values (`on_criterion`) or on the own-fold gradients.
FoldSplitInputs fold_split_view(const FoldState& folds, bool on_criterion);

// After a tree entered the margins with `scale`: copy f moves on every row by the leaf value of
// the row's node estimated from copy f's gradients without the rows of fold f,
// x = -(G_f - G_f,in) / (H_f - H_f,in + lambda), when H_f - H_f,in > 1e-10 and that plus
// lambda > 1e-10, passed through the node's chain map (anchor + slope * x: what the leaf chain
// did to the stored value, every step included; none when the spans are empty), plus what
// prediction adds to the row beyond the node value (training_leaf_excess), times `scale`;
// the sums run in row order. Then every row's own-fold margin is read again. `row_leaf` (one
// entry per training row, -1 unknown) saves routing the rows again.
// An honest tree's stored values come from its estimation rows alone: given them, the sums run
// over the estimation rows outside fold f (each as often as listed), with the L2 term weighed up
// by max(10 / m, 1) for m such rows, as the stored estimate does; rows that shaped the tree then
// never enter a copy's value.
void apply_fold_leaf_correction(const DecisionTree& tree, const BinnedData& binned,
                                FoldState& folds, double lambda, double scale,
                                std::span<const int32_t> row_leaf,
                                std::span<const double> chain_slope = {},
                                std::span<const double> chain_anchor = {},
                                std::span<const uint32_t> estimation_rows = {});

// Moves every copy, on every training row, by what the leaf correction moved the model's margins
// (from `folds.before_correction` to `margins`): the copies hold the stored trees as the model does.
void follow_leaf_correction(FoldState& folds, std::span<const double> margins);

}  // namespace varnolt
