"""Fold-ordered boosting against the same fit without folds, over long runs.

    PYTHONPATH=build/test python3 bench/fold_ordered_matrix.py [--rounds 600] [--procs 4] [case ...]

For each case and data seed, fits with `fold_ordered` 0, 2 and 4 and prints the last held-out loss
(the best in brackets), its ratio to the fit without folds, and how many distinct leaf partitions
of the training rows the last half of the rounds used (one means the loop repeats the same trees
and the model no longer moves).
"""

import argparse
from multiprocessing import Pool

import numpy as np

N_FEATURES = 8


def make_data(task, seed, categorical=False, n_rows=3000, n_train=2000):
    """A smooth signal with an interaction and a step; with `categorical`, the last two columns
    are categories of 12 and 8 levels with effects of their own."""
    rng = np.random.default_rng(seed)
    if categorical:
        xn = rng.normal(size=(n_rows, N_FEATURES - 2))
        c1 = rng.integers(0, 12, n_rows)
        c2 = rng.integers(0, 8, n_rows)
        s = (np.sin(xn[:, 0]) + 0.5 * xn[:, 1] * xn[:, 2] + 0.3 * xn[:, 3]
             + rng.normal(size=12)[c1] + 0.5 * rng.normal(size=8)[c2])
        x = np.column_stack([xn, c1, c2]).astype(np.float64)
    else:
        x = rng.normal(size=(n_rows, N_FEATURES))
        s = np.sin(x[:, 0]) + 0.5 * x[:, 1] * x[:, 2] + 0.3 * x[:, 3] - 0.2 * (x[:, 4] > 0)
    if task == "poisson":
        y = rng.poisson(np.exp(0.5 * s)).astype(np.float64)
    elif task == "binary":
        y = (rng.random(n_rows) < 1 / (1 + np.exp(-2 * s))).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(s + 0.3 * rng.normal(size=n_rows), [-0.5, 0.5]).astype(np.float64)
    else:
        y = s + 0.3 * rng.normal(size=n_rows)
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


CASES = {
    "regression": ("regression", {}),
    "poisson": ("poisson", {}),
    "binary-honest": ("binary", {"honest": True}),
    "multiclass": ("multiclass", {}),
    "experts": ("regression", {"adaptive_leaf_experts": True}),
    "lookups": ("regression", {"cat_lookup_smooth": 2.0}),
    "honest": ("regression", {"honest": True}),
    "multiclass-lookups": ("multiclass", {"cat_lookup_smooth": 2.0}),
    "regression-d3-lr0.1": ("regression", {"max_depth": 3, "learning_rate": 0.1}),
    "lookups-d3-lr0.1": ("regression", {"cat_lookup_smooth": 2.0, "max_depth": 3,
                                        "learning_rate": 0.1}),
    "leafwise-d3-lr0.1": ("regression", {"grow_policy": "leafwise", "max_depth": 3,
                                         "learning_rate": 0.1}),
    "oblivious-d3-lr0.1": ("regression", {"grow_policy": "oblivious", "max_depth": 3,
                                          "learning_rate": 0.1}),
    "honest-d3-lr0.1": ("regression", {"honest": True, "max_depth": 3, "learning_rate": 0.1}),
    "multiclass-d3-lr0.1": ("multiclass", {"max_depth": 3, "learning_rate": 0.1}),
    "monotone-d3-lr0.1": ("regression", {"monotone_constraints": [1] + [0] * (N_FEATURES - 1),
                                         "max_depth": 3, "learning_rate": 0.1}),
}
SEEDS = (0, 1, 2)
FOLDS = (0, 2, 4)


def run(job):
    from varnolt import VarnoltModel  # here, so the data recipe imports without the module

    name, seed, folds, n_rounds = job
    task, options = CASES[name]
    categorical = "lookups" in name
    x, y, ex, ey = make_data(task, seed, categorical)
    if categorical:
        options = dict(options, cat_features=[False] * (N_FEATURES - 2) + [True, True])
    m = VarnoltModel(task=task, seed=1, fold_ordered=folds, **options)
    m.fit(x, y, n_rounds, eval_x=ex, eval_y=ey)
    history = np.array(m.val_loss_history())
    leaves = np.asarray(m.leaf_indices(x)).reshape(len(x), -1)
    per_round = leaves.shape[1] // n_rounds
    rounds = [leaves[:, r * per_round:(r + 1) * per_round].tobytes()
              for r in range(n_rounds // 2, n_rounds)]
    return job, (history[-1], history.min(), len(set(rounds)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=600)
    parser.add_argument("--procs", type=int, default=4)
    parser.add_argument("cases", nargs="*", default=list(CASES))
    args = parser.parse_args()
    jobs = [(c, s, f, args.rounds) for c in args.cases for s in SEEDS for f in FOLDS]
    with Pool(args.procs) as pool:
        results = dict(pool.map(run, jobs))
    print(f"{args.rounds} rounds: last held-out loss (best), ratio to no folds, "
          f"[distinct partitions over the last {args.rounds - args.rounds // 2} rounds]")
    for c in args.cases:
        for s in SEEDS:
            last0, best0, distinct0 = results[(c, s, 0, args.rounds)]
            row = f"{c:20s} {s}  F=0 {last0:7.4g} ({best0:7.4g}) [{distinct0:3d}]"
            for f in FOLDS[1:]:
                last, best, distinct = results[(c, s, f, args.rounds)]
                row += f"  F={f} {last:7.4g} ({best:7.4g}) {last / last0 - 1:+5.0%} [{distinct:3d}]"
            print(row, flush=True)


if __name__ == "__main__":
    main()
