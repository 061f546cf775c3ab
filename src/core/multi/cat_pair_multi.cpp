// cat_pair_multi.cpp: the categorical-pair split of the multi-output searches.
#include "multi/cat_pair_multi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "multi/multi_gain.hpp"
#include "platform/failure.hpp"
#include "platform/sort.hpp"

namespace varnolt {

namespace {

// Gain of "no split": any finite gain compares greater, and a NaN pass result never does.
constexpr double kNone = -std::numeric_limits<double>::infinity();

// Per-bin (or per-cell) class sums [x * K + k] and [x * K * K + j * K + k], with the sums of the
// rows missing in the feature (or in either feature of a pair).
struct ClassHistogram {
  // Classes per slot, the stride of every per-slot sum.
  std::size_t K = 0;
  // Number of slots: a feature's bins, or the cells of a pair.
  std::size_t width = 0;
  // Whether p and q are kept; without it only g and h (and mg, mh) are filled or read.
  bool full = false;
  std::vector<double> g, h, p, q;
  std::vector<double> mg, mh, mp, mq;

  // Zeroes the sums for K classes over w slots. p, q, mp and mq are sized and zeroed only when
  // with_prob is set, and are read only under `full`.
  void reset(std::size_t k, std::size_t w, bool with_prob) {
    K = k;
    width = w;
    full = with_prob;
    g.assign(w * k, 0.0);
    h.assign(w * k, 0.0);
    mg.assign(k, 0.0);
    mh.assign(k, 0.0);
    if (full) {
      p.assign(w * k, 0.0);
      q.assign(w * k * k, 0.0);
      mp.assign(k, 0.0);
      mq.assign(k * k, 0.0);
    }
  }
  // Class-summed hessian of slot x. It decides whether a slot is present and is the denominator of
  // its ordering score.
  double hess_total(std::size_t x) const { return class_sum(h.data() + x * K, K); }
};

// Adds row r's K values to slot x (kMissingSlot: the missing sums).
constexpr std::size_t kMissingSlot = ~std::size_t{0};
// Gradients and hessians are read class-major (k * n + r) and probabilities row-major (r * K + k).
// In the full form, q gathers the outer product of the row's probabilities, K x K per slot.
void add_row(ClassHistogram& hist, const MultiOutputData& d, uint32_t r, std::size_t x) {
  const std::size_t K = hist.K, n = d.n;
  const bool miss = x == kMissingSlot;
  double* g = miss ? hist.mg.data() : hist.g.data() + x * K;
  double* h = miss ? hist.mh.data() : hist.h.data() + x * K;
  for (std::size_t k = 0; k < K; ++k) {
    g[k] += d.grad[k * n + r];
    h[k] += d.hess[k * n + r];
  }
  if (hist.full) {
    double* p = miss ? hist.mp.data() : hist.p.data() + x * K;
    double* q = miss ? hist.mq.data() : hist.q.data() + x * K * K;
    const double* pr = d.prob.data() + std::size_t{r} * K;
    for (std::size_t k = 0; k < K; ++k) {
      p[k] += pr[k];
      for (std::size_t j = 0; j < K; ++j) q[k * K + j] += pr[j] * pr[k];
    }
  }
}

// The partition gain of a set S of bins or cells, for both passes, with its scratch sums.
struct PartitionGain {
  std::size_t K = 0;
  // Held by reference: a PartitionGain must not outlive the node and settings it was built from.
  const CatPairNode& node;
  const CatPairGainSettings& s;
  // split_pessimism, cat_audit_strength and gain_unit of the binned data, read once per call.
  double sp = 0.0, ca = 0.0, unit = 1.0;
  double T_diag = 0.0;
  std::vector<double> gs, hs, ps, qs;  // sums over S
  std::vector<double> gl, hl, gr, hr, pl, ql, pr, qr, sa, sb;

  PartitionGain(std::size_t k, const CatPairNode& nd, const CatPairGainSettings& st,
                const BinnedData& b)
      : K(k), node(nd), s(st), sp(b.split_pessimism), ca(b.cat_audit_strength), unit(b.gain_unit) {
    // The parent term of the diagonal form, computed once per node. The full form uses node.T_full
    // instead.
    T_diag = diagonal_term(node.G.data(), node.H.data(), K, s.lambda);
    for (std::vector<double>* v : {&gs, &hs, &ps, &gl, &hl, &gr, &hr, &pl, &pr, &sb}) {
      v->assign(K, 0.0);
    }
    for (std::vector<double>* v : {&qs, &ql, &qr, &sa}) v->assign(K * K, 0.0);
  }

  // Empties the set S before a new subset or prefix is built. ps and qs are cleared only in the
  // full form, the only form that reads them.
  void clear_set(bool full) {
    std::fill(gs.begin(), gs.end(), 0.0);
    std::fill(hs.begin(), hs.end(), 0.0);
    if (full) {
      std::fill(ps.begin(), ps.end(), 0.0);
      std::fill(qs.begin(), qs.end(), 0.0);
    }
  }
  void add_to_set(const ClassHistogram& hist, std::size_t x, bool full) {
    for (std::size_t k = 0; k < K; ++k) {
      gs[k] += hist.g[x * K + k];
      hs[k] += hist.h[x * K + k];
    }
    if (full) {
      for (std::size_t k = 0; k < K; ++k) ps[k] += hist.p[x * K + k];
      for (std::size_t i = 0; i < K * K; ++i) qs[i] += hist.q[x * K * K + i];
    }
  }

  // One pass over the current set; NaN when it gives no gain.
  double pass(const ClassHistogram& hist, bool missing_left, bool full, double pen1, double pen2) {
    // NaN rather than -inf, so that `g > best.gain` is false for a failed pass whatever best
    // holds.
    constexpr double kNoGain = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t k = 0; k < K; ++k) {
      // S plus, when missing_left, the missing rows form the left child. The right child is the
      // node minus the left, so no second scan over the rows is needed.
      gl[k] = missing_left ? hist.mg[k] + gs[k] : gs[k];
      hl[k] = missing_left ? hist.mh[k] + hs[k] : hs[k];
      gr[k] = node.G[k] - gl[k];
      hr[k] = node.H[k] - hl[k];
    }
    const double SL = class_sum(hl.data(), K), SR = class_sum(hr.data(), K);
    // Either child below min_child_weight of class-summed hessian is rejected outright.
    if (SL < s.min_child_weight || SR < s.min_child_weight) return kNoGain;
    double C, T;
    if (full) {
      for (std::size_t k = 0; k < K; ++k) {
        pl[k] = missing_left ? hist.mp[k] + ps[k] : ps[k];
        pr[k] = node.P[k] - pl[k];
      }
      for (std::size_t i = 0; i < K * K; ++i) {
        ql[i] = missing_left ? hist.mq[i] + qs[i] : qs[i];
        qr[i] = node.Q[i] - ql[i];
      }
      C = newton_gain_term(gl, pl, ql, s.lambda, sa, sb) +
          newton_gain_term(gr, pr, qr, s.lambda, sa, sb);
      T = node.T_full;
    } else {
      C = diagonal_children_term(gl.data(), hl.data(), gr.data(), hr.data(), K, s.lambda);
      T = T_diag;
    }
    // Half the children's terms minus the parent's, less gamma. Example: C = 10, T = 6, gamma =
    // 0.5 gives 1.5.
    double gain = 0.5 * (C - T) - s.gamma;
    if (s.gain_penalty > 0.0) {
      gain -= 0.5 * s.gain_penalty * unit *
              variance_penalty_sum(hl.data(), hr.data(), node.H.data(), K, s.lambda);
    }
    // The two shrinks apply only to a positive finite gain, each with the count penalty of its own
    // strength (pen1 for split pessimism, pen2 for the categorical audit).
    if (sp > 0.0 && positive_finite(gain)) gain = shrink_gain(gain, SL, SR, s.lambda, pen1, unit);
    if (ca > 0.0 && positive_finite(gain)) gain = shrink_gain(gain, SL, SR, s.lambda, pen2, unit);
    return std::isfinite(gain) ? gain : kNoGain;
  }
};

// The ordering score of slot x: the projected gradient sum plus the prior, over the hessian sum.
double order_score(const ClassHistogram& hist, std::size_t x, std::span<const double> dir,
                   double mu, double w_p) {
  const std::size_t K = hist.K;
  double num = 0.0;
  // Projects the slot's gradient sums on the node's direction. Example: dir (1, -1), g (2, 0.5),
  // hessian total 3, mu 0.1, w_p 2 gives (1.5 + 0.2) / (3 + 2) = 0.34.
  for (std::size_t k = 0; k < K && k < dir.size(); ++k) num += dir[k] * hist.g[x * K + k];
  return (num + mu * w_p) / (hist.hess_total(x) + w_p);
}

// The prior of a set of missing sums: the projected mean gradient of the node's other rows.
double order_prior(const ClassHistogram& hist, const CatPairNode& node) {
  double num = 0.0, den = 0.0;
  for (std::size_t k = 0; k < hist.K; ++k) {
    // Sums over the node minus its missing rows. A denominator at or below 1e-10 gives a prior of
    // 0.
    if (k < node.direction.size()) num += node.direction[k] * (node.G[k] - hist.mg[k]);
    den += node.H[k] - hist.mh[k];
  }
  return den > 1e-10 ? num / den : 0.0;
}

// Slots of `hist` with a positive class-summed hessian, ascending.
std::vector<std::size_t> present_slots(const ClassHistogram& hist) {
  std::vector<std::size_t> out;
  for (std::size_t x = 0; x < hist.width; ++x) {
    // Slots no row of the node reaches are left out, so they take no place in the ordering and add
    // nothing to the boundary counts behind the penalties.
    if (hist.hess_total(x) > 0.0) out.push_back(x);
  }
  return out;
}

// Sorts slots ascending by their score (stable; a NaN score is never less than anything).
void sort_by_score(std::vector<std::size_t>& slots, const ClassHistogram& hist,
                   std::span<const double> dir, double mu, double w_p) {
  // Indexed by slot, not by position, so the comparator can look scores up while the list is
  // reordered.
  std::vector<double> score(hist.width, 0.0);
  for (const std::size_t x : slots) score[x] = order_score(hist, x, dir, mu, w_p);
  stable_sort_by(slots, [&](std::size_t a, std::size_t b) { return score[a] < score[b]; });
}

struct RankedFeature {
  std::size_t feature = 0;
  double gain = kNone;
  // Present levels in score order, used later to assign each level a bucket by its rank.
  std::vector<std::size_t> levels;  // present levels in score order
};

struct PassResult {
  double gain = kNone;
  bool missing_left = true;
};

// Both passes of the current set; the result keeps `best` unless a pass is strictly greater.
void both_passes(PartitionGain& pg, const ClassHistogram& hist, bool full, double pen1, double pen2,
                 PassResult& best, bool& improved) {
  improved = false;
  // Pass 0 sends missing rows left, pass 1 right. Only a strictly greater gain replaces best, so
  // on a tie the earlier set and missing-left win. `improved` tells the caller that this set is
  // now the best.
  for (int pass = 0; pass < 2; ++pass) {
    const double g = pg.pass(hist, pass == 0, full, pen1, pen2);
    if (g > best.gain) {
      best.gain = g;
      best.missing_left = pass == 0;
      improved = true;
    }
  }
}

// Fails when the feature has no code column or lies beyond the matrix.
CodeColumn codes_of(const BinnedData& b, std::size_t f) {
  VARNOLT_CHECK(f < b.n_features && has_code_column(b, f),
                "cat_pair_split_multi_output: feature beyond the binned matrix");
  return code_column(b, f);
}

// Fills the pair histogram with cell(code_a, code_b) per row; rows missing in either feature go
// to the missing sums. A cell at or beyond the histogram's width is a broken invariant.
template <class Cell>
void fill_pair(ClassHistogram& hist, const MultiOutputData& d, std::span<const uint32_t> rows,
               std::size_t fa, std::size_t fb, Cell cell) {
  const CodeColumn ca = codes_of(d.binned, fa);
  const CodeColumn cb = codes_of(d.binned, fb);
  for (const uint32_t r : rows) {
    const uint16_t a = ca[r], b = cb[r];
    if (a == kMissingCode || b == kMissingCode) {
      add_row(hist, d, r, kMissingSlot);
      continue;
    }
    const std::size_t x = cell(a, b);
    VARNOLT_CHECK(x < hist.width, "cat_pair_split_multi_output: code beyond the feature's bins");
    add_row(hist, d, r, x);
  }
}

}  // namespace

// Returns a candidate only when it beats both best_gain times gain_margin and every other pair
// tried. Features are first ranked in the diagonal form, then the top pairs are searched,
// exhaustively when small and on a bucket grid always.
SplitCandidate cat_pair_split_multi_output(const MultiOutputData& data, const CatPairNode& node,
                                           const CatPairGainSettings& s, bool coupled,
                                           std::size_t depth, double best_gain,
                                           const CatPairConfig& config) {
  const BinnedData& binned = data.binned;
  const std::size_t K = data.K;
  if (K < 2 || !config.enabled || depth > config.max_node_depth ||
      node.rows.size() < config.min_node_rows) {
    return no_split_candidate(0);
  }
  std::vector<std::size_t> cats;
  for (const std::size_t f : node.features) {
    if (feature_is_categorical(binned, f)) cats.push_back(f);
  }
  if (cats.size() < 2) return no_split_candidate(0);
  VARNOLT_CHECK(node.G.size() >= K && node.H.size() >= K,
                "cat_pair_split_multi_output: short node sums");
  for (const uint32_t r : node.rows) {
    VARNOLT_CHECK(r < data.n, "cat_pair_split_multi_output: row beyond the matrix");
  }

  // The full form needs the node's P and Q at their full sizes as well as coupling, K >= 3 and
  // probabilities.
  const bool full =
      coupled && K >= 3 && has_probabilities(data) && node.P.size() >= K && node.Q.size() >= K * K;
  PartitionGain pg(K, node, s, binned);
  // At least 1, so the boundary counts behind pen1 never collapse to zero.
  const uint64_t F = std::max<uint64_t>(binned.n_features, 1);
  const double sp = binned.split_pessimism, ca = binned.cat_audit_strength;

  // Feature ranking, always in the diagonal form.
  std::vector<RankedFeature> ranked;
  ClassHistogram hist;
  for (const std::size_t f : cats) {
    const std::size_t B = feature_bin_count(binned, f);
    if (B < 2) continue;
    hist.reset(K, B, false);
    const CodeColumn codes = codes_of(binned, f);
    for (const uint32_t r : node.rows) {
      const uint16_t c = codes[r];
      VARNOLT_CHECK(c == kMissingCode || c < B,
                    "cat_pair_split_multi_output: code beyond the feature's bins");
      add_row(hist, data, r, c == kMissingCode ? kMissingSlot : c);
    }
    std::vector<std::size_t> levels = present_slots(hist);
    const std::size_t L = levels.size();
    if (L < 2) continue;
    sort_by_score(levels, hist, node.direction, order_prior(hist, node), s.prior_weight);
    // Counts the L - 1 prefix boundaries across all features, with a saturating product.
    const double pen1 = count_penalty(sp, saturating_mul_u64(L - 1, F));
    const double pen2 = count_penalty(ca, L - 1);
    PassResult best;
    bool improved = false;
    pg.clear_set(false);
    // Prefixes of 1 to L - 1 levels. The full set is never tried, so the right side always keeps
    // at least one present level.
    for (std::size_t t = 1; t < L; ++t) {
      pg.add_to_set(hist, levels[t - 1], false);
      both_passes(pg, hist, false, pen1, pen2, best, improved);
    }
    // A feature every pass rejected is dropped from the pairing.
    if (best.gain > kNone) ranked.push_back({f, best.gain, std::move(levels)});
  }
  if (ranked.size() < 2) return no_split_candidate(0);
  // Descending gain. Being stable, ties keep the order of the node's feature list.
  stable_sort_by(ranked,
                 [](const RankedFeature& a, const RankedFeature& b) { return a.gain > b.gain; });
  const std::size_t k = config.k_buckets;
  // A cell mask is 64 bits, and a grid cell index reaches k * k - 1, so k above 8 is refused.
  if (k == 0 || k * k > 64) return no_split_candidate(0);
  const std::size_t top = std::min(config.top_k, ranked.size());

  std::vector<std::vector<uint8_t>> maps(top);
  for (std::size_t i = 0; i < top; ++i) {
    const RankedFeature& rf = ranked[i];
    // Levels absent from the node keep bucket 0.
    maps[i].assign(feature_bin_count(binned, rf.feature), 0);
    const std::size_t L = rf.levels.size();
    for (std::size_t l = 0; l < L; ++l) {
      // Buckets by rank in score order. Example: L = 5, k = 3 gives levels 0 to 4 the buckets 0,
      // 0, 1, 1, 2.
      maps[i][rf.levels[l]] = static_cast<uint8_t>(std::min(k - 1, l * k / L));
    }
  }

  // With no positive finite gain to beat, a pair must still have a gain above 0.
  const double thr = positive_finite(best_gain) ? best_gain * config.gain_margin : 0.0;
  SplitCandidate best = no_split_candidate(0);
  // Maps are taken by value: the bucketed search passes copies of maps[i] and maps[j], which stay
  // in use for later pairs.
  const auto offer = [&](double gain, std::size_t i, std::size_t j, std::vector<uint8_t> map_a,
                         std::vector<uint8_t> map_b, uint8_t kb, uint64_t mask, bool miss_left) {
    if (!std::isfinite(gain) || !(gain > thr) || !(gain > best.gain)) return;
    SplitCandidate c = no_split_candidate(ranked[i].feature);
    c.gain = gain;
    c.is_cat_pair = true;
    c.cat_pair_feat2 = static_cast<int32_t>(ranked[j].feature);
    c.bucket_map_a = std::move(map_a);
    c.bucket_map_b = std::move(map_b);
    c.k_buckets = kb;
    c.cell_mask = mask;
    c.missing_goes_left = miss_left;
    best = std::move(c);
  };

  // Exhaustive search over the raw level cells of small pairs.
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < top; ++j) {
      const std::size_t fa = ranked[i].feature, fb = ranked[j].feature;
      const std::size_t Ba = feature_bin_count(binned, fa), Bb = feature_bin_count(binned, fb);
      // At most 12 cells, so at most 2^11 - 1 = 2047 subsets per pair.
      if (Ba * Bb > 12) continue;
      hist.reset(K, Ba * Bb, full);
      fill_pair(hist, data, node.rows, fa, fb,
                [Bb](uint16_t a, uint16_t b) { return std::size_t{a} * Bb + b; });
      const std::vector<std::size_t> cells = present_slots(hist);
      const std::size_t m = cells.size();
      if (m < 2) continue;
      // The last present cell is never in S. Each bipartition is then tried once, and S is never
      // empty or whole. Example: m = 3 gives masks 1 to 3, that is {c0}, {c1} and {c0, c1}.
      const uint64_t masks = (uint64_t{1} << (m - 1)) - 1;
      const double pen1 = count_penalty(sp, saturating_mul_u64(masks, F));
      const double pen2 = count_penalty(ca, masks);
      PassResult pair_best;
      uint64_t best_mask = 0;
      for (uint64_t mask = 1; mask <= masks; ++mask) {
        pg.clear_set(full);
        for (std::size_t x = 0; x < m; ++x) {
          if ((mask >> x) & 1) pg.add_to_set(hist, cells[x], full);
        }
        bool improved = false;
        both_passes(pg, hist, full, pen1, pen2, pair_best, improved);
        if (improved) best_mask = mask;
      }
      if (!(pair_best.gain > kNone)) continue;
      // Turns the winning mask from positions in `cells` into bits at the cells' own indices, all
      // below 12.
      uint64_t cell_mask = 0;
      for (std::size_t x = 0; x < m; ++x) {
        if ((best_mask >> x) & 1) cell_mask |= uint64_t{1} << cells[x];
      }
      std::vector<uint8_t> id_a(Ba), id_b(Bb);
      std::iota(id_a.begin(), id_a.end(), uint8_t{0});
      std::iota(id_b.begin(), id_b.end(), uint8_t{0});
      offer(pair_best.gain, i, j, std::move(id_a), std::move(id_b), static_cast<uint8_t>(Bb),
            cell_mask, pair_best.missing_left);
    }
  }

  // Bucketed search over the k x k grid of every pair.
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < top; ++j) {
      const std::size_t fa = ranked[i].feature, fb = ranked[j].feature;
      const std::vector<uint8_t>& ma = maps[i];
      const std::vector<uint8_t>& mb = maps[j];
      // Every top pair, including those searched exhaustively above. offer keeps only a strictly
      // greater gain.
      hist.reset(K, k * k, full);
      fill_pair(hist, data, node.rows, fa, fb, [&](uint16_t a, uint16_t b) {
        VARNOLT_CHECK(a < ma.size() && b < mb.size(),
                      "cat_pair_split_multi_output: code beyond the feature's bins");
        return k * ma[a] + mb[b];
      });
      std::vector<std::size_t> cells = present_slots(hist);
      const std::size_t m = cells.size();
      if (m < 2) continue;
      // Cells ordered by score, then split as prefixes, as in the ranking.
      sort_by_score(cells, hist, node.direction, order_prior(hist, node), s.prior_weight);
      const double pen1 = count_penalty(sp, saturating_mul_u64(m - 1, F));
      const double pen2 = count_penalty(ca, m - 1);
      PassResult pair_best;
      std::size_t best_t = 0;
      pg.clear_set(full);
      for (std::size_t t = 1; t < m; ++t) {
        pg.add_to_set(hist, cells[t - 1], full);
        bool improved = false;
        both_passes(pg, hist, full, pen1, pen2, pair_best, improved);
        if (improved) best_t = t;
      }
      if (!(pair_best.gain > kNone)) continue;
      uint64_t cell_mask = 0;
      // The winning prefix's first best_t cells go in the set.
      for (std::size_t x = 0; x < best_t; ++x) cell_mask |= uint64_t{1} << cells[x];
      offer(pair_best.gain, i, j, ma, mb, static_cast<uint8_t>(k), cell_mask,
            pair_best.missing_left);
    }
  }
  return best;
}

}  // namespace varnolt
