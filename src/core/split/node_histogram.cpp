// node_histogram.cpp: the node histogram builder: the dispatch between the row-major, the
// chunked-and-merged and the per-feature paths (with the gathers a parallel build shares), the
// slot-by-slot build, sibling subtraction and the sparse-block switch.
#include "split/node_histogram.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/failure.hpp"
#include "platform/utf8.hpp"
#include "platform/pool.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/histogram_kernels.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

using namespace histogram_detail;

namespace {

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
                                    bool full) {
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

// The per-feature path of build_node_histograms_switched for a list whose rows lie below the
// matrix's and the gradient vectors' ends. full: the list is the full row set 0, 1, ..., n_rows - 1 (is_full_row_set).
void per_feature_histograms(const BinnedData& b, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> rows,
                            std::span<const std::size_t> features, NodeHistogram& hist,
                            bool sparse_blocks, bool full) {
  const std::size_t n_slots = features.size();
  const std::size_t n = rows.size();
  const SparseWalkInputs sparse =
      sparse_walk_inputs(b, grad, hess, rows, features, sparse_blocks, full);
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
           per_feature_histograms(b, grad, hess, rows, features, hist, sparse_blocks, true);
         });
    check_rows(listed);
    if (!listed.in_order) {
      per_feature_histograms(b, grad, hess, rows, features, hist, sparse_blocks, false);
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
  per_feature_histograms(b, grad, hess, rows, features, hist, sparse_blocks, full);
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
      sparse_walk_inputs(binned, grad, hess, rows, features, sparse_blocks_enabled(), full_);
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
