// leaf_chain_test.cpp: the order and gates of the leaf post-processing chain on a stump.
#include <gtest/gtest.h>

#include <vector>

#include "leaf/post_chain.hpp"
#include "loop_fixtures.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

DecisionTree stump() { return stump_tree(); }

LeafChainInputs inputs(uint64_t k, uint64_t round, uint64_t n_rounds) {
  LeafChainInputs in;
  in.round_tree_count = k;
  in.round_tree_scale = k >= 2 ? 1.0 / static_cast<double>(k) : 1.0;
  in.round = round;
  in.n_rounds = n_rounds;
  in.round_lambda = 1.0;
  return in;
}

TEST(LeafChain, DefaultsChangeNothingButTheRoundScale) {
  VarnoltModel model;
  BinnedData binned;
  DecisionTree tree = stump();
  LeafChainInputs one = inputs(1, 3, 10);
  EXPECT_EQ(run_serial_leaf_chain(model, tree, binned, one), model.learning_rate);
  EXPECT_EQ(tree.values, stump().values);

  LeafChainInputs three = inputs(3, 3, 10);
  run_serial_leaf_chain(model, tree, binned, three);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(tree.values[i], stump().values[i] / 3.0);
}

TEST(LeafChain, DecayClampAndStepFollowTheirOrder) {
  VarnoltModel model;
  model.lr_decay = 0.5;
  model.max_delta_step = 0.1;
  model.learning_rate = 0.2;
  BinnedData binned;
  const double expected_factor[] = {1.0, 0.75, 0.5};
  const uint64_t rounds[] = {0, 5, 10};
  for (int i = 0; i < 3; ++i) {
    DecisionTree tree = stump();
    tree.values = {0.01, -0.04, 0.06};  // below the clamp after any factor
    LeafChainInputs in = inputs(1, rounds[i], 11);
    in.new_tree_weight = 0.5;
    EXPECT_DOUBLE_EQ(run_serial_leaf_chain(model, tree, binned, in), 0.1);
    EXPECT_DOUBLE_EQ(tree.values[2], 0.06 * expected_factor[i]);
  }
  // The clamp acts after the decay and the round scale: 0.6 / 2 = 0.3 is clamped to 0.1.
  DecisionTree tree = stump();
  LeafChainInputs two = inputs(2, 0, 11);
  run_serial_leaf_chain(model, tree, binned, two);
  EXPECT_EQ(tree.values, (std::vector<double>{0.05, -0.1, 0.1}));
}

TEST(LeafChain, ClassChainClampsBeforeTheRoundScale) {
  VarnoltModel model;
  model.max_delta_step = 0.3;
  DecisionTree tree = stump();
  post_process_class_tree(model, tree, 0, 10, 2, 0.5, 0.0);
  // 0.6 clamped to 0.3, then halved (the single-output chain would give 0.3).
  EXPECT_EQ(tree.values, (std::vector<double>{0.05, -0.15, 0.15}));
  DecisionTree counted = stump();
  model.max_delta_step = 0.0;
  post_process_class_tree(model, counted, 0, 10, 1, 1.0, 4.0);
  EXPECT_DOUBLE_EQ(counted.values[1], -0.4 * 4.0 / 8.0);
  EXPECT_DOUBLE_EQ(counted.values[2], 0.6 * 6.0 / 10.0);
}

}  // namespace
}  // namespace varnolt
