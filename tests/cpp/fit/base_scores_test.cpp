// base_scores_test.cpp: start margins per task, with sample and class weights.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fit/base_scores.hpp"

namespace varnolt {
namespace {

// NaN stands for invalid sample and class weights and for a missing label.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `weights` left empty means unweighted. `class_weights` is indexed by class. `expected` is the
// base_score within 1e-12.
struct BaseCase {
  std::string name;
  std::string task;
  std::vector<double> y;
  std::optional<std::vector<double>> weights;
  std::vector<double> class_weights;
  double expected;
};

class BaseScoreTest : public ::testing::TestWithParam<BaseCase> {};

// Class scores are preloaded, so every single-output task must be seen clearing them.
TEST_P(BaseScoreTest, SingleOutput) {
  const BaseCase& c = GetParam();
  VarnoltModel model;
  model.task = c.task;
  model.class_weights = c.class_weights;
  model.class_base_scores = {1.0, 2.0};  // a previous multiclass fit's scores must go
  // The span views the vector held in the test parameter, which outlives the call.
  std::optional<std::span<const double>> w;
  if (c.weights) w = std::span<const double>(*c.weights);
  compute_base_scores(model, c.y, c.y.size(), w);
  EXPECT_NEAR(model.base_score, c.expected, 1e-12);
  EXPECT_TRUE(model.class_base_scores.empty());
}

// Only positive, finite weights count: {1,0,-1,NaN} keeps row 0, so the mean is 1. All-zero
// weights fall back to the plain mean. Binary gives the logit of the positive rate: 3/4 gives log
// 3. Class weights {3,1} give 3 against 3, which is 0. Invalid class weights are ignored. An
// all-positive rate is clamped to 0.999999. A Poisson mean of 0 is clamped to 1e-6 before the log.
INSTANTIATE_TEST_SUITE_P(
    Tasks, BaseScoreTest,
    ::testing::Values(
        BaseCase{"regression_mean", "regression", {1, 2, 3, 4}, std::nullopt, {}, 2.5},
        BaseCase{"only_valid_weights", "regression", {1, 2, 3, 4},
                 std::vector<double>{1, 0, -1, kNaN}, {}, 1.0},
        BaseCase{"zero_weights_plain_mean", "regression", {1, 2, 3, 4},
                 std::vector<double>{0, 0, 0, 0}, {}, 2.5},
        BaseCase{"binary_rate", "binary", {0, 1, 1, 1}, std::nullopt, {}, std::log(3.0)},
        BaseCase{"binary_class_weights", "binary", {0, 1, 1, 1}, std::nullopt, {3.0, 1.0}, 0.0},
        BaseCase{"binary_invalid_class_weights", "binary", {0, 1, 1, 1}, std::nullopt,
                 {-1.0, kNaN}, std::log(3.0)},
        BaseCase{"binary_weighted_class_weights", "binary", {0, 1, 1, 1},
                 std::vector<double>{2, 1, 0, 1}, {1.0, 1.0}, 0.0},
        BaseCase{"binary_all_positive", "binary", {1, 1, 1}, std::nullopt, {},
                 std::log(0.999999 / (1 - 0.999999))},
        BaseCase{"poisson_zeros", "poisson", {0, 0, 0}, std::nullopt, {}, std::log(1e-6)},
        BaseCase{"poisson_mean", "poisson", {1, 2, 3}, std::nullopt, {}, std::log(2.0)}),
    [](const auto& tc) { return tc.param.name; });

// Labels 0,0,2 give counts 2,0,1. Adding one to each over 3 rows plus 3 classes gives 3/6, 1/6,
// 2/6. Their logs are centred so the three scores sum to zero.
TEST(BaseScore, MulticlassSmoothedFrequenciesCentred) {
  VarnoltModel model;
  model.task = "multiclass";
  model.base_score = 0.25;
  const std::vector<double> y{0, 0, 2};
  const std::vector<double> w{5, 5, 5};  // weights are not used by the class scores
  compute_base_scores(model, y, 3, std::span<const double>(w));
  ASSERT_EQ(model.class_base_scores.size(), 3u);
  const double v0 = std::log(3.0 / 6), v1 = std::log(1.0 / 6), v2 = std::log(2.0 / 6);
  const double mean = (v0 + v1 + v2) / 3;
  EXPECT_NEAR(model.class_base_scores[0], v0 - mean, 1e-12);
  EXPECT_NEAR(model.class_base_scores[1], v1 - mean, 1e-12);
  EXPECT_NEAR(model.class_base_scores[2], v2 - mean, 1e-12);
  // The multiclass path leaves the single-output score untouched.
  EXPECT_EQ(model.base_score, 0.25);
}

// The rank task changes neither score.
TEST(BaseScore, RankKeepsEverything) {
  VarnoltModel model;
  model.task = "rank";
  model.base_score = 0.7;
  model.class_base_scores = {0.1};
  compute_base_scores(model, std::vector<double>{1, 2, 3}, 3, std::nullopt);
  EXPECT_EQ(model.base_score, 0.7);
  EXPECT_EQ(model.class_base_scores, std::vector<double>{0.1});
}

// A NaN label is not filtered out; it carries through to a NaN score.
TEST(BaseScore, NanLabelGivesNanBinaryScore) {
  VarnoltModel model;
  model.task = "binary";
  compute_base_scores(model, std::vector<double>{kNaN, 1.0}, 2, std::nullopt);
  EXPECT_TRUE(std::isnan(model.base_score));
}

}  // namespace
}  // namespace varnolt
