// fit_multiclass.cpp: set-up, the round loop (probabilities, the round's path, evaluation, early
// stopping, progress lines) and the end of a multiclass fit.
#include "multiclass/fit_multiclass.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "boost/column_sampling.hpp"
#include "boost/early_stopping.hpp"
#include "boost/objectives.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/multiclass_run.hpp"
#include "platform/failure.hpp"
#include "platform/utf8.hpp"
#include "platform/numeric.hpp"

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

std::vector<int8_t> padded_constraints(const VarnoltModel& model, uint64_t n_features) {
  std::vector<int8_t> m = model.monotone_constraints;
  if (m.size() < n_features) m.resize(static_cast<std::size_t>(n_features), 0);
  return m;
}

}  // namespace

bool fob_debug_switch_from(const char* value) { return value != nullptr && valid_utf8(value); }

void fit_multiclass(VarnoltModel& model, BinnedData& binned, std::span<const double> labels,
                    uint64_t n_rows, uint64_t n_features, uint64_t n_rounds, const EvalSet* eval,
                    std::optional<std::span<const double>> init_score,
                    std::optional<std::span<const double>> eval_init_score, bool fob_debug) {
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
  run.n_classes = kk;
  run.n_rows = n_rows;
  run.n_features = n_features;
  run.n_rounds = n_rounds;
  run.eval = eval;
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

  // 7-9. Fold schemes and the tree count per class.
  const bool ordered_multi = n_rows >= 2 && model.ordered_boost && model.multi_output_tree &&
                             !model.prob_avg && !model.honest;
  // The multi-output paths (shared trees, ordered folds) are not built yet:
  // with `multi_output_tree` on, every round grows per-class trees for now, so the tree
  // bookkeeping follows the per-class path (T trees per class, scale 1) rather than the F x T
  // shared trees. seam:
  //   n_folds = ordered_multi ? min(n_rows, ordered_n_buckets) : 1;
  //   multiclass_trees_per_class = (multi_output_tree ? n_folds : 1) * n_trees_per_round;
  //   multiclass_tree_lr_scale = ordered_multi ? 1.0 / n_folds : 1.0;
  model.multiclass_trees_per_class = model.n_trees_per_round;
  model.multiclass_tree_lr_scale = 1.0;
  // 10. seam: ordered multi-output folds (shuffle keyed with seed + 9001, fold lists, complement
  // lists, F fold copies of the margins) belong to the ordered multi-output path.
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
  // 13. seam: fold-ordered boosting (fold shuffle keyed with seed + 77177, fob_f fold copies of
  // the margins, out-of-fold source margins) is not built yet; `fold_ordered` has no effect on the
  // trees for now.
  // 14.
  ensure_row_major_bins(binned);

  const uint64_t trees_per_class = std::max<uint64_t>(1, model.multiclass_trees_per_class);
  const uint64_t trees_per_round = mul_saturating(trees_per_class, kk);
  for (uint64_t r = 0; r < n_rounds; ++r) {
    // 1.
    if (model.diversity_penalty > 0.0) update_feature_usage_ema(model, n_features);
    // 2-3. Probabilities from the training margins (the ordered and out-of-fold source margins
    // belong to the fold schemes above).
    softmax_rows_tempered(run.margins, run.probs, static_cast<std::size_t>(n_rows),
                          static_cast<std::size_t>(kk), model.jensen_train_temp);
    // 4-5. The round's path. seam, in this order of precedence:
    //   multi_output_tree with ordered_multi: ordered multi-output folds;
    //   multi_output_tree: shared multi-output trees;
    //   n_trees_per_round == 1, K >= 2, multiclass_pair_sequence, honest off: class-pair trees.
    // None of them is built yet; every round grows per-class trees for now.
    grow_class_trees(run, model, binned, r);
    if (eval == nullptr) {
      // 10. seam: the backfitting pass every `refine_every` rounds (multiclass ensemble passes).
      continue;
    }
    // 6. Evaluation loss.
    const double loss = multiclass_logloss(run.eval_margins, run.eval_classes, kk);
    model.val_losses.push_back(loss);
    // 7. Early stopping, counted in trees: T x (r + 1) x K at the best round.
    const bool stops = record_round_loss(stop, loss, mul_saturating(trees_per_round, r + 1),
                                         model.early_stopping_rounds);
    // 8-9. Progress lines.
    if (progress_line_due(r, model.verbose, stops)) {
      write_log_line(multiclass_progress_line(r + 1, loss, stop.best_loss, stop.best_tree_count));
    }
    if (stops) {
      if (model.verbose > 0) write_log_line(early_stop_line(r + 1, stop.best_tree_count));
      break;
    }
    // 10. seam: the backfitting pass every `refine_every` rounds (multiclass ensemble passes).
  }

  // After the loop: best tree count (0 without an evaluation set) and the cut to it. A run in
  // which no round improved keeps every tree instead of being cut to none.
  truncate_to_best_trees(model, eval != nullptr ? stop.best_tree_count : 0, eval != nullptr);
  // seam: the passes after the loop (leaf splitting for `n_leaf_splits`, then refinement and the
  // collapse of weak splits for `n_refine`) belong to the multiclass ensemble passes.
}

}  // namespace varnolt
