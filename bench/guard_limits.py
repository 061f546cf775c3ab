"""Fits and answers near the memory guard's limits, each in a process of its own under `ulimit -v`
(and, with --cgroup, in a version-1 memory group of its own below the process's, when one can be
made): what each ends in (trained or answered, refused by name, MemoryError, killed), in how long,
and its peak resident memory. A case's size follows its name ("classes_entry:2.1e6" fits 2.1M
rows); the seconds count the call alone, not the model it is asked of. Never run by CI.

    python bench/guard_limits.py build/test [--cgroup] [--cache-file FILE] [--cpus LIST]
                                            [--cases NAME ...]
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
size = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
rng = np.random.default_rng(0)


def list_answer_model(case):
    # The model a list answer is asked of, fitted before the clock starts: 5000 trees of depth 2
    # on 500 x 5 rows for leaf_indices, else 100 classes (2 rounds of depth 2 on 1000 x 5 rows).
    if case == "leaf_ids":
        x = rng.normal(size=(500, 5))
        m = varnolt.VarnoltModel(max_depth=2)
        m.fit(x, x[:, 0], 5000)
        return m
    x = rng.normal(size=(1000, 5))
    m = varnolt.VarnoltModel(task="multiclass", max_depth=2)
    m.fit(x, np.arange(1000) % 100 * 1.0, 2)
    return m


if case in ("leaf_ids", "truncated", "pruned", "masked"):
    model = list_answer_model(case)
    rows = np.zeros((int(size), 5))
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
    elif case == "classes_entry":
        # 50 classes of `size` rows: the count at entry against what the fit takes.
        n = int(size)
        x = rng.normal(size=(n, 5)); y = np.arange(n) % 50 * 1.0
        start = time.time()
        m = varnolt.VarnoltModel(task="multiclass", max_depth=2)
        m.fit(x, y, 3)
        outcome = "trained %d trees" % m.n_trees()
    elif case == "leaf_ids":
        outcome = "answered %d ids" % len(model.leaf_indices(rows))
    elif case == "truncated":
        outcome = "answered %d values" % len(model.predict_truncated(rows, 100))
    elif case == "pruned":
        outcome = "answered %d values" % len(model.predict_pruned(rows, 0.5))
    elif case == "masked":
        outcome = "answered %d values" % len(model.predict_with_tree_mask(rows, [1, 0] * 100))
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

# (case with its size, `ulimit -v` in KiB or None, memory group limit in bytes or None)
_CASES = [
    ("serial_round", 1572864, None),
    ("rounds_to_come", 8388608, None),
    ("checkpoints", None, None),
    ("classes", None, 2**30),
    ("plain", 1572864, None),
    # In a group whose limit page cache fills before the fit: the cache is room.
    ("plain", None, 3 * 2**29),
    # Lists of leaf ids and values refused by name before any is computed; ones that fit answer.
    ("leaf_ids:80000", 4194304, None),
    ("leaf_ids:200000", 8388608, None),
    ("leaf_ids:40000", None, 2**30),
    ("leaf_ids:10000", 4194304, None),
    ("truncated:400000", 2097152, None),
    ("pruned:400000", 2097152, None),
    ("masked:400000", 2097152, None),
    ("truncated:400000", None, 2**30),
    ("pruned:400000", None, 2**30),
    ("masked:400000", None, 2**30),
    ("truncated:100000", 2097152, None),
    # 50 classes at the count at entry: each refused by name or trained, under 2 GB of address
    # space and in a 1 GiB group (with --cache-file, full of page cache first).
] + [("classes_entry:%.3fe6" % m, 2097152, None)
     for m in (1.2, 1.25, 1.27, 1.28, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, 2.0, 2.1, 2.2, 2.3, 2.4)
     ] + [("classes_entry:%.3fe6" % m, None, 2**30)
          for m in (1.0, 1.025, 1.05, 1.075, 1.08, 1.085, 1.09, 1.1, 1.125, 1.15, 1.2, 1.25, 1.3)]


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
    parser.add_argument("--cpus", help="the processors each case runs on (taskset's list, "
                        "\"0-1\"): its pools take as many threads")
    args = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=os.path.abspath(args.build))
    for named, vlimit, glimit in _CASES:
        case, _, size = named.partition(":")
        if args.cases and case not in args.cases and named not in args.cases:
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
        pin = "taskset -c %s " % args.cpus if args.cpus else ""
        command = enter + limit + "exec %s%s -c '%s' %s %s" % (
            pin, sys.executable, _FIT.replace("'", "'\\''"), case, size)
        start = time.time()
        out = subprocess.run(["bash", "-c", command], env=env, capture_output=True, text=True)
        where = ("ulimit -v %d KiB" % vlimit if vlimit else "") + (
            " memory group of %d bytes" % glimit if group else "")
        text = out.stdout.strip() or "exit %d after %.1f s: %s" % (
            out.returncode, time.time() - start, out.stderr.strip()[-300:])
        print("%s (%s): %s" % (named, where.strip() or "no limit", text), flush=True)
        if group:
            os.rmdir(group)


if __name__ == "__main__":
    main()
