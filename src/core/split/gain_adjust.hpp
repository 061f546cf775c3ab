// gain_adjust.hpp: the growers' turn of a candidate's raw gain into the gain they act on: a
// complexity penalty (adaptive mode) or a hashed null-gain share (plain mode), then the variance
// ratio, the half-contrast shrink, the audit blend and the permutation signal gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// Per-feature gain prior of the depth-wise grower: (feature or kGainPriorGlobalKey, value in
// [0, 4]) entries; each open node carries its own copy.
using GainPrior = std::vector<std::pair<uint64_t, double>>;
inline constexpr uint64_t kGainPriorGlobalKey = ~uint64_t{0};

// Value of the first entry keyed by `feature`, 0 when there is none.
double gain_prior_value(const GainPrior& prior, uint64_t feature);

// The adjusted gain; -inf rejects the split. adaptive: the depth-wise grower under the "adaptive"
// policy; every other caller passes false. features: the node's candidate features.
double adjusted_split_gain(bool adaptive, const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows, double G,
                           double H, double lambda, double l1, double min_child_weight,
                           const SplitCandidate& candidate, std::size_t depth,
                           std::size_t max_depth, double H_root,
                           std::span<const std::size_t> features, uint64_t seed, uint64_t node_id,
                           double prior_value, double leaf_var_shrink);

// Depth-, size-, balance- and kind-dependent penalty (>= 0 when the inputs are usable).
double split_pessimism_penalty(std::size_t depth, std::size_t max_depth, std::size_t n_rows,
                               double H, double H_root, std::size_t n_features,
                               const SplitCandidate& candidate, double HL, double HR,
                               double prior_value);

GainPrior update_gain_prior(const GainPrior& prior, uint64_t feature, double gain, double penalty);

// Weight of the audit blend, in [0, 0.6].
double audit_blend_weight(std::size_t depth, std::size_t max_depth, double H, double H_root,
                          double HL, double HR, const SplitCandidate& candidate);

// Shrinks the gain when the two hashed row halves disagree on the children's contrast.
double half_contrast_shrink(double gain, const BinnedData& binned, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> rows,
                            double lambda, double l1, double min_child_weight,
                            const SplitCandidate& candidate, std::size_t depth, uint64_t seed,
                            uint64_t node_id, bool enabled);

struct GainRatio {
  bool ok = false;
  double ratio = 1.0;  // in [0, 1] when ok
};

// The share of a split's gain that survives discounting each part's squared mean gradient by its
// noise (leaf_var_shrink > 0). S2: sums of squared gradients; n: row counts.
GainRatio shrunk_gain_ratio(double G, double H, double S2, double n, double GL, double HL,
                            double S2L, double nL, double GR, double HR, double S2R, double nR,
                            double lambda, double l1, double min_child_weight,
                            double leaf_var_shrink);

}  // namespace varnolt
