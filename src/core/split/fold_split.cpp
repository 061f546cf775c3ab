// fold_split.cpp: the fold-ordered split search: the copies' rows packed once a round, their
// channels summed per bin into a node's fold histogram (gathered in list order, two features at
// a time; SSE2 and AVX2 forms of the row kernel), sibling subtraction, and the scan of the
// thresholds by the copies' held-out gain (their scores in scalar, AVX2 and AVX-512 forms).
#include "split/fold_split.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VARNOLT_FOLD_AVX2 1
#define VARNOLT_TARGET_AVX2 __attribute__((target("avx2")))
// AVX-512 brings fused multiply-adds, which would round the scores' products and sums once where
// the other forms round them twice: contraction stays off, so every form gives the same bits.
#define VARNOLT_TARGET_AVX512 __attribute__((target("avx512f"), optimize("fp-contract=off")))
#endif

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split/split_gain.hpp"

namespace varnolt {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The kernel's arguments: one feature's slot, or two features' (kFeatures), filled from the same
// rows. Row i of the list has its code at codes[k][i * code_stride], its pack at pack + i * P and
// its own pair's channel at own_at[i] (every array in list order, so the kernel reads them in
// sequence). Rows with the missing code (where a column may hold it) go to bin `missing_bin`.
template <class Code>
struct FoldRowsCall {
  const Code* codes[2];
  double* slot[2];
  std::size_t code_stride;
  std::size_t n;
  const double* pack;
  const uint8_t* own_at;
  std::size_t pairs, P, W, missing_bin;
};

// Where row i's bin of feature k starts.
template <bool kMissing, class Code>
[[gnu::always_inline]] inline double* fold_cell(const FoldRowsCall<Code>& c, std::size_t k,
                                                std::size_t i) {
  std::size_t b = c.codes[k][i * c.code_stride];
  if constexpr (kMissing) {
    if (b == kMissingCodeOf<Code>) b = c.missing_bin;
  }
  return c.slot[k] + b * c.W;
}

// Each channel of a row's bin takes one IEEE addition whatever the vector width, so the SSE2 and
// AVX2 forms below give the same bits; the features of a call each take the row in turn. kPairs:
// the pairs of the row's part (0: c.pairs at run time). The call is copied into a local: the
// stores into the bins would otherwise have its fields read again every row.
template <std::size_t kPairs, std::size_t kFeatures, bool kMissing, class Code>
void fold_rows_sse2(const FoldRowsCall<Code>& call) {
  const FoldRowsCall<Code> c = call;
  const std::size_t np = kPairs != 0 ? kPairs : c.pairs;
  for (std::size_t i = 0; i < c.n; ++i) {
    const double* p = c.pack + i * c.P;
    const std::size_t own = c.own_at[i];
    for (std::size_t k = 0; k < kFeatures; ++k) {
      double* cell = fold_cell<kMissing>(c, k, i);
#if defined(__SSE2__)
      for (std::size_t j = 0; j < 2 * np; j += 2) {
        _mm_storeu_pd(cell + j, _mm_add_pd(_mm_loadu_pd(cell + j), _mm_loadu_pd(p + j)));
      }
      _mm_storeu_pd(cell + own, _mm_add_pd(_mm_loadu_pd(cell + own), _mm_loadu_pd(p + 2 * np)));
#else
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
    constexpr std::size_t kQuads = kPairs / 2;
    constexpr bool kTail = kPairs % 2 != 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      const double* p = c.pack + i * c.P;
      __m256d quad[kQuads];
      for (std::size_t t = 0; t < kQuads; ++t) quad[t] = _mm256_loadu_pd(p + 4 * t);
      const __m128d tail = kTail ? _mm_loadu_pd(p + 4 * kQuads) : _mm_setzero_pd();
      const __m128d own_pair = _mm_loadu_pd(p + 2 * kPairs);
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
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

bool processor_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}

bool use_avx2() {
  static const bool has = processor_has_avx2();
  return has && fold_kernel_limit.load(std::memory_order_relaxed) < 2;
}

bool use_avx512() {
  static const bool has = processor_has_avx512();
  return has && fold_kernel_limit.load(std::memory_order_relaxed) < 1;
}
#endif

template <std::size_t kPairs, std::size_t kFeatures, bool kMissing, class Code>
void fold_rows_widest(const FoldRowsCall<Code>& c) {
#if defined(VARNOLT_FOLD_AVX2)
  if (use_avx2()) {
    fold_rows_avx2<kPairs, kFeatures, kMissing>(c);
    return;
  }
#endif
  fold_rows_sse2<kPairs, kFeatures, kMissing>(c);
}

template <std::size_t kPairs, bool kMissing, class Code>
void fold_rows_features(const FoldRowsCall<Code>& c, std::size_t features) {
  features == 2 ? fold_rows_widest<kPairs, 2, kMissing>(c)
                : fold_rows_widest<kPairs, 1, kMissing>(c);
}

// F = 2, 3, 4 and 8 with their loops unrolled (F + 1 pairs a row, or 2, 3 and 5 with a shared
// hessian); other counts loop at run time.
template <bool kMissing, class Code>
void fold_rows(const FoldRowsCall<Code>& c, std::size_t features) {
  switch (c.pairs) {
    case 2: fold_rows_features<2, kMissing>(c, features); break;
    case 3: fold_rows_features<3, kMissing>(c, features); break;
    case 4: fold_rows_features<4, kMissing>(c, features); break;
    case 5: fold_rows_features<5, kMissing>(c, features); break;
    case 9: fold_rows_features<9, kMissing>(c, features); break;
    default: fold_rows_features<0, kMissing>(c, features); break;
  }
}

// Each thread's buffers of a block of rows in list order: their packs and own-pair channels, their
// codes from the row-major copy (its rows, whole), or one or two features' codes from their
// columns.
struct FoldBlock {
  FoldPack pack;
  std::vector<uint8_t> own;
  std::vector<uint8_t, CacheLineAllocator<uint8_t>> narrow_rows;
  std::vector<uint16_t, CacheLineAllocator<uint16_t>> wide_rows;
  std::vector<uint8_t> narrow[2];
  std::vector<uint16_t> wide[2];
  std::vector<uint8_t>& column(const uint8_t*, std::size_t k) { return narrow[k]; }
  std::vector<uint16_t>& column(const uint16_t*, std::size_t k) { return wide[k]; }
};

// Copies the `bytes` bytes of each listed row (rows `bytes` apart from `from`) to `to` in list
// order; kBytes fixes the size at compile time (0: `bytes`), so that a row is a few moves.
template <std::size_t kBytes>
void gather_rows_sized(const uint32_t* rows, std::size_t len, const unsigned char* from,
                       std::size_t bytes, unsigned char* to) {
  const std::size_t size = kBytes != 0 ? kBytes : bytes;
  // Rows far apart each wait for their own line.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < len; ++i) {
    if (i + kAhead < len) {
      const unsigned char* ahead = from + std::size_t{rows[i + kAhead]} * size;
      __builtin_prefetch(ahead);
      if (size > 1) __builtin_prefetch(ahead + size - 1);
    }
    const unsigned char* row = from + std::size_t{rows[i]} * size;
    if constexpr (kBytes != 0) {
      std::memcpy(to + i * size, row, kBytes);
    } else {
      for (std::size_t j = 0; j < size; ++j) to[i * size + j] = row[j];
    }
  }
}

void gather_rows(const uint32_t* rows, std::size_t len, const void* from, std::size_t bytes,
                 void* to) {
  const auto* f = static_cast<const unsigned char*>(from);
  auto* t = static_cast<unsigned char*>(to);
  switch (bytes) {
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
    default: gather_rows_sized<0>(rows, len, f, bytes, t); break;
  }
}

// Channels a bin holds at most (F = 16).
constexpr std::size_t kMaxFoldWidth = 4 * 16 + 2;
// Thresholds whose scores are computed together, copy by copy in vector lanes.
constexpr std::size_t kScanBatch = 32;

// One side of a batch of thresholds: channel c of the bin layout at [c * kScanBatch + j] for
// threshold j of the batch.
struct SideBatch {
  double at[kMaxFoldWidth * kScanBatch];
  double* channel(std::size_t c) { return at + c * kScanBatch; }
  const double* channel(std::size_t c) const { return at + c * kScanBatch; }
};

// What one feature's scan reads besides its slot.
struct ScanRules {
  double lambda, l1, gamma, h_min, cat_smooth;
  ValueBounds bounds;
};

// Copy f's term at one threshold, added into its side's score and own-fold hessian: what the
// copy's out-of-fold value (clamped into the node's bounds under monotone constraints, as the
// other scans' value terms are) does to its own fold's rows; nothing without hessian outside the
// fold.
[[gnu::always_inline]] inline void side_term(double g_in, double h_in, double ga, double ha,
                                             const ScanRules& q, double& score, double& own_h) {
  const double g_out = ga - g_in, h_out = ha - h_in;
  const double d = h_out + q.lambda;
  const double t = soft_threshold(g_out, q.l1);
  const double v = -t / d;
  const double x = v < q.bounds.lo ? q.bounds.lo : (v > q.bounds.hi ? q.bounds.hi : v);
  if (h_out > 1e-10 && d > 1e-10) score -= g_in * x + 0.5 * h_in * x * x;
  own_h += h_in;
}

// Both sides' scores and own-fold hessians of thresholds j < len: the left side's channels are
// the running sums (plus the missing rows' `miss` when given), the right side's the node's
// `total` less them. Copies are summed in copy order. kF fixes F at compile time (0: nf_run);
// the arithmetic is the same either way.
struct PairScores {
  double left[kScanBatch], right[kScanBatch];
  double left_h[kScanBatch], right_h[kScanBatch];
};

template <std::size_t kF, bool kShared>
void pair_scores_scalar(const SideBatch& run, const double* total, const double* miss,
                        std::size_t nf_run, std::size_t from, std::size_t len,
                        const ScanRules& q, PairScores& out) {
  const std::size_t nf = kF != 0 ? kF : nf_run;
  const FoldChannels ch{nf, kShared};
  for (std::size_t j = from; j < len; ++j) {
    out.left[j] = out.right[j] = out.left_h[j] = out.right_h[j] = 0.0;
    for (std::size_t f = 0; f < nf; ++f) {
      const std::size_t cs[4] = {ch.own(f), ch.own(f) + 1, ch.ga(f), ch.ha(f)};
      double l[4], r[4];
      for (int k = 0; k < 4; ++k) {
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
    const __m256d v = _mm256_div_pd(_mm256_xor_pd(t, sign), d);
    const __m256d x = _mm256_blendv_pd(_mm256_blendv_pd(v, up, _mm256_cmp_pd(v, up, _CMP_GT_OQ)),
                                       lo, _mm256_cmp_pd(v, lo, _CMP_LT_OQ));
    const __m256d c = _mm256_add_pd(
        _mm256_mul_pd(gi, x), _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(half, hi), x), x));
    const __m256d takes = _mm256_and_pd(_mm256_cmp_pd(h_out, tiny, _CMP_GT_OQ),
                                        _mm256_cmp_pd(d, tiny, _CMP_GT_OQ));
    score = _mm256_blendv_pd(score, _mm256_sub_pd(score, c), takes);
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
  const LaneTerms lanes{_mm256_setzero_pd(),        _mm256_set1_pd(q.lambda),
                        _mm256_set1_pd(q.l1),       _mm256_set1_pd(-q.l1),
                        _mm256_set1_pd(q.bounds.lo), _mm256_set1_pd(q.bounds.hi),
                        _mm256_set1_pd(0.5),        _mm256_set1_pd(1e-10),
                        _mm256_set1_pd(-0.0),       q.l1 > 0.0};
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
  pair_scores_scalar<kF, kShared>(run, total, miss, nf, wide, len, q, out);
}

// The same eight thresholds at a time.
struct LaneTerms512 {
  __m512d zero, lambda, l1, neg_l1, lo, up, half, tiny;
  bool thresholded;
  VARNOLT_TARGET_AVX512 void add(__m512d gi, __m512d hi, __m512d ga, __m512d ha, __m512d& score,
                                 __m512d& own_h) const {
    const __m512d g_out = _mm512_sub_pd(ga, gi);
    const __m512d h_out = _mm512_sub_pd(ha, hi);
    const __m512d d = _mm512_add_pd(h_out, lambda);
    __m512d t = g_out;
    if (thresholded) {
      const __mmask8 above = _mm512_cmp_pd_mask(g_out, l1, _CMP_GT_OQ);
      const __mmask8 below = _mm512_cmp_pd_mask(g_out, neg_l1, _CMP_LT_OQ);
      t = _mm512_mask_blend_pd(above,
                               _mm512_mask_blend_pd(below, zero, _mm512_add_pd(g_out, l1)),
                               _mm512_sub_pd(g_out, l1));
    }
    // -t with its sign bit flipped, as the scalar negation does (0 - t would turn -0 into +0).
    const __m512d neg_t = _mm512_castsi512_pd(
        _mm512_xor_si512(_mm512_castpd_si512(t), _mm512_set1_epi64(int64_t{1} << 63)));
    const __m512d v = _mm512_div_pd(neg_t, d);
    const __m512d x =
        _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, lo, _CMP_LT_OQ),
                             _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, up, _CMP_GT_OQ), v, up),
                             lo);
    const __m512d c = _mm512_add_pd(
        _mm512_mul_pd(gi, x), _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(half, hi), x), x));
    const __mmask8 takes = _mm512_cmp_pd_mask(h_out, tiny, _CMP_GT_OQ) &
                           _mm512_cmp_pd_mask(d, tiny, _CMP_GT_OQ);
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
void pair_scores(const SideBatch& run, const double* total, const double* miss, std::size_t nf,
                 std::size_t len, const ScanRules& q, PairScores& out) {
#if defined(VARNOLT_FOLD_AVX2)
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

// The running left sums of a batch of thresholds: for j < len, left += the channels of bin
// order[j] of the slot (bins of `width` channels), and run.channel(c)[j] = left[c]: a chain of
// additions per channel in threshold order, the channels' chains side by side.
void running_sums(const double* slot, const std::size_t* order, std::size_t len,
                  std::size_t width, double* left, SideBatch& run) {
  for (std::size_t j = 0; j < len; ++j) {
    const double* s = slot + order[j] * width;
    for (std::size_t c = 0; c < width; ++c) {
      left[c] += s[c];
      run.channel(c)[j] = left[c];
    }
  }
}

// The score of the node's rows (its totals), as a side's.
double node_score(const double* total, const FoldChannels& ch, const ScanRules& q) {
  double score = 0.0, own_h = 0.0;
  for (std::size_t f = 0; f < ch.nf; ++f) {
    side_term(total[ch.own(f)], total[ch.own(f) + 1], total[ch.ga(f)], total[ch.ha(f)], q, score,
              own_h);
  }
  return score;
}

struct FeatureBest {
  double gain = kNegInf;
  std::size_t split_bin = 0;
  bool missing_left = true;
  std::vector<uint64_t> mask;  // categorical: the levels that go left
};

// The batched scan's working arrays; one per thread (a scan never waits on other tasks).
struct ScanScratch {
  SideBatch running;
  PairScores scores;
  double gains[2][kScanBatch];  // per placement: missing rows left, right
  std::vector<std::size_t> order;
};

// The best split of one feature from its slot (bins of lay.width() channels, the last the missing
// rows'). The thresholds' left sums run through the present bins in order; the sides of each
// threshold and placement are scored a batch at a time, and the best is then picked in the
// order of thresholds and placements.
template <std::size_t kF, bool kShared>
FeatureBest feature_best(const BinnedData& binned, const double* slot, std::size_t bins,
                         const FoldChannels& lay, std::size_t feature, const ScanRules& q,
                         int8_t monotone) {
  FeatureBest best;
  const std::size_t nb = feature_bin_count(binned, feature);
  if (nb < 2) return best;
  VARNOLT_CHECK(nb < bins, "fold split: feature with more bins than its slot");
  const std::size_t nf = kF != 0 ? kF : lay.nf;
  const FoldChannels ch{nf, kShared};
  const std::size_t width = ch.width();
  const std::size_t count = ch.count();
  const double* miss = slot + (bins - 1) * width;
  thread_local ScanScratch scratch;
  ScanScratch& sc = scratch;
  // The node's sums (its rows' bins in order, the missing rows last), and the bins its rows
  // reach, in order: listed in the same pass, beside the sums' chains of additions.
  double total[kMaxFoldWidth] = {};
  std::vector<std::size_t>& present = sc.order;
  present.resize(nb);
  std::size_t n_present = 0;
  std::size_t* const at = present.data();
  for (std::size_t b = 0; b < nb; ++b) {
    const double* s = slot + b * width;
    for (std::size_t c = 0; c < width; ++c) total[c] += s[c];
    at[n_present] = b;
    n_present += s[count] > 0.0 ? 1 : 0;
  }
  for (std::size_t c = 0; c < width; ++c) total[c] += miss[c];
  const double parent = node_score(total, ch, q);

  // The order the thresholds cut: bins ascending, or the present levels by own-fold ratio.
  const bool categorical = feature_is_categorical(binned, feature);
  // The constraint orders numeric thresholds only, as in the other scans.
  if (categorical) monotone = 0;
  const std::span<std::size_t> order(at, n_present);
  if (categorical) {
    std::vector<double> ratio(nb, 0.0);
    for (const std::size_t b : order) {
      const double* s = slot + b * width;
      double g = 0.0, h = 0.0;
      for (std::size_t f = 0; f < nf; ++f) {
        g += s[ch.own(f)];
        h += s[ch.own(f) + 1];
      }
      ratio[b] = g / (h + q.cat_smooth + 1e-12);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ratio[a] < ratio[b]; });
  }
  if (order.size() < 2) return best;
  const bool has_missing = miss[count] > 0.0;
  const int placements = has_missing ? 2 : 1;
  double left[kMaxFoldWidth] = {};
  std::size_t best_k = 0;
  const std::size_t n_thresholds = order.size() - 1;
  for (std::size_t k0 = 0; k0 < n_thresholds; k0 += kScanBatch) {
    const std::size_t len = std::min(kScanBatch, n_thresholds - k0);
    running_sums(slot, order.data() + k0, len, width, left, sc.running);
    for (int m = 0; m < placements; ++m) {
      // The missing rows on the left in the first placement, on the right in the second.
      const double* miss_left = m == 0 && has_missing ? miss : nullptr;
      PairScores& ps = sc.scores;
      pair_scores<kF, kShared>(sc.running, total, miss_left, nf, len, q, ps);
      for (std::size_t j = 0; j < len; ++j) {
        double gain = kNegInf;
        if (ps.left_h[j] >= q.h_min && ps.right_h[j] >= q.h_min) {
          bool ordered = true;
          if (monotone != 0) {
            // The sides' own-fold values, clamped into the node's bounds: the values the grower
            // hands its children's bounds from, whose order the other scans test.
            double gl = 0.0, gr = 0.0;
            for (std::size_t f = 0; f < nf; ++f) {
              const std::size_t c = ch.own(f);
              const double lg = sc.running.channel(c)[j] + (miss_left ? miss_left[c] : 0.0);
              gl += lg;
              gr += total[c] - lg;
            }
            const double vl = q.bounds.clamp(-gl / (ps.left_h[j] + q.lambda));
            const double vr = q.bounds.clamp(-gr / (ps.right_h[j] + q.lambda));
            ordered = monotone > 0 ? vr >= vl : vl >= vr;
          }
          if (ordered) gain = ps.left[j] + ps.right[j] - parent - q.gamma;
        }
        if (m + 1 < placements) {
          sc.gains[m][j] = gain;
          continue;
        }
        // The last placement's pass picks the best in the order of thresholds, then placements.
        for (int p = 0; p <= m; ++p) {
          const double g = p == m ? gain : sc.gains[p][j];
          if (std::isfinite(g) && g > best.gain) {
            best.gain = g;
            best.split_bin = order[k0 + j];
            best.missing_left = p == 0;
            best_k = k0 + j;
          }
        }
      }
    }
  }
  if (categorical && std::isfinite(best.gain)) {
    best.mask.assign((nb + 63) / 64, 0);
    for (std::size_t k = 0; k <= best_k; ++k) {
      best.mask[order[k] / 64] |= uint64_t{1} << (order[k] % 64);
    }
  }
  return best;
}

template <bool kShared>
FeatureBest feature_best_shared(const BinnedData& binned, const double* slot, std::size_t bins,
                                const FoldChannels& lay, std::size_t feature, const ScanRules& q,
                                int8_t monotone) {
  switch (lay.nf) {
    case 2: return feature_best<2, kShared>(binned, slot, bins, lay, feature, q, monotone);
    case 3: return feature_best<3, kShared>(binned, slot, bins, lay, feature, q, monotone);
    case 4: return feature_best<4, kShared>(binned, slot, bins, lay, feature, q, monotone);
    case 8: return feature_best<8, kShared>(binned, slot, bins, lay, feature, q, monotone);
    default: return feature_best<0, kShared>(binned, slot, bins, lay, feature, q, monotone);
  }
}

FeatureBest feature_best_any(const BinnedData& binned, const double* slot, std::size_t bins,
                             const FoldChannels& lay, std::size_t feature, const ScanRules& q,
                             int8_t monotone) {
  return lay.shared_hessian
             ? feature_best_shared<true>(binned, slot, bins, lay, feature, q, monotone)
             : feature_best_shared<false>(binned, slot, bins, lay, feature, q, monotone);
}

// parent -= child over `bins` bins of `width` channels, skipping the bins the child's rows do not
// reach (count channel 0): their cells hold the zeros they were cleared to, and x - 0 is x.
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
    std::size_t k = 0;
    for (; k + 4 <= width; k += 4) {
      _mm256_storeu_pd(p + k, _mm256_sub_pd(_mm256_loadu_pd(p + k), _mm256_loadu_pd(c + k)));
    }
    for (; k < width; k += 2) {
      _mm_storeu_pd(p + k, _mm_sub_pd(_mm_loadu_pd(p + k), _mm_loadu_pd(c + k)));
    }
  }
}
#endif

void subtract_reached_bins(double* parent, const double* child, std::size_t bins,
                           std::size_t width, std::size_t count) {
#if defined(VARNOLT_FOLD_AVX2)
  if (use_avx2()) {
    subtract_reached_bins_avx2(parent, child, bins, width, count);
    return;
  }
#endif
  subtract_reached_bins_plain(parent, child, bins, width, count);
}

}  // namespace

namespace {

// pack_fold_chunk's rows, F fixed at compile time (0: nf), so that a row's stores unroll.
template <std::size_t kF, bool kShared>
void pack_rows(const double* const* grad, const double* const* hess, std::size_t nf_run,
               const uint8_t* fold_of_row, std::size_t len, double* pack, uint8_t* own_channel) {
  const std::size_t nf = kF != 0 ? kF : nf_run;
  const FoldChannels ch{nf, kShared};
  const std::size_t P = ch.pack(), R = ch.row_part();
  // Where the channels sit: gradients at 0 .. F - 1, then one hessian or F, the count, a pad.
  const std::size_t n_hess = kShared ? 1 : nf;
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t own = fold_of_row[i];
    double* p = pack + i * P;
    // The rows' lines are fetched for writing ahead: last written a round ago, they are rarely
    // still in a near cache.
    constexpr std::size_t kAhead = 16;
    if (i + kAhead < len) __builtin_prefetch(p + kAhead * P, 1);
    for (std::size_t f = 0; f < nf; ++f) p[f] = grad[f][i];
    for (std::size_t f = 0; f < n_hess; ++f) p[nf + f] = hess[f][i];
    p[nf + n_hess] = 1.0;
    for (std::size_t j = nf + n_hess + 1; j < R; ++j) p[j] = 0.0;
    p[R] = grad[own][i];
    p[R + 1] = hess[own][i];
    own_channel[i] = static_cast<uint8_t>(ch.own(own));
  }
}

template <bool kShared>
void pack_rows_of(const double* const* grad, const double* const* hess, std::size_t nf,
                  const uint8_t* fold_of_row, std::size_t len, double* pack,
                  uint8_t* own_channel) {
  switch (nf) {
    case 2: pack_rows<2, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
    case 3: pack_rows<3, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
    case 4: pack_rows<4, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
    case 8: pack_rows<8, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
    default: pack_rows<0, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
  }
}

}  // namespace

void pack_fold_chunk(std::span<const double* const> grad, std::span<const double* const> hess,
                     const uint8_t* fold_of_row, std::size_t len, bool shared, double* pack,
                     uint8_t* own_channel) {
  const std::size_t nf = grad.size();
  VARNOLT_CHECK(nf >= 2 && nf <= 16 && hess.size() == nf, "fold pack: copies beyond the count");
  uint8_t top = 0;
  for (std::size_t i = 0; i < len; ++i) top = std::max(top, fold_of_row[i]);
  VARNOLT_CHECK(len == 0 || top < nf, "fold pack: fold beyond the count");
  shared ? pack_rows_of<true>(grad.data(), hess.data(), nf, fold_of_row, len, pack, own_channel)
         : pack_rows_of<false>(grad.data(), hess.data(), nf, fold_of_row, len, pack, own_channel);
}

bool pack_fold_rows(std::span<const double> copy_grad, std::span<const double> copy_hess,
                    std::span<const uint8_t> fold_of_row, uint64_t fold_count,
                    FoldPack& pack, std::vector<uint8_t>& own_channel) {
  const std::size_t n = fold_of_row.size();
  const std::size_t nf = static_cast<std::size_t>(fold_count);
  VARNOLT_CHECK(nf >= 2 && nf <= 16 && copy_grad.size() == nf * n && copy_hess.size() == nf * n,
                "fold pack: copies do not match the training rows");
  // Bit for bit the same hessian under every copy: one channel carries them all, and its sums are
  // the bits each copy's own would have.
  bool shared = true;
  for (std::size_t f = 1; f < nf && shared; ++f) {
    shared = std::memcmp(copy_hess.data(), copy_hess.data() + f * n, n * sizeof(double)) == 0;
  }
  const std::size_t P = fold_channels(fold_count, shared).pack();
  pack.resize(n * P);
  own_channel.resize(n);
  for_each_chunk(n, 16384, [&](std::size_t lo, std::size_t hi, std::size_t) {
    const double* g[16];
    const double* h[16];
    for (std::size_t f = 0; f < nf; ++f) {
      g[f] = copy_grad.data() + f * n + lo;
      h[f] = copy_hess.data() + f * n + lo;
    }
    pack_fold_chunk({g, nf}, {h, nf}, fold_of_row.data() + lo, hi - lo, shared,
                    pack.data() + lo * P, own_channel.data() + lo);
  });
  return shared;
}

void shape_fold_histogram(FoldHistogram& hist, std::size_t n_slots, std::size_t stride,
                          const FoldChannels& channels) {
  hist.n_slots = n_slots;
  hist.bins = stride + 1;
  hist.channels = channels;
  hist.sums.resize(n_slots * hist.bins * channels.width());
}

void build_fold_histograms(const BinnedData& binned, const FoldSplitInputs& folds,
                           std::span<const uint32_t> rows, std::span<const std::size_t> features,
                           FoldHistogram& hist, FoldHistogram* sibling_of) {
  const std::size_t n_rows = folds.own_channel.size();
  const FoldChannels lay = folds.channels();
  const std::size_t n = rows.size();
  const std::size_t m = features.size();
  VARNOLT_CHECK(folds.active() && folds.row_pack.size() == n_rows * lay.pack() &&
                    binned.n_rows == n_rows,
                "fold histogram: packed copies do not match the training rows");
  VARNOLT_CHECK(hist.channels.nf == lay.nf && hist.channels.shared_hessian == lay.shared_hessian &&
                    hist.n_slots >= m &&
                    hist.sums.size() >= hist.n_slots * hist.bins * lay.width(),
                "fold histogram: histogram smaller than the feature list");
  for (const std::size_t f : features) {
    VARNOLT_CHECK(f < binned.n_features && has_code_column(binned, f) &&
                      feature_bin_count(binned, f) < hist.bins,
                  "fold histogram: feature or bins out of range");
  }
  VARNOLT_CHECK(sibling_of == nullptr ||
                    (sibling_of->channels.width() == lay.width() && sibling_of->bins == hist.bins &&
                     sibling_of->sums.size() >= m * hist.bins * lay.width()),
                "fold histogram: subtraction of histograms of different shapes");
  uint32_t max_row = 0;
  uint64_t off = 0;  // the bits where a row differs from its position
  for (std::size_t i = 0; i < n; ++i) {
    max_row = std::max(max_row, rows[i]);
    off |= uint64_t{rows[i]} ^ uint64_t{i};
  }
  VARNOLT_CHECK(n == 0 || max_row < n_rows, "fold histogram: row beyond the folds");
  const bool in_order = n == n_rows && off == 0;
  const std::size_t slot_cells = hist.bins * lay.width();
  // The rows go through the features a block at a time: the block's packs (gathered in list order
  // unless the list is every row in order), read by the first feature, are still in the cache
  // for the others, while each feature's bins stay in the nearest cache during its pass. Each bin
  // still adds its rows in list order.
  constexpr std::size_t kBlockRows = 2048;
  const std::size_t P = lay.pack();
  const double* pack = folds.row_pack.data();
  const uint8_t* own = folds.own_channel.data();
  // A gathered block reads its rows' codes from the row-major copy where there is one: one row
  // holds every feature's, where their columns would take a load each. In order, the kernel
  // reads the columns in place.
  const bool row_major = !in_order && has_row_major_codes(binned);
  const RowMajorCodes& rm = binned.row_major;
  std::vector<uint8_t> narrow(m), missing(m);
  bool any_narrow = false, any_wide = false;
  for (std::size_t s = 0; s < m; ++s) {
    narrow[s] = row_major ? rm.is_narrow[features[s]]
                          : code_column(binned, features[s]).narrow != nullptr;
    missing[s] = feature_may_have_missing(binned, features[s]);
    any_narrow = any_narrow || narrow[s] != 0;
    any_wide = any_wide || narrow[s] == 0;
  }
  const std::size_t narrow_stride = row_major && any_narrow ? rm.narrow_stride : 0;
  const std::size_t wide_stride = row_major && any_wide ? rm.wide_width : 0;
  const auto group = [&](std::size_t s0, std::size_t s1) {
    std::fill(hist.sums.begin() + s0 * slot_cells, hist.sums.begin() + s1 * slot_cells, 0.0);
    // Looked up once: a thread-local's address costs a call.
    thread_local FoldBlock block_of_thread;
    FoldBlock& blk = block_of_thread;
    if (!in_order) {
      blk.pack.resize(kBlockRows * P);
      blk.own.resize(kBlockRows);
      blk.narrow_rows.resize(kBlockRows * narrow_stride);
      blk.wide_rows.resize(kBlockRows * wide_stride);
    }
    for (std::size_t lo = 0; lo < n; lo += kBlockRows) {
      const std::span<const uint32_t> block = rows.subspan(lo, std::min(kBlockRows, n - lo));
      const std::size_t len = block.size();
      const double* from = pack + lo * P;
      const uint8_t* own_from = own + lo;
      if (!in_order) {
        const uint32_t* const at = block.data();
        gather_rows(at, len, pack, P * sizeof(double), blk.pack.data());
        gather_rows(at, len, own, 1, blk.own.data());
        gather_rows(at, len, rm.narrow.data(), narrow_stride, blk.narrow_rows.data());
        gather_rows(at, len, rm.wide.data(), wide_stride * sizeof(uint16_t),
                    blk.wide_rows.data());
        from = blk.pack.data();
        own_from = blk.own.data();
      }
      // The block's codes of feature s, as the kernel reads them (k: its place in the call).
      const auto list_codes = [&]<class Code>(std::size_t s, std::size_t k, const Code*,
                                              std::size_t& stride) -> const Code* {
        const std::size_t f = features[s];
        if (row_major) {
          stride = std::is_same_v<Code, uint8_t> ? narrow_stride : wide_stride;
          if constexpr (std::is_same_v<Code, uint8_t>) {
            return blk.narrow_rows.data() + rm.position[f];
          } else {
            return blk.wide_rows.data() + rm.position[f];
          }
        }
        stride = 1;
        const CodeColumn column = code_column(binned, f);
        const Code* codes = nullptr;
        if constexpr (std::is_same_v<Code, uint8_t>) {
          codes = column.narrow;
        } else {
          codes = column.wide;
        }
        if (in_order) return codes + lo;
        // Gathered here, so that the kernel's loads of the bins wait on no row index.
        auto& buffer = blk.column(codes, k);
        buffer.resize(len);
        Code* const to = buffer.data();
        const uint32_t* const at = block.data();
        for (std::size_t i = 0; i < len; ++i) to[i] = codes[at[i]];
        return to;
      };
      // Features two at a time where their codes have the same width: each row's pack is then
      // read once for both.
      for (std::size_t s = s0; s < s1;) {
        const std::size_t take = s + 1 < s1 && narrow[s] == narrow[s + 1] ? 2 : 1;
        const bool any_missing = missing[s] || missing[s + take - 1];
        const auto run = [&]<class Code>(const Code* tag) {
          FoldRowsCall<Code> call{{}, {}, 1, len, from, own_from, lay.row_part() / 2, P,
                                  lay.width(), hist.bins - 1};
          for (std::size_t k = 0; k < take; ++k) {
            call.codes[k] = list_codes(s + k, k, tag, call.code_stride);
            call.slot[k] = hist.sums.data() + (s + k) * slot_cells;
          }
          any_missing ? fold_rows<true>(call, take) : fold_rows<false>(call, take);
        };
        if (narrow[s]) {
          run(static_cast<const uint8_t*>(nullptr));
        } else {
          run(static_cast<const uint16_t*>(nullptr));
        }
        s += take;
      }
    }
    if (sibling_of != nullptr) {
      subtract_reached_bins(sibling_of->sums.data() + s0 * slot_cells,
                            hist.sums.data() + s0 * slot_cells, (s1 - s0) * hist.bins,
                            lay.width(), lay.count());
    }
  };
  const std::size_t threads = current_num_threads();
  if (m >= 2 && n * m >= kFoldHistogramParallelCells && threads > 1) {
    const std::size_t groups = std::min(m, 2 * threads);
    parallel_for(groups, [&](std::size_t k) { group(k * m / groups, (k + 1) * m / groups); });
  } else {
    group(0, m);
  }
}

void subtract_fold_histograms(FoldHistogram& parent, const FoldHistogram& child) {
  const std::size_t n = parent.n_slots * parent.bins * parent.channels.width();
  VARNOLT_CHECK(parent.channels.width() == child.channels.width() && parent.bins == child.bins &&
                    parent.sums.size() >= n && child.sums.size() >= n,
                "fold histogram: subtraction of histograms of different shapes");
  double* p = parent.sums.data();
  const double* c = child.sums.data();
  for (std::size_t i = 0; i < n; ++i) p[i] -= c[i];
}

SplitCandidate fold_split_from_histogram(const BinnedData& binned, const FoldHistogram& hist,
                                         std::span<const std::size_t> slots,
                                         std::span<const std::size_t> features, double lambda,
                                         double l1, double gamma, double h_min, double cat_smooth,
                                         std::span<const int8_t> monotone,
                                         const ValueBounds& bounds) {
  const FoldChannels& lay = hist.channels;
  VARNOLT_CHECK(lay.nf >= 2 && lay.width() <= kMaxFoldWidth && slots.size() <= hist.n_slots &&
                    hist.sums.size() >= hist.n_slots * hist.bins * lay.width(),
                "fold split: histogram does not match the copies");
  const std::size_t slot_cells = hist.bins * lay.width();
  const ScanRules rules{lambda, l1, gamma, h_min, cat_smooth, bounds};
  const auto best_of = [&](std::size_t j) {
    const std::size_t f = features[j];
    const auto at = std::lower_bound(slots.begin(), slots.end(), f);
    VARNOLT_CHECK(at != slots.end() && *at == f, "fold split: feature without a slot");
    const std::size_t s = static_cast<std::size_t>(at - slots.begin());
    const int8_t sign = f < monotone.size() ? monotone[f] : int8_t{0};
    return feature_best_any(binned, hist.sums.data() + s * slot_cells, hist.bins, lay, f, rules,
                            sign);
  };
  // Each feature's scan reads its own slot alone: spread over threads or not, the same result.
  const std::size_t m = features.size();
  std::vector<FeatureBest> per_feature;
  if (m >= 4 && current_num_threads() > 1) {
    per_feature = parallel_map(m, best_of);
  } else {
    per_feature.reserve(m);
    for (std::size_t j = 0; j < m; ++j) per_feature.push_back(best_of(j));
  }
  SplitCandidate c = no_split_candidate(features.empty() ? 0 : features[0]);
  for (std::size_t j = 0; j < m; ++j) {
    const FeatureBest& b = per_feature[j];
    if (!(b.gain > 0.0) || !(b.gain > c.gain)) continue;
    c.gain = b.gain;
    c.feature = features[j];
    c.missing_goes_left = b.missing_left;
    c.is_cat = !b.mask.empty();
    c.split_bin = c.is_cat ? 0 : b.split_bin;
    c.cat_left_mask = b.mask;
  }
  return c;
}

void add_fold_boundary_gains(const FoldHistogram& hist, std::size_t slot,
                             std::span<const std::size_t> order, std::size_t n_bounds,
                             const std::vector<uint8_t>* flags, double lambda, double l1,
                             double gamma, double h_min, int8_t monotone,
                             const ValueBounds& bounds, std::span<double> gains) {
  const FoldChannels& ch = hist.channels;
  const std::size_t width = ch.width(), nf = ch.nf;
  VARNOLT_CHECK(slot < hist.n_slots && n_bounds <= order.size() && gains.size() >= 2 * n_bounds &&
                    width <= kMaxFoldWidth &&
                    hist.sums.size() >= hist.n_slots * hist.bins * width,
                "fold boundary gains: slot, order or gains beyond their lengths");
  const double* base = hist.sums.data() + slot * hist.bins * width;
  const double* miss = base + (hist.bins - 1) * width;
  const ScanRules q{lambda, l1, gamma, h_min, 0.0, bounds};
  // One side's score and own-fold sums, copy by copy as the batched scan takes them.
  const auto side = [&](const double* s, double& own_h, double& own_g) {
    double score = 0.0;
    own_h = 0.0;
    own_g = 0.0;
    for (std::size_t f = 0; f < nf; ++f) {
      side_term(s[ch.own(f)], s[ch.own(f) + 1], s[ch.ga(f)], s[ch.ha(f)], q, score, own_h);
      own_g += s[ch.own(f)];
    }
    return score;
  };
  double total[kMaxFoldWidth] = {}, left[kMaxFoldWidth] = {};
  for (std::size_t b = 0; b < hist.bins; ++b) {
    for (std::size_t c = 0; c < width; ++c) total[c] += base[b * width + c];
  }
  double h0 = 0.0, g0 = 0.0;
  const double parent = side(total, h0, g0);
  for (std::size_t k = 0; k < n_bounds; ++k) {
    VARNOLT_CHECK(order[k] + 1 < hist.bins, "fold boundary gains: bin beyond the slot");
    const double* s = base + order[k] * width;
    for (std::size_t c = 0; c < width; ++c) left[c] += s[c];
    if (flags != nullptr && !(k < flags->size() && (*flags)[k] != 0)) continue;
    for (int d = 0; d < 2; ++d) {
      double l[kMaxFoldWidth], r[kMaxFoldWidth];
      for (std::size_t c = 0; c < width; ++c) {
        l[c] = d == 0 ? left[c] + miss[c] : left[c];
        r[c] = total[c] - l[c];
      }
      double hl = 0.0, gl = 0.0, hr = 0.0, gr = 0.0;
      const double sl = side(l, hl, gl), sr = side(r, hr, gr);
      if (!(hl >= h_min && hr >= h_min)) continue;
      if (monotone != 0) {
        const double vl = bounds.clamp(-gl / (hl + lambda));
        const double vr = bounds.clamp(-gr / (hr + lambda));
        if (monotone > 0 ? !(vr >= vl) : !(vl >= vr)) {
          gains[2 * k + d] = -std::numeric_limits<double>::infinity();
          continue;
        }
      }
      gains[2 * k + d] += sl + sr - parent - gamma;
    }
  }
}

void limit_fold_kernels(int level) {
#if defined(VARNOLT_FOLD_AVX2)
  fold_kernel_limit.store(level, std::memory_order_relaxed);
#else
  (void)level;
#endif
}

SplitCandidate fold_ordered_split(const BinnedData& binned, const FoldSplitInputs& folds,
                                  std::span<const uint32_t> rows,
                                  std::span<const std::size_t> features, double lambda, double l1,
                                  double gamma, double h_min, double cat_smooth,
                                  std::span<const int8_t> monotone, const ValueBounds& bounds) {
  std::vector<std::size_t> slots(features.begin(), features.end());
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  std::size_t stride = 1;
  for (const std::size_t f : slots) {
    VARNOLT_CHECK(f < binned.n_features, "fold split: feature beyond the matrix");
    stride = std::max(stride, feature_bin_count(binned, f));
  }
  FoldHistogram hist;
  shape_fold_histogram(hist, slots.size(), stride, folds.channels());
  build_fold_histograms(binned, folds, rows, slots, hist);
  return fold_split_from_histogram(binned, hist, slots, features, lambda, l1, gamma, h_min,
                                   cat_smooth, monotone, bounds);
}

}  // namespace varnolt
