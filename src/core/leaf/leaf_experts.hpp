// leaf_experts.hpp: per-leaf linear experts: a leaf's constant replaced by a small ridge fit over
// up to four numeric features, kept only when it clearly lowers the loss of held-out calibration
// rows. Experts are stored as ramp terms, so prediction and the model file need nothing new.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Fits and admits experts on the leaves of a fresh tree of the single-output loop. `fitting_rows`
// grew the tree, `calibration_rows` were held out of growth; g, h, margins (the ensemble before
// this tree) and y are indexed by row id. Rewrites `values`, `ramp_k`, `ramp_features` and
// `ramp_slopes` only when at least one leaf is admitted; does nothing without fitting rows or when
// experts_eligible is false. `score_column`, when given, is never an expert's term: prediction
// routes that column's splits by the running margin and has no value of it to multiply a slope by.
void fit_leaf_experts(const VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                      std::span<const double> g, std::span<const double> h,
                      std::span<const double> margins, std::span<const double> y,
                      std::span<const uint32_t> fitting_rows,
                      std::span<const uint32_t> calibration_rows,
                      std::optional<uint64_t> score_column = std::nullopt);

// The scale a in [0, alpha_max] that minimises sum g*a*e + 1/2 sum h*a^2*e^2:
// clamp(-sum(g e) / (sum(h e^2) + 1e-6 unit), 0, alpha_max), sums in row order; 0 when the
// denominator is not above 1e-12 units, and 0 for a negative or NaN alpha_max (no expert can be
// admitted then). unit: the gain unit, the units of sum(h e^2).
double step_scale(double alpha_max, std::span<const double> g, std::span<const double> h,
                  std::span<const double> e, double unit);

// Sum of the values; from 20 values on, n times the mean without the floor(n / 10) smallest and
// largest (a 10 % trimmed mean scaled back to a total). Empty gives 0.
double trimmed_total(std::span<const double> values);

}  // namespace varnolt
