// bin_merge.hpp: supervised merging of fine bins: per numeric feature, the partition of its fine
// bins into at most d contiguous runs that best separates a per-row target (dynamic programme).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"

namespace varnolt {

struct MergedBins {
  std::vector<double> edges;       // one upper edge per merged bin; a subset of the fine edges
  std::vector<uint16_t> bin_map;   // merged bin of each fine bin, non-decreasing from 0
};

// Targets of the merge: row-major n_rows x k values (T[r][c] at r * k + c).
struct MergeTargets {
  std::span<const double> values;
  std::size_t k = 1;
  double smoothing = 1.0;  // L
  double penalty = 0.0;    // p, the mean squared target per row
};

// Problems larger than this (fine count^2 x target count) keep their fine bins.
inline constexpr uint64_t kMaxMergeWork = 80'000'000;

// Best partition of feature f's fine bins into at most `target_bins` runs, each run of c rows with
// target sums S scoring (|S|^2 - c p) / (L + c); ties keep fewer runs and earlier cut points.
// Nothing for a categorical feature (flagged in `cat_features` or in the bins), fewer than 8 fine
// bins, no more fine bins than the target, a problem beyond kMaxMergeWork, or no finite total.
std::optional<MergedBins> merge_bins_supervised(const BinnedData& binned, std::size_t feature,
                                                const std::vector<bool>& cat_features,
                                                const MergeTargets& targets,
                                                std::size_t target_bins);

// Recodes feature f's training codes (column and sparse index) through `merged.bin_map` and
// replaces its edges. Missing codes and codes past the map stay.
void apply_merged_bins(BinnedData& binned, std::size_t feature, const MergedBins& merged);

// Merges every feature on the current pool (one work item per feature, results applied in
// feature order, so the outcome does not depend on scheduling). Returns the merged feature count.
std::size_t merge_all_features(BinnedData& binned, const std::vector<bool>& cat_features,
                               const MergeTargets& targets, std::size_t target_bins);

}  // namespace varnolt
