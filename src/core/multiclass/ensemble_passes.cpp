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
#include "leaf/post_chain.hpp"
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

// The step cap a stored class tree keeps: a class's trees of one round share it.
double stored_class_tree_cap(const VarnoltModel& model) {
  const uint64_t t = std::max<uint64_t>(model.n_trees_per_round, 1);
  return class_tree_step_cap(model, t, 1.0 / static_cast<double>(t));
}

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
  const std::size_t nz = static_cast<std::size_t>(n);
  const std::size_t kz = static_cast<std::size_t>(kk);
  const double s = model.learning_rate * model.multiclass_tree_lr_scale;
  const std::size_t n_trees = model.trees.size();
  // Each refit is judged on the training loss of the loop's margins under the loop's weighted
  // objective (class weights, label smoothing): a refit that would raise it leaves the tree as it
  // was, as in the single-output backfit.
  const ObjectiveLoss objective(model, kz);
  // The class's softmax loss along the refitted tree, as the logistic loss of its logit against
  // the other classes: targets and class weights of the loop.
  const bool weighted = model.class_weights.size() == kz;
  std::vector<double> targets(nz), weights(weighted ? nz : 0), logits(nz), u(nz), column(nz),
      old_out(nz), new_out(nz);
  std::vector<uint32_t> ids(nz);
  std::vector<int32_t> leaf32(nz);
  const std::vector<uint8_t> every_row(nz, 1);
  std::vector<uint8_t> reached;
  const std::span<const uint32_t> all_rows = std::span<const uint32_t>(run.all_rows).first(nz);
  // Each refit takes the empirical-Bayes factor of the trees before it, as the loop's step did.
  LeafEbSums eb_sums;
  for (std::size_t t = 0; t < n_trees; ++t) {
    run.stop.throw_if_requested();
    DecisionTree& tree = model.trees[t];
    const uint64_t c = tree_class(model, t, kk);
    run.best_kept.before_refit(tree, t);
    const DecisionTree old = tree;
    // 1-3. The other trees' probabilities and this class's gradient. The refit and the order hold
    // leave the structure, and with it each row's leaf.
    training_leaf_ids(tree, binned, all_rows, ids);
    for (std::size_t i = 0; i < nz; ++i) {
      column[i] = run.margins[i * kz + c];
      old_out[i] = training_leaf_value(tree, binned, i, ids[i]);
      run.margins[i * kz + c] -= s * old_out[i];
    }
    softmax_rows(run.margins, run.probs, nz, kz);
    class_gradients(run.probs, run.classes, kk, c, model.label_smooth, model.class_weights,
                    std::span<double>(run.g).first(nz), std::span<double>(run.h).first(nz));
    // 4-6. Refit, shrink, scale, blend.
    for (std::size_t i = 0; i < nz; ++i) leaf32[i] = static_cast<int32_t>(ids[i]);
    newton_refit_leaves(tree, binned, std::span<const double>(run.g).first(nz),
                        std::span<const double>(run.h).first(nz), run.all_rows, model.lambda_reg,
                        0.0, 0.0, false, leaf32);
    if (run.count_shrink_c > 0.0) count_shrink_leaves(tree, run.count_shrink_c);
    // The Newton values are whole steps of the margins, while the tree enters them at s: the line
    // search of the single-output backfit scales the refitted values, up to the tree's own step.
    // A lookup leaf's table, and any term, keeps its part in the margins the search starts from.
    reached.assign(tree.values.size(), 0);
    for (std::size_t i = 0; i < nz; ++i) {
      if (!has_lookup_table(tree, ids[i])) reached[ids[i]] = 1;
    }
    double a = 1.0;
    if (kz >= 2) {
      for (std::size_t i = 0; i < nz; ++i) {
        u[i] = reached[ids[i]] ? tree.values[ids[i]] : 0.0;
        logits[i] = class_logit(run.margins.data() + i * kz, run.probs.data() + i * kz, kz, c) +
                    s * (training_leaf_value(tree, binned, i, ids[i]) - u[i]);
        targets[i] = objective.class_target(run.classes[i], c);
        if (weighted) weights[i] = objective.class_weight(run.classes[i]);
      }
      a = loop_refit_scale_factor(RefineLoss::kLogistic, logits, targets, u, every_row, s, weights);
    }
    for (std::size_t j = 0; j < tree.values.size(); ++j) {
      if (reached[j]) tree.values[j] *= a;
    }
    leaf_eb_shrink_refit(model, t, eb_sums, tree, binned.gain_unit);
    if (model.refine_alpha < 1.0) {
      for (std::size_t j = 0; j < tree.values.size(); ++j) {
        tree.values[j] = old.values[j] + model.refine_alpha * (tree.values[j] - old.values[j]);
      }
    }
    hold_monotone_order(tree, binned, run.monotone, stored_class_tree_cap(model));
    // 7. The tree goes back, kept only where the training loss does not rise: the change of each
    // row's loss as its class margin moves from the old output to the new, from the
    // probabilities without the tree, summed in row order.
    double change = 0.0;
    for (std::size_t i = 0; i < nz; ++i) {
      new_out[i] = training_leaf_value(tree, binned, i, ids[i]);
      change += objective.softmax_change(run.probs.data() + i * kz, run.classes[i], c,
                                         s * old_out[i], s * new_out[i]);
    }
    if (change <= 0.0) {
      for (std::size_t i = 0; i < nz; ++i) run.margins[i * kz + c] += s * new_out[i];
    } else {
      tree = old;
      for (std::size_t i = 0; i < nz; ++i) run.margins[i * kz + c] = column[i];
    }
    if (model.leaf_eb) add_leaf_eb_values(eb_sums, tree);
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
      std::vector<std::vector<uint32_t>> leaf_rows(tree.values.size());
      for (std::size_t i = 0; i < nz; ++i) {
        leaf_rows[leaf_index(tree, binned, i)].push_back(static_cast<uint32_t>(i));
      }
      split_leaves(tree, binned, g, h, leaf_rows, model.lambda_reg, model.min_child_weight,
                   model.cat_smooth, model.monotone_constraints);
      hold_monotone_order(tree, binned, model.monotone_constraints,
                          stored_class_tree_cap(model));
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
    hold_monotone_order(tree, binned, model.monotone_constraints, stored_class_tree_cap(model));
  }
}

}  // namespace varnolt
