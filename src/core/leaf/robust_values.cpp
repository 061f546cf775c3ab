// robust_values.cpp: the four robust leaf estimators and their common per-leaf bookkeeping.
#include "leaf/robust_values.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "leaf/newton_refit.hpp"
#include "leaf/node_rows.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/sort.hpp"

namespace varnolt {
namespace {

enum class Estimator : uint8_t { kClipped, kMedian, kAdaptive, kTrimmed, kNewton };

struct GradPair {
  double g;
  double h;
};

// Band scale of the median absolute deviation (consistent with a normal's standard deviation).
constexpr double kMadScale = 1.4826;
// Fewer positive-hessian rows than this: the deviation of the steps is too noisy to use.
constexpr std::size_t kMinRowsForDeviation = 8;
// From this many rows the leaves are estimated in parallel.
constexpr std::size_t kParallelLeafRows = 8192;

// Leaves of fewer than 10 rows weigh the L2 term up by 10 / n.
double count_shrink(double n) { return std::max(10.0 / n, 1.0); }

double step_of(const GradPair& p) { return -p.g / std::max(p.h, 1e-12); }

// Stores v in leaf i, blended toward the old value by n / (tau + n) when tau > 0.
void store_value(DecisionTree& tree, std::size_t i, double v, double tau, double n) {
  if (tau > 0.0) {
    const double a = n / (tau + n);
    tree.values[i] = a * v + (1.0 - a) * tree.values[i];
  } else {
    tree.values[i] = v;
  }
}

// With `bound`, the robust value v held between 0 and the leaf's Newton value w over the same rows:
// no farther than the Newton step and never against it, so that a leaf whose Newton value is 0
// (its rows already fitted) stays put however its per-row steps are spread. NaN passes.
double newton_bounded(double v, double w, bool bound) {
  if (!bound) return v;
  return clamp_nan_pass(v, std::fmin(0.0, w), std::fmax(0.0, w));
}

void sort_by_step(std::vector<WeightedStep>& list) {
  stable_sort_by(std::span<WeightedStep>(list),
                 [](const WeightedStep& a, const WeightedStep& b) { return a.step < b.step; });
}

// Weighted median absolute deviation around m; `scratch` is reused between leaves.
double median_abs_deviation(std::span<const WeightedStep> sorted, double m, double total,
                            std::vector<WeightedStep>& scratch) {
  sorted_abs_deviations(sorted, m, scratch);
  return weighted_median(scratch, total);
}

// The steps of the rows with a positive hessian, with their count k and sums G, H.
struct PositiveSteps {
  std::size_t k = 0;
  double g = 0.0;
  double h = 0.0;
};
PositiveSteps positive_steps(std::span<const GradPair> pairs, std::vector<WeightedStep>& list) {
  PositiveSteps out;
  list.clear();
  for (const GradPair& p : pairs) {
    if (!(p.h > 0.0)) continue;
    list.push_back({step_of(p), p.h});
    out.g += p.g;
    out.h += p.h;
  }
  out.k = list.size();
  return out;
}

struct Scratch {
  std::vector<GradPair> trimmed;
  std::vector<WeightedStep> steps;
  std::vector<WeightedStep> deviations;
};

void trimmed_leaf(DecisionTree& tree, std::size_t i, std::span<const GradPair> pairs,
                  double lambda, double tau, double trim_pct, bool bound, Scratch& s) {
  const std::size_t n = pairs.size();
  std::span<const GradPair> kept = pairs;
  if (n >= 10) {
    s.trimmed.assign(pairs.begin(), pairs.end());
    stable_sort_by(std::span<GradPair>(s.trimmed), [](const GradPair& a, const GradPair& b) {
      return std::abs(a.g) < std::abs(b.g);
    });
    // std::round rounds halves away from zero.
    const double want = std::round(static_cast<double>(n) * (1.0 - trim_pct));
    const std::size_t q = std::min(n, std::max<std::size_t>(1, saturating_cast<std::size_t>(want)));
    kept = std::span<const GradPair>(s.trimmed).first(q);
  }
  double g = 0.0, h = 0.0;
  for (const GradPair& p : kept) {
    g += p.g;
    h += p.h;
  }
  if (!(h > 0.0)) return;
  const double q = static_cast<double>(kept.size());
  double v = -g / (count_shrink(q) * lambda + h);
  if (bound) {
    double g_all = 0.0, h_all = 0.0;
    for (const GradPair& p : pairs) {
      g_all += p.g;
      h_all += p.h;
    }
    v = newton_bounded(v, -g_all / (count_shrink(static_cast<double>(n)) * lambda + h_all), true);
  }
  tree.node_h_sum[i] = h;
  tree.node_count[i] = static_cast<uint32_t>(n);
  store_value(tree, i, v, tau, q);
}

void median_leaf(DecisionTree& tree, std::size_t i, std::span<const GradPair> pairs,
                 double lambda, double tau, double weight, bool bound, Scratch& s) {
  double h = 0.0;
  for (const GradPair& p : pairs) h += p.h;
  if (!(h > 0.0)) return;
  s.steps.clear();
  double g = 0.0;
  for (const GradPair& p : pairs) {
    s.steps.push_back({step_of(p), p.h});
    g += p.g;
  }
  sort_by_step(s.steps);
  const double m = weighted_median(s.steps, h);
  const double n = static_cast<double>(pairs.size());
  const double d = count_shrink(n) * lambda + h;
  const double v = newton_bounded(weight * m * h / d - (1.0 - weight) * g / d, -g / d, bound);
  tree.node_h_sum[i] = h;
  tree.node_count[i] = static_cast<uint32_t>(pairs.size());
  store_value(tree, i, v, tau, n);
}

// spread_floor: the smallest robust spread of the steps, in the leaf values' units.
void clipped_leaf(DecisionTree& tree, std::size_t i, std::span<const GradPair> pairs,
                  double lambda, double tau, double clip, bool bound, double spread_floor,
                  Scratch& s) {
  const PositiveSteps ps = positive_steps(pairs, s.steps);
  if (ps.k == 0 || !(ps.h > 0.0)) return;
  sort_by_step(s.steps);
  const double m = weighted_median(s.steps, ps.h);
  double sum = -ps.g;
  if (ps.k >= kMinRowsForDeviation) {
    const double mad = median_abs_deviation(s.steps, m, ps.h, s.deviations);
    const double b = std::max(kMadScale * mad, spread_floor) * clip;
    sum = 0.0;
    for (const WeightedStep& w : s.steps) sum += clamp_nan_pass(w.step, m - b, m + b) * w.weight;
  }
  const double k = static_cast<double>(ps.k);
  const double d = ps.h + count_shrink(k) * lambda;
  tree.node_h_sum[i] = ps.h;
  tree.node_count[i] = static_cast<uint32_t>(pairs.size());
  store_value(tree, i, newton_bounded(sum / d, -ps.g / d, bound), tau, k);
}

void adaptive_leaf(DecisionTree& tree, std::size_t i, std::span<const GradPair> pairs,
                   double lambda, double tau, double kappa, bool bound, double spread_floor,
                   Scratch& s) {
  const PositiveSteps ps = positive_steps(pairs, s.steps);
  if (ps.k == 0 || !(ps.h > 0.0)) return;
  const double u0 = -ps.g / std::max(ps.h, 1e-12);
  sort_by_step(s.steps);
  const double m = weighted_median(s.steps, ps.h);
  double u = u0;
  if (ps.k >= kMinRowsForDeviation) {
    // The further the Newton value lies from the median in robust units, the more the median
    // counts; at z = kappa both count equally.
    const double mad = median_abs_deviation(s.steps, m, ps.h, s.deviations);
    const double sigma = std::max(kMadScale * mad, spread_floor);
    const double z = std::abs(u0 - m) / sigma;
    double a = z * z / (kappa * kappa + z * z);
    if (std::isnan(a)) {
      // Both squares underflowed to 0 (a kappa below about 1e-154, or the Newton value on the
      // median) or overflowed: the same share from the ratio, whose square stays in range.
      const double r = kappa / z;
      a = 1.0 / (1.0 + r * r);
    }
    u = newton_bounded((1.0 - a) * u0 + a * m, u0, bound);
  }
  const double k = static_cast<double>(ps.k);
  tree.node_h_sum[i] = ps.h;
  tree.node_count[i] = static_cast<uint32_t>(pairs.size());
  store_value(tree, i, u * ps.h / (count_shrink(k) * lambda + ps.h), tau, k);
}

Estimator choose_estimator(const RobustLeafOptions& o) {
  if (o.mad_clip > 0.0) return Estimator::kClipped;
  if (o.median || o.median_blend > 0.0) return Estimator::kMedian;
  if (o.adaptive_kappa > 0.0) return Estimator::kAdaptive;
  if (o.adaptive_kappa == 0.0 && o.trim_pct > 0.0) return Estimator::kTrimmed;
  return Estimator::kNewton;
}

}  // namespace

RobustLeafOptions robust_leaf_options(const VarnoltModel& model) {
  RobustLeafOptions o;
  o.trim_pct = model.leaf_trim_pct;
  o.median = model.leaf_median;
  o.median_blend = model.leaf_median_blend;
  o.mad_clip = model.leaf_mad_clip;
  o.adaptive_kappa = model.leaf_adaptive_blend_kappa;
  o.newton_bound = model.task != "regression";
  return o;
}

bool any_robust_option(const RobustLeafOptions& o) {
  return o.trim_pct > 0.0 || o.median || o.median_blend > 0.0 || o.mad_clip > 0.0 ||
         o.adaptive_kappa != 0.0;
}

void sorted_abs_deviations(std::span<const WeightedStep> sorted, double m,
                           std::vector<WeightedStep>& out) {
  out.clear();
  out.reserve(sorted.size());
  const bool any_nan = std::any_of(sorted.begin(), sorted.end(),
                                   [](const WeightedStep& w) { return std::isnan(w.step); });
  if (any_nan || !std::isfinite(m)) {
    // NaN keys have no order to exploit: the plain stable sort decides.
    for (const WeightedStep& w : sorted) out.push_back({std::abs(w.step - m), w.weight});
    sort_by_step(out);
    return;
  }
  // Steps up to m give deviations falling with the index, steps above m rising ones (rounding
  // is monotone), so the deviations are two sorted runs to merge. Equal deviations keep list
  // order, as the stable sort would: the lower part is walked backwards run by run of equal
  // deviations, each run forwards, and wins ties against the upper part.
  const std::size_t n = sorted.size();
  const std::size_t k = static_cast<std::size_t>(
      std::partition_point(sorted.begin(), sorted.end(),
                           [m](const WeightedStep& w) { return !(m < w.step); }) -
      sorted.begin());
  const auto dev = [&](std::size_t i) { return std::abs(sorted[i].step - m); };
  std::size_t lo_end = k;  // lower run: [lo_begin, lo_end), next to emit at lo_next
  std::size_t lo_begin = k, lo_next = k;
  const auto next_lower_run = [&] {
    lo_end = lo_begin;
    if (lo_end == 0) return;
    const double d = dev(lo_end - 1);
    lo_begin = lo_end - 1;
    while (lo_begin > 0 && dev(lo_begin - 1) == d) --lo_begin;
    lo_next = lo_begin;
  };
  next_lower_run();
  std::size_t hi = k;
  while (lo_next < lo_end || hi < n) {
    const bool take_lower = hi == n || (lo_next < lo_end && !(dev(hi) < dev(lo_next)));
    if (take_lower) {
      out.push_back({dev(lo_next), sorted[lo_next].weight});
      if (++lo_next == lo_end) next_lower_run();
    } else {
      out.push_back({dev(hi), sorted[hi].weight});
      ++hi;
    }
  }
}

double weighted_median(std::span<const WeightedStep> sorted, double total) {
  VARNOLT_CHECK(!sorted.empty(), "weighted_median of an empty list");
  const double half = total / 2.0;
  double running = 0.0;
  for (const WeightedStep& s : sorted) {
    running += s.weight;
    if (running >= half) return s.step;
  }
  return sorted.back().step;
}

void robust_leaf_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                        std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                        double tau, const RobustLeafOptions& options) {
  const Estimator estimator = choose_estimator(options);
  if (estimator == Estimator::kNewton) {
    newton_refit_leaves(tree, binned, g, h, rows, lambda, tau, 0.0);
    return;
  }
  const std::size_t n_nodes = tree.split_features.size();
  if (n_nodes == 0 || rows.empty()) return;
  VARNOLT_CHECK(tree.values.size() >= n_nodes && tree.node_h_sum.size() >= n_nodes &&
                    tree.node_count.size() >= n_nodes,
                "robust_leaf_values: per-node arrays shorter than the node count");
  const NodeRows grouped = group_rows_by_leaf(tree, binned, rows, std::min(g.size(), h.size()));
  std::vector<GradPair> pairs(rows.size());
  for (std::size_t p = 0; p < rows.size(); ++p) {
    pairs[p] = {g[grouped.rows[p]], h[grouped.rows[p]]};
  }

  std::vector<std::size_t> leaves;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    if (tree.split_features[i] == kLeafFeature && grouped.start[i + 1] > grouped.start[i]) {
      leaves.push_back(i);
    }
  }
  const bool bound = options.newton_bound;
  // 1e-6 of a leaf value's unit (the gain unit's root: a leaf value's square is in the gain unit
  // under squared error), so that rescaled labels clip alike.
  const double spread_floor = 1e-6 * std::sqrt(value_unit(binned));
  // Each leaf reads only its own rows and writes only its own entries, so leaves may run in
  // parallel without changing a bit of the result.
  const auto estimate = [&](std::size_t j, Scratch& scratch) {
    const std::size_t i = leaves[j];
    const std::size_t begin = grouped.start[i], end = grouped.start[i + 1];
    const std::span<const GradPair> leaf(pairs.data() + begin, end - begin);
    switch (estimator) {
      case Estimator::kClipped:
        clipped_leaf(tree, i, leaf, lambda, tau, options.mad_clip, bound, spread_floor, scratch);
        break;
      case Estimator::kMedian:
        median_leaf(tree, i, leaf, lambda, tau,
                    options.median ? 1.0 : std::min(options.median_blend, 1.0), bound, scratch);
        break;
      case Estimator::kAdaptive:
        adaptive_leaf(tree, i, leaf, lambda, tau, options.adaptive_kappa, bound, spread_floor,
                      scratch);
        break;
      case Estimator::kTrimmed:
        trimmed_leaf(tree, i, leaf, lambda, tau, options.trim_pct, bound, scratch);
        break;
      case Estimator::kNewton:
        break;
    }
  };
  if (rows.size() >= kParallelLeafRows && leaves.size() >= 2) {
    parallel_for(leaves.size(), [&](std::size_t j) {
      Scratch scratch;
      estimate(j, scratch);
    });
  } else {
    Scratch scratch;
    for (std::size_t j = 0; j < leaves.size(); ++j) estimate(j, scratch);
  }
}

}  // namespace varnolt
