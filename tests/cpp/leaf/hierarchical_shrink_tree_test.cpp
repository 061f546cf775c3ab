// hierarchical_shrink_tree_test.cpp: hierarchical shrinkage on a depth-3 tree whose split nodes
// below the root (right children among them) are shrunk before their own children are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "leaf/leaf_fixture.hpp"
#include "leaf/shrinkage.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_lookup;
using testing_leaf::make_tree;

// The pull of a node toward its parent's shrunk value b: n rows, hessian sum h, constant c.
double pull(double t, double b, double n, double h, double c) {
  if (n == 0.0) return 0.0;
  const double s = std::sqrt(std::max(h, n / 4.0) * ((t - b) * (t - b)));
  return n / (c / (std::min(s, 12.0) + 1.0) + n);
}

double shrunk(double t, double b, double n, double h, double c) {
  return b + (t - b) * pull(t, b, n, h, c);
}

// Depth 3 on both sides. Node 2, the root's right child, is a split node whose own value is
// shrunk, and so is its right child 5 (listed before its left child 6); node 4 is the right child
// of the left split node. Leaves 8 and 10 carry lookups and slopes. Node 2 has a hessian sum below
// n/4, node 5 a departure past the cap of 12, leaf 9 no rows.
TEST(HierarchicalShrink, SplitNodesBelowTheRootShrinkTheirChildrenTowardTheirShrunkValues) {
  constexpr double c = 8.0;
  auto tree = make_tree({
      {0, 3, 0.5, 1, 2, 40, 30.0},     // 0: root
      {0, 1, -0.2, 3, 4, 16, 12.0},    // 1: left split node
      {0, 5, 1.4, 6, 5, 24, 4.0},      // 2: right split node
      {-1, 0, -0.9, 0, 0, 6, 5.0},     // 3: leaf of 1
      {0, 2, 0.3, 7, 8, 10, 7.0},      // 4: right split node of 1
      {0, 6, 2.6, 9, 10, 14, 300.0},   // 5: right split node of 2
      {-1, 0, 0.8, 0, 0, 10, 9.0},     // 6: left leaf of 2
      {-1, 0, 0.1, 0, 0, 4, 3.0},      // 7: left leaf of 4
      {-1, 0, 1.1, 0, 0, 6, 4.0},      // 8: right leaf of 4
      {-1, 0, 3.5, 0, 0, 0, 0.0},      // 9: left leaf of 5, no rows
      {-1, 0, 1.9, 0, 0, 14, 250.0},   // 10: right leaf of 5
  });
  testing_leaf::add_slopes(tree, 0.0);
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    tree.ramp_slopes[i] = 1.0 + static_cast<double>(i);
    tree.leaf_pair_slopes[i] = -2.0 - static_cast<double>(i);
    tree.quad_slopes[i] = 0.5 * static_cast<double>(i);
  }
  tree.cat_lookups[8] = make_lookup({0.7, 1.6}, 2.0);
  tree.cat_lookups[10] = make_lookup({1.0, 2.5, -0.5}, 3.0);
  const DecisionTree before = tree;

  hierarchical_shrink(tree, 0, tree.values[0], c);

  // Every node from the rule, each against its parent's value after that parent's own shrink.
  std::vector<double> want(11);
  std::vector<double> u(11, 1.0);
  const auto step = [&](std::size_t node, std::size_t parent) {
    const double t = before.values[node];
    const double n = before.node_count[node];
    const double h = before.node_h_sum[node];
    u[node] = pull(t, want[parent], n, h, c);
    want[node] = shrunk(t, want[parent], n, h, c);
  };
  want[0] = 0.5;
  step(1, 0);
  step(2, 0);
  step(3, 1);
  step(4, 1);
  step(5, 2);
  step(6, 2);
  step(7, 4);
  step(8, 4);
  step(9, 5);
  step(10, 5);
  // The rule's figures on the right side, by hand: node 2 pulls by 24 / (8 / (s + 1) + 24) with
  // s = sqrt(6 x 0.81) (n/4 = 6 over its hessian sum 4); node 5's departure is capped at 12.
  const double s2 = std::sqrt(6.0 * 0.81);
  EXPECT_NEAR(want[2], 0.5 + 0.9 * (24.0 / (8.0 / (s2 + 1.0) + 24.0)), 1e-12);
  EXPECT_GT(std::sqrt(300.0) * (2.6 - want[2]), 12.0);
  EXPECT_NEAR(want[5], want[2] + (2.6 - want[2]) * (14.0 / (8.0 / 13.0 + 14.0)), 1e-12);
  EXPECT_EQ(want[9], want[5]);  // no rows: the leaf takes its parent's value

  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_DOUBLE_EQ(tree.values[i], want[i]) << "node " << i;
  }
  // Leaves' terms are pulled by their own factor; split nodes' terms stay.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const bool leaf = before.split_features[i] == kLeafFeature;
    const double f = leaf ? u[i] : 1.0;
    EXPECT_DOUBLE_EQ(tree.ramp_slopes[i], before.ramp_slopes[i] * f) << "node " << i;
    EXPECT_DOUBLE_EQ(tree.leaf_pair_slopes[i], before.leaf_pair_slopes[i] * f) << "node " << i;
    EXPECT_DOUBLE_EQ(tree.quad_slopes[i], before.quad_slopes[i] * f) << "node " << i;
  }
  // A leaf's lookup moves with its value: x -> (x - t) u + the leaf's new value.
  for (const std::size_t leaf : {std::size_t{8}, std::size_t{10}}) {
    const CatLookup& was = *before.cat_lookups[leaf];
    const CatLookup& now = *tree.cat_lookups[leaf];
    const double t = before.values[leaf];
    ASSERT_EQ(now.bin_values.size(), was.bin_values.size());
    for (std::size_t j = 0; j < was.bin_values.size(); ++j) {
      EXPECT_DOUBLE_EQ(now.bin_values[j], (was.bin_values[j] - t) * u[leaf] + want[leaf])
          << "leaf " << leaf << " cell " << j;
    }
    EXPECT_DOUBLE_EQ(now.default_value, want[leaf] + (was.default_value - t) * u[leaf])
        << "leaf " << leaf;
  }
}

}  // namespace
}  // namespace varnolt
