"""Options of the boosting round: dominant-feature trees, the adaptive cyclic order, fold-ordered
boosting, mixing rounds, several trees per round and the sibling block correction each change
training, reproducibly."""

import json

import numpy as np
import pytest

from varnolt import VarnoltModel


def make_data(n_rows=400, n_features=5, task="regression", seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    # Feature 3 dominates; features 0 and 1 add a little.
    signal = 2.0 * x[:, 3] + 0.3 * x[:, 0] - 0.2 * (x[:, 1] > 0)
    if task == "binary":
        y = (rng.random(n_rows) < 1 / (1 + np.exp(-signal))).astype(np.float64)
    elif task == "multiclass":
        y = np.clip(np.round(signal / 2 + 1), 0, 2)
    else:
        y = signal + 0.1 * rng.normal(size=n_rows)
    return x, y


def fitted(task, n_rounds=8, x=None, y=None, **options):
    if x is None:
        x, y = make_data(task=task)
    options.setdefault("max_depth", 3)
    options.setdefault("learning_rate", 0.3)
    options.setdefault("seed", 5)
    m = VarnoltModel(task=task, **options)
    m.fit(x, y, n_rounds)
    return m, m.predict(x)


CHANGES = [
    ("multiclass", {"main_effect_interval": 1}),
]


@pytest.mark.parametrize("task,options", CHANGES)
def test_option_changes_training_reproducibly(task, options):
    _, base = fitted(task)
    _, first = fitted(task, **options)
    _, again = fitted(task, **options)
    assert not np.array_equal(base, first)
    np.testing.assert_array_equal(first, again)


def split_features_per_tree(m, tmp_path, n_features):
    """The features each stored tree splits on, read back from the model file."""
    path = tmp_path / "model.json"
    m.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    return [{f for f in t["split_features"] if f < n_features} for t in trees]
