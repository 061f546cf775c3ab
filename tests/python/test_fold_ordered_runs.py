"""Fold-ordered boosting over a long run: the stored model keeps correcting its own errors, so its
training loss keeps below the first round's and its held-out loss stays near the same fit without
folds, on every task and with the leaf kinds whose values the copies follow (experts, honest
trees)."""

import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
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


def distinct_late_partitions(model, x, n_rounds):
    """How many distinct leaf partitions of the rows the last half of the rounds used."""
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(x), -1)
    per_round = leaves.shape[1] // n_rounds
    return len({leaves[:, r * per_round:(r + 1) * per_round].tobytes()
                for r in range(n_rounds // 2, n_rounds)})


# Split by the plain gain of the own-fold gradients, the loop locked: from some round on it grew
# the same tree every round (the copies had brought their out-of-fold sums in its leaves to zero,
# while the own-fold residuals, and so that tree's gain, stayed), and the model stopped moving.
# Seed 5 locked on every fit here (1 to 39 distinct trees over the last 150 rounds). A monotone
# constraint, even on a column no tree can split (a constant one), once switched the score off;
# best-first and oblivious trees kept the own-fold search and locked as depth-wise ones did.
@pytest.mark.parametrize("folds", [2, 4])
@pytest.mark.parametrize("task,constrained,policy", [
    ("regression", False, "depthwise"), ("poisson", False, "depthwise"),
    ("regression", True, "depthwise"), ("regression", False, "leafwise"),
    ("regression", False, "oblivious"), ("poisson", False, "oblivious")])
def test_fold_ordered_trees_do_not_lock(task, constrained, policy, folds):
    n_rounds = 300
    data = make_data(task, n_rows=3000, seed=5)
    options = {"grow_policy": policy}
    if constrained:
        x, y, ex, ey = data
        data = (np.column_stack([x, np.ones(len(x))]), y, np.column_stack([ex, np.ones(len(ex))]),
                ey)
        options["monotone_constraints"] = [0] * x.shape[1] + [1]
    m = fit(task, n_rounds, data, fold_ordered=folds, max_depth=3, learning_rate=0.1, **options)
    # Oblivious trees of depth 3 have few shapes: the fits without folds here repeat a fifth of
    # theirs (the locked ones used 4 to 56).
    share = 0.6 if policy == "oblivious" else 0.8
    assert distinct_late_partitions(m, data[0], n_rounds) >= share * (n_rounds // 2)


# The locked fits ended far above the fit without folds: at depth 3 and learning rate 0.1 the
# held-out error over seeds 3-5 was on average 1.76 (F=2) and 1.25 (F=4) times its value.
@pytest.mark.parametrize("folds", [2, 4])
def test_fold_ordered_held_out_gap_at_small_steps(folds):
    n_rounds = 300
    ratios = []
    for seed in (3, 4, 5):
        data = make_data("regression", n_rows=3000, seed=seed)
        options = {"max_depth": 3, "learning_rate": 0.1}
        plain = fit("regression", n_rounds, data, **options).val_loss_history()[-1]
        folded = fit("regression", n_rounds, data, fold_ordered=folds,
                     **options).val_loss_history()[-1]
        ratios.append(folded / plain)
    print(f"F={folds}: held-out ratios {np.round(ratios, 3)}")
    assert np.mean(ratios) <= 1.18


def signal_in_one_column(kind, n_rows=1500, seed=6):
    """Data whose signal a single split can take only as `kind` splits: alternate levels of a
    categorical column (no threshold on the codes separates them), or the missing rows of a
    numeric column."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 3))
    if kind == "categorical":
        level = rng.integers(0, 10, n_rows)
        x[:, 0] = level
        y = np.where(level % 2 == 0, 1.0, -1.0)
    else:
        missing = rng.random(n_rows) < 0.3
        x[missing, 0] = np.nan
        y = np.where(missing, 1.5, -0.5) + 0.1 * x[:, 1]
    y = y + 0.3 * rng.normal(size=n_rows)
    cut = 2 * n_rows // 3
    return x[:cut], y[:cut], x[cut:], y[cut:]


# The fold-ordered split search scans categorical subsets and places missing rows on either side
# as the plain search does: with one split a tree, the fit reaches what the plain fit reaches.
# Where the signal sits in a column's missing rows, the fold-ordered fit ends 0% to 11% above the
# plain one over eight data seeds (mean 4%; 11% at this seed).
@pytest.mark.parametrize("kind", ["categorical", "missing"])
def test_fold_ordered_splits_take_subsets_and_missing_rows(kind):
    data = signal_in_one_column(kind)
    options = {"max_depth": 1, "learning_rate": 0.3}
    if kind == "categorical":
        options["cat_features"] = [True, False, False]
    plain = fit("regression", 40, data, **options).val_loss_history()[-1]
    folded = fit("regression", 40, data, fold_ordered=2, **options).val_loss_history()[-1]
    assert folded <= 1.15 * plain



# The fold score's histograms spread their features and the nodes' subtrees over the pool: a fit
# on every processor and one pinned to one give the same predictions, with one hessian channel for
# every copy (regression) and with a channel per copy (poisson).
@needs_two_processors
@pytest.mark.parametrize("task", ["regression", "poisson"])
def test_fold_ordered_fit_same_on_one_and_all_threads(tmp_path, task):
    x, y, _, _ = make_data(task, n_rows=30000, seed=8)
    options = dict(task=task, seed=2, fold_ordered=4, max_depth=5, learning_rate=0.2)
    m = VarnoltModel(**options)
    m.fit(x, y, 8)
    np.testing.assert_array_equal(m.predict(x), one_cpu_predictions(tmp_path, x, y, options, 8))


@pytest.mark.parametrize("grow_policy", ["depthwise", "oblivious"])
def test_copies_follow_the_leaf_correction(grow_policy):
    # The leaf correction changes each tree after the copies took it in; copies left holding the
    # uncorrected trees steered three trees a round by gradients of a model that no longer
    # existed: the training loss ended 1.8 to 2.9 times the same fit without folds.
    ratios = []
    for seed in (1, 2, 3):
        data = make_data("regression", seed=seed)
        losses = [loss("regression", data[1], fit("regression", 60, data, max_depth=3,
                                                 learning_rate=0.3, grow_policy=grow_policy,
                                                 n_trees_per_round=3, leaf_correction=1,
                                                 fold_ordered=folds).predict(data[0]))
                  for folds in (0, 4)]
        ratios.append(losses[1] / losses[0])
    assert np.mean(ratios) <= 1.4, ratios
