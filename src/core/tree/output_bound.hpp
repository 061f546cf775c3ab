// output_bound.hpp: what a model's predictions can reach, bounded without walking a row: the range
// of the start scores, the range of a tree's leaf values, and whether the task's prediction at a
// margin is finite. The fit's convergence check and the post-fit edits judge models by them.
#pragma once

#include <cmath>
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

// The smallest and largest value the tree gives a row before its weight and the learning rate, in
// any walk: every node's value in `values` (a split node's too: the pruned walk blends it in and
// the soft walk stops at a node it cannot blend), a lookup leaf's cells and default, and a plain
// leaf's value widened by what its extra terms can add (each slope times the largest code a new
// row gives the features it reads, by `binned`'s edges; any 16-bit code without it). Both NaN when
// any of these is NaN, an end infinite when one reaches past the doubles; (0, 0) without a node.
std::pair<double, double> tree_output_range(const DecisionTree& tree,
                                            std::span<const double> values,
                                            const BinnedData* binned);

// What a model's margins can reach on rows of finite values, without walking a row.
//
// It bounds the margins, not the "poisson" prediction exp(margin): a bound adds every tree's
// worst value and so grows with the number of trees whatever the model predicts (a long fit that
// predicts at most e^8 bounds its margin near 900), and no bound of that kind could tell such a
// model from one that overflows. A finite bound keeps every margin finite, so no walk answers NaN;
// a "poisson" row whose margin passes log(DBL_MAX) predicts inf, as exp does.
struct OutputBound {
  // The largest magnitude a row starts from: its start score (the base score or the vertical
  // prior's reach, the class base scores) plus, for "binary", the largest category offsets.
  double start = 0.0;
  // Sum over trees of |learning-rate factor| x max(|weight|, 1) x the largest magnitude of
  // tree_output_range (the pruned and masked walks weigh every tree 1, the others at its weight,
  // of either sign): with `start`, no margin of any walk leaves [-reach, reach].
  double magnitude = 0.0;

  double reach() const { return start + magnitude; }
  // Whether every margin stays finite.
  bool finite() const { return std::isfinite(reach()); }
};

// The bound under tree weights `weights` (a tree past the list weighs 1) and the values
// `values_of(t)` of tree t (its own or edited copies). A learning-rate factor that is not finite
// counts as 1: it spoils every prediction already, and the callers judge what they change. The
// load check, the edits and the end of a fit hold a model to the same bound, so that every file a
// fit writes or an edit leaves loads again.
template <class ValuesOf>
OutputBound output_bound(const VarnoltModel& model, std::span<const double> weights,
                         ValuesOf&& values_of);

// The bound of the model's own weights and values.
OutputBound own_output_bound(const VarnoltModel& model);

namespace output_bound_detail {
OutputBound start_bound(const VarnoltModel& model);
double learning_rate_factor(const VarnoltModel& model);
void add_tree(OutputBound& bound, double weight, double scale, std::pair<double, double> range);
}  // namespace output_bound_detail

template <class ValuesOf>
OutputBound output_bound(const VarnoltModel& model, std::span<const double> weights,
                         ValuesOf&& values_of) {
  OutputBound bound = output_bound_detail::start_bound(model);
  const double scale = output_bound_detail::learning_rate_factor(model);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const double w = t < weights.size() ? weights[t] : 1.0;
    output_bound_detail::add_tree(
        bound, w, scale,
        tree_output_range(model.trees[t], values_of(t), model.binned ? &*model.binned : nullptr));
  }
  return bound;
}

}  // namespace varnolt
