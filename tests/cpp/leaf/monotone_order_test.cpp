// The order a tree's values keep under monotone constraints: bounds that meet under every
// constrained split, with splits on free features below it.
#include "leaf/monotone_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "leaf/chain_factors.hpp"
#include "leaf/post_chain.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

// A tree from its split features (kLeafFeature for leaves), children and values; every split is a
// plain threshold.
DecisionTree tree_of(std::vector<uint32_t> features, std::vector<uint32_t> left,
                     std::vector<uint32_t> right, std::vector<double> values) {
  DecisionTree t;
  const std::size_t n = features.size();
  t.split_features = std::move(features);
  t.split_bins.assign(n, 0);
  t.values = std::move(values);
  t.left_children = std::move(left);
  t.right_children = std::move(right);
  t.missing_goes_left.assign(n, true);
  t.is_oblique_split.assign(n, false);
  t.is_cat_split.assign(n, false);
  t.cat_left_masks.resize(n);
  t.oblique_features.assign(2 * n, kNoFeature);
  t.oblique_weights.assign(2 * n, 0.0f);
  t.oblique_thresholds.assign(n, 0.0f);
  t.cat_lookups.resize(n);
  t.node_h_sum.assign(n, 1.0);
  t.node_count.assign(n, 1);
  t.cat_pair_feat2.assign(n, kNoFeature);
  t.cat_pair_bucket_map_a.resize(n);
  t.cat_pair_bucket_map_b.resize(n);
  t.cat_pair_cell_mask.assign(n, 0);
  t.cat_pair_k_buckets.assign(n, 0);
  return t;
}

constexpr uint32_t L = kLeafFeature;

// Root on feature 0; each child splits on feature 1 (free). Leaves 3, 4 under the left child and
// 5, 6 under the right one: the left side's 5 lies above the right side's 3.
DecisionTree undone_order(double a, double b, double c, double d) {
  return tree_of({0, 1, 1, L, L, L, L}, {1, 3, 5, 0, 0, 0, 0}, {2, 4, 6, 0, 0, 0, 0},
                 {1.0, 2.0, 3.0, a, b, c, d});
}

TEST(MonotoneOrder, BoundsMeetAtTheMidpointUnderAConstrainedSplit) {
  DecisionTree t = undone_order(0.0, 5.0, 3.0, 4.0);
  const std::vector<int8_t> inc = {1};
  EXPECT_TRUE(keep_monotone_order(t, inc));
  // Left side's highest 5, right side's lowest 3: they meet at 4 (the right child's own value
  // 3 as well, which a row stopping there would take).
  EXPECT_EQ(t.values, (std::vector<double>{1.0, 2.0, 4.0, 0.0, 4.0, 4.0, 4.0}));
  const std::vector<ValueBounds> b = monotone_value_bounds(t, inc);
  EXPECT_EQ(b[1].hi, 4.0);
  EXPECT_EQ(b[2].lo, 4.0);
  // A decreasing constraint: left lowest 0 against right highest 4 -> 2; the left side stays at
  // or above it and the right side at or below.
  DecisionTree d = undone_order(0.0, 5.0, 3.0, 4.0);
  const std::vector<int8_t> dec = {-1};
  EXPECT_TRUE(keep_monotone_order(d, dec));
  EXPECT_EQ(d.values, (std::vector<double>{1.0, 2.0, 2.0, 2.0, 5.0, 2.0, 2.0}));
}

TEST(MonotoneOrder, KeptOrderAndFreeFeaturesMoveNothing) {
  const DecisionTree kept = undone_order(0.0, 2.5, 3.0, 4.0);
  DecisionTree t = kept;
  EXPECT_FALSE(keep_monotone_order(t, std::vector<int8_t>{1}));
  EXPECT_EQ(t.values, kept.values);
  // Only feature 1 constrained: each of its splits is in order on its own.
  EXPECT_FALSE(keep_monotone_order(t, std::vector<int8_t>{0, 1}));
  // No constraint at all: no bounds, nothing read.
  EXPECT_TRUE(monotone_value_bounds(t, std::vector<int8_t>{0, 0}).empty());
  DecisionTree broken = undone_order(0.0, 5.0, 3.0, 4.0);
  EXPECT_FALSE(keep_monotone_order(broken, std::vector<int8_t>{}));
}

TEST(MonotoneOrder, NestedConstrainedSplitsStayInsideTheirParentsBounds) {
  // Root on feature 0 (+1); its right child on feature 0 again, leaves 1 (left), 3 and 4 (right
  // side). The inner split is out of order (7 above -2) and its bounds lie inside [mid, inf).
  DecisionTree t = tree_of({0, L, 0, L, L}, {1, 0, 3, 0, 0}, {2, 0, 4, 0, 0},
                           {0.0, 1.0, 0.0, 7.0, -2.0});
  EXPECT_TRUE(keep_monotone_order(t, std::vector<int8_t>{1}));
  // Root: left 1 against the right side's lowest -2 -> -0.5; inner: 7 and -0.5 (clamped) -> 3.25.
  EXPECT_EQ(t.values[1], -0.5);
  EXPECT_EQ(t.values[3], 3.25);
  EXPECT_EQ(t.values[4], 3.25);
}

TEST(MonotoneOrder, OtherRoutingOfAConstrainedFeaturePinsBothSides) {
  DecisionTree t = undone_order(0.0, 2.5, 3.0, 4.0);
  t.is_cat_split[0] = true;  // a category set on the constrained column: no order to keep
  EXPECT_TRUE(keep_monotone_order(t, std::vector<int8_t>{1}));
  // Lowest 0 and highest 4 of both sides meet at 2.
  for (const std::size_t leaf : {3u, 4u, 5u, 6u}) EXPECT_EQ(t.values[leaf], 2.0);
}

TEST(MonotoneOrder, GrownBoundsComeFromTheChildrensOwnValues) {
  // The root's children hold 2 and 3 (split nodes keep their values): they meet at 2.5, so the
  // left side's 5 comes down to 2.5 although the right side's lowest is 3.
  DecisionTree t = undone_order(0.0, 5.0, 3.0, 4.0);
  EXPECT_TRUE(clamp_into_bounds(t, grown_value_bounds(t, std::vector<int8_t>{1})));
  EXPECT_EQ(t.values, (std::vector<double>{1.0, 2.0, 3.0, 0.0, 2.5, 3.0, 4.0}));
  // A tree scaled as a whole has its bounds scaled alike.
  DecisionTree half = undone_order(0.0, 5.0, 3.0, 4.0);
  for (double& v : half.values) v *= 0.5;
  const std::vector<ValueBounds> b = grown_value_bounds(half, std::vector<int8_t>{1});
  EXPECT_EQ(b[1].hi, 1.25);
  EXPECT_EQ(b[2].lo, 1.25);
  EXPECT_TRUE(grown_value_bounds(half, std::vector<int8_t>{0}).empty());
}

TEST(MonotoneOrder, TheLeafChainClampsIntoTheGrownBoundsAndPinsWhatItMoves) {
  // In order already (2.7 below 3), but above where the root's children meet (2.5): the chain
  // clamps it as the grower's bounds say, and the leave-one-out map follows the stored value.
  VarnoltModel model;
  model.monotone_constraints = {1};
  BinnedData binned;
  DecisionTree t = undone_order(0.0, 2.7, 3.0, 4.0);
  LeafChainInputs in;
  in.round_lambda = 1.0;
  in.n_rounds = 10;
  ChainFactors trace;
  in.chain_factors = &trace;
  run_serial_leaf_chain(model, t, binned, in);
  EXPECT_EQ(t.values, (std::vector<double>{1.0, 2.0, 3.0, 0.0, 2.5, 3.0, 4.0}));
  EXPECT_EQ(trace.slope[4], 0.0);
  EXPECT_EQ(trace.anchor[4], 2.5);
  EXPECT_EQ(trace.slope[3], 1.0);
  EXPECT_EQ(trace.anchor[3], 0.0);
}

TEST(MonotoneOrder, MarginNodesRiseWithTheMargins) {
  // The running margins go every constrained feature's way, whatever its sign: a margin node
  // keeps its low side at or below its high side under any constraint.
  for (const int8_t sign : {1, -1}) {
    DecisionTree t = tree_of({kMarginFeature, L, L}, {1, 0, 0}, {2, 0, 0}, {0.0, 0.5, -0.5});
    EXPECT_TRUE(keep_monotone_order(t, std::vector<int8_t>{0, sign}));
    EXPECT_EQ(t.values, (std::vector<double>{0.0, 0.0, 0.0}));
  }
}

TEST(MonotoneOrder, ChildBoundsOfTheGrowers) {
  const ValueBounds node{-1.0, 2.0};
  ValueBounds l, r;
  child_value_bounds(node, 1, -3.0, 1.0, l, r);  // clamped -1 and 1 meet at 0
  EXPECT_EQ(l.lo, -1.0);
  EXPECT_EQ(l.hi, 0.0);
  EXPECT_EQ(r.lo, 0.0);
  EXPECT_EQ(r.hi, 2.0);
  child_value_bounds(node, -1, 5.0, 1.0, l, r);  // clamped 2 and 1 meet at 1.5, left above
  EXPECT_EQ(l.lo, 1.5);
  EXPECT_EQ(l.hi, 2.0);
  EXPECT_EQ(r.lo, -1.0);
  EXPECT_EQ(r.hi, 1.5);
  child_value_bounds(node, 0, 5.0, 1.0, l, r);  // a free feature hands the bounds on
  EXPECT_EQ(l.lo, -1.0);
  EXPECT_EQ(r.hi, 2.0);
}

}  // namespace
}  // namespace varnolt
