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

void coarse_numeric_stage(const LookupArgs& a, std::span<const std::size_t> numeric,
                          RunningBest& best);
void ramp_stage(const LookupArgs& a, std::span<const std::size_t> numeric, RunningBest& best);
void leaf_pair_stage(const LookupArgs& a, std::span<const std::size_t> numeric, RunningBest& best);

// Descending by score, stable: x before y only when x.score > y.score (a NaN score moves past
// nothing). Shared by the candidate lists of the categorical and numeric stages.
struct ScoredFeature {
  double score = 0.0;
  std::size_t feature = 0;
};
void sort_scored_features(std::vector<ScoredFeature>& list);

}  // namespace varnolt
