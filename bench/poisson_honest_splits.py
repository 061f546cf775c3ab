"""Out-of-sample honest "poisson" fits on even and odd counts of training rows, leaf splits after
the loop, and a synthetic fit of large counts with wide declared columns, across builds.

Real counts: the eleven sets of poisson_starts_real_data.py, each cut 70/30 three times (seeds
0, 1, 2), 100 rounds, seed 7.

- "honest": `honest` with `honest_fraction` 0 and `subsample_rate` 0.5 (each tree's values come
  from the rows its sample left out), one and two trees a round, from the plain start and from 3
  below (the log of the training mean less 3 on every row). Each cut is fitted twice: on an even
  and on an odd count of training rows (the cut's last training row dropped where the count has
  the other parity).
- "splits": `n_leaf_splits` 0, 1, 2 and 3 from the plain start.

Synthetic: 1,200 rows, 5 numeric columns and declared columns of 8, 120 and 8 levels, counts
times 100 (of mean about 5, and about 2), cut 70/30, 35 rounds, plain start, `n_leaf_splits` 0,
1 and 3: the held-out mean prediction over the held-out mean label (seeds 0-4).

Per fit: held-out mean Poisson deviance, held-out mean prediction over the mean label, and the
largest held-out prediction over the largest training label.

    python3 bench/poisson_honest_splits.py --module build/test --module <before build>

The first build is compared with each other: geometric mean and range of the held-out deviance
ratios per group.
"""

import sys

import numpy as np

from module_runs import compared_builds
from poisson_starts_real_data import ELEVEN, deviance, load

ROUNDS = 100
CUTS = (0, 1, 2)
HONEST = {"honest": True, "honest_fraction": 0.0, "subsample_rate": 0.5}
# Log-mean offsets of the synthetic counts: labels of mean about 5 and about 2 (times 100).
SYNTHETIC_BASES = (1.5, 0.5)


def synthetic(seed, n=1200, base=1.5):
    """Counts times 100 from 5 numeric columns and declared columns of 8, 120 and 8 levels (each
    level's effect on the log mean drawn with sd 0.5); the first 70% of the rows train."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=(n, 5)), rng.integers(0, 8, n), rng.integers(0, 120, n),
                         rng.integers(0, 8, n)]).astype(np.float64)
    eta = base + 0.4 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * x[:, 2] * x[:, 3]
    for j, k in ((5, 8), (6, 120), (7, 8)):
        eta = eta + rng.normal(0.0, 0.5, k)[x[:, j].astype(int)]
    y = 100.0 * rng.poisson(np.exp(eta)).astype(np.float64)
    cut = int(0.7 * n)
    return x[:cut], y[:cut], x[cut:], y[cut:], [False] * 5 + [True] * 3


def fitted(model, x, y, xh, yh, init=None, init_held=None, rounds=ROUNDS):
    try:
        if init is None:
            model.fit(x, y, rounds)
            mu = model.predict(xh)
        else:
            model.fit(x, y, rounds, init_score=init)
            mu = model.predict(xh, init_score=init_held)
    except ValueError as err:
        return {"held_out": float("inf"), "mean_ratio": float("nan"), "top_ratio": float("inf"),
                "refused": str(err)}
    mu = np.asarray(mu, dtype=np.float64)
    return {"held_out": deviance(mu, yh), "mean_ratio": float(np.mean(mu) / np.mean(yh)),
            "top_ratio": float(np.max(mu) / np.max(y)), "refused": ""}


def run():
    from varnolt import VarnoltModel  # noqa: PLC0415

    out = []
    for name in ELEVEN:
        for cut in CUTS:
            x, y, _, xh, yh, _, _ = load(name, cut)
            for parity in ("even", "odd"):
                keep = len(y) - (len(y) % 2 != (parity == "odd"))
                xp, yp = x[:keep], y[:keep]
                for start in ("plain", "far-3"):
                    init = init_held = None
                    if start == "far-3":
                        m = np.log(np.mean(yp)) - 3.0
                        init, init_held = np.full(len(yp), m), np.full(len(yh), m)
                    for k in (1, 2):
                        model = VarnoltModel(task="poisson", seed=7, n_trees_per_round=k, **HONEST)
                        row = {"part": "honest", "set": name, "cut": cut, "parity": parity,
                               "start": start, "k": k}
                        row.update(fitted(model, xp, yp, xh, yh, init, init_held))
                        out.append(row)
            for splits in (0, 1, 2, 3):
                model = VarnoltModel(task="poisson", seed=7, n_leaf_splits=splits)
                row = {"part": "splits", "set": name, "cut": cut, "splits": splits}
                row.update(fitted(model, x, y, xh, yh))
                out.append(row)
    for base in SYNTHETIC_BASES:
        for seed in range(5):
            x, y, xh, yh, cat = synthetic(seed, base=base)
            for splits in (0, 1, 3):
                model = VarnoltModel(task="poisson", seed=seed, n_leaf_splits=splits,
                                     cat_features=cat)
                row = {"part": "synthetic", "seed": seed, "splits": splits, "base": base}
                row.update(fitted(model, x, y, xh, yh, rounds=35))
                out.append(row)
    return out


def key(r):
    return tuple(r.get(k) for k in ("part", "set", "cut", "parity", "start", "k", "splits", "seed",
                                    "base"))


def gm(values):
    v = np.asarray(values, dtype=np.float64)
    v = v[np.isfinite(v) & (v > 0)]
    return float(np.exp(np.mean(np.log(v)))) if len(v) else float("nan")


def groups(rows):
    out = {}
    for r in rows:
        if r["part"] == "honest":
            g = f"honest {r['parity']} k={r['k']} {r['start']}"
        elif r["part"] == "splits":
            g = f"splits {r['splits']}"
        else:
            continue
        out.setdefault(g, []).append(r)
    return out


def summary(label, rows):
    print(f"\n{label}")
    print("| group | fits | held-out deviance (geometric mean) | largest held-out / largest "
          "training label (max) | refused |")
    print("|---|---|---|---|---|")
    for g, rs in groups(rows).items():
        print(f"| {g} | {len(rs)} | {gm([r['held_out'] for r in rs]):.4f} | "
              f"{max(r['top_ratio'] for r in rs):.3g} | {sum(bool(r['refused']) for r in rs)} |")
    split0 = {(r["set"], r["cut"]): r["held_out"] for r in rows
              if r["part"] == "splits" and r["splits"] == 0}
    for s in (1, 2, 3):
        ratios = [r["held_out"] / split0[(r["set"], r["cut"])] for r in rows
                  if r["part"] == "splits" and r["splits"] == s]
        print(f"splits {s} / splits 0: geometric mean {gm(ratios):.4f}, max {max(ratios):.4f}")
    for base in SYNTHETIC_BASES:
        print(f"synthetic (log-mean offset {base}) held-out mean / labels, seeds 0-4:")
        for s in (0, 1, 3):
            ratios = [r["mean_ratio"] for r in rows if r["part"] == "synthetic"
                      and r["splits"] == s and r.get("base") == base]
            print(f"  splits {s}: " + ", ".join(f"{q:.3f}" for q in ratios))


def compare(now, before, label):
    b = {key(r): r for r in before}
    print(f"\nnow / {label}: held-out deviance ratio")
    print("| group | geometric mean | min | max | worse by >1% |")
    print("|---|---|---|---|---|")
    for g, rs in groups(now).items():
        ratios = np.array([r["held_out"] / b[key(r)]["held_out"] for r in rs])
        print(f"| {g} | {gm(ratios):.4f} | {np.nanmin(ratios):.4f} | {np.nanmax(ratios):.4g} | "
              f"{int(np.sum(ratios > 1.01))} |")


def main():
    result = compared_builds(__file__, run)
    if result is None:
        return 0
    _, by_build = result
    builds = list(by_build.items())
    for label, rows in builds:
        summary(label, rows)
    for label, rows in builds[1:]:
        compare(builds[0][1], rows, label)
    return 0


if __name__ == "__main__":
    sys.exit(main())
