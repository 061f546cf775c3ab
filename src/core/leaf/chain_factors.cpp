// chain_factors.cpp: per-node record of what the leaf chain did to a tree's values.
#include "leaf/chain_factors.hpp"

#include <cmath>
#include <string>

#include "platform/failure.hpp"

namespace varnolt {
namespace {

// Every fold needs a trace started on this same tree: all four arrays must hold one entry per
// node, so a fold called before start_chain_factors, or after the tree's node count changed, fails
// here.
void check_traced(const ChainFactors& f, const DecisionTree& tree) {
  const std::size_t n = tree.values.size();
  VARNOLT_CHECK(f.mark.size() == n && f.slope.size() == n && f.anchor.size() == n &&
                    f.skipped.size() == n,
                "chain factors traced " + std::to_string(f.mark.size()) +
                    " nodes, the tree has " + std::to_string(n));
}

// Ratio rule of a factor-like change; 0 when it has no finite ratio.
inline double change_ratio(double now, double before) {
  // The before == 0 test catches 0/0 and x/0; for example before 2, now 3 gives 1.5, while before
  // 0 gives 0, which then zeroes both parts of the node's map.
  const double r = now / before;
  return (before == 0.0 || !std::isfinite(r)) ? 0.0 : r;
}

// Multiplying both parts composes y -> r * y after x -> anchor + slope * x.
inline void scale_node(ChainFactors& f, std::size_t i, double r) {
  f.slope[i] *= r;
  f.anchor[i] *= r;
}

}  // namespace

void start_chain_factors(ChainFactors* f, const DecisionTree& tree) {
  if (f == nullptr) return;
  // The copy of values is the mark every later fold compares against; slope 1, anchor 0 and
  // skipped 1 make the identity map.
  f->mark = tree.values;
  f->slope.assign(tree.values.size(), 1.0);
  f->anchor.assign(tree.values.size(), 0.0);
  f->skipped.assign(tree.values.size(), 1.0);
}

void fold_chain_factors(ChainFactors* f, const DecisionTree& tree) {
  if (f == nullptr) return;
  check_traced(*f, tree);
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    // Only moved nodes are touched, so a node left alone keeps slope 1 and anchor 0 exactly.
    if (tree.values[i] != f->mark[i]) scale_node(*f, i, change_ratio(tree.values[i], f->mark[i]));
  }
  f->mark = tree.values;
}

void fold_clamped_chain_factors(ChainFactors* f, const DecisionTree& tree) {
  if (f == nullptr) return;
  check_traced(*f, tree);
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    if (tree.values[i] == f->mark[i]) continue;
    // Slope 0 makes the map constant: any recomputed x yields the clamped value.
    f->slope[i] = 0.0;
    f->anchor[i] = tree.values[i];
  }
  f->mark = tree.values;
}

void pin_leaf_chain_factors(ChainFactors* f, const DecisionTree& tree) {
  if (f == nullptr) return;
  check_traced(*f, tree);
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    // Split nodes are not pinned, and the mark below moves past any change they had.
    if (tree.split_features[i] != kLeafFeature) continue;
    f->slope[i] = 0.0;
    f->anchor[i] = tree.values[i];
  }
  f->mark = tree.values;
}

void fold_parent_shrink_chain_factors(ChainFactors* f, const DecisionTree& tree) {
  if (f == nullptr) return;
  check_traced(*f, tree);
  const std::size_t n = tree.values.size();
  // Parents come from the child links of split nodes; a child index outside the tree is ignored,
  // and a node no split names keeps kNoParent.
  constexpr uint32_t kNoParent = 0xFFFFFFFFu;
  std::vector<uint32_t> parent(n, kNoParent);
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.split_features[i] == kLeafFeature || i >= tree.left_children.size() ||
        i >= tree.right_children.size()) {
      continue;
    }
    for (const uint32_t c : {tree.left_children[i], tree.right_children[i]}) {
      if (c < n) parent[c] = static_cast<uint32_t>(i);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double now = tree.values[i];
    const double t = f->mark[i];
    if (now == t) continue;
    // The parent's value is read after the shrink. Example: t = 3, b = 1, now = 2 gives u = 0.5;
    // slope 1, anchor 0 become slope 0.5, anchor 0.5, and x = 3 maps to 2.
    const double b = parent[i] == kNoParent ? 0.0 : tree.values[parent[i]];
    const double u = (now - b) / (t - b);
    if (parent[i] == kNoParent || !std::isfinite(u)) {
      scale_node(*f, i, change_ratio(now, t));
      continue;
    }
    // y -> b + (y - b) * u applied to y = anchor + slope * x.
    f->slope[i] *= u;
    f->anchor[i] = b + (f->anchor[i] - b) * u;
  }
  f->mark = tree.values;
}

void fold_additive_chain_factors(ChainFactors* f, const DecisionTree& tree) {
  if (f == nullptr) return;
  check_traced(*f, tree);
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    // Example: mark 2, now 2.5 adds 0.5 to the anchor and leaves the slope.
    if (tree.values[i] != f->mark[i]) f->anchor[i] += tree.values[i] - f->mark[i];
  }
  f->mark = tree.values;
}

void fold_kept_chain_factors(ChainFactors* f, const DecisionTree& tree, double u) {
  if (f == nullptr) return;
  check_traced(*f, tree);
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    const double now = tree.values[i];
    const double t = f->mark[i];
    if (now == t) continue;
    f->slope[i] *= u;
    // Composing y -> c + u * y with c = now - u * t; e.g. u = 0.8, t = 1, now = 1.1 gives c = 0.3.
    f->anchor[i] = (now - u * t) + u * f->anchor[i];
  }
  f->mark = tree.values;
}

void skip_chain_factors(ChainFactors* f, const DecisionTree& tree) {
  if (f == nullptr) return;
  check_traced(*f, tree);
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    if (tree.values[i] == f->mark[i]) continue;
    // The slope is left alone, and `skipped` collects the same factor so slopes_with_skipped can
    // apply it later.
    const double r = change_ratio(tree.values[i], f->mark[i]);
    f->anchor[i] *= r;
    f->skipped[i] *= r;
  }
  f->mark = tree.values;
}

void scale_chain_factors(ChainFactors* f, double x) {
  if (f == nullptr) return;
  // No trace check: before the trace starts both vectors are empty and nothing changes.
  for (double& s : f->slope) s *= x;
  for (double& a : f->anchor) a *= x;
}

std::vector<double> slopes_with_skipped(std::span<const double> slope,
                                        std::span<const double> skipped) {
  // Two empty spans pass and give an empty result.
  VARNOLT_CHECK(skipped.size() == slope.size(), "chain factors: skipped factors not traced");
  std::vector<double> out(slope.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = slope[i] * skipped[i];
  return out;
}

}  // namespace varnolt
