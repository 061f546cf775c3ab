"""The evaluation history judges the model as stored: passes that change trees already in the
ensemble (the `refine_every` backfit, the put-back of dropped trees at their new weights) bring the
evaluation margins along, so the last round's loss is the loss of `predict` on the same rows; and
the cut at an early stop returns the model the best round's loss was taken on, with the weights and
leaves it had then."""

import json

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris

from varnolt import VarnoltModel


def _split(loader):
    x, y = loader(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))  # iris comes sorted by class
    x, y = x[order], y[order]
    n = 2 * len(y) // 3
    return x[:n], y[:n].astype(np.float64), x[n:], y[n:].astype(np.float64)


def _loss(task, margins, y, n_classes):
    """The evaluation loss of the loop, restated: MSE, clamped log loss, softmax log loss."""
    if task == "regression":
        return np.mean((margins - y) ** 2)
    if task == "binary":
        p = np.clip(1.0 / (1.0 + np.exp(-margins)), 1e-15, 0.999999999999999)
        return -np.mean(np.where(y == 1.0, np.log(p), np.log(1.0 - p)))
    z = margins.reshape(-1, n_classes)
    top = z.max(axis=1, keepdims=True)
    log_sum = np.log(np.exp(z - top).sum(axis=1)) + top[:, 0]
    return np.mean(log_sum - z[np.arange(len(y)), y.astype(int)])


# Each round count ends on a backfit round, so the last entry must already see the refit trees.
@pytest.mark.parametrize(
    "task,loader,rounds,options",
    [
        pytest.param("regression", load_diabetes, 60, {"refine_every": 5}, id="regression-backfit"),
        # 120 rounds give the fit more than one thread, where the last tree's margin update
        # takes the round's loss beside it: a backfit after it must take it again.
        pytest.param("binary", load_breast_cancer, 120, {"refine_every": 5}, id="binary-backfit"),
        pytest.param("multiclass", load_iris, 30, {"refine_every": 3}, id="multiclass-backfit"),
        pytest.param("regression", load_diabetes, 60, {"dart_rate": 0.1}, id="regression-dart"),
        pytest.param("binary", load_breast_cancer, 120, {"dart_rate": 0.2}, id="binary-dart"),
        pytest.param("regression", load_diabetes, 60, {"dart_rate": 0.2, "refine_every": 4},
                     id="regression-dart-backfit"),
    ],
)
def test_last_history_entry_is_the_loss_of_the_stored_model(task, loader, rounds, options):
    x, y, ex, ey = _split(loader)
    model = VarnoltModel(task=task, max_depth=3, learning_rate=0.1, seed=1, **options)
    model.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    history = model.val_loss_history()
    assert len(history) == rounds
    actual = _loss(task, np.asarray(model.predict(ex)), ey, model.n_classes())
    assert history[-1] == pytest.approx(actual, rel=1e-12)


# Early-stopped fits whose later rounds change the trees the cut keeps: put-backs shrink their
# weights, backfits refit their leaves. The stop comes well before the last round in each.
@pytest.mark.parametrize(
    "task,loader,options",
    [
        pytest.param("regression", load_diabetes, {"dart_rate": 0.1}, id="regression-dart"),
        pytest.param("binary", load_breast_cancer, {"dart_rate": 0.1}, id="binary-dart"),
        pytest.param("regression", load_diabetes, {"refine_every": 5}, id="regression-backfit"),
        pytest.param("binary", load_breast_cancer, {"refine_every": 5}, id="binary-backfit"),
        pytest.param("regression", load_diabetes, {"dart_rate": 0.2, "refine_every": 4},
                     id="regression-dart-backfit"),
        # The count shrink of ordered boosting in each refit also scales the experts' extra terms.
        pytest.param("regression", load_diabetes,
                     {"refine_every": 3, "ordered_boost": True, "adaptive_leaf_experts": True},
                     id="regression-backfit-experts"),
        pytest.param("multiclass", load_iris, {"refine_every": 3}, id="multiclass-backfit"),
        pytest.param("multiclass", load_iris, {"refine_every": 3, "n_trees_per_round": 2},
                     id="multiclass-two-trees-backfit"),
        pytest.param("multiclass", load_iris, {"refine_every": 2, "multi_output_tree": True},
                     id="multiclass-shared-backfit"),
    ],
)
def test_early_stopped_model_is_the_one_the_best_entry_scored(task, loader, options, tmp_path):
    x, y, ex, ey = _split(loader)

    def fit(rounds):
        model = VarnoltModel(task=task, max_depth=3, learning_rate=0.3, seed=1,
                             early_stopping_rounds=10, **options)
        model.fit(x, y, rounds, eval_x=ex, eval_y=ey)
        return model

    def stored(model):
        path = tmp_path / "model.json"
        model.save_model(str(path))
        fields = json.loads(path.read_text(encoding="utf-8"))["model"]
        del fields["val_losses"]
        return fields

    rounds = 300
    model = fit(rounds)
    history = model.val_loss_history()
    assert len(history) < rounds  # it stopped early, and cut the trees after the best
    best_trees = model.best_tree_count()
    assert model.n_trees() == best_trees
    # Every round adds the same number of trees (one per class and round in a multiclass fit):
    # the best count names the round of the best entry.
    trees_per_round = options.get("n_trees_per_round", 1) * max(1, model.n_classes())
    assert best_trees % trees_per_round == 0
    best_entry = history[best_trees // trees_per_round - 1]
    assert best_entry == min(history)
    actual = _loss(task, np.asarray(model.predict(ex)), ey, model.n_classes())
    assert actual == pytest.approx(best_entry, rel=1e-9)
    # Rounds after the best change nothing before it: the cut model is, in every stored field
    # (weights, leaf values, hessian sums and counts) but the history, the fit that ended there.
    ended_at_best = fit(best_trees // trees_per_round)
    assert ended_at_best.val_loss_history() == history[:best_trees // trees_per_round]
    assert stored(model) == stored(ended_at_best)
