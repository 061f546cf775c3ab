"""What `fit` does with values the constructor keeps: for every float option, NaN, +inf, -inf,
-1, 1.5, 2 and 1e30 against the fits at its default, at 0, at an active value and at the ends
of its construction rule, on each task; and how often a main-effect round is taken.

Part "floats": bench/option_tasks.py's data (600 rows, 450 trained on, the evaluation set the
rest, `seed=1`, 12 rounds), each option beside the options it needs (option_tasks.WITH). Prints
one line per option and value: "refused: <message>" on the tasks that refuse it, else the
values whose fits give the same predictions ("default", "zero", "active", "lo", "hi"), "own"
where none does; tasks on which the option changed nothing at all are left out.

Part "main-effect": 2,000 rows of 10 normal columns (`default_rng(draw)`, draws 0-2), labels led
by x0 (2 x0 + sin(x1), plus noise; a "binary" and a "poisson" label from the same signal),
`main_effect_interval` 3, 36 rounds, `seed=1`: the rounds whose tree is a one-split main-effect
tree (`main_effect_depth` 1), of the 12 that could be.

docs/options.md states what these print. Never run by CI.

    PYTHONPATH=build/test python3 bench/option_values.py [--parts floats,main-effect] [--only NAME ...]
"""

import argparse

import numpy as np

import option_tasks as ot
from varnolt import VarnoltModel

VALUES = (float("nan"), float("inf"), float("-inf"), -1.0, 1.5, 2.0, 1e30)
# Ends that a fit applies beside the construction rule.
EXTRA_REFERENCES = {"honest_fraction": {"0.1": 0.1, "0.9": 0.9}}


def fitted(task, options, x, y):
    model = VarnoltModel(task=task, cat_features=[False] * 4 + [True], seed=1, **options)
    try:
        model.fit(x[:450], y[:450], 12, eval_x=x[450:], eval_y=y[450:])
    except ValueError as err:
        return str(err)
    return np.asarray(model.predict(x))


def floats(only):
    x, _, labels = ot.make_data()
    for _, name, otype, default, rule in ot.options_reference.read_table():
        if otype != "Float64" or (only and name not in only):
            continue
        m = ot.options_reference._RULE.match(rule)
        ends = [float(a) for a in (m["args"] or "").split(",") if a.strip()]
        refs = {"default": float(default), "zero": 0.0, "active": ot.ACTIVE.get(name, 0.37)}
        if ends:
            refs.update(lo=ends[0], hi=ends[-1])
        refs.update(EXTRA_REFERENCES.get(name, {}))
        by_value = {repr(v): {} for v in VALUES}
        for task in ot.TASKS:
            base = dict(ot.WITH.get(name, {}))
            seen = {k: fitted(task, {**base, name: v}, x, labels[task]) for k, v in refs.items()}
            d, a = seen["default"], seen["active"]
            if isinstance(d, np.ndarray) and isinstance(a, np.ndarray) and np.array_equal(
                    d, a, equal_nan=True):
                continue  # the option changes nothing on this task here
            for v in VALUES:
                p = fitted(task, {**base, name: v}, x, labels[task])
                if isinstance(p, str):
                    what = "refused: " + p
                else:
                    same = [k for k, q in seen.items()
                            if isinstance(q, np.ndarray) and np.array_equal(p, q, equal_nan=True)]
                    what = "as " + ", ".join(same) if same else "own"
                by_value[repr(v)].setdefault(what, []).append(task)
        print(f"{name} ({rule}, default {default}):")
        for v, whats in by_value.items():
            cells = "; ".join(f"{w} ({', '.join(t)})" for w, t in whats.items()) or "no effect seen"
            print(f"  {v}: {cells}")


def main_effect():
    for draw in range(3):
        rng = np.random.default_rng(draw)
        x = rng.normal(size=(2000, 10))
        f = 2.0 * x[:, 0] + np.sin(x[:, 1])
        labels = {"regression": f + rng.normal(scale=0.5, size=len(f)),
                  "binary": (f + rng.normal(size=len(f)) > 0).astype(float),
                  "poisson": rng.poisson(np.exp(0.3 * f)).astype(float)}
        for task, y in labels.items():
            model = VarnoltModel(task=task, main_effect_interval=3, seed=1)
            model.fit(x, y, 36)
            rounds = [i + 1 for i, shape in enumerate(model.tree_info()) if shape == (2, 1)]
            print(f"draw {draw}, {task}: main-effect rounds {rounds} of the 12 at 3, 6, ..., 36")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--parts", default="floats,main-effect")
    ap.add_argument("--only", nargs="*", help="float options to run (default: all)")
    args = ap.parse_args()
    parts = args.parts.split(",")
    if "floats" in parts:
        floats(set(args.only or ()))
    if "main-effect" in parts:
        main_effect()


if __name__ == "__main__":
    main()
