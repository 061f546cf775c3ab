// split_leaves.cpp: one extra level on a finished tree.
#include "leaf/split_leaves.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "grow/unseen_sides.hpp"
#include "leaf/monotone_order.hpp"
#include "leaf/newton_refit.hpp"
#include "platform/failure.hpp"
#include "split/best_split.hpp"
#include "split/node_histogram.hpp"
#include "split/split_candidate.hpp"
#include "tree/coded_row.hpp"

namespace varnolt {
namespace {

// Appends one leaf with the entries every fresh leaf starts with. The categorical-pair arrays
// grow only when they hold one entry per node (a tree without pair splits may keep them empty).
void append_leaf(DecisionTree& t, std::size_t n_nodes) {
  t.split_features.push_back(kLeafFeature);
  t.split_bins.push_back(0);
  t.values.push_back(0.0);
  t.left_children.push_back(0);
  t.right_children.push_back(0);
  t.missing_goes_left.push_back(true);
  t.is_oblique_split.push_back(false);
  t.is_cat_split.push_back(false);
  t.cat_left_masks.emplace_back();
  t.oblique_features.insert(t.oblique_features.end(), {kNoFeature, kNoFeature});
  t.oblique_weights.insert(t.oblique_weights.end(), {0.0f, 0.0f});
  t.oblique_thresholds.push_back(0.0f);
  t.cat_lookups.emplace_back(std::nullopt);
  t.node_h_sum.push_back(0.0);
  t.node_count.push_back(0);
  if (t.cat_pair_feat2.size() == n_nodes) t.cat_pair_feat2.push_back(kNoFeature);
  if (t.cat_pair_bucket_map_a.size() == n_nodes) t.cat_pair_bucket_map_a.emplace_back();
  if (t.cat_pair_bucket_map_b.size() == n_nodes) t.cat_pair_bucket_map_b.emplace_back();
  if (t.cat_pair_cell_mask.size() == n_nodes) t.cat_pair_cell_mask.push_back(0);
  if (t.cat_pair_k_buckets.size() == n_nodes) t.cat_pair_k_buckets.push_back(0);
  if (t.unseen_goes_left.size() == n_nodes) t.unseen_goes_left.push_back(false);
}

// Writes the candidate into node v, which becomes internal with children l and l + 1.
void make_internal(DecisionTree& t, std::size_t v, const SplitCandidate& best, uint32_t l) {
  t.cat_lookups[v].reset();
  t.split_features[v] = static_cast<uint32_t>(best.feature);
  t.split_bins[v] = static_cast<uint16_t>(best.split_bin);
  t.missing_goes_left[v] = best.missing_goes_left;
  t.is_oblique_split[v] = best.is_oblique;
  t.is_cat_split[v] = best.is_cat;
  t.cat_left_masks[v] = best.cat_left_mask;
  t.oblique_features[2 * v] = static_cast<uint32_t>(best.oblique_features[0]);  // -1: none
  t.oblique_features[2 * v + 1] = static_cast<uint32_t>(best.oblique_features[1]);
  t.oblique_weights[2 * v] = best.oblique_weights[0];
  t.oblique_weights[2 * v + 1] = best.oblique_weights[1];
  t.oblique_thresholds[v] = best.oblique_threshold;
  t.left_children[v] = l;
  t.right_children[v] = l + 1;
  if (v < t.cat_pair_feat2.size()) t.cat_pair_feat2[v] = kNoFeature;
  if (v < t.cat_pair_bucket_map_a.size()) t.cat_pair_bucket_map_a[v].clear();
  if (v < t.cat_pair_bucket_map_b.size()) t.cat_pair_bucket_map_b[v].clear();
  if (v < t.cat_pair_cell_mask.size()) t.cat_pair_cell_mask[v] = 0;
  if (v < t.cat_pair_k_buckets.size()) t.cat_pair_k_buckets[v] = 0;
}

bool goes_left(const SplitCandidate& best, const BinnedData& binned, uint32_t row) {
  if (best.is_oblique) return candidate_goes_left(best, binned, row);
  const uint16_t code = training_code(binned, best.feature, row);
  if (code == kMissingCode) return best.missing_goes_left;
  if (best.is_cat) {
    const std::size_t word = code / 64;
    return word < best.cat_left_mask.size() && ((best.cat_left_mask[word] >> (code % 64)) & 1);
  }
  return code <= best.split_bin;
}

// A leaf's rows hold few of a wide column's levels, and the split search leaves every level they
// do not hold on the right, whatever the rows there want: other rows of those levels that reach
// the leaf (held out, or new) all went that way, tree after tree, and "poisson" fits with a
// declared column of 120 levels held out at 0.2-0.45 of their labels (0.75-0.85 without the
// splits). Such a level says no more at this leaf than an unseen one, and goes where those go.
void send_absent_levels_to_unseen_side(DecisionTree& t, const BinnedData& binned, std::size_t v,
                                       std::span<const uint32_t> rows, std::vector<uint8_t>& held) {
  if (!is_categorical_split(t, binned, v) || is_pair_node(t, v) || !routes_unseen(t)) return;
  const uint32_t f = t.split_features[v];
  const std::size_t levels = feature_bin_count(binned, f);
  held.assign(levels, 0);
  const CodeColumn codes = code_column(binned, f);
  for (const uint32_t r : rows) {
    if (codes[r] < levels) held[codes[r]] = 1;
  }
  send_levels_unseen(t, v, held);
}

double child_value(double g, double h, std::size_t n, double lambda, NewLeafValues values,
                   double parent) {
  const double small = lambda / std::sqrt(static_cast<double>(std::max<std::size_t>(n, 1)));
  double v = -g / (small + (h + lambda));
  if (values.log_link) v = poisson_leaf_optimum(g, h, small + lambda, v);
  return values.parent_share != 0.0 ? values.parent_share * parent + v : v;
}

}  // namespace

uint64_t split_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                      std::span<const double> h, std::span<const std::vector<uint32_t>> row_lists,
                      double lambda, double min_child_weight, double cat_smooth,
                      std::span<const int8_t> monotone, NewLeafValues values,
                      std::span<const double> weights) {
  const std::size_t n_nodes = tree.split_features.size();
  VARNOLT_CHECK(tree.values.size() >= n_nodes && tree.split_bins.size() >= n_nodes &&
                    tree.left_children.size() >= n_nodes && tree.right_children.size() >= n_nodes &&
                    tree.missing_goes_left.size() >= n_nodes &&
                    tree.is_oblique_split.size() >= n_nodes && tree.is_cat_split.size() >= n_nodes &&
                    tree.cat_left_masks.size() >= n_nodes &&
                    tree.oblique_features.size() >= 2 * n_nodes &&
                    tree.oblique_weights.size() >= 2 * n_nodes &&
                    tree.oblique_thresholds.size() >= n_nodes && tree.node_h_sum.size() >= n_nodes &&
                    tree.node_count.size() >= n_nodes,
                "split_leaves: per-node arrays shorter than the node count");
  VARNOLT_CHECK(has_all_code_columns(binned),
                "split_leaves: codes shorter than the matrix");
  // 1. Candidates, fixed before any split.
  std::vector<std::size_t> candidates;
  for (std::size_t j = 0; j < n_nodes && j < row_lists.size(); ++j) {
    if (tree.split_features[j] == kLeafFeature && row_lists[j].size() >= 2) candidates.push_back(j);
  }
  if (candidates.empty()) return 0;
  // A list shorter than the node count means no table; give every node its entry first.
  if (tree.cat_lookups.size() < n_nodes) tree.cat_lookups.resize(n_nodes);
  // 2-3. Features, scratch and the hessian floor, once per call.
  std::vector<std::size_t> features(static_cast<std::size_t>(binned.n_features));
  std::iota(features.begin(), features.end(), std::size_t{0});
  std::size_t widest = 1;
  for (const std::size_t f : features) widest = std::max(widest, feature_bin_count(binned, f));
  std::vector<double> grad_buf(widest), hess_buf(widest);
  const double mcw = std::isnan(min_child_weight) ? 1e-10 : std::max(min_child_weight, 1e-10);
  std::vector<uint8_t> held;  // the levels a split leaf's rows hold

  // Bounds of the tree as it comes in: the leaves split below are never split again.
  const std::vector<ValueBounds> bounds = monotone_value_bounds(tree, binned, monotone);
  uint64_t n_split = 0;
  for (const std::size_t v : candidates) {
    const std::span<const uint32_t> rows = row_lists[v];
    const auto [G, H] = sum_grad_hess(g, h, rows);
    if (mcw > H) continue;
    const SplitCandidate best =
        best_split(binned, g, h, rows, features, G, H, lambda, 0.0, 0.0, mcw, grad_buf, hess_buf,
                   0.0, 0, cat_smooth, monotone, 0.0, false,
                   bounds.empty() ? ValueBounds{} : bounds[v]);
    if (!std::isfinite(best.gain) || !(best.gain > 0.0)) continue;
    const std::size_t count = tree.split_features.size();
    const uint32_t l = static_cast<uint32_t>(count);
    append_leaf(tree, count);
    append_leaf(tree, count + 1);
    make_internal(tree, v, best, l);
    double gl = 0.0, hl = 0.0, gr = 0.0, hr = 0.0;
    std::size_t nl = 0, nr = 0;
    double wl = 0.0, wr = 0.0;
    bool had_nan = false;
    for (const uint32_t r : rows) {
      VARNOLT_CHECK(r < binned.n_rows && (weights.empty() || r < weights.size()),
                    "split_leaves: row beyond the binned matrix or the weights");
      had_nan = had_nan || (!best.is_oblique && training_code(binned, best.feature, r) == kMissingCode);
      if (goes_left(best, binned, r)) {
        gl += g[r];
        hl += h[r];
        ++nl;
        wl += weights.empty() ? 1.0 : weights[r];
      } else {
        gr += g[r];
        hr += h[r];
        ++nr;
        wr += weights.empty() ? 1.0 : weights[r];
      }
    }
    record_unseen_side(tree, binned, v, wl, wr, had_nan);
    send_absent_levels_to_unseen_side(tree, binned, v, rows, held);
    tree.node_h_sum[v] = H;
    tree.node_count[v] = static_cast<uint32_t>(rows.size());
    tree.node_h_sum[l] = hl;
    tree.node_h_sum[l + 1] = hr;
    tree.node_count[l] = static_cast<uint32_t>(nl);
    tree.node_count[l + 1] = static_cast<uint32_t>(nr);
    tree.values[l] = child_value(gl, hl, nl, lambda, values, tree.values[v]);
    tree.values[l + 1] = child_value(gr, hr, nr, lambda, values, tree.values[v]);
    if (!bounds.empty()) {
      // The children keep the bounds the split was judged in, as a grower's would: a value past
      // the leaf's bounds would move the meeting points above it, and the order hold would then
      // clamp leaves elsewhere in the tree that no split touched.
      ValueBounds bl, br;
      child_value_bounds(bounds[v], split_monotone_sign(best, monotone), tree.values[l],
                         tree.values[l + 1], hl + lambda, hr + lambda, bl, br);
      tree.values[l] = bl.clamp(bounds[v].clamp(tree.values[l]));
      tree.values[l + 1] = br.clamp(bounds[v].clamp(tree.values[l + 1]));
    }
    ++n_split;
  }
  return n_split;
}

}  // namespace varnolt
