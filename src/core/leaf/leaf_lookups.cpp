// leaf_lookups.cpp: lookup refit, oblivious-tree lookups and the lookup audit.
#include "leaf/leaf_lookups.hpp"

#include <algorithm>
#include <cmath>
#include <variant>
#include <vector>

#include "boost/objectives.hpp"
#include "leaf/node_rows.hpp"
#include "platform/failure.hpp"
#include "tree/leaf_value.hpp"
#include "tree/margins.hpp"

namespace varnolt {
namespace {

// Lookup code of feature f for training row r (-1 = missing), as prediction reads it: a feature
// past the lookup-code matrix has no code.
int64_t lookup_code(const BinnedData& b, uint32_t f, std::size_t r) {
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  // A feature past the lookup-code columns, or a lookup matrix whose row count differs from the
  // binned rows, reads as missing (-1). Zero rows does the same.
  if (n == 0 || f >= b.cll_hash_bins.columns() || b.cll_hash_bins.n_rows() != n) return -1;
  const uint16_t c = b.cll_hash_bins.column(f)[r];
  return c == kMissingCode ? -1 : c;
}

// Per-cell gradient and hessian sums; reset sizes both lists to n cells and zeroes them.
struct CellSums {
  std::vector<double> g;
  std::vector<double> h;
  void reset(std::size_t n) {
    g.assign(n, 0.0);
    h.assign(n, 0.0);
  }
};

// Only the lookup tables go; values, ramp and pair terms stay.
void remove_lookups(DecisionTree& tree) {
  for (auto& lookup : tree.cat_lookups) lookup.reset();
}

// Copies the first n start margins, adds the tree times `scale` and returns the validation loss.
// `start` must hold at least n values.
double eval_loss_with(const VarnoltModel& model, const DecisionTree& tree, const EvalSet& eval,
                      std::span<const double> start, double scale) {
  const std::size_t n = static_cast<std::size_t>(eval.n_rows);
  std::vector<double> margins(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(n));
  add_tree_to_predictions_bin_rows(tree, eval.bins, n, margins, scale, eval.lookup_codes);
  return validation_loss(model, eval.y, margins, n);
}

// Leaf i's value and its first min(2, n_terms) ramp slots from a ramp-shaped search result.
void set_ramp_terms(DecisionTree& tree, std::size_t i, double intercept, std::size_t n_terms,
                    uint32_t feature_a, double slope_a, uint32_t feature_b, double slope_b) {
  // Slots are addressed as 2*i, so this assumes two ramp slots per node, sized by the caller.
  tree.values[i] = intercept;
  if (n_terms >= 1) {
    tree.ramp_features[2 * i] = feature_a;
    tree.ramp_slopes[2 * i] = slope_a;
  }
  if (n_terms >= 2) {
    tree.ramp_features[2 * i + 1] = feature_b;
    tree.ramp_slopes[2 * i + 1] = slope_b;
  }
}

}  // namespace

// Builds the cell from as many features as the shape's arity. Any missing code, or a cell past
// bin_values, gives none, and callers skip that row.
std::optional<uint64_t> training_lookup_cell(const CatLookup& table, const BinnedData& binned,
                                             std::size_t row) {
  const LookupCellShape shape = lookup_cell_shape(table);
  int64_t codes[3] = {0, 0, 0};
  const uint32_t features[3] = {table.feature, table.feature2, table.feature3};
  for (uint8_t k = 0; k < shape.arity; ++k) {
    codes[k] = lookup_code(binned, features[k], row);
    if (codes[k] < 0) return std::nullopt;
  }
  const uint64_t cell = lookup_cell(shape, static_cast<uint64_t>(codes[0]),
                                    static_cast<uint64_t>(codes[1]), static_cast<uint64_t>(codes[2]));
  if (cell >= table.bin_values.size()) return std::nullopt;
  return cell;
}

void refit_leaf_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                        std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                        double smooth, double min_child_weight) {
  // Nodes past either the node list or the lookup list are not visited.
  const std::size_t n_nodes = std::min(tree.split_features.size(), tree.cat_lookups.size());
  if (n_nodes == 0) return;
  VARNOLT_CHECK(tree.values.size() >= tree.split_features.size(),
                "refit_leaf_lookups: values shorter than the node count");
  const NodeRows grouped = group_rows_by_leaf(tree, binned, rows, std::min(g.size(), h.size()));
  CellSums sums;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    // Only existing categorical tables are refit; numeric tables and empty slots are left
    // untouched.
    if (!tree.cat_lookups[i] || tree.cat_lookups[i]->is_numeric) continue;
    CatLookup& table = *tree.cat_lookups[i];
    const std::span<const uint32_t> node_rows = grouped.of(i);
    double G = 0.0, H = 0.0;
    for (const uint32_t r : node_rows) {
      G += g[r];
      H += h[r];
    }
    const std::size_t n = node_rows.size();
    // The leaf weight is -G / (H + lambda + lambda / sqrt(n)), so the extra shrinkage fades as
    // rows grow. For example, lambda 1, n 4, G -6 and H 2 give 6 / 3.5 ≈ 1.714. With no rows or H
    // <= 0, the old value stays.
    const double w = (n > 0 && H > 0.0)
                         ? -G / (lambda / std::sqrt(static_cast<double>(std::max<std::size_t>(n, 1))) +
                                 H + lambda)
                         : tree.values[i];
    tree.values[i] = w;
    sums.reset(table.bin_values.size());
    for (const uint32_t r : node_rows) {
      const std::optional<uint64_t> cell = training_lookup_cell(table, binned, r);
      if (!cell) continue;
      sums.g[*cell] += g[r];
      sums.h[*cell] += h[r];
    }
    // A cell below min_child_weight takes the leaf weight. With smoothing, the cell's Newton value
    // -gc/(lambda+hc) is blended with w by weights hc and smooth. For example, w 1, gc -8, hc 3,
    // lambda 1 and smooth 2 give a cell value of 2 and a result of (2 + 6) / 5 = 1.6.
    for (std::size_t c = 0; c < table.bin_values.size(); ++c) {
      const double gc = sums.g[c], hc = sums.h[c];
      double v = w;
      if (hc >= min_child_weight) {
        v = smooth > 0.0 ? (smooth * w - hc * gc / (lambda + hc)) / (hc + smooth)
                         : -gc / (hc + lambda);
      }
      table.bin_values[c] = v;
    }
    // The leaf weight becomes the table's default, and the table is marked categorical with no
    // coarse bins.
    table.default_value = w;
    table.n_coarse_bins = 0;
    table.is_numeric = false;
  }
}

void fit_leaf_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                      std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                      double gamma, double min_child_weight, double smooth) {
  std::vector<uint32_t> categorical;
  // Only features inside both n_features and the categorical mask are searched.
  for (uint64_t f = 0; f < binned.n_features && f < binned.is_categorical.size(); ++f) {
    if (binned.is_categorical[f]) categorical.push_back(static_cast<uint32_t>(f));
  }
  if (categorical.empty()) return;
  const std::size_t n_nodes = tree.split_features.size();
  VARNOLT_CHECK(tree.values.size() >= n_nodes && binned.bin_edges.size() >= binned.n_features,
                "fit_leaf_lookups: values or edge lists shorter than expected");
  // Grows the lookup list so every node index is valid; existing tables are kept.
  if (tree.cat_lookups.size() < n_nodes) tree.cat_lookups.resize(n_nodes);
  const NodeRows grouped = group_rows_by_leaf(tree, binned, rows, std::min(g.size(), h.size()));
  CellSums sums, best_sums;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const std::span<const uint32_t> leaf_rows = grouped.of(i);
    if (tree.split_features[i] != kLeafFeature || leaf_rows.size() < 2) continue;
    double G = 0.0, H = 0.0;
    for (const uint32_t r : leaf_rows) {
      G += g[r];
      H += h[r];
    }
    double best_gain = 0.0;
    uint32_t best_feature = kNoFeature;
    for (const uint32_t f : categorical) {
      // One cell per bin edge plus one; codes outside that range are ignored.
      const std::size_t cells = binned.bin_edges[f].size() + 1;
      sums.reset(cells);
      for (const uint32_t r : leaf_rows) {
        const int64_t c = lookup_code(binned, f, r);
        if (c < 0 || static_cast<std::size_t>(c) >= cells) continue;
        sums.g[c] += g[r];
        sums.h[c] += h[r];
      }
      std::size_t counted = 0;
      double s = 0.0;
      for (std::size_t c = 0; c < cells; ++c) {
        // A NaN hessian also fails this test and is left out.
        if (!(sums.h[c] >= min_child_weight)) continue;
        ++counted;
        s += sums.g[c] * sums.g[c] / (sums.h[c] + lambda);
      }
      if (counted < 2) continue;
      // The gain is half of the cell scores minus the whole-leaf score, less gamma *
      // sqrt(counted). For example, four counted cells with gamma 0.1 cost 0.2. Because best_gain
      // starts at 0, a table is built only for a positive gain.
      const double gain = (s - G * G / (H + lambda)) * 0.5 -
                          std::sqrt(static_cast<double>(counted)) * gamma;
      if (gain > best_gain) {
        best_gain = gain;
        best_feature = f;
        // The swap keeps the winning feature's sums in best_sums without copying; `sums` is reset
        // before the next feature.
        std::swap(sums, best_sums);
      }
    }
    if (best_feature == kNoFeature) continue;
    const double v = tree.values[i];
    CatLookup table;
    table.feature = best_feature;
    // Cells below min_child_weight keep the leaf value v. The others take their Newton value,
    // blended toward v when smoothing is on.
    table.bin_values.assign(best_sums.g.size(), v);
    for (std::size_t c = 0; c < best_sums.g.size(); ++c) {
      const double hc = best_sums.h[c];
      if (!(hc >= min_child_weight)) continue;
      const double p = -best_sums.g[c] / (lambda + hc);
      table.bin_values[c] = smooth > 0.0 ? (p * hc + smooth * v) / (hc + smooth) : p;
    }
    table.default_value = v;
    tree.cat_lookups[i] = std::move(table);
  }
}

// Copies the tuple settings, with the counts converted to size_t.
CatTupleConfig cat_tuple_config(const VarnoltModel& model) {
  CatTupleConfig c;
  c.max_order = static_cast<std::size_t>(model.cat_tuple_max_order);
  c.top_features = static_cast<std::size_t>(model.cat_tuple_top_features);
  c.hash_bins = static_cast<std::size_t>(model.cat_tuple_hash_bins);
  c.min_leaf = static_cast<std::size_t>(model.cat_tuple_min_leaf);
  c.gain_margin = model.cat_tuple_gain_margin;
  c.lookups = model.cat_tuple_lookups;
  return c;
}

void refit_leaf_lookups_grouped(DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> g, std::span<const double> h,
                                std::span<const uint32_t> rows, double lambda, double gamma,
                                double min_child_weight, double smooth, bool adaptive,
                                std::span<const std::optional<LookupShape>> hints,
                                const CatTupleConfig* config, std::span<const int8_t> monotone) {
  const std::size_t n_nodes = tree.split_features.size();
  VARNOLT_CHECK(tree.values.size() >= n_nodes,
                "refit_leaf_lookups_grouped: values shorter than the node count");
  // 1. Two ramp slots and one pair slot per node; entries already there are kept.
  tree.ramp_k = 2;
  tree.ramp_features.resize(2 * n_nodes, kNoFeature);
  tree.ramp_slopes.resize(2 * n_nodes, 0.0);
  // Pair features take two entries per node, pair slopes one.
  tree.leaf_pair_features.resize(2 * n_nodes, kNoFeature);
  tree.leaf_pair_slopes.resize(n_nodes, 0.0);
  if (tree.cat_lookups.size() < n_nodes) tree.cat_lookups.resize(n_nodes);
  // 2. Rows by leaf.
  const NodeRows grouped = group_rows_by_leaf(tree, binned, rows, std::min(g.size(), h.size()));
  // 3. One local model per leaf with at least 2 rows, chosen by the lookup search.
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const std::span<const uint32_t> leaf_rows = grouped.of(i);
    if (tree.split_features[i] != kLeafFeature || leaf_rows.size() < 2) continue;
    // Each searched leaf first drops its old lookup, ramp and pair terms, so a failed search
    // leaves only its plain value.
    tree.cat_lookups[i].reset();
    for (std::size_t t = 0; t < 2; ++t) {
      tree.ramp_features[2 * i + t] = kNoFeature;
      tree.ramp_slopes[2 * i + t] = 0.0;
      tree.leaf_pair_features[2 * i + t] = kNoFeature;
    }
    tree.leaf_pair_slopes[i] = 0.0;
    double G = 0.0, H = 0.0;
    for (const uint32_t r : leaf_rows) {
      G += g[r];
      H += h[r];
    }
    // A hint is used only where `hints` has an entry for this node.
    const LookupShape* hint = i < hints.size() && hints[i] ? &*hints[i] : nullptr;
    std::optional<LookupSearchResult> found =
        find_lookup_split(binned, g, h, leaf_rows, G, H, tree.values[i], lambda, gamma,
                          min_child_weight, smooth, adaptive, hint, config, monotone);
    if (!found) continue;
    if (auto* lookup = std::get_if<LookupSearchResult::Lookup>(&found->value)) {
      tree.cat_lookups[i] = std::move(lookup->table);
    } else if (const auto* ramp = std::get_if<LookupSearchResult::Ramp>(&found->value)) {
      set_ramp_terms(tree, i, ramp->intercept, ramp->n_terms, ramp->feature_a, ramp->slope_a,
                     ramp->feature_b, ramp->slope_b);
    } else if (const auto* pair = std::get_if<LookupSearchResult::LeafPair>(&found->value)) {
      // A pair result writes the intercept and ramp slots like a ramp. With two terms it also
      // stores both features and the product slope.
      set_ramp_terms(tree, i, pair->intercept, pair->n_terms, pair->feature_a, pair->slope_a,
                     pair->feature_b, pair->slope_b);
      if (pair->n_terms >= 2) {
        tree.leaf_pair_features[2 * i] = pair->feature_a;
        tree.leaf_pair_features[2 * i + 1] = pair->feature_b;
        tree.leaf_pair_slopes[i] = pair->pair_slope;
      }
    }
  }
}

void audit_leaf_lookups(const VarnoltModel& model, DecisionTree& tree, const EvalSet* eval,
                        std::span<const double> eval_margins, double scale, double unit) {
  // The audit runs only with adaptive leaf experts on and positive lookup smoothing.
  if (!model.adaptive_leaf_experts || !(model.cat_lookup_smooth > 0.0)) return;
  std::size_t cells = 0;
  for (const auto& lookup : tree.cat_lookups) {
    if (lookup) cells += lookup->bin_values.size();
  }
  // Without an evaluation set or any table cell there is nothing to compare, so the tables stay.
  if (eval == nullptr || cells == 0) return;
  const std::size_t n = static_cast<std::size_t>(eval->n_rows);
  if (n == 0 || eval_margins.size() < n || eval->y.size() < n) return;
  const double with = eval_loss_with(model, tree, *eval, eval_margins, scale);
  // A copy without tables gives the loss the tables must beat.
  DecisionTree plain = tree;
  remove_lookups(plain);
  const double without = eval_loss_with(model, plain, *eval, eval_margins, scale);
  // If the loss without tables is not finite, the tables are kept.
  if (!std::isfinite(without)) return;
  const double base = validation_loss(model, eval->y, eval_margins, n);
  // The proof a table must give grows with its cell count (log-damped) and the loss's scale;
  // its floors are in the gain unit, the loss's units.
  const double margin =
      (1.0 + std::min(std::log1p(static_cast<double>(cells)), 20.0) / 20.0) *
          std::max(std::abs(base), 1e-6 * unit) * 1e-4 +
      1e-7 * unit;
  // Tables stay only when the loss with them is finite and beats the loss without them by the
  // margin; otherwise every table is removed. For example, 100 cells, a base of 0.5 and unit 1
  // give (1 + 4.615/20) * 0.5 * 1e-4 + 1e-7 ≈ 6.16e-5.
  if (std::isfinite(with) && with + margin < without) return;
  remove_lookups(tree);
}

}  // namespace varnolt
