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
#include "platform/pool.hpp"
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
  // Per code: the normalised value 2c / span - 1 and the bucket c x buckets / n_bins, computed
  // once per call instead of once per row.
  std::vector<double> x_of;
  std::vector<uint16_t> bucket_of;
  double normalised(uint16_t c) const { return x_of[c]; }
};

struct Pair {
  std::size_t a = 0, b = 0;  // positions in the kept list, a better ranked
  double saa = 0, sab = 0, sbb = 0, saz = 0, sbz = 0;
  std::size_t n = 0;
  bool valid = false;
  double wa = 0.0, wb = 0.0;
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

// What the scan of every pair shares.
struct ScanRules {
  double G = 0.0, H = 0.0, lambda = 0.0, gamma = 0.0, min_child_weight = 0.0;
  double parent = 0.0;         // G^2 / (H + lambda)
  double sp = 0.0;             // split_pessimism
  double pen = 0.0;            // its amount for every gap between two rows
  double missing_value = 0.0;  // 0.5 ln(max(H, 0) + 1)
  double inv_parent = 0.0;     // 1 / max(H + lambda, 1e-12)
};

// Node rows from which the pairs are scanned as parallel tasks.
constexpr std::size_t kObliqueParallelRows = 8192;

double placement_gain(const ScanRules& r, double GL, double HL, double GR, double HR, double m0) {
  double gain = 0.5 * (GL * GL / (HL + r.lambda) + GR * GR / (HR + r.lambda) - r.parent) - r.gamma;
  if (r.sp > 0.0 && gain > 0.0 && std::isfinite(gain)) {
    // std::min keeps HL when the minimum is NaN, unlike the shared shrink.
    const double mm = std::max(std::min(HL, HR), 0.0);
    const double c = std::max(0.5 * (1.0 / std::max(HL + r.lambda, 1e-12) +
                                     1.0 / std::max(HR + r.lambda, 1e-12) - r.inv_parent),
                              0.0);
    gain = gain * mm / std::max(mm + r.pen, 1e-12) - c * r.pen;
  }
  return gain - m0;
}

// The pair's cell grid over every node row (in row order), then the scan of its cells in
// projection order; the best boundary of this pair, or the no-split record.
// node_grad, node_hess: the node rows' gradients in row-list order.
SplitCandidate scan_pair(const Pair& p, const KeptFeature& ka, const KeptFeature& kb,
                         std::span<const double> node_grad, std::span<const double> node_hess,
                         std::span<const uint32_t> rows, const ScanRules& r) {
  SplitCandidate best = no_split_candidate();
  const std::size_t len = ka.buckets * kb.buckets;
  // Per-thread buffers: a scan never waits on other tasks, so no other scan can take them over
  // midway, and nothing in them outlives the call.
  thread_local std::vector<Cell> sums;
  thread_local std::vector<Cell> cells;
  sums.assign(len, Cell{});  // m holds the hessian-weighted projection until the scan
  cells.clear();
  double miss_g = 0.0, miss_h = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint32_t row = rows[i];
    const double g = node_grad[i], h = node_hess[i];
    const uint16_t ca = ka.codes[row], cb = kb.codes[row];
    if (ca == kMissingCode || cb == kMissingCode) {
      miss_g += g;
      miss_h += h;
      continue;
    }
    VARNOLT_CHECK(ca < ka.n_bins && cb < kb.n_bins, "oblique_split: code past the feature's bins");
    Cell& c = sums[std::size_t{ka.bucket_of[ca]} * kb.buckets + kb.bucket_of[cb]];
    c.g += g;
    c.h += h;
    c.m += (p.wa * ka.normalised(ca) + p.wb * kb.normalised(cb)) * std::max(h, 1e-12);
  }
  for (const Cell& c : sums) {
    if (c.h > 0.0) cells.push_back({c.m / std::max(c.h, 1e-12), c.g, c.h});
  }
  if (cells.size() < 2) return best;
  // NaN means sort last, so the comparator stays a strict weak order.
  std::sort(cells.begin(), cells.end(), [](const Cell& x, const Cell& y) {
    return x.m < y.m || (!std::isnan(x.m) && std::isnan(y.m));
  });
  const float w1 = static_cast<float>(ka.scale * p.wa);
  const float w2 = static_cast<float>(kb.scale * p.wb);
  const double g_nm = r.G - miss_g, h_nm = r.H - miss_h;
  const double m0 = (miss_h > 1e-12 && std::max(h_nm, 0.0) > 1e-12) ? r.missing_value : 0.0;
  double cG = 0.0, cH = 0.0;
  for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
    cG += cells[i].g;
    cH += cells[i].h;
    if (!(cells[i + 1].m > cells[i].m + 1e-12)) continue;
    const float t = static_cast<float>((cells[i].m + cells[i + 1].m) * 0.5 + (p.wa + p.wb));
    for (const bool missing_left : {true, false}) {
      const double HL = missing_left ? miss_h + cH : cH;
      const double HR = missing_left ? h_nm - cH : h_nm - cH + miss_h;
      const double GL = missing_left ? miss_g + cG : cG;
      const double GR = missing_left ? g_nm - cG : g_nm - cG + miss_g;
      if (!(HL >= r.min_child_weight) || !(HR >= r.min_child_weight)) continue;
      const double gain = placement_gain(r, GL, HL, GR, HR, m0);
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
  return best;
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

  std::vector<double> node_grad(n_rows), node_hess(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    node_grad[i] = grad[rows[i]];
    node_hess[i] = hess[rows[i]];
  }

  // 1-2. Ranking: one score per feature (NaN when it takes no part), each from that feature
  // alone, so large nodes without a histogram rank their features as parallel tasks.
  const auto rank = [&](std::size_t i) -> double {
    const std::size_t f = features[i];
    VARNOLT_CHECK(f < binned.n_features && binned.bin_indices.size() >= (f + 1) * binned.n_rows,
                  "oblique_split: feature " + std::to_string(f) + " lies past the matrix");
    const double none = std::nan("");
    if (feature_is_categorical(binned, f)) return none;
    const std::size_t nb = feature_bin_count(binned, f);
    if (nb < 2) return none;
    if (f < monotone.size() && monotone[f] != 0) return none;
    std::vector<double> gb(nb, 0.0), hb(nb, 0.0);
    double I = 0.0;
    if (histogram != nullptr) {
      const auto it = std::lower_bound(histogram_features.begin(), histogram_features.end(), f);
      if (it == histogram_features.end() || *it != f) return none;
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
      for (std::size_t j = 0; j < n_rows; ++j) {
        const uint16_t c = codes[rows[j]];
        if (c == kMissingCode) continue;
        VARNOLT_CHECK(c < nb, "oblique_split: code past the feature's bins");
        gb[c] += node_grad[j];
        hb[c] += node_hess[j];
        I += node_hess[j];
      }
    }
    return rank_score(gb.data(), hb.data(), nb, I, G, H, lambda);
  };
  std::vector<double> scores;
  const std::size_t nf = features.size();
  if (histogram == nullptr && nf >= 4 && uint64_t{nf} * n_rows >= 100000) {
    scores = parallel_map(nf, rank);
  } else {
    for (std::size_t i = 0; i < nf; ++i) scores.push_back(rank(i));
  }
  std::vector<RankedFeature> ranked;
  for (std::size_t i = 0; i < nf; ++i) {
    if (scores[i] > 0.0 && std::isfinite(scores[i])) ranked.push_back({scores[i], features[i]});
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
    k.x_of.resize(k.n_bins);
    k.bucket_of.resize(k.n_bins);
    for (std::size_t c = 0; c < k.n_bins; ++c) {
      k.x_of[c] = 2.0 * static_cast<double>(c) / k.span - 1.0;
      k.bucket_of[c] = static_cast<uint16_t>(c * k.buckets / k.n_bins);
    }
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
      VARNOLT_CHECK(ca < kept[p.a].n_bins && cb < kept[p.b].n_bins,
                    "oblique_split: code past the feature's bins");
      const double xa = kept[p.a].normalised(ca), xb = kept[p.b].normalised(cb);
      p.saa += h * xa * xa;
      p.sab += h * xa * xb;
      p.sbb += h * xb * xb;
      p.saz += h * xa * z;
      p.sbz += h * xb * z;
      p.n += 1;
    }
  }
  std::size_t n_valid = 0;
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
    ++n_valid;
  }
  if (n_valid == 0) return best;
  std::vector<const Pair*> valid;
  for (const Pair& p : pairs) {
    if (p.valid) valid.push_back(&p);
  }

  // 8. Per-node constants: every gap between two rows is a possible cut.
  ScanRules rules;
  rules.G = G;
  rules.H = H;
  rules.lambda = lambda;
  rules.gamma = gamma;
  rules.min_child_weight = min_child_weight;
  rules.parent = G * G / (H + lambda);
  rules.sp = binned.split_pessimism;
  rules.pen = rules.sp *
              std::log(std::max(2.0, static_cast<double>(std::max<std::size_t>(n_rows - 1, 1)) *
                                         static_cast<double>(std::max<uint64_t>(binned.n_features, 1))));
  rules.missing_value = 0.5 * std::log(std::max(H, 0.0) + 1.0);
  rules.inv_parent = 1.0 / std::max(H + lambda, 1e-12);

  // 7 and 9. Each pair's cells and scan depend on that pair alone, and the first pair reaching the
  // largest gain wins either way, so large nodes scan their pairs as parallel tasks.
  const auto scan = [&](std::size_t i) {
    const Pair& p = *valid[i];
    return scan_pair(p, kept[p.a], kept[p.b], node_grad, node_hess, rows, rules);
  };
  std::vector<SplitCandidate> per_pair;
  if (valid.size() >= 2 && n_rows >= kObliqueParallelRows) {
    per_pair = parallel_map(valid.size(), scan);
  } else {
    for (std::size_t i = 0; i < valid.size(); ++i) per_pair.push_back(scan(i));
  }
  for (SplitCandidate& c : per_pair) {
    if (c.gain > best.gain) best = std::move(c);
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
