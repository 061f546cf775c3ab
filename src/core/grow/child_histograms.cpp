// child_histograms.cpp: sibling subtraction for the growers.
#include "grow/child_histograms.hpp"

#include <bit>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split/node_histogram.hpp"

namespace varnolt {

namespace {

// p[i] -= c[i] over n cells. A block of child cells whose bits are all zero (+0) is skipped:
// p - (+0) is p for every p, -0 and NaN included, so the cells keep the bits the subtraction would
// give them. A child built from few rows is mostly +0, and its sibling then costs one read of the
// child instead of two reads and the writes of a third histogram.
void subtract_cells(double* p, const double* c, std::size_t n) {
  constexpr std::size_t kBlock = 8;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Two cells a lane pair: the same IEEE subtraction per lane, the zero test on the bits.
  const __m128i zero = _mm_setzero_si128();
  for (; i + kBlock <= n; i += kBlock) {
    const __m128d c0 = _mm_loadu_pd(c + i), c1 = _mm_loadu_pd(c + i + 2);
    const __m128d c2 = _mm_loadu_pd(c + i + 4), c3 = _mm_loadu_pd(c + i + 6);
    const __m128i any = _mm_castpd_si128(_mm_or_pd(_mm_or_pd(c0, c1), _mm_or_pd(c2, c3)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, zero)) == 0xFFFF) continue;
    _mm_storeu_pd(p + i, _mm_sub_pd(_mm_loadu_pd(p + i), c0));
    _mm_storeu_pd(p + i + 2, _mm_sub_pd(_mm_loadu_pd(p + i + 2), c1));
    _mm_storeu_pd(p + i + 4, _mm_sub_pd(_mm_loadu_pd(p + i + 4), c2));
    _mm_storeu_pd(p + i + 6, _mm_sub_pd(_mm_loadu_pd(p + i + 6), c3));
  }
#else
  for (; i + kBlock <= n; i += kBlock) {
    uint64_t any = 0;
    for (std::size_t j = 0; j < kBlock; ++j) any |= std::bit_cast<uint64_t>(c[i + j]);
    if (any == 0) continue;
    for (std::size_t j = 0; j < kBlock; ++j) p[i + j] -= c[i + j];
  }
#endif
  for (; i < n; ++i) p[i] -= c[i];
}

// parent - child over slot s's bins for a child built from `rows` (slot s is features[s]): a bin
// that no row's code names is +0 in the child (every build clears a slot's bins first), so only
// the named bins are subtracted, as subtract_cells would skip the others. Cells past the slot's bin
// count are left as they are; nothing reads them. A slot of more than 256 bins takes
// subtract_cells.
void subtract_named_slot(NodeHistogram& parent, const NodeHistogram& child,
                         const BinnedData& binned, std::span<const std::size_t> features,
                         std::span<const uint32_t> rows, std::size_t s) {
  const std::size_t stride = parent.stride;
  const std::size_t nb = feature_bin_count(binned, features[s]);
  double* pg = parent.grad_sums.data() + s * stride;
  double* ph = parent.hess_sums.data() + s * stride;
  const double* cg = child.grad_sums.data() + s * stride;
  const double* ch = child.hess_sums.data() + s * stride;
  if (nb > 256) {
    subtract_cells(pg, cg, stride);
    subtract_cells(ph, ch, stride);
    return;
  }
  uint64_t named[4] = {0, 0, 0, 0};
  with_code_column(binned, features[s], [&](const auto* codes) {
    for (const uint32_t r : rows) {
      const std::size_t c = codes[r];
      if (c < nb) named[c / 64] |= uint64_t{1} << (c % 64);
    }
  });
  for (std::size_t w = 0; w < 4; ++w) {
    for (uint64_t bits = named[w]; bits != 0; bits &= bits - 1) {
      const std::size_t i = 64 * w + static_cast<std::size_t>(__builtin_ctzll(bits));
      pg[i] -= cg[i];
      ph[i] -= ch[i];
    }
  }
}

void subtract_named_bins(NodeHistogram& parent, const NodeHistogram& child,
                         const BinnedData& binned, std::span<const std::size_t> features,
                         std::span<const uint32_t> rows) {
  for (std::size_t s = 0; s < features.size(); ++s) {
    subtract_named_slot(parent, child, binned, features, rows, s);
  }
}

// The parent's histogram becomes its sibling's: parent - child, cell by cell over the parent's
// lengths, as subtract_histograms computes it into a third histogram (over the slots' bins only
// when the child has few rows against them: subtract_named_bins).
NodeHistogram sibling_in_place(NodeHistogram parent, const NodeHistogram& child,
                               const BinnedData& binned, std::span<const std::size_t> features,
                               std::span<const uint32_t> child_rows) {
  const std::size_t n = parent.grad_sums.size();
  const std::size_t m = parent.missing_grad.size();
  VARNOLT_CHECK(parent.hess_sums.size() == n && child.grad_sums.size() >= n &&
                    child.hess_sums.size() >= n && parent.missing_hess.size() == m &&
                    child.missing_grad.size() >= m && child.missing_hess.size() >= m,
                "child_histograms: histograms of different shapes");
  // Cells are independent: wide histograms (a node high in a tree of many features, where the
  // subtraction sits on the tree's critical path) are cut into ranges for the pool.
  constexpr std::size_t kParallelCells = 16384, kRangeCells = 4096;
  double* pg = parent.grad_sums.data();
  double* ph = parent.hess_sums.data();
  const double* cg = child.grad_sums.data();
  const double* ch = child.hess_sums.data();
  const bool spread = n >= kParallelCells && current_num_threads() > 1;
  // The named bins' walk reads every feature's code of every child row on one thread; where the
  // ranges spread over the pool, only children of very few rows take it (measured on 2,000 rows of
  // 70 features on 8 threads: a quarter of a slot's bins as the bound cost about 5% of the fit's
  // wall time against a sixteenth).
  const std::size_t named_share = spread ? 16 : 4;
  if (child_rows.size() * named_share <= parent.stride && features.size() * parent.stride == n &&
      child.stride == parent.stride) {
    subtract_named_bins(parent, child, binned, features, child_rows);
  } else if (spread) {
    for_each_chunk(n, kRangeCells, [&](std::size_t lo, std::size_t hi, std::size_t) {
      subtract_cells(pg + lo, cg + lo, hi - lo);
      subtract_cells(ph + lo, ch + lo, hi - lo);
    });
  } else {
    subtract_cells(pg, cg, n);
    subtract_cells(ph, ch, n);
  }
  subtract_cells(parent.missing_grad.data(), child.missing_grad.data(), m);
  subtract_cells(parent.missing_hess.data(), child.missing_hess.data(), m);
  return parent;
}

}  // namespace

namespace {

// The thread's clear histogram and the state of its use.
struct ThreadClearHistogram {
  NodeHistogram hist;
  bool in_use = false;
  bool dirty = false;  // a use ended without clearing again
};

thread_local ThreadClearHistogram thread_clear;

NodeHistogram zero_histogram(std::size_t slots, std::size_t stride) {
  NodeHistogram h;
  h.grad_sums.assign(slots * stride, 0.0);
  h.hess_sums.assign(slots * stride, 0.0);
  h.missing_grad.assign(slots, 0.0);
  h.missing_hess.assign(slots, 0.0);
  h.n_slots = slots;
  h.stride = stride;
  return h;
}

}  // namespace

ClearHistogram::ClearHistogram(std::size_t slots, std::size_t stride) {
  ThreadClearHistogram& t = thread_clear;
  if (t.in_use) {
    own_.emplace(zero_histogram(slots, stride));
    hist_ = &*own_;
    return;
  }
  if (t.dirty || t.hist.n_slots != slots || t.hist.stride != stride) {
    t.hist = zero_histogram(slots, stride);
    t.dirty = false;
  }
  t.in_use = true;
  hist_ = &t.hist;
}

ClearHistogram::~ClearHistogram() {
  if (own_) return;
  thread_clear.in_use = false;
  if (!done_) thread_clear.dirty = true;
}

void ClearHistogram::clear_again(const BinnedData& binned, std::span<const std::size_t> features,
                                 std::span<const uint32_t> rows, std::size_t s0, std::size_t s1) {
  NodeHistogram& hist = *hist_;
  const std::size_t stride = hist.stride;
  for (std::size_t s = s0; s < s1; ++s) {
    double* g = hist.grad_sums.data() + s * stride;
    double* h = hist.hess_sums.data() + s * stride;
    // Every builder writes a row only at its code; a missing code is past the slot (16-bit) or
    // its last cell (8-bit), which is cleared as well.
    with_code_column(binned, features[s], [&](const auto* codes) {
      for (const uint32_t r : rows) {
        const std::size_t c = codes[r];
        if (c < stride) {
          g[c] = 0.0;
          h[c] = 0.0;
        }
      }
    });
    hist.missing_grad[s] = 0.0;
    hist.missing_hess[s] = 0.0;
  }
  done_ = true;
}

void sibling_slots_in_place(NodeHistogram& parent, const NodeHistogram& child,
                            const BinnedData& binned, std::span<const std::size_t> features,
                            std::span<const uint32_t> child_rows, std::size_t s0, std::size_t s1) {
  const std::size_t stride = parent.stride;
  VARNOLT_CHECK(s0 <= s1 && s1 <= features.size() && child.stride == stride &&
                    parent.grad_sums.size() == features.size() * stride &&
                    parent.hess_sums.size() == parent.grad_sums.size() &&
                    child.grad_sums.size() >= parent.grad_sums.size() &&
                    child.hess_sums.size() >= parent.grad_sums.size() &&
                    parent.missing_grad.size() == features.size() &&
                    parent.missing_hess.size() == features.size() &&
                    child.missing_grad.size() >= features.size() &&
                    child.missing_hess.size() >= features.size(),
                "child_histograms: histograms of different shapes");
  // One thread per call, so the named bins' walk pays wherever the child has few rows against a
  // slot's bins (a quarter, as on one thread above).
  const bool named = child_rows.size() * 4 <= stride;
  for (std::size_t s = s0; s < s1; ++s) {
    if (named) {
      subtract_named_slot(parent, child, binned, features, child_rows, s);
    } else {
      subtract_cells(parent.grad_sums.data() + s * stride, child.grad_sums.data() + s * stride,
                     stride);
      subtract_cells(parent.hess_sums.data() + s * stride, child.hess_sums.data() + s * stride,
                     stride);
    }
  }
  subtract_cells(parent.missing_grad.data() + s0, child.missing_grad.data() + s0, s1 - s0);
  subtract_cells(parent.missing_hess.data() + s0, child.missing_hess.data() + s0, s1 - s0);
}

ChildHistograms open_child_histograms(HistogramPool& pool, NodeHistogram parent,
                                      const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess,
                                      std::span<const uint32_t> left_rows,
                                      std::span<const uint32_t> right_rows,
                                      std::span<const std::size_t> features, bool left_open,
                                      bool right_open) {
  ChildHistograms out;
  const std::size_t nl = left_rows.size(), nr = right_rows.size();
  if (left_open && right_open) {
    const bool build_left = nl <= nr;
    NodeHistogram built = acquire_histogram(pool);
    build_node_histograms(binned, grad, hess, build_left ? left_rows : right_rows, features, built);
    NodeHistogram derived = sibling_in_place(std::move(parent), built, binned, features,
                                             build_left ? left_rows : right_rows);
    out.left = std::move(build_left ? built : derived);
    out.right = std::move(build_left ? derived : built);
    return out;
  }
  if (!left_open && !right_open) {
    release_histogram(pool, std::move(parent));
    return out;
  }
  const std::span<const uint32_t> open_rows = left_open ? left_rows : right_rows;
  const std::span<const uint32_t> other_rows = left_open ? right_rows : left_rows;
  std::optional<NodeHistogram>& slot = left_open ? out.left : out.right;
  if (other_rows.size() < open_rows.size()) {
    NodeHistogram other = acquire_histogram(pool);
    build_node_histograms(binned, grad, hess, other_rows, features, other);
    slot = sibling_in_place(std::move(parent), other, binned, features, other_rows);
    release_histogram(pool, std::move(other));
  } else {
    release_histogram(pool, std::move(parent));
    slot = acquire_histogram(pool);
    build_node_histograms(binned, grad, hess, open_rows, features, *slot);
  }
  return out;
}

ChildHistograms child_histograms(HistogramPool& pool, NodeHistogram parent,
                                 const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> left_rows,
                                 std::span<const uint32_t> right_rows,
                                 std::span<const std::size_t> features, double left_hess,
                                 double right_hess, double h_min) {
  // Written as the growers' closing test negated, so that a NaN sum opens the child as it does
  // there.
  const auto open = [h_min](std::size_t n, double h) { return !(n < 2 || h < h_min); };
  return open_child_histograms(pool, std::move(parent), binned, grad, hess, left_rows, right_rows,
                               features, open(left_rows.size(), left_hess),
                               open(right_rows.size(), right_hess));
}

}  // namespace varnolt
