"""Monotone constraints hold for the whole model: every grower and every step that moves leaf values
keeps each constrained feature's sweeps going the constraint's way, from many base rows, for every
output (each class margin for multiclass). Without a constraint nothing changes."""

import json

import numpy as np
import pytest

import option_mixes
from monotone_sweep import worst_violation
from one_cpu_fit import needs_two_processors, one_cpu_predictions
from varnolt import VarnoltModel

# +1 on x0 (whose signal wiggles against the constraint), -1 on x2, x1 and x3 free; x3 also
# interacts with x0, so splits on free features below a constrained split can undo the order.
CONSTRAINTS = [1, 0, -1, 0]


def make_data(n=1200, task="regression", seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(n, 4))
    f = 2 * x[:, 0] - 0.9 * np.sin(6 * x[:, 0]) + x[:, 1] - 1.5 * x[:, 2] + \
        0.6 * np.cos(5 * x[:, 2]) + 1.2 * x[:, 0] * x[:, 3]
    if task == "binary":
        y = (rng.random(n) < 1 / (1 + np.exp(-1.5 * f))).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * f)).astype(np.float64)
    elif task == "rank":
        y = np.clip(np.round(f / 2 + 1.5), 0, 3) / 3.0  # graded relevance in [0, 1]
    elif task == "multiclass":
        y = np.digitize(f + 0.3 * rng.normal(size=n), [-1.0, 1.0]).astype(np.float64)
    else:
        y = f + 0.3 * rng.normal(size=n)
    return x, y


def sweep(m, x):
    base = x[:60]
    grids = {f: np.linspace(-1.2, 1.2, 41) for f in range(x.shape[1])}
    return worst_violation(m, base, CONSTRAINTS, grids)


CASES = {
    "depth3": dict(max_depth=3),
    "depth6": dict(max_depth=6),
    "leafwise": dict(grow_policy="leafwise", max_leaves=24, max_depth=8),
    "honest": dict(honest=True, complement_debias_mode=1, max_depth=5),
    "honest-handed-over": dict(honest=True, max_depth=5),
    "dart": dict(max_depth=5, dart_rate=0.2),
    "backfit": dict(max_depth=5, refine_every=5, refine_alpha=0.7),
    "fold-ordered": dict(max_depth=5, fold_ordered=4),
    "ordered-boost": dict(max_depth=5, ordered_boost=True),
    "extra-trees": dict(max_depth=6, extra_trees=True),
    "oblique": dict(max_depth=5, sparse_oblique_splits=True),
    "lookahead": dict(max_depth=5, lookahead_alpha=0.5),
    "soft-prediction": dict(max_depth=5, soft_leaf_bandwidth=0.5),
    "refine": dict(max_depth=5, n_refine=2),
    "leaf-splits": dict(max_depth=4, n_leaf_splits=2),
    "leaf-correction": dict(max_depth=5, leaf_correction=2),
    "robust-leaves": dict(max_depth=5, leaf_median=True, leaf_median_blend=0.5, leaf_mad_clip=2.0,
                          leaf_trim_pct=0.1),
    "shrinkage": dict(max_depth=5, stein_leaves=True, hierarchical_shrinkage=2.0,
                      leaf_sibling_smooth=0.5, leaf_eb=True, sign_confidence_gamma=1.0,
                      newton_decrement_cap=0.5),
    "clamped-steps": dict(max_depth=5, max_delta_step=0.4, n_trees_per_round=2),
    "corrective": dict(max_depth=5, corrective_block_refit=True),
    # Splits on the running margins, which every constrained feature moves.
    "self-score": dict(max_depth=5, self_score_splits=True),
    "self-score-backfit": dict(max_depth=5, self_score_splits=True, refine_every=5, n_refine=1),
    "self-score-correction": dict(max_depth=5, self_score_splits=True, leaf_correction=2),
    "vertical-prior": dict(max_depth=5, vertical_init=True),
    "l1-and-noise": dict(max_depth=5, l1_reg=2.0, random_strength=0.5, gain_penalty=1.0,
                         split_pessimism=0.3),
}


@pytest.mark.parametrize("options", CASES.values(), ids=CASES.keys())
def test_regression_sweeps_keep_the_order(options):
    x, y = make_data()
    m = VarnoltModel(task="regression", learning_rate=0.3, monotone_constraints=CONSTRAINTS,
                     seed=5, **options)
    m.fit(x, y, 30)
    worst, broken = sweep(m, x)
    assert (worst, broken) == (0.0, 0)


@pytest.mark.parametrize("task", ["binary", "poisson", "rank", "multiclass"])
@pytest.mark.parametrize("options", [dict(max_depth=6),
                                     dict(grow_policy="leafwise", max_leaves=24, max_depth=8),
                                     dict(max_depth=5, refine_every=5, n_refine=1,
                                          n_leaf_splits=1)],
                         ids=["depth6", "leafwise", "after-loop-passes"])
def test_every_task_keeps_the_order(task, options):
    x, y = make_data(task=task)
    m = VarnoltModel(task=task, learning_rate=0.3, monotone_constraints=CONSTRAINTS, seed=5,
                     **options)
    m.fit(x, y, 25)
    if task == "multiclass":
        assert np.asarray(m.predict(x[:5])).size == 15  # every class margin is swept
    worst, broken = sweep(m, x)
    assert (worst, broken) == (0.0, 0)


MULTICLASS_PATHS = {
    # The pair round adds its tree to one class and takes it from the other.
    "pair-sequence": dict(multiclass_pair_sequence=True),
    "fold-ordered": dict(fold_ordered=4, n_trees_per_round=2),
    "coupled-leaves": dict(multiclass_coupled_leaves=True),
    "ordered-boost": dict(ordered_boost=True),
    "dart-and-backfit": dict(dart_rate=0.2, refine_every=5),
    # Steps after the class chain's bounds clamp move values; the refinement fits leaf terms.
    "decrement-cap": dict(newton_decrement_cap=0.5),
    "linear-refinement": dict(leaf_linear=True, n_refine=1),
}


@pytest.mark.parametrize("options", MULTICLASS_PATHS.values(), ids=MULTICLASS_PATHS.keys())
def test_multiclass_paths_keep_every_class_margin_in_order(options):
    x, y = make_data(task="multiclass")
    m = VarnoltModel(task="multiclass", max_depth=5, learning_rate=0.3, seed=5,
                     monotone_constraints=CONSTRAINTS, **options)
    m.fit(x, y, 25)
    worst, broken = sweep(m, x)
    assert (worst, broken) == (0.0, 0)


LOOKUP_CASES = {
    "depthwise": dict(max_depth=5),
    "leafwise": dict(grow_policy="leafwise", max_leaves=24, max_depth=8),
    "honest": dict(max_depth=5, honest=True),
}


@pytest.mark.parametrize("options", LOOKUP_CASES.values(), ids=LOOKUP_CASES.keys())
def test_lookup_leaves_keep_the_order(options):
    """A lookup leaf answers with its cells, one per category of a free column: each cell keeps
    the leaf's place in the order (the category's effect here changes with x0)."""
    rng = np.random.default_rng(3)
    x, y = make_data(n=2000)
    cat = rng.integers(0, 8, size=len(x))
    y = y + 1.5 * rng.normal(size=8)[cat] * (x[:, 0] > 0)
    xc = np.column_stack([x, cat.astype(np.float64)])
    m = VarnoltModel(task="regression", learning_rate=0.3, seed=5, cat_lookup_smooth=5.0,
                     monotone_constraints=CONSTRAINTS, cat_features=[False] * 4 + [True],
                     **options)
    m.fit(xc, y, 30)
    grids = {f: np.linspace(-1.2, 1.2, 41) for f in range(4)}
    assert worst_violation(m, xc[:60], CONSTRAINTS, grids) == (0.0, 0)


def test_the_same_fit_without_constraints_breaks_the_order():
    """The data make the sweeps above bind: unconstrained, the model falls along x0 or rises
    along x2."""
    x, y = make_data()
    free = VarnoltModel(task="regression", max_depth=6, learning_rate=0.3, seed=5)
    free.fit(x, y, 30)
    assert sweep(free, x)[1] > 0


@pytest.mark.parametrize("constraints", [[], [0, 0, 0, 0]], ids=["empty", "all-zero"])
def test_no_constraint_changes_nothing(constraints):
    x, y = make_data()
    a = VarnoltModel(task="regression", max_depth=5, seed=5, n_refine=1, n_leaf_splits=1)
    b = VarnoltModel(task="regression", max_depth=5, seed=5, n_refine=1, n_leaf_splits=1,
                     monotone_constraints=constraints)
    a.fit(x, y, 15)
    b.fit(x, y, 15)
    assert np.array_equal(a.predict(x), b.predict(x))


# A constraint acts only where a constrained feature is split or read. On a column no tree can
# split (a constant one) it changes no bit of any prediction or of the model file (less the option
# itself): the order hold, the refinements' constrained branches, the corrective weights' sign,
# the soft walks' share floor, the score column's order, the fold score, the leaf terms' features.
SCOPE_CASES = [(task, options) for task in option_mixes.TASKS for options in [
    dict(n_refine=2), dict(n_leaf_splits=2), dict(leaf_linear=True, n_refine=1),
    dict(leaf_linear=True, leaf_quadratic=True, n_refine=1), dict(refine_every=3),
    dict(soft_leaf_bandwidth=0.5, honest=True), dict(corrective_block_refit=True),
    dict(fold_ordered=2), dict(fold_ordered=2, honest=True), dict(self_score_splits=True),
    dict(self_score_splits=True, soft_leaf_bandwidth=0.5), dict(multi_output_tree=True, n_refine=1),
    dict(multiclass_pair_sequence=True, n_refine=1), dict(grow_policy="oblivious", n_refine=1)]]
SCOPE_MIXES = [option_mixes.random_mix(np.random.default_rng(seed)) for seed in range(40)]


def with_constant_column(data):
    def widened(n, seed, task):
        x, y = data(n, seed, task)
        return np.column_stack([x, np.full(len(x), 0.25)]), y
    return widened


def numeric_data(n, seed, task):
    x, y = option_mixes.mixed_data(n, seed, task)
    return x[:, [0, 1, 5]], y


def fit_and_probe(task, options, rounds, with_eval, data, n_columns, constrained, tmp_path):
    options = dict(options)
    if "cat_features" in options:
        options["cat_features"] = list(options["cat_features"]) + [False]
    if constrained:
        options["monotone_constraints"] = [0] * n_columns + [1]
    model, rows = option_mixes.fit_with_probe_rows(
        VarnoltModel(task=task, **options), with_constant_column(data), task, 400, rounds,
        with_eval, 60, 0)
    path = tmp_path / f"{int(constrained)}.json"
    model.save_model(str(path))
    saved = json.loads(path.read_text())
    saved["model"].pop("monotone_constraints")
    return option_mixes.all_predictions(model, rows), saved


def assert_same_bits(a, b):
    for x, y in zip(a[0], b[0]):
        assert type(x) is type(y)
        assert x == y if isinstance(x, str) else (x.shape == y.shape and x.tobytes() == y.tobytes())
    assert a[1] == b[1]


@pytest.mark.parametrize("task,options", SCOPE_CASES,
                         ids=[f"{t}-{'-'.join(o)}" for t, o in SCOPE_CASES])
def test_a_constraint_on_a_column_nothing_splits_changes_no_bit(task, options, tmp_path):
    # Numeric columns only: the score column needs them. With an evaluation set, for the steps
    # that judge on it.
    a, b = (fit_and_probe(task, dict(max_depth=3, seed=3, **options), 20, True, numeric_data, 3,
                          constrained, tmp_path) for constrained in (False, True))
    assert_same_bits(a, b)


@pytest.mark.parametrize("mix", SCOPE_MIXES, ids=[f"mix{i}" for i in range(len(SCOPE_MIXES))])
def test_a_constraint_on_a_constant_column_changes_no_bit_in_random_mixes(mix, tmp_path):
    task, options, rounds, with_eval = mix
    a, b = (fit_and_probe(task, options, rounds, with_eval, option_mixes.mixed_data, 6,
                          constrained, tmp_path) for constrained in (False, True))
    assert_same_bits(a, b)


def test_corrective_block_weights_never_turn_a_block_over():
    """Noise fitted hard: the corrective refit gives a block a negative weight without constraints,
    which would reverse the order its trees keep; under constraints it stops at 0. A constraint on
    a fifth, constant column (no tree can split it) leaves the weights free."""
    rng = np.random.default_rng(0)
    x = np.column_stack([rng.uniform(-1, 1, size=(120, 4)), np.full(120, 0.25)])
    y = rng.normal(size=120)
    options = dict(task="regression", max_depth=6, learning_rate=1.0, seed=0, lambda_reg=0.0,
                   min_child_weight=0.0, corrective_block_refit=True, corrective_blocks=32,
                   corrective_lambda=0.0)
    free = VarnoltModel(**options)
    free.fit(x, y, 32)
    assert min(free.tree_weights()) < 0.0
    held = VarnoltModel(monotone_constraints=CONSTRAINTS, **options)
    held.fit(x, y, 32)
    assert min(held.tree_weights()) >= 0.0
    assert sweep(held, x) == (0.0, 0)
    inert = VarnoltModel(monotone_constraints=[0, 0, 0, 0, 1], **options)
    inert.fit(x, y, 32)
    assert inert.tree_weights() == free.tree_weights()


@needs_two_processors
@pytest.mark.parametrize("options", [dict(max_depth=6),
                                     dict(grow_policy="leafwise", max_leaves=32, max_depth=8),
                                     dict(honest=True, complement_debias_mode=1, max_depth=6)],
                         ids=["depth6", "leafwise", "honest"])
def test_constrained_fits_do_not_depend_on_the_thread_count(options, tmp_path):
    # Enough rows and features that the children's scans run on the pool's threads.
    rng = np.random.default_rng(4)
    x = rng.uniform(-1.0, 1.0, size=(30_000, 6))
    y = 2 * x[:, 0] - 0.9 * np.sin(6 * x[:, 0]) + x[:, 1] * x[:, 3] - x[:, 2] + \
        0.3 * rng.normal(size=len(x))
    settings = dict(task="regression", seed=3, learning_rate=0.3,
                    monotone_constraints=[1, 0, -1, 0, 0, 0], **options)
    m = VarnoltModel(**settings)
    m.fit(x, y, 8)
    np.testing.assert_array_equal(m.predict(x), one_cpu_predictions(tmp_path, x, y, settings, 8))


# A constraint acts by its sign alone: every positive value is +1 and every negative one -1, in
# every grower, scan and hold (2 once also meant "pin both children" to the order hold). The option
# keeps the value the user gave, in the file too.
SIGN_CASES = {
    "depthwise": ("regression", dict(max_depth=5)),
    "leafwise": ("regression", dict(grow_policy="leafwise", max_leaves=24, max_depth=8)),
    "oblique-and-passes": ("regression", dict(max_depth=4, sparse_oblique_splits=True,
                                              refine_every=5, n_refine=1, n_leaf_splits=1)),
    "honest": ("binary", dict(honest=True, complement_debias_mode=1, max_depth=5)),
    "multiclass": ("multiclass", dict(max_depth=4, n_trees_per_round=2)),
}


@pytest.mark.parametrize("value", [1, 2, 3, 127, -1, -2, -128])
@pytest.mark.parametrize("task, options", SIGN_CASES.values(), ids=SIGN_CASES.keys())
def test_a_constraint_acts_by_its_sign(value, task, options, tmp_path):
    x, y = make_data(n=600, task=task)
    sign = 1 if value > 0 else -1

    def fit(first):
        m = VarnoltModel(task=task, learning_rate=0.3, seed=5,
                         monotone_constraints=[first, 0, -sign, 0], **options)
        m.fit(x, y, 15)
        return m

    m, reference = fit(value), fit(sign)
    np.testing.assert_array_equal(m.predict(x), reference.predict(x))
    m.save_model(str(tmp_path / "m.json"))
    stored = json.loads((tmp_path / "m.json").read_text())["model"]["monotone_constraints"]
    assert stored == [value, 0, -sign, 0]
    loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(loaded.predict(x), reference.predict(x))
    # A refit of the loaded model reads the stored value by its sign as well.
    loaded.fit(x, y, 15)
    np.testing.assert_array_equal(loaded.predict(x), reference.predict(x))


# --- the step cap holds through the order hold ----------------------------------------------------

def capped_data(task, seed=0, n=300):
    """Five normal columns and a 30-level category (column 5): the label rises with x0 but wiggles
    against it, and each category moves it by an effect of its own, which lookup leaves and leaf
    models fit far past a small step cap."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 30, size=n)
    s = (x[:, 0] + 0.5 * x[:, 1] - 0.5 * np.sin(3 * x[:, 0]) + 0.5 * x[:, 2] * x[:, 3]
         + rng.normal(size=30)[x[:, 5].astype(int)])
    if task in ("binary", "rank"):
        return x, (rng.random(n) < 1 / (1 + np.exp(-s))).astype(np.float64)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.5 * s)).astype(np.float64)
    if task == "multiclass":
        return x, np.digitize(s + 0.3 * rng.normal(size=n), [-0.7, 0.7]).astype(np.float64)
    return x, s + 0.3 * rng.normal(size=n)


def stored_outputs(tree):
    """What a saved tree stores for a row to take: every node's value, and every lookup cell and
    default; and whether any leaf carries a table or a term."""
    values = np.asarray([v for v in tree["values"] if v == v])
    tables = [t for t in tree["cat_lookups"] if t is not None]
    cells = np.asarray([c for t in tables for c in list(t["bin_values"]) + [t["default_value"]]])
    slopes = tree["ramp_slopes"] + tree["leaf_pair_slopes"] + tree["quad_slopes"]
    return values, cells, bool(tables) or any(s != 0.0 for s in slopes)


CAP = 0.2
# Each case held some value past the cap before (0.2 of them up to 3.4 times it): the hold lifted
# the side facing a lookup's or a leaf model's outputs past the cap to keep the order. Lookup cells
# the order leaves alone keep their values, past the cap or not, as without a constraint. The
# paths the chain and the leaf correction share: both chains (two trees a round), the correction's
# refit, the leave-one-out and fold copies, the class trees (two a round: within the cap times the
# 1/2 the class chain applies after its clamp) and the shared trees' class copies.
CAPPED_CASES = [
    pytest.param("regression", dict(cat_lookup_smooth=5.0), CAP, id="lookups"),
    pytest.param("binary", dict(adaptive_leaf_experts=True), CAP, id="leaf-models"),
    pytest.param("poisson", dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0), CAP,
                 id="leaf-models-lookups"),
    pytest.param("regression", dict(cat_lookup_smooth=5.0, n_trees_per_round=2), CAP,
                 id="two-a-round"),
    pytest.param("poisson", dict(cat_lookup_smooth=5.0, leaf_correction=1), CAP,
                 id="leaf-correction"),
    pytest.param("binary", dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0,
                                leaf_correction=1), CAP, id="leaf-models-correction"),
    pytest.param("binary", dict(cat_lookup_smooth=5.0, ordered_boost=True), CAP,
                 id="leave-one-out"),
    pytest.param("regression", dict(cat_lookup_smooth=5.0, fold_ordered=4), CAP, id="fold-copies"),
    pytest.param("regression", dict(adaptive_leaf_experts=True, grow_policy="oblivious"), CAP,
                 id="oblivious-leaf-models"),
    pytest.param("rank", dict(cat_lookup_smooth=5.0), CAP, id="rank"),
    pytest.param("multiclass", dict(cat_lookup_smooth=5.0), CAP, id="class-trees"),
    pytest.param("multiclass", dict(cat_lookup_smooth=5.0, n_trees_per_round=2), CAP / 2,
                 id="class-trees-two-a-round"),
    pytest.param("multiclass", dict(cat_lookup_smooth=5.0, multi_output_tree=True, max_depth=3),
                 CAP, id="shared-trees"),
]


@pytest.mark.parametrize("task, options, bound", CAPPED_CASES)
def test_the_hold_keeps_every_stored_output_within_the_step_cap(task, options, bound, tmp_path):
    x, y = capped_data(task)
    m = VarnoltModel(task=task, max_delta_step=CAP, monotone_constraints=[1, 0, 0, 0, 0, 0],
                     cat_features=[False] * 5 + [True], **options)
    m.fit(x, y, 10)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    carried = False
    for i, tree in enumerate(trees):
        values, _, models = stored_outputs(tree)
        carried = carried or models
        # A ranking's tree is shifted after the hold so that its training outputs average 0.
        spread = np.ptp(values) / 2 if task == "rank" else np.max(np.abs(values))
        assert spread <= bound * (1 + 1e-12), (i, spread / bound)
    assert carried  # lookup tables or leaf terms, or the cap would bind on plain values alone
    grids = {0: np.linspace(-3.0, 3.0, 61)}
    assert worst_violation(m, x[:40], [1, 0, 0, 0, 0, 0], grids) == (0.0, 0)
    np.testing.assert_array_equal(VarnoltModel.load_model(str(path)).predict(x), m.predict(x))


# A constraint on a numeric column, lookup leaves on a 30-level category whose effects lie far past
# a small step cap. The order hold moves the cells of the leaves on the two sides of a split on x0
# that cross, each within the cap: every other cell keeps the value the chain gave it, as in the
# same fit without the constraint. When the hold took every cell of every tree into the cap once
# any column was constrained, these fits held out at 1.92, 0.82 and 0.41 where the unconstrained
# twins hold out at 1.30, 0.59 and 0.47; now at 1.13, 0.53 and 0.41.
@pytest.mark.parametrize("cap", [0.05, 0.2, 0.7])
def test_a_constraint_leaves_the_lookup_cells_it_does_not_order(cap, tmp_path):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 6))
    x[:, 5] = rng.integers(0, 30, size=600)
    effect = rng.normal(size=30)
    y = x[:, 0] + np.sin(2 * x[:, 1]) + effect[x[:, 5].astype(int)] + rng.normal(scale=0.5,
                                                                                  size=600)
    held_out = {}
    for constraints in ([], [1, 0, 0, 0, 0, 0]):
        m = VarnoltModel(task="regression", cat_lookup_smooth=5.0, max_delta_step=cap, seed=0,
                         monotone_constraints=constraints, cat_features=[False] * 5 + [True])
        m.fit(x[:400], y[:400], 30)
        held_out[bool(constraints)] = np.mean((m.predict(x[400:]) - y[400:]) ** 2)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    past = 0
    for i, tree in enumerate(json.loads(path.read_text())["model"]["trees"]):
        values, cells, _ = stored_outputs(tree)
        assert np.max(np.abs(values)) <= cap * (1 + 1e-12), i
        past += int(np.sum(np.abs(cells) > cap * (1 + 1e-12)))
    assert past > 0  # cells the order leaves alone, past the cap as without the constraint
    grids = {0: np.linspace(-3.0, 3.0, 61)}
    assert worst_violation(m, x[:40], [1, 0, 0, 0, 0, 0], grids) == (0.0, 0)
    # The constraint follows the signal along x0: it holds out no worse than without it.
    assert held_out[True] <= held_out[False], held_out


# The hold after the loop holds every tree again within the step cap, as the loop did: a lookup's
# cells keep what the chain gave them past the cap, and an uncapped hold let the plain leaves beside
# them meet them there (leaves stored at up to 0.82 under a cap of 0.5). A value the cap stops short
# of its bounds changes the bounds the next hold finds, so the loop holds a tree until it moves
# nothing: held once, the hold after the loop moved it again and the history parted from predict.
@pytest.mark.parametrize("options,seed,extra", [
    ({"grow_policy": "oblivious"}, 7, {}),
    ({"grow_policy": "oblivious", "subsample_rate": 0.8}, 425,
     {"weights": "uniform", "label_scale": 0.20119597867782185, "start": -5.0}),
], ids=["oblivious", "sampled-far-start"])
def test_the_last_hold_keeps_what_it_moves_within_the_cap(options, seed, extra):
    from margin_sweep import Mix, check_mix  # noqa: PLC0415
    mix = Mix(task="regression",
              options={"adaptive_leaf_experts": True, "max_delta_step": 0.5, **options},
              learning_rate=0.1, max_depth=4, data_seed=seed, monotone=(0, 1, -1, 0, 0), **extra)
    result = check_mix(mix, ("history", "cap", "monotone"))
    assert [result[c] for c in ("history", "cap", "monotone")] == [None, None, None], result
