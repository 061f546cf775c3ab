// row_coding.cpp: coders of new rows with the training edges and levels.
#include "data/row_coding.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"

namespace varnolt {

// Saturates v to int64, multiplies it as uint64 with wraparound and keeps the top 8 bits, so the
// code lies in 0..255. Values that saturate to the same int64 share a code.
uint16_t hashed_lookup_code(double v) {
  const uint64_t key = static_cast<uint64_t>(saturating_cast<int64_t>(v));
  return static_cast<uint16_t>((key * 0x9E3779B97F4A7C15ULL) >> 56);
}

namespace {

// Rows must hold n_rows * n_features values, and every feature needs a stored edge list. With no
// rows the edge check is skipped, so an empty call passes at any width.
void check_matrix(std::span<const double> rows, std::size_t n_rows, std::size_t n_features,
                  const BinnedData& training, const char* who) {
  VARNOLT_CHECK(rows.size() >= n_rows * n_features,
                std::string(who) + ": rows hold " + std::to_string(rows.size()) +
                    " values, fewer than n_rows * n_features = " +
                    std::to_string(n_rows * n_features));
  VARNOLT_CHECK(n_rows == 0 || n_features <= training.bin_edges.size(),
                std::string(who) + ": feature " + std::to_string(n_features - 1) +
                    " lies past the " + std::to_string(training.bin_edges.size()) +
                    " stored edge lists");
}

// A flag vector shorter than f reads as false, so features past its end count as unflagged.
inline bool flag(const std::vector<bool>& flags, std::size_t f) {
  return f < flags.size() && flags[f];
}

// Per feature: categorical or not, and the code of an unmatched category, read once per call.
struct CellRules {
  std::vector<uint8_t> categorical;
  std::vector<uint16_t> unmatched;
};

// Only categorical features get unseen_level_code as their unmatched code. The others keep
// kMissingCode.
CellRules cell_rules(const BinnedData& training, std::size_t n_features) {
  CellRules c{std::vector<uint8_t>(n_features), std::vector<uint16_t>(n_features, kMissingCode)};
  for (std::size_t f = 0; f < n_features; ++f) {
    c.categorical[f] = flag(training.is_categorical, f);
    if (c.categorical[f] != 0) c.unmatched[f] = unseen_level_code(training, f);
  }
  return c;
}

}  // namespace

// Codes one feature f of row-major rows into n_rows codes, using the same per-cell rule as the
// whole-matrix coders.
std::vector<uint16_t> bin_column_with_edges(std::span<const double> rows, std::size_t n_rows,
                                            std::size_t n_features, std::size_t f,
                                            const BinnedData& training) {
  VARNOLT_CHECK(f < training.bin_edges.size(), "bin_column_with_edges: feature " +
                                                   std::to_string(f) +
                                                   " lies past the stored edge lists");
  VARNOLT_CHECK(f < n_features && rows.size() >= n_rows * n_features,
                "bin_column_with_edges: rows shorter than n_rows * n_features");
  const std::vector<double>& edges = training.bin_edges[f];
  const bool cat = flag(training.is_categorical, f);
  const uint16_t unmatched = cat ? unseen_level_code(training, f) : kMissingCode;
  std::vector<uint16_t> codes(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    codes[r] = code_cell(edges, cat, rows[r * n_features + f], unmatched);
  }
  return codes;
}

// The output is column-major: feature f, row r lands at f * n_rows + r. For example, with 3 rows
// and 2 features, feature 1 of row 2 is at index 5.
std::vector<uint16_t> bin_rows_with_edges_parallel(std::span<const double> rows, std::size_t n_rows,
                                                   std::size_t n_features,
                                                   const BinnedData& training) {
  check_matrix(rows, n_rows, n_features, training, "bin_rows_with_edges_parallel");
  std::vector<uint16_t> out(n_rows * n_features);
  // Empty input returns the empty buffer before the per-feature rules are read.
  if (n_rows == 0) return out;
  const CellRules rules = cell_rules(training, n_features);
  // Work items are blocks of rows that code every feature into its column: the block's values stay
  // in cache across the features, where a whole-column item would fetch a cache line per value.
  // Each cell is coded on its own, so the blocking never shows in the codes.
  constexpr std::size_t kRowBlock = 256;
  // Each chunk writes only its own row range [begin, end) of every column, so concurrent chunks
  // never write the same cell.
  for_each_chunk(n_rows, kRowBlock, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t f = 0; f < n_features; ++f) {
      const std::vector<double>& edges = training.bin_edges[f];
      uint16_t* col = out.data() + f * n_rows;
      // x starts at feature f of row 0. Stepping by n_features moves down the rows of that
      // feature.
      const double* x = rows.data() + f;
      if (rules.categorical[f] != 0) {
        const uint16_t unmatched = rules.unmatched[f];
        for (std::size_t r = begin; r < end; ++r) {
          col[r] = code_cell(edges, true, x[r * n_features], unmatched);
        }
      } else {
        for (std::size_t r = begin; r < end; ++r) col[r] = code_cell(edges, false, x[r * n_features]);
      }
    }
  });
  return out;
}

// Keeps a pointer to training, so the BinnedData must outlive the coder. The rules are read once
// here and reused by every code call.
RowMajorCoder::RowMajorCoder(const BinnedData& training, std::size_t n_features)
    : training_(&training), n_features_(n_features) {
  CellRules rules = cell_rules(training, n_features);
  categorical_ = std::move(rules.categorical);
  unmatched_ = std::move(rules.unmatched);
}

// Codes `count` rows of width n_features_ into `out` in the same row-major layout. Every feature
// below n_features_ must have an edge list in training.
void RowMajorCoder::code(const double* rows, std::size_t count, uint16_t* out) const {
  const std::vector<std::vector<double>>& bin_edges = training_->bin_edges;
  const std::size_t w = n_features_;
  for (std::size_t r = 0; r < count; ++r) {
    const double* x = rows + r * w;
    uint16_t* dst = out + r * w;
    for (std::size_t f = 0; f < w; ++f) {
      dst[f] = code_cell(bin_edges[f], categorical_[f] != 0, x[f], unmatched_[f]);
    }
  }
}

// Unlike bin_rows_with_edges_parallel, the output here is row-major, in the layout of the input
// rows.
std::vector<uint16_t> bin_rows_row_major(std::span<const double> rows, std::size_t n_rows,
                                         std::size_t n_features, const BinnedData& training) {
  check_matrix(rows, n_rows, n_features, training, "bin_rows_row_major");
  std::vector<uint16_t> out(n_rows * n_features);
  // A zero width gives an empty result before the coder is built.
  if (n_features == 0) return out;
  const RowMajorCoder coder(training, n_features);
  // Blocks of up to 256 rows; a small call is cut into one block per thread. Each cell is coded
  // on its own, so the blocking never shows in the codes.
  const std::size_t threads = current_num_threads();
  // Rows are shared evenly across threads, with the block clamped to 8..256. For example, 1000
  // rows on 8 threads give 125; 100 rows on 16 threads give 7, raised to 8; 10000 rows on 4
  // threads give 2500, cut to 256.
  const std::size_t block = std::clamp<std::size_t>((n_rows + threads - 1) / threads, 8, 256);
  for_each_chunk(n_rows, block, [&](std::size_t begin, std::size_t end, std::size_t) {
    coder.code(rows.data() + begin * n_features, end - begin, out.data() + begin * n_features);
  });
  return out;
}

// Fills a column-major buffer. Categorical features take level codes and their unmatched code.
// Numeric features flagged for lookup take the hashed code, or kMissingCode for NaN. Every other
// feature stays 0.
std::vector<uint16_t> lookup_codes_for_rows(std::span<const double> rows, std::size_t n_rows,
                                            std::size_t n_features,
                                            const std::vector<bool>& lookup_flags,
                                            const BinnedData& training) {
  VARNOLT_CHECK(rows.size() >= n_rows * n_features,
                "lookup_codes_for_rows: rows shorter than n_rows * n_features");
  std::vector<uint16_t> out(n_rows * n_features, 0);
  for (std::size_t f = 0; f < n_features; ++f) {
    uint16_t* col = out.data() + f * n_rows;
    if (flag(training.is_categorical, f)) {
      VARNOLT_CHECK(f < training.bin_edges.size(), "lookup_codes_for_rows: categorical feature " +
                                                       std::to_string(f) +
                                                       " has no stored levels");
      const std::vector<double>& levels = training.bin_edges[f];
      const uint16_t unmatched = unmatched_level_code(training, f);
      for (std::size_t r = 0; r < n_rows; ++r) {
        col[r] = code_cell(levels, true, rows[r * n_features + f], unmatched);
      }
    } else if (flag(lookup_flags, f)) {
      for (std::size_t r = 0; r < n_rows; ++r) {
        const double v = rows[r * n_features + f];
        col[r] = std::isnan(v) ? kMissingCode : hashed_lookup_code(v);
      }
    }
  }
  return out;
}

// Appends the codes column after column behind the buffer's existing content. Columns and edge
// lists pair up only to the shorter count, and any surplus on either side is ignored.
void append_numeric_columns(std::vector<uint16_t>& buffer, std::size_t n_rows,
                            std::span<const std::vector<double>> columns,
                            std::span<const std::vector<double>> edge_lists) {
  const std::size_t n = std::min(columns.size(), edge_lists.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& column = columns[i];
    VARNOLT_CHECK(column.size() == n_rows, "append_numeric_columns: column length " +
                                               std::to_string(column.size()) + " differs from " +
                                               std::to_string(n_rows) + " rows");
    for (double v : column) buffer.push_back(numeric_code(edge_lists[i], v));
  }
}

// lower_bound needs the levels sorted ascending. An exact match gives its index, NaN gives
// kMissingCode, and anything else gives levels.size(). For example, with levels {1, 4, 7}, 4 maps
// to 1 and 5 maps to 3.
void append_categorical_columns(std::vector<uint16_t>& buffer, std::size_t n_rows,
                                std::span<const std::vector<double>> columns,
                                std::span<const std::vector<double>> level_lists) {
  const std::size_t n = std::min(columns.size(), level_lists.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& column = columns[i];
    const std::vector<double>& levels = level_lists[i];
    VARNOLT_CHECK(column.size() == n_rows, "append_categorical_columns: column length " +
                                               std::to_string(column.size()) + " differs from " +
                                               std::to_string(n_rows) + " rows");
    // The extra bin keeps evaluation rows apart from missing ones, as at training.
    const uint16_t extra = static_cast<uint16_t>(levels.size());
    for (double v : column) {
      if (std::isnan(v)) {
        buffer.push_back(kMissingCode);
        continue;
      }
      const auto it = std::lower_bound(levels.begin(), levels.end(), v);
      buffer.push_back(it != levels.end() && *it == v ? static_cast<uint16_t>(it - levels.begin())
                                                      : extra);
    }
  }
}

// NaN gives no code. A numeric feature flagged as lookup-categorical takes the hashed code,
// matching lookup_codes_for_rows. Every other feature goes through its stored levels.
std::optional<uint16_t> lookup_code_raw(std::size_t f, std::span<const double> row,
                                        const BinnedData& binned) {
  VARNOLT_CHECK(f < row.size(), "lookup_code_raw: feature " + std::to_string(f) +
                                    " lies past the row width " + std::to_string(row.size()));
  const double v = row[f];
  if (std::isnan(v)) return std::nullopt;
  if (flag(binned.cll_is_categorical, f) && !flag(binned.is_categorical, f)) {
    return hashed_lookup_code(v);
  }
  VARNOLT_CHECK(f < binned.bin_edges.size(),
                "lookup_code_raw: feature " + std::to_string(f) + " has no stored levels");
  return raw_level_code(binned, f, v);
}

// When the feature has an unmatched code, or the model codes unseen levels for a categorical
// feature, code_cell decides, and a kMissingCode result becomes no code.
std::optional<uint16_t> raw_level_code(const BinnedData& binned, std::size_t f, double v) {
  const std::vector<double>& levels = binned.bin_edges[f];
  const uint16_t unmatched = unmatched_level_code(binned, f);
  // A value between levels (3.6 among whole-number levels) is a category no training row had:
  // the coded rows call it unseen, and the raw walks must send it the same way.
  if (unmatched != kMissingCode || (binned.codes_unseen_levels && flag(binned.is_categorical, f))) {
    const uint16_t c = code_cell(levels, true, v, unmatched);
    if (c == kMissingCode) return std::nullopt;
    return c;
  }
  // Otherwise only the first level at or above v is tried, and it is accepted within 0.5. For
  // example, with levels {1, 2, 3}, 1.8 gives code 1, while 2.3 meets 3 at a distance of 0.7 and
  // gives no code.
  const auto it = std::lower_bound(levels.begin(), levels.end(), v);
  if (it != levels.end() && std::fabs(*it - v) < 0.5) {
    return static_cast<uint16_t>(it - levels.begin());
  }
  return std::nullopt;
}

// Empty edges or a NaN value give no bin. Otherwise the bin is numeric_code's.
std::optional<uint16_t> numeric_bin_raw(std::span<const double> edges, double v) {
  if (edges.empty() || std::isnan(v)) return std::nullopt;
  return numeric_code(edges, v);
}

}  // namespace varnolt
