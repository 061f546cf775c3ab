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
