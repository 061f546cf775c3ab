// shrinkage.hpp: the steps that pull a new tree's leaf values toward something safer (zero by row
// count, the parent, a pooled value, the spread of earlier trees, the sibling, sign agreement, a
// curvature cap), the learning-rate decay factor and the max_delta_step clamp. Each changes the
// tree in place and does nothing when its switch is off.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Scales every leaf with node_count n > 0 by n / (c + n), lookup and terms included (only the
// node value without `with_terms`: a refit that re-estimated the values alone shrinks them alone,
// else each refit would shrink the kept terms once more); factors of at least 0.999999 are
// skipped. Off when c <= 0.
void count_shrink_leaves(DecisionTree& tree, double c, bool with_terms = true);

// Pulls every node below `node` toward its parent's (already shrunk) value by
// u = n / (c / (min(s, 12) + 1) + n), s = sqrt(max(H, n/4) (t - b)^2 / unit); the root keeps its
// value. s is the step's z-score against the noise of one gain unit (`unit`, the loss's
// dispersion), so that rescaled labels shrink alike. Leaf lookups move with the leaf value, leaf
// extra terms are scaled by u. Walks pre-order, left subtree first, with an explicit stack (deep
// trees must not exhaust a worker's stack).
void hierarchical_shrink(DecisionTree& tree, uint32_t node, double parent_value, double c,
                         double unit = 1.0);

// Multiplies each leaf value (only the value) by min(1, m^2 / (v/n + m^2))^power from the mean m
// and variance v of the gradients of its listed rows; leaves with fewer than 2 rows stay. Off when
// power <= 0.
void shrink_leaf_variance(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                          std::span<const uint32_t> rows, double power);

// James-Stein shrinkage of the leaves (by_levels false) toward the pooled Newton value, or of the
// per-level Newton increments along the tree (by_levels true). clamp_noise: the noise estimate is
// kept in [0.02, 2] (every task but "regression").
void stein_shrink_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                         bool clamp_noise, bool by_levels);

// Count, sum and sum of squares of the finite node values of the model's first `trees` trees,
// added in tree and node order: what leaf_eb_shrink reads, kept between its calls so that a fit's
// cost grows with its tree count rather than with its square. Continuing the same sums over the
// trees appended since gives the bits a fresh pass gives, as long as no stored tree changed; a pass
// that changes stored trees during a fit must start the sums again (`LeafEbSums{}`).
struct LeafEbSums {
  std::size_t trees = 0;
  uint64_t count = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
};

// Empirical-Bayes scaling of the whole tree by tau^2 / (unit + tau^2), tau^2 from the spread of
// every finite node value of the model's earlier trees (`leaf_eb`, `leaf_eb_min_trees`,
// `leaf_eb_scale`), against a prior noise of one gain unit (`unit`, the loss's dispersion: a leaf
// value's square is in its units under squared error). `sums` is brought up to the model's trees
// first; fewer trees than it covers (a new fit, a cut) start it again.
void leaf_eb_shrink(const VarnoltModel& model, DecisionTree& tree, LeafEbSums& sums, double unit);

// The two halves of that step: adds one tree's finite node values to `sums` (its `trees` count
// included), and the factor tau^2 / (unit + tau^2) the sums give (1 below 4 values, 0.1 without
// spread: tau^2 below 1e-12 units).
void add_leaf_eb_values(LeafEbSums& sums, const DecisionTree& tree);
double leaf_eb_factor(const LeafEbSums& sums, double leaf_eb_scale, double unit);

// The step for a tree whose leaf values a backfit just refitted at full size: with `leaf_eb`, tree
// t of the model from `leaf_eb_min_trees` on scales its leaf values by the factor of `sums` (the
// trees before it as they stand), as the loop's step scaled the tree when it was new. Its terms
// and lookup tables, which the refit leaves alone, keep the factor they have.
void leaf_eb_shrink_refit(const VarnoltModel& model, std::size_t t, const LeafEbSums& sums,
                          DecisionTree& tree, double unit);

// Moves the two leaf children of every node s/2 of the way toward each other (values and extra
// terms, not lookups). Off when s <= 0.
void smooth_sibling_leaves(double s, DecisionTree& tree);

// "binary" task with sign_confidence_gamma > 0: scales each leaf's value and extra terms by
// (|#positive - #negative| / #rows)^gamma of the gradients of training rows 0..n_rows-1 in it.
void scale_by_sign_confidence(const VarnoltModel& model, DecisionTree& tree,
                              const BinnedData& binned, std::span<const double> g,
                              uint64_t n_rows);

// Caps |value| of every node at cap / sqrt(node_h_sum + lambda), scaling the node's extra terms and
// lookup by the same ratio. Off when cap <= 0.
void cap_newton_decrement(double lambda, double cap, DecisionTree& tree);

// The learning-rate decay factor of round `round` (0-based) of n_rounds for the single-output
// chain: 1 - (1 - lr_decay) * round / (n_rounds - 1); 1 when n_rounds < 2 or lr_decay >= 1.
double lr_decay_factor(uint64_t round, uint64_t n_rounds, double lr_decay);
// The same factor as the per-class chain computes it: 1 - round * (1 - lr_decay) / (n_rounds - 1).
double class_lr_decay_factor(uint64_t round, uint64_t n_rounds, double lr_decay);

// Clamps every node value into [-max_delta_step, max_delta_step] (NaN stays NaN); a node whose
// value moves scales its extra terms by the same factor (clamped / value), so that it answers its
// rows by a share of its fitted model; lookups are not clamped. Off when max_delta_step <= 0.
void clamp_max_delta_step(DecisionTree& tree, double max_delta_step);

}  // namespace varnolt
