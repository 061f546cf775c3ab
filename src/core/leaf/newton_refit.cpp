// newton_refit.cpp: Newton leaf refit and whole-tree scaling.
#include "leaf/newton_refit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "leaf/leaf_scaling.hpp"
#include "platform/failure.hpp"
#include "split/split_gain.hpp"
#include "platform/pool.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {

double poisson_leaf_optimum(double t, double h, double lam, double newton) {
  if (!(newton > 0.0) || !(t < 0.0) || !(h > 0.0)) return newton;
  lam = std::fmax(lam, 0.0);
  // Newton from log((H - t) / H), where the function is lam v >= 0, right of the root: on this
  // convex, increasing function it falls to the root without crossing it.
  double v = std::log1p(-t / h);
  for (int it = 0; it < 100; ++it) {
    const double e = h * std::exp(v);
    const double next = v - (e - h + t + lam * v) / (e + lam);
    if (!(next < v)) break;  // at the root, to rounding
    v = next;
  }
  return std::fmin(std::fmax(v, 0.0), newton);
}

namespace {

// Gradient sum, hessian sum and row count of every listed row's leaf, by node (split nodes 0).
struct NodeSums {
  std::vector<double> g;
  std::vector<double> h;
  std::vector<uint32_t> count;
};

NodeSums leaf_sums(const DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                   std::span<const double> h, std::span<const uint32_t> rows,
                   std::span<const int32_t> row_leaf) {
  const std::size_t n_nodes = tree.split_features.size();
  VARNOLT_CHECK(tree.values.size() >= n_nodes && tree.node_h_sum.size() >= n_nodes &&
                    tree.node_count.size() >= n_nodes,
                "newton_refit_leaves: per-node arrays shorter than the node count");
  if (!rows.empty()) {
    const uint32_t max_row = *std::max_element(rows.begin(), rows.end());
    VARNOLT_CHECK(max_row < g.size() && max_row < h.size(),
                  "newton_refit_leaves: row beyond the gradient or hessian list");
  }
  NodeSums s{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
             std::vector<uint32_t>(n_nodes, 0)};
  // Leaf ids may be found in row chunks; the sums stay serial in row order, so the thread count
  // cannot change a bit.
  std::vector<uint32_t> leaves(rows.size());
  if (row_leaf.size() == binned.n_rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      VARNOLT_CHECK(rows[i] < row_leaf.size(), "newton_refit_leaves: row beyond the leaf record");
      const int32_t known = row_leaf[rows[i]];
      leaves[i] = known < 0 ? leaf_index(tree, binned, rows[i]) : static_cast<uint32_t>(known);
    }
  } else {
    training_leaf_ids(tree, binned, rows, leaves);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint32_t leaf = leaves[i];
    VARNOLT_CHECK(leaf < n_nodes, "newton_refit_leaves: leaf beyond the node arrays");
    const uint32_t r = rows[i];
    s.g[leaf] += g[r];
    s.h[leaf] += h[r];
    s.count[leaf] += 1;
  }
  return s;
}

// The refit's value of a node with gradient sum t0, hessian sum H > 0 and n rows.
double refit_value(double t0, double H, uint32_t count, double lambda, double l1, bool log_link) {
  const double t = l1 > 0.0 ? soft_threshold(t0, l1) : t0;
  const double n = static_cast<double>(count);
  // Fewer than 10 rows weigh the L2 term up by 10 / n: small leaves are pulled harder to 0.
  const double lam = std::max(10.0 / n, 1.0) * lambda;
  double w = safe_newton_value(t, H + lam);
  if (log_link) w = poisson_leaf_optimum(t, H, lam, w);
  return w;
}

void refit_leaves_from(DecisionTree& tree, const NodeSums& s, double lambda, double prior,
                       double l1, bool log_link) {
  for (std::size_t i = 0; i < s.g.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature || !(s.h[i] > 0.0)) continue;
    tree.node_h_sum[i] = s.h[i];
    tree.node_count[i] = s.count[i];
    const double w = refit_value(s.g[i], s.h[i], s.count[i], lambda, l1, log_link);
    if (prior > 0.0) {
      const double n = static_cast<double>(s.count[i]);
      const double a = n / (prior + n);
      tree.values[i] = a * w + (1.0 - a) * tree.values[i];
    } else {
      tree.values[i] = w;
    }
  }
}

}  // namespace

void newton_refit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                         double prior, double l1, bool log_link,
                         std::span<const int32_t> row_leaf) {
  if (tree.split_features.empty()) return;
  refit_leaves_from(tree, leaf_sums(tree, binned, g, h, rows, row_leaf), lambda, prior, l1,
                    log_link);
}

void newton_refit_nodes(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                        std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                        double l1, std::span<const int32_t> row_leaf) {
  const std::size_t n_nodes = tree.split_features.size();
  if (n_nodes == 0) return;
  NodeSums s = leaf_sums(tree, binned, g, h, rows, row_leaf);
  refit_leaves_from(tree, s, lambda, 0.0, l1, false);
  // Pre-order from the root; in reverse, every split node comes after both its children.
  std::vector<uint32_t> order;
  order.reserve(n_nodes);
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    VARNOLT_CHECK(i < n_nodes && order.size() < n_nodes, "newton_refit_nodes: broken tree");
    order.push_back(i);
    if (is_leaf_node(tree, i)) continue;
    stack.push_back(tree.right_children[i]);
    stack.push_back(tree.left_children[i]);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const uint32_t i = *it;
    if (is_leaf_node(tree, i)) continue;
    const uint32_t l = tree.left_children[i], r = tree.right_children[i];
    s.g[i] = s.g[l] + s.g[r];
    s.h[i] = s.h[l] + s.h[r];
    s.count[i] = s.count[l] + s.count[r];
  }
  // Parents first: a node the rows bring no hessian to (a leaf only zero-weight rows reach) has
  // no value of its own on this scale and answers as its parent (the root as 0).
  std::vector<double> parent_value(n_nodes, 0.0);
  for (const uint32_t i : order) {
    const bool leaf = is_leaf_node(tree, i);
    if (s.h[i] > 0.0) {
      if (!leaf) {
        tree.values[i] = refit_value(s.g[i], s.h[i], s.count[i], lambda, l1, false);
        tree.node_h_sum[i] = s.h[i];
        tree.node_count[i] = s.count[i];
      }
    } else {
      tree.values[i] = parent_value[i];
    }
    if (leaf) continue;
    parent_value[tree.left_children[i]] = tree.values[i];
    parent_value[tree.right_children[i]] = tree.values[i];
  }
}

void scale_tree(DecisionTree& tree, double x) {
  for (double& v : tree.values) v *= x;
  for (double& v : tree.ramp_slopes) v *= x;
  for (double& v : tree.leaf_pair_slopes) v *= x;
  for (double& v : tree.quad_slopes) v *= x;
  for (auto& lookup : tree.cat_lookups) {
    if (!lookup) continue;
    for (double& v : lookup->bin_values) v *= x;
    lookup->default_value *= x;
  }
}

void shift_tree(DecisionTree& tree, double c) {
  for (double& v : tree.values) v += c;
  for (auto& lookup : tree.cat_lookups) {
    if (!lookup) continue;
    for (double& v : lookup->bin_values) v += c;
    lookup->default_value += c;
  }
}

double center_rank_tree(const std::string& task, DecisionTree& tree, const BinnedData& binned,
                        std::size_t n) {
  if (task != "rank" || n == 0 || tree.values.empty()) return 0.0;
  VARNOLT_CHECK(n <= binned.n_rows, "center_rank_tree: more rows than the binned matrix holds");
  // Chunk sums added in chunk order: the thread count never shows in the mean. The smallest and
  // largest output come along for a tree that gives every row the same one.
  struct Part {
    double sum = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
  };
  constexpr std::size_t kChunk = 4096;
  const auto chunk_part = [&](std::size_t b, std::size_t e) {
    Part p;
    for (std::size_t r = b; r < e; ++r) {
      const double v = leaf_value(tree, binned, r);
      p.sum += v;
      p.lo = std::fmin(p.lo, v);
      p.hi = std::fmax(p.hi, v);
    }
    return p;
  };
  Part all;
  if (n <= kChunk) {
    all = chunk_part(0, n);
  } else {
    std::vector<Part> parts(chunk_count(n, kChunk));
    for_each_chunk(n, kChunk, [&](std::size_t b, std::size_t e, std::size_t k) {
      parts[k] = chunk_part(b, e);
    });
    for (const Part& p : parts) {
      all.sum += p.sum;
      all.lo = std::fmin(all.lo, p.lo);
      all.hi = std::fmax(all.hi, p.hi);
    }
  }
  double mean = all.sum / static_cast<double>(n);
  if (!std::isfinite(mean)) return 0.0;
  // A tree that gives every row one output moves no pair: its mean is that output, not the
  // rounding of n copies of it divided by n, so the tree adds exactly nothing. A residue of the
  // order of 1e-17 would move the evaluation log-loss by rounding every round once the fit has
  // settled, and each such move that happens to be downwards starts early stopping's count anew.
  if (all.lo == all.hi) mean = all.lo;
  if (mean == 0.0) return 0.0;
  shift_tree(tree, -mean);
  return -mean;
}

}  // namespace varnolt
