// tree_step.cpp: the serial tree step of a boosting round and the grower dispatch.
#include "boost/tree_step.hpp"

#include <span>
#include <utility>
#include <vector>

#include "boost/column_sampling.hpp"
#include "boost/conditioning.hpp"
#include "boost/margins.hpp"
#include "boost/row_sampling.hpp"
#include "grow/depthwise.hpp"
#include "grow/honest.hpp"
#include "grow/leafwise.hpp"
#include "grow/oblivious.hpp"
#include "leaf/experts_eligible.hpp"
#include "leaf/post_chain.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {
namespace {

// The split rows, estimation rows and calibration rows of one tree, with how they were made.
struct TreeRows {
  RowList rows;  // every row sampled for the tree
  RowSplit split;
  bool audit_drawn = false;
  uint8_t complement_mode = 0;
};


}  // namespace

CatPairConfig cat_pair_config(const VarnoltModel& model, bool main_effect_tree) {
  CatPairConfig config;
  config.top_k = static_cast<std::size_t>(model.jit_catpair_top_k);
  config.min_node_rows = static_cast<std::size_t>(model.jit_catpair_min_node_rows);
  config.max_node_depth = static_cast<std::size_t>(model.jit_catpair_max_node_depth);
  config.gain_margin = model.jit_catpair_gain_margin;
  config.k_buckets = model.jit_catpair_k_buckets;
  config.enabled = model.jit_catpair_enabled && !main_effect_tree;
  return config;
}

LeafwiseSettings leafwise_settings(const VarnoltModel& model, double lambda, std::size_t max_depth,
                                   uint64_t leaf_budget, uint64_t seed,
                                   std::span<const int8_t> monotone, double leaf_var_shrink) {
  LeafwiseSettings s;
  s.lambda = lambda;
  s.l1 = model.l1_reg;
  s.gamma = model.gamma;
  s.max_depth = max_depth;
  s.max_leaves = leaf_budget;
  s.min_child_weight = model.min_child_weight;
  s.colsample_bylevel = model.colsample_bylevel;
  s.seed = seed;
  s.random_strength = model.random_strength;
  s.cat_smooth = model.cat_smooth;
  s.cat_lookup_smooth = model.adaptive_leaf_experts ? 0.0 : model.cat_lookup_smooth;
  s.monotone = monotone;
  s.gain_penalty = model.gain_penalty;
  s.extra_trees = model.extra_trees;
  s.sparse_oblique = model.sparse_oblique_splits;
  s.interval_splits = model.interval_splits;
  s.trunk1_balanced = model.grow_policy == "trunk1_balanced";
  s.leaf_var_shrink = leaf_var_shrink;
  s.cat_pair = cat_pair_config(model, false);
  return s;
}

ObliviousSettings oblivious_settings(const VarnoltModel& model, double lambda,
                                     std::size_t max_depth, uint64_t seed,
                                     double leaf_var_shrink) {
  ObliviousSettings s;
  s.lambda = lambda;
  s.l1 = model.l1_reg;
  s.gamma = model.gamma;
  s.max_depth = max_depth;
  s.min_child_weight = model.min_child_weight;
  s.gain_penalty = model.gain_penalty;
  s.extra_trees = model.extra_trees;
  s.seed = seed;
  s.leaf_var_shrink = leaf_var_shrink;
  return s;
}

GrowerChoice choose_grower(const std::string& policy, uint8_t complement_mode,
                           bool honest_or_audit, bool have_estimation_rows, bool extra_trees) {
  if (policy == "leafwise" || policy == "trunk1_balanced") return GrowerChoice::kLeafwise;
  if (policy == "oblivious") return GrowerChoice::kOblivious;
  if (policy == "depthwise" && complement_mode != 0 && honest_or_audit && have_estimation_rows &&
      !extra_trees) {
    return GrowerChoice::kHonest;
  }
  return GrowerChoice::kDepthwise;
}

void run_tree_step(BoostRun& run, VarnoltModel& model, BinnedData& binned, const BoostInputs& in) {
  const uint64_t k = run.round_tree_count;
  const uint64_t round = run.round;
  const uint64_t n_features = run.n_features;

  // Path choice. A parallel round (k >= 2 without Bayesian bootstrap or mixing) belongs to the
  // per-round tree driver, which is not built yet: such a round grows its k trees one after the
  // other on the serial path for now.
  // (parallel path: sample_round_rows, one seed per item, build_round_trees)

  // GOSS only on single-tree rounds, never with Bayesian bootstrap or honest trees.
  const bool goss = k <= 1 && model.goss_top_rate > 0.0 && model.goss_other_rate > 0.0 &&
                    model.bagging_temperature <= 0.0 && !model.honest;
  const std::span<const double> y = in.y.first(static_cast<std::size_t>(in.n_rows));
  // Leaf experts hold calibration rows out of growth; not beside bootstrap weights or GOSS.
  const bool expert_split = experts_eligible(model, binned.is_categorical) &&
                            !(model.bagging_temperature > 0.0) && !goss;
  std::vector<RowList> pre_drawn;
  if (k >= 2) pre_drawn = sample_round_rows(model, run.rng, in.n_rows, k);

  for (uint64_t t = 0; t < k; ++t) {
    // 1. The score column follows the margins of this tree's start.
    if (run.score_column_active) {
      set_numeric_column(binned, true, run.score_column, score_column_margins(run),
                         static_cast<std::size_t>(run.score_bins));
    }
    // 2. The tree's rows.
    TreeRows tr;
    if (goss) {
      tr.rows = goss_sample(model, run.rng, run.grad, run.hess, in.n_rows, round, in.n_rounds).rows;
    } else if (!pre_drawn.empty()) {
      tr.rows = std::move(pre_drawn[t]);
    } else {
      tr.rows = sample_rows(model.subsample_rate, model.use_bootstrap, run.rng, in.n_rows);
    }
    // 3. Feature restriction, depth and policy. Main-effect trees come from the feature signals,
    // not built yet, so `main_effect_interval` has no effect for now.
    const uint64_t depth = run.round_depth;
    const std::string& policy = model.grow_policy;
    const bool extra_trees = model.extra_trees;
    std::optional<uint32_t> root_feature;
    FeatureMask mask;
    if (model.cyclic_features) {
      mask.assign(static_cast<std::size_t>(n_features), false);
      if (n_features > 0) {
        // The adaptive order picks by feature signal, not built yet: `adaptive_cyclic_order` and
        // `cyclic_feature_reuse` fall back to this fixed rotation for now.
        const uint64_t primary = (k * round + t) % n_features;
        mask[static_cast<std::size_t>(primary)] = true;
        // The partner of `cyclic_partner_features` comes from the pair histogram of the feature
        // signals, not built yet; the primary feature still anchors the root.
        if (model.cyclic_partner_features) root_feature = static_cast<uint32_t>(primary);
      }
    } else {
      // Root anchoring and the adaptive mask act only on mixing rounds (not built yet).
      mask = sample_tree_columns(model, run.rng, n_features, round, t);
    }
    if (root_feature && *root_feature < mask.size()) mask[*root_feature] = true;
    // 4. The rows the tree is fitted on, for the out-of-bag sums after it.
    std::vector<uint64_t> in_sample_bits;
    if (out_of_bag_enabled(model)) in_sample_bits = row_bitset(tr.rows, in.n_rows);
    // 5. Row split: honest, else split audit, else expert calibration, else none.
    const AuditPlan plan = split_audit_plan(model, binned, policy, extra_trees, tr.rows.size());
    tr.complement_mode = plan.mode;
    if (model.honest) {
      std::vector<uint64_t> in_sample;
      tr.split = honest_split(model, run.rng, tr.rows, in.n_rows, in_sample);
      if (model.n_refine > 0 && !in_sample.empty()) model.tree_in_sample.push_back(in_sample);
    } else if (audit_rows_drawn(model, plan, policy, extra_trees, tr.rows.size())) {
      tr.split = draw_audit_rows(run.rng, tr.rows, plan.fraction);
      tr.audit_drawn = true;
    } else if (expert_split) {
      tr.split = expert_calibration_split(model, tr.rows, round, t);
    }
    // Without a row split the tree is grown on all its rows (no copy).
    const bool row_split = model.honest || tr.audit_drawn || expert_split;
    const std::span<const uint32_t> split_rows =
        row_split ? std::span<const uint32_t>(tr.split.split_rows)
                  : std::span<const uint32_t>(tr.rows);
    // 6. Bayesian bootstrap weights on the split rows.
    if (model.bagging_temperature > 0.0) {
      bayesian_bootstrap(run.rng, model.bagging_temperature, split_rows, run.grad, run.hess);
    }
    // 7. Split gradients, again from `grad`/`hess` as the row sampling left them (an in-place
    // residual focus is not repeated). The round's copies still hold when nothing touched the
    // gradients since they were made: the first tree without GOSS or bootstrap weights.
    if (t > 0 || goss || model.bagging_temperature > 0.0) {
      prepare_split_gradients(model, run.grad, run.hess, y, false,
                              split_transform_active(model) && policy == "depthwise", run.split);
    }
    const bool on_split_gradients = run.split.present;
    std::span<const double> split_grad = on_split_gradients ? run.split.grad : run.grad;
    std::span<const double> split_hess = on_split_gradients ? run.split.hess : run.hess;
    // 8. Tree seed (low word first).
    const uint64_t seed = run.rng.next_u64();
    // 9. Grower.
    const GrowerChoice choice =
        choose_grower(policy, tr.complement_mode, model.honest || tr.audit_drawn,
                      !tr.split.estimation_rows.empty(), extra_trees);
    const bool leaf_models =
        model.adaptive_leaf_experts || model.leaf_linear || model.cat_lookup_smooth > 0.0;
    const double effective_lookup_smooth =
        model.adaptive_leaf_experts ? 0.0 : model.cat_lookup_smooth;
    const CatPairConfig cat_pair = cat_pair_config(model, false);
    DecisionTree tree;
    std::vector<int32_t> row_to_leaf;  // filled by the best-first grower only
    if (choice == GrowerChoice::kHonest) {
      HonestSettings settings;
      settings.lambda = run.round_lambda;
      settings.gamma = model.gamma;
      settings.max_depth = static_cast<std::size_t>(depth);
      settings.min_child_weight = model.min_child_weight;
      settings.colsample_bylevel = model.colsample_bylevel;
      settings.seed = seed;
      settings.random_strength = model.random_strength;
      settings.cat_smooth = model.cat_smooth;
      settings.cat_lookup_smooth = effective_lookup_smooth;
      settings.monotone = run.monotone;
      settings.gain_penalty = model.gain_penalty;
      settings.extra_trees = extra_trees;  // always off on this branch
      settings.complement_debias_mode = tr.complement_mode;
      settings.leaf_models = leaf_models;
      grow_tree_honest(tree, binned, split_grad, split_hess, split_rows,
                       tr.split.estimation_rows, mask, settings);
    } else if (choice == GrowerChoice::kLeafwise) {
      const LeafwiseSettings settings =
          leafwise_settings(model, run.round_lambda, static_cast<std::size_t>(depth),
                            run.leaf_budget, seed, run.monotone, model.leaf_var_shrink);
      grow_tree_leafwise(tree, binned, split_grad, split_hess, split_rows, mask, settings,
                         &row_to_leaf);
    } else if (choice == GrowerChoice::kOblivious) {
      const ObliviousSettings settings = oblivious_settings(
          model, run.round_lambda, static_cast<std::size_t>(depth), seed, model.leaf_var_shrink);
      grow_tree_oblivious(tree, binned, split_grad, split_hess, split_rows, mask, settings);
    } else {
      DepthwiseSettings settings;
      settings.lambda = run.round_lambda;
      settings.l1 = model.l1_reg;
      settings.gamma = model.gamma;
      settings.max_depth = static_cast<std::size_t>(depth);
      settings.min_child_weight = model.min_child_weight;
      settings.colsample_bylevel = model.colsample_bylevel;
      settings.seed = seed;
      settings.random_strength = model.random_strength;
      settings.cat_smooth = model.cat_smooth;
      settings.cat_lookup_smooth = model.cat_lookup_smooth;  // the option itself, not the effective
      settings.monotone = run.monotone;
      settings.gain_penalty = model.gain_penalty;
      settings.extra_trees = extra_trees;
      settings.lookahead_alpha = model.lookahead_alpha;
      settings.leaf_models = leaf_models;
      settings.sparse_oblique = model.sparse_oblique_splits;
      settings.interval_splits = model.interval_splits;
      if (root_feature) settings.root_feature = *root_feature;
      settings.adaptive = policy == "adaptive";
      settings.leaf_var_shrink = model.leaf_var_shrink;
      settings.cat_pair = cat_pair;
      // Held-out rows on which every split must also gain, only with honest arbitration.
      if (model.honest && model.honest_arbitration) {
        settings.arbitration_rows = tr.split.estimation_rows;
      }
      settings.feature_gain_prior = model.feature_gain_prior;
      settings.thermal = model.thermal;
      settings.thermal_n_exp = model.thermal_n_exp;
      settings.thermal_depth_gamma = model.thermal_depth_gamma;
      grow_tree_depthwise(tree, binned, split_grad, split_hess, split_rows, mask, settings);
    }
    // 10. Leaf chain, then margins and bookkeeping.
    LeafChainInputs chain;
    chain.grad = run.grad;
    chain.hess = run.hess;
    chain.split_rows = split_rows;
    chain.estimation_rows = tr.split.estimation_rows;
    chain.calibration_rows = tr.split.calibration_rows;
    chain.tree_rows = tr.rows;
    chain.grown_on_split_gradients = on_split_gradients;
    chain.audit_rows_drawn = tr.audit_drawn;
    chain.round_lambda = run.round_lambda;
    chain.round_tree_count = run.round_tree_count;
    chain.round_tree_scale = run.round_tree_scale;
    chain.round = round;
    chain.n_rounds = in.n_rounds;
    chain.count_shrink_c = run.count_shrink_c;
    chain.experts_ok = run.experts_ok;
    chain.cat_tuple_active = run.cat_tuple_active;
    chain.oob_active = run.oob_active;
    chain.oob_step_factor = run.oob_step_factor;
    chain.new_tree_weight = run.dart.new_tree_weight;
    chain.y = y;
    chain.margins = run.margins;
    chain.sample_weight = in.sample_weight;
    chain.eval = in.eval;
    chain.eval_margins = run.eval_margins;
    ChainFactors chain_factors;
    if (uses_leave_one_out_update(model, run.experts_ok)) chain.chain_factors = &chain_factors;
    chain.leaf_eb_sums = &run.leaf_eb_sums;
    const double tree_step = run_serial_leaf_chain(model, tree, binned, chain);

    FinishedTree finished;
    finished.tree = std::move(tree);
    finished.tree_step = tree_step;
    finished.weight = chain.new_tree_weight;
    finished.sampled_rows = tr.rows;
    finished.row_to_leaf = row_to_leaf;
    finished.in_sample = in_sample_bits;
    finished.chain_slope = chain_factors.slope;
    finished.chain_anchor = chain_factors.anchor;
    finished.last_of_round = t + 1 == k;
    add_finished_tree(run, model, binned, in, std::move(finished));
  }
}

}  // namespace varnolt
