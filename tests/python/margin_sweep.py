"""Fits of option mixes checked against their own predictions.

Every path that moves a row's margin by a tree (the plain update, leave-one-out, fold copies, the
driver of several trees a round, the evaluation rows, backfits, dropout put-backs) must move it as
far as the stored model does. A mix is fitted with an evaluation set (and, when it draws them,
sample weights) and checked these ways:

- history: the last entry of the evaluation history is the loss of `predict` on the evaluation
  rows (1e-9 relative); with early stopping it is the best entry, the one the cut keeps. A mix
  with a pass after the loop that an option turns off (see `SWITCHABLE`) is held through its
  twin without those passes (and without what the loop leaves off beside them,
  `LOOP_OFF_BESIDE`): the twin's history must be the mix's to the bit, and the twin's `predict`
  must give it. Prediction with soft routing is turned off for the check. Mixes whose pass
  cannot be turned off (`EXEMPT`) are exempt.
- bits: where the history check applies, the entry equals the loss of `predict` to the bit, the
  loss taken exactly as the loop takes it (row order, one logarithm per row): the evaluation
  margins are the model's own, not a near copy of them.
- runaway: the training loss of `predict` at the end is below the loss of the first round's
  trees, and below that of the start scores alone; a loop whose margins leave out part of the
  model refits the same effect round after round and ends above where it started, and a tree
  that steps far past its rows from a start far from them can leave the fit above its start.
- refit (mixes with `n_leaf_splits` or `n_refine`): the training loss of `predict` is taken
  before and after each refitting pass, as the fits of the same mix with the pass counts set to 0
  one after the other (the leaf splits run before the refinement), the other switchable passes
  off in all of them; no pass may raise it. The bandwidth search of `soft_leaf_bandwidth` is one
  of those: it refits every leaf value from 0 for soft routing and is kept on the evaluation
  loss, trading training loss for it, so where it runs after a refitting pass the rise is its own.
- held_out: the held-out loss of `predict` is at most 1.5 times that of the same fit without the
  mix's exotic options (the grower, early stopping, the weights and the constraints stay), and at
  most MISSING_RATIO times that of the same mix fitted on the same data without missing values
  (the evaluation rows of both without their missing cells: the check weighs what the fit lost,
  not what the rows' holes hide from prediction).
- path_truncated, path_checkpoints, path_mask, path_pruned, path_soft: `predict_truncated` at
  the full tree count, `predict_checkpoints` at its last checkpoint the full tree count (and at
  the others `predict_truncated` there; not "multiclass", which it refuses),
  `predict_with_tree_mask` with every tree on, `predict_pruned` at tau 0 and soft routing at
  bandwidth 1e-6 give every evaluation row `predict`'s margin (1e-9, relative above 1). Soft
  routing leaves out the rows within 40 soft widths of a numeric split's edge: there it gives
  both children a share at any bandwidth (a row on the edge half of each). The evaluation rows
  carry categorical levels no training row has and, with `cat_nan`, missing categorical values;
  the failure says which kinds of rows disagree. The mask and the pruning take no start score:
  for a mix with a start of its own they are held to `predict` from the model's own start too.
- label_units ("regression" only, where labels have units; mixes without an option of
  ABSOLUTE_UNITS): the same mix with its labels times 2^-7 and 2^7 gives the same leaf of every
  tree for every training row and `predict` (the hard walk) on the evaluation rows times the
  factor (1e-9 relative to the largest prediction).
- monotone (mixes with `monotone_constraints` only): every output (each class margin for
  multiclass) moves the constraint's way along each constrained feature, swept over a grid from
  many evaluation rows (tolerance 1e-9). The same sweep holds `predict_truncated` at the full
  tree count (monotone_truncated) and prediction with soft routing at two bandwidths set after
  the fit (monotone_soft).
- cap (mixes with `max_delta_step`): no stored node value of any tree (split nodes included: the
  pruned and soft walks read them) lies past the cap: "multiclass" within the cap / k of k trees
  a class and round, "rank" within the cap of one shift per tree (its values span at most twice
  the cap). A lookup leaf's cells and default and a leaf's terms are not capped, unless the mix
  has monotone constraints: then every tree's cells and default are held within it too (a
  "multiclass" pair round's tree, which reads no constrained feature and is never held, aside);
  terms never. The passes after the loop refit values without the cap: a mix with one that an
  option turns off is held through its twin without them, as the history check is; backfits
  (`refine_every`), which refit every tree inside the loop, exempt the mix.

A mix may start far from its labels (`start`): an `init_score` on every training and evaluation
row, for "regression" the labels' mean plus `start` times their standard deviation, for "binary"
and "poisson" the base margin (the log-odds of the labels' mean, the log of their mean) plus
`start`. Every fit of the mix (its twins included) takes it as `init_score` and
`eval_init_score`, and every prediction a check reads takes it as `init_score`.

Losses on the training rows take the sample weights as the fit does (the softmax loop of
"multiclass" takes none).

tests/python/test_margin_sweep.py runs small tables of mixes; bench/margin_sweep.py runs many
random mixes from a seed and counts the failures by option. The training rows' own margins are out
of Python's reach: tests/cpp/loop/margin_sweep_test.cpp compares them with prediction.
"""

import collections
import json
import math
import pathlib
import tempfile
from dataclasses import dataclass, field

import numpy as np

from hand_built_trees import LEAF, MARGIN, node_arrays
from monotone_sweep import worst_violation
from varnolt import VarnoltModel

TASKS = ("regression", "binary", "multiclass", "poisson", "rank")
N_CLASSES = 3
# Columns: three numeric (one with missing values), two categorical of 12 and 8 levels.
N_NUMERIC = 3
CAT_MASK = [False] * N_NUMERIC + [True, True]
CAT_LEVELS = (12, 8)
# The checks of the loop's margins, those of the prediction paths, and those of the constraints.
LOOP_CHECKS = ("history", "bits", "runaway", "refit", "held_out")
PATH_CHECKS = ("path_truncated", "path_checkpoints", "path_mask", "path_pruned", "path_soft")
MONOTONE_CHECKS = ("monotone", "monotone_truncated", "monotone_soft")
UNIT_CHECKS = ("label_units",)
CAP_CHECKS = ("cap",)
CHECKS = LOOP_CHECKS + PATH_CHECKS + MONOTONE_CHECKS + UNIT_CHECKS + CAP_CHECKS
# The cap check: how far past the cap a stored value may lie (relative to it), the rounding of a
# round's 1/k and of the order hold's room.
CAP_TOL = 1e-9
# The passes after the loop that refit tree values without the cap (the cap check holds a mix's
# twin without them), and the option whose backfits refit every tree inside the loop (a mix with
# it is exempt).
UNCAPPED_PASSES = ("n_refine", "n_leaf_splits", "soft_leaf_bandwidth", "corrective_block_refit")
UNCAPPED_LOOP = ("refine_every",)
# The tasks a mix may start far from its labels in (see `start_margin`).
START_TASKS = ("regression", "binary", "poisson")
# The monotone sweeps: the step against a constraint tolerated, and how many evaluation rows the
# constrained features are swept from.
MONOTONE_TOL = 1e-9
SWEEP_BASE_ROWS = 30
# The soft routing bandwidths the sweeps are taken at after the fit (in units of the mean bin width).
SOFT_BANDWIDTHS = (0.2, 1.0)
# The prediction paths: how far a row's margin may stray from `predict`'s (relative above 1), and
# the bandwidth at which soft routing must give the hard walk's value.
PATH_TOL = 1e-9
PATH_SOFT_BANDWIDTH = 1e-6
# Soft routing gives a row this many soft widths (a feature's mean bin width x the bandwidth) from
# a numeric split's edge a share of e^-40 of the far child, below PATH_TOL; a row nearer gets
# more, one on the edge half. The soft path check leaves such rows out.
SOFT_EDGE_WIDTHS = 40.0
# The held-out loss may be this many times that of the same fit without the exotic options.
HELD_OUT_RATIO = 1.5
# ... and this many times that of the same mix fitted on the same rows without missing values: over
# 1,000 random mixes of bench/margin_sweep.py (seed 2, 500 training rows) the ratio has median
# 1.003, 99th percentile 1.20 and maximum 1.35 (regression, eight techniques at once); a penalty in
# label units that stopped the trees of small labels put 41 of the same mixes above 1.4, up to 6.4.
MISSING_RATIO = 1.4
# The label-units check: labels times these powers of two (exact in floating point) must give the
# trees of the mix's own labels, and predictions scaled (PATH_TOL). Options whose strengths are in
# the labels' own units by design (docs/regularisation.md) exempt a mix; every other strength acts
# in the loss's.
LABEL_SCALES = (2.0 ** -7, 2.0 ** 7)
ABSOLUTE_UNITS = ("gamma", "l1_reg", "max_delta_step", "grad_clip", "huber_delta",
                  "newton_decrement_cap")
# Options a mix keeps in its plain twin for the held-out check: the grower, the early stop.
PLAIN_OPTIONS = ("grow_policy", "max_leaves", "honest", "multi_output_tree",
                 "multiclass_pair_sequence", "early_stopping_rounds")

# Options whose held-out flags were read and explained, with the reason; a table of mixes that
# must hold leaves the held-out check out for them (the random sweep still counts them).
HELD_OUT_EXPLAINED = {
    "self_score_splits": "the score column feeds each training row's fitted margin back as a "
                         "feature; on training rows it carries the row's own label, so splits "
                         "on it fit noise",
    "dart_rate": "each new tree takes the dropped trees' weight sum / (k + 1): the weights shrink "
                 "geometrically and a regression's training loss stalls far above the plain fit",
    "n_leaf_splits": "the leaf-splitting pass fits 500 rows closely (every task alike)",
    "jit_catpair_enabled": "the category effects are additive: splits on cells of the two "
                           "categorical columns (12 x 8, about 5 training rows a cell) fit their "
                           "noise (regression on such data: held-out 1.49x, training 0.59x the "
                           "plain fit's at 500 rows; with pair effects at 5,000 rows 0.68x)",
    "auto_cat_interactions": "the pair column of the two categorical columns (96 cells over 500 "
                             "rows) fits the cells' noise (multiclass on such data: held-out "
                             "2.33x, training 0.35x the plain fit's at 500 rows; with pair "
                             "effects at 5,000 rows 0.92x)",
    "max_delta_step": "a leaf's Newton value capped at 0.5 slows a regression whose leaves want "
                      "steps near 1 (the flagged fits end 1.8x to 3.3x the plain fit's training "
                      "loss): an under-fit",
    "newton_decrement_cap": "a node's value capped at 0.5 / sqrt(lambda + its hessian sum) moves "
                            "a leaf of n rows by about 0.5 / sqrt(n) a tree (regression, 500 "
                            "rows, 30 rounds: training loss 2.78 against 0.23): an under-fit",
    "leaf_eb": "the empirical-Bayes factor shrinks each tree by the spread of the trees before "
               "it (regression, 500 rows, 30 rounds: training loss 0.51 against 0.23; multiclass "
               "at 120 rounds held-out 0.705 against 0.734): an under-fit at 30 to 60 rounds",
}


def held_out_explained(options):
    """The options of HELD_OUT_EXPLAINED that `options` sets."""
    return [name for name in HELD_OUT_EXPLAINED if options.get(name)]


# Options whose pass after the loop changes the model the history scored, with the reason.
AFTER_LOOP = {
    "n_refine": "the refinement passes refit every tree after the loop",
    "n_leaf_splits": "the leaf-splitting passes split leaves after the loop",
    "leaf_linear": "the keep test may drop the leaf terms after the loop",
    "soft_leaf_bandwidth": "the bandwidth search refits leaves for soft routing after the loop",
    "soft_predict_bandwidth": "prediction routes softly, the loop routes each row to one leaf",
    "cat_offset_smooth": "the category offsets are fitted after the loop",
    "corrective_block_refit": "the block weights are fitted after the loop",
}
# The passes an option turns off without touching the loop (the option and its "off" value); the
# history check holds such a mix through its twin without them.
SWITCHABLE = {"n_leaf_splits": ("n_leaf_splits", 0), "n_refine": ("n_refine", 0),
              "soft_leaf_bandwidth": ("soft_leaf_bandwidth", 0.0),
              "cat_offset_smooth": ("cat_offset_passes", 0),
              "corrective_block_refit": ("corrective_block_refit", False)}
# Options the loop leaves off while one of the passes named with them is on, with the reason: a
# twin without those passes turns the option off too, so that it runs the mix's own loop.
LOOP_OFF_BESIDE = {
    "self_score_splits": (("n_refine", "n_leaf_splits"),
                          "the passes route rows by their bins and cannot read the score "
                          "column's margin nodes: the loop adds no score column beside them"),
}
# The refitting passes in the order they run, each checked not to raise the training loss.
REFIT_PASSES = ("n_leaf_splits", "n_refine")
# Passes no option turns off alone: a mix with one is exempt from the history and bit checks.
EXEMPT = {"leaf_linear"}

# Options whose evaluation margins reach the model's by another order of additions, with the
# reason; such mixes are exempt from the bit check (the history check still holds them to 1e-9).
OTHER_ORDER = {
    "dart_rate": "put-backs rescale the evaluation margins in place: the stored weights give the "
                 "same sum in another order",
}


def after_loop_passes(options):
    """The names of `options` that run a pass after the loop (see AFTER_LOOP)."""
    out = []
    for name in AFTER_LOOP:
        value = options.get(name)
        if name == "cat_offset_smooth":
            active = bool(value) and options.get("cat_offset_passes", 0) > 0
        else:
            active = bool(value)
        if active:
            out.append(name)
    return out


def without_passes(options, passes):
    """`options` with the switchable passes among `passes` turned off, and the options the loop
    left off beside them (LOOP_OFF_BESIDE) off too."""
    out = dict(options)
    for name in passes:
        if name in SWITCHABLE:
            key, off = SWITCHABLE[name]
            out[key] = off
    for name, (beside, _) in LOOP_OFF_BESIDE.items():
        if out.get(name) and any(options.get(p) for p in beside if p in passes):
            out[name] = False
    return out


def options_set(options, names):
    return [name for name in names if options.get(name)]


@dataclass
class Mix:
    task: str
    options: dict = field(default_factory=dict)
    rounds: int = 30
    learning_rate: float = 0.3
    max_depth: int = 3
    n_train: int = 500
    n_eval: int = 300
    data_seed: int = 0
    # False: the categorical columns are read as numeric ones (the score column of
    # `self_score_splits` needs a matrix without categorical columns).
    categorical: bool = True
    # `monotone_constraints`, one entry a column (empty: none); only numeric columns take one.
    monotone: tuple = ()
    # Sample weights: "" none, "uniform" drawn from [0.2, 2], "zeros" the same with a fifth 0.
    weights: str = ""
    # Missing values in the categorical columns, training and evaluation rows alike.
    cat_nan: bool = False
    # Missing values in every numeric column, beside the second column's own.
    num_nan: bool = False
    # The labels of "regression" and "poisson" times this factor (the others are classes).
    label_scale: float = 1.0
    # Evaluation rows with a level of the first categorical column that no training row has.
    unseen: bool = True
    # A start far from the labels on every row (0: the model's own): for "regression" this many
    # label standard deviations from the labels' mean, for "binary" and "poisson" this much from
    # the base margin (see `start_margin`).
    start: float = 0.0

    def describe(self):
        opts = ", ".join(f"{k}={v!r}" for k, v in sorted(self.options.items()))
        return (f"{self.task} lr={self.learning_rate} depth={self.max_depth} "
                f"rounds={self.rounds} rows={self.n_train}/{self.n_eval} seed={self.data_seed}"
                f"{'' if self.categorical else ' numeric'}"
                f"{' monotone=' + str(list(self.monotone)) if any(self.monotone) else ''}"
                f"{' weights=' + self.weights if self.weights else ''}"
                f"{' cat_nan' if self.cat_nan else ''}"
                f"{' num_nan' if self.num_nan else ''}"
                f"{f' labels x{self.label_scale:g}' if self.label_scale != 1.0 else ''}"
                f"{'' if self.unseen else ' no-unseen'}"
                f"{f' start {self.start:+g}' if self.start else ''}"
                f"{': ' + opts if opts else ''}")

    def numeric_columns(self):
        return list(range(N_NUMERIC + (0 if self.categorical else len(CAT_LEVELS))))


def make_data(task, n_train, n_eval, seed, cat_nan=False, unseen=True, num_nan=False,
              label_scale=1.0, complete=False):
    """Training and evaluation rows with a numeric signal, per-category offsets of the two
    categorical columns and missing values (about 4% of the second column); about 3% of the
    evaluation rows carry a level of the first categorical column that no training row has (none
    without `unseen`, the draws the same). With `cat_nan`, about 5% of each categorical column
    goes missing after the labels are drawn, with `num_nan` about 3% of each numeric column (each
    from a stream of its own, so the rest of the data stays as without). The labels of
    "regression" and "poisson" are multiplied by `label_scale`. With `complete`, the same rows
    without any missing value: the second column's holes hold 0, the value their labels were
    drawn with, and the other holes keep their values."""
    rng = np.random.default_rng(seed)
    n = n_train + n_eval
    x = rng.standard_normal((n, N_NUMERIC + len(CAT_LEVELS)))
    for j, levels in enumerate(CAT_LEVELS):
        x[:, N_NUMERIC + j] = rng.integers(0, levels, n)
    new_level = rng.random(n_eval) < 0.03
    if unseen:
        x[n_train:][new_level, N_NUMERIC] = CAT_LEVELS[0]
    x[rng.random(n) < 0.04, 1] = np.nan
    offsets = [rng.normal(0.0, 0.8, levels + 1) for levels in CAT_LEVELS]
    f = (x[:, 0] + np.sin(2.0 * np.nan_to_num(x[:, 1])) + 0.5 * x[:, 0] * x[:, 2]
         + offsets[0][x[:, N_NUMERIC].astype(int)] + offsets[1][x[:, N_NUMERIC + 1].astype(int)])
    if task in ("binary", "rank"):
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-f))).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * f)).astype(np.float64) * label_scale
    elif task == "multiclass":
        y = np.digitize(f + 0.4 * rng.standard_normal(n), [-0.6, 0.6]).astype(np.float64)
    else:
        y = (f + 0.3 * rng.standard_normal(n)) * label_scale
    if complete:
        x[:, 1] = np.nan_to_num(x[:, 1])
    else:
        if cat_nan:
            holes = np.random.default_rng([seed, 1]).random((n, len(CAT_LEVELS))) < 0.05
            x[:, N_NUMERIC:][holes] = np.nan
        if num_nan:
            holes = np.random.default_rng([seed, 3]).random((n, N_NUMERIC)) < 0.03
            x[:, :N_NUMERIC][holes] = np.nan
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


def sample_weights(kind, n, seed):
    """None for kind "", else n weights drawn from [0.2, 2] ("uniform"), a fifth of them then set
    to 0 ("zeros"), from a stream of their own."""
    if not kind:
        return None
    rng = np.random.default_rng([seed, 2])
    w = rng.uniform(0.2, 2.0, n)
    if kind == "zeros":
        w[rng.random(n) < 0.2] = 0.0
    return w


def _sigmoid(v):
    return 1.0 / (1.0 + math.exp(-v))


def history_loss(task, pred, y):
    """The evaluation loss of `predict`'s output, taken as the loop takes it: row by row in row
    order with the same functions, so equal margins give equal bits."""
    pred = [float(v) for v in np.asarray(pred, dtype=np.float64).ravel()]
    y = [float(v) for v in y]
    n = len(y)
    total = 0.0
    if task in ("binary", "rank"):
        for f, t in zip(pred, y):
            p = min(max(_sigmoid(f), 1e-15), 0.999999999999999)
            if t == 1.0:
                total += math.log(p)
            elif t == 0.0:
                total += math.log(1.0 - p)
            else:
                total += t * math.log(p) + (1.0 - t) * math.log(1.0 - p)
        return -total / n
    if task == "poisson":  # predict returns exp(margin), the loop's mu before its floor
        for mu, t in zip(pred, y):
            mu = max(mu, 1e-15)
            total += t * math.log(t / mu) - (t - mu) if t > 0.0 else mu
        return 2.0 * total / n
    if task == "multiclass":
        k = len(pred) // n
        for i, t in enumerate(y):
            row = pred[i * k:(i + 1) * k]
            top = -math.inf
            for v in row:
                top = max(top, v)
            s = 0.0
            for v in row:
                s += math.exp(v - top)
            total += math.log(s) - (row[int(t)] - top)
        return total / n
    for f, t in zip(pred, y):
        d = f - t
        total += d * d
    return total / n


def _pairs_rank_losses(margin, y):
    """Each row's pairwise logistic loss with the rank objective's own pairing: the row against
    the row of the other class its index hashes to."""
    pos = np.flatnonzero(y > 0.5)
    neg = np.flatnonzero(y <= 0.5)
    if len(pos) == 0 or len(neg) == 0:
        return np.logaddexp(0.0, -np.where(y > 0.5, margin, -margin))
    idx = np.arange(len(y), dtype=np.uint64) * np.uint64(2654435761)  # wraps modulo 2^64
    partner = np.where(y > 0.5, neg[idx % np.uint64(len(neg))], pos[idx % np.uint64(len(pos))])
    diff = np.where(y > 0.5, margin - margin[partner], margin[partner] - margin)
    return np.logaddexp(0.0, -diff)


def _pairs_rank_loss(margin, y):
    """Mean pairwise logistic loss with the rank objective's own pairing."""
    return float(np.mean(_pairs_rank_losses(margin, y)))


def training_loss(task, pred, y, weights=None, options=None):
    """The loss the task trains on, of `predict`'s output on the training rows, each row weighted
    as the fit weighs it. With the fit's `options`, the loop's weighted objective: class weights,
    the focal factor and a fixed Huber threshold of the single-output tasks, class weights and
    label smoothing of "multiclass"."""
    options = options or {}
    pred = np.asarray(pred, dtype=np.float64)
    class_weights = list(options.get("class_weights") or [])
    if task == "rank":
        rows = _pairs_rank_losses(pred, y)
    elif task == "binary":
        rows = np.logaddexp(0.0, pred) - y * pred
        positive = y > 0.5
        if len(class_weights) >= 2:
            usable = [w if math.isfinite(w) and w > 0.0 else 1.0 for w in class_weights[:2]]
            rows = rows * np.where(positive, usable[1], usable[0])
        gamma = options.get("binary_focus_gamma", 0.0)
        if gamma > 0.0:
            p = 1.0 / (1.0 + np.exp(-pred))
            q = np.where(positive, 1.0 - p, p)
            rows = rows * (2.0 * np.clip(q, 0.0, 1.0)) ** gamma
    elif task == "poisson":
        mu = np.maximum(pred, 1e-300)
        rows = mu - y * np.log(mu)
    elif task == "multiclass":
        z = pred.reshape(len(y), -1)
        k = z.shape[1]
        top = z.max(axis=1)
        lse = np.log(np.exp(z - top[:, None]).sum(axis=1)) + top
        a = options.get("label_smooth", 0.0)
        targets = np.eye(k)[y.astype(int)]
        if a > 0.0:
            targets = (1.0 - a) * targets + a / k
        rows = lse - (targets * z).sum(axis=1)
        if len(class_weights) == k:
            rows = rows * np.asarray(class_weights, dtype=np.float64)[y.astype(int)]
    else:
        r = np.abs(pred - y)
        d = options.get("huber_delta", 0.0)
        rows = np.where(r <= d, r * r, d * (2.0 * r - d)) if d > 0.0 else r * r
    if weights is None:
        return float(np.mean(rows))
    return float(np.sum(rows * weights) / np.sum(weights))


def held_out_loss(task, pred, y):
    """The held-out loss the held_out check compares: the evaluation loss of the loop, but the
    pairwise loss for "rank" (its log-loss judges a level the pairs leave free)."""
    if task == "rank":
        return _pairs_rank_loss(np.asarray(pred, dtype=np.float64), np.asarray(y))
    return history_loss(task, pred, y)


def mix_weights(mix):
    """The mix's sample weights (None without)."""
    return sample_weights(mix.weights, mix.n_train, mix.data_seed)


def loss_weights(mix):
    """The weights of the training rows as the fit weighs them: the mix's sample weights, none
    for "multiclass" (its loop takes no sample weights)."""
    return None if mix.task == "multiclass" else mix_weights(mix)


def mix_data(mix, complete=False):
    """The mix's training and evaluation rows (`complete`: the same without missing values)."""
    return make_data(mix.task, mix.n_train, mix.n_eval, mix.data_seed, mix.cat_nan, mix.unseen,
                     mix.num_nan, mix.label_scale, complete)


def start_margin(mix, y):
    """The margin every row of the mix starts from, None for the model's own: "regression" the
    labels' mean plus `mix.start` standard deviations, "binary" the log-odds of the labels' mean
    and "poisson" the log of their mean (unweighted: a reference to start far from), plus
    `mix.start`."""
    if not mix.start or mix.task not in START_TASKS:
        return None
    y = np.asarray(y, dtype=np.float64)
    mean = float(np.mean(y))
    if mix.task == "regression":
        return mean + mix.start * float(np.std(y))
    if mix.task == "binary":
        return math.log(mean / (1.0 - mean)) + mix.start
    return math.log(mean) + mix.start


def started(start, n):
    """The `init_score` keyword of a prediction of n rows from `start` (none for None)."""
    return {} if start is None else {"init_score": np.full(n, start)}


def fit_mix(mix, options=None, complete=False):
    """The mix fitted (with `options` in place of its own when given, on the rows without
    missing values with `complete`) from its start, and its data."""
    x, y, ex, ey = mix_data(mix, complete)
    extra = {"monotone_constraints": list(mix.monotone)} if any(mix.monotone) else {}
    model = VarnoltModel(task=mix.task, max_depth=mix.max_depth, learning_rate=mix.learning_rate,
                         seed=7, cat_features=CAT_MASK if mix.categorical else [],
                         **(mix.options if options is None else options), **extra)
    start = start_margin(mix, y)
    starts = {} if start is None else {"init_score": np.full(len(x), start),
                                       "eval_init_score": np.full(len(ex), start)}
    model.fit(x, y, mix.rounds, eval_x=ex, eval_y=ey, sample_weight=mix_weights(mix), **starts)
    return model, (x, y, ex, ey)


def trees_per_round(model, mix):
    """How many trees one round adds: the count of a whole run over its rounds."""
    history = model.val_loss_history()
    if mix.options.get("early_stopping_rounds"):
        per_class = max(1, mix.options.get("n_trees_per_round", 1))
        return per_class * (N_CLASSES if mix.task == "multiclass" else 1)
    return model.n_trees() // max(1, len(history))


def sweep_grids(mix, x):
    """A grid per column for the monotone sweeps: every training quantile of a numeric column
    (so each bin boundary is crossed) and values past both ends; the category codes, and one past
    them, of a categorical column read as numeric."""
    grids = {}
    for j in mix.numeric_columns():
        if j < N_NUMERIC:
            col = x[:, j][~np.isnan(x[:, j])]
            inner = np.quantile(col, np.linspace(0.0, 1.0, 121))
            grids[j] = np.unique(np.concatenate([inner, [-4.0, -3.0, 3.0, 4.0]]))
        else:
            grids[j] = np.arange(-1.0, CAT_LEVELS[j - N_NUMERIC] + 1.5, 0.5)
    return grids


class _Predictor:
    """A model seen through one of its prediction variants, for `worst_violation`."""

    def __init__(self, predict):
        self.predict = predict


def monotone_checks(mix, model, x, ex, start=None):
    """{check: None or the worst step against a constraint} for the monotone checks, every row
    from `start`; every check is None for a mix without constraints. The soft check comes last:
    it sets the bandwidth."""
    out = {"monotone": None, "monotone_truncated": None, "monotone_soft": None}
    if not any(mix.monotone):
        return out
    base = ex[:SWEEP_BASE_ROWS]
    grids = sweep_grids(mix, x)
    n_trees = model.n_trees()
    plain = _Predictor(lambda r: model.predict(r, **started(start, len(r))))
    variants = [("monotone", plain),
                ("monotone_truncated", _Predictor(
                    lambda r: model.predict_truncated(r, n_trees, **started(start, len(r)))))]
    for check, predictor in variants:
        worst, broken = worst_violation(predictor, base, mix.monotone, grids, MONOTONE_TOL)
        if broken:
            out[check] = f"worst step {worst:.3g} against a constraint in {broken} sweeps"
    soft = []
    for bandwidth in SOFT_BANDWIDTHS:
        model.set_soft_predict_bandwidth(bandwidth)
        worst, broken = worst_violation(plain, base, mix.monotone, grids, MONOTONE_TOL)
        if broken:
            soft.append(f"bandwidth {bandwidth}: worst step {worst:.3g} in {broken} sweeps")
    if soft:
        out["monotone_soft"] = "; ".join(soft)
    return out


def _history_holds(mix, model, ex, ey, result, start=None):
    """The history and bit checks of `model`'s history against its own `predict` (from
    `start`)."""
    history = model.val_loss_history()
    entry = min(history) if mix.options.get("early_stopping_rounds") else history[-1]
    actual = history_loss(mix.task, model.predict(ex, **started(start, len(ex))), ey)
    if not math.isclose(entry, actual, rel_tol=1e-9, abs_tol=0.0):
        result["history"] = f"history {entry!r} against predict {actual!r}"
    elif entry != actual and not any(options_set(mix.options, OTHER_ORDER)):
        result["bits"] = f"history {entry!r} against predict {actual!r}"


def history_checks(mix, model, ex, ey, result, start=None):
    """The history and bit checks; a mix with switchable passes after the loop is held through
    its twin without them (whose history must be the mix's), one whose passes cannot be switched
    off is exempt. Prediction routes hard for the check."""
    passes = after_loop_passes(mix.options)
    result["exempt"] = [p for p in passes if p in EXEMPT]
    if result["exempt"]:
        return
    held = model
    if any(p in SWITCHABLE for p in passes):
        held, _ = fit_mix(mix, without_passes(mix.options, passes))
        if held.val_loss_history() != model.val_loss_history():
            result["history"] = "the passes after the loop change the loop's history"
            return
    if "soft_predict_bandwidth" in passes:
        held.set_soft_predict_bandwidth(0.0)
    _history_holds(mix, held, ex, ey, result, start)
    if held is model:
        model.set_soft_predict_bandwidth(mix.options.get("soft_predict_bandwidth", 0.0))


def refit_check(mix, x, y, start=None):
    """None, or how a refitting pass raised the training loss: the mix is fitted with no
    refitting pass, then with each one added in the order they run (the other switchable passes
    off throughout), and the weighted training loss of `predict` compared stage by stage."""
    active = [p for p in REFIT_PASSES if mix.options.get(p)]
    if not active:
        return None
    weights = loss_weights(mix)
    options = without_passes(mix.options, after_loop_passes(mix.options))
    losses = []
    for stage in range(len(active) + 1):
        staged = dict(options)
        for name in active[:stage]:
            staged[name] = mix.options[name]
        model, _ = fit_mix(mix, staged)
        model.set_soft_predict_bandwidth(0.0)
        losses.append(training_loss(mix.task, model.predict(x, **started(start, len(x))), y,
                                    weights, mix.options))
    raised = [f"{name} {before!r} -> {after!r}"
              for name, before, after in zip(active, losses, losses[1:])
              if after > before + 1e-12 * abs(before)]
    return "training loss raised by " + "; ".join(raised) if raised else None


def plain_options(options):
    """The options the plain twin of the held-out check keeps."""
    return {k: v for k, v in options.items() if k in PLAIN_OPTIONS}


def held_out_check(mix, model, ex, ey, start=None):
    """None, or what failed of the two held-out comparisons: the held-out loss of `predict`
    against that of the plain twin when it is more than HELD_OUT_RATIO times as large, and, on the
    evaluation rows without their missing cells, against that of the same mix fitted on the rows
    without missing values when more than MISSING_RATIO times as large."""
    out = []
    plain_opts = plain_options(mix.options)
    if plain_opts != mix.options:
        plain, _ = fit_mix(mix, plain_opts)
        mine = held_out_loss(mix.task, model.predict(ex, **started(start, len(ex))), ey)
        base = held_out_loss(mix.task, plain.predict(ex, **started(start, len(ex))), ey)
        if not mine <= HELD_OUT_RATIO * base:
            out.append(f"held-out loss {mine:.4g} against {base:.4g} without the exotic options")
    mine, base = missing_value_losses(mix, model, start)
    if not mine <= MISSING_RATIO * base:
        out.append(f"held-out loss {mine:.4g} against {base:.4g} without missing values")
    return "; ".join(out) or None


def missing_value_losses(mix, model, start=None):
    """The held-out loss of `model` (the mix's fit) and that of the same mix fitted on its rows
    without missing values, both on the evaluation rows without their missing cells (from
    `start`: the rows without missing values keep their labels, and so the mix's start)."""
    complete, (_, _, cex, cey) = fit_mix(mix, complete=True)
    init = started(start, len(cex))
    return (held_out_loss(mix.task, model.predict(cex, **init), cey),
            held_out_loss(mix.task, complete.predict(cex, **init), cey))


def label_units_check(mix, model, x, ex, start=None):
    """None, or how the fits of the mix's labels times each of LABEL_SCALES differ from its own:
    the first tree whose leaves differ, else how far `predict` strays from the scaled one."""
    if mix.task != "regression" or options_set(mix.options, ABSOLUTE_UNITS):
        return None
    leaves = np.asarray(model.leaf_indices(x)).reshape(len(x), -1)
    # The hard walk of both (the other checks set soft routing on the model; the bandwidth
    # search of `soft_leaf_bandwidth` sets its own), the model's own routing put back after.
    model.set_soft_predict_bandwidth(0.0)
    pred = np.asarray(model.predict(ex, **started(start, len(ex))), dtype=np.float64)
    model.set_soft_predict_bandwidth(mix.options.get("soft_predict_bandwidth", 0.0))
    out = []
    for scale in LABEL_SCALES:
        # The start of labels times a power of two is the mix's times it, to the bit.
        other, (_, other_y, _, _) = fit_mix(
            Mix(**{**mix.__dict__, "label_scale": mix.label_scale * scale}))
        other_start = started(start_margin(mix, other_y), len(ex))
        theirs = np.asarray(other.leaf_indices(x)).reshape(len(x), -1)
        if theirs.shape != leaves.shape:
            out.append(f"labels x{scale:g}: {theirs.shape[1]} trees against {leaves.shape[1]}")
            continue
        differ = np.flatnonzero(np.any(theirs != leaves, axis=0))
        if len(differ):
            out.append(f"labels x{scale:g}: {len(differ)} trees differ, the first is tree "
                       f"{differ[0]}")
            continue
        # The trees' values are those of the mix times the factor up to the rounding of the few
        # steps that are not products and quotients (square roots, logarithms).
        other.set_soft_predict_bandwidth(0.0)
        scaled = np.asarray(other.predict(ex, **other_start), dtype=np.float64) / scale
        if not np.allclose(scaled, pred, rtol=PATH_TOL, atol=PATH_TOL * np.max(np.abs(pred))):
            out.append(f"labels x{scale:g}: the same trees, predictions off by up to "
                       f"{np.max(np.abs(scaled - pred)):.3g}")
    return "; ".join(out) or None


def _as_margins(task, values, exp_scale):
    """`values` on the margin scale: "poisson" predicts exp(margin) through `predict`,
    `predict_truncated` and soft routing, the margin itself through the other paths."""
    values = np.asarray(values, dtype=np.float64)
    if task == "poisson" and exp_scale:
        with np.errstate(divide="ignore"):
            return np.log(values)
    return values


def row_kinds(mix, ex):
    """Per evaluation row, what it carries that training rows do not always have: "unseen" (a
    level of the first categorical column no training row has), "cat_nan" (a missing categorical
    value), "on_edge" (a mix that reads those columns as numeric: a whole code, which sits on a
    bin edge), else "other"."""
    cats = ex[:, N_NUMERIC:]
    kinds = np.full(len(ex), "other", dtype=object)
    if not mix.categorical:
        kinds[(cats == np.round(cats)).any(axis=1)] = "on_edge"
        return kinds
    kinds[np.isnan(cats).any(axis=1)] = "cat_nan"
    kinds[cats[:, 0] == CAT_LEVELS[0]] = "unseen"
    return kinds


def near_split_edges(model, rows, bandwidth, widths=SOFT_EDGE_WIDTHS):
    """Mask of the rows whose value of a feature some numeric split reads lies within `widths`
    soft widths (the feature's mean bin width x `bandwidth`) of that split's edge. The values are
    the walk's own, derived features and appended columns included: a copy of the model whose
    trees each test one band of one feature (the edges replaced by the bands' ends) routes the
    rows through `leaf_indices`, and a row reaching a band's leaf lies in it."""
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "model.json"
        model.save_model(str(path))
        doc = json.loads(path.read_text())
        record = doc["model"]
        edges = record["binned"]["bin_edges"]
        # The file keeps a copy of each interaction column's edges, which the loader holds to the
        # column's own: a column's edges and their copy are rewritten together.
        copies = collections.defaultdict(list)
        for key in ("numeric_interaction_edges", "categorical_interaction_edges"):
            for i, kept in enumerate(record.get(key) or []):
                f = next((f for f in range(len(edges) - 1, -1, -1) if edges[f] == kept), None)
                if f is not None:
                    copies[f].append((key, i))
        split_edges = collections.defaultdict(set)
        for tree in record["trees"]:
            for i, f in enumerate(tree["split_features"]):
                if f in (LEAF, MARGIN) or tree["is_cat_split"][i] or tree["is_oblique_split"][i] \
                        or tree["cat_pair_feat2"][i] != LEAF or tree["split_bins"][i] >= len(edges[f]):
                    continue
                split_edges[f].add(edges[f][tree["split_bins"][i]])
        probes = []
        for f, centres in sorted(split_edges.items()):
            e = edges[f]
            scale = (e[-1] - e[0]) / len(e) if len(e) >= 2 and e[-1] > e[0] else 1.0
            reach = widths * scale * bandwidth
            bands = []  # (low, high]: the hard walk sends a value on an edge left
            for c in sorted(centres):
                low, high = c - reach, c + reach
                if bands and low <= bands[-1][1]:
                    bands[-1][1] = high
                else:
                    bands.append([low, high])
            ends = sorted({v for band in bands for v in band})
            edges[f] = ends + [ends[-1] + 1.0]
            for key, i in copies[f]:
                record[key][i] = edges[f]
            for low, high in bands:
                # Node 0 sends values up to `low` (and NaN) to leaf 1; node 2 those up to `high`
                # to leaf 3, the band's leaf.
                probes.append(node_arrays([
                    {"feature": f, "bin": ends.index(low), "left": 1, "right": 2},
                    {},
                    {"feature": f, "bin": ends.index(high), "left": 3, "right": 4},
                    {}, {}]))
        if not probes:
            return np.zeros(len(rows), dtype=bool)
        n_probes = len(probes)
        # A multiclass model holds whole rounds of trees.
        per_round = max(record.get("n_classes", 1), 1) * max(record["multiclass_trees_per_class"], 1) \
            if record["task"] == "multiclass" else 1
        probes += [node_arrays([{}])] * (-len(probes) % per_round)
        record.update(trees=probes, dart_tree_weights=[])
        # The loader ties a vertical prior's edges to the column's training codes, which the bands
        # replaced; leaf indices do not read the prior.
        if record.get("vertical_prior"):
            record["vertical_prior"] = {"mean": 0.0, "edges": [], "effects": []}
        path.write_text(json.dumps(doc))
        probe = VarnoltModel.load_model(str(path))
        leaves = np.asarray(probe.leaf_indices(rows)).reshape(len(rows), -1)[:, :n_probes]
        return (leaves == 3).any(axis=1)


def path_checks(mix, model, ex, result, start=None):
    """The prediction-path checks: each path's margins against `predict`'s (hard routing), the
    rows that disagree counted by kind in result["rows"][check] (soft routing's rows near a
    numeric split's edge left out). The paths that take a start score take `start`; the mask
    and the pruning, which take none, are held to `predict` from the model's own start."""
    model.set_soft_predict_bandwidth(0.0)
    task = mix.task
    n_trees = model.n_trees()
    init = started(start, len(ex))
    reference = _as_margins(task, model.predict(ex, **init), True)
    own = reference if start is None else _as_margins(task, model.predict(ex), True)
    # The mask and the pruning read every tree at weight 1: their reference is `predict` with
    # the dropout weights set to 1 for the while.
    weights = list(model.tree_weights())
    unweighted = own
    if any(w != 1.0 for w in weights):
        model.set_tree_weights([1.0] * len(weights))
        unweighted = _as_margins(task, model.predict(ex), True)
        model.set_tree_weights(weights)
    paths = {
        "path_truncated": (reference, lambda: _as_margins(
            task, model.predict_truncated(ex, n_trees, **init), True)),
        "path_mask": (unweighted, lambda: _as_margins(
            task, model.predict_with_tree_mask(ex, [1] * n_trees), False)),
        "path_pruned": (unweighted,
                        lambda: _as_margins(task, model.predict_pruned(ex, 0.0), False)),
    }
    if task != "multiclass" and n_trees >= 1:
        # Every row at half the trees (against `predict_truncated` there), then at all of them.
        checkpoints = sorted({max(1, n_trees // 2), n_trees})
        expected = np.concatenate(
            [_as_margins(task, model.predict_truncated(ex, c, **init), True)
             for c in checkpoints[:-1]] + [reference])
        paths["path_checkpoints"] = (expected, lambda: _as_margins(
            task, model.predict_checkpoints(ex, checkpoints, **init), True))

    def soft():
        model.set_soft_predict_bandwidth(PATH_SOFT_BANDWIDTH)
        return _as_margins(task, model.predict(ex, **init), True)

    paths["path_soft"] = (reference, soft)
    # The category offsets of "binary" are `predict`'s alone (soft routing adds them too).
    if "cat_offset_smooth" in after_loop_passes(mix.options):
        paths = {"path_soft": paths["path_soft"]}
    per_row = max(1, len(reference) // len(ex))

    def disagree(out, expected):
        gap = np.abs(out - expected)
        scale = np.maximum(1.0, np.abs(expected))
        return ~(gap <= PATH_TOL * scale) & ~(np.isposinf(out) & np.isposinf(expected)) \
            & ~(np.isneginf(out) & np.isneginf(expected))

    for check, (expected, margins) in paths.items():
        out = margins()
        gap = np.abs(out - expected)
        bad = disagree(out, expected)
        if check == "path_soft" and bad.any():
            bad &= ~np.repeat(near_split_edges(model, ex, PATH_SOFT_BANDWIDTH), per_row)
        if bad.any():
            # Checkpoints give the rows once per checkpoint.
            rows = np.unique((np.flatnonzero(bad) // per_row) % len(ex))
            kinds = row_kinds(mix, ex)
            counts = collections.Counter(kinds[rows])
            result["rows"][check] = set(counts)
            worst = float(np.nanmax(np.where(bad, gap, 0.0)))
            result[check] = (f"{len(rows)} rows off by up to {worst:.3g} ("
                             + ", ".join(f"{k} {c}" for k, c in sorted(counts.items())) + ")")
    model.set_soft_predict_bandwidth(mix.options.get("soft_predict_bandwidth", 0.0))


def model_record(model):
    """The model's record as its model file holds it."""
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "model.json"
        model.save_model(str(path))
        return json.loads(path.read_text())["model"]


def values_past_cap(mix, record):
    """None, or where the stored trees of `record` (the mix's model) step past the mix's
    `max_delta_step` (see the cap check): how many trees, and the first with its worst value.
    Node values only: a lookup cell keeps what the chain gave it, constraint or not (the order
    hold lands the cells it moves within the cap, which its own tests check)."""
    cap = mix.options.get("max_delta_step", 0.0)
    if not cap > 0.0:
        return None
    if mix.task == "multiclass":
        cap /= max(1, mix.options.get("n_trees_per_round", 1))
    past = []
    for t, tree in enumerate(record["trees"]):
        outputs = [(v, "leaf" if f == LEAF else "split node")
                   for v, f in zip(tree["values"], tree["split_features"])]
        outputs = [(v, kind) for v, kind in outputs if v is not None and not math.isnan(v)]
        if not outputs:
            continue
        if mix.task == "rank":
            # One shift centres the tree: its outputs lie within the cap of it.
            low, high = min(outputs), max(outputs)
            if high[0] - low[0] > 2.0 * cap * (1.0 + CAP_TOL):
                past.append(f"tree {t}: a {low[1]} at {low[0]:.6g} and a {high[1]} at "
                            f"{high[0]:.6g}, {high[0] - low[0]:.6g} apart (cap {cap:g})")
        else:
            worst = max(outputs, key=lambda vk: abs(vk[0]))
            if abs(worst[0]) > cap * (1.0 + CAP_TOL):
                past.append(f"tree {t}: a {worst[1]} at {worst[0]:.6g} (cap {cap:g})")
    if not past:
        return None
    return f"{len(past)} of {len(record['trees'])} trees past the cap, the first {past[0]}"


def cap_check(mix, model):
    """None, or how the mix's stored trees step past its `max_delta_step`: the mix's model, or
    its twin without the passes after the loop that refit values without the cap (None for a mix
    whose backfits refit its trees inside the loop, or without the cap)."""
    if not mix.options.get("max_delta_step", 0.0) > 0.0 or options_set(mix.options, UNCAPPED_LOOP):
        return None
    passes = [p for p in after_loop_passes(mix.options) if p in UNCAPPED_PASSES]
    if passes:
        model, _ = fit_mix(mix, without_passes(mix.options, passes))
    return values_past_cap(mix, model_record(model))


def check_mix(mix, checks=CHECKS):
    """{check: None when it holds, is exempt or was not asked for, else what went wrong}, plus
    "exempt": the after-loop options that exempt the mix from the history and bit checks, and
    "rows": per failing path check, the kinds of rows that disagree."""
    model, (x, y, ex, ey) = fit_mix(mix)
    start = start_margin(mix, y)
    result = dict.fromkeys(CHECKS)
    result["exempt"] = []
    result["rows"] = {}
    if "history" in checks or "bits" in checks:
        history_checks(mix, model, ex, ey, result, start)
    weights = loss_weights(mix)
    if "runaway" in checks:
        first = trees_per_round(model, mix)
        init = started(start, len(x))
        at_start = training_loss(mix.task, model.predict_truncated(x, 0, **init), y, weights)
        after_first = training_loss(mix.task, model.predict_truncated(x, first, **init), y,
                                    weights)
        end = training_loss(mix.task, model.predict(x, **init), y, weights)
        # Early stopping may keep the first round's trees alone: nothing ran on after them.
        if model.n_trees() > first and not end < after_first:
            result["runaway"] = (f"training loss {end!r} at the end against {after_first!r} "
                                 f"after round 1")
        elif not end < at_start:
            result["runaway"] = (f"training loss {end!r} at the end against {at_start!r} at "
                                 f"the start")
    if "refit" in checks:
        result["refit"] = refit_check(mix, x, y, start)
    if "held_out" in checks:
        result["held_out"] = held_out_check(mix, model, ex, ey, start)
    if any(c in checks for c in PATH_CHECKS):
        path_checks(mix, model, ex, result, start)
    if "label_units" in checks:
        result["label_units"] = label_units_check(mix, model, x, ex, start)
    if any(c in checks for c in MONOTONE_CHECKS):
        result.update(monotone_checks(mix, model, x, ex, start))
    if "cap" in checks:
        result["cap"] = cap_check(mix, model)
    for check in CHECKS:
        if check not in checks:
            result[check] = None
    return result


def failures(result):
    return {k: result[k] for k in CHECKS if result[k] is not None}


# Options that only mean something beside another one: removed together with it.
_COMPANIONS = {
    "grow_policy": ("max_leaves",),
    "jit_catpair_enabled": ("jit_catpair_min_node_rows",),
    "cat_offset_smooth": ("cat_offset_passes",),
    "goss_top_rate": ("goss_other_rate",),
    "multi_output_tree": ("multiclass_coupled_leaves", "ordered_boost"),
}
_FOLLOWERS = {c for cs in _COMPANIONS.values() for c in cs}


def minimize(mix, check):
    """The mix with every option removed whose removal keeps `check` failing (one pass, first
    option first): what is left reaches the fault."""
    names = [k for k in sorted(mix.options) if k not in _FOLLOWERS]
    current = dict(mix.options)
    for name in names:
        trial = {k: v for k, v in current.items()
                 if k != name and k not in _COMPANIONS.get(name, ())}
        candidate = Mix(**{**mix.__dict__, "options": trial})
        try:
            still = check_mix(candidate, (check,))[check] is not None
        except Exception:  # noqa: BLE001 - a mix that cannot fit does not show the fault
            still = False
        if still:
            current = trial
    # Then every constraint whose removal keeps it failing (one is always left).
    monotone = list(mix.monotone)
    for j, sign in enumerate(mix.monotone):
        if sign == 0 or sum(1 for s in monotone if s) <= 1:
            continue
        trial = monotone[:j] + [0] + monotone[j + 1:]
        candidate = Mix(**{**mix.__dict__, "options": current, "monotone": tuple(trial)})
        try:
            still = check_mix(candidate, (check,))[check] is not None
        except Exception:  # noqa: BLE001
            still = False
        if still:
            monotone = trial
    return Mix(**{**mix.__dict__, "options": current, "monotone": tuple(monotone)})


# --- random mixes ---------------------------------------------------------------------------------

def random_mix(rng, task=None, monotone=False, extras_rng=None, strengths_rng=None,
               start_rng=None, start_chance=0.5, cap_chance=0.1):
    """One mix drawn from `rng`: a task, a grower, then each technique with its own chance; with
    `monotone`, last, a constraint vector (the draws before it are those of a mix without). With
    `extras_rng`, the sample weights, the missing categorical and numeric values and the label
    scale are drawn from it, so that `rng` gives the same mixes with or without them; with
    `strengths_rng`, the split and leaf strengths that act in the loss's units likewise; with
    `start_rng`, a start far below or far above the labels, with `start_chance`, for the tasks
    of START_TASKS (see `start_margin`). `cap_chance` is the chance of `max_delta_step`: another
    chance takes the same draws from `rng`, so only the mixes' caps differ."""
    task = task or TASKS[int(rng.integers(len(TASKS)))]
    o = {}
    grower = rng.choice(["depthwise", "leafwise", "oblivious", "honest"]
                        + (["shared", "pairs"] if task == "multiclass" else []))
    if grower == "leafwise":
        o.update(grow_policy="leafwise", max_leaves=int(rng.choice([6, 12])))
    elif grower == "oblivious":
        o["grow_policy"] = "oblivious"
    elif grower == "honest":
        o["honest"] = True
    elif grower == "shared":
        o["multi_output_tree"] = True
        if rng.random() < 0.3:
            o["multiclass_coupled_leaves"] = True
        if rng.random() < 0.3:
            o["ordered_boost"] = True
    elif grower == "pairs":
        o["multiclass_pair_sequence"] = True

    def maybe(p, **opts):
        if rng.random() < p:
            o.update(opts)

    maybe(0.3, cat_lookup_smooth=2.0)
    maybe(0.25, adaptive_leaf_experts=True)
    maybe(0.25, fold_ordered=int(rng.choice([2, 4])))
    maybe(0.2, dart_rate=0.1)
    maybe(0.2, refine_every=int(rng.choice([3, 5])))
    maybe(0.25, n_trees_per_round=int(rng.choice([2, 3])))
    maybe(0.25, self_score_splits=True)
    maybe(0.15, cat_fold_evidence=True)
    maybe(0.15, auto_cat_interactions=True)
    maybe(0.1, auto_interactions=True)
    maybe(0.1, jit_ltso_enabled=True)
    maybe(0.1, jit_catpair_enabled=True, jit_catpair_min_node_rows=32)
    maybe(0.15, early_stopping_rounds=5)
    maybe(0.15, subsample_rate=0.8)
    maybe(0.1, leaf_correction=1)
    maybe(cap_chance, max_delta_step=0.5)
    maybe(0.08, extra_trees=True)
    maybe(0.05, sparse_oblique_splits=True)
    maybe(0.05, interval_splits=True)
    maybe(0.05, hierarchical_shrinkage=20.0)
    maybe(0.05, stein_leaves=True)
    maybe(0.05, use_bootstrap=True)
    maybe(0.05, expert_leaf_admission=True)
    maybe(0.05, goss_top_rate=0.3, goss_other_rate=0.2)
    if task in ("regression", "binary"):
        maybe(0.05, vertical_init=True)
    maybe(0.05, n_refine=1)
    maybe(0.05, n_leaf_splits=1)
    if task == "binary":
        maybe(0.05, cat_offset_smooth=5.0, cat_offset_passes=1)
    rounds = int(rng.choice([30, 60]))
    categorical = rng.random() < (0.3 if o.get("self_score_splits") else 0.85)
    mix = Mix(task=task, options=o, rounds=rounds, categorical=categorical,
              learning_rate=float(rng.choice([0.1, 0.3])), max_depth=int(rng.choice([3, 4])),
              data_seed=int(rng.integers(1000)))
    if monotone:
        mix.monotone = random_constraints(rng, mix)
        mix.options.update(monotone_extras(rng, mix))
    if extras_rng is not None:
        mix.weights = str(extras_rng.choice(["", "uniform", "zeros"]))
        mix.cat_nan = bool(extras_rng.random() < 0.3)
        mix.num_nan = bool(extras_rng.random() < 0.3)
        # Label units from 0.01 to 100, evenly on the log scale, where labels have units.
        scale = float(10.0 ** extras_rng.uniform(-2.0, 2.0))
        if task in ("regression", "poisson"):
            mix.label_scale = scale
    if strengths_rng is not None:
        mix.options.update(strength_options(strengths_rng))
    if start_rng is not None:
        # Every mix takes the same draws, so that the tasks without a start keep the stream's place.
        chance, below, far = start_rng.random(), start_rng.random() < 0.5, start_rng.random() < 0.5
        if task in START_TASKS and chance < start_chance:
            # Five label standard deviations for "regression"; 3 or 5 on the margin otherwise.
            size = 5.0 if task == "regression" or far else 3.0
            mix.start = -size if below else size
    return mix


def strength_options(rng):
    """Strengths weighed against gains or leaf values, each with its own chance (the label-units
    check holds them to the loss's units)."""
    o = {}
    for p, opts in ((0.06, {"gain_penalty": 5.0}), (0.06, {"split_pessimism": 0.5}),
                    (0.06, {"cat_audit_strength": 1.0}), (0.06, {"split_contrast_penalty": 0.5}),
                    (0.06, {"leaf_eb": True}), (0.06, {"lookahead_alpha": 0.5}),
                    (0.06, {"supervised_bins": True}), (0.04, {"leaf_var_shrink": 0.5})):
        if rng.random() < p:
            o.update(opts)
    return o


def monotone_extras(rng, mix):
    """Options that move leaf values or add leaf terms, drawn for constrained mixes only (so the
    draws of a mix without constraints stay as they were): each must keep the order too."""
    o = {}

    def maybe(p, **opts):
        if rng.random() < p:
            o.update(opts)

    maybe(0.1, leaf_linear=True, n_refine=1)
    maybe(0.05, leaf_linear=True, leaf_quadratic=True)
    maybe(0.1, soft_leaf_bandwidth=0.5)
    maybe(0.05, soft_predict_bandwidth=0.5)
    maybe(0.08, lookahead_alpha=0.5)
    maybe(0.08, leaf_median=True, leaf_median_blend=0.5, leaf_mad_clip=2.0)
    maybe(0.08, leaf_sibling_smooth=0.5, leaf_eb=True)
    maybe(0.08, sign_confidence_gamma=1.0, newton_decrement_cap=0.5)
    maybe(0.08, random_strength=0.5, split_pessimism=0.3)
    maybe(0.05, corrective_block_refit=True)
    if mix.options.get("honest"):
        maybe(0.3, complement_debias_mode=1)
    if "multi_output_tree" not in mix.options:
        maybe(0.08, ordered_boost=True)
    return o


def random_constraints(rng, mix):
    """+1 or -1 on each numeric column with its own chance, at least one; 0 on the others."""
    signs = [0] * (N_NUMERIC + len(CAT_LEVELS))
    numeric = mix.numeric_columns()
    for j in numeric:
        if rng.random() < 0.5:
            signs[j] = int(rng.choice([1, -1]))
    if not any(signs):
        signs[int(rng.choice(numeric))] = int(rng.choice([1, -1]))
    return tuple(signs)
