"""Fit time of fold-ordered boosting on one processor: against the same fit without folds, and
against CatBoost's ordered boosting at matched settings.

    PYTHONPATH=build/test python3 bench/fold_ordered_timing.py [--repeats 3] [--cpu N] [part ...]

Parts: "folds" (50,000 x 10, depth 6, 100 rounds: `fold_ordered` 0, 2, 4 and 8, each time and
its ratio to the fit without folds) and "catboost" (regression on 20 columns, depth 6, learning
rate 0.1, 255 bins, 200 rounds, at 20,000, 100,000 and 300,000 rows: varnolt with F = 2 and 4
against `boosting_type='Ordered'`, with the held-out RMSE of each). Every fit runs in a fresh
process pinned to one processor; the settings of a part take turns (all once, then all again),
so that a shared machine's load drifts over every setting alike: the medians of the times and
of each turn's ratio to the part's yardstick are printed.
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np

_RUN = r"""
import json, os, sys, time
os.sched_setaffinity(0, {int(sys.argv[2])})
import numpy as np
job = json.loads(sys.argv[1])
rng = np.random.default_rng(job["seed"])
n, cols = job["rows"] + 20000, job["cols"]
x = rng.normal(size=(n, cols))
y = np.sin(x[:, 0]) + 0.5 * x[:, 1] * x[:, 2] + 0.3 * x[:, 3] + 0.3 * rng.normal(size=n)
xt, yt, xh, yh = x[:job["rows"]], y[:job["rows"]], x[job["rows"]:], y[job["rows"]:]
if job["lib"] == "catboost":
    import catboost
    m = catboost.CatBoostRegressor(iterations=job["rounds"], depth=6, learning_rate=0.1,
                                   l2_leaf_reg=1.0, border_count=255, thread_count=1,
                                   boosting_type="Ordered", random_seed=0, verbose=False,
                                   allow_writing_files=False)
    start = time.perf_counter()
    m.fit(xt, yt)
else:
    import varnolt
    m = varnolt.VarnoltModel(task="regression", max_depth=6, learning_rate=0.1, num_bins=255,
                             lambda_reg=1.0, seed=0, fold_ordered=job["folds"])
    start = time.perf_counter()
    m.fit(xt, yt, job["rounds"])
seconds = time.perf_counter() - start
rmse = float(np.sqrt(np.mean((np.asarray(m.predict(xh)) - yh) ** 2)))
print(json.dumps({"seconds": seconds, "rmse": rmse}))
"""


def fit(job, cpu):
    out = subprocess.run([sys.executable, "-c", _RUN, json.dumps(job), str(cpu)], check=True,
                         capture_output=True, text=True, env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def timed(jobs, repeats, cpu, base):
    """Per job name: the median of its seconds, the median of its ratio to job `base` of the same
    turn (paired: a shared machine's drift cancels), and its median RMSE, over `repeats` turns."""
    runs = {name: [] for name in jobs}
    for _ in range(repeats):
        for name, job in jobs.items():
            runs[name].append(fit(job, cpu))
    out = {}
    for name, rs in runs.items():
        seconds = [r["seconds"] for r in rs]
        ratios = [a / b["seconds"] for a, b in zip(seconds, runs[base])]
        out[name] = (float(np.median(seconds)), float(np.median(ratios)),
                     float(np.median([r["rmse"] for r in rs])))
    return out


def folds_part(repeats, cpu):
    jobs = {f"F={f}": dict(lib="varnolt", folds=f, rows=50000, cols=10, rounds=100, seed=0)
            for f in (0, 2, 4, 8)}
    res = timed(jobs, repeats, cpu, "F=0")
    print("50,000 x 10, depth 6, 100 rounds, one processor (median fit seconds, median paired "
          "ratio):")
    for name, (seconds, ratio, _) in res.items():
        print(f"  {name:5s} {seconds:7.3f} s  {ratio:5.2f} x F=0", flush=True)


def catboost_part(repeats, cpu):
    print("Regression on 20 columns, depth 6, lr 0.1, 255 bins, 200 rounds, one processor "
          "(median fit seconds, median paired ratio, held-out RMSE):")
    for rows in (20000, 100000, 300000):
        common = dict(rows=rows, cols=20, rounds=200, seed=0)
        jobs = {"catboost Ordered": dict(common, lib="catboost"),
                "varnolt F=2": dict(common, lib="varnolt", folds=2),
                "varnolt F=4": dict(common, lib="varnolt", folds=4)}
        res = timed(jobs, repeats, cpu, "catboost Ordered")
        for name, (seconds, ratio, rmse) in res.items():
            print(f"  {rows:7d} rows  {name:16s} {seconds:8.2f} s  {ratio:5.2f} x CatBoost   "
                  f"RMSE {rmse:.4f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=min(os.sched_getaffinity(0)))
    parser.add_argument("parts", nargs="*", default=["folds", "catboost"])
    args = parser.parse_args()
    if "folds" in args.parts:
        folds_part(args.repeats, args.cpu)
    if "catboost" in args.parts:
        catboost_part(args.repeats, args.cpu)


if __name__ == "__main__":
    main()
