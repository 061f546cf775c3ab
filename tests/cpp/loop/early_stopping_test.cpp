// early_stopping_test.cpp: best-loss bookkeeping in trees, the exact progress lines and the cut of
// the ensemble at the best tree count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "boost/early_stopping.hpp"
#include "options/model.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

TEST(EarlyStopping, OnlyStrictImprovementResetsAndTreesAreCounted) {
  EarlyStopState s;
  // Three trees per round: the best count moves in steps of three.
  EXPECT_FALSE(record_round_loss(s, 0.5, 3, 3));
  EXPECT_EQ(s.best_tree_count, 3u);
  EXPECT_FALSE(record_round_loss(s, 0.4, 6, 3));
  EXPECT_EQ(s.best_tree_count, 6u);
  EXPECT_FALSE(record_round_loss(s, 0.4, 9, 3));  // equal is no improvement
  EXPECT_FALSE(record_round_loss(s, std::nan(""), 12, 3));
  EXPECT_TRUE(record_round_loss(s, 0.45, 15, 3));  // third round in a row without a lower loss
  EXPECT_EQ(s.best_tree_count, 6u);
  EXPECT_EQ(s.best_loss, 0.4);
}

TEST(EarlyStopping, ZeroPatienceNeverStopsAndNanNeverImproves) {
  EarlyStopState s;
  for (uint64_t r = 0; r < 50; ++r) EXPECT_FALSE(record_round_loss(s, std::nan(""), r + 1, 0));
  EXPECT_EQ(s.best_tree_count, 0u);
  EXPECT_EQ(s.best_loss, std::numeric_limits<double>::max());
}

// A loss that was finite at the start and is not now refuses the fit, whatever early stopping
// would keep; one that never was finite (no rows, 0 / 0) says nothing of the training.
TEST(EarlyStopping, ALossTurnedNonFiniteRefusesTheFit) {
  VarnoltModel model;
  const double inf = std::numeric_limits<double>::infinity();
  for (const double loss : {inf, -inf, std::nan("")}) {
    try {
      refuse_non_finite_loss(model, 0.7, loss, "the validation loss of round 5");
      ADD_FAILURE() << loss;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("the training diverged: the validation loss of round 5 "
                                            "is " + format_fixed6(loss) + "; learning_rate, ",
                                            0),
                0u)
          << e.what();
    }
  }
  EXPECT_NO_THROW(refuse_non_finite_loss(model, 0.7, 1e300, "the training loss"));
  EXPECT_NO_THROW(refuse_non_finite_loss(model, std::nan(""), std::nan(""), "the training loss"));
  EXPECT_NO_THROW(refuse_non_finite_loss(model, inf, inf, "the training loss"));
}

TEST(EarlyStopping, ProgressLinesAreExact) {
  EarlyStopState s;
  s.best_loss = 0.25;
  s.best_tree_count = 12;
  EXPECT_EQ(progress_line(7, 0.3, s), "[7]\tvalid-loss=0.300000\tbest=0.250000\tbest_trees=12\n");
  EXPECT_EQ(early_stop_line(9, 12), "early stopping at round 9, best_trees=12\n");
  EXPECT_EQ(format_fixed6(-1.2345675), "-1.234568");
  EXPECT_EQ(format_fixed6(std::nan("")), "NaN");
  EXPECT_EQ(format_fixed6(INFINITY), "inf");
  // The untouched best loss is the largest double, printed in full.
  EXPECT_EQ(format_fixed6(std::numeric_limits<double>::max()).size(), 309u + 7u);
}

TEST(EarlyStopping, ProgressLineSchedule) {
  // verbose 10: rounds 1, 10, 20, ... (r = 0, 9, 19) plus the stopping round.
  std::vector<uint64_t> printed;
  for (uint64_t r = 0; r < 25; ++r) {
    if (progress_line_due(r, 10, r == 22)) printed.push_back(r);
  }
  EXPECT_EQ(printed, (std::vector<uint64_t>{0, 9, 19, 22}));
  EXPECT_FALSE(progress_line_due(0, 0, true));
  for (uint64_t r = 0; r < 5; ++r) EXPECT_TRUE(progress_line_due(r, 1, false));
}

struct TruncateCase {
  const char* name;
  bool has_eval;
  uint64_t early_stopping_rounds;
  bool keep_all_trees;
  uint64_t best;
  std::size_t in_sample;  // entries of tree_in_sample before the cut
  std::size_t expect_trees;
  std::size_t expect_in_sample;
};

class TruncateTest : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateTest, CutsTreesWeightsAndRecordsTogether) {
  const TruncateCase& c = GetParam();
  VarnoltModel model;
  model.early_stopping_rounds = c.early_stopping_rounds;
  model.keep_all_trees = c.keep_all_trees;
  model.trees.resize(10);
  model.dart_tree_weights.assign(10, 1.0);
  model.tree_in_sample.resize(c.in_sample);
  truncate_to_best_trees(model, c.best, c.has_eval);
  EXPECT_EQ(model.best_round, c.best);
  EXPECT_EQ(model.trees.size(), c.expect_trees);
  EXPECT_EQ(model.dart_tree_weights.size(), c.expect_trees);
  EXPECT_EQ(model.tree_in_sample.size(), c.expect_in_sample);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TruncateTest,
    ::testing::Values(TruncateCase{"cut", true, 3, false, 4, 10, 4, 4},
                      TruncateCase{"no_eval", false, 3, false, 4, 10, 10, 10},
                      TruncateCase{"no_patience", true, 0, false, 4, 10, 10, 10},
                      TruncateCase{"keep_all", true, 3, true, 4, 10, 10, 10},
                      // No round improved: every tree stays rather than an empty model.
                      TruncateCase{"never_improved", true, 3, false, 0, 10, 10, 10},
                      TruncateCase{"best_is_last", true, 3, false, 10, 10, 10, 10},
                      // In-sample records shorter than the best count are left alone.
                      TruncateCase{"short_records", true, 3, false, 4, 3, 4, 3},
                      TruncateCase{"no_records", true, 3, false, 4, 0, 4, 0}),
    [](const ::testing::TestParamInfo<TruncateCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnolt
