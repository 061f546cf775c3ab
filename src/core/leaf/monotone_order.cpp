// monotone_order.cpp: the order a tree's values keep under monotone constraints.
#include "leaf/monotone_order.hpp"

#include <algorithm>
#include <vector>

namespace varnolt {

bool any_monotone(std::span<const int8_t> monotone) {
  return std::any_of(monotone.begin(), monotone.end(), [](int8_t m) { return m != 0; });
}

void child_value_bounds(const ValueBounds& node, int8_t sign, double vl, double vr,
                        ValueBounds& left, ValueBounds& right) {
  left = node;
  right = node;
  if (sign == 0) return;
  const double mid = 0.5 * (node.clamp(vl) + node.clamp(vr));
  if (sign > 0) {
    left.hi = mid;
    right.lo = mid;
  } else {
    left.lo = mid;
    right.hi = mid;
  }
}

namespace {

// The constraint a split node puts on its children's order: the feature's sign for a plain
// threshold; for any other routing of a constrained feature, 2 (both sides pinned together).
int split_sign(const DecisionTree& tree, std::size_t i, std::span<const int8_t> monotone) {
  const uint32_t f = tree.split_features[i];
  if (f == kMarginFeature) return 0;
  const bool oblique = i < tree.is_oblique_split.size() && tree.is_oblique_split[i];
  if (oblique) {
    for (int k = 0; k < 2; ++k) {
      const std::size_t at = 2 * i + static_cast<std::size_t>(k);
      if (at < tree.oblique_features.size() && tree.oblique_features[at] != kNoFeature &&
          monotone_of_column(monotone, tree.oblique_features[at]) != 0) {
        return 2;
      }
    }
    return 0;
  }
  const int8_t s = monotone_of_column(monotone, f);
  const bool pair = i < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[i] != kNoFeature;
  if (pair && monotone_of_column(monotone, tree.cat_pair_feat2[i]) != 0) return 2;
  if (s == 0) return 0;
  const bool subset = i < tree.is_cat_split.size() && tree.is_cat_split[i];
  return (subset || pair) ? 2 : s;
}

}  // namespace

std::vector<ValueBounds> monotone_value_bounds(const DecisionTree& tree,
                                               std::span<const int8_t> monotone) {
  const std::size_t n = tree.values.size();
  if (n == 0 || !any_monotone(monotone)) return {};
  const auto is_split = [&](std::size_t i) {
    return tree.split_features[i] != kLeafFeature && i < tree.left_children.size() &&
           tree.left_children[i] < n && tree.right_children[i] < n;
  };
  // Extreme leaf values of each subtree; children come after their parent.
  std::vector<double> low(n), high(n);
  for (std::size_t k = n; k-- > 0;) {
    if (is_split(k)) {
      const uint32_t l = tree.left_children[k], r = tree.right_children[k];
      low[k] = std::min(low[l], low[r]);
      high[k] = std::max(high[l], high[r]);
    } else {
      low[k] = high[k] = tree.values[k];
    }
  }
  std::vector<ValueBounds> bounds(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ValueBounds b = bounds[i];
    if (!is_split(i)) continue;
    const uint32_t l = tree.left_children[i], r = tree.right_children[i];
    const int s = split_sign(tree, i, monotone);
    ValueBounds& lb = bounds[l];
    ValueBounds& rb = bounds[r];
    if (s == 0) {
      lb = b;
      rb = b;
    } else if (s == 2) {
      const double mid = 0.5 * (b.clamp(std::min(low[l], low[r])) +
                                b.clamp(std::max(high[l], high[r])));
      lb = rb = ValueBounds{mid, mid};
    } else if (s > 0) {
      child_value_bounds(b, 1, high[l], low[r], lb, rb);
    } else {
      child_value_bounds(b, -1, low[l], high[r], lb, rb);
    }
  }
  return bounds;
}

bool keep_monotone_order(DecisionTree& tree, std::span<const int8_t> monotone) {
  const std::vector<ValueBounds> bounds = monotone_value_bounds(tree, monotone);
  bool changed = false;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const double v = bounds[i].clamp(tree.values[i]);
    if (v != tree.values[i] && v == v) {
      tree.values[i] = v;
      changed = true;
    }
  }
  return changed;
}

}  // namespace varnolt
