// draw_order_test.cpp: the serial tree step takes its random draws from the run's one stream in
// the fixed order (tree dropout first, then row sample or GOSS, column mask, honest shuffle,
// bootstrap weights, tree seed).
// Each case replays the first rounds by hand from a stream keyed like the run's and must rebuild
// the run's trees exactly; swapping any two draws changes the trees.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "boost/boost_loop.hpp"
#include "boost/column_sampling.hpp"
#include "boost/objectives.hpp"
#include "boost/row_sampling.hpp"
#include "data/training_binning.hpp"
#include "grow/depthwise.hpp"
#include "leaf/newton_refit.hpp"
#include "options/model.hpp"
#include "platform/rng.hpp"
#include "tree/margins.hpp"

namespace varnolt {
namespace {

// One named sampling path: the name becomes the test's suffix, and the setter switches that path
// on in the model before the fit.
struct DrawCase {
  const char* name;
  void (*set)(VarnoltModel&);
};

class DrawOrder : public ::testing::TestWithParam<DrawCase> {};

// Copies the model's split-search options into grower settings, together with the seed the replay
// drew for this tree. The replay grows every tree from these, so the drawn seed is the only input
// that changes per tree.
DepthwiseSettings settings_of(const VarnoltModel& m, uint64_t seed) {
  DepthwiseSettings s;
  s.lambda = m.lambda_reg;
  s.l1 = m.l1_reg;
  s.gamma = m.gamma;
  s.max_depth = static_cast<std::size_t>(m.max_depth);
  s.min_child_weight = m.min_child_weight;
  s.colsample_bylevel = m.colsample_bylevel;
  s.seed = seed;
  s.random_strength = m.random_strength;
  s.cat_smooth = m.cat_smooth;
  s.gain_penalty = m.gain_penalty;
  s.leaf_var_shrink = m.leaf_var_shrink;
  s.thermal = m.thermal;
  s.thermal_n_exp = m.thermal_n_exp;
  s.thermal_depth_gamma = m.thermal_depth_gamma;
  return s;
}

TEST_P(DrawOrder, TreesRebuiltFromTheStreamInProgramOrder) {
  const uint64_t n = 600;
  const uint64_t d = 5;
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(n * d);
  std::vector<double> y(n);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t f = 0; f < d; ++f) x[r * d + f] = normal(gen);
    y[r] = x[r * d] - 0.7 * x[r * d + 1] + 0.3 * normal(gen);
  }
  // The replay bins from its own copy, so nothing the fit does to `binned` can reach the rebuilt
  // trees.
  BinnedData binned = build_binned_data(x, n, d, 64, {}, 0);
  BinnedData replay_binned = binned;

  VarnoltModel model;
  model.max_depth = 3;
  model.seed = 1234;
  model.random_strength = 0.5;  // the tree seed reaches the split search
  model.colsample_bylevel = 0.7;
  model.colsample_bytree = 0.6;
  GetParam().set(model);
  // Snapshot taken after the case's setter and before the fit, which fills `model` with its trees;
  // the replay reads only this copy.
  const VarnoltModel options = model;
  const uint64_t rounds = 3;
  fit_boosting(model, binned, y, n, d, rounds, nullptr, x, d, std::nullopt, std::nullopt,
               std::nullopt);
  ASSERT_EQ(model.trees.size(), rounds);

  // The replay: one stream keyed from the seed, used in the documented order.
  Rng rng(options.seed);
  // The replay keeps its own margins from the base score, so each round's gradients match the ones
  // the fit had.
  std::vector<double> margins(n, options.base_score);
  std::vector<double> g(n), h(n);
  for (uint64_t r = 0; r < rounds; ++r) {
    compute_gradients(options, y, margins, g, h);
    RowList rows;
    // GOSS replaces the plain row sample, so a round takes one of these two draws, never both.
    if (options.goss_top_rate > 0.0) {
      rows = goss_sample(options, rng, g, h, n, r, rounds).rows;
    } else {
      rows = sample_rows(options.subsample_rate, options.use_bootstrap, rng, n);
    }
    // The column mask comes after the rows; drawing it first would shift every later draw of the
    // round.
    const FeatureMask mask = sample_tree_columns(options, rng, d, r, 0);
    // Without honest splitting, all sampled rows shape the tree.
    RowList split_rows = rows;
    RowList estimation_rows;
    if (options.honest) {
      std::vector<uint64_t> in_sample;
      // The honest shuffle follows the mask and splits the sampled rows into those that shape the
      // tree and those that estimate its leaves.
      RowSplit split = honest_split(options, rng, rows, n, in_sample);
      split_rows = std::move(split.split_rows);
      estimation_rows = std::move(split.estimation_rows);
    }
    // At temperature 0 no bootstrap weights are drawn, so the stream moves on only when this step
    // runs.
    if (options.bagging_temperature > 0.0) {
      bayesian_bootstrap(rng, options.bagging_temperature, split_rows, g, h);
    }
    // The tree seed is the round's last draw; with random_strength set, it changes the splits.
    const uint64_t seed = rng.next_u64();
    DecisionTree tree;
    grow_tree_depthwise(tree, replay_binned, g, h, split_rows, mask, settings_of(options, seed));
    // Honest leaves are re-estimated on the estimation rows.
    if (options.honest) {
      // Leaves are re-estimated only on the estimation rows, with a refit that draws nothing.
      newton_refit_leaves(tree, replay_binned, g, h, estimation_rows, options.lambda_reg,
                          options.honest_tau, 0.0);
    }
    EXPECT_EQ(tree.split_features, model.trees[r].split_features) << "round " << r;
    EXPECT_EQ(tree.split_bins, model.trees[r].split_bins) << "round " << r;
    EXPECT_EQ(tree.values, model.trees[r].values) << "round " << r;
    // Adds the tree at the learning rate, as the fit does when dropout is off, so the next round's
    // gradients agree.
    add_tree_to_predictions(tree, replay_binned, margins, options.learning_rate);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DrawOrder,
    ::testing::Values(DrawCase{"subsample_bootstrap",
                               [](VarnoltModel& m) {
                                 m.subsample_rate = 0.6;
                                 m.bagging_temperature = 0.7;
                               }},
                      DrawCase{"goss",
                               [](VarnoltModel& m) {
                                 // The GOSS case takes the other branch of the row draw.
                                 m.goss_top_rate = 0.2;
                                 m.goss_other_rate = 0.3;
                               }},
                      DrawCase{"honest_shuffle",
                               [](VarnoltModel& m) {
                                 // The honest case takes both a row sample and a shuffle.
                                 m.subsample_rate = 0.8;
                                 m.honest = true;
                                 m.honest_fraction = 0.3;
                               }}),
    [](const ::testing::TestParamInfo<DrawCase>& i) { return std::string(i.param.name); });

// Tree dropout takes the first draws of a round, one per existing tree, before the row sample; the
// round's tree is grown on gradients recomputed without the dropped trees and carries their share
// of weight.
TEST(DrawOrder, DropoutDrawsComeFirst) {
  const uint64_t n = 500;
  const uint64_t d = 4;
  std::mt19937_64 gen(9);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(n * d);
  std::vector<double> y(n);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t f = 0; f < d; ++f) x[r * d + f] = normal(gen);
    y[r] = x[r * d] + 0.5 * x[r * d + 2] + 0.3 * normal(gen);
  }
  BinnedData binned = build_binned_data(x, n, d, 64, {}, 0);
  BinnedData replay_binned = binned;
  VarnoltModel model;
  model.max_depth = 3;
  model.seed = 4321;
  model.subsample_rate = 0.7;
  // Rate 0.5 over six rounds makes drops likely; the check at the end requires at least one.
  model.dart_rate = 0.5;
  model.learning_rate = 0.3;
  const VarnoltModel options = model;
  const uint64_t rounds = 6;
  fit_boosting(model, binned, y, n, d, rounds, nullptr, x, d, std::nullopt, std::nullopt,
               std::nullopt);
  ASSERT_EQ(model.trees.size(), rounds);

  Rng rng(options.seed);
  std::vector<double> margins(n, options.base_score);
  std::vector<double> g(n), h(n);
  // Each tree's unscaled row outputs and its weight, kept side by side so dropped trees can be
  // taken out and put back.
  std::vector<std::vector<double>> outputs;
  std::vector<double> weights;
  int drops = 0;
  for (uint64_t r = 0; r < rounds; ++r) {
    compute_gradients(options, y, margins, g, h);
    std::vector<std::size_t> dropped;
    // One draw per existing tree, before the row sample; round 0 has no trees and draws nothing.
    for (std::size_t t = 0; t < outputs.size(); ++t) {
      if (rng.gen_float() < options.dart_rate) dropped.push_back(t);
    }
    double new_weight = 1.0;
    if (!dropped.empty()) {
      double sum = 0.0;
      for (const std::size_t t : dropped) {
        sum += weights[t];
        for (uint64_t i = 0; i < n; ++i) {
          margins[i] -= options.learning_rate * weights[t] * outputs[t][i];
        }
      }
      // The gradients are taken again without the dropped trees, and the new tree is grown on
      // these.
      compute_gradients(options, y, margins, g, h);
      // Dropping trees of weights 1 and 0.5 gives 1.5 / 3 = 0.5 for the new tree.
      new_weight = sum / (1.0 + static_cast<double>(dropped.size()));
      drops += static_cast<int>(dropped.size());
    }
    const RowList rows = sample_rows(options.subsample_rate, options.use_bootstrap, rng, n);
    const FeatureMask mask = sample_tree_columns(options, rng, d, r, 0);
    const uint64_t seed = rng.next_u64();
    DecisionTree tree;
    grow_tree_depthwise(tree, replay_binned, g, h, rows, mask, settings_of(options, seed));
    EXPECT_EQ(tree.split_features, model.trees[r].split_features) << "round " << r;
    EXPECT_EQ(tree.split_bins, model.trees[r].split_bins) << "round " << r;
    EXPECT_EQ(tree.values, model.trees[r].values) << "round " << r;
    // The new tree enters the margins at its weight times the learning rate.
    add_tree_to_predictions(tree, replay_binned, margins, options.learning_rate * new_weight);
    std::vector<double> out(n, 0.0);
    // The tree's output at scale 1, kept for later drops.
    add_tree_to_predictions(tree, replay_binned, out, 1.0);
    outputs.push_back(std::move(out));
    weights.push_back(new_weight);
    const double k = static_cast<double>(dropped.size());
    for (const std::size_t t : dropped) {
      // Each dropped weight is scaled by k / (k + 1), so the dropped trees and the new one
      // together keep the dropped sum: for one tree of weight 1, 0.5 + 0.5 = 1.
      weights[t] *= k / (k + 1.0);
      for (uint64_t i = 0; i < n; ++i) {
        // The dropped trees go back into the margins at their reduced weights.
        margins[i] += options.learning_rate * weights[t] * outputs[t][i];
      }
    }
  }
  // Ensures the dropout path ran at least once, not just the draws.
  EXPECT_GT(drops, 0);
  // Exact equality: the fit must reach these weights by the same arithmetic in the same order.
  EXPECT_EQ(model.dart_tree_weights, weights);
}

}  // namespace
}  // namespace varnolt
