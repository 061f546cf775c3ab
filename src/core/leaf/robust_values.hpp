// robust_values.hpp: leaf values that resist a few rows of extreme gradient (trimmed Newton step,
// weighted median of the per-row steps, median-clipped Newton step, adaptive median blend).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The five options that choose the estimator, copied from the model record.
struct RobustLeafOptions {
  double trim_pct = 0.0;        // `leaf_trim_pct`
  bool median = false;          // `leaf_median`
  double median_blend = 0.0;    // `leaf_median_blend`
  double mad_clip = 0.0;        // `leaf_mad_clip`
  double adaptive_kappa = 0.0;  // `leaf_adaptive_blend_kappa`
  // Holds each robust value between 0 and the leaf's Newton value over the same rows. Set for
  // every loss but squared error, whose per-row steps -g/h are no sample around the leaf's step:
  // the logistic ones pile up at two humps (about 1/p and -1/(1-p)), the Poisson ones skew with
  // the counts. A median, a band around it or a trimmed sum of such steps lands several Newton
  // steps away, or against the Newton value, and the fit climbs round after round.
  bool newton_bound = false;
};

RobustLeafOptions robust_leaf_options(const VarnoltModel& model);

// True when some option asks for a robust value (the gate of the non-honest chain step): a
// negative kappa counts as set, although the estimator choice then falls back to Newton.
bool any_robust_option(const RobustLeafOptions& o);

// Re-estimates every leaf reached by `rows` with the estimator the options choose (clip, then
// median, then median blend, then adaptive, then trimmed); with none of them the plain Newton refit
// with L1 0 and prior `tau`. Writes values, node_h_sum and node_count of re-estimated leaves; a
// leaf without positive hessian mass keeps all three. With `newton_bound` the estimate is held
// between 0 and the leaf's Newton value before the prior blend. With tau > 0 a new value v is
// stored as a * v + (1 - a) * old, a = n / (tau + n). Never applies the learning rate.
void robust_leaf_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                        std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                        double tau, const RobustLeafOptions& options);

// Weighted median of (key, weight) pairs already sorted by key: the key of the first pair whose
// running weight reaches total / 2, else the last key. The list must not be empty.
struct WeightedStep {
  double step;
  double weight;
};
double weighted_median(std::span<const WeightedStep> sorted, double total);

// The pairs (|step - m|, weight) of a list sorted by step, in the order a stable sort of them by
// deviation gives (ties keep list order), built in one pass when no step is NaN and m is finite.
void sorted_abs_deviations(std::span<const WeightedStep> sorted, double m,
                           std::vector<WeightedStep>& out);

}  // namespace varnolt
