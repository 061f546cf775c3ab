"""The log link's step bound: a "poisson" tree never carries a leaf's rows past the point where
their loss is lowest, so a start far below the labels comes back within a few trees instead of
being thrown far above them; fits whose leaves never overshoot keep their bits; and a fit whose
losses leave the finite numbers is refused under early stopping as it is without."""

import hashlib
import re

import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from saved_models import stored
from varnolt import VarnoltModel

N = 1000
LAMBDA = 1.0  # lambda_reg's default: the bound's L2 term


def draw(n=N, seed=0):
    """Five normal columns, counts of mean exp(0.5 x0 - 0.3 x1) (about 1.17), and per-row
    exposures from 0.5 to 20 with counts to match."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    rate = np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1])
    exposure = np.exp(rng.uniform(np.log(0.5), np.log(20.0), n))
    return x, rng.poisson(rate).astype(np.float64), exposure, rng.poisson(rate * exposure).astype(
        np.float64)


def case(start):
    """Rows, labels and initial scores of a start: "below-d" the log of the mean label less d on
    every row; "days-d" a per-row exposure offset d below its rate (days taken for years: d 5.9)."""
    x, y, exposure, counts = draw()
    kind, d = start.split("-")
    if kind == "below":
        return x, y, np.full(N, np.log(y.mean()) - float(d))
    rate = np.log(counts.sum() / exposure.sum())
    return x, counts, np.log(exposure) + rate - float(d)


STARTS = ["below-4", "below-5", "below-8", "below-20", "below-700", "days-5.9", "days-12"]


# Before the bound, 100 rounds at the defaults ended at 1.3e6 times the mean label from 5 below
# and 6.5e94 from 8 below (learning_rate 0.1: 1.9e29 from 8 below).
@pytest.mark.parametrize("lr", [0.3, 0.1])
@pytest.mark.parametrize("start", STARTS)
def test_a_far_start_ends_near_its_labels(start, lr):
    x, y, init = case(start)
    model = VarnoltModel(task="poisson", learning_rate=lr)
    model.fit(x, y, 100, init_score=init)
    ratio = model.predict(x, init_score=init).mean() / y.mean()
    assert 1 / 1.5 <= ratio <= 1.5, ratio


# Every path that sets leaf values: a round's several trees (in parallel, of mixed kinds, or one
# after the other under bootstrap draws), leaf models with terms, robust and honest values.
@pytest.mark.parametrize("options", [
    dict(n_trees_per_round=3), dict(n_trees_per_round=3, hetero_trees=True),
    dict(n_trees_per_round=2, bagging_temperature=0.5), dict(adaptive_leaf_experts=True),
    dict(leaf_median=True), dict(honest=True), dict(grow_policy="leafwise", max_leaves=16),
], ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_every_path_comes_back_from_a_far_start(options):
    x, y, init = case("below-8")
    model = VarnoltModel(task="poisson", **options)
    model.fit(x, y, 100, init_score=init)
    ratio = model.predict(x, init_score=init).mean() / y.mean()
    assert 1 / 1.5 <= ratio <= 1.5, ratio


def root(t, h, lam):
    """The x at which H e^x - (H - t) + lam x = 0 (the rows' regularised optimum), by bisection."""
    lo, hi = -800.0, 800.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if h * np.exp(mid) - (h - t) + lam * mid > 0:
            hi = mid
        else:
            lo = mid
    return 0.5 * (lo + hi)


def leaf_steps(model, x, y, init, lr, tmp_path, per_round=1):
    """Per tree and leaf: the leaf's step and its rows' optimum, from the rows' own sums at the
    margins before the tree's round (from predict_checkpoints, on the fit's start). A tree of a
    round of k stands for the round's move: its step is k x lr x value."""
    trees = stored(model, tmp_path)[0]["trees"]
    n_trees = len(trees)
    out = np.log(np.asarray(model.predict_checkpoints(x, list(range(n_trees))))).reshape(
        n_trees, -1)
    margins = out - out[0] + init
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(y), n_trees)
    steps = []
    for t, tree in enumerate(trees):
        mu = np.maximum(np.minimum(np.exp(margins[t - t % per_round]), 1e15), 1e-16)
        for leaf in np.unique(leaves[:, t]):
            rows = leaves[:, t] == leaf
            g, h = np.sum(mu[rows] - y[rows]), np.sum(mu[rows])
            steps.append((t, leaf, per_round * lr * tree["values"][leaf], root(g, h, LAMBDA)))
    return steps


def assert_within(steps):
    """No step passes its optimum on the side its rows want to move to (a step the other way, as
    a leaf correction's refit from above may take, moves them away from it instead)."""
    for t, leaf, step, optimum in steps:
        room = 1e-9 * max(1.0, abs(optimum))
        if step > 0 and optimum > 0:
            assert step <= optimum + room, (t, leaf, step, optimum)
        elif step < 0 and optimum < 0:
            assert step >= optimum - room, (t, leaf, step, optimum)


def on_optimum(steps):
    return [s for s in steps if s[2] > 0 and abs(s[2] - s[3]) <= 1e-7 * max(1, s[3])]


# Each leaf's step stops at its rows' optimum (to rounding), and from far below some leaves stop
# exactly there: the bound, not the Newton value, set them. A leaf correction takes each tree out
# of the margins and refits it there, under the same bound. A round of three trees lands no
# further than the mean of its trees' optima: each tree, three times its value, stops at the
# optimum of its rows where the round started, the round's later trees too: clipped gradients
# stand for no margins, and the bound reads the round's start margins itself (not those its
# earlier trees moved, where each later tree would stop short of that optimum). Momentum would do
# as well, but its values stop at the optimum itself, a learning rate's share of the way.
@pytest.mark.parametrize("start,lr,correction,per_round,options", [
    ("below-5", 0.3, 0, 1, {}), ("below-8", 0.1, 0, 1, {}), ("days-5.9", 0.3, 0, 1, {}),
    ("plain", 0.3, 0, 1, {}), ("below-5", 0.3, 1, 1, {}), ("below-8", 0.3, 2, 1, {}),
    ("below-5", 0.3, 0, 3, {}), ("below-5", 0.3, 0, 3, {"grad_clip": 0.5})])
def test_no_leaf_steps_past_its_optimum(start, lr, correction, per_round, options, tmp_path):
    x, y, init = case(start) if start != "plain" else (*draw()[:2], None)
    if init is None:
        init = np.full(N, np.log(y.mean()))
    model = VarnoltModel(task="poisson", learning_rate=lr, leaf_correction=correction,
                         n_trees_per_round=per_round, **options)
    model.fit(x, y, 12, init_score=init)
    steps = leaf_steps(model, x, y, init, lr, tmp_path, per_round)
    assert_within(steps)
    if correction == 0:
        landed = on_optimum(steps)
        assert (len(landed) > 0) == (start != "plain"), landed[:3]
        if per_round > 1:
            assert any(t % per_round for t, *_ in landed), landed[:3]


# The shrink toward the parent and the sibling smoothing come after the bound and move a leaf
# toward another node's value: from 5 below they carried 37 and 65 leaves of 30 trees past their
# optimum (rows up to 1.25 times it). The bound runs again after them.
@pytest.mark.parametrize("options", [dict(hierarchical_shrinkage=2.0),
                                     dict(leaf_sibling_smooth=0.5)],
                         ids=["hierarchical", "siblings"])
def test_the_shrinkage_steps_keep_every_leaf_short_of_its_optimum(options, tmp_path):
    x, y, init = case("below-5")
    model = VarnoltModel(task="poisson", learning_rate=0.3, **options)
    model.fit(x, y, 30, init_score=init)
    assert_within(leaf_steps(model, x, y, init, 0.3, tmp_path))


# Fits whose leaves never pass their optimum: the predictions the build before the bound gave.
PLAIN = {
    "defaults": ({}, "2bf5ca9758483ef7"),
    "learning_rate-0.1": ({"learning_rate": 0.1}, "457826cbd11c3567"),
    "subsample-colsample": ({"subsample_rate": 0.7, "colsample_bytree": 0.8}, "17debe534d8ae284"),
    "exposure-offsets": ({}, "2c23b8a5b98c51a5"),
}


@pytest.mark.parametrize("name", list(PLAIN))
def test_fits_that_never_overshoot_keep_their_bits(name):
    options, pinned = PLAIN[name]
    x, y, exposure, counts = draw(3000, seed=5)
    model = VarnoltModel(task="poisson", seed=3, **options)
    if name == "exposure-offsets":
        init = np.log(exposure) + np.log(counts.sum() / exposure.sum())
        model.fit(x, counts, 60, init_score=init)
        pred = model.predict(x, init_score=init)
    else:
        model.fit(x, y, 60)
        pred = model.predict(x)
    digest = hashlib.sha256(np.ascontiguousarray(pred, dtype=np.float64).tobytes()).hexdigest()
    assert digest[:16] == pinned


# The bound's sums run in chunks of rows on the pool: a far start (every tree bounded) on more rows
# than one chunk holds gives the same bits on one thread and on all.
@needs_two_processors
@pytest.mark.parametrize("extra", [dict(), dict(adam_beta2=0.9), dict(honest=True)],
                         ids=["sampled", "adam", "honest"])
def test_bounded_fit_same_on_one_and_all_threads(tmp_path, extra):
    rng = np.random.default_rng(9)
    x = rng.normal(size=(40_000, 6))
    y = rng.poisson(np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1])).astype(np.float64)
    init = np.full(len(y), np.log(y.mean()) - 6.0)
    options = dict(task="poisson", seed=4, subsample_rate=0.8, **extra)
    model = VarnoltModel(**options)
    model.fit(x, y, 8, init_score=init)
    np.testing.assert_array_equal(model.predict(x), one_cpu_predictions(
        tmp_path, x, y, options, 8, init_score=init))


def ortho_case():
    """600 training and 600 evaluation rows; every start 3 below the training mean."""
    rng = np.random.default_rng(1)
    x = rng.normal(size=(1200, 5))
    y = rng.poisson(0.5 * np.exp(0.6 * (x[:, 0] + np.sin(2 * x[:, 1])))).astype(np.float64)
    start = np.log(y[:600].mean()) - 3
    return x[:600], y[:600], x[600:], y[600:], np.full(600, start)


# Before the bound, this fit's validation losses ran 3.5e3, 2.8e3, 2.1e4, 1.8e4, 1.8e267, inf, NaN
# and early stopping kept 2 trees without a word.
@pytest.mark.parametrize("patience", [17, 0])
def test_orthogonalised_far_start_trains(patience):
    x, y, xe, ye, start = ortho_case()
    model = VarnoltModel(task="poisson", ortho_alpha=0.23, early_stopping_rounds=patience)
    model.fit(x, y, 10, eval_x=xe, eval_y=ye, init_score=start, eval_init_score=start)
    losses = np.asarray(model.val_loss_history())
    assert len(losses) == 10 and np.all(np.isfinite(losses))
    assert losses[-1] < losses[0]
    ratio = model.predict(xe, init_score=start).mean() / ye.mean()
    assert 1 / 1.5 <= ratio <= 1.5, ratio


DIVERGED = ("the training diverged: the validation loss of round {} is inf; learning_rate, "
            "ortho_alpha, refine_alpha, max_delta_step, lambda_reg and the scale of the labels "
            "can cause it (the model is kept as it was before the call)")


# Squared error at learning rate 50: every round multiplies the residuals by about -49, and the
# evaluation loss leaves the finite numbers after some 90 rounds, the predictions still finite.
# Early stopping with a patience past that round, whose best round is the first, used to keep that
# round's tree without a word. A patience that ends the fit before the loss turns keeps it.
@pytest.mark.parametrize("patience", [0, 100])
def test_a_loss_that_leaves_the_finite_numbers_is_refused(patience):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 6))
    y = x[:, 0] + 0.3 * rng.normal(size=600)
    model = VarnoltModel(task="regression", learning_rate=50.0, early_stopping_rounds=patience)
    message = "^" + re.escape(DIVERGED).replace(re.escape("{}"), r"(\d+)") + "$"
    with pytest.raises(ValueError, match=message) as refused:
        model.fit(x[:400], y[:400], 150, eval_x=x[400:], eval_y=y[400:])
    # The round named is the first whose loss is not finite: a fit of one round fewer trains.
    named = int(re.match(message, str(refused.value)).group(1))
    before = VarnoltModel(task="regression", learning_rate=50.0)
    before.fit(x[:400], y[:400], named - 1, eval_x=x[400:], eval_y=y[400:])
    assert len(before.val_loss_history()) == named - 1
    assert np.all(np.isfinite(before.val_loss_history()))
    with pytest.raises(ValueError, match="^" + re.escape(DIVERGED.format(named)) + "$"):
        VarnoltModel(task="regression", learning_rate=50.0).fit(
            x[:400], y[:400], named, eval_x=x[400:], eval_y=y[400:])
    short = VarnoltModel(task="regression", learning_rate=50.0, early_stopping_rounds=5)
    short.fit(x[:400], y[:400], 150, eval_x=x[400:], eval_y=y[400:])
    assert short.n_trees() == 1 and np.all(np.isfinite(short.val_loss_history()))


# The softmax loop's margins pass the float range within two rounds at this rate: its validation
# loss turns inf, then NaN. Early stopping used to keep the first round's trees without a word.
@pytest.mark.parametrize("patience", [0, 50])
def test_a_multiclass_loss_that_leaves_the_finite_numbers_is_refused(patience):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 6))
    y = np.digitize(x[:, 0] + 0.3 * rng.normal(size=600), [-0.5, 0.5]).astype(np.float64)
    model = VarnoltModel(task="multiclass", learning_rate=1e306, early_stopping_rounds=patience)
    with pytest.raises(ValueError, match="^" + re.escape(DIVERGED.format(2)) + "$"):
        model.fit(x[:400], y[:400], 20, eval_x=x[400:], eval_y=y[400:])


# Half the rows sit a million above their start (a column of their own tells them apart), each at
# a weight of 1e-3, and the step at learning rate 50 multiplies their residuals by about -7 a
# round; the other rows and every evaluation row start on their labels and keep a value of 0.
# After 176 rounds the training loss leaves the finite numbers while every prediction and every
# validation loss stays finite: early stopping kept the first tree without a word, and without it
# the fit was taken as it stood.
@pytest.mark.parametrize("patience", [0, 300])
def test_a_training_loss_that_leaves_the_finite_numbers_is_refused(patience):
    rng = np.random.default_rng(0)
    far = np.arange(400) < 200
    x = np.column_stack([rng.normal(size=(400, 2)), far.astype(np.float64)])
    y = rng.normal(size=400)
    y[far] += 1e6
    init = np.where(far, 0.0, y)
    ex = np.column_stack([rng.normal(size=(100, 2)), np.zeros(100)])
    ey = rng.normal(size=100)
    model = VarnoltModel(task="regression", max_depth=1, learning_rate=50.0, min_child_weight=0.01,
                         early_stopping_rounds=patience)
    message = DIVERGED.replace("the validation loss of round {} is inf",
                               "the training loss after the last round is inf")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        model.fit(x, y, 177, eval_x=ex, eval_y=ey, init_score=init, eval_init_score=ey,
                  sample_weight=np.where(far, 1e-3, 1.0))


def audited_case():
    """1,000 counts from two declared categorical columns (30 levels with effects of their own,
    five of them far below, and 60 levels), enough levels for each tree of a round of two to keep
    audit rows out of its growth and refit its values on all of its rows."""
    rng = np.random.default_rng(7)
    x = rng.normal(size=(1000, 7))
    x[:, 5] = rng.integers(0, 30, size=1000)
    effect = rng.normal(scale=0.7, size=30)
    effect[25:] = -5.0
    x[:, 6] = rng.integers(0, 60, size=1000)
    y = rng.poisson(np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1] + effect[x[:, 5].astype(int)]))
    return x, y.astype(np.float64), np.full(1000, np.log(y.mean()))


# Each tree of an audited round stands for the rows its values were refitted on, its audit rows
# among them. Bounded on its split rows alone, the round cut leaves well short of their optimum
# (at learning rate 0.3 one went from 0.12 to 0, its optimum 0.41) and let others pass it (at 0.6,
# 1.21 against 1.12). At 0.3 no leaf of the first round passes its optimum: the round keeps the
# values it had before any bound, those of the fit at 0.6 wherever that one stays short.
def test_an_audited_round_is_bounded_on_the_rows_it_was_refitted_on(tmp_path):
    x, y, init = audited_case()
    cats = [False] * 5 + [True, True]
    first = {}
    for lr in (0.3, 0.6):
        model = VarnoltModel(task="poisson", learning_rate=lr, n_trees_per_round=2,
                             cat_features=cats)
        model.fit(x, y, 3, init_score=init)
        trees = stored(model, tmp_path)[0]["trees"]
        leaves = np.asarray(model.leaf_indices(x)).reshape(len(y), len(trees))
        mu = np.exp(init)
        for t in range(2):
            for leaf in np.unique(leaves[:, t]):
                rows = leaves[:, t] == leaf
                optimum = root(np.sum(mu[rows] - y[rows]), np.sum(mu[rows]), LAMBDA)
                value = trees[t]["values"][leaf]
                first[lr, t, leaf] = value, optimum
                assert_within([(t, leaf, 2 * lr * value, optimum)])
                # A leaf is cut to 0 only where its rows stand at or above their optimum.
                assert value != 0.0 or optimum <= 1e-12, (lr, t, leaf, optimum)
    cut = 0
    for (lr, t, leaf), (value, optimum) in first.items():
        if lr == 0.6:
            if 1.2 * value < optimum * (1 - 1e-9):
                assert first[0.3, t, leaf][0] == value, (t, leaf)
            else:
                cut += 1
    assert cut > 0  # at 0.6 some leaves land on their optimum


def few_rows_many_levels(seed):
    """240 counts of mean about 400 from two columns and a declared 40-level category: an honest
    tree's tenth of estimation rows leaves many leaves with one estimation row or none."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(240, 8))
    x[:, 7] = rng.integers(0, 40, size=240)
    effect = rng.normal(scale=0.7, size=40)[x[:, 7].astype(int)]
    y = rng.poisson(np.exp(5 + x[:, 0] + 0.5 * x[:, 1] + effect)).astype(np.float64)
    return x, y, [False] * 7 + [True]


# An honest tree from a far start. A leaf without estimation rows kept the grower's unbounded
# value, and one with a few of them stepped its split rows on past their optimum: from 5 below the
# training mean ended 1e41 to 1e172 times the labels (one tree a round or two), 20 to 200 times
# with the first fault alone mended.
@pytest.mark.parametrize("options", [dict(), dict(n_trees_per_round=2)],
                         ids=["one-a-round", "two-a-round"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_an_honest_far_start_ends_near_its_labels(options, seed):
    x, y, cats = few_rows_many_levels(seed)
    start = np.full(len(y), np.log(y.mean()) - 5)
    model = VarnoltModel(task="poisson", learning_rate=0.3, seed=seed, honest=True,
                         honest_fraction=0.1, cat_features=cats, **options)
    model.fit(x, y, 100, init_score=start)
    ratio = model.predict(x, init_score=start).mean() / y.mean()
    assert 1 / 1.5 <= ratio <= 1.5, ratio


def zero_inflated(seed):
    """1,000 counts of mean about 3 from two columns and a declared 20-level category, 40% of them
    set to 0: the first 700 rows train, the rest are held out."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(1000, 6))
    x[:, 5] = rng.integers(0, 20, 1000)
    effect = rng.normal(0, 0.7, 20)[x[:, 5].astype(int)]
    y = rng.poisson(np.exp(1 + 0.6 * x[:, 0] - 0.4 * x[:, 1] + effect)).astype(np.float64)
    y[rng.random(1000) < 0.4] = 0
    return x, y, [False] * 5 + [True], 700


def honest_levels(seed):
    """few_rows_many_levels on 340 rows, the first 238 training."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(340, 8))
    x[:, 7] = rng.integers(0, 40, size=340)
    effect = rng.normal(scale=0.7, size=40)[x[:, 7].astype(int)]
    y = rng.poisson(np.exp(5 + x[:, 0] + 0.5 * x[:, 1] + effect)).astype(np.float64)
    return x, y, [False] * 7 + [True], 238


# Held-out rows from 5 below, where Adam or momentum conditioned the gradients or an honest tree
# was valued on a tenth of its rows. Rows the conditioning or the estimate left far below were
# taken up in small leaves, each landing its rows on their optimum in one step: a held-out row
# among several such groups took every jump (held-out means 5-50 times the labels, single rows
# 80-4,800 times, while the training rows ended near theirs). A value of other sums now stops at
# the optimum itself and its step takes the learning rate's share of it.
ADAM = dict(adam_beta2=0.9)
ADAM_MOMENTUM = dict(adam_beta2=0.999, grad_momentum=0.9)
HONEST = dict(honest=True, honest_fraction=0.1)
HONEST_TWO = dict(honest=True, honest_fraction=0.1, n_trees_per_round=2)


@pytest.mark.parametrize("fixture,seed,options,mean_within,rows_below", [
    (zero_inflated, 0, ADAM, None, 50),
    (zero_inflated, 1, ADAM, None, 50),
    (zero_inflated, 2, ADAM, None, 50),
    (zero_inflated, 1, ADAM_MOMENTUM, 2, None),
    (zero_inflated, 2, ADAM_MOMENTUM, 2, None),
    (zero_inflated, 3, ADAM_MOMENTUM, 2, None),
    (honest_levels, 3, HONEST, 2, 50),
    (honest_levels, 4, HONEST, 2, 50),
    (honest_levels, 6, HONEST, 2, 50),
    (honest_levels, 0, HONEST_TWO, 2, 50),
    (honest_levels, 3, HONEST_TWO, 2, 50),
    (honest_levels, 9, HONEST_TWO, 2, 50),
], ids=["adam-0", "adam-1", "adam-2", "adam-momentum-1", "adam-momentum-2", "adam-momentum-3",
        "honest-3", "honest-4", "honest-6", "honest-two-a-round-0", "honest-two-a-round-3",
        "honest-two-a-round-9"])
def test_held_out_rows_of_a_far_start_stay_near_their_labels(fixture, seed, options,
                                                             mean_within, rows_below):
    x, y, cats, n_train = fixture(seed)
    start = np.log(y[:n_train].mean()) - 5
    model = VarnoltModel(task="poisson", learning_rate=0.3, seed=seed, cat_features=cats,
                         **options)
    model.fit(x[:n_train], y[:n_train], 100, init_score=np.full(n_train, start))
    held, labels = x[n_train:], y[n_train:]
    mu = model.predict(held, init_score=np.full(len(labels), start))
    if mean_within is not None:
        ratio = mu.mean() / labels.mean()
        assert 1 / mean_within <= ratio <= mean_within, ratio
    if rows_below is not None:
        # Against each row's own label where every label is above 0, else the labels' mean.
        scale = labels if labels.min() > 0 else labels.mean()
        assert np.max(mu / scale) < rows_below, np.max(mu / scale)


# Out of sample: each tree's values come from the rows its half sample left out, and it moves the
# sample too. On an even count of rows the two lists are equally long: told apart by their length
# alone, the sample was never bounded, and from 3 below held-out means ended 6 to 1e15 times the
# labels (rows up to 2e16 times the largest training label) where the same fits on one row fewer
# ended at 0.7-1.0 of them.
@pytest.mark.parametrize("per_round", [1, 2], ids=["one-a-round", "two-a-round"])
@pytest.mark.parametrize("n_train", [238, 237], ids=["even", "odd"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_an_out_of_sample_honest_tree_bounds_its_sample_on_any_count(seed, n_train, per_round):
    x, y, cats, n = honest_levels(seed)
    start = np.log(y[:n_train].mean()) - 3
    model = VarnoltModel(task="poisson", learning_rate=0.3, seed=seed, cat_features=cats,
                         honest=True, honest_fraction=0.0, subsample_rate=0.5,
                         n_trees_per_round=per_round)
    model.fit(x[:n_train], y[:n_train], 100, init_score=np.full(n_train, start))
    mu = model.predict(x[n:], init_score=np.full(len(y) - n, start))
    assert 0.5 <= mu.mean() / y[n:].mean() <= 2, mu.mean() / y[n:].mean()
    assert mu.max() < 3 * y[:n_train].max(), mu.max() / y[:n_train].max()


# Every path that stores a tree's values passes them through one exit with the rows they stand
# for. Judged from predictions alone, whatever the leaf holds (a value, a lookup table, terms):
# per tree and leaf, its rows' margins where the tree's round started and the move the tree gives
# each (a tree of a round of k stands for the round's move: k times its own). Along that move the
# rows' regularised loss L(c) = sum(mu e^(c o) - y c o) + lam c^2 sum(h o^2) / (2 sum(h)) falls
# from c = 0 when the leaf moves its rows toward their optimum; it must not rise again by c = 1.
def leaf_slopes(model, x, y, init, per_round=1):
    """(tree, leaf, slope at the start, slope at the full move, largest move) per tree and leaf."""
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(y), -1)
    n_trees = leaves.shape[1]
    out = np.log(np.asarray(model.predict_checkpoints(x, list(range(n_trees + 1))))).reshape(
        n_trees + 1, -1)
    margins = out - out[0] + init
    found = []
    for t in range(n_trees):
        mu = np.maximum(np.minimum(np.exp(margins[t - t % per_round]), 1e15), 1e-16)
        move = per_round * (margins[t + 1] - margins[t])
        for leaf in np.unique(leaves[:, t]):
            rows = leaves[:, t] == leaf
            o, m, yl = move[rows], mu[rows], y[rows]
            reg = LAMBDA * np.sum(m * o * o) / np.sum(m)
            start = np.sum(o * (m - yl))
            end = np.sum(o * (m * np.exp(o) - yl)) + reg
            scale = np.sum(np.abs(o) * (m * np.exp(o) + yl)) + reg
            found.append((t, leaf, start, end / max(scale, 1e-300), np.max(np.abs(o))))
    return found


def levels_case(seed=0, n=1200):
    """Five normal columns and a declared 30-level category, counts of mean about 6."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 30, n)
    effect = rng.normal(0, 0.6, 30)[x[:, 5].astype(int)]
    y = rng.poisson(np.exp(1.8 + 0.5 * x[:, 0] - 0.3 * x[:, 1] + effect)).astype(np.float64)
    return x, y, [False] * 5 + [True]


LOOKUPS = dict(cat_lookup_smooth=5.0)
EXPERTS = dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0)


# One row per path: the serial chain, a parallel round, the pass after the shrink steps, an honest
# tree's split rows, the leaf-correction refit, lookup tables and leaf models, and conditioned
# gradients (whose values also take no step that raises their rows' loss from the start, tables
# and leaf models too: from far below those kept 9 and 126 such leaves where plain leaves kept
# none). The passes after the loop (leaf splits, the refinement, the backfit every few rounds)
# refit each tree from the margins of all the others, so only the last tree is judged where it
# was refitted: the margins of the trees before it. Their rows carry tables or terms, whose trees
# those passes stored unjudged (up to 20 leaves of the last tree past their optimum). The leaf
# splits of plain leaves stored theirs unjudged as well: a new leaf keeps most of its parent's
# output, which may lie past the optimum of its own rows (4-25 leaves of the last tree).
@pytest.mark.parametrize("options,per_round,conditioned,rounds,last_only", [
    (dict(), 1, False, 12, False),
    (dict(n_trees_per_round=3), 3, False, 12, False),
    (dict(leaf_sibling_smooth=0.5), 1, False, 12, False),
    (dict(honest=True), 1, False, 12, False),
    (dict(honest=True, n_trees_per_round=2), 2, False, 12, False),
    (dict(leaf_correction=2), 1, False, 12, False),
    (LOOKUPS, 1, False, 12, False),
    (EXPERTS, 1, False, 12, False),
    (dict(adam_beta2=0.9, **LOOKUPS), 1, True, 12, False),
    (dict(adam_beta2=0.9, **EXPERTS), 1, True, 12, False),
    (dict(grad_momentum=0.9, **EXPERTS), 1, True, 12, False),
    (dict(n_leaf_splits=1, max_delta_step=1.0, **EXPERTS), 1, False, 12, True),
    (dict(n_leaf_splits=1), 1, False, 12, True),
    (dict(n_leaf_splits=2), 1, False, 12, True),
    (dict(n_refine=1, learning_rate=0.8, max_delta_step=1.0, leaf_linear=True), 1, False, 12, True),
    (dict(refine_every=2, learning_rate=1.0, max_delta_step=1.0, **LOOKUPS), 1, False, 8, True),
], ids=["serial", "parallel", "siblings", "honest", "honest-two-a-round", "leaf-correction",
        "lookups", "leaf-models", "adam-lookups", "adam-leaf-models", "momentum-leaf-models",
        "leaf-splits", "plain-leaf-splits", "two-leaf-splits", "refinement-leaf-terms",
        "backfit-lookups"])
def test_every_path_stores_values_that_land_no_row_past_its_optimum(options, per_round,
                                                                   conditioned, rounds, last_only):
    x, y, cats = levels_case()
    init = np.full(len(y), np.log(y.mean()) - 5)
    model = VarnoltModel(task="poisson", seed=3, cat_features=cats,
                         **{"learning_rate": 0.3, **options})
    model.fit(x, y, rounds, init_score=init)
    found = leaf_slopes(model, x, y, init, per_round)
    if last_only:
        found = [f for f in found if f[0] == rounds - 1]
    passed = [f for f in found if f[2] < 0 and f[3] > 1e-7]
    assert not passed, passed[:3]
    if conditioned:
        wrong_way = [f for f in found if f[2] > 0 and f[4] > 1e-12]
        assert not wrong_way, wrong_way[:3]


# From the plain start an honest leaf keeps the estimate of its estimation rows, or without any
# the value its split rows gave it; the bound on the rows it moves only cuts a step that passes
# their optimum. A second pass that dropped every value pointing away from the moved rows'
# optimum, and the leaves without estimation rows, left 53% of the leaves at exactly 0 (82% at
# honest_fraction 0.1) and held out up to 7 times worse.
@pytest.mark.parametrize("options", [dict(), dict(honest_fraction=0.1),
                                     dict(n_trees_per_round=2)],
                         ids=["honest", "tenth", "two-a-round"])
def test_honest_leaves_from_the_plain_start_keep_their_values(options, tmp_path):
    x, y, cats = levels_case(1, n=600)
    model = VarnoltModel(task="poisson", learning_rate=0.3, seed=2, honest=True, cat_features=cats,
                         **options)
    model.fit(x, y, 20)
    trees = stored(model, tmp_path)[0]["trees"]
    leaves = [v for tree in trees for v, f in zip(tree["values"], tree["split_features"])
              if f == 0xFFFFFFFF]
    assert np.count_nonzero(np.asarray(leaves) == 0.0) == 0


# The backfit refits a leaf model's tree at margins that keep its tables and terms, and then
# stores it from the margins without any of its output: where it is judged. Judged at the margins
# that still held it, each tree from 5 below was cut back by what it already gave its rows, and
# the training rows ended at 0.90-0.93 of their labels (held-out deviance up to 1.4 times).
@pytest.mark.parametrize("seed", [0, 1, 3])
def test_the_backfit_stores_a_leaf_models_tree_from_the_margins_without_it(seed):
    x, y, cats = levels_case(seed, n=1000)
    n = 700
    start = np.full(n, np.log(y[:n].mean()) - 5)
    model = VarnoltModel(task="poisson", learning_rate=0.3, seed=seed, cat_features=cats,
                         refine_every=3, **EXPERTS)
    model.fit(x[:n], y[:n], 60, init_score=start)
    ratio = model.predict(x[:n], init_score=start).mean() / y[:n].mean()
    assert 0.97 <= ratio <= 1.03, ratio


def wide_counts(seed):
    """1,200 counts times 100 (mean about 500) from five normal columns and declared columns of 8,
    120 and 8 levels; the first 840 rows train."""
    rng = np.random.default_rng(seed)
    n = 1200
    x = np.column_stack([rng.normal(size=(n, 5)), rng.integers(0, 8, n), rng.integers(0, 120, n),
                         rng.integers(0, 8, n)]).astype(np.float64)
    eta = 1.5 + 0.4 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * x[:, 2] * x[:, 3]
    for j, k in ((5, 8), (6, 120), (7, 8)):
        eta = eta + rng.normal(0.0, 0.5, k)[x[:, j].astype(int)]
    return x, 100.0 * rng.poisson(np.exp(eta)).astype(np.float64), [False] * 5 + [True] * 3, 840


# A leaf's rows hold few of the 120 levels, and a split of the leaf on that column left every
# level they did not hold on the right, with the rows that pulled down: held-out rows of those
# levels went there tree after tree, and the fits held out at 0.21-0.45 of their labels (0.74-0.81
# without the splits, the training rows at theirs). Such levels now go where unseen ones go.
@pytest.mark.parametrize("splits", [1, 3])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_leaf_splits_on_a_wide_column_hold_out_near_the_labels(seed, splits):
    x, y, cats, n = wide_counts(seed)
    model = VarnoltModel(task="poisson", seed=seed, cat_features=cats, n_leaf_splits=splits)
    model.fit(x[:n], y[:n], 35)
    ratio = model.predict(x[n:]).mean() / y[n:].mean()
    assert 0.5 <= ratio <= 2, ratio


def wide_levels(seed):
    """1,600 counts (times 100) from five numeric columns and declared categories of 8, 3 and 120
    levels; the first 1,200 rows train."""
    r = np.random.default_rng(seed)
    x = r.normal(size=(1600, 8))
    for j, levels in zip((5, 6, 7), (8, 3, 120)):
        x[:, j] = r.integers(0, levels, 1600)
    effects = [r.normal(0, s, k) for s, k in ((0.5, 8), (0.3, 3), (0.7, 120))]
    f = 0.5 * x[:, 0] - 0.3 * x[:, 1] + np.sin(x[:, 2]) + sum(
        e[x[:, j].astype(int)] for e, j in zip(effects, (5, 6, 7)))
    y = r.poisson(np.exp(0.3 + 0.5 * f)) * 100.0
    return x, y, [False] * 5 + [True] * 3, 1200, None


def weightless_fifth(seed):
    """3,300 counts of mean about 2 from nine numeric columns and two declared 8-level categories;
    the first 2,500 rows train, a fifth of them at weight 0."""
    r = np.random.default_rng(seed)
    x = r.normal(size=(3300, 11))
    x[:, 9:] = r.integers(0, 8, size=(3300, 2))
    e1, e2 = r.normal(0, 0.5, 8), r.normal(0, 0.5, 8)
    f = (0.5 * x[:, 0] - 0.3 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3] + e1[x[:, 9].astype(int)]
         + e2[x[:, 10].astype(int)])
    y = r.poisson(np.exp(0.5 + 0.5 * f)).astype(np.float64)
    w = np.where(r.random(2500) < 0.2, 0.0, 1.0)
    return x, y, [False] * 9 + [True] * 2, 2500, w


def weighted_deviance(y, mu, w):
    terms = np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / np.maximum(mu, 1e-300)), 0.0)
    return 2 * np.sum(w * (terms - (y - mu))) / np.sum(w)


EXPERT_LEAVES = dict(adaptive_leaf_experts=True)


# Leaf models refitted by the leaf correction, and conditioned gradients beside rows of weight 0,
# from far below. The correction's refit replaced a leaf's constant beside the terms the loop had
# fitted, and those leaves took rows below their optimum further down; tables and terms it refitted
# from the gradients with the tree in (and trees grown on Adam's gradients) landed small groups on
# their optimum tree after tree: training deviance climbing until a labelled row was predicted 0,
# held-out means up to 1e18 times the labels (Adam without leaf models: 130 to 4,960). Momentum's
# refits are not held as Adam's: held so, one pass from 5 below stood at its start. A leaf's rows
# of weight 0 made its bound's slope NaN under momentum, which kept its step: the first tree took
# the weighted deviance from 30.5 to 1e243 and the fit ended as a success. No tree may raise the
# training deviance, and held-out rows end near their labels.
@pytest.mark.parametrize("fixture,below,options", [
    (wide_levels, 10, dict(leaf_correction=2, **EXPERT_LEAVES)),
    (wide_levels, 10, dict(leaf_correction=1, **EXPERT_LEAVES)),
    (wide_levels, 5, dict(leaf_correction=2, **EXPERT_LEAVES)),
    (wide_levels, 10, dict(leaf_correction=1, cat_lookup_smooth=5.0, **EXPERT_LEAVES)),
    (wide_levels, 10, dict(leaf_correction=2, adam_beta2=0.9)),
    (weightless_fifth, 8, dict(leaf_correction=2, adam_beta2=0.9)),
    (wide_levels, 5, dict(leaf_correction=1, grad_momentum=0.9)),
    (weightless_fifth, 8, dict(grad_momentum=0.9, **EXPERT_LEAVES)),
    (weightless_fifth, 8, dict(grad_momentum=0.5, **EXPERT_LEAVES)),
    (weightless_fifth, 8, dict(adam_beta2=0.9, **EXPERT_LEAVES)),
], ids=["correction-2", "correction-1", "correction-2-from-5", "correction-1-tables",
        "adam-correction", "adam-correction-weightless", "momentum-correction",
        "momentum-0.9-weightless",
        "momentum-0.5-weightless", "adam-weightless"])
def test_leaf_models_and_conditioned_values_from_far_below_descend(fixture, below, options):
    x, y, cats, n, w = fixture(0)
    weights = np.ones(n) if w is None else w
    start = np.log(np.average(y[:n], weights=weights)) - below
    model = VarnoltModel(task="poisson", learning_rate=0.3, seed=0, cat_features=cats, **options)
    model.fit(x[:n], y[:n], 30, init_score=np.full(n, start), sample_weight=w)
    k = model.n_trees()
    outs = np.asarray(model.predict_checkpoints(x[:n], list(range(k + 1)))).reshape(k + 1, n)
    deviances = [weighted_deviance(y[:n], np.exp(start) * o / outs[0], weights) for o in outs]
    rises = [t for t in range(k) if deviances[t + 1] > deviances[t] * (1 + 1e-9)]
    assert not rises, (rises[:3], deviances[:5])
    assert deviances[-1] < 0.2 * deviances[0], deviances[-1] / deviances[0]
    held = model.predict(x[n:], init_score=np.full(len(y) - n, start)).mean() / y[n:].mean()
    assert 1 / 3 <= held <= 3, held
