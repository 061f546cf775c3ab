"""Quick start: varnolt on three real data sets.

1. Breast cancer (binary): an evaluation set with early stopping picks the number of trees.
2. Diabetes (regression): each tree grown on a random 70% of the rows and columns, against trees
   that see everything, on a small, noisy data set where the randomness curbs overfitting.
3. Digits (multiclass): ten classes, then a save and load that must predict the same numbers.

The data sets ship with scikit-learn (scripts/example.sh installs it), so nothing is downloaded.
"""
import os
import tempfile
import time

import numpy as np
from sklearn import datasets, metrics
from sklearn.model_selection import train_test_split

import varnolt


def three_way_split(x, y, seed=42):
    """60% training, 20% evaluation (early stopping), 20% held out for the metrics."""
    x_train, x_rest, y_train, y_rest = train_test_split(x, y, train_size=0.6, random_state=seed)
    x_eval, x_test, y_eval, y_test = train_test_split(x_rest, y_rest, train_size=0.5,
                                                      random_state=seed)
    return x_train, y_train, x_eval, y_eval, x_test, y_test


def timed(call):
    start = time.perf_counter()
    out = call()
    return out, (time.perf_counter() - start) * 1000.0


def binary_with_early_stopping():
    data = datasets.load_breast_cancer()
    xt, yt, xe, ye, xh, yh = three_way_split(data.data, data.target.astype(np.float64))
    model = varnolt.VarnoltModel(task="binary", max_depth=4, learning_rate=0.05,
                                 early_stopping_rounds=30, seed=7)
    _, fit_ms = timed(lambda: model.fit(xt, yt, 1000, eval_x=xe, eval_y=ye))
    history = model.val_loss_history()
    best = model.best_tree_count()
    p = 1.0 / (1.0 + np.exp(-model.predict(xh)))
    print(f"Breast cancer (binary): {len(yt)} training, {len(ye)} evaluation, {len(yh)} held-out")
    print(f"  early stopping: {len(history)} rounds run, best at {best} trees "
          f"(evaluation log-loss {history[0]:.4f} after one round, {min(history):.4f} at best)")
    print(f"  fit {fit_ms:.1f} ms; held-out AUC {metrics.roc_auc_score(yh, p):.4f}, "
          f"log-loss {metrics.log_loss(yh, p):.4f}, accuracy {metrics.accuracy_score(yh, p > 0.5):.4f}")


def regression_with_subsampling():
    data = datasets.load_diabetes()
    x, y = data.data, data.target.astype(np.float64)
    settings = {"every row and column": {},
                "70% of rows and columns": {"subsample_rate": 0.7, "colsample_bytree": 0.7}}
    print(f"\nDiabetes (regression): {len(y)} rows of a noisy target, held-out RMSE over five splits")
    for title, options in settings.items():
        rmse = []
        for seed in range(5):
            xt, yt, xe, ye, xh, yh = three_way_split(x, y, seed)
            model = varnolt.VarnoltModel(task="regression", max_depth=3, learning_rate=0.05,
                                         min_child_weight=5.0, early_stopping_rounds=30, seed=7,
                                         **options)
            model.fit(xt, yt, 1000, eval_x=xe, eval_y=ye)
            rmse.append(metrics.mean_squared_error(yh, model.predict(xh)) ** 0.5)
        print(f"  each tree sees {title:>23}: RMSE " + " ".join(f"{r:5.2f}" for r in rmse)
              + f"  (mean {np.mean(rmse):.2f})")


def multiclass_and_model_file():
    data = datasets.load_digits()
    xt, yt, xe, ye, xh, yh = three_way_split(data.data, data.target.astype(np.float64))
    model = varnolt.VarnoltModel(task="multiclass", max_depth=4, learning_rate=0.1,
                                 early_stopping_rounds=20, seed=7)
    _, fit_ms = timed(lambda: model.fit(xt, yt, 500, eval_x=xe, eval_y=ye))
    scores, predict_ms = timed(lambda: model.predict(xh))
    rounds = len(model.val_loss_history())
    print(f"\nDigits (multiclass): {model.n_classes()} classes, one tree per class a round; "
          f"early stopping ended after {rounds} rounds with {model.n_trees()} trees")
    print(f"  fit {fit_ms:.0f} ms, predict {predict_ms:.2f} ms; held-out accuracy "
          f"{metrics.accuracy_score(yh, scores.reshape(len(yh), -1).argmax(axis=1)):.4f}")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "digits.json")
        model.save_model(path)
        again = varnolt.VarnoltModel.load_model(path).predict(xh)
        print(f"  saved to a {os.path.getsize(path) / 1024:.0f} KB model file and loaded again: "
              + ("identical predictions" if np.array_equal(again, scores)
                 else "PREDICTIONS DIFFER"))


if __name__ == "__main__":
    binary_with_early_stopping()
    regression_with_subsampling()
    multiclass_and_model_file()
