// monotone_order.hpp: monotone constraints on a tree's values: the bounds a grower hands from a
// node to its children, and the order hold every later step applies to a finished tree.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The constraint of column f (0 beyond the list's end).
inline int8_t monotone_sign(std::span<const int8_t> monotone, uint64_t f) {
  return f < monotone.size() ? monotone[f] : int8_t{0};
}

// Whether any column is constrained: without one, nothing below runs.
bool any_monotone(std::span<const int8_t> monotone);

// The children's bounds of a split with child values vl, vr and curvatures dl, dr (each side's
// regularised hessian sum) on a feature constrained `sign`: the left child below the meeting point
// for an increasing constraint and above it for a decreasing one. Values in order meet at the
// midpoint of their values clamped into the node's bounds (neither moves); values out of order
// meet where their quadratic loss is least, at the curvature-weighted point clamped into the
// node's bounds (the midpoint when the curvatures are not usable weights).
// A split on an unconstrained feature (sign 0) hands the node's bounds to both.
void child_value_bounds(const ValueBounds& node, int8_t sign, double vl, double vr, double dl,
                        double dr, ValueBounds& left, ValueBounds& right);

// The constraint that orders the children of split c for the growers' bounds: the feature's sign
// for a plain threshold, 0 for any other split (which never takes a constrained feature).
inline int8_t split_monotone_sign(const SplitCandidate& c, std::span<const int8_t> monotone) {
  if (c.is_oblique || c.is_cat || c.is_cat_pair) return 0;
  return monotone_sign(monotone, c.feature);
}

// The bounds the growers gave each node, re-derived from the nodes' own values (a split node
// keeps its value): under a constrained split, the children's bounds meet between the children's
// values, each clamped into the node's bounds, as child_value_bounds places them; sides out of
// order are weighed by their hessian sums plus `lambda`, the L2 term their values were fitted
// with (the midpoint for a tree without hessian sums). Empty without a constraint. Linear in the
// values, so a tree scaled as a whole gets its bounds scaled alike.
std::vector<ValueBounds> grown_value_bounds(const DecisionTree& tree,
                                            std::span<const int8_t> monotone, double lambda);

// Clamps every value into its node's bounds (none when `bounds` is empty), a lookup leaf's cells
// and default as well: they are what the leaf answers. A leaf with terms is left alone (its value
// is not what it answers; grown_value_bounds takes no meeting point from it either): the order
// hold moves it. Returns whether any value changed; a value that does not move keeps its bits.
bool clamp_into_bounds(DecisionTree& tree, std::span<const ValueBounds> bounds);

// Holds a finished tree to the monotone constraints, whatever grew it and whatever moved its
// values since. Walks the tree down from the root with bounds [lo, hi] on what each subtree may
// output. A threshold split on a feature constrained +1 gives its left subtree [lo, m] and its
// right subtree [m, hi] (reversed for -1); an oblique split orders its sides by its constrained
// features' signs and weights; a split on the margin column counts as +1, since a model that keeps
// every constraint has a margin that moves the constraint's way; a category set or pair split on a
// constrained feature, or an oblique split whose features pull both ways, pins both sides to m.
// Any other split passes its bounds to both children. The meeting point m is the midpoint of the
// left subtree's extreme output and the right subtree's opposite one (for +1 the left side's
// highest and the right side's lowest), each clamped into the node's bounds: it lies between the
// two when they are in order, so a tree that keeps its constraints keeps its values. A subtree's
// outputs are its leaves' values with their terms' range, its lookup cells, and its split nodes'
// own values (a row that stops at a split node takes it). Then every node's output lands in its
// bounds: a lookup table's cells are clamped, a plain value moves just enough that the value plus
// its terms' range fits, and a leaf whose terms span more than its bounds loses its terms. Terms
// that read a constrained feature are dropped first.
// Where something must move and a leaf has terms, `binned`'s training rows (when it holds them)
// decide for the leaves with terms: sides out of order meet between the outputs those rows get
// rather than the terms' extremes over codes no row of theirs holds, and such a leaf either moves
// whole or drops its terms for its rows' mean output, whichever moves its rows' outputs less in
// mean square. Without rows, a leaf that drops its terms takes their output at mid-range.
// `cap` > 0 holds the order within the step cap [-cap, cap] where it moves something: sides out
// of order meet within it (the side beyond it gives way), so that a value, lookup cell or default
// the hold moves lands within it (or, below sides in order that both lie past it, no further out
// than it was). What the order leaves alone keeps its value, past the cap or not: a node whose
// bounds are unbounded, sides in order, a cell within its leaf's bounds. A leaf with terms keeps
// its value within the cap, as the chain's clamp does, its terms carrying the rest: where keeping
// the order would step its value past the cap, it drops its terms instead.
// Returns whether any value, cell or slope changed; one that does not move keeps its bits, and
// nothing is read without a constraint.
bool hold_monotone_order(DecisionTree& tree, const BinnedData& binned,
                         std::span<const int8_t> monotone, double cap = 0.0);

// Whether the tree splits a constrained feature (any kind of split that routes by it) or a leaf
// term with a non-zero slope reads one. A margin node reads the running margin, which depends on a
// constrained feature only through trees that read it: it does not count here.
bool tree_reads_constrained(const DecisionTree& tree, std::span<const int8_t> monotone);

// Whether any of the trees reads a constrained feature: where none does, a constraint has
// nothing to act on, and every step that keeps constraints acts as without one.
bool trees_read_constrained(std::span<const DecisionTree> trees, std::span<const int8_t> monotone);

// Whether hold_monotone_order can move anything in the tree: a split that orders its sides under
// the constraints, or a leaf term with a slope on a constrained feature.
bool monotone_order_reaches(const DecisionTree& tree, std::span<const int8_t> monotone);

// hold_monotone_order on every tree, in order, once a constraint has something to act on: a tree
// that reads no constrained feature itself is left as it is until an earlier tree reads one (its
// margin nodes read a running margin that does not depend on a constrained feature before then).
// `cap` as hold_monotone_order's.
void hold_every_tree(std::span<DecisionTree> trees, const BinnedData& binned,
                     std::span<const int8_t> monotone, double cap = 0.0);

// The bounds hold_monotone_order gives each node of the tree as it is, by node; empty without a
// constraint.
std::vector<ValueBounds> monotone_value_bounds(const DecisionTree& tree, const BinnedData& binned,
                                               std::span<const int8_t> monotone);

}  // namespace varnolt
