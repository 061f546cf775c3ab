// tree_builder.hpp: small helpers that build trees node by node for the tree tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt::testing_trees {

// A tree of n nodes, all leaves, every per-node array at its full length.
inline DecisionTree make_tree(std::size_t n) {
  DecisionTree t;
  t.split_features.assign(n, kLeafFeature);
  t.split_bins.assign(n, 0);
  t.values.assign(n, 0.0);
  t.left_children.assign(n, 0);
  t.right_children.assign(n, 0);
  t.missing_goes_left.assign(n, true);
  t.is_oblique_split.assign(n, false);
  t.is_cat_split.assign(n, false);
  t.cat_left_masks.assign(n, {});
  t.oblique_features.assign(2 * n, kNoFeature);
  t.oblique_weights.assign(2 * n, 0.0f);
  t.oblique_thresholds.assign(n, 0.0f);
  t.cat_lookups.assign(n, std::nullopt);
  t.node_h_sum.assign(n, 0.0);
  t.node_count.assign(n, 0);
  t.cat_pair_feat2.assign(n, kNoFeature);
  t.cat_pair_bucket_map_a.assign(n, {});
  t.cat_pair_bucket_map_b.assign(n, {});
  t.cat_pair_cell_mask.assign(n, 0);
  t.cat_pair_k_buckets.assign(n, 0);
  return t;
}

inline void split(DecisionTree& t, uint32_t i, uint32_t feature, uint16_t bin, uint32_t left,
                  uint32_t right, bool missing_left = true) {
  t.split_features[i] = feature;
  t.split_bins[i] = bin;
  t.left_children[i] = left;
  t.right_children[i] = right;
  t.missing_goes_left[i] = missing_left;
}

// A stump on `feature` at `bin` with leaf values (left, right).
inline DecisionTree stump(uint32_t feature, uint16_t bin, double left, double right,
                          bool missing_left = true) {
  DecisionTree t = make_tree(3);
  split(t, 0, feature, bin, 1, 2, missing_left);
  t.values = {0.5, left, right};
  return t;
}

// A full binary tree of the given depth with random numeric and categorical splits over
// `n_features` features with `n_bins` codes each; categorical splits only on features flagged in
// `categorical`.
inline DecisionTree random_tree(std::mt19937& gen, int depth, uint32_t n_features,
                                uint16_t n_bins, const std::vector<bool>& categorical) {
  const std::size_t n = (std::size_t{1} << (depth + 1)) - 1;
  DecisionTree t = make_tree(n);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    t.values[i] = val(gen);
    t.node_count[i] = 1 + gen() % 100;
    t.node_h_sum[i] = 1.0 + (gen() % 100);
    if (2 * i + 2 >= n) continue;
    const uint32_t f = gen() % n_features;
    split(t, static_cast<uint32_t>(i), f, static_cast<uint16_t>(gen() % n_bins),
          static_cast<uint32_t>(2 * i + 1), static_cast<uint32_t>(2 * i + 2), gen() % 2 == 0);
    if (f < categorical.size() && categorical[f]) {
      t.is_cat_split[i] = true;
      t.cat_left_masks[i] = {gen() | (uint64_t{gen()} << 32)};
    }
  }
  return t;
}

}  // namespace varnolt::testing_trees
