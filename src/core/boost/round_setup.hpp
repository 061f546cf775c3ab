// round_setup.hpp: the working state of one single-output boosting run, its set-up before the
// first round and the per-round schedules (depth phases, L2 schedule, focus and ranking windows,
// the round's tree count).
#pragma once

#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "boost/conditioning.hpp"
#include "boost/dart.hpp"
#include "boost/early_stopping.hpp"
#include "boost/eval_set.hpp"
#include "boost/fold_ordered.hpp"
#include "boost/sibling_block.hpp"
#include "boost/phase_schedule.hpp"
#include "boost/row_weights.hpp"
#include "data/binned_data.hpp"
#include "data/derived_columns.hpp"
#include "grow/depthwise.hpp"
#include "leaf/shrinkage.hpp"
#include "options/model.hpp"
#include "platform/rng.hpp"
#include "platform/stop.hpp"
#include "tree/leave_one_out.hpp"
#include "tree/tree_bytes.hpp"

namespace varnolt {

// What the fit pipeline hands to one run (all borrowed for the run).
struct BoostInputs {
  std::span<const double> y;
  uint64_t n_rows = 0;
  uint64_t n_features = 0;  // columns of the training matrix before any score column
  uint64_t n_rounds = 0;
  const EvalSet* eval = nullptr;
  std::span<const double> x_raw;
  uint64_t n_raw_columns = 0;
  std::optional<std::span<const double>> init_score;
  std::optional<std::span<const double>> eval_init_score;
  std::optional<std::span<const double>> sample_weight;
  StopToken stop;  // polled between rounds, trees and passes
};

// The working state of one run: created at set-up, dropped when the run returns.
struct BoostRun {
  explicit BoostRun(uint64_t seed) : rng(seed) {}

  std::vector<double> margins;
  std::vector<double> eval_margins;  // empty without an evaluation set
  std::vector<double> grad;
  std::vector<double> hess;
  // The margin update of the last tree wrote the next round's grad and hess (add_finished_tree).
  bool gradients_ahead = false;
  // grad and hess are the loss's weighted derivatives (unconditioned, each row's weight and draws
  // in both) at the margins the round started from: what the log link's step bound reads.
  bool gradients_plain = false;
  // grad and hess were taken at the out-of-bag blend of the margins, not at `margins` themselves.
  bool gradients_blended = false;
  // Momentum or Adam conditioned grad and hess: a row's weight, or its gradient's sign, is not its
  // loss's at the margins, so a leaf value may point away from its rows' optimum.
  bool gradients_reweighted = false;
  // A tree of the round has moved `margins`; "poisson" rounds of two or more trees keep the
  // margins they started from, where the bound judges each of their trees.
  bool margins_moved = false;
  std::vector<double> round_start_margins;
  // The round's evaluation loss, computed beside the training margin update of its last tree
  // when nothing after that update moves the evaluation margins (add_finished_tree); taken by
  // evaluate_round.
  std::optional<double> eval_loss_ahead;
  // Every row in order, listed (`every_row_list`) only once a reader of a list needs it: a tree
  // grown depthwise on every row, without a row split or a chain step that reads rows, reads none.
  std::vector<uint32_t> all_rows;
  // With sample weights of 0: the rows whose weight counts, which the refits of finished trees
  // estimate from (`refit_rows`); none while every row counts.
  std::optional<std::vector<uint32_t>> counted_rows;
  Rng rng;  // the one stream of every unkeyed draw of the run, used in program order

  uint64_t n_features = 0;  // the run's feature count (one more with the score column)
  bool score_column_active = false;
  uint64_t score_column = 0;
  uint64_t score_bins = 0;
  // With the score column and the leave-one-out update: per training row, the plain margin (what
  // prediction gives the row) minus `margins`. Every other margin change is plain and moves both
  // alike, so only the leave-one-out update adds to it. Empty otherwise.
  std::vector<double> score_offsets;
  std::vector<double> score_margins;  // scratch: margins + score_offsets
  std::vector<uint16_t> round_score_codes;  // scratch: the score column a round's trees grew on
  std::vector<int8_t> monotone;  // padded with 0 to n_features
  uint64_t round_trees = 1;      // configured trees per round
  TreeMemoryGuard memory;        // the trees the fit adds against the machine's memory
  uint64_t leaf_budget = 0;      // best-first grower's leaf limit
  std::vector<PhaseItem> phases;

  // Schedule values as they were at the call; the round windows overwrite the record's copies.
  double saved_rank_mix_alpha = 0.0;
  double saved_rank_mix_start_frac = 0.0;
  double saved_binary_focus_gamma = 0.0;
  double saved_binary_focus_end_frac = 0.0;

  EarlyStopState stop;
  BestModelKeeper best_kept;  // what the cut at the best tree count gives back

  // Leaf-chain constants fixed at set-up.
  double count_shrink_c = 0.0;
  bool experts_ok = true;
  bool cat_tuple_active = false;  // grouped lookups read the cat_tuple_* options when set

  // Out-of-bag step factor (1 while the monitor is inactive). `oob_active`: the out-of-bag state
  // exists and the run has at least 100 rows.
  bool oob_active = false;
  double oob_step_factor = 1.0;

  // Gradient conditioning and tree dropout (each buffer exists only while its option is on).
  ConditioningState conditioning;
  DartState dart;
  // The round's split gradients (residual focus on copies, split criterion); absent by default.
  SplitGradients split;
  std::vector<double> tree_outputs;  // scratch: one tree's values on the training rows
  std::vector<int32_t> row_leaf;     // scratch: the grower's leaf of each training row
  std::vector<double> side_weight;   // scratch: a GOSS tree's row weights for its unseen sides
  // Scratch of a round on blended gradients: the derivatives at `margins` themselves
  // (margin_hessians).
  std::vector<double> margin_grad;
  std::vector<double> margin_hess;
  // "rank": every row's partner, for holding a blended tree at the margins (made at first use).
  std::vector<uint32_t> rank_partners;
  LeaveOneOutBuffers loo_buffers;
  DepthwiseBuffers grower_buffers;   // scratch: the depth-wise and honest growers' working arrays
  // Fold-ordered boosting (absent while inactive) and the sibling-block snapshot of the round.
  std::optional<FoldState> folds;
  SiblingSnapshot sibling;
  LeafEbSums leaf_eb_sums;           // the empirical-Bayes step's sums over the stored trees

  // Per round.
  uint64_t round = 0;
  uint64_t round_depth = 0;
  double round_lambda = 0.0;
  uint64_t round_tree_count = 1;
  double round_tree_scale = 1.0;
  bool ncl_active = false;
  std::optional<uint32_t> main_effect_feature;
  // Features by signal, strongest first (adaptive cyclic order of a round without mixing).
  std::vector<uint32_t> ordered_features;
};

// Set-up steps 1-18 in their order. `binned` may gain the score column.
void setup_run(BoostRun& run, VarnoltModel& model, BinnedData& binned, const BoostInputs& in);

// Round steps 1-7: score column rebuild, ranking and focus windows, depth and L2 of round r.
void start_round(BoostRun& run, VarnoltModel& model, BinnedData& binned, const BoostInputs& in,
                 uint64_t round);

// Round steps 8-9: gradients from the margins (or their out-of-bag blend), then sample weights,
// momentum, Adam, orthogonalisation against the previous round's trees and clipping.
void round_gradients(BoostRun& run, const VarnoltModel& model, const BinnedData& binned,
                     const BoostInputs& in);

// The gradients and hessians at `margins` themselves (sample weights in), into the run's
// margin_grad and margin_hess: what a round on blended gradients still weighs its rows by where
// the stored model answers for them (the unseen sides of a sampled tree). Returns margin_hess.
std::span<const double> margin_hessians(BoostRun& run, const VarnoltModel& model,
                                        const BoostInputs& in);

// Round step 10: tree dropout; with dropped trees the gradients are recomputed from the reduced
// margins and weighted again, without the rest of the conditioning.
void drop_round_trees(BoostRun& run, const VarnoltModel& model, const BoostInputs& in);

// Round step 11: residual focus (in place, or on split copies) and the split-criterion transform.
void round_split_gradients(BoostRun& run, const VarnoltModel& model, const BoostInputs& in);

// End-of-round step 19: the out-of-bag step-factor monitor (needs the out-of-bag state and at
// least 100 rows).
void monitor_round_out_of_bag(BoostRun& run, const VarnoltModel& model, const BoostInputs& in);

// End-of-round step 21: the orthogonalisation window becomes the trees the round appended
// (`trees_at_start` is the tree count before the round grew its trees).
void advance_ortho_window(BoostRun& run, const VarnoltModel& model, std::size_t trees_at_start);

// Round step 12: `round_tree_count`, `round_tree_scale` and whether negative-correlation mixing
// runs this round (a mixing round sizes itself from the feature signals).
void choose_round_tree_count(BoostRun& run, const VarnoltModel& model, const BinnedData& binned);

// Round steps 13-14: the features ranked by signal for the adaptive cyclic order, and the
// round's main-effect feature.
void choose_round_features(BoostRun& run, const VarnoltModel& model, const BinnedData& binned);

// Round step 18, first half: the sibling block correction of the trees the round added.
void correct_round_block(BoostRun& run, VarnoltModel& model, const BinnedData& binned,
                         const BoostInputs& in, std::size_t trees_at_start);

// The round tree count of a mixing round from the features' signals (at least 1, at most k):
// floor(sqrt(m / 2)) with m the effective number of informative features.
uint64_t signal_tree_count(std::span<const double> signals, uint64_t k);

// --- pieces of the set-up, exposed for their tests ---

// Start margins of the evaluation rows (set-up step 8); empty without an evaluation set.
std::vector<double> initial_eval_margins(const VarnoltModel& model, const BoostInputs& in);

// The losses of the start margins (training rows, evaluation rows), for a loss that turned
// non-finite: only a loss that was finite there refuses the fit (refuse_non_finite_loss). Taken
// again when asked, so that a run whose losses stay finite pays nothing for them.
double start_training_loss(const VarnoltModel& model, const BoostInputs& in);
double start_eval_loss(const VarnoltModel& model, const BoostInputs& in);

// Additive vertical-prior score of one raw row (`n_raw_columns` values).
double vertical_prior_score(const VerticalPrior& prior, std::span<const double> row);

// The count-shrinkage constant of the leaf chain: non-zero only under ordered boosting.
double count_shrink_constant(const VarnoltModel& model);

// The score column is the model's own margin, which moves each constrained feature's way once a
// tree reads one and the model keeps its constraints: from then on a split on it keeps them when
// its output rises with it (run.monotone's entry becomes +1). Before any tree reads a constrained
// feature the margin does not depend on one, and a split on it is free. Looks at the trees from
// `first_tree` on (the ones added since the last call).
void constrain_score_column(BoostRun& run, const VarnoltModel& model, std::size_t first_tree);

// `monotone_constraints` padded with 0 to n_features (a longer list is kept whole).
std::vector<int8_t> padded_monotone(const VarnoltModel& model, uint64_t n_features);

// 0..n-1, listed on the first call of the run and kept.
inline std::span<const uint32_t> every_row_list(BoostRun& run, std::size_t n) {
  if (run.all_rows.size() != n) {
    run.all_rows.resize(n);
    std::iota(run.all_rows.begin(), run.all_rows.end(), 0u);
  }
  return run.all_rows;
}

// The rows a refit of a finished tree (leaf correction, backfit) estimates its leaves from: every
// row, or only those whose sample weight counts.
inline std::span<const uint32_t> refit_rows(BoostRun& run, std::size_t n) {
  return run.counted_rows ? std::span<const uint32_t>(*run.counted_rows) : every_row_list(run, n);
}

}  // namespace varnolt
