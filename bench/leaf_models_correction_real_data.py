"""Leaf models (`adaptive_leaf_experts`, lookup tables) under the leaf correction, the correction
under Adam and momentum, and leaf models beside rows of weight 0 under momentum, on the real counts
bench/poisson_starts_real_data.py reads, across builds.

Mixes ("poisson", learning_rate 0.3, 60 rounds, seed 7): leaf models with `leaf_correction` 1 and
2; leaf models with `cat_lookup_smooth` 5 and `leaf_correction` 1; `adam_beta2` 0.9 and
`grad_momentum` 0.9 with `leaf_correction` 2; and, as the ordinary fit beside them, the plain leaf
correction (2) without either. Weighted mixes: leaf models under `grad_momentum` 0.9 and under
`adam_beta2` 0.9 with a fifth of the training rows (drawn with seed 11) at weight 0. Starts: the
plain one and 3 below the log of the training mean. The eight count sets without an exposure, each
cut 70/30 once (seed 0); categorical columns enter as their codes.

Per fit: the held-out mean Poisson deviance, the held-out mean prediction over the mean label,
the trees that raise the (weighted) training deviance, and a hash of the held-out predictions.

    python3 bench/leaf_models_correction_real_data.py --module build/test --module <before build>

Per build: the geometric mean of the held-out deviance per mix and start, the range of the
held-out mean over the labels', and the trees that raised the training deviance. The first build
is compared with each other: per mix and start, the geometric mean and range of
the held-out deviance ratios, the fits whose predictions are the same bits, and the trees that
raised the training deviance in each build.
"""

import hashlib
import sys

import numpy as np

from module_runs import compared_builds
from poisson_starts_real_data import ELEVEN, SETS, load

ROUNDS = 60
# The eight of the eleven sets without an exposure (SETS holds more, run by name elsewhere).
NAMES = [name for name in ELEVEN if SETS[name][3] is None]
EXPERTS = {"adaptive_leaf_experts": True}
MIXES = {
    "experts-correction-1": dict(leaf_correction=1, **EXPERTS),
    "experts-correction-2": dict(leaf_correction=2, **EXPERTS),
    "tables-correction-1": dict(leaf_correction=1, cat_lookup_smooth=5.0, **EXPERTS),
    "adam-correction-2": dict(leaf_correction=2, adam_beta2=0.9),
    "momentum-correction-2": dict(leaf_correction=2, grad_momentum=0.9),
    "correction-2": dict(leaf_correction=2),
    "experts-momentum-weightless": dict(grad_momentum=0.9, **EXPERTS),
    "experts-adam-weightless": dict(adam_beta2=0.9, **EXPERTS),
}
STARTS = ("plain", "far-3")


def deviance(mu, y, w=None):
    mu = np.asarray(mu, dtype=np.float64)
    w = np.ones(len(y)) if w is None else w
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        terms = np.where(y > 0, y * np.log(np.maximum(y, 1e-300) / mu), 0.0) - (y - mu)
    return float(2.0 * np.sum(w * terms) / np.sum(w))


def run_module():
    from varnolt import VarnoltModel  # noqa: PLC0415

    out = []
    for name in NAMES:
        x, y, _e, xh, yh, _eh, _factors = load(name, 0)
        zero = np.where(np.random.default_rng(11).random(len(y)) < 0.2, 0.0, 1.0)
        for mix, options in MIXES.items():
            w = zero if mix.endswith("weightless") else None
            for start in STARTS:
                base = np.log(np.average(y, weights=w))
                m = base - (3.0 if start == "far-3" else 0.0)
                init, init_held = np.full(len(y), m), np.full(len(yh), m)
                row = {"set": name, "mix": mix, "start": start}
                model = VarnoltModel(task="poisson", learning_rate=0.3, seed=7, **options)
                try:
                    model.fit(x, y, ROUNDS, init_score=init, sample_weight=w)
                except ValueError as err:
                    row.update(held_out=float("inf"), mean_ratio=float("nan"), rises=-1,
                               hash="", refused=str(err))
                    out.append(row)
                    continue
                k = model.n_trees()
                outs = np.asarray(model.predict_checkpoints(x, list(range(k + 1))))
                outs = outs.reshape(k + 1, -1)
                by_tree = [deviance(np.exp(m) * o / outs[0], y, w) for o in outs]
                rises = sum(b > a * (1 + 1e-9) for a, b in zip(by_tree, by_tree[1:]))
                mu = np.ascontiguousarray(model.predict(xh, init_score=init_held),
                                          dtype=np.float64)
                row.update(held_out=deviance(mu, yh), mean_ratio=float(mu.mean() / yh.mean()),
                           rises=int(rises), hash=hashlib.sha256(mu.tobytes()).hexdigest(),
                           refused="")
                out.append(row)
    return out


def key(r):
    return (r["set"], r["mix"], r["start"])


def compare(now, before, label):
    b = {key(r): r for r in before}
    groups = {}
    for r in now:
        groups.setdefault((r["mix"], r["start"]), []).append((r, b[key(r)]))
    print(f"\nnow / {label}: held-out mean deviance ratio over {len(NAMES)} sets")
    print("| mix | start | geometric mean | min | max | same bits | trees raising the training "
          "deviance (now / before) | worst held-out mean / labels (now / before) |")
    print("|---|---|---|---|---|---|---|---|")
    for (mix, start), rows in groups.items():
        ratios = np.array([r["held_out"] / o["held_out"] for r, o in rows])
        finite = ratios[np.isfinite(ratios) & (ratios > 0)]
        gm = np.exp(np.mean(np.log(finite))) if len(finite) else float("nan")

        def worst(rs):
            q = np.array([r["mean_ratio"] for r in rs])
            q = q[np.isfinite(q)]
            return q[np.argmax(np.abs(np.log(q)))] if len(q) else float("nan")

        print(f"| {mix} | {start} | {gm:.4f} | {ratios.min():.4g} | {ratios.max():.4g} | "
              f"{sum(r['hash'] == o['hash'] for r, o in rows)} of {len(rows)} | "
              f"{sum(r['rises'] for r, _ in rows)} / {sum(o['rises'] for _, o in rows)} | "
              f"{worst([r for r, _ in rows]):.4g} / {worst([o for _, o in rows]):.4g} |")


def summary(rows, label):
    print(f"\n{label}: per mix and start over {len(NAMES)} sets")
    print("| mix | start | held-out deviance (geometric mean) | held-out mean / labels (range) "
          "| trees raising the training deviance | refused |")
    print("|---|---|---|---|---|---|")
    groups = {}
    for r in rows:
        groups.setdefault((r["mix"], r["start"]), []).append(r)
    for (mix, start), rs in groups.items():
        fitted = [r for r in rs if not r["refused"]]
        dev = np.exp(np.mean(np.log([r["held_out"] for r in fitted]))) if fitted else float("nan")
        q = [r["mean_ratio"] for r in fitted]
        span = f"{min(q):.3g}-{max(q):.3g}" if q else "-"
        print(f"| {mix} | {start} | {dev:.4g} | {span} | {sum(r['rises'] for r in fitted)} | "
              f"{len(rs) - len(fitted)} |")


def main():
    found = compared_builds(__file__, run_module)
    if found is None:
        return 0
    args, results = found
    modules = list(results)
    for module in modules:
        summary(results[module], module)
    for other in modules[1:]:
        compare(results[modules[0]], results[other], other)
    return 0


if __name__ == "__main__":
    sys.exit(main())
