// random_split_multi.hpp: the randomised node search of the depth-wise multi-output grower under
// extra trees: at most three hashed boundaries (numeric) or category prefixes (categorical) per
// feature, scored by the diagonal joint Newton gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "multi/feature_scan_multi.hpp"
#include "multi/newton_algebra.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// Gain -inf: no split. Uses the histograms and missing sums of `ws` (K slots of at least every
// feature's bin count); floor: max(min_child_weight, 1e-10).
SplitCandidate random_threshold_split_multi_output(
    const MultiOutputData& data, std::span<const uint32_t> rows,
    std::span<const std::size_t> features, std::span<const double> G, std::span<const double> H,
    double lambda, double gamma, double floor, double cat_smooth, uint64_t seed, std::size_t depth,
    std::size_t node_id, MultiWorkspace& ws);

}  // namespace varnolt
