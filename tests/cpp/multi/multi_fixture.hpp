// multi_fixture.hpp: small multi-class inputs for the multi-output search and grower tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "growers/grower_fixture.hpp"
#include "multi/level_search_multi.hpp"
#include "multi/newton_algebra.hpp"
#include "multi/split_directions.hpp"
#include "platform/failure.hpp"
#include "platform/rng.hpp"

namespace varnolt::testing_multi {

// Test-name generator for parameter tables whose records carry a `name`.
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& param_info) const {
    return param_info.param.name;
  }
};

// A binned matrix with its K x n class-major gradients and hessians and row-major probabilities.
struct MultiFixture {
  BinnedData binned;
  std::size_t K = 1;
  std::vector<double> grad, hess, prob;
  MultiOutputData data() const { return {binned, grad, hess, prob, K, binned.n_rows}; }
};

// Softmax gradients and hessians at the margins `margin` (n x K row-major) for labels y.
inline void softmax_stats(MultiFixture& fx, const std::vector<double>& margin,
                          const std::vector<int>& y) {
  const std::size_t n = y.size(), K = fx.K;
  fx.grad.assign(K * n, 0.0);
  fx.hess.assign(K * n, 0.0);
  fx.prob.assign(n * K, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    double mx = margin[r * K];
    for (std::size_t k = 1; k < K; ++k) mx = std::fmax(mx, margin[r * K + k]);
    double z = 0.0;
    for (std::size_t k = 0; k < K; ++k) z += std::exp(margin[r * K + k] - mx);
    for (std::size_t k = 0; k < K; ++k) {
      const double p = std::exp(margin[r * K + k] - mx) / z;
      fx.prob[r * K + k] = p;
      fx.grad[k * n + r] = p - (static_cast<int>(k) == y[r] ? 1.0 : 0.0);
      fx.hess[k * n + r] = std::fmax(p * (1.0 - p), 1e-16);
    }
  }
}

// Three classes; feature 0 (numeric, 8 bins) separates class 0 (codes 0..3) from the rest, the
// other features are noise (feature 2 categorical with 6 levels). Margins start at 0.
inline MultiFixture three_class_fixture(std::size_t n, std::size_t n_noise, uint64_t seed,
                                        std::vector<int>* labels = nullptr) {
  Rng rng(seed);
  std::vector<int> y(n);
  std::vector<testing_grow::Column> cols(1 + n_noise);
  cols[0].n_codes = 8;
  for (std::size_t f = 1; f <= n_noise; ++f) {
    cols[f].n_codes = f == 2 ? 7 : 8;
    cols[f].categorical = f == 2;
  }
  for (std::size_t r = 0; r < n; ++r) {
    y[r] = static_cast<int>(rng.gen_range(0, 3));
    const uint16_t lo = y[r] == 0 ? 0 : 4;
    cols[0].codes.push_back(static_cast<uint16_t>(lo + rng.gen_range(0, 4)));
    for (std::size_t f = 1; f <= n_noise; ++f) {
      const bool missing = rng.gen_float() < 0.05;
      const uint16_t top = f == 2 ? 6 : 8;
      cols[f].codes.push_back(missing ? testing_grow::M
                                      : static_cast<uint16_t>(rng.gen_range(0, top)));
    }
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 3;
  softmax_stats(fx, std::vector<double>(n * 3, 0.0), y);
  if (labels) *labels = y;
  return fx;
}

inline std::vector<double> class_sums(const std::vector<double>& v, std::size_t K,
                                      const std::vector<uint32_t>& rows, std::size_t n) {
  std::vector<double> s(K, 0.0);
  for (std::size_t k = 0; k < K; ++k) {
    for (const uint32_t r : rows) s[k] += v[k * n + r];
  }
  return s;
}

// A node's per-class sums as a reference walk reads them: g, h, p (K values each), q (K x K).
struct ClassSumsView {
  const double* g;
  const double* h;
  const double* p;
  const double* q;
};

// The two sides of a candidate, as the scans form them, in the full form's terms.
struct CandidateSides {
  std::vector<double> gl, hl, gr, hr, pl, pr, ql, qr;
  explicit CandidateSides(std::size_t K)
      : gl(K), hl(K), gr(K), hr(K), pl(K), pr(K), ql(K * K), qr(K * K) {}

  // From the non-missing left sums `left` of a node with sums `node` whose missing rows hold
  // `miss`, those rows on the left (miss_left) or the right; in the scans' order of operations.
  void form(std::size_t K, bool miss_left, ClassSumsView left, ClassSumsView miss,
            ClassSumsView node) {
    for (std::size_t k = 0; k < K; ++k) {
      const double rg = (node.g[k] - miss.g[k]) - left.g[k];
      const double rh = (node.h[k] - miss.h[k]) - left.h[k];
      gl[k] = miss_left ? left.g[k] + miss.g[k] : left.g[k];
      hl[k] = miss_left ? left.h[k] + miss.h[k] : left.h[k];
      gr[k] = miss_left ? rg : rg + miss.g[k];
      hr[k] = miss_left ? rh : rh + miss.h[k];
      pl[k] = miss_left ? left.p[k] + miss.p[k] : left.p[k];
      pr[k] = node.p[k] - pl[k];
    }
    for (std::size_t i = 0; i < K * K; ++i) {
      ql[i] = miss_left ? left.q[i] + miss.q[i] : left.q[i];
      qr[i] = node.q[i] - ql[i];
    }
  }
};

// A level of the diagonal form over the given segments of a row buffer (by default 0..n-1).
struct DiagonalLevel {
  const MultiFixture& fx;
  std::vector<uint32_t> rows;
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  std::vector<std::size_t> features;
  std::vector<double> G, H, T, tG, tH, dir;
  ObliviousLevel level;

  DiagonalLevel(const MultiFixture& f, std::vector<std::pair<std::size_t, std::size_t>> segs,
                double lambda = 1.0, std::vector<uint32_t> buffer = {})
      : fx(f),
        rows(buffer.empty() ? testing_grow::iota_rows(f.binned.n_rows) : std::move(buffer)),
        segments(std::move(segs)) {
    const std::size_t K = fx.K, n = fx.binned.n_rows;
    for (std::size_t i = 0; i < fx.binned.n_features; ++i) features.push_back(i);
    tG.assign(K, 0.0);
    tH.assign(K, 0.0);
    for (const auto& [a, b] : segments) {
      const std::vector<uint32_t> seg(rows.begin() + a, rows.begin() + b);
      const std::vector<double> g = testing_multi::class_sums(fx.grad, K, seg, n);
      const std::vector<double> h = testing_multi::class_sums(fx.hess, K, seg, n);
      double t = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        t += g[k] * g[k] / (h[k] + lambda);
        tG[k] += g[k];
        tH[k] += h[k];
      }
      G.insert(G.end(), g.begin(), g.end());
      H.insert(H.end(), h.begin(), h.end());
      T.push_back(t);
    }
    dir = diagonal_direction(tG, tH, lambda);
    level.binned = &fx.binned;
    level.features = features;
    level.segments = segments;
    level.rows = rows;
    level.n_classes = K;
    level.hess = fx.hess;
    level.node_G = G;
    level.node_H = H;
    level.parent_terms = T;
    level.total_G = tG;
    level.total_H = tH;
    level.direction = dir;
    level.lambda = lambda;
  }
  SplitCandidate search() const { return best_level_split_multi_output(level, fx.grad, fx.prob); }

  // The level gain of `c` with every penalty off: each node's 0.5 (T(L) + T(R) - T) - gamma,
  // nodes with a side below the floor left out.
  double plain_gain(const SplitCandidate& c) const {
    const std::size_t K = fx.K, n = fx.binned.n_rows;
    double total = 0.0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      std::vector<double> gl(K, 0.0), hl(K, 0.0);
      for (std::size_t at = segments[i].first; at < segments[i].second; ++at) {
        if (!candidate_goes_left(c, fx.binned, rows[at])) continue;
        for (std::size_t k = 0; k < K; ++k) {
          gl[k] += fx.grad[k * n + rows[at]];
          hl[k] += fx.hess[k * n + rows[at]];
        }
      }
      double tl = 0.0, tr = 0.0, sl = 0.0, sr = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        const double gr = G[i * K + k] - gl[k], hr = H[i * K + k] - hl[k];
        tl += gl[k] * gl[k] / (hl[k] + level.lambda);
        tr += gr * gr / (hr + level.lambda);
        sl += hl[k];
        sr += hr;
      }
      if (level.floor > sl || level.floor > sr) continue;
      total += 0.5 * (tl + tr - T[i]) - level.gamma;
    }
    return total;
  }
};


// One node's category orders restated for both multi-output searches (diagonal form, more than 8
// present categories and at most 32): the code order, the smoothed-score order and one order per
// split direction, each scored prefix by prefix with the missing rows left, then right, and the
// pessimism and audit shrinks. The node scan smooths with `cat_smooth`, subtracts its missing
// penalty and refuses light sides; the level search smooths with lambda and scores a light side 0.
struct CategoryScanRules {
  double lambda = 1.0, gamma = 0.0, floor = 1e-10;
  double w = 0.0;  // smoothing weight of the class values and the scores
  double pessimism = 0.0, audit = 0.0;
  bool level = false;
  std::vector<double> direction;  // the node direction; empty: the node's diagonal direction
};
struct CategoryScanResult {
  double gain = -std::numeric_limits<double>::infinity();
  std::vector<uint64_t> mask;
  bool missing_left = true;
  int order = -1;  // 0 codes, 1 scores, 2 + i the i-th split direction
  uint64_t present = 0;  // the present categories (codes below 64)
  // The candidate's partition is this one, or its mirror (the other side left and the missing
  // rows on the other side), which has the same gain: the searches meet both through opposite
  // directions, and rounding decides which comes out ahead.
  bool same_partition(const SplitCandidate& c) const {
    if (c.cat_left_mask.size() != 1 || mask.size() != 1) return false;
    if (c.cat_left_mask[0] == mask[0]) return c.missing_goes_left == missing_left;
    return c.cat_left_mask[0] == (present & ~mask[0]) && c.missing_goes_left != missing_left;
  }
};
// Checks a search's categorical candidate against the restatement's and counts which kind of
// order won, so a table over seeds can demand that both a direction order and the score order
// decide somewhere.
struct OrderWins {
  int direction = 0;
  int score = 0;
  void check(const SplitCandidate& c, const CategoryScanResult& want, uint64_t seed) {
    ASSERT_TRUE(std::isfinite(want.gain)) << seed;
    EXPECT_NEAR(c.gain, want.gain, 1e-12 * (1.0 + std::fabs(want.gain))) << seed;
    EXPECT_TRUE(c.is_cat) << seed;
    EXPECT_TRUE(want.same_partition(c)) << seed;
    direction += want.order >= 2;
    score += want.order == 1;
  }
  void expect_both() const {
    EXPECT_GT(direction, 0);
    EXPECT_GT(score, 0);
  }
};

inline CategoryScanResult reference_category_scan(const MultiFixture& fx, std::size_t f,
                                                  const CategoryScanRules& rule) {
  const std::size_t K = fx.K, n = fx.binned.n_rows;
  const std::size_t B = fx.binned.bin_edges[f].size() + 1;
  const double lambda = rule.lambda;
  std::vector<double> HG(B * K, 0.0), HH(B * K, 0.0), mG(K, 0.0), mH(K, 0.0), G(K, 0.0), H(K, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t code = fx.binned.bin_indices[f * n + r];
    for (std::size_t k = 0; k < K; ++k) {
      const double g = fx.grad[k * n + r], h = fx.hess[k * n + r];
      G[k] += g;
      H[k] += h;
      (code == 0xFFFF ? mG[k] : HG[code * K + k]) += g;
      (code == 0xFFFF ? mH[k] : HH[code * K + k]) += h;
    }
  }
  const std::vector<double> d =
      rule.direction.empty() ? diagonal_direction(G, H, lambda) : rule.direction;
  std::vector<uint32_t> present;
  for (uint32_t c = 0; c < B; ++c) {
    double h = 0.0;
    for (std::size_t k = 0; k < K; ++k) h += HH[c * K + k];
    if (h > 0.0) present.push_back(c);
  }
  const std::size_t L = present.size();
  VARNOLT_CHECK(L > 8 && L <= 32, "reference scan: 9 to 32 present categories");
  double den = 0.0, num = 0.0, parent = 0.0, Tall = 0.0, Tm = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    den += H[k] - mH[k];
    num += d[k] * (G[k] - mG[k]);
    parent += G[k] * G[k] / (H[k] + lambda);
    Tall += H[k];
    Tm += mH[k];
  }
  const double m0 = den > 1e-10 ? num / den : 0.0;
  std::vector<double> score(B, 0.0), v(B * K, 0.0);
  for (const uint32_t c : present) {
    double sg = 0.0, sh = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const double prior = -(G[k] - mG[k]) / std::fmax(H[k] - mH[k] + lambda, 1e-12);
      v[c * K + k] = -(prior * rule.w + HG[c * K + k]) / (HH[c * K + k] + rule.w + 1e-12);
      sg += d[k] * HG[c * K + k];
      sh += HH[c * K + k];
    }
    score[c] = (sg + m0 * rule.w) / (sh + rule.w);
  }
  std::vector<std::vector<uint32_t>> orders = {present, present};
  std::stable_sort(orders[1].begin(), orders[1].end(),
                   [&](uint32_t a, uint32_t b) { return score[a] < score[b]; });
  if (K > 2) {
    for (const std::vector<double>& e : split_directions(d, G)) {
      std::vector<uint32_t> o = present;
      const auto proj = [&](uint32_t c) {
        double s = 0.0;
        for (std::size_t k = 0; k < K; ++k) s += v[c * K + k] * e[k];
        return s;
      };
      std::stable_sort(o.begin(), o.end(), [&](uint32_t a, uint32_t b) {
        return proj(a) != proj(b) ? proj(a) < proj(b) : score[a] < score[b];
      });
      orders.push_back(o);
    }
  }
  const double F = static_cast<double>(std::max<std::size_t>(fx.binned.n_features, 1));
  const double mu = (!rule.level && Tm > 1e-12 && std::fmax(Tall - Tm, 0.0) > 1e-12)
                        ? fx.binned.gain_unit * (Tm / Tall)
                        : 0.0;
  const auto shrink = [&](double g, double TL, double TR, double pen) {
    const double m = std::fmax(std::fmin(TL, TR), 0.0);
    const double t = std::fmax(0.0, 0.5 * (1.0 / std::fmax(TR + lambda, 1e-12) +
                                           1.0 / std::fmax(TL + lambda, 1e-12) -
                                           1.0 / std::fmax(TL + TR + lambda, 1e-12)));
    return g * m / std::fmax(m + pen, 1e-12) - t * pen;
  };
  CategoryScanResult best;
  for (const uint32_t c : present) {
    if (c < 64) best.present |= uint64_t{1} << c;
  }
  for (std::size_t o = 0; o < orders.size(); ++o) {
    std::vector<double> cg(K, 0.0), ch(K, 0.0);
    for (std::size_t i = 0; i + 1 < L; ++i) {
      for (std::size_t k = 0; k < K; ++k) {
        cg[k] += HG[orders[o][i] * K + k];
        ch[k] += HH[orders[o][i] * K + k];
      }
      for (const bool missing_left : {true, false}) {
        double raw = 0.0, TL = 0.0, TR = 0.0;
        for (std::size_t k = 0; k < K; ++k) {
          const double gl = cg[k] + (missing_left ? mG[k] : 0.0);
          const double hl = ch[k] + (missing_left ? mH[k] : 0.0);
          const double gr = ((G[k] - mG[k]) - cg[k]) + (missing_left ? 0.0 : mG[k]);
          const double hr = ((H[k] - mH[k]) - ch[k]) + (missing_left ? 0.0 : mH[k]);
          raw += gl * gl / (hl + lambda) + gr * gr / (hr + lambda);
          TL += hl;
          TR += hr;
        }
        const bool light = TL < rule.floor || TR < rule.floor;
        if (light && !rule.level) continue;
        double g = 0.5 * (raw - parent) - rule.gamma;
        const double count = static_cast<double>(L - 1);
        if (rule.pessimism > 0.0 && g > 0.0 && std::isfinite(g)) {
          g = shrink(g, TL, TR, rule.pessimism * std::log(std::fmax(2.0, count * F)));
        }
        if (rule.audit > 0.0 && g > 0.0 && std::isfinite(g)) {
          g = shrink(g, TL, TR, rule.audit * std::log(std::fmax(2.0, count)));
        }
        g = light ? 0.0 : g - mu;
        if (!(std::isfinite(g) && g > best.gain)) continue;
        best.gain = g;
        best.missing_left = missing_left;
        best.order = static_cast<int>(o);
        best.mask.clear();
        for (std::size_t j = 0; j <= i; ++j) {
          const uint32_t c = orders[o][j];
          if (best.mask.size() <= c / 64) best.mask.resize(c / 64 + 1, 0);
          best.mask[c / 64] |= uint64_t{1} << (c % 64);
        }
      }
    }
  }
  return best;
}

// K classes; categorical feature 0 with `levels` levels of very different sizes, each level's
// class mix drawn at random (a share `missing_share` of the rows missing), and margins that favour
// the last class, so that the node's gradient sums (and the priors they give) are far from 0; a
// second, numeric feature of 4 bins. A non-empty `missing_mix` gives the missing rows a class mix
// of their own, so that the node's priors over all rows and over its non-missing rows part.
inline MultiFixture category_mix_fixture(std::size_t n, std::size_t levels, std::size_t K,
                                         uint64_t seed, double missing_share = 0.06,
                                         const std::vector<double>& missing_mix = {}) {
  Rng rng(seed);
  std::vector<std::vector<double>> mix(levels, std::vector<double>(K));
  for (auto& m : mix) {
    for (double& p : m) p = 0.05 + rng.gen_float();
  }
  std::vector<testing_grow::Column> cols = {{{}, levels, true}, {{}, 4}};
  std::vector<int> y(n);
  std::vector<double> margin(n * K);
  for (std::size_t r = 0; r < n; ++r) {
    const double u0 = rng.gen_float();  // skewed: the high levels hold a few rows each
    const std::size_t c = static_cast<std::size_t>(static_cast<double>(levels) * u0 * u0);
    const bool missing = rng.gen_float() < missing_share;
    cols[0].codes.push_back(missing ? testing_grow::M : static_cast<uint16_t>(c));
    cols[1].codes.push_back(static_cast<uint16_t>(rng.gen_range(0, 4)));
    const std::vector<double>& row_mix = missing && !missing_mix.empty() ? missing_mix : mix[c];
    double total = 0.0;
    for (const double p : row_mix) total += p;
    double u = rng.gen_float() * total;
    y[r] = static_cast<int>(K) - 1;
    for (std::size_t k = 0; k < K; ++k) {
      if (u < row_mix[k]) {
        y[r] = static_cast<int>(k);
        break;
      }
      u -= row_mix[k];
    }
    for (std::size_t k = 0; k < K; ++k) {
      margin[r * K + k] = 0.6 * (rng.gen_float() - 0.5) + (k + 1 == K ? 1.5 : 0.0);
    }
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = K;
  softmax_stats(fx, margin, y);
  return fx;
}

// Three classes; categorical feature 0 with sixteen categories of four rows each, every row's
// gradients (a(c) - 1) u + b(c) w in the plane of centred class vectors, unit hessians and no
// missing rows. u lies 15 degrees from e0 - e1, half-way between two of the fixed split directions
// (the class contrasts lie every 30 degrees in that plane), and w is u turned by 90 degrees. Two
// clusters of categories lie apart along u; four more sit at their boundary, 0.15 to either side
// of it and 0.7 out along w, so an order along any direction 15 degrees or more away from u
// interleaves them. The a(c) sum to 0, so the node's total gradient points along -u: the
// negative-gradient order is the one that keeps the clusters apart.
inline MultiFixture negative_gradient_fixture() {
  const double pi = std::acos(-1.0), th = pi / 12.0;
  const double ea[3] = {1 / std::sqrt(2.0), -1 / std::sqrt(2.0), 0.0};
  const double eb[3] = {1 / std::sqrt(6.0), 1 / std::sqrt(6.0), -2 / std::sqrt(6.0)};
  const double a[16] = {0.5, 0.6, 0.7, 0.8, 0.9, 1.0, -0.5, -0.6, -0.7, -0.8, -0.9, -1.0,
                        0.15, -0.15, 0.15, -0.15};
  const double b[16] = {0.05,  -0.05, 0.02,  -0.02, 0.04, -0.04, -0.05, 0.05,
                        -0.02, 0.02,  -0.04, 0.04,  -0.7, 0.7,   0.7,   -0.7};
  const std::size_t per = 4, n = 16 * per;
  std::vector<testing_grow::Column> cols = {{{}, 16, true}};
  MultiFixture fx;
  fx.K = 3;
  fx.grad.assign(3 * n, 0.0);
  fx.hess.assign(3 * n, 1.0);
  fx.prob.assign(3 * n, 1.0 / 3.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t c = r / per;
    cols[0].codes.push_back(static_cast<uint16_t>(5 * c % 16));  // the clusters interleave by code
    for (std::size_t k = 0; k < 3; ++k) {
      const double u = std::cos(th) * ea[k] + std::sin(th) * eb[k];
      const double w = std::cos(th) * eb[k] - std::sin(th) * ea[k];
      fx.grad[k * n + r] = (a[c] - 1.0) * u + b[c] * w;
    }
  }
  fx.binned = testing_grow::make_binned(cols);
  return fx;
}

// The one-vs-rest contrast of class 2 of three, one of the fixed split directions.
inline std::vector<double> class_two_contrast() {
  const double s = 1.0 / std::sqrt(6.0);
  return {-s, -s, 2.0 * s};
}

// Five present levels of a 6-bin feature (code 5 absent) paired with a 3-bin feature: only the
// bucketed search runs, and with k = 8 the ordered levels take buckets 0, 1, 3, 4 and 6. With
// `interaction` the class is (a + b) mod 3 (one row in ten at random), which neither feature
// alone explains.
inline MultiFixture five_levels(bool interaction = false) {
  Rng rng(8);
  std::vector<testing_grow::Column> cols = {{{}, 6, true}, {{}, 3, true}};
  std::vector<int> y(500);
  for (std::size_t r = 0; r < 500; ++r) {
    const uint16_t a = static_cast<uint16_t>(rng.gen_range(0, 5));
    const uint16_t b = static_cast<uint16_t>(rng.gen_range(0, 3));
    cols[0].codes.push_back(a);
    cols[1].codes.push_back(b);
    y[r] = rng.gen_float() < 0.15 * (a + 1) ? static_cast<int>(b) : static_cast<int>(a % 3);
    if (interaction) {
      y[r] = rng.gen_float() < 0.1 ? static_cast<int>(rng.gen_range(0, 3)) : (a + b) % 3;
    }
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 3;
  softmax_stats(fx, std::vector<double>(500 * 3, 0.0), y);
  return fx;
}

inline const std::vector<uint8_t>& five_level_map(const SplitCandidate& c) {
  return c.feature == 0 ? c.bucket_map_a : c.bucket_map_b;
}

// The five levels ordered by (sum_k dir_k G_c,k + mu w_p) / (sum_k H_c,k + w_p), mu the projected
// mean gradient of all rows.
inline std::vector<std::size_t> five_level_order(const MultiFixture& fx,
                                                 const std::vector<double>& dir, double w_p) {
  std::vector<double> score(5, 0.0), hs(5, 0.0);
  double num = 0.0, den = 0.0;
  for (std::size_t r = 0; r < 500; ++r) {
    const uint16_t a = fx.binned.bin_indices[r];
    for (std::size_t k = 0; k < 3; ++k) {
      score[a] += dir[k] * fx.grad[k * 500 + r];
      hs[a] += fx.hess[k * 500 + r];
      num += dir[k] * fx.grad[k * 500 + r];
      den += fx.hess[k * 500 + r];
    }
  }
  const double mu = num / den;
  std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return (score[x] + mu * w_p) / (hs[x] + w_p) < (score[y] + mu * w_p) / (hs[y] + w_p);
  });
  return order;
}

// The five levels' hessians made to differ much between levels: level c's scaled by s (1 + 4c)^2.
inline void spread_level_hessians(MultiFixture& fx, double s) {
  const std::size_t n = fx.binned.n_rows;
  for (std::size_t r = 0; r < n; ++r) {
    const double level = fx.binned.bin_indices[r];
    const double spread = (1 + 4 * level) * (1 + 4 * level);
    for (std::size_t k = 0; k < fx.K; ++k) fx.hess[k * n + r] *= s * spread;
  }
}

}  // namespace varnolt::testing_multi
