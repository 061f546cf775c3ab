// monotone_order.cpp: subtree output ranges, the bounds walk and the leaf clamps.
#include "tree/monotone_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace varnolt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

int8_t sign_of(std::span<const int8_t> monotone, uint32_t f) { return monotone_sign(monotone, f); }

// A code of feature f never exceeds this (a missing code adds nothing to a term).
double largest_code(const BinnedData& b, uint32_t f) {
  if (f == kNoFeature || f >= b.bin_edges.size()) return 0.0;
  return static_cast<double>(b.bin_edges[f].size() + 1);
}

// Range of what a product term slope * c1 * ... can add, each code in [0, its largest].
void widen(double slope, double largest, double& lo, double& hi) {
  const double v = slope * largest;
  if (!std::isfinite(v)) return;
  lo += std::min(v, 0.0);
  hi += std::max(v, 0.0);
}

// Drops the terms of leaf i that read a constrained feature, or all of them; returns whether a
// slope changed.
bool drop_terms(DecisionTree& t, std::size_t i, std::span<const int8_t> monotone, bool all) {
  bool changed = false;
  const auto drop = [&](double& slope, bool reads_constrained) {
    if ((all || reads_constrained) && slope != 0.0) {
      slope = 0.0;
      changed = true;
    }
  };
  const std::size_t k = t.ramp_k;
  for (std::size_t j = 0; k >= 1 && j < k; ++j) {
    const std::size_t at = i * k + j;
    if (at >= t.ramp_slopes.size() || at >= t.ramp_features.size()) break;
    drop(t.ramp_slopes[at], sign_of(monotone, t.ramp_features[at]) != 0);
  }
  if (i < t.leaf_pair_slopes.size() && 2 * i + 1 < t.leaf_pair_features.size()) {
    drop(t.leaf_pair_slopes[i], sign_of(monotone, t.leaf_pair_features[2 * i]) != 0 ||
                                    sign_of(monotone, t.leaf_pair_features[2 * i + 1]) != 0);
  }
  const std::size_t m = t.quad_n_interactions;
  for (std::size_t j = 0; m >= 1 && j < m && j < t.quad_pairs.size(); ++j) {
    const std::size_t at = i * m + j;
    if (at >= t.quad_slopes.size()) break;
    const auto [a, b] = t.quad_pairs[j];
    drop(t.quad_slopes[at], sign_of(monotone, static_cast<uint32_t>(a)) != 0 ||
                                sign_of(monotone, static_cast<uint32_t>(b)) != 0);
  }
  return changed;
}

// What the terms of leaf i can add to its value: [lo, hi], lo <= 0 <= hi.
void term_range(const DecisionTree& t, const BinnedData& b, std::size_t i, double& lo,
                double& hi) {
  lo = hi = 0.0;
  const std::size_t k = t.ramp_k;
  for (std::size_t j = 0; k >= 1 && j < k; ++j) {
    const std::size_t at = i * k + j;
    if (at >= t.ramp_slopes.size() || at >= t.ramp_features.size()) break;
    if (t.ramp_features[at] == kNoFeature) continue;
    widen(t.ramp_slopes[at], largest_code(b, t.ramp_features[at]), lo, hi);
  }
  if (i < t.leaf_pair_slopes.size() && 2 * i + 1 < t.leaf_pair_features.size()) {
    const uint32_t fa = t.leaf_pair_features[2 * i], fb = t.leaf_pair_features[2 * i + 1];
    if (fa != kNoFeature && fb != kNoFeature) {
      widen(t.leaf_pair_slopes[i], largest_code(b, fa) * largest_code(b, fb), lo, hi);
    }
  }
  const std::size_t m = t.quad_n_interactions;
  for (std::size_t j = 0; m >= 1 && j < m && j < t.quad_pairs.size(); ++j) {
    const std::size_t at = i * m + j;
    if (at >= t.quad_slopes.size()) break;
    const auto [fa, fb] = t.quad_pairs[j];
    widen(t.quad_slopes[at],
          largest_code(b, static_cast<uint32_t>(fa)) * largest_code(b, static_cast<uint32_t>(fb)),
          lo, hi);
  }
}

const CatLookup* table_of(const DecisionTree& t, std::size_t i) {
  return i < t.cat_lookups.size() && t.cat_lookups[i].has_value() ? &*t.cat_lookups[i] : nullptr;
}

// The order a split puts on its sides along the constrained features.
struct SideOrder {
  bool right_not_below = false;  // the right subtree may not output less than the left one
  bool left_not_below = false;
};

SideOrder side_order(const DecisionTree& t, std::size_t i, std::span<const int8_t> monotone) {
  SideOrder o;
  const uint32_t f = t.split_features[i];
  const auto require = [&](int sign) {
    if (sign > 0) o.right_not_below = true;
    if (sign < 0) o.left_not_below = true;
  };
  if (f == kMarginFeature) {
    require(1);
  } else if (i < t.is_oblique_split.size() && t.is_oblique_split[i]) {
    // A row goes left while w1 c1 + w2 c2 stays at or below the threshold: raising a feature with
    // a positive weight moves it right.
    for (std::size_t s = 0; s < 2; ++s) {
      const std::size_t at = 2 * i + s;
      if (at >= t.oblique_features.size() || at >= t.oblique_weights.size()) break;
      const int m = sign_of(monotone, t.oblique_features[at]);
      const float w = t.oblique_weights[at];
      if (m != 0 && w != 0.0f) require((w > 0.0f) == (m > 0) ? 1 : -1);
    }
  } else if (!(i < t.is_cat_split.size() && t.is_cat_split[i]) &&
             !(i < t.cat_pair_feat2.size() && t.cat_pair_feat2[i] != kNoFeature)) {
    require(sign_of(monotone, f));
  }
  return o;
}

double clamp_into(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Rounding room of sums whose parts are about `scale` in size: a leaf that was moved onto its bound
// reads back within it, so holding a held tree again changes nothing.
double slack(double scale) { return 1e-14 * scale; }

// v moved into [lo, hi] only when it lies outside by more than the rounding room.
double settle(double v, double lo, double hi, double scale) {
  if (v < lo - slack(scale)) return lo;
  if (v > hi + slack(scale)) return hi;
  return v;
}

}  // namespace

bool any_monotone_constraint(std::span<const int8_t> monotone) {
  return std::any_of(monotone.begin(), monotone.end(), [](int8_t m) { return m != 0; });
}

bool hold_monotone_order(DecisionTree& t, const BinnedData& binned,
                         std::span<const int8_t> monotone) {
  const std::size_t n = t.split_features.size();
  if (n == 0 || t.values.size() < n || t.left_children.size() < n || t.right_children.size() < n) {
    return false;
  }
  bool changed = false;
  const auto is_leaf = [&](std::size_t i) { return t.split_features[i] == kLeafFeature; };
  for (std::size_t i = 0; i < n; ++i) {
    if (is_leaf(i)) changed = drop_terms(t, i, monotone, false) || changed;
  }
  // Bottom-up (children follow their parents): each subtree's output range and its weighted mean.
  std::vector<double> out_lo(n), out_hi(n), term_lo(n, 0.0), term_hi(n, 0.0), scale(n, 0.0);
  std::vector<double> wsum(n, 0.0), wtot(n, 0.0), sum(n, 0.0), count(n, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    if (is_leaf(i)) {
      if (const CatLookup* table = table_of(t, i)) {
        double lo = table->default_value, hi = table->default_value;
        for (const double v : table->bin_values) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        out_lo[i] = lo;
        out_hi[i] = hi;
        scale[i] = std::max(std::fabs(lo), std::fabs(hi));
      } else {
        term_range(t, binned, i, term_lo[i], term_hi[i]);
        out_lo[i] = t.values[i] + term_lo[i];
        out_hi[i] = t.values[i] + term_hi[i];
        scale[i] = std::fabs(t.values[i]) + term_hi[i] - term_lo[i];
      }
      const double centre = 0.5 * (out_lo[i] + out_hi[i]);
      const double h = i < t.node_h_sum.size() && t.node_h_sum[i] > 0.0 ? t.node_h_sum[i] : 0.0;
      wsum[i] = h * centre;
      wtot[i] = h;
      sum[i] = centre;
      count[i] = 1.0;
      continue;
    }
    const uint32_t l = t.left_children[i], r = t.right_children[i];
    if (l >= n || r >= n || l <= i || r <= i) return changed;  // not a tree this walk can read
    out_lo[i] = std::min(out_lo[l], out_lo[r]);
    out_hi[i] = std::max(out_hi[l], out_hi[r]);
    scale[i] = std::max(scale[l], scale[r]);
    wsum[i] = wsum[l] + wsum[r];
    wtot[i] = wtot[l] + wtot[r];
    sum[i] = sum[l] + sum[r];
    count[i] = count[l] + count[r];
  }
  const auto mean_of = [&](std::size_t i) {
    return wtot[i] > 0.0 ? wsum[i] / wtot[i] : sum[i] / std::max(count[i], 1.0);
  };
  // Top-down: the bounds of every node.
  std::vector<double> lo(n, -kInf), hi(n, kInf);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_leaf(i)) continue;
    const uint32_t l = t.left_children[i], r = t.right_children[i];
    lo[l] = lo[r] = lo[i];
    hi[l] = hi[r] = hi[i];
    const SideOrder o = side_order(t, i, monotone);
    if (!o.right_not_below && !o.left_not_below) continue;
    // The side that must stay below, and the one that must stay above.
    const uint32_t below = o.right_not_below ? l : r;
    const uint32_t above = o.right_not_below ? r : l;
    const double a = clamp_into(out_hi[below], lo[i], hi[i]);
    const double b = clamp_into(out_lo[above], lo[i], hi[i]);
    // Sides that meet within rounding count as in order.
    const bool in_order = !(o.right_not_below && o.left_not_below) && a <= b + slack(scale[i]);
    const double mid = in_order
                     ? 0.5 * (a + b)
                     : 0.5 * (clamp_into(mean_of(below), lo[i], hi[i]) +
                              clamp_into(mean_of(above), lo[i], hi[i]));
    if (std::isnan(mid)) continue;
    if (o.right_not_below && o.left_not_below) {
      lo[l] = lo[r] = hi[l] = hi[r] = mid;
    } else {
      hi[below] = mid;
      lo[above] = mid;
    }
  }
  // Every leaf's output into its bounds.
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_leaf(i) || (lo[i] == -kInf && hi[i] == kInf)) continue;
    if (i < t.cat_lookups.size() && t.cat_lookups[i].has_value()) {
      CatLookup& table = *t.cat_lookups[i];
      for (double& v : table.bin_values) {
        const double c = settle(v, lo[i], hi[i], scale[i]);
        if (c != v && !std::isnan(v)) {
          v = c;
          changed = true;
        }
      }
      const double d = settle(table.default_value, lo[i], hi[i], scale[i]);
      if (d != table.default_value && !std::isnan(table.default_value)) {
        table.default_value = d;
        changed = true;
      }
      continue;
    }
    double tl = term_lo[i], th = term_hi[i];
    const double room = slack(std::fabs(t.values[i]) + th - tl);
    if (th - tl > hi[i] - lo[i] + room) {
      changed = drop_terms(t, i, monotone, true) || changed;
      tl = th = 0.0;
    }
    const double v = t.values[i];
    double c = v;
    if (v + tl < lo[i] - room) c = lo[i] - tl;
    if (c + th > hi[i] + room) c = hi[i] - th;
    if (c != v && !std::isnan(v)) {
      t.values[i] = c;
      changed = true;
    }
  }
  return changed;
}

}  // namespace varnolt
