// Soft-routing leaf refit, the ensemble's evaluation loss and the bin widths.
#include "refine/soft_refit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "refine/refine_fixture.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

using testing_trees::make_tree;
using testing_trees::split;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MeanBinWidths, RangeOverEdgeCountElseOne) {
  const std::vector<std::vector<double>> edges = {{0, 10, 20}, {5}, {3, 3}, {}};
  const std::vector<double> w = mean_bin_widths(edges, 5);
  EXPECT_EQ(w, (std::vector<double>{20.0 / 3.0, 1.0, 1.0, 1.0, 1.0}));
}

TEST(SoftRouteLeaves, WeightsTimesLeafOutputsAreTheSoftValue) {
  std::mt19937 gen(8);
  BinnedData b = testing_refine::random_binned(gen, 10, 3, 10, {false, true, false});
  std::uniform_real_distribution<double> v(-1.0, 11.0);
  std::vector<std::pair<uint32_t, double>> reached;
  for (int trial = 0; trial < 50; ++trial) {
    DecisionTree t = testing_trees::random_tree(gen, 4, 3, 10, b.is_categorical);
    std::vector<double> row = {v(gen), std::round(v(gen)) + (trial % 3 == 0 ? 0.4 : 0.0), v(gen)};
    if (trial % 5 == 0) row[0] = std::numeric_limits<double>::quiet_NaN();
    for (const double bw : {0.05, 0.5, 3.0}) {
      soft_route_leaves(t, b, row, bw, {}, reached);
      double sum = 0.0;
      for (const auto& [node, w] : reached) sum += w * t.values[node];
      ASSERT_EQ(sum, soft_tree_value(t, b, row, bw, {}));
    }
  }
}

// Root: categorical split on feature 0 (levels 1 and 2, level 1 left); leaves 1 and 2 with
// counts 3 and 7, so that an unknown category sends 0.3 of its weight left.
DecisionTree cat_stump() {
  DecisionTree t = make_tree(3);
  split(t, 0, 0, 0, 1, 2);
  t.is_cat_split[0] = true;
  t.cat_left_masks[0] = {0b01};
  t.node_count = {10, 3, 7};
  t.node_h_sum = {10, 3, 7};
  return t;
}

BinnedData cat_binned() {
  BinnedData b;
  b.n_rows = 1;
  b.n_features = 1;
  b.n_raw_features = 1;
  b.bin_edges = {{1.0, 2.0}};
  b.is_categorical = {true};
  b.bin_indices = {0};
  return b;
}

TEST(SoftLeafRefit, UnknownCategorySplitsTheRowByCountsAndSmallWeightsGetALargePenalty) {
  VarnoltModel model;
  model.learning_rate = 1.0;
  model.base_score = 0.0;
  model.trees.push_back(cat_stump());
  const BinnedData b = cat_binned();
  const std::vector<double> rows = {5.0};  // no level within 0.5
  const std::vector<double> y = {1.0};
  soft_leaf_refit(model, b, y, 1, rows, 1, std::nullopt, std::nullopt, 1.0, {});
  const DecisionTree& t = model.trees[0];
  EXPECT_DOUBLE_EQ(t.values[1], 0.3 / (0.3 + 10.0 / 0.3));
  EXPECT_DOUBLE_EQ(t.values[2], 0.7 / (0.7 + 10.0 / 0.7));
  EXPECT_EQ(t.node_count[1], 0u);
  EXPECT_EQ(t.node_count[2], 1u);
  EXPECT_DOUBLE_EQ(t.node_h_sum[1], 0.3);
}

struct L1Case {
  double label, expected;
};

class SoftLeafL1 : public ::testing::TestWithParam<L1Case> {};

TEST_P(SoftLeafL1, SoftThresholdOfTheGradientSum) {
  VarnoltModel model;
  model.learning_rate = 1.0;
  model.base_score = 0.0;
  model.l1_reg = 1.0;
  model.trees.push_back(cat_stump());
  const BinnedData b = cat_binned();
  const std::vector<double> rows = {1.0};  // level 1: the whole row goes left
  const std::vector<double> y = {GetParam().label};
  soft_leaf_refit(model, b, y, 1, rows, 1, std::nullopt, std::nullopt, 1.0, {});
  EXPECT_DOUBLE_EQ(model.trees[0].values[1], GetParam().expected);
  EXPECT_EQ(model.trees[0].values[2], 0.0);  // no weight reached it: kept
}

// One row of weight 1: H = 1, lambda = max(10 / 1, 1) x 1 = 10.
INSTANTIATE_TEST_SUITE_P(Cases, SoftLeafL1,
                         ::testing::Values(L1Case{0.5, 0.0}, L1Case{3.0, 2.0 / 11.0},
                                           L1Case{-3.0, -2.0 / 11.0}));

TEST(SoftLeafRefit, NothingChangesAtBandwidthZeroAndZeroPassesMeanOne) {
  std::mt19937 gen(9);
  const BinnedData b = testing_refine::random_binned(gen, 100, 2, 8);
  VarnoltModel model;
  model.trees.push_back(testing_trees::random_tree(gen, 3, 2, 8, {}));
  std::vector<double> rows(200), y(100);
  std::uniform_real_distribution<double> u(0.0, 8.0);
  for (auto& v : rows) v = u(gen);
  for (auto& v : y) v = u(gen);
  VarnoltModel zero_bw = model;
  soft_leaf_refit(zero_bw, b, y, 100, rows, 2, std::nullopt, std::nullopt, 0.0, {});
  EXPECT_EQ(zero_bw.trees[0].values, model.trees[0].values);
  EXPECT_EQ(zero_bw.trees[0].node_h_sum, model.trees[0].node_h_sum);

  VarnoltModel zero_passes = model, one_pass = model;
  zero_passes.soft_leaf_passes = 0;
  one_pass.soft_leaf_passes = 1;
  soft_leaf_refit(zero_passes, b, y, 100, rows, 2, std::nullopt, std::nullopt, 0.5, {});
  soft_leaf_refit(one_pass, b, y, 100, rows, 2, std::nullopt, std::nullopt, 0.5, {});
  EXPECT_EQ(zero_passes.trees[0].values, one_pass.trees[0].values);
  EXPECT_NE(one_pass.trees[0].values, model.trees[0].values);
}

// Three trees of depth 4 over 120 rows (leaves of fewer and of more than 10 rows) and two passes,
// trees weighted by learning_rate x their DART weight, sample weights with a zero, a negative and
// a NaN entry, against the refit written out: each tree leaves the margins, the weighted
// squared-error derivatives are routed softly through it, every leaf with H > 0 takes
// -G / (H + max(10 / W, 1) x lambda_reg) (W: the shares of the rows whose weight counts), and the
// tree comes back.
TEST(SoftLeafRefit, ManyRowsAndTreesMatchTheRefitWrittenOut) {
  const std::size_t n = 120;
  std::mt19937 gen(12);
  const BinnedData b = testing_refine::random_binned(gen, n, 2, 10);
  VarnoltModel model;
  model.learning_rate = 0.3;
  model.base_score = 0.2;
  model.lambda_reg = 2.0;
  model.soft_leaf_passes = 2;
  for (int t = 0; t < 3; ++t) model.trees.push_back(testing_trees::random_tree(gen, 4, 2, 10, {}));
  model.dart_tree_weights = {1.0, 0.5, 0.8};
  std::vector<double> rows(2 * n), y(n), w(n, 1.0);
  std::uniform_real_distribution<double> u(-1.0, 11.0);
  for (auto& v : rows) v = u(gen);
  for (std::size_t r = 0; r < n; ++r) y[r] = 0.1 * rows[2 * r] - 0.2 * rows[2 * r + 1];
  w[3] = 0.0;
  w[7] = -1.0;
  w[11] = std::nan("");
  w[20] = 2.5;
  const std::vector<double> widths = mean_bin_widths(b.bin_edges, 2);
  const double bw = 0.6;
  VarnoltModel reference = model;
  std::vector<std::vector<double>> before;
  for (const DecisionTree& t : model.trees) before.push_back(t.values);
  soft_leaf_refit(model, b, y, n, rows, 2, w, std::nullopt, bw, widths);

  const auto row = [&](std::size_t r) { return std::span<const double>(rows).subspan(2 * r, 2); };
  std::vector<double> m(n, reference.base_score);
  std::vector<std::vector<double>> out(3, std::vector<double>(n));
  for (std::size_t t = 0; t < 3; ++t) {
    for (std::size_t r = 0; r < n; ++r) {
      out[t][r] = soft_tree_value(reference.trees[t], b, row(r), bw, widths);
      m[r] += 0.3 * reference.dart_tree_weights[t] * out[t][r];
    }
  }
  std::vector<std::pair<uint32_t, double>> reached;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t t = 0; t < 3; ++t) {
      DecisionTree& tree = reference.trees[t];
      const double ut = 0.3 * reference.dart_tree_weights[t];
      const std::size_t nodes = tree.values.size();
      std::vector<double> G(nodes, 0.0), H(nodes, 0.0), W(nodes, 0.0);
      for (std::size_t r = 0; r < n; ++r) {
        m[r] -= ut * out[t][r];
        const double wr = std::isfinite(w[r]) && w[r] > 0.0 ? w[r] : 0.0;
        soft_route_leaves(tree, b, row(r), bw, widths, reached);
        for (const auto& [node, omega] : reached) {
          G[node] += (m[r] - y[r]) * wr * omega;
          H[node] += wr * omega;
          if (wr > 0.0) W[node] += omega;  // a row of weight 0 is no row of the leaf
        }
      }
      for (std::size_t j = 0; j < nodes; ++j) {
        if (tree.split_features[j] != kLeafFeature || !(H[j] > 0.0)) continue;
        const double nj = std::max(W[j], 1e-9);
        tree.values[j] = -G[j] / (H[j] + std::max(10.0 / nj, 1.0) * reference.lambda_reg);
        tree.node_h_sum[j] = H[j];
        tree.node_count[j] = static_cast<uint32_t>(std::round(nj));
      }
      for (std::size_t r = 0; r < n; ++r) {
        out[t][r] = soft_tree_value(tree, b, row(r), bw, widths);
        m[r] += ut * out[t][r];
      }
    }
  }
  for (std::size_t t = 0; t < 3; ++t) {
    const DecisionTree& got = model.trees[t];
    const DecisionTree& want = reference.trees[t];
    EXPECT_NE(got.values, before[t]) << t;
    EXPECT_EQ(got.node_count, want.node_count) << t;
    for (std::size_t j = 0; j < want.values.size(); ++j) {
      EXPECT_NEAR(got.values[j], want.values[j], 1e-12) << t << " " << j;
      EXPECT_NEAR(got.node_h_sum[j], want.node_h_sum[j], 1e-9) << t << " " << j;
    }
  }
}

// A model of tree `t` alone at full weight, base score 0 and no regularisation: a refitted leaf
// of a "regression" takes the mean of its rows' labels less what the margins already hold.
VarnoltModel newton_means_model(const DecisionTree& t) {
  VarnoltModel model;
  model.learning_rate = 1.0;
  model.base_score = 0.0;
  model.lambda_reg = 0.0;
  model.trees.push_back(t);
  return model;
}

// Only leaf values are refitted: a lookup leaf keeps its value, table and statistics, and a leaf's
// terms stay in the margins its value is fitted against (and in the tree's soft output).
TEST(SoftLeafRefit, LookupLeavesStayAndTermsStayInTheMargins) {
  BinnedData b;
  b.n_features = 2;
  b.n_raw_features = 2;
  b.bin_edges = {{0.5, 1.5, 2.5}, {0.5, 1.5, 2.5, 3.5}};
  b.is_categorical = {false, false};
  DecisionTree t = testing_trees::stump(0, 0, 1.0, 2.0);  // x0 <= 0.5 left
  t.values[0] = 0.0;
  t.node_count = {6, 3, 3};
  t.node_h_sum = {6.0, 3.0, 3.0};
  CatLookup table;  // every code of feature 1 lies in coarse cell 0
  table.feature = 1;
  table.is_numeric = true;
  table.n_coarse_bins = 4;
  table.bin_values = {7.0, 8.0, 9.0, 10.0};
  table.default_value = -1.0;
  t.cat_lookups[1] = table;
  t.ramp_k = 1;
  t.ramp_features = {kNoFeature, kNoFeature, 1};
  t.ramp_slopes = {0.0, 0.0, 0.5};
  VarnoltModel model = newton_means_model(t);
  const std::vector<double> rows = {0, 0, 0, 1, 0, 2, 3, 0, 3, 2, 3, 3};
  const std::vector<double> y = {1, 2, 3, 4, 6, 9};
  soft_leaf_refit(model, b, y, 6, rows, 2, std::nullopt, std::nullopt, 1e-9, {});
  const DecisionTree& got = model.trees[0];
  EXPECT_EQ(got.values[1], 1.0);
  EXPECT_EQ(got.node_h_sum[1], 3.0);
  EXPECT_EQ(got.node_count[1], 3u);
  EXPECT_EQ(got.cat_lookups[1]->bin_values, table.bin_values);
  // Leaf 2's rows have feature-1 codes 0, 2 and 3: terms 0, 1 and 1.5 held in the margins, so
  // the value is the mean of y - terms = (4 + 5 + 7.5) / 3.
  EXPECT_DOUBLE_EQ(got.values[2], 5.5);
  EXPECT_EQ(got.node_h_sum[2], 3.0);
  EXPECT_DOUBLE_EQ(soft_tree_value(got, b, std::vector<double>{3, 3}, 1e-9, {}), 7.0);
  EXPECT_EQ(soft_tree_value(got, b, std::vector<double>{0, 2}, 1e-9, {}), 7.0);
}

// Rows of a whole-number column sit on the edges: at any bandwidth, however small, the refit gives
// a row on the split's edge half to each leaf, as prediction's walk does, and each leaf takes the
// Newton value of its shares.
TEST(SoftLeafRefit, RowsOnEdgesCountHalfInEachLeaf) {
  BinnedData b;
  b.n_features = 1;
  b.n_raw_features = 1;
  b.bin_edges = {{0.0, 1.0, 2.0, 3.0}};
  b.is_categorical = {false};
  DecisionTree t = testing_trees::stump(0, 1, 0.0, 0.0);  // x <= 1 left
  t.node_count = {6, 3, 3};
  t.node_h_sum = {6.0, 3.0, 3.0};
  VarnoltModel model = newton_means_model(t);
  const std::vector<double> rows = {0, 1, 1, 2, 3, 3};
  const std::vector<double> y = {1, 2, 3, 10, 20, 30};
  soft_leaf_refit(model, b, y, 6, rows, 1, std::nullopt, std::nullopt, 1e-9, {});
  const DecisionTree& got = model.trees[0];
  // Left: row 0 and half of each row at 1; right: the other halves and rows 2, 3, 3.
  EXPECT_DOUBLE_EQ(got.values[1], (1.0 + 0.5 * (2 + 3)) / 2.0);
  EXPECT_DOUBLE_EQ(got.values[2], (0.5 * (2 + 3) + 10 + 20 + 30) / 4.0);
  EXPECT_EQ(got.node_count[1], 2u);
  EXPECT_EQ(got.node_count[2], 4u);
}

TEST(EnsembleEvalLoss, UnusableSetsAndStartScores) {
  VarnoltModel model;
  model.learning_rate = 0.5;
  model.base_score = 1.0;
  model.trees.push_back(testing_trees::stump(0, 0, -2.0, 2.0));
  BinnedData b = cat_binned();
  b.is_categorical = {false};
  b.bin_edges = {{0.5, 1.5}};
  EvalSet eval;
  eval.n_rows = 2;
  eval.x = {0.0, 3.0};
  eval.y = {0.0, 2.0};
  // Hard routing: margins 1 - 1 = 0 and 1 + 1 = 2, both exact.
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, std::nullopt, 0.0, 1, {}), 0.0);
  const std::vector<double> wrong_length = {5.0};
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, wrong_length, 0.0, 1, {}), 0.0);
  const std::vector<double> start = {1.0, 1.0};
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, start, 0.0, 1, {}), 0.0);
  const std::vector<double> shifted = {2.0, 2.0};
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, shifted, 0.0, 1, {}), 1.0);
  model.dart_tree_weights = {2.0};
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, std::nullopt, 0.0, 1, {}), 1.0);
  eval.x.push_back(1.0);
  EXPECT_EQ(ensemble_eval_loss(model, b, &eval, std::nullopt, 0.0, 1, {}), kInf);
  EXPECT_EQ(ensemble_eval_loss(model, b, nullptr, std::nullopt, 0.0, 1, {}), kInf);
}

}  // namespace
}  // namespace varnolt
