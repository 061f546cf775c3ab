// model_check.cpp: structural checks of a loaded model (tree links, array lengths, feature ranges,
// strides, class count), each failure named in words.
#include "io/model_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/derived_columns.hpp"
#include "multiclass/class_labels.hpp"

namespace varnolt {
namespace {

using Defect = std::optional<std::string>;

std::string str(uint64_t v) { return std::to_string(v); }

// a * b, or false when the product does not fit 64 bits.
bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}

// What the check needs to know of the binned matrix: its feature count, when there is one.
struct Matrix {
  bool present = false;
  uint64_t n_features = 0;
  // Prediction rows once widened (raw and appended columns) and the derived features' ids: the
  // columns a categorical pair or a lookup table can read from a raw row.
  uint64_t row_width = 0;
  uint64_t derived_first = 0;
  uint64_t derived_end = 0;
};

Defect check_binned(const BinnedData& b) {
  uint64_t cells = 0;
  const uint64_t held = b.bin_indices.size() + b.narrow_bins.size();
  if (!checked_mul(b.n_features, b.n_rows, cells) || held != cells ||
      (codes_narrowed(b) && !has_all_code_columns(b))) {
    return "binned data holds " + str(held) + " bin codes for " + str(b.n_features) +
           " features of " + str(b.n_rows) + " rows";
  }
  if (b.bin_edges.size() < b.n_features) {
    return "binned data has " + str(b.bin_edges.size()) + " edge lists for " + str(b.n_features) +
           " features";
  }
  // The sparse index may stop early (later columns then have no entries), but whatever it
  // covers must stay inside its two lists and its rows inside the matrix.
  const std::vector<uint64_t>& off = b.non_missing_offsets;
  if (off.size() > b.n_features + 1) {
    return "binned data has " + str(off.size()) + " sparse offsets for " + str(b.n_features) +
           " features";
  }
  for (std::size_t f = 1; f < off.size(); ++f) {
    if (off[f] < off[f - 1]) {
      return "binned data sparse offset " + str(f) + " is smaller than the one before it";
    }
  }
  if (!off.empty() && (off.back() > b.non_missing_row_indices.size() ||
                       off.back() > b.non_missing_bin_values.size())) {
    return "binned data sparse offsets reach entry " + str(off.back()) + " of lists holding " +
           str(b.non_missing_row_indices.size()) + " rows and " +
           str(b.non_missing_bin_values.size()) + " codes";
  }
  for (const uint32_t row : b.non_missing_row_indices) {
    if (row >= b.n_rows) {
      return "binned data sparse index names row " + str(row) + " of " + str(b.n_rows);
    }
  }
  return std::nullopt;
}

class TreeChecker {
 public:
  TreeChecker(const DecisionTree& t, std::size_t index, const Matrix& m)
      : t_(t), prefix_("tree " + str(index) + ": "), m_(m) {}

  Defect run() {
    const std::size_t n = t_.split_features.size();
    if (n == 0) return prefix_ + "has no nodes";
    if (Defect d = per_node_lengths(n)) return d;
    if (Defect d = links_and_features(n)) return d;
    if (Defect d = lookups()) return d;
    return leaf_terms(n);
  }

 private:
  Defect fail(const std::string& what) const { return prefix_ + what; }

  Defect per_node_lengths(std::size_t n) const {
    const std::pair<const char*, std::size_t> lengths[] = {
        {"split_bins", t_.split_bins.size()},
        {"values", t_.values.size()},
        {"left_children", t_.left_children.size()},
        {"right_children", t_.right_children.size()},
        {"missing_goes_left", t_.missing_goes_left.size()},
        {"is_oblique_split", t_.is_oblique_split.size()},
        {"is_cat_split", t_.is_cat_split.size()},
        {"cat_left_masks", t_.cat_left_masks.size()},
        {"oblique_thresholds", t_.oblique_thresholds.size()},
    };
    for (const auto& [name, size] : lengths) {
      if (size < n) {
        return fail(std::string(name) + " has " + str(size) + " entries for " + str(n) + " nodes");
      }
    }
    return std::nullopt;
  }

  // Pairs and lookup tables read their categories from the row itself (or a derived feature's
  // definition): a column the rows do not carry would be a read past the row.
  Defect feature_in_row(uint64_t f, const std::string& role) const {
    if (Defect d = feature_in_matrix(f, role)) return d;
    if (!m_.present || f < m_.row_width || (f >= m_.derived_first && f < m_.derived_end)) {
      return std::nullopt;
    }
    return fail(role + " reads column " + str(f) + " past the " + str(m_.row_width) +
                " columns of a prediction row");
  }

  Defect feature_in_matrix(uint64_t f, const std::string& role) const {
    if (!m_.present || f < m_.n_features) return std::nullopt;
    return fail(role + " reads feature " + str(f) + " of a binned matrix with " +
                str(m_.n_features) + " features");
  }

  // Nodes in index order: a child always comes after its parent, so one forward pass sees every
  // reachable node after the node that reaches it, and a link backwards (a cycle) is caught at
  // the node that makes it.
  Defect links_and_features(std::size_t n) const {
    std::vector<uint8_t> reachable(n, 0);
    reachable[0] = 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (!reachable[i]) continue;
      const uint32_t f = t_.split_features[i];
      if (f == kLeafFeature) continue;
      for (const uint32_t c : {t_.left_children[i], t_.right_children[i]}) {
        if (c <= i || c >= n) {
          return fail("node " + str(i) + " has child " + str(c) + ", which is not after it" +
                      " inside the tree's " + str(n) + " nodes");
        }
        reachable[c] = 1;
      }
      const std::string node = "node " + str(i);
      if (f != kMarginFeature) {
        if (Defect d = feature_in_matrix(f, node)) return d;
      }
      if (t_.is_oblique_split[i]) {
        for (std::size_t s = 2 * i; s < 2 * i + 2 && s < t_.oblique_features.size(); ++s) {
          const uint32_t g = t_.oblique_features[s];
          if (g == kNoFeature) continue;
          if (Defect d = feature_in_matrix(g, node + "'s oblique split")) return d;
        }
      }
      if (i < t_.cat_pair_feat2.size() && t_.cat_pair_feat2[i] != kNoFeature) {
        for (const uint32_t g : {f, t_.cat_pair_feat2[i]}) {
          if (Defect d = feature_in_row(g, node + "'s categorical pair")) return d;
        }
      }
    }
    return std::nullopt;
  }

  Defect lookups() const {
    for (std::size_t i = 0; i < t_.cat_lookups.size(); ++i) {
      if (!t_.cat_lookups[i].has_value()) continue;
      const CatLookup& l = *t_.cat_lookups[i];
      const std::string role = "the lookup table of node " + str(i);
      for (const uint32_t g : {l.feature, l.feature2, l.feature3}) {
        if (g == kNoFeature) continue;
        if (Defect d = feature_in_row(g, role)) return d;
      }
    }
    return std::nullopt;
  }

  // The leaf terms are read per node at [node * stride + slot]; the readers skip nodes whose
  // slots lie past the feature or slope lists, so only these strides must agree with the lists.
  Defect leaf_terms(std::size_t n) const {
    const uint64_t k = t_.ramp_k;
    if (!t_.ramp_slopes.empty() && k >= 1) {
      uint64_t slots = 0;
      if (!checked_mul(k, n, slots)) return fail("ramp_k " + str(k) + " is too large");
      const uint64_t covered = std::min<uint64_t>(n, t_.ramp_features.size() / k) * k;
      if (covered > t_.ramp_slopes.size()) {
        return fail("ramp_features fills " + str(covered) + " slots but ramp_slopes holds " +
                    str(t_.ramp_slopes.size()));
      }
    }
    const uint64_t q = t_.quad_n_interactions;
    if (!t_.quad_slopes.empty() && q >= 1) {
      uint64_t slots = 0;
      if (!checked_mul(q, n, slots)) {
        return fail("quad_n_interactions " + str(q) + " is too large");
      }
      if (t_.quad_slopes.size() >= q && t_.quad_pairs.size() < q) {
        return fail("quad_pairs holds " + str(t_.quad_pairs.size()) + " pairs for " + str(q) +
                    " interactions");
      }
    }
    for (const uint32_t g : t_.ramp_features) {
      if (g == kNoFeature) continue;
      if (Defect d = feature_in_matrix(g, "a ramp term")) return d;
    }
    for (const uint32_t g : t_.leaf_pair_features) {
      if (g == kNoFeature) continue;
      if (Defect d = feature_in_matrix(g, "a leaf pair term")) return d;
    }
    for (const auto& [a, b] : t_.quad_pairs) {
      for (const uint64_t g : {a, b}) {
        if (Defect d = feature_in_matrix(g, "a quadratic term")) return d;
      }
    }
    return std::nullopt;
  }

  const DecisionTree& t_;
  std::string prefix_;
  const Matrix& m_;
};

}  // namespace

std::optional<std::string> find_model_defect(const VarnoltModel& model) {
  Matrix matrix;
  if (model.binned.has_value()) {
    const BinnedData& b = *model.binned;
    if (Defect d = check_binned(b)) return d;
    InputColumns columns;
    if (Defect d = count_input_columns(model, columns)) return d;
    const uint64_t derived_first = columns.derived > 0 ? b.virtual_first_id : 0;
    matrix = Matrix{true, b.n_features, columns.raw + columns.appended, derived_first,
                    derived_first + columns.derived};
  }
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    if (Defect d = TreeChecker(model.trees[i], i, matrix).run()) return d;
  }
  if (model.task == "multiclass") {
    if (model.n_classes == 0) return "a multiclass model has no classes";
  }
  // The fit refuses labels from kMaxMulticlassClasses on, so no trained model has more classes;
  // the prediction methods size their output by this count.
  if (model.n_classes > kMaxMulticlassClasses) {
    return "n_classes " + str(model.n_classes) + " exceeds " + str(kMaxMulticlassClasses);
  }
  return std::nullopt;
}

}  // namespace varnolt
