// cat_pair_split.hpp: splits that route a row by the combination of two categorical features,
// each cut into k buckets along its smoothed-ratio order; a 64-bit mask over the k x k cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// The audited pair candidate whose blended gain beats best_gain x gain_margin (or 0 when
// best_gain is not positive and finite); the no-split record (feature 0) otherwise. Runs on the
// calling thread; gated by config.enabled, depth <= max_node_depth and rows >= min_node_rows.
SplitCandidate cat_pair_split(const BinnedData& binned, std::span<const double> grad,
                              std::span<const double> hess, std::span<const uint32_t> rows,
                              std::span<const std::size_t> features, double G, double H,
                              double lambda, double l1, double gamma, double min_child_weight,
                              double cat_smooth, std::size_t depth, double best_gain,
                              const CatPairConfig& config);

}  // namespace varnolt
