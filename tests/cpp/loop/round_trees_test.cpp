// round_trees_test.cpp: the per-round tree driver: item settings, masks, row splits, the leaf
// steps and the 1/k scale, and the same bits on any pool size and item by item.
#include "boost/round_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "boost/column_sampling.hpp"
#include "data/training_binning.hpp"
#include "leaf/leaf_lookups.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/robust_values.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// A round of k items over a random regression problem; feature 2 carries most of the signal.
struct Round {
  VarnoltModel model;
  BinnedData binned;
  std::vector<double> g, h;
  std::vector<RowList> rows;
  std::vector<uint64_t> seeds;
  std::vector<int8_t> monotone;
  RoundContext ctx;

  // levels[f] > 0: feature f is categorical with that many levels; `binned_levels` bins such
  // columns as training does (with lookup codes), else their codes are set to the levels.
  Round(uint64_t n, uint64_t d, uint64_t k, uint64_t rows_per_item,
        const std::vector<uint64_t>& levels = {}, bool binned_levels = false) {
    std::mt19937_64 gen(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> x(n * d);
    for (double& v : x) v = normal(gen);
    for (uint64_t f = 0; f < d && f < levels.size(); ++f) {
      if (levels[f] == 0) continue;
      for (uint64_t r = 0; r < n; ++r) x[r * d + f] = static_cast<double>(gen() % levels[f]);
    }
    std::vector<bool> categorical(d, false);
    for (uint64_t f = 0; f < d && f < levels.size(); ++f) {
      categorical[f] = binned_levels && levels[f] > 0;
    }
    binned = build_binned_data(x, n, d, 64, categorical, 0);
    // Categorical columns (codes are the levels' indices); 0 levels: numeric.
    for (uint64_t f = 0; f < d && f < levels.size(); ++f) {
      if (levels[f] == 0 || binned_levels) continue;
      binned.is_categorical[f] = true;
      binned.bin_edges[f].resize(levels[f]);
      for (uint64_t r = 0; r < n; ++r) {
        binned.bin_indices[f * n + r] = static_cast<uint16_t>(x[r * d + f]);
        binned.bin_edges[f][static_cast<std::size_t>(x[r * d + f])] = x[r * d + f];
      }
    }
    g.resize(n);
    h.resize(n);
    for (uint64_t r = 0; r < n; ++r) {
      g[r] = -(2.0 * x[r * d + 2 % d] + 0.3 * x[r * d]) + 0.1 * normal(gen);
      h[r] = 1.0;
    }
    model.task = "regression";
    model.max_depth = 3;
    model.seed = 3;
    Rng rng(17);
    rows.resize(k);
    for (uint64_t i = 0; i < k; ++i) {
      rows[i] =
          sample_rows(static_cast<double>(rows_per_item) / static_cast<double>(n), false, rng, n);
    }
    seeds.resize(k);
    for (uint64_t& s : seeds) s = rng.next_u64();
    monotone.assign(d, 0);
    ctx.model = &model;
    ctx.binned = &binned;
    ctx.k = k;
    ctx.round = 2;
    ctx.depth = 3;
    ctx.lambda = 1.0;
    ctx.n_features = d;
    ctx.n_rows = n;
    ctx.split_grad = g;
    ctx.split_hess = h;
    ctx.grad = g;
    ctx.hess = h;
    ctx.rows = rows;
    ctx.seeds = seeds;
    ctx.leaf_budget = 8;
    ctx.monotone = monotone;
  }
};

std::vector<uint32_t> split_features(const DecisionTree& t) {
  std::vector<uint32_t> out;
  for (std::size_t j = 0; j < t.split_features.size(); ++j) {
    if (t.left_children[j] != 0) out.push_back(t.split_features[j]);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::size_t tree_depth(const DecisionTree& t, uint32_t node = 0) {
  if (t.left_children[node] == 0) return 0;
  return 1 + std::max(tree_depth(t, t.left_children[node]), tree_depth(t, t.right_children[node]));
}

struct GrowthCase {
  const char* name;
  bool hetero;
  uint64_t k, depth;
  bool main_effect;
  std::vector<ItemGrowth> expected;  // lambda given as a factor of the round's L2 (2.0)
};
class ItemGrowthTable : public ::testing::TestWithParam<GrowthCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ItemGrowthTable,
                         ::testing::Values(GrowthCase{"hetero_k3_d1",
                                                      true,
                                                      3,
                                                      1,
                                                      false,
                                                      {{1, 1.0, false, "depthwise", false},
                                                       {2, 2.0, false, "oblivious", false},
                                                       {2, 0.5, true, "depthwise", false}}},
                                           GrowthCase{"hetero_d0_no_underflow",
                                                      true,
                                                      4,
                                                      0,
                                                      false,
                                                      {{0, 1.0, false, "depthwise", false},
                                                       {2, 2.0, false, "oblivious", false},
                                                       {1, 0.5, true, "depthwise", false},
                                                       {0, 1.0, false, "depthwise", false}}},
                                           GrowthCase{"hetero_needs_three",
                                                      true,
                                                      2,
                                                      5,
                                                      false,
                                                      {{5, 1.0, false, "leafwise", false},
                                                       {5, 1.0, false, "leafwise", false}}},
                                           GrowthCase{"main_effect_d6",
                                                      false,
                                                      2,
                                                      6,
                                                      true,
                                                      {{2, 1.0, false, "depthwise", true},
                                                       {6, 1.0, false, "leafwise", false}}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(ItemGrowthTable, DepthL2ExtraTreesAndPolicy) {
  const GrowthCase& c = GetParam();
  Round r(40, 3, c.k, 20);
  r.model.hetero_trees = c.hetero;
  r.model.grow_policy = "leafwise";  // plays no part for mixed and main-effect items
  r.model.main_effect_depth = 2;
  r.ctx.depth = c.depth;
  r.ctx.lambda = 2.0;
  if (c.main_effect) r.ctx.main_effect_feature = 1;
  for (uint64_t i = 0; i < c.k; ++i) {
    const ItemGrowth g = item_growth(r.ctx, i);
    EXPECT_EQ(g.depth, c.expected[i].depth) << i;
    EXPECT_EQ(g.lambda, 2.0 * c.expected[i].lambda) << i;
    EXPECT_EQ(g.extra_trees, c.expected[i].extra_trees) << i;
    EXPECT_EQ(g.policy, c.expected[i].policy) << i;
    EXPECT_EQ(g.main_effect, c.expected[i].main_effect) << i;
  }
}

TEST(BuildRoundItem, MainEffectItemGrowsShallowOnItsFeatureAlone) {
  Round r(400, 4, 2, 300);
  r.model.main_effect_depth = 2;
  r.ctx.depth = 6;
  r.ctx.main_effect_feature = 2;
  const RoundTreeResult first = build_round_item(r.ctx, 0);
  EXPECT_EQ(split_features(first.tree), (std::vector<uint32_t>{2}));
  EXPECT_LE(tree_depth(first.tree), 2u);
  const RoundTreeResult second = build_round_item(r.ctx, 1);
  EXPECT_GT(split_features(second.tree).size(), 1u);
  EXPECT_GT(tree_depth(second.tree), 2u);
}

TEST(BuildRoundItem, CyclicItemsTakeTheirAssignedFeatureOrTheRotation) {
  Round r(200, 4, 3, 150);
  r.model.cyclic_features = true;
  const std::vector<uint32_t> order{3};
  r.ctx.cyclic_order = order;
  EXPECT_EQ(split_features(build_round_item(r.ctx, 0).tree), (std::vector<uint32_t>{3}));
  // Item 1 has no entry: (k r + i) mod 4 = (3 * 2 + 1) mod 4 = 3; item 2: 0.
  EXPECT_EQ(split_features(build_round_item(r.ctx, 1).tree), (std::vector<uint32_t>{3}));
  EXPECT_EQ(split_features(build_round_item(r.ctx, 2).tree), (std::vector<uint32_t>{0}));
}

struct HonestCase {
  const char* name;
  double fraction;
  uint64_t expected_estimation;
};
class HonestItems : public ::testing::TestWithParam<HonestCase> {};
INSTANTIATE_TEST_SUITE_P(Table, HonestItems,
                         ::testing::Values(HonestCase{"half_of_9_rounds_up", 0.5, 5},
                                           HonestCase{"fraction_95_acts_as_90", 0.95, 8},
                                           HonestCase{"fraction_5_acts_as_10", 0.05, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(HonestItems, EstimationRowsFromTheShuffledCut) {
  Round r(30, 3, 2, 9);
  ASSERT_EQ(r.rows[0].size(), 9u);
  r.model.honest = true;
  r.model.honest_fraction = GetParam().fraction;
  const RoundTreeResult result = build_round_item(r.ctx, 0);
  EXPECT_EQ(result.rows.size(), GetParam().expected_estimation);
  EXPECT_TRUE(result.in_sample.empty());
  for (const uint32_t row : result.rows) {
    EXPECT_NE(std::find(r.rows[0].begin(), r.rows[0].end(), row), r.rows[0].end());
  }
}

TEST(HonestItems, OutOfSampleEstimationRowsAreTheRowsNotDrawn) {
  Round r(60, 3, 2, 45);
  r.model.honest = true;
  r.model.honest_fraction = 0.0;
  r.model.subsample_rate = 0.8;
  const RoundTreeResult result = build_round_item(r.ctx, 1);
  std::vector<uint32_t> expected;
  for (uint32_t row = 0; row < 60; ++row) {
    if (std::find(r.rows[1].begin(), r.rows[1].end(), row) == r.rows[1].end()) {
      expected.push_back(row);
    }
  }
  EXPECT_EQ(result.rows, expected);
  ASSERT_EQ(result.in_sample.size(), 1u);
  for (uint32_t row = 0; row < 60; ++row) {
    const bool drawn = std::find(r.rows[1].begin(), r.rows[1].end(), row) != r.rows[1].end();
    EXPECT_EQ(((result.in_sample[0] >> row) & 1) != 0, drawn);
  }
}

TEST(AuditItems, FortyRowsAtATenthKeepEightAuditRowsAndRefitOnAll) {
  Round r(100, 3, 2, 40);
  ASSERT_EQ(r.rows[0].size(), 40u);
  r.model.split_audit_fraction = 0.1;
  r.model.complement_debias_mode = 2;
  r.model.stein_leaves = true;
  const RoundTreeResult result = build_round_item(r.ctx, 0);
  EXPECT_EQ(result.rows.size(), 32u);  // the split part
  // The values stand for all 40 rows: the log link's bound reads them.
  EXPECT_TRUE(result.audited);
  EXPECT_EQ(result.tree_rows, r.rows[0]);
  // The item's own draws: its column sample, then the shuffled cut into split and audit rows.
  Rng rng(r.seeds[0]);
  sample_tree_columns(r.model, rng, 3, r.ctx.round, 0);
  const RowSplit cut = draw_audit_rows(rng, r.rows[0], 0.1);
  ASSERT_EQ(cut.split_rows, result.rows);
  ASSERT_EQ(cut.estimation_rows.size(), 8u);
  // The leaves hold the Newton refit over all 40 rows, split rows first and then the audit rows
  // (to the last bit), divided by k.
  RowList all = cut.split_rows;
  all.insert(all.end(), cut.estimation_rows.begin(), cut.estimation_rows.end());
  DecisionTree refit = result.tree;
  newton_refit_leaves(refit, r.binned, r.g, r.h, all, 1.0, 0.0, 0.0);
  for (std::size_t j = 0; j < refit.values.size(); ++j) {
    if (refit.left_children[j] == 0) {
      EXPECT_EQ(result.tree.values[j], refit.values[j] * 0.5) << j;
    }
  }
}

struct AutoCase {
  const char* name;
  uint64_t n, d;
  std::vector<uint64_t> levels;
  uint64_t expected_split_rows;
};
class AutomaticAudit : public ::testing::TestWithParam<AutoCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, AutomaticAudit,
    ::testing::Values(
        // 12 features, 2 categorical with 50 levels, 1000 rows: f = 0.3, 300 audit rows.
        AutoCase{"fraction_30", 1000, 12, {50, 50}, 700},
        // 300 rows, 3 features, 2 categorical with 40 and 30 levels: f = 0.22, 66 audit rows.
        AutoCase{"fraction_22", 300, 3, {40, 30}, 234},
        // Fewer than 256 rows: no automatic fraction.
        AutoCase{"below_256_rows", 200, 12, {50, 50}, 200}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(AutomaticAudit, SplitPartOfTheItemRows) {
  const AutoCase& c = GetParam();
  Round r(c.n, c.d, 2, c.n, c.levels);
  ASSERT_EQ(r.binned.bin_edges[0].size(), c.levels[0]);
  const RoundTreeResult result = build_round_item(r.ctx, 0);
  EXPECT_EQ(result.rows.size(), c.expected_split_rows);
  // An audited item's values stand for its audit rows too.
  EXPECT_EQ(result.tree_rows.size(), result.audited ? c.n : 0u);
}

TEST(BuildRoundItem, EveryLeafIsDividedByK) {
  Round one(300, 4, 1, 200);
  Round three(300, 4, 3, 200);
  // Same rows and seed for item 0 in both rounds.
  three.rows[0] = one.rows[0];
  three.seeds[0] = one.seeds[0];
  const RoundTreeResult a = build_round_item(one.ctx, 0);
  const RoundTreeResult b = build_round_item(three.ctx, 0);
  ASSERT_EQ(a.tree.values.size(), b.tree.values.size());
  for (std::size_t j = 0; j < a.tree.values.size(); ++j) {
    EXPECT_EQ(b.tree.values[j], a.tree.values[j] * (1.0 / 3.0));
  }
}

// The item's leaf steps after its grower, seen on the returned tree. With k = 1 (no scale) each
// step here gives values that depend on the rows alone, so running it again on the returned tree
// changes nothing, while it would move the grower's values. Feature 0 is categorical (6 levels)
// and carries part of the gradient.
struct LeafStepCase {
  const char* name;
  void (*set)(VarnoltModel&);
  // The step once more over the rows the item reports (estimation rows of an honest item).
  void (*again)(const Round&, DecisionTree&, std::span<const uint32_t>);
  bool lookups;  // the step leaves lookup tables in some leaf
};
class DriverLeafSteps : public ::testing::TestWithParam<LeafStepCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, DriverLeafSteps,
    ::testing::Values(
        LeafStepCase{"honest_robust",
                     [](VarnoltModel& m) {
                       m.honest = true;
                       m.leaf_mad_clip = 1.0;
                     },
                     [](const Round& r, DecisionTree& tree, std::span<const uint32_t> rows) {
                       robust_leaf_values(tree, r.binned, r.g, r.h, rows, 1.0, r.model.honest_tau,
                                          robust_leaf_options(r.model));
                     },
                     false},
        LeafStepCase{"split_rows_robust",
                     [](VarnoltModel& m) { m.leaf_adaptive_blend_kappa = 1.0; },
                     [](const Round& r, DecisionTree& tree, std::span<const uint32_t> rows) {
                       robust_leaf_values(tree, r.binned, r.g, r.h, rows, 1.0, 0.0,
                                          robust_leaf_options(r.model));
                     },
                     false},
        LeafStepCase{"honest_lookup_refit",
                     [](VarnoltModel& m) {
                       m.honest = true;
                       m.cat_lookup_smooth = 2.0;
                     },
                     [](const Round& r, DecisionTree& tree, std::span<const uint32_t> rows) {
                       refit_leaf_lookups(tree, r.binned, r.g, r.h, rows, 1.0, 2.0,
                                          r.model.min_child_weight);
                     },
                     true},
        LeafStepCase{"oblivious_lookups",
                     [](VarnoltModel& m) {
                       m.grow_policy = "oblivious";
                       m.cat_lookup_smooth = 2.0;
                     },
                     [](const Round& r, DecisionTree& tree, std::span<const uint32_t> rows) {
                       fit_leaf_lookups(tree, r.binned, r.g, r.h, rows, 1.0, r.model.gamma,
                                        r.model.min_child_weight, 2.0);
                     },
                     true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(DriverLeafSteps, RunningTheStepAgainChangesNothing) {
  Round r(400, 4, 1, 300, {6}, true);
  GetParam().set(r.model);
  const RoundTreeResult result = build_round_item(r.ctx, 0);
  DecisionTree again = result.tree;
  GetParam().again(r, again, result.rows);
  EXPECT_EQ(again.values, result.tree.values);
  ASSERT_EQ(again.cat_lookups.size(), result.tree.cat_lookups.size());
  for (std::size_t j = 0; j < again.cat_lookups.size(); ++j) {
    const auto &a = again.cat_lookups[j], &b = result.tree.cat_lookups[j];
    ASSERT_EQ(a.has_value(), b.has_value()) << j;
    if (!a) continue;
    EXPECT_EQ(a->feature, b->feature) << j;
    EXPECT_EQ(a->bin_values, b->bin_values) << j;
    EXPECT_EQ(a->default_value, b->default_value) << j;
  }
  const bool any_lookup = std::any_of(result.tree.cat_lookups.begin(),
                                      result.tree.cat_lookups.end(),
                                      [](const auto& l) { return l.has_value(); });
  EXPECT_EQ(any_lookup, GetParam().lookups);
}

// With adaptive experts each leaf's local model comes from the lookup search: two ramp slots per
// node, and some leaf of this tree takes a table or a ramp.
TEST(DriverLeafSteps, AdaptiveExpertsGiveLeavesTheirLocalModels) {
  Round r(400, 4, 2, 300, {6}, true);
  r.model.adaptive_leaf_experts = true;
  r.model.cat_lookup_smooth = 2.0;
  const RoundTreeResult result = build_round_item(r.ctx, 0);
  const DecisionTree& t = result.tree;
  EXPECT_EQ(t.ramp_k, 2u);
  ASSERT_EQ(t.ramp_features.size(), 2 * t.split_features.size());
  std::size_t models = 0;
  for (std::size_t j = 0; j < t.split_features.size(); ++j) {
    if (t.split_features[j] != kLeafFeature) continue;
    models += t.cat_lookups[j].has_value() || t.ramp_features[2 * j] != kNoFeature;
  }
  EXPECT_GT(models, 0u);
}

// The trace of an item (the leave-one-out update follows it) takes a leaf model's intercept as
// a change of the map's anchor: each leaf keeps slope 1, and its grown value (the same item
// without leaf models) plus the anchor is the value the chain marked. A ratio intercept / grown
// value would put the change on the slope.
TEST(DriverLeafSteps, LeafModelsMoveTheTracedMapByTheirIntercept) {
  Round r(400, 4, 2, 300);
  r.ctx.trace_chain = true;
  const RoundTreeResult plain = build_round_item(r.ctx, 0);
  r.model.adaptive_leaf_experts = true;
  const RoundTreeResult result = build_round_item(r.ctx, 0);
  const DecisionTree& t = result.tree;
  const std::size_t n_nodes = t.split_features.size();
  ASSERT_EQ(plain.tree.split_features, t.split_features);
  ASSERT_EQ(result.chain.slope.size(), n_nodes);
  std::size_t moved = 0;
  for (std::size_t j = 0; j < n_nodes; ++j) {
    if (t.split_features[j] != kLeafFeature) continue;
    EXPECT_EQ(result.chain.slope[j], 1.0) << "node " << j;
    // Both trees carry the item's 1/k; the marks do not.
    const double grown = plain.tree.values[j] * static_cast<double>(r.ctx.k);
    EXPECT_NEAR(grown + result.chain.anchor[j], result.chain.mark[j], 1e-9) << "node " << j;
    moved += std::fabs(result.chain.anchor[j]) > 0.05;
  }
  EXPECT_GT(moved, 0u);
}

void expect_same(const RoundTreeResult& a, const RoundTreeResult& b) {
  EXPECT_EQ(a.tree.values, b.tree.values);
  EXPECT_EQ(a.tree.split_features, b.tree.split_features);
  EXPECT_EQ(a.tree.split_bins, b.tree.split_bins);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.in_sample, b.in_sample);
  EXPECT_EQ(a.row_leaf, b.row_leaf);
}

struct PoolCase {
  const char* name;
  void (*set)(VarnoltModel&);
};
class SameBitsOnAnyPool : public ::testing::TestWithParam<PoolCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, SameBitsOnAnyPool,
    ::testing::Values(PoolCase{"depthwise", [](VarnoltModel&) {}},
                      PoolCase{"leafwise", [](VarnoltModel& m) { m.grow_policy = "leafwise"; }},
                      PoolCase{"hetero_sampled",
                               [](VarnoltModel& m) {
                                 m.hetero_trees = true;
                                 m.colsample_bytree = 0.6;
                                 m.ordered_boost = true;
                                 m.subsample_rate = 0.7;
                               }},
                      PoolCase{"honest", [](VarnoltModel& m) { m.honest = true; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(SameBitsOnAnyPool, OneTwoAllThreadsAndItemByItem) {
  Round r(6000, 6, 5, 4000);
  GetParam().set(r.model);
  std::vector<RoundTreeResult> serial;
  for (uint64_t i = 0; i < r.ctx.k; ++i) serial.push_back(build_round_item(r.ctx, i));
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    const std::vector<RoundTreeResult> pooled =
        with_pool(threads, [&] { return build_round_trees(r.ctx); });
    ASSERT_EQ(pooled.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
      SCOPED_TRACE(testing::Message() << threads << " threads, item " << i);
      expect_same(pooled[i], serial[i]);
    }
  }
}

}  // namespace
}  // namespace varnolt
