// class_trees.cpp: per-class trees of a round: gradients, samples, growth, the class-tree leaf
// chain, the leave-one-out margin step, evaluation margins and negative-correlation mixing.
#include "multiclass/class_trees.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boost/column_sampling.hpp"
#include "boost/early_stopping.hpp"
#include "boost/feature_signals.hpp"
#include "boost/row_sampling.hpp"
#include "boost/tree_step.hpp"
#include "grow/depthwise.hpp"
#include "grow/leafwise.hpp"
#include "grow/oblivious.hpp"
#include "grow/unseen_sides.hpp"
#include "leaf/chain_factors.hpp"
#include "leaf/leaf_lookups.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/post_chain.hpp"
#include "leaf/robust_values.hpp"
#include "leaf/shrinkage.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split/split_candidate.hpp"
#include "tree/coded_row.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/leaf_value.hpp"
#include "tree/leave_one_out.hpp"
#include "leaf/monotone_order.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Depth-wise settings of a per-class tree: the boosting loop's, except L1 0 (not `l1_reg`), no
// schedule on lambda, the effective lookup smoothing, and no root feature, variance shrink,
// arbitration, gain prior or thermal noise.
DepthwiseSettings class_depthwise_settings(const VarnoltModel& model, const MulticlassRun& run,
                                           uint64_t seed, std::size_t depth, bool extra_trees,
                                           bool adaptive, bool main_effect_tree) {
  DepthwiseSettings s = loop_depthwise_settings(model, model.lambda_reg, depth, seed, run.monotone,
                                                extra_trees, adaptive, main_effect_tree);
  const DepthwiseSettings off;
  s.l1 = 0.0;
  s.cat_lookup_smooth = grower_lookup_smooth(model);
  s.leaf_var_shrink = off.leaf_var_shrink;
  s.feature_gain_prior = off.feature_gain_prior;
  s.thermal = off.thermal;
  s.thermal_n_exp = off.thermal_n_exp;
  s.thermal_depth_gamma = off.thermal_depth_gamma;
  return s;
}

}  // namespace

std::vector<double> leave_one_out_values(const MulticlassRun& run, const VarnoltModel& model,
                                         const DecisionTree& tree, const BinnedData& binned,
                                         std::span<const double> g, std::span<const double> h,
                                         std::span<const uint32_t> rows,
                                         std::span<const double> chain_slope,
                                         std::span<const double> chain_anchor,
                                         std::span<const int32_t> leaf_ids) {
  const std::size_t n = static_cast<std::size_t>(run.n_rows);
  VARNOLT_CHECK(binned.n_rows == run.n_rows && g.size() >= n && h.size() >= n,
                "leave_one_out_values: buffers do not match the rows");
  const std::size_t n_nodes = tree.values.size();
  VARNOLT_CHECK(chain_slope.empty() ||
                    (chain_slope.size() == n_nodes && chain_anchor.size() == n_nodes),
                "leave_one_out_values: chain maps do not match the nodes");
  VARNOLT_CHECK(leaf_ids.empty() || leaf_ids.size() == n,
                "leave_one_out_values: leaf ids do not match the rows");
  // Every row's leaf, routed once when the grower recorded none.
  std::vector<int32_t> routed;
  if (leaf_ids.empty()) {
    routed.assign(n, -1);
    complete_leaf_ids(tree, binned, routed);
    leaf_ids = routed;
  }
  const auto leaf_at = [&](std::size_t i) {
    const int32_t j = leaf_ids[i];
    if (j < 0 || static_cast<std::size_t>(j) >= n_nodes) {
      internal_failure("leave_one_out_values: leaf id of row " + std::to_string(i) +
                       " is not a node of the tree");
    }
    return static_cast<uint32_t>(j);
  };
  std::vector<double> node_g(n_nodes, 0.0);
  std::vector<double> node_h(n_nodes, 0.0);
  std::vector<uint32_t> node_n(n_nodes, 0);
  std::vector<uint8_t> in_sample(n, 0);
  for (const uint32_t i : rows) {
    VARNOLT_CHECK(i < n, "leave_one_out_values: sampled row beyond the rows");
    const uint32_t j = leaf_at(i);
    in_sample[i] = 1;
    node_g[j] += g[i];
    node_h[j] += h[i];
    node_n[j] += 1;
  }
  const double lambda = model.lambda_reg;
  const double c = run.count_shrink_c;
  const bool excess = tree_has_leaf_excess(tree);
  std::vector<double> out(n);
  // Each row's value reads only the sums above and its own entries: chunks of rows may run in
  // parallel without changing a bit.
  const auto values = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t j = leaf_at(i);
      double v = tree.values[j];
      const double d = (node_h[j] - h[i]) + lambda;
      if (in_sample[i] && node_n[j] >= 2 && d > 1e-10) {
        v = -(node_g[j] - g[i]) / d * run.tree_scale;
        if (c > 0.0) {
          const double m = static_cast<double>(node_n[j] - 1);
          v *= m / (c + m);
        }
        v = chain_mapped(chain_slope, chain_anchor, j, v);
      }
      // The row's table cell or extra terms enter as prediction adds them, whichever value
      // stands for the node's.
      out[i] = excess ? v + training_leaf_excess(tree, binned, i, j) : v;
    }
  };
  if (n < 4096) {
    values(0, n);
  } else {
    for_each_chunk(n, std::max<std::size_t>(1024, n / current_num_threads()),
                   [&](std::size_t begin, std::size_t end, std::size_t) { values(begin, end); });
  }
  return out;
}

void add_leave_one_out_margins(MulticlassRun& run, const VarnoltModel& model,
                               const DecisionTree& tree, const BinnedData& binned,
                               std::span<const uint32_t> rows, uint64_t k, double step,
                               std::span<const double> chain_slope,
                               std::span<const double> chain_anchor,
                               std::span<const int32_t> leaf_ids) {
  const std::size_t n = static_cast<std::size_t>(run.n_rows);
  const std::size_t kk = static_cast<std::size_t>(run.n_classes);
  VARNOLT_CHECK(run.margins.size() >= n * kk && k < run.n_classes,
                "add_leave_one_out_margins: buffers do not match the rows and classes");
  const std::vector<double> v = leave_one_out_values(run, model, tree, binned, run.g, run.h, rows,
                                                     chain_slope, chain_anchor, leaf_ids);
  for (std::size_t i = 0; i < n; ++i) run.margins[i * kk + k] += v[i] * step;
}

void add_eval_margins(MulticlassRun& run, const DecisionTree& tree, uint64_t k, double factor) {
  if (run.eval == nullptr || run.eval->n_rows == 0) return;
  const EvalSet& ev = *run.eval;
  const std::size_t kk = static_cast<std::size_t>(run.n_classes);
  const std::size_t n_eval = static_cast<std::size_t>(ev.n_rows);
  VARNOLT_CHECK(run.eval_margins.size() >= n_eval * kk && k < run.n_classes,
                "add_eval_margins: evaluation margins do not match the rows and classes");
  const bool with_lookup = !ev.lookup_codes.empty();
  for (std::size_t i = 0; i < n_eval; ++i) {
    const CodedRow row = column_major_row(ev.bins, n_eval, i);
    const CodedRow lookup = with_lookup ? column_major_row(ev.lookup_codes, n_eval, i) : row;
    run.eval_margins[i * kk + k] +=
        factor * tree_value_bin_rows(tree, row, with_lookup ? &lookup : nullptr);
  }
}

GrownClassTree grow_class_tree(const MulticlassRun& run, const VarnoltModel& model,
                               const BinnedData& binned, std::span<const double> g,
                               std::span<const double> h, std::span<const uint32_t> rows,
                               const FeatureMask& mask, uint64_t seed, bool main_effect_tree,
                               bool sampled, std::span<const uint32_t> more_rows,
                               std::vector<int32_t>* row_leaf) {
  GrownClassTree out;
  const ClassGrower grower = class_grower(model.grow_policy);
  out.oblivious = grower == ClassGrower::kOblivious && !main_effect_tree;
  const bool best_first = grower == ClassGrower::kLeafwise || grower == ClassGrower::kBalancedTrunk;
  if (best_first && !main_effect_tree) {
    const LeafwiseSettings settings =
        leafwise_settings(model, model.lambda_reg, static_cast<std::size_t>(model.max_depth),
                          run.leaf_budget, seed, run.monotone, 0.0);
    grow_tree_leafwise(out.tree, binned, g, h, rows, mask, settings, row_leaf);
  } else if (out.oblivious) {
    ObliviousSettings settings = oblivious_settings(
        model, model.lambda_reg, static_cast<std::size_t>(model.max_depth), seed, 0.0);
    settings.monotone = run.monotone;
    grow_tree_oblivious(out.tree, binned, g, h, rows, mask, settings, row_leaf);
  } else {
    const bool adaptive = grower == ClassGrower::kAdaptive && !main_effect_tree;
    const uint64_t depth =
        main_effect_tree ? std::max<uint64_t>(1, std::min(model.max_depth, model.main_effect_depth))
                         : model.max_depth;
    const DepthwiseSettings settings = class_depthwise_settings(
        model, run, seed, static_cast<std::size_t>(depth),
        main_effect_tree ? false : model.extra_trees, adaptive, main_effect_tree);
    grow_tree_depthwise(out.tree, binned, g, h, rows, mask, settings, row_leaf);
  }
  // The multiclass task takes no sample weights: a tree on every row weighs each row 1. Weighed by
  // rows, a sampled tree sent a level it did not see after the many well-fitted rows, tree after
  // tree, and new groups of a grouping column ended at log-losses of 7-11 (1.5-2 unsampled).
  record_unseen_sides(out.tree, binned, rows, sampled ? h : std::span<const double>{},
                      row_leaf != nullptr ? std::span<const int32_t>(*row_leaf)
                                          : std::span<const int32_t>{});
  if (sampled) send_absent_levels_unseen(out.tree, binned, rows, more_rows);
  return out;
}

// Steps 1-3 of the class-tree leaf chain: Stein shrinkage, honest re-estimation, lookup tables.
void estimate_class_leaves(MulticlassRun& run, const VarnoltModel& model, DecisionTree& tree,
                           const BinnedData& binned, std::span<const uint32_t> rows,
                           std::span<const uint32_t> estimation_rows, bool oblivious_tree,
                           ChainFactors* trace) {
  if (model.stein_leaves && !model.honest) {
    stein_shrink_leaves(tree, binned, run.g, run.h, rows, model.lambda_reg, true,
                        model.stein_levels);
  }
  if (model.honest) {
    robust_leaf_values(tree, binned, run.g, run.h, estimation_rows, model.lambda_reg,
                       model.honest_tau, robust_leaf_options(model));
    // Honest values replace the grown ones: the fold copies' out-of-fold estimates stand in
    // their place, and the trace starts from them.
    start_chain_factors(trace, tree);
    if (model.cat_lookup_smooth > 0.0 && !model.adaptive_leaf_experts && !oblivious_tree) {
      refit_leaf_lookups(tree, binned, run.g, run.h, estimation_rows, model.lambda_reg,
                         model.cat_lookup_smooth, model.min_child_weight);
    }
  }
  if (model.adaptive_leaf_experts) {
    const std::span<const uint32_t> fit_rows =
        model.honest && !estimation_rows.empty() ? estimation_rows : rows;
    const CatTupleConfig tuples = cat_tuple_config(model);
    // A leaf model's intercept replaces the leaf's value.
    trace_replaced_values(trace, tree, [&] {
      refit_leaf_lookups_grouped(tree, binned, run.g, run.h, fit_rows, model.lambda_reg,
                                 model.gamma, model.min_child_weight, model.cat_lookup_smooth,
                                 model.adaptive_cat_lookup_smooth, {},
                                 run.cat_tuple_active ? &tuples : nullptr,
                                 model.monotone_constraints);
    });
  } else if (oblivious_tree && model.cat_lookup_smooth > 0.0) {
    fit_leaf_lookups(tree, binned, run.g, run.h, rows, model.lambda_reg, model.gamma,
                     model.min_child_weight, model.cat_lookup_smooth);
  }
}

void finish_class_tree(MulticlassRun& run, VarnoltModel& model, DecisionTree& tree,
                       const BinnedData& binned, uint64_t round, uint64_t t_count, double scale,
                       ChainFactors* trace) {
  post_process_class_tree(model, tree, round, run.n_rounds, t_count, scale, run.count_shrink_c,
                          trace);
  // Counts the trees appended earlier in this round too.
  leaf_eb_shrink(model, tree, run.leaf_eb_sums, binned.gain_unit);
  smooth_sibling_leaves_traced(model.leaf_sibling_smooth, tree, trace);
  scale_by_sign_confidence(model, tree, binned, run.g, run.n_rows);
  cap_newton_decrement(model.lambda_reg, model.newton_decrement_cap, tree);
}

void fold_copy_gradients(MulticlassRun& run, const VarnoltModel& model, uint64_t k) {
  const std::size_t n = static_cast<std::size_t>(run.n_rows);
  const std::size_t kk = static_cast<std::size_t>(run.n_classes);
  const std::size_t nf = static_cast<std::size_t>(run.fob_f);
  VARNOLT_CHECK(run.fob_probs.size() == nf * n * kk,
                "fold_copy_gradients: the copies' probabilities do not match the rows and classes");
  run.fob_g.resize(nf * n);
  run.fob_h.resize(nf * n);
  for (std::size_t f = 0; f < nf; ++f) {
    class_gradients(std::span<const double>(run.fob_probs).subspan(f * n * kk, n * kk),
                    run.classes, run.n_classes, k, model.label_smooth, model.class_weights,
                    std::span<double>(run.fob_g).subspan(f * n, n),
                    std::span<double>(run.fob_h).subspan(f * n, n));
  }
}

void fold_ordered_step(MulticlassRun& run, const VarnoltModel& model, const DecisionTree& tree,
                       const BinnedData& binned, uint64_t k, uint64_t round,
                       const ChainFactors* chain, std::span<const uint32_t> estimation_rows) {
  const std::size_t n = static_cast<std::size_t>(run.n_rows);
  const std::size_t kk = static_cast<std::size_t>(run.n_classes);
  const std::size_t nf = static_cast<std::size_t>(run.fob_f);
  VARNOLT_CHECK(nf >= 2 && run.fob_fold.size() == n && run.fob_margins.size() == nf * n * kk &&
                    run.fob_g.size() == nf * n && run.fob_h.size() == nf * n &&
                    k < run.n_classes,
                "fold_ordered_step: fold state does not match the rows and classes");
  const std::size_t n_nodes = tree.values.size();
  // out_g[j * F + f]: copy f's gradient sum over the rows of node j outside fold f, in ascending
  // row order.
  std::vector<double> out_g(n_nodes * nf, 0.0);
  std::vector<double> out_h(n_nodes * nf, 0.0);
  // An honest tree's copies take the estimation rows alone, each as often as listed.
  const bool honest = !estimation_rows.empty();
  std::vector<uint32_t> times;
  std::vector<double> out_n(honest ? n_nodes * nf : 0, 0.0);
  if (honest) {
    times.assign(n, 0);
    for (const uint32_t r : estimation_rows) {
      VARNOLT_CHECK(r < n, "fold_ordered_step: estimation row beyond the training rows");
      ++times[r];
    }
  }
  std::vector<uint32_t> node_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t j = leaf_index(tree, binned, i);
    node_of[i] = j;
    if (honest && times[i] == 0) continue;
    const double t = honest ? static_cast<double>(times[i]) : 1.0;
    for (std::size_t f = 0; f < nf; ++f) {
      if (f == run.fob_fold[i]) continue;
      if (honest) {
        out_g[j * nf + f] += t * run.fob_g[f * n + i];
        out_h[j * nf + f] += t * run.fob_h[f * n + i];
        out_n[j * nf + f] += t;
      } else {
        out_g[j * nf + f] += run.fob_g[f * n + i];
        out_h[j * nf + f] += run.fob_h[f * n + i];
      }
    }
  }
  const bool chained = chain != nullptr && !chain->slope.empty();
  std::vector<double> slope;
  if (chained) {
    VARNOLT_CHECK(chain->slope.size() == n_nodes && chain->anchor.size() == n_nodes,
                  "fold_ordered_step: chain maps do not match the nodes");
    slope = slopes_with_skipped(*chain);
  }
  // The chain's map holds the tree scale among its skipped factors.
  const double step = model.learning_rate * model.multiclass_tree_lr_scale *
                      (chained ? 1.0 : run.tree_scale);
  // A row's table cell or extra terms are stored scaled, as prediction reads them; they do not
  // depend on the copy.
  std::vector<double> excess;
  if (tree_has_leaf_excess(tree)) {
    excess.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      excess[i] = training_leaf_excess(tree, binned, i, node_of[i]);
    }
  }
  const double excess_step = model.learning_rate * model.multiclass_tree_lr_scale;
  for (std::size_t f = 0; f < nf; ++f) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = node_of[i];
      const double dh = out_h[j * nf + f];
      // The honest estimate weighs the L2 term up in leaves of fewer than 10 rows.
      const double d =
          dh + (honest ? std::max(10.0 / out_n[j * nf + f], 1.0) : 1.0) * model.lambda_reg;
      // Without weight outside the fold the leaf has no estimate of its own (0), but the chain
      // still gives it what no row of the leaf decides (the parent's part under the shrink toward
      // the parent), as the stored value holds it.
      const bool has_own = dh > 1e-10 && d > 1e-10;
      // A node the chain left alone keeps the plain expression's bits.
      if (chained && !(slope[j] == 1.0 && chain->anchor[j] == 0.0)) {
        const double own = has_own ? -out_g[j * nf + f] / d : 0.0;
        run.fob_margins[(f * n + i) * kk + k] += step * (chain->anchor[j] + slope[j] * own);
      } else if (has_own) {
        run.fob_margins[(f * n + i) * kk + k] -= step * out_g[j * nf + f] / d;
      }
      // A table cell or extra terms come from the leaf's own rows, like the copy's estimate.
      if (has_own && !excess.empty()) {
        run.fob_margins[(f * n + i) * kk + k] += excess_step * excess[i];
      }
    }
  }
  if (run.fob_debug && k == 0 && round < 3) {
    double drift = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t own = static_cast<std::size_t>(run.fob_fold[i]) * n + i;
      drift += std::fabs(run.fob_margins[own * kk] - run.margins[i * kk]);
    }
    write_log_line("[fob-debug] round=" + std::to_string(round) +
                   " k=0 track-divergence=" + format_fixed6(drift) + "\n");
  }
}

std::optional<std::size_t> class_main_effect(const MulticlassRun& run, const VarnoltModel& model,
                                             const BinnedData& binned, uint64_t round) {
  if (run.n_features == 0 || model.main_effect_interval == 0 ||
      (round + 1) % model.main_effect_interval != 0) {
    return std::nullopt;
  }
  const std::size_t n = static_cast<std::size_t>(run.n_rows);
  return main_effect_step(model.gamma, model.split_pessimism, binned,
                          std::span<const double>(run.g).first(n),
                          std::span<const double>(run.h).first(n), model.lambda_reg, false, 0);
}

FeatureMask tree_columns(MulticlassRun& run, const VarnoltModel& model, uint64_t round,
                         uint64_t t, std::optional<std::size_t> main_feature) {
  if (!main_feature) return sample_tree_columns(model, run.rng, run.n_features, round, t);
  FeatureMask mask(static_cast<std::size_t>(run.n_features), false);
  if (*main_feature < mask.size()) mask[*main_feature] = true;
  return mask;
}

ClassGrower class_grower(const std::string& grow_policy) {
  if (grow_policy == "leafwise") return ClassGrower::kLeafwise;
  if (grow_policy == "trunk1_balanced") return ClassGrower::kBalancedTrunk;
  if (grow_policy == "oblivious") return ClassGrower::kOblivious;
  if (grow_policy == "adaptive") return ClassGrower::kAdaptive;
  return ClassGrower::kDepthwise;
}

void grow_class_trees(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                      uint64_t round) {
  const uint64_t kk = run.n_classes;
  const uint64_t n = run.n_rows;
  const uint64_t t_count = run.trees_per_class;
  const double step = model.learning_rate * model.multiclass_tree_lr_scale;
  VARNOLT_CHECK(run.g.size() >= n && run.h.size() >= n && run.classes.size() == n,
                "grow_class_trees: gradient buffers shorter than the rows");

  for (uint64_t k = 0; k < kk; ++k) {
    // 1. This class's gradient; every class of the round reads the same probabilities.
    class_gradients(run.probs, run.classes, kk, k, model.label_smooth, model.class_weights,
                    std::span<double>(run.g).first(n), std::span<double>(run.h).first(n));
    const bool fob = run.fob_f >= 2;
    if (fob) {
      fold_copy_gradients(run, model, k);
      run.fob_model_g.resize(n);
      run.fob_model_h.resize(n);
      class_gradients(run.fob_model_probs, run.classes, kk, k, model.label_smooth,
                      model.class_weights, run.fob_model_g, run.fob_model_h);
    }
    // 2. Row sets, drawn anew for every class.
    std::vector<RowList> row_sets = sample_round_rows(model, run.rng, n, t_count);
    // 3. Main effect: every `main_effect_interval` rounds the class's first tree may be restricted
    // to the one feature that dominates this class's gradient.
    const std::optional<std::size_t> main_feature = class_main_effect(run, model, binned, round);

    for (uint64_t t = 0; t < t_count; ++t) {
      run.stop.throw_if_requested();
      // 4. The tree's own rows.
      RowList rows = t < row_sets.size() ? std::move(row_sets[t]) : RowList{};
      const bool main_effect_tree = t == 0 && main_feature.has_value();
      // 5. Column mask: a main-effect tree allows only its feature and draws nothing.
      const FeatureMask mask =
          tree_columns(run, model, round, t, main_effect_tree ? main_feature : std::nullopt);
      // 6. Honest rows.
      RowSplit split;
      if (model.honest) {
        std::vector<uint64_t> in_sample;
        split = honest_split(model, run.rng, rows, n, in_sample);
        if (model.n_refine != 0 && !in_sample.empty()) {
          model.tree_in_sample.push_back(std::move(in_sample));
        }
      }
      const std::span<const uint32_t> grow_rows = model.honest
                                                      ? std::span<const uint32_t>(split.split_rows)
                                                      : std::span<const uint32_t>(rows);
      // 7. Tree seed.
      const uint64_t seed = run.rng.next_u64();
      // 8. Growth.
      const bool sampled = !rows.empty() && (model.use_bootstrap || rows.size() < n);
      GrownClassTree grown =
          grow_class_tree(run, model, binned, run.g, run.h, grow_rows, mask, seed,
                          main_effect_tree, sampled, split.estimation_rows, &run.row_leaf);
      DecisionTree tree = std::move(grown.tree);
      const std::size_t grown_nodes = tree.split_features.size();
      // Under fold-ordered boosting the chain, the margin steps and the negative-correlation
      // step below read the gradients at the training margins; the own-fold ones come back
      // for the next tree's growth.
      if (fob) {
        run.g.swap(run.fob_model_g);
        run.h.swap(run.fob_model_h);
        if (!model.honest) {
          newton_refit_leaves(tree, binned, run.g, run.h, grow_rows, model.lambda_reg, 0.0, 0.0);
          // The grower's lookup tables too (honest, grouped and oblivious tables are fitted
          // below from these gradients anyway).
          if (model.cat_lookup_smooth > 0.0 && !model.adaptive_leaf_experts && !grown.oblivious) {
            refit_leaf_lookups(tree, binned, run.g, run.h, grow_rows, model.lambda_reg,
                               model.cat_lookup_smooth, model.min_child_weight);
          }
        }
      }
      // 9. Leaf chain. The leave-one-out margin step below recomputes the sampled rows' outputs
      // from the gradients; the chain records what it did to each leaf beyond the scale and count
      // shrink that step applies itself, so the margins move as far as the stored tree.
      ChainFactors chain_factors;
      ChainFactors* const trace = model.honest && run.fob_f < 2 ? nullptr : &chain_factors;
      start_chain_factors(trace, tree);
      estimate_class_leaves(run, model, tree, binned, grow_rows, split.estimation_rows,
                            grown.oblivious, trace);
      finish_class_tree(run, model, tree, binned, round, t_count, run.tree_scale, trace);
      fold_chain_factors(trace, tree);
      // The finished tree is held to the order before it moves any margin (the steps after the
      // growers' bounds clamp may have moved it), within the chain's step cap, every moved value
      // pinned in the trace.
      if (hold_monotone_order(tree, binned, run.monotone,
                              class_tree_step_cap(model, t_count, run.tree_scale))) {
        fold_clamped_chain_factors(trace, tree);
      }
      // The grower's leaf ids hold while the chain left the nodes as grown; steps 10-13 read
      // them instead of routing the rows again.
      std::span<int32_t> leaf_ids;
      if (tree.split_features.size() == grown_nodes && run.row_leaf.size() == n) {
        leaf_ids = run.row_leaf;
        complete_leaf_ids(tree, binned, leaf_ids);
      }
      const auto value_of = [&](std::size_t i) {
        return leaf_ids.empty()
                   ? leaf_value(tree, binned, i)
                   : training_leaf_value(tree, binned, i, static_cast<uint32_t>(leaf_ids[i]));
      };
      // 10. Training margins of class k. Under fold-ordered boosting they are the stored model's
      // own: the own-fold copies already keep each row's label out of its split gradient.
      if (model.honest || fob) {
        for (uint64_t i = 0; i < n; ++i) {
          run.margins[i * kk + k] += model.learning_rate * value_of(i);
        }
      } else {
        add_leave_one_out_margins(run, model, tree, binned, grow_rows, k, step,
                                  chain_factors.slope, chain_factors.anchor, leaf_ids);
      }
      // 11. Fold-ordered boosting: each row's own-fold copy takes what the other folds taught.
      if (fob) {
        fold_ordered_step(run, model, tree, binned, k, round, trace,
                          model.honest ? std::span<const uint32_t>(split.estimation_rows)
                                       : std::span<const uint32_t>());
      }
      // 12. Evaluation margins.
      add_eval_margins(run, tree, k, model.learning_rate);
      // 13. Negative correlation: the class's later trees of this round fit what this one missed.
      if (t + 1 < t_count && model.ncl_lambda > 0.0) {
        for (uint64_t i = 0; i < n; ++i) {
          const double pull = model.ncl_lambda * run.tree_scale * value_of(i);
          run.g[i] += pull;
          if (fob) run.fob_model_g[i] += pull;
        }
      }
      if (fob) {
        run.g.swap(run.fob_model_g);
        run.h.swap(run.fob_model_h);
      }
      // 14. Into the model.
      model.dart_tree_weights.push_back(1.0);
      model.trees.push_back(std::move(tree));
      run.memory.add(model.trees.back());
    }
  }
}

}  // namespace varnolt
