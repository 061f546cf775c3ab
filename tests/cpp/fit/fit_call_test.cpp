// fit_call_test.cpp: class count of the length checks, pool size of a fit, raw input width, the
// environment snapshot of a fit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fit/fit_call.hpp"
#include "fit/fit_environment.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct ClassCase {
  std::string task;
  std::vector<double> y;
  uint64_t k;
};

class LengthCheckClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(LengthCheckClasses, K) {
  VarnoltModel model;
  model.task = GetParam().task;
  EXPECT_EQ(length_check_class_count(model, GetParam().y), GetParam().k);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, LengthCheckClasses,
    ::testing::Values(ClassCase{"regression", {0, 5, 9}, 1}, ClassCase{"multiclass", {0, 1, 2}, 3},
                      ClassCase{"multiclass", {0, 1, 2.7}, 3}, ClassCase{"multiclass", {-1, 0}, 1},
                      ClassCase{"multiclass", {}, 1},
                      ClassCase{"multiclass", {std::numeric_limits<double>::quiet_NaN(), 1}, 2},
                      ClassCase{"multiclass", {1e30}, kMax}));

TEST(FitThreads, WorkAndClamp) {
  VarnoltModel model;
  // 1,000 x 10 with 100 rounds and one tree per round: work 1,000,000, so 2 threads.
  const std::vector<double> y(1000, 0.0);
  const uint64_t work = fit_work(model, 100, 1000, 10, y);
  EXPECT_EQ(work, 1'000'000u);
  EXPECT_EQ(fit_thread_count(work, 64), 2u);
  EXPECT_EQ(fit_thread_count(work, 1), 1u);
  EXPECT_EQ(fit_thread_count(0, 8), 1u);
  EXPECT_EQ(fit_thread_count(kMax, 8), 8u);
  EXPECT_EQ(fit_thread_count(kMax, 0), 1u);
  // Zero rounds count as one; a saturated product stays at the top.
  EXPECT_EQ(fit_work(model, 0, 1000, 10, y), 10'000u);
  EXPECT_EQ(fit_work(model, kMax, 1000, 10, y), kMax);
  model.n_trees_per_round = 3;
  EXPECT_EQ(fit_work(model, 1, 1000, 10, y), 30'000u);
}

TEST(FitThreads, MulticlassCountsFiniteClasses) {
  VarnoltModel model;
  model.task = "multiclass";
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(fit_work(model, 1, 10, 1, std::vector<double>{0, 2, inf}), 30u);
  EXPECT_EQ(fit_work(model, 1, 10, 1, std::vector<double>{inf, -inf}), 10u);
}

TEST(RawInputWidth, UntrainedAndPlain) {
  VarnoltModel model;
  EXPECT_EQ(model_raw_input_width(model), 0u);
  model.binned.emplace();
  model.n_features = model.binned->n_features = 7;
  EXPECT_EQ(model_raw_input_width(model), 7u);
}

TEST(RawInputWidth, DerivedAndInteractionColumnsAreNotInput) {
  VarnoltModel model;
  model.binned.emplace();
  // 4 raw columns + 1 product + 1 pair code, then 2 derived features; a score column appended by
  // the loop raises only the bins' own counts, never the record's n_features.
  model.n_features = 8;
  model.binned->n_features = 9;
  model.binned->n_raw_features = 7;
  model.binned->virtual_first_id = 6;
  model.binned->virtual_defs.resize(2);
  model.numeric_interaction_pairs = {{0, 1}};
  model.numeric_interaction_edges = {{0.5}};
  model.categorical_interaction_pairs = {{2, 3}};
  model.categorical_interaction_edges = {{1.0}};
  EXPECT_EQ(model_raw_input_width(model), 4u);
}

// The width is a count: a record claiming 2^40 columns costs nothing to measure, where a row of
// that width would exhaust memory.
TEST(RawInputWidth, HugeCountsAllocateNothing) {
  VarnoltModel model;
  model.binned.emplace();
  model.n_features = model.binned->n_features = uint64_t{1} << 40;
  model.numeric_interaction_pairs = {{0, 1}};
  EXPECT_EQ(model_raw_input_width(model), (uint64_t{1} << 40) - 1);
}

TEST(RawInputWidth, InconsistentRecordIsInternalFailure) {
  VarnoltModel model;
  model.binned.emplace();
  model.n_features = 3;
  model.binned->n_features = 2;
  EXPECT_THROW(model_raw_input_width(model), InternalFailure);
}

TEST(RawInputWidth, EncodingColumnsAreNotInput) {
  // 3 raw columns, one ordered statistic (2 columns), one fold-evidence single (evidence, total,
  // group sum, group maximum) and the residual total.
  VarnoltModel model;
  model.binned.emplace();
  model.n_features = model.binned->n_features = 10;
  model.ordered_ctr_features = {0};
  model.ordered_ctr_maps.emplace_back();
  model.cfe_tuples = {{2}};
  model.cfe_tables.emplace_back();
  model.cfe_prior = {0.5};
  model.cfe_n_out = 1;
  model.cfe_resid_tables.emplace_back();
  EXPECT_EQ(model_raw_input_width(model), 3u);
  // A tuple reading past those columns is no model a fit writes.
  model.cfe_tuples = {{3}};
  EXPECT_THROW(model_raw_input_width(model), InternalFailure);
}

// The fit reads its environment once, through the lookup it is given, on the calling thread.
TEST(FitEnvironment, ReadsEachSwitchByItsRule) {
  const auto with = [](const char* fob, const char* walsh) {
    return [=](const char* name) -> const char* {
      if (std::string(name) == "VNT_DEBUG_FOB") return fob;
      if (std::string(name) == "VARNOLT_LTSO_WALSH") return walsh;
      return nullptr;
    };
  };
  EXPECT_FALSE(read_fit_environment(with(nullptr, nullptr), true).fob_debug);
  EXPECT_TRUE(read_fit_environment(with("", nullptr), true).fob_debug);
  EXPECT_TRUE(read_fit_environment(with("0", nullptr), true).fob_debug);
  EXPECT_FALSE(read_fit_environment(with("\xff", nullptr), true).fob_debug);
  // The search's variables count only for a fit that runs the search.
  EXPECT_FALSE(read_fit_environment(with(nullptr, "off"), true).ltso.walsh);
  EXPECT_TRUE(read_fit_environment(with(nullptr, "off"), false).ltso.walsh);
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
  std::string text;
  try {
    check_fit_labels(model, GetParam().labels, "y");
  } catch (const ValueError& e) {
    text = e.what();
  }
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
  std::string text;
  try {
    check_initial_score_reach(model, GetParam().labels, GetParam().scores, "y", "init_score");
  } catch (const ValueError& e) {
    text = e.what();
  }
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
        // A poisson start's mean is its exponential: finite up to about 709.78.
        StartCase{"PoissonMeanFinite", "poisson", {1, 2}, {709, -1e300}, ""},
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
  std::string text;
  try {
    check_fit_converged(model, {});
  } catch (const ValueError& e) {
    text = e.what();
  }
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
