// oblivious_multi_test.cpp: the oblivious multi-output grower, and both growers lowering the
// training log-loss of a small three-class problem over a few hand-run boosting rounds.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "multi/multi_fixture.hpp"
#include "multi/multi_grow.hpp"
#include "platform/rng.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::iota_rows;
using testing_multi::MultiFixture;

// Returns the grown tree by value, so each call starts from an empty DecisionTree; the mask is
// taken by copy so it can be filled in here.
DecisionTree grow_obl(const MultiFixture& fx, const std::vector<uint32_t>& rows,
                      const MultiGrowSettings& s, std::vector<bool> mask = {}) {
  // An empty mask is widened to one true entry per feature of the binned data, so callers that
  // pass none let every feature compete.
  if (mask.empty()) mask.assign(fx.binned.n_features, true);
  DecisionTree t;
  grow_tree_multi_output_oblivious(t, fx.data(), rows, mask, s);
  return t;
}

// Unlike the root-only cases below, depth 0 leaves the single node with zero value, zero hessian
// sum and zero count rather than the root statistics.
TEST(GrowMultiOblivious, DepthZeroIsTheDefaultRoot) {
  const MultiFixture fx = testing_multi::three_class_fixture(50, 2, 1);
  MultiGrowSettings s;
  s.max_depth = 0;
  const DecisionTree t = grow_obl(fx, iota_rows(50), s);
  ASSERT_EQ(t.split_features.size(), 1u);
  EXPECT_EQ(t.values[0], 0.0);
  EXPECT_EQ(t.node_h_sum[0], 0.0);
  EXPECT_EQ(t.node_count[0], 0u);
}

// Each case edits the settings or the mask before growing so that no split can be taken, which
// must leave the root with its real statistics.
struct RootOnlyCase {
  const char* name;
  std::function<void(MultiGrowSettings&, std::vector<bool>&)> change;
};

class GrowMultiObliviousRootOnly : public ::testing::TestWithParam<RootOnlyCase> {};

TEST_P(GrowMultiObliviousRootOnly, KeepsTheRootStatistics) {
  const MultiFixture fx = testing_multi::three_class_fixture(60, 2, 1);
  MultiGrowSettings s;
  s.max_depth = 3;
  s.lambda = 0.5;
  std::vector<bool> mask(3, true);
  GetParam().change(s, mask);
  const DecisionTree t = grow_obl(fx, iota_rows(60), s, mask);
  ASSERT_EQ(t.split_features.size(), 1u);
  const std::vector<double> G = testing_multi::class_sums(fx.grad, 3, iota_rows(60), 60);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, 3, iota_rows(60), 60);
  // The root's class-0 value uses a ridge of lambda plus lambda over the square root of the row
  // count: with 60 rows and lambda 0.5 the denominator is H0 + 0.5 + 0.0645.
  EXPECT_DOUBLE_EQ(t.values[0], -G[0] / ((H[0] + 0.5) + 0.5 / std::sqrt(60.0)));
  // The node hessian sum adds all three classes, not class 0 alone.
  EXPECT_DOUBLE_EQ(t.node_h_sum[0], H[0] + H[1] + H[2]);
  EXPECT_EQ(t.node_count[0], 60u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrowMultiObliviousRootOnly,
    ::testing::Values(RootOnlyCase{"no_candidate_feature",
                                   [](MultiGrowSettings&, std::vector<bool>& m) {
                                     // With every entry false no feature is a candidate.
                                     m.assign(3, false);
                                   }},
                      RootOnlyCase{"no_positive_gain", [](MultiGrowSettings& s,
                                                          std::vector<bool>&) { s.gamma = 1e6; }}),
    testing_multi::CaseName());

// Feature 0 separates the first half of the rows from the rest; feature 1 is 0 on every row with
// feature 0 = 0, so the left node sends all its rows one way and leaves an empty child; feature 2
// is noise that keeps later levels splitting.
MultiFixture nested(std::size_t n) {
  std::vector<Column> cols(3, Column{{}, 2});
  std::vector<int> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Each row's feature-0 bin is 0 in the first half and 1 in the rest.
    const uint16_t a = r < n / 2 ? 0 : 1;
    const uint16_t b = a == 0 ? 0 : static_cast<uint16_t>(r % 2);
    cols[0].codes.push_back(a);
    cols[1].codes.push_back(b);
    // Integer division makes this noise: rows 1 and 2 give 0, row 3 gives 1.
    cols[2].codes.push_back(static_cast<uint16_t>((r * 7 / 3) % 2));
    // Class 0 for the first half; in the second half class 1 or 2 follows the feature-1 bin.
    y[r] = a == 0 ? 0 : 1 + b;
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 3;
  // Zero margins give every class the same probability before gradients and hessians are formed.
  testing_multi::softmax_stats(fx, std::vector<double>(n * 3, 0.0), y);
  return fx;
}

TEST(GrowMultiOblivious, CompleteTreeInLevelOrderWithEmptyNodesOfValueZero) {
  const MultiFixture fx = nested(60);
  MultiGrowSettings s;
  s.max_depth = 3;
  s.lambda = 0.0;  // an empty node would give 0/0 without the guarded value
  s.min_child_weight = 0.0;
  s.gamma = -1.0;  // every level splits, even when it cannot gain
  const DecisionTree t = grow_obl(fx, iota_rows(60), s);
  // Fifteen nodes is a complete tree of depth 3: 1 + 2 + 4 + 8.
  ASSERT_EQ(t.split_features.size(), 15u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_NE(t.split_features[i], kLeafFeature) << i;
    // Level order puts the children of node i at 2i+1 and 2i+2.
    EXPECT_EQ(t.left_children[i], 2 * i + 1);
    EXPECT_EQ(t.right_children[i], 2 * i + 2);
  }
  std::size_t empty = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_TRUE(std::isfinite(t.values[i])) << i;
    if (t.node_count[i] == 0) {
      ++empty;
      EXPECT_EQ(t.values[i], 0.0);
      EXPECT_EQ(t.node_h_sum[i], 0.0);
    }
  }
  EXPECT_GT(empty, 0u);
  // One split per level.
  for (std::size_t i = 1; i < 7; ++i) {
    // Nodes 1 and 2 make level 1 and nodes 3 to 6 level 2; each node is compared with the first
    // node of its level.
    const std::size_t first = i < 3 ? 1 : 3;
    EXPECT_EQ(t.split_features[i], t.split_features[first]);
    EXPECT_EQ(t.split_bins[i], t.split_bins[first]);
  }
  std::vector<uint32_t> reached(15, 0);
  // Routing every row through the finished tree must land in leaves 7 to 14 in the counts the
  // grower recorded.
  for (uint32_t r = 0; r < 60; ++r) ++reached[leaf_index(t, fx.binned, r)];
  for (std::size_t i = 7; i < 15; ++i) EXPECT_EQ(reached[i], t.node_count[i]) << i;
}

TEST(GrowMultiOblivious, CoupledWithTwoClassesRunsTheDiagonalMode) {
  MultiFixture fx = testing_multi::three_class_fixture(200, 3, 5);
  // Statistics are class-major, n rows per class, so cutting grad and hess to 400 keeps classes 0
  // and 1; the flat 0.5 probabilities match two classes.
  fx.K = 2;
  fx.grad.resize(400);
  fx.hess.resize(400);
  fx.prob.assign(400, 0.5);
  MultiGrowSettings s;
  s.max_depth = 3;
  const DecisionTree diag = grow_obl(fx, iota_rows(200), s);
  s.coupled = true;
  const DecisionTree coupled = grow_obl(fx, iota_rows(200), s);
  EXPECT_EQ(coupled.split_features, diag.split_features);
  EXPECT_EQ(coupled.split_bins, diag.split_bins);
  // Coupled mode with two classes must reproduce the diagonal tree exactly, values included.
  EXPECT_EQ(coupled.values, diag.values);
}

TEST(GrowMultiOblivious, SignalGateNeedsSixteenRows) {
  MultiFixture fx = testing_multi::three_class_fixture(40, 2, 3);
  fx.binned.signal_gate = 1e12;  // any positive shuffled gain stops the tree
  MultiGrowSettings s;
  s.max_depth = 2;
  s.min_child_weight = 0.0;
  // Fifteen rows, one short of the sixteen in the test name, leave the gate unused and the tree
  // splits; all 40 rows bring the gate in and the root stays alone.
  EXPECT_GT(grow_obl(fx, iota_rows(15), s).split_features.size(), 1u);
  EXPECT_EQ(grow_obl(fx, iota_rows(40), s).split_features.size(), 1u);
}

// The gate of level 1: within each node the gradients are shuffled by a generator keyed with
// (1 x 0x9E3779B97F4A7C15) XOR seed XOR 0x0B11710B5EED2026, and the tree stops there exactly
// when the gate times the shuffled level gain exceeds the real one. Without the shuffle the two
// gains would be equal.
TEST(GrowMultiOblivious, SecondLevelGateComparesWithGradientsShuffledInEachNode) {
  MultiFixture fx = testing_multi::three_class_fixture(200, 3, 21);
  const std::size_t n = 200, K = 3;
  MultiGrowSettings s;
  s.max_depth = 2;
  s.min_child_weight = 0.0;
  s.seed = 9;
  // Level 0 over the whole buffer, then the partition of it: rows sent left to the front in
  // order, swapped into place.
  std::vector<uint32_t> buf = iota_rows(n);
  // Level 0 is one segment covering every row; its best split must gain for the test to reach
  // level 1.
  const SplitCandidate c0 = testing_multi::DiagonalLevel(fx, {{0, n}}, s.lambda).search();
  ASSERT_GT(c0.gain, 0.0);
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Rows sent left are swapped to the front, so w ends as the left child's row count and the two
    // children are contiguous ranges of buf.
    if (candidate_goes_left(c0, fx.binned, buf[i])) std::swap(buf[w++], buf[i]);
  }
  // Level 1 holds the two children as segments of the partitioned buffer, in left-then-right
  // order.
  const testing_multi::DiagonalLevel level1(fx, {{0, w}, {w, n}}, s.lambda, buf);
  const double real = level1.search().gain;
  // The test relies on this key and on visiting the segments in the grower's order, so that it
  // draws the same permutations.
  Rng rng((1 * 0x9E3779B97F4A7C15ULL) ^ s.seed ^ 0x0B11710B5EED2026ULL);
  std::vector<double> grad = fx.grad;
  for (const auto& [start, end] : level1.segments) {
    std::vector<uint32_t> perm(buf.begin() + static_cast<std::ptrdiff_t>(start),
                               buf.begin() + static_cast<std::ptrdiff_t>(end));
    shuffle(rng, perm);
    for (std::size_t j = 0; j < perm.size(); ++j) {
      // Within a node, the row at position start + j takes every class's gradient from row
      // perm[j]; hessians and probabilities keep their place.
      for (std::size_t k = 0; k < K; ++k) grad[k * n + buf[start + j]] = fx.grad[k * n + perm[j]];
    }
  }
  const double shuffled = best_level_split_multi_output(level1.level, grad, fx.prob).gain;
  ASSERT_GT(real, 0.0);
  ASSERT_GT(shuffled, 0.0);
  // A gate just below real / shuffled keeps gate x shuffled under the real gain, so level 1 splits
  // and depth 2 gives seven nodes; e.g. real 2, shuffled 1, gate 1.999999998.
  fx.binned.signal_gate = real / shuffled * (1.0 - 1e-9);
  EXPECT_EQ(grow_obl(fx, iota_rows(n), s).split_features.size(), 7u);
  fx.binned.signal_gate = real / shuffled * (1.0 + 1e-9);
  // Just above the ratio the product exceeds the real gain, and the tree stops after level 0 with
  // three nodes.
  EXPECT_EQ(grow_obl(fx, iota_rows(n), s).split_features.size(), 3u);
}

// Two categorical features whose combination decides the class.
MultiFixture pair_classes(std::size_t n) {
  // A fixed seed keeps the drawn levels, and so the tests that use them, repeatable.
  Rng rng(13);
  std::vector<Column> cols(2, Column{{}, 3, true});
  std::vector<int> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t a = static_cast<uint16_t>(rng.gen_range(0, 3));
    const uint16_t b = static_cast<uint16_t>(rng.gen_range(0, 3));
    cols[0].codes.push_back(a);
    cols[1].codes.push_back(b);
    // Equal levels give class 0; unequal levels with an even sum, such as 0 and 2, give class 1;
    // the rest, such as 0 and 1, give class 2.
    y[r] = a == b ? 0 : (a + b) % 2 == 0 ? 1 : 2;
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 3;
  testing_multi::softmax_stats(fx, std::vector<double>(n * 3, 0.0), y);
  return fx;
}

// At depth 1 the tree has three nodes; with margin 1 the pair split wins, while a margin of 1e6
// leaves the plain categorical split on feature 0's level.
TEST(GrowMultiOblivious, PairChallengerNeedsItsMarginOverTheLevelGain) {
  const MultiFixture fx = pair_classes(600);
  MultiGrowSettings s;
  s.max_depth = 1;
  s.cat_pair.enabled = true;
  s.cat_pair.min_node_rows = 10;
  s.cat_pair.gain_margin = 1.0;
  const DecisionTree taken = grow_obl(fx, iota_rows(600), s);
  ASSERT_EQ(taken.split_features.size(), 3u);
  ASSERT_GT(taken.cat_pair_feat2.size(), 0u);
  EXPECT_NE(taken.cat_pair_feat2[0], kNoFeature);
  s.cat_pair.gain_margin = 1e6;
  const DecisionTree kept = grow_obl(fx, iota_rows(600), s);
  ASSERT_EQ(kept.split_features.size(), 3u);
  EXPECT_TRUE(kept.cat_pair_feat2.empty() || kept.cat_pair_feat2[0] == kNoFeature);
  EXPECT_TRUE(kept.is_cat_split[0]);
}

// The oblivious grower's pair search orders levels with a prior weight of 1 (not cat_smooth): with
// light hessian sums that differ much between levels, 1 orders them otherwise than 0 or 30 would.
TEST(GrowMultiOblivious, PairLevelOrderTakesPriorWeightOne) {
  MultiFixture fx = testing_multi::five_levels(true);
  testing_multi::spread_level_hessians(fx, 0.001);
  MultiGrowSettings s;
  s.max_depth = 1;
  s.min_child_weight = 0.0;
  s.cat_smooth = 30.0;
  s.cat_pair.enabled = true;
  s.cat_pair.min_node_rows = 10;
  s.cat_pair.gain_margin = 1.0;
  const DecisionTree t = grow_obl(fx, iota_rows(500), s);
  ASSERT_EQ(t.split_features.size(), 3u);
  ASSERT_FALSE(t.cat_pair_feat2.empty());
  ASSERT_NE(t.cat_pair_feat2[0], kNoFeature);
  const std::vector<uint32_t> rows = iota_rows(500);
  const std::vector<double> d =
      diagonal_direction(testing_multi::class_sums(fx.grad, 3, rows, 500),
                         testing_multi::class_sums(fx.hess, 3, rows, 500), 1.0);
  const std::vector<std::size_t> order = testing_multi::five_level_order(fx, d, 1.0);
  // Both inequalities must hold, or the test could not tell weight 1 from 0 or 30.
  ASSERT_NE(order, testing_multi::five_level_order(fx, d, 0.0));
  ASSERT_NE(order, testing_multi::five_level_order(fx, d, 30.0));
  const std::vector<uint8_t>& map =
      t.split_features[0] == 0 ? t.cat_pair_bucket_map_a[0] : t.cat_pair_bucket_map_b[0];
  const uint8_t expected[5] = {0, 1, 3, 4, 6};
  for (std::size_t l = 0; l < 5; ++l) EXPECT_EQ(map.at(order[l]), expected[l]) << l;
}

// A few boosting rounds by hand: softmax gradients, a shared tree, per-class Newton leaf values.
// The training log-loss must fall every round.
using Grower = std::function<DecisionTree(const MultiFixture&, const std::vector<uint32_t>&,
                                          const MultiGrowSettings&)>;

// Runs five rounds from zero margins, recomputing softmax statistics each round and appending the
// mean training log-loss to losses.
std::vector<DecisionTree> boost_rounds(MultiFixture& fx, const std::vector<int>& y,
                                       const Grower& grow, const MultiGrowSettings& s,
                                       bool keep_prob, std::vector<double>& losses) {
  const std::size_t n = y.size(), K = fx.K;
  std::vector<double> margin(n * K, 0.0);
  std::vector<DecisionTree> trees;
  const std::vector<uint32_t> rows = iota_rows(n);
  for (int round = 0; round < 5; ++round) {
    testing_multi::softmax_stats(fx, margin, y);
    // Clearing probabilities leaves the grower without them, which the test below uses to force
    // the diagonal form.
    if (!keep_prob) fx.prob.clear();
    DecisionTree t = grow(fx, rows, s);
    // Sums are kept per node, K per node, but only leaf indices are ever filled.
    std::vector<double> g(t.split_features.size() * K, 0.0), h(g.size(), 0.0);
    std::vector<uint32_t> leaf(n);
    for (uint32_t r = 0; r < n; ++r) {
      leaf[r] = leaf_index(t, fx.binned, r);
      for (std::size_t k = 0; k < K; ++k) {
        g[leaf[r] * K + k] += fx.grad[k * n + r];
        h[leaf[r] * K + k] += fx.hess[k * n + r];
      }
    }
    double loss = 0.0;
    for (uint32_t r = 0; r < n; ++r) {
      for (std::size_t k = 0; k < K; ++k) {
        // Every class moves by half its leaf's Newton value with a ridge of 1; margins are
        // row-major, gradients class-major.
        margin[r * K + k] += 0.5 * -g[leaf[r] * K + k] / (h[leaf[r] * K + k] + 1.0);
      }
      // Subtracting the largest margin keeps exp from overflowing; the row's loss is log-sum-exp
      // minus the true class's margin.
      double mx = margin[r * K], z = 0.0;
      for (std::size_t k = 1; k < K; ++k) mx = std::fmax(mx, margin[r * K + k]);
      for (std::size_t k = 0; k < K; ++k) z += std::exp(margin[r * K + k] - mx);
      loss += std::log(z) + mx - margin[r * K + y[r]];
    }
    losses.push_back(loss / static_cast<double>(n));
    trees.push_back(std::move(t));
  }
  return trees;
}

struct GrowerCase {
  const char* name;
  bool oblivious;
};

class SharedTreesLearn : public ::testing::TestWithParam<GrowerCase> {};

TEST_P(SharedTreesLearn, LogLossFallsEveryRoundAndCoupledTakesTheFullMode) {
  std::vector<int> y;
  MultiFixture fx = testing_multi::three_class_fixture(600, 8, 42, &y);
  const Grower grow = [&](const MultiFixture& f, const std::vector<uint32_t>& rows,
                          const MultiGrowSettings& s) {
    DecisionTree t;
    const std::vector<bool> mask(f.binned.n_features, true);
    if (GetParam().oblivious) {
      grow_tree_multi_output_oblivious(t, f.data(), rows, mask, s);
    } else {
      grow_tree_multi_output(t, f.data(), rows, mask, s);
    }
    return t;
  };
  MultiGrowSettings s;
  s.max_depth = 4;
  s.coupled = true;
  std::vector<double> full_losses, diag_losses;
  const std::vector<DecisionTree> full = boost_rounds(fx, y, grow, s, true, full_losses);
  const std::vector<DecisionTree> diag = boost_rounds(fx, y, grow, s, false, diag_losses);
  // Zero margins give uniform probabilities, so each run starts at log 3, about 1.0986; the full
  // run must end below 0.8 of that, about 0.879.
  double previous = std::log(3.0);
  for (const double l : full_losses) {
    EXPECT_LT(l, previous);
    previous = l;
  }
  previous = std::log(3.0);
  for (const double l : diag_losses) {
    EXPECT_LT(l, previous);
    previous = l;
  }
  EXPECT_LT(full_losses.back(), 0.8 * std::log(3.0));
  // Without probabilities the coupled switch falls back to the diagonal form; with them the
  // full form chooses other splits somewhere in the rounds.
  bool differs = false;
  // The runs count as different if any round's split features, bins or categorical masks differ.
  for (std::size_t i = 0; i < full.size(); ++i) {
    differs = differs || full[i].split_features != diag[i].split_features ||
              full[i].split_bins != diag[i].split_bins ||
              full[i].cat_left_masks != diag[i].cat_left_masks;
  }
  EXPECT_TRUE(differs);
}

INSTANTIATE_TEST_SUITE_P(Growers, SharedTreesLearn,
                         ::testing::Values(GrowerCase{"depthwise", false},
                                           GrowerCase{"oblivious", true}),
                         testing_multi::CaseName());

}  // namespace
}  // namespace varnolt
