// oblique_split.hpp: two-feature oblique splits: a row goes left when w1 x code_a + w2 x code_b is
// at or below a threshold. The direction comes from a ridge fit of the rows' Newton steps on the
// normalised codes of the best-separating numeric features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// What the search gathered for the split it returns, per position of its row list: the rows'
// gradients and hessians and the 16-bit codes of the split's two features (a missing code as
// kMissingCode). The caller partitions the node and sums its left rows from these sequential
// arrays instead of fetching every row's lines again. Empty (n = 0) when the search returns no
// audited split. The blocks own what the pointers reach unless a pointer is to the caller's own
// vectors or the matrix's columns.
struct ObliqueNodeArrays {
  std::size_t n = 0;
  int32_t features[2] = {-1, -1};
  const double* grad = nullptr;
  const double* hess = nullptr;
  const uint16_t* codes[2] = {nullptr, nullptr};
  ScratchBlock blocks[4];
};

// The node rows' gradients in list order, passed between a search and its caller where all rows
// share one hessian (a grower can carry them from a node to its children by sequential passes,
// where the search would fetch every row's line again). Ignored without a shared hessian.
struct ObliqueNodeGrads {
  const double* given = nullptr;  // the caller's copy, when it holds one: the search fetches none
  double* out = nullptr;          // else room for them (a row each), which the search's gather fills
  // Set by the search: where they are once it has them (given, out, or the gradient vector itself
  // for a list of every row in order), else left null.
  const double* held = nullptr;
  // The node rows' codes of up to four features in list order, a word a row, 16 bits a feature:
  // lane j holds feature lanes[j]'s codes (none at -1; a missing code as kMissingCode). In: the
  // lanes the caller holds, read in place of those features' columns (with given gradients only).
  // Out: the search packs its kept features' codes there (in place) and names them in `lanes`;
  // both stay as they were when it returns before gathering. Null: no lanes either way.
  uint64_t* codes = nullptr;
  int32_t lanes[4] = {-1, -1, -1, -1};
};

// The best audited oblique split of the node, or the no-split record. A best gain that is not
// positive comes back unaudited. `histogram`, when given, holds the node's sums over the ascending
// `histogram_features` (slot = position in that list) and replaces the ranking walk over the rows.
// Runs on the calling thread with its own scratch. monotone: per column, 0 beyond its end;
// constrained features never take part. `shared_hess`, when given, is every row's hessian (the
// caller knows all rows share one, to the bit): the search then reads no hessian of its own.
// `arrays`, when given, receives the arrays behind the returned split (see ObliqueNodeArrays);
// `grads` (see ObliqueNodeGrads) lends or receives the node rows' gradients. `spread`: whether the
// search runs its row passes and pair scans as parallel tasks (the result is the same either
// way).
SplitCandidate oblique_split(const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, std::span<const uint32_t> rows,
                             std::span<const std::size_t> features, double G, double H,
                             double lambda, double gamma, double min_child_weight,
                             std::span<const int8_t> monotone,
                             const NodeHistogram* histogram = nullptr,
                             std::span<const std::size_t> histogram_features = {},
                             const double* shared_hess = nullptr,
                             ObliqueNodeArrays* arrays = nullptr,
                             ObliqueNodeGrads* grads = nullptr, bool spread = true);

// The hessian every one of `rows` has, to the bit, or none (also for no rows). Reads the rows'
// hessians in parallel chunks for long lists.
std::optional<double> shared_hessian(std::span<const double> hess, std::span<const uint32_t> rows);

}  // namespace varnolt
