"""Trees grown on a sample of the rows (GOSS, `subsample_rate`, the bootstrap) and categorical levels
the fit never saw. A tree grown on a sample sends a level none of its rows held where it sends an
unseen level, and picks that side by its rows' hessians, a GOSS row counted once, so that levels
unseen in training take no drift the training rows never correct."""

import json

import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from varnolt import VarnoltModel

CAT = [False, False, True]
GOSS = {"goss_top_rate": 0.2, "goss_other_rate": 0.1}


def many_levels(task, seed=0):
    """Two numeric columns that carry the signal and a categorical one of 300 levels, about two
    training rows each; every evaluation row holds one of 300 other levels, unseen in training."""
    rng = np.random.default_rng(seed)

    def rows(n, first_level):
        x = np.empty((n, 3))
        x[:, :2] = rng.normal(size=(n, 2))
        x[:, 2] = rng.integers(first_level, first_level + 300, n)
        f = x[:, 0] + 0.5 * np.sin(2 * x[:, 1])
        if task == "regression":
            y = f + rng.normal(scale=0.5, size=n)
        elif task in ("binary", "rank"):
            y = (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float)
        elif task == "poisson":
            y = rng.poisson(np.exp(1.0 + 0.5 * f)).astype(float)
        else:
            y = np.digitize(f, [-0.5, 0.5]).astype(float)
        return x, y

    x, y = rows(600, 0)
    ex, ey = rows(300, 300)
    return x, y, ex, ey


def held_out_loss(task, y, p):
    if task == "regression":
        return np.mean((y - p) ** 2)
    if task == "poisson":
        return 2 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / p), 0) - (y - p))
    if task == "binary":
        prob = np.clip(1 / (1 + np.exp(-p)), 1e-15, 1 - 1e-15)
        return -np.mean(y * np.log(prob) + (1 - y) * np.log(1 - prob))
    z = p.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    log_prob = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return -np.mean(log_prob[np.arange(len(y)), y.astype(int)])


def constant_loss(task, y_train, y):
    """The held-out loss of predicting every row at the training labels' mean (class shares)."""
    if task == "regression":
        return held_out_loss(task, y, np.full(len(y), y_train.mean()))
    if task == "poisson":
        return held_out_loss(task, y, np.full(len(y), y_train.mean()))
    if task == "binary":
        rate = y_train.mean()
        return held_out_loss(task, y, np.full(len(y), np.log(rate / (1 - rate))))
    share = np.bincount(y_train.astype(int), minlength=3) / len(y_train)
    return held_out_loss(task, y, np.tile(np.log(share), len(y)))


def auc(y, score):
    order = np.argsort(score, kind="stable")
    ranks = np.empty(len(y))
    ranks[order] = np.arange(1, len(y) + 1)
    pos = y > 0.5
    return (ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2) / (pos.sum() * (~pos).sum())


CASES = [
    ("regression", GOSS),
    ("binary", GOSS),
    ("poisson", GOSS),
    ("rank", GOSS),
    ("regression", {**GOSS, "grow_policy": "leafwise", "max_leaves": 16}),
    ("poisson", {"subsample_rate": 0.3}),
    ("regression", {"subsample_rate": 0.3, "n_trees_per_round": 2}),
    ("poisson", {"use_bootstrap": True, "subsample_rate": 0.5}),
]


@pytest.mark.parametrize("task,options", CASES,
                         ids=["-".join([t] + [f"{k}={v}" for k, v in o.items()]) for t, o in CASES])
@pytest.mark.parametrize("seed", [0, 1])
def test_unseen_levels_stay_near_the_labels(task, options, seed):
    x, y, ex, ey = many_levels(task, seed)
    model = VarnoltModel(task=task, learning_rate=0.3, seed=seed, cat_features=CAT, **options)
    model.fit(x, y, 60)
    p = np.asarray(model.predict(ex))
    assert np.isfinite(p).all()
    if task == "rank":
        # Only the order counts: the unseen rows are still ranked by the columns they share.
        assert auc(ey, p) > 0.75
        return
    if task == "binary":
        # Leaves of a few memorised rows take large Newton steps, so unseen levels wander with
        # them (as the training rows' own margins spread); they keep no drift of their own.
        train = np.asarray(model.predict(x))
        assert abs(p.mean() - train.mean()) < 2 * train.std()
        return
    if task == "poisson":
        assert 1 / 3 < p.mean() / ey.mean() < 3
    assert held_out_loss(task, ey, p) < 1.5 * constant_loss(task, y, ey)


def test_multiclass_takes_no_goss():
    """The multiclass loop draws no GOSS sample: the options leave its fit as it is."""
    x, y, ex, _ = many_levels("multiclass")
    plain = VarnoltModel(task="multiclass", learning_rate=0.3, seed=1, cat_features=CAT)
    plain.fit(x, y, 20)
    goss = VarnoltModel(task="multiclass", learning_rate=0.3, seed=1, cat_features=CAT, **GOSS)
    goss.fit(x, y, 20)
    np.testing.assert_array_equal(goss.predict(ex), plain.predict(ex))


def test_goss_side_counts_each_drawn_row_once(tmp_path):
    """Squared error gives each row a hessian of 1, so the unseen side of a GOSS tree is the child
    that held more of the drawn rows (left on a tie), whatever GOSS scaled their gradients by
    (the recorded hessian sums carry that factor)."""
    x, y, _, _ = many_levels("regression")
    model = VarnoltModel(task="regression", learning_rate=0.3, seed=1, cat_features=CAT,
                         max_depth=3, **GOSS)
    model.fit(x, y, 30)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    checked = differs = 0
    for tree in json.loads(path.read_text())["model"]["trees"]:
        count, h = tree["node_count"], tree["node_h_sum"]
        for i, f in enumerate(tree["split_features"]):
            if f != 2 or not tree["is_cat_split"][i]:
                continue
            left, right = tree["left_children"][i], tree["right_children"][i]
            assert tree["unseen_goes_left"][i] == (count[left] >= count[right])
            differs += (count[left] >= count[right]) != (h[left] >= h[right])
            checked += 1
    assert checked > 50
    assert differs > 5  # nodes where the scaled sums would have picked the other side


def grouped(task, seed):
    """A grouping column of 120 levels, about three rows each, whose level carries most of the
    signal (a log-normal offset per level: most levels sit below the mean), beside one numeric
    column. The rows of 40 levels are held out, so every held-out row holds a level training
    never saw."""
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 120, 408)
    offset = rng.normal(scale=1.5, size=120)
    x = np.column_stack([group, rng.normal(size=len(group))]).astype(float)
    f = offset[group] + 0.4 * x[:, 1]
    if task == "poisson":
        y = rng.poisson(np.exp(f)).astype(float)
    else:
        y = (rng.random(len(group)) < 1 / (1 + np.exp(-f))).astype(float)
    held = np.isin(group, rng.permutation(120)[:40])
    return x[~held], y[~held], x[held], y[held]


GROUPED = [
    ("poisson", GOSS),
    ("poisson", {**GOSS, "grow_policy": "leafwise", "max_leaves": 16}),
    ("poisson", {"subsample_rate": 0.5}),
    ("poisson", {"use_bootstrap": True}),
    ("poisson", {"subsample_rate": 0.5, "n_trees_per_round": 2}),
    ("binary", GOSS),
    ("binary", {"subsample_rate": 0.5}),
]


@pytest.mark.parametrize("task,options", GROUPED,
                         ids=["-".join([t] + [f"{k}={v}" for k, v in o.items()])
                              for t, o in GROUPED])
def test_new_levels_of_a_grouping_column_stay_near_the_labels(task, options):
    """A sampled tree holds a fraction of the levels; a side picked by rows, GOSS-scaled or not,
    followed the many low levels, whose steps all run one way, and new levels drifted with them:
    a poisson fit's held-out mean to 0.003-0.14 of the labels', a binary fit's log-loss to 3-7
    times a constant's. Judged over six fits, as one small fit varies."""
    ratios, losses = [], []
    for seed in range(6):
        x, y, ex, ey = grouped(task, seed)
        model = VarnoltModel(task=task, learning_rate=0.3, seed=seed, cat_features=[True, False],
                             **options)
        model.fit(x, y, 100)
        p = np.asarray(model.predict(ex))
        assert np.isfinite(p).all()
        if task == "poisson":
            ratios.append(p.mean() / ey.mean())
        else:
            losses.append(held_out_loss(task, ey, p) / constant_loss(task, y, ey))
    if task == "poisson":
        # The sampled fits hold new levels at 0.9-1.2 of the labels here. (Without sampling a
        # new level goes with most rows, whose offsets lie below the mean: about 0.2.)
        assert 1 / 3 < np.exp(np.mean(np.log(ratios))) < 3
    else:
        assert np.exp(np.mean(np.log(losses))) < 3


def multiclass_new_group_loss_ratio(options, rounds):
    """Geometric mean over four draws of the held-out log-loss over the class shares': three
    classes from a grouping column of 150 levels of about ten rows and a numeric column, the rows
    of 30 levels held out."""
    ratios = []
    for seed in range(4):
        rng = np.random.default_rng(seed)
        group = rng.integers(0, 150, 1500)
        x = np.column_stack([group, rng.normal(size=len(group))]).astype(float)
        f = x[:, 1] + rng.normal(size=150)[group]
        y = np.digitize(f + rng.logistic(scale=0.5, size=len(group)), [-0.7, 0.7]).astype(float)
        held = np.isin(group, rng.permutation(150)[:30])
        model = VarnoltModel(task="multiclass", learning_rate=0.3, seed=seed,
                             cat_features=[True, False], **options)
        model.fit(x[~held], y[~held], rounds)
        p = np.asarray(model.predict(x[held]))
        ratios.append(held_out_loss("multiclass", y[held], p)
                      / constant_loss("multiclass", y[~held], y[held]))
    return float(np.exp(np.mean(np.log(ratios))))


@pytest.mark.parametrize("options", [{"subsample_rate": 0.5}, {"use_bootstrap": True},
                                     {"subsample_rate": 0.5, "multi_output_tree": True}],
                         ids=["class-trees-subsample", "class-trees-bootstrap",
                              "shared-trees-subsample"])
def test_multiclass_new_levels_of_a_grouping_column_stay_near_the_class_shares(options):
    """Class trees and shared trees on a sample: weighed by rows, with the levels a sample missed
    sent right, a new group's log-loss went to 2.7-4.4 times the class shares' (1.6 without
    sampling). 150 levels of about ten rows, the rows of 30 held out; four fits."""
    # 1.5-1.8 here.
    assert multiclass_new_group_loss_ratio(options, 60) < 2.3


ORDERED = [
    {"subsample_rate": 0.5},
    {"subsample_rate": 0.5, "n_trees_per_round": 2},
    {"subsample_rate": 0.5, **GOSS},
    {"subsample_rate": 0.5, "use_bootstrap": True},
    {"subsample_rate": 0.8},
]


@pytest.mark.parametrize("options", ORDERED,
                         ids=["-".join(f"{k}={v}" for k, v in o.items()) for o in ORDERED])
def test_ordered_sampled_fits_hold_new_levels_near_the_labels(options):
    """Ordered boosting on a sample takes its gradients at the out-of-bag blend, late in the run
    almost wholly. Weighed by the hessians there, which the rows whose out-of-bag estimate
    overshoots carry most, the unseen side followed those rows' steps down: new levels ended at
    0.05-0.26 of the labels' mean over 200 rounds (0.8-1.4 weighed at the model's own margins)."""
    ratios = []
    for seed in range(6):
        x, y, ex, ey = grouped("poisson", seed)
        model = VarnoltModel(task="poisson", learning_rate=0.3, seed=seed, ordered_boost=True,
                             cat_features=[True, False], **options)
        model.fit(x, y, 200)
        p = np.asarray(model.predict(ex))
        assert np.isfinite(p).all()
        ratios.append(p.mean() / ey.mean())
    assert 1 / 3 < np.exp(np.mean(np.log(ratios))) < 3


@pytest.mark.parametrize("options", [{"subsample_rate": 0.5}, {"use_bootstrap": True}],
                         ids=["subsample", "bootstrap"])
def test_ordered_shared_trees_new_levels_stay_near_the_class_shares(options):
    """Ordered multi-output folds grow fold f's trees on a sample of the other folds' rows;
    weighed by rows, with the levels they missed sent right, a new group's log-loss went to 2.2-2.3
    times the class shares' over 120 rounds (1.4 placed as on the other sampled paths; 2.5 for
    shared trees without ordering)."""
    options = {"ordered_boost": True, "multi_output_tree": True, **options}
    assert multiclass_new_group_loss_ratio(options, 120) < 1.8


ONE_ROW_LEVELS = [
    ("class-pair-subsample", {"multiclass_pair_sequence": True, "subsample_rate": 0.5}),
    ("class-pair-bootstrap", {"multiclass_pair_sequence": True, "use_bootstrap": True}),
    ("class-trees-subsample", {"subsample_rate": 0.5}),
    ("shared-trees-bootstrap", {"multi_output_tree": True, "use_bootstrap": True}),
    ("ordered-shared-subsample", {"multi_output_tree": True, "ordered_boost": True,
                                  "subsample_rate": 0.5}),
    ("ordered-shared-bootstrap", {"multi_output_tree": True, "ordered_boost": True,
                                  "use_bootstrap": True}),
    # A fold's trees never hold that fold's rows, drawn or not.
    ("ordered-shared", {"multi_output_tree": True, "ordered_boost": True}),
]


@pytest.mark.parametrize("options", [o for _, o in ONE_ROW_LEVELS],
                         ids=[name for name, _ in ONE_ROW_LEVELS])
def test_multiclass_levels_a_sample_missed_go_where_unseen_levels_go(options, tmp_path):
    """Every level holds one training row, so at a root that splits on it and sends unseen levels
    left, the levels it sends right are levels of rows the tree was grown on, each at least one
    of the right child's rows: any more are levels its rows did not hold, sent right."""
    rng = np.random.default_rng(5)
    n = 300
    level_offset = rng.normal(scale=2.0, size=n)
    x = np.column_stack([rng.permutation(n), rng.normal(size=n)]).astype(float)
    y = np.digitize(level_offset[x[:, 0].astype(int)] + 0.3 * x[:, 1], [-0.8, 0.8]).astype(float)
    model = VarnoltModel(task="multiclass", learning_rate=0.3, seed=2, max_depth=2,
                         cat_features=[True, False], **options)
    model.fit(x, y, 20)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    saved = json.loads(path.read_text())["model"]
    levels = len(saved["binned"]["bin_edges"][0])
    assert levels == n
    checked = 0
    for tree in saved["trees"]:
        if tree["split_features"][0] != 0 or not tree["is_cat_split"][0]:
            continue
        if not tree["unseen_goes_left"][0]:
            continue
        mask = tree["cat_left_masks"][0]
        right = sum(1 for c in range(levels)
                    if c // 64 >= len(mask) or not (mask[c // 64] >> (c % 64)) & 1)
        assert right <= tree["node_count"][tree["right_children"][0]]
        checked += 1
    assert checked >= 3


@needs_two_processors
def test_goss_with_levels_one_thread_gives_the_same_bits(tmp_path):
    x, y, ex, _ = many_levels("poisson")
    options = dict(task="poisson", learning_rate=0.3, seed=3, cat_features=CAT, **GOSS)
    model = VarnoltModel(**options)
    model.fit(x, y, 30)
    np.testing.assert_array_equal(one_cpu_predictions(tmp_path, x, y, options, 30),
                                  model.predict(x))


@pytest.mark.parametrize("options", [{}, {"subsample_rate": 0.5}], ids=["unsampled", "subsample"])
def test_ordered_shared_trees_send_unseen_levels_to_the_heavier_side(options, tmp_path):
    """Ordered multi-output folds weigh a split's sides by the hessians summed over the classes:
    the side an unseen level takes is, at most categorical splits, the one whose rows carry the
    larger hessian sum (the copies' hessians differ a little from the stored ones). Weighed by
    the gradients summed over the classes, which cancel on every row, the sides tied and the
    level went either way (half the splits)."""
    rng = np.random.default_rng(0)
    group = rng.integers(0, 150, 1500)
    x = np.column_stack([group, rng.normal(size=len(group))]).astype(float)
    f = x[:, 1] + rng.normal(size=150)[group]
    y = np.digitize(f + rng.logistic(scale=0.5, size=len(group)), [-0.7, 0.7]).astype(float)
    model = VarnoltModel(task="multiclass", learning_rate=0.3, seed=0, cat_features=[True, False],
                         ordered_boost=True, multi_output_tree=True, **options)
    model.fit(x, y, 20)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    splits = agree = 0
    for tree in json.loads(path.read_text())["model"]["trees"]:
        h = tree["node_h_sum"]
        for i, feature in enumerate(tree["split_features"]):
            if feature != 0 or not tree["is_cat_split"][i]:
                continue
            left, right = tree["left_children"][i], tree["right_children"][i]
            splits += 1
            agree += tree["unseen_goes_left"][i] == (h[left] >= h[right])
    assert splits > 500
    assert agree > 0.75 * splits  # 0.88 here
