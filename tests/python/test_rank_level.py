"""The level of a ranking's margins: the pairwise loss cannot see a shift common to every margin.
Every "rank" tree keeps the mean of its training outputs at 0, whichever path made or refitted it,
so the training margins stay at the start score on average, and a level does not wander off round
after round (it once went from 0.45 to 5.8 over 300 rounds while the AUC stayed, and early
stopping cut the run after some 15 trees)."""

import numpy as np
import pytest

from margin_sweep import history_loss
from varnolt import VarnoltModel


def ranked_data(seed=0, n=2500):
    """n training and n evaluation rows with 20% positives and categorical column 8."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((2 * n, 9))
    x[:, 8] = rng.integers(0, 10, 2 * n)
    f = x[:, 0] + 0.7 * x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.3 * (x[:, 8] % 3)
    f = f + 0.8 * rng.standard_normal(2 * n)
    y = (f > np.quantile(f, 0.8)).astype(np.float64)
    return x[:n], y[:n], x[n:], y[n:]


def auc(margin, y):
    ranks = np.empty(len(y))
    ranks[np.argsort(margin, kind="stable")] = np.arange(1, len(y) + 1)
    pos = y > 0.5
    n_pos = pos.sum()
    return (ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * (len(y) - n_pos))


def fit(options, rounds=60, weights=None, **kw):
    x, y, ex, ey = ranked_data()
    model = VarnoltModel(task="rank", max_depth=4, learning_rate=0.1, seed=7,
                         cat_features=[False] * 8 + [True], **options, **kw)
    sample_weight = None
    if weights == "zeros":
        sample_weight = np.random.default_rng(1).uniform(0.2, 2.0, len(y))
        sample_weight[::5] = 0.0
    model.fit(x, y, rounds, eval_x=ex, eval_y=ey, sample_weight=sample_weight)
    return model, (x, y, ex, ey)


# Every path that makes a tree or refits one between rounds: the growers, several trees a round,
# sample weights, fold copies, lookup tables and leaf models, the backfit, the leaf correction,
# tree dropout, the leaf-splitting pass and the refinement after the loop.
PATHS = [
    pytest.param({}, None, id="depthwise"),
    pytest.param({"grow_policy": "leafwise", "max_leaves": 12}, None, id="leafwise"),
    pytest.param({"grow_policy": "oblivious", "cat_lookup_smooth": 2.0}, None,
                 id="oblivious-lookups"),
    pytest.param({"honest": True}, "zeros", id="honest-weights"),
    pytest.param({"n_trees_per_round": 3}, "zeros", id="three-a-round-weights"),
    pytest.param({"fold_ordered": 2, "cat_lookup_smooth": 2.0}, None, id="fold-copies"),
    pytest.param({"adaptive_leaf_experts": True}, None, id="leaf-experts"),
    pytest.param({"refine_every": 5, "dart_rate": 0.1}, None, id="backfit-dropout"),
    pytest.param({"leaf_correction": 1}, "zeros", id="leaf-correction"),
    # The correction's refit is capped before it is centred: the cap's cut would shift it.
    pytest.param({"leaf_correction": 2, "max_delta_step": 0.7}, None,
                 id="leaf-correction-capped"),
    pytest.param({"leaf_correction": 1, "max_delta_step": 0.7, "split_criterion": "rank"},
                 "zeros", id="leaf-correction-capped-rank-criterion"),
    pytest.param({"n_leaf_splits": 1}, None, id="leaf-splits"),
    pytest.param({"n_refine": 1, "cat_lookup_smooth": 2.0}, None, id="refine-lookups"),
    # The order hold moves a refitted tree's values after its refit: its level with them.
    pytest.param({"n_refine": 2, "cat_lookup_smooth": 2.0,
                  "monotone_constraints": [1, -1] + [0] * 7}, None, id="refine-lookups-monotone"),
    pytest.param({"n_refine": 2, "adaptive_leaf_experts": True,
                  "monotone_constraints": [1] + [0] * 8}, "zeros",
                 id="refine-experts-monotone-weights"),
]


@pytest.mark.parametrize("options,weights", PATHS)
def test_rank_trees_keep_the_training_margins_level(options, weights):
    model, (x, y, ex, ey) = fit(options, weights=weights)
    assert abs(float(np.mean(model.predict(x)))) < 1e-9
    # Tree by tree: each one's outputs over the training rows average 0.
    t = model.n_trees()
    steps = np.diff(np.asarray(model.predict_checkpoints(x, list(range(t + 1)))).reshape(t + 1, -1),
                    axis=0)
    assert np.max(np.abs(steps.mean(axis=1))) < 1e-12
    history = model.val_loss_history()
    if not (options.get("n_leaf_splits") or options.get("n_refine")):
        # the passes after the loop come after the history
        assert history[-1] == pytest.approx(history_loss("rank", model.predict(ex), ey),
                                            rel=1e-9, abs=0.0)


# Judged by the AUC: the default log-loss of a ranking's margins also judges their spread, which
# the pairs leave to grow as they are ordered (it is lowest near tree 20 here while the AUC rises
# to tree 300, 0.877 -> 0.911).
def test_rank_history_does_not_climb_and_early_stopping_keeps_the_ranking():
    full, (_, _, ex, ey) = fit({"eval_metric": "auc"}, rounds=300)
    history = full.val_loss_history()
    assert history[-1] <= 1.01 * min(history)
    stopped, _ = fit({"early_stopping_rounds": 10, "eval_metric": "auc"}, rounds=300)
    # The level's climb cut this run at 19 trees, 0.015 below the full run's AUC.
    assert stopped.n_trees() >= 30
    assert auc(np.asarray(stopped.predict(ex)), ey) >= auc(np.asarray(full.predict(ex)), ey) - 0.01


def settling_data(n=300):
    """n training and n evaluation rows, 20% positives, little noise: the rank fit orders its
    pairs within a dozen trees, and after that every tree is a single leaf."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2 * n, 5))
    f = x[:, 0] + 0.7 * x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.3 * rng.standard_normal(2 * n)
    y = (f > np.quantile(f, 0.8)).astype(np.float64)
    return x[:n], y[:n], x[n:], y[n:]


# A settled fit's trees each give every row one value, which moves no pair: once that value carried
# the rounding of its centring (about 1e-17), the evaluation log-loss moved by some 1e-14 a round,
# and every move downwards started the patience anew, so these runs went on to the round cap.
@pytest.mark.parametrize("options", [
    pytest.param({}, id="depthwise"),
    pytest.param({"grow_policy": "leafwise", "max_leaves": 12}, id="leafwise"),
    pytest.param({"n_trees_per_round": 2}, id="two-a-round"),
    pytest.param({"leaf_correction": 1}, id="leaf-correction"),
    pytest.param({"leaf_eb": True}, id="leaf-eb"),
])
def test_a_settled_rank_fit_stops_early_on_the_default_loss(options):
    x, y, ex, ey = settling_data()
    full = VarnoltModel(task="rank", seed=1, **options)
    full.fit(x, y, 80)
    leaves = [t[0] for t in full.tree_info()]
    settled = next(i for i, count in enumerate(leaves) if count == 1)
    assert 5 <= settled <= 30 and all(count == 1 for count in leaves[settled:])
    # The single-leaf trees add exactly nothing, on training and evaluation rows alike.
    for rows in (x, ex):
        f = np.asarray(full.predict_checkpoints(rows, [settled, 80])).reshape(2, -1)
        assert np.array_equal(f[0], f[1])
    stopped = VarnoltModel(task="rank", seed=1, early_stopping_rounds=20, **options)
    stopped.fit(x, y, 400, eval_x=ex, eval_y=ey)
    per_round = options.get("n_trees_per_round", 1)
    assert len(stopped.val_loss_history()) <= settled // per_round + 20
    assert stopped.n_trees() <= settled
    assert np.array_equal(stopped.predict(ex), full.predict_truncated(ex, stopped.n_trees()))
