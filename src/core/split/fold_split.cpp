// fold_split.cpp: the fold-ordered split search (per-bin sums of every copy, in and out of its
// fold, then a scan of the thresholds by the copies' held-out gain).
#include "split/fold_split.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split/split_gain.hpp"

namespace varnolt {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Four channels a copy per bin: the copy's in-fold G and H, then its G and H over every row.
constexpr std::size_t kChannels = 4;

// What copy f's out-of-fold values do to its own fold's rows, summed over the copies, for the
// rows whose channel sums are s (kChannels x F entries). Under monotone constraints each value
// is clamped into the node's bounds, as the other scans' value terms are.
double side_score(const double* s, std::size_t n_folds, double lambda, double l1,
                  const ValueBounds& bounds) {
  double total = 0.0;
  for (std::size_t f = 0; f < n_folds; ++f) {
    const double* c = s + kChannels * f;
    const double g_in = c[0], h_in = c[1];
    const double g_out = c[2] - g_in, h_out = c[3] - h_in;
    if (!(h_out > 1e-10)) continue;
    const double d = h_out + lambda;
    if (!(d > 1e-10)) continue;
    const double x = bounds.clamp(-soft_threshold(g_out, l1) / d);
    total -= g_in * x + 0.5 * h_in * x * x;
  }
  return total;
}

// Own-fold hessian sum of the rows whose channel sums are s: each row counts under its own fold.
double own_hessian(const double* s, std::size_t n_folds) {
  double h = 0.0;
  for (std::size_t f = 0; f < n_folds; ++f) h += s[kChannels * f + 1];
  return h;
}

double own_gradient(const double* s, std::size_t n_folds) {
  double g = 0.0;
  for (std::size_t f = 0; f < n_folds; ++f) g += s[kChannels * f];
  return g;
}

// The monotone order test of the other scans on the own-fold sums (the gradients the tree is
// grown on, whose values the grower hands its children's bounds from): the sides' Newton values,
// clamped into the node's bounds, must not run against the constraint.
bool keeps_order(const double* l, const double* r, std::size_t n_folds, double lambda,
                 int8_t monotone, const ValueBounds& bounds) {
  if (monotone == 0) return true;
  const double vl = bounds.clamp(-own_gradient(l, n_folds) / (own_hessian(l, n_folds) + lambda));
  const double vr = bounds.clamp(-own_gradient(r, n_folds) / (own_hessian(r, n_folds) + lambda));
  return monotone > 0 ? vr >= vl : vl >= vr;
}

struct FeatureBest {
  double gain = kNegInf;
  std::size_t split_bin = 0;
  bool missing_left = true;
  std::vector<uint64_t> mask;  // categorical: the levels that go left
};

FeatureBest feature_best(const BinnedData& binned, const FoldSplitInputs& folds,
                         std::span<const uint32_t> rows, std::size_t feature, double lambda,
                         double l1, double gamma, double h_min, double cat_smooth,
                         int8_t monotone, const ValueBounds& bounds) {
  FeatureBest best;
  const std::size_t nb = feature_bin_count(binned, feature);
  if (nb < 2) return best;
  const std::size_t n = folds.fold_of_row.size();
  const std::size_t nf = static_cast<std::size_t>(folds.fold_count);
  const std::size_t width = kChannels * nf;
  const std::size_t missing = nb;  // the missing rows' slot
  std::vector<double> sums((nb + 1) * width, 0.0);
  std::vector<uint64_t> count(nb + 1, 0);
  const CodeColumn col = code_column(binned, feature);
  for (const uint32_t r : rows) {
    const uint16_t code = col[r];
    const std::size_t slot = code == kMissingCode ? missing : code;
    VARNOLT_CHECK(slot <= nb, "fold split: code beyond the feature's bins");
    double* s = sums.data() + slot * width;
    ++count[slot];
    for (std::size_t f = 0; f < nf; ++f) {
      s[kChannels * f + 2] += folds.copy_grad[f * n + r];
      s[kChannels * f + 3] += folds.copy_hess[f * n + r];
    }
    const std::size_t own = folds.fold_of_row[r];
    s[kChannels * own] += folds.copy_grad[own * n + r];
    s[kChannels * own + 1] += folds.copy_hess[own * n + r];
  }
  std::vector<double> total(width, 0.0);
  for (std::size_t b = 0; b <= nb; ++b) {
    for (std::size_t c = 0; c < width; ++c) total[c] += sums[b * width + c];
  }
  const double parent = side_score(total.data(), nf, lambda, l1, bounds);

  // The order the thresholds cut: bins ascending, or the present levels by own-fold ratio.
  const bool categorical = feature_is_categorical(binned, feature);
  // The constraint orders numeric thresholds only, as in the other scans.
  if (categorical) monotone = 0;
  std::vector<std::size_t> order;
  order.reserve(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    if (count[b] > 0) order.push_back(b);
  }
  if (categorical) {
    std::vector<double> ratio(nb, 0.0);
    for (const std::size_t b : order) {
      double g = 0.0, h = 0.0;
      for (std::size_t f = 0; f < nf; ++f) {
        g += sums[b * width + kChannels * f];
        h += sums[b * width + kChannels * f + 1];
      }
      ratio[b] = g / (h + cat_smooth + 1e-12);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ratio[a] < ratio[b]; });
  }
  if (order.size() < 2) return best;
  const bool has_missing = count[missing] > 0;
  const double* miss = sums.data() + missing * width;
  std::vector<double> left(width, 0.0), l(width), r(width);
  std::size_t best_k = 0;
  for (std::size_t k = 0; k + 1 < order.size(); ++k) {
    const double* s = sums.data() + order[k] * width;
    for (std::size_t c = 0; c < width; ++c) left[c] += s[c];
    for (int m = 0; m < (has_missing ? 2 : 1); ++m) {
      const bool missing_left = m == 0;
      for (std::size_t c = 0; c < width; ++c) {
        l[c] = missing_left && has_missing ? left[c] + miss[c] : left[c];
        r[c] = total[c] - l[c];
      }
      if (!(own_hessian(l.data(), nf) >= h_min) || !(own_hessian(r.data(), nf) >= h_min)) {
        continue;
      }
      if (!keeps_order(l.data(), r.data(), nf, lambda, monotone, bounds)) continue;
      const double gain = side_score(l.data(), nf, lambda, l1, bounds) +
                          side_score(r.data(), nf, lambda, l1, bounds) - parent - gamma;
      if (std::isfinite(gain) && gain > best.gain) {
        best.gain = gain;
        best.split_bin = order[k];
        best.missing_left = missing_left;
        best_k = k;
      }
    }
  }
  if (categorical && std::isfinite(best.gain)) {
    best.mask.assign((nb + 63) / 64, 0);
    for (std::size_t k = 0; k <= best_k; ++k) {
      best.mask[order[k] / 64] |= uint64_t{1} << (order[k] % 64);
    }
  }
  return best;
}

}  // namespace

SplitCandidate fold_ordered_split(const BinnedData& binned, const FoldSplitInputs& folds,
                                  std::span<const uint32_t> rows,
                                  std::span<const std::size_t> features, double lambda, double l1,
                                  double gamma, double h_min, double cat_smooth,
                                  std::span<const int8_t> monotone, const ValueBounds& bounds) {
  const std::size_t n = folds.fold_of_row.size();
  const std::size_t nf = static_cast<std::size_t>(folds.fold_count);
  VARNOLT_CHECK(folds.active() && folds.copy_grad.size() == nf * n &&
                    folds.copy_hess.size() == nf * n,
                "fold split: copies do not match the training rows");
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < n && folds.fold_of_row[r] < nf, "fold split: row beyond the folds");
  }
  // Each feature's scan runs over the rows in list order on its own: the result does not depend
  // on how the features are spread over threads.
  const std::vector<FeatureBest> per_feature = parallel_map(features.size(), [&](std::size_t j) {
    const std::size_t f = features[j];
    const int8_t sign = f < monotone.size() ? monotone[f] : int8_t{0};
    return feature_best(binned, folds, rows, f, lambda, l1, gamma, h_min, cat_smooth, sign,
                        bounds);
  });
  SplitCandidate c = no_split_candidate(features.empty() ? 0 : features[0]);
  for (std::size_t j = 0; j < features.size(); ++j) {
    const FeatureBest& b = per_feature[j];
    if (!(b.gain > 0.0) || !(b.gain > c.gain)) continue;
    c.gain = b.gain;
    c.feature = features[j];
    c.missing_goes_left = b.missing_left;
    c.is_cat = !b.mask.empty();
    c.split_bin = c.is_cat ? 0 : b.split_bin;
    c.cat_left_mask = b.mask;
  }
  return c;
}

}  // namespace varnolt
