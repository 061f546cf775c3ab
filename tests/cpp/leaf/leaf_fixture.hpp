// leaf_fixture.hpp: hand-made trees over a one-feature binned matrix for the leaf-step tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt::testing_leaf {

// One node: a leaf when feature < 0, else a numeric split (codes <= bin go left).
struct NodeSpec {
  int feature;
  uint16_t bin;
  double value;
  uint32_t left;
  uint32_t right;
  uint32_t count = 0;
  double h_sum = 0.0;
};

inline DecisionTree make_tree(const std::vector<NodeSpec>& nodes) {
  DecisionTree t;
  for (const NodeSpec& s : nodes) {
    t.split_features.push_back(s.feature < 0 ? kLeafFeature : static_cast<uint32_t>(s.feature));
    t.split_bins.push_back(s.bin);
    t.values.push_back(s.value);
    t.left_children.push_back(s.left);
    t.right_children.push_back(s.right);
    t.missing_goes_left.push_back(true);
    t.is_oblique_split.push_back(false);
    t.is_cat_split.push_back(false);
    t.cat_left_masks.emplace_back();
    t.oblique_features.insert(t.oblique_features.end(), {kNoFeature, kNoFeature});
    t.oblique_weights.insert(t.oblique_weights.end(), {0.0f, 0.0f});
    t.oblique_thresholds.push_back(0.0f);
    t.cat_lookups.emplace_back(std::nullopt);
    t.node_h_sum.push_back(s.h_sum);
    t.node_count.push_back(s.count);
    t.cat_pair_feat2.push_back(kNoFeature);
    t.cat_pair_bucket_map_a.emplace_back();
    t.cat_pair_bucket_map_b.emplace_back();
    t.cat_pair_cell_mask.push_back(0);
    t.cat_pair_k_buckets.push_back(0);
  }
  t.ramp_k = 1;
  return t;
}

// Gives every node one ramp slope, one pair slope and one quadratic slope, all equal to `slope`.
inline void add_slopes(DecisionTree& t, double slope) {
  const std::size_t n = t.values.size();
  t.ramp_k = 1;
  t.ramp_slopes.assign(n, slope);
  t.ramp_features.assign(n, 0);
  t.leaf_pair_slopes.assign(n, slope);
  t.leaf_pair_features.assign(2 * n, 0);
  t.quad_n_interactions = 1;
  t.quad_slopes.assign(n, slope);
  t.quad_pairs = {{0, 0}};
}

inline CatLookup make_lookup(std::vector<double> cells, double default_value) {
  CatLookup c;
  c.feature = 0;
  c.bin_values = std::move(cells);
  c.default_value = default_value;
  return c;
}

// A numeric one-feature matrix with the given codes (codes up to max_code).
inline BinnedData make_binned(const std::vector<uint16_t>& codes, std::size_t n_codes = 8) {
  BinnedData b;
  b.bin_indices = codes;
  b.n_rows = codes.size();
  b.n_features = 1;
  b.n_raw_features = 1;
  std::vector<double> edges;
  for (std::size_t i = 0; i < n_codes; ++i) edges.push_back(static_cast<double>(i) + 0.5);
  b.bin_edges = {edges};
  b.is_categorical = {false};
  b.feature_has_missing = {false};
  b.feature_non_missing_count = {static_cast<uint32_t>(codes.size())};
  return b;
}

// Root splits at code 0 (leaf 1 takes code 0), node 2 splits at code 1 (leaf 3: code 1, leaf 4:
// codes 2 and up).
inline DecisionTree three_leaf_tree(double v1, double v3, double v4) {
  return make_tree({{0, 0, 0.0, 1, 2}, {-1, 0, v1, 0, 0}, {0, 1, 0.0, 3, 4},
                    {-1, 0, v3, 0, 0}, {-1, 0, v4, 0, 0}});
}

}  // namespace varnolt::testing_leaf
