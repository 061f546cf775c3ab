// split_candidate.hpp: the records split search hands around (a node's chosen split, a node's
// gradient histogram, the categorical-pair settings) and the routing of a binned row by a split
// that is not yet written into a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/binned_data.hpp"

namespace varnolt {

// The split chosen for one node. Every producer starts from `no_split_candidate` and overwrites
// only the fields of its kind; with no kind flag set it is a numeric threshold split.
struct SplitCandidate {
  double gain = -std::numeric_limits<double>::infinity();  // -inf: no split
  std::size_t feature = 0;    // pair split: the first of the two columns
  std::size_t split_bin = 0;  // numeric: bins 0..split_bin go left
  bool missing_goes_left = true;
  bool is_oblique = false;
  int32_t oblique_features[2] = {-1, -1};
  float oblique_weights[2] = {0.0f, 0.0f};
  float oblique_threshold = 0.0f;
  bool is_cat = false;                  // categorical subset, also interval splits
  std::vector<uint64_t> cat_left_mask;  // bit b % 64 of word b / 64 set: bin b goes left
  bool is_cat_pair = false;
  int32_t cat_pair_feat2 = -1;
  std::vector<uint8_t> bucket_map_a;
  std::vector<uint8_t> bucket_map_b;
  uint64_t cell_mask = 0;  // bit k_buckets * a + b set: cell (a, b) goes left
  uint8_t k_buckets = 0;
  // Sums of the rows that go left (missing rows included when they go left); NaN when the
  // producer did not compute them.
  double left_grad_sum = std::numeric_limits<double>::quiet_NaN();
  double left_hess_sum = std::numeric_limits<double>::quiet_NaN();
};

inline SplitCandidate no_split_candidate(std::size_t feature = 0) {
  SplitCandidate c;
  c.feature = feature;
  return c;
}

// Per-bin gradient and hessian sums of one node for a list of features. Slot s belongs to the
// s-th listed feature (not to column s); only the first bin-count entries of a slot mean anything.
struct NodeHistogram {
  std::vector<double> grad_sums;  // [slot * stride + bin]
  std::vector<double> hess_sums;
  std::vector<double> missing_grad;  // [slot]: rows whose code is the missing code
  std::vector<double> missing_hess;
  std::size_t stride = 0;
  std::size_t n_slots = 0;
};

// Settings of the categorical-pair search, copied from the model by the boosting loops and passed
// unchanged through the growers.
struct CatPairConfig {
  std::size_t top_k = 4;
  std::size_t min_node_rows = 512;
  std::size_t max_node_depth = 2;
  double gain_margin = 1.05;
  uint8_t k_buckets = 8;
  bool enabled = false;
};

// Whether binned row `row` goes to the left child of `candidate`. Kinds are tested in the order
// oblique, categorical pair, categorical, numeric; a row the candidate cannot place follows
// `missing_goes_left`. A row beyond the matrix is a broken invariant.
bool candidate_goes_left(const SplitCandidate& candidate, const BinnedData& binned,
                         std::size_t row);

// Bin count of feature f: its edge count, plus the extra bin for a categorical feature.
inline std::size_t feature_bin_count(const BinnedData& binned, std::size_t f) {
  if (f >= binned.bin_edges.size()) return 0;
  const std::size_t n = binned.bin_edges[f].size();
  return (f < binned.is_categorical.size() && binned.is_categorical[f]) ? n + 1 : n;
}

inline bool feature_is_categorical(const BinnedData& binned, std::size_t f) {
  return f < binned.is_categorical.size() && binned.is_categorical[f];
}

// A feature beyond the flag list counts as having missing values (the safe assumption).
inline bool feature_may_have_missing(const BinnedData& binned, std::size_t f) {
  return f >= binned.feature_has_missing.size() || binned.feature_has_missing[f];
}

}  // namespace varnolt
