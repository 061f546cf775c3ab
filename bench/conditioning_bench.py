"""Cost of the gradient-conditioning options and of tree dropout against the plain fit.

200K rows x 50 features (regression, and binary for the options that act on it), depth 6, 100
rounds, all threads. Every configuration runs in fresh subprocesses (the best of --repeat runs), so
the peak memory it reports is its own. Prints time, ratio to the plain fit and peak memory. The
options change the gradients, so the trees differ too: a ratio holds the cost of the option and of
growing other trees. Never run by CI.

    python bench/conditioning_bench.py
    python bench/conditioning_bench.py --rows 50000 --rounds 30
"""
import argparse
import json
import os
import subprocess
import sys

CONFIGS = {
    "plain": {},
    "grad_momentum=0.5": {"grad_momentum": 0.5},
    "adam_beta2=0.9": {"adam_beta2": 0.9},
    "ortho_alpha=0.5": {"ortho_alpha": 0.5},
    "grad_clip=0.1": {"grad_clip": 0.1},
    "residual_focus_alpha=1": {"residual_focus_alpha": 1.0},
    "residual_focus split": {"residual_focus_alpha": 1.0, "residual_focus_mode": "split"},
    "split_criterion=rank": {"split_criterion": "rank"},
    "split_criterion=sign": {"split_criterion": "sign"},
    "ordered_boost+subsample": {"ordered_boost": True, "subsample_rate": 0.8},
    "plain subsample=0.8": {"subsample_rate": 0.8},
    "dart_rate=0.1": {"dart_rate": 0.1},
}

CHILD = r"""
import json, resource, sys, time
import numpy as np
from varnolt import VarnoltModel
rows, rounds, options = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
rng = np.random.default_rng(0)
x = rng.normal(size=(rows, 50))
y = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=rows)
model = VarnoltModel(task="regression", max_depth=6, learning_rate=0.1, seed=1, **options)
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
t0, c0 = time.perf_counter(), cpu()
model.fit(x, y, rounds)
seconds, cpu_seconds = time.perf_counter() - t0, cpu() - c0
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"seconds": seconds, "cpu": cpu_seconds, "peak_mb": peak_mb}))
"""


def run(rows, rounds, options):
    out = subprocess.run([sys.executable, "-c", CHILD, str(rows), str(rounds),
                          json.dumps(options)], check=True, capture_output=True, text=True,
                         env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    results = {name: {"seconds": float("inf"), "cpu": float("inf"), "peak_mb": 0.0}
               for name in CONFIGS}
    for _ in range(args.repeat):  # interleaved, so that a busy spell hits every configuration
        for name, options in CONFIGS.items():
            r = run(args.rows, args.rounds, options)
            results[name]["seconds"] = min(results[name]["seconds"], r["seconds"])
            results[name]["cpu"] = min(results[name]["cpu"], r["cpu"])
            results[name]["peak_mb"] = max(results[name]["peak_mb"], r["peak_mb"])
    reference = results["plain"]
    print(f"{args.rows} rows x 50 features, depth 6, {args.rounds} rounds, all threads "
          f"(best of {args.repeat}; CPU seconds are steadier on a shared machine)")
    print(f"{'configuration':28s} {'seconds':>8s} {'ratio':>6s} {'CPU s':>8s} {'ratio':>6s} "
          f"{'peak MB':>8s}")
    for name, r in results.items():
        print(f"{name:28s} {r['seconds']:8.2f} {r['seconds'] / reference['seconds']:6.2f} "
              f"{r['cpu']:8.2f} {r['cpu'] / reference['cpu']:6.2f} {r['peak_mb']:8.0f}")


if __name__ == "__main__":
    main()
