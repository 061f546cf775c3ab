// honest_test.cpp: the honest grower: splits chosen on split rows, judged on estimation rows.
#include "grow/honest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "grow/depthwise.hpp"
#include "growers/grower_fixture.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::iota_rows;
using testing_grow::make_binned;
using testing_grow::M;

constexpr uint32_t kLeaf = 0xFFFFFFFF;

const std::vector<uint32_t> kSplitRows{0, 1, 2, 3, 4, 5, 6, 7};
const std::vector<uint32_t> kEstimationRows{8, 9, 10, 11, 12, 13, 14, 15};

// One feature: code 0 rows pull down, code 1 rows pull up on the split rows; on the estimation
// rows the same pattern ("agree") or no pattern at all ("disagree").
struct OneFeature {
  BinnedData binned = make_binned({{{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1}, 2}});
  std::vector<double> grad(bool agree) const {
    std::vector<double> g{-1, -1, -1, -1, 1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, 1};
    if (!agree) {
      for (std::size_t i = 8; i < 16; ++i) g[i] = 1.0;
    }
    return g;
  }
  std::vector<double> hess = std::vector<double>(16, 1.0);
};

struct ModeCase {
  uint8_t mode;
  bool agree;
  bool splits;
};

class HonestModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(HonestModes, EstimationGainDecidesWhetherTheNodeSplits) {
  const ModeCase& c = GetParam();
  const OneFeature d;
  HonestSettings s;
  s.max_depth = 1;
  s.complement_debias_mode = c.mode;
  DecisionTree t;
  grow_tree_honest(t, d.binned, d.grad(c.agree), d.hess, kSplitRows, kEstimationRows, {true}, s);
  ASSERT_EQ(t.split_features.size(), c.splits ? 3u : 1u);
  // Values, hessian sums and counts come from the split rows alone.
  EXPECT_EQ(t.node_count[0], 8u);
  EXPECT_DOUBLE_EQ(t.node_h_sum[0], 8.0);
  EXPECT_DOUBLE_EQ(t.values[0], 0.0);
  if (c.splits) {
    EXPECT_EQ(t.split_features[0], 0u);
    EXPECT_EQ(t.split_bins[0], 0);
    EXPECT_DOUBLE_EQ(t.values[1], 4.0 / (0.5 + (1.0 + 4.0)));
    EXPECT_DOUBLE_EQ(t.values[2], -4.0 / (0.5 + (1.0 + 4.0)));
    EXPECT_EQ(t.node_count[1], 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HonestModes,
    ::testing::Values(ModeCase{1, true, true}, ModeCase{2, true, true}, ModeCase{3, true, true},
                      ModeCase{4, true, true},
                      // Disagreeing estimation rows: gain e <= 0 counts as 0.
                      ModeCase{1, false, false}, ModeCase{2, false, false},
                      ModeCase{3, false, true},  // half the split-row gain survives
                      ModeCase{4, false, true}));  // estimation rows do not matter

TEST(Honest, EstimationRowsCanChangeTheWinningFeature) {
  // Feature 0 separates the split rows perfectly but means nothing on the estimation rows;
  // feature 1 is a weaker split on the split rows and a perfect one on the estimation rows.
  const auto b = make_binned({{{0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 2},
                              {{0, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1}, 2}});
  const std::vector<double> g{-1, -1, -1, -1, 1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, 1};
  const std::vector<double> h(16, 1.0);
  for (const uint8_t mode : {1, 2, 3, 4}) {
    HonestSettings s;
    s.max_depth = 1;
    s.complement_debias_mode = mode;
    DecisionTree t;
    grow_tree_honest(t, b, g, h, kSplitRows, kEstimationRows, {true, true}, s);
    ASSERT_EQ(t.split_features.size(), 3u) << "mode " << int{mode};
    EXPECT_EQ(t.split_features[0], mode == 4 ? 0u : 1u) << "mode " << int{mode};
  }
}

TEST(Honest, EstimationRowsAllOnOneSideStillSplit) {
  const auto b = make_binned({{{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 2}});
  const OneFeature d;
  for (const uint8_t mode : {3, 4}) {
    HonestSettings s;
    s.max_depth = 2;
    s.complement_debias_mode = mode;
    DecisionTree t;
    grow_tree_honest(t, b, d.grad(true), d.hess, kSplitRows, kEstimationRows, {true}, s);
    EXPECT_EQ(t.split_features.size(), 3u);
  }
}

TEST(Honest, EstimationGradientsNeverReachStoredValues) {
  const OneFeature d;
  HonestSettings s;
  s.max_depth = 3;
  s.complement_debias_mode = 4;
  DecisionTree a, b;
  grow_tree_honest(a, d.binned, d.grad(true), d.hess, kSplitRows, kEstimationRows, {true}, s);
  grow_tree_honest(b, d.binned, d.grad(false), d.hess, kSplitRows, kEstimationRows, {true}, s);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.node_h_sum, b.node_h_sum);
  EXPECT_EQ(a.node_count, b.node_count);
}

void expect_same_tree(const DecisionTree& a, const DecisionTree& b) {
  EXPECT_EQ(a.split_features, b.split_features);
  EXPECT_EQ(a.split_bins, b.split_bins);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
  EXPECT_EQ(a.left_children, b.left_children);
  EXPECT_EQ(a.node_h_sum, b.node_h_sum);
  EXPECT_EQ(a.node_count, b.node_count);
}

TEST(Honest, ModeZeroOrNoEstimationRowsHandOverToDepthwise) {
  const auto b = make_binned({{{0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 0}, 4},
                              {{1, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 1}, 2}});
  const std::vector<double> g{-3, -1, 1, 3, -2, -1, 2, 3, 1, 1, -1, -1};
  const std::vector<double> h(12, 1.0);
  const std::vector<uint32_t> rows = iota_rows(8);
  const std::vector<uint32_t> est{8, 9, 10, 11};
  HonestSettings s;
  s.max_depth = 3;
  s.min_child_weight = 0.5;
  s.gamma = 0.01;
  DepthwiseSettings d;
  d.max_depth = 3;
  d.min_child_weight = 0.5;
  d.gamma = 0.01;
  DecisionTree expected, got;
  grow_tree_depthwise(expected, b, g, h, rows, {true, true}, d);
  ASSERT_GT(expected.split_features.size(), 1u);
  s.complement_debias_mode = 0;
  grow_tree_honest(got, b, g, h, rows, est, {true, true}, s);
  expect_same_tree(got, expected);
  s.complement_debias_mode = 2;
  grow_tree_honest(got, b, g, h, rows, {}, {true, true}, s);
  expect_same_tree(got, expected);
  // extra_trees hands over too, estimation rows and mode notwithstanding; the depth-wise grower
  // sees extra_trees set.
  s.extra_trees = true;
  d.extra_trees = true;
  grow_tree_depthwise(expected, b, g, h, rows, {true, true}, d);
  ASSERT_GT(expected.split_features.size(), 1u);
  grow_tree_honest(got, b, g, h, rows, est, {true, true}, s);
  expect_same_tree(got, expected);
}

// Buffers lent across trees: a tree grows as it does on fresh buffers, also when the previous tree
// left histograms of wider features in the same slots.
TEST(Honest, LentBuffersGrowTheSameTrees) {
  const std::size_t n = 600;
  const std::vector<std::size_t> widths{40, 3, 16, 5, 40, 3};
  std::mt19937_64 rng(11);
  std::vector<Column> cols;
  for (const std::size_t w : widths) {
    Column c{std::vector<uint16_t>(n), w};
    for (auto& v : c.codes) v = static_cast<uint16_t>(rng() % w);
    cols.push_back(std::move(c));
  }
  for (std::size_t r = 0; r < n; r += 9) cols[3].codes[r] = M;
  const BinnedData b = make_binned(cols);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    double f = 0.0;
    for (std::size_t k = 0; k < widths.size(); ++k) {
      const uint16_t c = cols[k].codes[r];
      if (c != M) f += (c * 2 < widths[k] ? -1.0 : 1.0) / static_cast<double>(k + 1);
    }
    g[r] = f + noise(rng);
  }
  const std::vector<uint32_t> rows = iota_rows(400);
  std::vector<uint32_t> est;
  for (uint32_t r = 400; r < n; ++r) est.push_back(r);
  HonestSettings s;
  s.max_depth = 4;
  s.complement_debias_mode = 2;
  // Masks of equal size: the pool keeps its shape, so the second tree reuses the first's
  // histograms with narrower features in their slots.
  const std::vector<std::vector<bool>> masks{{true, false, true, false, true, false},
                                             {false, true, false, true, false, true},
                                             {true, true, true, true, true, true}};
  DepthwiseBuffers lent;
  for (const auto& mask : masks) {
    DecisionTree fresh, reused;
    grow_tree_honest(fresh, b, g, h, rows, est, mask, s);
    ASSERT_GT(fresh.split_features.size(), 2u);
    grow_tree_honest(reused, b, g, h, rows, est, mask, s, nullptr, &lent);
    expect_same_tree(reused, fresh);
  }
}

TEST(Honest, StopRulesUseSplitRows) {
  const OneFeature d;
  HonestSettings s;
  s.complement_debias_mode = 4;
  s.max_depth = 0;
  DecisionTree t;
  grow_tree_honest(t, d.binned, d.grad(true), d.hess, kSplitRows, kEstimationRows, {true}, s);
  EXPECT_EQ(t.split_features.size(), 1u);
  s.max_depth = 4;
  s.min_child_weight = 5.0;  // children of 4 split rows are too light
  grow_tree_honest(t, d.binned, d.grad(true), d.hess, kSplitRows, kEstimationRows, {true}, s);
  EXPECT_EQ(t.split_features.size(), 1u);
  EXPECT_EQ(t.split_features[0], kLeaf);
}

// Four categories with four distinct means on the split rows: with lookups on, the root becomes a
// lookup leaf built from the split rows (estimation rows carry other gradients and change nothing);
// at the depth limit a leaf gets the table too.
TEST(Honest, LookupLeavesFromSplitRows) {
  Column c{{}, 5, true};
  std::vector<double> g, h;
  const double means[4] = {-2.0, -0.5, 0.5, 2.0};
  std::vector<uint32_t> split, est;
  for (std::size_t r = 0; r < 160; ++r) {
    c.codes.push_back(static_cast<uint16_t>(r % 4));
    const bool is_split = r < 80;
    g.push_back(is_split ? means[r % 4] : 5.0);
    h.push_back(1.0);
    (is_split ? split : est).push_back(static_cast<uint32_t>(r));
  }
  auto binned = make_binned({c});
  testing_grow::add_lookup_codes(binned);
  for (const std::size_t depth : {std::size_t{0}, std::size_t{3}}) {
    HonestSettings s;
    s.complement_debias_mode = 1;
    s.max_depth = depth;
    s.cat_lookup_smooth = 2.0;
    DecisionTree t;
    grow_tree_honest(t, binned, g, h, split, est, {true}, s);
    ASSERT_EQ(t.split_features.size(), 1u) << depth;
    ASSERT_TRUE(t.cat_lookups[0].has_value()) << depth;
    const CatLookup& table = *t.cat_lookups[0];
    ASSERT_EQ(table.bin_values.size(), 4u);
    EXPECT_EQ(table.default_value, t.values[0]);
    for (std::size_t k = 0; k + 1 < 4; ++k) EXPECT_GT(table.bin_values[k], table.bin_values[k + 1]);
    s.cat_lookup_smooth = 0.0;
    grow_tree_honest(t, binned, g, h, split, est, {true}, s);
    EXPECT_FALSE(t.cat_lookups[0].has_value());
  }
}

}  // namespace
}  // namespace varnolt
