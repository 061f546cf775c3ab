// honest_tasks.cpp: per-feature honest split tasks and their reductions.
#include "split/honest_tasks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "platform/sort.hpp"
#include "split/best_split.hpp"
#include "split/feature_scan.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Features per work item of the row-scan reduction: each item allocates its scratch once.
constexpr std::size_t kScanChunk = 4;
// Estimation rows from which the parallel mode-2 search reads a feature's estimation gain in the
// task that scanned it.
constexpr std::size_t kEstimationInTaskRows = 256;

inline int8_t monotone_of(std::span<const int8_t> monotone, std::size_t f) {
  return f < monotone.size() ? monotone[f] : int8_t{0};
}

inline bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

double estimation_gain_of(const HonestNodeInputs& in, const SplitCandidate& c) {
  return estimation_split_gain(*in.binned, in.grad, in.hess, in.estimation_rows, in.G_e, in.H_e,
                               c.feature, c.split_bin, c.missing_goes_left, c.is_cat,
                               c.cat_left_mask, in.lambda, in.gamma, in.min_child_weight,
                               in.gain_penalty);
}

// Keeps the left (earlier) candidate unless the right one's gain is strictly greater.
SplitCandidate reduce_in_order(std::vector<SplitCandidate>& items) {
  SplitCandidate best = no_split_candidate(0);
  for (SplitCandidate& c : items) {
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

}  // namespace

std::vector<uint32_t> column_slot_map(std::span<const std::size_t> features,
                                      std::size_t n_features) {
  std::vector<uint32_t> map(n_features, kNoSlot);
  for (std::size_t s = 0; s < features.size(); ++s) {
    if (features[s] < n_features) map[features[s]] = static_cast<uint32_t>(s);
  }
  return map;
}

namespace {

// Where a fixed split sends the estimation rows: the candidate's column, threshold or subset, and
// missing direction.
struct EstimationSide {
  CodeColumn codes;
  std::size_t split_bin = 0;
  bool missing_goes_left = false;
  bool is_cat = false;
  std::span<const uint64_t> cat_left_mask;

  bool left(uint16_t c, bool missing) const {
    if (missing) return missing_goes_left;
    if (!is_cat) return c <= split_bin;
    const std::size_t word = c / 64;
    return word < cat_left_mask.size() && ((cat_left_mask[word] >> (c % 64)) & 1u) != 0;
  }
};

// A split's estimation-row sums: the left side's, and the missing rows' hessian.
struct EstimationSums {
  double gl = 0.0, hl = 0.0, hm = 0.0;
};

EstimationSide estimation_side(const BinnedData& binned, std::size_t feature,
                               std::size_t split_bin, bool missing_goes_left, bool is_cat,
                               std::span<const uint64_t> cat_left_mask) {
  VARNOLT_CHECK(feature < binned.n_features && has_code_column(binned, feature),
                "estimation_split_gain: feature beyond the binned matrix");
  return {code_column(binned, feature), split_bin, missing_goes_left, is_cat, cat_left_mask};
}

// x where keep holds, else +0, through a mask: a side is a coin flip per row, and GCC turns
// `keep ? x : 0.0` into a branch that mispredicts every other row.
inline double kept_if(double x, bool keep) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & (uint64_t{0} - uint64_t{keep}));
}

// The sums of K splits in one pass over the rows: each split's sums still add its rows in list
// order, while the K independent add chains overlap instead of each pass waiting on its own.
template <std::size_t K>
void estimation_sums(const EstimationSide* sides, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows,
                     std::size_t row_bound, EstimationSums* out) {
  // A side is a coin flip per row: the sums take +0 for rows they skip instead of branching. The
  // sums start at +0 and so never become -0: adding +0 leaves their bits as they were.
  double gl[K] = {}, hl[K] = {}, hm[K] = {};
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < row_bound, "estimation_split_gain: row beyond the matrix or gradients");
    const double g = grad[r], h = hess[r];  // read unconditionally, so the selects need no branch
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      const uint16_t c = sides[k].codes[r];
      const bool missing = c == kMissingCode;
      const bool left = sides[k].left(c, missing);
      hm[k] += kept_if(h, missing);
      gl[k] += kept_if(g, left);
      hl[k] += kept_if(h, left);
    }
  }
  for (std::size_t k = 0; k < K; ++k) out[k] = {gl[k], hl[k], hm[k]};
}

// The sums of any number of splits, four to a pass.
void estimation_sums_batched(std::span<const EstimationSide> sides, std::span<const double> grad,
                             std::span<const double> hess, std::span<const uint32_t> rows,
                             std::size_t row_bound, EstimationSums* out) {
  std::size_t k = 0;
  for (; k + 4 <= sides.size(); k += 4) {
    estimation_sums<4>(sides.data() + k, grad, hess, rows, row_bound, out + k);
  }
  switch (sides.size() - k) {
    case 3:
      estimation_sums<3>(sides.data() + k, grad, hess, rows, row_bound, out + k);
      break;
    case 2:
      estimation_sums<2>(sides.data() + k, grad, hess, rows, row_bound, out + k);
      break;
    case 1:
      estimation_sums<1>(sides.data() + k, grad, hess, rows, row_bound, out + k);
      break;
    default:
      break;
  }
}

// The gain from a split's estimation-row sums.
double estimation_gain_from_sums(const BinnedData& binned, std::size_t feature,
                                 const EstimationSums& sums, double G_e, double H_e,
                                 double lambda, double gamma, double min_child_weight,
                                 double gain_penalty) {
  const double gl = sums.gl, hl = sums.hl, hm = sums.hm;
  const double hr = H_e - hl;
  if (!(hl >= min_child_weight) || !(hr >= min_child_weight)) return kNegInf;
  const double gr = G_e - gl;
  double g =
      0.5 * (gr * gr / (lambda + hr) + gl * gl / (lambda + hl) - G_e * G_e / (lambda + H_e)) -
      gamma;
  if (gain_penalty > 0.0) {
    g += -0.5 * gain_penalty * binned.gain_unit *
         (1.0 / (lambda + hr) + 1.0 / (lambda + hl) - 1.0 / (lambda + H_e));
  }
  const double sp = binned.split_pessimism;
  if (sp > 0.0 && positive_finite(g)) {
    const uint64_t bins = feature_bin_count(binned, feature);
    const uint64_t n_cand = bins > 2 ? bins - 1 : 1;
    const uint64_t nf = std::max<uint64_t>(binned.n_features, 1);
    const double product = static_cast<double>(saturating_mul_u64(nf, n_cand));
    const double pen = sp * std::log(std::max(2.0, product));
    g = pessimism_shrink(g, hl, hr, H_e, lambda, pen, binned.gain_unit);
  }
  g -= missing_split_penalty(binned, H_e, hm);
  return g;
}

// Whether a node's estimation rows can measure any split: at least two, and a total hessian at
// the child weight (a NaN sum fails the comparison, like an infeasible one).
bool estimation_measurable(std::span<const uint32_t> rows, double H_e, double min_child_weight) {
  return rows.size() >= 2 && H_e >= min_child_weight;
}

std::size_t estimation_row_bound(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess) {
  return std::min({static_cast<std::size_t>(binned.n_rows), grad.size(), hess.size()});
}

}  // namespace

double estimation_split_gain(const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess,
                             std::span<const uint32_t> estimation_rows, double G_e, double H_e,
                             std::size_t feature, std::size_t split_bin, bool missing_goes_left,
                             bool is_cat, std::span<const uint64_t> cat_left_mask, double lambda,
                             double gamma, double min_child_weight, double gain_penalty) {
  if (!estimation_measurable(estimation_rows, H_e, min_child_weight)) return kNegInf;
  const EstimationSide side =
      estimation_side(binned, feature, split_bin, missing_goes_left, is_cat, cat_left_mask);
  EstimationSums sums;
  estimation_sums<1>(&side, grad, hess, estimation_rows, estimation_row_bound(binned, grad, hess),
                     &sums);
  return estimation_gain_from_sums(binned, feature, sums, G_e, H_e, lambda, gamma,
                                   min_child_weight, gain_penalty);
}

std::pair<std::size_t, double> first_largest_min_combined(
    std::span<const double> v, const std::function<double(std::size_t)>& u) {
  std::vector<std::size_t> order;
  order.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (positive_finite(v[i])) order.push_back(i);
  }
  // The gains are finite here, so > is a strict weak order; equal gains keep position order.
  stable_sort_by(order, [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });
  std::size_t best = kNoPosition;
  double best_gain = kNegInf;
  for (const std::size_t i : order) {
    // min(v, u) never exceeds v.
    if (v[i] < best_gain) break;                  // so is every later v
    if (v[i] == best_gain && i > best) continue;  // at most a tie, lost to the earlier position
    const double c = combine_honest_gains(2, v[i], u(i));
    if (c > best_gain || (c == best_gain && i < best)) {
      best_gain = c;
      best = i;
    }
  }
  return {best, best_gain};
}

double combine_honest_gains(uint8_t mode, double v, double u) {
  const double e = positive_finite(u) ? u : 0.0;
  switch (mode) {
    case 1:
      return std::sqrt(v * e);
    case 2:
      return std::min(v, e);
    case 3:
      return (v + e) / 2.0;
    default:
      return v;
  }
}

namespace {

// The slot scan of one feature: its split-row candidate, or the no-split record with feature 0.
SplitCandidate split_row_candidate(const HonestHistogramContext& ctx, std::size_t feature) {
  const HonestNodeInputs& in = ctx.node;
  if (feature >= ctx.slot_of_column.size() || ctx.slot_of_column[feature] == kNoSlot) {
    return no_split_candidate(0);
  }
  const NodeHistogram& hist = *ctx.histogram;
  const std::size_t slot = ctx.slot_of_column[feature];
  const std::size_t stride = hist.stride;
  VARNOLT_CHECK((slot + 1) * stride <= hist.grad_sums.size() &&
                    (slot + 1) * stride <= hist.hess_sums.size() &&
                    slot < hist.missing_grad.size() && slot < hist.missing_hess.size(),
                "honest_feature_task: slot beyond the histogram");
  SplitCandidate c = scan_histogram_split(
      feature, *in.binned, std::span<const double>(hist.grad_sums).subspan(slot * stride, stride),
      std::span<const double>(hist.hess_sums).subspan(slot * stride, stride),
      hist.missing_grad[slot], hist.missing_hess[slot], in.G, in.H, in.lambda, 0.0, in.gamma,
      in.min_child_weight, in.random_strength, in.seed, in.cat_smooth,
      monotone_of(in.monotone, feature), in.gain_penalty, false, in.bounds);
  if (!positive_finite(c.gain)) return no_split_candidate(0);
  return c;
}

// Mode 2 picks from every feature's split-row gain and, where that is positive and finite, its
// estimation gain: the same pick as the walk that reads estimation gains only where they can
// matter, since each is a function of its feature's candidate alone.
SplitCandidate choose_min_combined(HonestFeatureResults& results) {
  const auto [best, gain] = first_largest_min_combined(
      results.split_gains, [&](std::size_t i) { return results.estimation_gains[i]; });
  if (best == kNoPosition) return no_split_candidate(0);
  SplitCandidate out = std::move(results.candidates[best]);
  out.gain = gain;
  return out;
}

// The reduction under complement_debias_mode 2: every feature's split-row scan (as parallel
// tasks when `parallel`), then the estimation rows of the features that can still win, read one
// feature at a time. Read one at a time after the tasks, the estimation passes of a large node
// would be its longest serial stretch: there each task reads its feature's estimation gain as
// well, which costs the passes the walk would have skipped (it mostly reads over half of them)
// and leaves the walk only the comparisons.
SplitCandidate honest_split_min(std::span<const std::size_t> features,
                                const HonestHistogramContext& ctx, bool parallel) {
  const std::size_t m = features.size();
  if (parallel && ctx.node.estimation_rows.size() >= kEstimationInTaskRows) {
    HonestFeatureResults results(m);
    parallel_for(m, [&](std::size_t i) { honest_feature_result(ctx, i, features[i], results); });
    return honest_choose(results, 2);
  }
  std::vector<SplitCandidate> scanned(m);
  std::vector<double> v(m);
  const auto scan = [&](std::size_t i) {
    scanned[i] = split_row_candidate(ctx, features[i]);
    v[i] = scanned[i].gain;
  };
  if (parallel) {
    parallel_for(m, scan);
  } else {
    for (std::size_t i = 0; i < m; ++i) scan(i);
  }
  const auto [best, gain] = first_largest_min_combined(
      v, [&](std::size_t i) { return estimation_gain_of(ctx.node, scanned[i]); });
  if (best == kNoPosition) return no_split_candidate(0);
  SplitCandidate out = std::move(scanned[best]);
  out.gain = gain;
  return out;
}

}  // namespace

HonestFeatureResults::HonestFeatureResults(std::size_t n)
    : candidates(n), split_gains(n, 0.0), estimation_gains(n, 0.0) {}

void honest_feature_result(const HonestHistogramContext& ctx, std::size_t i, std::size_t feature,
                           HonestFeatureResults& out) {
  VARNOLT_CHECK(
      i < out.candidates.size() && i < out.split_gains.size() && i < out.estimation_gains.size(),
      "honest_feature_result: position beyond the results");
  if (ctx.node.mode != 2) {
    out.candidates[i] = honest_feature_task(ctx, feature);
    return;
  }
  out.candidates[i] = split_row_candidate(ctx, feature);
  out.split_gains[i] = out.candidates[i].gain;
  if (positive_finite(out.split_gains[i])) {
    out.estimation_gains[i] = estimation_gain_of(ctx.node, out.candidates[i]);
  }
}

void honest_feature_results(const HonestHistogramContext& ctx, std::size_t i0, std::size_t i1,
                            std::span<const std::size_t> features, HonestFeatureResults& out) {
  VARNOLT_CHECK(i0 <= i1 && i1 <= features.size() && i1 <= out.candidates.size() &&
                    i1 <= out.split_gains.size() && i1 <= out.estimation_gains.size(),
                "honest_feature_result: position beyond the results");
  const HonestNodeInputs& in = ctx.node;
  // The positions whose split-row gain is positive and finite take an estimation gain.
  constexpr std::size_t kBatch = 16;
  std::size_t positions[kBatch];
  EstimationSide sides[kBatch];
  EstimationSums sums[kBatch];
  const bool measurable =
      estimation_measurable(in.estimation_rows, in.H_e, in.min_child_weight);
  const std::size_t row_bound = estimation_row_bound(*in.binned, in.grad, in.hess);
  for (std::size_t lo = i0; lo < i1; lo += kBatch) {
    const std::size_t hi = std::min(i1, lo + kBatch);
    std::size_t n = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      SplitCandidate& c = out.candidates[i];
      c = split_row_candidate(ctx, features[i]);
      // Both written at every position, as a fresh HonestFeatureResults holds them, so that a
      // recycled one reads the same.
      out.split_gains[i] = in.mode == 2 ? c.gain : 0.0;
      out.estimation_gains[i] = 0.0;
      if (!positive_finite(c.gain)) continue;
      positions[n] = i;
      if (measurable) {
        sides[n] = estimation_side(*in.binned, c.feature, c.split_bin, c.missing_goes_left,
                                   c.is_cat, c.cat_left_mask);
      }
      ++n;
    }
    if (measurable) {
      estimation_sums_batched(std::span<const EstimationSide>(sides, n), in.grad, in.hess,
                              in.estimation_rows, row_bound, sums);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = positions[k];
      SplitCandidate& c = out.candidates[i];
      const double u = measurable ? estimation_gain_from_sums(*in.binned, c.feature, sums[k],
                                                              in.G_e, in.H_e, in.lambda, in.gamma,
                                                              in.min_child_weight, in.gain_penalty)
                                  : kNegInf;
      if (in.mode == 2) {
        out.estimation_gains[i] = u;
      } else {
        c.gain = combine_honest_gains(in.mode, c.gain, u);
      }
    }
  }
}

SplitCandidate honest_choose(HonestFeatureResults& results, uint8_t mode) {
  if (mode == 2) return choose_min_combined(results);
  return reduce_in_order(results.candidates);
}

SplitCandidate honest_feature_task(const HonestHistogramContext& ctx, std::size_t feature) {
  SplitCandidate c = split_row_candidate(ctx, feature);
  if (!positive_finite(c.gain)) return c;
  c.gain = combine_honest_gains(ctx.node.mode, c.gain, estimation_gain_of(ctx.node, c));
  return c;
}

SplitCandidate honest_feature_scan(const HonestScanContext& ctx, std::size_t feature,
                                   std::span<double> grad_buf, std::span<double> hess_buf) {
  const HonestNodeInputs& in = ctx.node;
  SplitCandidate c = scan_feature_split(
      feature, *in.binned, in.grad, in.hess, in.split_rows, in.G, in.H, in.lambda, 0.0, in.gamma,
      in.min_child_weight, in.random_strength, in.seed, grad_buf, hess_buf, in.cat_smooth,
      monotone_of(in.monotone, feature), in.gain_penalty, false, in.bounds);
  if (positive_finite(c.gain)) {
    c.gain = combine_honest_gains(in.mode, c.gain, estimation_gain_of(in, c));
  }
  return c;
}

SplitCandidate honest_split_serial(std::span<const std::size_t> features,
                                   const HonestHistogramContext& ctx) {
  if (ctx.node.mode == 2) return honest_split_min(features, ctx, false);
  SplitCandidate best = no_split_candidate(0);
  for (const std::size_t f : features) {
    SplitCandidate c = honest_feature_task(ctx, f);
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

SplitCandidate honest_scan_serial(std::span<const std::size_t> features,
                                  const HonestScanContext& ctx) {
  std::vector<double> gbuf(ctx.scratch_size), hbuf(ctx.scratch_size);
  SplitCandidate best = no_split_candidate(0);
  for (const std::size_t f : features) {
    SplitCandidate c = honest_feature_scan(ctx, f, gbuf, hbuf);
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

SplitCandidate honest_split_tasks(std::span<const std::size_t> features,
                                  const HonestHistogramContext& ctx) {
  if (features.size() < kParallelMinFeatures || current_num_threads() == 1) {
    return honest_split_serial(features, ctx);
  }
  // Under the min mode most estimation passes cannot change the winner: they are skipped.
  if (ctx.node.mode == 2) return honest_split_min(features, ctx, true);
  std::vector<SplitCandidate> items(features.size());
  parallel_for(features.size(),
               [&](std::size_t i) { items[i] = honest_feature_task(ctx, features[i]); });
  return reduce_in_order(items);
}

SplitCandidate honest_feature_scans(std::span<const std::size_t> features,
                                    const HonestScanContext& ctx) {
  std::vector<SplitCandidate> items(features.size());
  for_each_chunk(features.size(), kScanChunk, [&](std::size_t begin, std::size_t end, std::size_t) {
    std::vector<double> gbuf(ctx.scratch_size), hbuf(ctx.scratch_size);
    for (std::size_t i = begin; i < end; ++i) {
      items[i] = honest_feature_scan(ctx, features[i], gbuf, hbuf);
    }
  });
  return reduce_in_order(items);
}

}  // namespace varnolt
