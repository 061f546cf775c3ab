// model_queries.cpp: counting queries over a model's trees and the post-fit edits.
#include "tree/model_queries.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <unordered_map>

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

namespace {

// The largest magnitude a leaf of the tree gives before its weight and the learning rate: its
// value, or a cell or the default of its lookup table. `values` stands for the tree's own values.
double largest_leaf(const DecisionTree& t, const std::vector<double>& values) {
  double largest = 0.0;
  // Unlike fmax, a NaN value makes the bound NaN.
  const auto take = [&](double v) {
    const double a = std::fabs(v);
    if (std::isnan(a) || a > largest) largest = a;  // a > NaN never holds: NaN stays
  };
  for (std::size_t i = 0; i < t.split_features.size() && i < values.size(); ++i) {
    if (t.split_features[i] != kLeafFeature) continue;
    take(values[i]);
    if (i < t.cat_lookups.size() && t.cat_lookups[i].has_value()) {
      const CatLookup& l = *t.cat_lookups[i];
      for (const double c : l.bin_values) take(c);
      take(l.default_value);
    }
  }
  return largest;
}

// A bound on what the trees add to a prediction: the sum over trees of weight x learning-rate
// factor x largest leaf. Finite means no prediction of the trees' leaf values can overflow.
// `values_of(t)` gives tree t's values (edited or not).
template <class ValuesOf>
double tree_output_bound(const VarnoltModel& model, std::span<const double> weights,
                         ValuesOf&& values_of) {
  const double lr = model.learning_rate *
                    (model.task == "multiclass" ? model.multiclass_tree_lr_scale : 1.0);
  // A stored learning rate that is not finite spoils every prediction already; the edits are
  // judged by what they change.
  const double scale = std::isfinite(lr) ? std::fabs(lr) : 1.0;
  double bound = 0.0;
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const double w = t < weights.size() ? weights[t] : 1.0;
    const double largest = largest_leaf(model.trees[t], values_of(t));
    // A zero weight or leaf adds nothing, even against an infinite partner.
    if (w == 0.0 || largest == 0.0) continue;
    bound += std::fabs(w) * scale * largest;
  }
  return bound;
}

std::string number_text(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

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
  // Each weight may be finite while their products with the leaves, or the sum of those over the
  // trees, overflow every prediction. A model whose bound is not finite already (a file holding
  // such leaves) is judged by nothing the weights could mend.
  const auto own = [&](std::size_t t) -> const std::vector<double>& {
    return model.trees[t].values;
  };
  const double bound = tree_output_bound(model, weights, own);
  const double before = tree_output_bound(model, model.dart_tree_weights, own);
  if (!std::isfinite(bound) && std::isfinite(before)) {
    throw ValueError("weights make the trees' weighted leaf values sum to " + number_text(bound) +
                     "; predictions must stay finite");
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
  // Finite deltas may still add up to an infinite leaf, or to leaves whose weighted sum over the
  // trees overflows: the triplets that will be applied (those before the first one naming no
  // leaf) are tried on copies of their trees' values first, and nothing is applied when a result
  // is not finite.
  std::unordered_map<uint32_t, std::vector<double>> tried;
  for (std::size_t i = 0; i < tree_idx.size(); ++i) {
    const uint32_t t = tree_idx[i];
    const uint32_t k = node_idx[i];
    if (t >= model.trees.size()) break;
    const DecisionTree& tree = model.trees[t];
    if (k >= tree.values.size() ||
        (k < tree.split_features.size() && tree.split_features[k] != kLeafFeature)) {
      break;
    }
    std::vector<double>& values = tried.try_emplace(t, tree.values).first->second;
    values[k] += delta[i];
    if (!std::isfinite(values[k])) {
      throw ValueError("delta[" + std::to_string(i) + "] makes leaf " + std::to_string(k) +
                       " of tree " + std::to_string(t) + " " + number_text(values[k]) +
                       "; leaf values must stay finite");
    }
  }
  if (!tried.empty()) {
    const double bound = tree_output_bound(
        model, model.dart_tree_weights, [&](std::size_t t) -> const std::vector<double>& {
          const auto it = tried.find(static_cast<uint32_t>(t));
          return it != tried.end() ? it->second : model.trees[t].values;
        });
    const double before = tree_output_bound(
        model, model.dart_tree_weights,
        [&](std::size_t t) -> const std::vector<double>& { return model.trees[t].values; });
    if (!std::isfinite(bound) && std::isfinite(before)) {
      throw ValueError("delta makes the trees' weighted leaf values sum to " +
                       number_text(bound) + "; predictions must stay finite");
    }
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
