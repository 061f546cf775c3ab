// monotone_order.hpp: keeps a tree's values in the order its monotone constraints ask for, and the
// value bounds a grower hands from a node to its children.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The constraint of column f (0 beyond the list's end).
inline int8_t monotone_of_column(std::span<const int8_t> monotone, std::size_t f) {
  return f < monotone.size() ? monotone[f] : int8_t{0};
}

// Whether any column is constrained: without one, nothing below runs.
bool any_monotone(std::span<const int8_t> monotone);

// The children's bounds of a split with child values vl, vr (each clamped into the node's
// bounds first) on a feature constrained `sign`: they meet at the midpoint of the two clamped
// values, the left child below it for an increasing constraint and above it for a decreasing one.
// A split on an unconstrained feature (sign 0) hands the node's bounds to both.
void child_value_bounds(const ValueBounds& node, int8_t sign, double vl, double vr,
                        ValueBounds& left, ValueBounds& right);

// The constraint that orders the children of split c for the growers' bounds: the feature's sign
// for a plain threshold, 0 for any other split (which never takes a constrained feature).
inline int8_t split_monotone_sign(const SplitCandidate& c, std::span<const int8_t> monotone) {
  if (c.is_oblique || c.is_cat || c.is_cat_pair) return 0;
  return monotone_of_column(monotone, c.feature);
}

// Re-derives every node's bounds from the root down and clamps each value into its node's: at a
// numeric split on a constrained feature the children's bounds meet at the midpoint of the left
// subtree's extreme value and the right subtree's opposite extreme (a lookup leaf's cells count),
// each clamped into the node's bounds. Where the tree already keeps the order, the midpoint lies
// between the two and no value moves; where a step after the grower broke it, the values past the
// midpoint are pinned to it. A split that routes a constrained feature other than by one
// threshold (a category set, an oblique or pair split) pins both subtrees to one value. Every
// prediction of the tree is then monotone in each constrained feature, as far as the leaves
// answer with values or lookup cells. Returns whether any value changed; a value that does not
// move keeps its bits.
bool keep_monotone_order(DecisionTree& tree, std::span<const int8_t> monotone);

// The bounds the growers gave each node, re-derived from the nodes' own values (a split node
// keeps its value): under a constrained split, the children's bounds meet at the midpoint of the
// children's values, each clamped into the node's bounds. Empty without a constraint. Linear in
// the values, so a tree scaled as a whole gets its bounds scaled alike.
std::vector<ValueBounds> grown_value_bounds(const DecisionTree& tree,
                                            std::span<const int8_t> monotone);

// Clamps every value into its node's bounds (none when `bounds` is empty), a lookup leaf's cells
// and default as well: they are what the leaf answers. Returns whether any value changed; a value
// that does not move keeps its bits.
bool clamp_into_bounds(DecisionTree& tree, std::span<const ValueBounds> bounds);

// The bounds keep_monotone_order clamps each node into, by node; empty without a constraint.
std::vector<ValueBounds> monotone_value_bounds(const DecisionTree& tree,
                                               std::span<const int8_t> monotone);

}  // namespace varnolt
