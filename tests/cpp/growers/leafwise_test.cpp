// leafwise_test.cpp: the best-first grower on hand-made data, its heap order and its row-to-leaf
// output.
#include "grow/leafwise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "growers/grower_fixture.hpp"
#include "platform/rng.hpp"
#include "tree/margins.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::iota_rows;
using testing_grow::M;
using testing_grow::make_binned;

constexpr uint32_t kLeaf = 0xFFFFFFFF;

DecisionTree grow(const BinnedData& b, const std::vector<double>& g, const std::vector<double>& h,
                  const LeafwiseSettings& s, std::vector<int32_t>* row_leaf = nullptr) {
  DecisionTree t;
  grow_tree_leafwise(t, b, g, h, iota_rows(b.n_rows), std::vector<bool>(b.n_features, true), s,
                     row_leaf);
  return t;
}

std::size_t leaf_count(const DecisionTree& t) {
  std::size_t n = 0;
  for (const uint32_t f : t.split_features) n += f == kLeaf ? 1 : 0;
  return n;
}

// Node depths from the child links (children always have larger ids than their parent).
std::vector<std::size_t> node_depths(const DecisionTree& t) {
  std::vector<std::size_t> d(t.split_features.size(), 0);
  for (std::size_t k = 0; k < d.size(); ++k) {
    if (t.split_features[k] == kLeaf) continue;
    d[t.left_children[k]] = d[k] + 1;
    d[t.right_children[k]] = d[k] + 1;
  }
  return d;
}

// 600 rows, 4 numeric features; the gradient follows a sum of steps of all four, so every leaf
// keeps finding worthwhile splits.
struct Data {
  BinnedData binned;
  std::vector<double> grad, hess;
};

Data rich_data(std::size_t n = 600, uint64_t seed = 3) {
  Rng rng(seed);
  std::vector<Column> cols;
  for (std::size_t f = 0; f < 4; ++f) {
    Column c{{}, 16, false};
    for (std::size_t r = 0; r < n; ++r) c.codes.push_back(static_cast<uint16_t>(rng.gen_range(0, 16)));
    cols.push_back(std::move(c));
  }
  Data d{make_binned(cols), {}, {}};
  for (std::size_t r = 0; r < n; ++r) {
    double y = 0.0;
    for (std::size_t f = 0; f < 4; ++f) y += (cols[f].codes[r] > 3 * f + 2 ? 1.0 : -1.0) * (f + 1);
    d.grad.push_back(y + 0.3 * (rng.gen_float() - 0.5));
    d.hess.push_back(0.5 + rng.gen_float());
  }
  return d;
}

TEST(Leafwise, OneRowIsOneLeafWithTheNewtonValue) {
  const auto b = make_binned({{{3}, 4, true}});
  LeafwiseSettings s;
  s.lambda = 2.0;
  s.cat_lookup_smooth = 1.0;
  const auto t = grow(b, {1.5}, {0.5}, s);
  ASSERT_EQ(t.split_features.size(), 1u);
  EXPECT_DOUBLE_EQ(t.values[0], -1.5 / (2 * 2.0 + 0.5));
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  EXPECT_EQ(t.node_count[0], 1u);
}

// Settings under which the root stays the only node although it has a good split.
struct RootOnlyCase {
  const char* name;
  std::size_t max_depth;
  uint64_t max_leaves;
  double min_child_weight;
};

class LeafwiseRootOnly : public ::testing::TestWithParam<RootOnlyCase> {};

TEST_P(LeafwiseRootOnly, SingleLeafWithStatistics) {
  const Data d = rich_data();
  LeafwiseSettings s;
  s.max_depth = GetParam().max_depth;
  s.max_leaves = GetParam().max_leaves;
  s.min_child_weight = GetParam().min_child_weight;
  const auto t = grow(d.binned, d.grad, d.hess, s);
  ASSERT_EQ(t.split_features.size(), 1u);
  double G = 0, H = 0;
  for (std::size_t r = 0; r < d.grad.size(); ++r) {
    G += d.grad[r];
    H += d.hess[r];
  }
  EXPECT_NEAR(t.values[0], -G / ((1.0 / std::sqrt(600.0) + 1.0) + H), 1e-12);
  EXPECT_NEAR(t.node_h_sum[0], H, 1e-9);
  EXPECT_EQ(t.node_count[0], 600u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeafwiseRootOnly,
    ::testing::Values(RootOnlyCase{"depth_zero", 0, 31, 1.0},
                      RootOnlyCase{"one_leaf_budget", 6, 1, 1.0},
                      RootOnlyCase{"zero_budget", 6, 0, 1.0},
                      RootOnlyCase{"root_too_light", 6, 31, 1e9}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The budget caps the leaves exactly; the depth limit caps every path.
struct BudgetCase {
  std::size_t max_depth;
  uint64_t max_leaves;
  std::size_t want_leaves;
};

class LeafwiseBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(LeafwiseBudget, LeavesAndDepth) {
  const Data d = rich_data();
  LeafwiseSettings s;
  s.max_depth = GetParam().max_depth;
  s.max_leaves = GetParam().max_leaves;
  s.lambda = 0.1;
  s.min_child_weight = 0.1;
  const auto t = grow(d.binned, d.grad, d.hess, s);
  EXPECT_EQ(leaf_count(t), GetParam().want_leaves);
  EXPECT_EQ(t.split_features.size(), 2 * GetParam().want_leaves - 1);
  const auto depth = node_depths(t);
  for (std::size_t k = 0; k < depth.size(); ++k) EXPECT_LE(depth[k], s.max_depth);
  // Children ids follow split order: consecutive, left first.
  for (std::size_t k = 0; k < t.split_features.size(); ++k) {
    if (t.split_features[k] != kLeaf) {
      EXPECT_EQ(t.right_children[k], t.left_children[k] + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LeafwiseBudget,
                         ::testing::Values(BudgetCase{10, 2, 2}, BudgetCase{10, 7, 7},
                                           BudgetCase{10, 20, 20}, BudgetCase{2, 100, 4},
                                           BudgetCase{1, 100, 2}));

TEST(Leafwise, SplitsTheLargestPriorityFirst) {
  // Feature 0 separates two halves with very different internal structure: the right half has a
  // strong split on feature 1, the left half only a weak one. With a budget of 3 leaves, the
  // second split goes to the right child.
  std::vector<uint16_t> f0, f1;
  std::vector<double> g;
  for (int r = 0; r < 200; ++r) {
    const uint16_t a = r < 100 ? 0 : 1;
    const uint16_t c = static_cast<uint16_t>(r % 2);
    f0.push_back(a);
    f1.push_back(c);
    g.push_back(a == 0 ? -10.0 + 0.2 * c : 10.0 + 6.0 * c);
  }
  const auto b = make_binned({{f0, 2}, {f1, 2}});
  LeafwiseSettings s;
  s.max_leaves = 3;
  s.max_depth = 5;
  const auto t = grow(b, g, std::vector<double>(g.size(), 1.0), s);
  ASSERT_EQ(t.split_features.size(), 5u);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_features[1], kLeaf);
  EXPECT_EQ(t.split_features[2], 1u);
  EXPECT_EQ(t.left_children[2], 3u);
}

struct BalanceCase {
  double H, HL, factor;
};

class TrunkBalance : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(TrunkBalance, Factor) {
  EXPECT_DOUBLE_EQ(trunk_balance_factor(GetParam().H, GetParam().HL), GetParam().factor);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(Cases, TrunkBalance,
                         ::testing::Values(BalanceCase{2.0, 1.0, 1.25},
                                           BalanceCase{100.0, 1.0, 4 * 0.01 * 0.99 + 0.25},
                                           BalanceCase{100.0, 99.0, 4 * 0.99 * 0.01 + 0.25},
                                           BalanceCase{1e7, 1e-3, 1e-4 + 0.25},
                                           BalanceCase{2.0, 0.0, 1.0}, BalanceCase{2.0, 2.0, 1.0},
                                           BalanceCase{2.0, -1.0, 1.0}, BalanceCase{0.0, 0.0, 1.0},
                                           BalanceCase{2.0, kNaN, 1.0},
                                           BalanceCase{kInf, 1.0, 1.0}));

struct Entry {
  double priority;
  int id;
};

struct HeapCase {
  const char* name;
  std::vector<double> priorities;
  std::vector<int> pop_order;
};

class LeafwiseHeap : public ::testing::TestWithParam<HeapCase> {};

// Hand-worked through the sift rules; a standard-library heap orders equal priorities otherwise.
TEST_P(LeafwiseHeap, PopOrder) {
  PriorityHeap<Entry> heap;
  const HeapCase& c = GetParam();
  for (std::size_t i = 0; i < c.priorities.size(); ++i) {
    heap.push({c.priorities[i], static_cast<int>(i)});
  }
  std::vector<int> order;
  while (!heap.empty()) order.push_back(heap.pop().id);
  EXPECT_EQ(order, c.pop_order);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeafwiseHeap,
    ::testing::Values(HeapCase{"all_equal", {1, 1, 1, 1, 1}, {0, 2, 4, 1, 3}},
                      HeapCase{"mixed", {2, 5, 5, 1, 5}, {1, 2, 4, 0, 3}},
                      HeapCase{"distinct", {3, 1, 4, 1.5, 9, 2.6}, {4, 2, 0, 5, 3, 1}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Leafwise, ColumnSamplingPerDepth) {
  const Data d = rich_data();
  LeafwiseSettings s;
  s.max_leaves = 40;
  s.max_depth = 5;
  s.lambda = 0.1;
  s.seed = 9;
  // colsample_bylevel 0 offers one feature per depth, shared by every node of that depth.
  s.colsample_bylevel = 0.0;
  const auto t = grow(d.binned, d.grad, d.hess, s);
  const auto depth = node_depths(t);
  std::vector<std::set<uint32_t>> used(6);
  for (std::size_t k = 0; k < depth.size(); ++k) {
    if (t.split_features[k] != kLeaf) used[depth[k]].insert(t.split_features[k]);
  }
  ASSERT_GT(t.split_features.size(), 5u);
  for (const auto& features : used) EXPECT_LE(features.size(), 1u);
  // At 1 and above every node sees every feature: the strongest one (feature 3) splits the root.
  for (const double rate : {1.0, 2.5}) {
    s.colsample_bylevel = rate;
    EXPECT_EQ(grow(d.binned, d.grad, d.hess, s).split_features[0], 3u);
  }
}

TEST(Leafwise, IntervalSplitsAreOfferedBelowTheRoot) {
  // The root splits on feature 0; inside each half only the middle band of feature 1 differs,
  // which a single threshold cannot isolate but an interval can.
  Rng rng(4);
  std::vector<uint16_t> f0, f1;
  std::vector<double> g;
  for (int r = 0; r < 800; ++r) {
    f0.push_back(static_cast<uint16_t>(r % 2));
    f1.push_back(static_cast<uint16_t>(rng.gen_range(0, 12)));
    const bool band = f1.back() >= 4 && f1.back() <= 7;
    g.push_back((f0.back() ? 20.0 : -20.0) + (band ? 3.0 : -1.5) + 0.1 * rng.gen_float());
  }
  const auto b = make_binned({{f0, 2}, {f1, 12}});
  LeafwiseSettings s;
  s.max_leaves = 4;
  s.max_depth = 3;
  for (const bool interval : {false, true}) {
    s.interval_splits = interval;
    const auto t = grow(b, g, std::vector<double>(g.size(), 1.0), s);
    ASSERT_EQ(t.split_features[0], 0u);
    bool below_root_interval = false;
    for (std::size_t k = 1; k < t.split_features.size(); ++k) {
      below_root_interval |= t.split_features[k] == 1u && t.is_cat_split[k];
    }
    EXPECT_EQ(below_root_interval, interval);
  }
}

// The row-to-leaf vector: resized to the matrix's rows whatever its length, -1 for rows outside
// the tree's rows, and otherwise the leaf that routing finds; margins from it equal routed ones.
class LeafwiseRowLeaf : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LeafwiseRowLeaf, MatchesRouting) {
  const Data d = rich_data(20000, 8);  // large enough for histogram mode
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < 20000; ++r) {
    if (r % 3 != 0) rows.push_back(r);
  }
  LeafwiseSettings s;
  s.max_leaves = 24;
  s.max_depth = 8;
  s.trunk1_balanced = true;
  std::vector<int32_t> row_leaf(GetParam(), 7);
  DecisionTree t;
  grow_tree_leafwise(t, d.binned, d.grad, d.hess, rows, std::vector<bool>(4, true), s, &row_leaf);
  ASSERT_EQ(row_leaf.size(), 20000u);
  ASSERT_EQ(leaf_count(t), 24u);
  for (uint32_t r = 0; r < 20000; ++r) {
    if (r % 3 == 0) {
      EXPECT_EQ(row_leaf[r], -1) << r;
    } else {
      EXPECT_EQ(row_leaf[r], static_cast<int32_t>(leaf_index(t, d.binned, r))) << r;
    }
  }
  std::vector<double> a(20000, 0.5), b(20000, 0.5);
  add_tree_from_leaf_ids(t, d.binned, row_leaf, a, 0.1);
  add_tree_to_predictions(t, d.binned, b, 0.1);
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(IncomingLengths, LeafwiseRowLeaf, ::testing::Values(0, 5, 30000));

// Feature 0: numeric, two codes with a large effect when `step` is set; feature 1: categorical, six
// categories with smaller, distinct effects, which also serve as its lookup codes.
BinnedData lookup_data(bool step, std::vector<double>& g) {
  std::vector<uint16_t> f0, f1;
  g.clear();
  for (int r = 0; r < 360; ++r) {
    f0.push_back(static_cast<uint16_t>(r % 2));
    f1.push_back(static_cast<uint16_t>((r / 2) % 6));
    g.push_back((step ? (f0.back() ? 20.0 : -20.0) : 0.0) + 3.0 * (f1.back() - 2.5) - 1.2);
  }
  BinnedData b = make_binned({{f0, 2}, {f1, 7, true}});
  b.cll_hash_bins = LookupCodes(b.bin_indices, b.n_rows);
  b.cll_is_categorical = {false, true};
  b.cll_n_bins = {0, 7};
  return b;
}

struct LookupCase {
  const char* name;
  bool step;
  std::size_t max_depth;
  uint64_t max_leaves;
  double smooth;
  std::size_t nodes;  // 0: more than one
  std::vector<std::size_t> with_lookup;
};

class LeafwiseLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LeafwiseLookup, LookupLeaves) {
  const LookupCase& c = GetParam();
  std::vector<double> g;
  const BinnedData b = lookup_data(c.step, g);
  LeafwiseSettings s;
  s.max_depth = c.max_depth;
  s.max_leaves = c.max_leaves;
  s.cat_lookup_smooth = c.smooth;
  s.lambda = 0.5;
  const auto t = grow(b, g, std::vector<double>(g.size(), 1.0), s);
  if (c.nodes == 0) {
    ASSERT_GT(t.split_features.size(), 1u);
  } else {
    ASSERT_EQ(t.split_features.size(), c.nodes);
  }
  std::vector<std::size_t> with_lookup;
  for (std::size_t k = 0; k < t.cat_lookups.size(); ++k) {
    if (t.cat_lookups[k].has_value()) with_lookup.push_back(k);
  }
  EXPECT_EQ(with_lookup, c.with_lookup);
  if (c.step && c.nodes > 1) {
    EXPECT_EQ(t.split_features[0], 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeafwiseLookup,
    ::testing::Values(
        // A root that may not split still takes a lookup table.
        LookupCase{"depth_zero", true, 0, 31, 1.0, 1, {0}},
        LookupCase{"depth_zero_smoothing_off", true, 0, 31, 0.0, 1, {}},
        // The split that uses up the budget leaves its children unsearched, but they get tables.
        LookupCase{"budget_reached", true, 5, 2, 1.0, 3, {1, 2}},
        // Only the categories matter: the lookup gain beats every split and the root keeps it.
        LookupCase{"lookup_beats_split", false, 5, 31, 1.0, 1, {0}},
        LookupCase{"smoothing_off_splits", false, 5, 31, 0.0, 0, {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// --- monotone constraints ---------------------------------------------------------------------

// Cells of three 2-code features, [f0 * 4 + f1 * 2 + f2]: a target and a row count each. The root
// splits feature 0 (constrained +1; sides 2.857 and 7.273), so its left child's values are
// bounded above by their midpoint 5.065. There feature 1 has the larger plain gain (1651 against
// 1403), but its left side's value lies above the bound: at the clamped values feature 2 gains
// more (1248 against 1241). Under a bound 0.2 higher, feature 1 would win again (1279 against
// 1274). Checked before the order hold, which would repair the values a wrong bound leaves.
// With fold copies dealt evenly over the cells, the fold score takes the same clamped values.
struct BoundCell {
  double target;
  int rows;
};
constexpr BoundCell kBoundCells[8] = {{4, 20},  {-5, 40}, {9, 40}, {12, 5},
                                      {2, 5},   {11, 40}, {-5, 5}, {-5, 5}};

class LeafwiseBounds : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PlainAndFolds, LeafwiseBounds, ::testing::Bool());

TEST_P(LeafwiseBounds, ChildSearchesTakeTheClampedGainUnderTheirBounds) {
  const bool folds = GetParam();
  std::vector<Column> cols(3, Column{{}, 2});
  std::vector<double> grad;
  for (uint16_t cell = 0; cell < 8; ++cell) {
    for (int r = 0; r < kBoundCells[cell].rows; ++r) {
      for (uint16_t f = 0; f < 3; ++f) cols[f].codes.push_back((cell >> (2 - f)) & 1);
      grad.push_back(-kBoundCells[cell].target);
    }
  }
  const BinnedData b = make_binned(cols);
  const std::vector<double> hess(grad.size(), 1.0);
  testing_grow::EqualFoldCopies copies;
  testing_grow::deal_equal_copies(grad, hess, 5, copies);
  LeafwiseSettings s;
  s.lambda = 0.0;
  s.max_depth = 2;
  s.max_leaves = 4;
  s.min_child_weight = 1.0;
  if (folds) s.folds = copies.inputs();
  const DecisionTree free = grow(b, grad, hess, s);
  ASSERT_EQ(free.split_features[0], 0u);
  ASSERT_EQ(free.split_features[1], 1u);
  const std::vector<int8_t> monotone = {1, 0, 0};
  s.monotone = monotone;
  const DecisionTree held = grow(b, grad, hess, s);
  EXPECT_EQ(held.split_features[0], 0u);
  EXPECT_EQ(held.split_features[1], 2u);
}

TEST(Leafwise, ShortFeatureMaskIsABrokenInvariant) {
  const auto b = make_binned({{{0, 1}, 2}, {{0, 1}, 2}});
  DecisionTree t;
  EXPECT_ANY_THROW(grow_tree_leafwise(t, b, std::vector<double>{1, -1},
                                      std::vector<double>{1, 1}, iota_rows(2),
                                      std::vector<bool>{true}, LeafwiseSettings{}));
}

struct CapacityCase {
  uint64_t budget;
  std::size_t rows, nodes, heap;
};

class LeafwiseCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(LeafwiseCapacity, CappedWithoutOverflow) {
  const CapacityCase& c = GetParam();
  EXPECT_EQ(leafwise_node_capacity(c.budget, c.rows), c.nodes);
  EXPECT_EQ(leafwise_heap_capacity(c.budget, c.rows), c.heap);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeafwiseCapacity,
                         ::testing::Values(CapacityCase{31, 1000, 64, 31},
                                           CapacityCase{31, 10, 21, 10},
                                           CapacityCase{~uint64_t{0}, 1000, 2001, 1000},
                                           CapacityCase{uint64_t{1} << 63, 1 << 20, 65536, 65536},
                                           CapacityCase{0, 1000, 2, 0}));

}  // namespace
}  // namespace varnolt
