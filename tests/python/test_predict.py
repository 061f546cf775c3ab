"""VarnoltModel.predict: the order of its errors, the input width, initial scores and layouts."""

import re

import numpy as np
import pytest

from varnolt import VarnoltDataset, VarnoltModel

NOT_TRAINED = "Model not trained yet. Call fit() first."


def make_data(n_rows=300, n_features=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    y = 2 * (x[:, 0] > 0) + x[:, 1] + 0.1 * rng.normal(size=n_rows)
    return x, y


X, Y = make_data()


@pytest.fixture(scope="module")
def trained():
    m = VarnoltModel(task="regression", max_depth=3, learning_rate=0.3, seed=1)
    m.fit(X, Y, 10)
    return m


PREDICT_ERRORS = [
    # (name, trained?, x, init_score, exception, message)
    ("x_type_first", False, X.astype(np.float32), np.zeros(1, np.float32), TypeError, None),
    ("init_type_before_trained", False, X, np.zeros(300, np.float32), ValueError,
     "predict: init_score must be a 1-D float64 numpy array"),
    ("init_2d", True, X, np.zeros((300, 1)), ValueError,
     "predict: init_score must be a 1-D float64 numpy array"),
    ("init_length_before_trained", False, X, np.zeros(7), ValueError,
     "predict: init_score length (7) must equal expected length (300)"),
    # A start that is not finite makes its row's answer NaN or infinite: refused, as fit does.
    ("init_nan", True, X, np.where(np.arange(300) == 4, np.nan, 0.0), ValueError,
     "predict: init_score[4] is nan; initial scores must be finite"),
    ("init_inf_before_trained", False, X, np.where(np.arange(300) == 0, -np.inf, 0.0), ValueError,
     "predict: init_score[0] is -inf; initial scores must be finite"),
    ("untrained", False, X, None, RuntimeError, NOT_TRAINED),
    ("width_after_trained_check", False, X[:, :2], None, RuntimeError, NOT_TRAINED),
    ("too_narrow", True, X[:, :2], None, ValueError,
     "x width (2) must equal the model's input width (3)"),
    ("too_wide", True, np.hstack([X, X]), np.zeros(300), ValueError,
     "x width (6) must equal the model's input width (3)"),
]


@pytest.mark.parametrize("case", PREDICT_ERRORS, ids=[c[0] for c in PREDICT_ERRORS])
def test_predict_errors_in_order(case, trained):
    _, is_trained, x, init, exception, message = case
    m = trained if is_trained else VarnoltModel()
    kwargs = {} if init is None else {"init_score": init}
    with pytest.raises(exception, match=None if message is None else f"^{re.escape(message)}$"):
        m.predict(x, **kwargs)


def test_zero_rows_give_empty_array(trained):
    out = trained.predict(np.empty((0, 3)))
    assert out.dtype == np.float64 and out.shape == (0,)


def test_init_score_replaces_start_value(trained):
    base = trained.predict(X, init_score=np.zeros(300))
    shift = np.linspace(-1, 1, 300)
    np.testing.assert_allclose(trained.predict(X, init_score=shift) - base, shift, atol=1e-12)
    np.testing.assert_array_equal(trained.predict(X, init_score=None), trained.predict(X))


def unaligned(x):
    # A C-ordered float64 array one byte into its buffer: contiguous but not aligned.
    raw = np.zeros(x.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=np.float64, count=x.size, offset=1).reshape(x.shape)
    out[...] = x
    assert out.flags.c_contiguous and not out.flags.aligned
    return out


@pytest.mark.parametrize("make", [
    np.asfortranarray,
    lambda x: np.repeat(x, 2, axis=0)[::2],
    lambda x: np.hstack([x, x])[:, :3],
    unaligned,
])
def test_layouts_predict_identically(trained, make):
    np.testing.assert_array_equal(trained.predict(make(X)), trained.predict(X))


def test_a_large_input_predicts_as_its_pieces_in_every_layout(trained):
    # 4.8 MB: copied by blocks of rows on the pool where C-ordered and aligned, whole otherwise;
    # pieces of 1,000 rows are copied whole.
    x = make_data(200_000, seed=3)[0]
    x[::97, 1] = np.nan
    pieces = np.concatenate([trained.predict(x[i:i + 1000]) for i in range(0, len(x), 1000)])
    for layout in (lambda a: a, np.asfortranarray, unaligned):
        assert trained.predict(layout(x)).tobytes() == pieces.tobytes()


def test_prediction_is_deterministic_and_matches_rows(trained):
    full = trained.predict(X)
    parts = np.concatenate([trained.predict(X[i:i + 7]) for i in range(0, 300, 7)])
    np.testing.assert_array_equal(full, parts)


def test_missing_values_are_routed(trained):
    x = X.copy()
    x[::3, 0] = np.nan
    assert np.all(np.isfinite(trained.predict(x)))


def test_poisson_returns_exponential():
    rng = np.random.default_rng(2)
    y = rng.poisson(np.exp(0.5 * X[:, 0])).astype(np.float64)
    m = VarnoltModel(task="poisson", seed=3)
    m.fit(X, y, 5)
    pred = m.predict(X)
    assert np.all(pred > 0)
    # The initial score is a margin: exp is applied after it.
    np.testing.assert_allclose(m.predict(X, init_score=np.full(300, np.log(2.0))) /
                               m.predict(X, init_score=np.zeros(300)), 2.0, rtol=1e-12)


def test_vertical_prior_is_the_start_value():
    m = VarnoltModel(task="regression", vertical_init=True, seed=4)
    m.fit(X, Y, 0)
    prior = m.predict(X)
    assert np.std(prior) > 0.5  # the prior follows the signal of column 0
    np.testing.assert_allclose(m.predict(X, init_score=np.zeros(300)), 0.0, atol=1e-12)


def test_input_width_survives_save_and_load(trained, tmp_path):
    path = str(tmp_path / "model.json")
    trained.save_model(path)
    loaded = VarnoltModel.load_model(path)
    np.testing.assert_array_equal(loaded.predict(X), trained.predict(X))
    with pytest.raises(ValueError, match=re.escape("x width (4) must equal the model's input "
                                                   "width (3)")):
        loaded.predict(np.hstack([X, X[:, :1]]))


X2, Y2 = make_data(n_rows=500, seed=5)
REFITS = {
    "fit": lambda m: m.fit(X2, -Y2, 25),
    "fit_binned": lambda m: m.fit_binned(VarnoltDataset(X2, -Y2), 25),
}


@pytest.mark.parametrize("refit", REFITS.values(), ids=REFITS.keys())
def test_prediction_after_a_refit_reads_the_new_trees(refit, tmp_path):
    # predict keeps the trees' walkers between calls: a refit must not leave the old ones in use.
    m = VarnoltModel(task="regression", max_depth=3, learning_rate=0.3, seed=1)
    m.fit(X, Y, 10)
    before = m.predict(X)
    refit(m)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    expected = VarnoltModel.load_model(path).predict(X)
    assert not np.array_equal(before, expected)
    np.testing.assert_array_equal(m.predict(X), expected)
