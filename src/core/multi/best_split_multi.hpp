// best_split_multi.hpp: the best split of one node of a multi-output tree: the form (diagonal or
// full hessian), the node's direction, every listed feature's scan (serially, or on the pool for
// large nodes in the diagonal form), the split audit on two hashed halves of the node's rows and
// the categorical-pair challenger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "multi/feature_scan_multi.hpp"
#include "multi/newton_algebra.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// Gain -inf: no split. The full-hessian form needs full_hessian, K >= 3 and the probabilities.
// Ties go to the feature listed first, whatever the number of threads. seed: the tree seed plus
// the node's depth.
SplitCandidate best_split_multi_output(const MultiOutputData& data, std::span<const uint32_t> rows,
                                       std::span<const std::size_t> features,
                                       std::span<const double> G, std::span<const double> H,
                                       const MultiSearchSettings& settings, MultiWorkspace& ws,
                                       uint64_t seed, bool full_hessian,
                                       const CatPairConfig& cat_pair, std::size_t depth);

// The audit's split of a node's rows into two halves by a hash of (row, depth, seed); both keep
// the node's order. Half A holds the rows whose hash is even.
void audit_halves(std::span<const uint32_t> rows, std::size_t depth, uint64_t seed,
                  std::vector<uint32_t>& half_a, std::vector<uint32_t>& half_b);

}  // namespace varnolt
