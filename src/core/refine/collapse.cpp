// collapse.cpp: the bottom-up collapse of weak splits.
#include "refine/collapse.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"

namespace varnolt {
namespace {

bool is_node(const DecisionTree& tree, uint64_t i) { return i < tree.split_features.size(); }

// A missing, negative or NaN hessian sum reads as 0, so that the test below refuses it.
double hessian_sum(const DecisionTree& tree, uint64_t i, bool& present) {
  present = i < tree.node_h_sum.size();
  if (!present) return 0.0;
  return nan_max(tree.node_h_sum[i], 0.0);
}

uint32_t count_of(const DecisionTree& tree, uint64_t i) {
  return i < tree.node_count.size() ? tree.node_count[i] : 0;
}

// Zeroes `width` per-node entries of node a, skipping whatever lies beyond the array.
void zero_slots(std::vector<double>& slopes, uint64_t a, std::size_t width) {
  for (std::size_t j = 0; j < width; ++j) {
    const uint64_t at = a * width + j;
    if (at < slopes.size()) slopes[at] = 0.0;
  }
}

bool any_nonzero(const std::vector<double>& v, uint64_t node, std::size_t width) {
  for (std::size_t j = 0; j < width; ++j) {
    const uint64_t at = node * width + j;
    if (at < v.size() && v[at] != 0.0) return true;
  }
  return false;
}

// Whether leaf i gives every row its constant value: no lookup table and no non-zero ramp,
// leaf-pair or quadratic term. The test below compares constant values only; a leaf whose output
// moves with the row's codes has a value that is its output nowhere in particular (a linear
// leaf's value is its output at code 0), and the collapse would also drop its terms.
bool constant_leaf(const DecisionTree& tree, uint64_t i) {
  if (i < tree.cat_lookups.size() && tree.cat_lookups[i].has_value()) return false;
  if (tree.ramp_k > 0 && any_nonzero(tree.ramp_slopes, i, tree.ramp_k)) return false;
  if (any_nonzero(tree.leaf_pair_slopes, i, 1)) return false;
  return !(tree.quad_n_interactions > 0 &&
           any_nonzero(tree.quad_slopes, i, tree.quad_n_interactions));
}

// Both children of `a` are leaves: tests the split and collapses it when it is weak.
bool test_and_collapse(DecisionTree& tree, uint64_t a, double lambda, double threshold) {
  const uint64_t l = tree.left_children[a];
  const uint64_t r = tree.right_children[a];
  if (!constant_leaf(tree, l) || !constant_leaf(tree, r)) return false;
  bool has_l = false;
  bool has_r = false;
  const double hl = hessian_sum(tree, l, has_l);
  const double hr = hessian_sum(tree, r, has_r);
  if (!has_l || !has_r || !(hl > 0.0) || !(hr > 0.0)) return false;
  const double vl = tree.values[l];
  const double vr = tree.values[r];
  if (!std::isfinite(vl) || !std::isfinite(vr)) return false;
  const double diff = vl - vr;
  const double d = diff * diff / nan_max(1.0 / (lambda + hr) + 1.0 / (lambda + hl), 1e-12);
  if (!std::isfinite(d) || d > threshold) return false;

  const double h = nan_max(hl + hr, 1e-12);
  tree.values[a] = (vl * hl + vr * hr) / h;
  tree.split_features[a] = kLeafFeature;
  tree.left_children[a] = 0;
  tree.right_children[a] = 0;
  tree.is_cat_split[a] = false;
  tree.is_oblique_split[a] = false;
  if (a < tree.cat_lookups.size()) tree.cat_lookups[a].reset();
  if (a < tree.node_h_sum.size()) tree.node_h_sum[a] = h;
  if (a < tree.node_count.size()) {
    const uint64_t sum = uint64_t{count_of(tree, l)} + count_of(tree, r);
    tree.node_count[a] = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
  }
  // The new leaf must not inherit the terms of the split it was: a leaf's output reads its ramp,
  // leaf-pair and quadratic entries.
  if (tree.ramp_k > 0 && !tree.ramp_slopes.empty()) zero_slots(tree.ramp_slopes, a, tree.ramp_k);
  zero_slots(tree.leaf_pair_slopes, a, 1);
  if (tree.quad_n_interactions > 0) zero_slots(tree.quad_slopes, a, tree.quad_n_interactions);
  return true;
}

}  // namespace

bool collapse_weak_splits(DecisionTree& tree, uint64_t node, double lambda, double threshold) {
  const std::size_t n = tree.split_features.size();
  VARNOLT_CHECK(tree.values.size() == n && tree.left_children.size() == n &&
               tree.right_children.size() == n && tree.is_cat_split.size() == n &&
               tree.is_oblique_split.size() == n,
           "collapse_weak_splits: per-node arrays of different lengths");
  if (!is_node(tree, node) || tree.split_features[node] == kLeafFeature) return true;

  // An explicit stack instead of recursion: a best-first tree can be a chain far deeper than a
  // worker's stack allows. A frame is visited three times: before its left child, between the
  // children and after the right child.
  struct Frame {
    uint64_t node;
    uint8_t stage;
    bool children_are_leaves;
  };
  std::vector<Frame> stack{{node, 0, true}};
  bool result = true;  // the answer of the frame that returned last
  while (!stack.empty()) {
    Frame& f = stack.back();
    const uint64_t a = f.node;
    if (f.stage == 0) {
      if (!is_node(tree, a) || tree.split_features[a] == kLeafFeature) {
        result = true;
        stack.pop_back();
        continue;
      }
      const uint64_t l = tree.left_children[a];
      const uint64_t r = tree.right_children[a];
      if (!is_node(tree, l) || !is_node(tree, r)) {
        result = false;
        stack.pop_back();
        continue;
      }
      // Children come after their parent; a cycle would never end.
      VARNOLT_CHECK(l > a && r > a, "collapse_weak_splits: child index not after its parent");
      f.stage = 1;
      stack.push_back({l, 0, true});
    } else if (f.stage == 1) {
      f.children_are_leaves = result;
      f.stage = 2;
      stack.push_back({tree.right_children[a], 0, true});
    } else {
      const bool both = f.children_are_leaves && result;
      stack.pop_back();
      result = both && test_and_collapse(tree, a, lambda, threshold);
    }
  }
  return result;
}

double collapse_lambda(const VarnoltModel& model) { return nan_max(model.lambda_reg, 1e-12); }

double collapse_threshold(const VarnoltModel& model) {
  return nan_min(nan_max(model.gamma, 0.0) + (4.0 * model.split_pessimism + 0.75), 4.0);
}

double collapse_threshold_multiclass(const VarnoltModel& model) {
  return nan_min(nan_max(model.gamma, 0.0) + 4.0 * model.split_pessimism + 0.75, 4.0);
}

void collapse_all_trees(VarnoltModel& model, double threshold) {
  const double lambda = collapse_lambda(model);
  for (DecisionTree& tree : model.trees) {
    if (!tree.split_features.empty()) collapse_weak_splits(tree, 0, lambda, threshold);
  }
}

}  // namespace varnolt
