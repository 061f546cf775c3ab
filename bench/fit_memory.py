"""Peak memory and binning time of one fit in a fresh process, on compare.py's synthetic data.

Prints, for the module on PYTHONPATH: the seconds `VarnoltDataset` takes to bin the training matrix
(binning alone), or for a fit: the resident memory before the fit, the process's peak (VmHWM), the
peak over the resident memory before the fit, and what the process still holds after `fit` returns
(the model's share). Pin the process (taskset -c N, or -c 0,1 for two threads) for fewer threads.

--missing lays missing cells over the data: "COLS:FRACTION" makes that fraction of the cells of the
first COLS columns NaN (drawn per column with a fixed seed), "none" fills the one column compare.py
leaves with missing cells, and the default keeps compare.py's data as it is (column 5 at 2%).
--lib fits a peer instead (compare.py's settings, depth 6, 255 bins), each in a process of its own.
Not run by CI.

    PYTHONPATH=build/test taskset -c 3 python3 bench/fit_memory.py fit --rows 1000000
    PYTHONPATH=build/test taskset -c 0,1 python3 bench/fit_memory.py fit --missing 50:0.1 --rounds 30
    taskset -c 0,1 python3 bench/fit_memory.py fit --missing 50:0.1 --rounds 30 --lib sklearn_hgb
    PYTHONPATH=build/test taskset -c 3 python3 bench/fit_memory.py bin --rows 1000000
"""
import argparse
import importlib
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (its data generator, so the figures match compare.py's runs)


def status_mb(field):
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError(f"/proc/self/status has no {field}")


def reset_peak():
    """Starts the high-water mark afresh (Linux: writing 5 to clear_refs), so that the peak is the
    fit's own and not the data preparation's (a copy of X beside the generated matrix)."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
            f.write("5")
        return True
    except OSError:
        return False


def lay_missing(x, spec):
    """Missing cells by --missing (see the module text); x is changed in place."""
    if spec is None:
        return
    if spec == "none":
        np.nan_to_num(x, copy=False, nan=0.0)
        return
    cols, fraction = spec.split(":")
    rng = np.random.default_rng(7)
    for c in range(int(cols)):
        x[rng.random(x.shape[0]) < float(fraction), c] = np.nan


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["fit", "bin"])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--task", default="binary")
    parser.add_argument("--missing", default=None, help='"COLS:FRACTION", "none" or absent')
    parser.add_argument("--lib", default="varnolt", choices=compare.LIBS)
    args = parser.parse_args()

    xt, yt, _, _ = compare.synthetic(args.task, args.rows)
    xt = xt.copy()  # a contiguous array of its own, as a caller would pass
    yt = yt.copy()
    lay_missing(xt, args.missing)
    importlib.import_module(compare.MODULES[args.lib])  # not counted in the fit's peak
    load = os.getloadavg()[0]
    if args.what == "bin":
        import varnolt  # noqa: PLC0415
        start, wall = time.process_time(), time.perf_counter()
        varnolt.VarnoltDataset(xt, yt, num_bins=255)
        print(f"bin cpu_s={time.process_time() - start:.3f} "
              f"wall_s={time.perf_counter() - wall:.3f} load={load:.1f}")
        return
    reset = reset_peak()
    before = status_mb("VmRSS")
    start, wall = time.process_time(), time.perf_counter()
    model = compare.fit_model(args.lib, xt, yt, args.task, len(os.sched_getaffinity(0)),
                              args.rounds, 0.1)
    cpu, wall = time.process_time() - start, time.perf_counter() - wall
    after = status_mb("VmRSS")
    peak = status_mb("VmHWM")
    print(f"fit lib={args.lib} missing={args.missing} cpu_s={cpu:.2f} wall_s={wall:.2f} "
          f"rss_before_mb={before:.0f} peak_mb={peak:.0f} peak_over_start_mb={peak - before:.0f} "
          f"held_after_fit_mb={after - before:.0f} load={load:.1f}"
          + ("" if reset else " (peak includes the data preparation)"))


if __name__ == "__main__":
    main()
