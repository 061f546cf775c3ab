// Linear and quadratic leaf terms of the refinement: the layout step, the joint fits and the
// cases that fall back to the plain value.
#include "refine/leaf_terms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "refine/refine_ensemble.hpp"
#include "refine/refine_fixture.hpp"
#include "tree/leaf_value.hpp"

namespace varnolt {
namespace {

using testing_refine::random_binned;
using testing_trees::make_tree;
using testing_trees::split;

VarnoltModel linear_model(bool quadratic = false) {
  VarnoltModel model;
  model.leaf_linear = true;
  model.leaf_quadratic = quadratic;
  model.learning_rate = 1.0;
  model.base_score = 0.0;
  return model;
}

TEST(LeafTerms, OffTouchesNoTermArray) {
  std::mt19937 gen(1);
  const BinnedData b = random_binned(gen, 200, 2, 6);
  VarnoltModel model;  // leaf_linear and ramp off
  DecisionTree t = testing_trees::stump(0, 2, 0.5, -0.5);
  t.ramp_slopes = {0.1, 0.2, 0.3, 0.4};
  t.ramp_features = {1, 1, 1, 1};
  t.ramp_k = 1;
  model.trees.push_back(t);
  std::vector<double> y(200, 1.0);
  refine_ensemble(model, b, y, 200, 1, std::nullopt);
  EXPECT_EQ(model.trees[0].ramp_slopes, t.ramp_slopes);
  EXPECT_EQ(model.trees[0].ramp_features, t.ramp_features);
  EXPECT_TRUE(model.trees[0].quad_slopes.empty());
}

TEST(LeafTerms, LayoutKeepsOnlyThePlansSlotsAndRelaysOthersAlsoWithoutPasses) {
  std::mt19937 gen(2);
  const BinnedData b = random_binned(gen, 50, 3, 6, {false, true, false});
  VarnoltModel model = linear_model();
  // L = {0, 2}: the first tree already holds it, the second names it in another order, the third
  // has slopes in slots that name no feature (they add nothing at prediction).
  DecisionTree kept = testing_trees::stump(0, 2, 0.5, -0.5);
  kept.ramp_k = 2;
  kept.ramp_slopes = {1, 2, 3, 4, 5, 6};
  kept.ramp_features = {0, 2, 0, 2, 0, 2};
  DecisionTree swapped = kept;
  swapped.ramp_features = {2, 0, 2, 0, 2, 0};
  DecisionTree unnamed = testing_trees::stump(0, 2, 0.25, -0.25);
  unnamed.ramp_slopes = {7, 8, 9};
  model.trees = {kept, swapped, unnamed};
  const std::vector<double> y(50, 0.0);
  refine_ensemble(model, b, y, 50, 0, std::nullopt);
  EXPECT_EQ(model.trees[0].ramp_features, kept.ramp_features);
  EXPECT_EQ(model.trees[0].ramp_slopes, kept.ramp_slopes);
  EXPECT_EQ(model.trees[1].ramp_features, kept.ramp_features);
  EXPECT_EQ(model.trees[1].ramp_slopes, (std::vector<double>{2, 1, 4, 3, 6, 5}));
  EXPECT_EQ(model.trees[2].ramp_k, 2u);
  EXPECT_EQ(model.trees[2].ramp_features, kept.ramp_features);
  EXPECT_EQ(model.trees[2].ramp_slopes, std::vector<double>(6, 0.0));
  EXPECT_EQ(model.trees[2].values, unnamed.values);
}

// A leaf expert's slots: ramp_k slots per node naming numeric features in its own order.
struct ExpertCase {
  const char* name;
  std::size_t k;
  std::vector<uint32_t> features;  // k per node of a stump
};

class ExpertSlots : public ::testing::TestWithParam<ExpertCase> {};

// Every row's value as prediction reads it: base score plus the tree's value at its leaf.
std::vector<double> predicted(const VarnoltModel& model, const BinnedData& b) {
  std::vector<double> out(b.n_rows);
  for (std::size_t r = 0; r < b.n_rows; ++r) {
    out[r] = model.base_score + model.learning_rate * leaf_value(model.trees[0], b, r);
  }
  return out;
}

TEST_P(ExpertSlots, RelaidTreeKeepsItsPredictionAndItsRefitIsTheRowByRowLeastSquaresFit) {
  const ExpertCase& c = GetParam();
  std::mt19937 gen(12);
  const BinnedData b = random_binned(gen, 400, 3, 8, {false, true, false});
  VarnoltModel model = linear_model();
  model.lambda_reg = 0.0;
  model.ramp_lambda = 1e-9;
  DecisionTree tree = testing_trees::stump(0, 3, 0.5, -0.5);
  tree.ramp_k = c.k;
  tree.ramp_features = c.features;
  std::uniform_real_distribution<double> slope(-0.3, 0.3);
  tree.ramp_slopes.resize(c.features.size());
  for (double& s : tree.ramp_slopes) s = slope(gen);
  model.trees.push_back(tree);

  // No pass: the slopes move to the slots of their features, every row predicts as before.
  const std::vector<double> before = predicted(model, b);
  VarnoltModel relaid = model;
  refine_ensemble(relaid, b, std::vector<double>(400, 0.0), 400, 0, std::nullopt);
  const std::vector<double> after = predicted(relaid, b);
  for (std::size_t r = 0; r < 400; ++r) ASSERT_NEAR(after[r], before[r], 1e-12) << "row " << r;

  // Labels exactly linear in the codes of the numeric features 0 and 2 on each side of the
  // split: the leaves' least-squares fits reproduce every row, as prediction reads the tree.
  std::vector<double> y(400);
  for (std::size_t r = 0; r < 400; ++r) {
    const double c0 = b.bin_indices[r], c2 = b.bin_indices[800 + r];
    y[r] = c0 <= 3 ? 0.4 + 0.25 * c0 - 0.1 * c2 : -1.0 + 0.05 * c0 + 0.3 * c2;
  }
  refine_ensemble(model, b, y, 400, 1, std::nullopt);
  const std::vector<double> fitted = predicted(model, b);
  for (std::size_t r = 0; r < 400; ++r) ASSERT_NEAR(fitted[r], y[r], 1e-6) << "row " << r;
}

constexpr uint32_t kNone = kNoFeature;
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpertSlots,
    ::testing::Values(ExpertCase{"swapped", 2, {2, 0, 2, 0, 2, 0}},
                      ExpertCase{"one_term", 2, {kNone, kNone, 2, kNone, 0, kNone}},
                      ExpertCase{"other_width", 1, {kNone, 2, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LeafTerms, EveryFeatureCategoricalFollowsTheFixedRampSetting) {
  std::mt19937 gen(3);
  const BinnedData b = random_binned(gen, 40, 2, 4, {true, true});
  VarnoltModel model = linear_model();
  model.ramp = true;
  model.ramp_k = 3;
  model.trees.push_back(testing_trees::stump(0, 1, 0.5, -0.5));
  const std::vector<double> y(40, 0.0);
  refine_ensemble(model, b, y, 40, 1, std::nullopt);
  EXPECT_EQ(model.trees[0].ramp_k, 3u);
  EXPECT_TRUE(model.trees[0].ramp_features.empty());
  EXPECT_EQ(model.trees[0].ramp_slopes, std::vector<double>(9, 0.0));
}

struct QuadCase {
  const char* name;
  std::size_t n;
  bool auto_pairs;
  std::size_t expected_q;
};

class QuadraticPairs : public ::testing::TestWithParam<QuadCase> {};

TEST_P(QuadraticPairs, AllPairsOfNumericFeaturesUnlessInteractionColumnsTakeOver) {
  const QuadCase& c = GetParam();
  std::mt19937 gen(4);
  const BinnedData b = random_binned(gen, c.n, 4, 6, {false, false, true, false});
  VarnoltModel model = linear_model(true);
  if (c.auto_pairs) {
    model.auto_interactions = true;
    model.numeric_interaction_pairs = {{0, 1}};
  }
  model.trees.push_back(testing_trees::stump(0, 2, 0.5, -0.5));
  const std::vector<double> y(c.n, 0.0);
  refine_ensemble(model, b, y, c.n, 0, std::nullopt);
  const DecisionTree& t = model.trees[0];
  EXPECT_EQ(t.quad_n_interactions, c.expected_q);
  EXPECT_EQ(t.quad_slopes.size(), 3 * c.expected_q);
  if (c.expected_q == 3) {
    using P = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(t.quad_pairs, (std::vector<P>{{0, 1}, {0, 3}, {1, 3}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuadraticPairs,
                         ::testing::Values(QuadCase{"three_numeric", 100, false, 3},
                                           QuadCase{"pairs_below_5000_rows", 4999, true, 3},
                                           QuadCase{"pairs_from_5000_rows", 5000, true, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LeafTerms, OneNumericFeatureRecoversALinearLabel) {
  // One leaf, y = 2 x with x = code / 8: the ramp carries the slope, 2 / 8 per code.
  std::mt19937 gen(5);
  const BinnedData b = random_binned(gen, 20000, 1, 8);
  VarnoltModel model = linear_model();
  model.trees.push_back(make_tree(1));
  std::vector<double> y(20000);
  for (std::size_t r = 0; r < y.size(); ++r) y[r] = 2.0 * b.bin_indices[r] / 8.0;
  refine_ensemble(model, b, y, y.size(), 1, std::nullopt);
  const DecisionTree& t = model.trees[0];
  ASSERT_EQ(t.ramp_slopes.size(), 1u);
  EXPECT_NEAR(t.ramp_slopes[0] * 8.0, 2.0, 0.05);
  EXPECT_NEAR(t.values[0], 0.0, 0.05);
}

TEST(LeafTerms, SeveralRegressorsNeedThreeRowsAndLookupLeavesGetNoRamp) {
  // Leaf 1 takes code 0 of feature 0 (two rows), leaf 2 the rest; feature 1 is numeric too.
  std::mt19937 gen(6);
  BinnedData b = random_binned(gen, 300, 2, 6);
  for (std::size_t r = 0; r < 300; ++r) b.bin_indices[r] = r < 2 ? 0 : 1 + r % 5;
  VarnoltModel model = linear_model();
  model.trees.push_back(testing_trees::stump(0, 0, 0.5, -0.5));
  std::vector<double> y(300);
  for (std::size_t r = 0; r < 300; ++r) y[r] = 0.3 * b.bin_indices[r] + 0.2 * b.bin_indices[300 + r];
  VarnoltModel with_lookup = model;
  refine_ensemble(model, b, y, 300, 1, std::nullopt);
  EXPECT_EQ(model.trees[0].ramp_slopes[2], 0.0);
  EXPECT_EQ(model.trees[0].ramp_slopes[3], 0.0);
  EXPECT_NE(model.trees[0].ramp_slopes[4], 0.0);
  EXPECT_NE(model.trees[0].ramp_slopes[5], 0.0);

  // The same with a lookup table on leaf 2: its slopes are written as 0.
  with_lookup.trees[0].cat_lookups[2] = CatLookup{};
  with_lookup.trees[0].ramp_k = 2;
  with_lookup.trees[0].ramp_features = {0, 1, 0, 1, 0, 1};
  with_lookup.trees[0].ramp_slopes.assign(6, 0.5);
  refine_ensemble(with_lookup, b, y, 300, 1, std::nullopt);
  EXPECT_EQ(with_lookup.trees[0].ramp_slopes[4], 0.0);
  EXPECT_EQ(with_lookup.trees[0].ramp_slopes[5], 0.0);
}

TEST(LeafTerms, MissingCodeCountsAsRegressorZero) {
  std::mt19937 gen(7);
  BinnedData missing = random_binned(gen, 400, 1, 8);
  std::vector<double> y(400);
  for (std::size_t r = 0; r < 400; ++r) y[r] = 0.1 * missing.bin_indices[r] + (r % 3) * 0.05;
  for (std::size_t r = 0; r < 400; r += 7) missing.bin_indices[r] = kMissingCode;
  BinnedData zero = missing;
  for (auto& c : zero.bin_indices) c = c == kMissingCode ? 0 : c;
  VarnoltModel a = linear_model(), b = linear_model();
  a.trees.push_back(make_tree(1));
  b.trees.push_back(make_tree(1));
  refine_ensemble(a, missing, y, 400, 1, std::nullopt);
  refine_ensemble(b, zero, y, 400, 1, std::nullopt);
  EXPECT_EQ(a.trees[0].values, b.trees[0].values);
  EXPECT_EQ(a.trees[0].ramp_slopes, b.trees[0].ramp_slopes);
  EXPECT_NE(a.trees[0].ramp_slopes[0], 0.0);
}

}  // namespace
}  // namespace varnolt
