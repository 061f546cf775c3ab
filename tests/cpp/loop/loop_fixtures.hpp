// loop_fixtures.hpp: small hand-made trees shared by the loop tests.
#pragma once

#include "tree/decision_tree.hpp"

namespace varnolt {

// Root split on feature 0 at bin 0 with leaves 1 (value -0.4) and 2 (value 0.6), every per-node
// array filled as a grower would leave it.
inline DecisionTree stump_tree() {
  DecisionTree t;
  t.split_features = {0, kLeafFeature, kLeafFeature};
  t.split_bins = {0, 0, 0};
  t.values = {0.1, -0.4, 0.6};
  t.left_children = {1, 0, 0};
  t.right_children = {2, 0, 0};
  t.missing_goes_left = {true, false, false};
  t.is_oblique_split = {false, false, false};
  t.is_cat_split = {false, false, false};
  t.cat_left_masks.resize(3);
  t.oblique_features.assign(6, kNoFeature);
  t.oblique_weights.assign(6, 0.0f);
  t.oblique_thresholds.assign(3, 0.0f);
  t.cat_lookups.resize(3);
  t.node_h_sum = {10.0, 4.0, 6.0};
  t.node_count = {10, 4, 6};
  t.cat_pair_feat2.assign(3, kNoFeature);
  t.cat_pair_bucket_map_a.resize(3);
  t.cat_pair_bucket_map_b.resize(3);
  t.cat_pair_cell_mask.assign(3, 0);
  t.cat_pair_k_buckets.assign(3, 0);
  return t;
}

}  // namespace varnolt
