"""Random mixes of training options over data with numeric, categorical and missing values: the
models of many kinds that the model-file tests and the loader fuzz (bench/load_fuzz.py) save, load
and compare."""

import numpy as np

from varnolt import VarnoltModel

TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]

# Columns: two numeric (one with missing values), one categorical of 12 levels, one of 3 levels,
# one of 2 levels, one numeric noise column.
CAT_FEATURES = [False, False, True, True, True, False]

# Switches a mix draws from; each sets the options that make one technique act.
SWITCHES = [
    dict(grow_policy="leafwise", max_leaves=8),
    dict(grow_policy="oblivious"),
    dict(sparse_oblique_splits=True),
    dict(interval_splits=True),
    dict(self_score_splits=True),
    dict(extra_trees=True),
    dict(leaf_linear=True, n_refine=1),
    dict(leaf_quadratic=True),
    dict(dart_rate=0.3),
    dict(cat_lookup_smooth=1.0),
    dict(adaptive_cat_lookup_smooth=True, cat_lookup_smooth=1.0),
    dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16),
    dict(multi_output_tree=True, jit_catpair_enabled=True, jit_catpair_min_node_rows=16),
    dict(cat_fold_evidence=True),
    dict(cat_offset_smooth=1.0, cat_offset_passes=2),
    dict(vertical_init=True),
    dict(multi_output_tree=True),
    dict(multi_output_tree=True, multiclass_coupled_leaves=True),
    dict(n_trees_per_round=2),
    dict(auto_interactions=True),
    dict(auto_cat_interactions=True),
    dict(honest=True),
    dict(use_bootstrap=True, subsample_rate=0.7),
    dict(goss_top_rate=0.2, goss_other_rate=0.1),
    dict(supervised_bins=True),
    dict(max_cat_bins=4),
    dict(adaptive_leaf_experts=True),
    dict(expert_leaf_admission=True, expert_min_leaf=16),
    dict(corrective_block_refit=True),
    dict(soft_leaf_bandwidth=0.5),
    dict(n_leaf_splits=2),
    dict(refine_every=3),
    dict(fold_ordered=2),
    dict(leaf_eb=True, leaf_eb_min_trees=2),
    dict(stein_leaves=True),
    dict(hierarchical_shrinkage=1.0),
    dict(label_smooth=0.1),
    dict(jit_ltso_enabled=True),
    dict(max_depth=2),
    dict(max_depth=5),
]


def mixed_data(n, seed, task):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n), rng.normal(size=n), rng.integers(0, 12, n),
                         rng.integers(0, 3, n), rng.integers(0, 2, n), rng.normal(size=n)])
    x[rng.random(n) < 0.05, 1] = np.nan
    f = (x[:, 0] + np.sin(x[:, 2] * 1.7) + ((x[:, 3] + x[:, 4]) % 3 == 1)
         - 0.7 * (np.nan_to_num(x[:, 1]) > 0.3))
    noisy = f + 0.3 * rng.normal(size=n)
    if task == "binary":
        y = (noisy > 0.5).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(np.clip(0.5 * f, -2, 2))).astype(np.float64)
    elif task == "rank":
        y = np.digitize(noisy, [0.0, 0.7, 1.4]) / 3.0
    elif task == "multiclass":
        y = np.digitize(noisy, [0.0, 1.0]).astype(np.float64)
    else:
        y = noisy
    return x, y


def random_mix(rng):
    """(task, options, rounds, with an evaluation set) of one random mix."""
    task = TASKS[int(rng.integers(len(TASKS)))]
    options = dict(cat_features=CAT_FEATURES, seed=int(rng.integers(1000)), max_depth=3)
    for i in rng.choice(len(SWITCHES), size=int(rng.integers(1, 5)), replace=False):
        options.update(SWITCHES[i])
    with_eval = bool(rng.random() < 0.5) or options.get("jit_ltso_enabled", False)
    return task, options, int(rng.integers(3, 9)), with_eval


def fit_with_probe_rows(model, data, task, n, rounds, with_eval, n_probe, category_column):
    """Fits `model` on `data(n, 1, task)` (with an evaluation set of half as many rows when asked)
    and returns it with rows to predict: `n_probe` fresh rows, then an all-missing row, an unseen
    category in `category_column`, and rows past every edge on both sides."""
    x, y = data(n, 1, task)
    if with_eval:
        xe, ye = data(n // 2, 2, task)
        model.fit(x, y, rounds, eval_x=xe, eval_y=ye)
    else:
        model.fit(x, y, rounds)
    rows, _ = data(n_probe, 9, task)
    extra = np.array(rows[:4])
    extra[0, :] = np.nan
    extra[1, category_column] = 97.0
    extra[2, :] = 1e300
    extra[3, :] = -np.inf
    return model, np.vstack([rows, extra])


def train_mix(task, options, rounds, with_eval, n=400):
    """The fitted model of a mix and rows to predict (missing values, unseen categories and
    values past every edge among them)."""
    return fit_with_probe_rows(VarnoltModel(task=task, **options), mixed_data, task, n, rounds,
                               with_eval, 60, 2)


def all_predictions(model, x):
    """What every prediction method gives, or the ValueError it raises."""
    n = model.n_trees()
    out = []
    for call in (model.predict, lambda r: model.predict_truncated(r, max(n - 1, 0)),
                 lambda r: model.predict_checkpoints(r, [0, 1, n]),
                 lambda r: model.predict_with_tree_mask(r, [1, 0] * n),
                 lambda r: model.predict_pruned(r, 0.5), model.leaf_indices):
        try:
            out.append(np.asarray(call(x)))
        except ValueError as error:
            out.append(str(error))
    return out
