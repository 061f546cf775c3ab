// random_threshold_split.hpp: the extra-trees split search: at most three hashed trial boundaries
// per feature (bin thresholds, or prefixes of a smoothed-ratio category order) instead of a scan
// of every boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

// The best trial over `features`, in list order; the no-split record (feature 0) when no trial
// passes. A trial's draw depends only on `seed`, the feature's position in the list (skipped
// features count) and the trial number. The gain is the plain Newton gain with the minimum child
// hessian, the monotone test (numeric only), the pessimism shrink and the missing-value penalty;
// categorical trials send missing rows left. scratch_grad and scratch_hess: exclusive to the call,
// at least the largest bin count of a listed feature. gathered: exclusive to the call as well;
// when it holds 2 rows.size() entries, the node rows' gradients are copied there rather than to
// memory of the call's own. left_grad_sum and left_hess_sum stay NaN. bounds: the node's value
// bounds under monotone constraints (the trials' gains then take the clamped values).
SplitCandidate random_threshold_split(const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess, std::span<const uint32_t> rows,
                                      std::span<const std::size_t> features, double G, double H,
                                      double lambda, double gamma, double min_child_weight,
                                      std::span<double> scratch_grad,
                                      std::span<double> scratch_hess, uint64_t seed,
                                      std::span<const int8_t> monotone,
                                      std::span<double> gathered = {},
                                      const ValueBounds& bounds = {});

}  // namespace varnolt
