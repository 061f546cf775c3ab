// fold_ordered_test.cpp: when fold-ordered boosting runs, how the folds are dealt, the copies'
// gradients and their out-of-fold leaf values.
#include "boost/fold_ordered.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "boost/margins.hpp"
#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "boost/round_setup.hpp"
#include "leaf/chain_factors.hpp"
#include "leaf/post_chain.hpp"
#include "leaf/shrinkage.hpp"
#include "platform/pool.hpp"
#include "loop_fixtures.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"
#include "tree/tree_builder.hpp"

namespace varnolt {
namespace {

struct ActiveCase {
  const char* name;
  void (*set)(VarnoltModel&);
  uint64_t n_rows;
  bool oob;
  bool leave_one_out;
  bool expected;
};
class FoldOrderedActive : public ::testing::TestWithParam<ActiveCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, FoldOrderedActive,
    ::testing::Values(
        ActiveCase{"fifteen_rows", [](VarnoltModel&) {}, 15, false, false, false},
        ActiveCase{"sixteen_rows", [](VarnoltModel&) {}, 16, false, false, true},
        ActiveCase{"dart", [](VarnoltModel& m) { m.dart_rate = 0.1; }, 100, false, false, false},
        ActiveCase{"mixing", [](VarnoltModel& m) { m.ncl_lambda = 0.5; }, 100, false, false, false},
        ActiveCase{"out_of_bag_state", [](VarnoltModel&) {}, 100, true, false, false},
        ActiveCase{"leave_one_out_update", [](VarnoltModel&) {}, 100, false, true, false},
        ActiveCase{"multiclass", [](VarnoltModel& m) { m.task = "multiclass"; }, 100, false, false,
                   false},
        ActiveCase{"one_fold", [](VarnoltModel& m) { m.fold_ordered = 1; }, 100, false, false,
                   false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(FoldOrderedActive, OnlyWhenEveryConditionHolds) {
  VarnoltModel model;
  model.task = "regression";
  model.fold_ordered = 4;
  GetParam().set(model);
  EXPECT_EQ(fold_ordered_active(model, GetParam().n_rows, GetParam().oob, GetParam().leave_one_out),
            GetParam().expected);
}

TEST(SetupFolds, SixteenRowsDealFourFoldsOfFourAndRepeatWithTheSeed) {
  VarnoltModel model;
  model.fold_ordered = 4;
  model.seed = 99;
  std::vector<double> start(16);
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = 0.25 * static_cast<double>(i);
  const FoldState folds = setup_folds(model, start);
  EXPECT_EQ(folds.fold_count, 4u);
  std::vector<int> sizes(4, 0);
  for (const uint8_t f : folds.fold_of_row) ++sizes.at(f);
  EXPECT_EQ(sizes, (std::vector<int>{4, 4, 4, 4}));
  EXPECT_EQ(folds.own_margins, start);
  ASSERT_EQ(folds.copies.size(), 4 * start.size());
  for (std::size_t f = 0; f < 4; ++f) {
    EXPECT_TRUE(std::equal(start.begin(), start.end(), folds.copies.begin() + f * 16)) << f;
  }
  EXPECT_EQ(setup_folds(model, start).fold_of_row, folds.fold_of_row);
  model.seed = 100;
  EXPECT_NE(setup_folds(model, start).fold_of_row, folds.fold_of_row);
  // A fold count above half the rows is cut to floor(n / 2).
  model.fold_ordered = 16;
  EXPECT_EQ(setup_folds(model, std::vector<double>(10, 0.0)).fold_count, 5u);
}

TEST(SetupFolds, FoldStreamLeavesTheRunStreamAlone) {
  const uint64_t n = 40;
  std::vector<double> x(n), y(n);
  for (uint64_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(i % 7);
    y[i] = static_cast<double>(i % 3);
  }
  auto next_draw = [&](uint64_t fold_ordered) {
    VarnoltModel model;
    model.task = "regression";
    model.fold_ordered = fold_ordered;
    BinnedData binned;
    binned.n_rows = n;
    binned.n_features = 1;
    binned.bin_indices.resize(n);
    for (uint64_t i = 0; i < n; ++i) binned.bin_indices[i] = static_cast<uint16_t>(i % 7);
    binned.bin_edges = {std::vector<double>(7, 0.0)};
    binned.is_categorical = {false};
    BoostInputs in;
    in.y = y;
    in.n_rows = n;
    in.n_features = 1;
    in.n_rounds = 1;
    BoostRun run(model.seed);
    setup_run(run, model, binned, in);
    EXPECT_EQ(run.folds.has_value(), fold_ordered == 4);
    return run.rng.next_u64();
  };
  EXPECT_EQ(next_draw(4), next_draw(0));
}

// Stump on feature 0: codes 0 go left (node 1), codes 1 right (node 2). Rows 0-2 are left, all in
// fold 0; rows 3-6 are right, rows 3 and 4 in fold 0, rows 5 and 6 in fold 1. Both copies hold
// the same margins and gradients, as in the first round.
struct StumpFolds {
  BinnedData binned;
  DecisionTree tree = stump_tree();
  std::vector<double> g{0.5, -1.0, 2.0, 1.0, 3.0, -2.0, 0.25};
  std::vector<double> h{1.0, 2.0, 1.0, 1.0, 2.0, 0.5, 1.5};
  FoldState folds;
  StumpFolds() {
    binned.n_rows = 7;
    binned.n_features = 1;
    binned.bin_indices = {0, 0, 0, 1, 1, 1, 1};
    binned.bin_edges = {{0.0, 1.0}};
    binned.is_categorical = {false};
    folds.fold_count = 2;
    folds.fold_of_row = {0, 0, 0, 0, 0, 1, 1};
    folds.own_margins = {1, 2, 3, 4, 5, 6, 7};
    for (int f = 0; f < 2; ++f) {
      folds.copies.insert(folds.copies.end(), folds.own_margins.begin(), folds.own_margins.end());
      folds.copy_grad.insert(folds.copy_grad.end(), g.begin(), g.end());
      folds.copy_hess.insert(folds.copy_hess.end(), h.begin(), h.end());
    }
  }
};

class FoldCorrection : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(RowLeaf, FoldCorrection, ::testing::Bool());
TEST_P(FoldCorrection, MovesEachRowByItsLeafEstimatedWithoutItsFold) {
  StumpFolds s;
  const double lambda = 0.5;
  const double scale = 0.3;
  // With the grower's row-to-leaf record (one row unknown) or routing every row.
  const std::vector<int32_t> row_leaf{1, 1, -1, 2, 2, 2, 2};
  pack_fold_copies(s.folds);
  apply_fold_leaf_correction(
      s.tree, s.binned, s.folds, lambda, scale,
      GetParam() ? std::span<const int32_t>(row_leaf) : std::span<const int32_t>());
  // The left leaf has no hessian outside fold 0: its rows stay.
  EXPECT_EQ(s.folds.own_margins[0], 1.0);
  EXPECT_EQ(s.folds.own_margins[1], 2.0);
  EXPECT_EQ(s.folds.own_margins[2], 3.0);
  // Right leaf: G = 2.25, H = 5; fold 0 holds G 4, H 3; fold 1 holds G -1.75, H 2.
  const double fold0_move = -((2.25 - 4.0) / ((5.0 - 3.0) + lambda)) * scale;
  const double fold1_move = -((2.25 - -1.75) / ((5.0 - 2.0) + lambda)) * scale;
  EXPECT_DOUBLE_EQ(s.folds.own_margins[3], 4.0 + fold0_move);
  EXPECT_DOUBLE_EQ(s.folds.own_margins[4], 5.0 + fold0_move);
  EXPECT_DOUBLE_EQ(s.folds.own_margins[5], 6.0 + fold1_move);
  EXPECT_DOUBLE_EQ(s.folds.own_margins[6], 7.0 + fold1_move);
}

// The copies move by their out-of-fold values passed through the stored tree's whole chain. In a
// round of two trees with a max_delta_step clamp of 0.25, the stump's right leaf (0.6 / 2) is
// pinned at 0.25, whatever a copy's own value there, and the left leaf (-0.4 / 2) keeps half of
// any value.
TEST(FoldCorrection, CopiesMoveByTheChainedValue) {
  StumpFolds s;
  s.folds.fold_of_row = {0, 1, 0, 0, 1, 0, 1};
  VarnoltModel model;
  model.task = "regression";
  model.max_delta_step = 0.25;
  model.learning_rate = 0.3;
  const double lambda = 0.5;
  DecisionTree tree = s.tree;
  LeafChainInputs chain;
  chain.round_tree_count = 2;
  chain.round_tree_scale = 0.5;
  chain.round_lambda = lambda;
  chain.n_rounds = 10;
  ChainFactors trace;
  chain.chain_factors = &trace;
  const double step = run_serial_leaf_chain(model, tree, s.binned, chain);
  ASSERT_EQ(tree.values, (std::vector<double>{0.05, -0.2, 0.25}));

  BoostRun run(0);
  run.margins.assign(7, 0.0);
  run.grad = s.g;
  run.hess = s.h;
  run.round_lambda = lambda;
  run.all_rows = {0, 1, 2, 3, 4, 5, 6};
  pack_fold_copies(s.folds);
  run.folds = s.folds;
  const std::vector<double> y(7, 0.0);
  BoostInputs in;
  in.y = y;
  in.n_rows = 7;
  in.n_features = 1;
  in.n_rounds = 10;
  FinishedTree finished;
  finished.tree = tree;
  finished.tree_step = step;
  finished.sampled_rows = run.all_rows;
  finished.chain_slope = trace.slope;
  finished.chain_anchor = trace.anchor;
  finished.chain_skipped = trace.skipped;
  add_finished_tree(run, model, s.binned, in, std::move(finished));

  // Out-of-fold Newton values by hand: leaf 1 holds rows 0-2, leaf 2 rows 3-6.
  const std::vector<std::size_t> leaf_of{1, 1, 1, 2, 2, 2, 2};
  for (std::size_t i = 0; i < 7; ++i) {
    const uint8_t f = run.folds->fold_of_row[i];
    double g = 0.0, h = 0.0;
    for (std::size_t r = 0; r < 7; ++r) {
      if (leaf_of[r] != leaf_of[i] || run.folds->fold_of_row[r] == f) continue;
      g += s.g[r];
      h += s.h[r];
    }
    const double x = -g / (h + lambda);
    const double chained = leaf_of[i] == 2 ? 0.25 : 0.5 * x;
    EXPECT_NEAR(run.folds->own_margins[i], s.folds.own_margins[i] + chained * 0.3, 1e-15)
        << "row " << i;
    EXPECT_DOUBLE_EQ(run.margins[i], tree.values[leaf_of[i]] * 0.3) << "row " << i;
  }
}

// A copy moves by its out-of-fold value plus what prediction gives the row beyond the node value
// (a lookup cell, extra terms): a lookup fit's copies otherwise lag its model without bound.
class FoldCorrectionExcess : public ::testing::TestWithParam<LeafExcess> {};
INSTANTIATE_TEST_SUITE_P(Leaves, FoldCorrectionExcess,
                         ::testing::Values(LeafExcess::kTable, LeafExcess::kRamp,
                                           LeafExcess::kBoth));

TEST_P(FoldCorrectionExcess, CopiesTakeWhatPredictionAddsBeyondTheNodeValue) {
  StumpFolds plain;
  StumpFolds with;
  const DecisionTree tree = with_leaf_excess(with.tree, GetParam());
  for (StumpFolds* s : {&plain, &with}) {
    s->folds.fold_of_row = {0, 1, 0, 0, 1, 0, 1};
    pack_fold_copies(s->folds);
  }
  apply_fold_leaf_correction(plain.tree, plain.binned, plain.folds, 0.5, 0.3, {});
  apply_fold_leaf_correction(tree, with.binned, with.folds, 0.5, 0.3, {});
  double moved = 0.0;
  for (std::size_t f = 0; f < 2; ++f) {
    for (std::size_t i = 0; i < 7; ++i) {
      const uint32_t leaf = leaf_index(tree, with.binned, i);
      const double beyond = training_leaf_value(tree, with.binned, i, leaf) - tree.values[leaf];
      moved += std::fabs(beyond);
      EXPECT_NEAR(with.folds.copies[f * 7 + i] - plain.folds.copies[f * 7 + i], 0.3 * beyond,
                  1e-12)
          << "copy " << f << ", row " << i;
    }
  }
  EXPECT_GT(moved, 0.5);
}

// An honest tree's stored values come from its estimation rows: each copy estimates from the
// estimation rows outside its fold (each as often as listed), with the L2 term weighed up by
// max(10 / m, 1) for m such rows as the stored estimate does, and moves every row of the leaf.
// The rows that shaped the tree never enter a copy's value.
TEST(FoldCorrection, HonestCopiesTakeTheEstimationRowsOutsideTheirFold) {
  StumpFolds s;
  s.folds.fold_of_row = {0, 1, 0, 1, 0, 1, 0};
  const std::vector<uint32_t> estimation{1, 3, 3, 6};
  const double lambda = 0.5;
  const double scale = 0.3;
  pack_fold_copies(s.folds);
  apply_fold_leaf_correction(s.tree, s.binned, s.folds, lambda, scale, {}, {}, {}, estimation);
  // Left leaf: copy 0 takes row 1 (g -1, h 2); copy 1 has no estimation row outside fold 1.
  const double left0 = 1.0 / (2.0 + 10.0 * lambda) * scale;
  // Right leaf: copy 0 takes row 3 twice (g 1, h 1 each); copy 1 takes row 6 (g 0.25, h 1.5).
  const double right0 = -2.0 / (2.0 + 5.0 * lambda) * scale;
  const double right1 = -0.25 / (1.5 + 10.0 * lambda) * scale;
  for (std::size_t i = 0; i < 7; ++i) {
    const double start = static_cast<double>(i + 1);
    EXPECT_DOUBLE_EQ(s.folds.copies[i], start + (i < 3 ? left0 : right0)) << i;
    EXPECT_DOUBLE_EQ(s.folds.copies[7 + i], start + (i < 3 ? 0.0 : right1)) << i;
  }
}

TEST(FoldCorrection, NoHessianOutsideTheFoldPlusLambdaMovesNothing) {
  StumpFolds s;
  s.folds.fold_of_row = {0, 0, 0, 1, 1, 1, 1};
  // Right leaf entirely in fold 1, left entirely in fold 0: D = 0 everywhere.
  pack_fold_copies(s.folds);
  apply_fold_leaf_correction(s.tree, s.binned, s.folds, 1.0, 1.0, {});
  EXPECT_EQ(s.folds.own_margins, (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
}

// Under the shrink toward the parent a leaf keeps part u of its value and takes 1 - u of its
// parent's, which no row of the leaf decides. A copy whose leaf holds no rows outside its fold has
// no estimate of its own (0, with or without an L2 term) and still takes the parent's part, as the
// stored leaf gives it; staying put, it lags the stored model by that part every round.
class FoldCorrectionParentShrink : public ::testing::TestWithParam<double> {};
INSTANTIATE_TEST_SUITE_P(Lambda, FoldCorrectionParentShrink, ::testing::Values(0.0, 1.0));
TEST_P(FoldCorrectionParentShrink, EmptyOutOfFoldLeafTakesTheParentsPart) {
  StumpFolds s;
  // Left leaf (rows 0-2) wholly in fold 0, right leaf (rows 3-6) wholly in fold 1.
  s.folds.fold_of_row = {0, 0, 0, 1, 1, 1, 1};
  s.tree.values = {2.0, -0.4, 0.6};
  ChainFactors trace;
  start_chain_factors(&trace, s.tree);
  hierarchical_shrink(s.tree, 0, s.tree.values[0], 20.0);
  fold_parent_shrink_chain_factors(&trace, s.tree);
  const double b = s.tree.values[0];
  const double u_left = (s.tree.values[1] - b) / (-0.4 - b);
  const double u_right = (s.tree.values[2] - b) / (0.6 - b);
  ASSERT_GT(1.0 - u_left, 0.1);
  ASSERT_GT(1.0 - u_right, 0.1);
  const double lambda = GetParam();
  const double scale = 0.3;
  pack_fold_copies(s.folds);
  apply_fold_leaf_correction(s.tree, s.binned, s.folds, lambda, scale, {}, trace.slope,
                             trace.anchor);
  // Each copy's own leaf of its own rows is empty: the parent's part alone.
  for (std::size_t i = 0; i < 7; ++i) {
    const double part = i < 3 ? b * (1.0 - u_left) : b * (1.0 - u_right);
    const double start = static_cast<double>(i + 1);
    EXPECT_NEAR(s.folds.own_margins[i], start + part * scale, 1e-12) << "row " << i;
  }
  // The other copy sees the whole leaf: its Newton value, shrunk toward the parent.
  const double left = -(0.5 - 1.0 + 2.0) / (4.0 + lambda);
  const double right = -(1.0 + 3.0 - 2.0 + 0.25) / (5.0 + lambda);
  for (std::size_t i = 0; i < 7; ++i) {
    const double own = i < 3 ? b + (left - b) * u_left : b + (right - b) * u_right;
    const std::size_t other = i < 3 ? 1 : 0;
    EXPECT_NEAR(s.folds.copies[other * 7 + i], static_cast<double>(i + 1) + own * scale, 1e-12)
        << "row " << i;
  }
}

TEST(FoldCorrection, NodeBeyondTheTreeIsABrokenInvariant) {
  StumpFolds s;
  const std::vector<int32_t> row_leaf{1, 1, 1, 2, 2, 2, 9};
  pack_fold_copies(s.folds);
  EXPECT_ANY_THROW(
      apply_fold_leaf_correction(s.tree, s.binned, s.folds, 1.0, 1.0, row_leaf));
}

// The copies' gradients (or hessians) read back from the rows' packs, F x n as copy_grad holds
// them.
std::vector<double> packed_copies(const FoldState& folds, bool hessians) {
  const std::size_t n = folds.fold_of_row.size(), nf = folds.fold_count;
  const FoldChannels ch = fold_channels(folds.fold_count, folds.shared_hessian);
  std::vector<double> out(nf * n);
  for (std::size_t f = 0; f < nf; ++f) {
    for (std::size_t i = 0; i < n; ++i) {
      out[f * n + i] = folds.split_pack[i * ch.pack() + (hessians ? ch.ha(f) : ch.ga(f))];
    }
  }
  return out;
}

// Four rows, folds {0, 1, 0, 1}, a one-leaf tree; copy 0 sits at 0 and copy 1 at 1 on every row.
struct OneLeafCopies {
  BinnedData binned;
  DecisionTree tree = testing_trees::make_tree(1);
  FoldState folds;
  OneLeafCopies() {
    binned.n_rows = 4;
    binned.n_features = 1;
    binned.bin_indices = {0, 0, 0, 0};
    binned.bin_edges = {{0.0}};
    binned.is_categorical = {false};
    folds.fold_count = 2;
    folds.fold_of_row = {0, 1, 0, 1};
    folds.copies = {0, 0, 0, 0, 1, 1, 1, 1};
    folds.own_margins = {0, 1, 0, 1};
  }
};

// Each copy moves on every row (its own fold's rows included) by its own gradients over the other
// fold's rows; a row's own-fold entry is read from its copy. Moving each row's own copy by the
// round's gradients instead gives copy 0 rows 1 and 3 (g 20, 40) and copy 1 rows 0 and 2 (g 1, 3).
TEST(FoldCorrection, EachCopyLearnsFromItsOwnGradientsOnEveryRow) {
  OneLeafCopies s;
  s.folds.copy_grad = {1, 2, 3, 4, 10, 20, 30, 40};
  s.folds.copy_hess = {1, 1, 1, 1, 2, 2, 2, 2};
  pack_fold_copies(s.folds);
  apply_fold_leaf_correction(s.tree, s.binned, s.folds, 1.0, 0.5, {});
  // Copy 0: rows 1, 3 under copy 0: -(2 + 4) / (1 + 1 + 1) x 0.5 = -1.
  // Copy 1: rows 0, 2 under copy 1: -(10 + 30) / (2 + 2 + 1) x 0.5 = -4.
  EXPECT_EQ(s.folds.copies, (std::vector<double>{-1, -1, -1, -1, -3, -3, -3, -3}));
  EXPECT_EQ(s.folds.own_margins, (std::vector<double>{-1, -3, -1, -3}));
}

// The copies' gradients are the task's at each copy's margins, and the stored model's at the
// stored margins, weighted like the round's; one tree on the copies' pulls both copies toward the
// weighted mean of the other fold's labels.
TEST(FoldCopyGradients, TaskGradientsAtEveryCopyWithTheSampleWeights) {
  OneLeafCopies s;
  VarnoltModel model;
  model.task = "regression";
  model.huber_delta = 0.0;
  const std::vector<double> y{2, 4, 6, 8};
  const std::vector<double> w{1, 2, 0.5, 1};
  const std::vector<double> stored{3, 3, 3, 3};
  fold_copy_gradients(model, y, stored, std::span<const double>(w), s.folds);
  // Squared error: g = w (margin - y), h = w.
  EXPECT_EQ(packed_copies(s.folds, false),
            (std::vector<double>{-2, -8, -3, -8, -1, -6, -2.5, -7}));
  EXPECT_EQ(packed_copies(s.folds, true), (std::vector<double>{1, 2, 0.5, 1, 1, 2, 0.5, 1}));
  EXPECT_EQ(s.folds.model_grad, (std::vector<double>{1, -2, -1.5, -5}));
  EXPECT_EQ(s.folds.model_hess, w);
  apply_fold_leaf_correction(s.tree, s.binned, s.folds, 0.0, 1.0, {});
  // Copy 0 from rows 1, 3: 16 / 3; copy 1 from rows 0, 2: 1 + 3.5 / 1.5.
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(s.folds.copies[i], 16.0 / 3.0) << i;
    EXPECT_DOUBLE_EQ(s.folds.copies[4 + i], 1.0 + 3.5 / 1.5) << i;
  }
  // Without weights every row counts once.
  fold_copy_gradients(model, y, stored, std::nullopt, s.folds);
  EXPECT_DOUBLE_EQ(packed_copies(s.folds, true)[5], 1.0);
  EXPECT_DOUBLE_EQ(packed_copies(s.folds, false)[1], 16.0 / 3.0 - 4.0);
}

// Tasks whose gradients are not taken row by row (pairs over every row, a Huber delta estimated
// from every residual, the binary loss mixed with pair terms) take each copy's gradients over the
// whole vector at that copy's own margins, weighted like the round's, then packed with each row's
// own pair; the stored model's come from the stored margins. Every copy sits apart from the
// others and from the stored margins, so gradients taken at any other margins differ.
struct WholeVectorCase {
  const char* name;
  void (*set)(VarnoltModel&);
  bool weighted;
};
class FoldCopyWholeVector : public ::testing::TestWithParam<WholeVectorCase> {};
INSTANTIATE_TEST_SUITE_P(
    Tasks, FoldCopyWholeVector,
    ::testing::Values(
        WholeVectorCase{"rank", [](VarnoltModel& m) { m.task = "rank"; }, false},
        WholeVectorCase{"rank_weighted", [](VarnoltModel& m) { m.task = "rank"; }, true},
        WholeVectorCase{"huber_estimated",
                        [](VarnoltModel& m) {
                          m.task = "regression";
                          m.huber_delta = -1.0;
                        },
                        true},
        WholeVectorCase{"binary_rank_mix",
                        [](VarnoltModel& m) {
                          m.task = "binary";
                          m.rank_mix_alpha = 0.5;
                        },
                        false}),
    [](const ::testing::TestParamInfo<WholeVectorCase>& p) { return p.param.name; });

TEST_P(FoldCopyWholeVector, EachCopyAtItsOwnMargins) {
  const WholeVectorCase c = GetParam();
  VarnoltModel model;
  c.set(model);
  model.fold_ordered = 3;
  ASSERT_FALSE(RowGradients::of(model).has_value());
  const std::size_t n = 60;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> y(n), w(n), start(n), stored(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = model.task == "binary" ? (u(rng) < 0.4 ? 1.0 : 0.0) : std::floor(4.0 * u(rng)) / 3.0;
    if (model.task == "regression") y[i] = 3.0 * u(rng) + (i % 7 == 0 ? 6.0 : 0.0);
    w[i] = 0.5 + u(rng);
    start[i] = u(rng) - 0.5;
    stored[i] = u(rng) - 0.5;
  }
  FoldState folds = setup_folds(model, start);
  const std::size_t nf = folds.fold_count;
  for (std::size_t k = 0; k < nf * n; ++k) folds.copies[k] += double(k / n + 1) * (u(rng) - 0.5);
  const std::optional<std::span<const double>> weights =
      c.weighted ? std::optional<std::span<const double>>(w) : std::nullopt;
  fold_copy_gradients(model, y, stored, weights, folds);

  std::vector<double> want_grad(nf * n), want_hess(nf * n);
  for (std::size_t f = 0; f < nf; ++f) {
    const std::span<double> g = std::span<double>(want_grad).subspan(f * n, n);
    const std::span<double> h = std::span<double>(want_hess).subspan(f * n, n);
    compute_gradients(model, y, std::span<const double>(folds.copies).subspan(f * n, n), g, h);
    if (weights) apply_sample_weights(g, h, *weights);
  }
  EXPECT_EQ(packed_copies(folds, false), want_grad);
  EXPECT_EQ(packed_copies(folds, true), want_hess);
  const FoldChannels ch = fold_channels(nf, folds.shared_hessian);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t own = folds.fold_of_row[i];
    const double* pack = folds.split_pack.data() + i * ch.pack();
    EXPECT_EQ(pack[ch.row_part()], want_grad[own * n + i]) << i;
    EXPECT_EQ(pack[ch.row_part() + 1], want_hess[own * n + i]) << i;
    EXPECT_EQ(folds.own_channel[i], ch.own(own)) << i;
  }
  std::vector<double> model_grad(n), model_hess(n);
  compute_gradients(model, y, stored, model_grad, model_hess);
  if (weights) apply_sample_weights(model_grad, model_hess, *weights);
  EXPECT_EQ(folds.model_grad, model_grad);
  EXPECT_EQ(folds.model_hess, model_hess);
  // The copies' gradients differ from one another: a copy read at another's margins would show.
  EXPECT_NE(std::vector<double>(want_grad.begin(), want_grad.begin() + n),
            std::vector<double>(want_grad.begin() + n, want_grad.begin() + 2 * n));
}

// The correction against its definition summed row by row, on random copies that differ from each
// other (a fold's rows among every leaf): per leaf and copy f, G and H over the leaf's rows (each
// as often as it is an estimation row, when given) and G_in, H_in over its fold-f rows, each in
// row order; copy f moves every row of the leaf by -(G - G_in) / (H - H_in + L) x scale, with
// L = lambda or, for an honest tree, max(10 / m, 1) lambda for m rows outside the fold. With the
// hessians shared or per copy, plain and honest.
class FoldCorrectionReference : public ::testing::TestWithParam<std::tuple<bool, bool>> {};
INSTANTIATE_TEST_SUITE_P(Layouts, FoldCorrectionReference,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST_P(FoldCorrectionReference, MatchesTheRowSums) {
  const auto [shared, honest] = GetParam();
  const std::size_t n = 300, nf = 3;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  BinnedData binned;
  binned.n_rows = n;
  binned.n_features = 1;
  binned.bin_edges = {{0.0, 1.0}};
  binned.is_categorical = {false};
  FoldState folds;
  folds.fold_count = nf;
  for (std::size_t i = 0; i < n; ++i) {
    binned.bin_indices.push_back(static_cast<uint16_t>(u(rng) < 0.4 ? 0 : 1));
    folds.fold_of_row.push_back(static_cast<uint8_t>(rng() % nf));
  }
  for (std::size_t k = 0; k < nf * n; ++k) {
    folds.copies.push_back(u(rng));
    folds.copy_grad.push_back(u(rng) - 0.5);
    folds.copy_hess.push_back(shared ? 0.0 : 0.5 + u(rng));
  }
  if (shared) {
    for (std::size_t k = 0; k < nf * n; ++k) folds.copy_hess[k] = 0.5 + 0.01 * double(k % n);
  }
  folds.own_margins.resize(n);
  std::vector<uint32_t> estimation;
  if (honest) {
    for (uint32_t r = 0; r < n; r += 2) estimation.push_back(r);
    estimation.push_back(5);  // row 5 listed twice
  }
  pack_fold_copies(folds);
  ASSERT_EQ(folds.shared_hessian, shared);
  const DecisionTree tree = stump_tree();
  const double lambda = 0.7, scale = 0.3;
  std::vector<double> want = folds.copies;
  std::vector<double> times(n, honest ? 0.0 : 1.0);
  for (const uint32_t r : estimation) times[r] += 1.0;
  for (const uint16_t leaf_code : {0, 1}) {
    for (std::size_t f = 0; f < nf; ++f) {
      double G = 0, H = 0, G_in = 0, H_in = 0, m = 0, m_in = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (binned.bin_indices[i] != leaf_code || times[i] == 0.0) continue;
        const double t = times[i];
        G += t * folds.copy_grad[f * n + i];
        H += t * folds.copy_hess[f * n + i];
        m += t;
        if (folds.fold_of_row[i] != f) continue;
        G_in += t * folds.copy_grad[f * n + i];
        H_in += t * folds.copy_hess[f * n + i];
        m_in += t;
      }
      const double d = H - H_in;
      const double dl = honest ? d + std::max(10.0 / (m - m_in), 1.0) * lambda : d + lambda;
      ASSERT_GT(d, 1e-10);
      const double step = -((G - G_in) / dl) * scale;
      for (std::size_t i = 0; i < n; ++i) {
        if (binned.bin_indices[i] == leaf_code) want[f * n + i] += step;
      }
    }
  }
  apply_fold_leaf_correction(tree, binned, folds, lambda, scale, {}, {}, {}, estimation);
  EXPECT_EQ(folds.copies, want);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(folds.own_margins[i], want[folds.fold_of_row[i] * n + i]) << i;
  }
}

// Where the task's gradients come row by row, the copies' packs are made a stretch of rows at a
// time; they hold, row by row, what packing the whole-vector gradients gives (compute_gradients
// per copy, the weights, pack_fold_rows), bit for bit and on any thread count. Rounds in turn
// with the copies equal (hessians agree), apart, and equal again: the pack takes one hessian
// channel exactly where the whole-vector pack does, but after a round apart (where it may keep
// one per copy, with the same sums).
struct StretchCase {
  const char* task;
  uint64_t folds;
  bool weighted;
};
class FoldCopyStretches : public ::testing::TestWithParam<StretchCase> {};
INSTANTIATE_TEST_SUITE_P(Tasks, FoldCopyStretches,
                         ::testing::Values(StretchCase{"regression", 4, false},
                                           StretchCase{"regression", 3, true},
                                           StretchCase{"binary", 4, false},
                                           StretchCase{"binary", 2, true},
                                           StretchCase{"poisson", 5, false}));

TEST_P(FoldCopyStretches, PackTheWholeVectorGradients) {
  const StretchCase c = GetParam();
  VarnoltModel model;
  model.task = c.task;
  model.fold_ordered = c.folds;
  model.huber_delta = 0.0;
  const std::size_t n = 5000;  // stretches of 2,048 rows and a short last one
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> y(n), w(n), start(n), stored(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = model.task == "regression" ? u(rng) : std::floor(3.0 * u(rng)) / 2.0;
    if (model.task == "binary") y[i] = y[i] > 0.5 ? 1.0 : 0.0;
    w[i] = 0.5 + u(rng);
    start[i] = 0.2 * u(rng);
    stored[i] = 0.3 * u(rng);
  }
  const std::optional<std::span<const double>> weights =
      c.weighted ? std::optional<std::span<const double>>(w) : std::nullopt;
  FoldState folds = setup_folds(model, start);
  const std::size_t nf = folds.fold_count;
  bool agreed = true;
  for (const bool apart : {false, true, false}) {
    for (std::size_t k = 0; k < nf * n; ++k) folds.copies[k] = start[k % n];
    // Apart: one row of one copy moves (its hessian alone differs, past the first stretch).
    if (apart) folds.copies[(nf - 1) * n + 4321] += 0.25;
    // The whole-vector pack.
    FoldState want = folds;
    want.copy_grad.resize(nf * n);
    want.copy_hess.resize(nf * n);
    for (std::size_t f = 0; f < nf; ++f) {
      const std::span<double> g = std::span<double>(want.copy_grad).subspan(f * n, n);
      const std::span<double> h = std::span<double>(want.copy_hess).subspan(f * n, n);
      compute_gradients(model, y, std::span<const double>(want.copies).subspan(f * n, n), g, h);
      if (weights) apply_sample_weights(g, h, *weights);
    }
    pack_fold_copies(want);
    for (const std::size_t threads : {1, 4}) {
      FoldState got = folds;
      with_pool(threads, [&] { fold_copy_gradients(model, y, stored, weights, got); });
      SCOPED_TRACE(::testing::Message() << "apart " << apart << " threads " << threads);
      EXPECT_EQ(got.shared_hessian, want.shared_hessian && agreed);
      EXPECT_EQ(got.own_channel.size(), n);
      EXPECT_EQ(packed_copies(got, false), packed_copies(want, false));
      EXPECT_EQ(packed_copies(got, true), packed_copies(want, true));
      const FoldChannels gc = fold_channels(nf, got.shared_hessian);
      const FoldChannels wc = fold_channels(nf, want.shared_hessian);
      std::size_t differ = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double* a = got.split_pack.data() + i * gc.pack();
        const double* b = want.split_pack.data() + i * wc.pack();
        const uint8_t fold = folds.fold_of_row[i];
        differ += a[gc.count()] != b[wc.count()] || a[gc.row_part()] != b[wc.row_part()] ||
                          a[gc.row_part() + 1] != b[wc.row_part() + 1] ||
                          got.own_channel[i] != gc.own(fold)
                      ? 1
                      : 0;
      }
      EXPECT_EQ(differ, 0U);
      if (threads == 4) folds = got;
    }
    agreed = want.shared_hessian;
  }
}

}  // namespace
}  // namespace varnolt
