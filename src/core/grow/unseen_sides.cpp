// unseen_sides.cpp: the side of unseen categories at a finished tree's categorical splits.
#include "grow/unseen_sides.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/routing.hpp"

namespace varnolt {

namespace {

// The side the unseen code takes at node i by the node's own rule: the mask's at a subset node,
// the missing rule elsewhere (where it never meets the code, or meets it as one of its own).
bool code_side(const DecisionTree& t, std::size_t i) {
  if (t.is_cat_split[i] && !is_pair_node(t, i)) {
    return cat_mask_left(t.cat_left_masks[i], kUnseenCode);
  }
  return t.missing_goes_left[i];
}

// Every node's side as the unseen code takes it by the node's own rule.
void record_code_sides(DecisionTree& t) {
  const std::size_t n = t.split_features.size();
  t.unseen_goes_left.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (t.split_features[i] != kLeafFeature) t.unseen_goes_left[i] = code_side(t, i);
  }
}

// A categorical split sends unseen categories to its heavier child (left on a tie), and NaN too
// where none of its training rows had NaN.
void heavier_side(DecisionTree& t, std::size_t i, double left, double right, bool had_nan) {
  const bool heavier_left = !(right > left);
  t.unseen_goes_left[i] = heavier_left;
  if (!had_nan) t.missing_goes_left[i] = heavier_left;
}

// Rows per work item of the routing that finds leaves the grower did not record.
constexpr std::size_t kRowChunk = 4096;

// Leaf of each listed row: the grower's record where it names a leaf, else routed.
std::vector<uint32_t> row_leaves(const DecisionTree& t, const BinnedData& b,
                                 std::span<const uint32_t> rows, std::size_t n_rows, bool every_row,
                                 std::span<const int32_t> row_leaf) {
  const std::size_t n = t.split_features.size();
  std::vector<uint32_t> leaves(n_rows);
  for_each_chunk(n_rows, kRowChunk, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t j = begin; j < end; ++j) {
      const uint32_t r = every_row ? static_cast<uint32_t>(j) : rows[j];
      const int32_t id = r < row_leaf.size() ? row_leaf[r] : -1;
      const bool recorded = id >= 0 && static_cast<std::size_t>(id) < n &&
                            t.split_features[static_cast<std::size_t>(id)] == kLeafFeature;
      leaves[j] = recorded ? static_cast<uint32_t>(id) : leaf_index(t, b, r);
    }
  });
  return leaves;
}

// Adds every node's entry to its parent's, children before parents (children follow them).
template <class T, class Add>
void sum_up(const DecisionTree& t, std::vector<T>& v, Add&& add) {
  const std::size_t n = t.split_features.size();
  for (std::size_t i = n; i-- > 0;) {
    if (t.split_features[i] == kLeafFeature) continue;
    const uint32_t l = t.left_children[i], r = t.right_children[i];
    if (l <= i || l >= n || r <= i || r >= n) {
      internal_failure("record_unseen_sides: node " + std::to_string(i) +
                       " has a child outside the tree");
    }
    v[i] = add(v[l], v[r]);
  }
}

}  // namespace

void record_unseen_sides(DecisionTree& t, const BinnedData& b, std::span<const uint32_t> rows,
                         std::span<const double> weights, std::span<const int32_t> row_leaf,
                         bool every_row) {
  check_tree_shape(t);
  const std::size_t n = t.split_features.size();
  t.unseen_goes_left.clear();
  std::vector<uint32_t> split_nodes;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_categorical_split(t, b, i)) split_nodes.push_back(static_cast<uint32_t>(i));
  }
  if (split_nodes.empty()) return;
  record_code_sides(t);
  const std::size_t n_rows = every_row ? static_cast<std::size_t>(b.n_rows) : rows.size();
  const auto row = [&](std::size_t j) { return every_row ? static_cast<uint32_t>(j) : rows[j]; };
  VARNOLT_CHECK(weights.empty() || !every_row || b.n_rows <= weights.size(),
                "record_unseen_sides: fewer weights than rows");
  for (const uint32_t r : every_row ? std::span<const uint32_t>() : rows) {
    VARNOLT_CHECK(r < b.n_rows && (weights.empty() || r < weights.size()),
                  "record_unseen_sides: row " + std::to_string(r) + " beyond the matrix");
  }
  // The weight of every node: its leaves' rows, summed serially in row order.
  const std::vector<uint32_t> leaves = row_leaves(t, b, rows, n_rows, every_row, row_leaf);
  std::vector<double> weight(n, 0.0);
  for (std::size_t j = 0; j < n_rows; ++j) {
    weight[leaves[j]] += weights.empty() ? 1.0 : weights[row(j)];
  }
  sum_up(t, weight, [](double l, double r) { return l + r; });
  // Per feature a split reads that has missing values: the nodes some row with NaN there reached.
  std::vector<uint32_t> features;
  for (const uint32_t i : split_nodes) {
    features.push_back(t.split_features[i]);
    if (is_pair_node(t, i)) features.push_back(t.cat_pair_feat2[i]);
  }
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  std::vector<uint8_t> had_nan(n, 0);
  std::vector<uint8_t> reached(n);
  for (const uint32_t f : features) {
    if (f >= b.feature_has_missing.size() || !b.feature_has_missing[f]) continue;
    std::fill(reached.begin(), reached.end(), 0);
    const CodeColumn codes = code_column(b, f);
    for (std::size_t j = 0; j < n_rows; ++j) {
      if (codes[row(j)] == kMissingCode) reached[leaves[j]] = 1;
    }
    sum_up(t, reached, [](uint8_t l, uint8_t r) { return static_cast<uint8_t>(l | r); });
    for (const uint32_t i : split_nodes) {
      const bool reads_f = t.split_features[i] == f || (is_pair_node(t, i) && t.cat_pair_feat2[i] == f);
      if (reads_f && reached[i] != 0) had_nan[i] = 1;
    }
  }
  for (const uint32_t i : split_nodes) {
    heavier_side(t, i, weight[t.left_children[i]], weight[t.right_children[i]], had_nan[i] != 0);
  }
}

void record_unseen_side(DecisionTree& t, const BinnedData& b, std::size_t node, double left_weight,
                        double right_weight, bool had_nan) {
  VARNOLT_CHECK(node < t.split_features.size(), "record_unseen_side: node " +
                                                    std::to_string(node) + " past the tree");
  if (is_categorical_split(t, b, node)) {
    if (!routes_unseen(t)) record_code_sides(t);
    heavier_side(t, node, left_weight, right_weight, had_nan);
  } else if (routes_unseen(t)) {
    VARNOLT_CHECK(t.unseen_goes_left.size() == t.split_features.size(),
                  "record_unseen_side: unseen sides do not cover the tree");
    t.unseen_goes_left[node] = code_side(t, node);
  }
}

void send_absent_levels_unseen(DecisionTree& t, const BinnedData& b,
                               std::span<const uint32_t> rows,
                               std::span<const uint32_t> more_rows) {
  if (!routes_unseen(t)) return;
  const std::size_t n = t.split_features.size();
  std::vector<uint32_t> features;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_categorical_split(t, b, i) && !is_pair_node(t, i)) features.push_back(t.split_features[i]);
  }
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  std::vector<uint8_t> held;
  for (const uint32_t f : features) {
    // Which of the feature's levels the tree's rows held, one pass over them per feature.
    const std::size_t levels = b.bin_edges[f].size();
    held.assign(levels, 0);
    const CodeColumn codes = code_column(b, f);
    for (const std::span<const uint32_t> list : {rows, more_rows}) {
      for (const uint32_t r : list) {
        VARNOLT_CHECK(r < b.n_rows, "send_absent_levels_unseen: row " + std::to_string(r) +
                                        " beyond the matrix");
        const uint32_t c = codes[r];
        if (c < levels) held[c] = 1;
      }
    }
    if (std::find(held.begin(), held.end(), uint8_t{0}) == held.end()) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (t.split_features[i] != f || !is_categorical_split(t, b, i) || is_pair_node(t, i)) continue;
      send_levels_unseen(t, i, held);
    }
  }
}

void send_levels_unseen(DecisionTree& t, std::size_t node, std::span<const uint8_t> held) {
  const std::size_t levels = held.size();
  std::vector<uint64_t>& mask = t.cat_left_masks[node];
  const bool left = t.unseen_goes_left[node];
  if (left && mask.size() < (levels + 63) / 64) mask.resize((levels + 63) / 64, 0);
  for (std::size_t c = 0; c < levels; ++c) {
    if (held[c] != 0 || c / 64 >= mask.size()) continue;
    const uint64_t bit = uint64_t{1} << (c % 64);
    mask[c / 64] = left ? (mask[c / 64] | bit) : (mask[c / 64] & ~bit);
  }
}

bool has_categorical_split(const DecisionTree& t, const BinnedData& b) {
  for (std::size_t i = 0; i < t.split_features.size(); ++i) {
    if (is_categorical_split(t, b, i)) return true;
  }
  return false;
}

bool has_categorical_column(const BinnedData& b) {
  return std::find(b.is_categorical.begin(), b.is_categorical.end(), true) !=
         b.is_categorical.end();
}

}  // namespace varnolt
