// candidate_scoring.cpp: correlation, thresholds, the holdout stump, quantile clipping and the Walsh
// sign basis of the derived-feature search.
#include "derive/candidate_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/failure.hpp"
#include "platform/sort.hpp"

namespace varnolt {
namespace {

// Scores single columns against a target and places thresholds on them, skipping non-finite values
// throughout. best_single_threshold and stump_holdout_gain share one path: sorted_finite_pairs
// orders the finite pairs by x, scan_splits walks the prefixes with a running left sum so each
// split scores in constant time, and midpoint turns the winning prefix length into a threshold
// halfway between the last left x and the first right x. walsh_sign_basis builds on
// best_single_threshold, falling back to the median, to turn columns into ±1 sign columns.
// finite_corr and clip_to_quantiles stand alone.
struct XY {
  double x;
  double y;
};

// The finite pairs among the first min(len) positions, sorted by x ascending; equal x keep their
// position order.
std::vector<XY> sorted_finite_pairs(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  std::vector<XY> pairs;
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(x[i]) && std::isfinite(y[i])) pairs.push_back({x[i], y[i]});
  }
  // The sort is stable so that equal x keep their input order, which makes the left sums
  // reproducible down to rounding.
  stable_sort_by(pairs, [](const XY& a, const XY& b) { return a.x < b.x; });
  return pairs;
}

// The winning prefix of scan_splits: n_left pairs on the left, its score, and their y sum, which
// stump_holdout_gain uses for the leaf means.
struct BestSplit {
  std::size_t n_left = 0;  // 0: none found
  double score = 0.0;
  double left_sum = 0.0;
};

// Scans nL = min_side .. n - min_side over distinct neighbouring x; keeps a split only when its
// score (SL^2/nL + SR^2/nR + offset) is strictly above the best so far, which starts at 0.
BestSplit scan_splits(const std::vector<XY>& pairs, std::size_t min_side, double total,
                      double offset) {
  BestSplit best;
  const std::size_t n = pairs.size();
  double left = 0.0;
  for (std::size_t nl = 1; nl < n; ++nl) {
    // The left sum takes in pairs[nl - 1] before the side and tie checks, so it stays correct for
    // the splits those checks skip.
    left += pairs[nl - 1].y;
    const std::size_t nr = n - nl;
    if (nl < min_side || nr < min_side) continue;
    // A cut between equal x cannot be expressed as a threshold, because the midpoint would equal
    // both values.
    if (pairs[nl - 1].x == pairs[nl].x) continue;
    const double right = total - left;
    // With offset 0 this is SL^2/nL + SR^2/nR, and with offset -S^2/n it is the explained sum of
    // squares. For example, y = 1, 1, -1, -1 split 2/2 with offset 0 gives 4/2 + 4/2 = 4.
    const double score = left * left / static_cast<double>(nl) +
                         right * right / static_cast<double>(nr) + offset;
    // Strict > keeps the first, lowest-x split among equal scores, and a score of 0 or less never
    // replaces the empty start.
    if (score > best.score) best = {nl, score, left};
  }
  return best;
}

// Needs 0 < n_left < pairs.size(). scan_splits guarantees that the two x around the cut differ.
double midpoint(const std::vector<XY>& pairs, std::size_t n_left) {
  return (pairs[n_left - 1].x + pairs[n_left].x) * 0.5;
}

}  // namespace

double finite_corr(std::span<const double> x, std::span<const double> y) {
  const std::size_t len = std::min(x.size(), y.size());
  double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const double a = x[i], b = y[i];
    if (!std::isfinite(a) || !std::isfinite(b)) continue;
    sx += a;
    sy += b;
    sxx += a * a;
    syy += b * b;
    sxy += a * b;
    ++n;
  }
  if (n < 2) return 0.0;
  const double k = static_cast<double>(n);
  const double mx = sx / k, my = sy / k;
  // Population variances from E[x^2] - mean^2 can round below zero. The floor keeps the square
  // root and the division defined, including for constant columns.
  const double vx = std::max(sxx / k - mx * mx, 1e-12);
  const double vy = std::max(syy / k - my * my, 1e-12);
  return (sxy / k - mx * my) / std::sqrt(vx * vy);
}

std::optional<double> best_single_threshold(std::span<const double> x, std::span<const double> y) {
  const std::vector<XY> pairs = sorted_finite_pairs(x, y);
  // Below 32 pairs, no split can leave 16 on each side.
  if (pairs.size() < 32) return std::nullopt;
  double total = 0.0;
  for (const XY& p : pairs) total += p.y;
  const BestSplit best = scan_splits(pairs, 16, total, 0.0);
  if (best.n_left == 0) return std::nullopt;
  return midpoint(pairs, best.n_left);
}

std::optional<StumpGain> stump_holdout_gain(std::span<const double> x_train,
                                            std::span<const double> y_train,
                                            std::span<const double> x_eval,
                                            std::span<const double> y_eval) {
  const std::vector<XY> pairs = sorted_finite_pairs(x_train, y_train);
  const std::size_t n = pairs.size();
  // n/20 is clamped to [8, 64]. For example, n = 100 gives 8, n = 400 gives 20, and n = 2000 gives
  // 64.
  const std::size_t min_leaf = std::min<std::size_t>(std::max<std::size_t>(n / 20, 8), 64);
  if (n < 2 * min_leaf) return std::nullopt;
  double s = 0.0, q = 0.0;
  for (const XY& p : pairs) {
    s += p.y;
    q += p.y * p.y;
  }
  const double nd = static_cast<double>(n);
  // The total sum of squares about the training mean. A near-constant y has nothing to explain.
  const double sst = q - s * s / nd;
  if (sst <= 1e-12) return std::nullopt;
  // The offset -S^2/n makes each score the variance the split explains, so best.score / sst is the
  // share that becomes train_gain.
  const BestSplit best = scan_splits(pairs, min_leaf, s, -s * s / nd);
  if (best.n_left == 0) return std::nullopt;
  const double threshold = midpoint(pairs, best.n_left);
  const double mean_left = best.left_sum / static_cast<double>(best.n_left);
  const double mean_right = (s - best.left_sum) / static_cast<double>(n - best.n_left);

  const std::size_t m = std::min(x_eval.size(), y_eval.size());
  double sse = 0.0, syy = 0.0;
  std::size_t counted = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double yv = y_eval[i];
    if (!std::isfinite(yv)) continue;
    const double xv = x_eval[i];
    // Equal x go left, the same side rule as the Walsh signs.
    const double p = !std::isfinite(xv) ? 0.0 : (xv > threshold ? mean_right : mean_left);
    sse += (yv - p) * (yv - p);
    // syy is taken about 0, not about the mean, so eval_gain compares against predicting 0 and is
    // negative when the stump does worse.
    syy += yv * yv;
    ++counted;
  }
  if (counted < 2 || syy <= 1e-12) return std::nullopt;
  return StumpGain{best.score / std::max(sst, 1e-12), (syy - sse) / syy};
}

std::vector<double> clip_to_quantiles(std::span<const double> v) {
  std::vector<double> finite;
  for (const double x : v) {
    if (std::isfinite(x)) finite.push_back(x);
  }
  // The output keeps every position of v; only the quantiles come from the finite values.
  std::vector<double> out(v.begin(), v.end());
  for (double& x : out) {
    if (!std::isfinite(x)) x = 0.0;
  }
  const std::size_t n = finite.size();
  if (n < 2) return out;
  std::sort(finite.begin(), finite.end());  // finite values only: a strict weak order
  const double last = static_cast<double>(n - 1);
  // For example, n = 1001 gives finite[1] and finite[999]. Any n below 1001 gives index 0 here, so
  // the low end is then not clipped.
  const double lo = finite[static_cast<std::size_t>(0.001 * last)];
  const double hi = finite[static_cast<std::size_t>(0.999 * last)];
  for (std::size_t i = 0; i < out.size(); ++i) {
    // This tests the input rather than out, so the 0 written for a non-finite entry is never
    // clamped.
    if (!std::isfinite(v[i])) continue;
    if (out[i] < lo) {
      out[i] = lo;
    } else if (out[i] > hi) {
      out[i] = hi;
    }
  }
  return out;
}

std::vector<WalshBasisEntry> walsh_sign_basis(std::span<const std::size_t> features,
                                              std::span<const std::vector<double>> columns,
                                              std::span<const double> y) {
  std::vector<WalshBasisEntry> basis;
  for (const std::size_t f : features) {
    VARNOLT_CHECK(f < columns.size(), "walsh_sign_basis: feature " + std::to_string(f) +
                                          " past " + std::to_string(columns.size()) + " columns");
    const std::vector<double>& x = columns[f];
    std::optional<double> t = best_single_threshold(x, y);
    // No usable split, so the median of the finite values serves as the threshold instead.
    if (!t) {
      std::vector<double> finite;
      for (const double v : x) {
        if (std::isfinite(v)) finite.push_back(v);
      }
      const std::size_t k = finite.size();
      if (k < 2) continue;
      std::sort(finite.begin(), finite.end());
      const double median =
          k % 2 == 1 ? finite[k / 2] : (finite[k / 2 - 1] + finite[k / 2]) * 0.5;
      // The sum of two large finite middle values can overflow to infinity, which drops the
      // column.
      if (!std::isfinite(median)) continue;
      t = median;
    }
    WalshBasisEntry e{f, *t, std::vector<double>(x.size())};
    for (std::size_t r = 0; r < x.size(); ++r) {
      // NaN signs carry through every sign product formed from them.
      e.signs[r] = !std::isfinite(x[r]) ? std::numeric_limits<double>::quiet_NaN()
                                        : (x[r] > *t ? 1.0 : -1.0);
    }
    basis.push_back(std::move(e));
  }
  return basis;
}

}  // namespace varnolt
