// training_binning.cpp: per-feature binning of the training matrix and assembly of the BinnedData.
#include "data/training_binning.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"

namespace varnolt {

std::size_t training_bin_count(std::size_t num_bins, uint64_t n_rows) {
  const uint64_t m = n_rows < 132 ? 32 : n_rows / 4;
  return static_cast<std::size_t>(std::min<uint64_t>(num_bins, m));
}

std::size_t supervised_fine_bin_count(std::size_t bins, uint64_t n_rows) {
  const uint64_t h = n_rows > 65 ? n_rows / 2 : 32;
  const uint64_t four = static_cast<uint64_t>(bins) > UINT64_MAX / 4 ? UINT64_MAX : 4 * uint64_t{bins};
  const uint64_t fine = std::min<uint64_t>({four, h, 512});
  return static_cast<std::size_t>(std::max<uint64_t>(bins, fine));
}

namespace {

// Index of the level equal to v, or `none`.
inline std::size_t level_index(const std::vector<double>& levels, double v, std::size_t none) {
  const auto it = std::lower_bound(levels.begin(), levels.end(), v);
  if (it != levels.end() && *it == v) return static_cast<std::size_t>(it - levels.begin());
  return none;
}

void bin_categorical(std::span<const double> column, std::size_t max_cat_bins, FeatureBins& out) {
  std::vector<double> distinct;
  distinct.reserve(column.size());
  for (double v : column) {
    if (!std::isnan(v)) distinct.push_back(v);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());  // -0.0 == 0.0

  // Codes are 16-bit and 0xFFFF is the missing code: never keep more than 65,535 levels.
  std::size_t cap = max_cat_bins == 0 ? kMaxCodesPerFeature : max_cat_bins;
  if (cap > kMaxCodesPerFeature) cap = kMaxCodesPerFeature;

  out.codes.resize(column.size());
  if (distinct.size() <= cap && distinct.size() % 65536 != 65535) {
    for (std::size_t r = 0; r < column.size(); ++r) {
      const double v = column[r];
      out.codes[r] = std::isnan(v) ? kMissingCode
                                   : static_cast<uint16_t>(level_index(distinct, v, kMissingCode));
    }
    out.edges = std::move(distinct);
    return;
  }

  // Frequency path: keep the `cap` most frequent truncated keys.
  std::unordered_map<int64_t, uint64_t> counts;
  for (double v : column) {
    if (!std::isnan(v)) ++counts[saturating_cast<int64_t>(v)];
  }
  std::vector<std::pair<int64_t, uint64_t>> order(counts.begin(), counts.end());
  // Keys are distinct, so (count desc, key asc) is a total order.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  const std::size_t keep = std::min(order.size(), cap);
  std::vector<double> levels(keep);
  for (std::size_t i = 0; i < keep; ++i) levels[i] = static_cast<double>(order[i].first);
  std::sort(levels.begin(), levels.end());
  // With 65,535 kept levels the extra bin is 0xFFFF itself: values outside the levels read as missing.
  const uint16_t extra = static_cast<uint16_t>(keep);
  for (std::size_t r = 0; r < column.size(); ++r) {
    const double v = column[r];
    out.codes[r] = std::isnan(v) ? kMissingCode : static_cast<uint16_t>(level_index(levels, v, extra));
  }
  out.edges = std::move(levels);
}

}  // namespace

FeatureBins bin_feature(std::span<const double> column, bool categorical, std::size_t bins,
                        std::size_t max_cat_bins) {
  FeatureBins out;
  out.is_categorical = categorical;
  if (categorical) {
    bin_categorical(column, max_cat_bins, out);
  } else {
    std::vector<double> sorted;
    sorted.reserve(column.size());
    for (double v : column) {
      if (!std::isnan(v)) sorted.push_back(v);
    }
    std::sort(sorted.begin(), sorted.end());
    out.edges = quantile_edges(sorted, bins);
    out.codes.resize(column.size());
    for (std::size_t r = 0; r < column.size(); ++r) out.codes[r] = numeric_code(out.edges, column[r]);
  }
  uint64_t missing = 0;
  for (uint16_t c : out.codes) missing += (c == kMissingCode);
  out.has_missing = missing > 0;
  out.non_missing_count = static_cast<uint32_t>(column.size() - missing);
  return out;
}

BinnedData build_binned_data(std::span<const double> rows, uint64_t n_rows, uint64_t n_features,
                             std::size_t bins, const std::vector<bool>& categorical,
                             std::size_t max_cat_bins) {
  VARNOLT_CHECK(n_rows <= UINT32_MAX, "build_binned_data: more than 4294967295 rows");
  VARNOLT_CHECK(rows.size() >= n_rows * n_features,
                "build_binned_data: raw matrix holds " + std::to_string(rows.size()) +
                    " values, fewer than n_rows * n_features = " +
                    std::to_string(n_rows * n_features));
  std::vector<FeatureBins> per_feature = parallel_map(n_features, [&](std::size_t f) {
    std::vector<double> column(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) column[r] = rows[r * n_features + f];
    const bool cat = f < categorical.size() && categorical[f];
    return bin_feature(column, cat, bins, max_cat_bins);
  });

  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.n_raw_features = n_features;
  b.bin_indices.resize(n_rows * n_features);
  b.bin_edges.reserve(n_features);
  b.feature_non_missing_count.reserve(n_features);
  b.non_missing_offsets.reserve(n_features + 1);
  b.non_missing_offsets.push_back(0);
  b.cll_hash_bins.assign(n_rows * n_features, 0);
  b.cll_n_bins.assign(n_features, 0);
  for (uint64_t f = 0; f < n_features; ++f) {
    FeatureBins& fb = per_feature[f];
    std::copy(fb.codes.begin(), fb.codes.end(), b.bin_indices.begin() + f * n_rows);
    if (fb.has_missing) {
      for (uint64_t r = 0; r < n_rows; ++r) {
        if (fb.codes[r] == kMissingCode) continue;
        b.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
        b.non_missing_bin_values.push_back(fb.codes[r]);
      }
    }
    b.non_missing_offsets.push_back(b.non_missing_row_indices.size());
    if (fb.is_categorical) {
      b.cll_n_bins[f] = fb.edges.size() + 1;
      std::copy(fb.codes.begin(), fb.codes.end(), b.cll_hash_bins.begin() + f * n_rows);
    }
    b.is_categorical.push_back(fb.is_categorical);
    b.feature_has_missing.push_back(fb.has_missing);
    b.feature_non_missing_count.push_back(fb.non_missing_count);
    b.bin_edges.push_back(std::move(fb.edges));
  }
  b.cll_is_categorical = b.is_categorical;
  return b;
}

}  // namespace varnolt
