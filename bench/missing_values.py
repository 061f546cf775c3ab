"""Fits with and without missing values, and with the labels rescaled, on one synthetic data set.

3,000 rows of five standard normal columns, f = x0 + sin(2 x1) + 0.5 x0 x2; the first 2,000 rows
train, the rest are held out. Labels per task: regression f + N(0, 0.5^2); binary and rank
Bernoulli(sigmoid(f)); multiclass f + N(0, 0.4^2) cut at -0.6 and 0.6; poisson Poisson(exp(0.5 f)).
Depth 4, learning rate 0.3, 100 rounds, default options otherwise.

For each task and missing pattern ("none"; "cells": 1% of all cells NaN; "x0": 1% of the first,
informative, column NaN) it prints the single-leaf trees, the splits on x0, the held-out loss and
its ratio to the fit of the same rows without missing values (and R2 for regression). The held-out
rows carry the pattern too, so part of that ratio is the information the missing cells take from
them; "clean" is the ratio on the same held-out rows without their missing cells, what the fit
itself lost. Regression
is fitted at label scales 0.01, 0.1, 1 and 100: the held-out R2 is scale-free, and "same trees"
counts the leading trees of each scale that route every training row as those of scale 1 (the
smallest over the seeds; a near tie of two splits that rounds the other way at another scale
ends the count, so scales that are powers of two keep all 100). With --peer, the
same fits by LightGBM (depth 4, 15 leaves, lr 0.3, 100 rounds) for comparison.

    PYTHONPATH=build/test python3 bench/missing_values.py [--peer] [--seeds 3]
"""

import argparse

import numpy as np

from varnolt import VarnoltModel

TASKS = ("regression", "binary", "multiclass", "poisson", "rank")
PATTERNS = ("none", "cells", "x0")
SCALES = (0.01, 0.1, 1.0, 100.0)
N, N_TRAIN = 3000, 2000
DEPTH, LR, ROUNDS = 4, 0.3, 100


def make_data(task, seed, pattern):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((N, 5))
    f = x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2]
    if task == "regression":
        y = f + 0.5 * rng.standard_normal(N)
    elif task in ("binary", "rank"):
        y = (rng.random(N) < 1.0 / (1.0 + np.exp(-f))).astype(float)
    elif task == "multiclass":
        y = np.digitize(f + 0.4 * rng.standard_normal(N), [-0.6, 0.6]).astype(float)
    else:
        y = rng.poisson(np.exp(0.5 * f)).astype(float)
    clean = x[N_TRAIN:].copy()
    holes = np.random.default_rng([seed, 1]).random((N, 5)) < 0.01
    if pattern == "cells":
        x[holes] = np.nan
    elif pattern == "x0":
        x[holes[:, 0], 0] = np.nan
    return x[:N_TRAIN], y[:N_TRAIN], x[N_TRAIN:], y[N_TRAIN:], clean


def pair_loss(margin, y):
    """Mean logistic loss over every positive-negative pair of the held-out rows."""
    pos, neg = margin[y > 0.5], margin[y <= 0.5]
    return float(np.mean(np.logaddexp(0.0, -(pos[:, None] - neg[None, :]))))


def held_out_loss(task, pred, y):
    if task == "regression":
        return float(np.mean((pred - y) ** 2))
    if task == "binary":
        p = np.clip(pred, 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    if task == "multiclass":
        p = np.clip(pred.reshape(len(y), -1), 1e-15, 1.0)
        return float(-np.mean(np.log(p[np.arange(len(y)), y.astype(int)])))
    if task == "poisson":
        mu = np.maximum(pred, 1e-15)
        return float(2.0 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / mu), 0.0)
                                   - (y - mu)))
    return pair_loss(pred, y)


def fit_varnolt(task, x, y):
    m = VarnoltModel(task=task, max_depth=DEPTH, learning_rate=LR, seed=7)
    m.fit(x, y, ROUNDS)
    return m


def predict_varnolt(task, m, x):
    """Probabilities for binary and multiclass (predict gives margins), the mean for poisson, the
    margin for rank and regression."""
    p = np.asarray(m.predict(x), dtype=float)
    if task == "binary":
        return 1.0 / (1.0 + np.exp(-p))
    if task == "multiclass":
        z = p.reshape(len(x), -1)
        z = np.exp(z - z.max(axis=1, keepdims=True))
        return z / z.sum(axis=1, keepdims=True)
    return p


def fit_peer(task, x, y):
    import lightgbm as lgb
    objective = {"regression": "regression", "binary": "binary", "rank": "binary",
                 "multiclass": "multiclass", "poisson": "poisson"}[task]
    params = dict(objective=objective, max_depth=DEPTH, num_leaves=2 ** DEPTH - 1,
                  learning_rate=LR, verbose=-1, seed=0, num_threads=1)
    if task == "multiclass":
        params["num_class"] = 3
    b = lgb.train(params, lgb.Dataset(x, y), num_boost_round=ROUNDS)
    if task == "rank":
        return lambda z: b.predict(z, raw_score=True)
    return b.predict


def r2(pred, y):
    return 1.0 - float(np.mean((pred - y) ** 2)) / float(np.var(y))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--peer", action="store_true", help="LightGBM on the same rows")
    ap.add_argument("--seeds", type=int, default=1, help="data seeds 0..n-1, figures averaged")
    ap.add_argument("--tasks", default=",".join(TASKS))
    ap.add_argument("--scales", default=",".join(str(v) for v in SCALES),
                    help="regression label scales")
    args = ap.parse_args()
    tasks = [t for t in args.tasks.split(",") if t]
    print(f"{'task':10s} {'scale':>6s} {'pattern':7s} {'1-leaf':>7s} {'x0 splits':>9s} "
          f"{'held-out':>9s} {'ratio':>6s} {'clean':>6s} {'R2':>6s} {'same trees':>10s}"
          + ("   peer: held-out  ratio  clean" if args.peer else ""))
    for task in tasks:
        scales = [float(v) for v in args.scales.split(",")] if task == "regression" else (1.0,)
        for scale in scales:
            for pattern in PATTERNS:
                ones, x0, loss, ratio, clean, rsq, same = ([] for _ in range(7))
                peer, peer_ratio, peer_clean = [], [], []
                for seed in range(args.seeds):
                    x, y, ex, ey, cx = make_data(task, seed, pattern)
                    y, ey = y * scale, ey * scale
                    m = fit_varnolt(task, x, y)
                    info = m.tree_info()
                    ones.append(sum(1 for leaves, _ in info if leaves <= 1))
                    x0.append(m.feature_split_counts()[0])
                    pred = predict_varnolt(task, m, ex)
                    loss.append(held_out_loss(task, pred, ey) / scale ** 2)
                    bx, by, bex, bey, _ = make_data(task, seed, "none")
                    base = fit_varnolt(task, bx, by * scale)
                    base_loss = held_out_loss(task, predict_varnolt(task, base, bex), bey * scale)
                    ratio.append(loss[-1] / (base_loss / scale ** 2))
                    clean.append(held_out_loss(task, predict_varnolt(task, m, cx), ey) / base_loss)
                    if task == "regression":
                        rsq.append(r2(pred, ey))
                        if scale != 1.0:
                            unit = fit_varnolt(task, x, y / scale)
                            a = np.asarray(m.leaf_indices(x)).reshape(len(x), -1)
                            b = np.asarray(unit.leaf_indices(x)).reshape(len(x), -1)
                            differ = np.flatnonzero((a != b).any(axis=0))
                            same.append(differ[0] if len(differ) else a.shape[1])
                    if args.peer and scale == 1.0:
                        pm = fit_peer(task, x, y)
                        pb = held_out_loss(task, fit_peer(task, bx, by)(bex), bey)
                        peer.append(held_out_loss(task, pm(ex), ey))
                        peer_ratio.append(peer[-1] / pb)
                        peer_clean.append(held_out_loss(task, pm(cx), ey) / pb)
                line = (f"{task:10s} {scale:6g} {pattern:7s} {np.mean(ones):7.1f} "
                        f"{np.mean(x0):9.1f} {np.mean(loss):9.4f} {np.mean(ratio):6.3f} "
                        f"{np.mean(clean):6.3f} "
                        f"{(f'{np.mean(rsq):6.3f}' if rsq else '     -')} "
                        f"{(f'{min(same)}' if same else '-'):>10s}")
                if peer:
                    line += (f"   {np.mean(peer):9.4f} {np.mean(peer_ratio):6.3f} "
                             f"{np.mean(peer_clean):6.3f}")
                print(line, flush=True)


if __name__ == "__main__":
    main()
