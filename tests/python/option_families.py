"""One small fit per option family: every task and grower, leaf experts and terms, lookups, the
corrective refit, soft routing, multi-output trees, fold ordering, DART, a fit of 0 rounds and a
long "poisson" fit with leaf experts. The model-file tests and the loader fuzz
(bench/load_fuzz.py) save them: every file a fit writes must load and predict as the fit."""

import numpy as np

from option_mixes import CAT_FEATURES, mixed_data
from varnolt import VarnoltModel


def corrective_data(n, seed, task):
    """Three numeric and three categorical columns of 5 levels: 20 rounds of the corrective refit
    give some block a weight below 0."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=(n, 3)), rng.integers(0, 5, size=(n, 3))])
    f = x[:, 0] - 0.5 * x[:, 1] + np.sin(x[:, 3]) + 0.3 * (x[:, 4] == 2)
    return x, (rng.random(n) < 1 / (1 + np.exp(-f))).astype(np.float64)


def counts_data(n, seed, task):
    """Poisson counts of a smooth margin, times 100: a long fit predicts at most a few thousand
    while a bound that adds every tree's worst value passes the exponential's range."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    f = x[:, 0] - 0.5 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3]
    return x, rng.poisson(np.exp(0.5 * f)) * 100.0


CORRECTIVE = [False, False, False, True, True, True]

# name: (task, options, rounds, data, rows); cat_features and seed are added to mixed_data's rows.
FAMILIES = {
    "regression": ("regression", {}, 6, mixed_data, 300),
    "binary": ("binary", {}, 6, mixed_data, 300),
    "multiclass": ("multiclass", {}, 4, mixed_data, 300),
    "poisson": ("poisson", {}, 6, mixed_data, 300),
    "rank": ("rank", {}, 6, mixed_data, 300),
    "leafwise": ("binary", dict(grow_policy="leafwise", max_leaves=8), 6, mixed_data, 300),
    "oblivious": ("regression", dict(grow_policy="oblivious"), 6, mixed_data, 300),
    "honest": ("regression", dict(honest=True), 6, mixed_data, 300),
    "leaf_experts": ("regression", dict(adaptive_leaf_experts=True), 6, mixed_data, 300),
    "expert_admission": ("binary", dict(expert_leaf_admission=True, expert_min_leaf=16), 6,
                         mixed_data, 300),
    "leaf_terms": ("regression", dict(leaf_linear=True, leaf_quadratic=True, n_refine=1), 6,
                   mixed_data, 300),
    "lookups": ("binary", dict(cat_lookup_smooth=1.0), 6, mixed_data, 300),
    "corrective_refit": ("binary", dict(corrective_block_refit=True, max_depth=4,
                                        learning_rate=0.2, cat_features=CORRECTIVE), 20,
                         corrective_data, 1200),
    "soft_routing": ("regression", dict(soft_leaf_bandwidth=0.5), 6, mixed_data, 300),
    "multi_output": ("multiclass", dict(multi_output_tree=True), 4, mixed_data, 300),
    "fold_ordered": ("multiclass", dict(fold_ordered=2), 4, mixed_data, 300),
    "dart": ("regression", dict(dart_rate=0.3), 8, mixed_data, 300),
    "zero_rounds": ("binary", dict(cat_offset_smooth=1.0, vertical_init=True), 0, mixed_data,
                    300),
    "long_poisson": ("poisson", dict(adaptive_leaf_experts=True, max_depth=4, learning_rate=0.3,
                                     cat_features=[]), 1000, counts_data, 3000),
}


def fit_family(name):
    """The fitted model of a family, its training rows and labels, and rows to predict (missing
    values, an unseen category and values past every edge among them)."""
    task, options, rounds, data, n = FAMILIES[name]
    options = dict(dict(cat_features=CAT_FEATURES, seed=3, max_depth=3), **options)
    x, y = data(n, 1, task)
    model = VarnoltModel(task=task, **options)
    model.fit(x, y, rounds)
    rows, _ = data(60, 9, task)
    extra = np.array(rows[:4])
    extra[0, :] = np.nan
    extra[1, [f for f, c in enumerate(options["cat_features"]) if c]] = 97.0
    extra[2, :] = 1e300
    extra[3, :] = -np.inf
    return model, x, y, np.vstack([rows, extra])
