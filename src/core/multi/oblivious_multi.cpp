// oblivious_multi.cpp: the oblivious multi-output grower: one shared split per level.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "grow/depthwise.hpp"
#include "grow/growing_tree.hpp"
#include "multi/cat_pair_multi.hpp"
#include "multi/level_search_multi.hpp"
#include "multi/multi_gain.hpp"
#include "multi/multi_grow.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/rng.hpp"

namespace varnolt {

namespace {

// Per-node statistics of one open level, node after node, and their totals.
struct LevelStats {
  // Node statistics sit node after node: G, H and P take K values per node at i * K, Q takes K * K
  // per node at i * K * K, and T holds one parent term per node. P and Q are filled only in the
  // full-hessian form.
  std::vector<double> G, H, P, Q, T;
  std::vector<double> tG, tH, tP, tQ;
};

// Sums each class's gradient and hessian over `rows` into G and H. In the diagonal form T comes
// from diagonal_term and P and Q are never touched, so they may be null. In the full form P gets
// the summed probabilities and Q the summed outer products p p'; T then uses P as d. sa and sb are
// the solver's scratch.
void node_statistics(const MultiOutputData& d, bool full, std::span<const uint32_t> rows,
                     double lambda, double* G, double* H, double* P, double* Q, double& T,
                     std::vector<double>& sa, std::vector<double>& sb) {
  const std::size_t K = d.K, n = d.n;
  for (std::size_t k = 0; k < K; ++k) {
    double g = 0.0, h = 0.0;
    for (const uint32_t r : rows) {
      g += d.grad[k * n + r];
      h += d.hess[k * n + r];
    }
    G[k] = g;
    H[k] = h;
  }
  if (!full) {
    T = diagonal_term(G, H, K, lambda);
    return;
  }
  // P and Q are accumulated in the loop below, so they must start from zero here.
  std::fill_n(P, K, 0.0);
  std::fill_n(Q, K * K, 0.0);
  for (const uint32_t r : rows) {
    const double* p = d.prob.data() + std::size_t{r} * K;
    for (std::size_t k = 0; k < K; ++k) {
      P[k] += p[k];
      // The whole symmetric K x K product is stored, not just the lower triangle.
      for (std::size_t j = 0; j < K; ++j) Q[k * K + j] += p[j] * p[k];
    }
  }
  // T is 0 when the factorisation fails or the form is negative or not finite.
  T = newton_gain_term(std::span<const double>(G, K), std::span<const double>(P, K),
                       std::span<const double>(Q, K * K), lambda, sa, sb);
}

// Level gain of a pair candidate re-scored over the open nodes: floor test, Newton gain and the
// variance penalty per node, without pessimism or audit; empty nodes add nothing.
double rescore_pair(const SplitCandidate& pair, const MultiOutputData& d, const ObliviousLevel& L,
                    std::span<const uint32_t> buf, std::vector<double>& sa,
                    std::vector<double>& sb) {
  // Left sums come from scanning each segment's rows. Right sums are the stored node totals minus
  // the left sums, so L.node_G, node_H, node_P and node_Q must describe exactly the rows in `buf`
  // for each segment.
  const std::size_t K = d.K, n = d.n;
  const bool full = L.full_hessian;
  std::vector<double> gl(K), hl(K), gr(K), hr(K), pl(K), pr(K), ql(K * K), qr(K * K);
  double total = 0.0;
  for (std::size_t i = 0; i < L.segments.size(); ++i) {
    const auto [start, end] = L.segments[i];
    if (start == end) continue;
    std::fill(gl.begin(), gl.end(), 0.0);
    std::fill(hl.begin(), hl.end(), 0.0);
    std::fill(pl.begin(), pl.end(), 0.0);
    std::fill(ql.begin(), ql.end(), 0.0);
    for (std::size_t at = start; at < end; ++at) {
      const uint32_t r = buf[at];
      if (!candidate_goes_left(pair, d.binned, r)) continue;
      for (std::size_t k = 0; k < K; ++k) {
        gl[k] += d.grad[k * n + r];
        hl[k] += d.hess[k * n + r];
      }
      if (full) {
        const double* p = d.prob.data() + std::size_t{r} * K;
        for (std::size_t k = 0; k < K; ++k) {
          pl[k] += p[k];
          for (std::size_t j = 0; j < K; ++j) ql[k * K + j] += p[j] * p[k];
        }
      }
    }
    const double* G = L.node_G.data() + i * K;
    const double* H = L.node_H.data() + i * K;
    for (std::size_t k = 0; k < K; ++k) {
      gr[k] = G[k] - gl[k];
      hr[k] = H[k] - hl[k];
    }
    // A node whose left or right class-summed hessian is below the floor is skipped and adds 0,
    // not a negative gain. This includes a node the pair sends entirely to one side, because the
    // floor is at least 1e-10.
    if (L.floor > class_sum(hl.data(), K) || L.floor > class_sum(hr.data(), K)) continue;
    double tl, tr;
    if (full) {
      for (std::size_t k = 0; k < K; ++k) pr[k] = L.node_P[i * K + k] - pl[k];
      for (std::size_t j = 0; j < K * K; ++j) qr[j] = L.node_Q[i * K * K + j] - ql[j];
      tl = newton_gain_term(gl, pl, ql, L.lambda, sa, sb);
      tr = newton_gain_term(gr, pr, qr, L.lambda, sa, sb);
    } else {
      tl = diagonal_term(gl.data(), hl.data(), K, L.lambda);
      tr = diagonal_term(gr.data(), hr.data(), K, L.lambda);
    }
    // Worked example: tl = 4, tr = 3, parent term 5 and gamma 0.1 give 0.5 * (4 + 3 - 5) - 0.1 =
    // 0.9. Gamma is charged once per non-empty node that passes the floor.
    double g = 0.5 * (tl + tr - L.parent_terms[i]) - L.gamma;
    if (L.gain_penalty > 0.0) {
      g -= 0.5 * L.gain_penalty * L.binned->gain_unit *
           variance_penalty_sum(hl.data(), hr.data(), H, K, L.lambda);
    }
    total += g;
  }
  return total;
}

// The split kept by the level: the searched fields of `best`, every other field at its no-split
// value.
SplitCandidate level_candidate(const SplitCandidate& best) {
  // Starts from no_split_candidate so that any other search-specific fields of `best` are dropped.
  SplitCandidate c = no_split_candidate(best.feature);
  c.gain = best.gain;
  c.split_bin = best.split_bin;
  c.missing_goes_left = best.missing_goes_left;
  c.is_cat = best.is_cat;
  c.cat_left_mask = best.cat_left_mask;
  return c;
}

}  // namespace

// Grows an oblivious tree: every open node at a depth receives the same split c. buf holds the
// rows partitioned so that each open node's rows form one contiguous segment, and ids[i] is the
// tree node of segments[i]. Each level recomputes node sums, searches one shared split, optionally
// tries a categorical pair and a shuffle test, then partitions every segment.
void grow_tree_multi_output_oblivious(DecisionTree& out, const MultiOutputData& data,
                                      std::span<const uint32_t> rows,
                                      const std::vector<bool>& feature_mask,
                                      const MultiGrowSettings& s) {
  check_multi_output_data(data, "grow_tree_multi_output_oblivious");
  const BinnedData& binned = data.binned;
  const std::size_t K = data.K, n = data.n;
  // Rows are checked before any grad, hess or prob index is formed from them.
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < n, "grow_tree_multi_output_oblivious: row beyond the matrix");
  }
  const std::vector<std::size_t> features = candidate_features(binned, feature_mask, 1.0).list;
  // The floor is min_child_weight raised to at least 1e-10, so a child whose class-summed hessian
  // is zero can never pass.
  const double floor = nan_max(s.min_child_weight, 1e-10);
  // The coupled full-hessian form needs more than two classes, the coupled setting and K * n
  // probabilities; otherwise every gain uses the diagonal form.
  const bool full = K > 2 && s.coupled && has_probabilities(data);

  GrowingTree tree = new_growing_tree(depthwise_capacity(s.max_depth));
  std::vector<uint32_t> buf(rows.begin(), rows.end());
  // The root starts as one segment covering every row.
  std::vector<std::pair<std::size_t, std::size_t>> segments = {{0, buf.size()}};
  std::vector<std::size_t> ids = {push_node(tree)};
  std::vector<double> sa(K * K), sb(K);
  std::vector<double> grad_perm, prob_perm;
  std::vector<uint32_t> perm;
  std::vector<double> GL(K), HL(K), GR(K), HR(K);
  LevelStats st;

  for (std::size_t d = 0; d < s.max_depth; ++d) {
    const std::size_t nodes = ids.size();
    st.G.assign(nodes * K, 0.0);
    st.H.assign(nodes * K, 0.0);
    st.T.assign(nodes, 0.0);
    st.tG.assign(K, 0.0);
    st.tH.assign(K, 0.0);
    if (full) {
      st.P.assign(nodes * K, 0.0);
      st.Q.assign(nodes * K * K, 0.0);
      st.tP.assign(K, 0.0);
      st.tQ.assign(K * K, 0.0);
    }
    for (std::size_t i = 0; i < nodes; ++i) {
      const auto [start, end] = segments[i];
      const std::span<const uint32_t> seg(buf.data() + start, end - start);
      double* G = st.G.data() + i * K;
      double* H = st.H.data() + i * K;
      double* P = full ? st.P.data() + i * K : nullptr;
      double* Q = full ? st.Q.data() + i * K * K : nullptr;
      node_statistics(data, full, seg, s.lambda, G, H, P, Q, st.T[i], sa, sb);
      const std::size_t id = ids[i];
      // These statistics are recomputed from fresh sums at each level, so they overwrite the
      // values written when the node was created by the previous level's split. The provisional
      // value uses only class 0's sums.
      tree.node_h_sum[id] = class_sum(H, K);
      tree.node_count[id] = saturating_cast<uint32_t>(static_cast<double>(seg.size()));
      // Each open node is marked a leaf until the level's split is applied, so a break below
      // leaves every open node as a leaf.
      tree.split_features[id] = kLeafFeature;
      tree.values[id] = provisional_node_value(G[0], H[0], seg.size(), s.lambda);
      for (std::size_t k = 0; k < K; ++k) {
        st.tG[k] += G[k];
        st.tH[k] += H[k];
      }
      if (full) {
        for (std::size_t k = 0; k < K; ++k) st.tP[k] += P[k];
        for (std::size_t j = 0; j < K * K; ++j) st.tQ[j] += Q[j];
      }
    }
    // One direction, built from the totals over all open nodes, is shared by the whole level's
    // search.
    std::vector<double> direction;
    double Tt = 0.0;
    if (full) {
      direction = newton_direction(st.tG, st.tP, st.tQ, s.lambda);
      // Tt is computed only in the full form and stays 0 otherwise. It serves as the parent term
      // of the pair search, which treats all rows as one node.
      Tt = newton_gain_term(st.tG, st.tP, st.tQ, s.lambda, sa, sb);
    } else {
      direction = diagonal_direction(st.tG, st.tH, s.lambda);
    }
    ObliviousLevel level;
    level.binned = &binned;
    level.features = features;
    level.segments = segments;
    level.rows = buf;
    level.n_classes = K;
    level.full_hessian = full;
    level.hess = data.hess;
    level.node_G = st.G;
    level.node_H = st.H;
    level.node_P = st.P;
    level.node_Q = st.Q;
    level.parent_terms = st.T;
    level.total_G = st.tG;
    level.total_H = st.tH;
    level.direction = direction;
    level.lambda = s.lambda;
    level.gamma = s.gamma;
    level.floor = floor;
    level.gain_penalty = s.gain_penalty;
    level.extra_trees = s.extra_trees;
    level.seed = s.seed;
    level.depth = d;

    // The best shared split over all open nodes, reduced by level_candidate to its searched
    // fields.
    SplitCandidate c = level_candidate(best_level_split_multi_output(level, data.grad, data.prob));
    // The pair is searched over all rows as a single node, then rescored per open node. It
    // replaces c only when its total beats max(c.gain, 0) times gain_margin. For example, c.gain =
    // 2 with a margin of 1.5 needs a total above 3.
    if (s.cat_pair.enabled) {
      const CatPairNode all{buf, features, st.tG, st.tH, st.tP, st.tQ, Tt, direction};
      const CatPairGainSettings pair_settings{s.lambda, s.gamma, floor, 1.0, s.gain_penalty};
      SplitCandidate pair =
          cat_pair_split_multi_output(data, all, pair_settings, full, d, 0.0, s.cat_pair);
      if (std::isfinite(pair.gain)) {
        const double total = rescore_pair(pair, data, level, buf, sa, sb);
        if (std::isfinite(total) && total > nan_max(c.gain, 0.0) * s.cat_pair.gain_margin) {
          c = std::move(pair);
          c.gain = total;
        }
      }
    }
    // Growth stops at the first level without a positive finite gain.
    if (!positive_finite(c.gain)) break;

    // Shuffle test: the level search is repeated with gradients (and probabilities) permuted
    // within each open node. If the shuffled gain times the gate exceeds the real gain, the level
    // is not split. For example, shuffled 1.0 with gate 2 against c.gain 1.5 stops growth. The
    // seed depends only on depth and s.seed, so the test is repeatable.
    if (binned.signal_gate > 0.0 && buf.size() >= 16) {
      Rng rng((uint64_t{d} * 0x9E3779B97F4A7C15ULL) ^ s.seed ^ 0x0B11710B5EED2026ULL);
      // Every row of the tree sits in one open node, so rewriting the buffer's rows gives the
      // searched rows exactly the values of a fresh shuffled copy.
      grad_perm.assign(data.grad.begin(), data.grad.begin() + static_cast<std::ptrdiff_t>(K * n));
      if (full) {
        prob_perm.assign(data.prob.begin(), data.prob.begin() + static_cast<std::ptrdiff_t>(K * n));
      }
      for (const auto& [start, end] : segments) {
        // Segments of zero or one row are left unchanged by a shuffle.
        if (end - start < 2) continue;
        perm.assign(buf.begin() + static_cast<std::ptrdiff_t>(start),
                    buf.begin() + static_cast<std::ptrdiff_t>(end));
        shuffle(rng, perm);
        for (std::size_t j = 0; j < perm.size(); ++j) {
          // Row a takes row b's gradients from the same segment, so each node's gradient sums, and
          // level.node_G, stay unchanged. Hessians keep their own rows.
          const uint32_t a = buf[start + j], b = perm[j];
          for (std::size_t k = 0; k < K; ++k) grad_perm[k * n + a] = data.grad[k * n + b];
          if (full) {
            // Probabilities move with the same pairing, so each node's P and Q sums also stay
            // unchanged.
            for (std::size_t k = 0; k < K; ++k) prob_perm[a * K + k] = data.prob[b * K + k];
          }
        }
      }
      const double shuffled =
          best_level_split_multi_output(level, grad_perm, full ? prob_perm : data.prob).gain;
      if (nan_max(shuffled, 0.0) * binned.signal_gate > c.gain) break;
    }

    // Children are appended left then right in node order, which keeps segments and ids aligned
    // for the next level.
    std::vector<std::pair<std::size_t, std::size_t>> next_segments;
    std::vector<std::size_t> next_ids;
    next_segments.reserve(2 * nodes);
    next_ids.reserve(2 * nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
      const auto [start, end] = segments[i];
      const std::size_t id = ids[i];
      // An empty node is still split, with value 0, so every node at this depth carries the same
      // split. Both children get empty segments.
      if (start == end) {
        const auto [l, r] = apply_split_candidate(tree, id, c, 0.0);
        next_segments.push_back({start, start});
        next_segments.push_back({start, start});
        next_ids.push_back(l);
        next_ids.push_back(r);
        continue;
      }
      // partition_rows reorders buf[start, end) so the left rows come first; w is the boundary
      // between them.
      const std::size_t w = partition_rows(c, binned, buf, start, end);
      const double* G = st.G.data() + i * K;
      const double* H = st.H.data() + i * K;
      // Left sums are taken from the rows; right sums are the node totals minus the left sums.
      for (std::size_t k = 0; k < K; ++k) {
        double g = 0.0, h = 0.0;
        for (std::size_t at = start; at < w; ++at) {
          g += data.grad[k * n + buf[at]];
          h += data.hess[k * n + buf[at]];
        }
        GL[k] = g;
        HL[k] = h;
        GR[k] = G[k] - g;
        HR[k] = H[k] - h;
      }
      const auto [l, r] = apply_split_candidate(
          tree, id, c, provisional_node_value(G[0], H[0], end - start, s.lambda));
      tree.node_h_sum[l] = class_sum(HL.data(), K);
      tree.node_count[l] = saturating_cast<uint32_t>(static_cast<double>(w - start));
      tree.values[l] = provisional_node_value(GL[0], HL[0], w - start, s.lambda);
      tree.node_h_sum[r] = class_sum(HR.data(), K);
      tree.node_count[r] = saturating_cast<uint32_t>(static_cast<double>(end - w));
      tree.values[r] = provisional_node_value(GR[0], HR[0], end - w, s.lambda);
      next_segments.push_back({start, w});
      next_segments.push_back({w, end});
      next_ids.push_back(l);
      next_ids.push_back(r);
    }
    segments = std::move(next_segments);
    ids = std::move(next_ids);
  }
  out = finish_tree(std::move(tree));
}

}  // namespace varnolt
