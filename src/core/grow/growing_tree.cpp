// growing_tree.cpp: node operations of the tree under construction.
#include "grow/growing_tree.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/tree_bytes.hpp"

namespace varnolt {

namespace {

// The tree's u32 feature id of a candidate's signed column (-1 = none).
uint32_t feature_id(int32_t f) { return f < 0 ? kNoFeature : static_cast<uint32_t>(f); }

// Refuses 0xFFFFFFFF itself as well as larger ids, so a valid node id never equals
// renumber_depth_first's kUnset marker.
uint32_t node_id(std::size_t id) {
  VARNOLT_CHECK(id < std::numeric_limits<uint32_t>::max(), "growing tree: too many nodes");
  return static_cast<uint32_t>(id);
}

}  // namespace

// Reserves every per-node array for `capacity` nodes. oblique_features and oblique_weights hold
// two entries per node, so they get twice as much. Growing past `capacity` still works; push_node
// just reallocates.
GrowingTree new_growing_tree(std::size_t capacity) {
  GrowingTree t;
  t.split_features.reserve(capacity);
  t.split_bins.reserve(capacity);
  t.values.reserve(capacity);
  t.left_children.reserve(capacity);
  t.right_children.reserve(capacity);
  t.missing_goes_left.reserve(capacity);
  t.is_oblique_split.reserve(capacity);
  t.is_cat_split.reserve(capacity);
  t.cat_left_masks.reserve(capacity);
  t.oblique_features.reserve(2 * capacity);
  t.oblique_weights.reserve(2 * capacity);
  t.oblique_thresholds.reserve(capacity);
  t.cat_lookups.reserve(capacity);
  t.node_h_sum.reserve(capacity);
  t.node_count.reserve(capacity);
  t.cat_pair_feat2.reserve(capacity);
  t.cat_pair_bucket_map_a.reserve(capacity);
  t.cat_pair_bucket_map_b.reserve(capacity);
  t.cat_pair_cell_mask.reserve(capacity);
  t.cat_pair_k_buckets.reserve(capacity);
  return t;
}

// The new node's id is the current node count, and the range check runs before any push. Every
// per-node array gains exactly one entry (two for the oblique pairs), which keeps them all the
// same length in nodes. The node starts as a leaf with zero value and no split fields set.
std::size_t push_node(GrowingTree& t) {
  const std::size_t id = t.split_features.size();
  node_id(id);
  t.split_features.push_back(kLeafFeature);
  t.split_bins.push_back(0);
  t.values.push_back(0.0);
  t.left_children.push_back(0);
  t.right_children.push_back(0);
  t.missing_goes_left.push_back(true);
  t.is_oblique_split.push_back(false);
  t.is_cat_split.push_back(false);
  t.cat_left_masks.emplace_back();
  t.oblique_features.push_back(kNoFeature);
  t.oblique_features.push_back(kNoFeature);
  t.oblique_weights.push_back(0.0f);
  t.oblique_weights.push_back(0.0f);
  t.oblique_thresholds.push_back(0.0f);
  t.cat_lookups.emplace_back();
  t.node_h_sum.push_back(0.0);
  t.node_count.push_back(0);
  t.cat_pair_feat2.push_back(kNoFeature);
  t.cat_pair_bucket_map_a.emplace_back();
  t.cat_pair_bucket_map_b.emplace_back();
  t.cat_pair_cell_mask.push_back(0);
  t.cat_pair_k_buckets.push_back(0);
  return id;
}

namespace {

// The left child takes the node count before the call and the right child takes the next id. For
// example, splitting node 1 of a three-node tree gives children 3 and 4, so siblings are always
// adjacent. Only the fields every split kind shares are set here; callers fill the rest.
std::pair<std::size_t, std::size_t> push_children(GrowingTree& t, std::size_t node, double value,
                                                  uint32_t feature, bool missing_goes_left) {
  VARNOLT_CHECK(node < t.split_features.size(), "growing tree: node id out of range");
  const std::size_t left = push_node(t);
  const std::size_t right = push_node(t);
  t.split_features[node] = feature;
  t.values[node] = value;
  t.left_children[node] = node_id(left);
  t.right_children[node] = node_id(right);
  t.missing_goes_left[node] = missing_goes_left;
  return {left, right};
}

}  // namespace

// The oblique pair for a node sits at entries 2*node and 2*node + 1. The category mask is taken by
// value and moved into the tree.
std::pair<std::size_t, std::size_t> set_node_split(
    GrowingTree& t, std::size_t node, uint32_t feature, uint16_t split_bin, double value,
    bool missing_goes_left, bool is_oblique, const uint32_t oblique_features[2],
    const float oblique_weights[2], float oblique_threshold, bool is_categorical,
    std::vector<uint64_t> category_mask) {
  const auto children = push_children(t, node, value, feature, missing_goes_left);
  t.split_bins[node] = split_bin;
  t.is_oblique_split[node] = is_oblique;
  t.is_cat_split[node] = is_categorical;
  t.cat_left_masks[node] = std::move(category_mask);
  t.oblique_features[2 * node] = oblique_features[0];
  t.oblique_features[2 * node + 1] = oblique_features[1];
  t.oblique_weights[2 * node] = oblique_weights[0];
  t.oblique_weights[2 * node + 1] = oblique_weights[1];
  t.oblique_thresholds[node] = oblique_threshold;
  return children;
}

// `c` is taken by value so its masks and bucket maps can be moved into the tree. The bin bound
// keeps the cast to uint16_t from truncating.
std::pair<std::size_t, std::size_t> apply_split_candidate(GrowingTree& t, std::size_t node,
                                                          SplitCandidate c, double value) {
  VARNOLT_CHECK(c.feature < kLeafFeature && c.split_bin < 0xFFFF,
                "apply_split_candidate: feature or split bin out of range");
  const uint32_t feature = static_cast<uint32_t>(c.feature);
  // A categorical-pair split records no bin, oblique pair or category mask. Its second feature,
  // bucket maps, cell mask and bucket count describe the split instead.
  if (c.is_cat_pair) {
    const auto children = push_children(t, node, value, feature, c.missing_goes_left);
    t.split_bins[node] = 0;
    t.is_oblique_split[node] = false;
    t.is_cat_split[node] = false;
    t.cat_left_masks[node].clear();
    t.cat_pair_feat2[node] = feature_id(c.cat_pair_feat2);
    t.cat_pair_bucket_map_a[node] = std::move(c.bucket_map_a);
    t.cat_pair_bucket_map_b[node] = std::move(c.bucket_map_b);
    t.cat_pair_cell_mask[node] = c.cell_mask;
    t.cat_pair_k_buckets[node] = c.k_buckets;
    return children;
  }
  // A candidate's column of -1 becomes kNoFeature, as the tree stores unsigned ids.
  const uint32_t of[2] = {feature_id(c.oblique_features[0]), feature_id(c.oblique_features[1])};
  return set_node_split(t, node, feature, static_cast<uint16_t>(c.split_bin), value,
                        c.missing_goes_left, c.is_oblique, of, c.oblique_weights,
                        c.oblique_threshold, c.is_cat, std::move(c.cat_left_mask));
}

namespace {

// out[j * width + k] = v[order[j] * width + k]: the entries of node order[j] become node j's.
template <class Vec>
void permute_nodes(Vec& v, const std::vector<uint32_t>& order, std::size_t width) {
  // Builds a new vector rather than swapping in place, so entries are read from their old
  // positions. For example, order {0, 2, 1} at width 2 gives v[0], v[1], v[4], v[5], v[2], v[3].
  Vec out;
  out.reserve(v.size());
  for (const uint32_t old : order) {
    for (std::size_t k = 0; k < width; ++k) out.push_back(std::move(v[old * width + k]));
  }
  v = std::move(out);
}

}  // namespace

// Numbers nodes in the order their parents are popped: both children of a node get consecutive ids
// at once, and pushing the right child first makes the left subtree get numbered before the right.
// For example, take a root 0 with children 1 and 2, where node 2 split first (children 3, 4)
// before node 1 (children 5, 6). It renumbers 5→3, 6→4, 3→5 and 4→6. Returns fresh (old id → new
// id) for ids recorded before renumbering.
std::vector<uint32_t> renumber_depth_first(GrowingTree& t) {
  const std::size_t n = node_count_of(t);
  if (n == 0) return {};
  // order[new id] = old id; fresh[old id] = new id.
  constexpr uint32_t kUnset = 0xFFFFFFFF;
  std::vector<uint32_t> order(n, 0), fresh(n, kUnset);
  std::vector<uint32_t> stack{0};
  fresh[0] = 0;
  std::size_t next = 1;
  while (!stack.empty()) {
    const uint32_t old = stack.back();
    stack.pop_back();
    if (t.split_features[old] == kLeafFeature) continue;
    const uint32_t kids[2] = {t.left_children[old], t.right_children[old]};
    for (const uint32_t k : kids) {
      // Each child must be in range and reached once, so a shared child or a cycle stops the walk.
      VARNOLT_CHECK(k < n && fresh[k] == kUnset && next < n,
                    "renumber_depth_first: child id out of range or reached twice");
      fresh[k] = static_cast<uint32_t>(next);
      order[next++] = k;
    }
    stack.push_back(kids[1]);
    stack.push_back(kids[0]);
  }
  // Every node must be reachable from the root; otherwise the permutation would drop nodes.
  VARNOLT_CHECK(next == n, "renumber_depth_first: nodes not reachable from the root");
  // Child links are rewritten to new ids while still at their old positions. The permutation below
  // then moves them with their nodes.
  for (std::size_t i = 0; i < n; ++i) {
    if (t.split_features[i] == kLeafFeature) continue;
    t.left_children[i] = fresh[t.left_children[i]];
    t.right_children[i] = fresh[t.right_children[i]];
  }
  permute_nodes(t.split_features, order, 1);
  permute_nodes(t.split_bins, order, 1);
  permute_nodes(t.values, order, 1);
  permute_nodes(t.left_children, order, 1);
  permute_nodes(t.right_children, order, 1);
  permute_nodes(t.missing_goes_left, order, 1);
  permute_nodes(t.is_oblique_split, order, 1);
  permute_nodes(t.is_cat_split, order, 1);
  permute_nodes(t.cat_left_masks, order, 1);
  permute_nodes(t.oblique_features, order, 2);
  permute_nodes(t.oblique_weights, order, 2);
  permute_nodes(t.oblique_thresholds, order, 1);
  permute_nodes(t.cat_lookups, order, 1);
  permute_nodes(t.node_h_sum, order, 1);
  permute_nodes(t.node_count, order, 1);
  permute_nodes(t.cat_pair_feat2, order, 1);
  permute_nodes(t.cat_pair_bucket_map_a, order, 1);
  permute_nodes(t.cat_pair_bucket_map_b, order, 1);
  permute_nodes(t.cat_pair_cell_mask, order, 1);
  permute_nodes(t.cat_pair_k_buckets, order, 1);
  return fresh;
}

// A null row_leaf means the caller keeps no row-to-leaf map.
void clear_leaf_rows(std::size_t n_rows, std::vector<int32_t>* row_leaf) {
  if (row_leaf == nullptr) return;
  // Rows the tree was not grown on read -1; a long list is filled by chunks on the pool.
  constexpr std::size_t kFillChunk = 65536;
  // The parallel fill needs at least 131072 rows and more than one thread. resize's zeros are
  // overwritten by the chunks.
  if (n_rows >= 2 * kFillChunk && current_num_threads() > 1) {
    row_leaf->resize(n_rows);
    int32_t* ids = row_leaf->data();
    for_each_chunk(n_rows, kFillChunk, [&](std::size_t begin, std::size_t end, std::size_t) {
      std::fill(ids + begin, ids + end, -1);
    });
  } else {
    row_leaf->assign(n_rows, -1);
  }
}

// Rows absent from buf keep -1 after the write.
void record_leaf_rows(const GrowingTree& tree, std::span<const uint32_t> buf, std::size_t n_rows,
                      std::vector<int32_t>* row_leaf) {
  clear_leaf_rows(n_rows, row_leaf);
  write_leaf_rows(tree, buf, row_leaf);
}

// buf must list each leaf's rows contiguously, leaves in depth-first left-first order, each leaf's
// run node_count long. row_leaf's current length bounds the row ids.
void write_leaf_rows(const GrowingTree& tree, std::span<const uint32_t> buf,
                     std::vector<int32_t>* row_leaf, std::span<uint32_t> scratch) {
  if (row_leaf == nullptr) return;
  const std::size_t n_rows = row_leaf->size();
  if (node_count_of(tree) == 0) return;
  int32_t* out = row_leaf->data();
  // Depth-first, left subtree first: the order in which the leaves' ranges follow each other.
  // leaves[k] = (leaf, where its range starts); the last entry closes the last range.
  std::vector<std::pair<uint32_t, std::size_t>> leaves;
  std::size_t at = 0;
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    const uint32_t node = stack.back();
    stack.pop_back();
    if (tree.split_features[node] != kLeafFeature) {
      stack.push_back(tree.right_children[node]);
      stack.push_back(tree.left_children[node]);
      continue;
    }
    // Records where each leaf's run starts. For example, leaves of counts 3 and 5 give (a, 0), (b,
    // 3), and the closing entry below adds (0, 8).
    leaves.emplace_back(node, at);
    at += tree.node_count[node];
  }
  VARNOLT_CHECK(at == buf.size(), "record_leaf_rows: the leaves' row counts do not add up to the "
                                  "buffer");
  // The closing entry only marks the end of the last run, so it is excluded from n_leaves.
  leaves.emplace_back(0, at);
  const std::size_t n_leaves = leaves.size() - 1;
  const auto write = [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const int32_t leaf = static_cast<int32_t>(leaves[k].first);
      for (std::size_t i = leaves[k].second; i < leaves[k + 1].second; ++i) {
        VARNOLT_CHECK(buf[i] < n_rows, "record_leaf_rows: row " + std::to_string(buf[i]) +
                                           " beyond the matrix");
        out[buf[i]] = leaf;
      }
    }
  };
  // Small buffers, few leaves, a single thread, or many leaves per row go leaf by leaf. Otherwise
  // rows are written by row range, so each task touches one contiguous slice of row_leaf.
  if (!leaf_rows_by_range(n_leaves, buf.size())) {
    // Leaf by leaf, in parallel for large buffers: a row listed twice sits in one leaf, so no two
    // tasks write one entry.
    if (buf.size() >= 65536 && n_leaves >= 2) {
      // One leaf per chunk. Leaves own disjoint rows, so tasks never write the same entry.
      for_each_chunk(n_leaves, 1, [&](std::size_t first, std::size_t last, std::size_t) {
        write(first, last);
      });
    } else {
      write(0, n_leaves);
    }
    return;
  }
  // Large buffers on several threads: by row range, through bins at the leaves' own positions.
  std::vector<uint32_t> own;
  // Scratch shorter than buf is replaced by a local buffer of buf's length.
  if (scratch.size() < buf.size()) {
    own.resize(buf.size());
    scratch = own;
  }
  const LeafRowRanges ranges = leaf_row_ranges(n_rows);
  std::vector<BinnedLeaf> binned(n_leaves);
  // Each leaf bins into scratch at its own run's offset, so the parallel tasks write disjoint
  // slices.
  for_each_chunk(n_leaves, 1, [&](std::size_t k, std::size_t, std::size_t) {
    binned[k] = bin_leaf_rows(ranges, buf, leaves[k].second, leaves[k + 1].second,
                              leaves[k].first, scratch, n_rows);
  });
  // No renumbering map is passed, so the tree's current ids are written as they stand.
  write_binned_leaves(ranges, binned, scratch, {}, row_leaf);
}

// Takes the range path only with at least 65536 rows, two leaves, more than one thread, and at
// least eight rows per leaf per range on average.
bool leaf_rows_by_range(std::size_t leaves, std::size_t rows) {
  return rows >= 65536 && leaves >= 2 && leaves * kLeafRowRanges <= rows / 8 &&
         current_num_threads() > 1;
}

// Picks the smallest shift with 2^shift * kLeafRowRanges >= n_rows, and sets count = ceil(n_rows /
// 2^shift), so count never exceeds kLeafRowRanges. For example, were kLeafRowRanges 4, 10 rows
// would give shift 2 and count 3. Zero rows give count 1.
LeafRowRanges leaf_row_ranges(std::size_t n_rows) {
  LeafRowRanges r;
  while ((std::size_t{1} << r.shift) * kLeafRowRanges < n_rows) ++r.shift;
  r.count = n_rows == 0 ? 1 : ((n_rows - 1) >> r.shift) + 1;
  return r;
}

// A counting sort of buf[start, end) by row range (row >> shift). It counts per range, turns the
// counts into running ends and scatters the rows into bins at the same offset. b.ends[d] is where
// range d ends within the leaf's run, so ranges at or past count stay empty.
BinnedLeaf bin_leaf_rows(const LeafRowRanges& ranges, std::span<const uint32_t> buf,
                         std::size_t start, std::size_t end, uint32_t leaf,
                         std::span<uint32_t> bins, std::size_t n_rows) {
  // Counts and ends are uint32_t, hence the bound on the leaf's row count.
  VARNOLT_CHECK(start <= end && end <= buf.size() && end <= bins.size() &&
                    end - start <= 0xFFFFFFFFu,
                "bin_leaf_rows: leaf range beyond the buffers");
  BinnedLeaf b;
  b.leaf = leaf;
  b.start = start;
  const unsigned shift = ranges.shift;
  const std::size_t last = ranges.count - 1;
  uint32_t count[kLeafRowRanges] = {};
  uint32_t highest = 0;
  for (std::size_t i = start; i < end; ++i) {
    highest = std::max(highest, buf[i]);
    // The min guards the count against out-of-range rows until the check below. The scatter uses
    // the plain shift, which is sound once every row is below n_rows.
    ++count[std::min<std::size_t>(buf[i] >> shift, last)];
  }
  VARNOLT_CHECK(end == start || highest < n_rows,
                "record_leaf_rows: row " + std::to_string(highest) + " beyond the matrix");
  uint32_t next[kLeafRowRanges];
  uint32_t at = 0;
  for (std::size_t d = 0; d < kLeafRowRanges; ++d) {
    next[d] = at;
    at += count[d];
    b.ends[d] = at;
  }
  uint32_t* out = bins.data() + start;
  for (std::size_t i = start; i < end; ++i) out[next[buf[i] >> shift]++] = buf[i];
  return b;
}

// All leaves are checked first, before any writing starts. fresh, when not empty, maps ids from
// before renumbering to the final ones.
void write_binned_leaves(const LeafRowRanges& ranges, std::span<const BinnedLeaf> leaves,
                         std::span<const uint32_t> bins, std::span<const uint32_t> fresh,
                         std::vector<int32_t>* row_leaf) {
  if (row_leaf == nullptr) return;
  int32_t* out = row_leaf->data();
  for (const BinnedLeaf& b : leaves) {
    VARNOLT_CHECK(fresh.empty() || b.leaf < fresh.size(),
                  "write_binned_leaves: leaf beyond the renumbering");
    VARNOLT_CHECK(b.start + b.ends[kLeafRowRanges - 1] <= bins.size(),
                  "write_binned_leaves: bins beyond the buffer");
  }
  // The rows were checked against row_leaf's length when binned.
  for_each_chunk(ranges.count, 1, [&](std::size_t d, std::size_t, std::size_t) {
    for (const BinnedLeaf& b : leaves) {
      const int32_t id = static_cast<int32_t>(fresh.empty() ? b.leaf : fresh[b.leaf]);
      // Range d of a leaf runs from the previous range's end (0 for the first) to ends[d], both
      // relative to the leaf's start.
      const uint32_t* from = bins.data() + b.start + (d == 0 ? 0 : b.ends[d - 1]);
      const uint32_t* to = bins.data() + b.start + b.ends[d];
      for (; from != to; ++from) out[*from] = id;
    }
  });
}

// Moves the per-node arrays into the finished tree. The ramp, leaf-pair and quad fields get their
// empty values, with ramp_k at 1, since the growing tree carries none of them.
DecisionTree finish_tree(GrowingTree t) {
  DecisionTree d;
  d.split_features = std::move(t.split_features);
  d.split_bins = std::move(t.split_bins);
  d.values = std::move(t.values);
  d.left_children = std::move(t.left_children);
  d.right_children = std::move(t.right_children);
  d.missing_goes_left = std::move(t.missing_goes_left);
  d.is_oblique_split = std::move(t.is_oblique_split);
  d.is_cat_split = std::move(t.is_cat_split);
  d.cat_left_masks = std::move(t.cat_left_masks);
  d.oblique_features = std::move(t.oblique_features);
  d.oblique_weights = std::move(t.oblique_weights);
  d.oblique_thresholds = std::move(t.oblique_thresholds);
  d.cat_lookups = std::move(t.cat_lookups);
  d.ramp_slopes.clear();
  d.ramp_features.clear();
  d.ramp_k = 1;
  d.leaf_pair_slopes.clear();
  d.leaf_pair_features.clear();
  d.quad_slopes.clear();
  d.quad_pairs.clear();
  d.quad_n_interactions = 0;
  d.node_h_sum = std::move(t.node_h_sum);
  d.node_count = std::move(t.node_count);
  d.cat_pair_feat2 = std::move(t.cat_pair_feat2);
  d.cat_pair_bucket_map_a = std::move(t.cat_pair_bucket_map_a);
  d.cat_pair_bucket_map_b = std::move(t.cat_pair_bucket_map_b);
  d.cat_pair_cell_mask = std::move(t.cat_pair_cell_mask);
  d.cat_pair_k_buckets = std::move(t.cat_pair_k_buckets);
  return d;
}

uint64_t smallest_tree_bytes() {
  // Computed once on first call, from the bytes of a finished one-leaf tree.
  static const uint64_t bytes = [] {
    GrowingTree t = new_growing_tree(1);
    push_node(t);
    return tree_bytes(finish_tree(std::move(t)));
  }();
  return bytes;
}

}  // namespace varnolt
