// honest_tasks.hpp: the honest grower's per-feature split search: each feature's best split on the
// node's split rows, re-measured on its estimation rows, the two gains combined by
// complement_debias_mode, and the reductions over features that keep the first largest gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

// What every feature of one honest node shares.
struct HonestNodeInputs {
  const BinnedData* binned = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const uint32_t> split_rows;
  double G = 0.0, H = 0.0;  // split-row totals
  std::span<const uint32_t> estimation_rows;
  double G_e = 0.0, H_e = 0.0;  // estimation-row totals
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double random_strength = 0.0;
  uint64_t seed = 0;
  double cat_smooth = 0.0;
  std::span<const int8_t> monotone;  // per column; 0 beyond its end
  ValueBounds bounds;                // the node's value bounds under them
  double gain_penalty = 0.0;
  uint8_t mode = 0;  // complement_debias_mode
};

// Histogram form: the node's histogram over its split rows, and the column -> slot map of the
// list it was built over (0xFFFFFFFF: the histogram does not hold the column).
struct HonestHistogramContext {
  HonestNodeInputs node;
  const NodeHistogram* histogram = nullptr;
  std::span<const uint32_t> slot_of_column;
};

// Row-scan form: scratch_size is the bin count of the widest feature (each task owns two buffers).
struct HonestScanContext {
  HonestNodeInputs node;
  std::size_t scratch_size = 0;
};

inline constexpr uint32_t kNoSlot = 0xFFFFFFFF;

// Column -> slot map for a histogram built over `features` (a repeated column maps to its last
// position; columns at or beyond n_features get none).
std::vector<uint32_t> column_slot_map(std::span<const std::size_t> features,
                                      std::size_t n_features);

// The gain of a fixed numeric or categorical-subset split measured on the estimation rows, with the
// pessimism shrink and the missing-value penalty; -inf with fewer than 2 rows or a side (or the
// parent) below min_child_weight.
double estimation_split_gain(const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess,
                             std::span<const uint32_t> estimation_rows, double G_e, double H_e,
                             std::size_t feature, std::size_t split_bin, bool missing_goes_left,
                             bool is_cat, std::span<const uint64_t> cat_left_mask, double lambda,
                             double gamma, double min_child_weight, double gain_penalty);

// Combines a positive split-row gain v with an estimation gain u (not finite or not above 0 counts
// as 0): mode 1 sqrt(v u), 2 min(v, u), 3 (v + u) / 2, any other mode v.
double combine_honest_gains(uint8_t mode, double v, double u);

// The first position of the largest mode-2 combination min(v[i], u(i)) over the positions whose
// v[i] is positive and finite, with that gain; {kNoPosition, -inf} when none is. Positions are
// visited by descending v and u(i) is called only where the answer can depend on it: a v below
// the best combination so far cannot win, since min(v, u) never exceeds v.
inline constexpr std::size_t kNoPosition = ~std::size_t{0};
std::pair<std::size_t, double> first_largest_min_combined(
    std::span<const double> v, const std::function<double(std::size_t)>& u);

// Histogram form for one feature: the slot scan, and when its gain is positive and finite the
// combined gain; otherwise (or without a slot) the no-split record with feature 0.
SplitCandidate honest_feature_task(const HonestHistogramContext& ctx, std::size_t feature);

// Row-scan form for one feature: a direct scan of the split rows; a positive finite gain is
// combined, any other scan result comes back unchanged.
SplitCandidate honest_feature_scan(const HonestScanContext& ctx, std::size_t feature,
                                   std::span<double> grad_buf, std::span<double> hess_buf);

// Per-feature results of one node's search, by position in its feature list, so that the
// positions can be filled by separate tasks and the choice made once all are (honest_choose).
struct HonestFeatureResults {
  explicit HonestFeatureResults(std::size_t n = 0);
  std::vector<SplitCandidate> candidates;
  std::vector<double> split_gains;       // mode 2: each candidate's split-row gain
  std::vector<double> estimation_gains;  // mode 2: where that gain is positive and finite
};

// Fills position i with `feature`'s result: under mode 2 its split-row candidate and, when that can
// win, its estimation gain; under other modes honest_feature_task's candidate.
void honest_feature_result(const HonestHistogramContext& ctx, std::size_t i, std::size_t feature,
                           HonestFeatureResults& out);

// honest_feature_result for positions [i0, i1) of `features`, with the estimation passes of
// several features made together (the same sums, in the same row order, as one at a time).
void honest_feature_results(const HonestHistogramContext& ctx, std::size_t i0, std::size_t i1,
                            std::span<const std::size_t> features, HonestFeatureResults& out);

// The node's split from filled results (candidates are moved out): the candidate
// honest_split_tasks returns for the same features, node and mode.
SplitCandidate honest_choose(HonestFeatureResults& results, uint8_t mode);

// Parallel reductions over a feature list: the first feature with the largest gain wins, exactly
// as the serial loop (every candidate is kept by position, then reduced in list order). The
// histogram form runs the serial loop in a pool of one thread.
SplitCandidate honest_split_tasks(std::span<const std::size_t> features,
                                  const HonestHistogramContext& ctx);
SplitCandidate honest_feature_scans(std::span<const std::size_t> features,
                                    const HonestScanContext& ctx);

// Serial forms of the same reductions (the grower uses them below the parallel thresholds). Under
// complement_debias_mode 2 the histogram form skips estimation passes of features that cannot win.
SplitCandidate honest_split_serial(std::span<const std::size_t> features,
                                   const HonestHistogramContext& ctx);
SplitCandidate honest_scan_serial(std::span<const std::size_t> features,
                                  const HonestScanContext& ctx);

}  // namespace varnolt
