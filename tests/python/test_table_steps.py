"""Leaves with outputs of their own (lookup cells, ramp and pair terms) under `max_delta_step`: a
"poisson" fit from far below brings its held-out rows near their labels as it does its training
rows, and a weighted fit whose sibling leaves are smoothed descends."""

import numpy as np
import pytest

from varnolt import VarnoltModel


def levels_far_below(seed):
    """1,800 counts (times 100) from three columns, four noise columns and a declared 120-level
    category; the first 1,400 rows train. Every row starts 5 below the log of the training mean."""
    r = np.random.default_rng(seed)
    x = r.normal(size=(1800, 7))
    lev = r.integers(0, 120, 1800)
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2] + r.normal(0, 0.7, 120)[lev]
    y = r.poisson(np.exp(0.5 * f + 0.2)) * 100.0
    return np.column_stack([x, lev]).astype(np.float64), y


# The cap holds the plain leaves to small steps; the cells and terms it does not reach landed
# their own rows on their optimum in one tree. Training rows climbed in whichever trees their
# cells jumped, and a held-out row met, tree after tree, cells of rows still far below it:
# held-out means 1.35 to 1,910 times the labels (one row 7.6e5 times), the training rows at
# theirs.
@pytest.mark.parametrize("constrained", [False, True], ids=["free", "x0-up"])
@pytest.mark.parametrize("seed", range(6))
def test_held_out_rows_of_tables_from_far_below_stay_near_their_labels(seed, constrained):
    x, y = levels_far_below(seed)
    n = 1400
    start = np.log(y[:n].mean()) - 5
    options = dict(monotone_constraints=[1] + [0] * 7) if constrained else {}
    model = VarnoltModel(task="poisson", adaptive_leaf_experts=True, cat_lookup_smooth=5,
                         max_delta_step=1, cat_features=[False] * 7 + [True], seed=7, **options)
    model.fit(x[:n], y[:n], 26, init_score=np.full(n, start))
    held = model.predict(x[n:], init_score=np.full(len(y) - n, start)).mean() / y[n:].mean()
    train = model.predict(x[:n], init_score=np.full(n, start)).mean() / y[:n].mean()
    assert 1 / 3 <= held <= 3, held
    assert 1 / 1.5 <= train <= 1.5, train


def weighted_counts(seed):
    """1,500 counts of mean about 3 from four binary columns, a three-level count and two wide
    positive columns (hundreds of distinct codes), with weights of 0.2 to 3."""
    r = np.random.default_rng(seed)
    b = r.integers(0, 2, size=(1500, 4)).astype(np.float64)
    k = r.integers(1, 4, size=(1500, 1)).astype(np.float64)
    wide = r.lognormal(8, 0.4, size=(1500, 2))
    eta = 0.8 + 0.4 * b[:, 0] - 0.3 * b[:, 1] + 0.2 * k[:, 0] + r.normal(0, 0.8, 1500)
    y = r.poisson(np.exp(eta)).astype(np.float64)
    w = np.random.default_rng(seed + 1).uniform(0.2, 3, 1500)
    return np.column_stack([b, k, wide]), y, w


def weighted_deviance(y, mu, w):
    terms = np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / mu), 0.0) - (y - mu)
    return 2 * np.sum(w * terms) / np.sum(w)


# Sibling smoothing blended two leaves' terms slot by slot, whatever feature each slot read: a
# binary column's slope, carried onto a column of hundreds of codes, stepped a leaf's rows down
# by up to 7 in the log, and the training deviance climbed above its start (from 4.1-5.4 to
# 8-354 after 28 trees, with or without the tables held at their optimum under the cap).
@pytest.mark.parametrize("seed", [2, 4, 5, 6, 7, 10])
def test_a_weighted_fit_with_smoothed_sibling_terms_descends(seed):
    x, y, w = weighted_counts(seed)
    model = VarnoltModel(task="poisson", max_depth=2, max_delta_step=0.2, leaf_sibling_smooth=0.3,
                         adaptive_leaf_experts=True, seed=7)
    model.fit(x, y, 28, sample_weight=w)
    start = weighted_deviance(y, np.full(len(y), y.mean()), w)
    path = [weighted_deviance(y, np.asarray(model.predict_truncated(x, k)), w)
            for k in (1, 10, 28)]
    assert path[-1] < path[0] < start, (start, path)
