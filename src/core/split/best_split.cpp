// best_split.cpp: the split searches over features (row scans and histogram scans).
#include "split/best_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split/cat_pair_split.hpp"
#include "split/feature_scan.hpp"
#include "split/split_audit.hpp"

namespace varnolt {

namespace {

// Columns beyond the end of `monotone`, and every column when it is empty, read as 0, that is,
// unconstrained.
inline int8_t monotone_of(std::span<const int8_t> monotone, std::size_t f) {
  return f < monotone.size() ? monotone[f] : 0;
}

// Contiguous blocks of the feature list for the parallel forms; any division gives the same
// result because blocks combine in list order with strict comparisons.
std::size_t block_count(std::size_t n_features) {
  // Four blocks per pool thread, at least one, and never more blocks than features, so no block is
  // empty when n > 0. With 8 threads and 10 features this gives min(10, 32) = 10 blocks of one
  // feature each.
  return std::min(n_features, std::max<std::size_t>(current_num_threads() * 4, 1));
}

// Starts from the no-split record for feature 0 at -inf, so a block in which no score is finite
// returns that record.
struct Best {
  SplitCandidate candidate = no_split_candidate(0);
  double score = -std::numeric_limits<double>::infinity();
};

// Runs scan(position) for every feature position, serially or in blocks, and keeps the candidate
// with the strictly largest score (earliest on ties). scan returns {candidate, score}; a
// non-finite score never competes.
template <class Scan>
SplitCandidate search_features(std::size_t n, bool parallel, Scan&& scan) {
  // Positions are scanned in increasing order and only a strictly larger finite score replaces the
  // kept one, so within a block the earliest position wins a tie.
  const auto run_block = [&](std::size_t lo, std::size_t hi) {
    Best best;
    for (std::size_t i = lo; i < hi; ++i) {
      auto [cand, score] = scan(i);
      if (std::isfinite(score) && score > best.score) {
        best.score = score;
        best.candidate = std::move(cand);
      }
    }
    return best;
  };
  if (!parallel) return run_block(0, n).candidate;
  const std::size_t blocks = block_count(n);
  std::vector<Best> parts = parallel_map(
      blocks, [&](std::size_t k) { return run_block(k * n / blocks, (k + 1) * n / blocks); });
  Best best;
  // Parts are merged in block order with a strict comparison, so an earlier block keeps a tie.
  // That matches the serial scan, whatever the block count. A part left at -inf never replaces
  // anything.
  for (Best& part : parts) {
    if (part.score > best.score) best = std::move(part);
  }
  return std::move(best.candidate);
}

}  // namespace

void apply_audit_blend(SplitCandidate& c, std::size_t feature, const BinnedData& binned,
                       std::span<const double> grad, std::span<const double> hess,
                       std::span<const uint32_t> rows, double G, double H, double lambda, double l1,
                       double min_child_weight, uint64_t seed) {
  const double sp = binned.split_pessimism;
  // The blend applies only to a positive finite gain, at least 96 rows and a positive pessimism. A
  // NaN split_pessimism fails `!(sp > 0.0)`. In every other case the candidate is left as it is.
  if (!(c.gain > 0.0) || !std::isfinite(c.gain) || rows.size() < 96 || !(sp > 0.0)) return;
  // The seed is derived per feature, so under one caller seed different features draw different
  // audits, while the same feature and seed always give the same audit.
  const uint64_t audit_seed = (static_cast<uint64_t>(feature) * 0x9e3779b97f4a7c15ULL) ^ seed;
  const auto audit =
      split_audit(binned, grad, hess, rows, G, H, c, lambda, l1, min_child_weight, audit_seed);
  // When the audit returns nothing, or the sum of its two parts is not finite, the gain stays
  // unchanged.
  if (!audit) return;
  const double s = audit->first + audit->second;
  if (!std::isfinite(s)) return;
  // The weight rises with pessimism and is capped at 0.32. sp = 0.05 gives 1.6 x 0.05 + 0.12 =
  // 0.2, and any sp >= 0.125 gives the cap.
  const double w = std::min(0.32, 1.6 * sp + 0.12);
  const double blended = w * s + (1.0 - w) * c.gain;
  if (std::isnan(blended)) return;
  // Taking the min means the audit can only lower the gain. With gain 10, w = 0.2 and s = 4, the
  // blend is 0.8 + 8 = 8.8, which is kept. With s = 20 the blend is 12 and the gain stays 10.
  c.gain = std::min(c.gain, blended);
}

SplitCandidate best_split(const BinnedData& binned, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> rows,
                          std::span<const std::size_t> features, double G, double H, double lambda,
                          double l1, double gamma, double min_child_weight,
                          std::span<double> grad_buf, std::span<double> hess_buf,
                          double random_strength, uint64_t seed, double cat_smooth,
                          std::span<const int8_t> monotone, double gain_penalty, bool interval,
                          const ValueBounds& bounds) {
  const std::size_t nf = features.size();
  // The product is formed in 64 bits so that large row counts times feature counts cannot wrap.
  const uint64_t cells = static_cast<uint64_t>(rows.size()) * static_cast<uint64_t>(nf);
  // Both limits must hold: at least 4 features and 100000 cells. For example, 1000 rows x 50
  // features = 50000 cells still runs serially.
  const bool parallel = nf >= kParallelMinFeatures && cells >= kBestSplitParallelCells;
  // Scans one column with the given scratch and then audit-blends it. The score is the blended
  // gain without any weighting.
  const auto step = [&](std::size_t f, std::span<double> gbuf, std::span<double> hbuf) {
    SplitCandidate c = scan_feature_split(
        f, binned, grad, hess, rows, G, H, lambda, l1, gamma, min_child_weight, random_strength,
        seed, gbuf, hbuf, cat_smooth, monotone_of(monotone, f), gain_penalty, interval, bounds);
    apply_audit_blend(c, f, binned, grad, hess, rows, G, H, lambda, l1, min_child_weight, seed);
    const double score = c.gain;
    return std::make_pair(std::move(c), score);
  };
  if (!parallel) {
    return search_features(nf, false,
                           [&](std::size_t i) { return step(features[i], grad_buf, hess_buf); });
  }
  // Each worker keeps one pair of scratch buffers as long as the caller's.
  const std::size_t len = std::min(grad_buf.size(), hess_buf.size());
  return search_features(nf, true, [&](std::size_t i) {
    // The buffers live per pool thread across calls. They are reallocated only when shorter than
    // len, and only their first len values are passed on.
    thread_local std::vector<double> gscratch, hscratch;
    if (gscratch.size() < len) {
      gscratch.assign(len, 0.0);
      hscratch.assign(len, 0.0);
    }
    return step(features[i], std::span<double>(gscratch.data(), len),
                std::span<double>(hscratch.data(), len));
  });
}

SplitCandidate best_split_with_cat_pairs(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, std::span<const std::size_t> features, double G, double H,
    double lambda, double l1, double gamma, double min_child_weight, std::span<double> grad_buf,
    std::span<double> hess_buf, double random_strength, uint64_t seed, double cat_smooth,
    std::span<const int8_t> monotone, double gain_penalty, bool interval,
    const CatPairConfig& config, std::size_t depth, const ValueBounds& bounds) {
  // The plain search runs first because its gain becomes best_gain for the pair search, which
  // raises the pair threshold through gain_margin.
  SplitCandidate best = best_split(binned, grad, hess, rows, features, G, H, lambda, l1, gamma,
                                   min_child_weight, grad_buf, hess_buf, random_strength, seed,
                                   cat_smooth, monotone, gain_penalty, interval, bounds);
  if (!config.enabled) return best;
  SplitCandidate pair = cat_pair_split(binned, grad, hess, rows, features, G, H, lambda, l1, gamma,
                                       min_child_weight, cat_smooth, depth, best.gain, config);
  // Strictly larger, so an equal pair gain leaves the plain split in place.
  return pair.gain > best.gain ? pair : best;
}

HistogramSearch histogram_search(std::span<const std::size_t> histogram_features,
                                 const BinnedData& binned, std::span<const double> audit_grad,
                                 std::span<const double> audit_hess,
                                 std::span<const uint32_t> audit_rows, double G, double H,
                                 double lambda, double l1, double gamma, double min_child_weight,
                                 double random_strength, uint64_t seed, double cat_smooth,
                                 std::span<const int8_t> monotone, double gain_penalty,
                                 bool interval, std::span<const double> weights,
                                 const ValueBounds& bounds) {
  HistogramSearch q;
  q.binned = &binned;
  // Every column starts with no slot, so features missing from histogram_features score -inf. A
  // column listed twice ends up with its later slot, and listed indices at or beyond n_features
  // are ignored.
  q.slot_of.assign(binned.n_features, kNoHistogramSlot);
  for (std::size_t s = 0; s < histogram_features.size(); ++s) {
    if (histogram_features[s] < binned.n_features) {
      q.slot_of[histogram_features[s]] = static_cast<uint32_t>(s);
    }
  }
  // The audit needs all three audit spans. When any of them is empty, histogram_feature_split
  // never blends.
  q.audit = !audit_grad.empty() && !audit_hess.empty() && !audit_rows.empty();
  q.audit_grad = audit_grad;
  q.audit_hess = audit_hess;
  q.audit_rows = audit_rows;
  q.G = G;
  q.H = H;
  q.lambda = lambda;
  q.l1 = l1;
  q.gamma = gamma;
  q.min_child_weight = min_child_weight;
  q.random_strength = random_strength;
  q.seed = seed;
  q.cat_smooth = cat_smooth;
  q.monotone = monotone;
  q.gain_penalty = gain_penalty;
  q.interval = interval;
  q.weights = weights;
  q.bounds = bounds;
  return q;
}

ScoredCandidate histogram_feature_split(const HistogramSearch& q, const NodeHistogram& histogram,
                                        std::size_t f) {
  const BinnedData& binned = *q.binned;
  // A column with no slot returns the default ScoredCandidate: the no-split record for feature 0
  // at -inf, which never competes.
  if (f >= q.slot_of.size() || q.slot_of[f] == kNoHistogramSlot) return {};
  const std::size_t s = q.slot_of[f];
  const std::size_t stride = histogram.stride;
  // The slot's stride-long block and its missing-value sums must lie inside the histogram's arrays
  // before they are sliced below.
  VARNOLT_CHECK((s + 1) * stride <= histogram.grad_sums.size() &&
                    (s + 1) * stride <= histogram.hess_sums.size() &&
                    s < histogram.missing_grad.size() && s < histogram.missing_hess.size(),
                "best_split_from_histograms: slot beyond the histogram");
  // Slot s occupies [s x stride, (s + 1) x stride) of grad_sums and hess_sums, with its
  // missing-value sums at index s.
  SplitCandidate c = scan_histogram_split(
      f, binned, std::span<const double>(histogram.grad_sums.data() + s * stride, stride),
      std::span<const double>(histogram.hess_sums.data() + s * stride, stride),
      histogram.missing_grad[s], histogram.missing_hess[s], q.G, q.H, q.lambda, q.l1, q.gamma,
      q.min_child_weight, q.random_strength, q.seed, q.cat_smooth, monotone_of(q.monotone, f),
      q.gain_penalty, q.interval, q.bounds);
  // The audit reads the audit rows and derivatives, not the histogram, so it is gated on their
  // count here as well.
  if (q.audit && q.audit_rows.size() >= 96) {
    apply_audit_blend(c, f, binned, q.audit_grad, q.audit_hess, q.audit_rows, q.G, q.H, q.lambda,
                      q.l1, q.min_child_weight, q.seed);
  }
  double score = c.gain;
  // Only the ranking score is weighted, and c.gain is kept as scanned. With gain 4 and weight 0.5
  // the candidate competes at 2 but still records 4. Columns past the end of `weights` get 1.0.
  if (!q.weights.empty() && std::isfinite(score)) {
    score *= f < q.weights.size() ? q.weights[f] : 1.0;
  }
  return {std::move(c), score};
}

// Applies the same rule as the serial scan in search_features, so over scores kept in list order
// it picks the same candidate as best_split_from_histograms.
SplitCandidate best_scored(std::span<const ScoredCandidate> scored) {
  const ScoredCandidate* best = nullptr;
  double best_score = -std::numeric_limits<double>::infinity();
  for (const ScoredCandidate& x : scored) {
    if (std::isfinite(x.score) && x.score > best_score) {
      best_score = x.score;
      best = &x;
    }
  }
  return best != nullptr ? best->candidate : no_split_candidate(0);
}

SplitCandidate best_split_from_histograms(
    const NodeHistogram& histogram, std::span<const std::size_t> histogram_features,
    std::span<const std::size_t> features, const BinnedData& binned,
    std::span<const double> audit_grad, std::span<const double> audit_hess,
    std::span<const uint32_t> audit_rows, double G, double H, double lambda, double l1,
    double gamma, double min_child_weight, double random_strength, uint64_t seed, double cat_smooth,
    std::span<const int8_t> monotone, double gain_penalty, bool interval,
    std::span<const double> weights, const ValueBounds& bounds) {
  // The node settings and the column-to-slot map are built once and shared read-only by every
  // feature's scan, including those on worker threads.
  const HistogramSearch q =
      histogram_search(histogram_features, binned, audit_grad, audit_hess, audit_rows, G, H, lambda,
                       l1, gamma, min_child_weight, random_strength, seed, cat_smooth, monotone,
                       gain_penalty, interval, weights, bounds);
  const auto step = [&](std::size_t i) {
    ScoredCandidate x = histogram_feature_split(q, histogram, features[i]);
    return std::make_pair(std::move(x.candidate), x.score);
  };
  // A pool of one thread gains nothing from tasks.
  const bool parallel = features.size() >= kParallelMinFeatures && current_num_threads() > 1;
  return search_features(features.size(), parallel, step);
}

}  // namespace varnolt
