// split_leaves.hpp: growing a finished tree by one level where the data support it (the
// leaf-splitting passes after the loop and the multiclass loop call it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// How split_leaves values the new leaves: `log_link` (the Poisson loss) takes a value above 0 to
// the leaf's optimum under the same L2 term (`poisson_leaf_optimum`): the gradients are taken at
// the margins without the tree, where a leaf's rows may sit far below their labels and the Newton
// value overshoots without bound. Each new leaf then adds `parent_share` times the value of the
// leaf it was split from.
struct NewLeafValues {
  bool log_link = false;
  double parent_share = 0.0;
};

// Offers every leaf j < row_lists.size() with at least 2 rows to best_split over all features
// (no L1, gamma, random strength, gain penalty or interval splits; under `monotone` constraints,
// with the leaf's value bounds of monotone_value_bounds, the constrained splits in order); a leaf
// whose best gain is finite and > 0 becomes internal with two new leaves appended, valued
// -G / (lambda / sqrt(max(n, 1)) + (H + lambda)) on their rows (then as `values` says). Leaves
// created here are not split again in the same call. Ramp, pair and quadratic arrays are not
// touched. A new categorical node sends an unseen category to the child that holds the larger
// weight of its rows (`weights`, one per training row as row_weight reads it; empty: 1 each), as
// every grower does, and a level none of the leaf's rows holds along with it. Returns the number
// of leaves split; the caller then recomputes its rows' leaf ids and values.
uint64_t split_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                      std::span<const double> h, std::span<const std::vector<uint32_t>> row_lists,
                      double lambda, double min_child_weight, double cat_smooth,
                      std::span<const int8_t> monotone = {}, NewLeafValues values = {},
                      std::span<const double> weights = {});

}  // namespace varnolt
