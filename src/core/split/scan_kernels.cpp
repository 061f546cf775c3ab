// scan_kernels.cpp: SSE2 and AVX2 forms of the threshold scan's kernels and the choice between
// them.
#include "split/scan_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "split/split_gain.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VARNOLT_SCAN_AVX2 1
// This attribute lets each AVX2 function be compiled for AVX2 on its own while the rest of the
// file keeps the build's baseline, so those functions may only be called after wide() has
// confirmed the processor supports AVX2.
#define VARNOLT_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace varnolt {

namespace {

// NaN marks a boundary that fails the child-weight or monotone test, and -inf is the starting
// maximum, which a caller sees when no score is finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The scalar forms, which also finish the vector loops' last entries.

uint64_t occupied_tail(const double* g, const double* h, std::size_t j, std::size_t len,
                       uint64_t bits) {
  // Callers keep len at or below 64, since shifting a 64-bit value by 64 or more is undefined;
  // each bin's bit lands at its own index j.
  for (; j < len; ++j) bits |= static_cast<uint64_t>(g[j] != 0.0 || h[j] != 0.0) << j;
  return bits;
}

// The side that takes the missing rows is a template argument, so the per-boundary choice of sums
// is made at compile time rather than tested on every boundary.
template <bool kMissingLeft>
bool gains_tail(const PlainGainRules& r, const double* bg, const double* bh, std::size_t j,
                std::size_t k, double* gain, bool finite) {
  for (; j < k; ++j) {
    // Missing rows join the left side in one direction and the right side in the other.
    const double gl = kMissingLeft ? bg[j] + r.Gm : bg[j];
    const double hl = kMissingLeft ? bh[j] + r.Hm : bh[j];
    // Example: with Gn = 10, Gm = 2 and bg[j] = 4, missing-left gives gl = 6 and gr = 6, while
    // missing-right gives gl = 4 and gr = 8.
    const double gr = kMissingLeft ? r.Gn - bg[j] : r.Gn - bg[j] + r.Gm;
    const double hr = kMissingLeft ? r.Hn - bh[j] : r.Hn - bh[j] + r.Hm;
    double g = 0.5 * (gl * gl / (hl + r.lambda) + gr * gr / (hr + r.lambda) - r.parent) - r.gamma;
    g -= r.missing_penalty;
    // Written as in evaluate_split, so that a NaN hessian sum fails like an infeasible one.
    gain[j] = hl >= r.mcw && hr >= r.mcw ? g : kNaN;
    // finite arrives from the vector loop, so the returned flag covers the vector entries and the
    // tail entries together.
    finite = finite && std::isfinite(gain[j]);
  }
  return finite;
}

// A bounded node's gains, in evaluate_split's operations and order.
template <bool kMissingLeft>
bool bounded_gains(const PlainGainRules& r, const double* bg, const double* bh, std::size_t k,
                   double* gain) {
  // Rebuilding the bounds from lo and hi lets the children's values be clamped with the same
  // ValueBounds::clamp that the bounded gain terms receive.
  const ValueBounds b{r.lo, r.hi};
  bool finite = true;
  for (std::size_t j = 0; j < k; ++j) {
    const double gl = kMissingLeft ? bg[j] + r.Gm : bg[j];
    const double hl = kMissingLeft ? bh[j] + r.Hm : bh[j];
    const double gr = kMissingLeft ? r.Gn - bg[j] : r.Gn - bg[j] + r.Gm;
    const double hr = kMissingLeft ? r.Hn - bh[j] : r.Hn - bh[j] + r.Hm;
    // The negated >= tests send a NaN hessian sum down the infeasible path, just as a sum below
    // the child weight goes.
    if (!(hl >= r.mcw) || !(hr >= r.mcw)) {
      gain[j] = kNaN;
      finite = false;
      continue;
    }
    if (r.monotone != 0) {
      const double vl = b.clamp(-gl / (hl + r.lambda));
      const double vr = b.clamp(-gr / (hr + r.lambda));
      // A positive constraint needs the clamped right value to be at least the left one, and a
      // negative constraint needs the reverse; writing the test negated means a NaN value also
      // fails.
      if (r.monotone > 0 ? !(vr >= vl) : !(vl >= vr)) {
        gain[j] = kNaN;
        finite = false;
        continue;
      }
    }
    // Unlike the plain form, each side's term comes from bounded_value_term applied to that side's
    // gradient sum and shifted hessian under the node bounds, and the parent term in the rules is
    // the clamped one.
    double g = 0.5 * (bounded_value_term(gl, hl + r.lambda, b) +
                      bounded_value_term(gr, hr + r.lambda, b) - r.parent) -
               r.gamma;
    g -= r.missing_penalty;
    gain[j] = g;
    finite = finite && std::isfinite(g);
  }
  return finite;
}

// Only boundaries with a successor get a score, so score[k - 1] is never written, and for k of 0
// or 1 nothing is written and top comes back unchanged.
double scores_tail(const double* gain, std::size_t j, std::size_t k, double* score, double top) {
  for (; j + 1 < k; ++j) {
    score[j] = settle_boundary_score(gain[j], true, gain[j + 1]);
    // A non-finite score is still stored but never raises top.
    if (std::isfinite(score[j])) top = std::max(top, score[j]);
  }
  return top;
}

// The SSE2 forms (two lanes).

uint64_t occupied_sse2(const double* g, const double* h, std::size_t len) {
  uint64_t bits = 0;
  std::size_t j = 0;
#if defined(__SSE2__)
  // cmpneq is true for unordered operands, as the scalar != is.
  const __m128d zero = _mm_setzero_pd();
  // The loop handles two bins per step, and an odd last bin is left for occupied_tail.
  for (; j + 2 <= len; j += 2) {
    const __m128d nz = _mm_or_pd(_mm_cmpneq_pd(_mm_loadu_pd(g + j), zero),
                                 _mm_cmpneq_pd(_mm_loadu_pd(h + j), zero));
    // movemask gives lane 0's flag as bit 0 and lane 1's as bit 1, and the shift by j places both
    // at the bins' own indices.
    bits |= static_cast<uint64_t>(_mm_movemask_pd(nz)) << j;
  }
#endif
  return occupied_tail(g, h, j, len, bits);
}

template <bool kMissingLeft>
bool gains_sse2(const PlainGainRules& r, const double* bg, const double* bh, std::size_t k,
                double* out) {
  std::size_t j = 0;
  bool finite = true;
#if defined(__SSE2__)
  const __m128d Gm = _mm_set1_pd(r.Gm), Hm = _mm_set1_pd(r.Hm);
  const __m128d Gn = _mm_set1_pd(r.Gn), Hn = _mm_set1_pd(r.Hn);
  const __m128d lambda = _mm_set1_pd(r.lambda), parent = _mm_set1_pd(r.parent);
  const __m128d half = _mm_set1_pd(0.5), gamma = _mm_set1_pd(r.gamma);
  const __m128d penalty = _mm_set1_pd(r.missing_penalty), mcw = _mm_set1_pd(r.mcw);
  const __m128d nan = _mm_set1_pd(kNaN);
  // Clearing the sign bit gives |gain|, which the finiteness test below compares against the
  // largest double.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d largest = _mm_set1_pd(std::numeric_limits<double>::max());
  // When k is below 2 the loop never runs, this mask stays all ones, and the scalar tail alone
  // decides finiteness.
  __m128d all_finite = _mm_castsi128_pd(_mm_set1_epi64x(-1));
  for (; j + 2 <= k; j += 2) {
    const __m128d g = _mm_loadu_pd(bg + j), h = _mm_loadu_pd(bh + j);
    const __m128d gl = kMissingLeft ? _mm_add_pd(g, Gm) : g;
    const __m128d hl = kMissingLeft ? _mm_add_pd(h, Hm) : h;
    const __m128d gr = kMissingLeft ? _mm_sub_pd(Gn, g) : _mm_add_pd(_mm_sub_pd(Gn, g), Gm);
    const __m128d hr = kMissingLeft ? _mm_sub_pd(Hn, h) : _mm_add_pd(_mm_sub_pd(Hn, h), Hm);
    const __m128d left = _mm_div_pd(_mm_mul_pd(gl, gl), _mm_add_pd(hl, lambda));
    const __m128d right = _mm_div_pd(_mm_mul_pd(gr, gr), _mm_add_pd(hr, lambda));
    __m128d gain = _mm_sub_pd(_mm_add_pd(left, right), parent);
    gain = _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(half, gain), gamma), penalty);
    // Ordered compares: a NaN hessian sum fails like an infeasible one.
    const __m128d feasible = _mm_and_pd(_mm_cmpge_pd(hl, mcw), _mm_cmpge_pd(hr, mcw));
    // This bitwise blend keeps the gain in feasible lanes and puts NaN in the others, which stands
    // in for the scalar ?: form.
    gain = _mm_or_pd(_mm_and_pd(feasible, gain), _mm_andnot_pd(feasible, nan));
    _mm_storeu_pd(out + j, gain);
    // |g| <= max fails for infinities and NaN alike.
    all_finite = _mm_and_pd(all_finite, _mm_cmple_pd(_mm_and_pd(gain, magnitude), largest));
  }
  // A value of 3 means both lanes stayed finite in every iteration.
  finite = _mm_movemask_pd(all_finite) == 3;
#endif
  return gains_tail<kMissingLeft>(r, bg, bh, j, k, out, finite);
}

double scores_sse2(const double* gain, std::size_t k, double* score) {
  std::size_t j = 0;
  double top = kNegInf;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  const __m128d three_quarters = _mm_set1_pd(0.75), quarter = _mm_set1_pd(0.25);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d largest = _mm_set1_pd(std::numeric_limits<double>::max());
  const __m128d neg_inf = _mm_set1_pd(kNegInf);
  __m128d tops = neg_inf;
  // Each step reads gain[j + 2] through next, so the bound is j + 3 <= k, and the last scored
  // boundary, k - 2, may fall to scores_tail.
  for (; j + 3 <= k; j += 2) {
    const __m128d g = _mm_loadu_pd(gain + j), next = _mm_loadu_pd(gain + j + 1);
    // The score rules, applied per lane: a gain at or below zero is kept as it is; a positive gain
    // becomes 0.75 g, plus 0.25 min(g, next) when next is positive. For example, g = 4 and next =
    // 2 give 3.5, while g = 4 and next = -1 give 3.
    const __m128d alone = _mm_mul_pd(three_quarters, g);
    // minpd(next, g) is (next < g ? next : g), which is std::min(g, next).
    const __m128d shared = _mm_add_pd(alone, _mm_mul_pd(quarter, _mm_min_pd(next, g)));
    const __m128d next_positive = _mm_cmpgt_pd(next, zero);
    const __m128d positive =
        _mm_or_pd(_mm_and_pd(next_positive, shared), _mm_andnot_pd(next_positive, alone));
    // A NaN gain fails this ordered compare, so it takes the positive branch, where 0.75 x NaN
    // makes the stored score NaN.
    const __m128d not_positive = _mm_cmple_pd(g, zero);
    const __m128d s = _mm_or_pd(_mm_and_pd(not_positive, g), _mm_andnot_pd(not_positive, positive));
    _mm_storeu_pd(score + j, s);
    // Non-finite scores never compete: -inf in their place (maxpd never sees a NaN).
    const __m128d finite = _mm_cmple_pd(_mm_and_pd(s, magnitude), largest);
    tops = _mm_max_pd(tops, _mm_or_pd(_mm_and_pd(finite, s), _mm_andnot_pd(finite, neg_inf)));
  }
  double lanes[2];
  _mm_storeu_pd(lanes, tops);
  // Reducing the two lanes gives the vector part's maximum, and the tail then folds in the
  // remaining boundaries; without SSE2, top stays -inf and the tail scores every boundary.
  top = std::max(lanes[0], lanes[1]);
#endif
  return scores_tail(gain, j, k, score, top);
}

#if defined(VARNOLT_SCAN_AVX2)

// The AVX2 forms (four lanes): the SSE2 forms' operations lane for lane. _CMP_NEQ_UQ is cmpneq,
// _CMP_LE_OQ / _CMP_GT_OQ the ordered compares, and maxpd / minpd pick as in SSE2.

VARNOLT_TARGET_AVX2 uint64_t occupied_avx2(const double* g, const double* h, std::size_t len) {
  uint64_t bits = 0;
  std::size_t j = 0;
  const __m256d zero = _mm256_setzero_pd();
  for (; j + 4 <= len; j += 4) {
    const __m256d nz = _mm256_or_pd(_mm256_cmp_pd(_mm256_loadu_pd(g + j), zero, _CMP_NEQ_UQ),
                                    _mm256_cmp_pd(_mm256_loadu_pd(h + j), zero, _CMP_NEQ_UQ));
    bits |= static_cast<uint64_t>(_mm256_movemask_pd(nz)) << j;
  }
  return occupied_tail(g, h, j, len, bits);
}

VARNOLT_TARGET_AVX2 double scores_avx2(const double* gain, std::size_t k, double* score) {
  std::size_t j = 0;
  const __m256d zero = _mm256_setzero_pd();
  const __m256d three_quarters = _mm256_set1_pd(0.75), quarter = _mm256_set1_pd(0.25);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
  const __m256d neg_inf = _mm256_set1_pd(kNegInf);
  __m256d tops = neg_inf;
  // Four lanes plus the next-gain load read up to gain[j + 4], which is why the bound is j + 5 <=
  // k.
  for (; j + 5 <= k; j += 4) {
    const __m256d g = _mm256_loadu_pd(gain + j), next = _mm256_loadu_pd(gain + j + 1);
    const __m256d alone = _mm256_mul_pd(three_quarters, g);
    const __m256d shared = _mm256_add_pd(alone, _mm256_mul_pd(quarter, _mm256_min_pd(next, g)));
    const __m256d next_positive = _mm256_cmp_pd(next, zero, _CMP_GT_OQ);
    const __m256d positive =
        _mm256_or_pd(_mm256_and_pd(next_positive, shared), _mm256_andnot_pd(next_positive, alone));
    const __m256d not_positive = _mm256_cmp_pd(g, zero, _CMP_LE_OQ);
    const __m256d s =
        _mm256_or_pd(_mm256_and_pd(not_positive, g), _mm256_andnot_pd(not_positive, positive));
    _mm256_storeu_pd(score + j, s);
    const __m256d finite = _mm256_cmp_pd(_mm256_and_pd(s, magnitude), largest, _CMP_LE_OQ);
    tops = _mm256_max_pd(tops,
                         _mm256_or_pd(_mm256_and_pd(finite, s), _mm256_andnot_pd(finite, neg_inf)));
  }
  double lanes[4];
  _mm256_storeu_pd(lanes, tops);
  const double top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  return scores_tail(gain, j, k, score, top);
}

bool processor_has_avx2() {
  // __builtin_cpu_init fills in the processor data that __builtin_cpu_supports reads, so it has to
  // run before that call.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

#endif

// The flag publishes no other data, so relaxed loads and stores are enough; a scan that is already
// running may still use the form it chose before a change.
std::atomic<bool> baseline_forced{false};

inline bool wide() {
#if defined(VARNOLT_SCAN_AVX2)
  // A function-local static is initialized once in a thread-safe way, so the processor is queried
  // only on the first call, while the test override is read on every call.
  static const bool has_avx2 = processor_has_avx2();
  return has_avx2 && !baseline_forced.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace

uint64_t occupied_bins_word(const double* grad_bins, const double* hess_bins, std::size_t len) {
#if defined(VARNOLT_SCAN_AVX2)
  if (wide()) return occupied_avx2(grad_bins, hess_bins, len);
#endif
  return occupied_sse2(grad_bins, hess_bins, len);
}

bool plain_block_gains(const PlainGainRules& rules, bool missing_left, const double* g,
                       const double* h, std::size_t k, double* gain) {
  // Bounded nodes always take the scalar loop, whatever the processor supports.
  if (rules.bounded) {
    return missing_left ? bounded_gains<true>(rules, g, h, k, gain)
                        : bounded_gains<false>(rules, g, h, k, gain);
  }
  // Two lanes only: the gains wait on their divisions, and a four-lane form (256-bit divides)
  // made a 2,000-row fit 17% slower on this kind of processor.
  return missing_left ? gains_sse2<true>(rules, g, h, k, gain)
                      : gains_sse2<false>(rules, g, h, k, gain);
}

double plain_block_scores(const double* gain, std::size_t k, double* score) {
#if defined(VARNOLT_SCAN_AVX2)
  // Only the dispatch differs here; either form writes the same entries and returns the same
  // maximum, as the header requires.
  if (wide()) return scores_avx2(gain, k, score);
#endif
  return scores_sse2(gain, k, score);
}

void use_baseline_scan_kernels(bool baseline) {
  baseline_forced.store(baseline, std::memory_order_relaxed);
}

// This value can change between calls if a test switches the baseline on or off.
bool avx2_kernels_enabled() { return wide(); }

}  // namespace varnolt
