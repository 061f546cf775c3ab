// interval_split.hpp: splits that send one contiguous run of a numeric feature's bins left and the
// bins on both sides right, found from the feature's bin sums around two seed runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// The best accepted run as a categorical-mask candidate (bits lo..hi set, missing_goes_left true
// when the missing rows join the inside); the no-split record (feature 0) when nothing qualifies.
SplitCandidate interval_split(std::size_t feature, const BinnedData& binned,
                              std::span<const double> grad_bins, std::span<const double> hess_bins,
                              double missing_grad, double missing_hess, double G, double H,
                              double lambda, double l1, double gamma, double min_child_weight,
                              double random_strength, uint64_t seed, double gain_penalty);

// Bitset with bits lo..hi (inclusive) set, words up to the one holding bit hi.
std::vector<uint64_t> bin_range_mask(std::size_t lo, std::size_t hi);

}  // namespace varnolt
