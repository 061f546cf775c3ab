// margin_step_bound_test.cpp: the step bound at the model's margins on hand-made trees.
#include "leaf/margin_step_bound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "leaf/leaf_fixture.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_binned;
using testing_leaf::make_tree;

// Root splits at code 0: leaf 1 takes rows 0-3, leaf 2 rows 4-7.
DecisionTree stump(double v0, double v1, double v2) {
  return make_tree({{0, 0, v0, 1, 2}, {-1, 0, v1, 0, 0}, {-1, 0, v2, 0, 0}});
}

struct Case {
  const char* name;
  double g_left;   // gradient sum of leaf 1's rows (each of its four rows a quarter)
  double value;    // leaf 1's value
  double step;
  double expected;  // leaf 1's value after the bound
};

class MarginStepBound : public ::testing::TestWithParam<Case> {};

// Leaf 1's rows: hessian 1 each, so their optimum is -g_left / 4.
TEST_P(MarginStepBound, HoldsEachNodeBetweenZeroAndItsRowsOptimum) {
  const Case& c = GetParam();
  const auto binned = make_binned({0, 0, 0, 0, 1, 1, 1, 1});
  std::vector<double> g(8, 0.0), h(8, 1.0);
  for (int i = 0; i < 4; ++i) g[i] = c.g_left / 4.0;
  g[4] = 1.0;
  g[5] = -1.0;  // leaf 2's rows at their optimum: a value there takes no step
  DecisionTree tree = stump(0.0, c.value, 0.5);
  MarginStepRows rows;
  rows.every_row = true;
  rows.grad = g;
  rows.hess = h;
  EXPECT_TRUE(bound_steps_at_margins(tree, binned, rows, c.step, false));
  EXPECT_NEAR(tree.values[1], c.expected, 1e-12);
  EXPECT_EQ(tree.values[2], 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarginStepBound,
    ::testing::Values(Case{"WithinReach", -8.0, 4.0, 0.3, 4.0},     // optimum 2, move 1.2
                      Case{"PastTheOptimum", -8.0, 10.0, 0.3, 2.0 / 0.3},
                      Case{"PastTheOptimumDownward", 8.0, -10.0, 0.5, -4.0},
                      Case{"AwayFromTheOptimum", 8.0, 1.0, 0.3, 0.0},
                      Case{"OnTheOptimum", 0.0, 1.0, 0.3, 0.0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MarginStepBound, SplitNodesTakeTheirSubtreesRowsAndListedRowsCountAsListed) {
  const auto binned = make_binned({0, 0, 1, 1});
  const std::vector<double> g{-2.0, -2.0, 1.0, 1.0}, h(4, 1.0);
  // The root's rows: optimum (4 - 2) / 4 = 0.5; a root value of 5 at step 0.5 passes it.
  DecisionTree tree = stump(5.0, 1.0, -1.0);
  MarginStepRows rows;
  rows.every_row = true;
  rows.grad = g;
  rows.hess = h;
  bound_steps_at_margins(tree, binned, rows, 0.5, false);
  EXPECT_DOUBLE_EQ(tree.values[0], 1.0);
  EXPECT_DOUBLE_EQ(tree.values[1], 1.0);   // optimum 2, move 0.5
  EXPECT_DOUBLE_EQ(tree.values[2], -1.0);  // optimum -1, move -0.5
  // Row 0 listed three times and row 2 once: the root's optimum is (6 - 1) / 4.
  DecisionTree listed = stump(5.0, 1.0, -1.0);
  const std::vector<uint32_t> some{0, 0, 0, 2};
  rows.every_row = false;
  rows.rows = some;
  bound_steps_at_margins(listed, binned, rows, 0.5, false);
  EXPECT_DOUBLE_EQ(listed.values[0], 1.25 / 0.5);
}

TEST(MarginStepBound, TheLogLinkHoldsUpwardStepsAtItsExactOptimum) {
  // Means 1 (margins 0) below labels 3: the rows' optimum is log 3, short of the Newton value 2.
  const auto binned = make_binned({0, 0});
  const std::vector<double> g{-2.0, -2.0}, h{1.0, 1.0};
  DecisionTree tree = make_tree({{-1, 0, 10.0, 0, 0}});
  MarginStepRows rows;
  rows.every_row = true;
  rows.grad = g;
  rows.hess = h;
  bound_steps_at_margins(tree, binned, rows, 0.5, true);
  EXPECT_NEAR(0.5 * tree.values[0], std::log(3.0), 1e-12);
  // With no labels left every step down nears the optimum: a long one stays.
  const std::vector<double> no_labels{1.0, 1.0};
  DecisionTree down = make_tree({{-1, 0, -40.0, 0, 0}});
  rows.grad = no_labels;
  EXPECT_FALSE(bound_steps_at_margins(down, binned, rows, 0.5, true));
  EXPECT_EQ(down.values[0], -40.0);
}

TEST(MarginStepBound, PairsMoveOnlyWhereOneEndMoves) {
  // Rows 0, 1 (leaf 1) and 2, 3 (leaf 2). Row 0's partner is row 1, in its own leaf: a common
  // move leaves that pair as it is. Row 2's partner is row 0: leaf 2 moves its term with g, leaf 1
  // against it. Row 3's partner is row 2 (same leaf), row 1's is row 3.
  const auto binned = make_binned({0, 0, 1, 1});
  const std::vector<double> g{-8.0, -1.0, -2.0, 100.0}, h(4, 1.0);
  const std::vector<uint32_t> partner{1, 3, 0, 2};
  DecisionTree tree = stump(5.0, 10.0, 10.0);
  MarginStepRows rows;
  rows.every_row = true;
  rows.grad = g;
  rows.hess = h;
  rows.partner = partner;
  bound_steps_at_margins(tree, binned, rows, 1.0, false);
  // Leaf 1: row 1's term (-1) and row 2's against it (+2): the optimum -1 / 2 points away from a
  // value of 10.
  EXPECT_EQ(tree.values[1], 0.0);
  // Leaf 2: row 2's term (-2) and row 1's against it (+1): the value is cut to the optimum 1 / 2.
  EXPECT_DOUBLE_EQ(tree.values[2], 0.5);
  // The root moves both ends of every pair: nothing to judge it by, and it keeps its value.
  EXPECT_EQ(tree.values[0], 5.0);
}

TEST(MarginStepBound, LeavesWithTermsScaleAsAWholeTowardTheirNewtonOptimum) {
  // Outputs 30, 50 (value 30, slope 20 on codes 0-1) for rows whose Newton optimum along them is
  // c = -sum(o g) / (step sum(o^2 h)).
  const auto binned = make_binned({0, 1});
  DecisionTree tree = make_tree({{-1, 0, 30.0, 0, 0}});
  tree.ramp_k = 1;
  tree.ramp_slopes = {20.0};
  tree.ramp_features = {0};
  const std::vector<double> g{-3.0, -5.0}, h{1.0, 1.0};
  MarginStepRows rows;
  rows.every_row = true;
  rows.grad = g;
  rows.hess = h;
  const double step = 0.3;
  const double c = (30.0 * 3.0 + 50.0 * 5.0) / (step * (30.0 * 30.0 + 50.0 * 50.0));
  ASSERT_LT(c, 1.0);
  bound_steps_at_margins(tree, binned, rows, step, false);
  EXPECT_NEAR(tree.values[0], 30.0 * c, 1e-12);
  EXPECT_NEAR(tree.ramp_slopes[0], 20.0 * c, 1e-12);
}

}  // namespace
}  // namespace varnolt
