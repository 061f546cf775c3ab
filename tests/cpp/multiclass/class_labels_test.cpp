// class_labels_test.cpp: label classes, the label checks of a multiclass fit, the per-class softmax
// gradients and the evaluation log-loss.
#include "multiclass/class_labels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Labels truncate toward zero, negatives and NaN map to class 0 and +inf saturates to the largest
// uint64; the class count is the largest class plus one, and at least 1, so {0, 2} gives 3 and an
// empty list gives 1.
TEST(ClassOfLabel, SaturatesAndTruncates) {
  EXPECT_EQ(class_of_label(-3.0), 0u);
  EXPECT_EQ(class_of_label(kNaN), 0u);
  EXPECT_EQ(class_of_label(2.9), 2u);
  EXPECT_EQ(class_of_label(kInf), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(multiclass_class_count(std::vector<double>{0, 2}), 3u);
  EXPECT_EQ(multiclass_class_count(std::vector<double>{}), 1u);
  EXPECT_EQ(multiclass_class_count(std::vector<double>{-1, kNaN}), 1u);
}

struct LabelCheckCase {
  const char* name;
  std::vector<double> train, eval;
  // The message must match the thrown ValueError text exactly.
  std::string message;  // empty: accepted
};

class MulticlassLabelChecks : public ::testing::TestWithParam<LabelCheckCase> {};

// FAIL is reached only when the check returns without throwing; any other exception type escapes
// the catch and fails the test as well.
TEST_P(MulticlassLabelChecks, RejectBeforeAnyWork) {
  const LabelCheckCase& c = GetParam();
  if (c.message.empty()) {
    EXPECT_NO_THROW(check_multiclass_labels(c.train, c.eval));
    return;
  }
  try {
    check_multiclass_labels(c.train, c.eval);
    FAIL() << "no ValueError";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// 65535.9 truncates to class 65535, just below the limit, and negatives and NaN count as class 0.
// Eval labels are measured against the training count: {0, 2} gives 3 classes, so eval class 3 is
// refused, and an infinite eval label is reported as the saturated class.
INSTANTIATE_TEST_SUITE_P(
    Table, MulticlassLabelChecks,
    ::testing::Values(
        LabelCheckCase{"Accepted", {0, 1, 65535.9, -4, kNaN}, {65535, 0, kNaN, -1}, ""},
        LabelCheckCase{"LargestClass",
                       {0, 65536},
                       {},
                       "multiclass labels must be class indices below 65536; got 65536"},
        LabelCheckCase{"PositiveInfinity",
                       {1, kInf},
                       {},
                       "multiclass labels must be class indices below 65536; got inf"},
        LabelCheckCase{"HugeFinite",
                       {1e300},
                       {},
                       "multiclass labels must be class indices below 65536; got 1e+300"},
        LabelCheckCase{"EvalClassK",
                       {0, 2},
                       {1, 3},
                       "eval_y holds a label of class 3, but the training labels give only 3 "
                       "classes"},
        LabelCheckCase{"EvalInfinity",
                       {0, 1},
                       {kInf},
                       "eval_y holds a label of class 18446744073709551615, but the training "
                       "labels give only 2 classes"}),
    [](const auto& p) { return std::string(p.param.name); });

// For class k each row gets g = p_k - target and h = p_k (1 - p_k), floored at 1e-16: row 0 has
// p_1 = 0.75 and target 1, so g = -0.25 and h = 0.1875. A NaN probability yields a NaN gradient
// but still the floored hessian.
TEST(ClassGradients, OneHotTargetsAndHessianFloor) {
  // Two rows, K = 2: row 0 class 1, row 1 class 0 with a NaN probability.
  const std::vector<double> probs = {0.25, 0.75, kNaN, kNaN};
  const std::vector<uint64_t> classes = {1, 0};
  std::vector<double> g(2), h(2);
  class_gradients(probs, classes, 2, 1, 0.0, {}, g, h);
  EXPECT_DOUBLE_EQ(g[0], 0.75 - 1.0);
  EXPECT_DOUBLE_EQ(h[0], 0.75 * 0.25);
  EXPECT_TRUE(std::isnan(g[1]));
  EXPECT_EQ(h[1], 1e-16);
  // Probabilities of exactly 0 or 1 give a zero curvature, which the floor replaces.
  const std::vector<double> certain = {0.0, 1.0, 1.0, 0.0};
  class_gradients(certain, classes, 2, 0, 0.0, {}, g, h);
  EXPECT_EQ(h[0], 1e-16);
  EXPECT_EQ(h[1], 1e-16);
}

TEST(ClassGradients, LabelSmoothingAndClassWeights) {
  // K = 4, label_smooth 0.1: the true class targets 0.925, the others 0.025.
  const std::vector<double> probs = {0.4, 0.3, 0.2, 0.1};
  const std::vector<uint64_t> classes = {2};
  std::vector<double> g(1), h(1);
  // The true class targets 1 - smooth + smooth / K = 0.9 + 0.025, every other class smooth / K.
  class_gradients(probs, classes, 4, 2, 0.1, {}, g, h);
  EXPECT_NEAR(g[0], 0.2 - 0.925, 1e-15);
  class_gradients(probs, classes, 4, 0, 0.1, {}, g, h);
  EXPECT_NEAR(g[0], 0.4 - 0.025, 1e-15);
  // Exactly K weights: the weight of the row's class scales both.
  const std::vector<double> weights = {1.0, 1.0, 3.0, 1.0};
  // The row belongs to class 2, whose weight 3 multiplies both g = 0.4 - 0 and h = 0.4 x 0.6.
  class_gradients(probs, classes, 4, 0, 0.0, weights, g, h);
  EXPECT_DOUBLE_EQ(g[0], 3.0 * 0.4);
  EXPECT_DOUBLE_EQ(h[0], 3.0 * 0.4 * 0.6);
  // K - 1 weights are ignored entirely.
  const std::vector<double> short_weights = {1.0, 1.0, 3.0};
  // A weight list of any length other than K leaves the gradient unscaled.
  class_gradients(probs, classes, 4, 0, 0.0, short_weights, g, h);
  EXPECT_DOUBLE_EQ(g[0], 0.4);
}

// The dispersion over every class is that of class_gradients' own values, with smoothing and
// class weights as they give them.
TEST(SoftmaxDispersion, SumsTheClassGradients) {
  const std::vector<double> probs = {0.5, 0.3, 0.2, 0.1, 0.1, 0.8, 0.6, 0.2, 0.2};
  const std::vector<uint64_t> classes = {0, 2, 1};
  for (const double smooth : {0.0, 0.1}) {
    for (const std::vector<double>& weights :
         {std::vector<double>{}, std::vector<double>{1.0, 2.5, 0.5}}) {
      double gg = 0.0, hh = 0.0;
      std::vector<double> g(3), h(3);
      for (uint64_t k = 0; k < 3; ++k) {
        class_gradients(probs, classes, 3, k, smooth, weights, g, h);
        for (std::size_t i = 0; i < 3; ++i) {
          gg += g[i] * g[i];
          hh += h[i];
        }
      }
      // The dispersion is the sum of g^2 over all rows and classes divided by the sum of h.
      EXPECT_NEAR(softmax_dispersion(probs, classes, 3, smooth, weights), gg / hh, 1e-15)
          << smooth << " " << weights.size();
    }
  }
  // Certain and right everywhere: no gradient, and the penalty keeps its unit scale.
  EXPECT_EQ(softmax_dispersion({{1.0, 0.0, 0.0, 1.0}}, {{0, 1}}, 2, 0.0, {}), 1.0);
}

// Each row's loss is the log-sum-exp of its margins minus its true class's margin: row 0, shifted
// by its maximum 2, gives log(e^-1 + 1 + e^-1.5) + 2 - 1.
TEST(MulticlassLogloss, MatchesTheDefinition) {
  const std::vector<double> margins = {1.0, 2.0, 0.5, kNaN, 0.0, -1.0};
  const std::vector<uint64_t> classes = {0, 1};
  const double row0 = std::log(std::exp(-1.0) + 1.0 + std::exp(-1.5)) - (1.0 - 2.0);
  const std::vector<double> first = {1.0, 2.0, 0.5};
  EXPECT_NEAR(multiclass_logloss(first, std::vector<uint64_t>{0}, 3), row0, 1e-14);
  // A NaN margin is ignored for the maximum but poisons its row's sum.
  EXPECT_TRUE(std::isnan(multiclass_logloss(margins, classes, 3)));
  // Zero rows give NaN rather than a loss of zero.
  EXPECT_TRUE(std::isnan(multiclass_logloss({}, {}, 3)));
  // Large margins do not overflow.
  const std::vector<double> big = {1000.0, 999.0};
  // Subtracting the maximum 1000 keeps exp finite: the loss is log(1 + e^-1) + 1000 - 999.
  EXPECT_NEAR(multiclass_logloss(big, std::vector<uint64_t>{1}, 2),
              std::log1p(std::exp(-1.0)) + 1.0, 1e-12);
}

// Values print with six decimals between tab-separated fields; a NaN prints as "NaN", and only the
// prefix is compared because the largest double prints at great length.
TEST(MulticlassProgressLine, Format) {
  EXPECT_EQ(multiclass_progress_line(8, 0.5, 0.25, 30),
            "[8]\tvalid-logloss=0.500000\tbest=0.250000\tbest_trees=30\n");
  EXPECT_EQ(multiclass_progress_line(1, kNaN, 1.7976931348623157e308, 0).substr(0, 27),
            "[1]\tvalid-logloss=NaN\tbest=");
}

}  // namespace
}  // namespace varnolt
