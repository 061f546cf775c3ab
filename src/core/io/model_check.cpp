// model_check.cpp: structural checks of a loaded model (tree links, array lengths, feature ranges,
// bin edges and split bins, strides, class data, encoding tables), each failure named in words.
#include "io/model_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "data/derived_columns.hpp"
#include "fit/vertical_prior.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/failure.hpp"
#include "tree/coded_row.hpp"
#include "tree/output_bound.hpp"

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
  const BinnedData* binned = nullptr;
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

bool is_categorical_feature(const BinnedData& b, uint64_t f) {
  return f < b.is_categorical.size() && b.is_categorical[f];
}

// The coders of new rows search a numeric feature's edges by bisection and give 16-bit codes,
// while the threshold walk compares values with the edges themselves: only a strictly ascending
// list without NaN, of no more edges than there are codes, makes the three read a row alike.
Defect check_edges(const BinnedData& b) {
  for (uint64_t f = 0; f < b.n_features; ++f) {
    const std::vector<double>& e = b.bin_edges[f];
    if (e.size() > kMaxCodesPerFeature) {
      return "feature " + str(f) + " has " + str(e.size()) + " bin edges; a feature has at most " +
             str(kMaxCodesPerFeature) + " codes";
    }
    if (is_categorical_feature(b, f)) {
      // Raw rows find their level by bisection, coded training rows hold the level's index: only
      // levels in strictly ascending order give a seen category the same code both ways.
      for (std::size_t j = 0; j < e.size(); ++j) {
        if (std::isnan(e[j])) return "categorical feature " + str(f) + " has a NaN level";
        if (j > 0 && !(e[j - 1] < e[j])) {
          return "the levels of categorical feature " + str(f) + " do not ascend at level " +
                 str(j);
        }
      }
      continue;
    }
    for (std::size_t j = 0; j < e.size(); ++j) {
      if (std::isnan(e[j])) return "numeric feature " + str(f) + " has a NaN bin edge";
      if (j > 0 && !(e[j - 1] < e[j])) {
        return "the bin edges of numeric feature " + str(f) + " do not ascend at edge " + str(j);
      }
    }
  }
  return std::nullopt;
}

// A categorical feature's training codes are indices of its levels, its extra bin (the level
// count: the values `max_cat_bins` dropped) or missing. New rows find their code among the
// levels, so a level list shorter than the codes (an emptied one, say) gives a seen category
// another code than its training rows hold, and the trees then answer it for other rows.
Defect check_category_codes(const BinnedData& b) {
  for (uint64_t f = 0; f < b.n_features; ++f) {
    if (!is_categorical_feature(b, f) || !has_code_column(b, f)) continue;
    const uint64_t levels = b.bin_edges[f].size();
    const uint64_t past = with_code_column(b, f, [&](const auto* codes) -> uint64_t {
      using Code = std::remove_cvref_t<decltype(*codes)>;
      for (uint64_t r = 0; r < b.n_rows; ++r) {
        const Code c = codes[r];
        if (c != kMissingCodeOf<Code> && (levels == 0 || c > levels)) return c;
      }
      return kMissingCode;
    });
    if (past != kMissingCode) {
      return "categorical feature " + str(f) + " has " + str(levels) +
             " levels but a training row holds code " + str(past);
    }
  }
  return std::nullopt;
}

// Whether the fit makes feature f categorical: the raw columns `cat_features` names and the
// categorical interaction columns. The numeric interaction, encoding and derived columns, and
// the columns the loop appends past `n_features`, are numeric.
bool fitted_categorical(const VarnoltModel& model, const InputColumns& columns, uint64_t f) {
  if (f < columns.raw) return f < model.cat_features.size() && model.cat_features[f];
  const uint64_t numeric_end = columns.raw + model.numeric_interaction_pairs.size();
  return f >= numeric_end && f - numeric_end < model.categorical_interaction_pairs.size();
}

// The coders of new rows read a feature's flag: a flag other than the fit's codes the rows of
// that column by another rule than its training rows were (levels for quantile edges, or back).
Defect check_flags(const VarnoltModel& model, const InputColumns& columns) {
  const BinnedData& b = *model.binned;
  for (uint64_t f = 0; f < b.n_features; ++f) {
    const bool flagged = is_categorical_feature(b, f);
    if (flagged == fitted_categorical(model, columns, f)) continue;
    const std::string kind = flagged ? "categorical" : "numeric";
    const std::string fitted = flagged ? "numeric" : "categorical";
    if (f < columns.raw) {
      return "binned data marks feature " + str(f) + " " + kind + " but cat_features makes it " +
             fitted;
    }
    return "binned data marks feature " + str(f) + " " + kind + " but the model appends it as a " +
           fitted + " column";
  }
  return std::nullopt;
}

class TreeChecker {
 public:
  TreeChecker(const DecisionTree& t, std::size_t index, const Matrix& m, bool multiclass)
      : t_(t), prefix_("tree " + str(index) + ": "), m_(m), multiclass_(multiclass) {}

  Defect run() {
    const std::size_t n = t_.split_features.size();
    if (n == 0) return prefix_ + "has no nodes";
    if (Defect d = per_node_lengths(n)) return d;
    if (Defect d = links(n)) return d;
    if (Defect d = splits(n)) return d;
    if (Defect d = lookups()) return d;
    if (Defect d = unseen_sides(n)) return d;
    if (Defect d = hessian_sums()) return d;
    return leaf_terms(n);
  }

 private:
  Defect fail(const std::string& what) const { return prefix_ + what; }

  bool is_pair_node(std::size_t i) const { return varnolt::is_pair_node(t_, i); }

  using Lengths = std::initializer_list<std::pair<const char*, std::size_t>>;

  // The first array of `lengths` shorter than the tree's n nodes, named with `what`.
  Defect shorter_than_nodes(Lengths lengths, std::size_t n, const char* what) const {
    for (const auto& [name, size] : lengths) {
      if (size < n) {
        return fail(std::string(name) + " has " + str(size) + " entries for " + str(n) + what);
      }
    }
    return std::nullopt;
  }

  Defect per_node_lengths(std::size_t n) const {
    if (Defect d = shorter_than_nodes({{"split_bins", t_.split_bins.size()},
                                       {"values", t_.values.size()},
                                       {"left_children", t_.left_children.size()},
                                       {"right_children", t_.right_children.size()},
                                       {"missing_goes_left", t_.missing_goes_left.size()},
                                       {"is_oblique_split", t_.is_oblique_split.size()},
                                       {"is_cat_split", t_.is_cat_split.size()},
                                       {"cat_left_masks", t_.cat_left_masks.size()},
                                       {"oblique_thresholds", t_.oblique_thresholds.size()}},
                                      n, " nodes")) {
      return d;
    }
    // The walkers read a recorded unseen side at every categorical node: a tree records none or all.
    if (!t_.unseen_goes_left.empty()) {
      if (Defect d = shorter_than_nodes({{"unseen_goes_left", t_.unseen_goes_left.size()}}, n,
                                        " nodes")) {
        return d;
      }
    }
    // A pair node reads its entry of all five pair arrays; a tree without one may leave them short.
    bool any_pair = false;
    for (std::size_t i = 0; i < n && !any_pair; ++i) any_pair = is_pair_node(i);
    if (!any_pair) return std::nullopt;
    return shorter_than_nodes({{"cat_pair_feat2", t_.cat_pair_feat2.size()},
                               {"cat_pair_bucket_map_a", t_.cat_pair_bucket_map_a.size()},
                               {"cat_pair_bucket_map_b", t_.cat_pair_bucket_map_b.size()},
                               {"cat_pair_cell_mask", t_.cat_pair_cell_mask.size()},
                               {"cat_pair_k_buckets", t_.cat_pair_k_buckets.size()}},
                              n, " nodes of a tree with a categorical pair");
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

  // The packed and threshold walkers convert every node, reachable or not, so every internal
  // node's children must lie after it inside the tree. The walks that blend both sides of a node
  // (an unseen category) visit a node once per path to it: a node reached from two parents
  // doubles its subtree's work, and a chain of such nodes makes it exponential. Children come
  // after their parents, so one forward pass has seen every parent of a node before the node.
  Defect links(std::size_t n) const {
    std::vector<uint32_t> parent(n, kNoParent);
    parent[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (t_.split_features[i] == kLeafFeature) continue;
      const uint32_t l = t_.left_children[i];
      const uint32_t r = t_.right_children[i];
      for (const uint32_t c : {l, r}) {
        if (c <= i || c >= n) {
          return fail("node " + str(i) + " has child " + str(c) + ", which is not after it" +
                      " inside the tree's " + str(n) + " nodes");
        }
      }
      if (parent[i] == kNoParent) continue;  // unreachable: its links are only converted
      if (l == r) return fail("node " + str(i) + " has node " + str(l) + " as both children");
      for (const uint32_t c : {l, r}) {
        if (parent[c] != kNoParent) {
          return fail("node " + str(c) + " is a child of both node " + str(parent[c]) +
                      " and node " + str(i));
        }
        parent[c] = static_cast<uint32_t>(i);
      }
    }
    return std::nullopt;
  }

  // The features and split bins of every internal node, as the walkers read them.
  Defect splits(std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t f = t_.split_features[i];
      if (f == kLeafFeature) continue;
      const std::string node = "node " + str(i);
      if (f == kMarginFeature) {
        // Multiclass prediction walks without a running margin, so it would read the margin
        // node's feature as a column.
        if (multiclass_) {
          return fail(node + " is a margin node, which a multiclass tree cannot hold");
        }
        continue;
      }
      if (Defect d = feature_in_matrix(f, node)) return d;
      if (t_.is_oblique_split[i]) {
        for (std::size_t s = 2 * i; s < 2 * i + 2 && s < t_.oblique_features.size(); ++s) {
          const uint32_t g = t_.oblique_features[s];
          if (g == kNoFeature) continue;
          if (Defect d = feature_in_matrix(g, node + "'s oblique split")) return d;
        }
        continue;
      }
      if (is_pair_node(i)) {
        for (const uint32_t g : {f, t_.cat_pair_feat2[i]}) {
          if (Defect d = feature_in_row(g, node + "'s categorical pair")) return d;
        }
        if (Defect d = pair_cells(i)) return d;
        continue;
      }
      if (t_.is_cat_split[i] || m_.binned == nullptr) continue;
      // The split searches scan a categorical feature only by its levels: a threshold on one
      // means the matrix's flag is not the one the tree was grown under, and coded rows (found
      // among the levels) would route apart from raw ones (compared with the edges).
      if (is_categorical_feature(*m_.binned, f)) {
        return fail(node + " splits categorical feature " + str(f) + " at a threshold");
      }
      // A numeric split sends codes up to its bin left. The raw walk compares the value with the
      // bin's edge and the threshold walk takes every value left of the last edge, while a coded
      // row's code is clamped to the last edge: only a bin below the last edge routes alike.
      const std::size_t edges = m_.binned->bin_edges[f].size();
      const std::size_t bin = t_.split_bins[i];
      if (bin + 1 >= edges) {
        return fail(node + " splits feature " + str(f) + " at bin " + str(bin) +
                    ", not below its last edge (" + str(edges) + " edges)");
      }
    }
    return std::nullopt;
  }

  // A pair node sends a category to cell k * bucket_a + bucket_b of its 64-bit mask. Raw rows
  // blend both children of a category they cannot place while coded rows follow the missing rule,
  // so every level of both (categorical) features must land in a cell of the mask: the second
  // feature's buckets lie below k, the first feature's below 64 / k (the exhaustive search of
  // small pairs gives every level of the first feature a bucket of its own, k = the second
  // feature's bin count).
  Defect pair_cells(std::size_t i) const {
    if (m_.binned == nullptr) return std::nullopt;
    const std::string node = "node " + str(i) + "'s categorical pair";
    const uint64_t k = t_.cat_pair_k_buckets[i];
    const std::pair<uint32_t, const std::vector<uint8_t>*> sides[] = {
        {t_.split_features[i], &t_.cat_pair_bucket_map_a[i]},
        {t_.cat_pair_feat2[i], &t_.cat_pair_bucket_map_b[i]}};
    for (const auto& [f, map] : sides) {
      if (!is_categorical_feature(*m_.binned, f)) {
        return fail(node + " reads feature " + str(f) + ", which is not categorical");
      }
    }
    if (k < kMinPairBuckets || k > kMaxPairBuckets) {
      return fail(node + " has " + str(k) + " buckets; a pair has " + str(kMinPairBuckets) +
                  " to " + str(kMaxPairBuckets));
    }
    const uint64_t limits[] = {64 / k, k};
    for (std::size_t side = 0; side < 2; ++side) {
      const auto& [f, map] = sides[side];
      const uint64_t levels = m_.binned->bin_edges[f].size();
      if (map->size() < levels) {
        return fail(node + " maps " + str(map->size()) + " codes of feature " + str(f) +
                    ", which has " + str(levels) + " levels");
      }
      for (std::size_t c = 0; c < map->size(); ++c) {
        if ((*map)[c] < limits[side]) continue;
        const std::string where = node + " maps code " + str(c) + " of feature " + str(f) +
                                  " to bucket " + str((*map)[c]);
        return fail(side == 1 ? where + " of " + str(k)
                              : where + ", whose cells lie past the 64 of its mask");
      }
    }
    return std::nullopt;
  }

  // Whether a categorical lookup table may key feature f: raw rows and coded rows give a feature
  // the same lookup code only when it has category levels or lookup codes of its own, or is a
  // derived feature (whose lookup code is 0 both ways).
  bool lookup_keyable(uint32_t f) const {
    const BinnedData& b = *m_.binned;
    return is_categorical_feature(b, f) ||
           (f < b.cll_is_categorical.size() && b.cll_is_categorical[f]) ||
           (f >= m_.derived_first && f < m_.derived_end);
  }

  Defect lookups() const {
    for (std::size_t i = 0; i < t_.cat_lookups.size(); ++i) {
      if (!t_.cat_lookups[i].has_value()) continue;
      const CatLookup& l = *t_.cat_lookups[i];
      const std::string role = "the lookup table of node " + str(i);
      // The coded walk reads a table without its first feature as missing, the raw walk reads
      // the column "none" names.
      if (l.feature == kNoFeature) return fail(role + " has no first feature");
      for (const uint32_t g : {l.feature, l.feature2, l.feature3}) {
        if (g == kNoFeature) continue;
        if (Defect d = feature_in_row(g, role)) return d;
        if (m_.binned != nullptr && !l.is_numeric && !lookup_keyable(g)) {
          return fail(role + " reads feature " + str(g) +
                      ", which is neither categorical nor derived");
        }
      }
    }
    return std::nullopt;
  }

  // A matrix that codes unseen levels gives new rows a code of their own for a category no training
  // row had, which a categorical split sends where its tree records; raw rows go there too. In a
  // matrix from before that rule such a category is missing in coded rows, and its trees record
  // nothing (raw rows blend). A tree that records sides under the older matrix, or none under the
  // newer one, would route an unseen category one way in coded rows and another in raw rows.
  Defect unseen_sides(std::size_t n) const {
    if (m_.binned == nullptr) return std::nullopt;
    const bool codes_unseen = m_.binned->codes_unseen_levels;
    if (codes_unseen == routes_unseen(t_)) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_categorical_split(t_, *m_.binned, i)) continue;
      return fail("node " + str(i) + " splits categories but the tree " +
                  (codes_unseen ? "records no side for unseen categories, which the binned data "
                                  "codes apart"
                                : "records a side for unseen categories, which the binned data "
                                  "codes as missing"));
    }
    return std::nullopt;
  }

  // The pruned walk shrinks a node toward its own value by h / (2^depth tau + h): a negative or
  // infinite hessian sum h would take it past both values or make it NaN.
  Defect hessian_sums() const {
    for (std::size_t i = 0; i < t_.node_h_sum.size() && i < t_.split_features.size(); ++i) {
      const double h = t_.node_h_sum[i];
      if (h < 0.0 || std::isinf(h)) {
        return fail("node " + str(i) + " has hessian sum " + number_text(h) +
                    "; hessian sums must be finite and not negative");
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
      // The coded reader takes a node's terms only when all k of its slots are present, the raw
      // reader whatever slots are: a partial node would read differently.
      if (t_.ramp_features.size() % k != 0) {
        return fail("ramp_features holds " + str(t_.ramp_features.size()) +
                    " slots, not a whole number of ramp_k = " + str(k) + " slots per node");
      }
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

  static constexpr uint32_t kNoParent = 0xFFFFFFFF;
  // k x k cells of a pair split must fit the 64 bits of its cell mask.
  static constexpr uint64_t kMinPairBuckets = 2;
  static constexpr uint64_t kMaxPairBuckets = 8;

  const DecisionTree& t_;
  std::string prefix_;
  const Matrix& m_;
  bool multiclass_;
};

// Prediction applies tuple i through table i, and the tuples, their lengths and K = `cfe_n_out`
// set how many columns the encodings append, so the input width (the matrix's features less the
// appended ones) follows from them alone. A fit writes one table per tuple (and, with residual
// evidence, one residual table per tuple), no empty tuple, and a K of at least 1 with its tuples:
// 1 for a single-output task; for "multiclass" 1 + the largest label rounded, which is
// `n_classes` (1 + the largest label truncated) for the whole-number labels a fit takes, and may
// be one more in a file fitted before fractional labels were refused. A table dropped, a tuple
// emptied or a K lost or changed would leave a file that answers rows of another width than the
// fit's, and refuses rows of its own. Fold evidence then reads K prior values and K sums of every
// table entry it meets, and residual evidence the first sum of an entry.
Defect check_fold_evidence(const VarnoltModel& model) {
  const std::size_t n_tuples = model.cfe_tuples.size();
  const std::string tuples = str(n_tuples) + " tuples of cfe_tuples";
  if (model.cfe_tables.size() != n_tuples) {
    return "cfe_tables holds " + str(model.cfe_tables.size()) + " tables for the " + tuples;
  }
  if (!model.cfe_resid_tables.empty() && model.cfe_resid_tables.size() != n_tuples) {
    return "cfe_resid_tables holds " + str(model.cfe_resid_tables.size()) +
           " tables for the " + tuples;
  }
  for (std::size_t i = 0; i < n_tuples; ++i) {
    if (model.cfe_tuples[i].empty()) return "tuple " + str(i) + " of cfe_tuples reads no column";
  }
  if (n_tuples == 0) return std::nullopt;
  const uint64_t k = model.cfe_n_out;
  if (k == 0) return "cfe_n_out is 0 but cfe_tuples holds " + str(n_tuples) + " tuples";
  if (model.task != "multiclass" && k != 1) {
    return "cfe_n_out is " + str(k) + " but the fold evidence of a " + model.task +
           " model has 1 target";
  }
  const uint64_t classes = model.n_classes;
  // A class count past the limit is refused with its own message below.
  if (model.task == "multiclass" && classes <= kMaxMulticlassClasses &&
      (k < classes || k - classes > 1)) {
    return "cfe_n_out is " + str(k) + " but the fold evidence of a multiclass model of " +
           str(classes) + " classes has " + str(classes) + " or " + str(classes + 1) + " targets";
  }
  if (model.cfe_prior.size() < k) {
    return "cfe_prior has " + str(model.cfe_prior.size()) + " entries for " + str(k) +
           " evidence targets";
  }
  for (std::size_t i = 0; i < n_tuples; ++i) {
    for (const auto& [key, entry] : model.cfe_tables[i].entries) {
      if (entry.sums.size() < k) {
        return "fold-evidence table " + str(i) + " has an entry of " + str(entry.sums.size()) +
               " sums for " + str(k) + " evidence targets";
      }
    }
  }
  for (std::size_t j = 0; j < model.cfe_resid_tables.size(); ++j) {
    for (const auto& [key, entry] : model.cfe_resid_tables[j].entries) {
      if (entry.sums.empty()) {
        return "residual-evidence table " + str(j) + " has an entry without a sum";
      }
    }
  }
  return std::nullopt;
}

// Prediction gives `n_classes` values per row and takes tree t for class
// (t / trees per class) mod n_classes: a fit writes one base score per class and whole rounds of
// n_classes x trees per class, so the output size stays tied to what the file holds.
Defect check_classes(const VarnoltModel& model) {
  const uint64_t k = model.n_classes;
  if (k == 0) return "a multiclass model has no classes";
  if (model.class_base_scores.size() != k) {
    return "a multiclass model of " + str(k) + " classes has " +
           str(model.class_base_scores.size()) + " class base scores";
  }
  const uint64_t per_class = std::max<uint64_t>(model.multiclass_trees_per_class, 1);
  uint64_t per_round = 0;
  if (!checked_mul(k, per_class, per_round) || model.trees.size() % per_round != 0) {
    return "a multiclass model of " + str(k) + " classes and " + str(per_class) +
           " trees per class holds " + str(model.trees.size()) +
           " trees, not a whole number of rounds";
  }
  return std::nullopt;
}

// What a fit or the edits would refuse to make, and a model whose predictions could overflow on
// rows of finite values, under the bound the edits hold their changes to.
Defect check_outputs(const VarnoltModel& model) {
  const double lr = model.learning_rate;
  if (!std::isfinite(lr)) return "learning_rate is " + number_text(lr) + "; it must be finite";
  if (!(lr > 0.0)) return "learning_rate is " + number_text(lr) + "; it must be greater than 0";
  if (model.task == "multiclass") {
    const double scale = model.multiclass_tree_lr_scale;
    if (!std::isfinite(scale) || !(scale > 0.0)) {
      return "multiclass_tree_lr_scale is " + number_text(scale) +
             "; it must be finite and greater than 0";
    }
  }
  // A weight of either sign is a fit's own: the corrective refit writes negative ones.
  const std::vector<double>& weights = model.dart_tree_weights;
  for (std::size_t t = 0; t < weights.size(); ++t) {
    if (!std::isfinite(weights[t])) {
      return "the weight of tree " + str(t) + " is " + number_text(weights[t]) +
             "; tree weights must be finite";
    }
  }
  const OutputBound bound = own_output_bound(model);
  if (!bound.finite()) {
    return "the start scores and the trees' weighted values reach " + number_text(bound.reach()) +
           "; predictions must stay finite";
  }
  return std::nullopt;
}

// The interaction columns follow the raw ones, numeric pairs then categorical pairs, each at its
// pair's place, and a fit keeps each column's edges (levels) beside its pair. A pair dropped,
// repeated or added, or a list emptied, moves the raw width that the pairs count out of the
// matrix, and the file would answer rows of another width than the fit's: each pair's edges must
// then still be those of the column at its place.
// With `b` null only the counts are compared: the raw width is counted from them.
Defect check_interaction_columns(const VarnoltModel& model, const BinnedData* b, uint64_t raw) {
  struct Kind {
    const char* name;
    const ColumnPairs& pairs;
    const FloatLists& edges;
  };
  uint64_t f = raw;
  for (const Kind& kind : {Kind{"numeric", model.numeric_interaction_pairs,
                                model.numeric_interaction_edges},
                           Kind{"categorical", model.categorical_interaction_pairs,
                                model.categorical_interaction_edges}}) {
    const std::string pairs = std::string(kind.name) + "_interaction_pairs";
    const std::string edges = std::string(kind.name) + "_interaction_edges";
    if (kind.pairs.size() != kind.edges.size()) {
      return pairs + " holds " + str(kind.pairs.size()) + " pairs for the " +
             str(kind.edges.size()) + " edge lists of " + edges;
    }
    if (b == nullptr) continue;
    for (std::size_t i = 0; i < kind.pairs.size(); ++i, ++f) {
      if (f >= b->bin_edges.size() || b->bin_edges[f] != kind.edges[i]) {
        return "pair " + str(i) + " of " + pairs + " appends feature " + str(f) +
               ", whose edges are not its own in " + edges;
      }
    }
  }
  return std::nullopt;
}

// A fit cuts a prior column at order statistics of its finite training values, the same rows whose
// codes the binned column holds. Codes are lower bounds among the column's edges (clamped to the
// last, which is the column's largest value), so for the edge e at index j of E, with c its code:
// - every value <= e has a code <= c, and the edge's position p_a (a >= j + 1) leaves at least
//   p_a + 1 finite values <= e;
// - every value >= e has a code >= c, and the E - 1 - j edges after it need later positions, so
//   at least n_finite - p_a values are >= e.
// The count of finite values n_finite is known only within bounds (bins 0 and last may hold
// infinities), so the check uses the bounds that hold for every count a fit could have seen:
// edges that fail them were not cut from this column (another column's lists, say).
Defect check_prior_column_ranks(const BinnedData& b, uint64_t f, const std::vector<double>& edges) {
  const std::vector<double>& cuts = b.bin_edges[f];
  const std::size_t ne = cuts.size();
  if (ne == 0 || edges.empty()) return std::nullopt;
  for (std::size_t j = 0; j < edges.size(); ++j) {
    if (edges[j] > cuts.back()) {
      return "edge " + str(j) + " of column " + str(f) + " of the vertical prior is " +
             number_text(edges[j]) + ", past the column's largest training value " +
             number_text(cuts.back());
    }
  }
  std::vector<uint64_t> per_code(ne, 0);
  with_code_column(b, f, [&](const auto* codes) {
    using Code = std::remove_cvref_t<decltype(*codes)>;
    for (uint64_t r = 0; r < b.n_rows; ++r) {
      const Code c = codes[r];
      if (c != kMissingCodeOf<Code>) ++per_code[std::min<std::size_t>(c, ne - 1)];
    }
  });
  uint64_t present = 0;
  for (const uint64_t n : per_code) present += n;
  // Codes strictly between the first and the last lie between two edges: finite values. The last
  // code's values are finite too when the largest value is.
  uint64_t surely_finite = 0;
  for (std::size_t c = 1; c + 1 < ne; ++c) surely_finite += per_code[c];
  if (ne >= 2 && std::isfinite(cuts.back())) surely_finite += per_code[ne - 1];
  const uint64_t k_max = vertical_prior_cut_count(present, b.n_rows);
  const uint64_t n_edges = edges.size();
  std::vector<uint64_t> at_most(ne, 0);  // rows with a code <= c
  uint64_t running = 0;
  for (std::size_t c = 0; c < ne; ++c) at_most[c] = running += per_code[c];
  for (std::size_t j = 0; j < n_edges; ++j) {
    const std::size_t c = numeric_code(cuts, edges[j]);
    const uint64_t below = at_most[c];
    const uint64_t above = present - (c == 0 ? 0 : at_most[c - 1]);
    uint64_t need_below = 0;
    uint64_t need_above = 0;
    if (surely_finite >= 1) {
      const uint64_t span = surely_finite - 1;
      need_below = std::min<uint64_t>((j + 1) * span / k_max, span) + 1;
      need_above = (n_edges - j) * span / k_max + 1;
    }
    if (below < need_below || above < need_above) {
      return "edge " + str(j) + " of column " + str(f) + " of the vertical prior is " +
             number_text(edges[j]) + ", which the column's training rows place at no quantile a "
             "fit cuts at (" + str(below) + " rows at or below it, " + str(above) +
             " at or above it)";
    }
  }
  return std::nullopt;
}

// A fit writes one edge list and one effect list per raw column: for a column with a function E
// strictly ascending finite edges (E >= 1, at most its cut count - 1) and E + 2 effects (E + 1
// finite bins and the non-finite one), for a column without one no edge and the single effect 0.
// A categorical column (under a mask of the raw width) gets none. A list shortened, reversed,
// repeated or moved to another column would load and answer rows by other bins than the fit's.
Defect check_vertical_prior(const VarnoltModel& model, const BinnedData& b, uint64_t raw) {
  const VerticalPrior& prior = model.vertical_prior;
  if (prior.effects.empty()) return std::nullopt;
  const bool masked = model.cat_features.size() == raw;
  const uint64_t most_edges = vertical_prior_cut_count(b.n_rows, b.n_rows) - 1;
  // The counts were checked against `raw` before; the bound keeps this walk inside the lists.
  const uint64_t columns = std::min<uint64_t>({raw, prior.edges.size(), prior.effects.size()});
  for (uint64_t f = 0; f < columns; ++f) {
    const std::vector<double>& edges = prior.edges[f];
    const std::vector<double>& effects = prior.effects[f];
    const std::string column = "column " + str(f) + " of the vertical prior";
    if (edges.empty()) {
      if (effects.size() != 1 || effects[0] != 0.0) {
        return column + " has no edge but effects other than the single 0";
      }
      continue;
    }
    if (effects.size() != edges.size() + 2) {
      return column + " has " + str(edges.size()) + " edges and " + str(effects.size()) +
             " effects; a column with E edges holds E + 2 effects";
    }
    if (masked && model.cat_features[f]) {
      return column + " has edges, but the fit gives a categorical column no function";
    }
    if (edges.size() > most_edges) {
      return column + " has " + str(edges.size()) + " edges; a fit on " + str(b.n_rows) +
             " rows cuts a column at most " + str(most_edges) + " times";
    }
    for (std::size_t j = 0; j < edges.size(); ++j) {
      if (!std::isfinite(edges[j])) {
        return column + " has edge " + number_text(edges[j]) + "; its edges are finite values";
      }
      if (j > 0 && !(edges[j - 1] < edges[j])) {
        return "the edges of " + column + " do not ascend at edge " + str(j);
      }
    }
    if (f < b.n_features && !is_categorical_feature(b, f) && has_code_column(b, f)) {
      if (Defect d = check_prior_column_ranks(b, f, edges)) return d;
    }
  }
  return std::nullopt;
}

// Where tree t reads feature f from a row: a split, one of its oblique or pair features, a lookup
// table's key or a leaf term. Margin nodes read the running margin, not a column.
std::optional<std::string> tree_read_of(const DecisionTree& t, uint64_t f) {
  for (std::size_t i = 0; i < t.split_features.size(); ++i) {
    const uint32_t g = t.split_features[i];
    if (g == kLeafFeature || g == kMarginFeature) continue;
    bool reads = g == f || (is_pair_node(t, i) && t.cat_pair_feat2[i] == f);
    if (i < t.is_oblique_split.size() && t.is_oblique_split[i]) {
      for (std::size_t s = 2 * i; s < 2 * i + 2 && s < t.oblique_features.size(); ++s) {
        reads = reads || t.oblique_features[s] == f;
      }
    }
    if (reads) return "node " + str(i) + " splits on it";
  }
  for (std::size_t i = 0; i < t.cat_lookups.size(); ++i) {
    const std::optional<CatLookup>& l = t.cat_lookups[i];
    if (l && (l->feature == f || l->feature2 == f || l->feature3 == f)) {
      return "the lookup table of node " + str(i) + " reads it";
    }
  }
  const auto term = [&](uint64_t g) { return g == f; };
  if (std::any_of(t.ramp_features.begin(), t.ramp_features.end(), term) ||
      std::any_of(t.leaf_pair_features.begin(), t.leaf_pair_features.end(), term) ||
      std::any_of(t.quad_pairs.begin(), t.quad_pairs.end(),
                  [&](const auto& pair) { return pair.first == f || pair.second == f; })) {
    return "a leaf term reads it";
  }
  return std::nullopt;
}

// Why column `col` of the matrix cannot be the score column of the self-scoring splits, or nothing.
// The loop leaves that column as the quantile bins of the finite margins of its last round's
// start, which no tree reads: every split a tree made on it became a margin node. The option's
// word alone proves nothing: a file of a plain fit with the flag set and `n_features` lowered by
// one would read its last raw column as missing in every row.
Defect not_a_score_column(const VarnoltModel& model, const BinnedData& b, uint64_t col) {
  const std::string lead = "n_features " + str(col) + " leaves feature " + str(col) +
                           " of the binned matrix to the score column of self_score_splits, but ";
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    if (std::optional<std::string> read = tree_read_of(model.trees[t], col)) {
      return lead + "tree " + str(t) + " reads it as a feature: " + *read;
    }
  }
  if (has_code_column(b, col)) {
    const bool missing = with_code_column(b, col, [&](const auto* codes) {
      using Code = std::remove_cvref_t<decltype(*codes)>;
      return std::find(codes, codes + b.n_rows, kMissingCodeOf<Code>) != codes + b.n_rows;
    });
    if (missing) return lead + "it holds missing values, where margins are finite";
  }
  return std::nullopt;
}

// A fit records `n_features` as the matrix's width before its loop, and a loop of the
// self-scoring splits appends its score column after it: the matrix is exactly that much wider.
// With `n_features` lowered, rows of one column fewer load, and the last raw column reads as
// missing in every row.
Defect check_matrix_width(const VarnoltModel& model, const BinnedData& b) {
  const bool score_column = model.task != "multiclass" && model.num_bins > 0 &&
                            self_score_splits_active(model, b);
  const uint64_t n = model.n_features;
  if (b.n_features == n + (score_column ? 1 : 0)) {
    return score_column ? not_a_score_column(model, b, n) : std::nullopt;
  }
  if (score_column) {
    return "n_features " + str(n) + " and the score column of self_score_splits make " +
           str(n + 1) + " features, not the binned matrix's " + str(b.n_features);
  }
  return "n_features " + str(n) + " is not the binned matrix's " + str(b.n_features) +
         " features";
}

// What a model predicts beside its trees (a fit of 0 rounds predicts it alone): the vertical
// prior, the category offsets and the class base scores.
bool holds_fitted_start(const VarnoltModel& model) {
  const VerticalPrior& prior = model.vertical_prior;
  return !prior.effects.empty() || !prior.edges.empty() || prior.mean != 0.0 ||
         !model.cat_offset_maps.empty() || !model.class_base_scores.empty();
}

}  // namespace

std::optional<std::string> find_model_defect(const VarnoltModel& model) {
  // Prediction and save_model serve only a model with its training bins; a file without them
  // is an untrained model, which holds no tree (a fit of 0 rounds keeps its bins).
  if (!model.binned.has_value() && !model.trees.empty()) {
    return "the model holds " + str(model.trees.size()) + " trees but no binned section";
  }
  // Likewise a fitted start: loaded without its bins it would be dropped without a word.
  if (!model.binned.has_value() && holds_fitted_start(model)) {
    return "the model holds a fitted start (vertical prior, category offsets or class base "
           "scores) but no binned section";
  }
  // Before the input width is counted from the encodings' state.
  if (Defect d = check_fold_evidence(model)) return d;
  Matrix matrix;
  // The matrix's flags and categorical codes are checked after the trees, whose defects name
  // what they read.
  std::optional<InputColumns> input_columns;
  if (model.binned.has_value()) {
    const BinnedData& b = *model.binned;
    if (Defect d = check_binned(b)) return d;
    if (Defect d = check_edges(b)) return d;
    InputColumns columns;
    if (Defect d = check_interaction_columns(model, nullptr, 0)) return d;
    if (Defect d = count_input_columns(model, columns)) return d;
    if (Defect d = check_interaction_columns(model, &b, columns.raw)) return d;
    // A fitted prior holds one edge list and one effect list per raw column of the fit, which ties
    // the width where the encodings' state alone cannot: a fold-evidence tuple dropped with its
    // table, or the first interaction pair with its edges.
    const VerticalPrior& prior = model.vertical_prior;
    if (!prior.effects.empty() &&
        (prior.effects.size() != columns.raw || prior.edges.size() != columns.raw)) {
      return "the vertical prior holds " + str(prior.edges.size()) + " edge lists and " +
             str(prior.effects.size()) + " effect lists for the " + str(columns.raw) +
             " raw input columns";
    }
    if (Defect d = check_vertical_prior(model, b, columns.raw)) return d;
    // Raw rows read every feature from virtual_first_id on as a derived one, missing when it has
    // no definition, while coded rows read the column itself.
    if (columns.derived == 0 && b.virtual_first_id < b.n_features) {
      return "the derived features start at feature " + str(b.virtual_first_id) +
             " but none is defined";
    }
    const uint64_t derived_first = columns.derived > 0 ? b.virtual_first_id : 0;
    matrix = Matrix{true, &b, b.n_features, columns.raw + columns.appended, derived_first,
                    derived_first + columns.derived};
    input_columns = columns;
  }
  const bool multiclass = model.task == "multiclass";
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    if (Defect d = TreeChecker(model.trees[i], i, matrix, multiclass).run()) return d;
  }
  if (input_columns) {
    if (Defect d = check_flags(model, *input_columns)) return d;
    if (Defect d = check_category_codes(*model.binned)) return d;
  }
  // The fit refuses labels from kMaxMulticlassClasses on, so no trained model has more classes;
  // the prediction methods size their output by this count.
  if (model.n_classes > kMaxMulticlassClasses) {
    return "n_classes " + str(model.n_classes) + " exceeds " + str(kMaxMulticlassClasses);
  }
  if (multiclass) {
    if (Defect d = check_classes(model)) return d;
  }
  // Last, so that an edit the checks above name keeps its own message.
  if (model.binned.has_value()) {
    if (Defect d = check_matrix_width(model, *model.binned)) return d;
  }
  return check_outputs(model);
}

}  // namespace varnolt
