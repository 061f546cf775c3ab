"""A category no training row had goes, at every categorical split, to the child that held the larger
training weight, in every walk: coded rows, raw rows (pruned, masked, soft), the evaluation history
inside fit and leaf indices. A value between levels (1.7 among whole-number levels) is such a
category too. A NaN goes there too where the split's training rows had none. Files written before
the rule load and predict as they did."""

import json
import pathlib

import numpy as np
import pytest

from hand_built_trees import hand_built_model, stump
from margin_sweep import history_loss
from saved_models import older_files
from varnolt import VarnoltModel

CAT = [False, False, False, True, True, True]
LEVELS = (60, 120, 9)
HELD = (2, 3, 0)  # levels of each categorical column no training row has
FIXTURE = pathlib.Path(__file__).with_name("fixtures") / "unseen_levels_old_file.json"


def category_data(task, n_train=2000, n_eval=1500, seed=0):
    """Three numeric and three categorical columns (60, 120 and 9 levels); the evaluation rows also
    take the held-out levels (about 6% of them), and about 4% of them a value 0.3 below a level in
    one categorical column (after their labels are drawn, from a stream of their own). Returns the
    training and evaluation rows and labels and the mask of evaluation rows with an unseen level."""
    rng = np.random.default_rng(seed)
    effects = [rng.normal(size=k) for k in LEVELS]

    def rows(n, train):
        x = np.empty((n, 6))
        x[:, :3] = rng.normal(size=(n, 3))
        for j, (k, h) in enumerate(zip(LEVELS, HELD)):
            x[:, 3 + j] = rng.integers(0, k - h if train else k, n)
        f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2]
        f = f + sum(effects[j][x[:, 3 + j].astype(int)] for j in range(3))
        if task == "regression":
            y = f + rng.normal(scale=0.5, size=n)
        elif task == "binary":
            y = (rng.random(n) < 1 / (1 + np.exp(-f))).astype(float)
        elif task == "poisson":
            y = rng.poisson(np.exp(1.5 + 0.3 * f)).astype(float)
        else:
            y = np.digitize(f, [-0.7, 0.7]).astype(float)
        return x, y

    x, y = rows(n_train, True)
    ex, ey = rows(n_eval, False)
    unseen = np.zeros(n_eval, bool)
    for j, (k, h) in enumerate(zip(LEVELS, HELD)):
        unseen |= ex[:, 3 + j] >= k - h
    # Between levels: the first level not below such a value lies within 0.5 of it.
    between = np.random.default_rng([seed, 1])
    for j in range(3):
        rows = (between.random(n_eval) < 0.015) & (ex[:, 3 + j] >= 1)
        ex[rows, 3 + j] -= 0.3
        unseen |= rows
    return x, y, ex, ey, unseen


CASES = [
    ("regression", {}),
    ("binary", {}),
    ("poisson", {}),
    ("poisson", {"subsample_rate": 0.6}),
    ("multiclass", {}),
    ("multiclass", {"multi_output_tree": True}),
    ("regression", {"grow_policy": "oblivious"}),
    ("binary", {"grow_policy": "leafwise", "max_leaves": 12}),
    ("regression", {"honest": True}),
    ("regression", {"extra_trees": True}),
    ("regression", {"n_trees_per_round": 2}),
    ("binary", {"jit_catpair_enabled": True, "jit_catpair_min_node_rows": 60}),
    ("regression", {"cat_lookup_smooth": 2.0}),
]


def case_id(case):
    task, options = case
    return "-".join([task] + [f"{k}={v}" for k, v in options.items()])


def stored_margins(model, rows, leaf_ids, saved):
    """The raw margins of predict_with_tree_mask rebuilt from leaf indices and the saved leaf values."""
    m = json.loads(saved)["model"]
    k = model.n_classes() if m["task"] == "multiclass" else 1
    base = m["class_base_scores"] if k > 1 else [m["base_score"]]
    out = np.tile(np.asarray(base, dtype=float), (len(rows), 1))
    per_class = max(m["multiclass_trees_per_class"], 1)
    scale = m["learning_rate"] * (m["multiclass_tree_lr_scale"] if k > 1 else 1.0)
    ids = np.asarray(leaf_ids).reshape(len(rows), -1)
    for t, tree in enumerate(m["trees"]):
        values = np.asarray(tree["values"])
        out[:, (t // per_class) % k] += scale * values[ids[:, t]]
    return out.ravel()


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_every_walk_sends_unseen_levels_the_same_way(case, tmp_path):
    task, options = case
    x, y, ex, ey, unseen = category_data(task)
    model = VarnoltModel(task=task, max_depth=3, learning_rate=0.3, cat_features=CAT, seed=1,
                         **options)
    model.fit(x, y, 12, eval_x=ex, eval_y=ey)
    predicted = np.asarray(model.predict(ex))
    margins = np.log(predicted) if task == "poisson" else predicted
    n = model.n_trees()
    walks = {
        "truncated": np.asarray(model.predict_truncated(ex, n)),
        "pruned": np.asarray(model.predict_pruned(ex, 0.0)),
        "masked": np.asarray(model.predict_with_tree_mask(ex, [1] * n)),
    }
    walks["truncated"] = np.log(walks["truncated"]) if task == "poisson" else walks["truncated"]
    rows_of = np.repeat(unseen, len(margins) // len(unseen))
    for name, values in walks.items():
        np.testing.assert_allclose(values[rows_of], margins[rows_of], rtol=0, atol=1e-9,
                                   err_msg=name)
        np.testing.assert_allclose(values, margins, rtol=0, atol=1e-9, err_msg=name)
    # The evaluation history measured the model as predict answers.
    assert model.val_loss_history()[-1] == pytest.approx(history_loss(task, predicted, ey),
                                                         rel=1e-12)
    # The sides travel with the model file.
    path = tmp_path / "m.json"
    model.save_model(str(path))
    np.testing.assert_array_equal(VarnoltModel.load_model(str(path)).predict(ex), predicted)
    if options.get("cat_lookup_smooth"):
        return  # leaf indices name leaves, not the table cells they answer with
    rebuilt = stored_margins(model, ex, model.leaf_indices(ex), path.read_text())
    np.testing.assert_allclose(rebuilt, walks["masked"], rtol=0, atol=1e-9)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_categorical_splits_send_unseen_levels_and_nan_to_the_heavier_child(task, tmp_path):
    x, y, *_ = category_data(task)
    model = VarnoltModel(task=task, max_depth=3, learning_rate=0.3, cat_features=CAT, seed=1)
    model.fit(x, y, 12)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    assert doc["binned"]["codes_unseen_levels"] is True
    checked = 0
    for tree in doc["trees"]:
        for i, f in enumerate(tree["split_features"]):
            if f >= len(CAT) or not CAT[f] or not tree["is_cat_split"][i]:
                continue
            # No sample weights: the training weight is the row count the grower recorded.
            count = tree["node_count"]
            heavier_left = count[tree["left_children"][i]] >= count[tree["right_children"][i]]
            assert tree["unseen_goes_left"][i] == heavier_left
            # No training row had NaN there.
            assert tree["missing_goes_left"][i] == heavier_left
            checked += 1
    assert checked > 10


# Feature 2 is categorical with levels 1, 2 and 5; the stump sends level 2 left, NaN left, and an
# unseen category (7.0, or 1.7, which no level matches exactly) right. A tree from an older file
# (no recorded side, unseen codes missing) sends 7.0 by the missing rule on coded rows, blends it
# on raw rows (node counts 1 left, 3 right) and sends it right in leaf indices; its raw walks read
# 1.7 as level 2 (the first level not below it, within 0.5), its coded walk by the missing rule.
STUMP_ROWS = np.array([(0, 0, 2.0), (0, 0, 7.0), (0, 0, np.nan), (0, 0, 5.0), (0, 0, 1.7)] * 16,
                      dtype=float)


# The same as a categorical-pair node reading feature 2 twice: levels 1, 2 and 5 in buckets 0, 1
# and 2, cells 3 x a + b; only cell 4 (level 2 with itself) goes left.
PAIR = dict(feature=2, pair2=2, map_a=[0, 1, 2], map_b=[0, 1, 2], k=3, cell_mask=1 << 4,
            mgl=True)


@pytest.mark.parametrize("node", [dict(cat=True, mask=[0b010], mgl=True), PAIR],
                         ids=["subset", "pair"])
@pytest.mark.parametrize("recorded", [True, False], ids=["recorded", "older-file"])
def test_hand_built_stump_walks(recorded, node, tmp_path):
    tree = stump(**node) if "pair2" in node else stump(feature=2, **node)
    tree["node_count"] = [4, 1, 3]
    if recorded:
        tree["unseen_goes_left"] = [False, False, False]
    m = hand_built_model(tmp_path, [tree], unseen_sides=recorded)
    x = STUMP_ROWS
    unseen = 1.0 if recorded else -1.0
    raw_unseen = 1.0 if recorded else 0.25 * -1.0 + 0.75 * 1.0
    coded = np.tile([-1.0, unseen, -1.0, 1.0, unseen], 16)
    raw = np.tile([-1.0, raw_unseen, -1.0, 1.0, unseen], 16)
    np.testing.assert_array_equal(m.predict(x), coded)
    np.testing.assert_array_equal(m.predict_truncated(x, 1), coded)
    np.testing.assert_array_equal(m.predict_pruned(x, 0.0), raw)
    np.testing.assert_array_equal(m.predict_with_tree_mask(x, [1]), raw)
    # An older pair node sends a miss by the missing rule in leaf indices, a subset node right.
    unseen_leaf = 1 if not recorded and "pair2" in node else 2
    assert m.leaf_indices(x) == [1, unseen_leaf, 1, 2, 2 if recorded else 1] * 16
    m.set_soft_predict_bandwidth(1.0)
    np.testing.assert_array_equal(m.predict(x), raw)


RAW_WALKS = ("predict_pruned_0", "predict_pruned_1", "predict_with_tree_mask", "soft_predict")


def test_older_file_loads_and_predicts_as_before(tmp_path):
    """Models saved by the build before unseen categories had a code and a side of their own (a
    regression model with categorical-pair splits, a multiclass model; categorical NaN in
    training), with that build's answers on rows with unseen levels, NaN and seen levels."""
    rows, models = older_files(FIXTURE, tmp_path)
    for name, m, saved_answers in models:
        answers = {
            "predict": list(m.predict(rows)),
            "predict_truncated": list(m.predict_truncated(rows, 4)),
            "predict_pruned_0": m.predict_pruned(rows, 0.0),
            "predict_pruned_1": m.predict_pruned(rows, 1.0),
            "predict_with_tree_mask": m.predict_with_tree_mask(rows, [1, 0] * m.n_trees()),
            "leaf_indices": m.leaf_indices(rows),
        }
        m.set_soft_predict_bandwidth(0.5)
        answers["soft_predict"] = list(m.predict(rows))
        # The raw walks of that build (soft routing among them) blended a row whose second pair
        # feature is NaN, where its coded walk took the missing rule; they take the missing rule
        # now, whatever the file's age. Those rows are left out of the raw walks' comparison and
        # checked against predict.
        k = len(answers["predict"]) // len(rows)
        nan_rows = np.repeat(np.isnan(rows).any(axis=1), k)
        if name == "regression_pairs":  # one output, no tree weights: tau 0 is predict
            np.testing.assert_array_equal(np.asarray(answers["predict_pruned_0"])[nan_rows],
                                          np.asarray(answers["predict"])[nan_rows])
        for method, values in answers.items():
            got = [float(v).hex() if isinstance(v, float) else v for v in values]
            want = saved_answers[method]
            if method in RAW_WALKS:
                got, want = ([v for v, nan in zip(vs, nan_rows) if not nan] for vs in (got, want))
            assert got == want, f"{name}: {method}"
