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

}  // namespace
}  // namespace varnolt
