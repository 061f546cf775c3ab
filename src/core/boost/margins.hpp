// margins.hpp: what happens to a finished tree of the single-output loop (training and evaluation
// margins, per-tree bookkeeping, appending it to the model) and the evaluation, early-stopping
// decision and progress lines at the end of each round.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/round_setup.hpp"
#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// One tree between the leaf chain and the model.
struct FinishedTree {
  DecisionTree tree;
  double tree_step = 0.0;                 // learning_rate x the tree's weight
  double weight = 1.0;                    // appended to `dart_tree_weights`
  std::span<const uint32_t> sampled_rows; // the rows sampled for the tree (leave-one-out update)
  // Per training row, the leaf the grower recorded (-1 for rows it was not grown on), empty when
  // none; the update fills in the -1 entries. Only for a tree whose nodes are still those grown.
  std::span<int32_t> row_to_leaf;
  // The tree was grown on every row once, in order: the sample is every row in order, and
  // row_to_leaf, when given, has no -1 entry.
  bool every_row = false;
  std::span<const uint64_t> in_sample;    // bits of the rows the tree was fitted on, when recorded
  // Per node, the leaf chain's map (leave-one-out update and fold-ordered copies) and the factors
  // of the steps the leave-one-out update applies itself (fold-ordered copies take them too). A
  // factor the update applies to the whole tree scales the map with it.
  std::span<double> chain_slope;
  std::span<double> chain_anchor;
  std::span<const double> chain_skipped;
  // An honest tree's estimation rows, from which its stored values come (fold-ordered copies
  // estimate theirs from the same rows); empty for other trees.
  std::span<const uint32_t> estimation_rows;
  bool last_of_round = true;
};

// Steps 1-10 of a new tree: training margins (plain or leave-one-out), the leaf-correction pass,
// score-column margin nodes, evaluation margins, the stored outputs of tree dropout, gradient
// refresh between the trees of a mixing round, `dart_tree_weights`, the out-of-bag sums, and the
// tree appended to `trees`.
void add_finished_tree(BoostRun& run, VarnoltModel& model, const BinnedData& binned,
                       const BoostInputs& in, FinishedTree&& finished);

// True when a new tree enters the training margins leave-one-out: task "binary" with `honest` off,
// experts not eligible and the trees grown on the gradients themselves (not on a split
// criterion's own values).
bool uses_leave_one_out_update(const VarnoltModel& model, bool experts_ok);

// The values the score column is binned from: the plain margins, which prediction routes margin
// nodes by (they equal `margins` except under the leave-one-out update), each rounded up to the
// next 32-bit float, the precision margin nodes store their thresholds in.
std::span<const double> score_column_margins(BoostRun& run);
// The plain margins themselves (`margins` unless the leave-one-out update keeps offsets). Coded on
// the score column's edges, which are 32-bit floats, a margin takes the code its rounded-up value
// takes (below an edge exactly when that value is), except that a non-finite margin must read as
// missing: what recoding the column between the trees of a round needs, without a rounding pass.
std::span<const double> score_column_plain_margins(BoostRun& run);

// The evaluation margins of the model as stored: the start margins of the evaluation rows
// (initial scores, vertical prior or base score) plus every tree with its current weight, added in
// tree order as prediction adds them. For passes that change trees already in the margins.
void rebuild_eval_margins(BoostRun& run, const VarnoltModel& model, const BoostInputs& in);

// End of round r: evaluation loss appended to `val_losses`, early-stopping bookkeeping (in trees)
// and the progress lines under `verbose`. Returns true when the run stops after this round.
bool evaluate_round(BoostRun& run, VarnoltModel& model, const BoostInputs& in, uint64_t round);

}  // namespace varnolt
