// best_split_multi.cpp: the node search of the depth-wise multi-output grower.
#include "multi/best_split_multi.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "multi/cat_pair_multi.hpp"
#include "multi/multi_gain.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {

namespace {

// Features per task of the parallel scan: fixed, so the division depends on the list alone. A
// feature of the full form costs four K x K solves per boundary, enough for a task of its own.
constexpr std::size_t kFeaturesPerTask = 4;
constexpr std::size_t kFullFeaturesPerTask = 1;

// The scan of every listed feature on the pool. Each task scans its run of features in order with
// its own buffers and keeps a candidate only when strictly better; runs are then combined in list
// order the same way, which gives the serial scan's candidate (a feature's scan reads nothing its
// buffers held before).
SplitCandidate parallel_scan(const MultiOutputData& data, std::span<const uint32_t> rows,
                             std::span<const std::size_t> features, const MultiNodeStats& node,
                             const MultiSearchSettings& s, uint64_t seed, std::size_t slot) {
  const std::size_t per_task = node.full ? kFullFeaturesPerTask : kFeaturesPerTask;
  const std::size_t n_tasks = chunk_count(features.size(), per_task);
  std::vector<SplitCandidate> partial = parallel_map(n_tasks, [&](std::size_t t) {
    MultiWorkspace ws = new_multi_workspace(data.K, slot, node.full);
    SplitCandidate best = no_split_candidate(0);
    const std::size_t end = std::min(features.size(), (t + 1) * per_task);
    for (std::size_t i = t * per_task; i < end; ++i) {
      SplitCandidate c = scan_feature_multi_output(features[i], data, rows, node, s, seed, ws);
      if (c.gain > best.gain) best = std::move(c);
    }
    return best;
  });
  SplitCandidate best = no_split_candidate(0);
  for (SplitCandidate& c : partial) {
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

// Lowers a positive gain towards what the split earns on held-out rows: fitted on one hashed half
// and scored on the other, both ways round.
void audit_gain(SplitCandidate& best, const MultiOutputData& data, std::span<const uint32_t> rows,
                const MultiSearchSettings& s, std::size_t depth, uint64_t seed) {
  const double sp = data.binned.split_pessimism;
  if (!positive_finite(best.gain) || rows.size() < 96 || !(sp > 0.0)) return;
  std::vector<uint32_t> a, b;
  audit_halves(rows, depth, seed, a, b);
  if (a.size() < 24 || b.size() < 24) return;
  const std::size_t K = data.K, n = data.n;
  std::vector<double> ga(K, 0.0), ha(K, 0.0), gb(K, 0.0), hb(K, 0.0);
  const auto sums = [&](const std::vector<uint32_t>& half, std::vector<double>& g,
                        std::vector<double>& h) {
    for (std::size_t k = 0; k < K; ++k) {
      for (const uint32_t r : half) {
        g[k] += data.grad[k * n + r];
        h[k] += data.hess[k * n + r];
      }
    }
  };
  sums(a, ga, ha);
  sums(b, gb, hb);
  const double mcw = s.min_child_weight;
  if (class_sum(ha.data(), K) < mcw || class_sum(hb.data(), K) < mcw) return;
  const double g_ab =
      honest_split_gain_multi_output(best, data, a, b, ga, ha, gb, hb, s.lambda, mcw);
  const double g_ba =
      honest_split_gain_multi_output(best, data, b, a, gb, hb, ga, ha, s.lambda, mcw);
  if (!std::isfinite(g_ab) || !std::isfinite(g_ba) || !std::isfinite(g_ab + g_ba)) return;
  const double w = std::min(0.28, 1.4 * sp + 0.1);
  best.gain = std::fmin(best.gain, w * (g_ab + g_ba) + (1.0 - w) * best.gain);
}

}  // namespace

void audit_halves(std::span<const uint32_t> rows, std::size_t depth, uint64_t seed,
                  std::vector<uint32_t>& half_a, std::vector<uint32_t>& half_b) {
  const uint64_t mix = (uint64_t{depth} * 0xbf58476d1ce4e5b9ULL) ^ seed;
  half_a.clear();
  half_b.clear();
  for (const uint32_t r : rows) {
    const uint64_t x = (uint64_t{r} * 0xd6e8fd9d50d51735ULL) ^ mix;
    const uint64_t y = (x ^ (x >> 33)) * 0xff51afd7ed558ccdULL;
    (((y ^ (y >> 33)) & 1) == 0 ? half_a : half_b).push_back(r);
  }
}

SplitCandidate best_split_multi_output(const MultiOutputData& data, std::span<const uint32_t> rows,
                                       std::span<const std::size_t> features,
                                       std::span<const double> G, std::span<const double> H,
                                       const MultiSearchSettings& s, MultiWorkspace& ws,
                                       uint64_t seed, bool full_hessian,
                                       const CatPairConfig& cat_pair, std::size_t depth) {
  check_multi_output_data(data, "best_split_multi_output");
  const std::size_t K = data.K;
  VARNOLT_CHECK(G.size() >= K && H.size() >= K, "best_split_multi_output: short node sums");
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < data.n, "best_split_multi_output: row beyond the matrix");
  }
  const bool full = full_hessian && K >= 3 && has_probabilities(data);
  std::vector<double> P(K, 0.0), Q(K * K, 0.0);
  double parent = 0.0;
  std::vector<double> d;
  if (full) {
    for (const uint32_t r : rows) {
      const double* p = data.prob.data() + std::size_t{r} * K;
      for (std::size_t k = 0; k < K; ++k) {
        P[k] += p[k];
        for (std::size_t j = 0; j < K; ++j) Q[k * K + j] += p[j] * p[k];
      }
    }
    std::vector<double> sa(K * K), sb(K);
    parent = newton_gain_term(G.first(K), P, Q, s.lambda, sa, sb);
    d = newton_direction(G.first(K), P, Q, s.lambda);
  } else {
    d = diagonal_direction(G.first(K), H, s.lambda);
  }
  const MultiNodeStats node{G.first(K), H.first(K), d, full, P, Q, parent};

  SplitCandidate best = no_split_candidate(0);
  // The diagonal form pays for the pool only on large nodes; the full form's scan costs its
  // solves per boundary whatever the node's rows, so any node with two features shares them out.
  const bool parallel = full ? current_num_threads() > 1 && features.size() >= 2
                             : features.size() >= 4 && rows.size() * features.size() >= 100000;
  if (parallel) {
    best = parallel_scan(data, rows, features, node, s, seed, ws.hist_grad.size() / K);
  } else {
    for (const std::size_t f : features) {
      SplitCandidate c = scan_feature_multi_output(f, data, rows, node, s, seed, ws);
      if (c.gain > best.gain) best = std::move(c);
    }
  }
  audit_gain(best, data, rows, s, depth, seed);
  if (!cat_pair.enabled) return best;
  const CatPairNode pair_node{rows, features, G.first(K), H.first(K), P, Q, parent, d};
  const CatPairGainSettings pair_settings{s.lambda, s.gamma, s.min_child_weight, s.cat_smooth,
                                          s.gain_penalty};
  SplitCandidate c2 =
      cat_pair_split_multi_output(data, pair_node, pair_settings, full, depth, best.gain, cat_pair);
  if (c2.gain > best.gain) return c2;
  return best;
}

}  // namespace varnolt
