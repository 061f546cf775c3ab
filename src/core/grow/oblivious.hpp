// oblivious.hpp: the oblivious grower: one symmetric single-output tree in which every node of a
// level is split by the same test, chosen for the largest gain summed over the level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/fold_split.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

struct ObliviousSettings {
  double lambda = 1.0;  // L2 term of the round (not the learning rate)
  double l1 = 0.0;
  double gamma = 0.0;         // split cost, once per node
  std::size_t max_depth = 6;  // number of levels at most
  double min_child_weight = 1.0;
  double gain_penalty = 0.0;
  bool extra_trees = false;  // numeric features offer one hashed threshold per level
  uint64_t seed = 0;         // signal-gate shuffles and hashed thresholds
  double leaf_var_shrink = 0.0;
  // Per feature: +1 increasing, -1 decreasing, 0 (or past the end) free. With any constraint every
  // node carries bounds on its value: a level split on a constrained feature must keep each
  // counted node's two clamped child values in order, its children's bounds meet at their
  // midpoint, gains take the clamped values and every node value is clamped into its bounds.
  std::span<const int8_t> monotone;
  // Fold-ordered boosting: a level split is scored by what the copies' out-of-fold values do to
  // their own fold's rows (split/fold_split.hpp), summed over the level's nodes, instead of by the
  // gain of the given gradients, unless the level search runs what the fold score cannot stand in
  // for (fold_score_stands_in). Inactive by default.
  FoldSplitInputs folds;
};

// Grows one tree on `rows` into `out`, level by level, until `max_depth` levels exist, no level
// split has a positive summed gain, or the signal gate stops it. Every level is full: d levels
// hold 2^(d+1) - 1 nodes, empty ones (value 0) included. feature_mask needs at least n_features
// entries; rows must lie in the matrix and the gradient lists (broken invariants otherwise).
// When row_leaf is given it receives, per row of the matrix, the leaf the row ends in (-1 for
// rows not in `rows`).
void grow_tree_oblivious(DecisionTree& out, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const std::vector<bool>& feature_mask, const ObliviousSettings& settings,
                         std::vector<int32_t>* row_leaf = nullptr);

// One open node's share of a level gain: the Newton gain of splitting its level statistics
// (G, H, Q = sum of squared gradients, n rows) into `left` and the rest, after gamma and the gain
// penalty, the binned matrix's pessimism, categorical-audit and contrast shrinks, and the variance
// shrink. `n_boundaries` is the feature's number of candidate boundaries. It enters the level sum
// whatever its sign.
struct LevelNodeSums {
  double G = 0.0, H = 0.0, Q = 0.0, n = 0.0;
};
double oblivious_node_gain(const BinnedData& binned, const ObliviousSettings& settings,
                           std::size_t feature, uint64_t n_boundaries, bool categorical,
                           const LevelNodeSums& node, const LevelNodeSums& left);

// The single numeric threshold a feature with `bins` bins (at least 2) offers at `level` under
// extra trees: a hash of the seed, the feature and the level alone, so every node of the level
// and the signal gate's second search see the same one.
std::size_t oblivious_random_threshold(uint64_t seed, std::size_t feature, std::size_t level,
                                       std::size_t bins);

}  // namespace varnolt
