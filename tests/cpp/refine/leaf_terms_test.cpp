// Linear and quadratic leaf terms of the refinement: the layout step, the joint fits and the
// cases that fall back to the plain value.
#include "refine/leaf_terms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "refine/refine_ensemble.hpp"
#include "refine/refine_multiclass.hpp"
#include "refine/refine_fixture.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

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

// The centred ridge fit of one leaf written out: w = -G / (H + lambda), z_bar = Sh / H,
// b = Sg - z_bar G, C = A - Sh z_bar^T + rho I, C beta = -b (Gauss-Jordan with partial pivoting);
// the value is w - beta . z_bar. z holds each row's P regressors.
struct LeafFit {
  double w = 0.0;
  std::vector<double> beta, z_bar;
  double value() const {
    double v = w;
    for (std::size_t j = 0; j < beta.size(); ++j) v -= beta[j] * z_bar[j];
    return v;
  }
  // The fit's output at a row with regressors z.
  double at(const std::vector<double>& z) const {
    double u = w;
    for (std::size_t j = 0; j < beta.size(); ++j) u += beta[j] * (z[j] - z_bar[j]);
    return u;
  }
};

std::vector<uint64_t> classes_of(const std::vector<double>& labels) {
  std::vector<uint64_t> out;
  for (const double y : labels) out.push_back(static_cast<uint64_t>(y));
  return out;
}
LeafFit ridge_leaf(const std::vector<std::size_t>& rows, const std::vector<double>& g,
                   const std::vector<double>& h, const std::vector<std::vector<double>>& z,
                   double lambda, double rho) {
  const std::size_t p = z[rows[0]].size();
  double G = 0.0, H = 0.0;
  std::vector<double> sg(p, 0.0), sh(p, 0.0);
  std::vector<std::vector<double>> a(p, std::vector<double>(p, 0.0));
  for (const std::size_t r : rows) {
    G += g[r];
    H += h[r];
    for (std::size_t j = 0; j < p; ++j) {
      sg[j] += g[r] * z[r][j];
      sh[j] += h[r] * z[r][j];
      for (std::size_t l = 0; l < p; ++l) a[j][l] += h[r] * z[r][j] * z[r][l];
    }
  }
  LeafFit fit;
  fit.w = -G / (H + lambda);
  fit.z_bar.resize(p);
  for (std::size_t j = 0; j < p; ++j) fit.z_bar[j] = sh[j] / H;
  // Augmented system [C | -b].
  std::vector<std::vector<double>> m(p, std::vector<double>(p + 1, 0.0));
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t l = 0; l < p; ++l) m[j][l] = a[j][l] - sh[j] * fit.z_bar[l];
    m[j][j] += rho;
    m[j][p] = -(sg[j] - fit.z_bar[j] * G);
  }
  for (std::size_t c = 0; c < p; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < p; ++r) {
      if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
    }
    std::swap(m[c], m[pivot]);
    for (std::size_t r = 0; r < p; ++r) {
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (std::size_t l = c; l <= p; ++l) m[r][l] -= f * m[c][l];
    }
  }
  fit.beta.resize(p);
  for (std::size_t j = 0; j < p; ++j) fit.beta[j] = m[j][p] / m[j][j];
  return fit;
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

class MulticlassExpertSlots : public ::testing::TestWithParam<ExpertCase> {};

// The multiclass refinement refits every leaf's ramp on the numeric features in list order, so an
// expert tree whose slots name them otherwise is relaid first. Two classes, tree 0 (class 0) the
// expert stump, tree 1 (class 1) a leaf of value 0: without tree 0 the margins are 0, so tree 0's
// leaves refit at p = 1/2 (g = 1/2 - [y = 0], h = 1/4) by the centred ridge fit on the regressors
// of features 0 and 2, and the refitted tree must give each row that fit's output times the
// tree's line-search scale.
TEST_P(MulticlassExpertSlots, RelaidTreeKeepsItsPredictionAndItsRefitIsTheRowByRowRidgeFit) {
  const ExpertCase& c = GetParam();
  const std::size_t n = 400;
  std::mt19937 gen(12);
  const BinnedData b = random_binned(gen, n, 3, 8, {false, true, false});
  VarnoltModel model = linear_model();
  model.multiclass_tree_lr_scale = 1.0;
  model.multiclass_trees_per_class = 1;
  DecisionTree tree = testing_trees::stump(0, 3, 0.5, -0.5);
  tree.ramp_k = c.k;
  tree.ramp_features = c.features;
  std::uniform_real_distribution<double> slope(-0.3, 0.3);
  tree.ramp_slopes.resize(c.features.size());
  for (double& v : tree.ramp_slopes) v = slope(gen);
  model.trees = {tree, make_tree(1)};
  std::vector<double> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    labels[r] = b.bin_indices[r] + 2 * b.bin_indices[2 * n + r] + r % 5 > 12 ? 1.0 : 0.0;
  }

  VarnoltModel relaid = model;
  refine_ensemble_multiclass(relaid, b, labels, n, 2, 0);
  for (std::size_t r = 0; r < n; ++r) {
    ASSERT_NEAR(leaf_value(relaid.trees[0], b, r), leaf_value(model.trees[0], b, r), 1e-12) << r;
  }

  refine_ensemble_multiclass(model, b, labels, n, 2, 1);
  std::vector<double> g(n), h(n, 0.25);
  std::vector<std::vector<double>> z(n);
  std::vector<std::size_t> left, right;
  for (std::size_t r = 0; r < n; ++r) {
    g[r] = 0.5 - (labels[r] == 0.0 ? 1.0 : 0.0);
    z[r] = {b.bin_indices[r] / 8.0, b.bin_indices[2 * n + r] / 8.0};
    (leaf_index(tree, b, r) == 1 ? left : right).push_back(r);
  }
  ASSERT_GE(left.size(), 4u);
  ASSERT_GE(right.size(), 4u);
  const LeafFit fits[2] = {ridge_leaf(left, g, h, z, model.lambda_reg, model.ramp_lambda),
                           ridge_leaf(right, g, h, z, model.lambda_reg, model.ramp_lambda)};
  std::vector<double> u(n);
  for (std::size_t r = 0; r < n; ++r) u[r] = fits[leaf_index(tree, b, r) == 1 ? 0 : 1].at(z[r]);
  const double a =
      testing_refine::class_refit_scale(std::vector<double>(2 * n, 0.0), 2, 0, u, classes_of(labels));
  ASSERT_GT(a, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    ASSERT_NEAR(leaf_value(model.trees[0], b, r), a * u[r], 1e-9) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MulticlassExpertSlots,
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

// Squared error, one stump over three numeric features (codes 0..5, scale 6) with linear and
// quadratic terms: P = 3 + 3 regressors per leaf. The left leaf holds four rows, so its ridge is
// max(6 / 4, 1) x ramp_lambda; the right leaf's is ramp_lambda. The refitted tree is then scaled by
// the line-search factor a = clamp(-S1 / S2, 0, 2) (step 1).
TEST(LeafTerms, JointLinearAndQuadraticFitOfEachLeafScaledByTheLineSearch) {
  const std::size_t n = 40;
  std::mt19937 gen(8);
  BinnedData b = random_binned(gen, n, 3, 6);
  for (std::size_t r = 0; r < n; ++r) b.bin_indices[r] = r < 4 ? 0 : 1 + r % 5;
  const auto code = [&](std::size_t f, std::size_t r) {
    return static_cast<double>(b.bin_indices[f * n + r]);
  };
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    y[r] = 0.3 * code(0, r) + 0.2 * code(1, r) - 0.1 * code(0, r) * code(2, r) + 0.05 * (r % 3);
  }
  VarnoltModel model = linear_model(true);
  model.trees.push_back(testing_trees::stump(0, 0, 0.5, -0.5));
  refine_ensemble(model, b, y, n, 1, std::nullopt);

  // The tree taken out, margins are the base score 0: g = -y, h = 1.
  std::vector<double> g(n), h(n, 1.0);
  std::vector<std::vector<double>> z(n);
  for (std::size_t r = 0; r < n; ++r) {
    g[r] = -y[r];
    const double x0 = code(0, r) / 6, x1 = code(1, r) / 6, x2 = code(2, r) / 6;
    z[r] = {x0, x1, x2, x0 * x1, x0 * x2, x1 * x2};
  }
  std::vector<std::size_t> left, right;
  for (std::size_t r = 0; r < n; ++r) (r < 4 ? left : right).push_back(r);
  const LeafFit fit_left = ridge_leaf(left, g, h, z, 1.0, 1.5 * 10.0);
  const LeafFit fit_right = ridge_leaf(right, g, h, z, 1.0, 10.0);
  // New output u_r = w + beta . (z_r - z_bar) of the row's leaf; squared-error line search.
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const LeafFit& f = r < 4 ? fit_left : fit_right;
    double u = f.w;
    for (std::size_t j = 0; j < 6; ++j) u += f.beta[j] * (z[r][j] - f.z_bar[j]);
    s1 += (0.0 - y[r]) * u;
    s2 += u * u;
  }
  const double a = std::clamp(-s1 / s2, 0.0, 2.0);
  ASSERT_GT(a, 0.0);
  ASSERT_LT(a, 2.0);
  const DecisionTree& t = model.trees[0];
  ASSERT_EQ(t.ramp_slopes.size(), 9u);
  ASSERT_EQ(t.quad_slopes.size(), 9u);
  for (const auto& [leaf, f] : {std::pair{1u, fit_left}, std::pair{2u, fit_right}}) {
    EXPECT_NEAR(t.values[leaf], a * f.value(), 1e-12) << leaf;
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(t.ramp_slopes[leaf * 3 + j], a * f.beta[j] / 6.0, 1e-12) << leaf << " " << j;
      EXPECT_NEAR(t.quad_slopes[leaf * 3 + j], a * f.beta[3 + j] / 36.0, 1e-12) << leaf << " " << j;
    }
  }
}

// Two classes, one leaf per class tree, two numeric features (scale 6): tree 0 refits at margins 0
// (p = 1/2, g = 1/2 - [y = 0], h = 1/4) by the slope path, its ridge ramp_lambda, and the line
// search scales value and slopes alike.
TEST(RefineMulticlass, SlopePathValueAndSlopes) {
  const std::size_t n = 30;
  std::mt19937 gen(9);
  const BinnedData b = random_binned(gen, n, 2, 6);
  std::vector<double> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    labels[r] = b.bin_indices[r] + 2 * b.bin_indices[n + r] + r % 4 > 8 ? 1.0 : 0.0;
  }
  VarnoltModel model = linear_model();
  model.multiclass_tree_lr_scale = 1.0;
  model.multiclass_trees_per_class = 1;
  model.trees = {make_tree(1), make_tree(1)};
  refine_ensemble_multiclass(model, b, labels, n, 2, 1);
  std::vector<double> g(n), h(n, 0.25);
  std::vector<std::vector<double>> z(n);
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < n; ++r) {
    g[r] = 0.5 - (labels[r] == 0.0 ? 1.0 : 0.0);
    z[r] = {b.bin_indices[r] / 6.0, b.bin_indices[n + r] / 6.0};
    rows.push_back(r);
  }
  const LeafFit f = ridge_leaf(rows, g, h, z, 1.0, 10.0);
  std::vector<double> moves(n);
  for (std::size_t r = 0; r < n; ++r) moves[r] = f.at(z[r]);
  const double a =
      testing_refine::class_refit_scale(std::vector<double>(2 * n, 0.0), 2, 0, moves, classes_of(labels));
  ASSERT_GT(a, 0.0);
  const DecisionTree& t = model.trees[0];
  ASSERT_EQ(t.ramp_slopes.size(), 2u);
  EXPECT_NEAR(t.values[0], a * f.value(), 1e-12);
  EXPECT_NEAR(t.ramp_slopes[0], a * f.beta[0] / 6.0, 1e-12);
  EXPECT_NEAR(t.ramp_slopes[1], a * f.beta[1] / 6.0, 1e-12);
  EXPECT_NE(t.ramp_slopes[0], 0.0);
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
