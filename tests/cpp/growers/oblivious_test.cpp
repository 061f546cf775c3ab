// oblivious_test.cpp: the oblivious grower on hand-made data and against a brute-force grower.
#include "grow/oblivious.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "growers/grower_fixture.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::iota_rows;
using testing_grow::M;
using testing_grow::make_binned;

constexpr uint32_t kLeaf = 0xFFFFFFFF;

double node_value(double G, double H, double n, double lambda) {
  return -G / ((lambda / std::sqrt(std::max(n, 1.0)) + lambda) + H);
}

DecisionTree grow(const BinnedData& b, const std::vector<double>& g, const std::vector<double>& h,
                  const ObliviousSettings& s) {
  DecisionTree t;
  grow_tree_oblivious(t, b, g, h, iota_rows(b.n_rows), std::vector<bool>(b.n_features, true), s);
  return t;
}

// Every node k of a full tree has children 2k + 1 and 2k + 2, and all nodes of a level share one
// test.
void expect_full_levels(const DecisionTree& t, std::size_t levels) {
  ASSERT_EQ(t.split_features.size(), (std::size_t{2} << levels) - 1);
  for (std::size_t level = 0; level < levels; ++level) {
    const std::size_t first = (std::size_t{1} << level) - 1;
    for (std::size_t k = first; k < 2 * first + 1; ++k) {
      EXPECT_EQ(t.left_children[k], 2 * k + 1);
      EXPECT_EQ(t.right_children[k], 2 * k + 2);
      EXPECT_EQ(t.split_features[k], t.split_features[first]);
      EXPECT_EQ(t.split_bins[k], t.split_bins[first]);
      EXPECT_EQ(t.missing_goes_left[k], t.missing_goes_left[first]);
    }
  }
  for (std::size_t k = (std::size_t{1} << levels) - 1; k < t.split_features.size(); ++k) {
    EXPECT_EQ(t.split_features[k], kLeaf);
  }
}

TEST(Oblivious, DepthZeroIsTheRootWithTheNewtonValue) {
  const auto b = make_binned({{{0, 1, 0, 1, 2, 3}, 4}});
  const std::vector<double> g{-1, -2, 0.5, 3, 1, 1}, h{1, 1, 2, 1, 0.5, 1};
  ObliviousSettings s;
  s.max_depth = 0;
  s.lambda = 2.0;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.split_features.size(), 1u);
  EXPECT_EQ(t.split_features[0], kLeaf);
  EXPECT_DOUBLE_EQ(t.values[0], node_value(2.5, 6.5, 6, 2.0));
  EXPECT_EQ(t.node_count[0], 6u);
  EXPECT_DOUBLE_EQ(t.node_h_sum[0], 6.5);
}

TEST(Oblivious, L1SoftThresholdsTheNodeValue) {
  const auto b = make_binned({{{0, 0, 0, 0}, 1}});
  const std::vector<double> g{1, 1, 0.5, 0.5}, h(4, 0.75);
  ObliviousSettings s;
  s.lambda = 1.0;
  s.l1 = 0.5;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.split_features.size(), 1u);  // one bin: nothing to split
  EXPECT_DOUBLE_EQ(t.values[0], -(3.0 - 0.5) / (0.5 + 1.0 + 3.0));
}

// Growth stops before a level whose best summed gain is not positive; the open nodes keep the
// values written at the start of that level.
struct StopCase {
  const char* name;
  double gamma;
  std::vector<double> grad;
  std::size_t nodes;
};

class ObliviousStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ObliviousStop, NodeCount) {
  // Feature 0 separates the first four rows from the last four; feature 1 has a single bin.
  const auto b = make_binned({{{0, 0, 0, 0, 1, 1, 1, 1}, 2}, {{0, 0, 0, 0, 0, 0, 0, 0}, 1}});
  const StopCase& c = GetParam();
  ObliviousSettings s;
  s.max_depth = 4;
  s.gamma = c.gamma;
  const auto t = grow(b, c.grad, std::vector<double>(8, 1.0), s);
  EXPECT_EQ(t.split_features.size(), c.nodes);
  for (std::size_t k = 0; k < t.split_features.size(); ++k) {
    if (t.split_features[k] != kLeaf) {
      EXPECT_EQ(t.split_features[k], 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObliviousStop,
    ::testing::Values(
        // Equal gradients: every split loses to lambda, so the root stays a leaf.
        StopCase{"constant", 0.0, {1, 1, 1, 1, 1, 1, 1, 1}, 1},
        // One clean split, after which the children hold equal gradients.
        StopCase{"one_split", 0.0, {-1, -1, -1, -1, 1, 1, 1, 1}, 3},
        // gamma above the root's gain: growth stops at once.
        StopCase{"gamma", 10.0, {-1, -1, -1, -1, 1, 1, 1, 1}, 1},
        // Only a one-bin feature besides a useless one: nothing ever wins.
        StopCase{"one_bin_only", 0.0, {1, -1, 1, -1, 1, -1, 1, -1}, 1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Oblivious, ThreeLevelsGiveFifteenNodesWithRowlessNodesSplitToo) {
  // Codes (f0, f1, f2) with every combination except f0 = 0, f1 = 1: at level 2 one node is empty
  // and is still split into two empty children of value 0.
  std::vector<uint16_t> f0, f1, f2;
  std::vector<double> g;
  for (int rep = 0; rep < 4; ++rep) {
    for (uint16_t a = 0; a < 2; ++a) {
      for (uint16_t bb = 0; bb < 2; ++bb) {
        for (uint16_t c = 0; c < 2; ++c) {
          if (a == 0 && bb == 1) continue;
          f0.push_back(a);
          f1.push_back(bb);
          f2.push_back(c);
          g.push_back(-(8.0 * a + 3.0 * bb + 1.0 * c) + 0.01 * rep);
        }
      }
    }
  }
  const auto b = make_binned({{f0, 2}, {f1, 2}, {f2, 2}});
  ObliviousSettings s;
  s.max_depth = 3;
  s.lambda = 0.0;  // with a ridge, splitting two equal-looking halves can lose
  s.min_child_weight = 0.0;
  const auto t = grow(b, g, std::vector<double>(g.size(), 1.0), s);
  expect_full_levels(t, 3);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_features[1], 1u);
  EXPECT_EQ(t.split_features[3], 2u);
  // Node 4 (f0 = 0, f1 = 1) has no rows; it is split with value 0 into empty children.
  EXPECT_EQ(t.node_count[4], 0u);
  EXPECT_EQ(t.values[4], 0.0);
  EXPECT_EQ(t.split_features[4], 2u);
  for (const std::size_t child : {9u, 10u}) {
    EXPECT_EQ(t.node_count[child], 0u);
    EXPECT_EQ(t.values[child], 0.0);
    EXPECT_EQ(t.node_h_sum[child], 0.0);
  }
  std::size_t leaf_rows = 0;
  for (std::size_t k = 7; k < 15; ++k) leaf_rows += t.node_count[k];
  EXPECT_EQ(leaf_rows, g.size());
}

TEST(Oblivious, ZeroHessianCategoryNeverJoinsTheLeftSet) {
  // Categories 0 and 1 pull apart; category 2 has only zero-hessian rows and must go right.
  const auto b = make_binned({{{0, 0, 0, 1, 1, 1, 2, 2}, 4, true}});
  const std::vector<double> g{-2, -2, -2, 2, 2, 2, 0, 0};
  const std::vector<double> h{1, 1, 1, 1, 1, 1, 0, 0};
  ObliviousSettings s;
  s.max_depth = 1;
  s.min_child_weight = 0.5;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.split_features.size(), 3u);
  ASSERT_TRUE(t.is_cat_split[0]);
  ASSERT_EQ(t.cat_left_masks[0].size(), 1u);
  // Both orders of the two categories put category 0 first: the only prefix is {0}.
  EXPECT_EQ(t.cat_left_masks[0][0], 1u);
  EXPECT_EQ(t.node_count[t.left_children[0]], 3u);
  EXPECT_EQ(t.node_count[t.right_children[0]], 5u);
}

TEST(Oblivious, MissingLeftWinsTiesAndFollowsTheGradients) {
  // Missing rows look like code 1: the split at bin 0 sends them right.
  const auto b = make_binned({{{0, 0, 0, 0, 1, 1, M, M}, 2}});
  const std::vector<double> g{-1, -1, -1, -1, 1, 1, 1, 1}, h(8, 1.0);
  ObliviousSettings s;
  s.max_depth = 1;
  const auto t = grow(b, g, h, s);
  ASSERT_EQ(t.split_features.size(), 3u);
  EXPECT_EQ(t.split_bins[0], 0);
  EXPECT_FALSE(t.missing_goes_left[0]);
  EXPECT_EQ(t.node_count[2], 4u);
  EXPECT_DOUBLE_EQ(t.values[2], node_value(4, 4, 4, 1.0));
  // Without missing rows both directions tie: missing-left wins.
  const auto b2 = make_binned({{{0, 0, 0, 0, 1, 1, 1, 1}, 2}});
  const auto t2 = grow(b2, g, h, s);
  EXPECT_TRUE(t2.missing_goes_left[0]);
}

// Two identical columns give equal level gains: the earlier one wins, whether the level search
// runs serially (few rows) or in feature blocks on the pool (rows x features >= 100,000).
class ObliviousTies : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ObliviousTies, EarlierFeatureWins) {
  const std::size_t n = GetParam();
  Rng rng(99);
  std::vector<uint16_t> noise_a, signal, noise_b;
  std::vector<double> g, h;
  for (std::size_t r = 0; r < n; ++r) {
    signal.push_back(static_cast<uint16_t>(rng.gen_range(0, 8)));
    noise_a.push_back(static_cast<uint16_t>(rng.gen_range(0, 8)));
    noise_b.push_back(static_cast<uint16_t>(rng.gen_range(0, 8)));
    g.push_back((signal.back() < 3 ? -1.0 : 1.0) + 0.1 * (rng.gen_float() - 0.5));
    h.push_back(1.0);
  }
  // Columns: noise, signal, signal copy, noise, signal copy.
  const auto b = make_binned({{noise_a, 8}, {signal, 8}, {signal, 8}, {noise_b, 8}, {signal, 8}});
  ObliviousSettings s;
  s.max_depth = 2;
  DecisionTree serial, parallel;
  with_pool(1, [&] { serial = grow(b, g, h, s); });
  with_pool(8, [&] { parallel = grow(b, g, h, s); });
  ASSERT_GE(serial.split_features.size(), 3u);
  EXPECT_EQ(serial.split_features[0], 1u);
  EXPECT_EQ(serial.split_bins[0], 2);
  EXPECT_EQ(parallel.split_features, serial.split_features);
  EXPECT_EQ(parallel.split_bins, serial.split_bins);
  EXPECT_EQ(parallel.values, serial.values);
}

INSTANTIATE_TEST_SUITE_P(SerialAndParallel, ObliviousTies, ::testing::Values(200, 25000));

struct ThresholdCase {
  uint64_t seed;
  std::size_t feature, level, bins, expected;
};

class ObliviousHashedThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ObliviousHashedThreshold, MatchesTheHash) {
  const ThresholdCase& c = GetParam();
  EXPECT_EQ(oblivious_random_threshold(c.seed, c.feature, c.level, c.bins), c.expected);
}

// ((seed * 0x517CC1B727220A95 + f + level) * 0x9E3779B97F4A7C15) >> 33, reduced mod (bins - 1).
INSTANTIATE_TEST_SUITE_P(Cases, ObliviousHashedThreshold,
                         ::testing::Values(ThresholdCase{7, 3, 0, 10, 4},
                                           ThresholdCase{7, 3, 1, 10, 1},
                                           ThresholdCase{123456789, 2, 5, 256, 211},
                                           ThresholdCase{~uint64_t{0}, 1, 2, 3, 0}));

TEST(Oblivious, ExtraTreesSplitsAtTheHashedThresholdWhateverTheData) {
  Rng rng(5);
  const std::size_t n = 400;
  std::vector<uint16_t> codes;
  std::vector<double> g, h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    codes.push_back(static_cast<uint16_t>(rng.gen_range(0, 16)));
    g.push_back(static_cast<double>(codes.back()) - 7.5 + rng.gen_float());
  }
  const auto b = make_binned({{codes, 16}});
  ObliviousSettings s;
  s.max_depth = 3;
  s.extra_trees = true;
  s.lambda = 0.1;
  for (const uint64_t seed : {1u, 2u, 3u}) {
    s.seed = seed;
    const auto t = grow(b, g, h, s);
    ASSERT_EQ(t.split_features.size(), 15u) << seed;
    for (std::size_t level = 0; level < 3; ++level) {
      const std::size_t first = (std::size_t{1} << level) - 1;
      EXPECT_EQ(t.split_bins[first], oblivious_random_threshold(seed, 0, level, 16)) << seed;
    }
  }
}

// Signal gate: a level split must beat `signal_gate` times the best gain found on gradients
// shuffled inside each node; levels with fewer than 16 rows are never gated.
struct GateCase {
  const char* name;
  std::size_t rows;
  double gate;
  bool splits;
};

class ObliviousGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(ObliviousGate, RootSplit) {
  const GateCase& c = GetParam();
  Rng rng(11);
  std::vector<uint16_t> codes;
  std::vector<double> g;
  for (std::size_t r = 0; r < c.rows; ++r) {
    codes.push_back(static_cast<uint16_t>(r % 8));
    g.push_back((codes.back() < 4 ? -1.0 : 1.0) + 0.5 * (rng.gen_float() - 0.5));
  }
  auto b = make_binned({{codes, 8}});
  b.signal_gate = c.gate;
  ObliviousSettings s;
  s.max_depth = 1;
  s.seed = 3;
  const auto t = grow(b, g, std::vector<double>(c.rows, 1.0), s);
  EXPECT_EQ(t.split_features.size(), c.splits ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObliviousGate,
    ::testing::Values(GateCase{"strong_signal_passes", 64, 1.5, true},
                      GateCase{"huge_gate_stops", 64, 1e9, false},
                      GateCase{"few_rows_never_gated", 12, 1e9, true},
                      GateCase{"gate_off", 64, 0.0, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The gate's shuffled gradients go back through the row ids. Rows 0 (code 0, gradient -1) and
// 1 (code 1, gradient +1), each listed 8 times: whatever the shuffle draws, both copies of a row
// read one value, so the shuffled left sum is +-8 and the null gain equals the real gain
// 0.5 (64/9 + 64/9); a gate of 1.5 then stops the root. The same 16 rows as distinct row ids keep
// only a mixed left half after a shuffle, so the split passes.
struct GateRowsCase {
  const char* name;
  bool duplicated;
  bool splits;
};

class ObliviousGateRows : public ::testing::TestWithParam<GateRowsCase> {};

TEST_P(ObliviousGateRows, RootSplit) {
  const GateRowsCase& c = GetParam();
  std::vector<uint16_t> codes;
  std::vector<double> g;
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < 16; ++r) {
    const uint16_t code = r < 8 ? 0 : 1;
    if (c.duplicated) {
      rows.push_back(code);
    } else {
      rows.push_back(r);
      codes.push_back(code);
      g.push_back(code == 0 ? -1.0 : 1.0);
    }
  }
  if (c.duplicated) {
    codes = {0, 1};
    g = {-1.0, 1.0};
  }
  auto b = make_binned({{codes, 2}});
  b.signal_gate = 1.5;
  ObliviousSettings s;
  s.max_depth = 1;
  s.min_child_weight = 0.0;
  s.seed = 5;
  DecisionTree t;
  grow_tree_oblivious(t, b, g, std::vector<double>(g.size(), 1.0), rows,
                      std::vector<bool>(1, true), s);
  EXPECT_EQ(t.split_features.size(), c.splits ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ObliviousGateRows,
                         ::testing::Values(GateRowsCase{"distinct_rows_pass", false, true},
                                           GateRowsCase{"duplicated_rows_stop", true, false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A brute-force oblivious grower over numeric features: row lists per node, every level's
// candidate tests scored by summing node gains computed from the rows directly.
struct NaiveSplit {
  double gain = 0.0;
  std::size_t feature = 0, bin = 0;
  bool missing_left = true;
};

double soft(double x, double l1) { return x > l1 ? x - l1 : (x < -l1 ? x + l1 : 0.0); }

std::vector<std::vector<uint32_t>> naive_levels(const BinnedData& b, const std::vector<double>& g,
                                                const std::vector<double>& h,
                                                const ObliviousSettings& s,
                                                std::vector<NaiveSplit>& splits) {
  std::vector<std::vector<uint32_t>> nodes{iota_rows(b.n_rows)};
  const auto code = [&](std::size_t f, uint32_t r) { return b.bin_indices[f * b.n_rows + r]; };
  const auto gain_of = [&](double GL, double HL, double GR, double HR) {
    const double G = GL + GR, H = HL + HR, l = s.lambda;
    return 0.5 * (soft(GL, s.l1) * soft(GL, s.l1) / (HL + l) +
                  soft(GR, s.l1) * soft(GR, s.l1) / (HR + l) - soft(G, s.l1) * soft(G, s.l1) / (H + l)) -
           s.gamma;
  };
  for (std::size_t level = 0; level < s.max_depth; ++level) {
    NaiveSplit best;
    for (std::size_t f = 0; f < b.n_features; ++f) {
      const std::size_t bins = b.bin_edges[f].size();
      for (std::size_t t = 0; t + 1 < bins; ++t) {
        for (const bool ml : {true, false}) {
          double total = 0.0;
          for (const auto& rows : nodes) {
            if (rows.size() < 2) continue;
            double GL = 0, HL = 0, GR = 0, HR = 0;
            for (const uint32_t r : rows) {
              const uint16_t c = code(f, r);
              const bool left = c == M ? ml : c <= t;
              (left ? GL : GR) += g[r];
              (left ? HL : HR) += h[r];
            }
            const double floor = std::max(s.min_child_weight, 1e-10);
            if (HL >= floor && HR >= floor) {
              total += gain_of(GL, HL, GR, HR);
            }
          }
          if (total > best.gain) best = {total, f, t, ml};
        }
      }
    }
    if (!(best.gain > 0.0)) break;
    splits.push_back(best);
    std::vector<std::vector<uint32_t>> next;
    for (const auto& rows : nodes) {
      std::vector<uint32_t> l, r;
      for (const uint32_t row : rows) {
        const uint16_t c = code(best.feature, row);
        ((c == M ? best.missing_left : c <= best.bin) ? l : r).push_back(row);
      }
      next.push_back(l);
      next.push_back(r);
    }
    nodes = next;
  }
  return nodes;
}

struct NaiveCase {
  uint64_t seed;
  double lambda, l1, gamma, min_child_weight;
};

class ObliviousVsNaive : public ::testing::TestWithParam<NaiveCase> {};

TEST_P(ObliviousVsNaive, SameTestsAndLeafValues) {
  const NaiveCase& c = GetParam();
  Rng rng(c.seed);
  const std::size_t n = 300;
  std::vector<Column> cols;
  for (std::size_t f = 0; f < 4; ++f) {
    Column col{{}, 3 + 3 * f, false};
    for (std::size_t r = 0; r < n; ++r) {
      const bool missing = f == 2 && rng.gen_float() < 0.2;
      col.codes.push_back(missing ? M : static_cast<uint16_t>(rng.gen_range(0, col.n_codes)));
    }
    cols.push_back(col);
  }
  const auto b = make_binned(cols);
  std::vector<double> g, h;
  for (std::size_t r = 0; r < n; ++r) {
    const double x1 = cols[1].codes[r], x3 = cols[3].codes[r];
    const double miss = cols[2].codes[r] == M ? 1.5 : 0.0;
    g.push_back(0.4 * x1 - 0.2 * x3 + miss + rng.gen_float() - 0.5);
    h.push_back(0.5 + rng.gen_float());
  }
  ObliviousSettings s;
  s.max_depth = 4;
  s.lambda = c.lambda;
  s.l1 = c.l1;
  s.gamma = c.gamma;
  s.min_child_weight = c.min_child_weight;
  const auto t = grow(b, g, h, s);
  std::vector<NaiveSplit> splits;
  const auto leaves = naive_levels(b, g, h, s, splits);
  ASSERT_FALSE(splits.empty());
  expect_full_levels(t, splits.size());
  for (std::size_t level = 0; level < splits.size(); ++level) {
    const std::size_t first = (std::size_t{1} << level) - 1;
    EXPECT_EQ(t.split_features[first], splits[level].feature) << level;
    EXPECT_EQ(t.split_bins[first], splits[level].bin) << level;
    EXPECT_EQ(t.missing_goes_left[first], splits[level].missing_left) << level;
  }
  const std::size_t first_leaf = leaves.size() - 1;
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    double G = 0, H = 0;
    for (const uint32_t r : leaves[k]) {
      G += g[r];
      H += h[r];
    }
    const double want = leaves[k].empty() ? 0.0
                                          : -soft(G, c.l1) / ((c.lambda / std::sqrt(std::max<double>(
                                                                              leaves[k].size(), 1)) +
                                                               c.lambda) +
                                                              H);
    EXPECT_NEAR(t.values[first_leaf + k], want, 1e-12) << k;
    EXPECT_EQ(t.node_count[first_leaf + k], leaves[k].size()) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ObliviousVsNaive,
                         ::testing::Values(NaiveCase{1, 1.0, 0.0, 0.0, 1.0},
                                           NaiveCase{2, 0.5, 0.3, 0.0, 1.0},
                                           NaiveCase{3, 2.0, 0.0, 0.5, 5.0},
                                           NaiveCase{4, 1.0, 0.0, 0.0, 0.0}));

// Every level's histograms come from the nodes' own rows, never from a parent's minus a sibling's.
// Row 0 carries a gradient of 2^60 and feature 0 isolates it at the root. Below, feature 1's bin 3
// holds row 0 beside 25 rows of gradient +2; their sum vanishes in the parent's histogram
// (2^60 + 2 rounds to 2^60), so a sibling derived by subtraction would see that bin's gradient
// as 0 and prefer threshold 3 (gain 154.7 over 153.4), where the rows' exact sums make
// threshold 2 clearly best (252.6 over 105.2).
TEST(Oblivious, LevelHistogramsComeFromEachNodesRows) {
  const std::size_t n = 201;
  Column isolate{{}, 2, false}, signal{{}, 8, false}, noise{{}, 5, false};
  std::vector<double> g, h;
  Rng rng(5);
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t code = r == 0 ? 3 : static_cast<uint16_t>(r % 8);
    isolate.codes.push_back(r == 0 ? 0 : 1);
    signal.codes.push_back(code);
    noise.codes.push_back(static_cast<uint16_t>(rng.gen_range(0, 5)));
    g.push_back(r == 0 ? std::ldexp(1.0, 60) : (code < 3 ? -1.0 : (code == 3 ? 2.0 : 1.0)));
    h.push_back(1.0);
  }
  const auto b = make_binned({isolate, signal, noise});
  ObliviousSettings s;
  s.max_depth = 2;
  s.lambda = 1.0;
  s.min_child_weight = 1.0;
  const DecisionTree t = grow(b, g, h, s);
  expect_full_levels(t, 2);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_bins[0], 0u);
  EXPECT_EQ(t.split_features[1], 1u);
  EXPECT_EQ(t.split_bins[1], 2u);
  // The large node's left child: the 75 rows of bins 0 to 2, gradient -1 each.
  EXPECT_DOUBLE_EQ(t.values[5], node_value(-75.0, 75.0, 75.0, 1.0));
}

// Node gains for a node with G = 0, H = 4 split into (-2, 2) and (2, 2), lambda 1, a feature with
// 3 candidate boundaries; expected values worked out by hand from the gain steps.
struct NodeGainCase {
  const char* name;
  double pessimism = 0.0, audit = 0.0, contrast = 0.0;
  std::size_t n_features = 1, n_raw = 1, feature = 0;
  bool categorical = false;
  double l1 = 0.0, gamma = 0.0, penalty = 0.0, leaf_var_shrink = 0.0;
  LevelNodeSums node{0.0, 4.0, 0.0, 8.0};
  LevelNodeSums left{-2.0, 2.0, 0.0, 4.0};
  double expected = 0.0;
};

class ObliviousNodeGain : public ::testing::TestWithParam<NodeGainCase> {};

TEST_P(ObliviousNodeGain, MatchesTheHandValue) {
  const NodeGainCase& c = GetParam();
  BinnedData b;
  b.n_features = c.n_features;
  b.n_raw_features = c.n_raw;
  b.split_pessimism = c.pessimism;
  b.cat_audit_strength = c.audit;
  b.split_contrast_penalty = c.contrast;
  ObliviousSettings s;
  s.lambda = 1.0;
  s.l1 = c.l1;
  s.gamma = c.gamma;
  s.gain_penalty = c.penalty;
  s.leaf_var_shrink = c.leaf_var_shrink;
  EXPECT_NEAR(oblivious_node_gain(b, s, c.feature, 3, c.categorical, c.node, c.left), c.expected,
              1e-12);
}

NodeGainCase gain_case(const char* name, double expected) {
  NodeGainCase c;
  c.name = name;
  c.expected = expected;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObliviousNodeGain,
    ::testing::Values(
        gain_case("plain", 4.0 / 3.0),
        [] { auto c = gain_case("gamma", 4.0 / 3.0 - 0.5); c.gamma = 0.5; return c; }(),
        // - 1/2 p (1/3 + 1/3 - 1/5)
        [] { auto c = gain_case("gain_penalty", 1.1); c.penalty = 1.0; return c; }(),
        [] { auto c = gain_case("l1", 1.0 / 3.0); c.l1 = 1.0; return c; }(),
        // g mm / (mm + L s) - c L s with L = ln 3, mm = 2, c = 7/30
        [] { auto c = gain_case("pessimism", 0.9178648270487032); c.pessimism = 0.5; return c; }(),
        // The audit shrink applies to categorical features only: A = ln(max(3, 2)).
        [] {
          auto c = gain_case("audit", 0.6042574331137387);
          c.audit = 1.0;
          c.categorical = true;
          return c;
        }(),
        [] { auto c = gain_case("audit_numeric", 4.0 / 3.0); c.audit = 1.0; return c; }(),
        // z^2 = 8/3 against theta = max(ln 3, 1) r.
        [] { auto c = gain_case("contrast", 0.7840271889992785); c.contrast = 1.0; return c; }(),
        [] { auto c = gain_case("contrast_kills", 0.0); c.contrast = 3.0; return c; }(),
        // Equal child values: no contrast at all.
        [] {
          auto c = gain_case("contrast_no_difference", 0.0);
          c.contrast = 0.1;
          c.node = {-4.0, 4.0, 0.0, 8.0};
          c.left = {-2.0, 2.0, 0.0, 4.0};
          c.gamma = -1.0;  // a positive gain although the children's values are equal
          return c;
        }(),
        // An appended column (feature 1 of 2, one raw): F m = 6, then s2 = 0.1 r, L2 = 1.
        [] {
          auto c = gain_case("appended_column", 1.2375575720118714);
          c.contrast = 0.1;
          c.n_features = 2;
          c.feature = 1;
          return c;
        }(),
        // A losing split keeps its negative gain: it lowers the level's total.
        [] {
          auto c = gain_case("negative", -1.0 / 15.0);
          c.node = {2.0, 4.0, 0.0, 8.0};
          c.left = {1.0, 2.0, 0.0, 4.0};
          return c;
        }(),
        // Fewer than 8 rows: the variance shrink does not apply.
        [] {
          auto c = gain_case("variance_shrink_needs_8_rows", 4.0 / 3.0);
          c.leaf_var_shrink = 1.0;
          c.node.n = 4;
          c.left.n = 2;
          return c;
        }()),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Oblivious, ShortFeatureMaskIsABrokenInvariant) {
  const auto b = make_binned({{{0, 1}, 2}, {{0, 1}, 2}});
  DecisionTree t;
  EXPECT_ANY_THROW(grow_tree_oblivious(t, b, std::vector<double>{1, -1},
                                       std::vector<double>{1, 1}, iota_rows(2),
                                       std::vector<bool>{true}, ObliviousSettings{}));
}


// --- monotone constraints ---------------------------------------------------------------------

namespace monotone {

constexpr uint16_t kCodes = 8;

// 600 rows over three numeric features of 8 codes; the gradient is minus a target that rises with
// feature 0 apart from a dip, falls with feature 1 and depends on feature 2 through both.
struct Data {
  BinnedData binned;
  std::vector<double> grad, hess;
};

Data wavy_data(bool rising_in_0) {
  Rng rng(11);
  std::vector<Column> cols(3, Column{{}, kCodes});
  std::vector<double> target;
  for (int r = 0; r < 600; ++r) {
    uint16_t c[3];
    for (auto& col : cols) col.codes.push_back(static_cast<uint16_t>(rng.next_u64() % kCodes));
    for (int f = 0; f < 3; ++f) c[f] = cols[f].codes.back();
    const double x0 = rising_in_0 ? c[0] - 2.5 * std::sin(1.3 * c[0]) : -static_cast<double>(c[0]);
    const double noise = static_cast<double>(rng.next_u64() % 1000) / 1000.0 - 0.5;
    target.push_back(x0 - 0.5 * c[1] + 0.3 * c[1] * (c[2] > 3) + noise);
  }
  Data d{make_binned(cols), {}, std::vector<double>(600, 1.0)};
  for (const double t : target) d.grad.push_back(-t);
  return d;
}

double leaf_at(const DecisionTree& t, const uint16_t* c) {
  uint32_t i = 0;
  while (t.split_features[i] != kLeaf) {
    i = c[t.split_features[i]] <= t.split_bins[i] ? t.left_children[i] : t.right_children[i];
  }
  return t.values[i];
}

// The largest step against +1 on feature 0 and -1 on feature 1 over the whole code grid.
double worst_step(const DecisionTree& t) {
  double worst = 0.0;
  uint16_t c[3];
  for (c[0] = 0; c[0] < kCodes; ++c[0]) {
    for (c[1] = 0; c[1] < kCodes; ++c[1]) {
      for (c[2] = 0; c[2] < kCodes; ++c[2]) {
        const double v = leaf_at(t, c);
        uint16_t u[3] = {c[0], c[1], c[2]};
        if (c[0] + 1 < kCodes) {
          u[0] = c[0] + 1;
          worst = std::max(worst, v - leaf_at(t, u));
          u[0] = c[0];
        }
        if (c[1] + 1 < kCodes) {
          u[1] = c[1] + 1;
          worst = std::max(worst, leaf_at(t, u) - v);
        }
      }
    }
  }
  return worst;
}

ObliviousSettings constrained(std::span<const int8_t> monotone) {
  ObliviousSettings s;
  s.max_depth = 5;
  s.min_child_weight = 1.0;
  s.monotone = monotone;
  return s;
}

// Two levels without L2 over unit hessians, so a free leaf holds its rows' mean target. With
// `folds`, levels are scored by fold copies dealt evenly over equal rows, whose score takes the
// same (clamped) values as the plain gain.
DecisionTree grow_two_levels(const std::vector<Column>& cols, const std::vector<double>& grad,
                             const std::vector<int8_t>& monotone, bool folds = false) {
  ObliviousSettings s = constrained(monotone);
  s.lambda = 0.0;
  s.max_depth = 2;
  const std::vector<double> hess(grad.size(), 1.0);
  testing_grow::EqualFoldCopies copies;
  if (folds) {
    testing_grow::deal_equal_copies(grad, hess, 5, copies);
    s.folds = copies.inputs();
  }
  return grow(make_binned(cols), grad, hess, s);
}

// The values a level split leaves under bounds, checked in the grown tree before any order hold
// (which would repair what a wrong bound leaves), on the plain level gain and on the fold score.
class ObliviousBounds : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PlainAndFolds, ObliviousBounds, ::testing::Bool());

TEST(ObliviousMonotone, TheGrownTreeKeepsEveryConstraintByItself) {
  const Data d = wavy_data(true);
  const std::vector<int8_t> monotone = {1, -1, 0};
  const DecisionTree free = grow(d.binned, d.grad, d.hess, constrained({}));
  ASSERT_GT(worst_step(free), 0.05);  // the dip makes the free tree fall along feature 0
  const DecisionTree held = grow(d.binned, d.grad, d.hess, constrained(monotone));
  EXPECT_EQ(worst_step(held), 0.0);
  // Both constrained features still split.
  EXPECT_NE(std::count(held.split_features.begin(), held.split_features.end(), 0u), 0);
  EXPECT_NE(std::count(held.split_features.begin(), held.split_features.end(), 1u), 0);
}

TEST(ObliviousMonotone, AFeatureThatOnlyGoesAgainstItsConstraintIsNeverSplit) {
  // Feature 0 only lowers the target: under +1 every threshold on it reverses the children.
  const Data d = wavy_data(false);
  const DecisionTree free = grow(d.binned, d.grad, d.hess, constrained({}));
  EXPECT_NE(std::count(free.split_features.begin(), free.split_features.end(), 0u), 0);
  const std::vector<int8_t> monotone = {1, 0, 0};
  const DecisionTree held = grow(d.binned, d.grad, d.hess, constrained(monotone));
  EXPECT_EQ(std::count(held.split_features.begin(), held.split_features.end(), 0u), 0);
  EXPECT_GT(held.split_features.size(), 1u);
}

TEST(ObliviousMonotone, AllZeroConstraintsGrowTheFreeTree) {
  const Data d = wavy_data(true);
  const std::vector<int8_t> zero = {0, 0, 0};
  const DecisionTree free = grow(d.binned, d.grad, d.hess, constrained({}));
  const DecisionTree same = grow(d.binned, d.grad, d.hess, constrained(zero));
  EXPECT_EQ(free.split_features, same.split_features);
  EXPECT_EQ(free.split_bins, same.split_bins);
  EXPECT_EQ(free.values, same.values);
}

TEST_P(ObliviousBounds, ChildrenMeetAtTheMidpointAndLeavesAreClampedIntoTheirBounds) {
  // Ten rows per cell of two 2-code features, targets -2, 3 (feature 0 low) and 4, 1 (high): the
  // root splits feature 0 (sides 0.5 and 2.5 meet at 1.5), the next level feature 1, whose
  // leaves 3 and 1 lie outside their bounds and end at the midpoint.
  std::vector<Column> cols(2, Column{{}, 2});
  std::vector<double> grad;
  const double target[2][2] = {{-2.0, 3.0}, {4.0, 1.0}};
  for (uint16_t a = 0; a < 2; ++a) {
    for (uint16_t b = 0; b < 2; ++b) {
      for (int r = 0; r < 10; ++r) {
        cols[0].codes.push_back(a);
        cols[1].codes.push_back(b);
        grad.push_back(-target[a][b]);
      }
    }
  }
  const DecisionTree t = grow_two_levels(cols, grad, {1, 0}, GetParam());
  ASSERT_EQ(t.split_features.size(), 7u);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_features[1], 1u);
  EXPECT_DOUBLE_EQ(t.values[3], -2.0);
  EXPECT_DOUBLE_EQ(t.values[4], 1.5);
  EXPECT_DOUBLE_EQ(t.values[5], 4.0);
  EXPECT_DOUBLE_EQ(t.values[6], 1.5);
}

TEST_P(ObliviousBounds, GainsUnderBoundsTakeTheClampedValues) {
  // Ten rows per cell of three 2-code features. The root splits feature 0 (sides 0 and 3 meet at
  // 1.5). On the next level feature 1 has the larger plain gain (265 against 260), but its
  // children's values lie farther outside their bounds: at the clamped values feature 2 gains more
  // (235 against 225).
  const double target[8] = {11, -4, -5, -2, -2, 6, 4, 4};  // [f0 * 4 + f1 * 2 + f2]
  std::vector<Column> cols(3, Column{{}, 2});
  std::vector<double> grad;
  for (uint16_t cell = 0; cell < 8; ++cell) {
    for (int r = 0; r < 10; ++r) {
      for (uint16_t f = 0; f < 3; ++f) cols[f].codes.push_back((cell >> (2 - f)) & 1);
      grad.push_back(-target[cell]);
    }
  }
  const DecisionTree t = grow_two_levels(cols, grad, {1, 0, 0}, GetParam());
  ASSERT_EQ(t.split_features.size(), 7u);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_features[1], 2u);
}

TEST_P(ObliviousBounds, AThresholdAgainstItsConstraintIsNeverTheLevelSplit) {
  // Ten rows per cell of two 2-code features, the target sign * -3 on feature 0's high code plus
  // 1 on feature 1's. Feature 0 gains most (45 against 5) but its sides go against its constraint
  // `sign`, at the root and inside every node below, so only feature 1 splits, once: a 2-code
  // feature leaves nothing to split under itself.
  struct Direction {
    int8_t sign;
    double left, right;  // the mean targets of feature 1's sides
  };
  for (const Direction& c : {Direction{1, -1.5, -0.5}, Direction{-1, 1.5, 2.5}}) {
    SCOPED_TRACE(static_cast<int>(c.sign));
    std::vector<Column> cols(2, Column{{}, 2});
    std::vector<double> grad;
    for (uint16_t a = 0; a < 2; ++a) {
      for (uint16_t b = 0; b < 2; ++b) {
        for (int r = 0; r < 10; ++r) {
          cols[0].codes.push_back(a);
          cols[1].codes.push_back(b);
          grad.push_back(-(-3.0 * c.sign * a + b));
        }
      }
    }
    const DecisionTree free = grow_two_levels(cols, grad, {}, GetParam());
    ASSERT_GE(free.split_features.size(), 3u);
    ASSERT_EQ(free.split_features[0], 0u);
    const DecisionTree t = grow_two_levels(cols, grad, {c.sign, 0}, GetParam());
    ASSERT_EQ(t.split_features.size(), 3u);
    EXPECT_EQ(t.split_features[0], 1u);
    EXPECT_DOUBLE_EQ(t.values[1], c.left);
    EXPECT_DOUBLE_EQ(t.values[2], c.right);
  }
}

}  // namespace monotone

}  // namespace
}  // namespace varnolt
