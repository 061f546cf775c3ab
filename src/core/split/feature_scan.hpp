// feature_scan.hpp: the best split of one node on one feature: the numeric threshold scan (both
// missing directions, smoothed boundary scores), the categorical prefix scan over category orders,
// and the interval search competing with them; from the node's rows or from prebuilt bin sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

// bounds: the node's value bounds under monotone constraints (every gain then takes the clamped
// child values; unbounded: the plain rules).
// Scans `feature` directly from the node's rows. grad_buf and hess_buf are scratch of at least the
// feature's bin count; on return their first bin-count entries hold the feature's bin sums.
SplitCandidate scan_feature_split(std::size_t feature, const BinnedData& binned,
                                  std::span<const double> grad, std::span<const double> hess,
                                  std::span<const uint32_t> rows, double G, double H, double lambda,
                                  double l1, double gamma, double min_child_weight,
                                  double random_strength, uint64_t seed, std::span<double> grad_buf,
                                  std::span<double> hess_buf, double cat_smooth, int8_t monotone,
                                  double gain_penalty, bool interval,
                                  const ValueBounds& bounds = {});

// The same scans on bin sums the caller holds (a histogram slot). Differs from the row scan in one
// point: the numeric missing-right pass runs only when a missing sum is nonzero.
SplitCandidate scan_histogram_split(std::size_t feature, const BinnedData& binned,
                                    std::span<const double> grad_bins,
                                    std::span<const double> hess_bins, double missing_grad,
                                    double missing_hess, double G, double H, double lambda,
                                    double l1, double gamma, double min_child_weight,
                                    double random_strength, uint64_t seed, double cat_smooth,
                                    int8_t monotone, double gain_penalty, bool interval,
                                    const ValueBounds& bounds = {});

// An interval candidate must beat the threshold candidate by half again (a threshold gain of -inf
// counts as 0), and by 1e-12 of the gain unit.
bool interval_beats_threshold(double interval_gain, double threshold_gain, double unit);

}  // namespace varnolt
