// histogram_kernels.hpp: the histogram kernels' inner loops (column kernels of 8- and 16-bit
// codes, dense and missing-apart, gathered and interleaved forms; the row-major kernels; the
// sparse walk's tests) and the per-feature pass the builder dispatches to. Internal to
// src/core/split/histogram_kernels.cpp and node_histogram.cpp: the loops stay visible to the
// passes that inline them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "data/binned_data.hpp"
#include "platform/failure.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/node_histogram.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"

namespace varnolt::histogram_detail {

// Per-thread interleaved scratch of at least 2 * bins entries, zeroed over that length. The
// kernels using it never wait on other tasks, so no other task can take it over midway.
inline double* pair_scratch(std::size_t bins) {
  thread_local std::vector<double> scratch;
  if (scratch.size() < 2 * bins) scratch.resize(2 * bins);
  std::fill_n(scratch.data(), 2 * bins, 0.0);
  return scratch.data();
}

// The loops below have internal linkage, as they had when the kernels and the builder shared one
// file: each of the two files gets its own copy, which the compiler inlines into the pass that
// calls it (a template with external linkage called from one place is not inlined as readily).
namespace {

// Largest row of the list must lie below `limit`; checked once before the unchecked loops.
inline void check_rows_below(std::span<const uint32_t> rows, uint64_t limit, const char* what) {
  uint32_t mx = 0;
  for (const uint32_t r : rows) mx = r > mx ? r : mx;
  if (!rows.empty() && uint64_t{mx} >= limit) internal_failure(what);
}

// The dense kernel, unrolled by four; the additions still happen in list order, so the sums equal
// a plain loop bit for bit.
template <class Code>
void dense_kernel(const Code* codes, const double* grad, const double* hess,
                  const uint32_t* rows, std::size_t n, double* gb, double* hb) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t r0 = rows[i], r1 = rows[i + 1], r2 = rows[i + 2], r3 = rows[i + 3];
    const std::size_t b0 = codes[r0], b1 = codes[r1], b2 = codes[r2], b3 = codes[r3];
    const double g0 = grad[r0], g1 = grad[r1], g2 = grad[r2], g3 = grad[r3];
    const double h0 = hess[r0], h1 = hess[r1], h2 = hess[r2], h3 = hess[r3];
    gb[b0] += g0;
    hb[b0] += h0;
    gb[b1] += g1;
    hb[b1] += h1;
    gb[b2] += g2;
    hb[b2] += h2;
    gb[b3] += g3;
    hb[b3] += h3;
  }
  for (; i < n; ++i) {
    const uint32_t r = rows[i];
    gb[codes[r]] += grad[r];
    hb[codes[r]] += hess[r];
  }
}

template <class Code>
std::pair<double, double> missing_apart_kernel(const Code* codes, const double* grad,
                                               const double* hess, const uint32_t* rows,
                                               std::size_t n, double* gb, double* hb) {
  double gm = 0.0, hm = 0.0;
  const auto add = [&](uint32_t r) {
    const Code b = codes[r];
    if (b == kMissingCodeOf<Code>) {
      gm += grad[r];
      hm += hess[r];
    } else {
      gb[b] += grad[r];
      hb[b] += hess[r];
    }
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    add(rows[i]);
    add(rows[i + 1]);
    add(rows[i + 2]);
    add(rows[i + 3]);
  }
  for (; i < n; ++i) add(rows[i]);
  return {gm, hm};
}

// The dense and missing-apart kernels into one interleaved array (gradient at 2b, hessian at
// 2b + 1). Same additions in the same order as the two-array kernels, so the same bits.
template <class Code>
void dense_kernel_pairs(const Code* codes, const double* grad, const double* hess,
                        const uint32_t* rows, std::size_t n, double* gh) {
  constexpr std::size_t kAhead = 32;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (i + kAhead < n) {
      const uint32_t ahead = rows[i + kAhead];
      __builtin_prefetch(codes + ahead);
      __builtin_prefetch(grad + ahead);
      __builtin_prefetch(hess + ahead);
    }
    const uint32_t r0 = rows[i], r1 = rows[i + 1], r2 = rows[i + 2], r3 = rows[i + 3];
    double* c0 = gh + 2 * std::size_t{codes[r0]};
    double* c1 = gh + 2 * std::size_t{codes[r1]};
    double* c2 = gh + 2 * std::size_t{codes[r2]};
    double* c3 = gh + 2 * std::size_t{codes[r3]};
    const double g0 = grad[r0], g1 = grad[r1], g2 = grad[r2], g3 = grad[r3];
    const double h0 = hess[r0], h1 = hess[r1], h2 = hess[r2], h3 = hess[r3];
    c0[0] += g0;
    c0[1] += h0;
    c1[0] += g1;
    c1[1] += h1;
    c2[0] += g2;
    c2[1] += h2;
    c3[0] += g3;
    c3[1] += h3;
  }
  for (; i < n; ++i) {
    const uint32_t r = rows[i];
    double* c = gh + 2 * std::size_t{codes[r]};
    c[0] += grad[r];
    c[1] += hess[r];
  }
}

// Adds the missing rows onto gm and hm (running sums kept in list order across calls).
template <class Code>
void missing_apart_kernel_pairs_into(const Code* codes, const double* grad, const double* hess,
                                     const uint32_t* rows, std::size_t n, double* gh, double& gm,
                                     double& hm) {
  const auto add = [&](uint32_t r) {
    const Code b = codes[r];
    if (b == kMissingCodeOf<Code>) {
      gm += grad[r];
      hm += hess[r];
    } else {
      gh[2 * std::size_t{b}] += grad[r];
      gh[2 * std::size_t{b} + 1] += hess[r];
    }
  };
  constexpr std::size_t kAhead = 32;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (i + kAhead < n) {
      const uint32_t ahead = rows[i + kAhead];
      __builtin_prefetch(codes + ahead);
      __builtin_prefetch(grad + ahead);
      __builtin_prefetch(hess + ahead);
    }
    add(rows[i]);
    add(rows[i + 1]);
    add(rows[i + 2]);
    add(rows[i + 3]);
  }
  for (; i < n; ++i) add(rows[i]);
}

template <class Code>
std::pair<double, double> missing_apart_kernel_pairs(const Code* codes, const double* grad,
                                                     const double* hess, const uint32_t* rows,
                                                     std::size_t n, double* gh) {
  double gm = 0.0, hm = 0.0;
  missing_apart_kernel_pairs_into(codes, grad, hess, rows, n, gh, gm, hm);
  return {gm, hm};
}

// cell[0] += p[0] and cell[1] += p[1] as one 128-bit addition where the target has one: the same
// two IEEE additions, so the same bits, in half the loads, adds and stores.
inline void add_pair(double* cell, const double* p) {
#if defined(__SSE2__)
  _mm_storeu_pd(cell, _mm_add_pd(_mm_loadu_pd(cell), _mm_loadu_pd(p)));
#else
  cell[0] += p[0];
  cell[1] += p[1];
#endif
}

// The node's gradients in list order as the kernels below read them: gathered pairs (gradient at
// 2i, hessian at 2i + 1), or, when the node's list is every row in order, the gradient and
// hessian vectors themselves, which then need no gathering.
struct GatheredPairs {
  const double* p;
  GatheredPairs from(std::size_t begin) const { return {p + 2 * begin}; }
  double grad(std::size_t i) const { return p[2 * i]; }
  double hess(std::size_t i) const { return p[2 * i + 1]; }
  void add_to(double* cell, std::size_t i) const { add_pair(cell, p + 2 * i); }
};

struct IdentityRowGrads {
  const double* g;
  const double* h;
  IdentityRowGrads from(std::size_t begin) const { return {g + begin, h + begin}; }
  double grad(std::size_t i) const { return g[i]; }
  double hess(std::size_t i) const { return h[i]; }
  void add_to(double* cell, std::size_t i) const {
#if defined(__SSE2__)
    _mm_storeu_pd(cell, _mm_add_pd(_mm_loadu_pd(cell), _mm_set_pd(h[i], g[i])));
#else
    cell[0] += g[i];
    cell[1] += h[i];
#endif
  }
};

// Where the gathered kernels below add row i's pair for bin b: an interleaved array (gradient at
// 2b, hessian at 2b + 1; one cache line per update) or a histogram's two windows, which small nodes
// fill directly (no scratch to clear and copy out for a few rows). Either way each cell receives
// the same additions in the same order.
struct PairCells {
  double* gh;
  template <class Grads>
  void add(std::size_t b, const Grads& grads, std::size_t i) const {
    grads.add_to(gh + 2 * b, i);
  }
};

struct SplitCells {
  double* gw;
  double* hw;
  template <class Grads>
  void add(std::size_t b, const Grads& grads, std::size_t i) const {
    gw[b] += grads.grad(i);
    hw[b] += grads.hess(i);
  }
};

// The two pair kernels above with the gradients of the listed rows already in list order (`grads`,
// see GatheredPairs): every feature of a group then reads them sequentially instead of fetching two
// scattered lines per row. The additions are the same values in the same order, so the sums are
// the same bits. kDirect: the codes too are in list order (codes[i] is row rows[i]'s code) and
// `rows` is not read.
template <bool kDirect, class Grads, class Cells, class Code>
void dense_kernel_gathered(const Code* codes, Grads grads, const uint32_t* rows, std::size_t n,
                           Cells cells) {
  const auto code = [&](std::size_t i) -> std::size_t {
    if constexpr (kDirect) {
      return codes[i];
    } else {
      return codes[rows[i]];
    }
  };
  constexpr std::size_t kAhead = 32;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (!kDirect && i + kAhead < n) __builtin_prefetch(codes + rows[i + kAhead]);
    const std::size_t b0 = code(i), b1 = code(i + 1), b2 = code(i + 2), b3 = code(i + 3);
    cells.add(b0, grads, i);
    cells.add(b1, grads, i + 1);
    cells.add(b2, grads, i + 2);
    cells.add(b3, grads, i + 3);
  }
  for (; i < n; ++i) cells.add(code(i), grads, i);
}

template <bool kDirect, class Grads, class Cells, class Code>
void missing_apart_kernel_gathered_into(const Code* codes, Grads grads, const uint32_t* rows,
                                        std::size_t n, Cells cells, double& gm, double& hm) {
  constexpr std::size_t kAhead = 32;
  for (std::size_t i = 0; i < n; ++i) {
    Code b;
    if constexpr (kDirect) {
      b = codes[i];
    } else {
      if ((i & 3) == 0 && i + kAhead < n) __builtin_prefetch(codes + rows[i + kAhead]);
      b = codes[rows[i]];
    }
    if (b == kMissingCodeOf<Code>) {
      gm += grads.grad(i);
      hm += grads.hess(i);
    } else {
      cells.add(b, grads, i);
    }
  }
}

inline void scatter_pairs(const double* gh, std::size_t bins, double* gw, double* hw) {
  for (std::size_t b = 0; b < bins; ++b) {
    gw[b] = gh[2 * b];
    hw[b] = gh[2 * b + 1];
  }
}

// Where a slot finds its code in a row of the row-major copy (its feature's position in the
// narrow or the wide row) and where its cells start (slot * stride).
struct RowSlot {
  std::size_t position;
  std::size_t offset;
};

// The listed features' slots split by code width. kInOrder: the features are exactly columns
// 0..nf-1 in order and all of one width, so a row's codes are read straight through.
struct RowSlots {
  std::vector<RowSlot> narrow, wide;
  enum Layout { kMixed, kNarrowInOrder, kWideInOrder } layout = kMixed;
};

inline void split_row_slots(const RowMajorCodes& rm, std::span<const std::size_t> features,
                     std::size_t stride, RowSlots& out) {
  out.narrow.clear();
  out.wide.clear();
  bool in_order = features.size() == rm.position.size();
  for (std::size_t s = 0; s < features.size(); ++s) {
    const std::size_t f = features[s];
    in_order = in_order && f == s;
    (rm.is_narrow[f] ? out.narrow : out.wide).push_back({rm.position[f], s * stride});
  }
  out.layout = !in_order            ? RowSlots::kMixed
               : out.wide.empty()   ? RowSlots::kNarrowInOrder
               : out.narrow.empty() ? RowSlots::kWideInOrder
                                    : RowSlots::kMixed;
}

// Adds (g, h) to cell idx: interleaved (kPairs: gradient at 2 idx, hessian at 2 idx + 1, one
// cache line per update) or into two arrays.
template <bool kPairs>
inline void add_cell(double* gs, double* hs, std::size_t idx, double g, double h) {
  if constexpr (kPairs) {
    double* cell = gs + 2 * idx;
    cell[0] += g;
    cell[1] += h;
  } else {
    gs[idx] += g;
    hs[idx] += h;
  }
}

// Row-major accumulation of rows [begin, end) of the list into per-slot cells (slot s at offset
// s * stride). Each slot adds its rows in list order, so the layout never changes the sums.
template <bool kPairs, RowSlots::Layout kLayout>
void row_major_kernel(const RowMajorCodes& rm, const RowSlots& sl, std::size_t n_slots,
                      std::size_t stride, const double* grad, const double* hess,
                      const uint32_t* rows, std::size_t begin, std::size_t end, double* gs,
                      double* hs) {
  const uint8_t* narrow = rm.narrow.data();
  const uint16_t* wide = rm.wide.data();
  const std::size_t s8 = rm.narrow_stride, s16 = rm.wide_width;
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = begin; i < end; ++i) {
    if (kPairs && i + kAhead < end) {
      const uint32_t ahead = rows[i + kAhead];
      if (s8 > 0) {
        __builtin_prefetch(narrow + std::size_t{ahead} * s8);
        if (narrow_row_straddles(s8)) __builtin_prefetch(narrow + std::size_t{ahead} * s8 + s8 - 1);
      }
      if (s16 > 0) {
        __builtin_prefetch(wide + std::size_t{ahead} * s16);
        __builtin_prefetch(wide + std::size_t{ahead} * s16 + s16 - 1);
      }
      __builtin_prefetch(grad + ahead);
      __builtin_prefetch(hess + ahead);
    }
    const uint32_t r = rows[i];
    const double g = grad[r], h = hess[r];
    const uint8_t* c8 = narrow + std::size_t{r} * s8;
    const uint16_t* c16 = wide + std::size_t{r} * s16;
    if constexpr (kLayout == RowSlots::kNarrowInOrder) {
      std::size_t off = 0;
      for (std::size_t s = 0; s < n_slots; ++s, off += stride) {
        add_cell<kPairs>(gs, hs, off + c8[s], g, h);
      }
    } else if constexpr (kLayout == RowSlots::kWideInOrder) {
      std::size_t off = 0;
      for (std::size_t s = 0; s < n_slots; ++s, off += stride) {
        add_cell<kPairs>(gs, hs, off + c16[s], g, h);
      }
    } else {
      for (const RowSlot& q : sl.narrow) add_cell<kPairs>(gs, hs, q.offset + c8[q.position], g, h);
      for (const RowSlot& q : sl.wide) add_cell<kPairs>(gs, hs, q.offset + c16[q.position], g, h);
    }
  }
}

// row_major_kernel with its layout chosen once per call. kPairs: gs is the interleaved array and
// hs is unused.
template <bool kPairs>
void row_major_range(const RowMajorCodes& rm, const RowSlots& sl, std::size_t n_slots,
                     std::size_t stride, const double* grad, const double* hess,
                     const uint32_t* rows, std::size_t begin, std::size_t end, double* gs,
                     double* hs) {
  switch (sl.layout) {
    case RowSlots::kNarrowInOrder:
      row_major_kernel<kPairs, RowSlots::kNarrowInOrder>(rm, sl, n_slots, stride, grad, hess, rows,
                                                         begin, end, gs, hs);
      break;
    case RowSlots::kWideInOrder:
      row_major_kernel<kPairs, RowSlots::kWideInOrder>(rm, sl, n_slots, stride, grad, hess, rows,
                                                       begin, end, gs, hs);
      break;
    case RowSlots::kMixed:
      row_major_kernel<kPairs, RowSlots::kMixed>(rm, sl, n_slots, stride, grad, hess, rows, begin,
                                                 end, gs, hs);
      break;
  }
}

inline uint64_t non_missing_count(const BinnedData& b, std::size_t f) {
  return f < b.feature_non_missing_count.size() ? uint64_t{b.feature_non_missing_count[f]}
                                                : b.n_rows;
}

inline bool sparse_eligible(const BinnedData& b, std::size_t f, std::size_t node_rows) {
  if (!feature_may_have_missing(b, f)) return false;
  const uint64_t nnz = non_missing_count(b, f);
  return nnz < 2 * uint64_t{node_rows} &&
         saturating_mul_u64(4, nnz) <= saturating_mul_u64(3, b.n_rows);
}

inline void check_feature(const BinnedData& b, std::size_t f, std::size_t window,
                          const char* what) {
  VARNOLT_CHECK(f < b.n_features && has_code_column(b, f), what);
  VARNOLT_CHECK(feature_bin_count(b, f) <= window, what);
}

// Nodes with at most one row in this many of the matrix read their codes from the row-major copy
// in the per-feature path: their rows are so far apart that each column would cost a cache line
// per row and feature, where a row's codes share one or two lines. Measured at 1M x 50 on one
// thread (bench/hist_bench.cpp, `density`): rows of bytes beat the columns from about a quarter of
// the rows, 16-bit rows (twice the lines) only from about an eighth.
inline constexpr std::size_t kRowMajorDensityNarrow = 4;
inline constexpr std::size_t kRowMajorDensityWide = 8;

}  // namespace

// Where gather_node_codes puts a node's codes. Byte rows either go out whole (`whole_lines`:
// position p < line_bytes of the byte row to narrow_out[p * n + i], used when the node's byte
// slots fill most of the row) or slot by slot (narrow_pos[k] to narrow_out[k * n + i]); 16-bit
// slots slot by slot (wide_pos[k] to wide_out[k * n + i]). n is the node's row count.
struct NodeCodesPlan {
  bool whole_lines = false;
  std::size_t line_bytes = 0;  // whole_lines: a multiple of 8 past every byte slot's position
  std::vector<uint32_t> narrow_pos, wide_pos;
};

// Rows [lo, hi) of the node's list: its codes copied out of the row-major copy in list order.
// Each row line is read once here, so the feature groups that follow read short sequential
// columns instead of every one of them fetching the whole row line of every node row.
void gather_node_codes(const RowMajorCodes& rm, std::span<const uint32_t> rows,
                       const NodeCodesPlan& plan, std::size_t lo, std::size_t hi,
                       uint8_t* narrow_out, uint16_t* wide_out);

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
                       double g_total, double h_total, NodeHistogram& hist,
                       bool cleared = false);

}  // namespace varnolt::histogram_detail
