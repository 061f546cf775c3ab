// feature_signals.hpp: the cheap per-feature measure that dominant-feature rounds, the adaptive
// cyclic order, root anchoring, the adaptive mask and the partner choice rank features by: the
// second-order gain of a multi-way split on every bin of a feature, made more pessimistic when two
// hashed halves of the rows disagree.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"

namespace varnolt {

// A feature index with its score.
using ScoredFeature = std::pair<std::size_t, double>;

// Codes above this are left out of the signal histogram (it stays small for wide columns).
inline constexpr uint16_t kSignalMaxCode = 4096;

// The feature's signal (>= 0) over every training row: the gain of one group per bin code,
// pulled down by `stability` (from 64 rows on) when the two hashed halves of the rows disagree.
// An out-of-range feature or empty data gives 0; g and h hold at least n_rows values.
double feature_signal_score(double stability, const BinnedData& data, std::size_t feature,
                            std::span<const double> g, std::span<const double> h, double lambda);

// Sorts by score descending, then feature index ascending; unordered (NaN) scores count as equal.
void rank_scored_features(std::vector<ScoredFeature>& scored);

// The feature that clearly dominates the list, if any (threshold: the gain it must exceed). With
// `exclude` set the excluded feature is never chosen.
std::optional<std::size_t> pick_dominant_feature(double threshold,
                                                 std::vector<ScoredFeature> scored, bool exclude,
                                                 std::size_t excluded);

// Scores every feature of `data` and picks the dominant one (pick_dominant_feature).
std::optional<std::size_t> main_effect_step(double threshold, double stability,
                                            const BinnedData& data, std::span<const double> g,
                                            std::span<const double> h, double lambda, bool exclude,
                                            std::size_t excluded);

// Every feature's signal, in feature order (one serial pass per feature, collected by index, so
// the pool size never changes a bit).
std::vector<double> all_feature_signals(double stability, const BinnedData& data,
                                        std::size_t n_features, std::span<const double> g,
                                        std::span<const double> h, double lambda);

// The numeric feature whose bucketed joint split with `feature` gains most beyond both main
// effects, when that gain beats `cyclic_partner_min_pressure_ratio` x the feature's own signal
// (strictly; the first of equal gains wins). Buckets per feature: `cyclic_partner_bins` in [2, 32].
std::optional<std::size_t> pair_bin_histogram(const VarnoltModel& model, const BinnedData& data,
                                              std::size_t feature, std::span<const double> g,
                                              std::span<const double> h, double lambda);

}  // namespace varnolt
