// experts_eligible_test.cpp: the settings gate of the leaf experts, one setting at a time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "leaf/experts_eligible.hpp"

namespace varnolt {
namespace {

// One gate row. name becomes the test-name suffix, change alters a model that starts eligible, and
// is_categorical is the feature mask passed to the gate.
struct GateCase {
  const char* name;
  std::function<void(VarnoltModel&)> change;
  std::vector<bool> is_categorical;
  bool eligible;
};

class ExpertsEligible : public ::testing::TestWithParam<GateCase> {};

// The model starts with admission on and a binary task, so each row tests the effect of its own
// single change.
TEST_P(ExpertsEligible, Gate) {
  const GateCase& c = GetParam();
  VarnoltModel m;
  m.expert_leaf_admission = true;
  m.task = "binary";
  c.change(m);
  EXPECT_EQ(experts_eligible(m, c.is_categorical), c.eligible);
}

// One categorical and one numeric feature, the mask that passes when nothing else blocks.
const std::vector<bool> kMixed = {true, false};

// Only binary and regression tasks pass. Any nonzero cat_lookup_smooth blocks, while 0 does not. A
// mask with no numeric feature, whether empty or all categorical, fails even on the default model.
INSTANTIATE_TEST_SUITE_P(
    Settings, ExpertsEligible,
    ::testing::Values(
        GateCase{"binary", [](VarnoltModel&) {}, kMixed, true},
        GateCase{"regression", [](VarnoltModel& m) { m.task = "regression"; }, kMixed, true},
        GateCase{"poisson", [](VarnoltModel& m) { m.task = "poisson"; }, kMixed, false},
        GateCase{"rank", [](VarnoltModel& m) { m.task = "rank"; }, kMixed, false},
        GateCase{"admission_off", [](VarnoltModel& m) { m.expert_leaf_admission = false; }, kMixed,
                 false},
        GateCase{"two_trees_per_round", [](VarnoltModel& m) { m.n_trees_per_round = 2; }, kMixed,
                 false},
        GateCase{"lookup_smooth", [](VarnoltModel& m) { m.cat_lookup_smooth = 0.5; }, kMixed,
                 false},
        GateCase{"lookup_smooth_zero", [](VarnoltModel& m) { m.cat_lookup_smooth = 0.0; }, kMixed,
                 true},
        GateCase{"prob_avg", [](VarnoltModel& m) { m.prob_avg = true; }, kMixed, false},
        GateCase{"honest", [](VarnoltModel& m) { m.honest = true; }, kMixed, false},
        GateCase{"leaf_linear", [](VarnoltModel& m) { m.leaf_linear = true; }, kMixed, false},
        GateCase{"leaf_quadratic", [](VarnoltModel& m) { m.leaf_quadratic = true; }, kMixed, false},
        GateCase{"ramp", [](VarnoltModel& m) { m.ramp = true; }, kMixed, false},
        GateCase{"leaf_correction", [](VarnoltModel& m) { m.leaf_correction = 1; }, kMixed, false},
        GateCase{"empty_mask", [](VarnoltModel&) {}, {}, false},
        GateCase{"all_categorical", [](VarnoltModel&) {}, {true, true}, false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace varnolt
