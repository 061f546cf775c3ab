"""Training time of the leaf models against the plain fit.

200K rows x 50 features (regression; the last column categorical with 20 levels), depth 6,
100 rounds, all threads; each setting runs in a fresh subprocess, twice, and the faster run
counts. Prints one line per setting with its time and its ratio to "plain". Never run by CI.

    python bench/leaf_models_bench.py
    python bench/leaf_models_bench.py --rows 50000 --rounds 30 --settings plain mad_clip
"""
from fit_timing import compare

SETTINGS = {
    "plain": dict(),
    "mad_clip": dict(leaf_mad_clip=2.0),
    "median": dict(leaf_median=True),
    "honest": dict(honest=True),
    "experts": dict(expert_leaf_admission=True),
    "adaptive_lookups": dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0),
}

DATA = """
x = rng.standard_normal((rows, 50))
x[:, 49] = rng.integers(0, 20, size=rows)
effect = rng.standard_normal(20)
y = 1.5 * (x[:, 0] > 0.3) + x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + effect[x[:, 49].astype(int)]
y = y + 0.3 * rng.standard_normal(rows)
"""


if __name__ == "__main__":
    compare(__doc__, SETTINGS, DATA,
            dict(learning_rate=0.1, seed=1, max_depth=6, cat_features=[False] * 49 + [True]))
