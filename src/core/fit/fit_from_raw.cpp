// fit_from_raw.cpp: the stages of one fit from raw arrays, in their fixed order. Stages that belong
// to features built elsewhere (categorical encodings, residual evidence, the corrective refit) are
// marked where they run.
#include "fit/fit_from_raw.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "boost/boost_loop.hpp"
#include "boost/clamped_options.hpp"
#include "boost/early_stopping.hpp"
#include "data/bin_merge.hpp"
#include "data/derived_columns.hpp"
#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "encode/cat_fold_evidence.hpp"
#include "encode/ordered_ctr.hpp"
#include "fit/base_scores.hpp"
#include "fit/cfe_residual.hpp"
#include "fit/derived_feature_stage.hpp"
#include "fit/interaction_columns.hpp"
#include "fit/learned_state.hpp"
#include "fit/vertical_prior_fit.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/fit_multiclass.hpp"
#include "platform/failure.hpp"
#include "refine/corrective.hpp"

namespace varnolt {
namespace {

void copy_split_settings(const VarnoltModel& model, BinnedData& binned) {
  binned.split_pessimism = model.split_pessimism;
  binned.cat_prototype_bins = model.cat_prototype_bins;
  binned.cat_audit_strength = model.cat_audit_strength;
  binned.split_contrast_penalty = model.split_contrast_penalty;
  binned.signal_gate = model.signal_gate;
}

bool categorical_at(const std::vector<bool>& mask, std::size_t f) {
  return f < mask.size() && mask[f];
}

}  // namespace

void supervised_merge_stage(const VarnoltModel& model, BinnedData& binned,
                            std::span<const double> y, uint64_t n_rows, std::size_t bins) {
  if (model.num_bins < 4 || n_rows == 0 || binned.n_rows == 0) return;
  const bool multiclass = model.task == "multiclass";
  std::size_t k = 1;
  std::vector<double> targets;
  if (!multiclass) {
    double sum = 0.0;
    for (double v : y) sum += v;
    const double mean = sum / static_cast<double>(n_rows);
    targets.assign(n_rows, 0.0);
    const uint64_t n = std::min<uint64_t>(y.size(), n_rows);
    for (uint64_t r = 0; r < n; ++r) targets[r] = y[r] - mean;
  } else {
    uint64_t largest = 0;
    for (double v : y) largest = std::max(largest, label_class_index(v));
    // Labels beyond any sensible class count would ask for an n_rows x 2^64 matrix; such a
    // feature set cannot be merged meaningfully, so the fine bins stay.
    if (largest >= 65536) return;
    k = std::max<std::size_t>(largest + 1, 2);
    const uint64_t n = std::min<uint64_t>(y.size(), n_rows);
    std::vector<double> freq(k, 0.0);
    std::vector<std::size_t> cls(n);
    for (uint64_t r = 0; r < n; ++r) {
      cls[r] = std::min<std::size_t>(label_class_index(y[r]), k - 1);
      freq[cls[r]] += 1.0;
    }
    for (double& q : freq) q /= static_cast<double>(n_rows);
    targets.assign(n_rows * k, 0.0);
    for (uint64_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < k; ++c) {
        targets[r * k + c] = (cls[r] == c ? 1.0 : 0.0) - freq[c];
      }
    }
  }
  double squares = 0.0;
  for (double t : targets) squares += t * t;
  MergeTargets mt{targets, k, 1.0, squares / static_cast<double>(n_rows)};
  merge_all_features(binned, model.cat_features, mt, bins);
}

void demote_raw_categorical_columns(const VarnoltModel& model, BinnedData& binned,
                                    uint64_t n_features) {
  if (!model.cfe_demote_raw || model.cfe_tuples.empty()) return;
  begin_code_change(binned);
  const uint64_t n_rows = binned.n_rows;
  bool demoted = false;
  for (uint64_t f = 0; f < n_features && f < binned.bin_edges.size(); ++f) {
    if (!categorical_at(model.cat_features, f)) continue;
    const bool is_cat = categorical_at(binned.is_categorical, f);
    const uint64_t cardinality = binned.bin_edges[f].size() + (is_cat ? 1 : 0);
    const bool lookup_only = categorical_at(binned.cll_is_categorical, f) && !is_cat;
    if (cardinality <= model.cfe_demote_min_card && !lookup_only) continue;
    // Missing rows join code 0 too: new rows code every category but 0.0 as unseen against the
    // single level left, so a split between missing and present rows would send them apart.
    std::fill_n(binned.bin_indices.begin() + f * n_rows, n_rows, uint16_t{0});
    if (f < binned.feature_has_missing.size()) binned.feature_has_missing[f] = false;
    if (f < binned.feature_non_missing_count.size()) binned.feature_non_missing_count[f] = n_rows;
    if (f < binned.cll_is_categorical.size()) binned.cll_is_categorical[f] = false;
    binned.bin_edges[f] = {0.0};
    demoted = true;
  }
  if (demoted) rebuild_sparse_index(binned);
  mark_extra_bins(binned);
}

namespace {

// Appends encoding columns to the bins, after those already there.
void append_encoding_columns(BinnedData& binned, const std::vector<std::vector<double>>& columns,
                             std::size_t bins) {
  if (!columns.empty()) append_quantile_columns(binned, columns, bins);
}

}  // namespace

EvalSet code_evaluation_rows(const VarnoltModel& model, const BinnedData& binned,
                             const RawEvalData& eval, uint64_t n_features) {
  VARNOLT_CHECK(eval.x.size() >= eval.n_rows * n_features && eval.y.size() >= eval.n_rows,
                "evaluation rows shorter than their shape");
  VARNOLT_CHECK(binned.bin_edges.size() >= n_features, "training bins narrower than the rows");
  EvalSet set;
  set.n_rows = eval.n_rows;
  set.y = eval.y;
  // The rows take the derived columns and codes that prediction gives them, with the very
  // functions prediction calls: the loss of each round then measures the model as it will
  // predict, an unseen category pair (missing) included.
  std::span<const double> rows = std::span<const double>(eval.x).first(eval.n_rows * n_features);
  std::size_t width = n_features;
  WidenedRows widened;
  if (!model.numeric_interaction_pairs.empty() || !model.categorical_interaction_pairs.empty() ||
      model_has_encodings(model)) {
    widened = append_derived_columns(model, rows, eval.n_rows, n_features);
    rows = widened.values;
    width = widened.width;
  }
  VARNOLT_CHECK(eval.n_rows == 0 || width == binned.n_features,
                "evaluation rows widened to " + std::to_string(width) +
                    " columns against a training matrix of " +
                    std::to_string(binned.n_features));
  set.bins = bin_rows_with_edges_parallel(rows, eval.n_rows, width, binned);
  if (model.cat_lookup_smooth > 0.0) {
    set.lookup_codes = lookup_codes_for_rows(rows, eval.n_rows, width, model.cat_features, binned);
  }
  return set;
}

RawRowStage last_raw_row_stage(const VarnoltModel& model, bool has_init_score) {
  const bool single_output = model.task != "multiclass";
  const bool regression_or_binary = model.task == "regression" || model.task == "binary";
  // Latest first. Each test is the stage's own gate or wider; a NaN setting counts as on.
  if (model.corrective_block_refit && regression_or_binary) return RawRowStage::kCorrective;
  if (single_output && (model.leaf_linear || !(model.soft_leaf_bandwidth == 0.0) ||
                        (model.cat_offset_smooth > 0.0 && model.cat_offset_passes != 0))) {
    return RawRowStage::kLoop;
  }
  if (model.vertical_init && !has_init_score && regression_or_binary) {
    return RawRowStage::kVerticalPrior;
  }
  if (model.jit_ltso_enabled) return RawRowStage::kDerived;
  // The residual stage reads the tuples the fold-evidence stage chooses later in the fit: its
  // round count alone decides.
  if (model.ordered_ctr || model.cat_fold_evidence || model.cfe_residual_rounds != 0) {
    return RawRowStage::kEncodings;
  }
  if (model.auto_interactions || model.auto_cat_interactions) return RawRowStage::kInteractions;
  return RawRowStage::kNone;
}

namespace {

// The raw training rows as the stages see them. Rows the fit owns are freed when the last stage
// that reads them is done; borrowed rows stay the caller's.
// Rows held column by column are the fit's own too; binning gives each column back once coded.
struct TrainingRows {
  std::span<const double> view;
  std::vector<double>* owned = nullptr;
  RawColumns* columns = nullptr;
  const ColumnFeed* feed = nullptr;  // with `columns`: how binning receives their values
  RawRowStage last = RawRowStage::kNone;

  void done(RawRowStage stage) {
    if (stage < last) return;
    if (columns != nullptr) columns->release_all();
    columns = nullptr;
    if (owned == nullptr) return;
    view = {};
    *owned = std::vector<double>();
    owned = nullptr;
  }
};

void fit_stages(VarnoltModel& model, TrainingRows& rows, uint64_t n_rows, uint64_t n_features,
                std::span<const double> y, uint64_t n_rounds, std::optional<RawEvalData> eval,
                std::optional<std::span<const double>> init_score,
                std::optional<std::span<const double>> sample_weight,
                std::optional<std::span<const double>> eval_init_score,
                const FitEnvironment& env) {
  VARNOLT_CHECK(n_rows > 0, "fit_from_raw: no training rows");
  VARNOLT_CHECK(rows.columns != nullptr
                    ? rows.columns->n_rows() == n_rows && rows.columns->n_cols() == n_features
                    : rows.view.size() >= n_rows * n_features,
                "fit_from_raw: raw rows shorter than their shape");
  VARNOLT_CHECK(y.size() >= n_rows, "fit_from_raw: labels shorter than the rows");
  // A model read from a file trains with the constructor's clamps in force for the whole fit
  // (every loop and pass after it), and keeps its stored option values afterwards.
  ClampedOptionsScope clamped(model);
  rows.last = last_raw_row_stage(model, init_score.has_value());
  VARNOLT_CHECK(rows.columns == nullptr || rows.last == RawRowStage::kNone,
                "fit_from_raw: rows held by column reach a stage that reads raw rows");
  const bool multiclass = model.task == "multiclass";
  // Labels that cannot index a class are refused before any work.
  if (multiclass) {
    check_multiclass_labels(y.first(n_rows), eval ? std::span<const double>(eval->y)
                                                  : std::span<const double>());
  }

  // 1. Binning: a finer grid first when the bins are to be merged against the targets.
  const std::size_t bins = training_bin_count(model.num_bins, n_rows);
  const std::size_t fine = model.supervised_bins ? supervised_fine_bin_count(bins, n_rows) : bins;
  BinnedData binned =
      rows.columns != nullptr
          ? build_binned_data(*rows.columns, fine, model.cat_features, model.max_cat_bins,
                              rows.feed->fill)
          : build_binned_data(rows.view, n_rows, n_features, fine, model.cat_features,
                              model.max_cat_bins);
  rows.done(RawRowStage::kNone);
  if (rows.feed != nullptr && rows.feed->binned) rows.feed->binned();
  // 2. Supervised merging of the fine bins.
  if (model.supervised_bins && fine > bins) supervised_merge_stage(model, binned, y, n_rows, bins);
  // 3-4.
  copy_split_settings(model, binned);
  clear_interaction_state(model);
  // 5. Automatic interaction columns: products of numeric pairs, then codes of categorical pairs.
  add_interaction_columns(model, binned, rows.view, y, n_rows, n_features, n_rounds, bins);
  rows.done(RawRowStage::kInteractions);
  // 6. Categorical encodings: ordered target statistics, then categorical fold evidence. Their
  //    training columns' edges stay in the bins, where stage 9 reads them.
  clear_encoding_state(model);
  append_encoding_columns(
      binned, fit_ordered_ctr(model, rows.view, y.first(n_rows), n_rows, n_features), bins);
  append_encoding_columns(
      binned, fit_cat_fold_evidence(model, rows.view, y.first(n_rows), n_rows, n_features), bins);
  // 7. Demotion of raw categorical columns replaced by fold evidence.
  demote_raw_categorical_columns(model, binned, n_features);
  // 8. Residual evidence: its tables are rebuilt by every fit.
  clear_residual_evidence_state(model);
  if (auto column = fit_cfe_residual(model, binned, rows.view, y, n_rows, n_features)) {
    append_encoding_columns(binned, {std::move(*column)}, bins);
  }
  rows.done(RawRowStage::kEncodings);

  // 9-11. The evaluation set, coded with the training edges.
  std::optional<EvalSet> eval_set;
  if (eval) {
    eval_set = code_evaluation_rows(model, binned, *eval, n_features);
    // The raw rows travel on only when a later step reads them. The vertical prior's start
    // margins of the evaluation rows need them for "binary" as for "regression": without them the
    // evaluation loss (and early stopping) would measure a model other than the one returned.
    const bool prior_reads_rows = model.vertical_init && !init_score &&
                                  (model.task == "regression" || model.task == "binary");
    // The passes after a single-output loop read them too: the keep test of linear leaf terms,
    // the bandwidth search and the corrective refit's evaluation test.
    const bool passes_read_rows =
        model.task != "multiclass" &&
        (model.leaf_linear || model.soft_leaf_bandwidth != 0.0 ||
         (model.corrective_block_refit &&
          (model.task == "regression" || model.task == "binary")));
    if (model.auto_interactions || model.jit_ltso_enabled || prior_reads_rows ||
        passes_read_rows) {
      eval_set->x = std::move(eval->x);
    }
    eval.reset();
  }
  // 12. The derived-feature search registers its accepted features in the bins and the
  //     evaluation codes.
  add_derived_features(model, binned, rows.view, y, n_rows, n_features,
                       eval_set ? &*eval_set : nullptr, env.ltso, write_log_line);
  rows.done(RawRowStage::kDerived);

  // 13. Reset of the learned state the loops rebuild.
  model.n_features = binned.n_features;
  model.trees.clear();
  model.tree_in_sample.clear();
  model.val_losses.clear();
  model.vertical_prior = VerticalPrior{};
  // 14-15. Start margins: base score, then the vertical prior or the caller's initial scores.
  compute_base_scores(model, y, n_rows, sample_weight);
  std::optional<std::vector<double>> margins;
  if (!init_score) {
    margins = fit_vertical_prior(model, rows.view, n_rows, n_features, y, sample_weight);
  } else {
    model.vertical_prior = VerticalPrior{};
    margins.emplace(init_score->begin(), init_score->end());
  }

  rows.done(RawRowStage::kVerticalPrior);

  // 16. The loop of the task. Its row-major codes are built after the raw rows have gone, unless
  //     a pass after the loop reads them.
  const EvalSet* eval_ptr = eval_set ? &*eval_set : nullptr;
  if (multiclass) {
    // Neither the start margins of stage 15 nor the sample weights reach the softmax loop.
    fit_multiclass(model, binned, y.first(n_rows), n_rows, binned.n_features, n_rounds, eval_ptr,
                   init_score, eval_init_score, env.fob_debug, env.stop);
    invalidate_row_major_bins(binned);
    model.binned = std::move(binned);
    return;
  }
  std::optional<std::span<const double>> start;
  if (margins) start = std::span<const double>(*margins);
  fit_boosting(model, binned, y.first(n_rows), n_rows, binned.n_features, n_rounds, eval_ptr,
               rows.view, n_features, start, eval_init_score, sample_weight, env.stop);
  rows.done(RawRowStage::kLoop);
  std::optional<CorrectiveEval> corrective_eval;
  if (eval_set) {
    corrective_eval = CorrectiveEval{eval_set->x, eval_set->y, eval_set->n_rows};
  }
  env.stop.throw_if_requested();
  refit_corrective_blocks(model, binned, rows.view, n_rows, n_features, y.first(n_rows), start,
                          corrective_eval ? &*corrective_eval : nullptr, sample_weight);

  // 17. The bins become the model's; nothing else of the call survives, not even the row-major
  // copy of the codes (it only speeds up histograms and is rebuilt when a later call wants it).
  invalidate_row_major_bins(binned);
  model.binned = std::move(binned);
}

}  // namespace

void fit_from_raw(VarnoltModel& model, std::span<const double> x, uint64_t n_rows,
                  uint64_t n_features, std::span<const double> y, uint64_t n_rounds,
                  std::optional<RawEvalData> eval,
                  std::optional<std::span<const double>> init_score,
                  std::optional<std::span<const double>> sample_weight,
                  std::optional<std::span<const double>> eval_init_score,
                  const FitEnvironment& env) {
  TrainingRows rows{x};
  fit_stages(model, rows, n_rows, n_features, y, n_rounds, std::move(eval), init_score,
             sample_weight, eval_init_score, env);
}

void fit_from_raw(VarnoltModel& model, std::vector<double>&& x, uint64_t n_rows,
                  uint64_t n_features, std::span<const double> y, uint64_t n_rounds,
                  std::optional<RawEvalData> eval,
                  std::optional<std::span<const double>> init_score,
                  std::optional<std::span<const double>> sample_weight,
                  std::optional<std::span<const double>> eval_init_score,
                  const FitEnvironment& env) {
  std::vector<double> owned = std::move(x);
  TrainingRows rows{owned, &owned};
  fit_stages(model, rows, n_rows, n_features, y, n_rounds, std::move(eval), init_score,
             sample_weight, eval_init_score, env);
}

void fit_from_raw(VarnoltModel& model, RawColumns&& x, std::span<const double> y, uint64_t n_rounds,
                  std::optional<RawEvalData> eval,
                  std::optional<std::span<const double>> init_score,
                  std::optional<std::span<const double>> sample_weight,
                  std::optional<std::span<const double>> eval_init_score,
                  const FitEnvironment& env, const ColumnFeed& feed) {
  RawColumns owned = std::move(x);
  TrainingRows rows;
  rows.columns = &owned;
  rows.feed = &feed;
  fit_stages(model, rows, owned.n_rows(), owned.n_cols(), y, n_rounds, std::move(eval), init_score,
             sample_weight, eval_init_score, env);
}

bool fit_reads_rows_only_at_binning(VarnoltModel& model, bool has_init_score) {
  ClampedOptionsScope clamped(model);
  return last_raw_row_stage(model, has_init_score) == RawRowStage::kNone;
}

}  // namespace varnolt
