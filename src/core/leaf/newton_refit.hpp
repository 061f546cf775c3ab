// newton_refit.hpp: re-estimation of a finished tree's leaf values by one regularised Newton step,
// and the one whole-tree scaling every training factor goes through.
#pragma once

#include <cstdint>
#include <span>
#include <string>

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
// With log_link (the Poisson loss, g = mu - y and h = mu summed over the leaf) a value above 0 is
// the leaf's optimum instead: see `poisson_leaf_optimum`.
void newton_refit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                         double prior, double l1, bool log_link = false,
                         std::span<const int32_t> row_leaf = {});

// The Newton refit of every node, split nodes included: the leaves as newton_refit_leaves does
// (prior 0, no log link), and each split node from the sums of the rows of its subtree by the same
// rule, recording its hessian sum and row count. A node those rows bring no hessian takes its
// parent's new value (the root 0). For a tree grown on other gradients than `g`, `h`: prediction
// stops at split nodes (pruned and soft walks), and shrinkage and the monotone bounds read them.
void newton_refit_nodes(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                        std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                        double l1, std::span<const int32_t> row_leaf = {});

// A refit takes a tree out of the margins and estimates its leaves again from there, so a leaf can
// start far below its labels. Under the log link a Newton step from below overshoots the leaf's
// optimum, sum(y) / sum(mu) - 1 against log(sum(y) / sum(mu)), without bound as the leaf's mu
// shrinks; the refits then feed on each other (a tree put back too high leaves the next ones far
// below). From above it falls short (never past -1) and stays safe. So a step up goes to the
// root of H e^v - (H - t) + lam v = 0, the optimum of the leaf's objective whose first Newton step
// from 0 is the plain value -t / (H + lam): t the leaf's gradient sum (after any L1 threshold, < 0
// here), H its hessian sum, lam its L2 term. Never above `newton`, the plain value.
double poisson_leaf_optimum(double t, double h, double lam, double newton);

// Multiplies everything the tree adds to a prediction by x: every node value, every extra-term
// slope and every lookup table (cells and default). Structure, hessian sums and counts stay.
void scale_tree(DecisionTree& tree, double x);

// Adds c to everything the tree gives a row at any node: every node value (a pruned or soft walk
// may stop at a split node) and every lookup table (cells and default). Extra terms stay.
void shift_tree(DecisionTree& tree, double c);

// "rank" only: shifts the tree so that its outputs over training rows 0..n-1, as prediction gives
// them, average 0. The pairwise loss cannot see a shift common to every margin, and the hashed
// pairs give each row one partner, so the gradients do not sum to zero: trees fitted to them carry
// the margins' level along round after round, which the log-loss of the evaluation history reads.
// A tree that gives every one of those rows the same output is shifted by exactly that output, so
// it adds exactly 0 to them. Returns the shift (0 for any other task, no rows or a mean that is not
// finite).
double center_rank_tree(const std::string& task, DecisionTree& tree, const BinnedData& binned,
                        std::size_t n);

}  // namespace varnolt
