// model_queries.cpp: counting queries over a model's trees and the post-fit edits.
#include "tree/model_queries.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <unordered_map>

#include "platform/failure.hpp"
#include "tree/decision_tree.hpp"
#include "tree/output_bound.hpp"

namespace varnolt {

namespace {

// A per-node list too short for node i counts as "not set" there.
inline bool flag_at(const std::vector<bool>& flags, std::size_t i) {
  return i < flags.size() && flags[i];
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

namespace {

// Six significant digits, as the edits have always written numbers in their messages.
std::string six_digit_text(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// ValueError when the edited bound lets a margin overflow while the model's own did not (a model
// read from an earlier build's file may hold such leaves already: nothing an edit does could mend
// that). `what` names the edit's argument ("weights", "delta").
void check_output_bound(const VarnoltModel& model, const OutputBound& edited, bool plural,
                        const char* what) {
  if (edited.finite() || !own_output_bound(model).finite()) return;
  throw ValueError(std::string(what) + (plural ? " make" : " makes") +
                   " the trees' weighted leaf values sum to " + six_digit_text(edited.reach()) +
                   "; predictions must stay finite");
}

}  // namespace

void set_tree_weights(VarnoltModel& model, std::vector<double> weights) {
  if (!weights.empty()) {
    if (weights.size() != model.trees.size()) {
      throw ValueError("tree weight length (" + std::to_string(weights.size()) +
                       ") must equal number of trees (" + std::to_string(model.trees.size()) +
                       ")");
    }
    // A weight of either sign is the caller's (the corrective refit writes negative ones).
    for (const double w : weights) {
      if (!std::isfinite(w)) throw ValueError("tree weights must be finite");
    }
  }
  // Each weight may be finite while their products with the leaves, or the sum of those over the
  // trees, overflow.
  const auto own = [&](std::size_t t) -> std::span<const double> { return model.trees[t].values; };
  check_output_bound(model, output_bound(model, weights, own), true, "weights");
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
  // Every triplet is checked and tried, in list order, on copies of its tree's values; the model
  // changes only once all of them have passed, so a refused call applies nothing.
  std::unordered_map<uint32_t, std::vector<double>> tried;
  for (std::size_t i = 0; i < tree_idx.size(); ++i) {
    const uint32_t t = tree_idx[i];
    const uint32_t k = node_idx[i];
    if (t >= model.trees.size()) {
      throw ValueError("tree_idx " + std::to_string(t) + " out of range (" +
                       std::to_string(model.trees.size()) + " trees)");
    }
    const DecisionTree& tree = model.trees[t];
    if (k >= tree.values.size()) {
      throw ValueError("node_idx " + std::to_string(k) + " out of range for tree " +
                       std::to_string(t));
    }
    if (k < tree.split_features.size() && tree.split_features[k] != kLeafFeature) {
      throw ValueError("node " + std::to_string(k) + " of tree " + std::to_string(t) +
                       " is not a leaf");
    }
    std::vector<double>& values = tried.try_emplace(t, tree.values).first->second;
    values[k] += delta[i];
    if (!std::isfinite(values[k])) {
      throw ValueError("delta[" + std::to_string(i) + "] makes leaf " + std::to_string(k) +
                       " of tree " + std::to_string(t) + " " + six_digit_text(values[k]) +
                       "; leaf values must stay finite");
    }
  }
  if (tried.empty()) return;
  // Finite leaves may still add up to predictions that overflow.
  const auto edited = [&](std::size_t t) -> std::span<const double> {
    const auto it = tried.find(static_cast<uint32_t>(t));
    return it != tried.end() ? it->second : model.trees[t].values;
  };
  check_output_bound(model, output_bound(model, model.dart_tree_weights, edited), false, "delta");
  for (auto& [t, values] : tried) model.trees[t].values = std::move(values);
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
