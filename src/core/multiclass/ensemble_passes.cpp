// ensemble_passes.cpp: backfitting, leaf splitting and the final refinement of a multiclass
// ensemble.
#include "multiclass/ensemble_passes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "boost/objectives.hpp"
#include "boost/tree_step.hpp"
#include "leaf/monotone_order.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/shrinkage.hpp"
#include "leaf/split_leaves.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/failure.hpp"
#include "refine/collapse.hpp"
#include "refine/refine_ensemble.hpp"
#include "refine/refine_multiclass.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

uint64_t tree_class(const VarnoltModel& model, std::size_t t, uint64_t K) {
  return (t / std::max<uint64_t>(1, model.multiclass_trees_per_class)) % K;
}

void move_class(std::vector<double>& margins, const DecisionTree& tree, const BinnedData& binned,
                uint64_t n, uint64_t K, uint64_t k, double step) {
  for (uint64_t i = 0; i < n; ++i) margins[i * K + k] += step * leaf_value(tree, binned, i);
}

}  // namespace

void backfit_pass(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned) {
  const uint64_t n = run.n_rows;
  const uint64_t kk = run.n_classes;
  const double s = model.learning_rate * model.multiclass_tree_lr_scale;
  const std::size_t n_trees = model.trees.size();
  // Each refit takes the empirical-Bayes factor of the trees before it, as the loop's step did.
  LeafEbSums eb_sums;
  for (std::size_t t = 0; t < n_trees; ++t) {
    run.stop.throw_if_requested();
    DecisionTree& tree = model.trees[t];
    const uint64_t c = tree_class(model, t, kk);
    // 1-3. The other trees' probabilities and this class's gradient.
    move_class(run.margins, tree, binned, n, kk, c, -s);
    softmax_rows(run.margins, run.probs, static_cast<std::size_t>(n), static_cast<std::size_t>(kk));
    class_gradients(run.probs, run.classes, kk, c, model.label_smooth, model.class_weights,
                    std::span<double>(run.g).first(n), std::span<double>(run.h).first(n));
    // 4-6. Refit, shrink, blend.
    run.best_kept.before_refit(tree, t);
    const std::vector<double> old = tree.values;
    newton_refit_leaves(tree, binned, std::span<const double>(run.g).first(n),
                        std::span<const double>(run.h).first(n), run.all_rows, model.lambda_reg,
                        0.0, 0.0);
    if (run.count_shrink_c > 0.0) count_shrink_leaves(tree, run.count_shrink_c);
    leaf_eb_shrink_refit(model, t, eb_sums, tree);
    if (model.refine_alpha < 1.0) {
      for (std::size_t j = 0; j < tree.values.size(); ++j) {
        tree.values[j] = old[j] + model.refine_alpha * (tree.values[j] - old[j]);
      }
    }
    hold_monotone_order(tree, binned, run.monotone);
    if (model.leaf_eb) add_leaf_eb_values(eb_sums, tree);
    // 7.
    move_class(run.margins, tree, binned, n, kk, c, s);
  }
  run.leaf_eb_sums = LeafEbSums{};  // stored values changed: the running sums start again
}

void passes_after_loop(VarnoltModel& model, const BinnedData& binned,
                       std::span<const double> labels, uint64_t n, uint64_t K,
                       std::optional<std::span<const double>> init_scores, StopToken stop) {
  VARNOLT_CHECK(labels.size() >= n && K >= 1, "passes_after_loop: fewer labels than rows");
  const std::size_t nz = static_cast<std::size_t>(n);
  const std::size_t kz = static_cast<std::size_t>(K);
  const double s = model.learning_rate * model.multiclass_tree_lr_scale;
  std::vector<uint64_t> classes(nz);
  for (std::size_t i = 0; i < nz; ++i) classes[i] = class_of_label(labels[i]);
  const RefinedRows rows{labels, nz, kz, classes, init_scores, std::nullopt};
  // The training fit of the trees as they stand, carried from pass to pass: a pass kept leaves
  // its own, a pass undone the one it found.
  RefinedFit fit;
  if (model.n_leaf_splits > 0 || model.n_refine > 0) fit = refined_fit(model, binned, rows);
  std::vector<DecisionTree> before_pass;
  for (uint64_t pass = 0; pass < model.n_leaf_splits; ++pass) {
    stop.throw_if_requested();
    // A pass whose splits and refinement leave the training loss of prediction above where it
    // found it is undone: a split leaf starts at its split's Newton values, beside lookup tables
    // and expert terms that its rows' margins already hold, and the refinement's step (at most
    // twice each tree's) does not always bring the tree back.
    before_pass = model.trees;
    // 1. Margins of every tree, from the base scores (the fit's initial scores stay out).
    std::vector<double> margins(nz * kz, 0.0);
    if (model.class_base_scores.size() == kz) {
      for (std::size_t i = 0; i < nz; ++i) {
        std::copy(model.class_base_scores.begin(), model.class_base_scores.end(),
                  margins.begin() + static_cast<std::ptrdiff_t>(i * kz));
      }
    }
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
      move_class(margins, model.trees[t], binned, n, K, tree_class(model, t, K), s);
    }
    // 2. Each tree against the others.
    std::vector<double> probs(nz * kz);
    std::vector<double> g(nz), h(nz);
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
      DecisionTree& tree = model.trees[t];
      const uint64_t c = tree_class(model, t, K);
      move_class(margins, tree, binned, n, K, c, -s);
      softmax_rows(margins, probs, nz, kz);
      for (std::size_t i = 0; i < nz; ++i) {
        const double p = probs[i * kz + c];
        g[i] = p - (classes[i] == c ? 1.0 : 0.0);
        const double curvature = p * (1.0 - p);
        h[i] = curvature > 1e-16 ? curvature : 1e-16;
      }
      std::vector<std::vector<uint32_t>> rows(tree.values.size());
      for (std::size_t i = 0; i < nz; ++i) {
        rows[leaf_index(tree, binned, i)].push_back(static_cast<uint32_t>(i));
      }
      split_leaves(tree, binned, g, h, rows, model.lambda_reg, model.min_child_weight,
                   model.cat_smooth, model.monotone_constraints);
      hold_monotone_order(tree, binned, model.monotone_constraints);
      move_class(margins, tree, binned, n, K, c, s);
    }
    // 3.
    refine_ensemble_multiclass(model, binned, labels, n, K, 1, init_scores, stop);
    RefinedFit after = refined_fit(model, binned, rows);
    if (after.loss > fit.loss) {
      model.trees.swap(before_pass);
    } else {
      fit = std::move(after);
    }
  }
  if (model.n_refine > 0) {
    refine_ensemble_multiclass(model, binned, labels, n, K, model.n_refine, init_scores, stop);
    collapse_refined_trees(model, binned, rows, collapse_threshold_multiclass(model), fit);
    // A collapsed split's leaf takes a value of its own.
  }
  // Every tree is held once more: refinement and collapse move values and terms.
  for (DecisionTree& tree : model.trees) {
    hold_monotone_order(tree, binned, model.monotone_constraints);
  }
}

}  // namespace varnolt
