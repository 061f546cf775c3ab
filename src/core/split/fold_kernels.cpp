// fold_kernels.cpp: the fold score's kernels in their scalar, SSE2, AVX2 and AVX-512 forms and the
// choice among them.
#include "split/fold_kernels.hpp"

#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Defined only for x86-64 builds under GCC or Clang. The AVX2 and AVX-512 forms and the run-time
// choice among them exist only then; other builds always take the SSE2 form (or its plain loop)
// and the scalar scores.
#define VARNOLT_FOLD_AVX2 1
// Lets single functions use AVX2 while the rest of the file keeps the build's base instruction
// set. Such functions are reached only after use_avx2 has confirmed the processor has AVX2.
#define VARNOLT_TARGET_AVX2 __attribute__((target("avx2")))
// AVX-512 brings fused multiply-adds, which would round the scores' products and sums once where
// the other forms round them twice: contraction stays off, so every form gives the same bits.
#define VARNOLT_TARGET_AVX512 __attribute__((target("avx512f"), optimize("fp-contract=off")))
#endif

namespace varnolt {
namespace fold_detail {
namespace {

// Where row i's bin of feature k starts.
template <bool kMissing, class Code>
[[gnu::always_inline]] inline double* fold_cell(const FoldRowsCall<Code>& c, std::size_t k,
                                                std::size_t i) {
  // The row's code for feature k. code_stride is 1 when the codes come from a column or a gathered
  // column, or the row-major copy's stride when they come from gathered whole rows.
  std::size_t b = c.codes[k][i * c.code_stride];
  if constexpr (kMissing) {
    // A row with the missing code is counted in the slot's extra bin. fold_split.cpp passes
    // hist.bins - 1, the last bin, so missing rows never mix with a real bin.
    if (b == kMissingCodeOf<Code>) b = c.missing_bin;
  }
  // Each bin holds W channels side by side, so bin b's first channel is at slot + b * W.
  return c.slot[k] + b * c.W;
}

// Each channel of a row's bin takes one IEEE addition whatever the vector width, so the SSE2 and
// AVX2 forms below give the same bits; the features of a call each take the row in turn. kPairs:
// the pairs of the row's part (0: c.pairs at run time). The call is copied into a local: the
// stores into the bins would otherwise have its fields read again every row.
template <std::size_t kPairs, std::size_t kFeatures, bool kMissing, class Code>
void fold_rows_sse2(const FoldRowsCall<Code>& call) {
  // The pack layout is 2 * np row-part channels, added at the same offsets of the bin, then the
  // row's own copy's gradient and hessian at p + 2 * np, which land at the bin's channel
  // own_at[i].
  const FoldRowsCall<Code> c = call;
  const std::size_t np = kPairs != 0 ? kPairs : c.pairs;
  for (std::size_t i = 0; i < c.n; ++i) {
    const double* p = c.pack + i * c.P;
    const std::size_t own = c.own_at[i];
    for (std::size_t k = 0; k < kFeatures; ++k) {
      double* cell = fold_cell<kMissing>(c, k, i);
#if defined(__SSE2__)
      // Two channels per step. 2 * np is even, so no single channel is left over.
      for (std::size_t j = 0; j < 2 * np; j += 2) {
        _mm_storeu_pd(cell + j, _mm_add_pd(_mm_loadu_pd(cell + j), _mm_loadu_pd(p + j)));
      }
      // The own pair holds two adjacent channels: the row's own copy's gradient, then its hessian.
      _mm_storeu_pd(cell + own, _mm_add_pd(_mm_loadu_pd(cell + own), _mm_loadu_pd(p + 2 * np)));
#else
      // Without SSE2, the same additions are done one double at a time, in the same order and with
      // the same bits.
      for (std::size_t j = 0; j < 2 * np; ++j) cell[j] += p[j];
      cell[own] += p[2 * np];
      cell[own + 1] += p[2 * np + 1];
#endif
    }
  }
}

#if defined(VARNOLT_FOLD_AVX2)
// With F fixed, the row's pack is loaded into registers once for both features: the stores into
// the first feature's bins would otherwise have it read again for the second.
template <std::size_t kPairs, std::size_t kFeatures, bool kMissing, class Code>
VARNOLT_TARGET_AVX2 void fold_rows_avx2(const FoldRowsCall<Code>& call) {
  const FoldRowsCall<Code> c = call;
  // kPairs == 0 means the pair count is known only at run time. The row part goes four channels at
  // a time, then one two-channel step when np is odd. For example, np = 5 gives 10 channels: two
  // steps of four, then one of two.
  if constexpr (kPairs == 0) {
    const std::size_t np = c.pairs;
    for (std::size_t i = 0; i < c.n; ++i) {
      const double* p = c.pack + i * c.P;
      const std::size_t own = c.own_at[i];
      for (std::size_t k = 0; k < kFeatures; ++k) {
        double* cell = fold_cell<kMissing>(c, k, i);
        std::size_t j = 0;
        for (; j + 4 <= 2 * np; j += 4) {
          _mm256_storeu_pd(cell + j,
                           _mm256_add_pd(_mm256_loadu_pd(cell + j), _mm256_loadu_pd(p + j)));
        }
        if (j < 2 * np) {
          _mm_storeu_pd(cell + j, _mm_add_pd(_mm_loadu_pd(cell + j), _mm_loadu_pd(p + j)));
        }
        _mm_storeu_pd(cell + own,
                      _mm_add_pd(_mm_loadu_pd(cell + own), _mm_loadu_pd(p + 2 * np)));
      }
    }
  } else {
    // With kPairs fixed, the row part splits into kQuads blocks of four and an optional pair. For
    // example, kPairs = 9 is 18 channels: four quads and one tail pair.
    constexpr std::size_t kQuads = kPairs / 2;
    constexpr bool kTail = kPairs % 2 != 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      const double* p = c.pack + i * c.P;
      __m256d quad[kQuads];
      for (std::size_t t = 0; t < kQuads; ++t) quad[t] = _mm256_loadu_pd(p + 4 * t);
      // With no tail the zero vector is never added; it only keeps the variable initialised.
      const __m128d tail = kTail ? _mm_loadu_pd(p + 4 * kQuads) : _mm_setzero_pd();
      const __m128d own_pair = _mm_loadu_pd(p + 2 * kPairs);
      // Read once per row and shared by both features, since the own pair's channel depends on the
      // row, not the feature.
      const std::size_t own = c.own_at[i];
      for (std::size_t k = 0; k < kFeatures; ++k) {
        double* cell = fold_cell<kMissing>(c, k, i);
        for (std::size_t t = 0; t < kQuads; ++t) {
          _mm256_storeu_pd(cell + 4 * t, _mm256_add_pd(_mm256_loadu_pd(cell + 4 * t), quad[t]));
        }
        if constexpr (kTail) {
          _mm_storeu_pd(cell + 4 * kQuads, _mm_add_pd(_mm_loadu_pd(cell + 4 * kQuads), tail));
        }
        _mm_storeu_pd(cell + own, _mm_add_pd(_mm_loadu_pd(cell + own), own_pair));
      }
    }
  }
}

// limit_fold_kernels' level: the narrowest form allowed to run.
std::atomic<int> fold_kernel_limit{0};

bool processor_has_avx2() {
  // Sets up the processor feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

bool processor_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}

bool use_avx2() {
  // The processor is queried once, on the first call; a function-local static is initialised once
  // even with several threads. The limit is read on every call, so limit_fold_kernels takes effect
  // for later dispatches.
  static const bool has = processor_has_avx2();
  // Level 0 allows every form, level 1 bars only AVX-512, and level 2 or more bars AVX2 as well.
  // For example, a limit of 1 on an AVX-512 machine still runs the AVX2 forms.
  return has && fold_kernel_limit.load(std::memory_order_relaxed) < 2;
}

bool use_avx512() {
  static const bool has = processor_has_avx512();
  // AVX-512 needs level 0 or below.
  return has && fold_kernel_limit.load(std::memory_order_relaxed) < 1;
}
#endif

template <std::size_t kPairs, std::size_t kFeatures, bool kMissing, class Code>
void fold_rows_widest(const FoldRowsCall<Code>& c) {
#if defined(VARNOLT_FOLD_AVX2)
  // The row kernel has no AVX-512 form: AVX2 when allowed, otherwise SSE2.
  if (use_avx2()) {
    fold_rows_avx2<kPairs, kFeatures, kMissing>(c);
    return;
  }
#endif
  fold_rows_sse2<kPairs, kFeatures, kMissing>(c);
}

template <std::size_t kPairs, bool kMissing, class Code>
void fold_rows_features(const FoldRowsCall<Code>& c, std::size_t features) {
  // Only 2 selects the two-feature form; any other count runs one feature.
  features == 2 ? fold_rows_widest<kPairs, 2, kMissing>(c)
                : fold_rows_widest<kPairs, 1, kMissing>(c);
}

// F = 2, 3, 4 and 8 with their loops unrolled (F + 1 pairs a row, or 2, 3 and 5 with a shared
// hessian); other counts loop at run time.
template <bool kMissing, class Code>
void fold_rows_any(const FoldRowsCall<Code>& c, std::size_t features) {
  // pairs is the row part's channel count over two. Counts without their own case take the
  // run-time loop (kPairs = 0).
  switch (c.pairs) {
    case 2: fold_rows_features<2, kMissing>(c, features); break;
    case 3: fold_rows_features<3, kMissing>(c, features); break;
    case 4: fold_rows_features<4, kMissing>(c, features); break;
    case 5: fold_rows_features<5, kMissing>(c, features); break;
    case 9: fold_rows_features<9, kMissing>(c, features); break;
    default: fold_rows_features<0, kMissing>(c, features); break;
  }
}

// Copies the `bytes` bytes of each listed row (rows `bytes` apart from `from`) to `to` in list
// order; kBytes fixes the size at compile time (0: `bytes`), so that a row is a few moves.
template <std::size_t kBytes>
void gather_rows_sized(const uint32_t* rows, std::size_t len, const unsigned char* from,
                       std::size_t bytes, unsigned char* to) {
  // A row's stride in the source equals its size, so row r starts at from + r * size.
  const std::size_t size = kBytes != 0 ? kBytes : bytes;
  // Rows far apart each wait for their own line.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < len; ++i) {
    // Prefetches the row kAhead places ahead, at its first and last byte, because a row may
    // straddle two cache lines. A one-byte row needs only one line.
    if (i + kAhead < len) {
      // The row index is widened before the multiply, so r * size does not wrap in 32 bits.
      const unsigned char* ahead = from + std::size_t{rows[i + kAhead]} * size;
      __builtin_prefetch(ahead);
      if (size > 1) __builtin_prefetch(ahead + size - 1);
    }
    const unsigned char* row = from + std::size_t{rows[i]} * size;
    if constexpr (kBytes != 0) {
      // A compile-time size lets memcpy become a few fixed moves.
      std::memcpy(to + i * size, row, kBytes);
    } else {
      for (std::size_t j = 0; j < size; ++j) to[i * size + j] = row[j];
    }
  }
}

void gather_any(const uint32_t* rows, std::size_t len, const void* from, std::size_t bytes,
                void* to) {
  const auto* f = static_cast<const unsigned char*>(from);
  auto* t = static_cast<unsigned char*>(to);
  switch (bytes) {
    // Zero bytes means nothing to gather. fold_split.cpp passes a stride of 0 for a code width its
    // features lack, or when it reads columns instead of the row-major copy.
    case 0: break;
    case 1: gather_rows_sized<1>(rows, len, f, bytes, t); break;
    case 2: gather_rows_sized<2>(rows, len, f, bytes, t); break;
    case 4: gather_rows_sized<4>(rows, len, f, bytes, t); break;
    case 8: gather_rows_sized<8>(rows, len, f, bytes, t); break;
    case 16: gather_rows_sized<16>(rows, len, f, bytes, t); break;
    case 32: gather_rows_sized<32>(rows, len, f, bytes, t); break;
    case 48: gather_rows_sized<48>(rows, len, f, bytes, t); break;
    case 64: gather_rows_sized<64>(rows, len, f, bytes, t); break;
    case 96: gather_rows_sized<96>(rows, len, f, bytes, t); break;
    case 128: gather_rows_sized<128>(rows, len, f, bytes, t); break;
    // Sizes without their own case copy byte by byte at run time.
    default: gather_rows_sized<0>(rows, len, f, bytes, t); break;
  }
}

// Fills entries from .. len - 1. The vector forms call it for the entries past their last full
// vector, and the plain choice calls it from 0.
template <std::size_t kF, bool kShared>
void pair_scores_scalar(const SideBatch& run, const double* total, const double* miss,
                        std::size_t nf_run, std::size_t from, std::size_t len,
                        const ScanRules& q, PairScores& out) {
  // kF == 0 means the copy count comes from nf_run at run time.
  const std::size_t nf = kF != 0 ? kF : nf_run;
  const FoldChannels ch{nf, kShared};
  for (std::size_t j = from; j < len; ++j) {
    // Cleared first, because side_term adds into these four sums copy by copy.
    out.left[j] = out.right[j] = out.left_h[j] = out.right_h[j] = 0.0;
    for (std::size_t f = 0; f < nf; ++f) {
      // The four channels side_term takes as g_in, h_in, ga and ha for copy f.
      const std::size_t cs[4] = {ch.own(f), ch.own(f) + 1, ch.ga(f), ch.ha(f)};
      double l[4], r[4];
      for (int k = 0; k < 4; ++k) {
        // In the missing-left placement the missing rows join the left side before the right side
        // is taken as total less left, so they are counted on exactly one side.
        l[k] = miss != nullptr ? run.channel(cs[k])[j] + miss[cs[k]] : run.channel(cs[k])[j];
        r[k] = total[cs[k]] - l[k];
      }
      side_term(l[0], l[1], l[2], l[3], q, out.left[j], out.left_h[j]);
      side_term(r[0], r[1], r[2], r[3], q, out.right[j], out.right_h[j]);
    }
  }
}

#if defined(VARNOLT_FOLD_AVX2)
// One side's term of copy f in four lanes, as side_term takes it (a term it would skip becomes a
// subtraction of nothing, which leaves every bit).
struct LaneTerms {
  // sign is -0.0: an xor with it flips only the sign bit, as scalar negation does.
  __m256d zero, lambda, l1, neg_l1, lo, up, half, tiny, sign;
  bool thresholded;
  VARNOLT_TARGET_AVX2 void add(__m256d gi, __m256d hi, __m256d ga, __m256d ha, __m256d& score,
                               __m256d& own_h) const {
    const __m256d g_out = _mm256_sub_pd(ga, gi);
    const __m256d h_out = _mm256_sub_pd(ha, hi);
    const __m256d d = _mm256_add_pd(h_out, lambda);
    __m256d t = g_out;
    if (thresholded) {
      // soft_threshold: x - l1 above l1, x + l1 below -l1, else 0 (NaN included).
      const __m256d above = _mm256_cmp_pd(g_out, l1, _CMP_GT_OQ);
      const __m256d below = _mm256_cmp_pd(g_out, neg_l1, _CMP_LT_OQ);
      t = _mm256_blendv_pd(_mm256_blendv_pd(zero, _mm256_add_pd(g_out, l1), below),
                           _mm256_sub_pd(g_out, l1), above);
    }
    // Division after the sign flip, as in the scalar -t / d.
    const __m256d v = _mm256_div_pd(_mm256_xor_pd(t, sign), d);
    // Inner blend: above the upper bound gives up. Outer blend: below the lower bound gives lo,
    // overriding the inner one. This is the scalar nesting, which checks lo first; a NaN lane
    // passes through unchanged in both.
    const __m256d x = _mm256_blendv_pd(_mm256_blendv_pd(v, up, _mm256_cmp_pd(v, up, _CMP_GT_OQ)),
                                       lo, _mm256_cmp_pd(v, lo, _CMP_LT_OQ));
    // gi * x + ((0.5 * hi) * x) * x, with the products grouped as the scalar expression groups
    // them, so the rounding matches.
    const __m256d c = _mm256_add_pd(
        _mm256_mul_pd(gi, x), _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(half, hi), x), x));
    // Both tests are ordered comparisons, so a NaN hessian drops the term, as the scalar if does.
    const __m256d takes = _mm256_and_pd(_mm256_cmp_pd(h_out, tiny, _CMP_GT_OQ),
                                        _mm256_cmp_pd(d, tiny, _CMP_GT_OQ));
    // Lanes outside the mask keep their score. The scalar skip is matched by not subtracting at
    // all.
    score = _mm256_blendv_pd(score, _mm256_sub_pd(score, c), takes);
    // The own-fold hessian is added whether or not the term counts, as in side_term.
    own_h = _mm256_add_pd(own_h, hi);
  }
};

// pair_scores_scalar four thresholds at a time, each lane with the scalar form's operations in
// its order: the same bits.
template <std::size_t kF, bool kShared>
VARNOLT_TARGET_AVX2 void pair_scores_avx2(const SideBatch& run, const double* total,
                                          const double* miss, std::size_t nf_run,
                                          std::size_t len, const ScanRules& q,
                                          PairScores& out) {
  const std::size_t nf = kF != 0 ? kF : nf_run;
  const FoldChannels ch{nf, kShared};
  // thresholded is false for l1 <= 0, and the lanes then use g_out as it is.
  const LaneTerms lanes{_mm256_setzero_pd(),        _mm256_set1_pd(q.lambda),
                        _mm256_set1_pd(q.l1),       _mm256_set1_pd(-q.l1),
                        _mm256_set1_pd(q.bounds.lo), _mm256_set1_pd(q.bounds.hi),
                        _mm256_set1_pd(0.5),        _mm256_set1_pd(1e-10),
                        _mm256_set1_pd(-0.0),       q.l1 > 0.0};
  // len rounded down to a multiple of 4. For example, len = 30 gives 28, and the scalar form does
  // entries 28 and 29.
  const std::size_t wide = len / 4 * 4;
  for (std::size_t j = 0; j < wide; j += 4) {
    __m256d sl = lanes.zero, hl = lanes.zero, sr = lanes.zero, hr = lanes.zero;
    for (std::size_t f = 0; f < nf; ++f) {
      const std::size_t cs[4] = {ch.own(f), ch.own(f) + 1, ch.ga(f), ch.ha(f)};
      __m256d l[4], r[4];
      for (int k = 0; k < 4; ++k) {
        l[k] = _mm256_loadu_pd(run.channel(cs[k]) + j);
        if (miss != nullptr) l[k] = _mm256_add_pd(l[k], _mm256_set1_pd(miss[cs[k]]));
        r[k] = _mm256_sub_pd(_mm256_set1_pd(total[cs[k]]), l[k]);
      }
      lanes.add(l[0], l[1], l[2], l[3], sl, hl);
      lanes.add(r[0], r[1], r[2], r[3], sr, hr);
    }
    _mm256_storeu_pd(out.left + j, sl);
    _mm256_storeu_pd(out.left_h + j, hl);
    _mm256_storeu_pd(out.right + j, sr);
    _mm256_storeu_pd(out.right_h + j, hr);
  }
  // The leftover entries, fewer than four, get the scalar arithmetic.
  pair_scores_scalar<kF, kShared>(run, total, miss, nf, wide, len, q, out);
}

// The same eight thresholds at a time.
struct LaneTerms512 {
  // No sign vector here: the 512-bit form flips the sign bit with an integer xor.
  __m512d zero, lambda, l1, neg_l1, lo, up, half, tiny;
  bool thresholded;
  VARNOLT_TARGET_AVX512 void add(__m512d gi, __m512d hi, __m512d ga, __m512d ha, __m512d& score,
                                 __m512d& own_h) const {
    const __m512d g_out = _mm512_sub_pd(ga, gi);
    const __m512d h_out = _mm512_sub_pd(ha, hi);
    const __m512d d = _mm512_add_pd(h_out, lambda);
    __m512d t = g_out;
    if (thresholded) {
      // Mask compares replace blendv. above wins over below, as in the AVX2 nesting.
      const __mmask8 above = _mm512_cmp_pd_mask(g_out, l1, _CMP_GT_OQ);
      const __mmask8 below = _mm512_cmp_pd_mask(g_out, neg_l1, _CMP_LT_OQ);
      t = _mm512_mask_blend_pd(above,
                               _mm512_mask_blend_pd(below, zero, _mm512_add_pd(g_out, l1)),
                               _mm512_sub_pd(g_out, l1));
    }
    // -t with its sign bit flipped, as the scalar negation does (0 - t would turn -0 into +0).
    const __m512d neg_t = _mm512_castsi512_pd(
        _mm512_xor_si512(_mm512_castpd_si512(t), _mm512_set1_epi64(int64_t{1} << 63)));
    // Divides the bit-flipped -t by h_out + lambda.
    const __m512d v = _mm512_div_pd(neg_t, d);
    const __m512d x =
        _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, lo, _CMP_LT_OQ),
                             _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, up, _CMP_GT_OQ), v, up),
                             lo);
    const __m512d c = _mm512_add_pd(
        _mm512_mul_pd(gi, x), _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(half, hi), x), x));
    const __mmask8 takes = _mm512_cmp_pd_mask(h_out, tiny, _CMP_GT_OQ) &
                           _mm512_cmp_pd_mask(d, tiny, _CMP_GT_OQ);
    // Lanes not in takes keep score as it was.
    score = _mm512_mask_sub_pd(score, takes, score, c);
    own_h = _mm512_add_pd(own_h, hi);
  }
};

template <std::size_t kF, bool kShared>
VARNOLT_TARGET_AVX512 void pair_scores_avx512(const SideBatch& run, const double* total,
                                              const double* miss, std::size_t nf_run,
                                              std::size_t len, const ScanRules& q,
                                              PairScores& out) {
  const std::size_t nf = kF != 0 ? kF : nf_run;
  const FoldChannels ch{nf, kShared};
  const LaneTerms512 lanes{_mm512_setzero_pd(),         _mm512_set1_pd(q.lambda),
                           _mm512_set1_pd(q.l1),        _mm512_set1_pd(-q.l1),
                           _mm512_set1_pd(q.bounds.lo), _mm512_set1_pd(q.bounds.hi),
                           _mm512_set1_pd(0.5),         _mm512_set1_pd(1e-10),
                           q.l1 > 0.0};
  // Eight lanes at a time. len = 30 gives 24, leaving entries 24..29 to the scalar form.
  const std::size_t wide = len / 8 * 8;
  for (std::size_t j = 0; j < wide; j += 8) {
    __m512d sl = lanes.zero, hl = lanes.zero, sr = lanes.zero, hr = lanes.zero;
    for (std::size_t f = 0; f < nf; ++f) {
      const std::size_t cs[4] = {ch.own(f), ch.own(f) + 1, ch.ga(f), ch.ha(f)};
      __m512d l[4], r[4];
      for (int k = 0; k < 4; ++k) {
        l[k] = _mm512_loadu_pd(run.channel(cs[k]) + j);
        if (miss != nullptr) l[k] = _mm512_add_pd(l[k], _mm512_set1_pd(miss[cs[k]]));
        r[k] = _mm512_sub_pd(_mm512_set1_pd(total[cs[k]]), l[k]);
      }
      lanes.add(l[0], l[1], l[2], l[3], sl, hl);
      lanes.add(r[0], r[1], r[2], r[3], sr, hr);
    }
    _mm512_storeu_pd(out.left + j, sl);
    _mm512_storeu_pd(out.left_h + j, hl);
    _mm512_storeu_pd(out.right + j, sr);
    _mm512_storeu_pd(out.right_h + j, hr);
  }
  pair_scores_scalar<kF, kShared>(run, total, miss, nf, wide, len, q, out);
}
#endif

template <std::size_t kF, bool kShared>
void pair_scores_widest(const SideBatch& run, const double* total, const double* miss,
                        std::size_t nf, std::size_t len, const ScanRules& q, PairScores& out) {
#if defined(VARNOLT_FOLD_AVX2)
  // Tried widest first: AVX-512, then AVX2, then the scalar form over all entries.
  if (use_avx512()) {
    pair_scores_avx512<kF, kShared>(run, total, miss, nf, len, q, out);
    return;
  }
  if (use_avx2()) {
    pair_scores_avx2<kF, kShared>(run, total, miss, nf, len, q, out);
    return;
  }
#endif
  pair_scores_scalar<kF, kShared>(run, total, miss, nf, 0, len, q, out);
}

// The count channel at `count` is not above zero, or is NaN, for bins the child never reached.
// Those bins are left alone.
void subtract_reached_bins_plain(double* parent, const double* child, std::size_t bins,
                                 std::size_t width, std::size_t count) {
  for (std::size_t b = 0; b < bins; ++b) {
    const double* c = child + b * width;
    if (!(c[count] > 0.0)) continue;
    double* p = parent + b * width;
    for (std::size_t k = 0; k < width; ++k) p[k] -= c[k];
  }
}

#if defined(VARNOLT_FOLD_AVX2)
// The same in wider lanes: each cell still takes one subtraction.
VARNOLT_TARGET_AVX2 void subtract_reached_bins_avx2(double* parent, const double* child,
                                                    std::size_t bins, std::size_t width,
                                                    std::size_t count) {
  for (std::size_t b = 0; b < bins; ++b) {
    const double* c = child + b * width;
    if (!(c[count] > 0.0)) continue;
    double* p = parent + b * width;
    // Four channels per step, then the rest two at a time. Each parent cell takes one subtraction,
    // as in the plain form.
    std::size_t k = 0;
    for (; k + 4 <= width; k += 4) {
      _mm256_storeu_pd(p + k, _mm256_sub_pd(_mm256_loadu_pd(p + k), _mm256_loadu_pd(c + k)));
    }
    // Steps of two leave no single channel only when width is even.
    for (; k < width; k += 2) {
      _mm_storeu_pd(p + k, _mm_sub_pd(_mm_loadu_pd(p + k), _mm_loadu_pd(c + k)));
    }
  }
}
#endif

void subtract_any(double* parent, const double* child, std::size_t bins, std::size_t width,
                  std::size_t count) {
#if defined(VARNOLT_FOLD_AVX2)
  // Subtraction has no AVX-512 form either.
  if (use_avx2()) {
    subtract_reached_bins_avx2(parent, child, bins, width, count);
    return;
  }
#endif
  subtract_reached_bins_plain(parent, child, bins, width, count);
}
}  // namespace

// The entry fold_split.cpp calls. The choice of pair count, feature count and width happens
// inside.
template <bool kMissing, class Code>
void fold_rows(const FoldRowsCall<Code>& c, std::size_t features) {
  fold_rows_any<kMissing>(c, features);
}
// Instantiated for one-byte and two-byte codes, each with and without the missing remap: the four
// combinations fold_split.cpp requests.
template void fold_rows<false, uint8_t>(const FoldRowsCall<uint8_t>&, std::size_t);
template void fold_rows<true, uint8_t>(const FoldRowsCall<uint8_t>&, std::size_t);
template void fold_rows<false, uint16_t>(const FoldRowsCall<uint16_t>&, std::size_t);
template void fold_rows<true, uint16_t>(const FoldRowsCall<uint16_t>&, std::size_t);

// Routes to the size-specialised copies, by the byte size of a row.
void gather_rows(const uint32_t* rows, std::size_t len, const void* from, std::size_t bytes,
                 void* to) {
  gather_any(rows, len, from, bytes, to);
}

// Entry for the batched scores. The instruction set is chosen per call.
template <std::size_t kF, bool kShared>
void pair_scores(const SideBatch& run, const double* total, const double* miss, std::size_t nf,
                 std::size_t len, const ScanRules& q, PairScores& out) {
  pair_scores_widest<kF, kShared>(run, total, miss, nf, len, q, out);
}
// Both hessian layouts for each kF.
#define VARNOLT_PAIR_SCORES(kF)                                                                  \
  template void pair_scores<kF, false>(const SideBatch&, const double*, const double*,          \
                                       std::size_t, std::size_t, const ScanRules&, PairScores&); \
  template void pair_scores<kF, true>(const SideBatch&, const double*, const double*,           \
                                      std::size_t, std::size_t, const ScanRules&, PairScores&);
// kF 0, 2, 3, 4 and 8: the copy counts feature_best_shared dispatches on.
VARNOLT_PAIR_SCORES(0)
VARNOLT_PAIR_SCORES(2)
VARNOLT_PAIR_SCORES(3)
VARNOLT_PAIR_SCORES(4)
VARNOLT_PAIR_SCORES(8)
#undef VARNOLT_PAIR_SCORES

void subtract_reached_bins(double* parent, const double* child, std::size_t bins,
                           std::size_t width, std::size_t count) {
  // Same dispatch as the row kernel: AVX2 when allowed, else the plain loop.
  subtract_any(parent, child, bins, width, count);
}

}  // namespace fold_detail

// Relaxed store, read by use_avx2 and use_avx512 at each dispatch. Every form gives the same bits,
// so this only picks which code path runs. In builds without the AVX2 forms the level is ignored.
void limit_fold_kernels(int level) {
#if defined(VARNOLT_FOLD_AVX2)
  fold_detail::fold_kernel_limit.store(level, std::memory_order_relaxed);
#else
  (void)level;
#endif
}

}  // namespace varnolt
