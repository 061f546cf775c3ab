"""Training time of the random-threshold, oblique and lookup split searches against the plain fit.

200K rows x 50 features (regression, one 12-level categorical column), depth 6, 100 rounds, all
threads; each setting runs in a fresh subprocess, twice, and the faster run counts. Prints one line
per setting with its time and its ratio to "plain". Targets: oblique within 1.5x, extra trees
within 2x; the look-ahead with lookup leaves is reported. Never run by CI.

    python bench/split_search_bench.py
    python bench/split_search_bench.py --rows 50000 --rounds 30 --settings plain oblique
"""
import argparse
import subprocess
import sys

CAT = [i == 49 for i in range(50)]
SETTINGS = {
    "plain": dict(cat_features=CAT),
    "oblique": dict(sparse_oblique_splits=True, cat_features=CAT),
    "extra_trees": dict(extra_trees=True, cat_features=CAT),
    "lookahead_lookups": dict(lookahead_alpha=1.0, cat_lookup_smooth=5.0, cat_features=CAT),
}

RUN = """
import sys, time
import numpy as np, varnolt
rows, rounds, settings = int(sys.argv[1]), int(sys.argv[2]), eval(sys.argv[3])
rng = np.random.default_rng(0)
x = rng.standard_normal((rows, 50))
x[:, 49] = rng.integers(0, 12, size=rows)
y = 1.5 * (x[:, 0] > 0.3) + x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.5 * x[:, 4]
y = y + 0.4 * (x[:, 49] % 3) + 0.3 * rng.standard_normal(rows)
m = varnolt.VarnoltModel(learning_rate=0.1, seed=1, max_depth=6, **settings)
start = time.perf_counter()
m.fit(x, y, rounds)
print(time.perf_counter() - start)
"""


def time_setting(name, rows, rounds):
    best = float("inf")
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", RUN, str(rows), str(rounds),
                              repr(SETTINGS[name])], check=True, capture_output=True, text=True)
        best = min(best, float(out.stdout.strip()))
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--settings", nargs="+", default=list(SETTINGS))
    args = parser.parse_args()
    names = ["plain"] + [s for s in args.settings if s != "plain"]
    base = None
    for name in names:
        seconds = time_setting(name, args.rows, args.rounds)
        base = base or seconds
        print(f"{name:18s} {seconds:8.2f} s   {seconds / base:5.2f} x plain", flush=True)


if __name__ == "__main__":
    main()
