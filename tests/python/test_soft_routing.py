"""Soft routing splits a row at a numeric split by the logistic of (edge - value) / (the feature's
mean bin width x the bandwidth): half of each child for a row on the edge at every bandwidth, the
hard walk's side for rows off the edge once the bandwidth is small. Leaves refitted for soft
routing (`soft_leaf_bandwidth`) are fitted to that boundary, so files written before keep
answering as they did; the path sweeps leave out the rows near a split's edge."""

import pathlib

import numpy as np
import pytest

from hand_built_trees import hand_built_model, node_arrays
from margin_sweep import near_split_edges
from saved_models import older_files, stored
from varnolt import VarnoltModel

FIXTURE = pathlib.Path(__file__).with_name("fixtures") / "soft_leaves_old_file.json"


@pytest.fixture(scope="module")
def stump():
    """One tree, one split: x evenly over [0, 1], y = 1 above 0.5, 16 bins, learning rate 1,
    no L2."""
    x = ((np.arange(2000) + 0.5) / 2000)[:, None]
    m = VarnoltModel(task="regression", max_depth=1, learning_rate=1.0, lambda_reg=0.0,
                     num_bins=16, seed=1)
    m.fit(x, (x[:, 0] > 0.5).astype(float), 1)
    return m


def stump_geometry(m, tmp_path):
    """The split's edge and the feature's soft scale (its mean bin width)."""
    record, _ = stored(m, tmp_path)
    edges = record["binned"]["bin_edges"][0]
    edge = edges[record["trees"][0]["split_bins"][0]]
    return edge, (edges[-1] - edges[0]) / len(edges)


# (row value, bandwidth); "edge" is the split's edge itself, "edge-"/"edge+" one millionth off it.
STUMP_CASES = [(0.49, 0.2), (0.50, 0.2), (0.51, 0.2), (0.53, 0.2), (0.55, 0.2), (0.45, 1.0),
               ("edge", 0.2), ("edge", 1e-9), ("edge-", 1e-9), ("edge+", 1e-9)]


@pytest.mark.parametrize("value, bandwidth", STUMP_CASES, ids=str)
def test_stump_shares_by_the_distance_to_the_edge(stump, tmp_path, value, bandwidth):
    edge, scale = stump_geometry(stump, tmp_path)
    assert 0.49 < edge < 0.51
    stump.set_soft_predict_bandwidth(0.0)
    low, high = stump.predict(np.array([[0.0], [1.0]]))
    assert high - low > 0.9
    v = {"edge": edge, "edge-": edge - 1e-6, "edge+": edge + 1e-6}.get(value, value)
    left = 0.5 * (1.0 + np.tanh(0.5 * (edge - v) / (scale * bandwidth)))  # the logistic
    stump.set_soft_predict_bandwidth(bandwidth)
    got = stump.predict(np.array([[v]]))[0]
    stump.set_soft_predict_bandwidth(0.0)
    assert got == pytest.approx(left * low + (1.0 - left) * high, rel=1e-12, abs=1e-12)


def test_older_soft_leaf_files_predict_as_before(tmp_path):
    """Files written before by fits with `soft_leaf_bandwidth` 0.5 (regression at the default bins
    and at 16, binary), with that build's answers: soft routing at the stored bandwidth and at 0.2
    set after the load, and hard routing. Rows include whole numbers (on edges) and NaN."""
    rows, models = older_files(FIXTURE, tmp_path)
    for name, m, saved_answers in models:
        answers = {"soft": m.predict(rows)}
        m.set_soft_predict_bandwidth(0.2)
        answers["soft_0.2"] = m.predict(rows)
        m.set_soft_predict_bandwidth(0.0)
        answers["hard"] = m.predict(rows)
        for kind, values in answers.items():
            assert [float(v).hex() for v in values] == saved_answers[kind], f"{name}: {kind}"


# The rows near a split's edge, which the path sweeps leave out of the soft check: a raw split on
# column 0 at edge 1.0 (mean bin width 3 / 4) under a split on the derived column x0 - x1 at edge
# 0.0 (mean bin width 2 / 3), at bandwidth 1e-6 and 40 widths. (x0, x1, near)
BW = 1e-6
RAW_W, DERIVED_W = 0.75 * BW, (2.0 / 3.0) * BW
NEAR_CASES = [
    ((1.0, 0.0), True),                   # on the raw edge
    ((1.0 - 30 * RAW_W, 0.0), True),
    ((1.0 + 30 * RAW_W, 0.0), True),
    ((1.0 + 50 * RAW_W, 0.0), False),
    ((1.0 - 50 * RAW_W, 0.0), False),
    ((2.5, 2.5), True),                   # the derived value sits on its edge
    ((2.5, 2.5 - 30 * DERIVED_W), True),
    ((2.5, 2.5 - 50 * DERIVED_W), False),
    ((float("nan"), 0.0), False),         # routed hard by the missing rule
]


def test_rows_near_split_edges_are_those_soft_routing_blends(tmp_path):
    tree = node_arrays([
        {"feature": 0, "bin": 1, "left": 1, "right": 2},
        {"value": -1.0},
        {"feature": 3, "bin": 1, "left": 3, "right": 4},
        {"value": 2.0},
        {"value": 5.0}])
    m = hand_built_model(tmp_path, [tree])
    rows = np.array([[x0, x1, 1.0] for (x0, x1), _ in NEAR_CASES])
    expected = np.array([near for _, near in NEAR_CASES])
    np.testing.assert_array_equal(near_split_edges(m, rows, BW), expected)
    # A row the mask leaves in gets predict's answer from soft routing; a row on an edge gets
    # half of each child (row 0 the left leaf and, past the derived edge, the right one; row 5
    # both leaves under the derived split).
    hard = np.asarray(m.predict(rows))
    m.set_soft_predict_bandwidth(BW)
    soft = np.asarray(m.predict(rows))
    np.testing.assert_allclose(soft[~expected], hard[~expected], rtol=0, atol=1e-12)
    assert soft[[0, 5]].tolist() == [0.5 * -1.0 + 0.5 * 5.0, 0.5 * 2.0 + 0.5 * 5.0]
