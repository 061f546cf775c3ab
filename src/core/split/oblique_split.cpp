// oblique_split.cpp: the oblique search of a node: the ranking step, the gather of the node rows'
// gradients and kept codes, the ridge directions, the pairs' scans and the audit blend.
#include "split/oblique_split.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/oblique_parts.hpp"
#include "split/split_gain.hpp"
#include "split/split_audit.hpp"

namespace varnolt {

using namespace oblique_detail;

namespace {

struct RankedFeature {
  double score = 0.0;
  std::size_t feature = 0;
};

// body(lo, hi) over the node rows [0, n): parallel chunks from 32,768 rows when `spread`. For
// passes that only copy per row (no sums), so the chunking cannot change a result.
template <class Body>
void for_each_row_chunk(std::size_t n, bool spread, Body&& body) {
  constexpr std::size_t kChunk = 16384;
  if (spread && n >= 2 * kChunk) {
    for_each_chunk(n, kChunk, [&](std::size_t lo, std::size_t hi, std::size_t) { body(lo, hi); });
  } else {
    body(0, n);
  }
}

// Rows of a deep node lie far apart: the gather fetches a row's lines this many rows ahead. A
// row's lines (four or five) come from as many arrays, and the gather waits on them whatever it
// does: 16 rows ahead left it waiting on lines still under way (40: 15% less time in the gather
// on the benchmark's nodes, one thread; 28 and 64 do about as well).
constexpr std::size_t kGatherAhead = 40;

// What one chunk of the gather reads and writes: kept feature k's column (one code width for
// all) and node codes.
template <class Code>
struct GatherColumns {
  const Code* codes[4] = {};  // at most 4 kept features
  uint16_t* out[4] = {};
};

// The gather's row loop over node rows [lo, hi) in list order, for NK kept features known at
// compile time (their pointers then stay in registers, and fewer instructions a row leave the
// processor room to run further ahead of the row lines it waits for). A row past row_limit is
// read as row 0 and reported through row_bad. The codes are copied unchecked: a pass over the
// node codes checks them afterwards (the loop waits on row lines, and each test here cost it a
// register and instructions). Without FetchGrad the gradients are the caller's (node_grad already
// holds them) and no line of `grad` is read.
template <std::size_t NK, bool SharedHess, bool FetchGrad, class Code>
void gather_rows(const uint32_t* rows, std::size_t lo, std::size_t hi, std::size_t row_limit,
                 const double* grad, const double* hess, const GatherColumns<Code>& cols,
                 double* node_grad, double* node_hess, bool& row_bad) {
  constexpr Code kMiss = kMissingCodeOf<Code>;
  constexpr std::size_t kAhead = kGatherAhead;
  const Code* codes[NK];
  uint16_t* out[NK];
  for (std::size_t k = 0; k < NK; ++k) {
    codes[k] = cols.codes[k];
    out[k] = cols.out[k];
  }
  bool bad_row = false;
  const auto row = [&](std::size_t i) {
    const uint32_t listed = rows[i];
    bad_row |= listed >= row_limit;
    const uint32_t r = listed < row_limit ? listed : 0;
    if constexpr (FetchGrad) node_grad[i] = grad[r];
    // With a hessian all rows share, `hess` points at it.
    node_hess[i] = SharedHess ? hess[0] : hess[r];
    for (std::size_t k = 0; k < NK; ++k) {
      const Code c = codes[k][r];
      // A byte missing code widens to the 16-bit one; every other code keeps its value.
      out[k][i] = c == kMiss ? kMissingCode : c;
    }
  };
  std::size_t i = lo;
  for (; i + kAhead < hi; ++i) {
    const uint32_t ahead = rows[i + kAhead];
    if constexpr (FetchGrad) __builtin_prefetch(grad + ahead);
    if constexpr (!SharedHess) __builtin_prefetch(hess + ahead);
    for (std::size_t k = 0; k < NK; ++k) __builtin_prefetch(codes[k] + ahead);
    row(i);
  }
  for (; i < hi; ++i) row(i);
  row_bad |= bad_row;
}

// gather_rows for the run-time count nk (2 to 4) and whether `hess` points at a hessian all rows
// share; a null `grad` when node_grad holds the gradients already (only with a shared hessian).
template <class Code>
void gather_rows(std::size_t nk, bool shared_hess, const uint32_t* rows, std::size_t lo,
                 std::size_t hi, std::size_t row_limit, const double* grad, const double* hess,
                 const GatherColumns<Code>& cols, double* node_grad, double* node_hess,
                 bool& row_bad) {
  const auto run = [&]<std::size_t NK, bool Shared>() {
    if constexpr (Shared) {
      if (grad == nullptr) {
        return gather_rows<NK, true, false>(rows, lo, hi, row_limit, grad, hess, cols, node_grad,
                                            node_hess, row_bad);
      }
    }
    gather_rows<NK, Shared, true>(rows, lo, hi, row_limit, grad, hess, cols, node_grad, node_hess,
                                  row_bad);
  };
  const auto with_nk = [&]<bool Shared>() {
    switch (nk) {
      case 2:
        return run.template operator()<2, Shared>();
      case 3:
        return run.template operator()<3, Shared>();
      default:
        return run.template operator()<4, Shared>();
    }
  };
  if (shared_hess) {
    with_nk.template operator()<true>();
  } else {
    with_nk.template operator()<false>();
  }
}

// Whether `rows` is 0, 1, ..., n - 1 with n at most `limit` (the root without row sampling).
// Scanned in chunks, branch-free within each (the loop runs in vector lanes); lists that do not
// start and end as that one would are turned away at once.
bool lists_rows_in_order(std::span<const uint32_t> rows, std::size_t limit, bool spread) {
  const std::size_t n = rows.size();
  if (n == 0 || n > limit || rows[0] != 0 || rows[n - 1] != n - 1) return false;
  std::atomic<bool> off{false};
  for_each_row_chunk(n, spread, [&](std::size_t lo, std::size_t hi) {
    uint64_t bits = 0;
    for (std::size_t i = lo; i < hi; ++i) bits |= uint64_t{rows[i]} ^ uint64_t{i};
    if (bits != 0) off.store(true, std::memory_order_relaxed);
  });
  return !off.load();
}

// What a pass over node codes finds: a code past the feature's bins, a missing code.
struct CodeScan {
  bool past_bins = false;
  bool missing = false;
};

// Over codes[0, n), for a feature of `bins` bins. The missing code is the largest 16-bit value, so
// c + 1 wraps it to 0 and keeps every other code in order: the largest c + 1 exceeds `bins` just
// when a present code lies past them, and the smallest is 0 just when a code is missing. Both run
// in vector lanes, where flags set on compares did not.
CodeScan scan_codes(const uint16_t* codes, std::size_t n, std::size_t bins) {
  static_assert(kMissingCode == 0xFFFF);
  uint16_t top = 0, low = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t v = static_cast<uint16_t>(codes[i] + 1u);
    top = std::max(top, v);
    low = std::min(low, v);
  }
  return CodeScan{top > bins, n > 0 && low == 0};
}

// The gathered values of the node rows j x step in [lo, hi) copied to sample j of the direction
// fit's arrays (codes per kept feature, n_samples each).
void copy_strided_samples(std::size_t lo, std::size_t hi, std::size_t step, std::size_t n_samples,
                          std::span<const double> node_grad, std::span<const double> node_hess,
                          const std::vector<KeptFeature>& kept, double* grad_out, double* hess_out,
                          uint16_t* codes_out) {
  for (std::size_t j = (lo + step - 1) / step; j * step < hi; ++j) {
    const std::size_t i = j * step;
    grad_out[j] = node_grad[i];
    hess_out[j] = node_hess[i];
    for (std::size_t k = 0; k < kept.size(); ++k) {
      codes_out[k * n_samples + j] = kept[k].node_codes[i];
    }
  }
}

// The direction fit's sums of all NK x (NK - 1) / 2 pairs (in pair order) when no sample misses a
// code of a kept feature. A pair's Saa, Sbb, Saz and Sbz are then its features' own sums over
// every sample, the same for each pair holding the feature: each feature's two sums run once, and
// only Sab runs per pair. Every product keeps the per-pair loop's order ((h xa) xb, (h xa) z)
// and every sum the sample order, so each sum has that loop's bits; the sums of all features
// (and then of all pairs) run side by side, as chains bound by the latency of an addition.
// codes[k], x_of[k]: kept feature k's sample codes and its normalised value per code.
// Without vectors across statements: the compiler packed two pairs' Sab into one vector kept on
// the stack, so every sample waited on a store and its reload (a quarter of the search's own
// samples on the benchmark, one thread); as scalars every chain stays in a register.
template <std::size_t NK>
[[gnu::optimize("no-tree-slp-vectorize")]] void pair_sums_without_missing(
    const uint16_t* const* codes, const double* const* x_of, const double* h, const double* z,
    std::size_t n, std::vector<Pair>& pairs) {
  double sff[NK] = {}, sfz[NK] = {};
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < NK; ++k) {
      const double x = x_of[k][codes[k][j]];
      const double hx = h[j] * x;
      sff[k] += hx * x;
      sfz[k] += hx * z[j];
    }
  }
  constexpr std::size_t kPairs = NK * (NK - 1) / 2;
  double sab[kPairs] = {};
  // Each value read from its table where it is used: held in an array, the values went through
  // the stack in pairs and came back in other pairs, a store-forwarding stall every sample.
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = 0;
    for (std::size_t a = 0; a < NK; ++a) {
      const double hx = h[j] * x_of[a][codes[a][j]];
      for (std::size_t b = a + 1; b < NK; ++b) sab[p++] += hx * x_of[b][codes[b][j]];
    }
  }
  for (std::size_t p = 0; p < kPairs; ++p) {
    Pair& q = pairs[p];
    q.saa = sff[q.a];
    q.sab = sab[p];
    q.sbb = sff[q.b];
    q.saz = sfz[q.a];
    q.sbz = sfz[q.b];
    q.n = n;
  }
}

// Node rows from which the pairs are scanned as parallel tasks.
constexpr std::size_t kObliqueParallelRows = 2048;

}  // namespace

SplitCandidate oblique_split(const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, std::span<const uint32_t> rows,
                             std::span<const std::size_t> features, double G, double H,
                             double lambda, double gamma, double min_child_weight,
                             std::span<const int8_t> monotone, const NodeHistogram* histogram,
                             std::span<const std::size_t> histogram_features,
                             const double* shared_hess, ObliqueNodeArrays* arrays,
                             ObliqueNodeGrads* grads, bool spread) {
  if (arrays != nullptr) *arrays = ObliqueNodeArrays{};
  // The caller's gradients in list order, or its room for them: only with a shared hessian.
  const bool lent = grads != nullptr && shared_hess != nullptr;
  if (grads != nullptr) grads->held = lent && grads->given != nullptr ? grads->given : nullptr;
  const double* const given_grad = lent ? grads->given : nullptr;
  double* const grad_room = lent && given_grad == nullptr ? grads->out : nullptr;
  SplitCandidate best = no_split_candidate();
  const std::size_t n_rows = rows.size();
  // Rows index the matrix and both gradient vectors. The ranking without a histogram walks the
  // rows, so they are checked first; otherwise the gather checks each row as it reads it (a
  // serial pass of its own would hold up the tree's top nodes while the pool waits).
  const std::size_t row_limit = std::min({grad.size(), hess.size(), binned.n_rows});
  const auto check_rows = [&] {
    uint32_t mx = 0;
    for (const uint32_t r : rows) mx = std::max(mx, r);
    VARNOLT_CHECK(rows.empty() || mx < row_limit,
                  "oblique_split: row beyond the matrix or the gradient vectors");
  };
  if (histogram == nullptr || row_limit == 0) check_rows();

  // 1-2. Ranking: one score per feature (NaN when it takes no part), each from that feature
  // alone, so large nodes without a histogram rank their features as parallel tasks.
  // Whether feature i can take part (its bin count, else 0).
  const auto rankable = [&](std::size_t i) -> std::size_t {
    const std::size_t f = features[i];
    VARNOLT_CHECK(f < binned.n_features && has_code_column(binned, f),
                  "oblique_split: feature " + std::to_string(f) + " lies past the matrix");
    if (feature_is_categorical(binned, f)) return 0;
    const std::size_t nb = feature_bin_count(binned, f);
    if (nb < 2) return 0;
    if (f < monotone.size() && monotone[f] != 0) return 0;
    return nb;
  };
  // Feature i's sums in the histogram, or none.
  const auto histogram_sums = [&](std::size_t i) -> std::optional<BinSums> {
    const std::size_t nb = rankable(i);
    if (nb == 0) return std::nullopt;
    const std::size_t f = features[i];
    const auto it = std::lower_bound(histogram_features.begin(), histogram_features.end(), f);
    if (it == histogram_features.end() || *it != f) return std::nullopt;
    const std::size_t slot = static_cast<std::size_t>(it - histogram_features.begin());
    // Bins from k on hold nothing: they would add exact zeros to I and are skipped in T.
    const std::size_t k = std::min(histogram->stride, nb);
    const std::size_t base = slot * histogram->stride;
    VARNOLT_CHECK(base + k <= histogram->grad_sums.size() && base + k <= histogram->hess_sums.size(),
                  "oblique_split: histogram slot past its sums");
    return BinSums{histogram->grad_sums.data() + base, histogram->hess_sums.data() + base, k};
  };
  // Feature i's score from a walk over the node rows.
  const auto rank = [&](std::size_t i) -> double {
    const std::size_t nb = rankable(i);
    if (nb == 0) return std::nan("");
    const std::size_t f = features[i];
    std::vector<double> gb(nb, 0.0), hb(nb, 0.0);
    double I = 0.0;
    const CodeColumn codes = code_column(binned, f);
    for (std::size_t j = 0; j < n_rows; ++j) {
      const uint16_t c = codes[rows[j]];
      if (c == kMissingCode) continue;
      VARNOLT_CHECK(c < nb, "oblique_split: code past the feature's bins");
      gb[c] += grad[rows[j]];
      hb[c] += hess[rows[j]];
      I += hess[rows[j]];
    }
    const BinSums sums{gb.data(), hb.data(), nb};
    double score;
    rank_scores<1>(&sums, G, H, lambda, &score, &I);
    return score;
  };
  std::vector<double> scores;
  const std::size_t nf = features.size();
  if (histogram != nullptr) {
    scores.assign(nf, std::nan(""));
    // Four features at a time (the last group fewer).
    std::size_t at[4] = {};
    BinSums group[4];
    std::size_t n_group = 0;
    const auto score_group = [&] {
      double out[4] = {};
      switch (n_group) {
        case 1:
          rank_scores<1>(group, G, H, lambda, out);
          break;
        case 2:
          rank_scores<2>(group, G, H, lambda, out);
          break;
        case 3:
          rank_scores<3>(group, G, H, lambda, out);
          break;
        case 4:
          rank_scores<4>(group, G, H, lambda, out);
          break;
        default:
          break;
      }
      for (std::size_t j = 0; j < n_group; ++j) scores[at[j]] = out[j];
      n_group = 0;
    };
    for (std::size_t i = 0; i < nf; ++i) {
      const std::optional<BinSums> sums = histogram_sums(i);
      if (!sums) continue;
      at[n_group] = i;
      group[n_group] = *sums;
      if (++n_group == 4) score_group();
    }
    score_group();
  } else if (spread && nf >= 4 && uint64_t{nf} * n_rows >= 100000) {
    scores = parallel_map(nf, rank);
  } else {
    for (std::size_t i = 0; i < nf; ++i) scores.push_back(rank(i));
  }
  std::vector<RankedFeature> ranked;
  for (std::size_t i = 0; i < nf; ++i) {
    if (scores[i] > 0.0 && std::isfinite(scores[i])) ranked.push_back({scores[i], features[i]});
  }
  // Scores are positive and finite, so plain greater-than is a strict weak order.
  std::sort(ranked.begin(), ranked.end(),
            [](const RankedFeature& x, const RankedFeature& y) { return x.score > y.score; });
  const std::size_t keep_max = n_rows <= 4096 ? 4 : 3;
  if (ranked.size() > keep_max) ranked.resize(keep_max);
  if (ranked.size() < 2) {
    check_rows();
    return best;
  }

  // The root without row sampling lists every row in order: its 16-bit columns and gradient
  // vectors then serve as the node's arrays, and only byte columns are widened (a copy the gather
  // would make, at a random row order's cost, everywhere else).
  const bool in_order = lists_rows_in_order(rows, row_limit, spread);
  const uint64_t bucket_cap =
      std::max<uint64_t>(saturating_cast<uint64_t>(std::ceil(std::sqrt(2.0 * n_rows))), 4);
  std::vector<KeptFeature> kept(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    KeptFeature& k = kept[i];
    k.feature = ranked[i].feature;
    k.n_bins = feature_bin_count(binned, k.feature);
    k.buckets = static_cast<std::size_t>(std::min<uint64_t>({k.n_bins, bucket_cap, 64}));
    k.codes = code_column(binned, k.feature);
    k.span = static_cast<double>(std::max<std::size_t>(k.n_bins - 1, 1));
    k.scale = 2.0 / k.span;
    k.x_of.resize(k.n_bins);
    k.bucket_of.resize(k.n_bins);
    for (std::size_t c = 0; c < k.n_bins; ++c) {
      k.x_of[c] = 2.0 * static_cast<double>(c) / k.span - 1.0;
      k.bucket_of[c] = static_cast<uint16_t>(c * k.buckets / k.n_bins);
    }
    if (in_order && k.codes.wide != nullptr) {
      k.node_codes = k.codes.wide;
    } else {
      k.node_codes_block = ScratchBlock(n_rows * sizeof(uint16_t));
      k.node_codes = k.node_codes_block.as<uint16_t>();
    }
  }
  // The node rows' gradients and kept codes gathered once, in list order, for the directions,
  // every pair's cells and the audit.
  // Written whole by the gather below: no zero fill.
  // Scratch blocks: large nodes reuse warm pages instead of faulting fresh ones at every call.
  // Every row in order: the gradient vectors as they stand (with a hessian all rows share, the
  // hessians hold that value's bits in every entry).
  // Gradients the caller lends are read from there (and gathered into the room it lends).
  const bool own_grads = !in_order && given_grad == nullptr && grad_room == nullptr;
  ScratchBlock grad_store(own_grads ? n_rows * sizeof(double) : 0);
  ScratchBlock hess_store(in_order ? 0 : n_rows * sizeof(double));
  double* const grad_into = grad_room != nullptr ? grad_room : grad_store.as<double>();
  const double* const grad_at = in_order           ? grad.data()
                                : given_grad != nullptr ? given_grad
                                                        : grad_into;
  const std::span<const double> node_grad(grad_at, n_rows);
  const std::span<const double> node_hess =
      in_order ? hess.first(n_rows) : std::span<const double>(hess_store.as<double>(), n_rows);
  // The direction fit reads every step-th row. Strided reads of the node arrays would miss the
  // cache at every sample, so the gather copies the samples out while their lines are at hand.
  const std::size_t step = std::max<std::size_t>(n_rows / 4096, 1);
  const std::size_t n_samples = (n_rows + step - 1) / step;
  // Every sample is written by the copy: no zero fill.
  const std::size_t strided_bytes = step > 1 ? n_samples * sizeof(double) : 0;
  const ScratchBlock strided_grad(strided_bytes), strided_hess(strided_bytes);
  const ScratchBlock strided_codes(step > 1 ? n_samples * kept.size() * sizeof(uint16_t) : 0);
  const auto copy_samples = [&](std::size_t lo, std::size_t hi) {
    if (step > 1) {
      copy_strided_samples(lo, hi, step, n_samples, node_grad, node_hess, kept,
                           strided_grad.as<double>(), strided_hess.as<double>(),
                           strided_codes.as<uint16_t>());
    }
  };
  {
    std::atomic<bool> bad_row{false};
    for_each_row_chunk(n_rows, spread, [&](std::size_t lo, std::size_t hi) {
      uint16_t* out[4] = {};  // at most 4 kept features
      CodeColumn col[4] = {};
      const std::size_t nk = kept.size();
      for (std::size_t k = 0; k < nk; ++k) {
        out[k] = kept[k].node_codes_block.as<uint16_t>();
        col[k] = kept[k].codes;
      }
      double* const grad_out = grad_into;
      double* const hess_out = hess_store.as<double>();
      // Lent gradients are not fetched again.
      const double* const fetch_grad = given_grad != nullptr ? nullptr : grad.data();
      bool row_bad = false;
      if (in_order) {
        // Rows lo to hi are positions lo to hi: 16-bit columns serve as they stand, byte columns
        // are widened as the gather would.
        for (std::size_t k = 0; k < nk; ++k) {
          if (col[k].wide != nullptr) continue;
          const uint8_t* narrow = col[k].narrow;
          for (std::size_t i = lo; i < hi; ++i) {
            out[k][i] = narrow[i] == kNarrowMissingCode ? kMissingCode : narrow[i];
          }
        }
        copy_samples(lo, hi);
        return;
      }
      // Columns of one width (the common case): no width test per code.
      GatherColumns<uint8_t> c8;
      GatherColumns<uint16_t> c16;
      bool all_narrow = true, all_wide = true;
      for (std::size_t k = 0; k < nk; ++k) {
        c8.codes[k] = col[k].narrow;
        c16.codes[k] = col[k].wide;
        c8.out[k] = c16.out[k] = out[k];
        all_narrow = all_narrow && col[k].narrow != nullptr;
        all_wide = all_wide && col[k].wide != nullptr;
      }
      // A hessian all rows share is read from there, not fetched row by row.
      const double* hess_of = shared_hess != nullptr ? shared_hess : hess.data();
      if (all_narrow || all_wide) {
        if (all_narrow) {
          gather_rows(nk, shared_hess != nullptr, rows.data(), lo, hi, row_limit, fetch_grad,
                      hess_of, c8, grad_out, hess_out, row_bad);
        } else {
          gather_rows(nk, shared_hess != nullptr, rows.data(), lo, hi, row_limit, fetch_grad,
                      hess_of, c16, grad_out, hess_out, row_bad);
        }
        if (row_bad) bad_row.store(true, std::memory_order_relaxed);
        copy_samples(lo, hi);
        return;
      }
      // Columns of both widths.
      constexpr std::size_t kAhead = kGatherAhead;
      for (std::size_t i = lo; i < hi; ++i) {
        if (i + kAhead < hi) {
          const uint32_t ahead = rows[i + kAhead];
          if (fetch_grad != nullptr) __builtin_prefetch(fetch_grad + ahead);
          __builtin_prefetch(hess.data() + ahead);
          for (std::size_t k = 0; k < nk; ++k) {
            if (col[k].narrow != nullptr) {
              __builtin_prefetch(col[k].narrow + ahead);
            } else {
              __builtin_prefetch(col[k].wide + ahead);
            }
          }
        }
        const uint32_t listed = rows[i];
        row_bad |= listed >= row_limit;
        const uint32_t r = listed < row_limit ? listed : 0;
        if (fetch_grad != nullptr) grad_out[i] = fetch_grad[r];
        hess_out[i] = shared_hess != nullptr ? *shared_hess : hess[r];
        for (std::size_t k = 0; k < nk; ++k) out[k][i] = col[k][r];
      }
      if (row_bad) bad_row.store(true, std::memory_order_relaxed);
      copy_samples(lo, hi);
    });
    VARNOLT_CHECK(!bad_row.load(), "oblique_split: row beyond the matrix or the gradient vectors");
  }
  // The node codes checked against their bins (nothing has looked a code up yet), and which kept
  // features miss one: the pair passes over two without one test none.
  {
    std::atomic<bool> past_bins{false};
    std::atomic<unsigned> missing{0};
    for_each_row_chunk(n_rows, spread, [&](std::size_t lo, std::size_t hi) {
      unsigned bits = 0;
      bool past = false;
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const CodeScan found = scan_codes(kept[k].node_codes + lo, hi - lo, kept[k].n_bins);
        past |= found.past_bins;
        if (found.missing) bits |= 1u << k;
      }
      if (past) past_bins.store(true, std::memory_order_relaxed);
      if (bits != 0) missing.fetch_or(bits, std::memory_order_relaxed);
    });
    VARNOLT_CHECK(!past_bins.load(), "oblique_split: code past the feature's bins");
    for (std::size_t k = 0; k < kept.size(); ++k) kept[k].has_missing = (missing.load() >> k) & 1;
  }
  if (lent && given_grad == nullptr && (in_order || grad_room != nullptr)) grads->held = grad_at;

  // 3. Pairs of kept features (every kept feature has at least 2 bins).
  std::vector<Pair> pairs;
  for (std::size_t a = 0; a < kept.size(); ++a) {
    for (std::size_t b = a + 1; b < kept.size(); ++b) pairs.push_back(Pair{a, b});
  }

  // 4-6. Ridge directions on every s-th row.
  const double* sample_grad = node_grad.data();
  const double* sample_hess = node_hess.data();
  const uint16_t* sample_codes[4] = {};  // at most 4 kept features
  for (std::size_t k = 0; k < kept.size(); ++k) sample_codes[k] = kept[k].node_codes;
  if (step > 1) {
    sample_grad = strided_grad.as<double>();
    sample_hess = strided_hess.as<double>();
    for (std::size_t k = 0; k < kept.size(); ++k) {
      sample_codes[k] = strided_codes.as<uint16_t>() + k * n_samples;
    }
  }
  // Each sample's weight and Newton step once, then each pair's sums in locals (in memory they
  // would chain every addition through a store and a reload); every sum keeps the sample order.
  const ScratchBlock sample_h_store(n_samples * sizeof(double));
  const ScratchBlock sample_z_store(n_samples * sizeof(double));
  double* const sample_h = sample_h_store.as<double>();
  double* const sample_z = sample_z_store.as<double>();
  for (std::size_t j = 0; j < n_samples; ++j) {
    sample_h[j] = std::max(sample_hess[j], 1e-12);
    sample_z[j] = -sample_grad[j] / std::max(lambda + sample_hess[j], 1e-12);
  }
  std::size_t sample_missing = 0;  // counted: a count runs in vector lanes, a flag does not
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const uint16_t* codes = sample_codes[k];
    for (std::size_t j = 0; j < n_samples; ++j) sample_missing += codes[j] == kMissingCode ? 1 : 0;
  }
  const double* x_of[4] = {};  // at most 4 kept features
  for (std::size_t k = 0; k < kept.size(); ++k) x_of[k] = kept[k].x_of.data();
  const auto without_missing = [&]<std::size_t NK>() {
    pair_sums_without_missing<NK>(sample_codes, x_of, sample_h, sample_z, n_samples, pairs);
  };
  if (sample_missing == 0 && kept.size() == 2) {
    without_missing.template operator()<2>();
  } else if (sample_missing == 0 && kept.size() == 3) {
    without_missing.template operator()<3>();
  } else if (sample_missing == 0 && kept.size() == 4) {
    without_missing.template operator()<4>();
  } else {
    for (Pair& p : pairs) {
      const uint16_t* codes_a = sample_codes[p.a];
      const uint16_t* codes_b = sample_codes[p.b];
      const KeptFeature& ka = kept[p.a];
      const KeptFeature& kb = kept[p.b];
      double saa = 0, sab = 0, sbb = 0, saz = 0, sbz = 0;
      std::size_t count = 0;
      for (std::size_t j = 0; j < n_samples; ++j) {
        const uint16_t ca = codes_a[j], cb = codes_b[j];
        if (ca == kMissingCode || cb == kMissingCode) continue;
        const double h = sample_h[j], z = sample_z[j];
        const double xa = ka.normalised(ca), xb = kb.normalised(cb);
        saa += h * xa * xa;
        sab += h * xa * xb;
        sbb += h * xb * xb;
        saz += h * xa * z;
        sbz += h * xb * z;
        count += 1;
      }
      p.saa = saa;
      p.sab = sab;
      p.sbb = sbb;
      p.saz = saz;
      p.sbz = sbz;
      p.n = count;
    }
  }
  std::size_t n_valid = 0;
  for (Pair& p : pairs) {
    if (p.n < 4) continue;
    const double ridge = 0.001 * std::max(p.saa + p.sbb, 1e-6);
    const double det = (p.saa + ridge) * (p.sbb + ridge) - p.sab * p.sab;
    if (!std::isfinite(det) || !(std::fabs(det) > 1e-12)) continue;
    const double wa = ((p.sbb + ridge) * p.saz - p.sab * p.sbz) / det;
    const double wb = ((p.saa + ridge) * p.sbz - p.sab * p.saz) / det;
    const double norm = std::sqrt(wa * wa + wb * wb);
    if (!std::isfinite(norm) || !(norm > 1e-8)) continue;
    p.valid = true;
    p.wa = wa / norm;
    p.wb = wb / norm;
    ++n_valid;
  }
  if (n_valid == 0) return best;
  std::vector<const Pair*> valid;
  for (const Pair& p : pairs) {
    if (p.valid) valid.push_back(&p);
  }

  // 8. Per-node constants: every gap between two rows is a possible cut.
  ScanRules rules;
  rules.G = G;
  rules.H = H;
  rules.lambda = lambda;
  rules.gamma = gamma;
  rules.min_child_weight = min_child_weight;
  rules.parent = G * G / (H + lambda);
  rules.sp = binned.split_pessimism;
  rules.pen = rules.sp *
              std::log(std::max(2.0, static_cast<double>(std::max<std::size_t>(n_rows - 1, 1)) *
                                         static_cast<double>(std::max<uint64_t>(binned.n_features, 1))));
  rules.unit = binned.gain_unit;
  rules.inv_parent = 1.0 / std::max(H + lambda, 1e-12);

  // 7 and 9. Each pair's cells and scan depend on that pair alone, and the first pair reaching the
  // largest gain wins either way, so large nodes scan their pairs as parallel tasks.
  const auto scan = [&](std::size_t i) {
    const Pair& p = *valid[i];
    return scan_pair(p, kept[p.a], kept[p.b], node_grad, node_hess, shared_hess, rules);
  };
  std::vector<SplitCandidate> per_pair;
  if (spread && valid.size() >= 2 && n_rows >= kObliqueParallelRows) {
    per_pair = parallel_map(valid.size(), scan);
  } else {
    for (std::size_t i = 0; i < valid.size(); ++i) per_pair.push_back(scan(i));
  }
  for (SplitCandidate& c : per_pair) {
    if (c.gain > best.gain) best = std::move(c);
  }

  // 10. Blend in the honest gains of the two hashed halves.
  if (!(best.gain > 0.0) || !std::isfinite(best.gain)) return best;
  const uint64_t f1 = static_cast<uint32_t>(best.oblique_features[0]);
  const uint64_t f2 = static_cast<uint32_t>(best.oblique_features[1]);
  const uint64_t seed = (f1 * 0x9e3779b97f4a7c15ULL) ^ (uint64_t{n_rows} * 0x94d049bb133111ebULL) ^
                        (f2 * 0xbf58476d1ce4e5b9ULL);
  // The audit routes each node row as trees route it (float64 of the stored float32 weights and
  // threshold, a missing code following missing_goes_left), from the gathered codes.
  KeptFeature* k1 = nullptr;
  KeptFeature* k2 = nullptr;
  for (KeptFeature& k : kept) {
    if (k.feature == f1) k1 = &k;
    if (k.feature == f2) k2 = &k;
  }
  VARNOLT_CHECK(k1 != nullptr && k2 != nullptr, "oblique_split: best pair is not a kept pair");
  ObliqueSides sides;
  sides.codes_1 = k1->node_codes;
  sides.codes_2 = k2->node_codes;
  sides.w1 = static_cast<double>(best.oblique_weights[0]);
  sides.w2 = static_cast<double>(best.oblique_weights[1]);
  sides.threshold = static_cast<double>(best.oblique_threshold);
  sides.missing_left = best.missing_goes_left;
  const auto audit = split_audit_oblique(rows, node_grad, node_hess, sides, G, H, lambda, 0.0,
                                         min_child_weight, seed, shared_hess);
  if (!audit) return no_split_candidate();
  const double s = audit->first + audit->second;
  if (!(s > 0.0) || !std::isfinite(s)) return no_split_candidate();
  best.gain = 0.55 * s + 0.45 * best.gain;
  if (arrays != nullptr) {
    // The pointers stay valid: the blocks move, their memory does not.
    arrays->n = n_rows;
    arrays->features[0] = best.oblique_features[0];
    arrays->features[1] = best.oblique_features[1];
    arrays->grad = node_grad.data();
    arrays->hess = node_hess.data();
    arrays->codes[0] = k1->node_codes;
    arrays->codes[1] = k2->node_codes;
    arrays->blocks[0] = std::move(grad_store);
    arrays->blocks[1] = std::move(hess_store);
    arrays->blocks[2] = std::move(k1->node_codes_block);
    arrays->blocks[3] = std::move(k2->node_codes_block);
  }
  return best;
}

std::optional<double> shared_hessian(std::span<const double> hess,
                                     std::span<const uint32_t> rows) {
  if (rows.empty()) return std::nullopt;
  VARNOLT_CHECK(rows[0] < hess.size(), "shared_hessian: row beyond the hessians");
  const uint64_t first = std::bit_cast<uint64_t>(hess[rows[0]]);
  std::atomic<bool> differs{false};
  for_each_row_chunk(rows.size(), true, [&](std::size_t lo, std::size_t hi) {
    bool other = false;
    for (std::size_t i = lo; i < hi; ++i) {
      const uint32_t r = rows[i];
      other |= r >= hess.size() || std::bit_cast<uint64_t>(hess[r < hess.size() ? r : 0]) != first;
    }
    if (other) differs.store(true, std::memory_order_relaxed);
  });
  if (differs.load()) return std::nullopt;
  return hess[rows[0]];
}

}  // namespace varnolt
