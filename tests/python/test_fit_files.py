"""Every file a fit writes loads again and predicts as the fit: one model per option family, its
weights edited to either sign, and the same model refitted with 0 rounds."""

import numpy as np
import pytest

from option_families import FAMILIES, fit_family
from option_mixes import all_predictions, mixed_data
from varnolt import VarnoltDataset, VarnoltModel


def assert_reloads(model, rows, path):
    """Saves the model, loads the file and compares every prediction method bit for bit."""
    model.save_model(str(path))
    loaded = VarnoltModel.load_model(str(path))
    assert loaded.n_trees() == model.n_trees()
    assert loaded.tree_weights() == model.tree_weights()
    for got, expected in zip(all_predictions(loaded, rows), all_predictions(model, rows)):
        assert isinstance(got, str) == isinstance(expected, str)
        np.testing.assert_array_equal(got, expected)
    return loaded


@pytest.mark.parametrize("name", list(FAMILIES))
def test_every_fit_reloads(name, tmp_path):
    model, x, y, rows = fit_family(name)
    if name == "corrective_refit":
        assert min(model.tree_weights()) < 0.0, "the refit wrote no weight below 0"
    loaded = assert_reloads(model, rows, tmp_path / "fit.json")
    # The weights a file holds are taken back as they stand.
    loaded.set_tree_weights(loaded.tree_weights())
    # Weights of either sign are the caller's, and the file they leave loads too.
    n = model.n_trees()
    if n > 0:
        model.set_tree_weights([(-0.5 if t % 3 == 1 else 1.0) for t in range(n)])
        assert_reloads(model, rows, tmp_path / "weights.json")
    # A fit of 0 rounds replaces the trees with none: it predicts its start scores, and saves.
    model.fit(x, y, 0)
    assert model.n_trees() == 0
    assert_reloads(model, rows, tmp_path / "zero.json")


@pytest.mark.parametrize("task", ["regression", "binary", "multiclass", "poisson", "rank"])
def test_fit_binned_of_0_rounds_reloads(task, tmp_path):
    x, y = mixed_data(200, 1, task)
    rows, _ = mixed_data(20, 9, task)
    model = VarnoltModel(task=task, seed=3, vertical_init=task != "multiclass")
    model.fit_binned(VarnoltDataset(x, y), 0)
    assert model.n_trees() == 0
    loaded = assert_reloads(model, rows, tmp_path / "zero.json")
    np.testing.assert_array_equal(loaded.predict(rows), model.predict_truncated(rows, 0))
