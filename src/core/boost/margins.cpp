// margins.cpp: a finished tree enters the margins and the model; the end-of-round evaluation.
#include "boost/margins.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "boost/conditioning.hpp"
#include "boost/early_stopping.hpp"
#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "leaf/chain_factors.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/post_chain.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "refine/collapse.hpp"
#include "refine/refine_ensemble.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/margins.hpp"
#include "tree/leave_one_out.hpp"
#include "tree/routing.hpp"

namespace varnolt {

bool uses_leave_one_out_update(const VarnoltModel& model, bool experts_ok) {
  // A criterion of its own grows the tree on values that barely move from round to round (for
  // "sign" and "auc" on binary labels, not at all): the same leaves come back every round. The
  // leave-one-out margins then drift apart from the model's, each row pushed by its leaf-mates'
  // gradients and never held back by its own, and the leaves valued at those margins point
  // against the model's rows. Such trees enter the margins as the model predicts them.
  return !model.honest && !experts_ok && !split_transform_active(model);
}

namespace {

// Whether the margin update of this tree may also write the next round's gradients, range by
// range as the margins settle, saving the pool a pass of its own between the trees: the tree is
// the round's last and another round follows; every row's gradient depends on its own margin
// alone; and nothing between this update and the next round's gradients moves the margins or
// reads the gradients (the leaf correction, mixing, tree dropout, the sibling block correction,
// refits) or computes them from other margins or settings (the out-of-bag blend, fold copies,
// the score column, the focus and ranking windows).
std::optional<RowGradients> gradients_ride_along(const BoostRun& run, const VarnoltModel& model,
                                                 const BoostInputs& in,
                                                 const FinishedTree& finished) {
  if (!finished.last_of_round || run.round + 1 >= in.n_rounds) return std::nullopt;
  if (model.leaf_correction > 0 || run.ncl_active || model.dart_rate > 0.0 ||
      run.sibling.taken || model.refine_every != 0) {
    return std::nullopt;
  }
  if (run.conditioning.oob || run.folds || run.score_column_active ||
      run.saved_rank_mix_alpha > 0.0 || run.saved_binary_focus_gamma > 0.0) {
    return std::nullopt;
  }
  return RowGradients::of(model);
}

// The factor a ranking tree that splits on the score column enters the training margins at, from
// the margins without it and its outputs u at a step of 1: a line search on the pair loss, each
// row weighed as the loop weighs it, that only takes back part of the step (the loss is convex
// along the tree, so the best factor up to 1 is the search's, or 1). A larger factor stretched
// further what the score column already fits too closely (held-out pair loss up to 2x).
//
// Splits on the score column let a tree stretch the margins without changing their order. Each
// row's derivative is that of its own pair, its partner held, so a leaf is pushed by the pairs it
// holds both ends of, which no shift of it changes; a stretch keeps its leaves' rows round after
// round, and those pushes, saturated where a pair stays misordered, add up while the misordered
// pairs across its leaves pay: the fit stretched its margins without bound and its training loss
// climbed past where the first round left it. Along the tree, the loss itself decides.
double score_split_rank_factor(const BoostInputs& in, std::span<const double> without,
                               std::span<const double> u, double step) {
  const std::size_t n = u.size();
  const std::vector<uint8_t> every_row(n, 1);
  return loop_refit_scale_factor(RefineLoss::kPairwise, without, in.y.first(n), u, every_row,
                                 step, row_weights(in.sample_weight, n));
}

}  // namespace

void add_finished_tree(BoostRun& run, VarnoltModel& model, const BinnedData& binned,
                       const BoostInputs& in, FinishedTree&& finished) {
  DecisionTree& tree = finished.tree;
  const double step = finished.tree_step;
  const std::size_t n = static_cast<std::size_t>(in.n_rows);
  const auto y = in.y.first(n);
  // The grower recorded the leaves of the rows it grew on; the others are routed once here, and
  // every pass below over the tree as grown reads them instead of walking the tree again.
  std::span<int32_t> leaf_ids =
      finished.row_to_leaf.size() == n ? finished.row_to_leaf : std::span<int32_t>();
  const bool every_row = finished.every_row;
  VARNOLT_CHECK(!every_row || finished.sampled_rows.empty() || finished.sampled_rows.size() == n,
                "add_finished_tree: a tree of every row with a sample of another length");
  // A tree grown on every row has recorded every row's leaf.
  if (!leaf_ids.empty() && !every_row) complete_leaf_ids(tree, binned, leaf_ids);
  const auto add_tree = [&](std::span<double> outputs, double scale) {
    if (leaf_ids.empty()) {
      add_tree_to_predictions(tree, binned, outputs, scale);
    } else {
      add_tree_from_leaf_ids(tree, binned, leaf_ids, outputs, scale);
    }
  };

  // 0. A ranking tree that splits on the score column enters at the factor its line search finds:
  // here, before any margin holds it, unless a leaf correction replaces its values below. The
  // fold copies' map of the stored values takes the factor with them.
  const bool score_split_rank = run.score_column_active && model.task == "rank" &&
                                tree_splits_on_feature(tree, run.score_column);
  if (score_split_rank && model.leaf_correction == 0) {
    std::vector<double> u(n, 0.0);
    add_tree(u, 1.0);
    const double a = score_split_rank_factor(in, run.margins, u, step);
    if (a != 1.0) {
      scale_tree(tree, a);
      for (double& v : finished.chain_slope) v *= a;
      for (double& v : finished.chain_anchor) v *= a;
    }
  }
  // 1. Training margins. Every task but "binary" has experts_ok set, so only the binary task
  // without honest trees and without experts takes the leave-one-out form: each sampled row sees
  // the tree's value computed without its own gradient, which keeps the next round's gradients
  // from being fitted to their own noise.
  // The stored tree went through the leaf chain, the recomputed outputs did not: each output
  // passes through its leaf's chain map, so the training margins move as far as the model does.
  const bool leave_one_out = uses_leave_one_out_update(model, run.experts_ok);
  const std::optional<RowGradients> next = gradients_ride_along(run, model, in, finished);
  const SettledRows next_gradients = [&](std::size_t begin, std::size_t end) {
    next->write(y, run.margins, run.grad, run.hess, begin, end);
  };
  // The score column is binned from plain margins: record how far this update leaves them behind
  // (a leaf correction puts the plain tree back itself).
  const bool track_plain = leave_one_out && run.score_column_active && model.leaf_correction == 0;
  // The evaluation rows' pass (step 4) reads the tree and writes only their margins: when neither
  // a leaf correction (step 2) nor margin nodes (step 3) can change the tree in between, it runs
  // beside the training update instead of after it, which on small data is a pass of its own on
  // the way between two trees.
  const bool with_eval = in.eval != nullptr && !run.eval_margins.empty();
  const bool eval_beside = with_eval && model.leaf_correction == 0 && !run.score_column_active &&
                           current_num_threads() > 1;
  // After the round's last tree only the sibling block correction and the put-back of dropped
  // trees (their new weights) can still move the evaluation margins before the round is
  // evaluated: without them, the evaluation pass beside the training update also takes the
  // round's loss, off the way between two trees.
  const bool loss_ahead = eval_beside && finished.last_of_round && !run.sibling.taken &&
                          run.dart.dropped.empty();
  // Tree dropout keeps the tree's unscaled evaluation outputs beside its training ones (step 5):
  // the walk writes them, and the margins take them in a pass as cheap as a put-back. Each row
  // gets the same expression as from the walk into the margins, so no bit moves.
  const bool keep_eval_outputs = with_eval && model.dart_rate > 0.0;
  const auto eval_pass = [&] {
    const EvalSet& eval = *in.eval;
    const std::size_t n_eval = static_cast<std::size_t>(eval.n_rows);
    if (keep_eval_outputs) {
      std::vector<double>& outputs = run.dart.eval_predictions.emplace_back(n_eval, 0.0);
      add_tree_to_predictions_bin_rows(tree, eval.bins, n_eval, outputs, 1.0, eval.lookup_codes);
      add_scaled_values(run.eval_margins, outputs, step);
    } else {
      add_tree_to_predictions_bin_rows(tree, eval.bins, n_eval, run.eval_margins, step,
                                       eval.lookup_codes);
    }
    if (loss_ahead) {
      run.eval_loss_ahead = validation_loss(model, eval.y, run.eval_margins,
                                            static_cast<std::size_t>(eval.n_rows));
    }
  };
  const auto training_update = [&] {
  if (leave_one_out && (model.leaf_correction > 0 || track_plain)) {
    // The leaf correction takes out exactly what entered here.
    run.tree_outputs.assign(n, 0.0);
    leave_one_out_tree_outputs(tree, binned, run.tree_outputs, step, run.grad, run.hess,
                               run.round_lambda, finished.sampled_rows, run.count_shrink_c,
                               finished.chain_slope, finished.chain_anchor, leaf_ids, every_row,
                               &run.loo_buffers);
    for (std::size_t i = 0; i < n; ++i) run.margins[i] += run.tree_outputs[i];
    if (track_plain) {
      run.score_offsets.resize(n, 0.0);
      add_tree(run.score_offsets, step);
      for (std::size_t i = 0; i < n; ++i) run.score_offsets[i] -= run.tree_outputs[i];
    }
  } else if (leave_one_out) {
    leave_one_out_tree_outputs(tree, binned, run.margins, step, run.grad, run.hess,
                               run.round_lambda, finished.sampled_rows, run.count_shrink_c,
                               finished.chain_slope, finished.chain_anchor, leaf_ids, every_row,
                               &run.loo_buffers, next ? &next_gradients : nullptr);
    run.gradients_ahead = next.has_value();
  } else if (next && !leaf_ids.empty()) {
    add_tree_from_leaf_ids(tree, binned, leaf_ids, run.margins, step, &next_gradients);
    run.gradients_ahead = true;
  } else {
    add_tree(run.margins, step);
    if (run.folds) {
      // The copies' out-of-fold values go through the whole chain of the stored tree.
      const std::vector<double> slope =
          slopes_with_skipped(finished.chain_slope, finished.chain_skipped);
      apply_fold_leaf_correction(tree, binned, *run.folds, run.round_lambda, step, leaf_ids,
                                 slope,
                                 slope.empty() ? std::span<const double>() : finished.chain_anchor,
                                 finished.estimation_rows);
    }
  }
  };
  if (eval_beside) {
    // join starts its second function on the calling thread at once and leaves the first to a
    // worker: the training update, the longer of the two, goes second.
    join(eval_pass, training_update);
  } else {
    training_update();
  }
  // 2. Leaf correction.
  if (model.leaf_correction > 0) {
    // The copies took the tree in before the correction changed it: without following it they
    // hold trees the model no longer has, and their gradients chase those (with three trees a
    // round, each corrected at its full step, the training loss ended twice the fit without
    // folds).
    if (run.folds) run.folds->before_correction.assign(run.margins.begin(), run.margins.end());
    // Each pass is judged on the loop's objective at the training margins, each row weighed as
    // the loop weighs it, as the backfit judges its refits.
    const RefinedRows judged{y, n, 1, {}, std::nullopt, in.sample_weight,
                             objective_huber_delta(model, y, run.margins, n)};
    const TrainingLoss training_loss = [&](std::span<const double> m) {
      return refined_loss(model, judged, m);
    };
    leaf_correction_pass(model, tree, binned, y, run.margins, run.grad, refit_rows(run, n),
                         in.sample_weight, run.round_lambda, step, run.cat_tuple_active,
                         training_loss,
                         leave_one_out ? std::span<const double>(run.tree_outputs)
                                       : std::span<const double>(),
                         run.monotone, in.stop);
    if (run.folds) follow_leaf_correction(*run.folds, run.margins);
  }
  // The corrected values of a ranking tree on the score column take their factor here, the tree
  // taken out of the margins and put back at it.
  if (score_split_rank && model.leaf_correction > 0) {
    std::vector<double> u(n, 0.0);
    add_tree(u, 1.0);
    std::vector<double> without(n);
    for (std::size_t i = 0; i < n; ++i) without[i] = run.margins[i] - step * u[i];
    const double a = score_split_rank_factor(in, without, u, step);
    if (a != 1.0) {
      scale_tree(tree, a);
      add_tree(without, step);
      run.margins.swap(without);
    }
  }
  // 3. Score-column splits become margin nodes; the training margins already hold the tree.
  bool margin_nodes = false;
  if (run.score_column_active && run.score_column < binned.bin_edges.size()) {
    margin_nodes = convert_margin_nodes(tree, static_cast<uint32_t>(run.score_column),
                                        binned.bin_edges[run.score_column]);
  }
  // Margin nodes route training rows otherwise than the grown split did.
  if (margin_nodes) leaf_ids = {};
  // 4. Evaluation margins (already added beside step 1 when eval_beside).
  if (with_eval && !eval_beside) {
    const EvalSet& eval = *in.eval;
    const std::size_t stride = static_cast<std::size_t>(eval.n_rows);  // column-major codes
    // Dropout never runs beside the score column, so a tree with stored outputs has no margin
    // nodes.
    VARNOLT_CHECK(!(margin_nodes && keep_eval_outputs),
                  "add_finished_tree: margin nodes in a tree of a dropout run");
    if (margin_nodes) {
      add_margin_tree_bin_rows(tree, eval.bins, stride, run.eval_margins, step, eval.lookup_codes);
    } else {
      eval_pass();
    }
  }
  // 5. Tree dropout keeps every tree's unscaled training outputs for later drops.
  if (model.dart_rate > 0.0) {
    std::vector<double>& outputs = run.dart.tree_predictions.emplace_back(n, 0.0);
    add_tree(outputs, 1.0);
  }
  // 6. Between two trees of a negative-correlation round, the gradients move toward those at the
  // new margins.
  if (run.ncl_active && model.ncl_lambda > 0.0 && run.round_tree_count >= 2 &&
      !finished.last_of_round) {
    std::vector<double> g(n);
    std::vector<double> h(n);
    compute_gradients(model, y, run.margins, g, h);
    if (in.sample_weight) apply_sample_weights(g, h, *in.sample_weight);
    const double m = std::fmin(model.ncl_lambda, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      run.grad[i] = (1.0 - m) * run.grad[i] + m * g[i];
      run.hess[i] = (1.0 - m) * run.hess[i] + m * h[i];
    }
    run.gradients_plain = false;  // a blend of two margins' derivatives
  }
  // 7. The tree's weight.
  model.dart_tree_weights.push_back(finished.weight);
  // 8. Out-of-bag sums over the rows the tree was not fitted on.
  if (run.conditioning.oob && !finished.in_sample.empty()) {
    std::span<const double> outputs;
    if (model.dart_rate > 0.0) {
      outputs = run.dart.tree_predictions.back();
    } else {
      run.tree_outputs.assign(n, 0.0);
      add_tree(run.tree_outputs, 1.0);
      outputs = run.tree_outputs;
    }
    accumulate_out_of_bag(*run.conditioning.oob, outputs, step, finished.in_sample);
  }
  // 9. The sibling block correction re-weights out-of-bag sums only for trees whose rows it knows.
  if (run.sibling.taken && run.conditioning.oob) {
    run.sibling.in_sample.emplace_back();
    if (!finished.in_sample.empty()) {
      run.sibling.in_sample.back().emplace(finished.in_sample.begin(), finished.in_sample.end());
    }
  }
  // 10. The tree joins the ensemble.
  model.trees.push_back(std::move(tree));
  run.memory.add(model.trees.back());
  // The round's gradients describe the margins it started from (round_start_margins).
  run.margins_moved = true;
}

namespace {

// The smallest 32-bit float at or above m, widened back; NaN for a non-finite margin. A margin
// node stores its bin edge as a 32-bit float and prediction routes a row left when its margin is
// at most that float. Binned from these values, every edge is already a 32-bit float and a
// margin lies at or below an edge exactly when its rounded-up value does, so the codes send each
// training row the way prediction will; a non-finite margin is coded missing and takes the
// missing direction, as prediction takes it.
double float_at_or_above(double m) {
  if (!std::isfinite(m)) return std::numeric_limits<double>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<float>::max();
  if (m > kMax) return std::numeric_limits<double>::infinity();
  if (m < -kMax) return -kMax;
  float f = static_cast<float>(m);
  if (static_cast<double>(f) < m) {
    // The next float up, by its bits (m <= the largest float, so f is below it): a positive f
    // grows by one step of its magnitude, a negative one shrinks, a zero becomes the smallest
    // subnormal.
    uint32_t bits = std::bit_cast<uint32_t>(f);
    if (f > 0.0f) {
      ++bits;
    } else if (f < 0.0f) {
      --bits;
    } else {
      bits = 1;
    }
    f = std::bit_cast<float>(bits);
  }
  return static_cast<double>(f);
}

}  // namespace

std::span<const double> score_column_margins(BoostRun& run) {
  const std::size_t n = run.margins.size();
  const bool offsets = !run.score_offsets.empty();
  VARNOLT_CHECK(!offsets || run.score_offsets.size() == n,
                "score offsets do not match the margins");
  run.score_margins.resize(n);
  // Rows are independent: chunks on the current pool (a later tree of a round asks again).
  for_each_chunk(n, 4096, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end; ++i) {
      const double plain = offsets ? run.margins[i] + run.score_offsets[i] : run.margins[i];
      run.score_margins[i] = float_at_or_above(plain);
    }
  });
  return run.score_margins;
}

std::span<const double> score_column_plain_margins(BoostRun& run) {
  if (run.score_offsets.empty()) return run.margins;
  const std::size_t n = run.margins.size();
  VARNOLT_CHECK(run.score_offsets.size() == n, "score offsets do not match the margins");
  run.score_margins.resize(n);
  for_each_chunk(n, 4096, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end; ++i) {
      run.score_margins[i] = run.margins[i] + run.score_offsets[i];
    }
  });
  return run.score_margins;
}

void rebuild_eval_margins(BoostRun& run, const VarnoltModel& model, const BoostInputs& in) {
  if (in.eval == nullptr || run.eval_margins.empty()) return;
  const EvalSet& eval = *in.eval;
  const std::size_t stride = static_cast<std::size_t>(eval.n_rows);  // column-major codes
  run.eval_loss_ahead.reset();  // taken from the margins being replaced
  run.eval_margins = initial_eval_margins(model, in);
  // Tree dropout keeps every tree's evaluation outputs: the same sums without the walks.
  const bool stored = run.dart.eval_predictions.size() == model.trees.size();
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    const DecisionTree& tree = model.trees[i];
    const double step = model.learning_rate * tree_weight(model, i);
    if (stored) {
      add_scaled_values(run.eval_margins, run.dart.eval_predictions[i], step);
    } else if (tree_has_margin_nodes(tree)) {
      add_margin_tree_bin_rows(tree, eval.bins, stride, run.eval_margins, step, eval.lookup_codes);
    } else {
      add_tree_to_predictions_bin_rows(tree, eval.bins, stride, run.eval_margins, step,
                                       eval.lookup_codes);
    }
  }
}

bool evaluate_round(BoostRun& run, VarnoltModel& model, const BoostInputs& in, uint64_t round) {
  if (in.eval == nullptr) return false;
  const EvalSet& eval = *in.eval;
  const std::size_t n = static_cast<std::size_t>(eval.n_rows);
  const double loss =
      run.eval_loss_ahead ? *run.eval_loss_ahead : validation_loss(model, eval.y, run.eval_margins, n);
  run.eval_loss_ahead.reset();
  if (!std::isfinite(loss)) {
    refuse_non_finite_validation_loss(model, start_eval_loss(model, in), loss, round + 1);
  }
  model.val_losses.push_back(loss);
  const bool stops = record_round_loss(run.stop, loss, model.trees.size(),
                                       model.early_stopping_rounds);
  if (run.stop.rounds_since_best == 0) run.best_kept.new_best(model, run.stop.best_tree_count);
  if (progress_line_due(round, model.verbose, stops)) {
    write_log_line(progress_line(round + 1, loss, run.stop));
  }
  if (stops && model.verbose > 0) {
    write_log_line(early_stop_line(round + 1, run.stop.best_tree_count));
  }
  return stops;
}

}  // namespace varnolt
