"""Trees grown on a sample of the rows (GOSS, `subsample_rate`, the bootstrap) and categorical levels
the fit never saw. A tree grown on a sample sends a level none of its rows held where it sends an
unseen level, and GOSS weighs each drawn row by the rows it stands for when it picks that side, so
that levels unseen in training take no drift the training rows never correct."""

import json

import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from varnolt import VarnoltModel

CAT = [False, False, True]
GOSS = {"goss_top_rate": 0.2, "goss_other_rate": 0.1}


def many_levels(task, seed=0):
    """Two numeric columns that carry the signal and a categorical one of 300 levels, about two
    training rows each; every evaluation row holds one of 300 other levels, unseen in training."""
    rng = np.random.default_rng(seed)

    def rows(n, first_level):
        x = np.empty((n, 3))
        x[:, :2] = rng.normal(size=(n, 2))
        x[:, 2] = rng.integers(first_level, first_level + 300, n)
        f = x[:, 0] + 0.5 * np.sin(2 * x[:, 1])
        if task == "regression":
            y = f + rng.normal(scale=0.5, size=n)
        elif task in ("binary", "rank"):
            y = (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float)
        elif task == "poisson":
            y = rng.poisson(np.exp(1.0 + 0.5 * f)).astype(float)
        else:
            y = np.digitize(f, [-0.5, 0.5]).astype(float)
        return x, y

    x, y = rows(600, 0)
    ex, ey = rows(300, 300)
    return x, y, ex, ey


def held_out_loss(task, y, p):
    if task == "regression":
        return np.mean((y - p) ** 2)
    if task == "poisson":
        return 2 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / p), 0) - (y - p))
    if task == "binary":
        prob = np.clip(1 / (1 + np.exp(-p)), 1e-15, 1 - 1e-15)
        return -np.mean(y * np.log(prob) + (1 - y) * np.log(1 - prob))
    z = p.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    log_prob = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return -np.mean(log_prob[np.arange(len(y)), y.astype(int)])


def constant_loss(task, y_train, y):
    """The held-out loss of predicting every row at the training labels' mean (class shares)."""
    if task == "regression":
        return held_out_loss(task, y, np.full(len(y), y_train.mean()))
    if task == "poisson":
        return held_out_loss(task, y, np.full(len(y), y_train.mean()))
    if task == "binary":
        rate = y_train.mean()
        return held_out_loss(task, y, np.full(len(y), np.log(rate / (1 - rate))))
    share = np.bincount(y_train.astype(int), minlength=3) / len(y_train)
    return held_out_loss(task, y, np.tile(np.log(share), len(y)))


def auc(y, score):
    order = np.argsort(score, kind="stable")
    ranks = np.empty(len(y))
    ranks[order] = np.arange(1, len(y) + 1)
    pos = y > 0.5
    return (ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2) / (pos.sum() * (~pos).sum())


CASES = [
    ("regression", GOSS),
    ("binary", GOSS),
    ("poisson", GOSS),
    ("rank", GOSS),
    ("regression", {**GOSS, "grow_policy": "leafwise", "max_leaves": 16}),
    ("poisson", {"subsample_rate": 0.3}),
    ("regression", {"subsample_rate": 0.3, "n_trees_per_round": 2}),
    ("poisson", {"use_bootstrap": True, "subsample_rate": 0.5}),
]


@pytest.mark.parametrize("task,options", CASES,
                         ids=["-".join([t] + [f"{k}={v}" for k, v in o.items()]) for t, o in CASES])
@pytest.mark.parametrize("seed", [0, 1])
def test_unseen_levels_stay_near_the_labels(task, options, seed):
    x, y, ex, ey = many_levels(task, seed)
    model = VarnoltModel(task=task, learning_rate=0.3, seed=seed, cat_features=CAT, **options)
    model.fit(x, y, 60)
    p = np.asarray(model.predict(ex))
    assert np.isfinite(p).all()
    if task == "rank":
        # Only the order counts: the unseen rows are still ranked by the columns they share.
        assert auc(ey, p) > 0.75
        return
    if task == "binary":
        # Leaves of a few memorised rows take large Newton steps, so unseen levels wander with
        # them (as the training rows' own margins spread); they keep no drift of their own.
        train = np.asarray(model.predict(x))
        assert abs(p.mean() - train.mean()) < 2 * train.std()
        return
    if task == "poisson":
        assert 1 / 3 < p.mean() / ey.mean() < 3
    assert held_out_loss(task, ey, p) < 1.5 * constant_loss(task, y, ey)


def test_multiclass_takes_no_goss():
    """The multiclass loop draws no GOSS sample: the options leave its fit as it is."""
    x, y, ex, _ = many_levels("multiclass")
    plain = VarnoltModel(task="multiclass", learning_rate=0.3, seed=1, cat_features=CAT)
    plain.fit(x, y, 20)
    goss = VarnoltModel(task="multiclass", learning_rate=0.3, seed=1, cat_features=CAT, **GOSS)
    goss.fit(x, y, 20)
    np.testing.assert_array_equal(goss.predict(ex), plain.predict(ex))


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "sample-weights"])
def test_goss_side_weighs_rows_by_what_they_stand_for(weighted, tmp_path):
    """Squared error gives each row a hessian of its sample weight, and GOSS scales a drawn
    small-gradient row's by what it stands for, so a node's recorded hessian sum is the training
    weight of its rows: the unseen side is the child whose sum is larger (left on a tie)."""
    x, y, _, _ = many_levels("regression")
    weights = np.random.default_rng(5).uniform(0.5, 2.0, len(y)) if weighted else None
    model = VarnoltModel(task="regression", learning_rate=0.3, seed=1, cat_features=CAT,
                         max_depth=3, **GOSS)
    model.fit(x, y, 30, sample_weight=weights)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    checked = 0
    for tree in json.loads(path.read_text())["model"]["trees"]:
        h = tree["node_h_sum"]
        for i, f in enumerate(tree["split_features"]):
            if f != 2 or not tree["is_cat_split"][i]:
                continue
            left, right = tree["left_children"][i], tree["right_children"][i]
            assert tree["unseen_goes_left"][i] == (h[left] >= h[right])
            checked += 1
    assert checked > 50


@needs_two_processors
def test_goss_with_levels_one_thread_gives_the_same_bits(tmp_path):
    x, y, ex, _ = many_levels("poisson")
    options = dict(task="poisson", learning_rate=0.3, seed=3, cat_features=CAT, **GOSS)
    model = VarnoltModel(**options)
    model.fit(x, y, 30)
    np.testing.assert_array_equal(one_cpu_predictions(tmp_path, x, y, options, 30),
                                  model.predict(x))
