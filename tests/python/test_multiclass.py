"""The "multiclass" task end to end: class counts, K margins per row, accuracy on a bundled real
data set, early stopping with an evaluation set, progress lines and label checks."""

import json
import re

import numpy as np
import pytest

from varnolt import VarnoltDataset, VarnoltModel




def three_class_data(n, seed, classes=(0, 1, 2)):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    c = (x[:, 0] > 0.5).astype(int) + (x[:, 1] > 0.5).astype(int)
    y = np.array([classes[i] for i in c], dtype=np.float64)
    return x, y


def accuracy(margins, y, k):
    return float(np.mean(margins.reshape(-1, k).argmax(axis=1) == y.astype(int)))


def test_labels_zero_and_two_give_three_classes():
    x, y = three_class_data(300, 1, classes=(0, 2, 2))
    model = VarnoltModel(task="multiclass", max_depth=3)
    model.fit(x, y, 10)
    assert model.n_classes() == 3
    assert model.task_name() == "multiclass"
    margins = model.predict(x)
    assert margins.dtype == np.float64 and margins.shape == (300 * 3,)
    assert model.n_trees() == 30
    assert accuracy(margins, y, 3) > 0.9


def test_iris_reaches_a_reference_classifier():
    from sklearn import datasets
    from sklearn import linear_model
    x, y = datasets.load_iris(return_X_y=True)
    rng = np.random.default_rng(0)
    order = rng.permutation(len(y))
    train, test = order[:100], order[100:]
    model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.1, seed=1)
    model.fit(x[train], y[train].astype(np.float64), 100)
    ours = accuracy(model.predict(x[test]), y[test], 3)
    reference = linear_model.LogisticRegression(max_iter=1000).fit(x[train], y[train])
    theirs = float(np.mean(reference.predict(x[test]) == y[test]))
    print(f"iris test accuracy: varnolt {ours:.3f}, logistic regression {theirs:.3f}")
    assert ours >= theirs - 0.04


@pytest.mark.parametrize("trees_per_round", [1, 2])
def test_early_stopping_keeps_the_best_round(trees_per_round):
    x, y = three_class_data(400, 2)
    # Evaluation labels rotated by one class: the loss soon climbs and the run stops early.
    eval_y = (y + 1) % 3
    model = VarnoltModel(task="multiclass", max_depth=3, early_stopping_rounds=3,
                         n_trees_per_round=trees_per_round)
    model.fit(x, y, 50, eval_x=x, eval_y=eval_y)
    losses = model.val_loss_history()
    best_round = int(np.argmin(losses)) + 1
    assert len(losses) == best_round + 3 < 50
    assert model.best_tree_count() == trees_per_round * best_round * 3
    assert model.n_trees() == model.best_tree_count()


def test_verbose_prints_the_specified_rounds(capfd):
    x, y = three_class_data(200, 3)
    model = VarnoltModel(task="multiclass", max_depth=2, verbose=3)
    model.fit(x, y, 10, eval_x=x, eval_y=y)
    err = capfd.readouterr().err
    rounds = re.findall(r"^\[(\d+)\]\tvalid-logloss=\d+\.\d{6}\tbest=\d+\.\d{6}\tbest_trees=(\d+)$",
                        err, flags=re.MULTILINE)
    assert [r for r, _ in rounds] == ["1", "3", "6", "9"]
    assert "early stopping" not in err


@pytest.mark.parametrize("value, written", [(None, False), ("", True), ("0", True)],
                         ids=["unset", "empty", "zero"])
@pytest.mark.parametrize("binned", [False, True], ids=["fit", "fit_binned"])
def test_fold_ordered_debug_line_follows_the_environment(value, written, binned, capfd,
                                                         monkeypatch):
    if value is None:
        monkeypatch.delenv("VNT_DEBUG_FOB", raising=False)
    else:
        monkeypatch.setenv("VNT_DEBUG_FOB", value)
    x, y = three_class_data(40, 4)
    model = VarnoltModel(task="multiclass", max_depth=2, fold_ordered=2)
    if binned:
        model.fit_binned(VarnoltDataset(x, y), 1)
    else:
        model.fit(x, y, 1)
    line = ("[fob-debug] fold_ordered=2 multi_output=false ordered_multi=false n_rows=40 -> "
            "use_fob=true fob_f=2")
    err = capfd.readouterr().err.splitlines()
    if not written:
        assert err == []
        return
    # The set-up line, then the line of class 0's tree in the only round.
    assert err[0] == line
    assert len(err) == 2 and re.fullmatch(r"\[fob-debug\] round=0 k=0 track-divergence=\d+\.\d{6}",
                                           err[1])


@pytest.mark.parametrize("y_change, eval_change, pattern", [
    ({0: 65536.0}, {}, "multiclass labels must be class indices below 65536"),
    ({0: np.inf}, {}, "multiclass labels must be class indices below 65536"),
    ({}, {0: 3.0}, "eval_y holds a label of class 3"),
])
def test_labels_that_cannot_index_a_class_are_refused(y_change, eval_change, pattern):
    x, y = three_class_data(50, 4)
    eval_y = y.copy()
    for i, v in y_change.items():
        y[i] = v
    for i, v in eval_change.items():
        eval_y[i] = v
    model = VarnoltModel(task="multiclass")
    with pytest.raises(ValueError, match=re.escape(pattern)):
        model.fit(x, y, 3, eval_x=x, eval_y=eval_y)


def first_round_leaves(class_weights, tmp_path):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 6))
    s = x[:, 0] + 0.8 * x[:, 1] * (x[:, 2] > 0) + 0.3 * rng.normal(size=2000)
    y = np.digitize(s, [-0.5, 0.5]).astype(np.float64)
    model = VarnoltModel(task="multiclass", multi_output_tree=True, multiclass_coupled_leaves=True,
                         lambda_reg=0.0, max_depth=4, seed=1, class_weights=class_weights)
    model.fit(x, y, 1)
    model.save_model(str(tmp_path / "m.json"))
    trees = json.loads((tmp_path / "m.json").read_text())["model"]["trees"]
    return np.concatenate([[v for v, f in zip(t["values"], t["split_features"]) if f == 0xFFFFFFFF]
                           for t in trees])


@pytest.mark.parametrize("weight", [1e7, 1e9])
def test_uniform_class_weights_change_no_coupled_leaf(weight, tmp_path):
    # Without lambda_reg the coupled solve's only ridge is its floor. An absolute floor was lost in
    # the rounding of a hessian weighted by 1e9: the systems came out singular and 21 of these 48
    # leaves exactly 0. The floor follows the rows' mean weight, so only rounding differs.
    unit = first_round_leaves([1.0] * 3, tmp_path)
    weighted = first_round_leaves([weight] * 3, tmp_path)
    assert len(unit) == 48 and np.all(unit != 0.0)
    np.testing.assert_allclose(weighted, unit, rtol=1e-9, atol=1e-12)
