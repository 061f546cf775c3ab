// Monotone constraints on a tree's values: the growers' child bounds, the bounds they leave in a
// tree, and the order hold of a finished tree: every output keeps the order along each constrained
// feature, a tree already in order keeps its values, and two sides out of order meet midway between
// their facing extremes.
#include "leaf/monotone_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "leaf/chain_factors.hpp"
#include "leaf/post_chain.hpp"
#include "options/model.hpp"
#include "tree/tree_builder.hpp"

namespace varnolt {
namespace {

using namespace testing_trees;

// Trees whose leaves carry no terms read nothing of the binned matrix.
const BinnedData kNoTerms{};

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
  EXPECT_TRUE(hold_monotone_order(t, kNoTerms, inc));
  // Left side's highest 5, right side's lowest 3: they meet at 4 (the right child's own value
  // 3 as well, which a row stopping there would take).
  EXPECT_EQ(t.values, (std::vector<double>{1.0, 2.0, 4.0, 0.0, 4.0, 4.0, 4.0}));
  const std::vector<ValueBounds> b = monotone_value_bounds(t, kNoTerms, inc);
  EXPECT_EQ(b[1].hi, 4.0);
  EXPECT_EQ(b[2].lo, 4.0);
  // A decreasing constraint: left lowest 0 against right highest 4 -> 2; the left side stays at
  // or above it and the right side at or below.
  DecisionTree d = undone_order(0.0, 5.0, 3.0, 4.0);
  const std::vector<int8_t> dec = {-1};
  EXPECT_TRUE(hold_monotone_order(d, kNoTerms, dec));
  EXPECT_EQ(d.values, (std::vector<double>{1.0, 2.0, 2.0, 2.0, 5.0, 2.0, 2.0}));
}

TEST(MonotoneOrder, KeptOrderAndFreeFeaturesMoveNothing) {
  const DecisionTree kept = undone_order(0.0, 2.5, 3.0, 4.0);
  DecisionTree t = kept;
  EXPECT_FALSE(hold_monotone_order(t, kNoTerms, std::vector<int8_t>{1}));
  EXPECT_EQ(t.values, kept.values);
  // Only feature 1 constrained: each of its splits is in order on its own.
  EXPECT_FALSE(hold_monotone_order(t, kNoTerms, std::vector<int8_t>{0, 1}));
  // No constraint at all: no bounds, nothing read.
  EXPECT_TRUE(monotone_value_bounds(t, kNoTerms, std::vector<int8_t>{0, 0}).empty());
  DecisionTree broken = undone_order(0.0, 5.0, 3.0, 4.0);
  EXPECT_FALSE(hold_monotone_order(broken, kNoTerms, std::vector<int8_t>{}));
}

TEST(MonotoneOrder, NestedConstrainedSplitsStayInsideTheirParentsBounds) {
  // Root on feature 0 (+1); its right child on feature 0 again, leaves 1 (left), 3 and 4 (right
  // side). The inner split is out of order (7 above -2) and its bounds lie inside [mid, inf).
  DecisionTree t = tree_of({0, L, 0, L, L}, {1, 0, 3, 0, 0}, {2, 0, 4, 0, 0},
                           {0.0, 1.0, 0.0, 7.0, -2.0});
  EXPECT_TRUE(hold_monotone_order(t, kNoTerms, std::vector<int8_t>{1}));
  // Root: left 1 against the right side's lowest -2 -> -0.5; inner: 7 and -0.5 (clamped) -> 3.25.
  EXPECT_EQ(t.values[1], -0.5);
  EXPECT_EQ(t.values[3], 3.25);
  EXPECT_EQ(t.values[4], 3.25);
}

TEST(MonotoneOrder, OtherRoutingOfAConstrainedFeaturePinsBothSides) {
  DecisionTree t = undone_order(0.0, 2.5, 3.0, 4.0);
  t.is_cat_split[0] = true;  // a category set on the constrained column: no order to keep
  EXPECT_TRUE(hold_monotone_order(t, kNoTerms, std::vector<int8_t>{1}));
  // Lowest 0 and highest 4 of both sides meet at 2.
  for (const std::size_t leaf : {3u, 4u, 5u, 6u}) EXPECT_EQ(t.values[leaf], 2.0);
}

TEST(MonotoneOrder, GrownBoundsComeFromTheChildrensOwnValues) {
  // The root's children hold 2 and 3 (split nodes keep their values): they meet at 2.5, so the
  // left side's 5 comes down to 2.5 although the right side's lowest is 3.
  DecisionTree t = undone_order(0.0, 5.0, 3.0, 4.0);
  EXPECT_TRUE(clamp_into_bounds(t, grown_value_bounds(t, std::vector<int8_t>{1}, 1.0)));
  EXPECT_EQ(t.values, (std::vector<double>{1.0, 2.0, 3.0, 0.0, 2.5, 3.0, 4.0}));
  // A tree scaled as a whole has its bounds scaled alike.
  DecisionTree half = undone_order(0.0, 5.0, 3.0, 4.0);
  for (double& v : half.values) v *= 0.5;
  const std::vector<ValueBounds> b = grown_value_bounds(half, std::vector<int8_t>{1}, 1.0);
  EXPECT_EQ(b[1].hi, 1.25);
  EXPECT_EQ(b[2].lo, 1.25);
  EXPECT_TRUE(grown_value_bounds(half, std::vector<int8_t>{0}, 1.0).empty());
}

TEST(MonotoneOrder, GrownBoundsWeighSidesOutOfOrderByTheirCurvature) {
  // Leaves 1 and -1 under an increasing split, hessian sums 3 and 1: with L2 1 the pair's loss
  // 4 (v - 1)^2 + 2 (v + 1)^2 is least at 1/3; without the L2 term at 1/2; a tree without
  // hessian sums meets midway.
  const auto stump = [] { return tree_of({0, L, L}, {1, 0, 0}, {2, 0, 0}, {0.0, 1.0, -1.0}); };
  const std::vector<int8_t> inc = {1};
  DecisionTree t = stump();
  t.node_h_sum = {4.0, 3.0, 1.0};
  EXPECT_TRUE(clamp_into_bounds(t, grown_value_bounds(t, inc, 1.0)));
  EXPECT_DOUBLE_EQ(t.values[1], 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(t.values[2], 1.0 / 3.0);
  // The order hold finds the sides met and moves nothing.
  EXPECT_FALSE(hold_monotone_order(t, kNoTerms, inc));
  DecisionTree bare = stump();
  bare.node_h_sum = {4.0, 3.0, 1.0};
  EXPECT_TRUE(clamp_into_bounds(bare, grown_value_bounds(bare, inc, 0.0)));
  EXPECT_EQ(bare.values[1], 0.5);
  DecisionTree unweighed = stump();
  unweighed.node_h_sum.clear();
  EXPECT_TRUE(clamp_into_bounds(unweighed, grown_value_bounds(unweighed, inc, 1.0)));
  EXPECT_EQ(unweighed.values[1], 0.0);
  EXPECT_EQ(unweighed.values[2], 0.0);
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
    EXPECT_TRUE(hold_monotone_order(t, kNoTerms, std::vector<int8_t>{0, sign}));
    EXPECT_EQ(t.values, (std::vector<double>{0.0, 0.0, 0.0}));
  }
}

TEST(MonotoneOrder, EveryTreeOrdersMarginNodesOnlyBehindAConstrainedRead) {
  // Feature 1 constrained. The trees read: nothing constrained; feature 1 beside a margin node;
  // nothing constrained again. The second tree's margin node reads the first tree's margins,
  // which no constrained feature moves: its sides stay out of order. The third reads margins the
  // second moves along feature 1: its sides meet.
  const std::vector<int8_t> monotone{0, 1};
  const auto margin_stump = [] {
    return tree_of({kMarginFeature, L, L}, {1, 0, 0}, {2, 0, 0}, {0.0, 0.5, -0.5});
  };
  std::vector<DecisionTree> trees{margin_stump(), margin_stump(), margin_stump()};
  trees[1] = tree_of({kMarginFeature, L, 1, L, L}, {1, 0, 3, 0, 0}, {2, 0, 4, 0, 0},
                     {0.0, 0.5, 0.0, -1.0, -0.5});
  hold_every_tree(trees, kNoTerms, monotone);
  EXPECT_EQ(trees[0].values, (std::vector<double>{0.0, 0.5, -0.5}));
  // Only the split on feature 1 is ordered (its sides -1 and -0.5 already are).
  EXPECT_EQ(trees[1].values, (std::vector<double>{0.0, 0.5, 0.0, -1.0, -0.5}));
  EXPECT_EQ(trees[2].values, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(MonotoneOrder, ChildBoundsOfTheGrowers) {
  const ValueBounds node{-1.0, 2.0};
  ValueBounds l, r;
  child_value_bounds(node, 1, -3.0, 1.0, 9.0, 1.0, l, r);  // in order: clamped -1 and 1 meet at 0
  EXPECT_EQ(l.lo, -1.0);
  EXPECT_EQ(l.hi, 0.0);
  EXPECT_EQ(r.lo, 0.0);
  EXPECT_EQ(r.hi, 2.0);
  child_value_bounds(node, -1, 5.0, 1.0, 1.0, 9.0, l, r);  // in order: 2 and 1 meet at 1.5
  EXPECT_EQ(l.lo, 1.5);
  EXPECT_EQ(l.hi, 2.0);
  EXPECT_EQ(r.lo, -1.0);
  EXPECT_EQ(r.hi, 1.5);
  child_value_bounds(node, 0, 5.0, 1.0, 1.0, 1.0, l, r);  // a free feature hands the bounds on
  EXPECT_EQ(l.lo, -1.0);
  EXPECT_EQ(r.hi, 2.0);
}

// Sides out of order meet where their quadratic loss is least: the hessian-weighted point of
// their (clamped) values, not the midpoint, which would push the heavier side off its optimum.
struct MeetCase {
  int8_t sign;
  double vl, vr, hl, hr, meet;
};

class MonotoneMeet : public ::testing::TestWithParam<MeetCase> {};

TEST_P(MonotoneMeet, OutOfOrderSidesMeetAtTheirWeightedPoint) {
  const MeetCase c = GetParam();
  const ValueBounds node{-1.0, 2.0};
  ValueBounds l, r;
  child_value_bounds(node, c.sign, c.vl, c.vr, c.hl, c.hr, l, r);
  const ValueBounds& low = c.sign > 0 ? l : r;
  const ValueBounds& high = c.sign > 0 ? r : l;
  EXPECT_DOUBLE_EQ(low.hi, c.meet);
  EXPECT_DOUBLE_EQ(high.lo, c.meet);
  EXPECT_EQ(low.lo, -1.0);
  EXPECT_EQ(high.hi, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    MonotoneOrder, MonotoneMeet,
    ::testing::Values(MeetCase{1, 1.0, 0.0, 3.0, 1.0, 0.75},   // the heavier left side holds
                      MeetCase{1, 1.0, 0.0, 1.0, 3.0, 0.25},   // the heavier right side holds
                      MeetCase{-1, 0.0, 1.0, 1.0, 4.0, 0.8},   // decreasing: left below right
                      MeetCase{1, 5.0, 0.0, 1.0, 3.0, 1.25},   // the pair's own optimum
                      MeetCase{1, 5.0, 0.0, 3.0, 1.0, 2.0},    // ... clamped into the node
                      MeetCase{1, 1.0, 0.0, 0.0, 0.0, 0.5},    // no weight: the midpoint
                      MeetCase{1, 1.0, 0.0, -1.0, 2.0, 0.5},   // a negative sum: the midpoint
                      MeetCase{1, 1.0, 0.0, 0.0, 2.0, 0.0}));  // a side without hessian yields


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

// The same three features with training rows: codes[r] holds row r's three codes.
BinnedData with_rows(const std::vector<std::array<uint16_t, 3>>& codes) {
  BinnedData b = three_numeric_features();
  b.n_rows = codes.size();
  b.bin_indices.assign(3 * codes.size(), 0);
  for (std::size_t r = 0; r < codes.size(); ++r) {
    for (std::size_t f = 0; f < 3; ++f) b.bin_indices[f * codes.size() + r] = codes[r][f];
  }
  return b;
}

BinnedData random_rows(std::mt19937& gen, std::size_t n) {
  std::vector<std::array<uint16_t, 3>> codes(n);
  for (auto& c : codes) {
    for (uint16_t& v : c) v = static_cast<uint16_t>(gen() % kBins);
  }
  return with_rows(codes);
}

// With or without training rows, and without a step cap or with one that binds on values in
// [-1, 1].
class RandomTrees : public testing::TestWithParam<std::tuple<bool, double>> {};

TEST_P(RandomTrees, KeepEveryConstraintAndHoldingTwiceChangesNothing) {
  std::mt19937 gen(7);
  // Without training rows the terms' range over every code decides alone; with them, the rows'
  // outputs decide where sides out of order meet and whether a leaf keeps its terms.
  const auto [rows, cap] = GetParam();
  const BinnedData b = rows ? random_rows(gen, 300) : three_numeric_features();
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
    // The chain's clamp hands the hold its values within the cap (terms carry the rest).
    if (cap > 0.0) {
      for (double& v : t.values) v = std::clamp(v, -cap, cap);
    }
    changed += hold_monotone_order(t, b, monotone, cap) ? 1 : 0;
    EXPECT_LE(worst_step(t, monotone), 1e-12) << "tree " << rep;
    if (cap > 0.0) {
      // Every value stays within the cap, a leaf's with terms too.
      for (const double v : t.values) EXPECT_LE(std::fabs(v), cap) << "tree " << rep;
    }
    const DecisionTree once = t;
    EXPECT_FALSE(hold_monotone_order(t, b, monotone, cap)) << "tree " << rep;
    EXPECT_EQ(t.values, once.values);
    EXPECT_EQ(t.ramp_slopes, once.ramp_slopes);
  }
  EXPECT_GT(changed, 150);  // random trees rarely keep the order by themselves
}

INSTANTIATE_TEST_SUITE_P(
    MonotoneOrder, RandomTrees, testing::Combine(testing::Bool(), testing::Values(0.0, 0.3)),
    [](const testing::TestParamInfo<std::tuple<bool, double>>& p) {
      return std::string(std::get<0>(p.param) ? "WithTrainingRows" : "WithoutRows") +
             (std::get<1>(p.param) > 0.0 ? "UnderACap" : "");
    });

// A stump on feature 0 (+1) at code 3 whose right leaf has a ramp on the free feature 2; rows on
// each side, the right side's at the given feature-2 codes.
struct RampCase {
  const char* name;
  double value, slope;
  std::vector<uint16_t> right_codes;
  std::vector<double> held_values;
  double held_slope;
};

void PrintTo(const RampCase& c, std::ostream* os) { *os << c.name; }

class RampLeafUnderAnOrder : public testing::TestWithParam<RampCase> {};

TEST_P(RampLeafUnderAnOrder, MovesAsLittleAsItsRowsAllow) {
  const RampCase& c = GetParam();
  DecisionTree t = stump(0, 3, 0.5, c.value);
  t.ramp_k = 1;
  t.ramp_features = {kNoFeature, kNoFeature, 2};
  t.ramp_slopes = {0.0, 0.0, c.slope};
  std::vector<std::array<uint16_t, 3>> codes = {{0, 1, 5}, {2, 6, 0}};
  for (const uint16_t c2 : c.right_codes) codes.push_back({5, 2, c2});
  const BinnedData b = with_rows(codes);
  const std::vector<int8_t> inc = {1, 0, 0};
  EXPECT_TRUE(hold_monotone_order(t, b, inc));
  EXPECT_EQ(t.values, c.held_values);
  EXPECT_EQ(t.ramp_slopes[2], c.held_slope);
  EXPECT_LE(worst_step(t, {1, 0, 0}), 0.0);
  const DecisionTree once = t;
  EXPECT_FALSE(hold_monotone_order(t, b, inc));
  EXPECT_EQ(t.values, once.values);
}

INSTANTIATE_TEST_SUITE_P(
    MonotoneOrder, RampLeafUnderAnOrder,
    testing::Values(
        // A steep slope fitted on codes 3 and 4 (outputs -1 and 1) reaches -7 at code 0: the
        // sides meet between the rows' outputs (0.5 and -1, at -0.25), and the leaf drops its
        // terms for its rows' mean 0 rather than lift every row by 6.75.
        RampCase{"NarrowRowsDropTheTerms", -7.0, 2.0, {3, 4}, {0.5, -0.25, 0.0}, 0.0},
        // Rows across the codes (outputs -1 and 6): the terms are what the leaf answers, and a
        // lift of 0.75 moves its rows less than one value would.
        RampCase{"RowsAcrossTheCodesKeepThem", -1.0, 1.0, {0, 7}, {0.5, -0.25, -0.25}, 1.0}),
    [](const testing::TestParamInfo<RampCase>& p) { return p.param.name; });

TEST(MonotoneOrder, GrownBoundsLeaveALeafWithTermsAlone) {
  // A leaf with terms holds the output where their codes are 0, not what it answers: it gives no
  // meeting point and its value is not clamped (the order hold moves it by its terms' range).
  DecisionTree t = stump(0, 3, 0.9, -2.0);
  t.ramp_k = 1;
  t.ramp_features = {kNoFeature, kNoFeature, 2};
  t.ramp_slopes = {0.0, 0.0, 0.5};
  const std::vector<int8_t> inc = {1};
  EXPECT_FALSE(clamp_into_bounds(t, grown_value_bounds(t, inc, 1.0)));
  EXPECT_EQ(t.values, (std::vector<double>{0.5, 0.9, -2.0}));
  // Under bounds from split nodes' own values, the plain leaf is clamped and the one with terms
  // keeps its value.
  DecisionTree u = undone_order(0.0, 5.0, 3.0, 4.0);
  u.ramp_k = 1;
  u.ramp_features.assign(7, kNoFeature);
  u.ramp_slopes.assign(7, 0.0);
  u.ramp_features[4] = 1;
  u.ramp_slopes[4] = 0.5;
  DecisionTree v = u;
  v.values[3] = 5.0;
  EXPECT_FALSE(clamp_into_bounds(u, grown_value_bounds(u, inc, 1.0)));
  EXPECT_EQ(u.values[4], 5.0);
  EXPECT_TRUE(clamp_into_bounds(v, grown_value_bounds(v, inc, 1.0)));
  EXPECT_EQ(v.values[3], 2.5);
  EXPECT_EQ(v.values[4], 5.0);
}

TEST(MonotoneOrder, ATreeInOrderKeepsItsValues) {
  // Each side of the split on feature 0 spreads over feature 2, but the left side's largest value
  // (its split node's own value included) stays below the right side's smallest: the meeting point
  // lies between them.
  DecisionTree t = make_tree(7);
  split(t, 0, 0, 3, 1, 2);
  split(t, 1, 2, 3, 3, 4);
  split(t, 2, 2, 5, 5, 6);
  t.values = {0.3, 0.2, 0.55, 0.0, 0.4, 0.5, 0.6};
  t.node_h_sum.assign(7, 1.0);
  const DecisionTree before = t;
  EXPECT_FALSE(hold_monotone_order(t, three_numeric_features(), std::vector<int8_t>{1, 0, 0}));
  EXPECT_EQ(t.values, before.values);
  // A split node's own value is an output too (a soft walk can stop there): the right side's 0.1
  // lies below the left side's 0.4, and the sides meet at 0.25.
  t.values[2] = 0.1;
  EXPECT_TRUE(hold_monotone_order(t, three_numeric_features(), std::vector<int8_t>{1, 0, 0}));
  EXPECT_EQ(t.values, (std::vector<double>{0.3, 0.2, 0.25, 0.0, 0.25, 0.5, 0.6}));
}

TEST(MonotoneOrder, SidesOutOfOrderMeetBetweenTheirFacingExtremes) {
  DecisionTree t = make_tree(5);
  split(t, 0, 0, 3, 1, 2);
  split(t, 1, 2, 3, 3, 4);
  t.values = {0.0, 0.7, 0.2, 1.0, 0.4};
  t.node_h_sum = {0.0, 0.0, 2.0, 1.0, 3.0};
  // The left side's highest 1.0 against the right side's lowest 0.2: they meet at 0.6, whatever
  // the hessians; the left side's 0.4 stays below it.
  EXPECT_TRUE(hold_monotone_order(t, three_numeric_features(), std::vector<int8_t>{1, 0, 0}));
  EXPECT_EQ(t.values, (std::vector<double>{0.0, 0.6, 0.6, 0.6, 0.4}));
  // Decreasing: the same tree is already in order.
  t.values = {0.0, 0.7, 0.2, 1.0, 0.4};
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

// A stump on feature 0 (+1) whose left leaf answers with lookup cells up to 3 and whose right leaf
// holds 0.1, under a step cap of 0.2. Without the cap the sides meet at 1.55, which lifts the right
// leaf past it; under it they meet within it (at 0.15, midway between the left side's highest
// output taken down to the cap and the right side's 0.1), and every cell moved lands within it.
// The cell at -1 lies within its leaf's bounds: the order leaves it, and so does the cap.
TEST(MonotoneOrder, UnderTheStepCapTheSideBeyondItGivesWay) {
  const std::vector<int8_t> inc = {1, 0, 0};
  DecisionTree t = stump(0, 3, 0.0, 0.1);
  t.values[0] = 0.0;
  CatLookup table;
  table.feature = 2;
  table.bin_values = {-1.0, 0.5, 2.0};
  table.default_value = 3.0;
  t.cat_lookups[1] = table;
  DecisionTree free = t;
  EXPECT_TRUE(hold_monotone_order(free, three_numeric_features(), inc));
  EXPECT_EQ(free.values[2], 1.55);
  EXPECT_TRUE(hold_monotone_order(t, three_numeric_features(), inc, 0.2));
  const double meet = 0.5 * (0.2 + 0.1);
  EXPECT_EQ(t.values, (std::vector<double>{0.0, 0.0, meet}));
  EXPECT_EQ(t.cat_lookups[1]->bin_values, (std::vector<double>{-1.0, meet, meet}));
  EXPECT_EQ(t.cat_lookups[1]->default_value, meet);
  // Within the cap already and in order: nothing moves.
  const DecisionTree held = t;
  EXPECT_FALSE(hold_monotone_order(t, three_numeric_features(), inc, 0.2));
  EXPECT_EQ(t.values, held.values);
}

// Lookup leaves under the step cap (0.2): the cap moves only what the order moves. A stump whose
// left leaf (value 0.1) and right leaf (value 0.15) each answer with a table on feature 2.
struct CappedTableCase {
  const char* name;
  uint32_t feature;  // the stump's: 0 is constrained +1, 1 is free
  double left_value, right_value;
  std::vector<double> left_cells, right_cells;
  double left_default, right_default;
  // After the hold:
  double held_left_value;
  std::vector<double> held_left, held_right;
};

void PrintTo(const CappedTableCase& c, std::ostream* os) { *os << c.name; }

class CappedLookupLeaves : public testing::TestWithParam<CappedTableCase> {};

TEST_P(CappedLookupLeaves, KeepWhatTheOrderDoesNotMove) {
  const CappedTableCase& c = GetParam();
  constexpr double kCap = 0.2;
  const std::vector<int8_t> inc = {1, 0, 0};
  DecisionTree t = stump(c.feature, 3, c.left_value, c.right_value);
  t.values[0] = 0.0;
  CatLookup table;
  table.feature = 2;
  table.bin_values = c.left_cells;
  table.default_value = c.left_default;
  t.cat_lookups[1] = table;
  table.bin_values = c.right_cells;
  table.default_value = c.right_default;
  t.cat_lookups[2] = table;
  const DecisionTree before = t;
  hold_monotone_order(t, three_numeric_features(), inc, kCap);
  EXPECT_EQ(t.cat_lookups[1]->bin_values, c.held_left);
  EXPECT_EQ(t.cat_lookups[2]->bin_values, c.held_right);
  // The defaults lie within their leaves' bounds in every case.
  EXPECT_EQ(t.cat_lookups[1]->default_value, c.left_default);
  EXPECT_EQ(t.cat_lookups[2]->default_value, c.right_default);
  EXPECT_EQ(t.values, (std::vector<double>{0.0, c.held_left_value, c.right_value}));
  EXPECT_LE(worst_step(t, inc), 0.0);
  // Nothing the hold moved went past the cap, nor further out than it was.
  for (std::size_t leaf = 1; leaf <= 2; ++leaf) {
    const std::vector<double>& now = t.cat_lookups[leaf]->bin_values;
    const std::vector<double>& was = before.cat_lookups[leaf]->bin_values;
    for (std::size_t k = 0; k < now.size(); ++k) {
      if (now[k] == was[k]) continue;
      EXPECT_LE(std::fabs(now[k]), std::max(kCap, std::fabs(was[k])));
      EXPECT_TRUE(std::fabs(now[k]) <= kCap || now[k] * was[k] > 0.0) << was[k] << " " << now[k];
    }
  }
  // Held again, the tree stays.
  EXPECT_FALSE(hold_monotone_order(t, three_numeric_features(), inc, kCap));
}

INSTANTIATE_TEST_SUITE_P(
    MonotoneOrder, CappedLookupLeaves,
    testing::Values(
        // A split on a free feature orders nothing: cells far past the cap keep their values.
        CappedTableCase{"FreeSplitKeepsEveryCell", 1, 0.1, 0.15, {-3.0, 2.5}, {4.0, -1.0}, 1.5,
                        -2.0, 0.1, {-3.0, 2.5}, {4.0, -1.0}},
        // In order (the left side's highest output -0.1 below the right side's lowest 0.15),
        // cells past the cap on both sides: nothing moves.
        CappedTableCase{"InOrderKeepsCellsPastTheCap", 0, -0.1, 0.15, {-3.0, -1.0}, {0.5, 4.0},
                        -0.5, 3.0, -0.1, {-3.0, -1.0}, {0.5, 4.0}},
        // Out of order across the cap (left's 1 above right's lowest -2): they meet at 0, midway
        // between the two taken into the cap. Left outputs above it come down to it (the cell 1
        // and the leaf's value 0.1), right cells below it come up; the cells past the cap on
        // their own side of it keep their values.
        CappedTableCase{"OutOfOrderMovesOnlyWhatCrosses", 0, 0.1, 0.15, {-3.0, 1.0}, {-2.0, 5.0},
                        -0.1, 0.05, 0.0, {-3.0, 0.0}, {0.0, 5.0}},
        // Out of order with both facing outputs past the cap (left's 3 above right's lowest
        // 1.5, a value the chain's clamp would not leave): the side further out comes down to
        // the other one's 1.5, which stays where it is, as do the left outputs below it.
        CappedTableCase{"OutOfOrderPastTheCapMeetsAtTheNearerSide", 0, 0.1, 1.6, {0.1, 3.0},
                        {1.5, 2.0}, -0.5, 2.5, 0.1, {0.1, 1.5}, {1.5, 2.0}}),
    [](const testing::TestParamInfo<CappedTableCase>& p) { return p.param.name; });

// A leaf with terms keeps its value within the cap and its terms carry the rest. The right leaf
// of a stump on feature 0 (+1) has a ramp on the free feature 2 (codes 0-8) below the left leaf's
// 0.2; the sides meet at 0 (0.2 against the right side's lowest output taken up to -0.2).
struct CappedRampCase {
  const char* name;
  double value, slope;
  double held_right, held_slope;
  double free_right;  // without the cap
};

void PrintTo(const CappedRampCase& c, std::ostream* os) { *os << c.name; }

class CappedRampLeaf : public testing::TestWithParam<CappedRampCase> {};

TEST_P(CappedRampLeaf, KeepsItsValueWithinTheCap) {
  const CappedRampCase& c = GetParam();
  const std::vector<int8_t> inc = {1, 0, 0};
  DecisionTree t = stump(0, 3, 0.2, c.value);
  t.values[0] = 0.0;
  t.ramp_k = 1;
  t.ramp_features = {kNoFeature, kNoFeature, 2};
  t.ramp_slopes = {0.0, 0.0, c.slope};
  DecisionTree free = t;
  EXPECT_TRUE(hold_monotone_order(free, three_numeric_features(), inc));
  EXPECT_DOUBLE_EQ(free.values[2], c.free_right);
  EXPECT_TRUE(hold_monotone_order(t, three_numeric_features(), inc, 0.2));
  EXPECT_EQ(t.values[1], 0.0);
  EXPECT_DOUBLE_EQ(t.values[2], c.held_right);
  EXPECT_EQ(t.ramp_slopes[2], c.held_slope);
  EXPECT_LE(worst_step(t, inc), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    MonotoneOrder, CappedRampLeaf,
    testing::Values(
        // Outputs -0.2 .. 0.6: lifted by 0.2 to start at 0, the value stays within the cap and
        // the terms reach 0.8 (without the cap the sides meet at 0, the same).
        CappedRampCase{"LiftedWithinTheCapKeepsItsTerms", -0.2, 0.1, 0.0, 0.1, 0.0},
        // Outputs -0.65 .. 0.15: lifted to start at 0 the value would be 0.8, so the terms go and
        // the value (their mid-range output, -0.25) comes up to 0. Without the cap the sides meet
        // at -0.225 and the value is lifted to 0.575.
        CappedRampCase{"LiftedPastTheCapDropsItsTerms", 0.15, -0.1, 0.0, 0.0, 0.575}),
    [](const testing::TestParamInfo<CappedRampCase>& p) { return p.param.name; });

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
  EXPECT_FALSE(any_monotone(std::vector<int8_t>{0, 0}));
  EXPECT_TRUE(any_monotone(std::vector<int8_t>{0, -1}));
}

}  // namespace
}  // namespace varnolt
