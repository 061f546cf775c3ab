// lookup_plans_test.cpp: the class-summed choice of a leaf's lookup key (single, direct or hashed
// pair, triple) and the joint per-cell coupled tables.
#include "multiclass/lookup_plans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "loop/loop_fixtures.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

// A tree that is one leaf: every row reaches node 0 (the stump's arrays, its root made a leaf and
// its children unreachable).
DecisionTree single_leaf() {
  DecisionTree t = stump_tree();
  t.split_features[0] = kLeafFeature;
  return t;
}

// n rows of categorical features with the given code counts (codes drawn uniformly), and class-
// major gradients: class 0 gets effect(codes), class 1 its negative, other classes 0; unit
// hessians.
struct PlanData {
  BinnedData binned;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;
  PlanData(uint64_t n, uint64_t k, std::vector<uint64_t> n_codes,
           const std::function<double(const std::vector<uint16_t>&)>& effect) {
    const uint64_t nf = n_codes.size();
    binned.n_rows = n;
    binned.n_features = nf;
    binned.bin_indices.assign(n * nf, 0);
    std::vector<uint16_t> lookup(n * nf);
    binned.cll_is_categorical.assign(nf, true);
    binned.cll_n_bins = n_codes;
    g.assign(k * n, 0.0);
    h.assign(k * n, 1.0);
    Rng rng(11);
    for (uint64_t i = 0; i < n; ++i) {
      std::vector<uint16_t> c(nf);
      for (uint64_t f = 0; f < nf; ++f) {
        c[f] = static_cast<uint16_t>(rng.gen_range(0, n_codes[f]));
        lookup[f * n + i] = c[f];
      }
      g[i] = effect(c);
      g[n + i] = -effect(c);
      rows.push_back(static_cast<uint32_t>(i));
    }
    binned.cll_hash_bins = LookupCodes(lookup, n);
  }
  PlanList plans(const VarnoltModel& m, uint64_t k) const {
    return leaf_lookup_plans(m, single_leaf(), binned, g, h, k, rows);
  }
};

VarnoltModel plan_model() {
  VarnoltModel m;
  m.lambda_reg = 1.0;
  m.gamma = 0.0;
  m.min_child_weight = 0.0;
  return m;
}

double additive(const std::vector<uint16_t>& c) { return 3.0 * c[0] - 1.0 * c[1]; }

TEST(LeafLookupPlans, OneEligibleFeatureGivesNoPlans) {
  PlanData d(100, 3, {3, 3}, additive);
  d.binned.cll_n_bins[1] = 1;  // fewer than two codes: not eligible
  EXPECT_FALSE(d.plans(plan_model(), 3)[0].has_value());
}

TEST(LeafLookupPlans, LeafSizeThresholdGrowsWithTheClassCount) {
  // Nine rows: searched with K = 3 (max(8, 6)), not with K = 5 (max(8, 10)).
  PlanData three(9, 3, {2, 3}, additive);
  EXPECT_TRUE(three.plans(plan_model(), 3)[0].has_value());
  PlanData five(9, 5, {2, 3}, additive);
  EXPECT_FALSE(five.plans(plan_model(), 5)[0].has_value());
}

TEST(LeafLookupPlans, TwoUsefulFeaturesGiveADirectPair) {
  PlanData d(200, 3, {2, 3}, additive);
  const auto plan = d.plans(plan_model(), 3)[0];
  ASSERT_TRUE(plan.has_value());
  // Both features; the stronger (feature 0, 2 x code) comes first.
  EXPECT_EQ(plan->feature, 0u);
  EXPECT_EQ(plan->feature2, 1u);
  EXPECT_EQ(plan->feature3, kNoFeature);
  EXPECT_EQ(plan->n_bins, 6u);
  EXPECT_EQ(plan->pair_stride, 3u);
}

TEST(LeafLookupPlans, APairThatAddsNothingKeepsTheFirstBestSingle) {
  // Feature 1 repeats feature 0's codes: equal single gains (feature order breaks the tie), and
  // the pair fills the same two cells at a larger penalty.
  for (const double gamma : {0.0, 0.01}) {
    PlanData d(200, 3, {2, 2}, [](const std::vector<uint16_t>& c) { return 2.0 * c[0]; });
    std::vector<uint16_t> lookup = d.binned.cll_hash_bins.stored();
    std::copy_n(lookup.begin(), 200, lookup.begin() + 200);
    d.binned.cll_hash_bins = LookupCodes(lookup, 200);
    VarnoltModel m = plan_model();
    m.gamma = gamma;
    const auto plan = d.plans(m, 3)[0];
    ASSERT_TRUE(plan.has_value()) << gamma;
    EXPECT_EQ(plan->feature, 0u);
    EXPECT_EQ(plan->feature2, kNoFeature);
    EXPECT_EQ(plan->n_bins, 2u);
  }
}

TEST(LeafLookupPlans, WideFeaturesHashTheirPair) {
  // 20 x 20 = 400 > 256 cells: hashed into clamp(300 / 10, 8, 32) = 30 buckets, stride 0. The
  // effect lives on the hashed cells, so only the pair sees all of it.
  PlanData d(300, 3, {20, 20}, [](const std::vector<uint16_t>& c) {
    return (c[0] % 2 == 0 ? 1.0 : -1.0) + ((257 * c[0] + c[1]) % 30 < 15 ? 2.0 : -2.0);
  });
  const auto plan = d.plans(plan_model(), 3)[0];
  ASSERT_TRUE(plan.has_value());
  ASSERT_NE(plan->feature2, kNoFeature);
  EXPECT_EQ(plan->n_bins, 30u);
  EXPECT_EQ(plan->pair_stride, 0u);
}

double three_way(const std::vector<uint16_t>& c) {
  return 0.3 * c[0] + 0.2 * c[1] + 0.1 * c[2] + ((c[0] ^ c[1] ^ c[2]) ? 2.0 : -2.0);
}

TEST(LeafLookupPlans, TriplesOnlyOnLargeLeaves) {
  // 400 rows and K = 5: triples are tried (400 >= 80) and the three-way effect wins.
  PlanData large(400, 5, {2, 2, 2}, three_way);
  const auto plan = large.plans(plan_model(), 5)[0];
  ASSERT_TRUE(plan.has_value());
  EXPECT_NE(plan->feature3, kNoFeature);
  EXPECT_EQ(plan->n_bins, 8u);
  EXPECT_EQ(plan->pair_stride, 2u);
  EXPECT_EQ(plan->triple_stride, 2u);
  // 60 rows and K = 4: 60 < 64, no triple.
  PlanData small(60, 4, {2, 2, 2}, three_way);
  const auto other = small.plans(plan_model(), 4)[0];
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->feature3, kNoFeature);
}

// Three bins of three classes (bin-major sums), lambda 1 and min_child_weight 0.5: bin 2's classes
// hold 0.3 of hessian together and stay out. Each bin's classes are summed first, then the bins;
// summing the six terms in one run differs in the last bit here.
TEST(TableScore, SumsEachBinsClassesThenTheBins) {
  const std::vector<double> gs = {-2.0, 0.3, 1.2, 1.0, -0.8, -0.4, 5.0, 5.0, 5.0};
  const std::vector<double> hs = {1.1, 1.6, 1.1, 0.8, 1.0, 0.2, 0.1, 0.1, 0.1};
  const TableScore t = class_summed_table_score(gs, hs, 3, 3, 1.0, 0.5);
  EXPECT_EQ(t.m, 2u);
  const double bin0 = 4.0 / 2.1 + 0.09 / 2.6 + 1.44 / 2.1;
  const double bin1 = 1.0 / 1.8 + 0.64 / 2.0 + 0.16 / 1.2;
  EXPECT_EQ(t.s, bin0 + bin1);
  EXPECT_EQ(t.s, 3.633980463980464);
}

TEST(PlanCell, MatchesTheTableLayout) {
  LeafLookupPlan single{4, 0, 0, 0, kNoFeature, kNoFeature};
  EXPECT_EQ(plan_cell(single, 3, 0, 0), std::optional<uint64_t>(3));
  EXPECT_FALSE(plan_cell(single, 4, 0, 0).has_value());
  EXPECT_FALSE(plan_cell(single, 0xFFFF, 0, 0).has_value());
  LeafLookupPlan direct{6, 3, 0, 0, 1, kNoFeature};
  EXPECT_EQ(plan_cell(direct, 1, 2, 0), std::optional<uint64_t>(5));
  LeafLookupPlan hashed{30, 0, 0, 0, 1, kNoFeature};
  EXPECT_EQ(plan_cell(hashed, 7, 9, 0), std::optional<uint64_t>((257 * 7 + 9) % 30));
  EXPECT_FALSE(plan_cell(hashed, 7, 0xFFFF, 0).has_value());
  LeafLookupPlan triple{8, 2, 2, 0, 1, 2};
  EXPECT_EQ(plan_cell(triple, 1, 0, 1), std::optional<uint64_t>(1 + 2 * (0 + 2 * 1)));
}

TEST(JointClassLookups, LightCellsKeepTheCoupledValues) {
  // 40 rows of one 3-code feature; code 2 holds one row whose hessian stays below the minimum.
  const uint64_t n = 40, k = 3;
  BinnedData binned;
  binned.n_rows = n;
  binned.n_features = 1;
  binned.bin_indices.assign(n, 0);
  binned.cll_is_categorical = {true};
  binned.cll_n_bins = {3};
  std::vector<double> labels, probs;
  std::vector<uint16_t> lookup;
  for (uint64_t i = 0; i < n; ++i) {
    const uint16_t c = i == 0 ? 2 : static_cast<uint16_t>(i % 2);
    lookup.push_back(c);
    labels.push_back(c == 0 ? 0.0 : 1.0);
    probs.insert(probs.end(), {0.4, 0.3, 0.3});
  }
  binned.cll_hash_bins = LookupCodes(lookup, n);
  VarnoltModel m = plan_model();
  m.min_child_weight = 1.0;
  m.cat_lookup_smooth = 2.0;
  const DecisionTree tree = single_leaf();
  PlanList plans = {LeafLookupPlan{3, 0, 0, 0, kNoFeature, kNoFeature}, std::nullopt,
                    std::nullopt};
  CoupledLeafSolution sol;
  sol.node_values = {0.1, -0.3, 0.2, 0, 0, 0, 0, 0, 0};
  sol.node_counts = {40, 0, 0};
  std::vector<uint32_t> rows(n);
  for (uint64_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
  const auto joint = joint_class_lookups(m, tree, binned, labels, probs, k, rows, plans, sol);
  ASSERT_EQ(joint.size(), 3u);
  for (uint64_t c = 0; c < k; ++c) {
    ASSERT_TRUE(joint[c][0].has_value());
    const CatLookup& t = *joint[c][0];
    EXPECT_EQ(t.default_value, sol.node_values[c]);
    EXPECT_EQ(t.bin_values.size(), 3u);
    EXPECT_EQ(t.bin_values[2], sol.node_values[c]);  // one row: 0.66 < min_child_weight
    EXPECT_NE(t.bin_values[0], sol.node_values[c]);
  }
  // Code 0 rows are class 0: its cell raises class 0 over the others.
  EXPECT_GT(joint[0][0]->bin_values[0], joint[1][0]->bin_values[0]);
  // The K values of a heavy cell, smoothed toward coupled values summing to 0, still sum to 0.
  EXPECT_NEAR(joint[0][0]->bin_values[1] + joint[1][0]->bin_values[1] + joint[2][0]->bin_values[1],
              0.0, 1e-12);
}

}  // namespace
}  // namespace varnolt
