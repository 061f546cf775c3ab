// Adding trees to margins: serial and chunked paths give the same bits, general paths for trees
// with tables, recorded leaf ids and margin nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/coded_row.hpp"
#include "tree/leaf_value.hpp"
#include "tree/margins.hpp"
#include "tree/routing.hpp"
#include "tree_builder.hpp"

namespace varnolt {
namespace {

using namespace testing_trees;
// Quiet NaN stands for missing values, both in the random matrices and as the "never written"
// marker in the settled-range test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Draws n*w values row by row, about one in thirteen missing, and bins them into 32 bins. The
// generator is seeded and used in a fixed order, so every seed gives the same matrix.
BinnedData random_matrix(std::size_t n, std::size_t w, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  std::vector<double> rows(n * w);
  for (double& v : rows) v = (gen() % 13 == 0) ? kNaN : nd(gen);
  return build_binned_data(rows, n, w, 32, {}, 0);
}

// The margins start nonzero and varied (row 100 starts at 0.001 x 3 = 0.003), so each path must
// add to the existing output rather than overwrite it.
std::vector<double> start_margins(std::size_t n) {
  std::vector<double> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = 0.001 * static_cast<double>(i % 97);
  return m;
}

class MarginThresholds : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MarginThresholds, SerialAndChunkedAgreeWithNaiveLoopOnAnyThreadCount) {
  const std::size_t n = GetParam();
  const BinnedData b = random_matrix(n, 4, 9);
  std::mt19937 gen(4);
  const DecisionTree t = random_tree(gen, 5, 4, 32, {});
  std::vector<double> naive = start_margins(n);
  // The reference is leaf value x 0.1 + old margin, in this order. EXPECT_EQ then demands the same
  // rounding from every path, not just close values.
  for (std::size_t r = 0; r < n; ++r) naive[r] = leaf_value(t, b, r) * 0.1 + naive[r];
  for (std::size_t threads : {1, 3, 8}) {
    std::vector<double> out = start_margins(n);
    with_pool(threads, [&] { add_tree_to_predictions(t, b, out, 0.1); });
    EXPECT_EQ(out, naive) << threads << " threads";
    // Only even rows get a recorded leaf id. Odd rows keep -1, and the id path must still produce
    // the naive result for them.
    std::vector<int32_t> ids(n, -1);
    for (std::size_t r = 0; r < n; r += 2) ids[r] = static_cast<int32_t>(leaf_index(t, b, r));
    std::vector<double> from_ids = start_margins(n);
    with_pool(threads, [&] { add_tree_from_leaf_ids(t, b, ids, from_ids, 0.1); });
    EXPECT_EQ(from_ids, naive) << threads << " threads";
    std::vector<double> coded = start_margins(n);
    with_pool(threads, [&] { add_tree_to_predictions_bin_rows(t, b.bin_indices, n, coded, 0.1); });
    EXPECT_EQ(coded, naive) << threads << " threads";
  }
}

// The sizes sit on and just below 4096 and 8192, with 0 and 1 as edge cases. Each path is checked
// across these boundaries on every thread count.
INSTANTIATE_TEST_SUITE_P(AroundTheThresholds, MarginThresholds,
                         ::testing::Values(0, 1, 4095, 4096, 8191, 8192, 20000));

// The settled ranges of an update cover every row once, each after its output is final, on any
// thread count, on the leaf-id path and on the routed fallback (ids of the wrong length).
class SettledRanges : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(SettledRanges, EveryRowOnceAfterItsOutputIsFinal) {
  const auto [n, ids_fit] = GetParam();
  const BinnedData b = random_matrix(n, 4, 5);
  std::mt19937 gen(6);
  const DecisionTree t = random_tree(gen, 4, 4, 32, {});
  // With ids_fit false the id vector has n + 1 entries, so the update must route every row instead
  // of reading ids.
  std::vector<int32_t> ids(ids_fit ? n : n + 1, -1);
  for (std::size_t r = 0; r < n; r += 3) ids[r] = static_cast<int32_t>(leaf_index(t, b, r));
  for (std::size_t threads : {1, 8}) {
    std::vector<double> out = start_margins(n);
    std::vector<double> seen(n, kNaN);
    std::vector<int> times(n, 0);
    // Copies each row's output at the moment its range is reported and counts the reports.
    // Matching the final output shows the row was already final, and a count of 1 shows no range
    // repeats or overlaps.
    const SettledRows settled = [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        seen[r] = out[r];
        ++times[r];
      }
    };
    with_pool(threads, [&] { add_tree_from_leaf_ids(t, b, ids, out, 0.1, &settled); });
    EXPECT_EQ(seen, out) << threads << " threads";
    EXPECT_EQ(times, std::vector<int>(n, 1)) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SettledRanges,
                         ::testing::Combine(::testing::Values(100, 20000), ::testing::Bool()));

TEST(Margins, ChunkSizes) {
  // 20000 rows over 8 threads gives 2500 per chunk. 5000 / 8 = 625 is raised to the 1024 floor,
  // and 10000 / 8 = 1250 to 2048.
  EXPECT_EQ(margin_chunk_size(20000, 8, 1024), 2500u);
  EXPECT_EQ(margin_chunk_size(5000, 8, 1024), 1024u);
  EXPECT_EQ(margin_chunk_size(10000, 8, 2048), 2048u);
}

TEST(Margins, TreeWithALookupTakesTheGeneralPath) {
  const BinnedData b = build_binned_data(std::vector<double>{1, 2, 3, 4}, 4, 1, 4, {}, 0);
  DecisionTree t = stump(0, 0, 1.0, 2.0);  // codes 0, 0, 1, 2: rows 2 and 3 reach the table
  CatLookup lk;
  lk.feature = 0;
  lk.is_numeric = true;
  lk.n_coarse_bins = 1;
  lk.bin_values = {40.0};
  // The table sits on node 2, the right leaf. With one coarse bin, rows 2 and 3 both take 40
  // instead of the leaf's 2.0.
  t.cat_lookups[2] = lk;
  std::vector<double> out(4, 0.0);
  add_tree_to_predictions(t, b, out, 1.0);
  EXPECT_EQ(out, (std::vector<double>{1.0, 1.0, 40.0, 40.0}));
  // Leaf ids are ignored for such a tree: every row is routed.
  std::vector<double> from_ids(4, 0.0);
  add_tree_from_leaf_ids(t, b, std::vector<int32_t>{1, 1, 1, 1}, from_ids, 1.0);
  EXPECT_EQ(from_ids, out);
}

TEST(Margins, LeafIdsOfTheWrongLengthAreIgnoredAndBadIdsFail) {
  const BinnedData b = build_binned_data(std::vector<double>(12, 1.0), 12, 1, 4, {}, 0);
  const DecisionTree t = stump(0, 5, 1.0, 2.0);
  std::vector<double> out(12, 0.0);
  // All values are 1.0, so every row goes left and gets 1.0. Had the ten ids of 2 been used, rows
  // would have got 2.0.
  add_tree_from_leaf_ids(t, b, std::vector<int32_t>(10, 2), out, 1.0);
  EXPECT_EQ(out, std::vector<double>(12, 1.0));
  std::vector<int32_t> bad(12, 1);
  // A three-node stump has nodes 0 to 2, so id 3 names no node and must raise InternalFailure.
  bad[5] = 3;
  EXPECT_THROW(add_tree_from_leaf_ids(t, b, bad, out, 1.0), InternalFailure);
}

TEST(Margins, MarginTreeRoutesByTheOutputBeforeTheUpdate) {
  DecisionTree t = stump(kMarginFeature, 0, 1.0, 2.0, true);
  t.oblique_thresholds[0] = 0.5f;
  const std::vector<uint16_t> codes = {0, 0, 0, 0};
  std::vector<double> out = {0.4, 0.6, kNaN, 0.5};
  // Split on the margin itself at 0.5: 0.4 goes left (10.4), 0.6 goes right (20.6), and 0.5 goes
  // left because the test is <=.
  add_margin_tree_bin_rows(t, codes, 4, out, 10.0);
  EXPECT_DOUBLE_EQ(out[0], 10.4);
  EXPECT_DOUBLE_EQ(out[1], 20.6);
  EXPECT_TRUE(std::isnan(out[2]));  // NaN + value stays NaN; the row went left by the rule
  EXPECT_DOUBLE_EQ(out[3], 10.5);
  std::vector<double> large(5000, 0.4);
  std::vector<uint16_t> zeros(5000, 0);
  // Every row starts at 0.4 and goes left. A chunk that routed by an already-updated margin (1.4 >
  // 0.5) would not change the result here, because each row reads only its own pre-update value.
  with_pool(4, [&] { add_margin_tree_bin_rows(t, zeros, 5000, large, 1.0); });
  EXPECT_EQ(large, std::vector<double>(5000, 1.4));
}

TEST(Margins, MoreOutputsThanRowsIsInternalFailure) {
  const BinnedData b = build_binned_data(std::vector<double>{1, 2}, 2, 1, 4, {}, 0);
  std::vector<double> out(3, 0.0);
  // Three outputs for two rows must raise InternalFailure on both the binned-data path and the
  // raw-codes path.
  EXPECT_THROW(add_tree_to_predictions(stump(0, 0, 1, 2), b, out, 1.0), InternalFailure);
  EXPECT_THROW(add_tree_to_predictions_bin_rows(stump(0, 0, 1, 2), b.bin_indices, 2, out, 1.0),
               InternalFailure);
}

}  // namespace
}  // namespace varnolt
