// feature_scan_multi.hpp: one feature's best split at one node of a multi-output tree: per-class
// histograms of the node's rows, every numeric boundary, and for a categorical feature every
// subset of few categories plus the prefixes of its code, score and direction orderings, each
// scored by the joint K-class Newton gain and the fixed chain of penalties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "multi/newton_algebra.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// The node search's buffers, owned by the grower and reused from node to node. The gradient and
// hessian histograms hold K slots of s = size / K bins (class k, bin b at k * s + b); s must cover
// every scanned feature's bin count. The four probability buffers serve the full-hessian form only
// ([b * K + k], [(b * K + j) * K + k], [k], [j * K + k]); when short, the scan falls back to the
// diagonal form. Nothing in them is meaningful between calls.
struct MultiWorkspace {
  std::vector<double> hist_grad;
  std::vector<double> hist_hess;
  std::vector<double> miss_grad;
  std::vector<double> miss_hess;
  std::vector<double> bin_prob;
  std::vector<double> bin_prod;
  std::vector<double> miss_prob;
  std::vector<double> miss_prod;
};

// Buffers for K classes and features of at most `width` bins; the probability buffers only when
// `full`.
MultiWorkspace new_multi_workspace(std::size_t K, std::size_t width, bool full);

// The grower's settings that every node search reads.
struct MultiSearchSettings {
  double lambda = 1.0;
  double gamma = 0.0;
  double min_child_weight = 1e-10;  // the grower passes max(min_child_weight, 1e-10)
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double gain_penalty = 0.0;
};

// What the node search fixes before it scans: the node's per-class sums, its direction and, in
// the full-hessian form, its probability sums P, outer-product sums Q and parent term.
struct MultiNodeStats {
  std::span<const double> G;
  std::span<const double> H;
  std::span<const double> direction;
  bool full = false;
  std::span<const double> P;
  std::span<const double> Q;
  double parent = 0.0;  // full form only; the diagonal scan forms its own
};

// The best split of feature f over `rows` (gain -inf when none is admissible); seed keys the
// random-strength jitter. Needs exclusive use of `ws`.
SplitCandidate scan_feature_multi_output(std::size_t f, const MultiOutputData& data,
                                         std::span<const uint32_t> rows, const MultiNodeStats& node,
                                         const MultiSearchSettings& settings, uint64_t seed,
                                         MultiWorkspace& ws);

// Scores the prefix splits of one ordering (positions into the feature's present categories)
// and updates the scan's running best.
struct FeatureScanState;
void evaluate_multi_output_split(FeatureScanState& state, std::span<const uint32_t> order);

}  // namespace varnolt
