"""fit and fit_binned: training per task, argument checks, layouts, threads, the lock."""

import json
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import varnolt
from one_cpu_fit import needs_two_processors, one_cpu_predictions
from varnolt import VarnoltDataset, VarnoltModel

SINGLE_OUTPUT_TASKS = ["regression", "binary", "poisson", "rank"]


def make_data(n_rows=400, n_features=4, task="regression", seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    x[rng.random(n_rows) < 0.05, n_features - 1] = np.nan
    signal = 1.5 * (x[:, 0] > 0) + x[:, 1] - 0.5
    if task == "binary":
        y = (rng.random(n_rows) < 1 / (1 + np.exp(-2 * signal))).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * signal)).astype(np.float64)
    elif task == "rank":
        y = np.clip(np.round(signal + 1), 0, 3) / 3.0
    elif task == "multiclass":
        y = np.clip(np.round(signal + 0.5), 0, 2)
    else:
        y = signal + 0.1 * rng.normal(size=n_rows)
    return x, y


def model(task="regression", **options):
    options.setdefault("max_depth", 3)
    options.setdefault("learning_rate", 0.3)
    options.setdefault("seed", 7)
    return VarnoltModel(task=task, **options)


def log_loss(y, margin):
    p = 1 / (1 + np.exp(-margin))
    return -np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))


@pytest.mark.parametrize("task", SINGLE_OUTPUT_TASKS)
def test_fit_predict_learns_each_task(task):
    x, y = make_data(task=task)
    m = model(task)
    assert m.fit(x, y, 30) is None
    pred = m.predict(x)
    assert pred.dtype == np.float64 and pred.shape == (len(y),)
    assert np.all(np.isfinite(pred))
    if task == "regression":
        assert np.mean((pred - y) ** 2) < 0.2 * np.var(y)
    elif task == "binary":
        rate = y.mean()
        assert log_loss(y, pred) < 0.8 * log_loss(y, np.full_like(y, np.log(rate / (1 - rate))))
    elif task == "poisson":
        assert np.all(pred >= 0)  # exp of the margin
        assert np.mean((pred - y) ** 2) < np.var(y)
    else:
        assert np.corrcoef(pred, y)[0, 1] > 0.8


@pytest.mark.parametrize("task", SINGLE_OUTPUT_TASKS + ["multiclass"])
def test_fit_binned_equals_fit(task):
    x, y = make_data(task=task, seed=1)
    ex, ey = make_data(n_rows=150, task=task, seed=2)
    options = dict(vertical_init=True, early_stopping_rounds=3)
    direct = model(task, **options)
    direct.fit(x, y, 20, eval_x=ex, eval_y=ey)
    cached = model(task, **options)
    cached.fit_binned(VarnoltDataset(x, y, eval_x=ex, eval_y=ey), 20)
    np.testing.assert_array_equal(direct.predict(ex), cached.predict(ex))


@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
@pytest.mark.parametrize("options", [
    dict(cat_features=[False, False, False, True], cat_lookup_smooth=1.0),
    dict(cat_features=[False, False, False, True], vertical_init=True, subsample_rate=0.7,
         colsample_bytree=0.6, class_weights=[1.0, 2.0]),
], ids=["lookup", "prior_sampling"])
def test_fit_binned_equals_fit_with_categories_and_weights(task, options):
    def categorical(seed, n):
        x, y = make_data(n_rows=n, task=task, seed=seed)
        x[:, 3] = np.random.default_rng(seed).integers(0, 5, n)
        return x, y

    x, y = categorical(11, 600)
    ex, ey = categorical(12, 200)
    w = None if task == "multiclass" else np.random.default_rng(13).random(len(y))
    kwargs = dict(early_stopping_rounds=3, **options)
    direct = model(task, **kwargs)
    direct.fit(x, y, 15, eval_x=ex, eval_y=ey, sample_weight=w)
    cached = model(task, **kwargs)
    cached.fit_binned(VarnoltDataset(x, y, cat_features=options["cat_features"], eval_x=ex,
                                     eval_y=ey), 15, sample_weight=w)
    assert direct.val_loss_history() == cached.val_loss_history()
    assert direct.best_tree_count() == cached.best_tree_count()
    np.testing.assert_array_equal(direct.predict(ex), cached.predict(ex))


def round_half_away(v):
    return int(np.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def reference_prior(x, y, task, start, w, class_weights, cycles):
    """The vertical prior's training margins, written out from its definition with NumPy."""
    n, n_features = x.shape
    cap = min(max(round_half_away(np.sqrt(n)), 4), 64)
    w = np.where(np.isfinite(w) & (w > 0), w, 1.0)
    columns = []
    for f in range(n_features):
        finite = np.sort(x[np.isfinite(x[:, f]), f])
        if len(finite) < (8 if task == "binary" else 4) or finite[0] == finite[-1]:
            continue
        k = min(max(round_half_away(np.sqrt(len(finite))), 4), cap)
        edges = []
        for a in range(1, k):
            e = finite[min(round_half_away(a * (len(finite) - 1) / k), len(finite) - 1)]
            if not edges or e > edges[-1]:
                edges.append(e)
        bins = np.where(np.isfinite(x[:, f]), np.searchsorted(edges, x[:, f], side="left"),
                        len(edges) + 1)
        columns.append([bins, np.zeros(len(edges) + 2)])
    t = (y > 0.5).astype(float)
    if task == "binary":
        lam = max(1.0, 0.35 * max(np.sqrt(n), n_features))
        wc = w * (np.where(t == 1, class_weights[1], class_weights[0]) if class_weights else 1.0)
        m = np.full(n, start)

        def loss(margin):
            z = np.clip(margin, -30, 30)
            return np.sum(wc * (np.log1p(np.exp(z)) - t * z))
    else:
        lam = max(1.0, np.sqrt(n), n_features)
        m = np.full(n, np.sum(w * y) / np.sum(w))
    for _ in range(min(max(cycles, 1), 8)):
        for column in columns:
            bins, effects = column
            nb = len(effects)
            m = m - effects[bins]
            if task == "binary":
                old = loss(m)
                p = np.where(m <= 30, 1 / (1 + np.exp(-np.maximum(m, -30))), 0.9999999999999065)
                g = np.bincount(bins, (p - t) * wc, nb)
                h = np.bincount(bins, np.maximum(p * (1 - p), 1e-6) * wc, nb)
                live = h > 1e-12
                e = np.where(live, np.clip(-g / (lam + h), -2, 2), 0.0)
                dof = np.sum(h[live] / (lam + h[live]))
                if h[live].sum() > 0:
                    e -= np.sum(e[live] * h[live]) / h[live].sum()
                accept = old > loss(m + e[bins]) + 0.02 * max(dof, 1.0)
            else:
                d = y - m
                wb = np.bincount(bins, w, nb)
                e = np.bincount(bins, w * d, nb) / (wb + lam)
                if wb.sum() > 0:
                    e -= np.sum(e * wb) / wb.sum()
                dof = np.sum(wb[wb > 0] / (lam + wb[wb > 0]))
                shrink = 1 - min(max(dof / max(wb.sum(), 1), 0), 0.95)
                accept = np.sum(w * d * d) > np.sum(w * (d - e[bins]) ** 2) / shrink ** 2
            column[1] = e if accept else np.zeros(nb)
            m = m + column[1][bins]
    return m


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("n_rows, cycles, class_weights", [
    (37, 1, []), (120, 2, [2.0, 0.5]), (900, 3, []), (2500, 20, [1.0, 3.0])])
def test_vertical_prior_margins_follow_their_definition(task, n_rows, cycles, class_weights):
    rng = np.random.default_rng(n_rows)
    x = rng.normal(size=(n_rows, 4))
    x[rng.random(n_rows) < 0.1, 2] = np.nan
    x[rng.random(n_rows) < 0.05, 1] = np.inf
    x[:, 3] = np.round(x[:, 3])
    signal = np.sin(2 * x[:, 0]) + (np.nan_to_num(x[:, 1], posinf=3.0) > 0.3)
    if task == "binary":
        y = (rng.random(n_rows) < 1 / (1 + np.exp(-2 * signal))).astype(np.float64)
    else:
        y = signal + 0.3 * rng.normal(size=n_rows)
    w = rng.random(n_rows) * 2 - 0.3  # some weights <= 0: the prior counts them as 1
    m = VarnoltModel(task=task, vertical_init=True, vertical_init_cycles=cycles,
                     class_weights=class_weights)
    m.fit(x, y, 0, sample_weight=w)
    start = None
    if task == "binary":
        valid = np.where(w > 0, w, 0.0)
        if class_weights:
            pos, neg = valid[y > 0.5].sum(), valid[y <= 0.5].sum()
            p = class_weights[1] * pos / (class_weights[0] * neg + class_weights[1] * pos)
        else:
            p = np.sum(valid * y) / valid.sum()
        start = np.log(p / (1 - p))
    expected = reference_prior(x, y, task, start, w, class_weights, cycles)
    assert np.std(expected) > 0.1  # some column's function survived
    # With no trees, predict returns the prior's value of each row: the margins of the fit.
    np.testing.assert_allclose(m.predict(x), expected, rtol=0, atol=1e-12)


def test_refit_replaces_previous_fit():
    x, y = make_data(seed=3)
    once = model()
    once.fit(x, y, 10)
    twice = model()
    twice.fit(x[:200], -y[:200], 5)
    twice.fit(x, y, 10)
    np.testing.assert_array_equal(once.predict(x), twice.predict(x))


def fit_by(entry, m, x, y, rounds, eval_set):
    ex, ey = eval_set if eval_set else (None, None)
    if entry == "fit":
        m.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    else:
        m.fit_binned(VarnoltDataset(x, y, eval_x=ex, eval_y=ey), rounds)


# A refit starts its evaluation history afresh, through either entry and on every loop: its
# losses are a fresh model's, none where the refit has no evaluation set.
@pytest.mark.parametrize("task, entry, second_eval", [
    ("regression", "fit", True), ("binary", "fit_binned", True), ("multiclass", "fit", True),
    ("multiclass", "fit_binned", True), ("poisson", "fit", False), ("rank", "fit_binned", False),
])
def test_refit_keeps_no_loss_of_the_previous_fit(task, entry, second_eval):
    x, y = make_data(n_rows=200, task=task, seed=1)
    x2, y2 = make_data(task=task, seed=3)
    eval2 = make_data(n_rows=150, task=task, seed=4) if second_eval else None
    twice = model(task)
    fit_by(entry, twice, x, y, 6, make_data(n_rows=150, task=task, seed=2))
    assert len(twice.val_loss_history()) == 6
    fit_by(entry, twice, x2, y2, 4, eval2)
    once = model(task)
    fit_by(entry, once, x2, y2, 4, eval2)
    assert twice.val_loss_history() == once.val_loss_history()
    assert len(once.val_loss_history()) == (4 if second_eval else 0)
    np.testing.assert_array_equal(twice.predict(x2), once.predict(x2))


def layouts(x):
    wide = np.zeros((x.shape[0] * 2, x.shape[1] * 3))
    wide[::2, ::3] = x
    return {
        "c": np.ascontiguousarray(x),
        "fortran": np.asfortranarray(x),
        "strided": wide[::2, ::3],
        "reversed": x[::-1][::-1],
        # The same matrix read through negative strides on both axes.
        "negative": np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1],
    }


@pytest.mark.parametrize("layout", ["fortran", "strided", "reversed", "negative"])
def test_input_layouts_give_identical_results(layout):
    x, y = make_data(seed=4)
    w = np.random.default_rng(5).random(len(y))
    reference = model()
    reference.fit(x, y, 10, sample_weight=w)
    other = model()
    y_strided = np.repeat(y, 2)[::2]
    other.fit(layouts(x)[layout], y_strided, 10, sample_weight=np.repeat(w, 2)[::2])
    for lay in layouts(x).values():
        np.testing.assert_array_equal(reference.predict(x), other.predict(lay))


@needs_two_processors
def test_same_seed_same_predictions_on_one_and_all_threads(tmp_path):
    # Enough work that the fit's own pool gets every processor; the subprocess is pinned to one.
    x, y = make_data(n_rows=60_000, n_features=8, task="binary", seed=6)
    options = dict(task="binary", seed=11, subsample_rate=0.8, colsample_bytree=0.8, max_depth=5,
                   learning_rate=0.2)
    m = VarnoltModel(**options)
    m.fit(x, y, 20)
    np.testing.assert_array_equal(m.predict(x),
                                  one_cpu_predictions(tmp_path, x, y, options, 20))


def test_fit_releases_the_interpreter_lock():
    x, y = make_data(n_rows=50_000, n_features=10, seed=7)
    m = model(max_depth=6)
    errors = []

    def run():
        try:
            m.fit(x, y, 60)
        except BaseException as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    ticks = 0
    borrowed = None
    while worker.is_alive():
        ticks += 1
        if borrowed is None and ticks > 100:
            try:
                m.predict(x[:1])
            except RuntimeError as e:
                borrowed = str(e)
    worker.join()
    assert not errors
    # Held throughout, the lock would let this loop run at most between the fit's bytecodes.
    assert ticks > 10_000
    assert borrowed in (None, "Already mutably borrowed")


# --- argument checks ---------------------------------------------------------------------------

X, Y = make_data(n_rows=20, n_features=3, seed=8)
EX, EY = make_data(n_rows=10, n_features=3, seed=9)
F32 = np.zeros(20, dtype=np.float32)

FIT_VALUE_ERRORS = [
    ("y_length", dict(y=Y[:-1]), "y length (19) must equal X rows (20)"),
    ("zero_rows", dict(x=X[:0], y=Y[:0]), "X has 0 rows; training needs at least one row"),
    ("zero_columns", dict(x=X[:, :0]), "X has 0 columns; training needs at least one column"),
    ("init_type", dict(init_score=F32), "init_score must be a 1-D float64 numpy array"),
    ("init_2d", dict(init_score=np.zeros((20, 1))), "init_score must be a 1-D float64 numpy array"),
    ("init_length", dict(init_score=np.zeros(19)),
     "init_score length (19) must equal expected length (20)"),
    ("weight_type", dict(sample_weight=[1.0] * 20),
     "sample_weight must be a 1-D float64 numpy array"),
    ("weight_length", dict(sample_weight=np.ones(21)),
     "sample_weight length (21) must equal n_rows (20)"),
    ("eval_width", dict(eval_x=EX[:, :2], eval_y=EY), "eval_x width (2) must equal X width (3)"),
    ("eval_y_length", dict(eval_x=EX, eval_y=EY[:4]),
     "eval_y length (4) must equal eval_x rows (10)"),
    ("eval_zero_rows", dict(eval_x=EX[:0], eval_y=EY[:0]),
     "eval_x has 0 rows; the evaluation set needs at least one row"),
    ("eval_init_without_eval", dict(eval_x=EX, eval_init_score=np.zeros(10)),
     "eval_init_score requires eval_x/eval_y"),
    ("eval_init_type", dict(eval_x=EX, eval_y=EY, eval_init_score=np.zeros(10, np.float32)),
     "eval_init_score must be a 1-D float64 numpy array"),
    ("eval_init_length", dict(eval_x=EX, eval_y=EY, eval_init_score=np.zeros(20)),
     "eval_init_score length (20) must equal expected length (10)"),
    # init_score is checked before sample_weight, sample_weight before the evaluation data.
    ("init_before_weight", dict(init_score=F32, sample_weight=F32),
     "init_score must be a 1-D float64 numpy array"),
    ("weight_before_eval", dict(sample_weight=np.ones(3), eval_x=EX[:, :2], eval_y=EY),
     "sample_weight length (3) must equal n_rows (20)"),
]


@pytest.mark.parametrize("case", FIT_VALUE_ERRORS, ids=[c[0] for c in FIT_VALUE_ERRORS])
def test_fit_value_errors(case):
    _, overrides, message = case
    args = {"x": X, "y": Y, "n_rounds": 3, **overrides}
    m = model()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        m.fit(**args)
    with pytest.raises(RuntimeError, match=re.escape("Model not trained yet. Call fit() first.")):
        m.predict(X)  # a failed fit leaves the model untrained


# An evaluation set of no rows gives every validation loss NaN, the start's too: early stopping
# kept the first trees of every task without a word.
@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
@pytest.mark.parametrize("patience", [0, 3])
def test_an_empty_evaluation_set_is_refused_on_every_task(task, patience):
    y = np.arange(20, dtype=np.float64) % 3 if task == "multiclass" else (Y > np.median(Y)) * 1.0
    m = VarnoltModel(task=task, early_stopping_rounds=patience, seed=0)
    with pytest.raises(ValueError, match="^" + re.escape(
            "eval_x has 0 rows; the evaluation set needs at least one row") + "$"):
        m.fit(X, y, 20, eval_x=EX[:0], eval_y=EY[:0])
    m.fit(X, y, 20, eval_x=EX[:1], eval_y=y[:1])  # one row is an evaluation set
    assert len(m.val_loss_history()) > 0


def _spoiled(values, row, value):
    """The values with one entry replaced, or every entry multiplied by `value` (row None)."""
    out = np.array(values, dtype=np.float64)
    if row is None:
        return out * value
    out[row] = value
    return out


# (task, argument, row, value, message): one bad entry in an otherwise sound fit.
BAD_TARGETS = [
    ("regression", "y", 17, np.nan, "y[17] is nan; labels must be finite"),
    ("regression", "y", 0, -np.inf, "y[0] is -inf; labels must be finite"),
    ("binary", "y", 3, 2.0, "y[3] is 2; binary labels must lie in [0, 1]"),
    ("binary", "y", 4, -0.25, "y[4] is -0.25; binary labels must lie in [0, 1]"),
    ("binary", "eval_y", 2, np.nan, "eval_y[2] is nan; labels must be finite"),
    ("poisson", "y", 5, -1.0, "y[5] is -1; poisson labels must not be negative"),
    ("poisson", "eval_y", 1, -3.0, "eval_y[1] is -3; poisson labels must not be negative"),
    ("rank", "y", 9, np.inf, "y[9] is inf; labels must be finite"),
    # A rank row counts as positive from 0.5 on and its gradient takes y itself as the target.
    ("rank", "y", 0, 2.0, "y[0] is 2; rank labels must lie in [0, 1]"),
    ("rank", "y", 6, -1.0, "y[6] is -1; rank labels must lie in [0, 1]"),
    ("rank", "y", 2, 1e10, "y[2] is 1e+10; rank labels must lie in [0, 1]"),
    ("rank", "eval_y", 3, 1.5, "eval_y[3] is 1.5; rank labels must lie in [0, 1]"),
    # Labels too large to train: a square (the loss) that is not finite, a poisson label its
    # gradients' mean never reaches, labels so far apart that the split gains would overflow.
    ("regression", "y", 7, 1e300, "y[7] is 1e+300; labels must have a finite square"),
    ("regression", "eval_y", 2, -2e154, "eval_y[2] is -2e+154; labels must have a finite square"),
    ("poisson", "y", 3, 2e15, "y[3] is 2e+15; poisson labels must be at most 1e+15"),
    ("poisson", "y", 0, 1e20, "y[0] is 1e+20; poisson labels must be at most 1e+15"),
    ("regression", "y", None, 2.0**510,
     "y: the total distance of the labels from their mean 2.184182544536316e+155 is not below "
     "1e+154, so the squares of the gradient sums would not stay finite"),
    # A start far from its label is as far as a label too large: a residual square that is not
    # finite, residuals so far apart that the split gains overflow, a poisson start whose mean is
    # not finite (before: a constant model, or "training diverged" naming no argument); and
    # evaluation labels far from the training mean, whose validation losses are not finite
    # (before: early stopping read inf every round and ended the fit).
    ("regression", "init_score", 7, 1e160,
     "init_score[7] is 1e+160; its distance from y[7] must have a finite square"),
    ("regression", "eval_init_score", 3, -1e160,
     "eval_init_score[3] is -1e+160; its distance from eval_y[3] must have a finite square"),
    ("regression", "init_score", 5, 1e154,
     "y and init_score: the total distance of the labels less their initial scores from their "
     "mean 1.9666666666666625e+154 is not below 1e+154, so the squares of the gradient sums would "
     "not stay finite"),
    ("poisson", "init_score", 7, 1e160,
     "init_score[7] is 1e+160; initial scores must give finite predictions"),
    ("poisson", "eval_init_score", 2, 800.0,
     "eval_init_score[2] is 800; initial scores must give finite predictions"),
    # A poisson start whose mean passes the gradients' cap (1e15), which they would read as the
    # cap. Not for reach: from either side of the cap each tree lowers the margins by about the
    # learning rate (before: a mean of 2.2e4 after 100 rounds from a start of 40, on labels near
    # 3; from 34.5, still accepted, about 90).
    ("poisson", "init_score", 7, 40.0,
     "init_score[7] is 40; poisson initial scores must give a mean of at most 1e+15"),
    ("poisson", "eval_init_score", 3, 35.0,
     "eval_init_score[3] is 35; poisson initial scores must give a mean of at most 1e+15"),
    ("regression", "eval_y", None, 1e153,
     "eval_y: the total distance of the labels from the training mean 1.8142592877392477e+154 is "
     "not below 1e+154, so the validation losses would not stay finite"),
    ("regression", "eval_init_score", 5, 1.2e154,
     "eval_y and eval_init_score: the total distance of the labels less their initial scores from "
     "the training mean 1.2e+154 is not below 1e+154, so the validation losses would not stay "
     "finite"),
    ("regression", "init_score", 11, np.nan,
     "init_score[11] is nan; initial scores must be finite"),
    ("binary", "eval_init_score", 0, np.inf,
     "eval_init_score[0] is inf; initial scores must be finite"),
    ("multiclass", "init_score", 7, -np.inf,
     "init_score[7] is -inf; initial scores must be finite"),
    # Weights whose total, times the largest class weight, would overflow the weighted gradient
    # sums (the split gains square them): before, such fits gave single-leaf trees or NaN margins.
    ("regression", "sample_weight", 4, 1e200,
     "sample_weight: the total weight 1e+200 times the largest class weight 1 is not below 1e+150, "
     "so the weighted gradient sums would not stay finite"),
    ("binary", "sample_weight", 0, 1.7e308,
     "sample_weight: the total weight 1.7e+308 times the largest class weight 1 is not below "
     "1e+150, so the weighted gradient sums would not stay finite"),
    # Weights too small for any split: the total times the largest hessian a unit of weight gives
    # a row (1 for squared error, 1/4 for the logistic) is below twice min_child_weight; a poisson
    # row's hessian is its weight times its mean, summed over the rows at the most they reach from
    # their starts (here from 0 to the labels' mean 1.4, e^0.336). Before, every tree was a single
    # leaf.
    ("regression", "sample_weight", None, 1e-12,
     "sample_weight and min_child_weight: the total weight 6.000000000000008e-11 times the largest "
     "hessian of a unit weight 1 is below twice min_child_weight 1, so no split can ever be made"),
    # Twice min_child_weight: a total between it and its double gives no two children enough.
    ("regression", "sample_weight", None, 1.5 / 60,
     "sample_weight and min_child_weight: the total weight 1.4999999999999987 times the largest "
     "hessian of a unit weight 1 is below twice min_child_weight 1, so no split can ever be made"),
    ("binary", "sample_weight", None, 0.05,
     "sample_weight and min_child_weight: the total weight 2.9999999999999973 times the largest "
     "hessian of a unit weight 0.25 is below twice min_child_weight 1, so no split can ever be "
     "made"),
    ("poisson", "sample_weight", None, 5e-324,
     "sample_weight and min_child_weight: the rows' weights (total 2.96e-322) times their means, "
     "each mean at most e^0.3364722366212129 times its start's, sum to at most 4.15e-322 in a "
     "round, which is below twice min_child_weight 1, so no split can ever be made"),
    ("poisson", "sample_weight", None, 1e-12,
     "sample_weight and min_child_weight: the rows' weights (total 6.000000000000008e-11) times "
     "their means, each mean at most e^0.33647223662121206 times its start's, sum to at most "
     "8.400000000000003e-11 in a round, which is below twice min_child_weight 1, so no split can "
     "ever be made"),
    ("rank", "sample_weight", None, 1e-150,
     "sample_weight and min_child_weight: the total weight 6.0000000000000055e-149 times the "
     "largest hessian of a unit weight 0.25 is below twice min_child_weight 1, so no split can "
     "ever be made"),
    ("binary", "class_weights", 1, 1e149,
     "class_weights: the total weight 60 times the largest class weight 1e+149 is not below "
     "1e+150, so the weighted gradient sums would not stay finite"),
    ("multiclass", "class_weights", 2, 1.7e308,
     "class_weights: the total weight 60 times the largest class weight 1.7e+308 is not below "
     "1e+150, so the weighted gradient sums would not stay finite"),
    # A label is a class index: truncated or merged into class 0 before, classes came out wrong.
    ("multiclass", "y", 5, -1.0, "y[5] is -1; multiclass labels must be whole numbers from 0"),
    ("multiclass", "y", 3, 1.5, "y[3] is 1.5; multiclass labels must be whole numbers from 0"),
    ("multiclass", "y", 0, np.nan, "y[0] is nan; multiclass labels must be whole numbers from 0"),
    ("multiclass", "eval_y", 2, -0.5,
     "eval_y[2] is -0.5; multiclass labels must be whole numbers from 0"),
    # One weight per class is read as it stands: a negative one pushes its rows away from it.
    ("multiclass", "class_weights", 0, np.nan,
     "class_weights[0] is nan; class weights must be finite and not negative"),
    ("multiclass", "class_weights", 0, -1.0,
     "class_weights[0] is -1; class weights must be finite and not negative"),
    ("multiclass", "class_weights", 2, np.inf,
     "class_weights[2] is inf; class weights must be finite and not negative"),
]


# fit_binned takes no evaluation initial scores, so those rows run through fit alone.
BAD_TARGET_CALLS = [pytest.param(*c, binned, id=f"{'fit_binned' if binned else 'fit'}-{c[0]}-{c[1]}-{c[3]}")
                    for binned in (False, True) for c in BAD_TARGETS
                    if not (binned and c[1] == "eval_init_score")]


@pytest.mark.parametrize("task, argument, row, value, message, binned", BAD_TARGET_CALLS)
def test_bad_labels_and_scores_are_refused_before_any_work(task, argument, row, value, message,
                                                           binned):
    x, y = make_data(n_rows=60, task=task, seed=3)
    ex, ey = make_data(n_rows=20, task=task, seed=4)
    k = 3 if task == "multiclass" else 1
    values = {"y": y, "eval_y": ey, "init_score": np.zeros(60 * k),
              "eval_init_score": np.zeros(20 * k), "sample_weight": np.ones(60),
              "class_weights": np.ones(max(k, 2))}
    values[argument] = _spoiled(values[argument], row, value)
    # Class weights are an option: that model is refused its first fit and stays untrained.
    by_option = argument == "class_weights"
    m = model(task, class_weights=list(values["class_weights"])) if by_option else model(task)
    if not by_option:
        m.fit(x, y, 2)
        before = m.predict(x)
    kwargs = {"init_score": values["init_score"]}
    if argument == "sample_weight":
        kwargs["sample_weight"] = values["sample_weight"]
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        if binned:
            m.fit_binned(VarnoltDataset(x, values["y"], eval_x=ex, eval_y=values["eval_y"]), 2,
                         **kwargs)
        else:
            m.fit(x, values["y"], 2, eval_x=ex, eval_y=values["eval_y"],
                  eval_init_score=values["eval_init_score"], **kwargs)
    if by_option:
        with pytest.raises(RuntimeError, match=re.escape("Model not trained yet.")):
            m.predict(x)
    else:
        # The model fitted before keeps its trees.
        np.testing.assert_array_equal(m.predict(x), before)


# Weights an option makes small, alone or in a product with the sample weights: a model fitted
# soundly on more rows is refused a refit on fewer (before, that refit gave single-leaf trees) and
# keeps its trees. (task, options, rows of the sound fit, rows of the refused one, the refused
# fit's sample weight or None, message)
SMALL_WEIGHTS_BY_OPTION = [
    ("regression", dict(bagging_temperature=1e-3), 10000, 1000, None,
     "bagging_temperature and min_child_weight: the total weight 1000 times the largest hessian of "
     "a unit weight 1 times the largest mean bootstrap weight of a round 0.0015971525670881702 "
     "(exceeded once in 1e+12 rounds at most) is below twice min_child_weight 1, so no split can "
     "ever be made"),
    ("binary", dict(class_weights=[1e-3, 1e-3]), 10000, 1000, None,
     "class_weights and min_child_weight: the total weight 1000 times the largest hessian of a "
     "unit weight 0.25 times the mean class weight 0.001 is below twice min_child_weight 1, so no "
     "split can ever be made"),
    ("binary", dict(class_weights=[1e-3, 1e-3]), 10000, 1000, 1.0,
     "sample_weight, class_weights and min_child_weight: the total weight 1000 times the largest "
     "hessian of a unit weight 0.25 times the mean class weight 0.001 is below twice "
     "min_child_weight 1, so no split can ever be made"),
    ("multiclass", dict(class_weights=[1e-3] * 3, min_child_weight=0.1), 1000, 100, None,
     "class_weights and min_child_weight: the total weight 100 times the largest hessian of a unit "
     "weight 0.25 times the mean class weight 0.001 is below twice min_child_weight 0.1, so no "
     "split can ever be made"),
    # A poisson row's hessian is its mean: the rows' means summed at the most they reach from the
    # base score while the trees are single leaves (the round's Newton steps and their overshoot,
    # the draws at their tails), here e^0.011 times the labels' mean of 1.42.
    ("poisson", dict(bagging_temperature=1e-4), 20000, 1000, None,
     "bagging_temperature and min_child_weight: the rows' weights (total 1000) times their "
     "bootstrap draws times their means, each mean at most e^0.011005707207105303 times its "
     "start's, sum to at most 1.4430518431644002 in a round (exceeded once in 1e+12 rounds at "
     "most), which is below twice min_child_weight 1, so no split can ever be made"),
    # Each factor alone leaves room for a split (the class weights and sample weights of this row
    # train 1,000 rows); their product does not.
    ("binary", dict(class_weights=[0.1, 0.1], bagging_temperature=0.01), 50000, 1000, 0.5,
     "sample_weight, class_weights, bagging_temperature and min_child_weight: the total weight 500 "
     "times the largest hessian of a unit weight 0.25 times the mean class weight 0.1 times the "
     "largest mean bootstrap weight of a round 0.013487062092188692 (exceeded once in 1e+12 rounds "
     "at most) is below twice min_child_weight 1, so no split can ever be made"),
]


@pytest.mark.parametrize("binned", [False, True], ids=["fit", "fit_binned"])
@pytest.mark.parametrize("task, options, n_sound, n_small, weight, message",
                         SMALL_WEIGHTS_BY_OPTION,
                         ids=[f"{c[0]}-{'-'.join(c[1])}-{c[4]}" for c in SMALL_WEIGHTS_BY_OPTION])
def test_weights_an_option_makes_small_are_refused_before_any_work(task, options, n_sound, n_small,
                                                                    weight, message, binned):
    x, y = make_data(n_rows=n_sound, task=task, seed=3)
    m = model(task, **options)
    m.fit(x, y, 2, sample_weight=None if weight is None else np.ones(n_sound))
    assert sum(m.feature_split_counts()) > 0
    before = m.predict(x)
    kwargs = {} if weight is None else {"sample_weight": np.full(n_small, weight)}
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        if binned:
            m.fit_binned(VarnoltDataset(x[:n_small], y[:n_small]), 2, **kwargs)
        else:
            m.fit(x[:n_small], y[:n_small], 2, **kwargs)
    np.testing.assert_array_equal(m.predict(x), before)


# Each row counts with its own class's weight, not the largest: four positives of weight 1 among
# 996 negatives of weight 1e-3 give at most a hessian of 1.25 in a round.
def test_class_weights_count_each_row_with_its_own_class():
    x, _ = make_data(n_rows=1000, task="binary", seed=3)
    y = np.zeros(1000)
    y[:4] = 1.0
    message = ("class_weights and min_child_weight: the total weight 1000 times the largest "
               "hessian of a unit weight 0.25 times the mean class weight 0.0049960000000000004 is "
               "below twice min_child_weight 1, so no split can ever be made")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        model("binary", class_weights=[1e-3, 1.0]).fit(x, y, 3)


def poisson_counts(n_codes=0):
    """1,000 rows of five normal columns and labels Poisson(exp(0.5 x0 - 0.3 x1)), default_rng(3);
    with `n_codes`, that many more columns of 40 category codes that the labels do not read."""
    rng = np.random.default_rng(3)
    x = rng.normal(size=(1000, 5))
    y = rng.poisson(np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1])).astype(np.float64)
    if n_codes:
        x = np.column_stack([x, rng.integers(0, 40, size=(1000, n_codes))])
    return x, y


def ten_counts():
    """10 rows of three normal columns and labels Poisson(2 exp(0.3 x0)), default_rng(0)."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(10, 3))
    return x, rng.poisson(2 * np.exp(0.3 * x[:, 0])).astype(np.float64)


TWO_CATEGORIES = dict(cat_features=[False] * 5 + [True, True])

# A poisson fit is charged what its rows' means can sum to in a round, each row from its own
# start: per-row starts (an exposure offset) are not charged the largest row's mean on every row.
# Two declared categorical columns of 40 levels make each round hold audit rows out of its tree's
# growth; the tree's value is still refitted on every row, so without the bootstrap the charge is
# the one for codes, and with it (the audit rows' weights undrawn) the bound reads the labels'
# largest ratio to their start means. The lowest margin a fit without lambda_reg reaches is the
# larger of its two bounds. Every fit refused here trained single leaves before the charge was a
# sum (bench/poisson_small_weights.py); the fits that split still train. (data, options, sample
# weight, spread of per-row starts log(mean) + spread N(0, 1) or None, names refused or None)
POISSON_CHARGES = [
    ("counts", dict(bagging_temperature=1e-5), None, 1.0, "bagging_temperature"),
    ("counts", dict(bagging_temperature=1e-4), None, 1.0, "bagging_temperature"),
    ("counts", {}, 1e-3, 1.0, "sample_weight"),
    ("categories", TWO_CATEGORIES, 1e-12, None, "sample_weight"),
    ("categories", dict(TWO_CATEGORIES, bagging_temperature=1e-4), 1e-3, None,
     "sample_weight, bagging_temperature"),
    ("ten", dict(bagging_temperature=1e-4, learning_rate=0.1, lambda_reg=0.0), None, None,
     "bagging_temperature"),
    ("counts", dict(bagging_temperature=1e-3), None, 1.0, None),
    ("counts", {}, 1e-2, 1.0, None),
    ("categories", dict(TWO_CATEGORIES, bagging_temperature=3e-3), None, None, None),
    ("categories", TWO_CATEGORIES, 1e-2, None, None),
]


@pytest.mark.parametrize("data, options, weight, spread, names", POISSON_CHARGES,
                         ids=["-".join([c[0], *(f"{k}={v}" for k, v in c[1].items()
                                                 if k != "cat_features"), f"w={c[2]}",
                                        f"spread={c[3]}"]) for c in POISSON_CHARGES])
def test_poisson_fits_are_charged_their_rows_summed_means(data, options, weight, spread, names):
    x, y = ten_counts() if data == "ten" else poisson_counts(2 if data == "categories" else 0)
    kwargs = {}
    if weight is not None:
        kwargs["sample_weight"] = np.full(len(y), weight)
    if spread is not None:
        noise = np.random.default_rng(4).normal(size=len(y))
        kwargs["init_score"] = np.log(np.mean(y)) + spread * noise
    m = VarnoltModel(task="poisson", max_depth=3, **options)
    if names is None:
        m.fit(x, y, 50, **kwargs)
        assert sum(m.feature_split_counts()) > 0
        return
    message = (f"^{re.escape(names)} and min_child_weight: the rows' weights .*, so no split can "
               "ever be made$")
    with pytest.raises(ValueError, match=message):
        m.fit(x, y, 50, **kwargs)


# The bootstrap is bounded by the most a round's draws give, not by their mean: temperatures whose
# mean total is just below twice min_child_weight split in the rounds whose draws run above it, and
# train as before.
@pytest.mark.parametrize("n_rows, temperature", [(10, 0.195), (100, 0.0195), (1000, 0.0017)])
def test_bootstrap_temperatures_whose_rounds_can_split_train(n_rows, temperature):
    x, y = make_data(n_rows=n_rows, seed=3)
    assert n_rows * (0.001 + temperature * np.exp(-0.001 / temperature)) < 2.0
    m = model(bagging_temperature=temperature)
    m.fit(x, y, 30)
    assert sum(m.feature_split_counts()) > 0


def beside_the_rounds_data(task, codes=False):
    """2,000 rows, y = x0 + sin(2 x1) + 0.5 x0 x2 + noise; the first half trains. With `codes`,
    column 3 (which y does not read) holds twelve category codes that follow x0."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 5))
    y = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2] + 0.5 * rng.normal(size=2000)
    if codes:
        x[:, 3] = np.clip(np.floor((x[:, 0] + 3.0) * 2.0), 0, 11)
    if task in ("binary", "rank"):
        y = (y > 0).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(y, [-0.5, 0.5]).astype(np.float64)
    elif task == "poisson":
        y = np.random.default_rng(1).poisson(np.exp(0.3 * y)).astype(np.float64)
    return x[:1000], y[:1000], x[1000:], y[1000:]


CODES = [False, False, False, True, False]

# The rounds' trees of these fits can never split (the bootstrap's draws, the class weights or
# the sample weights are too small), but other paths still learn: the passes after the loop read
# no bootstrap draws (nor, for multiclass, any class weights), so leaf splitting and linear leaf
# terms learn; linear leaf terms, the leaf experts and the category offsets fit against no
# hessian threshold, even on weights of 1e-3; the vertical prior gives a start that differs from
# row to row. Such fits train as before the small-weight rule (held-out R2 0.810 with leaf
# splits, 0.557 with the prior). Where the passes read the same small weights, the prior comes out
# empty (no effect pays for itself) or does not apply ("rank"), or the refinement only refits
# single leaves, the fit is constant and refused. (task, options, sample weight, held-out R2 floor
# or None, refused)
BESIDE_THE_ROUNDS = [
    ("regression", dict(bagging_temperature=1e-3, n_leaf_splits=2), None, 0.8, False),
    ("regression", dict(bagging_temperature=1e-3, vertical_init=True), None, 0.55, False),
    ("regression", dict(bagging_temperature=1e-3, leaf_linear=True, n_refine=1), None, None,
     False),
    ("regression", dict(bagging_temperature=1e-3, n_refine=1), None, None, True),
    ("regression", dict(leaf_linear=True, n_refine=1), 1e-3, None, False),
    ("regression", dict(expert_leaf_admission=True, expert_min_leaf=16), 1e-3, None, False),
    ("regression", dict(vertical_init=True), 1e-3, None, True),
    ("binary", dict(bagging_temperature=1e-3, n_leaf_splits=2), None, None, False),
    ("binary", dict(bagging_temperature=1e-3, vertical_init=True), None, None, False),
    ("binary", dict(bagging_temperature=1e-3, cat_features=CODES, cat_offset_smooth=5.0,
                    cat_offset_passes=2), None, None, False),
    ("binary", dict(class_weights=[1e-3, 1e-3], n_leaf_splits=2), None, None, True),
    ("binary", dict(class_weights=[1e-3, 1e-3], vertical_init=True), None, None, True),
    ("rank", dict(bagging_temperature=1e-3, n_leaf_splits=2), None, None, False),
    ("rank", dict(bagging_temperature=1e-3, vertical_init=True), None, None, True),
    ("multiclass", dict(class_weights=[1e-3] * 3, n_leaf_splits=2), None, None, False),
    ("poisson", dict(bagging_temperature=1e-4, n_leaf_splits=2), None, None, False),
]


@pytest.mark.parametrize("task, options, weight, floor, refused", BESIDE_THE_ROUNDS,
                         ids=[f"{c[0]}-{'-'.join(c[1])}-{c[2]}" for c in BESIDE_THE_ROUNDS])
def test_paths_beside_the_rounds_trees_decide_the_refusal(task, options, weight, floor, refused):
    x, y, hx, hy = beside_the_rounds_data(task, codes="cat_features" in options)
    m = VarnoltModel(task=task, learning_rate=0.1, max_depth=3, **options)
    kwargs = {} if weight is None else {"sample_weight": np.full(len(y), weight)}
    if refused:
        with pytest.raises(ValueError, match="min_child_weight: .*, so no split can ever be made$"):
            m.fit(x, y, 50, **kwargs)
        return
    m.fit(x, y, 50, **kwargs)
    held_out = m.predict(hx)
    assert np.ptp(held_out) > 0.05
    if floor is not None:
        assert 1 - np.mean((hy - held_out) ** 2) / np.var(hy) > floor


# A class's own tree splits on p (1 - p), at most 1/4 a row; the multi-output trees and the
# class-pair trees split on sums over the classes, up to 1 a row. Class weights of 0.004 on 1,000
# rows leave the first no split (1,000 x 0.25 x 0.004 = 1) and the others room for one.
@pytest.mark.parametrize("options, refused", [({}, True), (dict(multi_output_tree=True), False),
                                              (dict(multiclass_pair_sequence=True), False)])
def test_multiclass_trees_are_charged_their_own_hessian(options, refused):
    x, y = make_data(n_rows=1000, task="multiclass", seed=3)
    m = model("multiclass", class_weights=[0.004] * 3, **options)
    if refused:
        message = ("class_weights and min_child_weight: the total weight 1000 times the largest "
                   "hessian of a unit weight 0.25 times the mean class weight 0.004 is below twice "
                   "min_child_weight 1, so no split can ever be made")
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            m.fit(x, y, 3)
    else:
        m.fit(x, y, 3)


# Class weights of 1 leave the weights as they are: a fit of few rows (7 x 1/4 below twice
# min_child_weight, the data's size and no weight's doing) trains as without them.
def test_class_weights_of_one_are_not_small():
    x, y = make_data(n_rows=7, task="binary", seed=3)
    y[:3] = [0.0, 1.0, 0.0]
    weighted = model("binary", class_weights=[1.0, 1.0])
    weighted.fit(x, y, 3)
    plain = model("binary")
    plain.fit(x, y, 3)
    np.testing.assert_array_equal(weighted.predict(x), plain.predict(x))


# The label distance is measured from the labels less their start scores: labels near 1e153 with
# starts that leave small residuals train on those residuals (the labels alone lie 7.5e153 from
# their mean in total, their sum with the starts 1.5e154).
def test_labels_far_out_train_on_what_their_starts_leave():
    x, _ = make_data(n_rows=60, seed=3)
    rng = np.random.default_rng(8)
    y = 1e153 * (1.0 + rng.uniform(-0.3, 0.3, size=60))
    residual = 1e140 * (2.0 * (x[:, 0] > 0) - 1.0)
    init = y - residual
    m = model()
    m.fit(x, y, 20, init_score=init)
    learned = m.predict(x, init_score=init) - init
    assert np.corrcoef(learned, y - init)[0, 1] > 0.9


# Evaluation labels are not the training rows: the training weights (0.01 each here) do not
# weigh their distance from the training mean.
def test_evaluation_labels_are_not_weighed_by_the_training_weights():
    x, y = make_data(n_rows=60, seed=3)
    ex, ey = make_data(n_rows=20, seed=4)
    message = ("eval_y: the total distance of the labels from the training mean "
               "1.8142592877392477e+154 is not below 1e+154, so the validation losses would not "
               "stay finite")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        model(min_child_weight=0.01).fit(x, y, 2, eval_x=ex, eval_y=ey * 1e153,
                                         sample_weight=np.full(60, 0.01))


# With sample weights the labels' distance from their mean is weighted: far labels of weight 0
# train, and weights that carry labels just inside the bound past it are refused.
def test_the_label_distance_is_weighted_by_the_sample_weights():
    x, y = make_data(n_rows=60, seed=3)
    far = y.copy()
    far[:2] = [1.2e154, -1.2e154]
    weights = np.ones(60)
    weights[:2] = 0.0
    with pytest.raises(ValueError, match="^y: the total distance of the labels from their mean"):
        model().fit(x, far, 3)
    m = model()
    m.fit(x, far, 3, sample_weight=weights)
    assert np.all(np.isfinite(m.predict(x)))
    near = y * 2.0**505
    model().fit(x, near, 3)
    message = ("y and sample_weight: the weighted total distance of the labels from their mean "
               "1.3651140903351975e+154 is not below 1e+154, so the squares of the gradient sums "
               "would not stay finite")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        model().fit(x, near, 3, sample_weight=np.full(60, 2.0))


# Class weights of another length than the class count are not read by a multiclass fit, and the
# binary objective reads a weight that is not positive as 1: both train, as before.
@pytest.mark.parametrize("task, class_weights", [("multiclass", [-1.0, 1.0]),
                                                 ("multiclass", [np.nan, 1.0, 1.0, 1.0]),
                                                 ("multiclass", [0.0, 1.0, 2.0]),
                                                 ("binary", [-1.0, 1.0]),
                                                 ("binary", [np.nan, 0.0])])
def test_class_weights_the_fit_does_not_read_as_given_train(task, class_weights):
    x, y = make_data(n_rows=60, task=task, seed=3)
    m = model(task, class_weights=class_weights)
    m.fit(x, y, 2)
    assert np.all(np.isfinite(m.predict(x)))
    if task == "binary":
        unweighted = model(task)
        unweighted.fit(x, y, 2)
        np.testing.assert_array_equal(m.predict(x), unweighted.predict(x))


# Small weights that can still split train: the weights' total reaches twice min_child_weight, a
# split criterion other than Newton's splits on unit hessians, and a multiclass fit reads no sample
# weights at all.
@pytest.mark.parametrize("task, scale, options", [
    ("regression", 1e-9, dict(min_child_weight=1e-13)),
    ("regression", 1e-300, dict(min_child_weight=0.0)),
    ("binary", 1e-12, dict(split_criterion="sign")),
    ("multiclass", 1e-300, {}),
], ids=lambda v: str(v))
def test_small_weights_that_can_split_train(task, scale, options):
    x, y = make_data(n_rows=200, task=task, seed=3)
    m = model(task, **options)
    m.fit(x, y, 5, sample_weight=np.full(200, scale))
    assert np.all(np.isfinite(m.predict(x)))
    if task == "multiclass":
        unweighted = model(task, **options)
        unweighted.fit(x, y, 5)
        np.testing.assert_array_equal(m.predict(x), unweighted.predict(x))
    elif task == "regression" and scale == 1e-9:
        assert sum(m.feature_split_counts()) > 0


# A poisson row's hessian is its mean: counts in the hundreds split on weights whose total is 1,
# and the same weights on counts near 1 are refused.
def test_poisson_weights_count_times_the_mean_they_reach():
    x, _ = make_data(n_rows=200, seed=3)
    rng = np.random.default_rng(5)
    large = rng.poisson(150.0 * np.exp(0.5 * (x[:, 0] > 0))).astype(np.float64)
    m = model("poisson")
    m.fit(x, large, 5, sample_weight=np.full(200, 1.0 / 200))
    assert sum(m.feature_split_counts()) > 0
    small = rng.poisson(np.exp(0.5 * (x[:, 0] > 0))).astype(np.float64)
    with pytest.raises(ValueError, match="^sample_weight and min_child_weight: "):
        model("poisson").fit(x, small, 5, sample_weight=np.full(200, 1.0 / 200))


# Evaluation starts are held to the same cap, which keeps every validation loss finite: 3,000
# evaluation rows starting at 703, or two at 709.1, each give a finite mean but a sum of deviances
# past the doubles (before: every loss inf, early stopping ended the fit at 5 trees). Starts at
# the cap give finite losses on as many rows.
@pytest.mark.parametrize("start, rows, refused", [(703.0, 3000, 0), (709.1, 2, 0),
                                                  (34.5, 3000, None)])
def test_poisson_evaluation_starts_give_finite_losses(start, rows, refused):
    x, y = make_data(n_rows=400, task="poisson", seed=3)
    ex, ey = make_data(n_rows=3000, task="poisson", seed=4)
    eval_init = np.zeros(3000)
    eval_init[:rows] = start
    m = model("poisson", early_stopping_rounds=5)
    if refused is not None:
        message = (f"eval_init_score[{refused}] is {start:g}; poisson initial scores must give a "
                   "mean of at most 1e+15")
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            m.fit(x, y, 20, eval_x=ex, eval_y=ey, eval_init_score=eval_init)
        return
    m.fit(x, y, 20, eval_x=ex, eval_y=ey, eval_init_score=eval_init)
    assert np.all(np.isfinite(m.val_loss_history()))


# The squared error is scale-free: labels times a power of two give the same trees, their values
# times that power, up to the largest scale the label checks accept.
@pytest.mark.parametrize("binned", [False, True], ids=["fit", "fit_binned"])
@pytest.mark.parametrize("power", [-400, 400, 500])
def test_labels_rescaled_by_a_power_of_two_give_the_rescaled_model(power, binned):
    x, y = make_data(n_rows=400, seed=5)
    scale = 2.0**power
    fits = []
    for labels in (y, y * scale):
        m = model()
        if binned:
            m.fit_binned(VarnoltDataset(x, labels), 20)
        else:
            m.fit(x, labels, 20)
        fits.append(m.predict(x))
    np.testing.assert_array_equal(fits[1] / scale, fits[0])


@pytest.mark.parametrize("task, y", [("binary", [0.0, 0.7, 1.0, 0.3]),
                                     ("poisson", [0.0, 2.5, 1.0, 0.0]),
                                     ("rank", [0.0, 0.7, 1.0, 0.3])])
def test_labels_inside_the_task_range_stay_legal(task, y):
    x = np.arange(8.0).reshape(4, 2)
    m = model(task)
    m.fit(x, np.array(y), 2)
    assert np.all(np.isfinite(m.predict(x)))


@pytest.mark.parametrize("labels, expected", [([0, 1, 2], 3), ([0, 1, 2.7], 3), ([-1, 0], 1)])
def test_multiclass_init_score_length_counts_classes(labels, expected):
    y = np.resize(np.array(labels, dtype=np.float64), 20)
    message = f"init_score length (20) must equal expected length ({20 * expected})"
    if expected == 1:
        message = "init_score length (19) must equal expected length (20)"
    init = np.zeros(19 if expected == 1 else 20)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        model("multiclass").fit(X, y, 2, init_score=init)


def test_fit_type_errors_name_no_argument():
    m = model()
    with pytest.raises(TypeError, match="ndarray"):
        m.fit(X.astype(np.float32), Y, 3)
    with pytest.raises(TypeError, match="ndarray"):
        m.fit(X, Y.reshape(-1, 1), 3)
    with pytest.raises(TypeError, match="ndarray"):
        m.fit(X, Y, 3, eval_x=EX.tolist(), eval_y=EY)
    with pytest.raises(TypeError, match=r"^argument 'n_rounds'"):
        m.fit(X, Y, 3.0)
    with pytest.raises(OverflowError):
        m.fit(X, Y, -1)


def test_eval_x_alone_trains_without_evaluation():
    m = model()
    m.fit(X, Y, 3, eval_x=EX)
    assert m.predict(EX).shape == (10,)


def test_zero_rounds_and_single_row_train():
    m = model()
    m.fit(X[:1], Y[:1], 0)
    np.testing.assert_allclose(m.predict(X), np.full(20, Y[0]))


# --- fit_binned --------------------------------------------------------------------------------

DS = VarnoltDataset(X, Y, cat_features=[False, False, True], num_bins=64)

FIT_BINNED_ERRORS = [
    ("refused_before_num_bins", dict(auto_interactions=True, num_bins=8),
     "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
     "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs"),
    ("jit_ltso", dict(jit_ltso_enabled=True, num_bins=64),
     "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
     "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs"),
    ("num_bins", dict(num_bins=32), "model num_bins (32) must match VarnoltDataset num_bins (64)"),
    ("max_cat_bins", dict(num_bins=64, max_cat_bins=5),
     "model max_cat_bins (5) must match VarnoltDataset max_cat_bins (0)"),
    ("cat_features", dict(num_bins=64, cat_features=[True, False, False]),
     "model cat_features must match VarnoltDataset cat_features"),
]


@pytest.mark.parametrize("case", FIT_BINNED_ERRORS, ids=[c[0] for c in FIT_BINNED_ERRORS])
def test_fit_binned_compatibility_errors(case):
    _, options, message = case
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        model(**options).fit_binned(DS, 3)


@pytest.mark.parametrize("kwargs, message", [
    (dict(init_score=F32), "init_score must be a 1-D float64 numpy array"),
    (dict(init_score=np.zeros(3)), "init_score length (3) must equal expected length (20)"),
    (dict(sample_weight=F32), "sample_weight must be a 1-D float64 numpy array"),
    (dict(sample_weight=np.ones(2)), "sample_weight length (2) must equal n_rows (20)"),
])
def test_fit_binned_score_and_weight_errors(kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        model(num_bins=64).fit_binned(DS, 3, **kwargs)


def test_fit_binned_dataset_argument():
    m = model(num_bins=64)
    with pytest.raises(TypeError, match=r"^argument 'dataset': "):
        m.fit_binned(X, 3)
    m.fit_binned(DS, 3)  # an empty model mask matches the dataset's categorical columns
    assert m.predict(X).shape == (20,)
    m.fit_binned(dataset=DS, n_rounds=2, init_score=np.zeros(20), sample_weight=np.ones(20))


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_allocation_failures_are_memory_errors(task):
    # A size nobody's memory holds is the caller's request, not a broken invariant: the ordinary
    # MemoryError, which `except Exception` catches. (Counts of trees past the machine's memory are
    # refused by name before any work: test_a_count_past_the_machine_is_refused_naming_it.) A
    # view of 2 x 2^44 values asks 256 TB for its copy, past any address space.
    x = np.broadcast_to(np.zeros((1, 1)), (2, 2**44))
    with pytest.raises(MemoryError, match="^memory allocation failed$"):
        model(task=task).fit(x, np.zeros(2), 3)
    with pytest.raises(MemoryError, match="^memory allocation failed$"):
        VarnoltDataset(x, np.zeros(2))


@pytest.mark.parametrize("options", [dict(), dict(honest=True, complement_debias_mode=1),
                                     dict(grow_policy="leafwise"), dict(grow_policy="oblivious")],
                         ids=["depthwise", "honest", "leafwise", "oblivious"])
def test_nan_min_child_weight_keeps_the_hessian_floor(options):
    # The option has no construction rule; a NaN must fall back to the floor 1e-10, which is what a
    # min_child_weight of 0 gives, rather than disable the floor.
    x, y = make_data(n_rows=300, seed=5)
    predictions = []
    for weight in (np.nan, 0.0):
        m = model(max_depth=4, min_child_weight=weight, **options)
        m.fit(x, y, 5)
        predictions.append(m.predict(x))
    np.testing.assert_array_equal(predictions[0], predictions[1])


TASK_MESSAGE = "; it must be one of 'regression', 'binary', 'multiclass', 'poisson', 'rank'"


@pytest.mark.parametrize("binned", [False, True], ids=["fit", "fit_binned"])
@pytest.mark.parametrize("task", ["Binary", "classification", "regresion", ""])
def test_unknown_task_is_refused_before_any_work(task, binned):
    x, y = make_data(n_rows=60, seed=3)
    m = model(task)
    assert m.task_name() == task  # construction keeps any string
    message = f"task is '{task}'" + TASK_MESSAGE
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        if binned:
            m.fit_binned(VarnoltDataset(x, y), 2)
        else:
            m.fit(x, y, 2)
    with pytest.raises(RuntimeError, match=re.escape("Model not trained yet. Call fit() first.")):
        m.predict(x)


def test_file_of_an_unknown_task_loads_and_predicts_by_squared_error(tmp_path):
    x, y = make_data(n_rows=200, seed=3)
    m = model()
    m.fit(x, y, 5)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    path.write_text(path.read_text().replace('"task":"regression"', '"task":"Regression"', 1))
    loaded = VarnoltModel.load_model(str(path))
    assert loaded.task_name() == "Regression"
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    # A refit needs a task it knows.
    with pytest.raises(ValueError, match=f"^{re.escape('task is ' + repr('Regression'))}"):
        loaded.fit(x, y, 2)
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))


NAN, INF = float("nan"), float("inf")
# (option, value, task, other options): each refused value in a fit where the option acts.
REFUSED_OPTIONS = [
    ("learning_rate", NAN, "regression", {}),
    ("learning_rate", INF, "binary", {}),
    ("learning_rate", -INF, "multiclass", {}),
    ("subsample_rate", NAN, "regression", {}),
    ("subsample_rate", -INF, "binary", {}),
    ("base_score", NAN, "rank", {}),
    ("lambda_reg", NAN, "regression", {}),
    ("lambda_reg", INF, "poisson", {}),
    ("gamma", NAN, "binary", {}),
    ("gamma", -INF, "regression", {}),
    ("min_child_weight", INF, "regression", {}),
    ("colsample_bytree", NAN, "regression", {}),
    ("l1_reg", INF, "binary", {}),
    ("refine_alpha", INF, "multiclass", dict(n_refine=2)),
    ("thermal_n_exp", NAN, "regression", dict(thermal=0.5)),
    ("thermal_depth_gamma", NAN, "regression", dict(thermal=0.5)),
    ("random_strength", INF, "regression", {}),
    ("bagging_temperature", INF, "regression", {}),
    ("cat_smooth", NAN, "regression", {}),
    ("cat_lookup_smooth", INF, "binary", {}),
    ("cat_lookup_smooth", NAN, "binary", {}),
    ("cat_lookup_smooth", -INF, "regression", {}),
    ("gain_penalty", INF, "regression", {}),
    ("split_pessimism", INF, "regression", {}),
    ("split_contrast_penalty", INF, "regression", {}),
    ("signal_gate", INF, "regression", {}),
    ("lambda_schedule", INF, "regression", {}),
    ("cyclic_partner_min_pressure_ratio", NAN, "regression",
     dict(cyclic_features=True, cyclic_partner_features=True)),
    ("adam_eps", INF, "regression", dict(adam_beta2=0.9)),
    ("residual_focus_redescend_tau", INF, "regression", dict(residual_focus_alpha=1.0)),
    ("corrective_lambda", INF, "regression", dict(corrective_block_refit=True)),
    ("corrective_blend", NAN, "regression", dict(corrective_block_refit=True)),
    ("hierarchical_shrinkage", INF, "regression", {}),
    ("jensen_train_temp", NAN, "multiclass", {}),
]


@pytest.mark.parametrize("option, value, task, others", REFUSED_OPTIONS,
                         ids=[f"{c[0]}={c[1]}" for c in REFUSED_OPTIONS])
def test_option_values_that_cannot_train_are_refused(option, value, task, others):
    x, y = make_data(n_rows=60, task=task, seed=3)
    m = model(task, **others, **{option: value})
    text = "nan" if np.isnan(value) else ("inf" if value > 0 else "-inf")
    message = f"{option} is {text}; it must be finite"
    for fit in (lambda: m.fit(x, y, 2), lambda: m.fit_binned(VarnoltDataset(x, y), 2)):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            fit()
    with pytest.raises(RuntimeError, match=re.escape("Model not trained yet. Call fit() first.")):
        m.predict(x)


GROW_POLICIES = "'depthwise', 'leafwise', 'trunk1_balanced', 'oblivious', 'adaptive'"
METRICS = "'auto', 'auc', '1-auc', 'roc_auc' (letter case ignored)"
FOCUS_MODES = "'full', 'split', 'structure', 'split_only', 'structure_only'"
FOCUS_HESSIAN_MODES = "'equal', 'raw', 'none', 'gradient_only', 'true', 'curvature'"
PHASE_ITEM = "must be 'fraction:depth' or 'fraction:full'"

# (options, task, message): text options that name nothing the fit knows (each would train as the
# default), finite values that cannot train, and weights or constraints the fit cannot keep.
REFUSED_SETTINGS = [
    (dict(grow_policy="lossguide"), "regression",
     f"grow_policy is 'lossguide'; it must be one of {GROW_POLICIES}"),
    (dict(grow_policy="Leafwise"), "multiclass",
     f"grow_policy is 'Leafwise'; it must be one of {GROW_POLICIES}"),
    (dict(grow_policy="oblivous"), "binary",
     f"grow_policy is 'oblivous'; it must be one of {GROW_POLICIES}"),
    (dict(split_criterion="Newton"), "regression",
     "split_criterion is 'Newton'; it must be one of 'newton', 'auc', 'rank', 'sign'"),
    (dict(eval_metric="logloss"), "binary",
     f"eval_metric is 'logloss'; it must be one of {METRICS}"),
    (dict(eval_metric="auc "), "rank", f"eval_metric is 'auc '; it must be one of {METRICS}"),
    (dict(residual_focus_mode="Split", residual_focus_alpha=1.0), "binary",
     f"residual_focus_mode is 'Split'; it must be one of {FOCUS_MODES}"),
    (dict(residual_focus_hessian_mode="curv", residual_focus_alpha=1.0), "regression",
     f"residual_focus_hessian_mode is 'curv'; it must be one of {FOCUS_HESSIAN_MODES}"),
    (dict(phase_schedule="0.5:2,full:3"), "regression",
     f"phase_schedule is '0.5:2,full:3'; its item 'full:3' {PHASE_ITEM}"),
    (dict(phase_schedule="0.25 : 2"), "poisson",
     f"phase_schedule is '0.25 : 2'; its item '0.25 : 2' {PHASE_ITEM}"),
    # An item whose fraction no round's share reaches (or every one does) would do nothing.
    *((dict(phase_schedule=f"0.5:1,{item}"), "regression",
       f"phase_schedule is '0.5:1,{item}'; the fraction of its item '{item}' must be finite and "
       "greater than 0") for item in ["nan:2", "-0.5:2", "inf:full", "0:2", " -inf: 3"]),
    # One bin or none leaves a numeric column no threshold: every tree a single leaf.
    (dict(num_bins=0), "regression", "num_bins is 0; it must be at least 2"),
    (dict(num_bins=1), "binary", "num_bins is 1; it must be at least 2"),
    (dict(learning_rate=-0.1), "regression", "learning_rate is -0.1; it must be greater than 0"),
    (dict(learning_rate=0.0), "multiclass", "learning_rate is 0; it must be greater than 0"),
    (dict(subsample_rate=0.0), "binary", "subsample_rate is 0; it must be greater than 0"),
    (dict(subsample_rate=-0.5), "regression", "subsample_rate is -0.5; it must be greater than 0"),
    (dict(lambda_reg=-1.0), "regression", "lambda_reg is -1; it must not be negative"),
    (dict(gamma=-1e30), "binary", "gamma is -1e+30; it must not be negative"),
    (dict(refine_alpha=-1.0, refine_every=2), "regression",
     "refine_alpha is -1; it must not be negative"),
    (dict(ortho_alpha=1.5), "regression", "ortho_alpha is 1.5; it must be at most 1"),
    (dict(ortho_alpha=2.0), "binary", "ortho_alpha is 2; it must be at most 1"),
    (dict(hierarchical_shrinkage=1e30), "regression",
     "hierarchical_shrinkage is 1e+30; it must be below 1e+27"),
    (dict(bagging_temperature=1e300), "regression",
     "bagging_temperature: the total weight 60 times the largest class weight 1 times the largest "
     "bootstrap weight 6.907755278982137e+302 is not below 1e+150, so the weighted gradient sums "
     "would not stay finite"),
    (dict(monotone_constraints=[1, 0, 0, 0, -1]), "regression",
     "monotone_constraints[4] is -1 but X has 4 columns; entries past the last column must be 0"),
    # A gain prior entry that is not finite or is negative banned its column without a word: a
    # weighted gain that is not finite is no candidate, a negative one never wins.
    *((dict(feature_gain_prior=prior), task,
       f"feature_gain_prior[{i}] is {text}; entries must be finite and not negative")
      for prior, task, i, text in [([NAN, 1.0, 1.0, 1.0], "regression", 0, "nan"),
                                   ([1.0, INF], "binary", 1, "inf"),
                                   ([1.0, 1.0, -1.0], "multiclass", 2, "-1"),
                                   ([1.0, 1.0, 1.0, 1.0, -INF], "poisson", 4, "-inf")]),
]


@pytest.mark.parametrize("options, task, message", REFUSED_SETTINGS,
                         ids=[",".join(f"{k}={v}" for k, v in c[0].items()) for c in
                              REFUSED_SETTINGS])
def test_settings_that_cannot_train_are_refused_and_keep_the_model(options, task, message):
    x, y = make_data(n_rows=60, task=task, seed=3)
    m = model(task, **options)
    for fit in (lambda: m.fit(x, y, 2), lambda: m.fit_binned(VarnoltDataset(x, y), 2)):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            fit()
    with pytest.raises(RuntimeError, match=re.escape("Model not trained yet. Call fit() first.")):
        m.predict(x)


# A categorical mark past the last column has no column to act on; False there (a fit pads the
# list so) trains, and a refit of such a model keeps its bits.
def test_cat_features_past_the_last_column_must_be_false():
    x, y = make_data(n_rows=60, seed=3)
    m = model(cat_features=[False, False, False, False, True])
    message = ("cat_features[4] is True but X has 4 columns; entries past the last column must "
               "be False")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        m.fit(x, y, 2)
    with pytest.raises(RuntimeError, match=re.escape("Model not trained yet. Call fit() first.")):
        m.predict(x)
    padded = model(cat_features=[False, False, False, False, False])
    padded.fit(x, y, 2)
    plain = model()
    plain.fit(x, y, 2)
    np.testing.assert_array_equal(padded.predict(x), plain.predict(x))


# The values next to the refused ones, and every value the text options name, train.
@pytest.mark.parametrize("options", [
    *(dict(grow_policy=p) for p in ["depthwise", "leafwise", "trunk1_balanced", "oblivious",
                                    "adaptive"]),
    *(dict(split_criterion=c) for c in ["newton", "auc", "rank", "sign"]),
    *(dict(eval_metric=m) for m in ["AUTO", "Auc", "1-AUC", "roc_auc"]),
    *(dict(residual_focus_mode=m, residual_focus_alpha=1.0)
      for m in ["full", "split", "structure", "split_only", "structure_only", ""]),
    *(dict(residual_focus_hessian_mode=m, residual_focus_alpha=1.0)
      for m in ["equal", "raw", "none", "gradient_only", "true", "curvature", ""]),
    dict(phase_schedule=" 0.25: +2,, 0.5:full ,"), dict(phase_schedule="1e-300:1,1e0:3,2:full"),
    dict(num_bins=2), dict(learning_rate=1e-300), dict(subsample_rate=1e-300),
    dict(lambda_reg=0.0),
    dict(gamma=0.0), dict(refine_alpha=0.0, refine_every=1), dict(ortho_alpha=1.0),
    dict(bagging_temperature=1e140), dict(monotone_constraints=[1, 0, 0, 0, 0, 0]),
    dict(hierarchical_shrinkage=1e26), dict(feature_gain_prior=[0.0, 1e-300, 2.0]),
], ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_settings_next_to_the_refused_ones_train(options):
    x, y = make_data(n_rows=60, task="binary", seed=3)
    m = model("binary", **options)
    m.fit(x, y, 2, eval_x=x, eval_y=y)
    assert np.all(np.isfinite(m.predict(x)))


# Non-finite values that still train: "off" below a "> 0" test, a documented fallback, or the limit
# of large finite values.
@pytest.mark.parametrize("options", [
    dict(min_child_weight=NAN), dict(subsample_rate=INF), dict(grad_clip=INF),
    dict(max_delta_step=INF), dict(random_strength=-INF),
    dict(huber_delta=INF),
], ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_non_finite_values_that_train_are_kept(options):
    x, y = make_data(n_rows=200, seed=3)
    m = model(**options)
    m.fit(x, y, 5)
    p = m.predict(x)
    assert np.all(np.isfinite(p)) and np.ptp(p) > 0


def large_step_case():
    """Squared error at learning rate 50, each tree's values the Newton values of the signs' leaves
    (split_criterion "sign"): every round multiplies the residuals by about -49. (A "poisson" fit
    at that rate lands each leaf on its rows' optimum instead, and trains.)"""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(406, 23))
    return (x, rng.poisson(np.exp(0.5 * x[:, 0])).astype(np.float64),
            dict(task="regression", learning_rate=50.0, split_criterion="sign"), 200)


DIVERGED = ("the training diverged: the start scores and the trees' weighted values reach inf; "
            "learning_rate, ortho_alpha, refine_alpha, max_delta_step, lambda_reg, split_criterion "
            "'sign' and the scale of the labels can cause it (the model is kept as it was before "
            "the call)")


@pytest.mark.parametrize("binned", [False, True], ids=["fit", "fit_binned"])
@pytest.mark.parametrize("case", [large_step_case], ids=["learning_rate"])
def test_diverged_fit_is_refused_and_keeps_the_model(case, binned, tmp_path):
    x, y, options, rounds = case()
    m = VarnoltModel(seed=1, **options)
    sound_y = np.random.default_rng(2).poisson(1.0, len(y)).astype(np.float64)
    m.fit(x, sound_y, 5)
    before = m.predict(x)
    m.save_model(str(tmp_path / "before.json"))
    with pytest.raises(ValueError, match=f"^{re.escape(DIVERGED)}$"):
        if binned:
            m.fit_binned(VarnoltDataset(x, y), rounds)
        else:
            m.fit(x, y, rounds)
    # The whole record is the one the earlier fit left: its file, its predictions.
    m.save_model(str(tmp_path / "after.json"))
    assert (tmp_path / "after.json").read_text() == (tmp_path / "before.json").read_text()
    np.testing.assert_array_equal(m.predict(x), before)
    fresh = VarnoltModel(seed=1, **options)
    with pytest.raises(ValueError, match=re.escape("the training diverged")):
        fresh.fit(x, y, rounds)
    with pytest.raises(RuntimeError, match=re.escape("Model not trained yet. Call fit() first.")):
        fresh.predict(x)


def test_convergence_check_walks_trees_with_margin_nodes_and_leaf_terms(tmp_path):
    # Leaf terms leave the bound on the margins unsettled, so the check walks the training rows;
    # margin nodes route by a running margin those sums do not carry.
    x, y = make_data(n_rows=500, seed=4)
    m = model(self_score_splits=True, expert_leaf_admission=True, expert_min_leaf=16)
    m.fit(x, y, 10)
    m.save_model(str(tmp_path / "m.json"))
    trees = json.loads((tmp_path / "m.json").read_text())["model"]["trees"]
    assert any(0xFFFFFFFE in t["split_features"] for t in trees)
    assert any(t["ramp_slopes"] for t in trees)
    assert np.all(np.isfinite(m.predict(x)))


# --- counts past what the machine can hold or do -------------------------------------------------

X300, Y300 = make_data(n_rows=300, n_features=5, seed=4)

# A million trees a round, or as many as 20 rounds of trees of 1,000 bytes take past this machine's
# memory.
_PAST_MACHINE = max(10**6, os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 20000 + 1)

# Each count refused before any work, naming its option and the bound it breaks. Before, the first
# was a bare MemoryError, the others ran without end.
COUNTS_REFUSED = [
    ("trees_per_round", "regression", dict(n_trees_per_round=2**32), 20,
     "n_trees_per_round is 4294967296; 20 rounds of 4294967296 trees hold 85899345920 trees of "
     "at least {floor} bytes each, {total} bytes, more than the "),
    ("trees_per_round_multiclass", "multiclass", dict(n_trees_per_round=2**32), 2,
     "n_trees_per_round is 4294967296; 2 rounds of 4294967296 trees for each of 3 classes hold "
     "25769803776 trees of at least {floor} bytes each, {total} bytes, more than the "),
    ("rounds", "binary", {}, 2**40,
     "n_rounds is 1099511627776; 1099511627776 rounds of 1 tree hold 1099511627776 trees of at "
     "least {floor} bytes each, {total} bytes, more than the "),
    # Trees of a single leaf, the least a tree takes, past this machine's memory in 20 rounds
    # (a million a round at the least). Before, the process grew until the kernel killed it.
    ("trees_per_round_past_this_machine", "regression", dict(n_trees_per_round=_PAST_MACHINE), 20,
     "n_trees_per_round is %d; 20 rounds of %d trees hold %d trees of at least {floor} bytes "
     "each, {total} bytes, more than the " % (_PAST_MACHINE, _PAST_MACHINE, 20 * _PAST_MACHINE)),
    ("leaf_correction", "regression", dict(leaf_correction=2**63 - 1), 20,
     "leaf_correction is 9223372036854775807; its passes over 20 trees of 300 rows would refit "
     "5.5e+22 rows, more than 2^44 (1.8e+13)"),
    ("leaf_splits", "regression", dict(n_leaf_splits=10**12), 20,
     "n_leaf_splits is 1000000000000; its passes over 20 trees of 300 rows would refit 6e+15 "
     "rows, more than 2^44 (1.8e+13)"),
    ("leaf_splits_multiclass_no_rounds", "multiclass", dict(n_leaf_splits=10**12), 0,
     "n_leaf_splits is 1000000000000; its passes over 1 trees of 300 rows would refit 3e+14 "
     "rows, more than 2^44 (1.8e+13)"),
    ("refine", "poisson", dict(n_refine=10**12), 20,
     "n_refine is 1000000000000; its passes over 20 trees of 300 rows would refit 6e+15 rows, "
     "more than 2^44 (1.8e+13)"),
]


def _count_labels(task):
    if task == "multiclass":
        return np.arange(300, dtype=np.float64) % 3
    if task == "poisson":
        return np.floor(np.abs(Y300))
    return (Y300 > np.median(Y300)) * 1.0 if task == "binary" else Y300


@pytest.mark.parametrize("case", COUNTS_REFUSED, ids=[c[0] for c in COUNTS_REFUSED])
def test_a_count_past_the_machine_is_refused_naming_it(case):
    _, task, options, rounds, message = case
    # The least a tree takes depends on the platform's allocator; the total is rounded.
    pattern = "^" + re.escape(message).replace(re.escape("{floor}"), r"\d+").replace(
        re.escape("{total}"), r"\d(\.\d)?e\+\d+")
    m = VarnoltModel(task=task, seed=0, **options)
    with pytest.raises(ValueError, match=pattern):
        m.fit(X300, _count_labels(task), rounds)
    with pytest.raises(RuntimeError, match=re.escape("Model not trained yet")):
        m.predict(X300)
    ds = VarnoltDataset(X300, _count_labels(task))
    with pytest.raises(ValueError, match=pattern):
        VarnoltModel(task=task, seed=0, **options).fit_binned(ds, rounds)


# The count check at entry reads the limits the guard reads, from the process itself: under a soft
# address-space limit 512 MiB past what the process maps, 200 classes of 400,000 rows (margins and
# probabilities of 1.3e9 bytes) are refused by name, through fit and fit_binned, before they are
# made. Judged by the machine's memory, the fit ended in a bare MemoryError (inside a container,
# the kernel ended the process). In a process of its own, whose limits the test may lower.
_LIMITED_FIT = """
import resource, sys
import numpy as np
import varnolt
x = np.zeros((400000, 10))
y = np.arange(400000) % 200 * 1.0
ds = varnolt.VarnoltDataset(x, y) if sys.argv[1] == "binned" else None
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS,
                   (mapped + 512 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
m = varnolt.VarnoltModel(task="multiclass", max_depth=2)
try:
    m.fit_binned(ds, 3) if ds is not None else m.fit(x, y, 3)
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


@pytest.mark.parametrize("call", ["fit", "binned"])
def test_a_fit_whose_rows_pass_the_address_space_limit_is_refused_by_name(call):
    out = subprocess.run([sys.executable, "-c", _LIMITED_FIT, call], capture_output=True,
                         text=True, timeout=600, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert out.returncode == 0, out.stderr
    # The workers the fit's pool starts are named where the machine has more than one processor.
    assert re.fullmatch(
        r"ValueError: y holds 200 classes; the margins, probabilities, gradients and hessians "
        r"of the fit's 400000 rows, with their codes, classes, row lists and leaves, take "
        r"1\.3e\+09 bytes as its first tree grows, so with its 600 trees of at least \d+ bytes "
        r"each it would hold 1\.3e\+09 bytes or more(, and the \d+ worker threads? the fit starts "
        r"reserves? [0-9.e+]+ bytes of address space beside them)?, more than the [0-9.e+]+ bytes "
        r"of address space this process's limit \(RLIMIT_AS, ulimit -v\) left it when the fit "
        r"began\n", out.stdout), out.stdout


# Counts that fit keep training: a multiclass fit ignores leaf_correction, and early stopping
# bounds the trees by its patience, whatever the rounds asked.
@pytest.mark.parametrize("task,options,rounds,early", [
    ("regression", dict(leaf_correction=1000, n_leaf_splits=3, n_refine=2), 5, False),
    ("multiclass", dict(leaf_correction=2**63 - 1), 3, False),
    ("binary", dict(n_trees_per_round=4), 2**40, True),
    # A round of more trees than are grown at once between two looks at the memory they take.
    ("regression", dict(n_trees_per_round=10**4), 1, False),
])
def test_counts_that_fit_still_train(task, options, rounds, early):
    y = _count_labels(task)
    m = VarnoltModel(task=task, seed=0, early_stopping_rounds=2 if early else 0, **options)
    evals = dict(eval_x=X300[:50], eval_y=y[:50]) if early else {}
    if early:
        # Labels the evaluation rows cannot learn from: the fit stops after its patience.
        evals["eval_y"] = 1.0 - y[:50]
    m.fit(X300, y, rounds, **evals)
    assert m.n_trees() > 0 and np.all(np.isfinite(m.predict(X300)))
