// oblique_split.cpp: feature ranking, ridge directions, the coarse cell grid, the scan of the
// cells' projection order and the audit blend.
#include "split/oblique_split.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "split/split_audit.hpp"

namespace varnolt {

namespace {

struct RankedFeature {
  double score = 0.0;
  std::size_t feature = 0;
};

// A kept feature: its column, bin count, bucket count and the scale that maps codes onto [-1, 1].
struct KeptFeature {
  std::size_t feature = 0;
  std::size_t n_bins = 0;
  std::size_t buckets = 0;
  const uint16_t* codes = nullptr;
  double span = 1.0;   // max(n_bins - 1, 1)
  double scale = 2.0;  // 2 / span: the stored weight's factor back to raw codes
  double normalised(uint16_t c) const { return 2.0 * static_cast<double>(c) / span - 1.0; }
};

struct Pair {
  std::size_t a = 0, b = 0;  // positions in the kept list, a better ranked
  double saa = 0, sab = 0, sbb = 0, saz = 0, sbz = 0;
  std::size_t n = 0;
  bool valid = false;
  double wa = 0.0, wb = 0.0;
  std::size_t cell_offset = 0;
  double miss_g = 0.0, miss_h = 0.0;
};

struct Cell {
  double m = 0.0;  // mean projection
  double g = 0.0;
  double h = 0.0;
};

// How strongly the feature's bins separate the node's Newton values; NaN when it is not rankable.
double rank_score(const double* gb, const double* hb, std::size_t nb, double I, double G, double H,
                  double lambda) {
  if (!(I > 1e-12)) return std::nan("");
  const double parent = G / std::max(H + lambda, 1e-12);
  double t = 0.0;
  for (std::size_t b = 0; b < nb; ++b) {
    if (!(hb[b] > 1e-12)) continue;
    const double d = parent - gb[b] / std::max(lambda + hb[b], 1e-12);
    t += hb[b] * d * d;
  }
  return I / (H + 1e-12) * t;
}

}  // namespace

SplitCandidate oblique_split(const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, std::span<const uint32_t> rows,
                             std::span<const std::size_t> features, double G, double H,
                             double lambda, double gamma, double min_child_weight,
                             std::span<const int8_t> monotone, const NodeHistogram* histogram,
                             std::span<const std::size_t> histogram_features) {
  SplitCandidate best = no_split_candidate();
  const std::size_t n_rows = rows.size();
  {
    uint32_t mx = 0;
    for (const uint32_t r : rows) mx = std::max(mx, r);
    VARNOLT_CHECK(rows.empty() || (mx < grad.size() && mx < hess.size() && mx < binned.n_rows),
                  "oblique_split: row beyond the matrix or the gradient vectors");
  }

  // 1-2. Ranking.
  std::vector<RankedFeature> ranked;
  std::vector<double> gb, hb;
  for (const std::size_t f : features) {
    VARNOLT_CHECK(f < binned.n_features && binned.bin_indices.size() >= (f + 1) * binned.n_rows,
                  "oblique_split: feature " + std::to_string(f) + " lies past the matrix");
    if (feature_is_categorical(binned, f)) continue;
    const std::size_t nb = feature_bin_count(binned, f);
    if (nb < 2) continue;
    if (f < monotone.size() && monotone[f] != 0) continue;
    gb.assign(nb, 0.0);
    hb.assign(nb, 0.0);
    double I = 0.0;
    if (histogram != nullptr) {
      const auto it = std::lower_bound(histogram_features.begin(), histogram_features.end(), f);
      if (it == histogram_features.end() || *it != f) continue;
      const std::size_t slot = static_cast<std::size_t>(it - histogram_features.begin());
      const std::size_t k = std::min(histogram->stride, nb);
      const std::size_t base = slot * histogram->stride;
      VARNOLT_CHECK(base + k <= histogram->grad_sums.size() && base + k <= histogram->hess_sums.size(),
                    "oblique_split: histogram slot past its sums");
      for (std::size_t b = 0; b < k; ++b) {
        gb[b] = histogram->grad_sums[base + b];
        hb[b] = histogram->hess_sums[base + b];
      }
      for (std::size_t b = 0; b < nb; ++b) I += hb[b];
    } else {
      const uint16_t* codes = binned.bin_indices.data() + f * binned.n_rows;
      for (const uint32_t r : rows) {
        const uint16_t c = codes[r];
        if (c == kMissingCode) continue;
        VARNOLT_CHECK(c < nb, "oblique_split: code past the feature's bins");
        gb[c] += grad[r];
        hb[c] += hess[r];
        I += hess[r];
      }
    }
    const double score = rank_score(gb.data(), hb.data(), nb, I, G, H, lambda);
    if (score > 0.0 && std::isfinite(score)) ranked.push_back({score, f});
  }
  // Scores are positive and finite, so plain greater-than is a strict weak order.
  std::sort(ranked.begin(), ranked.end(),
            [](const RankedFeature& x, const RankedFeature& y) { return x.score > y.score; });
  const std::size_t keep_max = n_rows <= 4096 ? 4 : 3;
  if (ranked.size() > keep_max) ranked.resize(keep_max);
  if (ranked.size() < 2) return best;

  const uint64_t bucket_cap =
      std::max<uint64_t>(saturating_cast<uint64_t>(std::ceil(std::sqrt(2.0 * n_rows))), 4);
  std::vector<KeptFeature> kept(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    KeptFeature& k = kept[i];
    k.feature = ranked[i].feature;
    k.n_bins = feature_bin_count(binned, k.feature);
    k.buckets = static_cast<std::size_t>(std::min<uint64_t>({k.n_bins, bucket_cap, 64}));
    k.codes = binned.bin_indices.data() + k.feature * binned.n_rows;
    k.span = static_cast<double>(std::max<std::size_t>(k.n_bins - 1, 1));
    k.scale = 2.0 / k.span;
  }

  // 3. Pairs of kept features (every kept feature has at least 2 bins).
  std::vector<Pair> pairs;
  for (std::size_t a = 0; a < kept.size(); ++a) {
    for (std::size_t b = a + 1; b < kept.size(); ++b) pairs.push_back(Pair{a, b});
  }

  // 4-6. Ridge directions on every s-th row.
  const std::size_t step = std::max<std::size_t>(n_rows / 4096, 1);
  for (std::size_t i = 0; i < n_rows; i += step) {
    const uint32_t r = rows[i];
    const double h = std::max(hess[r], 1e-12);
    const double z = -grad[r] / std::max(lambda + hess[r], 1e-12);
    for (Pair& p : pairs) {
      const uint16_t ca = kept[p.a].codes[r], cb = kept[p.b].codes[r];
      if (ca == kMissingCode || cb == kMissingCode) continue;
      const double xa = kept[p.a].normalised(ca), xb = kept[p.b].normalised(cb);
      p.saa += h * xa * xa;
      p.sab += h * xa * xb;
      p.sbb += h * xb * xb;
      p.saz += h * xa * z;
      p.sbz += h * xb * z;
      p.n += 1;
    }
  }
  std::size_t n_cells = 0;
  for (Pair& p : pairs) {
    if (p.n < 4) continue;
    const double ridge = 0.001 * std::max(p.saa + p.sbb, 1e-6);
    const double det = (p.saa + ridge) * (p.sbb + ridge) - p.sab * p.sab;
    if (!std::isfinite(det) || !(std::fabs(det) > 1e-12)) continue;
    const double wa = ((p.sbb + ridge) * p.saz - p.sab * p.sbz) / det;
    const double wb = ((p.saa + ridge) * p.sbz - p.sab * p.saz) / det;
    const double norm = std::sqrt(wa * wa + wb * wb);
    if (!std::isfinite(norm) || !(norm > 1e-8)) continue;
    p.valid = true;
    p.wa = wa / norm;
    p.wb = wb / norm;
    p.cell_offset = n_cells;
    n_cells += kept[p.a].buckets * kept[p.b].buckets;
  }
  if (n_cells == 0) return best;

  // 7. The cell grid of every valid pair, one pass over all node rows.
  std::vector<double> cg(n_cells, 0.0), ch(n_cells, 0.0), cp(n_cells, 0.0);
  for (const uint32_t r : rows) {
    const double g = grad[r], h = hess[r];
    for (Pair& p : pairs) {
      if (!p.valid) continue;
      const KeptFeature& ka = kept[p.a];
      const KeptFeature& kb = kept[p.b];
      const uint16_t ca = ka.codes[r], cb = kb.codes[r];
      if (ca == kMissingCode || cb == kMissingCode) {
        p.miss_g += g;
        p.miss_h += h;
        continue;
      }
      VARNOLT_CHECK(ca < ka.n_bins && cb < kb.n_bins, "oblique_split: code past the feature's bins");
      const std::size_t cell = p.cell_offset + (std::size_t{ca} * ka.buckets / ka.n_bins) * kb.buckets +
                               std::size_t{cb} * kb.buckets / kb.n_bins;
      cg[cell] += g;
      ch[cell] += h;
      cp[cell] += (p.wa * ka.normalised(ca) + p.wb * kb.normalised(cb)) * std::max(h, 1e-12);
    }
  }

  // 8. Per-node constants: every gap between two rows is a possible cut.
  const double parent = G * G / (H + lambda);
  const double sp = binned.split_pessimism;
  const double pen =
      sp * std::log(std::max(2.0, static_cast<double>(std::max<std::size_t>(n_rows - 1, 1)) *
                                      static_cast<double>(std::max<uint64_t>(binned.n_features, 1))));
  const double missing_value = 0.5 * std::log(std::max(H, 0.0) + 1.0);
  const double inv_parent = 1.0 / std::max(H + lambda, 1e-12);
  const auto placement_gain = [&](double GL, double HL, double GR, double HR, double m0) {
    double gain = 0.5 * (GL * GL / (HL + lambda) + GR * GR / (HR + lambda) - parent) - gamma;
    if (sp > 0.0 && gain > 0.0 && std::isfinite(gain)) {
      // std::min keeps HL when the minimum is NaN, unlike the shared shrink.
      const double mm = std::max(std::min(HL, HR), 0.0);
      const double c = std::max(0.5 * (1.0 / std::max(HL + lambda, 1e-12) +
                                       1.0 / std::max(HR + lambda, 1e-12) - inv_parent),
                                0.0);
      gain = gain * mm / std::max(mm + pen, 1e-12) - c * pen;
    }
    return gain - m0;
  };

  // 9. Scan each pair's cells in projection order.
  std::vector<Cell> cells;
  for (const Pair& p : pairs) {
    if (!p.valid) continue;
    const KeptFeature& ka = kept[p.a];
    const KeptFeature& kb = kept[p.b];
    cells.clear();
    const std::size_t len = ka.buckets * kb.buckets;
    for (std::size_t i = p.cell_offset; i < p.cell_offset + len; ++i) {
      if (ch[i] > 0.0) cells.push_back({cp[i] / std::max(ch[i], 1e-12), cg[i], ch[i]});
    }
    if (cells.size() < 2) continue;
    // NaN means sort last, so the comparator stays a strict weak order.
    std::sort(cells.begin(), cells.end(), [](const Cell& x, const Cell& y) {
      return x.m < y.m || (!std::isnan(x.m) && std::isnan(y.m));
    });
    const float w1 = static_cast<float>(ka.scale * p.wa);
    const float w2 = static_cast<float>(kb.scale * p.wb);
    const double g_nm = G - p.miss_g, h_nm = H - p.miss_h;
    const double m0 =
        (p.miss_h > 1e-12 && std::max(h_nm, 0.0) > 1e-12) ? missing_value : 0.0;
    double cG = 0.0, cH = 0.0;
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
      cG += cells[i].g;
      cH += cells[i].h;
      if (!(cells[i + 1].m > cells[i].m + 1e-12)) continue;
      const float t =
          static_cast<float>((cells[i].m + cells[i + 1].m) * 0.5 + (p.wa + p.wb));
      for (const bool missing_left : {true, false}) {
        const double HL = missing_left ? p.miss_h + cH : cH;
        const double HR = missing_left ? h_nm - cH : h_nm - cH + p.miss_h;
        const double GL = missing_left ? p.miss_g + cG : cG;
        const double GR = missing_left ? g_nm - cG : g_nm - cG + p.miss_g;
        if (!(HL >= min_child_weight) || !(HR >= min_child_weight)) continue;
        const double gain = placement_gain(GL, HL, GR, HR, m0);
        if (!std::isfinite(gain) || !(gain > best.gain)) continue;
        best = no_split_candidate(ka.feature);
        best.gain = gain;
        best.is_oblique = true;
        best.oblique_features[0] = static_cast<int32_t>(ka.feature);
        best.oblique_features[1] = static_cast<int32_t>(kb.feature);
        best.oblique_weights[0] = w1;
        best.oblique_weights[1] = w2;
        best.oblique_threshold = t;
        best.missing_goes_left = missing_left;
      }
    }
  }

  // 10. Blend in the honest gains of the two hashed halves.
  if (!(best.gain > 0.0) || !std::isfinite(best.gain)) return best;
  const uint64_t f1 = static_cast<uint32_t>(best.oblique_features[0]);
  const uint64_t f2 = static_cast<uint32_t>(best.oblique_features[1]);
  const uint64_t seed = (f1 * 0x9e3779b97f4a7c15ULL) ^ (uint64_t{n_rows} * 0x94d049bb133111ebULL) ^
                        (f2 * 0xbf58476d1ce4e5b9ULL);
  const auto audit =
      split_audit(binned, grad, hess, rows, G, H, best, lambda, 0.0, min_child_weight, seed);
  if (!audit) return no_split_candidate();
  const double s = audit->first + audit->second;
  if (!(s > 0.0) || !std::isfinite(s)) return no_split_candidate();
  best.gain = 0.55 * s + 0.45 * best.gain;
  return best;
}

}  // namespace varnolt
