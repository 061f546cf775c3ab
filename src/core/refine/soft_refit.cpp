// soft_refit.cpp: the soft-routing leaf refit, the ensemble's evaluation loss and the bin widths.
#include "refine/soft_refit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "leaf/monotone_order.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

constexpr std::size_t kParallelRows = 4096;
constexpr std::size_t kChunkRows = 1024;
constexpr std::size_t kRouteBlockRows = 65536;  // bounds the routed lists held at once

// The (node, weight) lists of consecutive rows: row i's entries end at ends[i].
struct RoutedRows {
  std::vector<std::pair<uint32_t, double>> entries;
  std::vector<std::size_t> ends;
};

using SoftValue = double (*)(const DecisionTree&, const BinnedData&, std::span<const double>,
                             double, std::span<const double>, double);

// out[r] = soft value of row r (`value`: the whole value, or its held share); every row writes its
// own slot, so the chunking never shows.
void soft_outputs(const DecisionTree& tree, const BinnedData& binned,
                  std::span<const double> rows, std::size_t n_cols, double bandwidth,
                  std::span<const double> widths, double floor, std::span<double> out,
                  SoftValue value = soft_tree_value) {
  const auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      out[r] = value(tree, binned, rows.subspan(r * n_cols, n_cols), bandwidth, widths, floor);
    }
  };
  if (out.size() < kParallelRows) {
    body(0, out.size());
  } else {
    for_each_chunk(out.size(), kChunkRows, [&](std::size_t b, std::size_t e, std::size_t) { body(b, e); });
  }
}

double tree_factor(const VarnoltModel& model, std::size_t t) {
  return tree_weight(model, t) * model.learning_rate;
}

uint32_t rounded_count(double w) {
  const double r = std::round(w);  // halves away from zero
  return r >= 4294967295.0 ? 0xFFFFFFFFu : saturating_cast<uint32_t>(r);
}

}  // namespace

std::vector<double> mean_bin_widths(const std::vector<std::vector<double>>& bin_edges,
                                    std::size_t n) {
  std::vector<double> widths(n, 1.0);
  for (std::size_t f = 0; f < n && f < bin_edges.size(); ++f) {
    const std::vector<double>& e = bin_edges[f];
    if (e.size() < 2) continue;
    const double range = e.back() - e.front();
    if (range > 0.0) widths[f] = range / static_cast<double>(e.size());
  }
  return widths;
}

void soft_leaf_refit(VarnoltModel& model, const BinnedData& binned, std::span<const double> y,
                     std::size_t n, std::span<const double> rows, std::size_t n_cols,
                     std::optional<std::span<const double>> sample_weight,
                     std::optional<std::span<const double>> start, double bandwidth,
                     std::span<const double> widths) {
  if (!(bandwidth > 0.0)) return;
  VARNOLT_CHECK(y.size() >= n && rows.size() >= n * n_cols,
                "soft_leaf_refit: labels or rows shorter than n");
  VARNOLT_CHECK((!sample_weight || sample_weight->size() >= n) && (!start || start->size() >= n),
                "soft_leaf_refit: weights or start scores shorter than n");
  const double floor = soft_share_floor(model);
  const std::size_t n_trees = model.trees.size();
  const std::vector<double> weights = row_weights(sample_weight, n);
  std::vector<double> margins(n, model.base_score);
  if (start) std::copy_n(start->begin(), n, margins.begin());
  std::vector<double> outputs(n_trees * n);
  for (std::size_t t = 0; t < n_trees; ++t) {
    const std::span<double> o(outputs.data() + t * n, n);
    soft_outputs(model.trees[t], binned, rows, n_cols, bandwidth, widths, floor, o);
    const double u = tree_factor(model, t);
    for (std::size_t r = 0; r < n; ++r) margins[r] += u * o[r];
  }
  std::vector<double> g(n), h(n);
  std::vector<double> held, held_margins;
  std::vector<double> gs, hs, ws;
  std::vector<RoutedRows> routed;
  const uint64_t passes = model.soft_leaf_passes > 1 ? model.soft_leaf_passes : 1;
  const std::span<const double> labels = y.first(n);
  // The refit never reads a feature no tree splits: where no tree reads a constrained one, the
  // hold has nothing to keep (margin nodes read a margin that depends on none).
  const bool constrained = trees_read_constrained(model.trees, model.monotone_constraints);
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (std::size_t t = 0; t < n_trees; ++t) {
      DecisionTree& tree = model.trees[t];
      const std::span<double> o(outputs.data() + t * n, n);
      const double u = tree_factor(model, t);
      for (std::size_t r = 0; r < n; ++r) margins[r] -= u * o[r];
      // Only the leaf values are refitted: a lookup leaf's table and the other leaves' terms stay
      // in the margins the values are fitted against, as they stay in the tree's output.
      const bool holds = tree_has_leaf_excess(tree);
      if (holds) {
        held.resize(n);
        held_margins.resize(n);
        soft_outputs(tree, binned, rows, n_cols, bandwidth, widths, floor, held,
                     soft_tree_held_value);
        for (std::size_t r = 0; r < n; ++r) held_margins[r] = margins[r] + u * held[r];
      }
      compute_gradients(model, labels, holds ? held_margins : margins, g, h);
      if (!weights.empty()) apply_sample_weights(g, h, weights);
      const std::size_t n_nodes = tree.split_features.size();
      gs.assign(n_nodes, 0.0);
      hs.assign(n_nodes, 0.0);
      ws.assign(n_nodes, 0.0);
      // Routing is the costly part and every row routes alone, so blocks of rows are routed in
      // parallel; the sums then take the rows in ascending order on this thread.
      for (std::size_t begin = 0; begin < n; begin += kRouteBlockRows) {
        const std::size_t end = std::min(n, begin + kRouteBlockRows);
        const std::size_t n_chunks = chunk_count(end - begin, kChunkRows);
        routed.resize(n_chunks);
        for_each_chunk(end - begin, kChunkRows, [&](std::size_t b, std::size_t e, std::size_t k) {
          RoutedRows& out = routed[k];
          out.entries.clear();
          out.ends.clear();
          std::vector<std::pair<uint32_t, double>> one;
          for (std::size_t r = begin + b; r < begin + e; ++r) {
            soft_route_leaves(tree, binned, rows.subspan(r * n_cols, n_cols), bandwidth, widths,
                              one, floor);
            out.entries.insert(out.entries.end(), one.begin(), one.end());
            out.ends.push_back(out.entries.size());
          }
        });
        std::size_t r = begin;
        for (std::size_t k = 0; k < n_chunks; ++k) {
          std::size_t at = 0;
          for (const std::size_t stop : routed[k].ends) {
            for (; at < stop; ++at) {
              const auto [m, w] = routed[k].entries[at];
              gs[m] += g[r] * w;
              hs[m] += h[r] * w;
              // A row of weight 0 is no row of the leaf: its share must not ease the leaf's L2.
              if (weights.empty() || weights[r] > 0.0) ws[m] += w;
            }
            ++r;
          }
        }
      }
      const double l1 = model.l1_reg;
      for (std::size_t m = 0; m < n_nodes; ++m) {
        if (tree.split_features[m] != kLeafFeature || !(hs[m] > 0.0)) continue;
        if (m < tree.cat_lookups.size() && tree.cat_lookups[m].has_value()) continue;
        const double nm = nan_max(ws[m], 1e-9);
        const double lambda = nan_max(10.0 / nm, 1.0) * model.lambda_reg;
        double gm = gs[m];
        if (l1 > 0.0) gm = gm > l1 ? gm - l1 : (gm < -l1 ? gm + l1 : 0.0);
        tree.values[m] = -gm / (hs[m] + lambda);
        if (m < tree.node_h_sum.size()) tree.node_h_sum[m] = hs[m];
        if (m < tree.node_count.size()) tree.node_count[m] = rounded_count(nm);
      }
      if (constrained) hold_monotone_order(tree, binned, model.monotone_constraints);
      soft_outputs(tree, binned, rows, n_cols, bandwidth, widths, floor, o);
      for (std::size_t r = 0; r < n; ++r) margins[r] += u * o[r];
    }
  }
}

double ensemble_eval_loss(const VarnoltModel& model, const BinnedData& binned, const EvalSet* eval,
                          std::optional<std::span<const double>> eval_start, double bandwidth,
                          std::size_t n_cols, std::span<const double> widths) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (eval == nullptr || eval->n_rows == 0 || eval->x.size() != eval->n_rows * n_cols) return kInf;
  if (eval->y.size() < eval->n_rows) return kInf;
  const std::size_t n = eval->n_rows;
  std::vector<double> margins(n, model.base_score);
  if (eval_start && eval_start->size() == n) std::copy_n(eval_start->begin(), n, margins.begin());
  const std::span<const double> rows = eval->x;
  std::vector<double> values(n);
  const double floor = soft_share_floor(model);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const DecisionTree& tree = model.trees[t];
    if (bandwidth > 0.0) {
      soft_outputs(tree, binned, rows, n_cols, bandwidth, widths, floor, values);
    } else {
      for (std::size_t r = 0; r < n; ++r) {
        values[r] = tree_value_raw(tree, binned, rows.subspan(r * n_cols, n_cols));
      }
    }
    const double u = tree_factor(model, t);
    for (std::size_t r = 0; r < n; ++r) margins[r] += u * values[r];
  }
  return validation_loss(model, eval->y, margins, n);
}

}  // namespace varnolt
