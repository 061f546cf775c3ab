"""Peak memory and binning time of one fit in a fresh process, on compare.py's synthetic data.

Prints, for the module on PYTHONPATH: the seconds `VarnoltDataset` takes to bin the training matrix
(binning alone), or for a fit: the resident memory before the fit, the process's peak (VmHWM), and
what the process still holds after `fit` returns (the model's share). Pin the process to one
processor (taskset -c N) for one-thread figures. Not run by CI.

    PYTHONPATH=build/test taskset -c 3 python3 bench/fit_memory.py fit --rows 1000000
    PYTHONPATH=build/test taskset -c 3 python3 bench/fit_memory.py bin --rows 1000000
"""
import argparse
import os
import sys
import time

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


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["fit", "bin"])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--task", default="binary")
    args = parser.parse_args()
    import varnolt  # noqa: PLC0415

    xt, yt, _, _ = compare.synthetic(args.task, args.rows)
    xt = xt.copy()  # a contiguous array of its own, as a caller would pass
    yt = yt.copy()
    load = os.getloadavg()[0]
    if args.what == "bin":
        start = time.process_time()
        varnolt.VarnoltDataset(xt, yt, num_bins=255)
        print(f"bin cpu_s={time.process_time() - start:.3f} load={load:.1f}")
        return
    reset = reset_peak()
    before = status_mb("VmRSS")
    model = varnolt.VarnoltModel(task=args.task, max_depth=compare.DEPTH, learning_rate=0.1,
                                 num_bins=255, lambda_reg=1.0, min_child_weight=1.0, seed=0)
    start = time.process_time()
    model.fit(xt, yt, args.rounds)
    cpu = time.process_time() - start
    after = status_mb("VmRSS")
    print(f"fit cpu_s={cpu:.2f} rss_before_mb={before:.0f} peak_mb={status_mb('VmHWM'):.0f} "
          f"held_after_fit_mb={after - before:.0f} load={load:.1f}"
          + ("" if reset else " (peak includes the data preparation)"))


if __name__ == "__main__":
    main()
