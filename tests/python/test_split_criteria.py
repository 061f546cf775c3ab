"""Split criteria that grow trees on values of their own (ranks, signs, centred labels): the
stored trees answer on the loss's scale wherever prediction, shrinkage or the monotone bounds read
them, so held-out quality stays close to the Newton fit's."""

import re

import numpy as np
import pytest

from saved_models import stored
from varnolt import VarnoltModel

LEAF = 4294967295
CAT = [True, True]
N_TRAIN = 700


def make_data(task, n=1000, seed=0):
    """Two categorical columns (8 and 5 levels) with their own effects, four numeric ones; x2 (the
    first numeric) rises with the label."""
    rng = np.random.default_rng(seed)
    c0 = rng.integers(0, 8, n)
    c1 = rng.integers(0, 5, n)
    num = rng.normal(size=(n, 4))
    s = (0.8 * num[:, 0] + 0.5 * np.tanh(num[:, 1]) + np.linspace(-1, 1, 8)[c0]
         + np.array([0.5, -0.5, 0.2, 0.0, -0.3])[c1])
    x = np.column_stack([c0, c1, num]).astype(np.float64)
    if task == "binary":
        return x, (rng.random(n) < 1 / (1 + np.exp(-1.5 * s))).astype(np.float64)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.5 * s)).astype(np.float64)
    return x, s + 0.5 * rng.normal(size=n)


def held_out_loss(task, pred, y):
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-pred)), 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    if task == "poisson":  # predict gives the mean
        mu = np.maximum(pred, 1e-300)
        ratio = np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / mu), 0.0)
        return float(2 * np.mean(ratio - (y - mu)))
    return float(np.mean((pred - y) ** 2))


READERS = {
    "lookups": ({"cat_lookup_smooth": 2.0}, "predict"),
    "monotone": ({"monotone_constraints": [0, 0, 1]}, "predict"),
    "hierarchical_shrinkage": ({"hierarchical_shrinkage": 1.0}, "predict"),
    "predict_pruned": ({}, "pruned"),
    # The trees of a round of two are grown and valued apart from the loop's chain.
    "lookups_round_of_2": ({"cat_lookup_smooth": 2.0, "n_trees_per_round": 2}, "predict"),
}


def held_out(task, criterion, reader):
    options, walk = READERS[reader]
    x, y = make_data(task)
    model = VarnoltModel(task=task, max_depth=5, learning_rate=0.3, seed=1,
                         split_criterion=criterion, cat_features=CAT, **options)
    model.fit(x[:N_TRAIN], y[:N_TRAIN], 40)
    test = x[N_TRAIN:]
    pred = model.predict_pruned(test, 1) if walk == "pruned" else model.predict(test)
    return held_out_loss(task, np.asarray(pred), y[N_TRAIN:])


# "auc" grows the same tree every round (centred labels do not move), which monotone bounds keep
# from fitting well whatever the values: its ratio there is about 1.45 with or without transformed
# values left in the trees, so it is not a case here.
CASES = [
    pytest.param(task, criterion, reader, id=f"{task}-{criterion}-{reader}")
    for task, criterion in [("regression", "rank"), ("regression", "sign"), ("poisson", "rank"),
                            ("binary", "rank"), ("binary", "sign"), ("binary", "auc")]
    for reader in READERS
    if not (criterion == "auc" and reader == "monotone")
]


# Measured over three data seeds, every ratio lies at or below 1.23; with the split nodes and
# lookup cells left on the criterion's scale, "rank" gives ratios from 1.1 to 1e28, "auc" with
# lookups 2.4 to 3.4 and "sign" up to 2.35.
@pytest.mark.parametrize("task,criterion,reader", CASES)
def test_held_out_loss_stays_near_the_newton_fit(task, criterion, reader):
    newton = held_out(task, "newton", reader)
    assert held_out(task, criterion, reader) <= 1.3 * newton


def subtree_leaf_ranges(tree):
    """(lowest, highest) leaf value below each node."""
    feats, vals = tree["split_features"], tree["values"]
    left, right = tree["left_children"], tree["right_children"]
    out = {}

    def visit(i):
        if feats[i] == LEAF:
            out[i] = (vals[i], vals[i])
        else:
            lo_l, hi_l = visit(left[i])
            lo_r, hi_r = visit(right[i])
            out[i] = (min(lo_l, lo_r), max(hi_l, hi_r))
        return out[i]

    visit(0)
    return out


# Without an L2 term a split node's Newton value is the hessian-weighted mean of its leaves' on
# the same gradients, so it lies among them; a value left on the criterion's scale (ranks in the
# hundreds, signs, centred labels of the other sign) falls outside.
@pytest.mark.parametrize("task,criterion,options", [
    pytest.param("regression", "rank", {}, id="regression-rank"),
    pytest.param("regression", "sign", {}, id="regression-sign"),
    pytest.param("regression", "rank", {"n_trees_per_round": 2}, id="regression-rank-round-of-2"),
    pytest.param("poisson", "sign", {}, id="poisson-sign"),
    pytest.param("binary", "auc", {}, id="binary-auc"),
    pytest.param("binary", "sign", {"n_trees_per_round": 2}, id="binary-sign-round-of-2"),
])
def test_split_node_values_lie_among_their_leaves(task, criterion, options, tmp_path):
    x, y = make_data(task)
    model = VarnoltModel(task=task, max_depth=5, learning_rate=0.3, seed=1, lambda_reg=0.0,
                         split_criterion=criterion, cat_features=CAT, **options)
    model.fit(x[:N_TRAIN], y[:N_TRAIN], 15)
    checked = 0
    for t, tree in enumerate(stored(model, tmp_path)[0]["trees"]):
        ranges = subtree_leaf_ranges(tree)
        for i, f in enumerate(tree["split_features"]):
            if f == LEAF:
                continue
            lo, hi = ranges[i]
            room = 1e-9 * max(abs(lo), abs(hi), 1e-12)
            assert lo - room <= tree["values"][i] <= hi + room, (t, i, lo, tree["values"][i], hi)
            checked += 1
    assert checked > 0


@pytest.mark.parametrize("criterion,named", [
    ("newton", ""),
    ("rank", ", split_criterion 'rank'"),
    ("sign", ", split_criterion 'sign'"),
])
def test_divergence_refusal_names_the_criterion(criterion, named):
    # Squared error at learning rate 50: the residuals grow about 49 times a round, and the
    # evaluation loss leaves the finite numbers before the margins do.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(406, 23))
    y = rng.poisson(np.exp(0.5 * x[:, 0])).astype(np.float64)
    model = VarnoltModel(task="regression", seed=1, learning_rate=50.0, split_criterion=criterion)
    expected = (f"; learning_rate, ortho_alpha, refine_alpha, max_delta_step, lambda_reg{named} "
                "and the scale of the labels can cause it (the model is kept as it was before "
                "the call)")
    with pytest.raises(ValueError, match=re.escape(expected) + "$"):
        model.fit(x[:300], y[:300], 200, eval_x=x[300:], eval_y=y[300:])


def against_data(task, n=500, seed=11):
    """Five normal columns; the label rises with x0 and x3, falls with x4, and x1 and x2 act
    through a sine and a product."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    s = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2] + 0.3 * x[:, 3] - 0.5 * x[:, 4]
    if task == "binary":
        return x, (rng.random(n) < 1 / (1 + np.exp(-s))).astype(np.float64)
    return x, rng.poisson(np.exp(0.5 * s)).astype(np.float64)


# A criterion's tree is grown without the gradients and valued on them after, so under a
# constraint that runs against the signal its sides come out of order and must meet. Where they
# meet at the midpoint, the heavier side is pushed off its own optimum: a tree whose every value
# pair is out of order raised the training loss it was fitted to lower (the first case from
# 0.693 to 1.05 in 60 rounds, each tree raising it). Meeting where their loss is least, no tree
# raises it.
@pytest.mark.parametrize("task,criterion,constraints,rounds", [
    pytest.param("binary", "auc", [-1, -1, -1, 1, 1], 60, id="binary-auc-against"),
    pytest.param("binary", "auc", [1, 1, 1, 1, 1], 40, id="binary-auc-all-rising"),
    pytest.param("poisson", "sign", [-1, -1, -1, 1, 1], 40, id="poisson-sign-against"),
    pytest.param("poisson", "rank", [-1, -1, -1, 1, 1], 40, id="poisson-rank-against"),
])
def test_no_tree_raises_the_training_loss_under_a_constraint(task, criterion, constraints,
                                                             rounds):
    x, y = against_data(task)
    model = VarnoltModel(task=task, max_depth=4, learning_rate=0.3, split_criterion=criterion,
                         monotone_constraints=constraints)
    model.fit(x, y, rounds)
    losses = [held_out_loss(task, np.asarray(model.predict_truncated(x, t)), y)
              for t in range(rounds + 1)]
    rises = [(t, after - before) for t, (before, after) in enumerate(zip(losses, losses[1:]))
             if after > before * (1 + 1e-12)]
    assert rises == []
    assert losses[-1] <= losses[0]
