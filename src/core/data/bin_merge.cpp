// bin_merge.cpp: prefix sums per fine bin and a layered dynamic programme over cut points.
#include "data/bin_merge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {

// Builds per-bin prefix sums, then runs a layered search where layer l holds the best total for
// covering fine bins 0 .. j-1 with l + 1 runs. It picks the layer with the best total at j = n and
// follows the back pointers to recover where each run ends.
std::optional<MergedBins> merge_bins_supervised(const BinnedData& binned, std::size_t feature,
                                                const std::vector<bool>& cat_features,
                                                const MergeTargets& targets,
                                                std::size_t target_bins) {
  VARNOLT_CHECK(feature < binned.bin_edges.size(), "merge_bins_supervised: feature out of range");
  const std::size_t n = binned.bin_edges[feature].size();
  const std::size_t d = target_bins;
  const std::size_t k = targets.k;
  if (feature < cat_features.size() && cat_features[feature]) return std::nullopt;
  // Level lists are not ordered cut points: merging them would mix unrelated categories.
  if (feature < binned.is_categorical.size() && binned.is_categorical[feature]) return std::nullopt;
  // Example: n = 8 fine bins with target_bins = 8 returns nothing, since n <= d leaves nothing to
  // merge.
  if (n < 8 || n <= d || d == 0 || k == 0) return std::nullopt;
  // The inner search makes about n * n / 2 score calls per layer over d layers, so both the n * n
  // and the n * n * d products are bounded.
  if (uint64_t(n) * n > kMaxMergeWork || uint64_t(n) * n * d > kMaxMergeWork) return std::nullopt;

  const uint64_t n_rows = binned.n_rows;
  VARNOLT_CHECK(targets.values.size() >= n_rows * k, "merge_bins_supervised: short target matrix");
  VARNOLT_CHECK(has_code_column(binned, feature), "merge_bins_supervised: short code matrix");
  const CodeColumn codes = code_column(binned, feature);

  // Prefix sums over fine bins: count W[j] and target sums P[j] (k per entry) of bins 0 .. j-1.
  std::vector<double> count(n + 1, 0.0);
  // This holds n + 1 rows of k sums, and row 0 stays zero, so the sums of bins i .. j-1 are
  // prefix[j] - prefix[i].
  std::vector<double> prefix((n + 1) * k, 0.0);
  for (uint64_t r = 0; r < n_rows; ++r) {
    const uint16_t c = codes[r];
    // Missing codes and codes past the edge list are skipped, so they belong to no run and add
    // nothing to any score.
    if (c == kMissingCode || c >= n) continue;
    // The count is placed at c + 1 so that, after the cumulative pass below, count[j] holds the
    // rows in bins 0 .. j-1.
    count[c + 1] += 1.0;
    const double* t = targets.values.data() + r * k;
    double* s = prefix.data() + (c + 1) * k;
    for (std::size_t q = 0; q < k; ++q) s[q] += t[q];
  }
  for (std::size_t j = 1; j <= n; ++j) {
    count[j] += count[j - 1];
    for (std::size_t q = 0; q < k; ++q) prefix[j * k + q] += prefix[(j - 1) * k + q];
  }
  // Scores the run of bins i .. j-1. Example with k = 1: 4 rows with target sum 2, penalty 0.5 and
  // smoothing 1 give (4 - 4 * 0.5) / (1 + 4) = 0.4.
  auto score = [&](std::size_t i, std::size_t j) {
    const double c = count[j] - count[i];
    double s = 0.0;
    for (std::size_t q = 0; q < k; ++q) {
      const double v = prefix[j * k + q] - prefix[i * k + q];
      s += v * v;
    }
    return (s - c * targets.penalty) / (targets.smoothing + c);
  };

  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> prev(n + 1, kNone);
  std::vector<double> cur(n + 1, kNone);
  // For layer l and end j, this stores the start i of the last run, which the walk-back reads.
  std::vector<uint32_t> back((n + 1) * d, 0);  // back[l * (n + 1) + j]
  // Zero runs cover zero bins. Every other entry stays minus infinity, so layer 0 can only start
  // its run at i = 0.
  prev[0] = 0.0;
  double best = kNone;
  std::size_t best_layer = 0;
  bool have_best = false;
  for (std::size_t l = 0; l < d; ++l) {
    std::fill(cur.begin(), cur.end(), kNone);
    uint32_t* back_l = back.data() + l * (n + 1);
    // l + 1 segments need at least l + 1 fine bins: totals below those ends stay minus infinity,
    // and the previous layer is finite only from l on.
    const std::size_t i_lo = l;
    for (std::size_t j = 1; j <= n; ++j) {
      double top = kNone;
      uint32_t arg = 0;
      bool found = false;
      for (std::size_t i = i_lo; i < j; ++i) {
        // Starts that no earlier layer reached cannot extend to j.
        if (!std::isfinite(prev[i])) continue;
        const double v = prev[i] + score(i, j);
        // Only a strictly larger value replaces the choice: the smallest i wins ties. A NaN value
        // never wins, so a target with NaN leaves the total non-finite.
        if (!found ? !std::isnan(v) : v > top) {
          top = v;
          arg = static_cast<uint32_t>(i);
          found = true;
        }
      }
      cur[j] = found ? top : kNone;
      back_l[j] = arg;
    }
    // The strict comparison lets an earlier layer, which has fewer runs, keep a tied total.
    if (std::isfinite(cur[n]) && (!have_best || cur[n] > best)) {
      best = cur[n];
      best_layer = l;
      have_best = true;
    }
    std::swap(prev, cur);
  }
  // No run count gave a finite total over all n bins.
  if (!have_best) return std::nullopt;

  std::vector<std::size_t> ends;
  std::size_t j = n;
  // Starting at end n in the best layer, each step records an end and jumps to that run's start,
  // one layer down, until it reaches bin 0.
  for (std::ptrdiff_t l = static_cast<std::ptrdiff_t>(best_layer); j != 0 && l >= 0; --l) {
    ends.push_back(j);
    j = back[static_cast<std::size_t>(l) * (n + 1) + j];
  }
  std::reverse(ends.begin(), ends.end());

  MergedBins merged;
  merged.bin_map.assign(n, 0);
  std::size_t start = 0;
  for (std::size_t s = 0; s < ends.size(); ++s) {
    // A merged bin's upper edge is the fine edge of the last fine bin in its run.
    merged.edges.push_back(binned.bin_edges[feature][ends[s] - 1]);
    // Runs are assigned in ascending order, so bin_map never decreases.
    for (std::size_t b = start; b < ends[s]; ++b) merged.bin_map[b] = static_cast<uint16_t>(s);
    start = ends[s];
  }
  return merged;
}

void apply_merged_bins(BinnedData& binned, std::size_t feature, const MergedBins& merged) {
  VARNOLT_CHECK(feature < binned.bin_edges.size(), "apply_merged_bins: feature out of range");
  begin_code_change(binned);
  const std::size_t map_len = merged.bin_map.size();
  auto remap = [&](uint16_t& c) {
    // Missing codes and codes past the map are left unchanged.
    if (c != kMissingCode && c < map_len) c = merged.bin_map[c];
  };
  const uint64_t n_rows = binned.n_rows;
  VARNOLT_CHECK(binned.bin_indices.size() >= (feature + 1) * n_rows,
                "apply_merged_bins: short code matrix");
  uint16_t* codes = binned.bin_indices.data() + feature * n_rows;
  for (uint64_t r = 0; r < n_rows; ++r) remap(codes[r]);
  // Entries read from the codes follow them; held ones are remapped alike.
  if (sparse_lists_held(binned) && feature + 1 < binned.non_missing_offsets.size()) {
    const uint64_t lo = binned.non_missing_offsets[feature];
    const uint64_t hi = binned.non_missing_offsets[feature + 1];
    VARNOLT_CHECK(lo <= hi && hi <= binned.non_missing_bin_values.size(),
                  "apply_merged_bins: sparse index out of range");
    for (uint64_t i = lo; i < hi; ++i) remap(binned.non_missing_bin_values[i]);
  }
  binned.bin_edges[feature] = merged.edges;
}

std::size_t merge_all_features(BinnedData& binned, const std::vector<bool>& cat_features,
                               const MergeTargets& targets, std::size_t target_bins) {
  const std::size_t n_features = binned.bin_edges.size();
  std::vector<std::optional<MergedBins>> results =
      parallel_map(n_features, [&](std::size_t f) {
        return merge_bins_supervised(binned, f, cat_features, targets, target_bins);
      });
  std::size_t merged = 0;
  for (std::size_t f = 0; f < n_features; ++f) {
    if (!results[f]) continue;
    apply_merged_bins(binned, f, *results[f]);
    ++merged;
  }
  return merged;
}

}  // namespace varnolt
