// Node operations of the tree under construction and the histogram pool.
#include "grow/growing_tree.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "grow/histogram_pool.hpp"

namespace varnolt {
namespace {

// Node ids come out in the order nodes are appended: push_node gives the root 0, and each
// apply_split_candidate returns the (left, right) ids it appends. Splitting node 1 after node 0
// therefore yields 3 and 4, and the value argument lands on the node being split.
TEST(GrowingTree, NodeIdsAreSequentialLeftFirst) {
  GrowingTree t = new_growing_tree(8);
  EXPECT_EQ(push_node(t), 0u);
  SplitCandidate c = no_split_candidate(3);
  c.gain = 1.0;
  c.split_bin = 5;
  EXPECT_EQ(apply_split_candidate(t, 0, c, 0.5), std::make_pair(std::size_t{1}, std::size_t{2}));
  EXPECT_EQ(apply_split_candidate(t, 1, c, 0.25), std::make_pair(std::size_t{3}, std::size_t{4}));
  EXPECT_EQ(node_count_of(t), 5u);
  EXPECT_EQ(t.left_children[1], 3u);
  EXPECT_EQ(t.right_children[1], 4u);
  EXPECT_EQ(t.split_features[0], 3u);
  EXPECT_EQ(t.split_bins[0], 5u);
  EXPECT_DOUBLE_EQ(t.values[1], 0.25);
  // Two oblique slots are kept per node, so five nodes give 10 entries.
  EXPECT_EQ(t.oblique_features.size(), 10u);
}

// Node 2 split before node 1, as parallel subtree tasks may do: renumbering gives node 1's
// children ids 3 and 4 and node 2's ids 5 and 6, with every field moved along; a second
// renumbering changes nothing.
TEST(GrowingTree, RenumberingRestoresDepthFirstIds) {
  GrowingTree t = new_growing_tree(8);
  push_node(t);
  const auto split = [&](std::size_t node, int32_t feature) {
    SplitCandidate c = no_split_candidate(feature);
    c.gain = 1.0;
    // Bins of 10 plus the feature let the checks below tell which node's split moved where.
    c.split_bin = static_cast<int32_t>(10 + feature);
    return apply_split_candidate(t, node, c, 0.1 * static_cast<double>(feature));
  };
  split(0, 0);
  EXPECT_EQ(split(2, 2), std::make_pair(std::size_t{3}, std::size_t{4}));
  EXPECT_EQ(split(1, 1), std::make_pair(std::size_t{5}, std::size_t{6}));
  // Counts 100 plus the old id, so after renumbering each count shows the id it came from.
  for (std::size_t i = 0; i < node_count_of(t); ++i)
    t.node_count[i] = static_cast<uint32_t>(100 + i);
  // Old node 4 is node 2's right child and must end at id 6.
  t.cat_left_masks[4] = {0b1010};
  renumber_depth_first(t);
  const std::vector<uint32_t> features = {
      0, 1, 2, kLeafFeature, kLeafFeature, kLeafFeature, kLeafFeature};
  EXPECT_EQ(t.split_features, features);
  EXPECT_EQ(t.split_bins[1], 11u);
  EXPECT_EQ(t.split_bins[2], 12u);
  EXPECT_DOUBLE_EQ(t.values[1], 0.1);
  EXPECT_EQ(t.left_children[0], 1u);
  EXPECT_EQ(t.right_children[0], 2u);
  EXPECT_EQ(t.left_children[1], 3u);
  EXPECT_EQ(t.right_children[1], 4u);
  EXPECT_EQ(t.left_children[2], 5u);
  EXPECT_EQ(t.right_children[2], 6u);
  // Node 1's old children 5 and 6 become 3 and 4, so counts 105 and 106 move there, and node 2's
  // old 3 and 4 move to 5 and 6.
  const std::vector<uint32_t> counts = {100, 101, 102, 105, 106, 103, 104};
  EXPECT_EQ(t.node_count, counts);
  EXPECT_EQ(t.cat_left_masks[6], std::vector<uint64_t>{0b1010});
  // Seven nodes with two oblique slots each give 14.
  EXPECT_EQ(t.oblique_features.size(), 14u);
  // The copy lets the second renumbering be compared field by field, since an already depth-first
  // tree must come back unchanged.
  const GrowingTree before = t;
  renumber_depth_first(t);
  EXPECT_EQ(t.split_features, before.split_features);
  EXPECT_EQ(t.left_children, before.left_children);
  EXPECT_EQ(t.node_count, before.node_count);
}

// Statistics written before the split (hessian sum, count, categorical lookup) must survive
// set_node_split. The second oblique slot is padded with kNoFeature and weight zero.
TEST(GrowingTree, SetNodeSplitKeepsNodeStatisticsAndDefaultsChildren) {
  GrowingTree t = new_growing_tree(1);
  push_node(t);
  t.node_h_sum[0] = 7.0;
  t.node_count[0] = 11;
  t.cat_lookups[0] = CatLookup{};
  const uint32_t of[2] = {2, kNoFeature};
  const float ow[2] = {1.5f, 0.0f};
  const auto [l, r] = set_node_split(t, 0, 2, 0, -1.0, false, true, of, ow, 3.0f, false, {});
  EXPECT_DOUBLE_EQ(t.node_h_sum[0], 7.0);
  EXPECT_EQ(t.node_count[0], 11u);
  EXPECT_TRUE(t.cat_lookups[0].has_value());
  EXPECT_TRUE(t.is_oblique_split[0]);
  EXPECT_FLOAT_EQ(t.oblique_weights[0], 1.5f);
  EXPECT_FLOAT_EQ(t.oblique_thresholds[0], 3.0f);
  // Both new children start as leaves with value 0 and send missing values left.
  for (const std::size_t child : {l, r}) {
    EXPECT_EQ(t.split_features[child], kLeafFeature);
    EXPECT_DOUBLE_EQ(t.values[child], 0.0);
    EXPECT_TRUE(t.missing_goes_left[child]);
  }
}

// A pair candidate fills only the cat_pair_* fields. It leaves the node neither categorical nor
// oblique, its bin 0 and both oblique slots kNoFeature, and it still carries the candidate's
// missing side.
TEST(GrowingTree, CategoricalPairCandidateWritesPairFieldsOnly) {
  GrowingTree t = new_growing_tree(4);
  push_node(t);
  SplitCandidate c = no_split_candidate(4);
  c.gain = 2.0;
  c.is_cat_pair = true;
  c.cat_pair_feat2 = 6;
  c.bucket_map_a = {0, 1, 1};
  c.bucket_map_b = {1, 0};
  c.cell_mask = 0b1010;
  c.k_buckets = 2;
  c.missing_goes_left = false;
  c.cat_left_mask = {0xFF};  // dropped for pair splits
  apply_split_candidate(t, 0, c, 1.0);
  EXPECT_EQ(t.split_features[0], 4u);
  EXPECT_EQ(t.split_bins[0], 0u);
  EXPECT_FALSE(t.is_cat_split[0]);
  EXPECT_FALSE(t.is_oblique_split[0]);
  EXPECT_TRUE(t.cat_left_masks[0].empty());
  EXPECT_EQ(t.cat_pair_feat2[0], 6u);
  EXPECT_EQ(t.cat_pair_bucket_map_a[0], (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(t.cat_pair_bucket_map_b[0], (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(t.cat_pair_cell_mask[0], 0b1010u);
  EXPECT_EQ(t.cat_pair_k_buckets[0], 2u);
  EXPECT_FALSE(t.missing_goes_left[0]);
  EXPECT_EQ(t.oblique_features[0], kNoFeature);
  EXPECT_EQ(t.oblique_features[1], kNoFeature);
}

// A bucket map on a non-pair candidate is ignored: the pair fields keep their defaults
// (kNoFeature, 0 buckets, empty map).
TEST(GrowingTree, NumericCandidateLeavesPairDefaults) {
  GrowingTree t = new_growing_tree(4);
  push_node(t);
  SplitCandidate c = no_split_candidate(1);
  c.gain = 1.0;
  c.bucket_map_a = {1, 2};
  apply_split_candidate(t, 0, c, 0.0);
  EXPECT_EQ(t.cat_pair_feat2[0], kNoFeature);
  EXPECT_EQ(t.cat_pair_k_buckets[0], 0u);
  EXPECT_TRUE(t.cat_pair_bucket_map_a[0].empty());
}

// finish_tree consumes the growing tree; a lone leaf keeps its value, gets ramp_k 1 and empty
// ramp, quad and leaf-pair data, while per-node arrays keep one entry per node (two for oblique
// features).
TEST(GrowingTree, FinishTreeOfOneLeaf) {
  GrowingTree t = new_growing_tree(1);
  push_node(t);
  t.values[0] = 0.75;
  const DecisionTree d = finish_tree(std::move(t));
  ASSERT_EQ(d.split_features.size(), 1u);
  EXPECT_EQ(d.split_features[0], kLeafFeature);
  EXPECT_DOUBLE_EQ(d.values[0], 0.75);
  EXPECT_EQ(d.ramp_k, 1u);
  EXPECT_EQ(d.quad_n_interactions, 0u);
  EXPECT_TRUE(d.ramp_slopes.empty());
  EXPECT_TRUE(d.ramp_features.empty());
  EXPECT_TRUE(d.leaf_pair_slopes.empty());
  EXPECT_TRUE(d.quad_pairs.empty());
  EXPECT_EQ(d.cat_pair_feat2.size(), 1u);
  EXPECT_EQ(d.oblique_features.size(), 2u);
}

// A pool of 2 slots with stride 4 hands out 8 zeroed gradient sums and one missing-gradient entry
// per slot.
TEST(HistogramPool, ReusesLastReturnedWithoutClearingAndDropsOtherShapes) {
  HistogramPool pool = new_histogram_pool(2, 4);
  NodeHistogram h = acquire_histogram(pool);
  ASSERT_EQ(h.grad_sums.size(), 8u);
  for (double v : h.grad_sums) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(h.missing_grad.size(), 2u);
  h.grad_sums[3] = 9.0;
  const double* storage = h.grad_sums.data();
  release_histogram(pool, std::move(h));
  NodeHistogram again = acquire_histogram(pool);
  EXPECT_EQ(again.grad_sums.data(), storage);  // same buffer, not reallocated
  EXPECT_EQ(again.grad_sums[3], 9.0);          // not cleared

  // Stride 5 does not match the pool's stride of 4, so release discards this histogram rather than
  // keeping it on the free list.
  NodeHistogram other;
  other.stride = 5;
  other.n_slots = 2;
  other.grad_sums.assign(10, 1.0);
  release_histogram(pool, std::move(other));
  EXPECT_TRUE(pool.free_list.empty());
  NodeHistogram fresh = acquire_histogram(pool);
  for (double v : fresh.grad_sums) EXPECT_EQ(v, 0.0);
}

// The pool was 1 slot by 2; at 2 slots acquire grows the held buffer from 2 to 4 cells, keeping
// cells 0 and 1 and zeroing cells 2 and 3.
TEST(HistogramPool, GrowingAHistogramZeroesTheNewCells) {
  HistogramPool pool = new_histogram_pool(1, 2);
  NodeHistogram h = acquire_histogram(pool);
  h.grad_sums = {5.0, 6.0};
  release_histogram(pool, std::move(h));
  pool.slots = 2;  // a pool reshaped for a wider feature list
  // The histogram no longer matches on release, but acquire resizes what it holds.
  NodeHistogram g = acquire_histogram(pool);
  ASSERT_EQ(g.grad_sums.size(), 4u);
  EXPECT_EQ(g.grad_sums[0], 5.0);
  EXPECT_EQ(g.grad_sums[2], 0.0);
  EXPECT_EQ(g.n_slots, 2u);
}

}  // namespace
}  // namespace varnolt
