// random_threshold_split.cpp: hashed trial boundaries per feature, scored by the plain Newton gain.
#include "split/random_threshold_split.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/sort.hpp"
#include "platform/pool.hpp"
#include "split/best_split.hpp"
#include "split/category_order.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// What every trial of one call shares.
struct TrialRules {
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double H = 0.0;
  double parent_term = 0.0;    // G^2 / (H + lambda)
  double sp = 0.0;             // split_pessimism
  double nf = 1.0;             // max(n_features, 1)
  double unit = 1.0;           // the gain unit (missing penalty, pessimism charge)
  bool bounded = false;        // the node has value bounds: the clamped values count
  ValueBounds bounds;
};

// Gain of one placement with left sums (GL, HL) and right sums (GR, HR), missing rows already
// placed; NaN when the child weight or monotone test fails.
double trial_gain(const TrialRules& r, double GL, double HL, double GR, double HR, int8_t monotone,
                  double pen, double q) {
  if (!(HL >= r.min_child_weight) || !(HR >= r.min_child_weight)) return std::nan("");
  if (monotone != 0) {
    double vl = -GL / (HL + r.lambda);
    double vr = -GR / (HR + r.lambda);
    if (r.bounded) {
      vl = r.bounds.clamp(vl);
      vr = r.bounds.clamp(vr);
    }
    if (monotone > 0 ? !(vr >= vl) : !(vl >= vr)) return std::nan("");
  }
  double gain =
      r.bounded ? 0.5 * (bounded_value_term(GL, HL + r.lambda, r.bounds) +
                         bounded_value_term(GR, HR + r.lambda, r.bounds) - r.parent_term) -
                      r.gamma
                : 0.5 * (GL * GL / (HL + r.lambda) + GR * GR / (HR + r.lambda) - r.parent_term) -
                      r.gamma;
  if (r.sp > 0.0 && gain > 0.0 && std::isfinite(gain)) {
    gain = pessimism_shrink(gain, HL, HR, r.H, r.lambda, pen, r.unit);
  }
  return gain - q;
}

// Pessimism amount for T trials of one feature.
inline double trial_pen(const TrialRules& r, std::size_t trials) {
  return r.sp * std::log(std::max(2.0, r.nf * static_cast<double>(trials)));
}

// Adds rows [begin, end) of the node list to one feature's bin sums, in list order; rows with the
// missing code go to (mg, mh). gh_rows: the node rows' gradients in list order (gradient at 2i,
// hessian at 2i + 1), so only the codes are loaded at random. Each bin a row lands in is marked in
// `touched` (bit b % 64 of word b / 64). Returns false when a code lies past the bins (nothing is
// written for it).
template <bool kMark, class Code>
bool add_feature_rows(const Code* codes, const uint32_t* rows, const double* gh_rows,
                      std::size_t begin, std::size_t end, std::size_t nb, double* sg, double* sh,
                      double& mg, double& mh, uint64_t* touched) {
  constexpr std::size_t kAhead = 32;
  bool ok = true;
  for (std::size_t i = begin; i < end; ++i) {
    if ((i & 3) == 0 && i + kAhead < end) __builtin_prefetch(codes + rows[i + kAhead]);
    const Code c = codes[rows[i]];
    const double g = gh_rows[2 * i], h = gh_rows[2 * i + 1];
    if (c < nb) {
      sg[c] += g;
      sh[c] += h;
      if constexpr (kMark) touched[c / 64] |= uint64_t{1} << (c % 64);
    } else if (c == kMissingCodeOf<Code>) {
      mg += g;
      mh += h;
    } else {
      ok = false;
    }
  }
  return ok;
}

// A group of K features over rows [begin, end) of the node list, each row's gradients loaded once
// for all K. Lane k holds feature k's sums interleaved (gradient, hessian): slot 0 for its missing
// rows, slot c + 1 for bin c (the missing code 0xFFFF wraps to slot 0). Each slot adds its rows in
// list order, so every sum has the bits of a one-feature walk. Returns false, adding nothing for
// the row, when a code lies past its feature's nb[k] bins. The features of a run share a code width
// (the missing code 0xFF of a byte column wraps to slot 0 the same way).
template <std::size_t K, class Code>
bool add_rows_interleaved(const Code* const* codes, const std::size_t* nb, double* const* lanes,
                          const uint32_t* rows, const double* gh_rows, std::size_t begin,
                          std::size_t end) {
  constexpr std::size_t kAhead = 16;
  bool ok = true;
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) {
      for (std::size_t k = 0; k < K; ++k) __builtin_prefetch(codes[k] + rows[i + kAhead]);
    }
    const uint32_t r = rows[i];
    const double g = gh_rows[2 * i], h = gh_rows[2 * i + 1];
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t slot = static_cast<Code>(codes[k][r] + 1);
      if (slot > nb[k]) {
        ok = false;
        continue;
      }
      double* cell = lanes[k] + 2 * slot;
      cell[0] += g;
      cell[1] += h;
    }
  }
  return ok;
}

// add_rows_interleaved for a run of 1 to 4 features (0: nothing to add).
template <class Code>
bool add_run(std::size_t k, const Code* const* codes, const std::size_t* nb,
             double* const* lanes, const uint32_t* rows, const double* gh_rows, std::size_t begin,
             std::size_t end) {
  switch (k) {
    case 4: return add_rows_interleaved<4, Code>(codes, nb, lanes, rows, gh_rows, begin, end);
    case 3: return add_rows_interleaved<3, Code>(codes, nb, lanes, rows, gh_rows, begin, end);
    case 2: return add_rows_interleaved<2, Code>(codes, nb, lanes, rows, gh_rows, begin, end);
    case 1: return add_rows_interleaved<1, Code>(codes, nb, lanes, rows, gh_rows, begin, end);
    default: return true;
  }
}

// The feature's code column, after checking that it lies inside the matrix.
CodeColumn feature_codes(const BinnedData& binned, std::size_t f) {
  VARNOLT_CHECK(f < binned.is_categorical.size() && f < binned.n_features,
                "random_threshold_split: feature " + std::to_string(f) + " lies past the matrix");
  VARNOLT_CHECK(has_code_column(binned, f), "random_threshold_split: code column past the matrix");
  return code_column(binned, f);
}

// Words of a bitmap over nb bins.
inline std::size_t bin_words(std::size_t nb) { return (nb + 63) / 64; }

// Calls fn(b) for every bin b <= last marked in `bins`, in increasing order.
template <class Fn>
void for_marked(const uint64_t* bins, std::size_t last, Fn&& fn) {
  for (std::size_t w = 0; w <= last / 64; ++w) {
    uint64_t word = bins[w];
    if (w == last / 64 && last % 64 != 63) word &= (uint64_t{2} << (last % 64)) - 1;
    while (word != 0) {
      fn(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
      word &= word - 1;
    }
  }
}

// The bin of the m-th (from 0) bit set in `bins`, which holds more than m.
std::size_t marked_bin(const uint64_t* bins, uint64_t m) {
  for (std::size_t w = 0;; ++w) {
    uint64_t word = bins[w];
    const auto count = static_cast<uint64_t>(std::popcount(word));
    if (m < count) {
      for (; m > 0; --m) word &= word - 1;
      return w * 64 + static_cast<std::size_t>(std::countr_zero(word));
    }
    m -= count;
  }
}

// The best trial of the feature at list position p, or the no-split record: what the serial walk
// over the features would keep from this feature, compared only within it. The feature's bin
// sums over the node rows (each in row order) are sg[b * step] and sh[b * step] for b < nb;
// (mg, mh): its missing rows' sums. `touched`, when set, marks every bin a row landed in; the
// others hold +0.0, which the walks below pass over: a running sum that starts at +0.0 is never
// -0.0, so adding +0.0 leaves every bit of it as it is. `marks`: scratch of the call.
SplitCandidate feature_trials(const BinnedData& binned, std::size_t p, std::size_t f,
                              std::size_t nb, const double* sg, const double* sh, std::size_t step,
                              double mg, double mh, double G, double H, const TrialRules& r,
                              uint64_t seed, std::span<const int8_t> monotone,
                              const uint64_t* touched, std::vector<uint64_t>& marks) {
  SplitCandidate best = no_split_candidate();
  const double Gn = G - mg, Hn = H - mh;
  const double q = missing_split_penalty(r.unit, H, mh);
  const uint64_t pos = p;
  // The bins holding a positive hessian sum.
  const std::size_t words = bin_words(nb);
  marks.assign(words, 0);
  uint64_t* positive = marks.data();
  const auto mark_positive = [&](std::size_t b) {
    if (sh[b * step] > 0.0) positive[b / 64] |= uint64_t{1} << (b % 64);
  };
  if (touched != nullptr) {
    for_marked(touched, nb - 1, mark_positive);
  } else {
    // A word at a time in a register, without a branch per bin.
    for (std::size_t w = 0; w < words; ++w) {
      uint64_t word = 0;
      const std::size_t end = std::min(nb, 64 * w + 64);
      for (std::size_t b = 64 * w; b < end; ++b) {
        word |= uint64_t{sh[b * step] > 0.0} << (b % 64);
      }
      positive[w] = word;
    }
  }
  // Every bin b <= last in order, or only the touched ones.
  const auto each_bin = [&](std::size_t last, auto&& fn) {
    if (touched != nullptr) {
      for_marked(touched, last, fn);
    } else {
      for (std::size_t b = 0; b <= last; ++b) fn(b);
    }
  };

  if (!binned.is_categorical[f]) {
    // Boundary j (j + 1 < nb) is a candidate when bin j or bin j + 1 holds a positive hessian:
    // the positive bins and their lower neighbours, marked in place.
    for (std::size_t w = 0; w < words; ++w) {
      const uint64_t above = w + 1 < words ? positive[w + 1] << 63 : 0;
      positive[w] |= (positive[w] >> 1) | above;
    }
    const std::size_t top = nb - 1;  // boundary nb - 1 does not exist
    positive[top / 64] &= (uint64_t{1} << (top % 64)) - 1;
    for (std::size_t w = top / 64 + 1; w < words; ++w) positive[w] = 0;
    uint64_t k = 0;
    for (std::size_t w = 0; w < words; ++w) k += static_cast<uint64_t>(std::popcount(positive[w]));
    if (k == 0) return best;
    const uint64_t trials = std::min<uint64_t>(3, k);
    const uint64_t s = pos + seed * 0x517cc1b727220a95ULL;
    const double pen = trial_pen(r, trials);
    const int8_t mono = f < monotone.size() ? monotone[f] : 0;
    std::size_t js[3];
    double gls[3], hls[3];
    std::size_t by_bin[3] = {0, 1, 2};
    for (uint64_t t = 0; t < trials; ++t) {
      const uint64_t draw = ((t * 0x9fb21c651e98df25ULL + s) * 0x9e3779b97f4a7c15ULL) >> 33;
      js[t] = marked_bin(positive, draw % k);
    }
    stable_sort_by(std::span<std::size_t>(by_bin, trials),
                   [&](std::size_t a, std::size_t b) { return js[a] < js[b]; });
    // One walk up to the last trial's boundary: a trial's left sums are the running sums once
    // its boundary is passed, the bits its own walk from bin 0 would give.
    {
      double GL = 0.0, HL = 0.0;
      std::size_t next = 0;
      each_bin(js[by_bin[trials - 1]], [&](std::size_t b) {
        for (; next < trials && js[by_bin[next]] < b; ++next) {
          gls[by_bin[next]] = GL;
          hls[by_bin[next]] = HL;
        }
        GL += sg[b * step];
        HL += sh[b * step];
      });
      for (; next < trials; ++next) {
        gls[by_bin[next]] = GL;
        hls[by_bin[next]] = HL;
      }
    }
    for (uint64_t t = 0; t < trials; ++t) {
      const std::size_t j = js[t];
      const double GL = gls[t], HL = hls[t];
      const double GR = Gn - GL, HR = Hn - HL;
      const double left = trial_gain(r, GL + mg, HL + mh, GR, HR, mono, pen, q);
      if (std::isfinite(left) && left > best.gain) {
        best = no_split_candidate(f);
        best.gain = left;
        best.split_bin = j;
      }
      const double right = trial_gain(r, GL, HL, GR + mg, HR + mh, mono, pen, q);
      if (std::isfinite(right) && right > best.gain) {
        best = no_split_candidate(f);
        best.gain = right;
        best.split_bin = j;
        best.missing_goes_left = false;
      }
    }
    return best;
  }

  std::vector<CategoryStat> records;
  for_marked(positive, nb - 1, [&](std::size_t b) {
    records.push_back(CategoryStat{b, sg[b * step], sh[b * step]});
  });
  if (records.size() < 2) return best;
  const std::size_t n = records.size();
  // A fixed pseudo-count of 10 toward the node's own ratio; ties keep bin order.
  const double m = Hn > 1e-10 ? Gn / Hn : 0.0;
  stable_sort_by(records, [m](const CategoryStat& a, const CategoryStat& b) {
    return smoothed_ratio_key(a.grad_sum, a.hess_sum, m, 10.0) <
           smoothed_ratio_key(b.grad_sum, b.hess_sum, m, 10.0);
  });
  const uint64_t trials = std::min<uint64_t>(3, n - 1);
  const uint64_t s = pos + seed * 0x9e3779b97f4a7c15ULL;
  const double pen = trial_pen(r, trials);
  for (uint64_t t = 0; t < trials; ++t) {
    const uint64_t draw = ((t * 0xd1b54a32d192ed03ULL + s) * 0x517cc1b727220a95ULL) >> 33;
    const std::size_t len = static_cast<std::size_t>(draw % (n - 1)) + 1;
    double GL = 0.0, HL = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
      GL += records[i].grad_sum;
      HL += records[i].hess_sum;
    }
    const double GR = Gn - GL, HR = Hn - HL;
    const double gain = trial_gain(r, GL + mg, HL + mh, GR, HR, 0, pen, q);
    if (!std::isfinite(gain) || !(gain > best.gain)) continue;
    best = no_split_candidate(f);
    best.gain = gain;
    best.is_cat = true;
    uint64_t max_bin = 0;
    for (std::size_t i = 0; i < len; ++i) max_bin = std::max(max_bin, records[i].bin);
    best.cat_left_mask.assign(max_bin / 64 + 1, 0);
    for (std::size_t i = 0; i < len; ++i) {
      best.cat_left_mask[records[i].bin / 64] |= uint64_t{1} << (records[i].bin % 64);
    }
  }
  return best;
}

TrialRules trial_rules(const BinnedData& binned, double G, double H, double lambda, double gamma,
                       double min_child_weight, const ValueBounds& bounds) {
  TrialRules r;
  r.lambda = lambda;
  r.gamma = gamma;
  r.min_child_weight = min_child_weight;
  r.H = H;
  r.parent_term = G * G / (H + lambda);
  r.sp = binned.split_pessimism;
  r.nf = static_cast<double>(std::max<uint64_t>(binned.n_features, 1));
  r.unit = binned.gain_unit;
  if (bounds.bounded()) {
    r.bounded = true;
    r.bounds = bounds;
    r.parent_term = bounded_value_term(G, H + lambda, bounds);
  }
  return r;
}

// The node's gradients gathered once in list order (gradient at 2i, hessian at 2i + 1), so that
// every feature's pass loads only its codes at random; the sums keep row order. They go to `lent`
// when it holds 2 rows.size() entries, else to `own`; returns where they are.
// n_rows: the matrix's row count, which every listed row must lie below as well.
std::span<const double> gather_node_gradients(std::span<const double> grad,
                                              std::span<const double> hess,
                                              std::span<const uint32_t> rows, uint64_t n_rows,
                                              std::span<double> lent, std::vector<double>& own) {
  uint32_t max_row = 0;
  for (const uint32_t row : rows) max_row = std::max(max_row, row);
  VARNOLT_CHECK(rows.empty() || (max_row < grad.size() && max_row < hess.size() &&
                                 max_row < n_rows),
                "random_threshold_split: row beyond the matrix or the gradient vectors");
  const std::size_t n = rows.size();
  double* gh_rows = nullptr;
  if (lent.size() >= 2 * n) {
    gh_rows = lent.data();
  } else {
    own.resize(2 * n);
    gh_rows = own.data();
  }
  const auto gather = [&](std::size_t lo, std::size_t hi, std::size_t) {
    for (std::size_t i = lo; i < hi; ++i) {
      gh_rows[2 * i] = grad[rows[i]];
      gh_rows[2 * i + 1] = hess[rows[i]];
    }
  };
  constexpr std::size_t kGatherRows = 16384;
  if (n >= 2 * kGatherRows) {
    for_each_chunk(n, kGatherRows, gather);
  } else {
    gather(0, n, 0);
  }
  return {gh_rows, 2 * n};
}

// Whether a node's features are summed in groups as parallel tasks.
bool sums_in_groups(std::size_t nf, std::size_t n) {
  return nf >= kParallelMinFeatures && uint64_t{nf} * n >= kBestSplitParallelCells;
}

// Features [p0, p1) of the list summed over every node row into their lanes, from the code
// columns: rows in blocks, and per block the features in runs of up to four of one code width
// (byte columns first), which share each row's gradient loads. Each lane slot adds its rows in
// list order. Returns false when a code lies past its feature's bins.
bool add_group_rows(std::span<const CodeColumn> codes, std::span<const std::size_t> bins,
                    std::span<const std::size_t> lane_at, double* lanes, std::size_t p0,
                    std::size_t p1, std::span<const uint32_t> rows,
                    std::span<const double> gh_rows) {
  const std::size_t n = rows.size();
  constexpr std::size_t kRun = 4;
  const uint8_t* run_narrow[kRun];
  const uint16_t* run_wide[kRun];
  std::size_t run_bins[kRun];
  double* run_lanes[kRun];
  std::size_t k = 0;
  bool ok = true;
  const auto flush = [&](bool narrow, std::size_t begin, std::size_t end) {
    const uint32_t* rp = rows.data();
    const double* gp = gh_rows.data();
    const bool added = narrow ? add_run(k, run_narrow, run_bins, run_lanes, rp, gp, begin, end)
                              : add_run(k, run_wide, run_bins, run_lanes, rp, gp, begin, end);
    ok = added && ok;
    k = 0;
  };
  // Runs of even length (e.g. 4, 4, 3, 3 rather than 4, 4, 4, 1) within each width: a short run
  // pays a row's loads for few features.
  std::size_t searched_narrow = 0, searched_wide = 0;
  for (std::size_t p = p0; p < p1; ++p) {
    if (bins[p] < 2) continue;
    (codes[p].narrow != nullptr ? searched_narrow : searched_wide) += 1;
  }
  constexpr std::size_t kBlockRows = 4096;
  for (std::size_t begin = 0; begin < n; begin += kBlockRows) {
    const std::size_t end = std::min(n, begin + kBlockRows);
    for (const bool narrow : {true, false}) {
      const std::size_t searched = narrow ? searched_narrow : searched_wide;
      const std::size_t n_runs = (searched + kRun - 1) / kRun;
      std::size_t run = 0, placed = 0;
      for (std::size_t p = p0; p < p1; ++p) {
        if (bins[p] < 2 || (codes[p].narrow != nullptr) != narrow) continue;
        run_narrow[k] = codes[p].narrow;
        run_wide[k] = codes[p].wide;
        run_bins[k] = bins[p];
        run_lanes[k] = lanes + lane_at[p];
        ++k;
        ++placed;
        // Run r ends after the first (r + 1) * searched / n_runs searched features.
        if (placed == (run + 1) * searched / n_runs) {
          flush(narrow, begin, end);
          ++run;
        }
      }
    }
  }
  return ok;
}

// The feature groups of a list of nf features: contiguous, as many as make good tasks.
std::size_t group_count(std::size_t nf) { return std::min(nf, 2 * current_num_threads()); }

// The per-feature bin sums the trials of a node are drawn from: large nodes take them first, a
// group of features per task. lanes[lane_at[p], lane_at[p + 1]): feature p's nb + 1 interleaved
// (gradient, hessian) slots, slot 0 its missing rows, slot b + 1 bin b, each a sum in row-list
// order; empty for features with fewer than 2 bins.
struct ThresholdSums {
  std::vector<double> lanes;
  std::vector<std::size_t> lane_at;  // features + 1 entries
};

// The sums over `rows` for `features` (groups of features as parallel tasks); gathered as
// random_threshold_split's.
ThresholdSums random_threshold_sums(const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const uint32_t> rows,
                                    std::span<const std::size_t> features,
                                    std::span<double> gathered) {
  const std::size_t n = rows.size();
  const std::size_t nf = features.size();
  std::vector<double> own;
  const std::span<const double> gh_rows =
      gather_node_gradients(grad, hess, rows, binned.n_rows, gathered, own);
  ThresholdSums out;
  std::vector<CodeColumn> codes(nf);
  std::vector<std::size_t> bins(nf);
  out.lane_at.assign(nf + 1, 0);
  for (std::size_t p = 0; p < nf; ++p) {
    codes[p] = feature_codes(binned, features[p]);
    bins[p] = feature_bin_count(binned, features[p]);
    out.lane_at[p + 1] = out.lane_at[p] + (bins[p] < 2 ? 0 : 2 * (bins[p] + 1));
  }
  out.lanes.assign(out.lane_at[nf], 0.0);
  const auto group = [&](std::size_t p0, std::size_t p1) {
    return add_group_rows(codes, bins, out.lane_at, out.lanes.data(), p0, p1, rows, gh_rows);
  };
  bool ok = true;
  if (sums_in_groups(nf, n)) {
    // Contiguous groups of features as tasks, each with lanes of its own. Each feature still adds
    // its rows in list order, so the sums are the one-feature walk's bit for bit, whatever the
    // grouping.
    const std::size_t groups = group_count(nf);
    std::vector<uint8_t> bad(groups, 0);
    parallel_for(groups, [&](std::size_t k) {
      bad[k] = group(k * nf / groups, (k + 1) * nf / groups) ? 0 : 1;
    });
    ok = std::find(bad.begin(), bad.end(), 1) == bad.end();
  } else {
    ok = group(0, nf);
  }
  VARNOLT_CHECK(ok, "random_threshold_split: code past the feature's bins");
  return out;
}

// random_threshold_split from sums taken by random_threshold_sums over the same features: the
// same candidate, bit for bit.
SplitCandidate random_threshold_split_from_sums(const BinnedData& binned,
                                                const ThresholdSums& sums,
                                                std::span<const std::size_t> features, double G,
                                                double H, double lambda, double gamma,
                                                double min_child_weight, uint64_t seed,
                                                std::span<const int8_t> monotone,
                                                const ValueBounds& bounds) {
  const std::size_t nf = features.size();
  VARNOLT_CHECK(sums.lane_at.size() == nf + 1 && sums.lanes.size() == sums.lane_at[nf],
                "random_threshold_split: sums of another feature list");
  const TrialRules r = trial_rules(binned, G, H, lambda, gamma, min_child_weight, bounds);
  std::vector<SplitCandidate> per_feature(nf);
  const auto trials = [&](std::size_t p0, std::size_t p1) {
    std::vector<uint64_t> marks;
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t f = features[p];
      VARNOLT_CHECK(f < binned.n_features && f < binned.is_categorical.size(),
                    "random_threshold_split: feature " + std::to_string(f) +
                        " lies past the matrix");
      const std::size_t nb = feature_bin_count(binned, f);
      if (nb < 2) continue;
      VARNOLT_CHECK(sums.lane_at[p + 1] - sums.lane_at[p] == 2 * (nb + 1),
                    "random_threshold_split: sums of another feature list");
      const double* lane = sums.lanes.data() + sums.lane_at[p];
      per_feature[p] = feature_trials(binned, p, f, nb, lane + 2, lane + 3, 2, lane[0], lane[1],
                                      G, H, r, seed, monotone, nullptr, marks);
    }
  };
  if (nf >= kParallelMinFeatures && current_num_threads() > 1) {
    const std::size_t groups = group_count(nf);
    parallel_for(groups, [&](std::size_t k) { trials(k * nf / groups, (k + 1) * nf / groups); });
  } else {
    trials(0, nf);
  }
  // The first feature reaching the largest gain, as the serial walk keeps it.
  SplitCandidate best = no_split_candidate();
  for (SplitCandidate& c : per_feature) {
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

// Small nodes whose rows are sparse in the matrix read the row-major copy: a row's codes of every
// feature sit on a line or two, where the columns fetch a line per feature. One pass adds each row
// to every feature's lane (slot 0 its missing rows, slot c + 1 bin c, interleaved pairs, each slot
// in list order), so every sum has the bits of the column walk. The lanes belong to the thread
// and hold +0.0 between calls: each feature clears what its rows filled, found from the slots they
// marked.
struct RowWalk {
  std::vector<double> lanes;    // +0.0 between calls
  std::vector<uint64_t> marks;  // 0 between calls: per feature, the slots its rows landed in
  std::vector<uint64_t> bins;   // a feature's marked bins, for the trials
  std::vector<uint64_t> trial_marks;
  struct Slot {
    std::size_t pos;  // place in the row
    std::size_t nb;
    double* lane;
    uint64_t* marks;
  };
  std::vector<Slot> narrow, wide;
  std::vector<std::size_t> lane_at, mark_at;  // per listed feature, SIZE_MAX when not searched
};

// Doubles of lanes per thread at most: 51 features of 255 bins take 26,000.
constexpr std::size_t kRowWalkLaneDoubles = std::size_t{1} << 16;
// The row-major copy serves nodes holding at most this share of the matrix's rows.
constexpr std::size_t kRowWalkDensity = 8;

// Adds every node row to the lanes of the slots of one code width.
template <class Code>
bool add_row_slots(const Code* base, std::size_t stride, std::span<const RowWalk::Slot> slots,
                   std::span<const uint32_t> rows, const double* gh_rows) {
  constexpr std::size_t kAhead = 8;
  const std::size_t n = rows.size();
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const auto* line = reinterpret_cast<const char*>(base + rows[i + kAhead] * stride);
      __builtin_prefetch(line);
      if (stride * sizeof(Code) > 64) __builtin_prefetch(line + stride * sizeof(Code) - 1);
    }
    const Code* row = base + rows[i] * stride;
    const double g = gh_rows[2 * i], h = gh_rows[2 * i + 1];
    for (const RowWalk::Slot& q : slots) {
      const std::size_t slot = static_cast<Code>(row[q.pos] + 1);
      if (slot > q.nb) {
        ok = false;
        continue;
      }
      double* cell = q.lane + 2 * slot;
      cell[0] += g;
      cell[1] += h;
      q.marks[slot / 64] |= uint64_t{1} << (slot % 64);
    }
  }
  return ok;
}

// random_threshold_split's small-node search through the row-major copy, or nothing when the copy
// does not serve this node (none kept, rows too dense, lanes too wide).
std::optional<SplitCandidate> row_walk_split(const BinnedData& binned,
                                             std::span<const uint32_t> rows,
                                             std::span<const double> gh_rows,
                                             std::span<const std::size_t> features, double G,
                                             double H, const TrialRules& r, uint64_t seed,
                                             std::span<const int8_t> monotone) {
  const std::size_t n = rows.size();
  const std::size_t nf = features.size();
  if (!has_row_major_codes(binned) || n * kRowWalkDensity > binned.n_rows) return std::nullopt;
  const RowMajorCodes& rm = binned.row_major;
  thread_local RowWalk w;
  w.lane_at.assign(nf, SIZE_MAX);
  w.mark_at.assign(nf, 0);
  std::size_t doubles = 0, words = 0;
  for (std::size_t p = 0; p < nf; ++p) {
    const std::size_t nb = feature_bin_count(binned, features[p]);
    if (nb < 2) continue;
    w.lane_at[p] = doubles;
    w.mark_at[p] = words;
    doubles += 2 * (nb + 1);
    words += bin_words(nb + 1);
  }
  if (doubles > kRowWalkLaneDoubles) return std::nullopt;
  // Grown only, with +0.0 and 0: the lanes are clear between calls.
  if (w.lanes.size() < doubles) w.lanes.resize(doubles, 0.0);
  if (w.marks.size() < words) w.marks.resize(words, 0);
  w.narrow.clear();
  w.wide.clear();
  for (std::size_t p = 0; p < nf; ++p) {
    if (w.lane_at[p] == SIZE_MAX) continue;
    const std::size_t f = features[p];
    const RowWalk::Slot q{rm.position[f], feature_bin_count(binned, f),
                          w.lanes.data() + w.lane_at[p], w.marks.data() + w.mark_at[p]};
    (rm.is_narrow[f] != 0 ? w.narrow : w.wide).push_back(q);
  }
  // Should the call leave by an exception, every lane it may have filled is cleared.
  struct ClearOnThrow {
    RowWalk& w;
    std::size_t doubles, words;
    bool armed = true;
    ~ClearOnThrow() {
      if (!armed) return;
      std::fill_n(w.lanes.data(), doubles, 0.0);
      std::fill_n(w.marks.data(), words, 0);
    }
  } clear_on_throw{w, doubles, words};
  bool ok = true;
  if (!w.narrow.empty()) {
    ok = add_row_slots(rm.narrow.data(), rm.narrow_stride, w.narrow, rows, gh_rows.data());
  }
  if (!w.wide.empty()) {
    ok = add_row_slots(rm.wide.data(), rm.wide_width, w.wide, rows, gh_rows.data()) && ok;
  }
  VARNOLT_CHECK(ok, "random_threshold_split: code past the feature's bins");
  SplitCandidate best = no_split_candidate();
  for (std::size_t p = 0; p < nf; ++p) {
    if (w.lane_at[p] == SIZE_MAX) continue;
    const std::size_t f = features[p];
    const std::size_t nb = feature_bin_count(binned, f);
    double* lane = w.lanes.data() + w.lane_at[p];
    uint64_t* marks = w.marks.data() + w.mark_at[p];
    // As the column walk: the touched bins only when the feature has more bins than rows.
    const bool sparse = n < nb;
    const uint64_t* touched = nullptr;
    if (sparse) {
      // Bin b is slot b + 1.
      const std::size_t bw = bin_words(nb), sw = bin_words(nb + 1);
      w.bins.resize(bw);
      for (std::size_t k = 0; k < bw; ++k) {
        w.bins[k] = (marks[k] >> 1) | (k + 1 < sw ? marks[k + 1] << 63 : 0);
      }
      touched = w.bins.data();
    }
    SplitCandidate c = feature_trials(binned, p, f, nb, lane + 2, lane + 3, 2, lane[0], lane[1],
                                      G, H, r, seed, monotone, touched, w.trial_marks);
    if (c.gain > best.gain) best = std::move(c);
  }
  // The rows' slots, or every slot of a feature whose rows filled most of them.
  for (std::size_t p = 0; p < nf; ++p) {
    if (w.lane_at[p] == SIZE_MAX) continue;
    const std::size_t nb = feature_bin_count(binned, features[p]);
    double* lane = w.lanes.data() + w.lane_at[p];
    uint64_t* marks = w.marks.data() + w.mark_at[p];
    if (n < nb) {
      for_marked(marks, nb, [&](std::size_t slot) {
        lane[2 * slot] = 0.0;
        lane[2 * slot + 1] = 0.0;
      });
    } else {
      std::fill_n(lane, 2 * (nb + 1), 0.0);
    }
    std::fill_n(marks, bin_words(nb + 1), 0);
  }
  clear_on_throw.armed = false;
  return best;
}

}  // namespace

SplitCandidate random_threshold_split(const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess, std::span<const uint32_t> rows,
                                      std::span<const std::size_t> features, double G, double H,
                                      double lambda, double gamma, double min_child_weight,
                                      std::span<double> scratch_grad,
                                      std::span<double> scratch_hess, uint64_t seed,
                                      std::span<const int8_t> monotone,
                                      std::span<double> gathered, const ValueBounds& bounds) {
  const std::size_t n = rows.size();
  const std::size_t nf = features.size();
  if (sums_in_groups(nf, n)) {
    return random_threshold_split_from_sums(
        binned, random_threshold_sums(binned, grad, hess, rows, features, gathered), features, G,
        H, lambda, gamma, min_child_weight, seed, monotone, bounds);
  }
  // Small nodes: one feature at a time in the scratch. A feature with more bins than the node has
  // rows walks only the bins its rows land in: the rows mark them, the trials visit only those,
  // and the feature clears them again, so that the next one finds the scratch clear without a
  // pass over every bin. Other features clear their bins first and walk them all.
  const TrialRules r = trial_rules(binned, G, H, lambda, gamma, min_child_weight, bounds);
  std::vector<double> own;
  const std::span<const double> gh_rows =
      gather_node_gradients(grad, hess, rows, binned.n_rows, gathered, own);
  std::size_t max_nb = 0;
  for (const std::size_t f : features) {
    (void)feature_codes(binned, f);  // checks f first
    const std::size_t nb = feature_bin_count(binned, f);
    if (nb >= 2) max_nb = std::max(max_nb, nb);
  }
  VARNOLT_CHECK(scratch_grad.size() >= max_nb && scratch_hess.size() >= max_nb,
                "random_threshold_split: scratch shorter than the bin count");
  if (auto c = row_walk_split(binned, rows, gh_rows, features, G, H, r, seed, monotone)) {
    return std::move(*c);
  }
  double* sg = scratch_grad.data();
  double* sh = scratch_hess.data();
  std::size_t dirty = max_nb;  // entries [0, dirty) of the scratch may be other than +0.0
  std::vector<uint64_t> touched, marks;
  SplitCandidate best = no_split_candidate();
  for (std::size_t p = 0; p < nf; ++p) {
    const std::size_t f = features[p];
    const CodeColumn codes = feature_codes(binned, f);
    const std::size_t nb = feature_bin_count(binned, f);
    if (nb < 2) continue;
    const bool sparse = n < nb;
    if (sparse) {
      std::fill_n(sg, dirty, 0.0);
      std::fill_n(sh, dirty, 0.0);
      dirty = 0;
      touched.assign(bin_words(nb), 0);
    } else {
      std::fill_n(sg, nb, 0.0);
      std::fill_n(sh, nb, 0.0);
      dirty = std::max(dirty, nb);
    }
    double mg = 0.0, mh = 0.0;
    const auto add = [&](const auto* c) {
      return sparse ? add_feature_rows<true>(c, rows.data(), gh_rows.data(), 0, n, nb, sg, sh, mg,
                                             mh, touched.data())
                    : add_feature_rows<false>(c, rows.data(), gh_rows.data(), 0, n, nb, sg, sh,
                                              mg, mh, nullptr);
    };
    VARNOLT_CHECK(codes.narrow != nullptr ? add(codes.narrow) : add(codes.wide),
                  "random_threshold_split: code past the feature's bins");
    SplitCandidate c = feature_trials(binned, p, f, nb, sg, sh, 1, mg, mh, G, H, r, seed, monotone,
                                      sparse ? touched.data() : nullptr, marks);
    if (sparse) {
      for_marked(touched.data(), nb - 1, [&](std::size_t b) {
        sg[b] = 0.0;
        sh[b] = 0.0;
      });
    }
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

}  // namespace varnolt
