"""The round paths of the "multiclass" task beyond per-class trees: class-pair trees, fold-ordered
boosting, shared multi-output trees with their coupled leaves, ordered multi-output folds and the
passes over the ensemble; their tree layouts, held-out quality and thread-count independence."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from varnolt import VarnoltModel
from one_cpu_fit import needs_two_processors, one_cpu_predictions


def three_class_data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    y = ((x[:, 0] > 0.5).astype(int) + (x[:, 1] > 0.5).astype(int)).astype(np.float64)
    flip = rng.uniform(size=n) < 0.05
    y[flip] = rng.integers(0, 3, size=flip.sum())
    return x, y


def accuracy(margins, y, k):
    return float(np.mean(margins.reshape(-1, k).argmax(axis=1) == y.astype(int)))


def saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return path, json.loads(path.read_text())


def trees_of(model, tmp_path):
    return saved(model, tmp_path)[1]["model"]["trees"]


def values(tree):
    return np.asarray(tree["values"], dtype=np.float64)


# --- each option changes training -----------------------------------------------------------------

PATH_OPTIONS = [
    dict(multiclass_pair_sequence=True),
    dict(fold_ordered=2),
    dict(multi_output_tree=True),
    dict(multi_output_tree=True, multiclass_coupled_leaves=True),
    dict(multi_output_tree=True, grow_policy="oblivious"),
    dict(multi_output_tree=True, ordered_boost=True),
    dict(multi_output_tree=True, ordered_boost=True, multiclass_coupled_leaves=True),
]


@pytest.mark.parametrize("options", PATH_OPTIONS, ids=lambda o: "-".join(f"{k}" for k in o))
def test_each_path_changes_training(options):
    x, y = three_class_data(400, 1)
    base = VarnoltModel(task="multiclass", max_depth=3, seed=3, subsample_rate=0.8)
    base.fit(x, y, 8)
    model = VarnoltModel(task="multiclass", max_depth=3, seed=3, subsample_rate=0.8, **options)
    model.fit(x, y, 8)
    assert not np.array_equal(model.predict(x), base.predict(x))
    # Still learning (a constant model scores about 0.45 here).
    assert accuracy(model.predict(x), y, 3) > 0.65


@pytest.mark.parametrize("policy", ["depthwise", "oblivious"])
def test_shared_trees_give_class_copies_of_one_structure(policy, tmp_path):
    x, y = three_class_data(300, 2)
    model = VarnoltModel(task="multiclass", max_depth=3, multi_output_tree=True,
                         n_trees_per_round=2, grow_policy=policy)
    model.fit(x, y, 4)
    assert model.n_trees() == 3 * 2 * 4
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(y), -1)
    # Round r holds class 0's two trees, then class 1's, then class 2's.
    for r in range(4):
        for j in range(2):
            first = leaves[:, 6 * r + j]
            for k in (1, 2):
                np.testing.assert_array_equal(leaves[:, 6 * r + 2 * k + j], first)
    if policy == "oblivious":
        for tree in trees_of(model, tmp_path):
            features = tree["split_features"]
            levels = int(np.log2(len(features) + 1))
            assert len(features) == 2 ** levels - 1  # a complete tree


def test_coupled_class_values_sum_to_zero_at_every_reached_node(tmp_path):
    x, y = three_class_data(300, 3)
    model = VarnoltModel(task="multiclass", max_depth=3, multi_output_tree=True,
                         multiclass_coupled_leaves=True)
    model.fit(x, y, 5)
    trees = trees_of(model, tmp_path)
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(y), -1)
    for r in range(5):
        reached = np.unique(leaves[:, 3 * r])
        total = sum(values(trees[3 * r + k])[reached] for k in range(3))
        np.testing.assert_allclose(total, 0.0, atol=1e-12)


def four_class_data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    f = np.column_stack([x[:, 0] + 0.5 * x[:, 1], x[:, 1] * x[:, 2], np.sin(2 * x[:, 3]),
                         0.5 * x[:, 4] - x[:, 0]])
    p = np.exp(1.5 * f - (1.5 * f).max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    y = (p.cumsum(axis=1) < rng.uniform(size=(n, 1))).sum(axis=1).astype(np.float64)
    return x, y


def log_loss(margins, y, k):
    z = margins.reshape(-1, k)
    z = z - z.max(axis=1, keepdims=True)
    log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))


@pytest.mark.parametrize("policy", ["depthwise", "oblivious"])
def test_coupled_shared_trees_without_a_ridge_learn_like_a_tiny_ridge(policy):
    # Without a ridge the coupled form's node hessian is singular; rounding must not pick splits.
    x, y = four_class_data(3000, 0)
    xt, yt = four_class_data(3000, 1)
    loss = {}
    for lam in (0.0, 1e-9):
        m = VarnoltModel(task="multiclass", multi_output_tree=True, multiclass_coupled_leaves=True,
                         lambda_reg=lam, grow_policy=policy, max_depth=4, seed=1)
        m.fit(x, y, 30)
        loss[lam] = log_loss(m.predict(xt), yt, 4)
    assert abs(loss[0.0] - loss[1e-9]) < 0.01 * loss[1e-9]


def two_categorical_features(n=3000, seed=3):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 6, size=n), rng.integers(0, 5, size=n),
                         rng.normal(size=n)]).astype(np.float64)
    signal = (rng.normal(size=6) * 2)[x[:, 0].astype(int)] + \
        (rng.normal(size=5) * 2)[x[:, 1].astype(int)] + x[:, 2]
    return x, np.digitize(signal, np.quantile(signal, [1 / 3, 2 / 3])).astype(np.float64)


LOOKUP_OPTIONS = dict(task="multiclass", multi_output_tree=True, adaptive_leaf_experts=True,
                      cat_lookup_smooth=5.0, cat_features=[True, True, False], max_depth=2, seed=1,
                      multiclass_coupled_leaves=True)


def test_shared_trees_fit_per_leaf_class_lookups():
    x, y = two_categorical_features()
    model = VarnoltModel(**LOOKUP_OPTIONS)
    model.fit(x, y, 3)
    one, two, three, numeric, entries = model.lookup_op_counts()
    assert two > 0 and entries > 0
    assert accuracy(model.predict(x), y, 3) > 0.75


def zero_sum_tables(trees, rounds):
    """Nodes whose K class tables (same shape) sum to 0 cell by cell, defaults included."""
    found = 0
    for r in range(rounds):
        copies = [trees[3 * r + k]["cat_lookups"] for k in range(3)]
        for node in range(len(copies[0])):
            tables = [c[node] if node < len(c) else None for c in copies]
            if any(t is None for t in tables) or len({len(t["bin_values"]) for t in tables}) > 1:
                continue
            cells = np.array([t["bin_values"] for t in tables])
            defaults = sum(t["default_value"] for t in tables)
            if np.all(np.abs(cells.sum(axis=0)) < 1e-12) and abs(defaults) < 1e-12:
                found += 1
    return found


def test_joint_class_lookups_from_a_model_file_move_the_classes_together(tmp_path):
    x, y = two_categorical_features()
    model = VarnoltModel(**LOOKUP_OPTIONS)
    model.fit(x, y, 1)
    path, doc = saved(model, tmp_path)
    doc["model"]["multiclass_joint_cll"] = True
    path.write_text(json.dumps(doc))
    joint = VarnoltModel.load_model(str(path))
    joint.fit(x, y, 3)
    separate = VarnoltModel(**LOOKUP_OPTIONS)
    separate.fit(x, y, 3)
    # One coupled step per cell gives K class values that sum to 0 (the defaults are the leaf's
    # coupled values); tables fitted class by class do not.
    together = zero_sum_tables(trees_of(joint, tmp_path), 3)
    apart = zero_sum_tables(trees_of(separate, tmp_path), 3)
    print(f"zero-sum class tables: joint {together}, class by class {apart}")
    assert together > apart


def test_class_pair_rounds_store_two_signed_copies_and_zeros(tmp_path):
    x, y = three_class_data(300, 4)
    model = VarnoltModel(task="multiclass", max_depth=3, multiclass_pair_sequence=True)
    model.fit(x, y, 5)
    trees = trees_of(model, tmp_path)
    assert len(trees) == 15
    for r in range(5):
        v = [values(trees[3 * r + k]) for k in range(3)]
        zero = [k for k in range(3) if not v[k].any()]
        assert len(zero) == 1
        a, b = [k for k in range(3) if k not in zero]
        np.testing.assert_array_equal(v[b], -v[a])


def test_fold_ordered_class_pairs_still_learn():
    x, y = three_class_data(400, 5)
    model = VarnoltModel(task="multiclass", max_depth=3, multiclass_pair_sequence=True,
                         fold_ordered=2)
    model.fit(x, y, 20, eval_x=x, eval_y=y)
    losses = model.val_loss_history()
    assert losses[-1] < 0.7 * losses[0]


def test_ordered_folds_grow_a_tree_per_fold_and_class():
    x, y = three_class_data(200, 6)
    model = VarnoltModel(task="multiclass", max_depth=3, multi_output_tree=True,
                         ordered_boost=True, n_trees_per_round=2)
    model.fit(x, y, 3)
    assert model.n_trees() == 3 * min(len(y), 4) * 2 * 3


def test_a_model_file_with_one_bucket_trains_the_shared_path(tmp_path):
    x, y = three_class_data(200, 7)
    model = VarnoltModel(task="multiclass", max_depth=3, multi_output_tree=True,
                         ordered_boost=True)
    model.fit(x, y, 1)
    path, doc = saved(model, tmp_path)
    assert doc["model"]["ordered_n_buckets"] == 4
    doc["model"]["ordered_n_buckets"] = 1
    path.write_text(json.dumps(doc))
    loaded = VarnoltModel.load_model(str(path))
    loaded.fit(x, y, 3)
    assert loaded.n_trees() == 3 * 3
    assert accuracy(loaded.predict(x), y, 3) > 0.8


def test_fold_ordered_debug_lines_of_the_first_rounds():
    script = (
        "import numpy as np, varnolt\n"
        "rng = np.random.default_rng(0)\n"
        "x = rng.uniform(size=(80, 2)); y = (x[:, 0] > 0.5) + (x[:, 1] > 0.5)\n"
        "m = varnolt.VarnoltModel(task='multiclass', max_depth=2, fold_ordered=2,"
        " n_trees_per_round=2)\n"
        "m.fit(x, y.astype(float), 5)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VNT_DEBUG_FOB="")
    err = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                         text=True, check=True).stderr.splitlines()
    assert err[0] == ("[fob-debug] fold_ordered=2 multi_output=false ordered_multi=false "
                      "n_rows=80 -> use_fob=true fob_f=2")
    rounds = [line.split()[1] for line in err[1:]]
    assert rounds == ["round=0", "round=0", "round=1", "round=1", "round=2", "round=2"]
    assert all(line.startswith("[fob-debug] round=") and " k=0 track-divergence=" in line
               for line in err[1:])


# --- passes over the ensemble --------------------------------------------------------------------

def node_count(trees):
    return sum(len(t["values"]) for t in trees)


@pytest.mark.parametrize("option", [dict(refine_every=2), dict(n_leaf_splits=1), dict(n_refine=2)],
                         ids=lambda o: next(iter(o)))
def test_each_pass_changes_training(option, tmp_path):
    x, y = three_class_data(400, 9)
    base = VarnoltModel(task="multiclass", max_depth=2, seed=3)
    base.fit(x, y, 6)
    model = VarnoltModel(task="multiclass", max_depth=2, seed=3, **option)
    model.fit(x, y, 6)
    assert model.n_trees() == base.n_trees() == 18
    assert not np.array_equal(model.predict(x), base.predict(x))
    grown = node_count(trees_of(model, tmp_path))
    plain = node_count(trees_of(base, tmp_path))
    if "n_leaf_splits" in option:
        assert grown > plain
    elif "n_refine" in option:
        assert grown == plain  # values move; a collapse keeps the nodes in the arrays


# --- held-out quality -----------------------------------------------------------------------------

def digits_split():
    from sklearn import datasets
    x, y = datasets.load_digits(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))
    cut = 2 * len(y) // 3
    return x[order[:cut]], y[order[:cut]].astype(np.float64), x[order[cut:]], y[order[cut:]]


# Paths that keep per-class quality: shared trees, fold-ordered boosting and the passes stay within
# 0.02 of per-class trees. The ordered folds (structures grown on the out-of-fold gradients) learn
# more slowly (figures in the printout).
DIGITS_VARIANTS = [
    dict(multi_output_tree=True),
    dict(multi_output_tree=True, grow_policy="oblivious"),
    dict(fold_ordered=2),
    dict(fold_ordered=4),
    dict(refine_every=10),
    dict(n_leaf_splits=1),
    dict(n_refine=2),
]
DIGITS_SLOWER = [
    dict(multi_output_tree=True, ordered_boost=True),
]

# Fold copies that only the other folds' gradients move drift apart round after round, and the
# held-out loss turns up; each copy must keep falling with its own gradients.
FOLD_SCHEMES = [
    dict(fold_ordered=2),
    dict(fold_ordered=4),
    dict(multi_output_tree=True, ordered_boost=True),
    dict(multi_output_tree=True, ordered_boost=True, multiclass_coupled_leaves=True),
]


@pytest.mark.parametrize("options", FOLD_SCHEMES, ids=lambda o: "-".join(o))
def test_fold_schemes_keep_the_held_out_loss_falling(options):
    xt, yt, xv, yv = digits_split()
    model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.1, seed=1, **options)
    model.fit(xt, yt, 100, eval_x=xv, eval_y=yv.astype(np.float64))
    losses = np.array(model.val_loss_history())
    print(f"digits held-out loss {options}: round 25 {losses[24]:.3f}, 50 {losses[49]:.3f}, "
          f"100 {losses[-1]:.3f}")
    assert len(losses) == 100
    assert losses[-1] <= losses.min() + 0.01
    assert losses[-1] < losses[49] < losses[24]


@pytest.fixture(scope="module")
def digits_reference():
    xt, yt, xv, yv = digits_split()
    model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.1, seed=1)
    model.fit(xt, yt, 100)
    return accuracy(model.predict(xv), yv, 10)


@pytest.mark.parametrize("options", DIGITS_VARIANTS, ids=lambda o: "-".join(o))
def test_digits_accuracy_stays_near_per_class_trees(options, digits_reference):
    xt, yt, xv, yv = digits_split()
    model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.1, seed=1, **options)
    model.fit(xt, yt, 100)
    ours = accuracy(model.predict(xv), yv, 10)
    print(f"digits held-out accuracy {options}: {ours:.3f} (per-class {digits_reference:.3f})")
    assert ours >= digits_reference - 0.02


@pytest.mark.parametrize("options", DIGITS_SLOWER, ids=lambda o: "-".join(o))
def test_digits_accuracy_of_the_slower_paths(options, digits_reference):
    xt, yt, xv, yv = digits_split()
    model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.1, seed=1, **options)
    model.fit(xt, yt, 100)
    ours = accuracy(model.predict(xv), yv, 10)
    print(f"digits held-out accuracy {options}: {ours:.3f} (per-class {digits_reference:.3f})")
    assert ours >= 0.8


def test_digits_coupled_leaves_keep_per_class_accuracy(digits_reference):
    # Without a decrement cap (0) the coupled step of a node does not shrink with its row count.
    xt, yt, xv, yv = digits_split()
    model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.1, seed=1,
                         multi_output_tree=True, multiclass_coupled_leaves=True)
    model.fit(xt, yt, 100)
    ours = accuracy(model.predict(xv), yv, 10)
    print(f"digits held-out accuracy, coupled leaves: {ours:.3f} "
          f"(per-class {digits_reference:.3f})")
    assert ours >= digits_reference - 0.01


def test_iris_class_pairs_reach_a_reference_classifier():
    from sklearn import datasets
    from sklearn import linear_model
    x, y = datasets.load_iris(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))
    train, test = order[:100], order[100:]
    model = VarnoltModel(task="multiclass", max_depth=3, learning_rate=0.1, seed=1,
                         multiclass_pair_sequence=True)
    model.fit(x[train], y[train].astype(np.float64), 300)
    ours = accuracy(model.predict(x[test]), y[test], 3)
    reference = linear_model.LogisticRegression(max_iter=1000).fit(x[train], y[train])
    theirs = float(np.mean(reference.predict(x[test]) == y[test]))
    print(f"iris class-pair accuracy: varnolt {ours:.3f}, logistic regression {theirs:.3f}")
    assert ours >= theirs - 0.04


# --- same predictions on any thread count and after a round trip ----------------------------------

ROUND_TRIP = PATH_OPTIONS + [
    dict(multi_output_tree=True, n_trees_per_round=3, hetero_trees=True),
    dict(refine_every=2, n_leaf_splits=1, n_refine=2, leaf_linear=True),
]


@needs_two_processors
@pytest.mark.parametrize("options", ROUND_TRIP, ids=lambda o: "-".join(o))
def test_one_and_all_threads_agree_and_the_file_predicts_the_same(options, tmp_path):
    x, y = three_class_data(3000, 8)
    settings = dict(task="multiclass", max_depth=4, seed=5, subsample_rate=0.8, **options)
    model = VarnoltModel(**settings)
    model.fit(x, y, 6)
    np.testing.assert_array_equal(model.predict(x), one_cpu_predictions(tmp_path, x, y, settings, 6))
    path, _ = saved(model, tmp_path, "round_trip.json")
    np.testing.assert_array_equal(VarnoltModel.load_model(str(path)).predict(x), model.predict(x))
