// gain_adjust.cpp: the growers' gain adjustments.
#include "split/gain_adjust.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/rng.hpp"
#include "split/best_split.hpp"
#include "split/split_audit.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// Returned by adjusted_split_gain and signal_gate to reject a split outright.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Per-kind constants: penalty_rate scales the base of split_pessimism_penalty and blend is added
// to audit_blend_weight.
struct KindConstants {
  double penalty_rate;
  double blend;
};

// The flags are tested in this order, so a candidate with several flags set takes the first match;
// plain numeric splits get the smallest rate and blend.
KindConstants kind_constants(const SplitCandidate& c) {
  if (c.is_cat_pair) return {0.044, 0.1125};
  if (c.is_oblique) return {0.036, 0.0825};
  if (c.is_cat) return {0.027, 0.0525};
  return {0.02, 0.0225};
}

// A non-numeric candidate always takes the half-contrast shrink in adjusted_split_gain, whatever
// its depth.
bool is_non_numeric(const SplitCandidate& c) { return c.is_cat || c.is_cat_pair || c.is_oblique; }

// 4·l·r is 1 for an even split and falls toward 0 for a lopsided one: HL = 0.1H, HR = 0.9H gives
// 0.36. The shares are held in [1e-9, 1] and the result has a floor of 1e-4, so 1/sqrt(balance) in
// the penalty is at most 100.
double balance(double HL, double HR, double H) {
  const double l = std::fmin(std::fmax(HL / H, 1e-9), 1.0);
  const double r = std::fmin(std::fmax(HR / H, 1e-9), 1.0);
  return std::clamp(4.0 * l * r, 1e-4, 1.0);
}

// The node's share of the root hessian, capped at 1 when H exceeds H_root: H = 25 with H_root =
// 100 gives 0.25.
double hessian_share(double H, double H_root) {
  double mx = std::max(H_root, H);
  if (std::isnan(mx)) mx = H_root;
  const double r = H / std::max(mx, 1e-12);
  return clamp_nan_pass(r, 1e-9, 1.0);
}

// min(x, y) whose NaN result falls back to x.
double min_keep_first(double x, double y) {
  const double m = std::min(x, y);
  return std::isnan(m) ? x : m;
}

// Second-order gain with L1 soft-thresholded sums, computed without any child-weight check;
// callers test min_child_weight first.
double plain_gain(double GL, double HL, double GR, double HR, double G, double H, double lambda,
                  double l1) {
  const double tl = soft_threshold(GL, l1), tr = soft_threshold(GR, l1), tp = soft_threshold(G, l1);
  return 0.5 * (tl * tl / (HL + lambda) + tr * tr / (HR + lambda) - tp * tp / (H + lambda));
}

// n is kept as a double because shrunk_gain_ratio takes row counts as doubles.
struct LeftSums {
  double G = 0.0, H = 0.0, S2 = 0.0, n = 0.0;
};

// One pass over the node rows, routing each row with the candidate's own router and summing only
// the rows that go left.
LeftSums left_sums(const SplitCandidate& c, const BinnedData& binned, std::span<const double> grad,
                   std::span<const double> hess, std::span<const uint32_t> rows) {
  LeftSums s;
  const CandidateRouter route(c, binned);
  for (const uint32_t r : rows) {
    if (!route.goes_left(r)) continue;
    s.G += grad[r];
    s.H += hess[r];
    s.S2 += grad[r] * grad[r];
    s.n += 1.0;
  }
  return s;
}

// The left hessian a grower acts on: the recorded one when finite, else summed from the rows.
double left_hessian(const SplitCandidate& c, const BinnedData& binned, std::span<const double> grad,
                    std::span<const double> hess, std::span<const uint32_t> rows) {
  // A non-finite recorded sum means the search left it unrecorded, so the rows are walked instead.
  if (std::isfinite(c.left_hess_sum)) return c.left_hess_sum;
  return left_sums(c, binned, grad, hess, rows).H;
}

double variance_ratio(const SplitCandidate& c, const BinnedData& binned,
                      std::span<const double> grad, std::span<const double> hess,
                      std::span<const uint32_t> rows, double G, double H, double lambda, double l1,
                      double mcw, double v_s) {
  const std::size_t n = rows.size();
  // Below 8 rows no shrink applies; shrunk_gain_ratio refuses the same case.
  if (n < 8) return 1.0;
  double S2 = 0.0;
  for (const uint32_t r : rows) S2 += grad[r] * grad[r];
  // Only the left side is walked; the right-side sums are the node totals minus the left ones.
  const LeftSums L = left_sums(c, binned, grad, hess, rows);
  const double nn = static_cast<double>(n);
  const GainRatio gr = shrunk_gain_ratio(G, H, S2, nn, L.G, L.H, L.S2, L.n, G - L.G, H - L.H,
                                         S2 - L.S2, nn - L.n, lambda, l1, mcw, v_s);
  return gr.ok ? gr.ratio : 1.0;
}

// Largest finite prefix gain over 32 hashed row buckets, two rounds: the gain a split of pure
// noise reaches on this node.
double null_gain(std::span<const double> grad, std::span<const double> hess,
                 std::span<const uint32_t> rows, double G, double H, double lambda, double l1,
                 double mcw, std::size_t depth, uint64_t seed, uint64_t node_id) {
  // The key mixes node size, depth, node id and seed, so each node gets its own reproducible
  // bucketing.
  const uint64_t key0 = (uint64_t{rows.size()} * 0xbf58476d1ce4e5b9ULL) ^
                        (uint64_t{depth} * 0x9fb21c651e98df25ULL) ^
                        (node_id * 0xa24baed4963ee407ULL) ^ seed;
  double O = 0.0;
  for (int round = 0; round < 2; ++round) {
    // The second round re-keys the hash, giving a second, different partition of the rows; the
    // result is the best gain over both rounds.
    const uint64_t key = round == 0 ? key0 : key0 ^ 0x9e3779b97f4a7c15ULL;
    double bg[32] = {}, bh[32] = {};
    for (const uint32_t r : rows) {
      uint64_t m = key ^ (uint64_t{r} * 0xd6e8fd9d50d51735ULL);
      m ^= m >> 33;
      m *= 0xff51afd7ed558ccdULL;
      const std::size_t b = (m ^ (m >> 33)) % 32;
      bg[b] += grad[r];
      bh[b] += hess[r];
    }
    double Gc = 0.0, Hc = 0.0;
    // Prefixes end at bucket 30, so bucket 31 always lies on the right and there are 31 cut points
    // per round; both sides must reach mcw.
    for (std::size_t s = 0; s <= 30; ++s) {
      Gc += bg[s];
      Hc += bh[s];
      if (Hc >= mcw && H - Hc >= mcw) {
        const double g = plain_gain(Gc, Hc, G - Gc, H - Hc, G, H, lambda, l1);
        // O starts at 0, so the result is never negative, and non-finite gains are ignored.
        if (std::isfinite(g) && g > O) O = g;
      }
    }
  }
  return O;
}

double signal_gate(double I, double Q, const BinnedData& binned, std::span<const double> grad,
                   std::span<const double> hess, std::span<const uint32_t> rows, double G, double H,
                   double lambda, double l1, double mcw, std::span<const std::size_t> features,
                   std::size_t depth, uint64_t seed, uint64_t node_id) {
  const double gs = binned.signal_gate;
  if (!(I > 0.0) || rows.size() < 16 || !(gs > 0.0) || !(Q > 0.0) || !std::isfinite(Q)) return I;
  const uint64_t perm_seed =
      (node_id * 0x517cc1b727220a95ULL) ^ (uint64_t{depth} * 0x2545f4914f6cdd1dULL) ^ seed;
  double null = 0.0;
  if (!features.empty()) {
    std::vector<double> node_grad(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) node_grad[i] = grad[rows[i]];
    Rng rng(perm_seed);
    partial_shuffle(rng, std::span<double>(node_grad), node_grad.size());
    // The full gradient vector is copied, so rows outside the node keep their values and only the
    // node's rows receive shuffled ones.
    std::vector<double> permuted(grad.begin(), grad.end());
    for (std::size_t i = 0; i < rows.size(); ++i) permuted[rows[i]] = node_grad[i];
    // Starting at 1 keeps the scratch buffers non-empty even if every feature reports zero bins.
    std::size_t widest = 1;
    for (const std::size_t f : features) widest = std::max(widest, feature_bin_count(binned, f));
    std::vector<double> gbuf(widest, 0.0), hbuf(widest, 0.0);
    const SplitCandidate c = best_split(binned, permuted, hess, rows, features, G, H, lambda, l1,
                                        0.0, mcw, gbuf, hbuf, 0.0, perm_seed, 0.0, {}, 0.0, false);
    // A negative or non-finite noise gain counts as 0. With no features the noise gain stays 0,
    // and the gate always passes because Q > 0.
    if (std::isfinite(c.gain)) null = std::max(c.gain, 0.0);
  }
  // Example: gs = 0.5, null = 3 and Q = 1 give 1.5 > 1, so the split is rejected.
  return gs * null > Q ? kNegInf : I;
}

}  // namespace

// Linear scan in which the first match wins.
double gain_prior_value(const GainPrior& prior, uint64_t feature) {
  for (const auto& [key, value] : prior) {
    if (key == feature) return value;
  }
  return 0.0;
}

double split_pessimism_penalty(std::size_t depth, std::size_t max_depth, std::size_t n_rows,
                               double H, double H_root, std::size_t n_features,
                               const SplitCandidate& candidate, double HL, double HR,
                               double prior_value) {
  const KindConstants k = kind_constants(candidate);
  if (max_depth == 0 || n_rows < 3 || !(H > 0.0) || !std::isfinite(H)) return 0.0;
  // o is the depth progress capped at 1: depth 2 with max_depth 6 gives o = 0.5 and a depth
  // multiplier of 1.375. Dividing by sqrt(r) charges nodes holding a small share of the root's
  // hessian more.
  const double o = std::min(1.0, static_cast<double>(depth + 1) / static_cast<double>(max_depth));
  const double r = hessian_share(H, H_root);
  const double base = (1.5 * (o * o) + 1.0) *
                      (0.35 * std::log(static_cast<double>(std::max<std::size_t>(n_features, 2))) +
                       0.5 * std::log(static_cast<double>(std::max<std::size_t>(n_rows, 2)))) *
                      k.penalty_rate / std::sqrt(r);
  // A balanced split gives a factor of 1, and balance 0.25 gives 1.25. A child with no positive
  // hessian makes the penalty infinite, and it is returned without the prior scaling.
  const double factor = (HL > 0.0 && HR > 0.0 && H > 0.0)
                            ? 1.0 + 0.25 * (1.0 / std::sqrt(balance(HL, HR, H)) - 1.0)
                            : std::numeric_limits<double>::infinity();
  double pen = base * factor;
  if (pen > 0.0 && std::isfinite(pen)) {
    // The prior q is held in [0, 4]; q = 4 scales the penalty by about 0.53. At depth 2 or more, a
    // weak prior (q < 0.15) adds e: depth 3 gives 1.32.
    const double q = std::min(std::max(prior_value, 0.0), 4.0);
    const double d = static_cast<double>(depth);
    const double e = (depth >= 2 && q < 0.15) ? 1.0 + 0.08 * ((d - 1.0) * (d - 1.0)) : 1.0;
    pen = (1.0 / (0.22 * q + 1.0)) * pen * e;
  }
  return pen;
}

// delta = log1p(gain/penalty), held in [0, 4]; gain three times the penalty gives about 1.39. A
// missing or non-positive gain or penalty gives delta 0, which decays existing entries. The input
// is left untouched, and a modified copy is returned.
GainPrior update_gain_prior(const GainPrior& prior, uint64_t feature, double gain, double penalty) {
  double delta = 0.0;
  if (gain > 0.0 && penalty > 0.0) {
    delta = std::min(4.0, std::max(0.0, std::log1p(std::max(gain / (penalty + 1e-12), 0.0))));
  }
  GainPrior out = prior;
  const auto blend = [&](uint64_t key, double rate) {
    for (auto& entry : out) {
      if (entry.first == key) {
        // Exponential moving average: a zero delta on an entry of 2 at rate 0.35 leaves 1.3.
        entry.second = std::clamp(rate * delta + (1.0 - rate) * entry.second, 0.0, 4.0);
        return;
      }
    }
    // A missing key is added only for a positive delta, and it starts at delta itself rather than
    // a blend.
    if (delta > 0.0) out.emplace_back(key, delta);
  };
  blend(feature, 0.35);
  blend(kGainPriorGlobalKey, 0.25);
  return out;
}

double audit_blend_weight(std::size_t depth, std::size_t max_depth, double H, double H_root,
                          double HL, double HR, const SplitCandidate& candidate) {
  // A node with no positive hessian counts as maximally lopsided (s = 0.01), adding about 0.2 to
  // the weight.
  const double s = H > 0.0 ? std::sqrt(balance(HL, HR, H)) : 0.01;
  const double r = hessian_share(H, H_root);
  // Depth progress, a small hessian share, imbalance and non-numeric kind each raise the weight.
  // Example: depth 0 of 4, root-sized (r = 1), balanced, numeric gives 0.0625 + 0 + 0 + 0.0225 =
  // 0.085.
  const double w =
      0.25 * std::min(1.0, static_cast<double>(depth + 1) /
                               static_cast<double>(std::max<std::size_t>(max_depth, 1))) +
      0.25 * (1.0 - std::sqrt(r)) + 0.2 * (1.0 - s) + kind_constants(candidate).blend;
  return std::clamp(w, 0.0, 0.6);
}

double half_contrast_shrink(double gain, const BinnedData& binned, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> rows,
                            double lambda, double l1, double min_child_weight,
                            const SplitCandidate& candidate, std::size_t depth, uint64_t seed,
                            uint64_t node_id, bool enabled) {
  const double sp = binned.split_pessimism;
  if (!enabled || !(gain > 0.0) || rows.size() < 64 || !(sp > 0.0)) return gain;
  const uint64_t key =
      (uint64_t{depth} * 0x94d049bb133111ebULL) ^ seed ^ (node_id * 0xd2b74407b1ce6e93ULL);
  double Gt[2] = {0, 0}, Ht[2] = {0, 0}, Gl[2] = {0, 0}, Hl[2] = {0, 0};
  std::size_t cnt[2] = {0, 0};
  const CandidateRouter route(candidate, binned);
  for (const uint32_t r : rows) {
    const uint64_t o = uint64_t{r} * 0xd6e8fd9d50d51735ULL + key;
    // One bit of a hash of row and key assigns each row to one of two halves, reproducibly per
    // node.
    const std::size_t h = (o ^ (o >> 32)) & 1u;
    ++cnt[h];
    Gt[h] += grad[r];
    Ht[h] += hess[r];
    if (route.goes_left(r)) {
      Gl[h] += grad[r];
      Hl[h] += hess[r];
    }
  }
  double d[2];
  for (int h = 0; h < 2; ++h) {
    const double HR = Ht[h] - Hl[h];
    if (cnt[h] < 16 || !(Hl[h] >= min_child_weight) || !(HR >= min_child_weight)) return gain;
    // Each half's left and right leaf values are computed, and d is their contrast within that
    // half.
    const double vL = -soft_threshold(Gl[h], l1) / (Hl[h] + lambda);
    const double vR = -soft_threshold(Gt[h] - Gl[h], l1) / (HR + lambda);
    if (!std::isfinite(vL) || !std::isfinite(vR)) return gain;
    d[h] = vL - vR;
  }
  const double a0 = std::fabs(d[0]), a1 = std::fabs(d[1]);
  // A contrast below 1e-15 of a leaf value's unit (the gain unit's root) counts as none.
  const double tiny = 1e-15 * std::sqrt(binned.gain_unit);
  double K = 0.0;
  // K is the ratio of the smaller to the larger contrast when both halves agree in sign;
  // disagreement or a negligible contrast leaves K = 0 and the full shrink.
  if (a0 > tiny && a1 > tiny && (d[0] > 0.0) == (d[1] > 0.0)) {
    K = std::min(1.0, std::min(a0, a1) / std::max(a0, a1));
  }
  // The shrink cap is min(0.45, 2sp + 0.2). Example: sp = 0.05 gives a cap of 0.3, and d = (0.4,
  // 0.2) gives K = 0.5, so the gain becomes 0.85 of itself.
  return gain * (1.0 - (1.0 - K) * std::min(0.45, 2.0 * sp + 0.2));
}

GainRatio shrunk_gain_ratio(double G, double H, double S2, double n, double GL, double HL,
                            double S2L, double nL, double GR, double HR, double S2R, double nR,
                            double lambda, double l1, double mcw, double v_s) {
  // The default {false, 1} is returned for small nodes, when the shrink is off, for an empty or
  // under-weight child, and, below, for a non-positive or non-finite base.
  if (n < 8 || !(v_s > 0.0) || nR < 1 || nL < 1 || HL < mcw || HR < mcw) return {};
  const double tl = soft_threshold(GL, l1), tr = soft_threshold(GR, l1), tp = soft_threshold(G, l1);
  const double sl = tl * tl / (HL + lambda), sr = tr * tr / (HR + lambda),
               spar = tp * tp / (H + lambda);
  const double base = 0.5 * (sl + sr - spar);
  if (!(base > 0.0) || !std::isfinite(base)) return {};
  // c = (m² / (m² + var/cnt))^v_s is a signal share of the part's mean gradient, and 2c − c² pulls
  // it toward 1. Example: m = 1, variance 4, cnt = 4 and v_s = 1 give c = 0.5 and a factor of
  // 0.75. A part with fewer than 2 rows keeps a factor of 1.
  const auto factor = [&](double g, double s2, double cnt) {
    double c = 1.0;
    if (cnt >= 2) {
      const double m = g / cnt;
      const double q = m * m + std::max(s2 / cnt - m * m, 0.0) / cnt;
      if (q > 0.0 && std::isfinite(q)) c = std::pow(std::min(1.0, m * m / q), v_s);
    }
    const double cc = std::clamp(c, 0.0, 1.0);
    return std::clamp(2.0 * cc - cc * cc, 0.0, 1.0);
  };
  const double g2 =
      0.5 * (sl * factor(GL, S2L, nL) + sr * factor(GR, S2R, nR) - spar * factor(G, S2, n));
  if (!std::isfinite(g2)) return {};
  // The ratio is the reweighted gain over the plain gain, held in [0, 1].
  return {true, std::clamp(g2 / base, 0.0, 1.0)};
}

double adjusted_split_gain(bool adaptive, const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows, double G,
                           double H, double lambda, double l1, double min_child_weight,
                           const SplitCandidate& candidate, std::size_t depth,
                           std::size_t max_depth, double H_root,
                           std::span<const std::size_t> features, uint64_t seed, uint64_t node_id,
                           double prior_value, double leaf_var_shrink) {
  const double Q = candidate.gain;
  // A non-finite raw gain is rejected before any row is read.
  if (!std::isfinite(Q)) return kNegInf;
  const double mcw = min_child_weight;
  const double sp = binned.split_pessimism;
  const std::size_t n = rows.size();
  const double v_s = leaf_var_shrink;
  // The rows are read only under the adaptive policy, the variance shrink, split pessimism or the
  // signal gate, and checked only then: at the root the check is a pass over every row, which
  // the plain search would pay on its critical path for nothing. One check on the largest row:
  // the loop has no branch, so it runs in vector registers.
  if (adaptive || v_s > 0.0 || sp > 0.0 || binned.signal_gate > 0.0) {
    uint32_t highest = 0;
    for (const uint32_t r : rows) highest = std::max(highest, r);
    VARNOLT_CHECK(rows.empty() || highest < std::min(grad.size(), hess.size()),
                  "adjusted_split_gain: row beyond the gradient vectors");
  }
  // Searches that leave the left sums unrecorded (random thresholds, oblique splits) pay a walk of
  // the rows for HL, so it is taken only where a branch below reads it.
  double HL = std::numeric_limits<double>::quiet_NaN(), HR = HL;
  // HR is derived from the node total, not walked.
  const auto take_left_hessian = [&] {
    HL = left_hessian(candidate, binned, grad, hess, rows);
    HR = H - HL;
  };
  const auto audit_sum = [&]() {
    return split_audit_sum(binned, grad, hess, rows, G, H, candidate, lambda, l1, mcw, seed,
                           node_id, depth);
  };
  double I;
  if (adaptive) {
    take_left_hessian();
    if (!std::isfinite(HL) || !std::isfinite(HR) || HL < mcw || HR < mcw) return kNegInf;
    // The penalty counts degrees of freedom: charged in the gain unit.
    const double N = binned.gain_unit * split_pessimism_penalty(depth, max_depth, n, H, H_root,
                                                                features.size(), candidate, HL,
                                                                HR, prior_value);
    I = Q - N;
    if (v_s > 0.0 && I > 0.0 && Q > 0.0) {
      I *= variance_ratio(candidate, binned, grad, hess, rows, G, H, lambda, l1, mcw, v_s);
    }
    // A non-positive gain is returned as it stands, skipping the shrink, the audit and the signal
    // gate.
    if (I <= 0.0) return I;
    // Balance below 0.25 means the smaller child holds under about 6.7% of the hessian.
    const bool imbalanced = H <= 0.0 || balance(HL, HR, H) < 0.25;
    bool audit = false;
    if (depth >= 2 || is_non_numeric(candidate)) {
      I = half_contrast_shrink(I, binned, grad, hess, rows, lambda, l1, mcw, candidate, depth, seed,
                               node_id, true);
      audit = n >= 48;
    } else {
      I = half_contrast_shrink(I, binned, grad, hess, rows, lambda, l1, mcw, candidate, depth, seed,
                               node_id, imbalanced);
      audit = imbalanced && n >= 48;
    }
    if (audit) {
      const AuditSum a = audit_sum();
      if (a.ok) {
        const double w = audit_blend_weight(depth, max_depth, H, H_root, HL, HR, candidate);
        // min_keep_first lets the audit only lower I, blending it toward the audit sum minus the
        // penalty; a NaN blend keeps I.
        I = min_keep_first(I, w * (a.sum - N) + (1.0 - w) * I);
      }
    }
  } else {
    double A = Q;
    if (v_s > 0.0 && Q > 0.0) {
      A = Q * variance_ratio(candidate, binned, grad, hess, rows, G, H, lambda, l1, mcw, v_s);
    }
    double O = 0.0;
    if (A > 0.0 && sp > 0.0 && n >= 64 && H >= 2.0 * mcw) {
      O = null_gain(grad, hess, rows, G, H, lambda, l1, mcw, depth, seed, node_id);
    }
    // The share of noise gain removed is min(0.6, 5sp)·O, capped at 0.8A. Example: sp = 0.05, O =
    // 2 and A = 4 remove 0.5, leaving 3.5.
    I = (O > 0.0 && std::isfinite(O)) ? A - min_keep_first(std::min(0.6, 5.0 * sp) * O, 0.8 * A)
                                      : A;
    // The left hessian is walked only when a positive gain could still be shrunk.
    const bool read_left = I > 0.0 && sp > 0.0;
    if (read_left) take_left_hessian();
    const bool skip = !read_left || !std::isfinite(HL) || !std::isfinite(HR) || HR < mcw ||
                      HL < mcw;
    if (!skip) {
      // The imbalance threshold is 0.3 here, against 0.25 in adaptive mode.
      const bool imbalanced = H <= 0.0 || balance(HL, HR, H) < 0.3;
      bool audit = false;
      if (imbalanced || depth >= 2 || is_non_numeric(candidate)) {
        I = half_contrast_shrink(I, binned, grad, hess, rows, lambda, l1, mcw, candidate, depth,
                                 seed, node_id, true);
        audit = n >= 64;
      } else {
        // t is the noise gain's share of the raw gain, guarded against a zero Q: O = 1 with Q = 3
        // gives t ≈ 0.33, which enables the shrink and the audit.
        const double t = O / std::max(Q, 1e-12 * binned.gain_unit);
        I = half_contrast_shrink(I, binned, grad, hess, rows, lambda, l1, mcw, candidate, depth,
                                 seed, node_id, t > 0.25);
        audit = n >= 64 && t > 0.25;
      }
      if (audit) {
        const AuditSum a = audit_sum();
        if (a.ok) {
          const double w = audit_blend_weight(depth, max_depth, H, H_root, HL, HR, candidate);
          // The audit's pull is capped at 0.35 in plain mode, against 0.6 in adaptive mode.
          const double J = std::clamp(1.5 * sp + 0.45 * w, 0.0, 0.35);
          I = min_keep_first(I, J * a.sum + (1.0 - J) * I);
        }
      }
    }
  }
  // Both modes end here unless adaptive mode returned early.
  return signal_gate(I, Q, binned, grad, hess, rows, G, H, lambda, l1, mcw, features, depth, seed,
                     node_id);
}

}  // namespace varnolt
