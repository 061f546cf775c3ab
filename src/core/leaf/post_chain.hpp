// post_chain.hpp: the fixed sequence of optional steps a new tree's leaves pass through between
// the grower and the margins (refits, robust values, lookups, experts, whole-tree factors, the
// clamp and the shrinkage steps), the leaf-correction pass after the margin update, and the short
// chain of the multiclass loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "leaf/chain_factors.hpp"
#include "leaf/shrinkage.hpp"
#include "options/model.hpp"
#include "platform/stop.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Everything the chain reads besides the tree and the model, for one tree.
struct LeafChainInputs {
  // The round's gradients (after conditioning). Step 4 may recompute them in place.
  std::span<double> grad;
  std::span<double> hess;
  // Row sets of the tree: split rows (grown on), estimation rows (honest or audit rows; may be
  // empty), expert calibration rows (usually empty) and every row sampled for the tree.
  std::span<const uint32_t> split_rows;
  std::span<const uint32_t> estimation_rows;
  std::span<const uint32_t> calibration_rows;
  std::span<const uint32_t> tree_rows;
  // The tree was grown on every training row once and `split_rows` was left empty (no list made).
  bool every_row = false;
  // `grad` and `hess` are the loss's derivatives at the margins the round started from, weighted
  // as the tree's estimate weighs its rows (sample weights, sampling and bootstrap draws), and
  // nothing conditioned them.
  bool gradients_at_margins = false;
  // Momentum or Adam conditioned `grad` and `hess` (BoostRun::gradients_reweighted).
  bool gradients_reweighted = false;
  // The margins the round started from, once its earlier trees have moved `margins` (empty
  // before): the log link's bound judges each tree of a round there.
  std::span<const double> round_start_margins;
  // Parallel path: the driver's values are Newton values of `grad`, `hess` over `split_rows` (as
  // run_serial_leaf_chain finds for its own trees).
  bool newton_values = false;
  bool grown_on_split_gradients = false;  // grown on split_grad/split_hess copies
  // Those copies came from a split criterion other than Newton's (ranks, signs, centred labels):
  // every value the grower wrote is on their scale, split nodes' and lookup cells' included.
  bool grown_on_transformed_gradients = false;
  // Grown on fold-ordered boosting's own-fold gradients: `grad`/`hess` are those at the stored
  // margins, from which the values and the grower's lookup tables are estimated again.
  bool grown_on_fold_copies = false;
  bool audit_rows_drawn = false;
  // The grower's leaf of every training row (-1: not grown on), or empty: the refit of step 3
  // then reads the rows' leaves from it instead of walking the tree again.
  std::span<const int32_t> row_leaf;

  double round_lambda = 0.0;
  uint64_t round_tree_count = 1;
  double round_tree_scale = 1.0;
  uint64_t round = 0;
  uint64_t n_rounds = 0;

  double count_shrink_c = 0.0;
  bool experts_ok = true;
  // The column of the running margins under `self_score_splits`, which experts may not use.
  std::optional<uint64_t> score_column;
  bool cat_tuple_active = false;
  bool oob_active = false;
  double oob_step_factor = 1.0;
  double new_tree_weight = 1.0;

  // For the recomputation of step 4 and the lookup audit.
  std::span<const double> y;
  std::span<const double> margins;
  std::optional<std::span<const double>> sample_weight;
  const EvalSet* eval = nullptr;
  std::span<const double> eval_margins;
  // The run's running sums of the empirical-Bayes step; null: summed afresh for this tree.
  LeafEbSums* leaf_eb_sums = nullptr;

  // The run's monotone constraints per column (the score column's included); empty: the model's.
  std::span<const int8_t> monotone;

  // The loss's derivatives at the margins the tree is about to move (weighted by the sample
  // weights), given when its values were estimated from gradients taken elsewhere (the
  // out-of-bag blend): the chain then holds every node at its rows' optimum there. Empty: not.
  std::span<const double> margin_grad;
  std::span<const double> margin_hess;
  // With them: every training row's leaf in the tree as grown, or empty (rows are routed); under
  // "rank", every row's partner (MarginStepRows::partner).
  std::span<const int32_t> margin_row_leaf;
  std::span<const uint32_t> rank_partners;

  // Set when the tree enters the training margins leave-one-out or fold-ordered copies follow it:
  // the chain records there what it did to each node (ChainFactors).
  ChainFactors* chain_factors = nullptr;
};

// Whether run_serial_leaf_chain reads `split_rows` or `tree_rows` under these options: a caller
// that grew the tree on every row may leave both empty while it does not.
bool serial_chain_reads_rows(const VarnoltModel& model, const LeafChainInputs& in);

// Serial path: steps 2-19 on a tree fresh from the grower. Returns the tree's step
// `learning_rate` x `new_tree_weight`, with which the caller adds it to the margins (step 20).
double run_serial_leaf_chain(VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                             LeafChainInputs& in);

// Parallel path: the per-round driver already applied steps 1-6 and the round scale; this runs
// steps 9-19 and returns the tree's step as above. With `chain_factors` set but not started, the
// trace starts here with the round scale as every node's factor; a driver that started it before
// its own steps keeps its record.
double run_parallel_leaf_chain(VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                               LeafChainInputs& in);

// The training loss of the loop's weighted objective at the given training margins (the loss
// the passes after the loop judge by), for the leaf-correction pass to judge its refits by.
using TrainingLoss = std::function<double(std::span<const double> margins)>;

// Leaf-correction pass, `leaf_correction` times, after the tree entered `margins` with
// `tree_step`: fresh gradients at the margins with the tree in, the tree taken out, its leaves
// replaced by the Newton values of those gradients over `all_rows` (grouped lookups too), the
// variance shrink with `grad` (the round's gradient), the `max_delta_step` cap on every value,
// the monotone hold within that cap (`monotone`: the run's constraints per column; empty: the
// model's) and a ranking's centring, and the tree put back. With `training_loss` set, a pass that
// leaves it above the loss at the margins without the tree is undone and replaced, once, by a
// refit at the margins without the tree (for "poisson" the log link's leaf optimum), kept unless
// its loss is above both that of the tree it corrects and that of the margins without the tree;
// then the passes stop.
// cat_tuple_active hands the tuple settings to the grouped lookup refit. `first_added`, when not
// empty, is what the margin update added per row (the leave-one-out outputs); the first pass takes
// exactly that out. `stop` is polled before every pass.
void leaf_correction_pass(VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                          std::span<const double> y, std::span<double> margins,
                          std::span<const double> grad, std::span<const uint32_t> all_rows,
                          std::optional<std::span<const double>> sample_weight,
                          double round_lambda, double tree_step, bool cat_tuple_active,
                          const TrainingLoss& training_loss = {},
                          std::span<const double> first_added = {},
                          std::span<const int8_t> monotone = {}, StopToken stop = {});

// Sibling smoothing of the tree's leaves, traced in `factors` (when set and started) as the
// affine step it is: what came before folds as factors, then each smoothed leaf keeps 1 - s / 2
// of its own value.
void smooth_sibling_leaves_traced(double s, DecisionTree& tree, ChainFactors* factors);

// The multiclass loop's chain for one class tree of round r of n_rounds with k trees per class
// and round: decay, clamp, round scale, count shrink, hierarchical shrink, in that order. The
// order hold comes once the caller's steps after it are done.
// `factors`, when set and started, records the steps other than the scale and the count shrink.
// `grown_bounds` false skips the clamp into the bounds a constrained grower gave the nodes: a
// tree grown without the constraint had none, and bounds read off its values (split nodes' stale
// ones among them) clamp leaves against their own step; the order hold alone keeps such a tree.
void post_process_class_tree(const VarnoltModel& model, DecisionTree& tree, uint64_t round,
                             uint64_t n_rounds, uint64_t k, double scale, double c,
                             ChainFactors* factors = nullptr, bool grown_bounds = true);

// The bound post_process_class_tree's clamp leaves on a class tree's values (`max_delta_step`,
// times the scale that follows the clamp when k > 1; 0, none, without a cap): the cap the order
// hold of the finished class tree keeps.
double class_tree_step_cap(const VarnoltModel& model, uint64_t k, double scale);

}  // namespace varnolt
