// node_histogram.hpp: per-node gradient and hessian histograms: the row kernels, the builder with
// its row-major, per-feature and sparse paths, sibling subtraction, and the row-list sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// Node rows at or above this count build their histogram in parallel chunks.
inline constexpr std::size_t kHistogramParallelRows = 16384;
// Chunk of node rows whose partial sums merge in chunk order.
inline constexpr std::size_t kHistogramChunkRows = 8192;

// VARNOLT_SPARSE_BLOCKS, read once per process: unset, not valid UTF-8, "0" or "false" in any
// case means off; any other value, the empty string included, means on. A fit makes the first
// read on its calling thread (read_fit_environment); the workers then only see the cached value.
bool sparse_blocks_enabled();
// The rule above for one value (nullptr = unset); sparse_blocks_enabled caches its result.
bool sparse_blocks_switch_from(const char* value);

// (G, H) over the listed rows: four partial sums by position mod 4 combined as (s0 + s1) +
// (s2 + s3), then the last one to three rows in order. A row beyond grad or hess is a broken
// invariant.
std::pair<double, double> sum_grad_hess(std::span<const double> grad, std::span<const double> hess,
                                        std::span<const uint32_t> rows);
// sum_grad_hess's sums, to the bit, of values already in list order: grad[i], hess[i] as
// grad[rows[i]], hess[rows[i]].
std::pair<double, double> sum_grad_hess_listed(std::span<const double> grad,
                                               std::span<const double> hess);

// Adds grad[r] and hess[r] to bin codes[r] for every node row, in list order. Only for columns
// without the missing code. `codes` is one column (n_rows codes).
void accumulate_rows_dense(std::span<const uint16_t> codes, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows,
                           std::span<double> grad_bins, std::span<double> hess_bins);
// As accumulate_rows_dense, but rows with the missing code go to the returned (Gm, Hm).
std::pair<double, double> accumulate_rows_missing_apart(
    std::span<const uint16_t> codes, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, std::span<double> grad_bins, std::span<double> hess_bins);

// Overwrites the first n_bins entries of grad_bins and hess_bins with the column's bin sums over
// the node rows (the same bits as clearing them and running the matching kernel above); with
// missing_apart the rows with the missing code go to the returned (Gm, Hm), else it returns zeros
// and the column must have no missing code.
std::pair<double, double> column_bin_sums(std::span<const uint16_t> codes,
                                          std::span<const double> grad,
                                          std::span<const double> hess,
                                          std::span<const uint32_t> rows, std::size_t n_bins,
                                          bool missing_apart, std::span<double> grad_bins,
                                          std::span<double> hess_bins);

// The same over a column of either width holding n_codes codes.
std::pair<double, double> column_bin_sums(CodeColumn codes, std::size_t n_codes,
                                          std::span<const double> grad,
                                          std::span<const double> hess,
                                          std::span<const uint32_t> rows, std::size_t n_bins,
                                          bool missing_apart, std::span<double> grad_bins,
                                          std::span<double> hess_bins);

// Fills one feature's windows (first bin-count entries cleared first) and returns its missing
// sums. row_mask: empty, or one byte per matrix row (1 = in the node); full: the node is the full
// row set; g_total, h_total: node totals, used only by the sparse walks.
std::pair<double, double> accumulate_feature_histogram(
    std::size_t feature, const BinnedData& binned, std::span<const double> grad,
    std::span<const double> hess, std::span<const uint32_t> rows, std::span<const uint8_t> row_mask,
    bool full, double g_total, double h_total, std::span<double> grad_window,
    std::span<double> hess_window);

// Overwrites the slots of the listed features (slot s = features[s]) with the node's sums.
void build_node_histograms(const BinnedData& binned, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows,
                           std::span<const std::size_t> features, NodeHistogram& hist);
// The same with the sparse-block switch given instead of read from the environment (tests and
// benchmarks cover both settings in one process).
void build_node_histograms_switched(const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const uint32_t> rows,
                                    std::span<const std::size_t> features, NodeHistogram& hist,
                                    bool sparse_blocks);

// A node's histogram built a range of slots at a time on the calling thread, so that a task can
// go on with the slots it has just built while other tasks build theirs. Only for lists of fewer
// than kHistogramParallelRows rows: there every path of build_node_histograms adds each bin's rows
// in list order, so the slots get the bits it gives them. The constructor checks the list and
// gathers the node's gradients once; the lists must outlive the object.
class SlotBuild {
 public:
  SlotBuild(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
            std::span<const uint32_t> rows, std::span<const std::size_t> features,
            std::size_t stride);
  // Overwrites slots [s0, s1) of hist (slot s = features[s]). `cleared`: the slots' bins are
  // known to be +0 already, so they are not cleared first.
  void build(std::size_t s0, std::size_t s1, NodeHistogram& hist, bool cleared = false) const;

 private:
  const BinnedData* binned_;
  std::span<const double> grad_, hess_;
  std::span<const uint32_t> rows_;
  std::span<const std::size_t> features_;
  bool full_ = false;
  std::vector<uint8_t> mask_;
  double g_total_ = 0.0, h_total_ = 0.0;
  ScratchBlock gathered_;  // null when full_: the kernels read grad and hess as they are
};

// sibling = parent - child, element by element over the parent's lengths.
void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child,
                         NodeHistogram& sibling);

// Whether `rows` is the full row set 0, 1, ..., n_rows-1. Checking only the count and the two ends
// is not enough: a bootstrap sample can hold n_rows entries from 0 to n_rows-1 with repeats, and
// the sparse walk would then sum every non-missing cell once instead of per draw.
inline bool is_full_row_set(std::span<const uint32_t> rows, uint64_t n_rows) {
  if (rows.empty() || rows.size() != n_rows) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] != i) return false;
  }
  return true;
}

}  // namespace varnolt
