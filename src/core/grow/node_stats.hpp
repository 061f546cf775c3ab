// node_stats.hpp: the node value and statistics every single-output grower writes the same way.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "grow/growing_tree.hpp"
#include "leaf/leaf_scaling.hpp"
#include "platform/numeric.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

// -T(G) / (lambda / sqrt(max(n, 1)) + lambda + H), T the soft threshold by l1; 0 when the
// denominator is not positive or the quotient is not finite.
inline double newton_node_value(double G, double H, std::size_t n, double lambda, double l1) {
  const double T = l1 > 0.0 ? soft_threshold(G, l1) : G;
  return safe_newton_value(
      T, (lambda / std::sqrt(static_cast<double>(n > 1 ? n : 1)) + lambda) + H);
}

// The smallest hessian sum a splittable node and each side of a split must reach; a NaN
// `min_child_weight` gives the floor itself.
inline double child_weight_floor(double min_child_weight) {
  return nan_max(min_child_weight, 1e-10);
}

// Writes a node's hessian sum, row count and value and marks it a leaf (a later split overwrites
// the split fields but keeps these).
inline void write_node_stats(GrowingTree& tree, std::size_t node, double H, std::size_t n,
                             double value) {
  tree.node_h_sum[node] = H;
  tree.node_count[node] = static_cast<uint32_t>(n);  // row ids are 32-bit, so n fits
  tree.split_features[node] = kLeafFeature;
  tree.values[node] = value;
}

}  // namespace varnolt
