"""Passes after the loop: refinement, collapse, leaf splits, the periodic backfit, linear leaf
terms, soft-routing leaves, per-category offsets and the corrective block refit; their effect on
training, threads, the saved file and held-out quality."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import margin_sweep
from many_levels import CAT_FEATURES as MANY_LEVEL_CATEGORIES, many_level_data
from one_cpu_fit import needs_two_processors
from varnolt import VarnoltDataset, VarnoltModel

# Without score-column splits: the refining options switch them off, and the comparisons below
# need the same trees grown with and without the option.
COMMON = dict(max_depth=3, learning_rate=0.3, seed=11, self_score_splits=False)


def make_data(task, n=1200, seed=0, categorical=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    if categorical:
        x[:, 3] = rng.integers(0, 6, size=n).astype(float)
    f = x[:, 0] + 0.5 * x[:, 1] ** 2 + (0.4 * (x[:, 3] - 2.5) if categorical else 0.0)
    if task in ("binary", "rank"):
        y = (rng.random(n) < 1 / (1 + np.exp(-f))).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * f)).astype(float)
    else:
        y = f + 0.3 * rng.normal(size=n)
    return x, y


def fit(task, options, x, y, rounds=20, eval_set=None, **kw):
    model = VarnoltModel(task=task, **COMMON, **options)
    if eval_set is not None:
        model.fit(x, y, rounds, eval_x=eval_set[0], eval_y=eval_set[1], **kw)
    else:
        model.fit(x, y, rounds, **kw)
    return model


def saved(model, tmp_path):
    path = tmp_path / "m.json"
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


_ONE_CPU = """
import json, os, sys
os.sched_setaffinity(0, {0})
import numpy as np, varnolt
d = np.load(sys.argv[1])
m = varnolt.VarnoltModel(**json.loads(sys.argv[3]))
kw = {"eval_x": d["ex"], "eval_y": d["ey"]} if "ex" in d else {}
m.fit(d["x"], d["y"], int(sys.argv[4]), **kw)
np.save(sys.argv[2], m.predict(d["x"]))
"""


def one_cpu_predictions(tmp_path, task, options, x, y, rounds, eval_set):
    arrays = {"x": x, "y": y}
    if eval_set is not None:
        arrays.update(ex=eval_set[0], ey=eval_set[1])
    data, out = tmp_path / "d.npz", tmp_path / "p.npy"
    np.savez(data, **arrays)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", _ONE_CPU, str(data), str(out),
                    json.dumps(dict(task=task, **COMMON, **options)), str(rounds)],
                   check=True, env=env)
    return np.load(out)


# (id, task, options, evaluation set, categorical column)
CASES = [
    ("n_refine", "regression", {"n_refine": 2}, False, False),
    ("n_refine_binary", "binary", {"n_refine": 2}, False, False),
    ("n_leaf_splits", "regression", {"n_leaf_splits": 1}, False, False),
    ("refine_every", "regression", {"refine_every": 3}, False, False),
    ("leaf_linear", "regression", {"leaf_linear": True, "n_refine": 1}, True, False),
    ("soft_leaf_fixed", "regression", {"soft_leaf_bandwidth": 0.5}, False, False),
    ("soft_leaf_search", "binary", {"soft_leaf_bandwidth": -1.0}, True, False),
    ("cat_offsets", "binary", {"cat_features": [False, False, False, True],
                               "cat_offset_smooth": 1.0, "cat_offset_passes": 2}, False, True),
    ("corrective", "regression", {"corrective_block_refit": True, "corrective_blocks": 4}, False,
     False),
    ("poisson_refine", "poisson", {"n_refine": 2}, False, False),
    ("rank_refine", "rank", {"n_refine": 2}, False, False),
    ("dart_backfit", "regression", {"dart_rate": 0.2, "refine_every": 2}, False, False),
]


def case_fit(task, options, with_eval, categorical):
    x, y = make_data(task, categorical=categorical)
    ev = make_data(task, n=400, seed=1, categorical=categorical) if with_eval else None
    return x, y, ev, fit(task, options, x, y, eval_set=ev)


@pytest.mark.parametrize("name,task,options,with_eval,categorical", CASES,
                         ids=[c[0] for c in CASES])
def test_each_option_changes_training_and_survives_the_model_file(
        name, task, options, with_eval, categorical, tmp_path):
    x, y, ev, model = case_fit(task, options, with_eval, categorical)
    kept = ("dart_rate", "cat_features")  # settings of the data, not of the passes
    plain = fit(task, {k: v for k, v in options.items() if k in kept}, x, y, eval_set=ev)
    p = model.predict(x)
    assert np.all(np.isfinite(p))
    assert not np.array_equal(p, plain.predict(x))
    path = tmp_path / "m.json"
    model.save_model(str(path))
    assert np.array_equal(VarnoltModel.load_model(str(path)).predict(x), p)


@needs_two_processors
@pytest.mark.parametrize("name,task,options,with_eval,categorical", CASES,
                         ids=[c[0] for c in CASES])
def test_one_processor_gives_the_same_predictions(name, task, options, with_eval, categorical,
                                                  tmp_path):
    x, y, ev, model = case_fit(task, options, with_eval, categorical)
    assert np.array_equal(one_cpu_predictions(tmp_path, task, options, x, y, 20, ev),
                          model.predict(x))


@needs_two_processors
def test_one_processor_with_the_ranking_term_and_its_backfit(tmp_path):
    # Forty columns make the fit's work large enough for a pool of several threads; the backfit
    # forms the exact pair term (695 x 505 pairs, on the pool) once per tree.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(1200, 40))
    y = (rng.random(1200) < 1 / (1 + np.exp(-x[:, 0] - 0.5 * x[:, 1] ** 2))).astype(float)
    options = {"rank_mix_alpha": 0.7, "refine_every": 3}
    model = fit("binary", options, x, y)
    assert not np.array_equal(model.predict(x), fit("binary", {"rank_mix_alpha": 0.7}, x,
                                                    y).predict(x))
    assert np.array_equal(one_cpu_predictions(tmp_path, "binary", options, x, y, 20, None),
                          model.predict(x))


@needs_two_processors
def test_one_processor_with_the_parallel_row_loops(tmp_path):
    # From 4,096 rows the refinement works in chunks, from 5,000 the leaf-splitting pass too.
    options = {"n_leaf_splits": 1, "n_refine": 2, "leaf_linear": True}
    x, y = make_data("binary", n=6000)
    model = fit("binary", options, x, y, rounds=8)
    assert np.array_equal(one_cpu_predictions(tmp_path, "binary", options, x, y, 8, None),
                          model.predict(x))


def test_refinement_keeps_the_trees_and_their_nodes():
    x, y = make_data("regression")
    plain = fit("regression", {}, x, y)
    refined = fit("regression", {"n_refine": 2}, x, y)
    assert refined.n_trees() == plain.n_trees()
    # Collapsed splits become leaves in place: every tree keeps its node count.
    assert [sum(s) for s in refined.tree_info()] == [sum(s) for s in plain.tree_info()]
    assert not np.array_equal(refined.predict(x), plain.predict(x))


def test_leaf_splits_add_nodes(tmp_path):
    x, y = make_data("regression")
    nodes = lambda m: sum(len(t["split_features"]) for t in saved(m, tmp_path)["trees"])
    assert nodes(fit("regression", {"n_leaf_splits": 1}, x, y)) > nodes(fit("regression", {}, x, y))


@pytest.mark.parametrize("linear", [True, False], ids=["linear_label", "noise_label"])
def test_keep_test_of_linear_leaf_terms(linear, tmp_path):
    # Eight features, depth 2: on a noise label the terms do not pay for themselves on the
    # evaluation rows (at this seed; the test weighs the fitted terms, it cannot promise it for
    # every noise draw). Dropped, they would leave each refitted leaf at its value for code 0,
    # above the loop's training loss: the refinement goes with them and the loop's trees stay.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1500, 8))
    ex = rng.normal(size=(2000, 8))
    if linear:
        y, ey = 3.0 * x[:, 0], 3.0 * ex[:, 0]
    else:
        y, ey = rng.normal(size=1500), rng.normal(size=2000)

    def fitted(n_refine):
        model = VarnoltModel(task="regression", max_depth=2, learning_rate=0.3, seed=11,
                             self_score_splits=False, leaf_linear=True, n_refine=n_refine)
        model.fit(x, y, 10, eval_x=ex, eval_y=ey)
        return model

    model, loop = fitted(1), fitted(0)
    slopes = [s for t in saved(model, tmp_path)["trees"] for s in t["ramp_slopes"]]
    assert any(s != 0.0 for s in slopes) == linear
    mse = lambda m: float(np.mean((m.predict(x) - y) ** 2))
    if linear:
        assert mse(model) < mse(loop)
    else:
        assert np.array_equal(model.predict(x), loop.predict(x))


def test_soft_bandwidth_without_evaluation_set_is_used_by_predict(tmp_path):
    x, y = make_data("regression")
    model = fit("regression", {"soft_leaf_bandwidth": 0.5}, x, y)
    assert saved(model, tmp_path)["soft_predict_bandwidth"] == 0.5
    assert not np.allclose(model.predict(x), model.predict_truncated(x, model.n_trees()))


def test_soft_bandwidth_search_stores_a_candidate(tmp_path):
    x, y = make_data("regression")
    ev = make_data("regression", n=400, seed=1)
    model = fit("regression", {"soft_leaf_bandwidth": -1.0}, x, y, eval_set=ev)
    assert saved(model, tmp_path)["soft_predict_bandwidth"] in (0.0, 0.3, 0.5, 0.8, 1.2)


def test_category_offsets_only_for_binary():
    options = {"cat_offset_smooth": 1.0, "cat_offset_passes": 2}
    x, y = make_data("regression", categorical=True)
    plain = VarnoltModel(task="regression", cat_features=[False, False, False, True], **COMMON)
    plain.fit(x, y, 20)
    offsets = VarnoltModel(task="regression", cat_features=[False, False, False, True],
                           **COMMON, **options)
    offsets.fit(x, y, 20)
    assert np.array_equal(plain.predict(x), offsets.predict(x))


def log_loss(margins, y):
    return float(np.mean(np.logaddexp(0.0, margins) - y * margins))


# The category offsets are fitted at the margins the loop left: from the rows' own start (initial
# scores, or the vertical prior), not from the base score. From the base score, a start 5 below
# read as 5 above the labels and every level was pushed down by the offsets' clamp of 2 (training
# log-loss 1.39 with the offsets against 0.35 without, at 60 rounds).
@pytest.mark.parametrize("start", ["below", "above", "prior"])
def test_category_offsets_fit_the_rows_from_their_start(start):
    x, y = make_data("binary", categorical=True)
    options = dict(cat_features=[False, False, False, True])
    kw = {}
    if start == "prior":
        options["vertical_init"] = True
    else:
        kw["init_score"] = np.full(len(y), -5.0 if start == "below" else 5.0)
    plain = fit("binary", options, x, y, rounds=60, **kw)
    offsets = fit("binary", dict(options, cat_offset_smooth=5.0, cat_offset_passes=1), x, y,
                  rounds=60, **kw)
    before, after = log_loss(plain.predict(x, **kw), y), log_loss(offsets.predict(x, **kw), y)
    assert after <= before, (before, after)


def corrective_fits():
    x, y = make_data("regression", n=1500)
    ex, ey = make_data("regression", n=500, seed=1)
    options = dict(task="regression", corrective_block_refit=True, corrective_blocks=4,
                   max_depth=3, learning_rate=0.02, seed=3)
    from_raw = VarnoltModel(**options)
    from_raw.fit(x, y, 20, eval_x=ex, eval_y=ey)
    from_bins = VarnoltModel(**options)
    from_bins.fit_binned(VarnoltDataset(x, y, eval_x=ex, eval_y=ey), 20)
    return from_raw, from_bins


def test_corrective_weights_are_constant_per_block_and_equal_from_both_fits():
    from_raw, from_bins = corrective_fits()
    w = np.array(from_raw.tree_weights())
    assert len(w) == 20
    assert not np.all(w == 1.0)
    for b in range(4):
        assert np.all(w[5 * b:5 * b + 5] == w[5 * b])
    assert np.array_equal(w, np.array(from_bins.tree_weights()))


def test_poisson_refinement_keeps_the_mean():
    x, y = make_data("poisson")
    model = fit("poisson", {"n_refine": 2}, x, y)
    assert abs(model.predict(x).mean() - y.mean()) <= 0.2 * y.mean()


def poisson_deviance(mu, y):
    mu = np.maximum(mu, 1e-300)
    return 2.0 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1.0) / mu), 0.0) - (y - mu))


def test_poisson_leaf_split_after_the_early_stopping_cut():
    # The cut leaves 8 trees, far from the labels for some rows; the refinement after the split
    # pass estimated the small new leaves of such rows by one Newton step, which under the log
    # link overshoots a leaf below its labels many times over (sum(y) / sum(mu) - 1 against
    # log(sum(y) / sum(mu))): held-out deviance 3.7e6 against 3.8 without the split, training
    # means up to 7e6 for counts of at most 25.
    x, y = many_level_data("poisson", 3000, 10, count_offset=-1.0)
    ex, ey = many_level_data("poisson", 1000, 50, unseen=0.04, count_offset=-1.0)
    weights = np.random.default_rng(0).uniform(0.2, 3.0, len(y))
    fits = []
    for splits in (1, 0):
        model = VarnoltModel(task="poisson", cat_features=MANY_LEVEL_CATEGORIES,
                             grow_policy="leafwise", max_leaves=8, n_leaf_splits=splits,
                             early_stopping_rounds=10, max_depth=6, learning_rate=0.3, seed=0)
        model.fit(x, y, 80, eval_x=ex, eval_y=ey, sample_weight=weights)
        fits.append(model)
    assert fits[0].n_trees() < 80  # the cut came first
    split, plain = (poisson_deviance(m.predict(ex), ey) for m in fits)
    assert split <= 1.5 * plain
    assert fits[0].predict(x).max() <= 2.0 * y.max()


@pytest.mark.parametrize("options", [{}, {"ncl_lambda": 0.3}], ids=["plain", "ncl"])
def test_poisson_backfit_at_a_large_step_stays_near_the_labels(options):
    # The backfit every 3 rounds refitted each tree's leaves by one Newton step from the margins
    # without it; under the log link that overshoots a leaf below its labels, the next trees fell
    # far below and overshot in turn: training means up to 4e185 for counts of at most 25, finite
    # enough to pass the divergence check.
    x, y = many_level_data("poisson", 1000, 0)
    model = VarnoltModel(task="poisson", cat_features=MANY_LEVEL_CATEGORIES, max_depth=3,
                         learning_rate=0.8, seed=1, refine_every=3, **options)
    model.fit(x, y, 40)
    assert model.predict(x).max() <= 2.0 * y.max()


def test_start_offset_is_not_absorbed_by_refinement():
    x, y = make_data("regression")
    offset = np.full(len(y), 1000.0)
    plain = fit("regression", {"n_refine": 2}, x, y)
    shifted = fit("regression", {"n_refine": 2}, x, y + offset, init_score=offset)
    err_plain = np.mean((plain.predict(x) - y) ** 2)
    err_shifted = np.mean((shifted.predict(x, init_score=offset) - (y + offset)) ** 2)
    assert err_shifted <= 1.1 * err_plain


# Held-out quality on two bundled data sets, fixed split and seed: each pass costs at most 2 %.
def holdout(loader, task, options, with_eval, split_seed=0):
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = getattr(datasets, loader)(return_X_y=True)
    y = y.astype(float)
    idx = np.random.default_rng(split_seed).permutation(len(y))
    a, b = int(0.6 * len(y)), int(0.8 * len(y))
    tr, ev, te = idx[:a], idx[a:b], idx[b:]
    model = VarnoltModel(task=task, max_depth=3, learning_rate=0.05, seed=7, **options)
    kw = dict(eval_x=x[ev], eval_y=y[ev]) if with_eval else {}
    model.fit(x[tr], y[tr], 120, **kw)
    p = model.predict(x[te])
    if task == "binary":
        q = np.clip(1 / (1 + np.exp(-p)), 1e-12, 1 - 1e-12)
        return -np.mean(y[te] * np.log(q) + (1 - y[te]) * np.log(1 - q))
    return np.mean((p - y[te]) ** 2)


REGRESSION = ("load_diabetes", "regression")
BINARY = ("load_breast_cancer", "binary")
PASSES = [("n_refine", {"n_refine": 2}, False),
          ("refine_every", {"refine_every": 5}, False),
          ("leaf_linear", {"leaf_linear": True, "n_refine": 1}, True),
          ("soft_leaf", {"soft_leaf_bandwidth": -1.0}, True),
          ("corrective", {"corrective_block_refit": True}, True)]
# Three cells cost more than 2 % on one split as the methods stand, not through a fault. With
# linear terms on 265 diabetes rows a full refit of every leaf fits the training rows' noise: the
# median held-out loss over 12 random splits is 1.042 times the plain fit's. Every 5 rounds, where
# each refitted tree comes back at most at its own step, 1.001 times on the diabetes rows and 0.990
# times on 341 breast-cancer rows (single splits up to 1.02 and 1.04; a step up to twice the
# tree's gave 1.051 and 0.993, single splits up to 1.07 and 1.11). One split is too noisy for a
# bound that tight, so these cells bound the median ratio over five splits instead.
WIDER = {("leaf_linear", REGRESSION): 1.08, ("refine_every", REGRESSION): 1.03,
         ("refine_every", BINARY): 1.05}
QUALITY = [pytest.param(*data, options, with_eval, id=f"{name}-{data[1]}")
           for name, options, with_eval in PASSES for data in (REGRESSION, BINARY)
           if (name, data) not in WIDER]
MEDIAN_CELLS = [pytest.param(data, options, with_eval, WIDER[(name, data)], id=f"{name}-{data[1]}")
                for name, options, with_eval in PASSES for data in (REGRESSION, BINARY)
                if (name, data) in WIDER]


@pytest.mark.parametrize("loader,task,options,with_eval", QUALITY)
def test_held_out_loss_at_most_two_percent_worse(loader, task, options, with_eval):
    base = holdout(loader, task, {}, with_eval)
    assert holdout(loader, task, options, with_eval) <= 1.02 * base


@pytest.mark.parametrize("data,options,with_eval,bound", MEDIAN_CELLS)
def test_median_held_out_loss_over_five_splits(data, options, with_eval, bound):
    ratios = [holdout(*data, options, with_eval, s) / holdout(*data, {}, with_eval, s)
              for s in range(5)]
    assert np.median(ratios) <= bound


@pytest.mark.parametrize("task", ["binary", "poisson", "rank"])
def test_backfits_every_three_rounds_keep_the_held_out_loss(task):
    # 500 rows, two categorical columns: each refitted tree taking up to twice its step fit the
    # training rows' noise, the held-out loss 1.12x (poisson) to 1.23x (rank, one partner a row)
    # the plain fit's over these seeds.
    ratios = []
    for seed in (1, 2, 3):
        x, y, ex, ey = margin_sweep.make_data(task, 500, 2000, seed)
        held = []
        for options in ({}, {"refine_every": 3}):
            model = VarnoltModel(task=task, max_depth=3, learning_rate=0.3, seed=7,
                                 cat_features=margin_sweep.CAT_MASK, **options)
            model.fit(x, y, 30)
            held.append(margin_sweep.held_out_loss(task, model.predict(ex), ey))
        ratios.append(held[1] / held[0])
    assert np.mean(ratios) <= 1.05, ratios


def lookup_class_data(seed, n=3000, k=3):
    """Three classes driven by two categorical columns (12 and 9 levels), one of them only where
    the numeric column is positive."""
    rng = np.random.default_rng(seed)
    c1, c2 = rng.integers(0, 12, n), rng.integers(0, 9, n)
    e1, e2 = rng.normal(size=(12, k)), rng.normal(size=(9, k))
    xn = rng.normal(size=n)
    f = 2.0 * (e1[c1] + e2[c2] * (xn > 0)[:, None]) + 0.5 * np.outer(xn, [1, 0, -1])
    p = np.exp(f)
    p /= p.sum(axis=1, keepdims=True)
    y = (p.cumsum(axis=1) < rng.random(n)[:, None]).sum(axis=1).astype(float)
    return np.column_stack([c1, c2, xn]).astype(float), y


def class_log_loss(margins, y, k=3):
    m = np.asarray(margins).reshape(-1, k)
    m = m - m.max(axis=1, keepdims=True)
    log_p = m - np.log(np.exp(m).sum(axis=1, keepdims=True))
    return float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))


def digits_rows(n=900):
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = datasets.load_digits(return_X_y=True)
    rows = np.random.default_rng(0).permutation(len(y))[:n]
    return x[rows], y[rows].astype(float)


@pytest.mark.parametrize("kind", [{}, {"multiclass_pair_sequence": True},
                                  {"multi_output_tree": True}],
                         ids=["per_class", "class_pairs", "shared"])
def test_multiclass_leaf_splits_and_their_refinement_keep_the_training_fit(kind):
    # Each leaf-splitting round ends with one refinement pass. The pass stored each refit leaf's
    # Newton value, the whole move the margins need, where trees store that move over the
    # learning rate: every tree kept a learning rate's share of its part (training log-loss 0.010
    # -> 0.053 per class, 0.014 -> 0.074 with shared trees; class pairs fit slowly enough that
    # the split alone made up for it).
    x, y = digits_rows()
    losses = []
    for extra in ({}, {"n_leaf_splits": 1}):
        model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.3, seed=1, **kind,
                             **extra)
        model.fit(x, y, 40)
        losses.append(class_log_loss(model.predict(x), y, 10))
    assert losses[1] <= losses[0]


@pytest.mark.parametrize("kind", [{}, {"multi_output_tree": True}], ids=["per_class", "shared"])
def test_multiclass_leaf_splits_beside_lookup_tables_keep_the_training_fit(kind):
    # Split leaves start at their splits' Newton values beside the lookup tables and expert terms
    # their rows' margins already hold; the refinement after the splits, at most twice each
    # tree's step, did not bring such trees back (training log-loss 0.0445 -> 0.0492 per class).
    x, y, _, _ = margin_sweep.make_data("multiclass", 500, 300, 989, cat_nan=True)
    losses = []
    for extra in ({}, {"n_leaf_splits": 1}):
        model = VarnoltModel(task="multiclass", max_depth=4, learning_rate=0.3, seed=7,
                             cat_features=margin_sweep.CAT_MASK, cat_lookup_smooth=2.0,
                             adaptive_leaf_experts=True, use_bootstrap=True, **kind, **extra)
        model.fit(x, y, 60)
        losses.append(class_log_loss(model.predict(x), y))
    assert losses[1] <= losses[0]


@pytest.mark.parametrize("options", [{}, {"class_weights": [1.0, 4.0] * 5},
                                     {"label_smooth": 0.1}],
                         ids=["plain", "class_weights", "label_smooth"])
def test_multiclass_backfit_does_not_raise_the_training_loss(options):
    # The backfit after the last round refits the trees of the fit without it. Stored at their
    # Newton values, the whole move each leaf's rows need, the refits entered the margins at the
    # learning rate and gave up most of what the trees held: on digits the pass doubled the
    # training log-loss. The refits now take the single-output backfit's line search and its
    # guard on the loop's weighted objective.
    x, y = digits_rows(500)
    losses = []
    for extra in ({}, {"refine_every": 20}):
        model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.1, seed=0, **options,
                             **extra)
        model.fit(x, y, 20)
        losses.append(margin_sweep.training_loss("multiclass", model.predict(x), y, None, options))
    assert losses[1] <= losses[0]


def test_multiclass_collapse_after_backfits_keeps_the_fit():
    # A backfit between rounds leaves the trees the hessian sums of a nearly fitted model, at which
    # the collapse test calls every split weak: collapsing them all took this mix's training
    # log-loss from 0.0095 (plain fit) to 0.57, further on the full data set than a constant
    # predictor. A tree's collapses now stay only when they cost what the test takes them to.
    x, y = digits_rows()
    model = VarnoltModel(task="multiclass", max_depth=6, learning_rate=0.3, seed=1, n_refine=2,
                         refine_every=5)
    model.fit(x, y, 40)
    assert class_log_loss(model.predict(x), y, 10) <= 0.1 * np.log(10)


def test_multiclass_refinement_with_lookup_leaves_lowers_the_training_loss():
    # Leaf experts give leaves lookup tables and terms, which the refinement leaves as they are:
    # it must refit the other leaves against the margins the model predicts, tables included.
    # Each refit tree takes the scale of a line search on the training loss and a refit that would
    # raise the loss is given back, so the pass lowers the training loss (0.269 -> 0.240; held-out
    # 0.568 -> 0.608, where leaves stored at the whole Newton move gave 0.214 and 0.686).
    x, y = lookup_class_data(1)
    losses = []
    for n_refine in (0, 1):
        model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.3, seed=1,
                             cat_features=[True, True, False], cat_lookup_smooth=2.0,
                             adaptive_leaf_experts=True, n_refine=n_refine)
        model.fit(x[:2000], y[:2000], 60)
        losses.append(class_log_loss(model.predict(x[:2000]), y[:2000]))
    assert losses[1] <= 0.9 * losses[0]


@pytest.mark.parametrize("kind", [{}, {"multi_output_tree": True},
                                  {"multiclass_pair_sequence": True}, {"n_trees_per_round": 2},
                                  {"grow_policy": "leafwise", "max_leaves": 8}],
                         ids=["per_class", "shared", "class_pairs", "two_per_round", "leafwise"])
def test_multiclass_refinement_does_not_interpolate_the_training_rows(kind):
    # A refit tree's Newton values are the whole move its rows need; stored over the learning rate
    # they entered in full, and one pass drove the training log-loss of these 500 rows from about
    # 0.14 to 0.01 while the held-out loss rose by half (0.65 -> 1.0 per class, by 1.3 to 1.8 times
    # for every kind here). Scaled by the line search on the training loss at the loop's step, a
    # pass still lowers the training loss and costs the held-out rows a few percent (two trees per
    # round: 11 %; class pairs, which fit slowly, gain).
    x, y, ex, ey = margin_sweep.make_data("multiclass", 500, 2000, 1)
    losses = []
    for n_refine in (0, 1):
        model = VarnoltModel(task="multiclass", max_depth=4, learning_rate=0.1, seed=7,
                             cat_features=margin_sweep.CAT_MASK, n_refine=n_refine, **kind)
        model.fit(x, y, 60)
        losses.append((class_log_loss(model.predict(x), y), class_log_loss(model.predict(ex), ey)))
    (train_plain, held_plain), (train_refined, held_refined) = losses
    assert train_refined < train_plain
    assert held_refined <= 1.25 * held_plain


# Ranking: the passes after the loop refit under the loop's own pairwise loss. Refitting the
# trees under squared error against the 0/1 labels undid the ranking (training pair loss 0.274
# plain, 0.663 after one refinement pass). Four data seeds of the sweep's rank data, numeric
# columns; the held-out pairwise loss is averaged over them, since one seed's held-out loss moves
# by a few percent with any refit. (The log-loss of the loop's evaluation judged the margins' level
# as much as their order while that level wandered.) One refinement pass and a leaf-splitting pass
# fit 500 rows closely: they raise the held-out pairwise loss of "binary" on the same data by 5%
# and 9%, and the bounds leave "rank" that much.
RANK_SEEDS = (626, 1, 2, 3)


def rank_fit(seed, options):
    x, y, ex, ey = margin_sweep.make_data("rank", 500, 300, seed)
    model = VarnoltModel(task="rank", max_depth=3, learning_rate=0.1, seed=7, **options)
    model.fit(x, y, 60)
    return (margin_sweep.training_loss("rank", model.predict(x), y),
            margin_sweep.training_loss("rank", model.predict(ex), ey))


def test_rank_refinement_keeps_the_empirical_bayes_shrinkage():
    # leaf_eb stores the trees from the tenth on at about a tenth of their Newton values; the
    # refinement put them back at full size (and twice that through its line search), which on
    # 500 rows fits the fold-evidence codes' noise: the objective's own pair loss of the training
    # rows went from 0.295 to 0.442.
    x, y = many_level_data("rank", 500, 4)
    losses = []
    for n_refine in (0, 1):
        model = VarnoltModel(task="rank", cat_features=MANY_LEVEL_CATEGORIES, max_depth=6,
                             learning_rate=0.3, seed=4, grow_policy="oblivious",
                             cat_fold_evidence=True, max_cat_bins=16, leaf_eb=True,
                             n_refine=n_refine)
        model.fit(x, y, 40)
        losses.append(margin_sweep.training_loss("rank", model.predict(x), y))
    assert losses[1] <= 1.02 * losses[0]


@pytest.mark.parametrize("options,held_out_rise",
                         [({"n_refine": 1}, 1.05), ({"n_refine": 3}, 1.03),
                          ({"n_leaf_splits": 1}, 1.09)],
                         ids=["n_refine_1", "n_refine_3", "n_leaf_splits_1"])
def test_rank_passes_keep_the_pairwise_fit(options, held_out_rise):
    plain = [rank_fit(seed, {}) for seed in RANK_SEEDS]
    passed = [rank_fit(seed, options) for seed in RANK_SEEDS]
    for seed, (train_plain, _), (train_after, _) in zip(RANK_SEEDS, plain, passed):
        assert train_after <= 1.02 * train_plain, seed
    held_plain = np.mean([h for _, h in plain])
    held_after = np.mean([h for _, h in passed])
    assert held_after <= held_out_rise * held_plain
