// multi_fixture.hpp: small multi-class inputs for the multi-output search and grower tests.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "growers/grower_fixture.hpp"
#include "multi/level_search_multi.hpp"
#include "multi/newton_algebra.hpp"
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

}  // namespace varnolt::testing_multi
