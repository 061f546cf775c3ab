"""Training time of the random-threshold, oblique and lookup split searches against the plain fit.

200K rows x 50 features (regression, one 12-level categorical column), depth 6, 100 rounds, all
threads; each setting runs in a fresh subprocess, twice, and the faster run counts. Prints one line
per setting with its time and its ratio to "plain". Targets: oblique within 1.5x, extra trees
within 2x; the look-ahead with lookup leaves is reported. Never run by CI.

    python bench/split_search_bench.py
    python bench/split_search_bench.py --rows 50000 --rounds 30 --settings plain oblique
    python bench/split_search_bench.py --one-cpu     # each fit on one processor
"""
from fit_timing import compare

CAT = [i == 49 for i in range(50)]
SETTINGS = {
    "plain": dict(cat_features=CAT),
    "oblique": dict(sparse_oblique_splits=True, cat_features=CAT),
    "extra_trees": dict(extra_trees=True, cat_features=CAT),
    "lookahead_lookups": dict(lookahead_alpha=1.0, cat_lookup_smooth=5.0, cat_features=CAT),
}

DATA = """
x = rng.standard_normal((rows, 50))
x[:, 49] = rng.integers(0, 12, size=rows)
y = 1.5 * (x[:, 0] > 0.3) + x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.5 * x[:, 4]
y = y + 0.4 * (x[:, 49] % 3) + 0.3 * rng.standard_normal(rows)
"""


if __name__ == "__main__":
    compare(__doc__, SETTINGS, DATA, dict(learning_rate=0.1, seed=1, max_depth=6))
