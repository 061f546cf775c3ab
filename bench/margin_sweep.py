"""Random option mixes fitted and checked against their own predictions (the checks of
tests/python/margin_sweep.py: history against `predict`, the same to the bit, no runaway, no
refitting pass that raises the training loss, the held-out loss against the plain fit, and the
prediction paths against `predict`; with --monotone each mix also draws a constraint vector and
options that move leaf values, and its sweeps along the constrained features must keep the order).
Each mix also draws sample weights (none, uniform, with zeros), missing categorical and numeric
values and, for "regression" and "poisson", a label scale from 0.01 to 100 (log-uniform) from a
stream of its own, and the strengths that act in the loss's units from another, so the option
mixes of a seed are those of runs without them. The label_units check fits each "regression" mix
again at its labels times 2^-7 and 2^7. A split criterion is drawn from a stream of its own too
(see CRITERIA), and the "climb" check fits each mix without its passes after the loop and asks
that no round (the first from the start scores alone) raise the training objective past
CLIMB_RATIO times its lowest. A start far below or far above the labels
(margin_sweep.start_margin) is drawn from a stream of its own too, for half the "regression",
"binary" and "poisson" mixes (--start-chance); every fit and prediction of such a mix takes it.
The "cap" check holds the stored values of the mixes with `max_delta_step` (drawn for a tenth of
the mixes; --cap-chance draws it for more, the other options as drawn) to the cap that
docs/step_cap_and_monotone.md describes.

    PYTHONPATH=build/test python3 bench/margin_sweep.py --n 400 --seed 1 [--task binary] [--list]
        [--monotone] [--jobs 3] [--checks history,refit] [--no-extras] [--no-criteria]
        [--no-starts] [--start-chance 0.5] [--cap-chance 0.1] [--json out.json]
        [--missing-ratios]

--json writes each mix's description and failures (by index) to a file, for
bench/margin_sweep_compare.py to set the runs of two builds side by side.

--missing-ratios prints, instead of the checks, the quantiles of each mix's held-out loss against
that of the same mix fitted without missing values (the second half of the held_out check, whose
bound is margin_sweep.MISSING_RATIO), by task and by what the mix draws.

Prints every failing mix with the known faults its failures belong to, then for each check the
failure rate of the mixes with and without each option (an option far above its "without" rate is
where that check's fault lives), the failures per known fault, and the smallest failing mixes per
check.
"""

import argparse
import collections
import json
import multiprocessing
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from margin_sweep import (  # noqa: E402
    CHECKS, HELD_OUT_EXPLAINED, MISSING_RATIO, TASKS, check_mix, failures, fit_mix, minimize,
    missing_value_losses, random_mix)
from margin_sweep import (  # noqa: E402
    after_loop_passes, loss_weights, start_margin, started, training_loss, trees_per_round,
    without_passes)

# The split criteria a mix may grow its trees by: drawn for each mix from a stream of their own
# (as the extras are), so the option mixes of a seed are those of runs without them. "newton" is
# the default; the others grow depth-wise trees on values of their own and refit the values.
CRITERIA = ("newton", "sign", "auc", "rank")
# The climb check: the training objective after each round of the loop (the passes after it off)
# may end no higher than this many times its lowest, and no round may raise it by more than
# CLIMB_STEP of its value. Newton steps of the true gradients on leaves that come back round after
# round cannot raise it beyond the learning rate's overshoot; a criterion whose values pointed
# against their rows once ended at 2.1 times its lowest (binary "sign", 150 rounds).
CLIMB_CHECK = "climb"
CLIMB_RATIO = 1.05
CLIMB_STEP = 0.01


def draw_criteria(seed, mixes):
    """A split criterion for each mix, in place, from a stream of its own: half the mixes keep
    "newton", the others take one of the rest."""
    rng = np.random.default_rng([seed, 13])
    for mix in mixes:
        if rng.random() < 0.5:
            mix.options["split_criterion"] = str(rng.choice(CRITERIA[1:]))


def climb_check(mix):
    """None, or how the loop's training objective climbed: the mix fitted without its passes
    after the loop (they refit the trees the rounds made), its weighted training loss after every
    round through `predict_truncated` (from the mix's start). Multiclass is left out: its trees
    never take a criterion's values, and its rounds are checked by the runaway check."""
    if mix.task == "multiclass":
        return None
    options = without_passes(mix.options, after_loop_passes(mix.options))
    model, (x, y, _, _) = fit_mix(mix, options)
    init = started(start_margin(mix, y), len(x))
    per = max(1, trees_per_round(model, mix))
    weights = loss_weights(mix)
    # The start scores alone come first: a first round that steps past its rows climbs too.
    losses = np.array([training_loss(mix.task, model.predict_truncated(x, t, **init), y, weights,
                                     options)
                       for t in range(0, model.n_trees() + 1, per)])
    if mix.task == "poisson":
        # mu - y ln mu is the deviance less a constant of the labels: the deviance keeps the
        # ratios above on a loss that is never negative.
        rows = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0)), 0.0) - y
        w = np.ones_like(y) if weights is None else np.asarray(weights)
        losses = losses + float(np.sum(rows * w) / np.sum(w))
    if len(losses) < 2:
        return None
    out = []
    low = int(np.argmin(losses))
    if not losses[-1] <= CLIMB_RATIO * losses[low]:
        out.append(f"training loss {losses[-1]:.4g} at the end against {losses[low]:.4g} "
                   + (f"at round {low}" if low else "at the start"))
    steps = losses[1:] / losses[:-1]
    worst = int(np.argmax(steps))
    if not steps[worst] <= 1.0 + CLIMB_STEP:
        out.append(f"round {worst + 1} raised it {losses[worst]:.4g} -> {losses[worst + 1]:.4g}")
    return "; ".join(out) or None

ROBUST = ("leaf_median", "leaf_mad_clip", "leaf_trim_pct", "leaf_median_blend")


def _soft_terms(o):
    return bool(o.get("cat_lookup_smooth") or o.get("adaptive_leaf_experts") or o.get("leaf_linear"))


# The faults known when the sweep was last read, each by the check it fails and the options (and,
# for the prediction paths, the kinds of rows) that reach it: a failure with none of them present
# is a new finding. (mix, check, rows: the kinds of disagreeing rows) -> bool.
KNOWN = {
    "a: multiclass refinement undoes the fit": lambda m, c, r: (
        m.task == "multiclass" and bool(m.options.get("n_refine"))
        and c in ("refit", "held_out", "runaway")),
    "a: constraints reaching unused features": lambda m, c, r: (
        c.startswith("monotone") and any(m.monotone)),
    "b: robust leaf values": lambda m, c, r: (
        m.task in ("binary", "poisson", "multiclass") and any(m.options.get(k) for k in ROBUST)
        and c in ("runaway", "held_out", "history", "refit")),
    "c: poisson leaf splits after early stopping": lambda m, c, r: (
        m.task == "poisson" and bool(m.options.get("n_leaf_splits"))
        and bool(m.options.get("early_stopping_rounds"))),
    "c: lookups, experts and sign confidence": lambda m, c, r: (
        bool(m.options.get("cat_lookup_smooth")) and bool(m.options.get("adaptive_leaf_experts"))
        and bool(m.options.get("sign_confidence_gamma"))),
    "c: rank oblivious, fold evidence, empirical Bayes, refinement": lambda m, c, r: (
        m.task == "rank" and m.options.get("grow_policy") == "oblivious"
        and all(m.options.get(k) for k in ("cat_fold_evidence", "leaf_eb", "n_refine"))),
    # The prediction paths' faults of soft lookups and terms, of NaN at pair splits and of unseen
    # levels (category pairs no training row had among them) are mended: such rows are new
    # findings now. The constrained soft sweeps keep the family.
    "d: soft walks drop lookup cells and expert terms": lambda m, c, r: (
        c == "monotone_soft" and _soft_terms(m.options)),
    **{f"explained: {name}": (lambda name: lambda m, c, r: (
        c == "held_out" and bool(m.options.get(name))))(name) for name in HELD_OUT_EXPLAINED},
    # The refitting passes fit the training rows' out-of-fold evidence codes, while `predict`
    # reads the training rows through the full tables.
    "explained: the passes fit the out-of-fold evidence": lambda m, c, r: (
        c == "refit" and bool(m.options.get("cat_fold_evidence")) and m.categorical),
    # The loop fits them too: its margins are the model's on those codes and its loss there falls
    # round after round, while the training loss of `predict` climbs where the fold codes' noise is
    # all the trees find (constraints against the signal: seed 1, mix 1466).
    "explained: the loop fits the out-of-fold evidence": lambda m, c, r: (
        c in ("runaway", CLIMB_CHECK) and bool(m.options.get("cat_fold_evidence"))
        and m.categorical),
    # The ranking's refinement refits every tree, each up to twice its step as the single-output
    # refinement does, on pairs of one partner a row: on 500 rows it fits those pairs' noise, most
    # with two or three trees a round (seed 2, mix 1592: training pair loss 0.150 -> 0.038,
    # held-out 0.608 -> 1.083; one tree a round 0.769). At 3,000 rows it costs 9 %.
    "explained: the ranking's refinement fits its pairs": lambda m, c, r: (
        c == "held_out" and m.task == "rank" and bool(m.options.get("n_refine"))),
    # One random threshold a feature on each oblivious level learns slowly: an under-fit at 30
    # rounds (seed 2, mix 930: training loss 0.54 against 0.24, held-out 0.85 against 0.48; at 300
    # rounds 0.29 against 0.24).
    "explained: random thresholds on oblivious levels": lambda m, c, r: (
        c == "held_out" and bool(m.options.get("extra_trees"))
        and m.options.get("grow_policy") == "oblivious"),
    # An honest tree's values are the Newton steps of its estimation rows alone: a round may raise
    # the loss of the training rows as a whole (seed 2, mixes 17 and 139: about 1.3 % in a round,
    # never with honest off).
    "explained: honest values come from the estimation rows": lambda m, c, r: (
        c == CLIMB_CHECK and bool(m.options.get("honest"))),
    # Tree dropout scales the dropped trees down after they were added: the first t trees at their
    # final weights are not the margins the loop had after them (seed 3, mix of seed 331, poisson
    # with oblivious trees: 6.19 -> 11.05 at the 25th; without dropout no round rises).
    "explained: dropout rescales the trees after the round": lambda m, c, r: (
        c == CLIMB_CHECK and bool(m.options.get("dart_rate"))),
    "f: fold-ordered runs under constraints": lambda m, c, r: (
        bool(m.options.get("fold_ordered")) and any(m.monotone)),
    # Far starts. A "binary" leaf's Newton step from a start far from its rows is their mean
    # gradient over a curvature of about e^-5, tens of logits, and no bound holds it as the log
    # link's optimum holds a "poisson" leaf: the margins swing past the labels and back (seed 1,
    # mix 2934, no option but the start +5 at lr 0.3: training log-loss 2.51 at the start, 25.7 at
    # the end; the same before the poisson bound).
    "g: binary steps from a far start overshoot": lambda m, c, r: (
        m.task == "binary" and bool(m.start) and c in ("runaway", "held_out", CLIMB_CHECK)),
    # docs/poisson.md: a dropout round puts its dropped trees back after its new tree landed on
    # the optimum of the margins without them, so from a far start the fit comes back from above
    # over some hundred rounds (seed 2 --monotone, mix 846, at 30 rounds: training deviance far
    # above its first round; the same mix at 300 rounds holds out at 39.6 against the plain fit's
    # 41.9 at 30).
    "explained: dropout from a far start comes back from above": lambda m, c, r: (
        m.task == "poisson" and m.start < 0 and bool(m.options.get("dart_rate"))
        and c in ("runaway", "held_out", CLIMB_CHECK)),
    # From far below, rows that no split sets apart from rows near their labels come back only by
    # their leaf's shared step, and a lookup cell or small leaf whose training rows hold no count
    # has its optimum below any start: it stays there, and held-out rows routed to it pay. The
    # criteria other than "newton" grow on values that carry no gradient magnitude and set such
    # rows apart less often ("sign" alone at lr 0.1, data seed 366, labels x0.89, start -5: 49
    # held-out rows still 2.5 below the base margin hold a third of the deviance; 1.78 against the
    # plain fit's 1.08, and 1.72 at 300 rounds).
    "explained: far below, rows no split sets apart stay near the start": lambda m, c, r: (
        m.task == "poisson" and m.start < 0 and c == "held_out"
        and (m.options.get("split_criterion", "newton") != "newton"
             or bool(m.options.get("cat_lookup_smooth"))
             or bool(m.options.get("leaf_correction")))),
}


def known_faults(mix, check=None, rows=frozenset()):
    """The known faults a failure of `check` by `mix` belongs to (any check when None)."""
    checks = [check] if check else CHECKS
    return sorted({name for name, reaches in KNOWN.items() for c in checks
                   if reaches(mix, c, set(rows))})


def option_keys(mix):
    """The features of a mix the summary groups by: the task and each option set (a grower by
    its name, other options by name=value when the value matters)."""
    keys = [f"task={mix.task}"]
    if mix.weights:
        keys.append(f"weights={mix.weights}")
    if mix.cat_nan:
        keys.append("cat_nan")
    if mix.num_nan:
        keys.append("num_nan")
    if mix.label_scale != 1.0:
        keys.append("labels<0.1" if mix.label_scale < 0.1 else
                    "labels>10" if mix.label_scale > 10.0 else "labels 0.1-10")
    if mix.start:
        keys.append(f"start {mix.start:+g}")
    keys += [f"monotone[{j}]={sign:+d}" for j, sign in enumerate(mix.monotone) if sign]
    if mix.options and not mix.categorical:
        keys.append("numeric")
    for name, value in sorted(mix.options.items()):
        if name in ("max_leaves", "jit_catpair_min_node_rows", "cat_offset_passes"):
            continue
        keys.append(f"{name}={value}" if name in ("fold_ordered", "grow_policy",
                                                  "n_trees_per_round", "split_criterion")
                    else name)
    return keys


def run_mix(job):
    """(failures, rows of each failing path check) of one mix."""
    mix, checks = job
    try:
        result = check_mix(mix, checks)
        bad = failures(result)
        if CLIMB_CHECK in checks:
            climbed = climb_check(mix)
            if climbed is not None:
                bad[CLIMB_CHECK] = climbed
        return bad, result["rows"]
    except Exception as e:  # noqa: BLE001 - a raising fit is a finding too
        return {"error": f"{type(e).__name__}: {e}"}, {}


def missing_ratio(mix):
    """The mix's held-out loss over that of its fit without missing values (NaN if it raises)."""
    try:
        model, (_, y, _, _) = fit_mix(mix)
        model.set_soft_predict_bandwidth(0.0)
        mine, base = missing_value_losses(mix, model, start_margin(mix, y))
        return mine / base
    except Exception:  # noqa: BLE001 - a raising fit is a finding of the checks, not here
        return float("nan")


def print_missing_ratios(mixes, ratios):
    groups = collections.defaultdict(list)
    for mix, r in zip(mixes, ratios):
        groups["all"].append(r)
        groups[f"task={mix.task}"].append(r)
        for key in ("cat_nan", "num_nan"):
            if getattr(mix, key):
                groups[key].append(r)
        if mix.label_scale != 1.0:
            groups["labels rescaled"].append(r)
    print(f"held-out loss / the same mix without missing values (bound {MISSING_RATIO})")
    print(f"   {'mixes':24s} {'n':>5s} {'median':>7s} {'q90':>7s} {'q99':>7s} {'max':>7s} "
          f"{'over':>5s}")
    for key, values in groups.items():
        v = np.array([x for x in values if np.isfinite(x)])
        if len(v) == 0:
            continue
        q = np.quantile(v, [0.5, 0.9, 0.99])
        print(f"   {key:24s} {len(v):5d} {q[0]:7.3f} {q[1]:7.3f} {q[2]:7.3f} {v.max():7.3f} "
              f"{int(np.sum(v > MISSING_RATIO)):5d}")


def _one_processor(counter):
    # Each worker's pool gets one processor of its own: the machine is shared, and results do
    # not depend on the thread count.
    with counter.get_lock():
        index = counter.value
        counter.value += 1
    if hasattr(os, "sched_setaffinity"):
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpus[index % len(cpus)]})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200, help="number of random mixes")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--task", choices=TASKS)
    ap.add_argument("--list", action="store_true", help="print every mix, not only failures")
    ap.add_argument("--minimize", action="store_true",
                    help="reduce each failing mix to the options that keep it failing")
    ap.add_argument("--monotone", action="store_true",
                    help="draw monotone constraints for every mix and check its sweeps")
    ap.add_argument("--jobs", type=int, default=1,
                    help="worker processes, one processor each")
    ap.add_argument("--checks", default=",".join((*CHECKS, CLIMB_CHECK)),
                    help="comma-separated checks to run (default: all)")
    ap.add_argument("--no-extras", action="store_true",
                    help="no sample weights, no drawn missing values, labels as drawn")
    ap.add_argument("--no-criteria", action="store_true",
                    help="every mix grows its trees by the Newton criterion")
    ap.add_argument("--missing-ratios", action="store_true",
                    help="print the held-out ratios against the fits without missing values")
    ap.add_argument("--no-starts", action="store_true",
                    help="every mix starts from the model's own start score")
    ap.add_argument("--start-chance", type=float, default=0.5,
                    help="chance of a far start for a regression, binary or poisson mix")
    ap.add_argument("--cap-chance", type=float, default=0.1,
                    help="chance of max_delta_step (the other draws stay)")
    ap.add_argument("--json", help="write each mix's description and failures to this file")
    args = ap.parse_args()
    checks = tuple(c for c in args.checks.split(",") if c)
    unknown = set(checks) - {*CHECKS, CLIMB_CHECK}
    if unknown:
        ap.error(f"unknown checks {sorted(unknown)}; the checks are "
                 f"{', '.join((*CHECKS, CLIMB_CHECK))}")
    rng = np.random.default_rng(args.seed)
    extras = None if args.no_extras else np.random.default_rng([args.seed, 7])
    strengths = None if args.no_extras else np.random.default_rng([args.seed, 11])
    starts = None if args.no_starts else np.random.default_rng([args.seed, 17])
    mixes = [random_mix(rng, args.task, monotone=args.monotone, extras_rng=extras,
                        strengths_rng=strengths, start_rng=starts,
                        start_chance=args.start_chance, cap_chance=args.cap_chance)
             for _ in range(args.n)]
    if not args.no_criteria:
        draw_criteria(args.seed, mixes)
    if args.missing_ratios:
        if args.jobs > 1:
            counter = multiprocessing.Value("i", 0)
            with multiprocessing.Pool(args.jobs, _one_processor, (counter,)) as pool:
                ratios = pool.map(missing_ratio, mixes, chunksize=4)
        else:
            ratios = list(map(missing_ratio, mixes))
        print_missing_ratios(mixes, ratios)
        return
    jobs = [(mix, checks) for mix in mixes]
    rows = []
    mins = []
    start = time.perf_counter()
    if args.jobs > 1:
        counter = multiprocessing.Value("i", 0)
        with multiprocessing.Pool(args.jobs, _one_processor, (counter,)) as pool:
            results = pool.map(run_mix, jobs, chunksize=4)
    else:
        results = map(run_mix, jobs)
    for i, (mix, (bad, kinds)) in enumerate(zip(mixes, results)):
        rows.append((mix, bad, kinds))
        if bad or args.list:
            print(f"[{i}] {mix.describe()}")
            for check, what in bad.items():
                known = known_faults(mix, check, kinds.get(check, ()))
                print(f"      {check}: {what}\n        known: {'; '.join(known) or 'NONE'}")
                # A variant that fails with `predict` itself is the same fault.
                same = check.startswith("monotone_") and "monotone" in bad
                if args.minimize and check in CHECKS and not same:
                    small = minimize(mix, check)
                    mins.append((check, small))
                    print(f"      minimal: {small.describe()}")
    print(f"\n{len(rows)} mixes in {time.perf_counter() - start:.0f} s; "
          f"{sum(1 for _, b, _ in rows if b)} fail a check")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({
            "args": vars(args),
            "mixes": [{"index": i, "mix": mix.describe(), "failures": bad,
                       "known": {c: known_faults(mix, c, kinds.get(c, ())) for c in bad}}
                      for i, (mix, bad, kinds) in enumerate(rows)]}, indent=1))
    for check in (*CHECKS, CLIMB_CHECK, "error"):
        failing = [(m, b, k) for m, b, k in rows if check in b]
        if not failing:
            continue
        print(f"\n== {check}: {len(failing)} of {len(rows)} mixes")
        with_opt = collections.Counter()
        fail_with = collections.Counter()
        for mix, bad, _ in rows:
            for key in option_keys(mix):
                with_opt[key] += 1
                fail_with[key] += check in bad
        total_fail = len(failing)
        print(f"   {'option':40s} {'fail/with':>10s} {'rate':>6s} {'rate without':>13s}")
        ranked = sorted(with_opt, key=lambda k: -(fail_with[k] / with_opt[k]))
        for key in ranked:
            if fail_with[key] == 0:
                continue
            without = len(rows) - with_opt[key]
            rate_without = (total_fail - fail_with[key]) / without if without else float("nan")
            print(f"   {key:40s} {fail_with[key]:>4d}/{with_opt[key]:<5d} "
                  f"{fail_with[key] / with_opt[key]:6.2f} {rate_without:13.2f}")
        families = collections.Counter()
        for mix, _, kinds in failing:
            for name in known_faults(mix, check, kinds.get(check, ())) or ["NONE"]:
                families[name] += 1
        print("   by known fault (a failure may belong to several):")
        for name, count in families.most_common():
            print(f"     {count:5d}  {name}")
        print("   the smallest failing mixes that reach no known fault first:")
        ordered = sorted(failing, key=lambda mbk: (
            bool(known_faults(mbk[0], check, mbk[2].get(check, ()))), len(mbk[0].options)))
        for mix, bad, _ in ordered[:8]:
            print(f"     {mix.describe()}\n       {bad[check]}")

    if mins:
        print("\n== minimal failing mixes by check and option set")
        groups = collections.Counter(
            (check, m.task, tuple(sorted(k for k in m.options))) for check, m in mins)
        for (check, task, names), count in sorted(groups.items(), key=lambda g: -g[1]):
            probe = next(m for c, m in mins if c == check and m.task == task
                         and tuple(sorted(m.options)) == names)
            print(f"   {count:4d} x {check:14s} {task:10s} {', '.join(names) or '(none)'}"
                  f"   [{'; '.join(known_faults(probe, check)) or 'NEW'}]")


if __name__ == "__main__":
    main()
