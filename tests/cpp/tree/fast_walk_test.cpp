// Fast walks against the per-row operations: every whole-call prediction method, on single-output
// and multiclass models of depth-wise, lopsided, oblivious, deep and categorical trees, gives the
// bits of the per-row operation on every row (values on and beside the edges, infinities, NaN,
// -0.0, unseen levels), on one and several threads and with every instruction set the walks may
// use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/training_binning.hpp"
#include "platform/pool.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/leaf_indices.hpp"
#include "tree/routing.hpp"
#include "tree/threshold_tree.hpp"
#include "tree_builder.hpp"
#include "walk_rows.hpp"

namespace varnolt {
namespace {

using namespace testing_trees;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Feature columns that numeric splits are drawn from; a kSubsets tree may instead pick any column
// below kWidth.
const uint32_t kNumeric[] = {0, 1, 3};

// kFull splits every open node down to the depth; kLopsided drops each non-root node with chance
// 1/3; kOblivious gives all nodes of a level one shared test; kDeep splits only the first open
// node per level; kSubsets may split on a categorical column with a bit mask.
enum class Shape { kFull, kLopsided, kOblivious, kDeep, kSubsets };

// level_form marks cases whose prepared trees must carry the level form; the other cases run the
// node walks.
struct WalkCase {
  std::string name;
  Shape shape;
  int depth;
  int n_classes;        // 1: single output ("regression")
  int trees_per_class;  // multiclass only
  bool prob_avg;
  bool level_form;      // the trees must have the level form
};

// Returns kMissingCode with chance 1/9, otherwise a code in 0..len(edges)+1. For 4 edges that is
// 0..5, so codes at the last edge and one past it are drawn too.
uint16_t random_bin(std::mt19937& gen, const BinnedData& binned, uint32_t f) {
  // Bins inside the edges, at the last one and past it, and at the missing code.
  if (gen() % 9 == 0) return kMissingCode;
  return static_cast<uint16_t>(gen() % (binned.bin_edges[f].size() + 2));
}

// A tree grown in breadth-first order: every node at a depth below `depth` splits, except that a
// lopsided tree stops each node with some chance; an oblivious tree shares one test per level.
DecisionTree grown_tree(std::mt19937& gen, const BinnedData& binned, Shape shape, int depth) {
  // A node waiting to be split at its depth.
  struct Open {
    uint32_t node;
    int depth;
  };
  DecisionTree t = make_tree(0);
  // Appends a leaf and grows every per-node array in step, with two oblique slots per node, so all
  // arrays stay indexed by node id. Hessian sums and counts fall in 1..50, so no node has a zero
  // hessian sum. Returns the new node's id.
  const auto add_node = [&] {
    t.split_features.push_back(kLeafFeature);
    t.split_bins.push_back(0);
    t.values.push_back(std::uniform_real_distribution<double>(-1.0, 1.0)(gen));
    t.left_children.push_back(0);
    t.right_children.push_back(0);
    t.missing_goes_left.push_back(true);
    t.is_oblique_split.push_back(false);
    t.is_cat_split.push_back(false);
    t.cat_left_masks.emplace_back();
    t.oblique_features.insert(t.oblique_features.end(), 2, kNoFeature);
    t.oblique_weights.insert(t.oblique_weights.end(), 2, 0.0f);
    t.oblique_thresholds.push_back(0.0f);
    t.cat_lookups.emplace_back();
    t.node_h_sum.push_back(1.0 + gen() % 50);
    t.node_count.push_back(1 + gen() % 50);
    t.cat_pair_feat2.push_back(kNoFeature);
    t.cat_pair_bucket_map_a.emplace_back();
    t.cat_pair_bucket_map_b.emplace_back();
    t.cat_pair_cell_mask.push_back(0);
    t.cat_pair_k_buckets.push_back(0);
    return static_cast<uint32_t>(t.split_features.size() - 1);
  };
  // Nodes get ids in breadth-first order because the children of level d are appended while level
  // d is scanned.
  std::vector<Open> open{{add_node(), 0}};
  std::vector<Open> next;
  // Lopsided skips can empty the open list before the depth is reached; the tree then stays
  // shallower.
  for (int d = 0; d < depth && !open.empty(); ++d) {
    // The oblivious level's one test.
    const uint32_t level_feature = kNumeric[gen() % 3];
    const uint16_t level_bin = random_bin(gen, binned, level_feature);
    const bool level_missing_left = gen() % 2 == 0;
    next.clear();
    for (std::size_t k = 0; k < open.size(); ++k) {
      const uint32_t i = open[k].node;
      // The d > 0 guard keeps the root split, so a lopsided tree of depth 1 or more is never a
      // bare leaf.
      if (shape == Shape::kLopsided && d > 0 && gen() % 3 == 0) continue;
      // The left child is pushed first, so the spine follows left children: depth 40 gives 81
      // nodes.
      if (shape == Shape::kDeep && k > 0) continue;  // a spine: one open node per level
      uint32_t f = kNumeric[gen() % 3];
      if (shape == Shape::kSubsets) f = static_cast<uint32_t>(gen() % kWidth);
      const uint32_t left = add_node();
      const uint32_t right = add_node();
      if (shape == Shape::kOblivious) {
        split(t, i, level_feature, level_bin, left, right, level_missing_left);
      } else {
        split(t, i, f, random_bin(gen, binned, f), left, right, gen() % 2 == 0);
      }
      // Two 32-bit draws fill all 64 mask bits, so the levels on the left are random.
      if (shape == Shape::kSubsets && kCategorical[f]) {
        t.is_cat_split[i] = true;
        t.cat_left_masks[i] = {gen() | (uint64_t{gen()} << 32)};
      }
      next.push_back({left, d + 1});
      next.push_back({right, d + 1});
    }
    // Children become the next level's open nodes; next is cleared at the top of the loop.
    std::swap(open, next);
  }
  return t;
}

// Builds the model each case predicts with: 2000 training rows, and for multiclass class base
// scores 0, 0.25, 0.5, ... with a tree learning-rate scale of 1.5.
VarnoltModel walk_model(const WalkCase& c, std::mt19937& gen) {
  VarnoltModel m;
  const std::size_t n_train = 2000;
  m.binned = build_binned_data(training_rows(gen, n_train), n_train, kWidth, 32, kCategorical, 0);
  m.learning_rate = 0.3;
  m.base_score = 0.125;
  if (c.n_classes > 1) {
    m.task = "multiclass";
    m.n_classes = static_cast<uint64_t>(c.n_classes);
    m.multiclass_trees_per_class = static_cast<uint64_t>(c.trees_per_class);
    m.prob_avg = c.prob_avg;
    m.multiclass_tree_lr_scale = 1.5;
    for (int k = 0; k < c.n_classes; ++k) m.class_base_scores.push_back(0.25 * k);
  } else {
    m.task = "regression";
  }
  // Whole rounds of trees for multiclass, e.g. 3 classes x 2 per class x 4 = 24 trees; a
  // single-output model has 14.
  const int n_trees = c.n_classes > 1 ? 4 * c.n_classes * c.trees_per_class : 14;
  for (int i = 0; i < n_trees; ++i) {
    // Depths vary from tree to tree up to the case's; a root leaf now and then.
    const int depth = i % 7 == 6 ? 0 : std::max(1, c.depth - i % 3);
    m.trees.push_back(grown_tree(gen, *m.binned, c.shape, depth));
  }
  // Tree weights cycle 0.5, 0.75, 1.0, so every tree has a weight of its own.
  for (int i = 0; i < n_trees; ++i) m.dart_tree_weights.push_back(0.5 + 0.25 * (i % 3));
  return m;
}

// Compares byte images: NaN outputs then match themselves, and -0.0 differs from 0.0, which
// EXPECT_EQ on doubles would treat the other way round.
std::vector<uint8_t> bits(const std::vector<double>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(double));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

class FastWalks : public ::testing::TestWithParam<WalkCase> {
 protected:
  // Restores the best instruction set so a limit set in the test does not reach later tests.
  void TearDown() override { limit_walk_isa(WalkIsa::kBest); }
};

TEST_P(FastWalks, EveryMethodGivesThePerRowBits) {
  const WalkCase& c = GetParam();
  std::mt19937 gen(47 + static_cast<unsigned>(c.depth));
  const VarnoltModel m = walk_model(c, gen);
  const std::size_t n = 203;  // partial groups of four, eight and 32 rows
  const std::vector<double> rows = probe_rows(gen, *m.binned, n);
  const std::size_t k = c.n_classes > 1 ? static_cast<std::size_t>(c.n_classes) : 1;

  // Trees are prepared once on four threads and reused by every predict_rows call that takes
  // &prepared.
  const PreparedTrees prepared = with_pool(4, [&] { return prepare_trees(m); });
  if (c.level_form) {
    ASSERT_TRUE(prepared.thresholds.has_value());
    std::size_t with_levels = 0, oblivious = 0;
    for (const ThresholdTree& t : prepared.thresholds->trees) {
      with_levels += t.levels.depth > 0 ? 1 : 0;
      oblivious += t.levels.oblivious ? 1 : 0;
    }
    // Root leaves and other trees without levels are allowed, but more than half the trees must
    // have them.
    EXPECT_GT(with_levels, m.trees.size() / 2);
    // A one-split tree is oblivious whatever its shape.
    if (c.shape == Shape::kOblivious) {
      EXPECT_EQ(oblivious, with_levels);
    } else {
      // Random tests per node make most multi-split trees non-oblivious; only one-split trees
      // count as oblivious here.
      EXPECT_LT(oblivious, with_levels);
    }
  }

  // The per-row operations: the coded or raw walkers, tree by tree.
  const std::size_t n_trees = m.trees.size();
  // The truncation stops three trees short; the checkpoints cover the start values (0), two trees,
  // the truncation and all trees.
  const std::size_t truncate = n_trees - 3;
  const std::vector<std::size_t> checkpoints = {0, 2, truncate, n_trees};
  std::vector<uint8_t> mask(n_trees, 1);
  // Masks out trees 0, 3, 6, ..., so the masked sum differs from the full one.
  for (std::size_t i = 0; i < n_trees; i += 3) mask[i] = 0;
  // want_checkpoints is checkpoint-major, at index j * n + r, the order predict_checkpoints_rows
  // returns.
  std::vector<double> want_predict(n * k), want_truncated(n * k), want_masked(n * k),
      want_pruned(n * k), want_checkpoints(n * checkpoints.size());
  {
    // One plan per method; the per-row operations below then read row r from it.
    const PredictPlan plan = make_predict_plan(m, PredictMethod::kPredict, rows, n, kWidth,
                                               n_trees, {});
    const PredictPlan trunc = make_predict_plan(m, PredictMethod::kTruncated, rows, n, kWidth,
                                                truncate, {});
    const PredictPlan ckpt = make_predict_plan(m, PredictMethod::kCheckpoints, rows, n, kWidth,
                                               n_trees, {});
    const PredictPlan masked = make_predict_plan(m, PredictMethod::kMasked, rows, n, kWidth,
                                                 n_trees, {});
    const PredictPlan pruned = make_predict_plan(m, PredictMethod::kPruned, rows, n, kWidth,
                                                 n_trees, {});
    for (std::size_t r = 0; r < n; ++r) {
      const std::span<double> at(want_predict.data() + r * k, k);
      // Multiclass operations write k class outputs into the row's span; checkpoints are checked
      // only for a single output.
      if (k > 1) {
        predict_row_classes(plan, r, at);
        predict_truncated_row_classes(trunc, r, {want_truncated.data() + r * k, k});
        predict_masked_row_classes(masked, r, mask, {want_masked.data() + r * k, k});
        predict_pruned_row_classes(pruned, r, 0.0, {want_pruned.data() + r * k, k});
      } else {
        at[0] = predict_row(plan, r);
        want_truncated[r] = predict_truncated_row(trunc, r);
        want_masked[r] = predict_masked_row(masked, r, mask);
        want_pruned[r] = predict_pruned_row(pruned, r, 0.0);
        std::vector<double> out(checkpoints.size());
        predict_checkpoints_row(ckpt, r, checkpoints, out);
        for (std::size_t j = 0; j < checkpoints.size(); ++j) want_checkpoints[j * n + r] = out[j];
      }
    }
  }
  // Expected leaf ids are row-major: row r, tree t at r * n_trees + t.
  std::vector<uint32_t> want_leaves(n * n_trees);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t t = 0; t < n_trees; ++t) {
      want_leaves[r * n_trees + t] = leaf_index_raw(
          m.trees[t], *m.binned, std::span<const double>(rows).subspan(r * kWidth, kWidth), kNaN);
    }
  }

  // Each instruction-set limit runs on 1 and 8 threads, with and without the prepared trees,
  // against the same expected bits.
  for (const WalkIsa isa : {WalkIsa::kBest, WalkIsa::kAvx2, WalkIsa::kScalar}) {
    limit_walk_isa(isa);
    for (const std::size_t threads : {1u, 8u}) {
      SCOPED_TRACE("instruction set " + std::to_string(static_cast<int>(isa)) + ", " +
                   std::to_string(threads) + " threads");
      with_pool(threads, [&] {
        EXPECT_EQ(bits(predict_rows(m, rows, n, kWidth, {}, &prepared)), bits(want_predict));
        EXPECT_EQ(bits(predict_rows(m, rows, n, kWidth, {})), bits(want_predict));
        EXPECT_EQ(bits(predict_truncated_rows(m, rows, n, kWidth, truncate, {})),
                  bits(want_truncated));
        EXPECT_EQ(bits(predict_masked_rows(m, rows, n, kWidth, mask)), bits(want_masked));
        EXPECT_EQ(bits(predict_pruned_rows(m, rows, n, kWidth, 0.0)), bits(want_pruned));
        if (k == 1) {
          EXPECT_EQ(bits(predict_checkpoints_rows(m, rows, n, kWidth, checkpoints, {})),
                    bits(want_checkpoints));
        }
        EXPECT_EQ(leaf_indices_rows(m, rows, n, kWidth), want_leaves);
      });
    }
  }
}

// Each case is named by its name field, so failures report names such as Oblivious8.
INSTANTIATE_TEST_SUITE_P(
    Trees, FastWalks,
    ::testing::Values(WalkCase{"Full6", Shape::kFull, 6, 1, 1, false, true},
                      WalkCase{"Full8", Shape::kFull, 8, 1, 1, false, true},
                      WalkCase{"Lopsided7", Shape::kLopsided, 7, 1, 1, false, true},
                      WalkCase{"Oblivious6", Shape::kOblivious, 6, 1, 1, false, true},
                      WalkCase{"Oblivious8", Shape::kOblivious, 8, 1, 1, false, true},
                      // Past the level form: the node walks.
                      WalkCase{"Deep40", Shape::kDeep, 40, 1, 1, false, false},
                      WalkCase{"Full10", Shape::kFull, 10, 1, 1, false, false},
                      WalkCase{"Subsets5", Shape::kSubsets, 5, 1, 1, false, false},
                      WalkCase{"MulticlassFull6", Shape::kFull, 6, 3, 1, false, true},
                      WalkCase{"MulticlassOblivious5", Shape::kOblivious, 5, 4, 2, false, true},
                      WalkCase{"MulticlassAveraged", Shape::kLopsided, 6, 3, 2, true, true},
                      WalkCase{"MulticlassSubsets", Shape::kSubsets, 4, 3, 1, false, false}),
    [](const ::testing::TestParamInfo<WalkCase>& p) { return p.param.name; });

}  // namespace
}  // namespace varnolt
