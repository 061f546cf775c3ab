// lookup_nodes.cpp: the best single lookup feature of a node and the shrunk table of values.
#include "split/lookup_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/failure.hpp"

namespace varnolt {

// Cells whose hessian sum is below min_hess or NaN add nothing. For example, grads {2, -3},
// hessians {1, 3}, lambda 1 and min_hess 2 count only the second cell: sum 9 / 4 = 2.25, count 1.
CountedCells counted_cells(std::span<const double> grad_sums, std::span<const double> hess_sums,
                           double lambda, double min_hess) {
  CountedCells out;
  for (std::size_t c = 0; c < hess_sums.size(); ++c) {
    if (!(hess_sums[c] >= min_hess)) continue;
    out.sum += grad_sums[c] * grad_sums[c] / (hess_sums[c] + lambda);
    ++out.count;
  }
  return out;
}

void check_lookup_rows(const BinnedData& binned, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows,
                       const char* what) {
  uint32_t mx = 0;
  for (const uint32_t r : rows) mx = std::max(mx, r);
  // Only the largest row is compared, so an empty list passes without a check.
  if (!rows.empty() && (mx >= grad.size() || mx >= hess.size() || mx >= binned.n_rows)) {
    internal_failure(std::string(what) + ": row " + std::to_string(mx) +
                     " lies past the matrix or the gradient vectors");
  }
}

std::optional<LookupStats> choose_lookup_feature(const BinnedData& binned,
                                                 std::span<const double> grad,
                                                 std::span<const double> hess,
                                                 std::span<const uint32_t> rows, double G, double H,
                                                 double lambda, double penalty, double min_hess) {
  check_lookup_rows(binned, grad, hess, rows, "choose_lookup_feature");
  const double parent = G * G / (H + lambda);
  std::optional<LookupStats> best;
  // The working sums; they trade places with the best's when a feature wins, so each call keeps
  // two pairs of vectors at most.
  std::vector<double> gs, hs;
  for (std::size_t f = 0; f < binned.n_features; ++f) {
    // Features without the lookup-categorical flag, including those past its end, are skipped.
    if (f >= binned.cll_is_categorical.size() || !binned.cll_is_categorical[f]) continue;
    VARNOLT_CHECK(f < binned.cll_n_bins.size(),
                  "choose_lookup_feature: feature " + std::to_string(f) + " has no lookup bin count");
    const uint64_t n = binned.cll_n_bins[f];
    if (n == 0) continue;
    VARNOLT_CHECK(f < binned.cll_hash_bins.columns() &&
                      binned.cll_hash_bins.n_rows() == binned.n_rows,
                  "choose_lookup_feature: lookup codes past the matrix");
    const uint16_t* codes = binned.cll_hash_bins.column(f);
    gs.assign(n, 0.0);
    hs.assign(n, 0.0);
    for (const uint32_t r : rows) {
      const uint16_t c = codes[r];
      // Missing or out-of-range codes add to no cell, so those rows appear only in the parent
      // term.
      if (c == kMissingCode || c >= n) continue;
      gs[c] += grad[r];
      hs[c] += hess[r];
    }
    const CountedCells k = counted_cells(gs, hs, lambda, min_hess);
    if (k.count < 2) continue;
    // For example, a counted sum of 12, a parent of 4, penalty 1 and 4 counted cells give 0.5 * 8
    // - 2 = 2.
    const double gain =
        0.5 * (k.sum - parent) - penalty * std::sqrt(static_cast<double>(k.count));
    // The first winner must beat 0, and later ones must strictly beat the best. Ties therefore
    // keep the lower feature.
    if (!(gain > (best ? best->gain : 0.0))) continue;
    if (!best) best.emplace();
    // Swapping hands the previous best's vectors back to gs and hs. The next feature's assign
    // reuses them, so nothing is copied.
    std::swap(best->grad_sums, gs);
    std::swap(best->hess_sums, hs);
    best->gain = gain;
    best->feature = f;
    best->n_cells = n;
    best->n_counted = k.count;
  }
  return best;
}

CatLookup lookup_category_values(const LookupStats& stats, double a, double b, double lambda,
                                 double min_hess) {
  VARNOLT_CHECK(stats.grad_sums.size() >= stats.n_cells && stats.hess_sums.size() >= stats.n_cells,
                "lookup_category_values: sums shorter than the cell count");
  CatLookup t;
  t.bin_values.assign(stats.n_cells, a);
  for (std::size_t c = 0; c < stats.n_cells; ++c) {
    const double g = stats.grad_sums[c], h = stats.hess_sums[c];
    if (!(h >= min_hess)) continue;
    // With b > 0 this is the weighted mean of a (weight b) and the Newton value -g / (lambda + h)
    // (weight h). For example, a = 0.5, b = 2, g = -4, h = 3 and lambda = 1 give (1 + 3) / 5 =
    // 0.8.
    t.bin_values[c] = b > 0.0 ? (a * b - (g / (lambda + h)) * h) / (b + h) : -g / (h + lambda);
  }
  t.default_value = a;
  t.n_coarse_bins = 0;
  t.pair_stride = stats.pair_stride;
  t.triple_stride = stats.triple_stride;
  t.feature = static_cast<uint32_t>(stats.feature);
  t.feature2 = static_cast<uint32_t>(stats.feature2);
  t.feature3 = static_cast<uint32_t>(stats.feature3);
  t.is_numeric = false;
  return t;
}

std::pair<CatLookup, double> lookup_with_score(std::pair<double, LookupStats>&& candidate,
                                               double a, double b, double lambda,
                                               double min_hess) {
  // The stats are moved out of the candidate, and its score is returned as given.
  const LookupStats stats = std::move(candidate.second);
  return {lookup_category_values(stats, a, b, lambda, min_hess), candidate.first};
}

std::optional<std::pair<double, CatLookup>> node_lookup_table(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, double value, double lambda, double gamma,
    double min_child_weight, double smooth) {
  const std::optional<LookupStats> choice =
      choose_lookup_feature(binned, grad, hess, rows, G, H, lambda, gamma, min_child_weight);
  if (!choice) return std::nullopt;
  return std::pair<double, CatLookup>{
      choice->gain, lookup_category_values(*choice, value, smooth, lambda, min_child_weight)};
}

}  // namespace varnolt
