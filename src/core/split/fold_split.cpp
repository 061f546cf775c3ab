// fold_split.cpp: the fold-ordered split search: the copies' rows packed once a round, their
// channels summed per bin into a node's fold histogram (gathered in list order, two features at
// a time), sibling subtraction, and the scan of the thresholds by the copies' held-out gain. The
// inner loops are in fold_kernels.cpp.
#include "split/fold_split.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split/fold_kernels.hpp"
#include "split/split_gain.hpp"

namespace varnolt {
namespace {

using fold_detail::FoldRowsCall;
using fold_detail::kMaxFoldWidth;
using fold_detail::kScanBatch;
using fold_detail::PairScores;
using fold_detail::ScanRules;
using fold_detail::SideBatch;
using fold_detail::side_term;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The fold score is a loss reduction of the copies' gradients, the task's own; the growers weigh
// it against what the round's split gradients give (a split criterion's own values: a lookup
// table's gain, the null and audit gains of split pessimism), in the matrix's gain unit. The
// score's strengths are charged in the gain unit of its own gradients (value_unit), and the score
// is handed over, gamma taken, in the split gradients' unit, as the plain scans' gains are: the
// same split of labels times any factor then scores the same. Without split gradients of their
// own the two units are the same, and the factors 1.
struct FoldScoreUnits {
  double own = 1.0;       // the gain unit of the copies' gradients
  double to_split = 1.0;  // the split gradients' gain unit over it
  double gamma = 0.0;     // gamma in the own unit
};

FoldScoreUnits fold_score_units(const BinnedData& binned, double gamma) {
  FoldScoreUnits u;
  u.own = value_unit(binned);
  u.gamma = gamma;
  if (u.own != binned.gain_unit) {
    u.to_split = binned.gain_unit / u.own;
    u.gamma = gamma / u.to_split;
  }
  return u;
}

// The rules of the transforms the plain scans apply to a split's gain after the Newton gain
// (shape_split_gain), as the fold score takes them: from the sides' own-fold sums (the hessians'
// are the plain scans' sums; the gradients' those of the rows' own copies) of a node of own-fold
// hessian H, and the scan's count of candidate boundaries, charged in the score's own unit.
GainRules gain_shape(const BinnedData& binned, std::size_t feature, bool categorical,
                     uint64_t n_cand, double lambda, double l1, double gain_penalty, double H,
                     double unit) {
  GainRules r;
  r.binned = &binned;
  r.feature = feature;
  r.categorical = categorical;
  r.H = H;
  r.lambda = lambda;
  r.l1 = l1;
  r.gain_penalty = gain_penalty;
  r.unit = unit;
  set_candidate_count(r, n_cand);
  return r;
}

// Each thread's buffers of a block of rows in list order: their packs and own-pair channels, their
// codes from the row-major copy (its rows, whole), or one or two features' codes from their
// columns.
struct FoldBlock {
  FoldPack pack;
  std::vector<uint8_t> own;
  std::vector<uint8_t, CacheLineAllocator<uint8_t>> narrow_rows;
  std::vector<uint16_t, CacheLineAllocator<uint16_t>> wide_rows;
  std::vector<uint8_t> narrow[2];
  std::vector<uint16_t> wide[2];
  std::vector<uint8_t>& column(const uint8_t*, std::size_t k) { return narrow[k]; }
  std::vector<uint16_t>& column(const uint16_t*, std::size_t k) { return wide[k]; }
};

// The running left sums of a batch of thresholds: for j < len, left += the channels of bin
// order[j] of the slot (bins of `width` channels), and run.channel(c)[j] = left[c]: a chain of
// additions per channel in threshold order, the channels' chains side by side.
void running_sums(const double* slot, const std::size_t* order, std::size_t len,
                  std::size_t width, double* left, SideBatch& run) {
  for (std::size_t j = 0; j < len; ++j) {
    const double* s = slot + order[j] * width;
    for (std::size_t c = 0; c < width; ++c) {
      left[c] += s[c];
      run.channel(c)[j] = left[c];
    }
  }
}

// The score of the node's rows (its totals), as a side's.
double node_score(const double* total, const FoldChannels& ch, const ScanRules& q) {
  double score = 0.0, own_h = 0.0;
  for (std::size_t f = 0; f < ch.nf; ++f) {
    side_term(total[ch.own(f)], total[ch.own(f) + 1], total[ch.ga(f)], total[ch.ha(f)], q, score,
              own_h);
  }
  return score;
}

struct FeatureBest {
  double gain = kNegInf;
  std::size_t split_bin = 0;
  bool missing_left = true;
  std::vector<uint64_t> mask;  // categorical: the levels that go left
};

// The batched scan's working arrays; one per thread (a scan never waits on other tasks).
struct ScanScratch {
  SideBatch running;
  PairScores scores;
  double gains[2][kScanBatch];  // per placement: missing rows left, right
  std::vector<std::size_t> order;
};

// The best split of one feature from its slot (bins of lay.width() channels, the last the missing
// rows'). The thresholds' left sums run through the present bins in order; the sides of each
// threshold and placement are scored a batch at a time, and the best is then picked in the
// order of thresholds and placements.
template <std::size_t kF, bool kShared>
FeatureBest feature_best(const BinnedData& binned, const double* slot, std::size_t bins,
                         const FoldChannels& lay, std::size_t feature, const ScanRules& q,
                         int8_t monotone, double gain_penalty, double unit) {
  FeatureBest best;
  const std::size_t nb = feature_bin_count(binned, feature);
  if (nb < 2) return best;
  VARNOLT_CHECK(nb < bins, "fold split: feature with more bins than its slot");
  const std::size_t nf = kF != 0 ? kF : lay.nf;
  const FoldChannels ch{nf, kShared};
  const std::size_t width = ch.width();
  const std::size_t count = ch.count();
  const double* miss = slot + (bins - 1) * width;
  thread_local ScanScratch scratch;
  ScanScratch& sc = scratch;
  // The node's sums (its rows' bins in order, the missing rows last), and the bins its rows
  // reach, in order: listed in the same pass, beside the sums' chains of additions.
  double total[kMaxFoldWidth] = {};
  std::vector<std::size_t>& present = sc.order;
  present.resize(nb);
  std::size_t n_present = 0;
  std::size_t* const at = present.data();
  for (std::size_t b = 0; b < nb; ++b) {
    const double* s = slot + b * width;
    for (std::size_t c = 0; c < width; ++c) total[c] += s[c];
    at[n_present] = b;
    n_present += s[count] > 0.0 ? 1 : 0;
  }
  for (std::size_t c = 0; c < width; ++c) total[c] += miss[c];
  const double parent = node_score(total, ch, q);

  // The order the thresholds cut: bins ascending, or the present levels by own-fold ratio.
  const bool categorical = feature_is_categorical(binned, feature);
  // The constraint orders numeric thresholds only, as in the other scans.
  if (categorical) monotone = 0;
  const std::span<std::size_t> order(at, n_present);
  if (categorical) {
    std::vector<double> ratio(nb, 0.0);
    for (const std::size_t b : order) {
      const double* s = slot + b * width;
      double g = 0.0, h = 0.0;
      for (std::size_t f = 0; f < nf; ++f) {
        g += s[ch.own(f)];
        h += s[ch.own(f) + 1];
      }
      ratio[b] = g / (h + q.cat_smooth + 1e-12);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ratio[a] < ratio[b]; });
  }
  if (order.size() < 2) return best;
  // Numeric features count every edge of their bins as the plain scans do; categorical ones the
  // boundaries of their one ordering.
  double node_h = 0.0;
  for (std::size_t f = 0; f < nf; ++f) node_h += total[ch.own(f) + 1];
  const GainRules shape = gain_shape(binned, feature, categorical,
                                     categorical ? order.size() - 1 : nb - 1, q.lambda, q.l1,
                                     gain_penalty, node_h, unit);
  const bool shaped = split_gain_shaped(shape);
  const bool has_missing = miss[count] > 0.0;
  const int placements = has_missing ? 2 : 1;
  double left[kMaxFoldWidth] = {};
  std::size_t best_k = 0;
  const std::size_t n_thresholds = order.size() - 1;
  for (std::size_t k0 = 0; k0 < n_thresholds; k0 += kScanBatch) {
    const std::size_t len = std::min(kScanBatch, n_thresholds - k0);
    running_sums(slot, order.data() + k0, len, width, left, sc.running);
    for (int m = 0; m < placements; ++m) {
      // The missing rows on the left in the first placement, on the right in the second.
      const double* miss_left = m == 0 && has_missing ? miss : nullptr;
      PairScores& ps = sc.scores;
      fold_detail::pair_scores<kF, kShared>(sc.running, total, miss_left, nf, len, q, ps);
      for (std::size_t j = 0; j < len; ++j) {
        double gain = kNegInf;
        if (ps.left_h[j] >= q.h_min && ps.right_h[j] >= q.h_min) {
          // The sides' own-fold gradient sums, where the constraint or the gain's shape reads them.
          double gl = 0.0, gr = 0.0;
          if (monotone != 0 || shaped) {
            for (std::size_t f = 0; f < nf; ++f) {
              const std::size_t c = ch.own(f);
              const double lg = sc.running.channel(c)[j] + (miss_left ? miss_left[c] : 0.0);
              gl += lg;
              gr += total[c] - lg;
            }
          }
          bool ordered = true;
          if (monotone != 0) {
            // The sides' own-fold values, clamped into the node's bounds: the values the grower
            // hands its children's bounds from, whose order the other scans test.
            const double vl = q.bounds.clamp(-gl / (ps.left_h[j] + q.lambda));
            const double vr = q.bounds.clamp(-gr / (ps.right_h[j] + q.lambda));
            ordered = monotone > 0 ? vr >= vl : vl >= vr;
          }
          if (ordered) {
            gain = ps.left[j] + ps.right[j] - parent - q.gamma;
            if (shaped) {
              gain = shape_split_gain(shape, gain, gl, ps.left_h[j], gr, ps.right_h[j]);
            }
          }
        }
        if (m + 1 < placements) {
          sc.gains[m][j] = gain;
          continue;
        }
        // The last placement's pass picks the best in the order of thresholds, then placements.
        for (int p = 0; p <= m; ++p) {
          const double g = p == m ? gain : sc.gains[p][j];
          if (std::isfinite(g) && g > best.gain) {
            best.gain = g;
            best.split_bin = order[k0 + j];
            best.missing_left = p == 0;
            best_k = k0 + j;
          }
        }
      }
    }
  }
  if (categorical && std::isfinite(best.gain)) {
    best.mask.assign((nb + 63) / 64, 0);
    for (std::size_t k = 0; k <= best_k; ++k) {
      best.mask[order[k] / 64] |= uint64_t{1} << (order[k] % 64);
    }
  }
  return best;
}

template <bool kShared>
FeatureBest feature_best_shared(const BinnedData& binned, const double* slot, std::size_t bins,
                                const FoldChannels& lay, std::size_t feature, const ScanRules& q,
                                int8_t monotone, double gp, double unit) {
  const auto with = [&]<std::size_t kF>() {
    return feature_best<kF, kShared>(binned, slot, bins, lay, feature, q, monotone, gp, unit);
  };
  switch (lay.nf) {
    case 2: return with.template operator()<2>();
    case 3: return with.template operator()<3>();
    case 4: return with.template operator()<4>();
    case 8: return with.template operator()<8>();
    default: return with.template operator()<0>();
  }
}

FeatureBest feature_best_any(const BinnedData& binned, const double* slot, std::size_t bins,
                             const FoldChannels& lay, std::size_t feature, const ScanRules& q,
                             int8_t monotone, double gp, double unit) {
  return lay.shared_hessian
             ? feature_best_shared<true>(binned, slot, bins, lay, feature, q, monotone, gp, unit)
             : feature_best_shared<false>(binned, slot, bins, lay, feature, q, monotone, gp, unit);
}

// pack_fold_chunk's rows, F fixed at compile time (0: nf), so that a row's stores unroll.
template <std::size_t kF, bool kShared>
void pack_rows(const double* const* grad, const double* const* hess, std::size_t nf_run,
               const uint8_t* fold_of_row, std::size_t len, double* pack, uint8_t* own_channel) {
  const std::size_t nf = kF != 0 ? kF : nf_run;
  const FoldChannels ch{nf, kShared};
  const std::size_t P = ch.pack(), R = ch.row_part();
  // Where the channels sit: gradients at 0 .. F - 1, then one hessian or F, the count, a pad.
  const std::size_t n_hess = kShared ? 1 : nf;
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t own = fold_of_row[i];
    double* p = pack + i * P;
    // The rows' lines are fetched for writing ahead: last written a round ago, they are rarely
    // still in a near cache.
    constexpr std::size_t kAhead = 16;
    if (i + kAhead < len) __builtin_prefetch(p + kAhead * P, 1);
    for (std::size_t f = 0; f < nf; ++f) p[f] = grad[f][i];
    for (std::size_t f = 0; f < n_hess; ++f) p[nf + f] = hess[f][i];
    p[nf + n_hess] = 1.0;
    for (std::size_t j = nf + n_hess + 1; j < R; ++j) p[j] = 0.0;
    p[R] = grad[own][i];
    p[R + 1] = hess[own][i];
    own_channel[i] = static_cast<uint8_t>(ch.own(own));
  }
}

template <bool kShared>
void pack_rows_of(const double* const* grad, const double* const* hess, std::size_t nf,
                  const uint8_t* fold_of_row, std::size_t len, double* pack,
                  uint8_t* own_channel) {
  switch (nf) {
    case 2: pack_rows<2, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
    case 3: pack_rows<3, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
    case 4: pack_rows<4, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
    case 8: pack_rows<8, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
    default: pack_rows<0, kShared>(grad, hess, nf, fold_of_row, len, pack, own_channel); break;
  }
}

}  // namespace

void pack_fold_chunk(std::span<const double* const> grad, std::span<const double* const> hess,
                     const uint8_t* fold_of_row, std::size_t len, bool shared, double* pack,
                     uint8_t* own_channel) {
  const std::size_t nf = grad.size();
  VARNOLT_CHECK(nf >= 2 && nf <= 16 && hess.size() == nf, "fold pack: copies beyond the count");
  uint8_t top = 0;
  for (std::size_t i = 0; i < len; ++i) top = std::max(top, fold_of_row[i]);
  VARNOLT_CHECK(len == 0 || top < nf, "fold pack: fold beyond the count");
  shared ? pack_rows_of<true>(grad.data(), hess.data(), nf, fold_of_row, len, pack, own_channel)
         : pack_rows_of<false>(grad.data(), hess.data(), nf, fold_of_row, len, pack, own_channel);
}

bool pack_fold_rows(std::span<const double> copy_grad, std::span<const double> copy_hess,
                    std::span<const uint8_t> fold_of_row, uint64_t fold_count,
                    FoldPack& pack, std::vector<uint8_t>& own_channel) {
  const std::size_t n = fold_of_row.size();
  const std::size_t nf = static_cast<std::size_t>(fold_count);
  VARNOLT_CHECK(nf >= 2 && nf <= 16 && copy_grad.size() == nf * n && copy_hess.size() == nf * n,
                "fold pack: copies do not match the training rows");
  // Bit for bit the same hessian under every copy: one channel carries them all, and its sums are
  // the bits each copy's own would have.
  bool shared = true;
  for (std::size_t f = 1; f < nf && shared; ++f) {
    shared = std::memcmp(copy_hess.data(), copy_hess.data() + f * n, n * sizeof(double)) == 0;
  }
  const std::size_t P = fold_channels(fold_count, shared).pack();
  pack.resize(n * P);
  own_channel.resize(n);
  for_each_chunk(n, 16384, [&](std::size_t lo, std::size_t hi, std::size_t) {
    const double* g[16];
    const double* h[16];
    for (std::size_t f = 0; f < nf; ++f) {
      g[f] = copy_grad.data() + f * n + lo;
      h[f] = copy_hess.data() + f * n + lo;
    }
    pack_fold_chunk({g, nf}, {h, nf}, fold_of_row.data() + lo, hi - lo, shared,
                    pack.data() + lo * P, own_channel.data() + lo);
  });
  return shared;
}

void shape_fold_histogram(FoldHistogram& hist, std::size_t n_slots, std::size_t stride,
                          const FoldChannels& channels) {
  hist.n_slots = n_slots;
  hist.bins = stride + 1;
  hist.channels = channels;
  hist.sums.resize(n_slots * hist.bins * channels.width());
}

void build_fold_histograms(const BinnedData& binned, const FoldSplitInputs& folds,
                           std::span<const uint32_t> rows, std::span<const std::size_t> features,
                           FoldHistogram& hist, FoldHistogram* sibling_of) {
  const std::size_t n_rows = folds.own_channel.size();
  const FoldChannels lay = folds.channels();
  const std::size_t n = rows.size();
  const std::size_t m = features.size();
  VARNOLT_CHECK(folds.active() && folds.row_pack.size() == n_rows * lay.pack() &&
                    binned.n_rows == n_rows,
                "fold histogram: packed copies do not match the training rows");
  VARNOLT_CHECK(hist.channels.nf == lay.nf && hist.channels.shared_hessian == lay.shared_hessian &&
                    hist.n_slots >= m &&
                    hist.sums.size() >= hist.n_slots * hist.bins * lay.width(),
                "fold histogram: histogram smaller than the feature list");
  for (const std::size_t f : features) {
    VARNOLT_CHECK(f < binned.n_features && has_code_column(binned, f) &&
                      feature_bin_count(binned, f) < hist.bins,
                  "fold histogram: feature or bins out of range");
  }
  VARNOLT_CHECK(sibling_of == nullptr ||
                    (sibling_of->channels.width() == lay.width() && sibling_of->bins == hist.bins &&
                     sibling_of->sums.size() >= m * hist.bins * lay.width()),
                "fold histogram: subtraction of histograms of different shapes");
  uint32_t max_row = 0;
  uint64_t off = 0;  // the bits where a row differs from its position
  for (std::size_t i = 0; i < n; ++i) {
    max_row = std::max(max_row, rows[i]);
    off |= uint64_t{rows[i]} ^ uint64_t{i};
  }
  VARNOLT_CHECK(n == 0 || max_row < n_rows, "fold histogram: row beyond the folds");
  const bool in_order = n == n_rows && off == 0;
  const std::size_t slot_cells = hist.bins * lay.width();
  // The rows go through the features a block at a time: the block's packs (gathered in list order
  // unless the list is every row in order), read by the first feature, are still in the cache
  // for the others, while each feature's bins stay in the nearest cache during its pass. Each bin
  // still adds its rows in list order.
  constexpr std::size_t kBlockRows = 2048;
  const std::size_t P = lay.pack();
  const double* pack = folds.row_pack.data();
  const uint8_t* own = folds.own_channel.data();
  // A gathered block reads its rows' codes from the row-major copy where there is one: one row
  // holds every feature's, where their columns would take a load each. In order, the kernel
  // reads the columns in place.
  const bool row_major = !in_order && has_row_major_codes(binned);
  const RowMajorCodes& rm = binned.row_major;
  std::vector<uint8_t> narrow(m), missing(m);
  bool any_narrow = false, any_wide = false;
  for (std::size_t s = 0; s < m; ++s) {
    narrow[s] = row_major ? rm.is_narrow[features[s]]
                          : code_column(binned, features[s]).narrow != nullptr;
    missing[s] = feature_may_have_missing(binned, features[s]);
    any_narrow = any_narrow || narrow[s] != 0;
    any_wide = any_wide || narrow[s] == 0;
  }
  const std::size_t narrow_stride = row_major && any_narrow ? rm.narrow_stride : 0;
  const std::size_t wide_stride = row_major && any_wide ? rm.wide_width : 0;
  const auto group = [&](std::size_t s0, std::size_t s1) {
    std::fill(hist.sums.begin() + s0 * slot_cells, hist.sums.begin() + s1 * slot_cells, 0.0);
    // Looked up once: a thread-local's address costs a call.
    thread_local FoldBlock block_of_thread;
    FoldBlock& blk = block_of_thread;
    if (!in_order) {
      blk.pack.resize(kBlockRows * P);
      blk.own.resize(kBlockRows);
      blk.narrow_rows.resize(kBlockRows * narrow_stride);
      blk.wide_rows.resize(kBlockRows * wide_stride);
    }
    for (std::size_t lo = 0; lo < n; lo += kBlockRows) {
      const std::span<const uint32_t> block = rows.subspan(lo, std::min(kBlockRows, n - lo));
      const std::size_t len = block.size();
      const double* from = pack + lo * P;
      const uint8_t* own_from = own + lo;
      if (!in_order) {
        const uint32_t* const at = block.data();
        fold_detail::gather_rows(at, len, pack, P * sizeof(double), blk.pack.data());
        fold_detail::gather_rows(at, len, own, 1, blk.own.data());
        fold_detail::gather_rows(at, len, rm.narrow.data(), narrow_stride, blk.narrow_rows.data());
        fold_detail::gather_rows(at, len, rm.wide.data(), wide_stride * sizeof(uint16_t),
                    blk.wide_rows.data());
        from = blk.pack.data();
        own_from = blk.own.data();
      }
      // The block's codes of feature s, as the kernel reads them (k: its place in the call).
      const auto list_codes = [&]<class Code>(std::size_t s, std::size_t k, const Code*,
                                              std::size_t& stride) -> const Code* {
        const std::size_t f = features[s];
        if (row_major) {
          stride = std::is_same_v<Code, uint8_t> ? narrow_stride : wide_stride;
          if constexpr (std::is_same_v<Code, uint8_t>) {
            return blk.narrow_rows.data() + rm.position[f];
          } else {
            return blk.wide_rows.data() + rm.position[f];
          }
        }
        stride = 1;
        const CodeColumn column = code_column(binned, f);
        const Code* codes = nullptr;
        if constexpr (std::is_same_v<Code, uint8_t>) {
          codes = column.narrow;
        } else {
          codes = column.wide;
        }
        if (in_order) return codes + lo;
        // Gathered here, so that the kernel's loads of the bins wait on no row index.
        auto& buffer = blk.column(codes, k);
        buffer.resize(len);
        Code* const to = buffer.data();
        const uint32_t* const at = block.data();
        for (std::size_t i = 0; i < len; ++i) to[i] = codes[at[i]];
        return to;
      };
      // Features two at a time where their codes have the same width: each row's pack is then
      // read once for both.
      for (std::size_t s = s0; s < s1;) {
        const std::size_t take = s + 1 < s1 && narrow[s] == narrow[s + 1] ? 2 : 1;
        const bool any_missing = missing[s] || missing[s + take - 1];
        const auto run = [&]<class Code>(const Code* tag) {
          FoldRowsCall<Code> call{{}, {}, 1, len, from, own_from, lay.row_part() / 2, P,
                                  lay.width(), hist.bins - 1};
          for (std::size_t k = 0; k < take; ++k) {
            call.codes[k] = list_codes(s + k, k, tag, call.code_stride);
            call.slot[k] = hist.sums.data() + (s + k) * slot_cells;
          }
          any_missing ? fold_detail::fold_rows<true>(call, take)
                      : fold_detail::fold_rows<false>(call, take);
        };
        if (narrow[s]) {
          run(static_cast<const uint8_t*>(nullptr));
        } else {
          run(static_cast<const uint16_t*>(nullptr));
        }
        s += take;
      }
    }
    if (sibling_of != nullptr) {
      fold_detail::subtract_reached_bins(sibling_of->sums.data() + s0 * slot_cells,
                            hist.sums.data() + s0 * slot_cells, (s1 - s0) * hist.bins,
                            lay.width(), lay.count());
    }
  };
  const std::size_t threads = current_num_threads();
  if (m >= 2 && n * m >= kFoldHistogramParallelCells && threads > 1) {
    const std::size_t groups = std::min(m, 2 * threads);
    parallel_for(groups, [&](std::size_t k) { group(k * m / groups, (k + 1) * m / groups); });
  } else {
    group(0, m);
  }
}

void subtract_fold_histograms(FoldHistogram& parent, const FoldHistogram& child) {
  const std::size_t n = parent.n_slots * parent.bins * parent.channels.width();
  VARNOLT_CHECK(parent.channels.width() == child.channels.width() && parent.bins == child.bins &&
                    parent.sums.size() >= n && child.sums.size() >= n,
                "fold histogram: subtraction of histograms of different shapes");
  double* p = parent.sums.data();
  const double* c = child.sums.data();
  for (std::size_t i = 0; i < n; ++i) p[i] -= c[i];
}

SplitCandidate fold_split_from_histogram(const BinnedData& binned, const FoldHistogram& hist,
                                         std::span<const std::size_t> slots,
                                         std::span<const std::size_t> features, double lambda,
                                         double l1, double gamma, double h_min, double cat_smooth,
                                         std::span<const int8_t> monotone,
                                         const ValueBounds& bounds,
                                         const FoldGainShaping& shaping) {
  const FoldChannels& lay = hist.channels;
  VARNOLT_CHECK(lay.nf >= 2 && lay.width() <= kMaxFoldWidth && slots.size() <= hist.n_slots &&
                    hist.sums.size() >= hist.n_slots * hist.bins * lay.width(),
                "fold split: histogram does not match the copies");
  const std::size_t slot_cells = hist.bins * lay.width();
  const FoldScoreUnits units = fold_score_units(binned, gamma);
  const ScanRules rules{lambda, l1, units.gamma, h_min, cat_smooth, bounds};
  const auto best_of = [&](std::size_t j) {
    const std::size_t f = features[j];
    const auto at = std::lower_bound(slots.begin(), slots.end(), f);
    VARNOLT_CHECK(at != slots.end() && *at == f, "fold split: feature without a slot");
    const std::size_t s = static_cast<std::size_t>(at - slots.begin());
    const int8_t sign = f < monotone.size() ? monotone[f] : int8_t{0};
    FeatureBest best = feature_best_any(binned, hist.sums.data() + s * slot_cells, hist.bins,
                                        lay, f, rules, sign, shaping.gain_penalty, units.own);
    best.gain *= units.to_split;
    return best;
  };
  // Each feature's scan reads its own slot alone: spread over threads or not, the same result.
  const std::size_t m = features.size();
  std::vector<FeatureBest> per_feature;
  if (m >= 4 && current_num_threads() > 1) {
    per_feature = parallel_map(m, best_of);
  } else {
    per_feature.reserve(m);
    for (std::size_t j = 0; j < m; ++j) per_feature.push_back(best_of(j));
  }
  SplitCandidate c = no_split_candidate(features.empty() ? 0 : features[0]);
  // Features compete by their gains times their weights, as in the plain histogram search; the
  // candidate keeps its own gain.
  const std::span<const double> weights = shaping.feature_weights;
  double best_score = kNegInf;
  for (std::size_t j = 0; j < m; ++j) {
    const FeatureBest& b = per_feature[j];
    if (!(b.gain > 0.0)) continue;
    double score = b.gain;
    if (!weights.empty()) score *= features[j] < weights.size() ? weights[features[j]] : 1.0;
    if (!std::isfinite(score) || !(score > best_score)) continue;
    best_score = score;
    c.gain = b.gain;
    c.feature = features[j];
    c.missing_goes_left = b.missing_left;
    c.is_cat = !b.mask.empty();
    c.split_bin = c.is_cat ? 0 : b.split_bin;
    c.cat_left_mask = b.mask;
  }
  return c;
}

void add_fold_boundary_gains(const BinnedData& binned, std::size_t feature,
                             const FoldHistogram& hist, std::size_t slot,
                             std::span<const std::size_t> order, std::size_t n_bounds,
                             const std::vector<uint8_t>* flags, double lambda, double l1,
                             double gamma, double h_min, double gain_penalty, int8_t monotone,
                             const ValueBounds& bounds, std::span<double> gains) {
  const FoldChannels& ch = hist.channels;
  const std::size_t width = ch.width(), nf = ch.nf;
  VARNOLT_CHECK(slot < hist.n_slots && n_bounds <= order.size() && gains.size() >= 2 * n_bounds &&
                    width <= kMaxFoldWidth &&
                    hist.sums.size() >= hist.n_slots * hist.bins * width,
                "fold boundary gains: slot, order or gains beyond their lengths");
  const double* base = hist.sums.data() + slot * hist.bins * width;
  const double* miss = base + (hist.bins - 1) * width;
  const FoldScoreUnits units = fold_score_units(binned, gamma);
  const ScanRules q{lambda, l1, units.gamma, h_min, 0.0, bounds};
  // One side's score and own-fold sums, copy by copy as the batched scan takes them.
  const auto side = [&](const double* s, double& own_h, double& own_g) {
    double score = 0.0;
    own_h = 0.0;
    own_g = 0.0;
    for (std::size_t f = 0; f < nf; ++f) {
      side_term(s[ch.own(f)], s[ch.own(f) + 1], s[ch.ga(f)], s[ch.ha(f)], q, score, own_h);
      own_g += s[ch.own(f)];
    }
    return score;
  };
  double total[kMaxFoldWidth] = {}, left[kMaxFoldWidth] = {};
  for (std::size_t b = 0; b < hist.bins; ++b) {
    for (std::size_t c = 0; c < width; ++c) total[c] += base[b * width + c];
  }
  double h0 = 0.0, g0 = 0.0;
  const double parent = side(total, h0, g0);
  // The level search counts the flagged boundaries of an ordering, or every edge of the bins.
  uint64_t n_cand = n_bounds;
  if (flags != nullptr) {
    n_cand = 0;
    for (std::size_t k = 0; k < n_bounds && k < flags->size(); ++k) n_cand += (*flags)[k] ? 1 : 0;
    n_cand = std::max<uint64_t>(n_cand, 1);
  }
  const GainRules shape = gain_shape(binned, feature, feature_is_categorical(binned, feature),
                                     n_cand, lambda, l1, gain_penalty, h0, units.own);
  const bool shaped = split_gain_shaped(shape);
  for (std::size_t k = 0; k < n_bounds; ++k) {
    VARNOLT_CHECK(order[k] + 1 < hist.bins, "fold boundary gains: bin beyond the slot");
    const double* s = base + order[k] * width;
    for (std::size_t c = 0; c < width; ++c) left[c] += s[c];
    if (flags != nullptr && !(k < flags->size() && (*flags)[k] != 0)) continue;
    for (int d = 0; d < 2; ++d) {
      double l[kMaxFoldWidth], r[kMaxFoldWidth];
      for (std::size_t c = 0; c < width; ++c) {
        l[c] = d == 0 ? left[c] + miss[c] : left[c];
        r[c] = total[c] - l[c];
      }
      double hl = 0.0, gl = 0.0, hr = 0.0, gr = 0.0;
      const double sl = side(l, hl, gl), sr = side(r, hr, gr);
      if (!(hl >= h_min && hr >= h_min)) continue;
      if (monotone != 0) {
        const double vl = bounds.clamp(-gl / (hl + lambda));
        const double vr = bounds.clamp(-gr / (hr + lambda));
        if (monotone > 0 ? !(vr >= vl) : !(vl >= vr)) {
          gains[2 * k + d] = -std::numeric_limits<double>::infinity();
          continue;
        }
      }
      double g = sl + sr - parent - q.gamma;
      if (shaped) g = shape_split_gain(shape, g, gl, hl, gr, hr);
      gains[2 * k + d] += g * units.to_split;
    }
  }
}

SplitCandidate fold_ordered_split(const BinnedData& binned, const FoldSplitInputs& folds,
                                  std::span<const uint32_t> rows,
                                  std::span<const std::size_t> features, double lambda, double l1,
                                  double gamma, double h_min, double cat_smooth,
                                  std::span<const int8_t> monotone, const ValueBounds& bounds,
                                  const FoldGainShaping& shaping) {
  std::vector<std::size_t> slots(features.begin(), features.end());
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  std::size_t stride = 1;
  for (const std::size_t f : slots) {
    VARNOLT_CHECK(f < binned.n_features, "fold split: feature beyond the matrix");
    stride = std::max(stride, feature_bin_count(binned, f));
  }
  FoldHistogram hist;
  shape_fold_histogram(hist, slots.size(), stride, folds.channels());
  build_fold_histograms(binned, folds, rows, slots, hist);
  return fold_split_from_histogram(binned, hist, slots, features, lambda, l1, gamma, h_min,
                                   cat_smooth, monotone, bounds, shaping);
}

std::pair<double, double> own_fold_sums(const FoldSplitInputs& folds,
                                        std::span<const uint32_t> rows) {
  const FoldChannels ch = folds.channels();
  const std::size_t P = ch.pack(), R = ch.row_part();
  const std::size_t n_rows = folds.row_pack.size() / P;
  double g = 0.0, h = 0.0;
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < n_rows, "own-fold sums: row beyond the folds");
    const double* p = folds.row_pack.data() + std::size_t{r} * P;
    g += p[R];
    h += p[R + 1];
  }
  return {g, h};
}

bool fold_score_stands_in(const NodeSearchSettings& s) {
  return !(s.extra_trees || s.sparse_oblique || s.interval_splits || s.cat_pairs ||
           s.lookahead_alpha > 0.0 || s.random_strength > 0.0 || s.thermal > 0.0 ||
           s.level_var_shrink > 0.0 || s.level_signal_gate > 0.0);
}

}  // namespace varnolt
