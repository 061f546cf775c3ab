// goss_out_of_bag_test.cpp: a tree step with GOSS under the out-of-bag blend ranks the rows by
// the gradients at the model's own margins, while the round's gradients come from the blend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "boost/round_setup.hpp"
#include "boost/row_sampling.hpp"
#include "boost/tree_step.hpp"
#include "data/training_binning.hpp"
#include "loop/loop_fixtures.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

// 200 regression rows with label 0, so a row's gradient is its margin. Even rows sit at margins
// near 2 with out-of-bag estimates of 0; odd rows at margins near 0.1 with estimates near 3. With
// 20 trees, every row out of bag for all of them and the last of 100 rounds, the blend trusts
// the estimates almost wholly: the blended gradients rank the rows the other way round.
TEST(GossOutOfBag, TopRowsAreRankedByTheGradientsAtTheModelsOwnMargins) {
  constexpr uint64_t n = 200;
  constexpr uint64_t n_trees = 20;
  std::vector<double> x(n), y(n, 0.0);
  for (uint64_t i = 0; i < n; ++i) x[i] = static_cast<double>(i % 8);
  BinnedData binned = build_binned_data(x, n, 1, 32, {}, 0);
  BoostInputs in;
  in.y = y;
  in.n_rows = n;
  in.n_features = 1;
  in.n_rounds = 100;

  VarnoltModel model;
  model.task = "regression";
  model.base_score = 0.0;
  model.max_depth = 2;
  model.ordered_boost = true;
  model.subsample_rate = 0.5;
  model.goss_top_rate = 0.2;
  model.goss_other_rate = 0.001;  // on, yet no row of the rest is drawn: only the top share
  for (uint64_t t = 0; t < n_trees; ++t) model.trees.push_back(stump_tree());

  BoostRun run(model.seed);
  setup_run(run, model, binned, in);
  ASSERT_TRUE(run.conditioning.oob.has_value());
  OutOfBagState& oob = *run.conditioning.oob;
  std::vector<double> estimate(n);
  for (uint64_t i = 0; i < n; ++i) {
    const double d = 0.001 * static_cast<double>(i);
    const bool even = i % 2 == 0;
    run.margins[i] = even ? 2.0 + d : 0.1 + d;
    estimate[i] = even ? 0.0 : 3.0 + d;
    // Out of bag for every tree (t / j = 1), so the estimate's spread term is 0.
    oob.count[i] = static_cast<uint32_t>(n_trees);
    oob.sum[i] = estimate[i];
    oob.sum_sq[i] = estimate[i] * estimate[i];
    oob.all_sum[i] = estimate[i];
    oob.all_sum_sq[i] = estimate[i] * estimate[i];
  }
  const std::vector<double> own_grad = run.margins;  // margin - label

  // The loop's round steps up to the tree step, as run_rounds calls them.
  const uint64_t round = in.n_rounds - 1;
  start_round(run, model, binned, in, round);
  round_gradients(run, model, binned, in);
  drop_round_trees(run, model, in);
  round_split_gradients(run, model, in);
  choose_round_tree_count(run, model, binned);
  choose_round_features(run, model, binned);
  ASSERT_EQ(run.round_tree_count, 1u);

  // The premise: the round's gradients are the blended ones, and they rank every odd row above
  // every even row, while the own gradients rank every even row above every odd row.
  double even_blend_max = 0.0, odd_blend_min = 1e300, odd_own_max = 0.0, even_own_min = 1e300;
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_DOUBLE_EQ(run.grad[i], oob.blended[i]);
    const double blend = std::fabs(run.grad[i]), own = std::fabs(own_grad[i]);
    if (i % 2 == 0) {
      even_blend_max = std::max(even_blend_max, blend);
      even_own_min = std::min(even_own_min, own);
    } else {
      odd_blend_min = std::min(odd_blend_min, blend);
      odd_own_max = std::max(odd_own_max, own);
    }
  }
  ASSERT_LT(even_blend_max, 0.01);
  ASSERT_GT(odd_blend_min, 2.9);
  ASSERT_GT(even_own_min, odd_own_max);

  // The bag is the step's first draw; the top share is the bag's 20 rows by own gradient.
  Rng replay = run.rng;
  RowList bag = sample_rows(model.subsample_rate, false, replay, n);
  ASSERT_EQ(bag.size(), 100u);
  std::sort(bag.begin(), bag.end(), [&](uint32_t a, uint32_t b) {
    return std::fabs(own_grad[a]) > std::fabs(own_grad[b]);
  });
  std::vector<uint32_t> want_top(bag.begin(), bag.begin() + 20);
  std::sort(want_top.begin(), want_top.end());

  const std::size_t trees_before = model.trees.size();
  run_tree_step(run, model, binned, in);
  ASSERT_EQ(model.trees.size(), trees_before + 1);

  // The tree's rows are the ones the new tree left out of no out-of-bag sum.
  std::vector<uint32_t> drawn;
  for (uint64_t i = 0; i < n; ++i) {
    if (oob.count[i] == n_trees) drawn.push_back(static_cast<uint32_t>(i));
  }
  const auto even_rows = std::count_if(drawn.begin(), drawn.end(),
                                       [](uint32_t r) { return r % 2 == 0; });
  EXPECT_EQ(drawn.size(), 20u);
  EXPECT_EQ(even_rows, 20) << "the top share holds rows ranked by the blended gradients";
  EXPECT_EQ(drawn, want_top);
}

}  // namespace
}  // namespace varnolt
