// coupled_leaves.cpp: node sums along each row's path and the per-node coupled solve.
#include "multiclass/coupled_leaves.hpp"

#include <algorithm>
#include <cmath>

#include "leaf/dense_solver.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/failure.hpp"
#include "tree/routing.hpp"

namespace varnolt {

// Solves a x = -grad through the checked SPD solver; when the solve gives back anything but K
// values, the step falls to all zeros. The step is then centred and, if asked, capped by its
// Newton decrement.
std::vector<double> coupled_newton_step(std::vector<double> a, std::span<const double> grad,
                                        double decrement_cap) {
  const std::size_t kk = grad.size();
  std::vector<double> b(kk);
  for (std::size_t k = 0; k < kk; ++k) b[k] = -grad[k];
  std::vector<double> x = solve_spd_checked(kk, a, b);
  if (x.size() != kk) x.assign(kk, 0.0);
  double sum = 0.0;
  for (const double v : x) sum += v;
  const double mean = sum / static_cast<double>(kk);
  // Centring makes the K values sum to zero. Adding one constant to every class leaves softmax
  // probabilities unchanged, so the removed mean moves nothing.
  for (double& v : x) v -= mean;
  // A cap of 0 means none, as in the per-tree cap: a fixed cap on the summed gradients would
  // shrink a node's step as 1 / sqrt(rows), so that more data learned less.
  if (!(decrement_cap > 0.0)) return x;
  double dec = 0.0;
  // dec = -grad·x is the Newton decrement squared. With a cap d = 1 and dec = 4, q = 1 / 2 halves
  // every value, so the capped decrement equals d.
  for (std::size_t k = 0; k < kk; ++k) dec -= grad[k] * x[k];
  const double d = decrement_cap;
  if (std::isfinite(dec) && dec > d * d) {
    const double q = d / std::sqrt(dec);
    for (double& v : x) v *= q;
  }
  return x;
}

// Ridge added to a node's Hessian diagonal: lambda (1 + 1 / sqrt(count)), with count taken as at
// least 1. For lambda = 1 and count = 4 that is 1.5. It is floored at 1e-6 times the mean row
// weight, or at 1e-6 when that mean is not finite or not positive, as with count 0.
double coupled_ridge(double lambda, double count, double weight_sum) {
  const double reg = lambda / std::sqrt(std::max(count, 1.0)) + lambda;
  const double mean_weight = weight_sum / count;
  const double scale = std::isfinite(mean_weight) && mean_weight > 0.0 ? mean_weight : 1.0;
  const double floor = 1e-6 * scale;
  return reg >= floor ? reg : floor;
}

// Keeps a parent only for a child index above its parent's, so the upward walk in
// solve_coupled_multiclass_leaves strictly decreases and ends. The root and any node with no such
// parent hold kNoFeature.
std::vector<uint32_t> node_parents(const DecisionTree& tree) {
  const std::size_t n_nodes = tree.split_features.size();
  std::vector<uint32_t> parent(n_nodes, kNoFeature);
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (tree.split_features[v] == kLeafFeature) continue;
    for (const uint32_t c : {tree.left_children[v], tree.right_children[v]}) {
      if (c < n_nodes && c > v) parent[c] = static_cast<uint32_t>(v);
    }
  }
  return parent;
}

CoupledLeafSolution solve_coupled_multiclass_leaves(const VarnoltModel& model,
                                                    const DecisionTree& tree,
                                                    const BinnedData& binned,
                                                    std::span<const double> labels,
                                                    std::span<const double> probs,
                                                    std::span<const uint32_t> rows, uint64_t K,
                                                    double a) {
  const std::size_t kk = static_cast<std::size_t>(K);
  const std::size_t n_nodes = tree.values.size();
  VARNOLT_CHECK(kk >= 1 && labels.size() >= binned.n_rows && probs.size() >= binned.n_rows * kk &&
                    tree.split_features.size() == n_nodes,
                "solve_coupled_multiclass_leaves: inputs do not match the rows and classes");
  CoupledLeafSolution out;
  out.node_values.assign(n_nodes * kk, 0.0);
  out.node_counts.assign(n_nodes, 0);
  std::vector<double> grad(n_nodes * kk, 0.0);
  std::vector<double> hess(n_nodes * kk * kk, 0.0);
  std::vector<double> weight_sum(n_nodes, 0.0);
  const std::vector<uint32_t> parent = node_parents(tree);
  const bool smooth = a > 0.0;
  const double off_target = smooth ? a / static_cast<double>(kk) : 0.0;
  // Class weights apply only when there is exactly one per class; a label outside 0..K-1 weighs
  // 1.0.
  const bool weighted = model.class_weights.size() == kk;
  std::vector<double> rg(kk);
  std::vector<double> rh(kk * kk);
  for (const uint32_t i : rows) {
    VARNOLT_CHECK(i < binned.n_rows, "solve_coupled_multiclass_leaves: row beyond the matrix");
    const uint64_t y = class_of_label(labels[i]);
    const double w = weighted && y < kk ? model.class_weights[y] : 1.0;
    const double* p = probs.data() + static_cast<std::size_t>(i) * kk;
    for (std::size_t k = 0; k < kk; ++k) {
      const double hit = y == k ? 1.0 : 0.0;
      // Label smoothing: with a = 0.1 and K = 4, the true class targets 0.925 and each other class
      // 0.025.
      const double t = smooth ? (1.0 - a) * hit + off_target : hit;
      rg[k] = (p[k] - t) * w;
      for (std::size_t l = 0; l < kk; ++l) {
        // Softmax Hessian per row: p_k (1 - p_k) on the diagonal and -p_k p_l off it, scaled by
        // the row weight.
        rh[k * kk + l] = k == l ? w * p[k] * (1.0 - p[k]) : w * (-p[k] * p[l]);
      }
    }
    // A row's gradient, Hessian, count and weight go into its leaf and every ancestor up to the
    // root. So each node, inner ones too, holds the sums over all rows that pass through it.
    for (uint32_t v = leaf_index(tree, binned, i); v != kNoFeature; v = parent[v]) {
      out.node_counts[v] += 1;
      weight_sum[v] += w;
      for (std::size_t k = 0; k < kk; ++k) grad[v * kk + k] += rg[k];
      double* hv = hess.data() + v * kk * kk;
      for (std::size_t e = 0; e < kk * kk; ++e) hv[e] += rh[e];
    }
  }
  const double lambda = model.lambda_reg;
  for (std::size_t v = 0; v < n_nodes; ++v) {
    const uint32_t count = out.node_counts[v];
    // A node no row reaches keeps zero values and count 0.
    if (count == 0) continue;
    const double reg = coupled_ridge(lambda, static_cast<double>(count), weight_sum[v]);
    std::vector<double> a_mat(hess.begin() + static_cast<std::ptrdiff_t>(v * kk * kk),
                              hess.begin() + static_cast<std::ptrdiff_t>((v + 1) * kk * kk));
    for (std::size_t k = 0; k < kk; ++k) a_mat[k * kk + k] += reg;
    const std::vector<double> x = coupled_newton_step(
        std::move(a_mat), std::span<const double>(grad).subspan(v * kk, kk),
        model.newton_decrement_cap);
    std::copy(x.begin(), x.end(), out.node_values.begin() + static_cast<std::ptrdiff_t>(v * kk));
  }
  return out;
}

}  // namespace varnolt
