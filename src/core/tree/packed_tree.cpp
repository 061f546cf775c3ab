// packed_tree.cpp: packing and validation of plain trees for the row-major prediction walker.
#include "tree/packed_tree.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "tree/coded_row.hpp"
#include "tree/routing.hpp"

namespace varnolt {

PackedTree pack_plain_tree(const DecisionTree& t, std::size_t width) {
  check_tree_shape(t);
  const std::size_t n = t.split_features.size();
  PackedTree out;
  out.source = &t;
  out.nodes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    PackedNode& p = out.nodes[i];
    p.feature = t.split_features[i];
    p.split_bin = t.split_bins[i];
    // Every code but the missing one goes left of a bin at the missing code: the bin below says
    // the same and lets the walk compare codes without testing for missing.
    if (!t.is_cat_split[i] && p.split_bin == kMissingCode && !t.missing_goes_left[i]) {
      p.split_bin = kMissingCode - 1;
    }
    p.missing_left = t.missing_goes_left[i] ? 1 : 0;
    p.kind = t.is_cat_split[i] ? kPackedCategorical : kPackedNumeric;
    if (t.is_cat_split[i]) p.split_bin = subset_code_left(t, i, kUnseenCode) ? 1 : 0;
    if (p.feature == kLeafFeature) {
      p.feature = 0;
      p.kind = kPackedLeaf;
      p.child[0] = p.child[1] = static_cast<uint32_t>(i);
      continue;
    }
    const uint32_t left = t.left_children[i];
    const uint32_t right = t.right_children[i];
    p.child[1] = left;
    p.child[0] = right;
    if (left <= i || left >= n || right <= i || right >= n) {
      internal_failure("node " + std::to_string(i) + " has children (" + std::to_string(left) +
                       ", " + std::to_string(right) + ") outside (" + std::to_string(i) + ", " +
                       std::to_string(n) + ")");
    }
    if (p.feature >= width) {
      internal_failure("feature " + std::to_string(p.feature) +
                       " lies past the coded matrix of width " + std::to_string(width));
    }
  }
  out.depth = walk_depth(t);
  return out;
}

uint32_t walk_depth(const DecisionTree& t) {
  // Children follow their parent, so one pass in index order gives every node's depth.
  const std::size_t n = t.split_features.size();
  std::vector<uint32_t> depth(n, 0);
  uint32_t deepest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (t.split_features[i] == kLeafFeature) {
      deepest = std::max(deepest, depth[i]);
      continue;
    }
    for (const uint32_t c : {t.left_children[i], t.right_children[i]}) {
      depth[c] = std::max(depth[c], depth[i] + 1);
    }
  }
  return deepest;
}

namespace {

// Lockstep walk of `count` rows; step(i, k) takes row k of the call one step from node i.
template <class Step>
void lockstep_values(const PackedTree& t, std::size_t count, double* out, Step&& step) {
  constexpr std::size_t kLanes = 8;
  // Lockstep walks every row to the deepest leaf; for deep, lopsided trees (leaf-wise growth) that
  // wastes more than the row-by-row walk's mispredictions cost.
  constexpr uint32_t kMaxLockstepDepth = 16;
  const double* values = t.source->values.data();
  std::size_t r = 0;
  for (; t.depth <= kMaxLockstepDepth && r + kLanes <= count; r += kLanes) {
    uint32_t idx[kLanes] = {};
    for (uint32_t d = 0; d < t.depth; ++d) {
      for (std::size_t k = 0; k < kLanes; ++k) idx[k] = step(idx[k], r + k);
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[r + k] = values[idx[k]];
  }
  for (; r < count; ++r) {
    uint32_t i = 0;
    while (t.nodes[i].kind != kPackedLeaf) i = step(i, r);
    out[r] = values[i];
  }
}

}  // namespace

namespace {

// packed_values over coded rows; kUnitStride: row-major rows (feature stride 1).
template <bool kUnitStride>
void coded_values(const PackedTree& t, const uint16_t* codes, std::size_t row_step,
                  std::size_t feature_stride, std::size_t count, double* out) {
  constexpr std::size_t kLanes = 8;
  constexpr uint32_t kMaxLockstepDepth = 16;
  const double* values = t.source->values.data();
  const PackedNode* nodes = t.nodes.data();
  const std::size_t fs = kUnitStride ? 1 : feature_stride;
  const auto step = [&](uint32_t i, const uint16_t* row) -> uint32_t {
    const PackedNode& n = nodes[i];
    const uint32_t c = row[n.feature * fs];
    if (n.kind == kPackedCategorical) [[unlikely]] return packed_step_code(t, i, c);
    // One comparison for both sides of a numeric node: with missing rows going left, the code
    // and the bin move up by one and the missing code wraps round to 0, left of every bin; going
    // right, the missing code stays above every bin (pack_plain_tree keeps the bins below it).
    const uint32_t ml = n.missing_left;
    return n.child[((c + ml) & 0xFFFFu) <= uint32_t{n.split_bin} + ml];
  };
  std::size_t r = 0;
  for (; t.depth <= kMaxLockstepDepth && r + kLanes <= count; r += kLanes) {
    uint32_t idx[kLanes] = {};
    const uint16_t* base = codes + r * row_step;
    for (uint32_t d = 0; d < t.depth; ++d) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kLanes; ++k) idx[k] = step(idx[k], base + k * row_step);
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[r + k] = values[idx[k]];
  }
  for (; r < count; ++r) {
    const uint16_t* row = codes + r * row_step;
    uint32_t i = 0;
    while (nodes[i].kind != kPackedLeaf) i = step(i, row);
    out[r] = values[i];
  }
}

}  // namespace

void packed_values(const PackedTree& t, const uint16_t* codes, std::size_t row_step,
                   std::size_t feature_stride, std::size_t count, double* out) {
  // Its own loop rather than lockstep_values: the prediction walk over coded rows measured about a
  // fifth slower through the generic step.
  if (feature_stride == 1) {
    coded_values<true>(t, codes, row_step, 1, count, out);
  } else {
    coded_values<false>(t, codes, row_step, feature_stride, count, out);
  }
}

void packed_values(const PackedTree& t, const CodeColumn* columns, std::size_t first,
                   std::size_t count, double* out) {
  lockstep_values(t, count, out,
                  [&](uint32_t i, std::size_t k) { return packed_step(t, i, columns, first + k); });
}

bool packable_tree(const DecisionTree& t) {
  for (std::size_t i = 0; i < t.is_oblique_split.size(); ++i) {
    if (t.is_oblique_split[i]) return false;
  }
  for (const uint32_t f : t.cat_pair_feat2) {
    if (f != kNoFeature) return false;
  }
  return !tree_has_margin_nodes(t);
}

}  // namespace varnolt
