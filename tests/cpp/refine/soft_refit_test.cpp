// Soft-routing leaf refit, the ensemble's evaluation loss and the bin widths.
#include "refine/soft_refit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "refine/refine_fixture.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

using testing_trees::make_tree;
using testing_trees::split;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MeanBinWidths, RangeOverEdgeCountElseOne) {
  const std::vector<std::vector<double>> edges = {{0, 10, 20}, {5}, {3, 3}, {}};
  const std::vector<double> w = mean_bin_widths(edges, 5);
  EXPECT_EQ(w, (std::vector<double>{20.0 / 3.0, 1.0, 1.0, 1.0, 1.0}));
}

TEST(SoftRouteLeaves, WeightsTimesLeafOutputsAreTheSoftValue) {
  std::mt19937 gen(8);
  BinnedData b = testing_refine::random_binned(gen, 10, 3, 10, {false, true, false});
  std::uniform_real_distribution<double> v(-1.0, 11.0);
  std::vector<std::pair<uint32_t, double>> reached;
  for (int trial = 0; trial < 50; ++trial) {
    DecisionTree t = testing_trees::random_tree(gen, 4, 3, 10, b.is_categorical);
    std::vector<double> row = {v(gen), std::round(v(gen)) + (trial % 3 == 0 ? 0.4 : 0.0), v(gen)};
    if (trial % 5 == 0) row[0] = std::numeric_limits<double>::quiet_NaN();
    for (const double bw : {0.05, 0.5, 3.0}) {
      soft_route_leaves(t, b, row, bw, {}, reached);
      double sum = 0.0;
      for (const auto& [node, w] : reached) sum += w * t.values[node];
      ASSERT_EQ(sum, soft_tree_value(t, b, row, bw, {}));
    }
  }
}

// Root: categorical split on feature 0 (levels 1 and 2, level 1 left); leaves 1 and 2 with
// counts 3 and 7, so that an unknown category sends 0.3 of its weight left.
DecisionTree cat_stump() {
  DecisionTree t = make_tree(3);
  split(t, 0, 0, 0, 1, 2);
  t.is_cat_split[0] = true;
  t.cat_left_masks[0] = {0b01};
  t.node_count = {10, 3, 7};
  t.node_h_sum = {10, 3, 7};
  return t;
}

BinnedData cat_binned() {
  BinnedData b;
  b.n_rows = 1;
  b.n_features = 1;
  b.n_raw_features = 1;
  b.bin_edges = {{1.0, 2.0}};
  b.is_categorical = {true};
  b.bin_indices = {0};
  return b;
}

TEST(SoftLeafRefit, UnknownCategorySplitsTheRowByCountsAndSmallWeightsGetALargePenalty) {
  VarnoltModel model;
  model.learning_rate = 1.0;
  model.base_score = 0.0;
  model.trees.push_back(cat_stump());
  const BinnedData b = cat_binned();
  const std::vector<double> rows = {5.0};  // no level within 0.5
  const std::vector<double> y = {1.0};
  soft_leaf_refit(model, b, y, 1, rows, 1, std::nullopt, std::nullopt, 1.0, {});
  const DecisionTree& t = model.trees[0];
  EXPECT_DOUBLE_EQ(t.values[1], 0.3 / (0.3 + 10.0 / 0.3));
  EXPECT_DOUBLE_EQ(t.values[2], 0.7 / (0.7 + 10.0 / 0.7));
  EXPECT_EQ(t.node_count[1], 0u);
  EXPECT_EQ(t.node_count[2], 1u);
  EXPECT_DOUBLE_EQ(t.node_h_sum[1], 0.3);
}

struct L1Case {
  double label, expected;
};

class SoftLeafL1 : public ::testing::TestWithParam<L1Case> {};

TEST_P(SoftLeafL1, SoftThresholdOfTheGradientSum) {
  VarnoltModel model;
  model.learning_rate = 1.0;
  model.base_score = 0.0;
  model.l1_reg = 1.0;
  model.trees.push_back(cat_stump());
  const BinnedData b = cat_binned();
  const std::vector<double> rows = {1.0};  // level 1: the whole row goes left
  const std::vector<double> y = {GetParam().label};
  soft_leaf_refit(model, b, y, 1, rows, 1, std::nullopt, std::nullopt, 1.0, {});
  EXPECT_DOUBLE_EQ(model.trees[0].values[1], GetParam().expected);
  EXPECT_EQ(model.trees[0].values[2], 0.0);  // no weight reached it: kept
}

// One row of weight 1: H = 1, lambda = max(10 / 1, 1) x 1 = 10.
INSTANTIATE_TEST_SUITE_P(Cases, SoftLeafL1,
                         ::testing::Values(L1Case{0.5, 0.0}, L1Case{3.0, 2.0 / 11.0},
                                           L1Case{-3.0, -2.0 / 11.0}));

TEST(SoftLeafRefit, NothingChangesAtBandwidthZeroAndZeroPassesMeanOne) {
  std::mt19937 gen(9);
  const BinnedData b = testing_refine::random_binned(gen, 100, 2, 8);
  VarnoltModel model;
  model.trees.push_back(testing_trees::random_tree(gen, 3, 2, 8, {}));
  std::vector<double> rows(200), y(100);
  std::uniform_real_distribution<double> u(0.0, 8.0);
  for (auto& v : rows) v = u(gen);
  for (auto& v : y) v = u(gen);
  VarnoltModel zero_bw = model;
  soft_leaf_refit(zero_bw, b, y, 100, rows, 2, std::nullopt, std::nullopt, 0.0, {});
  EXPECT_EQ(zero_bw.trees[0].values, model.trees[0].values);
  EXPECT_EQ(zero_bw.trees[0].node_h_sum, model.trees[0].node_h_sum);

  VarnoltModel zero_passes = model, one_pass = model;
  zero_passes.soft_leaf_passes = 0;
  one_pass.soft_leaf_passes = 1;
  soft_leaf_refit(zero_passes, b, y, 100, rows, 2, std::nullopt, std::nullopt, 0.5, {});
  soft_leaf_refit(one_pass, b, y, 100, rows, 2, std::nullopt, std::nullopt, 0.5, {});
  EXPECT_EQ(zero_passes.trees[0].values, one_pass.trees[0].values);
  EXPECT_NE(one_pass.trees[0].values, model.trees[0].values);
}

TEST(EnsembleEvalLoss, UnusableSetsAndStartScores) {
  VarnoltModel model;
  model.learning_rate = 0.5;
  model.base_score = 1.0;
  model.trees.push_back(testing_trees::stump(0, 0, -2.0, 2.0));
  BinnedData b = cat_binned();
  b.is_categorical = {false};
  b.bin_edges = {{0.5, 1.5}};
  EvalSet eval;
  eval.n_rows = 2;
  eval.x = {0.0, 3.0};
  eval.y = {0.0, 2.0};
  // Hard routing: margins 1 - 1 = 0 and 1 + 1 = 2, both exact.
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, std::nullopt, 0.0, 1, {}), 0.0);
  const std::vector<double> wrong_length = {5.0};
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, wrong_length, 0.0, 1, {}), 0.0);
  const std::vector<double> start = {1.0, 1.0};
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, start, 0.0, 1, {}), 0.0);
  const std::vector<double> shifted = {2.0, 2.0};
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, shifted, 0.0, 1, {}), 1.0);
  model.dart_tree_weights = {2.0};
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, std::nullopt, 0.0, 1, {}), 1.0);
  eval.x.push_back(1.0);
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, std::nullopt, 0.0, 1, {}), kInf);
  EXPECT_EQ(ensemble_eval_loss(model, b, nullptr, std::nullopt, 0.0, 1, {}), kInf);
}

}  // namespace
}  // namespace varnolt
