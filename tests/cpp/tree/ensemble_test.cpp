// Ensemble prediction: evaluation plan, start values, tree weights, the "poisson" exponential,
// categorical offsets, checkpoints, masks, pruning and the multiclass class mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "data/training_binning.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree_builder.hpp"

namespace varnolt {
namespace {

using namespace testing_trees;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A trained single-output model over two features: feature 0 numeric with values 0..9, feature 1
// categorical with levels 1, 2, 3. Trees: stump on feature 0 at code 4 (values <= 4 go left) with
// values (1, 2); a second stump on feature 0 at code 1 with values (10, 20).
VarnoltModel small_model() {
  VarnoltModel m;
  std::vector<double> rows;
  for (int i = 0; i < 10; ++i) {
    rows.push_back(i);
    rows.push_back(1 + i % 3);
  }
  m.binned = build_binned_data(rows, 10, 2, 10, {false, true}, 0);
  m.learning_rate = 0.5;
  m.base_score = 0.25;
  m.task = "regression";
  m.trees = {stump(0, 4, 1.0, 2.0), stump(0, 1, 10.0, 20.0)};
  return m;
}

const std::vector<double> kRows = {3.0, 1.0, 7.0, 2.0};  // two rows

TEST(EnsemblePredict, StartValueWeightsAndScale) {
  VarnoltModel m = small_model();
  // Row 0 (3.0): 0.25 + 0.5 x 1 + 0.5 x 20; row 1 (7.0): 0.25 + 0.5 x 2 + 0.5 x 20.
  EXPECT_EQ(predict_rows(m, kRows, 2, 2, {}), (std::vector<double>{10.75, 11.25}));
  // Initial scores replace the base score.
  EXPECT_EQ(predict_rows(m, kRows, 2, 2, std::vector<double>{1.0, -1.0}),
            (std::vector<double>{11.5, 10.0}));
  // A weight list shorter than the trees gives 1.0 to the rest.
  m.dart_tree_weights = {2.0};
  EXPECT_EQ(predict_rows(m, kRows, 2, 2, {}), (std::vector<double>{11.25, 12.25}));
}

TEST(EnsemblePredict, VerticalPriorStartValue) {
  VarnoltModel m = small_model();
  m.vertical_prior.mean = 1.0;
  m.vertical_prior.edges = {{2.0, 5.0}, {}};
  m.vertical_prior.effects = {{0.1, 0.2, 0.3, 0.4}, {0.0}};
  m.trees.clear();
  // 3.0 has one edge below it: bin 1; NaN takes bin len(edges) + 1 = 3; 9 takes bin 2.
  const std::vector<double> rows = {3.0, 1.0, kNaN, 1.0, 9.0, 1.0};
  const std::vector<double> p = predict_rows(m, rows, 3, 2, {});
  EXPECT_DOUBLE_EQ(p[0], 1.2);
  EXPECT_DOUBLE_EQ(p[1], 1.4);
  EXPECT_DOUBLE_EQ(p[2], 1.3);
  // A prior feature without that many effects adds nothing for NaN.
  m.vertical_prior.effects = {{0.1, 0.2, 0.3}, {0.0}};
  EXPECT_DOUBLE_EQ(predict_rows(m, rows, 3, 2, {})[1], 1.0);
  // Initial scores win over the prior.
  EXPECT_EQ(predict_rows(m, rows, 3, 2, std::vector<double>{5, 5, 5})[0], 5.0);
}

TEST(EnsemblePredict, PoissonExponentialOnlyWhereTheMethodsApplyIt) {
  VarnoltModel m = small_model();
  m.task = "poisson";
  const double margin = 10.75;
  EXPECT_DOUBLE_EQ(predict_rows(m, kRows, 2, 2, {})[0], std::exp(margin));
  EXPECT_DOUBLE_EQ(predict_truncated_rows(m, kRows, 2, 2, 2, {})[0], std::exp(margin));
  EXPECT_DOUBLE_EQ(predict_pruned_rows(m, kRows, 2, 2, 0.0)[0], margin);
  EXPECT_DOUBLE_EQ(predict_masked_rows(m, kRows, 2, 2, {})[0], margin);
}

TEST(EnsemblePredict, BinaryOffsetsOnlyInPredict) {
  VarnoltModel m = small_model();
  m.task = "binary";
  m.cat_offset_maps = {{}, {{1, 0.125}, {2, -4.0}}};
  const std::vector<double> p = predict_rows(m, kRows, 2, 2, {});
  const std::vector<double> t = predict_truncated_rows(m, kRows, 2, 2, 99, {});
  EXPECT_DOUBLE_EQ(p[0] - t[0], 0.125);
  EXPECT_DOUBLE_EQ(p[1] - t[1], -4.0);
}

TEST(EnsemblePredict, TruncationCheckpointsAndMasks) {
  const VarnoltModel m = small_model();
  EXPECT_EQ(predict_truncated_rows(m, kRows, 2, 2, 1, {}), (std::vector<double>{0.75, 1.25}));
  EXPECT_EQ(predict_truncated_rows(m, kRows, 2, 2, 0, {}), (std::vector<double>{0.25, 0.25}));
  const std::vector<std::size_t> cps = {0, 2, 1, 50};
  // Checkpoint-major: start values, after two trees, after one tree.
  EXPECT_EQ(predict_checkpoints_rows(m, kRows, 2, 2, cps, {}),
            (std::vector<double>{0.25, 0.25, 10.75, 11.25, 0.75, 1.25, 10.75, 11.25}));
  EXPECT_EQ(predict_masked_rows(m, kRows, 2, 2, {}), (std::vector<double>{10.75, 11.25}));
  EXPECT_EQ(predict_masked_rows(m, kRows, 2, 2, std::vector<uint8_t>{0, 0}),
            (std::vector<double>{0.25, 0.25}));
  // Trees past the mask's end count.
  EXPECT_EQ(predict_masked_rows(m, kRows, 2, 2, std::vector<uint8_t>{0}),
            (std::vector<double>{10.25, 10.25}));
}

TEST(EnsemblePredict, PlanChoosesTheRowCoding) {
  VarnoltModel m = small_model();
  EXPECT_EQ(make_predict_plan(m, PredictMethod::kPredict, kRows, 2, 2, 2, {}).coding,
            RowCoding::kRowMajor);
  EXPECT_EQ(make_predict_plan(m, PredictMethod::kPruned, kRows, 2, 2, 2, {}).coding,
            RowCoding::kRaw);
  m.soft_predict_bandwidth = 0.5;
  EXPECT_EQ(make_predict_plan(m, PredictMethod::kPredict, kRows, 2, 2, 2, {}).coding,
            RowCoding::kRaw);
  EXPECT_EQ(make_predict_plan(m, PredictMethod::kTruncated, kRows, 2, 2, 2, {}).coding,
            RowCoding::kRowMajor);
  m.soft_predict_bandwidth = 0.0;
  DecisionTree oblique = stump(0, 4, 1.0, 2.0);
  oblique.is_oblique_split[0] = true;
  oblique.oblique_features[0] = 0;
  oblique.oblique_weights[0] = 1.0f;
  oblique.oblique_thresholds[0] = 4.0f;
  m.trees.push_back(oblique);
  m.cat_lookup_smooth = 1.0;
  const PredictPlan p = make_predict_plan(m, PredictMethod::kPredict, kRows, 2, 2, 3, {});
  EXPECT_EQ(p.coding, RowCoding::kColumnMajor);
  EXPECT_EQ(p.lookup_codes.size(), 4u);
  // Row 0: code 3 x 1.0 <= 4 -> left.
  EXPECT_EQ(predict_rows(m, kRows, 2, 2, {})[0], 10.75 + 0.5);
}

// A model from a file written before unseen categories had a side of their own: its matrix codes
// them as missing and its trees record no side.
TEST(EnsemblePredict, UnseenCategoryOfAnOlderFileFollowsMissingRuleCodedButBlendsRaw) {
  VarnoltModel m = small_model();
  m.binned->codes_unseen_levels = false;
  DecisionTree cat = stump(1, 0, 100.0, 200.0, true);
  cat.is_cat_split[0] = true;
  cat.cat_left_masks[0] = {0b001};
  cat.node_count = {4, 1, 3};
  m.trees = {cat};
  const std::vector<double> rows = {3.0, 9.0};  // category 9 was never seen
  EXPECT_DOUBLE_EQ(predict_rows(m, rows, 1, 2, {})[0], 0.25 + 0.5 * 100.0);
  // A numeric interaction column makes the widened width differ from the training matrix's
  // feature count: rows are routed raw and the unseen category blends.
  m.numeric_interaction_pairs = {{0, 0}};
  EXPECT_EQ(make_predict_plan(m, PredictMethod::kPredict, rows, 1, 2, 1, {}).coding, RowCoding::kRaw);
  EXPECT_DOUBLE_EQ(predict_rows(m, rows, 1, 2, {})[0], 0.25 + 0.5 * (0.75 * 200.0 + 0.25 * 100.0));
}

TEST(EnsemblePredict, SoftPredictionBlendsNumericSplits) {
  VarnoltModel m = small_model();
  m.soft_predict_bandwidth = 1.0;
  m.trees = {stump(0, 4, 1.0, 3.0)};
  // Split bin 4 is the edge 5.0; a value exactly at the edge sends half the weight each way.
  const std::vector<double> rows = {5.0, 1.0};
  EXPECT_DOUBLE_EQ(predict_rows(m, rows, 1, 2, {})[0], 0.25 + 0.5 * 2.0);
}

TEST(EnsemblePredict, MulticlassTreesServeClassesInRounds) {
  VarnoltModel m = small_model();
  m.task = "multiclass";
  m.n_classes = 3;
  m.multiclass_trees_per_class = 2;
  m.multiclass_tree_lr_scale = 2.0;
  m.learning_rate = 0.5;
  m.trees.clear();
  for (int i = 0; i < 7; ++i) m.trees.push_back(stump(0, 4, 1.0 + i, 100.0));
  EXPECT_EQ(tree_class(6, 2, 3), 0u);
  EXPECT_EQ(tree_class(5, 2, 3), 2u);
  const std::vector<double> row = {0.0, 1.0};
  // Scale 1.0: class 0 gets trees 0, 1, 6 -> 1 + 2 + 7; class 1 trees 2, 3; class 2 trees 4, 5.
  EXPECT_EQ(predict_rows(m, row, 1, 2, {}), (std::vector<double>{10.0, 7.0, 11.0}));
  m.class_base_scores = {1.0, 2.0, 3.0};
  EXPECT_EQ(predict_rows(m, row, 1, 2, {}), (std::vector<double>{11.0, 9.0, 14.0}));
  EXPECT_EQ(predict_rows(m, row, 1, 2, std::vector<double>{0, 0, -5}),
            (std::vector<double>{10.0, 7.0, 6.0}));
  EXPECT_EQ(predict_masked_rows(m, row, 1, 2, std::vector<uint8_t>{1, 0, 1, 1, 1, 1, 0}),
            (std::vector<double>{2.0, 9.0, 14.0}));
}

TEST(EnsemblePredict, ProbabilityAveraging) {
  VarnoltModel m = small_model();
  m.task = "multiclass";
  m.n_classes = 3;
  m.multiclass_trees_per_class = 2;
  m.prob_avg = true;
  const std::vector<double> row = {0.0, 1.0};
  m.trees.assign(6, stump(0, 4, 0.0, 0.0));
  std::vector<double> p = predict_rows(m, row, 1, 2, {});
  for (double v : p) EXPECT_DOUBLE_EQ(v, -std::log(3.0));
  // Class sums (1, 1, 2) after the 1/P factor.
  m.trees = {stump(0, 4, 1, 0), stump(0, 4, 1, 0), stump(0, 4, 0.5, 0), stump(0, 4, 1.5, 0),
             stump(0, 4, 2, 0), stump(0, 4, 2, 0)};
  p = predict_rows(m, row, 1, 2, {});
  EXPECT_DOUBLE_EQ(p[0], std::log(0.25));
  EXPECT_DOUBLE_EQ(p[1], std::log(0.25));
  EXPECT_DOUBLE_EQ(p[2], std::log(0.5));
  // The masked variant divides by the unmasked trees of each class: (1, 0.5, 2) -> shares of 3.5.
  p = predict_masked_rows(m, row, 1, 2, std::vector<uint8_t>{1, 0, 1, 0, 1, 1});
  EXPECT_DOUBLE_EQ(p[0], std::log(1.0 / 3.5));
  EXPECT_DOUBLE_EQ(p[1], std::log(0.5 / 3.5));
  EXPECT_DOUBLE_EQ(p[2], std::log(2.0 / 3.5));
}

TEST(EnsemblePredict, MarginNodesRouteByTheAccumulatedMargin) {
  VarnoltModel m = small_model();
  DecisionTree margin_tree = stump(kMarginFeature, 0, -1.0, 1.0, true);
  margin_tree.oblique_thresholds[0] = 5.0f;
  m.trees = {stump(0, 4, 0.0, 20.0), margin_tree};
  m.learning_rate = 1.0;
  m.base_score = 0.0;
  // Row 0 (3.0): margin 0 <= 5 -> -1; row 1 (7.0): margin 20 > 5 -> +1. Column-major coding.
  EXPECT_EQ(predict_rows(m, kRows, 2, 2, {}), (std::vector<double>{-1.0, 21.0}));
  EXPECT_EQ(predict_masked_rows(m, kRows, 2, 2, {}), (std::vector<double>{-1.0, 21.0}));
  EXPECT_EQ(predict_pruned_rows(m, kRows, 2, 2, 0.0), (std::vector<double>{-1.0, 21.0}));
  // With tau > 0 the first tree's root (hessian sum 0) keeps its own value 0.5, so both rows meet
  // the margin node with margin 0.5.
  EXPECT_EQ(predict_pruned_rows(m, kRows, 2, 2, 1.0), (std::vector<double>{-0.5, -0.5}));
}

TEST(EnsemblePredict, SameBitsOnOneAndManyThreadsForEveryCoding) {
  std::mt19937 gen(17);
  std::normal_distribution<double> nd;
  const std::size_t n = 3000, w = 4;
  std::vector<double> train(n * w);
  for (double& v : train) v = std::round(nd(gen) * 4);
  VarnoltModel m;
  m.binned = build_binned_data(train, n, w, 32, {false, false, true}, 0);
  for (int i = 0; i < 20; ++i) m.trees.push_back(random_tree(gen, 4, w, 12, {false, false, true}));
  std::vector<double> rows(n * w);
  for (double& v : rows) v = (gen() % 11 == 0) ? kNaN : std::round(nd(gen) * 5);
  for (double bandwidth : {0.0, 0.3}) {
    m.soft_predict_bandwidth = bandwidth;
    const auto one = with_pool(1, [&] { return predict_rows(m, rows, n, w, {}); });
    const auto many = with_pool(8, [&] { return predict_rows(m, rows, n, w, {}); });
    EXPECT_EQ(one, many);
  }
  const auto p1 = with_pool(1, [&] { return predict_pruned_rows(m, rows, n, w, 2.0); });
  const auto p8 = with_pool(8, [&] { return predict_pruned_rows(m, rows, n, w, 2.0); });
  EXPECT_EQ(p1, p8);
}

// A lopsided chain of the given depth: node 2k splits, its left child 2k+1 is a leaf.
DecisionTree chain_tree(std::mt19937& gen, int depth, uint32_t n_features) {
  DecisionTree t = make_tree(2 * depth + 1);
  for (int k = 0; k < depth; ++k) {
    split(t, 2 * k, gen() % n_features, static_cast<uint16_t>(gen() % 12), 2 * k + 1, 2 * k + 2,
          gen() % 2 == 0);
    t.values[2 * k + 1] = 0.01 * (gen() % 100);
  }
  t.values[2 * depth] = -1.0;
  return t;
}

// A random tree whose root splits on an oblique projection of features 0 and 2: prediction then
// codes rows column-major and packs nothing.
DecisionTree oblique_root_tree(std::mt19937& gen, uint32_t n_features) {
  DecisionTree t = random_tree(gen, 3, n_features, 12, {});
  t.is_oblique_split[0] = true;
  t.oblique_features[0] = 0;
  t.oblique_features[1] = 2;
  t.oblique_weights[0] = 0.5f;
  t.oblique_weights[1] = -1.0f;
  return t;
}

TEST(EnsemblePredict, BlockedWalkEqualsThePerRowOperation) {
  // predict_rows walks blocks of rows in lockstep when every tree is packed; it must give the
  // per-row operation's bits, for shallow, full and deep lopsided trees and a partial last block.
  std::mt19937 gen(23);
  std::normal_distribution<double> nd;
  const std::size_t n = 1001, w = 3;
  std::vector<double> train(n * w);
  for (double& v : train) v = std::round(nd(gen) * 4);
  VarnoltModel m;
  m.binned = build_binned_data(train, n, w, 32, {false, true}, 0);
  m.trees = {random_tree(gen, 1, w, 12, {false, true}), random_tree(gen, 7, w, 12, {false, true}),
             chain_tree(gen, 25, w), make_tree(1)};
  m.trees.back().values = {0.5};
  m.dart_tree_weights = {0.5, 2.0};
  std::vector<double> rows(n * w), init(n);
  for (double& v : rows) v = (gen() % 9 == 0) ? kNaN : std::round(nd(gen) * 5);
  for (double& v : init) v = nd(gen);
  for (const std::vector<double>& scores : {std::vector<double>{}, init}) {
    const PredictPlan p = make_predict_plan(m, PredictMethod::kPredict, rows, n, w, 4, scores);
    ASSERT_EQ(p.coding, RowCoding::kRowMajor);
    const std::vector<double> all = predict_rows(m, rows, n, w, scores);
    const std::vector<double> truncated = predict_truncated_rows(m, rows, n, w, 3, scores);
    const PredictPlan p3 = make_predict_plan(m, PredictMethod::kTruncated, rows, n, w, 3, scores);
    for (std::size_t r = 0; r < n; ++r) {
      ASSERT_EQ(all[r], predict_row(p, r)) << r;
      ASSERT_EQ(truncated[r], predict_truncated_row(p3, r)) << r;
    }
  }
  // Raw-routed methods, and column-major codes once an oblique tree is present.
  const std::vector<uint8_t> mask = {1, 0, 1};
  const std::vector<double> masked = predict_masked_rows(m, rows, n, w, mask);
  const std::vector<double> pruned = predict_pruned_rows(m, rows, n, w, 3.0);
  const PredictPlan pm = make_predict_plan(m, PredictMethod::kMasked, rows, n, w, 4, {});
  const PredictPlan pp = make_predict_plan(m, PredictMethod::kPruned, rows, n, w, 4, {});
  const DecisionTree oblique = oblique_root_tree(gen, w);
  m.trees.push_back(oblique);
  const PredictPlan pc = make_predict_plan(m, PredictMethod::kPredict, rows, n, w, 5, {});
  ASSERT_EQ(pc.coding, RowCoding::kColumnMajor);
  const std::vector<double> column_major = predict_rows(m, rows, n, w, {});
  for (std::size_t r = 0; r < n; ++r) {
    ASSERT_EQ(masked[r], predict_masked_row(pm, r, mask)) << r;
    ASSERT_EQ(pruned[r], predict_pruned_row(pp, r, 3.0)) << r;
    ASSERT_EQ(column_major[r], predict_row(pc, r)) << r;
  }
}

TEST(EnsemblePredict, PreparedTreesAndSmallCallsKeepTheBits) {
  // Walkers prepared once must give each call the bits of walkers prepared by the call itself,
  // and small calls (cut into one block per thread) those of one thread, at every row count
  // around the lockstep groups. With an oblique tree nothing is packed and the codes are
  // column-major.
  std::mt19937 gen(29);
  std::normal_distribution<double> nd;
  const std::size_t n = 700, w = 3;
  std::vector<double> train(n * w);
  for (double& v : train) v = std::round(nd(gen) * 4);
  VarnoltModel m;
  m.binned = build_binned_data(train, n, w, 32, {false, true}, 0);
  for (int i = 0; i < 6; ++i) m.trees.push_back(random_tree(gen, 5, w, 12, {false, true}));
  m.trees.push_back(chain_tree(gen, 20, w));
  std::vector<double> rows(n * w);
  for (double& v : rows) v = (gen() % 9 == 0) ? kNaN : std::round(nd(gen) * 5);
  const DecisionTree oblique = oblique_root_tree(gen, w);
  for (const bool with_oblique : {false, true}) {
    if (with_oblique) m.trees.push_back(oblique);
    const PreparedTrees prepared = with_pool(8, [&] { return prepare_trees(m); });
    ASSERT_EQ(prepared.flags.size(), m.trees.size());
    EXPECT_EQ(prepared.packed.empty(), with_oblique);
    const std::vector<double> one = with_pool(1, [&] { return predict_rows(m, rows, n, w, {}); });
    for (const std::size_t count : {1u, 7u, 8u, 9u, 50u, 63u, 65u, 400u, 700u}) {
      const std::vector<double> expected(one.begin(), one.begin() + count);
      for (const std::size_t threads : {1u, 3u, 8u}) {
        EXPECT_EQ(with_pool(threads, [&] { return predict_rows(m, rows, count, w, {}); }),
                  expected)
            << count << " rows, " << threads << " threads";
        EXPECT_EQ(with_pool(threads,
                            [&] { return predict_rows(m, rows, count, w, {}, &prepared); }),
                  expected)
            << count << " rows, " << threads << " threads, prepared";
      }
    }
  }
}

TEST(EnsemblePredict, UntrainedModelIsInternalFailure) {
  const VarnoltModel m;
  EXPECT_THROW(predict_rows(m, kRows, 2, 2, {}), InternalFailure);
}

// Probability averaging divides every class sum by the group size (a multiplication by its
// reciprocal differs in the last bit for groups of 3, 5, 6, ...), in the plain and pruned walks.
class ProbabilityAveragingGroups : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ProbabilityAveragingGroups, ClassSumsAreDividedByTheGroup) {
  const uint64_t group = GetParam();
  VarnoltModel m = small_model();
  m.task = "multiclass";
  m.n_classes = 2;
  m.multiclass_trees_per_class = group;
  m.prob_avg = true;
  std::mt19937_64 rng(group);
  std::uniform_real_distribution<double> value(0.1, 1.0);
  m.trees.clear();
  double sums[2] = {0.0, 0.0};
  for (uint64_t i = 0; i < 2 * group; ++i) {
    const double v = value(rng);
    m.trees.push_back(stump(0, 4, v, 0.0));
    sums[i / group] += v;
  }
  const double avg0 = sums[0] / static_cast<double>(group);
  const double avg1 = sums[1] / static_cast<double>(group);
  const double total = avg0 + avg1;
  const std::vector<double> expected = {std::log(std::max(avg0 / total, 1e-15)),
                                        std::log(std::max(avg1 / total, 1e-15))};
  const std::vector<double> row = {0.0, 1.0};
  EXPECT_EQ(predict_rows(m, row, 1, 2, {}), expected);
  EXPECT_EQ(predict_pruned_rows(m, row, 1, 2, 0.0), expected);
}

INSTANTIATE_TEST_SUITE_P(Groups, ProbabilityAveragingGroups, ::testing::Values(2u, 3u, 5u, 6u, 7u));

// Soft prediction scales each numeric feature by (last edge - first edge) / len(E) (1 with fewer
// than two edges or no spread); a row off the split edge then sends its share by that scale.
struct SoftScaleCase {
  std::vector<double> edges;
  double scale;
};

class SoftScales : public ::testing::TestWithParam<SoftScaleCase> {};

TEST_P(SoftScales, EdgeSpreadOverEdgeCount) {
  VarnoltModel m = small_model();
  m.binned->bin_edges[0] = GetParam().edges;
  m.soft_predict_bandwidth = 0.5;
  m.trees = {stump(0, 0, 1.0, 2.0)};
  const PredictPlan p = make_predict_plan(m, PredictMethod::kPredict, kRows, 2, 2, 1, {});
  ASSERT_GE(p.soft_scales.size(), 1u);
  EXPECT_EQ(p.soft_scales[0], GetParam().scale);
  // Row 0 has 3.0 on feature 0, off the split edge E[0].
  const double t = 1.0 / (1.0 + std::exp(-(GetParam().edges[0] - 3.0) / (GetParam().scale * 0.5)));
  const double value = t * 1.0 + (1.0 - t) * 2.0;
  EXPECT_DOUBLE_EQ(predict_rows(m, kRows, 2, 2, {})[0], 0.25 + 0.5 * value);
}

INSTANTIATE_TEST_SUITE_P(Edges, SoftScales,
                         ::testing::Values(SoftScaleCase{{0.0, 1.0, 4.0, 10.0}, 2.5},
                                           SoftScaleCase{{-4.0, 4.0}, 4.0},
                                           SoftScaleCase{{2.0}, 1.0},
                                           SoftScaleCase{{2.0, 2.0}, 1.0}));

// A derived feature lies past the widened columns but is scaled by its own edges as well.
TEST(SoftScales, DerivedFeatureTakesItsOwnMeanBinWidth) {
  VarnoltModel m = small_model();
  m.binned->virtual_first_id = 2;
  m.binned->virtual_defs = {Diff{0, 1}};
  m.binned->bin_edges.push_back({0.0, 4.0, 8.0, 12.0});  // scale 12 / 4 = 3
  m.soft_predict_bandwidth = 0.5;
  m.trees = {stump(2, 0, 1.0, 2.0)};
  const std::vector<double> row = {5.0, 1.0};  // derived value 4, the split edge 0
  const PredictPlan p = make_predict_plan(m, PredictMethod::kPredict, row, 1, 2, 1, {});
  ASSERT_GE(p.soft_scales.size(), 3u);
  EXPECT_EQ(p.soft_scales[2], 3.0);
  const double t = 1.0 / (1.0 + std::exp(-(0.0 - 4.0) / (3.0 * 0.5)));
  EXPECT_DOUBLE_EQ(predict_rows(m, row, 1, 2, {})[0], 0.25 + 0.5 * (t * 1.0 + (1.0 - t) * 2.0));
}

}  // namespace
}  // namespace varnolt
