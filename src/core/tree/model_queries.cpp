// model_queries.cpp: counting queries over a model's trees and the post-fit edits.
#include "tree/model_queries.hpp"

#include <cmath>
#include <string>

#include "platform/failure.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

namespace {

// A per-node list too short for node i counts as "not set" there.
inline bool flag_at(const std::vector<bool>& flags, std::size_t i) {
  return i < flags.size() && flags[i];
}

inline bool is_pair_node(const DecisionTree& t, std::size_t i) {
  return i < t.cat_pair_feat2.size() && t.cat_pair_feat2[i] != kNoFeature;
}

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> tree_shapes(const VarnoltModel& model) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(model.trees.size());
  for (const DecisionTree& t : model.trees) {
    uint64_t leaves = 0;
    for (const uint32_t f : t.split_features) leaves += f == kLeafFeature ? 1 : 0;
    out.emplace_back(leaves, t.split_features.size() - leaves);
  }
  return out;
}

std::array<uint64_t, 5> split_op_counts(const VarnoltModel& model) {
  enum { kNumeric, kCatOnCat, kCatOnNumeric, kOblique, kPair };
  std::array<uint64_t, 5> counts{};
  if (!model.binned.has_value()) return counts;
  const std::vector<bool>& is_categorical = model.binned->is_categorical;
  for (const DecisionTree& t : model.trees) {
    for (std::size_t n = 0; n < t.split_features.size(); ++n) {
      const uint32_t f = t.split_features[n];
      if (f == kLeafFeature) continue;
      if (flag_at(t.is_oblique_split, n)) {
        ++counts[kOblique];
      } else if (is_pair_node(t, n)) {
        ++counts[kPair];
      } else if (flag_at(t.is_cat_split, n)) {
        // An interval split is a category mask over a numeric feature's bins; a derived feature
        // lies past the list and counts with the categorical features.
        const bool numeric_feature = f < is_categorical.size() && !is_categorical[f];
        ++counts[numeric_feature ? kCatOnNumeric : kCatOnCat];
      } else {
        ++counts[kNumeric];
      }
    }
  }
  return counts;
}

std::array<uint64_t, 5> lookup_op_counts(const VarnoltModel& model) {
  enum { kOne, kTwo, kThree, kNumericTable, kEntries };
  std::array<uint64_t, 5> counts{};
  for (const DecisionTree& t : model.trees) {
    for (const std::optional<CatLookup>& table : t.cat_lookups) {
      if (!table.has_value()) continue;
      counts[kEntries] += table->bin_values.size();
      if (table->is_numeric) {
        ++counts[kNumericTable];
      } else if (table->feature3 != kNoFeature) {
        ++counts[kThree];
      } else if (table->feature2 != kNoFeature) {
        ++counts[kTwo];
      } else {
        ++counts[kOne];
      }
    }
  }
  return counts;
}

std::vector<double> feature_split_counts(const VarnoltModel& model) {
  const uint64_t n_features = model.n_features > 0 ? model.n_features : 1;
  std::vector<double> counts(n_features, 0.0);
  const auto add = [&](uint32_t f) {
    if (f != kNoFeature && f < n_features) counts[f] += 1.0;
  };
  for (const DecisionTree& t : model.trees) {
    for (std::size_t n = 0; n < t.split_features.size(); ++n) {
      const uint32_t f = t.split_features[n];
      if (f == kLeafFeature) continue;
      if (flag_at(t.is_oblique_split, n)) {
        if (2 * n < t.oblique_features.size()) add(t.oblique_features[2 * n]);
        if (2 * n + 1 < t.oblique_features.size()) add(t.oblique_features[2 * n + 1]);
      } else {
        add(f);  // a margin node's 0xFFFFFFFE lies past every feature
      }
    }
  }
  return counts;
}

void set_tree_weights(VarnoltModel& model, std::vector<double> weights) {
  if (!weights.empty()) {
    if (weights.size() != model.trees.size()) {
      throw ValueError("tree weight length (" + std::to_string(weights.size()) +
                       ") must equal number of trees (" + std::to_string(model.trees.size()) +
                       ")");
    }
    for (const double w : weights) {
      if (!std::isfinite(w) || w < 0.0) {
        throw ValueError("tree weights must be finite and non-negative");
      }
    }
  }
  model.dart_tree_weights = std::move(weights);
}

void add_leaf_corrections(VarnoltModel& model, std::span<const uint32_t> tree_idx,
                          std::span<const uint32_t> node_idx, std::span<const double> delta) {
  if (tree_idx.size() != node_idx.size() || node_idx.size() != delta.size()) {
    throw ValueError("tree_idx, node_idx and delta must have equal lengths");
  }
  // A NaN or infinite delta would turn every row reaching its leaf into NaN or infinity, and
  // be saved so; refused before any correction is applied, as set_tree_weights refuses weights.
  for (const double d : delta) {
    if (!std::isfinite(d)) throw ValueError("delta values must be finite");
  }
  // Each triplet is checked and applied before the next: a failure keeps the earlier ones.
  for (std::size_t i = 0; i < tree_idx.size(); ++i) {
    const uint32_t t = tree_idx[i];
    const uint32_t k = node_idx[i];
    if (t >= model.trees.size()) {
      throw ValueError("tree_idx " + std::to_string(t) + " out of range (" +
                       std::to_string(model.trees.size()) + " trees)");
    }
    DecisionTree& tree = model.trees[t];
    if (k >= tree.values.size()) {
      throw ValueError("node_idx " + std::to_string(k) + " out of range for tree " +
                       std::to_string(t));
    }
    if (k < tree.split_features.size() && tree.split_features[k] != kLeafFeature) {
      throw ValueError("node " + std::to_string(k) + " of tree " + std::to_string(t) +
                       " is not a leaf");
    }
    tree.values[k] += delta[i];
  }
}

void set_soft_predict_bandwidth(VarnoltModel& model, double bw) {
  // NaN would mean "off" to predict anyway; storing 0 keeps the model file free of a NaN.
  if (std::isnan(bw) || bw < 0.0) {
    bw = 0.0;
  } else if (bw > 10.0) {
    bw = 10.0;
  }
  model.soft_predict_bandwidth = bw;
}

}  // namespace varnolt
