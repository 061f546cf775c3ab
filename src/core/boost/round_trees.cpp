// round_trees.cpp: the items of a parallel round.
#include "boost/round_trees.hpp"

#include <algorithm>
#include <utility>

#include "boost/column_sampling.hpp"
#include "boost/feature_signals.hpp"
#include "boost/tree_step.hpp"
#include "grow/depthwise.hpp"
#include "grow/honest.hpp"
#include "grow/leafwise.hpp"
#include "grow/oblivious.hpp"
#include "grow/unseen_sides.hpp"
#include "leaf/leaf_lookups.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/robust_values.hpp"
#include "leaf/shrinkage.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

// Which of the row cases an item took.
enum class ItemRows : uint8_t { kHonestOutOfSample, kHonestShuffled, kAudit, kAll };

}  // namespace

ItemGrowth item_growth(const RoundContext& ctx, uint64_t i) {
  const VarnoltModel& model = *ctx.model;
  ItemGrowth g;
  if (i == 0 && ctx.main_effect_feature) {
    g.depth = std::max<uint64_t>(std::min(ctx.depth, model.main_effect_depth), 1);
    g.lambda = ctx.lambda;
    g.extra_trees = false;
    g.policy = "depthwise";
    g.main_effect = true;
    return g;
  }
  if (model.hetero_trees && ctx.k >= 3) {
    // A fixed mix: the round's tree, a shallower symmetric tree with more L2, and a deeper
    // random-threshold tree with less.
    switch (i % 3) {
      case 0:
        return {ctx.depth, ctx.lambda, model.extra_trees, "depthwise", false};
      case 1:
        return {ctx.depth == 0 ? 2 : std::max<uint64_t>(ctx.depth - 1, 2), 2.0 * ctx.lambda, false,
                "oblivious", false};
      default:
        return {ctx.depth + 1, ctx.lambda / 2.0, true, "depthwise", false};
    }
  }
  return {ctx.depth, ctx.lambda, model.extra_trees, model.grow_policy, false};
}

RoundTreeResult build_round_item(const RoundContext& ctx, uint64_t i) {
  // Thrown from a task, Interrupted ends the whole parallel loop and reaches the round.
  ctx.stop.throw_if_requested();
  const VarnoltModel& model = *ctx.model;
  const BinnedData& binned = *ctx.binned;
  VARNOLT_CHECK(i < ctx.k && i < ctx.rows.size() && i < ctx.seeds.size(),
                "round item beyond its row lists or seeds");
  Rng rng(ctx.seeds[i]);
  const ItemGrowth growth = item_growth(ctx, i);
  const std::size_t n_features = static_cast<std::size_t>(ctx.n_features);

  // 2. Feature mask: draws from the item's generator only for a column sample.
  FeatureMask mask;
  if (growth.main_effect) {
    mask.assign(n_features, false);
    if (*ctx.main_effect_feature < n_features) mask[*ctx.main_effect_feature] = true;
  } else if (model.cyclic_features) {
    mask.assign(n_features, false);
    if (n_features > 0) {
      const std::size_t feature =
          i < ctx.cyclic_order.size()
              ? ctx.cyclic_order[i]
              : static_cast<std::size_t>((ctx.k * ctx.round + i) % ctx.n_features);
      if (feature < n_features) mask[feature] = true;
      if (model.cyclic_partner_features && ctx.depth >= 2) {
        const std::optional<std::size_t> partner =
            pair_bin_histogram(model, binned, feature, ctx.split_grad, ctx.split_hess, ctx.lambda);
        if (partner) mask[*partner] = true;
      }
    }
  } else {
    mask = sample_tree_columns(model, rng, ctx.n_features, ctx.round, i);
  }

  // 3. Split rows and estimation rows.
  const RowList& item_rows = ctx.rows[i];
  const uint64_t n = item_rows.size();
  const AuditPlan plan = split_audit_plan(model, binned, growth.policy, growth.extra_trees, n);
  RoundTreeResult result;
  RowSplit split;
  ItemRows taken = ItemRows::kAll;
  if (model.honest) {
    std::vector<uint64_t> in_sample;
    split = honest_split(model, rng, item_rows, ctx.n_rows, in_sample);
    taken = in_sample.empty() ? ItemRows::kHonestShuffled : ItemRows::kHonestOutOfSample;
    result.in_sample = std::move(in_sample);
  } else {
    if (audit_rows_drawn(model, plan, growth.policy, growth.extra_trees, n)) {
      split = draw_audit_rows(rng, item_rows, plan.fraction);
      taken = ItemRows::kAudit;
    } else {
      split.split_rows = item_rows;
    }
    if (model.ordered_boost && model.subsample_rate < 1.0) {
      result.in_sample = in_sample_bitset(item_rows, ctx.n_rows);
    }
  }
  const bool honest_item =
      taken == ItemRows::kHonestOutOfSample || taken == ItemRows::kHonestShuffled;
  const std::span<const uint32_t> split_rows = split.split_rows;
  const std::span<const uint32_t> est_rows = split.estimation_rows;

  // 4. Tree seed.
  const uint64_t seed = rng.next_u64();

  // 5. Grower.
  const std::size_t depth = static_cast<std::size_t>(growth.depth);
  const GrowerChoice choice = choose_grower(growth.policy, plan.mode, taken != ItemRows::kAll,
                                            !est_rows.empty(), growth.extra_trees);
  DecisionTree& tree = result.tree;
  if (choice == GrowerChoice::kLeafwise) {
    LeafwiseSettings s = leafwise_settings(model, growth.lambda, depth, ctx.leaf_budget, seed,
                                           ctx.monotone, model.leaf_var_shrink);
    s.extra_trees = growth.extra_trees;
    s.trunk1_balanced = growth.policy == "trunk1_balanced";
    if (ctx.fold_copies && ctx.folds != nullptr) {
      s.folds = fold_split_view(*ctx.folds, ctx.split_transformed);
    }
    grow_tree_leafwise(tree, binned, ctx.split_grad, ctx.split_hess, split_rows, mask, s,
                       &result.row_leaf);
  } else if (choice == GrowerChoice::kOblivious) {
    ObliviousSettings s =
        oblivious_settings(model, growth.lambda, depth, seed, model.leaf_var_shrink);
    s.extra_trees = growth.extra_trees;
    s.monotone = ctx.monotone;
    if (ctx.fold_copies && ctx.folds != nullptr) {
      s.folds = fold_split_view(*ctx.folds, ctx.split_transformed);
    }
    grow_tree_oblivious(tree, binned, ctx.split_grad, ctx.split_hess, split_rows, mask, s,
                        &result.row_leaf);
    result.oblivious = true;
  } else if (choice == GrowerChoice::kHonest) {
    const HonestSettings s = loop_honest_settings(model, growth.lambda, depth, seed, ctx.monotone,
                                                  growth.extra_trees, plan.mode);
    grow_tree_honest(tree, binned, ctx.split_grad, ctx.split_hess, split_rows, est_rows, mask, s,
                     &result.row_leaf);
  } else {
    DepthwiseSettings s =
        loop_depthwise_settings(model, growth.lambda, depth, seed, ctx.monotone, growth.extra_trees,
                                growth.policy == "adaptive", false);
    if (model.honest_arbitration && model.honest && !est_rows.empty())
      s.arbitration_rows = est_rows;
    if (ctx.fold_copies && ctx.folds != nullptr) {
      s.folds = fold_split_view(*ctx.folds, ctx.split_transformed);
    }
    grow_tree_depthwise(tree, binned, ctx.split_grad, ctx.split_hess, split_rows, mask, s,
                        &result.row_leaf);
  }
  // A drawn sample may miss levels; every row in order holds them all. A sampled tree weighs its
  // rows by their hessians in choosing where such levels go (as the serial path does, at the
  // stored margins where the round's gradients are blended).
  const bool sampled = model.use_bootstrap || item_rows.size() < ctx.n_rows;
  const std::span<const double> side_hess = ctx.side_hess.empty() ? ctx.hess : ctx.side_hess;
  record_unseen_sides(tree, binned, split_rows, sampled ? side_hess : ctx.sample_weight,
                      result.row_leaf);
  if (sampled) send_absent_levels_unseen(tree, binned, item_rows, est_rows);

  // 6. The item's leaf steps, each with its own L2. The trace (leave-one-out update only) follows
  // the serial chain: from the grower's values, restarted at a Newton refit of the true gradients.
  ChainFactors* trace = ctx.trace_chain ? &result.chain : nullptr;
  start_chain_factors(trace, tree);
  const double lambda = growth.lambda;
  // Trees grown on fold copies take the shrinkage after their refit below, which would replace it.
  const bool stein = model.stein_leaves && !honest_item;
  if (stein && !ctx.fold_copies) {
    stein_shrink_leaves(tree, binned, ctx.split_grad, ctx.split_hess, split_rows, lambda,
                        model.task != "regression", model.stein_levels);
  }
  if (ctx.split_copies || ctx.fold_copies || taken == ItemRows::kAudit) {
    // Audited trees take the values of all their rows, summed as the split part and then the
    // audit part.
    RowList refit_rows;
    if (taken == ItemRows::kAudit) {
      refit_rows.reserve(split_rows.size() + est_rows.size());
      refit_rows.insert(refit_rows.end(), split_rows.begin(), split_rows.end());
      refit_rows.insert(refit_rows.end(), est_rows.begin(), est_rows.end());
    }
    const std::span<const uint32_t> rows =
        taken == ItemRows::kAudit ? std::span<const uint32_t>(refit_rows) : split_rows;
    if (ctx.split_transformed) {
      newton_refit_nodes(tree, binned, ctx.grad, ctx.hess, rows, lambda, model.l1_reg);
    } else {
      newton_refit_leaves(tree, binned, ctx.grad, ctx.hess, rows, lambda, 0.0, model.l1_reg);
    }
    start_chain_factors(trace, tree);
  }
  if (stein && ctx.fold_copies) {
    stein_shrink_leaves(tree, binned, ctx.grad, ctx.hess, split_rows, lambda,
                        model.task != "regression", model.stein_levels);
  }
  const RobustLeafOptions robust = robust_leaf_options(model);
  if (honest_item) {
    robust_leaf_values(tree, binned, ctx.grad, ctx.hess, est_rows, lambda, model.honest_tau,
                       robust);
    start_chain_factors(trace, tree);  // as in the serial chain
  } else if (any_robust_option(robust)) {
    trace_robust_values(trace, tree, robust.newton_bound, [&] {
      robust_leaf_values(tree, binned, ctx.grad, ctx.hess, split_rows, lambda, 0.0, robust);
    });
  }
  if (model.adaptive_leaf_experts) {
    const std::span<const uint32_t> rows = honest_item && !est_rows.empty() ? est_rows : split_rows;
    // As in the serial chain: a grower's table on a criterion's own values would stay on a leaf
    // the leaf models have no rows to refit.
    if (ctx.split_transformed) {
      for (auto& lookup : tree.cat_lookups) lookup.reset();
    }
    trace_replaced_values(trace, tree, [&] {
      refit_leaf_lookups_grouped(tree, binned, ctx.grad, ctx.hess, rows, lambda, model.gamma,
                                 model.min_child_weight, model.cat_lookup_smooth,
                                 model.adaptive_cat_lookup_smooth, {}, ctx.cat_tuples,
                                 model.monotone_constraints);
    });
  } else if (model.cat_lookup_smooth > 0.0) {
    if (growth.policy == "oblivious") {
      fit_leaf_lookups(tree, binned, ctx.grad, ctx.hess, split_rows, lambda, model.gamma,
                       model.min_child_weight, model.cat_lookup_smooth);
    } else if (honest_item) {
      refit_leaf_lookups(tree, binned, ctx.grad, ctx.hess, est_rows, lambda,
                         model.cat_lookup_smooth, model.min_child_weight);
    } else if (ctx.fold_copies || ctx.split_transformed) {
      refit_leaf_lookups(tree, binned, ctx.grad, ctx.hess, split_rows, lambda,
                         model.cat_lookup_smooth, model.min_child_weight);
    }
  }
  scale_tree(tree, 1.0 / static_cast<double>(ctx.k));
  result.newton_values = !stein && !honest_item && !any_robust_option(robust) &&
                         !model.adaptive_leaf_experts && !(model.cat_lookup_smooth > 0.0) &&
                         (!ctx.split_copies || ctx.split_transformed) && !ctx.fold_copies &&
                         taken != ItemRows::kAudit;

  // 7. The rows the tree's values stand for, and the item's own rows where they differ: an
  // audited tree's values were refitted on them all, and an honest tree's move them all. An honest
  // item that drew every row for its estimate, or none, moves no rows besides those.
  result.audited = taken == ItemRows::kAudit;
  const bool other_rows =
      honest_item && !split.estimation_rows.empty() && !split.split_rows.empty();
  if (result.audited || other_rows) result.tree_rows.assign(item_rows.begin(), item_rows.end());
  result.rows = honest_item && !split.estimation_rows.empty() ? std::move(split.estimation_rows)
                                                              : std::move(split.split_rows);
  return result;
}

uint64_t round_item_bytes(const RoundTreeResult& r) {
  const auto block = [](uint64_t n, std::size_t size) { return heap_block_bytes(n * size); };
  // The tree's arrays, and its record once it joins the fit's trees (the result's own record sits
  // in the round's results).
  return tree_bytes(r.tree) + block(r.rows.capacity(), sizeof(uint32_t)) +
         block(r.tree_rows.capacity(), sizeof(uint32_t)) +
         block(r.in_sample.capacity(), sizeof(uint64_t)) +
         block(r.row_leaf.capacity(), sizeof(int32_t)) +
         block(r.chain.mark.capacity(), sizeof(double)) +
         block(r.chain.slope.capacity(), sizeof(double)) +
         block(r.chain.anchor.capacity(), sizeof(double)) +
         block(r.chain.skipped.capacity(), sizeof(double));
}

std::vector<RoundTreeResult> build_round_trees(const RoundContext& ctx) {
  std::vector<RoundTreeResult> results(static_cast<std::size_t>(ctx.k));
  if (ctx.memory == nullptr || !ctx.memory->active() || results.size() <= kRoundItemSlice) {
    parallel_for(results.size(), [&](std::size_t i) { results[i] = build_round_item(ctx, i); });
    return results;
  }
  // What the round holds besides its items' own: the results and the drawn row lists.
  uint64_t round_bytes = heap_block_bytes(results.size() * sizeof(RoundTreeResult));
  for (const RowList& rows : ctx.rows) {
    round_bytes += sizeof(RowList) + heap_block_bytes(rows.capacity() * sizeof(uint32_t));
  }
  // The fit's list of trees takes a larger block for them beside the one it holds.
  const std::size_t after = ctx.model->trees.size() + results.size();
  if (ctx.model->trees.capacity() < after) {
    round_bytes += heap_block_bytes(after * sizeof(DecisionTree));
  }
  uint64_t done_bytes = 0;
  uint64_t least = 0;
  uint64_t least_kept = 0;  // of the grown trees alone, as each joins the fit
  for (std::size_t begin = 0; begin < results.size(); begin += kRoundItemSlice) {
    const std::size_t end = std::min(results.size(), begin + kRoundItemSlice);
    parallel_for(end - begin,
                 [&](std::size_t i) { results[begin + i] = build_round_item(ctx, begin + i); });
    for (std::size_t i = begin; i < end; ++i) {
      const uint64_t bytes = round_item_bytes(results[i]);
      const uint64_t kept = tree_bytes(results[i].tree);
      done_bytes += bytes;
      least = i == 0 ? bytes : std::min(least, bytes);
      least_kept = i == 0 ? kept : std::min(least_kept, kept);
    }
    ctx.memory->check_round(results.size(), end, done_bytes, least, round_bytes, results.size(),
                            least_kept);
  }
  return results;
}

}  // namespace varnolt
