// options_scope_test.cpp: a model whose stored options lie outside the constructor's ranges (as a
// model file may hold them) trains with the clamped values and keeps its stored values.
#include <gtest/gtest.h>

#include <cmath>

#include "boost/clamped_options.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

TEST(ClampedOptionsScope, ClampsDuringTheRunAndRestoresAfter) {
  VarnoltModel model;
  model.fold_ordered = 1000;            // would overflow an 8-bit fold index
  model.n_trees_per_round = 0;          // would divide by zero in the round scale
  model.dart_rate = 5.0;
  model.rank_pair_temperature = 0.0;
  model.main_effect_depth = 0;
  model.soft_predict_bandwidth = 99.0;  // a result of training: never touched
  model.learning_rate = -2.0;           // no rule: stays
  {
    ClampedOptionsScope scope(model);
    EXPECT_EQ(model.fold_ordered, 16u);
    EXPECT_EQ(model.n_trees_per_round, 1u);
    EXPECT_EQ(model.dart_rate, 0.9);
    EXPECT_EQ(model.rank_pair_temperature, 0.05);
    EXPECT_EQ(model.main_effect_depth, 1u);
    EXPECT_EQ(model.soft_predict_bandwidth, 99.0);
    EXPECT_EQ(model.learning_rate, -2.0);
    model.soft_predict_bandwidth = 0.5;  // written by the run
  }
  EXPECT_EQ(model.fold_ordered, 1000u);
  EXPECT_EQ(model.n_trees_per_round, 0u);
  EXPECT_EQ(model.dart_rate, 5.0);
  EXPECT_EQ(model.rank_pair_temperature, 0.0);
  EXPECT_EQ(model.main_effect_depth, 0u);
  EXPECT_EQ(model.soft_predict_bandwidth, 0.5);
}

TEST(ClampedOptionsScope, InRangeAndNanClampValuesAreUntouched) {
  VarnoltModel model;
  model.dart_rate = std::nan("");  // a clamp lets NaN through
  const VarnoltModel before = model;
  {
    ClampedOptionsScope scope(model);
    EXPECT_TRUE(std::isnan(model.dart_rate));
    EXPECT_EQ(model.fold_ordered, before.fold_ordered);
  }
  EXPECT_TRUE(std::isnan(model.dart_rate));
}

}  // namespace
}  // namespace varnolt
