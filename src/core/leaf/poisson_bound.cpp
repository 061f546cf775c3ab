// poisson_bound.cpp: the log link's step bound on a node and on a whole tree.
#include "leaf/poisson_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "leaf/leaf_scaling.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// The root of an increasing function f on [lo, hi], where f(lo) <= 0 <= f(hi): Newton steps from
// `hi` while they stay inside the bracket and at least halve the step before the last, halving
// the bracket otherwise. On a sum of exponentials far from its root a Newton step shrinks by
// about 1 / (the largest exponent's rate) a time; the halvings bound the count by the precision.
template <class F, class D>
double bracketed_root(double lo, double hi, F&& f, D&& slope) {
  double x = hi;
  double step_before = hi - lo;
  double step = step_before;
  for (int it = 0; it < 300; ++it) {
    const double fx = f(x);
    if (fx == 0.0) return x;
    if (fx > 0.0) {
      hi = x;
    } else {
      lo = x;
    }
    const double dx = fx / slope(x);
    const double next = x - dx;
    const bool newton = next > lo && next < hi && std::fabs(2.0 * dx) <= std::fabs(step_before);
    step_before = step;
    step = newton ? dx : 0.5 * (hi - lo);
    const double to = newton ? next : lo + 0.5 * (hi - lo);
    if (to == x) break;  // at the root, to rounding
    x = to;
  }
  return x;
}

}  // namespace

double poisson_step_bound(double t, double h, double lam, double step, double value,
                          bool foreign) {
  // Rows below their optimum taken further down, by a value of other sums.
  if (foreign && value < 0.0 && t < 0.0 && std::isfinite(t) && h > 0.0 && std::isfinite(h)) {
    return 0.0;
  }
  if (!(h > 0.0) || !(step > 0.0) || !std::isfinite(step) || !std::isfinite(t) ||
      !std::isfinite(h)) {
    return value;
  }
  lam = nan_max(lam, 0.0);
  // The slope of the rows' loss along a common move x; increasing in x.
  const auto slope_at = [&](double x) { return h * std::exp(x) - (h - t) + lam * x; };
  const auto curvature = [&](double x) { return h * std::exp(x) + lam; };
  const double move = step * value;
  // Up (the rows below their labels, t < 0): past the root where the slope at the move is above
  // 0. Down: past it where the slope is below 0. A move the other way stays.
  // The root lies between 0 and the move, and never beyond the unregularised root
  // log((H - t) / H) (downward with no labels left, beyond -(H + |H - t|) / lam): no move, however
  // long, costs the search more than a few steps.
  if (value > 0.0) {
    // Rows at or above their optimum: a step up only carries them further past it.
    if (!(t < 0.0)) return 0.0;
    if (!(slope_at(move) > 0.0)) return value;
    const double hi = nan_min(move, std::log1p(-t / h));
    return bracketed_root(0.0, hi, slope_at, curvature) / step;
  }
  if (value < 0.0 && t > 0.0 && slope_at(move) < 0.0) {
    const double labels = h - t;
    const double lo = labels > 0.0 ? std::log(labels / h) : -(h - labels) / lam;
    return bracketed_root(nan_max(move, lo), 0.0, slope_at, curvature) / step;
  }
  return value;
}

bool poisson_steps_within_log1p(const DecisionTree& tree, double step, double share) {
  if (has_extra_terms(tree) || tree_has_lookups(tree)) return false;
  for (const double v : tree.values) {
    if (!poisson_step_within_log1p(v, step, share)) return false;
  }
  return true;
}

namespace {

// One row of a leaf whose rows take outputs of their own: its output and derivatives.
struct OutputRow {
  uint32_t leaf;
  double output;
  double g;
  double h;
};

struct ChunkSums {
  std::vector<double> g;
  std::vector<double> h;
  std::vector<OutputRow> own_outputs;
};

// What a leaf's step may do besides land its rows on their lowest loss along its outputs.
enum class WrongWay : uint8_t {
  kStepUp,    // no step that raises the loss from the start and moves some row up
  kAnyStep,   // no step that raises the loss from the start (values of conditioned gradients)
  kKeep,      // such a step stays (values of other rows, judged on the rows they move)
};

// The factor c in (0, 1) at which the leaf's rows, moved by c x step x their outputs, have the
// lowest loss, when the full step passes it; 0 when the step raises that loss from the start and
// `wrong` forbids it; 1 otherwise.
double leaf_output_factor(std::span<const OutputRow> rows, double lam, double step,
                          WrongWay wrong) {
  double sh = 0.0, sho2 = 0.0, slope0 = 0.0, highest = -std::numeric_limits<double>::infinity();
  for (const OutputRow& r : rows) {
    if (!(r.h > 0.0)) continue;
    sh += r.h;
    sho2 += r.h * r.output * r.output;
    slope0 += r.output * r.g;
    highest = nan_max(highest, r.output);
  }
  if (!(sh > 0.0)) return 1.0;
  if (!(slope0 < 0.0)) {
    const bool moves = wrong == WrongWay::kAnyStep ? sho2 > 0.0 : highest > 0.0;
    return slope0 >= 0.0 && moves && wrong != WrongWay::kKeep ? 0.0 : 1.0;
  }
  const double reg = nan_max(lam, 0.0) * step * (sho2 / sh);
  // A row of no hessian (a row of weight 0) has no loss to judge the step by: its 0 times an
  // exponential past the float range would make the slope NaN, and a NaN slope kept the step (a
  // held step of 1,680 from 8 below took the weighted rows to 1e243 times their labels).
  const auto slope_at = [&](double c) {
    double s = reg * c;
    for (const OutputRow& r : rows) {
      if (!(r.h > 0.0)) continue;
      s += r.output * (r.h * std::exp(c * step * r.output) - r.h + r.g);
    }
    return s;
  };
  const auto curvature = [&](double c) {
    double s = reg;
    for (const OutputRow& r : rows) {
      if (!(r.h > 0.0)) continue;
      s += step * r.h * r.output * r.output * std::exp(c * step * r.output);
    }
    return s;
  };
  if (!(slope_at(1.0) > 0.0)) return 1.0;
  return bracketed_root(0.0, 1.0, slope_at, curvature);
}

}  // namespace

bool bound_poisson_tree(DecisionTree& tree, const BinnedData& binned, const PoissonBoundRows& in,
                        double lam, double step, bool newton_values, double share) {
  const std::size_t n_nodes = tree.split_features.size();
  if (n_nodes == 0 || !(step > 0.0) || !std::isfinite(step)) return false;
  // A conditioned value, or one judged on rows it does not stand for, is held at the optimum
  // itself (with a round's 1/k undone), not its step.
  const bool foreign = in.conditioned && !in.moved_only;
  const double held_step = share > 0.0 && std::isfinite(share) ? share : 1.0;
  if (in.conditioned || in.moved_only) {
    step = held_step;
    newton_values = false;
  }
  const WrongWay wrong = in.moved_only ? WrongWay::kKeep
                         : foreign     ? WrongWay::kAnyStep
                                       : WrongWay::kStepUp;
  VARNOLT_CHECK(tree.values.size() >= n_nodes && tree.left_children.size() >= n_nodes &&
                    tree.right_children.size() >= n_nodes,
                "bound_poisson_tree: per-node arrays shorter than the node count");
  const bool plain = !in.grad.empty();
  const std::size_t n_items =
      in.every_row && in.rows.empty() ? static_cast<std::size_t>(binned.n_rows) : in.rows.size();
  const auto row_at = [&](std::size_t i) {
    return in.rows.empty() ? static_cast<uint32_t>(i) : in.rows[i];
  };
  if (n_items == 0) return false;
  {
    uint32_t max_row = 0;
    for (std::size_t i = 0; i < in.rows.size(); ++i) max_row = std::max(max_row, in.rows[i]);
    if (in.rows.empty()) max_row = static_cast<uint32_t>(n_items - 1);
    if (plain) {
      VARNOLT_CHECK(max_row < in.grad.size() && max_row < in.hess.size(),
                    "bound_poisson_tree: row beyond the gradients");
    } else {
      VARNOLT_CHECK(max_row < in.y.size() && max_row < in.margins.size() &&
                        (!in.sample_weight || max_row < in.sample_weight->size()),
                    "bound_poisson_tree: row beyond the labels, margins or weights");
    }
  }
  const bool known_leaves = in.row_leaf.size() == binned.n_rows;
  const bool any_terms = has_extra_terms(tree);
  const auto own_outputs = [&](uint32_t leaf) {
    return any_terms || (leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf].has_value());
  };

  // 1. Per leaf, the sums of the rows' derivatives (and the rows of leaves with outputs of their
  // own), in chunks fixed by the row count, merged in chunk order.
  constexpr std::size_t kChunk = 16384;
  std::vector<ChunkSums> chunks(chunk_count(n_items, kChunk));
  for_each_chunk(n_items, kChunk, [&](std::size_t begin, std::size_t end, std::size_t k) {
    ChunkSums& c = chunks[k];
    c.g.assign(n_nodes, 0.0);
    c.h.assign(n_nodes, 0.0);
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t r = row_at(i);
      const int32_t known = known_leaves ? in.row_leaf[r] : -1;
      const uint32_t leaf = known >= 0 ? static_cast<uint32_t>(known) : leaf_index(tree, binned, r);
      VARNOLT_CHECK(leaf < n_nodes, "bound_poisson_tree: leaf beyond the node arrays");
      double g, h;
      if (plain) {
        g = in.grad[r];
        h = in.hess[r];
      } else {
        const double mu = nan_min(std::exp(in.margins[r]), kPoissonMeanCap);
        const double w = in.sample_weight ? row_weight((*in.sample_weight)[r]) : 1.0;
        g = (mu - in.y[r]) * w;
        h = nan_max(mu, kHessianFloor) * w;
      }
      c.g[leaf] += g;
      c.h[leaf] += h;
      if (own_outputs(leaf)) {
        c.own_outputs.push_back({leaf, training_leaf_value(tree, binned, r, leaf), g, h});
      }
    }
  });
  std::vector<double> gs(n_nodes, 0.0), hs(n_nodes, 0.0);
  std::vector<std::vector<OutputRow>> leaf_rows(n_nodes);
  for (const ChunkSums& c : chunks) {
    for (std::size_t j = 0; j < n_nodes; ++j) {
      gs[j] += c.g[j];
      hs[j] += c.h[j];
    }
    for (const OutputRow& r : c.own_outputs) leaf_rows[r.leaf].push_back(r);
  }

  // 2. Split nodes from their subtrees: children carry higher ids than their parents.
  for (std::size_t j = n_nodes; j-- > 0;) {
    if (is_leaf_node(tree, j)) continue;
    const uint32_t l = tree.left_children[j], r = tree.right_children[j];
    VARNOLT_CHECK(l < n_nodes && r < n_nodes && l > j && r > j,
                  "bound_poisson_tree: a child before its parent");
    gs[j] = gs[l] + gs[r];
    hs[j] = hs[l] + hs[r];
  }

  // 3. The bound, node by node.
  const double own_output_step = in.hold_own_outputs ? held_step : step;
  bool changed = false;
  for (std::size_t j = 0; j < n_nodes; ++j) {
    if (!(hs[j] > 0.0)) continue;
    if (is_leaf_node(tree, j) && own_outputs(static_cast<uint32_t>(j))) {
      const double c = leaf_output_factor(leaf_rows[j], lam, own_output_step, wrong);
      if (c != 1.0) {
        scale_node(tree, j, c, true);
        changed = true;
      }
      continue;
    }
    if (in.own_outputs_only) continue;
    if (newton_values && poisson_step_within_log1p(tree.values[j], step, share)) continue;
    const double value = tree.values[j];
    // Judged on rows it does not stand for, a value pointing away from their optimum stays.
    if (in.moved_only && (value > 0.0 ? !(gs[j] < 0.0) : !(gs[j] > 0.0))) continue;
    const double v = poisson_step_bound(gs[j], hs[j], lam, step, value, foreign);
    if (v != tree.values[j]) {
      tree.values[j] = v;
      changed = true;
    }
  }
  return changed;
}

}  // namespace varnolt
