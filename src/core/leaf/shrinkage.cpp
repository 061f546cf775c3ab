// shrinkage.cpp: leaf shrinkage steps of the leaf post-processing chains.
#include "leaf/shrinkage.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "leaf/leaf_scaling.hpp"
#include "leaf/newton_refit.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/sort.hpp"
#include "tree/routing.hpp"

namespace varnolt {

namespace {

constexpr uint32_t kNoParent = 0xFFFFFFFF;

void check_rows(std::span<const uint32_t> rows, std::size_t n, const char* what) {
  if (rows.empty()) return;
  const uint32_t max_row = *std::max_element(rows.begin(), rows.end());
  VARNOLT_CHECK(max_row < n, what);
}

bool has_nonzero_terms(DecisionTree& tree, std::size_t i) {
  bool any = false;
  for_each_extra_term(tree, i, [&any](double& v) { any = any || v != 0.0; });
  return any;
}

uint32_t checked_leaf(const DecisionTree& tree, const BinnedData& binned, std::size_t row) {
  const uint32_t leaf = leaf_index(tree, binned, row);
  VARNOLT_CHECK(leaf < tree.values.size(), "leaf shrinkage: leaf beyond the node arrays");
  return leaf;
}

// Per-leaf gradient and hessian sums of the listed rows, in row order.
void leaf_sums(const DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
               std::span<const double> h, std::span<const uint32_t> rows,
               std::vector<double>& gs, std::vector<double>& hs) {
  gs.assign(tree.values.size(), 0.0);
  hs.assign(tree.values.size(), 0.0);
  for (const uint32_t r : rows) {
    const uint32_t leaf = checked_leaf(tree, binned, r);
    gs[leaf] += g[r];
    hs[leaf] += h[r];
  }
}

// Newton value of a node, 0 without hessian (or with a denominator that is not positive).
inline double node_newton(double gsum, double hsum, double lambda) {
  return hsum > 0.0 ? safe_newton_value(gsum, hsum + lambda) : 0.0;
}

void stein_leaves_mode(DecisionTree& tree, const std::vector<double>& gs,
                       const std::vector<double>& hs, double lambda, double noise) {
  std::size_t k = 0;
  double a = 0.0, b = 0.0, q = 0.0;
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    if (!is_leaf_node(tree, i) || !(hs[i] > 0.0)) continue;
    const double hp = hs[i] + lambda;
    ++k;
    a += gs[i];
    b += hp;
    q += gs[i] * gs[i] / hp;
  }
  if (k < 4) return;
  b = std::max(b, 1e-12);
  const double w = std::max(q - a * a / b, 0.0);
  const double f =
      std::max(0.0, 1.0 - static_cast<double>(k - 3) * noise / std::max(w, 1e-12));
  if (!(f < 1.0)) return;
  const double pooled = -a / b;
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    if (!is_leaf_node(tree, i) || !(hs[i] > 0.0)) continue;
    tree.values[i] = tree.values[i] * f + pooled * (1.0 - f);
  }
}

void stein_levels_mode(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                       std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                       double noise) {
  const std::size_t n = tree.values.size();
  // Depths and parents from the root; nodes the root does not reach keep depth 0 and no parent.
  std::vector<std::size_t> depth(n, 0);
  std::vector<uint32_t> parent(n, kNoParent);
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    if (is_leaf_node(tree, i)) continue;
    for (const uint32_t c : {tree.left_children[i], tree.right_children[i]}) {
      // Children always have larger ids than their parent; anything else is not followed.
      if (c <= i || c >= n || parent[c] != kNoParent) continue;
      parent[c] = i;
      depth[c] = depth[i] + 1;
      stack.push_back(c);
    }
  }
  // Every node on a row's path gains the row's gradient and hessian; walking up from the leaf adds
  // to each node in row order, exactly as routing down from the root would.
  std::vector<double> gs(n, 0.0), hs(n, 0.0);
  for (const uint32_t r : rows) {
    for (uint32_t i = checked_leaf(tree, binned, r); i != kNoParent; i = parent[i]) {
      gs[i] += g[r];
      hs[i] += h[r];
    }
  }
  std::vector<double> newton(n);
  for (std::size_t i = 0; i < n; ++i) newton[i] = node_newton(gs[i], hs[i], lambda);
  const std::size_t max_depth = *std::max_element(depth.begin(), depth.end());

  // Group levels 1.. so that each group holds at least 6 nodes with hessian (or reaches the
  // deepest level); one James-Stein factor per group.
  std::vector<double> level_factor(max_depth + 1, 1.0);
  std::size_t level = 1;
  while (level <= max_depth) {
    const std::size_t first = level;
    std::size_t counted = 0;
    double sum2 = 0.0;
    while (level <= max_depth && (level == first || counted < 6)) {
      for (std::size_t i = 0; i < n; ++i) {
        if (depth[i] != level || parent[i] == kNoParent || !(hs[i] > 0.0)) continue;
        const double d = newton[i] - newton[parent[i]];
        sum2 += d * d * (hs[i] + lambda);
        ++counted;
      }
      ++level;
    }
    double factor = 1.0;
    if (counted >= 3) {
      factor = std::max(
          0.0, 1.0 - static_cast<double>(counted - 2) * noise / std::max(sum2, 1e-12));
    }
    for (std::size_t l = first; l < level; ++l) level_factor[l] = factor;
  }

  std::vector<uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  stable_sort_by(order, [&](uint32_t x, uint32_t y) { return depth[x] < depth[y]; });
  std::vector<double> pooled(newton);
  for (const uint32_t i : order) {
    if (parent[i] == kNoParent) continue;  // the root (and unreached nodes) keep N
    pooled[i] = pooled[parent[i]] + (newton[i] - newton[parent[i]]) * level_factor[depth[i]];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (is_leaf_node(tree, i) && hs[i] > 0.0) tree.values[i] = pooled[i];
  }
}

}  // namespace

void count_shrink_leaves(DecisionTree& tree, double c, bool with_terms) {
  if (!(c > 0.0) || tree.values.empty()) return;
  const std::size_t n = std::min(tree.values.size(), tree.node_count.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_leaf_node(tree, i) || tree.node_count[i] == 0) continue;
    const double cnt = static_cast<double>(tree.node_count[i]);
    const double f = cnt / (c + cnt);
    if (f >= 0.999999) continue;
    if (with_terms) {
      scale_node(tree, i, f, true);
    } else {
      tree.values[i] *= f;
    }
  }
}

void hierarchical_shrink(DecisionTree& tree, uint32_t node, double parent_value, double c,
                         double unit) {
  struct Visit {
    uint32_t node;
    double parent_value;
  };
  const std::size_t n_values = tree.values.size();
  std::vector<Visit> stack{{node, parent_value}};
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    const uint32_t i = v.node;
    if (i >= n_values) continue;
    const double b = v.parent_value;
    const double n = i < tree.node_count.size() ? static_cast<double>(tree.node_count[i]) : 0.0;
    double hsum = i < tree.node_h_sum.size() ? tree.node_h_sum[i] : 0.0;
    hsum = std::isnan(hsum) ? 0.0 : std::max(hsum, 0.0);
    const double t = tree.values[i];
    double u = 1.0;
    if (i != 0) {
      if (n > 0.0) {
        const double s = std::sqrt(std::max(hsum, n / 4.0) * ((t - b) * (t - b) / unit));
        u = n / (c / (nan_min(s, 12.0) + 1.0) + n);
      } else {
        u = 0.0;
      }
    }
    const double shrunk = i == 0 ? t : b + (t - b) * u;
    tree.values[i] = shrunk;
    if (!is_leaf_node(tree, i)) {
      // Pre-order with the left subtree first: push right, then left.
      stack.push_back({tree.right_children[i], shrunk});
      stack.push_back({tree.left_children[i], shrunk});
      continue;
    }
    if (i < tree.cat_lookups.size() && tree.cat_lookups[i]) {
      CatLookup& lookup = *tree.cat_lookups[i];
      for (double& x : lookup.bin_values) x = (x - t) * u + shrunk;
      lookup.default_value = shrunk + (lookup.default_value - t) * u;
    }
    for_each_extra_term(tree, i, [u](double& x) { x *= u; });
  }
}

void shrink_leaf_variance(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                          std::span<const uint32_t> rows, double power) {
  if (!(power > 0.0) || tree.values.empty()) return;
  check_rows(rows, g.size(), "shrink_leaf_variance: row beyond the gradient list");
  const std::size_t n = tree.values.size();
  std::vector<double> s(n, 0.0), q(n, 0.0);
  std::vector<uint64_t> cnt(n, 0);
  for (const uint32_t r : rows) {
    const uint32_t leaf = checked_leaf(tree, binned, r);
    s[leaf] += g[r];
    q[leaf] += g[r] * g[r];
    cnt[leaf] += 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (cnt[i] < 2) continue;
    const double k = static_cast<double>(cnt[i]);
    const double mean = s[i] / k;
    const double m2 = mean * mean;
    const double v = std::max(q[i] / k - m2, 0.0);
    const double d = v / k + m2;
    const double ratio = d > 1e-30 ? std::min(1.0, m2 / d) : 1.0;
    tree.values[i] *= std::pow(ratio, power);
  }
}

void stein_shrink_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                         bool clamp_noise, bool by_levels) {
  if (rows.empty() || tree.values.empty()) return;
  if (by_levels && tree.values.size() < 4) return;
  check_rows(rows, std::min(g.size(), h.size()),
             "stein_shrink_leaves: row beyond the gradient or hessian list");
  std::vector<double> gs, hs;
  leaf_sums(tree, binned, g, h, rows, gs, hs);
  // Noise: residual variance of the gradients around each leaf's Newton fit, per unit hessian.
  double e2 = 0.0, hall = 0.0;
  for (const uint32_t r : rows) {
    const uint32_t leaf = checked_leaf(tree, binned, r);
    hall += h[r];
    if (!(hs[leaf] > 0.0)) continue;
    const double e = g[r] - gs[leaf] / hs[leaf] * h[r];
    e2 += e * e;
  }
  double noise = e2 / std::max(hall, 1e-12);
  noise = clamp_noise ? std::min(std::max(noise, 0.02), 2.0) : std::max(noise, 1e-12);
  if (by_levels) {
    stein_levels_mode(tree, binned, g, h, rows, lambda, noise);
  } else {
    stein_leaves_mode(tree, gs, hs, lambda, noise);
  }
}

void add_leaf_eb_values(LeafEbSums& sums, const DecisionTree& tree) {
  for (const double v : tree.values) {
    if (!std::isfinite(v)) continue;
    ++sums.count;
    sums.sum += v;
    sums.sum_sq += v * v;
  }
  ++sums.trees;
}

double leaf_eb_factor(const LeafEbSums& sums, double leaf_eb_scale, double unit) {
  if (sums.count < 4) return 1.0;
  const double k = static_cast<double>(sums.count);
  const double mean = sums.sum / k;
  const double tau2 = std::max(sums.sum_sq / k - mean * mean, 0.0) * leaf_eb_scale;
  return tau2 < 1e-12 * unit ? 0.1 : tau2 / (unit + tau2);
}

void leaf_eb_shrink_refit(const VarnoltModel& model, std::size_t t, const LeafEbSums& sums,
                          DecisionTree& tree, double unit) {
  if (!model.leaf_eb || t < model.leaf_eb_min_trees) return;
  const double b = leaf_eb_factor(sums, model.leaf_eb_scale, unit);
  for (std::size_t j = 0; j < tree.values.size() && j < tree.split_features.size(); ++j) {
    if (tree.split_features[j] == kLeafFeature) tree.values[j] *= b;
  }
}

void leaf_eb_shrink(const VarnoltModel& model, DecisionTree& tree, LeafEbSums& sums,
                    double unit) {
  if (!model.leaf_eb || model.trees.size() < model.leaf_eb_min_trees) return;
  if (sums.trees > model.trees.size()) sums = LeafEbSums{};
  while (sums.trees < model.trees.size()) add_leaf_eb_values(sums, model.trees[sums.trees]);
  const double b = leaf_eb_factor(sums, model.leaf_eb_scale, unit);
  if (std::fabs(b - 1.0) >= 1e-9) scale_tree(tree, b);
}

namespace {

// The slope a block of k ramp slots puts on feature f (0 when none of its slots reads f).
double ramp_slope_on(const uint32_t* features, const double* slopes, std::size_t k, uint32_t f) {
  double sum = 0.0;
  for (std::size_t j = 0; j < k; ++j) sum += features[j] == f ? slopes[j] : 0.0;
  return sum;
}

// Each slope of two sibling blocks moves toward the sibling's slope on the same feature: a slot's
// slope is per code of its own feature, so blending slot by slot carried a slope across features
// (a binary column's slope of -0.67 per code, blended onto a 255-code column, stepped rows down
// by up to 7 in the log). Blocks without a feature list blend slot by slot. `old` is scratch.
void blend_ramp_blocks(DecisionTree& tree, std::size_t l, std::size_t r, double t,
                       std::vector<double>& old) {
  const std::size_t k = tree.ramp_k;
  double* left = tree.ramp_slopes.data() + l * k;
  double* right = tree.ramp_slopes.data() + r * k;
  old.assign(left, left + k);
  old.insert(old.end(), right, right + k);
  const double* was_left = old.data();
  const double* was_right = old.data() + k;
  const bool keyed = (std::max(l, r) + 1) * k <= tree.ramp_features.size();
  for (std::size_t j = 0; j < k; ++j) {
    double to_left = was_right[j], to_right = was_left[j];
    if (keyed) {
      const uint32_t* fl = tree.ramp_features.data() + l * k;
      const uint32_t* fr = tree.ramp_features.data() + r * k;
      to_left = fl[j] == kNoFeature ? was_left[j] : ramp_slope_on(fr, was_right, k, fl[j]);
      to_right = fr[j] == kNoFeature ? was_right[j] : ramp_slope_on(fl, was_left, k, fr[j]);
    }
    left[j] = was_left[j] + (to_left - was_left[j]) * t;
    right[j] = was_right[j] + (to_right - was_right[j]) * t;
  }
}

bool same_leaf_pair(const DecisionTree& tree, std::size_t l, std::size_t r) {
  const auto& f = tree.leaf_pair_features;
  if (2 * std::max(l, r) + 1 >= f.size()) return true;
  return f[2 * l] == f[2 * r] && f[2 * l + 1] == f[2 * r + 1];
}

}  // namespace

void smooth_sibling_leaves(double s, DecisionTree& tree) {
  if (!(s > 0.0) || tree.values.empty()) return;
  const double t = s / 2.0;
  const std::size_t n = tree.values.size();
  const auto blend = [t](double& left, double& right) {
    const double l = left, r = right;
    left = l + (r - l) * t;
    right = r + (l - r) * t;
  };
  const auto block_inside = [](std::size_t node, std::size_t width, std::size_t len) {
    return width > 0 && (node + 1) * width <= len;
  };
  std::vector<double> scratch;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_leaf_node(tree, i)) continue;
    const std::size_t l = tree.left_children[i];
    const std::size_t r = tree.right_children[i];
    if (l >= n || r >= n || !is_leaf_node(tree, l) || !is_leaf_node(tree, r)) continue;
    blend(tree.values[l], tree.values[r]);
    const std::size_t k = tree.ramp_k;
    auto& ramp = tree.ramp_slopes;
    if (block_inside(l, k, ramp.size()) && block_inside(r, k, ramp.size())) {
      blend_ramp_blocks(tree, l, r, t, scratch);
    }
    if (l < tree.leaf_pair_slopes.size() && r < tree.leaf_pair_slopes.size()) {
      if (same_leaf_pair(tree, l, r)) {
        blend(tree.leaf_pair_slopes[l], tree.leaf_pair_slopes[r]);
      } else {
        // The sibling's output has no term in this leaf's pair.
        tree.leaf_pair_slopes[l] *= 1.0 - t;
        tree.leaf_pair_slopes[r] *= 1.0 - t;
      }
    }
    const std::size_t q = tree.quad_n_interactions;
    auto& quad = tree.quad_slopes;
    if (block_inside(l, q, quad.size()) && block_inside(r, q, quad.size())) {
      for (std::size_t j = 0; j < q; ++j) blend(quad[l * q + j], quad[r * q + j]);
    }
  }
}

void scale_by_sign_confidence(const VarnoltModel& model, DecisionTree& tree,
                              const BinnedData& binned, std::span<const double> g,
                              uint64_t n_rows) {
  const double gamma = model.sign_confidence_gamma;
  if (!(gamma > 0.0) || model.task != "binary" || tree.values.empty()) return;
  VARNOLT_CHECK(n_rows <= g.size(), "scale_by_sign_confidence: fewer gradients than rows");
  const std::size_t n = tree.values.size();
  std::vector<int64_t> count(n, 0), net(n, 0);
  for (uint64_t i = 0; i < n_rows; ++i) {
    const uint32_t leaf = checked_leaf(tree, binned, i);
    count[leaf] += 1;
    if (g[i] > 0.0) net[leaf] += 1;
    if (g[i] < 0.0) net[leaf] -= 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A leaf with slopes answers each row with a value of its own, as a lookup leaf does: the
    // balance of the signs in it says how well one value fits its rows, not how well its line
    // does. A leaf expert's ramp at the root of a balanced sample would be scaled to 0 (and every
    // such tree with it), so these leaves, like the lookups, keep what they fitted.
    if (count[i] == 0 || has_nonzero_terms(tree, i)) continue;
    double base = static_cast<double>(std::llabs(net[i])) / static_cast<double>(count[i]);
    if (gamma != 1.0) base = std::pow(base, gamma);
    scale_node(tree, i, base, false);
  }
}

void cap_newton_decrement(double lambda, double cap, DecisionTree& tree) {
  if (!(cap > 0.0) || tree.values.empty() || tree.node_h_sum.empty()) return;
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    const double hsum = i < tree.node_h_sum.size() ? tree.node_h_sum[i] : 0.0;
    if (!(hsum + lambda > 1e-12)) continue;
    const double limit = cap / std::sqrt(hsum + lambda);
    const double mag = std::fabs(tree.values[i]);
    if (limit > 0.0 && mag > limit) scale_node(tree, i, limit / mag, true);
  }
}

double lr_decay_factor(uint64_t round, uint64_t n_rounds, double lr_decay) {
  if (n_rounds < 2 || !(lr_decay < 1.0)) return 1.0;
  return 1.0 - (1.0 - lr_decay) * static_cast<double>(round) / static_cast<double>(n_rounds - 1);
}

double class_lr_decay_factor(uint64_t round, uint64_t n_rounds, double lr_decay) {
  if (n_rounds < 2 || !(lr_decay < 1.0)) return 1.0;
  return 1.0 - static_cast<double>(round) * (1.0 - lr_decay) / static_cast<double>(n_rounds - 1);
}

void clamp_max_delta_step(DecisionTree& tree, double max_delta_step) {
  if (!(max_delta_step > 0.0)) return;
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    double& v = tree.values[i];
    const double clamped = clamp_nan_pass(v, -max_delta_step, max_delta_step);
    // A leaf model's value is its output where the codes its terms read are 0, fitted together
    // with slopes that carry the rest: codes run to the bin count, so a value of 10 beside a
    // slope of -0.05 may answer its rows near 0. Clamping the value alone moves every row of the
    // leaf by what was cut off it, away from what the leaf fitted (Poisson fits of leaf models at
    // large label scales climbed by that round after round). The terms keep the value's share.
    if (!std::isnan(v) && clamped != v && has_nonzero_terms(tree, i)) {
      const double kept = clamped / v;
      for_each_extra_term(tree, i, [kept](double& slope) { slope *= kept; });
    }
    v = clamped;
  }
}

}  // namespace varnolt
