// row_sampling_test.cpp: every row sampler and row split at its thresholds, their exact draw order
// (checked against a mirror generator), and same seed, same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "boost/row_sampling.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the identity row list 0..n-1, the order a full-rate sample must return and the starting
// array that each mirror shuffle permutes.
RowList iota_rows(uint32_t n) {
  RowList r(n);
  std::iota(r.begin(), r.end(), 0u);
  return r;
}

// True when `rng` is at the same stream position as a fresh generator of `seed` that drew `draws`
// 32-bit words.
bool consumed_words(Rng rng, uint64_t seed, int draws) {
  // The generator is taken by value, so the check never advances the caller's stream. A fresh
  // generator of the same seed is advanced by `draws` 32-bit words and the next 64-bit outputs of
  // the two are compared; with draws = 0 a match means the sampler under test drew nothing.
  Rng fresh(seed);
  for (int i = 0; i < draws; ++i) fresh.next_u32();
  return rng.next_u64() == fresh.next_u64();
}

// sample_size floors n * rate and saturates: 10 * 0.05 = 0.5 gives 0, 10 * 0.59 = 5.9 gives 5, a
// negative or NaN rate gives 0, and 10 * 1e300 is beyond uint64 and gives all ones.
TEST(SampleSize, FloorWithSaturation) {
  EXPECT_EQ(sample_size(10, 0.05), 0u);
  EXPECT_EQ(sample_size(10, 0.59), 5u);
  EXPECT_EQ(sample_size(10, -1.0), 0u);
  EXPECT_EQ(sample_size(10, kNaN), 0u);
  EXPECT_EQ(sample_size(10, 1e300), ~uint64_t{0});
}

// Rates of 1 and above return every row in row order without drawing, checked after both calls on
// the same generator.
TEST(SampleRows, FullRateKeepsOrderAndDrawsNothing) {
  Rng rng(1);
  EXPECT_EQ(sample_rows(1.0, false, rng, 7), iota_rows(7));
  EXPECT_EQ(sample_rows(2.5, false, rng, 7), iota_rows(7));
  EXPECT_TRUE(consumed_words(rng, 1, 0));
}

// 0.05 on 10 rows floors to 0 rows, so it joins the zero, negative and NaN rates in giving an
// empty sample on both the bootstrap and the shuffle path. Zero rows at rate 0.5 are empty too,
// and none of these calls draws a word.
TEST(SampleRows, ZeroNegativeOrNaNRateGivesEmptySample) {
  Rng rng(2);
  for (double rate : {0.0, 0.05, -1.0, kNaN}) {
    EXPECT_TRUE(sample_rows(rate, false, rng, 10).empty()) << rate;
    EXPECT_TRUE(sample_rows(rate, true, rng, 10).empty()) << rate;
  }
  EXPECT_TRUE(sample_rows(0.5, true, rng, 0).empty());
  EXPECT_TRUE(consumed_words(rng, 2, 0));
}

// A mirror of the same seed replays each bootstrap row as one gen_range(0, 10), so the sample is
// the raw draw sequence, repeats included and unsorted.
TEST(SampleRows, BootstrapDrawsWithReplacementInDrawOrder) {
  Rng rng(3), mirror(3);
  const RowList rows = sample_rows(1.0, true, rng, 10);
  ASSERT_EQ(rows.size(), 10u);
  for (uint32_t r : rows) EXPECT_EQ(r, mirror.gen_range(0, 10));
  // A rate above 1 still draws at most n rows.
  EXPECT_EQ(sample_rows(3.0, true, rng, 4).size(), 4u);
}

// Non-bootstrap sampling of floor(0.5 * 10) = 5 rows: position i is swapped with gen_range(i, 10)
// for i = 0..4, and the 5-row prefix is kept. Equal next outputs afterwards show that no extra
// draws were taken.
TEST(SampleRows, PartialFisherYatesPrefix) {
  Rng rng(4), mirror(4);
  const RowList rows = sample_rows(0.5, false, rng, 10);
  RowList expected = iota_rows(10);
  for (uint64_t i = 0; i < 5; ++i) std::swap(expected[i], expected[mirror.gen_range(i, 10)]);
  expected.resize(5);
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(rng.next_u64(), mirror.next_u64());
}

// Rates that floor to zero rows (10 * 0.05 = 0.5) or are invalid still yield one row taken from
// the given list, never a row outside it.
TEST(SampleMulticlassRows, NeverEmptyFromNonEmptyList) {
  const RowList given = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
  Rng rng(5);
  for (double rate : {0.05, 0.0, -3.0, kNaN}) {
    const RowList rows = sample_multiclass_rows(false, rng, given, rate);
    ASSERT_EQ(rows.size(), 1u) << rate;
    EXPECT_TRUE(rows[0] >= 40 && rows[0] <= 49);
  }
  // Rates of 1 and above return the given list unchanged and draw nothing; an empty list stays
  // empty even with bootstrap.
  Rng fresh(5);
  EXPECT_EQ(sample_multiclass_rows(false, fresh, given, 1.0), given);
  EXPECT_EQ(sample_multiclass_rows(false, fresh, given, 7.0), given);
  EXPECT_TRUE(consumed_words(fresh, 5, 0));
  EXPECT_TRUE(sample_multiclass_rows(true, fresh, RowList{}, 0.5).empty());
}

// Five listed rows at rate 0.6 give 3 rows. Both calls share one generator, so the mirror must
// replay the three bootstrap draws before replaying the partial shuffle, in the same order.
TEST(SampleMulticlassRows, BootstrapAndPartialShuffleDrawOrder) {
  const RowList given = {7, 3, 9, 1, 5};
  Rng rng(6), mirror(6);
  const RowList boot = sample_multiclass_rows(true, rng, given, 0.6);
  ASSERT_EQ(boot.size(), 3u);
  for (uint32_t r : boot) EXPECT_EQ(r, given[mirror.gen_range(0, 5)]);
  // The partial shuffle works on a copy of the given list and keeps its first 3 entries after
  // swapping each position i with gen_range(i, 5).
  const RowList part = sample_multiclass_rows(false, rng, given, 0.6);
  RowList expected = given;
  for (uint64_t i = 0; i < 3; ++i) std::swap(expected[i], expected[mirror.gen_range(i, 5)]);
  expected.resize(3);
  EXPECT_EQ(part, expected);
}

// Turns on antithetic subtrees at the given subsample rate and leaves every other field at its
// default.
VarnoltModel antithetic_model(double rate) {
  VarnoltModel m;
  m.antithetic_subtrees = true;
  m.subsample_rate = rate;
  return m;
}

// Rate 0.5 with 2 trees: one shuffle of all 10 rows, with tree 0 taking positions 0..4 and tree 1
// positions 5..9. The stream ends right after that single shuffle.
TEST(SampleRoundRows, AntitheticWindowsOfOnePermutation) {
  Rng rng(7), mirror(7);
  const auto lists = sample_round_rows(antithetic_model(0.5), rng, 10, 2);
  RowList perm = iota_rows(10);
  shuffle(mirror, perm);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], RowList(perm.begin(), perm.begin() + 5));
  EXPECT_EQ(lists[1], RowList(perm.begin() + 5, perm.end()));
  EXPECT_EQ(rng.next_u64(), mirror.next_u64());
}

TEST(SampleRoundRows, AntitheticWindowLengthAndWrap) {
  Rng rng(8), mirror(8);
  // m = min(max(floor(0.99 * 10), 1), 9) = 9; starts floor(i * 10 / 3) = 0, 3, 6, wrapping.
  const auto lists = sample_round_rows(antithetic_model(0.99), rng, 10, 3);
  RowList perm = iota_rows(10);
  shuffle(mirror, perm);
  ASSERT_EQ(lists.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(lists[i].size(), 9u);
    // Tree i's window starts at floor(i * 10 / 3) and wraps: tree 2 starts at 6 and reads
    // perm[6..9] and then perm[0..4].
    const uint64_t start = i * 10 / 3;
    for (uint64_t j = 0; j < 9; ++j) EXPECT_EQ(lists[i][j], perm[(start + j) % 10]);
  }
  // A tiny rate still takes one row per tree.
  const auto tiny = sample_round_rows(antithetic_model(0.01), rng, 10, 4);
  // Rate 0.01 gives floor(0.1) = 0, which is raised to one row per tree.
  for (const auto& l : tiny) EXPECT_EQ(l.size(), 1u);
}

// Zero rows still give one empty list per tree; a single row gives [0] to every tree. Neither case
// draws a word.
TEST(SampleRoundRows, AntitheticEdgeRowCounts) {
  Rng rng(9);
  const auto none = sample_round_rows(antithetic_model(0.5), rng, 0, 3);
  ASSERT_EQ(none.size(), 3u);
  for (const auto& l : none) EXPECT_TRUE(l.empty());
  const auto one = sample_round_rows(antithetic_model(0.5), rng, 1, 2);
  for (const auto& l : one) EXPECT_EQ(l, RowList{0});
  EXPECT_TRUE(consumed_words(rng, 9, 0));
}

// With rate 1.0 or 0.0 the windows are off, and each tree draws its own sample_rows call in turn
// on the shared stream, so the mirror reproduces the lists by calling sample_rows once per tree.
TEST(SampleRoundRows, IndependentDrawsOutsideAntitheticCase) {
  for (VarnoltModel m : {antithetic_model(1.0), antithetic_model(0.0)}) {
    m.use_bootstrap = false;
    Rng rng(10), mirror(10);
    const auto lists = sample_round_rows(m, rng, 12, 3);
    ASSERT_EQ(lists.size(), 3u);
    for (const auto& l : lists) EXPECT_EQ(l, sample_rows(m.subsample_rate, false, mirror, 12));
  }
  // Bootstrap also turns the windows off, so each tree gets an independent bootstrap draw at rate
  // 0.5.
  VarnoltModel boot = antithetic_model(0.5);
  boot.use_bootstrap = true;  // bootstrap switches the antithetic windows off
  Rng rng(11), mirror(11);
  const auto lists = sample_round_rows(boot, rng, 12, 2);
  for (const auto& l : lists) EXPECT_EQ(l, sample_rows(0.5, true, mirror, 12));
  // k < 2: one list.
  Rng a(12), b(12);
  // One tree never uses the windows, even with antithetic subtrees on.
  const auto single = sample_round_rows(antithetic_model(0.5), a, 12, 1);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0], sample_rows(0.5, false, b, 12));
  // n = 0 outside the antithetic case: k empty lists.
  const auto empty = sample_round_rows(VarnoltModel{}, a, 0, 3);
  // A default model with zero rows still returns one empty list per requested tree.
  ASSERT_EQ(empty.size(), 3u);
  for (const auto& l : empty) EXPECT_TRUE(l.empty());
}

// Sets the GOSS top and other rates and the ranking mode: "classic" ranks by |g| and "newton" by
// the score given in the Newton test.
VarnoltModel goss_model(double top, double other, const char* mode) {
  VarnoltModel m;
  m.goss_top_rate = top;
  m.goss_other_rate = other;
  m.goss_mode = mode;
  return m;
}

TEST(Goss, TopRowsThenDrawnRestWithWeight) {
  const uint64_t n = 1000;
  std::vector<double> grad(n), hess(n, 2.0);
  // 7919 is coprime to 1000, so (i * 7919) % 1000 visits every residue once. The gradients are
  // then the distinct values -499.5..499.5, and |g| ties only in pairs such as ±0.5, which the
  // stable sort settles by row order.
  for (uint64_t i = 0; i < n; ++i) grad[i] = static_cast<double>((i * 7919) % n) - 499.5;
  const std::vector<double> grad0 = grad;
  Rng rng(13), mirror(13);
  // 200 top rows (0.2 * 1000) and 100 drawn rows (0.1 * 1000); the drawn rows carry weight (1 -
  // 0.2) / 0.1 = 8.
  const GossDraw draw = goss_sample(goss_model(0.2, 0.1, "classic"), rng, grad, hess, n, 0, 10);
  ASSERT_EQ(draw.n_top, 200u);
  ASSERT_EQ(draw.rows.size(), 300u);
  EXPECT_DOUBLE_EQ(draw.other_weight, 8.0);
  // Top rows: the 200 largest |g|, largest first.
  RowList order = iota_rows(n);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::fabs(grad0[a]) > std::fabs(grad0[b]);
  });
  EXPECT_EQ(RowList(draw.rows.begin(), draw.rows.begin() + 200),
            RowList(order.begin(), order.begin() + 200));
  // Rest: partial Fisher-Yates over the sorted remainder with j = i + uniform[0, rest - i).
  RowList rest(order.begin() + 200, order.end());
  // The rest draw uses offsets gen_range(0, 800 - i) added to i, not gen_range(i, 800). The mirror
  // must use this form to consume the same values.
  for (uint64_t i = 0; i < 100; ++i) std::swap(rest[i], rest[i + mirror.gen_range(0, 800 - i)]);
  EXPECT_EQ(RowList(draw.rows.begin() + 200, draw.rows.end()),
            RowList(rest.begin(), rest.begin() + 100));
  // Only the drawn rest rows are reweighted, by (1 - 0.2) / 0.1 = 8.
  std::set<uint32_t> drawn(draw.rows.begin() + 200, draw.rows.end());
  // Top rows and undrawn rows keep their gradient and hessian; only the 100 drawn rows are scaled
  // by 8, on both arrays.
  for (uint64_t i = 0; i < n; ++i) {
    const double w = drawn.count(static_cast<uint32_t>(i)) ? 8.0 : 1.0;
    ASSERT_DOUBLE_EQ(grad[i], grad0[i] * w);
    ASSERT_DOUBLE_EQ(hess[i], 2.0 * w);
  }
}

// Top 2 of 4 rows by score: row 2 (score 9), then row 0 (score 1). An other rate of 0 adds no rest
// rows, leaves the gradients unscaled and draws no words.
TEST(Goss, NewtonScoreAndNoOtherRows) {
  // Scores g^2 / (h + max(lambda_reg, 1e-6)) with lambda 1: 1, 4/11, 9, 16/101.
  std::vector<double> grad = {1, 2, 3, 4}, hess = {0, 10, 0, 100};
  Rng rng(14);
  VarnoltModel m = goss_model(0.5, 0.0, "newton");
  const GossDraw draw = goss_sample(m, rng, grad, hess, 4, 0, 1);
  EXPECT_EQ(draw.rows, (RowList{2, 0}));
  EXPECT_EQ(grad, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_TRUE(consumed_words(rng, 14, 0));
}

// Over 11 rounds the top rate is 0.2 + anneal * (1 - round / 10): 100 rows give 40, 30 and 20 top
// rows at rounds 0, 5 and 10.
TEST(Goss, AnnealRaisesTopRateInEarlyRounds) {
  std::vector<double> grad(100, 1.0), hess(100, 1.0);
  VarnoltModel m = goss_model(0.2, 0.0, "classic");
  m.goss_anneal = 0.2;
  Rng rng(15);
  EXPECT_EQ(goss_sample(m, rng, grad, hess, 100, 0, 11).n_top, 40u);   // 0.2 + 0.2 * 1
  EXPECT_EQ(goss_sample(m, rng, grad, hess, 100, 5, 11).n_top, 30u);   // 0.2 + 0.2 * 0.5
  EXPECT_EQ(goss_sample(m, rng, grad, hess, 100, 10, 11).n_top, 20u);  // 0.2 + 0
  // A zero top rate is raised to 0.01; 50 * 0.01 = 0.5 rows is then raised to 1 row.
  m.goss_top_rate = 0.0;  // clamped up to 0.01, and at least one row
  m.goss_anneal = 0.0;
  EXPECT_EQ(goss_sample(m, rng, grad, hess, 50, 0, 11).n_top, 1u);
}

TEST(Goss, OverARowListDrawsOnlyItsRowsAndRanksByTheGivenGradients) {
  const uint64_t n = 400;
  std::vector<double> grad(n), hess(n, 1.0);
  for (uint64_t i = 0; i < n; ++i) grad[i] = static_cast<double>((i * 7919) % n) - 199.5;
  // Over every row the draw is the one over all rows, bit for bit and draw for draw.
  {
    // Over the list of every row, goss_sample_rows must match goss_sample in rows, in scaled
    // gradients and in generator position.
    std::vector<double> g1 = grad, h1 = hess, g2 = grad, h2 = hess;
    Rng a(21), b(21);
    const VarnoltModel m = goss_model(0.2, 0.1, "classic");
    const GossDraw all = goss_sample(m, a, g1, h1, n, 0, 10);
    const GossDraw listed = goss_sample_rows(m, b, g2, h2, iota_rows(n), 0, 10);
    EXPECT_EQ(listed.rows, all.rows);
    EXPECT_EQ(g2, g1);
    EXPECT_EQ(a.next_u64(), b.next_u64());
  }
  // The even rows only, ranked by a score that reverses |grad|: the rates apply to the 200
  // listed rows, and only drawn rows have their grad and hess scaled.
  RowList even;
  // Only even rows are listed, 200 of them, so the rates give 40 top rows and 20 drawn rows, again
  // weighted (1 - 0.2) / 0.1 = 8.
  for (uint32_t r = 0; r < n; r += 2) even.push_back(r);
  std::vector<double> rank(n);
  // 1 / (1 + |g|) reverses the |g| order, so a top set that followed the gradients instead of this
  // score would fail the comparison below.
  for (uint64_t i = 0; i < n; ++i) rank[i] = 1.0 / (1.0 + std::fabs(grad[i]));
  std::vector<double> g = grad, h = hess;
  Rng rng(22);
  const GossDraw draw =
      goss_sample_rows(goss_model(0.2, 0.1, "classic"), rng, g, h, even, 0, 10, rank, hess);
  ASSERT_EQ(draw.n_top, 40u);
  ASSERT_EQ(draw.rows.size(), 60u);
  RowList by_rank = even;
  std::stable_sort(by_rank.begin(), by_rank.end(),
                   [&](uint32_t x, uint32_t y) { return rank[x] > rank[y]; });
  EXPECT_EQ(RowList(draw.rows.begin(), draw.rows.begin() + 40),
            RowList(by_rank.begin(), by_rank.begin() + 40));
  const std::set<uint32_t> drawn(draw.rows.begin() + 40, draw.rows.end());
  // Odd rows are never drawn and never scaled. Since h starts at 1, a drawn row's hessian equals
  // its weight of 8.
  for (uint64_t i = 0; i < n; ++i) {
    const bool listed = i % 2 == 0;
    const double w = drawn.count(static_cast<uint32_t>(i)) ? 8.0 : 1.0;
    if (!listed) {
      ASSERT_EQ(drawn.count(static_cast<uint32_t>(i)), 0u);
    }
    ASSERT_DOUBLE_EQ(g[i], grad[i] * w);
    ASSERT_DOUBLE_EQ(h[i], w);
  }
}

// NaN scores sort after every number, and equal |g| keep row order: rows 2 and 5 (|g| = 2), then 1
// and 3, then NaN row 0. floor(0.99 * 6) = 5 cuts off NaN row 4.
TEST(Goss, NaNScoresSortLastAndEqualScoresKeepRowOrder) {
  std::vector<double> grad = {kNaN, 1.0, 2.0, 1.0, kNaN, 2.0}, hess(6, 1.0);
  Rng rng(16);
  const GossDraw draw = goss_sample(goss_model(0.99, 0.0, "classic"), rng, grad, hess, 6, 0, 1);
  EXPECT_EQ(draw.rows, (RowList{2, 5, 1, 3, 0}));  // floor(0.99 * 6) = 5 top rows
}

// 5 top rows leave 5 rows, while the other rate asks for floor(9.9) = 9. Only the 5 remaining rows
// can be drawn, giving all 10 rows with none repeated.
TEST(Goss, OtherRateLargerThanRestDrawsAllRemainingRows) {
  std::vector<double> grad(10), hess(10, 1.0);
  std::iota(grad.begin(), grad.end(), 1.0);
  Rng rng(17);
  const GossDraw draw = goss_sample(goss_model(0.5, 0.99, "classic"), rng, grad, hess, 10, 0, 1);
  EXPECT_EQ(draw.rows.size(), 10u);
  std::set<uint32_t> all(draw.rows.begin(), draw.rows.end());
  EXPECT_EQ(all.size(), 10u);
}

// Same seed, Newton mode, round 3 of 9: same rows and the same scaled gradients.
TEST(Goss, SameSeedSameRows) {
  std::vector<double> g1(500), h1(500, 1.0);
  for (int i = 0; i < 500; ++i) g1[i] = std::sin(i * 1.3);
  auto g2 = g1, h2 = h1;
  Rng a(18), b(18);
  const auto m = goss_model(0.1, 0.2, "newton");
  EXPECT_EQ(goss_sample(m, a, g1, h1, 500, 3, 9).rows, goss_sample(m, b, g2, h2, 500, 3, 9).rows);
  EXPECT_EQ(g1, g2);
}

TEST(CalibrationSplit, SplitMixFinaliserKnownAnswer) {
  // First output of SplitMix64 seeded with 0: the finaliser of the golden-ratio increment.
  EXPECT_EQ(splitmix64_mix(0x9E3779B97F4A7C15ull), 0xE220A8397B1DCDAFull);
}

// Minimum counts of 0 keep the calibration set whatever its size. A row's key is its index plus
// the third and fourth arguments times two fixed constants plus the seed; the row is held out when
// the low two bits of the mixed key are 0, so about a quarter of the rows go to calibration, in
// row order.
TEST(CalibrationSplit, HashedQuarterKeepsRowOrder) {
  VarnoltModel m;
  m.seed = 99;
  m.expert_min_leaf = 0;
  m.expert_min_cal = 0;
  const RowList rows = iota_rows(2000);
  const RowSplit split = expert_calibration_split(m, rows, 3, 1);
  RowList cal, train;
  for (uint32_t q : rows) {
    const uint64_t key = q + 3 * 0x9E3779B97F4A7C15ull + 1 * 0xBF58476D1CE4E5B9ull + 99;
    ((splitmix64_mix(key) & 3) == 0 ? cal : train).push_back(q);
  }
  EXPECT_EQ(split.calibration_rows, cal);
  EXPECT_EQ(split.split_rows, train);
  EXPECT_TRUE(split.estimation_rows.empty());
  // The binomial standard deviation is sqrt(2000 * 0.25 * 0.75) ≈ 19.4, so the count must fall
  // within about 500 ± 97.
  EXPECT_NEAR(static_cast<double>(cal.size()), 500.0, 5 * std::sqrt(2000 * 0.25 * 0.75));
  // Another tree of the round holds out other rows.
  EXPECT_NE(expert_calibration_split(m, rows, 3, 2).calibration_rows, cal);
}

// The first split, with limits 0, gives the split and calibration counts. Limits equal to those
// counts keep the split, so the bounds are inclusive; one more on either side drops the
// calibration set and returns every row as a split row.
TEST(CalibrationSplit, DroppedBelowMinimumCounts) {
  VarnoltModel m;
  const RowList rows = iota_rows(400);
  m.expert_min_leaf = 0;
  m.expert_min_cal = 0;
  const RowSplit full = expert_calibration_split(m, rows, 0, 0);
  const uint64_t n_cal = full.calibration_rows.size(), n_train = full.split_rows.size();
  struct Limits {
    uint64_t min_leaf, min_cal;
    bool kept;
  };
  for (const Limits& l : {Limits{n_train, n_cal, true}, Limits{n_train + 1, n_cal, false},
                          Limits{n_train, n_cal + 1, false}}) {
    m.expert_min_leaf = l.min_leaf;
    m.expert_min_cal = l.min_cal;
    const RowSplit s = expert_calibration_split(m, rows, 0, 0);
    if (l.kept) {
      EXPECT_EQ(s.calibration_rows.size(), n_cal);
    } else {
      EXPECT_TRUE(s.calibration_rows.empty());
      EXPECT_EQ(s.split_rows, rows);
    }
  }
}

// A categorical feature's level count is given as the length of its bin_edges; each numeric
// feature gets one edge.
BinnedData binned_with(std::vector<uint64_t> cat_levels, uint64_t n_features) {
  BinnedData b;
  b.n_features = n_features;
  b.is_categorical.assign(n_features, false);
  b.bin_edges.assign(n_features, std::vector<double>{0.5});
  for (std::size_t i = 0; i < cat_levels.size(); ++i) {
    b.is_categorical[i] = true;
    b.bin_edges[i].assign(cat_levels[i], 0.0);
  }
  return b;
}

struct AutoCase {
  std::vector<uint64_t> cat_levels;
  uint64_t n_features, n_rows;
  double fraction;
};
class AutomaticAuditFraction : public ::testing::TestWithParam<AutoCase> {};

// Scores from a separate script evaluation: 0.711 -> 0.3, 0.616 -> 0.22, 0.376 and 0.507 -> 0.
INSTANTIATE_TEST_SUITE_P(Bands, AutomaticAuditFraction,
                         ::testing::Values(AutoCase{{50, 50}, 8, 1000, 0.3},
                                           AutoCase{{100}, 8, 1000, 0.22},
                                           AutoCase{{70}, 8, 300, 0.3},
                                           AutoCase{{64}, 8, 100000, 0.0},
                                           AutoCase{{40, 40}, 3, 1000, 0.0},
                                           AutoCase{{30, 30}, 3, 1000, 0.0},   // sum < 64
                                           AutoCase{{200}, 4, 1000, 0.0},      // one cat, <= 7
                                           AutoCase{{}, 10, 1000, 0.0},        // no categorical
                                           AutoCase{{0, 0}, 10, 1000, 0.0}));  // empty levels

TEST_P(AutomaticAuditFraction, Band) {
  const AutoCase& c = GetParam();
  EXPECT_EQ(automatic_audit_fraction(binned_with(c.cat_levels, c.n_features), c.n_rows),
            c.fraction);
}

// Depthwise growth without extra trees on 1000 rows uses the automatic fraction with mode 2. Fewer
// than 256 rows, extra trees or leafwise growth give mode 0.
TEST(SplitAudit, PlanPerTree) {
  const BinnedData cats = binned_with({50, 50}, 8);
  VarnoltModel m;
  EXPECT_EQ(split_audit_plan(m, cats, "depthwise", false, 1000).fraction, 0.3);
  EXPECT_EQ(split_audit_plan(m, cats, "depthwise", false, 1000).mode, 2);
  EXPECT_EQ(split_audit_plan(m, cats, "depthwise", false, 255).mode, 0);   // fewer than 256 rows
  EXPECT_EQ(split_audit_plan(m, cats, "depthwise", true, 1000).mode, 0);   // extra trees
  EXPECT_EQ(split_audit_plan(m, cats, "leafwise", false, 1000).mode, 0);
  const BinnedData numeric = binned_with({}, 8);
  EXPECT_EQ(split_audit_plan(m, numeric, "depthwise", false, 1000).fraction, 0.0);
  m.split_audit_fraction = 0.15;
  m.complement_debias_mode = 3;
  const AuditPlan given = split_audit_plan(m, numeric, "leafwise", false, 10);
  EXPECT_EQ(given.fraction, 0.15);
  EXPECT_EQ(given.mode, 3);
  // Honest mode zeroes the fraction but keeps the configured mode, 3 here.
  m.honest = true;
  EXPECT_EQ(split_audit_plan(m, cats, "depthwise", false, 1000).fraction, 0.0);
  EXPECT_EQ(split_audit_plan(m, cats, "depthwise", false, 1000).mode, 3);
}

// Audit rows are drawn only for at least 32 rows, depthwise growth, no extra trees, a nonzero mode
// and honest mode off.
TEST(SplitAudit, DrawConditionsAndRowCounts) {
  VarnoltModel m;
  const AuditPlan plan{0.3, 2};
  EXPECT_FALSE(audit_rows_drawn(m, plan, "depthwise", false, 31));
  EXPECT_TRUE(audit_rows_drawn(m, plan, "depthwise", false, 32));
  EXPECT_FALSE(audit_rows_drawn(m, plan, "oblivious", false, 100));
  EXPECT_FALSE(audit_rows_drawn(m, plan, "depthwise", true, 100));
  EXPECT_FALSE(audit_rows_drawn(m, AuditPlan{0.3, 0}, "depthwise", false, 100));
  m.honest = true;
  EXPECT_FALSE(audit_rows_drawn(m, plan, "depthwise", false, 100));

  // The count is the fraction, clamped to [0.1, 0.5], times n, rounded, then raised to at least 8
  // and capped at n - 8.
  EXPECT_EQ(audit_row_count(40, 0.1), 8u);     // round(4) raised to 8
  EXPECT_EQ(audit_row_count(1000, 0.3), 300u);
  EXPECT_EQ(audit_row_count(1000, 0.05), 100u);  // fraction clamped to 0.1
  EXPECT_EQ(audit_row_count(1000, 0.9), 500u);   // and to 0.5
  EXPECT_EQ(audit_row_count(33, 0.5), 17u);      // round(16.5) = 17, n - 8 = 25
  // The cap n - 8 is applied after the floor of 8, so 10 rows give 2 audit rows rather than 8.
  EXPECT_EQ(audit_row_count(10, 0.5), 2u);       // lowered to n - 8
}

TEST(SplitAudit, ShuffledCopyCut) {
  const RowList rows = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                        29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
  Rng rng(19), mirror(19);
  // The rows are shuffled as a copy and cut: the first 21 become split rows and the last 9
  // (round(30 * 0.3)) audit rows, in shuffled order.
  const RowSplit split = draw_audit_rows(rng, rows, 0.3);  // round(9) = 9 audit rows
  RowList copy = rows;
  shuffle(mirror, copy);
  EXPECT_EQ(split.split_rows, RowList(copy.begin(), copy.begin() + 21));
  EXPECT_EQ(split.estimation_rows, RowList(copy.begin() + 21, copy.end()));
}

// The honest fraction is clamped to [0.1, 0.9], so 0.05 and 0.95 give 10 and 90 of 100 rows.
// Estimation rows are the tail of the shuffled copy, and the bitset is left untouched on this
// path.
TEST(HonestSplit, FractionClampedAndCut) {
  const RowList rows = iota_rows(100);
  std::vector<uint64_t> bits;
  struct Case {
    double fraction;
    std::size_t n_est;
  };
  for (const Case& c : {Case{0.05, 10}, Case{0.95, 90}, Case{0.5, 50}, Case{0.333, 33}}) {
    VarnoltModel m;
    m.honest = true;
    m.honest_fraction = c.fraction;
    Rng rng(20), mirror(20);
    const RowSplit split = honest_split(m, rng, rows, 100, bits);
    RowList copy = rows;
    shuffle(mirror, copy);
    EXPECT_EQ(split.estimation_rows, RowList(copy.end() - c.n_est, copy.end())) << c.fraction;
    EXPECT_EQ(split.split_rows, RowList(copy.begin(), copy.end() - c.n_est)) << c.fraction;
    EXPECT_TRUE(bits.empty());
  }
}

// A zero honest fraction with a subsample rate below 1 draws nothing. The sample itself becomes
// the split rows, the rows outside it become estimation rows in ascending order, and the bitset
// marks the sample.
TEST(HonestSplit, OutOfSampleRowsAsEstimationRows) {
  VarnoltModel m;
  m.honest = true;
  m.honest_fraction = 0.0;
  m.subsample_rate = 0.7;
  Rng rng(21);
  const RowList sample = sample_rows(0.7, false, rng, 20);
  Rng split_rng(22);
  std::vector<uint64_t> bits;
  const RowSplit split = honest_split(m, split_rng, sample, 20, bits);
  EXPECT_EQ(split.split_rows, sample);
  RowList left_out;
  for (uint32_t r = 0; r < 20; ++r) {
    if (std::find(sample.begin(), sample.end(), r) == sample.end()) left_out.push_back(r);
  }
  EXPECT_EQ(split.estimation_rows, left_out);
  EXPECT_EQ(bits, in_sample_bitset(sample, 20));
  EXPECT_TRUE(consumed_words(split_rng, 22, 0));
  // With the full sample the fraction path is used (clamped to 0.1).
  m.subsample_rate = 1.0;
  // With a subsample rate of 1 the fraction path runs, and 0 is clamped to 0.1, so 50 rows give 5.
  EXPECT_EQ(honest_split(m, split_rng, iota_rows(50), 50, bits).estimation_rows.size(), 5u);
}

// Row r sets bit r % 64 of word r / 64, and 130 rows need ceil(130 / 64) = 3 words: row 129
// becomes bit 1 of word 2, which is the value 2.
TEST(InSampleBitset, WordsAndBits) {
  const auto bits = in_sample_bitset(RowList{0, 63, 64, 129}, 130);
  EXPECT_EQ(bits, (std::vector<uint64_t>{1ull | (1ull << 63), 1ull, 2ull}));
  EXPECT_TRUE(in_sample_bitset(RowList{}, 0).empty());
  // A row index equal to n is outside the bitset and throws.
  EXPECT_THROW(in_sample_bitset(RowList{130}, 130), InternalFailure);
}

// The last row is left out of the list, to show that only listed rows are reweighted.
TEST(BayesianBootstrap, ExponentialWeightsWithFloor) {
  const std::size_t n = 20000;
  std::vector<double> grad(n, 1.0), hess(n, 2.0);
  const RowList rows = iota_rows(n);
  Rng rng(23), mirror(23);
  bayesian_bootstrap(rng, 0.5, RowList(rows.begin(), rows.end() - 1), grad, hess);
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Each weight comes from the top 53 bits of one 64-bit draw, scaled into [0, 1); u is floored
    // at 1e-300 before the logarithm, and the weight is floored at 0.001. The gradient starts at
    // 1, so it equals the weight, and the hessian is twice it.
    const double u = static_cast<double>(mirror.next_u64() >> 11) / 9007199254740992.0;
    const double w = std::max(-0.5 * std::log(std::max(u, 1e-300)), 0.001);
    ASSERT_DOUBLE_EQ(grad[i], w);
    ASSERT_DOUBLE_EQ(hess[i], 2.0 * w);
    ASSERT_GE(grad[i], 0.001);
    sum += grad[i];
  }
  EXPECT_EQ(grad[n - 1], 1.0);  // not a split row
  // The mean weight approaches the temperature, 0.5 times the mean of Exp(1). Its standard
  // deviation is about 0.5 / sqrt(19999) ≈ 0.0035, so 0.02 is about six deviations.
  EXPECT_NEAR(sum / (n - 1), 0.5, 0.02);  // temperature x Exp(1) mean
}

}  // namespace
}  // namespace varnolt
