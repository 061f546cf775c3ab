// decision_tree.hpp: the record of one trained tree (parallel per-node arrays) and of a per-leaf
// lookup table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace varnolt {

inline constexpr uint32_t kLeafFeature = 0xFFFFFFFF;    // split_features of a leaf
inline constexpr uint32_t kMarginFeature = 0xFFFFFFFE;  // split_features of a margin node
inline constexpr uint32_t kNoFeature = 0xFFFFFFFF;      // empty feature slot (ramp, pair, oblique)

// Per-leaf lookup table; 9 persisted fields in this order.
struct CatLookup {
  uint32_t feature = 0;
  uint32_t feature2 = kNoFeature;
  uint32_t feature3 = kNoFeature;
  std::vector<double> bin_values;
  double default_value = 0.0;
  bool is_numeric = false;       // cells are coarse bins of bin codes, else lookup codes
  std::size_t n_coarse_bins = 0;
  std::size_t pair_stride = 0;   // 0 selects the hashed index
  std::size_t triple_stride = 0; // 0 selects the hashed index
};

// Node i's attributes sit at index i of every per-node array. 29 persisted fields in this order
// (the last one optional in the model file).
// Invariants: node 0 is the root; every child index is greater than its parent's and below n.
struct DecisionTree {
  std::vector<uint32_t> split_features;    // kLeafFeature = leaf, kMarginFeature = margin node
  std::vector<uint16_t> split_bins;        // numeric node: last code that goes left
  std::vector<double> values;              // every node; never includes learning rate or weight
  std::vector<uint32_t> left_children;
  std::vector<uint32_t> right_children;
  std::vector<bool> missing_goes_left;
  std::vector<bool> is_oblique_split;
  std::vector<bool> is_cat_split;
  std::vector<std::vector<uint64_t>> cat_left_masks;  // bit b%64 of word b/64 set: code b left
  std::vector<uint32_t> oblique_features;  // 2n
  std::vector<float> oblique_weights;      // 2n
  std::vector<float> oblique_thresholds;   // n; also the threshold of a margin node
  std::vector<std::optional<CatLookup>> cat_lookups;  // leaves only
  std::vector<double> ramp_slopes;         // empty or ramp_k * n: [i * ramp_k + j]
  std::vector<uint32_t> ramp_features;     // same indexing; kNoFeature = empty slot
  std::size_t ramp_k = 1;
  std::vector<double> leaf_pair_slopes;    // empty or n
  std::vector<uint32_t> leaf_pair_features;  // empty or 2n
  std::vector<double> quad_slopes;         // empty or quad_n_interactions * n
  std::vector<std::pair<std::size_t, std::size_t>> quad_pairs;  // quad_n_interactions
  std::size_t quad_n_interactions = 0;
  std::vector<double> node_h_sum;
  std::vector<uint32_t> node_count;
  std::vector<uint32_t> cat_pair_feat2;    // kNoFeature for every non-pair node
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_a;
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_b;
  std::vector<uint64_t> cat_pair_cell_mask;  // bit c set: cell c goes left
  std::vector<uint8_t> cat_pair_k_buckets;   // cell = k * bucket_a + bucket_b
  // Categorical subset and pair nodes: where a category no training row had goes (the child that
  // held the larger training weight). Empty in a tree from a file written before the rule: such a
  // tree keeps the older rules (coded rows: missing rule; raw rows: blend; leaf ids: right).
  std::vector<bool> unseen_goes_left;
};

// Whether node i is a categorical-pair node (a node past the pair arrays is not).
inline bool is_pair_node(const DecisionTree& t, std::size_t i) {
  return i < t.cat_pair_feat2.size() && t.cat_pair_feat2[i] != kNoFeature;
}

// Whether the tree records where unseen categories go.
inline bool routes_unseen(const DecisionTree& t) { return !t.unseen_goes_left.empty(); }
// The recorded side of node i (a node past the list takes the missing rule).
inline bool unseen_left(const DecisionTree& t, std::size_t i) {
  return i < t.unseen_goes_left.size() ? t.unseen_goes_left[i] : t.missing_goes_left[i];
}

// Whether a subset node's mask sends `code` left; a code past the mask goes right.
inline bool cat_mask_left(const std::vector<uint64_t>& mask, uint32_t code) {
  const uint32_t word = code / 64;
  return word < mask.size() && ((mask[word] >> (code % 64)) & 1u) != 0;
}

}  // namespace varnolt
