// tree_step.cpp: the serial tree step of a boosting round and the grower dispatch.
#include "boost/tree_step.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boost/column_sampling.hpp"
#include "boost/conditioning.hpp"
#include "boost/feature_signals.hpp"
#include "boost/round_trees.hpp"
#include "boost/row_weights.hpp"
#include "boost/margins.hpp"
#include "boost/objectives.hpp"
#include "boost/row_sampling.hpp"
#include "grow/depthwise.hpp"
#include "grow/growing_tree.hpp"
#include "grow/honest.hpp"
#include "grow/leafwise.hpp"
#include "grow/oblivious.hpp"
#include "grow/unseen_sides.hpp"
#include "leaf/experts_eligible.hpp"
#include "leaf/leaf_lookups.hpp"
#include "leaf/post_chain.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "split/split_candidate.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

const std::string kDepthwisePolicy = "depthwise";

// The split rows, estimation rows and calibration rows of one tree, with how they were made.
struct TreeRows {
  RowList drawn;                   // the tree's own sample, when it draws one
  std::span<const uint32_t> rows;  // every row sampled for the tree: `drawn` or the run's rows
  // Every row once in order; `rows` stays empty until a reader needs the list (every_row_list).
  bool every_row = false;
  RowSplit split;
  bool audit_drawn = false;
  uint8_t complement_mode = 0;
  // A GOSS draw: rows[goss_top, end) were drawn among the small gradients, and their gradients
  // and hessians scaled by goss_other_weight.
  std::size_t goss_top = 0;
  double goss_other_weight = 1.0;
};

// Per-round state of the serial path's feature choices; every counter starts at zero each round.
struct SerialFeatures {
  std::vector<uint32_t> remaining;   // adaptive cyclic order: features not chosen yet
  std::vector<uint64_t> reuse_count; // adaptive cyclic order with reuse
  double reference_signal = 0.0;
  uint64_t last_chosen = 0;
  bool chosen = false;
  std::vector<uint64_t> anchor_count;  // root anchoring on mixing rounds
  std::vector<uint64_t> mask_count;    // adaptive mask on mixing rounds
};

// The first index with the largest score (strictly greater wins).
std::size_t first_max(std::span<const double> scores) {
  std::size_t best = 0;
  for (std::size_t f = 1; f < scores.size(); ++f) {
    if (scores[f] > scores[best]) best = f;
  }
  return best;
}

// What the feature restriction of one serial tree decided.
struct TreeFeatures {
  FeatureMask mask;
  std::optional<uint32_t> root_feature;
  bool main_effect = false;
  bool stop_round = false;  // revisit stop: neither this nor the round's later trees are grown
};

// The feature restriction of a serial tree: main-effect tree, cyclic feature (rotation, adaptive
// order, revisits, partner), root anchor and the column mask. Signals read the current `grad` and
// `hess`.
TreeFeatures restrict_serial_tree(BoostRun& run, const VarnoltModel& model,
                                  const BinnedData& binned, SerialFeatures& state, uint64_t t) {
  const uint64_t k = run.round_tree_count;
  const std::size_t n_features = static_cast<std::size_t>(run.n_features);
  auto signals = [&] {
    return all_feature_signals(model.split_pessimism, binned, n_features, run.grad, run.hess,
                               run.round_lambda);
  };
  TreeFeatures out;
  if (t == 0 && run.main_effect_feature) {
    out.main_effect = true;
    out.mask.assign(n_features, false);
    if (*run.main_effect_feature < n_features) out.mask[*run.main_effect_feature] = true;
    return out;
  }
  if (model.cyclic_features) {
    out.mask.assign(n_features, false);
    if (n_features == 0) return out;
    uint64_t primary = (k * run.round + t) % run.n_features;
    if (model.adaptive_cyclic_order) {
      if (!state.remaining.empty()) {
        const std::vector<double> s = signals();
        std::size_t at = 0;
        for (std::size_t j = 1; j < state.remaining.size(); ++j) {
          if (s[state.remaining[j]] > s[state.remaining[at]]) at = j;
        }
        primary = state.remaining[at];
        state.remaining.erase(state.remaining.begin() + static_cast<std::ptrdiff_t>(at));
        if (model.cyclic_feature_reuse) ++state.reuse_count[primary];
        state.last_chosen = primary;
        state.chosen = true;
      } else if (model.cyclic_feature_reuse) {
        // A revisit tree: only while some feature still carries a fair share of the round's
        // strongest signal; recently used features are discounted.
        const std::vector<double> s = signals();
        const double strongest = std::max(*std::max_element(s.begin(), s.end()), 0.0);
        const double ratio = model.cyclic_revisit_min_pressure_ratio;
        if (state.reference_signal > 0.0 && ratio > 0.0 &&
            strongest < ratio * state.reference_signal) {
          out.stop_round = true;
          return out;
        }
        std::vector<double> score(n_features);
        for (std::size_t f = 0; f < n_features; ++f) {
          const double p = state.chosen && f == state.last_chosen ? 1.35 : 1.0;
          score[f] = s[f] / ((0.65 * static_cast<double>(state.reuse_count[f]) + 1.0) * p);
        }
        primary = first_max(score);
        ++state.reuse_count[primary];
        state.last_chosen = primary;
        state.chosen = true;
      }
    }
    out.mask[primary] = true;
    if (model.cyclic_partner_features) {
      const std::optional<std::size_t> partner = pair_bin_histogram(
          model, binned, static_cast<std::size_t>(primary), run.grad, run.hess, run.round_lambda);
      if (partner) out.mask[*partner] = true;
      out.root_feature = static_cast<uint32_t>(primary);
    }
    return out;
  }
  // Mixing rounds steer their trees apart: a root anchored by signal, discounted by use, and an
  // adaptive mask of the strongest features not used much yet.
  const bool mixing = run.ncl_active && n_features > 0;
  std::vector<double> s;
  if (mixing && (model.adaptive_root_anchor || model.adaptive_feature_mask)) s = signals();
  if (mixing && model.adaptive_root_anchor) {
    std::optional<std::size_t> best;
    double best_score = 0.0;
    for (std::size_t f = 0; f < n_features; ++f) {
      if (!std::isfinite(s[f]) || !(s[f] > 0.0)) continue;
      const double score =
          s[f] / (static_cast<double>(state.anchor_count[f]) * model.adaptive_root_anchor_penalty +
                  1.0);
      if (!best || score > best_score) {
        best = f;
        best_score = score;
      }
    }
    if (best) {
      out.root_feature = static_cast<uint32_t>(*best);
      ++state.anchor_count[*best];
    }
  }
  if (mixing && model.adaptive_feature_mask) {
    const double c = clamp_nan_pass(model.colsample_bytree, 0.0, 1.0);
    const uint64_t m = std::max<uint64_t>(
        1, saturating_cast<uint64_t>(std::ceil(static_cast<double>(n_features) * c)));
    std::vector<ScoredFeature> scored(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
      scored[f] = {f, s[f] / (static_cast<double>(state.mask_count[f]) *
                                  model.adaptive_feature_mask_penalty +
                              1.0)};
    }
    rank_scored_features(scored);
    out.mask.assign(n_features, false);
    const std::size_t keep = static_cast<std::size_t>(std::min<uint64_t>(m, n_features));
    for (std::size_t j = 0; j < keep; ++j) {
      out.mask[scored[j].first] = true;
      ++state.mask_count[scored[j].first];
    }
  } else {
    out.mask = sample_tree_columns(model, run.rng, run.n_features, run.round, t);
  }
  return out;
}

// The parallel path: one row list and one seed per item from the run's stream, the items grown on
// the pool, then each result, strictly in item order, through the short chain into the margins.
// The chain inputs every tree of a round shares, whichever path grew it.
LeafChainInputs round_chain_inputs(BoostRun& run, const BoostInputs& in,
                                   std::span<const double> y) {
  LeafChainInputs chain;
  chain.grad = run.grad;
  chain.hess = run.hess;
  if (run.folds) {
    // Fold-ordered trees are grown on the own-fold gradients; their values, like every step of
    // the chain, take the gradients at the stored margins.
    chain.grad = run.folds->model_grad;
    chain.hess = run.folds->model_hess;
  }
  // Fold-ordered trees are valued on gradients of their own (the stored margins' copies).
  chain.gradients_at_margins = run.gradients_plain && !run.folds;
  chain.gradients_reweighted = run.gradients_reweighted;
  if (run.margins_moved) chain.round_start_margins = run.round_start_margins;
  chain.round_lambda = run.round_lambda;
  chain.round_tree_scale = run.round_tree_scale;
  chain.n_rounds = in.n_rounds;
  chain.count_shrink_c = run.count_shrink_c;
  chain.experts_ok = run.experts_ok;
  if (run.score_column_active) chain.score_column = run.score_column;
  chain.monotone = run.monotone;
  chain.cat_tuple_active = run.cat_tuple_active;
  chain.oob_active = run.oob_active;
  chain.oob_step_factor = run.oob_step_factor;
  chain.new_tree_weight = run.dart.new_tree_weight;
  chain.y = y;
  chain.margins = run.margins;
  chain.sample_weight = in.sample_weight;
  chain.eval = in.eval;
  chain.eval_margins = run.eval_margins;
  return chain;
}

// A tree grown on the out-of-bag blend is held at the margins it steps from (the chain's tail):
// their derivatives after the round's earlier trees, and every row's leaf (`row_leaf`, the
// grower's, completed here; the margin update reads it after the chain).
void hold_at_margins(BoostRun& run, const VarnoltModel& model, const BinnedData& binned,
                     const BoostInputs& in, const DecisionTree& tree, std::span<int32_t> row_leaf,
                     LeafChainInputs& chain) {
  if (!run.gradients_blended) return;
  margin_hessians(run, model, in);
  chain.margin_grad = run.margin_grad;
  chain.margin_hess = run.margin_hess;
  if (row_leaf.size() == static_cast<std::size_t>(in.n_rows)) {
    complete_leaf_ids(tree, binned, row_leaf);
    chain.margin_row_leaf = row_leaf;
  }
  if (model.task == "rank") {
    if (run.rank_partners.empty()) {
      run.rank_partners = rank_partners(in.y.first(static_cast<std::size_t>(in.n_rows)));
    }
    chain.rank_partners = run.rank_partners;
  }
}

// A round draws one row list per tree before it grows any: refused by name when that many items
// cannot be held. On the parallel path each item holds its drawn list, the copy of it its result
// keeps (split and estimation parts together are as long), its grower's leaf of every training
// row, a result and a tree. The serial path grows its trees one after another: each holds its
// drawn list until it is grown and then its tree, beside one leaf of every row all of them share.
void check_round_rows(const BoostRun& run, const VarnoltModel& model, const BoostInputs& in,
                      uint64_t k, bool serial) {
  const uint64_t list = heap_block_bytes(least_round_rows(model, in.n_rows) * sizeof(uint32_t));
  const uint64_t leaf = heap_block_bytes(in.n_rows * sizeof(int32_t));
  if (serial) {
    run.memory.check_round_start(k, sizeof(RowList) + list + smallest_tree_bytes(), leaf,
                                 " with the rows drawn for each, beside one leaf of every row "
                                 "that they share");
    return;
  }
  uint64_t item = sizeof(RowList) + 2 * list + leaf + sizeof(RoundTreeResult) +
                  smallest_tree_bytes();
  // Ordered boosting marks a sampled item's rows over all rows.
  if (model.ordered_boost && model.subsample_rate < 1.0) {
    item += heap_block_bytes((in.n_rows + 63) / 64 * sizeof(uint64_t));
  }
  run.memory.check_round_start(k, item);
}

void run_parallel_round(BoostRun& run, VarnoltModel& model, BinnedData& binned,
                        const BoostInputs& in) {
  const uint64_t k = run.round_tree_count;
  check_round_rows(run, model, in, k, false);
  const std::vector<RowList> rows = sample_round_rows(model, run.rng, in.n_rows, k);
  std::vector<uint64_t> seeds(static_cast<std::size_t>(k));
  for (uint64_t& seed : seeds) seed = run.rng.next_u64();
  const CatTupleConfig tuples = cat_tuple_config(model);
  RoundContext ctx;
  ctx.model = &model;
  ctx.binned = &binned;
  ctx.k = k;
  ctx.round = run.round;
  ctx.depth = run.round_depth;
  ctx.lambda = run.round_lambda;
  ctx.n_features = run.n_features;
  ctx.n_rows = in.n_rows;
  ctx.split_copies = run.split.present;
  ctx.split_transformed = run.split.transformed;
  ctx.split_grad = run.split.present ? std::span<const double>(run.split.grad) : run.grad;
  ctx.split_hess = run.split.present ? std::span<const double>(run.split.hess) : run.hess;
  ctx.grad = run.grad;
  ctx.hess = run.hess;
  if (run.folds) {
    // Grown on the own-fold gradients, valued at the stored margins (as in the serial chain).
    ctx.fold_copies = true;
    ctx.folds = &*run.folds;
    ctx.grad = run.folds->model_grad;
    ctx.hess = run.folds->model_hess;
  }
  ctx.rows = rows;
  ctx.sample_weight = in.sample_weight.value_or(std::span<const double>{});
  // Every item grows at the round's start margins: one pass gives their hessians for the unseen
  // sides of sampled items when the gradients were taken at the out-of-bag blend.
  if (run.gradients_blended && has_categorical_column(binned)) {
    ctx.side_hess = margin_hessians(run, model, in);
  }
  ctx.seeds = seeds;
  ctx.cyclic_order = run.ordered_features;
  ctx.main_effect_feature = run.main_effect_feature;
  ctx.leaf_budget = run.leaf_budget;
  ctx.monotone = run.monotone;
  ctx.cat_tuples = run.cat_tuple_active ? &tuples : nullptr;
  ctx.trace_chain = uses_leave_one_out_update(model, run.experts_ok) || run.folds.has_value();
  ctx.stop = in.stop;
  ctx.memory = &run.memory;
  std::vector<RoundTreeResult> results = build_round_trees(ctx);

  const std::span<const double> y = in.y.first(static_cast<std::size_t>(in.n_rows));
  const std::size_t n = static_cast<std::size_t>(in.n_rows);
  bool recoded = false;  // the score column no longer holds the codes the items grew on
  for (std::size_t i = 0; i < results.size(); ++i) {
    in.stop.throw_if_requested();
    RoundTreeResult& result = results[i];
    // Every item grew on the score column of the round's start, but prediction routes a later
    // tree's score splits by the margins the round's earlier trees have already moved. The column
    // is coded again from those margins on the edges the splits name, so that every pass over
    // the training rows (chain, margins, copies, corrections) routes them as prediction will; the
    // leaves the grower recorded for rows whose code moved since are routed again.
    if (i > 0 && run.score_column_active &&
        tree_splits_on_feature(result.tree, run.score_column)) {
      if (!recoded) {
        const CodeColumn grown_on = code_column(binned, run.score_column);
        run.round_score_codes.resize(n);
        for (std::size_t r = 0; r < n; ++r) run.round_score_codes[r] = grown_on[r];
        recoded = true;
      }
      recode_numeric_column(binned, run.score_column, score_column_plain_margins(run));
      if (result.row_leaf.size() == n) {
        const CodeColumn now = code_column(binned, run.score_column);
        for_each_chunk(n, 4096, [&](std::size_t begin, std::size_t end, std::size_t) {
          for (std::size_t r = begin; r < end; ++r) {
            if (now[r] != run.round_score_codes[r]) result.row_leaf[r] = -1;
          }
        });
      } else {
        result.row_leaf.clear();
      }
    }
    LeafChainInputs chain = round_chain_inputs(run, in, y);
    hold_at_margins(run, model, binned, in, result.tree, result.row_leaf, chain);
    chain.split_rows = result.rows;
    chain.tree_rows = result.tree_rows.empty() ? std::span<const uint32_t>(result.rows)
                                               : std::span<const uint32_t>(result.tree_rows);
    chain.audit_rows_drawn = result.audited;
    chain.grown_on_split_gradients = run.split.present;
    chain.grown_on_transformed_gradients = run.split.transformed;
    chain.newton_values = result.newton_values;
    chain.round_tree_count = k;
    chain.round = run.round;
    if (ctx.trace_chain) chain.chain_factors = &result.chain;
    const double tree_step = run_parallel_leaf_chain(model, result.tree, binned, chain);
    FinishedTree finished;
    finished.tree = std::move(result.tree);
    finished.tree_step = tree_step;
    finished.weight = chain.new_tree_weight;
    finished.sampled_rows = result.rows;
    finished.row_to_leaf = result.row_leaf;
    finished.in_sample = result.in_sample;
    finished.chain_slope = result.chain.slope;
    finished.chain_anchor = result.chain.anchor;
    finished.chain_skipped = result.chain.skipped;
    // An honest item's rows are those its values were estimated from.
    if (model.honest) finished.estimation_rows = result.rows;
    finished.last_of_round = i + 1 == results.size();
    add_finished_tree(run, model, binned, in, std::move(finished));
    // Prediction routes the round's later trees by margins this tree has moved: once it reads a
    // constrained feature, their score splits must rise with the margins as the next rounds' do.
    constrain_score_column(run, model, model.trees.size() - 1);
    // Only an honest split keeps the refit off the rows the tree was grown on; the out-of-bag
    // sample of ordered boosting is not one (the serial path keeps none for it either).
    if (model.n_refine > 0 && model.honest && !result.in_sample.empty()) {
      model.tree_in_sample.push_back(std::move(result.in_sample));
    }
  }
  // Between rounds the column holds the bins of the round's start, as after a one-tree round.
  if (recoded) set_column_codes(binned, run.score_column, run.round_score_codes);
}

// The fields every grower's settings hold, from the model and the round.
template <class Settings>
void fill_grower_basics(Settings& s, const VarnoltModel& model, double lambda,
                        std::size_t max_depth, uint64_t seed, bool extra_trees) {
  s.lambda = lambda;
  if constexpr (requires { s.l1; }) s.l1 = model.l1_reg;
  s.gamma = model.gamma;
  s.max_depth = max_depth;
  s.min_child_weight = model.min_child_weight;
  s.seed = seed;
  s.gain_penalty = model.gain_penalty;
  s.extra_trees = extra_trees;
}

// The fields of the growers that search each node's features on their own.
template <class Settings>
void fill_node_search(Settings& s, const VarnoltModel& model, std::span<const int8_t> monotone) {
  s.colsample_bylevel = model.colsample_bylevel;
  s.random_strength = model.random_strength;
  s.cat_smooth = model.cat_smooth;
  s.monotone = monotone;
}

// Each sampled row's hessian (sample weight included), a GOSS row drawn among the small gradients
// without the factor its hessian was scaled by: written at the tree's rows of the run's scratch.
std::span<const double> sampled_side_weights(BoostRun& run, const TreeRows& tr) {
  if (tr.goss_other_weight == 1.0 || tr.goss_top >= tr.rows.size()) return run.hess;
  std::vector<double>& w = run.side_weight;
  if (w.size() < run.hess.size()) w.resize(run.hess.size());
  for (std::size_t j = 0; j < tr.rows.size(); ++j) {
    const uint32_t r = tr.rows[j];
    VARNOLT_CHECK(r < run.hess.size(), "sampled_side_weights: row " + std::to_string(r) +
                                           " beyond the training rows");
    w[r] = j < tr.goss_top ? run.hess[r] : run.hess[r] / tr.goss_other_weight;
  }
  return w;
}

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
  fill_grower_basics(s, model, lambda, max_depth, seed, model.extra_trees);
  fill_node_search(s, model, monotone);
  s.max_leaves = leaf_budget;
  s.cat_lookup_smooth = grower_lookup_smooth(model);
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
  fill_grower_basics(s, model, lambda, max_depth, seed, model.extra_trees);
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

DepthwiseSettings loop_depthwise_settings(const VarnoltModel& model, double lambda,
                                          std::size_t depth, uint64_t seed,
                                          std::span<const int8_t> monotone, bool extra_trees,
                                          bool adaptive, bool main_effect_tree) {
  DepthwiseSettings s;
  fill_grower_basics(s, model, lambda, depth, seed, extra_trees);
  fill_node_search(s, model, monotone);
  s.cat_lookup_smooth = model.cat_lookup_smooth;  // the option itself, not the effective value
  s.lookahead_alpha = model.lookahead_alpha;
  s.leaf_models = grower_leaf_models(model);
  s.sparse_oblique = model.sparse_oblique_splits && !main_effect_tree;
  s.interval_splits = model.interval_splits;
  s.adaptive = adaptive;
  s.leaf_var_shrink = model.leaf_var_shrink;
  s.cat_pair = cat_pair_config(model, main_effect_tree);
  s.feature_gain_prior = model.feature_gain_prior;
  s.thermal = model.thermal;
  s.thermal_n_exp = model.thermal_n_exp;
  s.thermal_depth_gamma = model.thermal_depth_gamma;
  return s;
}

HonestSettings loop_honest_settings(const VarnoltModel& model, double lambda, std::size_t depth,
                                    uint64_t seed, std::span<const int8_t> monotone,
                                    bool extra_trees, uint8_t mode) {
  HonestSettings s;
  fill_grower_basics(s, model, lambda, depth, seed, extra_trees);
  fill_node_search(s, model, monotone);
  s.cat_lookup_smooth = grower_lookup_smooth(model);
  s.complement_debias_mode = mode;
  s.leaf_models = grower_leaf_models(model);
  return s;
}

void run_tree_step(BoostRun& run, VarnoltModel& model, BinnedData& binned, const BoostInputs& in) {
  const uint64_t k = run.round_tree_count;
  const uint64_t round = run.round;
  const std::size_t n_features = static_cast<std::size_t>(run.n_features);

  // The later trees of a round enter margins the earlier ones moved; the log link's step bound
  // judges every tree of the round where it started. It reads those margins only where the
  // round's gradients do not stand for them: conditioned or fold gradients, or a
  // negative-correlation round, which blends them with those at the moved margins between trees.
  const bool bound_reads_margins = !(run.gradients_plain && !run.folds) || run.ncl_active;
  if (k >= 2 && model.task == "poisson" && bound_reads_margins) {
    run.round_start_margins.assign(run.margins.begin(), run.margins.end());
  }
  // Path choice: several trees without Bayesian bootstrap or mixing grow together.
  if (k >= 2 && !(model.bagging_temperature > 0.0) && !run.ncl_active) {
    run_parallel_round(run, model, binned, in);
    return;
  }

  const std::span<const double> sample_weight =
      in.sample_weight.value_or(std::span<const double>{});
  // GOSS only on single-tree rounds, never with Bayesian bootstrap or honest trees.
  const bool goss = k <= 1 && model.goss_top_rate > 0.0 && model.goss_other_rate > 0.0 &&
                    model.bagging_temperature <= 0.0 && !model.honest;
  const std::span<const double> y = in.y.first(static_cast<std::size_t>(in.n_rows));
  // Leaf experts hold calibration rows out of growth; not beside bootstrap weights or GOSS.
  const bool expert_split = experts_eligible(model, binned.is_categorical) &&
                            !(model.bagging_temperature > 0.0) && !goss;
  std::vector<RowList> pre_drawn;
  if (k >= 2) {
    check_round_rows(run, model, in, k, true);
    pre_drawn = sample_round_rows(model, run.rng, in.n_rows, k);
  }

  // Per-round feature state.
  SerialFeatures features;
  if (model.cyclic_features && model.adaptive_cyclic_order && n_features > 0) {
    features.remaining.resize(n_features);
    for (std::size_t f = 0; f < n_features; ++f) features.remaining[f] = static_cast<uint32_t>(f);
    if (model.cyclic_feature_reuse) {
      features.reuse_count.assign(n_features, 0);
      if (model.cyclic_revisit_min_pressure_ratio > 0.0) {
        const std::vector<double> s = all_feature_signals(model.split_pessimism, binned,
                                                          n_features, run.grad, run.hess,
                                                          run.round_lambda);
        features.reference_signal = std::max(*std::max_element(s.begin(), s.end()), 0.0);
      }
    }
  }
  if (!model.cyclic_features && run.ncl_active && n_features > 0) {
    if (model.adaptive_feature_mask) features.mask_count.assign(n_features, 0);
    if (model.adaptive_root_anchor) features.anchor_count.assign(n_features, 0);
  }

  for (uint64_t t = 0; t < k; ++t) {
    in.stop.throw_if_requested();
    // 1. The score column follows the margins of this tree's start.
    if (run.score_column_active) {
      set_numeric_column(binned, true, run.score_column, score_column_margins(run),
                         static_cast<std::size_t>(run.score_bins));
    }
    // 2. The tree's rows.
    TreeRows tr;
    // run.margin_grad and margin_hess hold the derivatives at this tree's start margins.
    bool derivatives_at_margins = false;
    if (goss && out_of_bag_enabled(model)) {
      // The out-of-bag estimates scale a row's out-of-bag trees up to the whole ensemble, and
      // the round's gradients are taken toward them. GOSS over every row by those gradients
      // keeps, tree after tree, the rows where the model has moved away from its estimate: they
      // drop out of ever more out-of-bag sums, whose scale-up grows, and each tree moves the
      // model further away. GOSS draws within a random bag of `subsample_rate`, so that every row
      // is out of bag for its share of the trees, and ranks the rows by the gradients at the
      // model's own margins; the tree still fits the blended gradients.
      RowList bag = sample_rows(model.subsample_rate, false, run.rng, in.n_rows);
      std::sort(bag.begin(), bag.end());
      std::span<const double> rank_grad, rank_hess;
      if (run.conditioning.oob && model.trees.size() >= 2) {
        rank_hess = margin_hessians(run, model, in);
        rank_grad = run.margin_grad;
        derivatives_at_margins = true;
      }
      GossDraw draw = goss_sample_rows(model, run.rng, run.grad, run.hess, bag, round,
                                       in.n_rounds, rank_grad, rank_hess);
      tr.goss_top = draw.n_top;
      tr.goss_other_weight = draw.other_weight;
      tr.drawn = std::move(draw.rows);
      tr.rows = tr.drawn;
    } else if (goss) {
      GossDraw draw = goss_sample(model, run.rng, run.grad, run.hess, in.n_rows, round,
                                  in.n_rounds);
      tr.goss_top = draw.n_top;
      tr.goss_other_weight = draw.other_weight;
      tr.drawn = std::move(draw.rows);
      tr.rows = tr.drawn;
    } else if (!pre_drawn.empty()) {
      tr.drawn = std::move(pre_drawn[t]);
      tr.rows = tr.drawn;
    } else if (!model.use_bootstrap &&
               sample_size(in.n_rows, model.subsample_rate) >= in.n_rows) {
      // Every row in order, as sample_rows would list them without a draw.
      tr.every_row = true;
    } else {
      tr.drawn = sample_rows(model.subsample_rate, model.use_bootstrap, run.rng, in.n_rows);
      tr.rows = tr.drawn;
    }
    // 3. Feature restriction, depth and policy.
    TreeFeatures chosen = restrict_serial_tree(run, model, binned, features, t);
    if (chosen.stop_round) break;
    const bool main_effect = chosen.main_effect;
    const uint64_t depth =
        main_effect ? std::max<uint64_t>(1, std::min(run.round_depth, model.main_effect_depth))
                    : run.round_depth;
    const std::string& policy = main_effect ? kDepthwisePolicy : model.grow_policy;
    const bool extra_trees = main_effect ? false : model.extra_trees;
    const std::optional<uint32_t> root_feature = chosen.root_feature;
    FeatureMask& mask = chosen.mask;
    if (root_feature && *root_feature < mask.size()) mask[*root_feature] = true;
    const AuditPlan plan = split_audit_plan(
        model, binned, policy, extra_trees, tr.every_row ? in.n_rows : tr.rows.size());
    // Up to the grower, only the depthwise grower takes every row without their list.
    if (tr.every_row &&
        (out_of_bag_enabled(model) || model.honest || expert_split ||
         model.bagging_temperature > 0.0 ||
         audit_rows_drawn(model, plan, policy, extra_trees, in.n_rows) ||
         choose_grower(policy, plan.mode, false, false, extra_trees) != GrowerChoice::kDepthwise)) {
      tr.rows = every_row_list(run, in.n_rows);
    }
    // 4. The rows the tree is fitted on, for the out-of-bag sums after it.
    std::vector<uint64_t> in_sample_bits;
    if (out_of_bag_enabled(model)) in_sample_bits = row_bitset(tr.rows, in.n_rows);
    // 5. Row split: honest, else split audit, else expert calibration, else none.
    tr.complement_mode = plan.mode;
    if (model.honest) {
      std::vector<uint64_t> in_sample;
      tr.split = honest_split(model, run.rng, tr.rows, in.n_rows, in_sample);
      if (model.n_refine > 0 && !in_sample.empty()) {
        model.tree_in_sample.push_back(std::move(in_sample));
      }
    } else if (audit_rows_drawn(model, plan, policy, extra_trees, tr.rows.size())) {
      tr.split = draw_audit_rows(run.rng, tr.rows, plan.fraction);
      tr.audit_drawn = true;
    } else if (expert_split) {
      tr.split = expert_calibration_split(model, tr.rows, round, t);
    }
    // Without a row split the tree is grown on all its rows (no copy).
    const bool row_split = model.honest || tr.audit_drawn || expert_split;
    const std::span<const uint32_t> split_rows =
        row_split ? std::span<const uint32_t>(tr.split.split_rows) : tr.rows;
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
    DecisionTree tree;
    // Every grower records the leaf of each row it grew on, into the run's buffer.
    std::vector<int32_t>* row_leaf = &run.row_leaf;
    if (choice == GrowerChoice::kHonest) {
      const HonestSettings settings =
          loop_honest_settings(model, run.round_lambda, static_cast<std::size_t>(depth), seed,
                               run.monotone, extra_trees, tr.complement_mode);
      grow_tree_honest(tree, binned, split_grad, split_hess, split_rows,
                       tr.split.estimation_rows, mask, settings, row_leaf, &run.grower_buffers);
    } else if (choice == GrowerChoice::kLeafwise) {
      LeafwiseSettings settings =
          leafwise_settings(model, run.round_lambda, static_cast<std::size_t>(depth),
                            run.leaf_budget, seed, run.monotone, model.leaf_var_shrink);
      if (run.folds) settings.folds = fold_split_view(*run.folds, run.split.transformed);
      grow_tree_leafwise(tree, binned, split_grad, split_hess, split_rows, mask, settings,
                         row_leaf);
    } else if (choice == GrowerChoice::kOblivious) {
      ObliviousSettings settings = oblivious_settings(
          model, run.round_lambda, static_cast<std::size_t>(depth), seed, model.leaf_var_shrink);
      settings.monotone = run.monotone;
      if (run.folds) settings.folds = fold_split_view(*run.folds, run.split.transformed);
      grow_tree_oblivious(tree, binned, split_grad, split_hess, split_rows, mask, settings,
                          row_leaf);
    } else {
      DepthwiseSettings settings = loop_depthwise_settings(
          model, run.round_lambda, static_cast<std::size_t>(depth), seed, run.monotone,
          extra_trees, policy == "adaptive", main_effect);
      if (root_feature) settings.root_feature = *root_feature;
      if (run.folds) settings.folds = fold_split_view(*run.folds, run.split.transformed);
      // Held-out rows on which every split must also gain, only with honest arbitration.
      if (model.honest && model.honest_arbitration) {
        settings.arbitration_rows = tr.split.estimation_rows;
      }
      settings.every_row = tr.every_row && split_rows.empty();
      grow_tree_depthwise(tree, binned, split_grad, split_hess, split_rows, mask, settings,
                          row_leaf, &run.grower_buffers);
    }
    // Where a level the tree did not see goes. A tree on a sample weighs each of its rows by its
    // hessian, so the level takes the child whose value lies nearer the node's own (their
    // hessian-weighted blend); a GOSS row drawn among the small gradients counts once, not by the
    // factor its gradients were scaled by. Weighed by rows (eight times over for those GOSS
    // rows), the level followed the many well-fitted rows, whose steps all run one way (a poisson
    // count of 0 always down), and drifted with them tree after tree, with no training row to
    // pull it back. A tree on every row weighs its rows by their sample weights, as it always has
    // (such fits keep their results).
    // A round on gradients taken at the out-of-bag blend has hessians at each row's out-of-bag
    // estimate, scaled up from a few trees, not where the stored model holds the row; weighed by
    // them, late in the run (where the blend is almost whole) an unseen level went down tree
    // after tree (grouseticks' held-out broods at 0.08-0.19 of their labels under
    // `subsample_rate` 0.5). Prediction answers a new level with the stored model: the side is
    // weighed by the hessians at its own margins (a GOSS row carries no GOSS factor there).
    // Only categorical splits read the weights: a tree without one takes no pass for them.
    std::span<const double> side_weights = sample_weight;
    if (!tr.every_row && has_categorical_split(tree, binned)) {
      if (run.gradients_blended) {
        side_weights = derivatives_at_margins ? std::span<const double>(run.margin_hess)
                                              : margin_hessians(run, model, in);
      } else {
        side_weights = sampled_side_weights(run, tr);
      }
    }
    record_unseen_sides(tree, binned, split_rows, side_weights, run.row_leaf,
                        tr.every_row && split_rows.empty());
    // Levels the sample missed would otherwise all go right, tree after tree, with the rows
    // the tree saw least; they go where unseen levels go, so training rows test that side.
    if (!tr.every_row) {
      send_absent_levels_unseen(tree, binned, tr.rows, tr.split.estimation_rows);
    }
    const std::size_t grown_nodes = tree.split_features.size();
    // 10. Leaf chain, then margins and bookkeeping.
    LeafChainInputs chain = round_chain_inputs(run, in, y);
    hold_at_margins(run, model, binned, in, tree, run.row_leaf, chain);
    chain.split_rows = split_rows;
    chain.estimation_rows = tr.split.estimation_rows;
    chain.calibration_rows = tr.split.calibration_rows;
    chain.tree_rows = tr.rows;
    chain.every_row = tr.every_row;
    chain.grown_on_split_gradients = on_split_gradients;
    chain.grown_on_transformed_gradients = run.split.transformed;
    chain.grown_on_fold_copies = run.folds.has_value();
    chain.row_leaf = run.row_leaf;
    chain.audit_rows_drawn = tr.audit_drawn;
    chain.round_tree_count = run.round_tree_count;
    chain.round = round;
    ChainFactors chain_factors;
    if (uses_leave_one_out_update(model, run.experts_ok) || run.folds) {
      chain.chain_factors = &chain_factors;
    }
    chain.leaf_eb_sums = &run.leaf_eb_sums;
    if (tr.every_row && tr.rows.empty() && serial_chain_reads_rows(model, chain)) {
      tr.rows = every_row_list(run, in.n_rows);
      chain.split_rows = tr.rows;
      chain.tree_rows = tr.rows;
    }
    const double tree_step = run_serial_leaf_chain(model, tree, binned, chain);

    FinishedTree finished;
    // The ids name the grown nodes: a tree whose nodes the chain changed is routed instead.
    if (tree.split_features.size() == grown_nodes) finished.row_to_leaf = run.row_leaf;
    // Every row, grown on without a row split (`sampled_rows` may then be empty).
    finished.every_row = !row_split && tr.every_row;
    finished.tree = std::move(tree);
    finished.tree_step = tree_step;
    finished.weight = chain.new_tree_weight;
    finished.sampled_rows = tr.rows;
    finished.in_sample = in_sample_bits;
    finished.chain_slope = chain_factors.slope;
    finished.chain_anchor = chain_factors.anchor;
    finished.chain_skipped = chain_factors.skipped;
    if (model.honest) finished.estimation_rows = tr.split.estimation_rows;
    finished.last_of_round = t + 1 == k;
    add_finished_tree(run, model, binned, in, std::move(finished));
  }
}

}  // namespace varnolt
