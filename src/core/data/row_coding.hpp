// row_coding.hpp: coding rows that were not part of the training matrix with its stored edges and
// levels (column-major and row-major code matrices, lookup codes, appended columns, single values).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"

namespace varnolt {

// Hashed lookup code of a non-NaN value: top 8 bits of sat_i64(v) * 0x9E3779B97F4A7C15 (wrapping).
uint16_t hashed_lookup_code(double v);

// Cell rule of the matrix coders: no edges/levels or NaN -> missing; categorical -> index of the
// equal level, else `unmatched` (unseen_level_code); numeric -> numeric_code.
// Inline: the prediction coders call it for every cell.
inline uint16_t code_cell(const std::vector<double>& edges, bool categorical, double v,
                          uint16_t unmatched = kMissingCode) {
  const std::size_t n = edges.size();
  if (n == 0 || std::isnan(v)) return kMissingCode;
  const std::size_t i = edge_lower_bound(edges.data(), n, v);
  if (categorical) return i < n && edges[i] == v ? static_cast<uint16_t>(i) : unmatched;
  return static_cast<uint16_t>(i < n ? i : n - 1);
}

// The coders read `bin_edges`, `is_categorical` (a feature past it is numeric) and the extra bins
// (`cat_extra_bin`) of the training matrix. Rows are row-major (value of row r, feature f at
// r * n_features + f); every f < n_features must lie within `bin_edges`.
std::vector<uint16_t> bin_column_with_edges(std::span<const double> rows, std::size_t n_rows,
                                            std::size_t n_features, std::size_t f,
                                            const BinnedData& training);
// Column-major codes (f * n_rows + r), coded in parallel blocks of rows on the current pool.
std::vector<uint16_t> bin_rows_with_edges_parallel(std::span<const double> rows, std::size_t n_rows,
                                                   std::size_t n_features,
                                                   const BinnedData& training);
// Row-major codes (r * n_features + f); rows coded in parallel on the current pool.
std::vector<uint16_t> bin_rows_row_major(std::span<const double> rows, std::size_t n_rows,
                                         std::size_t n_features, const BinnedData& training);

// The row-major coder by blocks of rows, for callers that code each block where they use it: the
// per-feature rules are read once. `training` must outlive the coder; code() needs every
// f < n_features within `bin_edges`.
class RowMajorCoder {
 public:
  RowMajorCoder(const BinnedData& training, std::size_t n_features);
  // Codes `count` rows of n_features values from `rows` into count x n_features codes at `out`.
  void code(const double* rows, std::size_t count, uint16_t* out) const;

 private:
  const BinnedData* training_;
  std::size_t n_features_;
  std::vector<uint8_t> categorical_;
  std::vector<uint16_t> unmatched_;
};
// Column-major lookup codes: categorical -> level index (unmatched: the extra bin when training
// used it, else missing; NaN missing); flagged by `lookup_flags` -> hashed code (missing for NaN);
// otherwise 0.
std::vector<uint16_t> lookup_codes_for_rows(std::span<const double> rows, std::size_t n_rows,
                                            std::size_t n_features,
                                            const std::vector<bool>& lookup_flags,
                                            const BinnedData& training);

// Append the n_rows codes of further columns to a column-major buffer; pair i codes columns[i]
// with list i, for i below the shorter list. Numeric: NaN missing, no edges 0, else numeric_code.
void append_numeric_columns(std::vector<uint16_t>& buffer, std::size_t n_rows,
                            std::span<const std::vector<double>> columns,
                            std::span<const std::vector<double>> edge_lists);
// Categorical: NaN missing, equal level its index, anything else the extra bin n_levels.
void append_categorical_columns(std::vector<uint16_t>& buffer, std::size_t n_rows,
                                std::span<const std::vector<double>> columns,
                                std::span<const std::vector<double>> level_lists);

// Lookup code of row[f] for raw-row lookup tables: nothing for NaN, the hashed code of a feature
// the tables hash, else raw_level_code.
std::optional<uint16_t> lookup_code_raw(std::size_t f, std::span<const double> row,
                                        const BinnedData& binned);
// Level index of the non-NaN value v of feature f (within `bin_edges`) as the raw walks and tables
// read it, or nothing when it matches no level. A categorical feature of a matrix that codes
// unseen levels matches exactly, as its coded rows do; so does a feature whose training codes used
// the extra bin, which codes an unmatched value as that bin. Otherwise (matrices from before the
// unseen code) the first level not below v matches when it lies within 0.5 of v.
std::optional<uint16_t> raw_level_code(const BinnedData& binned, std::size_t f, double v);
// Lower bound of v in edges clamped to the last index; nothing for NaN or no edges.
std::optional<uint16_t> numeric_bin_raw(std::span<const double> edges, double v);

}  // namespace varnolt
