"""Fits near the memory guard's limits, each in a process of its own under `ulimit -v` (and, with
--cgroup, in a version-1 memory group of its own below the process's, when one can be made): what
each ends in (trained, refused by name, MemoryError, killed), in how long, and its peak resident
memory. Never run by CI.

    python bench/guard_limits.py build/test [--cgroup]
"""
import argparse
import os
import subprocess
import sys
import time

_FIT = """
import resource, sys, time
import numpy as np
import varnolt
case = sys.argv[1]
rng = np.random.default_rng(0)
start = time.time()
try:
    if case == "serial_round":
        x = rng.normal(size=(100_000, 5)); y = x[:, 0] + 0.1 * rng.normal(size=100_000)
        m = varnolt.VarnoltModel(n_trees_per_round=2000, subsample_rate=0.5,
                                 bagging_temperature=1.0, max_depth=2)
        m.fit(x, y, 1)
        outcome = "trained %d trees" % m.n_trees()
    elif case == "rounds_to_come":
        x = rng.normal(size=(200, 5)); y = x[:, 0] + 0.1 * rng.normal(size=200)
        m = varnolt.VarnoltModel(n_trees_per_round=500_000)
        m.fit(x, y, 3)
        outcome = "trained %d trees" % m.n_trees()
    elif case == "checkpoints":
        x = rng.normal(size=(1000, 5)); y = x[:, 0]
        m = varnolt.VarnoltModel(max_depth=2)
        m.fit(x, y, 5)
        out = m.predict_checkpoints(x, [1, 2, 3, 4, 5] * 2_000_000)
        outcome = "answered %d values" % len(out)
    elif case == "classes":
        x = rng.normal(size=(400_000, 10)); y = np.arange(400_000) % 200 * 1.0
        m = varnolt.VarnoltModel(task="multiclass", max_depth=2)
        m.fit(x, y, 3)
        outcome = "trained %d trees" % m.n_trees()
    elif case == "plain":
        x = rng.normal(size=(200_000, 20)); y = x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=200_000)
        m = varnolt.VarnoltModel(max_depth=6)
        m.fit(x, y, 100)
        c = varnolt.VarnoltModel(task="multiclass", max_depth=4)
        c.fit(x, np.floor(np.abs(y)).clip(0, 9), 30)
        outcome = "trained %d + %d trees" % (m.n_trees(), c.n_trees())
except (ValueError, MemoryError) as e:
    outcome = type(e).__name__ + ": " + str(e)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
print("%.1f s, peak %.2f GB: %s" % (time.time() - start, peak, outcome))
"""

# (case, `ulimit -v` in KiB or None, memory group limit in bytes or None)
_CASES = [
    ("serial_round", 1572864, None),
    ("rounds_to_come", 8388608, None),
    ("checkpoints", None, None),
    ("classes", None, 2**30),
    ("plain", 1572864, None),
    # In a group whose limit page cache fills before the fit: the cache is room.
    ("plain", None, 3 * 2**29),
]


def _group(limit):
    """A memory group of its own below the process's (cgroup v1), or None."""
    with open("/proc/self/cgroup") as f:
        own = next((line.split(":", 2)[2].strip() for line in f
                    if line.split(":")[1].split(",").count("memory")), None)
    base = "/sys/fs/cgroup/memory"
    if own is None or not os.access(base + own, os.W_OK):
        return None
    path = "%s%s/guard_limits_%d" % (base, own, os.getpid())
    os.mkdir(path)
    with open(path + "/memory.limit_in_bytes", "w") as f:
        f.write(str(limit))
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--cgroup", action="store_true")
    parser.add_argument("--cases", nargs="*")
    parser.add_argument("--cache-file", help="a file read inside the group first, filling its "
                        "limit with page cache")
    args = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=os.path.abspath(args.build))
    for case, vlimit, glimit in _CASES:
        if args.cases and case not in args.cases:
            continue
        if glimit is not None and not args.cgroup:
            continue
        group = _group(glimit) if glimit is not None else None
        if glimit is not None and group is None:
            print(case + ": no memory group can be made here")
            continue
        enter = "echo $$ > %s/cgroup.procs; " % group if group else ""
        if group and args.cache_file:
            enter += "cat %s > /dev/null; " % args.cache_file
        limit = "ulimit -v %d; " % vlimit if vlimit else ""
        command = enter + limit + "exec %s -c '%s' %s" % (sys.executable,
                                                         _FIT.replace("'", "'\\''"), case)
        start = time.time()
        out = subprocess.run(["bash", "-c", command], env=env, capture_output=True, text=True)
        where = ("ulimit -v %d KiB" % vlimit if vlimit else "") + (
            " memory group of %d bytes" % glimit if group else "")
        text = out.stdout.strip() or "exit %d after %.1f s: %s" % (
            out.returncode, time.time() - start, out.stderr.strip()[-300:])
        print("%s (%s): %s" % (case, where.strip() or "no limit", text))
        if group:
            os.rmdir(group)


if __name__ == "__main__":
    main()
