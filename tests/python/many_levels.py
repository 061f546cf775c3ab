"""Rows with three numeric columns (two with missing values) and three categorical columns of 60,
120 and 9 levels (integer codes), the label driven by both kinds: data on which several option
mixes once learned nothing or ran away."""

import numpy as np

CAT_FEATURES = [False, False, False, True, True, True]


def many_level_data(task, n, seed, unseen=0.0, count_offset=0.0):
    """(x, y) for `task`: "regression" the noisy signal, "binary" that signal above its median
    (balanced classes), "rank" a Bernoulli draw of its sigmoid, "poisson" counts of log-mean signal
    + `count_offset` (at most 25). A share `unseen` of the rows takes levels of the first two
    categorical columns that no other draw has (a training set has none)."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n), rng.normal(size=n), rng.uniform(-2, 2, n),
                         rng.integers(0, 60, n), rng.integers(0, 120, n),
                         rng.integers(0, 9, n)]).astype(np.float64)
    x[rng.random(n) < 0.05, 1] = np.nan
    x[rng.random(n) < 0.03, 2] = np.nan
    effects = np.random.default_rng(1234)  # the same level effects in every draw
    e60, e120 = effects.normal(size=60), 0.8 * effects.normal(size=120)
    e9 = np.linspace(-0.8, 0.8, 9)
    f = (0.6 * x[:, 0] - 0.4 * (np.nan_to_num(x[:, 1]) > 0.3) + 0.3 * np.nan_to_num(x[:, 2])
         + e60[x[:, 3].astype(int)] + e120[x[:, 4].astype(int)] + e9[x[:, 5].astype(int)])
    if unseen > 0.0:
        for column, levels in ((3, 60), (4, 120)):
            rows = rng.random(n) < unseen
            x[rows, column] = levels + rng.integers(0, 20, rows.sum())
    noisy = f + 0.4 * rng.normal(size=n)
    if task == "binary":
        return x, (noisy > np.median(noisy)).astype(np.float64)
    if task == "rank":
        return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-noisy))).astype(np.float64)
    if task == "poisson":
        mean = np.exp(np.clip(noisy + count_offset, -5.0, 3.3))
        return x, np.minimum(rng.poisson(mean), 25).astype(np.float64)
    return x, noisy
