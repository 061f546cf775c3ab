"""Settings under fold-ordered boosting: a setting that changes a fit without folds changes it with
them, on every grower and in rounds of several trees. The fold score carries the transforms of a
split's gain; a split setting it cannot carry has the tree grown on the grower's own searches; the
leaf steps act on the values a fold-ordered tree keeps."""

import numpy as np
import pytest

from varnolt import VarnoltModel

POLICIES = {
    "depthwise": dict(grow_policy="depthwise"),
    "leafwise": dict(grow_policy="leafwise", max_leaves=8),
    "oblivious": dict(grow_policy="oblivious"),
    "two_per_round": dict(grow_policy="depthwise", n_trees_per_round=2),
}

# Per setting, the growers whose fit of the data below it changes without folds.
EVERY = ("depthwise", "leafwise", "oblivious")
SETTINGS = [
    ("gain_penalty", dict(gain_penalty=5.0), EVERY),
    ("feature_gain_prior", dict(feature_gain_prior=[0.2, 1.0, 3.0, 1.0, 0.5, 2.0]),
     ("depthwise",)),
    ("split_pessimism", dict(split_pessimism=0.5), EVERY),
    ("cat_audit_strength", dict(cat_audit_strength=2.0), EVERY),
    ("split_contrast_penalty", dict(split_contrast_penalty=0.5), EVERY),
    ("extra_trees", dict(extra_trees=True), EVERY),
    ("sparse_oblique_splits", dict(sparse_oblique_splits=True), ("depthwise", "leafwise")),
    ("interval_splits", dict(interval_splits=True), ("leafwise",)),
    ("lookahead_alpha", dict(lookahead_alpha=1.0), ("depthwise",)),
    ("random_strength", dict(random_strength=0.5), ("depthwise", "leafwise")),
    ("thermal", dict(thermal=0.5), ("depthwise",)),
    ("leaf_var_shrink", dict(leaf_var_shrink=5.0), ("leafwise", "oblivious")),
    ("signal_gate", dict(signal_gate=1.5), EVERY),
    ("gain_penalty", dict(gain_penalty=5.0), ("two_per_round",)),
    ("stein_leaves", dict(stein_leaves=True), EVERY + ("two_per_round",)),
]
CASES = [(policy, name, options) for name, options, growers in SETTINGS for policy in growers]


def data(n=600, seed=5):
    """Numeric columns (one with missing values) and a categorical column of skewed levels."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.choice(6, n, p=[0.4, 0.25, 0.15, 0.1, 0.06, 0.04])
    x[rng.random(n) < 0.1, 1] = np.nan
    s = (np.sin(x[:, 0]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * np.nan_to_num(x[:, 1])
         + 0.4 * (x[:, 5] % 3 == 1) - 0.2 * (x[:, 4] > 0))
    return x, s + 0.5 * rng.normal(size=n)


X, Y = data()


def predictions(options):
    model = VarnoltModel(task="regression", seed=3, max_depth=4,
                         cat_features=[False] * 5 + [True], **options)
    model.fit(X, Y, 12)
    return np.asarray(model.predict(X))


@pytest.mark.parametrize("policy,name,options", CASES, ids=[f"{p}-{n}" for p, n, _ in CASES])
def test_setting_that_acts_without_folds_acts_with_them(policy, name, options):
    grower = POLICIES[policy]
    plain = predictions(grower)
    folded = predictions(dict(grower, fold_ordered=2))
    assert not np.array_equal(plain, folded)  # the folds act
    assert not np.array_equal(predictions(dict(grower, **options)), plain)
    assert not np.array_equal(predictions(dict(grower, fold_ordered=2, **options)), folded)
