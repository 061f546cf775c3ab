"""Categorical encodings: fold evidence, ordered target statistics and residual evidence."""

import json
import math
import re

import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from saved_models import stored
from varnolt import VarnoltModel


def cat_data(n_rows, seed, task="binary"):
    # Two categorical columns whose categories carry the signal, one numeric column of noise.
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 12, n_rows).astype(np.float64)
    b = rng.integers(0, 5, n_rows).astype(np.float64)
    noise = rng.normal(size=n_rows)
    effect_a = np.sin(a * 1.7) * 1.5
    effect_b = np.where(b < 2, 1.0, -0.7)
    signal = effect_a + effect_b + 0.2 * noise
    if task == "binary":
        y = (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-signal))).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(signal + 0.3 * rng.normal(size=n_rows), [-0.7, 0.7]).astype(np.float64)
    else:
        y = signal + 0.3 * rng.normal(size=n_rows)
    return np.column_stack([a, b, noise]), y


CAT = [True, True, False]


def expected_columns(state):
    # The fold-evidence column count from the stored tuples: per tuple its evidence, then the
    # total and a sum and maximum per non-empty order group; K sums and maxima for K classes.
    k = state["cfe_n_out"]
    if k == 0:
        return 0
    if k >= 2:
        return 2 * k
    orders = [len(t) for t in state["cfe_tuples"]]
    groups = {min(o, 3) for o in orders}
    return len(orders) + 1 + 2 * len(groups)


@pytest.mark.parametrize("task", ["binary", "regression", "multiclass"])
def test_fold_evidence_widens_the_matrix_and_changes_predictions(task, tmp_path):
    x, y = cat_data(1500, 1, task)
    plain = VarnoltModel(task=task, seed=3, max_depth=4, cat_features=CAT)
    plain.fit(x, y, 30)
    encoded = VarnoltModel(task=task, seed=3, max_depth=4, cat_features=CAT,
                           cat_fold_evidence=True)
    encoded.fit(x, y, 30)
    state, _ = stored(encoded, tmp_path)
    assert state["cfe_tuples"], "a predictive categorical column is selected"
    assert state["cfe_n_out"] == (3 if task == "multiclass" else 1)
    added = expected_columns(state)
    assert added > 0
    assert len(encoded.feature_split_counts()) == x.shape[1] + added
    assert len(plain.feature_split_counts()) == x.shape[1]
    assert not np.array_equal(encoded.predict(x), plain.predict(x))


def test_thirty_nine_rows_give_no_columns(tmp_path):
    x, y = cat_data(39, 2)
    m = VarnoltModel(seed=1, cat_features=CAT, cat_fold_evidence=True)
    m.fit(x, y, 5)
    assert len(m.feature_split_counts()) == 3
    state, _ = stored(m, tmp_path)
    assert state["cfe_tuples"] == [] and state["cfe_n_out"] == 0


@pytest.mark.parametrize("task", ["binary", "regression"])
def test_evaluation_loss_is_the_loss_of_predict(task):
    # Evaluation rows get the same encoding columns as prediction builds, so the recorded loss at
    # the best round is the loss of the returned model on those rows.
    x, y = cat_data(1200, 4, task)
    xe, ye = cat_data(400, 5, task)
    m = VarnoltModel(task=task, seed=4, max_depth=3, early_stopping_rounds=5,
                     cat_features=CAT, cat_fold_evidence=True)
    m.fit(x, y, 200, eval_x=xe, eval_y=ye)
    history = m.val_loss_history()
    best = m.best_tree_count()
    assert best == int(np.argmin(history)) + 1
    margin = np.asarray(m.predict_truncated(xe, best))
    if task == "binary":
        p = 1.0 / (1.0 + np.exp(-margin))
        loss = float(-np.mean(ye * np.log(p) + (1 - ye) * np.log(1 - p)))
    else:
        loss = float(np.mean((margin - ye) ** 2))
    assert math.isclose(loss, history[best - 1], rel_tol=1e-9)


def test_unseen_and_missing_categories_predict(tmp_path):
    x, y = cat_data(800, 6)
    m = VarnoltModel(seed=2, cat_features=CAT, cat_fold_evidence=True)
    m.fit(x, y, 20)
    rows = np.array([[99.0, 2.0, 0.1], [np.nan, 1.0, 0.0], [3.0, np.nan, np.nan],
                     [-5.5, 77.0, 1.0]])
    p = m.predict(rows)
    assert p.shape == (4,) and np.all(np.isfinite(p))
    _, path = stored(m, tmp_path)
    loaded = VarnoltModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(rows), p)
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    assert loaded.leaf_indices(x[:5]) == m.leaf_indices(x[:5])


def test_rows_of_another_width_are_refused():
    x, y = cat_data(500, 7)
    m = VarnoltModel(seed=2, cat_features=CAT, cat_fold_evidence=True)
    m.fit(x, y, 5)
    with pytest.raises(ValueError, match=re.escape(
            "x width (2) must equal the model's input width (3)")):
        m.predict(x[:, :2])


def edited_refit(tmp_path, task, **fields):
    # The fixed settings reach a model only through its file: edit them in and train again.
    x, y = cat_data(1000, 8, task)
    m = VarnoltModel(task=task, seed=6, max_depth=3, cat_features=CAT, cat_fold_evidence=True)
    m.fit(x, y, 5)
    text = json.loads((stored(m, tmp_path, "a.json")[1]).read_text())
    text["model"].update(fields)
    edited = tmp_path / "edited.json"
    edited.write_text(json.dumps(text, separators=(",", ":")))
    refit = VarnoltModel.load_model(str(edited))
    refit.fit(x, y, 20)
    return refit, x


@pytest.mark.parametrize("task", ["binary", "regression", "multiclass"])
def test_ordered_statistics_from_an_edited_file_append_their_columns(task, tmp_path):
    refit, x = edited_refit(tmp_path, task, ordered_ctr=True)
    state, path = stored(refit, tmp_path)
    singles = len(state["ordered_ctr_features"])
    assert singles > 0
    ordered = 2 * singles + 3 * len(state["ordered_ctr_pair_features"]) + \
        3 * len(state["ordered_ctr_triple_features"])
    assert len(refit.feature_split_counts()) == 3 + ordered + expected_columns(state)
    loaded = VarnoltModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), refit.predict(x))


@pytest.mark.parametrize("task", ["binary", "regression"])
def test_residual_rounds_from_an_edited_file_append_one_column(task, tmp_path):
    refit, x = edited_refit(tmp_path, task, cfe_residual_rounds=2)
    state, path = stored(refit, tmp_path)
    assert len(state["cfe_resid_tables"]) == len(state["cfe_tuples"]) > 0
    assert len(refit.feature_split_counts()) == 3 + expected_columns(state) + 1
    loaded = VarnoltModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), refit.predict(x))


def test_load_refuses_a_tuple_past_the_raw_width(tmp_path):
    x, y = cat_data(600, 9)
    m = VarnoltModel(seed=1, cat_features=CAT, cat_fold_evidence=True)
    m.fit(x, y, 5)
    text = json.loads(stored(m, tmp_path)[1].read_text())
    text["model"]["cfe_tuples"][0] = [3]
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps(text, separators=(",", ":")))
    with pytest.raises(RuntimeError, match=re.escape(
            f"deserialize model '{bad}': a categorical tuple reads column 3 past the 3 raw input "
            "columns")):
        VarnoltModel.load_model(str(bad))


@needs_two_processors
@pytest.mark.parametrize("task", ["binary", "multiclass"])
def test_one_and_all_threads_agree(task, tmp_path):
    x, y = cat_data(20_000, 10, task)
    options = dict(task=task, seed=5, max_depth=4, cat_features=CAT, cat_fold_evidence=True)
    m = VarnoltModel(**options)
    m.fit(x, y, 15)
    np.testing.assert_array_equal(m.predict(x),
                                  one_cpu_predictions(tmp_path, x, y, options, 15))


def quantized_codes(x, seed):
    # Every column cut into 16 quantile levels whose codes are permuted: order carries nothing.
    rng = np.random.default_rng(seed)
    out = np.empty_like(x)
    for j in range(x.shape[1]):
        edges = np.quantile(x[:, j], np.linspace(0, 1, 17)[1:-1])
        out[:, j] = rng.permutation(16)[np.searchsorted(edges, x[:, j], side="right")]
    return out


def held_out_score(x, y, task, rounds, encoded, **options):
    order = np.random.default_rng(0).permutation(len(y))
    train, test = order[: 2 * len(y) // 3], order[2 * len(y) // 3:]
    m = VarnoltModel(task=task, seed=1, cat_features=[True] * x.shape[1],
                     cat_fold_evidence=encoded, **options)
    m.fit(x[train], y[train], rounds)
    margin = np.asarray(m.predict(x[test]))
    if task == "binary":
        p = np.clip(1.0 / (1.0 + np.exp(-margin)), 1e-15, 1 - 1e-15)
        return float(-np.mean(y[test] * np.log(p) + (1 - y[test]) * np.log(1 - p)))
    if task == "regression":
        return float(np.sqrt(np.mean((margin - y[test]) ** 2)))
    k = int(y.max()) + 1
    return float(np.mean(margin.reshape(-1, k).argmax(axis=1) == y[test]))


@pytest.mark.parametrize("name", ["breast_cancer", "diabetes", "digits"])
def test_quality_on_all_categorical_data(name):
    datasets = pytest.importorskip("sklearn.datasets")
    if name == "breast_cancer":
        d = datasets.load_breast_cancer()
        args = (quantized_codes(d.data, 1), d.target.astype(float), "binary", 100)
        options = dict(learning_rate=0.1, max_depth=4)
    elif name == "diabetes":
        d = datasets.load_diabetes()
        args = (quantized_codes(d.data, 2), d.target.astype(float), "regression", 100)
        options = dict(learning_rate=0.1, max_depth=3)
    else:
        d = datasets.load_digits()  # pixel intensities 0..16 as categories
        args = (d.data.astype(float), d.target.astype(float), "multiclass", 60)
        options = dict(learning_rate=0.2, max_depth=4)
    plain = held_out_score(*args, encoded=False, **options)
    encoded = held_out_score(*args, encoded=True, **options)
    print(f"{name}: without {plain:.4f}, with fold evidence {encoded:.4f}")
    if args[2] == "multiclass":
        assert encoded >= plain - 0.02
    else:
        assert encoded <= plain * 1.03
