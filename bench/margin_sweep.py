"""Random option mixes fitted and checked against their own predictions (the checks of
tests/python/margin_sweep.py: history against `predict`, the same to the bit, no runaway; with
--monotone each mix also draws a constraint vector and options that move leaf values, and its
sweeps along the constrained features must keep the order).

    PYTHONPATH=build/test python3 bench/margin_sweep.py --n 400 --seed 1 [--task binary] [--list]
        [--monotone] [--jobs 3]

Prints every failing mix, then for each check the failure rate of the mixes with and without each
option (an option far above its "without" rate is where that check's fault lives), and the
smallest failing mixes per check.
"""

import argparse
import collections
import multiprocessing
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from margin_sweep import CHECKS, TASKS, check_mix, failures, minimize, random_mix  # noqa: E402


# The faults known when the sweep was written, each by the options that reach it: a failure with
# none of them present is a new finding.
KNOWN = {
    "multiclass leave-one-out without tables and terms": lambda m, o: (
        m.task == "multiclass" and not o.get("honest")
        and (o.get("cat_lookup_smooth") or o.get("adaptive_leaf_experts"))),
    "fold-ordered copies": lambda m, o: bool(o.get("fold_ordered")),
    "score column with several trees a round": lambda m, o: (
        o.get("self_score_splits") and o.get("n_trees_per_round", 1) >= 2),
    "early-stopping cut under dropout and backfits": lambda m, o: (
        o.get("early_stopping_rounds") and (o.get("dart_rate") or o.get("refine_every"))),
    "unseen category pairs coded apart": lambda m, o: bool(o.get("auto_cat_interactions")),
    "derived features route raw rows": lambda m, o: bool(o.get("jit_ltso_enabled")),
}


def known_faults(mix):
    return [name for name, reaches in KNOWN.items() if reaches(mix, mix.options)]


def option_keys(mix):
    """The features of a mix the summary groups by: the task and each option set (a grower by
    its name, other options by name=value when the value matters)."""
    keys = [f"task={mix.task}"]
    keys += [f"monotone[{j}]={sign:+d}" for j, sign in enumerate(mix.monotone) if sign]
    if mix.options and not mix.categorical:
        keys.append("numeric")
    for name, value in sorted(mix.options.items()):
        if name in ("max_leaves", "jit_catpair_min_node_rows", "cat_offset_passes"):
            continue
        keys.append(f"{name}={value}" if name in ("fold_ordered", "grow_policy",
                                                  "n_trees_per_round") else name)
    return keys


def run_mix(mix):
    try:
        return failures(check_mix(mix))
    except Exception as e:  # noqa: BLE001 - a raising fit is a finding too
        return {"error": f"{type(e).__name__}: {e}"}


def _one_processor(counter):
    # Each worker's pool gets one processor of its own: the machine is shared, and results do
    # not depend on the thread count.
    with counter.get_lock():
        index = counter.value
        counter.value += 1
    if hasattr(os, "sched_setaffinity"):
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpus[index % len(cpus)]})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200, help="number of random mixes")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--task", choices=TASKS)
    ap.add_argument("--list", action="store_true", help="print every mix, not only failures")
    ap.add_argument("--minimize", action="store_true",
                    help="reduce each failing mix to the options that keep it failing")
    ap.add_argument("--monotone", action="store_true",
                    help="draw monotone constraints for every mix and check its sweeps")
    ap.add_argument("--jobs", type=int, default=1,
                    help="worker processes, one processor each")
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    mixes = [random_mix(rng, args.task, monotone=args.monotone) for _ in range(args.n)]
    rows = []
    mins = []
    start = time.perf_counter()
    if args.jobs > 1:
        counter = multiprocessing.Value("i", 0)
        with multiprocessing.Pool(args.jobs, _one_processor, (counter,)) as pool:
            results = pool.map(run_mix, mixes, chunksize=4)
    else:
        results = map(run_mix, mixes)
    for i, (mix, bad) in enumerate(zip(mixes, results)):
        rows.append((mix, bad))
        if bad or args.list:
            known = known_faults(mix)
            print(f"[{i}] {mix.describe()}\n      known: {'; '.join(known) or 'NONE'}")
            for check, what in bad.items():
                print(f"      {check}: {what}")
                # A variant that fails with `predict` itself is the same fault.
                same = check.startswith("monotone_") and "monotone" in bad
                if args.minimize and check in CHECKS and not same:
                    small = minimize(mix, check)
                    mins.append((check, small))
                    print(f"      minimal: {small.describe()}\n      known: "
                          f"{'; '.join(known_faults(small)) or 'NONE'}")
    print(f"\n{len(rows)} mixes in {time.perf_counter() - start:.0f} s; "
          f"{sum(1 for _, b in rows if b)} fail a check")
    for check in (*CHECKS, "error"):
        failing = [(m, b) for m, b in rows if check in b]
        if not failing:
            continue
        print(f"\n== {check}: {len(failing)} of {len(rows)} mixes")
        with_opt = collections.Counter()
        fail_with = collections.Counter()
        for mix, bad in rows:
            for key in option_keys(mix):
                with_opt[key] += 1
                fail_with[key] += check in bad
        total_fail = len(failing)
        print(f"   {'option':40s} {'fail/with':>10s} {'rate':>6s} {'rate without':>13s}")
        ranked = sorted(with_opt, key=lambda k: -(fail_with[k] / with_opt[k]))
        for key in ranked:
            if fail_with[key] == 0:
                continue
            without = len(rows) - with_opt[key]
            rate_without = (total_fail - fail_with[key]) / without if without else float("nan")
            print(f"   {key:40s} {fail_with[key]:>4d}/{with_opt[key]:<5d} "
                  f"{fail_with[key] / with_opt[key]:6.2f} {rate_without:13.2f}")
        unexplained = [(m, b) for m, b in failing if not known_faults(m)]
        print(f"   {len(unexplained)} reach none of the known faults; the smallest failing mixes"
              " (those first):")
        ordered = sorted(failing, key=lambda mb: (bool(known_faults(mb[0])), len(mb[0].options)))
        for mix, bad in ordered[:8]:
            print(f"     {mix.describe()}\n       {bad[check]}")

    if mins:
        print("\n== minimal failing mixes by check and option set")
        groups = collections.Counter(
            (check, m.task, tuple(sorted(k for k in m.options))) for check, m in mins)
        for (check, task, names), count in sorted(groups.items(), key=lambda g: -g[1]):
            probe = next(m for c, m in mins if c == check and m.task == task
                         and tuple(sorted(m.options)) == names)
            print(f"   {count:4d} x {check:8s} {task:10s} {', '.join(names) or '(none)'}"
                  f"   [{'; '.join(known_faults(probe)) or 'NEW'}]")


if __name__ == "__main__":
    main()
