// margin_step_bound.cpp: the Newton step bound at the model's margins, node by node.
#include "leaf/margin_step_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "leaf/leaf_scaling.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Per node: the derivative sums, and for leaves with outputs of their own the sums along them
// (slope sum o g, curvature sum h o^2).
struct NodeSums {
  std::vector<double> g, h, og, hoo;
  void reset(std::size_t n) {
    g.assign(n, 0.0);
    h.assign(n, 0.0);
    og.assign(n, 0.0);
    hoo.assign(n, 0.0);
  }
};

}  // namespace

bool bound_steps_at_margins(DecisionTree& tree, const BinnedData& binned,
                            const MarginStepRows& in, double step, bool log_link) {
  const std::size_t n_nodes = tree.split_features.size();
  const std::size_t n_items =
      in.every_row && in.rows.empty() ? static_cast<std::size_t>(binned.n_rows) : in.rows.size();
  if (n_nodes == 0 || n_items == 0 || !(step > 0.0) || !std::isfinite(step)) return false;
  VARNOLT_CHECK(tree.values.size() >= n_nodes && tree.left_children.size() >= n_nodes &&
                    tree.right_children.size() >= n_nodes,
                "bound_steps_at_margins: per-node arrays shorter than the node count");
  const bool pairs = !in.partner.empty();
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  VARNOLT_CHECK(in.grad.size() >= n_rows && in.hess.size() >= n_rows &&
                    (!pairs || in.partner.size() >= n_rows),
                "bound_steps_at_margins: derivatives or partners shorter than the rows");
  VARNOLT_CHECK(std::all_of(in.rows.begin(), in.rows.end(), [&](uint32_t r) { return r < n_rows; }),
                "bound_steps_at_margins: row beyond the training rows");
  VARNOLT_CHECK(std::all_of(in.partner.begin(), in.partner.end(),
                            [&](uint32_t r) { return r < n_rows; }),
                "bound_steps_at_margins: partner beyond the training rows");
  const bool known_leaves = in.row_leaf.size() == n_rows;
  const bool any_terms = has_extra_terms(tree);
  const auto own_outputs = [&](uint32_t leaf) {
    return any_terms || (leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf].has_value());
  };

  // Under pairs a row's term enters the nodes on the path from its leaf up to the one it shares
  // with its partner's, and the partner's path the other way: parents and depths walk them.
  std::vector<uint32_t> parent, depth;
  if (pairs) {
    parent.assign(n_nodes, 0);
    depth.assign(n_nodes, 0);
    for (std::size_t j = 0; j < n_nodes; ++j) {
      if (is_leaf_node(tree, j)) continue;
      const uint32_t l = tree.left_children[j], r = tree.right_children[j];
      VARNOLT_CHECK(l < n_nodes && r < n_nodes && l > j && r > j,
                    "bound_steps_at_margins: a child before its parent");
      parent[l] = parent[r] = static_cast<uint32_t>(j);
      depth[l] = depth[r] = depth[j] + 1;
    }
  }
  const auto leaf_of = [&](uint32_t r) {
    const int32_t known = known_leaves ? in.row_leaf[r] : -1;
    if (known >= 0 && static_cast<std::size_t>(known) < n_nodes && is_leaf_node(tree, known)) {
      return static_cast<uint32_t>(known);
    }
    const uint32_t leaf = leaf_index(tree, binned, r);
    VARNOLT_CHECK(leaf < n_nodes, "bound_steps_at_margins: leaf beyond the node arrays");
    return leaf;
  };

  constexpr std::size_t kChunk = 16384;
  std::vector<NodeSums> chunks(chunk_count(n_items, kChunk));
  for_each_chunk(n_items, kChunk, [&](std::size_t begin, std::size_t end, std::size_t k) {
    NodeSums& c = chunks[k];
    c.reset(n_nodes);
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t r = in.rows.empty() ? static_cast<uint32_t>(i) : in.rows[i];
      const double g = in.grad[r], h = in.hess[r];
      const uint32_t leaf = leaf_of(r);
      if (pairs) {
        uint32_t a = leaf, b = leaf_of(in.partner[r]);
        while (a != b) {
          if (depth[a] >= depth[b]) {
            c.g[a] += g;
            c.h[a] += h;
            a = parent[a];
          } else {
            c.g[b] -= g;
            c.h[b] += h;
            b = parent[b];
          }
        }
      } else {
        c.g[leaf] += g;
        c.h[leaf] += h;
      }
      if (own_outputs(leaf)) {
        const double o = training_leaf_value(tree, binned, r, leaf);
        c.og[leaf] += o * g;
        c.hoo[leaf] += h * o * o;
      }
    }
  });
  NodeSums sums;
  sums.reset(n_nodes);
  for (const NodeSums& c : chunks) {
    for (std::size_t j = 0; j < n_nodes; ++j) {
      sums.g[j] += c.g[j];
      sums.h[j] += c.h[j];
      sums.og[j] += c.og[j];
      sums.hoo[j] += c.hoo[j];
    }
  }
  // Children carry higher ids than their parents; under pairs the paths summed them already.
  for (std::size_t j = n_nodes; !pairs && j-- > 0;) {
    if (is_leaf_node(tree, j)) continue;
    const uint32_t l = tree.left_children[j], r = tree.right_children[j];
    VARNOLT_CHECK(l < n_nodes && r < n_nodes && l > j && r > j,
                  "bound_steps_at_margins: a child before its parent");
    sums.g[j] = sums.g[l] + sums.g[r];
    sums.h[j] = sums.h[l] + sums.h[r];
  }

  bool changed = false;
  for (std::size_t j = 0; j < n_nodes; ++j) {
    double f = 1.0;
    if (is_leaf_node(tree, j) && own_outputs(static_cast<uint32_t>(j))) {
      // Along the leaf's own outputs o, the rows' loss at c x step x o is lowest near
      // c* = -sum(o g) / (step sum(h o^2)).
      if (!(sums.hoo[j] > 0.0)) continue;
      const double c = -sums.og[j] / (step * sums.hoo[j]);
      if (!std::isfinite(c)) continue;
      f = c <= 0.0 ? 0.0 : (c < 1.0 ? c : 1.0);
    } else {
      const double v = tree.values[j];
      if (!(sums.h[j] > 0.0) || !std::isfinite(sums.g[j]) || v == 0.0) continue;
      const double newton = -sums.g[j] / sums.h[j];
      // No labels left (newton <= -1): every step down approaches the optimum at -infinity.
      const double optimum = !log_link        ? newton
                             : newton > -1.0 ? std::log1p(newton)
                                             : -std::numeric_limits<double>::infinity();
      const double move = step * v;
      if (std::isnan(optimum) || !std::isfinite(move)) continue;
      if (optimum == 0.0 || (move > 0.0) != (optimum > 0.0)) {
        f = 0.0;
      } else if (std::fabs(move) > std::fabs(optimum)) {
        f = optimum / move;
      }
    }
    if (f != 1.0) {
      scale_node(tree, j, f, true);
      changed = true;
    }
  }
  return changed;
}

}  // namespace varnolt
