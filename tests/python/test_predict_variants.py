"""Prediction variants: predict_truncated, predict_checkpoints, predict_pruned,
predict_with_tree_mask and leaf_indices (values, argument errors in order, layouts, routing)."""

import re

import numpy as np
import pytest

from varnolt import VarnoltModel

from hand_built_trees import LEAF, MARGIN, hand_built_model, node_arrays, stump
from saved_models import stored

NOT_TRAINED = "Model not trained yet. Call fit() first."
N_TREES = 6


def make_data(n_rows=300, n_features=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    y = 2 * (x[:, 0] > 0) + x[:, 1] + 0.1 * rng.normal(size=n_rows)
    return x, y


X, Y = make_data()


def labels(task, y):
    if task == "binary":
        return (y > 1).astype(np.float64)
    if task == "poisson":
        return np.round(np.exp(0.5 * y))
    if task == "multiclass":
        return np.clip(np.round(y), 0, 2)
    return y


def fitted(task="regression", n_rounds=N_TREES, **options):
    m = VarnoltModel(task=task, max_depth=3, learning_rate=0.3, seed=3, **options)
    m.fit(X, labels(task, Y), n_rounds)
    return m


@pytest.fixture(scope="module")
def reg():
    return fitted()


@pytest.fixture(scope="module")
def multi():
    return fitted("multiclass", n_rounds=2)


def link(task, margin):
    return np.exp(margin) if task == "poisson" else margin


def unlink(task, value):
    return np.log(value) if task == "poisson" else value


# ---- predict_truncated and predict_checkpoints --------------------------------------------------

@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_truncated_at_or_past_the_tree_count_equals_predict(task):
    m = fitted(task)
    full = m.predict(X)
    for n in (m.n_trees(), m.n_trees() + 5, 2**64 - 1):
        out = m.predict_truncated(X, n)
        assert isinstance(out, list) and all(isinstance(v, float) for v in out)
        np.testing.assert_array_equal(np.array(out), full)


@pytest.mark.parametrize("task", ["regression", "poisson"])
def test_truncated_at_zero_gives_the_start_value(task):
    m = fitted(task)
    start = np.array(m.predict_truncated(X, 0))
    assert np.ptp(start) == 0.0  # no prior, no initial score: the base score for every row
    init = np.linspace(-1, 1, len(X))
    np.testing.assert_allclose(m.predict_truncated(X, 0, init_score=init), link(task, init))
    # Initial scores shift every prefix by their difference from the base score.
    base = unlink(task, start[0])
    shifted = unlink(task, np.array(m.predict_truncated(X, 3, init_score=init)))
    plain = unlink(task, np.array(m.predict_truncated(X, 3)))
    np.testing.assert_allclose(shifted - init, plain - base, atol=1e-12)


def test_every_variant_starts_from_the_vertical_prior():
    m = fitted(vertical_init=True)
    start = np.array(m.predict_truncated(X, 0))
    assert np.ptp(start) > 0  # the prior's value differs per row
    np.testing.assert_array_equal(m.predict_checkpoints(X, [0]), start)
    np.testing.assert_array_equal(m.predict_with_tree_mask(X, [0] * N_TREES), start)
    np.testing.assert_allclose(m.predict_pruned(X, 0.0), m.predict(X), rtol=1e-12, atol=1e-12)


def test_each_prefix_adds_one_tree(reg):
    # Successive prefixes differ, and the differences add up to the full prediction.
    prefixes = [np.array(reg.predict_truncated(X, n)) for n in range(N_TREES + 1)]
    steps = np.diff(prefixes, axis=0)
    assert all(np.any(s != 0) for s in steps)
    np.testing.assert_allclose(prefixes[0] + steps.sum(axis=0), reg.predict(X))


def test_checkpoints_equal_truncated_calls_checkpoint_major(reg):
    n = len(X)
    out = reg.predict_checkpoints(X, [5, 2, 5, 0, 99])
    assert len(out) == 5 * n
    blocks = np.array(out).reshape(5, n)
    for block, count in zip(blocks, [5, 2, 5, 0, 99]):
        np.testing.assert_array_equal(block, reg.predict_truncated(X, count))
    np.testing.assert_array_equal(blocks[0], blocks[2])
    np.testing.assert_array_equal(blocks[4], reg.predict(X))


def test_checkpoints_with_initial_scores_and_poisson():
    m = fitted("poisson")
    init = np.linspace(-0.5, 0.5, len(X))
    out = np.array(m.predict_checkpoints(X, [1, 4], init_score=init)).reshape(2, -1)
    np.testing.assert_array_equal(out[0], m.predict_truncated(X, 1, init_score=init))
    np.testing.assert_array_equal(out[1], m.predict_truncated(X, 4, init_score=init))
    assert np.all(out > 0)


def test_tree_weights_act_on_truncated_and_checkpoints():
    m = fitted()
    before = np.array(m.predict_truncated(X, N_TREES))
    m.set_tree_weights([0.0] * N_TREES)
    np.testing.assert_array_equal(m.predict_truncated(X, N_TREES), m.predict_truncated(X, 0))
    np.testing.assert_array_equal(m.predict_checkpoints(X, [N_TREES]), m.predict_truncated(X, 0))
    m.set_tree_weights([])
    np.testing.assert_array_equal(m.predict_truncated(X, N_TREES), before)


def test_truncated_ignores_the_soft_bandwidth_that_predict_uses():
    m = fitted()
    hard = m.predict(X)
    m.set_soft_predict_bandwidth(1.0)
    assert not np.array_equal(m.predict(X), hard)
    np.testing.assert_array_equal(m.predict_truncated(X, N_TREES), hard)
    np.testing.assert_array_equal(m.predict_checkpoints(X, [N_TREES]), hard)


def test_binary_category_offsets_reach_predict_only(tmp_path):
    # Offsets are keyed by the raw value truncated toward zero: 2.7 reads key 2, -3.5 key -3.
    m = hand_built_model(tmp_path, [stump(feature=0, bin=1)], task="binary",
                         cat_offset_maps=[{}, {}, {"2": 0.5, "-3": 1.0}])
    x = np.array([[0, 0, 2.0], [0, 0, 2.7], [0, 0, 1.0], [0, 0, -3.5], [0, 0, np.nan]])
    assert m.predict(x).tolist() == [-0.5, -0.5, -1.0, 0.0, -1.0]
    for without_offsets in (m.predict_truncated(x, 1), m.predict_checkpoints(x, [1]),
                            m.predict_pruned(x, 0.0), m.predict_with_tree_mask(x, [])):
        assert without_offsets == [-1.0] * 5


def test_multiclass_truncated(multi):
    k = multi.n_classes()
    assert k == 3 and multi.n_trees() == 6
    n = len(X)
    np.testing.assert_array_equal(multi.predict_truncated(X, 6), multi.predict(X))
    start = np.array(multi.predict_truncated(X, 0)).reshape(n, k)
    assert len(start) == n
    # Tree t serves class t mod 3: tree 3 changes class 0 only, on top of trees 0..2.
    three = np.array(multi.predict_truncated(X, 3)).reshape(n, k)
    four = np.array(multi.predict_truncated(X, 4)).reshape(n, k)
    assert np.all(three != start)
    np.testing.assert_array_equal(four[:, 1:], three[:, 1:])
    assert np.any(four[:, 0] != three[:, 0])
    init = np.arange(n * k, dtype=np.float64)
    np.testing.assert_array_equal(multi.predict_truncated(X, 0, init_score=init), init)
    with pytest.raises(ValueError, match=re.escape(
            f"predict_truncated: init_score length ({n}) must equal expected length ({3 * n})")):
        multi.predict_truncated(X, 1, init_score=np.zeros(n))


def test_checkpoints_refuse_multiclass_before_anything_else(multi):
    message = "^" + re.escape(
        "predict_checkpoints: multiclass not supported (use predict_truncated)")
    for checkpoints in ([], [1]):
        with pytest.raises(ValueError, match=message):
            multi.predict_checkpoints("not an array", checkpoints)
    untrained = VarnoltModel(task="multiclass")
    with pytest.raises(ValueError, match=message):
        untrained.predict_checkpoints(X, [])


def test_checkpoints_past_the_memory_are_refused_by_name_before_any_value(reg):
    # 1,000,000 checkpoints of 100,000 rows: 1e11 values, 4e12 bytes as the list returned. Before,
    # the values' buffer ended in a bare MemoryError after seconds.
    x = np.zeros((100_000, X.shape[1]))
    with pytest.raises(ValueError, match=re.escape(
            "predict_checkpoints: checkpoints holds 1000000 counts; their values of 100000 rows "
            "take at least 4e+12 bytes, 40 a value in the list returned and the buffer it is "
            "made from, more than the ")) as refused:
        reg.predict_checkpoints(x, [1, 2, 3, 4, 5] * 200_000)
    assert re.search(r"the [0-9.e+]+ bytes of (memory|address space) .* when the call began$",
                     str(refused.value)), str(refused.value)
    # An answer that fits is given in full.
    assert len(reg.predict_checkpoints(x[:1000], [1, 2] * 500)) == 1000 * 1000


def test_empty_checkpoints_return_an_empty_list_without_looking_at_x():
    assert VarnoltModel().predict_checkpoints("not an array", []) == []
    assert VarnoltModel().predict_checkpoints(x=None, checkpoints=(), init_score=5) == []


# ---- predict_pruned and predict_with_tree_mask ---------------------------------------------------

@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "multiclass"])
def test_pruned_at_zero_and_full_masks_give_the_raw_margin_sum(task):
    m = fitted(task, n_rounds=2 if task == "multiclass" else N_TREES)
    margins = np.array(m.predict_pruned(X, 0.0))
    # The raw margin sum of every tree with weight 1: predict without weights, before the link.
    np.testing.assert_allclose(link(task, margins), m.predict(X), rtol=1e-12, atol=1e-12)
    for other in (m.predict_pruned(X, -3.0), m.predict_with_tree_mask(X, []),
                  m.predict_with_tree_mask(X, [1] * m.n_trees()),
                  m.predict_with_tree_mask(X, b"\x07" * (m.n_trees() + 4))):
        np.testing.assert_array_equal(np.array(other), margins)
    # Weights, a soft bandwidth and the link do not reach these methods.
    m.set_tree_weights([0.25] * m.n_trees())
    m.set_soft_predict_bandwidth(2.0)
    np.testing.assert_array_equal(m.predict_pruned(X, 0.0), margins)
    np.testing.assert_array_equal(m.predict_with_tree_mask(X, []), margins)


def test_a_mask_of_zeros_gives_the_start_value(reg, multi):
    np.testing.assert_array_equal(reg.predict_with_tree_mask(X, [0] * N_TREES),
                                  reg.predict_truncated(X, 0))
    np.testing.assert_array_equal(multi.predict_with_tree_mask(X, bytes(6)),
                                  multi.predict_truncated(X, 0))


@pytest.mark.parametrize("mask", [[1, 0, 1], b"\x00\x01\x00\x00\x01\x01", bytearray([0, 0, 1, 1]),
                                  (True, False, True, False, True, False), np.array([0, 2, 0, 9])])
def test_a_mask_selects_trees_like_zero_weights(mask):
    # Skipping a tree and weighing it 0 give the same margins; trees past the mask count.
    m = fitted()
    masked = m.predict_with_tree_mask(X, mask)
    entries = list(mask)
    weights = [float(entries[t] != 0) if t < len(entries) else 1.0 for t in range(N_TREES)]
    m.set_tree_weights(weights)
    np.testing.assert_array_equal(masked, m.predict(X))


def test_multiclass_mask_changes_only_the_class_of_the_masked_tree(multi):
    n = len(X)
    full = np.array(multi.predict_with_tree_mask(X, [])).reshape(n, 3)
    without_4 = np.array(multi.predict_with_tree_mask(X, [1, 1, 1, 1, 0])).reshape(n, 3)
    np.testing.assert_array_equal(without_4[:, [0, 2]], full[:, [0, 2]])
    assert np.any(without_4[:, 1] != full[:, 1])


def test_pruning_shrinks_toward_the_roots(reg):
    base = np.array(reg.predict_pruned(X, 0.0))
    mild = np.array(reg.predict_pruned(X, 1.0))
    assert np.all(np.isfinite(mild)) and np.any(mild != base)
    # Stronger pruning pulls every row toward the same value: each tree gives nearly its root.
    spreads = [np.ptp(reg.predict_pruned(X, tau)) for tau in (0.0, 1.0, 100.0, 1e6)]
    assert spreads == sorted(spreads, reverse=True)
    assert spreads[-1] < 1e-3 * spreads[0]
    # A NaN tau gives no node a confidence test it passes: nothing is shrunk.
    np.testing.assert_array_equal(reg.predict_pruned(X, float("nan")), base)


def depth_two(node_h_sum):
    # Root (value 5) on x0 at code 1; its left child (value 7) on x0 at code 0 with leaves -1 and
    # -2; the root's right leaf is 1. Rows x0 = 0, 1, 3 reach leaves 3, 4 and 2.
    tree = node_arrays([dict(feature=0, bin=1, left=1, right=2, value=5.0),
                        dict(feature=0, bin=0, left=3, right=4, value=7.0),
                        {"value": 1.0}, {"value": -1.0}, {"value": -2.0}])
    tree["node_h_sum"] = node_h_sum
    return tree


@pytest.mark.parametrize("node_h_sum, tiny_tau", [
    # Hessian sum 1 everywhere: a tiny tau keeps (almost) the whole refinement.
    ([1.0] * 5, [-1.0, -2.0, 1.0]),
    # Node 1 has no entry: its hessian sum counts as 0, so it gives its own value 7.
    ([1.0], [7.0, 7.0, 1.0]),
    # No hessian sums at all: the tree is never pruned, whatever tau.
    ([], [-1.0, -2.0, 1.0]),
])
def test_pruning_reads_node_hessian_sums(node_h_sum, tiny_tau, tmp_path):
    m = hand_built_model(tmp_path, [depth_two(node_h_sum)])
    x = np.array([[0.0, 0, 1], [1.0, 0, 1], [3.0, 0, 1]])
    assert m.predict_pruned(x, 0.0) == [-1.0, -2.0, 1.0]
    np.testing.assert_allclose(m.predict_pruned(x, 1e-12), tiny_tau, rtol=1e-9)
    huge = [-1.0, -2.0, 1.0] if not node_h_sum else [5.0] * 3  # every tree gives its root
    np.testing.assert_allclose(m.predict_pruned(x, 1e12), huge, rtol=1e-9)


def test_poisson_pruned_and_masked_are_log_scale():
    m = fitted("poisson")
    np.testing.assert_allclose(np.exp(m.predict_pruned(X, 0.0)), m.predict(X), rtol=1e-12)
    np.testing.assert_allclose(np.exp(m.predict_with_tree_mask(X, [])), m.predict(X), rtol=1e-12)


# ---- leaf_indices --------------------------------------------------------------------------------

@pytest.mark.parametrize("task", ["regression", "multiclass"])
def test_leaf_indices_are_leaves_of_every_tree(task):
    m = fitted(task, n_rounds=2 if task == "multiclass" else N_TREES)
    x = np.vstack([X, np.full((1, 3), np.nan), np.full((1, 3), 1e300)])
    ids = m.leaf_indices(x)
    n_trees = m.n_trees()
    assert len(ids) == len(x) * n_trees and all(isinstance(i, int) for i in ids)
    ids = np.array(ids).reshape(len(x), n_trees)
    sizes = [leaves + internal for leaves, internal in m.tree_info()]
    for t in range(n_trees):
        assert ids[:, t].max() < sizes[t]
        # Only a leaf accepts a correction: every id reported for tree t is one.
        used = sorted(set(ids[:, t].tolist()))
        m.add_leaf_corrections([t] * len(used), used, [0.0] * len(used))
        assert len(used) <= m.tree_info()[t][0]


def test_leaf_indices_agree_with_the_predictions():
    # A correction to one leaf moves exactly the rows that leaf_indices puts there.
    m = fitted()
    ids = np.array(m.leaf_indices(X)).reshape(len(X), N_TREES)
    before = m.predict(X)
    leaf = int(ids[0, 2])
    m.add_leaf_corrections([2], [leaf], [1.0])
    moved = m.predict(X) - before
    at_leaf = ids[:, 2] == leaf
    np.testing.assert_allclose(moved[at_leaf], 0.3)  # the learning rate x the delta
    assert np.all(moved[~at_leaf] == 0.0)


def test_leaf_indices_of_single_leaf_trees_are_zero():
    m = VarnoltModel(max_depth=3)
    m.fit(X, np.ones(len(X)), 3)
    assert m.tree_info() == [(1, 0)] * 3
    assert m.leaf_indices(X[:5]) == [0] * 15


# ---- shared: zero rows, layouts, errors ----------------------------------------------------------

CALLS = {
    "predict_truncated": lambda m, x: m.predict_truncated(x, 4),
    "predict_checkpoints": lambda m, x: m.predict_checkpoints(x, [1, 4]),
    "predict_pruned": lambda m, x: m.predict_pruned(x, 0.5),
    "predict_with_tree_mask": lambda m, x: m.predict_with_tree_mask(x, [1, 0]),
    "leaf_indices": lambda m, x: m.leaf_indices(x),
}


@pytest.mark.parametrize("method", CALLS)
def test_zero_rows_and_layouts(method, reg):
    call = CALLS[method]
    assert call(reg, np.empty((0, 3))) == []
    reference = call(reg, np.ascontiguousarray(X))
    wide = np.zeros((X.shape[0], 6))
    wide[:, ::2] = X
    for layout in (np.asfortranarray(X), wide[:, ::2], X[::-1][::-1]):
        assert call(reg, layout) == reference


A2 = "numpy.ndarray[float64, ndim=2]"
ERRORS = [
    # (id, trained?, call, exception, message or None); each case holds only the fault it names
    # plus, where the order matters, a later fault that must not be reported.
    ("trunc_n_trees_negative", False, lambda m: m.predict_truncated("x", -1), OverflowError, None),
    ("trunc_n_trees_float", False, lambda m: m.predict_truncated("x", 2.0), TypeError,
     "argument 'n_trees': "),
    ("trunc_x", False, lambda m: m.predict_truncated(X.astype(np.float32), 1, init_score=5),
     TypeError, f"'ndarray' object is not an instance of '{A2}'"),
    ("trunc_init_type", False, lambda m: m.predict_truncated(X, 1, init_score=[0.0] * 300),
     ValueError, "predict_truncated: init_score must be a 1-D float64 numpy array"),
    ("trunc_init_length", False, lambda m: m.predict_truncated(X, 1, init_score=np.zeros(301)),
     ValueError, "predict_truncated: init_score length (301) must equal expected length (300)"),
    ("trunc_untrained", False, lambda m: m.predict_truncated(X[:, :2], 1), RuntimeError,
     NOT_TRAINED),
    ("trunc_width", True, lambda m: m.predict_truncated(X[:, :2], 1), ValueError,
     "x width (2) must equal the model's input width (3)"),
    ("ckpt_str", False, lambda m: m.predict_checkpoints(X, "12"), TypeError,
     "argument 'checkpoints': "),
    ("ckpt_not_sequence", False, lambda m: m.predict_checkpoints(X, 3), TypeError,
     "argument 'checkpoints': 'int' object is not an instance of 'Sequence'"),
    ("ckpt_negative", False, lambda m: m.predict_checkpoints(X, [1, -1]), OverflowError, None),
    ("ckpt_x", False, lambda m: m.predict_checkpoints([[1.0]], [1]), TypeError,
     f"'list' object is not an instance of '{A2}'"),
    ("ckpt_init_type", False,
     lambda m: m.predict_checkpoints(X, [1], init_score=np.zeros((300, 1))), ValueError,
     "predict_checkpoints: init_score must be a 1-D float64 numpy array"),
    ("ckpt_init_length", False, lambda m: m.predict_checkpoints(X, [1], init_score=np.zeros(301)),
     ValueError, "predict_checkpoints: init_score length (301) must equal expected length (300)"),
    ("ckpt_untrained", False, lambda m: m.predict_checkpoints(X, [1]), RuntimeError, NOT_TRAINED),
    ("ckpt_width", True, lambda m: m.predict_checkpoints(np.hstack([X, X]), [1]), ValueError,
     "x width (6) must equal the model's input width (3)"),
    ("pruned_tau", False, lambda m: m.predict_pruned("x", "0.5"), TypeError, "argument 'tau': "),
    ("pruned_x", False, lambda m: m.predict_pruned(X[0], 0.5), TypeError,
     f"'ndarray' object is not an instance of '{A2}'"),
    ("pruned_untrained", False, lambda m: m.predict_pruned(X, 0.5), RuntimeError, NOT_TRAINED),
    ("pruned_width", True, lambda m: m.predict_pruned(X[:, :1], 0.5), ValueError,
     "x width (1) must equal the model's input width (3)"),
    ("mask_str", False, lambda m: m.predict_with_tree_mask("x", "101"), TypeError,
     "argument 'mask': "),
    ("mask_float_item", False, lambda m: m.predict_with_tree_mask("x", [1.0]), TypeError,
     "argument 'mask': "),
    ("mask_256", False, lambda m: m.predict_with_tree_mask("x", [1, 256]), OverflowError,
     "out of range integral type conversion attempted"),
    ("mask_negative", False, lambda m: m.predict_with_tree_mask("x", [-1]), OverflowError,
     "out of range integral type conversion attempted"),
    ("mask_x", False, lambda m: m.predict_with_tree_mask(np.zeros(3), b""), TypeError,
     f"'ndarray' object is not an instance of '{A2}'"),
    ("mask_untrained", False, lambda m: m.predict_with_tree_mask(X, b"\x01"), RuntimeError,
     NOT_TRAINED),
    ("mask_width", True, lambda m: m.predict_with_tree_mask(np.zeros((2, 4)), []), ValueError,
     "x width (4) must equal the model's input width (3)"),
    ("leaf_x", False, lambda m: m.leaf_indices(X.astype(np.int64)), TypeError,
     f"'ndarray' object is not an instance of '{A2}'"),
    ("leaf_untrained", False, lambda m: m.leaf_indices(X[:, :2]), RuntimeError, NOT_TRAINED),
    ("leaf_width", True, lambda m: m.leaf_indices(X[:, :2]), ValueError,
     "x width (2) must equal the model's input width (3)"),
]


@pytest.mark.parametrize("case", ERRORS, ids=[c[0] for c in ERRORS])
def test_errors_in_order(case, reg):
    _, is_trained, call, exception, message = case
    m = reg if is_trained else VarnoltModel()
    with pytest.raises(exception) as info:
        call(m)
    if message is not None:
        assert str(info.value).startswith(message)
        if not message.endswith(": "):
            assert str(info.value) == message


# ---- routing of hand-built trees (raw rows) ------------------------------------------------------

ROUTING = [
    # (id, tree, rows of (x0, x1, x2), expected leaf per row)
    ("numeric", stump(feature=0, bin=1, mgl=False),
     [(1.0, 0, 1), (1.5, 0, 1), (np.nan, 0, 1), (-9, 0, 1)], [1, 2, 2, 1]),
    # An interval mask on a numeric feature tests the value's bin code (codes 0 and 2 go left):
    # 1.2 has code 2, although no edge lies within 0.5 of it.
    ("interval", stump(feature=0, cat=True, mask=[0b101]),
     [(-5.0, 0, 1), (0.7, 0, 1), (1.2, 0, 1), (2.5, 0, 1), (99.0, 0, 1)], [1, 2, 1, 2, 2]),
    # A categorical mask matches the first level not below the value, within 0.5 of it; a
    # category without a level goes right.
    ("categorical", stump(feature=2, cat=True, mask=[0b010], mgl=True),
     [(0, 0, 2.0), (0, 0, 1.7), (0, 0, 2.3), (0, 0, 1.0), (0, 0, 7.0), (0, 0, np.nan)],
     [1, 1, 2, 2, 2, 1]),
    # Pair cell 2 x bucket(c2) + bucket(c2): levels 2 and 5 reach cell 3, which goes left; a
    # category without a level forms no cell and takes the missing rule.
    ("pair", stump(feature=2, pair2=2, map_a=[0, 1, 1], map_b=[0, 1, 1], cell_mask=0b1000, k=2,
                   mgl=False),
     [(0, 0, 1.0), (0, 0, 2.0), (0, 0, 5.0), (0, 0, 7.0), (0, 0, np.nan)], [2, 1, 1, 2, 2]),
    # Codes c0 + c1 against 2.5; a missing input takes the missing rule.
    ("oblique", stump(feature=0, oblique=True, ob_features=[0, 1], ob_weights=[1.0, 1.0],
                      threshold=2.5, mgl=False),
     [(0.5, 5.0, 1), (1.5, 5.0, 1), (0.5, np.nan, 1)], [1, 2, 2]),
    # The derived feature x0 - x1 is computed on the row: left when it is at most 0.
    ("derived", stump(feature=3, bin=1, mgl=False),
     [(1.0, 1.0, 1), (3.0, 1.0, 1), (np.nan, 1.0, 1)], [1, 2, 2]),
    # A margin node has no running prediction here: its missing rule decides.
    ("margin_right", stump(feature=MARGIN, threshold=0.0, mgl=False), [(0, 0, 1), (3, 0, 1)],
     [2, 2]),
    ("margin_left", stump(feature=MARGIN, threshold=0.0, mgl=True), [(0, 0, 1)], [1]),
]


@pytest.mark.parametrize("case", ROUTING, ids=[c[0] for c in ROUTING])
def test_leaf_indices_route_raw_rows(case, tmp_path):
    _, tree, rows, expected = case
    m = hand_built_model(tmp_path, [tree, node_arrays([{"value": 0.5}])])
    x = np.array(rows, dtype=np.float64)
    ids = m.leaf_indices(x)
    assert ids[0::2] == expected
    assert ids[1::2] == [0] * len(rows)
    if case[0] in ("numeric", "interval", "oblique", "derived"):
        # The value walkers route these nodes exactly as the leaf ids do.
        values = m.predict_with_tree_mask(x, [1, 0])
        assert values == [-1.0 if leaf == 1 else 1.0 for leaf in expected]


def test_unseen_category_blends_in_value_walkers_but_goes_right_in_leaf_ids(tmp_path):
    tree = stump(feature=2, cat=True, mask=[0b010])
    tree["node_count"] = [4, 1, 3]
    m = hand_built_model(tmp_path, [tree])
    x = np.array([[0, 0, 2.0], [0, 0, 7.0]])
    assert m.leaf_indices(x) == [1, 2]
    np.testing.assert_allclose(m.predict_with_tree_mask(x, []), [-1.0, 0.25 * -1 + 0.75 * 1])


# The hand-built model has a registered derived feature (3 = x0 - x1), so its training matrix is
# wider than the rows: `predict` and `predict_truncated` evaluate that feature and walk coded rows,
# where an unseen category (7.0, or 2.4 near level 2.0) follows the missing rule as in a model
# without derived features; the raw methods keep blending it.
@pytest.mark.parametrize("tree, rows, coded, raw", [
    (stump(feature=2, cat=True, mask=[0b010], mgl=True), [(0, 0, 2.0), (0, 0, 7.0), (0, 0, 2.4)],
     [-1.0, -1.0, -1.0], [-1.0, 0.5, 0.5]),
    (stump(feature=2, cat=True, mask=[0b010], mgl=False), [(0, 0, 2.0), (0, 0, 7.0), (0, 0, 5.0)],
     [-1.0, 1.0, 1.0], [-1.0, 0.5, 1.0]),
    # The derived feature itself routes the coded rows as the raw walk routes it.
    (stump(feature=3, bin=0, mgl=False), [(0, 1, 1), (1, 1, 1), (0, 10, 1), (np.nan, 0, 1)],
     [-1.0, 1.0, -1.0, 1.0], [-1.0, 1.0, -1.0, 1.0]),
], ids=["unseen-missing-left", "unseen-missing-right", "derived-numeric"])
def test_unseen_category_follows_the_missing_rule_with_derived_features(tmp_path, tree, rows,
                                                                         coded, raw):
    tree["node_count"] = [4, 1, 3]
    m = hand_built_model(tmp_path, [tree])
    x = np.array(rows, dtype=np.float64)
    np.testing.assert_array_equal(m.predict(x), coded)
    np.testing.assert_array_equal(m.predict_truncated(x, 1), coded)
    np.testing.assert_allclose(m.predict_with_tree_mask(x, []), raw)


def test_nan_and_tiny_tau_prune_with_full_refinement_and_leaf_terms(tmp_path):
    # Leaf 4 carries a ramp term on x0 (+10 x code). A NaN tau passes "tau > 0" with weight 1 at
    # every node, and a tiny tau nearly so: both give the hard walk, the leaf's term included.
    tree = depth_two([1.0] * 5)
    tree["ramp_k"] = 1
    tree["ramp_features"] = [LEAF, LEAF, LEAF, LEAF, 0]
    tree["ramp_slopes"] = [0.0, 0.0, 0.0, 0.0, 10.0]
    m = hand_built_model(tmp_path, [tree])
    x = np.array([[0.0, 0, 1], [1.0, 0, 1], [3.0, 0, 1]])
    assert m.predict_pruned(x, 0.0) == [-1.0, 8.0, 1.0]
    assert m.predict_pruned(x, float("nan")) == [-1.0, 8.0, 1.0]
    np.testing.assert_allclose(m.predict_pruned(x, 1e-12), [-1.0, 8.0, 1.0], rtol=1e-9)


# ---- every method answers as the hard walk ------------------------------------------------------

def margins_of_every_method(m, x, task, tiny_tau=False):
    """Each method's margins (rows x outputs): predict on coded rows, predict_truncated over every
    tree, predict_with_tree_mask of ones and predict_pruned at tau 0 (raw walks), and predict
    routed softly at a bandwidth near 0; with `tiny_tau`, predict_pruned near 0 as well."""
    k = m.n_classes() if task == "multiclass" else 1
    n_trees = m.n_trees()

    def shaped(values, linked=True):
        out = np.array(values).reshape(len(x), k)
        return unlink(task, out) if linked else out

    out = {"predict": shaped(m.predict(x)),
           "predict_truncated": shaped(m.predict_truncated(x, n_trees)),
           "predict_with_tree_mask": shaped(m.predict_with_tree_mask(x, [1] * n_trees), False),
           "predict_pruned": shaped(m.predict_pruned(x, 0.0), False)}
    if tiny_tau:
        out["predict_pruned_tiny_tau"] = shaped(m.predict_pruned(x, 1e-12), False)
    m.set_soft_predict_bandwidth(1e-6)
    out["soft"] = shaped(m.predict(x))
    m.set_soft_predict_bandwidth(0.0)
    return out


def margins_from_leaf_ids(m, x, task, tmp_path):
    """The margins the leaves named by leaf_indices give, from the stored leaf values (trees
    without leaf terms or tables)."""
    record, _ = stored(m, tmp_path)
    k = m.n_classes() if task == "multiclass" else 1
    per_class = max(record["multiclass_trees_per_class"], 1)
    scale = record["learning_rate"] * (record["multiclass_tree_lr_scale"] if k > 1 else 1.0)
    n_trees = m.n_trees()
    ids = np.array(m.leaf_indices(x)).reshape(len(x), n_trees)
    margins = np.array(m.predict_with_tree_mask(x, [0] * n_trees)).reshape(len(x), k)
    for t, tree in enumerate(record["trees"]):
        margins[:, (t // per_class) % k] += scale * np.array(tree["values"])[ids[:, t]]
    return margins


def assert_methods_agree(margins):
    reference = margins["predict_with_tree_mask"]
    for name, got in margins.items():
        np.testing.assert_allclose(got, reference, rtol=0, atol=1e-9, err_msg=name)


def category_mix(n, seed):
    """Categorical columns of 60, 120 and 9 levels and two numeric ones (5 % missing), with an
    interaction of each kind."""
    rng = np.random.default_rng(seed)
    a, b, c = rng.integers(0, 60, n), rng.integers(0, 120, n), rng.integers(0, 9, n)
    u, v = rng.normal(size=n), rng.normal(size=n)
    effects = np.random.default_rng(100)
    ea, eb = effects.normal(size=60), effects.normal(size=120)
    y = ea[a] + eb[b] + 0.3 * c + u * (1 + c % 3) + 0.8 * u * v + 0.5 * v + 0.3 * rng.normal(size=n)
    x = np.column_stack([a, b, c, u, v]).astype(np.float64)
    x[rng.random(n) < 0.05, 3] = np.nan
    return x, y


def leaf_kinds(record):
    """The kinds of leaf answer the stored trees hold."""
    kinds = set()
    for tree in record["trees"]:
        for table in tree["cat_lookups"]:
            if table is not None:
                kinds.add("numeric table" if table["is_numeric"] else "table")
        for field, kind in (("ramp_slopes", "ramp"), ("leaf_pair_slopes", "leaf pair"),
                            ("quad_slopes", "quadratic")):
            if any(s != 0.0 for s in tree[field]):
                kinds.add(kind)
    return kinds


# The C++ walker tests hold every leaf kind on hand-built trees; these are the kinds fits give.
@pytest.mark.parametrize("options, kinds", [
    (dict(cat_lookup_smooth=2.0), {"table"}),
    (dict(cat_lookup_smooth=2.0, adaptive_leaf_experts=True),
     {"table", "numeric table", "ramp", "leaf pair"}),
    (dict(leaf_linear=True, leaf_quadratic=True, n_refine=1), {"ramp", "quadratic"}),
], ids=["lookups", "lookups-and-experts", "linear-and-quadratic"])
def test_soft_and_pruned_walks_near_zero_answer_leaves_as_predict(options, kinds, tmp_path):
    # A soft bandwidth or a pruning tau near 0 must give the hard prediction: every leaf answers
    # with its table cell or its value plus terms, not its value alone.
    x, y = category_mix(1500, 1)
    eval_x, eval_y = category_mix(500, 2)
    m = VarnoltModel(task="regression", cat_features=[True, True, True, False, False], max_depth=4,
                     learning_rate=0.1, seed=1, **options)
    m.fit(x, y, 40, eval_x=eval_x, eval_y=eval_y)
    assert leaf_kinds(stored(m, tmp_path)[0]) == kinds
    rows, _ = category_mix(400, 3)
    assert_methods_agree(margins_of_every_method(m, rows, "regression", tiny_tau=True))


def pair_data(n, seed, task):
    """A numeric column and two categorical ones (8 and 6 levels, the second 5 % missing) whose
    pair carries the signal."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 8, n), rng.integers(0, 6, n)])
    f = x[:, 0] + 1.5 * ((x[:, 1] + x[:, 2]) % 3 == 1) - (x[:, 1] * x[:, 2] % 4 == 2)
    x[rng.random(n) < 0.05, 2] = np.nan
    noisy = f + 0.3 * rng.normal(size=n)
    if task == "binary":
        return x, (noisy > 0.5).astype(np.float64)
    if task == "poisson":
        return x, rng.poisson(np.exp(np.clip(0.5 * f, -2, 2))).astype(np.float64)
    if task == "rank":
        return x, np.digitize(noisy, [0.0, 0.7, 1.4]) / 3.0
    if task == "multiclass":
        return x, np.digitize(noisy, [0.0, 1.0]).astype(np.float64)
    return x, noisy


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
def test_a_missing_second_pair_feature_takes_the_missing_rule_in_every_method(task, tmp_path):
    x, y = pair_data(600, 0, task)
    m = VarnoltModel(task=task, cat_features=[False, True, True], jit_catpair_enabled=True,
                     jit_catpair_min_node_rows=16, max_depth=3, seed=0)
    m.fit(x, y, 5)
    assert m.split_op_counts()[4] > 0
    rows, _ = pair_data(600, 1, task)
    assert np.isnan(rows[:, 2]).sum() > 20
    margins = margins_of_every_method(m, rows, task)
    margins["leaf_indices"] = margins_from_leaf_ids(m, rows, task, tmp_path)
    assert_methods_agree(margins)


# A finite start can still give no finite answer: a poisson margin past about 709.78 has no
# finite exponential. Before, such rows came back as inf.
@pytest.mark.parametrize("method", ["predict", "predict_truncated", "predict_checkpoints"])
def test_a_start_whose_prediction_is_not_finite_is_refused(method):
    m = fitted("poisson")
    call = {"predict": lambda init: m.predict(X, init_score=init),
            "predict_truncated": lambda init: m.predict_truncated(X, 3, init_score=init),
            "predict_checkpoints": lambda init: m.predict_checkpoints(X, [0, 3], init_score=init)}
    init = np.zeros(len(X))
    init[7] = 750.0
    with pytest.raises(ValueError, match="^" + re.escape(
            f"{method}: init_score[7] is 750; initial scores must give finite predictions") + "$"):
        call[method](init)
    init[7] = 700.0
    assert np.all(np.isfinite(call[method](init)))


@pytest.mark.parametrize("method", ["predict_truncated", "predict_checkpoints"])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_variants_refuse_a_start_that_is_not_finite(reg, method, value):
    init = np.zeros(len(X))
    init[7] = value
    text = "nan" if np.isnan(value) else ("inf" if value > 0 else "-inf")
    call = {"predict_truncated": lambda: reg.predict_truncated(X, 2, init_score=init),
            "predict_checkpoints": lambda: reg.predict_checkpoints(X, [2], init_score=init)}
    with pytest.raises(ValueError, match="^" + re.escape(
            f"{method}: init_score[7] is {text}; initial scores must be finite") + "$"):
        call[method]()


# A model fitted from starts far below its labels holds trees whose sum passes the finite
# numbers from a start near the labels: the start is finite, the trees' sum is what overflows.
@pytest.mark.parametrize("method", ["predict", "predict_truncated", "predict_checkpoints"])
def test_a_finite_start_whose_trees_overflow_says_so(method):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 3))
    y = rng.poisson(1.0, 300).astype(np.float64)
    m = VarnoltModel(task="poisson", seed=0)
    m.fit(x, y, 100, init_score=np.full(300, -720.0))
    n = m.n_trees()
    call = {"predict": lambda init: m.predict(x, init_score=init),
            "predict_truncated": lambda init: m.predict_truncated(x, n, init_score=init),
            "predict_checkpoints": lambda init: m.predict_checkpoints(x, [n], init_score=init)}
    assert np.all(np.isfinite(call[method](np.full(300, -720.0))))
    with pytest.raises(ValueError, match="^" + re.escape(
            f"{method}: init_score[0] is 0; it gives a finite prediction, but the trees' sum "
            "takes row 0 past the finite numbers (a margin past about 709.78)") + "$"):
        call[method](np.zeros(300))
