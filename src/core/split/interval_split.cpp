// interval_split.cpp: the interval split search.
#include "split/interval_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

std::vector<uint64_t> bin_range_mask(std::size_t lo, std::size_t hi) {
  std::vector<uint64_t> mask(hi / 64 + 1, 0);
  for (std::size_t b = lo; b <= hi; ++b) mask[b / 64] |= uint64_t{1} << (b % 64);
  return mask;
}

// Prefix sums give any run's inside, below and above sums in constant time. Candidate runs are
// every (lo, hi) whose ends lie within 4 bins of a seed run's ends. Each candidate must pass shape
// guards, then is scored twice: missing rows outside (d = 0) and inside (d = 1).
SplitCandidate interval_split(std::size_t feature, const BinnedData& binned,
                              std::span<const double> grad_bins, std::span<const double> hess_bins,
                              double missing_grad, double missing_hess, double G, double H,
                              double lambda, double l1, double gamma, double min_child_weight,
                              double random_strength, uint64_t seed, double gain_penalty) {
  if (feature_is_categorical(binned, feature)) return no_split_candidate(0);
  const std::size_t n = feature < binned.bin_edges.size() ? binned.bin_edges[feature].size() : 0;
  // Runs may only use bins 1..n-2, so bin 0 stays below and bin n-1 stays above. With 3 bins only
  // bin 1 could ever be inside.
  if (n < 4) return no_split_candidate(0);
  VARNOLT_CHECK(grad_bins.size() >= n && hess_bins.size() >= n,
                "interval_split: bin sums shorter than the feature's bin count");
  // Gn and Hn leave out the missing rows. m is their gradient per unit hessian, and falls back to
  // 0 when Hn is not above 1e-12.
  const double Gn = G - missing_grad;
  const double Hn = H - missing_hess;
  const double m = Hn > 1e-12 ? Gn / Hn : 0.0;
  // PG[b] holds bins 0..b-1, so bins lo..hi sum to PG[hi + 1] - PG[lo].
  std::vector<double> PG(n + 1, 0.0), PH(n + 1, 0.0);
  for (std::size_t b = 0; b < n; ++b) {
    PG[b + 1] = PG[b] + grad_bins[b];
    PH[b + 1] = PH[b] + hess_bins[b];
  }
  const auto dev = [&](std::size_t b) { return grad_bins[b] - m * hess_bins[b]; };

  // Seed runs: the run of largest and of smallest summed deviation over bins 1..n-2.
  std::vector<std::pair<std::size_t, std::size_t>> seeds;
  {
    // A maximum-sum run scan: a running sum that is not positive restarts at the current bin. For
    // example, with n = 6 and deviations 2, -1, 3, -5 over bins 1..4, the sums go 2, 1, 4, -1, so
    // the run is bins 1..3 with 4.
    double r = 0.0, best = -std::numeric_limits<double>::infinity();
    std::size_t start = 1, blo = 0, bhi = 0;
    for (std::size_t b = 1; b + 1 < n; ++b) {
      if (r <= 0.0) {
        start = b;
        r = dev(b);
      } else {
        r += dev(b);
      }
      if (r > best) {
        best = r;
        blo = start;
        bhi = b;
      }
    }
    // Only a positive largest sum makes a seed. With no eligible bins, best stays -inf and nothing
    // is added.
    const bool high_counts = std::isfinite(best) && best > 0.0;
    if (high_counts) seeds.emplace_back(blo, bhi);
    r = 0.0;
    double low = std::numeric_limits<double>::infinity();
    std::size_t llo = 0, lhi = 0;
    start = 1;
    // The mirror scan finds the most negative run, restarting whenever the running sum is not
    // negative.
    for (std::size_t b = 1; b + 1 < n; ++b) {
      if (r >= 0.0) {
        start = b;
        r = dev(b);
      } else {
        r += dev(b);
      }
      if (r < low) {
        low = r;
        llo = start;
        lhi = b;
      }
    }
    // The low run is kept only when negative and not the very same run as the high seed, so
    // candidates are not built twice from one seed.
    if (std::isfinite(low) && low < 0.0 && !(high_counts && llo == blo && lhi == bhi)) {
      seeds.emplace_back(llo, lhi);
    }
  }
  if (seeds.empty()) return no_split_candidate(0);

  std::vector<std::pair<std::size_t, std::size_t>> cands;
  cands.reserve(96);
  // sat_sub stops the window's lower limit from wrapping below zero. With the max against 1 and
  // the min against n - 2, every candidate keeps 1 <= lo <= hi <= n - 2.
  const auto sat_sub = [](std::size_t a, std::size_t b) { return a > b ? a - b : 0; };
  for (const auto& [lo0, hi0] : seeds) {
    const std::size_t lo_end = std::min(lo0 + 4, n - 2);
    for (std::size_t lo = std::max<std::size_t>(sat_sub(lo0, 4), 1); lo <= lo_end; ++lo) {
      const std::size_t hi_end = std::min(hi0 + 4, n - 2);
      for (std::size_t hi = std::max(lo, std::max<std::size_t>(sat_sub(hi0, 4), 1)); hi <= hi_end;
           ++hi) {
        const std::pair<std::size_t, std::size_t> p{lo, hi};
        // The linear search drops pairs that both seeds' windows produce. Each seed yields at most
        // 9 by 9 pairs.
        if (std::find(cands.begin(), cands.end(), p) == cands.end()) cands.push_back(p);
      }
    }
  }
  if (cands.empty()) return no_split_candidate(0);

  // K counts the tests as bins times candidates, each floored at 2, with saturating products. For
  // example, n = 16, c = 50 and 10 features give K = 800 and P = sp * ln(8000), about 8.99 sp.
  const uint64_t c = cands.size();
  const uint64_t K = std::max<uint64_t>(2, saturating_mul_u64(n, std::max<uint64_t>(c, 2)));
  const double sp = binned.split_pessimism;
  const double P = sp * std::log(std::max(2.0, static_cast<double>(saturating_mul_u64(
                                                   std::max<uint64_t>(binned.n_features, 1), K))));
  const double q = missing_split_penalty(binned, H, missing_hess);
  // The guards below in the round's units: a gain's tolerance in the gain unit, a leaf value's in
  // its square root (a leaf value's square is in the gain unit under squared error).
  const double unit = binned.gain_unit;
  const double value_tol = 1e-12 * std::sqrt(unit);
  const double gain_tol = 1e-12 * unit;
  const uint64_t x0 = jitter_base(feature, seed);
  // A NaN result falls back to min_child_weight, so neither floor is ever NaN.
  const auto floor_mcw = [&](double v) {
    const double out = std::max(min_child_weight, v);
    return std::isnan(out) ? min_child_weight : out;
  };
  // Each outer part must hold 6% of the non-missing hessian, and each final child 10% of the
  // node's. For example, Hn = 40 and H = 50 give 2.4 and 5 when min_child_weight is smaller.
  const double h_part = floor_mcw(0.06 * nan_max(Hn, 0.0));
  const double h_child = floor_mcw(0.1 * nan_max(H, 0.0));
  const auto score = [&](double g, double h) {
    const double t = soft_threshold(g, l1);
    return t * t / (h + lambda);
  };
  const auto value = [&](double g, double h) { return soft_threshold(g, l1) / (h + lambda); };
  const double tG = soft_threshold(G, l1);
  const double parent = tG * tG / (H + lambda);
  // P0 scores the non-missing rows as one group. It is the base for the three-part test below.
  const double P0 = score(Gn, Hn);

  double best = -std::numeric_limits<double>::infinity();
  std::size_t best_lo = 0, best_hi = 0;
  int best_d = 0;
  double best_gl = 0.0, best_hl = 0.0;
  for (const auto& [lo, hi] : cands) {
    const double G_in = PG[hi + 1] - PG[lo], H_in = PH[hi + 1] - PH[lo];
    const double G_lo = PG[lo], H_lo = PH[lo];
    const double G_hi = PG[n] - PG[hi + 1], H_hi = PH[n] - PH[hi + 1];
    const double G_out = Gn - G_in, H_out = Hn - H_in;
    if (!(H_in > 1e-12)) continue;
    if (!(H_lo >= h_part) || !(H_hi >= h_part)) continue;
    // The parts below and above the run must lean the same way from m, since their deviation sums
    // have a positive product.
    if (!((G_lo - m * H_lo) * (G_hi - m * H_hi) > 0.0)) continue;
    if (!(H_out > 1e-12)) continue;
    // C is the leaf-value gap between the inside and the outside. The next test lets the lower and
    // upper parts differ by at most 0.7 C, so the outside acts as one group.
    const double C = std::fabs(value(G_out, H_out) - value(G_in, H_in));
    if (!(C > value_tol)) continue;
    if (!(std::fabs(value(G_hi, H_hi) - value(G_lo, H_lo)) <= 0.7 * C + value_tol)) continue;
    const double S2 = score(G_in, H_in) + score(G_out, H_out);
    const double S3 = score(G_lo, H_lo) + score(G_in, H_in) + score(G_hi, H_hi);
    // Splitting the outside into its lower and upper parts may add at most 20% of the two-group
    // gain over P0. For example, S2 - P0 = 10 allows S3 - S2 up to 2 plus gain_tol.
    if (!(std::max(S3 - S2, 0.0) <= 0.2 * std::max(S2 - P0, 0.0) + gain_tol)) continue;
    for (int d = 0; d < 2; ++d) {
      // d = 1 puts the missing rows inside (left); d = 0 puts them outside. This matches
      // missing_goes_left below.
      const double Gi = d == 1 ? G_in + missing_grad : G_in;
      const double Hi = d == 1 ? H_in + missing_hess : H_in;
      const double Go = d == 0 ? G_out + missing_grad : G_out;
      const double Ho = d == 0 ? H_out + missing_hess : H_out;
      if (!(Hi >= h_child) || !(Ho >= h_child)) continue;
      double gain = 0.5 * (score(Go, Ho) + score(Gi, Hi) - parent) - gamma;
      if (gain_penalty > 0.0) gain -= variance_penalty(gain_penalty, unit, Ho, Hi, H, lambda);
      if (sp > 0.0 && std::isfinite(gain) && gain > 0.0) {
        gain = pessimism_shrink(gain, Hi, Ho, H, lambda, P, unit);
      }
      gain = contrast_shrink(binned, feature, gain, Gi, Hi, Go, Ho, lambda, l1, K, unit);
      gain -= q;
      if (random_strength > 0.0 && gain > 0.0) {
        // lo * n + hi is distinct for each pair since hi < n. Doubling it and adding d gives each
        // (lo, hi, d) its own jitter key.
        const uint64_t key =
            x0 + 2 * (static_cast<uint64_t>(lo) * n + hi) + static_cast<uint64_t>(d);
        gain *= 1.0 + random_strength * jitter_unit_from_key(key);
      }
      // The strict comparison keeps the first of equal gains, in candidate order and then d order.
      if (std::isfinite(gain) && gain > best) {
        best = gain;
        best_lo = lo;
        best_hi = hi;
        best_d = d;
        best_gl = Gi;
        best_hl = Hi;
      }
    }
  }
  if (!std::isfinite(best)) return no_split_candidate(0);
  SplitCandidate out = no_split_candidate(feature);
  out.gain = best;
  // The result is stated as a categorical mask with the run's bits set, so the inside bins go
  // left.
  out.is_cat = true;
  out.cat_left_mask = bin_range_mask(best_lo, best_hi);
  out.missing_goes_left = best_d == 1;
  out.left_grad_sum = best_gl;
  out.left_hess_sum = best_hl;
  return out;
}

}  // namespace varnolt
