// cfe_residual.cpp: out-of-fold residuals of shallow boosted trees, smoothed per categorical tuple.
#include "fit/cfe_residual.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "boost/gain_unit.hpp"
#include "encode/cat_fold_evidence.hpp"
#include "encode/cfe_keys.hpp"
#include "grow/depthwise.hpp"
#include "platform/failure.hpp"
#include "platform/rng.hpp"
#include "split/split_gain.hpp"
#include "tree/margins.hpp"

namespace varnolt {

// Worked examples: cfe_folds 5 with 100 rows gives min(5, 12) = 5 folds. cfe_folds 0 with 80 rows
// gives 2 folds. cfe_folds 50 with 1000 rows is capped at 16, which keeps fold indices within
// uint8.
std::size_t cfe_residual_fold_count(uint64_t cfe_folds, std::size_t n_rows) {
  const auto max2 = [](uint64_t v) { return v < 3 ? uint64_t{2} : v; };
  return static_cast<std::size_t>(
      std::min<uint64_t>(max2(std::min<uint64_t>(max2(cfe_folds), n_rows / 8)), 16));
}

namespace {

// The logistic of a margin, saturated above 30 so that a residual never reaches exactly 0.
double residual_probability(double margin) {
  // Above 30 the result is a fixed value below 1. Below -30 the margin is clamped, so the
  // exponential cannot overflow.
  if (margin > 30.0) return 0.9999999999999065;
  return 1.0 / (1.0 + std::exp(-std::max(margin, -30.0)));
}

// Raw categorical columns of high cardinality stay out of the residual trees.
std::vector<bool> residual_feature_mask(const VarnoltModel& model, const BinnedData& binned,
                                        std::size_t n_features) {
  // Every binned feature starts allowed, and only raw categorical columns are tested against
  // cfe_demote_min_card.
  std::vector<bool> mask(binned.n_features, true);
  for (std::size_t f = 0; f < n_features && f < binned.n_features; ++f) {
    if (f >= model.cat_features.size() || !model.cat_features[f]) continue;
    const bool is_cat = f < binned.is_categorical.size() && binned.is_categorical[f];
    // The cardinality counts the bin edges, plus one when the feature is binned as categorical.
    const uint64_t cardinality = binned.bin_edges[f].size() + (is_cat ? 1 : 0);
    mask[f] = cardinality <= model.cfe_demote_min_card;
  }
  return mask;
}

}  // namespace

std::optional<std::vector<double>> fit_cfe_residual(VarnoltModel& model, BinnedData& binned,
                                                    std::span<const double> x,
                                                    std::span<const double> y, std::size_t n_rows,
                                                    std::size_t n_features) {
  const bool binary = model.task == "binary";
  if (model.cfe_residual_rounds == 0 || model.cfe_tuples.empty() || n_rows < 80 ||
      (!binary && model.task != "regression")) {
    return std::nullopt;
  }
  VARNOLT_CHECK(y.size() >= n_rows && binned.n_rows == n_rows,
                "residual evidence: labels or bins do not match the rows");
  const std::vector<bool> mask = residual_feature_mask(model, binned, n_features);
  // When a rule reads the gain unit, each residual tree overwrites binned.gain_unit, so the
  // caller's binned data changes.
  const bool unit_read = gain_unit_read(model, binned);
  double mean = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) mean += y[r];
  mean /= static_cast<double>(n_rows);
  // Both binary folds and regression folds start from a single constant margin: the logit of the
  // mean label for binary, the mean itself for regression.
  const double base = binary ? cfe_logit(mean) : mean;

  const std::size_t n_folds = cfe_residual_fold_count(model.cfe_folds, n_rows);
  std::vector<uint32_t> order(n_rows);
  std::iota(order.begin(), order.end(), 0u);
  Rng rng(model.seed + 53218u);
  shuffle(rng, order);
  std::vector<uint8_t> fold(n_rows);
  // Folds are dealt round-robin over the shuffled order, so their sizes differ by at most one. For
  // example, 10 rows in 3 folds gives 4, 3 and 3.
  for (std::size_t i = 0; i < n_rows; ++i) fold[order[i]] = static_cast<uint8_t>(i % n_folds);

  // Out-of-fold margins: each fold's rows are scored by trees that never saw them.
  std::vector<double> oof(n_rows, base);
  std::vector<double> margins(n_rows), grad(n_rows), hess(n_rows);
  std::vector<uint32_t> rows;
  // lambda is raised to at least 1.
  const double lambda = std::max(model.lambda_reg, 1.0);
  for (std::size_t v = 0; v < n_folds; ++v) {
    rows.clear();
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (fold[r] != v) rows.push_back(static_cast<uint32_t>(r));
    }
    // The margins are reset for each fold, so that fold's model starts again from base.
    std::fill(margins.begin(), margins.end(), base);
    for (uint64_t t = 0; t < model.cfe_residual_rounds; ++t) {
      // Gradients are computed for every row, but each tree grows only on the rows outside fold v.
      for (std::size_t r = 0; r < n_rows; ++r) {
        if (binary) {
          const double p = residual_probability(margins[r]);
          grad[r] = p - y[r];
          // The hessian floor keeps leaf denominators away from 0 when p is near 0 or 1.
          hess[r] = std::max(p * (1.0 - p), 1e-6);
        } else {
          grad[r] = margins[r] - y[r];
          hess[r] = 1.0;
        }
      }
      if (unit_read) binned.gain_unit = loss_dispersion(grad, hess);
      DecisionTree tree;
      grow_tree_depthwise(
          tree, binned, grad, hess, rows, mask,
          plain_depthwise_settings(lambda, 0.0, 3, 1.0, model.seed ^ (t * 0x9E3779B9ull)));
      add_tree_to_predictions(tree, binned, margins, 0.3);
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
      // Only the held-out fold's margins are kept, so every row's oof margin comes from trees that
      // excluded it.
      if (fold[r] == v) oof[r] = margins[r];
    }
  }

  std::vector<double> residual(n_rows);
  double prior = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    residual[r] = binary ? y[r] - residual_probability(oof[r]) : y[r] - oof[r];
    prior += residual[r];
  }
  prior /= static_cast<double>(n_rows);
  // The prior is the mean out-of-fold residual over all rows.
  model.cfe_resid_prior = prior;

  // s is kept at or above 1e-6.
  const double s = std::max(model.cfe_smooth, 1e-6);
  std::vector<double> acc(n_rows, 0.0);
  model.cfe_resid_tables.clear();
  model.cfe_resid_tables.reserve(model.cfe_tuples.size());
  for (const std::vector<uint64_t>& tuple : model.cfe_tuples) {
    const std::vector<int64_t> keys = cfe_tuple_keys(x, n_rows, n_features, tuple);
    const KeyGroups g = group_keys(keys, residual, 1);
    std::vector<double> fold_count(g.size() * n_folds, 0.0);
    std::vector<double> fold_sum(g.size() * n_folds, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      // Rows that group_keys leaves without a group contribute to no cell.
      if (g.of_row[r] == kNoGroup) continue;
      const std::size_t cell = g.of_row[r] * n_folds + fold[r];
      fold_count[cell] += 1.0;
      fold_sum[cell] += residual[r];
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
      const uint32_t gi = g.of_row[r];
      if (gi == kNoGroup) continue;
      const std::size_t cell = gi * n_folds + fold[r];
      // Evidence for a row uses its group's totals minus its own fold's cell, so the row's own
      // residual never counts.
      acc[r] += cfe_residual_evidence(g.counts[gi] - fold_count[cell], g.sums[gi] - fold_sum[cell],
                                      s, prior);
    }
    CfeTable table;
    table.entries.reserve(g.size());
    for (std::size_t gi = 0; gi < g.size(); ++gi) {
      // The stored table keeps full-data counts and sums, for use on new rows.
      table.entries.emplace(g.keys[gi], CfeEntry{g.counts[gi], {g.sums[gi]}});
    }
    model.cfe_resid_tables.push_back(std::move(table));
  }
  const double scale = cfe_total_scale(model.cfe_tuples.size());
  // The summed evidence is divided by a scale that depends on the tuple count, and then the
  // residual prior is added.
  for (double& v : acc) v = v / scale + prior;
  return acc;
}

}  // namespace varnolt
