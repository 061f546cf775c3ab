// class_trees.hpp: the per-class trees of one multiclass round: for each class in turn, T ordinary
// trees fitted to that class's softmax gradient, finished by the leaf chain, added to the class's
// training and evaluation margins and appended to the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boost/column_sampling.hpp"
#include "data/binned_data.hpp"
#include "leaf/chain_factors.hpp"
#include "multiclass/multiclass_run.hpp"
#include "options/model.hpp"

namespace varnolt {

// Round r of the per-class path. Reads run.probs (the round's probabilities), writes
// run.margins and run.eval_margins, appends K x T trees (class 0's first) with one weight 1.0
// each, and, for honest trees estimated out of sample with `n_refine` != 0, their in-sample
// bitsets. Draws from run.rng per class: the row sets, then per tree the column mask, the honest
// shuffle (when it runs) and the tree seed.
void grow_class_trees(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                      uint64_t round);

// Training margins of class k after a tree grown with `honest` off (the leave-one-out step): a row
// in the tree's sample `rows` whose leaf holds at least two sampled rows takes the leaf's Newton
// value without its own gradient and hessian (one copy of them, for a row drawn twice), times
// run.tree_scale and, with run.count_shrink_c = c > 0, (m - 1) / (c + m - 1); every other row
// takes the node value. So a leaf does not fit its own rows' noise. With `chain_slope` and
// `chain_anchor` given, the recomputed value x becomes anchor + slope * x (what the class-tree
// chain did to the leaf beyond the scale and count shrink). Every row's value then takes what
// prediction adds beyond the node value (training_leaf_excess: a lookup leaf's cell, a leaf's
// extra terms), so the margins move as the stored tree predicts. Adds value x step to
// run.margins[i * K + k]; reads run.g and run.h. `leaf_ids`, when not empty, is every training
// row's leaf (none -1: see complete_leaf_ids); otherwise the rows are routed here.
void add_leave_one_out_margins(MulticlassRun& run, const VarnoltModel& model,
                               const DecisionTree& tree, const BinnedData& binned,
                               std::span<const uint32_t> rows, uint64_t k, double step,
                               std::span<const double> chain_slope = {},
                               std::span<const double> chain_anchor = {},
                               std::span<const int32_t> leaf_ids = {});

// The per-row values behind add_leave_one_out_margins (before the step), one per training row,
// for a tree grown on g and h: the class-pair round moves two classes by the same values.
std::vector<double> leave_one_out_values(const MulticlassRun& run, const VarnoltModel& model,
                                         const DecisionTree& tree, const BinnedData& binned,
                                         std::span<const double> g, std::span<const double> h,
                                         std::span<const uint32_t> rows,
                                         std::span<const double> chain_slope = {},
                                         std::span<const double> chain_anchor = {},
                                         std::span<const int32_t> leaf_ids = {});

// run.eval_margins[i * K + k] += factor x the tree's value of evaluation row i (lookups and extra
// terms included); nothing without evaluation rows.
void add_eval_margins(MulticlassRun& run, const DecisionTree& tree, uint64_t k, double factor);

// Growth of one single-output tree of the multiclass loop on g and h: the grower `grow_policy`
// names with the per-class settings, or, for a main-effect tree, the depth-wise grower at depth
// max(1, min(max_depth, main_effect_depth)) without random thresholds or oblique splits.
struct GrownClassTree {
  DecisionTree tree;
  bool oblivious = false;  // from the oblivious grower (its lookups take their own refit)
};
// With row_leaf given, the grower records there each training row's leaf (-1: not in `rows`).
// A tree grown on a sample (`sampled`: its drawn rows are not every training row once) places the
// levels it did not see as the single-output loop does: where the child holding more of its rows'
// hessian lies, levels none of `rows` and `more_rows` (its estimation rows) held included.
GrownClassTree grow_class_tree(const MulticlassRun& run, const VarnoltModel& model,
                               const BinnedData& binned, std::span<const double> g,
                               std::span<const double> h, std::span<const uint32_t> rows,
                               const FeatureMask& mask, uint64_t seed, bool main_effect_tree,
                               bool sampled, std::span<const uint32_t> more_rows,
                               std::vector<int32_t>* row_leaf = nullptr);

// Steps 1-3 of the class-tree leaf chain on run.g and run.h: Stein shrinkage (honest off), the
// honest re-estimation on `estimation_rows`, then the lookup tables. `trace` (or null) records
// them as finish_class_tree's does; it restarts at the honest values.
void estimate_class_leaves(MulticlassRun& run, const VarnoltModel& model, DecisionTree& tree,
                           const BinnedData& binned, std::span<const uint32_t> rows,
                           std::span<const uint32_t> estimation_rows, bool oblivious_tree,
                           ChainFactors* trace);

// The rest of the class-tree leaf chain: post_process_class_tree with t_count trees per class and
// `scale`, the empirical-Bayes shrink, sibling smoothing, sign confidence, the decrement cap;
// `trace` (or null) records the factors the leave-one-out step must follow.
void finish_class_tree(MulticlassRun& run, VarnoltModel& model, DecisionTree& tree,
                       const BinnedData& binned, uint64_t round, uint64_t t_count, double scale,
                       ChainFactors* trace);

// Class k's gradients and hessians under every fold copy (run.fob_g, run.fob_h, F x n) from the
// copies' probabilities of the round (run.fob_probs), with the targets and weights of
// class_gradients.
void fold_copy_gradients(MulticlassRun& run, const VarnoltModel& model, uint64_t k);

// Fold-ordered boosting after a tree of class k: copy f of the class-k margins moves on every
// training row by the tree's Newton leaf value over the rows outside fold f, taken from copy f's
// own gradients (run.fob_g, run.fob_h), times learning_rate x lr scale x tree scale; a leaf
// without out-of-fold curvature leaves it. With `chain` (traced from the grown tree to the stored
// one), the value x becomes anchor + slope x skipped x x, which holds the tree scale itself, times
// learning_rate x lr scale: the copy moves through the whole class-tree chain as the stored tree
// did. What prediction adds beyond the node value (training_leaf_excess) enters on top, times
// learning_rate x lr scale, on a row whose copy moves. With run.fob_debug, class 0 of rounds 0-2
// writes the drift of the own-fold copies from the training margins. An honest tree's copies
// estimate from its `estimation_rows` outside fold f (each as often as listed), with the L2 term
// weighed up by max(10 / m, 1) for m such rows, as the stored estimate does; empty: every row,
// with plain L2.
void fold_ordered_step(MulticlassRun& run, const VarnoltModel& model, const DecisionTree& tree,
                       const BinnedData& binned, uint64_t k, uint64_t round,
                       const ChainFactors* chain = nullptr,
                       std::span<const uint32_t> estimation_rows = {});

// Every `main_effect_interval` rounds, the feature that dominates run.g / run.h
// (main_effect_step with `gamma` and `split_pessimism`), else none.
std::optional<std::size_t> class_main_effect(const MulticlassRun& run, const VarnoltModel& model,
                                             const BinnedData& binned, uint64_t round);

// The column mask of tree t of a round: only `main_feature` for a main-effect tree (no draw),
// else sample_tree_columns from the round stream.
FeatureMask tree_columns(MulticlassRun& run, const VarnoltModel& model, uint64_t round,
                         uint64_t t, std::optional<std::size_t> main_feature);

// The grower a per-class tree gets for `grow_policy`, exact compare.
enum class ClassGrower : uint8_t { kDepthwise, kAdaptive, kLeafwise, kBalancedTrunk, kOblivious };
ClassGrower class_grower(const std::string& grow_policy);

}  // namespace varnolt
