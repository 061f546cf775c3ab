// newton_refit_test.cpp: the Newton leaf refit and whole-tree scaling on hand-made trees.
#include "leaf/newton_refit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "leaf/leaf_fixture.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_binned;
using testing_leaf::make_tree;

// Root splits at code 0: leaf 1 takes code 0, leaf 2 the rest.
DecisionTree stump(double v1, double v2) {
  return make_tree({{0, 0, 0.0, 1, 2}, {-1, 0, v1, 0, 0, 7, 7.0}, {-1, 0, v2, 0, 0, 9, 9.0}});
}

TEST(NewtonRefit, SmallLeavesWeighLambdaUpByTenOverN) {
  // 2 rows with code 0 (G = -4, H = 2) and 20 rows with code 1 (G = -40, H = 20).
  std::vector<uint16_t> codes(22, 1);
  codes[0] = codes[1] = 0;
  const auto binned = make_binned(codes);
  std::vector<double> g(22, -2.0), h(22, 1.0);
  std::vector<uint32_t> rows(22);
  for (uint32_t i = 0; i < 22; ++i) rows[i] = i;
  auto tree = stump(9.0, 9.0);
  newton_refit_leaves(tree, binned, g, h, rows, 1.0, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(tree.values[1], 4.0 / 7.0);
  EXPECT_DOUBLE_EQ(tree.values[2], 40.0 / 21.0);
  EXPECT_EQ(tree.node_count[1], 2u);
  EXPECT_EQ(tree.node_count[2], 20u);
  EXPECT_DOUBLE_EQ(tree.node_h_sum[1], 2.0);
  EXPECT_DOUBLE_EQ(tree.node_h_sum[2], 20.0);
  EXPECT_EQ(tree.values[0], 0.0);  // internal nodes are never refitted
}

TEST(NewtonRefit, SoftThresholdsTheGradientSum) {
  const auto binned = make_binned({0, 1});
  std::vector<double> h{1.0, 1.0};
  auto tree = stump(5.0, 5.0);
  std::vector<uint32_t> rows{0, 1};
  newton_refit_leaves(tree, binned, std::vector<double>{0.3, -0.8}, h, rows, 2.0, 0.0, 0.5);
  EXPECT_EQ(tree.values[1], 0.0);
  // One row: the L2 term is 10 * lambda.
  EXPECT_DOUBLE_EQ(tree.values[2], 0.3 / (1.0 + 10.0 * 2.0));
}

TEST(NewtonRefit, PriorBlendsWithTheOldValue) {
  const auto binned = make_binned({0, 1});
  auto tree = stump(2.0, 5.0);
  std::vector<uint32_t> rows{0};
  newton_refit_leaves(tree, binned, std::vector<double>{-11.0, 0.0},
                      std::vector<double>{1.0, 1.0}, rows, 1.0, 3.0, 0.0);
  const double newton = 11.0 / (1.0 + 10.0);
  EXPECT_DOUBLE_EQ(tree.values[1], 0.25 * newton + 0.75 * 2.0);
}

TEST(NewtonRefit, UnreachedAndHessianFreeLeavesKeepEverything) {
  const auto binned = make_binned({0, 0, 1});
  auto tree = stump(2.0, 5.0);
  std::vector<uint32_t> rows{0, 1};  // leaf 2 reached by no row
  newton_refit_leaves(tree, binned, std::vector<double>{1.0, 1.0, 1.0},
                      std::vector<double>{0.0, 0.0, 1.0}, rows, 1.0, 0.0, 0.0);
  EXPECT_EQ(tree.values[1], 2.0);  // reached, but hessian sum 0
  EXPECT_EQ(tree.node_count[1], 7u);
  EXPECT_EQ(tree.node_h_sum[1], 7.0);
  EXPECT_EQ(tree.values[2], 5.0);
  EXPECT_EQ(tree.node_count[2], 9u);
}

TEST(NewtonRefit, DuplicateRowsCountEachTime) {
  const auto binned = make_binned({0, 1});
  auto tree = stump(0.0, 0.0);
  std::vector<uint32_t> rows{0, 0, 0, 1};
  newton_refit_leaves(tree, binned, std::vector<double>{-1.0, 0.0},
                      std::vector<double>{1.0, 1.0}, rows, 0.0, 0.0, 0.0);
  EXPECT_EQ(tree.node_count[1], 3u);
  EXPECT_DOUBLE_EQ(tree.values[1], 1.0);
}

TEST(NewtonRefit, NonPositiveDenominatorGivesZeroNotInfinity) {
  const auto binned = make_binned({0, 1});
  auto tree = stump(3.0, 3.0);
  std::vector<uint32_t> rows{0};
  // H = 1, one row: 1 + 10 * (-0.1) = 0.
  newton_refit_leaves(tree, binned, std::vector<double>{-1.0, 0.0},
                      std::vector<double>{1.0, 1.0}, rows, -0.1, 0.0, 0.0);
  EXPECT_EQ(tree.values[1], 0.0);
}

TEST(NewtonRefit, RowBeyondGradientsIsAnInternalFailure) {
  const auto binned = make_binned({0, 1});
  auto tree = stump(0.0, 0.0);
  std::vector<uint32_t> rows{0, 1};
  std::vector<double> g{1.0}, h{1.0};
  EXPECT_THROW(newton_refit_leaves(tree, binned, g, h, rows, 1.0, 0.0, 0.0), InternalFailure);
}

TEST(ScaleTree, ScalesValuesSlopesAndLookupsOnly) {
  auto tree = stump(2.0, -4.0);
  testing_leaf::add_slopes(tree, 3.0);
  tree.cat_lookups[1] = testing_leaf::make_lookup({1.0, 2.0}, 5.0);
  tree.cat_lookups[2] = testing_leaf::make_lookup({}, 7.0);
  const DecisionTree before = tree;
  scale_tree(tree, 0.5);
  EXPECT_EQ(tree.values, (std::vector<double>{0.0, 1.0, -2.0}));
  EXPECT_EQ(tree.ramp_slopes, std::vector<double>(3, 1.5));
  EXPECT_EQ(tree.leaf_pair_slopes, std::vector<double>(3, 1.5));
  EXPECT_EQ(tree.quad_slopes, std::vector<double>(3, 1.5));
  EXPECT_EQ(tree.cat_lookups[1]->bin_values, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(tree.cat_lookups[1]->default_value, 2.5);
  EXPECT_EQ(tree.cat_lookups[2]->default_value, 3.5);
  EXPECT_EQ(tree.node_h_sum, before.node_h_sum);
  EXPECT_EQ(tree.node_count, before.node_count);
  EXPECT_EQ(tree.split_bins, before.split_bins);
  scale_tree(tree, 0.0);
  EXPECT_EQ(tree.values, std::vector<double>(3, 0.0));
  EXPECT_EQ(tree.cat_lookups[1]->default_value, 0.0);
  EXPECT_EQ(tree.split_features, before.split_features);
}

TEST(CenterRankTree, ShiftsEveryNodeAndTableSoTheTrainingOutputsAverageZero) {
  // One row at leaf 1 (value 1), three at leaf 2 (value 4): mean 13 / 4.
  const auto binned = make_binned({0, 1, 1, 1});
  auto tree = stump(1.0, 4.0);
  EXPECT_EQ(center_rank_tree("regression", tree, binned, 4), 0.0);
  EXPECT_EQ(tree.values, (std::vector<double>{0.0, 1.0, 4.0}));
  EXPECT_EQ(center_rank_tree("rank", tree, binned, 4), -3.25);
  EXPECT_EQ(tree.values, (std::vector<double>{-3.25, -2.25, 0.75}));
  // Over the first row alone.
  EXPECT_EQ(center_rank_tree("rank", tree, binned, 1), 2.25);
  EXPECT_EQ(tree.values[1], 0.0);
  // A table's cells and default move with the values; slopes stay.
  tree.cat_lookups.resize(3);
  tree.cat_lookups[2] = testing_leaf::make_lookup({1.0, 2.0}, 5.0);
  tree.ramp_slopes.assign(3, 3.0);
  shift_tree(tree, 0.5);
  EXPECT_EQ(tree.cat_lookups[2]->bin_values, (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(tree.cat_lookups[2]->default_value, 5.5);
  EXPECT_EQ(tree.ramp_slopes, std::vector<double>(3, 3.0));
}

}  // namespace
}  // namespace varnolt
