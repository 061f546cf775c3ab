// best_split.hpp: the best split of a node over a list of candidate features, by direct scans of
// the node's rows or from the node's prebuilt histogram, with the half-split audit blend. Serial
// and parallel forms return the same candidate: ties go to the earlier feature in the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

// best_split runs on the calling thread below this many row-feature cells or 4 features.
inline constexpr uint64_t kBestSplitParallelCells = 100000;
inline constexpr std::size_t kParallelMinFeatures = 4;

// grad_buf, hess_buf: scratch for the serial path, at least the largest bin count of the
// features. monotone: per column, 0 beyond its end; bounds: the node's value bounds under them
// (scan_feature_split).
SplitCandidate best_split(const BinnedData& binned, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> rows,
                          std::span<const std::size_t> features, double G, double H, double lambda,
                          double l1, double gamma, double min_child_weight,
                          std::span<double> grad_buf, std::span<double> hess_buf,
                          double random_strength, uint64_t seed, double cat_smooth,
                          std::span<const int8_t> monotone, double gain_penalty, bool interval,
                          const ValueBounds& bounds = {});

// best_split, then the categorical-pair search when config.enabled; the pair candidate wins only
// with a strictly larger gain.
SplitCandidate best_split_with_cat_pairs(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, std::span<const std::size_t> features, double G, double H,
    double lambda, double l1, double gamma, double min_child_weight, std::span<double> grad_buf,
    std::span<double> hess_buf, double random_strength, uint64_t seed, double cat_smooth,
    std::span<const int8_t> monotone, double gain_penalty, bool interval,
    const CatPairConfig& config, std::size_t depth, const ValueBounds& bounds = {});

// Scans `features` from the slots of `histogram` (built over histogram_features, slot order).
// The audit runs only when audit_grad, audit_hess and audit_rows are all non-empty. weights: per
// column gain weights (feature_gain_prior), 1.0 beyond the end; empty = no weighting. The stored
// gain is never weighted; a non-finite weighted gain is never a candidate.
SplitCandidate best_split_from_histograms(
    const NodeHistogram& histogram, std::span<const std::size_t> histogram_features,
    std::span<const std::size_t> features, const BinnedData& binned,
    std::span<const double> audit_grad, std::span<const double> audit_hess,
    std::span<const uint32_t> audit_rows, double G, double H, double lambda, double l1,
    double gamma, double min_child_weight, double random_strength, uint64_t seed, double cat_smooth,
    std::span<const int8_t> monotone, double gain_penalty, bool interval,
    std::span<const double> weights, const ValueBounds& bounds = {});

// best_split_from_histograms a feature at a time, for callers that scan each feature where its
// slot is at hand and choose once all are scanned: HistogramSearch holds the node's settings (the
// arguments but the histogram and the searched list), histogram_feature_split gives one
// feature's candidate and score, and best_scored picks from the scores, kept by position in the
// searched list, the candidate best_split_from_histograms returns for that list.
inline constexpr uint32_t kNoHistogramSlot = 0xFFFFFFFF;
struct HistogramSearch {
  const BinnedData* binned = nullptr;
  std::vector<uint32_t> slot_of;  // column -> slot of the histogram's list
  bool audit = false;
  std::span<const double> audit_grad, audit_hess;
  std::span<const uint32_t> audit_rows;
  double G = 0.0, H = 0.0, lambda = 0.0, l1 = 0.0, gamma = 0.0, min_child_weight = 0.0;
  double random_strength = 0.0;
  uint64_t seed = 0;
  double cat_smooth = 0.0;
  std::span<const int8_t> monotone;
  double gain_penalty = 0.0;
  bool interval = false;
  std::span<const double> weights;
  ValueBounds bounds;  // the node's value bounds under monotone constraints
};
HistogramSearch histogram_search(std::span<const std::size_t> histogram_features,
                                 const BinnedData& binned, std::span<const double> audit_grad,
                                 std::span<const double> audit_hess,
                                 std::span<const uint32_t> audit_rows, double G, double H,
                                 double lambda, double l1, double gamma, double min_child_weight,
                                 double random_strength, uint64_t seed, double cat_smooth,
                                 std::span<const int8_t> monotone, double gain_penalty,
                                 bool interval, std::span<const double> weights,
                                 const ValueBounds& bounds = {});
// A feature without a slot scores -inf.
struct ScoredCandidate {
  SplitCandidate candidate = no_split_candidate(0);
  double score = -std::numeric_limits<double>::infinity();
};
ScoredCandidate histogram_feature_split(const HistogramSearch& search,
                                        const NodeHistogram& histogram, std::size_t feature);
// The first candidate with the strictly largest finite score (a copy), else the no-split record.
SplitCandidate best_scored(std::span<const ScoredCandidate> scored);

// The audit blend both searches apply to a feature's candidate before it competes: with
// split_pessimism > 0, a positive finite gain and at least 96 rows, the gain becomes
// min(gain, w (g1 + g2) + (1 - w) gain), w = min(0.32, 1.6 sp + 0.12).
void apply_audit_blend(SplitCandidate& candidate, std::size_t feature, const BinnedData& binned,
                       std::span<const double> grad, std::span<const double> hess,
                       std::span<const uint32_t> rows, double G, double H, double lambda, double l1,
                       double min_child_weight, uint64_t seed);

}  // namespace varnolt
