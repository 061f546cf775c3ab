"""The training objective over the rounds: with a split criterion of its own ("sign", "auc",
"rank") the trees' structure barely moves from round to round, and their values, the Newton steps
of the true gradients at the model's margins, must still take the loss down. A rank tree's rows
each take their own pair's gradient alone, so its Newton values can still raise the pair loss:
under "rank" it steps only as far as that loss falls. Under "sign" a rank row's sign is its label,
so every round grows about the same tree; there the Newton values are taken in full, and the fit
keeps ordering its training rows better instead of stopping where the pair loss is lowest."""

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
# round drifted away from the model's); the rank task rose in 76 of 150 trees under "rank" and in
# 133 under "sign", ending at 0.213 from 0.130 (its rows' own pair gradients do not sum to the
# loss's slope when a pair's two rows move together). Now not one tree raises either (rank under
# "sign" is judged below: its trees take their Newton values in full).
@pytest.mark.parametrize("task,criterion", [
    ("binary", "sign"), ("binary", "auc"), ("binary", "rank"),
    ("rank", "rank"), ("rank", "newton"),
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


# The rank task's pair step on the criterion's trees: before it, held-out concordance under "rank"
# was 0.821, 0.851 and 0.866 on these draws against 0.839, 0.856 and 0.870 for the Newton
# criterion (under "sign" 0.798, 0.826 and 0.823, now 0.816, 0.829 and 0.830).
@pytest.mark.parametrize("seed", [2, 0, 1])
def test_rank_criterion_holds_out_near_the_newton_fit(seed):
    x, y, ex, ey = graded_data(1000, 600, seed=seed)

    def held_out(c):
        model = VarnoltModel(task="rank", learning_rate=0.3, max_depth=5, seed=1,
                             split_criterion=c)
        model.fit(x, y, 150)
        return concordance(np.asarray(model.predict(ex)), ey)

    assert held_out("rank") >= held_out("newton") - 0.01


def ranked_labels(seed, noise, n=1500):
    """n training and n held-out rows of 0/1 labels, the top fifth of a noisy score over eight
    columns."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((2 * n, 8))
    f = x[:, 0] + 0.7 * x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.5 * x[:, 4]
    f = f + noise * rng.standard_normal(2 * n)
    y = (f > np.quantile(f, 0.8)).astype(np.float64)
    return x[:n], y[:n], x[n:], y[n:]


# Scaled by the pair loss's own step, every "sign" tree after about the twentieth was scaled to
# nothing: the training concordance at 150 trees equalled that at 50 (0.950, 0.931, 0.884 here),
# and held out it was lower (0.855, 0.854, 0.723 against 0.872, 0.876, 0.729 now).
@pytest.mark.parametrize("seed,noise", [(0, 0.5), (1, 0.5), (0, 1.5)])
def test_rank_sign_criterion_keeps_learning(seed, noise):
    x, y, ex, ey = ranked_labels(seed, noise)
    model = VarnoltModel(task="rank", seed=1, split_criterion="sign")
    model.fit(x, y, 150)
    train = np.asarray(model.predict_checkpoints(x, [50, 150])).reshape(2, -1)
    held = np.asarray(model.predict_checkpoints(ex, [20, 150])).reshape(2, -1)
    assert concordance(train[1], y) >= concordance(train[0], y) + 0.015
    assert concordance(held[1], ey) >= concordance(held[0], ey) - 0.01
