// packed_tree.hpp: a plain tree (numeric and categorical subset nodes, no terms) packed into 16-byte
// nodes for the prediction walker over coded rows. Built once per tree, by a call or ahead of the
// calls (prepare_trees).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

inline constexpr uint8_t kPackedNumeric = 0;
inline constexpr uint8_t kPackedCategorical = 1;
inline constexpr uint8_t kPackedLeaf = 2;

struct PackedNode {
  uint32_t feature;  // a leaf reads feature 0 (always inside the row) and goes nowhere
  uint32_t child[2];  // [0] right, [1] left; a leaf points to itself on both sides, so extra
                      // steps stay on it
  uint16_t split_bin;  // a numeric bin at the missing code with missing rows right is stored
                       // one lower, which sends every code the same way; a subset node holds
                       // the side of the unseen code here (1: left)
  uint8_t missing_left;
  uint8_t kind;  // kPackedNumeric, kPackedCategorical or kPackedLeaf
};
static_assert(sizeof(PackedNode) == 16);

struct PackedTree {
  std::vector<PackedNode> nodes;
  uint32_t depth = 0;                    // longest root-to-leaf path: steps that reach any leaf
  const DecisionTree* source = nullptr;  // values and category masks
};

// Checks once what the walk would otherwise check per node: child order and range, and that every
// split feature lies below `width`. A broken tree raises the internal failure here.
PackedTree pack_plain_tree(const DecisionTree& tree, std::size_t width);
// Longest root-to-leaf path of a plain tree whose children follow their parents (as
// pack_plain_tree checks).
uint32_t walk_depth(const DecisionTree& tree);

// One step from node i; a leaf stays where it is. Written without data-dependent branches on
// numeric nodes, so that several rows can walk the same tree side by side.
// `codes` points at the row's first code; feature f's code is codes[f * feature_stride].
inline uint32_t packed_step_code(const PackedTree& t, uint32_t i, uint32_t c) {
  const PackedNode& n = t.nodes[i];
  const uint32_t missing = c == kMissingCode;
  uint32_t left;
  if (n.kind == kPackedCategorical) [[unlikely]] {
    left = c == kUnseenCode ? n.split_bin : cat_mask_left(t.source->cat_left_masks[i], c);
  } else {
    left = c <= n.split_bin;
  }
  // Bit arithmetic and an indexed load instead of branches: the direction is data, not control.
  left = (missing & n.missing_left) | ((missing ^ 1u) & left);
  return n.child[left];
}
inline uint32_t packed_step(const PackedTree& t, uint32_t i, const uint16_t* codes,
                            std::size_t feature_stride = 1) {
  return packed_step_code(t, i, codes[t.nodes[i].feature * feature_stride]);
}
// The same step for training row `row` of per-feature columns (narrowed codes).
inline uint32_t packed_step(const PackedTree& t, uint32_t i, const CodeColumn* columns,
                            std::size_t row) {
  return packed_step_code(t, i, columns[t.nodes[i].feature][row]);
}

// Leaf of the row whose codes start at `codes` (row-major, the packed width). A single row walks
// with a leaf test per node: the branch predictor then runs ahead along the likely path.
inline uint32_t packed_leaf(const PackedTree& t, const uint16_t* codes) {
  const PackedNode* nodes = t.nodes.data();
  uint32_t i = 0;
  for (;;) {
    const PackedNode& n = nodes[i];
    if (n.kind == kPackedLeaf) return i;
    const uint32_t c = codes[n.feature];
    bool left;
    if (c == kMissingCode) {
      left = n.missing_left != 0;
    } else if (n.kind == kPackedCategorical) {
      left = c == kUnseenCode ? n.split_bin != 0 : cat_mask_left(t.source->cat_left_masks[i], c);
    } else {
      left = c <= n.split_bin;
    }
    if (left) {
      i = n.child[1];
    } else {
      i = n.child[0];
    }
  }
}

inline double packed_value(const PackedTree& t, const uint16_t* codes) {
  return t.source->values[packed_leaf(t, codes)];
}

// Leaf values of `count` consecutive rows starting at `codes`: row k starts at codes + k x
// row_step and reads feature f at f x feature_stride from there (row-major: (width, 1);
// column-major: (1, n_rows)). The rows walk the tree in lockstep, which overlaps their independent
// load chains.
void packed_values(const PackedTree& t, const uint16_t* codes, std::size_t row_step,
                   std::size_t feature_stride, std::size_t count, double* out);
inline void packed_values(const PackedTree& t, const uint16_t* codes, std::size_t width,
                          std::size_t count, double* out) {
  packed_values(t, codes, width, 1, count, out);
}
// Leaf values of the `count` training rows from `first` of per-feature columns (narrowed codes),
// in the same lockstep.
void packed_values(const PackedTree& t, const CodeColumn* columns, std::size_t first,
                   std::size_t count, double* out);

// True when the tree holds only numeric and categorical subset nodes (no oblique, pair or margin
// node), whatever its leaves carry.
bool packable_tree(const DecisionTree& tree);

}  // namespace varnolt
