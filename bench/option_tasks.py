"""Which tasks each constructor option acts on: every option at an active value against the same
fit without it, on each task, and whether `predict` changes.

600 rows of five columns (the last a declared categorical column of six levels; a second one for
the options that pair categorical columns), labels per task from one signal, 450 training rows
and 150 evaluation rows, `seed=1`, 12 rounds (the corrective block refit: 40 rounds and no
evaluation set, which would judge its weights). An option that
needs another to act is fitted with it on both sides (`leaf_eb_scale` with `leaf_eb`, and so on).
Prints one line per option: the tasks whose predictions changed. A task missing from a line
means this setup saw no change, not that the option can never act there. docs/options.md states
the task sets this prints. Never run by CI.

    PYTHONPATH=build/test python3 bench/option_tasks.py [--only NAME ...]
"""

import argparse
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))

import options_reference  # noqa: E402

from varnolt import VarnoltModel  # noqa: E402

TASKS = ("regression", "binary", "multiclass", "poisson", "rank")
ACTIVE_BY_TYPE = {"Float64": 0.37, "UInt64": 3, "UInt8": 2, "Bool": True}
ACTIVE = {
    "learning_rate": 0.1, "max_depth": 3, "subsample_rate": 0.6, "base_score": 1.0,
    "vertical_init_cycles": 4, "lambda_reg": 5.0, "gamma": 0.5, "min_child_weight": 20.0,
    "colsample_bytree": 0.5, "num_bins": 16, "grow_policy": "leafwise", "max_leaves": 5,
    "eval_metric": "auc", "l1_reg": 1.0, "refine_alpha": 0.5, "honest_fraction": 0.3,
    "feature_gain_prior": [0.1, 1, 1, 1, 1], "thermal": 1.0, "thermal_n_exp": 0.2,
    "thermal_depth_gamma": 0.5, "colsample_bylevel": 0.5, "n_trees_per_round": 2,
    "grad_clip": 0.2, "random_strength": 1.0, "bagging_temperature": 1.0, "huber_delta": 0.5,
    "cat_smooth": 10.0, "cat_lookup_smooth": 5.0, "monotone_constraints": [1, 0, 0, 0, 0],
    "max_cat_bins": 2, "leaf_correction": 2, "grad_momentum": 0.5, "gain_penalty": 5.0,
    "split_pessimism": 1.0, "cat_audit_strength": 1.0, "split_contrast_penalty": 1.0,
    "signal_gate": 1.0, "fold_ordered": 2, "cfe_max_pairs": 0, "cfe_max_triples": 0,
    "cfe_max_quads": 0, "cfe_smooth": 1.0, "cfe_demote_raw": False, "cfe_demote_min_card": 3,
    "dart_rate": 0.3, "max_delta_step": 0.05, "main_effect_interval": 2, "main_effect_depth": 3,
    "cyclic_max_features_per_round": 2, "max_interaction_features": 2, "lambda_schedule": 5.0,
    "label_smooth": 0.3, "complement_debias_mode": 1, "phase_schedule": "0.5:2",
    "ncl_lambda": 1.0, "cyclic_partner_min_pressure_ratio": 3.0, "cyclic_partner_bins": 3,
    "cyclic_revisit_trees": 3, "adam_beta2": 0.9, "adam_eps": 0.5, "ortho_alpha": 1.0,
    "split_criterion": "sign", "rank_mix_alpha": 0.5, "rank_mix_start_frac": 0.5,
    "rank_pair_temperature": 0.2, "binary_focus_gamma": 2.0, "binary_focus_end_frac": 0.5,
    "residual_focus_alpha": 2.0, "residual_focus_max_scale": 1.2, "residual_focus_mode": "split",
    "residual_focus_hessian_mode": "raw", "residual_focus_redescend_tau": 0.5,
    "feature_view_groups": [0, 0, 1, 1, 1], "leaf_trim_pct": 0.2, "leaf_median_blend": 0.5,
    "leaf_mad_clip": 0.5, "leaf_adaptive_blend_kappa": 1.0, "goss_top_rate": 0.2,
    "goss_other_rate": 0.2, "corrective_blocks": 2, "corrective_lambda": 0.1,
    "corrective_blend": 0.5, "corrective_audit_fraction": 0.3, "leaf_eb_min_trees": 5,
    "leaf_eb_scale": 0.1, "leaf_sibling_smooth": 0.4, "hierarchical_shrinkage": 5.0,
    "class_weights": [3.0, 1.0, 1.0], "cat_offset_smooth": 1.0, "cat_offset_passes": 2,
    "expert_min_leaf": 8, "newton_decrement_cap": 0.1, "lookahead_alpha": 1.0,
    "sign_confidence_gamma": 2.0, "soft_predict_bandwidth": 0.5, "soft_leaf_bandwidth": 0.5,
    "soft_leaf_passes": 3, "leaf_var_shrink": 1.0, "jensen_train_temp": 2.0,
    "jit_catpair_top_k": 2, "jit_catpair_k_buckets": 3, "jit_catpair_min_node_rows": 16,
    "jit_catpair_max_node_depth": 4, "jit_catpair_gain_margin": 1.0, "early_stopping_rounds": 2,
    "n_refine": 2, "n_leaf_splits": 1, "refine_every": 2,
}
CYCLIC = {"cyclic_features": True, "n_trees_per_round": 2}
PARTNERS = {**CYCLIC, "cyclic_partner_features": True}
REUSE = {**CYCLIC, "adaptive_cyclic_order": True, "cyclic_feature_reuse": True}
CFE = {"cat_fold_evidence": True}
CATPAIR = {"jit_catpair_enabled": True, "jit_catpair_min_node_rows": 16}
# Options fitted beside another, on both sides of the comparison.
WITH = {
    "vertical_init_cycles": {"vertical_init": True}, "honest_fraction": {"honest": True},
    "honest_arbitration": {"honest": True}, "thermal_n_exp": {"thermal": 1.0},
    "thermal_depth_gamma": {"thermal": 1.0}, "stein_levels": {"stein_leaves": True},
    "max_leaves": {"grow_policy": "leafwise"}, "leaf_linear": {"n_refine": 2},
    "leaf_quadratic": {"n_refine": 2, "leaf_linear": True}, "cfe_max_pairs": CFE,
    "cfe_max_triples": CFE, "cfe_max_quads": CFE, "cfe_smooth": CFE,
    "cfe_demote_raw": {**CFE, "cfe_demote_min_card": 2}, "cfe_demote_min_card": CFE,
    "main_effect_depth": {"main_effect_interval": 2}, "hetero_trees": {"n_trees_per_round": 3},
    "cyclic_max_features_per_round": {**CYCLIC, "n_trees_per_round": 3},
    "max_interaction_features": {"auto_interactions": True, "auto_cat_interactions": True},
    "adaptive_cyclic_order": CYCLIC, "cyclic_partner_features": CYCLIC,
    "cyclic_partner_min_pressure_ratio": PARTNERS, "cyclic_partner_bins": PARTNERS,
    "cyclic_feature_reuse": {**CYCLIC, "adaptive_cyclic_order": True},
    "cyclic_revisit_trees": REUSE, "adaptive_root_anchor": {"ncl_lambda": 1.0,
                                                            "n_trees_per_round": 3},
    "ncl_lambda": {"n_trees_per_round": 2}, "adam_eps": {"adam_beta2": 0.9},
    "rank_mix_start_frac": {"rank_mix_alpha": 0.5},
    "rank_pair_temperature": {"rank_mix_alpha": 0.5},
    "binary_focus_end_frac": {"binary_focus_gamma": 2.0},
    "residual_focus_max_scale": {"residual_focus_alpha": 2.0},
    "residual_focus_mode": {"residual_focus_alpha": 2.0},
    "residual_focus_hessian_mode": {"residual_focus_alpha": 2.0},
    "residual_focus_redescend_tau": {"residual_focus_alpha": 2.0},
    "goss_top_rate": {"goss_other_rate": 0.2}, "goss_other_rate": {"goss_top_rate": 0.2},
    "keep_all_trees": {"early_stopping_rounds": 1},
    "corrective_blocks": {"corrective_block_refit": True},
    "corrective_lambda": {"corrective_block_refit": True},
    "corrective_blend": {"corrective_block_refit": True},
    "corrective_audit_fraction": {"corrective_block_refit": True},
    "leaf_eb_min_trees": {"leaf_eb": True}, "leaf_eb_scale": {"leaf_eb": True,
                                                               "leaf_eb_min_trees": 5},
    "adaptive_cat_lookup_smooth": {"adaptive_leaf_experts": True, "cat_lookup_smooth": 5.0},
    "cat_offset_smooth": {"cat_offset_passes": 2}, "cat_offset_passes": {"cat_offset_smooth": 1.0},
    "expert_min_leaf": {"expert_leaf_admission": True},
    "soft_leaf_passes": {"soft_leaf_bandwidth": 0.5}, "refine_alpha": {"n_refine": 2},
    "eval_metric": {"early_stopping_rounds": 2}, "complement_debias_mode": {"honest": True},
    "multiclass_coupled_leaves": {"multi_output_tree": True},
    "feature_view_groups": {"colsample_bytree": 0.5},
    "jit_catpair_enabled": {"jit_catpair_min_node_rows": 16}, "jit_catpair_top_k": CATPAIR,
    "jit_catpair_k_buckets": CATPAIR, "jit_catpair_min_node_rows": {"jit_catpair_enabled": True},
    "jit_catpair_max_node_depth": CATPAIR, "jit_catpair_gain_margin": CATPAIR,
}
TWO_CATEGORICAL = {"auto_cat_interactions", "cfe_max_pairs", "cfe_max_triples", "cfe_max_quads",
                   "jit_catpair_enabled", "jit_catpair_top_k", "jit_catpair_k_buckets",
                   "jit_catpair_min_node_rows", "jit_catpair_max_node_depth",
                   "jit_catpair_gain_margin"}
NUMERIC_ONLY = {"self_score_splits"}
LONG = {"corrective_block_refit", "corrective_blocks", "corrective_lambda", "corrective_blend",
        "corrective_audit_fraction"}
SKIPPED = {"task", "cat_features", "verbose", "seed"}


def make_data(n=600):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 5))
    x[:, 4] = rng.integers(0, 6, n)
    f = x[:, 0] + np.sin(x[:, 1]) + 0.3 * x[:, 4]
    labels = {
        "regression": f + 0.5 * rng.normal(size=n),
        "binary": (f + rng.normal(size=n) > 0.5).astype(float),
        "multiclass": np.digitize(f + 0.5 * rng.normal(size=n), [0.0, 1.2]).astype(float),
        "poisson": rng.poisson(np.exp(0.4 * f)).astype(float),
        "rank": (f + rng.normal(size=n) > 0.5).astype(float),
    }
    x2 = x.copy()
    x2[:, 3] = rng.integers(0, 5, n)
    return x, x2, labels


def predictions(task, options, x, y, cat, rounds, with_eval=True):
    model = VarnoltModel(task=task, cat_features=cat, seed=1, **options)
    if with_eval:
        model.fit(x[:450], y[:450], rounds, eval_x=x[450:], eval_y=y[450:])
    else:
        model.fit(x[:450], y[:450], rounds)
    return model.predict(x)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", help="option names to run (default: all)")
    args = parser.parse_args()
    x, x2, labels = make_data()
    for _, name, otype, _, _ in options_reference.read_table():
        if name in SKIPPED or (args.only and name not in args.only):
            continue
        value = ACTIVE.get(name, ACTIVE_BY_TYPE.get(otype))
        base = WITH.get(name, {})
        if name in TWO_CATEGORICAL:
            xx, cat = x2, [False] * 3 + [True] * 2
        else:
            xx, cat = x, [False] * 4 + [True]
        if name in NUMERIC_ONLY:
            cat = []
        rounds = 40 if name in LONG else 12
        acts = []
        for task in TASKS:
            try:
                plain = predictions(task, base, xx, labels[task], cat, rounds, name not in LONG)
                with_option = predictions(task, {**base, name: value}, xx, labels[task], cat,
                                          rounds, name not in LONG)
            except (ValueError, RuntimeError) as error:
                acts.append(f"{task} refused ({error})")
                continue
            if not np.array_equal(plain, with_option):
                acts.append(task)
        print(f"{name}: {', '.join(acts) or 'no change'}", flush=True)


if __name__ == "__main__":
    main()
