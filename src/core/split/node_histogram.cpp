// node_histogram.cpp: histogram kernels and the node histogram builder.
#include "split/node_histogram.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/failure.hpp"
#include "platform/utf8.hpp"
#include "platform/pool.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// Largest row of the list must lie below `limit`; checked once before the unchecked loops.
void check_rows_below(std::span<const uint32_t> rows, uint64_t limit, const char* what) {
  uint32_t mx = 0;
  for (const uint32_t r : rows) mx = r > mx ? r : mx;
  if (!rows.empty() && uint64_t{mx} >= limit) internal_failure(what);
}

// A node list's largest row (0 when empty) and whether it is 0, 1, ..., n - 1. Long lists (the
// root and the top levels, where the rest of the pool would wait for this thread) are scanned in
// parallel chunks; neither answer depends on the order of the scan.
struct RowListScan {
  uint32_t max_row = 0;
  bool in_order = true;
};
RowListScan scan_row_list(std::span<const uint32_t> rows) {
  // Branch-free, so the loop runs in vector lanes: `off` collects the bits where a row differs
  // from its position.
  const auto scan = [&](std::size_t lo, std::size_t hi) {
    uint32_t mx = 0;
    uint64_t off = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      mx = rows[i] > mx ? rows[i] : mx;
      off |= uint64_t{rows[i]} ^ uint64_t{i};
    }
    return RowListScan{mx, off == 0};
  };
  constexpr std::size_t kChunk = 65536;
  const std::size_t n = rows.size();
  if (n < 2 * kChunk || current_num_threads() <= 1) return scan(0, n);
  std::vector<RowListScan> parts(chunk_count(n, kChunk));
  for_each_chunk(n, kChunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
    parts[k] = scan(lo, hi);
  });
  RowListScan all;
  for (const RowListScan& p : parts) {
    all.max_row = std::max(all.max_row, p.max_row);
    all.in_order = all.in_order && p.in_order;
  }
  return all;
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

// Per-thread interleaved scratch of at least 2 * bins entries, zeroed over that length. The
// kernels using it never wait on other tasks, so no other task can take it over midway.
double* pair_scratch(std::size_t bins) {
  thread_local std::vector<double> scratch;
  if (scratch.size() < 2 * bins) scratch.resize(2 * bins);
  std::fill_n(scratch.data(), 2 * bins, 0.0);
  return scratch.data();
}

void scatter_pairs(const double* gh, std::size_t bins, double* gw, double* hw) {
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

void split_row_slots(const RowMajorCodes& rm, std::span<const std::size_t> features,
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
        if (s8 > 64) __builtin_prefetch(narrow + std::size_t{ahead} * s8 + s8 - 1);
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

uint64_t non_missing_count(const BinnedData& b, std::size_t f) {
  return f < b.feature_non_missing_count.size() ? uint64_t{b.feature_non_missing_count[f]}
                                                : b.n_rows;
}

bool sparse_eligible(const BinnedData& b, std::size_t f, std::size_t node_rows) {
  if (!feature_may_have_missing(b, f)) return false;
  const uint64_t nnz = non_missing_count(b, f);
  return nnz < 2 * uint64_t{node_rows} &&
         saturating_mul_u64(4, nnz) <= saturating_mul_u64(3, b.n_rows);
}

// The non-missing entries [lo, hi) of feature f, empty when its offsets are absent.
std::pair<std::size_t, std::size_t> sparse_range(const BinnedData& b, std::size_t f) {
  if (f + 1 >= b.non_missing_offsets.size()) return {0, 0};
  std::size_t lo = b.non_missing_offsets[f], hi = b.non_missing_offsets[f + 1];
  hi = std::min<std::size_t>(
      hi, std::min(b.non_missing_row_indices.size(), b.non_missing_bin_values.size()));
  return {lo, std::max(lo, hi)};
}

}  // namespace

bool sparse_blocks_switch_from(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return false;
  if (std::strcmp(value, "0") == 0) return false;
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower != "false";
}

bool sparse_blocks_enabled() {
  static const bool enabled = sparse_blocks_switch_from(std::getenv("VARNOLT_SPARSE_BLOCKS"));
  return enabled;
}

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

namespace {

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
  // the node totals.
  const auto [lo, hi] = sparse_range(b, f);
  const uint32_t* nm_rows = b.non_missing_row_indices.data();
  const uint16_t* nm_bins = b.non_missing_bin_values.data();
  double sg = 0.0, sh = 0.0;
  if (full) {
    for (std::size_t e = lo; e < hi; ++e) {
      const uint32_t r = nm_rows[e];
      const double g = grad[r], h = hess[r];
      gw[nm_bins[e]] += g;
      hw[nm_bins[e]] += h;
      sg += g;
      sh += h;
    }
  } else {
    for (std::size_t e = lo; e < hi; ++e) {
      const uint32_t r = nm_rows[e];
      if (!mask[r]) continue;
      const double g = grad[r], h = hess[r];
      gw[nm_bins[e]] += g;
      hw[nm_bins[e]] += h;
      sg += g;
      sh += h;
    }
  }
  return {g_total - sg, h_total - sh};
}

void check_feature(const BinnedData& b, std::size_t f, std::size_t window, const char* what) {
  VARNOLT_CHECK(f < b.n_features && has_code_column(b, f), what);
  VARNOLT_CHECK(feature_bin_count(b, f) <= window, what);
}

void check_sparse_rows(const BinnedData& b, std::size_t f, uint64_t limit) {
  const auto [lo, hi] = sparse_range(b, f);
  uint32_t mx = 0;
  for (std::size_t e = lo; e < hi; ++e) mx = std::max(mx, b.non_missing_row_indices[e]);
  VARNOLT_CHECK(lo == hi || uint64_t{mx} < limit,
                "node histogram: sparse row beyond the gradient vectors");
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

// Nodes with at most one row in this many of the matrix read their codes from the row-major copy
// in the per-feature path: their rows are so far apart that each column would cost a cache line
// per row and feature, where a row's codes share one or two lines. Measured at 1M x 50 on one
// thread (bench/hist_bench.cpp, `density`): rows of bytes beat the columns from about a quarter of
// the rows, 16-bit rows (twice the lines) only from about an eighth.
constexpr std::size_t kRowMajorDensityNarrow = 4;
constexpr std::size_t kRowMajorDensityWide = 8;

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
          if (s8 > 64) __builtin_prefetch(narrow + ahead * s8 + s8 - 1);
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
                       bool cleared = false) {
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
        if (s8 > 64) __builtin_prefetch(narrow + ahead * s8 + s8 - 1);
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

}  // namespace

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
  if (full || !row_mask.empty()) check_sparse_rows(binned, feature, limit);
  return feature_histogram_unchecked(feature, binned, grad.data(), hess.data(), rows,
                                     row_mask.empty() ? nullptr : row_mask.data(), full, g_total,
                                     h_total, grad_window.data(), hess_window.data());
}

void build_node_histograms(const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows,
                           std::span<const std::size_t> features, NodeHistogram& hist) {
  build_node_histograms_switched(binned, grad, hess, rows, features, hist, sparse_blocks_enabled());
}

namespace {

// What the sparse walks of the per-feature path read besides the columns: the node's row mask
// (empty when no walk reads one) and the node's totals, which the walks subtract from.
struct SparseWalkInputs {
  std::vector<uint8_t> mask;
  double g_total = 0.0, h_total = 0.0;
};

SparseWalkInputs sparse_walk_inputs(const BinnedData& b, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const uint32_t> rows,
                                    std::span<const std::size_t> features, bool sparse_blocks,
                                    uint64_t limit, bool full) {
  const std::size_t n = rows.size();
  std::size_t n_sparse = 0;
  uint64_t nnz_sparse = 0;
  for (const std::size_t f : features) {
    if (sparse_eligible(b, f, n)) {
      ++n_sparse;
      nnz_sparse += non_missing_count(b, f);
    }
  }
  SparseWalkInputs out;
  if (n_sparse == 0) return out;
  const bool use_mask =
      sparse_blocks && !full &&
      saturating_mul_u64(n, n_sparse) >
          (nnz_sparse + b.n_rows < nnz_sparse ? ~uint64_t{0} : nnz_sparse + b.n_rows);
  if (!use_mask && !full) return out;
  if (use_mask) {
    out.mask.assign(b.n_rows, 0);
    for (const uint32_t r : rows) out.mask[r] = 1;
  }
  std::tie(out.g_total, out.h_total) = sum_grad_hess(grad, hess, rows);
  for (const std::size_t f : features) {
    if (sparse_eligible(b, f, n)) check_sparse_rows(b, f, limit);
  }
  return out;
}

// Rows per chunk of a parallel gradient gather.
constexpr std::size_t kGatherChunkRows = 4096;

// Positions [lo, hi) of the node's gradients in list order: gradient at 2i, hessian at 2i + 1.
void gather_grad_pairs(const double* grad, const double* hess, const uint32_t* rows, std::size_t lo,
                       std::size_t hi, double* out) {
  for (std::size_t i = lo; i < hi; ++i) {
    out[2 * i] = grad[rows[i]];
    out[2 * i + 1] = hess[rows[i]];
  }
}

// The per-feature path of build_node_histograms_switched for a list whose rows lie below `limit`.
// full: the list is the full row set 0, 1, ..., n_rows - 1 (is_full_row_set).
void per_feature_histograms(const BinnedData& b, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> rows,
                            std::span<const std::size_t> features, NodeHistogram& hist,
                            bool sparse_blocks, uint64_t limit, bool full) {
  const std::size_t n_slots = features.size();
  const std::size_t n = rows.size();
  const SparseWalkInputs sparse =
      sparse_walk_inputs(b, grad, hess, rows, features, sparse_blocks, limit, full);
  const double g_total = sparse.g_total, h_total = sparse.h_total;
  const uint8_t* mask_ptr = sparse.mask.empty() ? nullptr : sparse.mask.data();
  // Features in parallel from 4 features and 16,384 feature-rows. Tasks take contiguous groups of
  // features; a feature's sums do not depend on its group, so neither do the results.
  const std::size_t threads = std::max<std::size_t>(current_num_threads(), 1);
  const bool parallel = n_slots >= 4 && saturating_mul_u64(n_slots, n) >= kHistogramParallelRows;
  // A node sparse enough to read the row-major copy gathers its codes once when its features are
  // spread over threads: every group would otherwise fetch every node row's whole line.
  std::vector<CodeColumn> node_codes;
  NodeCodesPlan plan;
  ScratchBlock narrow_block, wide_block;
  uint8_t* narrow_codes = nullptr;
  uint16_t* wide_codes = nullptr;
  if (parallel && threads > 1 && !full && has_row_major_codes(b)) {
    const RowMajorCodes& rm = b.row_major;
    const auto walks_own_entries = [&](std::size_t f) {
      return feature_may_have_missing(b, f) && sparse_eligible(b, f, n) && (full || mask_ptr);
    };
    bool any_wide = false;
    for (const std::size_t f : features) {
      if (walks_own_entries(f)) continue;
      any_wide = any_wide || rm.is_narrow[f] == 0;
      (rm.is_narrow[f] != 0 ? plan.narrow_pos : plan.wide_pos).push_back(rm.position[f]);
    }
    const std::size_t density = any_wide ? kRowMajorDensityWide : kRowMajorDensityNarrow;
    if (plan.narrow_pos.size() + plan.wide_pos.size() >= 2 && n * density <= b.n_rows) {
      // Whole byte rows when the byte slots fill at least half of them: a transpose moves them
      // for a few instructions a row.
      const std::size_t s8 = rm.narrow_stride;
      plan.whole_lines = !plan.narrow_pos.empty() && s8 % 8 == 0 && s8 <= 64 &&
                         2 * plan.narrow_pos.size() >= s8;
      if (plan.whole_lines) {
        // The row's padding past the last byte slot stays behind.
        const std::size_t last = *std::max_element(plan.narrow_pos.begin(), plan.narrow_pos.end());
        plan.line_bytes = (last / 8 + 1) * 8;
      }
      const std::size_t n8 = plan.whole_lines ? plan.line_bytes : plan.narrow_pos.size();
      // Not initialised: every entry is written before any read.
      if (n8 > 0) {
        narrow_block = ScratchBlock(n8 * n);
        narrow_codes = narrow_block.as<uint8_t>();
      }
      if (!plan.wide_pos.empty()) {
        wide_block = ScratchBlock(plan.wide_pos.size() * n * sizeof(uint16_t));
        wide_codes = wide_block.as<uint16_t>();
      }
      node_codes.resize(n_slots);
      std::size_t k8 = 0, k16 = 0;
      for (std::size_t s = 0; s < n_slots; ++s) {
        const std::size_t f = features[s];
        if (walks_own_entries(f)) continue;
        if (rm.is_narrow[f] == 0) {
          node_codes[s].wide = wide_codes + k16++ * n;
        } else {
          const std::size_t column = plan.whole_lines ? std::size_t{rm.position[f]} : k8++;
          node_codes[s].narrow = narrow_codes + column * n;
        }
      }
    }
  }
  // The node's gradients gathered once in list order (gradient at 2i, hessian at 2i + 1): every
  // group then reads them sequentially, where each would otherwise fetch two scattered cache lines
  // per row. Not initialised: every entry is written below before any read. A list of every row
  // in order (the root without sampling) reads grad and hess as they are.
  const ScratchBlock gathered(full ? 0 : (2 * n + 1) * sizeof(double));
  if (!full) {
    // On several threads in chunks from two chunks' worth of rows: the gather of a node of ten
    // thousand rows or so (a child of the root on small data) otherwise runs on one thread while
    // the rest of the pool waits for its groups.
    const auto gather = [&](std::size_t lo, std::size_t hi, std::size_t) {
      gather_grad_pairs(grad.data(), hess.data(), rows.data(), lo, hi, gathered.as<double>());
      if (!node_codes.empty()) {
        gather_node_codes(b.row_major, rows, plan, lo, hi, narrow_codes, wide_codes);
      }
    };
    if (n >= 2 * kGatherChunkRows && threads > 1) {
      for_each_chunk(n, kGatherChunkRows, gather);
    } else {
      gather(0, n, 0);
    }
  }
  const CodeColumn* codes_ptr = node_codes.empty() ? nullptr : node_codes.data();
  const auto group = [&](std::size_t s0, std::size_t s1) {
    per_feature_group(b, grad.data(), hess.data(), gathered.as<double>(), codes_ptr, rows,
                      features, s0, s1, mask_ptr, full, g_total, h_total, hist);
  };
  // One thread takes every feature in one walk: a row-major node then fetches each row once.
  if (parallel && threads > 1) {
    const std::size_t groups = std::min(n_slots, 2 * threads);
    parallel_for(groups,
                 [&](std::size_t k) { group(k * n_slots / groups, (k + 1) * n_slots / groups); });
  } else {
    group(0, n_slots);
  }
}

}  // namespace

void build_node_histograms_switched(const BinnedData& b, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const uint32_t> rows,
                                    std::span<const std::size_t> features, NodeHistogram& hist,
                                    bool sparse_blocks) {
  const std::size_t n_slots = features.size();
  const std::size_t stride = hist.stride;
  VARNOLT_CHECK(hist.grad_sums.size() >= stride * n_slots &&
                    hist.hess_sums.size() >= stride * n_slots &&
                    hist.missing_grad.size() >= n_slots && hist.missing_hess.size() >= n_slots,
                "build_node_histograms: histogram smaller than the feature list");
  bool any_missing = false;
  for (const std::size_t f : features) {
    check_feature(b, f, stride, "build_node_histograms: feature or stride out of range");
    any_missing = any_missing || feature_may_have_missing(b, f);
  }
  const uint64_t limit = std::min<uint64_t>({b.n_rows, grad.size(), hess.size()});
  const std::size_t n = rows.size();
  const bool row_major = has_row_major_codes(b) && !any_missing;
  const auto check_rows = [&](const RowListScan& listed) {
    if (!rows.empty() && uint64_t{listed.max_row} >= limit) {
      internal_failure("build_node_histograms: row beyond the matrix");
    }
  };
  // A list of n_rows rows from row 0 to row n_rows - 1 is almost always the full row set (the
  // root without sampling), which the per-feature path reads without looking at the list. With
  // several threads its build then starts at once, while the check of the whole list runs beside
  // it instead of before it; a list that only looks full (a bootstrap sample that drew both ends)
  // is built again as what it is. The build reads no listed row that the check has not bounded:
  // the full walks read positions, and the node totals check the rows themselves.
  const bool looks_full = !row_major && n > 0 && n == b.n_rows && uint64_t{n} <= limit &&
                          rows.front() == 0 && uint64_t{rows.back()} + 1 == n &&
                          current_num_threads() > 1;
  if (looks_full) {
    RowListScan listed;
    join([&] { listed = scan_row_list(rows); },
         [&] {
           per_feature_histograms(b, grad, hess, rows, features, hist, sparse_blocks, limit, true);
         });
    check_rows(listed);
    if (!listed.in_order) {
      per_feature_histograms(b, grad, hess, rows, features, hist, sparse_blocks, limit, false);
    }
    return;
  }
  const RowListScan listed = scan_row_list(rows);
  check_rows(listed);

  if (row_major) {
    for (std::size_t s = 0; s < n_slots; ++s) {
      std::fill_n(hist.grad_sums.begin() + s * stride, stride, 0.0);
      std::fill_n(hist.hess_sums.begin() + s * stride, stride, 0.0);
      hist.missing_grad[s] = 0.0;
      hist.missing_hess[s] = 0.0;
    }
    const RowMajorCodes& rm = b.row_major;
    if (n < kHistogramParallelRows) {
      // Per-thread scratch; nothing on this path waits on other tasks.
      thread_local RowSlots slots;
      split_row_slots(rm, features, stride, slots);
      const RowSlots& sl = slots;
      const std::size_t cells = stride * n_slots;
      if (n * n_slots < 4 * cells) {
        row_major_range<false>(rm, sl, n_slots, stride, grad.data(), hess.data(), rows.data(), 0, n,
                               hist.grad_sums.data(), hist.hess_sums.data());
      } else {
        // Enough rows to pay for a scatter: accumulate interleaved, then copy out.
        double* gh = pair_scratch(cells);
        row_major_range<true>(rm, sl, n_slots, stride, grad.data(), hess.data(), rows.data(), 0, n,
                              gh, nullptr);
        scatter_pairs(gh, cells, hist.grad_sums.data(), hist.hess_sums.data());
      }
      return;
    }
    // The tasks below read the slots while this thread may run another node's build: not scratch.
    RowSlots sl;
    split_row_slots(rm, features, stride, sl);
    // Chunks of 8,192 rows into private arrays, merged into the histogram in chunk order. Chunks
    // run in waves (fewer barriers than one chunk per worker, bounded memory); the merge order
    // per cell is chunk order whatever the wave size.
    const std::size_t cells = stride * n_slots;
    const std::size_t n_chunks = chunk_count(n, kHistogramChunkRows);
    // Four chunks per worker while a wave's arrays stay under 64 MB, never fewer than one.
    const std::size_t threads = std::max<std::size_t>(current_num_threads(), 1);
    const std::size_t by_memory = (std::size_t{64} << 20) / std::max<std::size_t>(16 * cells, 1);
    const std::size_t wave =
        std::min(n_chunks, std::max(threads, std::min(4 * threads, by_memory)));
    // Not initialised: each chunk clears its own array.
    const ScratchBlock buf(wave * 2 * cells * sizeof(double));
    for (std::size_t first = 0; first < n_chunks; first += wave) {
      const std::size_t in_wave = std::min(wave, n_chunks - first);
      parallel_for(in_wave, [&](std::size_t w) {
        double* gh = buf.as<double>() + w * 2 * cells;
        std::fill_n(gh, 2 * cells, 0.0);
        const std::size_t begin = (first + w) * kHistogramChunkRows;
        const std::size_t end = std::min(n, begin + kHistogramChunkRows);
        row_major_range<true>(rm, sl, n_slots, stride, grad.data(), hess.data(), rows.data(),
                              begin, end, gh, nullptr);
      });
      // Each cell adds the wave's chunks in chunk order; cells are independent.
      constexpr std::size_t kMergeBlock = 2048;
      for_each_chunk(cells, kMergeBlock, [&](std::size_t lo, std::size_t hi, std::size_t) {
        double* out_g = hist.grad_sums.data();
        double* out_h = hist.hess_sums.data();
        for (std::size_t w = 0; w < in_wave; ++w) {
          const double* gh = buf.as<double>() + w * 2 * cells;
          for (std::size_t j = lo; j < hi; ++j) {
            out_g[j] += gh[2 * j];
            out_h[j] += gh[2 * j + 1];
          }
        }
      });
    }
    return;
  }

  // As is_full_row_set.
  const bool full = n > 0 && n == b.n_rows && listed.in_order;
  per_feature_histograms(b, grad, hess, rows, features, hist, sparse_blocks, limit, full);
}

SlotBuild::SlotBuild(const BinnedData& binned, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows,
                     std::span<const std::size_t> features, std::size_t stride)
    : binned_(&binned), grad_(grad), hess_(hess), rows_(rows), features_(features) {
  const std::size_t n = rows.size();
  VARNOLT_CHECK(n < kHistogramParallelRows, "SlotBuild: a list long enough for chunked sums");
  for (const std::size_t f : features) {
    check_feature(binned, f, stride, "build_node_histograms: feature or stride out of range");
  }
  const uint64_t limit = std::min<uint64_t>({binned.n_rows, grad.size(), hess.size()});
  const RowListScan listed = scan_row_list(rows);
  if (n > 0 && uint64_t{listed.max_row} >= limit) {
    internal_failure("build_node_histograms: row beyond the matrix");
  }
  full_ = n > 0 && n == binned.n_rows && listed.in_order;
  SparseWalkInputs sparse =
      sparse_walk_inputs(binned, grad, hess, rows, features, sparse_blocks_enabled(), limit, full_);
  mask_ = std::move(sparse.mask);
  g_total_ = sparse.g_total;
  h_total_ = sparse.h_total;
  if (full_) return;
  gathered_ = ScratchBlock((2 * n + 1) * sizeof(double));
  const auto gather = [&](std::size_t lo, std::size_t hi, std::size_t) {
    gather_grad_pairs(grad.data(), hess.data(), rows.data(), lo, hi, gathered_.as<double>());
  };
  if (n >= 2 * kGatherChunkRows && current_num_threads() > 1) {
    for_each_chunk(n, kGatherChunkRows, gather);
  } else {
    gather(0, n, 0);
  }
}

void SlotBuild::build(std::size_t s0, std::size_t s1, NodeHistogram& hist, bool cleared) const {
  const std::size_t stride = hist.stride;
  VARNOLT_CHECK(s0 <= s1 && s1 <= features_.size() && hist.grad_sums.size() >= stride * s1 &&
                    hist.hess_sums.size() >= stride * s1 && hist.missing_grad.size() >= s1 &&
                    hist.missing_hess.size() >= s1,
                "SlotBuild: slots beyond the histogram or the feature list");
  per_feature_group(*binned_, grad_.data(), hess_.data(), gathered_.as<double>(), nullptr, rows_,
                    features_, s0, s1, mask_.empty() ? nullptr : mask_.data(), full_, g_total_,
                    h_total_, hist, cleared);
}

void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child,
                         NodeHistogram& sibling) {
  const std::size_t n = parent.grad_sums.size();
  const std::size_t m = parent.missing_grad.size();
  VARNOLT_CHECK(child.grad_sums.size() >= n && child.hess_sums.size() >= n &&
                    parent.hess_sums.size() >= n && sibling.grad_sums.size() >= n &&
                    sibling.hess_sums.size() >= n && child.missing_grad.size() >= m &&
                    child.missing_hess.size() >= m && parent.missing_hess.size() >= m &&
                    sibling.missing_grad.size() >= m && sibling.missing_hess.size() >= m,
                "subtract_histograms: histograms of different shapes");
  const double* pg = parent.grad_sums.data();
  const double* ph = parent.hess_sums.data();
  const double* cg = child.grad_sums.data();
  const double* ch = child.hess_sums.data();
  double* sg = sibling.grad_sums.data();
  double* sh = sibling.hess_sums.data();
  for (std::size_t i = 0; i < n; ++i) {
    sg[i] = pg[i] - cg[i];
    sh[i] = ph[i] - ch[i];
  }
  for (std::size_t i = 0; i < m; ++i) {
    sibling.missing_grad[i] = parent.missing_grad[i] - child.missing_grad[i];
    sibling.missing_hess[i] = parent.missing_hess[i] - child.missing_hess[i];
  }
}

}  // namespace varnolt
