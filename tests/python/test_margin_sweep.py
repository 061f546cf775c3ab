"""A table of option mixes over the five tasks, each fitted with an evaluation set and held to its
own predictions (margin_sweep.py): the history's last entry (the best one under early stopping) is
the loss of `predict` on the evaluation rows, to the bit where the loop sums the trees as
prediction does, and the training loss ends below where the first round left it.

What is left out on purpose, with the reason:
- the history and bit checks skip mixes with a pass after the loop that changes the model
  (margin_sweep.AFTER_LOOP lists them and why); they keep the runaway check;
- the bit check skips tree dropout (margin_sweep.OTHER_ORDER): its put-backs rescale the
  evaluation margins in place, the same sum in another order;
- the training rows' own margins are not compared with prediction here: leave-one-out outputs
  ("binary" without honest trees, unless `expert_leaf_admission` admits experts; "multiclass")
  and fold copies (`fold_ordered`) differ from prediction for the training rows by design. The mixes that take the plain update are
  compared row by row in tests/cpp/loop/margin_sweep_test.cpp.

Further tables start mixes far below and far above their labels (an `init_score` on every row,
which every check's prediction reads too), and hold the stored values of mixes with
`max_delta_step` to the cap.

A second table fits mixes with monotone constraints and holds every output to them along each
constrained feature (hard, truncated at the full tree count, and soft routing).

bench/margin_sweep.py runs the same checks over many random mixes (--monotone: with constraints).
"""

import pytest

from margin_sweep import (LOOP_CHECKS, MONOTONE_CHECKS, PATH_CHECKS, Mix, check_mix, failures,
                          fit_mix, held_out_explained, model_record, monotone_checks,
                          training_loss, values_past_cap)

M = Mix

# Mixes that hold today. Each reaches a path that moves margins by trees on its own: growers,
# lookup tables, leaf experts, honest trees, several trees a round, the score column, dropout,
# backfits, early stopping, encodings and derived features.
HOLDING = [
    M("regression"),
    # Fold copies of oblivious trees once locked into one shape and stalled the fit after some 20
    # rounds (training loss 0.52 against the plain fit's 0.12 at seed 855).
    M("regression", {"fold_ordered": 2, "grow_policy": "oblivious"}, rounds=60, data_seed=1),
    M("regression", {"grow_policy": "leafwise", "max_leaves": 12, "cat_lookup_smooth": 2.0}),
    M("regression", {"grow_policy": "oblivious", "cat_lookup_smooth": 2.0,
                     "n_trees_per_round": 2}),
    M("regression", {"honest": True, "adaptive_leaf_experts": True, "dart_rate": 0.1}),
    M("regression", {"self_score_splits": True, "honest": True}, categorical=False),
    M("regression", {"early_stopping_rounds": 5, "cat_lookup_smooth": 2.0}, rounds=60),
    M("regression", {"n_leaf_splits": 1}, weights="uniform"),
    M("binary", {"n_refine": 1}, weights="uniform", cat_nan=True),
    M("poisson", {"n_leaf_splits": 1}, max_depth=4, cat_nan=True),
    M("binary", {"cat_lookup_smooth": 2.0, "cat_fold_evidence": True}),
    M("binary", {"honest": True, "cat_lookup_smooth": 2.0, "refine_every": 5}),
    M("binary", {"adaptive_leaf_experts": True, "n_trees_per_round": 3}),
    M("binary", {"self_score_splits": True}, categorical=False),
    M("binary", {"jit_catpair_enabled": True, "jit_catpair_min_node_rows": 32}),
    M("poisson", {"cat_lookup_smooth": 2.0, "subsample_rate": 0.8}),
    M("poisson", {"honest": True, "refine_every": 3, "grow_policy": "leafwise",
                  "max_leaves": 8}),
    M("rank", {"grow_policy": "leafwise", "max_leaves": 8}),
    M("rank", {"honest": True, "dart_rate": 0.1, "cat_lookup_smooth": 2.0}),
    M("multiclass"),
    M("multiclass", {"honest": True, "cat_lookup_smooth": 2.0}),
    M("multiclass", {"multi_output_tree": True, "refine_every": 3}),
    M("multiclass", {"multi_output_tree": True, "ordered_boost": True}),
    M("multiclass", {"multiclass_pair_sequence": True, "dart_rate": 0.1}),
    # The refinement pass (refit, then the collapse of weak splits) once raised the training
    # loss: a refit whose scale factor stops at 2 gives up part of a tree no other tree holds
    # (0.0526 -> 0.0664; a refinement that would raise the loss is now undone), and the collapse
    # counted its statistic in units of one unit of hessian, far above the residuals' noise under
    # squared error (0.241 -> 0.311), and spent more than the refinement gained (the guard now
    # keeps a tree's collapse only while the loss stays at or below its level before the pass):
    # the pairwise (0.086 -> 0.148), Poisson (0.230 -> 0.258) and softmax (0.056 -> 0.426) losses.
    M("regression", {"n_refine": 1, "n_leaf_splits": 1}),
    M("regression", {"cat_fold_evidence": True, "n_refine": 1, "n_trees_per_round": 3},
      rounds=60, data_seed=927, cat_nan=True),
    M("rank", {"n_refine": 1}, max_depth=4, rounds=60, data_seed=711, categorical=False,
      weights="zeros"),
    M("poisson", {"n_refine": 1, "n_trees_per_round": 3}, rounds=60, data_seed=303,
      categorical=False, weights="zeros"),
    M("multiclass", {"n_refine": 1, "n_trees_per_round": 3}, rounds=60),
    # The history twin without the leaf splits once turned the score column on, which the loop
    # leaves off beside the passes after it (margin_sweep.LOOP_OFF_BESIDE).
    M("rank", {"n_leaf_splits": 1, "self_score_splits": True, "subsample_rate": 0.8},
      learning_rate=0.1, data_seed=144, categorical=False),
    # The refinement fits the loop's weighted objective: on unweighted rows it raised the weighted
    # training loss (0.086 -> 0.148, 0.144 -> 0.178, 0.459 -> 0.478, 0.177 -> 0.223).
    M("binary", {"n_refine": 1}, max_depth=4, data_seed=733, weights="zeros"),
    M("poisson", {"n_refine": 1}, rounds=60, data_seed=568, weights="zeros"),
    M("regression", {"adaptive_leaf_experts": True, "n_refine": 1, "use_bootstrap": True},
      max_depth=4, data_seed=475, categorical=False, weights="zeros", cat_nan=True),
    # The leaf-splitting pass takes each tree out of the margins with what prediction reads from
    # its leaves: leaving a leaf's table or model terms behind kept them in the margins of the
    # leaves split in its place (0.136 -> 0.460 with lookup tables; 0.282 -> 0.353 with leaf
    # models, the weights ignored besides).
    M("regression", {"cat_lookup_smooth": 2.0, "n_leaf_splits": 1}, learning_rate=0.1,
      max_depth=4, rounds=60),
    M("regression", {"adaptive_leaf_experts": True, "n_leaf_splits": 1}, learning_rate=0.1,
      data_seed=996, weights="zeros"),
    # The backfit every `refine_every` rounds put each tree's Newton values back at the learning
    # rate: a tree whose part no other tree holds kept a learning rate's share of it, and the fit
    # ended with a training loss 1.8x the plain fit's here (held-out 0.893 against 0.587; now
    # 0.365). A line search now scales each refit, and a refit that would raise the training loss
    # leaves the tree as it was.
    M("regression", {"refine_every": 3}, learning_rate=0.1, data_seed=8),
    # A split leaf's new leaves took their rows' Newton value at the margins without the tree,
    # put back at the learning rate: each split gave up most of what its leaf held, a lookup leaf
    # its table too (the splits took the loss from 0.103 to 0.225, the refinement after them back
    # only to 0.109). A new leaf now keeps its parent's output and adds the learning rate's share
    # of the step its Newton value finds; a split, or the refinement after the splits, that would
    # raise the training loss is undone.
    M("regression", {"cat_lookup_smooth": 2.0, "early_stopping_rounds": 5, "fold_ordered": 2,
                     "n_leaf_splits": 1}, learning_rate=0.1, rounds=60, data_seed=134),
    # A ranking tree that splits on the score column can stretch the margins without changing any
    # order. Each row's derivative is that of its own pair, its partner held, so a leaf is pushed
    # by the pairs it holds both ends of, which its shift never changes: round after round the
    # same stretch trees pushed such pairs apart while the misordered pairs across their leaves
    # paid (0.494 after round 1, 0.660 at the end; rows of weight 0, never fitted to their own
    # pair, leave many pairs misordered, and full-step leaf corrections of three trees a round
    # stretch three times as fast). Such a tree now enters at the factor a line search on the
    # pair loss finds, at most its own step (now 0.192 at the end).
    M("rank", {"leaf_correction": 1, "n_trees_per_round": 3, "self_score_splits": True},
      max_depth=4, rounds=60, data_seed=227, categorical=False, weights="zeros", cat_nan=True),
    # The score column alone does the same, slower (0.558 after round 1, 0.950 at the end; now
    # 0.192).
    M("rank", {"self_score_splits": True}, max_depth=4, rounds=120, data_seed=222,
      categorical=False, weights="zeros"),
    # The bandwidth search refits every leaf from 0 for soft routing after the refinement and is
    # kept on the evaluation loss (here 0.615 -> 0.598), trading training loss for it (0.341 ->
    # 0.381 read softly): the refit check once laid its rise on the refinement before it
    # (0.371 -> 0.385, 0.237 -> 0.247); it turns the search off in every stage now.
    M("binary", {"n_refine": 1, "soft_leaf_bandwidth": 0.5}, learning_rate=0.1, rounds=60,
      data_seed=871, weights="zeros"),
    M("binary", {"n_refine": 1, "soft_leaf_bandwidth": 0.5}, max_depth=4, data_seed=875,
      weights="uniform"),
    # The bound on the trees of a lookup fit after the refinement, each tree judged from the
    # others' margins, together raised the training loss past the refinement's (0.50994 ->
    # 0.51014), and the order hold after it did too (0.5659 -> 0.5676): the bound now keeps the
    # trees as they were where it would raise it, the hold judged with it.
    M("poisson", {"cat_lookup_smooth": 5.0, "n_refine": 2}, data_seed=1, start=-3.0),
    M("poisson", {"cat_lookup_smooth": 5.0, "n_refine": 2}, data_seed=2, start=-3.0,
      monotone=(1, 1, 0, 0, 0)),
]

# One mix per known fault of the margins (named after the item of issue 53 that mends it), each
# failing the check named with it until its fault is mended. (The score column with several trees a round keeps the evaluation rows right and
# shows only in the training rows: tests/cpp/loop/margin_sweep_test.cpp holds its case. Dropout's
# evaluation cost is no fault of the margins.)
KNOWN_FAULTS = [
    pytest.param(M("multiclass", {"cat_lookup_smooth": 2.0}, data_seed=754), "runaway",
                 id="item1-multiclass-leave-one-out-lookups"),
    pytest.param(M("multiclass", {"cat_lookup_smooth": 2.0, "multiclass_pair_sequence": True},
                   learning_rate=0.1, data_seed=531), "runaway",
                 id="item1-class-pair-leave-one-out-lookups"),
    pytest.param(M("multiclass", {"adaptive_leaf_experts": True, "multi_output_tree": True},
                   learning_rate=0.1, rounds=60, data_seed=597), "runaway",
                 id="item1-shared-leave-one-out-experts"),
    pytest.param(M("poisson", {"fold_ordered": 2}, learning_rate=0.3, max_depth=4, rounds=60,
                   data_seed=185), "runaway", id="item2-fold-ordered-poisson"),
    pytest.param(M("regression", {"fold_ordered": 2, "cat_lookup_smooth": 2.0},
                   learning_rate=0.1, rounds=60, data_seed=191), "runaway",
                 id="item2-fold-copies-lookups"),
    pytest.param(M("regression", {"fold_ordered": 2, "adaptive_leaf_experts": True},
                   learning_rate=0.1, rounds=60, data_seed=281), "runaway",
                 id="item2-fold-copies-experts"),
    pytest.param(M("regression", {"early_stopping_rounds": 5, "refine_every": 5}, rounds=60,
                   learning_rate=0.3, data_seed=3), "history",
                 id="item4-early-stopping-cut-backfit"),
    pytest.param(M("binary", {"early_stopping_rounds": 5, "dart_rate": 0.1}, rounds=60,
                   learning_rate=0.3, max_depth=4, data_seed=321), "history",
                 id="item4-early-stopping-cut-dropout"),
    pytest.param(M("multiclass", {"early_stopping_rounds": 5, "refine_every": 5}, rounds=60,
                   learning_rate=0.3, data_seed=445), "history",
                 id="item4-early-stopping-cut-multiclass-backfit"),
    pytest.param(M("rank", {"auto_cat_interactions": True, "grow_policy": "oblivious"},
                   learning_rate=0.3, max_depth=4, rounds=60, data_seed=180), "history",
                 id="item6a-unseen-category-pairs"),
    pytest.param(M("regression", {"jit_ltso_enabled": True, "honest": True}, learning_rate=0.1,
                   max_depth=4, data_seed=93), "history",
                 id="item6b-derived-features-unseen-categories"),
    # Found by the sweep, in no item: "binary" without honest trees takes the leave-one-out
    # update, whose chain mapped a leaf model's leave-one-out value through the ratio
    # intercept / Newton value, the ratio item 2 names for the fold copies; now the intercept
    # moves the map's anchor. Numeric interaction columns give the leaf models wide codes to put
    # slopes on, and large intercepts with them.
    pytest.param(M("binary", {"adaptive_leaf_experts": True, "auto_interactions": True},
                   learning_rate=0.1, rounds=60, data_seed=26, categorical=False), "runaway",
                 id="found-binary-leave-one-out-expert-chain"),
    # Found beside it: the shared trees' class copies traced their chain from the robust values,
    # so the leave-one-out step's Newton values never took what the robust estimate changed.
    pytest.param(M("multiclass", {"multi_output_tree": True, "leaf_median": True},
                   learning_rate=0.1, rounds=60, data_seed=3), "runaway",
                 id="found-shared-leave-one-out-robust-values"),
    # Found after: a robust leaf value (median, clipped step) entered the leave-one-out chain
    # as the ratio robust / Newton, which scales a row's own estimate without bound when the
    # Newton value is near 0; the robust leaves are pinned now, on the serial path and in the
    # driver of several trees a round alike.
    pytest.param(M("binary", {"leaf_median": True}, learning_rate=0.3, rounds=60, data_seed=5),
                 "runaway", id="found-binary-leave-one-out-median"),
    pytest.param(M("binary", {"leaf_median": True, "n_trees_per_round": 2}, learning_rate=0.3,
                   rounds=60, data_seed=5), "runaway",
                 id="found-binary-leave-one-out-median-two-a-round"),
    pytest.param(M("binary", {"leaf_mad_clip": 2.0}, learning_rate=0.3, rounds=120,
                   data_seed=12), "runaway", id="found-binary-leave-one-out-clipped-step"),
    # Sibling smoothing blends a leaf with its sibling, folded as a ratio the same way.
    pytest.param(M("binary", {"leaf_sibling_smooth": 0.5}, learning_rate=0.3, rounds=120,
                   data_seed=18), "runaway", id="found-binary-leave-one-out-sibling-smoothing"),
    # A fold copy whose leaf holds no rows outside its fold stayed where it was, while the shrink
    # toward the parent gives such a leaf (one row alone, which the oblivious grower makes often)
    # most of its parent's value: the stored model added it round after round, the copy never.
    pytest.param(M("poisson", {"fold_ordered": 4, "grow_policy": "oblivious",
                               "hierarchical_shrinkage": 20.0}, learning_rate=0.1, max_depth=4,
                   rounds=60, data_seed=359, categorical=False), "runaway",
                 id="found-fold-copies-empty-out-of-fold-leaf"),
    pytest.param(M("poisson", {"fold_ordered": 4, "grow_policy": "oblivious",
                               "hierarchical_shrinkage": 20.0, "n_trees_per_round": 3},
                   learning_rate=0.1, max_depth=4, rounds=60, data_seed=359, categorical=False),
                 "runaway", id="found-fold-copies-empty-out-of-fold-leaf-three-a-round"),
    # The backfit took each tree out of the margins and put it back at full weight, while
    # prediction reads a dropout tree at its weight: after each put-back that shrank a weight,
    # the margins drifted from the stored model and later rounds refit the gap.
    pytest.param(M("poisson", {"dart_rate": 0.1, "grow_policy": "oblivious", "refine_every": 3},
                   learning_rate=0.3, data_seed=127, categorical=False), "runaway",
                 id="found-backfit-dropout-weights"),
    # A leaf model's value is its output where its terms' codes are 0, fitted together with its
    # slopes: leaves at labels x60 to x100 took values up to 12 beside slopes of -0.05 over codes
    # up to 255. The max_delta_step clamp cut the value to 0.5 and kept the slopes, so every row of
    # such a leaf moved by the part cut off, round after round. The sweep found it beside backfits
    # every 3 rounds; the plain loop runs away too.
    pytest.param(M("poisson", {"adaptive_leaf_experts": True, "grow_policy": "oblivious",
                               "max_delta_step": 0.5, "refine_every": 3},
                   learning_rate=0.1, rounds=60, data_seed=860, weights="uniform",
                   label_scale=60.5), "runaway", id="found-clamped-leaf-model-value-backfit"),
    pytest.param(M("poisson", {"adaptive_leaf_experts": True, "max_delta_step": 0.5},
                   learning_rate=0.1, rounds=60, data_seed=860, weights="uniform",
                   label_scale=100.0), "runaway", id="found-clamped-leaf-model-value"),
    pytest.param(M("regression", {"adaptive_leaf_experts": True, "grow_policy": "oblivious",
                                  "max_delta_step": 0.5},
                   learning_rate=0.1, rounds=60, data_seed=860, weights="uniform",
                   label_scale=100.0), "runaway", id="found-clamped-leaf-model-value-regression"),
]


# Missing values in every column kind and labels in other units: each mix's held-out loss must stay
# near that of the same mix fitted without missing values (margin_sweep.MISSING_RATIO). A penalty of
# half a log of the node's hessian in label units stopped the trees of small labels (regression at
# labels x 0.01: every tree a single leaf, a constant model) and most trees of the other tasks.
MISSING_VALUES = [
    M("regression", label_scale=0.01, num_nan=True, cat_nan=True),
    M("regression", {"grow_policy": "leafwise", "max_leaves": 12}, label_scale=0.05,
      num_nan=True),
    M("regression", {"honest": True}, label_scale=100.0, cat_nan=True, num_nan=True),
    M("poisson", label_scale=0.02, num_nan=True, cat_nan=True, max_depth=4),
    M("binary", num_nan=True, cat_nan=True, rounds=60),
    M("multiclass", {"multi_output_tree": True}, num_nan=True, cat_nan=True, rounds=60),
    M("rank", {"grow_policy": "leafwise", "max_leaves": 8}, num_nan=True, rounds=60),
]


def loop_checks(mix):
    """The loop's checks, the held-out one left out where its flags were read and explained."""
    if held_out_explained(mix.options):
        return tuple(c for c in LOOP_CHECKS if c != "held_out")
    return LOOP_CHECKS


@pytest.mark.parametrize("mix", HOLDING, ids=lambda m: m.describe())
def test_mix_is_held_to_its_predictions(mix):
    result = check_mix(mix, loop_checks(mix))
    assert failures(result) == {}, mix.describe()


@pytest.mark.parametrize("mix", MISSING_VALUES, ids=lambda m: m.describe())
def test_missing_values_and_label_units_keep_the_fit(mix):
    result = check_mix(mix, loop_checks(mix) + PATH_CHECKS)
    assert failures(result) == {}, mix.describe()


@pytest.mark.parametrize("mix,check", KNOWN_FAULTS)
def test_known_fault_mix_is_held_to_its_predictions(mix, check):
    result = check_mix(mix, loop_checks(mix))
    assert failures(result) == {}, f"{mix.describe()} (the fault fails the {check} check)"



# Mixes with monotone constraints (on numeric columns: a categorical one is refused), each held to
# its predictions and to its constraints: along every constrained feature, from many evaluation
# rows, every output goes the constraint's way, through `predict`, `predict_truncated` at the
# full tree count and soft routing.
# Poisson leaf splits under constraints ran away: new leaves stored past the bounds their split
# was judged in made the order hold clamp leaves no split touched, and the refit after each pass
# searched its step over values the hold then moved (and over split nodes' stale values).
CONSTRAINED_LEAF_SPLITS = [
    M("poisson", {"n_leaf_splits": 1}, max_depth=4, data_seed=329, categorical=False,
      monotone=(1, 0, 1, 1, -1)),
    M("poisson", {"n_leaf_splits": 1, "newton_decrement_cap": 0.5}, rounds=60, max_depth=4,
      data_seed=611, categorical=False, monotone=(1, 0, 1, -1, 0)),
]

CONSTRAINED = [
    M("regression", {"grow_policy": "leafwise", "max_leaves": 12, "cat_lookup_smooth": 2.0},
      monotone=(1, 0, -1, 0, 0)),
    M("regression", {"dart_rate": 0.1, "soft_leaf_bandwidth": 0.5}, max_depth=4,
      monotone=(1, 1, 0, 0, 0)),
    M("regression", {"self_score_splits": True, "refine_every": 5}, categorical=False,
      monotone=(0, 0, 0, 1, -1)),
    M("binary", {"honest": True, "refine_every": 5, "n_trees_per_round": 2},
      monotone=(1, -1, 0, 0, 0)),
    M("poisson", {"grow_policy": "oblivious", "n_trees_per_round": 2}, monotone=(-1, 0, 1, 0, 0)),
    M("multiclass", {"multi_output_tree": True, "cat_lookup_smooth": 2.0},
      monotone=(1, 0, 0, 0, 0)),
    M("multiclass", {"fold_ordered": 2, "early_stopping_rounds": 5}, rounds=60,
      monotone=(0, 0, -1, 0, 0)),
    # Soft routing answers a lookup leaf with its value, not its cells: the passes after the
    # loop that move leaf values (backfits, leaf corrections) must keep that value in order too.
    M("rank", {"cat_lookup_smooth": 2.0, "refine_every": 5}, data_seed=542,
      monotone=(1, 0, 0, 0, 0)),
    M("poisson", {"cat_lookup_smooth": 2.0, "grow_policy": "oblivious", "leaf_correction": 1},
      rounds=60, data_seed=351, monotone=(0, 1, 0, 0, 0)),
    # The ranking's refits after the loop (leaf splits, refinement) keep the order too.
    M("rank", {"n_leaf_splits": 1}, max_depth=4, data_seed=318, monotone=(0, 1, 0, 0, 0)),
    M("rank", {"n_refine": 1, "grow_policy": "leafwise", "max_leaves": 12},
      monotone=(1, 0, 1, 0, 0)),
    *CONSTRAINED_LEAF_SPLITS,
    # The constrained sweep once found the score column with several trees a round ending above
    # its first round here (0.667 -> 0.791).
    M("rank", {"n_trees_per_round": 3, "self_score_splits": True}, max_depth=4, data_seed=416,
      categorical=False, monotone=(-1, 0, 0, -1, 1)),
    # Ordered boosting's out-of-bag sample, kept per tree by the driver of several trees a round
    # as if it were an honest split, left the refinement only the out-of-bag fifth of the rows to
    # refit each tree on (0.644 -> 0.837).
    M("rank", {"n_refine": 1, "n_trees_per_round": 2, "ordered_boost": True,
               "subsample_rate": 0.8}, rounds=60, data_seed=752, monotone=(-1, -1, 1, 0, 0)),
    # An expert leaf whose slopes span more than its bounds loses them; its value, left where
    # the slopes add nothing (one end of their codes), stepped its rows the same way off each
    # round (0.858 -> 1.542).
    M("poisson", {"adaptive_leaf_experts": True, "fold_ordered": 2, "grow_policy": "leafwise",
                  "max_leaves": 12}, learning_rate=0.1, max_depth=4, data_seed=497,
      categorical=False, monotone=(1, 1, 0, 1, 0)),
    # Class copies of a multi-output tree were clamped into bounds read off their own values as if
    # a constrained grower had set them (split nodes' values among them): the clamp turned the
    # experts' leaves against their step, and the fit climbed (0.888 -> 1.112).
    M("multiclass", {"adaptive_leaf_experts": True, "multi_output_tree": True}, rounds=60,
      learning_rate=0.3, max_depth=4, data_seed=832, categorical=False, monotone=(0, 0, 0, 0, 1)),
    # The median of a leaf's logistic steps sat at its majority hump, often against the leaf's
    # Newton value, and the order hold kept it there: the fit climbed (0.595 -> 0.781).
    M("binary", {"grow_policy": "oblivious", "leaf_median": True}, data_seed=27,
      monotone=(0, -1, 1, 0, 0)),
    # The score column takes an order once a tree reads a constrained feature: the margin nodes
    # of that first tree read the margins of trees that read none. The last order hold once
    # ordered them all the same, moving values the history had scored (0.797 against predict
    # 0.784 here), and with several trees a round the round's later trees were grown and held
    # without the order prediction puts on them (0.686 against 0.684).
    M("rank", {"self_score_splits": True}, rounds=10, max_depth=4, data_seed=352,
      categorical=False, monotone=(0, -1, 0, 0, 0), cat_nan=True),
    M("regression", {"self_score_splits": True}, rounds=10, max_depth=4, data_seed=352,
      categorical=False, monotone=(0, -1, 0, 0, 0)),
    M("rank", {"self_score_splits": True, "n_trees_per_round": 3}, rounds=5, max_depth=4,
      data_seed=352, categorical=False, monotone=(0, -1, 0, 0, 0), cat_nan=True),
    # The bandwidth search after a refitting pass, its rise once laid on the pass (the refit
    # check turns the search off now): the search kept its refit behind the leaf splits alone
    # (0.018 -> 0.158), and from the refined trees it ended higher (1.1022 -> 1.1045).
    M("regression", {"n_refine": 1, "soft_leaf_bandwidth": 0.5, "cat_lookup_smooth": 2.0},
      learning_rate=0.1, rounds=60, data_seed=633, monotone=(-1, 0, 0, 0, 0)),
    M("regression", {"n_leaf_splits": 1, "refine_every": 3, "soft_leaf_bandwidth": 0.5,
                     "leaf_mad_clip": 2.0}, rounds=60, max_depth=4, data_seed=314,
      monotone=(1, 0, 0, 0, 0)),
    # The refinement fits the linear leaf terms and the keep test after it drops them on the
    # evaluation rows, each leaf left at its value for code 0: the training loss rose past the
    # loop's (0.8504 -> 0.8549). A refinement the test would leave worse is undone now.
    M("poisson", {"grow_policy": "oblivious", "dart_rate": 0.1, "leaf_linear": True,
                  "n_refine": 1}, learning_rate=0.1, rounds=60, data_seed=73, categorical=False,
      monotone=(-1, 1, -1, -1, 0), weights="uniform", cat_nan=True),
]


@pytest.mark.parametrize("mix", CONSTRAINED, ids=lambda m: m.describe())
def test_constrained_mix_keeps_its_constraints(mix):
    result = check_mix(mix, loop_checks(mix) + MONOTONE_CHECKS)
    assert failures(result) == {}, mix.describe()
    # Without the constraints the same fit goes against them: the sweeps bind.
    free, (x, _, ex, _) = fit_mix(Mix(**{**mix.__dict__, "monotone": ()}))
    assert monotone_checks(mix, free, x, ex)["monotone"] is not None, mix.describe()


@pytest.mark.parametrize("mix", CONSTRAINED_LEAF_SPLITS, ids=lambda m: m.describe())
def test_constrained_leaf_splits_leave_the_training_fit_no_worse(mix):
    # Each split keeps the order and each refit searches its step over the held tree, so the
    # passes end no worse on the training rows than the same fit without them.
    model, (x, y, _, _) = fit_mix(mix)
    without, _ = fit_mix(Mix(**{**mix.__dict__, "options": {**mix.options, "n_leaf_splits": 0}}))
    after = training_loss(mix.task, model.predict(x), y)
    before = training_loss(mix.task, without.predict(x), y)
    assert after <= before, f"{mix.describe()}: {after!r} against {before!r} without the passes"


# The prediction paths: `predict_truncated` at the full tree count, `predict_with_tree_mask` with
# every tree on, `predict_pruned` at tau 0 and soft routing at bandwidth 1e-6 give every
# evaluation row `predict`'s margin, rows with levels training never saw and missing categories
# included.
PATHS_HOLDING = [
    M("regression", unseen=False),
    M("regression", weights="zeros", cat_nan=True, monotone=(1, 0, 0, 0, 0), unseen=False),
    M("binary", {"auto_cat_interactions": True}, cat_nan=True, unseen=False),
    M("poisson", {"dart_rate": 0.1, "grow_policy": "leafwise", "max_leaves": 12},
      weights="uniform", unseen=False),
    M("multiclass", {"dart_rate": 0.1}, unseen=False),
    M("multiclass", {"multi_output_tree": True}, cat_nan=True, unseen=False),
    M("rank", {"grow_policy": "oblivious", "honest": True}, unseen=False),
    # Soft routing once answered a lookup leaf with its value and dropped the leaf models' terms;
    # the raw walks once routed a missing value of a pair split apart.
    M("poisson", {"cat_lookup_smooth": 2.0}, unseen=False),
    M("regression", {"adaptive_leaf_experts": True}, unseen=False),
    M("binary", {"jit_catpair_enabled": True, "jit_catpair_min_node_rows": 32}, cat_nan=True,
      unseen=False),
    # A level no training row had once went the missing way on the coded walk and blended on the
    # raw ones.
    M("regression"),
    M("binary", {"jit_catpair_enabled": True, "jit_catpair_min_node_rows": 32}, cat_nan=True),
    # Two levels each seen alone but never together give the pair column a code no training row
    # had (5 and 9 such evaluation rows here, no unseen level besides): the raw walks once blended
    # the pair column's unseen code where `predict` sent it to one side.
    M("binary", {"auto_cat_interactions": True}, data_seed=9, unseen=False),
    M("multiclass", {"auto_cat_interactions": True}, data_seed=9, cat_nan=True, unseen=False),
    # Rows on a split's edge: whole codes read as numbers, the rows a derived feature clamps (a
    # hinge's 0) and the fold-evidence columns (a value a level). Soft routing gives such a row
    # half of each child at every bandwidth, and its check leaves them out; the other paths hold.
    M("binary", categorical=False, unseen=False),
    M("regression", {"jit_ltso_enabled": True}, unseen=False),
    M("binary", {"cat_fold_evidence": True}, unseen=False),
]


@pytest.mark.parametrize("mix", PATHS_HOLDING, ids=lambda m: m.describe())
def test_prediction_paths_agree(mix):
    result = check_mix(mix, PATH_CHECKS)
    assert failures(result) == {}, mix.describe()


# Starts far below and far above the labels, on every training and evaluation row: the loop's
# margins, its history and every prediction path read the start, and no fit ends above it. A
# "poisson" Newton step from 5 below once carried its leaves far past their labels (training loss
# 1.7e39 at the end against 41.7 at the start at labels x20; 7e18 with honest lookups); each
# leaf now lands at most on its rows' optimum.
FAR_STARTS = [
    M("poisson", label_scale=20.0, start=-5.0),
    M("poisson", data_seed=3, start=-5.0),
    M("poisson", {"n_trees_per_round": 3}, label_scale=5.0, start=-5.0),
    M("poisson", {"cat_lookup_smooth": 2.0, "honest": True}, label_scale=10.0, start=-5.0),
    M("poisson", {"refine_every": 3, "n_refine": 1}, label_scale=10.0, start=-5.0),
    M("poisson", {"leaf_correction": 1}, label_scale=10.0, start=-3.0),
    M("poisson", {"fold_ordered": 2}, learning_rate=0.1, label_scale=10.0, start=-3.0),
    M("poisson", label_scale=10.0, start=5.0),
    M("regression", {"honest": True}, label_scale=3.0, start=-5.0),
    M("regression", {"cat_lookup_smooth": 2.0, "n_trees_per_round": 2}, start=5.0),
    M("binary", learning_rate=0.1, start=-3.0),
    M("binary", {"grow_policy": "leafwise", "max_leaves": 12}, learning_rate=0.1, start=3.0),
]


@pytest.mark.parametrize("mix", FAR_STARTS, ids=lambda m: m.describe())
def test_far_start_is_held_to_its_predictions(mix):
    units = ("label_units",) if mix.task == "regression" else ()
    result = check_mix(mix, loop_checks(mix) + PATH_CHECKS + units)
    assert failures(result) == {}, mix.describe()


# A "poisson" leaf correction whose refit is undone keeps the chain's tree and bounds it: it once
# entered the margins out of order under monotone constraints, the hold after the loop moved it,
# and the history parted from predict (3.0912 against 3.1323 from round 7; 1.62930 against
# 1.62883).
FALLBACK_HELD = [
    M("poisson", {"leaf_correction": 1, "fold_ordered": 4}, data_seed=454,
      monotone=(-1, 1, 1, 0, 0), start=-5.0),
    M("poisson", {"leaf_correction": 1, "refine_every": 3}, data_seed=773,
      monotone=(0, -1, 1, 0, 0), cat_nan=True),
    # So does a backfit that keeps a tree of terms or tables and bounds it at the margins the refits
    # before it moved (1.2794 against 1.2834; from 3 below 1.52927 against 1.52908).
    M("poisson", {"adaptive_leaf_experts": True, "refine_every": 3}, data_seed=742,
      monotone=(1, 1, 0, 0, 0)),
    M("poisson", {"cat_lookup_smooth": 5.0, "refine_every": 3}, data_seed=742,
      monotone=(1, 1, 0, 0, 0), start=-3.0),
]


@pytest.mark.parametrize("mix", FALLBACK_HELD, ids=lambda m: m.describe())
def test_undone_correction_enters_the_margins_as_stored(mix):
    assert failures(check_mix(mix, ("history", "bits"))) == {}, mix.describe()


# `max_delta_step` bounds every stored node value (docs/step_cap_and_monotone.md): within the
# cap / k for "multiclass" with k trees a class and round, within the cap of one shift for "rank";
# lookup cells, with or without a constraint, keep what the chain gave them, save those the order
# hold moves, which land within the cap (the hold once left outputs far past it: 13.9 against a
# cap of 0.5 at labels x10, -0.50 against 0.25 for two class trees a round).
CAP = {"max_delta_step": 0.5}
CAPPED = [
    M("regression", {**CAP, "cat_lookup_smooth": 2.0}, label_scale=10.0),
    M("regression", {**CAP, "adaptive_leaf_experts": True}, label_scale=10.0),
    M("regression", {**CAP, "n_refine": 1, "n_leaf_splits": 1}, label_scale=10.0),
    M("poisson", {**CAP, "leaf_correction": 1}, label_scale=20.0, start=-5.0),
    M("multiclass", {**CAP, "n_trees_per_round": 2}),
    M("multiclass", {**CAP, "multi_output_tree": True}),
    M("rank", {**CAP, "cat_lookup_smooth": 2.0}),
    M("regression", {**CAP, "cat_lookup_smooth": 2.0}, label_scale=10.0, monotone=(1, 0, 0, 0, 0)),
    M("poisson", {**CAP, "cat_lookup_smooth": 2.0, "grow_policy": "oblivious"}, label_scale=20.0,
      monotone=(0, 1, 0, 0, 0)),
    M("binary", {**CAP, "cat_lookup_smooth": 2.0, "leaf_correction": 1}, monotone=(1, 0, 0, 0, 0)),
    M("multiclass", {**CAP, "cat_lookup_smooth": 2.0, "n_trees_per_round": 2},
      monotone=(1, 0, 0, 0, 0)),
    M("multiclass", {**CAP, "cat_lookup_smooth": 2.0, "multi_output_tree": True},
      monotone=(0, 0, 1, 0, 0)),
    M("rank", {**CAP, "cat_lookup_smooth": 2.0}, monotone=(1, 0, 0, 0, 0)),
]


@pytest.mark.parametrize("mix", CAPPED, ids=lambda m: m.describe())
def test_stored_values_keep_the_cap(mix):
    assert check_mix(mix, ("cap",))["cap"] is None, mix.describe()
    # Without the cap the same fit steps past it: the check binds.
    free, _ = fit_mix(Mix(**{**mix.__dict__, "options": {
        k: v for k, v in mix.options.items() if k != "max_delta_step"}}))
    assert values_past_cap(mix, model_record(free)) is not None, mix.describe()


def _first_lookup(record):
    return next(table for tree in record["trees"] for table in tree["cat_lookups"] if table)


def test_cap_check_reads_the_cap_as_the_readme_states_it():
    # Past the cap on a leaf; a lookup cell past it is not, constraint or not.
    plain = M("regression", {**CAP, "cat_lookup_smooth": 2.0})
    record = model_record(fit_mix(plain)[0])
    assert values_past_cap(plain, record) is None
    _first_lookup(record)["bin_values"][0] = 0.6
    assert values_past_cap(plain, record) is None
    constrained = Mix(**{**plain.__dict__, "monotone": (1, 0, 0, 0, 0)})
    assert values_past_cap(constrained, record) is None
    record["trees"][0]["values"][-1] = -0.51
    assert values_past_cap(plain, record) is not None
    # Two class trees a round: half the cap.
    classes = M("multiclass", {**CAP, "n_trees_per_round": 2})
    record = model_record(fit_mix(classes)[0])
    assert values_past_cap(classes, record) is None
    record["trees"][5]["values"][0] = 0.3
    assert values_past_cap(classes, record) is not None
    # A ranking tree shifted as a whole keeps the cap; one value past the shifted window does not.
    ranking = M("rank", CAP)
    record = model_record(fit_mix(ranking)[0])
    values = record["trees"][2]["values"]
    values[:] = [v + 3.0 for v in values]
    assert values_past_cap(ranking, record) is None
    values[0] = min(values[1:]) + 1.01
    assert values_past_cap(ranking, record) is not None

