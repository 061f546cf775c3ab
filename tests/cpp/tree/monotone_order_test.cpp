// Holding finished trees to monotone constraints: every output keeps the order along each
// constrained feature, a tree already in order keeps its values, and the meeting point of two
// sides out of order is the midpoint of their weighted means.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "tree/monotone_order.hpp"
#include "tree_builder.hpp"

namespace varnolt {
namespace {

using namespace testing_trees;

constexpr uint16_t kBins = 8;

BinnedData three_numeric_features() {
  BinnedData b;
  b.n_features = 3;
  b.bin_edges.assign(3, std::vector<double>(kBins - 1, 0.0));
  b.is_categorical.assign(3, false);
  return b;
}

// The output of the tree for codes c (numeric and oblique splits only), terms included.
double output(const DecisionTree& t, const std::array<uint16_t, 3>& c) {
  uint32_t i = 0;
  while (t.split_features[i] != kLeafFeature) {
    bool left;
    if (t.is_oblique_split[i]) {
      const double p = c[t.oblique_features[2 * i]] * double{t.oblique_weights[2 * i]} +
                       c[t.oblique_features[2 * i + 1]] * double{t.oblique_weights[2 * i + 1]};
      left = p <= double{t.oblique_thresholds[i]};
    } else {
      left = c[t.split_features[i]] <= t.split_bins[i];
    }
    i = left ? t.left_children[i] : t.right_children[i];
  }
  double v = t.values[i];
  for (std::size_t j = 0; j < t.ramp_k && i * t.ramp_k + j < t.ramp_slopes.size(); ++j) {
    const uint32_t f = t.ramp_features[i * t.ramp_k + j];
    if (f != kNoFeature) v += c[f] * t.ramp_slopes[i * t.ramp_k + j];
  }
  return v;
}

// The largest step against the constraints over every pair of neighbouring codes.
double worst_step(const DecisionTree& t, const std::vector<int8_t>& monotone) {
  double worst = 0.0;
  std::array<uint16_t, 3> c{};
  for (c[0] = 0; c[0] < kBins; ++c[0]) {
    for (c[1] = 0; c[1] < kBins; ++c[1]) {
      for (c[2] = 0; c[2] < kBins; ++c[2]) {
        for (std::size_t f = 0; f < 3; ++f) {
          if (monotone[f] == 0 || c[f] + 1 >= kBins) continue;
          std::array<uint16_t, 3> up = c;
          ++up[f];
          worst = std::max(worst, -monotone[f] * (output(t, up) - output(t, c)));
        }
      }
    }
  }
  return worst;
}

TEST(MonotoneOrder, RandomTreesKeepEveryConstraintAndHoldingTwiceChangesNothing) {
  std::mt19937 gen(7);
  const BinnedData b = three_numeric_features();
  const std::vector<int8_t> monotone = {1, -1, 0};
  int changed = 0;
  for (int rep = 0; rep < 200; ++rep) {
    DecisionTree t = random_tree(gen, 1 + rep % 5, 3, kBins, {});
    if (rep % 3 == 0) {  // ramps on the free feature, some wider than a leaf's bounds
      t.ramp_k = 1;
      t.ramp_features.assign(t.values.size(), 2);
      t.ramp_slopes.assign(t.values.size(), 0.0);
      for (double& s : t.ramp_slopes) s = 0.02 * (static_cast<double>(gen() % 21) - 10.0);
    }
    if (rep % 4 == 1) {  // an oblique root over feature 0 and feature 1 or the free feature 2
      t.is_oblique_split[0] = true;
      t.oblique_features[0] = 0;
      t.oblique_features[1] = rep % 16 < 8 ? 1 : 2;
      t.oblique_weights[0] = rep % 8 == 1 ? 1.0f : -1.0f;
      t.oblique_weights[1] = 0.5f;
      t.oblique_thresholds[0] = 3.0f;
    }
    changed += hold_monotone_order(t, b, monotone) ? 1 : 0;
    EXPECT_LE(worst_step(t, monotone), 1e-12) << "tree " << rep;
    const DecisionTree once = t;
    EXPECT_FALSE(hold_monotone_order(t, b, monotone)) << "tree " << rep;
    EXPECT_EQ(t.values, once.values);
    EXPECT_EQ(t.ramp_slopes, once.ramp_slopes);
  }
  EXPECT_GT(changed, 150);  // random trees rarely keep the order by themselves
}

TEST(MonotoneOrder, ATreeInOrderKeepsItsValues) {
  // Each side of the split on feature 0 spreads over feature 2, but the left side's largest value
  // stays below the right side's smallest: the meeting point lies between them.
  DecisionTree t = make_tree(7);
  split(t, 0, 0, 3, 1, 2);
  split(t, 1, 2, 3, 3, 4);
  split(t, 2, 2, 5, 5, 6);
  t.values = {0.0, 0.0, 0.0, 0.0, 0.4, 0.5, 0.6};
  t.node_h_sum.assign(7, 1.0);
  const DecisionTree before = t;
  EXPECT_FALSE(hold_monotone_order(t, three_numeric_features(), std::vector<int8_t>{1, 0, 0}));
  EXPECT_EQ(t.values, before.values);
}

TEST(MonotoneOrder, SidesOutOfOrderMeetAtTheMidpointOfTheirWeightedMeans) {
  DecisionTree t = make_tree(5);
  split(t, 0, 0, 3, 1, 2);
  split(t, 1, 2, 3, 3, 4);
  t.values = {0.0, 0.0, 0.2, 1.0, 0.4};
  t.node_h_sum = {0.0, 0.0, 2.0, 1.0, 3.0};
  // Left mean (1.0 x 1 + 0.4 x 3) / 4 = 0.55, right 0.2: they meet at 0.375.
  EXPECT_TRUE(hold_monotone_order(t, three_numeric_features(), std::vector<int8_t>{1, 0, 0}));
  EXPECT_DOUBLE_EQ(t.values[2], 0.375);
  EXPECT_DOUBLE_EQ(t.values[3], 0.375);
  EXPECT_DOUBLE_EQ(t.values[4], 0.375);
  // Decreasing: the same tree is already in order.
  t.values = {0.0, 0.0, 0.2, 1.0, 0.4};
  EXPECT_FALSE(hold_monotone_order(t, three_numeric_features(), std::vector<int8_t>{-1, 0, 0}));
}

TEST(MonotoneOrder, LookupCellsAndTermsFitTheirLeafBounds) {
  DecisionTree t = stump(0, 3, 0.0, 0.0);
  t.node_h_sum = {2.0, 1.0, 1.0};
  CatLookup table;
  table.feature = 2;
  table.bin_values = {-1.0, 0.5, 2.0};
  table.default_value = 3.0;
  t.cat_lookups[1] = table;  // the left leaf outputs a cell: up to 3.0
  t.ramp_k = 1;
  t.ramp_features = {kNoFeature, kNoFeature, 1};
  t.ramp_slopes = {0.0, 0.0, 0.1};  // the right leaf spans 0.0 .. 0.8 over feature 1's codes
  t.values[2] = 0.2;
  EXPECT_TRUE(hold_monotone_order(t, three_numeric_features(), std::vector<int8_t>{1, 0, 0}));
  EXPECT_LE(worst_step(t, {1, 0, 0}), 0.0);
  // The left cells end at the meeting point, below the right leaf's smallest output.
  const double top = std::max({t.cat_lookups[1]->bin_values[0], t.cat_lookups[1]->bin_values[1],
                               t.cat_lookups[1]->bin_values[2], t.cat_lookups[1]->default_value});
  EXPECT_LE(top, t.values[2] + 1e-15);
  EXPECT_EQ(t.cat_lookups[1]->bin_values[0], -1.0);
}

TEST(MonotoneOrder, TermsOnAConstrainedFeatureAreDropped) {
  DecisionTree t = stump(1, 3, 0.0, 0.0);
  t.ramp_k = 1;
  t.ramp_features = {kNoFeature, 0, 2};
  t.ramp_slopes = {0.0, -0.3, 0.2};
  EXPECT_TRUE(hold_monotone_order(t, three_numeric_features(), std::vector<int8_t>{1, 0, 0}));
  EXPECT_EQ(t.ramp_slopes, (std::vector<double>{0.0, 0.0, 0.2}));
}

TEST(MonotoneOrder, NoConstraintLeavesTheTree) {
  std::mt19937 gen(3);
  DecisionTree t = random_tree(gen, 4, 3, kBins, {});
  const DecisionTree before = t;
  EXPECT_FALSE(hold_monotone_order(t, three_numeric_features(), std::vector<int8_t>{0, 0, 0}));
  EXPECT_EQ(t.values, before.values);
  EXPECT_FALSE(any_monotone_constraint(std::vector<int8_t>{0, 0}));
  EXPECT_TRUE(any_monotone_constraint(std::vector<int8_t>{0, -1}));
}

}  // namespace
}  // namespace varnolt
