// shared_trees.cpp: shared multi-output rounds (items, growth, class copies, the probability
// average round) and ordered multi-output folds.
#include "multiclass/shared_trees.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boost/column_sampling.hpp"
#include "boost/feature_signals.hpp"
#include "boost/round_trees.hpp"
#include "boost/row_sampling.hpp"
#include "boost/tree_step.hpp"
#include "grow/growing_tree.hpp"
#include "grow/unseen_sides.hpp"
#include "leaf/chain_factors.hpp"
#include "leaf/leaf_lookups.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/post_chain.hpp"
#include "leaf/robust_values.hpp"
#include "leaf/shrinkage.hpp"
#include "multi/multi_grow.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/class_trees.hpp"
#include "multiclass/coupled_leaves.hpp"
#include "multiclass/lookup_plans.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/leaf_value.hpp"
#include "leaf/monotone_order.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// One tree of a shared round, built before any tree is grown.
struct ClassTreeItem {
  RowList rows;
  FeatureMask feature_mask;
  RowList split_rows;
  RowList estimation_rows;
  std::vector<uint64_t> in_sample;
  uint64_t seed = 0;
  std::size_t depth = 0;
  double lambda = 0.0;
  bool oblivious = false;
  bool extra_trees = false;
  bool adaptive = false;
  bool main_effect = false;
};

// Step 1 of both multi-output paths: class-major K x n gradients and hessians of the round.
void class_major_gradients(MulticlassRun& run, const VarnoltModel& model) {
  const std::size_t n = static_cast<std::size_t>(run.n_rows);
  const uint64_t kk = run.n_classes;
  run.grad_km.resize(static_cast<std::size_t>(kk) * n);
  run.hess_km.resize(static_cast<std::size_t>(kk) * n);
  for (uint64_t k = 0; k < kk; ++k) {
    class_gradients(run.probs, run.classes, kk, k, model.label_smooth, model.class_weights,
                    std::span<double>(run.grad_km).subspan(k * n, n),
                    std::span<double>(run.hess_km).subspan(k * n, n));
  }
}

// Every `main_effect_interval` rounds: the feature whose signal, summed over the classes' blocks
// of the class-major gradients, dominates the others.
std::optional<std::size_t> shared_main_effect(const MulticlassRun& run, const VarnoltModel& model,
                                              const BinnedData& binned, uint64_t round) {
  if (run.n_features == 0 || model.main_effect_interval == 0 ||
      (round + 1) % model.main_effect_interval != 0) {
    return std::nullopt;
  }
  const std::size_t n = static_cast<std::size_t>(run.n_rows);
  std::vector<ScoredFeature> scored;
  scored.reserve(static_cast<std::size_t>(run.n_features));
  for (std::size_t f = 0; f < run.n_features; ++f) {
    double score = 0.0;
    for (std::size_t k = 0; k < run.n_classes; ++k) {
      score += feature_signal_score(model.split_pessimism, binned, f,
                                    std::span<const double>(run.grad_km).subspan(k * n, n),
                                    std::span<const double>(run.hess_km).subspan(k * n, n),
                                    model.lambda_reg);
    }
    scored.emplace_back(f, score);
  }
  return pick_dominant_feature(model.gamma, std::move(scored), false, 0);
}

bool robust_active(const VarnoltModel& model) {
  return any_robust_option(robust_leaf_options(model));
}

MultiGrowSettings multi_settings(const VarnoltModel& model, const ClassTreeItem& item,
                                 bool coupled) {
  MultiGrowSettings s;
  s.lambda = item.lambda;
  s.gamma = model.gamma;
  s.max_depth = item.depth;
  s.min_child_weight = model.min_child_weight;
  s.colsample_bylevel = model.colsample_bylevel;
  s.seed = item.seed;
  s.random_strength = model.random_strength;
  s.cat_smooth = model.cat_smooth;
  s.gain_penalty = model.gain_penalty;
  s.extra_trees = item.extra_trees;
  s.coupled = coupled;
  s.cat_pair = cat_pair_config(model, false);
  s.adaptive = item.adaptive;
  return s;
}

// row_leaf receives each training row's leaf where the grower records it, else -1.
DecisionTree build_class_tree(const ClassTreeItem& item, const MultiOutputData& data,
                              const MultiGrowSettings& settings, bool honest, bool sampled,
                              std::vector<int32_t>& row_leaf) {
  DecisionTree tree;
  const RowList& rows = honest ? item.split_rows : item.rows;
  if (item.oblivious) {
    grow_tree_multi_output_oblivious(tree, data, rows, item.feature_mask, settings);
    row_leaf.assign(data.n, -1);
  } else {
    grow_tree_multi_output(tree, data, rows, item.feature_mask, settings, &row_leaf);
  }
  // The multiclass task takes no sample weights: a tree on every row weighs each row 1. A sampled
  // tree weighs each of its rows by its hessians summed over the classes, as a class tree on a
  // sample weighs them by its class's, so that a level it did not see takes the child nearer the
  // node's own values; and levels the sample missed, which would all go right tree after tree,
  // go where unseen levels go. New groups of a grouping column ended at log-losses of 3-6 (1.5-2
  // unsampled).
  std::vector<double> side;
  if (sampled) {
    side.assign(data.n, 0.0);
    for (const uint32_t r : rows) {
      double s = 0.0;
      for (std::size_t k = 0; k < data.K; ++k) s += data.hess[k * data.n + r];
      side[r] = s;
    }
  }
  record_unseen_sides(tree, data.binned, rows, side, row_leaf);
  if (sampled) {
    send_absent_levels_unseen(tree, data.binned, rows,
                              honest ? std::span<const uint32_t>(item.estimation_rows)
                                     : std::span<const uint32_t>{});
  }
  return tree;
}

// Per-class leaf values of a copy (steps 10.2 and 5.2): the robust estimators when honest or one
// of them is on, else the plain Newton refit.
void class_leaf_values(const VarnoltModel& model, DecisionTree& copy, const BinnedData& binned,
                       std::span<const double> g, std::span<const double> h,
                       std::span<const uint32_t> rows, std::span<const uint32_t> estimation_rows,
                       double lambda, bool honest) {
  if (honest) {
    robust_leaf_values(copy, binned, g, h, estimation_rows, lambda, model.honest_tau,
                       robust_leaf_options(model));
    if (model.cat_lookup_smooth > 0.0 && !model.adaptive_leaf_experts) {
      refit_leaf_lookups(copy, binned, g, h, estimation_rows, lambda, model.cat_lookup_smooth,
                         model.min_child_weight);
    }
  } else if (!robust_active(model)) {
    newton_refit_leaves(copy, binned, g, h, rows, lambda, 0.0, 0.0);
  } else {
    robust_leaf_values(copy, binned, g, h, rows, lambda, 0.0, robust_leaf_options(model));
  }
}

void coupled_override(DecisionTree& copy, const CoupledLeafSolution& solution, uint64_t K,
                      uint64_t k) {
  const std::size_t kk = static_cast<std::size_t>(K);
  for (std::size_t v = 0; v < copy.values.size() && v < solution.node_counts.size(); ++v) {
    if (solution.node_counts[v] != 0) copy.values[v] = solution.node_values[v * kk + k];
  }
}

// The multi-output growers take no constraint of their own: every class copy is held to the
// order once its values are final, before it moves any margin, within `cap` (0: none). Returns
// whether a value moved.
bool hold_copy_order(const MulticlassRun& run, DecisionTree& copy, const BinnedData& binned,
                     double cap) {
  return hold_monotone_order(copy, binned, run.monotone, cap);
}

// Steps 10.7 to 10.10 of a class copy.
void finish_copy(MulticlassRun& run, const VarnoltModel& model, DecisionTree& copy,
                 const BinnedData& binned, std::span<const double> g, uint64_t n,
                 ChainFactors* trace = nullptr) {
  leaf_eb_shrink(model, copy, run.leaf_eb_sums, binned.gain_unit);
  smooth_sibling_leaves_traced(model.leaf_sibling_smooth, copy, trace);
  scale_by_sign_confidence(model, copy, binned, g, n);
  cap_newton_decrement(model.lambda_reg, model.newton_decrement_cap, copy);
}

std::vector<double> tree_values_of_rows(const DecisionTree& tree, const BinnedData& binned,
                                        uint64_t n) {
  std::vector<double> out(static_cast<std::size_t>(n));
  for (uint64_t i = 0; i < n; ++i) out[i] = leaf_value(tree, binned, i);
  return out;
}

// Probability-average single round: each class copy's nodes become smoothed class frequencies.
void probability_average_values(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                                const std::vector<DecisionTree>& trees,
                                const std::vector<ClassTreeItem>& items,
                                std::size_t first_appended) {
  const uint64_t kk = run.n_classes;
  const std::size_t kz = static_cast<std::size_t>(kk);
  const std::size_t t_count = trees.size();
  std::vector<double> prior(kz, 0.5);
  for (const uint64_t y : run.classes) {
    if (y < kk) prior[y] += 1.0;
  }
  double total = 0.0;
  for (const double c : prior) total += c;
  if (!(total > 1e-12)) total = 1e-12;
  for (double& c : prior) c /= total;
  const double alpha = std::max(model.label_smooth, 0.0) * static_cast<double>(kk);
  for (std::size_t j = 0; j < t_count; ++j) {
    const DecisionTree& tree = trees[j];
    const std::size_t n_nodes = tree.values.size();
    const RowList& rows = model.honest && !items[j].estimation_rows.empty()
                              ? items[j].estimation_rows
                              : items[j].rows;
    std::vector<double> class_count(n_nodes * kz, 0.0);
    std::vector<double> node_total(n_nodes, 0.0);
    for (const uint32_t i : rows) {
      const uint32_t b = leaf_index(tree, binned, i);
      const uint64_t y = run.classes[i];
      if (y < kk) class_count[b * kz + y] += 1.0;
      node_total[b] += 1.0;
    }
    for (std::size_t k = 0; k < kz; ++k) {
      DecisionTree& copy = model.trees[first_appended + k * t_count + j];
      for (std::size_t b = 0; b < n_nodes && b < copy.values.size(); ++b) {
        copy.values[b] = node_total[b] > 0.0
                             ? (alpha * prior[k] + class_count[b * kz + k]) / (node_total[b] + alpha)
                             : prior[k];
      }
      // Class frequencies: no step cap bounds them.
      hold_copy_order(run, copy, binned, 0.0);
    }
  }
}

}  // namespace

SharedItemShape shared_item_shape(const VarnoltModel& model, uint64_t j, uint64_t t_count,
                                  bool main_effect) {
  const bool policy_oblivious = model.grow_policy == "oblivious";
  const std::size_t max_depth = static_cast<std::size_t>(model.max_depth);
  SharedItemShape out;
  if (main_effect) {
    out.depth = static_cast<std::size_t>(
        std::max<uint64_t>(1, std::min<uint64_t>(model.main_effect_depth, model.max_depth)));
    out.lambda = model.lambda_reg;
    return out;
  }
  const bool random_thresholds = model.extra_trees && model.prob_avg;
  if (t_count >= 3 && model.hetero_trees && j % 3 == 1) {
    out.depth = std::max<std::size_t>(2, std::max<std::size_t>(max_depth, 1) - 1);
    out.lambda = 2.0 * model.lambda_reg;
    out.oblivious = !policy_oblivious;  // the contrast policy
    return out;
  }
  if (t_count >= 3 && model.hetero_trees && j % 3 == 2) {
    out.depth = max_depth + 1;
    out.lambda = 0.5 * model.lambda_reg;
    out.extra_trees = random_thresholds;
    return out;
  }
  out.depth = max_depth;
  out.lambda = model.lambda_reg;
  out.oblivious = policy_oblivious;
  out.extra_trees = random_thresholds;
  out.adaptive = model.grow_policy == "adaptive";
  return out;
}

void grow_shared_round(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                       uint64_t round) {
  const uint64_t kk = run.n_classes;
  const uint64_t n = run.n_rows;
  const std::size_t nz = static_cast<std::size_t>(n);
  const std::size_t kz = static_cast<std::size_t>(kk);
  const uint64_t t_count = run.trees_per_class;
  const double s = run.tree_scale;
  const bool prob_avg_round = run.n_rounds == 1 && model.prob_avg;
  const bool coupled = model.multiclass_coupled_leaves && !model.prob_avg;
  // 1. Gradients (unit hessians in the probability-average single round).
  class_major_gradients(run, model);
  if (prob_avg_round) std::fill(run.hess_km.begin(), run.hess_km.end(), 1.0);
  // 2. Row sets, once the round's items could be held: each its drawn list and the split rows
  // taken from it (as long in all), its leaf of every row, its tree and their copies a class.
  run.memory.check_round_start(
      t_count, sizeof(ClassTreeItem) + 2 * heap_block_bytes(least_round_rows(model, n) * 4) +
                   sizeof(std::vector<int32_t>) + heap_block_bytes(n * 4) +
                   sizeof(DecisionTree) + kk * smallest_tree_bytes());
  std::vector<RowList> row_sets = sample_round_rows(model, run.rng, n, t_count);
  // 3. Main effect: one dominant feature for the round, on class-summed signals.
  const std::optional<std::size_t> main_feature = shared_main_effect(run, model, binned, round);
  // 4. Items.
  std::vector<ClassTreeItem> items(static_cast<std::size_t>(t_count));
  for (uint64_t j = 0; j < t_count; ++j) {
    ClassTreeItem& item = items[j];
    item.rows = j < row_sets.size() ? std::move(row_sets[j]) : RowList{};
    item.main_effect = j == 0 && main_feature.has_value();
    item.feature_mask =
        tree_columns(run, model, round, j, item.main_effect ? main_feature : std::nullopt);
    if (model.honest) {
      RowSplit split = honest_split(model, run.rng, item.rows, n, item.in_sample);
      item.split_rows = std::move(split.split_rows);
      item.estimation_rows = std::move(split.estimation_rows);
    } else {
      item.split_rows = item.rows;
    }
    item.seed = run.rng.next_u64();
    const SharedItemShape shape = shared_item_shape(model, j, t_count, item.main_effect);
    item.depth = shape.depth;
    item.lambda = shape.lambda;
    item.oblivious = shape.oblivious;
    item.extra_trees = shape.extra_trees;
    item.adaptive = shape.adaptive;
  }
  // 5. Growing: independent items in the probability-average single round, collected in item
  // order; otherwise one after the other.
  const MultiOutputData data{binned, run.grad_km, run.hess_km, run.probs, kz, nz};
  // Each tree's leaf of every row (items write only their own list).
  std::vector<std::vector<int32_t>> leaf_ids(static_cast<std::size_t>(t_count));
  const auto build = [&](std::size_t j) {
    run.stop.throw_if_requested();
    ClassTreeItem& item = items[j];
    const bool sampled = !item.rows.empty() && (model.use_bootstrap || item.rows.size() < n);
    return build_class_tree(item, data, multi_settings(model, item, coupled), model.honest,
                            sampled, leaf_ids[j]);
  };
  std::vector<DecisionTree> trees(static_cast<std::size_t>(t_count));
  // Grown a slice at a time (one tree at a time outside the parallel round), each slice judged
  // by what its trees and their copies a class take before the next grows.
  const bool parallel = t_count >= 2 && prob_avg_round && !(model.ncl_lambda > 0.0);
  const std::size_t slice = parallel ? kRoundItemSlice : 1;
  uint64_t round_bytes = heap_block_bytes(t_count * sizeof(ClassTreeItem)) +
                         heap_block_bytes(t_count * sizeof(DecisionTree)) +
                         heap_block_bytes(t_count * sizeof(std::vector<int32_t>));
  if (run.memory.active()) {
    for (const ClassTreeItem& item : items) {
      round_bytes += heap_block_bytes(item.rows.capacity() * 4) +
                     heap_block_bytes(item.split_rows.capacity() * 4) +
                     heap_block_bytes(item.estimation_rows.capacity() * 4);
    }
  }
  uint64_t done_bytes = 0;
  uint64_t least = 0;
  uint64_t least_kept = 0;  // of one class's copy of a grown tree, as each joins the fit
  for (std::size_t begin = 0; begin < trees.size(); begin += slice) {
    const std::size_t end = std::min(trees.size(), begin + slice);
    if (parallel) {
      parallel_for(end - begin, [&](std::size_t i) { trees[begin + i] = build(begin + i); });
    } else {
      trees[begin] = build(begin);
    }
    if (!run.memory.active()) continue;
    for (std::size_t j = begin; j < end; ++j) {
      const uint64_t bytes = tree_bytes(trees[j]) - sizeof(DecisionTree) +
                             heap_block_bytes(leaf_ids[j].capacity() * 4) +
                             kk * tree_bytes(trees[j], true);
      const uint64_t kept = tree_bytes(trees[j], true);
      done_bytes += bytes;
      least = j == 0 ? bytes : std::min(least, bytes);
      least_kept = j == 0 ? kept : std::min(least_kept, kept);
    }
    run.memory.check_round(t_count, end, done_bytes, least, round_bytes,
                           saturating_mul(t_count, kk), least_kept);
  }
  // 6. Negative correlation: after all trees are grown, G moves by every earlier tree's grower
  // values (the same for every class); only the per-class refits see it.
  for (uint64_t j = 0; j + 1 < t_count && model.ncl_lambda > 0.0; ++j) {
    const std::vector<double> v = tree_values_of_rows(trees[j], binned, n);
    for (std::size_t k = 0; k < kz; ++k) {
      for (std::size_t i = 0; i < nz; ++i) run.grad_km[k * nz + i] += model.ncl_lambda * s * v[i];
    }
  }
  const auto refit_rows = [&](std::size_t j) -> const RowList& {
    return model.honest ? items[j].estimation_rows : items[j].rows;
  };
  // 7. Coupled solve.
  std::vector<CoupledLeafSolution> solutions;
  if (coupled) {
    for (std::size_t j = 0; j < trees.size(); ++j) {
      solutions.push_back(solve_coupled_multiclass_leaves(model, trees[j], binned, run.labels,
                                                          run.probs, refit_rows(j), kk,
                                                          model.label_smooth));
    }
  }
  // 8. Lookup plans.
  std::vector<PlanList> plans;
  if (model.adaptive_leaf_experts && model.cat_lookup_smooth > 0.0 && kk >= 3) {
    for (std::size_t j = 0; j < trees.size(); ++j) {
      plans.push_back(leaf_lookup_plans(model, trees[j], binned, run.grad_km, run.hess_km, kk,
                                        refit_rows(j)));
    }
  }
  const bool all_plans = !plans.empty() && plans.size() == trees.size();
  // 9. Joint class lookups: joint[j][k][node].
  std::vector<std::vector<std::vector<std::optional<CatLookup>>>> joint;
  if (model.multiclass_joint_cll && coupled && all_plans && model.cat_lookup_smooth > 0.0 &&
      kk >= 3) {
    for (std::size_t j = 0; j < trees.size(); ++j) {
      joint.push_back(joint_class_lookups(model, trees[j], binned, run.labels, run.probs, kk,
                                          refit_rows(j), plans[j], solutions[j]));
    }
  }
  // Every class copy of tree j has tree j's nodes: the rows the grower did not record are
  // routed once per tree, not once per copy.
  for (std::size_t j = 0; j < trees.size(); ++j) complete_leaf_ids(trees[j], binned, leaf_ids[j]);
  // 10. Class copies, class 0's first.
  const std::size_t first_appended = model.trees.size();
  const CatTupleConfig tuples = cat_tuple_config(model);
  std::vector<double> g(nz);
  std::vector<double> h(nz);
  for (uint64_t k = 0; k < kk; ++k) {
    std::copy_n(run.grad_km.begin() + static_cast<std::ptrdiff_t>(k * nz), nz, g.begin());
    std::copy_n(run.hess_km.begin() + static_cast<std::ptrdiff_t>(k * nz), nz, h.begin());
    for (std::size_t j = 0; j < trees.size(); ++j) {
      const ClassTreeItem& item = items[j];
      DecisionTree copy = trees[j];
      const double lambda = item.lambda;
      // The leave-one-out step recomputes the class's Newton values from g and h: the chain
      // records, from the refit on, what it did to each node beyond the scale and count shrink
      // that step applies itself, so the margins move as far as the stored copy.
      ChainFactors chain_factors;
      ChainFactors* const trace = coupled || model.honest ? nullptr : &chain_factors;
      if (trace != nullptr && robust_active(model)) {
        // The trace starts at the Newton values, so that it carries what the robust estimate
        // changed; traced from the robust values, the margins never took that change.
        newton_refit_leaves(copy, binned, g, h, item.rows, lambda, 0.0, 0.0);
        start_chain_factors(trace, copy);
        trace_robust_values(trace, copy, robust_leaf_options(model).newton_bound, [&] {
          class_leaf_values(model, copy, binned, g, h, item.rows, item.estimation_rows, lambda,
                            model.honest);
        });
      } else {
        class_leaf_values(model, copy, binned, g, h, item.rows, item.estimation_rows, lambda,
                          model.honest);
        start_chain_factors(trace, copy);
      }
      if (coupled) coupled_override(copy, solutions[j], kk, k);
      if (model.adaptive_leaf_experts || model.cat_lookup_smooth > 0.0) {
        const RowList& r_j = refit_rows(j);
        if (!model.adaptive_leaf_experts) {
          fit_leaf_lookups(copy, binned, g, h, model.honest ? item.split_rows : item.rows, lambda,
                           model.gamma, model.min_child_weight, model.cat_lookup_smooth);
        } else if (all_plans) {
          std::vector<std::optional<LookupShape>> hints;
          hints.reserve(plans[j].size());
          for (const auto& plan : plans[j]) hints.push_back(plan_shape(plan));
          trace_replaced_values(trace, copy, [&] {
            refit_leaf_lookups_grouped(copy, binned, g, h, r_j, lambda, model.gamma,
                                       model.min_child_weight, model.cat_lookup_smooth, false,
                                       hints, nullptr, model.monotone_constraints);
          });
        } else {
          trace_replaced_values(trace, copy, [&] {
            refit_leaf_lookups_grouped(copy, binned, g, h, r_j, lambda, model.gamma,
                                       model.min_child_weight, model.cat_lookup_smooth,
                                       model.adaptive_cat_lookup_smooth, {},
                                       run.cat_tuple_active ? &tuples : nullptr,
                                       model.monotone_constraints);
          });
        }
      }
      if (!joint.empty()) {
        const auto& lookups = joint[j][k];
        for (std::size_t v = 0; v < lookups.size(); ++v) {
          if (lookups[v]) install_joint_lookup(copy, v, *lookups[v]);
        }
      }
      // The multi-output growers take no constraint: the order hold below keeps the copy.
      post_process_class_tree(model, copy, round, run.n_rounds, t_count, s, run.count_shrink_c,
                              trace, false);
      finish_copy(run, model, copy, binned, g, n, trace);
      fold_chain_factors(trace, copy);
      if (hold_copy_order(run, copy, binned, class_tree_step_cap(model, t_count, s))) {
        fold_clamped_chain_factors(trace, copy);
      }
      // 11. Training margins of class k.
      if (coupled) {
        std::vector<uint8_t> in_sample(nz, 0);
        for (const uint32_t i : item.rows) in_sample[i] = 1;
        const std::vector<uint32_t>& counts = solutions[j].node_counts;
        for (std::size_t i = 0; i < nz; ++i) {
          double v = training_leaf_value(copy, binned, i, static_cast<uint32_t>(leaf_ids[j][i]));
          if (in_sample[i]) {
            const uint32_t node = static_cast<uint32_t>(leaf_ids[j][i]);
            const double cnt = node < counts.size() ? static_cast<double>(counts[node]) : 0.0;
            v = cnt > 1.0 ? v * ((cnt - 1.0) / cnt) : 0.0;
          }
          run.margins[i * kz + k] += model.learning_rate * v;
        }
      } else if (!model.honest) {
        const std::vector<double> v =
            leave_one_out_values(run, model, copy, binned, g, h, item.rows, chain_factors.slope,
                                 chain_factors.anchor, leaf_ids[j]);
        const double step = model.learning_rate * model.multiclass_tree_lr_scale;
        for (std::size_t i = 0; i < nz; ++i) run.margins[i * kz + k] += v[i] * step;
      } else {
        for (std::size_t i = 0; i < nz; ++i) {
          run.margins[i * kz + k] +=
              model.learning_rate *
              training_leaf_value(copy, binned, i, static_cast<uint32_t>(leaf_ids[j][i]));
        }
      }
      // 12. Evaluation margins.
      add_eval_margins(run, copy, k, model.learning_rate);
      // 13-14. Into the model.
      if (model.n_refine != 0 && !item.in_sample.empty()) {
        model.tree_in_sample.push_back(item.in_sample);
      }
      model.dart_tree_weights.push_back(1.0);
      model.trees.push_back(std::move(copy));
      run.memory.add(model.trees.back());
    }
  }
  // 11. The probability-average single round.
  if (prob_avg_round) {
    probability_average_values(run, model, binned, trees, items, first_appended);
    run.leaf_eb_sums = LeafEbSums{};  // stored values changed
  }
}

void grow_ordered_round(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                        uint64_t round) {
  const uint64_t kk = run.n_classes;
  const uint64_t n = run.n_rows;
  const std::size_t nz = static_cast<std::size_t>(n);
  const std::size_t kz = static_cast<std::size_t>(kk);
  const uint64_t t_count = run.trees_per_class;
  const uint64_t n_folds = run.n_folds;
  VARNOLT_CHECK(n_folds >= 2 && run.complements.size() == n_folds && run.fold_of.size() == nz &&
                    run.ordered_margins.size() == n_folds * nz * kz &&
                    run.ordered_probs.size() == n_folds * nz * kz,
                "grow_ordered_round: the fold state does not match the rows");
  const double lr_f = model.learning_rate / static_cast<double>(n_folds);
  const bool coupled = model.multiclass_coupled_leaves;
  // 1. Gradients of the own-fold probabilities: the structures grow on them.
  class_major_gradients(run, model);
  // Copy f's probabilities: its slots' class values come from its own gradients.
  const auto copy_probs = [&](uint64_t f) {
    return std::span<const double>(run.ordered_probs).subspan(f * nz * kz, nz * kz);
  };
  // 2. Main effect, for the first tree of fold 0 only.
  const std::optional<std::size_t> main_feature = shared_main_effect(run, model, binned, round);
  // 3. Growing, fold by fold.
  struct Slot {
    DecisionTree tree;
    RowList rows;
    uint64_t fold = 0;
  };
  std::vector<Slot> slots;
  slots.reserve(static_cast<std::size_t>(n_folds * t_count));
  const MultiOutputData data{binned, run.grad_km, run.hess_km, run.probs, kz, nz};
  const ClassGrower policy = class_grower(model.grow_policy);
  // Fold f's trees never hold fold f's rows (every fold holds some), and a sample of the other
  // folds holds fewer still: each places the levels it did not see as a shared tree on a sample
  // does, weighing its rows by their hessians summed over the classes, here under copy f, whose
  // gradients its values are estimated from. Weighed by rows, with the levels it missed sent
  // right, a new group drifted with the many rows the copies fit well: held-out subjects of
  // VerbAgg at log-losses of 1.8-3.1 under `subsample_rate` 0.5, against 1.2-1.3 so placed.
  // Without a categorical column no tree reads them, and no pass is taken for them.
  const bool sides = has_categorical_column(binned);
  std::vector<double> side(sides ? nz : 0);
  std::vector<double> side_g(side.size());
  std::vector<double> side_h(side.size());
  for (uint64_t f = 0; f < n_folds; ++f) {
    const std::vector<uint32_t>& comp = run.complements[f];
    const std::size_t m = comp.size();
    std::fill(side.begin(), side.end(), 0.0);
    for (uint64_t k = 0; sides && k < kk; ++k) {
      class_gradients(copy_probs(f), run.classes, kk, k, model.label_smooth, model.class_weights,
                      side_g, side_h);
      for (std::size_t i = 0; i < nz; ++i) side[i] += side_h[i];
    }
    std::vector<RowList> sets;
    if (t_count >= 2 && model.antithetic_subtrees && !model.use_bootstrap &&
        model.subsample_rate > 0.0 && model.subsample_rate < 1.0) {
      // Antithetic windows: evenly spaced overlapping windows of one shuffle.
      RowList shuffled(comp.begin(), comp.end());
      if (m != 1) shuffle(run.rng, shuffled);
      const uint64_t want = std::max<uint64_t>(sample_size(m, model.subsample_rate), 1);
      const uint64_t w = std::min<uint64_t>(want, std::max<uint64_t>(m > 0 ? m - 1 : 0, 1));
      for (uint64_t t = 0; t < t_count; ++t) {
        RowList rows;
        if (m > 0) {
          const uint64_t start = static_cast<uint64_t>(m) * t / t_count;
          for (uint64_t q = 0; q < w; ++q) rows.push_back(shuffled[(start + q) % m]);
        }
        sets.push_back(std::move(rows));
      }
    } else {
      for (uint64_t t = 0; t < t_count; ++t) {
        sets.push_back(
            sample_multiclass_rows(model.use_bootstrap, run.rng, comp, model.subsample_rate));
      }
    }
    for (uint64_t t = 0; t < t_count; ++t) {
      run.stop.throw_if_requested();
      Slot slot;
      slot.rows = std::move(sets[t]);
      slot.fold = f;
      const bool main_effect = f == 0 && t == 0 && main_feature.has_value();
      const FeatureMask mask =
          tree_columns(run, model, round, t, main_effect ? main_feature : std::nullopt);
      ClassTreeItem item;
      item.seed = run.rng.next_u64();
      item.lambda = model.lambda_reg;
      item.depth = main_effect ? static_cast<std::size_t>(std::max<uint64_t>(
                                     1, std::min<uint64_t>(model.main_effect_depth,
                                                           model.max_depth)))
                               : static_cast<std::size_t>(model.max_depth);
      item.oblivious = !main_effect && policy == ClassGrower::kOblivious;
      item.adaptive = !main_effect && policy == ClassGrower::kAdaptive;
      item.extra_trees = false;
      MultiGrowSettings settings = multi_settings(model, item, coupled);
      settings.cat_pair = cat_pair_config(model, main_effect);
      if (item.oblivious) {
        grow_tree_multi_output_oblivious(slot.tree, data, slot.rows, mask, settings);
      } else {
        grow_tree_multi_output(slot.tree, data, slot.rows, mask, settings);
      }
      record_unseen_sides(slot.tree, data.binned, slot.rows, side);
      send_absent_levels_unseen(slot.tree, data.binned, slot.rows);
      slots.push_back(std::move(slot));
    }
  }
  // 4. Coupled solve.
  std::vector<CoupledLeafSolution> solutions;
  if (coupled) {
    for (const Slot& slot : slots) {
      solutions.push_back(solve_coupled_multiclass_leaves(model, slot.tree, binned, run.labels,
                                                          copy_probs(slot.fold), slot.rows, kk,
                                                          model.label_smooth));
    }
  }
  // 5. Class copies, class 0's first.
  const CatTupleConfig tuples = cat_tuple_config(model);
  std::vector<double> g(nz);
  std::vector<double> h(nz);
  for (uint64_t k = 0; k < kk; ++k) {
    for (std::size_t si = 0; si < slots.size(); ++si) {
      const Slot& slot = slots[si];
      if (si == 0 || slots[si - 1].fold != slot.fold) {
        class_gradients(copy_probs(slot.fold), run.classes, kk, k, model.label_smooth,
                        model.class_weights, g, h);
      }
      DecisionTree copy = slot.tree;
      class_leaf_values(model, copy, binned, g, h, slot.rows, {}, model.lambda_reg, false);
      if (coupled) coupled_override(copy, solutions[si], kk, k);
      if (model.adaptive_leaf_experts) {
        refit_leaf_lookups_grouped(copy, binned, g, h, slot.rows, model.lambda_reg, model.gamma,
                                   model.min_child_weight, model.cat_lookup_smooth,
                                   model.adaptive_cat_lookup_smooth, {},
                                   run.cat_tuple_active ? &tuples : nullptr,
                                   model.monotone_constraints);
      } else if (model.cat_lookup_smooth > 0.0) {
        fit_leaf_lookups(copy, binned, g, h, slot.rows, model.lambda_reg, model.gamma,
                         model.min_child_weight, model.cat_lookup_smooth);
      }
      post_process_class_tree(model, copy, round, run.n_rounds, t_count, run.tree_scale,
                              run.count_shrink_c, nullptr, false);
      // The copy is finished before it moves any margin, so that the fold copy, the averaged
      // margins and the evaluation margins move by the values it is stored with.
      finish_copy(run, model, copy, binned, g, n);
      hold_copy_order(run, copy, binned, class_tree_step_cap(model, t_count, run.tree_scale));
      // Every row moves the averaged margins and fold copy f (only fold f's rows read it as their
      // source; the others give copy f its gradients).
      const std::size_t copy_at = static_cast<std::size_t>(slot.fold) * nz;
      for (std::size_t i = 0; i < nz; ++i) {
        const double v = leaf_value(copy, binned, i);
        run.margins[i * kz + k] += lr_f * v;
        run.ordered_margins[(copy_at + i) * kz + k] += model.learning_rate * v;
      }
      add_eval_margins(run, copy, k, lr_f);
      model.dart_tree_weights.push_back(1.0);
      model.trees.push_back(std::move(copy));
      run.memory.add(model.trees.back());
    }
  }
}

}  // namespace varnolt
