// unseen_sides.cpp: the side of unseen categories at a finished tree's categorical splits.
#include "grow/unseen_sides.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/coded_row.hpp"
#include "tree/routing.hpp"

namespace varnolt {

namespace {

bool is_pair(const DecisionTree& t, std::size_t i) {
  return i < t.cat_pair_feat2.size() && t.cat_pair_feat2[i] != kNoFeature;
}

// A split on categories the unseen code stands apart from: a pair node, or a subset node on a
// categorical feature that has fewer levels than the unseen code (interval splits on numeric
// features are subset nodes too).
bool categorical_split(const DecisionTree& t, const BinnedData& b, std::size_t i) {
  if (t.split_features[i] == kLeafFeature || t.split_features[i] == kMarginFeature) return false;
  if (is_pair(t, i)) return true;
  const uint32_t f = t.split_features[i];
  return t.is_cat_split[i] && !t.is_oblique_split[i] && f < b.is_categorical.size() &&
         b.is_categorical[f] && f < b.bin_edges.size() && b.bin_edges[f].size() < kUnseenCode;
}

// The side the unseen code takes at node i by the node's own rule: the mask's at a subset node,
// the missing rule elsewhere (where it never meets the code, or meets it as one of its own).
bool code_side(const DecisionTree& t, std::size_t i) {
  if (t.is_cat_split[i] && !is_pair(t, i)) return cat_mask_left(t.cat_left_masks[i], kUnseenCode);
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

// Per categorical split: the weight that went to each child, and the rows that had NaN there.
struct SideWeights {
  double left = 0.0;
  double right = 0.0;
  std::size_t nan = 0;
};

// Rows per work item; partial sums merge in item order, so the sides never depend on threads.
constexpr std::size_t kRowChunk = 16384;

}  // namespace

void record_unseen_sides(DecisionTree& t, const BinnedData& b, std::span<const uint32_t> rows,
                         std::span<const double> weights) {
  check_tree_shape(t);
  const std::size_t n = t.split_features.size();
  t.unseen_goes_left.clear();
  std::vector<int32_t> slot(n, -1);
  std::size_t n_splits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (categorical_split(t, b, i)) slot[i] = static_cast<int32_t>(n_splits++);
  }
  if (n_splits == 0) return;
  record_code_sides(t);
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < b.n_rows && (weights.empty() || r < weights.size()),
                  "record_unseen_sides: row " + std::to_string(r) + " beyond the matrix");
  }
  const std::size_t n_chunks = chunk_count(rows.size(), kRowChunk);
  std::vector<std::vector<SideWeights>> partial(n_chunks);
  for_each_chunk(rows.size(), kRowChunk, [&](std::size_t begin, std::size_t end, std::size_t k) {
    std::vector<SideWeights>& sums = partial[k];
    sums.assign(n_splits, SideWeights{});
    for (std::size_t j = begin; j < end; ++j) {
      const uint32_t r = rows[j];
      const double w = weights.empty() ? 1.0 : weights[r];
      const CodedRow row = training_row(b, r);
      uint32_t i = 0;
      while (t.split_features[i] != kLeafFeature) {
        const bool left = coded_step_left(t, i, row);
        if (slot[i] >= 0) {
          SideWeights& s = sums[static_cast<std::size_t>(slot[i])];
          (left ? s.left : s.right) += w;
          bool nan = row.at(t.split_features[i]) == kMissingCode;
          if (is_pair(t, i)) nan = nan || row.at(t.cat_pair_feat2[i]) == kMissingCode;
          if (nan) ++s.nan;
        }
        const uint32_t c = left ? t.left_children[i] : t.right_children[i];
        if (c <= i || c >= n) internal_failure("record_unseen_sides: node " + std::to_string(i) +
                                               " has a child outside the tree");
        i = c;
      }
    }
  });
  std::vector<SideWeights> total(n_splits);
  for (const std::vector<SideWeights>& sums : partial) {
    for (std::size_t s = 0; s < n_splits; ++s) {
      total[s].left += sums[s].left;
      total[s].right += sums[s].right;
      total[s].nan += sums[s].nan;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (slot[i] < 0) continue;
    const SideWeights& s = total[static_cast<std::size_t>(slot[i])];
    heavier_side(t, i, s.left, s.right, s.nan > 0);
  }
}

void record_unseen_side(DecisionTree& t, const BinnedData& b, std::size_t node, double left_weight,
                        double right_weight, bool had_nan) {
  VARNOLT_CHECK(node < t.split_features.size(), "record_unseen_side: node " +
                                                    std::to_string(node) + " past the tree");
  if (categorical_split(t, b, node)) {
    if (!routes_unseen(t)) record_code_sides(t);
    heavier_side(t, node, left_weight, right_weight, had_nan);
  } else if (routes_unseen(t)) {
    VARNOLT_CHECK(t.unseen_goes_left.size() == t.split_features.size(),
                  "record_unseen_side: unseen sides do not cover the tree");
    t.unseen_goes_left[node] = code_side(t, node);
  }
}

}  // namespace varnolt
