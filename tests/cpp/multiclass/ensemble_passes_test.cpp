// ensemble_passes_test.cpp: the multiclass refinement of a finished ensemble (class of a label,
// start margins, blend, ramp layout, thread count) and the loop's passes (backfitting schedule,
// blend, leaf splitting, final refinement with the collapse).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "data/training_binning.hpp"
#include "loop/backfit_checks.hpp"
#include "loop/loop_fixtures.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/ensemble_passes.hpp"
#include "multiclass/fit_multiclass.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "refine/refine_ensemble.hpp"
#include "refine/refine_multiclass.hpp"
#include "tree/leaf_value.hpp"

namespace varnolt {
namespace {

// Three trees that are one leaf of value 0 each (classes 0, 1, 2) over three rows.
struct RefineFixture {
  BinnedData binned;
  VarnoltModel model;
  std::vector<double> labels = {2.7, -1.0, std::nan("")};
  RefineFixture() {
    binned = build_binned_data(std::vector<double>{0, 1, 2}, 3, 1, 32, {}, 0);
    model.learning_rate = 1.0;
    model.multiclass_tree_lr_scale = 1.0;
    model.multiclass_trees_per_class = 1;
    model.lambda_reg = 1.0;
    DecisionTree leaf = stump_tree();
    leaf.split_features[0] = kLeafFeature;
    leaf.values = {0.0, 0.0, 0.0};
    model.trees.assign(3, leaf);
  }
};

TEST(RefineMulticlass, LabelsTruncateAndTheMarginsStartAtZeroOrTheBaseScores) {
  // Classes 2, 0, 0. Tree 0 (class 0) first, against margins 0: p = 1/3 everywhere,
  // G = 1/3 - 2/3 - 2/3 = -1, H = 3 x 2/9, Newton value 1 / (2/3 + 1) = 0.6. The class-0 loss
  // 3 log(e^x + 2) - 2x is least at x = ln 4, beyond twice 0.6: the line search stops at its cap.
  RefineFixture f;
  refine_ensemble_multiclass(f.model, f.binned, f.labels, 3, 3, 1);
  EXPECT_DOUBLE_EQ(f.model.trees[0].values[0], 2 * 0.6);
  EXPECT_LT(f.model.trees[1].values[0], 0.0);  // no row of class 1
  EXPECT_GT(f.model.trees[2].values[0], 0.0);  // row 0 (2.7) is class 2
  // Base scores of another length than K leave the margins at 0: the same values.
  RefineFixture other;
  other.model.class_base_scores = {3.0, -3.0};
  refine_ensemble_multiclass(other.model, other.binned, other.labels, 3, 3, 1);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(other.model.trees[t].values, f.model.trees[t].values);
  // K base scores, or initial scores given to the fit, move the start.
  RefineFixture based;
  based.model.class_base_scores = {3.0, -3.0, 0.0};
  refine_ensemble_multiclass(based.model, based.binned, based.labels, 3, 3, 1);
  EXPECT_NE(based.model.trees[0].values[0], 2 * 0.6);
  RefineFixture given;
  const std::vector<double> init(9, 0.0);
  refine_ensemble_multiclass(given.model, given.binned, given.labels, 3, 3, 1,
                             std::span<const double>(init));
  EXPECT_DOUBLE_EQ(given.model.trees[0].values[0], 2 * 0.6);
  std::vector<double> tilted(9, 0.0);
  tilted[0] = tilted[3] = tilted[6] = 2.0;
  RefineFixture shifted;
  refine_ensemble_multiclass(shifted.model, shifted.binned, shifted.labels, 3, 3, 1,
                             std::span<const double>(tilted));
  EXPECT_LT(shifted.model.trees[0].values[0], 2 * 0.6);
}

TEST(RefineMulticlass, AlphaBlendsAndZeroPassesOnlyRelayTheRamp) {
  RefineFixture half;
  half.model.refine_alpha = 0.5;
  half.model.trees[0].values[0] = 3.0;
  refine_ensemble_multiclass(half.model, half.binned, half.labels, 3, 3, 1);
  // Tree 0 refits against margins holding only its own value, which it removes first. Class 0
  // holds two of the three rows, best met at margin ln 4; the blend keeps 1.5 of the old 3.0,
  // already beyond it, so the search scales the Newton value 0.6 by 0: the blend alone.
  EXPECT_DOUBLE_EQ(half.model.trees[0].values[0], 3.0 + 0.5 * (0.0 - 3.0));
  // From 1.4 the blend keeps 0.7, and even the capped scale reaches only 0.7 + 0.5 x 2 x 0.6 = 1.3,
  // further from ln 4 than 1.4: the refit would raise the loss, so the tree stays.
  RefineFixture near;
  near.model.refine_alpha = 0.5;
  near.model.trees[0].values[0] = 1.4;
  refine_ensemble_multiclass(near.model, near.binned, near.labels, 3, 3, 1);
  EXPECT_EQ(near.model.trees[0].values[0], 1.4);
  RefineFixture none;
  none.model.refine_alpha = 0.0;
  none.model.trees[1].values[0] = -0.7;
  refine_ensemble_multiclass(none.model, none.binned, none.labels, 3, 3, 2);
  EXPECT_EQ(none.model.trees[0].values[0], 0.0);
  EXPECT_EQ(none.model.trees[1].values[0], -0.7);
  // leaf_linear with one numeric feature and 0 passes: ramp_k 1, the feature per node, zero
  // slopes; values untouched.
  RefineFixture ramp;
  ramp.model.leaf_linear = true;
  ramp.model.trees[2].values[0] = 0.25;
  refine_ensemble_multiclass(ramp.model, ramp.binned, ramp.labels, 3, 3, 0);
  for (const DecisionTree& t : ramp.model.trees) {
    EXPECT_EQ(t.ramp_k, 1u);
    EXPECT_EQ(t.ramp_features, std::vector<uint32_t>(3, 0u));
    EXPECT_EQ(t.ramp_slopes, std::vector<double>(3, 0.0));
  }
  EXPECT_EQ(ramp.model.trees[2].values[0], 0.25);
}

TEST(RefineMulticlass, InSampleRowsNeitherFitNorScaleTheTree) {
  // Row 0 (class 2) is in tree 0's in-sample set, so rows 1 and 2 (class 0) alone give the Newton
  // value, G = 2 x (1/3 - 1), H = 2 x 2/9: 12/13, and the scale: with no row of another class
  // their loss falls all the way, so the scale is the cap 2. Over all three rows the search would
  // stop at ln 4 / (12/13), about 1.5. The tree stays: the loss of all rows falls too.
  RefineFixture f;
  f.model.tree_in_sample = {{1u}};
  refine_ensemble_multiclass(f.model, f.binned, f.labels, 3, 3, 1);
  EXPECT_DOUBLE_EQ(f.model.trees[0].values[0], 2 * 12.0 / 13.0);
}

TEST(RefineMulticlass, OneNumericFeatureTakesTheValuePathAndItsSlopeFades) {
  RefineFixture f;
  f.model.leaf_linear = true;
  f.model.refine_alpha = 0.5;
  for (DecisionTree& t : f.model.trees) {
    t.ramp_k = 1;
    t.ramp_features = {0, 0, 0};
    t.ramp_slopes = {0.0, 0.0, 0.0};
  }
  f.model.trees[0].ramp_slopes[0] = -0.4;
  refine_ensemble_multiclass(f.model, f.binned, f.labels, 3, 3, 1);
  EXPECT_DOUBLE_EQ(f.model.trees[0].ramp_slopes[0], -0.2);
}

// Rows of two features, class = [x0 > 0.5] + [x1 > 0.5].
struct Data {
  std::vector<double> x, y;
  uint64_t n;
  BinnedData binned;
};
Data make_data(uint64_t n, uint64_t seed) {
  Data d;
  d.n = n;
  Rng rng(seed);
  for (uint64_t i = 0; i < n; ++i) {
    const double a = rng.gen_float(), b = rng.gen_float();
    d.x.push_back(a);
    d.x.push_back(b);
    double c = (a > 0.5 ? 1.0 : 0.0) + (b > 0.5 ? 1.0 : 0.0);
    if (rng.gen_float() < 0.1) c = std::floor(rng.gen_float() * 3.0);
    d.y.push_back(c);
  }
  d.binned = build_binned_data(d.x, n, 2, 32, {}, 0);
  return d;
}

VarnoltModel base_model() {
  VarnoltModel m;
  m.task = "multiclass";
  m.max_depth = 3;
  m.learning_rate = 0.3;
  return m;
}

std::vector<std::vector<double>> values_of(const VarnoltModel& m) {
  std::vector<std::vector<double>> out;
  for (const DecisionTree& t : m.trees) out.push_back(t.values);
  return out;
}

VarnoltModel fit(Data& d, uint64_t rounds, VarnoltModel m) {
  fit_multiclass(m, d.binned, d.y, d.n, 2, rounds, nullptr, std::nullopt, std::nullopt);
  return m;
}

TEST(Backfitting, RunsAfterEveryRefineEveryRounds) {
  Data d = make_data(300, 1);
  VarnoltModel every5 = base_model();
  every5.refine_every = 5;
  // No pass before round 5: the first four rounds are the plain fit's.
  EXPECT_EQ(values_of(fit(d, 4, every5)), values_of(fit(d, 4, base_model())));
  EXPECT_NE(values_of(fit(d, 5, every5)), values_of(fit(d, 5, base_model())));
  // After rounds 5 and 10 only: the first 30 trees of a 12-round fit are the 10-round fit's.
  const auto ten = values_of(fit(d, 10, every5));
  const auto twelve = values_of(fit(d, 12, every5));
  ASSERT_EQ(twelve.size(), 36u);
  EXPECT_EQ(std::vector<std::vector<double>>(twelve.begin(), twelve.begin() + 30), ten);
}

// The RefineFixture's one-leaf trees (classes 2, 0, 0 over three rows) with tree 0 at 1.0, backfit
// from the loop's margins (1, 0, 0) per row: each tree refits against the margins without itself,
// and a refit that would raise the training loss leaves the tree as it was.
TEST(Backfitting, EachTreeRefitsAgainstTheOthersAndKeepsOnlyARefitThatLowersTheLoss) {
  RefineFixture f;
  f.model.trees[0].values[0] = 1.0;
  MulticlassRun run(0);
  run.n_rows = 3;
  run.n_classes = 3;
  run.margins = {1, 0, 0, 1, 0, 0, 1, 0, 0};
  run.probs.assign(9, 0.0);
  run.classes = {2, 0, 0};
  run.g.assign(3, 0.0);
  run.h.assign(3, 0.0);
  run.all_rows = {0, 1, 2};
  backfit_pass(run, f.model, f.binned);
  // Tree 0 at margins 0: p = 1/3, G = 1/3 - 2/3 - 2/3 = -1, H = 3 x 2/9; the refit's lambda is
  // max(10 / 3, 1) x 1: value 1 / (2/3 + 10/3) = 0.25, which the line search (the class-0 loss
  // 3 ln(e^x + 2) - 2x is least at x = ln 4) keeps at its cap of 1. The loss at 0.25 (3.07)
  // lies above the loss at 1 (2.65): the tree stays.
  EXPECT_EQ(f.model.trees[0].values[0], 1.0);
  // Tree 1 (class 1, no row of it) at margins (1, 0, 0): p1 = 1 / (e + 2) on every row; its
  // class's loss falls all the way down, so the search stops at its cap and the refit stays.
  const double p1 = 1.0 / (std::exp(1.0) + 2.0);
  const double v1 = -3.0 * p1 / (3.0 * p1 * (1.0 - p1) + 10.0 / 3.0);
  EXPECT_DOUBLE_EQ(f.model.trees[1].values[0], v1);
  // The margins hold every refitted tree again.
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(run.margins[i * 3 + k], f.model.trees[k].values[0], 1e-15) << i << " " << k;
    }
  }
}

// The backfit keeps the empirical-Bayes shrinkage: a refit at full size would undo the factor the
// loop gave each tree from `leaf_eb_min_trees` on. Trees 0 and 1 refit as without the step; tree
// 2's leaves take the factor of trees 0 and 1 as refitted.
TEST(Backfitting, RefitsKeepTheEmpiricalBayesFactor) {
  Data d = make_data(300, 5);
  VarnoltModel model = fit(d, 2, base_model());
  // Tree 2 starts at 0, so that its refit gains at any factor and is kept.
  std::fill(model.trees[2].values.begin(), model.trees[2].values.end(), 0.0);
  model.leaf_eb_min_trees = 2;
  model.leaf_eb_scale = 0.05;  // a factor well below 1
  const auto backfit = [&](bool eb) {
    VarnoltModel m = model;
    m.leaf_eb = eb;
    MulticlassRun run(0);
    run.n_rows = d.n;
    run.n_classes = 3;
    run.margins.assign(d.n * 3, 0.0);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      for (std::size_t i = 0; i < d.n; ++i) {
        run.margins[i * 3 + t % 3] += m.learning_rate * leaf_value(m.trees[t], d.binned, i);
      }
    }
    run.probs.assign(d.n * 3, 0.0);
    for (const double y : d.y) run.classes.push_back(static_cast<uint64_t>(y));
    run.g.assign(d.n, 0.0);
    run.h.assign(d.n, 0.0);
    for (uint32_t i = 0; i < d.n; ++i) run.all_rows.push_back(i);
    backfit_pass(run, m, d.binned);
    return m;
  };
  expect_backfit_eb_factor(backfit(false), backfit(true), 2, d.binned.gain_unit);
}

TEST(Backfitting, AlphaZeroKeepsEveryValue) {
  Data d = make_data(300, 2);
  VarnoltModel keep = base_model();
  keep.refine_every = 3;
  keep.refine_alpha = 0.0;
  EXPECT_EQ(values_of(fit(d, 3, keep)), values_of(fit(d, 3, base_model())));
}

// Mean training log-loss of the margins prediction gives the model's training rows.
double training_logloss(const VarnoltModel& m, const Data& d, uint64_t K) {
  std::vector<uint64_t> classes;
  for (const double y : d.y) classes.push_back(class_of_label(y));
  return multiclass_logloss(refine_start_class_margins(m, d.binned, d.n, K, std::nullopt),
                            classes, K);
}

struct RefineLossCase {
  const char* name;
  bool pair_trees;
  bool shared_trees;
  double learning_rate;
};

class RefinementLoss : public ::testing::TestWithParam<RefineLossCase> {};

// Trees store their values without the step, and the refit leaves' Newton values enter at the
// step times the tree's line-search scale: a pass that stored them as they are, at the step alone,
// would keep only a step's share of each tree and undo the fit. Every pass, of every kind of
// multiclass tree, keeps or lowers the training loss, and still changes the trees.
TEST_P(RefinementLoss, NoPassRaisesTheTrainingLoss) {
  const RefineLossCase& c = GetParam();
  Data d = make_data(600, 5);
  VarnoltModel m = base_model();
  m.learning_rate = c.learning_rate;
  m.multiclass_pair_sequence = c.pair_trees;
  m.multi_output_tree = c.shared_trees;
  const VarnoltModel fitted = fit(d, 30, m);
  const double start = training_logloss(fitted, d, 3);
  VarnoltModel refined = fitted;
  double last = start;
  for (int pass = 0; pass < 3; ++pass) {
    refine_ensemble_multiclass(refined, d.binned, d.y, d.n, 3, 1);
    const double now = training_logloss(refined, d, 3);
    EXPECT_LE(now, last) << "pass " << pass;
    last = now;
  }
  EXPECT_LT(last, start);
  // Most trees take their refit (a refit that raised the loss would give the tree back).
  std::size_t changed = 0;
  for (std::size_t t = 0; t < fitted.trees.size(); ++t) {
    changed += refined.trees[t].values != fitted.trees[t].values ? 1 : 0;
  }
  EXPECT_GT(2 * changed, fitted.trees.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefinementLoss,
                         ::testing::Values(RefineLossCase{"per_class", false, false, 0.1},
                                           RefineLossCase{"class_pairs", true, false, 0.1},
                                           RefineLossCase{"shared", false, true, 0.3}),
                         [](const auto& p) { return std::string(p.param.name); });

std::size_t node_total(const VarnoltModel& m) {
  std::size_t n = 0;
  for (const DecisionTree& t : m.trees) n += t.values.size();
  return n;
}
// Leaves reachable from the roots (a collapse leaves the old children in the arrays).
std::size_t leaf_total(const VarnoltModel& m) {
  std::size_t n = 0;
  for (const DecisionTree& t : m.trees) {
    std::vector<uint32_t> stack = {0};
    while (!stack.empty()) {
      const uint32_t v = stack.back();
      stack.pop_back();
      if (t.split_features[v] == kLeafFeature) {
        ++n;
      } else {
        stack.push_back(t.left_children[v]);
        stack.push_back(t.right_children[v]);
      }
    }
  }
  return n;
}

TEST(PassesAfterTheLoop, LeafSplittingGrowsTreesAndRefinementCollapses) {
  Data d = make_data(400, 3);
  VarnoltModel plain_model = base_model();
  plain_model.max_depth = 1;
  const VarnoltModel plain = fit(d, 6, plain_model);
  VarnoltModel split_model = plain_model;
  split_model.n_leaf_splits = 2;
  const VarnoltModel split = fit(d, 6, split_model);
  EXPECT_EQ(split.trees.size(), plain.trees.size());
  EXPECT_GT(node_total(split), node_total(plain));
  // Without n_refine nothing collapses: every split leaf is still reachable.
  EXPECT_GT(leaf_total(split), leaf_total(plain));
  // n_refine 3: the refinement, then the collapse of the weak splits (default threshold 0.75),
  // which spends what the refinement gained on the training rows (here, at learning rate 1 over
  // 20 rounds, it gains).
  VarnoltModel unrefined_model = base_model();
  unrefined_model.learning_rate = 1.0;
  VarnoltModel refined_model = unrefined_model;
  refined_model.n_refine = 3;
  const VarnoltModel refined = fit(d, 20, refined_model);
  const VarnoltModel unrefined = fit(d, 20, unrefined_model);
  EXPECT_EQ(refined.trees.size(), unrefined.trees.size());
  EXPECT_EQ(node_total(refined), node_total(unrefined));
  EXPECT_LT(leaf_total(refined), leaf_total(unrefined));
  EXPECT_NE(values_of(refined), values_of(unrefined));
}

// The multiclass loop's collapse threshold adds gamma, 4 x split_pessimism and 0.75 from the left:
// with gamma 0.1 and split_pessimism 0.15 it is 1.45, one bit below the single-output loop's. A
// stump whose statistic (vL - vR)^2 / (1/2 + 1/2) is exactly the latter keeps its split here
// (refine_alpha 0 leaves the refined values as they were).
TEST(PassesAfterTheLoop, CollapseTakesTheMulticlassThreshold) {
  RefineFixture f;
  f.model.gamma = 0.1;
  f.model.split_pessimism = 0.15;
  f.model.n_refine = 1;
  f.model.refine_alpha = 0.0;
  DecisionTree stump = stump_tree();
  stump.values = {0.0, 1.2041594578792296, 0.0};  // squared: 1.4500000000000002
  stump.node_h_sum = {2.0, 1.0, 1.0};
  f.model.trees[0] = stump;
  passes_after_loop(f.model, f.binned, f.labels, 3, 3, std::nullopt);
  EXPECT_EQ(f.model.trees[0].split_features[0], 0u);
  EXPECT_EQ(f.model.trees[0].values, stump.values);
  // Just below 1.45 it collapses.
  RefineFixture g;
  g.model = f.model;
  stump.values[1] = 1.2041594578792294;  // squared: 1.4499999999999997
  g.model.trees[0] = stump;
  passes_after_loop(g.model, g.binned, g.labels, 3, 3, std::nullopt);
  EXPECT_EQ(g.model.trees[0].split_features[0], kLeafFeature);
}

// A refit between rounds leaves the hessian sums of a nearly fitted model in the trees, and the
// collapse test then calls every split weak, the ones that carry the fit too. A tree's collapses
// stay only when they cost the training rows no more than the test takes them to.
TEST(PassesAfterTheLoop, CollapseKeepsTheSplitsThatCarryTheFit) {
  Data d = make_data(600, 6);
  VarnoltModel m = fit(d, 30, base_model());
  const double fitted = training_logloss(m, d, 3);
  for (DecisionTree& t : m.trees) std::fill(t.node_h_sum.begin(), t.node_h_sum.end(), 1e-3);
  m.n_refine = 1;
  m.refine_alpha = 0.0;  // the refinement keeps the values: what moves is the collapse's
  const std::size_t leaves = leaf_total(m);
  passes_after_loop(m, d.binned, d.y, d.n, 3, std::nullopt);
  // Collapsing every weak split took the loss to ln 3, every tree to its root.
  EXPECT_LT(training_logloss(m, d, 3), fitted + 0.01);
  EXPECT_GT(10 * leaf_total(m), 9 * leaves);
}

TEST(PassesAfterTheLoop, SameBitsOnOneAndManyThreads) {
  Data d = make_data(5000, 4);
  const auto run = [&](std::size_t threads) {
    VarnoltModel m = base_model();
    m.n_refine = 2;
    m.n_leaf_splits = 1;
    m.refine_every = 2;
    m.leaf_linear = true;
    with_pool(threads, [&] { fit_multiclass(m, d.binned, d.y, d.n, 2, 4, nullptr, std::nullopt,
                                            std::nullopt); });
    return m;
  };
  const VarnoltModel one = run(1);
  const VarnoltModel many = run(4);
  EXPECT_EQ(values_of(one), values_of(many));
  for (std::size_t t = 0; t < one.trees.size(); ++t) {
    EXPECT_EQ(one.trees[t].ramp_slopes, many.trees[t].ramp_slopes) << t;
  }
}

}  // namespace
}  // namespace varnolt
