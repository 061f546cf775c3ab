"""A small numpy model of fold-ordered boosting (squared loss, depthwise trees on 32 quantile bins)
to compare split criteria over long runs:

  plain  ordinary boosting: trees grown on and valued at the stored margins;
  own    trees grown on each row's own-fold gradient (the copy that never saw the row), copy f
         moved by its out-of-fold Newton value, the stored model valued at its own margins;
  cross  as own, but a split is scored by what the copies' out-of-fold values do to their own
         fold's rows: per copy f and leaf, -(G_in x_f + H_in x_f^2 / 2) with
         x_f = -G_out / (H_out + lambda).

With `own`, a tree whose leaves the copies have already fitted on their out-of-fold rows keeps the
largest gain on the own-fold gradients (a copy never fits its own fold), moves nothing and is grown
again every round: the loop locks. `cross` scores such a tree at zero.

    python3 bench/fold_ordered_split_model.py [--folds 2] [--depth 3] [--lr 0.1] [--rounds 600]
"""

import argparse
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from fold_ordered_matrix import make_data  # noqa: E402

LAMBDA = 1.0
N_BINS = 32


def binned(x, x_eval):
    cuts = [np.unique(np.quantile(x[:, j], np.linspace(0, 1, N_BINS + 1)[1:-1]))
            for j in range(x.shape[1])]
    return (np.stack([np.searchsorted(c, x[:, j]) for j, c in enumerate(cuts)], 1),
            np.stack([np.searchsorted(c, x_eval[:, j]) for j, c in enumerate(cuts)], 1))


def grow(bins, channels, score, depth):
    """Depthwise tree on per-row channels; score maps channel sums (..., C) to a leaf's score.
    Returns each row's node and the splits {node: (feature, bin)}."""
    node = np.zeros(bins.shape[0], int)
    splits = {}
    for _ in range(depth):
        next_node = node.copy()
        for nd in np.unique(node):
            rows = np.where(node == nd)[0]
            total = channels[rows].sum(0)
            base = score(total)
            best_gain, best = 1e-12, None
            for j in range(bins.shape[1]):
                hist = np.stack([np.bincount(bins[rows, j], channels[rows, c], N_BINS)
                                 for c in range(channels.shape[1])], 1)
                left = np.cumsum(hist, 0)[:-1]
                counts = np.cumsum(np.bincount(bins[rows, j], minlength=N_BINS))[:-1]
                gain = score(left) + score(total - left) - base
                gain[(counts < 1) | (counts > len(rows) - 1)] = -np.inf
                k = int(np.argmax(gain))
                if gain[k] > best_gain:
                    best_gain, best = gain[k], (j, k)
            if best is not None:
                splits[nd] = best
                next_node[rows] = 2 * nd + 1 + (bins[rows, best[0]] > best[1])
        node = next_node
    return node, splits


def route(bins, splits):
    node = np.zeros(bins.shape[0], int)
    moved = True
    while moved:
        moved = False
        for nd, (j, k) in splits.items():
            at = node == nd
            if at.any():
                node[at] = 2 * nd + 1 + (bins[at, j] > k)
                moved = True
    return node


def newton_score(s):
    return s[..., 0] ** 2 / (s[..., 1] + LAMBDA)


def fit(kind, seed, n_folds, depth, lr, n_rounds):
    x, y, x_eval, y_eval = make_data("regression", seed)
    bins, bins_eval = binned(x, x_eval)
    n = len(y)
    fold = np.random.default_rng(77).permutation(n) % n_folds
    margins, eval_margins = np.zeros(n), np.zeros(len(y_eval))
    copies = np.zeros((n_folds, n))
    history, trees = [], []
    for _ in range(n_rounds):
        if kind == "plain":
            channels, score = np.stack([margins - y, np.ones(n)], 1), newton_score
        elif kind == "own":
            own = (copies - y)[fold, np.arange(n)]
            channels, score = np.stack([own, np.ones(n)], 1), newton_score
        else:
            cols = []
            for f in range(n_folds):
                inside = (fold == f).astype(float)
                cols += [(copies[f] - y) * inside, inside, (copies[f] - y) * (1 - inside), 1 - inside]
            channels = np.stack(cols, 1)

            def score(s):
                total = 0.0
                for f in range(n_folds):
                    g_in, h_in, g_out, h_out = (s[..., 4 * f + c] for c in range(4))
                    x_f = -g_out / (h_out + LAMBDA)
                    total = total - (g_in * x_f + 0.5 * h_in * x_f * x_f)
                return total
        node, splits = grow(bins, channels, score, depth)
        trees.append(tuple(sorted(splits.items())))
        leaves, leaf = np.unique(node, return_inverse=True)
        n_leaves = len(leaves)
        value = -np.bincount(leaf, margins - y, n_leaves) / (np.bincount(leaf, None, n_leaves) + LAMBDA)
        margins += lr * value[leaf]
        eval_leaf = np.searchsorted(leaves, route(bins_eval, splits))
        eval_margins += lr * value[eval_leaf]
        if kind != "plain":
            for f in range(n_folds):
                out = fold != f
                g = copies[f] - y
                x_f = -np.bincount(leaf[out], g[out], n_leaves) / (
                    np.bincount(leaf[out], None, n_leaves) + LAMBDA)
                copies[f] += lr * x_f[leaf]
        history.append(np.mean((eval_margins - y_eval) ** 2))
    return np.array(history), len(set(trees[n_rounds // 2:]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folds", type=int, default=2)
    parser.add_argument("--depth", type=int, default=3)
    parser.add_argument("--lr", type=float, default=0.1)
    parser.add_argument("--rounds", type=int, default=600)
    parser.add_argument("--seeds", type=int, nargs="*", default=[0, 1, 2])
    args = parser.parse_args()
    print(f"F={args.folds} depth {args.depth} lr {args.lr} {args.rounds} rounds: "
          "held-out MSE last (best) [distinct trees over the last half]")
    for seed in args.seeds:
        row = f"seed {seed}"
        for kind in ("plain", "own", "cross"):
            h, distinct = fit(kind, seed, args.folds, args.depth, args.lr, args.rounds)
            row += f"  {kind} {h[-1]:.4f} ({h.min():.4f}) [{distinct}]"
        print(row, flush=True)


if __name__ == "__main__":
    main()
