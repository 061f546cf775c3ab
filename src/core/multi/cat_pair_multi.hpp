// cat_pair_multi.hpp: the categorical-pair split of a multi-output node: the node's categorical
// features ranked by their own best split, the leading few paired, and each pair's cells divided
// between the children exhaustively over raw level cells (at most 12) and over a k x k grid of
// level buckets, scored by the joint K-class Newton gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "multi/newton_algebra.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// The node (or, for the oblivious grower, the level) the pair search divides. The right side of
// every partition is formed from these sums, not from the rows.
struct CatPairNode {
  std::span<const uint32_t> rows;
  std::span<const std::size_t> features;
  std::span<const double> G;          // K
  std::span<const double> H;          // K
  std::span<const double> P;          // K, full-hessian form only
  std::span<const double> Q;          // K x K, full-hessian form only
  double T_full = 0.0;                // newton_gain_term of the node, full-hessian form only
  std::span<const double> direction;  // components beyond its end count as 0
};

struct CatPairGainSettings {
  double lambda = 1.0;
  double gamma = 0.0;
  double min_child_weight = 1e-10;
  double prior_weight = 0.0;  // w_p of the level and cell orders
  double gain_penalty = 0.0;
};

// The best pair split whose gain is finite and above best_gain x gain_margin (above 0 when
// best_gain is not a positive finite number); the empty candidate otherwise or when the node
// fails the gate (K >= 2, enabled, depth <= max_node_depth, rows >= min_node_rows, two
// categorical features). The full-hessian form needs `coupled`, K >= 3 and the probabilities.
SplitCandidate cat_pair_split_multi_output(const MultiOutputData& data, const CatPairNode& node,
                                           const CatPairGainSettings& settings, bool coupled,
                                           std::size_t depth, double best_gain,
                                           const CatPairConfig& config);

}  // namespace varnolt
