// newton_refit_test.cpp: the Newton leaf refit and whole-tree scaling on hand-made trees.
#include "leaf/newton_refit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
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

// Root splits codes <= 1 from the rest (leaf 2); node 1 splits code 0 (leaf 3) from code 1
// (leaf 4). Every value starts far from what any refit gives.
DecisionTree two_level() {
  return make_tree({{0, 1, 500.0, 1, 2, 1, 1.0},
                    {0, 0, -400.0, 3, 4, 1, 1.0},
                    {-1, 0, 300.0, 0, 0, 1, 1.0},
                    {-1, 0, 200.0, 0, 0, 1, 1.0},
                    {-1, 0, -100.0, 0, 0, 1, 1.0}});
}

// Rows: 10 with code 0, 10 with code 1, 20 with code 3; each group's gradient and hessian per row.
struct NodeRefitCase {
  const char* name;
  double g0, h0, g1, h1, g3, h3;
  double expected[5];  // values of nodes 0..4
  double h_sum[5];
};

class NewtonRefitNodes : public ::testing::TestWithParam<NodeRefitCase> {};

TEST_P(NewtonRefitNodes, EveryNodeTakesTheValueOfItsRows) {
  const NodeRefitCase& c = GetParam();
  std::vector<uint16_t> codes(40, 3);
  std::vector<double> g(40, c.g3), h(40, c.h3);
  for (std::size_t i = 0; i < 20; ++i) {
    codes[i] = i < 10 ? 0 : 1;
    g[i] = i < 10 ? c.g0 : c.g1;
    h[i] = i < 10 ? c.h0 : c.h1;
  }
  const auto binned = make_binned(codes);
  std::vector<uint32_t> rows(40);
  for (uint32_t i = 0; i < 40; ++i) rows[i] = i;
  auto tree = two_level();
  newton_refit_nodes(tree, binned, g, h, rows, 1.0, 0.0);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(tree.values[i], c.expected[i]) << "node " << i;
    EXPECT_DOUBLE_EQ(tree.node_h_sum[i], c.h_sum[i]) << "node " << i;
  }
  // Leaves as the leaf refit gives them.
  auto leaves_only = two_level();
  newton_refit_leaves(leaves_only, binned, g, h, rows, 1.0, 0.0, 0.0);
  for (std::size_t i = 2; i < 5; ++i) {
    if (c.h_sum[i] > 1.0) {
      EXPECT_EQ(tree.values[i], leaves_only.values[i]) << "node " << i;
    }
  }
}

// A hessian-free node keeps its recorded h_sum (1 here) and answers as its parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonRefitNodes,
    ::testing::Values(
        // Leaves: 10 / 11, -5 / 21, 60 / 21; node 1: G = -5, H = 30 over 20 rows; root: G = -65,
        // H = 50 over 40 rows.
        NodeRefitCase{"subtree_sums", -1.0, 1.0, 0.5, 2.0, -3.0, 1.0,
                      {65.0 / 51.0, 5.0 / 31.0, 60.0 / 21.0, 10.0 / 11.0, -5.0 / 21.0},
                      {50.0, 30.0, 20.0, 10.0, 20.0}},
        // Leaf 4's rows weigh nothing: it answers with node 1's value, whose 20 rows count.
        NodeRefitCase{"hessian_free_leaf", -1.0, 1.0, 0.0, 0.0, -3.0, 1.0,
                      {70.0 / 31.0, 10.0 / 11.0, 60.0 / 21.0, 10.0 / 11.0, 10.0 / 11.0},
                      {30.0, 10.0, 20.0, 10.0, 1.0}},
        // Node 1's whole subtree weighs nothing: it and its leaves answer with the root's value.
        NodeRefitCase{"hessian_free_subtree", 0.0, 0.0, 0.0, 0.0, -3.0, 1.0,
                      {60.0 / 21.0, 60.0 / 21.0, 60.0 / 21.0, 60.0 / 21.0, 60.0 / 21.0},
                      {20.0, 1.0, 20.0, 1.0, 1.0}},
        // Nothing weighs anything: the root answers 0, and so does every node below it.
        NodeRefitCase{"hessian_free_tree", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                      {0.0, 0.0, 0.0, 0.0, 0.0},
                      {1.0, 1.0, 1.0, 1.0, 1.0}}),
    [](const auto& p) { return std::string(p.param.name); });

// The root of H e^v - (H - t) + lam v by bisection: the leaf optimum written out.
double poisson_root(double t, double h, double lam) {
  double lo = 0.0, hi = std::log1p(-t / h);
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (h * std::exp(mid) - (h - t) + lam * mid > 0.0 ? hi : lo) = mid;
  }
  return 0.5 * (lo + hi);
}

struct PoissonCase {
  const char* name;
  double t, h, lam;
};

class PoissonLeafOptimum : public ::testing::TestWithParam<PoissonCase> {};

TEST_P(PoissonLeafOptimum, StepUpGoesToTheRootNeverPastNewton) {
  const PoissonCase& c = GetParam();
  const double newton = -c.t / (c.h + c.lam);
  const double v = poisson_leaf_optimum(c.t, c.h, c.lam, newton);
  EXPECT_NEAR(v, poisson_root(c.t, c.h, c.lam), 1e-9 * (1.0 + v));
  EXPECT_LE(v, newton);
  EXPECT_GT(v, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoissonLeafOptimum,
    ::testing::Values(
        // 361 counts on rows whose mu adds to 3.43: Newton says 80.7, the optimum 4.64.
        PoissonCase{"far_below_the_labels", -357.6, 3.43, 1.0},
        PoissonCase{"mu_underflowed", -5.0, 1e-15, 1.0},
        PoissonCase{"no_l2_term", -30.0, 10.0, 0.0},  // log(40 / 10)
        PoissonCase{"near_the_labels", -0.2, 50.0, 1.0},
        PoissonCase{"large_l2_term", -100.0, 1.0, 1e4}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PoissonLeafOptimum, StepsDownAndDegenerateLeavesKeepTheNewtonValue) {
  EXPECT_EQ(poisson_leaf_optimum(4.0, 10.0, 1.0, -4.0 / 11.0), -4.0 / 11.0);
  EXPECT_EQ(poisson_leaf_optimum(-1.0, 0.0, 1.0, 0.0), 0.0);
  EXPECT_EQ(poisson_leaf_optimum(0.0, 5.0, 1.0, 0.0), 0.0);
}

TEST(NewtonRefit, LogLinkTakesTheLeafOptimumOnTheWayUp) {
  // Leaf 1: mu 0.01 and 4 counts on each of 3 rows (G = -11.97, H = 0.03); leaf 2: mu 2, label 0.
  const auto binned = make_binned({0, 0, 0, 1, 1});
  const std::vector<double> g{-3.99, -3.99, -3.99, 2.0, 2.0}, h{0.01, 0.01, 0.01, 2.0, 2.0};
  std::vector<uint32_t> rows{0, 1, 2, 3, 4};
  auto newton = stump(0.0, 0.0), log_link = stump(0.0, 0.0);
  newton_refit_leaves(newton, binned, g, h, rows, 0.3, 0.0, 0.0);
  newton_refit_leaves(log_link, binned, g, h, rows, 0.3, 0.0, 0.0, true);
  const double lam = 0.3 * 10.0 / 3.0;  // three rows weigh the L2 term up by 10 / 3
  EXPECT_DOUBLE_EQ(newton.values[1], 11.97 / (0.03 + lam));
  EXPECT_NEAR(log_link.values[1], poisson_root(-11.97, 0.03, lam), 1e-9);
  EXPECT_LT(log_link.values[1], 0.5 * newton.values[1]);
  EXPECT_EQ(log_link.values[2], newton.values[2]);  // the way down is Newton's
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

// A tree that gives every row one output moves no pair: it is shifted by that output itself, not
// by the rounded mean of its copies (three copies of 0.1 average 0.10000000000000002), so it adds
// exactly 0, on one chunk of rows and on several.
TEST(CenterRankTree, ATreeOfOneOutputAddsExactlyNothing) {
  for (const std::size_t n : {std::size_t{3}, std::size_t{10000}}) {
    std::vector<uint16_t> codes(n, 1);
    codes[0] = 0;
    const auto binned = make_binned(codes);
    auto tree = stump(0.1, 0.1);
    EXPECT_EQ(center_rank_tree("rank", tree, binned, n), -0.1) << n;
    EXPECT_EQ(tree.values, (std::vector<double>{-0.1, 0.0, 0.0})) << n;
  }
}

}  // namespace
}  // namespace varnolt
