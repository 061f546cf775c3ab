// stored_values.hpp: the one exit every value a tree stores passes on its way into the margins:
// the loop's chain (serial and parallel items, every kind of value), the leaf-correction refits,
// the backfit's refits and the trees the leaf splits and the refinement leave hand their values
// here with the rows each stands for.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "leaf/poisson_bound.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// A tree's values as they are about to move rows.
struct StoredValues {
  // The rows the values stand for (estimated from, or refitted on), with their derivatives and
  // whether gradient conditioning made them (PoissonBoundRows).
  PoissonBoundRows rows;
  // Rows the tree moves besides those (an honest tree's split rows): no step passes their
  // optimum either, but a value pointing away from it keeps its step. Empty, or the very list of
  // `rows.rows`, where the tree moves no other rows.
  std::span<const uint32_t> moved_rows;
  // The node values are Newton values, times factors in [0, 1 / share], of the very sums read
  // over `rows`: a tree whose every value stays within log(1 + value) of its step is left alone.
  bool newton = false;
  double lambda = 0.0;
  // The step the tree enters the margins at, with a round's 1/k undone (`share` = k).
  double step = 0.0;
  double share = 1.0;
  // Under `max_delta_step` a tree's tables and terms are held at their rows' optimum, so that a
  // tree takes its learning rate's share of the way as the capped leaves beside it do. A refit
  // from the margins of every other tree (the passes after the loop, the backfit) stands for the
  // whole of what remains of its rows' way: held so, each refit took another share off every
  // tree, and from 5 below a backfit every 5 rounds ended with the training rows at 0.58 of their
  // labels. Such values are bounded at their step instead (`hold_under_cap` false).
  bool hold_under_cap = true;
};

// Under the log link ("poisson"), bounds every value of the tree (leaf and split values, lookup
// cells and defaults, extra terms) so that no step carries the rows a value stands for, or the
// other rows it moves, past their optimum (bound_poisson_tree); a no-op for the other tasks,
// whose losses have no such runaway. `max_delta_step` is the caller's clamp before this: it clamps
// values only, never tables or terms. Returns whether any value changed.
bool settle_stored_values(const VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                          const StoredValues& values);

}  // namespace varnolt
