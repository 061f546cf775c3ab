// extra_terms.cpp: per-leaf ramp, pair and quadratic terms and the ramp feature layout.
#include "leaf/extra_terms.hpp"

#include <limits>
#include <string>

#include "data/binned_data.hpp"
#include "platform/failure.hpp"

namespace varnolt {

namespace {

// Reads one row's codes from a flat span at offset + stride * f. `width` bounds the feature index,
// and the maximum size_t leaves only the span length as the bound.
struct StridedCodes {
  std::span<const uint16_t> codes;
  std::size_t offset;
  std::size_t stride;
  std::size_t width;

  // The code of f as a float, or false when absent.
  bool get(uint64_t f, double& out) const {
    if (f == kNoFeature || f >= width) return false;
    // offset + stride * f < size, written so that it cannot overflow.
    if (offset >= codes.size()) return false;
    // For example, with size 10, offset 3 and stride 4, the limit is (10 - 1 - 3) / 4 = 1. So f =
    // 1 reads index 7, while f = 2 (index 11) is rejected. A stride of 0 makes every feature read
    // codes[offset].
    if (stride != 0 && f > (codes.size() - 1 - offset) / stride) return false;
    const uint16_t c = codes[offset + stride * f];
    if (c == kMissingCode) return false;
    out = static_cast<double>(c);
    return true;
  }
};

// A training row of the binned matrix, whatever the widths of its columns.
struct TrainingCodes {
  const BinnedData& binned;
  std::size_t row;

  bool get(uint64_t f, double& out) const {
    // Besides the matrix bounds, the feature needs a code column, so columns without codes count
    // as absent rather than failing.
    if (f == kNoFeature || f >= binned.n_features || !has_code_column(binned, f)) return false;
    const uint16_t c = training_code(binned, f, row);
    if (c == kMissingCode) return false;
    out = static_cast<double>(c);
    return true;
  }
};

// Row is any type whose get(f, out) returns false for an absent code. A term is skipped whole when
// any one of its codes is absent.
template <class Row>
double extra_terms(const DecisionTree& tree, std::size_t node, const Row& row) {
  if (!has_extra_terms(tree)) return 0.0;
  double sum = 0.0;
  const std::size_t k = tree.ramp_k;
  // Node n's ramp slots are n*k .. n*k+k-1; for example k = 2 and node 3 use slots 6 and 7 and
  // need length 8. A feature layout too short for this node skips the ramp part silently, but a
  // slope array shorter than the layout fails the check.
  if (!tree.ramp_slopes.empty() && k >= 1 && (node + 1) * k <= tree.ramp_features.size()) {
    VARNOLT_CHECK((node + 1) * k <= tree.ramp_slopes.size(),
                  "leaf_extra_terms: ramp slot " + std::to_string((node + 1) * k - 1) +
                      " lies past ramp_slopes of length " + std::to_string(tree.ramp_slopes.size()));
    for (std::size_t j = 0; j < k; ++j) {
      double c;
      if (row.get(tree.ramp_features[node * k + j], c)) sum += c * tree.ramp_slopes[node * k + j];
    }
  }
  // A pair term has one slope per node and two features at 2*node and 2*node+1. It adds c1 * c2 *
  // slope.
  if (node < tree.leaf_pair_slopes.size() && 2 * node + 1 < tree.leaf_pair_features.size()) {
    double c1, c2;
    if (row.get(tree.leaf_pair_features[2 * node], c1) &&
        row.get(tree.leaf_pair_features[2 * node + 1], c2)) {
      sum += c2 * (c1 * tree.leaf_pair_slopes[node]);
    }
  }
  // The m quadratic pairs are shared by all nodes, since quad_pairs is indexed by j alone. Only
  // the slopes are per node, at node*m + j.
  const std::size_t m = tree.quad_n_interactions;
  if (!tree.quad_slopes.empty() && m >= 1 && (node + 1) * m <= tree.quad_slopes.size()) {
    VARNOLT_CHECK(tree.quad_pairs.size() >= m,
                  "leaf_extra_terms: quad_pairs of length " + std::to_string(tree.quad_pairs.size()) +
                      " is shorter than quad_n_interactions " + std::to_string(m));
    for (std::size_t j = 0; j < m; ++j) {
      const auto [a, b] = tree.quad_pairs[j];
      double ca, cb;
      if (row.get(a, ca) && row.get(b, cb)) sum += cb * (ca * tree.quad_slopes[node * m + j]);
    }
  }
  return sum;
}

}  // namespace

double leaf_extra_terms(const DecisionTree& tree, std::size_t node, std::span<const uint16_t> codes,
                        std::size_t n_rows, std::size_t row) {
  // Column-major layout: the row is the offset, n_rows is the stride, and there is no width bound.
  if (row >= n_rows) return 0.0;
  return extra_terms(tree, node,
                     StridedCodes{codes, row, n_rows, std::numeric_limits<std::size_t>::max()});
}

double leaf_extra_terms_training(const DecisionTree& tree, std::size_t node,
                                 const BinnedData& binned, std::size_t row) {
  if (row >= binned.n_rows) return 0.0;
  return extra_terms(tree, node, TrainingCodes{binned, row});
}

double leaf_extra_terms_strided(const DecisionTree& tree, std::size_t node,
                                std::span<const uint16_t> codes, std::size_t offset,
                                std::size_t stride, std::size_t width) {
  // There is no row guard here; an offset past the span simply makes every code absent.
  return extra_terms(tree, node, StridedCodes{codes, offset, stride, width});
}

// The layout is built top-down. Each child's slot 0 is its parent's split feature, and slots
// 1..k-1 are the parent's slots shifted by one. Nodes are visited in index order, so a child
// inherits its parent's ancestors only when the parent's index is below the child's. For example,
// with k = 2, root 0 splits on 5, so child 1 gets {5, none}; if 1 splits on 7, its child gets {7,
// 5}.
std::vector<uint32_t> ramp_feature_layout(const DecisionTree& tree, std::size_t k) {
  VARNOLT_CHECK(k >= 1, "ramp_feature_layout: k must be at least 1");
  const std::size_t n = tree.split_features.size();
  std::vector<uint32_t> slots(n * k, kNoFeature);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t feature = tree.split_features[i];
    if (feature == kLeafFeature) continue;
    VARNOLT_CHECK(i < tree.left_children.size() && i < tree.right_children.size(),
                  "ramp_feature_layout: child arrays shorter than the node count");
    for (const uint32_t c : {tree.left_children[i], tree.right_children[i]}) {
      // Child ids at or past the node count are skipped.
      if (c >= n) continue;
      slots[c * k] = feature;
      for (std::size_t j = 1; j < k; ++j) slots[c * k + j] = slots[i * k + j - 1];
    }
  }
  return slots;
}

}  // namespace varnolt
