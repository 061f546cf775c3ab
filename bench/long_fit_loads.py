"""Long fits load again: every task, with leaf experts, leaf terms and lookup tables, labels
scaled by 0.01 to 100 where the task allows, fitted for 1,000 to 3,000 rounds, saved and loaded.
Prints per fit whether the file loaded (else the load error) and predicts as the fit, and the
largest prediction on the training rows and on rows drawn at 3x their spread.

    PYTHONPATH=build/test taskset -c 0,1 python3 bench/long_fit_loads.py --rounds 1000 3000
"""

import argparse
import itertools
import os
import tempfile

import numpy as np

from varnolt import VarnoltModel

FAMILIES = {
    "plain": {},
    "experts": dict(adaptive_leaf_experts=True),
    "terms": dict(leaf_linear=True, leaf_quadratic=True, n_refine=1),
    "lookups": dict(cat_lookup_smooth=1.0),
}
SCALED = {"regression", "poisson"}


def data(n, seed, task, scale, spread=1.0):
    rng = np.random.default_rng(seed)
    x = np.column_stack([spread * rng.normal(size=(n, 4)), rng.integers(0, 8, n)])
    f = x[:, 0] - 0.5 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3] + np.sin(x[:, 4])
    if task == "regression":
        y = (f + 0.3 * rng.normal(size=n)) * scale
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * np.clip(f, -6, 6))) * scale
    elif task == "binary":
        y = (rng.random(n) < 1 / (1 + np.exp(-f))).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(f + 0.5 * rng.normal(size=n), [-0.5, 0.5]).astype(np.float64)
    else:
        y = np.digitize(f, [-1.0, 0.0, 1.0]) / 3.0
    return x, y.astype(np.float64)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, nargs="+", default=[1000, 3000])
    ap.add_argument("--rows", type=int, default=3000)
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="vnt-long-")
    tasks = ["regression", "binary", "multiclass", "poisson", "rank"]
    loaded = total = 0
    print("task        family   scale  rounds  load  same  pred_max       pred_max_3x")
    for task, family, rounds in itertools.product(tasks, FAMILIES, args.rounds):
        for scale in ([0.01, 1.0, 100.0] if task in SCALED else [1.0]):
            x, y = data(args.rows, 0, task, scale)
            far, _ = data(args.rows, 1, task, scale, spread=3.0)
            m = VarnoltModel(task=task, max_depth=4, learning_rate=0.3, seed=1,
                             cat_features=[False] * 4 + [True], **FAMILIES[family])
            m.fit(x, y, rounds)
            path = os.path.join(folder, "m.json")
            m.save_model(path)
            total += 1
            try:
                back = VarnoltModel.load_model(path)
                ok, same = "yes", bool(np.array_equal(back.predict(x), m.predict(x)))
                loaded += 1
            except RuntimeError as error:
                ok, same = "NO", str(error).split("': ", 1)[-1][:60]
            print(f"{task:<11} {family:<8} {scale:<6g} {rounds:<7d} {ok:<5} {str(same):<5} "
                  f"{np.max(m.predict(x)):<14.6g} {np.max(m.predict(far)):.6g}", flush=True)
    print(f"{loaded} of {total} files loaded")


if __name__ == "__main__":
    main()
