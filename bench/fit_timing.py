"""Training time of named settings, each fitted in a fresh subprocess, twice (the faster run
counts), printed with its ratio to the first setting. Shared by the *_bench.py scripts here."""
import argparse
import subprocess
import sys

_RUN = """
import os, sys, time
if sys.argv[4] == "1":
    os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
import numpy as np, varnolt
rows, rounds, options = int(sys.argv[1]), int(sys.argv[2]), eval(sys.argv[3])
rng = np.random.default_rng(0)
{data}
m = varnolt.VarnoltModel(**options)
start = time.perf_counter()
m.fit(x, y, rounds)
print(time.perf_counter() - start)
"""


def best_fit_seconds(data, options, rows, rounds, one_cpu=False):
    """The faster of two fits with `options`; `data` is code that builds x and y from `rows` and
    the seeded `rng`. one_cpu: the fitting process is pinned to one processor (one thread)."""
    script = _RUN.format(data=data)
    best = float("inf")
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", script, str(rows), str(rounds), repr(options),
                              "1" if one_cpu else "0"],
                             check=True, capture_output=True, text=True)
        best = min(best, float(out.stdout.strip()))
    return best


def compare(doc, settings, data, fixed, flag="--settings"):
    """A bench's command line: times the chosen `settings` (each on top of `fixed`), the first
    entry of `settings` always and first, as the base of the ratios."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument(flag, nargs="+", default=list(settings), dest="names")
    parser.add_argument("--one-cpu", action="store_true",
                        help="pin each fit to one processor (one thread)")
    args = parser.parse_args()
    base_name = next(iter(settings))
    names = [base_name] + [n for n in args.names if n != base_name]
    width = max(map(len, settings)) + 1
    base = None
    for name in names:
        seconds = best_fit_seconds(data, dict(fixed, **settings[name]), args.rows, args.rounds,
                                   args.one_cpu)
        base = base or seconds
        print(f"{name:{width}s} {seconds:8.2f} s   {seconds / base:5.2f} x {base_name}", flush=True)
