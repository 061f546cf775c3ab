// multi_grow.cpp: the depth-wise multi-output grower and the node rules both growers share.
#include "multi/multi_grow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "grow/depthwise.hpp"
#include "grow/growing_tree.hpp"
#include "leaf/leaf_scaling.hpp"
#include "multi/best_split_multi.hpp"
#include "multi/multi_gain.hpp"
#include "multi/random_split_multi.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/rng.hpp"

namespace varnolt {

namespace {

// A pending node: its row range [start, end) in the grower's buffer, its depth, and its id in the
// growing tree, which also indexes node_G and node_H at id * K.
struct NodeEntry {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t depth = 0;
  std::size_t id = 0;
};

// Per-class sums of rows [begin, end) of the buffer, class by class in row order.
void segment_sums(const MultiOutputData& d, const uint32_t* rows, std::size_t count, double* G,
                  double* H) {
  // Gradients and hessians are class-major (class k of row r at k * n + r); the outer loop runs
  // over classes, so each class's sum accumulates in row order.
  const std::size_t K = d.K, n = d.n;
  for (std::size_t k = 0; k < K; ++k) {
    double g = 0.0, h = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      g += d.grad[k * n + rows[i]];
      h += d.hess[k * n + rows[i]];
    }
    G[k] = g;
    H[k] = h;
  }
}

}  // namespace

double provisional_node_value(double G0, double H0, std::size_t m, double lambda) {
  // An empty row set counts as one row. Example: H0 = 3, lambda = 1, m = 4 gives the denominator 4
  // + 1 / 2 = 4.5, against 4 for the plain Newton value.
  const double rows = static_cast<double>(std::max<std::size_t>(m, 1));
  return safe_newton_value(G0, (H0 + lambda) + lambda / std::sqrt(rows));
}

double adaptive_split_penalty(const SplitCandidate& c, std::size_t depth, std::size_t max_depth,
                              std::size_t m, std::size_t n_features, double Hs, double H_root,
                              double HLs, double HRs) {
  double P = 0.0;
  // P stays 0 for nodes under 3 rows or with a non-positive or non-finite summed hessian.
  if (m >= 3 && positive_finite(Hs)) {
    const double ref = nan_max(nan_max(H_root, Hs), 1e-12);
    // v is the node's hessian share of the larger of the root's and its own, clamped to [1e-9, 1],
    // so smaller nodes pay more through 1 / sqrt(v).
    const double v = std::min(1.0, std::max(1e-9, Hs / ref));
    // f rises with depth and reaches 1 at depth max_depth - 1. Example: depth 0, max_depth 6 gives
    // f = 1/6.
    const double f = std::min(1.0, static_cast<double>(depth + 1) /
                                       static_cast<double>(std::max<std::size_t>(max_depth, 1)));
    const double r = c.is_cat_pair ? 0.044 : c.is_oblique ? 0.036 : c.is_cat ? 0.027 : 0.02;
    const double width = static_cast<double>(std::max<std::size_t>(n_features, 2));
    const double rows = static_cast<double>(std::max<std::size_t>(m, 2));
    P = (1.5 * (f * f) + 1.0) * (0.35 * std::log(width) + 0.5 * std::log(rows)) * r / std::sqrt(v);
  }
  // B grows as the split grows lopsided. Example: HLs = 0.1 Hs and HRs = 0.9 Hs give q = 0.36 and
  // B = 1 + 0.25 * (1/0.6 - 1) ≈ 1.167; an even split gives q = 1 and B = 1. When a child's
  // hessian is not positive, B stays infinite.
  double B = std::numeric_limits<double>::infinity();
  if (HRs > 0.0 && Hs > 0.0 && HLs > 0.0) {
    const double pL = std::min(std::max(HLs / Hs, 1e-9), 1.0);
    const double pR = std::min(std::max(HRs / Hs, 1e-9), 1.0);
    const double q = std::min(std::max(4.0 * pL * pR, 1e-4), 1.0);
    B = 1.0 + 0.25 * (1.0 / std::sqrt(q) - 1.0);
  }
  return P * B;
}

void grow_tree_multi_output(DecisionTree& out, const MultiOutputData& data,
                            std::span<const uint32_t> rows, const std::vector<bool>& feature_mask,
                            const MultiGrowSettings& s, std::vector<int32_t>* row_leaf) {
  check_multi_output_data(data, "grow_tree_multi_output");
  const BinnedData& binned = data.binned;
  const std::size_t K = data.K, n = data.n;
  // Every row is checked before any gradient is read at it.
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < n, "grow_tree_multi_output: row beyond the matrix");
  }
  const CandidateFeatures cand = candidate_features(binned, feature_mask, s.colsample_bylevel);
  const double floor = nan_max(s.min_child_weight, 1e-10);
  // The full-hessian form needs coupling, at least 3 classes and the probability array.
  const bool full_possible = s.coupled && K >= 3 && has_probabilities(data);
  MultiWorkspace ws = new_multi_workspace(K, cand.stride, full_possible);
  const MultiSearchSettings search{s.lambda,          s.gamma,      floor,
                                   s.random_strength, s.cat_smooth, s.gain_penalty};
  // The gate's permuted search runs without gamma and random strength, so its gain is neither
  // charged nor jittered.
  MultiSearchSettings null_search = search;
  null_search.gamma = 0.0;
  null_search.random_strength = 0.0;
  const bool randomised = s.extra_trees && !s.coupled;

  GrowingTree tree = new_growing_tree(depthwise_capacity(s.max_depth));
  push_node(tree);
  // Rows are partitioned in place in this buffer, so every node owns one contiguous range of it.
  std::vector<uint32_t> buf(rows.begin(), rows.end());
  std::vector<double> node_G(K), node_H(K);  // K per node id
  segment_sums(data, buf.data(), buf.size(), node_G.data(), node_H.data());
  const double H_root = class_sum(node_H.data(), K);

  // The signal gate's permuted gradients (and probabilities): the searches read only the node's
  // rows, so one buffer per tree, rewritten at those rows, stands for a fresh copy per node.
  std::vector<double> grad_perm, prob_perm;
  std::vector<uint32_t> shuffled;
  std::vector<double> GL(K), HL(K);

  std::vector<NodeEntry> stack;
  stack.push_back({0, buf.size(), 0, 0});
  // LIFO: each split pushes the right child before the left, so the left subtree is grown first.
  while (!stack.empty()) {
    const NodeEntry e = stack.back();
    stack.pop_back();
    const std::size_t m = e.end - e.start;
    const std::span<const uint32_t> seg(buf.data() + e.start, m);
    const std::span<const double> G(node_G.data() + e.id * K, K);
    const std::span<const double> H(node_H.data() + e.id * K, K);
    const double Hs = class_sum(H.data(), K);
    // The stored value uses class 0's sums only; every node records its value, summed hessian and
    // count before any stop test, so an early continue leaves a finished leaf.
    const double value = provisional_node_value(G[0], H[0], m, s.lambda);
    tree.node_h_sum[e.id] = Hs;
    tree.node_count[e.id] = saturating_cast<uint32_t>(static_cast<double>(m));
    tree.values[e.id] = value;
    if (e.depth >= s.max_depth || m < 2 || Hs < floor) continue;

    const std::vector<std::size_t> features =
        cand.colsample ? sampled_node_features(cand, e.id, e.depth, s.seed) : cand.list;
    SplitCandidate c =
        randomised
            ? random_threshold_split_multi_output(data, seg, features, G, H, s.lambda, s.gamma,
                                                  floor, s.cat_smooth, s.seed, e.depth, e.id, ws)
            : best_split_multi_output(data, seg, features, G, H, search, ws, s.seed + e.depth,
                                      s.coupled, s.cat_pair, e.depth);
    // A NaN, infinite or non-positive gain makes the node a leaf.
    if (!positive_finite(c.gain)) continue;

    // The gate compares the split against the best gain on gradients shuffled among the node's
    // rows; it runs only in the non-randomised search and on nodes of at least 16 rows.
    if (!randomised && binned.signal_gate > 0.0 && m >= 16) {
      // The gate seed mixes the node id, depth and tree seed, so each node gets its own shuffle.
      const uint64_t gate_seed = (uint64_t{e.id} * 0x517cc1b727220a95ULL) ^
                                 (uint64_t{e.depth} * 0x2545f4914f6cdd1dULL) ^ s.seed;
      Rng rng(gate_seed);
      shuffled.assign(seg.begin(), seg.end());
      shuffle(rng, shuffled);
      const bool with_prob = !data.prob.empty();
      VARNOLT_CHECK(!with_prob || has_probabilities(data),
                    "grow_tree_multi_output: probabilities shorter than K x n");
      grad_perm.resize(K * n);
      if (with_prob) prob_perm.resize(K * n);
      // Row a takes row b's gradients (class-major) and probabilities (row-major, K per row);
      // hessians stay unpermuted.
      for (std::size_t i = 0; i < m; ++i) {
        const uint32_t a = seg[i], b = shuffled[i];
        for (std::size_t k = 0; k < K; ++k) grad_perm[k * n + a] = data.grad[k * n + b];
        if (with_prob) {
          for (std::size_t k = 0; k < K; ++k) prob_perm[a * K + k] = data.prob[b * K + k];
        }
      }
      const MultiOutputData permuted{
          binned, grad_perm, data.hess, with_prob ? std::span<const double>(prob_perm) : data.prob,
          K,      n};
      const double null = best_split_multi_output(permuted, seg, features, G, H, null_search, ws,
                                                  gate_seed, s.coupled, s.cat_pair, e.depth)
                              .gain;
      // A non-finite null gain counts as 0. Example: null 0.5, signal_gate 2, gain 0.9: 1.0 > 0.9,
      // so the node stays a leaf.
      const double z = std::isfinite(null) ? std::max(null, 0.0) : 0.0;
      if (z * binned.signal_gate > c.gain) continue;
    }

    const std::size_t w = partition_rows(c, binned, buf, e.start, e.end);
    // A split that leaves a child empty on this row set is dropped.
    if (w == e.start || w == e.end) continue;
    segment_sums(data, buf.data() + e.start, w - e.start, GL.data(), HL.data());
    const double HLs = class_sum(HL.data(), K);
    double HRs = 0.0;
    // The right child's hessians come by subtraction from the parent's sums, without a second pass
    // over rows.
    for (std::size_t k = 0; k < K; ++k) HRs += H[k] - HL[k];

    if (s.adaptive) {
      const double pen =
          adaptive_split_penalty(c, e.depth, s.max_depth, m, features.size(), Hs, H_root, HLs, HRs);
      if (binned.gain_unit * pen >= c.gain) continue;  // a NaN product blocks nothing
    }

    const auto [left, right] = apply_split_candidate(tree, e.id, std::move(c), value);
    // Resizing to right + 1 ids makes room for both children; the parent's sums are read by index
    // after the resize.
    node_G.resize((right + 1) * K, 0.0);
    node_H.resize((right + 1) * K, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
      const double g = node_G[e.id * K + k], h = node_H[e.id * K + k];
      node_G[left * K + k] = GL[k];
      node_H[left * K + k] = HL[k];
      node_G[right * K + k] = g - GL[k];
      node_H[right * K + k] = h - HL[k];
    }
    stack.push_back({w, e.end, e.depth + 1, right});
    stack.push_back({e.start, w, e.depth + 1, left});
  }
  // row_leaf, when given, gets each row's leaf from the final buffer order.
  record_leaf_rows(tree, buf, n, row_leaf);
  out = finish_tree(std::move(tree));
}

}  // namespace varnolt
