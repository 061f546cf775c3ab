// tree_check.cpp: the checks of one tree of a loaded model (array lengths, links, the features,
// bins, pairs and lookup tables it reads, unseen sides, hessian sums, leaf terms).
#include "io/tree_check.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "io/binned_check.hpp"
#include "platform/failure.hpp"
#include "tree/coded_row.hpp"

namespace varnolt::model_check_detail {
namespace {

class TreeChecker {
 public:
  TreeChecker(const DecisionTree& t, std::size_t index, const MatrixShape& m, bool multiclass)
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
    // The walkers read a recorded unseen side at every categorical node: a tree records none or
    // all.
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
  const MatrixShape& m_;
  bool multiclass_;
};

}  // namespace

Defect check_tree(const DecisionTree& t, std::size_t index, const MatrixShape& m,
                  bool multiclass) {
  return TreeChecker(t, index, m, multiclass).run();
}

}  // namespace varnolt::model_check_detail
