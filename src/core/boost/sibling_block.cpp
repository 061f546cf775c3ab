// sibling_block.cpp: the multipliers of a round's trees and the rebuilt margins.
#include "boost/sibling_block.hpp"

#include <algorithm>
#include <cmath>

#include "leaf/newton_refit.hpp"
#include "platform/failure.hpp"
#include "tree/coded_row.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Bit row % 64 of word row / 64, the layout in_sample_bitset writes.
bool in_bits(std::span<const uint64_t> bits, std::size_t row) {
  return ((bits[row >> 6] >> (row & 63)) & 1) != 0;
}

// The class weight of a binary row as the objective applies it: 1 unless a positive finite
// weight is given for its class.
double binary_class_weight(const VarnoltModel& model, double label) {
  // Fewer than two class weights means no class weighting; a label above 0.5 is class 1.
  if (model.class_weights.size() < 2) return 1.0;
  const double w = model.class_weights[label > 0.5 ? 1 : 0];
  return std::isfinite(w) && w > 0.0 ? w : 1.0;
}

}  // namespace

bool sibling_snapshot_due(const VarnoltModel& model, uint64_t round_trees) {
  // The negated tests make a NaN sibling_block_correction or dart_rate turn the snapshot off.
  if (!(model.sibling_block_correction > 0.0) || !(model.dart_rate <= 0.0) || round_trees < 2) {
    return false;
  }
  return model.task == "binary" || (model.task == "regression" && model.huber_delta <= 0.0);
}

std::optional<std::vector<double>> solve_partial_pivoting(std::vector<double>& a,
                                                          std::vector<double>& b, std::size_t n) {
  VARNOLT_CHECK(a.size() == n * n && b.size() == n, "elimination: sizes do not match");
  for (std::size_t c = 0; c < n; ++c) {
    // The pivot is the largest |a| at or below the diagonal in column c; the strict > keeps the
    // first of equal candidates.
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
    }
    const double p = a[pivot * n + c];
    // A tiny or non-finite pivot means a near-singular system; a and b are left partly eliminated.
    if (!std::isfinite(p) || std::fabs(p) <= 1e-18) return std::nullopt;
    if (pivot != c) {
      for (std::size_t k = 0; k < n; ++k) std::swap(a[c * n + k], a[pivot * n + k]);
      std::swap(b[c], b[pivot]);
    }
    for (std::size_t r = c + 1; r < n; ++r) {
      const double m = a[r * n + c] / p;
      if (m == 0.0) continue;
      for (std::size_t k = c; k < n; ++k) a[r * n + k] -= m * a[c * n + k];
      b[r] -= m * b[c];
    }
  }
  std::vector<double> v(n);
  // Back-substitution from the last row; the c-- > 0 form stops at 0 without wrapping, and n 0
  // gives an empty vector.
  for (std::size_t c = n; c-- > 0;) {
    double s = b[c];
    for (std::size_t k = c + 1; k < n; ++k) s -= a[c * n + k] * v[k];
    v[c] = s / a[c * n + c];
    if (!std::isfinite(v[c])) return std::nullopt;
  }
  return v;
}

bool correct_sibling_block(VarnoltModel& model, const BinnedData& binned,
                           const SiblingSnapshot& snapshot, const SiblingInputs& in) {
  const std::size_t n = in.margins.size();
  // Every early return here leaves the model and margins untouched.
  if (!snapshot.taken || in.first_tree > model.trees.size()) return false;
  const std::size_t blocks = model.trees.size() - in.first_tree;
  if (blocks < 2 || snapshot.margins.size() != n) return false;
  // With out-of-bag state, each added tree needs its own in-sample entry.
  if (in.oob != nullptr && snapshot.in_sample.size() != blocks) return false;
  VARNOLT_CHECK(in.y.size() >= n && binned.n_rows == n, "sibling block: labels or rows short");

  // Each tree's step on every training row (learning rate x its weight x its value).
  std::vector<double> out(blocks * n);
  std::vector<double> weight(blocks);
  for (std::size_t j = 0; j < blocks; ++j) {
    const std::size_t t = in.first_tree + j;
    weight[j] = t < model.dart_tree_weights.size() ? model.dart_tree_weights[t] : 1.0;
    const double step = model.learning_rate * weight[j];
    for (std::size_t i = 0; i < n; ++i) {
      // out is laid out by tree: out[j * n + i] is tree j's step on row i.
      out[j * n + i] = step * leaf_value(model.trees[t], binned, i);
    }
  }
  // Normal equations of one Newton step in the multipliers, averaged over the rows.
  const bool binary = model.task == "binary";
  std::vector<double> a(blocks * blocks, 0.0);
  std::vector<double> b(blocks, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double resid = 0.0;
    double curv = 1.0;
    if (binary) {
      // The margin is clamped to [-50, 50] before the sigmoid, and at 50 p is set to exactly 1.
      const double m0 = std::clamp(snapshot.margins[i], -50.0, 50.0);
      const double p = m0 >= 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-m0));
      const double c = binary_class_weight(model, in.y[i]);
      resid = c * (in.y[i] - p);
      // resid is the class-weighted negative gradient and curv the curvature floored at 1e-16, so
      // a saturated row still adds a positive term.
      curv = c * std::max(p * (1.0 - p), 1e-16);
    } else {
      // Regression uses squared loss: curvature 1 and residual y minus the start margin.
      resid = in.y[i] - snapshot.margins[i];
    }
    for (std::size_t j = 0; j < blocks; ++j) {
      const double oj = out[j * n + i];
      b[j] += resid * oj;
      // Solving a v = b is one Newton step from v = 0 for margins m0 + sum of v_j x out_j, so v
      // holds absolute multipliers, not changes.
      for (std::size_t k = 0; k < blocks; ++k) a[j * blocks + k] += curv * oj * out[k * n + i];
    }
  }
  // max(n, 1) avoids dividing by zero for an empty row set.
  const double rows = static_cast<double>(std::max<std::size_t>(n, 1));
  for (double& x : a) x /= rows;
  for (double& x : b) x /= rows;
  // Ridge toward 1: the same term on the diagonal and on every right-hand side.
  double trace = 0.0;
  for (std::size_t j = 0; j < blocks; ++j) trace += a[j * blocks + j];
  const double t = trace / static_cast<double>(blocks);
  if (!std::isfinite(t) || t <= 1e-18) return false;
  // Adding ridge to the diagonal and to each b_j adds (ridge / 2) |v - 1|^2 to the objective,
  // pulling v toward 1; a mean diagonal of 2 gives ridge 0.3.
  const double ridge = 1e-12 + 0.15 * t;
  for (std::size_t j = 0; j < blocks; ++j) {
    a[j * blocks + j] += ridge;
    b[j] += ridge;
  }
  const std::optional<std::vector<double>> v = solve_partial_pivoting(a, b, blocks);
  if (!v) return false;
  const double s = std::clamp(model.sibling_block_correction, 0.0, 1.0);
  std::vector<double> mult(blocks);
  bool moves = false;
  for (std::size_t j = 0; j < blocks; ++j) {
    // Each multiplier is clamped to [0, 2.5] and moved only s of the way from 1: v 3 with s 0.5
    // gives 1 + 0.5 x 1.5 = 1.75.
    mult[j] = 1.0 + s * (std::min(std::max((*v)[j], 0.0), 2.5) - 1.0);
    if (std::fabs(mult[j] - 1.0) > 1e-4) moves = true;
  }
  // If every multiplier is within 1e-4 of 1, nothing is changed and false is returned.
  if (!moves) return false;

  // 1. Training margins from the snapshot.
  for (std::size_t i = 0; i < n; ++i) {
    // Margins are rebuilt from the snapshot rather than adjusted, so they equal the start margins
    // plus the scaled steps.
    double m = snapshot.margins[i];
    for (std::size_t j = 0; j < blocks; ++j) m += mult[j] * out[j * n + i];
    in.margins[i] = m;
  }
  // 2. Evaluation margins from their snapshot.
  if (in.eval != nullptr && !in.eval_margins.empty() &&
      snapshot.eval_margins.size() == in.eval_margins.size()) {
    const EvalSet& ev = *in.eval;
    const std::size_t n_eval = static_cast<std::size_t>(ev.n_rows);
    const bool with_lookup = !ev.lookup_codes.empty();
    for (std::size_t i = 0; i < n_eval && i < in.eval_margins.size(); ++i) {
      // Eval rows are read column-major; lookup codes, when present, go beside the bins.
      const CodedRow row = column_major_row(ev.bins, n_eval, i);
      const CodedRow lookup = with_lookup ? column_major_row(ev.lookup_codes, n_eval, i) : row;
      double m = snapshot.eval_margins[i];
      for (std::size_t j = 0; j < blocks; ++j) {
        // v' x learning rate x weight x value, multiplied from the left.
        m += mult[j] * model.learning_rate * weight[j] *
             tree_value_bin_rows(model.trees[in.first_tree + j], row,
                                 with_lookup ? &lookup : nullptr);
      }
      in.eval_margins[i] = m;
    }
  }
  // 3. Out-of-bag sums (and every row's all-tree sums) hold the re-weighted outputs.
  if (in.oob != nullptr) {
    // Trees without an in-sample record are skipped for every out-of-bag sum.
    for (std::size_t j = 0; j < blocks; ++j) {
      if (!snapshot.in_sample[j]) continue;
      const std::span<const uint64_t> bits(*snapshot.in_sample[j]);
      VARNOLT_CHECK(bits.size() * 64 >= n, "sibling block: in-sample bits short");
      VARNOLT_CHECK(in.oob->all_sum.size() >= n && in.oob->all_sum_sq.size() >= n,
                    "sibling block: out-of-bag buffers short");
      for (std::size_t i = 0; i < n; ++i) {
        const double o = out[j * n + i];
        // Adding (mult - 1) o turns the stored o into mult x o, and (mult^2 - 1) o^2 turns o^2
        // into (mult o)^2; sum and sum_sq change only for rows outside the tree's sample.
        in.oob->all_sum[i] += (mult[j] - 1.0) * o;
        in.oob->all_sum_sq[i] += (mult[j] * mult[j] - 1.0) * (o * o);
        if (in_bits(bits, i)) continue;
        in.oob->sum[i] += (mult[j] - 1.0) * o;
        in.oob->sum_sq[i] += (mult[j] * mult[j] - 1.0) * (o * o);
      }
    }
  }
  // 4. The trees themselves; their DART weights stay.
  for (std::size_t j = 0; j < blocks; ++j) scale_tree(model.trees[in.first_tree + j], mult[j]);
  return true;
}

}  // namespace varnolt
