"""Held-out quality with and without the interaction columns and the derived-feature search.

Fixed split: the first two thirds of the rows train, the last third is held out. Diabetes
(regression) compares `auto_interactions`; breast cancer (binary) compares `jit_ltso_enabled`
with an evaluation set carved from the end of the training part (the held-out third stays
unseen). Prints one line per data set and setting: held-out RMSE or log-loss, both fits.
Run: PYTHONPATH=build/test python3 bench/derived_quality.py
"""

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes

from varnolt import VarnoltModel


def thirds(x, y):
    k = len(y) * 2 // 3
    return x[:k], y[:k], x[k:], y[k:]


def rmse(p, y):
    return float(np.sqrt(np.mean((p - y) ** 2)))


def log_loss(margin, y):
    p = np.clip(1.0 / (1.0 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def diabetes(params, rounds):
    x, y = load_diabetes(return_X_y=True)
    xtr, ytr, xte, yte = thirds(x, y)
    out = []
    for on in (False, True):
        m = VarnoltModel(task="regression", auto_interactions=on, seed=0, **params)
        m.fit(xtr, ytr, rounds)
        out.append(rmse(m.predict(xte), yte))
    return out


def breast_cancer(params, rounds):
    x, y = load_breast_cancer(return_X_y=True)
    y = y.astype(np.float64)
    xtr, ytr, xte, yte = thirds(x, y)
    k = len(ytr) * 3 // 4
    out = []
    for on in (False, True):
        m = VarnoltModel(task="binary", jit_ltso_enabled=on, seed=0, **params)
        m.fit(xtr[:k], ytr[:k], rounds, eval_x=xtr[k:], eval_y=ytr[k:])
        out.append(log_loss(m.predict(xte), yte))
    return out


def main():
    settings = [({}, 100), (dict(max_depth=3, learning_rate=0.05), 200)]
    for params, rounds in settings:
        off, on = diabetes(params, rounds)
        print(f"diabetes rmse      {params} rounds={rounds}: without {off:.4f}  with "
              f"{on:.4f}  ratio {on / off:.4f}")
        off, on = breast_cancer(params, rounds)
        print(f"breast_cancer loss {params} rounds={rounds}: without {off:.4f}  with "
              f"{on:.4f}  ratio {on / off:.4f}")


if __name__ == "__main__":
    main()
