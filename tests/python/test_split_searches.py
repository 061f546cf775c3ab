"""Random-threshold, oblique and lookup split searches: each option changes training, shows in the
model's counts, survives the model file, agrees across thread counts and keeps held-out quality."""


import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from saved_models import rmse
from varnolt import VarnoltModel


def diagonal_data(n=5000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 2))
    return x, x[:, 0] + x[:, 1] + rng.normal(scale=0.05, size=n)


def categorical_data(n=3000, seed=1, task="regression"):
    rng = np.random.default_rng(seed)
    cat = rng.integers(0, 8, size=n).astype(np.float64)
    num = rng.normal(size=n)
    effect = np.array([-2.0, -1.2, -0.4, 0.0, 0.5, 1.0, 1.6, 2.2])[cat.astype(int)]
    f = effect + 0.3 * num + rng.normal(scale=0.3, size=n)
    x = np.column_stack([num, cat])
    if task == "binary":
        return x, (f > 0).astype(np.float64)
    if task == "multiclass":
        return x, np.digitize(f, [-0.8, 0.8]).astype(np.float64)
    return x, f


CAT = [False, True]

# (options, data maker, check of the fitted model)
CASES = {
    "oblique": (dict(sparse_oblique_splits=True), diagonal_data,
                lambda m: m.split_op_counts()[3] > 0),
    "lookups": (dict(cat_lookup_smooth=5.0, cat_features=CAT), categorical_data,
                lambda m: m.lookup_op_counts()[0] > 0),
    "lookups_honest": (dict(cat_lookup_smooth=5.0, cat_features=CAT, honest=True,
                            complement_debias_mode=1), categorical_data,
                       lambda m: m.lookup_op_counts()[0] > 0),
    "extra_trees": (dict(extra_trees=True), diagonal_data, lambda m: True),
}


def plain_options(options):
    return {k: v for k, v in options.items() if k == "cat_features"}


@pytest.mark.parametrize("case", sorted(CASES))
def test_option_changes_training(case):
    options, make, check = CASES[case]
    x, y = make()
    base = VarnoltModel(max_depth=4, seed=3, **plain_options(options))
    base.fit(x, y, 20)
    m = VarnoltModel(max_depth=4, seed=3, **options)
    m.fit(x, y, 20)
    assert check(m)
    assert not np.array_equal(base.predict(x), m.predict(x))


def test_multiclass_lookups():
    x, y = categorical_data(task="multiclass")
    m = VarnoltModel(task="multiclass", max_depth=3, seed=2, cat_lookup_smooth=5.0,
                     cat_features=CAT)
    m.fit(x, y, 15)
    assert m.lookup_op_counts()[0] > 0
    assert np.mean(m.predict(x).reshape(-1, 3).argmax(axis=1) == y) > 0.8


@pytest.mark.parametrize("case", sorted(CASES))
def test_predictions_survive_the_model_file(case, tmp_path):
    options, make, _ = CASES[case]
    x, y = make(n=1500)
    m = VarnoltModel(max_depth=4, seed=3, **options)
    m.fit(x, y, 10)
    path = tmp_path / "model.json"
    m.save_model(str(path))
    loaded = VarnoltModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))


@needs_two_processors
@pytest.mark.parametrize("case", sorted(CASES))
def test_one_and_all_threads_agree(case, tmp_path):
    options, make, _ = CASES[case]
    x, y = make(n=60_000)
    settings = dict(seed=11, subsample_rate=0.8, max_depth=5, **options)
    m = VarnoltModel(**settings)
    m.fit(x, y, 8)
    np.testing.assert_array_equal(m.predict(x),
                                  one_cpu_predictions(tmp_path, x, y, settings, 8))


def held_out(x, y, seed=0):
    order = np.random.default_rng(seed).permutation(len(y))
    cut = 2 * len(y) // 3
    return x[order[:cut]], y[order[:cut]].astype(np.float64), x[order[cut:]], y[order[cut:]]


def log_loss(margin, y):
    p = np.clip(1.0 / (1.0 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


@pytest.mark.parametrize("data, options", [
    ("breast_cancer", dict(sparse_oblique_splits=True)),
    ("breast_cancer", dict(extra_trees=True)),
    ("diabetes", dict(cat_lookup_smooth=5.0)),
], ids=["oblique", "extra_trees", "lookups"])
def test_held_out_quality_close_to_the_plain_fit(data, options):
    from sklearn import datasets
    if data == "breast_cancer":
        x, y = datasets.load_breast_cancer(return_X_y=True)
        task, score, extra = "binary", log_loss, {}
    else:
        x, y = datasets.load_diabetes(return_X_y=True)
        # Column 1 is the sex column, two values.
        task, score = "regression", rmse
        extra = dict(cat_features=[i == 1 for i in range(x.shape[1])])
    x, y, xt, yt = held_out(x, y)
    common = dict(task=task, learning_rate=0.05, max_depth=3, seed=3, **extra)
    base = VarnoltModel(**common)
    base.fit(x, y, 200)
    ours = VarnoltModel(**common, **options)
    ours.fit(x, y, 200)
    theirs, mine = score(base.predict(xt), yt), score(ours.predict(xt), yt)
    print(f"{data} {options}: {mine:.4f} vs plain {theirs:.4f}")
    assert mine <= 1.02 * theirs


# One feature, 50 rows of value 0 and label -1 and 50 of value 1 and label +1: the root's split has
# gradient sums +-50 and hessian sums 50 a side, so its gain with lambda 1 is 0.5 (2 x 50^2 / 51).
STUMP_GAIN = 2500 / 51


@pytest.mark.parametrize("options, splits", [
    (dict(gamma=0.99 * STUMP_GAIN), True),
    (dict(gamma=1.01 * STUMP_GAIN), False),
    # Pessimism sp turns the gain g into g 50 / (50 + pen) - c pen, with pen = sp ln 2 (one
    # boundary, one feature) and c = (1/51 + 1/51 - 1/101) / 2: it reaches 0 at sp = 555.0.
    (dict(split_pessimism=540.0), True),
    (dict(split_pessimism=570.0), False),
], ids=["gamma_below_gain", "gamma_above_gain", "pessimism_below_555", "pessimism_above_555"])
def test_gamma_and_pessimism_decide_the_root_split(options, splits):
    x = np.repeat([0.0, 1.0], 50).reshape(-1, 1)
    y = 2.0 * x[:, 0] - 1.0
    m = VarnoltModel(max_depth=1, learning_rate=1.0, lambda_reg=1.0, **options)
    m.fit(x, y, 1)
    p = m.predict(x)
    assert (p[0] != p[-1]) == splits


def test_adaptive_lookup_smoothing_changes_the_leaf_tables():
    x, y = categorical_data()
    options = dict(max_depth=3, seed=3, cat_features=CAT, cat_lookup_smooth=5.0,
                   adaptive_leaf_experts=True)
    fixed = VarnoltModel(**options)
    fixed.fit(x, y, 10)
    adaptive = VarnoltModel(adaptive_cat_lookup_smooth=True, **options)
    adaptive.fit(x, y, 10)
    assert fixed.lookup_op_counts()[0] > 0
    assert not np.array_equal(fixed.predict(x), adaptive.predict(x))
