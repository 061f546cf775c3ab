"""The leave-one-out training margins of "binary" (honest off) and "multiclass" follow what the leaf
chain did to each tree: with round scales, clamps and shrinkage the held-out loss stays as good as
the honest fit, whose margins take the stored trees as they are."""

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_iris

from varnolt import VarnoltModel


def _split(loader):
    x, y = loader(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))
    x, y = x[order], y[order].astype(np.float64)
    n = int(len(y) * 0.7)
    return x[:n], y[:n], x[n:], y[n:]


def _final_loss(task, data, rounds, **options):
    x, y, ex, ey = data
    m = VarnoltModel(task=task, max_depth=3, learning_rate=0.1, seed=1, **options)
    m.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    return m.val_loss_history()[-1]


# Before the margins followed the chain, the round-scale and both clamp cases ended far above the
# honest fit (the multiclass clamp near 0.82 against 0.33): the margins ran ahead of the model.
@pytest.mark.parametrize(
    "task,loader,rounds,options",
    [
        pytest.param("binary", load_breast_cancer, 300, {"n_trees_per_round": 3}, id="3-per-round"),
        pytest.param("binary", load_breast_cancer, 300, {"max_delta_step": 0.1}, id="clamp"),
        pytest.param("binary", load_breast_cancer, 300, {"hierarchical_shrinkage": 50.0},
                     id="hierarchical"),
        pytest.param("binary", load_breast_cancer, 300, {"stein_leaves": True}, id="stein"),
        pytest.param("multiclass", load_iris, 200, {"max_delta_step": 0.05}, id="multiclass-clamp"),
    ],
)
def test_leave_one_out_margins_keep_up_with_the_stored_trees(task, loader, rounds, options):
    data = _split(loader)
    plain = _final_loss(task, data, rounds, **options)
    honest = _final_loss(task, data, rounds, honest=True, **options)
    assert plain <= 1.03 * honest


def _coded_data(task):
    """2 numeric and 2 categorical columns (12 and 8 levels), 1,000 training and 500 held-out
    rows: 3 classes drawn from softmax logits, or a regression target, with per-level effects."""
    rng = np.random.default_rng(0)
    n = 1500
    x0, x1 = rng.normal(size=n), rng.normal(size=n)
    c0, c1 = rng.integers(0, 12, n), rng.integers(0, 8, n)
    if task == "multiclass":
        logits = (np.stack([x0, x1, 0.5 * x1 - x0], 1) + rng.normal(size=(12, 3))[c0]
                  + rng.normal(size=(8, 3))[c1])
        p = np.exp(logits - logits.max(1, keepdims=True))
        p /= p.sum(1, keepdims=True)
        y = (rng.random(n)[:, None] > np.cumsum(p, 1)).sum(1).astype(np.float64)
    else:
        y = np.sin(x0) + 0.5 * x1 + rng.normal(size=12)[c0] + rng.normal(size=8)[c1]
        y += 0.3 * rng.normal(size=n)
    x = np.stack([x0, x1, c0, c1], 1).astype(np.float64)
    return x[:1000], y[:1000], x[1000:], y[1000:]


def _loss(task, model, x, y):
    margins = model.predict(x)
    if task != "multiclass":
        return float(np.mean((margins - y) ** 2))
    z = margins.reshape(-1, 3)
    z = z - z.max(axis=1, keepdims=True)
    log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))


# Leave-one-out margins and fold copies take what prediction adds to a row beyond its leaf's node
# value (a lookup table's cell, a leaf's extra terms) on top of their own estimate. Before they
# did, the loop refitted the same effect round after round: at 60 rounds the training loss of the
# model ended above that of its first round (per-class lookups 3.77 against 1.01, class pairs 2.84,
# fold copies 3.74, regression fold copies 114 against 2.0), or held-out ended 13-44% above the fit
# without lookups or experts (shared trees, class pairs and per-class trees with experts).
@pytest.mark.parametrize(
    "task,path,leaves",
    [
        pytest.param("multiclass", {}, {"cat_lookup_smooth": 2.0}, id="per-class-lookups"),
        pytest.param("multiclass", {}, {"adaptive_leaf_experts": True}, id="per-class-experts"),
        pytest.param("multiclass", {"multiclass_pair_sequence": True}, {"cat_lookup_smooth": 2.0},
                     id="pairs-lookups"),
        pytest.param("multiclass", {"multiclass_pair_sequence": True},
                     {"adaptive_leaf_experts": True}, id="pairs-experts"),
        pytest.param("multiclass", {"multi_output_tree": True}, {"cat_lookup_smooth": 2.0},
                     id="shared-lookups"),
        pytest.param("multiclass", {"multi_output_tree": True}, {"adaptive_leaf_experts": True},
                     id="shared-experts"),
        pytest.param("multiclass", {"fold_ordered": 2}, {"cat_lookup_smooth": 2.0},
                     id="folds-lookups"),
        pytest.param("multiclass", {"fold_ordered": 2, "honest": True}, {"cat_lookup_smooth": 2.0},
                     id="honest-folds-lookups"),
        pytest.param("regression", {"fold_ordered": 2}, {"cat_lookup_smooth": 2.0},
                     id="regression-folds-lookups"),
        pytest.param("regression", {"fold_ordered": 4}, {"cat_lookup_smooth": 2.0},
                     id="regression-4-folds-lookups"),
    ],
)
def test_margins_take_the_tables_and_terms_prediction_adds(task, path, leaves):
    x, y, hx, hy = _coded_data(task)

    def fit(rounds, **options):
        m = VarnoltModel(task=task, max_depth=3, learning_rate=0.2, seed=1,
                         cat_features=[False, False, True, True], **path, **options)
        m.fit(x, y, rounds)
        return m

    first = _loss(task, fit(1, **leaves), x, y)
    model = fit(60, **leaves)
    assert _loss(task, model, x, y) < first
    assert _loss(task, model, hx, hy) <= 1.10 * _loss(task, fit(60), hx, hy)
