// depthwise.hpp: the depth-wise grower: one single-output tree from one round's gradients and
// hessians, node by node, depth-first with the left subtree first, up to a depth limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/histogram_pool.hpp"
#include "grow/partition.hpp"
#include "split/fold_split.hpp"
#include "split/split_candidate.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The grower's settings, read by the caller from the model record (or fixed by the caller).
// Defaults are those of the honest grower's hand-over.

struct DepthwiseSettings {
  double lambda = 1.0;  // L2 term of the round (not the learning rate)
  double l1 = 0.0;      // soft threshold of node gradient sums
  double gamma = 0.0;
  std::size_t max_depth = 6;  // root depth 0
  double min_child_weight = 1.0;
  double colsample_bylevel = 1.0;  // < 1: each node tries a seeded random subset
  uint64_t seed = 0;               // tree seed
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double cat_lookup_smooth = 0.0;    // > 0: lookup leaves
  std::span<const int8_t> monotone;  // per feature, 0 beyond its end
  double gain_penalty = 0.0;
  bool extra_trees = false;  // random-threshold splits instead of histogram splits
  double lookahead_alpha = 0.0;
  bool leaf_models = false;  // look-ahead scores children by lookup gains
  bool sparse_oblique = false;
  bool interval_splits = false;  // root only
  std::optional<std::size_t> root_feature;
  bool adaptive = false;  // adaptive gain prior ("adaptive" growth policy)
  double leaf_var_shrink = 0.0;
  CatPairConfig cat_pair;                      // default: disabled
  std::span<const uint32_t> arbitration_rows;  // empty: no arbitration
  // The tree grows on every row of `binned` in order, and `rows` is not read: the row buffer lists
  // them itself.
  bool every_row = false;
  std::span<const double> feature_gain_prior;  // empty: no per-feature weights
  double thermal = 0.0;
  double thermal_n_exp = 0.5;
  double thermal_depth_gamma = 1.0;
  // Fold-ordered boosting: threshold splits are scored by what the copies' out-of-fold values do
  // to their own fold's rows (fold_split.hpp) instead of by the gain of the given gradients,
  // unless the node search runs what the fold score cannot stand in for (fold_score_stands_in).
  FoldSplitInputs folds;
};

// Settings of a tree with every optional technique off (no column sampling, randomness, smoothing,
// lookups, constraints, penalties, look-ahead, oblique, interval or categorical-pair splits, gain
// priors or thermal terms): the short boosting runs inside a fit that only look at which features
// the trees split on (the interaction pilot, the residual-evidence trees).
inline DepthwiseSettings plain_depthwise_settings(double lambda, double gamma,
                                                  std::size_t max_depth, double min_child_weight,
                                                  uint64_t seed) {
  DepthwiseSettings s;
  s.lambda = lambda;
  s.gamma = gamma;
  s.max_depth = max_depth;
  s.min_child_weight = min_child_weight;
  s.seed = seed;
  return s;
}

// Working arrays a caller keeps across trees, so that the grower allocates them once per run
// rather than once per tree. Lent to one tree at a time.
struct DepthwiseBuffers {
  std::vector<uint32_t> rows;   // the row buffer
  std::vector<uint32_t> queue;  // the serial partition's scratch, as long as the row buffer
  // Random thresholds: a node's gradients gathered at twice its row-buffer positions.
  std::vector<double> gathered;
  HistogramPool histograms;
  FoldHistogramPool fold_histograms;  // fold-ordered runs' split score
  // The last eight roots searched for an oblique split beside the threshold split, a bit each (1:
  // the threshold split was taken). Decides only whether a root makes that split ahead.
  uint8_t roots_kept_threshold = 0xFF;
};

// Grows one tree on `rows` into `out`. Every node stores its Newton value
// -T(G) / (lambda / sqrt(max(n, 1)) + lambda + H) (0 when that is not finite), its hessian sum and
// row count; a node splits only on a positive adjusted gain. feature_mask needs at least
// n_features entries; rows must lie in the matrix and the gradient lists (broken invariants
// otherwise). Leaf values never include the learning rate. When row_leaf is given it receives,
// per row of the matrix, the leaf the row ends in (-1 for rows not in `rows`). `buffers`, when
// given, lends the working arrays.
void grow_tree_depthwise(DecisionTree& out, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const std::vector<bool>& feature_mask, const DepthwiseSettings& settings,
                         std::vector<int32_t>* row_leaf = nullptr,
                         DepthwiseBuffers* buffers = nullptr);

// Shared by the depth-wise and honest growers.
struct CandidateFeatures {
  std::vector<std::size_t> list;  // allowed features, ascending
  std::size_t stride = 1;         // widest bin count (1 without features)
  bool colsample = false;         // per-node column sampling on
  std::size_t per_node = 0;       // features per node when colsample
};
CandidateFeatures candidate_features(const BinnedData& binned,
                                     const std::vector<bool>& feature_mask,
                                     double colsample_bylevel);
// The node's feature list under column sampling: the candidate list shuffled by a generator keyed
// from (node, depth, seed), cut to per_node entries.
std::vector<std::size_t> sampled_node_features(const CandidateFeatures& cand, std::size_t node,
                                               std::size_t depth, uint64_t seed);
// Node capacity reserved by the depth-wise and honest growers: min(2^((max_depth + 1) mod 64),
// 65536).
std::size_t depthwise_capacity(std::size_t max_depth);

}  // namespace varnolt
