// poisson_bound_test.cpp: the log link's step bound on one node and on hand-made trees.
#include "leaf/poisson_bound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "leaf/leaf_fixture.hpp"
#include "leaf/post_chain.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_binned;
using testing_leaf::make_tree;

// The x at which H e^x - (H - t) + lam x = 0, by bisection over a wide bracket.
double root_of(double t, double h, double lam) {
  double lo = -800.0, hi = 800.0;
  for (int i = 0; i < 300; ++i) {
    const double mid = 0.5 * (lo + hi);
    (h * std::exp(mid) - (h - t) + lam * mid > 0.0 ? hi : lo) = mid;
  }
  return 0.5 * (lo + hi);
}

enum class Lands { kKept, kOnTheRoot, kAtZero };

struct BoundCase {
  const char* name;
  double t, h, lam, step, value;
  Lands lands;
};

class PoissonStepBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(PoissonStepBound, LandsOnTheOptimumOnlyWhereTheStepPassesIt) {
  const BoundCase& c = GetParam();
  const double v = poisson_step_bound(c.t, c.h, c.lam, c.step, c.value);
  if (c.lands == Lands::kKept) {
    EXPECT_TRUE(v == c.value || (std::isnan(v) && std::isnan(c.value))) << v;
    return;
  }
  if (c.lands == Lands::kAtZero) {
    EXPECT_EQ(v, 0.0);
    return;
  }
  const double optimum = root_of(c.t, c.h, c.lam);
  EXPECT_NEAR(c.step * v, optimum, 1e-9 * (1.0 + std::fabs(optimum)));
  EXPECT_LT(std::fabs(v), std::fabs(c.value));  // shortened, never turned
  EXPECT_GT(v * c.value, 0.0);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, PoissonStepBound,
    ::testing::Values(
        // 361 counts on rows whose means add to 3.43: Newton 80.7, optimum 4.64; 0.3 x 80.7 = 24.
        BoundCase{"far_below", -357.6, 3.43, 1.0, 0.3, 357.6 / 4.43, Lands::kOnTheRoot},
        BoundCase{"newton_within_its_reach", -0.2, 50.0, 1.0, 0.3, 0.2 / 51.0, Lands::kKept},
        BoundCase{"no_l2_term", -30.0, 10.0, 0.0, 1.0, 3.0, Lands::kOnTheRoot},  // log 4 = 1.39
        BoundCase{"a_step_far_beyond_every_number", -5.0, 1.0, 1.0, 0.3, 1e300,
                  Lands::kOnTheRoot},
        BoundCase{"means_below_the_hessian_floor", -12.0, 1e-13, 0.01, 0.1, 1200.0,
                  Lands::kOnTheRoot},
        // Up from rows at or above their optimum: every step up moves them further past it.
        BoundCase{"up_while_above_the_labels", 5.0, 10.0, 1.0, 0.3, 2.0, Lands::kAtZero},
        BoundCase{"up_from_the_optimum", 0.0, 10.0, 1.0, 0.3, 2.0, Lands::kAtZero},
        // Down: a Newton value falls short of the optimum, unless a step above 1 stretches it.
        BoundCase{"down_newton_within_its_reach", 5.0, 10.0, 1.0, 0.3, -5.0 / 11.0, Lands::kKept},
        BoundCase{"down_stretched_past", 5.0, 10.0, 1.0, 50.0, -5.0 / 11.0, Lands::kOnTheRoot},
        BoundCase{"down_to_labels_of_0", 10.0, 10.0, 1.0, 0.3, -500.0, Lands::kOnTheRoot},
        BoundCase{"down_to_labels_of_0_without_l2", 10.0, 10.0, 0.0, 0.3, -500.0, Lands::kKept},
        // A step down from below the labels loses at most the means: not the bound's to stop.
        BoundCase{"down_while_below_the_labels", -5.0, 10.0, 1.0, 0.3, -2.0, Lands::kKept},
        BoundCase{"no_hessian", -5.0, 0.0, 1.0, 0.3, 40.0, Lands::kKept},
        BoundCase{"no_step", -5.0, 1.0, 1.0, 0.0, 40.0, Lands::kKept},
        BoundCase{"nan_value", -5.0, 1.0, 1.0, 0.3, kNan, Lands::kKept}),
    [](const auto& p) { return std::string(p.param.name); });

// The chain skips the pass over the rows for trees whose values stay within log(1 + value) of
// their step: a Newton value of the same sums (any L2 term of at least the bound's, times any
// factor in [0, 1 / k], a round of k trees judged at k times each tree's step) must then come out
// of the bound untouched, to the bit.
TEST(PoissonStepBound, NewtonValuesWithinLog1pAreNeverBounded) {
  std::mt19937_64 gen(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int within = 0;
  for (int i = 0; i < 30000; ++i) {
    const double h = std::exp(12.0 * unit(gen) - 6.0);
    const double labels = h * std::exp(10.0 * unit(gen) - 5.0);
    const double t = h - labels;
    const double lam = 3.0 * unit(gen);
    const double lam_estimate = lam * (1.0 + 3.0 * unit(gen));
    const double k = static_cast<double>(1 + gen() % 3);
    const double factor = (unit(gen) < 0.3 ? 1.0 : unit(gen)) / k;
    const double step = k * 1.2 * unit(gen);
    const double value = factor * -t / (h + lam_estimate);
    if (!poisson_step_within_log1p(value, step, k)) continue;
    ++within;
    ASSERT_EQ(poisson_step_bound(t, h, lam, step, value), value)
        << t << " " << h << " " << lam << " " << step << " " << value << " " << k;
  }
  EXPECT_GT(within, 8000);
}

// A value of reweighted gradients or other rows may point away from its rows' optimum: such a
// value that takes rows below it further down takes no step; every other case is the plain rule.
TEST(PoissonStepBound, ForeignValuesTakeNoStepAwayFromTheOptimum) {
  EXPECT_EQ(poisson_step_bound(-5.0, 10.0, 1.0, 0.3, -2.0, true), 0.0);
  EXPECT_EQ(poisson_step_bound(-5.0, 10.0, 1.0, 0.3, -2.0, false), -2.0);
  // Toward the optimum, or away from rows above it, a foreign value answers as any other.
  for (const BoundCase& c : {BoundCase{"", -357.6, 3.43, 1.0, 0.3, 80.7, Lands::kOnTheRoot},
                             BoundCase{"", 5.0, 10.0, 1.0, 0.3, 2.0, Lands::kAtZero},
                             BoundCase{"", 5.0, 10.0, 1.0, 0.3, -0.4, Lands::kKept},
                             BoundCase{"", 10.0, 10.0, 1.0, 0.3, -500.0, Lands::kOnTheRoot}}) {
    EXPECT_EQ(poisson_step_bound(c.t, c.h, c.lam, c.step, c.value, true),
              poisson_step_bound(c.t, c.h, c.lam, c.step, c.value, false))
        << c.t << " " << c.value;
  }
  // No rows or no numbers: kept.
  EXPECT_EQ(poisson_step_bound(-5.0, 0.0, 1.0, 0.3, -2.0, true), -2.0);
  EXPECT_EQ(poisson_step_bound(kNan, 10.0, 1.0, 0.3, -2.0, true), -2.0);
}

// Root splits at code 0: leaf 1 takes code 0, leaf 2 the rest.
DecisionTree stump(double v0, double v1, double v2) {
  return make_tree({{0, 0, v0, 1, 2}, {-1, 0, v1, 0, 0}, {-1, 0, v2, 0, 0}});
}

// Rows 0-3 (code 0) far below their labels, rows 4-7 (code 1) near theirs.
struct StumpRows {
  std::vector<double> y{5, 7, 6, 6, 1, 0, 2, 1};
  std::vector<double> margins{-4, -4, -4, -4, 0, 0, 0, 0};
  std::vector<double> weights{1, 2, 1, 0.5, 1, 1, 3, 1};
  std::vector<double> g, h;
  StumpRows() {
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double mu = std::exp(margins[i]);
      g.push_back((mu - y[i]) * weights[i]);
      h.push_back(mu * weights[i]);
    }
  }
  double sum(const std::vector<double>& v, std::size_t b, std::size_t e) const {
    double s = 0.0;
    for (std::size_t i = b; i < e; ++i) s += v[i];
    return s;
  }
};

TEST(BoundPoissonTree, SplitNodesTakeTheirSubtreesSumsAndLeavesTheirOwn) {
  const StumpRows r;
  const auto binned = make_binned({0, 0, 0, 0, 1, 1, 1, 1});
  const double lam = 1.0, step = 0.5;
  const double t1 = r.sum(r.g, 0, 4), h1 = r.sum(r.h, 0, 4);
  const double t2 = r.sum(r.g, 4, 8), h2 = r.sum(r.h, 4, 8);
  DecisionTree tree = stump(-(t1 + t2) / (h1 + h2 + lam), -t1 / (h1 + lam), -t2 / (h2 + lam));
  const DecisionTree before = tree;
  PoissonBoundRows rows;
  rows.every_row = true;
  rows.grad = r.g;
  rows.hess = r.h;
  EXPECT_TRUE(bound_poisson_tree(tree, binned, rows, lam, step));
  EXPECT_NEAR(step * tree.values[1], root_of(t1, h1, lam), 1e-9);
  EXPECT_NEAR(step * tree.values[0], root_of(t1 + t2, h1 + h2, lam), 1e-9);
  EXPECT_EQ(tree.values[2], before.values[2]);  // within its optimum's reach

  // The same derivatives taken from the labels, margins and weights give the same bits.
  DecisionTree fresh = before;
  PoissonBoundRows from_margins;
  from_margins.every_row = true;
  from_margins.y = r.y;
  from_margins.margins = r.margins;
  from_margins.sample_weight = std::span<const double>(r.weights);
  bound_poisson_tree(fresh, binned, from_margins, lam, step);
  EXPECT_EQ(fresh.values, tree.values);

  // Rows listed twice count twice; a leaf no listed row reaches keeps its value.
  DecisionTree listed = before;
  const std::vector<uint32_t> twice{0, 1, 2, 3, 0, 1, 2, 3};
  rows.every_row = false;
  rows.rows = twice;
  bound_poisson_tree(listed, binned, rows, lam, step);
  EXPECT_NEAR(step * listed.values[1], root_of(2 * t1, 2 * h1, lam), 1e-9);
  EXPECT_EQ(listed.values[2], before.values[2]);

  // A leaf none of the rows reach has nothing to be judged by and keeps its value and table,
  // whatever the values stand for (an honest leaf without estimation rows keeps its split rows'
  // value).
  for (const bool conditioned : {false, true}) {
    DecisionTree honest = before;
    CatLookup table;
    table.feature = 0;
    table.bin_values = {0.4, -0.3};
    table.default_value = 0.2;
    honest.cat_lookups.resize(3);
    honest.cat_lookups[2] = table;
    rows.conditioned = conditioned;
    bound_poisson_tree(honest, binned, rows, lam, step);
    EXPECT_EQ(honest.values[2], before.values[2]);
    EXPECT_EQ(honest.cat_lookups[2]->bin_values, table.bin_values);
    EXPECT_EQ(honest.cat_lookups[2]->default_value, 0.2);
  }
}

TEST(BoundPoissonTree, NewtonValuesWithinLog1pStayWhateverTheSumsSay) {
  // Sums that put the leaf far past its optimum, a value the estimate's own sums would allow.
  const StumpRows r;
  const auto binned = make_binned({0, 0, 0, 0, 1, 1, 1, 1});
  DecisionTree tree = stump(0.0, 0.5, 0.0);
  std::vector<double> g(8, 5.0);  // every row above its label: the optimum is below 0
  PoissonBoundRows rows;
  rows.every_row = true;
  rows.grad = g;
  rows.hess = r.h;
  DecisionTree trusted = tree;
  EXPECT_FALSE(bound_poisson_tree(trusted, binned, rows, 1.0, 0.3, true));
  EXPECT_EQ(trusted.values, tree.values);
  // Values of other origins answer to the sums: up while the rows want down, none is taken.
  EXPECT_TRUE(bound_poisson_tree(tree, binned, rows, 1.0, 0.3, false));
  EXPECT_EQ(tree.values, (std::vector<double>{0.0, 0.0, 0.0}));
}

// The regularised loss's slope, along their outputs 30 + 20 i, of four rows at `margins` moved by
// `move` times those outputs (the leaf of value 30 and ramp slope 20 on codes 0-3 below).
double slope_along_ramp_outputs(const std::vector<double>& y, const std::vector<double>& margins,
                                double lam, double move) {
  double slope = 0.0, sh = 0.0, sho2 = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double o = 30.0 + 20.0 * i, mu = std::exp(margins[i]);
    slope += o * (mu * std::exp(move * o) - y[i]);
    sh += mu;
    sho2 += mu * o * o;
  }
  return slope + lam * move * sho2 / sh;
}

TEST(BoundPoissonTree, LeavesWithTermsScaleAsAWholeToTheLowestLossAlongTheirOutputs) {
  // The leaf gives its rows value + slope x code (codes 0-3): outputs 30, 50, 70, 90, whose step
  // of 0.3 carries rows 3 below their labels 9 to 27 up.
  const auto binned = make_binned({0, 1, 2, 3});
  DecisionTree tree = make_tree({{-1, 0, 30.0, 0, 0}});
  tree.ramp_k = 1;
  tree.ramp_slopes = {20.0};
  tree.ramp_features = {0};
  const std::vector<double> y{4, 9, 30, 50}, margins{-3, -3, -3, -3};
  PoissonBoundRows rows;
  rows.every_row = true;
  rows.y = y;
  rows.margins = margins;
  const double lam = 1.0, step = 0.3;
  ASSERT_TRUE(bound_poisson_tree(tree, binned, rows, lam, step));
  const double c = tree.values[0] / 30.0;
  EXPECT_GT(c, 0.0);
  EXPECT_LT(c, 1.0);
  EXPECT_DOUBLE_EQ(tree.ramp_slopes[0], 20.0 * c);
  // The loss's slope along the outputs is 0 where the scaled step leaves the rows.
  EXPECT_NEAR(slope_along_ramp_outputs(y, margins, lam, c * step), 0.0, 1e-9);
}

// Held at their optimum (under the step cap), a leaf's outputs taken in full, with a round's 1/k
// undone, land where their rows' loss is lowest: its step goes the learning rate's share of the
// way, where the same leaf held at its step lands on that point.
TEST(BoundPoissonTree, HeldLeavesWithTermsLandTheirFullOutputsOnTheLowestLoss) {
  const auto binned = make_binned({0, 1, 2, 3});
  const std::vector<double> y{4, 9, 30, 50}, margins{-3, -3, -3, -3};
  const double lam = 1.0, lr = 0.3;
  for (const double share : {1.0, 2.0}) {
    DecisionTree at_step = make_tree({{-1, 0, 30.0, 0, 0}});
    at_step.ramp_k = 1;
    at_step.ramp_slopes = {20.0};
    at_step.ramp_features = {0};
    DecisionTree held = at_step;
    PoissonBoundRows rows;
    rows.every_row = true;
    rows.y = y;
    rows.margins = margins;
    ASSERT_TRUE(bound_poisson_tree(at_step, binned, rows, lam, lr * share, false, share));
    rows.hold_own_outputs = true;
    ASSERT_TRUE(bound_poisson_tree(held, binned, rows, lam, lr * share, false, share));
    const double c = held.values[0] / 30.0;
    EXPECT_GT(c, 0.0);
    EXPECT_LT(c, at_step.values[0] / 30.0);
    EXPECT_DOUBLE_EQ(held.ramp_slopes[0], 20.0 * c);
    EXPECT_NEAR(slope_along_ramp_outputs(y, margins, lam, c * share), 0.0, 1e-9) << share;
  }
}

// Under a monotone constraint the chain clamps each value into the bounds its node had in the
// grower, after the values were estimated: a value it raised is no Newton value of its rows, and
// the pass over them must judge it even where every value stays within log(1 + value) of its
// step. Codes 0-3 on the constrained column, two rows each, every row's mean 1: codes 0-2 hold
// labels of 0 (their rows want down), code 3 labels of 5. The right side's children meet the
// left side's at 0.1, so leaf 5 (code 2) is raised from 0.05 to 0.1 while its rows want down:
// the bound takes it to 0, which keeps the order, so nothing after the bound moves it again.
TEST(BoundPoissonTree, ValuesAMonotoneClampRaisedAreJudgedByTheirRows) {
  const auto binned = make_binned({0, 0, 1, 1, 2, 2, 3, 3});
  const std::vector<double> y{0, 0, 0, 0, 0, 0, 5, 5};
  std::vector<double> g, h, margins(8, 0.0);
  for (const double label : y) {
    g.push_back(1.0 - label);
    h.push_back(1.0);
  }
  DecisionTree tree = make_tree({{0, 1, 0.0, 1, 2}, {0, 0, -0.4, 3, 4}, {0, 2, 0.6, 5, 6},
                                 {-1, 0, -0.5, 0, 0}, {-1, 0, -0.3, 0, 0},
                                 {-1, 0, 0.05, 0, 0}, {-1, 0, 1.0, 0, 0}});
  VarnoltModel model;
  model.task = "poisson";
  model.monotone_constraints = {1};
  LeafChainInputs in;
  in.grad = g;
  in.hess = h;
  in.gradients_at_margins = true;
  in.every_row = true;
  in.y = y;
  in.margins = margins;
  in.round_lambda = 1.0;
  in.n_rounds = 10;
  const double step = run_serial_leaf_chain(model, tree, binned, in);
  ASSERT_EQ(step, model.learning_rate);
  EXPECT_TRUE(poisson_steps_within_log1p(tree, step));
  EXPECT_EQ(tree.values, (std::vector<double>{0.0, -0.4, 0.6, -0.5, -0.3, 0.0, 1.0}));
}

}  // namespace
}  // namespace varnolt

namespace varnolt {
namespace {

// A foreign value stops at its rows' optimum itself, so its step lands at `step` of the way there
// (a round's 1/k undone), where a Newton value's step may land on it; a foreign value that takes
// rows below their optimum further down takes no step.
TEST(BoundPoissonTree, ForeignValuesStopAtTheOptimumItself) {
  const StumpRows r;
  const auto binned = make_binned({0, 0, 0, 0, 1, 1, 1, 1});
  const double lam = 1.0, step = 0.3;
  const double t1 = r.sum(r.g, 0, 4), h1 = r.sum(r.h, 0, 4);
  const double t2 = r.sum(r.g, 4, 8);
  ASSERT_LT(t1, 0.0);
  ASSERT_LT(t2, 0.0);
  PoissonBoundRows rows;
  rows.every_row = true;
  rows.grad = r.g;
  rows.hess = r.h;
  for (const double share : {1.0, 2.0}) {
    // Leaf 1 far below: a value far past its optimum; leaf 2 taken down from below its own.
    const DecisionTree before = stump(0.0, -t1 / (h1 + lam) / share, -0.3);
    DecisionTree plain = before;
    bound_poisson_tree(plain, binned, rows, lam, step * share, false, share);
    EXPECT_NEAR(step * share * plain.values[1], root_of(t1, h1, lam), 1e-9);
    EXPECT_EQ(plain.values[2], -0.3);
    DecisionTree foreign = before;
    rows.conditioned = true;
    EXPECT_TRUE(bound_poisson_tree(foreign, binned, rows, lam, step * share, false, share));
    rows.conditioned = false;
    EXPECT_NEAR(share * foreign.values[1], root_of(t1, h1, lam), 1e-9) << share;
    EXPECT_EQ(foreign.values[2], 0.0);
    EXPECT_EQ(foreign.values[0], 0.0);  // the root's value 0 stays
  }
  // A foreign value short of the optimum keeps its bits, even under a step that would otherwise
  // take it past.
  DecisionTree shorter = stump(0.0, 0.5 * root_of(t1, h1, lam), 0.0);
  const DecisionTree kept = shorter;
  rows.conditioned = true;
  EXPECT_FALSE(bound_poisson_tree(shorter, binned, rows, lam, 5.0));
  EXPECT_EQ(shorter.values, kept.values);
}

// Judged on rows it does not stand for (an honest tree's split rows), a value that passes their
// optimum is held at it, as a conditioned value is, and one pointing away from it keeps its step:
// it is the estimate of other rows.
TEST(BoundPoissonTree, ValuesJudgedOnRowsTheyMoveAreOnlyCut) {
  const StumpRows r;
  const auto binned = make_binned({0, 0, 0, 0, 1, 1, 1, 1});
  const double lam = 1.0, step = 0.3;
  const double t1 = r.sum(r.g, 0, 4), h1 = r.sum(r.h, 0, 4);
  std::vector<double> above(r.g);
  for (std::size_t i = 4; i < 8; ++i) above[i] = std::fabs(above[i]) + 1.0;
  PoissonBoundRows rows;
  rows.every_row = true;
  rows.grad = above;
  rows.hess = r.h;
  rows.moved_only = true;
  // Leaf 1 far past its rows' optimum; leaf 2 up while its rows sit above theirs; the root down
  // while its rows sit below.
  const DecisionTree before = stump(-0.2, 1000.0, 0.5);
  DecisionTree moved = before;
  EXPECT_TRUE(bound_poisson_tree(moved, binned, rows, lam, step));
  EXPECT_NEAR(moved.values[1], root_of(t1, h1, lam), 1e-9);
  EXPECT_EQ(moved.values[2], 0.5);
  EXPECT_EQ(moved.values[0], -0.2);
  // The rule of the rows' own values lands leaf 1 on the optimum at its step and drops leaf 2.
  DecisionTree own = before;
  rows.moved_only = false;
  bound_poisson_tree(own, binned, rows, lam, step);
  EXPECT_NEAR(step * own.values[1], root_of(t1, h1, lam), 1e-9);
  EXPECT_EQ(own.values[2], 0.0);
}

// A leaf with a lookup table whose cells take rows below their optimum further down: a value of
// conditioned gradients takes no step there, table and all, as a plain conditioned leaf does; a
// value of the rows' own gradients keeps it (a step down loses at most the means).
TEST(BoundPoissonTree, ConditionedTablesTakeNoStepDownFromBelow) {
  const auto binned = make_binned({0, 0, 1, 1});
  const std::vector<double> y{3, 4, 5, 6}, margins{0, 0, 0, 0};
  DecisionTree base = make_tree({{-1, 0, -0.1, 0, 0}});
  CatLookup table;
  table.feature = 0;
  table.bin_values = {-0.3, -0.2};
  table.default_value = -0.1;
  base.cat_lookups = {table};
  PoissonBoundRows rows;
  rows.every_row = true;
  rows.y = y;
  rows.margins = margins;
  for (const bool conditioned : {false, true}) {
    DecisionTree tree = base;
    rows.conditioned = conditioned;
    EXPECT_EQ(bound_poisson_tree(tree, binned, rows, 1.0, 0.3), conditioned);
    const double keep = conditioned ? 0.0 : 1.0;
    EXPECT_EQ(tree.cat_lookups[0]->bin_values,
              (std::vector<double>{-0.3 * keep, -0.2 * keep}));
    EXPECT_EQ(tree.cat_lookups[0]->default_value, -0.1 * keep);
  }
}

}  // namespace
}  // namespace varnolt
