// threshold_tree.cpp: building threshold trees from plain trees, and their lockstep walk.
#include "tree/threshold_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "data/row_coding.hpp"
#include "platform/failure.hpp"
#include "tree/packed_tree.hpp"
#include "tree/routing.hpp"

namespace varnolt {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kMaxIndex = 0xFFFF;  // the 16-bit node fields

// Edges a threshold can stand for: every code search over them answers as std::lower_bound.
bool ascending_without_nan(const std::vector<double>& edges) {
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (std::isnan(edges[i]) || (i > 0 && !(edges[i - 1] <= edges[i]))) return false;
  }
  return true;
}

// Features the walk must read as codes: see the record's comment in the header.
std::vector<uint8_t> coded_features(std::span<const DecisionTree> trees, const BinnedData& binned,
                                    std::size_t width) {
  std::vector<uint8_t> coded(width, 0);
  std::vector<uint8_t> numeric_use(width, 0);
  for (const DecisionTree& t : trees) {
    for (std::size_t i = 0; i < t.split_features.size(); ++i) {
      const uint32_t f = t.split_features[i];
      if (f == kLeafFeature) continue;
      if (f >= width) {
        internal_failure("feature " + std::to_string(f) + " lies past the rows of width " +
                         std::to_string(width));
      }
      (t.is_cat_split[i] ? coded[f] : numeric_use[f]) = 1;
    }
  }
  for (std::size_t f = 0; f < width; ++f) {
    if (numeric_use[f] == 0 || coded[f] != 0) continue;
    const bool categorical = f < binned.is_categorical.size() && binned.is_categorical[f];
    const std::vector<double>& edges = binned.bin_edges[f];
    if (categorical || edges.empty() || !ascending_without_nan(edges)) coded[f] = 1;
  }
  return coded;
}

ThresholdTree threshold_tree(const DecisionTree& t, const BinnedData& binned,
                             std::span<const uint8_t> coded) {
  check_tree_shape(t);
  const std::size_t n = t.split_features.size();
  ThresholdTree out;
  out.source = &t;
  out.nodes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    ThresholdNode& node = out.nodes[i];
    const uint32_t f = t.split_features[i];
    node.missing_left = t.missing_goes_left[i] ? 1 : 0;
    if (f == kLeafFeature) {
      node.threshold = 0.0;
      node.feature = 0;
      node.child[0] = node.child[1] = static_cast<uint16_t>(i);
      node.kind = kPackedLeaf;
      continue;
    }
    const uint32_t left = t.left_children[i];
    const uint32_t right = t.right_children[i];
    if (left <= i || left >= n || right <= i || right >= n) {
      internal_failure("node " + std::to_string(i) + " has children (" + std::to_string(left) +
                       ", " + std::to_string(right) + ") outside (" + std::to_string(i) + ", " +
                       std::to_string(n) + ")");
    }
    node.feature = static_cast<uint16_t>(f);
    node.child[1] = static_cast<uint16_t>(left);
    node.child[0] = static_cast<uint16_t>(right);
    node.kind = t.is_cat_split[i] ? kPackedCategorical : kPackedNumeric;
    const uint16_t bin = t.split_bins[i];
    if (node.kind == kPackedCategorical || coded[f] != 0) {
      // A code is at most 0xFFFE once the missing code reads as NaN.
      node.threshold = static_cast<double>(bin);
    } else {
      const std::vector<double>& edges = binned.bin_edges[f];
      node.threshold = std::size_t{bin} + 1 < edges.size() ? edges[bin] : kInf;
    }
  }
  out.depth = walk_depth(t);
  return out;
}

// The step of one row from a subset node: NaN (the missing code) by the missing rule, else the
// code's bit in the node's mask.
uint32_t subset_child(const ThresholdTree& t, uint32_t i, double v) {
  const ThresholdNode& n = t.nodes[i];
  if (std::isnan(v)) return n.child[n.missing_left];
  const auto& mask = t.source->cat_left_masks[i];
  const uint32_t c = static_cast<uint32_t>(v);
  const uint32_t word = c / 64u;
  return n.child[word < mask.size() && ((mask[word] >> (c % 64u)) & 1u)];
}

}  // namespace

std::optional<ThresholdTrees> threshold_trees(std::span<const DecisionTree> trees,
                                              const BinnedData& binned, std::size_t width) {
  VARNOLT_CHECK(width <= binned.bin_edges.size(),
                "threshold_trees: rows wider than the stored edge lists");
  if (width > kMaxIndex) return std::nullopt;
  for (const DecisionTree& t : trees) {
    if (t.split_features.size() > kMaxIndex) return std::nullopt;
  }
  const std::vector<uint8_t> coded = coded_features(trees, binned, width);
  ThresholdTrees out;
  out.width = width;
  for (std::size_t f = 0; f < width; ++f) {
    if (coded[f] == 0) continue;
    const bool categorical = f < binned.is_categorical.size() && binned.is_categorical[f];
    out.coded.push_back(CodedFeature{static_cast<uint32_t>(f), categorical,
                                     categorical ? unmatched_level_code(binned, f) : kMissingCode,
                                     &binned.bin_edges[f]});
  }
  out.trees.reserve(trees.size());
  for (const DecisionTree& t : trees) out.trees.push_back(threshold_tree(t, binned, coded));
  return out;
}

void threshold_rows(const ThresholdTrees& t, const double* rows, std::size_t count, double* out) {
  const std::size_t w = t.width;
  std::memcpy(out, rows, count * w * sizeof(double));
  for (std::size_t r = 0; r < count; ++r) {
    for (const CodedFeature& c : t.coded) {
      const uint16_t code =
          code_cell(*c.edges, c.categorical, rows[r * w + c.feature], c.unmatched);
      out[r * w + c.feature] = code == kMissingCode ? std::numeric_limits<double>::quiet_NaN()
                                                    : static_cast<double>(code);
    }
  }
}

void threshold_values(const ThresholdTree& t, const double* rows, std::size_t width,
                      std::size_t count, double* out) {
  constexpr std::size_t kLanes = 8;
  // As the coded walk: past this depth, lockstep wastes more steps than mispredictions cost.
  constexpr uint32_t kMaxLockstepDepth = 16;
  const double* values = t.source->values.data();
  const ThresholdNode* nodes = t.nodes.data();
  const auto step = [&](uint32_t i, const double* row) -> uint32_t {
    const ThresholdNode& n = nodes[i];
    const double v = row[n.feature];
    if (n.kind == kPackedCategorical) [[unlikely]]
      return subset_child(t, i, v);
    // NaN fails the comparison, so it goes right unless the node sends missing values left.
    const uint32_t left = static_cast<uint32_t>(v <= n.threshold) | (n.missing_left & (v != v));
    return n.child[left];
  };
  std::size_t r = 0;
  for (; t.depth <= kMaxLockstepDepth && r + kLanes <= count; r += kLanes) {
    uint32_t idx[kLanes] = {};
    const double* base = rows + r * width;
    for (uint32_t d = 0; d < t.depth; ++d) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kLanes; ++k) idx[k] = step(idx[k], base + k * width);
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[r + k] = values[idx[k]];
  }
  for (; r < count; ++r) {
    const double* row = rows + r * width;
    uint32_t i = 0;
    while (nodes[i].kind != kPackedLeaf) i = step(i, row);
    out[r] = values[i];
  }
}

}  // namespace varnolt
