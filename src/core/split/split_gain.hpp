// split_gain.hpp: the gain rules every split scan shares: the regularised Newton gain, the child
// weight and monotone tests, the variance, pessimism, contrast and missing-value penalties, the
// hashed jitter, and the smoothed boundary score of numeric threshold scans.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "data/binned_data.hpp"

namespace varnolt {

// L1 soft threshold; the identity when l1 <= 0. NaN passes through when l1 <= 0 and gives 0 inside
// the band otherwise.
inline double soft_threshold(double x, double l1) {
  if (!(l1 > 0.0)) return x;
  if (x > l1) return x - l1;
  if (x < -l1) return x + l1;
  return 0.0;
}

// Wrapping product of two counts, saturating at the largest value instead of wrapping: the
// penalties take logarithms of such products.
inline uint64_t saturating_mul_u64(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return ~uint64_t{0};
  return out;
}

// The jitter draw in [-1, 1) for boundary k of `feature`'s scan; missing_right selects the pass
// that sends missing rows right (odd keys).
uint64_t jitter_base(std::size_t feature, uint64_t seed);
double jitter_unit_from_key(uint64_t x);
inline double jitter_unit(std::size_t feature, uint64_t seed, uint64_t k, bool missing_right) {
  return jitter_unit_from_key(jitter_base(feature, seed) + 2 * k + (missing_right ? 1 : 0));
}

// The shrink towards the smaller child's hessian that split pessimism and the categorical audit
// apply: g * mh / max(mh + pen, 1e-12) - unit * c * pen. The factor is free of the labels' units
// (pen counts hessian); the charge c * pen, in 1 / hessian, is charged in the gain unit.
double pessimism_shrink(double g, double HL, double HR, double H, double lambda, double pen,
                        double unit);

// The variance term of `gain_penalty` gp in the gain unit: 0.5 gp unit (1 / (HL + lambda) +
// 1 / (HR + lambda) - 1 / (H + lambda)).
inline double variance_penalty(double gp, double unit, double HL, double HR, double H,
                               double lambda) {
  return 0.5 * gp * unit * (1.0 / (HL + lambda) + 1.0 / (HR + lambda) - 1.0 / (H + lambda));
}

// Shrinks a positive gain by how far the child values stand apart relative to their noise (the
// squared contrast over the gain unit `unit` against the threshold), and again for derived
// (appended, non-raw) columns. n_cand: the boundaries the scan considers.
double contrast_shrink(const BinnedData& binned, std::size_t feature, double g, double GL,
                       double HL, double GR, double HR, double lambda, double l1, uint64_t n_cand,
                       double unit);

// The missing-value penalty of every split of a node (hessian sum H) on a feature whose missing
// rows hold hessian Hm: 0 unless the node has rows on both sides of missingness (Hm and H - Hm
// above 1e-12); else scale * Hm / H. The split pays for the guess of the missing rows' side: one
// binary choice, worth one degree of freedom of the loss (the dispersion `scale`, the noise level
// of a gain, so that rescaled labels rescale it with every gain) for the share of the node it
// places. A charge that ignores the share (half a log of H in the same units) outweighs the late
// rounds' gains on every feature with a few missing rows and stops most trees.
inline double missing_split_penalty(double scale, double H, double Hm) {
  if (!(Hm > 1e-12) || !(H - Hm > 1e-12)) return 0.0;
  return scale * (Hm / H);
}
inline double missing_split_penalty(const BinnedData& binned, double H, double Hm) {
  return missing_split_penalty(binned.gain_unit, H, Hm);
}

// The loss's dispersion at a round's gradients: sum g^2 / sum h (the residual variance under
// squared error, about 1 for a calibrated logistic, Poisson or softmax model), summed in row
// order; 1 when it is not a finite positive value. The gain unit of BinnedData: a gain is in
// its units, and a leaf value's square under squared error.
double loss_dispersion(std::span<const double> grad, std::span<const double> hess);
// Whether some feature of the matrix has a missing row (only then does the penalty act).
bool any_missing_rows(const BinnedData& binned);

// The interval a node's value, and every value below it, must stay in under monotone
// constraints; unbounded everywhere without them.
struct ValueBounds {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool bounded() const {
    return lo > -std::numeric_limits<double>::infinity() ||
           hi < std::numeric_limits<double>::infinity();
  }
  double clamp(double v) const { return v < lo ? lo : (v > hi ? hi : v); }
};

// A child's share of the gain, t^2 / d for the value -t / d (t the soft-thresholded gradient
// sum, d the regularised hessian sum); when that value lies outside the bounds, the loss
// reduction the clamped value c gives instead: -(2 t c + d c^2).
inline double bounded_value_term(double t, double d, const ValueBounds& b) {
  const double v = -t / d;
  const double c = b.clamp(v);
  if (c == v || c != c) return t * t / d;
  return -(2.0 * t * c + d * c * c);
}

// What one scan of one feature fixes for all its evaluations.
struct GainRules {
  const BinnedData* binned = nullptr;
  std::size_t feature = 0;
  double G = 0.0, H = 0.0;  // node totals, missing rows included
  double lambda = 0.0, l1 = 0.0, gamma = 0.0, min_child_weight = 0.0;
  double gain_penalty = 0.0;
  double random_strength = 0.0;
  uint64_t jitter_base = 0;
  int8_t monotone = 0;       // numeric thresholds only
  bool categorical = false;  // enables the categorical audit shrink
  // The gain unit the strengths are charged in: the matrix's (make_gain_rules), or that of the
  // gradients a score of its own is taken from.
  double unit = 1.0;
  double parent_term = 0.0;  // T(G)^2 / (H + lambda)
  double missing_penalty = 0.0;
  // Set per boundary set (numeric scan, or one category order) by set_candidate_count.
  uint64_t n_cand = 1;
  double pessimism_pen = 0.0;
  double audit_pen = 0.0;
  // Set by set_value_bounds for a node with bounds: the order test and every value term take the
  // clamped values.
  bool bounded = false;
  ValueBounds bounds;
};

// Fills the per-scan constants; Hm is the feature's missing hessian sum in the node.
GainRules make_gain_rules(const BinnedData& binned, std::size_t feature, double G, double H,
                          double Hm, double lambda, double l1, double gamma,
                          double min_child_weight, double random_strength, uint64_t seed,
                          int8_t monotone, double gain_penalty, bool categorical);
void set_candidate_count(GainRules& rules, uint64_t n_cand);
// Gives the rules a node's value bounds (nothing changes for unbounded ones).
void set_value_bounds(GainRules& rules, const ValueBounds& bounds);

// The transforms after the Newton gain g (gamma taken), in this order: the variance penalty and
// the matrix's pessimism, categorical-audit and contrast shrinks, for sides (GL, HL), (GR, HR) of
// the node of hessian rules.H, charged in rules.unit. Reads binned, feature, categorical, lambda,
// l1, gain_penalty, H, unit and the candidate count's penalties.
double shape_split_gain(const GainRules& rules, double g, double GL, double HL, double GR,
                        double HR);
// Whether shape_split_gain can change some gain (else every gain keeps its bits).
bool split_gain_shaped(const GainRules& rules);

// Value of one proposed split after every rule (feasibility, monotone, Newton gain, variance,
// pessimism, categorical audit, contrast, missing penalty, jitter with key index k); NaN when the
// split is not a candidate (infeasible, monotone violation, or a non-finite result).
double evaluate_split(const GainRules& rules, double GL, double HL, double GR, double HR,
                      uint64_t k, bool missing_right);

// Smoothed score of a numeric boundary with value g, given the value of the next boundary of the
// same chain (has_next false for the last one).
inline double settle_boundary_score(double g, bool has_next, double next) {
  if (g <= 0.0) return g;
  if (!has_next) return 0.92 * g;
  // Both are above 0, so neither is NaN: std::min is fmin here, without fmin's library call.
  if (next > 0.0) return 0.75 * g + 0.25 * std::min(g, next);
  return 0.75 * g;
}

}  // namespace varnolt
