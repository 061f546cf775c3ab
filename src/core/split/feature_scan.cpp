// feature_scan.cpp: numeric and categorical scans of one feature.
#include "split/feature_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "split/category_order.hpp"
#include "split/interval_split.hpp"
#include "split/node_histogram.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// One pass's chain of evaluated boundaries: the boundary waiting for its successor to settle it.
struct PendingBoundary {
  bool present = false;
  double g = 0.0;
  std::size_t bin = 0;
  double GL = 0.0, HL = 0.0;
};

struct BestBoundary {
  double score = -std::numeric_limits<double>::infinity();
  bool found = false;
  std::size_t bin = 0;
  bool missing_left = true;
  double GL = 0.0, HL = 0.0;
};

inline void settle(PendingBoundary& p, bool has_next, double next, bool missing_left,
                   BestBoundary& best) {
  if (!p.present) return;
  const double s = settle_boundary_score(p.g, has_next, next);
  if (std::isfinite(s) && s > best.score) {
    best.score = s;
    best.found = true;
    best.bin = p.bin;
    best.missing_left = missing_left;
    best.GL = p.GL;
    best.HL = p.HL;
  }
}

SplitCandidate finish_numeric(std::size_t feature, const BestBoundary& best) {
  SplitCandidate out = no_split_candidate(feature);
  if (!best.found) return out;
  out.gain = best.score;
  out.split_bin = best.bin;
  out.missing_goes_left = best.missing_left;
  out.left_grad_sum = best.GL;
  out.left_hess_sum = best.HL;
  return out;
}

SplitCandidate numeric_scan(const BinnedData& b, std::size_t feature, const double* gb,
                            const double* hb, std::size_t n, double Gm, double Hm, double G,
                            double H, double lambda, double l1, double gamma, double mcw, double rs,
                            uint64_t seed, int8_t monotone, double gp, bool missing_right_pass) {
  GainRules rules =
      make_gain_rules(b, feature, G, H, Hm, lambda, l1, gamma, mcw, rs, seed, monotone, gp, false);
  set_candidate_count(rules, n - 1);
  const double Gn = G - Gm, Hn = H - Hm;
  double GLn = 0.0, HLn = 0.0;
  PendingBoundary left, right;
  BestBoundary best;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    GLn += gb[i];
    HLn += hb[i];
    if (hb[i] == 0.0) continue;
    const double GLl = GLn + Gm, HLl = HLn + Hm;
    const double gl = evaluate_split(rules, GLl, HLl, Gn - GLn, Hn - HLn, i, false);
    double gr = std::numeric_limits<double>::quiet_NaN();
    if (missing_right_pass) {
      gr = evaluate_split(rules, GLn, HLn, Gn - GLn + Gm, Hn - HLn + Hm, i, true);
    }
    if (std::isfinite(gl)) {
      settle(left, true, gl, true, best);
      left = {true, gl, i, GLl, HLl};
    }
    if (std::isfinite(gr)) {
      settle(right, true, gr, false, best);
      right = {true, gr, i, GLn, HLn};
    }
  }
  settle(left, false, 0.0, true, best);
  settle(right, false, 0.0, false, best);
  return finish_numeric(feature, best);
}

// The histogram scan's one-pass form for plain numeric features (no missing rows, no penalties,
// no jitter, no L1, no constraint): the same candidate as numeric_scan, without the rule chain.
SplitCandidate plain_numeric_scan(std::size_t feature, const double* gb, const double* hb,
                                  std::size_t n, double G, double H, double lambda, double gamma,
                                  double mcw) {
  const double parent = G * G / (H + lambda);
  double GL = 0.0, HL = 0.0;
  PendingBoundary pending;
  BestBoundary best;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    GL += gb[i];
    HL += hb[i];
    if (hb[i] == 0.0) continue;
    const double HR = H - HL;
    if (HR < mcw) break;  // hessians are non-negative: the right side only gets lighter
    if (HL < mcw) continue;
    const double GR = G - GL;
    const double g = 0.5 * (GL * GL / (HL + lambda) + GR * GR / (HR + lambda) - parent) - gamma;
    if (!std::isfinite(g)) continue;
    settle(pending, true, g, true, best);
    pending = {true, g, i, GL, HL};
  }
  settle(pending, false, 0.0, true, best);
  return finish_numeric(feature, best);
}

SplitCandidate categorical_scan(const BinnedData& b, std::size_t feature, const double* gb,
                                const double* hb, std::size_t n, double Gm, double Hm, double G,
                                double H, double lambda, double l1, double gamma, double mcw,
                                double rs, uint64_t seed, double cat_smooth, double gp) {
  std::vector<CategoryStat> stats;
  for (std::size_t bin = 0; bin < n; ++bin) {
    if (hb[bin] > 0.0) stats.push_back({bin, gb[bin], hb[bin]});
  }
  if (stats.size() < 2) return no_split_candidate(feature);
  const double Gn = G - Gm, Hn = H - Hm;
  const double m = Hn > 1e-10 ? Gn / Hn : 0.0;
  const std::size_t C = b.cat_prototype_bins;
  const auto orders = category_orderings(stats, m, cat_smooth, C);
  GainRules rules =
      make_gain_rules(b, feature, G, H, Hm, lambda, l1, gamma, mcw, rs, seed, 0, gp, true);
  double best = -std::numeric_limits<double>::infinity();
  std::size_t best_order = 0, best_pos = 0;
  bool best_left = true;
  double best_gl = 0.0, best_hl = 0.0;
  for (std::size_t o = 0; o < orders.size(); ++o) {
    const auto& order = orders[o];
    const std::vector<uint8_t> marks = select_candidate_boundaries(order, C);
    uint64_t n_cand = 0;
    for (const uint8_t v : marks) n_cand += v;
    set_candidate_count(rules, n_cand);
    double GLn = 0.0, HLn = 0.0;
    for (std::size_t p = 0; p + 1 < order.size(); ++p) {
      GLn += order[p].grad_sum;
      HLn += order[p].hess_sum;
      if (!marks[p]) continue;
      const double vl = evaluate_split(rules, GLn + Gm, HLn + Hm, Gn - GLn, Hn - HLn, p, false);
      if (std::isfinite(vl) && vl > best) {
        best = vl;
        best_order = o;
        best_pos = p;
        best_left = true;
        best_gl = GLn + Gm;
        best_hl = HLn + Hm;
      }
      const double vr = evaluate_split(rules, GLn, HLn, Gn - GLn + Gm, Hn - HLn + Hm, p, true);
      if (std::isfinite(vr) && vr > best) {
        best = vr;
        best_order = o;
        best_pos = p;
        best_left = false;
        best_gl = GLn;
        best_hl = HLn;
      }
    }
  }
  SplitCandidate out = no_split_candidate(feature);
  if (!std::isfinite(best)) return out;
  const auto& order = orders[best_order];
  uint64_t max_bin = 0;
  for (std::size_t p = 0; p <= best_pos; ++p) max_bin = std::max(max_bin, order[p].bin);
  out.cat_left_mask.assign(max_bin / 64 + 1, 0);
  for (std::size_t p = 0; p <= best_pos; ++p) {
    out.cat_left_mask[order[p].bin / 64] |= uint64_t{1} << (order[p].bin % 64);
  }
  out.gain = best;
  out.is_cat = true;
  out.missing_goes_left = best_left;
  out.left_grad_sum = best_gl;
  out.left_hess_sum = best_hl;
  return out;
}

SplitCandidate with_interval(SplitCandidate threshold, std::size_t feature, const BinnedData& b,
                             std::span<const double> gb, std::span<const double> hb, double Gm,
                             double Hm, double G, double H, double lambda, double l1, double gamma,
                             double mcw, double rs, uint64_t seed, double gp) {
  SplitCandidate iv =
      interval_split(feature, b, gb, hb, Gm, Hm, G, H, lambda, l1, gamma, mcw, rs, seed, gp);
  if (interval_beats_threshold(iv.gain, threshold.gain)) return iv;
  return threshold;
}

}  // namespace

bool interval_beats_threshold(double interval_gain, double threshold_gain) {
  return interval_gain > 1.5 * std::max(threshold_gain, 0.0) + 1e-12;
}

SplitCandidate scan_feature_split(std::size_t feature, const BinnedData& binned,
                                  std::span<const double> grad, std::span<const double> hess,
                                  std::span<const uint32_t> rows, double G, double H, double lambda,
                                  double l1, double gamma, double min_child_weight,
                                  double random_strength, uint64_t seed, std::span<double> grad_buf,
                                  std::span<double> hess_buf, double cat_smooth, int8_t monotone,
                                  double gain_penalty, bool interval) {
  const std::size_t n = feature_bin_count(binned, feature);
  if (n < 2) return no_split_candidate(feature);
  VARNOLT_CHECK(grad_buf.size() >= n && hess_buf.size() >= n,
                "scan_feature_split: scratch shorter than the feature's bin count");
  VARNOLT_CHECK(feature < binned.n_features && has_code_column(binned, feature),
                "scan_feature_split: feature beyond the binned matrix");
  const CodeColumn codes = code_column(binned, feature);
  // A node without missing codes in this feature takes the cheaper dense kernel.
  bool has_missing_row = false;
  if (feature_may_have_missing(binned, feature)) {
    for (const uint32_t r : rows) {
      if (r < binned.n_rows && codes[r] == kMissingCode) {
        has_missing_row = true;
        break;
      }
    }
  }
  const auto [Gm, Hm] =
      column_bin_sums(codes, binned.n_rows, grad, hess, rows, n, has_missing_row, grad_buf,
                      hess_buf);
  if (feature_is_categorical(binned, feature)) {
    return categorical_scan(binned, feature, grad_buf.data(), hess_buf.data(), n, Gm, Hm, G, H,
                            lambda, l1, gamma, min_child_weight, random_strength, seed, cat_smooth,
                            gain_penalty);
  }
  SplitCandidate best =
      numeric_scan(binned, feature, grad_buf.data(), hess_buf.data(), n, Gm, Hm, G, H, lambda, l1,
                   gamma, min_child_weight, random_strength, seed, monotone, gain_penalty, true);
  if (interval && monotone == 0) {
    best = with_interval(std::move(best), feature, binned, grad_buf, hess_buf, Gm, Hm, G, H, lambda,
                         l1, gamma, min_child_weight, random_strength, seed, gain_penalty);
  }
  return best;
}

SplitCandidate scan_histogram_split(std::size_t feature, const BinnedData& binned,
                                    std::span<const double> grad_bins,
                                    std::span<const double> hess_bins, double missing_grad,
                                    double missing_hess, double G, double H, double lambda,
                                    double l1, double gamma, double min_child_weight,
                                    double random_strength, uint64_t seed, double cat_smooth,
                                    int8_t monotone, double gain_penalty, bool interval) {
  const std::size_t n = feature_bin_count(binned, feature);
  if (n < 2) return no_split_candidate(feature);
  VARNOLT_CHECK(grad_bins.size() >= n && hess_bins.size() >= n,
                "scan_histogram_split: bin sums shorter than the feature's bin count");
  if (feature_is_categorical(binned, feature)) {
    return categorical_scan(binned, feature, grad_bins.data(), hess_bins.data(), n, missing_grad,
                            missing_hess, G, H, lambda, l1, gamma, min_child_weight,
                            random_strength, seed, cat_smooth, gain_penalty);
  }
  const bool plain = !interval && gain_penalty <= 0.0 && random_strength <= 0.0 &&
                     missing_grad == 0.0 && missing_hess == 0.0 && l1 == 0.0 && monotone == 0 &&
                     binned.split_pessimism <= 0.0 && binned.split_contrast_penalty <= 0.0 &&
                     binned.cat_audit_strength <= 0.0;
  if (plain) {
    return plain_numeric_scan(feature, grad_bins.data(), hess_bins.data(), n, G, H, lambda, gamma,
                              min_child_weight);
  }
  const bool missing_right = missing_grad != 0.0 || missing_hess != 0.0;
  SplitCandidate best =
      numeric_scan(binned, feature, grad_bins.data(), hess_bins.data(), n, missing_grad,
                   missing_hess, G, H, lambda, l1, gamma, min_child_weight, random_strength, seed,
                   monotone, gain_penalty, missing_right);
  if (interval && monotone == 0) {
    best = with_interval(std::move(best), feature, binned, grad_bins, hess_bins, missing_grad,
                         missing_hess, G, H, lambda, l1, gamma, min_child_weight, random_strength,
                         seed, gain_penalty);
  }
  return best;
}

}  // namespace varnolt
