// model_fields.hpp: the one list of the model record's 230 fields, in declaration order (the order
// of the record and of the model file). Every other view of the options is generated from it: the
// record's members and defaults, the constructor's parameter order and conversions, the text
// signature, the construction rules and the model file's keys.
//
// Entries:
//   OPT(param, name, type, option_type, default, rule)  constructor parameter number `param`
//   FIX(name, type, value)  fixed setting: every construction stores `value`
//   ENC(name, type, value)  encoding field, filled by the categorical encodings during a fit
//   LRN(name, type, value)  learned state, filled by training
// `default` is the record's value when the argument is absent, written as the text signature
// prints it (bools, seed, strings and lists are rendered specially there). Types with commas go
// through the aliases of model.hpp.
#pragma once

// An X-macro: each user passes four entry macros and expands the list once. OPT's first argument
// is the constructor position, independent of declaration order: thermal_n_exp (30) is declared
// before stein_leaves (28). The rule argument is only pasted as tokens; the VN_RULE_* macros exist
// where field_table.hpp expands the list. Adding an entry means raising kFieldCount, and also
// kOptionCount for an OPT, because static_asserts check the count and that each position is used
// exactly once. Reordering changes the declaration indices.
#define VARNOLT_MODEL_FIELDS(OPT, FIX, ENC, LRN) \
  OPT(1, max_depth, uint64_t, UInt64, 6, VN_RULE_NONE) \
  OPT(0, learning_rate, double, Float64, 0.3, VN_RULE_NONE) \
  OPT(2, subsample_rate, double, Float64, 1.0, VN_RULE_NONE) \
  OPT(3, base_score, double, Float64, 0.0, VN_RULE_NONE) \
  LRN(class_base_scores, FloatList, {}) \
  OPT(4, vertical_init, bool, Bool, false, VN_RULE_NONE) \
  OPT(5, vertical_init_cycles, uint64_t, UInt64, 2, VN_RULE_AT_LEAST(1)) \
  LRN(vertical_prior, VerticalPrior, {}) \
  OPT(6, lambda_reg, double, Float64, 1.0, VN_RULE_NONE) \
  OPT(7, gamma, double, Float64, 0.0, VN_RULE_NONE) \
  OPT(8, min_child_weight, double, Float64, 1.0, VN_RULE_NONE) \
  OPT(9, colsample_bytree, double, Float64, 1.0, VN_RULE_NONE) \
  OPT(10, task, std::string, Str, "regression", VN_RULE_NONE) \
  OPT(11, num_bins, uint64_t, UInt64, 256, VN_RULE_NONE) \
  OPT(12, seed, uint64_t, Seed, 0, VN_RULE_NONE) \
  OPT(13, grow_policy, std::string, Str, "depthwise", VN_RULE_NONE) \
  OPT(14, max_leaves, uint64_t, UInt64, 0, VN_RULE_NONE) \
  OPT(15, n_refine, uint64_t, UInt64, 0, VN_RULE_NONE) \
  OPT(16, n_leaf_splits, uint64_t, UInt64, 0, VN_RULE_NONE) \
  OPT(17, refine_every, uint64_t, UInt64, 0, VN_RULE_NONE) \
  OPT(18, early_stopping_rounds, uint64_t, UInt64, 0, VN_RULE_NONE) \
  OPT(19, eval_metric, std::string, Str, "auto", VN_RULE_NONE) \
  OPT(20, verbose, uint64_t, UInt64, 0, VN_RULE_NONE) \
  OPT(21, l1_reg, double, Float64, 0.0, VN_RULE_NONE) \
  OPT(22, refine_alpha, double, Float64, 1.0, VN_RULE_NONE) \
  OPT(23, honest, bool, Bool, false, VN_RULE_NONE) \
  OPT(24, honest_fraction, double, Float64, 0.5, VN_RULE_NONE) \
  OPT(25, honest_arbitration, bool, Bool, false, VN_RULE_NONE) \
  OPT(26, feature_gain_prior, FloatList, Float64s, {}, VN_RULE_NONE) \
  OPT(27, thermal, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(30, thermal_n_exp, double, Float64, 0.5, VN_RULE_NONE) \
  OPT(31, thermal_depth_gamma, double, Float64, 1.0, VN_RULE_NONE) \
  OPT(28, stein_leaves, bool, Bool, false, VN_RULE_NONE) \
  OPT(29, stein_levels, bool, Bool, false, VN_RULE_NONE) \
  FIX(split_audit_fraction, double, 0.0) \
  OPT(32, colsample_bylevel, double, Float64, 1.0, VN_RULE_NONE) \
  FIX(lr_decay, double, 1.0) \
  OPT(33, n_trees_per_round, uint64_t, UInt64, 1, VN_RULE_AT_LEAST(1)) \
  OPT(34, cat_features, BoolList, Bools, {}, VN_RULE_NONE) \
  OPT(35, grad_clip, double, Float64, 0.0, VN_RULE_NONE) \
  OPT(36, random_strength, double, Float64, 0.0, VN_RULE_NONE) \
  OPT(37, bagging_temperature, double, Float64, 0.0, VN_RULE_NONE) \
  OPT(38, huber_delta, double, Float64, 0.0, VN_RULE_NONE) \
  OPT(39, cat_smooth, double, Float64, 0.0, VN_RULE_NONE) \
  OPT(40, cat_lookup_smooth, double, Float64, 0.0, VN_RULE_NONE) \
  OPT(41, monotone_constraints, Int8List, Int8s, {}, VN_RULE_NONE) \
  OPT(42, max_cat_bins, uint64_t, UInt64, 0, VN_RULE_NONE) \
  FIX(ramp, bool, false) \
  FIX(ramp_lambda, double, 10.0) \
  FIX(ramp_k, uint64_t, 1) \
  OPT(43, leaf_linear, bool, Bool, false, VN_RULE_NONE) \
  OPT(44, leaf_quadratic, bool, Bool, false, VN_RULE_NONE) \
  OPT(45, leaf_correction, uint64_t, UInt64, 0, VN_RULE_NONE) \
  OPT(46, grad_momentum, double, Float64, 0.0, VN_RULE_CLAMP(0, 0.99)) \
  OPT(47, gain_penalty, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(48, split_pessimism, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  FIX(cat_prototype_bins, uint64_t, 0) \
  OPT(49, cat_audit_strength, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(50, split_contrast_penalty, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(51, signal_gate, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(52, supervised_bins, bool, Bool, false, VN_RULE_NONE) \
  OPT(53, fold_ordered, uint64_t, UInt64, 0, VN_RULE_ONE_TO_TWO_AT_MOST(16)) \
  OPT(54, cat_fold_evidence, bool, Bool, false, VN_RULE_NONE) \
  FIX(cfe_folds, uint64_t, 5) \
  OPT(55, cfe_max_pairs, uint64_t, UInt64, 12, VN_RULE_AT_MOST(64)) \
  OPT(56, cfe_max_triples, uint64_t, UInt64, 8, VN_RULE_AT_MOST(64)) \
  OPT(57, cfe_max_quads, uint64_t, UInt64, 6, VN_RULE_AT_MOST(64)) \
  FIX(cfe_dual_prior, bool, false) \
  OPT(58, cfe_smooth, double, Float64, 20.0, VN_RULE_AT_LEAST(1e-6)) \
  FIX(cfe_counter, bool, false) \
  FIX(cfe_aggmax, bool, true) \
  OPT(59, cfe_demote_raw, bool, Bool, true, VN_RULE_NONE) \
  OPT(60, cfe_demote_min_card, uint64_t, UInt64, 64, VN_RULE_AT_LEAST(2)) \
  ENC(cfe_tuples, UInt64Lists, {}) \
  LRN(cfe_tables, CfeTables, {}) \
  LRN(cfe_prior, FloatList, {}) \
  FIX(cfe_residual_rounds, uint64_t, 0) \
  LRN(cfe_resid_tables, CfeTables, {}) \
  ENC(cfe_resid_prior, double, 0.0) \
  ENC(cfe_n_out, uint64_t, 0) \
  OPT(61, self_score_splits, bool, Bool, false, VN_RULE_NONE) \
  OPT(62, hetero_trees, bool, Bool, false, VN_RULE_NONE) \
  OPT(63, dart_rate, double, Float64, 0.0, VN_RULE_CLAMP(0, 0.9)) \
  OPT(64, max_delta_step, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(65, main_effect_interval, uint64_t, UInt64, 0, VN_RULE_NONE) \
  OPT(66, main_effect_depth, uint64_t, UInt64, 1, VN_RULE_CLAMP(1, 4)) \
  OPT(67, cyclic_features, bool, Bool, false, VN_RULE_NONE) \
  OPT(68, cyclic_max_features_per_round, uint64_t, UInt64, 0, VN_RULE_NONE) \
  OPT(69, auto_interactions, bool, Bool, false, VN_RULE_NONE) \
  OPT(70, auto_cat_interactions, bool, Bool, false, VN_RULE_NONE) \
  OPT(71, max_interaction_features, uint64_t, UInt64, 20, VN_RULE_NONE) \
  OPT(72, lambda_schedule, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(73, use_bootstrap, bool, Bool, false, VN_RULE_NONE) \
  OPT(74, extra_trees, bool, Bool, false, VN_RULE_NONE) \
  OPT(75, label_smooth, double, Float64, 0.0, VN_RULE_CLAMP(0, 0.5)) \
  OPT(76, multi_output_tree, bool, Bool, false, VN_RULE_NONE) \
  OPT(77, multiclass_pair_sequence, bool, Bool, false, VN_RULE_NONE) \
  FIX(prob_avg, bool, false) \
  FIX(honest_tau, double, 0.0) \
  OPT(78, complement_debias_mode, uint8_t, UInt8, 0, VN_RULE_AT_MOST(3)) \
  OPT(79, phase_schedule, std::string, Str, "", VN_RULE_NONE) \
  OPT(80, ncl_lambda, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(81, adaptive_cyclic_order, bool, Bool, false, VN_RULE_NONE) \
  OPT(82, cyclic_partner_features, bool, Bool, false, VN_RULE_NONE) \
  OPT(83, cyclic_partner_min_pressure_ratio, double, Float64, 0.0, VN_RULE_CLAMP(0, 10)) \
  OPT(84, cyclic_partner_bins, uint64_t, UInt64, 8, VN_RULE_CLAMP(2, 32)) \
  OPT(85, cyclic_feature_reuse, bool, Bool, false, VN_RULE_NONE) \
  OPT(86, cyclic_revisit_trees, uint64_t, UInt64, 0, VN_RULE_NONE) \
  FIX(cyclic_revisit_min_pressure_ratio, double, 0.0) \
  FIX(adaptive_feature_mask, bool, false) \
  FIX(adaptive_feature_mask_penalty, double, 0.5) \
  OPT(87, adaptive_root_anchor, bool, Bool, false, VN_RULE_NONE) \
  FIX(adaptive_root_anchor_penalty, double, 0.5) \
  OPT(88, sparse_oblique_splits, bool, Bool, false, VN_RULE_NONE) \
  OPT(89, interval_splits, bool, Bool, false, VN_RULE_NONE) \
  FIX(sibling_block_correction, double, 0.0) \
  OPT(90, adam_beta2, double, Float64, 0.0, VN_RULE_CLAMP(0, 0.9999)) \
  OPT(91, adam_eps, double, Float64, 1e-8, VN_RULE_AT_LEAST(1e-12)) \
  OPT(92, ortho_alpha, double, Float64, 0.0, VN_RULE_CLAMP(0, 2)) \
  OPT(93, split_criterion, std::string, Str, "newton", VN_RULE_NONE) \
  OPT(94, rank_mix_alpha, double, Float64, 0.0, VN_RULE_CLAMP(0, 1)) \
  OPT(95, rank_mix_start_frac, double, Float64, 0.0, VN_RULE_CLAMP(0, 1)) \
  OPT(96, rank_pair_temperature, double, Float64, 1.0, VN_RULE_CLAMP(0.05, 20)) \
  OPT(97, binary_focus_gamma, double, Float64, 0.0, VN_RULE_CLAMP(0, 4)) \
  OPT(98, binary_focus_end_frac, double, Float64, 0.0, VN_RULE_CLAMP(0, 1)) \
  OPT(99, residual_focus_alpha, double, Float64, 0.0, VN_RULE_CLAMP(0, 4)) \
  OPT(100, residual_focus_max_scale, double, Float64, 2.0, VN_RULE_AT_LEAST_AT_MOST(1, 8)) \
  OPT(101, residual_focus_mode, std::string, Str, "full", VN_RULE_NONE) \
  OPT(102, residual_focus_hessian_mode, std::string, Str, "equal", VN_RULE_NONE) \
  OPT(103, residual_focus_redescend_tau, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(104, feature_view_groups, UInt32List, UInt32s, {}, VN_RULE_NONE) \
  OPT(105, leaf_trim_pct, double, Float64, 0.0, VN_RULE_CLAMP(0, 0.49)) \
  OPT(106, leaf_median, bool, Bool, false, VN_RULE_NONE) \
  OPT(107, leaf_median_blend, double, Float64, 0.0, VN_RULE_CLAMP(0, 1)) \
  OPT(108, leaf_mad_clip, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(109, leaf_adaptive_blend_kappa, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(110, ordered_boost, bool, Bool, false, VN_RULE_NONE) \
  FIX(ordered_n_buckets, uint64_t, 4) \
  OPT(111, goss_top_rate, double, Float64, 0.0, VN_RULE_CLAMP(0, 0.99)) \
  OPT(112, goss_other_rate, double, Float64, 0.0, VN_RULE_CLAMP(0, 0.99)) \
  FIX(goss_mode, std::string, "newton") \
  FIX(goss_anneal, double, 0.0) \
  OPT(113, keep_all_trees, bool, Bool, false, VN_RULE_NONE) \
  OPT(114, corrective_block_refit, bool, Bool, false, VN_RULE_NONE) \
  OPT(115, corrective_blocks, uint64_t, UInt64, 16, VN_RULE_CLAMP(1, 256)) \
  OPT(116, corrective_lambda, double, Float64, 1.0, VN_RULE_AT_LEAST(0)) \
  OPT(117, corrective_blend, double, Float64, 1.0, VN_RULE_CLAMP(0, 1)) \
  FIX(corrective_min_trees, uint64_t, 16) \
  OPT(118, corrective_audit_fraction, double, Float64, 0.0, VN_RULE_CLAMP(0, 0.5)) \
  FIX(corrective_min_rel_improve, double, 0.0) \
  OPT(119, leaf_eb, bool, Bool, false, VN_RULE_NONE) \
  OPT(120, leaf_eb_min_trees, uint64_t, UInt64, 10, VN_RULE_AT_LEAST(5)) \
  OPT(121, leaf_eb_scale, double, Float64, 1.0, VN_RULE_AT_LEAST(0)) \
  OPT(122, leaf_sibling_smooth, double, Float64, 0.0, VN_RULE_CLAMP(0, 0.5)) \
  OPT(123, hierarchical_shrinkage, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(124, multiclass_coupled_leaves, bool, Bool, false, VN_RULE_NONE) \
  FIX(multiclass_joint_cll, bool, false) \
  OPT(125, class_weights, FloatList, Float64s, {}, VN_RULE_NONE) \
  OPT(126, adaptive_leaf_experts, bool, Bool, false, VN_RULE_NONE) \
  OPT(127, adaptive_cat_lookup_smooth, bool, Bool, false, VN_RULE_NONE) \
  OPT(128, cat_offset_smooth, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(129, cat_offset_passes, uint64_t, UInt64, 0, VN_RULE_AT_MOST(4)) \
  LRN(cat_offset_maps, KeyValueMaps, {}) \
  FIX(ordered_ctr, bool, false) \
  FIX(ordered_ctr_top_features, uint64_t, 16) \
  FIX(ordered_ctr_smooth, double, 30.0) \
  FIX(ordered_ctr_permutations, uint64_t, 1) \
  FIX(ordered_ctr_min_count, uint64_t, 2) \
  ENC(ordered_ctr_features, UInt64List, {}) \
  ENC(ordered_ctr_prior, double, 0.0) \
  LRN(ordered_ctr_priors, FloatList, {}) \
  LRN(ordered_ctr_maps, KeyValueMaps, {}) \
  LRN(ordered_ctr_count_maps, KeyValueMaps, {}) \
  ENC(ordered_ctr_pair_features, ColumnPairs, {}) \
  LRN(ordered_ctr_pair_maps, KeyValueMaps, {}) \
  LRN(ordered_ctr_pair_count_maps, KeyValueMaps, {}) \
  ENC(ordered_ctr_triple_features, ColumnTriples, {}) \
  LRN(ordered_ctr_triple_maps, KeyValueMaps, {}) \
  LRN(ordered_ctr_triple_count_maps, KeyValueMaps, {}) \
  FIX(cat_tuple_lookups, bool, false) \
  FIX(cat_tuple_max_order, uint64_t, 3) \
  FIX(cat_tuple_top_features, uint64_t, 5) \
  FIX(cat_tuple_hash_bins, uint64_t, 128) \
  FIX(cat_tuple_min_leaf, uint64_t, 64) \
  FIX(cat_tuple_gain_margin, double, 0.05) \
  OPT(130, expert_leaf_admission, bool, Bool, false, VN_RULE_NONE) \
  FIX(expert_max_terms, uint64_t, 2) \
  OPT(131, expert_min_leaf, uint64_t, UInt64, 64, VN_RULE_NONE) \
  FIX(expert_min_cal, uint64_t, 12) \
  FIX(expert_ridge_lambda, double, 25.0) \
  FIX(expert_alpha_max, double, 1.0) \
  FIX(expert_param_penalty, double, 1e-4) \
  FIX(expert_se_multiplier, double, 0.5) \
  FIX(expert_epsilon, double, 1e-5) \
  FIX(expert_shadow_trials, uint64_t, 0) \
  FIX(antithetic_subtrees, bool, false) \
  OPT(132, newton_decrement_cap, double, Float64, 0.0, VN_RULE_AT_LEAST(0)) \
  OPT(133, lookahead_alpha, double, Float64, 0.0, VN_RULE_CLAMP(0, 2)) \
  OPT(134, sign_confidence_gamma, double, Float64, 0.0, VN_RULE_CLAMP(0, 5)) \
  OPT(135, soft_predict_bandwidth, double, Float64, 0.0, VN_RULE_CLAMP(0, 5)) \
  OPT(136, soft_leaf_bandwidth, double, Float64, 0.0, VN_RULE_CLAMP(-1, 5)) \
  OPT(137, soft_leaf_passes, uint64_t, UInt64, 1, VN_RULE_AT_MOST(6)) \
  OPT(138, leaf_var_shrink, double, Float64, 0.0, VN_RULE_CLAMP(0, 5)) \
  OPT(139, jensen_train_temp, double, Float64, 1.0, VN_RULE_CLAMP(0.5, 5)) \
  FIX(diversity_penalty, double, 0.0) \
  FIX(diversity_decay, double, 0.9) \
  LRN(feature_usage_ema, FloatList, {}) \
  OPT(140, jit_catpair_enabled, bool, Bool, false, VN_RULE_NONE) \
  OPT(141, jit_catpair_top_k, uint64_t, UInt64, 4, VN_RULE_AT_LEAST(2)) \
  OPT(142, jit_catpair_k_buckets, uint8_t, UInt8, 8, VN_RULE_CLAMP(2, 8)) \
  OPT(143, jit_catpair_min_node_rows, uint64_t, UInt64, 512, VN_RULE_AT_LEAST(16)) \
  OPT(144, jit_catpair_max_node_depth, uint64_t, UInt64, 2, VN_RULE_NONE) \
  OPT(145, jit_catpair_gain_margin, double, Float64, 1.05, VN_RULE_AT_LEAST(1)) \
  OPT(146, jit_ltso_enabled, bool, Bool, false, VN_RULE_NONE) \
  LRN(val_losses, FloatList, {}) \
  LRN(best_round, uint64_t, 0) \
  LRN(trees, DecisionTrees, {}) \
  LRN(dart_tree_weights, FloatList, {}) \
  LRN(binned, std::optional<BinnedData>, std::nullopt) \
  LRN(n_features, uint64_t, 0) \
  LRN(n_classes, uint64_t, 0) \
  LRN(multiclass_trees_per_class, uint64_t, 1) \
  LRN(multiclass_tree_lr_scale, double, 1.0) \
  LRN(tree_in_sample, UInt64Lists, {}) \
  LRN(numeric_interaction_pairs, ColumnPairs, {}) \
  LRN(numeric_interaction_edges, FloatLists, {}) \
  LRN(categorical_interaction_pairs, ColumnPairs, {}) \
  LRN(categorical_interaction_edges, FloatLists, {}) \
  LRN(sumdiff_pairs, ColumnPairs, {}) \
  LRN(sumdiff_edges, FloatLists, {})

