"""The derived-feature search at fit: registration, evaluation, its environment and its lines."""

import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from saved_models import rmse, stored
from varnolt import VarnoltModel


def ratio_data(n_rows, seed, n_features=4):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.5, 2.0, size=(n_rows, n_features))
    y = x[:, 0] / x[:, 1] + 0.02 * rng.normal(size=n_rows)
    return x, y


@pytest.fixture
def clean_env(monkeypatch):
    for name in list(os.environ):
        if name.startswith("VARNOLT_LTSO"):
            monkeypatch.delenv(name)
    return monkeypatch


def test_search_registers_features_and_lowers_the_error(tmp_path, clean_env):
    x, y = ratio_data(2000, 0)
    xe, ye = ratio_data(600, 1)
    xt, yt = ratio_data(2000, 2)
    plain = VarnoltModel(seed=1, max_depth=4)
    plain.fit(x, y, 100, eval_x=xe, eval_y=ye)
    searched = VarnoltModel(seed=1, max_depth=4, jit_ltso_enabled=True)
    searched.fit(x, y, 100, eval_x=xe, eval_y=ye)
    state, path = stored(searched, tmp_path)
    defs = state["binned"]["virtual_defs"]
    assert 1 <= len(defs) <= 3
    assert state["binned"]["virtual_first_id"] == 4
    assert len(searched.feature_split_counts()) == 4 + len(defs)
    assert state["cat_features"] == [False] * (4 + len(defs))
    assert rmse(searched.predict(xt), yt) < 0.97 * rmse(plain.predict(xt), yt)
    loaded = VarnoltModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(xt), searched.predict(xt))


def test_evaluation_codes_agree_with_prediction(clean_env):
    x, y = ratio_data(1500, 3)
    xe, ye = ratio_data(500, 4)
    m = VarnoltModel(seed=2, max_depth=3, learning_rate=0.3, early_stopping_rounds=5,
                     jit_ltso_enabled=True)
    m.fit(x, y, 300, eval_x=xe, eval_y=ye)
    assert len(m.feature_split_counts()) > 4
    history = m.val_loss_history()
    best = m.best_tree_count()
    margin = np.asarray(m.predict_truncated(xe, best))
    assert math.isclose(float(np.mean((margin - ye) ** 2)), history[best - 1], rel_tol=1e-9)


def test_missing_source_values_predict(tmp_path, clean_env):
    x, y = ratio_data(2000, 5)
    x[::11, 1] = np.nan
    x[::13, 0] = np.inf
    y = np.where(np.isfinite(y), y, 0.0)
    xt, _ = ratio_data(300, 6)
    xt[::3, 1] = np.nan
    xt[1::3, 0] = -np.inf
    m = VarnoltModel(seed=3, max_depth=4, jit_ltso_enabled=True)
    m.fit(x, y, 50)  # 2000 rows: the internal holdout gives the search its evaluation rows
    assert len(m.feature_split_counts()) > 4
    p = m.predict(xt)
    assert np.all(np.isfinite(p))
    _, path = stored(m, tmp_path)
    np.testing.assert_array_equal(VarnoltModel.load_model(str(path)).predict(xt), p)


def marker_data(n_rows, seed, marker):
    """y = sign(x0) sign(x1); every tenth row's x0 is `marker` ("not measured") with y = 2."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 2))
    y = np.sign(x[:, 0]) * np.sign(x[:, 1])
    marked = np.arange(n_rows) % 10 == 0
    x[marked, 0] = marker
    y[marked] = 2.0
    return x, y, marked


def test_infinite_inputs_route_as_in_training(tmp_path, clean_env):
    # Training codes a derived feature of an infinite input as missing; prediction must too, or
    # the marked rows leave the leaves training put them in.
    models, marked_mse = {}, {}
    for name, marker in [("inf", -np.inf), ("nan", np.nan)]:
        x, y, marked = marker_data(3000, 0, marker)
        xe, ye, _ = marker_data(1000, 100, marker)
        models[name] = VarnoltModel(seed=1, max_depth=3, jit_ltso_enabled=True)
        models[name].fit(x, y, 60, eval_x=xe, eval_y=ye)
        marked_mse[name] = float(np.mean((models[name].predict(x)[marked] - y[marked]) ** 2))
    m = models["inf"]
    x = marker_data(3000, 0, -np.inf)[0]
    state, _ = stored(m, tmp_path)
    assert state["binned"]["virtual_defs"]
    leaves = np.array(m.leaf_indices(x)).reshape(len(x), m.n_trees())
    for t, tree in enumerate(state["trees"]):
        counts = np.bincount(leaves[:, t], minlength=len(tree["node_count"]))
        for node, feature in enumerate(tree["split_features"]):
            if feature == 0xFFFFFFFF:
                assert counts[node] == tree["node_count"][node], (t, node)
    assert marked_mse["inf"] < 0.05 and marked_mse["nan"] < 0.05


@pytest.mark.parametrize("value,expected", [("0", 0), ("1", 1), ("+2", 2), (" 1", 3),
                                            ("-1", 3), ("", 3)])
def test_numeric_max_accept_from_the_environment(clean_env, value, expected):
    x, y = ratio_data(1500, 7)
    xe, ye = ratio_data(500, 8)
    clean_env.setenv("VARNOLT_LTSO_NUMERIC_MAX_ACCEPT", value)
    m = VarnoltModel(seed=4, max_depth=3, jit_ltso_enabled=True)
    m.fit(x, y, 20, eval_x=xe, eval_y=ye)
    width = len(m.feature_split_counts()) - 4
    if expected == 0:
        assert width == 0
    else:
        assert 1 <= width <= expected


@pytest.mark.parametrize("task", ["poisson", "multiclass"])
def test_tasks_without_search(clean_env, task):
    x, y = ratio_data(600, 9)
    y = np.floor(np.clip(y, 0, 2))
    m = VarnoltModel(task=task, seed=1, jit_ltso_enabled=True)
    m.fit(x, y, 5, eval_x=x, eval_y=y)
    assert len(m.feature_split_counts()) == 4


def test_no_evaluation_data_below_160_rows_needs_permission(clean_env):
    x, y = ratio_data(159, 10)
    m = VarnoltModel(seed=1, jit_ltso_enabled=True)
    m.fit(x, y, 5)
    assert len(m.feature_split_counts()) == 4
    clean_env.setenv("VARNOLT_LTSO_ALLOW_NO_EVAL", "1")
    m.fit(x, y, 5)
    assert len(m.feature_split_counts()) > 4


DEBUG_FIT = """
import sys
import numpy as np, varnolt
rng = np.random.default_rng(0)
x = rng.uniform(0.5, 2.0, size=(800, 4))
y = x[:, 0] / x[:, 1]
m = varnolt.VarnoltModel(seed=1, jit_ltso_enabled=True)
m.fit(x, y, 5, eval_x=x[:300], eval_y=y[:300])
print(len(m.feature_split_counts()))
"""


@pytest.mark.parametrize("debug", ["1", "true", None])
def test_debug_lines(debug):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOLT_LTSO")}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    if debug is not None:
        env["VARNOLT_LTSO_DEBUG"] = debug
    done = subprocess.run([sys.executable, "-c", DEBUG_FIT], env=env, capture_output=True,
                          text=True, check=True)
    width = int(done.stdout.strip())
    accepted = width - 4
    assert accepted >= 1
    lines = done.stderr.splitlines()
    if debug != "1":
        assert lines == []
        return
    assert len(lines) == accepted + 2
    number = r"-?\d+\.\d{6}"
    for line in lines[:accepted]:
        assert re.fullmatch(rf"\[LTSO:accept\] op=[a-z_0-9]+ score={number} "
                            rf"train_gain={number} eval_gain={number}", line), line
    assert re.fullmatch(rf"\[LTSO:summary\] candidates=\d+ accepted={accepted} honest_eval=true "
                        rf"honest_rejected=\d+ threshold={number}", lines[-2]), lines[-2]
    assert lines[-1] == f"[LTSO] registered {accepted} virtual features (raw 4 -> n_features {width})"


@needs_two_processors
def test_one_and_all_threads_register_the_same_features(tmp_path, clean_env):
    x, y = ratio_data(30_000, 11, n_features=6)
    x[::7, 5] = np.nan
    options = dict(seed=5, max_depth=5, jit_ltso_enabled=True)
    m = VarnoltModel(**options)
    m.fit(x, y, 20)
    assert len(m.feature_split_counts()) > 6
    np.testing.assert_array_equal(m.predict(x), one_cpu_predictions(tmp_path, x, y, options, 20))


def category_data(n_rows, seed, unseen):
    """Binary labels from three categorical columns (60, 90 and 120 levels; with `unseen`, a
    quarter more levels that training never sees) and two numeric noise columns."""
    rng = np.random.default_rng(seed)
    columns, logit = [], np.zeros(n_rows)
    for j, levels in enumerate((60, 90, 120)):
        code = rng.integers(0, levels * 5 // 4 if unseen else levels, n_rows)
        logit += 0.6 * np.random.default_rng(1000 + j).normal(size=levels * 5 // 4)[code]
        columns.append(code.astype(np.float64))
    y = (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-logit))).astype(np.float64)
    return np.column_stack(columns + [rng.normal(size=(n_rows, 2))]), y


def test_a_derived_feature_no_tree_reads_changes_no_prediction(clean_env):
    # Evaluation rows meet categories training never saw. The search registers a derived feature
    # that no tree splits on, which makes the training matrix wider than the widened rows: both
    # models still route the unseen categories as the evaluation rows were, by the missing rule.
    x, y = category_data(3000, 0, False)
    xe, ye = category_data(1500, 50, True)
    predictions = {}
    for searched in (False, True):
        m = VarnoltModel(task="binary", seed=0, max_depth=3, learning_rate=0.1,
                         cat_features=[True, True, True, False, False], jit_ltso_enabled=searched)
        m.fit(x, y, 60, eval_x=xe, eval_y=ye)
        if searched:
            assert list(m.feature_split_counts()[5:]) == [0.0]  # registered, never split on
        predictions[searched] = np.asarray(m.predict(xe))
        p = 1.0 / (1.0 + np.exp(-predictions[searched]))
        loss = float(-np.mean(ye * np.log(p) + (1 - ye) * np.log(1 - p)))
        assert math.isclose(loss, m.val_loss_history()[-1], rel_tol=1e-9)
    np.testing.assert_array_equal(predictions[True], predictions[False])
