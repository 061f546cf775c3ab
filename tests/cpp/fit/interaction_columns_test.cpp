// interaction_columns_test.cpp: pilot pair scores, the correlation screen, the numeric selection,
// the pilot's size and the categorical pair columns.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "data/derived_columns.hpp"
#include "data/training_binning.hpp"
#include "fit/interaction_columns.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

constexpr uint32_t L = kLeafFeature;

// A tree from parallel node lists; a leaf's children are never read.
DecisionTree tree(std::vector<uint32_t> features, std::vector<uint32_t> left,
                  std::vector<uint32_t> right) {
  DecisionTree t;
  t.split_features = std::move(features);
  t.left_children = std::move(left);
  t.right_children = std::move(right);
  return t;
}

std::vector<std::pair<uint64_t, uint64_t>> pairs_of(const std::vector<ScoredPair>& v) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const ScoredPair& p : v) out.emplace_back(p.a, p.b);
  return out;
}

TEST(InteractionColumns, PairCodeOfTheWorkedExample) {
  // (3 x 67) XOR (-2 x 97) = 201 XOR -194: low bytes 0xC9 XOR 0x3E = 0xF7.
  EXPECT_EQ(categorical_interaction_code(3.7, -2.2), 247.0);
}

TEST(InteractionColumns, PilotPairsCountParentChildEdgesAndScaleBySplitCounts) {
  // Node 0 splits on f2 with children 1 (f0) and 2 (f2 again: no pair); node 1's left child 3
  // splits on f1; the rest are leaves.
  const std::vector<DecisionTree> trees = {
      tree({2, 0, 2, 1, L, L, L, L, L}, {1, 3, 5, 7, 0, 0, 0, 0, 0}, {2, 4, 6, 8, 0, 0, 0, 0, 0}),
      // A lone split on feature 5, past n_features: counted as a split, never as a pair.
      tree({5, L, L}, {1, 0, 0}, {2, 0, 0}),
  };
  const std::vector<uint64_t> all = {0, 1, 2, 3};
  const std::vector<ScoredPair> got = pilot_pairs(trees, 4, all);
  // (0, 2): one edge x sqrt(1 split on f0 x 2 on f2); (0, 1): one edge x sqrt(1 x 1).
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(pairs_of(got), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {0, 1}}));
  EXPECT_DOUBLE_EQ(got[0].score, std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(got[1].score, 1.0);
  // Only pairs with both columns in the list.
  const std::vector<uint64_t> some = {0, 1};
  EXPECT_EQ(pairs_of(pilot_pairs(trees, 4, some)),
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
}

TEST(InteractionColumns, EqualScoresOrderByFirstThenSecondColumn) {
  std::vector<ScoredPair> v = {{2, 3, 1.0}, {0, 4, 1.0}, {1, 2, 5.0}, {0, 2, 1.0}};
  sort_pairs(v);
  EXPECT_EQ(pairs_of(v),
            (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {0, 2}, {0, 4}, {2, 3}}));
}

// n rows of `width` columns: y = x0 x x1, the other columns noise.
struct Screen {
  std::vector<double> x, y;
};
Screen product_rows(uint64_t n, uint64_t width, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Screen s;
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t c = 0; c < width; ++c) s.x.push_back(u(gen));
    s.y.push_back(s.x[r * width] * s.x[r * width + 1]);
  }
  return s;
}

struct ScreenCase {
  uint64_t n_rows;
  uint64_t n_numeric;
  bool finds_pair;
};

class CorrelationScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(CorrelationScreen, NeedsRowsAndAtMost128Columns) {
  const ScreenCase& c = GetParam();
  const Screen s = product_rows(c.n_rows, c.n_numeric, 11);
  std::vector<uint64_t> numeric(c.n_numeric);
  for (uint64_t i = 0; i < c.n_numeric; ++i) numeric[i] = i;
  const std::vector<ScoredPair> got = correlation_pairs(s.x, s.y, c.n_rows, c.n_numeric, numeric, 10);
  if (!c.finds_pair) {
    EXPECT_TRUE(got.empty());
    return;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].a, 0u);
  EXPECT_EQ(got[0].b, 1u);
  EXPECT_LE(got.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CorrelationScreen,
                         ::testing::Values(ScreenCase{63, 3, false}, ScreenCase{64, 3, true},
                                           ScreenCase{400, 128, true},
                                           ScreenCase{400, 129, false}));

struct SelectCase {
  uint64_t cap;
  std::vector<ScoredPair> correlation;
  std::vector<ScoredPair> pilot;
  std::vector<std::pair<uint64_t, uint64_t>> chosen;
};

class NumericSelection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(NumericSelection, CorrelationHalfThenPilotPairs) {
  const SelectCase& c = GetParam();
  EXPECT_EQ(pairs_of(select_numeric_pairs(c.correlation, c.pilot, c.cap)), c.chosen);
}

const std::vector<ScoredPair> kCorr = {{0, 1, 9}, {0, 2, 8}, {0, 3, 7}, {1, 2, 6},
                                       {1, 3, 5}, {2, 3, 4}, {0, 4, 3}};
const std::vector<ScoredPair> kPilot = {{0, 2, 50}, {3, 4, 40}, {2, 4, 30}};

INSTANTIATE_TEST_SUITE_P(
    Cases, NumericSelection,
    ::testing::Values(
        // cap 10: five candidates, then pilot pairs not yet chosen; candidates 6 and 7 unused.
        SelectCase{10, kCorr, kPilot, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {3, 4}, {2, 4}}},
        // cap 1: one pair, the first candidate.
        SelectCase{1, kCorr, kPilot, {{0, 1}}},
        SelectCase{1, {}, kPilot, {{0, 2}}},
        // cap 4: two candidates, then pilot pairs until four.
        SelectCase{4, kCorr, kPilot, {{0, 1}, {0, 2}, {3, 4}, {2, 4}}},
        SelectCase{3, kCorr, {}, {{0, 1}}}));

struct PilotSizeCase {
  uint64_t n_rows;
  uint64_t n_rounds;
  std::size_t trees;
};

class PilotSize : public ::testing::TestWithParam<PilotSizeCase> {};

TEST_P(PilotSize, FifteenTreesBelow5000RowsElseSix) {
  const PilotSizeCase& c = GetParam();
  const Screen s = product_rows(c.n_rows, 2, 5);
  BinnedData binned = with_default_pool(
      [&] { return build_binned_data(s.x, c.n_rows, 2, 32, {}, 0); });
  VarnoltModel model;
  model.max_depth = 9;
  const std::vector<DecisionTree> trees = with_default_pool(
      [&] { return grow_pilot_trees(model, binned, s.y, c.n_rows, c.n_rounds); });
  ASSERT_EQ(trees.size(), c.trees);
  for (const DecisionTree& t : trees) {
    // Depth at most min(max_depth, 6): a full tree of depth 6 has 127 nodes.
    EXPECT_LE(t.split_features.size(), 127u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PilotSize,
                         ::testing::Values(PilotSizeCase{4999, 100, 15},
                                           PilotSizeCase{5000, 100, 6},
                                           PilotSizeCase{300, 4, 4}, PilotSizeCase{300, 0, 0}));

// The pilot's start margin and per-task gradients, seen through one root-only tree over four
// rows (max_depth 0): its value is -G / (lambda / sqrt(4) + lambda + H) with lambda 1.
struct PilotStartCase {
  const char* task;
  double huber_delta;
  std::vector<double> y;
  double root_value;
};
class PilotStart : public ::testing::TestWithParam<PilotStartCase> {};
TEST_P(PilotStart, RootValueOfTheFirstTree) {
  const PilotStartCase& c = GetParam();
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  BinnedData binned =
      with_default_pool([&] { return build_binned_data(x, 4, 1, 32, {}, 0); });
  VarnoltModel model;
  model.task = c.task;
  model.huber_delta = c.huber_delta;
  model.max_depth = 0;
  const std::vector<DecisionTree> trees =
      with_default_pool([&] { return grow_pilot_trees(model, binned, c.y, 4, 1); });
  ASSERT_EQ(trees.size(), 1u);
  ASSERT_EQ(trees[0].values.size(), 1u);
  EXPECT_NEAR(trees[0].values[0], c.root_value, 1e-7 * std::fabs(c.root_value) + 1e-15);
}
INSTANTIATE_TEST_SUITE_P(
    Tasks, PilotStart,
    ::testing::Values(
        // Huber, delta 1, start 2.5: g = 1, 1, 1, -1 and h = 0.4, 0.4, 0.4, 1/7.5.
        PilotStartCase{"regression", 1.0, {0, 0, 0, 10}, -12.0 / 17.0},
        // Squared error from the mean: the gradients cancel.
        PilotStartCase{"regression", 0.0, {0, 0, 0, 10}, 0.0},
        // Poisson with labels all 0 starts at ln(1e-6): g = h = 1e-6 per row.
        PilotStartCase{"poisson", 0.0, {0, 0, 0, 0}, -4e-6 / (1.5 + 4e-6)},
        // "binary" with labels all 1 starts at the logit of 0.999999: g = -1e-6, h = 1e-6 - 1e-12.
        PilotStartCase{"binary", 0.0, {1, 1, 1, 1}, 4e-6 / (1.5 + 4e-6 - 4e-12)}));

// The pilot's second tree sees margins moved by 0.3 times the first tree's output: two
// root-only Huber trees (delta 1) over labels 0, 0, 0, 10 that start from 2.5.
TEST(InteractionColumns, PilotMarginsMoveByThreeTenthsOfEachTree) {
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0}, y = {0, 0, 0, 10};
  BinnedData binned =
      with_default_pool([&] { return build_binned_data(x, 4, 1, 32, {}, 0); });
  VarnoltModel model;
  model.task = "regression";
  model.huber_delta = 1.0;
  model.max_depth = 0;
  const std::vector<DecisionTree> trees =
      with_default_pool([&] { return grow_pilot_trees(model, binned, y, 4, 2); });
  ASSERT_EQ(trees.size(), 2u);
  const double F = 2.5 + 0.3 * trees[0].values[0];
  // Every residual F - y lies beyond the delta: g = sign(r), h = 1 / |r|.
  double G = 0.0, H = 0.0;
  for (const double label : y) {
    const double r = F - label;
    G += r > 0 ? 1.0 : -1.0;
    H += 1.0 / std::fabs(r);
  }
  EXPECT_NEAR(trees[1].values[0], -G / (1.0 / 2.0 + 1.0 + H), 1e-12);
}

TEST(InteractionColumns, LevelColumnCodesLevelsAndMissingValues) {
  const double nan = std::nan("");
  BinnedData b;
  b.n_rows = 5;
  rebuild_sparse_index(b);
  append_level_column(b, std::vector<double>{7.0, nan, 3.0, 7.0, -0.0});
  append_level_column(b, std::vector<double>{nan, nan, nan, nan, nan});
  ASSERT_EQ(b.n_features, 2u);
  EXPECT_EQ(b.n_raw_features, 2u);
  EXPECT_EQ(b.bin_edges[0], (std::vector<double>{-0.0, 3.0, 7.0}));
  EXPECT_EQ(b.bin_edges[1], (std::vector<double>{0.0}));
  EXPECT_EQ(b.bin_indices, (std::vector<uint16_t>{2, kMissingCode, 1, 2, 0, kMissingCode,
                                                  kMissingCode, kMissingCode, kMissingCode,
                                                  kMissingCode}));
  EXPECT_EQ(b.is_categorical, (std::vector<bool>{true, true}));
  EXPECT_EQ(b.feature_has_missing, (std::vector<bool>{true, true}));
  EXPECT_EQ(b.feature_non_missing_count, (std::vector<uint32_t>{4, 0}));
  EXPECT_EQ(b.non_missing_offsets, (std::vector<uint64_t>{0, 4, 4}));
  EXPECT_EQ(sparse_lists(b).first, (std::vector<uint32_t>{0, 2, 3, 4}));
}

TEST(InteractionColumns, CategoricalPairsNeedAPilotAndAClassificationTask) {
  // Class set by the parity of a + b; neither column alone says anything.
  std::mt19937_64 gen(2);
  const uint64_t n = 2000;
  std::vector<double> x, y;
  for (uint64_t r = 0; r < n; ++r) {
    const double a = static_cast<double>(gen() % 4), b = static_cast<double>(gen() % 4);
    x.insert(x.end(), {a, b, static_cast<double>(gen() % 1000) / 1000.0});
    y.push_back(static_cast<double>((static_cast<int>(a + b) % 2 == 0) == (gen() % 10 != 0)));
  }
  for (const auto& [task, rounds, expect] :
       {std::tuple{"binary", 10u, true}, std::tuple{"binary", 0u, false},
        std::tuple{"regression", 10u, false}, std::tuple{"poisson", 10u, false}}) {
    VarnoltModel model;
    model.task = task;
    model.max_depth = 4;
    model.auto_cat_interactions = true;
    model.cat_features = {true, true, false};
    BinnedData binned = with_default_pool(
        [&] { return build_binned_data(x, n, 3, 64, model.cat_features, 0); });
    with_default_pool(
        [&] { add_interaction_columns(model, binned, x, y, n, 3, rounds, 64); });
    const std::size_t want = expect ? 1 : 0;
    SCOPED_TRACE(task);
    ASSERT_EQ(model.categorical_interaction_pairs.size(), want);
    EXPECT_EQ(binned.n_features, 3 + want);
    EXPECT_EQ(binned.n_raw_features, 3 + want);
    EXPECT_TRUE(model.numeric_interaction_pairs.empty());
    if (expect) {
      EXPECT_EQ(model.categorical_interaction_pairs[0], (ColumnPair{0, 1}));
      EXPECT_EQ(model.categorical_interaction_edges[0], binned.bin_edges[3]);
      EXPECT_TRUE(binned.is_categorical[3]);
    }
  }
}

}  // namespace
}  // namespace varnolt
