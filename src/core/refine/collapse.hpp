// collapse.hpp: turning splits whose two leaves barely differ back into leaves, after the
// refinement passes have moved the leaf values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Walks the subtree of `node` children before parent and turns every inner node whose two
// children are leaves (from the start or after their own collapse) into a leaf when
// (vL - vR)^2 / max(1/(lambda + hR) + 1/(lambda + hL), 1e-12) <= threshold, with h the children's
// `node_h_sum`. A split over a leaf with a lookup table or a non-zero ramp, leaf-pair or quadratic
// term stays: such a leaf's value is not its output. The new leaf takes the hessian-weighted mean
// of the two values. Nodes are never
// removed: the old children stay in every array, unreferenced. Returns whether `node` is a leaf
// afterwards (true also for an index beyond the tree).
bool collapse_weak_splits(DecisionTree& tree, uint64_t node, double lambda, double threshold);

// The penalty both training loops pass: lambda = max(`lambda_reg`, 1e-12), NaN ignored.
double collapse_lambda(const VarnoltModel& model);
// The threshold min(max(`gamma`, 0) + 4 * `split_pessimism` + 0.75, 4.0), NaN gamma counting as 0.
// The loops group the sum differently, which shows in the last bits: the single-output loop adds
// (4 * `split_pessimism` + 0.75) to max(`gamma`, 0), the multiclass loop adds from the left.
double collapse_threshold(const VarnoltModel& model);
double collapse_threshold_multiclass(const VarnoltModel& model);

// The training rows the collapse after the refinement passes is judged on, as the refinement sees
// them: the first n rows of the binned matrix, their labels (for "multiclass" each row's class),
// the margins they start from (n values, n x K for "multiclass": the fit's initial scores) and the
// fit's sample weights (the single-output tasks; a weight counts as row_weight reads it).
struct RefinedRows {
  std::span<const double> y;
  std::size_t n = 0;
  std::size_t n_classes = 1;  // K for "multiclass", 1 for the single-output tasks
  std::span<const uint64_t> classes;  // "multiclass" only: n classes below K
  std::optional<std::span<const double>> start;
  std::optional<std::span<const double>> weights;
  // An estimated Huber threshold (`huber_delta` < 0) as objective_huber_delta resolved it once
  // for every margin the caller compares.
  double huber_delta = 0.0;
};

// The ensemble's training margins over `rows` (n values, or n x K row after row), each as
// prediction gives it, and the loss of the loop's weighted objective (`ObjectiveLoss`: class
// weights, focal factor, Huber form, label smoothing) summed over them, each row's term times its
// sample weight.
struct RefinedFit {
  std::vector<double> margins;
  double loss = 0.0;
};
RefinedFit refined_fit(const VarnoltModel& model, const BinnedData& binned,
                       const RefinedRows& rows);
// The loss alone, at margins the caller has.
double refined_loss(const VarnoltModel& model, const RefinedRows& rows,
                    std::span<const double> margins);

// The end of the refinement passes, over `refined`, the margins of the refined trees when the
// caller has them (empty: computed here). With `loop_trees` (the trees as the loop left them,
// `before` their fit), a refinement that left the training loss above `before.loss` is undone
// first, the trees copied back from `loop_trees`: its scale factor stops at 2, so a refitted tree
// enters the margins with at most twice the learning rate times its leaves' Newton values, and a
// tree whose part no other tree holds gives some of it up. Then the collapse of weak splits. Its statistic counts in units of the noise of one unit
// of hessian: exactly 1 where the hessian is the variance of the gradient (logistic, Poisson,
// pairwise and softmax losses), while under squared error the noise is the residuals' own
// variance, which a late, nearly fitted ensemble drives far below 1 while its splits keep their
// weight; under squared error the threshold is therefore scaled by the weighted mean squared
// residual at the refined margins. A collapse gives up training loss: the trees are collapsed in
// order, and a tree keeps its collapse only while the loss stays at or below `before.loss`, or at
// or below the refined loss where the refinement raised it. A collapsed ranking tree is centred
// again (`center_rank_tree`). Sums run in chunks fixed by n alone.
void collapse_refined_trees(VarnoltModel& model, const BinnedData& binned,
                            const RefinedRows& rows, double threshold, const RefinedFit& before,
                            std::vector<double> refined = {},
                            const std::vector<DecisionTree>* loop_trees = nullptr);

}  // namespace varnolt
