"""The evaluation history (`val_loss_history()`) beside the loss `predict` gives on the evaluation
rows: the history is the loop's, so passes after the loop leave its last value behind.

1,500 rows of six normal columns (`default_rng(0)`), f = x0 + sin(x1) + 0.5 x2 x3, "regression"
labels f + noise of sd 0.5 and "binary" labels (f + noise > 0.5); the first 1,000 rows train, the
rest are the evaluation set; `seed=1`, 30 rounds. Per task and option mix: the history's last
value, the loss of `predict` on the evaluation rows, and their gap. Then `eval_metric="auc"` on
"binary" and "rank": the history's last value beside 1 - the AUC of `predict`.

    PYTHONPATH=build/test python3 bench/eval_history.py
"""

import numpy as np
from sklearn.metrics import roc_auc_score

from varnolt import VarnoltModel

MIXES = ({}, {"n_refine": 2}, {"n_leaf_splits": 1}, {"n_leaf_splits": 2},
         {"leaf_linear": True, "n_refine": 2}, {"soft_leaf_bandwidth": 0.5})


def loss(task, margins, y):
    margins = np.asarray(margins)
    if task == "regression":
        return float(np.mean((margins - y) ** 2))
    return float(np.mean(np.logaddexp(0.0, np.where(y > 0.5, -margins, margins))))


def main():
    rng = np.random.default_rng(0)
    n = 1500
    x = rng.normal(size=(n, 6))
    f = x[:, 0] + np.sin(x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    labels = {"regression": f + 0.5 * rng.normal(size=n),
              "binary": (f + rng.normal(size=n) > 0.5).astype(float)}
    a, b = slice(0, 1000), slice(1000, n)
    print("| task | options | history's last | predict's loss | gap |")
    print("|---|---|---|---|---|")
    for task, y in labels.items():
        for options in MIXES:
            model = VarnoltModel(task=task, seed=1, **options)
            model.fit(x[a], y[a], 30, eval_x=x[b], eval_y=y[b])
            last = model.val_loss_history()[-1]
            now = loss(task, model.predict(x[b]), y[b])
            name = ", ".join(f"{k} {v}" for k, v in options.items()) or "plain"
            print(f"| {task} | {name} | {last:.5f} | {now:.5f} | {abs(last - now) / now:.1%} |")
    y = labels["binary"]
    for task in ("binary", "rank"):
        model = VarnoltModel(task=task, seed=1, eval_metric="auc")
        model.fit(x[a], y[a], 30, eval_x=x[b], eval_y=y[b])
        auc = roc_auc_score(y[b], model.predict(x[b]))
        print(f"{task}, eval_metric auc: history's last {model.val_loss_history()[-1]:.6f}, "
              f"1 - AUC of predict {1 - auc:.6f}")


if __name__ == "__main__":
    main()
