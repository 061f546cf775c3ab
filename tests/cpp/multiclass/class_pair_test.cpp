// class_pair_test.cpp: the confused pair of a round, the pair gradient, the stored copies and a
// class-pair fit's tree layout.
#include "multiclass/class_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/training_binning.hpp"
#include "loop/loop_fixtures.hpp"
#include "multiclass/fit_multiclass.hpp"
#include "multiclass/multiclass_run.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

struct PairCase {
  const char* name;
  uint64_t k;
  std::vector<double> probs;
  std::vector<uint64_t> classes;
  uint64_t a, b;
};

class MostConfusedPair : public testing::TestWithParam<PairCase> {};

TEST_P(MostConfusedPair, PicksTheLargestMeanCrossConfusion) {
  const PairCase& c = GetParam();
  const auto [a, b] = most_confused_pair(c.probs, c.classes, c.k);
  EXPECT_EQ(a, c.a);
  EXPECT_EQ(b, c.b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MostConfusedPair,
    testing::Values(
        PairCase{"two_classes", 2, {0.3, 0.7, 0.9, 0.1}, {0, 1}, 0, 1},
        // Every row predicted with certainty: every score 0, the first pair stands.
        PairCase{"all_scores_zero", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2}, 0, 1},
        // Mean confusions 0->1 0.1, 0->2 0.05, 1->0 0.1, 1->2 0.1, 2->0 0.4, 2->1 0.1: scores
        // 0.2, 0.45, 0.2.
        PairCase{"confusion_example",
                 3,
                 {0.85, 0.1, 0.05, 0.1, 0.8, 0.1, 0.4, 0.1, 0.5},
                 {0, 1, 2},
                 0,
                 2},
        // Class 1's two rows halve its sums (unhalved, (1, 2) would win); class 7 is skipped.
        PairCase{"means_and_unknown_class",
                 3,
                 {0.5, 0.1, 0.4, 0.3, 0.1, 0.6, 0.0, 0.5, 0.5, 0.0, 0.5, 0.5, 0.2, 0.2, 0.6},
                 {0, 2, 1, 1, 7},
                 0,
                 2},
        // Equal scores 0.3 + 0.25 for (0, 1) and (0, 2), class 2's from two rows: the earlier
        // pair stands (counts offset from whole numbers would split the tie).
        PairCase{"tie_over_unequal_counts",
                 3,
                 {0.4, 0.3, 0.3, 0.25, 0.5, 0.25, 0.25, 0.25, 0.5, 0.25, 0.25, 0.5},
                 {0, 1, 2, 2},
                 0,
                 1},
        // A NaN score never beats the best so far.
        PairCase{"nan_score_is_passed_over", 3,
                 {0.0, std::nan(""), 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, {0, 1, 2}, 0, 2}),
    [](const testing::TestParamInfo<PairCase>& p) { return std::string(p.param.name); });

TEST(PairGradients, ThirdClassRowsPushOnlyTheDifference) {
  // Rows of classes 0 (a), 2 (b) and 1 (neither), K = 3.
  const std::vector<double> probs = {0.5, 0.2, 0.3, 0.1, 0.6, 0.3, 0.2, 0.2, 0.6};
  const std::vector<uint64_t> classes = {0, 1, 2};
  for (const double smooth : {0.0, 0.3}) {
    std::vector<double> g(3), h(3);
    pair_gradients(probs, classes, 3, 0, 2, smooth, {}, g, h);
    const double off = smooth / 3;
    EXPECT_DOUBLE_EQ(g[0], (0.5 - (1 - smooth + off)) - (0.3 - off)) << smooth;
    EXPECT_DOUBLE_EQ(g[1], 0.1 - 0.3) << smooth;  // equal targets cancel
    EXPECT_DOUBLE_EQ(g[2], (0.2 - off) - (0.6 - (1 - smooth + off))) << smooth;
    EXPECT_DOUBLE_EQ(h[1], 0.1 + 0.3 - 0.2 * 0.2);
  }
  // Class weights of the row's own class; a NaN curvature takes the floor.
  const std::vector<double> nan_probs = {std::nan(""), 0.5, 0.5, 0.2, 0.5, 0.3, 0.2, 0.2, 0.6};
  std::vector<double> g(3), h(3);
  pair_gradients(nan_probs, classes, 3, 0, 2, 0.0, std::vector<double>{1.0, 3.0, 1.0}, g, h);
  EXPECT_EQ(h[0], 1e-16);
  EXPECT_DOUBLE_EQ(g[1], 3.0 * (0.2 - 0.3));
  EXPECT_DOUBLE_EQ(h[1], 3.0 * (0.2 + 0.3 - 0.01));
}

TEST(PairTreeCopy, PairKeepsAndNegatesOthersGetExactZeros) {
  DecisionTree tree = stump_tree();
  tree.values = {0.1, std::numeric_limits<double>::infinity(), std::nan("")};
  tree.ramp_slopes = {0.5, -0.5, 2.0};
  CatLookup lookup;
  lookup.bin_values = {1.0, -2.0};
  lookup.default_value = 0.25;
  tree.cat_lookups[1] = lookup;
  const DecisionTree a = pair_tree_copy(tree, 1, 1, 3);
  EXPECT_EQ(a.ramp_slopes, tree.ramp_slopes);
  EXPECT_EQ(a.values[1], tree.values[1]);
  const DecisionTree b = pair_tree_copy(tree, 3, 1, 3);
  EXPECT_EQ(b.values[0], -0.1);
  EXPECT_EQ(b.values[1], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(b.cat_lookups[1]->bin_values, (std::vector<double>{-1.0, 2.0}));
  EXPECT_EQ(b.cat_lookups[1]->default_value, -0.25);
  for (const uint64_t v : {0u, 2u}) {
    const DecisionTree z = pair_tree_copy(tree, v, 1, 3);
    EXPECT_EQ(z.values, std::vector<double>(3, 0.0));  // no NaN from 0 x inf or 0 x NaN
    EXPECT_EQ(z.ramp_slopes, std::vector<double>(3, 0.0));
    EXPECT_EQ(z.cat_lookups[1]->bin_values, std::vector<double>(2, 0.0));
    EXPECT_EQ(z.cat_lookups[1]->default_value, 0.0);
    EXPECT_EQ(z.split_features, tree.split_features);
  }
}

// One pair round over four rows of classes 1, 2, 1, 2 that all predict (0.2, 0.4, 0.4): the pair is
// (1, 2), g = -1, 1, -1, 1 and h = 0.8 on every row, and one leaf (min_child_weight forbids a
// split). Leave-one-out: v_i = -(0 - g_i) / ((3.2 - 0.8) + 1). Class 1 moves by +v_i x step,
// class 2 by -v_i x step, class 0 not at all.
TEST(PairRound, TrainingMarginsMoveClassAUpAndClassBDown) {
  const uint64_t n = 4;
  BinnedData binned = build_binned_data(std::vector<double>{0, 1, 2, 3}, n, 1, 32, {}, 0);
  VarnoltModel model;
  model.task = "multiclass";
  model.max_depth = 2;
  model.lambda_reg = 1.0;
  model.min_child_weight = 100.0;
  model.learning_rate = 0.5;
  MulticlassRun run(3);
  run.n_classes = 3;
  run.n_rows = n;
  run.n_features = 1;
  run.n_rounds = 1;
  run.classes = {1, 2, 1, 2};
  run.margins.assign(n * 3, 0.0);
  for (uint64_t i = 0; i < n; ++i) run.probs.insert(run.probs.end(), {0.2, 0.4, 0.4});
  run.g.assign(n, 0.0);
  run.h.assign(n, 0.0);
  for (uint32_t i = 0; i < n; ++i) run.all_rows.push_back(i);
  run.leaf_budget = 4;
  run.monotone = {0};
  grow_pair_round(run, model, binned, 0);
  ASSERT_EQ(model.trees.size(), 3u);
  const std::vector<double> g = {-1, 1, -1, 1};
  for (uint64_t i = 0; i < n; ++i) {
    const double v = g[i] / (2.4 + 1.0);
    EXPECT_EQ(run.margins[i * 3 + 0], 0.0) << i;
    EXPECT_DOUBLE_EQ(run.margins[i * 3 + 1], 0.5 * v) << i;
    EXPECT_DOUBLE_EQ(run.margins[i * 3 + 2], -0.5 * v) << i;
  }
}

TEST(ClassPairFit, EveryRoundStoresAPairOfSignedCopiesAndZeros) {
  const uint64_t n = 300;
  Rng rng(5);
  std::vector<double> x, y;
  for (uint64_t i = 0; i < n; ++i) {
    const double a = rng.gen_float();
    x.push_back(a);
    y.push_back(a < 0.3 ? 0.0 : a < 0.6 ? 1.0 : a < 0.8 ? 2.0 : 3.0);
  }
  BinnedData binned = build_binned_data(x, n, 1, 32, {}, 0);
  VarnoltModel m;
  m.task = "multiclass";
  m.max_depth = 2;
  m.multiclass_pair_sequence = true;
  fit_multiclass(m, binned, y, n, 1, 6, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(m.multiclass_trees_per_class, 1u);
  ASSERT_EQ(m.trees.size(), 24u);
  EXPECT_EQ(m.dart_tree_weights.size(), 24u);
  EXPECT_TRUE(m.tree_in_sample.empty());
  for (std::size_t r = 0; r < 6; ++r) {
    int kept = -1, negated = -1, zeros = 0;
    for (std::size_t c = 0; c < 4; ++c) {
      const std::vector<double>& v = m.trees[4 * r + c].values;
      if (std::all_of(v.begin(), v.end(), [](double e) { return e == 0.0; })) {
        ++zeros;
      } else if (kept < 0) {
        kept = static_cast<int>(c);
      } else {
        negated = static_cast<int>(c);
      }
    }
    EXPECT_EQ(zeros, 2) << r;
    ASSERT_GE(negated, 0) << r;
    const auto& va = m.trees[4 * r + kept].values;
    const auto& vb = m.trees[4 * r + negated].values;
    for (std::size_t j = 0; j < va.size(); ++j) EXPECT_EQ(vb[j], -va[j]) << r;
  }
}

}  // namespace
}  // namespace varnolt
