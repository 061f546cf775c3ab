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

// How one column codes its values: numeric edges, or a categorical column's kept levels and the
// code of a non-NaN value that matches none of them.
struct ColumnRule {
  std::vector<double> edges;
  bool is_categorical = false;
  uint16_t unmatched = kMissingCode;
};

// The rule of the column read at column[r * stride], r < n.
ColumnRule column_rule(const double* column, std::size_t n, std::size_t stride, bool categorical,
                       std::size_t bins, std::size_t max_cat_bins) {
  ColumnRule rule;
  rule.is_categorical = categorical;
  if (!categorical) {
    rule.edges = column_quantile_edges(column, n, stride, bins);
    return rule;
  }
  std::vector<double> distinct = sorted_non_nan(column, n, stride);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());  // -0.0 == 0.0
  distinct.shrink_to_fit();

  // Codes are 16-bit and 0xFFFF is the missing code: never keep more than 65,535 levels.
  std::size_t cap = max_cat_bins == 0 ? kMaxCodesPerFeature : max_cat_bins;
  if (cap > kMaxCodesPerFeature) cap = kMaxCodesPerFeature;
  if (distinct.size() <= cap && distinct.size() % 65536 != 65535) {
    rule.edges = std::move(distinct);
    return rule;
  }
  // Frequency path: keep the `cap` most frequent truncated keys.
  distinct = std::vector<double>();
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
  rule.edges = std::move(levels);
  // With 65,535 kept levels the extra bin is 0xFFFF itself: values outside the levels read as
  // missing.
  rule.unmatched = static_cast<uint16_t>(keep);
  return rule;
}

// Whether every code the rule can give is at most kMaxNarrowCode or missing.
bool rule_fits_in_byte(const ColumnRule& rule) {
  if (rule.edges.size() > std::size_t{kMaxNarrowCode} + 1) return false;
  return rule.unmatched == kMissingCode || rule.unmatched <= kMaxNarrowCode;
}

// Codes the m values v[j * stride] into out[j] (a byte code is the low byte of the 16-bit one, so
// missing becomes kNarrowMissingCode); returns how many are missing.
template <class Code>
uint64_t code_values(const ColumnRule& rule, const double* v, std::size_t stride, std::size_t m,
                     Code* out) {
  uint64_t missing = 0;
  if (rule.is_categorical) {
    for (std::size_t j = 0; j < m; ++j) {
      const double x = v[j * stride];
      const uint16_t c = std::isnan(x) ? kMissingCode : level_index(rule.edges, x, rule.unmatched);
      out[j] = static_cast<Code>(c);
      missing += (c == kMissingCode);
    }
    return missing;
  }
  const double* edges = rule.edges.data();
  const uint32_t ne = static_cast<uint32_t>(rule.edges.size());  // never empty, at most 65,535
  constexpr std::size_t kBlock = 256;
  double gathered[kBlock];
  uint32_t index[kBlock];
  for (std::size_t b = 0; b < m; b += kBlock) {
    const std::size_t k = std::min(kBlock, m - b);
    const double* block = v + b * stride;
    if (stride != 1) {
      for (std::size_t j = 0; j < k; ++j) gathered[j] = block[j * stride];
      block = gathered;
    }
    edge_lower_bounds(edges, ne, block, k, index);
    for (std::size_t j = 0; j < k; ++j) {
      const uint32_t i = index[j];
      const uint16_t c =
          std::isnan(block[j]) ? kMissingCode : static_cast<uint16_t>(i < ne ? i : ne - 1);
      out[b + j] = static_cast<Code>(c);
      missing += (c == kMissingCode);
    }
  }
  return missing;
}

// code_values over a contiguous column, in chunks on the pool when it is long: binning gives each
// thread a column, and in the last round of columns the threads left without one take chunks of
// the codes still to write. Each value's code depends on that value alone, so the chunks give the
// same codes.
template <class Code>
uint64_t code_column_values(const ColumnRule& rule, const double* v, std::size_t m, Code* out) {
  constexpr std::size_t kChunk = 65536;
  if (m < 2 * kChunk || current_num_threads() <= 1) return code_values(rule, v, 1, m, out);
  std::vector<uint64_t> missing(chunk_count(m, kChunk), 0);
  for_each_chunk(m, kChunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
    missing[k] = code_values(rule, v + lo, 1, hi - lo, out + lo);
  });
  uint64_t total = 0;
  for (const uint64_t c : missing) total += c;
  return total;
}

// Bins one column read at column[r * stride], writing its n codes to `codes`; returns the
// description without codes.
FeatureBins bin_column_into(const double* column, std::size_t n, std::size_t stride,
                            bool categorical, std::size_t bins, std::size_t max_cat_bins,
                            uint16_t* codes) {
  ColumnRule rule = column_rule(column, n, stride, categorical, bins, max_cat_bins);
  const uint64_t missing = code_values(rule, column, stride, n, codes);
  FeatureBins out;
  out.edges = std::move(rule.edges);
  out.is_categorical = categorical;
  out.has_missing = missing > 0;
  out.non_missing_count = static_cast<uint32_t>(n - missing);
  return out;
}

// The parts of a BinnedData that follow from its codes and per-feature descriptions (codes
// already in place, in either layout): sparse offsets (the entries are read from the codes),
// lookup codes, edges and flags.
void finish_binned_data(BinnedData& b, std::vector<FeatureBins>& per_feature) {
  const uint64_t n_rows = b.n_rows;
  const uint64_t n_features = b.n_features;
  b.cll_n_bins.assign(n_features, 0);
  b.bin_edges.reserve(n_features);
  b.feature_non_missing_count.reserve(n_features);
  b.non_missing_offsets.reserve(n_features + 1);
  b.non_missing_offsets.push_back(0);
  for (uint64_t f = 0; f < n_features; ++f) {
    const FeatureBins& fb = per_feature[f];
    const uint64_t entries = fb.has_missing ? fb.non_missing_count : 0;
    b.non_missing_offsets.push_back(b.non_missing_offsets.back() + entries);
  }
  // Lookup codes: a categorical feature's codes; numeric features read 0 and take no memory.
  b.cll_hash_bins = LookupCodes({}, n_rows);
  std::vector<uint16_t> wide;
  for (uint64_t f = 0; f < n_features; ++f) {
    FeatureBins& fb = per_feature[f];
    if (fb.is_categorical) {
      const CodeColumn column = code_column(b, f);
      if (column.wide != nullptr) {
        b.cll_hash_bins.append_column(std::span<const uint16_t>(column.wide, n_rows));
      } else {
        wide.resize(n_rows);
        for (uint64_t r = 0; r < n_rows; ++r) wide[r] = column[r];
        b.cll_hash_bins.append_column(wide);
      }
      b.cll_n_bins[f] = fb.edges.size() + 1;
    } else {
      b.cll_hash_bins.append_zero_column();
    }
    b.is_categorical.push_back(fb.is_categorical);
    b.feature_has_missing.push_back(fb.has_missing);
    b.feature_non_missing_count.push_back(fb.non_missing_count);
    b.bin_edges.push_back(std::move(fb.edges));
  }
  b.cll_is_categorical = b.is_categorical;
  mark_extra_bins(b);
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
  b.codes_unseen_levels = true;
  b.bin_indices.resize(n_rows * n_features);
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
  finish_binned_data(b, per_feature);
  return b;
}

std::size_t binning_window(std::size_t threads) { return std::max<std::size_t>(threads, 8); }

BinnedData build_binned_data(RawColumns& columns, std::size_t bins,
                             const std::vector<bool>& categorical, std::size_t max_cat_bins,
                             const ColumnFill& fill) {
  const uint64_t n_rows = columns.n_rows();
  const uint64_t n_features = columns.n_cols();
  VARNOLT_CHECK(n_rows <= UINT32_MAX, "build_binned_data: more than 4294967295 rows");
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.n_raw_features = n_features;
  b.codes_unseen_levels = true;
  // One work item per feature: its rule, then its codes straight in the width they fit (a column
  // whose rule allows a code past kMaxNarrowCode is coded in 16 bits and narrowed when no code
  // is), then its raw values are given back. Each feature has a column in both stores, but only
  // the pages written take memory; the matrix of codes is assembled once every raw column has
  // gone.
  std::vector<FeatureBins> per_feature(n_features);
  PagedColumns<uint8_t> narrow(n_rows, n_features);
  PagedColumns<uint16_t> wide(n_rows, n_features);
  std::vector<uint8_t> is_narrow(n_features, 0);
  const auto bin_one = [&](std::size_t f) {
    const bool cat = f < categorical.size() && categorical[f];
    const double* column = columns.column(f);
    ColumnRule rule = column_rule(column, n_rows, 1, cat, bins, max_cat_bins);
    uint64_t missing = 0;
    if (rule_fits_in_byte(rule)) {
      missing = code_column_values(rule, column, n_rows, narrow.column(f));
      is_narrow[f] = 1;
    } else {
      const uint16_t* codes = wide.column(f);
      missing = code_column_values(rule, column, n_rows, wide.column(f));
      if (codes_fit_in_byte(codes, n_rows)) {
        std::copy(codes, codes + n_rows, narrow.column(f));  // the low bytes; missing -> 0xFF
        is_narrow[f] = 1;
      }
    }
    columns.release(f);
    if (is_narrow[f] != 0) {
      wide.release(f);
    } else {
      narrow.release(f);
    }
    FeatureBins& fb = per_feature[f];
    fb.edges = std::move(rule.edges);
    fb.is_categorical = cat;
    fb.has_missing = missing > 0;
    fb.non_missing_count = static_cast<uint32_t>(n_rows - missing);
  };
  if (!fill) {
    parallel_for(n_features, bin_one);
  } else {
    const std::size_t window = binning_window(current_num_threads());
    for (uint64_t begin = 0; begin < n_features; begin += window) {
      const uint64_t end = std::min<uint64_t>(n_features, begin + window);
      fill(columns, begin, end);
      parallel_for(end - begin, [&](std::size_t j) { bin_one(begin + j); });
    }
  }
  columns.release_all();

  // The layout narrow_codes gives: byte columns by slot when any feature fits in a byte, else
  // every column in 16 bits at slot f.
  std::size_t n_narrow = 0;
  for (const uint8_t k : is_narrow) n_narrow += k;
  if (n_narrow == 0 || n_rows == 0) {
    b.bin_indices.resize(n_features * n_rows);
    if (n_rows > 0) {
      parallel_for(n_features, [&](std::size_t f) {
        const uint16_t* codes = wide.column(f);
        std::copy(codes, codes + n_rows, b.bin_indices.begin() + f * n_rows);
        wide.release(f);
      });
    }
  } else {
    b.code_slot.resize(n_features);
    b.code_is_narrow = is_narrow;
    std::size_t next_narrow = 0, next_wide = 0;
    for (uint64_t f = 0; f < n_features; ++f) {
      b.code_slot[f] = static_cast<uint32_t>(is_narrow[f] != 0 ? next_narrow++ : next_wide++);
    }
    // The byte columns are not cleared when allocated: the copies below write every slot, and
    // first touch each page on the thread that copies into it.
    b.narrow_bins.resize(next_narrow * n_rows);
    b.bin_indices.resize(next_wide * n_rows);
    parallel_for(n_features, [&](std::size_t f) {
      const std::size_t at = std::size_t{b.code_slot[f]} * n_rows;
      if (is_narrow[f] != 0) {
        std::copy(narrow.column(f), narrow.column(f) + n_rows, b.narrow_bins.begin() + at);
        narrow.release(f);
      } else {
        std::copy(wide.column(f), wide.column(f) + n_rows, b.bin_indices.begin() + at);
        wide.release(f);
      }
    });
  }
  finish_binned_data(b, per_feature);
  return b;
}

}  // namespace varnolt
