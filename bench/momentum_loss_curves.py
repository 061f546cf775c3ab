"""Training loss of "regression" fits under `grad_momentum`, tree by tree: at a high learning rate
the averaged gradients keep pushing the trees on past where the rows' residuals turned, and the
training loss rises again.

Two sets: "example", the rows of the README's first example (`default_rng(0)`, 10,000 x 20 normal
columns, y = 2 x0 + sin(x1) + noise of sd 0.1), and "diabetes", scikit-learn's bundled diabetes
set (442 rows, its labels as they are). Default options but for `learning_rate` (0.5, 0.3, 0.1)
and `grad_momentum` (0, 0.5, 0.9), `seed=7`, 100 rounds. Prints per set, rate and momentum the
training MSE at 0, 3, 11, 30 and 100 trees, its least value over the first trees and the highest
value after it (with their tree counts: a rise when the second lies above the first).

    PYTHONPATH=build/test python3 bench/momentum_loss_curves.py [--parts example,diabetes]
"""

import numpy as np

from module_runs import run_parts

ROUNDS = 100
MARKS = (0, 3, 11, 30, 100)


def curve(model, x, y):
    return [float(np.mean((np.asarray(model.predict_truncated(x, k)) - y) ** 2))
            for k in range(ROUNDS + 1)]


def table(VarnoltModel, x, y):  # noqa: N803
    print("| learning_rate | grad_momentum | " + " | ".join(f"{k} trees" for k in MARKS)
          + " | least (trees) | highest after it (trees) |")
    print("|---" * (len(MARKS) + 4) + "|")
    for rate in (0.5, 0.3, 0.1):
        for momentum in (0.0, 0.5, 0.9):
            model = VarnoltModel(task="regression", learning_rate=rate, grad_momentum=momentum,
                                 seed=7)
            model.fit(x, y, ROUNDS)
            c = np.array(curve(model, x, y))
            # the first trough: the least value before the curve first rises
            rises = np.nonzero(np.diff(c) > 0)[0]
            low = int(rises[0]) if len(rises) else ROUNDS
            high = low + int(np.argmax(c[low:]))
            print(f"| {rate} | {momentum} | " + " | ".join(f"{c[k]:.4g}" for k in MARKS)
                  + f" | {c[low]:.4g} ({low}) | {c[high]:.4g} ({high}) |", flush=True)


def example(VarnoltModel):  # noqa: N803
    rng = np.random.default_rng(0)
    x = rng.normal(size=(10_000, 20))
    y = x[:, 0] * 2.0 + np.sin(x[:, 1]) + rng.normal(scale=0.1, size=10_000)
    print("README example rows (10,000 x 20), training MSE")
    table(VarnoltModel, x, y)


def diabetes(VarnoltModel):  # noqa: N803
    from sklearn import datasets  # noqa: PLC0415

    x, y = datasets.load_diabetes(return_X_y=True)
    print("scikit-learn diabetes (442 rows), training MSE")
    table(VarnoltModel, x, y.astype(np.float64))


def main():
    return run_parts(__doc__, {"example": example, "diabetes": diabetes})


if __name__ == "__main__":
    raise SystemExit(main())
