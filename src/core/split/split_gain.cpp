// split_gain.cpp: the shared gain rules of the split scans.
#include "split/split_gain.hpp"

#include <algorithm>
#include <limits>

#include "platform/numeric.hpp"

namespace varnolt {

// Combines feature and seed into one 64-bit key base in wrapping arithmetic. Boundary k of a scan
// then draws key base + 2k, or base + 2k + 1 for the missing-right pass, so the two passes and all
// boundaries of one feature get distinct keys.
uint64_t jitter_base(std::size_t feature, uint64_t seed) {
  return 0x517cc1b727220a95ULL * (static_cast<uint64_t>(feature) + seed * 0x9e3779b97f4a7c15ULL);
}

// Mixes the key with xor-shifts and a multiply, then reads the bits as a signed 64-bit integer
// times 2^-63. The draw therefore lies in [-1, 1), negative exactly when the mixed top bit is set.
double jitter_unit_from_key(uint64_t x) {
  x ^= x >> 32;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 32;
  return static_cast<double>(static_cast<int64_t>(x)) * 0x1p-63;
}

// Worked example: HL = HR = 10, H = 20, lambda = 0, pen = 10 gives mh = 10 and a factor of 10 / 20
// = 0.5. Then c = 0.5 (0.1 + 0.1 - 0.05) = 0.075, so the result is 0.5 g - 0.75 unit.
double pessimism_shrink(double g, double HL, double HR, double H, double lambda, double pen,
                        double unit) {
  const double mh = nan_max(nan_min(HL, HR), 0.0);
  const double c =
      std::max(0.0, 0.5 * (1.0 / std::max(HL + lambda, 1e-12) + 1.0 / std::max(HR + lambda, 1e-12) -
                           1.0 / std::max(H + lambda, 1e-12)));
  return g * mh / std::max(mh + pen, 1e-12) - unit * c * pen;
}

// The gain comes back unchanged when the penalty is off or g is not a positive finite value. Once
// the shrink acts, the result is 0 or the scaled gain.
double contrast_shrink(const BinnedData& binned, std::size_t feature, double g, double GL,
                       double HL, double GR, double HR, double lambda, double l1, uint64_t n_cand,
                       double unit) {
  const double r = binned.split_contrast_penalty;
  if (!(r > 0.0) || !(g > 0.0) || !std::isfinite(g)) return g;
  const double vL = -soft_threshold(GL, l1) / (HL + lambda);
  const double vR = -soft_threshold(GR, l1) / (HR + lambda);
  const double d = vL - vR;
  // The contrast's square against the gain unit: a tiny one (1e-30 of the unit) counts as none.
  if (!std::isfinite(d) || d * d <= 1e-30 * unit) return 0.0;
  // z2 is the squared gap between the two child values over the sum of their inverse regularised
  // hessians, a squared z-score of the contrast.
  const double z2 = std::max(
      0.0,
      d * d /
          std::max(1.0 / std::max(HR + lambda, 1e-12) + 1.0 / std::max(HL + lambda, 1e-12), 1e-12));
  const uint64_t nf = std::max<uint64_t>(binned.n_features, 1);
  const double prod = static_cast<double>(saturating_mul_u64(n_cand, nf));
  // The threshold grows with the log of boundaries times features. For example, n_cand = 255 and 4
  // features give log 1020 ≈ 6.93, so thr ≈ 6.93 r unit.
  const double thr = std::max(std::log(std::max(2.0, prod)), 1.0) * r * unit;
  if (z2 <= thr) return 0.0;
  // The factor 1 - thr / z2 keeps half the gain at z2 = 2 thr and nearly all of it when z2 far
  // exceeds thr.
  g = g * std::min(1.0, std::max(0.0, 1.0 - thr / z2));
  if (g <= 0.0) return g;
  const uint64_t nr = binned.n_raw_features;
  if (nr >= 1 && nr < binned.n_features && feature >= nr) {
    // A derived column competes with every raw pair it could have been built from.
    const uint64_t q = std::max<uint64_t>(nr, 2);
    // P counts the unordered raw pairs, saturating when q (q - 1) overflows. For example, nr = 10
    // gives P = 45 and L = log 45 ≈ 3.81.
    const uint64_t P =
        saturating_mul_u64(q, q - 1) == ~uint64_t{0} ? ~uint64_t{0} : q * (q - 1) / 2;
    const double s = std::max(binned.split_pessimism, 0.1 * r);
    if (s <= 0.0) return g;
    const double L = P >= 3 ? std::log(static_cast<double>(P)) : std::log(2.0);
    const double mh = nan_max(nan_min(HL, HR), 0.0);
    return g * mh / std::max(std::max(L, 1.0) * s + mh, 1e-12);
  }
  return g;
}

// An empty input or a zero hessian sum gives 0 / 0 or inf, and the check then returns 1.
double loss_dispersion(std::span<const double> grad, std::span<const double> hess) {
  const std::size_t n = std::min(grad.size(), hess.size());
  double gg = 0.0, hh = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    gg += grad[i] * grad[i];
    hh += hess[i];
  }
  const double d = gg / hh;
  return std::isfinite(d) && d > 0.0 ? d : 1.0;
}

bool any_missing_rows(const BinnedData& binned) {
  for (const bool m : binned.feature_has_missing) {
    if (m) return true;
  }
  return false;
}

// Starts the rules with a candidate count of 1. Callers then call set_candidate_count for each
// boundary set and set_value_bounds for a bounded node before evaluate_split.
GainRules make_gain_rules(const BinnedData& binned, std::size_t feature, double G, double H,
                          double Hm, double lambda, double l1, double gamma,
                          double min_child_weight, double random_strength, uint64_t seed,
                          int8_t monotone, double gain_penalty, bool categorical) {
  GainRules r;
  r.binned = &binned;
  r.feature = feature;
  r.G = G;
  r.H = H;
  r.lambda = lambda;
  r.l1 = l1;
  r.gamma = gamma;
  r.min_child_weight = min_child_weight;
  r.gain_penalty = gain_penalty;
  r.random_strength = random_strength;
  r.jitter_base = jitter_base(feature, seed);
  r.monotone = monotone;
  r.categorical = categorical;
  r.unit = binned.gain_unit;
  const double tg = soft_threshold(G, l1);
  r.parent_term = tg * tg / (H + lambda);
  r.missing_penalty = missing_split_penalty(binned, H, Hm);
  set_candidate_count(r, 1);
  return r;
}

// pessimism_pen counts features times candidates, while audit_pen counts candidates only. Both
// logs are floored at log 2.
void set_candidate_count(GainRules& r, uint64_t n_cand) {
  r.n_cand = n_cand;
  const BinnedData& b = *r.binned;
  const uint64_t nf = std::max<uint64_t>(b.n_features, 1);
  const double prod = static_cast<double>(saturating_mul_u64(nf, std::max<uint64_t>(n_cand, 1)));
  r.pessimism_pen = b.split_pessimism * std::log(std::max(2.0, prod));
  r.audit_pen = b.cat_audit_strength * std::log(std::max(2.0, static_cast<double>(n_cand)));
}

// Reads G, H, lambda and l1, so this must follow make_gain_rules. It replaces the parent term with
// its clamped form.
void set_value_bounds(GainRules& r, const ValueBounds& bounds) {
  if (!bounds.bounded()) return;
  r.bounded = true;
  r.bounds = bounds;
  r.parent_term = bounded_value_term(soft_threshold(r.G, r.l1), r.H + r.lambda, bounds);
}

double shape_split_gain(const GainRules& r, double g, double GL, double HL, double GR,
                        double HR) {
  const double lambda = r.lambda;
  const BinnedData& b = *r.binned;
  if (r.gain_penalty > 0.0) g -= variance_penalty(r.gain_penalty, r.unit, HL, HR, r.H, lambda);
  if (b.split_pessimism > 0.0 && g > 0.0 && std::isfinite(g)) {
    g = pessimism_shrink(g, HL, HR, r.H, lambda, r.pessimism_pen, r.unit);
  }
  if (r.categorical && b.cat_audit_strength > 0.0 && g > 0.0 && std::isfinite(g)) {
    g = pessimism_shrink(g, HL, HR, r.H, lambda, r.audit_pen, r.unit);
  }
  if (b.split_contrast_penalty > 0.0) {
    // Categorical scans charge at least one candidate even when the count is 0.
    const uint64_t nc = r.categorical ? std::max<uint64_t>(r.n_cand, 1) : r.n_cand;
    g = contrast_shrink(b, r.feature, g, GL, HL, GR, HR, lambda, r.l1, nc, r.unit);
  }
  return g;
}

bool split_gain_shaped(const GainRules& r) {
  const BinnedData& b = *r.binned;
  return r.gain_penalty > 0.0 || b.split_pessimism > 0.0 ||
         (r.categorical && b.cat_audit_strength > 0.0) || b.split_contrast_penalty > 0.0;
}

double evaluate_split(const GainRules& r, double GL, double HL, double GR, double HR, uint64_t k,
                      bool missing_right) {
  constexpr double kSkip = std::numeric_limits<double>::quiet_NaN();
  const double mcw = r.min_child_weight;
  // Written as a negated comparison so that NaN hessians are rejected too.
  if (!(HL >= mcw) || !(HR >= mcw)) return kSkip;
  const double lambda = r.lambda;
  // The order test uses child values from the unthresholded gradient sums.
  if (r.monotone != 0) {
    double vL = -GL / (HL + lambda);
    double vR = -GR / (HR + lambda);
    if (r.bounded) {
      vL = r.bounds.clamp(vL);
      vR = r.bounds.clamp(vR);
    }
    if (r.monotone > 0 ? !(vR >= vL) : !(vL >= vR)) return kSkip;
  }
  const double tl = soft_threshold(GL, r.l1);
  const double tr = soft_threshold(GR, r.l1);
  double g = r.bounded ? 0.5 * (bounded_value_term(tl, HL + lambda, r.bounds) +
                                bounded_value_term(tr, HR + lambda, r.bounds) - r.parent_term) -
                             r.gamma
                       : 0.5 * (tl * tl / (HL + lambda) + tr * tr / (HR + lambda) - r.parent_term) -
                             r.gamma;
  g = shape_split_gain(r, g, GL, HL, GR, HR);
  g -= r.missing_penalty;
  // Only positive gains are jittered. The key matches jitter_unit in the header, so both give the
  // same draw for a boundary.
  if (r.random_strength > 0.0 && g > 0.0) {
    g *= 1.0 +
         r.random_strength * jitter_unit_from_key(r.jitter_base + 2 * k + (missing_right ? 1 : 0));
  }
  if (!std::isfinite(g)) return kSkip;
  return g;
}

}  // namespace varnolt
