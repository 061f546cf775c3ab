// random_threshold_split.cpp: hashed trial boundaries per feature, scored by the plain Newton gain.
#include "split/random_threshold_split.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/sort.hpp"
#include "platform/pool.hpp"
#include "split/best_split.hpp"
#include "split/category_order.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// What every trial of one call shares.
struct TrialRules {
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double H = 0.0;
  double parent_term = 0.0;    // G^2 / (H + lambda)
  double sp = 0.0;             // split_pessimism
  double nf = 1.0;             // max(n_features, 1)
  double missing_value = 0.0;  // 0.5 ln(1 + max(H, 0)), charged when the feature has missing rows
};

// Gain of one placement with left sums (GL, HL) and right sums (GR, HR), missing rows already
// placed; NaN when the child weight or monotone test fails.
double trial_gain(const TrialRules& r, double GL, double HL, double GR, double HR, int8_t monotone,
                  double pen, double q) {
  if (!(HL >= r.min_child_weight) || !(HR >= r.min_child_weight)) return std::nan("");
  if (monotone != 0) {
    const double vl = -GL / (HL + r.lambda);
    const double vr = -GR / (HR + r.lambda);
    if (monotone > 0 ? !(vr >= vl) : !(vl >= vr)) return std::nan("");
  }
  double gain =
      0.5 * (GL * GL / (HL + r.lambda) + GR * GR / (HR + r.lambda) - r.parent_term) - r.gamma;
  if (r.sp > 0.0 && gain > 0.0 && std::isfinite(gain)) {
    gain = pessimism_shrink(gain, HL, HR, r.H, r.lambda, pen);
  }
  return gain - q;
}

// Pessimism amount for T trials of one feature.
inline double trial_pen(const TrialRules& r, std::size_t trials) {
  return r.sp * std::log(std::max(2.0, r.nf * static_cast<double>(trials)));
}

// The best trial of the feature at list position p, or the no-split record: what the serial walk
// over the features would keep from this feature, compared only within it.
// node_grad and node_hess: the gradients of the node's rows in row-list order, gathered once per
// call so that each feature's pass loads only its codes at random; the sums keep row order.
SplitCandidate feature_trials(const BinnedData& binned, std::span<const double> node_grad,
                              std::span<const double> node_hess, std::span<const uint32_t> rows,
                              std::size_t p, std::size_t f, double G, double H,
                              const TrialRules& r, std::span<double> scratch_grad,
                              std::span<double> scratch_hess, uint64_t seed,
                              std::span<const int8_t> monotone) {
  SplitCandidate best = no_split_candidate();
  VARNOLT_CHECK(f < binned.is_categorical.size() && f < binned.n_features,
                "random_threshold_split: feature " + std::to_string(f) + " lies past the matrix");
  const std::size_t nb = feature_bin_count(binned, f);
  if (nb < 2) return best;
  VARNOLT_CHECK(scratch_grad.size() >= nb && scratch_hess.size() >= nb,
                "random_threshold_split: scratch shorter than the bin count");
  VARNOLT_CHECK(binned.bin_indices.size() >= (f + 1) * binned.n_rows,
                "random_threshold_split: code column past the matrix");
  const uint16_t* codes = binned.bin_indices.data() + f * binned.n_rows;
  double* sg = scratch_grad.data();
  double* sh = scratch_hess.data();
  std::fill_n(sg, nb, 0.0);
  std::fill_n(sh, nb, 0.0);
  double mg = 0.0, mh = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint16_t c = codes[rows[i]];
    if (c == kMissingCode) {
      mg += node_grad[i];
      mh += node_hess[i];
      continue;
    }
    VARNOLT_CHECK(c < nb, "random_threshold_split: code past the feature's bins");
    sg[c] += node_grad[i];
    sh[c] += node_hess[i];
  }
  const double Gn = G - mg, Hn = H - mh;
  const double q = (mh > 1e-12 && std::max(Hn, 0.0) > 1e-12) ? r.missing_value : 0.0;
  const uint64_t pos = p;

  if (!binned.is_categorical[f]) {
    std::vector<std::size_t> boundaries;
    for (std::size_t j = 0; j + 1 < nb; ++j) {
      if (sh[j] > 0.0 || sh[j + 1] > 0.0) boundaries.push_back(j);
    }
    if (boundaries.empty()) return best;
    const uint64_t k = boundaries.size();
    const uint64_t trials = std::min<uint64_t>(3, k);
    const uint64_t s = pos + seed * 0x517cc1b727220a95ULL;
    const double pen = trial_pen(r, trials);
    const int8_t mono = f < monotone.size() ? monotone[f] : 0;
    for (uint64_t t = 0; t < trials; ++t) {
      const uint64_t draw = ((t * 0x9fb21c651e98df25ULL + s) * 0x9e3779b97f4a7c15ULL) >> 33;
      const std::size_t j = boundaries[draw % k];
      double GL = 0.0, HL = 0.0;
      for (std::size_t b = 0; b <= j; ++b) {
        GL += sg[b];
        HL += sh[b];
      }
      const double GR = Gn - GL, HR = Hn - HL;
      const double left = trial_gain(r, GL + mg, HL + mh, GR, HR, mono, pen, q);
      if (std::isfinite(left) && left > best.gain) {
        best = no_split_candidate(f);
        best.gain = left;
        best.split_bin = j;
      }
      const double right = trial_gain(r, GL, HL, GR + mg, HR + mh, mono, pen, q);
      if (std::isfinite(right) && right > best.gain) {
        best = no_split_candidate(f);
        best.gain = right;
        best.split_bin = j;
        best.missing_goes_left = false;
      }
    }
    return best;
  }

  std::vector<CategoryStat> records;
  for (std::size_t b = 0; b < nb; ++b) {
    if (sh[b] > 0.0) records.push_back(CategoryStat{b, sg[b], sh[b]});
  }
  if (records.size() < 2) return best;
  const std::size_t n = records.size();
  // A fixed pseudo-count of 10 toward the node's own ratio; ties keep bin order.
  const double m = Hn > 1e-10 ? Gn / Hn : 0.0;
  stable_sort_by(records, [m](const CategoryStat& a, const CategoryStat& b) {
    return smoothed_ratio_key(a.grad_sum, a.hess_sum, m, 10.0) <
           smoothed_ratio_key(b.grad_sum, b.hess_sum, m, 10.0);
  });
  const uint64_t trials = std::min<uint64_t>(3, n - 1);
  const uint64_t s = pos + seed * 0x9e3779b97f4a7c15ULL;
  const double pen = trial_pen(r, trials);
  for (uint64_t t = 0; t < trials; ++t) {
    const uint64_t draw = ((t * 0xd1b54a32d192ed03ULL + s) * 0x517cc1b727220a95ULL) >> 33;
    const std::size_t len = static_cast<std::size_t>(draw % (n - 1)) + 1;
    double GL = 0.0, HL = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
      GL += records[i].grad_sum;
      HL += records[i].hess_sum;
    }
    const double GR = Gn - GL, HR = Hn - HL;
    const double gain = trial_gain(r, GL + mg, HL + mh, GR, HR, 0, pen, q);
    if (!std::isfinite(gain) || !(gain > best.gain)) continue;
    best = no_split_candidate(f);
    best.gain = gain;
    best.is_cat = true;
    uint64_t max_bin = 0;
    for (std::size_t i = 0; i < len; ++i) max_bin = std::max(max_bin, records[i].bin);
    best.cat_left_mask.assign(max_bin / 64 + 1, 0);
    for (std::size_t i = 0; i < len; ++i) {
      best.cat_left_mask[records[i].bin / 64] |= uint64_t{1} << (records[i].bin % 64);
    }
  }
  return best;
}

}  // namespace

SplitCandidate random_threshold_split(const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess, std::span<const uint32_t> rows,
                                      std::span<const std::size_t> features, double G, double H,
                                      double lambda, double gamma, double min_child_weight,
                                      std::span<double> scratch_grad,
                                      std::span<double> scratch_hess, uint64_t seed,
                                      std::span<const int8_t> monotone) {
  TrialRules r;
  r.lambda = lambda;
  r.gamma = gamma;
  r.min_child_weight = min_child_weight;
  r.H = H;
  r.parent_term = G * G / (H + lambda);
  r.sp = binned.split_pessimism;
  r.nf = static_cast<double>(std::max<uint64_t>(binned.n_features, 1));
  r.missing_value = 0.5 * std::log(1.0 + std::max(H, 0.0));

  // Each feature's best trial depends on that feature alone, and the first feature reaching the
  // largest gain wins either way, so the parallel form returns the serial result bit for bit.
  // Its tasks get scratch of their own.
  uint32_t max_row = 0;
  for (const uint32_t row : rows) max_row = std::max(max_row, row);
  VARNOLT_CHECK(rows.empty() || (max_row < grad.size() && max_row < hess.size() &&
                                 max_row < binned.n_rows),
                "random_threshold_split: row beyond the matrix or the gradient vectors");
  std::vector<double> node_grad(rows.size()), node_hess(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    node_grad[i] = grad[rows[i]];
    node_hess[i] = hess[rows[i]];
  }
  const std::size_t nf = features.size();
  std::vector<SplitCandidate> per_feature;
  if (nf >= kParallelMinFeatures && uint64_t{nf} * rows.size() >= kBestSplitParallelCells) {
    std::size_t widest = 0;
    for (const std::size_t f : features) widest = std::max(widest, feature_bin_count(binned, f));
    per_feature = parallel_map(nf, [&](std::size_t p) {
      std::vector<double> sg(widest), sh(widest);
      return feature_trials(binned, node_grad, node_hess, rows, p, features[p], G, H, r, sg, sh,
                            seed, monotone);
    });
  } else {
    per_feature.reserve(nf);
    for (std::size_t p = 0; p < nf; ++p) {
      per_feature.push_back(feature_trials(binned, node_grad, node_hess, rows, p, features[p], G,
                                           H, r, scratch_grad, scratch_hess, seed, monotone));
    }
  }
  SplitCandidate best = no_split_candidate();
  for (SplitCandidate& c : per_feature) {
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

}  // namespace varnolt
