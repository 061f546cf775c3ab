"""Options that act without fold ordering and not with it, over random mixes.

Each trial draws a task, a base mix of switches (tests/python/option_mixes.py, fold ordering
left out) and one more switch or split setting; it fits the base and the base with the option,
each without folds and with `fold_ordered` 2 or 4. An option whose fit differs from its base
without folds but equals it with them is flagged: fold ordering dropped it. Leaf-wise growth with
max_leaves=8 at depth 3 has the depth-wise tree's capacity and may grow the same trees: a flag of
that switch alone is no dropped setting.

    PYTHONPATH=build/test python3 bench/fold_option_sweep.py --n 300 --seed 1
"""

import argparse
import collections
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from option_mixes import CAT_FEATURES, SWITCHES, TASKS, mixed_data  # noqa: E402

from varnolt import VarnoltModel  # noqa: E402

# Split settings beside the switches: each a transform of a split's gain or a search of its own.
SETTINGS = [
    dict(gain_penalty=5.0),
    dict(feature_gain_prior=[0.2, 1.0, 3.0, 1.0, 0.5, 2.0]),
    dict(split_pessimism=0.5),
    dict(cat_audit_strength=2.0),
    dict(split_contrast_penalty=0.5),
    dict(random_strength=0.5),
    dict(thermal=0.5),
    dict(lookahead_alpha=1.0),
    dict(leaf_var_shrink=5.0),
    dict(signal_gate=1.5),
    dict(lambda_reg=5.0),
    dict(min_child_weight=8.0),
]
CANDIDATES = [s for s in SWITCHES if "fold_ordered" not in s] + SETTINGS


def name_of(options):
    return ", ".join(f"{k}={v!r}" for k, v in options.items())


def predictions(task, options, x, y, rows):
    model = VarnoltModel(task=task, **options)
    model.fit(x, y, 20)
    return np.asarray(model.predict(rows))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200, help="number of trials")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    flagged = collections.Counter()
    tried = collections.Counter()
    for trial in range(args.n):
        task = TASKS[int(rng.integers(len(TASKS)))]
        base = dict(cat_features=CAT_FEATURES, seed=int(rng.integers(1000)), max_depth=3)
        pool = [s for s in SWITCHES if "fold_ordered" not in s]
        for i in rng.choice(len(pool), size=int(rng.integers(0, 3)), replace=False):
            base.update(pool[i])
        option = CANDIDATES[int(rng.integers(len(CANDIDATES)))]
        if any(k in base for k in option):
            continue
        folds = int(rng.choice([2, 4]))
        x, y = mixed_data(300, trial, task)
        rows, _ = mixed_data(80, 10_000 + trial, task)
        try:
            plain = predictions(task, base, x, y, rows)
            plain_opt = predictions(task, dict(base, **option), x, y, rows)
            fold = predictions(task, dict(base, fold_ordered=folds), x, y, rows)
            fold_opt = predictions(task, dict(base, fold_ordered=folds, **option), x, y, rows)
        except ValueError:
            continue  # a mix the model refuses
        key = name_of(option)
        tried[key] += 1
        acts_plain = not np.array_equal(plain, plain_opt, equal_nan=True)
        acts_folds = not np.array_equal(fold, fold_opt, equal_nan=True)
        folds_act = not np.array_equal(plain, fold, equal_nan=True)
        if acts_plain and folds_act and not acts_folds:
            flagged[key] += 1
            print(f"[{trial}] {task} fold_ordered={folds} base: {name_of(base)}\n"
                  f"      acts without folds, not with them: {key}")
    total = sum(flagged.values())
    print(f"{sum(tried.values())} trials; {total} flagged")
    for key, count in flagged.most_common():
        print(f"  {count:3d}/{tried[key]:<3d} {key}")


if __name__ == "__main__":
    main()
