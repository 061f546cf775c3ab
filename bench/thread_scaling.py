"""Fit time on one processor against all of them: the speedup of the eight-thread fit.

compare.py's synthetic data (50 features, 2% missing in one), depth 6, 255 bins, 100 rounds by
default. Each fit runs in a fresh subprocess whose processor set is one processor or all of them
(varnolt sizes its pool from that set); the two kinds alternate so that a change in the machine's
load hits both, and the summary takes medians. Beside each run it prints the load average and the
share of the run its threads spent waiting for a processor (from /proc/self/task/*/schedstat): a
large share means the machine was too busy for the eight-thread figure to mean much, while the
one-thread figure stays usable. Never run by CI.

    python bench/thread_scaling.py
    python bench/thread_scaling.py --rows 1000000 --task regression --repeat 5
"""
import argparse
import os
import statistics
import subprocess
import sys

_RUN = """
import os, sys, time
import numpy as np, varnolt
rows, rounds, task, cpus = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
os.sched_setaffinity(0, [int(c) for c in cpus.split(",")])
rng = np.random.default_rng(0)
x = rng.standard_normal((rows, 50))
x[rng.random(rows) < 0.02, 5] = np.nan
f = (1.5 * (x[:, 0] > 0.3) + x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.5 * x[:, 4]
     - 0.8 * (np.nan_to_num(x[:, 5]) < -0.5) + 0.3 * x[:, 6:12].sum(axis=1))
if task == "binary":
    y = (rng.random(rows) < 1 / (1 + np.exp(-(f - f.mean())))).astype(np.float64)
else:
    y = f + 0.5 * rng.standard_normal(rows)
m = varnolt.VarnoltModel(task=task, max_depth=6, learning_rate=0.1, num_bins=255, lambda_reg=1.0,
                         min_child_weight=1.0, seed=0)
def sched():
    run = wait = 0
    for t in os.listdir("/proc/self/task"):
        a, b, _ = open(f"/proc/self/task/{t}/schedstat").read().split()
        run, wait = run + int(a), wait + int(b)
    return run, wait
run0, wait0 = sched()
start = time.perf_counter()
m.fit(x, y, rounds)
fit = time.perf_counter() - start
run1, wait1 = sched()
on, off = run1 - run0, wait1 - wait0
print(fit, off / max(on + off, 1))
"""


def one_fit(rows, rounds, task, cpus):
    out = subprocess.run([sys.executable, "-c", _RUN, str(rows), str(rounds), task,
                          ",".join(str(c) for c in cpus)],
                         check=True, capture_output=True, text=True)
    fit, waiting = (float(v) for v in out.stdout.split())
    return fit, waiting


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--task", default="binary", choices=["binary", "regression"])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--one-cpu", type=int, default=None,
                        help="processor of the one-thread runs (default: the last one allowed; "
                             "pick another when its waiting share is high)")
    args = parser.parse_args()
    every = sorted(os.sched_getaffinity(0))
    one = every[-1] if args.one_cpu is None else args.one_cpu
    kinds = {1: [one], len(every): every}
    times = {k: [] for k in kinds}
    for run in range(args.repeat):
        for k, cpus in kinds.items():
            load = os.getloadavg()[0]
            fit, waiting = one_fit(args.rows, args.rounds, args.task, cpus)
            times[k].append(fit)
            print(f"run {run + 1}: {k} thread(s) fit {fit:.3f} s   load {load:.1f}   "
                  f"waiting for a processor {100 * waiting:.0f}% of thread time")
    med = {k: statistics.median(v) for k, v in times.items()}
    for k, m in med.items():
        print(f"median fit, {k} thread(s): {m:.3f} s")
    n = len(every)
    print(f"speedup on {n} threads: {med[1] / med[n]:.2f}x")


if __name__ == "__main__":
    main()
