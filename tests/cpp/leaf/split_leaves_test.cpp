// split_leaves_test.cpp: one extra level on finished trees.
#include "leaf/split_leaves.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "leaf/leaf_fixture.hpp"
#include "leaf/newton_refit.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_binned;
using testing_leaf::make_lookup;
using testing_leaf::make_tree;

// Four rows of code 0 (g -1.5, h 0.5) and four of code 3 (g 2, h 0.5) under one leaf.
struct EightRows {
  BinnedData binned = make_binned({0, 0, 0, 0, 3, 3, 3, 3});
  std::vector<double> g{-1.5, -1.5, -1.5, -1.5, 2, 2, 2, 2};
  std::vector<double> h = std::vector<double>(8, 0.5);
  std::vector<std::vector<uint32_t>> lists{{0, 1, 2, 3, 4, 5, 6, 7}};
};

TEST(SplitLeaves, TheOnlyLeafBecomesAnInternalNodeWithTwoNewtonLeaves) {
  EightRows d;
  DecisionTree tree = make_tree({{-1, 0, 0.3, 0, 0}});
  tree.cat_lookups[0] = make_lookup({1.0, 2.0}, 0.3);
  ASSERT_EQ(split_leaves(tree, d.binned, d.g, d.h, d.lists, 1.0, 0.0, 10.0), 1u);
  ASSERT_EQ(tree.split_features.size(), 3u);
  EXPECT_EQ(tree.split_features[0], 0u);
  EXPECT_LT(tree.split_bins[0], 3);
  EXPECT_EQ(tree.left_children[0], 1u);
  EXPECT_EQ(tree.right_children[0], 2u);
  EXPECT_EQ(tree.values[0], 0.3);  // the old value stays
  EXPECT_FALSE(tree.cat_lookups[0].has_value());
  EXPECT_EQ(tree.node_count, (std::vector<uint32_t>{8, 4, 4}));
  EXPECT_EQ(tree.node_h_sum, (std::vector<double>{4.0, 2.0, 2.0}));
  // nL = 4, GL = -6, HL = 2, lambda 1: 6 / (1/2 + 3).
  EXPECT_EQ(tree.values[1], 1.7142857142857142);
  EXPECT_DOUBLE_EQ(tree.values[2], -8.0 / 3.5);
  for (const std::size_t leaf : {1u, 2u}) {
    EXPECT_EQ(tree.split_features[leaf], kLeafFeature);
    EXPECT_FALSE(tree.cat_lookups[leaf].has_value());
    EXPECT_EQ(tree.oblique_features[2 * leaf], kNoFeature);
  }
}

// Under the log link a new leaf's value above 0 is its optimum under the same L2 term (lambda /
// sqrt(n) + lambda = 1.5), below the Newton value; one below 0 keeps the Newton value. A parent
// share adds that much of the split leaf's value to both.
TEST(SplitLeaves, NewLeafValuesTakeThePoissonOptimumAndTheParentsShare) {
  for (const double share : {0.0, 0.4}) {
    EightRows d;
    DecisionTree tree = make_tree({{-1, 0, 0.3, 0, 0}});
    ASSERT_EQ(split_leaves(tree, d.binned, d.g, d.h, d.lists, 1.0, 0.0, 10.0, {},
                           NewLeafValues{true, share}),
              1u);
    const double up = poisson_leaf_optimum(-6.0, 2.0, 1.5, 6.0 / 3.5);
    EXPECT_LT(up, 0.9 * (6.0 / 3.5));
    EXPECT_DOUBLE_EQ(tree.values[1], up + share * 0.3) << share;
    EXPECT_DOUBLE_EQ(tree.values[2], -8.0 / 3.5 + share * 0.3) << share;
  }
}

// Leaves that stay as they are: too few rows, too little hessian, no positive gain.
struct KeepCase {
  const char* name;
  std::vector<double> g;
  std::vector<std::vector<uint32_t>> lists;
  double min_child_weight;
};
class SplitLeavesKeeps : public ::testing::TestWithParam<KeepCase> {};

TEST_P(SplitLeavesKeeps, ReturnsZeroAndLeavesTheTree) {
  const KeepCase& c = GetParam();
  EightRows d;
  DecisionTree tree = make_tree({{-1, 0, 0.3, 0, 0, 5, 5.0}});
  const DecisionTree before = tree;
  EXPECT_EQ(split_leaves(tree, d.binned, c.g, d.h, c.lists, 1.0, c.min_child_weight, 10.0), 0u);
  EXPECT_EQ(tree.split_features, before.split_features);
  EXPECT_EQ(tree.values, before.values);
  EXPECT_EQ(tree.node_count, before.node_count);
}

INSTANTIATE_TEST_SUITE_P(
    SplitLeaves, SplitLeavesKeeps,
    ::testing::Values(
        KeepCase{"one_row", {-1.5, -1.5, -1.5, -1.5, 2, 2, 2, 2}, {{4}}, 0.0},
        KeepCase{"no_list", {-1.5, -1.5, -1.5, -1.5, 2, 2, 2, 2}, {}, 0.0},
        // H = 4 is below a minimum child weight of 5, however many rows the leaf holds.
        KeepCase{"low_hessian", {-1.5, -1.5, -1.5, -1.5, 2, 2, 2, 2}, {{0, 1, 2, 3, 4, 5, 6, 7}},
                 5.0},
        KeepCase{"zero_gain", std::vector<double>(8, 0.0), {{0, 1, 2, 3, 4, 5, 6, 7}}, 0.0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SplitLeaves, NewLeavesAreNotSplitAgainAndInternalNodesAreNoCandidates) {
  // Stump at code 1: leaf 1 holds codes 0 and 1, leaf 2 codes 2 and 3; each splits once.
  const BinnedData binned = make_binned({0, 0, 1, 1, 2, 2, 3, 3});
  DecisionTree tree = make_tree({{0, 1, 0.0, 1, 2}, {-1, 0, 0.1, 0, 0}, {-1, 0, 0.2, 0, 0}});
  const std::vector<double> g{-2, -2, 2, 2, -3, -3, 3, 3};
  const std::vector<double> h(8, 1.0);
  const std::vector<std::vector<uint32_t>> lists{
      {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1}, {2, 3}};
  EXPECT_EQ(split_leaves(tree, binned, g, h, lists, 1.0, 0.0, 10.0), 2u);
  ASSERT_EQ(tree.split_features.size(), 7u);
  EXPECT_EQ(tree.split_bins[0], 1);  // the root keeps its split
  EXPECT_EQ(tree.left_children[1], 3u);
  EXPECT_EQ(tree.left_children[2], 5u);
  EXPECT_EQ(tree.split_bins[1], 0);
  EXPECT_EQ(tree.split_bins[2], 2);
  for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(tree.split_features[i], kLeafFeature);
}

TEST(SplitLeaves, NewLeavesUnderAConstraintStayWithinTheBoundsTheyWereJudgedIn) {
  // A stump on feature 0, constrained +1, whose sides meet at 0: leaf 1 may not rise above it.
  // Under leaf 1 the rows of code 1 pull far up (their Newton value 12 / (3 + 1 / sqrt 2)),
  // those of code 0 down; the split is in order once its values are clamped, and must be stored
  // so. A value past the bound would move where the stump's sides meet, and the order hold would
  // then clamp leaf 2, which no split touched.
  const BinnedData binned = make_binned({0, 0, 1, 1, 2, 2, 3, 3});
  DecisionTree tree = make_tree({{0, 1, 0.0, 1, 2}, {-1, 0, -1.0, 0, 0}, {-1, 0, 1.0, 0, 0}});
  const std::vector<double> g{2, 2, -6, -6, 0, 0, 0, 0};
  const std::vector<double> h(8, 1.0);
  const std::vector<std::vector<uint32_t>> lists{
      {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3}, {4, 5, 6, 7}};
  const std::vector<int8_t> monotone{1};
  ASSERT_EQ(split_leaves(tree, binned, g, h, lists, 1.0, 0.0, 10.0, monotone), 1u);
  ASSERT_EQ(tree.split_features.size(), 5u);
  EXPECT_EQ(tree.left_children[1], 3u);
  EXPECT_DOUBLE_EQ(tree.values[3], -4.0 / (1.0 / std::sqrt(2.0) + 3.0));
  EXPECT_EQ(tree.values[4], 0.0);  // clamped onto the bound
  EXPECT_EQ(tree.values[2], 1.0);
}

TEST(SplitLeaves, MissingRowsFollowTheSplitsMissingDirection) {
  // Rows with the missing code carry the gradient of the right side: they must end up there.
  BinnedData binned = make_binned({0, 0, 0, kMissingCode, 3, 3, 3, kMissingCode});
  binned.feature_has_missing = {true};
  const std::vector<double> g{-2, -2, -2, 2, 2, 2, 2, 2};
  const std::vector<double> h(8, 1.0);
  const std::vector<std::vector<uint32_t>> lists{{0, 1, 2, 3, 4, 5, 6, 7}};
  DecisionTree tree = make_tree({{-1, 0, 0.0, 0, 0}});
  ASSERT_EQ(split_leaves(tree, binned, g, h, lists, 1.0, 0.0, 10.0), 1u);
  const std::size_t missing_side = tree.missing_goes_left[0] ? 1 : 2;
  EXPECT_EQ(tree.node_count[missing_side], 5u);
  EXPECT_EQ(tree.node_count[3 - missing_side], 3u);
  EXPECT_DOUBLE_EQ(tree.values[missing_side], -10.0 / (1.0 / std::sqrt(5.0) + 6.0));
}

// A categorical split whose left categories all lie below 64 keeps a one-word mask; rows of
// categories 64 and up lie past it and go right. 70 categories, one row each: categories 0..9
// pull the value up (g -2), the others down (g 2).
TEST(SplitLeaves, CategoriesPastTheMaskGoRight) {
  std::vector<uint16_t> codes(70);
  std::vector<double> g(70), h(70, 1.0);
  std::vector<std::vector<uint32_t>> lists(1);
  for (uint16_t c = 0; c < 70; ++c) {
    codes[c] = c;
    g[c] = c < 10 ? -2.0 : 2.0;
    lists[0].push_back(c);
  }
  BinnedData binned = make_binned(codes, 69);  // 69 edges: 70 categories
  binned.is_categorical = {true};
  DecisionTree tree = make_tree({{-1, 0, 0.0, 0, 0}});
  ASSERT_EQ(split_leaves(tree, binned, g, h, lists, 1.0, 0.0, 1.0), 1u);
  ASSERT_TRUE(tree.is_cat_split[0]);
  ASSERT_EQ(tree.cat_left_masks[0], (std::vector<uint64_t>{(uint64_t{1} << 10) - 1}));
  EXPECT_EQ(tree.node_count[1], 10u);
  EXPECT_EQ(tree.node_count[2], 60u);
  EXPECT_EQ(tree.node_h_sum[2], 60.0);
  EXPECT_DOUBLE_EQ(tree.values[2], -120.0 / (1.0 / std::sqrt(60.0) + 61.0));
}

// Categories 0..9 (one row each) pull the value up, 10..69 down: the split puts 0..9 left. An
// unseen category follows the side with the larger weight of rows, which the weights, not the row
// counts, decide.
struct UnseenSideCase {
  double left_row_weight;  // each of the 10 left rows; the 60 right rows weigh 1
  bool unseen_left;
};

class SplitLeavesUnseenSide : public ::testing::TestWithParam<UnseenSideCase> {};

TEST_P(SplitLeavesUnseenSide, FollowsTheHeavierChild) {
  std::vector<uint16_t> codes(70);
  std::vector<double> g(70), h(70, 1.0), weights(70, 1.0);
  std::vector<std::vector<uint32_t>> lists(1);
  for (uint16_t c = 0; c < 70; ++c) {
    codes[c] = c;
    g[c] = c < 10 ? -2.0 : 2.0;
    if (c < 10) weights[c] = GetParam().left_row_weight;
    lists[0].push_back(c);
  }
  BinnedData binned = make_binned(codes, 69);
  binned.is_categorical = {true};
  DecisionTree tree = make_tree({{-1, 0, 0.0, 0, 0}});
  ASSERT_EQ(split_leaves(tree, binned, g, h, lists, 1.0, 0.0, 1.0, {}, {}, weights), 1u);
  ASSERT_TRUE(tree.is_cat_split[0]);
  ASSERT_EQ(tree.node_count[1], 10u);
  ASSERT_EQ(tree.unseen_goes_left.size(), 3u);
  EXPECT_EQ(bool(tree.unseen_goes_left[0]), GetParam().unseen_left);
}

INSTANTIATE_TEST_SUITE_P(Weights, SplitLeavesUnseenSide,
                         ::testing::Values(UnseenSideCase{1.0, false},    // 10 against 60
                                           UnseenSideCase{10.0, true},    // 100 against 60
                                           UnseenSideCase{5.0, false}));  // 50 against 60

// The same leaf in a column of 100 categories whose rows 70..99 sit in other leaves: a level the
// leaf's rows do not hold says no more there than an unseen one and goes where unseen ones go,
// not right with the rows that pull down (held-out rows of such levels followed them tree after
// tree). The leaf's own rows keep their routes.
class SplitLeavesAbsentLevels : public ::testing::TestWithParam<UnseenSideCase> {};

TEST_P(SplitLeavesAbsentLevels, FollowTheUnseenSide) {
  std::vector<uint16_t> codes(100);
  std::vector<double> g(100, 0.0), h(100, 1.0), weights(100, 1.0);
  std::vector<std::vector<uint32_t>> lists(1);
  for (uint16_t c = 0; c < 100; ++c) {
    codes[c] = c;
    if (c >= 70) continue;
    g[c] = c < 10 ? -2.0 : 2.0;
    if (c < 10) weights[c] = GetParam().left_row_weight;
    lists[0].push_back(c);
  }
  BinnedData binned = make_binned(codes, 99);
  binned.is_categorical = {true};
  DecisionTree tree = make_tree({{-1, 0, 0.0, 0, 0}});
  ASSERT_EQ(split_leaves(tree, binned, g, h, lists, 1.0, 0.0, 1.0, {}, {}, weights), 1u);
  ASSERT_TRUE(tree.is_cat_split[0]);
  ASSERT_EQ(tree.unseen_goes_left.size(), 3u);
  ASSERT_EQ(bool(tree.unseen_goes_left[0]), GetParam().unseen_left);
  const auto left = [&](uint32_t c) {
    const std::vector<uint64_t>& mask = tree.cat_left_masks[0];
    return c / 64 < mask.size() && ((mask[c / 64] >> (c % 64)) & 1) != 0;
  };
  for (uint32_t c = 0; c < 100; ++c) {
    const bool expected = c < 10 || (c >= 70 && GetParam().unseen_left);
    EXPECT_EQ(left(c), expected) << c;
  }
  EXPECT_EQ(tree.node_count[1], 10u);
  EXPECT_EQ(tree.node_count[2], 60u);
}

INSTANTIATE_TEST_SUITE_P(Weights, SplitLeavesAbsentLevels,
                         ::testing::Values(UnseenSideCase{1.0, false},   // 10 against 60
                                           UnseenSideCase{10.0, true}));  // 100 against 60

}  // namespace
}  // namespace varnolt
