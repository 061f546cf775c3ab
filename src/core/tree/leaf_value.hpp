// leaf_value.hpp: the value a tree gives a row at its leaf (lookup tables, extra terms) on coded and
// raw rows, and the evaluations built on routing: soft and pruned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "leaf/extra_terms.hpp"
#include "tree/coded_row.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"

namespace varnolt {

// How a table turns its keyed codes into a cell. Training builds its per-cell sums through the same
// function that prediction reads the table with, so the two cannot disagree on a cell.
struct LookupCellShape {
  std::size_t n_cells = 0;        // table length; hashed cells reduce modulo it
  std::size_t pair_stride = 0;    // 0: hashed pair and triple cells
  std::size_t triple_stride = 0;  // 0: hashed triple cells
  std::size_t n_coarse_bins = 0;  // numeric tables: coarse bins of the 0-255 code scale
  uint8_t arity = 1;              // keyed codes: 1, 2 or 3 (numeric tables: 1 or 2)
  bool is_numeric = false;
};

LookupCellShape lookup_cell_shape(const CatLookup& table);

// Coarse bin of a numeric code: the 0-255 scale cut into nc equal parts, codes above 255 in the
// last one. nc > 0.
inline uint64_t coarse_lookup_bin(uint64_t code, uint64_t nc) {
  const uint64_t v = (code * nc) >> 8;
  return v < nc - 1 ? v : nc - 1;
}

// Cell of present (non-missing) codes a, b, c; codes beyond the arity are ignored. The result may
// lie at or past n_cells for strided and single-code tables: such a row has no cell.
inline uint64_t lookup_cell(const LookupCellShape& s, uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t len = s.n_cells > 0 ? s.n_cells : 1;
  if (s.is_numeric) {
    const uint64_t nc = s.n_coarse_bins;
    if (s.arity < 2) return coarse_lookup_bin(a, nc);
    const uint64_t stride = s.pair_stride != 0 ? s.pair_stride : nc;
    return coarse_lookup_bin(b, nc) + coarse_lookup_bin(a, nc) * stride;
  }
  if (s.arity < 2) return a;
  if (s.arity == 2) {
    if (s.pair_stride != 0) return a * s.pair_stride + b;
    return (a * 257 + b) % len;
  }
  if (s.pair_stride != 0 && s.triple_stride != 0) return s.triple_stride * (a * s.pair_stride + b) + c;
  return (a * 257 + b * 17 + c) % len;
}

// The table's value for a row with keyed codes c1, c2, c3 (-1 = missing). Numeric tables read bin
// codes, categorical tables lookup codes.
double lookup_table_value(const CatLookup& table, int64_t c1, int64_t c2, int64_t c3);

// Value of the leaf the training row reaches.
double leaf_value(const DecisionTree& tree, const BinnedData& binned, std::size_t row);
// The same for a row whose leaf is known (a grower's recorded id).
double training_leaf_value(const DecisionTree& tree, const BinnedData& binned, std::size_t row,
                           uint32_t leaf);
// Value of leaf `leaf` for a coded row: its table's cell, else values + extra terms. `lookup` holds
// the lookup codes with the row's addressing (null: the bin codes themselves).
double leaf_value_coded(const DecisionTree& tree, uint32_t leaf, const CodedRow& row,
                        const CodedRow* lookup);
// What prediction adds to training row `row` at leaf `leaf` beyond the node value: the table's
// cell minus `values`[leaf] at a lookup leaf, else the leaf's extra terms (0 for a plain leaf). The
// leave-one-out margins and the fold copies put an estimate of their own in the node value's place
// and add this on top, so that they move a row as the stored tree predicts it.
double training_leaf_excess(const DecisionTree& tree, const BinnedData& binned, std::size_t row,
                            uint32_t leaf);
// Whether any leaf of the tree gives a row more than its node value (a table or extra terms):
// without, training_leaf_excess is 0 on every row.
bool tree_has_leaf_excess(const DecisionTree& tree);
// Value of leaf `leaf` for a raw row: its table's cell on the raw values' codes, else values plus
// ramp, pair and quadratic terms on the raw values' bin codes (derived features evaluated).
double leaf_value_raw(const DecisionTree& tree, uint32_t leaf, const BinnedData& binned,
                      std::span<const double> row);

// Shares of a row at or below this are dropped from a soft walk. Models with monotone
// constraints keep every share (floor 0): a share dropped once it falls past the floor would make
// the prediction jump, either way, as a constrained feature moves.
inline constexpr double kSoftShareFloor = 1e-4;

// Soft value: every numeric node splits the weight by a logistic of (edge - value) / (scale x b),
// and each leaf reached answers with leaf_value_raw: b near 0 gives the hard raw walk for every
// row off the edges, while a row exactly on an edge takes half of each child at every b.
// `scales` holds one scale per feature (entries <= 0 or missing count as 1). b > 0.
double soft_tree_value(const DecisionTree& tree, const BinnedData& binned,
                       std::span<const double> row, double bandwidth,
                       std::span<const double> scales, double share_floor = kSoftShareFloor);

// The share of soft_tree_value that a refit of the leaf values keeps: the whole answer of a lookup
// leaf and the extra terms of any other leaf (a node that cannot blend gives none).
double soft_tree_held_value(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const double> row, double bandwidth,
                            std::span<const double> scales, double share_floor = kSoftShareFloor);

// The soft routing of soft_tree_value as a list: every (node, weight) the row reaches, leaves and
// internal nodes whose unknown category cannot be blended (weights up to share_floor dropped).
// `out` is cleared first.
void soft_route_leaves(const DecisionTree& tree, const BinnedData& binned,
                       std::span<const double> row, double bandwidth,
                       std::span<const double> scales,
                       std::vector<std::pair<uint32_t, double>>& out,
                       double share_floor = kSoftShareFloor);

// Pruned value of the subtree at `node`: each node shrinks toward its own value by its hessian
// confidence h / (2^min(depth, 20) x tau + h); a leaf answers with leaf_value_raw. Callers start at
// node 0, depth 0.
double prune_tree_value(const DecisionTree& tree, uint32_t node, const BinnedData& binned,
                        std::span<const double> row, double tau, uint32_t depth);

}  // namespace varnolt
