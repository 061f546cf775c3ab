"""Held-out quality and fit time of monotone-constrained fits, against LightGBM at the same
constraints.

Diabetes with +1 on columns 2 and 8: random splits (two thirds train, one third held out; a quarter
of the training part is the early-stopping set), depths 3 and 6, each library with and without the
constraints. Prints the mean held-out RMSE of each fit, the ratios varnolt / LightGBM (constrained
and unconstrained), the sweeps that fall (each constrained column moved over a 200-point grid from
100 base rows; learning rate 0.1, 200 rounds, all rows) and their worst step, and the fit CPU time
of a constrained against an unconstrained fit on 100,000 synthetic rows (median of five, fixed
rounds, no early stopping).
Run: PYTHONPATH=build/test python3 bench/monotone_quality.py [--splits N]   (needs lightgbm)
"""

import argparse
import time

import numpy as np
from sklearn.datasets import load_diabetes

import lightgbm as lgb
from varnolt import VarnoltModel

CONSTRAINTS = [0, 0, 1, 0, 0, 0, 0, 0, 1, 0]
LR, ROUNDS, EARLY_STOPPING = 0.05, 2000, 50


def rmse(p, y):
    return float(np.sqrt(np.mean((p - y) ** 2)))


def splits(x, y, n_splits=3):
    for s in range(n_splits):
        perm = np.random.default_rng(s).permutation(len(y))
        k = len(y) * 2 // 3
        fit_rows, test = perm[:k], perm[k:]
        q = len(fit_rows) * 3 // 4
        yield (x[fit_rows[:q]], y[fit_rows[:q]], x[fit_rows[q:]], y[fit_rows[q:]], x[test], y[test])


def varnolt_fit(xt, yt, xv, yv, depth, constraints, rounds=ROUNDS, early=True):
    m = VarnoltModel(task="regression", max_depth=depth, learning_rate=LR, num_bins=255,
                     lambda_reg=1.0, min_child_weight=1.0, seed=0,
                     early_stopping_rounds=EARLY_STOPPING if early else 0,
                     monotone_constraints=constraints)
    if early:
        m.fit(xt, yt, rounds, eval_x=xv, eval_y=yv)
    else:
        m.fit(xt, yt, rounds)
    return m.predict


def lightgbm_fit(xt, yt, xv, yv, depth, constraints):
    params = dict(objective="regression", max_depth=depth, num_leaves=2 ** depth - 1,
                  learning_rate=LR, max_bin=255, lambda_l2=1.0, min_sum_hessian_in_leaf=1.0,
                  min_data_in_leaf=1, verbose=-1, seed=0, num_threads=1)
    if constraints:
        params["monotone_constraints"] = constraints
    train = lgb.Dataset(xt, yt)
    b = lgb.train(params, train, num_boost_round=ROUNDS,
                  valid_sets=[lgb.Dataset(xv, yv, reference=train)],
                  callbacks=[lgb.early_stopping(EARLY_STOPPING, verbose=False)])
    return b.predict


def quality(n_splits):
    x, y = load_diabetes(return_X_y=True)
    for depth in (3, 6):
        scores = {}
        for name, fit in (("varnolt", varnolt_fit), ("lightgbm", lightgbm_fit)):
            for label, cons in (("constrained", CONSTRAINTS), ("unconstrained", [])):
                errs = [rmse(fit(xt, yt, xv, yv, depth, cons)(xs), ys)
                        for xt, yt, xv, yv, xs, ys in splits(x, y, n_splits)]
                scores[name, label] = float(np.mean(errs))
        for label in ("constrained", "unconstrained"):
            v, l = scores["varnolt", label], scores["lightgbm", label]
            print(f"depth {depth} {label:13s}: varnolt {v:.3f}  lightgbm {l:.3f}  "
                  f"ratio {v / l:.3f}")


def sweeps():
    x, y = load_diabetes(return_X_y=True)
    base = x[np.random.default_rng(0).choice(len(x), 100, replace=False)]
    for depth in (3, 6):
        m = VarnoltModel(task="regression", learning_rate=0.1, max_depth=depth, seed=0,
                         monotone_constraints=CONSTRAINTS)
        m.fit(x, y, 200)
        falls, worst = 0, 0.0
        for f in (f for f, c in enumerate(CONSTRAINTS) if c):
            grid = np.linspace(x[:, f].min(), x[:, f].max(), 200)
            rows = np.repeat(base, len(grid), axis=0)
            rows[:, f] = np.tile(grid, len(base))
            steps = np.diff(m.predict(rows).reshape(len(base), len(grid)), axis=1)
            falls += int((steps < -1e-9).any(axis=1).sum())
            worst = min(worst, float(steps.min()))
        print(f"depth {depth} sweeps: {falls} of {2 * len(base)} fall, worst step {worst:.3g}")


def fit_time(n=100_000, rounds=60, depth=6):
    """CPU seconds (every thread's) of the fits: a shared machine's load moves wall time far more
    than the work."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 10))
    y = 2 * x[:, 0] - 0.9 * np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + x[:, 3] + rng.normal(size=n)
    cons = [1, 0, 0, 1, 0, 0, 0, 0, 0, 0]
    times = {}
    for label, c in (("unconstrained", []), ("constrained", cons)):
        runs = []
        for _ in range(5):
            t0 = time.process_time()
            varnolt_fit(x, y, None, None, depth, c, rounds=rounds, early=False)
            runs.append(time.process_time() - t0)
        times[label] = float(np.median(runs))
    print(f"fit CPU time, {n} rows, depth {depth}, {rounds} rounds: unconstrained "
          f"{times['unconstrained']:.2f} s, constrained {times['constrained']:.2f} s "
          f"(x{times['constrained'] / times['unconstrained']:.2f})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    # 442 rows: single splits move the ratios by several percent, more splits settle them.
    parser.add_argument("--splits", type=int, default=3)
    quality(parser.parse_args().splits)
    sweeps()
    fit_time()
