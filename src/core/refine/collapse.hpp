// collapse.hpp: turning splits whose two leaves barely differ back into leaves, after the
// refinement passes have moved the leaf values.
#pragma once

#include <cstdint>

#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Walks the subtree of `node` children before parent and turns every inner node whose two
// children are leaves (from the start or after their own collapse) into a leaf when
// (vL - vR)^2 / max(1/(lambda + hR) + 1/(lambda + hL), 1e-12) <= threshold, with h the children's
// `node_h_sum`. A split over a leaf with a lookup table or a non-zero ramp, leaf-pair or quadratic
// term stays: such a leaf's value is not its output. The new leaf takes the hessian-weighted mean
// of the two values. Nodes are never
// removed: the old children stay in every array, unreferenced. Returns whether `node` is a leaf
// afterwards (true also for an index beyond the tree).
bool collapse_weak_splits(DecisionTree& tree, uint64_t node, double lambda, double threshold);

// The penalty both training loops pass: lambda = max(`lambda_reg`, 1e-12), NaN ignored.
double collapse_lambda(const VarnoltModel& model);
// The threshold min(max(`gamma`, 0) + 4 * `split_pessimism` + 0.75, 4.0), NaN gamma counting as 0.
// The loops group the sum differently, which shows in the last bits: the single-output loop adds
// (4 * `split_pessimism` + 0.75) to max(`gamma`, 0), the multiclass loop adds from the left.
double collapse_threshold(const VarnoltModel& model);
double collapse_threshold_multiclass(const VarnoltModel& model);

// collapse_weak_splits from node 0 of every tree that has nodes, in tree order, with
// collapse_lambda and the given threshold.
void collapse_all_trees(VarnoltModel& model, double threshold);

}  // namespace varnolt
