// dart.hpp: dropout of trees during boosting. At the start of a round each tree already in the
// ensemble may be dropped; the dropped trees leave the training margins, the round's new trees
// get a weight that stands in for them, and afterwards they come back scaled down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "options/model.hpp"
#include "platform/rng.hpp"

namespace varnolt {

struct DartState {
  // Every tree's unscaled value on every training row, in the order of `trees` (kept only while
  // `dart_rate` > 0): a drop or a put-back is then one pass over the rows, not a tree walk.
  std::vector<std::vector<double>> tree_predictions;
  // The same on every evaluation row (kept only while `dart_rate` > 0 with an evaluation set): a
  // put-back moves a tree's share of the evaluation margins in one pass as well, so the cost of a
  // round does not grow with the number of trees walked.
  std::vector<std::vector<double>> eval_predictions;
  std::vector<std::size_t> dropped;  // this round's dropped trees, ascending
  double new_tree_weight = 1.0;      // weight of every tree the round grows
  std::vector<double> scales;        // scratch: the dropped trees' scales on the training rows
  std::vector<double> eval_scales;   // scratch: and their weight changes on the evaluation rows
};

// Drop step of a round with `dart_rate` > 0: one draw per existing tree, in order (the round's
// first draws); every dropped tree leaves `margins` with its current weight. Sets the round's
// new-tree weight. Returns true when at least one tree was dropped.
bool dart_drop(DartState& state, Rng& rng, const VarnoltModel& model, std::span<double> margins);

// Put-back after the round's trees are in: each dropped tree's weight shrinks by k/(k+1), then
// the tree returns to `margins` with its new weight. With evaluation margins (and so the stored
// evaluation outputs), each dropped tree's share of `eval_margins` moves to its new weight as
// well, so the round's evaluation judges the model as stored. Clears the drop list.
void dart_put_back(DartState& state, VarnoltModel& model, std::span<double> margins,
                   std::span<double> eval_margins = {});

// margins[i] += scale x values[i]; serial below 4,096 rows, else chunks of 1,024 rows.
void add_scaled_values(std::span<double> margins, std::span<const double> values, double scale);

// margins[i] += scales[k] x stored[trees[k]][i] for k = 0, 1, ... in order: each row gets the
// additions of one add_scaled_values pass per tree, in the same order, so the same bits, while the
// rows are visited once (serial below 4,096 rows, else chunks of 1,024 rows).
void add_scaled_trees(std::span<double> margins, const std::vector<std::vector<double>>& stored,
                      std::span<const std::size_t> trees, std::span<const double> scales);

}  // namespace varnolt
