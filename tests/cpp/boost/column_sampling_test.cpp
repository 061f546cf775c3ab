// column_sampling_test.cpp: trees per round, kept counts, feature views, the diversity-weighted
// draw and the usage record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "boost/column_sampling.hpp"
#include "platform/numeric.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {
namespace {

// A quiet NaN, used to check that a NaN column fraction and a NaN usage entry are both handled.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lists the indices whose mask entry is set, in ascending order, so a mask can be compared against
// a plain vector of feature indices.
std::vector<uint32_t> allowed(const FeatureMask& mask) {
  std::vector<uint32_t> out;
  for (uint32_t f = 0; f < mask.size(); ++f) {
    if (mask[f]) out.push_back(f);
  }
  return out;
}

// One row of the trees-per-round table: the first six fields are copied into the model's cyclic
// options, and expected is what trees_per_round must return for n_features.
struct TreesCase {
  bool cyclic, adaptive, reuse;
  uint64_t per_round, cap, revisit, n_features, expected;
};
class TreesPerRound : public ::testing::TestWithParam<TreesCase> {};
// Read the rows against each other. With cyclic off the answer is 1. Cyclic over 10 features gives
// 4 with a cap of 4, and 10 with no cap or with a cap of 12. With 0 features it gives 1. Adaptive
// order with reuse gives 13, or 26 when revisit is 40. Without reuse, revisit 40 still gives 10.
// With 0 per round and a cap of 4 it gives 5.
INSTANTIATE_TEST_SUITE_P(
    Table, TreesPerRound,
    ::testing::Values(TreesCase{false, false, false, 0, 0, 0, 10, 1},
                      TreesCase{false, true, true, 3, 4, 0, 10, 3},
                      TreesCase{true, false, false, 1, 4, 0, 10, 4},
                      TreesCase{true, false, false, 1, 0, 0, 10, 10},
                      TreesCase{true, false, false, 1, 12, 0, 10, 10},
                      TreesCase{true, false, false, 1, 0, 0, 0, 1},
                      TreesCase{true, true, true, 3, 0, 0, 10, 13},
                      TreesCase{true, true, true, 3, 0, 40, 10, 26},
                      TreesCase{true, true, false, 3, 0, 40, 10, 10},
                      TreesCase{true, true, true, 0, 4, 0, 10, 5}));

TEST_P(TreesPerRound, Count) {
  const TreesCase& c = GetParam();
  VarnoltModel m;
  m.cyclic_features = c.cyclic;
  m.adaptive_cyclic_order = c.adaptive;
  m.cyclic_feature_reuse = c.reuse;
  m.n_trees_per_round = c.per_round;
  m.cyclic_max_features_per_round = c.cap;
  m.cyclic_revisit_trees = c.revisit;
  EXPECT_EQ(trees_per_round(m, c.n_features), c.expected);
}

// The product fraction x count is truncated, not rounded: 0.35 x 10 = 3.5 gives 3 and 0.99 x 10 =
// 9.9 gives 9. A result below 1 is raised to 1, as for 0.01, -2 and NaN. With zero features the
// count stays 0.
TEST(KeptFeatureCount, TruncateRaiseLower) {
  EXPECT_EQ(kept_feature_count(0.01, 10), 1u);
  EXPECT_EQ(kept_feature_count(0.35, 10), 3u);
  EXPECT_EQ(kept_feature_count(-2.0, 10), 1u);
  EXPECT_EQ(kept_feature_count(kNaN, 10), 1u);
  EXPECT_EQ(kept_feature_count(0.99, 10), 9u);
  EXPECT_EQ(kept_feature_count(0.5, 0), 0u);
}

// On a default model every feature is kept by both entry points. Comparing rng with a fresh stream
// on the same seed shows that neither call drew a random number.
TEST(DrawWeightedFeatures, AllFeaturesWithoutDrawAtFullRate) {
  VarnoltModel m;
  Rng rng(1), fresh(1);
  EXPECT_EQ(draw_weighted_features(m, rng, 6), FeatureMask(6, true));
  EXPECT_EQ(sample_tree_columns(m, rng, 6, 3, 0), FeatureMask(6, true));
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}

// The expected mask is built by shuffling 0..9 with a mirror stream on the same seed and keeping
// the first kept entries. That pins the uniform draw to exactly that shuffle followed by a prefix.
TEST(DrawWeightedFeatures, UniformDrawKeepsCountAndShuffleOrder) {
  VarnoltModel m;
  for (const auto& [c, kept] : {std::pair{0.01, 1u}, std::pair{0.35, 3u}, std::pair{-1.0, 1u},
                                std::pair{kNaN, 1u}}) {
    m.colsample_bytree = c;
    Rng rng(2), mirror(2);
    const FeatureMask mask = draw_weighted_features(m, rng, 10);
    std::vector<uint32_t> order(10);
    for (uint32_t i = 0; i < 10; ++i) order[i] = i;
    shuffle(mirror, order);
    FeatureMask expected(10, false);
    for (unsigned i = 0; i < kept; ++i) expected[order[i]] = true;
    EXPECT_EQ(mask, expected) << c;
  }
}

// Two usage values for five features means the penalty is ignored. Unlike the default case above,
// this path still draws from the stream.
TEST(DrawWeightedFeatures, PenaltyWithWrongUsageLengthIsUniform) {
  VarnoltModel m;
  m.diversity_penalty = 1.0;
  m.feature_usage_ema = {1.0, 2.0};  // not one per feature
  Rng rng(3), fresh(3);
  EXPECT_EQ(draw_weighted_features(m, rng, 5), FeatureMask(5, true));
  EXPECT_NE(rng.next_u64(), fresh.next_u64());  // the shuffle still advanced the stream
}

// Here colsample 0.5 keeps 2 of the 4 features. Features 0 and 1 carry usage 1 and the penalty is
// 8, so their relative weight is e^-8, about 3.4e-4.
TEST(DrawWeightedFeatures, PenaltySteersAwayFromUsedFeatures) {
  VarnoltModel m;
  m.colsample_bytree = 0.5;
  m.diversity_penalty = 8.0;
  m.feature_usage_ema = {1.0, 1.0, 0.0, 0.0};
  Rng rng(4);
  int used_picked = 0;
  const int trials = 2000;
  for (int t = 0; t < trials; ++t) {
    const FeatureMask mask = draw_weighted_features(m, rng, 4);
    ASSERT_EQ(allowed(mask).size(), 2u);
    used_picked += mask[0] + mask[1];
  }
  // Weight ratio e^-8: a used feature displaces a fresh one in well under 1 % of the draws.
  EXPECT_LT(used_picked, trials / 100);
  // Same seed, same mask.
  Rng a(5), b(5);
  // Two streams on the same seed must give identical masks, so the weighted draw depends only on
  // the stream.
  EXPECT_EQ(draw_weighted_features(m, a, 4), draw_weighted_features(m, b, 4));
}

// Here 0.25 x 4 keeps exactly one feature. A penalty of 1e-9 makes the usage values 0, 5 and 1
// almost irrelevant.
TEST(DrawWeightedFeatures, SmallPenaltyIsNearlyUniformAndDrawsOneFloatPerFeature) {
  VarnoltModel m;
  m.colsample_bytree = 0.25;
  m.diversity_penalty = 1e-9;
  m.feature_usage_ema = {0.0, 5.0, kNaN, 1.0};
  Rng rng(6);
  std::vector<int> counts(4, 0);
  for (int t = 0; t < 4000; ++t) {
    const auto f = allowed(draw_weighted_features(m, rng, 4));
    ASSERT_EQ(f.size(), 1u);
    ++counts[f[0]];
  }
  // A NaN usage gives a NaN key, which sorts last: the other three share the draws evenly.
  EXPECT_EQ(counts[2], 0);
  // Each of the three eligible features expects about 1333 of the 4000 picks, within 150.
  for (int f : {0, 1, 3}) EXPECT_NEAR(counts[f], 4000.0 / 3.0, 150) << f;
  // After one draw, stream a must sit where b sits after four gen_float calls, one for each of the
  // 4 features.
  Rng a(7), b(7);
  draw_weighted_features(m, a, 4);
  for (int i = 0; i < 4; ++i) b.gen_float();
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

// Builds a model whose feature_view_groups gives a group per feature. In these tests group 0 marks
// the features kept in every view.
VarnoltModel views(std::vector<uint32_t> groups, double colsample = 1.0, uint64_t per_round = 1) {
  VarnoltModel m;
  m.feature_view_groups = std::move(groups);
  m.colsample_bytree = colsample;
  m.n_trees_per_round = per_round;
  return m;
}

// Groups {0, 1, 1, 2, 2} make feature 0 shared, view 1 features 1 and 2, and view 2 features 3 and
// 4. With one tree per round, round 0 uses view 1, round 1 uses view 2 and round 2 returns to view
// 1.
TEST(FeatureViews, RoundsWalkThroughViews) {
  const VarnoltModel m = views({0, 1, 1, 2, 2});
  Rng rng(8);
  EXPECT_EQ(allowed(sample_tree_columns(m, rng, 5, 0, 0)), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(allowed(sample_tree_columns(m, rng, 5, 1, 0)), (std::vector<uint32_t>{0, 3, 4}));
  EXPECT_EQ(allowed(sample_tree_columns(m, rng, 5, 2, 0)), (std::vector<uint32_t>{0, 1, 2}));
  // The option itself (2 trees per round) sets the stride: round 0 tree 1 is view 2.
  const VarnoltModel two = views({0, 1, 1, 2, 2}, 1.0, 2);
  EXPECT_EQ(allowed(sample_tree_columns(two, rng, 5, 0, 1)), (std::vector<uint32_t>{0, 3, 4}));
  EXPECT_EQ(allowed(sample_tree_columns(two, rng, 5, 1, 0)), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(FeatureViews, InconsistentViewsFallBackToPlainDraw) {
  Rng rng(9);
  // No shared feature, wrong length, all shared, empty chosen view.
  EXPECT_EQ(sample_tree_columns(views({1, 1, 2, 2}), rng, 4, 0, 0), FeatureMask(4, true));
  EXPECT_EQ(sample_tree_columns(views({0, 1, 2}), rng, 4, 0, 0), FeatureMask(4, true));
  EXPECT_EQ(sample_tree_columns(views({0, 0, 0}), rng, 3, 0, 0), FeatureMask(3, true));
  EXPECT_EQ(sample_tree_columns(views({0, 2, 2}), rng, 3, 0, 0), FeatureMask(3, true));
  // With groups {0, 2, 2, 3}, round 1 lands on view 2, which is features 1 and 2. A missing view
  // number only falls back when the chosen view itself is empty, as in the previous line.
  EXPECT_EQ(allowed(sample_tree_columns(views({0, 2, 2, 3}), rng, 4, 1, 0)),
            (std::vector<uint32_t>{0, 1, 2}));
  // Zero features give an empty mask, not a fallback.
  EXPECT_TRUE(sample_tree_columns(views({}), rng, 0, 0, 0).empty());
}

// With colsample 0.2 the candidates are feature 0 plus view 1, and one of them is kept. The result
// must still hold feature 0 and exactly one view feature.
TEST(FeatureViews, SubsampleAlwaysKeepsSharedAndViewFeature) {
  const VarnoltModel m = views({0, 1, 1, 2, 2}, 0.2);
  int shared_added = 0, view_added = 0;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    Rng rng(seed), mirror(seed);
    const auto f = allowed(sample_tree_columns(m, rng, 5, 0, 0));  // candidates 0, 1, 2; k = 1
    ASSERT_EQ(f.size(), 2u);
    ASSERT_EQ(f[0], 0u);
    ASSERT_TRUE(f[1] == 1 || f[1] == 2);
    // Mirror: shuffle the candidates, keep one, then the draw that completes the mask.
    std::vector<uint32_t> cand = {0, 1, 2};
    shuffle(mirror, cand);
    // If the shuffle kept the shared feature, a gen_range(0, 2) picks which view feature completes
    // the mask. Otherwise the kept view feature stands and a gen_range(0, 1) is still drawn. In
    // both branches the stream advances alike, which the next_u64 check confirms.
    if (cand[0] == 0) {
      ++view_added;
      EXPECT_EQ(f[1], 1 + mirror.gen_range(0, 2));
    } else {
      ++shared_added;
      EXPECT_EQ(f[1], cand[0]);
      EXPECT_EQ(mirror.gen_range(0, 1), 0u);
    }
    EXPECT_EQ(rng.next_u64(), mirror.next_u64());
  }
  // Across 200 seeds both branches must occur, so each is actually exercised.
  EXPECT_GT(shared_added, 0);
  EXPECT_GT(view_added, 0);
}

// Builds a tree with only its split feature list set; kLeafFeature entries mark leaves.
DecisionTree tree_splitting_on(std::vector<uint32_t> features) {
  DecisionTree t;
  t.split_features = std::move(features);
  return t;
}

// Decay 0.5 over three trees weights them 0.125, 0.25 and 0.5, oldest first. Feature 0 appears in
// every tree, so 0.125 + 0.25 + 0.5 = 0.875. The double split in tree 2 counts once. Feature 1 is
// only in the last tree, giving 0.5. Feature 7 lies outside the 3 features and is ignored.
TEST(FeatureUsage, GeometricDecayOncePerTree) {
  VarnoltModel m;
  m.diversity_penalty = 1.0;
  m.diversity_decay = 0.5;
  m.trees = {tree_splitting_on({0, kLeafFeature, kLeafFeature}),
             tree_splitting_on({0, 0, kLeafFeature, kLeafFeature, 7}),  // 7: beyond the features
             tree_splitting_on({1, 0, kLeafFeature, kLeafFeature, kLeafFeature})};
  m.feature_usage_ema = {9.0};  // replaced whole
  update_feature_usage_ema(m, 3);
  ASSERT_EQ(m.feature_usage_ema.size(), 3u);
  EXPECT_DOUBLE_EQ(m.feature_usage_ema[0], 0.875);
  EXPECT_DOUBLE_EQ(m.feature_usage_ema[1], 0.5);
  EXPECT_DOUBLE_EQ(m.feature_usage_ema[2], 0.0);
}

TEST(FeatureUsage, EdgeSettings) {
  VarnoltModel m;
  m.trees = {tree_splitting_on({0}), tree_splitting_on({1})};
  m.feature_usage_ema = {4.0, 4.0};
  update_feature_usage_ema(m, 2);  // penalty 0: untouched
  EXPECT_EQ(m.feature_usage_ema, (std::vector<double>{4.0, 4.0}));
  m.diversity_penalty = 1.0;
  m.diversity_decay = 0.0;  // never divided: every tree adds (1 - 0) * 0^1 = 0
  update_feature_usage_ema(m, 2);
  EXPECT_EQ(m.feature_usage_ema, (std::vector<double>{0.0, 0.0}));
  m.trees.resize(1);  // one tree: weight (1 - 0) * 0^0 = 1
  update_feature_usage_ema(m, 2);
  EXPECT_EQ(m.feature_usage_ema, (std::vector<double>{1.0, 0.0}));
  m.trees.clear();
  // With no trees the vector is still resized to the feature count and filled with zeros.
  update_feature_usage_ema(m, 3);
  EXPECT_EQ(m.feature_usage_ema, (std::vector<double>{0.0, 0.0, 0.0}));
}

// The usage weight starts at (1 - d) d^(T - 1) with an integer power by repeated squaring: the
// products below are that power written out, and std::pow gives other bits for many of them.
struct PowerCase {
  // e is the exponent. expanded is the product that integer_power must reproduce bit for bit.
  int32_t e;
  double (*expanded)(double);
};

class IntegerPower : public ::testing::TestWithParam<PowerCase> {};

TEST_P(IntegerPower, SquaresFromTheLowBitUp) {
  for (const double x : {0.9, 0.37, 1.3}) {
    EXPECT_EQ(integer_power(x, GetParam().e), GetParam().expanded(x)) << "x " << x;
  }
}

// 13 is binary 1101. Squares x2, x4 and x8 are built, and x and x4 are multiplied before x8, from
// the low bit up. A negative exponent is the reciprocal of the positive power.
INSTANTIATE_TEST_SUITE_P(
    Exponents, IntegerPower,
    ::testing::Values(PowerCase{0, [](double) { return 1.0; }},
                      PowerCase{1, [](double x) { return x; }},
                      PowerCase{2, [](double x) { return 1.0 * (x * x); }},
                      PowerCase{3, [](double x) { return x * (x * x); }},
                      PowerCase{6, [](double x) {
                        const double x2 = x * x;
                        return x2 * (x2 * x2);
                      }},
                      PowerCase{13, [](double x) {
                        const double x2 = x * x, x4 = x2 * x2, x8 = x4 * x4;
                        return ((x * x4) * x8);
                      }},
                      PowerCase{-3, [](double x) { return 1.0 / (x * (x * x)); }}));

// For 1 to 60 trees, only tree 0 uses feature 0, so its usage equals the start weight 0.1 x 0.9^(T
// - 1).
TEST(FeatureUsage, StartWeightUsesTheIntegerPower) {
  int differs_from_pow = 0;
  for (uint64_t trees = 1; trees <= 60; ++trees) {
    VarnoltModel m;
    m.diversity_penalty = 1.0;
    m.diversity_decay = 0.9;
    // Only the first tree splits on feature 0: its weight is the start weight itself.
    m.trees.assign(trees, tree_splitting_on({1}));
    m.trees[0] = tree_splitting_on({0});
    update_feature_usage_ema(m, 2);
    // The exponent is T - 1, e.g. 59 for 60 trees.
    const int32_t e = static_cast<int32_t>(trees - 1);
    EXPECT_EQ(m.feature_usage_ema[0], (1.0 - 0.9) * integer_power(0.9, e)) << trees << " trees";
    if ((1.0 - 0.9) * std::pow(0.9, static_cast<double>(e)) != m.feature_usage_ema[0]) {
      ++differs_from_pow;
    }
  }
  EXPECT_GT(differs_from_pow, 0);  // the fixture can tell the two powers apart
}

}  // namespace
}  // namespace varnolt
