// histogram_kernels.cpp: the histogram kernels behind the builder: the row-list sums, the
// single-column kernels, the per-feature pass over a group of slots (column blocks or row-major
// lines, 8- and 16-bit codes) and the gather of a sparse node's codes out of the row-major copy.
#include "split/histogram_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/failure.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/node_histogram.hpp"

namespace varnolt {

using namespace histogram_detail;

namespace {

// The sums of sum_grad_hess over n values, value i read by at(i) as a (gradient, hessian) pair.
template <class At>
std::pair<double, double> sum_pairs_in_lanes(std::size_t n, At&& at) {
  double g[4] = {0.0, 0.0, 0.0, 0.0}, h[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const auto [gv, hv] = at(i + j);
      g[j] += gv;
      h[j] += hv;
    }
  }
  double G = (g[0] + g[1]) + (g[2] + g[3]);
  double H = (h[0] + h[1]) + (h[2] + h[3]);
  for (; i < n; ++i) {
    const auto [gv, hv] = at(i);
    G += gv;
    H += hv;
  }
  return {G, H};
}

}  // namespace

std::pair<double, double> sum_grad_hess(std::span<const double> grad, std::span<const double> hess,
                                        std::span<const uint32_t> rows) {
  check_rows_below(rows, std::min(grad.size(), hess.size()),
                   "sum_grad_hess: row beyond the gradient or hessian vector");
  return sum_pairs_in_lanes(rows.size(), [&](std::size_t i) {
    return std::pair<double, double>{grad[rows[i]], hess[rows[i]]};
  });
}

std::pair<double, double> sum_grad_hess_listed(std::span<const double> grad,
                                               std::span<const double> hess) {
  VARNOLT_CHECK(grad.size() == hess.size(), "sum_grad_hess_listed: lists of different lengths");
  return sum_pairs_in_lanes(grad.size(), [&](std::size_t i) {
    return std::pair<double, double>{grad[i], hess[i]};
  });
}

void accumulate_rows_dense(std::span<const uint16_t> codes, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows,
                           std::span<double> grad_bins, std::span<double> hess_bins) {
  check_rows_below(rows, std::min({codes.size(), grad.size(), hess.size()}),
                   "accumulate_rows_dense: row beyond the column or gradient vectors");
  dense_kernel(codes.data(), grad.data(), hess.data(), rows.data(), rows.size(), grad_bins.data(),
               hess_bins.data());
}

std::pair<double, double> accumulate_rows_missing_apart(
    std::span<const uint16_t> codes, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, std::span<double> grad_bins, std::span<double> hess_bins) {
  check_rows_below(rows, std::min({codes.size(), grad.size(), hess.size()}),
                   "accumulate_rows_missing_apart: row beyond the column or gradient vectors");
  return missing_apart_kernel(codes.data(), grad.data(), hess.data(), rows.data(), rows.size(),
                              grad_bins.data(), hess_bins.data());
}

std::pair<double, double> column_bin_sums(std::span<const uint16_t> codes,
                                          std::span<const double> grad,
                                          std::span<const double> hess,
                                          std::span<const uint32_t> rows, std::size_t n_bins,
                                          bool missing_apart, std::span<double> grad_bins,
                                          std::span<double> hess_bins) {
  return column_bin_sums(CodeColumn{nullptr, codes.data()}, codes.size(), grad, hess, rows, n_bins,
                         missing_apart, grad_bins, hess_bins);
}

std::pair<double, double> column_bin_sums(CodeColumn codes, std::size_t n_codes,
                                          std::span<const double> grad,
                                          std::span<const double> hess,
                                          std::span<const uint32_t> rows, std::size_t n_bins,
                                          bool missing_apart, std::span<double> grad_bins,
                                          std::span<double> hess_bins) {
  check_rows_below(rows, std::min({n_codes, grad.size(), hess.size()}),
                   "column_bin_sums: row beyond the column or gradient vectors");
  VARNOLT_CHECK(grad_bins.size() >= n_bins && hess_bins.size() >= n_bins,
                "column_bin_sums: bins shorter than the bin count");
  double* gh = pair_scratch(n_bins);
  const auto sums = [&](const auto* c) -> std::pair<double, double> {
    if (missing_apart) {
      return missing_apart_kernel_pairs(c, grad.data(), hess.data(), rows.data(), rows.size(), gh);
    }
    dense_kernel_pairs(c, grad.data(), hess.data(), rows.data(), rows.size(), gh);
    return {0.0, 0.0};
  };
  const std::pair<double, double> missing =
      codes.narrow != nullptr ? sums(codes.narrow) : sums(codes.wide);
  scatter_pairs(gh, n_bins, grad_bins.data(), hess_bins.data());
  return missing;
}

namespace histogram_detail {

namespace {

// Bit j set when row j of the 64 from `at` is kept by present_cells_walk: its code is not
// missing and (kMask) its mask byte is set. The scalar loop is the reference the vector forms
// follow.
template <bool kMask, class Code>
inline uint64_t present_bits(const Code* codes, const uint8_t* mask, std::size_t at) {
  uint64_t bits = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(Code) == 1) {
    const __m128i miss = _mm_set1_epi8(static_cast<char>(0xFF));
    for (std::size_t k = 0; k < 4; ++k) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + at + 16 * k));
      bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, miss))))
              << (16 * k);
    }
  } else {
    const __m128i miss = _mm_set1_epi16(static_cast<short>(0xFFFF));
    for (std::size_t k = 0; k < 4; ++k) {
      const Code* p = codes + at + 16 * k;
      const __m128i lo = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), miss);
      const __m128i hi =
          _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), miss);
      bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi))))
              << (16 * k);
    }
  }
  bits = ~bits;
  if constexpr (kMask) {
    const __m128i zero = _mm_setzero_si128();
    uint64_t out = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + at + 16 * k));
      out |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, zero))))
             << (16 * k);
    }
    bits &= ~out;
  }
#else
  for (std::size_t j = 0; j < 64; ++j) {
    bool keep = codes[at + j] != kMissingCodeOf<Code>;
    if constexpr (kMask) keep = keep && mask[at + j] != 0;
    bits |= uint64_t{keep} << j;
  }
#endif
  return bits;
}

// The sparse walk over a column's own codes: its non-missing cells in row order (kMask: only the
// rows whose mask byte is set), each adding its gradient and hessian to its bin and to sg, sh.
// These are the entries, in the order, of the sparse list the codes give, so the sums are the
// list walk's bit for bit. Rows are tested 64 at a time into a word of bits, whose set bits are
// then visited in order: the test costs no branch per row, and a mostly-missing column spends
// its time on its present cells.
template <bool kMask, class Code>
void present_cells_walk(const Code* codes, std::size_t n, const uint8_t* mask, const double* grad,
                        const double* hess, double* gw, double* hw, double& sg, double& sh) {
  const auto add = [&](std::size_t r) {
    const double g = grad[r], h = hess[r];
    const Code c = codes[r];
    gw[c] += g;
    hw[c] += h;
    sg += g;
    sh += h;
  };
  std::size_t r = 0;
  for (; r + 64 <= n; r += 64) {
    for (uint64_t bits = present_bits<kMask>(codes, mask, r); bits != 0; bits &= bits - 1) {
      add(r + static_cast<std::size_t>(__builtin_ctzll(bits)));
    }
  }
  for (; r < n; ++r) {
    if (codes[r] == kMissingCodeOf<Code>) continue;
    if constexpr (kMask) {
      if (mask[r] == 0) continue;
    }
    add(r);
  }
}

// accumulate_feature_histogram without the row checks (its callers did them once).
std::pair<double, double> feature_histogram_unchecked(std::size_t f, const BinnedData& b,
                                                      const double* grad, const double* hess,
                                                      std::span<const uint32_t> rows,
                                                      const uint8_t* mask, bool full,
                                                      double g_total, double h_total, double* gw,
                                                      double* hw) {
  const std::size_t nb = feature_bin_count(b, f);
  if (!feature_may_have_missing(b, f)) {
    double* gh = pair_scratch(nb);
    with_code_column(b, f, [&](const auto* codes) {
      dense_kernel_pairs(codes, grad, hess, rows.data(), rows.size(), gh);
    });
    scatter_pairs(gh, nb, gw, hw);
    return {0.0, 0.0};
  }
  if (!sparse_eligible(b, f, rows.size()) || (!full && mask == nullptr)) {
    double* gh = pair_scratch(nb);
    const auto missing = with_code_column(b, f, [&](const auto* codes) {
      return missing_apart_kernel_pairs(codes, grad, hess, rows.data(), rows.size(), gh);
    });
    scatter_pairs(gh, nb, gw, hw);
    return missing;
  }
  std::fill(gw, gw + nb, 0.0);
  std::fill(hw, hw + nb, 0.0);
  // Mostly-missing feature: walk its non-missing cells; the missing sums are what is left of
  // the node totals. The cells are read from the column itself (the sparse entries the codes
  // give): a feature whose offsets give it no entries walks none, as the list would.
  double sg = 0.0, sh = 0.0;
  if (f + 1 < b.non_missing_offsets.size() &&
      b.non_missing_offsets[f + 1] > b.non_missing_offsets[f]) {
    with_code_column(b, f, [&](const auto* codes) {
      if (full) {
        present_cells_walk<false>(codes, b.n_rows, nullptr, grad, hess, gw, hw, sg, sh);
      } else {
        present_cells_walk<true>(codes, b.n_rows, mask, grad, hess, gw, hw, sg, sh);
      }
    });
  }
  return {g_total - sg, h_total - sh};
}

// Node rows per block of the grouped per-feature walk: a block's gradients stay in cache while
// every feature of the group reads them.
constexpr std::size_t kFeatureBlockRows = 4096;

// One dense or missing-apart slot of a group of the per-feature path: its bin sums live in the
// group's scratch at `offset` (gradient at 2b, hessian at 2b + 1), or, for a small node, straight
// in the histogram's windows: `gw` is then the gradient window and `hw` the hessian one, where
// otherwise gw is the slot's scratch and hw is null.
struct Blocked {
  std::size_t slot, n_bins, offset;
  CodeColumn codes;
  bool missing_apart;
  double gm, hm;
  double* gw = nullptr;
  double* hw = nullptr;
};

// Node rows up to which the per-feature path adds into the histogram's own windows instead of an
// interleaved scratch: below this, clearing the scratch and copying it out (four passes over
// twice the bins) cost more than the second cache line each update touches.
constexpr std::size_t kPairScratchRows = 512;

// The group's slots over all node rows, codes read from the row-major copy. Each slot adds its
// rows in list order (missing rows to its own running sums), the order of the column kernels, so
// the sums are the same bits. Slots are split by code width, so no row tests a width. kPairs:
// every slot's gw is interleaved (Blocked).
template <bool kPairs>
void row_major_group(const RowMajorCodes& rm, std::span<const std::size_t> features,
                     const double* gathered, std::span<const uint32_t> rows,
                     std::vector<Blocked>& work) {
  struct Slot {
    std::size_t position;
    double* gw;
    double* hw;
    std::size_t miss;  // missing-apart slots: index of its pair in `miss`
  };
  // Per-thread scratch; nothing here waits on other tasks.
  thread_local std::vector<Slot> dense8, dense16, apart8, apart16;
  thread_local std::vector<double> miss;
  dense8.clear();
  dense16.clear();
  apart8.clear();
  apart16.clear();
  std::size_t n_apart = 0;
  for (const Blocked& w : work) {
    const std::size_t f = features[w.slot];
    const bool narrow = rm.is_narrow[f] != 0;
    const Slot sl{rm.position[f], w.gw, w.hw, w.missing_apart ? n_apart++ : 0};
    if (w.missing_apart) {
      (narrow ? apart8 : apart16).push_back(sl);
    } else {
      (narrow ? dense8 : dense16).push_back(sl);
    }
  }
  miss.assign(2 * n_apart, 0.0);
  const uint8_t* narrow = rm.narrow.data();
  const uint16_t* wide = rm.wide.data();
  const std::size_t s8 = rm.narrow_stride, s16 = rm.wide_width;
  const std::size_t n = rows.size();
  // The row loop for the widths present, chosen once: a node of 16-bit features only runs the
  // loop it ran before byte rows existed.
  const auto walk = [&]<bool k8, bool k16>() {
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        const std::size_t ahead = rows[i + kAhead];
        if constexpr (k8) {
          __builtin_prefetch(narrow + ahead * s8);
          if (narrow_row_straddles(s8)) __builtin_prefetch(narrow + ahead * s8 + s8 - 1);
        }
        if constexpr (k16) {
          __builtin_prefetch(wide + ahead * s16);
          __builtin_prefetch(wide + ahead * s16 + s16 - 1);
        }
      }
      const std::size_t r = rows[i];
      const double g = gathered[2 * i], h = gathered[2 * i + 1];
      if constexpr (k8) {
        const uint8_t* c8 = narrow + r * s8;
        for (const Slot& sl : dense8) add_cell<kPairs>(sl.gw, sl.hw, c8[sl.position], g, h);
        for (const Slot& sl : apart8) {
          const uint8_t c = c8[sl.position];
          if (c == kNarrowMissingCode) {
            miss[2 * sl.miss] += g;
            miss[2 * sl.miss + 1] += h;
          } else {
            add_cell<kPairs>(sl.gw, sl.hw, c, g, h);
          }
        }
      }
      if constexpr (k16) {
        const uint16_t* c16 = wide + r * s16;
        for (const Slot& sl : dense16) add_cell<kPairs>(sl.gw, sl.hw, c16[sl.position], g, h);
        for (const Slot& sl : apart16) {
          const uint16_t c = c16[sl.position];
          if (c == kMissingCode) {
            miss[2 * sl.miss] += g;
            miss[2 * sl.miss + 1] += h;
          } else {
            add_cell<kPairs>(sl.gw, sl.hw, c, g, h);
          }
        }
      }
    }
  };
  const bool any8 = !dense8.empty() || !apart8.empty();
  const bool any16 = !dense16.empty() || !apart16.empty();
  if (any8 && any16) {
    walk.template operator()<true, true>();
  } else if (any8) {
    walk.template operator()<true, false>();
  } else {
    walk.template operator()<false, true>();
  }
  std::size_t j = 0;
  for (Blocked& w : work) {
    if (!w.missing_apart) continue;
    w.gm = miss[2 * j];
    w.hm = miss[2 * j + 1];
    ++j;
  }
}

// Transposes an 8 x 8 block of bytes held as eight little-endian words (x[j] byte i becomes x[i]
// byte j) by swapping 4 x 4, then 2 x 2, then 1 x 1 sub-blocks across the diagonal.
inline void transpose_8x8_bytes(uint64_t (&x)[8]) {
  for (std::size_t j = 0; j < 4; ++j) {
    const uint64_t t = ((x[j] >> 32) ^ x[j + 4]) & 0x00000000FFFFFFFFull;
    x[j] ^= t << 32;
    x[j + 4] ^= t;
  }
  for (const std::size_t j : {0, 1, 4, 5}) {
    const uint64_t t = ((x[j] >> 16) ^ x[j + 2]) & 0x0000FFFF0000FFFFull;
    x[j] ^= t << 16;
    x[j + 2] ^= t;
  }
  for (std::size_t j = 0; j < 8; j += 2) {
    const uint64_t t = ((x[j] >> 8) ^ x[j + 1]) & 0x00FF00FF00FF00FFull;
    x[j] ^= t << 8;
    x[j + 1] ^= t;
  }
}

#if defined(__SSE2__)
// Bytes p to p + 15 of sixteen byte rows (lines[j] is row j's) go out as sixteen columns:
// out + c * n gets byte p + c of the sixteen rows in order. Four rounds of interleaving join single
// rows into pairs, pairs into quads, quads into eights and eights into sixteen.
inline void transpose_16x16_bytes(const uint8_t* const* lines, std::size_t p, uint8_t* out,
                                  std::size_t n) {
  __m128i a[16], t[16];
  for (std::size_t j = 0; j < 16; ++j) {
    a[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[j] + p));
  }
  for (std::size_t k = 0; k < 8; ++k) {
    t[2 * k] = _mm_unpacklo_epi8(a[2 * k], a[2 * k + 1]);
    t[2 * k + 1] = _mm_unpackhi_epi8(a[2 * k], a[2 * k + 1]);
  }
  // t[4q + h]: rows 4q..4q+3 as pairs; h = 0, 1 the low and high columns of rows 4q, 4q+1,
  // h = 2, 3 those of rows 4q+2, 4q+3.
  for (std::size_t q = 0; q < 4; ++q) {
    const __m128i* u = t + 4 * q;
    a[4 * q] = _mm_unpacklo_epi16(u[0], u[2]);      // columns 0-3
    a[4 * q + 1] = _mm_unpackhi_epi16(u[0], u[2]);  // 4-7
    a[4 * q + 2] = _mm_unpacklo_epi16(u[1], u[3]);  // 8-11
    a[4 * q + 3] = _mm_unpackhi_epi16(u[1], u[3]);  // 12-15
  }
  // a[4q + k]: rows 4q..4q+3, columns 4k..4k+3. Quads 2e and 2e + 1 join into rows 8e..8e+7.
  for (std::size_t e = 0; e < 2; ++e) {
    const __m128i* u = a + 8 * e;
    for (std::size_t k = 0; k < 4; ++k) {
      t[8 * e + 2 * k] = _mm_unpacklo_epi32(u[k], u[4 + k]);      // columns 4k, 4k+1
      t[8 * e + 2 * k + 1] = _mm_unpackhi_epi32(u[k], u[4 + k]);  // 4k+2, 4k+3
    }
  }
  // t[8e + m]: rows 8e..8e+7, columns 2m and 2m + 1.
  for (std::size_t m = 0; m < 8; ++m) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * m * n),
                     _mm_unpacklo_epi64(t[m], t[8 + m]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * m + 1) * n),
                     _mm_unpackhi_epi64(t[m], t[8 + m]));
  }
}
#endif

}  // namespace

// Slots [s0, s1) of the per-feature path. Dense and missing-apart slots walk the node rows block
// by block, all slots of the group per block, reading the node's gradients from `gathered` (list
// order, gradient at 2i, hessian at 2i + 1); each slot still adds its rows in list order, so the
// sums are those of the per-feature kernels bit for bit. Sparse walks run per slot as usual.
// `node_codes`, when set, holds per slot the node's codes gathered in list order
// (gather_node_codes) and replaces both the columns and the row-major copy. `gathered` is null
// when the node's list is every row in order: the kernels then read grad and hess directly.
void per_feature_group(const BinnedData& b, const double* grad, const double* hess,
                       const double* gathered, const CodeColumn* node_codes,
                       std::span<const uint32_t> rows, std::span<const std::size_t> features,
                       std::size_t s0, std::size_t s1, const uint8_t* mask, bool full,
                       double g_total, double h_total, NodeHistogram& hist, bool cleared) {
  // Per-thread scratch; nothing in this function waits on other tasks.
  thread_local std::vector<Blocked> work;
  thread_local std::vector<double> scratch;
  work.clear();
  const std::size_t stride = hist.stride;
  std::size_t total = 0;
  for (std::size_t s = s0; s < s1; ++s) {
    const std::size_t f = features[s];
    const bool may_miss = feature_may_have_missing(b, f);
    if (may_miss && sparse_eligible(b, f, rows.size()) && (full || mask != nullptr)) {
      const auto [gm, hm] = feature_histogram_unchecked(f, b, grad, hess, rows, mask, full, g_total,
                                                        h_total, hist.grad_sums.data() + s * stride,
                                                        hist.hess_sums.data() + s * stride);
      hist.missing_grad[s] = gm;
      hist.missing_hess[s] = hm;
      continue;
    }
    const std::size_t nb = feature_bin_count(b, f);
    const CodeColumn codes = node_codes != nullptr ? node_codes[s] : code_column(b, f);
    work.push_back({s, nb, total, codes, may_miss, 0.0, 0.0});
    total += 2 * nb;
  }
  if (work.empty()) return;
  const std::size_t n = rows.size();
  const bool pairs = n > kPairScratchRows;
  if (pairs) {
    if (scratch.size() < total) scratch.resize(total);
    std::fill_n(scratch.data(), total, 0.0);
    for (Blocked& w : work) w.gw = scratch.data() + w.offset;
  } else {
    for (Blocked& w : work) {
      w.gw = hist.grad_sums.data() + w.slot * stride;
      w.hw = hist.hess_sums.data() + w.slot * stride;
      if (cleared) continue;
      std::fill_n(w.gw, w.n_bins, 0.0);
      std::fill_n(w.hw, w.n_bins, 0.0);
    }
  }
  bool use_rows =
      gathered != nullptr && node_codes == nullptr && work.size() >= 2 && has_row_major_codes(b);
  if (use_rows) {
    bool any_wide = false;
    for (const Blocked& w : work) {
      any_wide = any_wide || b.row_major.is_narrow[features[w.slot]] == 0;
    }
    use_rows = n * (any_wide ? kRowMajorDensityWide : kRowMajorDensityNarrow) <= b.n_rows;
  }
  if (use_rows) {
    if (pairs) {
      row_major_group<true>(b.row_major, features, gathered, rows, work);
    } else {
      row_major_group<false>(b.row_major, features, gathered, rows, work);
    }
  } else {
    // kDirect: codes read at the block's offset, from the gathered node codes or, for the
    // identity list, the columns themselves.
    const auto walk = [&]<bool kDirect, bool kPairs>(auto grads) {
      for (std::size_t begin = 0; begin < n; begin += kFeatureBlockRows) {
        const std::size_t len = std::min(kFeatureBlockRows, n - begin);
        const uint32_t* block = rows.data() + begin;
        const auto gr = grads.from(begin);
        const std::size_t at = kDirect ? begin : 0;
        for (Blocked& w : work) {
          const auto cells = [&] {
            if constexpr (kPairs) {
              return PairCells{w.gw};
            } else {
              return SplitCells{w.gw, w.hw};
            }
          }();
          const auto add = [&](const auto* codes) {
            if (w.missing_apart) {
              missing_apart_kernel_gathered_into<kDirect>(codes + at, gr, block, len, cells, w.gm,
                                                          w.hm);
            } else {
              dense_kernel_gathered<kDirect>(codes + at, gr, block, len, cells);
            }
          };
          if (w.codes.narrow != nullptr) {
            add(w.codes.narrow);
          } else {
            add(w.codes.wide);
          }
        }
      }
    };
    const auto walk_codes = [&]<bool kPairs>() {
      if (gathered == nullptr) {
        walk.template operator()<true, kPairs>(IdentityRowGrads{grad, hess});
      } else if (node_codes != nullptr) {
        walk.template operator()<true, kPairs>(GatheredPairs{gathered});
      } else {
        walk.template operator()<false, kPairs>(GatheredPairs{gathered});
      }
    };
    if (pairs) {
      walk_codes.template operator()<true>();
    } else {
      walk_codes.template operator()<false>();
    }
  }
  for (const Blocked& w : work) {
    if (pairs) {
      scatter_pairs(w.gw, w.n_bins, hist.grad_sums.data() + w.slot * stride,
                    hist.hess_sums.data() + w.slot * stride);
    }
    hist.missing_grad[w.slot] = w.gm;
    hist.missing_hess[w.slot] = w.hm;
  }
}

// Rows [lo, hi) of the node's list: its codes copied out of the row-major copy in list order.
// Each row line is read once here, so the feature groups that follow read short sequential
// columns instead of every one of them fetching the whole row line of every node row.
void gather_node_codes(const RowMajorCodes& rm, std::span<const uint32_t> rows,
                       const NodeCodesPlan& plan, std::size_t lo, std::size_t hi,
                       uint8_t* narrow_out, uint16_t* wide_out) {
  const std::size_t n = rows.size();
  const uint8_t* narrow = rm.narrow.data();
  const uint16_t* wide = rm.wide.data();
  const std::size_t s8 = rm.narrow_stride, s16 = rm.wide_width;
  const bool any8 = plan.whole_lines || !plan.narrow_pos.empty();
  const bool any16 = !plan.wide_pos.empty();
  const std::size_t w8 = plan.line_bytes;
  // Rows i..i+7, positions p..p+7, by one 8 x 8 transpose.
  const auto block8 = [&](const uint8_t* const* line, std::size_t i, std::size_t p,
                          std::size_t begin) {
    uint64_t x[8];
    for (std::size_t j = 0; j < 8; ++j) std::memcpy(&x[j], line[i + j] + p, 8);
    transpose_8x8_bytes(x);
    for (std::size_t j = 0; j < 8; ++j) {
      std::memcpy(narrow_out + (p + j) * n + begin + i, &x[j], 8);
    }
  };
  // Rows in short runs: a run's lines stay in the first-level cache while every slot takes its
  // codes from them, and each slot's codes go out as one sequential run.
  constexpr std::size_t kRun = 128;
  const uint8_t* line8[kRun];
  const uint16_t* line16[kRun];
  for (std::size_t begin = lo; begin < hi; begin += kRun) {
    const std::size_t end = std::min(hi, begin + kRun);
    const std::size_t len = end - begin;
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t r = rows[begin + i];
      line8[i] = narrow + r * s8;
      line16[i] = wide + r * s16;
      const std::size_t ahead = rows[std::min(begin + i + kRun, n - 1)];
      if (plan.whole_lines && begin + kRun < hi) {
        // The next run writes kRun bytes into each of the w8 columns, far apart: too many
        // streams for the hardware to fetch ahead, so every store would wait for its line (the
        // gather ran about a third slower at 1M rows). Fetch them here, a line a row.
        const std::size_t line = (i / w8) * 64;
        if (line < kRun) {
          __builtin_prefetch(narrow_out + (i % w8) * n + std::min(begin + kRun + line, n - 1), 1);
        }
      }
      if (any8) {
        __builtin_prefetch(narrow + ahead * s8);
        if (narrow_row_straddles(s8)) __builtin_prefetch(narrow + ahead * s8 + s8 - 1);
      }
      if (any16) {
        __builtin_prefetch(wide + ahead * s16);
        __builtin_prefetch(wide + ahead * s16 + s16 - 1);
      }
    }
    if (plan.whole_lines) {
      std::size_t i = 0;
#if defined(__SSE2__)
      // Sixteen rows by sixteen positions at a time, and a last eight positions by two 8 x 8.
      const std::size_t w16 = w8 / 16 * 16;
      for (; i + 16 <= len; i += 16) {
        for (std::size_t p = 0; p < w16; p += 16) {
          transpose_16x16_bytes(line8 + i, p, narrow_out + p * n + begin + i, n);
        }
        if (w16 < w8) {
          block8(line8, i, w16, begin);
          block8(line8, i + 8, w16, begin);
        }
      }
#endif
      // Eight rows by eight positions at a time.
      for (; i + 8 <= len; i += 8) {
        for (std::size_t p = 0; p < w8; p += 8) block8(line8, i, p, begin);
      }
      for (; i < len; ++i) {
        for (std::size_t p = 0; p < w8; ++p) narrow_out[p * n + begin + i] = line8[i][p];
      }
    } else {
      for (std::size_t k = 0; k < plan.narrow_pos.size(); ++k) {
        const std::size_t pos = plan.narrow_pos[k];
        uint8_t* out = narrow_out + k * n + begin;
        for (std::size_t i = 0; i < len; ++i) out[i] = line8[i][pos];
      }
    }
    for (std::size_t k = 0; k < plan.wide_pos.size(); ++k) {
      const std::size_t pos = plan.wide_pos[k];
      uint16_t* out = wide_out + k * n + begin;
      for (std::size_t i = 0; i < len; ++i) out[i] = line16[i][pos];
    }
  }
}

}  // namespace histogram_detail

std::pair<double, double> accumulate_feature_histogram(
    std::size_t feature, const BinnedData& binned, std::span<const double> grad,
    std::span<const double> hess, std::span<const uint32_t> rows, std::span<const uint8_t> row_mask,
    bool full, double g_total, double h_total, std::span<double> grad_window,
    std::span<double> hess_window) {
  check_feature(binned, feature, std::min(grad_window.size(), hess_window.size()),
                "accumulate_feature_histogram: feature or window out of range");
  const uint64_t limit = std::min<uint64_t>({binned.n_rows, grad.size(), hess.size()});
  check_rows_below(rows, limit, "accumulate_feature_histogram: row beyond the matrix");
  VARNOLT_CHECK(row_mask.empty() || row_mask.size() >= binned.n_rows,
                "accumulate_feature_histogram: row mask shorter than the matrix");
  // A sparse walk reads the gradient of every matrix row it keeps (every row with the full set).
  VARNOLT_CHECK((!full && row_mask.empty()) || !sparse_eligible(binned, feature, rows.size()) ||
                    binned.n_rows <= std::min(grad.size(), hess.size()),
                "accumulate_feature_histogram: sparse walk over rows beyond the gradient vectors");
  return feature_histogram_unchecked(feature, binned, grad.data(), hess.data(), rows,
                                     row_mask.empty() ? nullptr : row_mask.data(), full, g_total,
                                     h_total, grad_window.data(), hess_window.data());
}

}  // namespace varnolt
