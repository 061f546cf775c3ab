// oblique_parts.hpp: what the oblique search's files share: the kept features and pairs, the
// rules of a pair's scan, the bin sums the ranking reads and the two passes the search calls (the
// ranking of features, the scan of one pair). Internal to src/core/split/oblique_*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VARNOLT_OBLIQUE_AVX2 1
#define VARNOLT_TARGET_AVX2 __attribute__((target("avx2")))
#endif

#include "data/binned_data.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/split_candidate.hpp"

namespace varnolt::oblique_detail {

// A kept feature: its column, bin count, bucket count and the scale that maps codes onto [-1, 1].
struct KeptFeature {
  std::size_t feature = 0;
  std::size_t n_bins = 0;
  std::size_t buckets = 0;
  CodeColumn codes;
  double span = 1.0;   // max(n_bins - 1, 1)
  double scale = 2.0;  // 2 / span: the stored weight's factor back to raw codes
  // Per code: the normalised value 2c / span - 1 and the bucket c x buckets / n_bins, computed
  // once per call instead of once per row.
  std::vector<double> x_of;
  std::vector<uint16_t> bucket_of;
  // The node rows' codes in list order, gathered once for the direction fit and every pair
  // (every entry written by the gather: no zero fill); for a list of every row in order, a 16-bit
  // column itself.
  ScratchBlock node_codes_block;
  const uint16_t* node_codes = nullptr;
  // Whether a node row misses its code (set once the codes are gathered).
  bool has_missing = true;
  double normalised(uint16_t c) const { return x_of[c]; }
};

struct Pair {
  std::size_t a = 0, b = 0;  // positions in the kept list, a better ranked
  double saa = 0, sab = 0, sbb = 0, saz = 0, sbz = 0;
  std::size_t n = 0;
  bool valid = false;
  double wa = 0.0, wb = 0.0;
};

// A feature's sums in the node histogram: its first k bins (the later ones hold nothing).
struct BinSums {
  const double* g = nullptr;
  const double* h = nullptr;
  std::size_t k = 0;
};

// What the scan of every pair shares.
struct ScanRules {
  double G = 0.0, H = 0.0, lambda = 0.0, gamma = 0.0, min_child_weight = 0.0;
  double parent = 0.0;         // G^2 / (H + lambda)
  double sp = 0.0;             // split_pessimism
  double pen = 0.0;            // its amount for every gap between two rows
  double unit = 1.0;           // the gain unit (missing penalty, pessimism charge)
  double inv_parent = 0.0;     // 1 / max(H + lambda, 1e-12)
};

// How strongly each of N features' bins separate the node's Newton values (NaN when a feature is
// not rankable), from its bin sums. I is a feature's hessian sum over its bins, or `given_I[j]`
// where the caller has it (the walk over the rows sums it over the rows). A feature's two sums
// (I, and T over the bins' terms) are serial chains bound by the latency of an addition, so the
// chains of all N features run side by side in one loop, each in bin order. A bin holding no
// hessian adds +0.0 to T instead of being passed over: T starts at +0.0 and a sum of finite or
// NaN terms never reaches -0.0, so the +0.0 changes no bit, and a branch the predictor cannot
// guess is gone.
template <std::size_t N>
void rank_scores(const BinSums* f, double G, double H, double lambda, double* out,
                 const double* given_I = nullptr);

// The pair's cell grid over every node row (in row order), then the scan of its cells in
// projection order; the best boundary of this pair, or the no-split record.
// node_grad, node_hess: the node rows' gradients in row-list order; the kept features hold the
// rows' codes in the same order.
SplitCandidate scan_pair(const Pair& p, const KeptFeature& ka, const KeptFeature& kb,
                         std::span<const double> node_grad, std::span<const double> node_hess,
                         const double* shared_h, const ScanRules& r);

}  // namespace varnolt::oblique_detail
