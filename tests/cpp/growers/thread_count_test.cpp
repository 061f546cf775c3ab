// thread_count_test.cpp: every grower gives the same tree on 1 and on 8 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "grow/depthwise.hpp"
#include "grow/honest.hpp"
#include "grow/leafwise.hpp"
#include "grow/oblivious.hpp"
#include "growers/grower_fixture.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::M;
using testing_grow::make_binned;

struct Data {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> split_rows, est_rows;
};

// 20,000 rows (enough for the parallel histogram and scan paths), 6 features, two categorical,
// some missing codes; gradients depend on features 0, 1 and 3.
Data make_data(std::size_t n = 20000, std::size_t n_features = 6) {
  Rng rng(2024);
  std::vector<Column> cols;
  for (std::size_t f = 0; f < n_features; ++f) {
    const bool cat = f == 1 || f == 4;
    Column c{{}, cat ? 9u : 32u, cat};
    for (std::size_t r = 0; r < n; ++r) {
      const bool missing = rng.gen_float() < 0.03;
      c.codes.push_back(missing ? M : static_cast<uint16_t>(rng.gen_range(0, c.n_codes)));
    }
    cols.push_back(std::move(c));
  }
  Data d{make_binned(cols), {}, {}, {}, {}};
  for (std::size_t r = 0; r < n; ++r) {
    const auto code = [&](std::size_t f) {
      const uint16_t v = cols[f].codes[r];
      return v == M ? 0.0 : static_cast<double>(v);
    };
    const double signal = 0.05 * code(0) + (static_cast<int>(code(1)) % 3 == 0 ? 1.0 : -0.5) +
                          (code(3) > 20 ? 0.7 : 0.0);
    d.grad.push_back(signal + rng.gen_float() - 0.5);
    d.hess.push_back(0.2 + rng.gen_float());
    (rng.gen_float() < 0.6 ? d.split_rows : d.est_rows).push_back(static_cast<uint32_t>(r));
  }
  return d;
}

void expect_same(const DecisionTree& a, const DecisionTree& b) {
  ASSERT_GT(a.split_features.size(), 7u);
  EXPECT_EQ(a.split_features, b.split_features);
  EXPECT_EQ(a.split_bins, b.split_bins);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.cat_left_masks, b.cat_left_masks);
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
  EXPECT_EQ(a.node_h_sum, b.node_h_sum);
}

TEST(GrowerThreads, DepthwiseIsIndependentOfThreadCount) {
  const Data d = make_data();
  DepthwiseSettings s;
  s.max_depth = 5;
  s.colsample_bylevel = 0.8;
  s.random_strength = 0.2;
  s.lookahead_alpha = 0.5;
  s.adaptive = true;
  s.seed = 7;
  const std::vector<bool> mask(6, true);
  DecisionTree one, many;
  with_pool(1, [&] { grow_tree_depthwise(one, d.binned, d.grad, d.hess, d.split_rows, mask, s); });
  with_pool(8, [&] { grow_tree_depthwise(many, d.binned, d.grad, d.hess, d.split_rows, mask, s); });
  expect_same(one, many);
}

// Tables equal field by field (CatLookup has no equality of its own).
bool same_lookups(const DecisionTree& a, const DecisionTree& b);

// Every per-node array of the two trees, node by node.
void expect_same_nodes(const DecisionTree& a, const DecisionTree& b) {
  expect_same(a, b);
  EXPECT_EQ(a.left_children, b.left_children);
  EXPECT_EQ(a.right_children, b.right_children);
  EXPECT_EQ(a.node_count, b.node_count);
  EXPECT_EQ(a.is_oblique_split, b.is_oblique_split);
  EXPECT_EQ(a.is_cat_split, b.is_cat_split);
  EXPECT_EQ(a.oblique_features, b.oblique_features);
  EXPECT_EQ(a.oblique_weights, b.oblique_weights);
  EXPECT_EQ(a.oblique_thresholds, b.oblique_thresholds);
  EXPECT_EQ(a.cat_pair_feat2, b.cat_pair_feat2);
  EXPECT_EQ(a.cat_pair_bucket_map_a, b.cat_pair_bucket_map_a);
  EXPECT_EQ(a.cat_pair_bucket_map_b, b.cat_pair_bucket_map_b);
  EXPECT_EQ(a.cat_pair_cell_mask, b.cat_pair_cell_mask);
  EXPECT_EQ(a.cat_pair_k_buckets, b.cat_pair_k_buckets);
  EXPECT_TRUE(same_lookups(a, b));
}

// On one thread the grower runs its node loop in the serial depth-first order; on eight, the
// option mixes that key nothing to node ids grow sibling subtrees as parallel tasks and renumber
// the nodes afterwards, and the others keep the serial order. Either way every node must match.
struct MixCase {
  const char* name;
  void (*apply)(DepthwiseSettings&, BinnedData&, const Data&);
};
void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }
class DepthwiseMixes : public ::testing::TestWithParam<MixCase> {};

TEST_P(DepthwiseMixes, SerialAndParallelGrowthGiveTheSameNodes) {
  Data d = make_data();
  DepthwiseSettings s;
  s.max_depth = 7;
  s.seed = 11;
  s.min_child_weight = 0.5;
  GetParam().apply(s, d.binned, d);
  const std::vector<bool> mask(6, true);
  DecisionTree one, many;
  std::vector<int32_t> leaf_one, leaf_many;
  with_pool(1, [&] {
    grow_tree_depthwise(one, d.binned, d.grad, d.hess, d.split_rows, mask, s, &leaf_one);
  });
  // Several runs: the task schedule differs from run to run, the tree must not.
  for (int run = 0; run < 3; ++run) {
    with_pool(8, [&] {
      grow_tree_depthwise(many, d.binned, d.grad, d.hess, d.split_rows, mask, s, &leaf_many);
    });
    expect_same_nodes(one, many);
    EXPECT_EQ(leaf_one, leaf_many);
  }
  // Deep enough that subtrees below the root are large enough to run as tasks.
  EXPECT_GT(std::count(one.split_features.begin(), one.split_features.end(), kLeafFeature), 12);
}

const std::vector<int8_t> kMonotone = {-1, 0, 0, -1, 0, 0};
const std::vector<double> kGainPrior = {1.0, 0.5, 1.0, 2.0, 1.0, 0.25};

INSTANTIATE_TEST_SUITE_P(
    Options, DepthwiseMixes,
    ::testing::Values(MixCase{"plain", [](DepthwiseSettings&, BinnedData&, const Data&) {}},
                      MixCase{"jitter_thermal_monotone",
                              [](DepthwiseSettings& s, BinnedData&, const Data&) {
                                s.random_strength = 0.3;
                                s.thermal = 0.2;
                                s.monotone = kMonotone;
                                s.gain_penalty = 0.1;
                                s.l1 = 0.2;
                              }},
                      MixCase{"cat_pairs_and_smoothing",
                              [](DepthwiseSettings& s, BinnedData&, const Data&) {
                                s.cat_pair.enabled = true;
                                s.cat_pair.min_node_rows = 64;
                                s.cat_pair.max_node_depth = 4;
                                s.cat_smooth = 5.0;
                              }},
                      MixCase{"oblique_and_gain_prior",
                              [](DepthwiseSettings& s, BinnedData&, const Data&) {
                                s.sparse_oblique = true;
                                s.feature_gain_prior = kGainPrior;
                                s.leaf_var_shrink = 0.5;
                              }},
                      MixCase{"lookup_leaves",
                              [](DepthwiseSettings& s, BinnedData& b, const Data&) {
                                testing_grow::add_lookup_codes(b);
                                s.cat_lookup_smooth = 3.0;
                              }},
                      MixCase{"interval_root_and_arbitration",
                              [](DepthwiseSettings& s, BinnedData&, const Data& d) {
                                s.interval_splits = true;
                                s.arbitration_rows = d.est_rows;
                              }},
                      MixCase{"anchored_root", [](DepthwiseSettings& s, BinnedData&,
                                                  const Data&) { s.root_feature = 3; }},
                      // Keyed to node ids: the serial order on every thread count.
                      MixCase{"split_pessimism_and_signal_gate",
                              [](DepthwiseSettings&, BinnedData& b, const Data&) {
                                b.split_pessimism = 0.1;
                                b.signal_gate = 0.3;
                              }},
                      MixCase{"column_sampling", [](DepthwiseSettings& s, BinnedData&,
                                                    const Data&) { s.colsample_bylevel = 0.7; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

bool same_lookups(const DecisionTree& a, const DecisionTree& b) {
  if (a.cat_lookups.size() != b.cat_lookups.size()) return false;
  for (std::size_t i = 0; i < a.cat_lookups.size(); ++i) {
    const auto& x = a.cat_lookups[i];
    const auto& y = b.cat_lookups[i];
    if (x.has_value() != y.has_value()) return false;
    if (!x) continue;
    if (x->feature != y->feature || x->feature2 != y->feature2 || x->feature3 != y->feature3 ||
        x->bin_values != y->bin_values || x->default_value != y->default_value ||
        x->is_numeric != y->is_numeric || x->n_coarse_bins != y->n_coarse_bins ||
        x->pair_stride != y->pair_stride || x->triple_stride != y->triple_stride) {
      return false;
    }
  }
  return true;
}

// The random-threshold, oblique and lookup searches inside the depth-wise grower (the lookups also
// through the look-ahead's leaf models), and lookup leaves of the honest grower.
struct SearchCase {
  const char* name;
  bool extra_trees, oblique, lookups;
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }
class SearchThreads : public ::testing::TestWithParam<SearchCase> {};
TEST_P(SearchThreads, DepthwiseAndHonestAreIndependentOfThreadCount) {
  const SearchCase sc = GetParam();
  Data d = make_data();
  testing_grow::add_lookup_codes(d.binned);
  d.binned.split_pessimism = 0.1;
  DepthwiseSettings s;
  s.max_depth = 5;
  s.seed = 7;
  s.extra_trees = sc.extra_trees;
  s.sparse_oblique = sc.oblique;
  s.cat_lookup_smooth = sc.lookups ? 3.0 : 0.0;
  s.leaf_models = sc.lookups;
  s.lookahead_alpha = sc.lookups ? 1.0 : 0.0;
  const std::vector<bool> mask(6, true);
  DecisionTree one, many;
  with_pool(1, [&] { grow_tree_depthwise(one, d.binned, d.grad, d.hess, d.split_rows, mask, s); });
  with_pool(8, [&] { grow_tree_depthwise(many, d.binned, d.grad, d.hess, d.split_rows, mask, s); });
  expect_same(one, many);
  EXPECT_EQ(one.is_oblique_split, many.is_oblique_split);
  EXPECT_EQ(one.oblique_thresholds, many.oblique_thresholds);
  EXPECT_TRUE(same_lookups(one, many));
  if (sc.oblique) {
    EXPECT_NE(std::count(one.is_oblique_split.begin(), one.is_oblique_split.end(), true), 0);
  }
  if (sc.lookups) {
    EXPECT_NE(std::count_if(one.cat_lookups.begin(), one.cat_lookups.end(),
                            [](const auto& t) { return t.has_value(); }),
              0);
  }
  if (!sc.lookups) return;
  HonestSettings h;
  h.max_depth = 5;
  h.seed = 7;
  h.complement_debias_mode = 1;
  h.cat_lookup_smooth = 3.0;
  with_pool(1, [&] {
    grow_tree_honest(one, d.binned, d.grad, d.hess, d.split_rows, d.est_rows, mask, h);
  });
  with_pool(8, [&] {
    grow_tree_honest(many, d.binned, d.grad, d.hess, d.split_rows, d.est_rows, mask, h);
  });
  EXPECT_TRUE(same_lookups(one, many));
  EXPECT_EQ(one.split_features, many.split_features);
  EXPECT_EQ(one.values, many.values);
}
INSTANTIATE_TEST_SUITE_P(Cases, SearchThreads,
                         ::testing::Values(SearchCase{"extra_trees", true, false, false},
                                           SearchCase{"oblique", false, true, false},
                                           SearchCase{"lookups", false, false, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Random-threshold trees large enough that subtrees are decided as parallel tasks, each node with
// the id the serial order gives it (a right subtree decided on the guess that its left sibling's
// subtree is full, and again when it is not: every case here has such misses): the same tree and
// row leaves on 1, 3 and 8 threads. The cases reach every step a node decided ahead takes: the
// adjusted gain's row walks (split pessimism, the adaptive prior), arbitration rows partitioned
// beside the node rows, lookup leaves, per-node column sampling, and nodes that close as leaves
// (a child weight most deep nodes fail).
struct AheadCase {
  const char* name;
  void (*apply)(DepthwiseSettings&, Data&);
};
void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }
class ExtraTreesThreads : public ::testing::TestWithParam<AheadCase> {};
TEST_P(ExtraTreesThreads, DecisionsAheadKeepTheSerialTree) {
  Data d = make_data(60000, 32);
  DepthwiseSettings s;
  s.max_depth = 7;
  s.seed = 11;
  s.extra_trees = true;
  GetParam().apply(s, d);
  const std::vector<bool> mask(32, true);
  DecisionTree trees[3];
  std::vector<int32_t> leaves[3];
  const int threads[3] = {1, 3, 8};
  for (int k = 0; k < 3; ++k) {
    with_pool(threads[k], [&] {
      grow_tree_depthwise(trees[k], d.binned, d.grad, d.hess, d.split_rows, mask, s, &leaves[k]);
    });
  }
  ASSERT_GT(trees[0].split_features.size(), 20u);
  for (int k = 1; k < 3; ++k) {
    expect_same(trees[0], trees[k]);
    EXPECT_TRUE(same_lookups(trees[0], trees[k]));
    EXPECT_EQ(leaves[0], leaves[k]);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtraTreesThreads,
    ::testing::Values(
        AheadCase{"plain", [](DepthwiseSettings&, Data&) {}},
        AheadCase{"pessimism", [](DepthwiseSettings&, Data& d) { d.binned.split_pessimism = 0.1; }},
        AheadCase{"adaptive", [](DepthwiseSettings& s, Data&) { s.adaptive = true; }},
        AheadCase{"arbitration",
                  [](DepthwiseSettings& s, Data& d) { s.arbitration_rows = d.est_rows; }},
        AheadCase{"lookups",
                  [](DepthwiseSettings& s, Data& d) {
                    // Lookups on the noise column only: some nodes close with one, most split.
                    testing_grow::add_lookup_codes(d.binned);
                    d.binned.cll_is_categorical[1] = false;
                    d.binned.cll_n_bins[1] = 0;
                    s.cat_lookup_smooth = 3.0;
                  }},
        AheadCase{"column_sampling",
                  [](DepthwiseSettings& s, Data&) { s.colsample_bylevel = 0.5; }},
        AheadCase{"heavy_children",
                  [](DepthwiseSettings& s, Data&) { s.min_child_weight = 1000.0; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GrowerThreads, HonestIsIndependentOfThreadCount) {
  const Data d = make_data();
  HonestSettings s;
  s.max_depth = 5;
  s.random_strength = 0.2;
  s.seed = 7;
  s.complement_debias_mode = 1;
  const std::vector<bool> mask(6, true);
  DecisionTree one, many;
  with_pool(1, [&] {
    grow_tree_honest(one, d.binned, d.grad, d.hess, d.split_rows, d.est_rows, mask, s);
  });
  with_pool(8, [&] {
    grow_tree_honest(many, d.binned, d.grad, d.hess, d.split_rows, d.est_rows, mask, s);
  });
  expect_same(one, many);
}

// The honest grower's mixes, as DepthwiseMixes: sibling subtrees run as tasks on eight threads
// unless per-node column sampling keys its draws to node ids.
struct HonestMixCase {
  const char* name;
  void (*apply)(HonestSettings&, BinnedData&);
};
void PrintTo(const HonestMixCase& c, std::ostream* os) { *os << c.name; }
class HonestMixes : public ::testing::TestWithParam<HonestMixCase> {};

TEST_P(HonestMixes, SerialAndParallelGrowthGiveTheSameNodes) {
  Data d = make_data();
  HonestSettings s;
  s.max_depth = 7;
  s.seed = 11;
  s.min_child_weight = 0.5;
  s.complement_debias_mode = 1;
  GetParam().apply(s, d.binned);
  const std::vector<bool> mask(6, true);
  DecisionTree one, many;
  std::vector<int32_t> leaf_one, leaf_many;
  with_pool(1, [&] {
    grow_tree_honest(one, d.binned, d.grad, d.hess, d.split_rows, d.est_rows, mask, s, &leaf_one);
  });
  for (int run = 0; run < 3; ++run) {
    with_pool(8, [&] {
      grow_tree_honest(many, d.binned, d.grad, d.hess, d.split_rows, d.est_rows, mask, s,
                       &leaf_many);
    });
    expect_same_nodes(one, many);
    EXPECT_EQ(leaf_one, leaf_many);
  }
  EXPECT_GT(std::count(one.split_features.begin(), one.split_features.end(), kLeafFeature), 12);
}

INSTANTIATE_TEST_SUITE_P(
    Options, HonestMixes,
    ::testing::Values(HonestMixCase{"plain", [](HonestSettings&, BinnedData&) {}},
                      HonestMixCase{"min_gain_jitter_monotone",
                                    [](HonestSettings& s, BinnedData&) {
                                      s.complement_debias_mode = 2;
                                      s.random_strength = 0.3;
                                      s.monotone = kMonotone;
                                      s.gain_penalty = 0.1;
                                    }},
                      HonestMixCase{"mean_gain_lookups_smoothing",
                                    [](HonestSettings& s, BinnedData& b) {
                                      s.complement_debias_mode = 3;
                                      testing_grow::add_lookup_codes(b);
                                      s.cat_lookup_smooth = 3.0;
                                      s.cat_smooth = 5.0;
                                    }},
                      HonestMixCase{"split_pessimism_and_signal_gate",
                                    [](HonestSettings& s, BinnedData& b) {
                                      s.complement_debias_mode = 4;
                                      b.split_pessimism = 0.1;
                                      b.signal_gate = 0.3;
                                    }},
                      // Keyed to node ids: the serial order on every thread count.
                      HonestMixCase{
                          "column_sampling",
                          [](HonestSettings& s, BinnedData&) { s.colsample_bylevel = 0.7; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Histogram mode (20,000 rows, 6 features) and direct mode (extra trees) of the best-first grower.
class LeafwiseThreads : public ::testing::TestWithParam<bool> {};

TEST_P(LeafwiseThreads, IsIndependentOfThreadCount) {
  const Data d = make_data();
  LeafwiseSettings s;
  s.max_depth = 8;
  s.max_leaves = 40;
  s.colsample_bylevel = 0.8;
  s.random_strength = 0.2;
  s.trunk1_balanced = true;
  s.extra_trees = GetParam();
  s.seed = 7;
  const std::vector<bool> mask(6, true);
  const std::vector<uint32_t> rows = testing_grow::iota_rows(d.binned.n_rows);
  DecisionTree one, many;
  std::vector<int32_t> leaf_one, leaf_many;
  with_pool(1,
            [&] { grow_tree_leafwise(one, d.binned, d.grad, d.hess, rows, mask, s, &leaf_one); });
  with_pool(8,
            [&] { grow_tree_leafwise(many, d.binned, d.grad, d.hess, rows, mask, s, &leaf_many); });
  expect_same(one, many);
  EXPECT_EQ(leaf_one, leaf_many);
}

INSTANTIATE_TEST_SUITE_P(HistogramsAndRandomThresholds, LeafwiseThreads, ::testing::Bool());

// 20,000 rows x 6 features reach the oblivious grower's parallel level search; the signal gate
// and the hashed thresholds run through it too.
class ObliviousThreads : public ::testing::TestWithParam<bool> {};

TEST_P(ObliviousThreads, IsIndependentOfThreadCount) {
  Data d = make_data();
  d.binned.signal_gate = 0.5;
  d.binned.split_pessimism = 0.1;
  ObliviousSettings s;
  s.max_depth = 4;
  s.extra_trees = GetParam();
  s.leaf_var_shrink = 0.5;
  s.seed = 7;
  const std::vector<bool> mask(6, true);
  const std::vector<uint32_t> rows = testing_grow::iota_rows(d.binned.n_rows);
  DecisionTree one, many;
  with_pool(1, [&] { grow_tree_oblivious(one, d.binned, d.grad, d.hess, rows, mask, s); });
  with_pool(8, [&] { grow_tree_oblivious(many, d.binned, d.grad, d.hess, rows, mask, s); });
  expect_same(one, many);
}

INSTANTIATE_TEST_SUITE_P(ExhaustiveAndHashed, ObliviousThreads, ::testing::Bool());

}  // namespace
}  // namespace varnolt
