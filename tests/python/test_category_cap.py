"""Categorical columns capped by max_cat_bins: values the kept levels dropped share one extra bin
at training, and every prediction path, the evaluation rows and a saved model read them the same
way."""

import numpy as np
import pytest

from varnolt import VarnoltDataset, VarnoltModel

# Three levels capped at one: 0 is kept (ties go to the smaller key), 1 and 2 share the extra bin.
X3 = np.array([[0.0], [1.0], [2.0]])
Y3 = np.array([1.0, 0.0, 0.0])
# A dropped level, a value never seen, a non-integer and NaN, after the three training rows.
FRESH = np.array([[0.0], [1.0], [2.0], [7.0], [0.5], [np.nan]])


def stump(**extra):
    model = VarnoltModel(task="regression", learning_rate=1.0, max_depth=1, min_child_weight=0.0,
                         lambda_reg=0.0, cat_features=[True], max_cat_bins=1, **extra)
    model.fit(X3, Y3, 1)
    return model


PREDICTIONS = {
    "predict": lambda m, x: m.predict(x),
    "truncated": lambda m, x: m.predict_truncated(x, 1),
    "checkpoints": lambda m, x: m.predict_checkpoints(x, [1]),
    # These two always walk raw rows.
    "pruned": lambda m, x: m.predict_pruned(x, 0.0),
    "tree_mask": lambda m, x: m.predict_with_tree_mask(x, []),
}


@pytest.mark.parametrize("method", PREDICTIONS.values(), ids=PREDICTIONS.keys())
def test_training_rows_predict_what_was_fitted(method):
    model = stump()
    np.testing.assert_allclose(method(model, X3), Y3, atol=1e-12)
    # Unseen and non-integer values went the extra bin's way at training too; NaN follows the
    # missing direction, which the fit sent with the larger side.
    np.testing.assert_allclose(method(model, FRESH[3:5]), [0.0, 0.0], atol=1e-12)


def test_save_load_soft_routing_and_leaf_indices_agree(tmp_path):
    model = stump()
    hard = np.array(model.predict(FRESH))
    path = str(tmp_path / "m.json")
    model.save_model(path)
    loaded = VarnoltModel.load_model(path)
    np.testing.assert_array_equal(loaded.predict(FRESH), hard)
    np.testing.assert_array_equal(loaded.predict_with_tree_mask(FRESH, []), hard)
    # Soft routing walks raw rows; a categorical split stays hard.
    loaded.set_soft_predict_bandwidth(1.0)
    np.testing.assert_array_equal(loaded.predict(FRESH), hard)
    leaves = loaded.leaf_indices(FRESH)
    assert leaves[1] == leaves[2] == leaves[3] == leaves[4] != leaves[0]


def capped_problem(seed, n):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 60, n).astype(np.float64), rng.normal(size=n)])
    effect = np.sin(np.arange(60) * 1.7)
    y = effect[x[:, 0].astype(int)] + 0.5 * x[:, 1] + 0.1 * rng.normal(size=n)
    return x, y


@pytest.mark.parametrize("via_dataset", [False, True], ids=["fit", "fit_binned"])
@pytest.mark.parametrize("lookups", [0.0, 1.0], ids=["plain", "lookup_codes"])
def test_recorded_evaluation_loss_is_the_loss_of_predict(via_dataset, lookups):
    x, y = capped_problem(1, 800)
    ex, ey = capped_problem(2, 300)
    ex[::7, 0] = 75.0  # never seen at training
    options = dict(task="regression", max_depth=4, seed=3, cat_features=[True, False],
                   max_cat_bins=6, cat_lookup_smooth=lookups)
    model = VarnoltModel(**options)
    if via_dataset:
        model.fit_binned(VarnoltDataset(x, y, cat_features=[True, False], max_cat_bins=6,
                                        eval_x=ex, eval_y=ey), 12)
    else:
        model.fit(x, y, 12, eval_x=ex, eval_y=ey)
    losses = model.val_loss_history()
    assert len(losses) == 12
    mse = float(np.mean((np.array(model.predict(ex)) - ey) ** 2))
    assert losses[-1] == pytest.approx(mse, rel=1e-12)
    # The training rows, coded again at prediction, read as they did at training: when the dropped
    # levels read as missing instead, the fit is worse than the mean.
    assert np.mean((np.array(model.predict(x)) - y) ** 2) < np.var(y)
