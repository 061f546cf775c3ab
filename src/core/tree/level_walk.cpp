// level_walk.cpp: building the level form of threshold trees, and its AVX-512 and AVX2 walks.
#include "tree/level_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tree/packed_tree.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// As in threshold_tree.cpp: some intrinsics start from a deliberately undefined register.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define VARNOLT_LEVEL_VECTORS 1
#define VARNOLT_TARGET_AVX512 __attribute__((target("avx512f")))
#define VARNOLT_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace varnolt {

namespace {

constexpr int64_t kMissingLeftWord = int64_t{1} << 32;

}  // namespace

LevelTree level_tree(const ThresholdTree& t) {
  LevelTree out;
  if (t.depth == 0 || t.depth > kMaxLevelDepth || t.values == nullptr) return out;
  for (const ThresholdNode& n : t.nodes) {
    if (n.kind == kPackedLeaf) continue;
    if (n.kind != kPackedNumeric || (n.flags & kThresholdReadsCode) != 0) return out;
  }
  const uint32_t depth = t.depth;
  out.thresholds.resize(level_offset(depth));
  out.words.resize(level_offset(depth));
  // The tree's node at each place of the current level; a leaf fills its places down to the last.
  std::vector<uint32_t> at{0}, next;
  bool oblivious = true;
  for (uint32_t d = 0; d < depth; ++d) {
    const std::size_t places = std::size_t{1} << d;
    const std::size_t offset = level_offset(d);
    next.assign(2 * places, 0);
    for (std::size_t p = 0; p < places; ++p) {
      const uint32_t i = at[p];
      const ThresholdNode& n = t.nodes[i];
      if (n.kind == kPackedLeaf) {
        out.thresholds[offset + p] = std::numeric_limits<double>::infinity();
        out.words[offset + p] = kMissingLeftWord;
        next[2 * p] = next[2 * p + 1] = i;
        oblivious = false;
        continue;
      }
      out.thresholds[offset + p] = n.threshold;
      out.words[offset + p] =
          int64_t{n.feature} | ((n.flags & kThresholdMissingLeft) != 0 ? kMissingLeftWord : 0);
      next[2 * p] = n.child[1];
      next[2 * p + 1] = n.child[0];
      oblivious = oblivious && out.words[offset + p] == out.words[offset] &&
                  std::memcmp(&out.thresholds[offset + p], &out.thresholds[offset],
                              sizeof(double)) == 0;
    }
    // Unused entries of a short level repeat its first place: any value is safe to load.
    for (std::size_t p = places; p < 8 && offset + p < level_offset(d + 1); ++p) {
      out.thresholds[offset + p] = out.thresholds[offset];
      out.words[offset + p] = out.words[offset];
    }
    at.swap(next);
  }
  const std::size_t places = std::size_t{1} << depth;
  out.leaves.assign(std::max<std::size_t>(places, 8), 0.0);
  out.leaf_nodes.resize(places);
  for (std::size_t p = 0; p < places; ++p) {
    out.leaves[p] = t.values[at[p]];
    out.leaf_nodes[p] = at[p];
  }
  out.oblivious = oblivious;
  out.depth = depth;
  return out;
}

namespace {

#if defined(VARNOLT_LEVEL_VECTORS)

// Eight rows a vector, kGroups vectors at a time so that one group's gather overlaps the others'
// wait. A level's tests come from registers where the level holds at most 32 places (by
// permutation on the place), from memory below that.
template <int kGroups>
VARNOLT_TARGET_AVX512 void level_groups_avx512(const LevelTree& t, const double* values,
                                               std::size_t width, double* out) {
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i missing_left = _mm512_set1_epi64(kMissingLeftWord);
  const __m512i sixteen = _mm512_set1_epi64(16);
  __m512i pos[kGroups];
  __m512i row_start[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    alignas(64) int64_t starts[8];
    for (int k = 0; k < 8; ++k) starts[k] = static_cast<int64_t>((g * 8 + k) * width);
    row_start[g] = _mm512_load_si512(starts);
    pos[g] = _mm512_setzero_si512();
  }
  for (uint32_t d = 0; d < t.depth; ++d) {
    const double* th = t.thresholds.data() + level_offset(d);
    const int64_t* wd = t.words.data() + level_offset(d);
    __m512d t0 = _mm512_loadu_pd(th), t1 = t0, t2 = t0, t3 = t0;
    __m512i w0 = _mm512_loadu_si512(wd), w1 = w0, w2 = w0, w3 = w0;
    if (d == 4 || d == 5) {
      t1 = _mm512_loadu_pd(th + 8);
      w1 = _mm512_loadu_si512(wd + 8);
    }
    if (d == 5) {
      t2 = _mm512_loadu_pd(th + 16);
      t3 = _mm512_loadu_pd(th + 24);
      w2 = _mm512_loadu_si512(wd + 16);
      w3 = _mm512_loadu_si512(wd + 24);
    }
    for (int g = 0; g < kGroups; ++g) {
      __m512d thr;
      __m512i word;
      if (d <= 3) {
        thr = _mm512_permutexvar_pd(pos[g], t0);
        word = _mm512_permutexvar_epi64(pos[g], w0);
      } else if (d == 4) {
        thr = _mm512_permutex2var_pd(t0, pos[g], t1);
        word = _mm512_permutex2var_epi64(w0, pos[g], w1);
      } else if (d == 5) {
        const __mmask8 high = _mm512_test_epi64_mask(pos[g], sixteen);
        thr = _mm512_mask_blend_pd(high, _mm512_permutex2var_pd(t0, pos[g], t1),
                                   _mm512_permutex2var_pd(t2, pos[g], t3));
        word = _mm512_mask_blend_epi64(high, _mm512_permutex2var_epi64(w0, pos[g], w1),
                                       _mm512_permutex2var_epi64(w2, pos[g], w3));
      } else {
        thr = _mm512_i64gather_pd(pos[g], th, 8);
        word = _mm512_i64gather_epi64(pos[g], wd, 8);
      }
      const __m512i feature = _mm512_and_si512(word, low32);
      const __m512d v = _mm512_i64gather_pd(_mm512_add_epi64(row_start[g], feature), values, 8);
      // NaN fails the comparison: it goes right unless the place sends missing values left.
      const __mmask8 left =
          _mm512_cmp_pd_mask(v, thr, _CMP_LE_OQ) |
          (_mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q) & _mm512_test_epi64_mask(word, missing_left));
      const __m512i twice = _mm512_add_epi64(pos[g], pos[g]);
      pos[g] = _mm512_mask_add_epi64(twice, static_cast<__mmask8>(~left), twice, one);
    }
  }
  for (int g = 0; g < kGroups; ++g) {
    _mm512_storeu_pd(out + g * 8, _mm512_i64gather_pd(pos[g], t.leaves.data(), 8));
  }
}

// An oblivious tree's one test per level, read once per block: the column the level compares, its
// threshold and where its missing values go.
struct ObliviousLevels {
  const double* column[kMaxLevelDepth];
  double threshold[kMaxLevelDepth];
  bool missing_left[kMaxLevelDepth];
  ObliviousLevels(const LevelTree& t, const ThresholdRows& rows) {
    for (uint32_t d = 0; d < t.depth; ++d) {
      const std::size_t at = level_offset(d);
      const auto feature = static_cast<std::size_t>(t.words[at] & 0xFFFFFFFF);
      column[d] = rows.columns + feature * rows.column_stride;
      threshold[d] = t.thresholds[at];
      missing_left[d] = (t.words[at] & kMissingLeftWord) != 0;
    }
  }
};

// An oblivious tree on rows laid out by column: each level compares eight rows of one column with
// one threshold.
VARNOLT_TARGET_AVX512 std::size_t oblivious_avx512(const LevelTree& t, const ThresholdRows& rows,
                                                   std::size_t count, double* out) {
  const ObliviousLevels level(t, rows);
  __m512d threshold[kMaxLevelDepth];
  for (uint32_t d = 0; d < t.depth; ++d) threshold[d] = _mm512_set1_pd(level.threshold[d]);
  const __m512i one = _mm512_set1_epi64(1);
  std::size_t r = 0;
  for (; r + 8 <= count; r += 8) {
    __m512i pos = _mm512_setzero_si512();
    for (uint32_t d = 0; d < t.depth; ++d) {
      const __m512d v = _mm512_loadu_pd(level.column[d] + r);
      __mmask8 left = _mm512_cmp_pd_mask(v, threshold[d], _CMP_LE_OQ);
      if (level.missing_left[d]) left |= _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q);
      const __m512i twice = _mm512_add_epi64(pos, pos);
      pos = _mm512_mask_add_epi64(twice, static_cast<__mmask8>(~left), twice, one);
    }
    _mm512_storeu_pd(out + r, _mm512_i64gather_pd(pos, t.leaves.data(), 8));
  }
  return r;
}

// The AVX2 form of the oblivious walk: four rows a vector. A depth-wise tree has none: its tests
// would be gathered like its values, and three AVX2 gathers a level measured slower than the
// scalar node walk.
VARNOLT_TARGET_AVX2 std::size_t oblivious_avx2(const LevelTree& t, const ThresholdRows& rows,
                                               std::size_t count, double* out) {
  const ObliviousLevels level(t, rows);
  __m256d threshold[kMaxLevelDepth];
  for (uint32_t d = 0; d < t.depth; ++d) threshold[d] = _mm256_set1_pd(level.threshold[d]);
  const __m256i one = _mm256_set1_epi64x(1);
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    __m256i pos = _mm256_setzero_si256();
    for (uint32_t d = 0; d < t.depth; ++d) {
      const __m256d v = _mm256_loadu_pd(level.column[d] + r);
      __m256d left = _mm256_cmp_pd(v, threshold[d], _CMP_LE_OQ);
      if (level.missing_left[d]) left = _mm256_or_pd(left, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
      pos = _mm256_add_epi64(_mm256_add_epi64(pos, pos),
                             _mm256_andnot_si256(_mm256_castpd_si256(left), one));
    }
    _mm256_storeu_pd(out + r, _mm256_i64gather_pd(t.leaves.data(), pos, 8));
  }
  return r;
}

bool processor_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}

bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

#endif

}  // namespace

std::size_t level_values(const LevelTree& t, const ThresholdRows& rows, std::size_t count,
                         double* out, WalkIsa isa) {
  if (t.depth == 0 || isa == WalkIsa::kScalar) return 0;
#if defined(VARNOLT_LEVEL_VECTORS)
  static const bool avx512 = processor_has_avx512();
  static const bool avx2 = processor_has_avx2();
  const double* values = rows.values;
  const std::size_t w = rows.width;
  if (avx512 && isa == WalkIsa::kBest) {
    if (t.oblivious && rows.columns != nullptr) return oblivious_avx512(t, rows, count, out);
    std::size_t r = 0;
    for (; r + 64 <= count; r += 64) level_groups_avx512<8>(t, values + r * w, w, out + r);
    for (; r + 32 <= count; r += 32) level_groups_avx512<4>(t, values + r * w, w, out + r);
    for (; r + 8 <= count; r += 8) level_groups_avx512<1>(t, values + r * w, w, out + r);
    return r;
  }
  if (avx2 && t.oblivious && rows.columns != nullptr) return oblivious_avx2(t, rows, count, out);
#else
  (void)rows;
  (void)count;
  (void)out;
#endif
  return 0;
}

}  // namespace varnolt
