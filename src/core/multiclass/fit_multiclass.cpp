// fit_multiclass.cpp: set-up, the round loop (probabilities, the round's path, evaluation, early
// stopping, progress lines) and the end of a multiclass fit.
#include "multiclass/fit_multiclass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "boost/column_sampling.hpp"
#include "boost/early_stopping.hpp"
#include "boost/gain_unit.hpp"
#include "boost/objectives.hpp"
#include "boost/tree_step.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/class_pair.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/ensemble_passes.hpp"
#include "multiclass/shared_trees.hpp"
#include "multiclass/multiclass_run.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/utf8.hpp"
#include "platform/numeric.hpp"
#include "platform/rng.hpp"
#include "split/split_gain.hpp"
#include "tree/ensemble_predict.hpp"
#include "leaf/monotone_order.hpp"

namespace varnolt {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t mul_saturating(uint64_t a, uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

// Reserving K x n_rounds trees up front saves reallocation; a huge n_rounds (the run may stop
// early) must not turn that hint into an allocation failure.
constexpr uint64_t kMaxReservedTrees = 1 << 16;

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Start margins, n x K: the given scores, else `class_base_scores` on every row when it has
// exactly K entries, else zeros.
std::vector<double> start_margins(const VarnoltModel& model, uint64_t n, uint64_t k,
                                  std::optional<std::span<const double>> given) {
  const std::size_t size = static_cast<std::size_t>(n * k);
  if (given) {
    VARNOLT_CHECK(given->size() == size, "fit_multiclass: initial scores are not rows x classes");
    return std::vector<double>(given->begin(), given->end());
  }
  std::vector<double> m(size, 0.0);
  if (model.class_base_scores.size() == k && n > 0) {
    for (uint64_t i = 0; i < n; ++i) {
      std::copy(model.class_base_scores.begin(), model.class_base_scores.end(),
                m.begin() + static_cast<std::ptrdiff_t>(i * k));
    }
  }
  return m;
}

// The evaluation margins of the model as stored: the start margins plus every tree, with its
// weight and the step prediction uses, on its class, added in tree order as prediction adds them.
void rebuild_eval_margins(MulticlassRun& run, const VarnoltModel& model,
                          std::optional<std::span<const double>> eval_init_score) {
  if (run.eval == nullptr || run.eval_margins.empty()) return;
  run.eval_margins = start_margins(model, run.eval->n_rows, run.n_classes, eval_init_score);
  const double step = model.learning_rate * model.multiclass_tree_lr_scale;
  const std::size_t per_class =
      static_cast<std::size_t>(std::max<uint64_t>(1, model.multiclass_trees_per_class));
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    const std::size_t k = tree_class(i, per_class, static_cast<std::size_t>(run.n_classes));
    add_eval_margins(run, model.trees[i], k, tree_weight(model, i) * step);
  }
}

std::vector<int8_t> padded_constraints(const VarnoltModel& model, uint64_t n_features) {
  std::vector<int8_t> m = model.monotone_constraints;
  if (m.size() < n_features) m.resize(static_cast<std::size_t>(n_features), 0);
  return m;
}

enum class RoundPath : uint8_t { kOrderedFolds, kShared, kClassPair, kPerClass };

RoundPath round_path(const VarnoltModel& model, uint64_t n_classes, bool ordered_multi) {
  if (model.multi_output_tree) return ordered_multi ? RoundPath::kOrderedFolds : RoundPath::kShared;
  if (model.n_trees_per_round == 1 && n_classes >= 2 && model.multiclass_pair_sequence &&
      !model.honest) {
    return RoundPath::kClassPair;
  }
  return RoundPath::kPerClass;
}

// Folds of the ordered multi-output scheme: a shuffle keyed with seed + 9001 deals the rows out
// round-robin; complements list the other folds' rows fold after fold, ascending within a fold.
// The own-fold margin copies start at class_base_scores (never the initial scores).
void set_up_ordered_folds(MulticlassRun& run, const VarnoltModel& model, uint64_t n_folds) {
  const uint64_t n = run.n_rows;
  const uint64_t kk = run.n_classes;
  std::vector<uint64_t> perm(static_cast<std::size_t>(n));
  for (uint64_t i = 0; i < n; ++i) perm[i] = i;
  Rng fold_rng(model.seed + 9001);
  shuffle(fold_rng, perm);
  run.n_folds = n_folds;
  run.fold_of.assign(static_cast<std::size_t>(n), 0);
  for (uint64_t pos = 0; pos < n; ++pos) {
    run.fold_of[perm[pos]] = static_cast<uint32_t>(pos % n_folds);
  }
  std::vector<std::vector<uint32_t>> members(static_cast<std::size_t>(n_folds));
  for (uint64_t i = 0; i < n; ++i) members[run.fold_of[i]].push_back(static_cast<uint32_t>(i));
  run.complements.assign(static_cast<std::size_t>(n_folds), {});
  for (uint64_t f = 0; f < n_folds; ++f) {
    for (uint64_t o = 0; o < n_folds; ++o) {
      if (o == f) continue;
      run.complements[f].insert(run.complements[f].end(), members[o].begin(), members[o].end());
    }
  }
  const std::vector<double> start = start_margins(model, n, kk, std::nullopt);
  run.ordered_margins.reserve(start.size() * static_cast<std::size_t>(n_folds));
  for (uint64_t f = 0; f < n_folds; ++f) {
    run.ordered_margins.insert(run.ordered_margins.end(), start.begin(), start.end());
  }
  run.ordered_probs.assign(run.ordered_margins.size(), 0.0);
  run.ordered_source.assign(start.size(), 0.0);
}

// A fold scheme at the start of a round: every copy's probabilities (each copy's leaf values come
// from its own gradients) and each row's own-fold margins, the round's source.
template <typename Fold>
void fold_copy_probabilities(const MulticlassRun& run, const VarnoltModel& model,
                             std::size_t n_copies, const std::vector<Fold>& fold_of,
                             const std::vector<double>& copies, std::vector<double>& probs,
                             std::vector<double>& source) {
  const std::size_t n = static_cast<std::size_t>(run.n_rows);
  const std::size_t kk = static_cast<std::size_t>(run.n_classes);
  for (std::size_t f = 0; f < n_copies; ++f) {
    softmax_rows_tempered(std::span<const double>(copies).subspan(f * n * kk, n * kk),
                          std::span<double>(probs).subspan(f * n * kk, n * kk), n, kk,
                          model.jensen_train_temp);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t own = static_cast<std::size_t>(fold_of[i]) * n + i;
    std::copy_n(copies.begin() + static_cast<std::ptrdiff_t>(own * kk), kk,
                source.begin() + static_cast<std::ptrdiff_t>(i * kk));
  }
}

}  // namespace

bool fob_debug_switch_from(const char* value) { return value != nullptr && valid_utf8(value); }

void fit_multiclass(VarnoltModel& model, BinnedData& binned, std::span<const double> labels,
                    uint64_t n_rows, uint64_t n_features, uint64_t n_rounds, const EvalSet* eval,
                    std::optional<std::span<const double>> init_score,
                    std::optional<std::span<const double>> eval_init_score, bool fob_debug,
                    StopToken stop_request) {
  VARNOLT_CHECK(labels.size() >= n_rows, "fit_multiclass: fewer labels than rows");
  VARNOLT_CHECK(binned.n_rows == n_rows, "fit_multiclass: the bins hold another row count");
  const uint64_t n_eval = eval != nullptr ? eval->n_rows : 0;
  VARNOLT_CHECK(eval == nullptr || eval->y.size() >= n_eval,
                "fit_multiclass: fewer evaluation labels than evaluation rows");
  check_multiclass_labels(labels, eval != nullptr ? std::span<const double>(eval->y).first(n_eval)
                                                  : std::span<const double>());

  // 1. Classes.
  const uint64_t kk = multiclass_class_count(labels);
  model.n_classes = kk;
  MulticlassRun run(model.seed);
  run.stop = stop_request;
  run.n_classes = kk;
  run.n_rows = n_rows;
  run.n_features = n_features;
  run.n_rounds = n_rounds;
  run.eval = eval;
  run.labels = labels.first(static_cast<std::size_t>(n_rows));
  run.classes.resize(static_cast<std::size_t>(n_rows));
  for (uint64_t i = 0; i < n_rows; ++i) run.classes[i] = class_of_label(labels[i]);
  // 2. Training margins.
  run.margins = start_margins(model, n_rows, kk, init_score);
  // 3. Tree bookkeeping (set again below once the path is known).
  model.multiclass_trees_per_class = std::max<uint64_t>(1, model.n_trees_per_round);
  model.multiclass_tree_lr_scale = 1.0;
  model.trees.reserve(
      static_cast<std::size_t>(std::min(mul_saturating(kk, n_rounds), kMaxReservedTrees)));
  model.dart_tree_weights.clear();
  model.val_losses.clear();
  // 4. What every path is handed.
  run.leaf_budget = model.max_leaves != 0 ? model.max_leaves : shl64(1, model.max_depth);
  run.all_rows.resize(static_cast<std::size_t>(n_rows));
  for (uint64_t i = 0; i < n_rows; ++i) run.all_rows[i] = static_cast<uint32_t>(i);
  run.monotone = padded_constraints(model, n_features);
  run.trees_per_class = std::max<uint64_t>(1, model.n_trees_per_round);
  // The trees the fit adds, refused by name once the machine cannot hold them.
  run.memory = TreeMemoryGuard(
      MemoryBound::of_process(), memory_count_option(model), memory_count_value(model, n_rounds),
      least_fit_trees(model, n_rounds, n_features, kk,
                      eval != nullptr && model.early_stopping_rounds > 0));
  run.tree_scale = run.trees_per_class >= 2 ? 1.0 / static_cast<double>(run.trees_per_class) : 1.0;
  run.count_shrink_c = model.ordered_boost && !model.prob_avg ? 4.0 : 0.0;
  {
    uint64_t lookup_features = 0;
    for (std::size_t f = 0; f < binned.cll_is_categorical.size(); ++f) {
      if (binned.cll_is_categorical[f] && f < binned.cll_n_bins.size() &&
          binned.cll_n_bins[f] >= 2) {
        ++lookup_features;
      }
    }
    run.cat_tuple_active =
        model.cat_tuple_lookups && model.cat_lookup_smooth > 0.0 && lookup_features >= 2;
  }
  run.g.assign(static_cast<std::size_t>(n_rows), 0.0);
  run.h.assign(static_cast<std::size_t>(n_rows), 0.0);
  run.probs.assign(static_cast<std::size_t>(n_rows * kk), 0.0);
  // 5. Evaluation margins and classes.
  if (eval != nullptr) {
    run.eval_margins = start_margins(model, n_eval, kk, eval_init_score);
    run.eval_classes.resize(static_cast<std::size_t>(n_eval));
    for (uint64_t i = 0; i < n_eval; ++i) run.eval_classes[i] = class_of_label(eval->y[i]);
  }
  // 6. Early-stopping state: the best loss starts at the largest finite double.
  EarlyStopState stop;
  run.best_kept = BestModelKeeper(model, eval != nullptr, false, model.refine_every > 0);

  // 7-9. Fold schemes and the tree count per class. A model file's ordered_n_buckets below 2
  // would make no complement or empty ones: the shared path runs instead.
  const bool ordered_multi = n_rows >= 2 && model.ordered_boost && model.multi_output_tree &&
                             !model.prob_avg && !model.honest && model.ordered_n_buckets >= 2;
  const uint64_t n_folds = ordered_multi ? std::min(n_rows, model.ordered_n_buckets) : 1;
  model.multiclass_trees_per_class =
      mul_saturating(model.multi_output_tree ? n_folds : 1, model.n_trees_per_round);
  model.multiclass_tree_lr_scale = ordered_multi ? 1.0 / static_cast<double>(n_folds) : 1.0;
  // 10. Ordered multi-output folds.
  if (ordered_multi) set_up_ordered_folds(run, model, n_folds);
  // 11. Fold-ordered boosting.
  const bool use_fob = model.fold_ordered >= 2 && !ordered_multi && !model.multi_output_tree &&
                       n_rows >= mul_saturating(4, model.fold_ordered);
  const uint64_t fob_f =
      use_fob ? std::max<uint64_t>(2, std::min(n_rows / 2, model.fold_ordered)) : 0;
  // 12. The set-up debug line.
  if (fob_debug) {
    write_log_line("[fob-debug] fold_ordered=" + std::to_string(model.fold_ordered) +
                   " multi_output=" + bool_text(model.multi_output_tree) + " ordered_multi=" +
                   bool_text(ordered_multi) + " n_rows=" + std::to_string(n_rows) +
                   " -> use_fob=" + bool_text(use_fob) + " fob_f=" + std::to_string(fob_f) + "\n");
  }
  // The path is fixed for the whole fit. Class-pair rounds read the training margins and never
  // move fold copies (copies they never move would hand every round the starting probabilities),
  // so fold-ordered boosting keeps no copies for them.
  const RoundPath path = round_path(model, kk, ordered_multi);
  // 13. Fold-ordered boosting's folds and own-fold margin copies.
  if (use_fob && path == RoundPath::kPerClass) {
    run.fob_f = fob_f;
    run.fob_debug = fob_debug;
    run.fob_fold.assign(static_cast<std::size_t>(n_rows), 0);
    std::vector<uint64_t> perm(static_cast<std::size_t>(n_rows));
    for (uint64_t i = 0; i < n_rows; ++i) perm[i] = i;
    if (n_rows >= 2) {
      Rng fold_rng(model.seed + 77177);
      shuffle(fold_rng, perm);
    }
    for (uint64_t pos = 0; pos < n_rows; ++pos) {
      run.fob_fold[perm[pos]] = static_cast<uint8_t>(pos % fob_f);
    }
    // Every copy starts as the training margins.
    run.fob_margins.reserve(run.margins.size() * static_cast<std::size_t>(fob_f));
    for (uint64_t f = 0; f < fob_f; ++f) {
      run.fob_margins.insert(run.fob_margins.end(), run.margins.begin(), run.margins.end());
    }
    run.fob_probs.assign(run.fob_margins.size(), 0.0);
    run.fob_source.assign(run.margins.size(), 0.0);
    run.fob_model_probs.assign(run.margins.size(), 0.0);
  }
  // 14. The columns that fit in a byte narrowed, then the row-major copy.
  narrow_codes(binned);
  ensure_row_major_bins(binned);

  const uint64_t trees_per_class = std::max<uint64_t>(1, model.multiclass_trees_per_class);
  const uint64_t trees_per_round = mul_saturating(trees_per_class, kk);
  for (uint64_t r = 0; r < n_rounds; ++r) {
    run.stop.throw_if_requested();
    // 1.
    if (model.diversity_penalty > 0.0) update_feature_usage_ema(model, n_features);
    // 2-3. Probabilities from the source margins: each row's own-fold copy under a fold scheme.
    if (run.n_folds >= 2) {
      fold_copy_probabilities(run, model, static_cast<std::size_t>(run.n_folds), run.fold_of,
                              run.ordered_margins, run.ordered_probs, run.ordered_source);
    } else if (run.fob_f >= 2) {
      fold_copy_probabilities(run, model, static_cast<std::size_t>(run.fob_f), run.fob_fold,
                              run.fob_margins, run.fob_probs, run.fob_source);
      softmax_rows_tempered(run.margins, run.fob_model_probs, static_cast<std::size_t>(n_rows),
                            static_cast<std::size_t>(kk), model.jensen_train_temp);
    }
    const std::vector<double>& source = run.n_folds >= 2 ? run.ordered_source
                                        : run.fob_f >= 2 ? run.fob_source
                                                         : run.margins;
    softmax_rows_tempered(source, run.probs, static_cast<std::size_t>(n_rows),
                          static_cast<std::size_t>(kk), model.jensen_train_temp);
    // The split rules' strengths take the units of the round's gradients.
    if (gain_unit_read(model, binned)) {
      binned.gain_unit = softmax_dispersion(run.probs, run.classes, kk,
                                                        model.label_smooth, model.class_weights);
    }
    // 4-5. The round's path.
    switch (path) {
      case RoundPath::kOrderedFolds:
        grow_ordered_round(run, model, binned, r);
        break;
      case RoundPath::kShared:
        grow_shared_round(run, model, binned, r);
        break;
      case RoundPath::kClassPair:
        grow_pair_round(run, model, binned, r);
        break;
      case RoundPath::kPerClass:
        grow_class_trees(run, model, binned, r);
        break;
    }
    // 10. Backfitting, before the round's evaluation, so that the loss, the best tree count and
    // the cut judge the model as the round leaves it.
    if (model.refine_every > 0 && (r + 1) % model.refine_every == 0) {
      backfit_pass(run, model, binned);
      rebuild_eval_margins(run, model, eval_init_score);
    }
    if (eval == nullptr) continue;
    // 6. Evaluation loss.
    const double loss = multiclass_logloss(run.eval_margins, run.eval_classes, kk);
    // A loss that turns non-finite from finite start margins refuses the fit; the start's loss is
    // taken again only then.
    if (!std::isfinite(loss)) {
      refuse_non_finite_validation_loss(
          model, multiclass_logloss(start_margins(model, n_eval, kk, eval_init_score),
                                    run.eval_classes, kk),
          loss, r + 1);
    }
    model.val_losses.push_back(loss);
    // 7. Early stopping, counted in trees: T x (r + 1) x K at the best round.
    const bool stops = record_round_loss(stop, loss, mul_saturating(trees_per_round, r + 1),
                                         model.early_stopping_rounds);
    if (stop.rounds_since_best == 0) run.best_kept.new_best(model, stop.best_tree_count);
    // 8-9. Progress lines.
    if (progress_line_due(r, model.verbose, stops)) {
      write_log_line(multiclass_progress_line(r + 1, loss, stop.best_loss, stop.best_tree_count));
    }
    if (stops) {
      if (model.verbose > 0) write_log_line(early_stop_line(r + 1, stop.best_tree_count));
      break;
    }
  }

  // A fit the cut below may shorten is refused for training margins that left the finite numbers
  // after its best round, as it would be without the cut.
  if (eval != nullptr) {
    const double end = multiclass_logloss(run.margins, run.classes, kk);
    if (!std::isfinite(end)) {
      refuse_non_finite_loss(
          model, multiclass_logloss(start_margins(model, n_rows, kk, init_score), run.classes, kk),
          end, "the training loss after the last round");
    }
  }
  // After the loop: best tree count (0 without an evaluation set) and the cut to it. A run in
  // which no round improved keeps every tree instead of being cut to none. The kept trees come
  // back as the best round left them, before later backfits refitted them.
  if (eval != nullptr) run.best_kept.restore(model, stop.best_tree_count);
  truncate_to_best_trees(model, eval != nullptr ? stop.best_tree_count : 0, eval != nullptr);
  // The passes after the loop: leaf splitting, then the final refinement and the collapse.
  passes_after_loop(model, binned, labels, n_rows, kk, init_score, run.stop);
}

}  // namespace varnolt
