// monotone_order.hpp: holds a finished tree to the monotone constraints, whatever grew it.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The constraint of column f: 0 for a column past the list.
inline int8_t monotone_sign(std::span<const int8_t> monotone, uint64_t f) {
  return f < monotone.size() ? monotone[f] : int8_t{0};
}

// Whether any entry of a constraint list is non-zero.
bool any_monotone_constraint(std::span<const int8_t> monotone);

// Walks the tree down from the root with bounds [lo, hi] on what each subtree may output. A
// threshold split on a feature constrained +1 gives its left subtree [lo, m] and its right subtree
// [m, hi] (reversed for -1); an oblique split orders its sides by its constrained features' signs
// and weights; a split on the margin column counts as +1, since a model that keeps every
// constraint has a margin that moves the constraint's way. Any other split passes its bounds to
// both children. The meeting point m lies between the two subtrees' outputs when they are already
// in order, so a tree that keeps its constraints keeps its values; otherwise it is the midpoint of
// the two subtrees' hessian-weighted mean outputs, each clamped into the node's bounds. Then every
// leaf's output over all rows lands in its bounds: a lookup table's cells are clamped, a plain
// value moves just enough that the value plus its terms' range fits, and a leaf whose terms span
// more than its bounds loses its terms. Terms that read a constrained feature are dropped first.
// Returns whether any value, cell or slope changed.
bool hold_monotone_order(DecisionTree& tree, const BinnedData& binned,
                         std::span<const int8_t> monotone);

}  // namespace varnolt
