"""Missing values in the training rows: a split of a feature with missing rows pays for guessing
their side in the units of the loss, so rescaled labels give the same trees, and a few missing
cells neither stop the trees from splitting nor cost held-out quality against the same fit
without them."""

import numpy as np
import pytest

from varnolt import VarnoltModel

N_TRAIN, N_HELD_OUT = 2000, 1000


def make_data(task, seed=0, holes=0.01, categorical=False, levels=6):
    """Five standard normal columns (the last one, with `categorical`, codes of `levels` levels
    with offsets of their own), f = x0 + sin(2 x1) + 0.5 x0 x2; `holes` of the cells NaN after the
    labels are drawn. Returns the training and held-out rows, and the held-out rows without
    their holes."""
    rng = np.random.default_rng(seed)
    n = N_TRAIN + N_HELD_OUT
    x = rng.standard_normal((n, 5))
    f = x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2]
    if categorical and levels == 6:
        x[:, 4] = rng.integers(0, 6, n)
        f += np.array([-0.8, 0.5, 0.0, 1.0, -0.4, 0.3])[x[:, 4].astype(int)]
    elif categorical:
        x[:, 4] = rng.integers(0, levels, n)
        f += np.random.default_rng([seed, 2]).normal(0.0, 0.8, levels)[x[:, 4].astype(int)]
    if task == "regression":
        y = f + 0.5 * rng.standard_normal(n)
    elif task in ("binary", "rank"):
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-f))).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(f + 0.4 * rng.standard_normal(n), [-0.6, 0.6]).astype(np.float64)
    else:
        y = rng.poisson(np.exp(0.5 * f)).astype(np.float64)
    clean = x[N_TRAIN:].copy()
    x[np.random.default_rng([seed, 1]).random(x.shape) < holes] = np.nan
    return x[:N_TRAIN], y[:N_TRAIN], x[N_TRAIN:], y[N_TRAIN:], clean


def held_out_loss(task, model, x, y):
    p = np.asarray(model.predict(x), dtype=np.float64)
    if task == "regression":
        return float(np.mean((p - y) ** 2))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, p) - y * p))
    if task == "multiclass":
        z = p.reshape(len(y), -1)
        top = z.max(axis=1)
        return float(np.mean(np.log(np.exp(z - top[:, None]).sum(axis=1)) + top
                             - z[np.arange(len(y)), y.astype(int)]))
    if task == "poisson":  # the deviance: predict gives the mean
        mu = np.maximum(p, 1e-300)
        return float(2.0 * np.mean(y * np.log(np.maximum(y, 1e-300) / mu) - (y - mu)))
    pos, neg = p[y > 0.5], p[y <= 0.5]
    return float(np.mean(np.logaddexp(0.0, -(pos[:, None] - neg[None, :]))))


def fit(task, x, y, rounds=100, **options):
    model = VarnoltModel(task=task, max_depth=4, learning_rate=0.3, seed=7, **options)
    model.fit(x, y, rounds)
    return model


# Powers of two scale every gradient, gain and dispersion without rounding: the trees must be
# those of the unit labels to the bit. Each option reaches a scan of its own (numeric and
# categorical thresholds, the honest estimation gain, random thresholds, oblique pairs, intervals)
# or a loop of its own (the interaction pilot); every strength weighed against a gain or a leaf
# value acts in the loss's units (the variance term, the pessimism, audit and contrast shrinks,
# the empirical-Bayes prior, look-ahead scores, the adaptive policy's penalty, the hierarchical
# and variance shrinks), and so do the category orders of a column of many levels (the shrunk
# mean's noise). `levels`: the categorical column's level count (6 unless given); `seed`: the
# data's (3 unless given); `labels`: the labels' own scale (1 unless given); `eval`: the fits take
# the held-out rows as their evaluation set.
SCALES = (2.0 ** -7, 2.0 ** 7)
CAT = {"cat_features": [False] * 4 + [True]}
SPLIT_KINDS = {
    "thresholds": {},
    "categorical": CAT,
    "categorical-40-levels": {**CAT, "levels": 40},
    "leafwise": {"grow_policy": "leafwise", "max_leaves": 12},
    "adaptive": {"grow_policy": "adaptive"},
    "honest": {"honest": True},
    "honest-estimation-gain": {"honest": True, "complement_debias_mode": 2},
    "random-thresholds": {"extra_trees": True},
    "oblique": {"sparse_oblique_splits": True},
    "intervals": {"interval_splits": True},
    # The pilot trees that choose the interaction columns before the rounds.
    "interaction-pilot": {"auto_interactions": True},
    "gain-penalty": {"gain_penalty": 5.0},
    "pessimism": {"split_pessimism": 0.5},
    "pessimism-oblivious": {**CAT, "grow_policy": "oblivious", "split_pessimism": 0.5},
    "pessimism-random-thresholds": {"extra_trees": True, "split_pessimism": 0.5},
    "pessimism-oblique": {"sparse_oblique_splits": True, "split_pessimism": 0.5},
    "pessimism-honest": {"honest": True, "complement_debias_mode": 2, "split_pessimism": 0.5},
    "pessimism-intervals": {"interval_splits": True, "split_pessimism": 0.5},
    "contrast": {"split_contrast_penalty": 0.5},
    "contrast-oblivious": {"grow_policy": "oblivious", "split_contrast_penalty": 0.5},
    "categorical-audit": {**CAT, "cat_audit_strength": 1.0},
    "empirical-bayes": {"leaf_eb": True},
    "look-ahead": {"lookahead_alpha": 0.5},
    # Beside a column of many levels (data seeds where its orders moved the trees).
    "supervised-bins": {**CAT, "supervised_bins": True, "levels": 40, "seed": 0},
    "intervals-categorical": {**CAT, "interval_splits": True, "levels": 40, "seed": 2},
    "leaf-variance-shrink": {**CAT, "leaf_var_shrink": 0.5, "levels": 40, "seed": 2},
    "hierarchical-shrinkage": {"hierarchical_shrinkage": 20.0},
    # The leaf experts' admission, and the lookups' audit on the evaluation rows.
    "leaf-experts": {"expert_leaf_admission": True, "eval": True},
    "adaptive-leaf-experts": {**CAT, "adaptive_leaf_experts": True, "cat_lookup_smooth": 2.0,
                              "eval": True},
    # Robust leaf values floor the steps' spread: labels of a thousandth reach the floor.
    "robust-clip": {"leaf_mad_clip": 2.0, "labels": 1e-3, "seed": 2},
    "robust-blend": {"leaf_adaptive_blend_kappa": 1.0, "labels": 1e-3, "seed": 0},
    # Trees split on a criterion's own values, whose dispersion has no label units: the leaf steps
    # weigh their strengths in the units of the task's gradients, which the leaves are valued on.
    "sign-empirical-bayes": {"split_criterion": "sign", "leaf_eb": True},
    "rank-hierarchical-shrinkage": {"split_criterion": "rank", "hierarchical_shrinkage": 20.0},
    "sign-leaf-experts": {"split_criterion": "sign", "expert_leaf_admission": True, "eval": True},
    "rank-leaf-splits": {"split_criterion": "rank", "n_leaf_splits": 1},
    # An honest grower's lookup tables on a criterion's own values, on leaves the leaf models have
    # no estimation rows to refit (one tree a round, and several).
    "sign-honest-leaf-models": {**CAT, "split_criterion": "sign", "honest": True,
                                "adaptive_leaf_experts": True, "cat_lookup_smooth": 2.0},
    "rank-honest-leaf-models-three-a-round": {**CAT, "split_criterion": "rank", "honest": True,
                                              "adaptive_leaf_experts": True,
                                              "cat_lookup_smooth": 2.0, "n_trees_per_round": 3},
}


def assert_rescaled_labels_give_the_same_trees(options, scale, holes=0.02):
    """Fits of the labels and of the labels times `scale` (the options' `levels`, `seed`, `labels`
    and `eval` as SPLIT_KINDS reads them; `holes` of the cells missing) have the same leaves and
    predictions times `scale`."""
    options = dict(options)
    levels = options.pop("levels", 6)
    seed = options.pop("seed", 3)
    labels = options.pop("labels", 1.0)
    with_eval = options.pop("eval", False)
    x, y, ex, ey, _ = make_data("regression", seed=seed, holes=holes,
                                categorical="cat_features" in options, levels=levels)
    y, ey = y * labels, ey * labels

    def fit_scaled(s):
        model = VarnoltModel(task="regression", max_depth=4, learning_rate=0.3, seed=7, **options)
        model.fit(x, y * s, 30, **({"eval_x": ex, "eval_y": ey * s} if with_eval else {}))
        return model

    unit, scaled = fit_scaled(1.0), fit_scaled(scale)
    np.testing.assert_array_equal(np.asarray(scaled.leaf_indices(x)),
                                  np.asarray(unit.leaf_indices(x)))
    np.testing.assert_allclose(np.asarray(scaled.predict(ex)) / scale,
                               np.asarray(unit.predict(ex)), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("kind", sorted(SPLIT_KINDS))
def test_rescaled_labels_give_the_same_trees(kind, scale):
    assert_rescaled_labels_give_the_same_trees(SPLIT_KINDS[kind], scale)


# Each option that reads the gain unit, alone, on data without a missing cell or a categorical
# column: nothing else switches the measured unit on for it (a fit that reads none keeps the unit
# 1), so an option left out of the list of readers acts in the labels' own units. The interval
# guards are tolerances: labels of a millionth reach them. Options whose unit reads come with a
# categorical column (`cat_audit_strength`, adaptive lookup smoothing, the leaf experts' lookup
# audit) take the unit from the column; the variance shrink's factor is a ratio that reads none.
UNIT_READERS = {
    "gain_penalty": {"gain_penalty": 5.0},
    "split_pessimism": {"split_pessimism": 0.5},
    "split_contrast_penalty": {"split_contrast_penalty": 0.5},
    "leaf_eb": {"leaf_eb": True},
    "lookahead_alpha": {"lookahead_alpha": 0.5},
    "interval_splits": {"interval_splits": True, "labels": 1e-6},
    "hierarchical_shrinkage": {"hierarchical_shrinkage": 20.0},
    "adaptive-policy": {"grow_policy": "adaptive"},
    "expert_leaf_admission": {"expert_leaf_admission": True, "eval": True},
    "leaf_mad_clip": {"leaf_mad_clip": 2.0, "labels": 1e-3, "seed": 2},
    "leaf_adaptive_blend_kappa": {"leaf_adaptive_blend_kappa": 1.0, "labels": 1e-3, "seed": 0},
}


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("option", sorted(UNIT_READERS))
def test_each_unit_reader_alone_on_complete_data(option, scale):
    assert_rescaled_labels_give_the_same_trees(UNIT_READERS[option], scale, holes=0.0)


# Fold-ordered boosting scores its splits on the task's own gradients while a split criterion of
# its own ("rank", "sign") gives the plain scans theirs: every strength that shapes a split's gain,
# and the lookup tables that compete with it, under each criterion, with and without fold
# ordering, on complete data. Before the fold score took its strengths in its own gradients' unit
# and handed its gain over in the split gradients', the fits with folds moved with the labels
# (held-out R2 at labels x2^-7 / x1 / x2^7, 1,500 rows, 100 rounds: "rank" with split_pessimism 1
# -0.01 / -0.01 / 0.83, "sign" with split_contrast_penalty 0.5 -0.01 / 0.82 / 0.84; with lookups
# 0.14 / 0.14 / 0.85), the fits without folds did not. A monotone constraint is one more such
# reader: the fold score clamps the copies' values into each node's bounds, which must come from
# values in the same units and not from the criterion's (one tree a round, and two grown side by
# side).
FOLD_STRENGTHS = {
    "split_pessimism": {"split_pessimism": 1.0},
    "gain_penalty": {"gain_penalty": 5.0},
    "split_contrast_penalty": {"split_contrast_penalty": 0.5},
    "cat_audit_strength": {**CAT, "cat_audit_strength": 1.0},
    "lookups": {**CAT, "cat_lookup_smooth": 2.0},
    "monotone": {"monotone_constraints": [1, 0, 0, 0, -1]},
    "monotone-two-a-round": {"monotone_constraints": [1, 0, 0, 0, -1], "n_trees_per_round": 2},
}


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("folds", [0, 3])
@pytest.mark.parametrize("criterion", ["rank", "sign"])
@pytest.mark.parametrize("strength", sorted(FOLD_STRENGTHS))
def test_fold_ordered_strengths_under_a_criterion(strength, criterion, folds, scale):
    options = {**FOLD_STRENGTHS[strength], "split_criterion": criterion, "fold_ordered": folds}
    assert_rescaled_labels_give_the_same_trees(options, scale, holes=0.0)


# Classes have no units to rescale, but weights do: every class weight, the L2 term and the child
# weight times a power of two scale every gradient, hessian, gain and the dispersion alike, and the
# trees must stay those of unit weights (per-class trees and shared multi-output trees).
@pytest.mark.parametrize("options", [{}, {"multi_output_tree": True}], ids=["trees", "shared"])
def test_rescaled_class_weights_give_the_same_trees(options):
    x, y, _, _, _ = make_data("multiclass", seed=4, holes=0.02)
    leaves = []
    for c in (1.0, 2.0 ** 6):
        model = fit("multiclass", x, y, rounds=20, class_weights=[c] * 3, lambda_reg=c,
                    min_child_weight=c, **options)
        leaves.append(np.asarray(model.leaf_indices(x)))
    np.testing.assert_array_equal(leaves[1], leaves[0])


# 1% of the cells missing (about 5% of the rows) must not stop the trees: the fit keeps splitting
# as it does without them, and its held-out loss, on the held-out rows without their holes, stays
# near that of the fit without missing cells. Over data seeds 0 to 5 the ratio of one seed lies
# within 0.95 and 1.06 and its mean over seeds 0 to 2 within 0.988 and 1.028 for every fit below;
# a penalty of half a log of the node's hessian in these units stopped 86 to 92 of the 100 trees
# (277 of 300 multiclass trees) and moved the ratio to 0.83 to 0.99.
FITS = [(task, {}) for task in ("regression", "binary", "multiclass", "poisson", "rank")] + [
    ("multiclass", {"multi_output_tree": True})]


@pytest.mark.parametrize("task, options", FITS,
                         ids=lambda v: v if isinstance(v, str) else ",".join(v) or "trees")
def test_a_few_missing_cells_keep_the_fit(task, options):
    ratios = []
    for seed in range(3):
        x, y, _, ey, clean = make_data(task, seed=seed)
        bx, by, bex, bey, _ = make_data(task, seed=seed, holes=0.0)
        model = fit(task, x, y, **options)
        base = fit(task, bx, by, **options)
        single_leaf = sum(1 for leaves, _ in model.tree_info() if leaves <= 1)
        assert single_leaf == 0, f"seed {seed}: {single_leaf} of {model.n_trees()} single leaves"
        ratios.append(held_out_loss(task, model, clean, ey) / held_out_loss(task, base, bex, bey))
    assert abs(np.mean(ratios) - 1.0) <= 0.05, ratios
