"""Fold-ordered boosting over a long run: the stored model keeps correcting its own errors, so its
training loss keeps below the first round's and its held-out loss stays near the same fit without
folds, on every task and with the leaf kinds whose values the copies follow (experts, honest
trees)."""

import numpy as np
import pytest

from varnolt import VarnoltModel


def make_data(task, n_rows=900, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 6))
    s = np.sin(x[:, 0]) + 0.5 * x[:, 1] * x[:, 2] + 0.3 * x[:, 3] - 0.2 * (x[:, 4] > 0)
    if task == "poisson":
        y = rng.poisson(np.exp(0.5 * s)).astype(np.float64)
    elif task == "binary":
        y = (rng.random(n_rows) < 1 / (1 + np.exp(-2 * s))).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(s + 0.3 * rng.normal(size=n_rows), [-0.5, 0.5]).astype(np.float64)
    else:
        y = s + 0.3 * rng.normal(size=n_rows)
    cut = 2 * n_rows // 3
    return x[:cut], y[:cut], x[cut:], y[cut:]


def loss(task, y, out):
    """The task's loss of `predict`'s output: the mean for poisson, margins for the classifiers."""
    out = np.asarray(out)
    if task == "regression":
        return float(np.mean((out - y) ** 2))
    if task == "poisson":
        return float(np.mean(out - y * np.log(out)))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, out) - y * out))
    margins = out.reshape(len(y), -1)
    top = margins.max(axis=1, keepdims=True)
    log_z = np.log(np.exp(margins - top).sum(axis=1)) + top[:, 0]
    return float(np.mean(log_z - margins[np.arange(len(y)), y.astype(int)]))


def fit(task, n_rounds, data, **options):
    x, y, ex, ey = data
    m = VarnoltModel(task=task, seed=1, **options)
    m.fit(x, y, n_rounds, eval_x=ex, eval_y=ey)
    return m


# Before the stored trees took their values at the stored margins, each of these ran away: the
# stored model added every round the leaf means of the copies' out-of-fold residuals, which no
# copy brings to zero (held-out loss after 150 rounds up to 1e30 times the fit without folds).
CASES = [
    ("regression", {}),
    ("regression", {"n_trees_per_round": 2}),
    ("poisson", {}),
    ("binary", {"honest": True}),
    ("multiclass", {}),
    ("multiclass", {"honest": True}),
    ("regression", {"honest": True}),
    ("regression", {"expert_leaf_admission": True, "learning_rate": 0.1}),
]


@pytest.mark.parametrize("folds", [2, 4])
@pytest.mark.parametrize("task,options", CASES,
                         ids=lambda v: v if isinstance(v, str) else "-".join(v) or "plain")
def test_long_fold_ordered_run_does_not_run_away(task, options, folds):
    data = make_data(task)
    n_rounds = 150
    plain = fit(task, n_rounds, data, **options)
    folded = fit(task, n_rounds, data, fold_ordered=folds, **options)
    x, y = data[0], data[1]
    per_round = folded.n_trees() // n_rounds
    first = loss(task, y, folded.predict_truncated(x, per_round))
    last = loss(task, y, folded.predict(x))
    held_out = folded.val_loss_history()[-1]
    held_out_plain = plain.val_loss_history()[-1]
    print(f"{task} {options} F={folds}: training {first:.4g} -> {last:.4g}, held-out "
          f"{held_out:.4g} against {held_out_plain:.4g} without folds")
    assert last < first
    assert held_out <= 1.25 * held_out_plain
