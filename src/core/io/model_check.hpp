// model_check.hpp: the one consistency check a model read from a file passes before it is used, so
// that prediction's inner loops can index trees, bins and classes without checks of their own.
#pragma once

#include <optional>
#include <string>

#include "options/model.hpp"

namespace varnolt {

// The first defect found, as a sentence for the load error, or nothing when the model is sound:
// - a model with trees or a fitted start (vertical prior, category offsets, class base scores)
//   holds its binned training matrix (a file without one is untrained, and untrained models hold
//   neither);
// - each interaction pair (numeric, then categorical) has its column's edges beside it, equal to
//   those of the feature at its place after the raw columns, so that the input width is the fit's;
// - fold evidence: one table per tuple (and one residual table per tuple, or none), no empty
//   tuple, and with tuples a `cfe_n_out` a fit writes (1 for a single-output task, `n_classes`
//   or one more for "multiclass"), so that the appended columns, and with them the input width,
//   are the fit's;
// - every tree has nodes, and its nine per-node arrays (split_features, split_bins, values, both
//   child lists, missing_goes_left, is_oblique_split, is_cat_split, cat_left_masks,
//   oblique_thresholds) cover every node, and so do its five pair arrays when it has a pair node
//   and its unseen sides when it records any;
// - every child of every internal node, reachable from the root or not, lies after its parent and
//   inside the tree, and no reachable node has two parents (nor one parent twice);
// - with binned data present, every feature a node, a lookup table or a leaf term reads lies inside
//   the binned matrix, and the matrix's codes, edge lists and sparse index fit its feature and row
//   counts; a categorical pair or a lookup table reads a column of the widened prediction row or a
//   derived feature; no edge list is longer than a feature's codes, every numeric feature's edges
//   and every categorical feature's levels ascend strictly without NaN, and every numeric split's
//   bin lies below its feature's last edge;
// - with binned data present, a categorical pair reads two categorical features, has 2 to 8
//   buckets and bucket maps that cover every level of its features and place each in a cell of
//   its 64-bit mask; a lookup table names its first feature, and a categorical one keys only
//   features with levels or lookup codes of their own or derived features;
// - the strides of the leaf terms fit their lists (ramp slots, quadratic pairs), and ramp_features
//   holds whole nodes of ramp_k slots;
// - with binned data present, `n_features` splits into raw, appended and derived columns that fit
//   the binned matrix (count_input_columns), so the input width costs nothing to compute, and
//   without derived features `virtual_first_id` lies past the matrix;
// - the fold-evidence prior and the sums of every table entry cover `cfe_n_out` targets, and
//   every residual-evidence entry holds a sum;
// - no model has more than kMaxMulticlassClasses classes; a "multiclass" model has at least one
//   class, exactly one base score per class, holds no margin node, and its trees make whole
//   rounds of `n_classes` x max(`multiclass_trees_per_class`, 1);
// - with binned data present, the trees with a categorical split record where unseen categories go
//   exactly when the matrix codes unseen levels (`codes_unseen_levels`), so that coded and raw
//   rows route such a category alike; no node's hessian sum is negative or infinite;
// - what a fit or the edits refuse to make is refused: a `learning_rate` that is not finite or not
//   above 0, a multiclass `multiclass_tree_lr_scale` that is not finite and positive, a tree weight
//   that is not finite (either sign is taken); and a model whose margins could overflow on rows of
//   finite values by the bound the edits and the end of a fit use (own_output_bound of
//   output_bound.hpp: the start scores and every tree's weighted values, terms and lookup cells
//   included, reach no infinity). A file that loads gives finite margins on finite rows; a
//   "poisson" prediction is their exponential, inf past log(DBL_MAX).
// Optional per-node arrays may be shorter than the node count (they then mean "none").
// Linear in the size of the record.
std::optional<std::string> find_model_defect(const VarnoltModel& model);

}  // namespace varnolt
