// training_binning.hpp: turning a raw training matrix into a BinnedData (quantile edges for numeric
// columns, kept levels for categorical ones) and the bin-count rule its callers apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "data/raw_columns.hpp"

namespace varnolt {

// Bin description of one feature.
struct FeatureBins {
  std::vector<double> edges;    // numeric: quantile edges; categorical: kept levels, ascending
  std::vector<uint16_t> codes;  // one per row, kMissingCode for missing
  bool is_categorical = false;
  bool has_missing = false;
  uint32_t non_missing_count = 0;
};

// Bin count passed to binning: min(num_bins, 32 when n_rows < 132 else floor(n_rows / 4)).
std::size_t training_bin_count(std::size_t num_bins, uint64_t n_rows);
// Fine count of supervised binning: max(bins, min(4 * bins, h, 512)), h = floor(n_rows / 2) when
// n_rows > 65, else 32.
std::size_t supervised_fine_bin_count(std::size_t bins, uint64_t n_rows);

// Bins one column. `max_cat_bins` 0 means 65,535; larger values are capped at 65,535 levels.
FeatureBins bin_feature(std::span<const double> column, bool categorical, std::size_t bins,
                        std::size_t max_cat_bins);

// Bins every feature of the row-major matrix `rows` (n_rows x n_features) on the current pool,
// one work item per feature. A feature past `categorical` is numeric.
BinnedData build_binned_data(std::span<const double> rows, uint64_t n_rows, uint64_t n_features,
                             std::size_t bins, const std::vector<bool>& categorical,
                             std::size_t max_cat_bins);
// Writes columns [begin, end) of the store.
using ColumnFill = std::function<void(RawColumns& columns, uint64_t begin, uint64_t end)>;
// Columns binning fills and codes at a time on `threads` threads: a column per thread, and at
// least 8, so that a fill reading a row-major matrix takes a whole cache line of each row.
std::size_t binning_window(std::size_t threads);
// The same bins from a matrix held column by column, each column given back as soon as it is
// coded (all of them by the return). The features whose codes fit in a byte are coded straight
// into 8-bit columns: the result is laid out as narrow_codes leaves it. With `fill`, the columns
// are written by it a window (binning_window) at a time, each window just before it is coded, so
// that no more than a window of raw columns is resident at once; the bins do not depend on it.
BinnedData build_binned_data(RawColumns& columns, std::size_t bins,
                             const std::vector<bool>& categorical, std::size_t max_cat_bins,
                             const ColumnFill& fill = {});

}  // namespace varnolt
