// multi_grow_test.cpp: the depth-wise multi-output grower: stop rules, node order, feature
// sampling, the signal gate, the adaptive penalty, the randomised search and routing.
#include "multi/multi_grow.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "grow/depthwise.hpp"
#include "multi/best_split_multi.hpp"
#include "multi/multi_fixture.hpp"
#include "multi/random_split_multi.hpp"
#include "platform/pool.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::iota_rows;
using testing_multi::MultiFixture;

// Builds one tree from the given rows and settings; an empty mask is widened to allow every
// feature of the binned data, so most tests pass no mask.
DecisionTree grow(const MultiFixture& fx, const std::vector<uint32_t>& rows,
                  const MultiGrowSettings& s, std::vector<bool> mask = {}) {
  if (mask.empty()) mask.assign(fx.binned.n_features, true);
  DecisionTree t;
  grow_tree_multi_output(t, fx.data(), rows, mask, s);
  return t;
}

// Every training row reaches a leaf through the tree walker, and the counts the grower wrote
// (from its candidate_goes_left partition) agree with the walker's.
void expect_consistent_routing(const DecisionTree& t, const BinnedData& b,
                               const std::vector<uint32_t>& rows) {
  // Indexed by node id, since leaf_index returns the id of the node a row lands in; the vector
  // covers internal nodes too, which simply stay at zero.
  std::vector<uint32_t> reached(t.split_features.size(), 0);
  for (const uint32_t r : rows) ++reached[leaf_index(t, b, r)];
  for (std::size_t i = 0; i < t.split_features.size(); ++i) {
    // Leaves compare the walker's row count with the grower's; internal nodes must hold exactly
    // the sum of their two children, so no row is lost or doubled at any split.
    if (t.split_features[i] == kLeafFeature) {
      EXPECT_EQ(reached[i], t.node_count[i]) << "leaf " << i;
    } else {
      EXPECT_EQ(t.node_count[i],
                t.node_count[t.left_children[i]] + t.node_count[t.right_children[i]]);
    }
  }
}

TEST(GrowMultiOutput, DepthZeroIsOneLeafWithTheShrunkNewtonValue) {
  // Fifty rows under lambda 2, so the expected shrink term is 2 / sqrt(50), about 0.283, added to
  // H0 + 2.
  const MultiFixture fx = testing_multi::three_class_fixture(50, 2, 1);
  MultiGrowSettings s;
  s.max_depth = 0;
  s.lambda = 2.0;
  const DecisionTree t = grow(fx, iota_rows(50), s);
  ASSERT_EQ(t.split_features.size(), 1u);
  const std::vector<double> G = testing_multi::class_sums(fx.grad, 3, iota_rows(50), 50);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, 3, iota_rows(50), 50);
  // Only class 0's value, stored first, is checked: the Newton step -G/(H + lambda) with a further
  // lambda / sqrt(row count) added to the denominator.
  EXPECT_DOUBLE_EQ(t.values[0], -G[0] / ((H[0] + 2.0) + 2.0 / std::sqrt(50.0)));
  EXPECT_EQ(t.node_count[0], 50u);
  // The node's hessian sum adds all three classes, not only the class whose value is checked.
  EXPECT_DOUBLE_EQ(t.node_h_sum[0], H[0] + H[1] + H[2]);
  // A lone leaf has no ramp, and ramp_k keeps 1.
  EXPECT_TRUE(t.ramp_slopes.empty());
  EXPECT_EQ(t.ramp_k, 1u);
}

TEST(GrowMultiOutput, NoRowsAndNoLambdaGiveAZeroValueNotNaN) {
  // With no rows and lambda 0 the Newton denominator is 0, so a plain -G/H would give 0/0; the
  // leaf must still hold exactly 0.
  const MultiFixture fx = testing_multi::three_class_fixture(20, 1, 1);
  MultiGrowSettings s;
  s.lambda = 0.0;
  const DecisionTree t = grow(fx, {}, s);
  ASSERT_EQ(t.split_features.size(), 1u);
  EXPECT_EQ(t.values[0], 0.0);
  EXPECT_EQ(t.node_count[0], 0u);
}

// Two rows on either side of feature 0's class boundary (codes below 4 hold class 0).
std::vector<uint32_t> differing_pair(const MultiFixture& fx) {
  std::vector<uint32_t> pair;
  // Takes the first row, then the first later row on the other side of code 4; it may return fewer
  // than two rows if every row sits on one side.
  for (uint32_t r = 0; r < fx.binned.n_rows && pair.size() < 2; ++r) {
    const bool low = fx.binned.bin_indices[r] < 4;
    if (pair.empty() || (fx.binned.bin_indices[pair[0]] < 4) != low) pair.push_back(r);
  }
  return pair;
}

// One stop rule per case: row count (2 selects differing_pair), a factor on every hessian, the
// min_child_weight setting and whether the root should split.
struct StopCase {
  const char* name;
  std::size_t rows;
  double hess_scale;
  double min_child_weight;
  bool splits;
};

class GrowMultiStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(GrowMultiStops, SmallOrLightNodesStayLeaves) {
  const StopCase& p = GetParam();
  MultiFixture fx = testing_multi::three_class_fixture(40, 1, 2);
  // Scaling the hessians lets the light_node and heavy_enough cases move the node's weight across
  // the grower's floor without changing the gradients.
  for (double& h : fx.hess) h *= p.hess_scale;
  MultiGrowSettings s;
  s.max_depth = 1;
  // A near-zero lambda keeps the leaf weights driven by the data, so only the stop rules decide
  // whether the root splits.
  s.lambda = 1e-12;
  s.min_child_weight = p.min_child_weight;
  // Two rows on opposite sides of the boundary are the smallest set that can split at all; the
  // other cases take the first p.rows rows.
  const std::vector<uint32_t> rows = p.rows == 2 ? differing_pair(fx) : iota_rows(p.rows);
  const DecisionTree t = grow(fx, rows, s);
  // A split at depth limit 1 gives the root plus two leaves, three nodes; a stop leaves the root
  // alone.
  EXPECT_EQ(t.split_features.size(), p.splits ? 3u : 1u);
}

// Hessians of the fixture are about 2/9 per class; scaled by 1e-12 a 40-row node holds about
// 2.7e-11, below the 1e-10 bar that min_child_weight 0 still keeps.
INSTANTIATE_TEST_SUITE_P(Cases, GrowMultiStops,
                         ::testing::Values(StopCase{"one_row", 1, 1.0, 0.0, false},
                                           StopCase{"two_rows", 2, 1.0, 0.0, true},
                                           StopCase{"light_node", 40, 1e-12, 0.0, false},
                                           StopCase{"heavy_enough", 40, 1e-9, 0.0, true},
                                           StopCase{"below_min_weight", 40, 1.0, 100.0, false}),
                         testing_multi::CaseName());

// Class from two features: both children of a split on one feature split on the other.
MultiFixture two_feature_classes(std::size_t n) {
  // Fixed seed, so the 400 rows and hence the tree shape repeat on every run.
  Rng rng(4);
  std::vector<Column> cols(2, Column{{}, 8});
  std::vector<int> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t a = static_cast<uint16_t>(rng.gen_range(0, 8));
    const uint16_t b = static_cast<uint16_t>(rng.gen_range(0, 8));
    cols[0].codes.push_back(a);
    cols[1].codes.push_back(b);
    // The class counts how many of the two codes lie at or above 4: codes a = 5, b = 2 give class
    // 1, a = 6, b = 7 give class 2.
    y[r] = (a < 4 ? 0 : 1) + (b < 4 ? 0 : 1);
  }
  MultiFixture fx;
  fx.binned = testing_grow::make_binned(cols);
  fx.K = 3;
  // Zero raw scores give the starting softmax gradients, hessians and probabilities for each
  // class.
  testing_multi::softmax_stats(fx, std::vector<double>(n * 3, 0.0), y);
  return fx;
}

TEST(GrowMultiOutput, NodesAreNumberedDepthFirstLeftSubtreeFirst) {
  const MultiFixture fx = two_feature_classes(400);
  MultiGrowSettings s;
  s.max_depth = 2;
  s.min_child_weight = 0.0;
  const DecisionTree t = grow(fx, iota_rows(400), s);
  // Depth limit 2 with both children still mixed yields a full tree: 1 + 2 + 4 nodes.
  ASSERT_EQ(t.split_features.size(), 7u);
  EXPECT_EQ(t.left_children[0], 1u);
  EXPECT_EQ(t.right_children[0], 2u);
  EXPECT_EQ(t.left_children[1], 3u);  // the left child is split before node 2 is popped
  EXPECT_EQ(t.right_children[1], 4u);
  EXPECT_EQ(t.left_children[2], 5u);
  EXPECT_EQ(t.right_children[2], 6u);
  for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(t.split_features[i], kLeafFeature);
  expect_consistent_routing(t, fx.binned, iota_rows(400));
}

TEST(GrowMultiOutput, AllZeroMaskGivesOneLeaf) {
  const MultiFixture fx = testing_multi::three_class_fixture(100, 2, 1);
  // A mask of three false entries leaves no feature to search, so the root cannot split.
  const DecisionTree t = grow(fx, iota_rows(100), MultiGrowSettings{}, std::vector<bool>(3, false));
  EXPECT_EQ(t.split_features.size(), 1u);
}

struct SampleCase {
  const char* name;
  double fraction;
  std::size_t per_node;  // 0: no sampling
};

class GrowMultiSampling : public ::testing::TestWithParam<SampleCase> {};

TEST_P(GrowMultiSampling, RootSplitsOnASampledFeature) {
  // Five features that all carry the class signal, feature 0 most strongly.
  const MultiFixture base = testing_multi::three_class_fixture(300, 0, 6);
  MultiFixture fx = base;
  std::vector<Column> cols(5, Column{{}, 8});
  Rng rng(3);
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t r = 0; r < 300; ++r) {
      const uint16_t c = base.binned.bin_indices[r];
      // Column f swaps a row's code for a random one with probability 0.1 × f: column 0 keeps
      // every code, column 4 about 40% noise.
      cols[f].codes.push_back(rng.gen_float() < 0.1 * static_cast<double>(f) ? rng.gen_range(0, 8)
                                                                             : c);
    }
  }
  fx.binned = testing_grow::make_binned(cols);
  MultiGrowSettings s;
  s.max_depth = 1;
  s.seed = 11;
  // Each case sets the level sampling fraction; the grower's draw is seeded by s.seed = 11.
  s.colsample_bylevel = GetParam().fraction;
  const DecisionTree t = grow(fx, iota_rows(300), s);
  ASSERT_EQ(t.split_features.size(), 3u);
  const std::size_t per_node = GetParam().per_node;
  // With no sampling every feature is searched, so the root must pick feature 0, the cleanest copy
  // of the class signal.
  if (per_node == 0) {
    EXPECT_EQ(t.split_features[0], 0u);
    return;
  }
  // Rebuilds the grower's candidate set and the root's draw (node 0, depth 0, seed 11) to learn
  // which features the root could see.
  const CandidateFeatures cand =
      candidate_features(fx.binned, std::vector<bool>(5, true), GetParam().fraction);
  ASSERT_EQ(cand.per_node, per_node);
  const std::vector<std::size_t> sampled = sampled_node_features(cand, 0, 0, 11);
  ASSERT_EQ(sampled.size(), per_node);
  // Only membership is checked: the root's split feature has to be one of the sampled ones.
  EXPECT_NE(std::find(sampled.begin(), sampled.end(), t.split_features[0]), sampled.end());
}

// The expected per-node counts are 2 of 5 features for one half and 1 for a tiny fraction;
// fraction 1 and NaN both turn sampling off.
INSTANTIATE_TEST_SUITE_P(Cases, GrowMultiSampling,
                         ::testing::Values(SampleCase{"half", 0.5, 2}, SampleCase{"tiny", 0.01, 1},
                                           SampleCase{"all", 1.0, 0},
                                           SampleCase{"nan",
                                                      std::numeric_limits<double>::quiet_NaN(), 0}),
                         testing_multi::CaseName());

// The null gain the gate computes for the root: the search on gradients permuted within the node.
double root_null_gain(const MultiFixture& fx, const std::vector<uint32_t>& rows,
                      const MultiGrowSettings& s) {
  const std::size_t n = fx.binned.n_rows, K = fx.K;
  // For the root the gate's generator seed reduces to the plain seed, since node id and depth are
  // both 0.
  const uint64_t seed = s.seed;  // node 0 at depth 0
  Rng rng(seed);
  std::vector<uint32_t> shuffled = rows;
  // Shuffling the row list and copying each row's stats from its shuffled partner permutes them
  // only within the node, so rows outside it stay untouched.
  shuffle(rng, shuffled);
  std::vector<double> grad = fx.grad, prob = fx.prob;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Gradients are laid out class-major (k × n + row), probabilities row-major (row × K + k), so
    // the two copies index differently.
    for (std::size_t k = 0; k < K; ++k) grad[k * n + rows[i]] = fx.grad[k * n + shuffled[i]];
    for (std::size_t k = 0; k < K; ++k) prob[rows[i] * K + k] = fx.prob[shuffled[i] * K + k];
  }
  const MultiOutputData data{fx.binned, grad, fx.hess, prob, K, n};
  // The null search uses no gamma and no random strength; min_child_weight is floored at 1e-10 as
  // the grower does.
  MultiSearchSettings ms{s.lambda, 0.0,          std::fmax(s.min_child_weight, 1e-10),
                         0.0,      s.cat_smooth, s.gain_penalty};
  MultiWorkspace ws = new_multi_workspace(K, 8, true);
  // Sums come from the unpermuted gradients: a permutation within the node leaves every class sum
  // unchanged.
  const std::vector<double> G = testing_multi::class_sums(fx.grad, K, rows, n);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, K, rows, n);
  std::vector<std::size_t> features(fx.binned.n_features);
  for (std::size_t f = 0; f < features.size(); ++f) features[f] = f;
  return best_split_multi_output(data, rows, features, G, H, ms, ws, seed, s.coupled, s.cat_pair, 0)
      .gain;
}

double root_gain(const MultiFixture& fx, const std::vector<uint32_t>& rows,
                 const MultiGrowSettings& s) {
  const std::size_t n = fx.binned.n_rows, K = fx.K;
  // Same search as the null one but on the real gradients and with gamma, giving the gain the gate
  // compares against.
  MultiSearchSettings ms{s.lambda, s.gamma,      std::fmax(s.min_child_weight, 1e-10),
                         0.0,      s.cat_smooth, s.gain_penalty};
  MultiWorkspace ws = new_multi_workspace(K, 8, true);
  const std::vector<double> G = testing_multi::class_sums(fx.grad, K, rows, n);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, K, rows, n);
  std::vector<std::size_t> features(fx.binned.n_features);
  for (std::size_t f = 0; f < features.size(); ++f) features[f] = f;
  return best_split_multi_output(fx.data(), rows, features, G, H, ms, ws, s.seed, s.coupled,
                                 s.cat_pair, 0)
      .gain;
}

TEST(GrowMultiOutput, SignalGateCutsWhenThePermutedGainWinsAndKeepsEquality) {
  MultiFixture fx = testing_multi::three_class_fixture(16, 2, 12);
  MultiGrowSettings s;
  s.max_depth = 1;
  s.min_child_weight = 0.0;
  s.seed = 5;
  const std::vector<uint32_t> rows = iota_rows(16);
  const double gain = root_gain(fx, rows, s);
  const double null = root_null_gain(fx, rows, s);
  // Both gains must be positive, otherwise the ratio below has no meaning.
  ASSERT_GT(gain, 0.0);
  ASSERT_GT(null, 0.0);
  // A gate whose product with the null gain equals the real gain exactly.
  double gate = gain / null;
  while (null * gate > gain) gate = std::nextafter(gate, 0.0);
  while (null * gate < gain) gate = std::nextafter(gate, 2 * gate);
  ASSERT_EQ(null * gate, gain);
  fx.binned.signal_gate = gate;
  // At exact equality the root still splits: the gate cuts only when null × gate exceeds the gain.
  EXPECT_EQ(grow(fx, rows, s).split_features.size(), 3u);
  // One ulp higher the product passes the gain, so the root stays a lone leaf.
  fx.binned.signal_gate = std::nextafter(gate, 2 * gate);
  EXPECT_EQ(grow(fx, rows, s).split_features.size(), 1u);
  // Fifteen rows: no gate at all.
  fx.binned.signal_gate = 1e9;
  // The same fixture gates at 16 rows but not at 15, so even a gate of 1e9 leaves the root free to
  // split.
  EXPECT_EQ(grow(fx, iota_rows(15), s).split_features.size(), 3u);
}

// Node 2 (the root's right child, depth 1) of a depth-2 tree, as the grower sees it: the root's
// candidate, the partition of the buffer (rows sent left to the front in order, swapped into
// place) and the node's sums (right = root - left).
struct RightChild {
  // buf is the whole partitioned row buffer, seg its right-hand part; G and H are per-class sums
  // and features lists every column.
  std::vector<uint32_t> buf, seg;
  std::vector<double> G, H;
  std::vector<std::size_t> features;
};
// Mirrors the grower's partition order because the gate shuffles the node's rows in buffer order;
// a different order would draw a different permutation.
RightChild right_child(const MultiFixture& fx, const SplitCandidate& root) {
  const std::size_t n = fx.binned.n_rows, K = fx.K;
  RightChild c;
  c.buf = iota_rows(n);
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Rows sent left are swapped to the front in scan order, so right-side rows keep whatever
    // order the swaps leave them in.
    if (candidate_goes_left(root, fx.binned, c.buf[i])) std::swap(c.buf[w++], c.buf[i]);
  }
  c.seg.assign(c.buf.begin() + static_cast<std::ptrdiff_t>(w), c.buf.end());
  const std::vector<uint32_t> left(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(w));
  const std::vector<double> G = testing_multi::class_sums(fx.grad, K, iota_rows(n), n);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, K, iota_rows(n), n);
  const std::vector<double> GL = testing_multi::class_sums(fx.grad, K, left, n);
  const std::vector<double> HL = testing_multi::class_sums(fx.hess, K, left, n);
  for (std::size_t k = 0; k < K; ++k) {
    // Right sums come from subtraction, as the grower forms them; summing the right rows directly
    // could differ in the last bits.
    c.G.push_back(G[k] - GL[k]);
    c.H.push_back(H[k] - HL[k]);
  }
  for (std::size_t f = 0; f < fx.binned.n_features; ++f) c.features.push_back(f);
  return c;
}

// Away from the root: node 2's search runs with seed + depth (its jitter and its audit halves),
// and its signal gate shuffles the node's rows with a generator seeded by
// (2 x 0x517cc1b727220a95) XOR (1 x 0x2545f4914f6cdd1d) XOR seed, and searches the permuted
// gradients and probabilities without gamma and random strength, seeded with the same value.
// The node splits exactly when the gate times that null gain stays below its gain.
class SecondLevelGate : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Forms, SecondLevelGate, ::testing::Values(false, true));

TEST_P(SecondLevelGate, SignalGateAndSeedsOfASecondLevelNode) {
  MultiFixture fx = testing_multi::three_class_fixture(400, 3, 41);
  // A nonzero pessimism is set on the binned data for this search.
  fx.binned.split_pessimism = 0.3;
  const std::size_t n = 400, K = 3;
  MultiGrowSettings s;
  s.max_depth = 2;
  s.min_child_weight = 0.0;
  s.gamma = 0.01;
  s.random_strength = 0.5;
  s.seed = 13;
  s.coupled = GetParam();  // the full-hessian form also reads the permuted probabilities
  // min_child_weight 1e-10 matches the floor the grower applies to setting 0; the last two fields
  // are zero.
  const MultiSearchSettings search{s.lambda, s.gamma, 1e-10, s.random_strength, 0.0, 0.0};
  MultiWorkspace ws = new_multi_workspace(K, 8, true);
  const std::vector<uint32_t> all = iota_rows(n);
  // The root search uses the full seed and depth 0, giving the candidate that decides which rows
  // reach node 2.
  const RightChild node = right_child(
      fx, best_split_multi_output(fx.data(), all, std::vector<std::size_t>{0, 1, 2, 3},
                                  testing_multi::class_sums(fx.grad, K, all, n),
                                  testing_multi::class_sums(fx.hess, K, all, n), search, ws,
                                  s.seed, s.coupled, s.cat_pair, 0));
  ASSERT_GE(node.seg.size(), 96u);  // the audit runs at this node
  // Node 2's real gain: the seed is advanced by its depth, 1.
  const double gain = best_split_multi_output(fx.data(), node.seg, node.features, node.G, node.H,
                                              search, ws, s.seed + 1, s.coupled, s.cat_pair, 1)
                          .gain;
  // With id 2 and depth 1 this gives the node's gate seed; for the root both terms vanish and it
  // equals the seed.
  const uint64_t gate_seed = (2 * 0x517cc1b727220a95ULL) ^ (1 * 0x2545f4914f6cdd1dULL) ^ s.seed;
  Rng rng(gate_seed);
  std::vector<uint32_t> shuffled = node.seg;
  shuffle(rng, shuffled);
  std::vector<double> grad = fx.grad, prob = fx.prob;
  // One loop permutes gradients and probabilities together, so each row takes a single partner's
  // full class stats.
  for (std::size_t i = 0; i < shuffled.size(); ++i) {
    const uint32_t a = node.seg[i], b = shuffled[i];
    for (std::size_t k = 0; k < K; ++k) {
      grad[k * n + a] = fx.grad[k * n + b];
      prob[a * K + k] = fx.prob[b * K + k];
    }
  }
  MultiSearchSettings null_search = search;
  null_search.gamma = 0.0;
  null_search.random_strength = 0.0;
  const MultiOutputData permuted{fx.binned, grad, fx.hess, prob, K, n};
  // The null search reuses the node's real sums and the gate seed, without gamma or random
  // strength.
  const double null = best_split_multi_output(permuted, node.seg, node.features, node.G, node.H,
                                              null_search, ws, gate_seed, s.coupled, s.cat_pair, 1)
                          .gain;
  ASSERT_GT(gain, 0.0);
  ASSERT_GT(null, 0.0);
  // A gate a relative 1e-9 below the ratio keeps null × gate under the gain, so node 2 splits.
  fx.binned.signal_gate = gain / null * (1.0 - 1e-9);
  const DecisionTree splits = grow(fx, all, s);
  // At least three nodes are needed before node 2 can be read.
  ASSERT_GT(splits.split_features.size(), 2u);
  EXPECT_NE(splits.split_features[2], kLeafFeature);
  // A relative 1e-9 above the ratio lifts the product past the gain, so node 2 ends as a leaf.
  fx.binned.signal_gate = gain / null * (1.0 + 1e-9);
  const DecisionTree stops = grow(fx, all, s);
  ASSERT_GT(stops.split_features.size(), 2u);
  EXPECT_EQ(stops.split_features[2], kLeafFeature);
}

// With extra trees node 2 takes the randomised search's split drawn for seed, depth 1 and id 2.
TEST(GrowMultiOutput, ExtraTreesDrawsASecondLevelNodeWithItsDepthAndId) {
  const MultiFixture fx = testing_multi::three_class_fixture(400, 3, 43);
  const std::size_t n = 400, K = 3;
  MultiGrowSettings s;
  s.max_depth = 2;
  s.seed = 29;
  s.extra_trees = true;
  // This workspace is built with the flag false, as in the other randomised-search calls.
  MultiWorkspace ws = new_multi_workspace(K, 8, false);
  const std::vector<uint32_t> all = iota_rows(n);
  const std::vector<std::size_t> features = {0, 1, 2, 3};
  // The root's draw takes seed 29, depth 0 and id 0, and its split decides node 2's rows and sums.
  const RightChild node = right_child(
      fx, random_threshold_split_multi_output(
              fx.data(), all, features, testing_multi::class_sums(fx.grad, K, all, n),
              testing_multi::class_sums(fx.hess, K, all, n), 1.0, 0.0, 1.0, 0.0, s.seed, 0, 0, ws));
  // Node 2's draw passes depth 1 and id 2; the grower must use both to land on the same feature
  // and threshold.
  const SplitCandidate want = random_threshold_split_multi_output(
      fx.data(), node.seg, features, node.G, node.H, 1.0, 0.0, 1.0, 0.0, s.seed, 1, 2, ws);
  ASSERT_GT(want.gain, 0.0);
  const DecisionTree t = grow(fx, all, s);
  ASSERT_GT(t.split_features.size(), 2u);
  EXPECT_EQ(t.split_features[2], want.feature);
  EXPECT_EQ(t.split_bins[2], want.split_bin);
  EXPECT_EQ(t.missing_goes_left[2], want.missing_goes_left);
}

// Inputs passed straight to adaptive_split_penalty at depth 0 of limit 2, with the expected
// result.
struct PenaltyCase {
  const char* name;
  std::size_t m, c;
  double Hs, H_root, HLs, HRs;
  bool is_cat;
  double expected;  // NaN: a product of 0 and infinity
};

class AdaptivePenalty : public ::testing::TestWithParam<PenaltyCase> {};

TEST_P(AdaptivePenalty, BaseTimesBalance) {
  const PenaltyCase& p = GetParam();
  SplitCandidate c = no_split_candidate(0);
  c.is_cat = p.is_cat;
  // Depth 0 of limit 2 gives the depth factor f = 0.5 used in kBase100.
  const double got = adaptive_split_penalty(c, 0, 2, p.m, p.c, p.Hs, p.H_root, p.HLs, p.HRs);
  if (std::isnan(p.expected)) {
    EXPECT_TRUE(std::isnan(got));
  } else {
    // Relative tolerance of 1e-12, since the expected values go through logs and roots.
    EXPECT_NEAR(got, p.expected, 1e-12 * (1 + std::fabs(p.expected)));
  }
}

// depth 0 of 2: f = 0.5, 1.5 f^2 + 1 = 1.375.
const double kBase100 = 1.375 * (0.35 * std::log(4.0) + 0.5 * std::log(100.0));
INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptivePenalty,
    ::testing::Values(
        PenaltyCase{"balanced", 100, 4, 50, 50, 25, 25, false, kBase100 * 0.02},
        PenaltyCase{"categorical", 100, 4, 50, 50, 25, 25, true, kBase100 * 0.027},
        PenaltyCase{"small_share", 100, 4, 50, 200, 25, 25, false, kBase100 * 0.02 / 0.5},
        PenaltyCase{"lopsided", 100, 4, 50, 50, 1e-12, 50, false, kBase100 * 0.02 * 25.75},
        PenaltyCase{"two_rows", 2, 4, 50, 50, 25, 25, false, 0.0},
        PenaltyCase{"two_rows_one_sided", 2, 4, 50, 50, 0, 50, false,
                    std::numeric_limits<double>::quiet_NaN()}),
    testing_multi::CaseName());

// Depth 3 of 7 (f = 4/7): the depth factor is 1.5 times f squared, to the last bit.
TEST(AdaptivePenaltyBits, DepthFactorSquaresFFirst) {
  SplitCandidate c = no_split_candidate(0);
  // f = 4/7 at depth 3 of 7.
  const double f = 4.0 / 7.0;
  // The log terms take c = 7 and m = 90; Hs 40 of H_root 80 gives a share of 0.5, hence the
  // division by sqrt(0.5).
  const double rest = (0.35 * std::log(7.0) + 0.5 * std::log(90.0)) * 0.02 / std::sqrt(0.5);
  // Left share 10 / (10 + 30) = 0.25, so 4 × 0.25 × 0.75 = 0.75 sits under the root.
  const double balance = 1.0 + 0.25 * (1.0 / std::sqrt(4.0 * 0.25 * 0.75) - 1.0);
  const double expected = (1.5 * (f * f) + 1.0) * rest * balance;
  // Squaring f first and multiplying 1.5 × f × f from left to right must round differently here,
  // or the exact check could not tell them apart.
  ASSERT_NE(expected, (1.5 * f * f + 1.0) * rest * balance);  // the fixture sees the grouping
  // Compared with EXPECT_EQ, so the grouping must match to the last bit.
  EXPECT_EQ(adaptive_split_penalty(c, 3, 7, 90, 7, 40.0, 80.0, 10.0, 30.0), expected);
}

TEST(GrowMultiOutput, AdaptiveKeepsASplitOfTwoRows) {
  const MultiFixture fx = testing_multi::three_class_fixture(40, 1, 2);
  MultiGrowSettings s;
  s.max_depth = 1;
  s.lambda = 1e-6;
  s.min_child_weight = 0.0;
  // Two rows make the adaptive penalty 0 (the two_rows case above), so it cannot veto the split.
  s.adaptive = true;
  const std::vector<uint32_t> pair = differing_pair(fx);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(grow(fx, pair, s).split_features.size(), 3u);
}

TEST(GrowMultiOutput, ExtraTreesRunsTheRandomisedSearchUnlessCoupled) {
  const MultiFixture fx = testing_multi::three_class_fixture(300, 4, 9);
  const std::vector<uint32_t> rows = iota_rows(300);
  MultiGrowSettings s;
  s.max_depth = 1;
  s.seed = 77;
  s.coupled = true;
  // Coupled baseline without extra trees.
  const DecisionTree plain = grow(fx, rows, s);
  s.extra_trees = true;
  const DecisionTree coupled_extra = grow(fx, rows, s);
  // Turning on extra trees changes nothing while coupled: splits, bins and category masks match
  // the plain tree.
  EXPECT_EQ(coupled_extra.split_features, plain.split_features);
  EXPECT_EQ(coupled_extra.split_bins, plain.split_bins);
  EXPECT_EQ(coupled_extra.cat_left_masks, plain.cat_left_masks);

  s.coupled = false;
  const DecisionTree extra = grow(fx, rows, s);
  MultiWorkspace ws = new_multi_workspace(3, 8, false);
  const std::vector<double> G = testing_multi::class_sums(fx.grad, 3, rows, 300);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, 3, rows, 300);
  // The uncoupled root must match the randomised search over all five features with seed 77, depth
  // 0 and id 0.
  const SplitCandidate c =
      random_threshold_split_multi_output(fx.data(), rows, std::vector<std::size_t>{0, 1, 2, 3, 4},
                                          G, H, 1.0, 0.0, 1.0, 0.0, 77, 0, 0, ws);
  ASSERT_EQ(extra.split_features.size(), 3u);
  EXPECT_EQ(extra.split_features[0], c.feature);
  EXPECT_EQ(extra.split_bins[0], c.split_bin);
  EXPECT_EQ(extra.missing_goes_left[0], c.missing_goes_left);
}

// 4,000 rows x 27 sampled features of 30: the root's scan goes to the pool.
TEST(GrowMultiOutput, TreesAreBitIdenticalOnAnyThreadCount) {
  const MultiFixture fx = testing_multi::three_class_fixture(4000, 29, 31);
  MultiGrowSettings s;
  s.max_depth = 4;
  s.random_strength = 0.3;
  // A 0.9 fraction samples 27 of the 30 features at each level.
  s.colsample_bylevel = 0.9;
  s.seed = 3;
  s.adaptive = true;
  const std::vector<uint32_t> rows = iota_rows(4000);
  DecisionTree one, two, many;
  // The same growth under one, two and eight worker threads; every field checked below must match
  // bit for bit.
  with_pool(1, [&] { one = grow(fx, rows, s); });
  with_pool(2, [&] { two = grow(fx, rows, s); });
  with_pool(8, [&] { many = grow(fx, rows, s); });
  // More than seven nodes means the tree went past its first split level.
  ASSERT_GT(one.split_features.size(), 7u);
  for (const DecisionTree* t : {&two, &many}) {
    EXPECT_EQ(t->split_features, one.split_features);
    EXPECT_EQ(t->split_bins, one.split_bins);
    EXPECT_EQ(t->values, one.values);
    EXPECT_EQ(t->cat_left_masks, one.cat_left_masks);
    EXPECT_EQ(t->node_h_sum, one.node_h_sum);
  }
  // One tree is enough for routing, since the others are identical.
  expect_consistent_routing(one, fx.binned, rows);
}

// The recorded leaf of every grown row is the routed one, with rows drawn twice and rows left
// out (-1).
TEST(GrowMultiOutput, RecordedLeavesAreTheRoutedOnes) {
  const MultiFixture fx = testing_multi::three_class_fixture(4000, 29, 31);
  MultiGrowSettings s;
  s.max_depth = 4;
  std::vector<uint32_t> rows;
  // Rows are drawn with replacement, so some appear twice and others never.
  Rng rng(8);
  for (std::size_t i = 0; i < 3000; ++i)
    rows.push_back(static_cast<uint32_t>(rng.gen_range(0, 4000)));
  // Starts at the wrong size with junk values, so the check shows it is resized to every data row
  // and overwritten.
  std::vector<int32_t> row_leaf(3, 7);
  DecisionTree t;
  grow_tree_multi_output(t, fx.data(), rows, std::vector<bool>(fx.binned.n_features, true), s,
                         &row_leaf);
  ASSERT_GT(t.split_features.size(), 7u);
  ASSERT_EQ(row_leaf.size(), 4000u);
  std::vector<bool> grown(4000, false);
  for (const uint32_t r : rows) grown[r] = true;
  for (uint32_t r = 0; r < 4000; ++r) {
    // A grown row must record the leaf the walker reaches; a row never drawn must record -1.
    const int32_t want = grown[r] ? static_cast<int32_t>(leaf_index(t, fx.binned, r)) : -1;
    ASSERT_EQ(row_leaf[r], want) << "row " << r;
  }
}

}  // namespace
}  // namespace varnolt
