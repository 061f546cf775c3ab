// after_loop.cpp: the backfit between rounds and the fixed sequence of passes after the loop.
#include "boost/after_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <unordered_map>
#include <vector>

#include "boost/margins.hpp"
#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "boost/tree_step.hpp"
#include "leaf/monotone_order.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/stored_values.hpp"
#include "leaf/shrinkage.hpp"
#include "leaf/split_leaves.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "refine/collapse.hpp"
#include "refine/refine_ensemble.hpp"
#include "refine/row_chunks.hpp"
#include "refine/soft_refit.hpp"
#include "tree/coded_row.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/leaf_value.hpp"
#include "tree/margins.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Each row loop of these passes writes only its own row's slots: the chunking shows in no result.
using row_chunks::for_rows;

bool raw_rows_match(const BoostInputs& in, const BinnedData& binned) {
  return in.n_raw_columns > 0 && in.n_raw_columns == binned.n_features &&
         in.x_raw.size() >= in.n_rows * in.n_raw_columns;
}

bool eval_rows_usable(const BoostInputs& in) {
  return in.eval != nullptr && in.eval->n_rows > 0 &&
         in.eval->x.size() == in.eval->n_rows * in.n_raw_columns;
}

// Whether the fit has what the keep test of the leaf terms judges by: the terms aside.
bool keep_test_judges(const VarnoltModel& model, const BinnedData& binned, const BoostInputs& in) {
  return model.leaf_linear && raw_rows_match(in, binned) && eval_rows_usable(in);
}

// The training loss of the trees as prediction reads the training rows once the keep test has
// judged their terms; the trees are left as the test leaves them.
double loss_after_keep_test(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in,
                            const RefinedRows& rows) {
  linear_terms_keep_test(model, binned, in);
  return refined_fit(model, binned, rows).loss;
}

// Whether a fit's trees carry tables or terms, or the refinement fits terms to them.
bool fit_has_leaf_excess(const VarnoltModel& model) {
  return model.leaf_linear || model.ramp ||
         std::any_of(model.trees.begin(), model.trees.end(),
                     [](const DecisionTree& t) { return tree_has_leaf_excess(t); });
}

// The collapse after the refinement gives a merged leaf the mean of its two values and moves the
// rows of the trees around it: in a fit with tables or terms every tree is judged once more, in
// order, from the margins the others leave it (a plain fit keeps the refinement's own bound).
// Judged tree by tree, the bounds can together leave the training loss above where the pass left
// it (by up to 0.3% on small far starts with lookup tables); the pass then keeps its trees as
// they were, as a pass that raises the loss is undone.
void settle_refined_trees(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in) {
  if (model.task != "poisson" || !fit_has_leaf_excess(model)) return;
  const std::size_t n = in.n_rows;
  std::vector<double> m = refine_start_margins(model, binned, n, in.init_score), apart(n);
  const RefinedRows judged{in.y, n, 1, {}, in.init_score, in.sample_weight};
  const double unsettled_loss = refined_loss(model, judged, m);
  std::vector<std::pair<std::size_t, DecisionTree>> unsettled;
  std::vector<uint32_t> ids(n), rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  const double lrs = model.learning_rate * model.multiclass_tree_lr_scale;
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    DecisionTree& tree = model.trees[t];
    const double step = lrs * tree_weight(model, t);
    training_leaf_ids(tree, binned, rows, ids);
    for_rows(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        apart[i] = m[i] - step * training_leaf_value(tree, binned, i, ids[i]);
      }
    });
    StoredValues whole;
    whole.rows.rows = rows;
    whole.rows.y = in.y.first(n);
    whole.rows.margins = apart;
    whole.rows.sample_weight = in.sample_weight;
    whole.lambda = model.lambda_reg;
    whole.step = step;
    whole.hold_under_cap = false;
    DecisionTree before = tree;
    if (!settle_stored_values(model, tree, binned, whole)) continue;
    // The order hold follows the bound, as everywhere a tree's values are settled.
    hold_monotone_order(tree, binned, model.monotone_constraints);
    unsettled.emplace_back(t, std::move(before));
    for_rows(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        m[i] = apart[i] + step * training_leaf_value(tree, binned, i, ids[i]);
      }
    });
  }
  if (unsettled.empty() || refined_loss(model, judged, m) <= unsettled_loss) return;
  for (auto& [t, tree] : unsettled) model.trees[t] = std::move(tree);
}

}  // namespace

void backfit_trees(BoostRun& run, VarnoltModel& model, const BinnedData& binned,
                   const BoostInputs& in) {
  const std::size_t n = in.n_rows;
  const double alpha = model.refine_alpha;
  const double lr = model.learning_rate;
  const std::span<const double> y = in.y.first(n);
  run.grad.resize(n);
  run.hess.resize(n);
  const bool dart_outputs = run.dart.tree_predictions.size() == model.trees.size();
  const bool dart_eval_outputs = dart_outputs && in.eval != nullptr &&
                                 !run.eval_margins.empty() &&
                                 run.dart.eval_predictions.size() == model.trees.size();
  // Each tree is judged on the training loss of the loop's margins, each row weighed as the loop
  // weighs it: a refit that would raise that loss leaves the tree as it was.
  const RefinedRows judged{y, n, 1, {}, std::nullopt, in.sample_weight,
                           objective_huber_delta(model, y, run.margins, n)};
  const RefineLoss loss_kind = refine_loss(model);
  const std::vector<double> weights = row_weights(in.sample_weight, n);
  double loss = refined_loss(model, judged, run.margins);
  std::vector<double> before, without(n), u(n), outputs(n);
  std::vector<uint32_t> ids(n);
  const std::vector<uint8_t> every_row(n, 1);
  std::vector<uint8_t> refitted;
  // Each refitted tree takes the empirical-Bayes factor of the trees before it, as they stand,
  // as the loop's chain gave it: a refit at full size undoes the shrinkage the fit asked for.
  LeafEbSums eb_sums;
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    in.stop.throw_if_requested();
    DecisionTree& tree = model.trees[t];
    // A dropout-weighted tree enters the margins at its weight, as prediction reads it: taking it
    // out or putting it back at full weight leaves the margins apart from the stored model.
    const double scale = lr * tree_weight(model, t);
    run.best_kept.before_refit(tree, t);
    const DecisionTree old = tree;
    before = run.margins;
    // The refit re-estimates each leaf's value; a leaf's table and terms stay, and with them the
    // part of the margins they give its rows.
    bool excess = tree_has_leaf_excess(tree);
    const auto output = [&](std::size_t i) {
      return excess ? training_leaf_value(tree, binned, i, ids[i]) : tree.values[ids[i]];
    };
    training_leaf_ids(tree, binned, every_row_list(run, n), ids);
    for_rows(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        without[i] = output(i) * -scale + before[i];
        if (!has_lookup_table(tree, ids[i])) run.margins[i] = tree.values[ids[i]] * -scale + before[i];
      }
    });
    compute_gradients(model, y, run.margins, run.grad, run.hess);
    if (in.sample_weight) apply_sample_weights(run.grad, run.hess, *in.sample_weight);
    newton_refit_leaves(tree, binned, run.grad, run.hess, refit_rows(run, n), model.lambda_reg, 0.0,
                        model.l1_reg, model.task == "poisson");
    if (run.count_shrink_c > 0.0) count_shrink_leaves(tree, run.count_shrink_c, false);
    // A lookup leaf's table answers its rows, whatever its value says; a leaf no counted row
    // reaches has nothing to be refitted from.
    refitted.assign(tree.values.size(), 0);
    for (const uint32_t r : refit_rows(run, n)) refitted[ids[r]] = 1;
    for (std::size_t j = 0; j < tree.values.size(); ++j) {
      if (has_lookup_table(tree, j)) refitted[j] = 0;
      if (!refitted[j]) tree.values[j] = old.values[j];
    }
    // The Newton values are steps of the margins themselves, while the tree enters them at
    // `scale`. A line search on the loss scales the refitted values, up to the tree's own step:
    // a factor above 1 let each tree take more than the loop gave it, and the backfits fit the
    // training rows' noise (held-out loss 10-35% above the same fit without backfits on every
    // task, the ranking's one partner a row most of all). A tree that holds its part alone gives
    // some of it up at that step; the loss check below then leaves it as it was.
    for_rows(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) u[i] = refitted[ids[i]] ? tree.values[ids[i]] : 0.0;
    });
    double a = loop_refit_scale_factor(loss_kind, run.margins, y, u, every_row, scale, weights);
    if (model.leaf_eb && t >= model.leaf_eb_min_trees) {
      a *= leaf_eb_factor(eb_sums, model.leaf_eb_scale, value_unit(binned));
    }
    for (std::size_t j = 0; j < tree.values.size(); ++j) {
      if (refitted[j]) tree.values[j] *= a;
    }
    // A "poisson" leaf is valued at its optimum and the search takes at most the tree's own step:
    // only a step above 1 can carry its rows past that optimum, and then it lands on it.
    if (scale * a > 1.0 && !excess) {
      StoredValues refit;
      refit.rows.rows = refit_rows(run, n);
      refit.rows.grad = run.grad;
      refit.rows.hess = run.hess;
      refit.lambda = model.lambda_reg;
      refit.step = scale;
      settle_stored_values(model, tree, binned, refit);
    }
    if (alpha < 1.0) {
      for (std::size_t j = 0; j < tree.values.size(); ++j) {
        tree.values[j] = (tree.values[j] - old.values[j]) * alpha + old.values[j];
      }
    }
    // A tree with tables or terms is refitted at margins that keep them, where its rows' sums say
    // nothing of where its whole output lands: it is judged, as it will be stored, from the
    // margins without any of it. Its cells and terms were bounded where the loop made them, at
    // margins the refits of the trees around it have since moved.
    StoredValues whole;
    whole.rows.rows = refit_rows(run, n);
    whole.rows.y = y;
    whole.rows.margins = without;
    whole.rows.sample_weight = in.sample_weight;
    whole.lambda = model.lambda_reg;
    whole.step = scale;
    whole.hold_under_cap = false;
    const bool judged_whole = excess;  // `excess` follows the tree below
    if (judged_whole) settle_stored_values(model, tree, binned, whole);
    hold_monotone_order(tree, binned, run.monotone);
    center_rank_tree(model.task, tree, binned, n);
    excess = tree_has_leaf_excess(tree);  // the order hold may have dropped terms
    for_rows(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        outputs[i] = output(i);
        run.margins[i] = outputs[i] * scale + without[i];
      }
    });
    // Tree dropout keeps every tree's outputs to drop it later: they must be the stored ones.
    const auto keep_outputs = [&] {
      if (dart_outputs) run.dart.tree_predictions[t] = outputs;
      if (dart_eval_outputs) {
        const EvalSet& eval = *in.eval;
        std::vector<double>& stored = run.dart.eval_predictions[t];
        stored.assign(static_cast<std::size_t>(eval.n_rows), 0.0);
        add_tree_to_predictions_bin_rows(tree, eval.bins, static_cast<std::size_t>(eval.n_rows),
                                         stored, 1.0, eval.lookup_codes);
      }
    };
    const double refit_loss = refined_loss(model, judged, run.margins);
    if (refit_loss <= loss) {
      loss = refit_loss;
      keep_outputs();
    } else {
      tree = old;
      run.margins.swap(before);
      // The tree kept as it was is judged at the same margins as its refit: the refits of the
      // trees before it moved its rows since its cells and terms were bounded.
      // The order hold follows the bound, as on the refit: left out of order here, the hold
      // after the loop moved the tree again and the evaluation history parted from predict.
      if (judged_whole && settle_stored_values(model, tree, binned, whole)) {
        hold_monotone_order(tree, binned, run.monotone);
        excess = tree_has_leaf_excess(tree);
        for_rows(n, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            outputs[i] = output(i);
            run.margins[i] = outputs[i] * scale + without[i];
          }
        });
        loss = refined_loss(model, judged, run.margins);
        keep_outputs();
      }
    }
    if (model.leaf_eb) add_leaf_eb_values(eb_sums, tree);
  }
  // Every tree changed: the next rounds' evaluation must judge the refitted model, and the
  // empirical-Bayes step of the next trees must read the refitted values.
  rebuild_eval_margins(run, model, in);
  run.leaf_eb_sums = LeafEbSums{};
}

void leaf_split_passes(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in) {
  const std::size_t n = in.n_rows;
  // Without trees a pass has nothing to split or refit.
  if (model.n_leaf_splits == 0 || model.trees.empty()) return;
  const double lrs = model.learning_rate * model.multiclass_tree_lr_scale;
  const std::span<const double> y = in.y.first(n);
  // The splits are judged on the loop's weighted objective; a row of weight 0 is in no leaf's list.
  const std::vector<double> weights = row_weights(in.sample_weight, n);
  // Each split tree, and the refinement after the splits, is judged on the training loss of the
  // model's margins, rows weighed as the loop weighs them: one that would raise it is undone.
  RefinedRows judged{in.y, n, 1, {}, in.init_score, in.sample_weight};
  std::vector<double> m, without(n), g(n), h(n), trial(n);
  std::vector<uint32_t> ids(n), all_rows(n);
  std::iota(all_rows.begin(), all_rows.end(), 0u);
  std::vector<std::vector<uint32_t>> lists;
  for (uint64_t pass = 0; pass < model.n_leaf_splits; ++pass) {
    in.stop.throw_if_requested();
    // The margins prediction gives the training rows: the initial scores, and each tree at its
    // dropout weight.
    m = refine_start_margins(model, binned, n, in.init_score);
    // An estimated Huber threshold is taken once, where the loop left the margins.
    if (pass == 0) judged.huber_delta = objective_huber_delta(model, y, m, n);
    double loss = refined_loss(model, judged, m);
    std::size_t largest = 0;
    for (const DecisionTree& tree : model.trees) largest = std::max(largest, tree.split_features.size());
    if (lists.size() < largest) {
      const std::size_t room = n >= largest ? 2 * (n / largest) : 0;
      lists.resize(largest);
      for (auto& l : lists) l.reserve(room);
    }
    const std::size_t n_trees = model.trees.size();
    for (std::size_t t = 0; t < n_trees; ++t) {
      DecisionTree& tree = model.trees[t];
      const DecisionTree old = tree;
      const double step = lrs * tree_weight(model, t);
      // The tree leaves the margins with what it gives each row, as prediction reads it: a leaf's
      // table or terms left behind would stay in the margins of the leaves split in its place.
      const bool excess = tree_has_leaf_excess(tree);
      training_leaf_ids(tree, binned, all_rows, ids);
      for_rows(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const double out = excess ? training_leaf_value(tree, binned, i, ids[i]) : tree.values[ids[i]];
          without[i] = m[i] - step * out;
        }
      });
      compute_gradients(model, y, without, g, h);
      if (!weights.empty()) apply_sample_weights(g, h, weights);
      const std::size_t n_nodes = tree.split_features.size();
      for (std::size_t j = 0; j < n_nodes; ++j) lists[j].clear();
      for (std::size_t i = 0; i < n; ++i) {
        if (weights.empty() || weights[i] > 0.0) lists[ids[i]].push_back(static_cast<uint32_t>(i));
      }
      // A new leaf's Newton value is the whole step of its rows' margins without the tree, while
      // the tree enters them at `step`: valued by it alone, each split leaf gave up most of what
      // the leaf held, and the pass raised the training loss (twice over with lookup tables). A
      // new leaf keeps its parent's output and adds `step` times its Newton value's move from it.
      const NewLeafValues values{model.task == "poisson", nan_max(1.0 - step, 0.0)};
      const bool split =
          split_leaves(tree, binned, g, h, std::span(lists.data(), n_nodes), model.lambda_reg,
                       model.min_child_weight, model.cat_smooth, model.monotone_constraints,
                       values, weights) != 0;
      // The tree the pass leaves, new leaves and kept ones, is stored as the loop's trees are,
      // from the margins without it: a new leaf keeps most of its parent's output, which may lie
      // past the optimum of the rows the split gave it, and a kept leaf's rows have moved since
      // it was valued.
      StoredValues whole;
      whole.rows.rows = all_rows;
      whole.rows.grad = g;
      whole.rows.hess = h;
      whole.lambda = model.lambda_reg;
      whole.step = step;
      whole.hold_under_cap = false;
      const bool settled = settle_stored_values(model, tree, binned, whole);
      // The new leaves' values and the refits before may leave a constrained split's sides apart.
      const bool changed =
          hold_monotone_order(tree, binned, model.monotone_constraints) || split || settled;
      if (!changed) continue;
      center_rank_tree(model.task, tree, binned, n);
      const auto trial_margins = [&] {
        training_leaf_ids(tree, binned, all_rows, ids);
        const bool excess_now = tree_has_leaf_excess(tree);
        for_rows(n, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            const double out =
                excess_now ? training_leaf_value(tree, binned, i, ids[i]) : tree.values[ids[i]];
            trial[i] = step * out + without[i];
          }
        });
      };
      trial_margins();
      const double split_loss = refined_loss(model, judged, trial);
      if (split_loss <= loss) {
        loss = split_loss;
        m.swap(trial);
        continue;
      }
      tree = old;
      // The tree kept as it was is stored from the same margins.
      if (!split || !settle_stored_values(model, tree, binned, whole)) continue;
      hold_monotone_order(tree, binned, model.monotone_constraints);
      trial_margins();
      loss = refined_loss(model, judged, trial);
      m.swap(trial);
    }
    std::vector<DecisionTree> split_trees = model.trees;
    RefineMargins margins;
    refine_ensemble(model, binned, in.y, n, 1, in.init_score, in.sample_weight, in.stop, &margins);
    if (!(refined_loss(model, judged, margins.end) <= refined_loss(model, judged, margins.start))) {
      model.trees = std::move(split_trees);
    }
    settle_refined_trees(model, binned, in);
  }
}

void refine_and_collapse(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in) {
  if (model.n_refine == 0) return;
  RefinedRows rows{in.y, in.n_rows, 1, {}, in.init_score, in.sample_weight};
  // The loop's trees, which come back where the refinement raised the training loss, or where
  // they fare better after the keep test of the leaf terms.
  std::vector<DecisionTree> loop_trees = model.trees;
  // Judged whether or not the loop's trees carry terms: the refinement fits them.
  const bool judged_terms = keep_test_judges(model, binned, in);
  RefineMargins margins;
  refine_ensemble(model, binned, in.y, in.n_rows, model.n_refine, in.init_score, in.sample_weight,
                  in.stop, &margins);
  rows.huber_delta = objective_huber_delta(model, in.y, margins.start, in.n_rows);
  RefinedFit before{std::move(margins.start), 0.0};
  before.loss = refined_loss(model, rows, before.margins);
  // A refinement that leaves the training fit worse than the loop left it is undone.
  collapse_refined_trees(model, binned, rows, collapse_threshold(model), before,
                         std::move(margins.end), &loop_trees);
  settle_refined_trees(model, binned, in);
  // A collapsed split's leaf takes a value of its own.
  for (DecisionTree& tree : model.trees) {
    hold_monotone_order(tree, binned, model.monotone_constraints);
  }
  // The keep test of the leaf terms comes next and is judged on the evaluation rows: it may drop
  // the refitted terms, and with them more than the refinement gained. The refinement stays only
  // where it leaves the training loss after the test no higher than the loop's trees after it.
  if (!judged_terms) return;
  std::vector<DecisionTree> refined = model.trees;
  const double refined_after = loss_after_keep_test(model, binned, in, rows);
  model.trees = loop_trees;
  const double loop_after = loss_after_keep_test(model, binned, in, rows);
  model.trees = refined_after <= loop_after ? std::move(refined) : std::move(loop_trees);
}

void linear_terms_keep_test(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in) {
  if (!keep_test_judges(model, binned, in)) return;
  bool any_terms = false;
  for (const DecisionTree& tree : model.trees) any_terms = any_terms || !tree.ramp_slopes.empty();
  if (!any_terms) return;
  const std::vector<double> widths = mean_bin_widths(binned.bin_edges, in.n_raw_columns);
  const double with_terms = ensemble_eval_loss(model, binned, in.eval, in.eval_init_score, 0.0,
                                               in.n_raw_columns, widths);
  if (!std::isfinite(with_terms)) return;
  struct Saved {
    std::vector<double> ramp, pair, quad;
  };
  std::vector<Saved> saved;
  saved.reserve(model.trees.size());
  for (DecisionTree& tree : model.trees) {
    saved.push_back({tree.ramp_slopes, tree.leaf_pair_slopes, tree.quad_slopes});
    for (std::vector<double>* v : {&tree.ramp_slopes, &tree.leaf_pair_slopes, &tree.quad_slopes}) {
      for (double& x : *v) x *= 0.0;
    }
  }
  const double without = ensemble_eval_loss(model, binned, in.eval, in.eval_init_score, 0.0,
                                            in.n_raw_columns, widths);
  double margin;
  if (model.task == "binary" && is_auc_metric(model.eval_metric)) {
    const EvalSet& e = *in.eval;
    const std::size_t m = std::min<std::size_t>(e.n_rows, e.y.size());
    double pos = 0.0;
    for (std::size_t i = 0; i < m; ++i) pos += e.y[i] > 0.5 ? 1.0 : 0.0;
    const double neg = nan_max(static_cast<double>(e.n_rows) - pos, 0.0);
    margin = 1.0 / nan_max(pos * neg, 1.0);
  } else {
    margin = 5e-4 * nan_max(std::abs(without), 1e-12);
  }
  if (std::isfinite(without) && without <= with_terms + margin) return;  // the terms go
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    model.trees[t].ramp_slopes = std::move(saved[t].ramp);
    model.trees[t].leaf_pair_slopes = std::move(saved[t].pair);
    model.trees[t].quad_slopes = std::move(saved[t].quad);
  }
}

void soft_leaf_bandwidth_search(VarnoltModel& model, const BinnedData& binned,
                                const BoostInputs& in) {
  const double setting = model.soft_leaf_bandwidth;
  if (setting == 0.0 || in.n_rows == 0 || model.trees.empty() || !raw_rows_match(in, binned)) {
    return;
  }
  if (model.task != "regression" && model.task != "binary") return;
  const std::size_t n_cols = in.n_raw_columns;
  const std::vector<double> widths = mean_bin_widths(binned.bin_edges, n_cols);
  std::vector<double> candidates;
  if (setting < 0.0) {
    candidates = {0.3, 0.5, 0.8, 1.2};
  } else {
    candidates = {setting};
  }
  // The refit rewrites a leaf's hessian sum and count with its value, and hard prediction blends
  // unknown categories by them: all three go back together.
  struct Saved {
    std::vector<double> values, h_sum;
    std::vector<uint32_t> count;
  };
  std::vector<Saved> saved;
  saved.reserve(model.trees.size());
  for (const DecisionTree& tree : model.trees) {
    saved.push_back({tree.values, tree.node_h_sum, tree.node_count});
  }
  const auto restore = [&] {
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
      model.trees[t].values = saved[t].values;
      model.trees[t].node_h_sum = saved[t].h_sum;
      model.trees[t].node_count = saved[t].count;
    }
  };
  const bool scored = eval_rows_usable(in);
  double best_loss = std::numeric_limits<double>::infinity();
  if (scored) {
    best_loss =
        ensemble_eval_loss(model, binned, in.eval, in.eval_init_score, 0.0, n_cols, widths);
  } else if (setting < 0.0) {
    return;
  }
  double best_bw = 0.0;
  for (const double b : candidates) {
    restore();
    soft_leaf_refit(model, binned, in.y, in.n_rows, in.x_raw, n_cols, in.sample_weight,
                    in.init_score, b, widths);
    const double loss =
        scored ? ensemble_eval_loss(model, binned, in.eval, in.eval_init_score, b, n_cols, widths)
               : -std::numeric_limits<double>::infinity();
    if (loss < best_loss) {
      best_bw = b;
      best_loss = loss;
    }
  }
  restore();
  if (best_bw > 0.0) {
    soft_leaf_refit(model, binned, in.y, in.n_rows, in.x_raw, n_cols, in.sample_weight,
                    in.init_score, best_bw, widths);
  }
  model.soft_predict_bandwidth = best_bw;
}

void fit_cat_offset_maps(VarnoltModel& model, const BinnedData& binned, const BoostInputs& in) {
  model.cat_offset_maps.clear();
  const std::size_t n = in.n_rows;
  const std::size_t n_cols = in.n_raw_columns;
  if (model.task != "binary" || !(model.cat_offset_smooth > 0.0) || n_cols == 0 || n == 0 ||
      model.cat_offset_passes == 0) {
    return;
  }
  std::vector<std::size_t> columns;
  for (std::size_t j = 0; j < std::min<std::size_t>(model.cat_features.size(), n_cols); ++j) {
    if (model.cat_features[j]) columns.push_back(j);
  }
  if (columns.empty()) return;
  VARNOLT_CHECK(in.x_raw.size() >= n * n_cols, "fit_cat_offset_maps: raw rows shorter than n");

  // The rows' margins as the loop left them: from their start (the caller's initial scores or
  // the vertical prior) where one was given, not from the base score, which the offsets would
  // otherwise fit as the rows' distance from it.
  std::vector<double> m(n);
  for_rows(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double v = in.init_score ? (*in.init_score)[i] : model.base_score;
      for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const DecisionTree& tree = model.trees[t];
        const double w = model.learning_rate * tree_weight(model, t);
        double value;
        if (tree_has_margin_nodes(tree)) {
          const CodedRow lookup = training_lookup_row(binned, i);
          value = tree_value_bin_rows_with_margin(tree, training_row(binned, i), &lookup, v);
        } else {
          value = leaf_value(tree, binned, i);
        }
        v = value * w + v;
      }
      m[i] = v;
    }
  });
  model.cat_offset_maps.assign(n_cols, KeyValueMap{});
  const uint64_t passes = std::min<uint64_t>(model.cat_offset_passes, 4);
  const double smooth = model.cat_offset_smooth;
  std::unordered_map<int64_t, std::pair<double, double>> sums;
  std::unordered_map<int64_t, double> moved;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (const std::size_t j : columns) {
      sums.clear();
      moved.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const double x = in.x_raw[i * n_cols + j];
        if (!std::isfinite(x)) continue;
        const double z = nan_max(m[i], -35.0);
        const double p = z > 35.0 ? 0.9999999999999993 : 1.0 / (1.0 + std::exp(-z));
        double g = p - in.y[i];
        double h = nan_max(p * (1.0 - p), 1e-12);
        if (in.sample_weight) {
          const double w = row_weight((*in.sample_weight)[i]);
          g *= w;
          h *= w;
        }
        auto& s = sums[saturating_cast<int64_t>(x)];
        s.first += g;
        s.second += h;
      }
      for (const auto& [key, s] : sums) {
        if (!(s.second > 0.0)) continue;
        const double d = clamp_nan_pass(-s.first / (s.second + smooth), -2.0, 2.0);
        if (!(std::abs(d) > 1e-12)) continue;
        moved[key] = d;
        model.cat_offset_maps[j][key] += d;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const double x = in.x_raw[i * n_cols + j];
        if (!std::isfinite(x)) continue;
        const auto it = moved.find(saturating_cast<int64_t>(x));
        if (it != moved.end()) m[i] = it->second + m[i];
      }
    }
  }
}

}  // namespace varnolt
