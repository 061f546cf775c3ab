// binned_data.cpp: the shared edge and coding rules and the column operations of the binned matrix.
#include "data/binned_data.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {

namespace {

// From this many values a contiguous column's order statistics are selected without a copy.
constexpr std::size_t kColumnSelectMinValues = std::size_t{1} << 16;

std::size_t capped_bins(std::size_t bins) {
  // 16-bit codes with 0xFFFF reserved: a larger request would make codes wrap into the missing code.
  return bins > kMaxCodesPerFeature ? kMaxCodesPerFeature : bins;
}

// Calls fn(i) with the position of the candidate of l = 1 .. bins - 1, in l order (nondecreasing).
template <class Fn>
void for_each_quantile_position(std::size_t k, std::size_t bins, Fn&& fn) {
  const double kd = static_cast<double>(k);
  const double bd = static_cast<double>(bins);
  for (std::size_t l = 1; l < bins; ++l) {
    const double q = (static_cast<double>(l) / bd) * kd;
    std::size_t i = q <= 0.0 ? 0 : static_cast<std::size_t>(q);
    if (i > k - 1) i = k - 1;
    fn(i);
  }
}

// The edge rule over the k sorted non-NaN values, read through at(i) = sorted[i]. Every position
// it reads is 0, k - 1 or one that for_each_quantile_position visits.
template <class At>
std::vector<double> edges_from_order(std::size_t k, std::size_t bins, At&& at) {
  if (k == 0) return {0.0};
  const double largest = at(k - 1);
  if (at(0) == largest) return {at(0)};
  bins = capped_bins(bins);
  std::vector<double> edges;
  for_each_quantile_position(k, bins, [&](std::size_t i) {
    const double candidate = at(i);
    if (edges.empty() || candidate > edges.back()) edges.push_back(candidate);
  });
  if (edges.empty() || largest > edges.back()) edges.push_back(largest);
  return edges;
}

}  // namespace

std::vector<double> quantile_edges(std::span<const double> sorted, std::size_t bins) {
  return edges_from_order(sorted.size(), bins, [&](std::size_t i) { return sorted[i]; });
}

std::vector<double> column_quantile_edges(const double* column, std::size_t n, std::size_t stride,
                                          std::size_t bins) {
  // Every position the edge rule may read among k values, ascending and distinct.
  auto wanted_positions = [&](std::size_t k) {
    std::vector<std::size_t> positions{0};
    for_each_quantile_position(k, capped_bins(bins), [&](std::size_t i) {
      if (i > positions.back()) positions.push_back(i);
    });
    if (k - 1 > positions.back()) positions.push_back(k - 1);
    return positions;
  };
  std::size_t k = 0;
  std::vector<std::size_t> positions;
  std::vector<double> values;
  if (stride == 1 && n >= kColumnSelectMinValues) {
    // Large contiguous columns are selected in place: binning runs a column per thread, and a
    // copy of every key (plus its scratch) per thread would sit on top of the raw matrix.
    ColumnSelection selection(column, n);
    k = selection.count();
    if (k == 0) return {0.0};
    positions = wanted_positions(k);
    values = selection.select(positions);
  } else {
    std::vector<uint64_t> keys = non_nan_order_keys(column, n, stride);
    k = keys.size();
    if (k == 0) return {0.0};
    positions = wanted_positions(k);
    values = select_order_statistics(keys, positions);
  }
  return edges_from_order(k, bins, [&](std::size_t i) {
    const auto it = std::lower_bound(positions.begin(), positions.end(), i);
    VARNOLT_CHECK(it != positions.end() && *it == i,
                  "column_quantile_edges: the edge rule read an unselected position");
    return values[static_cast<std::size_t>(it - positions.begin())];
  });
}

void check_row_count(uint64_t n_rows, const char* what) {
  if (n_rows > std::numeric_limits<uint32_t>::max()) {
    throw ValueError(std::string(what) + " has " + std::to_string(n_rows) +
                     " rows; at most 4294967295 rows are supported");
  }
}

namespace {

struct NumericColumn {
  std::vector<double> edges;
  std::vector<uint16_t> codes;
  bool has_missing = false;
  uint32_t non_missing = 0;
};

NumericColumn code_numeric_column(std::span<const double> values, std::size_t bins) {
  NumericColumn col;
  col.edges = column_quantile_edges(values.data(), values.size(), 1, bins);
  col.codes.resize(values.size());
  uint64_t missing = 0;
  for (std::size_t r = 0; r < values.size(); ++r) {
    const uint16_t c = numeric_code(col.edges, values[r]);
    col.codes[r] = c;
    missing += (c == kMissingCode);
  }
  col.has_missing = missing > 0;
  col.non_missing = static_cast<uint32_t>(values.size() - missing);
  return col;
}

// Pushes an appended numeric column's codes and per-feature entries and raises the counts.
void push_numeric_column(BinnedData& binned, NumericColumn&& col) {
  binned.bin_indices.insert(binned.bin_indices.end(), col.codes.begin(), col.codes.end());
  binned.bin_edges.push_back(std::move(col.edges));
  binned.is_categorical.push_back(false);
  binned.feature_has_missing.push_back(col.has_missing);
  binned.feature_non_missing_count.push_back(col.non_missing);
  binned.n_features += 1;
  binned.n_raw_features += 1;
  append_sparse_index_column(binned, col.codes, binned.n_rows, col.has_missing);
  pad_lookup_entries(binned);
}

}  // namespace

void append_quantile_columns(BinnedData& binned, std::span<const std::vector<double>> columns,
                             std::size_t bins) {
  begin_code_change(binned);
  for (const auto& column : columns) {
    VARNOLT_CHECK(column.size() == binned.n_rows,
                  "append_quantile_columns: column length " + std::to_string(column.size()) +
                      " differs from n_rows " + std::to_string(binned.n_rows));
    push_numeric_column(binned, code_numeric_column(column, bins));
  }
}

void mark_extra_bins(BinnedData& b) {
  const uint64_t n = b.n_rows;
  b.cat_extra_bin.assign(b.n_features, false);
  for (uint64_t f = 0; f < b.n_features && f < b.bin_edges.size(); ++f) {
    if (f >= b.is_categorical.size() || !b.is_categorical[f]) continue;
    // With 65,535 levels the extra bin is the missing code itself: nothing to tell apart. Without
    // levels every value codes as missing, whatever a stored code says.
    const uint64_t levels = b.bin_edges[f].size();
    if (levels == 0 || levels >= kMissingCode || !has_code_column(b, f)) continue;
    b.cat_extra_bin[f] = with_code_column(b, f, [&](const auto* codes) {
      using Code = std::remove_cvref_t<decltype(*codes)>;
      // A narrow column holds no code above kMaxNarrowCode: then no code equals the level count.
      if (levels > std::numeric_limits<Code>::max() - 1u) return false;
      return std::find(codes, codes + n, static_cast<Code>(levels)) != codes + n;
    });
  }
}

void append_level_column(BinnedData& binned, std::span<const double> values) {
  begin_code_change(binned);
  VARNOLT_CHECK(values.size() == binned.n_rows,
                "append_level_column: column length " + std::to_string(values.size()) +
                    " differs from n_rows " + std::to_string(binned.n_rows));
  std::vector<double> levels = sorted_non_nan(values.data(), values.size(), 1);
  // Exact equality merges the two zeros into one level, as the row coder's level match does.
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  if (levels.empty()) levels.push_back(0.0);
  VARNOLT_CHECK(levels.size() <= kMaxCodesPerFeature, "append_level_column: too many levels");
  std::vector<uint16_t> codes(values.size());
  uint64_t missing = 0;
  for (std::size_t r = 0; r < values.size(); ++r) {
    if (std::isnan(values[r])) {
      codes[r] = kMissingCode;
      ++missing;
    } else {
      codes[r] = static_cast<uint16_t>(edge_lower_bound(levels.data(), levels.size(), values[r]));
    }
  }
  binned.bin_indices.insert(binned.bin_indices.end(), codes.begin(), codes.end());
  binned.bin_edges.push_back(std::move(levels));
  binned.is_categorical.push_back(true);
  binned.feature_has_missing.push_back(missing > 0);
  binned.feature_non_missing_count.push_back(static_cast<uint32_t>(values.size() - missing));
  binned.n_features += 1;
  binned.n_raw_features += 1;
  append_sparse_index_column(binned, codes, binned.n_rows, missing > 0);
  pad_lookup_entries(binned);
}

void pad_lookup_entries(BinnedData& binned) {
  const uint64_t n = binned.n_features;
  // Lookup codes not yet laid out (a record without any) start as columns of n_rows codes.
  if (binned.cll_hash_bins.size() == 0 && binned.cll_hash_bins.n_rows() != binned.n_rows) {
    binned.cll_hash_bins = LookupCodes({}, binned.n_rows);
  }
  while (binned.cll_hash_bins.columns() < n) binned.cll_hash_bins.append_zero_column();
  if (binned.cll_is_categorical.size() < n) binned.cll_is_categorical.resize(n, false);
  if (binned.cll_n_bins.size() < n) binned.cll_n_bins.resize(n, 0);
}

uint64_t set_numeric_column(BinnedData& binned, bool replace, uint64_t col,
                            std::span<const double> values, std::size_t bins) {
  begin_code_change(binned);
  VARNOLT_CHECK(values.size() == binned.n_rows,
                "set_numeric_column: values length " + std::to_string(values.size()) +
                    " differs from n_rows " + std::to_string(binned.n_rows));
  NumericColumn coded = code_numeric_column(values, bins);
  if (!replace) {
    const uint64_t id = binned.n_features;
    push_numeric_column(binned, std::move(coded));
    return id;
  }
  VARNOLT_CHECK(col < binned.n_features, "assertion failed: col < self.n_features");
  const uint64_t n = binned.n_rows;
  VARNOLT_CHECK(binned.bin_indices.size() >= (col + 1) * n && col < binned.bin_edges.size() &&
                    col < binned.is_categorical.size(),
                "set_numeric_column: column " + std::to_string(col) + " lies past the matrix");
  const bool had_missing = col < binned.feature_has_missing.size() && binned.feature_has_missing[col];
  std::copy(coded.codes.begin(), coded.codes.end(), binned.bin_indices.begin() + col * n);
  binned.bin_edges[col] = std::move(coded.edges);
  binned.is_categorical[col] = false;
  if (col < binned.feature_has_missing.size()) binned.feature_has_missing[col] = coded.has_missing;
  if (col < binned.feature_non_missing_count.size()) {
    binned.feature_non_missing_count[col] = coded.non_missing;
  }
  if (had_missing || coded.has_missing) rebuild_sparse_index(binned);
  return col;
}

namespace {

// After the codes of column `col` changed: its missing flag and count, and the sparse index when
// the column had or has missing codes.
void column_codes_changed(BinnedData& binned, uint64_t col, uint64_t missing) {
  const uint64_t n = binned.n_rows;
  const bool had_missing =
      col < binned.feature_has_missing.size() && binned.feature_has_missing[col];
  if (col < binned.feature_has_missing.size()) binned.feature_has_missing[col] = missing > 0;
  if (col < binned.feature_non_missing_count.size()) {
    binned.feature_non_missing_count[col] = static_cast<uint32_t>(n - missing);
  }
  if (had_missing || missing > 0) rebuild_sparse_index(binned);
}

void check_numeric_column(const BinnedData& binned, uint64_t col, std::size_t n_values,
                          const char* what) {
  const uint64_t n = binned.n_rows;
  VARNOLT_CHECK(n_values == n, std::string(what) + ": " + std::to_string(n_values) +
                                   " values for " + std::to_string(n) + " rows");
  VARNOLT_CHECK(col < binned.n_features && binned.bin_indices.size() >= (col + 1) * n &&
                    col < binned.bin_edges.size() && col < binned.is_categorical.size() &&
                    !binned.is_categorical[col],
                std::string(what) + ": column " + std::to_string(col) +
                    " is not a numeric column of the matrix");
}

}  // namespace

void set_column_codes(BinnedData& binned, uint64_t col, std::span<const uint16_t> codes) {
  begin_code_change(binned);
  check_numeric_column(binned, col, codes.size(), "set_column_codes");
  const uint64_t n = binned.n_rows;
  std::copy(codes.begin(), codes.end(), binned.bin_indices.begin() + col * n);
  const uint64_t missing =
      static_cast<uint64_t>(std::count(codes.begin(), codes.end(), kMissingCode));
  column_codes_changed(binned, col, missing);
}

void recode_numeric_column(BinnedData& binned, uint64_t col, std::span<const double> values) {
  begin_code_change(binned);
  check_numeric_column(binned, col, values.size(), "recode_numeric_column");
  const uint64_t n = binned.n_rows;
  const std::vector<double>& edges = binned.bin_edges[col];
  const std::size_t n_edges = edges.size();
  uint16_t* codes = binned.bin_indices.data() + col * n;
  // Rows are independent: chunks on the current pool, each counting its own missing codes.
  constexpr std::size_t kChunk = 4096;
  std::vector<uint64_t> chunk_missing(chunk_count(n, kChunk), 0);
  for_each_chunk(n, kChunk, [&](std::size_t begin, std::size_t end, std::size_t k) {
    uint64_t missing = 0;
    for (std::size_t r = begin; r < end; ++r) {
      const double v = values[r];
      const uint16_t old = codes[r];
      uint16_t c;
      if (!std::isfinite(v)) {
        c = kMissingCode;
      } else if (n_edges == 0 || old == kMissingCode || old >= n_edges) {
        c = numeric_code(edges, v);
      } else {
        // numeric_code is the one c with edges[c - 1] < v (or c = 0) and v <= edges[c] (or c the
        // last edge): walk there from the old code.
        c = old;
        while (c > 0 && !(edges[c - 1] < v)) --c;
        while (c + 1u < n_edges && edges[c] < v) ++c;
      }
      codes[r] = c;
      missing += c == kMissingCode;
    }
    chunk_missing[k] = missing;
  });
  uint64_t missing = 0;
  for (const uint64_t m : chunk_missing) missing += m;
  column_codes_changed(binned, col, missing);
}

void append_sparse_index_column(BinnedData& binned, std::span<const uint16_t> codes,
                                uint64_t n_rows, bool has_missing) {
  if (binned.non_missing_offsets.empty()) {
    rebuild_sparse_index(binned);
    return;
  }
  uint64_t entries = 0;
  if (has_missing) {
    VARNOLT_CHECK(codes.size() >= n_rows, "append_sparse_index_column: codes shorter than n_rows");
    const bool held = sparse_lists_held(binned);
    for (uint64_t r = 0; r < n_rows; ++r) {
      if (codes[r] == kMissingCode) continue;
      ++entries;
      if (!held) continue;
      binned.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
      binned.non_missing_bin_values.push_back(codes[r]);
    }
  }
  binned.non_missing_offsets.push_back(binned.non_missing_offsets.back() + entries);
}

void rebuild_sparse_index(BinnedData& binned) {
  binned.non_missing_offsets.clear();
  binned.non_missing_row_indices = std::vector<uint32_t>();
  binned.non_missing_bin_values = std::vector<uint16_t>();
  binned.non_missing_offsets.reserve(binned.n_features + 1);
  binned.non_missing_offsets.push_back(0);
  const uint64_t n = binned.n_rows;
  VARNOLT_CHECK(has_all_code_columns(binned),
                "rebuild_sparse_index: bin_indices shorter than n_rows * n_features");
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    uint64_t entries = 0;
    if (f < binned.feature_has_missing.size() && binned.feature_has_missing[f]) {
      if (f < binned.feature_non_missing_count.size()) {
        entries = binned.feature_non_missing_count[f];
      } else {
        const CodeColumn col = code_column(binned, f);
        for (uint64_t r = 0; r < n; ++r) entries += col[r] != kMissingCode;
      }
    }
    binned.non_missing_offsets.push_back(binned.non_missing_offsets.back() + entries);
  }
}

void check_sparse_column(const BinnedData& b, std::size_t f) {
  VARNOLT_CHECK(f < b.n_features && has_code_column(b, f),
                "sparse index: feature " + std::to_string(f) + " has no column of codes");
}

void check_sparse_count(uint64_t seen, uint64_t expected) {
  VARNOLT_CHECK(seen == expected, "sparse index: a column holds " + std::to_string(seen) +
                                      " non-missing codes where its offsets give " +
                                      std::to_string(expected));
}

std::pair<std::vector<uint32_t>, std::vector<uint16_t>> sparse_lists(const BinnedData& b) {
  std::pair<std::vector<uint32_t>, std::vector<uint16_t>> out;
  if (sparse_lists_held(b)) return {b.non_missing_row_indices, b.non_missing_bin_values};
  for (std::size_t f = 0; f < b.n_features; ++f) {
    for_each_sparse_entry(b, f, [&](uint32_t r, uint16_t c) {
      out.first.push_back(r);
      out.second.push_back(c);
    });
  }
  return out;
}

bool codes_fit_in_byte(const uint16_t* codes, std::size_t n) {
  // Blocks without a branch inside, so they vectorise; a wide column usually stops at its first
  // block, since its codes spread over more than a byte's range.
  constexpr std::size_t kBlock = 256;
  for (std::size_t begin = 0; begin < n; begin += kBlock) {
    const std::size_t end = std::min(n, begin + kBlock);
    bool fit = true;
    for (std::size_t r = begin; r < end; ++r) {
      // A code fits when it is at most kMaxNarrowCode or the missing code: adding 1 wraps the
      // missing code to 0, and every other code then fits exactly when it is at most 255.
      fit &= static_cast<uint16_t>(codes[r] + 1) <= kMaxNarrowCode + 1;
    }
    if (!fit) return false;
  }
  return true;
}

void ensure_row_major_bins(BinnedData& binned) {
  if (has_row_major_codes(binned)) return;
  const uint64_t n = binned.n_rows;
  const uint64_t w = binned.n_features;
  invalidate_row_major_bins(binned);
  if (n == 0 || w == 0) return;
  VARNOLT_CHECK(has_all_code_columns(binned),
                "ensure_row_major_bins: bin_indices shorter than n_rows * n_features");
  RowMajorCodes rm;
  rm.position.resize(w);
  rm.is_narrow.resize(w);
  std::vector<uint8_t>& narrow_flag = rm.is_narrow;
  if (codes_narrowed(binned)) {
    narrow_flag = binned.code_is_narrow;
  } else {
    const uint16_t* src = binned.bin_indices.data();
    parallel_for(w, [&](std::size_t f) { narrow_flag[f] = codes_fit_in_byte(src + f * n, n); });
  }
  std::size_t n_narrow = 0;
  for (uint64_t f = 0; f < w; ++f) {
    rm.position[f] = static_cast<uint32_t>(rm.is_narrow[f] ? n_narrow++ : rm.wide_width++);
  }
  // Byte rows of a power of two up to 8 bytes, else whole 8-byte words: a row takes at most 7
  // bytes more than its codes (padding to a power of two or a whole line would take up to a
  // quarter of the copy at 50 features). Word rows let node gathers move a row 8 bytes at a time;
  // rows that straddle two cache lines are fetched ahead by both ends (narrow_row_straddles).
  rm.narrow_stride = narrow_row_stride(n_narrow);
  rm.narrow.resize(n * rm.narrow_stride);
  rm.wide.resize(n * rm.wide_width);
  rm.n_rows = n;
  uint8_t* dst8 = rm.narrow.data();
  uint16_t* dst16 = rm.wide.data();
  const std::size_t s8 = rm.narrow_stride, s16 = rm.wide_width;
  // Each work item writes only its own rows, their padding included (the byte rows are not
  // cleared when allocated); blocks of rows keep the column reads sequential. A narrow code is the
  // low byte of the 16-bit one, so the missing code becomes kNarrowMissingCode.
  constexpr std::size_t kRowBlock = 512;
  for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end, std::size_t) {
    if (s8 > n_narrow) {
      for (std::size_t r = begin; r < end; ++r) {
        std::memset(dst8 + r * s8 + n_narrow, 0, s8 - n_narrow);
      }
    }
    for (uint64_t f = 0; f < w; ++f) {
      const std::size_t pos = rm.position[f];
      const CodeColumn col = code_column(binned, f);
      if (col.narrow != nullptr) {
        for (std::size_t r = begin; r < end; ++r) dst8[r * s8 + pos] = col.narrow[r];
      } else if (rm.is_narrow[f]) {
        for (std::size_t r = begin; r < end; ++r) {
          dst8[r * s8 + pos] = static_cast<uint8_t>(col.wide[r]);
        }
      } else {
        for (std::size_t r = begin; r < end; ++r) dst16[r * s16 + pos] = col.wide[r];
      }
    }
  });
  binned.row_major = std::move(rm);
}

CodeColumn code_column(const BinnedData& b, std::size_t f) {
  const std::size_t n = b.n_rows;
  VARNOLT_CHECK(f < b.n_features, "code_column: feature " + std::to_string(f) +
                                      " beyond the matrix of " + std::to_string(b.n_features));
  if (b.code_slot.empty()) {
    VARNOLT_CHECK((f + 1) * n <= b.bin_indices.size(),
                  "code_column: bin_indices shorter than the feature's column");
    return CodeColumn{nullptr, b.bin_indices.data() + f * n};
  }
  VARNOLT_CHECK(f < b.code_slot.size() && f < b.code_is_narrow.size(),
                "code_column: column slots shorter than the feature count");
  const std::size_t end = (std::size_t{b.code_slot[f]} + 1) * n;
  if (b.code_is_narrow[f] != 0) {
    VARNOLT_CHECK(end <= b.narrow_bins.size(), "code_column: narrow column beyond its store");
    return CodeColumn{b.narrow_bins.data() + end - n, nullptr};
  }
  VARNOLT_CHECK(end <= b.bin_indices.size(), "code_column: column beyond bin_indices");
  return CodeColumn{nullptr, b.bin_indices.data() + end - n};
}

std::vector<CodeColumn> code_columns(const BinnedData& b) {
  std::vector<CodeColumn> out(b.n_features);
  for (std::size_t f = 0; f < b.n_features; ++f) out[f] = code_column(b, f);
  return out;
}

bool codes_vary(const BinnedData& b, std::size_t f) {
  if (!has_code_column(b, f)) return false;
  const std::size_t n = b.n_rows;
  return with_code_column(b, f, [n](const auto* codes) {
    for (std::size_t r = 1; r < n; ++r) {
      if (codes[r] != codes[0]) return true;
    }
    return false;
  });
}

bool has_code_column(const BinnedData& b, std::size_t f) {
  const std::size_t n = b.n_rows;
  if (f >= b.n_features) return false;
  if (b.code_slot.empty()) return (f + 1) * n <= b.bin_indices.size();
  if (f >= b.code_slot.size() || f >= b.code_is_narrow.size()) return false;
  const std::size_t end = (std::size_t{b.code_slot[f]} + 1) * n;
  return end <= (b.code_is_narrow[f] != 0 ? b.narrow_bins.size() : b.bin_indices.size());
}

bool has_all_code_columns(const BinnedData& b) {
  const std::size_t n = b.n_rows;
  if (b.code_slot.empty()) return b.bin_indices.size() >= b.n_features * n;
  if (b.code_slot.size() != b.n_features || b.code_is_narrow.size() != b.n_features) return false;
  std::size_t n_narrow = 0;
  for (const uint8_t k : b.code_is_narrow) n_narrow += k;
  return b.narrow_bins.size() >= n_narrow * n &&
         b.bin_indices.size() >= (b.n_features - n_narrow) * n;
}

void narrow_codes(BinnedData& b) {
  if (codes_narrowed(b)) return;
  const std::size_t n = b.n_rows, w = b.n_features;
  if (n == 0 || w == 0) return;
  VARNOLT_CHECK(has_all_code_columns(b), "narrow_codes: bin_indices shorter than the matrix");
  std::vector<uint8_t> is_narrow(w);
  const uint16_t* src = b.bin_indices.data();
  parallel_for(w, [&](std::size_t f) { is_narrow[f] = codes_fit_in_byte(src + f * n, n); });
  std::vector<uint32_t> slot(w);
  std::size_t n_narrow = 0, n_wide = 0;
  for (std::size_t f = 0; f < w; ++f) {
    slot[f] = static_cast<uint32_t>(is_narrow[f] ? n_narrow++ : n_wide++);
  }
  if (n_narrow == 0) return;  // nothing to gain: keep the plain layout
  std::vector<uint8_t, CacheLineAllocator<uint8_t>> narrow(n_narrow * n);
  std::vector<uint16_t> wide(n_wide * n);
  // A narrow code is the low byte of the 16-bit one: the missing code becomes kNarrowMissingCode.
  parallel_for(w, [&](std::size_t f) {
    const uint16_t* col = src + f * n;
    if (is_narrow[f]) {
      uint8_t* dst = narrow.data() + std::size_t{slot[f]} * n;
      for (std::size_t r = 0; r < n; ++r) dst[r] = static_cast<uint8_t>(col[r]);
    } else {
      std::copy(col, col + n, wide.data() + std::size_t{slot[f]} * n);
    }
  });
  invalidate_row_major_bins(b);
  b.bin_indices = std::move(wide);
  b.narrow_bins = std::move(narrow);
  b.code_slot = std::move(slot);
  b.code_is_narrow = std::move(is_narrow);
}

std::vector<uint16_t> wide_code_matrix(const BinnedData& b) {
  if (!codes_narrowed(b)) return b.bin_indices;
  const std::size_t n = b.n_rows;
  std::vector<uint16_t> out(b.n_features * n);
  for (std::size_t f = 0; f < b.n_features; ++f) {
    const CodeColumn col = code_column(b, f);
    uint16_t* dst = out.data() + f * n;
    for (std::size_t r = 0; r < n; ++r) dst[r] = col[r];
  }
  return out;
}

void widen_codes(BinnedData& b) {
  if (!codes_narrowed(b)) return;
  std::vector<uint16_t> all = wide_code_matrix(b);
  b.bin_indices = std::move(all);
  b.narrow_bins = {};
  b.code_slot = {};
  b.code_is_narrow = {};
}

uint16_t row_major_code(const BinnedData& b, std::size_t r, std::size_t f) {
  VARNOLT_CHECK(has_row_major_codes(b) && r < b.n_rows && f < b.n_features,
                "row_major_code: row or feature beyond the row-major copy");
  const RowMajorCodes& rm = b.row_major;
  if (!rm.is_narrow[f]) return rm.wide[r * rm.wide_width + rm.position[f]];
  const uint8_t c = rm.narrow[r * rm.narrow_stride + rm.position[f]];
  return c == kNarrowMissingCode ? kMissingCode : c;
}

}  // namespace varnolt
