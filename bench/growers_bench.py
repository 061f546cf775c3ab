"""Training time of each growth policy against depth-wise trees of depth 6.

200K rows x 50 features (regression), 100 rounds, all threads; each policy runs in a fresh
subprocess, twice, and the faster run counts. Prints one line per policy with its time and its
ratio to "depthwise". Never run by CI.

    python bench/growers_bench.py
    python bench/growers_bench.py --rows 50000 --rounds 30 --policies depthwise oblivious
"""
from fit_timing import compare

SETTINGS = {
    "depthwise": dict(grow_policy="depthwise", max_depth=6),
    "leafwise": dict(grow_policy="leafwise", max_leaves=64, max_depth=6),
    "oblivious": dict(grow_policy="oblivious", max_depth=6),
}

DATA = """
x = rng.standard_normal((rows, 50))
y = 1.5 * (x[:, 0] > 0.3) + x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.5 * x[:, 4]
y = y + 0.3 * rng.standard_normal(rows)
"""


if __name__ == "__main__":
    compare(__doc__, SETTINGS, DATA, dict(learning_rate=0.1, seed=1), flag="--policies")
