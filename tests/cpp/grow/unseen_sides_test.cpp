// The side a grown tree records for unseen categories: its categorical splits' heavier child by
// sample weight, with NaN sent there too where no training row of the split had NaN.
#include "grow/unseen_sides.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../tree/tree_builder.hpp"
#include "data/training_binning.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A root split on feature `f` of a two-feature matrix, leaves 1 (left) and 2 (right); a
// categorical one sends level 0 left.
DecisionTree root_split(uint32_t f, bool categorical, bool missing_left) {
  DecisionTree t = testing_trees::stump(f, 0, -1.0, 1.0, missing_left);
  t.is_cat_split[0] = categorical;
  if (categorical) t.cat_left_masks[0] = {0b001};
  return t;
}

// Column 0 categorical with levels 0, 1, 2 (level 0 goes left: one row; the others right: three
// rows); column 1 numeric. Row 4 has NaN in column 0.
BinnedData matrix() {
  const std::vector<double> rows = {0, 1.0, 1, 2.0, 2, 3.0, 2, 4.0, kNaN, 5.0};
  return build_binned_data(rows, 5, 2, 8, {true, false}, 0);
}

const std::vector<uint32_t> kRowsWithoutNaN = {0, 1, 2, 3};

TEST(UnseenSides, HeavierChildBySampleWeightTakesUnseenAndNaN) {
  const BinnedData b = matrix();
  // By count the right child is heavier; by weight the left.
  DecisionTree t = root_split(0, true, false);
  record_unseen_sides(t, b, kRowsWithoutNaN, std::vector<double>{5.0, 1.0, 1.0, 1.0, 1.0});
  EXPECT_EQ(t.unseen_goes_left, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(t.missing_goes_left[0]);  // no row reaching it had NaN
  // Unit weights: the right child.
  t = root_split(0, true, true);
  record_unseen_sides(t, b, kRowsWithoutNaN, {});
  EXPECT_FALSE(t.unseen_goes_left[0]);
  EXPECT_FALSE(t.missing_goes_left[0]);
  // The grower's record of the rows' leaves gives the same sides; rows it does not place route.
  t = root_split(0, true, false);
  record_unseen_sides(t, b, kRowsWithoutNaN, std::vector<double>{5.0, 1.0, 1.0, 1.0, 1.0},
                      std::vector<int32_t>{1, -1, 2, 2, -1});
  EXPECT_TRUE(t.unseen_goes_left[0]);
  // A tie goes left.
  t = root_split(0, true, false);
  record_unseen_sides(t, b, kRowsWithoutNaN, std::vector<double>{3.0, 1.0, 1.0, 1.0, 1.0});
  EXPECT_TRUE(t.unseen_goes_left[0]);
}

TEST(UnseenSides, NaNKeepsTheLearnedSideWhereTrainingRowsHadIt) {
  const BinnedData b = matrix();
  DecisionTree t = root_split(0, true, true);
  const std::vector<uint32_t> rows = {0, 1, 2, 3, 4};
  record_unseen_sides(t, b, rows, {});
  EXPECT_FALSE(t.unseen_goes_left[0]);  // 1 row left, 3 right (the NaN row went left)
  EXPECT_TRUE(t.missing_goes_left[0]);
}

// Every row without their list records what the list 0..n-1 records, NaN row and weights by row.
TEST(UnseenSides, EveryRowRecordsWhatTheListOfEveryRowDoes) {
  const BinnedData b = matrix();
  const std::vector<uint32_t> all = {0, 1, 2, 3, 4};
  const std::vector<std::vector<double>> weights = {
      {}, {5.0, 1.0, 1.0, 1.0, 1.0}, {1.0, 1.0, 1.0, 1.0, 9.0}, {3.0, 1.0, 1.0, 1.0, 0.0}};
  const std::vector<std::vector<int32_t>> leaves = {{}, {1, -1, 2, 2, -1}};
  for (const bool missing_left : {false, true}) {
    for (const auto& w : weights) {
      for (const auto& row_leaf : leaves) {
        DecisionTree want = root_split(0, true, missing_left), got = want;
        record_unseen_sides(want, b, all, w, row_leaf);
        record_unseen_sides(got, b, {}, w, row_leaf, true);
        const std::string where = "missing_left " + std::to_string(missing_left) + ", weights " +
                                  std::to_string(w.size()) + ", leaves " +
                                  std::to_string(row_leaf.size());
        EXPECT_EQ(want.unseen_goes_left, got.unseen_goes_left) << where;
        EXPECT_EQ(want.missing_goes_left, got.missing_goes_left) << where;
      }
    }
  }
}

TEST(UnseenSides, TreesWithoutCategoricalSplitsRecordNothing) {
  const BinnedData b = matrix();
  DecisionTree t = root_split(1, false, false);
  record_unseen_sides(t, b, kRowsWithoutNaN, {});
  EXPECT_TRUE(t.unseen_goes_left.empty());
  EXPECT_FALSE(t.missing_goes_left[0]);
  // A categorical split added later starts the record; other nodes keep their code's side.
  record_unseen_side(t, b, 0, 1.0, 2.0, false);
  EXPECT_TRUE(t.unseen_goes_left.empty());
  t.is_cat_split[0] = true;
  t.split_features[0] = 0;
  record_unseen_side(t, b, 0, 2.0, 1.0, false);
  EXPECT_EQ(t.unseen_goes_left, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(t.missing_goes_left[0]);
}

// A level none of the tree's rows held takes the unseen side; held levels keep their mask bits,
// whichever side the unseen code takes and whether the rows come in one list or two.
TEST(UnseenSides, LevelsNoTreeRowHeldTakeTheUnseenSide) {
  const BinnedData b = matrix();
  struct Case {
    std::vector<uint32_t> rows, more_rows;
    bool unseen_left;
    uint64_t mask;  // after the call; level 0 left before it
  };
  const std::vector<Case> cases = {
      {{0, 2}, {}, true, 0b011},      // level 1 absent: joins the unseen side, left
      {{0, 2}, {}, false, 0b001},     // ... or stays right
      {{2, 3}, {}, true, 0b011},      // level 0 absent too: left either way
      {{2, 3}, {}, false, 0b000},     // level 0 absent: right with the unseen code
      {{0}, {1, 2}, true, 0b001},     // the second list counts as held
      {{0, 1, 2, 3}, {}, true, 0b001},  // every level held: nothing moves
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    DecisionTree t = root_split(0, true, false);
    t.unseen_goes_left = {c.unseen_left, false, false};
    send_absent_levels_unseen(t, b, c.rows, c.more_rows);
    ASSERT_FALSE(t.cat_left_masks[0].empty()) << "case " << k;
    EXPECT_EQ(t.cat_left_masks[0][0], c.mask) << "case " << k;
  }
  // A tree that records no unseen side (no categorical split recorded) is left as it is.
  DecisionTree t = root_split(0, true, false);
  send_absent_levels_unseen(t, b, std::vector<uint32_t>{2});
  EXPECT_EQ(t.cat_left_masks[0], (std::vector<uint64_t>{0b001}));
}

}  // namespace
}  // namespace varnolt
