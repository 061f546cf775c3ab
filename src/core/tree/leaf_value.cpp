// leaf_value.cpp: leaf values with lookup tables and extra terms, and the soft and pruned walks.
#include "tree/leaf_value.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "data/row_coding.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/raw_walk.hpp"
#include "tree/routing.hpp"

namespace varnolt {

namespace {

inline const CatLookup* leaf_table(const DecisionTree& t, uint32_t leaf) {
  // A list shorter than the node count (as the model file allows) means no table.
  if (leaf >= t.cat_lookups.size() || !t.cat_lookups[leaf].has_value()) return nullptr;
  return &*t.cat_lookups[leaf];
}

inline double cell_value(const CatLookup& t, uint64_t cell) {
  return cell < t.bin_values.size() ? t.bin_values[cell] : t.default_value;
}

// Reads the keyed codes of a table through `code(f)` (-1 = missing) and returns its value.
template <class Code>
double table_value(const CatLookup& t, Code&& code) {
  const int64_t c1 = code(t.feature);
  if (c1 < 0) return t.default_value;
  int64_t c2 = -1, c3 = -1;
  if (t.feature2 != kNoFeature) {
    c2 = code(t.feature2);
    if (c2 < 0) return t.default_value;
    if (!t.is_numeric && t.feature3 != kNoFeature) {
      c3 = code(t.feature3);
      if (c3 < 0) return t.default_value;
    }
  }
  return lookup_table_value(t, c1, c2, c3);
}

// Bin code of feature f on a raw row (derived features evaluated), or -1 when the value is NaN.
inline int64_t raw_code_or_missing(const BinnedData& b, std::span<const double> row, uint32_t f) {
  const double v = raw_feature_value(b, row, f);
  if (std::isnan(v)) return -1;
  return raw_bin_code(b, f, v);
}

// The table's value for a coded row: numeric tables read its bin codes, categorical ones its lookup
// codes (`lookup`, null: the bin codes themselves).
double coded_table_value(const CatLookup& table, const CodedRow& row, const CodedRow* lookup) {
  if (table.is_numeric) {
    return table_value(table, [&](uint32_t f) -> int64_t {
      if (f >= row.width) {
        internal_failure("numeric lookup feature " + std::to_string(f) +
                         " lies past the coded matrix of width " + std::to_string(row.width));
      }
      const uint16_t c = row.at(f);
      return c == kMissingCode ? -1 : c;
    });
  }
  const CodedRow& lk = lookup != nullptr ? *lookup : row;
  // Bin codes standing in for lookup codes code an unseen category apart from missing; lookup
  // codes code it as missing. Either way the table answers with its default value.
  const uint16_t unseen = lookup != nullptr ? kMissingCode : kUnseenCode;
  return table_value(table, [&](uint32_t f) -> int64_t {
    // A feature past the lookup-code matrix has no lookup code.
    const std::optional<uint16_t> c = lk.lookup_at(f);
    return !c || *c == kMissingCode || *c == unseen ? -1 : *c;
  });
}

double raw_ramp_terms(const DecisionTree& t, uint32_t i, const BinnedData& b,
                      std::span<const double> row) {
  double sum = 0.0;
  const std::size_t k = t.ramp_k;
  if (t.ramp_slopes.empty() || k == 0) return 0.0;
  for (std::size_t j = 0; j < k && i * k + j < t.ramp_features.size(); ++j) {
    const uint32_t f = t.ramp_features[i * k + j];
    if (f == kNoFeature) continue;
    const int64_t c = raw_code_or_missing(b, row, f);
    if (c < 0) continue;
    VARNOLT_CHECK(i * k + j < t.ramp_slopes.size(),
                  "ramp slot " + std::to_string(i * k + j) + " lies past ramp_slopes");
    sum += static_cast<double>(c) * t.ramp_slopes[i * k + j];
  }
  return sum;
}

}  // namespace

LookupCellShape lookup_cell_shape(const CatLookup& t) {
  LookupCellShape s;
  s.n_cells = t.bin_values.size();
  s.pair_stride = t.pair_stride;
  s.triple_stride = t.triple_stride;
  s.n_coarse_bins = t.n_coarse_bins;
  s.is_numeric = t.is_numeric;
  // Numeric tables key at most two codes.
  s.arity = t.feature2 == kNoFeature ? 1 : (t.is_numeric || t.feature3 == kNoFeature ? 2 : 3);
  return s;
}

double lookup_table_value(const CatLookup& t, int64_t c1, int64_t c2, int64_t c3) {
  const LookupCellShape s = lookup_cell_shape(t);
  if (c1 < 0 || (s.arity >= 2 && c2 < 0) || (s.arity == 3 && c3 < 0)) return t.default_value;
  return cell_value(t, lookup_cell(s, static_cast<uint64_t>(c1), static_cast<uint64_t>(c2),
                                   static_cast<uint64_t>(c3)));
}

double leaf_value(const DecisionTree& tree, const BinnedData& binned, std::size_t row) {
  return training_leaf_value(tree, binned, row, leaf_index(tree, binned, row));
}

double training_leaf_value(const DecisionTree& tree, const BinnedData& binned, std::size_t row,
                           uint32_t leaf) {
  const CodedRow lookup = training_lookup_row(binned, row);
  return leaf_value_coded(tree, leaf, training_row(binned, row), &lookup);
}

double leaf_value_coded(const DecisionTree& tree, uint32_t leaf, const CodedRow& row,
                        const CodedRow* lookup) {
  VARNOLT_CHECK(leaf < tree.values.size(), "leaf " + std::to_string(leaf) + " lies past values");
  const CatLookup* table = leaf_table(tree, leaf);
  if (table == nullptr) {
    if (row.training != nullptr) {
      return tree.values[leaf] + leaf_extra_terms_training(tree, leaf, *row.training, row.offset);
    }
    return tree.values[leaf] +
           leaf_extra_terms_strided(tree, leaf, row.matrix, row.offset, row.stride, row.width);
  }
  return coded_table_value(*table, row, lookup);
}

double training_leaf_excess(const DecisionTree& tree, const BinnedData& binned, std::size_t row,
                            uint32_t leaf) {
  VARNOLT_CHECK(leaf < tree.values.size(), "leaf " + std::to_string(leaf) + " lies past values");
  const CatLookup* table = leaf_table(tree, leaf);
  if (table == nullptr) return leaf_extra_terms_training(tree, leaf, binned, row);
  const CodedRow lookup = training_lookup_row(binned, row);
  return coded_table_value(*table, training_row(binned, row), &lookup) - tree.values[leaf];
}

bool tree_has_leaf_excess(const DecisionTree& tree) {
  return has_extra_terms(tree) || tree_has_lookups(tree);
}

double leaf_value_raw(const DecisionTree& t, uint32_t i, const BinnedData& b,
                      std::span<const double> row) {
  VARNOLT_CHECK(i < t.values.size(), "leaf " + std::to_string(i) + " lies past values");
  const CatLookup* table = leaf_table(t, i);
  if (table != nullptr) {
    if (table->is_numeric) {
      return table_value(*table, [&](uint32_t f) { return raw_code_or_missing(b, row, f); });
    }
    return table_value(*table, [&](uint32_t f) -> int64_t {
      // A derived feature's lookup codes were stored as 0 at training; an id past the registered
      // definitions reads as missing, as it does in routing.
      if (f >= b.virtual_first_id) return f - b.virtual_first_id < b.virtual_defs.size() ? 0 : -1;
      const std::optional<uint16_t> c = lookup_code_raw(f, row, b);
      return c.has_value() ? static_cast<int64_t>(*c) : -1;
    });
  }
  double value = t.values[i] + raw_ramp_terms(t, i, b, row);
  if (i < t.leaf_pair_slopes.size() && 2 * std::size_t{i} + 1 < t.leaf_pair_features.size()) {
    const uint32_t fa = t.leaf_pair_features[2 * i];
    const uint32_t fb = t.leaf_pair_features[2 * i + 1];
    if (fa != kNoFeature && fb != kNoFeature) {
      const int64_t ca = raw_code_or_missing(b, row, fa);
      const int64_t cb = ca < 0 ? -1 : raw_code_or_missing(b, row, fb);
      if (ca >= 0 && cb >= 0) {
        value += static_cast<double>(cb) * (static_cast<double>(ca) * t.leaf_pair_slopes[i]);
      }
    }
  }
  const std::size_t q = t.quad_n_interactions;
  // (i + 1) * q may not fit 64 bits for a hand-edited q; the quotient cannot overflow.
  if (q > 0 && t.quad_slopes.size() / q > i) {
    VARNOLT_CHECK(t.quad_pairs.size() >= q, "quad_pairs shorter than quad_n_interactions");
    for (std::size_t k = 0; k < q; ++k) {
      const auto [fa, fb] = t.quad_pairs[k];
      if (fa > UINT32_MAX || fb > UINT32_MAX) continue;
      const int64_t ca = raw_code_or_missing(b, row, static_cast<uint32_t>(fa));
      const int64_t cb = ca < 0 ? -1 : raw_code_or_missing(b, row, static_cast<uint32_t>(fb));
      if (ca < 0 || cb < 0) continue;
      value += static_cast<double>(cb) * (static_cast<double>(ca) * t.quad_slopes[i * q + k]);
    }
  }
  return value;
}

namespace {

// The soft walk of one raw row: reach(node, weight, is_leaf) receives every leaf reached with its
// share of the row, and an internal node whose unknown category cannot be blended (is_leaf
// false). The stack holds at most 127 pending entries; a share of `floor` or less is dropped.
template <class Reach>
void soft_walk(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
               double bandwidth, std::span<const double> scales, double floor, Reach&& reach) {
  check_tree_shape(t);
  struct Entry {
    uint32_t node;
    double w;
  };
  constexpr std::size_t kMaxPending = 127;
  Entry stack[kMaxPending + 1];
  std::size_t top = 0;
  stack[top++] = Entry{0, 1.0};
  // Splits the popped entry's weight: the right part takes its place, then the left is pushed,
  // so the left child is walked first.
  const auto split = [&](uint32_t i, double wl, double wr) {
    if (wr > floor) stack[top++] = Entry{checked_child(t, i, false), wr};
    if (wl > floor && top < kMaxPending) stack[top++] = Entry{checked_child(t, i, true), wl};
  };
  const auto hard = [&](uint32_t i, bool left, double w) {
    stack[top++] = Entry{checked_child(t, i, left), w};
  };
  const auto blend = [&](uint32_t i, double w) {
    double wl, wr;
    if (!blend_weights(t, i, wl, wr)) {
      reach(i, w, false);
      return;
    }
    split(i, w * wl, w * wr);
  };
  while (top > 0) {
    const Entry e = stack[--top];
    const uint32_t i = e.node;
    const double w = e.w;
    if (w < floor) continue;
    const uint32_t f = t.split_features[i];
    if (f == kLeafFeature) {
      reach(i, w, true);
      continue;
    }
    const bool mgl = t.missing_goes_left[i];
    if (t.is_oblique_split[i]) {
      const ObliqueProjection p = oblique_projection_raw(t, i, b, row);
      hard(i, p.routable ? p.projection <= static_cast<double>(t.oblique_thresholds[i]) : mgl, w);
      continue;
    }
    const double v = raw_feature_value(b, row, f);
    if (std::isnan(v)) {
      hard(i, mgl, w);
      continue;
    }
    if (is_pair_node(t, i) || t.is_cat_split[i]) {
      // Categories route hard, as in the raw walk; only a tree without a recorded side for an
      // unplaced category blends it.
      const RawStep s = raw_step(t, i, b, row, nullptr);
      if (s == RawStep::kBlend) {
        blend(i, w);
      } else {
        hard(i, s == RawStep::kLeft, w);
      }
      continue;
    }
    VARNOLT_CHECK(f < b.bin_edges.size(), "feature " + std::to_string(f) + " has no edge list");
    const std::vector<double>& edges = b.bin_edges[f];
    const std::size_t s = t.split_bins[i];
    if (s >= edges.size()) {
      hard(i, true, w);
      continue;
    }
    const double sigma = (f < scales.size() && scales[f] > 0.0) ? scales[f] : 1.0;
    const double width = sigma * bandwidth;
    if (!(width > 0.0)) {
      // A width that underflows to 0 takes the logistic's limit: a row on the edge still halves.
      if (v == edges[s]) {
        split(i, 0.5 * w, 0.5 * w);
      } else {
        hard(i, v < edges[s], w);
      }
      continue;
    }
    // The share is 1/2 at the edge itself: a row on an edge (a whole-number column's values, a
    // clamped derived value) takes half of each child at every bandwidth. Leaves refitted for soft
    // routing and stored in files were fitted to this boundary; moving it changes their answers.
    const double to_left = w / (1.0 + std::exp(-(edges[s] - v) / width));
    split(i, to_left, w - to_left);
  }
}

}  // namespace

double soft_tree_value(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                       double bandwidth, std::span<const double> scales, double share_floor) {
  double sum = 0.0;
  // A leaf answers as the hard walk does there (table cell, or value plus terms); a node that
  // cannot blend answers with its own value, as the hard walk's blend does.
  soft_walk(t, b, row, bandwidth, scales, share_floor, [&](uint32_t i, double w, bool leaf) {
    sum += leaf ? w * leaf_value_raw(t, i, b, row) : w * t.values[i];
  });
  return sum;
}

double soft_tree_held_value(const DecisionTree& t, const BinnedData& b,
                            std::span<const double> row, double bandwidth,
                            std::span<const double> scales, double share_floor) {
  double sum = 0.0;
  soft_walk(t, b, row, bandwidth, scales, share_floor, [&](uint32_t i, double w, bool leaf) {
    if (!leaf) return;
    const double answer = leaf_value_raw(t, i, b, row);
    sum += w * (leaf_table(t, i) != nullptr ? answer : answer - t.values[i]);
  });
  return sum;
}

void soft_route_leaves(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                       double bandwidth, std::span<const double> scales,
                       std::vector<std::pair<uint32_t, double>>& out, double share_floor) {
  out.clear();
  soft_walk(t, b, row, bandwidth, scales, share_floor,
            [&](uint32_t i, double w, bool) { out.emplace_back(i, w); });
}

double prune_tree_value(const DecisionTree& t, uint32_t node, const BinnedData& b,
                        std::span<const double> row, double tau, uint32_t depth) {
  check_tree_shape(t);
  VARNOLT_CHECK(node < t.split_features.size(), "prune_tree_value: node past the tree");
  // Every internal node on the way keeps a frame; a blend node waits for both children.
  struct Frame {
    uint32_t node;
    uint32_t depth;
    double c;
    bool blend;
    bool left_done;
    double w_left, w_right, left_value;
  };
  InlineStack<Frame> stack;
  uint32_t i = node;
  uint32_t d = depth;
  for (;;) {
    double value;
    for (;;) {
      if (t.split_features[i] == kLeafFeature) {
        // The reached leaf answers as in the hard walk, which tau near 0 must give.
        value = leaf_value_raw(t, i, b, row);
        break;
      }
      const double h = i < t.node_h_sum.size() ? t.node_h_sum[i] : 0.0;
      const double e = std::ldexp(1.0, static_cast<int>(std::min<uint32_t>(d, 20))) * tau + h;
      const double c = e > 0.0 ? h / e : 1.0;
      const RawStep s = raw_step(t, i, b, row, nullptr);
      if (s != RawStep::kBlend) {
        stack.push(Frame{i, d, c, false, false, 0.0, 0.0, 0.0});
        i = checked_child(t, i, s == RawStep::kLeft);
        ++d;
        continue;
      }
      double wl, wr;
      if (!blend_weights(t, i, wl, wr)) {
        value = t.values[i];
        break;
      }
      stack.push(Frame{i, d, c, true, false, wl, wr, 0.0});
      i = checked_child(t, i, true);
      ++d;
    }
    bool descend = false;
    while (!stack.empty() && !descend) {
      Frame& f = stack.top();
      if (!f.blend) {
        value = (1.0 - f.c) * t.values[f.node] + f.c * value;
        stack.pop();
      } else if (!f.left_done) {
        f.left_done = true;
        f.left_value = value;
        i = checked_child(t, f.node, false);
        d = f.depth + 1;
        descend = true;
      } else {
        value = (1.0 - f.c) * t.values[f.node] + f.c * (f.w_right * value + f.w_left * f.left_value);
        stack.pop();
      }
    }
    if (!descend) return value;
  }
}

}  // namespace varnolt
