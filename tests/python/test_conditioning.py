"""Gradient conditioning and tree dropout: each option changes training, repeats on one and all
threads, and keeps (or beats) held-out quality where it is meant to."""

import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from varnolt import VarnoltModel

# Options that reshape the gradients or drop trees, each with the task it is tried on.
CASES = [
    pytest.param("regression", {"grad_momentum": 0.5}, id="momentum"),
    pytest.param("regression", {"adam_beta2": 0.9}, id="adam"),
    pytest.param("regression", {"ortho_alpha": 0.5}, id="ortho"),
    pytest.param("regression", {"grad_clip": 0.1}, id="clip"),
    pytest.param("regression", {"residual_focus_alpha": 1.0}, id="focus-full"),
    pytest.param("binary", {"residual_focus_alpha": 1.0, "residual_focus_mode": "split"},
                 id="focus-split"),
    pytest.param("regression", {"split_criterion": "rank"}, id="rank"),
    pytest.param("binary", {"split_criterion": "sign"}, id="sign"),
    pytest.param("regression", {"ordered_boost": True, "subsample_rate": 0.8}, id="oob"),
    pytest.param("binary", {"dart_rate": 0.3}, id="dart"),
]
CASE_VALUES = [tuple(case.values) for case in CASES]

N_ROWS = 6_000  # past the 4,096 rows from which gradients and dropout run in chunks
N_ROUNDS = 15


def make_data(task, n_rows=N_ROWS, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 5))
    signal = 1.2 * (x[:, 0] > 0) + x[:, 1] - 0.4 * x[:, 2] * x[:, 3]
    if task == "binary":
        y = (rng.random(n_rows) < 1 / (1 + np.exp(-2 * signal))).astype(np.float64)
    else:
        y = signal + 0.3 * rng.standard_t(3, size=n_rows)
    return x, y


def fitted(task, options, x, y, rounds=N_ROUNDS):
    model = VarnoltModel(task=task, max_depth=4, learning_rate=0.2, seed=5, **options)
    model.fit(x, y, rounds)
    return model


ONE_CPU_FITS = """
import os, sys, json
os.sched_setaffinity(0, {0})
import numpy as np
sys.path.insert(0, sys.argv[2])
from test_conditioning import CASE_VALUES, make_data, fitted
out = {}
for i, (task, options) in enumerate(CASE_VALUES):
    x, y = make_data(task)
    out[str(i)] = fitted(task, options, x, y).predict(x)
np.savez(sys.argv[1], **out)
"""


@pytest.mark.parametrize("task,options", CASES)
def test_option_changes_training(task, options):
    x, y = make_data(task)
    plain = fitted(task, {}, x, y).predict(x)
    conditioned = fitted(task, options, x, y).predict(x)
    assert np.all(np.isfinite(conditioned))
    assert not np.array_equal(plain, conditioned)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or (os.cpu_count() or 1) < 2,
                    reason="needs CPU affinity and at least two processors")
def test_every_option_repeats_on_one_and_all_threads(tmp_path):
    out = tmp_path / "one_cpu.npz"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", ONE_CPU_FITS, str(out), os.path.dirname(__file__)],
                   check=True, env=env)
    one_cpu = np.load(out)
    for i, (task, options) in enumerate(CASE_VALUES):
        x, y = make_data(task)
        np.testing.assert_array_equal(fitted(task, options, x, y).predict(x), one_cpu[str(i)],
                                      err_msg=str(options))


@pytest.mark.parametrize("policy,same", [("leafwise", True), ("depthwise", False)])
def test_rank_criterion_acts_only_on_depthwise_trees(policy, same):
    x, y = make_data("regression", n_rows=800)
    newton = fitted("regression", {"grow_policy": policy}, x, y).predict(x)
    rank = fitted("regression", {"grow_policy": policy, "split_criterion": "rank"}, x, y)
    assert np.array_equal(newton, rank.predict(x)) == same


def test_dropout_weights_and_their_use_at_prediction():
    x, y = make_data("regression", n_rows=1_000)
    model = fitted("regression", {"dart_rate": 0.3}, x, y, rounds=30)
    weights = np.array(model.tree_weights())
    assert len(weights) == model.n_trees() == 30
    assert np.all((weights > 0) & (weights <= 1))
    assert np.any(weights < 1)
    pred = model.predict(x)
    model.set_tree_weights(list(weights))
    np.testing.assert_array_equal(model.predict(x), pred)
    model.set_tree_weights([1.0] * 30)
    assert not np.array_equal(model.predict(x), pred)


def test_no_dropout_leaves_unit_weights():
    x, y = make_data("binary", n_rows=500)
    model = fitted("binary", {"dart_rate": 0.0, "n_trees_per_round": 2}, x, y, rounds=7)
    assert model.tree_weights() == [1.0] * model.n_trees() == [1.0] * 14


def test_score_column_is_off_under_orthogonalisation():
    x, y = make_data("regression", n_rows=800)
    with_column = fitted("regression", {"self_score_splits": True, "ortho_alpha": 0.5}, x, y)
    without = fitted("regression", {"ortho_alpha": 0.5}, x, y)
    np.testing.assert_array_equal(with_column.predict(x), without.predict(x))


@pytest.mark.parametrize("stored", [0.0, "NaN"])
def test_file_with_unusable_adam_eps_trains_to_finite_predictions(stored, tmp_path):
    x, y = make_data("regression", n_rows=600)
    model = fitted("regression", {"adam_beta2": 0.9}, x, y, rounds=3)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    document = json.loads(path.read_text())
    assert "adam_eps" in document["model"]
    document["model"]["adam_eps"] = stored
    path.write_text(json.dumps(document))
    loaded = VarnoltModel.load_model(str(path))
    loaded.fit(x, y, 10)
    assert np.all(np.isfinite(loaded.predict(x)))


def split_thirds(n, seed=0):
    order = np.random.default_rng(seed).permutation(n)
    cut = 2 * n // 3
    return order[:cut], order[cut:]


def test_clipping_resists_moved_labels_on_held_out_rows():
    from sklearn import datasets
    x, y = datasets.load_diabetes(return_X_y=True)
    y = (y - y.mean()) / y.std()
    train, test = split_thirds(len(y))
    rng = np.random.default_rng(1)
    noisy = y[train].copy()
    moved = rng.choice(len(train), size=len(train) // 20, replace=False)
    noisy[moved] += rng.choice([-10.0, 10.0], size=len(moved))

    def held_out_rmse(options):
        model = VarnoltModel(task="regression", max_depth=3, learning_rate=0.05, seed=2,
                             **options)
        model.fit(x[train], noisy, 200)
        return math.sqrt(np.mean((model.predict(x[test]) - y[test]) ** 2))

    plain, clipped = held_out_rmse({}), held_out_rmse({"grad_clip": 2.0})
    print(f"diabetes held-out RMSE: plain {plain:.4f}, grad_clip=2 {clipped:.4f}")
    assert clipped <= plain


# The new trees of a dropout round weigh (sum of the dropped weights) / (1 + k) whatever the
# learning rate, which keeps the dropped share in balance when learning_rate x that sum is near 1:
# dropout is compared at a learning rate of 1 (at 0.1 it underfits, see the closing note of the
# change that built it), the out-of-bag blend at 0.1.
@pytest.mark.parametrize("options,learning_rate,rounds",
                         [({"dart_rate": 0.1}, 1.0, 100),
                          ({"ordered_boost": True, "subsample_rate": 0.8}, 0.1, 150)],
                         ids=["dart", "oob"])
def test_breast_cancer_log_loss_stays_near_the_plain_fit(options, learning_rate, rounds):
    from sklearn import datasets
    x, y = datasets.load_breast_cancer(return_X_y=True)
    y = y.astype(np.float64)
    train, test = split_thirds(len(y))

    def held_out_log_loss(extra):
        model = VarnoltModel(task="binary", max_depth=3, learning_rate=learning_rate, seed=4,
                             **extra)
        model.fit(x[train], y[train], rounds)
        p = np.clip(1 / (1 + np.exp(-model.predict(x[test]))), 1e-15, 1 - 1e-15)
        return -np.mean(y[test] * np.log(p) + (1 - y[test]) * np.log(1 - p))

    plain, other = held_out_log_loss({}), held_out_log_loss(options)
    print(f"breast cancer held-out log-loss: plain {plain:.4f}, {options} {other:.4f}")
    assert other <= 1.02 * plain


def test_gradient_sampling_beside_the_out_of_bag_blend_stays_on_course():
    # GOSS keeps the rows of largest gradient; under the out-of-bag blend those are the rows where
    # the model has left its out-of-bag estimates. Kept in every tree, they drop out of the
    # estimates and the model runs off further each round: the training loss climbed past the
    # first round's and the held-out loss to many times the fit without GOSS.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3_200, 8))
    f = x[:, 0] + 0.8 * np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.4 * (x[:, 4] > 0)
    y = f + rng.normal(scale=0.6, size=len(f))
    train, test = slice(0, 1_200), slice(1_200, None)

    def fit(extra):
        model = VarnoltModel(task="regression", max_depth=6, learning_rate=0.3, seed=0,
                             ordered_boost=True, subsample_rate=0.8, **extra)
        model.fit(x[train], y[train], 200)
        return model

    def mse(model, rows, n_trees=None):
        p = model.predict(x[rows]) if n_trees is None else model.predict_truncated(x[rows], n_trees)
        return float(np.mean((np.asarray(p) - y[rows]) ** 2))

    sampled = fit({"goss_top_rate": 0.2, "goss_other_rate": 0.1})
    plain = fit({})
    assert mse(sampled, train) < mse(sampled, train, 1)
    assert mse(sampled, test) < 1.2 * mse(plain, test)


def _squared_error(p, y):
    return (p - y) ** 2


def _poisson_deviance(p, y):
    p = np.maximum(p, 1e-300)
    with np.errstate(divide="ignore", invalid="ignore"):
        own = np.where(y > 0, y * np.log(y / p), 0.0)
    return 2 * (own - (y - p))


@pytest.mark.parametrize("task, row_loss", [("regression", _squared_error),
                                            ("poisson", _poisson_deviance)])
def test_out_of_bag_blend_keeps_the_model_on_its_labels_late_in_the_run(task, row_loss):
    # The blend pulls the gradients toward each row's out-of-bag estimate, to full weight in the
    # last rounds. Trusted beyond its real spread, the estimate drew the model away from its own
    # labels in the second half of the run: the training loss at the end climbed past the one at
    # mid-run (past the first tree's for poisson) and the held-out loss past the fit without
    # subsampling.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3_200, 8))
    f = x[:, 0] + 0.8 * np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.4 * (x[:, 4] > 0)
    if task == "poisson":
        y = rng.poisson(np.exp(0.5 * f)).astype(np.float64)
    else:
        y = f + rng.normal(scale=0.6, size=len(f))
    train, test = slice(0, 1_200), slice(1_200, None)
    n_rounds = 250

    def fit(extra):
        model = VarnoltModel(task=task, max_depth=6, learning_rate=0.3, seed=0,
                             ordered_boost=True, **extra)
        model.fit(x[train], y[train], n_rounds)
        return model

    def loss(model, rows, n_trees):
        p = np.asarray(model.predict_truncated(x[rows], n_trees))
        return float(np.mean(row_loss(p, y[rows])))

    sampled, plain = fit({"subsample_rate": 0.8}), fit({})
    curve = [loss(sampled, train, k) for k in (1, n_rounds // 2, n_rounds)]
    print(f"{task}: training loss at 1 / {n_rounds // 2} / {n_rounds} trees {curve}")
    assert curve[2] < curve[1] < curve[0]
    assert loss(sampled, test, n_rounds) <= 1.1 * loss(plain, test, n_rounds)
