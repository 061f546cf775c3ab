// leaf_scaling.hpp: the guarded Newton quotient and the per-leaf scaling of values, extra terms and
// lookups that the leaf steps share.
#pragma once

#include <cmath>
#include <cstddef>

#include "tree/decision_tree.hpp"

namespace varnolt {

// -t / denom, or 0 when the denominator is not positive or the quotient is not finite: an empty
// row set with lambda 0 would otherwise give 0/0 and poison every prediction.
inline double safe_newton_value(double t, double denom) {
  if (!(denom > 0.0)) return 0.0;
  const double v = -t / denom;
  return std::isfinite(v) ? v : 0.0;
}

// Applies fn(double&) to every extra term of node i: its ramp block, its leaf-pair slope and its
// quadratic block; entries beyond the end of their array are skipped.
template <class Fn>
void for_each_extra_term(DecisionTree& tree, std::size_t i, Fn&& fn) {
  if (tree.ramp_k > 0) {
    const std::size_t begin = i * tree.ramp_k;
    for (std::size_t j = begin; j < begin + tree.ramp_k && j < tree.ramp_slopes.size(); ++j) {
      fn(tree.ramp_slopes[j]);
    }
  }
  if (i < tree.leaf_pair_slopes.size()) fn(tree.leaf_pair_slopes[i]);
  const std::size_t q = tree.quad_n_interactions;
  if (q > 0) {
    const std::size_t begin = i * q;
    for (std::size_t j = begin; j < begin + q && j < tree.quad_slopes.size(); ++j) {
      fn(tree.quad_slopes[j]);
    }
  }
}

// Multiplies node i's value and extra terms by f, and its lookup table too when with_lookup.
inline void scale_node(DecisionTree& tree, std::size_t i, double f, bool with_lookup) {
  tree.values[i] *= f;
  for_each_extra_term(tree, i, [f](double& v) { v *= f; });
  if (with_lookup && i < tree.cat_lookups.size() && tree.cat_lookups[i]) {
    for (double& v : tree.cat_lookups[i]->bin_values) v *= f;
    tree.cat_lookups[i]->default_value *= f;
  }
}

inline bool is_leaf_node(const DecisionTree& tree, std::size_t i) {
  return tree.split_features[i] == kLeafFeature;
}

}  // namespace varnolt
