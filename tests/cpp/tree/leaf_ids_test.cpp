// leaf_ids_test.cpp: leaf ids of many training rows (packed lockstep walk, general walk for other
// trees) against the one-row walk, on any thread count.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "data/training_binning.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/routing.hpp"
#include "tree_builder.hpp"

namespace varnolt {
namespace {

using namespace testing_trees;

struct LeafIdCase {
  std::size_t n_rows;
  int depth;
  bool oblique;  // one oblique node: the tree is not packable
};
class LeafIds : public ::testing::TestWithParam<LeafIdCase> {};

TEST_P(LeafIds, MatchTheOneRowWalkOnAnyThreadCount) {
  const LeafIdCase c = GetParam();
  std::mt19937 gen(static_cast<unsigned>(c.n_rows + c.depth));
  std::normal_distribution<double> nd;
  std::vector<double> x(c.n_rows * 4);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = (gen() % 11 == 0) ? std::numeric_limits<double>::quiet_NaN() : nd(gen);
  }
  const BinnedData b = build_binned_data(x, c.n_rows, 4, 32, {}, 0);
  DecisionTree t = random_tree(gen, c.depth, 4, 32, {false, true, false, false});
  if (c.oblique) {
    t.is_oblique_split[0] = true;
    t.oblique_features[0] = 0;
    t.oblique_features[1] = 2;
    t.oblique_weights[0] = 1.0f;
    t.oblique_weights[1] = -0.5f;
    t.oblique_thresholds[0] = 3.0f;
  }
  // A scattered row list with repeats, as a row sample has none but a bootstrap may.
  std::vector<uint32_t> rows;
  for (std::size_t i = 0; i < c.n_rows; ++i) {
    if (gen() % 3 != 0) rows.push_back(static_cast<uint32_t>(gen() % c.n_rows));
  }
  std::vector<uint32_t> expected(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) expected[i] = leaf_index(t, b, rows[i]);
  for (std::size_t threads : {1, 4}) {
    std::vector<uint32_t> out(rows.size(), 0xFFFFFFFF);
    with_pool(threads, [&] { training_leaf_ids(t, b, rows, out); });
    EXPECT_EQ(out, expected) << threads << " threads";
  }
  // Completing recorded ids: every -1 gets its row's leaf, a recorded entry stays as it is (here
  // node 0 on every fifth row, which routing never gives, so a rewrite would show).
  std::vector<int32_t> want(c.n_rows);
  for (std::size_t i = 0; i < c.n_rows; ++i) {
    want[i] = i % 5 == 0 ? 0 : static_cast<int32_t>(leaf_index(t, b, i));
  }
  for (std::size_t threads : {1, 4}) {
    std::vector<int32_t> ids(c.n_rows, -1);
    for (std::size_t i = 0; i < c.n_rows; i += 5) ids[i] = 0;
    for (std::size_t i = 1; i < c.n_rows; i += 7) ids[i] = want[i];
    with_pool(threads, [&] { complete_leaf_ids(t, b, ids); });
    EXPECT_EQ(ids, want) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LeafIds,
                         ::testing::Values(LeafIdCase{50, 3, false}, LeafIdCase{2000, 6, false},
                                           LeafIdCase{9000, 6, false},
                                           LeafIdCase{9000, 17, false},
                                           LeafIdCase{9000, 4, true}));

TEST(LeafIdsChecks, RowBeyondTheMatrixOrShortOutputIsInternalFailure) {
  const std::vector<double> x = {0, 1, 2};
  const BinnedData b = build_binned_data(x, 3, 1, 32, {}, 0);
  const DecisionTree t = stump(0, 0, -1.0, 1.0);
  std::vector<uint32_t> out(1);
  EXPECT_THROW(training_leaf_ids(t, b, std::vector<uint32_t>{3}, out), InternalFailure);
  EXPECT_THROW(training_leaf_ids(t, b, std::vector<uint32_t>{0, 1}, out), InternalFailure);
}

}  // namespace
}  // namespace varnolt
