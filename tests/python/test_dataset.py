"""VarnoltDataset: properties, argument checks and the bins it lends to fit_binned."""

import re

import numpy as np
import pytest

from varnolt import VarnoltDataset, VarnoltModel


def make_data(n_rows=200, n_features=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    x[:, 2] = rng.integers(0, 4, n_rows)
    y = x[:, 0] + (x[:, 2] == 1) + 0.1 * rng.normal(size=n_rows)
    return x, y


X, Y = make_data()
EX, EY = make_data(50, seed=1)


def test_properties():
    ds = VarnoltDataset(X, Y)
    assert (ds.n_rows, ds.n_features, ds.n_features_raw, ds.has_eval) == (200, 3, 3, False)
    ds = VarnoltDataset(X, Y, [False, False, True], 64, 0, EX, EY, -1.0)
    assert ds.has_eval and ds.n_features == ds.n_features_raw == 3
    with pytest.raises(AttributeError):
        ds.n_rows = 5


DATASET_ERRORS = [
    ("y_length", dict(y=Y[:5]), "y length (5) must equal X rows (200)"),
    ("zero_rows", dict(x=X[:0], y=Y[:0]), "X has 0 rows; training needs at least one row"),
    ("zero_columns", dict(x=X[:, :0]), "X has 0 columns; training needs at least one column"),
    ("mask_length", dict(cat_features=[True]), "cat_features length (1) must equal X width (3)"),
    ("eval_y_alone", dict(eval_y=EY), "eval_x and eval_y must be provided together"),
    ("eval_x_alone", dict(eval_x=EX), "eval_x and eval_y must be provided together"),
    ("eval_width", dict(eval_x=EX[:, :1], eval_y=EY), "eval_x width (1) must equal X width (3)"),
    ("eval_y_length", dict(eval_x=EX, eval_y=EY[:3]),
     "eval_y length (3) must equal eval_x rows (50)"),
    ("eval_zero_rows", dict(eval_x=EX[:0], eval_y=EY[:0]),
     "eval_x has 0 rows; the evaluation set needs at least one row"),
    # One bin cuts a numeric column nowhere: the model's fit refuses the same values.
    ("no_bins", dict(num_bins=0), "num_bins is 0; it must be at least 2"),
    ("one_bin", dict(num_bins=1), "num_bins is 1; it must be at least 2"),
]


@pytest.mark.parametrize("case", DATASET_ERRORS, ids=[c[0] for c in DATASET_ERRORS])
def test_constructor_value_errors(case):
    _, overrides, message = case
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        VarnoltDataset(**{"x": X, "y": Y, **overrides})


def test_constructor_type_errors():
    with pytest.raises(TypeError, match="ndarray"):
        VarnoltDataset(X.tolist(), Y)
    with pytest.raises(TypeError, match="ndarray"):
        VarnoltDataset(X, Y.astype(np.int64))
    with pytest.raises(TypeError, match="ndarray"):
        VarnoltDataset(X, Y, eval_x=EX, eval_y=EY.astype(np.float32))
    with pytest.raises(TypeError, match=r"^argument 'num_bins'"):
        VarnoltDataset(X, Y, num_bins="256")
    with pytest.raises(OverflowError):
        VarnoltDataset(X, Y, max_cat_bins=-1)
    with pytest.raises(TypeError):
        VarnoltDataset(X)


def fit_predict(ds, **options):
    m = VarnoltModel(task="regression", seed=2, max_depth=3, **options)
    m.fit_binned(ds, 8)
    return m.predict(X)


@pytest.mark.parametrize("make", [np.asfortranarray, lambda x: np.repeat(x, 2, axis=1)[:, ::2]])
def test_layout_gives_same_bins(make):
    np.testing.assert_array_equal(fit_predict(VarnoltDataset(make(X), Y)),
                                  fit_predict(VarnoltDataset(X, Y)))


def test_one_dataset_serves_many_models():
    ds = VarnoltDataset(X, Y, cat_features=[False, False, True], eval_x=EX, eval_y=EY)
    first = fit_predict(ds)
    fit_predict(ds, learning_rate=0.05)
    np.testing.assert_array_equal(fit_predict(ds), first)  # the dataset is never changed
    # The dataset's split_pessimism is replaced by the model's own in the fit's copy.
    np.testing.assert_array_equal(
        fit_predict(VarnoltDataset(X, Y, cat_features=[False, False, True], eval_x=EX, eval_y=EY,
                                   split_pessimism=5.0)), first)


def test_small_dataset_bins_match_fit():
    # 100 rows bin at 32 whatever num_bins says, as fit does.
    x, y = X[:100], Y[:100]
    direct = VarnoltModel(seed=3)
    direct.fit(x, y, 5)
    cached = VarnoltModel(seed=3)
    cached.fit_binned(VarnoltDataset(x, y), 5)
    np.testing.assert_array_equal(direct.predict(X), cached.predict(X))
