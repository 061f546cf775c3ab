// output_bound.hpp: what a model's predictions can reach, bounded without walking a row: the range
// of the start scores, the range of a tree's leaf values, and whether the task's prediction at a
// margin is finite. The fit's convergence check and the post-fit edits judge models by them.
#pragma once

#include <span>
#include <utility>

#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The range of the rows' start scores before any tree: the initial scores when given (may be
// empty), else the fitted vertical prior's (its mean plus each column's smallest or largest
// effect) or the base score. Multiclass initial scores are taken beside the class base scores.
std::pair<double, double> start_score_range(const VarnoltModel& model,
                                            std::span<const double> init_scores);

// Whether a row of margin m has a finite prediction: "poisson" predicts exp(m).
bool finite_output(const VarnoltModel& model, double m);

// The smallest and largest value a leaf of the tree gives before its weight and the learning
// rate: its value in `values` (the tree's own or edited copies, indexed by node), or a cell or the
// default of its lookup table. Both NaN when one of them is not finite; (0, 0) without a leaf.
std::pair<double, double> leaf_value_range(const DecisionTree& tree,
                                           std::span<const double> values);

// The largest magnitude of leaf_value_range, NaN when it is NaN.
double largest_leaf_value(const DecisionTree& tree, std::span<const double> values);

}  // namespace varnolt
