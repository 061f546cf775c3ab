"""Options of the boosting round: dominant-feature trees, the adaptive cyclic order, fold-ordered
boosting, mixing rounds, several trees per round and the sibling block correction each change
training, reproducibly."""

import json

import numpy as np
import pytest

from one_cpu_fit import needs_two_processors, one_cpu_predictions
from varnolt import VarnoltModel


def make_data(n_rows=400, n_features=5, task="regression", seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    # Feature 3 dominates; features 0 and 1 add a little.
    signal = 2.0 * x[:, 3] + 0.3 * x[:, 0] - 0.2 * (x[:, 1] > 0)
    if task == "binary":
        y = (rng.random(n_rows) < 1 / (1 + np.exp(-signal))).astype(np.float64)
    elif task == "multiclass":
        y = np.clip(np.round(signal / 2 + 1), 0, 2)
    else:
        y = signal + 0.1 * rng.normal(size=n_rows)
    return x, y


def fitted(task, n_rounds=8, x=None, y=None, **options):
    if x is None:
        x, y = make_data(task=task)
    options.setdefault("max_depth", 3)
    options.setdefault("learning_rate", 0.3)
    options.setdefault("seed", 5)
    m = VarnoltModel(task=task, **options)
    m.fit(x, y, n_rounds)
    return m, m.predict(x)


CHANGES = [
    ("multiclass", {}, {"main_effect_interval": 1}),
]


@pytest.mark.parametrize("task,base_options,options", CHANGES)
def test_option_changes_training_reproducibly(task, base_options, options):
    _, base = fitted(task, **base_options)
    _, first = fitted(task, **base_options, **options)
    _, again = fitted(task, **base_options, **options)
    assert not np.array_equal(base, first)
    np.testing.assert_array_equal(first, again)


def split_features_per_tree(m, tmp_path, n_features):
    """The features each stored tree splits on, read back from the model file."""
    path = tmp_path / "model.json"
    m.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    return [{f for f in t["split_features"] if f < n_features} for t in trees]


# Each option, on data where it can act, trains another model than the same fit without it, and
# the same one every time.
CHANGES += [
    ("regression", {}, {"fold_ordered": 4}),
    # A mixing round sizes itself from the signals: here one tree instead of four.
    ("regression", {"n_trees_per_round": 4}, {"ncl_lambda": 0.5}),
    ("regression", {"n_trees_per_round": 3}, {"hetero_trees": True}),
    ("regression", {}, {"main_effect_interval": 1}),
    ("binary", {"n_trees_per_round": 2}, {"main_effect_interval": 2}),
    ("regression", {"cyclic_features": True}, {"adaptive_cyclic_order": True}),
    ("regression", {"cyclic_features": True, "max_depth": 3}, {"cyclic_partner_features": True}),
]


def test_fold_ordered_needs_four_rows_per_fold():
    x, y = make_data(n_rows=15)
    _, plain = fitted("regression", x=x, y=y)
    _, folded = fitted("regression", x=x, y=y, fold_ordered=4)
    np.testing.assert_array_equal(plain, folded)
    x, y = make_data(n_rows=16)
    _, plain = fitted("regression", x=x, y=y)
    _, folded = fitted("regression", x=x, y=y, fold_ordered=4)
    assert not np.array_equal(plain, folded)


def test_default_binary_trains_as_without_folds():
    # New trees enter the default binary margins leave-one-out, which moves no fold copy.
    _, plain = fitted("binary")
    _, folded = fitted("binary", fold_ordered=4)
    np.testing.assert_array_equal(plain, folded)


def test_hetero_trees_make_every_third_tree_oblivious(tmp_path):
    m, _ = fitted("regression", n_rounds=3, n_trees_per_round=3, hetero_trees=True, max_depth=3)
    info = m.tree_info()
    assert len(info) == 9
    # Items 1 of each round grow an oblivious tree of depth max(3 - 1, 2) = 2: 4 leaves, 3 splits.
    for i in (1, 4, 7):
        assert info[i] == (4, 3), info


def test_main_effect_tree_splits_only_on_the_dominant_feature(tmp_path):
    m, _ = fitted("regression", n_rounds=4, main_effect_interval=1, n_trees_per_round=2)
    per_tree = split_features_per_tree(m, tmp_path, 5)
    for first_of_round in per_tree[::2]:
        assert first_of_round == {3}
    assert any(len(t) > 1 for t in per_tree[1::2])


# Every `main_effect_interval`-th round, counted from 1, grows its first tree (each class's first
# for "multiclass") on the dominant feature alone, to `main_effect_depth` 1: one split, where every
# other tree here grows to depth 3. A small learning rate keeps feature 3 dominant for 9 rounds.
@pytest.mark.parametrize("task, options", [
    ("regression", dict(main_effect_interval=3, learning_rate=0.1)),
    ("binary", dict(main_effect_interval=3, n_trees_per_round=2, learning_rate=0.05)),
    ("multiclass", dict(main_effect_interval=2, learning_rate=0.1)),
    ("multiclass", dict(main_effect_interval=3, multi_output_tree=True, learning_rate=0.1)),
], ids=["regression", "binary_two_per_round", "multiclass", "multiclass_shared"])
def test_main_effect_trees_grow_on_every_interval_th_round(task, options, tmp_path):
    n_rounds = 9
    m, _ = fitted(task, n_rounds=n_rounds, **options)
    splits = [s for _, s in m.tree_info()]
    per_round = len(splits) // n_rounds
    firsts = 3 if task == "multiclass" else 1
    interval = options["main_effect_interval"]
    single_split = [[splits[r * per_round + t] == 1 for t in range(per_round)]
                    for r in range(n_rounds)]
    expected = [[(r + 1) % interval == 0 and t < firsts for t in range(per_round)]
                for r in range(n_rounds)]
    assert single_split == expected
    if task != "multiclass":
        per_tree = split_features_per_tree(m, tmp_path, 5)
        assert all(per_tree[r * per_round] == {3} for r in range(interval - 1, n_rounds, interval))


def test_adaptive_cyclic_order_starts_with_the_dominant_feature(tmp_path):
    m, _ = fitted("regression", n_rounds=2, cyclic_features=True, adaptive_cyclic_order=True,
                  cyclic_max_features_per_round=1)
    per_tree = split_features_per_tree(m, tmp_path, 5)
    assert per_tree[0] == {3}
    m, _ = fitted("regression", n_rounds=2, cyclic_features=True, cyclic_max_features_per_round=1)
    assert split_features_per_tree(m, tmp_path, 5)[0] == {0}


# Cyclic trees take the features in turn, each round from where the last one left off: tree t of
# round r splits on feature (k r + t) mod n alone, k the round's trees (the cap, or every feature
# without one), whether the round grows its trees side by side or, under the Bayesian bootstrap,
# one after another.
@pytest.mark.parametrize("task, options", [
    ("regression", dict(cyclic_max_features_per_round=2)),
    ("binary", dict(cyclic_max_features_per_round=3, bagging_temperature=0.5)),
    ("regression", dict(cyclic_max_features_per_round=4, bagging_temperature=0.5)),
    ("binary", dict()),
], ids=["two-side-by-side", "three-one-after-another", "four-one-after-another", "every-feature"])
def test_cyclic_rounds_start_where_the_last_one_left_off(task, options, tmp_path):
    n_rounds, n_features = 4, 5
    m, _ = fitted(task, n_rounds=n_rounds, cyclic_features=True, **options)
    k = options.get("cyclic_max_features_per_round", n_features)
    expected = [{(k * r + t) % n_features} for r in range(n_rounds) for t in range(k)]
    assert split_features_per_tree(m, tmp_path, n_features) == expected


def test_sibling_block_file_trains_to_other_reproducible_predictions(tmp_path):
    x, y = make_data()
    m = VarnoltModel(task="regression", n_trees_per_round=3, max_depth=3, learning_rate=0.3, seed=5)
    m.fit(x, y, 8)
    path = tmp_path / "sibling.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    assert doc["model"]["sibling_block_correction"] == 0.0

    def refit(value):
        doc["model"]["sibling_block_correction"] = value
        path.write_text(json.dumps(doc))
        loaded = VarnoltModel.load_model(str(path))
        loaded.fit(x, y, 8)
        return loaded.predict(x)

    np.testing.assert_array_equal(refit(0.0), m.predict(x))
    corrected = refit(0.5)
    assert not np.array_equal(corrected, m.predict(x))
    np.testing.assert_array_equal(corrected, refit(0.5))


@needs_two_processors
def test_several_trees_per_round_same_on_one_and_all_processors(tmp_path):
    x, y = make_data(n_rows=20_000, n_features=8, seed=3)
    options = {"task": "regression", "n_trees_per_round": 4, "max_depth": 5, "seed": 9,
               "subsample_rate": 0.8, "colsample_bytree": 0.8, "learning_rate": 0.2}
    m = VarnoltModel(**options)
    m.fit(x, y, 6)
    again = VarnoltModel(**options)
    again.fit(x, y, 6)
    np.testing.assert_array_equal(m.predict(x), again.predict(x))
    np.testing.assert_array_equal(m.predict(x), one_cpu_predictions(tmp_path, x, y, options, 6))


def _held_out_split(loader):
    x, y = loader(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))
    x, y = x[order], y[order].astype(np.float64)
    n = int(len(y) * 0.7)
    return x[:n], y[:n], x[n:], y[n:]


def _best_held_out_loss(task, data, tmp_path, sibling=0.0, **options):
    x, y, ex, ey = data
    m = VarnoltModel(task=task, max_depth=3, learning_rate=0.1, seed=1, **options)
    if sibling:
        # The correction is a fixed setting only a model file carries.
        m.fit(x[:50], y[:50], 1)
        path = tmp_path / "sibling.json"
        m.save_model(str(path))
        doc = json.loads(path.read_text())
        doc["model"]["sibling_block_correction"] = sibling
        path.write_text(json.dumps(doc))
        m = VarnoltModel.load_model(str(path))
    m.fit(x, y, 100, eval_x=ex, eval_y=ey)
    return min(m.val_loss_history())


@pytest.mark.parametrize("task,loader_name", [("regression", "load_diabetes"),
                                              ("binary", "load_breast_cancer")])
@pytest.mark.parametrize("base,extra", [
    ({}, {"fold_ordered": 4}),
    ({}, {"main_effect_interval": 2}),
    ({}, {"n_trees_per_round": 4, "hetero_trees": True}),
    ({"n_trees_per_round": 3}, {"sibling": 0.5}),
])
def test_held_out_loss_stays_within_two_percent(task, loader_name, base, extra, tmp_path):
    datasets = pytest.importorskip("sklearn.datasets")
    data = _held_out_split(getattr(datasets, loader_name))
    plain = _best_held_out_loss(task, data, tmp_path, **base)
    with_option = _best_held_out_loss(task, data, tmp_path, **base, **extra)
    assert with_option <= 1.02 * plain



# Fold copies moved by the other copies' gradients drift apart round after round and the held-out
# error grows without bound (two folds: about 5e6 at round 100, 3e14 at round 200). Stored trees
# valued from the own-fold gradients keep adding the leaf means of out-of-fold residuals, which no
# copy brings to zero, and drift slowly (two folds: about 6x the best at round 200). With each
# copy moved by its own gradients and the stored values taken at the stored margins, a long run
# ends as near its best as plain boosting does.
@pytest.mark.parametrize("options,end_over_best", [
    ({}, 1.25),
    ({"fold_ordered": 2}, 1.25),
    ({"fold_ordered": 3}, 1.25),
    ({"fold_ordered": 4}, 1.25),
], ids=["plain", "two-folds", "three-folds", "four-folds"])
def test_long_run_held_out_loss_stays_near_its_best(options, end_over_best):
    datasets = pytest.importorskip("sklearn.datasets")
    x, y, ex, ey = _held_out_split(datasets.load_diabetes)
    m = VarnoltModel(task="regression", max_depth=3, learning_rate=0.1, seed=1, **options)
    m.fit(x, y, 200, eval_x=ex, eval_y=ey)
    losses = np.array(m.val_loss_history())
    print(f"diabetes held-out MSE {options}: best {losses.min():.1f} at round "
          f"{losses.argmin() + 1}, round 100 {losses[99]:.1f}, round 200 {losses[-1]:.1f}")
    assert len(losses) == 200
    assert np.isfinite(losses).all()
    assert losses.min() < 3500.0
    assert losses[-1] <= end_over_best * losses.min()

def spread_data(n_rows=600, n_features=12, seed=2):
    """Every feature informative with the same weight: mixing rounds keep two trees or more."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    return x, x.sum(axis=1) + 0.1 * rng.normal(size=n_rows)


@pytest.mark.parametrize("extra", [{"adaptive_root_anchor": True}, {"ncl_lambda": 0.9}])
def test_mixing_round_options_change_training(extra):
    x, y = spread_data()
    base = {"n_trees_per_round": 4, "ncl_lambda": 0.5, "max_depth": 2}
    m_base, plain = fitted("regression", x=x, y=y, **base)
    # Twelve similar signals: m near 11, floor(sqrt(m / 2)) = 2 trees per round, one after another.
    assert m_base.n_trees() == 2 * 8
    _, changed = fitted("regression", x=x, y=y, **{**base, **extra})
    assert not np.array_equal(plain, changed)


def _with_fixed_setting(tmp_path, x, y, options, name, value, n_rounds):
    m = VarnoltModel(**options)
    m.fit(x[:40], y[:40], 1)
    path = tmp_path / "fixed.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"][name] = value
    path.write_text(json.dumps(doc))
    loaded = VarnoltModel.load_model(str(path))
    loaded.fit(x, y, n_rounds)
    return loaded


@pytest.mark.parametrize("ratio,trees_per_round", [(0.0, 4), (50.0, 2)])
def test_revisit_stop_ends_the_round_tree_loop(tmp_path, ratio, trees_per_round):
    # Two features: each round's first two trees use them up, two revisit trees follow. A revisit
    # ratio above every signal's share stops each round before its first revisit tree, and the
    # next round runs as usual.
    x, y = make_data()
    x = x[:, [3, 0]]
    options = {"task": "regression", "max_depth": 2, "seed": 5, "cyclic_features": True,
               "adaptive_cyclic_order": True, "cyclic_feature_reuse": True,
               "cyclic_max_features_per_round": 1, "cyclic_revisit_trees": 3,
               "bagging_temperature": 0.5}  # bootstrap weights keep the rounds serial
    m = _with_fixed_setting(tmp_path, x, y, options, "cyclic_revisit_min_pressure_ratio", ratio, 5)
    assert m.n_trees() == 5 * trees_per_round


def test_adaptive_mask_acts_on_mixing_rounds(tmp_path):
    x, y = spread_data()
    options = {"task": "regression", "max_depth": 2, "seed": 5, "n_trees_per_round": 4,
               "ncl_lambda": 0.5, "colsample_bytree": 0.25}
    plain = _with_fixed_setting(tmp_path, x, y, options, "adaptive_feature_mask", False, 6)
    masked = _with_fixed_setting(tmp_path, x, y, options, "adaptive_feature_mask", True, 6)
    assert not np.array_equal(plain.predict(x), masked.predict(x))
    # Three features per tree (0.25 of 12), the strongest not used much yet.
    for used in split_features_per_tree(masked, tmp_path, 12):
        assert len(used) <= 3


def test_dart_trees_of_a_parallel_round_take_the_dropped_weight_over_one_plus_k():
    # Two trees per round grow on the parallel path. A fit of r rounds repeats the first r - 1
    # rounds of a fit of r - 1 rounds, so the weights before and after round r show its drops:
    # the k trees whose weight changed were scaled by k / (k + 1), and both new trees carry the
    # sum of the dropped trees' old weights over 1 + k (1.0 in a round without drops).
    x, y = make_data(n_rows=200)
    options = {"task": "regression", "max_depth": 2, "learning_rate": 0.3, "seed": 3,
               "n_trees_per_round": 2, "dart_rate": 0.5}
    weights = []
    for rounds in range(7):
        m = VarnoltModel(**options)
        m.fit(x, y, rounds)
        weights.append(np.array(m.tree_weights()))
    drops = 0
    for r in range(1, 7):
        before, after = weights[r - 1], weights[r]
        assert len(after) == 2 * r
        dropped = after[:-2] != before
        k = int(dropped.sum())
        drops += k
        expected = before.copy()
        expected[dropped] *= k / (k + 1)
        np.testing.assert_allclose(after[:-2], expected, rtol=1e-15)
        new = before[dropped].sum() / (1 + k) if k else 1.0
        np.testing.assert_allclose(after[-2:], [new, new], rtol=1e-15)
    assert drops >= 3
