"""The training objective over the rounds: with a split criterion of its own ("sign", "auc",
"rank") the trees' structure barely moves from round to round, and their values, the Newton steps
of the true gradients at the model's margins, must still take the loss down; the rank task must
keep splitting while its pairs are misordered, as regression on the same labels does."""

import numpy as np
import pytest

from margin_sweep import training_loss
from varnolt import VarnoltModel


def binary_data(seed=1):
    """600 training and 400 held-out rows, five columns, y from a logistic of an interaction."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(1000, 5))
    z = 1.5 * (x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2])
    y = (rng.random(1000) < 1 / (1 + np.exp(-z))).astype(np.float64)
    return x[:600], y[:600], x[600:], y[600:]


def graded_data(n, n_fit, seed):
    """Labels 0 / 0.5 / 1 (thirds of a noisy score) over three columns: the rank task's positives
    are the top third."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    s = x[:, 0] + 0.6 * np.sin(2 * x[:, 1]) + 0.4 * x[:, 2] * x[:, 0] + 0.6 * rng.normal(size=n)
    lo, hi = np.quantile(s, [1 / 3, 2 / 3])
    y = np.where(s < lo, 0.0, np.where(s < hi, 0.5, 1.0))
    return x[:n_fit], y[:n_fit], x[n_fit:], y[n_fit:]


def losses_by_tree(model, task, x, y):
    """The training objective after each tree (the pair loss of the objective's own pairs for
    "rank", log-loss for "binary")."""
    t = model.n_trees()
    margins = np.asarray(model.predict_checkpoints(x, list(range(1, t + 1)))).reshape(t, -1)
    return np.array([training_loss(task, m, y) for m in margins])


def concordance(f, y):
    """The share of held-out pairs of different labels that the margins order rightly (ties half)."""
    num = den = 0.0
    for a in np.unique(y):
        lower = np.sort(f[y < a])
        upper = f[y == a]
        if len(lower) == 0:
            continue
        below = np.searchsorted(lower, upper, side="left")
        at_or_below = np.searchsorted(lower, upper, side="right")
        num += below.sum() + 0.5 * (at_or_below - below).sum()
        den += len(lower) * len(upper)
    return num / den


def held_out_logloss(f, y):
    p = np.clip(1 / (1 + np.exp(-f)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


# Before the mends: binary "sign" and "auc" were lowest at tree 35 (0.366) and ended at 0.774,
# 115 of 150 trees raising the loss (the leave-one-out margins of a tree that comes back every
# round drifted away from the model's); the rank task under "rank" rose in 22 to 76 of 150 trees
# (its gradients held each pair's partner still). Now not one tree raises either.
@pytest.mark.parametrize("task,criterion", [
    ("binary", "sign"), ("binary", "auc"), ("binary", "rank"),
    ("rank", "rank"), ("rank", "sign"), ("rank", "newton"),
])
def test_no_tree_raises_the_training_objective(task, criterion):
    if task == "binary":
        x, y, ex, ey = binary_data()
        depth = 6
    else:
        x, y, ex, ey = graded_data(1000, 600, seed=2)
        depth = 5
    model = VarnoltModel(task=task, learning_rate=0.3, max_depth=depth, seed=1,
                         split_criterion=criterion)
    model.fit(x, y, 150)
    losses = losses_by_tree(model, task, x, y)
    assert losses[-1] <= 1.05 * losses.min()
    rises = np.flatnonzero(losses[1:] > losses[:-1] * (1 + 1e-6))
    assert len(rises) == 0, (rises[:10] + 2, losses[rises[:10] + 1], losses[rises[:10]])


@pytest.mark.parametrize("criterion", ["sign", "auc", "rank"])
def test_binary_criteria_hold_out_near_the_newton_fit(criterion):
    x, y, ex, ey = binary_data()

    def held_out(c):
        model = VarnoltModel(task="binary", learning_rate=0.3, max_depth=6, seed=1,
                             split_criterion=c)
        model.fit(x, y, 150)
        return held_out_logloss(np.asarray(model.predict(ex)), ey)

    # Before: 1.51 for "sign" and "auc" against 0.86.
    assert held_out(criterion) <= 1.3 * held_out("newton")


@pytest.mark.parametrize("seed", [0, 1])
def test_rank_defaults_keep_splitting_beside_regression(seed):
    # Default options: before, 119 to 138 of 200 trees were single leaves from tree 63-82 on and
    # the pair loss stood still from about tree 100; regression on the same labels splits every
    # tree. Now no tree is a single leaf and the concordance matches regression's.
    x, y, ex, ey = graded_data(3000, 1000, seed)
    fits = {}
    for task in ("rank", "regression"):
        model = VarnoltModel(task=task, learning_rate=0.1, max_depth=4, seed=1)
        model.fit(x, y, 200)
        fits[task] = model
    rank = fits["rank"]
    single = sum(1 for leaves, _ in rank.tree_info() if leaves == 1)
    assert single <= 100
    losses = losses_by_tree(rank, "rank", x, y)
    assert losses[199] <= 0.8 * losses[99]
    conc = {t: concordance(np.asarray(m.predict(ex)), ey) for t, m in fits.items()}
    assert conc["rank"] >= conc["regression"] - 0.005, conc
