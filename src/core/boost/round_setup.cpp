// round_setup.cpp: set-up of a single-output boosting run and the schedules of each round.
#include "boost/round_setup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "boost/column_sampling.hpp"
#include "boost/feature_signals.hpp"
#include "boost/margins.hpp"
#include "boost/objectives.hpp"
#include "boost/row_sampling.hpp"
#include "grow/growing_tree.hpp"
#include "leaf/experts_eligible.hpp"
#include "leaf/monotone_order.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/numeric.hpp"
#include "tree/tree_bytes.hpp"

namespace varnolt {
namespace {

// Reserving room for every round up front keeps the tree list from moving during the run; the
// reservation is capped so that a huge `n_rounds` cannot demand memory no tree will ever use.
constexpr uint64_t kMaxTreeReservation = uint64_t{1} << 16;

}  // namespace

double vertical_prior_score(const VerticalPrior& prior, std::span<const double> row) {
  double score = prior.mean;
  const std::size_t n =
      std::min({prior.edges.size(), prior.effects.size(), row.size()});
  for (std::size_t j = 0; j < n; ++j) {
    const std::vector<double>& effects = prior.effects[j];
    if (effects.size() < 2) continue;
    const std::vector<double>& edges = prior.edges[j];
    const double x = row[j];
    std::size_t b = edges.size() + 1;
    if (std::isfinite(x)) {
      b = static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), x) -
                                   edges.begin());
    }
    if (b < effects.size()) score += effects[b];
  }
  return score;
}

double start_training_loss(const VarnoltModel& model, const BoostInputs& in) {
  const std::size_t n = static_cast<std::size_t>(in.n_rows);
  const std::vector<double> margins =
      in.init_score ? std::vector<double>(in.init_score->begin(), in.init_score->begin() + n)
                    : std::vector<double>(n, model.base_score);
  return validation_loss(model, in.y, margins, n);
}

double start_eval_loss(const VarnoltModel& model, const BoostInputs& in) {
  if (in.eval == nullptr) return 0.0;
  return validation_loss(model, in.eval->y, initial_eval_margins(model, in),
                         static_cast<std::size_t>(in.eval->n_rows));
}

std::vector<double> initial_eval_margins(const VarnoltModel& model, const BoostInputs& in) {
  if (in.eval == nullptr) return {};
  const EvalSet& eval = *in.eval;
  const std::size_t n = static_cast<std::size_t>(eval.n_rows);
  if (in.eval_init_score) {
    if (in.eval_init_score->size() == n) {
      return std::vector<double>(in.eval_init_score->begin(), in.eval_init_score->end());
    }
    return std::vector<double>(n, model.base_score);
  }
  const std::size_t width = static_cast<std::size_t>(in.n_raw_columns);
  if (!model.vertical_prior.effects.empty() && eval.x.size() == n * width) {
    std::vector<double> margins(n);
    for (std::size_t r = 0; r < n; ++r) {
      margins[r] = vertical_prior_score(model.vertical_prior,
                                        std::span<const double>(eval.x).subspan(r * width, width));
    }
    return margins;
  }
  return std::vector<double>(n, model.base_score);
}

double count_shrink_constant(const VarnoltModel& model) {
  if (!model.ordered_boost || model.prob_avg) return 0.0;
  if (model.task == "poisson" || model.task == "regression") return 2.0;
  if (model.task == "multiclass") return 4.0;
  return 3.0;
}

void constrain_score_column(BoostRun& run, const VarnoltModel& model, std::size_t first_tree) {
  if (!run.score_column_active || run.score_column >= run.monotone.size()) return;
  int8_t& sign = run.monotone[static_cast<std::size_t>(run.score_column)];
  if (sign != 0) return;
  const std::span<const DecisionTree> trees(model.trees);
  if (first_tree < trees.size() &&
      trees_read_constrained(trees.subspan(first_tree), model.monotone_constraints)) {
    sign = 1;
  }
}

std::vector<int8_t> padded_monotone(const VarnoltModel& model, uint64_t n_features) {
  std::vector<int8_t> monotone = model.monotone_constraints;
  if (monotone.size() < n_features) monotone.resize(static_cast<std::size_t>(n_features), 0);
  return monotone;
}

void setup_run(BoostRun& run, VarnoltModel& model, BinnedData& binned, const BoostInputs& in) {
  const std::size_t n = static_cast<std::size_t>(in.n_rows);
  VARNOLT_CHECK(in.y.size() >= n, "labels shorter than the training rows");
  VARNOLT_CHECK(binned.n_rows == in.n_rows, "binned matrix does not hold the training rows");
  VARNOLT_CHECK(!in.init_score || in.init_score->size() >= n,
                "initial scores shorter than the training rows");
  VARNOLT_CHECK(!in.sample_weight || in.sample_weight->size() >= n,
                "sample weights shorter than the training rows");
  if (in.eval != nullptr) {
    VARNOLT_CHECK(in.eval->y.size() >= in.eval->n_rows,
                  "evaluation labels shorter than the evaluation rows");
    VARNOLT_CHECK(in.eval->bins.size() >= in.eval->n_rows * in.n_features,
                  "evaluation codes do not cover the evaluation rows");
  }

  // 1. Bins of the score column.
  run.score_bins = std::min<uint64_t>(std::max<uint64_t>(in.n_rows / 4, 32), model.num_bins);
  // 2. Margins.
  if (in.init_score) {
    run.margins.assign(in.init_score->begin(), in.init_score->begin() + n);
  } else {
    run.margins.assign(n, model.base_score);
  }
  run.grad.assign(n, 0.0);
  run.hess.assign(n, 0.0);
  // 3. Room for the new trees; the per-tree weights start over.
  model.trees.reserve(model.trees.size() +
                      static_cast<std::size_t>(std::min(in.n_rounds, kMaxTreeReservation)));
  model.dart_tree_weights.clear();
  // 4. The stream is keyed in the constructor of BoostRun from `seed`.
  // 5. Leaf budget of the best-first grower.
  run.leaf_budget = model.max_leaves != 0 ? model.max_leaves : shl64(1, model.max_depth);
  // 6. All rows: listed by the first reader that needs a list (every_row_list).
  run.all_rows.clear();
  run.counted_rows = counted_rows(row_weights(in.sample_weight, n));
  // 7. Score column.
  run.n_features = binned.n_features;
  if (self_score_splits_active(model, binned) && run.score_bins > 0) {
    run.score_column_active = true;
    run.score_column = set_numeric_column(binned, false, 0, score_column_margins(run),
                                          static_cast<std::size_t>(run.score_bins));
    run.n_features = binned.n_features;
  }
  // 8. Evaluation margins.
  run.eval_margins = initial_eval_margins(model, in);
  // 9. Early stopping.
  run.stop = EarlyStopState{};
  run.best_kept = BestModelKeeper(model, in.eval != nullptr, model.dart_rate > 0.0,
                                  model.refine_every > 0);
  // 10. Monotone constraints and trees per round over the run's feature count.
  run.monotone = padded_monotone(model, run.n_features);
  constrain_score_column(run, model, 0);
  run.round_trees = trees_per_round(model, run.n_features);
  // The trees the fit adds, refused by name once the machine cannot hold them.
  run.memory = TreeMemoryGuard(
      MemoryBound::of_process(), memory_count_option(model),
      memory_count_value(model, in.n_rounds),
      least_fit_trees(model, in.n_rounds, run.n_features, 1,
                      in.eval != nullptr && model.early_stopping_rounds > 0));
  if (model.dart_rate > 0.0) {
    // Tree dropout keeps each tree's outputs on every training row (and evaluation row).
    const auto outputs = [](uint64_t rows) {
      return sizeof(std::vector<double>) + heap_block_bytes(saturating_mul(rows, 8));
    };
    uint64_t kept = outputs(in.n_rows);
    if (in.eval != nullptr && !run.eval_margins.empty()) kept += outputs(in.eval->n_rows);
    run.memory.keep_per_tree(kept, smallest_tree_bytes(),
                             " with the 8 bytes a row dart_rate keeps for each");
  }
  // 11. Conditioning buffers; the out-of-bag monitor needs at least 100 rows.
  setup_conditioning(run.conditioning, model, run.margins);
  run.oob_active = run.conditioning.oob.has_value() && in.n_rows >= 100;
  run.oob_step_factor = 1.0;
  run.dart = DartState{};
  if (model.dart_rate > 0.0) {
    run.dart.tree_predictions.reserve(
        static_cast<std::size_t>(std::min(in.n_rounds, kMaxTreeReservation)));
    if (!run.eval_margins.empty()) {
      run.dart.eval_predictions.reserve(
          static_cast<std::size_t>(std::min(in.n_rounds, kMaxTreeReservation)));
    }
  }
  // 12. Whether the binary leaf experts may run (the leaf chain and the margin update read it).
  run.experts_ok = model.task == "binary" ? experts_eligible(model, binned.is_categorical) : true;
  // 13. Count shrinkage of the leaf chain.
  run.count_shrink_c = count_shrink_constant(model);
  // 14. Grouped lookups over categorical tuples.
  run.cat_tuple_active = false;
  if (model.cat_tuple_lookups && model.cat_lookup_smooth > 0.0 && model.task != "regression") {
    uint64_t eligible = 0;
    for (uint64_t f = 0; f < binned.n_features; ++f) {
      const bool cat = f < binned.cll_is_categorical.size() && binned.cll_is_categorical[f];
      const uint64_t bins = f < binned.cll_n_bins.size() ? binned.cll_n_bins[f] : 0;
      if (cat && bins >= 2) ++eligible;
    }
    run.cat_tuple_active = eligible >= 2;
  }
  // 15. Phase list.
  run.phases = parse_phase_schedule(model.phase_schedule, model.max_depth);
  // 16. Schedule values as they are now.
  run.saved_rank_mix_alpha = model.rank_mix_alpha;
  run.saved_rank_mix_start_frac = model.rank_mix_start_frac;
  run.saved_binary_focus_gamma = model.binary_focus_gamma;
  run.saved_binary_focus_end_frac = model.binary_focus_end_frac;
  // 17. Row-major codes for tree evaluation, after the columns that fit in a byte were narrowed
  // (not while a score column is rewritten every round: each rewrite widens them again).
  if (!run.score_column_active) narrow_codes(binned);
  ensure_row_major_bins(binned);
  // 18. Fold-ordered boosting.
  run.folds.reset();
  if (fold_ordered_active(model, in.n_rows, run.conditioning.oob.has_value(),
                          uses_leave_one_out_update(model, run.experts_ok))) {
    run.folds = setup_folds(model, run.margins);
  }
}

void start_round(BoostRun& run, VarnoltModel& model, BinnedData& binned, const BoostInputs& in,
                 uint64_t round) {
  run.round = round;
  const double p = static_cast<double>(round) / static_cast<double>(in.n_rounds);
  // 1. The score column follows the margins (this empties the row-major copy for the run).
  if (run.score_column_active) {
    set_numeric_column(binned, true, run.score_column, score_column_margins(run),
                       static_cast<std::size_t>(run.score_bins));
  }
  const bool binary = model.task == "binary";
  // 2. Ranking-mix window.
  if (binary && run.saved_rank_mix_alpha > 0.0) {
    model.rank_mix_alpha =
        p + 1e-12 >= run.saved_rank_mix_start_frac ? run.saved_rank_mix_alpha : 0.0;
  }
  // 3. Focus window.
  if (binary && run.saved_binary_focus_gamma > 0.0) {
    if (run.saved_binary_focus_end_frac > 0.0) {
      model.binary_focus_gamma =
          p + 1e-12 < run.saved_binary_focus_end_frac ? run.saved_binary_focus_gamma : 0.0;
    } else {
      model.binary_focus_gamma = run.saved_binary_focus_gamma;
    }
  }
  // 4. Margins before the round for the sibling block correction.
  run.sibling.taken = sibling_snapshot_due(model, run.round_trees);
  run.sibling.in_sample.clear();
  if (run.sibling.taken) {
    run.sibling.margins = run.margins;
    run.sibling.eval_margins = run.eval_margins;
  }
  // 5. Usage record of the diversity penalty.
  if (model.diversity_penalty > 0.0) update_feature_usage_ema(model, in.n_features);
  // 6. Depth of the round.
  run.round_depth = phase_round_depth(run.phases, round, in.n_rounds, model.max_depth);
  // 7. L2 of the round; the learning rate is never scheduled.
  run.round_lambda = model.lambda_reg;
  if (in.n_rounds >= 2 && model.lambda_schedule > 0.0) {
    run.round_lambda = model.lambda_reg *
                       (1.0 + model.lambda_schedule * static_cast<double>(round) /
                                  static_cast<double>(in.n_rounds - 1));
  }
  run.main_effect_feature.reset();
  run.ordered_features.clear();
}

void round_gradients(BoostRun& run, const VarnoltModel& model, const BinnedData& binned,
                     const BoostInputs& in) {
  const auto y = in.y.first(static_cast<std::size_t>(in.n_rows));
  ConditioningState& cond = run.conditioning;
  // 8. From the out-of-bag blend once two trees exist, else from each row's own-fold margin.
  const bool blended =
      cond.oob && blend_out_of_bag_margins(*cond.oob, model, run.margins, model.trees.size(),
                                           run.round, in.n_rounds);
  run.gradients_blended = blended;
  std::span<const double> source = run.margins;
  if (blended) {
    source = cond.oob->blended;
  } else if (run.folds) {
    source = run.folds->own_margins;
  }
  if (run.gradients_ahead) {
    // Written by the last tree's margin update from the margins as they stand (never blended or
    // fold margins: add_finished_tree rules those out).
    run.gradients_ahead = false;
  } else {
    compute_gradients(model, y, source, run.grad, run.hess);
  }
  // Every fold copy's own gradients, for the copies' leaf values after each tree, and those at
  // the stored margins, for the stored trees' values.
  if (!blended && run.folds) {
    fold_copy_gradients(model, y, run.margins, in.sample_weight, *run.folds);
  }
  // 9. Conditioning in its fixed order.
  if (in.sample_weight && !run.grad.empty()) {
    apply_sample_weights(run.grad, run.hess, *in.sample_weight);
  }
  if (model.grad_momentum > 0.0) {
    apply_momentum(run.grad, run.hess, cond.momentum_grad, cond.momentum_hess,
                   model.grad_momentum, run.round);
  }
  if (model.adam_beta2 > 0.0) {
    apply_adam(run.grad, run.hess, cond.adam_v, model.adam_beta2, model.adam_eps);
  }
  if (model.ortho_alpha > 0.0 && run.round > 0 && cond.ortho_start < cond.ortho_end) {
    VARNOLT_CHECK(cond.ortho_end <= model.trees.size(),
                  "orthogonalisation window beyond the trees");
    const std::span<const DecisionTree> window(model.trees.data() + cond.ortho_start,
                                               cond.ortho_end - cond.ortho_start);
    orthogonalise_gradients(run.grad, window, binned, model.ortho_alpha);
  }
  if (model.grad_clip > 0.0) clip_gradients(run.grad, model.grad_clip);
  run.gradients_reweighted = model.grad_momentum > 0.0 || model.adam_beta2 > 0.0;
  run.gradients_plain = !blended && !run.folds && !(model.grad_momentum > 0.0) &&
                        !(model.adam_beta2 > 0.0) && !(model.ortho_alpha > 0.0) &&
                        !(model.grad_clip > 0.0);
  run.margins_moved = false;
}

std::span<const double> margin_hessians(BoostRun& run, const VarnoltModel& model,
                                        const BoostInputs& in) {
  const std::size_t n = static_cast<std::size_t>(in.n_rows);
  run.margin_grad.resize(n);
  run.margin_hess.resize(n);
  compute_gradients(model, in.y.first(n), run.margins, run.margin_grad, run.margin_hess);
  if (in.sample_weight) apply_sample_weights(run.margin_grad, run.margin_hess, *in.sample_weight);
  return run.margin_hess;
}

void drop_round_trees(BoostRun& run, const VarnoltModel& model, const BoostInputs& in) {
  if (!dart_drop(run.dart, run.rng, model, run.margins)) return;
  // The round's trees are grown against what the dropped trees left; momentum, Adam,
  // orthogonalisation and clipping are not applied again, and the momentum buffers keep the
  // values stored before the drop.
  compute_gradients(model, in.y.first(static_cast<std::size_t>(in.n_rows)), run.margins, run.grad,
                    run.hess);
  if (in.sample_weight && !run.grad.empty()) {
    apply_sample_weights(run.grad, run.hess, *in.sample_weight);
  }
  run.gradients_plain = !run.folds;
  run.gradients_blended = false;
  run.gradients_reweighted = false;
  run.margins_moved = false;
}

void round_split_gradients(BoostRun& run, const VarnoltModel& model, const BoostInputs& in) {
  prepare_split_gradients(model, run.grad, run.hess,
                          in.y.first(static_cast<std::size_t>(in.n_rows)), true,
                          split_transform_active(model), run.split);
  // Residual focus in place reweighs gradient and hessian apart.
  if (model.residual_focus_alpha > 0.0 && !residual_focus_on_copies(model)) {
    run.gradients_plain = false;
  }
}

void monitor_round_out_of_bag(BoostRun& run, const VarnoltModel& model, const BoostInputs& in) {
  if (!run.oob_active || !run.conditioning.oob) return;
  monitor_out_of_bag_step(*run.conditioning.oob, model,
                          in.y.first(static_cast<std::size_t>(in.n_rows)), model.trees.size(),
                          run.oob_step_factor);
}

void advance_ortho_window(BoostRun& run, const VarnoltModel& model, std::size_t trees_at_start) {
  if (!(model.ortho_alpha > 0.0)) return;
  run.conditioning.ortho_start = trees_at_start;
  run.conditioning.ortho_end = model.trees.size();
}

namespace {

// What the split search sees this round: the split copies when present, else the gradients.
std::span<const double> split_gradients(const BoostRun& run) {
  return run.split.present ? std::span<const double>(run.split.grad) : run.grad;
}
std::span<const double> split_hessians(const BoostRun& run) {
  return run.split.present ? std::span<const double>(run.split.hess) : run.hess;
}

}  // namespace

uint64_t signal_tree_count(std::span<const double> signals, uint64_t k) {
  double s = 0.0;
  double s2 = 0.0;
  for (const double x : signals) {
    const double v = std::max(x, 0.0);
    if (v == 0.0 || v == std::numeric_limits<double>::infinity()) continue;
    s += v;
    s2 += v * v;
  }
  if (!(s > 0.0) || !(s2 > 0.0)) return 1;
  const double m = std::min(static_cast<double>(signals.size()), std::max(1.0, s * s / s2));
  if (m <= 1.0) return 1;
  const uint64_t c = saturating_cast<uint64_t>(std::floor(std::sqrt(m / 2.0)));
  return c == 0 ? 1 : std::min(c, k);
}

void choose_round_tree_count(BoostRun& run, const VarnoltModel& model, const BinnedData& binned) {
  const uint64_t k = run.round_trees;
  run.round_tree_count = k;
  if (k >= 2 && model.ncl_lambda > 0.0 && run.n_features >= 2) {
    // Mixing pays only with several informative features: as many trees as about sqrt(m / 2).
    const std::vector<double> signals =
        all_feature_signals(model.split_pessimism, binned, static_cast<std::size_t>(run.n_features),
                            split_gradients(run), split_hessians(run), run.round_lambda);
    run.round_tree_count = signal_tree_count(signals, k);
  }
  run.round_tree_scale =
      run.round_tree_count >= 2 ? 1.0 / static_cast<double>(run.round_tree_count) : 1.0;
  run.ncl_active = run.round_tree_count >= 2 && model.ncl_lambda > 0.0;
}

void choose_round_features(BoostRun& run, const VarnoltModel& model, const BinnedData& binned) {
  const std::size_t n_features = static_cast<std::size_t>(run.n_features);
  // 13. Adaptive cyclic order of a round without mixing, from the round's gradients.
  if (model.cyclic_features && model.adaptive_cyclic_order && n_features > 0 && !run.ncl_active) {
    const std::vector<double> signals = all_feature_signals(model.split_pessimism, binned,
                                                            n_features, run.grad, run.hess,
                                                            run.round_lambda);
    std::vector<ScoredFeature> scored(n_features);
    for (std::size_t f = 0; f < n_features; ++f) scored[f] = {f, signals[f]};
    rank_scored_features(scored);
    run.ordered_features.resize(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
      run.ordered_features[f] = static_cast<uint32_t>(scored[f].first);
    }
  }
  // 14. A dominant feature every `main_effect_interval` rounds, from the split gradients.
  const uint64_t interval = model.main_effect_interval;
  if (!model.cyclic_features && n_features > 0 && interval > 0 && (run.round + 1) % interval == 0) {
    const std::optional<std::size_t> f = main_effect_step(
        model.gamma, model.split_pessimism, binned, split_gradients(run), split_hessians(run),
        run.round_lambda, run.score_column_active, static_cast<std::size_t>(run.score_column));
    if (f) run.main_effect_feature = static_cast<uint32_t>(*f);
  }
}

void correct_round_block(BoostRun& run, VarnoltModel& model, const BinnedData& binned,
                         const BoostInputs& in, std::size_t trees_at_start) {
  if (!run.sibling.taken) return;
  SiblingInputs s;
  s.y = in.y.first(static_cast<std::size_t>(in.n_rows));
  s.margins = run.margins;
  s.eval_margins = run.eval_margins;
  s.eval = in.eval;
  s.oob = run.conditioning.oob ? &*run.conditioning.oob : nullptr;
  s.first_tree = trees_at_start;
  correct_sibling_block(model, binned, run.sibling, s);
}

}  // namespace varnolt
