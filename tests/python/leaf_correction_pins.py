"""Fits of the leaf-correction pass (`leaf_correction`) and the hash of the held-out predictions
the build of commit d32d95c made of each. That build ran every pass with the gradients at the
margins with the tree in and the refit replacing the tree's values, without judging the passes
and without capping the refit; the pass does the same wherever no pass raises the training
objective above the margins without the tree and no refitted value passes `max_delta_step`: the
fits pinned here, without a cap, from the plain start (any start under squared error, whose trees
never overshoot), and every fit without the pass but the "poisson" one from the far start.

test_leaf_correction.py reads leaf_correction_pins.json. Written once, from a build of d32d95c:

    PYTHONPATH=<build of d32d95c> python3 tests/python/leaf_correction_pins.py --write

The "poisson" fit from the far start without the pass ("poisson-far-count0-cap0.0") was pinned
again when the loop came to hold each leaf's step to its rows' log-link optimum: its first trees'
Newton steps passed it, which the fits with the pass take back there.
"""

import hashlib
import json
import pathlib
import sys

import numpy as np

PINS = pathlib.Path(__file__).with_name("leaf_correction_pins.json")
TASKS = ("regression", "binary", "poisson")
ROUNDS = 30
FAR = 3.0


def draw(task, seed=0, n=400, n_held_out=2000):
    """Five normal columns and labels of a signal s of them: regression s plus noise, binary a
    logistic of 1.5 s, poisson counts of mean 3 e^(0.5 s). Training and held-out rows."""
    rng = np.random.default_rng(seed)
    m = n + n_held_out
    x = rng.normal(size=(m, 5))
    s = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2]
    if task == "poisson":
        y = rng.poisson(3.0 * np.exp(0.5 * s)).astype(np.float64)
    elif task in ("binary", "rank"):
        y = (rng.random(m) < 1 / (1 + np.exp(-1.5 * s))).astype(np.float64)
    else:
        y = s + 0.5 * rng.normal(size=m)
    return x[:n], y[:n], x[n:], y[n:]


def base_margin(task, y):
    mean = float(np.mean(y))
    if task == "poisson":
        return np.log(mean)
    if task in ("binary", "rank"):
        return np.log(mean / (1 - mean))
    return mean


def objective(task, margins, y):
    """The mean training objective at `margins`."""
    if task == "poisson":
        mu = np.exp(margins)
        return float(2.0 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / mu), 0.0)
                                   - (y - mu)))
    if task in ("binary", "rank"):
        return float(np.mean(np.logaddexp(0.0, margins) - y * margins))
    return float(np.mean((margins - y) ** 2))


def margins_of(task, out):
    out = np.asarray(out, dtype=np.float64)
    return np.log(out) if task == "poisson" else out


def fit(task, count, start, cap, shrink=0.0, lr=0.3):
    """The fitted model, its training and held-out data and the start of its margins (the base
    score's place taken by the far start when there is one)."""
    from varnolt import VarnoltModel  # noqa: PLC0415 - the module under test is on PYTHONPATH

    x, y, xh, yh = draw(task)
    model = VarnoltModel(task=task, learning_rate=lr, max_depth=3, seed=7, leaf_correction=count,
                         max_delta_step=cap, leaf_var_shrink=shrink)
    if start == "far":
        model.fit(x, y, ROUNDS, init_score=np.full(len(y), base_margin(task, y) - FAR))
    else:
        model.fit(x, y, ROUNDS)
    return model, x, y, xh, yh


def held_out_margins(task, model, xh, start, y):
    held = margins_of(task, model.predict(xh))
    if start == "far":
        held = held - margins_of(task, model.predict_checkpoints(xh, [0])) + (
            base_margin(task, y) - FAR)
    return held


def training_losses(task, model, x, y, start):
    """The training objective after 0, 1, ... trees, at the margins the fit started from."""
    t = model.n_trees()
    margins = margins_of(task, model.predict_checkpoints(x, list(range(t + 1)))).reshape(t + 1, -1)
    if start == "far":
        margins = margins - margins[0] + (base_margin(task, y) - FAR)
    return np.array([objective(task, m, y) for m in margins])


def prediction_hash(held):
    return hashlib.sha256(np.ascontiguousarray(held, dtype=np.float64).tobytes()).hexdigest()


def node_values(model):
    """Every node value of every tree, per tree, from the model file."""
    import os  # noqa: PLC0415
    import tempfile  # noqa: PLC0415

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.json")
        model.save_model(path)
        trees = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))["model"]["trees"]
    return [np.asarray(t["values"], dtype=np.float64) for t in trees]


def case_name(task, count, start, cap, shrink=0.0):
    name = f"{task}-{start}-count{count}-cap{cap}"
    return name + (f"-shrink{shrink}" if shrink else "")


CASES = [(task, count, start, cap, 0.0) for task in TASKS for start in ("plain", "far")
         for cap in (0.0, 0.7) for count in range(4)
         if count == 0 or (cap == 0.0 and (start == "plain" or task == "regression"))]
CASES += [(task, 1, "plain", 0.0, 1.0) for task in TASKS]


def predictions_hash(case):
    task, count, start, cap, shrink = case
    model, _, y, xh, _ = fit(task, count, start, cap, shrink)
    return prediction_hash(held_out_margins(task, model, xh, start, y))


def pinned():
    return json.loads(PINS.read_text(encoding="utf-8"))


def main():
    if sys.argv[1:] != ["--write"]:
        print(__doc__)
        return 2
    pins = {case_name(*case): predictions_hash(case) for case in CASES}
    PINS.write_text(json.dumps(pins, indent=1, sort_keys=True) + "\n", encoding="utf-8")
    print(f"wrote {PINS} ({len(pins)} cases)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
