"""Cost of an evaluation set under tree dropout, against the same fit without one.

50K training rows and 50K evaluation rows x 20 features (regression), depth 6, `dart_rate` 0.1,
300 and 600 rounds, all threads, no early stop. A dropped tree's share of the evaluation margins
moves to its new weight at every put-back: if that cost grew with the rounds, the ratio of the fit
with an evaluation set to the fit without one would grow with them too. Plain boosting is listed
for reference. Every configuration runs in fresh subprocesses (the best of --repeat runs). Never run
by CI.

    python bench/dart_eval_bench.py
    python bench/dart_eval_bench.py --rows 20000 --rounds 100 200
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
from varnolt import VarnoltModel
rows, rounds, options, with_eval = (int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3]),
                                    sys.argv[4] == "1")
rng = np.random.default_rng(0)
x = rng.normal(size=(2 * rows, 20))
y = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=2 * rows)
model = VarnoltModel(task="regression", max_depth=6, learning_rate=0.1, seed=1, **options)
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
eval_args = {"eval_x": x[rows:], "eval_y": y[rows:]} if with_eval else {}
t0, c0 = time.perf_counter(), cpu()
model.fit(x[:rows], y[:rows], rounds, **eval_args)
seconds, cpu_seconds = time.perf_counter() - t0, cpu() - c0
print(json.dumps({"seconds": seconds, "cpu": cpu_seconds}))
"""

CONFIGS = {"plain": {}, "dart_rate=0.1": {"dart_rate": 0.1}}


def run(rows, rounds, options, with_eval):
    out = subprocess.run([sys.executable, "-c", CHILD, str(rows), str(rounds),
                          json.dumps(options), "1" if with_eval else "0"],
                         check=True, capture_output=True, text=True, env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, nargs="+", default=[300, 600])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    keys = [(name, rounds, with_eval) for rounds in args.rounds for name in CONFIGS
            for with_eval in (False, True)]
    best = {key: {"seconds": float("inf"), "cpu": float("inf")} for key in keys}
    for _ in range(args.repeat):  # interleaved, so that a busy spell hits every configuration
        for key in keys:
            name, rounds, with_eval = key
            r = run(args.rows, rounds, CONFIGS[name], with_eval)
            best[key]["seconds"] = min(best[key]["seconds"], r["seconds"])
            best[key]["cpu"] = min(best[key]["cpu"], r["cpu"])
    print(f"{args.rows} training rows, {args.rows} evaluation rows x 20 features, depth 6, all "
          f"threads (best of {args.repeat}; CPU seconds are steadier on a shared machine)")
    print(f"{'configuration':16s} {'rounds':>6s} {'no eval s':>9s} {'eval s':>8s} {'ratio':>6s} "
          f"{'no eval CPU':>11s} {'eval CPU':>9s} {'ratio':>6s}")
    for rounds in args.rounds:
        for name in CONFIGS:
            without, with_ = best[(name, rounds, False)], best[(name, rounds, True)]
            print(f"{name:16s} {rounds:6d} {without['seconds']:9.2f} {with_['seconds']:8.2f} "
                  f"{with_['seconds'] / without['seconds']:6.2f} {without['cpu']:11.2f} "
                  f"{with_['cpu']:9.2f} {with_['cpu'] / without['cpu']:6.2f}")


if __name__ == "__main__":
    main()
