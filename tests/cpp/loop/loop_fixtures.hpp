// loop_fixtures.hpp: small hand-made trees shared by the loop tests.
#pragma once

#include <ostream>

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

// What a stump's leaves give a row beyond their node values, as prediction reads them: a numeric
// table on feature 0 at leaf 1 (one cell per bin code c, worth 0.3 c - 1) and a ramp term of 0.25
// per code of feature 0 at leaf 2.
enum class LeafExcess { kNone, kTable, kRamp, kBoth };

inline void PrintTo(LeafExcess kind, std::ostream* os) {
  static constexpr const char* kNames[] = {"none", "table", "ramp", "table and ramp"};
  *os << kNames[static_cast<int>(kind)];
}

inline DecisionTree with_leaf_excess(DecisionTree t, LeafExcess kind) {
  if (kind == LeafExcess::kTable || kind == LeafExcess::kBoth) {
    CatLookup table;
    table.feature = 0;
    table.is_numeric = true;
    table.n_coarse_bins = 256;  // a coarse bin per code
    for (int c = 0; c < 8; ++c) table.bin_values.push_back(0.3 * c - 1.0);
    table.default_value = 5.0;
    t.cat_lookups[1] = table;
  }
  if (kind == LeafExcess::kRamp || kind == LeafExcess::kBoth) {
    t.ramp_k = 1;
    t.ramp_features = {kNoFeature, kNoFeature, 0};
    t.ramp_slopes = {0.0, 0.0, 0.25};
  }
  return t;
}

}  // namespace varnolt
