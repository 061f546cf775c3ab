// lookup_numeric.hpp: the numeric stages of the lookup search (coarse numeric lookup, ramps, leaf
// pairs), run inside find_lookup_split against its running best.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "split/lookup_search.hpp"

namespace varnolt {

// The arguments of one find_lookup_split call, as the stages read them.
struct LookupArgs {
  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const uint32_t> rows;
  double G, H, P, lambda, penalty, min_hess, smooth;
  // grad and hess of the rows in row-list order (entry i belongs to rows[i]), gathered once per
  // call: the stages walk the rows once per feature or pair, and the sums keep row order.
  std::span<const double> node_grad;
  std::span<const double> node_hess;
};

using RunningBest = std::optional<LookupSearchResult>;

// Whether a stage's score replaces the running best: strictly above its score, or above 0.
inline bool beats_running_best(const RunningBest& best, double score) {
  return score > (best ? best->score : 0.0);
}

// Columns that are numeric both in the matrix and for lookups, ascending.
std::vector<std::size_t> lookup_numeric_features(const BinnedData& binned);

// The features of `numeric` without a monotone constraint (monotone: per column, 0 beyond its
// end), the only ones the numeric stages may key on; a leaf pair needs both of its features here.
std::vector<std::size_t> unconstrained_features(std::span<const std::size_t> numeric,
                                                std::span<const int8_t> monotone);

// One numeric feature over the leaf's rows: its coded rows, smallest and largest code and the
// moments sum h x^2, sum g x, sum h x of x = code / max(edges, 1), in row order.
struct RampMoments {
  std::size_t coded = 0;
  uint16_t lo = kMissingCode, hi = 0;
  double shxx = 0.0, sgx = 0.0, shx = 0.0;
};
// Per numeric feature, in the order of the numeric list; empty: not computed yet.
using NumericMoments = std::vector<RampMoments>;

// The coarse stage walks every numeric feature anyway, so it fills `moments` in the same walk
// (the same sums a separate walk would give) for the ramp and leaf-pair stages.
void coarse_numeric_stage(const LookupArgs& a, std::span<const std::size_t> numeric,
                          RunningBest& best, NumericMoments& moments);
void ramp_stage(const LookupArgs& a, std::span<const std::size_t> numeric, RunningBest& best,
                NumericMoments& moments);
void leaf_pair_stage(const LookupArgs& a, std::span<const std::size_t> numeric, RunningBest& best,
                     NumericMoments& moments);

// Descending by score, stable: x before y only when x.score > y.score (a NaN score moves past
// nothing). Shared by the candidate lists of the categorical and numeric stages.
struct ScoredFeature {
  double score = 0.0;
  std::size_t feature = 0;
};
void sort_scored_features(std::vector<ScoredFeature>& list);

}  // namespace varnolt
