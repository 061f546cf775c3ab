// newton_refit.hpp: re-estimation of a finished tree's leaf values by one regularised Newton step,
// and the one whole-tree scaling every training factor goes through.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Routes every listed row (duplicates count each time) to its leaf and gives every leaf with a
// positive hessian sum H the value -T(G) / (H + max(10 / n, 1) * lambda), T the L1 soft threshold
// when l1 > 0; the leaf's node_h_sum and node_count become H and n. With prior > 0 the new value
// is blended with the old one by n / (prior + n). Leaves no row reached, internal nodes, lookups
// and extra terms stay. A row id beyond g or h is a broken invariant. `row_leaf`, when it has an
// entry per training row, gives the leaf of every row whose entry is not -1 (a grower's record of
// this tree's leaves), saving the walk.
void newton_refit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                         double prior, double l1, std::span<const int32_t> row_leaf = {});

// Multiplies everything the tree adds to a prediction by x: every node value, every extra-term
// slope and every lookup table (cells and default). Structure, hessian sums and counts stay.
void scale_tree(DecisionTree& tree, double x);

}  // namespace varnolt
