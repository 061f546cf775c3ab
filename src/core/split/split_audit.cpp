// split_audit.cpp: half-split audits and the honest gain of a fixed split.
#include "split/split_audit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VARNOLT_AUDIT_AVX2 1
#define VARNOLT_TARGET_AVX2 __attribute__((target("avx2")))
#endif

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/node_histogram.hpp"
#include "split/scan_kernels.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// Node rows from which split_audit_oblique sorts its rows in chunks and sums them as tasks.
constexpr std::size_t kAuditTaskRows = 65536;
constexpr std::size_t kAuditChunk = 16384;

inline double second_order_loss(double v, double G, double H) {
  return G * v + 0.5 * H * (v * v);
}

// split_audit's half of a row: A when true. Depends only on the row index and the seed.
inline bool in_half_a(uint64_t seed, uint32_t r) {
  uint64_t m = seed ^ (uint64_t{r} * 0xd6e8fd9d50d51735ULL);
  m ^= m >> 33;
  m *= 0xff51afd7ed558ccdULL;
  return ((m ^ (m >> 33)) & 1u) != 0;
}

// Child and parent values fitted on one set (totals Gf, Hf; left part GL, HL); none when a side
// is lighter than min_child_weight or a value is not finite.
struct FittedValues {
  double vL, vP, vR;
};
std::optional<FittedValues> fitted_values(double Gf, double Hf, double GL, double HL, double lambda,
                                          double l1, double min_child_weight) {
  if (HL < min_child_weight) return std::nullopt;
  const double HR = Hf - HL;
  if (HR < min_child_weight) return std::nullopt;
  const double GR = Gf - GL;
  const double vL = -soft_threshold(GL, l1) / (HL + lambda);
  const double vP = -soft_threshold(Gf, l1) / (Hf + lambda);
  const double vR = -soft_threshold(GR, l1) / (HR + lambda);
  if (!std::isfinite(vL) || !std::isfinite(vP) || !std::isfinite(vR)) return std::nullopt;
  return FittedValues{vL, vP, vR};
}

// Parent loss minus children loss on an evaluation set (totals Ge, He; left part GeL, HeL).
double loss_drop(const FittedValues& v, double Ge, double He, double GeL, double HeL) {
  return second_order_loss(v.vP, Ge, He) -
         (second_order_loss(v.vL, GeL, HeL) + second_order_loss(v.vR, Ge - GeL, He - HeL));
}

// The honest gain once all four sums are known; -inf when the values cannot be fitted.
double honest_gain_from_sums(double Gf, double Hf, double GL, double HL, double Ge, double He,
                             double GeL, double HeL, double lambda, double l1,
                             double min_child_weight) {
  const auto v = fitted_values(Gf, Hf, GL, HL, lambda, l1, min_child_weight);
  return v ? loss_drop(*v, Ge, He, GeL, HeL) : -std::numeric_limits<double>::infinity();
}

// What split_audit returns for the gains (g1, g2): none unless both are finite.
std::optional<std::pair<double, double>> finite_gains(
    const std::optional<std::pair<double, double>>& gains) {
  constexpr double kMax = std::numeric_limits<double>::max();
  if (!gains) return std::nullopt;
  if (!(std::fabs(gains->first) <= kMax) || !(std::fabs(gains->second) <= kMax))
    return std::nullopt;
  return gains;
}

// Both directions of the audit over the halves A and B of the node rows.
std::optional<std::pair<double, double>> audit_halves(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, double G, double H,
    const SplitCandidate& c, double lambda, double l1, double mcw) {
  const auto [G_B, H_B] = sum_grad_hess(grad, hess, b);
  if (H_B < mcw) return std::nullopt;
  const double H_A = H - H_B;
  if (H_A < mcw) return std::nullopt;
  const double G_A = G - G_B;
  const double g1 =
      honest_split_gain(binned, grad, hess, b, a, G_B, H_B, G_A, H_A, c, lambda, l1, mcw);
  const double g2 =
      honest_split_gain(binned, grad, hess, a, b, G_A, H_A, G_B, H_B, c, lambda, l1, mcw);
  return std::make_pair(g1, g2);
}

// The audit's result from B's totals and each half's left sums (as honest_split_gain: g1 fits
// on B and measures on A, g2 the reverse).
std::optional<std::pair<double, double>> audit_from_sums(std::pair<double, double> totals_b,
                                                         std::pair<double, double> left_a,
                                                         std::pair<double, double> left_b,
                                                         double G, double H, double lambda,
                                                         double l1, double min_child_weight) {
  const auto [G_B, H_B] = totals_b;
  if (H_B < min_child_weight) return std::nullopt;
  const double H_A = H - H_B;
  if (H_A < min_child_weight) return std::nullopt;
  const double G_A = G - G_B;
  const auto [GaL, HaL] = left_a;
  const auto [GbL, HbL] = left_b;
  const double g1 = honest_gain_from_sums(G_B, H_B, GbL, HbL, G_A, H_A, GaL, HaL, lambda, l1,
                                          min_child_weight);
  const double g2 = honest_gain_from_sums(G_A, H_A, GaL, HaL, G_B, H_B, GbL, HbL, lambda, l1,
                                          min_child_weight);
  return finite_gains(std::make_pair(g1, g2));
}

// The gradients' half of sum_grad_hess over node positions, in its order (four lanes, then the
// rest): with a hessian whose sums are counts, the hessians' half is the count times it.
double sum_grad_at(std::span<const double> node_grad, const uint32_t* list, std::size_t n) {
  double g[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) g[j] += node_grad[list[i + j]];
  }
  double G = (g[0] + g[1]) + (g[2] + g[3]);
  for (; i < n; ++i) G += node_grad[list[i]];
  return G;
}

// B's totals: sum_grad_hess over B's positions, or with a shared hessian h whose sums are
// counts, the gradients alone and nb x h.
std::pair<double, double> totals_at(std::span<const double> node_grad,
                                    std::span<const double> node_hess, const uint32_t* list,
                                    std::size_t nb, const double* counted_h) {
  if (counted_h == nullptr) return sum_grad_hess(node_grad, node_hess, {list, nb});
  return {sum_grad_at(node_grad, list, nb), static_cast<double>(nb) * *counted_h};
}

// The one-pass audit sums: the left sums of both halves as chains a row (each a masked add, so
// no branch follows the coin-flip halves), and B's positions (b_list) for its totals. Counted:
// the hessian is the same for every row and its sums are counts, so it takes no chain.
template <bool Counted>
std::size_t left_sums_one_pass(std::span<const uint32_t> rows, std::span<const double> node_grad,
                               std::span<const double> node_hess, const ObliqueSides& sides,
                               double h, uint64_t seed, uint32_t* b_list,
                               std::pair<double, double>& left_a,
                               std::pair<double, double>& left_b) {
  const std::size_t n = rows.size();
  double gal = 0.0, hal = 0.0, gbl = 0.0, hbl = 0.0;
  std::size_t nal = 0, nbl = 0, nb = 0;
  // Local copies, as in the spread pass: the list store may alias anything reached through a
  // reference, which the loop would then reload for every row (3-4% of the pass).
  const ObliqueSides side = sides;
  const uint32_t* const listed = rows.data();
  const double* const grad_at = node_grad.data();
  const double* const hess_at = node_hess.data();
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t in_a = in_half_a(seed, listed[i]) ? 1 : 0;
    const uint64_t left = side.goes_left(i) ? 1 : 0;
    // All ones to keep the value, zero for +0.0.
    const uint64_t keep_a = uint64_t{0} - (in_a & left);
    const uint64_t keep_b = uint64_t{0} - ((in_a ^ 1) & left);
    const uint64_t g = std::bit_cast<uint64_t>(grad_at[i]);
    gal += std::bit_cast<double>(g & keep_a);
    gbl += std::bit_cast<double>(g & keep_b);
    if constexpr (Counted) {
      nal += in_a & left;
      nbl += (in_a ^ 1) & left;
    } else {
      const uint64_t hb = std::bit_cast<uint64_t>(hess_at[i]);
      hal += std::bit_cast<double>(hb & keep_a);
      hbl += std::bit_cast<double>(hb & keep_b);
    }
    b_list[nb] = static_cast<uint32_t>(i);
    nb += in_a ^ 1;
  }
  if constexpr (Counted) {
    hal = static_cast<double>(nal) * h;
    hbl = static_cast<double>(nbl) * h;
  }
  left_a = {gal, hal};
  left_b = {gbl, hbl};
  return nb;
}

#if defined(__SSE2__)
// left_sums_one_pass with the side test and the masked sums in vector registers: the comparison
// gives its mask there, and each half's pair of sums (A's in the low lane, B's in the high) takes
// one masked addition a row. The scalar form moved two masked values a row from integer to vector
// registers, and spent a quarter more time. Every lane adds the same terms in the same order as
// the scalar form, and counts of at most 2^32 rows are exact in doubles, so the bits are the same.
template <bool Counted>
std::size_t left_sums_one_pass_sse2(std::span<const uint32_t> rows,
                                    std::span<const double> node_grad,
                                    std::span<const double> node_hess, const ObliqueSides& sides,
                                    double h, uint64_t seed, uint32_t* b_list,
                                    std::pair<double, double>& left_a,
                                    std::pair<double, double>& left_b) {
  const std::size_t n = rows.size();
  const ObliqueSides side = sides;
  const uint32_t* const listed = rows.data();
  const double* const grad_at = node_grad.data();
  const double* const hess_at = node_hess.data();
  const __m128d w1 = _mm_set_sd(side.w1), w2 = _mm_set_sd(side.w2);
  const __m128d threshold = _mm_set_sd(side.threshold);
  const __m128d all = _mm_castsi128_pd(_mm_set1_epi64x(-1));
  const __m128d missing = side.missing_left ? all : _mm_setzero_pd();
  const __m128d b_lane = _mm_castsi128_pd(_mm_set_epi64x(-1, 0));
  const __m128d ones = _mm_set1_pd(1.0);
  __m128d grad_sums = _mm_setzero_pd(), hess_sums = _mm_setzero_pd();
  std::size_t nb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t in_a = in_half_a(seed, listed[i]) ? 1 : 0;
    const uint16_t b1 = side.codes_1[i], b2 = side.codes_2[i];
    __m128d left = missing;
    if (b1 != kMissingCode && b2 != kMissingCode) {
      // float64(w1) x b1 + float64(w2) x b2 <= threshold, as goes_left.
      const __m128d x = _mm_add_sd(_mm_mul_sd(_mm_cvtsi32_sd(_mm_setzero_pd(), b1), w1),
                                   _mm_mul_sd(_mm_cvtsi32_sd(_mm_setzero_pd(), b2), w2));
      left = _mm_cmple_sd(x, threshold);
      left = _mm_unpacklo_pd(left, left);
    }
    // All ones in A's lane for a row of A, in B's lane for a row of B, where the row goes left.
    const __m128d a = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<int64_t>(0 - in_a)));
    const __m128d keep = _mm_and_pd(left, _mm_xor_pd(_mm_unpacklo_pd(a, a), b_lane));
    grad_sums = _mm_add_pd(grad_sums, _mm_and_pd(_mm_load1_pd(grad_at + i), keep));
    if constexpr (Counted) {
      hess_sums = _mm_add_pd(hess_sums, _mm_and_pd(ones, keep));
    } else {
      hess_sums = _mm_add_pd(hess_sums, _mm_and_pd(_mm_load1_pd(hess_at + i), keep));
    }
    b_list[nb] = static_cast<uint32_t>(i);
    nb += in_a ^ 1;
  }
  double g[2], hs[2];
  _mm_storeu_pd(g, grad_sums);
  _mm_storeu_pd(hs, hess_sums);
  if constexpr (Counted) {
    hs[0] *= h;
    hs[1] *= h;
  }
  left_a = {g[0], hs[0]};
  left_b = {g[1], hs[1]};
  return nb;
}
#endif

#if defined(VARNOLT_AUDIT_AVX2)
// ObliqueSides::goes_left of four node positions at once, as all-ones lanes for the rows going
// left: each lane makes the scalar test's own multiplications, addition and comparison (no fused
// multiply-add), so it decides what the scalar test decides for its row.
struct SideLaneConstants {
  __m256d w1, w2, threshold, missing;
  __m128i missing_code;
};

VARNOLT_TARGET_AVX2 inline SideLaneConstants side_lane_constants(const ObliqueSides& side) {
  SideLaneConstants k;
  k.w1 = _mm256_set1_pd(side.w1);
  k.w2 = _mm256_set1_pd(side.w2);
  k.threshold = _mm256_set1_pd(side.threshold);
  k.missing = _mm256_castsi256_pd(_mm256_set1_epi64x(side.missing_left ? -1 : 0));
  k.missing_code = _mm_set1_epi32(kMissingCode);
  return k;
}

// Positions i .. i + 3.
VARNOLT_TARGET_AVX2 inline __m256d side_lanes(const uint16_t* codes_1, const uint16_t* codes_2,
                                              std::size_t i, const SideLaneConstants& k) {
  const __m128i b1 =
      _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes_1 + i)));
  const __m128i b2 =
      _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes_2 + i)));
  const __m128i miss =
      _mm_or_si128(_mm_cmpeq_epi32(b1, k.missing_code), _mm_cmpeq_epi32(b2, k.missing_code));
  const __m256d x = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(b1), k.w1),
                                  _mm256_mul_pd(_mm256_cvtepi32_pd(b2), k.w2));
  return _mm256_blendv_pd(_mm256_cmp_pd(x, k.threshold, _CMP_LE_OQ), k.missing,
                          _mm256_castsi256_pd(_mm256_cvtepi32_epi64(miss)));
}

// in_half_a and the side of four node positions at once. The row hash's 64-bit products are
// built from 32-bit ones (AVX2 has no 64-bit multiply).
struct AuditLaneConstants {
  __m256i seed, c1_lo, c1_hi, c2_lo, c2_hi, one;
  SideLaneConstants side;
};

VARNOLT_TARGET_AVX2 inline AuditLaneConstants audit_lane_constants(const ObliqueSides& side,
                                                                  uint64_t seed) {
  constexpr uint64_t kC1 = 0xd6e8fd9d50d51735ULL, kC2 = 0xff51afd7ed558ccdULL;
  AuditLaneConstants k;
  k.seed = _mm256_set1_epi64x(static_cast<long long>(seed));
  k.c1_lo = _mm256_set1_epi64x(static_cast<long long>(kC1 & 0xffffffffULL));
  k.c1_hi = _mm256_set1_epi64x(static_cast<long long>(kC1 >> 32));
  k.c2_lo = _mm256_set1_epi64x(static_cast<long long>(kC2 & 0xffffffffULL));
  k.c2_hi = _mm256_set1_epi64x(static_cast<long long>(kC2 >> 32));
  k.one = _mm256_set1_epi64x(1);
  k.side = side_lane_constants(side);
  return k;
}

// Positions i .. i + 3: in_a all ones for a row of half A, left all ones for a row going left.
VARNOLT_TARGET_AVX2 inline void audit_lanes(const uint32_t* listed, const uint16_t* codes_1,
                                            const uint16_t* codes_2, std::size_t i,
                                            const AuditLaneConstants& k, __m256d& in_a,
                                            __m256d& left) {
  const __m256i r =
      _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(listed + i)));
  // seed ^ r x C1: r fits in 32 bits, so the product is r x lo(C1) + (r x hi(C1)) << 32.
  __m256i m = _mm256_add_epi64(_mm256_mul_epu32(r, k.c1_lo),
                               _mm256_slli_epi64(_mm256_mul_epu32(r, k.c1_hi), 32));
  m = _mm256_xor_si256(m, k.seed);
  m = _mm256_xor_si256(m, _mm256_srli_epi64(m, 33));
  // m x C2 modulo 2^64: lo x lo + (hi x lo + lo x hi) << 32.
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(m, 32), k.c2_lo),
                                         _mm256_mul_epu32(m, k.c2_hi));
  m = _mm256_add_epi64(_mm256_mul_epu32(m, k.c2_lo), _mm256_slli_epi64(cross, 32));
  const __m256i bit = _mm256_and_si256(_mm256_xor_si256(m, _mm256_srli_epi64(m, 33)), k.one);
  in_a = _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_setzero_si256(), bit));
  left = side_lanes(codes_1, codes_2, i, k.side);
}

// How many of four lanes are all ones.
VARNOLT_TARGET_AVX2 inline uint64_t lane_count(__m256d mask) {
  return static_cast<uint64_t>(std::popcount(static_cast<unsigned>(_mm256_movemask_pd(mask))));
}

// oblique_side_flags in vector lanes over the whole fours of [lo, hi): each four positions'
// sides leave as four bytes at once. Returns how many go left; `i` ends where the fours do.
VARNOLT_TARGET_AVX2 std::size_t side_flags_avx2(const ObliqueSides& side, std::size_t lo,
                                                std::size_t hi, uint8_t* flags, std::size_t& i) {
  const SideLaneConstants k = side_lane_constants(side);
  std::size_t left = 0;
  for (i = lo; i + 4 <= hi; i += 4) {
    const unsigned bits =
        static_cast<unsigned>(_mm256_movemask_pd(side_lanes(side.codes_1, side.codes_2, i, k)));
    // Bit j of the mask to byte j (each 0 or 1).
    const uint32_t bytes = (bits & 1u) | ((bits & 2u) << 7) | ((bits & 4u) << 14) |
                           ((bits & 8u) << 21);
    std::memcpy(flags + i, &bytes, sizeof(bytes));
    left += static_cast<std::size_t>(std::popcount(bits));
  }
  return left;
}

// Adds the four rows' (A, B) pairs to the pair of sums s in row order, as four of the SSE2
// pass's additions.
VARNOLT_TARGET_AVX2 inline __m128d add_pairs_in_order(__m128d s, __m256d a, __m256d b) {
  const __m256d even = _mm256_unpacklo_pd(a, b);  // rows 0 and 2
  const __m256d odd = _mm256_unpackhi_pd(a, b);   // rows 1 and 3
  s = _mm_add_pd(s, _mm256_castpd256_pd128(even));
  s = _mm_add_pd(s, _mm256_castpd256_pd128(odd));
  s = _mm_add_pd(s, _mm256_extractf128_pd(even, 1));
  return _mm_add_pd(s, _mm256_extractf128_pd(odd, 1));
}

// left_sums_one_pass_sse2 with the row hash and the side of four rows at a time in vector lanes:
// the SSE2 pass spent about 17 cycles a row on their scalar instructions, while its chain of
// additions needs only the latency of one a row. The chains add the same terms in the same
// order; with Counted the hessian's sums are the counts of kept rows, exact either way.
template <bool Counted>
VARNOLT_TARGET_AVX2 std::size_t left_sums_one_pass_avx2(
    std::span<const uint32_t> rows, std::span<const double> node_grad,
    std::span<const double> node_hess, const ObliqueSides& sides, double h, uint64_t seed,
    uint32_t* b_list, std::pair<double, double>& left_a, std::pair<double, double>& left_b) {
  const std::size_t n = rows.size();
  const ObliqueSides side = sides;
  const uint32_t* const listed = rows.data();
  const double* const grad_at = node_grad.data();
  const double* const hess_at = node_hess.data();
  const AuditLaneConstants k = audit_lane_constants(side, seed);
  __m128d grad_sums = _mm_setzero_pd(), hess_sums = _mm_setzero_pd();
  uint64_t kept_a = 0, kept_b = 0;
  std::size_t nb = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d in_a, left;
    audit_lanes(listed, side.codes_1, side.codes_2, i, k, in_a, left);
    const __m256d keep_a = _mm256_and_pd(left, in_a);
    const __m256d keep_b = _mm256_andnot_pd(in_a, left);
    const __m256d g = _mm256_loadu_pd(grad_at + i);
    grad_sums = add_pairs_in_order(grad_sums, _mm256_and_pd(g, keep_a), _mm256_and_pd(g, keep_b));
    if constexpr (Counted) {
      kept_a += lane_count(keep_a);
      kept_b += lane_count(keep_b);
    } else {
      const __m256d hv = _mm256_loadu_pd(hess_at + i);
      hess_sums =
          add_pairs_in_order(hess_sums, _mm256_and_pd(hv, keep_a), _mm256_and_pd(hv, keep_b));
    }
    const unsigned in_b = ~static_cast<unsigned>(_mm256_movemask_pd(in_a));
    const uint32_t at = static_cast<uint32_t>(i);
    b_list[nb] = at;
    nb += in_b & 1u;
    b_list[nb] = at + 1;
    nb += (in_b >> 1) & 1u;
    b_list[nb] = at + 2;
    nb += (in_b >> 2) & 1u;
    b_list[nb] = at + 3;
    nb += (in_b >> 3) & 1u;
  }
  // The last rows one at a time, as the SSE2 pass takes them.
  const __m128d b_lane = _mm_castsi128_pd(_mm_set_epi64x(-1, 0));
  for (; i < n; ++i) {
    const bool a_row = in_half_a(seed, listed[i]);
    const bool goes_left = side.goes_left(i);
    const __m128d keep = _mm_and_pd(
        goes_left ? _mm_castsi128_pd(_mm_set1_epi64x(-1)) : _mm_setzero_pd(),
        _mm_xor_pd(a_row ? _mm_castsi128_pd(_mm_set1_epi64x(-1)) : _mm_setzero_pd(), b_lane));
    grad_sums = _mm_add_pd(grad_sums, _mm_and_pd(_mm_load1_pd(grad_at + i), keep));
    if constexpr (Counted) {
      kept_a += a_row && goes_left ? 1 : 0;
      kept_b += !a_row && goes_left ? 1 : 0;
    } else {
      hess_sums = _mm_add_pd(hess_sums, _mm_and_pd(_mm_load1_pd(hess_at + i), keep));
    }
    b_list[nb] = static_cast<uint32_t>(i);
    nb += a_row ? 0 : 1;
  }
  double g[2], hs[2];
  _mm_storeu_pd(g, grad_sums);
  _mm_storeu_pd(hs, hess_sums);
  if constexpr (Counted) {
    hs[0] = static_cast<double>(kept_a) * h;
    hs[1] = static_cast<double>(kept_b) * h;
  }
  left_a = {g[0], hs[0]};
  left_b = {g[1], hs[1]};
  return nb;
}

// The whole fours of one chunk [lo, hi) of the spread audit's listing (see split_audit_oblique),
// with the rows' halves and sides taken in vector lanes. Moves the three lists' ends on; `i`
// ends where the fours do.
VARNOLT_TARGET_AVX2 void list_chunk_avx2(const uint32_t* listed, const ObliqueSides& side,
                                         uint64_t seed, std::size_t lo, std::size_t hi,
                                         uint32_t* b_out, uint32_t* left_out, std::size_t& ib,
                                         std::size_t& ial, std::size_t& ibl, std::size_t& i) {
  const AuditLaneConstants k = audit_lane_constants(side, seed);
  std::size_t b = ib, al = ial, bl = ibl;
  const auto put = [&](std::size_t at, unsigned in_a, unsigned left) {
    const uint32_t pos = static_cast<uint32_t>(at);
    b_out[b] = pos;
    left_out[al] = pos;
    left_out[bl - 1] = pos;
    b += in_a ^ 1u;
    al += in_a & left;
    bl -= (in_a ^ 1u) & left;
  };
  for (i = lo; i + 4 <= hi; i += 4) {
    __m256d in_a, left;
    audit_lanes(listed, side.codes_1, side.codes_2, i, k, in_a, left);
    const unsigned a_bits = static_cast<unsigned>(_mm256_movemask_pd(in_a));
    const unsigned l_bits = static_cast<unsigned>(_mm256_movemask_pd(left));
    for (unsigned j = 0; j < 4; ++j) put(i + j, (a_bits >> j) & 1u, (l_bits >> j) & 1u);
  }
  ib = b;
  ial = al;
  ibl = bl;
}
#endif

// The position lists of one chunk [lo, hi) of the spread audit: B's positions at lo on in its
// list, the left rows of A at lo on and the left rows of B from hi - 1 down in the other.
struct ListPieces {
  std::size_t lo = 0, hi = 0;
  std::size_t b = 0, a_left = 0, b_left = 0;
};

// The left sums of A (FromBack false) or B over the chunks' pieces, in node order; with a hessian
// whose sums are counts, the count times it.
template <bool FromBack>
std::pair<double, double> piece_left_sums(std::span<const double> node_grad,
                                          std::span<const double> node_hess,
                                          const uint32_t* lists,
                                          const std::vector<ListPieces>& pieces,
                                          const double* counted_h) {
  double g = 0.0, h = 0.0;
  std::size_t count = 0;
  for (const ListPieces& p : pieces) {
    const std::size_t len = FromBack ? p.b_left : p.a_left;
    const auto at = [&](std::size_t j) { return FromBack ? lists[p.hi - 1 - j] : lists[p.lo + j]; };
    if (counted_h != nullptr) {
      for (std::size_t j = 0; j < len; ++j) g += node_grad[at(j)];
    } else {
      for (std::size_t j = 0; j < len; ++j) {
        g += node_grad[at(j)];
        h += node_hess[at(j)];
      }
    }
    count += len;
  }
  if (counted_h != nullptr) h = static_cast<double>(count) * *counted_h;
  return {g, h};
}

// B's totals over the chunks' pieces of b_list (nb positions in all), in sum_grad_hess's order:
// item j of the whole list into lane j % 4, the last nb % 4 items after the lanes; with a hessian
// whose sums are counts, the gradients alone and nb x h.
std::pair<double, double> piece_totals(std::span<const double> node_grad,
                                       std::span<const double> node_hess, const uint32_t* b_list,
                                       const std::vector<ListPieces>& pieces, std::size_t nb,
                                       const double* counted_h) {
  const bool with_hess = counted_h == nullptr;
  double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0, h0 = 0.0, h1 = 0.0, h2 = 0.0, h3 = 0.0;
  const auto into_lane = [&](std::size_t lane, uint32_t at) {
    const double g = node_grad[at];
    const double h = with_hess ? node_hess[at] : 0.0;
    switch (lane) {
      case 0:
        g0 += g;
        h0 += h;
        break;
      case 1:
        g1 += g;
        h1 += h;
        break;
      case 2:
        g2 += g;
        h2 += h;
        break;
      default:
        g3 += g;
        h3 += h;
        break;
    }
  };
  const std::size_t in_lanes = nb - nb % 4;
  uint32_t tail[3] = {};
  std::size_t j = 0;  // items of the whole list taken so far
  for (const ListPieces& p : pieces) {
    const uint32_t* const list = b_list + p.lo;
    std::size_t t = 0;
    for (; t < p.b && j % 4 != 0 && j < in_lanes; ++t, ++j) into_lane(j % 4, list[t]);
    if (with_hess) {
      for (; t + 4 <= p.b && j + 4 <= in_lanes; t += 4, j += 4) {
        g0 += node_grad[list[t]];
        h0 += node_hess[list[t]];
        g1 += node_grad[list[t + 1]];
        h1 += node_hess[list[t + 1]];
        g2 += node_grad[list[t + 2]];
        h2 += node_hess[list[t + 2]];
        g3 += node_grad[list[t + 3]];
        h3 += node_hess[list[t + 3]];
      }
    } else {
      for (; t + 4 <= p.b && j + 4 <= in_lanes; t += 4, j += 4) {
        g0 += node_grad[list[t]];
        g1 += node_grad[list[t + 1]];
        g2 += node_grad[list[t + 2]];
        g3 += node_grad[list[t + 3]];
      }
    }
    for (; t < p.b && j < in_lanes; ++t, ++j) into_lane(j % 4, list[t]);
    for (; t < p.b; ++t, ++j) tail[j - in_lanes] = list[t];
  }
  double G = (g0 + g1) + (g2 + g3);
  double H = (h0 + h1) + (h2 + h3);
  for (std::size_t q = 0; q < nb - in_lanes; ++q) {
    G += node_grad[tail[q]];
    if (with_hess) H += node_hess[tail[q]];
  }
  if (!with_hess) H = static_cast<double>(nb) * *counted_h;
  return {G, H};
}

}  // namespace

std::optional<std::pair<double, double>> split_audit(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, const SplitCandidate& candidate,
    double lambda, double l1, double min_child_weight, uint64_t seed) {
  if (rows.size() < 64) return std::nullopt;
  std::vector<uint32_t> a, b;
  a.reserve(rows.size() / 2 + 1);
  b.reserve(rows.size() / 2 + 1);
  for (const uint32_t r : rows) (in_half_a(seed, r) ? a : b).push_back(r);
  if (a.size() < 24 || b.size() < 24) return std::nullopt;
  return finite_gains(
      audit_halves(binned, grad, hess, a, b, G, H, candidate, lambda, l1, min_child_weight));
}

std::optional<std::pair<double, double>> split_audit_oblique(
    std::span<const uint32_t> rows, std::span<const double> node_grad,
    std::span<const double> node_hess, const ObliqueSides& sides, double G, double H,
    double lambda, double l1, double min_child_weight, uint64_t seed, const double* shared_hess) {
  const std::size_t n = rows.size();
  VARNOLT_CHECK(node_grad.size() == n && node_hess.size() == n,
                "split_audit_oblique: per-row inputs differ in length from the rows");
  if (n < 64) return std::nullopt;
  // A hessian every row shares, when each of the sums below (at most n of its copies) is exactly
  // the count times it: those sums are then taken as counts.
  const double* counted_h =
      shared_hess != nullptr && sums_are_multiples(*shared_hess, n) ? shared_hess : nullptr;
  // The sums split_audit takes over its halves, here over positions in the node list (which keep
  // its order): B's totals over B, and the left rows' sums of each half. Those two add only the
  // left rows, in order; adding +0.0 for a right row instead changes no partial sum (they start at
  // +0.0, and a sum of them never becomes -0.0), so either form has the same bits.
  // Scratch blocks, not zero-filled vectors: every slot read below is written first, and large
  // nodes reuse warm pages instead of faulting fresh ones at every call.
  const ScratchBlock b_store(n * sizeof(uint32_t));
  uint32_t* const b_list = b_store.as<uint32_t>();
  std::size_t nb = 0;
  std::pair<double, double> left_a, left_b;
  // Large nodes lie on the tree's critical path while most of the pool waits: their rows are
  // listed in chunks, and the three sums run as tasks, each in its own order. Smaller nodes take
  // all but B's totals in one pass.
  if (n >= kAuditTaskRows && current_num_threads() > 1) {
    // Each chunk [lo, hi) lists its rows in its own slots: B's positions in b_list from lo on,
    // its left rows in A in left_lists from lo on and its left rows in B from hi - 1 down (the
    // two hold at most the chunk's rows together). Every row is written to the next slot of all
    // three and kept by the ones it belongs to (a coin-flip branch per row would mispredict half
    // the time); each write is the row's own position into a slot no list holds yet. Read piece
    // by piece in chunk order, each list is in node order, as a serial pass would list it.
    const std::size_t chunks = chunk_count(n, kAuditChunk);
    std::vector<ListPieces> pieces(chunks);
    const ScratchBlock left_store(n * sizeof(uint32_t));
    uint32_t* const left_lists = left_store.as<uint32_t>();
    for_each_chunk(n, kAuditChunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
      // Local copies: the list stores may alias anything reached through a reference, which the
      // loop would then reload for every row.
      const ObliqueSides side = sides;
      const uint32_t* const listed = rows.data();
      const uint64_t key = seed;
      uint32_t* const b_out = b_list;
      uint32_t* const left_out = left_lists;
      std::size_t ib = lo, ial = lo, ibl = hi, i = lo;
#if defined(VARNOLT_AUDIT_AVX2)
      if (avx2_kernels_enabled()) {
        list_chunk_avx2(listed, side, key, lo, hi, b_out, left_out, ib, ial, ibl, i);
      }
#endif
      for (; i < hi; ++i) {
        const std::size_t in_a = in_half_a(key, listed[i]) ? 1 : 0;
        const std::size_t left = side.goes_left(i) ? 1 : 0;
        const uint32_t at = static_cast<uint32_t>(i);
        b_out[ib] = at;
        left_out[ial] = at;
        left_out[ibl - 1] = at;
        ib += in_a ^ 1;
        ial += in_a & left;
        ibl -= (in_a ^ 1) & left;
      }
      pieces[k] = ListPieces{lo, hi, ib - lo, ial - lo, hi - ibl};
    });
    for (const ListPieces& p : pieces) nb += p.b;
    if (n - nb < 24 || nb < 24) return std::nullopt;
    std::pair<double, double> totals_b;
    join([&] { totals_b = piece_totals(node_grad, node_hess, b_list, pieces, nb, counted_h); },
         [&] {
           join([&] { left_a = piece_left_sums<false>(node_grad, node_hess, left_lists, pieces,
                                                      counted_h); },
                [&] { left_b = piece_left_sums<true>(node_grad, node_hess, left_lists, pieces,
                                                     counted_h); });
         });
    return audit_from_sums(totals_b, left_a, left_b, G, H, lambda, l1, min_child_weight);
  }
  // The widest form this processor runs.
  const auto one_pass = [&]<bool Counted>(double h) {
#if defined(VARNOLT_AUDIT_AVX2)
    if (avx2_kernels_enabled()) {
      return left_sums_one_pass_avx2<Counted>(rows, node_grad, node_hess, sides, h, seed, b_list,
                                              left_a, left_b);
    }
#endif
#if defined(__SSE2__)
    return left_sums_one_pass_sse2<Counted>(rows, node_grad, node_hess, sides, h, seed, b_list,
                                            left_a, left_b);
#else
    return left_sums_one_pass<Counted>(rows, node_grad, node_hess, sides, h, seed, b_list, left_a,
                                       left_b);
#endif
  };
  nb = counted_h != nullptr ? one_pass.template operator()<true>(*counted_h)
                            : one_pass.template operator()<false>(0.0);
  if (n - nb < 24 || nb < 24) return std::nullopt;
  return audit_from_sums(totals_at(node_grad, node_hess, b_list, nb, counted_h), left_a, left_b,
                         G, H, lambda, l1, min_child_weight);
}

std::size_t oblique_side_flags(const ObliqueSides& sides, std::size_t lo, std::size_t hi,
                               uint8_t* flags) {
  std::size_t left = 0, i = lo;
#if defined(VARNOLT_AUDIT_AVX2)
  if (avx2_kernels_enabled()) left = side_flags_avx2(sides, lo, hi, flags, i);
#endif
  const ObliqueSides side = sides;
  for (; i < hi; ++i) {
    const uint8_t l = side.goes_left(i) ? 1 : 0;
    flags[i] = l;
    left += l;
  }
  return left;
}

AuditSum split_audit_sum(const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows, double G,
                         double H, const SplitCandidate& candidate, double lambda, double l1,
                         double min_child_weight, uint64_t k0, uint64_t k1, uint64_t k2) {
  if (rows.size() < 48) return {};
  const uint64_t key = k0 ^ (k1 * 0xbf58476d1ce4e5b9ULL) ^ (k2 * 0x9e3779b97f4a7c15ULL);
  std::vector<uint32_t> a, b;
  a.reserve(rows.size() / 2 + 1);
  b.reserve(rows.size() / 2 + 1);
  for (const uint32_t r : rows) {
    const uint64_t m = uint64_t{r} * 0xd6e8fd9d50d51735ULL + key;
    ((m >> 63) ? a : b).push_back(r);
  }
  if (a.size() < 16 || b.size() < 16) return {};
  const auto gains =
      audit_halves(binned, grad, hess, a, b, G, H, candidate, lambda, l1, min_child_weight);
  if (!gains) return {};
  return {std::isfinite(gains->first) && std::isfinite(gains->second),
          gains->first + gains->second};
}

double honest_split_gain(const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> fit_rows,
                         std::span<const uint32_t> eval_rows, double G_fit, double H_fit,
                         double G_eval, double H_eval, const SplitCandidate& candidate,
                         double lambda, double l1, double min_child_weight) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  if (eval_rows.empty() || H_fit < min_child_weight) return kNone;
  const std::size_t limit = std::min(grad.size(), hess.size());
  const CandidateRouter route(candidate, binned);
  const auto left_sums = [&](std::span<const uint32_t> rows) {
    double g = 0.0, h = 0.0;
    for (const uint32_t r : rows) {
      VARNOLT_CHECK(r < limit, "honest_split_gain: row beyond the gradient vectors");
      if (route.goes_left(r)) {
        g += grad[r];
        h += hess[r];
      }
    }
    return std::pair<double, double>{g, h};
  };
  const auto [GL, HL] = left_sums(fit_rows);
  const auto v = fitted_values(G_fit, H_fit, GL, HL, lambda, l1, min_child_weight);
  if (!v) return kNone;
  const auto [GeL, HeL] = left_sums(eval_rows);
  return loss_drop(*v, G_eval, H_eval, GeL, HeL);
}

}  // namespace varnolt
