"""Quick start: train varnolt on two real data sets with an evaluation set and early stopping, then
report held-out metrics and timing (and, where the model file is available, a saved-and-loaded run).

Data: scikit-learn's bundled breast-cancer (binary) and diabetes (regression) sets, which ship with
the package and need no download. scripts/example.sh installs scikit-learn when it is missing.
"""
import os
import tempfile
import time

import numpy as np

import varnolt


def split(x, y, seed):
    """60% training, 20% evaluation (early stopping), 20% held out for the metrics."""
    order = np.random.default_rng(seed).permutation(len(y))
    a, b = int(0.6 * len(y)), int(0.8 * len(y))
    parts = order[:a], order[a:b], order[b:]
    return [(np.ascontiguousarray(x[p], dtype=np.float64), y[p].astype(np.float64))
            for p in parts]


def roc_auc(y, score):
    """Mann-Whitney AUC with average ranks for ties."""
    order = np.argsort(score, kind="mergesort")
    ranks = np.empty(len(score))
    sorted_scores = score[order]
    i = 0
    while i < len(score):
        j = i
        while j + 1 < len(score) and sorted_scores[j + 1] == sorted_scores[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2 + 1
        i = j + 1
    pos = y > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return (ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)


def binary_metrics(y, margin):
    p = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return {
        "auc": roc_auc(y, margin),
        "log_loss": float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))),
        "accuracy": float(np.mean((p > 0.5) == (y > 0.5))),
    }


def regression_metrics(y, pred):
    rmse = float(np.sqrt(np.mean((pred - y) ** 2)))
    return {"rmse": rmse, "r2": float(1 - np.mean((pred - y) ** 2) / np.var(y))}


def optional_query(model, name):
    """A model query, or None while that part of the module is still being built."""
    try:
        return getattr(model, name)()
    except NotImplementedError:
        return None


def run(title, task, x, y, metrics, **options):
    (xt, yt), (xe, ye), (xh, yh) = split(x, y, seed=42)
    model = varnolt.VarnoltModel(task=task, seed=7, early_stopping_rounds=20, **options)
    start = time.perf_counter()
    model.fit(xt, yt, 500, eval_x=xe, eval_y=ye)
    fit_seconds = time.perf_counter() - start
    start = time.perf_counter()
    pred = model.predict(xh)
    predict_seconds = time.perf_counter() - start

    print(f"\n{title}: {len(yt)} training, {len(ye)} evaluation, {len(yh)} held-out rows, "
          f"{x.shape[1]} features")
    best = optional_query(model, "best_tree_count")
    if best is not None:
        print(f"  early stopping kept {best} trees")
    print(f"  fit {fit_seconds * 1000:.1f} ms, predict {predict_seconds * 1000:.2f} ms")
    held_out = metrics(yh, pred)
    print("  held-out " + ", ".join(f"{k} {v:.4f}" for k, v in held_out.items()))

    # Save, load and predict again: the loaded model must give the same numbers.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.json")
        try:
            model.save_model(path)
            loaded = varnolt.VarnoltModel.load_model(path)
        except NotImplementedError:
            print("  (the model file is not available in this build yet; skipped save/load)")
            return
        again = loaded.predict(xh)
        same = np.array_equal(again, pred)
        print(f"  after save_model/load_model ({os.path.getsize(path)} bytes): "
              + ", ".join(f"{k} {v:.4f}" for k, v in metrics(yh, again).items())
              + ("  [identical predictions]" if same else "  [PREDICTIONS DIFFER]"))


def main():
    from sklearn import datasets
    cancer = datasets.load_breast_cancer()
    run("Breast cancer (binary)", "binary", cancer.data, cancer.target, binary_metrics,
        max_depth=4, learning_rate=0.05)
    diabetes = datasets.load_diabetes()
    run("Diabetes (regression)", "regression", diabetes.data, diabetes.target,
        regression_metrics, max_depth=3, learning_rate=0.05, min_child_weight=5.0)


if __name__ == "__main__":
    main()
