// plain_tree.hpp: the settings of a plain depth-wise tree (L2 weight, depth, child weight, feature
// mask and seed; every split refinement off), shared by the small helper models that the fit
// pipeline grows before the real training.
#pragma once

#include <cstddef>
#include <cstdint>

#include "grow/depthwise.hpp"

namespace varnolt {

// Every field not named here is off: no L1 or gamma, no column sampling, random strength,
// smoothing, lookups, monotone constraints, gain penalty, extra trees, look-ahead, statistics,
// sparse oblique or interval splits, root feature, adaptive prior, variance shrink, categorical
// pairs, arbitration rows, feature gain prior, thermal term (exponent 0.5, depth factor 1.0).
inline DepthwiseSettings plain_tree_settings(double lambda, std::size_t max_depth,
                                             double min_child_weight, uint64_t seed) {
  DepthwiseSettings s;
  s.lambda = lambda;
  s.l1 = 0.0;
  s.gamma = 0.0;
  s.max_depth = max_depth;
  s.min_child_weight = min_child_weight;
  s.colsample_bylevel = 1.0;
  s.seed = seed;
  s.random_strength = 0.0;
  s.cat_smooth = 0.0;
  s.cat_lookup_smooth = 0.0;
  s.monotone = {};
  s.gain_penalty = 0.0;
  s.extra_trees = false;
  s.lookahead_alpha = 0.0;
  s.leaf_models = false;
  s.sparse_oblique = false;
  s.interval_splits = false;
  s.root_feature.reset();
  s.adaptive = false;
  s.leaf_var_shrink = 0.0;
  s.cat_pair = CatPairConfig{0, 0, 0, 0.0, 0, false};  // off: its settings are never read
  s.arbitration_rows = {};
  s.feature_gain_prior = {};
  s.thermal = 0.0;
  s.thermal_n_exp = 0.5;
  s.thermal_depth_gamma = 1.0;
  return s;
}

}  // namespace varnolt
