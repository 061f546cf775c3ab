// conditioning.cpp: the gradient conditioning steps of a boosting round and the out-of-bag
// bookkeeping. Sums run serially in row order; only work that writes one value per row (leaf
// routing, the blended margins) is spread over the pool, so the thread count never changes a bit.
#include "boost/conditioning.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "boost/objectives.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/sort.hpp"
#include "tree/leaf_ids.hpp"

namespace varnolt {
namespace {

// Row loops that write only their own row go to the pool from 4,096 rows on.
template <class Body>
void for_rows(std::size_t n, Body&& body) {
  if (n < 4096) {
    body(std::size_t{0}, n);
    return;
  }
  for_each_chunk(n, 1024, [&](std::size_t begin, std::size_t end, std::size_t) {
    body(begin, end);
  });
}

enum class FocusHessian : uint8_t { kUnit, kCurvature, kSameAsGradient };

FocusHessian focus_hessian_mode(const std::string& mode) {
  if (mode == "raw" || mode == "none" || mode == "gradient_only") return FocusHessian::kUnit;
  if (mode == "true" || mode == "curvature") return FocusHessian::kCurvature;
  return FocusHessian::kSameAsGradient;
}

bool focus_task(const VarnoltModel& model) {
  return model.task == "regression" || model.task == "binary";
}

bool in_bitset(std::span<const uint64_t> bits, std::size_t row) {
  return ((bits[row >> 6] >> (row & 63)) & 1) != 0;
}

}  // namespace

bool out_of_bag_enabled(const VarnoltModel& model) {
  return model.ordered_boost && model.subsample_rate < 1.0;
}

void setup_conditioning(ConditioningState& state, const VarnoltModel& model,
                        std::span<const double> start_margins) {
  const std::size_t n = start_margins.size();
  state = ConditioningState{};
  if (model.grad_momentum > 0.0) {
    state.momentum_grad.assign(n, 0.0);
    state.momentum_hess.assign(n, 0.0);
  }
  if (model.adam_beta2 > 0.0) state.adam_v.assign(n, 0.0);
  if (out_of_bag_enabled(model)) {
    OutOfBagState& oob = state.oob.emplace();
    oob.sum.assign(n, 0.0);
    oob.sum_sq.assign(n, 0.0);
    oob.count.assign(n, 0);
    oob.all_sum.assign(n, 0.0);
    oob.all_sum_sq.assign(n, 0.0);
    oob.blended.assign(n, model.base_score);
    // The estimates are offsets from where each row started (init_score, the vertical prior or
    // base_score): adding base_score alone would drop a row's own offset and pull the blended
    // margins away from the model.
    oob.start_margins.assign(start_margins.begin(), start_margins.end());
  }
}

bool blend_out_of_bag_margins(OutOfBagState& state, const VarnoltModel& model,
                              std::span<const double> margins, std::size_t n_trees,
                              uint64_t round, uint64_t n_rounds) {
  if (n_trees < 2) return false;
  const std::size_t n = margins.size();
  VARNOLT_CHECK(state.sum.size() == n && state.count.size() == n && state.blended.size() == n &&
                    state.all_sum.size() == n && state.all_sum_sq.size() == n,
                "out-of-bag buffers do not match the training rows");
  const double t = static_cast<double>(n_trees);
  const double base = model.base_score;

  // 1. Scale: the median deviation of the full-ensemble estimates from the base score.
  std::vector<double> deviations;
  for (std::size_t i = 0; i < n; ++i) {
    if (state.count[i] >= 2) {
      deviations.push_back(std::fabs((t / static_cast<double>(state.count[i])) * state.sum[i] -
                                     base));
    }
  }
  double s2 = 0.25;
  if (!deviations.empty()) {
    // Any ascending order puts the same value at the middle; selection does it in linear time.
    // A NaN breaks selection's ordering, and then only the stable sort's order defines it.
    const auto mid = deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 2);
    if (std::any_of(deviations.begin(), deviations.end(), [](double v) { return std::isnan(v); })) {
      stable_sort_by(deviations, [](double a, double b) { return a < b; });
    } else {
      std::nth_element(deviations.begin(), mid, deviations.end());
    }
    const double s = nan_max(*mid, 1e-6) * 0.5;
    s2 = s * s;
  }
  // 2. The blend grows from 0 to 1 over the run.
  const double w_round =
      (1.0 - std::cos(std::numbers::pi * static_cast<double>(round) /
                      static_cast<double>(n_rounds))) /
      2.0;
  // 3. Rows with many out-of-bag trees and a steady estimate move furthest toward it. The
  // logistic factor depends on the count alone (at most one per tree), so it is a table.
  std::vector<double> count_factor(n_trees + 1);
  for (std::size_t j = 0; j <= n_trees; ++j) {
    count_factor[j] = 1.0 / (std::exp((static_cast<double>(j) - 3.0) * -0.5) + 1.0);
  }
  // Each row writes only its own blended margin.
  for_rows(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t j = state.count[i];
      if (j == 0) {
        state.blended[i] = margins[i];
        continue;
      }
      const double jd = static_cast<double>(j);
      const double estimate = (t / jd) * state.sum[i] + state.start_margins[i];
      // The spread that matters is the estimate's: t times the mean of j of the row's t tree
      // outputs. The spread of the j outputs themselves shrinks as trees get smaller, and misses
      // the large early trees a row happened to be fitted on, while the estimate scaled up from
      // them stays as far off as it was; trusted at full weight late in the run, it let the
      // model run away from its own labels. Over j of t outputs drawn without replacement, with
      // population variance v: Var(t x mean) = t^2 v / j x (t - j) / (t - 1).
      double var = (t * state.all_sum_sq[i] - state.all_sum[i] * state.all_sum[i]) * (t - jd) /
                   (jd * (t - 1.0));
      if (!(var >= 0.0)) var = 0.0;
      const double w = w_round * (1.0 / (var / s2 + 1.0)) *
                       (j <= n_trees ? count_factor[j] : 1.0 / (std::exp((jd - 3.0) * -0.5) + 1.0));
      state.blended[i] = estimate * w + (1.0 - w) * margins[i];
    }
  });
  return true;
}

void apply_momentum(std::span<double> grad, std::span<double> hess, std::vector<double>& prev_grad,
                    std::vector<double>& prev_hess, double m, uint64_t round) {
  const std::size_t n = grad.size();
  VARNOLT_CHECK(hess.size() == n && prev_grad.size() == n && prev_hess.size() == n,
                "momentum buffers do not match the gradients");
  if (round > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      grad[i] = (1.0 - m) * grad[i] + m * prev_grad[i];
      hess[i] = (1.0 - m) * hess[i] + m * prev_hess[i];
    }
  }
  std::copy(grad.begin(), grad.end(), prev_grad.begin());
  std::copy(hess.begin(), hess.end(), prev_hess.begin());
}

void apply_adam(std::span<double> grad, std::span<double> hess, std::vector<double>& v,
                double beta2, double eps) {
  const std::size_t n = grad.size();
  if (n == 0) return;
  VARNOLT_CHECK(hess.size() == n && v.size() == n, "Adam buffer does not match the gradients");
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = beta2 * v[i] + (1.0 - beta2) * (grad[i] * grad[i]);  // the square, then its weight
    total += v[i];
  }
  const double mean = total / static_cast<double>(n);
  const double eps2 = eps * eps;
  // Written so that a NaN mean takes the floor.
  const double c = mean > eps2 ? std::sqrt(mean) : std::sqrt(eps2);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = c / (eps + std::sqrt(v[i]));
    grad[i] *= u;
    hess[i] *= u;
  }
}

void orthogonalise_gradients(std::span<double> grad, std::span<const DecisionTree> window,
                             const BinnedData& binned, double alpha) {
  if (window.empty()) return;
  const std::size_t n = grad.size();
  VARNOLT_CHECK(n <= binned.n_rows, "gradients longer than the training rows");
  const double a = alpha / static_cast<double>(window.size());
  std::vector<uint32_t> all_rows(n);
  for (std::size_t i = 0; i < n; ++i) all_rows[i] = static_cast<uint32_t>(i);
  std::vector<uint32_t> leaf(n);
  std::vector<double> sums;
  std::vector<uint64_t> counts;
  for (const DecisionTree& tree : window) {
    const std::size_t nodes = tree.values.size();
    if (nodes < 2) continue;
    training_leaf_ids(tree, binned, all_rows, leaf);
    sums.assign(nodes, 0.0);
    counts.assign(nodes, 0);
    for (std::size_t i = 0; i < n; ++i) {
      VARNOLT_CHECK(leaf[i] < nodes, "leaf index beyond the tree");
      sums[leaf[i]] += grad[i];
      counts[leaf[i]] += 1;
    }
    for (std::size_t j = 0; j < nodes; ++j) {
      sums[j] = counts[j] > 0 ? sums[j] / static_cast<double>(counts[j]) : 0.0;
    }
    // The next window tree sees the gradients this one already adjusted.
    for (std::size_t i = 0; i < n; ++i) grad[i] -= a * sums[leaf[i]];
  }
}

void clip_gradients(std::span<double> grad, double c) {
  for (double& g : grad) g = clamp_nan_pass(g, -c, c);
}

void reweight_residual_focus(const VarnoltModel& model, std::span<double> grad,
                             std::span<double> hess) {
  const double alpha = model.residual_focus_alpha;
  if (!(alpha > 0.0) || grad.empty() || grad.size() != hess.size() || !focus_task(model)) return;
  std::vector<double> magnitudes;
  magnitudes.reserve(grad.size());
  for (const double g : grad) {
    if (std::isfinite(g)) magnitudes.push_back(std::fabs(g));
  }
  if (magnitudes.empty()) return;
  // Upper middle for an even count; every value is finite, so selection is well defined.
  const auto mid = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
  std::nth_element(magnitudes.begin(), mid, magnitudes.end());
  const double median = *mid;

  const double cap = nan_max(model.residual_focus_max_scale, 1.0);
  const double w = std::max(median, 1e-12);
  const double tau = model.residual_focus_redescend_tau;
  const FocusHessian mode = focus_hessian_mode(model.residual_focus_hessian_mode);
  for (std::size_t i = 0; i < grad.size(); ++i) {
    double l = std::fabs(grad[i]) / w;
    if (std::isnan(l)) l = 0.0;
    l = std::max(std::min(l, 50.0), 0.0);
    const double one_l = 1.0 + l;
    double f = l / one_l;
    double slope = 1.0 / (one_l * one_l);
    if (tau > 0.0) {
      // Redescending: the influence falls again for residuals far beyond tau medians.
      const double r = tau / (tau + l);
      f = std::max((l / one_l) * r, 0.0);
      slope = r * (1.0 / (one_l * one_l)) - (tau / ((tau + l) * (tau + l))) * l / one_l;
    }
    const double t = std::min(cap, std::max(1e-6, alpha * f + 1.0));
    double u = t;
    if (mode == FocusHessian::kUnit) u = 1.0;
    if (mode == FocusHessian::kCurvature) u = alpha * (f + l * slope) + 1.0;
    grad[i] *= t;
    hess[i] = std::max(std::min(cap, std::max(u, 1e-6)) * hess[i], 1e-16);
  }
}

bool residual_focus_on_copies(const VarnoltModel& model) {
  const std::string& mode = model.residual_focus_mode;
  const bool on_splits = mode == "split" || mode == "structure" || mode == "split_only" ||
                         mode == "structure_only";
  return on_splits && model.residual_focus_alpha > 0.0 && focus_task(model);
}

bool split_transform_active(const VarnoltModel& model) {
  return model.split_criterion != "newton" && model.grow_policy == "depthwise";
}

std::vector<uint32_t> stable_value_order(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  bool has_nan = false;
  for (const double v : values) has_nan |= std::isnan(v);
  if (has_nan || n < 64) {
    // NaN compares equal to everything under the plain less-than: only the merge sort's own
    // order of comparisons defines the result, so that sort it is.
    stable_sort_by(order, [&](uint32_t a, uint32_t b) { return values[a] < values[b]; });
    return order;
  }
  // Keys whose unsigned order is the order of the values (both zeros map to one key, as they tie
  // under less-than). An LSD radix sort is stable, and the indices start ascending.
  std::vector<uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t bits = std::bit_cast<uint64_t>(values[i] == 0.0 ? 0.0 : values[i]);
    keys[i] = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  }
  // Eight passes of 8-bit digits: 256 buckets keep every pass's scatter cache-friendly.
  constexpr int kDigitBits = 8;
  constexpr int kPasses = 64 / kDigitBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  constexpr uint64_t kMask = kBuckets - 1;
  std::vector<uint32_t> counts(kBuckets * kPasses, 0);
  for (const uint64_t k : keys) {
    for (int d = 0; d < kPasses; ++d) ++counts[d * kBuckets + ((k >> (d * kDigitBits)) & kMask)];
  }
  std::vector<uint64_t> keys_tmp(n);
  std::vector<uint32_t> order_tmp(n);
  for (int d = 0; d < kPasses; ++d) {
    uint32_t* count = counts.data() + d * kBuckets;
    const int shift = d * kDigitBits;
    if (count[(keys[0] >> shift) & kMask] == n) continue;  // one digit value: nothing moves
    uint32_t offset = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const uint32_t c = count[b];
      count[b] = offset;
      offset += c;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t slot = count[(keys[i] >> shift) & kMask]++;
      keys_tmp[slot] = keys[i];
      order_tmp[slot] = order[i];
    }
    keys.swap(keys_tmp);
    order.swap(order_tmp);
  }
  return order;
}

std::optional<std::pair<std::vector<double>, std::vector<double>>> transform_split_gradients(
    std::span<const double> values, const std::string& criterion) {
  const std::size_t n = values.size();
  if (n == 0 || (criterion != "rank" && criterion != "sign")) return std::nullopt;
  std::vector<double> g(n);
  std::vector<double> h(n, 1.0);
  if (criterion == "sign") {
    for (std::size_t i = 0; i < n; ++i) {
      g[i] = values[i] > 1e-12 ? 1.0 : (values[i] < -1e-12 ? -1.0 : 0.0);
    }
    return std::make_pair(std::move(g), std::move(h));
  }
  const std::vector<uint32_t> order = stable_value_order(values);
  const double centre = (static_cast<double>(n) + 1.0) / 2.0;
  std::size_t s = 0;
  while (s < n) {
    // A tie group is anchored at its first value, so a slow drift does not chain into one group.
    const double anchor = values[order[s]];
    std::size_t e = s;
    while (e + 1 < n && std::fabs(values[order[e + 1]] - anchor) < 1e-12) ++e;
    const double rank = static_cast<double>(s + e) / 2.0 + 1.0;
    for (std::size_t p = s; p <= e; ++p) g[order[p]] = rank - centre;
    s = e + 1;
  }
  return std::make_pair(std::move(g), std::move(h));
}

void prepare_split_gradients(const VarnoltModel& model, std::span<double> grad,
                             std::span<double> hess, std::span<const double> y,
                             bool focus_in_place, bool transform, SplitGradients& out) {
  out.present = false;
  out.transformed = false;
  if (residual_focus_on_copies(model)) {
    out.grad.assign(grad.begin(), grad.end());
    out.hess.assign(hess.begin(), hess.end());
    reweight_residual_focus(model, out.grad, out.hess);
    out.present = true;
  } else if (focus_in_place) {
    reweight_residual_focus(model, grad, hess);
  }
  if (!transform) return;
  const std::size_t n = grad.size();
  if (model.split_criterion == "auc" && model.task == "binary") {
    VARNOLT_CHECK(y.size() >= n, "labels shorter than the gradients");
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += y[i];
    const double mean = total / static_cast<double>(n);
    out.grad.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.grad[i] = y[i] - mean;
    out.hess.assign(n, 1.0);
    out.present = true;
    out.transformed = true;
    return;
  }
  auto transformed = transform_split_gradients(
      out.present ? std::span<const double>(out.grad) : std::span<const double>(grad),
      model.split_criterion);
  if (!transformed) return;
  out.grad = std::move(transformed->first);
  out.hess = std::move(transformed->second);
  out.present = true;
  out.transformed = true;
}

void accumulate_out_of_bag(OutOfBagState& state, std::span<const double> values, double scale,
                           std::span<const uint64_t> in_sample) {
  const std::size_t n = state.sum.size();
  VARNOLT_CHECK(values.size() >= n && in_sample.size() * 64 >= n,
                "tree outputs or in-sample bits do not cover the training rows");
  VARNOLT_CHECK(state.all_sum.size() == n && state.all_sum_sq.size() == n,
                "out-of-bag buffers do not match the training rows");
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i] * scale;
    state.all_sum[i] += v;
    state.all_sum_sq[i] += v * v;
    if (in_bitset(in_sample, i)) continue;
    state.sum[i] += v;
    state.sum_sq[i] += v * v;
    state.count[i] += 1;
  }
}

void monitor_out_of_bag_step(OutOfBagState& state, const VarnoltModel& model,
                             std::span<const double> y, std::size_t n_trees,
                             double& step_factor) {
  if (n_trees < 5) return;
  const std::size_t n = state.sum.size();
  VARNOLT_CHECK(y.size() >= n, "labels shorter than the training rows");
  const double t = static_cast<double>(n_trees);
  const bool logistic = model.task == "rank" || model.task == "binary";
  double total = 0.0;
  uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t c = state.count[i];
    if (c < 2) continue;
    const double p = state.start_margins[i] + (t / static_cast<double>(c)) * state.sum[i];
    if (logistic) {
      const double q = clamp_nan_pass(1.0 / (1.0 + std::exp(-p)), 1e-15, 0.999999999999999);
      total += -(y[i] * std::log(q) + (1.0 - y[i]) * std::log(1.0 - q));
    } else {
      total += (p - y[i]) * (p - y[i]);
    }
    ++m;
  }
  if (m < 20) return;
  const double mean = total / static_cast<double>(m);
  if (mean < state.best_loss * 0.999) {
    state.best_loss = mean;
    state.stall_rounds = 0;
    return;
  }
  state.stall_rounds += 1;
  if (state.stall_rounds >= 3 && step_factor > 0.25) {
    step_factor = std::max(0.7 * step_factor, 0.25);
    state.stall_rounds = 0;
  }
}

std::vector<uint64_t> row_bitset(std::span<const uint32_t> rows, uint64_t n_rows) {
  std::vector<uint64_t> bits(static_cast<std::size_t>((n_rows + 63) / 64), 0);
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < n_rows, "row index beyond the training rows");
    bits[r >> 6] |= uint64_t{1} << (r & 63);
  }
  return bits;
}

}  // namespace varnolt
