// multiclass_paths_test.cpp: the round paths beyond per-class trees as the loop runs them: fold-
// ordered boosting's fold step and debug lines, shared multi-output rounds (item shapes, coupled
// copies, the probability-average round) and ordered multi-output folds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "data/training_binning.hpp"
#include "leaf/chain_factors.hpp"
#include "loop/loop_fixtures.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/fit_multiclass.hpp"
#include "multiclass/shared_trees.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Six rows coded 0..5; the stump sends rows 0-2 to leaf 1 and 3-5 to leaf 2. Two fold copies of
// two classes; both copies see the same gradients unless a test says otherwise.
struct FoldFixture {
  BinnedData binned;
  DecisionTree tree = stump_tree();
  VarnoltModel model;
  MulticlassRun run{0};
  FoldFixture() {
    binned = build_binned_data(std::vector<double>{0, 1, 2, 3, 4, 5}, 6, 1, 32, {}, 0);
    tree.split_bins[0] = 2;
    model.lambda_reg = 1.0;
    model.learning_rate = 0.5;
    run.n_rows = 6;
    run.n_classes = 2;
    run.margins.assign(12, 0.0);
    run.fob_margins.assign(24, 0.0);
    run.fob_f = 2;
    run.fob_g = {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6};
    run.fob_h = {1, 1, 2, 1, 1, 1, 1, 1, 2, 1, 1, 1};
  }
  // Entry (f, i, k) of the fold copies.
  double copy(int fold, int row, int k) const { return run.fob_margins[(fold * 6 + row) * 2 + k]; }
};

TEST(FoldOrderedStep, OwnFoldCopyTakesTheOtherFoldsNewtonValue) {
  FoldFixture f;
  // Leaf 1: rows 0, 1 in fold 0 and row 2 in fold 1. Leaf 2: every row in fold 0.
  f.run.fob_fold = {0, 0, 1, 0, 0, 0};
  fold_ordered_step(f.run, f.model, f.tree, f.binned, 1, 5);
  const double step = 0.5;
  // Rows of fold 0 in leaf 1 see row 2 alone: -(3) / (2 + 1); row 2 sees rows 0-1: -(3) / (2 + 1).
  EXPECT_DOUBLE_EQ(f.copy(0, 0, 1), -step * 3.0 / 3.0);
  EXPECT_DOUBLE_EQ(f.copy(0, 1, 1), -step * 3.0 / 3.0);
  EXPECT_DOUBLE_EQ(f.copy(1, 2, 1), -step * 3.0 / 3.0);
  // Leaf 2 holds only fold 0: copy 0 has no out-of-fold curvature there, unchanged; copy 1 learns
  // it from rows 3-5: -(4 + 5 + 6) / (3 + 1).
  for (const int i : {3, 4, 5}) {
    EXPECT_EQ(f.copy(0, i, 1), 0.0) << i;
    EXPECT_DOUBLE_EQ(f.copy(1, i, 1), -step * 15.0 / 4.0) << i;
  }
  // Class 0 and the training margins stay.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.copy(0, i, 0), 0.0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.copy(1, i, 0), 0.0);
  EXPECT_EQ(f.run.margins, std::vector<double>(12, 0.0));
}

TEST(FoldOrderedStep, TreeScaleAndLambdaEnterTheStep) {
  FoldFixture f;
  f.run.fob_fold = {0, 1, 0, 1, 0, 1};
  f.run.tree_scale = 0.5;
  f.model.lambda_reg = 0.0;
  fold_ordered_step(f.run, f.model, f.tree, f.binned, 0, 9);
  // Row 0 (fold 0, leaf 1): other fold's row 1: g 2, h 1.
  EXPECT_DOUBLE_EQ(f.copy(0, 0, 0), -0.25 * 2.0);
  // Row 3 (fold 1, leaf 2): other fold's rows 4: g 5, h 1.
  EXPECT_DOUBLE_EQ(f.copy(1, 3, 0), -0.25 * 5.0);
}

// Each copy is moved by its own gradients on the other folds' rows, on every row (its own fold's
// rows included): a copy driven by the other copies' gradients never corrects its own errors.
TEST(FoldOrderedStep, EachCopyLearnsFromItsOwnGradients) {
  FoldFixture f;
  f.run.fob_fold = {0, 0, 1, 0, 0, 0};
  f.run.fob_g = {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60};
  fold_ordered_step(f.run, f.model, f.tree, f.binned, 1, 0);
  // Copy 0, leaf 1: row 2 under copy 0: -(3) / (2 + 1) x 0.5, on rows 0, 1 and 2.
  for (const int i : {0, 1, 2}) EXPECT_DOUBLE_EQ(f.copy(0, i, 1), -0.5) << i;
  // Copy 1, leaf 1: rows 0 and 1 under copy 1: -(10 + 20) / (2 + 1) x 0.5.
  for (const int i : {0, 1, 2}) EXPECT_DOUBLE_EQ(f.copy(1, i, 1), -5.0) << i;
  // Copy 1, leaf 2: rows 3-5 under copy 1: -(150) / (3 + 1) x 0.5.
  for (const int i : {3, 4, 5}) EXPECT_DOUBLE_EQ(f.copy(1, i, 1), -18.75) << i;
}

// With the class tree's chain traced, a copy moves by its out-of-fold value passed through the
// whole chain: in a round of two trees per class with a max_delta_step clamp of 0.5, the stump's
// right leaf (0.6, clamped, then halved) is pinned at 0.25 whatever a copy's own value there, and
// the left leaf (-0.4 / 2) keeps half of any value.
TEST(FoldOrderedStep, ChainedCopiesMoveByTheStoredTreesMap) {
  FoldFixture f;
  f.run.fob_fold = {0, 1, 0, 1, 0, 1};
  f.run.tree_scale = 0.5;
  f.model.max_delta_step = 0.5;
  DecisionTree stored = f.tree;
  ChainFactors trace;
  start_chain_factors(&trace, stored);
  finish_class_tree(f.run, f.model, stored, f.binned, 0, 2, 0.5, &trace);
  fold_chain_factors(&trace, stored);
  ASSERT_EQ(stored.values, (std::vector<double>{0.05, -0.2, 0.25}));
  fold_ordered_step(f.run, f.model, stored, f.binned, 0, 9, &trace);
  // Row 0 (fold 0, leaf 1): the other fold's row 1 (g 2, h 1): x = -2 / (1 + 1), halved.
  EXPECT_DOUBLE_EQ(f.copy(0, 0, 0), 0.5 * (0.5 * (-2.0 / 2.0)));
  // Row 1 (fold 1, leaf 1): rows 0 and 2 (g 1 + 3, h 1 + 2): x = -4 / (3 + 1), halved.
  EXPECT_DOUBLE_EQ(f.copy(1, 1, 0), 0.5 * (0.5 * (-4.0 / 4.0)));
  // Rows of leaf 2 move by the pinned value, in either fold.
  EXPECT_DOUBLE_EQ(f.copy(1, 3, 0), 0.5 * 0.25);
  EXPECT_DOUBLE_EQ(f.copy(0, 4, 0), 0.5 * 0.25);
}

// Under the shrink toward the parent a leaf takes part of its parent's value, which no row of the
// leaf decides. A copy whose leaf has no rows outside its fold has no estimate of its own (0) and
// still takes that part, as the stored leaf gives it; a copy that stays lags the stored model by
// it every round.
TEST(FoldOrderedStep, EmptyOutOfFoldLeafTakesTheParentsPart) {
  FoldFixture f;
  // Leaf 1: rows 0, 1 in fold 0 and row 2 in fold 1. Leaf 2: every row in fold 0.
  f.run.fob_fold = {0, 0, 1, 0, 0, 0};
  f.model.hierarchical_shrinkage = 20.0;
  DecisionTree stored = f.tree;
  stored.values = {2.0, -0.4, 0.6};
  ChainFactors trace;
  start_chain_factors(&trace, stored);
  finish_class_tree(f.run, f.model, stored, f.binned, 0, 1, 1.0, &trace);
  fold_chain_factors(&trace, stored);
  const double b = stored.values[0];
  const double u = (stored.values[2] - b) / (0.6 - b);
  ASSERT_GT(1.0 - u, 0.1);
  fold_ordered_step(f.run, f.model, stored, f.binned, 1, 9, &trace);
  // Copy 0 on leaf 2: the parent's part alone; copy 1 there: rows 3-5's Newton value, shrunk.
  const double own = -(4.0 + 5.0 + 6.0) / (3.0 + 1.0);
  for (const int i : {3, 4, 5}) {
    EXPECT_NEAR(f.copy(0, i, 1), 0.5 * b * (1.0 - u), 1e-12) << i;
    EXPECT_NEAR(f.copy(1, i, 1), 0.5 * (b + (own - b) * u), 1e-12) << i;
  }
}

// A copy moves by its out-of-fold value plus what prediction gives the row beyond the node value
// (a lookup cell, extra terms), times the learning rate alone: those are stored scaled already.
class FoldOrderedExcess : public ::testing::TestWithParam<LeafExcess> {};
INSTANTIATE_TEST_SUITE_P(Leaves, FoldOrderedExcess,
                         ::testing::Values(LeafExcess::kTable, LeafExcess::kRamp,
                                           LeafExcess::kBoth));

TEST_P(FoldOrderedExcess, CopiesTakeWhatPredictionAddsBeyondTheNodeValue) {
  FoldFixture plain;
  FoldFixture with;
  with.tree = with_leaf_excess(with.tree, GetParam());
  // Leaf 2 holds fold 0 alone: copy 0 learns nothing there and stays on rows 3-5.
  for (FoldFixture* f : {&plain, &with}) {
    f->run.fob_fold = {0, 0, 1, 0, 0, 0};
    f->run.tree_scale = 0.5;
    fold_ordered_step(f->run, f->model, f->tree, f->binned, 1, 5);
  }
  double moved = 0.0;
  for (int fold = 0; fold < 2; ++fold) {
    for (int i = 0; i < 6; ++i) {
      const uint32_t leaf = leaf_index(with.tree, with.binned, i);
      const double beyond = training_leaf_value(with.tree, with.binned, i, leaf) -
                            with.tree.values[leaf];
      const bool learns = !(fold == 0 && leaf == 2);
      moved += learns ? std::fabs(beyond) : 0.0;
      EXPECT_NEAR(with.copy(fold, i, 1) - plain.copy(fold, i, 1), learns ? 0.5 * beyond : 0.0,
                  1e-12)
          << "copy " << fold << ", row " << i;
    }
  }
  EXPECT_GT(moved, 0.5);
}

// The gradients of each copy come from that copy's probabilities with the loop's targets.
TEST(FoldOrderedStep, CopyGradientsReadEachCopysProbabilities) {
  FoldFixture f;
  f.run.n_rows = 2;
  f.run.fob_probs = {0.25, 0.75, 0.5, 0.5,   // copy 0, rows 0-1
                     0.9, 0.1, 0.2, 0.8};    // copy 1
  f.run.classes = {1, 0};
  fold_copy_gradients(f.run, f.model, 0);
  const std::vector<double> g{0.25, -0.5, 0.9, -0.8};
  const std::vector<double> h{0.25 * 0.75, 0.25, 0.9 * 0.1, 0.2 * 0.8};
  ASSERT_EQ(f.run.fob_g.size(), 4u);
  ASSERT_EQ(f.run.fob_h.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(f.run.fob_g[i], g[i]) << i;
    EXPECT_DOUBLE_EQ(f.run.fob_h[i], h[i]) << i;
  }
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
    d.y.push_back((a > 0.5 ? 1.0 : 0.0) + (b > 0.5 ? 1.0 : 0.0));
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

// A per-class round under fold-ordered boosting traces the class chain, honest trees or not, and
// the copies follow it: with a tight max_delta_step clamp every leaf is pinned, so no copy moves
// further than the clamp times the learning rate, however large its out-of-fold values are.
class FoldOrderedClassRound : public ::testing::TestWithParam<bool> {};

// A first class round of three classes over two folds (rows alternate), every copy and the
// training margins at the start; the training margins' probabilities all `model_prob`.
MulticlassRun two_fold_class_round(const Data& d, double model_prob) {
  const std::size_t n = d.y.size(), kk = 3;
  MulticlassRun run(1);
  run.n_classes = kk;
  run.n_rows = n;
  run.n_features = 2;
  run.n_rounds = 2;
  run.labels = d.y;
  for (const double y : d.y) run.classes.push_back(static_cast<uint64_t>(y));
  run.margins.assign(n * kk, 0.0);
  run.probs.assign(n * kk, 1.0 / 3.0);
  run.g.assign(n, 0.0);
  run.h.assign(n, 0.0);
  run.leaf_budget = 8;
  run.monotone.assign(2, 0);
  run.fob_f = 2;
  for (std::size_t i = 0; i < n; ++i) run.fob_fold.push_back(static_cast<uint8_t>(i % 2));
  run.fob_margins.assign(2 * n * kk, 0.0);
  run.fob_probs.assign(2 * n * kk, 1.0 / 3.0);
  run.fob_model_probs.assign(n * kk, model_prob);
  return run;
}

TEST_P(FoldOrderedClassRound, CopiesStayWithinTheClamp) {
  Data d = make_data(200, 4);
  ensure_row_major_bins(d.binned);
  VarnoltModel model = base_model();
  model.honest = GetParam();
  model.max_delta_step = 1e-3;
  model.learning_rate = 1.0;
  const std::size_t kk = 3;
  MulticlassRun run = two_fold_class_round(d, 1.0 / 3.0);
  grow_class_trees(run, model, d.binned, 0);
  ASSERT_EQ(model.trees.size(), kk);
  double largest = 0.0;
  for (const double m : run.fob_margins) largest = std::max(largest, std::fabs(m));
  EXPECT_LE(largest, 1e-3 * (1.0 + 1e-12));
  EXPECT_GT(largest, 0.5e-3);  // the copies do move
}

INSTANTIATE_TEST_SUITE_P(Honest, FoldOrderedClassRound, ::testing::Bool());

// The trees of a fold-ordered round are grown on the own-fold copies' gradients, but their values
// and the training margins come from the gradients at the training margins, and the margins move
// by the stored values: a model valued on the copies' out-of-fold residuals never corrects its
// own errors and drifts without bound. Here the copies are at the start (probabilities 1/3) while
// the training margins already give each row's class 0.8: every stored value is the Newton value
// of the training margins' gradients over the leaf's rows, far smaller than the copies' would be.
TEST(FoldOrderedClassRound, StoredValuesComeFromTheTrainingMargins) {
  Data d = make_data(200, 4);
  ensure_row_major_bins(d.binned);
  VarnoltModel model = base_model();
  model.learning_rate = 0.5;
  const std::size_t n = 200, kk = 3;
  MulticlassRun run = two_fold_class_round(d, 0.1);
  for (std::size_t i = 0; i < n; ++i) run.fob_model_probs[i * kk + run.classes[i]] = 0.8;
  grow_class_trees(run, model, d.binned, 0);
  ASSERT_EQ(model.trees.size(), kk);
  std::vector<double> g(n), h(n);
  for (std::size_t k = 0; k < kk; ++k) {
    const DecisionTree& tree = model.trees[k];
    class_gradients(run.fob_model_probs, run.classes, kk, k, 0.0, {}, g, h);
    std::vector<double> gs(tree.values.size(), 0.0), hs(tree.values.size(), 0.0);
    std::vector<double> count(tree.values.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t j = leaf_index(tree, d.binned, i);
      gs[j] += g[i];
      hs[j] += h[i];
      count[j] += 1.0;
    }
    for (std::size_t j = 0; j < tree.values.size(); ++j) {
      if (count[j] == 0.0) continue;
      const double expected = -gs[j] / (hs[j] + std::max(10.0 / count[j], 1.0) * 1.0);
      EXPECT_NEAR(tree.values[j], expected, 1e-12) << "class " << k << " node " << j;
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_DOUBLE_EQ(run.margins[i * kk + k], 0.5 * leaf_value(tree, d.binned, i))
          << "class " << k << " row " << i;
    }
  }
}

// An honest tree's copies estimate from the estimation rows outside their fold, as its stored
// values come from the estimation rows alone: with rows 0-1 listed (row 1 twice), the growth rows
// never enter a copy's value, and the L2 term is weighed up by 10 / m for m such rows.
TEST(FoldOrderedStep, HonestCopiesTakeTheEstimationRowsOutsideTheirFold) {
  FoldFixture f;
  f.run.fob_fold = {0, 1, 0, 1, 0, 1};
  const std::vector<uint32_t> estimation{0, 1, 1, 4};
  fold_ordered_step(f.run, f.model, f.tree, f.binned, 0, 9, nullptr, estimation);
  // Leaf 1, copy 0: row 1 twice (g 2, h 1 each): -(4) / (2 + 10 / 2 x 1) x 0.5, on rows 0-2.
  for (const int i : {0, 1, 2}) EXPECT_DOUBLE_EQ(f.copy(0, i, 0), -0.5 * 4.0 / 7.0) << i;
  // Leaf 1, copy 1: row 0 (g 1, h 1): -(1) / (1 + 10) x 0.5.
  for (const int i : {0, 1, 2}) EXPECT_DOUBLE_EQ(f.copy(1, i, 0), -0.5 * 1.0 / 11.0) << i;
  // Leaf 2: row 4 is in fold 0, so copy 0 has no estimate there; copy 1 takes row 4 alone.
  for (const int i : {3, 4, 5}) {
    EXPECT_EQ(f.copy(0, i, 0), 0.0) << i;
    EXPECT_DOUBLE_EQ(f.copy(1, i, 0), -0.5 * 5.0 / 11.0) << i;
  }
}

TEST(FoldOrderedFit, DebugLinesFollowTheFirstThreeRoundsOfClassZero) {
  Data d = make_data(64, 1);
  VarnoltModel m = base_model();
  m.fold_ordered = 2;
  m.n_trees_per_round = 2;
  testing::internal::CaptureStderr();
  fit_multiclass(m, d.binned, d.y, d.n, 2, 4, nullptr, std::nullopt, std::nullopt, true);
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> rounds;
  std::size_t at = 0;
  while ((at = err.find("[fob-debug] round=", at)) != std::string::npos) {
    at += 18;
    rounds.push_back(err.substr(at, err.find(' ', at) - at));
  }
  EXPECT_EQ(rounds, (std::vector<std::string>{"0", "0", "1", "1", "2", "2"}));
  EXPECT_NE(err.find("-> use_fob=true fob_f=2\n"), std::string::npos);
  EXPECT_NE(err.find(" k=0 track-divergence="), std::string::npos);
  // Without the switch nothing is written.
  VarnoltModel quiet = base_model();
  quiet.fold_ordered = 2;
  testing::internal::CaptureStderr();
  fit_multiclass(quiet, d.binned, d.y, d.n, 2, 4, nullptr, std::nullopt, std::nullopt, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FoldOrderedFit, ChangesThePerClassModelButNotTheClassPairOne) {
  Data d = make_data(200, 2);
  const auto fit = [&](uint64_t folds, bool pairs) {
    VarnoltModel m = base_model();
    m.fold_ordered = folds;
    m.multiclass_pair_sequence = pairs;
    m.subsample_rate = 0.8;
    fit_multiclass(m, d.binned, d.y, d.n, 2, 5, nullptr, std::nullopt, std::nullopt);
    return m.trees;
  };
  const auto differs = [](const std::vector<DecisionTree>& a, const std::vector<DecisionTree>& b) {
    if (a.size() != b.size()) return true;
    for (std::size_t t = 0; t < a.size(); ++t) {
      if (a[t].values != b[t].values) return true;
    }
    return false;
  };
  EXPECT_TRUE(differs(fit(0, false), fit(2, false)));
  // Class-pair rounds read the training margins: the fold setting changes nothing.
  EXPECT_FALSE(differs(fit(0, true), fit(2, true)));
}

struct ShapeCase {
  const char* name;
  std::string policy;
  uint64_t max_depth;
  uint64_t j;
  bool main_effect;
  std::size_t depth;
  double lambda;
  bool oblivious;
};
class SharedItemShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(SharedItemShapes, FollowTheHeterogeneousTable) {
  const ShapeCase& c = GetParam();
  VarnoltModel m;
  m.grow_policy = c.policy;
  m.max_depth = c.max_depth;
  m.lambda_reg = 1.0;
  m.hetero_trees = true;
  m.main_effect_depth = 3;
  m.extra_trees = true;  // without prob_avg no item draws random thresholds
  const SharedItemShape s = shared_item_shape(m, c.j, 3, c.main_effect);
  EXPECT_EQ(s.depth, c.depth);
  EXPECT_EQ(s.lambda, c.lambda);
  EXPECT_EQ(s.oblivious, c.oblivious);
  EXPECT_FALSE(s.extra_trees);
  // Fewer than three trees: no heterogeneous rows.
  const SharedItemShape two = shared_item_shape(m, c.j % 2, 2, false);
  EXPECT_EQ(two.depth, c.max_depth);
  EXPECT_EQ(two.lambda, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedItemShapes,
    testing::Values(ShapeCase{"item0", "depthwise", 6, 0, false, 6, 1.0, false},
                    ShapeCase{"item1", "depthwise", 6, 1, false, 5, 2.0, true},
                    ShapeCase{"item2", "depthwise", 6, 2, false, 7, 0.5, false},
                    ShapeCase{"item3_like_0", "depthwise", 6, 3, false, 6, 1.0, false},
                    ShapeCase{"oblivious_item0", "oblivious", 6, 0, false, 6, 1.0, true},
                    ShapeCase{"oblivious_item1", "oblivious", 6, 1, false, 5, 2.0, false},
                    ShapeCase{"depth2_item1", "depthwise", 2, 1, false, 2, 2.0, true},
                    ShapeCase{"depth0_item1", "depthwise", 0, 1, false, 2, 2.0, true},
                    ShapeCase{"main_effect", "oblivious", 2, 0, true, 2, 1.0, false}),
    [](const testing::TestParamInfo<ShapeCase>& p) { return std::string(p.param.name); });

TEST(SharedItemShapes, RandomThresholdsNeedProbabilityAveraging) {
  VarnoltModel m;
  m.extra_trees = true;
  m.prob_avg = true;
  EXPECT_TRUE(shared_item_shape(m, 0, 1, false).extra_trees);
  m.hetero_trees = true;
  EXPECT_FALSE(shared_item_shape(m, 1, 3, false).extra_trees);
  EXPECT_TRUE(shared_item_shape(m, 2, 3, false).extra_trees);
}

TEST(SharedFit, ClassCopiesShareOneStructurePerTree) {
  Data d = make_data(200, 3);
  VarnoltModel m = base_model();
  m.multi_output_tree = true;
  m.n_trees_per_round = 2;
  fit_multiclass(m, d.binned, d.y, d.n, 2, 3, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(m.multiclass_trees_per_class, 2u);
  ASSERT_EQ(m.trees.size(), 18u);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t j = 0; j < 2; ++j) {
      const DecisionTree& first = m.trees[6 * r + j];
      for (std::size_t k = 1; k < 3; ++k) {
        const DecisionTree& copy = m.trees[6 * r + 2 * k + j];
        EXPECT_EQ(copy.split_features, first.split_features);
        EXPECT_EQ(copy.split_bins, first.split_bins);
        EXPECT_NE(copy.values, first.values);
      }
    }
  }
}

TEST(SharedFit, CoupledCopiesSumToZeroAtEveryReachedNode) {
  Data d = make_data(200, 4);
  VarnoltModel m = base_model();
  m.multi_output_tree = true;
  m.multiclass_coupled_leaves = true;
  fit_multiclass(m, d.binned, d.y, d.n, 2, 3, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(m.trees.size(), 9u);
  for (std::size_t r = 0; r < 3; ++r) {
    for (uint64_t i = 0; i < d.n; ++i) {
      const uint32_t node = leaf_index(m.trees[3 * r], d.binned, i);
      double sum = 0.0;
      for (std::size_t k = 0; k < 3; ++k) sum += m.trees[3 * r + k].values[node];
      EXPECT_NEAR(sum, 0.0, 1e-12) << r << " row " << i;
    }
  }
}

// One coupled shared round of depth 2 over twelve rows coded 0..11 with uniform probabilities.
// Every row is in sample: its class-k margin moves by the learning rate times the stored class-k
// value of its leaf multiplied by (cnt - 1)/cnt, cnt = the rows of that leaf (a row alone in its
// leaf moves by nothing). Multiplying by cnt - 1 before dividing differs in the last bit for 10 of
// these 36 values.
TEST(SharedRound, CoupledMarginStepDampsEachInSampleRowByItsLeafCount) {
  const std::vector<double> labels{1, 1, 2, 1, 2, 1, 2, 0, 1, 0, 1, 0};
  const uint64_t n = labels.size();
  std::vector<double> x;
  for (uint64_t i = 0; i < n; ++i) x.push_back(static_cast<double>(i));
  BinnedData binned = build_binned_data(x, n, 1, 32, {}, 0);
  VarnoltModel model = base_model();
  model.multi_output_tree = true;
  model.multiclass_coupled_leaves = true;
  model.max_depth = 2;
  model.min_child_weight = 0.0;
  model.learning_rate = 0.5;
  MulticlassRun run(0);
  run.n_classes = 3;
  run.n_rows = n;
  run.n_features = 1;
  run.n_rounds = 1;
  run.labels = labels;
  for (const double y : labels) run.classes.push_back(static_cast<uint64_t>(y));
  run.margins.assign(n * 3, 0.0);
  run.probs.assign(n * 3, 1.0 / 3.0);
  run.g.assign(n, 0.0);
  run.h.assign(n, 0.0);
  for (uint32_t i = 0; i < n; ++i) run.all_rows.push_back(i);
  run.leaf_budget = 4;
  run.monotone = {0};
  grow_shared_round(run, model, binned, 0);
  ASSERT_EQ(model.trees.size(), 3u);
  const DecisionTree& tree = model.trees[0];
  std::vector<double> cnt(tree.values.size(), 0.0);
  for (uint64_t i = 0; i < n; ++i) cnt[leaf_index(tree, binned, i)] += 1.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double c = cnt[leaf_index(tree, binned, i)];
    for (std::size_t k = 0; k < 3; ++k) {
      const double v = leaf_value(model.trees[k], binned, i);
      const double expected = c > 1.0 ? 0.5 * (v * ((c - 1.0) / c)) : 0.0;
      EXPECT_EQ(run.margins[i * 3 + k], expected) << i << " " << k;
    }
  }
}

TEST(SharedFit, ProbabilityAverageRoundStoresSmoothedFrequenciesOnAnyThreadCount) {
  Data d = make_data(300, 5);
  const auto fit = [&](std::size_t threads) {
    VarnoltModel m = base_model();
    m.multi_output_tree = true;
    m.prob_avg = true;
    m.n_trees_per_round = 3;
    m.label_smooth = 0.1;
    with_pool(threads, [&] {
      fit_multiclass(m, d.binned, d.y, d.n, 2, 1, nullptr, std::nullopt, std::nullopt);
    });
    return m;
  };
  const VarnoltModel one = fit(1);
  const VarnoltModel many = fit(4);
  ASSERT_EQ(one.trees.size(), 9u);
  for (std::size_t t = 0; t < 9; ++t) EXPECT_EQ(one.trees[t].values, many.trees[t].values) << t;
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t v = 0; v < one.trees[j].values.size(); ++v) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        const double p = one.trees[3 * k + j].values[v];
        EXPECT_GT(p, 0.0);
        sum += p;
      }
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
  }
}

// A shared round without honest trees moves each class's training margins leave-one-out: a row of
// a leaf with at least two rows takes the leaf's Newton value without its own gradient, passed
// through what the leaf chain did to the stored copy (here the learning-rate decay, a factor 0.5
// in the last of two rounds). Neither the plain stored value nor the unchained value will do.
TEST(SharedRound, LeaveOneOutMarginsFollowTheLeafChain) {
  BinnedData binned = build_binned_data(std::vector<double>{0, 1, 2, 3, 4, 5}, 6, 1, 32, {}, 0);
  VarnoltModel model = base_model();
  model.multi_output_tree = true;
  model.max_depth = 1;
  model.min_child_weight = 0.1;
  model.lambda_reg = 1.0;
  model.learning_rate = 0.5;
  model.lr_decay = 0.5;
  const std::vector<double> labels{0, 0, 1, 0, 1, 1};
  MulticlassRun run(0);
  run.n_classes = 2;
  run.n_rows = 6;
  run.n_features = 1;
  run.n_rounds = 2;
  run.labels = labels;
  run.classes = {0, 0, 1, 0, 1, 1};
  run.margins.assign(12, 0.0);
  run.probs = {0.5, 0.5, 0.6, 0.4, 0.3, 0.7, 0.45, 0.55, 0.5, 0.5, 0.2, 0.8};
  run.monotone.assign(1, 0);
  grow_shared_round(run, model, binned, 1);
  ASSERT_EQ(model.trees.size(), 2u);
  ASSERT_EQ(model.trees[0].values.size(), 3u) << "the fixture must grow a stump";
  for (std::size_t k = 0; k < 2; ++k) {
    const DecisionTree& copy = model.trees[k];
    std::vector<double> g(6), h(6), leaf_g(3, 0.0), leaf_h(3, 0.0), leaf_n(3, 0.0);
    for (uint32_t i = 0; i < 6; ++i) {
      const double p = run.probs[i * 2 + k];
      g[i] = p - (run.classes[i] == k ? 1.0 : 0.0);
      h[i] = p * (1.0 - p);
      const uint32_t leaf = leaf_index(copy, binned, i);
      leaf_g[leaf] += g[i];
      leaf_h[leaf] += h[i];
      leaf_n[leaf] += 1.0;
    }
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t leaf = leaf_index(copy, binned, i);
      ASSERT_GE(leaf_n[leaf], 2.0);
      const double loo = -(leaf_g[leaf] - g[i]) / (leaf_h[leaf] - h[i] + model.lambda_reg);
      EXPECT_NEAR(run.margins[i * 2 + k], 0.5 * (0.5 * loo), 1e-15)
          << "row " << i << " class " << k;
      EXPECT_GT(std::fabs(run.margins[i * 2 + k] - 0.5 * copy.values[leaf]), 1e-6);
    }
  }
}

// Two folds of two rows (rows 0, 2 in fold 0; rows 1, 3 in fold 1), one leaf per tree
// (min_child_weight forbids a split). Copy 1 already leans to class 1 on fold 0's rows, so its
// slot must take its class values from its own probabilities there, not from the rows' own folds.
TEST(OrderedFoldsRound, EachSlotTakesItsCopysGradients) {
  BinnedData binned = build_binned_data(std::vector<double>{0, 1, 2, 3}, 4, 1, 32, {}, 0);
  VarnoltModel model = base_model();
  model.min_child_weight = 100.0;
  model.lambda_reg = 1.0;
  model.learning_rate = 0.5;
  const std::vector<double> labels{0, 1, 0, 1};
  MulticlassRun run(0);
  run.n_classes = 2;
  run.n_rows = 4;
  run.n_features = 1;
  run.n_rounds = 2;
  run.labels = labels;
  run.classes = {0, 1, 0, 1};
  run.margins.assign(8, 0.0);
  run.probs.assign(8, 0.5);  // every row's own-fold copy is still at 0
  run.n_folds = 2;
  run.fold_of = {0, 1, 0, 1};
  run.complements = {{1, 3}, {0, 2}};
  run.ordered_margins.assign(16, 0.0);
  const double lean = std::log(3.0);
  run.ordered_margins[(4 + 0) * 2 + 1] = lean;  // copy 1, row 0: p = (0.25, 0.75)
  run.ordered_margins[(4 + 2) * 2 + 1] = lean;  // copy 1, row 2
  const std::vector<double> start = run.ordered_margins;
  run.ordered_probs = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5,
                       0.25, 0.75, 0.5, 0.5, 0.25, 0.75, 0.5, 0.5};
  grow_ordered_round(run, model, binned, 0);
  ASSERT_EQ(model.trees.size(), 4u);  // class 0: slots 0, 1; class 1: slots 0, 1
  // The refit's lambda is max(10 / rows, 1) x lambda_reg = 5 for a leaf of two rows.
  // Slot 0 (rows 1, 3, class 1) under copy 0: class 0 g = 0.5 each, h = 0.25 each.
  const double v00 = -(0.5 + 0.5) / (0.25 + 0.25 + 5.0);
  // Slot 1 (rows 0, 2, class 0) under copy 1: class 0 g = -0.75 each, h = 0.1875 each (the rows'
  // own-fold copy 0 would give g = -0.5, h = 0.25).
  const double v01 = -(-0.75 - 0.75) / (0.1875 + 0.1875 + 5.0);
  EXPECT_DOUBLE_EQ(model.trees[0].values[0], v00);
  EXPECT_DOUBLE_EQ(model.trees[1].values[0], v01);
  EXPECT_DOUBLE_EQ(model.trees[2].values[0], -v00);
  EXPECT_DOUBLE_EQ(model.trees[3].values[0], -v01);
  // Every row of copy f moves by learning_rate x its slot's value; the training margins by the
  // learning rate over F times the sum of both slots.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(run.ordered_margins[i * 2 + 0], 0.5 * v00) << i;
    EXPECT_DOUBLE_EQ(run.ordered_margins[(4 + i) * 2 + 0], start[(4 + i) * 2] + 0.5 * v01) << i;
    EXPECT_DOUBLE_EQ(run.ordered_margins[(4 + i) * 2 + 1], start[(4 + i) * 2 + 1] - 0.5 * v01)
        << i;
    EXPECT_DOUBLE_EQ(run.margins[i * 2 + 0], 0.25 * v00 + 0.25 * v01) << i;
  }
}

// The class copies of the ordered folds are finished (here by the Newton-decrement cap) before
// they move any margin: fold copy f, the averaged margins and the evaluation margins move by the
// values the copies are stored with.
TEST(OrderedFoldsRound, MarginsMoveByTheFinishedCopies) {
  BinnedData binned = build_binned_data(std::vector<double>{0, 1, 2, 3}, 4, 1, 32, {}, 0);
  VarnoltModel model = base_model();
  model.min_child_weight = 100.0;  // one leaf per tree
  model.learning_rate = 0.5;
  model.newton_decrement_cap = 0.05;
  MulticlassRun run(0);
  run.n_classes = 2;
  run.n_rows = 4;
  run.n_features = 1;
  run.n_rounds = 2;
  const std::vector<double> labels{0, 1, 1, 1};
  run.labels = labels;
  run.classes = {0, 1, 1, 1};
  run.margins.assign(8, 0.0);
  run.probs.assign(8, 0.5);
  run.n_folds = 2;
  run.fold_of = {0, 1, 0, 1};
  run.complements = {{1, 3}, {0, 2}};
  run.ordered_margins.assign(16, 0.0);
  run.ordered_probs.assign(16, 0.5);
  EvalSet eval;
  eval.bins = {0, 3};
  eval.n_rows = 2;
  run.eval = &eval;
  run.eval_margins.assign(4, 0.0);
  grow_ordered_round(run, model, binned, 0);
  ASSERT_EQ(model.trees.size(), 4u);  // class k's copy of slot s at k * 2 + s
  const auto stored = [&](std::size_t k, std::size_t slot) {
    return model.trees[k * 2 + slot].values[0];
  };
  // The cap binds: 0.05 / sqrt(lambda + H) is below the refit's value.
  ASSERT_NEAR(std::fabs(stored(0, 0)), 0.05 / std::sqrt(1.0 + 0.5), 1e-15);
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(run.margins[i * 2 + k], 0.25 * stored(k, 0) + 0.25 * stored(k, 1)) << i;
      for (std::size_t f = 0; f < 2; ++f) {
        EXPECT_DOUBLE_EQ(run.ordered_margins[(f * 4 + i) * 2 + k], 0.5 * stored(k, f)) << i;
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_DOUBLE_EQ(run.eval_margins[i * 2 + k], 0.25 * stored(k, 0) + 0.25 * stored(k, 1));
    }
  }
}

TEST(OrderedFoldsFit, FourFoldsAppendTwelveTreesPerRoundAtAQuarterRate) {
  Data d = make_data(200, 6);
  VarnoltModel m = base_model();
  m.multi_output_tree = true;
  m.ordered_boost = true;
  fit_multiclass(m, d.binned, d.y, d.n, 2, 2, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(m.multiclass_trees_per_class, 4u);
  EXPECT_EQ(m.multiclass_tree_lr_scale, 0.25);
  ASSERT_EQ(m.trees.size(), 24u);
  EXPECT_TRUE(m.tree_in_sample.empty());
  // Trees 0-3 (class 0's copies of the four folds) share structures with trees 4-7 (class 1).
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(m.trees[s].split_features, m.trees[4 + s].split_features);
  }
}

TEST(OrderedFoldsFit, FewRowsOrBucketsChangeTheFoldCount) {
  // Three rows: F = min(3, 4).
  Data d = make_data(3, 7);
  d.y = {0, 1, 2};
  VarnoltModel m = base_model();
  m.multi_output_tree = true;
  m.ordered_boost = true;
  fit_multiclass(m, d.binned, d.y, d.n, 2, 1, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(m.multiclass_trees_per_class, 3u);
  EXPECT_DOUBLE_EQ(m.multiclass_tree_lr_scale, 1.0 / 3.0);
  EXPECT_EQ(m.trees.size(), 9u);
  // A stored ordered_n_buckets of 1 turns the folds off: the shared path runs.
  Data e = make_data(100, 8);
  VarnoltModel one = base_model();
  one.multi_output_tree = true;
  one.ordered_boost = true;
  one.ordered_n_buckets = 1;
  fit_multiclass(one, e.binned, e.y, e.n, 2, 2, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(one.multiclass_trees_per_class, 1u);
  EXPECT_EQ(one.multiclass_tree_lr_scale, 1.0);
  EXPECT_EQ(one.trees.size(), 6u);
}

// Rows where feature 0 alone decides the class (features 1 and 2 are noise): every round's
// main-effect tree may split on feature 0 only.
struct MainEffectCase {
  const char* name;
  bool multi_output, ordered, pairs;
  uint64_t trees_per_round;
};
class MainEffectTrees : public testing::TestWithParam<MainEffectCase> {};

TEST_P(MainEffectTrees, SplitOnlyOnTheDominantFeature) {
  const MainEffectCase& c = GetParam();
  const uint64_t n = 400;
  Rng rng(21);
  std::vector<double> x, y;
  for (uint64_t i = 0; i < n; ++i) {
    const double a = rng.gen_float();
    x.insert(x.end(), {a, rng.gen_float(), rng.gen_float()});
    y.push_back(a < 0.33 ? 0.0 : a < 0.66 ? 1.0 : 2.0);
  }
  BinnedData binned = build_binned_data(x, n, 3, 32, {}, 0);
  VarnoltModel m = base_model();
  m.multi_output_tree = c.multi_output;
  m.ordered_boost = c.ordered;
  m.multiclass_pair_sequence = c.pairs;
  m.n_trees_per_round = c.trees_per_round;
  m.main_effect_interval = 1;
  m.main_effect_depth = 2;
  fit_multiclass(m, binned, y, n, 3, 2, nullptr, std::nullopt, std::nullopt);
  const std::size_t per_round = m.trees.size() / 2;
  for (std::size_t r = 0; r < 2; ++r) {
    // The first tree of class 0's block of the round (for class pairs: the round's tree).
    const DecisionTree& first = m.trees[r * per_round];
    bool split = false;
    for (std::size_t v = 0; v < first.split_features.size(); ++v) {
      if (first.split_features[v] == kLeafFeature) continue;
      split = true;
      EXPECT_EQ(first.split_features[v], 0u) << r;
    }
    EXPECT_TRUE(split) << r;
    // At most depth 2: 7 nodes.
    EXPECT_LE(first.split_features.size(), 7u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MainEffectTrees,
    testing::Values(MainEffectCase{"per_class", false, false, false, 2},
                    MainEffectCase{"class_pairs", false, false, true, 1},
                    MainEffectCase{"shared", true, false, false, 2},
                    MainEffectCase{"ordered_folds", true, true, false, 1}),
    [](const testing::TestParamInfo<MainEffectCase>& p) { return std::string(p.param.name); });

TEST(SharedFit, NegativeCorrelationChangesTheRefitsOfEveryTree) {
  Data d = make_data(200, 10);
  const auto fit = [&](double ncl) {
    VarnoltModel m = base_model();
    m.multi_output_tree = true;
    m.n_trees_per_round = 2;
    m.ncl_lambda = ncl;
    fit_multiclass(m, d.binned, d.y, d.n, 2, 1, nullptr, std::nullopt, std::nullopt);
    return m;
  };
  const VarnoltModel plain = fit(0.0);
  const VarnoltModel mixed = fit(0.5);
  ASSERT_EQ(mixed.trees.size(), 6u);
  for (std::size_t t = 0; t < 6; ++t) {
    // All structures are grown before G moves: same splits, other values.
    EXPECT_EQ(mixed.trees[t].split_features, plain.trees[t].split_features) << t;
    EXPECT_NE(mixed.trees[t].values, plain.trees[t].values) << t;
  }
}

// The evaluation margins a path moves must be what prediction reads back from the stored trees
// (tree order, class of a tree, learning rate x lr scale, signed pair copies): the recorded loss of
// every round equals the loss of the stored trees' margins.
struct PathCase {
  const char* name;
  bool multi_output, ordered, pairs, coupled;
  uint64_t trees_per_round;
};
class EvaluationMatchesPrediction : public testing::TestWithParam<PathCase> {};

TEST_P(EvaluationMatchesPrediction, OnEveryPath) {
  const PathCase& c = GetParam();
  Data d = make_data(150, 9);
  VarnoltModel m = base_model();
  m.multi_output_tree = c.multi_output;
  m.ordered_boost = c.ordered;
  m.multiclass_pair_sequence = c.pairs;
  m.multiclass_coupled_leaves = c.coupled;
  m.n_trees_per_round = c.trees_per_round;
  EvalSet e;
  e.bins = d.binned.bin_indices;
  e.y = d.y;
  e.n_rows = d.n;
  fit_multiclass(m, d.binned, d.y, d.n, 2, 3, &e, std::nullopt, std::nullopt);
  ASSERT_EQ(m.val_losses.size(), 3u);
  const uint64_t per = std::max<uint64_t>(1, m.multiclass_trees_per_class);
  std::vector<double> margins(d.n * 3, 0.0);
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    for (uint64_t i = 0; i < d.n; ++i) {
      margins[i * 3 + (t / per) % 3] += m.learning_rate * m.multiclass_tree_lr_scale *
                                         leaf_value(m.trees[t], d.binned, i);
    }
  }
  std::vector<uint64_t> classes;
  for (const double y : d.y) classes.push_back(static_cast<uint64_t>(y));
  EXPECT_NEAR(multiclass_logloss(margins, classes, 3), m.val_losses.back(), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EvaluationMatchesPrediction,
    testing::Values(PathCase{"per_class", false, false, false, false, 2},
                    PathCase{"class_pairs", false, false, true, false, 1},
                    PathCase{"shared", true, false, false, false, 2},
                    PathCase{"shared_coupled", true, false, false, true, 1},
                    PathCase{"ordered_folds", true, true, false, false, 1},
                    PathCase{"ordered_folds_coupled", true, true, false, true, 2}),
    [](const testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnolt
