// sibling_block_test.cpp: when the sibling block snapshot is taken, the elimination, and the
// multipliers of a round's trees on two orthogonal stumps.
#include "boost/sibling_block.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "boost/eval_set.hpp"
#include "boost/round_setup.hpp"
#include "loop_fixtures.hpp"

namespace varnolt {
namespace {

struct SnapshotCase {
  const char* name;
  void (*set)(VarnoltModel&);
  uint64_t round_trees;
  bool expected;
};
class SiblingSnapshotDue : public ::testing::TestWithParam<SnapshotCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, SiblingSnapshotDue,
    ::testing::Values(
        SnapshotCase{"new_model_value_0", [](VarnoltModel& m) { m.sibling_block_correction = 0; },
                     3, false},
        SnapshotCase{"binary", [](VarnoltModel& m) { m.task = "binary"; }, 3, true},
        SnapshotCase{"regression", [](VarnoltModel&) {}, 2, true},
        SnapshotCase{"one_tree_per_round", [](VarnoltModel&) {}, 1, false},
        SnapshotCase{"dart", [](VarnoltModel& m) { m.dart_rate = 0.1; }, 3, false},
        SnapshotCase{"positive_huber", [](VarnoltModel& m) { m.huber_delta = 1.0; }, 3, false},
        SnapshotCase{"automatic_huber", [](VarnoltModel& m) { m.huber_delta = -1.0; }, 3, true},
        SnapshotCase{"poisson", [](VarnoltModel& m) { m.task = "poisson"; }, 3, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(SiblingSnapshotDue, FollowsTaskAndSettings) {
  VarnoltModel model;
  model.task = "regression";
  model.sibling_block_correction = 0.5;
  GetParam().set(model);
  EXPECT_EQ(sibling_snapshot_due(model, GetParam().round_trees), GetParam().expected);
}

TEST(SolvePartialPivoting, SwapsRowsForAZeroPivotAndRejectsSingularSystems) {
  std::vector<double> a{0.0, 2.0, 1.0, 1.0};  // [[0, 2], [1, 1]]
  std::vector<double> b{4.0, 3.0};
  const auto v = solve_partial_pivoting(a, b, 2);
  ASSERT_TRUE(v.has_value());
  EXPECT_DOUBLE_EQ((*v)[0], 1.0);
  EXPECT_DOUBLE_EQ((*v)[1], 2.0);
  std::vector<double> singular{1.0, 2.0, 2.0, 4.0};
  std::vector<double> rhs{1.0, 2.0};
  EXPECT_FALSE(solve_partial_pivoting(singular, rhs, 2).has_value());
  std::vector<double> nan_matrix{std::nan(""), 0.0, 0.0, 1.0};
  EXPECT_FALSE(solve_partial_pivoting(nan_matrix, rhs, 2).has_value());
}

// Four rows; tree 0 splits on feature 0, tree 1 on feature 1, leaves -1 / +1: the outputs
// o0 = (-1, -1, 1, 1) and o1 = (-1, 1, -1, 1) are orthogonal with mean square 1. Labels
// y = c0 o0 + c1 o1 at start margins 0 give the multipliers (c + 0.15) / 1.15 before clamping.
struct Block {
  VarnoltModel model;
  BinnedData binned;
  SiblingSnapshot snapshot;
  std::vector<double> y;
  std::vector<double> margins{9, 9, 9, 9};  // anything but the rebuilt values
  Block(double c0, double c1, double s, std::size_t n_trees = 2, double lr = 1.0,
        double value = 1.0) {
    model.task = "regression";
    model.learning_rate = lr;
    model.sibling_block_correction = s;
    binned.n_rows = 4;
    binned.n_features = 2;
    binned.bin_indices = {0, 0, 1, 1, 0, 1, 0, 1};
    binned.bin_edges = {{0.0, 1.0}, {0.0, 1.0}};
    binned.is_categorical = {false, false};
    for (std::size_t t = 0; t < n_trees; ++t) {
      DecisionTree tree = stump_tree();
      tree.split_features[0] = static_cast<uint32_t>(t);
      tree.values = {0.0, -value, value};
      model.trees.push_back(tree);
      model.dart_tree_weights.push_back(1.0);
    }
    const double o0[4] = {-1, -1, 1, 1};
    const double o1[4] = {-1, 1, -1, 1};
    for (int i = 0; i < 4; ++i) y.push_back(c0 * o0[i] + c1 * o1[i]);
    snapshot.taken = true;
    snapshot.margins.assign(4, 0.0);
  }
  bool correct(OutOfBagState* oob = nullptr) {
    SiblingInputs in;
    in.y = y;
    in.margins = margins;
    in.first_tree = 0;
    in.oob = oob;
    return correct_sibling_block(model, binned, snapshot, in);
  }
  // Out-of-bag sums of the four rows, all zero; tree 0 was fitted on rows 0 and 1 and tree 1's
  // record is absent (not re-weighted).
  OutOfBagState empty_out_of_bag() {
    snapshot.in_sample = {std::vector<uint64_t>{0b0011}, std::nullopt};
    OutOfBagState oob;
    oob.sum.assign(4, 0.0);
    oob.sum_sq.assign(4, 0.0);
    oob.count.assign(4, 0);
    oob.all_sum.assign(4, 0.0);
    oob.all_sum_sq.assign(4, 0.0);
    return oob;
  }
};

struct MultiplierCase {
  const char* name;
  double c0, c1, s;
  double expected0, expected1;  // exact multipliers after clamping and blending
};
class SiblingMultipliers : public ::testing::TestWithParam<MultiplierCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, SiblingMultipliers,
    ::testing::Values(MultiplierCase{"clamped_full", -1.0, 4.0, 1.0, 0.0, 2.5},
                      MultiplierCase{"clamped_half", -1.0, 4.0, 0.5, 0.5, 1.75},
                      MultiplierCase{"above_one_clamps_s", -1.0, 4.0, 2.0, 0.0, 2.5}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(SiblingMultipliers, ClampBlendAndRebuild) {
  const MultiplierCase& c = GetParam();
  Block b(c.c0, c.c1, c.s);
  ASSERT_TRUE(b.correct());
  EXPECT_EQ(b.model.trees[0].values, (std::vector<double>{0.0, -c.expected0, c.expected0}));
  EXPECT_EQ(b.model.trees[1].values, (std::vector<double>{0.0, -c.expected1, c.expected1}));
  const double o0[4] = {-1, -1, 1, 1};
  const double o1[4] = {-1, 1, -1, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(b.margins[i], c.expected0 * o0[i] + c.expected1 * o1[i]);
  }
  // The trees' weights stay.
  EXPECT_EQ(b.model.dart_tree_weights, (std::vector<double>{1.0, 1.0}));
}

TEST(SiblingBlock, MultipliersNearOneLeaveEveryBit) {
  Block b(1.0, 1.0, 1.0);  // v = (1 + 0.15) / 1.15, within 1e-4 of 1
  const std::vector<DecisionTree> before = b.model.trees;
  EXPECT_FALSE(b.correct());
  EXPECT_EQ(b.margins, (std::vector<double>{9, 9, 9, 9}));
  EXPECT_EQ(b.model.trees[0].values, before[0].values);
  EXPECT_EQ(b.model.trees[1].values, before[1].values);
}

TEST(SiblingBlock, OneTreeOrNoSnapshotIsNeverCorrected) {
  Block one(-1.0, 4.0, 1.0, 1);
  EXPECT_FALSE(one.correct());
  EXPECT_EQ(one.margins, (std::vector<double>{9, 9, 9, 9}));
  Block untaken(-1.0, 4.0, 1.0);
  untaken.snapshot.taken = false;
  EXPECT_FALSE(untaken.correct());
}

TEST(SiblingBlock, OutOfBagSumsHoldTheReweightedOutputs) {
  Block b(-1.0, 4.0, 1.0);
  OutOfBagState oob = b.empty_out_of_bag();
  ASSERT_TRUE(b.correct(&oob));
  // Multiplier 0 for tree 0: rows 2 and 3 (outputs 1) lose the output and its square.
  EXPECT_EQ(oob.sum, (std::vector<double>{0.0, 0.0, -1.0, -1.0}));
  EXPECT_EQ(oob.sum_sq, (std::vector<double>{0.0, 0.0, -1.0, -1.0}));
  // Every row's all-tree sums lose tree 0's output, the rows it was fitted on included.
  EXPECT_EQ(oob.all_sum, (std::vector<double>{1.0, 1.0, -1.0, -1.0}));
  EXPECT_EQ(oob.all_sum_sq, (std::vector<double>{-1.0, -1.0, -1.0, -1.0}));
  // A record missing for a tree of the block: no correction.
  Block missing(-1.0, 4.0, 1.0);
  OutOfBagState untouched = missing.empty_out_of_bag();
  missing.snapshot.in_sample = {std::vector<uint64_t>{0b0011}};
  EXPECT_FALSE(missing.correct(&untouched));
}

struct CountCase {
  const char* name;
  std::vector<double> signals;
  uint64_t k;
  uint64_t expected;
};
class SignalTreeCount : public ::testing::TestWithParam<CountCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, SignalTreeCount,
    ::testing::Values(CountCase{"one_informative", {0.0, 5.0, 0.0, 0.0}, 4, 1},
                      CountCase{"eight_equal", std::vector<double>(8, 2.0), 4, 2},
                      CountCase{"capped_by_k", std::vector<double>(200, 1.0), 3, 3},
                      CountCase{"none_positive", {0.0, -1.0}, 4, 1},
                      CountCase{"infinite_skipped",
                                {std::numeric_limits<double>::infinity(), 2.0, 2.0, 2.0, 2.0, 2.0,
                                 2.0, 2.0, 2.0},
                                4,
                                2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(SignalTreeCount, EffectiveFeatureCountSizesTheRound) {
  EXPECT_EQ(signal_tree_count(GetParam().signals, GetParam().k), GetParam().expected);
}

// Outputs of 0.3 x 0.7 and multiplier 0.5 for tree 0: the square term is (0.25 - 1) times the
// squared output, to the last bit (grouping the product the other way changes it).
TEST(SiblingBlock, OutOfBagSquareTermTakesTheSquaredOutput) {
  Block b(-1.0, 4.0, 0.5, 2, 0.3, 0.7);
  OutOfBagState oob = b.empty_out_of_bag();
  ASSERT_TRUE(b.correct(&oob));
  const double o = 0.3 * 0.7;
  const double sq = (0.5 * 0.5 - 1.0) * (o * o);
  ASSERT_NE(sq, ((0.5 * 0.5 - 1.0) * o) * o);  // the fixture tells the two groupings apart
  EXPECT_EQ(oob.sum, (std::vector<double>{0.0, 0.0, -0.5 * o, -0.5 * o}));
  EXPECT_EQ(oob.sum_sq, (std::vector<double>{0.0, 0.0, sq, sq}));
}

// The evaluation rows take v' x learning rate x weight x value, multiplied from the left, to the last
// bit: with learning rate 0.1 and weights 0.3, (1.75 x 0.1) x 0.3 and 1.75 x (0.1 x 0.3) differ in
// the last bit, and so do both rows' sums.
TEST(SiblingBlock, EvaluationMarginsTakeTheMultiplierTimesRateTimesWeightTimesValue) {
  Block b(-1.0, 4.0, 0.5, 2, 0.1, 1.0);
  b.model.dart_tree_weights = {0.3, 0.3};
  EvalSet ev;
  ev.n_rows = 2;
  ev.bins = {0, 1, 1, 0};  // row 0: codes (0, 1), row 1: codes (1, 0)
  b.snapshot.eval_margins = {0.0, 0.0};
  std::vector<double> eval_margins{9, 9};
  SiblingInputs in;
  in.y = b.y;
  in.margins = b.margins;
  in.eval = &ev;
  in.eval_margins = eval_margins;
  ASSERT_TRUE(correct_sibling_block(b.model, b.binned, b.snapshot, in));
  const double v[2] = {0.5, 1.75};  // the clamped and blended multipliers of this block
  const double value[2][2] = {{-1.0, 1.0}, {1.0, -1.0}};  // [row][tree]: code 0 left (-1), else +1
  for (int r = 0; r < 2; ++r) {
    double want = b.snapshot.eval_margins[r];
    double other = want;
    for (int j = 0; j < 2; ++j) {
      want += v[j] * 0.1 * 0.3 * value[r][j];
      other += v[j] * (0.1 * 0.3) * value[r][j];
    }
    EXPECT_EQ(eval_margins[r], want) << r;
    EXPECT_NE(want, other) << r;  // the fixture tells the two groupings apart
  }
}

}  // namespace
}  // namespace varnolt
