"""Training time of named settings, each fitted in a fresh subprocess, twice (the faster run
counts), printed with its ratio to the first setting, and the processor seconds (user + system,
all threads) that run burned. The settings take turns (all once, then all again), so a shared
machine's load drifts over every setting alike. Shared by the *_bench.py scripts here."""
import argparse
import subprocess
import sys

_RUN = """
import os, resource, sys, time
if sys.argv[4] == "1":
    os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
import numpy as np, varnolt
rows, rounds, options = int(sys.argv[1]), int(sys.argv[2]), eval(sys.argv[3])
rng = np.random.default_rng(0)
{data}
m = varnolt.VarnoltModel(**options)
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
cpu0, start = cpu(), time.perf_counter()
m.fit(x, y, rounds)
print(time.perf_counter() - start, cpu() - cpu0)
"""


def fit_seconds(data, options, rows, rounds, one_cpu=False):
    """(wall, processor) seconds of one fit with `options`; `data` is code that builds x and y
    from `rows` and the seeded `rng`. one_cpu: the fitting process is pinned to one processor (one
    thread)."""
    script = _RUN.format(data=data)
    out = subprocess.run([sys.executable, "-c", script, str(rows), str(rounds), repr(options),
                          "1" if one_cpu else "0"],
                         check=True, capture_output=True, text=True)
    wall, cpu = out.stdout.split()
    return float(wall), float(cpu)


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
    best = {}
    for _ in range(2):
        for name in names:
            run = fit_seconds(data, dict(fixed, **settings[name]), args.rows, args.rounds,
                              args.one_cpu)
            if name not in best or run[0] < best[name][0]:
                best[name] = run
    base_wall, base_cpu = best[base_name]
    for name in names:
        wall, cpu = best[name]
        print(f"{name:{width}s} {wall:8.2f} s  {wall / base_wall:5.2f} x {base_name}   "
              f"cpu {cpu:8.2f} s  {cpu / base_cpu:5.2f} x", flush=True)
