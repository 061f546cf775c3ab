// fold_kernels.hpp: the fold score's inner loops: the row kernel that adds the copies' packed rows
// into a node's fold histogram, the gather of a block of rows, the batched threshold scores and
// the subtraction of the bins a child reaches. Scalar, SSE2, AVX2 and AVX-512 forms give the
// same bits; which one runs is chosen once here (limit_fold_kernels narrows it for tests).
// Internal to src/core/split/fold_kernels.cpp and fold_split.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "split/fold_split.hpp"
#include "split/split_gain.hpp"

namespace varnolt::fold_detail {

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

// Adds rows 0 .. c.n - 1 of the call into the slots of its first `features` (1 or 2) features,
// each bin's rows in list order. kMissing: a listed feature may hold the missing code.
template <bool kMissing, class Code>
void fold_rows(const FoldRowsCall<Code>& c, std::size_t features);

// Copies the `bytes` bytes of each listed row (rows `bytes` apart from `from`) to `to` in list
// order.
void gather_rows(const uint32_t* rows, std::size_t len, const void* from, std::size_t bytes,
                 void* to);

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

// Fills out's entries j < len for a batch: the widest form the processor has (and
// limit_fold_kernels allows), every form with the scalar one's bits. kF: 0, 2, 3, 4 or 8.
template <std::size_t kF, bool kShared>
void pair_scores(const SideBatch& run, const double* total, const double* miss, std::size_t nf,
                 std::size_t len, const ScanRules& q, PairScores& out);

// parent -= child over `bins` bins of `width` channels, skipping the bins the child's rows do not
// reach (count channel 0): their cells hold the zeros they were cleared to, and x - 0 is x.
void subtract_reached_bins(double* parent, const double* child, std::size_t bins,
                           std::size_t width, std::size_t count);

}  // namespace varnolt::fold_detail
