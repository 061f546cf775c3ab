// Feature scans: row scan against histogram scan, the histogram scan's one-pass form against the
// full scan, interval splits and the edge cases of both kinds.
#include "split/feature_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "split/interval_split.hpp"
#include "split/node_histogram.hpp"
#include "split/scan_kernels.hpp"
#include "split/split_gain.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::make_binned;
using testing::random_column;
using testing::random_vector;
using testing::TestColumn;

void expect_same(const SplitCandidate& a, const SplitCandidate& b, int trial) {
  ASSERT_EQ(a.gain, b.gain) << "trial " << trial;
  ASSERT_EQ(a.feature, b.feature);
  ASSERT_EQ(a.split_bin, b.split_bin) << "trial " << trial;
  ASSERT_EQ(a.missing_goes_left, b.missing_goes_left) << "trial " << trial;
  ASSERT_EQ(a.is_cat, b.is_cat);
  ASSERT_EQ(a.cat_left_mask, b.cat_left_mask);
  if (std::isfinite(a.gain)) {
    ASSERT_EQ(a.left_grad_sum, b.left_grad_sum);
    ASSERT_EQ(a.left_hess_sum, b.left_hess_sum);
  }
}

TEST(HistogramScan, OnePassFormEqualsFullScanOnRandomInputs) {
  std::mt19937_64 rng(21);
  BinnedData b = make_binned({{{0}, 4, false}}, false);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t n = 2 + rng() % 40;
    b.bin_edges[0].assign(n, 0.0);
    std::vector<double> gb = random_vector(rng, n, -3.0, 3.0), hb = random_vector(rng, n, 0.0, 2.0);
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 4 == 0) hb[i] = 0.0;  // empty bins skip their boundary
      if (rng() % 8 == 0) gb[i] = gb[(i + 1) % n];
    }
    double G = 0, H = 0;
    for (std::size_t i = 0; i < n; ++i) {
      G += gb[i];
      H += hb[i];
    }
    const double lambda = (rng() % 3) * 0.5, gamma = (rng() % 3) * 0.1, mcw = (rng() % 4) * 0.7;
    // l1 = 0 takes the one-pass form; l1 = -1 is the same rule set through the full scan.
    const SplitCandidate fast = scan_histogram_split(0, b, gb, hb, 0.0, 0.0, G, H, lambda, 0.0,
                                                     gamma, mcw, 0.0, 0, 0.0, 0, 0.0, false);
    const SplitCandidate full = scan_histogram_split(0, b, gb, hb, 0.0, 0.0, G, H, lambda, -1.0,
                                                     gamma, mcw, 0.0, 0, 0.0, 0, 0.0, false);
    expect_same(fast, full, trial);
    EXPECT_TRUE(fast.missing_goes_left);
  }
}

// A node with value bounds keeps the one-pass form, with clamped gains and, on a constrained
// feature, the order test of the clamped values: the full scan's bits, with and without missing
// rows, for either sign.
TEST(HistogramScan, BoundedOnePassFormEqualsFullScan) {
  std::mt19937_64 rng(22);
  BinnedData b = make_binned({{{0}, 4, false}}, false);
  int clamped = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t n = 2 + rng() % 40;
    b.bin_edges[0].assign(n, 0.0);
    std::vector<double> gb = random_vector(rng, n, -3.0, 3.0), hb = random_vector(rng, n, 0.0, 2.0);
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 4 == 0) hb[i] = 0.0;
    }
    const bool missing = rng() % 2 == 0;
    const double Gm = missing ? random_vector(rng, 1, -2.0, 2.0)[0] : 0.0;
    const double Hm = missing ? random_vector(rng, 1, 0.1, 2.0)[0] : 0.0;
    double G = Gm, H = Hm;
    for (std::size_t i = 0; i < n; ++i) {
      G += gb[i];
      H += hb[i];
    }
    const double lambda = 0.5 + (rng() % 3) * 0.5, gamma = (rng() % 3) * 0.1;
    const double mcw = (rng() % 4) * 0.3;
    const double lo = random_vector(rng, 1, -1.5, 0.5)[0];
    const ValueBounds bounds{lo, lo + random_vector(rng, 1, 0.0, 1.5)[0]};
    const int8_t monotone = static_cast<int8_t>(static_cast<int>(rng() % 3) - 1);
    const SplitCandidate fast = scan_histogram_split(0, b, gb, hb, Gm, Hm, G, H, lambda, 0.0, gamma,
                                                     mcw, 0.0, 0, 0.0, monotone, 0.0, false, bounds);
    const SplitCandidate full = scan_histogram_split(0, b, gb, hb, Gm, Hm, G, H, lambda, -1.0,
                                                     gamma, mcw, 0.0, 0, 0.0, monotone, 0.0, false,
                                                     bounds);
    expect_same(fast, full, trial);
    const SplitCandidate open = scan_histogram_split(0, b, gb, hb, Gm, Hm, G, H, lambda, 0.0,
                                                     gamma, mcw, 0.0, 0, 0.0, monotone, 0.0, false);
    clamped += fast.gain != open.gain ? 1 : 0;
  }
  EXPECT_GT(clamped, 500);  // the bounds bind in many trials
}

// The every-bin walk of the threshold scan (both missing passes, every gain rule), as the scans
// were first written: the walks over occupied bins only must give its bits.
SplitCandidate every_bin_scan(const BinnedData& b, const std::vector<double>& gb,
                              const std::vector<double>& hb, double Gm, double Hm, double G,
                              double H, double lambda, double l1, double gamma, double mcw,
                              double rs, uint64_t seed) {
  const std::size_t n = gb.size();
  GainRules rules =
      make_gain_rules(b, 0, G, H, Hm, lambda, l1, gamma, mcw, rs, seed, 0, 0.0, false);
  set_candidate_count(rules, n - 1);
  const bool missing_right = Gm != 0.0 || Hm != 0.0;
  struct Chain {
    bool present = false;
    double g = 0.0, GL = 0.0, HL = 0.0;
    std::size_t bin = 0;
  } chains[2];
  SplitCandidate best = no_split_candidate(0);
  double best_score = -std::numeric_limits<double>::infinity();
  const auto settle = [&](Chain& c, bool has_next, double next, bool left) {
    if (!c.present) return;
    const double s = settle_boundary_score(c.g, has_next, next);
    if (std::isfinite(s) && s > best_score) {
      best_score = s;
      best.gain = s;
      best.split_bin = c.bin;
      best.missing_goes_left = left;
      best.left_grad_sum = c.GL;
      best.left_hess_sum = c.HL;
    }
  };
  const double Gn = G - Gm, Hn = H - Hm;
  double GL = 0.0, HL = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    GL += gb[i];
    HL += hb[i];
    if (hb[i] == 0.0) continue;
    const double v[2] = {evaluate_split(rules, GL + Gm, HL + Hm, Gn - GL, Hn - HL, i, false),
                         missing_right
                             ? evaluate_split(rules, GL, HL, Gn - GL + Gm, Hn - HL + Hm, i, true)
                             : std::numeric_limits<double>::quiet_NaN()};
    for (int k = 0; k < 2; ++k) {
      if (!std::isfinite(v[k])) continue;
      settle(chains[k], true, v[k], k == 0);
      chains[k] = {true, v[k], k == 0 ? GL + Gm : GL, k == 0 ? HL + Hm : HL, i};
    }
  }
  settle(chains[0], false, 0.0, true);
  settle(chains[1], false, 0.0, false);
  return best;
}

// Feature widths around the 64-bin words of the occupied-bin walk, sparse and dense.
struct SparseScanCase {
  std::size_t bins;
  int empty_per_8;              // bins left empty out of 8
  bool small_integers = false;  // sums of a few units: exact ties between boundaries and directions
};

class SparseHistogramScan : public ::testing::TestWithParam<SparseScanCase> {};

TEST_P(SparseHistogramScan, OccupiedBinWalkGivesTheEveryBinBits) {
  // Both forms of the vector kernels: the widest the processor has, and the SSE2 baseline.
  for (const bool baseline : {false, true}) {
    use_baseline_scan_kernels(baseline);
    const auto [n, empty_per_8, small_integers] = GetParam();
    std::mt19937_64 rng(n * 31 + static_cast<uint64_t>(empty_per_8));
    BinnedData b = make_binned({{{0}, 4, false}}, false);
    b.bin_edges[0].assign(n, 0.0);
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<double> gb = random_vector(rng, n, -3.0, 3.0),
                          hb = random_vector(rng, n, 0.0, 2.0);
      if (small_integers) {
        for (std::size_t i = 0; i < n; ++i) {
          gb[i] = static_cast<double>(static_cast<int>(rng() % 5) - 2);
          hb[i] = static_cast<double>(1 + rng() % 2);
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<int>(rng() % 8) >= empty_per_8) continue;
        // Empty bins as a node's sums leave them: zeros of either sign, and gradient residue with a
        // zero hessian where a sibling's sums came from a subtraction.
        const uint64_t kind = rng() % 4;
        hb[i] = kind == 1 ? -0.0 : 0.0;
        gb[i] = kind == 0 ? 0.0 : kind == 1 ? -0.0 : kind == 2 ? 0x1p-52 * gb[i] : gb[i];
      }
      double G = 0, H = 0;
      for (std::size_t i = 0; i < n; ++i) {
        G += gb[i];
        H += hb[i];
      }
      const double lambda = (rng() % 3) * 0.5, gamma = (rng() % 3) * 0.1, mcw = (rng() % 4) * 0.3;
      const SplitCandidate plain = scan_histogram_split(0, b, gb, hb, 0.0, 0.0, G, H, lambda, 0.0,
                                                        gamma, mcw, 0.0, 0, 0.0, 0, 0.0, false);
      expect_same(plain, every_bin_scan(b, gb, hb, 0.0, 0.0, G, H, lambda, 0.0, gamma, mcw, 0.0, 0),
                  trial);
      // Missing sums without other rules: both directions in blocks, ties to the one the walk
      // settles first.
      const double Gm = small_integers ? static_cast<double>(static_cast<int>(rng() % 3) - 1)
                                       : (rng() % 2 ? 0.7 : 0.0);
      const double Hm = small_integers ? 1.0 : (Gm != 0.0 ? 1.5 : 0.0);
      const SplitCandidate missing =
          scan_histogram_split(0, b, gb, hb, Gm, Hm, G + Gm, H + Hm, lambda, 0.0, gamma, mcw, 0.0,
                               static_cast<uint64_t>(trial), 0.0, 0, 0.0, false);
      expect_same(missing,
                  every_bin_scan(b, gb, hb, Gm, Hm, G + Gm, H + Hm, lambda, 0.0, gamma, mcw, 0.0,
                                 static_cast<uint64_t>(trial)),
                  trial);
      // Jitter takes the rule chain; the jitter keys are the bin positions.
      const SplitCandidate full =
          scan_histogram_split(0, b, gb, hb, Gm, Hm, G + Gm, H + Hm, lambda, 0.0, gamma, mcw, 0.3,
                               static_cast<uint64_t>(trial), 0.0, 0, 0.0, false);
      expect_same(full,
                  every_bin_scan(b, gb, hb, Gm, Hm, G + Gm, H + Hm, lambda, 0.0, gamma, mcw, 0.3,
                                 static_cast<uint64_t>(trial)),
                  trial);
    }
  }
  use_baseline_scan_kernels(false);
}

INSTANTIATE_TEST_SUITE_P(Widths, SparseHistogramScan,
                         ::testing::Values(SparseScanCase{2, 4}, SparseScanCase{63, 7},
                                           SparseScanCase{64, 6}, SparseScanCase{65, 7},
                                           SparseScanCase{129, 2}, SparseScanCase{255, 7},
                                           SparseScanCase{255, 0}, SparseScanCase{300, 7},
                                           SparseScanCase{1000, 5}, SparseScanCase{6, 2, true},
                                           SparseScanCase{200, 6, true}),
                         [](const ::testing::TestParamInfo<SparseScanCase>& i) {
                           return std::to_string(i.param.bins) + "_bins_" +
                                  std::to_string(i.param.empty_per_8) + "_of_8_empty" +
                                  (i.param.small_integers ? "_integer_sums" : "");
                         });

// A histogram scan on sums built from the node's rows equals the row scan when the node has
// missing rows (both then run both missing directions), numeric and categorical alike.
TEST(HistogramScan, EqualsRowScanOnTheSameSums) {
  std::mt19937_64 rng(8);
  const std::size_t n = 3000;
  std::vector<TestColumn> cols = {random_column(rng, n, 20, 0.1),
                                  random_column(rng, n, 12, 0.15, true),
                                  random_column(rng, n, 40, 0.05, true)};
  BinnedData b = make_binned(cols, false);
  b.split_pessimism = 0.1;
  b.split_contrast_penalty = 0.05;
  b.cat_audit_strength = 0.2;
  const auto grad = random_vector(rng, n, -1.0, 1.0);
  auto hess = random_vector(rng, n, 0.1, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    if (cols[1].codes[r] < 3) hess[r] *= 0.2;  // uneven categories
  }
  for (int trial = 0; trial < 30; ++trial) {
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < n; ++r) {
      if (rng() % 3) rows.push_back(r);
    }
    const auto [G, H] = sum_grad_hess(grad, hess, rows);
    const std::vector<std::size_t> features = {0, 1, 2};
    NodeHistogram h = testing::empty_histogram(3, 40);
    build_node_histograms(b, grad, hess, rows, features, h);
    std::vector<double> gbuf(64), hbuf(64);
    for (std::size_t f = 0; f < 3; ++f) {
      const double rs = trial % 2 ? 0.3 : 0.0;
      const bool interval = trial % 3 == 0;
      const SplitCandidate by_rows =
          scan_feature_split(f, b, grad, hess, rows, G, H, 1.0, 0.05, 0.0, 1.0, rs, trial, gbuf,
                             hbuf, 2.0, 0, 0.1, interval);
      const SplitCandidate by_hist = scan_histogram_split(
          f, b, std::span<const double>(h.grad_sums.data() + f * 40, 40),
          std::span<const double>(h.hess_sums.data() + f * 40, 40), h.missing_grad[f],
          h.missing_hess[f], G, H, 1.0, 0.05, 0.0, 1.0, rs, trial, 2.0, 0, 0.1, interval);
      expect_same(by_rows, by_hist, trial);
      if (f > 0 && std::isfinite(by_rows.gain)) {
        EXPECT_TRUE(by_rows.is_cat);
      }
    }
  }
}

TEST(FeatureScan, NoMissingRowsStillTriesMissingRightInRowScanOnly) {
  std::mt19937_64 rng(4);
  const std::size_t n = 400;
  const BinnedData b = make_binned({random_column(rng, n, 10, 0.0)}, false);
  const auto grad = random_vector(rng, n, -1.0, 1.0);
  const auto hess = random_vector(rng, n, 0.5, 1.0);
  std::vector<uint32_t> rows(n);
  for (uint32_t r = 0; r < n; ++r) rows[r] = r;
  const auto [G, H] = sum_grad_hess(grad, hess, rows);
  std::vector<double> gb(10), hb(10);
  bool row_scan_right = false;
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const SplitCandidate c = scan_feature_split(0, b, grad, hess, rows, G, H, 1.0, 0.0, 0.0, 0.0,
                                                0.5, seed, gb, hb, 0.0, 0, 0.0, false);
    row_scan_right = row_scan_right || !c.missing_goes_left;
    const SplitCandidate hc = scan_histogram_split(0, b, gb, hb, 0.0, 0.0, G, H, 1.0, 0.0, 0.0, 0.0,
                                                   0.5, seed, 0.0, 0, 0.0, false);
    EXPECT_TRUE(hc.missing_goes_left);
  }
  EXPECT_TRUE(row_scan_right);
}

TEST(FeatureScan, DegenerateFeaturesGiveTheNoSplitRecordNamingTheFeature) {
  const std::size_t n = 50;
  TestColumn one_bin{std::vector<uint16_t>(n, 0), 1, false};
  TestColumn same_bin{std::vector<uint16_t>(n, 3), 6, false};
  TestColumn one_category{std::vector<uint16_t>(n, 2), 5, true};
  const BinnedData b = make_binned({one_bin, same_bin, one_category}, false);
  const std::vector<double> grad(n, 0.5), hess(n, 1.0);
  std::vector<uint32_t> rows(n);
  for (uint32_t r = 0; r < n; ++r) rows[r] = r;
  std::vector<double> gb(8), hb(8);
  for (std::size_t f = 0; f < 3; ++f) {
    const SplitCandidate c = scan_feature_split(f, b, grad, hess, rows, 25.0, 50.0, 1.0, 0.0, 0.0,
                                                1.0, 0.0, 0, gb, hb, 0.0, 0, 0.0, true);
    EXPECT_EQ(c.gain, -std::numeric_limits<double>::infinity()) << f;
    EXPECT_EQ(c.feature, f);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_TRUE(std::isnan(c.left_grad_sum));
  }
}

TEST(FeatureScan, MonotoneSkipsOnlyTheViolatingPass) {
  // Bin 0 has low gradients (high value), bin 1 high ones; missing rows carry a huge positive
  // gradient. Increasing constraint: with the missing rows left the left value falls below the
  // right one, which is allowed; without them it is larger and violates.
  const BinnedData b = make_binned({{{0, 0, 1, 1, kMissingCode, kMissingCode}, 2, false}}, false);
  const std::vector<double> grad = {-1, -1, 1, 1, 10, 10}, hess(6, 1.0);
  const std::vector<uint32_t> rows = {0, 1, 2, 3, 4, 5};
  std::vector<double> gb(2), hb(2);
  const SplitCandidate up = scan_feature_split(0, b, grad, hess, rows, 20.0, 6.0, 0.0, 0.0, 0.0,
                                               0.0, 0.0, 0, gb, hb, 0.0, 1, 0.0, false);
  ASSERT_TRUE(std::isfinite(up.gain));
  EXPECT_TRUE(up.missing_goes_left);
  const SplitCandidate none = scan_feature_split(0, b, grad, hess, rows, 20.0, 6.0, 0.0, 0.0, 0.0,
                                                 0.0, 0.0, 0, gb, hb, 0.0, 0, 0.0, false);
  EXPECT_FALSE(none.missing_goes_left);  // unconstrained, missing right separates best
}

// Under the plain rules the categorical scan takes its gains from the block kernels; l1 = -1 is the
// same rule set through evaluate_split. Both must give the same candidate, bit for bit, over
// category counts below and above the 32 that switch the orders and the boundary selection, with
// and without missing rows, empty categories and infeasible boundaries.
class PlainCategoricalScan : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PlainCategoricalScan, KernelGainsGiveTheRuleChainBits) {
  const std::size_t n = GetParam();
  std::mt19937_64 rng(n * 7 + 1);
  const BinnedData b = make_binned({{{0}, n, true}}, false);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<double> gb = random_vector(rng, n, -3.0, 3.0), hb = random_vector(rng, n, 0.0, 2.0);
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 5 == 0) hb[i] = 0.0;  // an empty category
      if (trial % 3 == 0) gb[i] = static_cast<double>(static_cast<int>(rng() % 5) - 2);  // ties
    }
    const bool missing = rng() % 2 == 0;
    const double Gm = missing ? 0.8 : 0.0, Hm = missing ? 1.2 : 0.0;
    double G = Gm, H = Hm;
    for (std::size_t i = 0; i < n; ++i) {
      G += gb[i];
      H += hb[i];
    }
    const double lambda = (rng() % 3) * 0.5, gamma = (rng() % 3) * 0.1, mcw = (rng() % 4) * 0.7;
    const double smooth = (rng() % 3) * 5.0;
    const SplitCandidate plain = scan_histogram_split(0, b, gb, hb, Gm, Hm, G, H, lambda, 0.0, gamma,
                                                      mcw, 0.0, 0, smooth, 0, 0.0, false);
    const SplitCandidate chain = scan_histogram_split(0, b, gb, hb, Gm, Hm, G, H, lambda, -1.0,
                                                      gamma, mcw, 0.0, 0, smooth, 0, 0.0, false);
    expect_same(plain, chain, trial);
  }
}

INSTANTIATE_TEST_SUITE_P(Categories, PlainCategoricalScan, ::testing::Values(2, 3, 6, 23, 33, 40, 100),
                         [](const ::testing::TestParamInfo<std::size_t>& i) {
                           return std::to_string(i.param) + "_categories";
                         });

TEST(CategoricalScan, BestPrefixOfTheRatioOrder) {
  // Categories 0, 1, 2 with gradient sums -3, 4, -2 (hessian 1 each); the extra bin 3 is empty.
  // Orders: by bin (0 1 2), by ratio (0 2 1). The prefix {0, 2} of the ratio order wins.
  const BinnedData b = make_binned({{{0}, 4, true}}, false);
  const std::vector<double> gb = {-3, 4, -2, 0}, hb = {1, 1, 1, 0};
  const SplitCandidate c = scan_histogram_split(0, b, gb, hb, 0.0, 0.0, -1.0, 3.0, 1.0, 0.0, 0.0,
                                                0.0, 0.0, 0, 0.0, 0, 0.0, false);
  ASSERT_TRUE(c.is_cat);
  EXPECT_EQ(c.cat_left_mask, std::vector<uint64_t>{0b101});
  EXPECT_NEAR(c.gain, 0.5 * (25.0 / 3.0 + 16.0 / 2.0 - 1.0 / 4.0), 1e-12);
  EXPECT_TRUE(c.missing_goes_left);  // no missing rows: the missing-left evaluation ties first
  EXPECT_EQ(c.left_grad_sum, -5.0);
  EXPECT_EQ(c.left_hess_sum, 2.0);
  EXPECT_EQ(c.split_bin, 0u);
  // Missing rows that look like category 1 join the right side.
  const SplitCandidate m = scan_histogram_split(0, b, gb, hb, 3.0, 1.0, 2.0, 4.0, 1.0, 0.0, 0.0,
                                                0.0, 0.0, 0, 0.0, 0, 0.0, false);
  ASSERT_TRUE(m.is_cat);
  EXPECT_FALSE(m.missing_goes_left);
}

BinnedData interval_matrix(std::size_t n_bins) {
  return make_binned({{{0}, n_bins, false}}, false);
}

TEST(IntervalSplit, FindsTheMiddleRunWithTheExpectedGain) {
  const BinnedData b = interval_matrix(8);
  const std::vector<double> gb = {-1, -1, -1, 20, 20, -1, -1, -1};
  const std::vector<double> hb(8, 10.0);
  const double G = 34.0, H = 80.0, lambda = 1.0;
  const SplitCandidate c =
      interval_split(0, b, gb, hb, 0.0, 0.0, G, H, lambda, 0.0, 0.0, 1.0, 0.0, 0, 0.0);
  ASSERT_TRUE(c.is_cat);
  EXPECT_EQ(c.feature, 0u);
  EXPECT_EQ(c.cat_left_mask, std::vector<uint64_t>{0b11000});
  const double Gi = 40, Hi = 20, Go = -6, Ho = 60;
  EXPECT_NEAR(c.gain,
              0.5 * (Go * Go / (Ho + lambda) + Gi * Gi / (Hi + lambda) - G * G / (H + lambda)),
              1e-12);
  EXPECT_FALSE(c.missing_goes_left);  // no missing rows: d = 0 is tried first and ties keep it
  EXPECT_EQ(c.left_grad_sum, Gi);
  EXPECT_EQ(c.left_hess_sum, Hi);
}

TEST(IntervalSplit, RejectionsAndSmallFeatures) {
  const std::vector<double> hb(8, 10.0);
  // Outer parts deviating in opposite directions.
  const std::vector<double> opposite = {-5, -5, -5, 20, 20, 5, 5, 5};
  EXPECT_FALSE(std::isfinite(
      interval_split(0, interval_matrix(8), opposite, hb, 0, 0, 40, 80, 1, 0, 0, 1, 0, 0, 0).gain));
  // Outer values differing by more than 0.7 of the contrast: with bins {-1, 20, 20, -1} the run
  // [1, 2] wins; with a far lower first bin its outer parts disagree and it is never taken.
  const std::vector<double> agree = {-1, 20, 20, -1}, disagree = {-30, 20, 20, -1};
  const SplitCandidate a =
      interval_split(0, interval_matrix(4), agree, hb, 0, 0, 38, 40, 1, 0, 0, 1, 0, 0, 0);
  EXPECT_EQ(a.cat_left_mask, std::vector<uint64_t>{0b0110});
  const SplitCandidate d =
      interval_split(0, interval_matrix(4), disagree, hb, 0, 0, 9, 40, 1, 0, 0, 1, 0, 0, 0);
  EXPECT_NE(d.cat_left_mask, std::vector<uint64_t>{0b0110});
  // Three bins: never.
  const std::vector<double> three = {-1, 5, -1};
  EXPECT_FALSE(std::isfinite(
      interval_split(0, interval_matrix(3), three, hb, 0, 0, 3, 30, 1, 0, 0, 0, 0, 0, 0).gain));
  // Four bins: only runs inside bins 1..2.
  ASSERT_TRUE(std::isfinite(a.gain));
  // Categorical features never.
  const BinnedData cat = make_binned({{{0}, 8, true}}, false);
  EXPECT_FALSE(std::isfinite(
      interval_split(0, cat, std::vector<double>(8, 1.0), hb, 0, 0, 8, 80, 1, 0, 0, 0, 0, 0, 0)
          .gain));
}

TEST(IntervalSplit, MissingRowsCanJoinTheInside) {
  const BinnedData b = interval_matrix(8);
  const std::vector<double> gb = {-1, -1, -1, 20, 20, -1, -1, -1};
  const std::vector<double> hb(8, 10.0);
  // Missing rows that look like the inside go with it.
  const SplitCandidate c =
      interval_split(0, b, gb, hb, 20.0, 10.0, 54.0, 90.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0, 0.0);
  ASSERT_TRUE(std::isfinite(c.gain));
  EXPECT_TRUE(c.missing_goes_left);
  EXPECT_EQ(c.left_grad_sum, 60.0);
}

TEST(IntervalSplit, CompetesWithHalfAgainMargin) {
  EXPECT_TRUE(interval_beats_threshold(1.6, 1.0, 1.0));
  EXPECT_FALSE(interval_beats_threshold(1.5, 1.0, 1.0));
  EXPECT_TRUE(interval_beats_threshold(1e-11, -std::numeric_limits<double>::infinity(), 1.0));
  EXPECT_FALSE(interval_beats_threshold(1e-13, -1.0, 1.0));
  // The tolerance is in the gain unit: the same gains times a unit compare alike.
  EXPECT_TRUE(interval_beats_threshold(1e-11 * 0x1p-40, -1.0, 0x1p-40));
  EXPECT_FALSE(interval_beats_threshold(1e-13 * 0x1p40, -1.0, 0x1p40));
}

// The interval search's rejection thresholds on four bins (bin 0 the low part, bins 1-2 the run,
// bin 3 the high part): outer values within 0.7 of the contrast, a three-way gain at most 0.2 of
// the two-way improvement, outer parts of at least 0.06 of the node's hessian. Each pair of cases
// straddles one threshold.
struct IntervalCase {
  const char* name;
  std::vector<double> grad;
  std::vector<double> hess;
  uint64_t mask;  // 0: no split
};

class IntervalThresholds : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalThresholds, RunKeptOrRejectedAtItsThreshold) {
  const IntervalCase& c = GetParam();
  double G = 0.0, H = 0.0;
  for (std::size_t b = 0; b < 4; ++b) G += c.grad[b], H += c.hess[b];
  const SplitCandidate s =
      interval_split(0, interval_matrix(4), c.grad, c.hess, 0, 0, G, H, 1, 0, 0, 1, 0, 0, 0);
  if (c.mask == 0) {
    EXPECT_FALSE(std::isfinite(s.gain));
  } else {
    ASSERT_TRUE(std::isfinite(s.gain));
    EXPECT_EQ(s.cat_left_mask, std::vector<uint64_t>{c.mask});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, IntervalThresholds,
    ::testing::Values(
        IntervalCase{"outer_values_agree", {-35.0, 100, 100, 0}, {8, 20, 20, 40}, 0b0110},
        IntervalCase{"outer_values_differ", {-35.6, 100, 100, 0}, {8, 20, 20, 40}, 0},
        IntervalCase{"three_way_small", {-61.4, 100, 100, 0}, {15, 20, 20, 40}, 0b0110},
        IntervalCase{"three_way_large", {-61.6, 100, 100, 0}, {15, 20, 20, 40}, 0b0100},
        IntervalCase{"outer_part_heavy_enough", {-22.75, 100, 100, 0}, {5.2, 20, 20, 40}, 0b0110},
        IntervalCase{"outer_part_too_light", {-21.875, 100, 100, 0}, {5.0, 20, 20, 40}, 0}),
    [](const ::testing::TestParamInfo<IntervalCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnolt
