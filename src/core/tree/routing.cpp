// routing.cpp: routing of coded and raw rows through a tree, and the walkers over it.
#include "tree/routing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "data/row_coding.hpp"
#include "derive/virtual_feature.hpp"
#include "platform/failure.hpp"
#include "tree/leaf_value.hpp"
#include "tree/raw_walk.hpp"

namespace varnolt {

namespace {

// Quiet NaN that raw_feature_value returns for a feature past the row, an unknown derived id or a
// non-finite derived value, so that the walkers' isnan tests send such rows by the missing rule.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Raises a failure unless node i has an entry in all four pair arrays; pair_result calls it before
// it reads any of them.
void check_pair_arrays(const DecisionTree& t, std::size_t i) {
  VARNOLT_CHECK(i < t.cat_pair_bucket_map_a.size() && i < t.cat_pair_bucket_map_b.size() &&
                    i < t.cat_pair_cell_mask.size() && i < t.cat_pair_k_buckets.size(),
                "categorical-pair node " + std::to_string(i) + " lies past the pair arrays");
}

// Pair result of two category codes (kNaNCode = NaN, any other negative = unmatched).
constexpr int64_t kNaNCode = -2;
// A NaN in either code wins over an unmatched one, so NaN with an unmatched partner is kMissing
// rather than kMiss. A code past its bucket map, a zero bucket count or a cell above 63 is a miss.
// Otherwise cell = k x bucket(a) + bucket(b). For example, k = 4 with buckets 2 and 3 gives cell
// 11, and a set bit 11 in the mask routes left.
PairRoute pair_result(const DecisionTree& t, std::size_t i, int64_t a, int64_t b) {
  check_pair_arrays(t, i);
  if (a == kNaNCode || b == kNaNCode) return PairRoute::kMissing;
  if (a < 0 || b < 0) return PairRoute::kMiss;
  const auto& map_a = t.cat_pair_bucket_map_a[i];
  const auto& map_b = t.cat_pair_bucket_map_b[i];
  if (static_cast<uint64_t>(a) >= map_a.size() || static_cast<uint64_t>(b) >= map_b.size()) {
    return PairRoute::kMiss;
  }
  const uint64_t k = t.cat_pair_k_buckets[i];
  if (k == 0) return PairRoute::kMiss;
  const uint64_t cell = k * map_a[a] + map_b[b];
  if (cell > 63) return PairRoute::kMiss;
  return ((t.cat_pair_cell_mask[i] >> cell) & 1u) ? PairRoute::kLeft : PairRoute::kRight;
}

// Bounds the feature against the row width, so a bad split feature ends as an internal failure
// instead of a read outside the row.
inline uint16_t coded_at(const CodedRow& row, uint32_t f) {
  if (f >= row.width) {
    internal_failure("feature " + std::to_string(f) + " lies past the coded matrix of width " +
                     std::to_string(row.width));
  }
  return row.at(f);
}

// Next step of a coded row at internal node i (margin nodes handled by the caller).
inline bool coded_goes_left(const DecisionTree& t, uint32_t i, const CodedRow& row) {
  // Oblique terms sit in slot pairs: node i uses slots 2i and 2i+1 (node 3 reads slots 6 and 7).
  // Short arrays, an absent first feature or a missing code in either used term all take the
  // missing rule. The projection is over bin codes, not raw values.
  const bool mgl = t.missing_goes_left[i];
  if (t.is_oblique_split[i]) {
    const std::size_t p = 2 * std::size_t{i} + 1;
    if (p >= t.oblique_features.size() || p >= t.oblique_weights.size()) return mgl;
    const uint32_t f1 = t.oblique_features[p - 1];
    const uint32_t f2 = t.oblique_features[p];
    if (f1 == kNoFeature) return mgl;
    const uint16_t c1 = coded_at(row, f1);
    if (c1 == kMissingCode) return mgl;
    double proj = static_cast<double>(c1) * static_cast<double>(t.oblique_weights[p - 1]);
    if (f2 != kNoFeature) {
      const uint16_t c2 = coded_at(row, f2);
      if (c2 == kMissingCode) return mgl;
      proj += static_cast<double>(c2) * static_cast<double>(t.oblique_weights[p]);
    }
    return proj <= static_cast<double>(t.oblique_thresholds[i]);
  }
  // Only kLeft and kRight are decided by the cell mask. kMiss and kMissing are resolved by
  // pair_unplaced_left.
  if (is_pair_node(t, i)) {
    const PairRoute r = route_cat_pair_bins(t, i, row);
    return r == PairRoute::kLeft || (r != PairRoute::kRight && pair_unplaced_left(t, i, r));
  }
  // The missing code is tested before the subset mask or bin comparison, so neither of them ever
  // sees it. A numeric node sends codes at or below its split bin left.
  const uint16_t c = coded_at(row, t.split_features[i]);
  if (c == kMissingCode) return mgl;
  if (t.is_cat_split[i]) return subset_code_left(t, i, c);
  return c <= t.split_bins[i];
}

// NaN and both infinities take the missing rule. A finite margin is compared with the threshold
// that convert_margin_nodes stored in oblique_thresholds.
inline bool margin_goes_left(const DecisionTree& t, uint32_t i, double margin) {
  if (!std::isfinite(margin)) return t.missing_goes_left[i];
  return margin <= static_cast<double>(t.oblique_thresholds[i]);
}

// A node reads the margin only when one is given. With a null margin, a margin node falls through
// to coded_goes_left like any other node.
uint32_t walk_coded(const DecisionTree& t, const CodedRow& row, const double* margin) {
  uint32_t i = 0;
  while (t.split_features[i] != kLeafFeature) {
    const bool left = (margin != nullptr && t.split_features[i] == kMarginFeature)
                          ? margin_goes_left(t, i, *margin)
                          : coded_goes_left(t, i, row);
    // checked_child only accepts a child above the current node and below the node count, so the
    // walk ends within the node count in steps.
    i = checked_child(t, i, left);
  }
  return i;
}

// Walk of the plain coded walkers: categorical subset and numeric nodes only.
inline uint32_t walk_plain(const DecisionTree& t, const CodedRow& row) {
  // Handles only the missing code, subset masks and numeric bins: it never looks at the oblique,
  // pair or margin flags, so callers must pass plain trees.
  uint32_t i = 0;
  while (t.split_features[i] != kLeafFeature) {
    const uint16_t c = coded_at(row, t.split_features[i]);
    bool left;
    if (c == kMissingCode) {
      left = t.missing_goes_left[i];
    } else if (t.is_cat_split[i]) {
      left = subset_code_left(t, i, c);
    } else {
      left = c <= t.split_bins[i];
    }
    i = checked_child(t, i, left);
  }
  return i;
}

// Edge list of feature f. A categorical feature's list is read as its levels by raw_subset_code.
const std::vector<double>& edges_of(const BinnedData& b, uint32_t f) {
  if (f >= b.bin_edges.size()) {
    internal_failure("feature " + std::to_string(f) + " lies past the " +
                     std::to_string(b.bin_edges.size()) + " edge lists");
  }
  return b.bin_edges[f];
}

// A feature past the categorical flags counts as numeric.
inline bool is_categorical_feature(const BinnedData& b, uint32_t f) {
  return f < b.is_categorical.size() && b.is_categorical[f];
}

// The value-based blend: right value x right weight + left value x left weight, walked with an
// explicit stack (left subtree first) instead of recursion.
double walk_raw_blended(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                        const double* margin) {
  // node is a blend node. left_done turns true once its left subtree has returned a value, and
  // left_value keeps that value while the right subtree is walked.
  struct Frame {
    uint32_t node;
    bool left_done;
    double w_left, w_right, left_value;
  };
  InlineStack<Frame> stack;
  uint32_t i = 0;
  for (;;) {
    double value;
    // Descends until it has a value: a leaf's value, or the blend node's own stored value when
    // blend_weights finds no weights.
    for (;;) {
      if (t.split_features[i] == kLeafFeature) {
        value = leaf_value_raw(t, i, b, row);
        break;
      }
      const RawStep s = raw_step(t, i, b, row, margin);
      if (s != RawStep::kBlend) {
        i = checked_child(t, i, s == RawStep::kLeft);
        continue;
      }
      double wl, wr;
      if (!blend_weights(t, i, wl, wr)) {
        value = t.values[i];
        break;
      }
      // Pushes the blend node and walks its left subtree first; the right subtree is taken up when
      // the stack unwinds.
      stack.push(Frame{i, false, wl, wr, 0.0});
      i = checked_child(t, i, true);
    }
    // Unwinds finished frames. For example, w_left 0.75, w_right 0.25, left value 2.0 and right
    // value 4.0 give 4.0 x 0.25 + 2.0 x 0.75 = 2.5. That result then feeds the next frame up, so
    // nested blends compose.
    for (;;) {
      if (stack.empty()) return value;
      Frame& f = stack.top();
      if (!f.left_done) {
        f.left_done = true;
        f.left_value = value;
        i = checked_child(t, f.node, false);
        break;
      }
      value = value * f.w_right + f.left_value * f.w_left;
      stack.pop();
    }
  }
}

}  // namespace

// Requires at least one node and every per-node array at least as long as split_features; longer
// arrays pass. Child order is not checked here: checked_child and pack_plain_tree check it.
void check_tree_shape(const DecisionTree& t) {
  const std::size_t n = t.split_features.size();
  VARNOLT_CHECK(n >= 1, "tree has no nodes");
  VARNOLT_CHECK(t.split_bins.size() >= n && t.values.size() >= n && t.left_children.size() >= n &&
                    t.right_children.size() >= n && t.missing_goes_left.size() >= n &&
                    t.is_oblique_split.size() >= n && t.is_cat_split.size() >= n &&
                    t.cat_left_masks.size() >= n && t.oblique_thresholds.size() >= n,
                "tree per-node arrays are shorter than its " + std::to_string(n) + " nodes");
}

// True when any node's lookup slot holds a value.
bool tree_has_lookups(const DecisionTree& t) {
  for (const auto& l : t.cat_lookups) {
    if (l.has_value()) return true;
  }
  return false;
}

// Margin nodes are those whose split feature convert_margin_nodes rewrote to kMarginFeature.
bool tree_has_margin_nodes(const DecisionTree& t) {
  return std::find(t.split_features.begin(), t.split_features.end(), kMarginFeature) !=
         t.split_features.end();
}

bool tree_splits_on_feature(const DecisionTree& t, uint64_t f) {
  return std::find(t.split_features.begin(), t.split_features.end(), f) != t.split_features.end();
}

// Ids below virtual_first_id index the row directly, and an id past the row gives NaN. Higher ids
// are derived features evaluated on the row: with virtual_first_id 10, id 12 evaluates
// virtual_defs[2]. An id past the definitions, or a non-finite result, gives NaN.
double raw_feature_value(const BinnedData& b, std::span<const double> row, uint32_t f) {
  if (f < b.virtual_first_id) return f < row.size() ? row[f] : kNaN;
  const uint64_t k = f - b.virtual_first_id;
  if (k >= b.virtual_defs.size()) return kNaN;
  const double v = eval_virtual_feature(b.virtual_defs[k], row);
  return std::isfinite(v) ? v : kNaN;
}

// A feature with no edges codes every value as 0.
uint16_t raw_bin_code(const BinnedData& b, uint32_t f, double v) {
  const std::vector<double>& e = edges_of(b, f);
  if (e.empty()) return 0;
  return numeric_code(e, v);
}

// A numeric feature takes its bin code (0 when it has no edges). A categorical value with no
// matching level gives -1, which raw_step treats as unplaced.
int32_t raw_subset_code(const BinnedData& b, uint32_t f, double v) {
  const std::vector<double>& levels = edges_of(b, f);
  if (!is_categorical_feature(b, f)) return levels.empty() ? 0 : numeric_code(levels, v);
  const std::optional<uint16_t> c = raw_level_code(b, f, v);
  return c.has_value() ? static_cast<int32_t>(*c) : -1;
}

// The order matters. Margin and oblique nodes come before the NaN test, because they do not read
// split feature f as a plain value. A NaN in a pair node's first feature takes the missing rule
// before pair routing runs.
RawStep raw_step(const DecisionTree& t, uint32_t i, const BinnedData& b,
                 std::span<const double> row, const double* margin) {
  const bool mgl = t.missing_goes_left[i];
  const auto dir = [](bool left) { return left ? RawStep::kLeft : RawStep::kRight; };
  // A category no level or cell places goes where the tree records; a tree without that record
  // blends it.
  const auto unplaced = [&] {
    return routes_unseen(t) ? dir(unseen_left(t, i)) : RawStep::kBlend;
  };
  const uint32_t f = t.split_features[i];
  if (margin != nullptr && f == kMarginFeature) return dir(margin_goes_left(t, i, *margin));
  if (t.is_oblique_split[i]) {
    const ObliqueProjection p = oblique_projection_raw(t, i, b, row);
    if (!p.routable) return dir(mgl);
    return dir(p.projection <= static_cast<double>(t.oblique_thresholds[i]));
  }
  const double v = raw_feature_value(b, row, f);
  if (std::isnan(v)) return dir(mgl);
  if (is_pair_node(t, i)) {
    const PairRoute r = route_cat_pair_raw(t, i, b, row);
    if (r == PairRoute::kLeft || r == PairRoute::kRight) return dir(r == PairRoute::kLeft);
    // A NaN in the second feature takes the missing rule in trees of every age, as coded rows
    // always did.
    return r == PairRoute::kMissing ? dir(mgl) : unplaced();
  }
  if (t.is_cat_split[i]) {
    const int32_t code = raw_subset_code(b, f, v);
    if (code < 0) return unplaced();
    return dir(cat_mask_left(t.cat_left_masks[i], static_cast<uint32_t>(code)));
  }
  // Goes left when v <= e[s]. A split bin past the edge list sends every non-NaN value left. For
  // example, with edges {1, 5, 9} and bin 1, v = 5 goes left and v = 5.1 goes right.
  const std::vector<double>& e = edges_of(b, f);
  const std::size_t s = t.split_bins[i];
  return dir(!(s < e.size() && !(v <= e[s])));
}

// Walks the coded training row without a margin.
uint32_t leaf_index(const DecisionTree& tree, const BinnedData& binned, std::size_t row) {
  check_tree_shape(tree);
  return walk_coded(tree, training_row(binned, row), nullptr);
}

uint32_t leaf_index_coded(const DecisionTree& tree, const CodedRow& row) {
  check_tree_shape(tree);
  return walk_coded(tree, row, nullptr);
}

PairRoute route_cat_pair(const DecisionTree& tree, std::size_t node, const BinnedData& binned,
                         std::size_t row) {
  return route_cat_pair_bins(tree, node, training_row(binned, row));
}

// Missing codes become kNaNCode, so pair_result reports them as kMissing.
PairRoute route_cat_pair_bins(const DecisionTree& t, std::size_t node, const CodedRow& row) {
  VARNOLT_CHECK(node < t.split_features.size() && node < t.cat_pair_feat2.size(),
                "route_cat_pair_bins: node " + std::to_string(node) + " is not a pair node");
  const uint16_t a = coded_at(row, t.split_features[node]);
  const uint16_t b = coded_at(row, t.cat_pair_feat2[node]);
  return pair_result(t, node, a == kMissingCode ? kNaNCode : a, b == kMissingCode ? kNaNCode : b);
}

PairRoute route_cat_pair_raw(const DecisionTree& t, std::size_t node, const BinnedData& b,
                             std::span<const double> row) {
  VARNOLT_CHECK(node < t.split_features.size() && node < t.cat_pair_feat2.size(),
                "route_cat_pair_raw: node " + std::to_string(node) + " is not a pair node");
  const uint32_t fa = t.split_features[node];
  const uint32_t fb = t.cat_pair_feat2[node];
  // A base feature past the row is an internal failure; derived ids are evaluated instead. NaN
  // maps to kNaNCode, and an unmatched category maps to -1, a miss.
  const auto code = [&](uint32_t f) -> int64_t {
    if (f >= row.size() && f < b.virtual_first_id) {
      internal_failure("categorical-pair feature " + std::to_string(f) +
                       " lies past the row width " + std::to_string(row.size()));
    }
    const double v = raw_feature_value(b, row, f);
    if (std::isnan(v)) return kNaNCode;
    return raw_subset_code(b, f, v);
  };
  const int64_t a = code(fa);
  const int64_t c = code(fb);
  return pair_result(t, node, a, c);
}

// Mirrors the coded oblique step on raw rows by coding each term with its feature's edges, so raw
// and coded rows agree. The default, unroutable result is returned for short arrays, an absent
// first feature, or a NaN or edgeless term.
ObliqueProjection oblique_projection_raw(const DecisionTree& t, std::size_t node,
                                         const BinnedData& b, std::span<const double> row) {
  const std::size_t p = 2 * node + 1;
  if (p >= t.oblique_features.size() || p >= t.oblique_weights.size()) return {};
  // The code of a term: value of the feature (derived ones evaluated), coded with its edges.
  const auto term_code = [&](uint32_t f, double& code) {
    const double v = raw_feature_value(b, row, f);
    if (std::isnan(v)) return false;
    const std::vector<double>& e = edges_of(b, f);
    if (e.empty()) return false;
    code = static_cast<double>(numeric_code(e, v));
    return true;
  };
  const uint32_t f1 = t.oblique_features[p - 1];
  const uint32_t f2 = t.oblique_features[p];
  double c1, c2;
  if (f1 == kNoFeature || !term_code(f1, c1)) return {};
  double proj = c1 * static_cast<double>(t.oblique_weights[p - 1]);
  if (f2 != kNoFeature) {
    if (!term_code(f2, c2)) return {};
    proj += c2 * static_cast<double>(t.oblique_weights[p]);
  }
  return {true, proj};
}

// Child node counts come first: counts 30 and 10 give weights 0.75 and 0.25. When both counts are
// zero or absent, hessian sums are used instead, with NaN or negative sums counted as 0. The
// function returns false when both sources sum to zero, and the caller then uses the node's own
// value.
bool blend_weights(const DecisionTree& t, std::size_t node, double& w_left, double& w_right) {
  const uint32_t l = t.left_children[node];
  const uint32_t r = t.right_children[node];
  const auto count = [&](uint32_t c) {
    return c < t.node_count.size() ? static_cast<double>(t.node_count[c]) : 0.0;
  };
  double wl = count(l), wr = count(r);
  if (wl + wr > 0.0) {
    w_left = wl / (wl + wr);
    w_right = wr / (wl + wr);
    return true;
  }
  const auto hess = [&](uint32_t c) {
    if (c >= t.node_h_sum.size()) return 0.0;
    const double h = t.node_h_sum[c];
    return (std::isnan(h) || h < 0.0) ? 0.0 : h;
  };
  wl = hess(l);
  wr = hess(r);
  if (wl + wr > 0.0) {
    w_left = wl / (wl + wr);
    w_right = wr / (wl + wr);
    return true;
  }
  return false;
}

// Always passes a margin, so margin nodes here read it.
uint32_t leaf_index_raw(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                        double margin) {
  check_tree_shape(t);
  uint32_t i = 0;
  while (t.split_features[i] != kLeafFeature) {
    RawStep s = raw_step(t, i, b, row, &margin);
    // A blend cannot yield one leaf id, so a fixed side is chosen instead.
    if (s == RawStep::kBlend) {
      // One leaf id per row (a tree without recorded unseen sides): an unseen category goes
      // right, a pair miss by the missing rule.
      s = is_pair_node(t, i) ? (t.missing_goes_left[i] ? RawStep::kLeft : RawStep::kRight)
                             : RawStep::kRight;
    }
    i = checked_child(t, i, s == RawStep::kLeft);
  }
  return i;
}

// Rewrites each plain numeric node on `feature` into a margin node whose threshold is
// edges[split_bin], stored as a float. For example, bin 2 with edges {0.1, 0.4, 0.9} gives 0.9.
// Oblique, subset and pair nodes are skipped, and so are nodes whose bin lies past the edges.
// Returns whether any node changed.
bool convert_margin_nodes(DecisionTree& t, uint32_t feature, std::span<const double> edges) {
  bool changed = false;
  const std::size_t n = t.split_features.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (t.split_features[i] != feature) continue;
    if ((i < t.is_oblique_split.size() && t.is_oblique_split[i]) ||
        (i < t.is_cat_split.size() && t.is_cat_split[i]) || is_pair_node(t, i)) {
      continue;
    }
    VARNOLT_CHECK(i < t.split_bins.size() && i < t.oblique_thresholds.size(),
                  "convert_margin_nodes: per-node arrays shorter than the node count");
    const std::size_t s = t.split_bins[i];
    if (s >= edges.size()) continue;
    t.split_features[i] = kMarginFeature;
    t.oblique_thresholds[i] = static_cast<float>(edges[s]);
    changed = true;
  }
  return changed;
}

// Walks the coded row without a margin, then lets leaf_value_coded evaluate the leaf, with the
// optional lookup row.
double tree_value_bin_rows(const DecisionTree& tree, const CodedRow& row, const CodedRow* lookup) {
  check_tree_shape(tree);
  return leaf_value_coded(tree, walk_coded(tree, row, nullptr), row, lookup);
}

double tree_value_bin_rows_with_margin(const DecisionTree& tree, const CodedRow& row,
                                       const CodedRow* lookup, double margin) {
  check_tree_shape(tree);
  return leaf_value_coded(tree, walk_coded(tree, row, &margin), row, lookup);
}

// Plain walk that returns the stored leaf value without any extra leaf terms.
double tree_value_plain_bins(const DecisionTree& tree, const CodedRow& row) {
  check_tree_shape(tree);
  return tree.values[walk_plain(tree, row)];
}

double tree_value_plain_row_major(const DecisionTree& tree, std::span<const uint16_t> codes,
                                  std::size_t width, std::size_t r) {
  check_tree_shape(tree);
  return tree.values[walk_plain(tree, row_major_row(codes, width, r))];
}

// Adds the leaf's extra terms, read from the row-major buffer at the row's offset with feature
// stride 1 and row step width.
double tree_value_row_major(const DecisionTree& tree, std::span<const uint16_t> codes,
                            std::size_t width, std::size_t r) {
  check_tree_shape(tree);
  const CodedRow row = row_major_row(codes, width, r);
  const uint32_t leaf = walk_plain(tree, row);
  return tree.values[leaf] + leaf_extra_terms_strided(tree, leaf, codes, row.offset, 1, width);
}

// Blended raw walk without a margin.
double tree_value_raw(const DecisionTree& tree, const BinnedData& binned,
                      std::span<const double> row) {
  check_tree_shape(tree);
  return walk_raw_blended(tree, binned, row, nullptr);
}

double tree_value_raw_with_margin(const DecisionTree& tree, const BinnedData& binned,
                                  std::span<const double> row, double margin) {
  check_tree_shape(tree);
  return walk_raw_blended(tree, binned, row, &margin);
}

// Every internal node is compared numerically against its feature's edge list, and NaN values take
// the missing rule. The subset, pair, oblique and margin flags are not consulted.
double tree_value_plain_raw(const DecisionTree& t, const BinnedData& b,
                            std::span<const double> row) {
  check_tree_shape(t);
  uint32_t i = 0;
  while (t.split_features[i] != kLeafFeature) {
    const uint32_t f = t.split_features[i];
    const double v = raw_feature_value(b, row, f);
    bool left;
    if (std::isnan(v)) {
      left = t.missing_goes_left[i];
    } else {
      const std::vector<double>& e = edges_of(b, f);
      const std::size_t s = t.split_bins[i];
      left = !(s < e.size() && !(v <= e[s]));
    }
    i = checked_child(t, i, left);
  }
  return t.values[i];
}

}  // namespace varnolt
