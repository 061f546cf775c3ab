// level_search_multi_test.cpp: the oblivious level search: its candidates, the hashed boundary,
// nodes that add nothing, the natural order limit and the plain level gain.
#include "multi/level_search_multi.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "multi/multi_fixture.hpp"
#include "multi/multi_gain.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::M;
using testing_multi::MultiFixture;

constexpr double kInf = std::numeric_limits<double>::infinity();

using Level = testing_multi::DiagonalLevel;

// One node's level search over a 20-level categorical feature of three classes against the
// order-by-order restatement: class values and scores smoothed with lambda towards the level's
// prior, the split-direction orders, the pessimism and audit shrinks (audit count: the order's
// length - 1). Over the seeds (three classes, then two) both a direction order and the score
// order win somewhere.
TEST(LevelSearchMulti, CategoryOrdersOfOneNodeMatchTheRestatement) {
  testing_multi::OrderWins wins;
  const std::vector<std::size_t> only_categorical = {0};
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    MultiFixture fx = testing_multi::category_mix_fixture(240, 20, seed <= 6 ? 3 : 2, seed);
    fx.binned.split_pessimism = 0.1;
    fx.binned.cat_audit_strength = 0.4;
    Level L(fx, {{0, 240}}, 5.0);
    L.level.features = only_categorical;
    const SplitCandidate c = L.search();
    testing_multi::CategoryScanRules rule;
    rule.lambda = 5.0;
    rule.w = 5.0;
    rule.pessimism = 0.1;
    rule.audit = 0.4;
    rule.level = true;
    wins.check(c, testing_multi::reference_category_scan(fx, 0, rule), seed);
  }
  wins.expect_both();
}

// Only the order along the level's negative gradient keeps the fixture's two clusters apart, the
// level direction being a class contrast like the fixed ones: the search finds that split, as
// the restatement does, so the direction list is built from the level's gradient totals.
TEST(LevelSearchMulti, NegativeGradientOrderFindsTheSplitNoOtherOrderFinds) {
  const MultiFixture fx = testing_multi::negative_gradient_fixture();
  const std::vector<double> contrast = testing_multi::class_two_contrast();
  Level L(fx, {{0, fx.binned.n_rows}});
  L.level.direction = contrast;
  const SplitCandidate c = L.search();
  testing_multi::CategoryScanRules rule;
  rule.w = 1.0;  // the level search smooths with lambda
  rule.level = true;
  rule.direction = contrast;
  const testing_multi::CategoryScanResult want =
      testing_multi::reference_category_scan(fx, 0, rule);
  ASSERT_EQ(want.order, 3);  // codes, scores, the contrast, then the negative gradient
  EXPECT_NEAR(c.gain, want.gain, 1e-12 * (1.0 + std::fabs(want.gain)));
  EXPECT_EQ(c.cat_left_mask, want.mask);
  EXPECT_TRUE(c.missing_goes_left);
}

TEST(LevelSearchMulti, FeaturesWithoutTwoBinsOrCategoriesGiveNoCandidate) {
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(
      {{{0, 0, 0, 0}, 1}, {{1, 1, M, 1}, 3, true}, {{M, M, M, M}, 5, true}});
  fx.K = 2;
  fx.grad = {1, -1, 1, -1, -1, 1, -1, 1};
  fx.hess.assign(8, 1.0);
  Level L(fx, {{0, 4}});
  EXPECT_EQ(L.search().gain, -kInf);
}

TEST(LevelSearchMulti, PlainLevelGainIsTheSumOfNodeNewtonGains) {
  const MultiFixture fx = testing_multi::three_class_fixture(300, 3, 8);
  Level L(fx, {{0, 120}, {120, 300}});
  L.level.gamma = 0.05;
  const SplitCandidate c = L.search();
  ASSERT_TRUE(std::isfinite(c.gain));
  EXPECT_NEAR(c.gain, L.plain_gain(c), 1e-9);
}

TEST(LevelSearchMulti, TwoCategoriesGiveOnePrefixAndNoMissingMeansMissingLeft) {
  // Categories 0 and 2 of a 4-bin feature, no missing rows: one prefix, both passes equal.
  MultiFixture fx;
  fx.binned = testing_grow::make_binned({{{0, 2, 0, 2, 0, 2}, 4, true}});
  fx.K = 2;
  fx.grad = {1, -1, 0.5, -1, 1, -0.5, -1, 1, -0.5, 1, -1, 0.5};
  fx.hess.assign(12, 1.0);
  Level L(fx, {{0, 6}});
  const SplitCandidate c = L.search();
  ASSERT_TRUE(c.is_cat);
  EXPECT_TRUE(c.missing_goes_left);
  EXPECT_EQ(__builtin_popcountll(c.cat_left_mask.at(0)), 1);
  EXPECT_NEAR(c.gain, L.plain_gain(c), 1e-12);
}

TEST(LevelSearchMulti, NodesBelowTheFloorAddNothing) {
  const MultiFixture fx = testing_multi::three_class_fixture(200, 2, 3);
  Level L(fx, {{0, 100}, {100, 100}, {100, 200}});  // an empty node in the middle
  const SplitCandidate c = L.search();
  EXPECT_NEAR(c.gain, L.plain_gain(c), 1e-9);
  // A floor no side reaches: every candidate scores exactly 0 and the first one stands.
  L.level.floor = 1e9;
  const SplitCandidate z = L.search();
  EXPECT_EQ(z.gain, 0.0);
  EXPECT_EQ(z.feature, 0u);
  EXPECT_EQ(z.split_bin, 0u);
  EXPECT_TRUE(z.missing_goes_left);
}

TEST(LevelSearchMulti, ExtraTreesBoundaryDependsOnlyOnFeatureBinsDepthAndSeed) {
  MultiFixture fx = testing_multi::three_class_fixture(300, 0, 2);
  Level L(fx, {{0, 300}});
  L.level.extra_trees = true;
  L.level.seed = 12345;
  L.level.depth = 2;
  L.level.floor = 0.0;
  const uint64_t h = ((0 + 2 + 12345ULL * 0x517CC1B727220A95ULL) * 0x9E3779B97F4A7C15ULL) >> 33;
  const SplitCandidate a = L.search();
  EXPECT_EQ(a.split_bin, h % 7);
  for (double& g : fx.grad) g = -g * 0.5;
  const SplitCandidate b = L.search();
  EXPECT_EQ(b.split_bin, a.split_bin);
}

// Two nodes in which codes 0..15 and 16..31 of a categorical feature pull class 0 opposite ways;
// summed over the level every category looks alike, so only the natural order finds the halves.
MultiFixture opposite_halves(uint16_t n_cats) {
  std::vector<Column> cols(1, Column{{}, static_cast<std::size_t>(n_cats + 1), true});
  std::vector<double> g0;
  Rng rng(6);
  for (int node = 0; node < 2; ++node) {
    for (uint16_t c = 0; c < n_cats; ++c) {
      for (int rep = 0; rep < 4; ++rep) {
        cols[0].codes.push_back(c);
        const double sign = (c < 16) == (node == 0) ? 1.0 : -1.0;
        g0.push_back(sign * (0.8 + 0.4 * rng.gen_float()));
      }
    }
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 2;
  fx.grad = g0;
  for (const double g : g0) fx.grad.push_back(-g);
  fx.hess.assign(fx.grad.size(), 1.0);
  return fx;
}

TEST(LevelSearchMulti, NaturalOrderOnlyUpTo32Categories) {
  const uint64_t halves = 0xFFFF;  // codes 0..15 left
  const MultiFixture with32 = opposite_halves(32);
  Level a(with32, {{0, 128}, {128, 256}});
  const SplitCandidate ca = a.search();
  ASSERT_TRUE(ca.is_cat);
  EXPECT_EQ(ca.cat_left_mask, std::vector<uint64_t>{halves});
  const MultiFixture with33 = opposite_halves(33);
  Level b(with33, {{0, 132}, {132, 264}});
  const SplitCandidate cb = b.search();
  ASSERT_TRUE(cb.is_cat);
  EXPECT_NE(cb.cat_left_mask, std::vector<uint64_t>{halves});
  EXPECT_LT(cb.gain, ca.gain);
}

// The full form's numeric level search against the plain walk: per node running sums bin by bin,
// two newton_gain_term calls per node side and missing direction, nodes below the floor left out,
// the penalties, acceptance when strictly better. Bit for bit, over levels whose nodes fill only
// some of many bins (a node's boundary after its empty bin has its predecessor's sides).
struct FullLevelCase {
  const char* name;
  std::size_t n_rows, n_nodes, n_bins, bin_step;
  double missing_rate, floor, split_pessimism, gain_penalty;
};

class FullFormLevelWalk : public ::testing::TestWithParam<FullLevelCase> {};

TEST_P(FullFormLevelWalk, SameBitsAsThePlainWalk) {
  const FullLevelCase& c = GetParam();
  constexpr std::size_t K = 3;
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    Rng rng(seed * 57);
    const std::size_t n = c.n_rows, nb = c.n_bins, nodes = c.n_nodes;
    std::vector<Column> cols(2);
    cols[0].n_codes = 2;
    cols[1].n_codes = nb;
    std::vector<int> y(n);
    std::vector<double> margin(n * K);
    const std::size_t slots = (nb + c.bin_step - 1) / c.bin_step;
    for (std::size_t r = 0; r < n; ++r) {
      cols[0].codes.push_back(static_cast<uint16_t>(r % 2));
      const bool missing = rng.gen_float() < c.missing_rate;
      cols[1].codes.push_back(missing ? M : static_cast<uint16_t>(rng.gen_range(0, slots) *
                                                                  c.bin_step));
      y[r] = static_cast<int>(rng.gen_range(0, K));
      for (std::size_t k = 0; k < K; ++k) margin[r * K + k] = 2.0 * rng.gen_float() - 1.0;
    }
    MultiFixture fx;
    fx.binned = testing_grow::make_binned(cols);
    fx.binned.split_pessimism = c.split_pessimism;
    fx.K = K;
    testing_multi::softmax_stats(fx, margin, y);
    // Rows in a shuffled buffer cut into uneven segments, one per node.
    std::vector<uint32_t> rows = testing_grow::iota_rows(n);
    for (std::size_t i = n; i > 1; --i) std::swap(rows[i - 1], rows[rng.gen_range(0, i)]);
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    for (std::size_t i = 0, at = 0; i < nodes; ++i) {
      const std::size_t end = i + 1 == nodes ? n : at + (n / nodes) + (i % 3) - 1;
      segments.emplace_back(at, end);
      at = end;
    }
    const double lambda = 0.6;
    std::vector<double> NG(nodes * K, 0.0), NH(nodes * K, 0.0), NP(nodes * K, 0.0),
        NQ(nodes * K * K, 0.0), T(nodes), tG(K, 0.0), tH(K, 0.0), sa(K * K), sb(K);
    // Per node and bin, summed in the node's row order as the search sums them.
    std::vector<double> hg(nodes * nb * K, 0.0), hh(hg), hp(hg), hq(nodes * nb * K * K, 0.0);
    std::vector<double> mg(nodes * K, 0.0), mh(mg), mp(mg), mq(nodes * K * K, 0.0);
    for (std::size_t i = 0; i < nodes; ++i) {
      for (std::size_t at = segments[i].first; at < segments[i].second; ++at) {
        const uint32_t r = rows[at];
        const uint16_t code = fx.binned.bin_indices[n + r];
        const bool miss = code == M;
        const std::size_t slot = miss ? i * K : (i * nb + code) * K;
        const double* pr = fx.prob.data() + r * K;
        for (std::size_t k = 0; k < K; ++k) {
          NG[i * K + k] += fx.grad[k * n + r];
          NH[i * K + k] += fx.hess[k * n + r];
          NP[i * K + k] += pr[k];
          (miss ? mg : hg)[slot + k] += fx.grad[k * n + r];
          (miss ? mh : hh)[slot + k] += fx.hess[k * n + r];
          (miss ? mp : hp)[slot + k] += pr[k];
          for (std::size_t j = 0; j < K; ++j) {
            NQ[(i * K + k) * K + j] += pr[k] * pr[j];
            (miss ? mq : hq)[(slot + k) * K + j] += pr[k] * pr[j];
          }
        }
      }
      T[i] = newton_gain_term(std::span<const double>(NG).subspan(i * K, K),
                              std::span<const double>(NP).subspan(i * K, K),
                              std::span<const double>(NQ).subspan(i * K * K, K * K), lambda, sa,
                              sb);
      for (std::size_t k = 0; k < K; ++k) {
        tG[k] += NG[i * K + k];
        tH[k] += NH[i * K + k];
      }
    }
    const std::vector<std::size_t> features = {1};
    ObliviousLevel level;
    level.binned = &fx.binned;
    level.features = features;
    level.segments = segments;
    level.rows = rows;
    level.n_classes = K;
    level.full_hessian = true;
    level.hess = fx.hess;
    level.node_G = NG;
    level.node_H = NH;
    level.node_P = NP;
    level.node_Q = NQ;
    level.parent_terms = T;
    level.total_G = tG;
    level.total_H = tH;
    const std::vector<double> dir = diagonal_direction(tG, tH, lambda);
    level.direction = dir;
    level.lambda = lambda;
    level.gamma = 0.002;
    level.floor = c.floor;
    level.gain_penalty = c.gain_penalty;
    const SplitCandidate got = best_level_split_multi_output(level, fx.grad, fx.prob);

    const double pen1 = count_penalty(c.split_pessimism, (nb - 1) * 2);
    std::vector<double> cg(nodes * K, 0.0), ch(cg), cp(cg), cq(nodes * K * K, 0.0);
    testing_multi::CandidateSides sides(K);
    auto& [gl, hl, gr, hr, pl, pr, ql, qr] = sides;
    double best = -kInf;
    std::size_t best_bin = 0;
    bool best_left = true;
    for (std::size_t b = 0; b + 1 < nb; ++b) {
      for (std::size_t i = 0; i < nodes; ++i) {
        for (std::size_t k = 0; k < K; ++k) {
          cg[i * K + k] += hg[(i * nb + b) * K + k];
          ch[i * K + k] += hh[(i * nb + b) * K + k];
          cp[i * K + k] += hp[(i * nb + b) * K + k];
        }
        for (std::size_t j = 0; j < K * K; ++j) cq[i * K * K + j] += hq[(i * nb + b) * K * K + j];
      }
      for (const bool ml : {true, false}) {
        double total = 0.0;
        for (std::size_t i = 0; i < nodes; ++i) {
          const std::size_t v = i * K, m = i * K * K;
          sides.form(K, ml, {cg.data() + v, ch.data() + v, cp.data() + v, cq.data() + m},
                     {mg.data() + v, mh.data() + v, mp.data() + v, mq.data() + m},
                     {NG.data() + v, NH.data() + v, NP.data() + v, NQ.data() + m});
          const double hls = class_sum(hl.data(), K), hrs = class_sum(hr.data(), K);
          if (c.floor > hls || c.floor > hrs) continue;
          double g = 0.5 * (newton_gain_term(gl, pl, ql, lambda, sa, sb) +
                                newton_gain_term(gr, pr, qr, lambda, sa, sb) - T[i]) -
                     level.gamma;
          if (c.gain_penalty > 0.0) {
            g -= 0.5 * c.gain_penalty *
                 variance_penalty_sum(hl.data(), hr.data(), NH.data() + i * K, K, lambda);
          }
          if (c.split_pessimism > 0.0 && positive_finite(g)) {
            g = shrink_gain(g, hls, hrs, lambda, pen1, 1.0);
          }
          total += g;
        }
        if (total > best) {
          best = total;
          best_bin = b;
          best_left = ml;
        }
      }
    }
    ASSERT_TRUE(std::isfinite(best)) << seed;
    EXPECT_EQ(std::bit_cast<uint64_t>(got.gain), std::bit_cast<uint64_t>(best)) << seed;
    EXPECT_EQ(got.split_bin, best_bin) << seed;
    EXPECT_EQ(got.missing_goes_left, best_left) << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullFormLevelWalk,
    ::testing::Values(FullLevelCase{"one_node_every_bin", 200, 1, 10, 1, 0.0, 1e-10, 0.0, 0.0},
                      FullLevelCase{"many_nodes_sparse_bins", 240, 16, 100, 3, 0.0, 1e-10, 0.0,
                                    0.0},
                      FullLevelCase{"sparse_missing_floor_penalties", 300, 8, 64, 2, 0.1, 0.5, 0.3,
                                    0.05}),
    testing_multi::CaseName());

}  // namespace
}  // namespace varnolt
