"""The level of a ranking's margins over a long run: "rank" with 20% positives, 2,500 training and
2,500 evaluation rows, depth 4, learning rate 0.1, 300 rounds. Prints, per data seed and grower,
the mean training margin at the end, the evaluation history (the default metric, log-loss) at its
best and at its end, the evaluation AUC at the end, and with early stopping (10 rounds) the tree
count it keeps and the AUC it ends at.

    PYTHONPATH=build/test python3 bench/rank_level.py [--seeds 3] [--rounds 300]

The pairwise loss cannot see the margins' level; the log-loss of the history can, so a level that
wanders shows as a history that climbs while the AUC stays.
"""

import argparse

import numpy as np

from varnolt import VarnoltModel

GROWERS = {
    "depthwise": {},
    "leafwise": {"grow_policy": "leafwise", "max_leaves": 16},
    "oblivious": {"grow_policy": "oblivious"},
    "honest": {"honest": True},
    "two-a-round": {"n_trees_per_round": 2},
}


def make_data(seed, n=2500):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((2 * n, 8))
    f = x[:, 0] + 0.7 * x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.4 * x[:, 4]
    f = f + 0.8 * rng.standard_normal(2 * n)
    y = (f > np.quantile(f, 0.8)).astype(np.float64)  # 20% positives
    return x[:n], y[:n], x[n:], y[n:]


def auc(margin, y):
    order = np.argsort(margin, kind="stable")
    ranks = np.empty(len(y))
    ranks[order] = np.arange(1, len(y) + 1)
    pos = y > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return (ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)


def run(seed, grower, rounds):
    x, y, ex, ey = make_data(seed)
    base = dict(task="rank", max_depth=4, learning_rate=0.1, seed=7, **GROWERS[grower])
    full = VarnoltModel(**base)
    full.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    history = full.val_loss_history()
    stopped = VarnoltModel(early_stopping_rounds=10, **base)
    stopped.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    return {
        "mean margin": float(np.mean(full.predict(x))),
        "history best": min(history),
        "history end": history[-1],
        "AUC": auc(np.asarray(full.predict(ex)), ey),
        "stopped trees": stopped.n_trees(),
        "stopped AUC": auc(np.asarray(stopped.predict(ex)), ey),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=300)
    args = ap.parse_args()
    print(f"{'seed':>4s} {'grower':12s} {'mean margin':>11s} {'hist best':>9s} {'hist end':>9s} "
          f"{'AUC':>7s} {'ES trees':>8s} {'ES AUC':>7s}")
    for seed in range(args.seeds):
        for grower in GROWERS:
            r = run(seed, grower, args.rounds)
            print(f"{seed:4d} {grower:12s} {r['mean margin']:11.3f} {r['history best']:9.3f} "
                  f"{r['history end']:9.3f} {r['AUC']:7.4f} {r['stopped trees']:8d} "
                  f"{r['stopped AUC']:7.4f}")


if __name__ == "__main__":
    main()
