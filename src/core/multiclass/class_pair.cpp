// class_pair.cpp: the confused pair of a round, its gradient, the tree and its K stored copies.
#include "multiclass/class_pair.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "boost/column_sampling.hpp"
#include "boost/row_sampling.hpp"
#include "leaf/chain_factors.hpp"
#include "leaf/newton_refit.hpp"
#include "multiclass/class_trees.hpp"
#include "platform/failure.hpp"
#include "tree/leaf_ids.hpp"

namespace varnolt {

std::pair<uint64_t, uint64_t> most_confused_pair(std::span<const double> probs,
                                                 std::span<const uint64_t> classes, uint64_t K) {
  VARNOLT_CHECK(K >= 2 && probs.size() >= classes.size() * K,
                "most_confused_pair: fewer than two classes or probabilities than rows x classes");
  const std::size_t kk = static_cast<std::size_t>(K);
  std::vector<double> count(kk, 0.0);
  std::vector<double> confusion(kk * kk, 0.0);
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const uint64_t y = classes[i];
    if (y >= K) continue;
    count[y] += 1.0;
    for (std::size_t v = 0; v < kk; ++v) {
      if (v != y) confusion[y * kk + v] += probs[i * kk + v];
    }
  }
  std::pair<uint64_t, uint64_t> best{0, 1};
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t a = 0; a + 1 < kk; ++a) {
    for (std::size_t b = a + 1; b < kk; ++b) {
      const double score = confusion[a * kk + b] / std::max(count[a], 1.0) +
                           confusion[b * kk + a] / std::max(count[b], 1.0);
      if (score > best_score) {
        best_score = score;
        best = {a, b};
      }
    }
  }
  return best;
}

void pair_gradients(std::span<const double> probs, std::span<const uint64_t> classes, uint64_t K,
                    uint64_t a, uint64_t b, double label_smooth,
                    std::span<const double> class_weights, std::span<double> g,
                    std::span<double> h) {
  const std::size_t n = classes.size();
  const std::size_t kk = static_cast<std::size_t>(K);
  VARNOLT_CHECK(a < K && b < K && probs.size() >= n * kk && g.size() >= n && h.size() >= n,
                "pair_gradients: buffers do not match the rows and classes");
  const bool smooth = label_smooth > 0.0;
  const double off_target = smooth ? label_smooth / static_cast<double>(K) : 0.0;
  const bool weighted = class_weights.size() == K;
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t y = classes[i];
    const auto target = [&](uint64_t k) {
      const double hit = y == k ? 1.0 : 0.0;
      return smooth ? (1.0 - label_smooth) * hit + off_target : hit;
    };
    const double w = weighted && y < class_weights.size() ? class_weights[y] : 1.0;
    const double pa = probs[i * kk + a];
    const double pb = probs[i * kk + b];
    g[i] = w * ((pa - target(a)) - (pb - target(b)));
    const double curvature = w * (pa + pb - (pa - pb) * (pa - pb));
    h[i] = curvature > 1e-16 ? curvature : 1e-16;  // NaN fails the test and gives the floor
  }
}

DecisionTree pair_tree_copy(const DecisionTree& tree, uint64_t v, uint64_t a, uint64_t b) {
  DecisionTree copy = tree;
  if (v == a) return copy;
  if (v == b) {
    scale_tree(copy, -1.0);
    return copy;
  }
  for (double& x : copy.values) x = 0.0;
  for (double& x : copy.ramp_slopes) x = 0.0;
  for (double& x : copy.leaf_pair_slopes) x = 0.0;
  for (double& x : copy.quad_slopes) x = 0.0;
  for (auto& lookup : copy.cat_lookups) {
    if (!lookup) continue;
    for (double& x : lookup->bin_values) x = 0.0;
    lookup->default_value = 0.0;
  }
  return copy;
}

void grow_pair_round(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                     uint64_t round) {
  const uint64_t kk = run.n_classes;
  const uint64_t n = run.n_rows;
  const std::size_t kz = static_cast<std::size_t>(kk);
  VARNOLT_CHECK(kk >= 2 && run.g.size() >= n && run.h.size() >= n && run.classes.size() == n,
                "grow_pair_round: fewer than two classes or short gradient buffers");
  // 1-2. The pair.
  const auto [a, b] = most_confused_pair(run.probs, run.classes, kk);
  // 3. Its gradient.
  pair_gradients(run.probs, run.classes, kk, a, b, model.label_smooth, model.class_weights,
                 std::span<double>(run.g).first(n), std::span<double>(run.h).first(n));
  // 4. Row set.
  std::vector<RowList> row_sets = sample_round_rows(model, run.rng, n, 1);
  RowList rows = row_sets.empty() ? RowList{} : std::move(row_sets[0]);
  // 5. Main effect, on the pair gradient.
  const std::optional<std::size_t> main_feature = class_main_effect(run, model, binned, round);
  const bool main_effect_tree = main_feature.has_value();
  // 6. Column mask: a main-effect tree allows only its feature and draws nothing.
  FeatureMask mask = tree_columns(run, model, round, 0, main_feature);
  // Class b takes the tree negated, so under monotone constraints it may not read a constrained
  // feature at all: any order it kept in one class it would reverse in the other.
  for (std::size_t f = 0; f < mask.size() && f < run.monotone.size(); ++f) {
    if (run.monotone[f] != 0) mask[f] = false;
  }
  // 7. Tree seed.
  const uint64_t seed = run.rng.next_u64();
  // 8. Growth.
  const bool sampled = !rows.empty() && (model.use_bootstrap || rows.size() < n);
  GrownClassTree grown = grow_class_tree(run, model, binned, run.g, run.h, rows, mask, seed,
                                         main_effect_tree, sampled, {}, &run.row_leaf);
  DecisionTree& tree = grown.tree;
  const std::size_t grown_nodes = tree.split_features.size();
  // 9. Leaf chain (honest is off on this path), traced for the leave-one-out step.
  ChainFactors chain_factors;
  start_chain_factors(&chain_factors, tree);
  estimate_class_leaves(run, model, tree, binned, rows, {}, grown.oblivious, &chain_factors);
  finish_class_tree(run, model, tree, binned, round, 1, 1.0, &chain_factors);
  fold_chain_factors(&chain_factors, tree);
  // 10. Training margins: one leave-one-out value per row moves the pair in opposite directions.
  const double step = model.learning_rate * model.multiclass_tree_lr_scale;
  // The grower's leaf ids hold while the chain left the nodes as grown.
  std::span<int32_t> leaf_ids;
  if (tree.split_features.size() == grown_nodes && run.row_leaf.size() == n) {
    leaf_ids = run.row_leaf;
    complete_leaf_ids(tree, binned, leaf_ids);
  }
  const std::vector<double> v = leave_one_out_values(run, model, tree, binned, run.g, run.h, rows,
                                                     chain_factors.slope, chain_factors.anchor,
                                                     leaf_ids);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    run.margins[i * kz + a] += v[i] * step;
    run.margins[i * kz + b] -= v[i] * step;
  }
  // 11. Evaluation margins.
  add_eval_margins(run, tree, a, model.learning_rate);
  add_eval_margins(run, tree, b, -model.learning_rate);
  // 12. The K stored copies, class 0's first.
  for (uint64_t c = 0; c < kk; ++c) {
    model.dart_tree_weights.push_back(1.0);
    model.trees.push_back(pair_tree_copy(tree, c, a, b));
    run.memory.add(model.trees.back());
  }
}

}  // namespace varnolt
