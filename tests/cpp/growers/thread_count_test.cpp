// thread_count_test.cpp: every grower gives the same tree on 1 and on 8 threads.
#include <gtest/gtest.h>

#include <vector>

#include "grow/depthwise.hpp"
#include "grow/honest.hpp"
#include "grow/leafwise.hpp"
#include "grow/oblivious.hpp"
#include "growers/grower_fixture.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::M;
using testing_grow::make_binned;

struct Data {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> split_rows, est_rows;
};

// 20,000 rows (enough for the parallel histogram and scan paths), 6 features, two categorical,
// some missing codes; gradients depend on features 0, 1 and 3.
Data make_data() {
  Rng rng(2024);
  const std::size_t n = 20000;
  std::vector<Column> cols;
  for (std::size_t f = 0; f < 6; ++f) {
    const bool cat = f == 1 || f == 4;
    Column c{{}, cat ? 9u : 32u, cat};
    for (std::size_t r = 0; r < n; ++r) {
      const bool missing = rng.gen_float() < 0.03;
      c.codes.push_back(missing ? M : static_cast<uint16_t>(rng.gen_range(0, c.n_codes)));
    }
    cols.push_back(std::move(c));
  }
  Data d{make_binned(cols), {}, {}, {}, {}};
  for (std::size_t r = 0; r < n; ++r) {
    const auto code = [&](std::size_t f) {
      const uint16_t v = cols[f].codes[r];
      return v == M ? 0.0 : static_cast<double>(v);
    };
    const double signal = 0.05 * code(0) + (static_cast<int>(code(1)) % 3 == 0 ? 1.0 : -0.5) +
                          (code(3) > 20 ? 0.7 : 0.0);
    d.grad.push_back(signal + rng.gen_float() - 0.5);
    d.hess.push_back(0.2 + rng.gen_float());
    (rng.gen_float() < 0.6 ? d.split_rows : d.est_rows).push_back(static_cast<uint32_t>(r));
  }
  return d;
}

void expect_same(const DecisionTree& a, const DecisionTree& b) {
  ASSERT_GT(a.split_features.size(), 7u);
  EXPECT_EQ(a.split_features, b.split_features);
  EXPECT_EQ(a.split_bins, b.split_bins);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.cat_left_masks, b.cat_left_masks);
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
  EXPECT_EQ(a.node_h_sum, b.node_h_sum);
}

TEST(GrowerThreads, DepthwiseIsIndependentOfThreadCount) {
  const Data d = make_data();
  DepthwiseSettings s;
  s.max_depth = 5;
  s.colsample_bylevel = 0.8;
  s.random_strength = 0.2;
  s.lookahead_alpha = 0.5;
  s.adaptive = true;
  s.seed = 7;
  const std::vector<bool> mask(6, true);
  DecisionTree one, many;
  with_pool(1, [&] { grow_tree_depthwise(one, d.binned, d.grad, d.hess, d.split_rows, mask, s); });
  with_pool(8, [&] { grow_tree_depthwise(many, d.binned, d.grad, d.hess, d.split_rows, mask, s); });
  expect_same(one, many);
}

TEST(GrowerThreads, HonestIsIndependentOfThreadCount) {
  const Data d = make_data();
  HonestSettings s;
  s.max_depth = 5;
  s.random_strength = 0.2;
  s.seed = 7;
  s.complement_debias_mode = 1;
  const std::vector<bool> mask(6, true);
  DecisionTree one, many;
  with_pool(1, [&] {
    grow_tree_honest(one, d.binned, d.grad, d.hess, d.split_rows, d.est_rows, mask, s);
  });
  with_pool(8, [&] {
    grow_tree_honest(many, d.binned, d.grad, d.hess, d.split_rows, d.est_rows, mask, s);
  });
  expect_same(one, many);
}

// Histogram mode (20,000 rows, 6 features) and direct mode (extra trees) of the best-first grower.
class LeafwiseThreads : public ::testing::TestWithParam<bool> {};

TEST_P(LeafwiseThreads, IsIndependentOfThreadCount) {
  const Data d = make_data();
  LeafwiseSettings s;
  s.max_depth = 8;
  s.max_leaves = 40;
  s.colsample_bylevel = 0.8;
  s.random_strength = 0.2;
  s.trunk1_balanced = true;
  s.extra_trees = GetParam();
  s.seed = 7;
  const std::vector<bool> mask(6, true);
  const std::vector<uint32_t> rows = testing_grow::iota_rows(d.binned.n_rows);
  DecisionTree one, many;
  std::vector<int32_t> leaf_one, leaf_many;
  with_pool(1, [&] {
    grow_tree_leafwise(one, d.binned, d.grad, d.hess, rows, mask, s, &leaf_one);
  });
  with_pool(8, [&] {
    grow_tree_leafwise(many, d.binned, d.grad, d.hess, rows, mask, s, &leaf_many);
  });
  expect_same(one, many);
  EXPECT_EQ(leaf_one, leaf_many);
}

INSTANTIATE_TEST_SUITE_P(HistogramsAndRandomThresholds, LeafwiseThreads, ::testing::Bool());

// 20,000 rows x 6 features reach the oblivious grower's parallel level search; the signal gate
// and the hashed thresholds run through it too.
class ObliviousThreads : public ::testing::TestWithParam<bool> {};

TEST_P(ObliviousThreads, IsIndependentOfThreadCount) {
  Data d = make_data();
  d.binned.signal_gate = 0.5;
  d.binned.split_pessimism = 0.1;
  ObliviousSettings s;
  s.max_depth = 4;
  s.extra_trees = GetParam();
  s.leaf_var_shrink = 0.5;
  s.seed = 7;
  const std::vector<bool> mask(6, true);
  const std::vector<uint32_t> rows = testing_grow::iota_rows(d.binned.n_rows);
  DecisionTree one, many;
  with_pool(1, [&] { grow_tree_oblivious(one, d.binned, d.grad, d.hess, rows, mask, s); });
  with_pool(8, [&] { grow_tree_oblivious(many, d.binned, d.grad, d.hess, rows, mask, s); });
  expect_same(one, many);
}

INSTANTIATE_TEST_SUITE_P(ExhaustiveAndHashed, ObliviousThreads, ::testing::Bool());

}  // namespace
}  // namespace varnolt
