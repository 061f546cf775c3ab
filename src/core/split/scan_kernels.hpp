// scan_kernels.hpp: the vector kernels of the histogram threshold scan: occupied bins, a block's
// gains and a block's boundary scores. Every lane runs the scalar expression's operations in its
// order, so each form gives the scalar bits. The occupied bins and the scores also have an AVX2
// form, which runs where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnolt {

// What a plain gain needs besides a boundary's running sums.
struct PlainGainRules {
  double Gn = 0.0, Hn = 0.0;  // node sums without the missing rows
  double Gm = 0.0, Hm = 0.0;  // the missing rows' sums
  double parent = 0.0;        // G^2 / (H + lambda) over the whole node
  double lambda = 0.0, gamma = 0.0, mcw = 0.0;
  double missing_penalty = 0.0;
  // A node with value bounds under monotone constraints: each child's value counts clamped into
  // [lo, hi] (parent: the clamped parent term), and a feature constrained `monotone` keeps the
  // clamped values in order (a violating boundary's gain is NaN). Scalar, as evaluate_split.
  bool bounded = false;
  double lo = 0.0, hi = 0.0;
  int8_t monotone = 0;
};

// Bit j (j < len <= 64) is set when bin j's gradient or hessian sum is not zero; NaN counts as
// not zero.
uint64_t occupied_bins_word(const double* grad_bins, const double* hess_bins, std::size_t len);

// gain[j] for the k boundaries whose running sums (missing rows on neither side) are g[j], h[j],
// with the missing rows on the left or on the right: the Newton gain less gamma and the missing
// penalty, NaN where a side falls below the child weight (or a hessian sum is NaN). Returns
// whether every gain is finite.
bool plain_block_gains(const PlainGainRules& rules, bool missing_left, const double* g,
                       const double* h, std::size_t k, double* gain);

// score[j] = settle_boundary_score(gain[j], true, gain[j + 1]) for j + 1 < k. Returns the largest
// finite score, -inf when there is none.
double plain_block_scores(const double* gain, std::size_t k, double* score);

// Tests run both forms: true keeps every call on the SSE2 form (or the scalar one without SSE2),
// here and in the oblique search's pair scans and audit.
void use_baseline_scan_kernels(bool baseline);

// Whether the AVX2 forms run: the processor has AVX2 and tests have not asked for the baseline.
bool avx2_kernels_enabled();

}  // namespace varnolt
