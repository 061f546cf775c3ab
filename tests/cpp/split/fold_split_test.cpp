// Fold-ordered split score: the fold histograms (packed rows, the SSE2/AVX2 kernels, subtraction)
// and the batched scan against a direct per-row reference of the score.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split/fold_split.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::expect_same_split;
using testing::make_binned;
using testing::random_column;
using testing::random_vector;

// The copies of one round: gradients and hessians F x n, folds dealt round robin over a shuffle.
struct Copies {
  uint64_t fold_count = 2;
  std::vector<uint8_t> fold_of_row;
  std::vector<double> grad, hess;
};

Copies random_copies(std::mt19937_64& rng, std::size_t n, uint64_t fold_count, bool shared,
                     std::span<const double> signal) {
  Copies c;
  c.fold_count = fold_count;
  std::vector<uint32_t> perm(n);
  for (uint32_t i = 0; i < n; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  c.fold_of_row.resize(n);
  for (std::size_t i = 0; i < n; ++i) c.fold_of_row[perm[i]] = static_cast<uint8_t>(i % fold_count);
  const std::vector<double> h0 = random_vector(rng, n, 0.2, 1.0);
  for (uint64_t f = 0; f < fold_count; ++f) {
    const std::vector<double> noise = random_vector(rng, n, -0.5, 0.5);
    const std::vector<double> h = shared ? h0 : random_vector(rng, n, 0.2, 1.0);
    for (std::size_t i = 0; i < n; ++i) c.grad.push_back(signal[i] + noise[i]);
    c.hess.insert(c.hess.end(), h.begin(), h.end());
  }
  return c;
}

// The copies packed as the fold score reads them; `pack` and `own` hold what the view points at.
FoldSplitInputs packed_inputs(const Copies& c, FoldPack& pack, std::vector<uint8_t>& own) {
  FoldSplitInputs in;
  in.fold_count = c.fold_count;
  in.shared_hessian = pack_fold_rows(c.grad, c.hess, c.fold_of_row, c.fold_count, pack, own);
  in.row_pack = pack;
  in.own_channel = own;
  return in;
}

struct Score {
  double lambda = 1.0, l1 = 0.0, gamma = 0.0, h_min = 1e-10, cat_smooth = 1.0;
  std::vector<int8_t> monotone;
  ValueBounds bounds;
  double gain_penalty = 0.0;
  std::vector<double> weights;  // per feature, 1 beyond the list
};

// The plain scans' transforms of a split's gain, on the sides' own-fold sums: the variance
// penalty, then the matrix's pessimism, categorical-audit and contrast shrinks, each with the
// scan's count of candidate boundaries, charged in the gain unit of the copies' own gradients
// (value_unit: the matrix's unless the split gradients have one of their own).
double shaped(const BinnedData& b, std::size_t feature, bool categorical, uint64_t n_cand,
              const Score& q, double g, double GL, double HL, double GR, double HR, double H) {
  const double unit = value_unit(b);
  if (q.gain_penalty > 0.0) {
    g -= 0.5 * q.gain_penalty * unit *
         (1.0 / (HL + q.lambda) + 1.0 / (HR + q.lambda) - 1.0 / (H + q.lambda));
  }
  const double nf = static_cast<double>(b.n_features);
  if (b.split_pessimism > 0.0 && g > 0.0 && std::isfinite(g)) {
    const double pen = b.split_pessimism * std::log(std::max(2.0, nf * double(n_cand)));
    g = pessimism_shrink(g, HL, HR, H, q.lambda, pen, unit);
  }
  if (categorical && b.cat_audit_strength > 0.0 && g > 0.0 && std::isfinite(g)) {
    const double pen = b.cat_audit_strength * std::log(std::max(2.0, double(n_cand)));
    g = pessimism_shrink(g, HL, HR, H, q.lambda, pen, unit);
  }
  if (b.split_contrast_penalty > 0.0) {
    g = contrast_shrink(b, feature, g, GL, HL, GR, HR, q.lambda, q.l1, n_cand, unit);
  }
  return g;
}

// The factor from the copies' gain unit to the split gradients' (the matrix's), which the score
// is handed over in, gamma taken in it.
double to_split_unit(const BinnedData& b) {
  return value_unit(b) == b.gain_unit ? 1.0 : b.gain_unit / value_unit(b);
}

// The score as defined, summed row by row: per bin and copy f, fold f's own-fold sums and copy
// f's sums over every row (each bin's rows in list order, the node's totals over the bins in
// order with the missing rows last), then every threshold of the present bins in order.
SplitCandidate reference_split(const BinnedData& b, const Copies& c,
                               const std::vector<uint32_t>& rows,
                               const std::vector<std::size_t>& features, const Score& q) {
  const std::size_t n = c.fold_of_row.size(), nf = c.fold_count, w = 4 * nf;
  const auto side = [&](const std::vector<double>& s) {
    double total = 0.0;
    for (std::size_t f = 0; f < nf; ++f) {
      const double g_in = s[4 * f], h_in = s[4 * f + 1];
      const double g_out = s[4 * f + 2] - g_in, h_out = s[4 * f + 3] - h_in;
      if (!(h_out > 1e-10)) continue;
      const double d = h_out + q.lambda;
      if (!(d > 1e-10)) continue;
      const double x = q.bounds.clamp(-soft_threshold(g_out, q.l1) / d);
      total -= g_in * x + 0.5 * h_in * x * x;
    }
    return total;
  };
  const auto own = [&](const std::vector<double>& s, std::size_t k) {
    double v = 0.0;
    for (std::size_t f = 0; f < nf; ++f) v += s[4 * f + k];
    return v;
  };
  SplitCandidate best = no_split_candidate(features[0]);
  double best_score = -std::numeric_limits<double>::infinity();
  for (const std::size_t feature : features) {
    const double weight = feature < q.weights.size() ? q.weights[feature] : 1.0;
    const std::size_t nb = feature_bin_count(b, feature);
    std::vector<std::vector<double>> sums(nb + 1, std::vector<double>(w, 0.0));
    std::vector<std::size_t> count(nb + 1, 0);
    const CodeColumn col = code_column(b, feature);
    for (const uint32_t r : rows) {
      const std::size_t slot = col[r] == kMissingCode ? nb : col[r];
      ++count[slot];
      for (std::size_t f = 0; f < nf; ++f) {
        sums[slot][4 * f + 2] += c.grad[f * n + r];
        sums[slot][4 * f + 3] += c.hess[f * n + r];
      }
      const std::size_t o = c.fold_of_row[r];
      sums[slot][4 * o] += c.grad[o * n + r];
      sums[slot][4 * o + 1] += c.hess[o * n + r];
    }
    std::vector<double> total(w, 0.0);
    for (std::size_t s = 0; s <= nb; ++s) {
      for (std::size_t k = 0; k < w; ++k) total[k] += sums[s][k];
    }
    const double parent = side(total);
    const bool categorical = feature_is_categorical(b, feature);
    const int8_t sign = categorical || feature >= q.monotone.size() ? 0 : q.monotone[feature];
    std::vector<std::size_t> order;
    for (std::size_t s = 0; s < nb; ++s) {
      if (count[s] > 0) order.push_back(s);
    }
    if (categorical) {
      std::vector<double> ratio(nb, 0.0);
      for (const std::size_t s : order) {
        ratio[s] = own(sums[s], 0) / (own(sums[s], 1) + q.cat_smooth + 1e-12);
      }
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t z) { return ratio[a] < ratio[z]; });
    }
    std::vector<double> left(w, 0.0), l(w), r(w);
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
      for (std::size_t i = 0; i < w; ++i) left[i] += sums[order[k]][i];
      for (int m = 0; m < (count[nb] > 0 ? 2 : 1); ++m) {
        for (std::size_t i = 0; i < w; ++i) {
          l[i] = m == 0 && count[nb] > 0 ? left[i] + sums[nb][i] : left[i];
          r[i] = total[i] - l[i];
        }
        if (!(own(l, 1) >= q.h_min) || !(own(r, 1) >= q.h_min)) continue;
        if (sign != 0) {
          const double vl = q.bounds.clamp(-own(l, 0) / (own(l, 1) + q.lambda));
          const double vr = q.bounds.clamp(-own(r, 0) / (own(r, 1) + q.lambda));
          if (sign > 0 ? !(vr >= vl) : !(vl >= vr)) continue;
        }
        const uint64_t n_cand = categorical ? order.size() - 1 : nb - 1;
        const double to_split = to_split_unit(b);
        const double gain =
            shaped(b, feature, categorical, n_cand, q,
                   side(l) + side(r) - parent - q.gamma / to_split, own(l, 0), own(l, 1),
                   own(r, 0), own(r, 1), own(total, 1)) *
            to_split;
        if (!std::isfinite(gain) || !(gain > 0.0) || !(gain * weight > best_score)) continue;
        best_score = gain * weight;
        best.gain = gain;
        best.feature = feature;
        best.missing_goes_left = m == 0;
        best.is_cat = categorical;
        best.split_bin = categorical ? 0 : order[k];
        best.cat_left_mask.clear();
        if (categorical) {
          best.cat_left_mask.assign((nb + 63) / 64, 0);
          for (std::size_t j = 0; j <= k; ++j) {
            best.cat_left_mask[order[j] / 64] |= uint64_t{1} << (order[j] % 64);
          }
        }
      }
    }
  }
  return best;
}

// A node of n rows over two numeric columns (one with missing cells), a categorical one and a
// numeric one of more bins than a scan batch's thresholds; the copies' gradients follow a signal
// of the first three.
struct Node {
  BinnedData binned;
  Copies copies;
  FoldPack pack;
  std::vector<uint8_t> own_channel;
  bool shared = false;
  std::vector<uint32_t> rows;
  std::vector<std::size_t> features{0, 1, 2, 3};

  FoldSplitInputs inputs() const {
    FoldSplitInputs in;
    in.fold_count = copies.fold_count;
    in.shared_hessian = shared;
    in.row_pack = pack;
    in.own_channel = own_channel;
    return in;
  }
};

Node random_node(uint64_t seed, uint64_t fold_count, bool shared, bool every_row,
                 std::size_t n = 700) {
  std::mt19937_64 rng(seed);
  std::vector<testing::TestColumn> cols = {random_column(rng, n, 30, 0.15),
                                           random_column(rng, n, 12, 0.0),
                                           random_column(rng, n, 9, 0.0, true)};
  std::mt19937_64 wide_rng(seed + 1000);
  cols.push_back(random_column(wide_rng, n, 90, 0.05));
  Node node;
  node.binned = make_binned(cols, false);
  std::vector<double> signal(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t a = cols[0].codes[i], level = cols[2].codes[i];
    signal[i] = (a == kMissingCode ? 0.8 : 0.05 * a - 0.7) + (level % 3 == 0 ? 0.6 : -0.3) +
                0.02 * cols[1].codes[i];
  }
  node.copies = random_copies(rng, n, fold_count, shared, signal);
  node.shared = pack_fold_rows(node.copies.grad, node.copies.hess, node.copies.fold_of_row,
                               fold_count, node.pack, node.own_channel);
  for (uint32_t r = 0; r < n; ++r) {
    if (every_row || rng() % 3 != 0) node.rows.push_back(r);
  }
  if (!every_row) std::shuffle(node.rows.begin(), node.rows.end(), rng);
  return node;
}

// F with its loops unrolled (2, 3, 4, 8) and at run time (5), each hessian layout, the in-order
// and the gathered kernels in each vector form, L1, a constraint each way, value bounds, a small
// node, and the gain's transforms (variance penalty and per-feature weights; the matrix's
// pessimism, audit and contrast shrinks; in the units of split gradients of their own): the
// histogram's split is the reference's, gain bits included.
using Case = std::tuple<uint64_t, bool, bool, int>;
class FoldSplitMatchesReference : public ::testing::TestWithParam<Case> {};

TEST_P(FoldSplitMatchesReference, SameSplitAndGainBits) {
  const auto [fold_count, shared, every_row, rules] = GetParam();
  int splits = 0;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    // A node of 40 rows: sides near its edges hold rows of one fold only, whose copies get no
    // value from outside it.
    Node node = random_node(seed + 10 * fold_count, fold_count, shared, every_row,
                            rules == 4 ? 40 : 700);
    ASSERT_EQ(node.shared, shared);
    Score q;
    if (rules == 1) q.l1 = 0.3;
    if (rules == 2) q.monotone = {-1, 1};
    if (rules == 4) q.lambda = 0.0;  // a copy without rows outside its fold would divide by 0
    if (rules == 3) {
      q.monotone = {1, -1};
      q.bounds.lo = -0.05;
      q.bounds.hi = 0.4;
    }
    if (rules == 5) {
      q.gain_penalty = 6.0;
      q.weights = {0.3, 2.5, 1.5};  // feature 3 weighs 1
    }
    if (rules == 6 || rules == 7) {
      q.gain_penalty = 0.5;
      node.binned.split_pessimism = 0.4;
      node.binned.cat_audit_strength = 3.0;
      node.binned.split_contrast_penalty = 0.3;
    }
    if (rules == 7) {
      // Split gradients of a unit of their own: the strengths in the copies' unit, the score
      // and gamma in the split gradients'.
      node.binned.gain_unit = 2.5;
      node.binned.leaf_gain_unit = 0.15;
      q.gamma = 0.02;
    }
    // Every feature, and each alone: its best split, as the reference scores it.
    std::vector<std::vector<std::size_t>> lists = {node.features};
    for (const std::size_t f : node.features) lists.push_back({f});
    for (const std::vector<std::size_t>& features : lists) {
      const SplitCandidate want = reference_split(node.binned, node.copies, node.rows, features, q);
      splits += std::isfinite(want.gain) && features.size() > 1 ? 1 : 0;
      // Every form of the kernels and scores the processor has.
      for (const int level : {0, 1, 2}) {
        limit_fold_kernels(level);
        const SplitCandidate got =
            fold_ordered_split(node.binned, node.inputs(), node.rows, features, q.lambda, q.l1,
                               q.gamma, q.h_min, q.cat_smooth, q.monotone, q.bounds,
                               {q.gain_penalty, q.weights});
        limit_fold_kernels(0);
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " form " << level << " features "
                                          << features.size() << " first " << features[0]);
        expect_same_split(got, want);
      }
    }
  }
  EXPECT_GE(splits, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Folds, FoldSplitMatchesReference,
    ::testing::Combine(::testing::Values<uint64_t>(2, 3, 4, 5, 8), ::testing::Bool(),
                       ::testing::Bool(), ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7)));

// The fold histogram's cells hold each bin's rows summed in list order, channel by channel, bit
// for bit, as a plain loop over the rows adds them: over 8-bit and 16-bit code columns (features
// taken two at a time where their widths match, alone where they differ), missing cells, every
// row in order, a sorted subset and a shuffled one, codes read from the row-major copy or from
// the columns, several blocks of rows, in every vector form, on one thread and on four.
using CellCase = std::tuple<uint64_t, bool, int, bool>;
class FoldHistogramCells : public ::testing::TestWithParam<CellCase> {};

TEST_P(FoldHistogramCells, AreTheRowSumsInListOrder) {
  const auto [fold_count, shared, row_kind, row_major] = GetParam();
  const std::size_t n = 5000;
  std::mt19937_64 rng(17 + fold_count);
  // Columns 1 and 3 keep 16-bit codes (more than 255 bins); 0 and 3 have missing cells; the
  // other nine take 8-bit codes, so that a row-major row of them spans two words.
  std::vector<testing::TestColumn> cols = {
      random_column(rng, n, 30, 0.1), random_column(rng, n, 300, 0.0),
      random_column(rng, n, 12, 0.0), random_column(rng, n, 400, 0.05),
      random_column(rng, n, 9, 0.0, true)};
  for (std::size_t k = 0; k < 6; ++k) cols.push_back(random_column(rng, n, 20 + k, 0.0));
  BinnedData binned = make_binned(cols, false);
  narrow_codes(binned);
  if (row_major) ensure_row_major_bins(binned);
  std::vector<double> signal(n);
  for (std::size_t i = 0; i < n; ++i) signal[i] = 0.01 * cols[2].codes[i];
  const Copies c = random_copies(rng, n, fold_count, shared, signal);
  FoldPack pack;
  std::vector<uint8_t> own;
  FoldSplitInputs in = packed_inputs(c, pack, own);
  ASSERT_EQ(in.shared_hessian, shared);
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < n; ++r) {
    if (row_kind == 0 || rng() % 3 != 0) rows.push_back(r);
  }
  if (row_kind == 2) std::shuffle(rows.begin(), rows.end(), rng);
  const FoldChannels ch = in.channels();
  const std::size_t stride = 400, bins = stride + 1, w = ch.width();
  for (const std::vector<std::size_t>& features :
       {std::vector<std::size_t>{0, 2, 1, 3, 4, 10}, std::vector<std::size_t>{0, 1, 2, 3}}) {
    std::vector<double> want(features.size() * bins * w, 0.0);
    for (std::size_t s = 0; s < features.size(); ++s) {
      const std::size_t nb = feature_bin_count(binned, features[s]);
      for (const uint32_t r : rows) {
        const uint16_t code = training_code(binned, features[s], r);
        double* cell = want.data() + (s * bins + (code == kMissingCode ? stride : code)) * w;
        ASSERT_LT(code == kMissingCode ? 0 : code, nb);
        for (std::size_t f = 0; f < fold_count; ++f) cell[ch.ga(f)] += c.grad[f * n + r];
        for (std::size_t f = 0; f < (shared ? 1 : fold_count); ++f) {
          cell[ch.ha(f)] += c.hess[f * n + r];
        }
        cell[ch.count()] += 1.0;
        const std::size_t k = c.fold_of_row[r];
        cell[ch.own(k)] += c.grad[k * n + r];
        cell[ch.own(k) + 1] += c.hess[k * n + r];
      }
    }
    // One thread takes every feature in one pass (two at a time); more spread them as tasks.
    for (const auto& [level, threads] : {std::pair{0, 1}, {1, 1}, {2, 1}, {0, 4}}) {
      limit_fold_kernels(level);
      FoldHistogram h;
      shape_fold_histogram(h, features.size(), stride, ch);
      std::fill(h.sums.begin(), h.sums.end(), 7.0);  // a reused histogram's stale cells
      with_pool(threads, [&] { build_fold_histograms(binned, in, rows, features, h); });
      limit_fold_kernels(0);
      SCOPED_TRACE(::testing::Message() << "features " << features.size() << " form " << level
                                        << " threads " << threads);
      ASSERT_EQ(h.sums.size(), want.size());
      std::size_t differ = 0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        differ += std::memcmp(&h.sums[i], &want[i], sizeof(double)) != 0 ? 1 : 0;
      }
      EXPECT_EQ(differ, 0U);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Folds, FoldHistogramCells,
                         ::testing::Combine(::testing::Values<uint64_t>(2, 4, 5, 8),
                                            ::testing::Bool(), ::testing::Values(0, 1, 2),
                                            ::testing::Bool()));

// Without L2, a copy with no rows outside its fold on a side would divide by zero: it adds
// nothing there. Every threshold here has such a side (bins 0 to 8 hold fold 0's rows only), in
// every vector form.
TEST(FoldSplit, CopiesWithoutRowsOutsideTheirFoldAddNothing) {
  testing::TestColumn col;
  col.n_bins = 10;
  Copies c;
  c.fold_count = 2;
  for (uint16_t b = 0; b < 9; ++b) {
    for (int k = 0; k < 3; ++k) {
      col.codes.push_back(b);
      c.fold_of_row.push_back(0);
    }
  }
  for (int k = 0; k < 20; ++k) {
    col.codes.push_back(9);
    c.fold_of_row.push_back(static_cast<uint8_t>(k % 2));
  }
  const std::size_t n = col.codes.size();
  std::mt19937_64 rng(4);
  for (int f = 0; f < 2; ++f) {
    const std::vector<double> g = random_vector(rng, n, -1.0, 1.0);
    c.grad.insert(c.grad.end(), g.begin(), g.end());
    c.hess.insert(c.hess.end(), n, 1.0);
  }
  const BinnedData binned = make_binned({col}, false);
  FoldPack pack;
  std::vector<uint8_t> own;
  FoldSplitInputs in = packed_inputs(c, pack, own);
  std::vector<uint32_t> rows(n);
  for (uint32_t r = 0; r < n; ++r) rows[r] = r;
  const std::vector<std::size_t> features = {0};
  Score q;
  q.lambda = 0.0;
  const SplitCandidate want = reference_split(binned, c, rows, features, q);
  ASSERT_TRUE(std::isfinite(want.gain));
  for (const int level : {0, 1, 2}) {
    limit_fold_kernels(level);
    const SplitCandidate got =
        fold_ordered_split(binned, in, rows, features, 0.0, 0.0, 0.0, 1e-10, 1.0);
    limit_fold_kernels(0);
    SCOPED_TRACE(::testing::Message() << "form " << level);
    expect_same_split(got, want);
  }
}

// The sums a grower takes its children's monotone bounds from when its own gradients are a
// criterion's: each listed row's pair under its own copy (not copy 0's, nor every copy's), in
// list order, over a shuffled subset of the rows, with one hessian channel for every copy or one
// a copy.
TEST(FoldSplit, OwnFoldSumsTakeEachRowsOwnCopy) {
  for (const auto& [fold_count, shared] :
       {std::pair<uint64_t, bool>{2, true}, {2, false}, {5, true}, {5, false}}) {
    const std::size_t n = 300;
    std::mt19937_64 rng(31 + fold_count);
    const std::vector<double> signal = random_vector(rng, n, -1.0, 1.0);
    const Copies c = random_copies(rng, n, fold_count, shared, signal);
    FoldPack pack;
    std::vector<uint8_t> own;
    FoldSplitInputs in = packed_inputs(c, pack, own);
    ASSERT_EQ(in.shared_hessian, shared);
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < n; ++r) {
      if (rng() % 3 != 0) rows.push_back(r);
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    double g = 0.0, h = 0.0;
    for (const uint32_t r : rows) {
      const std::size_t k = c.fold_of_row[r];
      g += c.grad[k * n + r];
      h += c.hess[k * n + r];
    }
    const auto [got_g, got_h] = own_fold_sums(in, rows);
    SCOPED_TRACE(::testing::Message() << "folds " << fold_count << " shared " << shared);
    EXPECT_EQ(std::memcmp(&got_g, &g, sizeof(double)), 0) << got_g << " " << g;
    EXPECT_EQ(std::memcmp(&got_h, &h, sizeof(double)), 0) << got_h << " " << h;
    const std::vector<uint32_t> beyond = {0, static_cast<uint32_t>(n)};
    EXPECT_THROW(own_fold_sums(in, beyond), InternalFailure);
  }
}

// A constraint that runs against the signal (the values fall as column 0 rises) keeps the scan off
// that column: the unconstrained score splits on it, the constrained one elsewhere.
TEST(FoldSplit, ConstraintAgainstTheSignalMovesTheSplit) {
  const Node node = random_node(3, 4, true, false);
  const FoldSplitInputs in = node.inputs();
  const SplitCandidate free =
      fold_ordered_split(node.binned, in, node.rows, node.features, 1.0, 0.0, 0.0, 1e-10, 1.0);
  ASSERT_EQ(free.feature, 0U);
  const std::vector<int8_t> against = {1};
  const SplitCandidate held = fold_ordered_split(node.binned, in, node.rows, node.features, 1.0,
                                                 0.0, 0.0, 1e-10, 1.0, against);
  EXPECT_NE(held.feature, 0U);
}

// A child's histogram as its parent's less its sibling's: the channels within rounding of a
// direct build (counts exact) and the same split; the builds (large enough for parallel tasks)
// the same bits on 1 and 8 threads. The subtraction made during the build (bins the built rows
// do not reach left alone) is subtract_fold_histograms' to the bit, in every vector form, for a
// dense child and for a sparse one (bins of none, one or a few of its rows).
TEST(FoldHistogram, SubtractionGivesTheSiblingAndThreadsKeepTheBits) {
  for (const auto& [shared, sparse, level] :
       {std::tuple{false, false, 0}, {true, false, 0}, {true, true, 0}, {false, true, 2}}) {
    limit_fold_kernels(level);
    const Node node = random_node(5, 4, shared, true, 12000);
    const FoldSplitInputs in = node.inputs();
    std::vector<uint32_t> left, right;
    for (const uint32_t r : node.rows) {
      ((sparse ? r % 97 == 3 : r % 5 < 2) ? left : right).push_back(r);
    }
    const std::size_t stride = 90;
    const auto built = [&](const std::vector<uint32_t>& rows, std::size_t threads) {
      FoldHistogram h;
      shape_fold_histogram(h, node.features.size(), stride, in.channels());
      with_pool(threads, [&] { build_fold_histograms(node.binned, in, rows, node.features, h); });
      return h;
    };
    FoldHistogram sibling = built(node.rows, 1);
    subtract_fold_histograms(sibling, built(left, 1));
    const FoldHistogram direct = built(right, 1);
    // The same subtraction made slot group by slot group during the build, on 8 threads.
    FoldHistogram fused = built(node.rows, 1), fused_left;
    shape_fold_histogram(fused_left, node.features.size(), stride, in.channels());
    with_pool(8, [&] {
      build_fold_histograms(node.binned, in, left, node.features, fused_left, &fused);
    });
    EXPECT_EQ(fused.sums, sibling.sums);
    ASSERT_EQ(sibling.sums.size(), direct.sums.size());
    const FoldChannels ch = in.channels();
    for (std::size_t i = 0; i < direct.sums.size(); ++i) {
      if (i % ch.width() == ch.count()) {
        EXPECT_EQ(sibling.sums[i], direct.sums[i]);
      } else {
        EXPECT_NEAR(sibling.sums[i], direct.sums[i], 1e-9);
      }
    }
    const auto split = [&](const FoldHistogram& h) {
      return fold_split_from_histogram(node.binned, h, node.features, node.features, 1.0, 0.0,
                                       0.0, 1e-10, 1.0);
    };
    const SplitCandidate a = split(sibling), b = split(direct);
    EXPECT_EQ(a.feature, b.feature);
    EXPECT_EQ(a.split_bin, b.split_bin);
    EXPECT_NEAR(a.gain, b.gain, 1e-9);
    EXPECT_EQ(built(right, 8).sums, direct.sums);
    limit_fold_kernels(0);
  }
}

// The level search's per-boundary gains of one node: over every bin edge, missing rows either
// way, their best is the node's best threshold split of the feature, bits included (edges between
// bins the node's rows do not reach repeat a neighbour's gain), with and without a constraint,
// and with the gain's transforms (variance penalty, the matrix's pessimism and contrast shrinks),
// also in the units of split gradients of their own.
TEST(FoldBoundaryGains, BestIsTheNodesSplit) {
  for (const bool shared : {false, true}) {
    for (const int shaped : {0, 1, 2}) {
      Node node = random_node(9, 3, shared, false);
      const double gp = shaped ? 4.0 : 0.0;
      if (shaped) {
        node.binned.split_pessimism = 0.3;
        node.binned.split_contrast_penalty = 0.2;
      }
      if (shaped == 2) {
        node.binned.gain_unit = 0.4;
        node.binned.leaf_gain_unit = 3.0;
      }
      const FoldSplitInputs in = node.inputs();
      for (const std::size_t f : {std::size_t{0}, std::size_t{1}}) {
        for (const int8_t sign : {int8_t{0}, int8_t{1}}) {
          const std::size_t bins = feature_bin_count(node.binned, f);
          const std::vector<std::size_t> one = {f};
          FoldHistogram h;
          shape_fold_histogram(h, 1, bins, in.channels());
          build_fold_histograms(node.binned, in, node.rows, one, h);
          std::vector<std::size_t> order(bins);
          for (std::size_t b = 0; b < bins; ++b) order[b] = b;
          std::vector<double> gains(2 * (bins - 1), 0.0);
          add_fold_boundary_gains(node.binned, f, h, 0, order, bins - 1, nullptr, 1.0, 0.0, 0.0,
                                  1e-10, gp, sign, {}, gains);
          const std::vector<int8_t> monotone(f + 1, sign);
          const SplitCandidate c = fold_ordered_split(node.binned, in, node.rows, one, 1.0, 0.0,
                                                      0.0, 1e-10, 1.0, monotone, {}, {gp, {}});
          const double top = *std::max_element(gains.begin(), gains.end());
          SCOPED_TRACE(::testing::Message()
                       << "feature " << f << " sign " << int{sign} << " shaped " << shaped);
          if (!std::isfinite(c.gain)) {
            // Every edge runs against the constraint or gains nothing.
            EXPECT_LE(top, 0.0);
            continue;
          }
          EXPECT_EQ(top, c.gain);
          const std::size_t at = static_cast<std::size_t>(
              std::find(gains.begin(), gains.end(), top) - gains.begin());
          EXPECT_EQ(at / 2, c.split_bin);
          EXPECT_EQ(at % 2 == 0, c.missing_goes_left);
        }
      }
    }
  }
}

TEST(FoldHistogram, BrokenInvariantsThrow) {
  Node node = random_node(2, 2, false, true);
  FoldSplitInputs in = node.inputs();
  FoldHistogram h;
  shape_fold_histogram(h, node.features.size(), 90, in.channels());
  std::vector<uint32_t> beyond = {0, 700};
  EXPECT_THROW(build_fold_histograms(node.binned, in, beyond, node.features, h), InternalFailure);
  in.row_pack = std::span<const double>(node.pack).first(10);
  EXPECT_THROW(build_fold_histograms(node.binned, in, node.rows, node.features, h),
               InternalFailure);
}

}  // namespace
}  // namespace varnolt
