// extra_terms.hpp: the per-leaf extra terms of a tree (ramp, leaf-pair and quadratic terms in the
// row's bin codes) and the ancestor layout of ramp features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Sum of node `node`'s extra terms for row `row` of a column-major code matrix (code of feature f
// at f * n_rows + row). 0 when row >= n_rows or the tree has no slopes. A term whose code is absent
// (no feature, position outside `codes`, or the missing code) contributes nothing; the other terms
// still count. Codes enter unscaled.
double leaf_extra_terms(const DecisionTree& tree, std::size_t node, std::span<const uint16_t> codes,
                        std::size_t n_rows, std::size_t row);

// The same sum for a row addressed as codes[offset + stride * f] with f < width (row-major rows:
// offset r * width, stride 1). The caller guards the row index; a feature at or past `width` is
// absent, so a row-major row never reads its neighbour's codes.
double leaf_extra_terms_strided(const DecisionTree& tree, std::size_t node,
                                std::span<const uint16_t> codes, std::size_t offset,
                                std::size_t stride, std::size_t width);

// The same sum for training row `row` of the binned matrix (columns of either width); a feature
// past the matrix is absent.
double leaf_extra_terms_training(const DecisionTree& tree, std::size_t node,
                                 const BinnedData& binned, std::size_t row);

// True when the tree carries any slope array (ramp, pair or quadratic).
inline bool has_extra_terms(const DecisionTree& tree) {
  return !tree.ramp_slopes.empty() || !tree.leaf_pair_slopes.empty() || !tree.quad_slopes.empty();
}

// For every node, k slots naming the split features of its nearest ancestors (parent first),
// kNoFeature beyond the root: node count x k entries, slot j of node n at n * k + j. k >= 1.
std::vector<uint32_t> ramp_feature_layout(const DecisionTree& tree, std::size_t k);

}  // namespace varnolt
