// monotone_order.cpp: the order a tree's values keep under monotone constraints.
#include "leaf/monotone_order.hpp"

#include <algorithm>
#include <utility>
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
  // A margin node routes by the running margins, which go every constrained feature's way: the
  // tree must rise with them.
  if (f == kMarginFeature) return 1;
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

bool is_split_node(const DecisionTree& tree, std::size_t i) {
  const std::size_t n = tree.values.size();
  return tree.split_features[i] != kLeafFeature && i < tree.left_children.size() &&
         i < tree.right_children.size() && tree.left_children[i] < n && tree.right_children[i] < n;
}

// Top-down bounds: `cut(i, l, r, s)` gives the two values (left side's, right side's) the bounds of
// split i's children l and r meet between, for its sign s; for s = 0, asked only of a split whose
// sides are pinned together, the lowest and the highest value the two sides hold.
template <class Cut>
std::vector<ValueBounds> bounds_from_root(const DecisionTree& tree,
                                          std::span<const int8_t> monotone, Cut&& cut) {
  const std::size_t n = tree.values.size();
  std::vector<ValueBounds> bounds(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_split_node(tree, i)) continue;
    const ValueBounds b = bounds[i];
    const uint32_t l = tree.left_children[i], r = tree.right_children[i];
    const int s = split_sign(tree, i, monotone);
    if (s == 2) {
      // Both sides pinned to one value, between the lowest and the highest they hold.
      const auto [lo, hi] = cut(i, l, r, 0);
      const double mid = 0.5 * (b.clamp(lo) + b.clamp(hi));
      bounds[l] = bounds[r] = ValueBounds{mid, mid};
    } else {
      const auto [vl, vr] = cut(i, l, r, s);
      child_value_bounds(b, static_cast<int8_t>(s), vl, vr, bounds[l], bounds[r]);
    }
  }
  return bounds;
}

}  // namespace

std::vector<ValueBounds> monotone_value_bounds(const DecisionTree& tree,
                                               std::span<const int8_t> monotone) {
  const std::size_t n = tree.values.size();
  if (n == 0 || !any_monotone(monotone)) return {};
  // Extreme leaf values of each subtree; children come after their parent.
  std::vector<double> low(n), high(n);
  for (std::size_t k = n; k-- > 0;) {
    if (is_split_node(tree, k)) {
      const uint32_t l = tree.left_children[k], r = tree.right_children[k];
      low[k] = std::min(low[l], low[r]);
      high[k] = std::max(high[l], high[r]);
    } else {
      low[k] = high[k] = tree.values[k];
      // A lookup leaf answers with its cells.
      if (k < tree.cat_lookups.size() && tree.cat_lookups[k]) {
        const CatLookup& t = *tree.cat_lookups[k];
        for (const double c : t.bin_values) {
          low[k] = std::min(low[k], c);
          high[k] = std::max(high[k], c);
        }
        low[k] = std::min(low[k], t.default_value);
        high[k] = std::max(high[k], t.default_value);
      }
    }
  }
  return bounds_from_root(tree, monotone, [&](std::size_t, uint32_t l, uint32_t r, int s) {
    if (s > 0) return std::pair<double, double>{high[l], low[r]};
    if (s < 0) return std::pair<double, double>{low[l], high[r]};
    return std::pair<double, double>{std::min(low[l], low[r]), std::max(high[l], high[r])};
  });
}

std::vector<ValueBounds> grown_value_bounds(const DecisionTree& tree,
                                            std::span<const int8_t> monotone) {
  if (tree.values.empty() || !any_monotone(monotone)) return {};
  const std::vector<double>& v = tree.values;
  return bounds_from_root(tree, monotone, [&](std::size_t, uint32_t l, uint32_t r, int s) {
    if (s != 0) return std::pair<double, double>{v[l], v[r]};
    return std::pair<double, double>{std::min(v[l], v[r]), std::max(v[l], v[r])};
  });
}

bool keep_monotone_order(DecisionTree& tree, std::span<const int8_t> monotone) {
  return clamp_into_bounds(tree, monotone_value_bounds(tree, monotone));
}

bool clamp_into_bounds(DecisionTree& tree, std::span<const ValueBounds> bounds) {
  bool changed = false;
  const auto clamp = [&changed](double& x, const ValueBounds& b) {
    const double v = b.clamp(x);
    if (v != x && v == v) {
      x = v;
      changed = true;
    }
  };
  for (std::size_t i = 0; i < bounds.size() && i < tree.values.size(); ++i) {
    clamp(tree.values[i], bounds[i]);
    if (i < tree.cat_lookups.size() && tree.cat_lookups[i]) {
      CatLookup& t = *tree.cat_lookups[i];
      for (double& c : t.bin_values) clamp(c, bounds[i]);
      clamp(t.default_value, bounds[i]);
    }
  }
  return changed;
}

}  // namespace varnolt
