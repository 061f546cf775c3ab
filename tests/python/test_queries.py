"""Model queries (tree counts and shapes, task, classes, split and lookup statistics, histories,
tree weights) and the post-fit edits (tree weights, leaf corrections, soft-prediction bandwidth)."""

import json
import math
import re

import numpy as np
import pytest

from varnolt import VarnoltDataset, VarnoltModel

from hand_built_trees import LEAF, MARGIN, hand_built_model, node_arrays, stump
from option_mixes import CAT_FEATURES, mixed_data
from saved_models import stored


def make_data(n_rows=400, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 4))
    x[:, 3] = rng.integers(0, 6, size=n_rows)
    y = x[:, 0] + (x[:, 3] % 2) + 0.1 * rng.normal(size=n_rows)
    return x, y


X, Y = make_data()


def fitted(n_rounds=8, **options):
    m = VarnoltModel(max_depth=3, learning_rate=0.3, seed=5, **options)
    m.fit(X, Y, n_rounds)
    return m


@pytest.fixture(scope="module")
def reg():
    return fitted()


def test_untrained_model_queries():
    m = VarnoltModel(task="poisson")
    assert m.n_trees() == 0 and m.n_classes() == 0 and m.best_tree_count() == 0
    assert m.task_name() == "poisson"
    assert m.tree_info() == [] and m.tree_weights() == [] and m.val_loss_history() == []
    assert m.split_op_counts() == (0, 0, 0, 0, 0)
    assert m.lookup_op_counts() == (0, 0, 0, 0, 0)
    assert m.feature_split_counts() == [0.0]


def test_queries_after_a_fit(reg):
    assert reg.n_trees() == 8 and reg.n_classes() == 0 and reg.task_name() == "regression"
    info = reg.tree_info()
    assert len(info) == 8 and all(isinstance(t, tuple) and len(t) == 2 for t in info)
    assert all(leaves == internal + 1 for leaves, internal in info)  # binary trees
    internal = sum(i for _, i in info)
    counts = reg.split_op_counts()
    assert isinstance(counts, tuple) and sum(counts) == internal
    assert counts[0] == internal  # plain numeric splits only
    usage = reg.feature_split_counts()
    assert len(usage) == 4 and sum(usage) == internal and all(isinstance(u, float) for u in usage)
    assert usage[0] == max(usage)  # the target is mostly x0
    assert reg.lookup_op_counts() == (0, 0, 0, 0, 0)
    # Without an evaluation set there is no history and no best round.
    assert reg.val_loss_history() == [] and reg.best_tree_count() == 0
    weights = reg.tree_weights()
    assert weights == [] or weights == [1.0] * 8
    # Lists are copies.
    reg.tree_info().clear()
    reg.tree_weights().append(3.0)
    assert len(reg.tree_info()) == 8 and len(reg.tree_weights()) == len(weights)


def test_split_kinds_are_counted_by_kind():
    # Interval splits are masks over a numeric feature's bins; column 3 is categorical.
    m = fitted(cat_features=[False, False, False, True], interval_splits=True, n_rounds=20)
    numeric, cat_on_cat, cat_on_numeric, oblique, pair = m.split_op_counts()
    assert numeric > 0 and cat_on_cat > 0 and cat_on_numeric > 0 and oblique == pair == 0
    assert sum(m.split_op_counts()) == sum(i for _, i in m.tree_info())
    # Every internal node counts its (single) feature once.
    assert sum(m.feature_split_counts()) == sum(i for _, i in m.tree_info())
    assert m.feature_split_counts()[3] >= cat_on_cat


# Without interval splits a categorical split always reads a categorical column, raw or appended
# by an encoding or a derived search: the second count holds every one of them and the third none,
# in a fit and in the model its file loads into. The columns' flags are read from the file.
@pytest.mark.parametrize("task, options, binned", [
    ("regression", {}, False),
    ("multiclass", {}, False),
    ("binary", dict(cat_fold_evidence=True), False),
    ("binary", dict(auto_cat_interactions=True), False),
    ("regression", dict(jit_ltso_enabled=True), False),
    ("binary", dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16), False),
    ("regression", {}, True),
], ids=["raw", "multiclass", "fold_evidence", "cat_interactions", "derived", "pairs",
        "fit_binned"])
def test_categorical_splits_count_on_categorical_columns(task, options, binned, tmp_path):
    x, y = mixed_data(1000, 1, task)
    m = VarnoltModel(task=task, cat_features=CAT_FEATURES, max_depth=4, seed=3, **options)
    if binned:
        m.fit_binned(VarnoltDataset(x, y, cat_features=CAT_FEATURES), 10)
    else:
        m.fit(x, y, 10)
    doc, path = stored(m, tmp_path)
    categorical = doc["binned"]["is_categorical"]
    plain = subset = 0
    for tree in doc["trees"]:
        for n, f in enumerate(tree["split_features"]):
            if f == LEAF or tree["is_oblique_split"][n]:
                continue
            if n < len(tree["cat_pair_feat2"]) and tree["cat_pair_feat2"][n] != LEAF:
                continue
            if tree["is_cat_split"][n]:
                assert f >= len(categorical) or categorical[f]
                subset += 1
            else:
                plain += 1
    assert subset > 0
    counts = m.split_op_counts()
    assert counts[:3] == (plain, subset, 0)
    assert VarnoltModel.load_model(str(path)).split_op_counts() == counts


def test_a_categorical_split_past_the_flag_list_counts_as_categorical(tmp_path):
    # A derived feature past the file's flag list: its subset split counts with the categorical
    # ones, a subset split on a raw numeric column as an interval split.
    hand_built_model(tmp_path, [stump(feature=3, cat=True, mask=[0b010]),
                                stump(feature=0, cat=True, mask=[0b101])])
    path = tmp_path / "base.json"
    doc = json.loads(path.read_text())
    binned = doc["model"]["binned"]
    binned["is_categorical"] = binned["is_categorical"][:3]
    path.write_text(json.dumps(doc))
    m = VarnoltModel.load_model(str(path))
    assert m.split_op_counts() == (0, 1, 1, 0, 0)


def test_multiclass_queries():
    m = VarnoltModel(task="multiclass", max_depth=2)
    m.fit(X, np.clip(np.round(Y), 0, 2), 3)
    assert m.n_classes() == 3 and m.n_trees() == 9 and m.task_name() == "multiclass"
    assert len(m.tree_info()) == 9


def test_history_and_best_tree_count_with_early_stopping():
    m = VarnoltModel(max_depth=3, learning_rate=0.5, early_stopping_rounds=3)
    m.fit(X[:300], Y[:300], 300, eval_x=X[300:], eval_y=Y[300:])
    history = m.val_loss_history()
    assert 0 < len(history) < 300 and all(isinstance(v, float) for v in history)
    best = m.best_tree_count()
    assert best == int(np.argmin(history)) + 1  # one tree per round
    assert best <= m.n_trees() <= len(history)
    # The best loss (mean squared error) is what predict_truncated gives with that many trees.
    margin = np.array(m.predict_truncated(X[300:], best))
    assert math.isclose(float(np.mean((margin - Y[300:]) ** 2)), history[best - 1], rel_tol=1e-9)


def test_queries_take_no_arguments(reg):
    for name in ("n_trees", "n_classes", "task_name", "tree_info", "tree_weights",
                 "best_tree_count", "val_loss_history", "split_op_counts", "lookup_op_counts",
                 "feature_split_counts"):
        with pytest.raises(TypeError):
            getattr(reg, name)(1)


# ---- set_tree_weights ----------------------------------------------------------------------------

def test_tree_weights_change_predictions():
    m = fitted(n_rounds=4)
    start = np.array(m.predict_truncated(X, 0))
    full = m.predict(X)
    assert m.set_tree_weights([2.0, 2.0, 2.0, 2.0]) is None
    assert m.tree_weights() == [2.0] * 4
    np.testing.assert_allclose(m.predict(X) - start, 2 * (full - start), atol=1e-12)
    m.set_tree_weights([1.0, 0.0, -0.0, 1.0])
    assert m.predict_truncated(X, 4) == m.predict_with_tree_mask(X, [1, 0, 0, 1])
    m.set_tree_weights(np.array([1.0, 1.0, 1.0, 1.0]))
    np.testing.assert_array_equal(m.predict(X), full)
    m.set_tree_weights([])
    assert m.tree_weights() == []
    np.testing.assert_array_equal(m.predict(X), full)


WEIGHT_ERRORS = [
    ([1.0], ValueError, "tree weight length (1) must equal number of trees (4)"),
    ([1.0] * 5, ValueError, "tree weight length (5) must equal number of trees (4)"),
    ([1.0, float("nan"), 1.0, 1.0], ValueError, "tree weights must be finite"),
    ([1.0, 1.0, float("inf"), 1.0], ValueError, "tree weights must be finite"),
    ([1.0, 1.0, -float("inf"), 1.0], ValueError, "tree weights must be finite"),
    ("1111", TypeError, "argument 'weights': "),
    (4, TypeError, "argument 'weights': 'int' object is not an instance of 'Sequence'"),
    ([1.0, "a", 1.0, 1.0], TypeError, "argument 'weights': "),
]


@pytest.mark.parametrize("weights, error, message", WEIGHT_ERRORS)
def test_set_tree_weights_errors_keep_the_stored_weights(weights, error, message):
    m = fitted(n_rounds=4)
    m.set_tree_weights([0.5, 1.0, 1.5, 2.0])
    with pytest.raises(error) as info:
        m.set_tree_weights(weights)
    assert str(info.value).startswith(message)
    if error is ValueError:
        assert str(info.value) == message
    assert m.tree_weights() == [0.5, 1.0, 1.5, 2.0]


def test_weights_that_overflow_the_predictions_are_refused():
    # Each weight is finite, and so is each weighted tree; summed over the eight trees they are not.
    m = fitted(n_rounds=8)
    m.set_tree_weights([0.5, 1.0, 1.5, 2.0] * 2)
    before = m.predict(X)
    with pytest.raises(ValueError, match="^" + re.escape(
            "weights make the trees' weighted leaf values sum to inf; predictions must stay "
            "finite") + "$"):
        m.set_tree_weights([1e308] * 8)
    assert m.tree_weights() == [0.5, 1.0, 1.5, 2.0] * 2
    np.testing.assert_array_equal(m.predict(X), before)
    # Large weights whose products stay finite are the caller's to give.
    m.set_tree_weights([1e308] + [0.0] * 7)
    assert np.all(np.isfinite(m.predict(X)))


def test_negative_weights_are_taken_and_the_file_reloads(tmp_path):
    # The corrective refit writes weights below 0, and a caller may give them back.
    m = fitted(n_rounds=4)
    m.set_tree_weights([1.0, -0.5, -0.0, 2.0])
    assert m.tree_weights() == [1.0, -0.5, -0.0, 2.0]
    # The mask walk weighs every tree 1: each tree's own contribution, then weighted by predict.
    start = np.asarray(m.predict_with_tree_mask(X, [0] * 4))
    own = [np.asarray(m.predict_with_tree_mask(X, [int(t == k) for t in range(4)])) - start
           for k in range(4)]
    np.testing.assert_allclose(m.predict(X), start + own[0] - 0.5 * own[1] + 2.0 * own[3],
                               rtol=1e-12, atol=1e-12)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    loaded = VarnoltModel.load_model(path)
    assert loaded.tree_weights() == [1.0, -0.5, -0.0, 2.0]
    np.testing.assert_array_equal(loaded.predict(X), m.predict(X))
    loaded.set_tree_weights(loaded.tree_weights())


def test_poisson_weights_are_held_to_the_margin_bound_only(tmp_path):
    # "poisson" predicts the exponential of the margin: weights that take a margin past
    # log(DBL_MAX) give inf there, as exp does, and the model saves and loads as every edit that
    # is taken does. Weights whose margins themselves overflow stay refused.
    rng = np.random.default_rng(1)
    y = rng.poisson(np.exp(0.5 * X[:, 0])).astype(np.float64)
    m = VarnoltModel(task="poisson", max_depth=3, seed=5)
    m.fit(X, y, 30)
    before, weights = m.predict(X), m.tree_weights()
    with pytest.raises(ValueError, match="^" + re.escape(
            "weights make the trees' weighted leaf values sum to inf; predictions must stay "
            "finite") + "$"):
        m.set_tree_weights([1e308] * 30)
    assert m.tree_weights() == weights
    np.testing.assert_array_equal(m.predict(X), before)
    m.set_tree_weights([5000.0] * 30)
    big = m.predict(X)
    assert np.isinf(big).any() and not np.isnan(big).any()
    path = str(tmp_path / "m.json")
    m.save_model(path)
    np.testing.assert_array_equal(VarnoltModel.load_model(path).predict(X), big)


def test_set_tree_weights_on_an_untrained_model():
    m = VarnoltModel()
    assert m.set_tree_weights([]) is None
    with pytest.raises(ValueError, match=re.escape(
            "tree weight length (1) must equal number of trees (0)")):
        m.set_tree_weights([1.0])


# ---- add_leaf_corrections ------------------------------------------------------------------------

def leaf_of(m, tree, row=0):
    return m.leaf_indices(X[row:row + 1])[tree]


def test_leaf_corrections_move_the_rows_of_their_leaf():
    m = fitted(n_rounds=4)
    before = m.predict(X)
    ids = np.array(m.leaf_indices(X)).reshape(len(X), 4)
    leaf = int(ids[0, 1])
    # Repeated (tree, node) pairs add up; learning rate 0.3 and weight 1 scale the delta.
    assert m.add_leaf_corrections([1, 1], [leaf, leaf], [0.5, 1.5]) is None
    moved = m.predict(X) - before
    np.testing.assert_allclose(moved[ids[:, 1] == leaf], 0.6)
    assert np.all(moved[ids[:, 1] != leaf] == 0.0)
    # Tree weights scale corrections too.
    m.set_tree_weights([1.0, 0.0, 1.0, 1.0])
    m.add_leaf_corrections([1], [leaf], [100.0])
    np.testing.assert_allclose(m.predict_with_tree_mask(X, [1, 0, 1, 1]), m.predict(X))


def test_empty_corrections_change_nothing():
    m = fitted(n_rounds=2)
    before = m.predict(X)
    assert m.add_leaf_corrections([], [], []) is None
    np.testing.assert_array_equal(m.predict(X), before)


# Every refusal applies nothing, the valid triplets before the failing one included ("leaf": the
# leaf of row 0 in that tree).
CORRECTION_ERRORS = [
    # (tree_idx, node_idx, delta, exception, message)
    ([0, 0], [1, 1], [1.0], ValueError, "tree_idx, node_idx and delta must have equal lengths"),
    ([0, 9], ["leaf", 0], [1.0, 1.0], ValueError, "tree_idx 9 out of range (2 trees)"),
    ([0, 1], ["leaf", 100], [1.0, 1.0], ValueError, "node_idx 100 out of range for tree 1"),
    ([0, 1, 0], ["leaf", 0, "leaf"], [1.0, 1.0, 1.0], ValueError,
     "node 0 of tree 1 is not a leaf"),
    # A delta that is not finite is refused before any triplet is checked.
    ([1, 1], ["leaf", "leaf"], [1.0, float("nan")], ValueError, "delta values must be finite"),
    ([9, 0], [0, 0], [1.0, -float("inf")], ValueError, "delta values must be finite"),
    ([2**32], [0], [1.0], OverflowError, "out of range integral type conversion attempted"),
    ([0], [-1], [1.0], OverflowError, None),
    ([0.0], [0], [1.0], TypeError, "argument 'tree_idx': "),
    ([0], "0", [1.0], TypeError, "argument 'node_idx': "),
    ([0], [0], ["x"], TypeError, "argument 'delta': "),
    ([0], [0], None, TypeError, "argument 'delta': "),
]


@pytest.mark.parametrize("tree_idx, node_idx, delta, error, message", CORRECTION_ERRORS)
def test_add_leaf_corrections_errors(tree_idx, node_idx, delta, error, message):
    m = fitted(n_rounds=2)
    before = m.predict(X)
    if isinstance(node_idx, list):
        node_idx = [leaf_of(m, t) if k == "leaf" else k for t, k in zip(tree_idx, node_idx)]
    with pytest.raises(error) as info:
        m.add_leaf_corrections(tree_idx, node_idx, delta)
    if message is not None:
        assert str(info.value).startswith(message)
        if error is ValueError:
            assert str(info.value) == message
    np.testing.assert_array_equal(m.predict(X), before)


def test_corrections_that_overflow_a_leaf_are_refused_and_change_nothing():
    # Each delta is finite; the second one on the same leaf takes it past the largest float.
    m = fitted(n_rounds=2)
    before = m.predict(X)
    a, b = leaf_of(m, 0), leaf_of(m, 1)
    message = f"delta[2] makes leaf {b} of tree 1 inf; leaf values must stay finite"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        m.add_leaf_corrections([0, 1, 1], [a, b, b], [1.0, 1e308, 1e308])
    np.testing.assert_array_equal(m.predict(X), before)  # not even the first triplet


def test_corrections_whose_weighted_sum_overflows_are_refused():
    # Both leaves stay finite, but with weight 3 and learning rate 0.3 the two trees add 1.02 x the
    # largest float to a row reaching both.
    m = fitted(n_rounds=2)
    m.set_tree_weights([3.0, 3.0])
    before = m.predict(X)
    message = "delta makes the trees' weighted leaf values sum to inf; predictions must stay finite"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        m.add_leaf_corrections([0, 1], [leaf_of(m, 0), leaf_of(m, 1)], [1.7e308, -1.7e308])
    np.testing.assert_array_equal(m.predict(X), before)
    m.add_leaf_corrections([0], [leaf_of(m, 0)], [1e300])  # finite results stay the caller's
    assert np.isfinite(m.predict(X)[0])


# ---- set_soft_predict_bandwidth ------------------------------------------------------------------

def test_soft_bandwidth_smooths_predict_and_zero_restores_it():
    m = fitted(n_rounds=4)
    # A line along x0 crosses its split edges: hard routing jumps there, soft routing ramps.
    line = np.tile(X[:1], (201, 1))
    line[:, 0] = np.linspace(-2, 2, 201)
    hard, hard_line = m.predict(X), m.predict(line)
    assert m.set_soft_predict_bandwidth(0.5) is None
    soft = m.predict(X)
    assert np.all(np.isfinite(soft)) and np.any(soft != hard)
    assert np.max(np.abs(np.diff(m.predict(line)))) < 0.5 * np.max(np.abs(np.diff(hard_line)))
    m.set_soft_predict_bandwidth(0.0)
    np.testing.assert_array_equal(m.predict(X), hard)


@pytest.mark.parametrize("bw, stored", [(-1.0, 0.0), (25.0, 10.0), (7.5, 7.5), (3, 3.0),
                                        (float("nan"), 0.0), (float("inf"), 10.0)])
def test_soft_bandwidth_is_clamped_to_0_10(bw, stored, tmp_path):
    m = fitted(n_rounds=2)
    m.set_soft_predict_bandwidth(bw)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    assert json.loads(path.read_text())["model"]["soft_predict_bandwidth"] == stored


def test_soft_bandwidth_untrained_and_argument_errors():
    m = VarnoltModel()
    assert m.set_soft_predict_bandwidth(1.0) is None
    with pytest.raises(TypeError, match="^" + re.escape("argument 'bw': ")):
        m.set_soft_predict_bandwidth("1.0")
    with pytest.raises(TypeError, match="^" + re.escape("argument 'bw': ")):
        m.set_soft_predict_bandwidth([1.0])


# ---- counting over hand-built trees --------------------------------------------------------------

def lookup(feature, feature2=LEAF, feature3=LEAF, entries=3, numeric=False):
    return {"feature": feature, "feature2": feature2, "feature3": feature3,
            "bin_values": [10.0 * (i + 1) for i in range(entries)], "default_value": 7.0,
            "is_numeric": numeric, "n_coarse_bins": entries if numeric else 0, "pair_stride": 0,
            "triple_stride": 0}


def depth_two_with_lookups():
    return node_arrays([
        {"feature": 0, "bin": 1, "left": 1, "right": 2},
        {"feature": 0, "bin": 0, "left": 3, "right": 4},
        {"feature": 0, "bin": 2, "left": 5, "right": 6},
        {"value": 1.0, "lookup": lookup(2)},
        # Categorical tables key categorical (2) or derived (3) features.
        {"value": 2.0, "lookup": lookup(2, feature2=3, entries=5)},
        {"value": 3.0, "lookup": lookup(3, feature2=2, feature3=3, entries=2)},
        {"value": 4.0, "lookup": lookup(0, feature3=1, entries=4, numeric=True)},
    ])


HAND_BUILT = [
    # (tree, (leaves, internal), split kind index or None, features counted)
    (stump(feature=MARGIN, threshold=0.5), (2, 1), 0, []),  # margin: numeric, no feature
    (stump(feature=0, oblique=True, ob_features=[0, 1], ob_weights=[1.0, 1.0], threshold=1.5),
     (2, 1), 3, [0, 1]),
    (stump(feature=2, pair2=2, map_a=[0, 1, 1], map_b=[0, 1, 1], cell_mask=0b1000, k=2),
     (2, 1), 4, [2]),  # a pair counts its first feature only
    (stump(feature=0, cat=True, mask=[0b101]), (2, 1), 2, [0]),  # interval: mask on numeric
    (stump(feature=2, cat=True, mask=[0b010]), (2, 1), 1, [2]),
    (stump(feature=3, bin=1), (2, 1), 0, [3]),  # derived feature
    (depth_two_with_lookups(), (4, 3), 0, [0, 0, 0]),
    (node_arrays([{"value": 0.5}]), (1, 0), None, []),
]


def test_counting_queries_over_every_node_kind(tmp_path):
    m = hand_built_model(tmp_path, [case[0] for case in HAND_BUILT])
    assert m.n_trees() == len(HAND_BUILT)
    assert m.tree_info() == [case[1] for case in HAND_BUILT]
    kinds = [0] * 5
    usage = [0.0] * 4
    for _, (_, internal), kind, features in HAND_BUILT:
        if kind is not None:
            kinds[kind] += internal
        for f in features:
            usage[f] += 1.0
    assert m.split_op_counts() == tuple(kinds) == (5, 1, 1, 1, 1)
    assert m.feature_split_counts() == usage == [5.0, 1.0, 2.0, 1.0]
    # (one-feature, two-feature, three-feature, numeric tables, entries)
    assert m.lookup_op_counts() == (1, 1, 1, 1, 3 + 5 + 2 + 4)


def test_corrections_to_lookup_leaves_and_margin_nodes(tmp_path):
    m = hand_built_model(tmp_path, [depth_two_with_lookups(),
                                    stump(feature=MARGIN, threshold=0.5)])
    with pytest.raises(ValueError, match="^" + re.escape("node 0 of tree 1 is not a leaf") + "$"):
        m.add_leaf_corrections([1], [0], [1.0])
    x = np.array([[0.0, 0.0, 1.0], [3.0, 0.0, 2.0]])
    masked = m.predict_with_tree_mask(x, [1, 0])
    pruned = m.predict_pruned(x, 1e-9)
    m.add_leaf_corrections([0, 0], [3, 6], [100.0, 100.0])
    # A lookup leaf answers with its table in every walk, the pruned one included: a correction
    # to its value moves no prediction.
    assert m.predict_with_tree_mask(x, [1, 0]) == masked
    assert m.predict_pruned(x, 1e-9) == pruned
    assert m.predict_pruned(x, 0.0) == m.predict_pruned(x, -1.0)
