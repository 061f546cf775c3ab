// model_check.hpp: the one consistency check a model read from a file passes before it is used, so
// that prediction's inner loops can index trees, bins and classes without checks of their own.
#pragma once

#include <optional>
#include <string>

#include "options/model.hpp"

namespace varnolt {

// The first defect found, as a sentence for the load error, or nothing when the model is sound:
// - every tree has nodes, and its nine per-node arrays (split_features, split_bins, values, both
//   child lists, missing_goes_left, is_oblique_split, is_cat_split, cat_left_masks,
//   oblique_thresholds) cover every node;
// - every child of a node reachable from the root lies after its parent and inside the tree
//   (unreachable nodes, such as the former children of a collapsed split, are not followed);
// - with binned data present, every feature a reachable node, a lookup table or a leaf term reads
//   lies inside the binned matrix, and the matrix's codes, edge lists and sparse index fit its
//   feature and row counts; a categorical pair or a lookup table reads a column of the widened
//   prediction row or a derived feature;
// - the strides of the leaf terms fit their lists (ramp slots, quadratic pairs);
// - with binned data present, `n_features` splits into raw, appended and derived columns that fit
//   the binned matrix (count_input_columns), so the input width costs nothing to compute;
// - a "multiclass" model has at least one class, and no model more than kMaxMulticlassClasses.
// Optional per-node arrays may be shorter than the node count (they then mean "none").
std::optional<std::string> find_model_defect(const VarnoltModel& model);

}  // namespace varnolt
