// chain_factors.hpp: per-node record of what the leaf chain did to a tree's values, for the
// leave-one-out margin update, which recomputes each sampled row's output from the gradients and
// would otherwise miss every factor, clamp and shrink the chain applied to the stored tree.
#pragma once

#include <span>
#include <vector>

#include "tree/decision_tree.hpp"

namespace varnolt {

// Each node's chain, seen as a map of the value it started from: x -> anchor + slope * x. The
// leave-one-out update passes its recomputed output through that map. Whole-tree factors scale
// both parts, a clamp pins the value (slope 0), the shrink toward the parent keeps part u of the
// departure (slope u). A node the chain left alone keeps exactly slope 1 and anchor 0, so its
// outputs keep their plain bits.
//
// A caller that applies none of the skipped steps itself (the out-of-fold values of fold-ordered
// boosting) takes x -> anchor + slope * skipped * x instead: every step after a skip is affine
// in the value with a slope of its own, so a skipped factor r would have scaled the slope by r
// and left the anchor as it is.
struct ChainFactors {
  std::vector<double> mark;     // node values at the last mark
  std::vector<double> slope;    // one per node; empty before the trace starts
  std::vector<double> anchor;   // one per node
  std::vector<double> skipped;  // one per node: the product of the skipped steps' factors
};

// Every call below does nothing when `f` is null: the chain traces only for the leave-one-out
// update and for fold-ordered boosting.

// Starts (or restarts) the trace at the tree's current values: slope 1, anchor 0.
void start_chain_factors(ChainFactors* f, const DecisionTree& tree);

// Folds the stretch since the last mark as a factor per node and marks again: ratio 1 when the
// value did not change, else now / marked, or 0 when the marked value is 0 or the ratio is not
// finite. Used for whole-tree factors and for any step that re-estimates a value.
void fold_chain_factors(ChainFactors* f, const DecisionTree& tree);

// Folds a clamp: every node whose value changed is pinned at its new value.
void fold_clamped_chain_factors(ChainFactors* f, const DecisionTree& tree);

// Folds the shrink toward the parent: a node's new value is b + (t - b) * u with t its old value
// and b its parent's new value, so u = (new - b) / (t - b) is its slope. A node without a parent
// or whose u is not finite folds as a factor.
void fold_parent_shrink_chain_factors(ChainFactors* f, const DecisionTree& tree);

// Folds a step that adds to a node's value what the value itself does not decide (a leaf
// expert's intercept in place of the Newton value): every node whose value changed keeps its
// slope and takes the change into its anchor. A ratio would scale a copy's own estimate by
// intercept / value, which has no bound when the value is near 0.
void fold_additive_chain_factors(ChainFactors* f, const DecisionTree& tree);

// Runs `replace`, a step that re-estimates node values by a rule of its own (a robust estimator,
// a leaf model's intercept in place of the Newton value), and traces it as an additive change:
// what came before is folded as factors first, then each replaced value moves its node's anchor.
// The leave-one-out output of such a node is the replaced value less the row's own share of the
// Newton value, so its distance from the stored value stays that of a plain leaf. A ratio would
// scale that share by new / old, which has no bound when the old value is near 0.
template <class Step>
void trace_replaced_values(ChainFactors* f, const DecisionTree& tree, Step&& replace) {
  fold_chain_factors(f, tree);
  replace();
  fold_additive_chain_factors(f, tree);
}

// Pins every leaf at its current value, moved or not.
void pin_leaf_chain_factors(ChainFactors* f, const DecisionTree& tree);

// Runs `estimate`, a robust re-estimate of node values (a median, a clipped or trimmed Newton
// step, their blends), and pins every node it moved at its new value, as a clamp does: the
// leave-one-out output of such a node is its stored value. A robust estimator bounds each row's
// influence on the value by construction (a trimmed row has none, a median moves by at most one
// order statistic when a row leaves, a clipped step by at most its band), while the recomputed
// Newton value carries the row's full Newton influence; any map of it puts that influence back.
// The ratio robust / Newton scales it without bound when the Newton value is near 0, and an
// additive map takes it off a value it never entered: either leaves the loop's margins apart from
// the stored model, and the loop refits the gap round after round.
// With `every_leaf` (estimates held between 0 and the Newton value) every leaf is pinned, also one
// whose estimate came out equal to its value before: a leaf whose gradients sum to exactly 0
// keeps 0, and whether it is pinned must not hang on that.
template <class Step>
void trace_robust_values(ChainFactors* f, const DecisionTree& tree, bool every_leaf,
                         Step&& estimate) {
  fold_chain_factors(f, tree);
  estimate();
  if (every_leaf) {
    pin_leaf_chain_factors(f, tree);
  } else {
    fold_clamped_chain_factors(f, tree);
  }
}

// Folds a step that keeps part u of each moved node's value and adds a part its rows do not
// decide (sibling smoothing: a leaf keeps 1 - t of its value and takes t of its sibling's):
// new = c + u * old, so y -> c + u * y with c = new - u * marked. A ratio would scale a row's
// own estimate by new / old, which has no bound when the old value is near 0.
void fold_kept_chain_factors(ChainFactors* f, const DecisionTree& tree, double u);

// Marks the current values after steps the leave-one-out update applies to its own output (the
// count shrink, the class-tree scale): only the anchor takes their factor; `skipped` keeps it.
void skip_chain_factors(ChainFactors* f, const DecisionTree& tree);

// Multiplies every slope by x (a whole-tree factor applied before the trace started).
void scale_chain_factors(ChainFactors* f, double x);

// Per node, slope x skipped: the slopes of the map that includes the skipped steps. Empty when
// the trace never started.
std::vector<double> slopes_with_skipped(std::span<const double> slope,
                                        std::span<const double> skipped);
inline std::vector<double> slopes_with_skipped(const ChainFactors& f) {
  return slopes_with_skipped(f.slope, f.skipped);
}

}  // namespace varnolt
