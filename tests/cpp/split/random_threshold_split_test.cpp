// Random-threshold splits: which boundaries are drawn, the trial gain, the category order and the
// tie rules.
#include "split/random_threshold_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "platform/failure.hpp"
#include "split/best_split.hpp"
#include "split/node_histogram.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

// The two searches chose the same split, the gain to the bit.
void expect_same_split(const SplitCandidate& a, const SplitCandidate& b) {
  EXPECT_EQ(std::bit_cast<uint64_t>(a.gain), std::bit_cast<uint64_t>(b.gain));
  EXPECT_EQ(a.feature, b.feature);
  EXPECT_EQ(a.split_bin, b.split_bin);
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
  EXPECT_EQ(a.is_cat, b.is_cat);
  EXPECT_EQ(a.cat_left_mask, b.cat_left_mask);
}

using testing::make_binned;
using testing::random_column;
using testing::random_vector;
using testing::TestColumn;

struct Node {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  double G = 0, H = 0;
  std::vector<double> sg, sh;
};

Node make_node(const std::vector<TestColumn>& cols, std::vector<double> grad,
               std::vector<double> hess) {
  Node n;
  n.binned = make_binned(cols, false);
  n.grad = std::move(grad);
  n.hess = std::move(hess);
  for (uint32_t r = 0; r < n.grad.size(); ++r) n.rows.push_back(r);
  std::tie(n.G, n.H) = sum_grad_hess(n.grad, n.hess, n.rows);
  std::size_t widest = 1;
  for (std::size_t f = 0; f < cols.size(); ++f) {
    widest = std::max(widest, feature_bin_count(n.binned, f));
  }
  n.sg.assign(widest, 0.0);
  n.sh.assign(widest, 0.0);
  return n;
}

SplitCandidate search(Node& n, const std::vector<std::size_t>& features, uint64_t seed,
                      std::vector<int8_t> monotone = {}, double lambda = 1.0, double mcw = 0.0,
                      std::span<double> gathered = {}) {
  return random_threshold_split(n.binned, n.grad, n.hess, n.rows, features, n.G, n.H, lambda, 0.0,
                                mcw, n.sg, n.sh, seed, monotone, gathered);
}

// Rows spread over the listed bins of one column, gradient by bin.
Node bins_node(std::size_t n_bins, const std::vector<uint16_t>& used, bool categorical,
               const std::vector<double>& bin_grad) {
  TestColumn c;
  c.n_bins = n_bins;
  c.categorical = categorical;
  std::vector<double> grad;
  for (int rep = 0; rep < 10; ++rep) {
    for (std::size_t i = 0; i < used.size(); ++i) {
      c.codes.push_back(used[i]);
      grad.push_back(bin_grad[i]);
    }
  }
  return make_node({c}, grad, std::vector<double>(grad.size(), 1.0));
}

// A numeric feature with one candidate boundary has a single trial, on that boundary, and its gain
// is the plain Newton gain.
TEST(RandomThresholdSplit, SingleBoundaryGivesThePlainNewtonGain) {
  Node n = bins_node(2, {0, 1}, false, {1.0, -1.0});
  const double GL = 10.0, HL = 10.0, GR = -10.0, HR = 10.0, lambda = 1.0;
  const double expected =
      0.5 * (GL * GL / (HL + lambda) + GR * GR / (HR + lambda) - n.G * n.G / (n.H + lambda));
  for (uint64_t seed = 0; seed < 8; ++seed) {
    const SplitCandidate c = search(n, {0}, seed);
    EXPECT_EQ(c.feature, 0u);
    EXPECT_EQ(c.split_bin, 0u);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_FALSE(c.is_cat);
    EXPECT_DOUBLE_EQ(c.gain, expected);
    EXPECT_TRUE(std::isnan(c.left_grad_sum) && std::isnan(c.left_hess_sum));
  }
}

// Rows in two bins: a boundary is drawn only when it borders a filled bin, and the two one-sided
// ones fall under the minimum child weight. Bins 2 and 5 of 8: boundaries 1, 2, 4 and 5 border a
// filled bin, 3 lies between two empty bins. With more bins than rows the node walks only its
// filled bins, marked in 64-bit words: boundary 63 borders bin 64 across a word. The last bin has
// no boundary above it: with no minimum child weight, rows in the last bin alone leave only the
// boundary below it.
struct EmptyBinsCase {
  std::size_t n_bins;
  std::vector<uint16_t> filled;
  std::set<std::size_t> drawn;
  double min_child_weight = 1.0;
};
class RandomThresholdEmptyBins : public ::testing::TestWithParam<EmptyBinsCase> {};
TEST_P(RandomThresholdEmptyBins, NeverDrawsBetweenTwoEmptyBins) {
  const EmptyBinsCase ec = GetParam();
  Node n = bins_node(ec.n_bins, ec.filled, false, {1.0, -1.0});
  std::set<std::size_t> seen;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    const SplitCandidate c = search(n, {0}, seed, {}, 1.0, ec.min_child_weight);
    if (!std::isfinite(c.gain)) continue;
    seen.insert(c.split_bin);
  }
  EXPECT_EQ(seen, ec.drawn);
}
INSTANTIATE_TEST_SUITE_P(Cases, RandomThresholdEmptyBins,
                         ::testing::Values(EmptyBinsCase{8, {2, 5}, {2, 4}},
                                           EmptyBinsCase{200, {10, 64}, {10, 63}},
                                           EmptyBinsCase{130, {63, 129}, {63, 128}},
                                           EmptyBinsCase{8, {7}, {6}, 0.0},
                                           EmptyBinsCase{130, {129}, {128}, 0.0}));

// Without missing rows the missing-right placement ties with missing-left and loses the tie.
TEST(RandomThresholdSplit, NoMissingRowsNeverSendsMissingRight) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 30; ++trial) {
    const TestColumn a = random_column(rng, 200, 16, 0.0);
    const TestColumn b = random_column(rng, 200, 5, 0.0, true);
    std::vector<double> grad = random_vector(rng, 200, -1.0, 1.0);
    for (std::size_t r = 0; r < 200; ++r) grad[r] += a.codes[r] < 8 ? 1.0 : -1.0;
    Node n = make_node({a, b}, grad, random_vector(rng, 200, 0.5, 1.5));
    const SplitCandidate c = search(n, {0, 1}, static_cast<uint64_t>(trial));
    ASSERT_TRUE(std::isfinite(c.gain));
    EXPECT_TRUE(c.missing_goes_left);
  }
}

// Missing rows carry a gradient opposite to the low bin: a numeric feature sends them right; a
// categorical one can only send them left, and ignores its monotone constraint.
TEST(RandomThresholdSplit, CategoricalTrialsSendMissingLeftAndIgnoreMonotone) {
  for (const bool categorical : {false, true}) {
    TestColumn c;
    c.n_bins = categorical ? 3 : 2;
    c.categorical = categorical;
    std::vector<double> grad;
    for (int rep = 0; rep < 20; ++rep) {
      c.codes.insert(c.codes.end(), {0, 1, kMissingCode});
      grad.insert(grad.end(), {2.0, -2.0, -2.0});
    }
    Node n = make_node({c}, grad, std::vector<double>(grad.size(), 1.0));
    for (const int8_t mono : {int8_t{0}, int8_t{1}, int8_t{-1}}) {
      const SplitCandidate s = search(n, {0}, 7, {mono});
      if (categorical) {
        ASSERT_TRUE(std::isfinite(s.gain)) << int{mono};
        EXPECT_TRUE(s.is_cat);
        EXPECT_TRUE(s.missing_goes_left);
        EXPECT_EQ(s.gain, search(n, {0}, 7).gain);
      } else if (mono >= 0) {
        // Both placements put the smaller value left: rejected only when decreasing is asked for.
        ASSERT_TRUE(std::isfinite(s.gain)) << int{mono};
        EXPECT_FALSE(s.missing_goes_left);
      } else {
        EXPECT_FALSE(std::isfinite(s.gain));
      }
    }
  }
}

// Three categories with prior 0: keys (g + 0) / (h + 10) order them 2, 0, 1, while the raw ratio
// would order them 2, 1, 0. A prefix is {2} or {2, 0}, never {2, 1}.
TEST(RandomThresholdSplit, CategoriesOrderBySmoothedRatioWithPseudoCountTen) {
  TestColumn c;
  c.n_bins = 4;
  c.categorical = true;
  std::vector<double> grad, hess;
  const auto add = [&](uint16_t code, double g, double h) {
    c.codes.push_back(code);
    grad.push_back(g);
    hess.push_back(h);
  };
  add(0, 4.0, 10.0);    // key 4 / 20 = 0.2, raw 0.4
  add(1, 9.0, 30.0);    // key 9 / 40 = 0.225, raw 0.3
  add(2, -13.0, 10.0);  // key -13 / 20
  Node n = make_node({c}, grad, hess);
  std::set<uint64_t> masks;
  for (uint64_t seed = 0; seed < 100; ++seed) {
    const SplitCandidate s = search(n, {0}, seed);
    ASSERT_TRUE(s.is_cat);
    masks.insert(s.cat_left_mask.at(0));
  }
  for (const uint64_t m : masks) EXPECT_TRUE(m == 0b100 || m == 0b101) << m;
}

// Equal smoothed keys keep bin order: categories 0 and 2 share a key, so 0 always goes left with
// 2 or before it.
TEST(RandomThresholdSplit, EqualKeysKeepBinOrder) {
  Node n = bins_node(5, {0, 1, 2, 3}, true, {-1.0, 3.0, -1.0, -1.0});
  for (uint64_t seed = 0; seed < 100; ++seed) {
    const SplitCandidate s = search(n, {0}, seed);
    if (!std::isfinite(s.gain)) continue;
    const uint64_t m = s.cat_left_mask.at(0);
    // Order 0, 2, 3, 1: prefixes {0}, {0, 2}, {0, 2, 3}.
    EXPECT_TRUE(m == 0b1 || m == 0b101 || m == 0b1101) << m;
  }
}

// Same seed and list: the same split. A feature moved to another position draws other boundaries;
// skipped features count for the position.
TEST(RandomThresholdSplit, DrawsFollowSeedAndListPosition) {
  std::mt19937_64 rng(5);
  const TestColumn x = random_column(rng, 500, 64, 0.0);
  TestColumn flat;
  flat.codes.assign(500, 0);
  flat.n_bins = 1;
  std::vector<double> grad = random_vector(rng, 500, -1.0, 1.0);
  Node n = make_node({x, flat}, grad, std::vector<double>(500, 1.0));
  int moved = 0;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    const SplitCandidate a = search(n, {0}, seed);
    const SplitCandidate b = search(n, {0}, seed);
    EXPECT_EQ(a.split_bin, b.split_bin);
    EXPECT_EQ(a.gain, b.gain);
    const SplitCandidate c = search(n, {1, 1, 0}, seed);
    moved += c.split_bin != a.split_bin;
  }
  EXPECT_GT(moved, 5);
}

// Two identical two-bin columns give equal gains: the first listed wins.
TEST(RandomThresholdSplit, EarlierFeatureKeepsATie) {
  Node n = bins_node(2, {0, 1}, false, {1.0, -1.0});
  const TestColumn col = [&] {
    TestColumn c;
    c.n_bins = 2;
    c.codes.assign(n.binned.bin_indices.begin(), n.binned.bin_indices.end());
    return c;
  }();
  Node twin = make_node({col, col}, n.grad, n.hess);
  EXPECT_EQ(search(twin, {0, 1}, 3).feature, 0u);
  EXPECT_EQ(search(twin, {1, 0}, 3).feature, 1u);
}

// The gain of a trial with missing rows and split pessimism, against the formula written out.
struct PenaltyCase {
  double pessimism;
  double lambda;
};
class RandomThresholdPenalties : public ::testing::TestWithParam<PenaltyCase> {};
TEST_P(RandomThresholdPenalties, GainMatchesTheWrittenFormula) {
  const PenaltyCase pc = GetParam();
  TestColumn c;
  c.n_bins = 2;
  std::vector<double> grad, hess;
  for (int rep = 0; rep < 6; ++rep) {
    c.codes.insert(c.codes.end(), {0, 1, kMissingCode});
    grad.insert(grad.end(), {1.5, -1.0, 0.5});
    hess.insert(hess.end(), {1.0, 2.0, 0.5});
  }
  Node n = make_node({c, c}, grad, hess);
  n.binned.split_pessimism = pc.pessimism;
  const SplitCandidate s = search(n, {0}, 1, {}, pc.lambda);
  const double lam = pc.lambda, G = n.G, H = n.H;
  const double g0 = 9.0, h0 = 6.0, g1 = -6.0, h1 = 12.0, gm = 3.0, hm = 3.0;
  const double q = hm / H;  // the missing share of the node at unit dispersion
  const double pen = pc.pessimism * std::log(2.0);  // n_features 2, one trial
  const auto gain = [&](double GL, double HL, double GR, double HR) {
    double g = 0.5 * (GL * GL / (HL + lam) + GR * GR / (HR + lam) - G * G / (H + lam));
    if (pc.pessimism > 0 && g > 0) {
      const double mh = std::min(HL, HR);
      const double c2 = std::max(0.0, 0.5 * (1 / (HL + lam) + 1 / (HR + lam) - 1 / (H + lam)));
      g = g * mh / (mh + pen) - c2 * pen;
    }
    return g - q;
  };
  const double left = gain(g0 + gm, h0 + hm, g1, h1);
  const double right = gain(g0, h0, g1 + gm, h1 + hm);
  EXPECT_NEAR(s.gain, std::max(left, right), 1e-12);
  EXPECT_EQ(s.missing_goes_left, left >= right);
}
INSTANTIATE_TEST_SUITE_P(Cases, RandomThresholdPenalties,
                         ::testing::Values(PenaltyCase{0.0, 1.0}, PenaltyCase{0.5, 1.0},
                                           PenaltyCase{2.0, 0.1}));

// The pessimism amount counts the trials a feature gets, T = min(3, candidates) for a numeric
// feature and min(3, categories - 1) for a categorical one: sp ln(max(2, features x T)) with 2
// features in the matrix. The search's gain is restated for whichever trial won.
struct TrialCase {
  const char* name;
  std::size_t bins;  // numeric: bins (one row group each); categorical: categories
  bool categorical;
  double trials;
};
class RandomThresholdTrials : public ::testing::TestWithParam<TrialCase> {};
TEST_P(RandomThresholdTrials, PessimismCountsTheTrials) {
  const TrialCase& tc = GetParam();
  TestColumn c, other;
  c.n_bins = tc.categorical ? tc.bins + 1 : tc.bins;
  c.categorical = tc.categorical;
  std::vector<double> grad, hess;
  for (int rep = 0; rep < 8; ++rep) {
    for (std::size_t b = 0; b < tc.bins; ++b) {
      c.codes.push_back(static_cast<uint16_t>(b));
      other.codes.push_back(0);
      grad.push_back(b % 2 == 0 ? 1.0 + 0.25 * b : -1.5 + 0.1 * b);
      hess.push_back(1.0 + 0.5 * (b % 3));
    }
  }
  Node n = make_node({c, other}, grad, hess);
  const double sp = 1.5, lambda = 1.0;
  n.binned.split_pessimism = sp;
  const SplitCandidate s = search(n, {0}, 4, {}, lambda);
  ASSERT_TRUE(std::isfinite(s.gain));
  ASSERT_EQ(s.is_cat, tc.categorical);
  double GL = 0.0, HL = 0.0;
  for (const uint32_t r : n.rows) {
    const uint16_t code = n.binned.bin_indices[r];
    const bool left = tc.categorical ? ((s.cat_left_mask[code / 64] >> (code % 64)) & 1) != 0
                                     : code <= s.split_bin;
    if (!left) continue;
    GL += n.grad[r];
    HL += n.hess[r];
  }
  const double GR = n.G - GL, HR = n.H - HL;
  const double pen = sp * std::log(2.0 * tc.trials);
  double g = 0.5 * (GL * GL / (HL + lambda) + GR * GR / (HR + lambda) -
                    n.G * n.G / (n.H + lambda));
  ASSERT_GT(g, 0.0);
  const double light = std::min(HL, HR);
  const double c2 = 0.5 * (1 / (HL + lambda) + 1 / (HR + lambda) - 1 / (n.H + lambda));
  g = g * light / (light + pen) - std::max(c2, 0.0) * pen;
  EXPECT_NEAR(s.gain, g, 1e-12 * std::fabs(g));
}
INSTANTIATE_TEST_SUITE_P(Cases, RandomThresholdTrials,
                         ::testing::Values(TrialCase{"numeric_three_of_five", 6, false, 3.0},
                                           TrialCase{"numeric_two", 3, false, 2.0},
                                           TrialCase{"categorical_two", 3, true, 2.0},
                                           TrialCase{"categorical_three_of_four", 5, true, 3.0}),
                         [](const auto& p) { return std::string(p.param.name); });

// The minimum child hessian rejects a trial on either side.
TEST(RandomThresholdSplit, MinChildWeightRejectsLightSides) {
  Node n = bins_node(2, {0, 1}, false, {1.0, -1.0});  // 10 rows of hessian 1 per side
  EXPECT_TRUE(std::isfinite(search(n, {0}, 0, {}, 1.0, 10.0).gain));
  EXPECT_FALSE(std::isfinite(search(n, {0}, 0, {}, 1.0, 10.5).gain));
}

// Large nodes sum their features in groups (rows in blocks, several features per pass); three
// features, or fewer rows, take the one-feature walk. A one-bin feature appended to the list
// switches the path without moving any other feature's draws, so both paths must agree bit for
// bit: numeric and categorical features, missing rows, a monotone constraint, rows out of order.
// Each path also runs with the gradients gathered into a lent buffer holding stale values, of
// the exact length and one entry short (the call then gathers into its own).
TEST(RandomThresholdSplit, GroupedLargeNodesMatchTheOneFeatureWalk) {
  std::mt19937_64 rng(41);
  const std::size_t n_rows = 60000;
  TestColumn flat;
  flat.codes.assign(n_rows, 0);
  flat.n_bins = 1;
  const std::vector<TestColumn> cols = {
      random_column(rng, n_rows, 255, 0.1), random_column(rng, n_rows, 7, 0.0),
      random_column(rng, n_rows, 20, 0.05, true), random_column(rng, n_rows, 90, 0.2), flat};
  std::vector<double> grad = random_vector(rng, n_rows, -1.0, 1.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (cols[0].codes[r] < 100) grad[r] -= 0.5;
    if (cols[2].codes[r] % 3 == 0) grad[r] += 0.4;
  }
  Node n = make_node(cols, grad, random_vector(rng, n_rows, 0.1, 1.0));
  n.rows.clear();
  for (uint32_t r = 0; r < n_rows; ++r) {
    if (r % 4 != 1) n.rows.push_back(r);
  }
  std::shuffle(n.rows.begin(), n.rows.end(), rng);  // 45,000 rows, not a multiple of a block
  std::tie(n.G, n.H) = sum_grad_hess(n.grad, n.hess, n.rows);
  const std::vector<int8_t> monotone = {0, 0, 0, 1};
  const std::vector<std::vector<std::size_t>> lists = {{0, 1, 2}, {3, 2, 0}, {2, 3, 1}, {1, 0, 3}};
  for (const auto& list : lists) {
    std::vector<std::size_t> longer = list;
    longer.push_back(4);
    for (uint64_t seed = 0; seed < 6; ++seed) {
      const SplitCandidate walk = search(n, list, seed, monotone);
      ASSERT_TRUE(std::isfinite(walk.gain));
      for (const std::size_t lent : {std::size_t{0}, 2 * n.rows.size(), 2 * n.rows.size() - 1}) {
        std::vector<double> stale(lent, std::nan(""));
        for (const std::vector<std::size_t>& features : {list, longer}) {
          const SplitCandidate c = search(n, features, seed, monotone, 1.0, 0.0, stale);
          expect_same_split(walk, c);
        }
      }
    }
  }
}


// A node with fewer rows than a feature has bins walks only the bins its rows land in, and leaves
// the scratch clear for the next feature; a feature with fewer bins than rows walks every bin. The
// grouped sums walk every bin of every feature, so the two must agree bit for bit: features of
// many bins (bitmaps of several words), rows of zero hessian (a filled bin that is not positive),
// gradients of -0.0, missing rows, a categorical feature of many levels, and a scratch full of
// NaN before each call.
TEST(RandomThresholdSplit, NodesWithFewerRowsThanBinsMatchTheGroupedSums) {
  std::mt19937_64 rng(43);
  const std::size_t n_rows = 30000;
  TestColumn flat;
  flat.codes.assign(n_rows, 0);
  flat.n_bins = 1;
  const std::vector<TestColumn> cols = {
      random_column(rng, n_rows, 40000, 0.1), random_column(rng, n_rows, 300, 0.05),
      random_column(rng, n_rows, 33000, 0.02, true), flat};
  std::vector<double> grad = random_vector(rng, n_rows, -1.0, 1.0);
  std::vector<double> hess = random_vector(rng, n_rows, 0.1, 1.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (cols[0].codes[r] < 15000) grad[r] -= 0.6;
    if (cols[2].codes[r] % 4 == 0) grad[r] += 0.5;
    if (r % 9 == 0) hess[r] = 0.0;
    if (r % 13 == 0) grad[r] = -0.0;
  }
  Node n = make_node(cols, grad, hess);
  n.rows.clear();
  for (uint32_t r = 0; r < n_rows; ++r) {
    if (r % 7 != 3) n.rows.push_back(r);
  }
  std::shuffle(n.rows.begin(), n.rows.end(), rng);
  std::tie(n.G, n.H) = sum_grad_hess(n.grad, n.hess, n.rows);
  ASSERT_LT(n.rows.size(), 33000u);
  ASSERT_GE(4 * n.rows.size(), kBestSplitParallelCells);
  const std::vector<std::vector<std::size_t>> lists = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {0, 2}};
  std::size_t finite = 0;
  for (const auto& list : lists) {
    std::vector<std::size_t> longer = list;
    longer.push_back(3);
    for (uint64_t seed = 0; seed < 8; ++seed) {
      std::fill(n.sg.begin(), n.sg.end(), std::nan(""));
      std::fill(n.sh.begin(), n.sh.end(), std::nan(""));
      const SplitCandidate walk = search(n, list, seed);
      const SplitCandidate grouped = search(n, longer, seed);
      finite += std::isfinite(walk.gain);
      expect_same_split(walk, grouped);
    }
  }
  EXPECT_GT(finite, 20u);
}


// Small nodes holding few of the matrix's rows read every feature's code from the row-major copy
// in one pass over the rows, into lanes that stay with the thread; the column walk reads a column
// per feature. Both must give the same split bit for bit: byte and 16-bit rows, features with more
// bins than rows and with fewer, categorical features, missing rows, zero hessians, gradients of
// -0.0, rows out of order, with the code columns narrowed to bytes or not. The lanes must be clear
// after every call, also one that fails on a code past its feature's bins.
class RandomThresholdRowWalk : public ::testing::TestWithParam<bool> {};
TEST_P(RandomThresholdRowWalk, MatchesTheColumnWalk) {
  const bool narrowed = GetParam();
  std::mt19937_64 rng(47);
  const std::size_t n_rows = 8000;
  const std::vector<TestColumn> cols = {
      random_column(rng, n_rows, 200, 0.1),         random_column(rng, n_rows, 7, 0.0),
      random_column(rng, n_rows, 1000, 0.05),       random_column(rng, n_rows, 20, 0.1, true),
      random_column(rng, n_rows, 600, 0.0, true),   random_column(rng, n_rows, 300, 0.02)};
  std::vector<double> grad = random_vector(rng, n_rows, -1.0, 1.0);
  std::vector<double> hess = random_vector(rng, n_rows, 0.1, 1.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (cols[0].codes[r] < 90) grad[r] -= 0.7;
    if (cols[3].codes[r] % 3 == 0) grad[r] += 0.5;
    if (r % 11 == 0) hess[r] = 0.0;
    if (r % 17 == 0) grad[r] = -0.0;
  }
  Node by_columns = make_node(cols, grad, hess);
  Node by_rows = make_node(cols, grad, hess);
  if (narrowed) {
    narrow_codes(by_columns.binned);
    narrow_codes(by_rows.binned);
  }
  ensure_row_major_bins(by_rows.binned);
  // A row with a code past its feature's bins, for the failing call.
  std::vector<TestColumn> bad_cols = cols;
  bad_cols[1].codes[5] = 9;
  Node bad = make_node(bad_cols, grad, hess);
  ensure_row_major_bins(bad.binned);
  const std::vector<std::vector<std::size_t>> lists = {
      {0, 1, 2, 3, 4, 5}, {5, 3, 1}, {2, 4, 0, 5}, {4}, {1, 0}};
  std::size_t finite = 0;
  for (const std::size_t size : {std::size_t{40}, std::size_t{250}, std::size_t{900}}) {
    std::vector<uint32_t> rows(n_rows);
    for (uint32_t r = 0; r < n_rows; ++r) rows[r] = r;
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(size);
    if (size == 250) rows[0] = 5;  // holds the bad code in `bad`
    for (Node* node : {&by_columns, &by_rows, &bad}) {
      node->rows = rows;
      std::tie(node->G, node->H) = sum_grad_hess(node->grad, node->hess, node->rows);
    }
    for (const auto& list : lists) {
      for (uint64_t seed = 0; seed < 4; ++seed) {
        if (size == 250 && std::find(list.begin(), list.end(), 1) != list.end()) {
          EXPECT_THROW(search(bad, list, seed), InternalFailure);
        }
        const SplitCandidate a = search(by_columns, list, seed);
        const SplitCandidate b = search(by_rows, list, seed);
        finite += std::isfinite(a.gain);
        expect_same_split(a, b);
      }
    }
  }
  EXPECT_GT(finite, 40u);
}
INSTANTIATE_TEST_SUITE_P(Codes, RandomThresholdRowWalk, ::testing::Bool());

}  // namespace
}  // namespace varnolt
