"""The leaf-correction pass (`leaf_correction`): each pass refits the new tree's leaves from the
gradients at the margins with the tree in and replaces its values, which shrinks a tree that
stepped short of its rows and moves with every pass; a pass that would leave the training
objective above the margins without the tree (a tree that overshot its rows, as from a start far
from the labels) is replaced by one refit at the margins without the tree, and the passes stop.
`max_delta_step` caps every refitted value."""

import numpy as np
import pytest

import leaf_correction_pins as pins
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


def losses_by_tree(task, model, x, y, init):
    """The training objective after 0, 1, ... trees, at the margins the fit started from."""
    t = model.n_trees()
    margins = pins.margins_of(task, model.predict_checkpoints(x, list(range(t + 1))))
    margins = margins.reshape(t + 1, -1)
    # The model's start (its base score) is not the fit's: the trees sit on `init`.
    margins = margins - margins[0] + init
    return np.array([pins.objective(task, m, y) for m in margins])


# Without a cap, from the plain start (any start under squared error), no pass overshoots: the
# fits are those of the pass as it was before it was judged (commit d32d95c), bit for bit, with
# `leaf_var_shrink` too; and every fit without the pass is, but the "poisson" one from the far
# start, whose overshooting leaves the loop now holds to their optimum.
@pytest.mark.parametrize("case", pins.CASES, ids=[pins.case_name(*c) for c in pins.CASES])
def test_fits_without_an_overshooting_pass_keep_the_pass_before(case):
    assert pins.predictions_hash(case) == pins.pinned()[pins.case_name(*case)]


# From a start far from the labels the pass before turned every tree against its rows: the
# poisson fits with 1 and 3 passes ended at training deviance 600-710 against 0.14-0.25 without
# the pass, each of their 50 trees raising it, and with `max_delta_step` 0.7 the fits with 2
# passes did; binary fits ended at 0.2-16 against 0.1-0.26. Now no tree raises the objective. The
# pass holds back (it shrinks the trees that undershoot), so the training objective ends above the
# fit without it, at most about 2.5 times (0.25 -> 0.61 on poisson seed 0 with one pass).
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
        assert corrected[-1] <= 3.0 * plain[-1], (count, corrected[-1], plain[-1])


# `max_delta_step` caps every value the pass leaves, split nodes included, as it caps the chain's:
# from the plain start, where the passes run, and from the far one, where a pass falls back. A
# ranking's tree is shifted after the cap so that its training outputs average 0 (the pair loss
# reads no common shift): its values lie within the cap of that shift, a span of twice the cap.
CAP = 0.7


@pytest.mark.parametrize("start", ["plain", "far"])
@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
@pytest.mark.parametrize("count", [1, 2, 3])
def test_no_value_passes_the_step_cap(task, start, count):
    model, *_ = pins.fit(task, count, start, CAP)
    for i, values in enumerate(pins.node_values(model)):
        finite = values[~np.isnan(values)]
        if task == "rank":
            assert np.ptp(finite) <= 2 * CAP + 1e-12, (i, finite.min(), finite.max())
        else:
            assert np.max(np.abs(finite)) <= CAP, (i, finite.min(), finite.max())


def plain_predictions(task, **options):
    model, _, y, xh, _ = pins.fit(task, start="plain", cap=0.0, **options)
    return pins.held_out_margins(task, model, xh, "plain", y)


# Each count is a fit of its own (each pass starts where the last one left the tree), and the
# variance shrink moves a corrected fit from the plain start.
@pytest.mark.parametrize("task", pins.TASKS)
def test_counts_and_the_variance_shrink_move_a_plain_fit(task):
    fits = [plain_predictions(task, count=count) for count in (1, 2, 3)]
    for a, b in ((0, 1), (0, 2), (1, 2)):
        assert np.max(np.abs(fits[a] - fits[b])) > 1e-6, (a + 1, b + 1)
    shrunk = plain_predictions(task, count=1, shrink=1.0)
    assert np.max(np.abs(shrunk - fits[0])) > 1e-6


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
