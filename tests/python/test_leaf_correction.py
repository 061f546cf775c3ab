"""The leaf-correction pass (`leaf_correction`) refits each new tree's leaves with the tree taken out
of the margins, and keeps a refit only where the loop's training objective does not rise: from a
start far from the labels no correction count turns the trees against their rows."""

import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from varnolt import VarnoltModel


def far_start(task, seed, n=200):
    """Five normal columns; "poisson" labels about 18 (a signal s of the columns on the log scale)
    started at 0.3 s, predictions about 1; "binary" labels of a logistic of s started at -4."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    s = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 0] * x[:, 2]
    if task == "poisson":
        return x, rng.poisson(18.0 * np.exp(0.3 * s)).astype(np.float64), 0.3 * s
    y = (rng.random(n) < 1 / (1 + np.exp(-1.5 * s))).astype(np.float64)
    return x, y, np.full(n, -4.0)


def objective(task, margins, y):
    """The mean training objective at `margins`: the Poisson deviance, or the log-loss."""
    if task == "poisson":
        mu = np.exp(margins)
        return float(2.0 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / mu), 0.0)
                                   - (y - mu)))
    return float(np.mean(np.logaddexp(0.0, margins) - y * margins))


def losses_by_tree(task, model, x, y, init):
    """The training objective after 0, 1, ... trees, at the margins the fit started from."""
    t = model.n_trees()
    out = np.asarray(model.predict_checkpoints(x, list(range(t + 1))), dtype=np.float64)
    margins = out.reshape(t + 1, -1)
    if task == "poisson":
        margins = np.log(margins)
    # The model's start (its base score) is not the fit's: the trees sit on `init`.
    margins = margins - margins[0] + init
    return np.array([objective(task, m, y) for m in margins])


# Before the mend (gradients taken with the tree in the margins, every refit kept) the poisson
# fits with 1 and 3 passes ended at training deviance 600-710 against 0.14-0.24 without the pass,
# every one of their 50 trees raising it, and with `max_delta_step` 0.7 the fits with 2 passes
# did; the binary fits ended at 0.24-23 against 0.16-0.26. Now not one tree raises the objective
# and every count ends within 1.15 times the fit without the pass (poisson below it).
CASES = [(task, seed, mds) for task in ("poisson", "binary") for seed in range(3)
         for mds in (0.0, 0.7)]


@pytest.mark.parametrize("task,seed,mds", CASES)
def test_no_correction_count_raises_the_training_loss(task, seed, mds):
    x, y, init = far_start(task, seed)

    def losses(count):
        model = VarnoltModel(task=task, learning_rate=0.3, max_depth=3, seed=7,
                             leaf_correction=count, max_delta_step=mds)
        model.fit(x, y, 50, init_score=init)
        return losses_by_tree(task, model, x, y, init)

    plain = losses(0)
    for count in (1, 2, 3):
        corrected = losses(count)
        rises = np.flatnonzero(corrected[1:] > corrected[:-1] * (1 + 1e-9))
        assert len(rises) == 0, (count, rises[:5] + 1, corrected[rises[:5] + 1])
        assert corrected[-1] <= 1.15 * plain[-1], (count, corrected[-1], plain[-1])


# The judged passes sum the training loss in chunks fixed by the row count: a fit on one processor
# and on every processor give the same predictions.
@needs_two_processors
@pytest.mark.parametrize("task", ["poisson", "binary"])
def test_corrected_fit_same_on_one_and_all_processors(tmp_path, task):
    x, y, _ = far_start(task, 0, n=20_000)
    options = dict(task=task, learning_rate=0.3, max_depth=5, seed=7, leaf_correction=2)
    model = VarnoltModel(**options)
    model.fit(x, y, 20)
    np.testing.assert_array_equal(one_cpu_predictions(tmp_path, x, y, options, 20),
                                  np.asarray(model.predict(x)))
