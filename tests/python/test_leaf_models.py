"""Leaf models: robust leaf values, honest estimation, leaf experts; their effect on training,
the saved file, threads and held-out quality."""

import json

import numpy as np
import pytest

import margin_sweep
from many_levels import CAT_FEATURES as MANY_LEVEL_CATEGORIES, many_level_data
from one_cpu_fit import needs_two_processors, one_cpu_predictions
from saved_models import rmse
from varnolt import VarnoltModel

ROBUST_OPTIONS = [
    {"leaf_trim_pct": 0.2},
    {"leaf_median": True},
    {"leaf_median_blend": 0.5},
    {"leaf_mad_clip": 2.0},
    {"leaf_adaptive_blend_kappa": 1.0},
]


def extreme_label_data(n=1500, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = x[:, 0] + 0.5 * (x[:, 1] > 0) + 0.2 * rng.normal(size=n)
    extreme = rng.random(n) < 0.05
    y[extreme] += rng.choice([-1.0, 1.0], size=extreme.sum()) * 10 * y.std()
    return x, y


def saved_trees(m, tmp_path):
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]["trees"]


@pytest.mark.parametrize("honest", [False, True])
@pytest.mark.parametrize("option", ROBUST_OPTIONS, ids=lambda o: next(iter(o)))
def test_each_robust_option_changes_training(option, honest):
    x, y = extreme_label_data()
    common = dict(max_depth=3, learning_rate=0.3, seed=3, honest=honest)
    plain = VarnoltModel(**common)
    plain.fit(x, y, 10)
    robust = VarnoltModel(**common, **option)
    robust.fit(x, y, 10)
    assert not np.allclose(plain.predict(x), robust.predict(x))


def test_honest_leaves_count_estimation_rows_in_the_saved_file(tmp_path):
    x, y = extreme_label_data(n=1000)
    m = VarnoltModel(max_depth=2, honest=True, honest_fraction=0.3, seed=5)
    m.fit(x, y, 3)
    for tree in saved_trees(m, tmp_path):
        leaves = [i for i, f in enumerate(tree["split_features"]) if f == 0xFFFFFFFF]
        # The grower saw 700 split rows; the leaves were re-estimated on the 300 others.
        assert tree["node_count"][0] == 700
        assert sum(tree["node_count"][i] for i in leaves) == 300


def linear_in_leaves(n=4000, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    y = np.where(x[:, 1] > 0.5, 2.0, -2.0) + 6.0 * x[:, 0] + 0.05 * rng.normal(size=n)
    return x, y


def test_experts_put_ramp_terms_into_the_saved_file(tmp_path):
    x, y = linear_in_leaves()
    m = VarnoltModel(max_depth=1, learning_rate=0.5, expert_leaf_admission=True,
                     expert_min_leaf=32, seed=2)
    m.fit(x, y, 5)
    trees = saved_trees(m, tmp_path)
    assert any(any(s != 0.0 for s in t["ramp_slopes"]) for t in trees)
    plain = VarnoltModel(max_depth=1, learning_rate=0.5, seed=2)
    plain.fit(x, y, 5)
    assert all(not t["ramp_slopes"] for t in saved_trees(plain, tmp_path))
    assert np.mean((m.predict(x) - y) ** 2) < np.mean((plain.predict(x) - y) ** 2)


LEAF_MODEL_FITS = [
    dict(leaf_mad_clip=2.0),
    dict(honest=True, leaf_median=True),
    dict(honest=True, leaf_trim_pct=0.1),
    dict(expert_leaf_admission=True, expert_min_leaf=32),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0, leaf_correction=1),
]


@pytest.mark.parametrize("options", LEAF_MODEL_FITS, ids=lambda o: "-".join(o))
def test_predictions_survive_save_and_load(options, tmp_path):
    x, y = linear_in_leaves(n=1500)
    m = VarnoltModel(max_depth=2, seed=4, **options)
    m.fit(x, y, 6)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    np.testing.assert_array_equal(VarnoltModel.load_model(str(path)).predict(x), m.predict(x))


@needs_two_processors
@pytest.mark.parametrize("options", LEAF_MODEL_FITS, ids=lambda o: "-".join(o))
def test_one_and_all_threads_agree(options, tmp_path):
    rng = np.random.default_rng(9)
    x = rng.uniform(size=(60_000, 8))
    y = 4.0 * x[:, 0] + np.where(x[:, 1] > 0.5, 1.0, -1.0) + 0.3 * rng.normal(size=60_000)
    settings = dict(max_depth=5, seed=11, subsample_rate=0.8, **options)
    m = VarnoltModel(**settings)
    m.fit(x, y, 15)
    np.testing.assert_array_equal(m.predict(x),
                                  one_cpu_predictions(tmp_path, x, y, settings, 15))


# --- held-out quality on a bundled data set -------------------------------------------------------


def diabetes_split():
    datasets = pytest.importorskip("sklearn.datasets")
    data = datasets.load_diabetes()
    x, y = data.data.astype(np.float64), data.target.astype(np.float64)
    order = np.random.default_rng(0).permutation(len(y))
    cut = 2 * len(y) // 3
    return x[order[:cut]], y[order[:cut]], x[order[cut:]], y[order[cut:]]


@pytest.mark.parametrize("option", [{"leaf_median": True}, {"leaf_mad_clip": 2.0}],
                         ids=lambda o: next(iter(o)))
def test_robust_values_resist_corrupted_labels(option):
    x, y, xt, yt = diabetes_split()
    rng = np.random.default_rng(1)
    noisy = y.copy()
    moved = rng.choice(len(y), size=int(round(0.05 * len(y))), replace=False)
    noisy[moved] += rng.choice([-1.0, 1.0], size=len(moved)) * 10 * y.std()
    common = dict(max_depth=3, learning_rate=0.1, seed=0)
    plain = VarnoltModel(**common)
    plain.fit(x, noisy, 100)
    robust = VarnoltModel(**common, **option)
    robust.fit(x, noisy, 100)
    assert rmse(robust.predict(xt), yt) <= rmse(plain.predict(xt), yt)


def test_experts_keep_held_out_quality():
    # Which leaves admit an expert turns on last-bit differences of the small solves, so one seed
    # alone moves the held-out error by a few per cent either way: the median over seeds is held
    # to the bound.
    x, y, xt, yt = diabetes_split()
    ratios = []
    for seed in range(5):
        common = dict(max_depth=2, seed=seed, expert_min_leaf=32)
        plain = VarnoltModel(**common)
        plain.fit(x, y, 100)
        experts = VarnoltModel(**common, expert_leaf_admission=True)
        experts.fit(x, y, 100)
        ratios.append(rmse(experts.predict(xt), yt) / rmse(plain.predict(xt), yt))
    assert np.median(ratios) <= 1.01


# --- robust values of losses with bounded gradients ----------------------------------------------
# A per-row step -g/h of the logistic and softmax losses sits at one of two humps (about 1/p or
# -1/(1-p)): a median, a band around it or a blend toward it steps several Newton steps toward the
# leaf's majority, or against its Newton value. Each such value is held between 0 and the leaf's
# Newton value, so the fits below no longer climb.


def fit_losses(task, x, y, ex, ey, rounds, cat_features, **options):
    """(training loss after round 1, at the end, held-out loss) of a fit."""
    m = VarnoltModel(task=task, max_depth=3, cat_features=cat_features, **options)
    m.fit(x, y, rounds)
    per_round = m.n_trees() // rounds
    loss = margin_sweep.training_loss
    return (loss(task, m.predict_truncated(x, per_round), y), loss(task, m.predict(x), y),
            loss(task, m.predict(ex), ey))


@pytest.mark.parametrize("option", [{"leaf_median": True}, {"leaf_mad_clip": 2.0},
                                    {"leaf_adaptive_blend_kappa": 1.0}],
                         ids=lambda o: next(iter(o)))
def test_robust_values_of_binary_leaves_do_not_run_away(option):
    # Numeric, categorical and missing values, 2,000 rows: the median climbed from 0.558 after
    # round 1 to 1.028, held out 1.372 against 0.564 without it.
    x, y, ex, ey = margin_sweep.make_data("binary", 2000, 1000, 4)
    common = dict(learning_rate=0.3, seed=4)
    first, end, held = fit_losses("binary", x, y, ex, ey, 200, margin_sweep.CAT_MASK,
                                  **common, **option)
    _, _, plain_held = fit_losses("binary", x, y, ex, ey, 200, margin_sweep.CAT_MASK, **common)
    assert end < first
    assert held <= plain_held


# A kappa whose square underflows weighs the median alone: a leaf whose Newton value lies on its
# median took 0 / 0 there, a NaN leaf, and the fit was refused after the loop naming other options.
@pytest.mark.parametrize("task", ["binary", "poisson"])
def test_a_vanishing_adaptive_kappa_weighs_the_median(task):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 4))
    x[:, 3] = rng.integers(0, 5, 300)
    y = x[:, 0] + 0.3 * rng.normal(size=300)
    y = (y > 0).astype(np.float64) if task == "binary" else rng.poisson(np.exp(0.3 * x[:, 0]))
    predictions = []
    for kappa in (5e-324, 1e-100):
        m = VarnoltModel(task=task, seed=1, leaf_adaptive_blend_kappa=kappa)
        m.fit(x, y.astype(np.float64), 8)
        predictions.append(m.predict(x))
    np.testing.assert_array_equal(predictions[0], predictions[1])


def cell_class_data(n, seed):
    """Four classes drawn from per-cell offsets of two categorical columns of 12 and 40 levels:
    cells of about two rows each, and leaves of few rows under honest estimation."""
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, 12, 2 * n), rng.integers(0, 40, 2 * n)
    offsets = rng.normal(size=(12, 40, 4))
    y = (offsets[a, b] + rng.gumbel(size=(2 * n, 4))).argmax(axis=1).astype(np.float64)
    x = np.column_stack([a, b]).astype(np.float64)
    return x[:n], y[:n], x[n:], y[n:]


def test_clipped_class_values_under_a_decrement_cap_do_not_run_away():
    # The clipped step of each class sat at the majority hump, about -1/(1-p) for most classes in
    # most leaves, and the decrement cap, larger where a class's hessian is smaller, pushed the
    # rarer classes down hardest: 1.386 after round 1, 1.738 at the end, 1.606 held out.
    x, y, ex, ey = cell_class_data(1000, 0)
    first, end, held = fit_losses("multiclass", x, y, ex, ey, 150, [True, True],
                                  learning_rate=0.1, seed=0, honest=True,
                                  auto_cat_interactions=True, leaf_mad_clip=2.0,
                                  newton_decrement_cap=0.5)
    assert end < first
    assert held < np.log(4.0)  # better than the class shares alone


# --- per-leaf lookups ----------------------------------------------------------------------------


def categorical_data(n=3000, seed=3, classes=None):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 12, size=n).astype(np.float64), rng.normal(size=n),
                         rng.normal(size=n)])
    effect = rng.normal(size=12) * 2.0
    signal = effect[x[:, 0].astype(int)] + x[:, 1]
    if classes:
        y = np.digitize(signal, np.quantile(signal, np.linspace(0, 1, classes + 1)[1:-1]))
        return x, y.astype(np.float64)
    return x, signal + 0.2 * rng.normal(size=n)


CAT_FEATURES = [True, False, False]


def test_oblivious_policy_with_lookup_smoothing_gives_lookup_tables():
    x, y = categorical_data()
    m = VarnoltModel(grow_policy="oblivious", cat_lookup_smooth=5.0, cat_features=CAT_FEATURES,
                     max_depth=2, seed=1)
    m.fit(x, y, 5)
    one, two, three, numeric, entries = m.lookup_op_counts()
    assert one > 0 and entries > 0
    plain = VarnoltModel(grow_policy="oblivious", cat_features=CAT_FEATURES, max_depth=2, seed=1)
    plain.fit(x, y, 5)
    assert plain.lookup_op_counts() == (0, 0, 0, 0, 0)


def test_adaptive_experts_with_lookup_smoothing_give_lookup_tables(tmp_path):
    x, y = categorical_data()
    m = VarnoltModel(adaptive_leaf_experts=True, cat_lookup_smooth=5.0, cat_features=CAT_FEATURES,
                     max_depth=2, seed=1)
    m.fit(x, y, 5)
    one, two, three, numeric, entries = m.lookup_op_counts()
    assert one + two + three > 0 and entries > 0
    trees = saved_trees(m, tmp_path)
    assert all(t["ramp_k"] == 2 for t in trees)


@pytest.mark.parametrize("gamma", [1.0, 0.5])
def test_sign_confidence_leaves_the_experts_lines_alone(gamma):
    # With lookup smoothing every tree is a single leaf; once its lookup no longer pays, the
    # expert gives it a line over two numeric codes, whose rows' gradients have about as many
    # signs either way on balanced classes. Sign confidence scaled such a leaf toward 0, so the
    # trees after the tenth added nothing (training log-loss 0.5576 at 10 and at 40 trees).
    x, y = many_level_data("binary", 2000, 1)
    m = VarnoltModel(task="binary", cat_features=MANY_LEVEL_CATEGORIES, max_depth=4,
                     learning_rate=0.3, seed=1, cat_lookup_smooth=10.0,
                     adaptive_leaf_experts=True, sign_confidence_gamma=gamma)
    m.fit(x, y, 40)
    loss = [np.mean(np.logaddexp(0.0, f) - y * f)
            for f in (np.asarray(m.predict_truncated(x, k)) for k in (10, 40))]
    assert loss[1] <= 0.8 * loss[0]


@pytest.mark.parametrize("options", [dict(honest=True), dict(), dict(adaptive_leaf_experts=True)],
                         ids=["honest", "plain", "adaptive_experts"])
def test_multiclass_with_lookup_smoothing_trains(options):
    x, y = categorical_data(n=1200, classes=3)
    m = VarnoltModel(task="multiclass", cat_lookup_smooth=5.0, cat_features=CAT_FEATURES,
                     max_depth=3, seed=2, **options)
    m.fit(x, y, 5)
    pred = m.predict(x).reshape(len(y), 3)
    assert np.all(np.isfinite(pred))
    assert np.mean(pred.argmax(axis=1) == y) > 0.5


# --- monotone constraints under per-leaf lookups -------------------------------------------------

def monotone_data(task, n=1500, seed=0):
    """x0 carries a rising trend, x1 a smaller one, x2 is a 5-level category."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.uniform(-1, 1, n), rng.uniform(-1, 1, n),
                         rng.integers(0, 5, n).astype(np.float64)])
    s = np.tanh(6 * x[:, 0]) + 0.3 * x[:, 1] + np.array([0.0, 0.2, -0.15, 0.1, -0.05])[
        x[:, 2].astype(int)]
    noisy = s + 0.2 * rng.normal(size=n)
    if task == "binary":
        return x, (noisy > 0).astype(np.float64)
    if task == "multiclass":
        return x, np.digitize(noisy, [-0.3, 0.3]).astype(np.float64)
    return x, noisy


def grid_along_x0(n_steps=201):
    """Rows that sweep x0 over [-1, 1] at each of 20 settings of x1 and the category."""
    base = np.array([[0.0, a, c] for a in (-0.8, -0.2, 0.5, 0.9) for c in range(5)])
    q = np.repeat(base, n_steps, axis=0)
    q[:, 0] = np.tile(np.linspace(-1, 1, n_steps), len(base))
    return q, len(base), n_steps


def monotone_fit(task, options, constraints, max_depth=2):
    x, y = monotone_data(task)
    m = VarnoltModel(task=task, monotone_constraints=constraints, cat_features=[False, False, True],
                     max_depth=max_depth, seed=1, **options)
    m.fit(x, y, 30)
    return m


def steps_along_x0(m):
    q, n_lines, n_steps = grid_along_x0()
    p = m.predict(q).reshape(n_lines, n_steps, -1)
    return np.diff(p, axis=1), q, n_lines, n_steps


ADAPTIVE = dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0)
MONOTONE_LOOKUP_CASES = [
    pytest.param("regression", ADAPTIVE, id="regression-depthwise"),
    pytest.param("regression", dict(adaptive_leaf_experts=True), id="regression-ramps-only"),
    pytest.param("regression", dict(cat_lookup_smooth=5.0, lookahead_alpha=1.0),
                 id="regression-lookahead-without-experts"),
    pytest.param("regression", dict(ADAPTIVE, leaf_correction=1), id="regression-leaf-correction"),
    pytest.param("regression", dict(ADAPTIVE, honest=True), id="regression-honest"),
    pytest.param("regression", dict(cat_lookup_smooth=5.0, honest=True),
                 id="regression-honest-without-experts"),
    pytest.param("regression", dict(ADAPTIVE, grow_policy="oblivious"), id="regression-oblivious"),
    pytest.param("regression", dict(cat_lookup_smooth=5.0, grow_policy="oblivious"),
                 id="regression-oblivious-without-experts"),
    pytest.param("binary", ADAPTIVE, id="binary-depthwise"),
    pytest.param("binary", dict(ADAPTIVE, grow_policy="oblivious"), id="binary-oblivious"),
    pytest.param("multiclass", ADAPTIVE, id="multiclass-class-trees"),
    pytest.param("multiclass", dict(ADAPTIVE, multi_output_tree=True),
                 id="multiclass-shared-class-lookups"),
]


@pytest.mark.parametrize("task, options", MONOTONE_LOOKUP_CASES)
def test_a_constrained_feature_never_moves_a_leaf(task, options, tmp_path):
    # Ramps, leaf pairs and coarse tables keyed on x0 would let a leaf's value fall along it.
    # With x0 constrained, the prediction along x0 may change only where some tree changes leaf.
    m = monotone_fit(task, options, [1, 0, 0])
    steps, q, n_lines, n_steps = steps_along_x0(m)
    leaves = np.array(m.leaf_indices(q)).reshape(n_lines, n_steps, m.n_trees())
    same_leaves = np.all(leaves[:, 1:] == leaves[:, :-1], axis=2)
    assert same_leaves.sum() > n_lines * n_steps // 2
    assert np.all(steps[same_leaves] == 0.0)
    for t in saved_trees(m, tmp_path):
        assert 0 not in t["ramp_features"] and 0 not in t["leaf_pair_features"]
        assert all(lk is None or not (lk["is_numeric"] and lk["feature"] == 0)
                   for lk in t["cat_lookups"])


@pytest.mark.parametrize("task, options", MONOTONE_LOOKUP_CASES[:1] + MONOTONE_LOOKUP_CASES[-2:])
def test_zero_constraints_keep_the_unconstrained_fit(task, options):
    q = grid_along_x0()[0]
    free = monotone_fit(task, options, []).predict(q)
    np.testing.assert_array_equal(monotone_fit(task, options, [0, 0, 0, 0]).predict(q), free)


# --- per-leaf lookups beside appended columns -----------------------------------------------------

def appended_columns_data(task, n=1200, seed=4):
    """Two categorical columns and two numeric ones whose product carries signal."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 6, n), rng.integers(0, 4, n), rng.normal(size=n),
                         rng.normal(size=n)]).astype(np.float64)
    s = (np.array([0.0, 1.0, -1.0, 0.5, -0.5, 2.0])[x[:, 0].astype(int)]
         + np.array([0.5, -0.5, 1.0, -1.0])[x[:, 1].astype(int)] + x[:, 2] * x[:, 3])
    noisy = s + 0.3 * rng.normal(size=n)
    if task == "multiclass":
        return x, np.digitize(noisy, [-0.5, 0.7]).astype(np.float64)
    if task == "binary":
        return x, (noisy > 0.3).astype(np.float64)
    return x, noisy


def with_file_setting(m, tmp_path, key, value):
    """The model as its saved file says, with one setting edited."""
    path = tmp_path / "edited.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"][key] = value
    path.write_text(json.dumps(doc, separators=(",", ":")))
    return VarnoltModel.load_model(str(path))


LOOKUPS = dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0, cat_features=[True, True, False,
                                                                                 False])
APPENDERS = {
    "fold-evidence": dict(cat_fold_evidence=True),
    "numeric-interactions": dict(auto_interactions=True),
    "categorical-interactions": dict(auto_cat_interactions=True),  # not for regression
    "ordered-statistics": dict(),  # switched on through the model file
    "derived-features": dict(jit_ltso_enabled=True),  # the search runs for one-output tasks
    "interactions-then-derived": dict(auto_interactions=True, jit_ltso_enabled=True),
}
APPENDER_MIXES = (
    [pytest.param("multiclass", dict(multi_output_tree=True), name, id=f"multiclass-shared-{name}")
     for name in APPENDERS if "derived" not in name]
    + [pytest.param("multiclass", dict(multi_output_tree=True, multiclass_coupled_leaves=True),
                    "fold-evidence", id="multiclass-coupled-fold-evidence"),
       pytest.param("multiclass", dict(multi_output_tree=True, grow_policy="oblivious"),
                    "categorical-interactions", id="multiclass-oblivious-categorical-interactions")]
    + [pytest.param(task, {}, name, id=f"{task}-{name}")
       for task in ("binary", "regression") for name in APPENDERS
       if (task, name) != ("regression", "categorical-interactions")]
)


@pytest.mark.parametrize("task, options, appender", APPENDER_MIXES)
def test_lookups_train_beside_appended_columns(task, options, appender, tmp_path):
    x, y = appended_columns_data(task)
    m = VarnoltModel(task=task, max_depth=3, seed=1, **LOOKUPS, **options, **APPENDERS[appender])
    if appender == "ordered-statistics":
        m.fit(x[:200], y[:200], 1)
        m = with_file_setting(m, tmp_path, "ordered_ctr", True)
    m.fit(x[:900], y[:900], 8, eval_x=x[900:], eval_y=y[900:])
    path = tmp_path / "m.json"
    m.save_model(str(path))
    binned = json.loads(path.read_text())["model"]["binned"]
    # The matrix really grew, and every column has its lookup entries.
    assert binned["n_features"] > x.shape[1]
    assert len(binned["cll_is_categorical"]) == len(binned["cll_n_bins"]) == binned["n_features"]
    assert len(binned["cll_hash_bins"]) == binned["n_features"] * binned["n_rows"]
    loaded = VarnoltModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
