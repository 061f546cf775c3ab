"""What a tiny fit costs (2 rounds on 300 rows x 10 columns, one processor) on several builds: each
build's module runs in a fresh process pinned to one processor, which times `--fits` fits one
after the other and reports the median of their processor times (which a loaded machine's waits
leave out); the builds take turns `--runs` times, so a shared machine's load drifts over them
alike, and the summary gives the median of the runs' medians and its ratio to the first build's.
Never run by CI.

    python bench/tiny_fit_cost.py <build before> build/test
"""
import argparse
import os
import statistics
import subprocess
import sys

_RUN = """
import os, statistics, sys, time
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import numpy as np, varnolt
rng = np.random.default_rng(0)
x = rng.normal(size=(300, 10))
y = x[:, 0] - 0.5 * x[:, 1] + 0.1 * rng.normal(size=300)
times = []
for _ in range(int(sys.argv[1])):
    m = varnolt.VarnoltModel()
    start = time.process_time()
    m.fit(x, y, 2)
    times.append(time.process_time() - start)
print(statistics.median(times))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="directories holding a built varnolt module")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--fits", type=int, default=300)
    args = parser.parse_args()
    medians = [[] for _ in args.builds]
    for _ in range(args.runs):
        for i, build in enumerate(args.builds):
            env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
            out = subprocess.run([sys.executable, "-c", _RUN, str(args.fits)], env=env,
                                 check=True, capture_output=True, text=True)
            medians[i].append(float(out.stdout))
    first = statistics.median(medians[0])
    for build, runs_of in zip(args.builds, medians):
        m = statistics.median(runs_of)
        runs = " ".join(f"{v * 1e6:.0f}" for v in runs_of)
        print(f"{build}: {m * 1e6:.0f} us a fit (runs: {runs}), {m / first:.3f}x the first")


if __name__ == "__main__":
    main()
