// random_threshold_split.hpp: the extra-trees split search: at most three hashed trial boundaries
// per feature (bin thresholds, or prefixes of a smoothed-ratio category order) instead of a scan
// of every boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// The best trial over `features`, in list order; the no-split record (feature 0) when no trial
// passes. A trial's draw depends only on `seed`, the feature's position in the list (skipped
// features count) and the trial number. The gain is the plain Newton gain with the minimum child
// hessian, the monotone test (numeric only), the pessimism shrink and the missing-value penalty;
// categorical trials send missing rows left. scratch_grad and scratch_hess: exclusive to the call,
// at least the largest bin count of a listed feature. gathered: exclusive to the call as well;
// when it holds 2 rows.size() entries, the node rows' gradients are copied there rather than to
// memory of the call's own. left_grad_sum and left_hess_sum stay NaN.
SplitCandidate random_threshold_split(const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess, std::span<const uint32_t> rows,
                                      std::span<const std::size_t> features, double G, double H,
                                      double lambda, double gamma, double min_child_weight,
                                      std::span<double> scratch_grad,
                                      std::span<double> scratch_hess, uint64_t seed,
                                      std::span<const int8_t> monotone,
                                      std::span<double> gathered = {});

// The per-feature bin sums the trials of a node are drawn from. They depend on the node rows and
// the feature list alone, not on the seed, so they can be taken before the draws (a grower sums a
// node whose draws wait for other nodes). lanes[lane_at[p], lane_at[p + 1]): feature p's nb + 1
// interleaved (gradient, hessian) slots, slot 0 its missing rows, slot b + 1 bin b, each a sum in
// row-list order; empty for features with fewer than 2 bins.
struct ThresholdSums {
  std::vector<double> lanes;
  std::vector<std::size_t> lane_at;  // features + 1 entries
};

// The sums over `rows` for `features` (large nodes sum groups of features as parallel tasks);
// gathered as random_threshold_split's.
ThresholdSums random_threshold_sums(const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const uint32_t> rows,
                                    std::span<const std::size_t> features,
                                    std::span<double> gathered = {});

// random_threshold_split from sums taken by random_threshold_sums over the same features: the
// same candidate, bit for bit.
SplitCandidate random_threshold_split_from_sums(const BinnedData& binned,
                                                const ThresholdSums& sums,
                                                std::span<const std::size_t> features, double G,
                                                double H, double lambda, double gamma,
                                                double min_child_weight, uint64_t seed,
                                                std::span<const int8_t> monotone);

}  // namespace varnolt
