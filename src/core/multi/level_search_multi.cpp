// level_search_multi.cpp: the level search of the oblivious multi-output grower.
#include "multi/level_search_multi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "multi/multi_gain.hpp"
#include "multi/newton_algebra.hpp"
#include "multi/split_directions.hpp"
#include "platform/failure.hpp"
#include "platform/sort.hpp"

namespace varnolt {

namespace {

// Running left sums per node (non-missing bins walked so far) and the scratch of one node's
// children; allocated once per scan, nothing per candidate.
struct LevelScorer {
  // The scorer holds references to the level record and its histograms, so both must outlive it;
  // K, nodes and full are copied from the level when it is built.
  const ObliviousLevel& L;
  const LevelHistograms& hist;
  std::size_t K, nodes;
  bool full;
  std::vector<double> cg, ch, cp, cq;  // running sums [i * K + k], [(i * K + j) * K + k]
  // One node's two sides at a time (g, h, and in the full form p and Q), rebuilt by sides() for
  // each node and each missing direction; sa and sb are the scratch that newton_gain_term needs.
  std::vector<double> gl, hl, gr, hr, pl, pr, ql, qr, sa, sb;

  LevelScorer(const ObliviousLevel& level, const LevelHistograms& h)
      : L(level),
        hist(h),
        K(level.n_classes),
        nodes(level.segments.size()),
        full(level.full_hessian) {
    // Running sums start at +0 for every node; the full form's p and Q sums are allocated only
    // when full, so the diagonal form leaves cp and cq empty.
    cg.assign(nodes * K, 0.0);
    ch.assign(nodes * K, 0.0);
    for (std::vector<double>* v : {&gl, &hl, &gr, &hr}) v->assign(K, 0.0);
    if (full) {
      cp.assign(nodes * K, 0.0);
      cq.assign(nodes * K * K, 0.0);
      for (std::vector<double>* v : {&pl, &pr, &sb}) v->assign(K, 0.0);
      for (std::vector<double>* v : {&ql, &qr, &sa}) v->assign(K * K, 0.0);
    }
  }

  // Resets every node's running sums to +0; in the diagonal form cp and cq are empty and filling
  // them touches nothing.
  void clear() {
    std::fill(cg.begin(), cg.end(), 0.0);
    std::fill(ch.begin(), ch.end(), 0.0);
    std::fill(cp.begin(), cp.end(), 0.0);
    std::fill(cq.begin(), cq.end(), 0.0);
  }

  // Adds bin b of node i to its running sums; with_probabilities: also the full form's p and Q
  // sums (a walk whose children terms are formed already needs only g and h).
  void add_node_bin(std::size_t i, std::size_t b, bool with_probabilities = true) {
    // Histograms are laid out [node][bin][class]: with K = 3 and 4 bins, node 1 bin 2 starts at (1
    // * 4 + 2) * 3 = 18; each Q row of K entries starts at at * K.
    const std::size_t at = (i * hist.bins + b) * K;
    for (std::size_t k = 0; k < K; ++k) {
      cg[i * K + k] += hist.g[at + k];
      ch[i * K + k] += hist.h[at + k];
    }
    if (full && with_probabilities) {
      for (std::size_t k = 0; k < K; ++k) cp[i * K + k] += hist.p[at + k];
      const std::size_t qat = at * K;
      for (std::size_t j = 0; j < K * K; ++j) cq[i * K * K + j] += hist.q[qat + j];
    }
  }

  // Adds bin b of every node to the running sums.
  void add_bin(std::size_t b, bool with_probabilities = true) {
    for (std::size_t i = 0; i < nodes; ++i) add_node_bin(i, b, with_probabilities);
  }

  // Whether bin b of node i leaves its running sums as they are: every entry compares equal to 0,
  // and a histogram entry (a sum of rows from +0) is never -0, so adding it changes no bit.
  bool adds_nothing(std::size_t i, std::size_t b) const {
    // Reads the p and Q histograms as well as g and h, so it suits the full form; its one caller,
    // full_level_terms, runs only when full_hessian is set.
    const std::size_t at = (i * hist.bins + b) * K;
    for (std::size_t k = 0; k < K; ++k) {
      if (hist.g[at + k] != 0.0 || hist.h[at + k] != 0.0 || hist.p[at + k] != 0.0) return false;
    }
    for (std::size_t j = 0; j < K * K; ++j) {
      if (hist.q[at * K + j] != 0.0) return false;
    }
    return true;
  }

  // In the full form the term comes from g, p and Q, and h is not read; in the diagonal form it
  // comes from g and h alone.
  double term(const std::vector<double>& g, const std::vector<double>& h,
              const std::vector<double>& p, const std::vector<double>& q) {
    if (full) return newton_gain_term(g, p, q, L.lambda, sa, sb);
    return diagonal_term(g.data(), h.data(), K, L.lambda);
  }

  // Node i's two sides from the running sums with the missing rows on one side (gl, hl, gr, hr,
  // and in the full form with_probabilities pl, ql, pr, qr); false when the smaller side falls
  // below the floor. hls, hrs: the sides' class-summed hessians.
  bool sides(std::size_t i, bool miss_left, bool with_probabilities, double& hls, double& hrs) {
    // The right side is the node total less the missing sum less the running left sum, with the
    // missing sum added back when missing rows go right. With NG = 10, missing 2 and running 3:
    // missing left gives gl = 5 and gr = 5; missing right gives gl = 3 and gr = 7.
    const double* NG = L.node_G.data() + i * K;
    const double* NH = L.node_H.data() + i * K;
    const double* mg = hist.mg.data() + i * K;
    const double* mh = hist.mh.data() + i * K;
    for (std::size_t k = 0; k < K; ++k) {
      const double c = cg[i * K + k], m = mg[k];
      gl[k] = miss_left ? m + c : c;
      gr[k] = miss_left ? (NG[k] - m) - c : ((NG[k] - m) - c) + m;
      const double hc = ch[i * K + k], hm = mh[k];
      hl[k] = miss_left ? hm + hc : hc;
      hr[k] = miss_left ? (NH[k] - hm) - hc : ((NH[k] - hm) - hc) + hm;
    }
    hls = class_sum(hl.data(), K);
    hrs = class_sum(hr.data(), K);
    // The floor is tested on the class-summed hessians before the probability sums are formed, so
    // a rejected side costs no K x K work.
    if (L.floor > hls || L.floor > hrs) return false;
    // Missing probability sums join the left only when missing rows go left; otherwise they land
    // on the right through NP - pl, and Q follows the same rule.
    if (full && with_probabilities) {
      const double* NP = L.node_P.data() + i * K;
      const double* NQ = L.node_Q.data() + i * K * K;
      const double* mp = hist.mp.data() + i * K;
      const double* mq = hist.mq.data() + i * K * K;
      for (std::size_t k = 0; k < K; ++k) {
        pl[k] = miss_left ? cp[i * K + k] + mp[k] : cp[i * K + k];
        pr[k] = NP[k] - pl[k];
      }
      for (std::size_t j = 0; j < K * K; ++j) {
        ql[j] = miss_left ? cq[i * K * K + j] + mq[j] : cq[i * K * K + j];
        qr[j] = NQ[j] - ql[j];
      }
    }
    return true;
  }

  // The level gain of the running sums with the missing rows on one side; nodes whose smaller
  // side falls below the floor add nothing. `raws`, when given, holds each node's children terms
  // for both sides ([2 i + r_bit]), already formed from these sums.
  double level_gain(bool miss_left, double pen1, double pen2, bool categorical,
                    const double* raws = nullptr) {
    // Each node's gain follows the chain of half the children term less the node's parent term
    // less gamma, then the variance penalty, the pessimism shrink and, for categorical splits, the
    // audit shrink. The level gain is the sum over nodes, and a node that fails the floor adds 0
    // rather than a negative amount.
    const BinnedData& b = *L.binned;
    const double lambda = L.lambda;
    double total = 0.0;
    for (std::size_t i = 0; i < nodes; ++i) {
      double hls, hrs;
      // With raws given, sides() forms only g and h, which are still needed for the floor test,
      // the hessian sums and the variance penalty.
      if (!sides(i, miss_left, raws == nullptr, hls, hrs)) continue;
      const double raw = raws != nullptr ? raws[2 * i + (miss_left ? 0 : 1)]
                                         : term(gl, hl, pl, ql) + term(gr, hr, pr, qr);
      double g = 0.5 * (raw - L.parent_terms[i]) - L.gamma;
      if (L.gain_penalty > 0.0) {
        const double* NH = L.node_H.data() + i * K;
        g -= 0.5 * L.gain_penalty * b.gain_unit *
             variance_penalty_sum(hl.data(), hr.data(), NH, K, lambda);
      }
      if (b.split_pessimism > 0.0 && positive_finite(g)) {
        g = shrink_gain(g, hls, hrs, lambda, pen1, b.gain_unit);
      }
      if (categorical && b.cat_audit_strength > 0.0 && positive_finite(g)) {
        g = shrink_gain(g, hls, hrs, lambda, pen2, b.gain_unit);
      }
      total += g;
    }
    return total;
  }
};

// The full form's children terms of every node at every numeric boundary, into
// raws[(b * nodes + i) * 2 + r_bit] (sides below the floor are left out: the gain skips them). A
// node whose bin b adds nothing keeps the sides, and so the terms, it had at boundary b - 1; the
// other nodes' systems are solved kGainLanes at a time.
void full_level_terms(const ObliviousLevel& L, const LevelHistograms& hist,
                      std::vector<double>& raws) {
  // raws holds B - 1 boundaries x nodes x 2 directions. An entry whose side fails the floor stays
  // 0, and level_gain never reads it because sides() repeats the same floor test on the same sums.
  const std::size_t B = hist.bins, K = L.n_classes, nodes = L.segments.size();
  LevelScorer sc(L, hist);
  raws.assign((B - 1) * nodes * 2, 0.0);
  std::vector<std::size_t> source((B - 1) * nodes);  // the boundary whose terms (b, i) takes
  std::vector<std::size_t> slots;                     // raws entry of each queued pair of lanes
  NewtonGainBatch batch(K);
  double terms[kGainLanes];
  // Each queued slot owns two consecutive lanes, the left and the right system, whose terms add up
  // to one raws entry.
  const auto flush = [&] {
    batch.solve(terms);
    for (std::size_t q = 0; q < slots.size(); ++q) raws[slots[q]] = terms[2 * q] + terms[2 * q + 1];
    slots.clear();
  };
  for (std::size_t b = 0; b + 1 < B; ++b) {
    for (std::size_t i = 0; i < nodes; ++i) {
      // Boundary 0 has no predecessor, so it is always formed. A later node whose bin adds nothing
      // points at the boundary its unchanged sums were formed at, and that boundary always points
      // at itself.
      if (b > 0 && sc.adds_nothing(i, b)) {
        source[b * nodes + i] = source[(b - 1) * nodes + i];
        continue;
      }
      sc.add_node_bin(i, b);
      source[b * nodes + i] = b;
      for (const bool miss_left : {true, false}) {
        double hls, hrs;
        if (!sc.sides(i, miss_left, true, hls, hrs)) continue;
        batch.push(sc.gl.data(), sc.pl.data(), sc.ql.data(), L.lambda);
        batch.push(sc.gr.data(), sc.pr.data(), sc.qr.data(), L.lambda);
        slots.push_back((b * nodes + i) * 2 + (miss_left ? 0 : 1));
        // The batch is solved as soon as it reports full, so the lanes hold systems from whichever
        // boundaries and nodes were queued, in order.
        if (batch.full()) flush();
      }
    }
  }
  if (batch.size() > 0) flush();
  // Copies each skipped (boundary, node) from its source. A source entry points at itself, so
  // copying in ascending order never reads an entry that is itself a copy.
  for (std::size_t b = 0; b + 1 < B; ++b) {
    for (std::size_t i = 0; i < nodes; ++i) {
      const std::size_t from = (source[b * nodes + i] * nodes + i) * 2, to = (b * nodes + i) * 2;
      raws[to] = raws[from];
      raws[to + 1] = raws[from + 1];
    }
  }
}

// Only the first nodes x B x K entries are zeroed: the buffers are sized for the widest feature
// and reused, and bins at B and above are never read for this feature.
void fill_level_histograms(const ObliviousLevel& L, std::size_t f, std::size_t B,
                           std::span<const double> grad, std::span<const double> prob,
                           LevelHistograms& hist) {
  const std::size_t K = L.n_classes, nodes = L.segments.size(), n = L.binned->n_rows;
  const bool full = L.full_hessian;
  hist.bins = B;
  std::fill_n(hist.g.begin(), nodes * B * K, 0.0);
  std::fill_n(hist.h.begin(), nodes * B * K, 0.0);
  std::fill(hist.mg.begin(), hist.mg.end(), 0.0);
  std::fill(hist.mh.begin(), hist.mh.end(), 0.0);
  if (full) {
    std::fill_n(hist.p.begin(), nodes * B * K, 0.0);
    std::fill_n(hist.q.begin(), nodes * B * K * K, 0.0);
    std::fill(hist.mp.begin(), hist.mp.end(), 0.0);
    std::fill(hist.mq.begin(), hist.mq.end(), 0.0);
  }
  const CodeColumn codes = code_column(*L.binned, f);
  bool bad = false;
  for (std::size_t i = 0; i < nodes; ++i) {
    // Each node's rows are L.rows[first, second) of its segment. Gradients and hessians are
    // class-major, [k * n + r], and probabilities are row-major, [r * K + k].
    for (std::size_t at = L.segments[i].first; at < L.segments[i].second; ++at) {
      const uint32_t r = L.rows[at];
      const uint16_t b = codes[r];
      const bool miss = b == kMissingCode;
      // A code beyond the bins is skipped and recorded, and the whole call fails after the walk.
      if (!miss && b >= B) {
        bad = true;
        continue;
      }
      const std::size_t slot = miss ? i * K : (i * B + b) * K;
      double* g = miss ? hist.mg.data() : hist.g.data();
      double* h = miss ? hist.mh.data() : hist.h.data();
      for (std::size_t k = 0; k < K; ++k) {
        g[slot + k] += grad[k * n + r];
        h[slot + k] += L.hess[k * n + r];
      }
      if (full) {
        double* p = miss ? hist.mp.data() : hist.p.data();
        double* q = miss ? hist.mq.data() : hist.q.data();
        const double* pr = prob.data() + std::size_t{r} * K;
        for (std::size_t j = 0; j < K; ++j) {
          p[slot + j] += pr[j];
          // Q accumulates the outer product p p^T per bin, at [((node * B + bin) * K + j) * K +
          // k].
          for (std::size_t k = 0; k < K; ++k) q[(slot + j) * K + k] += pr[j] * pr[k];
        }
      }
    }
  }
  VARNOLT_CHECK(!bad, "best_level_split_multi_output: code beyond the feature's bins");
}

SplitCandidate numeric_best(const ObliviousLevel& L, const LevelHistograms& hist, std::size_t f) {
  const std::size_t B = hist.bins;
  const uint64_t nf = std::max<uint64_t>(L.binned->n_features, 1);
  // Penalty count: B - 1 boundaries times the feature count, with a saturating multiply.
  const double pen1 = count_penalty(L.binned->split_pessimism, saturating_mul_u64(B - 1, nf));
  std::size_t only = B;  // every boundary
  // With extra_trees, one boundary in [0, B - 2] is drawn from a hash keyed by the feature, the
  // depth and the seed; only = B means every boundary is scored.
  if (L.extra_trees) {
    const uint64_t key = uint64_t{f} + uint64_t{L.depth} + L.seed * 0x517CC1B727220A95ULL;
    const uint64_t h = (key * 0x9E3779B97F4A7C15ULL) >> 33;
    only = static_cast<std::size_t>(h % (B - 1));
  }
  // Every boundary in the full form: all terms first, then the walk that scores them.
  const bool batched = L.full_hessian && only == B;
  std::vector<double> raws;
  if (batched) full_level_terms(L, hist, raws);
  const std::size_t nodes = L.segments.size();
  LevelScorer sc(L, hist);
  SplitCandidate best = no_split_candidate(f);
  for (std::size_t b = 0; b + 1 < B; ++b) {
    // Bins are added before the `only` test, so the running sums at the drawn boundary include
    // every bin below it. When batched, only g and h are accumulated, because the terms already
    // exist.
    sc.add_bin(b, !batched);
    if (only != B && b != only) continue;
    // Pass 0 sends missing rows left and pass 1 sends them right. The strict comparison keeps the
    // earlier candidate on a tie, so a lower boundary and the missing-left direction win ties.
    for (int pass = 0; pass < 2; ++pass) {
      const double g = sc.level_gain(pass == 0, pen1, 0.0, false,
                                     batched ? raws.data() + b * nodes * 2 : nullptr);
      if (g > best.gain) {
        best.gain = g;
        best.split_bin = b;
        best.missing_goes_left = pass == 0;
      }
    }
    // Once the drawn boundary has been scored, later boundaries are not walked.
    if (only != B) break;
  }
  return best;
}

SplitCandidate categorical_best(const ObliviousLevel& L, const LevelHistograms& hist,
                                std::size_t f) {
  const std::size_t B = hist.bins, K = L.n_classes, nodes = L.segments.size();
  const std::span<const double> dir = L.direction;
  SplitCandidate best = no_split_candidate(f);
  // Categories are ranked on histograms summed across every node, so all nodes of the level share
  // one ordering.
  std::vector<double> gc(B * K, 0.0), hc(B * K, 0.0);
  for (std::size_t i = 0; i < nodes; ++i) {
    for (std::size_t x = 0; x < B * K; ++x) {
      gc[x] += hist.g[i * B * K + x];
      hc[x] += hist.h[i * B * K + x];
    }
  }
  std::vector<uint32_t> natural;
  for (std::size_t c = 0; c < B; ++c) {
    // Present categories are those with a positive class-summed hessian, in ascending code.
    if (class_sum(hc.data() + c * K, K) > 0.0) natural.push_back(static_cast<uint32_t>(c));
  }
  if (natural.size() < 2) return best;
  std::vector<double> gn(K), hn(K), prior(K);
  for (std::size_t k = 0; k < K; ++k) {
    double mg = 0.0, mh = 0.0;
    for (std::size_t i = 0; i < nodes; ++i) {
      mg += hist.mg[i * K + k];
      mh += hist.mh[i * K + k];
    }
    gn[k] = L.total_G[k] - mg;
    hn[k] = L.total_H[k] - mh;
  }
  double num = 0.0;
  for (std::size_t k = 0; k < K && k < dir.size(); ++k) num += gn[k] * dir[k];
  const double bo = class_sum(hn.data(), K);
  // m0 is the direction-projected non-missing gradient divided by the class-summed non-missing
  // hessian, or 0 when that hessian is at most 1e-10.
  const double m0 = bo > 1e-10 ? num / bo : 0.0;
  const double lambda = L.lambda;
  for (std::size_t k = 0; k < K; ++k) prior[k] = -gn[k] / std::fmax(hn[k] + lambda, 1e-12);
  std::vector<double> values(B * K, 0.0), score(B, 0.0);
  for (const uint32_t c : natural) {
    double s = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      // Each class value is shrunk toward the prior with lambda as the weight. With lambda = 1,
      // prior = -0.5, gc = 2 and hc = 3 it is -(-0.5 + 2) / 4 = -0.375.
      values[c * K + k] = -(lambda * prior[k] + gc[c * K + k]) / (hc[c * K + k] + lambda + 1e-12);
      if (k < dir.size()) s += dir[k] * gc[c * K + k];
    }
    score[c] = (s + lambda * m0) / (class_sum(hc.data() + c * K, K) + lambda);
  }

  // Code order is tried only up to 32 categories and score order always. Stable sorting keeps code
  // order among equal scores, and with K >= 3 each split direction adds one projected ordering,
  // with ties broken by score.
  if (natural.size() <= 32) scan_level_category_order(L, hist, f, natural, best);
  std::vector<uint32_t> order = natural;
  stable_sort_by(order, [&](uint32_t a, uint32_t b) { return score[a] < score[b]; });
  scan_level_category_order(L, hist, f, order, best);
  if (K >= 3) {
    std::vector<double> proj(B, 0.0);
    for (const std::vector<double>& d : split_directions(dir, L.total_G)) {
      for (const uint32_t c : natural) {
        double t = 0.0;
        for (std::size_t k = 0; k < K && k < d.size(); ++k) t += d[k] * values[c * K + k];
        proj[c] = t;
      }
      order = natural;
      stable_sort_by(order, [&](uint32_t a, uint32_t b) {
        if (proj[a] < proj[b]) return true;
        if (proj[b] < proj[a]) return false;
        return score[a] < score[b];
      });
      scan_level_category_order(L, hist, f, order, best);
    }
  }
  return best;
}

}  // namespace

// Every prefix of `order` of length 1 to len - 1 is tried as the left set. best is shared across
// orderings and only a strictly larger gain replaces it, so a later ordering must beat the earlier
// ones.
void scan_level_category_order(const ObliviousLevel& L, const LevelHistograms& hist, std::size_t f,
                               std::span<const uint32_t> order, SplitCandidate& best) {
  const std::size_t len = order.size();
  if (len < 2) return;
  const uint64_t nf = std::max<uint64_t>(L.binned->n_features, 1);
  // Penalty counts: len - 1 prefixes, times the feature count for pessimism.
  const double pen1 = count_penalty(L.binned->split_pessimism, saturating_mul_u64(len - 1, nf));
  const double pen2 = count_penalty(L.binned->cat_audit_strength, len - 1);
  // Each ordering gets a fresh scorer, so the running sums start at +0 and include p and Q.
  LevelScorer sc(L, hist);
  for (std::size_t t = 0; t + 1 < len; ++t) {
    sc.add_bin(order[t]);
    for (int pass = 0; pass < 2; ++pass) {
      const double g = sc.level_gain(pass == 0, pen1, pen2, true);
      if (!(g > best.gain)) continue;
      best.gain = g;
      best.feature = f;
      best.split_bin = 0;
      best.missing_goes_left = pass == 0;
      best.is_cat = true;
      // The mask holds 64 codes per word and is sized by the largest left code. Codes {3, 70} give
      // 2 words, with bit 3 of word 0 and bit 6 of word 1.
      uint32_t top = 0;
      for (std::size_t i = 0; i <= t; ++i) top = std::max(top, order[i]);
      best.cat_left_mask.assign((top >> 6) + 1, 0);
      for (std::size_t i = 0; i <= t; ++i) {
        best.cat_left_mask[order[i] >> 6] |= uint64_t{1} << (order[i] & 63);
      }
    }
  }
}

SplitCandidate best_level_split_multi_output(const ObliviousLevel& L, std::span<const double> grad,
                                             std::span<const double> prob) {
  VARNOLT_CHECK(L.binned != nullptr, "best_level_split_multi_output: no binned matrix");
  const BinnedData& binned = *L.binned;
  const std::size_t K = L.n_classes, nodes = L.segments.size(), n = binned.n_rows;
  VARNOLT_CHECK(K >= 1 && grad.size() >= K * n && L.hess.size() >= K * n &&
                    L.node_G.size() >= nodes * K && L.node_H.size() >= nodes * K &&
                    L.parent_terms.size() >= nodes && L.total_G.size() >= K &&
                    L.total_H.size() >= K,
                "best_level_split_multi_output: inconsistent level record");
  VARNOLT_CHECK(!L.full_hessian || (prob.size() >= K * n && L.node_P.size() >= nodes * K &&
                                    L.node_Q.size() >= nodes * K * K),
                "best_level_split_multi_output: full form without probabilities");
  // width is the largest bin count among the level's features, so one set of histograms serves
  // every feature.
  std::size_t width = 0;
  for (const std::size_t f : L.features) {
    VARNOLT_CHECK(f < binned.n_features && has_code_column(binned, f) && n <= binned.n_rows,
                  "best_level_split_multi_output: feature beyond the binned matrix");
    width = std::max(width, feature_bin_count(binned, f));
  }
  LevelHistograms hist;
  hist.g.assign(nodes * width * K, 0.0);
  hist.h.assign(nodes * width * K, 0.0);
  hist.mg.assign(nodes * K, 0.0);
  hist.mh.assign(nodes * K, 0.0);
  if (L.full_hessian) {
    hist.p.assign(nodes * width * K, 0.0);
    hist.q.assign(nodes * width * K * K, 0.0);
    hist.mp.assign(nodes * K, 0.0);
    hist.mq.assign(nodes * K * K, 0.0);
  }
  SplitCandidate best = no_split_candidate(0);
  for (const std::size_t f : L.features) {
    const std::size_t B = feature_bin_count(binned, f);
    // A feature with fewer than two bins offers no boundary and is skipped.
    if (B < 2) continue;
    fill_level_histograms(L, f, B, grad, prob, hist);
    SplitCandidate fb =
        feature_is_categorical(binned, f) ? categorical_best(L, hist, f) : numeric_best(L, hist, f);
    // The strict comparison keeps the earlier feature on a tie. With no feature scored, the result
    // is no_split_candidate(0).
    if (fb.gain > best.gain) best = std::move(fb);
  }
  return best;
}

}  // namespace varnolt
