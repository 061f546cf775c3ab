"""Models with hand-built trees, for tests of routing and counting: a small trained model is saved,
its trees and bins are replaced in the file, and the file is loaded back."""

import json

import numpy as np

from varnolt import VarnoltModel

LEAF = 0xFFFFFFFF
MARGIN = 0xFFFFFFFE


def node_arrays(nodes):
    """A tree record from a list of node dicts (keys: feature, bin, left, right, mgl, value,
    cat, mask, oblique, ob_features, ob_weights, threshold, lookup, pair2, map_a, map_b, cell_mask,
    k)."""
    n = len(nodes)
    leaf = LEAF
    tree = {
        "split_features": [nd.get("feature", leaf) for nd in nodes],
        "split_bins": [nd.get("bin", 0) for nd in nodes],
        "values": [nd.get("value", 0.0) for nd in nodes],
        "left_children": [nd.get("left", 0) for nd in nodes],
        "right_children": [nd.get("right", 0) for nd in nodes],
        "missing_goes_left": [nd.get("mgl", True) for nd in nodes],
        "is_oblique_split": [nd.get("oblique", False) for nd in nodes],
        "is_cat_split": [nd.get("cat", False) for nd in nodes],
        "cat_left_masks": [nd.get("mask", []) for nd in nodes],
        "oblique_features": sum((nd.get("ob_features", [leaf, leaf]) for nd in nodes), []),
        "oblique_weights": sum((nd.get("ob_weights", [0.0, 0.0]) for nd in nodes), []),
        "oblique_thresholds": [nd.get("threshold", 0.0) for nd in nodes],
        "cat_lookups": [nd.get("lookup") for nd in nodes],
        "ramp_slopes": [], "ramp_features": [], "ramp_k": 1, "leaf_pair_slopes": [],
        "leaf_pair_features": [], "quad_slopes": [], "quad_pairs": [], "quad_n_interactions": 0,
        "node_h_sum": [1.0] * n, "node_count": [1] * n,
        "cat_pair_feat2": [nd.get("pair2", leaf) for nd in nodes],
        "cat_pair_bucket_map_a": [nd.get("map_a", []) for nd in nodes],
        "cat_pair_bucket_map_b": [nd.get("map_b", []) for nd in nodes],
        "cat_pair_cell_mask": [nd.get("cell_mask", 0) for nd in nodes],
        "cat_pair_k_buckets": [nd.get("k", 0) for nd in nodes],
    }
    return tree


def stump(**split):
    """Root split with leaves 1 (left, value -1) and 2 (right, value +1)."""
    root = dict(left=1, right=2, **split)
    return node_arrays([root, {"value": -1.0}, {"value": 1.0}])


def hand_built_model(tmp_path, trees, unseen_sides=False, **fields):
    """A trained model whose trees are replaced: raw columns 0 (numeric, edges 0 1 2 3), 1 (numeric,
    edges 0 10 20) and 2 (categorical, levels 1 2 5), and derived feature 3 = x0 - x1 (edges -1 0
    1). Learning rate 1, base score 0, no prior; `fields` overwrite further fields of the record.
    Without `unseen_sides` the matrix codes an unseen category as missing, as in a file written
    before unseen categories had a code and a side of their own (trees that record sides carry
    `unseen_goes_left`)."""
    rng = np.random.default_rng(0)
    x = np.column_stack([rng.integers(0, 4, 200), rng.integers(0, 3, 200) * 10.0,
                         rng.choice([1.0, 2.0, 5.0], 200), rng.integers(-1, 2, 200)])
    base = VarnoltModel(cat_features=[False, False, True, False], max_depth=1)
    base.fit(x.astype(np.float64), x[:, 0], 1)
    path = tmp_path / "base.json"
    base.save_model(str(path))
    doc = json.loads(path.read_text())
    model = doc["model"]
    binned = model["binned"]
    binned["bin_edges"] = [[0.0, 1.0, 2.0, 3.0], [0.0, 10.0, 20.0], [1.0, 2.0, 5.0],
                           [-1.0, 0.0, 1.0]]
    binned["virtual_first_id"] = 3
    binned["virtual_defs"] = [{"Diff": {"i": 0, "j": 1}}]
    binned["n_raw_features"] = 3
    binned["codes_unseen_levels"] = unseen_sides
    model.update(trees=trees, dart_tree_weights=[], learning_rate=1.0, base_score=0.0,
                 vertical_prior={"mean": 0.0, "edges": [], "effects": []})
    model.update(fields)
    path.write_text(json.dumps(doc))
    return VarnoltModel.load_model(str(path))
