"""Automatic interaction columns: numeric products and categorical pair codes chosen at fit."""

import json
import math
import re

import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from saved_models import rmse, stored
from varnolt import VarnoltModel


def product_data(n_rows, seed, n_features=4):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(n_rows, n_features))
    y = 3.0 * x[:, 0] * x[:, 1] + 0.05 * rng.normal(size=n_rows)
    return x, y


def categorical_data(n_rows, seed):
    # Two categorical columns whose combination (not either alone) sets the class.
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 4, n_rows).astype(np.float64)
    b = rng.integers(0, 4, n_rows).astype(np.float64)
    noise = rng.normal(size=n_rows)
    x = np.column_stack([a, b, noise])
    logit = np.where((a + b) % 2 == 0, 2.0, -2.0) + 0.3 * noise
    y = (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-logit))).astype(np.float64)
    return x, y


def test_numeric_pairs_widen_the_matrix_and_lower_the_error(tmp_path):
    x, y = product_data(2000, 0)
    xt, yt = product_data(2000, 1)
    plain = VarnoltModel(seed=1, max_depth=4)
    plain.fit(x, y, 100)
    paired = VarnoltModel(seed=1, max_depth=4, auto_interactions=True)
    paired.fit(x, y, 100)
    state, path = stored(paired, tmp_path)
    pairs = state["numeric_interaction_pairs"]
    assert [0, 1] in [list(p) for p in pairs]
    assert len(state["numeric_interaction_edges"]) == len(pairs)
    assert len(paired.feature_split_counts()) == x.shape[1] + len(pairs)
    assert len(plain.feature_split_counts()) == x.shape[1]
    assert rmse(paired.predict(xt), yt) < 0.5 * rmse(plain.predict(xt), yt)
    # The stored pairs rebuild the same columns after a load.
    loaded = VarnoltModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(xt), paired.predict(xt))


@pytest.mark.parametrize("cap,most", [(1, 1), (3, 3), (0, 6)])
def test_max_interaction_features_caps_the_numeric_pairs(tmp_path, cap, most):
    x, y = product_data(1500, 2)
    m = VarnoltModel(seed=3, max_depth=4, auto_interactions=True, max_interaction_features=cap)
    m.fit(x, y, 30)
    pairs = [tuple(p) for p in stored(m, tmp_path)[0]["numeric_interaction_pairs"]]
    assert 1 <= len(pairs) <= most
    assert len(set(pairs)) == len(pairs) and all(a < b < x.shape[1] for a, b in pairs)
    # The strongest product is the first correlation candidate, so it is always chosen first.
    assert pairs[0] == (0, 1)


def test_one_numeric_column_or_zero_rounds_of_pilot(tmp_path):
    x, y = product_data(500, 3)
    m = VarnoltModel(seed=1, auto_interactions=True, cat_features=[False, True, True, True])
    m.fit(x, y, 10)
    assert stored(m, tmp_path)[0]["numeric_interaction_pairs"] == []
    # Without rounds there is no pilot: only correlation candidates (at most cap / 2) remain.
    x, y = product_data(500, 4)
    m = VarnoltModel(seed=1, auto_interactions=True, max_interaction_features=4)
    m.fit(x, y, 0)
    # (0, 1) is the one product that beats its columns; no pilot pair joins it.
    assert len(m.feature_split_counts()) == 5


@pytest.mark.parametrize("task,expect_pairs", [("binary", True), ("regression", False)])
def test_categorical_pairs_by_task(tmp_path, task, expect_pairs):
    x, y = categorical_data(3000, 5)
    m = VarnoltModel(task=task, seed=2, max_depth=4, cat_features=[True, True, False],
                     auto_cat_interactions=True)
    m.fit(x, y, 20)
    state, path = stored(m, tmp_path)
    pairs = state["categorical_interaction_pairs"]
    if not expect_pairs:
        assert pairs == [] and len(m.feature_split_counts()) == 3
        return
    assert [list(p) for p in pairs] == [[0, 1]]
    levels = state["categorical_interaction_edges"][0]
    # 4 x 4 value pairs, each code the low byte of (a * 67) XOR (b * 97).
    codes = sorted({((a * 67) ^ (b * 97)) & 0xFF for a in range(4) for b in range(4)})
    assert levels == [float(c) for c in codes]
    assert len(m.feature_split_counts()) == 4
    loaded = VarnoltModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))


@pytest.mark.parametrize("options,cat,unseen_pairs", [
    (dict(task="regression", auto_interactions=True), None, False),
    (dict(task="binary", auto_cat_interactions=True),
     [True, True, False], False),
    # Training never sees a == b, whose pair codes the evaluation rows then hold as unseen
    # categories of the pair column: coded as prediction codes them (missing), not as an extra bin.
    (dict(task="binary", auto_cat_interactions=True),
     [True, True, False], True),
])
def test_evaluation_columns_agree_with_prediction(options, cat, unseen_pairs):
    # The recorded loss at the best round is the loss of the returned model on the same rows: the
    # evaluation rows got the same interaction columns as prediction builds.
    if cat is None:
        x, y = product_data(1200, 6)
        xe, ye = product_data(400, 7)
    else:
        x, y = categorical_data(1200, 6)
        xe, ye = categorical_data(400, 7)
        options = dict(options, cat_features=cat)
    if unseen_pairs:
        seen = x[:, 0] != x[:, 1]
        x, y = x[seen], y[seen]
        assert np.sum(xe[:, 0] == xe[:, 1]) > 50
    m = VarnoltModel(seed=4, max_depth=3, learning_rate=0.3, early_stopping_rounds=5, **options)
    m.fit(x, y, 200, eval_x=xe, eval_y=ye)
    if unseen_pairs:
        assert m.feature_split_counts()[3] > 0  # the trees read the pair column
    history = m.val_loss_history()
    best = m.best_tree_count()
    assert best == int(np.argmin(history)) + 1
    margin = np.asarray(m.predict_truncated(xe, best))
    if cat is None:
        loss = float(np.mean((margin - ye) ** 2))
    else:
        p = 1.0 / (1.0 + np.exp(-margin))
        loss = float(-np.mean(ye * np.log(p) + (1 - ye) * np.log(1 - p)))
    assert math.isclose(loss, history[best - 1], rel_tol=1e-9)


def test_load_refuses_a_pair_past_the_raw_width(tmp_path):
    x, y = product_data(600, 8, n_features=3)
    m = VarnoltModel(seed=1, auto_interactions=True, max_interaction_features=1)
    m.fit(x, y, 5)
    state, path = stored(m, tmp_path)
    assert [list(p) for p in state["numeric_interaction_pairs"]] == [[0, 1]]
    # Column 3 is the product column itself, which prediction only appends after reading the pair.
    state["numeric_interaction_pairs"] = [[0, 3]]
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps({"format_version": 1, "model": state}, separators=(",", ":")))
    with pytest.raises(RuntimeError, match=re.escape(
            f"deserialize model '{bad}': interaction pair (0, 3) reads a column past the 3 raw "
            "input columns")):
        VarnoltModel.load_model(str(bad))


@needs_two_processors
def test_one_and_all_threads_choose_the_same_pairs(tmp_path):
    x, y = product_data(30_000, 9, n_features=6)
    x[::7, 5] = np.nan
    options = dict(seed=5, max_depth=5, auto_interactions=True, cat_features=[])
    m = VarnoltModel(**options)
    m.fit(x, y, 20)
    np.testing.assert_array_equal(m.predict(x), one_cpu_predictions(tmp_path, x, y, options, 20))
