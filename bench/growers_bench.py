"""Training time of each growth policy against depth-wise trees of depth 6.

200K rows x 50 features (regression), 100 rounds, all threads; each policy runs in a fresh
subprocess, twice, and the faster run counts. Prints one line per policy with its time and its
ratio to "depthwise". Never run by CI.

    python bench/growers_bench.py
    python bench/growers_bench.py --rows 50000 --rounds 30 --policies depthwise oblivious
"""
import argparse
import subprocess
import sys
import time

SETTINGS = {
    "depthwise": dict(grow_policy="depthwise", max_depth=6),
    "leafwise": dict(grow_policy="leafwise", max_leaves=64, max_depth=6),
    "oblivious": dict(grow_policy="oblivious", max_depth=6),
}

RUN = """
import sys, time
import numpy as np, varnolt
rows, rounds, settings = int(sys.argv[1]), int(sys.argv[2]), eval(sys.argv[3])
rng = np.random.default_rng(0)
x = rng.standard_normal((rows, 50))
y = 1.5 * (x[:, 0] > 0.3) + x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.5 * x[:, 4]
y = y + 0.3 * rng.standard_normal(rows)
m = varnolt.VarnoltModel(learning_rate=0.1, seed=1, **settings)
start = time.perf_counter()
m.fit(x, y, rounds)
print(time.perf_counter() - start)
"""


def time_policy(policy, rows, rounds):
    best = float("inf")
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", RUN, str(rows), str(rounds),
                              repr(SETTINGS[policy])], check=True, capture_output=True, text=True)
        best = min(best, float(out.stdout.strip()))
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--policies", nargs="+", default=list(SETTINGS))
    args = parser.parse_args()
    policies = ["depthwise"] + [p for p in args.policies if p != "depthwise"]
    base = None
    for policy in policies:
        seconds = time_policy(policy, args.rows, args.rounds)
        base = base or seconds
        print(f"{policy:10s} {seconds:8.2f} s   {seconds / base:5.2f} x depthwise", flush=True)


if __name__ == "__main__":
    main()
