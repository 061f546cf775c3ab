"""Training time of the option mixes whose cost grows with their own arithmetic: the multiclass
multi-output trees (with coupled leaves, then with ordered boosting on top) and the binary ranking
mix (with and without the backfit between rounds). Each fit runs in a fresh subprocess, the
settings take turns, and the median of --repeats runs is printed with its ratio to the first
setting of its group, as well as the SHA-256 of the predictions and of the saved model file (a
speed change must leave both as they were; compare them across builds and --cpus).

    PYTHONPATH=build/test python3 bench/option_mix_cost.py [--cpus 4] [--repeats 3] [--only NAME..]

Never run by CI."""
import argparse
import json
import statistics
import subprocess
import sys

_RUN = """
import hashlib, json, os, sys, tempfile, time
os.environ["OPENBLAS_NUM_THREADS"] = "1"  # numpy's own threads would spin beside the fit
cpus = int(sys.argv[5])
if cpus > 0:
    # The highest processors: tests elsewhere pin their one-processor fits to processor 0.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[-cpus:])
import numpy as np, varnolt
task, rows, rounds, options = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
rng = np.random.default_rng(0)
x = rng.standard_normal((rows, 7))
f = 1.2 * (x[:, 0] > 0.2) + x[:, 1] * x[:, 2] + 0.6 * np.sin(2 * x[:, 3]) + 0.4 * x[:, 4]
if task == "multiclass":
    y = np.digitize(f + 0.3 * rng.standard_normal(rows), [-0.5, 0.7]).astype(np.float64)
else:
    y = (rng.random(rows) < 1 / (1 + np.exp(-f))).astype(np.float64)
m = varnolt.VarnoltModel(task=task, **options)
start = time.perf_counter()
m.fit(x, y, rounds)
wall = time.perf_counter() - start
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "m.json")
    m.save_model(path)
    with open(path, "rb") as fh:
        saved = hashlib.sha256(fh.read()).hexdigest()
pred = hashlib.sha256(np.ascontiguousarray(m.predict(x)).tobytes()).hexdigest()
print(json.dumps([wall, pred, saved]))
"""

# name: (group, task, rows, rounds, options); the first entry of a group is its base.
MIXES = {
    "mc-plain": ("multiclass", "multiclass", 1500, 200, {}),
    "mc-multi-output": ("multiclass", "multiclass", 1500, 200, {"multi_output_tree": True}),
    "mc-coupled": ("multiclass", "multiclass", 1500, 200,
                   {"multi_output_tree": True, "multiclass_coupled_leaves": True}),
    "mc-coupled-ordered": ("multiclass", "multiclass", 1500, 200,
                           {"multi_output_tree": True, "multiclass_coupled_leaves": True,
                            "ordered_boost": True}),
    "mc-oblivious-multi-output": ("oblivious", "multiclass", 1500, 200,
                                  {"multi_output_tree": True, "grow_policy": "oblivious"}),
    "mc-oblivious-coupled": ("oblivious", "multiclass", 1500, 200,
                             {"multi_output_tree": True, "grow_policy": "oblivious",
                              "multiclass_coupled_leaves": True}),
    "bin-plain": ("binary", "binary", 2700, 200, {}),
    "bin-rank": ("binary", "binary", 2700, 200, {"rank_mix_alpha": 0.7}),
    "bin-rank-backfit": ("binary", "binary", 2700, 200,
                         {"rank_mix_alpha": 0.7, "refine_every": 5}),
}


def run_once(name, cpus):
    _, task, rows, rounds, options = MIXES[name]
    out = subprocess.run([sys.executable, "-c", _RUN, task, str(rows), str(rounds),
                          json.dumps(options), str(cpus)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpus", type=int, default=0,
                        help="pin each fit to this many processors (0: all it may use)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", nargs="+", default=list(MIXES), choices=list(MIXES))
    args = parser.parse_args()
    walls = {name: [] for name in args.only}
    hashes = {}
    for _ in range(args.repeats):
        for name in args.only:
            wall, pred, saved = run_once(name, args.cpus)
            walls[name].append(wall)
            if hashes.setdefault(name, (pred, saved)) != (pred, saved):
                sys.exit(f"{name}: two runs of one build gave different results")
    base = {}
    for name in args.only:
        group = MIXES[name][0]
        median = statistics.median(walls[name])
        base.setdefault(group, median)
        pred, saved = hashes[name]
        print(f"{name:20s} {median:8.2f} s  {median / base[group]:6.2f} x  "
              f"runs {' '.join(f'{w:.2f}' for w in walls[name])}  "
              f"predict {pred[:16]}  file {saved[:16]}", flush=True)


if __name__ == "__main__":
    main()
