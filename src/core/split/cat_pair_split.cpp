// cat_pair_split.cpp: the categorical-pair split search.
#include "split/cat_pair_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/sort.hpp"
#include "split/category_order.hpp"
#include "split/split_audit.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// One categorical feature with its best single-feature prefix gain, used to rank features. Its
// stats order later defines that feature's bucket map.
struct RankedCatFeature {
  std::size_t feature = 0;
  double gain = 0.0;
  std::vector<CategoryStat> stats;  // positive-hessian categories by smoothed ratio
};

// Steps 1, 3 and 5 of the shared gain rules: feasibility, Newton gain, pessimism shrink.
struct PairGain {
  // parent is T(G)^2 / (H + lambda), computed once per node. sp is split_pessimism, nf is the
  // feature count floored at 1, and unit is the binned gain unit.
  double G, H, lambda, l1, gamma, mcw, parent, sp, nf, unit;

  // Returns NaN for an infeasible or non-finite split. Every caller tests isfinite, so such a
  // split never wins.
  double operator()(double GL, double HL, double GR, double HR, uint64_t n_cand) const {
    constexpr double kSkip = std::numeric_limits<double>::quiet_NaN();
    // The negated comparisons make a NaN hessian side fail as well.
    if (!(HL >= mcw) || !(HR >= mcw)) return kSkip;
    const double tl = soft_threshold(GL, l1), tr = soft_threshold(GR, l1);
    // Worked example with l1 = 0, lambda = 1, gamma = 0, G = -2, H = 4 (parent 0.8), GL = -4, HL =
    // 3, GR = 2, HR = 1: g = 0.5 (16/4 + 4/2 - 0.8) = 2.6.
    double g = 0.5 * (tl * tl / (HL + lambda) + tr * tr / (HR + lambda) - parent) - gamma;
    if (sp > 0.0 && g > 0.0 && std::isfinite(g)) {
      // The shrink strength grows with log(features x candidates), using a saturating product and
      // at least log 2. With 10 features and 7 candidates it is sp x log 70.
      const double prod = static_cast<double>(
          saturating_mul_u64(static_cast<uint64_t>(nf), std::max<uint64_t>(n_cand, 1)));
      g = pessimism_shrink(g, HL, HR, H, lambda, sp * std::log(std::max(2.0, prod)), unit);
    }
    return std::isfinite(g) ? g : kSkip;
  }
};

CodeColumn column(const BinnedData& b, std::size_t f) {
  VARNOLT_CHECK(f < b.n_features && has_code_column(b, f),
                "cat_pair_split: feature beyond the binned matrix");
  return code_column(b, f);
}

}  // namespace

SplitCandidate cat_pair_split(const BinnedData& binned, std::span<const double> grad,
                              std::span<const double> hess, std::span<const uint32_t> rows,
                              std::span<const std::size_t> features, double G, double H,
                              double lambda, double l1, double gamma, double min_child_weight,
                              double cat_smooth, std::size_t depth, double best_gain,
                              const CatPairConfig& config) {
  // No pair search past max_node_depth, below min_node_rows, or when it is disabled.
  if (!config.enabled || depth > config.max_node_depth || rows.size() < config.min_node_rows) {
    return no_split_candidate(0);
  }
  std::vector<std::size_t> cats;
  for (const std::size_t f : features) {
    if (feature_is_categorical(binned, f)) cats.push_back(f);
  }
  // A pair needs two categorical features among the searched ones.
  if (cats.size() < 2) return no_split_candidate(0);
  const std::size_t limit = std::min(grad.size(), hess.size());
  // Every row is checked against the gradient, hessian and matrix lengths before any of them is
  // indexed below.
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < limit && r < binned.n_rows, "cat_pair_split: row beyond the matrix");
  }
  const double w = cat_smooth;
  const double tG = soft_threshold(G, l1);
  const PairGain pair_gain{G,
                           H,
                           lambda,
                           l1,
                           gamma,
                           min_child_weight,
                           tG * tG / (H + lambda),
                           binned.split_pessimism,
                           static_cast<double>(std::max<uint64_t>(binned.n_features, 1)),
                           binned.gain_unit};

  // Rank the categorical features by their own best prefix split.
  std::vector<RankedCatFeature> ranked;
  for (const std::size_t f : cats) {
    const std::size_t nb = feature_bin_count(binned, f);
    if (nb < 2) continue;
    const CodeColumn codes = column(binned, f);
    std::vector<CategoryStat> recs(nb);
    for (std::size_t b = 0; b < nb; ++b) recs[b].bin = b;
    double Gf = 0.0, Hf = 0.0;
    for (const uint32_t r : rows) {
      const uint16_t c = codes[r];
      // Missing-code rows go only into Gf and Hf. The ranking split below uses the non-missing
      // totals G - Gf and H - Hf.
      if (c == kMissingCode) {
        Gf += grad[r];
        Hf += hess[r];
      } else {
        VARNOLT_CHECK(c < nb, "cat_pair_split: bin code beyond the feature's bin count");
        recs[c].grad_sum += grad[r];
        recs[c].hess_sum += hess[r];
      }
    }
    std::vector<CategoryStat> kept;
    for (const CategoryStat& s : recs) {
      // Categories whose hessian sum is zero, negative or NaN are dropped. They take no part in
      // the order and fall into bucket 0 of the map.
      if (s.hess_sum > 0.0) kept.push_back(s);
    }
    const std::size_t L = kept.size();
    if (L < 2) continue;
    // mf is the mean ratio of the non-missing rows, the value the smoothed key pulls sparse
    // categories toward. It is 0 when their hessian is about 0.
    const double mf = H - Hf > 1e-10 ? (G - Gf) / (H - Hf) : 0.0;
    stable_sort_by(kept, [&](const CategoryStat& a, const CategoryStat& b) {
      return smoothed_ratio_key(a.grad_sum, a.hess_sum, mf, w) <
             smoothed_ratio_key(b.grad_sum, b.hess_sum, mf, w);
    });
    double best = -std::numeric_limits<double>::infinity();
    double GL = 0.0, HL = 0.0;
    // Boundary j puts the first j sorted categories on the left, giving L - 1 candidates, which is
    // also the count fed to the pessimism shrink.
    for (std::size_t j = 1; j < L; ++j) {
      GL += kept[j - 1].grad_sum;
      HL += kept[j - 1].hess_sum;
      const double g = pair_gain(GL, HL, (G - Gf) - GL, (H - Hf) - HL, L - 1);
      if (std::isfinite(g) && g > best) best = g;
    }
    if (!std::isfinite(best)) continue;
    ranked.push_back({f, best, std::move(kept)});
  }
  if (ranked.size() < 2) return no_split_candidate(0);
  // Features are sorted by descending prefix gain. The stable sort keeps the order of `features`
  // on ties.
  stable_sort_by(
      ranked, [](const RankedCatFeature& a, const RankedCatFeature& b) { return a.gain > b.gain; });
  const std::size_t k = config.k_buckets;
  // The k x k cells must fit the 64-bit cell mask and the 64-slot arrays: k = 8 gives 64 and
  // passes, while k = 9 gives 81 and yields no split.
  if (k * k > 64) return no_split_candidate(0);
  // Only pairs among the top features are tried: top = 4 gives 6 pairs.
  const std::size_t top = std::min(config.top_k, ranked.size());

  std::vector<std::vector<uint8_t>> maps(top);
  for (std::size_t t = 0; t < top; ++t) {
    const RankedCatFeature& rf = ranked[t];
    maps[t].assign(feature_bin_count(binned, rf.feature), 0);
    const std::size_t L = rf.stats.size();
    for (std::size_t pos = 0; pos < L; ++pos) {
      // Position pos falls in bucket floor(pos k / L), capped at k - 1. With L = 5 and k = 3,
      // positions 0 to 4 map to buckets 0, 0, 1, 1, 2.
      maps[t][rf.stats[pos].bin] = static_cast<uint8_t>(std::min(pos * k / L, k - 1));
    }
  }

  // Pair gains must beat the plain split's gain scaled by gain_margin. When that gain is not
  // positive and finite, they need only exceed 0.
  const double thr =
      (std::isfinite(best_gain) && best_gain > 0.0) ? best_gain * config.gain_margin : 0.0;
  double best_blended = -std::numeric_limits<double>::infinity();
  SplitCandidate result = no_split_candidate(0);
  double cell_g[64], cell_h[64];
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < top; ++j) {
      const std::size_t fa = ranked[i].feature, fb = ranked[j].feature;
      const CodeColumn ca = column(binned, fa);
      const CodeColumn cb = column(binned, fb);
      const std::vector<uint8_t>& ma = maps[i];
      const std::vector<uint8_t>& mb = maps[j];
      std::fill_n(cell_g, 64, 0.0);
      std::fill_n(cell_h, 64, 0.0);
      double Gmiss = 0.0, Hmiss = 0.0;
      for (const uint32_t r : rows) {
        const uint16_t a = ca[r], b = cb[r];
        // Rows missing in either feature are pooled. The boundary loop then tries this pool on
        // each side.
        if (a == kMissingCode || b == kMissingCode) {
          Gmiss += grad[r];
          Hmiss += hess[r];
          continue;
        }
        VARNOLT_CHECK(a < ma.size() && b < mb.size(),
                      "cat_pair_split: bin code beyond the feature's bin count");
        // Cell index is k x bucket_a + bucket_b. With k = 3, buckets 2 and 1 give cell 7.
        const std::size_t cell = k * ma[a] + mb[b];
        VARNOLT_CHECK(cell < 64, "cat_pair_split: cell index above 63");
        cell_g[cell] += grad[r];
        cell_h[cell] += hess[r];
      }
      const double Gn = G - Gmiss, Hn = H - Hmiss;
      const double m2 = Hn > 1e-10 ? Gn / Hn : 0.0;
      std::vector<std::size_t> cells;
      for (std::size_t c = 0; c < k * k; ++c) {
        if (cell_h[c] > 0.0) cells.push_back(c);
      }
      const std::size_t J = cells.size();
      // With fewer than two non-empty cells there is no boundary to cut.
      if (J < 2) continue;
      stable_sort_by(cells, [&](std::size_t x, std::size_t y) {
        return smoothed_ratio_key(cell_g[x], cell_h[x], m2, w) <
               smoothed_ratio_key(cell_g[y], cell_h[y], m2, w);
      });
      double pair_best = -std::numeric_limits<double>::infinity();
      std::size_t best_l = 0;
      bool best_left = true;
      double GLc = 0.0, HLc = 0.0;
      // Each prefix boundary is scored with the missing pool on the left and then on the right.
      // Strict comparisons keep the earlier boundary, and the left side, on ties.
      for (std::size_t l = 0; l + 1 < J; ++l) {
        GLc += cell_g[cells[l]];
        HLc += cell_h[cells[l]];
        const double GRc = Gn - GLc, HRc = Hn - HLc;
        const double gl = pair_gain(Gmiss + GLc, Hmiss + HLc, GRc, HRc, J - 1);
        if (std::isfinite(gl) && gl > pair_best) {
          pair_best = gl;
          best_l = l;
          best_left = true;
        }
        const double gr = pair_gain(GLc, HLc, GRc + Gmiss, HRc + Hmiss, J - 1);
        if (std::isfinite(gr) && gr > pair_best) {
          pair_best = gr;
          best_l = l;
          best_left = false;
        }
      }
      if (!std::isfinite(pair_best)) continue;
      SplitCandidate cand = no_split_candidate(fa);
      cand.gain = pair_best;
      cand.is_cat_pair = true;
      cand.cat_pair_feat2 = static_cast<int32_t>(fb);
      cand.bucket_map_a = ma;
      cand.bucket_map_b = mb;
      cand.k_buckets = static_cast<uint8_t>(k);
      cand.missing_goes_left = best_left;
      // The mask marks the cells of the winning left prefix, cells[0] through cells[best_l];
      // missing_goes_left says where the pooled rows go.
      for (std::size_t l = 0; l <= best_l; ++l) cand.cell_mask |= uint64_t{1} << cells[l];
      // Mixing fa, depth and fb gives each pair at each depth its own deterministic audit draw.
      const uint64_t audit_seed = (uint64_t{fa} * 0x9e3779b97f4a7c15ULL) ^
                                  (uint64_t{depth} * 0x94d049bb133111ebULL) ^
                                  (uint64_t{fb} * 0xbf58476d1ce4e5b9ULL);
      const auto audit = split_audit(binned, grad, hess, rows, G, H, cand, lambda, l1,
                                     min_child_weight, audit_seed);
      if (!audit) continue;
      const double s = audit->first + audit->second;
      // Pairs whose audit fails, or whose audit sum is not finite or is non-positive, are dropped.
      if (!std::isfinite(s) || s <= 0.0) continue;
      // The blend weights the audit more heavily: pair_best 10 with s = 6 gives 4.5 + 3.3 = 7.8.
      // This blended value is what must beat thr and earlier pairs, and it is what the candidate
      // carries as its gain.
      const double M = 0.45 * pair_best + 0.55 * s;
      if (M <= thr || M <= best_blended) continue;
      best_blended = M;
      cand.gain = M;
      result = std::move(cand);
    }
  }
  return result;
}

}  // namespace varnolt
