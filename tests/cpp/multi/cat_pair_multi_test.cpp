// cat_pair_multi_test.cpp: the multi-output categorical-pair split: its gate, threshold, the
// exhaustive and bucketed cell searches, the bucket maps and the level order.
#include "multi/cat_pair_multi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "multi/multi_fixture.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::M;
using testing_multi::MultiFixture;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two categorical features of `ba` and `bb` bins (every code present), three classes whose label
// is a function of both codes, so that the pair explains more than either feature alone.
MultiFixture pair_data(std::size_t n, uint16_t ba, uint16_t bb, uint64_t seed = 3) {
  Rng rng(seed);
  std::vector<Column> cols = {Column{{}, ba, true}, Column{{}, bb, true}};
  std::vector<int> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t a = static_cast<uint16_t>(r % ba);
    const uint16_t b = static_cast<uint16_t>(rng.gen_range(0, bb));
    cols[0].codes.push_back(a);
    cols[1].codes.push_back(b);
    // A checkerboard for class 0; the other cells split by which code is larger.
    y[r] = ((a + b) % 2 == 0) ? 0 : (a > b ? 1 : 2);
    if (rng.gen_float() < 0.1) y[r] = static_cast<int>(rng.gen_range(0, 3));
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 3;
  testing_multi::softmax_stats(fx, std::vector<double>(n * 3, 0.0), y);
  return fx;
}

struct PairRun {
  PairRun(const MultiFixture& f, std::vector<std::size_t> feats)
      : fx(f), rows(testing_grow::iota_rows(f.binned.n_rows)), features(std::move(feats)) {
    config.enabled = true;
    config.min_node_rows = 10;
    config.top_k = 4;
  }
  const MultiFixture& fx;
  std::vector<uint32_t> rows;
  std::vector<std::size_t> features;
  CatPairConfig config;
  CatPairGainSettings s{1.0, 0.0, 1e-10, 0.0, 0.0};
  std::size_t depth = 0;
  double best_gain = -kInf;
  bool coupled = false;
  std::function<std::vector<double>(const std::vector<double>&, const std::vector<double>&)>
      direction = [](const std::vector<double>& G, const std::vector<double>& H) {
        return diagonal_direction(G, H, 1.0);
      };

  SplitCandidate run() const {
    const std::size_t n = fx.binned.n_rows, K = fx.K;
    const std::vector<double> G = testing_multi::class_sums(fx.grad, K, rows, n);
    const std::vector<double> H = testing_multi::class_sums(fx.hess, K, rows, n);
    std::vector<double> P(K, 0.0), Q(K * K, 0.0);
    for (const uint32_t r : rows) {
      for (std::size_t k = 0; k < K; ++k) {
        P[k] += fx.prob[r * K + k];
        for (std::size_t j = 0; j < K; ++j) Q[k * K + j] += fx.prob[r * K + j] * fx.prob[r * K + k];
      }
    }
    std::vector<double> sa(K * K), sb(K);
    const double T = newton_gain_term(G, P, Q, s.lambda, sa, sb);
    const std::vector<double> d = direction(G, H);
    const CatPairNode node{rows, features, G, H, P, Q, T, d};
    return cat_pair_split_multi_output(fx.data(), node, s, coupled, depth, best_gain, config);
  }
};

struct GateCase {
  const char* name;
  std::function<void(PairRun&)> change;
  bool searched;
};

class CatPairGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(CatPairGate, OnlyQualifyingNodesAreSearched) {
  MultiFixture fx = pair_data(200, 3, 3);
  PairRun run(fx, {0, 1});
  run.config.max_node_depth = 2;
  run.config.min_node_rows = 200;
  run.depth = 2;
  GetParam().change(run);
  const SplitCandidate c = run.run();
  EXPECT_EQ(c.is_cat_pair, GetParam().searched);
  EXPECT_EQ(std::isfinite(c.gain), GetParam().searched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatPairGate,
    ::testing::Values(GateCase{"at_the_limits", [](PairRun&) {}, true},
                      GateCase{"disabled", [](PairRun& r) { r.config.enabled = false; }, false},
                      GateCase{"too_deep", [](PairRun& r) { r.depth = 3; }, false},
                      GateCase{"too_few_rows", [](PairRun& r) { r.rows.pop_back(); }, false},
                      GateCase{"one_categorical", [](PairRun& r) { r.features = {0}; }, false},
                      GateCase{"no_buckets", [](PairRun& r) { r.config.k_buckets = 0; }, false},
                      GateCase{"grid_beyond_64_cells", [](PairRun& r) { r.config.k_buckets = 9; },
                               false}),
    testing_multi::CaseName());

TEST(CatPairMulti, OneClassIsNeverSearched) {
  MultiFixture fx = pair_data(200, 3, 3);
  fx.K = 1;
  fx.grad.resize(200);
  fx.hess.resize(200);
  fx.prob.assign(200, 1.0);
  PairRun run(fx, {0, 1});
  EXPECT_EQ(run.run().gain, -kInf);
}

TEST(CatPairMulti, FeatureWithOnePresentLevelIsNotRanked) {
  MultiFixture fx = pair_data(200, 3, 3);
  std::fill(fx.binned.bin_indices.begin() + 200, fx.binned.bin_indices.end(), uint16_t{1});
  PairRun run(fx, {0, 1});
  EXPECT_EQ(run.run().gain, -kInf);
}

TEST(CatPairMulti, ThresholdIsBestGainTimesMarginAndStrict) {
  const MultiFixture fx = pair_data(300, 3, 4);
  PairRun run(fx, {0, 1});
  const double g = run.run().gain;
  ASSERT_TRUE(std::isfinite(g) && g > 0.0);
  run.config.gain_margin = 1.0;
  run.best_gain = g;  // threshold exactly g: refused
  EXPECT_EQ(run.run().gain, -kInf);
  run.config.gain_margin = 1.05;
  run.best_gain = g / 1.05 * 0.999;
  EXPECT_EQ(run.run().gain, g);
  // A best gain that is not positive and finite leaves the threshold at 0.
  for (const double b : {-0.5, -kInf, kInf, kNaN, 0.0}) {
    run.best_gain = b;
    EXPECT_EQ(run.run().gain, g) << b;
  }
}

// Along the direction e1 - e2 the class-0 cells sit between the class-1 and the class-2 cells, so
// no prefix of the cell order isolates them: only the exhaustive search finds that partition.
TEST(CatPairMulti, TwelveRawCellsRunTheExhaustiveSearchFifteenOnlyTheBucketed) {
  const std::vector<double> dir = {0.0, 1 / std::sqrt(2.0), -1 / std::sqrt(2.0)};
  const auto fixed = [&](const std::vector<double>&, const std::vector<double>&) { return dir; };
  const MultiFixture small = pair_data(400, 3, 4);
  PairRun small_run(small, {0, 1});
  small_run.direction = fixed;
  const SplitCandidate a = small_run.run();
  ASSERT_TRUE(a.is_cat_pair);
  // Exhaustive results come first and keep ties: identity maps, k = the second feature's bins.
  const bool first_is_0 = a.feature == 0;
  EXPECT_EQ(a.k_buckets, first_is_0 ? 4 : 3);
  EXPECT_EQ(a.bucket_map_a.size(), first_is_0 ? 3u : 4u);
  for (std::size_t i = 0; i < a.bucket_map_a.size(); ++i) EXPECT_EQ(a.bucket_map_a[i], i);
  for (std::size_t i = 0; i < a.bucket_map_b.size(); ++i) EXPECT_EQ(a.bucket_map_b[i], i);
  // Every row routes by its raw cell.
  for (uint32_t r = 0; r < 400; ++r) {
    const uint16_t ca = small.binned.bin_indices[a.feature * 400 + r];
    const uint16_t cb = small.binned.bin_indices[a.cat_pair_feat2 * 400 + r];
    EXPECT_EQ(candidate_goes_left(a, small.binned, r),
              ((a.cell_mask >> (ca * a.k_buckets + cb)) & 1) != 0);
  }
  const MultiFixture large = pair_data(400, 3, 5);
  PairRun large_run(large, {0, 1});
  large_run.direction = fixed;
  const SplitCandidate b = large_run.run();
  ASSERT_TRUE(b.is_cat_pair);
  EXPECT_EQ(b.k_buckets, 8);
}

TEST(CatPairMulti, FullHessianFormScoresWithTheProbabilities) {
  const MultiFixture fx = pair_data(400, 3, 4);
  PairRun run(fx, {0, 1});
  const SplitCandidate diag = run.run();
  run.coupled = true;
  const SplitCandidate full = run.run();
  ASSERT_TRUE(full.is_cat_pair);
  EXPECT_NE(full.gain, diag.gain);
  // Probabilities shorter than n x K: the diagonal form whatever the flag.
  MultiFixture short_prob = fx;
  short_prob.prob.pop_back();
  PairRun run2(short_prob, {0, 1});
  run2.coupled = true;
  EXPECT_EQ(run2.run().gain, diag.gain);
}

TEST(CatPairMulti, PairWithoutRowsPresentInBothFeaturesIsSkipped) {
  // Feature 0 is present on the first half of the rows only, feature 1 on the second half.
  MultiFixture fx = pair_data(200, 4, 4);
  for (std::size_t r = 0; r < 200; ++r) {
    fx.binned.bin_indices[(r < 100 ? 200 : 0) + r] = M;
  }
  PairRun run(fx, {0, 1});
  EXPECT_EQ(run.run().gain, -kInf);
}

// The level order: score(c) = (sum_k dir_k G_c,k + mu w_p) / (sum_k H_c,k + w_p), mu the node's
// projected mean gradient (no missing rows here). With w_p = 0 it is the projected mean gradient;
// with hessian sums that differ much between levels (level c's scaled by 0.002 (1 + 4c)^2), a prior
// weight of 30 reorders the levels. With lighter levels (scale 0.0005: hessian sums from about 0.03
// to 10) the denominators' prior weight orders them too: a weight of 1 there would not.
struct LevelOrderCase {
  const char* name;
  double w_p;
  double hess_scale;
};
class CatPairLevelOrder : public ::testing::TestWithParam<LevelOrderCase> {};

TEST_P(CatPairLevelOrder, SmoothedProjectedGradientFillsBuckets01346) {
  MultiFixture fx = testing_multi::five_levels();
  testing_multi::spread_level_hessians(fx, GetParam().hess_scale);
  PairRun run(fx, {0, 1});
  run.s.prior_weight = GetParam().w_p;
  const std::vector<double> dir = {0.8, -0.5, -0.3};
  run.direction = [&](const std::vector<double>&, const std::vector<double>&) { return dir; };
  const SplitCandidate c = run.run();
  ASSERT_TRUE(c.is_cat_pair);
  ASSERT_EQ(c.k_buckets, 8);
  const std::vector<std::size_t> order = testing_multi::five_level_order(fx, dir, GetParam().w_p);
  if (GetParam().w_p > 0.0) {
    ASSERT_NE(order, testing_multi::five_level_order(fx, dir, 0.0));
  }
  const std::vector<uint8_t>& map = testing_multi::five_level_map(c);
  ASSERT_EQ(map.size(), 6u);
  const uint8_t expected[5] = {0, 1, 3, 4, 6};
  for (std::size_t l = 0; l < 5; ++l) EXPECT_EQ(map[order[l]], expected[l]) << l;
  EXPECT_EQ(map[5], 0);  // absent level
}

INSTANTIATE_TEST_SUITE_P(Cases, CatPairLevelOrder,
                         ::testing::Values(LevelOrderCase{"no_prior_weight", 0.0, 0.2},
                                           LevelOrderCase{"prior_weight_30", 30.0, 0.002},
                                           LevelOrderCase{"prior_weight_30_light_levels", 30.0,
                                                          0.0005}),
                         testing_multi::CaseName());

TEST(CatPairMulti, EmptyDirectionKeepsLevelsInBinOrder) {
  const MultiFixture fx = testing_multi::five_levels();
  PairRun run(fx, {0, 1});
  run.direction = [](const std::vector<double>&, const std::vector<double>&) {
    return std::vector<double>{};
  };
  const SplitCandidate c = run.run();
  ASSERT_TRUE(c.is_cat_pair);
  EXPECT_EQ(testing_multi::five_level_map(c), (std::vector<uint8_t>{0, 1, 3, 4, 6, 0}));
}

}  // namespace
}  // namespace varnolt
