// fit_checks_test.cpp: the refusals of a fit's labels and initial scores, and of a fitted model
// that cannot predict a finite value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fit/fit_checks.hpp"
#include "grow/growing_tree.hpp"
#include "platform/failure.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {
namespace {

// The ValueError text a check raises, empty when it accepts.
template <class Check>
std::string refusal_of(Check&& check) {
  try {
    check();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

struct LabelCase {
  const char* name;
  const char* task;
  std::vector<double> labels;
  const char* refusal;  // empty: accepted
};

class FitLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(FitLabels, RefuseWhatWouldRuinTheFit) {
  VarnoltModel model;
  model.task = GetParam().task;
  const std::string text = refusal_of([&] { check_fit_labels(model, GetParam().labels, "y"); });
  EXPECT_EQ(text, GetParam().refusal);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaNLabel = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Tasks, FitLabels,
    ::testing::Values(
        LabelCase{"RegressionNaN", "regression", {1, 2, kNaNLabel},
                  "y[2] is nan; labels must be finite"},
        LabelCase{"RegressionNegInf", "regression", {-kInf}, "y[0] is -inf; labels must be finite"},
        // A label's square is its loss: past about 1.34e154 it is not finite.
        LabelCase{"RegressionSquareNotFinite", "regression", {-1e300, 0, 7.5},
                  "y[0] is -1e+300; labels must have a finite square"},
        LabelCase{"RegressionSquareFinite", "regression", {-1.3e154, 0, 7.5}, ""},
        LabelCase{"PoissonHugeMeetsTheCapFirst", "poisson", {1e300},
                  "y[0] is 1e+300; poisson labels must be at most 1e+15"},
        LabelCase{"BinaryTwo", "binary", {0, 1, 2}, "y[2] is 2; binary labels must lie in [0, 1]"},
        LabelCase{"BinaryNegative", "binary", {-0.5},
                  "y[0] is -0.5; binary labels must lie in [0, 1]"},
        LabelCase{"BinaryInf", "binary", {kInf}, "y[0] is inf; labels must be finite"},
        LabelCase{"BinaryFractions", "binary", {0, 0.7, 1}, ""},
        LabelCase{"PoissonNegative", "poisson", {3, -1},
                  "y[1] is -1; poisson labels must not be negative"},
        LabelCase{"PoissonNaN", "poisson", {kNaNLabel}, "y[0] is nan; labels must be finite"},
        LabelCase{"PoissonCounts", "poisson", {0, 0.5, 12}, ""},
        // The gradients take a mean of at most 1e15: a label above it is never reached.
        LabelCase{"PoissonAtTheMeanCap", "poisson", {1, 1e15}, ""},
        LabelCase{"PoissonAboveTheMeanCap", "poisson", {1, 1.5e15},
                  "y[1] is 1.5e+15; poisson labels must be at most 1e+15"},
        LabelCase{"RankNaN", "rank", {1, kNaNLabel}, "y[1] is nan; labels must be finite"},
        LabelCase{"RankNegative", "rank", {-3, 4}, "y[0] is -3; rank labels must lie in [0, 1]"},
        LabelCase{"RankAboveOne", "rank", {0.5, 4}, "y[1] is 4; rank labels must lie in [0, 1]"},
        LabelCase{"RankInsideTheRange", "rank", {0, 0.3, 1}, ""},
        // A multiclass label is a class index: NaN, negative or fractional labels would be
        // merged into other classes.
        LabelCase{"MulticlassNaN", "multiclass", {kNaNLabel, 1},
                  "y[0] is nan; multiclass labels must be whole numbers from 0"},
        LabelCase{"MulticlassNegative", "multiclass", {0, 1, -1},
                  "y[2] is -1; multiclass labels must be whole numbers from 0"},
        LabelCase{"MulticlassNegativeZeroIsZero", "multiclass", {-0.0, 1}, ""},
        LabelCase{"MulticlassFraction", "multiclass", {0, 2.5},
                  "y[1] is 2.5; multiclass labels must be whole numbers from 0"},
        LabelCase{"MulticlassInf", "multiclass", {kInf},
                  "y[0] is inf; multiclass labels must be whole numbers from 0"},
        LabelCase{"MulticlassClasses", "multiclass", {0, 1, 2, 70000}, ""}),
    [](const ::testing::TestParamInfo<LabelCase>& param_info) { return param_info.param.name; });

TEST(InitialScores, NonFiniteAreRefusedWithTheirRow) {
  EXPECT_NO_THROW(check_initial_scores(std::vector<double>{-1e300, 0, 3}, "init_score"));
  for (const double bad : {kNaNLabel, kInf, -kInf}) {
    try {
      check_initial_scores(std::vector<double>{0, 1, bad}, "eval_init_score");
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ValueError& e) {
      const std::string v = std::isnan(bad) ? "nan" : bad > 0 ? "inf" : "-inf";
      EXPECT_EQ(std::string(e.what()),
                "eval_init_score[2] is " + v + "; initial scores must be finite");
    }
  }
}

struct StartCase {
  const char* name;
  const char* task;
  std::vector<double> labels, scores;
  const char* refusal;  // empty: accepted
};

class InitialScoreReach : public ::testing::TestWithParam<StartCase> {};

TEST_P(InitialScoreReach, RefuseStartsTheFitCannotTrainFrom) {
  VarnoltModel model;
  model.task = GetParam().task;
  const std::string text = refusal_of([&] {
    check_initial_score_reach(model, GetParam().labels, GetParam().scores, "y", "init_score");
  });
  EXPECT_EQ(text, GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, InitialScoreReach,
    ::testing::Values(
        // The residual is what a regression fit trains on: its square, not the label's or the
        // score's alone, must be finite.
        StartCase{"RegressionResidualSquareFinite", "regression", {0, 1}, {0, -1.3e154}, ""},
        StartCase{"RegressionResidualSquareNotFinite", "regression", {0, 1}, {0, -1.4e154},
                  "init_score[1] is -1.4e+154; its distance from y[1] must have a finite square"},
        StartCase{"RegressionLabelAndScoreApart", "regression", {1e154, 0}, {-1e154, 0},
                  "init_score[0] is -1e+154; its distance from y[0] must have a finite square"},
        StartCase{"RegressionScoreNearItsLabel", "regression", {1e154}, {1e154}, ""},
        // A poisson start's mean is its exponential: finite up to about 709.78, and within the
        // gradients' cap of 1e15 up to about 34.54.
        StartCase{"PoissonMeanAtMostTheCap", "poisson", {1, 2}, {34.538, -1e300}, ""},
        StartCase{"PoissonMeanPastTheCap", "poisson", {1, 2}, {0, 34.54},
                  "init_score[1] is 34.54; poisson initial scores must give a mean of at most "
                  "1e+15"},
        StartCase{"PoissonMeanNotFinite", "poisson", {1, 2}, {0, 710},
                  "init_score[1] is 710; initial scores must give finite predictions"},
        // A binary or rank score is a margin: far starts stay finite probabilities.
        StartCase{"BinaryFarMargin", "binary", {0, 1}, {1e300, -1e300}, ""},
        StartCase{"RankFarMargin", "rank", {0}, {1e300}, ""},
        // A multiclass fit holds a score per row and class, none of them compared with labels.
        StartCase{"MulticlassScoresPerClass", "multiclass", {0, 1}, {1e300, 0, 0, -1e300}, ""}),
    [](const ::testing::TestParamInfo<StartCase>& param_info) { return param_info.param.name; });

// A fit whose leaves and training rows are finite but whose output bound is not (the split-node
// values the pruned walk blends in sum past the doubles) would write a file the load check
// refuses: the fit ends as diverged instead.
TEST(FitConverged, OutputBoundTheLoadCheckHoldsIsChecked) {
  VarnoltModel model;
  model.task = "regression";
  model.learning_rate = 1.0;
  for (int t = 0; t < 2; ++t) {
    DecisionTree& tree = model.trees.emplace_back();
    tree.split_features = {0, kLeafFeature, kLeafFeature};
    tree.split_bins = {0, 0, 0};
    tree.values = {1e308, 0.5, -0.5};
    tree.left_children = {1, 0, 0};
    tree.right_children = {2, 0, 0};
    tree.missing_goes_left = {true, true, true};
  }
  const std::string text = refusal_of([&] { check_fit_converged(model, {}); });
  EXPECT_EQ(text.rfind("the training diverged: the start scores and the trees' weighted values "
                       "reach inf; ",
                       0),
            0u)
      << text;
  model.trees.pop_back();
  EXPECT_NO_THROW(check_fit_converged(model, {}));
}

}  // namespace
}  // namespace varnolt

namespace varnolt {
namespace {

// A fit's counts against a machine that holds a million of the smallest trees: the trees it holds,
// and the rows the passes over them refit.
struct CountCase {
  const char* name;
  const char* task;
  uint64_t n_trees_per_round;
  uint64_t leaf_correction;
  uint64_t n_leaf_splits;
  uint64_t n_refine;
  uint64_t n_rounds;
  bool early_stopping;  // with a patience of 5
  const char* refusal;  // empty: accepted; {floor}, {total} and {memory} stand for the figures
  uint64_t trees = 0;   // the trees a refusal counts
};

// "%.2g", as the refusals give large amounts.
std::string rough(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", v);
  return buf;
}

std::string with_figures(std::string text, uint64_t trees, uint64_t memory) {
  const uint64_t floor = smallest_tree_bytes();
  const auto put = [&](const std::string& key, const std::string& value) {
    const std::size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
  };
  put("{floor}", std::to_string(floor));
  put("{total}", rough(static_cast<double>(trees) * static_cast<double>(floor)));
  put("{memory}", rough(static_cast<double>(memory)));
  return text;
}

class FitCountBounds : public ::testing::TestWithParam<CountCase> {};

TEST_P(FitCountBounds, RefuseWhatCannotBeMet) {
  const CountCase& c = GetParam();
  VarnoltModel model;
  model.task = c.task;
  model.n_trees_per_round = c.n_trees_per_round;
  model.leaf_correction = c.leaf_correction;
  model.n_leaf_splits = c.n_leaf_splits;
  model.n_refine = c.n_refine;
  model.early_stopping_rounds = 5;
  if (std::string(c.name) == "MixingRoundsCountOneTree") model.ncl_lambda = 0.5;
  // Room for a million trees beside what the loop holds for the rows.
  const uint64_t memory = 1000000 * smallest_tree_bytes() + fit_row_bytes(model, 1000, 3, 4);
  const FitCounts counts{.n_rounds = c.n_rounds,
                         .n_rows = 1000,
                         .n_columns = 4,
                         .n_classes = 3,
                         .early_stopping = c.early_stopping,
                         .memory = MemoryBound(MemoryFigure{memory, MemoryLimit::kMachine})};
  EXPECT_EQ(refusal_of([&] { check_fit_counts(model, counts); }),
            with_figures(c.refusal, c.trees, memory));
}

INSTANTIATE_TEST_SUITE_P(
    Counts, FitCountBounds,
    ::testing::Values(
        // A million of the smallest trees fit, one more does not.
        CountCase{"TreesWithinMemory", "regression", 1000, 0, 0, 0, 1000, false, ""},
        CountCase{"TreesPastMemory", "regression", 1001, 0, 0, 0, 1000, false,
                  "n_trees_per_round is 1001; 1000 rounds of 1001 trees hold 1001000 trees of at "
                  "least {floor} bytes each, {total} bytes, more than the {memory} bytes of memory "
                  "this machine had available when the fit began",
                  1001000},
        CountCase{"RoundsWithinMemory", "binary", 1, 0, 0, 0, 1000000, false, ""},
        // (A hundred more: one tree more fits in the room the rows' arrays leave.)
        CountCase{"RoundsPastMemory", "binary", 1, 0, 0, 0, 1000100, false,
                  "n_rounds is 1000100; 1000100 rounds of 1 tree hold 1000100 trees of at least "
                  "{floor} bytes each, {total} bytes, more than the {memory} bytes of memory this "
                  "machine had available when the fit began",
                  1000100},
        // Early stopping may end the fit once its patience has passed: only those rounds count.
        CountCase{"EarlyStoppingBoundsTheRounds", "regression", 1001, 0, 0, 0, 1000, true, ""},
        // A mixing round may keep one of its trees.
        CountCase{"MixingRoundsCountOneTree", "regression", 1001, 0, 0, 0, 1000, false, ""},
        CountCase{"MulticlassCountsEveryClass", "multiclass", 1000, 0, 0, 0, 334, false,
                  "n_trees_per_round is 1000; 334 rounds of 1000 trees for each of 3 classes hold "
                  "1002000 trees of at least {floor} bytes each, {total} bytes, more than the "
                  "{memory} bytes of memory this machine had available when the fit began",
                  1002000},
        CountCase{"MulticlassWithinMemory", "multiclass", 1000, 0, 0, 0, 333, false, ""},
        // 2^44 rows refit: 1000 rows of 100 trees take 175,921,860 passes at most.
        CountCase{"LeafCorrectionWithin", "regression", 1, 175921860, 0, 0, 100, false, ""},
        CountCase{"LeafCorrectionPast", "regression", 1, 175921861, 0, 0, 100, false,
                  "leaf_correction is 175921861; its passes over 100 trees of 1000 rows would "
                  "refit 1.8e+13 rows, more than 2^44 (1.8e+13)"},
        CountCase{"MulticlassIgnoresLeafCorrection", "multiclass", 1, ~uint64_t{0}, 0, 0, 100,
                  false, ""},
        CountCase{"LeafSplitsWithin", "multiclass", 1, 0, 58640620, 0, 100, false, ""},
        CountCase{"LeafSplitsPast", "multiclass", 1, 0, 58640621, 0, 100, false,
                  "n_leaf_splits is 58640621; its passes over 300 trees of 1000 rows would refit "
                  "1.8e+13 rows, more than 2^44 (1.8e+13)"},
        // A pass after the loop walks the rows even without trees.
        CountCase{"RefineWithoutRounds", "regression", 1, 0, 0, 17592186045, 0, false,
                  "n_refine is 17592186045; its passes over 1 trees of 1000 rows would refit "
                  "1.8e+13 rows, more than 2^44 (1.8e+13)"},
        CountCase{"RefineWithoutRoundsWithin", "regression", 1, 0, 0, 17592186044, 0, false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnolt
