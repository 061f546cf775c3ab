// stored_values_test.cpp: the exit every stored value passes, on a hand-made stump.
#include "leaf/stored_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "leaf/leaf_fixture.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_binned;
using testing_leaf::make_tree;

// Rows 0-3 (code 0) far below labels of about 6, rows 4-7 (code 1) at theirs; leaf 1's value
// would carry its rows far past their optimum.
struct Stump {
  BinnedData binned = make_binned({0, 0, 0, 0, 1, 1, 1, 1});
  std::vector<double> y{5, 7, 6, 6, 1, 1, 1, 1};
  std::vector<double> margins{-4, -4, -4, -4, 0, 0, 0, 0};
  std::vector<uint32_t> estimate{0, 1, 4, 5};
  std::vector<uint32_t> every{0, 1, 2, 3, 4, 5, 6, 7};
  DecisionTree tree = make_tree({{0, 0, 0.0, 1, 2}, {-1, 0, 200.0, 0, 0}, {-1, 0, 0.0, 0, 0}});

  StoredValues values(std::span<const uint32_t> rows, std::span<const uint32_t> moved) const {
    StoredValues v;
    v.rows.rows = rows;
    v.rows.y = y;
    v.rows.margins = margins;
    v.moved_rows = moved;
    v.lambda = 1.0;
    v.step = 0.3;
    return v;
  }
};

// The rows a case's tree moves besides its estimate's.
enum class Moved {
  kNone,
  kEvery,   // every row of the stump
  kOwn,     // the estimate's own list: its every row, moving no others
  kRest,    // the rows the estimate left out, as many as its own
};

struct ExitCase {
  const char* name;
  const char* task;
  Moved moved;
  double landing;   // what leaf 1's value times the step lands at, over the optimum
};

class SettleStoredValues : public ::testing::TestWithParam<ExitCase> {};

// The log link's tree lands its estimate's rows on their optimum at its step; rows it moves
// besides hold it at their optimum itself (the step's share of the way); other tasks' values
// pass unchanged, and moved rows handed as the estimate's own list add nothing.
TEST_P(SettleStoredValues, BoundsTheLogLinksValuesOnTheRowsTheyStandForAndMove) {
  const ExitCase& c = GetParam();
  Stump s;
  VarnoltModel model;
  model.task = c.task;
  const std::span<const uint32_t> rows = c.moved == Moved::kOwn
                                             ? std::span<const uint32_t>(s.every)
                                             : std::span<const uint32_t>(s.estimate);
  const std::vector<uint32_t> every_copy = s.every;
  const std::vector<uint32_t> rest{2, 3, 6, 7};
  std::span<const uint32_t> moved;
  if (c.moved == Moved::kEvery) moved = every_copy;
  if (c.moved == Moved::kOwn) moved = rows;
  if (c.moved == Moved::kRest) moved = rest;
  const StoredValues v = s.values(rows, moved);
  DecisionTree tree = s.tree;
  const bool changed = settle_stored_values(model, tree, s.binned, v);
  if (c.landing == 0.0) {
    EXPECT_FALSE(changed);
    EXPECT_EQ(tree.values, s.tree.values);
    return;
  }
  // The optimum of the rows judged last: leaf 1's rows among those listed.
  double t = 0.0, h = 0.0;
  for (const uint32_t r : c.moved == Moved::kEvery || c.moved == Moved::kRest ? moved : rows) {
    if (r >= 4) continue;
    const double mu = std::exp(s.margins[r]);
    t += mu - s.y[r];
    h += mu;
  }
  double lo = 0.0, hi = 20.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (h * std::exp(mid) - (h - t) + mid > 0.0 ? hi : lo) = mid;
  }
  EXPECT_TRUE(changed);
  EXPECT_NEAR(0.3 * tree.values[1], c.landing * lo, 1e-9) << tree.values[1];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettleStoredValues,
    ::testing::Values(ExitCase{"other_task", "regression", Moved::kEvery, 0.0},
                      ExitCase{"estimate_rows", "poisson", Moved::kNone, 1.0},
                      ExitCase{"moved_rows_held", "poisson", Moved::kEvery, 0.3},
                      ExitCase{"moved_rows_are_its_own", "poisson", Moved::kOwn, 1.0},
                      // Equally long, and other rows (an out-of-sample honest tree on an even
                      // count): they are held too.
                      ExitCase{"as_many_other_rows_held", "poisson", Moved::kRest, 0.3}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnolt
