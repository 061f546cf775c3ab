// stored_values.cpp: the one exit of a tree's values.
#include "leaf/stored_values.hpp"

namespace varnolt {

bool settle_stored_values(const VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                          const StoredValues& values) {
  if (model.task != "poisson") return false;
  // A Newton value of these sums within log(1 + value) of its step cannot pass its optimum: an
  // ordinary fit pays no pass over its rows and keeps its bits.
  if (values.newton && poisson_steps_within_log1p(tree, values.step, values.share)) return false;
  // The cap holds the plain leaves to small steps and not the tables and terms beside them, which
  // are held at their rows' optimum instead (PoissonBoundRows::hold_own_outputs), as they are
  // wherever the caller asks for it.
  PoissonBoundRows rows = values.rows;
  rows.hold_own_outputs =
      rows.hold_own_outputs || (values.hold_under_cap && model.max_delta_step > 0.0);
  bool changed =
      bound_poisson_tree(tree, binned, rows, values.lambda, values.step, values.newton, values.share);
  // A tree that moves no rows besides its own hands over their very list (moved_rows). Equally
  // long lists can be other rows: an out-of-sample honest tree's sample and the rows it left out,
  // on an even count of rows.
  if (!values.moved_rows.empty() && values.moved_rows.data() != values.rows.rows.data()) {
    PoissonBoundRows moved = rows;
    moved.rows = values.moved_rows;
    moved.every_row = false;
    moved.moved_only = true;
    changed = bound_poisson_tree(tree, binned, moved, values.lambda, values.step, false,
                                 values.share) ||
              changed;
  }
  return changed;
}

}  // namespace varnolt
