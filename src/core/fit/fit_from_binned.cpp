// fit_from_binned.cpp: the twin of fit_from_raw without binning or derived columns.
#include "fit/fit_from_binned.hpp"

#include <utility>
#include <vector>

#include "boost/boost_loop.hpp"
#include "boost/clamped_options.hpp"
#include "fit/base_scores.hpp"
#include "fit/learned_state.hpp"
#include "fit/vertical_prior_fit.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/fit_multiclass.hpp"
#include "platform/failure.hpp"
#include "refine/corrective.hpp"

namespace varnolt {

void reset_learned_state_for_binned_fit(VarnoltModel& model) {
  model.trees.clear();
  model.tree_in_sample.clear();
  model.dart_tree_weights.clear();
  model.val_losses.clear();
  model.best_round = 0;
  model.n_classes = 0;
  model.multiclass_trees_per_class = 1;
  model.multiclass_tree_lr_scale = 1.0;
  model.vertical_prior = VerticalPrior{};
  model.cat_offset_maps.clear();
  clear_interaction_state(model);
  clear_encoding_state(model);
  clear_residual_evidence_state(model);
}

void fit_from_binned(VarnoltModel& model, BinnedData bins, std::span<const double> y,
                     uint64_t n_rows, std::span<const double> x, uint64_t n_features_raw,
                     uint64_t n_rounds, const EvalSet* eval,
                     std::optional<std::span<const double>> init_score,
                     std::optional<std::span<const double>> sample_weight,
                     const FitEnvironment& env) {
  VARNOLT_CHECK(n_rows > 0 && bins.n_rows == n_rows, "fit_from_binned: bins and rows disagree");
  VARNOLT_CHECK(y.size() >= n_rows && x.size() >= n_rows * n_features_raw,
                "fit_from_binned: inputs shorter than their shape");
  // A model read from a file trains with the constructor's clamps in force for the whole fit
  // (every loop and pass after it), and keeps its stored option values afterwards.
  ClampedOptionsScope clamped(model);
  if (model.task == "multiclass") {
    check_multiclass_labels(y.first(n_rows),
                            eval ? std::span<const double>(eval->y) : std::span<const double>());
  }
  model.n_features = bins.n_features;
  reset_learned_state_for_binned_fit(model);
  compute_base_scores(model, y, n_rows, sample_weight);

  std::optional<std::vector<double>> margins;
  if (!init_score) {
    margins = fit_vertical_prior(model, x, n_rows, n_features_raw, y, sample_weight);
  } else {
    model.vertical_prior = VerticalPrior{};
    margins.emplace(init_score->begin(), init_score->end());
  }

  if (model.task == "multiclass") {
    // The caller's init_score as given, no sample weights and no evaluation initial score.
    fit_multiclass(model, bins, y.first(n_rows), n_rows, bins.n_features, n_rounds, eval,
                   init_score, std::nullopt, env.fob_debug, env.stop);
    invalidate_row_major_bins(bins);
    model.binned = std::move(bins);
    return;
  }
  std::optional<std::span<const double>> start;
  if (margins) start = std::span<const double>(*margins);
  fit_boosting(model, bins, y.first(n_rows), n_rows, bins.n_features, n_rounds, eval, x,
               n_features_raw, start, std::nullopt, sample_weight, env.stop);
  std::optional<CorrectiveEval> corrective_eval;
  if (eval != nullptr) corrective_eval = CorrectiveEval{eval->x, eval->y, eval->n_rows};
  env.stop.throw_if_requested();
  refit_corrective_blocks(model, bins, x, n_rows, n_features_raw, y.first(n_rows), start,
                          corrective_eval ? &*corrective_eval : nullptr, sample_weight);

  // The row-major copy of the codes only speeds up histograms: the model does not keep it.
  invalidate_row_major_bins(bins);
  model.binned = std::move(bins);
}

}  // namespace varnolt
