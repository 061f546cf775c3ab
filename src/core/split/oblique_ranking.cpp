// oblique_ranking.cpp: the oblique search's ranking of features: how strongly each feature's bins
// separate the node's Newton values, from its bin sums.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "split/oblique_parts.hpp"
#include "split/scan_kernels.hpp"

namespace varnolt::oblique_detail {

namespace {

// The bins' terms h (parent - g / max(lambda + h, 1e-12))^2 of one feature. Bound by the
// division, which the compiler runs in vector lanes: twice as many a cycle in 256-bit lanes on
// the processor this was measured on, hence the AVX2 copy below (the same operations per bin).
[[gnu::always_inline]] inline void rank_terms(double parent, double lambda, const double* g,
                                              const double* h, std::size_t len, double* term) {
  for (std::size_t b = 0; b < len; ++b) {
    const double d = parent - g[b] / std::max(lambda + h[b], 1e-12);
    term[b] = h[b] * (d * d);
  }
}

#if defined(VARNOLT_OBLIQUE_AVX2)
VARNOLT_TARGET_AVX2 void rank_terms_avx2(double parent, double lambda, const double* g,
                                         const double* h, std::size_t len, double* term) {
  rank_terms(parent, lambda, g, h, len, term);
}
#endif

}  // namespace

template <std::size_t N>
void rank_scores(const BinSums* f, double G, double H, double lambda, double* out,
                 const double* given_I) {
  const double parent = G / std::max(H + lambda, 1e-12);
#if defined(VARNOLT_OBLIQUE_AVX2)
  const bool wide = avx2_kernels_enabled();
#endif
  constexpr std::size_t kBlock = 256;
  double terms[N][kBlock];
  double I[N] = {}, t[N] = {};
  std::size_t k_max = 0;
  for (std::size_t j = 0; j < N; ++j) k_max = std::max(k_max, f[j].k);
  for (std::size_t lo = 0; lo < k_max; lo += kBlock) {
    std::size_t len[N];
    std::size_t common = kBlock;
    for (std::size_t j = 0; j < N; ++j) {
      len[j] = f[j].k > lo ? std::min(kBlock, f[j].k - lo) : 0;
      common = std::min(common, len[j]);
#if defined(VARNOLT_OBLIQUE_AVX2)
      if (wide) {
        rank_terms_avx2(parent, lambda, f[j].g + lo, f[j].h + lo, len[j], terms[j]);
        continue;
      }
#endif
      rank_terms(parent, lambda, f[j].g + lo, f[j].h + lo, len[j], terms[j]);
    }
    const auto add = [&](std::size_t j, std::size_t b) {
      const double h = f[j].h[lo + b];
      I[j] += h;
      t[j] += h > 1e-12 ? terms[j][b] : 0.0;
    };
    for (std::size_t b = 0; b < common; ++b) {
      for (std::size_t j = 0; j < N; ++j) add(j, b);
    }
    for (std::size_t j = 0; j < N; ++j) {
      for (std::size_t b = common; b < len[j]; ++b) add(j, b);
    }
  }
  for (std::size_t j = 0; j < N; ++j) {
    const double i = given_I != nullptr ? given_I[j] : I[j];
    out[j] = i > 1e-12 ? i / (H + 1e-12) * t[j] : std::nan("");
  }
}

template void rank_scores<1>(const BinSums*, double, double, double, double*, const double*);
template void rank_scores<2>(const BinSums*, double, double, double, double*, const double*);
template void rank_scores<3>(const BinSums*, double, double, double, double*, const double*);
template void rank_scores<4>(const BinSums*, double, double, double, double*, const double*);

}  // namespace varnolt::oblique_detail
