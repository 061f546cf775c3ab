"""The load check: files edited into what the prediction walkers cannot serve are refused with the
loader's error, one file per cause, and the untouched file of every model kind loads and predicts
as the model that saved it."""

import functools
import json
import re

import numpy as np
import pytest

from option_mixes import fit_with_probe_rows, random_mix, train_mix
from option_mixes import all_predictions
from varnolt import VarnoltDataset, VarnoltModel

LEAF = 0xFFFFFFFF
MARGIN = 0xFFFFFFFE


def numeric_data(n, seed, task):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.05, 2] = np.nan
    f = x[:, 0] - 2.0 * (x[:, 1] > 0.3) + 0.5 * np.nan_to_num(x[:, 2])
    if task == "binary":
        y = (f + 0.3 * rng.normal(size=n) > 0).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(np.clip(0.4 * f, -2, 2))).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(f + 0.3 * rng.normal(size=n), [-1.0, 0.5]).astype(np.float64)
    elif task == "rank":
        y = np.digitize(f, [-1.0, 0.0, 1.0]) / 3.0
    else:
        y = f + 0.1 * rng.normal(size=n)
    return x, y


def category_data(n, seed, task):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 12, n).astype(np.float64)
    b = rng.integers(0, 5, n).astype(np.float64)
    noise = rng.normal(size=n)
    s = np.sin(a * 1.7) * 1.5 + np.where(b < 2, 1.0, -0.7) + ((a + b) % 3 == 0) + 0.2 * noise
    if task == "multiclass":
        y = np.digitize(s + 0.3 * rng.normal(size=n), [-0.7, 0.7]).astype(np.float64)
    else:
        y = (rng.random(n) < 1 / (1 + np.exp(-s))).astype(np.float64)
    return np.column_stack([a, b, noise]), y


def small_category_data(n, seed, task):
    """Two categorical features of 3 and 2 levels (a pair small enough for the exhaustive search
    of multi-output trees, whose first bucket map runs past its bucket count) and one of 12."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 3, n).astype(np.float64)
    b = rng.integers(0, 2, n).astype(np.float64)
    c = rng.integers(0, 12, n).astype(np.float64)
    s = ((a + b) % 3 == 1) * 2.0 + (c % 2) + 0.3 * rng.normal(size=n)
    y = np.digitize(s, [0.7, 1.8]).astype(np.float64)
    return np.column_stack([a, b, c, rng.normal(size=n)]), y


CAT = [True, True, False]
# kind: (data, task, options, rounds, with an evaluation set)
KINDS = {
    "regression": (numeric_data, "regression", dict(max_depth=3), 8, False),
    "binary_leafwise": (numeric_data, "binary", dict(grow_policy="leafwise", max_leaves=8), 6,
                        False),
    "poisson_prior": (numeric_data, "poisson", dict(max_depth=3, vertical_init=True), 6, False),
    "regression_prior": (numeric_data, "regression", dict(max_depth=3, vertical_init=True), 6,
                         False),
    "rank": (numeric_data, "rank", dict(max_depth=3), 6, False),
    "multiclass": (numeric_data, "multiclass", dict(max_depth=3), 8, False),
    "multiclass_shared": (numeric_data, "multiclass", dict(max_depth=3, multi_output_tree=True),
                          5, False),
    "multiclass_two_per_class": (numeric_data, "multiclass", dict(max_depth=3, n_trees_per_round=2),
                                 4, True),
    "multiclass_evidence": (category_data, "multiclass",
                            dict(max_depth=3, cat_features=CAT, cat_fold_evidence=True), 4, False),
    "oblique": (numeric_data, "regression", dict(max_depth=3, sparse_oblique_splits=True), 6,
                False),
    "interval": (numeric_data, "regression", dict(max_depth=3, interval_splits=True), 6, False),
    "margin_nodes": (numeric_data, "regression", dict(max_depth=3, self_score_splits=True), 8,
                     False),
    "leaf_terms": (numeric_data, "regression", dict(max_depth=3, leaf_linear=True,
                                                    leaf_quadratic=True), 6, False),
    "derived": (numeric_data, "regression", dict(max_depth=3, jit_ltso_enabled=True), 30, True),
    "interactions": (numeric_data, "regression", dict(max_depth=3, auto_interactions=True), 6,
                     False),
    "dart": (numeric_data, "regression", dict(max_depth=3, dart_rate=0.3), 8, False),
    "lookups": (category_data, "binary", dict(max_depth=3, cat_features=CAT, cat_lookup_smooth=1.0,
                                              grow_policy="oblivious"), 6, False),
    "pairs": (category_data, "binary", dict(max_depth=3, cat_features=CAT, jit_catpair_enabled=True,
                                            jit_catpair_min_node_rows=16), 6, False),
    "evidence": (category_data, "binary", dict(max_depth=3, cat_features=CAT,
                                               cat_fold_evidence=True), 6, False),
    "category_offsets": (category_data, "binary", dict(max_depth=3, cat_features=CAT,
                                                       cat_offset_smooth=1.0, cat_offset_passes=2),
                         6, False),
    "cat_interactions": (category_data, "binary", dict(max_depth=3, cat_features=CAT,
                                                       auto_cat_interactions=True), 6, False),
    "ramp_terms": (numeric_data, "regression", dict(max_depth=3, leaf_linear=True, n_refine=1), 6,
                   False),
    "multiclass_small_pairs": (small_category_data, "multiclass",
                               dict(max_depth=3, multi_output_tree=True, jit_catpair_enabled=True,
                                    jit_catpair_min_node_rows=16,
                                    cat_features=[True, True, True, False]), 4, False),
}


@functools.lru_cache(maxsize=None)
def base(kind):
    """A trained model of the kind, its saved text and rows to predict (missing values, an unseen
    category and values past every edge among them)."""
    data, task, options, rounds, with_eval = KINDS[kind]
    return fit_with_probe_rows(VarnoltModel(task=task, seed=3, **options), data, task, 600, rounds,
                               with_eval, 40, 0)


def saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return path.read_text()


@pytest.mark.parametrize("kind", list(KINDS))
def test_every_kind_loads_and_predicts_as_saved(kind, tmp_path):
    model, x = base(kind)
    saved(model, tmp_path)
    loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
    for got, expected in zip(all_predictions(loaded, x), all_predictions(model, x)):
        assert isinstance(got, str) == isinstance(expected, str)
        np.testing.assert_array_equal(got, expected)


def test_random_option_mixes_load_and_predict_as_saved(tmp_path):
    # Every file a fit writes passes the load check, whatever its mix of techniques.
    rng = np.random.default_rng(52)
    for trial in range(80):
        mix = random_mix(rng)
        model, x = train_mix(*mix, n=300)
        saved(model, tmp_path)
        try:
            loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
        except RuntimeError as error:
            raise AssertionError(f"mix {trial} {mix}: {error}") from None
        for got, expected in zip(all_predictions(loaded, x), all_predictions(model, x)):
            assert isinstance(got, str) == isinstance(expected, str), (trial, mix)
            np.testing.assert_array_equal(got, expected, err_msg=f"mix {trial} {mix}")


# --- one edited file per cause -------------------------------------------------------------------

def reachable_internal(tree):
    """Internal nodes reachable from the root, in index order."""
    seen, stack = [], [0]
    while stack:
        i = stack.pop()
        if tree["split_features"][i] == LEAF:
            continue
        seen.append(i)
        stack += [tree["left_children"][i], tree["right_children"][i]]
    return sorted(seen)


def both_children_one_node(m):
    t = m["trees"][0]
    t["right_children"][0] = t["left_children"][0]
    return f"tree 0: node 0 has node {t['left_children'][0]} as both children"


def child_of_two_nodes(m):
    # The root's right link moves to a grandchild on its left: that node gets a second parent.
    t = m["trees"][0]
    left = t["left_children"][0]
    assert left in reachable_internal(t), "the root's left child should split"
    grandchild = t["left_children"][left]
    t["right_children"][0] = grandchild
    return f"tree 0: node {grandchild} is a child of both node 0 and node {left}"


def unreachable_node_with_bad_links(m):
    # A split over two leaves collapses into a leaf; a former child then splits with links that
    # point back to the root.
    for k, t in enumerate(m["trees"]):
        for p in reachable_internal(t):
            l, r = t["left_children"][p], t["right_children"][p]
            if t["split_features"][l] == LEAF and t["split_features"][r] == LEAF:
                t["split_features"][l] = t["split_features"][p]
                t["split_features"][p] = LEAF
                t["left_children"][l] = t["right_children"][l] = 0
                return (f"tree {k}: node {l} has child 0, which is not after it inside the "
                        f"tree's {len(t['split_features'])} nodes")
    raise AssertionError("no split over two leaves")


def margin_node(m):
    m["trees"][0]["split_features"][0] = MARGIN
    return "tree 0: node 0 is a margin node, which a multiclass tree cannot hold"


def short_evidence_prior(m):
    m["cfe_prior"] = m["cfe_prior"][:2]
    return "cfe_prior has 2 entries for 3 evidence targets"


def short_evidence_sums(m):
    entry = next(iter(m["cfe_tables"][1].values()))
    entry[1] = entry[1][:2]
    return "fold-evidence table 1 has an entry of 2 sums for 3 evidence targets"


def short_pair_arrays(m):
    for k, t in enumerate(m["trees"]):
        pairs = [i for i, f2 in enumerate(t["cat_pair_feat2"]) if f2 != LEAF]
        if pairs:
            t["cat_pair_k_buckets"] = t["cat_pair_k_buckets"][:pairs[0]]
            return (f"tree {k}: cat_pair_k_buckets has {pairs[0]} entries for "
                    f"{len(t['split_features'])} nodes of a tree with a categorical pair")
    raise AssertionError("no pair node")


def short_unseen_sides(m):
    for k, t in enumerate(m["trees"]):
        if "unseen_goes_left" in t:
            t["unseen_goes_left"] = t["unseen_goes_left"][:-1]
            n = len(t["split_features"])
            return f"tree {k}: unseen_goes_left has {n - 1} entries for {n} nodes"
    raise AssertionError("no tree records unseen sides")


def class_count_raised(m):
    m["n_classes"] = 65536
    return "a multiclass model of 65536 classes has 3 class base scores"


def class_added(m):
    m["n_classes"] = 5
    m["class_base_scores"] += [0.0, 0.0]
    assert len(m["trees"]) % 5 != 0
    return (f"a multiclass model of 5 classes and 1 trees per class holds {len(m['trees'])} "
            "trees, not a whole number of rounds")


def tree_dropped(m):
    m["trees"].pop()
    return (f"a multiclass model of 3 classes and 1 trees per class holds {len(m['trees'])} "
            "trees, not a whole number of rounds")


def edges_swapped(m):
    e = m["binned"]["bin_edges"][0]
    e[3], e[4] = e[4], e[3]
    return "the bin edges of numeric feature 0 do not ascend at edge 4"


def nan_edge(m):
    m["binned"]["bin_edges"][1][2] = "NaN"
    return "numeric feature 1 has a NaN bin edge"


def too_many_edges(m):
    m["binned"]["bin_edges"][3] = [float(i) for i in range(65536)]
    return "feature 3 has 65536 bin edges; a feature has at most 65535 codes"


def derived_without_definition(m):
    m["binned"]["virtual_first_id"] = 2
    return "the derived features start at feature 2 but none is defined"


def split_bin(offset):
    def edit(m):
        t = m["trees"][0]
        f = t["split_features"][0]
        edges = len(m["binned"]["bin_edges"][f])
        t["split_bins"][0] = edges - 1 + offset
        return (f"tree 0: node 0 splits feature {f} at bin {edges - 1 + offset}, not below its "
                f"last edge ({edges} edges)")
    return edit


def first_table(m):
    """(tree index, node index, table) of the first lookup table."""
    for k, t in enumerate(m["trees"]):
        for i, table in enumerate(t["cat_lookups"]):
            if table is not None and not table["is_numeric"]:
                return k, i, table
    raise AssertionError("no lookup table")


def lookup_without_first_feature(m):
    k, i, table = first_table(m)
    table["feature"] = LEAF
    return f"tree {k}: the lookup table of node {i} has no first feature"


def lookup_on_numeric_feature(m):
    k, i, table = first_table(m)
    table["feature"] = 2
    return (f"tree {k}: the lookup table of node {i} reads feature 2, which is neither categorical "
            "nor derived")


def root_pair(edit):
    """An edit of tree 0's root: a pair of features 0 (12 levels) and 1 (5 levels), 8 buckets."""
    def change(m):
        t = m["trees"][0]
        assert (t["split_features"][0], t["cat_pair_feat2"][0], t["cat_pair_k_buckets"][0]) == \
            (0, 1, 8), "tree 0 should split its root on a pair"
        return "tree 0: node 0's categorical pair " + edit(t)
    return change


def pair_on_numeric_feature(t):
    t["cat_pair_feat2"][0] = 2
    return "reads feature 2, which is not categorical"


def pair_buckets(k):
    def edit(t):
        t["cat_pair_k_buckets"][0] = k
        return f"has {k} buckets; a pair has 2 to 8"
    return edit


def second_bucket_past_k(t):
    t["cat_pair_bucket_map_b"][0][1] = 8
    return "maps code 1 of feature 1 to bucket 8 of 8"


def first_bucket_past_the_mask(t):
    t["cat_pair_bucket_map_a"][0][2] = 8
    return "maps code 2 of feature 0 to bucket 8, whose cells lie past the 64 of its mask"


def short_bucket_map(t):
    t["cat_pair_bucket_map_b"][0] = t["cat_pair_bucket_map_b"][0][:4]
    return "maps 4 codes of feature 1, which has 5 levels"


def partial_ramp_node(m):
    t = m["trees"][0]
    k = t["ramp_k"]
    assert k >= 2 and len(t["ramp_features"]) == k * len(t["split_features"])
    t["ramp_features"].pop()
    return (f"tree 0: ramp_features holds {len(t['ramp_features'])} slots, not a whole number of "
            f"ramp_k = {k} slots per node")


def levels(change, reason):
    def edit(m):
        change(m["binned"]["bin_edges"])
        return reason
    return edit


def swap_first_levels(e):
    e[0][0], e[0][1] = e[0][1], e[0][0]


def repeat_level(e):
    e[1][3] = e[1][2]


def nan_level(e):
    e[0][5] = "NaN"


# The matrix's categorical flags and level lists against the model's `cat_features`, the columns
# it appends and the splits its trees make: coded rows would be found among levels where the trees
# compare values with edges, or the other way round.
def threshold_split_on(m, f):
    """(tree, node) of the first threshold split on feature f, or None."""
    for k, t in enumerate(m["trees"]):
        for i, g in enumerate(t["split_features"]):
            if g == f and not (t["is_cat_split"][i] or t["is_oblique_split"][i] or
                               t["cat_pair_feat2"][i] != LEAF):
                return k, i
    return None


def flag_flipped(f, fitted):
    """Flips feature f's flag; `fitted` names what the model makes f ("cat_features makes it
    numeric", "the model appends it as a numeric column")."""
    def edit(m):
        flags = m["binned"]["is_categorical"]
        flags[f] = not flags[f]
        split = threshold_split_on(m, f)
        if flags[f] and split is not None:
            return f"tree {split[0]}: node {split[1]} splits categorical feature {f} at a threshold"
        return f"binned data marks feature {f} {'categorical' if flags[f] else 'numeric'} but {fitted}"
    return edit


def levels_emptied(m):
    m["binned"]["bin_edges"][1] = []
    return "categorical feature 1 has 0 levels but a training row holds code "


# What a fit or the edits refuse to make, and files whose predictions could overflow on rows of
# finite values.
def set_option(name, value, reason):
    def edit(m):
        m[name] = value
        return reason
    return edit


REACH_INF = "the start scores and the trees' weighted values reach inf; predictions must stay finite"
REACH_NAN = "the start scores and the trees' weighted values reach nan; predictions must stay finite"


def tree_weight(m):
    m["dart_tree_weights"] = [1.0] * len(m["trees"])
    m["dart_tree_weights"][2] = "NaN"
    return "the weight of tree 2 is nan; tree weights must be finite"


def leaf_values(value, reason):
    def edit(m):
        for t in m["trees"]:
            leaf = t["split_features"].index(LEAF)
            t["values"][leaf] = value
        return reason
    return edit


def small_weights_huge_leaves(m):
    # predict_pruned and predict_with_tree_mask add every tree at weight 1.
    leaf_values(1e308, None)(m)
    m["dart_tree_weights"] = [1e-10] * len(m["trees"])
    return REACH_INF


def split_node_value(m):
    # The pruned walk blends a split node's own value in.
    t = m["trees"][0]
    t["values"][0] = "NaN"
    return REACH_NAN


def lookup_cell(m):
    _, _, table = first_table(m)
    table["bin_values"][0] = "NaN"
    return REACH_NAN


def ramp_slope(m):
    t = next(t for t in m["trees"] if t["ramp_slopes"])
    t["ramp_slopes"][-1] = 1e307
    return REACH_INF


def prior_effect(m):
    effects = next(e for e in m["vertical_prior"]["effects"] if e)
    effects[0] = "NaN"
    return REACH_NAN


def category_offset(m):
    offsets = next(o for o in m["cat_offset_maps"] if o)
    offsets[next(iter(offsets))] = 1.7e308
    m["base_score"] = 1.7e308
    return REACH_INF


def hessian_sum(value, text):
    def edit(m):
        m["trees"][1]["node_h_sum"][0] = value
        return f"tree 1: node 0 has hessian sum {text}; hessian sums must be finite and not negative"
    return edit


def first_categorical_split(m, t):
    b = m["binned"]
    for i, f in enumerate(t["split_features"]):
        if f in (LEAF, MARGIN):
            continue
        if t["cat_pair_feat2"][i] != LEAF or (t["is_cat_split"][i] and
                                               not t["is_oblique_split"][i] and
                                               b["is_categorical"][f]):
            return i
    return None


def unseen_sides_dropped(m):
    k, t = next((k, t) for k, t in enumerate(m["trees"]) if "unseen_goes_left" in t)
    del t["unseen_goes_left"]
    return (f"tree {k}: node {first_categorical_split(m, t)} splits categories but the tree records "
            "no side for unseen categories, which the binned data codes apart")


def unseen_levels_flag_dropped(m):
    del m["binned"]["codes_unseen_levels"]
    k, t = next((k, t) for k, t in enumerate(m["trees"]) if "unseen_goes_left" in t)
    return (f"tree {k}: node {first_categorical_split(m, t)} splits categories but the tree records "
            "a side for unseen categories, which the binned data codes as missing")


CAUSES = [
    # (id, base kind, edit returning the reason)
    ("learning_rate_negative", "regression",
     set_option("learning_rate", -1.0, "learning_rate is -1; it must be greater than 0")),
    ("learning_rate_zero", "binary_leafwise",
     set_option("learning_rate", 0.0, "learning_rate is 0; it must be greater than 0")),
    ("learning_rate_nan", "multiclass",
     set_option("learning_rate", "NaN", "learning_rate is nan; it must be finite")),
    ("learning_rate_huge", "regression", set_option("learning_rate", 1e308, REACH_INF)),
    ("class_step_scale", "multiclass",
     set_option("multiclass_tree_lr_scale", 0.0,
                "multiclass_tree_lr_scale is 0; it must be finite and greater than 0")),
    ("base_score_nan", "rank", set_option("base_score", "NaN", REACH_NAN)),
    ("base_score_huge", "regression", set_option("base_score", "Infinity", REACH_INF)),
    ("class_base_score_inf", "multiclass",
     set_option("class_base_scores", [0.0, 1.0, "-Infinity"], REACH_INF)),
    ("tree_weight_nan", "dart", tree_weight),
    ("tree_weight_huge", "regression",
     set_option("dart_tree_weights", [1e308] * 8, REACH_INF)),
    ("leaf_values_huge", "regression", leaf_values(1.7e308, REACH_INF)),
    ("leaf_value_nan", "binary_leafwise", leaf_values("NaN", REACH_NAN)),
    ("small_weights_huge_leaves", "regression", small_weights_huge_leaves),
    ("split_node_value_nan", "regression", split_node_value),
    ("lookup_cell_nan", "lookups", lookup_cell),
    ("ramp_slope_huge", "ramp_terms", ramp_slope),
    ("prior_effect_nan", "regression_prior", prior_effect),
    ("category_offset_huge", "category_offsets", category_offset),
    ("hessian_sum_negative", "regression", hessian_sum(-1.0, "-1")),
    ("hessian_sum_inf", "multiclass", hessian_sum("Infinity", "inf")),
    ("unseen_sides_dropped", "pairs", unseen_sides_dropped),
    ("unseen_levels_flag_dropped", "lookups", unseen_levels_flag_dropped),
    ("both_children_one_node", "regression", both_children_one_node),
    ("child_of_two_nodes", "regression", child_of_two_nodes),
    ("unreachable_node_with_bad_links", "regression", unreachable_node_with_bad_links),
    ("margin_node_in_multiclass", "multiclass", margin_node),
    ("short_evidence_prior", "multiclass_evidence", short_evidence_prior),
    ("short_evidence_sums", "multiclass_evidence", short_evidence_sums),
    ("short_pair_arrays", "pairs", short_pair_arrays),
    ("short_unseen_sides", "pairs", short_unseen_sides),
    ("class_count_raised", "multiclass", class_count_raised),
    ("class_added", "multiclass", class_added),
    ("tree_dropped", "multiclass", tree_dropped),
    ("edges_swapped", "regression", edges_swapped),
    ("nan_edge", "regression", nan_edge),
    ("too_many_edges", "regression", too_many_edges),
    ("derived_without_definition", "regression", derived_without_definition),
    ("split_at_the_last_edge", "regression", split_bin(0)),
    ("split_past_the_edges", "regression", split_bin(1)),
    ("lookup_without_first_feature", "lookups", lookup_without_first_feature),
    ("lookup_on_numeric_feature", "lookups", lookup_on_numeric_feature),
    ("pair_on_numeric_feature", "pairs", root_pair(pair_on_numeric_feature)),
    ("pair_of_9_buckets", "pairs", root_pair(pair_buckets(9))),
    ("pair_of_1_bucket", "pairs", root_pair(pair_buckets(1))),
    ("second_bucket_past_k", "pairs", root_pair(second_bucket_past_k)),
    ("first_bucket_past_the_mask", "pairs", root_pair(first_bucket_past_the_mask)),
    ("short_bucket_map", "pairs", root_pair(short_bucket_map)),
    ("partial_ramp_node", "ramp_terms", partial_ramp_node),
    ("levels_swapped", "pairs",
     levels(swap_first_levels, "the levels of categorical feature 0 do not ascend at level 1")),
    ("level_repeated", "lookups",
     levels(repeat_level, "the levels of categorical feature 1 do not ascend at level 3")),
    ("nan_level", "pairs", levels(nan_level, "categorical feature 0 has a NaN level")),
    ("numeric_split_feature_flagged_categorical", "regression",
     flag_flipped(0, "cat_features makes it numeric")),
    ("noise_feature_flagged_categorical", "evidence",
     flag_flipped(2, "cat_features makes it numeric")),
    ("categorical_feature_flagged_numeric", "evidence",
     flag_flipped(1, "cat_features makes it categorical")),
    ("interaction_column_flagged_categorical", "interactions",
     flag_flipped(4, "the model appends it as a numeric column")),
    ("unsplit_feature_flagged_categorical", "interactions",
     flag_flipped(3, "cat_features makes it numeric")),
    ("categorical_interaction_flagged_numeric", "cat_interactions",
     flag_flipped(3, "the model appends it as a categorical column")),
    ("levels_emptied", "lookups", levels_emptied),
]


@pytest.mark.parametrize("kind, edit", [c[1:] for c in CAUSES], ids=[c[0] for c in CAUSES])
def test_edited_file_is_refused_with_the_loader_error(kind, edit, tmp_path):
    model, _ = base(kind)
    doc = json.loads(saved(model, tmp_path))
    reason = edit(doc["model"])
    path = tmp_path / "edited.json"
    path.write_text(json.dumps(doc, separators=(",", ":")))
    with pytest.raises(RuntimeError) as info:
        VarnoltModel.load_model(str(path))
    assert str(info.value).startswith(f"deserialize model '{path}': {reason}")
    if not reason.endswith(" "):
        assert str(info.value) == f"deserialize model '{path}': {reason}"


def test_exhaustive_pair_maps_past_their_bucket_count_load(tmp_path):
    # The exhaustive search of small pairs gives every level of the first feature a bucket of its
    # own, more of them than k (the second feature's bin count): such files are the system's own.
    model, x = base("multiclass_small_pairs")
    trees = json.loads(saved(model, tmp_path))["model"]["trees"]
    assert any(f2 != LEAF and max(ma) >= k for t in trees
               for f2, ma, k in zip(t["cat_pair_feat2"], t["cat_pair_bucket_map_a"],
                                    t["cat_pair_k_buckets"])), "no pair maps past its k"
    loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


def test_chain_of_shared_children_is_refused_at_load(tmp_path):
    # Both children of node i are node i + 1: a row with an unseen category blends both sides of
    # every node, 2^39 paths through 40 nodes, unless the load refuses the tree.
    model, x = base("lookups")
    doc = json.loads(saved(model, tmp_path))
    n = 40
    tree = doc["model"]["trees"][0]
    nodes = len(tree["split_features"])
    for key, value in list(tree.items()):
        if isinstance(value, list) and len(value) == nodes:
            tree[key] = [value[0]] * n
        elif isinstance(value, list) and len(value) == 2 * nodes:
            tree[key] = value[:2] * n
    tree.update(split_features=[0] * (n - 1) + [LEAF], left_children=list(range(1, n)) + [0],
                right_children=list(range(1, n)) + [0], is_cat_split=[True] * n,
                is_oblique_split=[False] * n, cat_left_masks=[[1]] * n, node_count=[1] * n,
                cat_lookups=[None] * n, cat_pair_feat2=[LEAF] * n, ramp_slopes=[],
                ramp_features=[], leaf_pair_slopes=[], leaf_pair_features=[], quad_slopes=[],
                quad_pairs=[], quad_n_interactions=0)
    path = tmp_path / "chain.json"
    path.write_text(json.dumps(doc, separators=(",", ":")))
    with pytest.raises(RuntimeError) as info:
        VarnoltModel.load_model(str(path))
    assert str(info.value) == (f"deserialize model '{path}': "
                               "tree 0: node 0 has node 1 as both children")


# --- files that load and then cannot answer ------------------------------------------------------

@pytest.fixture(scope="module")
def width_tied(tmp_path_factory):
    """The saved text of a binary fit on a numeric column and two categorical ones, with fold
    evidence (a table per tuple, appended columns) and per-category offsets (integer-keyed maps),
    the model and its training rows."""
    rng = np.random.default_rng(0)
    n = 300
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 6, n), rng.integers(0, 4, n)])
    x = x.astype(np.float64)
    y = ((x[:, 0] + (x[:, 1] % 2) + (x[:, 2] == 1)) > 1).astype(np.float64)
    model = VarnoltModel(task="binary", max_depth=3, seed=1, cat_features=[False, True, True],
                         cat_fold_evidence=True, cat_offset_smooth=1.0, cat_offset_passes=1)
    model.fit(x, y, 5)
    text = saved(model, tmp_path_factory.mktemp("width_tied"))
    m = json.loads(text)["model"]
    assert len(m["cfe_tuples"]) == len(m["cfe_tables"]) == 3 and m["cfe_n_out"] == 1, \
        "the fit should select a tuple per categorical column and their pair"
    return text, model, x


def table_dropped(m):
    m["cfe_tables"].pop(1)
    return "cfe_tables holds 2 tables for the 3 tuples of cfe_tuples"


def tables_emptied(m):
    m["cfe_tables"] = []
    return "cfe_tables holds 0 tables for the 3 tuples of cfe_tuples"


def tuple_dropped(m):
    m["cfe_tuples"].pop(0)
    return "cfe_tables holds 3 tables for the 2 tuples of cfe_tuples"


def tuple_emptied(m):
    m["cfe_tuples"][2] = []
    return "tuple 2 of cfe_tuples reads no column"


def target_count_raised(m):
    # With a prior of as many entries, the count alone would change the columns' layout.
    m["cfe_n_out"] = 2
    m["cfe_prior"] *= 2
    return "cfe_n_out is 2 but the fold evidence of a binary model has 1 target"


def binned_null(m):
    m["binned"] = None
    return "the model holds 5 trees but no binned section"


def deleted(key, reason):
    def edit(m):
        del m[key]
        return reason
    return edit


def as_text(edit):
    def edit_text(text):
        doc = json.loads(text)
        reason = edit(doc["model"])
        return json.dumps(doc, separators=(",", ":")), reason
    return edit_text


def first_key_repeated(field, index):
    """The first key of map `index` of `field` given once more right before it, with another
    value of its kind."""
    def edit_text(text):
        doc = json.loads(text)
        key, value = next(iter(doc["model"][field][index].items()))
        other = [value[0] + 1.0, value[1]] if isinstance(value, list) else 5.0
        before = json.dumps({field: doc["model"][field][:index]}, separators=(",", ":"))[1:-2]
        start = text.index(before) + len(before) + (1 if index > 0 else 0)
        assert text[start] == "{"
        member = json.dumps({key: other}, separators=(",", ":"))[1:-1] + ","
        return text[:start + 1] + member + text[start + 1:]
    return edit_text


WIDTH_CAUSES = [
    # A table, a tuple or the target count lost: each file would answer rows of another width
    # than the fit's and refuse rows of its own.
    ("table_dropped", as_text(table_dropped)),
    ("tables_emptied", as_text(tables_emptied)),
    ("tables_deleted", as_text(deleted(
        "cfe_tables", "cfe_tables holds 0 tables for the 3 tuples of cfe_tuples"))),
    ("tuple_dropped", as_text(tuple_dropped)),
    ("tuples_deleted", as_text(deleted(
        "cfe_tuples", "cfe_tables holds 3 tables for the 0 tuples of cfe_tuples"))),
    ("tuple_emptied", as_text(tuple_emptied)),
    ("target_count_deleted", as_text(deleted(
        "cfe_n_out", "cfe_n_out is 0 but cfe_tuples holds 3 tuples"))),
    ("target_count_raised", as_text(target_count_raised)),
    # Trees without the training bins that prediction and save_model read.
    ("binned_null", as_text(binned_null)),
    ("binned_deleted", as_text(deleted(
        "binned", "the model holds 5 trees but no binned section"))),
]


@pytest.mark.parametrize("edit", [c[1] for c in WIDTH_CAUSES], ids=[c[0] for c in WIDTH_CAUSES])
def test_file_that_could_not_answer_is_refused_at_load(edit, width_tied, tmp_path):
    edited, reason = edit(width_tied[0])
    path = tmp_path / "edited.json"
    path.write_text(edited)
    with pytest.raises(RuntimeError) as info:
        VarnoltModel.load_model(str(path))
    assert str(info.value) == f"deserialize model '{path}': {reason}"


def test_width_tied_files_that_load_answer_and_save_their_bytes(width_tied, tmp_path):
    text, model, x = width_tied
    path = tmp_path / "m.json"
    path.write_text(text)
    loaded = VarnoltModel.load_model(str(path))
    for got, expected in zip(all_predictions(loaded, x), all_predictions(model, x)):
        np.testing.assert_array_equal(got, expected)
    assert saved(loaded, tmp_path, "again.json") == text
    # Without its trees and its fitted start (the category offsets) too the record is an
    # untrained model, as a fresh one is: it loads, and refuses to predict or save.
    doc = json.loads(text)
    doc["model"].update(binned=None, trees=[], dart_tree_weights=[], cat_offset_maps=[])
    path.write_text(json.dumps(doc, separators=(",", ":")))
    untrained = VarnoltModel.load_model(str(path))
    assert untrained.n_trees() == 0
    with pytest.raises(RuntimeError, match=re.escape("Model not trained yet. Call fit() first.")):
        untrained.predict(x)
    with pytest.raises(RuntimeError, match=re.escape(
            "Model not trained yet. Call fit() before save_model().")):
        untrained.save_model(str(tmp_path / "untrained.json"))


@pytest.mark.parametrize("field,index", [("cat_offset_maps", 1), ("cfe_tables", 0)])
def test_key_repeated_inside_a_map_takes_its_later_entry(field, index, width_tied, tmp_path):
    # An integer-keyed map reads a repeated key's later entry over the earlier one: another value
    # given first changes nothing, and the file saves without the repetition.
    text, model, x = width_tied
    path = tmp_path / "repeated.json"
    path.write_text(first_key_repeated(field, index)(text))
    loaded = VarnoltModel.load_model(str(path))
    for got, expected in zip(all_predictions(loaded, x), all_predictions(model, x)):
        np.testing.assert_array_equal(got, expected)
    assert saved(loaded, tmp_path, "again.json") == text


# --- interaction pairs and fitted starts tied at load ---------------------------------------------

@pytest.fixture(scope="module")
def with_pairs(tmp_path_factory):
    """The saved text of a regression fit with four numeric interaction columns, and its rows."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 4))
    y = x[:, 0] * x[:, 1] + x[:, 2] * x[:, 3] + 0.1 * rng.normal(size=600)
    model = VarnoltModel(max_depth=3, auto_interactions=True, seed=3)
    model.fit(x, y, 6)
    text = saved(model, tmp_path_factory.mktemp("with_pairs"))
    assert len(json.loads(text)["model"]["numeric_interaction_pairs"]) == 4, \
        "the fit should append four interaction columns"
    return text, model, x


def pairs_edit(change, reason):
    def edit(m):
        change(m["numeric_interaction_pairs"])
        return reason
    return edit


def zero_round_prior(tmp_path):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(300, 3))
    model = VarnoltModel(vertical_init=True, seed=0)
    model.fit(x, x[:, 0] * 3.0 + rng.normal(size=300), 0)
    doc = json.loads(saved(model, tmp_path, "prior.json"))
    assert doc["model"]["vertical_prior"]["effects"], "the prior should have an effect"
    return doc


PAIR_CAUSES = [
    # Each edit loaded before into a model that refused rows of its own width.
    ("pair_dropped", pairs_edit(lambda p: p.pop(0),
                                "numeric_interaction_pairs holds 3 pairs for the 4 edge lists of "
                                "numeric_interaction_edges")),
    ("pair_repeated", pairs_edit(lambda p: p.append(p[1]),
                                 "numeric_interaction_pairs holds 5 pairs for the 4 edge lists "
                                 "of numeric_interaction_edges")),
    ("pairs_emptied", pairs_edit(lambda p: p.clear(),
                                 "numeric_interaction_pairs holds 0 pairs for the 4 edge lists "
                                 "of numeric_interaction_edges")),
    # With its edges: the columns after it no longer sit where their edges say.
    ("middle_pair_dropped_with_its_edges",
     lambda m: (m["numeric_interaction_pairs"].pop(1), m["numeric_interaction_edges"].pop(1),
                "pair 0 of numeric_interaction_pairs appends feature 5, whose edges are not its "
                "own in numeric_interaction_edges")[-1]),
]


@pytest.mark.parametrize("edit", [c[1] for c in PAIR_CAUSES], ids=[c[0] for c in PAIR_CAUSES])
def test_interaction_pairs_off_their_columns_are_refused_at_load(edit, with_pairs, tmp_path):
    edited, reason = as_text(edit)(with_pairs[0])
    path = tmp_path / "edited.json"
    path.write_text(edited)
    with pytest.raises(RuntimeError) as info:
        VarnoltModel.load_model(str(path))
    assert str(info.value) == f"deserialize model '{path}': {reason}"
    # The file as saved loads and answers as the model did.
    path.write_text(with_pairs[0])
    np.testing.assert_array_equal(VarnoltModel.load_model(str(path)).predict(with_pairs[2]),
                                  with_pairs[1].predict(with_pairs[2]))


def test_a_fitted_start_without_its_bins_is_refused_at_load(tmp_path):
    # A fit of 0 rounds predicts its vertical prior; without the binned section the file loaded as
    # an untrained model and the prior was gone.
    doc = zero_round_prior(tmp_path)
    doc["model"]["binned"] = None
    path = tmp_path / "edited.json"
    path.write_text(json.dumps(doc, separators=(",", ":")))
    with pytest.raises(RuntimeError) as info:
        VarnoltModel.load_model(str(path))
    assert str(info.value) == (
        f"deserialize model '{path}': the model holds a fitted start (vertical prior, category "
        "offsets or class base scores) but no binned section")


def test_a_tuple_dropped_with_its_table_is_refused_where_a_prior_ties_the_width(tmp_path):
    # Tuples and tables still pair up, so the fold evidence alone cannot tell: the prior, one list
    # per raw column of the fit, can. Without a prior such a file still loads (nothing in it
    # gives the fit's width).
    rng = np.random.default_rng(0)
    n = 300
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 6, n), rng.integers(0, 4, n)])
    y = ((x[:, 0] + (x[:, 1] % 2) + (x[:, 2] == 1)) > 1).astype(np.float64)
    model = VarnoltModel(task="binary", max_depth=3, seed=1, cat_features=[False, True, True],
                         cat_fold_evidence=True, vertical_init=True)
    model.fit(x, y, 5)
    doc = json.loads(saved(model, tmp_path))
    assert len(doc["model"]["vertical_prior"]["effects"]) == 3 and len(doc["model"]["cfe_tuples"]) == 3
    doc["model"]["cfe_tuples"].pop(0)
    doc["model"]["cfe_tables"].pop(0)
    path = tmp_path / "edited.json"
    path.write_text(json.dumps(doc, separators=(",", ":")))
    with pytest.raises(RuntimeError) as info:
        VarnoltModel.load_model(str(path))
    assert str(info.value) == (f"deserialize model '{path}': the vertical prior holds 3 edge lists "
                               "and 3 effect lists for the 4 raw input columns")


def prior_data(n, seed=0):
    """Three numeric columns of far apart ranges (one with missing values and infinities) and a
    categorical one; the label follows every numeric column."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n), rng.uniform(100, 200, n), -np.exp(rng.normal(size=n)),
                         rng.integers(0, 5, n)]).astype(np.float64)
    y = x[:, 0] + 0.02 * (x[:, 1] - 150) + 0.5 * x[:, 2] + 0.3 * x[:, 3] + 0.3 * rng.normal(size=n)
    x[rng.random(n) < 0.05, 2] = np.nan
    x[:7, 2] = -np.inf
    x[7:9, 2] = np.inf
    return x, y


@pytest.fixture(scope="module")
def with_prior(tmp_path_factory):
    """The saved text of a regression fit with a vertical prior on every numeric column (the
    categorical one has none), and its rows."""
    x, y = prior_data(600)
    model = VarnoltModel(max_depth=3, vertical_init=True, seed=3,
                         cat_features=[False, False, False, True])
    model.fit(x, y, 4)
    text = saved(model, tmp_path_factory.mktemp("with_prior"))
    edges = json.loads(text)["model"]["vertical_prior"]["edges"]
    assert [len(e) > 1 for e in edges] == [True, True, True, False], edges
    return text, model, x


def prior_lists(edit):
    def change(m):
        prior = m["vertical_prior"]
        return edit(prior["edges"], prior["effects"])
    return change


def swapped(a, b):
    def edit(edges, effects):
        for lists in (edges, effects):
            lists[a], lists[b] = lists[b], lists[a]
    return edit


PRIOR = "the vertical prior"
PRIOR_CAUSES = [
    ("edge_list_dropped", prior_lists(lambda e, f: e.pop()),
     f"{PRIOR} holds 3 edge lists and 4 effect lists for the 4 raw input columns"),
    ("effect_list_dropped", prior_lists(lambda e, f: f.pop()),
     f"{PRIOR} holds 4 edge lists and 3 effect lists for the 4 raw input columns"),
    ("effect_list_shortened", prior_lists(lambda e, f: f[1].pop()),
     re.compile(rf"column 1 of {PRIOR} has (\d+) edges and \d+ effects; a column with E edges "
                r"holds E \+ 2 effects")),
    ("edges_reversed", prior_lists(lambda e, f: e[0].reverse()),
     f"the edges of column 0 of {PRIOR} do not ascend at edge 1"),
    ("edge_repeated", prior_lists(lambda e, f: e[0].__setitem__(2, e[0][1])),
     f"the edges of column 0 of {PRIOR} do not ascend at edge 2"),
    # 600 rows give a column at most 24 quantiles: 23 cuts, as column 0 holds.
    ("edge_added", prior_lists(lambda e, f: (e[0].insert(2, e[0][1]), f[0].insert(2, 0.0))),
     f"column 0 of {PRIOR} has 24 edges; a fit on 600 rows cuts a column at most 23 times"),
    ("edge_not_finite", prior_lists(lambda e, f: e[2].__setitem__(-1, "Infinity")),
     f"column 2 of {PRIOR} has edge inf; its edges are finite values"),
    ("categorical_column_with_a_function", prior_lists(lambda e, f: (
        e.__setitem__(3, e[0]), f.__setitem__(3, f[0]))),
     f"column 3 of {PRIOR} has edges, but the fit gives a categorical column no function"),
    ("function_less_column_with_an_effect", prior_lists(lambda e, f: f.__setitem__(3, [0.5])),
     f"column 3 of {PRIOR} has no edge but effects other than the single 0"),
    # Lists moved to another column: the values of a column of another range lie past its largest
    # value, or where its rows hold none of the quantiles a fit cuts at.
    ("columns_0_and_1_swapped", prior_lists(swapped(0, 1)),
     re.compile(rf"edge \d+ of column 0 of {PRIOR} is 1\d\d\.\d+, past the column's largest "
                r"training value 3\.\d+")),
    ("columns_0_and_2_swapped", prior_lists(swapped(0, 2)),
     re.compile(rf"edge 0 of column 0 of {PRIOR} is -\d\.\d+, which the column's training rows "
                r"place at no quantile a fit cuts at \(\d rows at or below it, 600 at or above "
                r"it\)")),
    ("column_0_copied_to_column_2", prior_lists(lambda e, f: (
        e.__setitem__(2, e[0]), f.__setitem__(2, f[0]))),
     re.compile(rf"edge 0 of column 2 of {PRIOR} is -\d\.\d+, which the column's training rows "
                r"place at no quantile a fit cuts at \(\d+ rows at or below it, \d+ at or above "
                r"it\)")),
]


@pytest.mark.parametrize("edit, reason", [c[1:] for c in PRIOR_CAUSES],
                         ids=[c[0] for c in PRIOR_CAUSES])
def test_prior_lists_no_fit_writes_are_refused_at_load(edit, reason, with_prior, tmp_path):
    # Each edit loaded before, and answered rows by other bins than the fit's.
    text, model, x = with_prior
    edited, _ = as_text(lambda m: edit(m))(text)
    path = tmp_path / "edited.json"
    path.write_text(edited)
    with pytest.raises(RuntimeError) as info:
        VarnoltModel.load_model(str(path))
    prefix = f"deserialize model '{path}': "
    message = str(info.value)
    assert message.startswith(prefix), message
    if isinstance(reason, str):
        assert message[len(prefix):] == reason
    else:
        assert reason.fullmatch(message[len(prefix):]), message
    path.write_text(text)
    np.testing.assert_array_equal(VarnoltModel.load_model(str(path)).predict(x), model.predict(x))


def prior_fit(options, task="regression", n=600, seed=0, binned=False, weights=False):
    x, y = prior_data(n, seed)
    if task == "binary":
        y = (y > np.median(y)).astype(np.float64)
    model = VarnoltModel(task=task, max_depth=3, vertical_init=True, seed=seed, **options)
    w = np.random.default_rng(seed).uniform(0, 2, n) if weights else None
    if binned:
        masks = {k: v for k, v in options.items() if k == "cat_features"}
        model.fit_binned(VarnoltDataset(x, y, **masks), 3, sample_weight=w)
    else:
        model.fit(x, y, 3, sample_weight=w)
    return model, x


# Every kind of fit that writes a vertical prior, the load check's rules for its lists among them
# (quantile positions, edges against the binned column's codes), on sizes from the smallest a
# prior forms on up.
@pytest.mark.parametrize("task, options, n, binned, weights", [
    ("regression", {}, 600, False, False),
    ("binary", {}, 600, False, True),
    ("regression", {}, 9, False, False),
    ("binary", {}, 20, False, False),
    ("regression", {}, 5000, True, False),
    ("binary", dict(cat_features=[False, False, False, True]), 600, True, True),
    # A mask shorter than the columns: the prior fits the categorical column too.
    ("regression", dict(cat_features=[False, False, False]), 300, False, False),
    ("regression", dict(cat_features=[False, True]), 300, False, False),
    ("regression", dict(monotone_constraints=[1, 0, -1, 0]), 600, False, False),
    ("regression", dict(supervised_bins=True), 600, False, False),
    ("regression", dict(num_bins=8), 600, False, False),
    ("binary", dict(self_score_splits=True), 600, False, False),
    ("regression", dict(jit_ltso_enabled=True), 600, False, False),
    ("regression", dict(auto_interactions=True), 600, False, False),
    ("binary", dict(cat_features=[False, False, False, True], cat_fold_evidence=True), 600, False,
     False),
    ("binary", dict(class_weights=[1.0, 3.0]), 600, False, False),
], ids=["regression", "binary_weighted", "regression_9_rows", "binary_20_rows", "fit_binned_5000",
        "fit_binned_declared_weighted", "short_mask", "shorter_mask_declared", "monotone",
        "supervised_bins", "8_bins", "score_column", "derived", "interactions", "fold_evidence",
        "class_weights"])
def test_every_fit_with_a_prior_loads_and_predicts_as_saved(task, options, n, binned, weights,
                                                            tmp_path):
    model, x = prior_fit(options, task, n, binned=binned, weights=weights)
    doc = json.loads(saved(model, tmp_path))
    assert doc["model"]["vertical_prior"]["effects"], "the fit should keep a prior"
    loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


def lowered_width(options, blank_last=False):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 4))
    y = x[:, 0] - x[:, 3] + 0.1 * rng.normal(size=300)
    if blank_last:
        # A last column no tree can split: every value missing.
        y = x[:, 0] - x[:, 2] + 0.1 * rng.normal(size=300)
        x[:, 3] = np.nan
    model = VarnoltModel(max_depth=3, seed=1, **options)
    model.fit(x, y, 4)
    return model, x


SCORE_COLUMN = ("n_features 3 leaves feature 3 of the binned matrix to the score column of "
                "self_score_splits, but ")


# (fit options, the last column blank, n_features lowered, self_score_splits set in the file,
# the refusal or None): a fit of the self-scoring splits appends its score column after recording
# n_features; the flag's word alone does not make the matrix's last column one.
@pytest.mark.parametrize("options, blank_last, lower, flag, reason", [
    ({}, False, 1, False, "n_features 3 is not the binned matrix's 4 features"),
    # The loop appends its score column after recording the width.
    (dict(self_score_splits=True), False, 1, True,
     "n_features 3 and the score column of self_score_splits make 4 features, not the binned "
     "matrix's 5"),
    # A plain fit's file with the flag set: its last raw column is no score column. The trees
    # read it, or it holds values no margin has.
    ({}, False, 1, True, SCORE_COLUMN + "tree 0 reads it as a feature: node 1 splits on it"),
    ({}, True, 1, True, SCORE_COLUMN + "it holds missing values, where margins are finite"),
    # The files themselves, flag and all.
    (dict(self_score_splits=True), False, 0, True, None),
    (dict(self_score_splits=True), True, 0, True, None),
    ({}, True, 0, False, None),
], ids=["plain", "score_column", "plain_flagged", "plain_flagged_blank_column", "self_scoring",
        "self_scoring_blank_column", "plain_blank_column"])
def test_a_lowered_feature_count_is_refused_at_load(options, blank_last, lower, flag, reason,
                                                    tmp_path):
    # The file loaded and answered rows one column short, the last column read as missing.
    model, x = lowered_width(options, blank_last)
    doc = json.loads(saved(model, tmp_path))
    assert doc["model"]["n_features"] == 4
    doc["model"]["n_features"] -= lower
    doc["model"]["self_score_splits"] = flag
    path = tmp_path / "edited.json"
    path.write_text(json.dumps(doc, separators=(",", ":")))
    if reason is None:
        loaded = VarnoltModel.load_model(str(path))
        np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
        return
    with pytest.raises(RuntimeError) as info:
        VarnoltModel.load_model(str(path))
    assert str(info.value) == f"deserialize model '{path}': {reason}"
    loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


# Fits that keep the self-scoring splits active (numeric columns, depth-wise trees), with and
# without them: every file loads, its score column with it, and predicts as the fit.
SELF_SCORING_OPTIONS = [
    {}, dict(n_trees_per_round=2), dict(honest=True), dict(use_bootstrap=True, subsample_rate=0.7),
    dict(goss_top_rate=0.2, goss_other_rate=0.1), dict(supervised_bins=True),
    dict(leaf_quadratic=True), dict(extra_trees=True), dict(max_depth=5), dict(label_smooth=0.1),
    dict(stein_leaves=True), dict(leaf_eb=True, leaf_eb_min_trees=2), dict(fold_ordered=2),
    dict(corrective_block_refit=True), dict(soft_leaf_bandwidth=0.5),
    dict(monotone_constraints=[1, 0, 0, -1]), dict(early_stopping_rounds=2), dict(num_bins=8),
]


@pytest.mark.parametrize("task", ["regression", "binary", "rank"])
@pytest.mark.parametrize("options", SELF_SCORING_OPTIONS,
                         ids=[",".join(o) or "plain" for o in SELF_SCORING_OPTIONS])
def test_every_fit_with_or_without_self_scoring_loads(task, options, tmp_path):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(300, 4))
    x[rng.random(300) < 0.05, 1] = np.nan
    f = x[:, 0] - x[:, 3] + np.sin(np.nan_to_num(x[:, 1]))
    y = {"regression": f + 0.2 * rng.normal(size=300),
         "binary": (f + 0.3 * rng.normal(size=300) > 0).astype(np.float64),
         "rank": np.digitize(f, [-1.0, 0.0, 1.0]) / 3.0}[task]
    eval_x = rng.normal(size=(100, 4))
    eval_y = {"regression": eval_x[:, 0], "binary": 1.0 * (eval_x[:, 0] > 0),
              "rank": np.digitize(eval_x[:, 0], [-1.0, 0.0, 1.0]) / 3.0}[task]
    init = 0.1 * rng.normal(size=300)
    for self_score, binned in [(True, False), (True, True), (False, False), (False, True)]:
        model = VarnoltModel(task=task, seed=1, self_score_splits=self_score,
                             **dict(dict(max_depth=3), **options))
        if binned:
            dataset = VarnoltDataset(x, y, num_bins=options.get("num_bins", 256), eval_x=eval_x,
                                     eval_y=eval_y)
            model.fit_binned(dataset, 6, init_score=init)
        else:
            model.fit(x, y, 6, eval_x=eval_x, eval_y=eval_y)
        doc = json.loads(saved(model, tmp_path))
        assert doc["model"]["binned"]["n_features"] == 4 + self_score
        loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
        np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
