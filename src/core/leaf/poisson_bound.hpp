// poisson_bound.hpp: the bound that keeps a "poisson" tree's step from carrying its rows past the
// point where their log-link loss is lowest.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The value a node of the log link keeps when its tree enters the margins at `step`. With t the
// gradient sum and H the hessian sum of the node's rows at those margins, the rows' regularised
// loss along a common move x is H e^x - (H - t) x + lam x^2 / 2, lowest at the root x* of
// H e^x - (H - t) + lam x = 0. A step up, x = step * value > 0, lands no higher than x*: cut to
// x* / step where it would pass it, to 0 where the rows sit at or above it already (x* <= 0; a
// value of conditioned gradients, or of other rows, can step up there). A step down that passes
// x* < 0 lands on it; one that moves the rows down from below their optimum stays, as every other
// value does. The bound only shortens a step, never turns it:
// a step up multiplies the rows' means without bound, a step down at most takes them to 0.
//
// From margins far below the labels the Newton value -t / (H + lam) is about r - 1 where x* is
// about log r (r the rows' labels over their means): a first tree carries its rows to about
// e^(step (r - 1)) / r times their labels, and each later tree takes back no more than its step.
// A Newton value of these same sums (any L2 term of at least lam, times any factor in [0, 1])
// never trips the bound downward, nor upward while step * value <= log(1 + value)
// (poisson_steps_within_log1p): an ordinary fit keeps its bits.
//
// With `foreign` (a value that is no Newton value of these sums: a value of reweighted
// gradients) a value that moves rows below x* further down takes no step either; such a value
// can point either way.
double poisson_step_bound(double t, double h, double lam, double step, double value,
                          bool foreign = false);

// What bound_poisson_tree reads of the rows a tree's values were estimated from.
struct PoissonBoundRows {
  // The rows, each as often as the estimate counted it; with `every_row` and an empty list, every
  // training row once.
  std::span<const uint32_t> rows;
  bool every_row = false;
  // The grower's leaf of every training row (-1 where it recorded none), or empty: rows are routed.
  std::span<const int32_t> row_leaf;
  // Gradients and hessians at the margins the bound judges, weighted as the estimate weighted them
  // (sample weights, bootstrap and sampling draws). Empty: taken from `y` and `margins`, each row
  // weighted by its sample weight.
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const double> y;
  std::span<const double> margins;
  std::optional<std::span<const double>> sample_weight;
  // The node values are no Newton values of these rows' sums, and may point away from their
  // optimum: values of gradients momentum or Adam conditioned. Such a value says nothing of how
  // far the optimum lies: it is held at the optimum itself, so that its step lands at `step` /
  // `share` of the way there at most, where a Newton value's step may land on it; and one that
  // moves rows below their optimum down takes no step (poisson_step_bound's `foreign`), nor does
  // a leaf whose own outputs (table, terms) raise its rows' loss from the start. Landing on the
  // optimum in one step took a tree's whole move at once wherever its rows sat far below: rows
  // the conditioning left behind were taken up in small groups, tree after tree, each a full
  // jump, and a held-out row among them took every jump (from 5 below, held-out rows ended up to
  // 250 times their labels while the training rows ended at theirs).
  bool conditioned = false;
  // The values stand for other rows (an honest tree's estimation rows) and are judged here on
  // every row they move. They too are held at these rows' optimum itself, a step that passes it
  // cut to land its learning rate's share of the way there; nothing else changes. A value pointing
  // away from their optimum keeps its step, since it is its own rows' estimate: zeroing such
  // values left most of an honest tree's leaves at 0 from the plain start, where their rows sit
  // near their optimum and its side is a coin toss. Landing the moved rows on their optimum in
  // one step instead held out worse: from 5 below 1.3-2.8 times the held-out deviance of this
  // rule (geometric means of ten draws each, honest_fraction 0.1 and 0.5, one and two trees a
  // round), 1.36 times on nine real-data fits from the plain start.
  bool moved_only = false;
  // Leaves with outputs of their own (lookup tables, extra terms) are held at their rows'
  // optimum, not their step, as foreign values are: under `max_delta_step`, which caps the plain
  // leaves beside them and not their cells or terms (bound_poisson_tree).
  bool hold_own_outputs = false;
  // Only the leaves with outputs of their own are judged; every other node keeps its value (the
  // loop's tree before a leaf correction, which leaves its plain values to the correction).
  bool own_outputs_only = false;
};

// Applies poisson_step_bound to every node the rows reach, split nodes by their subtree's rows
// (pruned and soft walks stop there, and the shrinkage steps read them). A leaf whose rows take
// outputs of their own (a lookup table, extra terms) is scaled as a whole, table and terms
// included, by the factor in (0, 1) that puts its rows where their loss along those outputs is
// lowest, when its full step passes that point (the regulariser taken on the rows'
// hessian-weighted mean square output, so that one output for all gives poisson_step_bound), and
// to 0 when its step raises that loss from the start while it moves some row up (with
// `conditioned`, whichever way it moves them; with `moved_only`, never). With
// `hold_own_outputs` the point is judged with the outputs taken in full (a round's 1/k undone,
// as a foreign value is held), so that the step takes the learning rate's share of the way: held
// at its step, each cell landed its rows on their optimum in one tree at any learning rate while
// the plain leaves beside it stepped within `max_delta_step`; the training rows climbed in
// whichever trees their cells jumped, and a held-out row met, tree after tree, cells of rows
// still far below it (from 5 below under a cap of 1, held-out means 1.35 to 1,910 times the
// labels, one row 7.6e5 times, while the training rows ended at theirs).
// A node no row reaches
// keeps its value (a leaf whose hessian sum is 0 has nothing to be judged by). Sums are taken
// in fixed chunks of the rows, merged in
// order: the thread count changes no bit. With `newton_values` (the node values are Newton values,
// times factors in [0, 1 / share], of the derivatives read here, summed over these rows or, for a
// split node, over part of them), a node whose value poisson_step_within_log1p clears is left
// alone: it cannot pass its optimum, and the sums here, taken in another order than the
// estimate's, must not move a value near 0 by their rounding. Returns whether any value changed.
bool bound_poisson_tree(DecisionTree& tree, const BinnedData& binned, const PoissonBoundRows& rows,
                        double lam, double step, bool newton_values = false, double share = 1.0);

// Whether every value of the tree passes poisson_step_within_log1p, so that a tree whose values
// are Newton values (times factors in [0, 1 / share]) of the very sums bound_poisson_tree would
// read cannot be bounded: then the pass over its rows can be skipped. False for a tree with lookup
// tables or extra terms, whose rows do not take its node values.
bool poisson_steps_within_log1p(const DecisionTree& tree, double step, double share = 1.0);

// Whether a value, a Newton value u of its rows' sums times factors in [0, 1 / share], stays
// short of their optimum at `step`: for u > 0, e^(step value) <= 1 + share value <= 1 + u keeps
// the loss's slope at the step below 0 (for any L2 term of the estimate at least the bound's).
// A Newton value below 0 falls short of its optimum (the rows' loss is steeper above it), so a
// step of it up to `share` cannot pass it.
inline bool poisson_step_within_log1p(double value, double step, double share = 1.0) {
  if (value > 0.0) return step * value <= std::log1p(share * value);
  return !(value < 0.0) || step <= share;
}

}  // namespace varnolt
