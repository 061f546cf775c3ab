"""Growth policies: each one changes training, keeps its tree shapes, survives the model file,
agrees across thread counts and stays close to depth-wise trees on held-out data."""


import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from saved_models import rmse
from varnolt import VarnoltModel

# Policies with their own grower, with settings that give trees of at most 8 leaves.
POLICIES = {
    "leafwise": dict(grow_policy="leafwise", max_leaves=8),
    "trunk1_balanced": dict(grow_policy="trunk1_balanced", max_leaves=8),
    "oblivious": dict(grow_policy="oblivious", max_depth=3),
}


def make_data(n, seed, task="regression"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    f = 1.5 * x[:, 0] - x[:, 1] + (x[:, 2] > 0.3) + 0.8 * x[:, 0] * x[:, 3]
    if task == "binary":
        y = (f + rng.normal(scale=0.5, size=n) > 0.5).astype(np.float64)
    else:
        y = f + rng.normal(scale=0.3, size=n)
    x[rng.uniform(size=n) < 0.05, 4] = np.nan
    return x, y


def test_oblivious_trees_have_full_levels():
    x, y = make_data(2000, 1)
    m = VarnoltModel(grow_policy="oblivious", max_depth=3, seed=2)
    m.fit(x, y, 20)
    shapes = {(1, 0), (2, 1), (4, 3), (8, 7)}
    info = m.tree_info()
    assert len(info) == 20
    assert all(tuple(entry) in shapes for entry in info), info
    assert (8, 7) in {tuple(entry) for entry in info}


@pytest.mark.parametrize("policy", ["leafwise", "trunk1_balanced"])
def test_best_first_trees_respect_the_leaf_budget(policy):
    x, y = make_data(3000, 9)
    m = VarnoltModel(seed=2, **POLICIES[policy])
    m.fit(x, y, 20)
    leaves = [entry[0] for entry in m.tree_info()]
    assert max(leaves) == 8
    assert all(n_split == n_leaves - 1 for n_leaves, n_split in m.tree_info())


def test_balanced_trunk_gives_another_model():
    x, y = make_data(3000, 10)
    models = [VarnoltModel(seed=2, **POLICIES[p]) for p in ("leafwise", "trunk1_balanced")]
    for m in models:
        m.fit(x, y, 10)
    assert not np.array_equal(models[0].predict(x), models[1].predict(x))


@pytest.mark.parametrize("policy", sorted(POLICIES))
def test_policy_changes_training(policy):
    x, y = make_data(2000, 3)
    base = VarnoltModel(max_depth=3, seed=4)
    base.fit(x, y, 10)
    other = VarnoltModel(seed=4, **POLICIES[policy])
    other.fit(x, y, 10)
    assert not np.array_equal(base.predict(x), other.predict(x))


@pytest.mark.parametrize("settings", [
    dict(grow_policy="leafwise", max_leaves=0, max_depth=63),
    dict(grow_policy="oblivious", max_depth=62),
], ids=lambda s: s["grow_policy"])
def test_unbounded_settings_on_data_one_split_explains(settings):
    # Growth stops where the gain does: no tree is built or reserved to the nominal limits.
    rng = np.random.default_rng(5)
    x = rng.integers(0, 10, size=(3000, 3)).astype(np.float64)
    y = np.where(x[:, 1] > 4, 2.0, -1.0)
    m = VarnoltModel(seed=1, **settings)
    m.fit(x, y, 5)
    assert max(leaves for leaves, _ in m.tree_info()) <= 2
    assert np.abs(m.predict(x) - y).max() < 0.5 * np.abs(y - y.mean()).max()


@pytest.mark.parametrize("policy", sorted(POLICIES))
def test_multiclass_trains(policy):
    rng = np.random.default_rng(6)
    x = rng.uniform(size=(600, 3))
    y = ((x[:, 0] > 0.5).astype(int) + (x[:, 1] > 0.5).astype(int)).astype(np.float64)
    m = VarnoltModel(task="multiclass", seed=2, **POLICIES[policy])
    m.fit(x, y, 30)
    margins = m.predict(x).reshape(-1, 3)
    assert np.mean(margins.argmax(axis=1) == y) > 0.9


@pytest.mark.parametrize("policy", sorted(POLICIES))
def test_predictions_survive_the_model_file(policy, tmp_path):
    x, y = make_data(1500, 7, task="binary")
    m = VarnoltModel(task="binary", seed=3, **POLICIES[policy])
    m.fit(x, y, 15)
    path = tmp_path / "model.json"
    m.save_model(str(path))
    loaded = VarnoltModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    assert loaded.tree_info() == m.tree_info()


@needs_two_processors
@pytest.mark.parametrize("policy", sorted(POLICIES))
def test_one_and_all_threads_agree(policy, tmp_path):
    # Enough work that the fit's own pool gets every processor; the subprocess is pinned to one.
    x, y = make_data(60_000, 8, task="binary")
    settings = dict(task="binary", seed=11, subsample_rate=0.8, learning_rate=0.2,
                    **POLICIES[policy])
    m = VarnoltModel(**settings)
    m.fit(x, y, 10)
    np.testing.assert_array_equal(m.predict(x),
                                  one_cpu_predictions(tmp_path, x, y, settings, 10))


def held_out(loader, seed=0):
    x, y = loader(return_X_y=True)
    order = np.random.default_rng(seed).permutation(len(y))
    cut = 2 * len(y) // 3
    return x[order[:cut]], y[order[:cut]].astype(np.float64), x[order[cut:]], y[order[cut:]]


def log_loss(margin, y):
    p = 1.0 / (1.0 + np.exp(-margin))
    p = np.clip(p, 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


@pytest.mark.parametrize("policy", sorted(POLICIES))
@pytest.mark.parametrize("data", ["breast_cancer", "diabetes"])
def test_held_out_quality_close_to_depthwise(policy, data):
    from sklearn import datasets
    task, loader, score = {
        "breast_cancer": ("binary", datasets.load_breast_cancer, log_loss),
        "diabetes": ("regression", datasets.load_diabetes, rmse),
    }[data]
    x, y, xt, yt = held_out(loader)
    common = dict(task=task, learning_rate=0.05, seed=3)
    base = VarnoltModel(max_depth=3, **common)
    base.fit(x, y, 200)
    ours = VarnoltModel(**common, **POLICIES[policy])
    ours.fit(x, y, 200)
    theirs, mine = score(base.predict(xt), yt), score(ours.predict(xt), yt)
    print(f"{data} {policy}: {mine:.4f} vs depthwise {theirs:.4f}")
    assert mine <= 1.02 * theirs


@pytest.mark.parametrize("policy", sorted(POLICIES))
def test_iris_reaches_a_reference_classifier(policy):
    from sklearn import datasets
    from sklearn import linear_model
    x, y = datasets.load_iris(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))
    train, test = order[:100], order[100:]
    m = VarnoltModel(task="multiclass", learning_rate=0.1, seed=1, **POLICIES[policy])
    m.fit(x[train], y[train].astype(np.float64), 100)
    ours = float(np.mean(m.predict(x[test]).reshape(-1, 3).argmax(axis=1) == y[test]))
    reference = linear_model.LogisticRegression(max_iter=1000).fit(x[train], y[train])
    theirs = float(np.mean(reference.predict(x[test]) == y[test]))
    assert ours >= theirs - 0.04
