// newton_refit.cpp: Newton leaf refit and whole-tree scaling.
#include "leaf/newton_refit.hpp"

#include <algorithm>
#include <cmath>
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

void newton_refit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                         double prior, double l1, bool log_link,
                         std::span<const int32_t> row_leaf) {
  const std::size_t n_nodes = tree.split_features.size();
  if (n_nodes == 0) return;
  VARNOLT_CHECK(tree.values.size() >= n_nodes && tree.node_h_sum.size() >= n_nodes &&
                    tree.node_count.size() >= n_nodes,
                "newton_refit_leaves: per-node arrays shorter than the node count");
  if (!rows.empty()) {
    const uint32_t max_row = *std::max_element(rows.begin(), rows.end());
    VARNOLT_CHECK(max_row < g.size() && max_row < h.size(),
                  "newton_refit_leaves: row beyond the gradient or hessian list");
  }
  std::vector<double> gsum(n_nodes, 0.0);
  std::vector<double> hsum(n_nodes, 0.0);
  std::vector<uint32_t> count(n_nodes, 0);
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
    gsum[leaf] += g[r];
    hsum[leaf] += h[r];
    count[leaf] += 1;
  }
  for (std::size_t i = 0; i < n_nodes; ++i) {
    if (tree.split_features[i] != kLeafFeature || !(hsum[i] > 0.0)) continue;
    const double t = l1 > 0.0 ? soft_threshold(gsum[i], l1) : gsum[i];
    tree.node_h_sum[i] = hsum[i];
    tree.node_count[i] = count[i];
    const double n = static_cast<double>(count[i]);
    // Fewer than 10 rows weigh the L2 term up by 10 / n: small leaves are pulled harder to 0.
    const double lam = std::max(10.0 / n, 1.0) * lambda;
    double w = safe_newton_value(t, hsum[i] + lam);
    if (log_link) w = poisson_leaf_optimum(t, hsum[i], lam, w);
    if (prior > 0.0) {
      const double a = n / (prior + n);
      tree.values[i] = a * w + (1.0 - a) * tree.values[i];
    } else {
      tree.values[i] = w;
    }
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
  // Chunk sums added in chunk order: the thread count never shows in the mean.
  constexpr std::size_t kChunk = 4096;
  const auto chunk_sum = [&](std::size_t b, std::size_t e) {
    double s = 0.0;
    for (std::size_t r = b; r < e; ++r) s += leaf_value(tree, binned, r);
    return s;
  };
  double total = 0.0;
  if (n <= kChunk) {
    total = chunk_sum(0, n);
  } else {
    std::vector<double> parts(chunk_count(n, kChunk));
    for_each_chunk(n, kChunk,
                   [&](std::size_t b, std::size_t e, std::size_t k) { parts[k] = chunk_sum(b, e); });
    for (const double p : parts) total += p;
  }
  const double mean = total / static_cast<double>(n);
  if (!std::isfinite(mean) || mean == 0.0) return 0.0;
  shift_tree(tree, -mean);
  return -mean;
}

}  // namespace varnolt
