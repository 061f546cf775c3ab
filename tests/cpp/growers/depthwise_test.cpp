// depthwise_test.cpp: the depth-wise grower on hand-made data.
#include "grow/depthwise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "growers/grower_fixture.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::iota_rows;
using testing_grow::M;
using testing_grow::make_binned;

constexpr uint32_t kLeaf = 0xFFFFFFFF;

// Newton value of a node of n rows with sums G, H as the grower stores it.
double node_value(double G, double H, double n, double lambda) {
  return -G / ((lambda / std::sqrt(n) + lambda) + H);
}

DecisionTree grow(const BinnedData& b, const std::vector<double>& g, const std::vector<double>& h,
                  const DepthwiseSettings& s) {
  DecisionTree t;
  grow_tree_depthwise(t, b, g, h, iota_rows(b.n_rows), std::vector<bool>(b.n_features, true), s);
  return t;
}

TEST(Depthwise, NumericSplitPicksTheSeparatingBinAndNewtonValues) {
  // Feature 0 separates codes {0, 1} (negative gradients) from {2, 3}; feature 1 is constant.
  const auto b = make_binned({{{0, 1, 0, 1, 2, 3, 2, 3}, 4}, {{0, 0, 0, 0, 0, 0, 0, 0}, 1}});
  const std::vector<double> g{-1, -1, -1, -1, 1, 1, 1, 1}, h(8, 1.0);
  DepthwiseSettings s;
  s.max_depth = 3;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.split_features.size(), 3u);  // children are pure: nothing left to gain
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_bins[0], 1);
  EXPECT_TRUE(t.missing_goes_left[0]);
  EXPECT_FALSE(t.is_cat_split[0]);
  EXPECT_EQ(t.left_children[0], 1u);
  EXPECT_EQ(t.right_children[0], 2u);
  EXPECT_EQ(t.split_features[1], kLeaf);
  EXPECT_DOUBLE_EQ(t.values[0], 0.0);
  EXPECT_DOUBLE_EQ(t.values[1], node_value(-4, 4, 4, 1.0));
  EXPECT_DOUBLE_EQ(t.values[2], node_value(4, 4, 4, 1.0));
  EXPECT_EQ(t.node_count, (std::vector<uint32_t>{8, 4, 4}));
  EXPECT_EQ(t.node_h_sum, (std::vector<double>{8, 4, 4}));
}

TEST(Depthwise, MissingRowsGoWhereTheirGradientsBelong) {
  // Missing rows behave like code 1: the split at bin 0 sends them right.
  const auto b = make_binned({{{0, 0, 0, 0, 1, 1, M, M}, 2}});
  const std::vector<double> g{-1, -1, -1, -1, 1, 1, 1, 1}, h(8, 1.0);
  DepthwiseSettings s;
  s.max_depth = 2;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.split_features.size(), 3u);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_bins[0], 0);
  EXPECT_FALSE(t.missing_goes_left[0]);
  EXPECT_DOUBLE_EQ(t.values[2], node_value(4, 4, 4, 1.0));
  EXPECT_EQ(t.node_count[2], 4u);
}

TEST(Depthwise, MissingRowsJoinTheLeftWhenTheyLookLikeIt) {
  const auto b = make_binned({{{0, 0, M, M, 1, 1, 1, 1}, 2}});
  const std::vector<double> g{-1, -1, -1, -1, 1, 1, 1, 1}, h(8, 1.0);
  DepthwiseSettings s;
  s.max_depth = 1;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.split_features.size(), 3u);
  EXPECT_EQ(t.split_bins[0], 0);
  EXPECT_TRUE(t.missing_goes_left[0]);
  EXPECT_EQ(t.node_count[1], 4u);
}

TEST(Depthwise, CategoricalSplitGroupsCategoriesByGradient) {
  // Categories 0 and 2 pull down, 1 and 3 pull up: no threshold separates them, a subset does.
  const auto b = make_binned({{{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}, 4, true}});
  std::vector<double> g(12), h(12, 1.0);
  for (std::size_t i = 0; i < 12; ++i) g[i] = (i % 2 == 0) ? -1.0 : 1.0;
  DepthwiseSettings s;
  s.max_depth = 2;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.split_features.size(), 3u);
  ASSERT_TRUE(t.is_cat_split[0]);
  ASSERT_FALSE(t.cat_left_masks[0].empty());
  const uint64_t mask = t.cat_left_masks[0][0];
  const bool zero_left = (mask & 1u) != 0;
  EXPECT_EQ(((mask >> 2) & 1u) != 0, zero_left);
  EXPECT_NE(((mask >> 1) & 1u) != 0, zero_left);
  EXPECT_NE(((mask >> 3) & 1u) != 0, zero_left);
  const uint32_t down = zero_left ? t.left_children[0] : t.right_children[0];
  EXPECT_DOUBLE_EQ(t.values[down], node_value(-6, 6, 6, 1.0));
}

// Four groups of two rows with gradients -3, -1, 1, 3: deep enough for two levels of splits.
struct StopCase {
  const char* name;
  std::size_t max_depth;
  double min_child_weight;
  double gamma;
  std::size_t expected_nodes;
};

class DepthwiseStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(DepthwiseStops, StopsWhereTheRulesSay) {
  const StopCase& c = GetParam();
  const auto b = make_binned({{{0, 0, 1, 1, 2, 2, 3, 3}, 4}});
  const std::vector<double> g{-3, -3, -1, -1, 1, 1, 3, 3}, h(8, 1.0);
  DepthwiseSettings s;
  s.max_depth = c.max_depth;
  s.min_child_weight = c.min_child_weight;
  s.gamma = c.gamma;
  const auto t = grow(b, g, h, s);
  EXPECT_EQ(t.split_features.size(), c.expected_nodes);
  if (c.expected_nodes == 1) {
    EXPECT_DOUBLE_EQ(t.values[0], 0.0);  // G = 0 at the root
  }
  if (c.expected_nodes == 3) {
    EXPECT_DOUBLE_EQ(t.values[1], node_value(-8, 4, 4, 1.0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DepthwiseStops,
    ::testing::Values(StopCase{"depth0_one_leaf", 0, 1.0, 0.0, 1},
                      StopCase{"depth1_root_only", 1, 1.0, 0.0, 3},
                      StopCase{"depth2_full", 2, 1.0, 0.0, 7},
                      // Children of 4 rows are allowed, grandchildren of 2 rows are not.
                      StopCase{"mcw_blocks_second_level", 5, 3.0, 0.0, 3},
                      StopCase{"mcw_blocks_root", 5, 4.5, 0.0, 1},
                      // Root gain 12.8, second level 0.27 before gamma: gamma 2 stops the second.
                      StopCase{"gamma_blocks_second_level", 5, 1.0, 2.0, 3},
                      StopCase{"gamma_blocks_everything", 5, 1.0, 1000.0, 1}),
    [](const ::testing::TestParamInfo<StopCase>& p) { return std::string(p.param.name); });

TEST(Depthwise, DepthZeroLeafUsesSoftThresholdedNewtonValue) {
  // 4 rows, G = 2, H = 3, lambda 1, l1 0.5: -1.5 / (0.5 + 1 + 3) = -1/3.
  const auto b = make_binned({{{0, 1, 0, 1}, 2}});
  const std::vector<double> g(4, 0.5), h(4, 0.75);
  DepthwiseSettings s;
  s.max_depth = 0;
  s.l1 = 0.5;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.values.size(), 1u);
  EXPECT_DOUBLE_EQ(t.values[0], -1.0 / 3.0);
  EXPECT_EQ(t.node_count[0], 4u);
  EXPECT_DOUBLE_EQ(t.node_h_sum[0], 3.0);
}

TEST(Depthwise, EmptyRowsWithZeroLambdaGiveAZeroLeafNotNaN) {
  const auto b = make_binned({{{0, 1}, 2}});
  DepthwiseSettings s;
  s.lambda = 0.0;
  DecisionTree t;
  grow_tree_depthwise(t, b, std::vector<double>{1, 1}, std::vector<double>{1, 1}, {},
                      std::vector<bool>{true}, s);
  ASSERT_EQ(t.values.size(), 1u);
  EXPECT_EQ(t.values[0], 0.0);
  EXPECT_EQ(t.node_count[0], 0u);
}

TEST(Depthwise, ChildrenIdsFollowDepthFirstLeftFirstOrder) {
  const auto b = make_binned({{{0, 0, 1, 1, 2, 2, 3, 3}, 4}});
  const std::vector<double> g{-3, -3, -1, -1, 1, 1, 3, 3}, h(8, 1.0);
  DepthwiseSettings s;
  s.max_depth = 2;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.split_features.size(), 7u);
  EXPECT_EQ(t.left_children[0], 1u);
  EXPECT_EQ(t.left_children[1], 3u);  // node 1 splits before node 2
  EXPECT_EQ(t.right_children[1], 4u);
  EXPECT_EQ(t.left_children[2], 5u);
  EXPECT_EQ(t.split_bins[0], 1);
  EXPECT_EQ(t.split_bins[1], 0);
  EXPECT_EQ(t.split_bins[2], 2);
  EXPECT_DOUBLE_EQ(t.values[3], node_value(-6, 2, 2, 1.0));
  EXPECT_DOUBLE_EQ(t.values[6], node_value(6, 2, 2, 1.0));
}

TEST(Depthwise, FeatureMaskAndRootAnchor) {
  // Feature 0 separates perfectly, feature 1 only partly.
  const auto b = make_binned({{{0, 0, 0, 0, 1, 1, 1, 1}, 2}, {{0, 0, 0, 1, 0, 1, 1, 1}, 2}});
  const std::vector<double> g{-1, -1, -1, -1, 1, 1, 1, 1}, h(8, 1.0);
  DepthwiseSettings s;
  s.max_depth = 1;
  s.min_child_weight = 0.5;
  DecisionTree t;
  grow_tree_depthwise(t, b, g, h, iota_rows(8), {true, true}, s);
  EXPECT_EQ(t.split_features[0], 0u);
  grow_tree_depthwise(t, b, g, h, iota_rows(8), {false, true}, s);
  EXPECT_EQ(t.split_features[0], 1u);
  s.root_feature = 1;
  grow_tree_depthwise(t, b, g, h, iota_rows(8), {true, true}, s);
  EXPECT_EQ(t.split_features[0], 1u);
  // An anchor the mask excludes is ignored.
  grow_tree_depthwise(t, b, g, h, iota_rows(8), {true, false}, s);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_THROW(grow_tree_depthwise(t, b, g, h, iota_rows(8), {true}, s), InternalFailure);
}

TEST(Depthwise, ArbitrationRowsCanVetoASplit) {
  // Rows 0-7 train (code 0 negative, code 1 positive); rows 8-15 are held out and disagree.
  const auto b = make_binned({{{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1}, 2}});
  std::vector<double> g{-1, -1, -1, -1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, h(16, 1.0);
  const std::vector<uint32_t> train = iota_rows(8);
  std::vector<uint32_t> held{8, 9, 10, 11, 12, 13, 14, 15};
  DepthwiseSettings s;
  s.max_depth = 1;
  s.arbitration_rows = held;
  DecisionTree t;
  grow_tree_depthwise(t, b, g, h, train, {true}, s);
  EXPECT_EQ(t.split_features.size(), 1u);  // equal gradients on held-out rows: no gain there
  for (std::size_t i = 8; i < 12; ++i) g[i] = -1.0;
  grow_tree_depthwise(t, b, g, h, train, {true}, s);
  EXPECT_EQ(t.split_features.size(), 3u);
}

TEST(Depthwise, LookAheadPrefersASplitWithAFollowUp) {
  // Gradient 3 in the cell f1 = f2 = 1, -1 elsewhere. Feature 0 marks that cell exactly: the
  // largest immediate gain, but pure children. Feature 1 gains less now and sets up a perfect
  // split on feature 2 in its right child.
  std::vector<uint16_t> f0, f1, f2;
  std::vector<double> g;
  for (uint16_t r = 0; r < 64; ++r) {
    f1.push_back(r % 2);
    f2.push_back((r / 2) % 2);
    f0.push_back(f1.back() & f2.back());
    g.push_back(f0.back() ? 3.0 : -1.0);
  }
  const auto b = make_binned({{f0, 2}, {f1, 2}, {f2, 2}});
  const std::vector<double> h(64, 1.0);
  DepthwiseSettings s;
  s.max_depth = 3;
  EXPECT_EQ(grow(b, g, h, s).split_features[0], 0u);
  s.lookahead_alpha = 2.0;
  const auto t = grow(b, g, h, s);
  EXPECT_EQ(t.split_features[0], 1u);  // feature 2 ties with it and comes later
  // Inside f1 = 1, features 0 and 2 coincide; the earlier one takes the follow-up split.
  const uint32_t right = t.right_children[0];
  EXPECT_EQ(t.split_features[right], 0u);
  EXPECT_DOUBLE_EQ(t.values[t.right_children[right]], node_value(48, 16, 16, 1.0));
}

TEST(Depthwise, ColumnSamplingCounts) {
  const auto b = make_binned({{{0}, 1}, {{0}, 1}, {{0}, 1}, {{0}, 1}, {{0}, 1}});
  const std::vector<bool> all(5, true);
  EXPECT_EQ(candidate_features(b, all, 0.5).per_node, 2u);
  EXPECT_EQ(candidate_features(b, all, 0.01).per_node, 1u);
  EXPECT_FALSE(candidate_features(b, all, 1.0).colsample);
  const auto c = candidate_features(b, all, 0.5);
  const auto f = sampled_node_features(c, 3, 1, 42);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_NE(f[0], f[1]);
  EXPECT_EQ(f, sampled_node_features(c, 3, 1, 42));  // seeded by node, depth and seed
}

TEST(Depthwise, PartitionKeepsLeftRowsInOrder) {
  const auto b = make_binned({{{1, 0, 1, 0, 0, 1}, 2}});
  SplitCandidate c;
  c.feature = 0;
  c.split_bin = 0;
  std::vector<uint32_t> buf{5, 4, 3, 2, 1, 0};
  const std::size_t mid = partition_rows(c, b, buf, 0, buf.size());
  ASSERT_EQ(mid, 3u);
  EXPECT_EQ((std::vector<uint32_t>{buf[0], buf[1], buf[2]}), (std::vector<uint32_t>{4, 3, 1}));
}

// The partition's direct code reads give the general side test's sides, and the swap pass leaves
// the rows where a swap loop over candidate_goes_left leaves them, on the serial and the parallel
// (65,536 rows and more) paths, on 16-bit and on narrowed 8-bit columns, in place and through a
// lent queue (filled with stale rows first), on one thread and on eight, and with a value per row
// moving with its row (a node's gradients carried to its children). A sparse node (at most
// an eighth of the matrix: its codes are fetched ahead of the test) is the buffer's last
// 1/node_share positions, so a fetch past the node's end would read past the buffer.
struct PartitionCase {
  const char* name;
  bool categorical;
  bool missing_left;
  std::size_t rows;
  bool narrowed;
  std::size_t node_share = 1;
};

class PartitionMatchesSideTest : public ::testing::TestWithParam<PartitionCase> {};

// A distinct value for each row, for values that move with the rows.
double row_value(uint32_t r) { return 0.25 + 0.5 * static_cast<double>(r); }

TEST_P(PartitionMatchesSideTest, SameRowsInTheSameOrder) {
  const PartitionCase& pc = GetParam();
  Rng rng(17);
  // 140 codes: categorical codes from 128 on lie beyond a two-word mask; 5% missing.
  Column col{{}, 140, pc.categorical};
  for (std::size_t r = 0; r < pc.rows; ++r) {
    col.codes.push_back(rng.gen_float() < 0.05 ? M : static_cast<uint16_t>(rng.gen_range(0, 140)));
  }
  const auto b = make_binned({col});
  BinnedData narrow = b;
  narrow_codes(narrow);
  ASSERT_TRUE(codes_narrowed(narrow));
  SplitCandidate c;
  c.feature = 0;
  c.missing_goes_left = pc.missing_left;
  if (pc.categorical) {
    c.is_cat = true;
    c.cat_left_mask = {0x5555555555555555ULL, 0x00000000FFFF0000ULL};
  } else {
    c.split_bin = 61;
  }
  std::vector<uint32_t> rows(pc.rows);
  for (std::size_t i = 0; i < pc.rows; ++i) rows[i] = static_cast<uint32_t>((i * 7919) % pc.rows);
  const std::size_t start = pc.rows - pc.rows / pc.node_share;
  std::vector<uint32_t> want = rows;
  std::size_t want_mid = start;
  for (std::size_t i = start; i < want.size(); ++i) {
    if (candidate_goes_left(c, b, want[i])) std::swap(want[want_mid++], want[i]);
  }
  ASSERT_GT(want_mid, start);
  ASSERT_LT(want_mid, want.size());
  for (const std::size_t threads : {1, 8}) {
    for (const bool lent : {false, true}) {
      for (const bool moving : {false, true}) {
        std::vector<uint32_t> buf = rows;
        std::vector<uint32_t> queue(lent ? rows.size() : 0, 0xDEADBEEFu);
        // A value per node row that must end beside its row.
        std::vector<double> values;
        for (std::size_t i = start; i < buf.size(); ++i) values.push_back(row_value(buf[i]));
        std::size_t mid = 0;
        with_pool(threads, [&] {
          mid = partition_rows(c, pc.narrowed ? narrow : b, buf, start, buf.size(), true, queue,
                               moving ? values.data() : nullptr);
        });
        EXPECT_EQ(mid, want_mid) << threads << " threads, queue " << lent << ", values " << moving;
        EXPECT_EQ(buf, want) << threads << " threads, queue " << lent << ", values " << moving;
        for (std::size_t i = start; i < buf.size() && moving; ++i) {
          ASSERT_EQ(values[i - start], row_value(buf[i])) << threads << " threads, queue " << lent;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionMatchesSideTest,
    ::testing::Values(PartitionCase{"numeric_missing_left", false, true, 3001, false},
                      PartitionCase{"numeric_missing_right", false, false, 3001, false},
                      PartitionCase{"categorical_missing_left", true, true, 3001, false},
                      PartitionCase{"categorical_missing_right", true, false, 3001, false},
                      PartitionCase{"numeric_parallel", false, true, 70001, false},
                      PartitionCase{"categorical_parallel", true, false, 70001, false},
                      PartitionCase{"narrow_numeric_missing_left", false, true, 3001, true},
                      PartitionCase{"narrow_numeric_missing_right", false, false, 3001, true},
                      PartitionCase{"narrow_categorical_missing_left", true, true, 3001, true},
                      PartitionCase{"narrow_categorical_missing_right", true, false, 3001, true},
                      PartitionCase{"narrow_numeric_parallel", false, true, 70001, true},
                      PartitionCase{"narrow_categorical_parallel", true, false, 70001, true},
                      PartitionCase{"sparse_numeric", false, true, 3001, false, 10},
                      PartitionCase{"sparse_narrow_numeric", false, false, 3001, true, 10},
                      PartitionCase{"sparse_narrow_categorical", true, true, 3001, true, 10},
                      PartitionCase{"sparse_narrow_numeric_parallel", false, true, 560001, true, 8},
                      PartitionCase{"sparse_categorical_parallel", true, false, 560001, false, 8}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Large ranges: the rows move to where the serial swap pass puts them whatever the pattern of
// sides, on one thread (the swap pass, in place or through a lent queue) and on eight (parallel
// passes or not), for a range that starts and ends inside the buffer; the rows outside it stay put.
// Values moving with the rows end beside them.
struct SidePattern {
  const char* name;
  bool (*left)(std::size_t i, std::size_t n, Rng& rng);
};
void PrintTo(const SidePattern& p, std::ostream* os) { *os << p.name; }
class LargePartition : public ::testing::TestWithParam<SidePattern> {};

TEST_P(LargePartition, MatchesTheSwapPassOnAnyThreadCount) {
  // 150,001 rows take the large nodes' chunks; 30,001 the short chunks and levels of mid-sized
  // nodes.
  for (const std::size_t rows_total : {std::size_t{150001}, std::size_t{30001}}) {
    const std::size_t kStart = 3, kEnd = rows_total - 5;
    Rng rng(23);
    Column col{{}, 2};
    for (std::size_t i = 0; i < rows_total; ++i) {
      col.codes.push_back(GetParam().left(i, kEnd - kStart, rng) ? 0 : 1);
    }
    const auto b = make_binned({col});
    SplitCandidate c;
    c.feature = 0;
    c.split_bin = 0;
    // The buffer lists the rows shuffled, so a row's side is not its position's.
    std::vector<uint32_t> rows = iota_rows(rows_total);
    shuffle(rng, rows);
    std::vector<uint32_t> want = rows;
    std::size_t want_mid = kStart;
    for (std::size_t i = kStart; i < kEnd; ++i) {
      if (col.codes[want[i]] == 0) std::swap(want[want_mid++], want[i]);
    }
    // Eight threads without spreading: the serial pass.
    for (const auto& [threads, spread] :
         {std::pair<std::size_t, bool>{1, true}, {8, true}, {8, false}}) {
      for (const auto& [lent, moving] : {std::pair<bool, bool>{false, false}, {true, false},
                                         {false, true}, {true, true}}) {
        std::vector<uint32_t> buf = rows;
        std::vector<uint32_t> queue(lent ? rows.size() : 0, 0xDEADBEEFu);
        std::vector<double> values;
        for (std::size_t i = kStart; i < kEnd; ++i) values.push_back(row_value(buf[i]));
        std::size_t mid = 0;
        with_pool(threads, [&] {
          mid = partition_rows(c, b, buf, kStart, kEnd, spread, queue,
                               moving ? values.data() : nullptr);
        });
        const std::string where = std::to_string(rows_total) + " rows, " +
                                  std::to_string(threads) + " threads, spread " +
                                  std::to_string(spread) + ", queue " + std::to_string(lent) +
                                  ", values " + std::to_string(moving);
        EXPECT_EQ(mid, want_mid) << where;
        EXPECT_EQ(buf, want) << where;
        for (std::size_t i = kStart; i < kEnd && moving; ++i) {
          ASSERT_EQ(values[i - kStart], row_value(buf[i])) << where << ", position " << i;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, LargePartition,
    ::testing::Values(
        SidePattern{"random_half",
                    [](std::size_t, std::size_t, Rng& r) { return r.gen_float() < 0.5; }},
        SidePattern{"mostly_left",
                    [](std::size_t, std::size_t, Rng& r) { return r.gen_float() < 0.995; }},
        SidePattern{"mostly_right",
                    [](std::size_t, std::size_t, Rng& r) { return r.gen_float() < 0.005; }},
        SidePattern{"all_left", [](std::size_t, std::size_t, Rng&) { return true; }},
        SidePattern{"all_right", [](std::size_t, std::size_t, Rng&) { return false; }},
        SidePattern{"alternating", [](std::size_t i, std::size_t, Rng&) { return i % 2 == 0; }},
        SidePattern{"one_right_row", [](std::size_t i, std::size_t, Rng&) { return i != 77; }},
        SidePattern{"halves", [](std::size_t i, std::size_t n, Rng&) { return i < n / 2; }}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A 32-bin feature with a smooth trend and a 6-level categorical feature, 600 rows.
struct TrendData {
  BinnedData binned;
  std::vector<double> grad, hess;
};
TrendData trend_data() {
  TrendData d;
  Column x{{}, 32}, c{{}, 7, true};
  for (std::size_t r = 0; r < 600; ++r) {
    x.codes.push_back(static_cast<uint16_t>((r * 13) % 32));
    c.codes.push_back(static_cast<uint16_t>((r * 7) % 6));
    d.grad.push_back(0.1 * x.codes.back() - 1.5 + (c.codes.back() % 2 == 0 ? 0.5 : -0.5));
    d.hess.push_back(1.0);
  }
  d.binned = make_binned({x, c});
  return d;
}

bool same_tree(const DecisionTree& a, const DecisionTree& b) {
  return a.split_features == b.split_features && a.split_bins == b.split_bins &&
         a.values == b.values && a.cat_left_masks == b.cat_left_masks &&
         a.is_oblique_split == b.is_oblique_split;
}

// With extra_trees the tree comes from random thresholds, and the settings of the histogram path
// have no effect on it.
struct ExtraCase {
  const char* name;
  void (*change)(DepthwiseSettings&);
};
void PrintTo(const ExtraCase& c, std::ostream* os) { *os << c.name; }
class DepthwiseExtraTrees : public ::testing::TestWithParam<ExtraCase> {};
TEST_P(DepthwiseExtraTrees, HistogramPathSettingsChangeNothing) {
  const TrendData d = trend_data();
  DepthwiseSettings s;
  s.max_depth = 4;
  s.seed = 5;
  const DecisionTree histogram_tree = grow(d.binned, d.grad, d.hess, s);
  s.extra_trees = true;
  const DecisionTree base = grow(d.binned, d.grad, d.hess, s);
  ASSERT_GT(base.split_features.size(), 3u);
  EXPECT_FALSE(same_tree(base, histogram_tree));
  DepthwiseSettings changed = s;
  GetParam().change(changed);
  EXPECT_TRUE(same_tree(base, grow(d.binned, d.grad, d.hess, changed)));
}
const std::vector<double> kPrior{0.01, 5.0};
INSTANTIATE_TEST_SUITE_P(
    Cases, DepthwiseExtraTrees,
    ::testing::Values(
        ExtraCase{"lookahead", [](DepthwiseSettings& s) { s.lookahead_alpha = 3.0; }},
        ExtraCase{"oblique", [](DepthwiseSettings& s) { s.sparse_oblique = true; }},
        ExtraCase{"cat_pair", [](DepthwiseSettings& s) { s.cat_pair.enabled = true; }},
        ExtraCase{"gain_prior", [](DepthwiseSettings& s) { s.feature_gain_prior = kPrior; }},
        ExtraCase{"interval", [](DepthwiseSettings& s) { s.interval_splits = true; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A tree grown on every row without their list is the tree of the list 0..n-1, its rows' leaves
// included, on one thread and several, in buffers a tree on a few rows used before.
struct EveryRowCase {
  const char* name;
  void (*change)(DepthwiseSettings&);
};
void PrintTo(const EveryRowCase& c, std::ostream* os) { *os << c.name; }
class DepthwiseEveryRow : public ::testing::TestWithParam<EveryRowCase> {};
TEST_P(DepthwiseEveryRow, GrowsTheTreeOfTheListOfEveryRow) {
  const TrendData d = trend_data();
  const std::vector<bool> mask(d.binned.n_features, true);
  DepthwiseSettings s;
  s.max_depth = 4;
  s.seed = 3;
  GetParam().change(s);
  DepthwiseSettings every = s;
  every.every_row = true;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    with_pool(threads, [&] {
      DecisionTree want, got, before;
      std::vector<int32_t> want_leaf, got_leaf, before_leaf;
      grow_tree_depthwise(want, d.binned, d.grad, d.hess, iota_rows(d.binned.n_rows), mask, s,
                          &want_leaf);
      ASSERT_GT(want.split_features.size(), 3u);
      DepthwiseBuffers buffers;
      const std::vector<uint32_t> few = {599, 5, 9, 200, 201};
      grow_tree_depthwise(before, d.binned, d.grad, d.hess, few, mask, s, &before_leaf, &buffers);
      grow_tree_depthwise(got, d.binned, d.grad, d.hess, {}, mask, every, &got_leaf, &buffers);
      EXPECT_TRUE(same_tree(want, got)) << threads << " threads";
      EXPECT_EQ(want.node_h_sum, got.node_h_sum) << threads << " threads";
      EXPECT_EQ(want_leaf, got_leaf) << threads << " threads";
    });
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, DepthwiseEveryRow,
    ::testing::Values(
        EveryRowCase{"histograms", [](DepthwiseSettings&) {}},
        EveryRowCase{"extra_trees", [](DepthwiseSettings& s) { s.extra_trees = true; }},
        EveryRowCase{"oblique", [](DepthwiseSettings& s) { s.sparse_oblique = true; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The extra-trees search draws its thresholds from the node's seed: another tree seed moves them.
TEST(Depthwise, ExtraTreesThresholdsFollowTheSeed) {
  const TrendData d = trend_data();
  DepthwiseSettings s;
  s.max_depth = 3;
  s.extra_trees = true;
  int differing = 0;
  for (uint64_t seed = 0; seed < 6; ++seed) {
    s.seed = seed;
    const DecisionTree a = grow(d.binned, d.grad, d.hess, s);
    EXPECT_TRUE(same_tree(a, grow(d.binned, d.grad, d.hess, s)));
    s.seed = seed + 100;
    differing += !same_tree(a, grow(d.binned, d.grad, d.hess, s));
  }
  EXPECT_GT(differing, 2);
}

// y = x1 + x2 on a grid: an oblique root routes the diagonal.
TEST(Depthwise, ObliqueRootOnADiagonal) {
  Column a{{}, 32}, b{{}, 32};
  std::vector<double> g, h;
  for (std::size_t r = 0; r < 2048; ++r) {
    a.codes.push_back(static_cast<uint16_t>(r % 32));
    b.codes.push_back(static_cast<uint16_t>((r / 32) % 32));
    g.push_back(a.codes.back() + b.codes.back() > 31 ? 1.0 : -1.0);
    h.push_back(1.0);
  }
  const auto binned = make_binned({a, b});
  DepthwiseSettings s;
  s.max_depth = 1;
  const DecisionTree plain = grow(binned, g, h, s);
  s.sparse_oblique = true;
  const DecisionTree t = grow(binned, g, h, s);
  ASSERT_EQ(t.split_features.size(), 3u);
  EXPECT_FALSE(plain.is_oblique_split[0]);
  EXPECT_TRUE(t.is_oblique_split[0]);
  // Both children are nearly pure.
  EXPECT_GT(std::fabs(t.values[1] - t.values[2]), 1.6);
}

// Trees with oblique nodes on rows enough for the partition's parallel passes: every node must
// hold exactly the rows the tree routes to it, with their hessian sum (the oblique nodes are
// partitioned and summed from the arrays their search gathered, not from the columns), and the
// tree must be the one thread's tree (on several threads the root's threshold split is made
// beside its oblique search: kept when the threshold split wins, dropped when the oblique one
// does; `step` decides which). With a hessian every row shares, each node's gradients move with
// its rows to its children (its value, from its gradient sum, must be the routed rows' too), on
// byte and 16-bit columns and on a sampled row list as well as on every row.
struct ObliqueRowsCase {
  const char* name;
  std::size_t rows;
  std::size_t threads;
  double step;  // weight of a step in the fourth column
  bool oblique_root;
  bool unit_hess = false;  // every row's hessian 1
  bool sampled = false;    // the tree grows on six rows in seven
  std::size_t bins = 64;   // of each column: 300 keeps two columns 16-bit beside byte ones
};

void PrintTo(const ObliqueRowsCase& c, std::ostream* os) { *os << c.name; }
class ObliqueNodeRows : public ::testing::TestWithParam<ObliqueRowsCase> {};

TEST_P(ObliqueNodeRows, EveryNodeHoldsTheRowsItRoutes) {
  const ObliqueRowsCase& k = GetParam();
  Rng rng(11);
  std::vector<Column> cols(4, Column{{}, 64});
  // Columns 0 and 2 16-bit beside byte ones; a code scale keeps the data's shape.
  if (k.bins > 256) cols[0].n_codes = cols[2].n_codes = k.bins;
  const auto scale = [&](std::size_t f) { return static_cast<double>(cols[f].n_codes) / 64.0; };
  std::vector<double> g, h;
  for (std::size_t r = 0; r < k.rows; ++r) {
    for (Column& c : cols) {
      // A few missing codes, so both missing sides occur.
      c.codes.push_back(rng.gen_float() < 0.03 ? M
                                               : static_cast<uint16_t>(rng.gen_float() * c.n_codes));
    }
    const auto x = [&](std::size_t f) {
      return cols[f].codes.back() == M ? 32.0 : cols[f].codes.back() / scale(f);
    };
    g.push_back(x(0) - x(1) + 0.5 * x(2) - 16.0 + 8.0 * (rng.gen_float() - 0.5) +
                k.step * (x(3) > 40.0 ? 1.0 : -1.0));
    h.push_back(k.unit_hess ? 1.0 : 0.5 + rng.gen_float());
  }
  auto binned = make_binned(cols);
  if (k.bins > 256) {
    narrow_codes(binned);
    ASSERT_NE(code_column(binned, 1).narrow, nullptr);
    ASSERT_EQ(code_column(binned, 0).narrow, nullptr);
  }
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < k.rows; ++r) {
    if (!k.sampled || r % 7 != 3) rows.push_back(r);
  }
  DepthwiseSettings s;
  s.max_depth = 4;
  s.sparse_oblique = true;
  const auto grow_on_rows = [&] {
    DecisionTree out;
    grow_tree_depthwise(out, binned, g, h, rows, std::vector<bool>(binned.n_features, true), s);
    return out;
  };
  DecisionTree t, one;
  with_pool(k.threads, [&] { t = grow_on_rows(); });
  with_pool(1, [&] { one = grow_on_rows(); });
  EXPECT_TRUE(same_tree(t, one));
  EXPECT_EQ(t.node_h_sum, one.node_h_sum);
  EXPECT_EQ(t.node_count, one.node_count);
  ASSERT_EQ(t.is_oblique_split[0], k.oblique_root);
  ASSERT_TRUE(std::count(t.is_oblique_split.begin(), t.is_oblique_split.end(), true) >= 3);
  const std::size_t nodes = t.left_children.size();
  std::vector<uint32_t> count(nodes, 0);
  std::vector<double> hess(nodes, 0.0), grad(nodes, 0.0);
  const auto code = [&](uint32_t f, std::size_t r) { return cols[f].codes[r]; };
  for (const uint32_t r : rows) {
    std::size_t i = 0;
    while (true) {
      count[i] += 1;
      hess[i] += h[r];
      grad[i] += g[r];
      if (t.split_features[i] == kLeaf) break;
      bool left = false;
      if (t.is_oblique_split[i]) {
        const uint16_t a = code(t.oblique_features[2 * i], r);
        const uint16_t b = code(t.oblique_features[2 * i + 1], r);
        left = (a == M || b == M) ? t.missing_goes_left[i]
                                  : static_cast<double>(a) * t.oblique_weights[2 * i] +
                                            static_cast<double>(b) * t.oblique_weights[2 * i + 1] <=
                                        static_cast<double>(t.oblique_thresholds[i]);
      } else {
        const uint16_t c = code(t.split_features[i], r);
        left = c == M ? t.missing_goes_left[i] : c <= t.split_bins[i];
      }
      i = left ? t.left_children[i] : t.right_children[i];
    }
  }
  for (std::size_t i = 0; i < nodes; ++i) {
    EXPECT_EQ(t.node_count[i], count[i]) << "node " << i;
    EXPECT_NEAR(t.node_h_sum[i], hess[i], 1e-9 * hess[0]) << "node " << i;
    EXPECT_NEAR(t.values[i], node_value(grad[i], hess[i], count[i], s.lambda),
                1e-9 * (1.0 + std::fabs(t.values[i])))
        << "node " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Depthwise, ObliqueNodeRows,
                         ::testing::Values(
                             ObliqueRowsCase{"small_one_thread", 3000, 1, 0.0, true},
                             ObliqueRowsCase{"small_eight_threads", 3000, 8, 0.0, true},
                             ObliqueRowsCase{"large_one_thread", 70000, 1, 0.0, true},
                             ObliqueRowsCase{"large_eight_threads", 70000, 8, 0.0, true},
                             ObliqueRowsCase{"threshold_root_eight_threads", 70000, 8, 40.0, false},
                             ObliqueRowsCase{"unit_hess_one_thread", 70000, 1, 0.0, true, true},
                             ObliqueRowsCase{"unit_hess_eight_threads", 70000, 8, 0.0, true, true},
                             ObliqueRowsCase{"unit_hess_sampled_mixed_one_thread", 70000, 1, 0.0,
                                             true, true, true, 300},
                             ObliqueRowsCase{"unit_hess_sampled_mixed_eight_threads", 70000, 8,
                                             0.0, true, true, true, 300},
                             ObliqueRowsCase{"unit_hess_small_sampled", 3000, 8, 0.0, true, true,
                                             true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Four categories with four distinct means: a lookup table beats any two-way split of them, so
// the root becomes a lookup leaf; at the depth limit the leaf gets the same table.
TEST(Depthwise, LookupLeavesInsteadOfASplitAndAtTheDepthLimit) {
  Column c{{}, 5, true};
  std::vector<double> g, h;
  const double means[4] = {-2.0, -0.5, 0.5, 2.0};
  for (std::size_t r = 0; r < 80; ++r) {
    c.codes.push_back(static_cast<uint16_t>(r % 4));
    g.push_back(means[r % 4]);
    h.push_back(1.0);
  }
  auto binned = make_binned({c});
  testing_grow::add_lookup_codes(binned);
  for (const std::size_t depth : {std::size_t{0}, std::size_t{3}}) {
    DepthwiseSettings s;
    s.max_depth = depth;
    s.cat_lookup_smooth = 2.0;
    const DecisionTree t = grow(binned, g, h, s);
    ASSERT_EQ(t.split_features.size(), 1u) << depth;
    ASSERT_TRUE(t.cat_lookups[0].has_value()) << depth;
    const CatLookup& table = *t.cat_lookups[0];
    ASSERT_EQ(table.bin_values.size(), 4u);
    // Each cell lies between the node value and its own Newton value -G_c / (H_c + lambda).
    for (std::size_t k = 0; k < 4; ++k) {
      const double newton = -20.0 * means[k] / (20.0 + 1.0);
      EXPECT_LT(std::fabs(table.bin_values[k] - newton), std::fabs(t.values[0] - newton)) << k;
    }
    // Without lookups the root splits when it may.
    s.cat_lookup_smooth = 0.0;
    EXPECT_EQ(grow(binned, g, h, s).split_features.size() > 1, depth > 0);
  }
}

// With leaf models the look-ahead values a split's children by their lookup search (here ramps
// and leaf pairs on numeric codes) instead of their best further split, which changes which
// split wins on some of these data sets; every tree stays reproducible.
TEST(Depthwise, LookaheadScoresChildrenWithLeafModels) {
  int differing = 0;
  for (std::size_t seed = 0; seed < 6; ++seed) {
    std::vector<Column> cols(4, Column{{}, 16});
    std::vector<double> g, h;
    for (std::size_t r = 0; r < 800; ++r) {
      for (std::size_t f = 0; f < 4; ++f) {
        cols[f].codes.push_back(
            static_cast<uint16_t>((r * (7 + 2 * f) + seed * 31 + r / (3 + f)) % 16));
      }
      const double x = cols[0].codes.back(), w = cols[1].codes.back(), z = cols[2].codes.back();
      g.push_back((x >= 8 ? 0.3 * (w - 7.5) : 0.0) + (z >= 8 ? 0.8 : -0.8) +
                  0.1 * cols[3].codes.back() * (seed % 3));
      h.push_back(1.0);
    }
    const auto binned = make_binned(cols);
    DepthwiseSettings s;
    s.max_depth = 3;
    s.lookahead_alpha = 4.0;
    s.gamma = 0.0;
    const DecisionTree without = grow(binned, g, h, s);
    s.leaf_models = true;
    const DecisionTree with = grow(binned, g, h, s);
    EXPECT_TRUE(same_tree(with, grow(binned, g, h, s)));
    differing += !same_tree(without, with);
  }
  EXPECT_GT(differing, 0);
}

TEST(Depthwise, CapacityIsMaskedAndCapped) {
  EXPECT_EQ(depthwise_capacity(0), 2u);
  EXPECT_EQ(depthwise_capacity(5), 64u);
  EXPECT_EQ(depthwise_capacity(20), 65536u);
  EXPECT_EQ(depthwise_capacity(63), 1u);  // 2^(64 mod 64)
}

// A tree grown on a criterion's own values (here the gradients' signs) under fold ordering takes
// its children's monotone bounds from the sides' own-fold values -G / (H + lambda), the values the
// fold score clamps the copies' values into. Eight cells of three binary columns (target, rows;
// column 0 the high bit), copies dealt evenly over five folds (each a row's own gradient). The
// root splits column 0 (constrained +1): the children's bound is the midpoint of its sides' own
// values, 4.61 at lambda 1 (sides 30 / 26 and 250 / 31) and 5.47 at lambda 20 (145 / 55 and
// 415 / 50); without the ridge it would be 4.77 and 8.99. Each child's search depends on where
// its bound lies: the ridge dropped from the bound moves the right child's split in both fixtures
// (at lambda 1 to column 1, at lambda 20 to none), and each outcome stays the same with every
// target scaled by 0.95 or 1.05 or moved by 0.5 either way. The labels' units cannot show this
// (both forms scale with them).
struct OwnBoundCase {
  double lambda;
  struct Cell {
    double target;
    int rows;
  } cells[8];
  std::vector<uint32_t> split_features;  // kLeaf for a leaf, in node order
};

class DepthwiseOwnFoldBounds : public ::testing::TestWithParam<OwnBoundCase> {};

TEST_P(DepthwiseOwnFoldBounds, ChildrenTakeTheBoundsOfTheOwnFoldValues) {
  const OwnBoundCase& c = GetParam();
  std::vector<Column> cols(3, Column{{}, 2});
  std::vector<double> grad;
  for (uint16_t cell = 0; cell < 8; ++cell) {
    for (int r = 0; r < c.cells[cell].rows; ++r) {
      for (uint16_t f = 0; f < 3; ++f) cols[f].codes.push_back((cell >> (2 - f)) & 1);
      grad.push_back(-c.cells[cell].target);
    }
  }
  const BinnedData b = make_binned(cols);
  const std::vector<double> hess(grad.size(), 1.0);
  testing_grow::EqualFoldCopies copies;
  testing_grow::deal_equal_copies(grad, hess, 5, copies);
  std::vector<double> signs(grad.size());
  for (std::size_t i = 0; i < grad.size(); ++i) signs[i] = grad[i] > 0.0 ? 1.0 : -1.0;
  DepthwiseSettings s;
  s.lambda = c.lambda;
  s.max_depth = 2;
  s.folds = copies.inputs();
  s.folds.own_value_bounds = true;
  const std::vector<int8_t> monotone = {1, 0, 0};
  s.monotone = monotone;
  EXPECT_EQ(grow(b, signs, hess, s).split_features, c.split_features);
}

INSTANTIATE_TEST_SUITE_P(
    Ridges, DepthwiseOwnFoldBounds,
    ::testing::Values(
        OwnBoundCase{1.0,
                     {{20, 5}, {-8, 5}, {-8, 10}, {10, 5}, {6, 5}, {4, 10}, {0, 5}, {18, 10}},
                     {0, 1, 2, kLeaf, kLeaf, kLeaf, kLeaf}},
        OwnBoundCase{20.0,
                     {{10, 10}, {-9, 5}, {-5, 10}, {14, 10}, {-5, 5}, {14, 5}, {17, 10}, {20, 10}},
                     {0, kLeaf, 1, kLeaf, kLeaf}}),
    [](const auto& case_info) {
      return "lambda_" + std::to_string(static_cast<int>(case_info.param.lambda));
    });

}  // namespace
}  // namespace varnolt
