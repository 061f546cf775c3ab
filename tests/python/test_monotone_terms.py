"""Monotone constraints beyond the split scans: the oblivious and shared (multi-output) trees keep
them, no leaf term, appended column or derived feature reads a constrained feature, and fits whose
constraints cannot hold are refused before any work."""

import re

import numpy as np
import pytest

from monotone_sweep import worst_violation
from saved_models import stored
from test_eval_history import _loss
from varnolt import VarnoltDataset, VarnoltModel

CAT = [False, False, False, True]


def sweep_data(task, n=1500, seed=0, wiggle=0.4):
    """x0 mostly rises with the label (everywhere for wiggle < 0.25), x1 falls with it and
    interacts with x2, x3 is a 5-level category."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.uniform(-1, 1, n), rng.uniform(-1, 1, n), rng.uniform(-1, 1, n),
                         rng.integers(0, 5, n).astype(np.float64)])
    s = (1.5 * x[:, 0] + wiggle * np.sin(6 * x[:, 0]) - 0.8 * x[:, 1] + x[:, 1] * x[:, 2]
         + np.array([0.0, 0.3, -0.2, 0.1, -0.1])[x[:, 3].astype(int)])
    noisy = s + 0.3 * rng.normal(size=n)
    if task == "binary":
        return x, (noisy > 0).astype(np.float64)
    if task == "multiclass":
        return x, np.digitize(noisy, [-0.6, 0.6]).astype(np.float64)
    return x, noisy


def sweep_fit(task, options, constraints, rounds=25, **data):
    x, y = sweep_data(task, **data)
    m = VarnoltModel(task=task, monotone_constraints=constraints, cat_features=CAT, max_depth=3,
                     learning_rate=0.3, seed=1, **options)
    m.fit(x, y, rounds)
    return m, x


GRIDS = [np.linspace(-1.1, 1.1, 89)] * 3 + [np.arange(5.0)]


# --- trees that keep the constraints: the sweep finds no step against them ------------------------

OBLIVIOUS = dict(grow_policy="oblivious")
SHARED = dict(multi_output_tree=True)
GROWER_CASES = [
    pytest.param("regression", OBLIVIOUS, id="oblivious-regression"),
    pytest.param("binary", OBLIVIOUS, id="oblivious-binary"),
    pytest.param("multiclass", OBLIVIOUS, id="oblivious-class-trees"),
    pytest.param("regression", dict(OBLIVIOUS, n_trees_per_round=2), id="oblivious-parallel-round"),
    pytest.param("regression", dict(OBLIVIOUS, cat_lookup_smooth=5.0), id="oblivious-lookups"),
    pytest.param("regression", dict(OBLIVIOUS, n_refine=1), id="oblivious-refinement"),
    pytest.param("regression", dict(OBLIVIOUS, refine_every=5), id="oblivious-backfit"),
    pytest.param("regression", dict(OBLIVIOUS, dart_rate=0.3), id="oblivious-dart"),
    pytest.param("regression", dict(OBLIVIOUS, leaf_correction=1), id="oblivious-leaf-correction"),
    pytest.param("regression", dict(OBLIVIOUS, hierarchical_shrinkage=2.0, leaf_sibling_smooth=1.0),
                 id="oblivious-shrinkage"),
    pytest.param("multiclass", SHARED, id="shared-depthwise"),
    pytest.param("multiclass", dict(SHARED, grow_policy="oblivious"), id="shared-oblivious"),
    pytest.param("multiclass", dict(SHARED, multiclass_coupled_leaves=True), id="shared-coupled"),
    pytest.param("multiclass", dict(SHARED, ordered_boost=True), id="shared-ordered"),
    pytest.param("multiclass", dict(SHARED, n_trees_per_round=2), id="shared-two-per-round"),
    pytest.param("multiclass", dict(SHARED, cat_lookup_smooth=5.0), id="shared-lookups"),
    pytest.param("multiclass", dict(SHARED, n_refine=1), id="shared-refinement"),
]


@pytest.mark.parametrize("constraints", [[1, 0, 0, 0], [1, -1, 0, 0]], ids=["up", "up-down"])
@pytest.mark.parametrize("task, options", GROWER_CASES)
def test_sweeps_find_no_step_against_a_constraint(task, options, constraints):
    m, x = sweep_fit(task, options, constraints)
    worst, broken = worst_violation(m, x[:40], constraints, GRIDS)
    assert (worst, broken) == (0.0, 0)


@pytest.mark.parametrize("task, options", [
    pytest.param("regression", OBLIVIOUS, id="oblivious"),
    pytest.param("binary", dict(OBLIVIOUS, n_trees_per_round=2), id="oblivious-parallel-round"),
    pytest.param("multiclass", OBLIVIOUS, id="oblivious-class-trees"),
    pytest.param("regression", dict(OBLIVIOUS, refine_every=4), id="oblivious-backfit"),
    pytest.param("regression", dict(OBLIVIOUS, leaf_correction=1), id="oblivious-leaf-correction"),
    pytest.param("multiclass", SHARED, id="shared"),
    pytest.param("multiclass", dict(SHARED, refine_every=4), id="shared-backfit"),
])
def test_the_loop_judges_the_held_trees(task, options):
    # The trees are held before they move any margin: the last evaluation loss is the loss of
    # `predict` on the same rows.
    x, y = sweep_data(task, n=1200)
    ex, ey = sweep_data(task, n=400, seed=7)
    m = VarnoltModel(task=task, monotone_constraints=[1, -1], cat_features=CAT, max_depth=3,
                     learning_rate=0.3, seed=1, **options)
    m.fit(x, y, 16, eval_x=ex, eval_y=ey)
    actual = _loss(task, np.asarray(m.predict(ex)), ey, m.n_classes())
    assert m.val_loss_history()[-1] == pytest.approx(actual, rel=1e-12)


ONE_OBLIVIOUS = pytest.param("regression", OBLIVIOUS, id="oblivious")
ONE_SHARED = pytest.param("multiclass", SHARED, id="shared")


@pytest.mark.parametrize("task, options", [ONE_OBLIVIOUS, ONE_SHARED])
def test_the_order_costs_little_where_the_truth_keeps_it(task, options):
    # The label rises with x0 everywhere: holding the order must not cost much held-out loss.
    def loss(constraints):
        m, _ = sweep_fit(task, options, constraints, rounds=40, n=3000, wiggle=0.2)
        xt, yt = sweep_data(task, n=3000, seed=5, wiggle=0.2)
        p = np.asarray(m.predict(xt)).reshape(len(yt), -1)
        if task == "regression":
            return float(np.sqrt(np.mean((p[:, 0] - yt) ** 2)))
        p = np.exp(p - p.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        return float(-np.mean(np.log(p[np.arange(len(yt)), yt.astype(int)])))
    assert loss([1, 0, 0, 0]) < 1.1 * loss([])


# --- terms and columns never read a constrained feature ------------------------------------------

def read_features(state):
    """Every feature id that a saved term, appended column or derived feature reads."""
    read = set()
    for t in state["trees"]:
        read |= {f for f, s in zip(t["ramp_features"], t["ramp_slopes"]) if s != 0.0}
        slopes = t["leaf_pair_slopes"]
        for i, s in enumerate(slopes):
            if s != 0.0:
                read |= set(t["leaf_pair_features"][2 * i:2 * i + 2])
        if any(s != 0.0 for s in t["quad_slopes"]):
            read |= {f for pair in t["quad_pairs"] for f in pair}
        read |= {lk["feature"] for lk in t["cat_lookups"] if lk is not None and lk["is_numeric"]}
    read |= {f for pair in state.get("numeric_interaction_pairs", []) for f in pair}

    def ids(node):
        if isinstance(node, dict):
            for v in node.values():
                yield from ids(v)
        elif isinstance(node, list):
            for v in node:
                yield from ids(v)
        elif isinstance(node, int) and not isinstance(node, bool):
            yield node
    read |= set(ids(state.get("binned", {}).get("virtual_defs", [])))
    return read


def ratio_data(task, n=2000, seed=0):
    """A label the derived-feature search rebuilds from x0 / x1 unless told otherwise."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.5, 2.0, size=(n, 4))
    y = x[:, 0] / x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.02 * rng.normal(size=n)
    return x, (y > np.median(y)).astype(np.float64) if task == "binary" else y


TERM_CASES = [
    pytest.param("regression", dict(cat_lookup_smooth=5.0, adaptive_leaf_experts=True),
                 id="lookups-with-experts"),
    pytest.param("regression", dict(auto_interactions=True), id="interaction-columns"),
    pytest.param("multiclass", dict(auto_interactions=True), id="interaction-columns-multiclass"),
    pytest.param("regression", dict(expert_leaf_admission=True), id="expert-admission"),
    pytest.param("binary", dict(expert_leaf_admission=True), id="expert-admission-binary"),
    pytest.param("regression", dict(leaf_linear=True, n_refine=1), id="linear-refinement"),
    pytest.param("binary", dict(leaf_linear=True, leaf_quadratic=True, n_refine=1),
                 id="quadratic-refinement"),
    pytest.param("multiclass", dict(leaf_linear=True, n_refine=1),
                 id="linear-refinement-multiclass"),
]


def unconstrained_reads(task, options, tmp_path, data=sweep_data, cat=CAT):
    x, y = data(task)
    m = VarnoltModel(task=task, cat_features=cat, max_depth=3, seed=1, **options)
    m.fit(x, y, 25)
    return read_features(stored(m, tmp_path)[0])


@pytest.mark.parametrize("task, options", TERM_CASES)
def test_terms_and_columns_leave_a_constrained_feature_alone(task, options, tmp_path):
    # Without constraints the option reads x0 (the test would prove nothing otherwise).
    assert 0 in unconstrained_reads(task, options, tmp_path)
    m, x = sweep_fit(task, options, [1, 0, 0, 0])
    assert 0 not in read_features(stored(m, tmp_path)[0])
    # Along x0 the prediction may change only where some tree changes leaf.
    base, grid = x[:40], GRIDS[0]
    rows = np.repeat(base, len(grid), axis=0)
    rows[:, 0] = np.tile(grid, len(base))
    pred = np.asarray(m.predict(rows)).reshape(len(base), len(grid), -1)
    leaves = np.asarray(m.leaf_indices(rows)).reshape(len(base), len(grid), -1)
    same = np.all(leaves[:, 1:] == leaves[:, :-1], axis=2)
    assert same.sum() > same.size // 2
    assert np.all(np.diff(pred, axis=1)[same] == 0.0)


@pytest.mark.parametrize("constraints", [[1, 0, 0, 0], [0, -1, 0, 0]], ids=["x0", "x1"])
def test_derived_features_leave_a_constrained_feature_alone(constraints, tmp_path):
    def fit(c):
        x, y = ratio_data("regression")
        m = VarnoltModel(seed=1, max_depth=4, jit_ltso_enabled=True, monotone_constraints=c)
        m.fit(x, y, 30)
        return stored(m, tmp_path)[0]["binned"]["virtual_defs"], m, x
    free = fit([])[0]
    constrained = constraints.index(next(c for c in constraints if c != 0))
    assert constrained in read_features({"trees": [], "binned": {"virtual_defs": free}})
    defs, m, x = fit(constraints)
    assert defs  # the search still finds features on the other columns
    assert constrained not in read_features({"trees": [], "binned": {"virtual_defs": defs}})


@pytest.mark.parametrize("task, options", [ONE_OBLIVIOUS, ONE_SHARED, TERM_CASES[1],
                                           TERM_CASES[5]])
def test_zero_constraints_keep_the_unconstrained_fit(task, options):
    free, x = sweep_fit(task, options, [])
    zero, _ = sweep_fit(task, options, [0, 0, 0, 0])
    np.testing.assert_array_equal(zero.predict(x), free.predict(x))


# --- fits whose constraints cannot hold are refused -----------------------------------------------

CATEGORICAL_REFUSAL = ("monotone_constraints[3] is {} but column 3 is categorical; a constraint "
                       "needs a numeric column")


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("options", [{}, dict(auto_cat_interactions=True),
                                     dict(grow_policy="oblivious")], ids=["plain", "pairs",
                                                                          "oblivious"])
def test_a_constraint_on_a_categorical_column_is_refused(sign, options):
    x, y = sweep_data("binary")
    m = VarnoltModel(task="binary", monotone_constraints=[0, 0, 0, sign], cat_features=CAT,
                     **options)
    with pytest.raises(ValueError, match=re.escape(CATEGORICAL_REFUSAL.format(sign))):
        m.fit(x, y, 5)
    assert m.n_trees() == 0


def test_fit_binned_refuses_a_constraint_on_a_categorical_column():
    x, y = sweep_data("regression", n=300)
    m = VarnoltModel(monotone_constraints=[1, 0, 0, -1])
    with pytest.raises(ValueError, match=re.escape(CATEGORICAL_REFUSAL.format(-1))):
        m.fit_binned(VarnoltDataset(x, y, CAT), 5)
    assert m.n_trees() == 0


# --- the margin column ----------------------------------------------------------------------------

def test_splits_on_the_margin_column_keep_the_constraints_way(tmp_path):
    # The margin moves each constrained feature's way, so a split on it must not turn the order
    # around: its right child's value is never below its left child's.
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 1, (2000, 3))
    y = (2 * x[:, 0] - 0.9 * np.sin(6 * x[:, 0]) + 3 * x[:, 1] * x[:, 2]
         + 0.1 * rng.normal(size=2000))

    def reversed_margin_splits(constraints):
        m = VarnoltModel(monotone_constraints=constraints, self_score_splits=True, seed=1,
                         max_depth=3)
        m.fit(x, y, 30)
        total = reversed_ = 0
        for t in stored(m, tmp_path)[0]["trees"]:
            for i, f in enumerate(t["split_features"]):
                if f == 0xFFFFFFFE:  # a margin node
                    total += 1
                    left, right = t["left_children"][i], t["right_children"][i]
                    reversed_ += t["values"][left] > t["values"][right]
        return total, reversed_
    assert reversed_margin_splits([])[1] > 0
    total, reversed_ = reversed_margin_splits([1, 0, 0])
    assert total > 0 and reversed_ == 0


# --- leaf models fitted without an L2 term ---------------------------------------------------------

def count_data(task, seed, n=650):
    """Five numeric columns with 5 % missing values; x3 lowers the label."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2 * n, 5))
    s = 0.4 * x[:, 0] - 0.3 * x[:, 3] + 0.2 * np.sin(x[:, 1]) + 0.15 * x[:, 2] * x[:, 4]
    if task == "poisson":
        y = rng.poisson(np.exp(s)).astype(np.float64)
    else:
        y = (rng.random(2 * n) < 1 / (1 + np.exp(-2 * s))).astype(np.float64)
    x[rng.random(x.shape) < 0.05] = np.nan
    return x[:n], y[:n], x[n:], y[n:]


def deviance(task, y, p):
    p = np.asarray(p, dtype=np.float64)
    if task == "poisson":
        return float(2 * np.mean(np.where(y > 0, y * np.log(np.maximum(y, 1) / p), 0.0) - (y - p)))
    p = np.clip(p, 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


@pytest.mark.parametrize("task, seed", [("poisson", 0), ("poisson", 2), ("binary", 1)])
def test_leaf_models_without_l2_keep_the_order_and_their_course(task, seed):
    # Without an L2 term a leaf's model, fitted on the few codes its rows hold, reaches far beyond
    # them over the other codes. Holding the order must move the leaf by what its rows get, not
    # by that reach: the fit stays near the unconstrained one instead of running away.
    x, y, xt, yt = count_data(task, seed)

    def fit(constraints):
        m = VarnoltModel(task=task, max_depth=4, learning_rate=0.1, seed=seed, lambda_reg=0.0,
                         adaptive_leaf_experts=True, monotone_constraints=constraints)
        m.fit(x, y, 80)
        return m

    held, free = fit([0, 0, 0, -1, 0]), fit([])
    first, last = (deviance(task, y, held.predict_truncated(x, k)) for k in (1, 80))
    assert last < first
    assert deviance(task, yt, held.predict(xt)) < 1.1 * deviance(task, yt, free.predict(xt))
    grids = {3: np.linspace(-3.0, 3.0, 61)}
    assert worst_violation(held, x[:40], [0, 0, 0, -1, 0], grids) == (0.0, 0)
