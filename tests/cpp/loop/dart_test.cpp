// dart_test.cpp: tree dropout on stored tree outputs: the draws, the new trees' weight, the
// put-back, and margins that stay the weighted sum of the trees.
#include <gtest/gtest.h>

#include <vector>

#include "boost/dart.hpp"
#include "loop/loop_fixtures.hpp"
#include "options/model.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

constexpr uint64_t kSeed = 99;

// A model holding one stump per stored output vector, with the given weights.
struct Ensemble {
  VarnoltModel model;
  DartState state;
  std::vector<double> margins;
  double base = 0.3;

  Ensemble(std::vector<std::vector<double>> outputs, std::vector<double> weights, double rate) {
    model.learning_rate = 0.1;
    model.dart_rate = rate;
    model.dart_tree_weights = weights;
    margins.assign(outputs.empty() ? 4 : outputs[0].size(), base);
    for (std::size_t t = 0; t < outputs.size(); ++t) {
      model.trees.push_back(stump_tree());
      for (std::size_t i = 0; i < margins.size(); ++i) {
        margins[i] += model.learning_rate * weights[t] * outputs[t][i];
      }
    }
    state.tree_predictions = std::move(outputs);
  }

  // A new tree of the round enters as the loop adds it.
  void add_new_tree(std::vector<double> outputs) {
    const double w = state.new_tree_weight;
    for (std::size_t i = 0; i < margins.size(); ++i) {
      margins[i] += model.learning_rate * w * outputs[i];
    }
    model.trees.push_back(stump_tree());
    model.dart_tree_weights.push_back(w);
    state.tree_predictions.push_back(std::move(outputs));
  }

  void expect_margins_are_the_weighted_sum() const {
    for (std::size_t i = 0; i < margins.size(); ++i) {
      double expected = base;
      for (std::size_t t = 0; t < model.trees.size(); ++t) {
        expected += model.learning_rate * model.dart_tree_weights[t] * state.tree_predictions[t][i];
      }
      EXPECT_NEAR(margins[i], expected, 1e-14) << "row " << i;
    }
  }
};

// True when `rng` is exactly `draws` outputs past a fresh stream of the seed.
bool advanced_by(Rng rng, int draws) {
  Rng fresh(kSeed);
  for (int i = 0; i < draws; ++i) fresh.next_u64();
  return rng.next_u64() == fresh.next_u64();
}

TEST(Dart, RateZeroAndAnEmptyEnsembleDrawNothing) {
  Ensemble off({{1, 2, 3, 4}}, {1.0}, 0.0);
  Rng rng(kSeed);
  EXPECT_FALSE(dart_drop(off.state, rng, off.model, off.margins));
  EXPECT_TRUE(advanced_by(rng, 0));
  EXPECT_EQ(off.state.new_tree_weight, 1.0);

  Ensemble empty({}, {}, 0.5);  // round 0: no tree exists yet
  Rng rng0(kSeed);
  EXPECT_FALSE(dart_drop(empty.state, rng0, empty.model, empty.margins));
  EXPECT_TRUE(advanced_by(rng0, 0));
  EXPECT_EQ(empty.state.new_tree_weight, 1.0);
}

TEST(Dart, OneDroppedTreeOfWeightOneSharesHalfWithTheNewTree) {
  Ensemble e({{1, -2, 0.5, 4}}, {1.0}, 1.0);  // every draw is below 1: the tree drops
  Rng rng(kSeed);
  ASSERT_TRUE(dart_drop(e.state, rng, e.model, e.margins));
  EXPECT_TRUE(advanced_by(rng, 1));
  for (const double m : e.margins) EXPECT_NEAR(m, e.base, 1e-15);  // the tree is out
  EXPECT_EQ(e.state.new_tree_weight, 0.5);
  e.add_new_tree({2, 2, -1, 0});
  dart_put_back(e.state, e.model, e.margins);
  EXPECT_EQ(e.model.dart_tree_weights, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(e.state.dropped.empty());
  e.expect_margins_are_the_weighted_sum();
}

TEST(Dart, TwoDroppedTreesWithWeightsOneAndAHalf) {
  // The rate sits between the draws so that exactly the two trees with the smaller draws drop;
  // those two carry the weights 1 and 0.5, the kept one 0.25.
  Rng probe(kSeed);
  const double u[3] = {probe.gen_float(), probe.gen_float(), probe.gen_float()};
  std::size_t big = 0;
  for (std::size_t t = 1; t < 3; ++t) {
    if (u[t] > u[big]) big = t;
  }
  std::vector<std::size_t> small;
  for (std::size_t t = 0; t < 3; ++t) {
    if (t != big) small.push_back(t);
  }
  const double second = u[small[0]] > u[small[1]] ? u[small[0]] : u[small[1]];
  std::vector<double> weights(3, 0.25);
  weights[small[0]] = 1.0;
  weights[small[1]] = 0.5;
  Ensemble e({{1, 0, 0, 2}, {0, 3, -1, 1}, {5, 5, 5, 5}}, weights, (second + u[big]) / 2);

  Rng rng(kSeed);
  ASSERT_TRUE(dart_drop(e.state, rng, e.model, e.margins));
  EXPECT_TRUE(advanced_by(rng, 3));  // one draw per existing tree, dropped or not
  EXPECT_EQ(e.state.dropped, small);
  EXPECT_DOUBLE_EQ(e.state.new_tree_weight, 0.5);  // 1.5 / (1 + 2)
  // Only the kept tree is in the margins while the round grows.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(e.margins[i], e.base + 0.1 * 0.25 * e.state.tree_predictions[big][i], 1e-15);
  }
  e.add_new_tree({1, 1, 1, 1});
  dart_put_back(e.state, e.model, e.margins);
  EXPECT_DOUBLE_EQ(e.model.dart_tree_weights[small[0]], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(e.model.dart_tree_weights[small[1]], 1.0 / 3.0);
  EXPECT_EQ(e.model.dart_tree_weights[big], 0.25);
  EXPECT_EQ(e.model.dart_tree_weights[3], 0.5);
  e.expect_margins_are_the_weighted_sum();
}

TEST(Dart, MarginsStayTheWeightedSumOverManyRounds) {
  Ensemble e({}, {}, 0.6);
  Rng rng(kSeed);
  Rng values(7);
  int rounds_with_drops = 0;
  for (int round = 0; round < 12; ++round) {
    if (dart_drop(e.state, rng, e.model, e.margins)) ++rounds_with_drops;
    // One or two trees per round, all with the round's weight.
    for (int t = 0; t < 1 + round % 2; ++t) {
      std::vector<double> out(4);
      for (double& v : out) v = values.gen_float() * 4.0 - 2.0;
      e.add_new_tree(std::move(out));
    }
    dart_put_back(e.state, e.model, e.margins);
    e.expect_margins_are_the_weighted_sum();
  }
  EXPECT_GT(rounds_with_drops, 3);
  for (const double w : e.model.dart_tree_weights) {
    EXPECT_GT(w, 0.0);
    EXPECT_LE(w, 1.0);
  }
}

// With an evaluation set every tree's evaluation outputs are kept too, on rows of their own: the
// evaluation margins never lose a dropped tree, and each put-back moves its share to the new
// weight from those outputs, so they stay the weighted sum the stored model predicts.
TEST(Dart, EvaluationMarginsFollowTheWeightsFromTheStoredEvaluationOutputs) {
  Ensemble e({}, {}, 0.6);
  std::vector<double> eval_margins(3, -0.4);
  Rng rng(kSeed);
  Rng values(11);
  int rounds_with_drops = 0;
  for (int round = 0; round < 12; ++round) {
    if (dart_drop(e.state, rng, e.model, e.margins)) ++rounds_with_drops;
    std::vector<double> out(4), eval_out(3);
    for (double& v : out) v = values.gen_float() * 4.0 - 2.0;
    for (double& v : eval_out) v = values.gen_float() * 4.0 - 2.0;
    for (std::size_t i = 0; i < eval_out.size(); ++i) {
      eval_margins[i] += e.model.learning_rate * e.state.new_tree_weight * eval_out[i];
    }
    e.state.eval_predictions.push_back(eval_out);
    e.add_new_tree(std::move(out));
    dart_put_back(e.state, e.model, e.margins, eval_margins);
    e.expect_margins_are_the_weighted_sum();
    for (std::size_t i = 0; i < eval_margins.size(); ++i) {
      double expected = -0.4;
      for (std::size_t t = 0; t < e.model.trees.size(); ++t) {
        expected +=
            e.model.learning_rate * e.model.dart_tree_weights[t] * e.state.eval_predictions[t][i];
      }
      EXPECT_NEAR(eval_margins[i], expected, 1e-14) << "round " << round << ", row " << i;
    }
  }
  EXPECT_GT(rounds_with_drops, 3);
}

TEST(Dart, ChunkedUpdateMatchesTheSerialExpression) {
  const std::size_t n = 10'000;  // past the serial limit: chunks of 1,024 on the pool
  std::vector<double> values(n);
  std::vector<double> margins(n);
  Rng rng(3);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = rng.gen_float() - 0.5;
    margins[i] = rng.gen_float();
  }
  std::vector<double> expected = margins;
  for (std::size_t i = 0; i < n; ++i) expected[i] -= 0.037 * values[i];
  add_scaled_values(margins, values, -0.037);
  EXPECT_EQ(margins, expected);
}

// A drop or put-back adds all its trees in one pass over the rows: each row must get the additions
// of one pass per tree in the same order, or the margins (and so the fit) would move bits.
TEST(Dart, OnePassOverSeveralTreesGivesThePerTreePassesBits) {
  for (const std::size_t n : {std::size_t{1000}, std::size_t{10'000}}) {  // serial and chunked
    Rng rng(5);
    std::vector<std::vector<double>> stored(4, std::vector<double>(n));
    for (auto& tree : stored) {
      for (double& v : tree) v = (rng.gen_float() - 0.5) * 1e3;
    }
    std::vector<double> margins(n);
    for (double& m : margins) m = rng.gen_float() * 1e-3;
    const std::vector<std::size_t> trees{0, 2, 3};
    const std::vector<double> scales{0.1, -0.0337, 0.0711};
    std::vector<double> expected = margins;
    for (std::size_t k = 0; k < trees.size(); ++k) {
      add_scaled_values(expected, stored[trees[k]], scales[k]);
    }
    add_scaled_trees(margins, stored, trees, scales);
    EXPECT_EQ(margins, expected) << n << " rows";
  }
}

}  // namespace
}  // namespace varnolt
