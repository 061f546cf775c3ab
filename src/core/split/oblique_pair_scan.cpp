// oblique_pair_scan.cpp: the scan of one pair of kept features: the row pass into the pair's cell
// grid, the compaction and sort of the cells by mean projection, the left sums and gains along
// that order, and the walk that picks the pair's best boundary.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/scratch_blocks.hpp"
#include "platform/sort.hpp"
#include "split/oblique_parts.hpp"
#include "split/scan_kernels.hpp"
#include "split/split_gain.hpp"

namespace varnolt::oblique_detail {

namespace {

// A cell of the grid the row pass adds into: padded so that no cell straddles two cache lines
// (the grid outgrows L1, and the pass is bound by the first touch of each cell).
struct alignas(32) GridCell {
  double g = 0.0;
  double h = 0.0;
  double m = 0.0;  // the hessian-weighted projection
};

// The placement's gain before the split-pessimism shrink and the missing penalty.
inline double raw_gain(const ScanRules& r, double GL, double HL, double GR, double HR) {
  return 0.5 * (GL * GL / (HL + r.lambda) + GR * GR / (HR + r.lambda) - r.parent) - r.gamma;
}

// The placement's gain from its raw gain, or -inf when it certainly does not exceed `to_beat`.
// The shrink and the missing penalty only lower a gain (up to the two roundings of the shrink's
// product and quotient, at most a relative 2^-52), so a raw gain below `to_beat` by more than that
// margin is left there.
inline double placement_gain_from(const ScanRules& r, double gain, double HL, double HR, double m0,
                                  double to_beat) {
  if (gain > 0.0 ? gain * (1.0 + 1e-15) <= to_beat : gain <= to_beat) {
    return -std::numeric_limits<double>::infinity();
  }
  if (r.sp > 0.0 && gain > 0.0 && std::isfinite(gain)) {
    // std::min keeps HL when the minimum is NaN, unlike the shared shrink.
    const double mm = std::max(std::min(HL, HR), 0.0);
    const double c = std::max(0.5 * (1.0 / std::max(HL + r.lambda, 1e-12) +
                                     1.0 / std::max(HR + r.lambda, 1e-12) - r.inv_parent),
                              0.0);
    gain = gain * mm / std::max(mm + r.pen, 1e-12) - r.unit * c * r.pen;
  }
  return gain - m0;
}

#if defined(__SSE2__)
// Two boundaries' raw gains in vector lanes, raw_gain's operations in its order.
struct RawGainsSse2 {
  __m128d lambda, parent, gamma, half;
  __m128d operator()(__m128d GL, __m128d HL, __m128d GR, __m128d HR) const {
    const __m128d l = _mm_div_pd(_mm_mul_pd(GL, GL), _mm_add_pd(HL, lambda));
    const __m128d rt = _mm_div_pd(_mm_mul_pd(GR, GR), _mm_add_pd(HR, lambda));
    return _mm_sub_pd(_mm_mul_pd(half, _mm_sub_pd(_mm_add_pd(l, rt), parent)), gamma);
  }
};
#endif

#if defined(VARNOLT_OBLIQUE_AVX2)
// The same with the four divisions in one 256-bit division (the left and right terms side by
// side): this processor divides twice as many lanes a cycle in 256-bit registers, and the pass
// below waited on its 128-bit divisions more than on its chain of additions.
struct RawGainsAvx2 {
  __m256d lambda;
  __m128d parent, gamma, half;
  VARNOLT_TARGET_AVX2 __m128d operator()(__m128d GL, __m128d HL, __m128d GR, __m128d HR) const {
    const __m256d q = _mm256_div_pd(_mm256_set_m128d(_mm_mul_pd(GR, GR), _mm_mul_pd(GL, GL)),
                                    _mm256_add_pd(_mm256_set_m128d(HR, HL), lambda));
    const __m128d l = _mm256_castpd256_pd128(q), rt = _mm256_extractf128_pd(q, 1);
    return _mm_sub_pd(_mm_mul_pd(half, _mm_sub_pd(_mm_add_pd(l, rt), parent)), gamma);
  }
};
#endif

// Boundary i's left sums along the cells' order (left_g, left_h) and the raw gains of its
// placements: missing left (gains) and, with TwoPlacements, missing right (gains_right).
// The running sums are a chain of additions, bound by their latency; the gains wait on two
// divisions each. In one pass the divisions of two boundaries run in vector lanes (`raw`) while
// the chain goes on (in two passes each waited on its own bound). Every operation is raw_gain's,
// in its order, so every gain has its bits.
template <bool TwoPlacements, class Raw>
[[gnu::always_inline]] inline void left_sums_and_gains_with(
    [[maybe_unused]] const Raw& raw, const KeyedPosition* sorted, const double* cell_gh,
    std::size_t n_bounds, const ScanRules& r, double miss_g, double miss_h, double g_nm,
    double h_nm, double* left_g, double* left_h, double* gains, double* gains_right) {
  double cG = 0.0, cH = 0.0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d mg = _mm_set1_pd(miss_g), mh = _mm_set1_pd(miss_h);
  const __m128d gn = _mm_set1_pd(g_nm), hn = _mm_set1_pd(h_nm);
  // (cG, cH) in one register: each lane adds its own sums in order.
  __m128d sums = _mm_setzero_pd();
  for (; i + 2 <= n_bounds; i += 2) {
    const __m128d at_0 = _mm_add_pd(sums, _mm_load_pd(cell_gh + 2 * std::size_t{sorted[i].at}));
    sums = _mm_add_pd(at_0, _mm_load_pd(cell_gh + 2 * std::size_t{sorted[i + 1].at}));
    const __m128d lg = _mm_unpacklo_pd(at_0, sums), lh = _mm_unpackhi_pd(at_0, sums);
    _mm_storeu_pd(left_g + i, lg);
    _mm_storeu_pd(left_h + i, lh);
    _mm_storeu_pd(gains + i, raw(_mm_add_pd(mg, lg), _mm_add_pd(mh, lh), _mm_sub_pd(gn, lg),
                                 _mm_sub_pd(hn, lh)));
    if constexpr (TwoPlacements) {
      _mm_storeu_pd(gains_right + i, raw(lg, lh, _mm_add_pd(_mm_sub_pd(gn, lg), mg),
                                         _mm_add_pd(_mm_sub_pd(hn, lh), mh)));
    }
  }
  cG = _mm_cvtsd_f64(sums);
  cH = _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
#endif
  for (; i < n_bounds; ++i) {
    const std::size_t j = sorted[i].at;
    cG += cell_gh[2 * j];
    cH += cell_gh[2 * j + 1];
    left_g[i] = cG;
    left_h[i] = cH;
    gains[i] = raw_gain(r, miss_g + cG, miss_h + cH, g_nm - cG, h_nm - cH);
    if constexpr (TwoPlacements) {
      gains_right[i] = raw_gain(r, cG, cH, g_nm - cG + miss_g, h_nm - cH + miss_h);
    }
  }
}

template <bool TwoPlacements>
void left_sums_and_gains(const KeyedPosition* sorted, const double* cell_gh, std::size_t n_bounds,
                         const ScanRules& r, double miss_g, double miss_h, double g_nm,
                         double h_nm, double* left_g, double* left_h, double* gains,
                         double* gains_right) {
#if defined(__SSE2__)
  const RawGainsSse2 raw{_mm_set1_pd(r.lambda), _mm_set1_pd(r.parent), _mm_set1_pd(r.gamma),
                         _mm_set1_pd(0.5)};
#else
  const int raw = 0;  // no vector lanes: every boundary takes the scalar pass
#endif
  left_sums_and_gains_with<TwoPlacements>(raw, sorted, cell_gh, n_bounds, r, miss_g, miss_h, g_nm,
                                          h_nm, left_g, left_h, gains, gains_right);
}

#if defined(VARNOLT_OBLIQUE_AVX2)
template <bool TwoPlacements>
VARNOLT_TARGET_AVX2 void left_sums_and_gains_avx2(const KeyedPosition* sorted,
                                                  const double* cell_gh, std::size_t n_bounds,
                                                  const ScanRules& r, double miss_g,
                                                  double miss_h, double g_nm, double h_nm,
                                                  double* left_g, double* left_h, double* gains,
                                                  double* gains_right) {
  const RawGainsAvx2 raw{_mm256_set1_pd(r.lambda), _mm_set1_pd(r.parent), _mm_set1_pd(r.gamma),
                         _mm_set1_pd(0.5)};
  left_sums_and_gains_with<TwoPlacements>(raw, sorted, cell_gh, n_bounds, r, miss_g, miss_h, g_nm,
                                          h_nm, left_g, left_h, gains, gains_right);
}
#endif

// The compaction of cells [k, len) one at a time, after `kept` cells and the range (low, high,
// nan) of cells [0, k); finishes the range and returns the count. The vector forms end here.
std::size_t compact_cells_from(GridCell* grid, std::size_t k, std::size_t len, double* cell_m,
                               double* cell_gh, std::size_t kept, double low, double high,
                               bool nan, KeyRange& range) {
  for (; k < len; ++k) {
    const GridCell c = grid[k];
    grid[k] = GridCell{};
    const double mean = c.m / std::max(c.h, 1e-12);
    cell_m[kept] = mean;
    cell_gh[2 * kept] = c.g;
    cell_gh[2 * kept + 1] = c.h;
    const bool held = c.h > 0.0;
    kept += held ? 1 : 0;
    nan |= held && mean != mean;
    low = held ? std::min(low, mean) : low;
    high = held ? std::max(high, mean) : high;
  }
  range.low = low;
  range.high = high;
  range.nan = nan;
  return kept;
}

// The grid's cells holding hessian, in cell order: their mean projections in cell_m, their
// gradient and hessian sums side by side in cell_gh, and the means' range; every cell is cleared
// for the next call while its line is at hand. Returns their count. Every cell is written and
// kept by a count, since whether a cell is empty is a coin flip to a branch predictor; two cells
// at a time divide in vector lanes, for the empty ones too, which costs less than a pass of its
// own over the kept means.
std::size_t compact_cells(GridCell* grid, std::size_t len, double* cell_m, double* cell_gh,
                          KeyRange& range) {
  std::size_t kept = 0, k = 0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double low = kInf, high = -kInf;
  bool nan = false;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd(), floor = _mm_set1_pd(1e-12);
  const __m128d inf = _mm_set1_pd(kInf), minus_inf = _mm_set1_pd(-kInf);
  __m128d lows = inf, highs = minus_inf, nans = zero;
  for (; k + 2 <= len; k += 2) {
    GridCell* const c = grid + k;
    const __m128d gh_0 = _mm_load_pd(&c[0].g), gh_1 = _mm_load_pd(&c[1].g);
    const __m128d m = _mm_loadh_pd(_mm_load_sd(&c[0].m), &c[1].m);
    _mm_store_pd(&c[0].g, zero);
    _mm_store_pd(&c[0].m, zero);
    _mm_store_pd(&c[1].g, zero);
    _mm_store_pd(&c[1].m, zero);
    const __m128d h = _mm_unpackhi_pd(gh_0, gh_1);
    // m / std::max(h, 1e-12): max(floor, h) takes h unless floor is greater, NaN included.
    const __m128d mean = _mm_div_pd(m, _mm_max_pd(floor, h));
    const __m128d held = _mm_cmpgt_pd(h, zero);
    const int bits = _mm_movemask_pd(held);
    _mm_storel_pd(cell_m + kept, mean);
    _mm_store_pd(cell_gh + 2 * kept, gh_0);
    kept += static_cast<std::size_t>(bits & 1);
    _mm_storeh_pd(cell_m + kept, mean);
    _mm_store_pd(cell_gh + 2 * kept, gh_1);
    kept += static_cast<std::size_t>(bits >> 1);
    lows = _mm_min_pd(lows, _mm_or_pd(_mm_and_pd(held, mean), _mm_andnot_pd(held, inf)));
    highs = _mm_max_pd(highs, _mm_or_pd(_mm_and_pd(held, mean), _mm_andnot_pd(held, minus_inf)));
    nans = _mm_or_pd(nans, _mm_and_pd(held, _mm_cmpunord_pd(mean, mean)));
  }
  double lane[2];
  _mm_storeu_pd(lane, lows);
  low = std::min(lane[0], lane[1]);
  _mm_storeu_pd(lane, highs);
  high = std::max(lane[0], lane[1]);
  nan = _mm_movemask_pd(nans) != 0;
#endif
  return compact_cells_from(grid, k, len, cell_m, cell_gh, kept, low, high, nan, range);
}

#if defined(VARNOLT_OBLIQUE_AVX2)
// compact_cells four cells at a time: a cell's 32 bytes are one load and its clear one store (two
// of each in SSE2 lanes), and the four cells' hessians and projections are gathered into two
// registers by two unpacks and a lane swap each, so the loop runs about a third fewer
// instructions a cell (a quarter fewer cycles on nodes of every size). Each cell's mean, hold
// test and output are compact_cells' own. The range's lanes take other cells than there, which
// can change only the sign of a zero bound (no rank of the cell sort sees it), and with a NaN
// mean the range is not read.
VARNOLT_TARGET_AVX2 std::size_t compact_cells_avx2(GridCell* grid, std::size_t len,
                                                   double* cell_m, double* cell_gh,
                                                   KeyRange& range) {
  std::size_t kept = 0, k = 0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const __m256d zero = _mm256_setzero_pd(), floor = _mm256_set1_pd(1e-12);
  const __m256d inf = _mm256_set1_pd(kInf), minus_inf = _mm256_set1_pd(-kInf);
  __m256d lows = inf, highs = minus_inf, nans = zero;
  for (; k + 4 <= len; k += 4) {
    double* const c = &grid[k].g;
    const __m256d c0 = _mm256_load_pd(c), c1 = _mm256_load_pd(c + 4);
    const __m256d c2 = _mm256_load_pd(c + 8), c3 = _mm256_load_pd(c + 12);
    _mm256_store_pd(c, zero);
    _mm256_store_pd(c + 4, zero);
    _mm256_store_pd(c + 8, zero);
    _mm256_store_pd(c + 12, zero);
    // {g0, g1 | m0, m1} and {h0, h1 | pad}, likewise for cells 2 and 3.
    const __m256d gm_01 = _mm256_unpacklo_pd(c0, c1), hp_01 = _mm256_unpackhi_pd(c0, c1);
    const __m256d gm_23 = _mm256_unpacklo_pd(c2, c3), hp_23 = _mm256_unpackhi_pd(c2, c3);
    const __m256d h = _mm256_permute2f128_pd(hp_01, hp_23, 0x20);
    const __m256d m = _mm256_permute2f128_pd(gm_01, gm_23, 0x31);
    // m / std::max(h, 1e-12): max(floor, h) takes h unless floor is greater, NaN included.
    const __m256d mean = _mm256_div_pd(m, _mm256_max_pd(floor, h));
    const __m256d held = _mm256_cmp_pd(h, zero, _CMP_GT_OQ);
    const int bits = _mm256_movemask_pd(held);
    const __m128d mean_01 = _mm256_castpd256_pd128(mean);
    const __m128d mean_23 = _mm256_extractf128_pd(mean, 1);
    _mm_storel_pd(cell_m + kept, mean_01);
    _mm_store_pd(cell_gh + 2 * kept, _mm256_castpd256_pd128(c0));
    kept += static_cast<std::size_t>(bits & 1);
    _mm_storeh_pd(cell_m + kept, mean_01);
    _mm_store_pd(cell_gh + 2 * kept, _mm256_castpd256_pd128(c1));
    kept += static_cast<std::size_t>((bits >> 1) & 1);
    _mm_storel_pd(cell_m + kept, mean_23);
    _mm_store_pd(cell_gh + 2 * kept, _mm256_castpd256_pd128(c2));
    kept += static_cast<std::size_t>((bits >> 2) & 1);
    _mm_storeh_pd(cell_m + kept, mean_23);
    _mm_store_pd(cell_gh + 2 * kept, _mm256_castpd256_pd128(c3));
    kept += static_cast<std::size_t>(bits >> 3);
    lows = _mm256_min_pd(lows, _mm256_blendv_pd(inf, mean, held));
    highs = _mm256_max_pd(highs, _mm256_blendv_pd(minus_inf, mean, held));
    nans = _mm256_or_pd(nans, _mm256_and_pd(held, _mm256_cmp_pd(mean, mean, _CMP_UNORD_Q)));
  }
  double lane[4];
  _mm256_storeu_pd(lane, lows);
  double low = std::min(std::min(lane[0], lane[1]), std::min(lane[2], lane[3]));
  _mm256_storeu_pd(lane, highs);
  double high = std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
  bool nan = _mm256_movemask_pd(nans) != 0;
  return compact_cells_from(grid, k, len, cell_m, cell_gh, kept, low, high, nan, range);
}
#endif

#if defined(VARNOLT_OBLIQUE_AVX2)
// The row pass with a cell's three sums (and its padding, which adds +0.0 and stays +0.0) updated
// by one 32-byte load, addition and store instead of two of each: the pass is bound by its
// instructions a row, and this takes 4-10% off its cycles. Each lane's addition is the scalar one,
// so every sum keeps its bits. Without a missing code in either column (CheckMissing false) the
// two tests go, and with a hessian every row shares (`shared_h`, SharedH) it is neither read nor
// floored per row: a third fewer instructions a row, the same sums.
template <bool CheckMissing, bool SharedH>
VARNOLT_TARGET_AVX2 void add_rows_avx2(const uint16_t* codes_a, const uint16_t* codes_b,
                                       const double* pa, const double* pb, const uint32_t* at_a,
                                       const uint32_t* at_b, const double* grad,
                                       const double* hess, const double* shared_h,
                                       std::size_t n, GridCell* grid, double& miss_g,
                                       double& miss_h) {
  const double h_all = SharedH ? *shared_h : 0.0;
  const double h_floor = std::max(h_all, 1e-12);
  // Four rows an iteration: the loop's own count, compare and branch were a tenth of a row's
  // instructions (5-8% fewer cycles unrolled).
#pragma GCC unroll 4
  for (std::size_t i = 0; i < n; ++i) {
    const double g = grad[i];
    const double h = SharedH ? h_all : hess[i];
    const uint16_t ca = codes_a[i], cb = codes_b[i];
    if (CheckMissing && (ca == kMissingCode || cb == kMissingCode)) {
      miss_g += g;
      miss_h += h;
      continue;
    }
    double* const c = &grid[at_a[ca] + at_b[cb]].g;
    const double term = (pa[ca] + pb[cb]) * (SharedH ? h_floor : std::max(h, 1e-12));
    const __m256d row = _mm256_set_pd(0.0, term, h, g);
    _mm256_store_pd(c, _mm256_add_pd(_mm256_load_pd(c), row));
  }
}
#endif

inline bool same_bits(double x, double y) {
  return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
}

}  // namespace

// The pair's cell grid over every node row (in row order), then the scan of its cells in
// projection order; the best boundary of this pair, or the no-split record.
// node_grad, node_hess: the node rows' gradients in row-list order; the kept features hold the
// rows' codes in the same order.
SplitCandidate scan_pair(const Pair& p, const KeptFeature& ka, const KeptFeature& kb,
                         std::span<const double> node_grad, std::span<const double> node_hess,
                         const double* shared_h, const ScanRules& r) {
  SplitCandidate best = no_split_candidate();
  const std::size_t len = ka.buckets * kb.buckets;
  // Per-thread buffers: a scan never waits on other tasks, so no other scan can take them over
  // midway, and nothing in them outlives the call.
  thread_local std::vector<GridCell> sums;  // all zero between calls
  // The counted cells: mean projections, gradient and hessian sums side by side, and the means
  // in order with their cells.
  thread_local std::vector<double> cell_m, cell_gh;
  thread_local std::vector<KeyedPosition> by_mean;
  // Sized before the grid is written: nothing may throw between filling and clearing it.
  grow_to(sums, len);
  grow_to(cell_m, len);
  grow_to(cell_gh, 2 * len);
  by_mean.reserve(len);
  // Per code of each feature: its term of the projection and its cell offset (a's bucket times
  // b's bucket count), so a row looks up two entries instead of computing them.
  thread_local std::vector<double> proj_a, proj_b;
  thread_local std::vector<uint32_t> cell_a, cell_b;
  const auto tables = [](const KeptFeature& k, double w, std::size_t times,
                         std::vector<double>& proj, std::vector<uint32_t>& cell) {
    grow_to(proj, k.n_bins);
    grow_to(cell, k.n_bins);
    for (std::size_t c = 0; c < k.n_bins; ++c) {
      proj[c] = w * k.x_of[c];
      cell[c] = static_cast<uint32_t>(k.bucket_of[c] * times);
    }
  };
  tables(ka, p.wa, kb.buckets, proj_a, cell_a);
  tables(kb, p.wb, 1, proj_b, cell_b);
  double miss_g = 0.0, miss_h = 0.0;
  const uint16_t* codes_a = ka.node_codes;
  const uint16_t* codes_b = kb.node_codes;
  const double* pa = proj_a.data();
  const double* pb = proj_b.data();
  const uint32_t* at_a = cell_a.data();
  const uint32_t* at_b = cell_b.data();
  GridCell* grid = sums.data();
  const std::size_t n = node_grad.size();
#if defined(VARNOLT_OBLIQUE_AVX2)
  const bool wide = avx2_kernels_enabled();
#else
  constexpr bool wide = false;
#endif
  if (wide) {
#if defined(VARNOLT_OBLIQUE_AVX2)
    const auto rows_pass = [&]<bool CheckMissing, bool SharedH>() {
      add_rows_avx2<CheckMissing, SharedH>(codes_a, codes_b, pa, pb, at_a, at_b, node_grad.data(),
                                           node_hess.data(), shared_h, n, grid, miss_g, miss_h);
    };
    if (ka.has_missing || kb.has_missing) {
      if (shared_h != nullptr) {
        rows_pass.template operator()<true, true>();
      } else {
        rows_pass.template operator()<true, false>();
      }
    } else if (shared_h != nullptr) {
      rows_pass.template operator()<false, true>();
    } else {
      rows_pass.template operator()<false, false>();
    }
#endif
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double g = node_grad[i], h = node_hess[i];
      const uint16_t ca = codes_a[i], cb = codes_b[i];
      if (ca == kMissingCode || cb == kMissingCode) {
        miss_g += g;
        miss_h += h;
        continue;
      }
      GridCell& c = grid[at_a[ca] + at_b[cb]];
      c.g += g;
      c.h += h;
      c.m += (pa[ca] + pb[cb]) * std::max(h, 1e-12);
    }
  }
  KeyRange range;
#if defined(VARNOLT_OBLIQUE_AVX2)
  const std::size_t kept_cells =
      wide ? compact_cells_avx2(grid, len, cell_m.data(), cell_gh.data(), range)
          : compact_cells(grid, len, cell_m.data(), cell_gh.data(), range);
#else
  const std::size_t kept_cells = compact_cells(grid, len, cell_m.data(), cell_gh.data(), range);
#endif
  if (kept_cells < 2) return best;
  // By mean projection, NaN last, in std::sort's order (which fixes the sums' order among equal
  // means).
  std_sort_keyed(std::span<const double>(cell_m.data(), kept_cells), range, by_mean);
  const KeyedPosition* sorted = by_mean.data();
  const float w1 = static_cast<float>(ka.scale * p.wa);
  const float w2 = static_cast<float>(kb.scale * p.wb);
  const double g_nm = r.G - miss_g, h_nm = r.H - miss_h;
  const double m0 = missing_split_penalty(r.unit, r.H, miss_h);
  // Boundary i lies after the i-th cell in order. Its left sums and the cells' means run along
  // the order; the raw gains of the placements, each from its own sums, are computed for every
  // boundary in a pass whose divisions pipeline (two in vector lanes), and the walk below only
  // decides.
  const std::size_t n_bounds = kept_cells - 1;
  thread_local std::vector<double> left_g, left_h, gains, gains_right;
  grow_to(left_g, n_bounds);
  grow_to(left_h, n_bounds);
  grow_to(gains, n_bounds);
  // Missing right differs from missing left only by the missing sums: when both are zero its
  // sums equal the first placement's up to the sign of a zero, which no gain sees.
  const bool two_placements = !(miss_g == 0.0 && miss_h == 0.0);
  if (two_placements) grow_to(gains_right, n_bounds);
  const auto sums_and_gains = [&]<bool TwoPlacements>() {
    double* const right = TwoPlacements ? gains_right.data() : nullptr;
#if defined(VARNOLT_OBLIQUE_AVX2)
    if (wide) {
      return left_sums_and_gains_avx2<TwoPlacements>(sorted, cell_gh.data(), n_bounds, r, miss_g,
                                                     miss_h, g_nm, h_nm, left_g.data(),
                                                     left_h.data(), gains.data(), right);
    }
#endif
    left_sums_and_gains<TwoPlacements>(sorted, cell_gh.data(), n_bounds, r, miss_g, miss_h, g_nm,
                                       h_nm, left_g.data(), left_h.data(), gains.data(), right);
  };
  if (two_placements) {
    sums_and_gains.template operator()<true>();
  } else {
    sums_and_gains.template operator()<false>();
  }
  // Boundary i's placements, each replacing `into` when its gain is strictly greater.
  const auto decide = [&](std::size_t i, SplitCandidate& into) {
    const double m_here = sorted[i].key, m_next = sorted[i + 1].key;
    if (!(m_next > m_here + 1e-12)) return;
    const double cG = left_g[i], cH = left_h[i];
    const float t = static_cast<float>((m_here + m_next) * 0.5 + (p.wa + p.wb));
    const auto consider = [&](double raw, double HL, double HR, bool missing_left) {
      if (!(HL >= r.min_child_weight) || !(HR >= r.min_child_weight)) return;
      const double gain = placement_gain_from(r, raw, HL, HR, m0, into.gain);
      if (!std::isfinite(gain) || !(gain > into.gain)) return;
      into = no_split_candidate(ka.feature);
      into.gain = gain;
      into.is_oblique = true;
      into.oblique_features[0] = static_cast<int32_t>(ka.feature);
      into.oblique_features[1] = static_cast<int32_t>(kb.feature);
      into.oblique_weights[0] = w1;
      into.oblique_weights[1] = w2;
      into.oblique_threshold = t;
      into.missing_goes_left = missing_left;
    };
    const double HL = miss_h + cH, HR = h_nm - cH, GL = miss_g + cG, GR = g_nm - cG;
    consider(gains[i], HL, HR, true);
    // Missing right. Without missing rows its sums equal the first placement's to the bit, so
    // its gain does too and cannot replace it.
    const double HL2 = cH, HR2 = h_nm - cH + miss_h, GL2 = cG, GR2 = g_nm - cG + miss_g;
    if (!(same_bits(HL, HL2) && same_bits(HR, HR2) && same_bits(GL, GL2) && same_bits(GR, GR2))) {
      consider(two_placements ? gains_right[i] : raw_gain(r, GL2, HL2, GR2, HR2), HL2, HR2, false);
    }
  };
  // Blocks of boundaries, each with its largest raw gain (NaN gains, which the maximum skips,
  // never count: no placement takes a NaN gain).
  constexpr std::size_t kBlock = 16;
  const std::size_t n_blocks = (n_bounds + kBlock - 1) / kBlock;
  thread_local std::vector<double> block_top;
  grow_to(block_top, n_blocks);
  std::size_t peak = 0;
  for (std::size_t k = 0; k < n_blocks; ++k) {
    const std::size_t lo = k * kBlock, hi = std::min(lo + kBlock, n_bounds);
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t i = lo; i < hi; ++i) top = gains[i] > top ? gains[i] : top;
    if (two_placements) {
      for (std::size_t i = lo; i < hi; ++i) top = gains_right[i] > top ? gains_right[i] : top;
    }
    block_top[k] = top;
    if (top > block_top[peak]) peak = k;
  }
  // A placement's gain never exceeds its raw gain (the shrink's factor is at most 1 and both
  // penalties are at least 0, and rounding keeps those bounds), and the walk keeps the first
  // placement of the largest gain. So the block of the largest raw gain is decided first: no
  // placement below the gain it reaches can be chosen, and the blocks whose raw gains all stay
  // below it are passed over (those reaching it exactly are not: an earlier equal gain wins).
  // Blocks whose placements cannot beat the best so far are passed over as before.
  double reached = -std::numeric_limits<double>::infinity();
  if (n_blocks > 1) {
    SplitCandidate at_peak = no_split_candidate();
    for (std::size_t i = peak * kBlock; i < std::min(peak * kBlock + kBlock, n_bounds); ++i) {
      decide(i, at_peak);
    }
    reached = at_peak.gain;
  }
  for (std::size_t k = 0; k < n_blocks; ++k) {
    const double top = block_top[k];
    const double bound = top > 0.0 ? top * (1.0 + 1e-15) : top;
    if (bound <= best.gain || bound < reached) continue;
    const std::size_t lo = k * kBlock, hi = std::min(lo + kBlock, n_bounds);
    for (std::size_t i = lo; i < hi; ++i) decide(i, best);
  }
  return best;
}

}  // namespace varnolt::oblique_detail
