// routing.hpp: routing rows through a DecisionTree to a leaf (training rows, coded rows, raw rows,
// margin nodes) and the walkers that return the tree's value for a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/coded_row.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// kMiss: a category the node's cells cannot place (unmatched, or past the grid); kMissing: a NaN
// in either feature.
enum class PairRoute : uint8_t { kLeft, kRight, kMiss, kMissing };

// Side of a categorical-pair node for a row its cells cannot place: a NaN takes the missing rule,
// any other miss the side the tree records for unseen categories (the missing rule in a tree
// without it). Raw rows of such a tree blend instead (raw_step).
inline bool pair_unplaced_left(const DecisionTree& t, std::size_t i, PairRoute r) {
  return r == PairRoute::kMiss ? unseen_left(t, i) : t.missing_goes_left[i];
}

struct ObliqueProjection {
  bool routable = false;
  double projection = 0.0;
};

// Broken tree invariants 1 and 3 (no node, per-node arrays shorter than the node count) raise the
// internal failure. Batch callers check once per tree; the single-row walkers check on entry.
void check_tree_shape(const DecisionTree& tree);

// True when some leaf carries a lookup table.
bool tree_has_lookups(const DecisionTree& tree);
// True when some node is a margin node.
bool tree_has_margin_nodes(const DecisionTree& tree);
// True when some node, as grown, splits on feature f.
bool tree_splits_on_feature(const DecisionTree& tree, uint64_t f);

// Value of feature f on a raw (widened) row: x[f] below `virtual_first_id` (NaN past the row);
// a registered derived feature is evaluated on the row, a non-finite result reading as NaN just as
// training coded it missing; any other id is NaN.
double raw_feature_value(const BinnedData& binned, std::span<const double> row, uint32_t f);
// Bin code of a raw value with feature f's edges: lower bound clamped to the last edge, 0 for an
// empty list. f must have an edge list.
uint16_t raw_bin_code(const BinnedData& binned, uint32_t f, double v);

// --- coded rows ---
uint32_t leaf_index(const DecisionTree& tree, const BinnedData& binned, std::size_t row);
// Leaf of a coded row (no margin nodes).
uint32_t leaf_index_coded(const DecisionTree& tree, const CodedRow& row);
PairRoute route_cat_pair(const DecisionTree& tree, std::size_t node, const BinnedData& binned,
                         std::size_t row);
PairRoute route_cat_pair_bins(const DecisionTree& tree, std::size_t node, const CodedRow& row);

// --- raw rows ---
// A NaN in either feature goes by the node's missing rule; a category without a level, or a level
// the node's maps do not place, is a miss.
PairRoute route_cat_pair_raw(const DecisionTree& tree, std::size_t node, const BinnedData& binned,
                             std::span<const double> row);
ObliqueProjection oblique_projection_raw(const DecisionTree& tree, std::size_t node,
                                         const BinnedData& binned, std::span<const double> row);
// Blend weights of node i's children (row counts, else hessian sums); false when neither is usable.
bool blend_weights(const DecisionTree& tree, std::size_t node, double& w_left, double& w_right);
// Leaf of a raw row for per-row leaf ids: an unmatched category goes right, a pair miss follows
// the missing rule, margin nodes route by `margin`.
uint32_t leaf_index_raw(const DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> row, double margin);

// Turns the numeric nodes on `feature` whose split bin lies inside `edges` into margin nodes with
// the edge as threshold. Returns whether any node changed.
bool convert_margin_nodes(DecisionTree& tree, uint32_t feature, std::span<const double> edges);

// --- walkers: each starts at node 0 and returns the tree's value for the row ---
// Oblique, pair, categorical and numeric nodes; full coded leaf value. `lookup` (may be null)
// holds the lookup codes with the same addressing; null means the bin codes themselves.
double tree_value_bin_rows(const DecisionTree& tree, const CodedRow& row, const CodedRow* lookup);
double tree_value_bin_rows_with_margin(const DecisionTree& tree, const CodedRow& row,
                                       const CodedRow* lookup, double margin);
// Categorical subset and numeric nodes only; `values` of the leaf.
double tree_value_plain_bins(const DecisionTree& tree, const CodedRow& row);
double tree_value_plain_row_major(const DecisionTree& tree, std::span<const uint16_t> codes,
                                  std::size_t width, std::size_t r);
// Categorical subset and numeric nodes; `values` plus the leaf's extra terms (no lookups).
double tree_value_row_major(const DecisionTree& tree, std::span<const uint16_t> codes,
                            std::size_t width, std::size_t r);
// Raw rows: unseen categories and pair misses go where the tree records (blend both children in a
// tree without that record).
double tree_value_raw(const DecisionTree& tree, const BinnedData& binned,
                      std::span<const double> row);
double tree_value_raw_with_margin(const DecisionTree& tree, const BinnedData& binned,
                                  std::span<const double> row, double margin);
// Numeric nodes only (derived features included); `values` of the leaf.
double tree_value_plain_raw(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const double> row);

}  // namespace varnolt
