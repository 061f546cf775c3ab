// post_chain.cpp: the leaf post-processing chain of the single-output loop, its leaf-correction
// pass and the multiclass class-tree chain. The order of the steps is fixed; each step is switched
// by its own option, and none of them sees the learning rate.
#include "leaf/post_chain.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "leaf/chain_factors.hpp"
#include "leaf/extra_terms.hpp"
#include "leaf/leaf_experts.hpp"
#include "leaf/leaf_lookups.hpp"
#include "leaf/margin_step_bound.hpp"
#include "leaf/monotone_order.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/poisson_bound.hpp"
#include "leaf/robust_values.hpp"
#include "leaf/shrinkage.hpp"
#include "leaf/stored_values.hpp"
#include "platform/failure.hpp"
#include "tree/margins.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Fresh gradients at the current margins, weighted like the round's (a weight that is not finite
// and > 0 counts as 0), without any of the round's conditioning.
void fresh_weighted_gradients(const VarnoltModel& model, std::span<const double> y,
                              std::span<const double> margins,
                              std::optional<std::span<const double>> sample_weight,
                              std::span<double> g, std::span<double> h) {
  compute_gradients(model, y, margins, g, h);
  if (sample_weight) apply_sample_weights(g, h, *sample_weight);
}

// The factor in [0, 1] that takes a rank tree grown on the "rank" criterion's values down its pair
// loss: the step that minimises the weighted sum of the rows' own pair losses along the tree's
// outputs (times `tree_step`, as the margins take them), by Newton's method on the factor from 1.
// The loss is convex in the factor. Each row's gradient is its own pair's alone, which does not
// sum to the loss's slope in a shift of both the row and its partner: Newton values on the
// criterion's leaves, which keep splitting where the gradients' own gain would have settled,
// raised the training pair loss in about half the trees and fitted worse held out.
double rank_pair_step_factor(const DecisionTree& tree, const BinnedData& binned,
                             const LeafChainInputs& in, double tree_step) {
  const std::size_t n = in.y.size();
  const RankPairs pairs(in.y);
  if (!pairs.paired() || in.margins.size() < n) return 1.0;
  std::vector<double> u(n, 0.0), d(n), trial(n), g(n), h(n);
  add_tree_to_predictions(tree, binned, u, tree_step);
  for (std::size_t i = 0; i < n; ++i) d[i] = u[i] - u[pairs.partner(i, in.y[i] > 0.5)];
  const std::vector<double> w = row_weights(in.sample_weight, n);
  const auto weight = [&](std::size_t i) { return w.empty() ? 1.0 : w[i]; };
  constexpr int kNewtonSteps = 8;
  double a = 1.0;
  for (int it = 0; it < kNewtonSteps; ++it) {
    for (std::size_t i = 0; i < n; ++i) trial[i] = in.margins[i] + a * u[i];
    rank_gradients(pairs, in.y, trial, g, h);
    double slope = 0.0, curvature = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      slope += weight(i) * g[i] * d[i];
      curvature += weight(i) * h[i] * d[i] * d[i];
    }
    // A tree that moves no pair (or only rows of no weight) keeps its step.
    if (!(curvature > 0.0) || !std::isfinite(slope)) break;
    const double next = std::clamp(a - slope / curvature, 0.0, 1.0);
    if (std::fabs(next - a) < 1e-9) {
      a = next;
      break;
    }
    a = next;
  }
  return a;
}

// The rows a tree's values were estimated from, and whether those values are still Newton values
// (each times a factor in [0, 1]) of the chain's `grad` and `hess` summed over them.
struct ValueRows {
  std::span<const uint32_t> rows;
  // Rows the tree moves besides those (an honest tree's split rows): bounded on them as well.
  std::span<const uint32_t> moved_rows;
  bool every_row = false;
  std::span<const int32_t> row_leaf;
  bool newton = false;
};

// "poisson": no node's step carries its rows past their optimum (bound_poisson_tree). A tree of a
// round of k trees stands for the round's whole move: with the round's 1/k undone, it is judged
// at the margins the round started from, where all of its trees were estimated, so that the
// round lands its rows no further than the mean of its trees' optima. The pass over the rows is
// skipped where it cannot change a value: Newton values of derivatives taken at those margins,
// scaled by factors in [0, 1] (the round's 1/k apart) and never raised by a constraint's
// bounds, that stay within log(1 + value) of their step. So a fit whose leaves never pass their
// optimum pays nothing on its way.
// A leaf correction takes the tree out of the margins and estimates it again there, under this
// same bound (leaf_correction_pass). A tree it finds landed on its rows' optimum would give it no
// gradient to refit from: it would refit such a tree to nothing, pass after pass. Its tables and
// terms are held all the same, at their rows' optimum (a learning rate's share of the way there),
// and its plain values left to the correction: the correction's first gradients are taken with
// the tree in the margins, where a leaf model's Newton outputs from far below put its rows
// thousands of times above their labels, and the refit of a leaf's constant beside the loop's
// terms then took rows below their optimum further down (from 10 below the training deviance
// climbed tree after tree until a labelled row was predicted 0; held-out means up to 2.6e18 times
// the labels with one pass).
bool chain_bounds_poisson_steps(const VarnoltModel& model) {
  return model.task == "poisson" && model.leaf_correction == 0;
}

void bound_poisson_steps(const VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                         const LeafChainInputs& in, const ValueRows& values, double tree_step,
                         bool unit_factors, std::span<const int8_t> monotone) {
  const bool own_outputs_only = !chain_bounds_poisson_steps(model) && model.task == "poisson" &&
                                (has_extra_terms(tree) || tree_has_lookups(tree));
  if (!chain_bounds_poisson_steps(model) && !own_outputs_only) return;
  StoredValues stored;
  stored.rows.own_outputs_only = own_outputs_only;
  stored.rows.hold_own_outputs = own_outputs_only;
  stored.newton =
      values.newton && in.gradients_at_margins && unit_factors && !any_monotone(monotone);
  stored.share = in.round_tree_count >= 2 ? static_cast<double>(in.round_tree_count) : 1.0;
  stored.step = tree_step * stored.share;
  stored.lambda = in.round_lambda;
  stored.rows.rows = values.rows;
  stored.rows.every_row = values.every_row;
  stored.rows.row_leaf = values.row_leaf;
  stored.rows.conditioned = in.gradients_reweighted;
  if (in.gradients_at_margins) {
    stored.rows.grad = in.grad;
    stored.rows.hess = in.hess;
  } else {
    stored.rows.y = in.y;
    stored.rows.margins = in.round_start_margins.empty() ? in.margins : in.round_start_margins;
    stored.rows.sample_weight = in.sample_weight;
  }
  // An honest tree's values come from its estimation rows and move its split rows as well: a leaf
  // of split rows well above their optimum, stepped up by a few estimation rows far below theirs,
  // carried them ever further (fits from 5 below ended 20 to 200 times their labels). A leaf no
  // estimation row reached keeps the grower's value of its split rows and is held there as the
  // others are: bounded at its own step, such small leaves landed their rows on their optimum at
  // once, and from 5 below held out at 7-25 times the deviance of the held rule.
  stored.moved_rows = values.moved_rows;
  settle_stored_values(model, tree, binned, stored);
}

// Steps 9-19, shared by both paths.
double run_chain_tail(VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                      LeafChainInputs& in, const ValueRows& values) {
  fold_chain_factors(in.chain_factors, tree);
  // Whether every whole-tree factor below keeps the values' sign and does not enlarge them.
  bool unit_factors = true;
  // 9. Learning-rate decay.
  if (in.n_rounds >= 2 && model.lr_decay < 1.0) {
    const double decay = lr_decay_factor(in.round, in.n_rounds, model.lr_decay);
    unit_factors = decay >= 0.0 && decay <= 1.0;
    scale_tree(tree, decay);
  }
  // 10. Out-of-bag step factor.
  if (in.oob_active && in.oob_step_factor < 1.0) scale_tree(tree, in.oob_step_factor);
  // A rank tree grown on the "rank" criterion's values steps only as far as its pair loss falls.
  // Not under "sign": a row's sign is its label there (a positive row's own gradient is always
  // below 0), so every round grows about the same tree, and once that structure's values sit where
  // the pair loss is lowest each later tree was scaled to nothing: the fit froze after some 20
  // trees and held out worse at 100 rounds than the Newton values taken in full.
  if (in.grown_on_transformed_gradients && model.task == "rank" &&
      model.split_criterion == "rank") {
    scale_tree(tree, rank_pair_step_factor(tree, binned, in,
                                           model.learning_rate * in.new_tree_weight));
  }
  // 11. Under monotone constraints, each value into the bounds its node had in the grower (the
  // steps so far scaled the tree as a whole, and its bounds with it); then the max_delta_step
  // clamp (values only) and the log link's bound on each node's step. All pin what they move.
  // 12. The tree's weight and step; neither enters the leaf values.
  const double tree_step = model.learning_rate * in.new_tree_weight;
  fold_chain_factors(in.chain_factors, tree);
  const std::span<const int8_t> monotone =
      in.monotone.empty() ? std::span<const int8_t>(model.monotone_constraints) : in.monotone;
  clamp_into_bounds(tree, grown_value_bounds(tree, monotone, in.round_lambda));
  if (model.max_delta_step > 0.0) clamp_max_delta_step(tree, model.max_delta_step);
  bound_poisson_steps(model, tree, binned, in, values, tree_step, unit_factors, monotone);
  fold_clamped_chain_factors(in.chain_factors, tree);
  // 13. Hierarchical shrinkage from the root ("not <= 0": a NaN constant runs the step too).
  if (!(model.hierarchical_shrinkage <= 0.0) && !tree.values.empty()) {
    hierarchical_shrink(tree, 0, tree.values[0], model.hierarchical_shrinkage, value_unit(binned));
  }
  fold_parent_shrink_chain_factors(in.chain_factors, tree);
  // 14-18. Shrinkage steps, each a no-op when its option is off. The leave-one-out update applies
  // its own count shrink.
  if (in.count_shrink_c > 0.0) count_shrink_leaves(tree, in.count_shrink_c);
  skip_chain_factors(in.chain_factors, tree);
  LeafEbSums fresh;
  leaf_eb_shrink(model, tree, in.leaf_eb_sums != nullptr ? *in.leaf_eb_sums : fresh,
                 value_unit(binned));
  smooth_sibling_leaves_traced(model.leaf_sibling_smooth, tree, in.chain_factors);
  // The shrink toward the parent and the sibling smoothing move a leaf toward another node's
  // value, which may lie past the leaf's own rows' optimum (from far below, a 461-row leaf took
  // 1.28 times its labels from its sibling): the log link's bound runs again on what they left.
  if (chain_bounds_poisson_steps(model) &&
      (!(model.hierarchical_shrinkage <= 0.0) || model.leaf_sibling_smooth > 0.0)) {
    fold_chain_factors(in.chain_factors, tree);
    bound_poisson_steps(model, tree, binned, in, values, tree_step, false, monotone);
    fold_clamped_chain_factors(in.chain_factors, tree);
  }
  scale_by_sign_confidence(model, tree, binned, in.grad, binned.n_rows);
  cap_newton_decrement(model.lambda_reg, model.newton_decrement_cap, tree);
  // 19. Lookups must pay on the evaluation rows.
  audit_leaf_lookups(model, tree, in.eval, in.eval_margins, tree_step, value_unit(binned));
  fold_chain_factors(in.chain_factors, tree);
  // The out-of-bag blend takes a row's gradient at its out-of-bag estimate, ever more of the way
  // as the run goes on, until late in the run it does not read the model's margin at all. The
  // trees fitted on the row then push its margin by the distance from its label to that
  // estimate, and nothing pulls the margin back once it passes the label: a tree on the row's
  // sample moved it by its out-of-bag residual again and again. Training losses climbed without
  // bound in the second half of long fits, on every task (Wages at `subsample_rate` 0.5: mean
  // squared error 0.035 at 500 trees, 0.61 at 1,000, held out 2.9 times a constant's). The
  // blend still grows the tree and sets its values; no node moves the training rows it holds,
  // all of them, past their optimum at the margins the tree steps from, and a node pointing away
  // from it takes no step. Before the order hold and the ranking's centring, which it must not
  // undo.
  if (!in.margin_grad.empty()) {
    MarginStepRows rows;
    rows.every_row = true;
    rows.row_leaf = in.margin_row_leaf;
    rows.grad = in.margin_grad;
    rows.hess = in.margin_hess;
    rows.partner = in.rank_partners;
    bound_steps_at_margins(tree, binned, rows, tree_step, model.task == "poisson");
    fold_chain_factors(in.chain_factors, tree);
  }
  // 20. Monotone constraints hold for the tree as stored, whatever grew it (the oblivious grower
  // takes none of its own), terms and lookup cells included, within the step cap: a side out of
  // order may not be lifted past it. The hold is not a factor: a value it moved is pinned, so the
  // leave-one-out and fold copies move by what the leaf predicts.
  if (hold_monotone_order(tree, binned, monotone, model.max_delta_step)) {
    fold_clamped_chain_factors(in.chain_factors, tree);
  }
  // Last, a ranking's tree keeps its training outputs' mean at 0: the level the pairwise loss leaves
  // free stays where the start score put it. A common shift keeps the order the hold made, and
  // the fold copies take it as the change of every node's anchor.
  center_rank_tree(model.task, tree, binned, in.y.size());
  fold_additive_chain_factors(in.chain_factors, tree);
  return tree_step;
}

}  // namespace

bool serial_chain_reads_rows(const VarnoltModel& model, const LeafChainInputs& in) {
  return (model.stein_leaves && !model.honest) || in.grown_on_split_gradients ||
         in.audit_rows_drawn || in.grown_on_fold_copies || model.honest ||
         any_robust_option(robust_leaf_options(model)) || model.adaptive_leaf_experts ||
         (model.cat_lookup_smooth > 0.0 && model.grow_policy == "oblivious") ||
         !in.calibration_rows.empty();
}

double run_serial_leaf_chain(VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                             LeafChainInputs& in) {
  // 1. The grower's Newton values are in the tree.
  start_chain_factors(in.chain_factors, tree);
  // 2. James-Stein shrinkage (not on honest trees, whose values are re-estimated below). Trees
  // grown on fold copies take it after their refit below, which would replace it.
  const bool stein = model.stein_leaves && !model.honest;
  if (stein && !in.grown_on_fold_copies) {
    stein_shrink_leaves(tree, binned, in.grad, in.hess, in.split_rows, in.round_lambda,
                        model.task != "regression", model.stein_levels);
  }
  // 3. Newton refit on the true gradients when the tree was grown on transformed split gradients
  // or on split-audit rows: audited trees take the values of all their rows.
  // Trees grown on fold-ordered boosting's own-fold gradients take their values, tables
  // included, at the stored margins, so that the stored model corrects its own errors.
  if (in.grown_on_split_gradients || in.audit_rows_drawn || in.grown_on_fold_copies) {
    const std::span<const uint32_t> refit_rows =
        in.audit_rows_drawn ? in.tree_rows : in.split_rows;
    // A tree grown on a criterion's own values gets every value prediction, shrinkage and the
    // monotone bounds read from the true gradients: its split nodes as well as its leaves.
    if (in.grown_on_transformed_gradients) {
      newton_refit_nodes(tree, binned, in.grad, in.hess, refit_rows, in.round_lambda,
                         model.l1_reg, in.row_leaf);
    } else {
      newton_refit_leaves(tree, binned, in.grad, in.hess, refit_rows, in.round_lambda, 0.0,
                          model.l1_reg, false, in.row_leaf);
    }
    // Lookup cells too (honest trees and leaf models refit theirs below).
    if ((in.grown_on_fold_copies || in.grown_on_transformed_gradients) &&
        model.cat_lookup_smooth > 0.0 && !model.honest && !model.adaptive_leaf_experts &&
        model.grow_policy != "oblivious") {
      refit_leaf_lookups(tree, binned, in.grad, in.hess, refit_rows, in.round_lambda,
                         model.cat_lookup_smooth, model.min_child_weight);
    }
    // The leaf models below fit tables anew on leaves with rows to fit and leave the others':
    // a grower's table on a criterion's own values would stay on a leaf without them, in the
    // criterion's units (a leaf of labels times 2^-7 moved by a sign's cells).
    if (in.grown_on_transformed_gradients && model.adaptive_leaf_experts) {
      for (auto& lookup : tree.cat_lookups) lookup.reset();
    }
    // The refit replaced every value the steps before wrote: it is the Newton value of the true
    // gradients, the one the leave-one-out update recomputes, so the trace starts over from it.
    start_chain_factors(in.chain_factors, tree);
  }
  if (stein && in.grown_on_fold_copies) {
    stein_shrink_leaves(tree, binned, in.grad, in.hess, in.split_rows, in.round_lambda,
                        model.task != "regression", model.stein_levels);
  }
  // 4. Honest estimates under Bayesian bootstrap come from unweighted, unconditioned gradients.
  if (model.bagging_temperature > 0.0 && model.honest) {
    fresh_weighted_gradients(model, in.y, in.margins, in.sample_weight, in.grad, in.hess);
  }
  // 5. Honest trees take their leaf values from the estimation rows only; other trees are
  // re-estimated on their split rows only when a robust option asks for it.
  const RobustLeafOptions robust = robust_leaf_options(model);
  if (model.honest) {
    robust_leaf_values(tree, binned, in.grad, in.hess, in.estimation_rows, in.round_lambda,
                       model.honest_tau, robust);
    // The estimate on the estimation rows replaced every value (the trace runs on honest trees
    // only for the fold copies, whose own out-of-fold estimate stands in its place).
    start_chain_factors(in.chain_factors, tree);
    if (model.cat_lookup_smooth > 0.0 && !model.adaptive_leaf_experts &&
        model.grow_policy != "oblivious") {
      refit_leaf_lookups(tree, binned, in.grad, in.hess, in.estimation_rows, in.round_lambda,
                         model.cat_lookup_smooth, model.min_child_weight);
    }
  } else if (any_robust_option(robust)) {
    trace_robust_values(in.chain_factors, tree, robust.newton_bound, [&] {
      robust_leaf_values(tree, binned, in.grad, in.hess, in.split_rows, in.round_lambda, 0.0,
                         robust);
    });
  }
  // 6. Lookup tables.
  if (model.adaptive_leaf_experts) {
    const std::span<const uint32_t> rows =
        model.honest && !in.estimation_rows.empty() ? in.estimation_rows : in.split_rows;
    const CatTupleConfig tuples = cat_tuple_config(model);
    // A leaf model's intercept replaces the leaf's value.
    trace_replaced_values(in.chain_factors, tree, [&] {
      refit_leaf_lookups_grouped(tree, binned, in.grad, in.hess, rows, in.round_lambda,
                                 model.gamma, model.min_child_weight, model.cat_lookup_smooth,
                                 model.adaptive_cat_lookup_smooth, {},
                                 in.cat_tuple_active ? &tuples : nullptr,
                                 model.monotone_constraints);
    });
  } else if (model.cat_lookup_smooth > 0.0 && model.grow_policy == "oblivious") {
    fit_leaf_lookups(tree, binned, in.grad, in.hess, in.split_rows, in.round_lambda, model.gamma,
                     model.min_child_weight, model.cat_lookup_smooth);
  }
  // 7. Leaf experts, only when the tree step kept calibration rows out of growth for them.
  if (!in.calibration_rows.empty()) {
    // An expert's intercept replaces the leaf's value.
    trace_replaced_values(in.chain_factors, tree, [&] {
      fit_leaf_experts(model, tree, binned, in.grad, in.hess, in.margins, in.y, in.split_rows,
                       in.calibration_rows, in.score_column);
    });
  }
  // 8. Round scale 1/k.
  if (in.round_tree_count >= 2) scale_tree(tree, in.round_tree_scale);
  // The rows the values stand for: an honest tree's estimation rows (its split rows when it has
  // none), else every row sampled for the tree: an audited tree's values are refitted on them, and
  // the experts' terms reach their calibration rows, which they may give outputs far from those
  // of the rows they were fitted on.
  ValueRows values;
  values.rows = model.honest && !in.estimation_rows.empty()            ? in.estimation_rows
                : in.audit_rows_drawn || !in.calibration_rows.empty() ? in.tree_rows
                                                                       : in.split_rows;
  values.every_row = values.rows.empty() && in.every_row;
  values.row_leaf = in.row_leaf;
  // Split rows besides the estimation rows: an honest tree whose every row was drawn for the
  // estimate moves no others.
  if (model.honest && !in.estimation_rows.empty() && !in.split_rows.empty()) {
    values.moved_rows = in.tree_rows;
  }
  // Newton values of `grad`, `hess`: the grower's, or the refit's of an audited tree or of one
  // grown on a criterion's values (every node refitted); an audited tree's split nodes keep the
  // grower's values of their split part.
  values.newton = !stein && !model.honest && !any_robust_option(robust) &&
                  !model.adaptive_leaf_experts &&
                  !(model.cat_lookup_smooth > 0.0 && model.grow_policy == "oblivious") &&
                  in.calibration_rows.empty() &&
                  (!in.grown_on_split_gradients || in.grown_on_transformed_gradients) &&
                  !in.grown_on_fold_copies;
  return run_chain_tail(model, tree, binned, in, values);
}

double run_parallel_leaf_chain(VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                               LeafChainInputs& in) {
  // A driver that did not start the trace before its own steps hands over values that carry the
  // round scale already.
  if (in.chain_factors != nullptr && in.chain_factors->slope.empty()) {
    start_chain_factors(in.chain_factors, tree);
    if (in.round_tree_count >= 2) scale_chain_factors(in.chain_factors, in.round_tree_scale);
  }
  // The driver's rows are those its values stand for (an honest item's estimation rows, an
  // audited item's split and audit rows); an honest item that moves no others hands the same list
  // as `tree_rows`.
  ValueRows values;
  values.rows = in.audit_rows_drawn ? in.tree_rows : in.split_rows;
  if (model.honest) values.moved_rows = in.tree_rows;
  values.row_leaf = in.row_leaf;
  values.newton = in.newton_values;
  return run_chain_tail(model, tree, binned, in, values);
}

void leaf_correction_pass(VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                          std::span<const double> y, std::span<double> margins,
                          std::span<const double> grad, std::span<const uint32_t> all_rows,
                          std::optional<std::span<const double>> sample_weight,
                          double round_lambda, double tree_step, bool cat_tuple_active,
                          const TrainingLoss& training_loss, std::span<const double> first_added,
                          std::span<const int8_t> monotone, StopToken stop) {
  if (model.leaf_correction == 0) return;
  VARNOLT_CHECK(first_added.empty() || first_added.size() == margins.size(),
                "leaf_correction_pass: the added outputs do not match the margins");
  const CatTupleConfig tuples = cat_tuple_config(model);
  const std::span<const int8_t> order =
      monotone.empty() ? std::span<const int8_t>(model.monotone_constraints) : monotone;
  const std::size_t n = margins.size();
  std::vector<double> g(n);
  std::vector<double> h(n);
  // Takes the tree out of the margins: on the first pass exactly what the margin update added
  // (the leave-one-out outputs differ from the tree's values), afterwards the refit put back.
  const auto take_out = [&](uint64_t pass) {
    if (pass == 0 && !first_added.empty()) {
      for (std::size_t i = 0; i < n; ++i) margins[i] -= first_added[i];
    } else {
      add_tree_to_predictions(tree, binned, margins, -tree_step);
    }
  };
  // Replaces (does not add to) the leaf values by the Newton values of g, h over every row, then
  // the grouped lookups on the same gradients, the variance shrink with the round's gradient, the
  // step cap, the log link's bound, the monotone hold and a ranking's centring, in the chain's
  // order; puts the tree back. The cap and the bound hold the refit as they hold the chain's
  // values: a refit from margins far from the labels (a far start, or an overshooting tree) is a
  // Newton step of any size, and a small leaf put back unbounded can predict thousands of times
  // its labels. The bound reads the rows at the margins the tree goes back into.
  StoredValues refit;
  refit.rows.rows = all_rows;
  refit.rows.y = y.first(n);
  refit.rows.margins = margins;
  refit.rows.sample_weight = sample_weight;
  // The refit's tables and terms (those the loop fitted, when `cat_lookup_smooth` does not refit
  // them) are held at their rows' optimum, a learning rate's share of the way there, as the loop
  // holds them before the pass. Held at their step, after a loop that holds them so, two passes
  // from 10 below left the fit near its start (training deviance 2,843 -> 2,643 in 30 trees); and
  // before the loop held them, their steps landed small groups of rows on their optimum tree
  // after tree (held-out means up to 3e13 times the labels).
  refit.rows.hold_own_outputs = true;
  // A tree grown on Adam's gradients, each row's scaled by its own history, groups the rows those
  // left behind into small leaves; refitted on the rows' own gradients, each such leaf landed on
  // its optimum at once, tree after tree, and a held-out row took every jump (from 10 below:
  // held-out means 130 to 4,960 times the labels, the training rows near theirs). Its values are
  // held as the loop holds conditioned ones: at the optimum itself, a learning rate's share of
  // the way, no step raising the loss. Not momentum's: held so, its refits from above were cut to
  // nothing tree after tree (one pass from 5 below stood at its start), and no runaway of it was
  // seen without the hold.
  refit.rows.conditioned = model.adam_beta2 > 0.0;
  refit.lambda = round_lambda;
  refit.step = tree_step;
  const auto refit_and_put_back = [&](bool log_link) {
    newton_refit_leaves(tree, binned, g, h, all_rows, round_lambda, 0.0, model.l1_reg, log_link);
    if (model.adaptive_leaf_experts && model.cat_lookup_smooth > 0.0) {
      refit_leaf_lookups_grouped(tree, binned, g, h, all_rows, round_lambda, model.gamma,
                                 model.min_child_weight, model.cat_lookup_smooth,
                                 model.adaptive_cat_lookup_smooth, {},
                                 cat_tuple_active ? &tuples : nullptr, model.monotone_constraints);
    }
    if (model.leaf_var_shrink > 0.0) {
      shrink_leaf_variance(tree, binned, grad, all_rows, model.leaf_var_shrink);
    }
    if (model.max_delta_step > 0.0) clamp_max_delta_step(tree, model.max_delta_step);
    settle_stored_values(model, tree, binned, refit);
    hold_monotone_order(tree, binned, order, model.max_delta_step);
    center_rank_tree(model.task, tree, binned, n);
    add_tree_to_predictions(tree, binned, margins, tree_step);
  };
  // The loss of the margins the current pass starts from, once known (the last kept pass's).
  std::optional<double> loss_at_start;
  DecisionTree kept_tree;
  std::vector<double> kept_margins;
  for (uint64_t pass = 0; pass < model.leaf_correction; ++pass) {
    stop.throw_if_requested();
    if (training_loss) {
      kept_tree = tree;
      kept_margins.assign(margins.begin(), margins.end());
    }
    // Gradients with the tree still in the margins, the refit replacing its values: each pass
    // fits what the rows want of the tree given the step it already took, which shrinks a tree
    // that stepped short of its optimum (under squared error the first pass by about 1 - the
    // learning rate, a regulariser), and each pass moves it again.
    fresh_weighted_gradients(model, y.first(n), margins, sample_weight, g, h);
    take_out(pass);
    if (!training_loss) {
      refit_and_put_back(false);
      continue;
    }
    const double loss_without = training_loss(margins);
    refit_and_put_back(false);
    const double loss_after = training_loss(margins);
    if (loss_after <= loss_without) {
      loss_at_start = loss_after;
      continue;
    }
    // The refit left the loss above the margins without the tree: the tree overshot its rows
    // (a Newton step of the log link from far below its labels, a step far past a binary leaf's
    // labels), and a refit of what it left over turns the tree against them; passes after it
    // would feed on each other. Instead, once, the tree's values are estimated at the margins
    // without it (for "poisson" the log link's leaf optimum, not its overshooting Newton step).
    // They are kept unless their loss is above both that of the tree they correct and that of
    // the margins without the tree. The overshooting tree can fit its training rows better (a
    // few rows of large counts taken in one step) and still be the wrong one to keep: a
    // "poisson" fit from a far start kept such leaves of 4-15 rows at about 50 and held out at
    // 7.5 times the fit without the pass, 2.3 times when the estimate that lowers the loss
    // replaces them.
    tree = kept_tree;
    std::copy(kept_margins.begin(), kept_margins.end(), margins.begin());
    const double loss_corrected =
        loss_at_start.has_value() ? *loss_at_start : training_loss(margins);
    take_out(pass);
    fresh_weighted_gradients(model, y.first(n), margins, sample_weight, g, h);
    refit_and_put_back(model.task == "poisson");
    if (!(training_loss(margins) <= std::fmax(loss_corrected, loss_without))) {
      tree = std::move(kept_tree);
      std::copy(kept_margins.begin(), kept_margins.end(), margins.begin());
      // The first pass's tree is the chain's, which leaves the log link's bound to the pass; the
      // bound may move a value the order hold placed, so the hold runs again after it.
      if (pass == 0 && model.task == "poisson") {
        take_out(pass);
        settle_stored_values(model, tree, binned, refit);
        hold_monotone_order(tree, binned, order, model.max_delta_step);
        add_tree_to_predictions(tree, binned, margins, tree_step);
      }
    }
    break;
  }
}

void smooth_sibling_leaves_traced(double s, DecisionTree& tree, ChainFactors* factors) {
  if (!(s > 0.0)) return;
  fold_chain_factors(factors, tree);
  smooth_sibling_leaves(s, tree);
  fold_kept_chain_factors(factors, tree, 1.0 - s / 2.0);
}

void post_process_class_tree(const VarnoltModel& model, DecisionTree& tree, uint64_t round,
                             uint64_t n_rounds, uint64_t k, double scale, double c,
                             ChainFactors* factors, bool grown_bounds) {
  if (n_rounds >= 2 && model.lr_decay < 1.0) {
    scale_tree(tree, class_lr_decay_factor(round, n_rounds, model.lr_decay));
  }
  // Unlike the single-output chain, the clamps come before the round scale here.
  fold_chain_factors(factors, tree);
  if (grown_bounds) {
    clamp_into_bounds(tree,
                      grown_value_bounds(tree, model.monotone_constraints, model.lambda_reg));
  }
  if (model.max_delta_step > 0.0) clamp_max_delta_step(tree, model.max_delta_step);
  fold_clamped_chain_factors(factors, tree);
  // The leave-one-out class update applies the scale and the count shrink by itself.
  if (k > 1) scale_tree(tree, scale);
  if (c > 0.0) count_shrink_leaves(tree, c);
  skip_chain_factors(factors, tree);
  if (model.hierarchical_shrinkage > 0.0 && !tree.values.empty()) {
    hierarchical_shrink(tree, 0, tree.values[0], model.hierarchical_shrinkage);
  }
  fold_parent_shrink_chain_factors(factors, tree);
}

double class_tree_step_cap(const VarnoltModel& model, uint64_t k, double scale) {
  if (!(model.max_delta_step > 0.0)) return 0.0;
  return k > 1 ? model.max_delta_step * scale : model.max_delta_step;
}

}  // namespace varnolt
