// coupled_leaves.hpp: the coupled K-class Newton step of a shared tree's nodes: per node the
// K-vector gradient and full K x K softmax hessian over the rows through it, one regularised,
// centred, decrement-capped solve.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

struct CoupledLeafSolution {
  std::vector<double> node_values;   // N x K, node after node; 0 where no row passed
  std::vector<uint32_t> node_counts;  // row occurrences through each node (the root counts all)
};

// The regularised, centred, capped Newton step of one K-class system: A (K x K, row-major, reg
// already added) x = -grad; zeros when the solve fails; centred to sum 0; with a cap D > 0, scaled
// by D / sqrt(dec) when the decrement dec = -grad . x is finite and above D^2 (a cap of 0 or less,
// or NaN, caps nothing). `a` is taken by value: the solve owns its copy.
std::vector<double> coupled_newton_step(std::vector<double> a, std::span<const double> grad,
                                        double decrement_cap);

// The ridge added to the diagonal of a K-class system over `count` row occurrences whose class
// weights sum to `weight_sum`: lambda / sqrt(max(count, 1)) + lambda, raised to a floor of 1e-6
// times the rows' mean weight. The weighted hessian grows with the class weights; an absolute
// floor would vanish in its rounding (uniform weights of 1e9 made most systems singular), while
// the relative one keeps uniform weights from changing a solution that only the floor
// regularises. Unit weights give a mean of exactly 1 and the floor of 1e-6; a mean that is not
// finite and positive counts as 1.
double coupled_ridge(double lambda, double count, double weight_sum);

// The node row of every training row's path: each row reaches its leaf by leaf_index and counts
// in every node from the root down to it (the tree's parent links).
std::vector<uint32_t> node_parents(const DecisionTree& tree);

// Sums over every occurrence of a row of `rows` (targets with label smoothing `a`, class weights
// when class_weights holds exactly K entries), then one coupled step per node with rows, with
// coupled_ridge on the diagonal. probs is n x K.
CoupledLeafSolution solve_coupled_multiclass_leaves(const VarnoltModel& model,
                                                    const DecisionTree& tree,
                                                    const BinnedData& binned,
                                                    std::span<const double> labels,
                                                    std::span<const double> probs,
                                                    std::span<const uint32_t> rows, uint64_t K,
                                                    double a);

}  // namespace varnolt
