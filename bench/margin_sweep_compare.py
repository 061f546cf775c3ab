"""Two runs of bench/margin_sweep.py (--json) over the same mixes, one per build, side by side:
for each check, the mixes that fail it in the second run and not in the first (new), in both,
and in the first alone (mended), each new one listed with the known faults it belongs to.

    PYTHONPATH=<before build> python3 bench/margin_sweep.py --n 1500 --seed 1 --json before.json
    PYTHONPATH=<after build>  python3 bench/margin_sweep.py --n 1500 --seed 1 --json after.json
    python3 bench/margin_sweep_compare.py before.json after.json [--all]

--all lists the failures present in both runs too.
"""

import argparse
import collections
import json
import pathlib


def load(path):
    doc = json.loads(pathlib.Path(path).read_text())
    return doc["args"], {m["index"]: m for m in doc["mixes"]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("first")
    ap.add_argument("second")
    ap.add_argument("--all", action="store_true", help="list the failures of both runs too")
    args = ap.parse_args()
    first_args, first = load(args.first)
    second_args, second = load(args.second)
    # The mixes are the same only when the draws are.
    drawn = ("n", "seed", "task", "monotone", "no_extras", "no_criteria", "no_starts",
             "start_chance", "cap_chance")
    differ = [k for k in drawn if first_args.get(k) != second_args.get(k)]
    if differ:
        ap.error(f"the runs draw other mixes: {differ}")
    for i in first:
        if first[i]["mix"] != second[i]["mix"]:
            ap.error(f"mix {i} differs between the runs")
    checks = sorted({c for runs in (first, second) for m in runs.values() for c in m["failures"]})
    print(f"{len(first)} mixes; failures by check (first run / second run)")
    print(f"   {'check':18s} {'first':>6s} {'second':>6s} {'new':>5s} {'both':>5s} "
          f"{'mended':>6s} {'new, no known fault':>20s}")
    listings = []
    for check in checks:
        a = {i for i, m in first.items() if check in m["failures"]}
        b = {i for i, m in second.items() if check in m["failures"]}
        new = sorted(b - a)
        unknown = [i for i in new if not second[i]["known"].get(check)]
        print(f"   {check:18s} {len(a):6d} {len(b):6d} {len(new):5d} {len(a & b):5d} "
              f"{len(a - b):6d} {len(unknown):20d}")
        listings.append((check, "new", new))
        if args.all:
            listings.append((check, "in both", sorted(a & b)))
    for check, what, indices in listings:
        if not indices:
            continue
        print(f"\n== {check}: {what} ({len(indices)})")
        families = collections.Counter(
            name for i in indices for name in second[i]["known"].get(check) or ["NONE"])
        print("   " + "; ".join(f"{n} x {name}" for name, n in families.most_common()))
        for i in indices:
            m = second[i]
            print(f"   [{i}] {m['mix']}\n        {m['failures'][check]}"
                  f"\n        known: {'; '.join(m['known'].get(check) or []) or 'NONE'}")


if __name__ == "__main__":
    main()
