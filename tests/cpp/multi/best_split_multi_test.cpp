// best_split_multi_test.cpp: the multi-output node search: its form, the audit, the pair
// challenger, the parallel scan and a sensible root split.
#include "multi/best_split_multi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "multi/cat_pair_multi.hpp"
#include "multi/multi_fixture.hpp"
#include "platform/pool.hpp"
#include "split/split_fixture.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::iota_rows;
using testing_multi::MultiFixture;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::size_t widest(const BinnedData& b) {
  std::size_t w = 1;
  for (std::size_t f = 0; f < b.n_features; ++f) w = std::max(w, feature_bin_count(b, f));
  return w;
}

struct Search {
  Search(const MultiFixture& f, std::vector<uint32_t> r, std::vector<std::size_t> feats)
      : fx(f), rows(std::move(r)), features(std::move(feats)) {}
  const MultiFixture& fx;
  std::vector<uint32_t> rows;
  std::vector<std::size_t> features;
  MultiSearchSettings s;
  uint64_t seed = 0;
  bool full = false;
  CatPairConfig pair;
  std::size_t depth = 0;

  SplitCandidate run() const {
    const std::size_t n = fx.binned.n_rows;
    const std::vector<double> G = testing_multi::class_sums(fx.grad, fx.K, rows, n);
    const std::vector<double> H = testing_multi::class_sums(fx.hess, fx.K, rows, n);
    MultiWorkspace ws = new_multi_workspace(fx.K, widest(fx.binned), true);
    return best_split_multi_output(fx.data(), rows, features, G, H, s, ws, seed, full, pair, depth);
  }
};

std::vector<std::size_t> all_features(const MultiFixture& fx) {
  std::vector<std::size_t> f(fx.binned.n_features);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = i;
  return f;
}

void expect_same(const SplitCandidate& a, const SplitCandidate& b) {
  testing::expect_same_split(a, b);
  EXPECT_EQ(a.is_cat_pair, b.is_cat_pair);
}

TEST(BestSplitMulti, EmptyFeatureListGivesNoSplit) {
  const MultiFixture fx = testing_multi::three_class_fixture(100, 2, 1);
  Search q{fx, iota_rows(100), {}};
  const SplitCandidate c = q.run();
  EXPECT_EQ(c.gain, -kInf);
  EXPECT_EQ(c.feature, 0u);
  EXPECT_TRUE(c.missing_goes_left);
}

TEST(BestSplitMulti, PicksTheSeparatingFeatureInBothForms) {
  const MultiFixture fx = testing_multi::three_class_fixture(600, 4, 3);
  for (const bool full : {false, true}) {
    Search q{fx, iota_rows(600), all_features(fx)};
    q.full = full;
    const SplitCandidate c = q.run();
    EXPECT_EQ(c.feature, 0u) << full;
    EXPECT_EQ(c.split_bin, 3u) << full;  // class 0 sits in codes 0..3
    EXPECT_GT(c.gain, 0.0);
  }
}

// Without a ridge the node's softmax hessian is singular and the last pivot of every gain term is
// rounding noise; the terms' floor makes lambda 0 choose what a tiny ridge chooses.
class FullFormWithoutRidge : public ::testing::TestWithParam<uint64_t> {};
TEST_P(FullFormWithoutRidge, ChoosesTheSplitOfATinyRidge) {
  const uint64_t seed = GetParam();
  std::vector<int> y;
  MultiFixture fx = testing_multi::three_class_fixture(600, 4, seed, &y);
  // Margins of a few rounds in: unequal probabilities, so the pivots round differently.
  Rng rng(seed + 1000);
  std::vector<double> margin(600 * 3);
  for (double& m : margin) m = 3.0 * rng.gen_float() - 1.5;
  testing_multi::softmax_stats(fx, margin, y);
  Search q{fx, iota_rows(600), all_features(fx)};
  q.full = true;
  q.s.lambda = 1e-9;
  const SplitCandidate tiny = q.run();
  q.s.lambda = 0.0;
  const SplitCandidate none = q.run();
  ASSERT_GT(tiny.gain, 0.0);
  EXPECT_EQ(none.feature, tiny.feature);
  EXPECT_EQ(none.split_bin, tiny.split_bin);
  EXPECT_EQ(none.missing_goes_left, tiny.missing_goes_left);
  EXPECT_NEAR(none.gain, tiny.gain, 1e-9 * tiny.gain);
}
INSTANTIATE_TEST_SUITE_P(Seeds, FullFormWithoutRidge, ::testing::Values(1, 2, 3, 4, 5, 6));

TEST(BestSplitMulti, FullFormNeedsThreeClassesAndEveryProbability) {
  // K = 2, or K = 3 with a short probability array: the switch changes nothing.
  MultiFixture two = testing_multi::three_class_fixture(300, 3, 9);
  two.K = 2;
  two.grad.resize(2 * 300);
  two.hess.resize(2 * 300);
  two.prob.assign(600, 0.5);
  MultiFixture short_prob = testing_multi::three_class_fixture(300, 3, 9);
  short_prob.prob.resize(3 * 300 - 1);
  for (const MultiFixture* fx : {&two, &short_prob}) {
    Search q{*fx, iota_rows(300), all_features(*fx)};
    const SplitCandidate diag = q.run();
    q.full = true;
    expect_same(q.run(), diag);
  }
  // With every probability the full form scores differently.
  const MultiFixture fx = testing_multi::three_class_fixture(300, 3, 9);
  Search q{fx, iota_rows(300), all_features(fx)};
  const double diag_gain = q.run().gain;
  q.full = true;
  EXPECT_NE(q.run().gain, diag_gain);
}

TEST(BestSplitMulti, AuditHalvesFollowTheRowHash) {
  std::vector<uint32_t> a, b;
  audit_halves(iota_rows(8), 0, 0, a, b);
  EXPECT_EQ(a, (std::vector<uint32_t>{0, 1, 4, 5, 7}));
  EXPECT_EQ(b, (std::vector<uint32_t>{2, 3, 6}));
  // Away from the root the depth enters the mix: the halves of depth 3 and seed 0x1234,
  // restated from the hash.
  const std::vector<uint32_t> rows = {9, 2, 40, 17, 33, 5, 28, 61, 12, 50, 3, 44};
  std::vector<uint32_t> want_a, want_b;
  const uint64_t mix = (uint64_t{3} * 0xbf58476d1ce4e5b9ULL) ^ uint64_t{0x1234};
  for (const uint32_t r : rows) {
    const uint64_t x = (uint64_t{r} * 0xd6e8fd9d50d51735ULL) ^ mix;
    const uint64_t y = (x ^ (x >> 33)) * 0xff51afd7ed558ccdULL;
    ((y ^ (y >> 33)) % 2 == 0 ? want_a : want_b).push_back(r);
  }
  audit_halves(rows, 3, 0x1234, a, b);
  EXPECT_EQ(a, want_a);
  EXPECT_EQ(b, want_b);
  ASSERT_FALSE(want_a.empty() || want_b.empty());
}

struct AuditCase {
  const char* name;
  std::size_t rows;
  double pessimism;
  double weight;  // 0: no audit
};

class SplitAudit : public ::testing::TestWithParam<AuditCase> {};

TEST_P(SplitAudit, BlendsTheHeldOutGainWithTheWeight) {
  const AuditCase& p = GetParam();
  MultiFixture fx = testing_multi::three_class_fixture(400, 3, 21);
  fx.binned.split_pessimism = p.pessimism;
  // Noise in the labels of the first rows makes the held-out gains differ from the fitted one.
  Search q{fx, iota_rows(p.rows), all_features(fx)};
  q.s.min_child_weight = 1e-10;
  const SplitCandidate got = q.run();

  // The unaudited best: every feature's scan, the first strictly greater kept.
  const std::size_t n = fx.binned.n_rows;
  const std::vector<double> G = testing_multi::class_sums(fx.grad, 3, q.rows, n);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, 3, q.rows, n);
  const std::vector<double> d = diagonal_direction(G, H, q.s.lambda);
  const MultiNodeStats node{G, H, d, false, {}, {}, 0.0};
  MultiWorkspace ws = new_multi_workspace(3, widest(fx.binned), false);
  SplitCandidate plain = no_split_candidate(0);
  for (const std::size_t f : q.features) {
    SplitCandidate c = scan_feature_multi_output(f, fx.data(), q.rows, node, q.s, 0, ws);
    if (c.gain > plain.gain) plain = c;
  }
  ASSERT_GT(plain.gain, 0.0);
  if (p.weight == 0.0) {
    EXPECT_EQ(got.gain, plain.gain);
    return;
  }
  std::vector<uint32_t> a, b;
  audit_halves(q.rows, 0, 0, a, b);
  const auto ga = testing_multi::class_sums(fx.grad, 3, a, n),
             ha = testing_multi::class_sums(fx.hess, 3, a, n);
  const auto gb = testing_multi::class_sums(fx.grad, 3, b, n),
             hb = testing_multi::class_sums(fx.hess, 3, b, n);
  const double held =
      honest_split_gain_multi_output(plain, fx.data(), a, b, ga, ha, gb, hb, 1.0, 1e-10) +
      honest_split_gain_multi_output(plain, fx.data(), b, a, gb, hb, ga, ha, 1.0, 1e-10);
  EXPECT_EQ(got.feature, plain.feature);
  EXPECT_NEAR(got.gain, std::min(plain.gain, p.weight * held + (1 - p.weight) * plain.gain), 1e-12);
  EXPECT_LE(got.gain, plain.gain);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitAudit,
                         ::testing::Values(AuditCase{"rows95", 95, 0.1, 0.0},
                                           AuditCase{"rows96", 96, 0.1, 0.24},
                                           AuditCase{"weight_cap", 300, 0.2, 0.28},
                                           AuditCase{"off", 300, 0.0, 0.0}),
                         testing_multi::CaseName());

TEST(BestSplitMulti, AuditWithZeroHeldOutGainKeeps72Percent) {
  // Gradients that ignore the feature give held-out gains of 0 (lambda tiny); a negative gamma
  // makes the fitted gain positive. The audit then leaves 0.72 of it (w = 0.28).
  MultiFixture fx;
  std::vector<Column> cols(1, Column{{}, 4});
  for (uint16_t r = 0; r < 200; ++r) cols[0].codes.push_back(r % 4);
  fx.binned = testing_grow::make_binned(cols);
  fx.binned.split_pessimism = 1.0;
  fx.K = 2;
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t r = 0; r < 200; ++r) fx.grad.push_back(k == 0 ? 1.0 : -1.0);
  }
  fx.hess.assign(400, 1.0);
  Search q{fx, iota_rows(200), {0}};
  q.s.lambda = 1e-12;
  q.s.gamma = -1.0;
  const SplitCandidate c = q.run();
  const std::vector<double> G = {200, -200}, H = {200, 200};
  const std::vector<double> d = diagonal_direction(G, H, q.s.lambda);
  const MultiNodeStats node{G, H, d, false, {}, {}, 0.0};
  MultiWorkspace ws = new_multi_workspace(2, 4, false);
  const SplitCandidate plain = scan_feature_multi_output(0, fx.data(), q.rows, node, q.s, 0, ws);
  ASSERT_GT(plain.gain, 0.0);
  EXPECT_NEAR(c.gain, 0.72 * plain.gain, 1e-9);
}

// Three categorical features of 3 levels; b2 is an exact copy of b1.
MultiFixture pair_fixture(std::size_t n) {
  Rng rng(77);
  std::vector<Column> cols(3, Column{{}, 4, true});
  std::vector<int> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t a = static_cast<uint16_t>(rng.gen_range(0, 3));
    const uint16_t b = static_cast<uint16_t>(rng.gen_range(0, 3));
    cols[0].codes.push_back(a);
    cols[1].codes.push_back(b);
    cols[2].codes.push_back(b);
    y[r] = (a == b) ? 0 : (a + b) % 2 == 0 ? 1 : 2;
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 3;
  testing_multi::softmax_stats(fx, std::vector<double>(n * 3, 0.0), y);
  return fx;
}

TEST(BestSplitMulti, PairOfEqualGainDoesNotReplaceTheOrdinarySplit) {
  // The pair of b1 with its copy b2 has the cells of b1 alone: its best gain equals b1's own.
  const MultiFixture fx = pair_fixture(600);
  Search q{fx, iota_rows(600), {1, 2}};
  q.pair.enabled = true;
  q.pair.min_node_rows = 10;
  q.pair.gain_margin = 0.5;
  const SplitCandidate ordinary = q.run();
  ASSERT_FALSE(ordinary.is_cat_pair);
  const std::size_t n = fx.binned.n_rows;
  const std::vector<double> G = testing_multi::class_sums(fx.grad, 3, q.rows, n);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, 3, q.rows, n);
  const std::vector<double> d = diagonal_direction(G, H, 1.0);
  const CatPairNode node{q.rows, q.features, G, H, {}, {}, 0.0, d};
  const SplitCandidate pair = cat_pair_split_multi_output(
      fx.data(), node, CatPairGainSettings{1.0, 0.0, 1e-10, 0.0, 0.0}, false, 0, -kInf, q.pair);
  ASSERT_TRUE(pair.is_cat_pair);
  EXPECT_EQ(pair.gain, ordinary.gain);
  // With the informative a in the list the pair (a, b1) wins outright.
  q.features = {0, 1, 2};
  const SplitCandidate c = q.run();
  ASSERT_TRUE(c.is_cat_pair);
  // The pairs with b1 and with its later copy b2 tie: the one with b1 is kept.
  EXPECT_TRUE(c.feature == 1 || c.cat_pair_feat2 == 1);
  EXPECT_NE(c.feature, 2u);
  EXPECT_NE(c.cat_pair_feat2, 2);
}

// 200 features x 1000 rows: the pool scans the features; copies of the strongest feature at
// list positions 40 and 160 must resolve to position 40 on any thread count.
// The node search hands cat_smooth to the pair search as the prior weight of its level order:
// with hessian sums that differ much between levels, 30 orders them otherwise than 0 or 1 would.
TEST(BestSplitMulti, PairLevelOrderTakesCatSmoothAsPriorWeight) {
  MultiFixture fx = testing_multi::five_levels(true);
  testing_multi::spread_level_hessians(fx, 0.02);
  const std::vector<uint32_t> rows = iota_rows(500);
  const std::vector<double> G = testing_multi::class_sums(fx.grad, 3, rows, 500);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, 3, rows, 500);
  MultiSearchSettings s;
  s.cat_smooth = 30.0;
  CatPairConfig pair;
  pair.enabled = true;
  pair.min_node_rows = 10;
  pair.gain_margin = 1.0;
  MultiWorkspace ws = new_multi_workspace(3, 7, false);
  const SplitCandidate c = best_split_multi_output(fx.data(), rows, std::vector<std::size_t>{0, 1},
                                                   G, H, s, ws, 0, false, pair, 0);
  ASSERT_TRUE(c.is_cat_pair);
  const std::vector<double> d = diagonal_direction(G, H, 1.0);
  const std::vector<std::size_t> order = testing_multi::five_level_order(fx, d, 30.0);
  ASSERT_NE(order, testing_multi::five_level_order(fx, d, 0.0));
  ASSERT_NE(order, testing_multi::five_level_order(fx, d, 1.0));
  const std::vector<uint8_t>& map = testing_multi::five_level_map(c);
  const uint8_t expected[5] = {0, 1, 3, 4, 6};
  for (std::size_t l = 0; l < 5; ++l) EXPECT_EQ(map.at(order[l]), expected[l]) << l;
}

// In both forms: the scan the pool shares out by features gives the candidate of the serial scan,
// on any thread count (one thread scans serially).
class ParallelScan : public ::testing::TestWithParam<bool> {};

TEST_P(ParallelScan, EqualsTheSerialScanOnAnyThreadCount) {
  const bool full = GetParam();
  const std::size_t n = 1000, nf = 200;
  Rng rng(5);
  std::vector<Column> cols(nf);
  std::vector<int> y(n);
  for (std::size_t r = 0; r < n; ++r) y[r] = static_cast<int>(rng.gen_range(0, 3));
  for (std::size_t f = 0; f < nf; ++f) {
    cols[f].n_codes = f % 7 == 3 ? 9 : 16;
    cols[f].categorical = f % 7 == 3;
    for (std::size_t r = 0; r < n; ++r) {
      const bool missing = rng.gen_float() < 0.02;
      uint16_t v = static_cast<uint16_t>(rng.gen_range(0, f % 7 == 3 ? 8 : 16));
      if (f == 40 || f == 160) v = static_cast<uint16_t>(y[r] * 5 + rng.gen_range(0, 2));
      cols[f].codes.push_back(missing && f != 40 && f != 160 ? testing_grow::M : v);
    }
  }
  cols[160].codes = cols[40].codes;
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 3;
  testing_multi::softmax_stats(fx, std::vector<double>(n * 3, 0.0), y);
  Search q{fx, iota_rows(n), all_features(fx)};
  std::reverse(q.features.begin(), q.features.end());  // 160 now comes before 40
  q.s.random_strength = 0.0;
  q.full = full;

  // Serial reference: one workspace reused feature after feature, as the search's serial scan.
  const std::vector<double> G = testing_multi::class_sums(fx.grad, 3, q.rows, n);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, 3, q.rows, n);
  std::vector<double> P(3, 0.0), Q(9, 0.0), sa(9), sb(3);
  for (const uint32_t r : q.rows) {
    for (std::size_t k = 0; k < 3; ++k) {
      P[k] += fx.prob[r * 3 + k];
      for (std::size_t j = 0; j < 3; ++j) Q[k * 3 + j] += fx.prob[r * 3 + j] * fx.prob[r * 3 + k];
    }
  }
  const std::vector<double> d =
      full ? newton_direction(G, P, Q, 1.0) : diagonal_direction(G, H, 1.0);
  const double parent = full ? newton_gain_term(G, P, Q, 1.0, sa, sb) : 0.0;
  const MultiNodeStats node{G, H, d, full, P, Q, parent};
  MultiWorkspace ws = new_multi_workspace(3, widest(fx.binned), full);
  SplitCandidate serial = no_split_candidate(0);
  for (const std::size_t f : q.features) {
    SplitCandidate c = scan_feature_multi_output(f, fx.data(), q.rows, node, q.s, 0, ws);
    if (c.gain > serial.gain) serial = c;
  }
  EXPECT_EQ(serial.feature, 160u);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    const SplitCandidate c = with_pool(threads, [&] { return q.run(); });
    expect_same(c, serial);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ParallelScan, ::testing::Values(false, true));

}  // namespace
}  // namespace varnolt
