// margin_step_bound.hpp: keeps a tree whose values were estimated away from the model's own
// margins from carrying its rows past their optimum at those margins.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The rows a tree stands for and the loss's derivatives at the margins it is about to move.
struct MarginStepRows {
  // Each row as often as it counts; with `every_row` and an empty list, every training row once.
  std::span<const uint32_t> rows;
  bool every_row = false;
  // Every training row's leaf in this tree (complete), or empty: rows are routed.
  std::span<const int32_t> row_leaf;
  // Derivatives at the margins, weighted by the sample weights; one per training row.
  std::span<const double> grad;
  std::span<const double> hess;
  // Each row's partner under a pairwise loss (one per training row), or empty: rows stand alone.
  // A row's derivatives are those of its own pair's term, its partner's margin held; a node that
  // moves both ends leaves the term as it is, and one that moves only the partner moves it the
  // other way.
  std::span<const uint32_t> partner;
};

// With G and H a node's sums over its rows, the rows' optimum along a common move is their Newton
// optimum x* = -G / H, or under the log link (`log_link`, where H sums the means and H - G the
// labels) the exact log((H - G) / H): the Newton value of rows below their labels passes it. A
// node whose move `step` x value points the same way as x* keeps it up to x*; one pointing
// away, or at rows already at their optimum, takes no step. A leaf whose rows take
// outputs of their own (a lookup table, extra terms) is scaled as a whole by the factor in
// [0, 1] nearest its Newton optimum along those outputs. Split nodes are judged on their
// subtree's rows (pruned and soft walks stop there); under pairs on the rows whose own pair's
// term it moves. Sums are taken in fixed chunks merged in order: the thread count moves no bit.
// Returns whether any value changed.
bool bound_steps_at_margins(DecisionTree& tree, const BinnedData& binned,
                            const MarginStepRows& rows, double step, bool log_link);

}  // namespace varnolt
