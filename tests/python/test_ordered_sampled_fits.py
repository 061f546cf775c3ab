"""Ordered boosting on a row sample over long fits: the training loss descends to the end of the
run, as a sampled fit's does, and the held-out gain over the sampled fit stays."""

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes

from varnolt import VarnoltModel


def task_loss(task, out, y, weights=None):
    """Mean loss of the task (weighted when weights are given): squared error, log-loss, poisson
    deviance."""
    out = np.asarray(out, dtype=np.float64)
    if task == "binary":
        terms = np.logaddexp(0.0, out) - y * out
    elif task == "poisson":
        terms = 2.0 * (np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / out), 0.0) - (y - out))
    else:
        terms = (out - y) ** 2
    return float(np.average(terms, weights=weights))


def counts(n_rows=400, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 5))
    return x, rng.poisson(np.exp(0.5 * x[:, 0] + 0.3 * x[:, 1])).astype(np.float64)


def data(task):
    if task == "regression":
        return load_diabetes(return_X_y=True)
    if task == "binary":
        x, y = load_breast_cancer(return_X_y=True)
        return x, y.astype(np.float64)
    return counts()


# Small draws whose training loss climbed late in the run, without bound for "regression" (diabetes,
# 30 rows, 300 rounds: 7,000 times its lowest, 39 times the labels' variance).
RUNAWAYS = [
    pytest.param("regression", 30, 100, 0.3, 0.5, {}, id="regression-30-rows"),
    pytest.param("regression", 60, 300, 0.1, 0.8, {}, id="regression-lr-0.1"),
    pytest.param("regression", 60, 300, 0.3, 0.5, {"n_trees_per_round": 2}, id="two-trees-a-round"),
    pytest.param("regression", 60, 300, 0.3, 0.5, {"use_bootstrap": True}, id="bootstrap"),
    pytest.param("regression", 60, 300, 0.3, 0.5, {"goss_top_rate": 0.2, "goss_other_rate": 0.1},
                 id="goss"),
    pytest.param("regression", 60, 300, 0.3, 0.5, {"weights": True}, id="rows-of-weight-0"),
    pytest.param("binary", 30, 300, 0.3, 0.5, {}, id="binary"),
    pytest.param("poisson", 30, 300, 0.3, 0.5, {}, id="poisson"),
    pytest.param("poisson", 60, 300, 0.1, 0.8, {}, id="poisson-lr-0.1"),
    pytest.param("poisson", 60, 300, 0.3, 0.5, {"use_bootstrap": True}, id="poisson-bootstrap"),
]


@pytest.mark.parametrize("task,n_rows,n_rounds,rate,sample,extra", RUNAWAYS)
def test_training_loss_descends_to_the_end(task, n_rows, n_rounds, rate, sample, extra):
    x, y = data(task)
    x, y = x[:n_rows], y[:n_rows]
    options = dict(extra)
    weights = None
    if options.pop("weights", False):
        weights = np.ones(n_rows)
        weights[::5] = 0.0
    model = VarnoltModel(task=task, ordered_boost=True, subsample_rate=sample, learning_rate=rate,
                         seed=0, **options)
    model.fit(x, y, n_rounds, sample_weight=weights)
    curve = [task_loss(task, model.predict_truncated(x, k), y, weights)
             for k in range(10, model.n_trees() + 1, 10)]
    assert curve[-1] <= 1.1 * min(curve), curve[::5]
    if task == "regression":
        assert curve[-1] < np.average((y - np.average(y, weights=weights)) ** 2, weights=weights)


def test_held_out_gain_over_the_sampled_fit_stays():
    # Diabetes, three 70/30 cuts, 100 rounds, at two rates and sample sizes: the ordered fits hold
    # out at 0.93 of the sampled fits' loss (geometric mean), as they did before their runs were
    # held at the margins (0.98 there, with one cut at 1.2).
    x, y = load_diabetes(return_X_y=True)
    ratios = []
    for cut in range(3):
        order = np.random.default_rng(cut).permutation(len(y))
        train, held = order[:309], order[309:]
        for rate, sample in ((0.3, 0.5), (0.1, 0.8)):
            losses = []
            for ordered in (True, False):
                model = VarnoltModel(ordered_boost=ordered, subsample_rate=sample,
                                     learning_rate=rate, seed=0)
                model.fit(x[train], y[train], 100)
                losses.append(task_loss("regression", model.predict(x[held]), y[held]))
            ratios.append(losses[0] / losses[1])
    assert np.exp(np.mean(np.log(ratios))) < 0.97, ratios


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_rows_of_weight_0_leave_the_fit_as_it_is(task):
    """Whatever the labels of rows that weigh nothing, the fit is the same to the bit: the
    derivatives at the model's margins, which hold each tree and weigh a categorical split's
    unseen side, are weighted as the blend's gradients are."""
    rng = np.random.default_rng(4)
    n = 90
    x = np.column_stack([rng.integers(0, 12, n), rng.normal(size=(n, 3))]).astype(float)
    f = 0.5 * x[:, 1] + 0.3 * (x[:, 0] % 3)
    y = {"regression": f + rng.normal(size=n),
         "poisson": rng.poisson(np.exp(f)).astype(float),
         "binary": (rng.random(n) < 1 / (1 + np.exp(-f))).astype(float)}[task]
    weights = np.ones(n)
    weights[::4] = 0.0
    other = y.copy()
    other[weights == 0] = 1.0 - y[weights == 0] if task == "binary" else 50.0
    predictions = []
    for labels in (y, other):
        model = VarnoltModel(task=task, ordered_boost=True, subsample_rate=0.5, learning_rate=0.3,
                             seed=1, cat_features=[True, False, False, False])
        model.fit(x, labels, 150, sample_weight=weights)
        predictions.append(model.predict(x))
    np.testing.assert_array_equal(predictions[0], predictions[1])
