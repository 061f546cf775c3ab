// class_trees.hpp: the per-class trees of one multiclass round: for each class in turn, T ordinary
// trees fitted to that class's softmax gradient, finished by the leaf chain, added to the class's
// training and evaluation margins and appended to the model.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "data/binned_data.hpp"
#include "multiclass/multiclass_run.hpp"
#include "options/model.hpp"

namespace varnolt {

// Round r of the per-class path. Reads run.probs (the round's probabilities), writes
// run.margins and run.eval_margins, appends K x T trees (class 0's first) with one weight 1.0
// each, and, for honest trees estimated out of sample with `n_refine` != 0, their in-sample
// bitsets. Draws from run.rng per class: the row sets, then per tree the column mask, the honest
// shuffle (when it runs) and the tree seed.
void grow_class_trees(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                      uint64_t round);

// Training margins of class k after a tree grown with `honest` off (the leave-one-out step): a row
// in the tree's sample `rows` whose leaf holds at least two sampled rows takes the leaf's Newton
// value without its own gradient and hessian (one copy of them, for a row drawn twice), times
// run.tree_scale and, with run.count_shrink_c = c > 0, (m - 1) / (c + m - 1); every other row
// takes the node value. So a leaf does not fit its own rows' noise. With `chain_slope` and
// `chain_anchor` given, the recomputed value x becomes anchor + slope * x (what the class-tree
// chain did to the leaf beyond the scale and count shrink). Adds value x step to
// run.margins[i * K + k]; reads run.g and run.h.
void add_leave_one_out_margins(MulticlassRun& run, const VarnoltModel& model,
                               const DecisionTree& tree, const BinnedData& binned,
                               std::span<const uint32_t> rows, uint64_t k, double step,
                               std::span<const double> chain_slope = {},
                               std::span<const double> chain_anchor = {});

// The grower a per-class tree gets for `grow_policy`, exact compare.
enum class ClassGrower : uint8_t { kDepthwise, kAdaptive, kLeafwise, kBalancedTrunk, kOblivious };
ClassGrower class_grower(const std::string& grow_policy);

}  // namespace varnolt
