// Passes over the loop's trees: the periodic backfit, the keep test of linear leaf terms, the
// soft-routing bandwidth search and the per-category offsets.
#include "boost/after_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "boost/boost_loop.hpp"
#include "boost/objectives.hpp"
#include "boost/round_setup.hpp"
#include "data/training_binning.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/split_leaves.hpp"
#include "refine/collapse.hpp"
#include "refine/refine_ensemble.hpp"
#include "tree/leaf_value.hpp"
#include "tree/margins.hpp"
#include "tree/routing.hpp"
#include "backfit_checks.hpp"
#include "loop_fixtures.hpp"
#include "refine/refine_fixture.hpp"

namespace varnolt {
namespace {

struct Data {
  std::vector<double> x, y;
  uint64_t n = 0, width = 0;
  BinnedData binned;
};

Data make_data(uint64_t n, uint64_t width, uint32_t seed) {
  Data d;
  d.n = n;
  d.width = width;
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  d.x.resize(n * width);
  d.y.resize(n);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t f = 0; f < width; ++f) d.x[r * width + f] = normal(gen);
    const double second = width > 1 ? d.x[r * width + 1] : 0.0;
    d.y[r] = d.x[r * width] - 0.5 * second + 0.3 * normal(gen);
  }
  d.binned = build_binned_data(d.x, n, width, training_bin_count(256, n), {}, 0);
  return d;
}

BoostInputs inputs(const Data& d, const EvalSet* eval = nullptr) {
  BoostInputs in;
  in.y = d.y;
  in.n_rows = d.n;
  in.n_features = d.width;
  in.eval = eval;
  in.x_raw = d.x;
  in.n_raw_columns = d.width;
  return in;
}

VarnoltModel fitted(Data& d, uint64_t rounds, uint64_t refine_every) {
  VarnoltModel model;
  model.learning_rate = 0.3;
  model.max_depth = 3;
  model.self_score_splits = false;  // the refining options switch score-column splits off
  model.refine_every = refine_every;
  fit_boosting(model, d.binned, d.y, d.n, d.width, rounds, nullptr, d.x, d.width, std::nullopt,
               std::nullopt, std::nullopt);
  return model;
}

TEST(RefineEvery, BackfitsAfterEveryThirdRoundOnly) {
  Data d = make_data(600, 3, 1);
  const VarnoltModel two_plain = fitted(d, 2, 0), two_every = fitted(d, 2, 3);
  const VarnoltModel three_plain = fitted(d, 3, 0), three_every = fitted(d, 3, 3);
  const VarnoltModel four_every = fitted(d, 4, 3);
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(two_every.trees[t].values, two_plain.trees[t].values);
  }
  bool refitted = false;
  for (std::size_t t = 0; t < 3; ++t) {
    refitted = refitted || three_every.trees[t].values != three_plain.trees[t].values;
  }
  EXPECT_TRUE(refitted);
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(four_every.trees[t].values, three_every.trees[t].values);
  }
}

// Backfit of two stumps; returns the model and the Newton values of tree 0 at the margins of
// tree 1 alone, scaled by the line search on the squared error there (step 0.5), at most by 1.
struct Backfit {
  VarnoltModel model;
  std::vector<double> searched0;
};

Backfit backfit_with(double alpha, Data& d) {
  Backfit out;
  VarnoltModel& model = out.model;
  model.learning_rate = 0.5;
  model.base_score = 0.1;
  model.refine_alpha = alpha;
  model.trees = {stump_tree(), stump_tree()};
  model.trees[1].split_bins[0] = 100;
  BoostRun run(model.seed);
  run.margins.assign(d.n, model.base_score);
  for (const DecisionTree& t : model.trees) add_tree_to_predictions(t, d.binned, run.margins, 0.5);
  for (uint32_t r = 0; r < d.n; ++r) run.all_rows.push_back(r);

  std::vector<double> m(d.n, model.base_score), g(d.n), h(d.n), u(d.n);
  add_tree_to_predictions(model.trees[1], d.binned, m, 0.5);
  compute_gradients(model, d.y, m, g, h);
  DecisionTree copy = model.trees[0];
  newton_refit_leaves(copy, d.binned, g, h, run.all_rows, model.lambda_reg, 0.0, model.l1_reg);
  add_tree_to_predictions(copy, d.binned, u, 1.0);
  const double a = std::fmin(
      refine_scale_factor(RefineLoss::kSquared, m, d.y, u, std::vector<uint8_t>(d.n, 1), 0.5),
      1.0);
  out.searched0 = copy.values;
  for (std::size_t j = 1; j < 3; ++j) out.searched0[j] *= a;

  backfit_trees(run, model, d.binned, inputs(d));
  return out;
}

TEST(Backfit, RefineAlphaBlendsTheSearchedNewtonValuesIntoTheOldOnes) {
  Data d = make_data(300, 2, 2);
  const DecisionTree old = stump_tree();
  const Backfit keep = backfit_with(0.0, d);
  EXPECT_EQ(keep.model.trees[0].values, old.values);
  EXPECT_EQ(keep.model.trees[1].values, old.values);
  // The loop's margins lose and regain tree 0, so they match the reference in all but the last
  // bits.
  const Backfit full = backfit_with(1.0, d);
  const Backfit half = backfit_with(0.5, d);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NEAR(full.model.trees[0].values[i], full.searched0[i], 1e-12);
    EXPECT_NEAR(half.model.trees[0].values[i],
                (half.searched0[i] - old.values[i]) * 0.5 + old.values[i], 1e-12);
  }
  EXPECT_NE(full.model.trees[0].values[1], old.values[1]);
}

// "poisson": each refitted leaf takes its rows' optimum and the line search at most the tree's own
// step, so only a learning rate above 1 could carry the rows past that optimum: they land on it.
TEST(Backfit, PoissonLeavesStopAtTheirOptimumAtAStepAboveOne) {
  Data d = make_data(300, 2, 5);
  for (double& y : d.y) y = std::round(3.0 * std::exp(0.5 * y));
  double mean = 0.0;
  for (const double y : d.y) mean += y / static_cast<double>(d.n);
  VarnoltModel model;
  model.task = "poisson";
  model.learning_rate = 2.0;
  model.base_score = std::log(mean) - 4.0;  // every row far below its label
  model.trees = {stump_tree()};
  std::vector<uint16_t> codes;
  for (std::size_t r = 0; r < d.n; ++r) codes.push_back(training_code(d.binned, 0, r));
  std::nth_element(codes.begin(), codes.begin() + codes.size() / 2, codes.end());
  model.trees[0].split_bins[0] = codes[codes.size() / 2];  // half the rows on each side
  BoostRun run(model.seed);
  run.margins.assign(d.n, model.base_score);
  add_tree_to_predictions(model.trees[0], d.binned, run.margins, 2.0);
  for (uint32_t r = 0; r < d.n; ++r) run.all_rows.push_back(r);
  backfit_trees(run, model, d.binned, inputs(d));
  const DecisionTree& t = model.trees[0];
  int on_optimum = 0;
  for (uint32_t leaf = 1; leaf < 3; ++leaf) {
    double g = 0.0, h = 0.0;
    for (std::size_t r = 0; r < d.n; ++r) {
      if (leaf_index(t, d.binned, r) != leaf) continue;
      g += std::exp(model.base_score) - d.y[r];
      h += std::exp(model.base_score);
    }
    double lo = 0.0, hi = std::log1p(-g / h);  // the rows' optimum, by bisection
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      (h * std::exp(mid) - (h - g) + model.lambda_reg * mid > 0.0 ? hi : lo) = mid;
    }
    EXPECT_LE(2.0 * t.values[leaf], hi + 1e-9) << leaf;
    on_optimum += std::fabs(2.0 * t.values[leaf] - hi) < 1e-7;
  }
  EXPECT_GT(on_optimum, 0);
}

// A backfit of a loop's trees never leaves the training loss of the margins it refits above where
// it found them, on any task, with or without sample weights (a fifth of them 0). Refitted Newton
// values put back at the learning rate alone gave up most of each tree's part: the loss rose after
// every backfit. (Where a refit gains, it stays: the lone stumps below.)
struct BackfitLossCase {
  const char* name;
  const char* task;
  bool weighted;
};
class BackfitLoss : public ::testing::TestWithParam<BackfitLossCase> {};

TEST_P(BackfitLoss, NeverRises) {
  const BackfitLossCase& c = GetParam();
  Data d = make_data(400, 3, 11);
  const std::string task = c.task;
  for (double& y : d.y) {
    if (task == "binary" || task == "rank") y = y > 0.0 ? 1.0 : 0.0;
    if (task == "poisson") y = std::round(std::exp(0.5 * y));
  }
  std::vector<double> w(d.n, 1.0);
  for (std::size_t r = 0; r < d.n; ++r) {
    if (c.weighted) w[r] = r % 5 == 3 ? 0.0 : 0.5 + static_cast<double>(r % 4) * 0.5;
  }
  const std::optional<std::span<const double>> weights =
      c.weighted ? std::optional<std::span<const double>>(w) : std::nullopt;
  VarnoltModel model;
  model.task = task;
  model.learning_rate = 0.3;
  model.max_depth = 3;
  model.self_score_splits = false;
  fit_boosting(model, d.binned, d.y, d.n, d.width, 20, nullptr, d.x, d.width, std::nullopt,
               std::nullopt, weights);
  BoostInputs in = inputs(d);
  in.n_rounds = 1;
  in.sample_weight = weights;
  BoostRun run(model.seed);
  setup_run(run, model, d.binned, in);
  for (const DecisionTree& t : model.trees) add_tree_to_predictions(t, d.binned, run.margins, 0.3);
  const RefinedRows rows{d.y, d.n, 1, {}, std::nullopt, weights};
  const double before = refined_loss(model, rows, run.margins);
  backfit_trees(run, model, d.binned, in);
  const double after = refined_loss(model, rows, run.margins);
  EXPECT_LE(after, before);
  // The margins are the stored model's.
  EXPECT_NEAR(refined_fit(model, d.binned, rows).loss, after, 1e-9 * before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackfitLoss,
    ::testing::Values(BackfitLossCase{"squared_error", "regression", false},
                      BackfitLossCase{"squared_error_weighted", "regression", true},
                      BackfitLossCase{"logistic", "binary", false},
                      BackfitLossCase{"logistic_weighted", "binary", true},
                      BackfitLossCase{"poisson", "poisson", false},
                      BackfitLossCase{"poisson_weighted", "poisson", true},
                      BackfitLossCase{"pairwise", "rank", false},
                      BackfitLossCase{"pairwise_weighted", "rank", true}),
    [](const auto& p) { return std::string(p.param.name); });

// A stump at the median of feature 0 whose leaves lift their rows by `share` of the leaf means at
// learning rate 0.3 (the tree alone holds that part of the fit).
VarnoltModel lone_stump(const Data& d, double share) {
  VarnoltModel model;
  model.learning_rate = 0.3;
  model.n_refine = 1;
  DecisionTree tree = stump_tree();
  tree.split_bins[0] = static_cast<uint16_t>(d.binned.bin_edges[0].size() / 2);
  std::vector<double> sum(3, 0.0), count(3, 0.0);
  for (std::size_t i = 0; i < d.n; ++i) {
    const uint32_t leaf = leaf_index(tree, d.binned, i);
    sum[leaf] += d.y[i];
    count[leaf] += 1.0;
  }
  for (std::size_t j = 1; j < 3; ++j) tree.values[j] = share * sum[j] / count[j] / 0.3;
  tree.node_h_sum = count;
  model.trees = {tree};
  return model;
}

// The refinement's scale factor stops at 2: a refitted tree enters the margins with at most
// 2 x 0.3 of its leaves' Newton values. A lone stump that holds its leaves' whole lift would give
// 40 % of it up, and the refinement is undone; one that holds half of it gains and keeps the refit.
TEST(RefineAndCollapse, ARefinementThatRaisesTheTrainingLossIsUndone) {
  Data d = make_data(300, 2, 5);
  const RefinedRows rows{d.y, d.n, 1, {}, std::nullopt, std::nullopt};
  VarnoltModel whole = lone_stump(d, 1.0);
  const std::vector<double> held = whole.trees[0].values;
  refine_and_collapse(whole, d.binned, inputs(d));
  EXPECT_EQ(whole.trees[0].values, held);

  VarnoltModel half = lone_stump(d, 0.5);
  const double before = refined_fit(half, d.binned, rows).loss;
  refine_and_collapse(half, d.binned, inputs(d));
  EXPECT_LT(refined_fit(half, d.binned, rows).loss, before);
  EXPECT_EQ(half.trees[0].split_features[0], 0u);
}

// With linear leaf terms the refinement fits them, and the keep test after it judges them on the
// evaluation rows. Evaluation rows below every edge (code 0, where the terms add nothing) tie the
// losses and the test drops the terms, each refitted leaf left at its value for code 0 while its
// rows lie across the codes: the refinement is undone and the loop's trees, which carry no terms,
// stay. Evaluation rows that are the training rows keep the terms and the refinement with them.
TEST(RefineAndCollapse, ARefinementTheKeepTestLeavesWorseIsUndone) {
  Data d = make_data(300, 2, 5);
  const RefinedRows rows{d.y, d.n, 1, {}, std::nullopt, std::nullopt};
  VarnoltModel loop = lone_stump(d, 0.5);
  loop.leaf_linear = true;
  const double loop_loss = refined_fit(loop, d.binned, rows).loss;
  const auto passes = [&](const EvalSet& eval) {
    VarnoltModel m = loop;
    refine_and_collapse(m, d.binned, inputs(d, &eval));
    linear_terms_keep_test(m, d.binned, inputs(d, &eval));
    return m;
  };
  EvalSet below;
  below.n_rows = 3;
  below.x.assign(6, -100.0);
  below.y = {0.0, 0.5, 1.0};
  const VarnoltModel dropped = passes(below);
  EXPECT_LE(refined_fit(dropped, d.binned, rows).loss, loop_loss);
  EXPECT_EQ(dropped.trees[0].values, loop.trees[0].values);

  EvalSet training{{}, d.y, d.x, d.n, {}};
  const VarnoltModel kept = passes(training);
  EXPECT_LT(refined_fit(kept, d.binned, rows).loss, loop_loss);
  const std::vector<double>& slopes = kept.trees[0].ramp_slopes;
  EXPECT_TRUE(std::any_of(slopes.begin(), slopes.end(), [](double s) { return s != 0.0; }));
}

// The backfit's line search stops at 1, the tree's own step: a refitted tree enters the margins
// with at most 0.3 of its leaves' Newton values. A lone stump that holds half its leaves' lift
// would give some of it up, and the backfit leaves it as it was; one that holds a fifth of it
// gains. (A factor up to 2 took the half, and the backfits fit the training rows' noise.)
TEST(Backfit, ARefitThatRaisesTheTrainingLossLeavesTheTree) {
  Data d = make_data(300, 2, 5);
  const RefinedRows rows{d.y, d.n, 1, {}, std::nullopt, std::nullopt};
  for (const double share : {0.5, 0.2}) {
    VarnoltModel model = lone_stump(d, share);
    const std::vector<double> held = model.trees[0].values;
    BoostInputs in = inputs(d);
    in.n_rounds = 1;
    BoostRun run(model.seed);
    setup_run(run, model, d.binned, in);
    add_tree_to_predictions(model.trees[0], d.binned, run.margins, 0.3);
    const double before = refined_loss(model, rows, run.margins);
    backfit_trees(run, model, d.binned, in);
    EXPECT_EQ(model.trees[0].values == held, share == 0.5) << share;
    EXPECT_LE(refined_fit(model, d.binned, rows).loss, before) << share;
  }
}

// One leaf-splitting pass over two stumps, against the pass written out from its definition: each
// tree is split at the gradients of the margins that hold every other tree (base score plus the
// step times each tree's value as prediction reads it, the trees before it already split), each
// new leaf keeping its parent's output and adding the step times its Newton value's move from it,
// then one refinement pass (every split and the refinement here lower the training loss, so the
// pass keeps them). Tree 0 may carry a table or a ramp term at a leaf: its margins lose what the
// tree gives each row, not the leaf's node value alone.
struct LeafSplitCase {
  const char* name;
  const char* task;
  double huber_delta;
  LeafExcess excess = LeafExcess::kNone;
};
class LeafSplitPass : public ::testing::TestWithParam<LeafSplitCase> {};

TEST_P(LeafSplitPass, SplitsEachTreeAtTheOtherTreesMargins) {
  const LeafSplitCase& c = GetParam();
  Data d = make_data(300, 2, 5);
  if (std::string(c.task) == "binary") {
    for (double& y : d.y) y = y > 0.0 ? 1.0 : 0.0;
  }
  VarnoltModel model;
  model.task = c.task;
  model.huber_delta = c.huber_delta;
  model.learning_rate = 0.5;
  model.base_score = 0.1;
  model.n_leaf_splits = 1;
  model.trees = {with_leaf_excess(stump_tree(), c.excess), stump_tree()};
  model.trees[0].split_bins[0] = 3;  // the table's cells and the ramp's codes both reach rows
  model.trees[1].split_features[0] = 1;
  model.trees[1].split_bins[0] = 100;
  VarnoltModel reference = model;
  leaf_split_passes(model, d.binned, inputs(d));

  const std::size_t n = d.n;
  const double lrs = 0.5;
  std::vector<double> g(n), h(n), without(n);
  for (std::size_t t = 0; t < 2; ++t) {
    DecisionTree& tree = reference.trees[t];
    for (std::size_t i = 0; i < n; ++i) {
      without[i] = reference.base_score;
      for (std::size_t o = 0; o < 2; ++o) {
        if (o != t) without[i] += lrs * leaf_value(reference.trees[o], d.binned, i);
      }
    }
    if (std::string(c.task) == "regression" && c.huber_delta <= 0.0) {
      for (std::size_t i = 0; i < n; ++i) {
        g[i] = without[i] - d.y[i];
        h[i] = 1.0;
      }
    } else {
      compute_gradients(reference, d.y, without, g, h);
    }
    std::vector<std::vector<uint32_t>> lists(tree.values.size());
    for (std::size_t i = 0; i < n; ++i) {
      lists[leaf_index(tree, d.binned, i)].push_back(static_cast<uint32_t>(i));
    }
    ASSERT_GT(split_leaves(tree, d.binned, g, h, lists, reference.lambda_reg,
                           reference.min_child_weight, reference.cat_smooth, {},
                           NewLeafValues{false, 1.0 - lrs}),
              0u);
  }
  refine_ensemble(reference, d.binned, d.y, n, 1, std::nullopt);
  for (std::size_t t = 0; t < 2; ++t) {
    ASSERT_EQ(model.trees[t].split_features, reference.trees[t].split_features) << t;
    EXPECT_EQ(model.trees[t].split_bins, reference.trees[t].split_bins) << t;
    for (std::size_t j = 0; j < reference.trees[t].values.size(); ++j) {
      EXPECT_NEAR(model.trees[t].values[j], reference.trees[t].values[j], 1e-12) << t << " " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeafSplitPass,
    ::testing::Values(LeafSplitCase{"squared_error", "regression", 0.0},
                      LeafSplitCase{"huber", "regression", 0.5},
                      LeafSplitCase{"binary", "binary", 0.0},
                      LeafSplitCase{"squared_error_table", "regression", 0.0, LeafExcess::kTable},
                      LeafSplitCase{"binary_ramp", "binary", 0.0, LeafExcess::kRamp},
                      LeafSplitCase{"huber_table_and_ramp", "regression", 0.5,
                                    LeafExcess::kBoth}),
    [](const auto& p) { return std::string(p.param.name); });

// A split that raises the training loss is undone: a leaf whose table gives each code of feature 0
// its rows' mean label would lose the table to two constants (its split is judged at the margins
// without the tree, on the leaf's constant fit); the pass ends no worse than it started.
TEST(LeafSplitPasses, ASplitThatRaisesTheTrainingLossIsUndone) {
  Data d = make_data(300, 2, 7);
  VarnoltModel model;
  model.learning_rate = 0.5;
  model.base_score = 0.0;
  model.n_leaf_splits = 1;
  model.self_score_splits = false;
  DecisionTree tree = stump_tree();
  tree.values = {0.0, 0.0, 0.0};
  tree.split_bins[0] = 3;
  CatLookup table;
  table.feature = 0;
  table.is_numeric = true;
  table.n_coarse_bins = 256;  // a coarse bin per code
  std::vector<double> sum(256, 0.0), count(256, 0.0);
  for (std::size_t i = 0; i < d.n; ++i) {
    const uint16_t c = training_code(d.binned, 0, i);
    sum[c] += d.y[i];
    count[c] += 1.0;
  }
  for (std::size_t c = 0; c < 256; ++c) {
    table.bin_values.push_back(count[c] > 0.0 ? sum[c] / count[c] / 0.5 : 0.0);
  }
  tree.cat_lookups[2] = table;
  model.trees = {tree};
  const RefinedRows rows{d.y, d.n, 1, {}, std::nullopt, std::nullopt};
  const double before = refined_fit(model, d.binned, rows).loss;
  leaf_split_passes(model, d.binned, inputs(d));
  const DecisionTree& got = model.trees[0];
  EXPECT_EQ(got.split_features[2], kLeafFeature);
  EXPECT_TRUE(got.cat_lookups[2].has_value());
  EXPECT_LE(refined_fit(model, d.binned, rows).loss, before);
}

// The refinement after the splits is undone too when it raises the loss: a lone stump holds its
// leaves' whole lift (labels a step at its split, noise all that is left below it), and the
// refinement's scale factor, which stops at 2, would give 40 % of it up.
TEST(LeafSplitPasses, ARefinementThatRaisesTheTrainingLossIsUndone) {
  Data d = make_data(300, 2, 5);
  const uint16_t mid = static_cast<uint16_t>(d.binned.bin_edges[0].size() / 2);
  std::mt19937_64 gen(3);
  std::normal_distribution<double> noise(0.0, 0.1);
  for (std::size_t i = 0; i < d.n; ++i) {
    d.y[i] = (training_code(d.binned, 0, i) <= mid ? -2.0 : 2.0) + noise(gen);
  }
  VarnoltModel model = lone_stump(d, 1.0);
  model.n_refine = 0;
  model.n_leaf_splits = 1;
  const RefinedRows rows{d.y, d.n, 1, {}, std::nullopt, std::nullopt};
  const double before = refined_fit(model, d.binned, rows).loss;
  leaf_split_passes(model, d.binned, inputs(d));
  EXPECT_LE(refined_fit(model, d.binned, rows).loss, before);
}

// Under the log link a new leaf steps to its optimum, as the refits do. A lone Poisson stump holds
// its leaves' whole log lift, the right leaf's counts about e^3 or e at the sign of feature 1:
// without the tree its rows' means are 1, and the Newton value of the high side, about 19 against
// its optimum near 3, would send the leaf far past its counts. The split is kept and gains.
TEST(LeafSplitPasses, PoissonNewLeavesStepToTheLeafOptimum) {
  Data d = make_data(400, 2, 8);
  const uint16_t mid = static_cast<uint16_t>(d.binned.bin_edges[0].size() / 2);
  std::mt19937_64 gen(4);
  std::vector<double> sum(3, 0.0), count(3, 0.0);
  DecisionTree tree = stump_tree();
  tree.split_bins[0] = mid;
  for (std::size_t i = 0; i < d.n; ++i) {
    const bool right = training_code(d.binned, 0, i) > mid;
    const double mean = right ? std::exp(d.x[i * d.width + 1] > 0.0 ? 3.0 : 1.0) : std::exp(-1.0);
    d.y[i] = static_cast<double>(std::poisson_distribution<int>(mean)(gen));
    sum[right ? 2 : 1] += d.y[i];
    count[right ? 2 : 1] += 1.0;
  }
  VarnoltModel model;
  model.task = "poisson";
  model.learning_rate = 0.3;
  model.base_score = 0.0;
  model.n_leaf_splits = 1;
  model.self_score_splits = false;
  for (std::size_t j = 1; j < 3; ++j) tree.values[j] = std::log(sum[j] / count[j]) / 0.3;
  model.trees = {tree};
  const RefinedRows rows{d.y, d.n, 1, {}, std::nullopt, std::nullopt};
  const double before = refined_fit(model, d.binned, rows).loss;
  leaf_split_passes(model, d.binned, inputs(d));
  EXPECT_NE(model.trees[0].split_features[2], kLeafFeature);
  EXPECT_LT(refined_fit(model, d.binned, rows).loss, before);
}

// A tree the pass keeps after undoing its split is stored from the margins without it, as a split
// tree is: under the log link none of its leaves steps its rows past their optimum. A lone
// Poisson stump two below its labels whose leaves land on, or a little past, their rows' optimum
// without the L2 term, which lies past the optimum under it: the split leaves, bounded at theirs,
// raise the training loss and the split is undone; the refinement after the splits, whose refits
// stop there too, raises it as well and is undone. Left as it stood, the stump kept its step.
struct KeptTreeCase {
  const char* name;
  double lambda;
  double overshoot;  // each leaf's step over its rows' optimum without the L2 term
  double signal;     // the log of the rate's factor on either side of feature 1's sign
};
class PoissonKeptTree : public ::testing::TestWithParam<KeptTreeCase> {};

// The regularised optimum x* of the rows of leaf `leaf` at the start margins: the root of
// H e^x - (H - t) + lambda x = 0 with t and H their gradient and hessian sums, by bisection.
double leaf_optimum(const DecisionTree& t, const Data& d, uint32_t leaf, double start,
                    double lambda) {
  double g = 0.0, h = 0.0;
  for (std::size_t r = 0; r < d.n; ++r) {
    if (leaf_index(t, d.binned, r) != leaf) continue;
    g += std::exp(start) - d.y[r];
    h += std::exp(start);
  }
  double lo = 0.0, hi = std::log1p(-g / h);
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (h * std::exp(mid) - (h - g) + lambda * mid > 0.0 ? hi : lo) = mid;
  }
  return hi;
}

TEST_P(PoissonKeptTree, LandsNoLeafPastItsOptimum) {
  const KeptTreeCase& c = GetParam();
  Data d = make_data(400, 2, 9);
  std::mt19937_64 gen(6);
  double mean = 0.0;
  for (std::size_t r = 0; r < d.n; ++r) {
    const double rate = 3.0 * std::exp(d.x[r * d.width + 1] > 0.0 ? c.signal : -c.signal);
    d.y[r] = std::poisson_distribution<int>(rate)(gen);
    mean += d.y[r] / static_cast<double>(d.n);
  }
  VarnoltModel model;
  model.task = "poisson";
  model.learning_rate = 0.3;
  model.lambda_reg = c.lambda;
  model.base_score = std::log(mean) - 2.0;
  model.n_leaf_splits = 1;
  model.self_score_splits = false;
  DecisionTree tree = stump_tree();
  tree.split_bins[0] = static_cast<uint16_t>(d.binned.bin_edges[0].size() / 2);
  for (uint32_t leaf = 1; leaf < 3; ++leaf) {
    tree.values[leaf] = c.overshoot * leaf_optimum(tree, d, leaf, model.base_score, 0.0) / 0.3;
  }
  model.trees = {tree};
  leaf_split_passes(model, d.binned, inputs(d));
  const DecisionTree& kept = model.trees[0];
  ASSERT_EQ(kept.split_features.size(), 3u) << "the split was kept";
  for (uint32_t leaf = 1; leaf < 3; ++leaf) {
    const double optimum = leaf_optimum(kept, d, leaf, model.base_score, c.lambda);
    EXPECT_LE(0.3 * kept.values[leaf], optimum + 1e-9) << leaf;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoissonKeptTree,
    ::testing::Values(KeptTreeCase{"on_the_plain_optimum", 10.0, 1.0, 0.2},
                      KeptTreeCase{"past_the_plain_optimum", 20.0, 1.02, 0.1}),
    [](const auto& p) { return std::string(p.param.name); });

// Sample weights in the passes over finished trees: a row of weight 0 is a row that is not there.
// Each pass on every row with a fifth of them at weight 0 gives the trees, to the bit, that it
// gives on the other rows alone (their weights kept). Trees of depth 5 over 200 rows have leaves
// of fewer than 10 rows, whose count the refits read. A row of whole weight k splits leaves as k
// copies of it do, down to the side an unseen category takes.
enum class WeightedPass { kBackfit, kLeafSplits };
struct WeightedPassCase {
  const char* name;
  const char* task;
  WeightedPass pass;
};
class ZeroWeightRows : public ::testing::TestWithParam<WeightedPassCase> {};

VarnoltModel run_pass(const WeightedPassCase& c, VarnoltModel model, BinnedData b,
                      const std::vector<double>& y, const std::vector<double>& w) {
  BoostInputs in;
  in.y = y;
  in.n_rows = y.size();
  in.n_features = b.n_features;
  in.n_rounds = 1;
  in.sample_weight = std::span<const double>(w);
  if (c.pass == WeightedPass::kLeafSplits) {
    leaf_split_passes(model, b, in);
    return model;
  }
  BoostRun run(model.seed);
  setup_run(run, model, b, in);
  for (const DecisionTree& t : model.trees) {
    add_tree_to_predictions(t, b, run.margins, model.learning_rate);
  }
  backfit_trees(run, model, b, in);
  return model;
}

TEST_P(ZeroWeightRows, AreRowsThatAreNotThere) {
  const WeightedPassCase& c = GetParam();
  std::mt19937 gen(17);
  const std::size_t n = 200;
  // Feature 2 is categorical: a new split on it sends an unseen category to its heavier child.
  BinnedData b = testing_refine::random_binned(gen, n, 3, 10, {false, false, true});
  VarnoltModel model = testing_refine::random_model(gen, b, 3, 5, 10);
  model.task = c.task;
  model.self_score_splits = false;
  model.n_leaf_splits = 1;
  model.leaf_eb = true;  // the backfit's factor reads the refitted trees
  model.leaf_eb_min_trees = 1;
  const std::vector<double> y = testing_refine::random_labels(gen, n, c.task);
  std::vector<double> w(n);
  std::vector<uint32_t> kept, copies;
  for (uint32_t r = 0; r < n; ++r) {
    w[r] = r % 5 == 2 ? 0.0 : static_cast<double>(1 + r % 3);
    if (w[r] > 0.0) kept.push_back(r);
    for (int k = 0; k < static_cast<int>(w[r]); ++k) copies.push_back(r);
  }
  const VarnoltModel weighted = run_pass(c, model, b, y, w);
  const VarnoltModel absent =
      run_pass(c, model, testing_refine::rows_of(b, kept), testing_refine::entries_at(y, kept),
               testing_refine::entries_at(w, kept));
  const VarnoltModel copied =
      run_pass(c, model, testing_refine::rows_of(b, copies), testing_refine::entries_at(y, copies),
               std::vector<double>(copies.size(), 1.0));
  const VarnoltModel unweighted = run_pass(c, model, b, y, std::vector<double>(n, 1.0));
  bool values_differ = false, splits_differ = false;
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const DecisionTree& got = weighted.trees[t];
    ASSERT_EQ(got.split_features, absent.trees[t].split_features) << t;
    EXPECT_EQ(got.split_bins, absent.trees[t].split_bins) << t;
    EXPECT_EQ(got.values, absent.trees[t].values) << t;
    EXPECT_EQ(got.node_count, absent.trees[t].node_count) << t;
    EXPECT_EQ(got.split_features, copied.trees[t].split_features) << t;
    EXPECT_EQ(got.split_bins, copied.trees[t].split_bins) << t;
    values_differ = values_differ || got.values != unweighted.trees[t].values;
    splits_differ = splits_differ || got.split_bins != unweighted.trees[t].split_bins ||
                    got.split_features != unweighted.trees[t].split_features;
  }
  EXPECT_TRUE(values_differ);  // the weights matter
  if (c.pass == WeightedPass::kLeafSplits) {
    EXPECT_TRUE(splits_differ);
    // Each new categorical split sends an unseen category to the child of larger row weight (the
    // left on a tie), where the row counts would often say the other side.
    std::size_t checked = 0, counts_disagree = 0;
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
      const DecisionTree& got = weighted.trees[t];
      for (std::size_t j = 0; j < model.trees[t].split_features.size(); ++j) {
        if (model.trees[t].split_features[j] != kLeafFeature || got.split_features[j] == kLeafFeature ||
            !got.is_cat_split[j]) {
          continue;
        }
        double wl = 0.0, wr = 0.0, nl = 0.0, nr = 0.0;
        for (std::size_t r = 0; r < n; ++r) {
          const uint32_t leaf = leaf_index(got, b, r);
          if (w[r] > 0.0 && leaf == got.left_children[j]) {
            wl += w[r];
            nl += 1.0;
          } else if (w[r] > 0.0 && leaf == got.right_children[j]) {
            wr += w[r];
            nr += 1.0;
          }
        }
        ++checked;
        counts_disagree += (wl >= wr) != (nl >= nr) ? 1 : 0;
        ASSERT_LT(j, got.unseen_goes_left.size());
        EXPECT_EQ(bool(got.unseen_goes_left[j]), wl >= wr) << t << " " << j;
      }
    }
    EXPECT_GT(counts_disagree, 0u);
    EXPECT_GE(checked, counts_disagree);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroWeightRows,
    ::testing::Values(WeightedPassCase{"backfit_squared_error", "regression",
                                       WeightedPass::kBackfit},
                      WeightedPassCase{"backfit_logistic", "binary", WeightedPass::kBackfit},
                      WeightedPassCase{"backfit_poisson", "poisson", WeightedPass::kBackfit},
                      WeightedPassCase{"leaf_splits_squared_error", "regression",
                                       WeightedPass::kLeafSplits},
                      WeightedPassCase{"leaf_splits_logistic", "binary", WeightedPass::kLeafSplits},
                      WeightedPassCase{"leaf_splits_poisson", "poisson",
                                       WeightedPass::kLeafSplits}),
    [](const auto& p) { return std::string(p.param.name); });

// The backfit keeps the empirical-Bayes shrinkage: the loop stored each tree from
// `leaf_eb_min_trees` on scaled by the factor of the trees before it, and a refit at full size
// would undo it. With the step on, trees 0 and 1 (before the minimum) refit as without it, and
// tree 2's leaves take the factor of trees 0 and 1 as refitted. (Tree 2 starts at 0, so that its
// refit gains at any factor and is kept.)
TEST(Backfit, RefitsKeepTheEmpiricalBayesFactor) {
  Data d = make_data(300, 2, 6);
  VarnoltModel model;
  model.learning_rate = 0.5;
  model.self_score_splits = false;
  model.leaf_eb_min_trees = 2;
  model.leaf_eb_scale = 0.02;  // a factor well below 1
  model.trees = {stump_tree(), stump_tree(), stump_tree()};
  model.trees[1].split_bins[0] = 100;
  model.trees[2].split_features[0] = 1;
  model.trees[2].values.assign(3, 0.0);
  const auto backfit = [&](bool eb) {
    VarnoltModel m = model;
    m.leaf_eb = eb;
    BoostInputs in = inputs(d);
    in.n_rounds = 1;
    BoostRun run(m.seed);
    setup_run(run, m, d.binned, in);
    for (const DecisionTree& t : m.trees) add_tree_to_predictions(t, d.binned, run.margins, 0.5);
    backfit_trees(run, m, d.binned, in);
    return m;
  };
  expect_backfit_eb_factor(backfit(false), backfit(true), 2, d.binned.gain_unit);
}

// A linear model of one leaf on feature 0 whose evaluation rows all sit below the first edge:
// the terms add nothing there, the losses tie, and a tie drops them.
TEST(LinearTermsKeepTest, EqualLossesDropTheTermsAndABetterLossKeepsThem) {
  Data d = make_data(400, 1, 3);
  VarnoltModel model;
  model.leaf_linear = true;
  DecisionTree t = stump_tree();
  t.ramp_k = 1;
  t.ramp_features = {0, 0, 0};
  t.ramp_slopes = {0.0, 0.01, 0.02};
  model.trees = {t};
  EvalSet eval;
  eval.n_rows = 3;
  eval.x = {-100.0, -100.0, -100.0};
  eval.y = {1.0, 2.0, 3.0};
  VarnoltModel tie = model;
  linear_terms_keep_test(tie, d.binned, inputs(d, &eval));
  EXPECT_EQ(tie.trees[0].ramp_slopes, std::vector<double>(3, 0.0));

  // Evaluation labels equal to the prediction with the terms: they stay.
  eval.x = {100.0, 100.0, 100.0};
  const double last_code = static_cast<double>(d.binned.bin_edges[0].size() - 1);
  const double with_terms = model.base_score + model.learning_rate * (0.6 + 0.02 * last_code);
  eval.y.assign(3, with_terms);
  VarnoltModel better = model;
  linear_terms_keep_test(better, d.binned, inputs(d, &eval));
  EXPECT_EQ(better.trees[0].ramp_slopes, t.ramp_slopes);
}

TEST(SoftBandwidthSearch, WithoutEvaluationSet) {
  Data d = make_data(300, 2, 4);
  VarnoltModel model = fitted(d, 5, 0);
  model.soft_leaf_bandwidth = -1.0;
  VarnoltModel searched = model;
  soft_leaf_bandwidth_search(searched, d.binned, inputs(d));
  EXPECT_EQ(searched.soft_predict_bandwidth, 0.0);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    EXPECT_EQ(searched.trees[t].values, model.trees[t].values);
  }
  VarnoltModel fixed = model;
  fixed.soft_leaf_bandwidth = 0.5;
  soft_leaf_bandwidth_search(fixed, d.binned, inputs(d));
  EXPECT_EQ(fixed.soft_predict_bandwidth, 0.5);
  EXPECT_NE(fixed.trees[0].values, model.trees[0].values);
}

TEST(SoftBandwidthSearch, NoCandidateBeatsHardRoutingLeavesTheTreesAsTheyWere) {
  Data d = make_data(300, 2, 5);
  VarnoltModel model = fitted(d, 5, 0);
  model.soft_leaf_bandwidth = -1.0;
  model.soft_predict_bandwidth = 0.7;
  // Evaluation labels equal to the hard predictions: loss 0, which no candidate can beat.
  EvalSet eval;
  eval.n_rows = 50;
  eval.x.assign(d.x.begin(), d.x.begin() + 100);
  for (std::size_t r = 0; r < 50; ++r) {
    double m = model.base_score;
    for (const DecisionTree& t : model.trees) {
      const std::span<const double> row = std::span<const double>(eval.x).subspan(2 * r, 2);
      m += model.learning_rate * tree_value_raw(t, d.binned, row);
    }
    eval.y.push_back(m);
  }
  VarnoltModel searched = model;
  soft_leaf_bandwidth_search(searched, d.binned, inputs(d, &eval));
  EXPECT_EQ(searched.soft_predict_bandwidth, 0.0);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    EXPECT_EQ(searched.trees[t].values, model.trees[t].values);
    EXPECT_EQ(searched.trees[t].node_h_sum, model.trees[t].node_h_sum);
    EXPECT_EQ(searched.trees[t].node_count, model.trees[t].node_count);
  }
}

struct OffsetData {
  std::vector<double> x, y;
  BinnedData binned;
};

OffsetData offset_data() {
  OffsetData o;
  o.x = {2.7, 2.2, -0.5, NAN, 2.7, -0.5};
  o.y = {1, 1, 0, 1, 1, 0};
  o.binned = build_binned_data(o.x, 6, 1, 16, {true}, 0);
  return o;
}

BoostInputs offset_inputs(const OffsetData& o) {
  BoostInputs in;
  in.y = o.y;
  in.n_rows = 6;
  in.n_features = 1;
  in.x_raw = o.x;
  in.n_raw_columns = 1;
  return in;
}

TEST(CategoryOffsets, KeysTruncateTowardZeroAndOnlyBinaryFits) {
  OffsetData o = offset_data();
  VarnoltModel model;
  model.task = "binary";
  model.cat_features = {true};
  model.cat_offset_smooth = 1.0;
  model.cat_offset_passes = 2;
  model.cat_offset_maps = {{{9, 9.0}}};
  fit_cat_offset_maps(model, o.binned, offset_inputs(o));
  ASSERT_EQ(model.cat_offset_maps.size(), 1u);
  const KeyValueMap& m = model.cat_offset_maps[0];
  EXPECT_EQ(m.size(), 2u);
  EXPECT_GT(m.at(2), 0.0);  // 2.7 and 2.2, all positive
  EXPECT_LT(m.at(0), 0.0);  // -0.5, negative

  VarnoltModel regression = model;
  regression.task = "regression";
  fit_cat_offset_maps(regression, o.binned, offset_inputs(o));
  EXPECT_TRUE(regression.cat_offset_maps.empty());
}

TEST(CategoryOffsets, EachPassMovesAKeyByAtMostTwo) {
  OffsetData o = offset_data();
  o.y.assign(6, 1.0);
  VarnoltModel model;
  model.task = "binary";
  model.base_score = -30.0;
  model.cat_features = {true};
  model.cat_offset_smooth = 1e-9;
  model.cat_offset_passes = 4;
  fit_cat_offset_maps(model, o.binned, offset_inputs(o));
  EXPECT_EQ(model.cat_offset_maps[0].at(2), 8.0);
  EXPECT_EQ(model.cat_offset_maps[0].at(0), 8.0);
}

}  // namespace
}  // namespace varnolt
