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
#include "data/value_sort.hpp"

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

// Index of the level equal to v, or `none`; v is not NaN.
inline uint16_t level_index(const std::vector<double>& levels, double v, uint16_t none) {
  const std::size_t n = levels.size();
  if (n == 0) return none;
  const std::size_t i = edge_lower_bound(levels.data(), n, v);
  return i < n && levels[i] == v ? static_cast<uint16_t>(i) : none;
}

// Bins one column read at column[r * stride], writing its n codes to `codes`; returns the
// description without codes.
FeatureBins bin_column_into(const double* column, std::size_t n, std::size_t stride,
                            bool categorical, std::size_t bins, std::size_t max_cat_bins,
                            uint16_t* codes) {
  FeatureBins out;
  out.is_categorical = categorical;
  uint64_t missing = 0;
  if (!categorical) {
    out.edges = column_quantile_edges(column, n, stride, bins);
    const double* edges = out.edges.data();
    const uint32_t ne = static_cast<uint32_t>(out.edges.size());  // never empty, at most 65,535
    constexpr std::size_t kBlock = 256;
    double gathered[kBlock];
    uint32_t index[kBlock];
    for (std::size_t b = 0; b < n; b += kBlock) {
      const std::size_t m = std::min(kBlock, n - b);
      const double* v = column + b * stride;
      if (stride != 1) {
        for (std::size_t j = 0; j < m; ++j) gathered[j] = column[(b + j) * stride];
        v = gathered;
      }
      edge_lower_bounds(edges, ne, v, m, index);
      for (std::size_t j = 0; j < m; ++j) {
        const uint32_t i = index[j];
        const uint16_t c =
            std::isnan(v[j]) ? kMissingCode : static_cast<uint16_t>(i < ne ? i : ne - 1);
        codes[b + j] = c;
        missing += (c == kMissingCode);
      }
    }
  } else {
    std::vector<double> distinct = sorted_non_nan(column, n, stride);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());  // -0.0 == 0.0
    distinct.shrink_to_fit();

    // Codes are 16-bit and 0xFFFF is the missing code: never keep more than 65,535 levels.
    std::size_t cap = max_cat_bins == 0 ? kMaxCodesPerFeature : max_cat_bins;
    if (cap > kMaxCodesPerFeature) cap = kMaxCodesPerFeature;

    if (distinct.size() <= cap && distinct.size() % 65536 != 65535) {
      for (std::size_t r = 0; r < n; ++r) {
        const double v = column[r * stride];
        codes[r] = std::isnan(v) ? kMissingCode : level_index(distinct, v, kMissingCode);
      }
      out.edges = std::move(distinct);
    } else {
      // Frequency path: keep the `cap` most frequent truncated keys.
      std::unordered_map<int64_t, uint64_t> counts;
      for (std::size_t r = 0; r < n; ++r) {
        const double v = column[r * stride];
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
      // With 65,535 kept levels the extra bin is 0xFFFF itself: values outside the levels read
      // as missing.
      const uint16_t extra = static_cast<uint16_t>(keep);
      for (std::size_t r = 0; r < n; ++r) {
        const double v = column[r * stride];
        codes[r] = std::isnan(v) ? kMissingCode : level_index(levels, v, extra);
      }
      out.edges = std::move(levels);
    }
    for (std::size_t r = 0; r < n; ++r) missing += (codes[r] == kMissingCode);
  }
  out.has_missing = missing > 0;
  out.non_missing_count = static_cast<uint32_t>(n - missing);
  return out;
}

}  // namespace

FeatureBins bin_feature(std::span<const double> column, bool categorical, std::size_t bins,
                        std::size_t max_cat_bins) {
  std::vector<uint16_t> codes(column.size());
  FeatureBins out =
      bin_column_into(column.data(), column.size(), 1, categorical, bins, max_cat_bins, codes.data());
  out.codes = std::move(codes);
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
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.n_raw_features = n_features;
  b.bin_indices.resize(n_rows * n_features);
  b.cll_n_bins.assign(n_features, 0);
  // One work item per feature: sort the column's non-NaN values and write its codes straight into
  // its own column of the matrix. The rows are row-major, so a column gathered on its own would
  // fetch a cache line per value; the columns are instead copied out a batch at a time, by blocks
  // of rows, which reads each line of the matrix once per batch.
  const std::size_t threads = current_num_threads();
  const std::size_t batch = std::min<std::size_t>(n_features, threads > 8 ? 16 : 8);
  std::vector<double> columns(batch * n_rows);
  std::vector<FeatureBins> per_feature(n_features);
  constexpr std::size_t kRowBlock = 4096;
  for (std::size_t f0 = 0; f0 < n_features; f0 += batch) {
    const std::size_t nb = std::min<std::size_t>(batch, n_features - f0);
    for_each_chunk(n_rows, kRowBlock, [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t r = begin; r < end; ++r) {
        const double* src = rows.data() + r * n_features + f0;
        for (std::size_t j = 0; j < nb; ++j) columns[j * n_rows + r] = src[j];
      }
    });
    parallel_for(nb, [&](std::size_t j) {
      const std::size_t f = f0 + j;
      const bool cat = f < categorical.size() && categorical[f];
      uint16_t* codes = b.bin_indices.data() + f * n_rows;
      per_feature[f] =
          bin_column_into(columns.data() + j * n_rows, n_rows, 1, cat, bins, max_cat_bins, codes);
    });
  }
  columns = std::vector<double>();

  b.bin_edges.reserve(n_features);
  b.feature_non_missing_count.reserve(n_features);
  b.non_missing_offsets.reserve(n_features + 1);
  b.non_missing_offsets.push_back(0);
  for (uint64_t f = 0; f < n_features; ++f) {
    const FeatureBins& fb = per_feature[f];
    const uint64_t entries = fb.has_missing ? fb.non_missing_count : 0;
    b.non_missing_offsets.push_back(b.non_missing_offsets.back() + entries);
  }
  // Each feature with missing values fills its own range of the sparse lists, rows in order.
  b.non_missing_row_indices.resize(b.non_missing_offsets.back());
  b.non_missing_bin_values.resize(b.non_missing_offsets.back());
  parallel_for(n_features, [&](std::size_t f) {
    if (!per_feature[f].has_missing) return;
    const uint16_t* codes = b.bin_indices.data() + f * n_rows;
    uint64_t e = b.non_missing_offsets[f];
    for (uint64_t r = 0; r < n_rows; ++r) {
      if (codes[r] == kMissingCode) continue;
      b.non_missing_row_indices[e] = static_cast<uint32_t>(r);
      b.non_missing_bin_values[e] = codes[r];
      ++e;
    }
    VARNOLT_CHECK(e == b.non_missing_offsets[f + 1],
                  "build_binned_data: non-missing count differs from the codes");
  });
  // Lookup codes: a categorical feature's codes; numeric features read 0 and take no memory.
  b.cll_hash_bins = LookupCodes({}, n_rows);
  for (uint64_t f = 0; f < n_features; ++f) {
    FeatureBins& fb = per_feature[f];
    if (fb.is_categorical) {
      b.cll_hash_bins.append_column(
          std::span<const uint16_t>(b.bin_indices.data() + f * n_rows, n_rows));
    } else {
      b.cll_hash_bins.append_zero_column();
    }
    if (fb.is_categorical) b.cll_n_bins[f] = fb.edges.size() + 1;
    b.is_categorical.push_back(fb.is_categorical);
    b.feature_has_missing.push_back(fb.has_missing);
    b.feature_non_missing_count.push_back(fb.non_missing_count);
    b.bin_edges.push_back(std::move(fb.edges));
  }
  b.cll_is_categorical = b.is_categorical;
  mark_extra_bins(b);
  return b;
}

}  // namespace varnolt
