// growing_tree.hpp: the tree under construction that every grower builds through the same node
// operations, and its hand-over as a finished DecisionTree. CatPairConfig and candidate_goes_left
// live with the split records (split/split_candidate.hpp), which the split search shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "split/split_candidate.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Twenty per-node arrays named after the DecisionTree fields they become; the two pair arrays
// hold two entries per node. Node 0 is the root; the children of a split get the next two ids.
struct GrowingTree {
  std::vector<uint32_t> split_features;  // kLeafFeature marks a leaf
  std::vector<uint16_t> split_bins;
  std::vector<double> values;
  std::vector<uint32_t> left_children;
  std::vector<uint32_t> right_children;
  std::vector<bool> missing_goes_left;
  std::vector<bool> is_oblique_split;
  std::vector<bool> is_cat_split;
  std::vector<std::vector<uint64_t>> cat_left_masks;
  std::vector<uint32_t> oblique_features;  // 2 per node
  std::vector<float> oblique_weights;      // 2 per node
  std::vector<float> oblique_thresholds;
  std::vector<std::optional<CatLookup>> cat_lookups;
  std::vector<double> node_h_sum;
  std::vector<uint32_t> node_count;
  std::vector<uint32_t> cat_pair_feat2;
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_a;
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_b;
  std::vector<uint64_t> cat_pair_cell_mask;
  std::vector<uint8_t> cat_pair_k_buckets;
};

inline std::size_t node_count_of(const GrowingTree& tree) { return tree.split_features.size(); }

// An empty tree with room reserved for `capacity` nodes in every array.
GrowingTree new_growing_tree(std::size_t capacity);

// Appends one leaf with default fields; returns its id.
std::size_t push_node(GrowingTree& tree);

// Pushes two default children and writes the split fields of `node` (not its lookup, hessian sum,
// row count or categorical-pair fields). Returns (left, right).
std::pair<std::size_t, std::size_t> set_node_split(
    GrowingTree& tree, std::size_t node, uint32_t feature, uint16_t split_bin, double value,
    bool missing_goes_left, bool is_oblique, const uint32_t oblique_features[2],
    const float oblique_weights[2], float oblique_threshold, bool is_categorical,
    std::vector<uint64_t> category_mask);

// Writes the candidate's split into `node` with the node's own value; returns (left, right).
std::pair<std::size_t, std::size_t> apply_split_candidate(GrowingTree& tree, std::size_t node,
                                                          SplitCandidate candidate, double value);

// Renumbers the nodes in the order a depth-first, left-first grower gives them: the root stays 0
// and a walk from the root, left subtree first, hands each split node's children the next two ids.
// A tree grown in that order keeps its ids; one whose subtrees were grown as parallel tasks (ids in
// whatever order the tasks split) gets them. Every node must be reachable from the root.
// Returns each old id's new one.
std::vector<uint32_t> renumber_depth_first(GrowingTree& tree);

// Records each row's leaf once growth is done. The growers partition their row buffer so that a
// node's rows stay one range, its left child's range first: the leaves' ranges therefore tile
// `buf` in left-to-right order, each as long as the leaf's row count. row_leaf[r] becomes the
// leaf of every row r in `buf` (a row listed twice lands in one leaf); the other entries are -1.
// Does nothing when row_leaf is null. `n_rows` is the length row_leaf takes.
void record_leaf_rows(const GrowingTree& tree, std::span<const uint32_t> buf, std::size_t n_rows,
                      std::vector<int32_t>* row_leaf);
// record_leaf_rows in two steps, for growers that clear row_leaf while the pool is idle anyway (at
// the root) rather than at the end of the tree: clear_leaf_rows sets row_leaf to n_rows entries of
// -1, write_leaf_rows then writes the leaves of the rows in `buf` into it.
void clear_leaf_rows(std::size_t n_rows, std::vector<int32_t>* row_leaf);
// `scratch`, when as long as buf, is used as working space (large buffers on several threads
// need that much).
void write_leaf_rows(const GrowingTree& tree, std::span<const uint32_t> buf,
                     std::vector<int32_t>* row_leaf, std::span<uint32_t> scratch = {});

// Leaf ids written by ranges of row ids. A leaf's rows lie all over row_leaf, so tasks writing
// leaf by leaf would store into each other's cache lines at every row. Instead each leaf sorts its
// rows by range into bins (bin_leaf_rows, where the leaf is at hand), and then one task per range
// writes every leaf's bin of its range (write_binned_leaves), into lines no other task writes.
// Ranges are many more than threads, so that the tasks even out.
inline constexpr std::size_t kLeafRowRanges = 64;
// Whether writing by row range pays for `rows` rows in at most `leaves` leaves on the caller's
// pool: several threads, many rows, and few leaves beside them (each range visits every leaf).
bool leaf_rows_by_range(std::size_t leaves, std::size_t rows);
struct LeafRowRanges {
  unsigned shift = 0;  // a row's range is row >> shift
  std::size_t count = 1;
};
LeafRowRanges leaf_row_ranges(std::size_t n_rows);
// A leaf's rows buf[start, end) sorted by range into bins[start, end); its bin of range d is
// bins[start + (d ? ends[d - 1] : 0), start + ends[d]). `leaf` is the id written for them.
struct BinnedLeaf {
  uint32_t leaf = 0;
  std::size_t start = 0;
  uint32_t ends[kLeafRowRanges] = {};
};
// Checks every row against row_leaf's length.
BinnedLeaf bin_leaf_rows(const LeafRowRanges& ranges, std::span<const uint32_t> buf,
                         std::size_t start, std::size_t end, uint32_t leaf,
                         std::span<uint32_t> bins, std::size_t n_rows);
// row_leaf[r] = fresh[leaf] (leaf itself when `fresh` is empty) for every binned row r, ranges in
// parallel.
void write_binned_leaves(const LeafRowRanges& ranges, std::span<const BinnedLeaf> leaves,
                         std::span<const uint32_t> bins, std::span<const uint32_t> fresh,
                         std::vector<int32_t>* row_leaf);

// Moves the arrays into a DecisionTree; the extra-term arrays start empty with ramp_k 1.
DecisionTree finish_tree(GrowingTree tree);

// Bytes (tree_bytes) of the smallest tree a fit stores: a single leaf as finish_tree hands it
// over, one node in each of the twenty arrays.
uint64_t smallest_tree_bytes();

}  // namespace varnolt
