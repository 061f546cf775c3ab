"""Soft routing (`soft_predict_bandwidth`) against the hard walk: which prediction methods route
softly, and how many rows a small bandwidth moves.

Data: 2,000 training rows of five normal columns (`default_rng(0)`), y = x0 + sin(x1) + noise of
sd 0.5, and 2,000 new rows of the same kind; "regression" at the defaults, `seed=1`, 10 rounds.
Prints:
- at bandwidth 0.5, the largest gap on the training rows between `predict` and each other
  method at all 10 trees (`predict_truncated`, `predict_checkpoints`, `predict_pruned` at 0,
  `predict_with_tree_mask` of every tree), and whether each equals the hard walk;
- at bandwidths 0.001, 0.01 and 0.1, the share of training rows and of new rows whose
  prediction moves by more than 0.01 from the hard walk (bin edges are training values, so
  training rows sit exactly on cuts);
- on a column of codes 0-4 (1,000 rows, one stump), each code's prediction hard and at
  bandwidths 0.001, 0.5 and 5: the code on the cut takes the mean of the two leaves at each.

    PYTHONPATH=build/test python3 bench/soft_routing.py
"""

import numpy as np

from varnolt import VarnoltModel


def main():
    rng = np.random.default_rng(0)
    n = 2000
    x = rng.normal(size=(n, 5))
    y = x[:, 0] + np.sin(x[:, 1]) + 0.5 * rng.normal(size=n)
    fresh = rng.normal(size=(n, 5))
    hard = VarnoltModel(seed=1)
    hard.fit(x, y, 10)
    soft = VarnoltModel(seed=1, soft_predict_bandwidth=0.5)
    soft.fit(x, y, 10)
    walked, routed = np.asarray(hard.predict(x)), np.asarray(soft.predict(x))
    print(f"bandwidth 0.5, 10 trees: predict moves training rows by up to "
          f"{np.max(np.abs(routed - walked)):.3f} from the hard walk")
    for name, out in (("predict_truncated", soft.predict_truncated(x, 10)),
                      ("predict_checkpoints", soft.predict_checkpoints(x, [10])),
                      ("predict_pruned", soft.predict_pruned(x, 0.0)),
                      ("predict_with_tree_mask", soft.predict_with_tree_mask(x, [1] * 10))):
        out = np.asarray(out)
        print(f"  {name}: up to {np.max(np.abs(out - routed)):.3f} from predict; "
              f"the hard walk: {np.array_equal(out, walked)}")
    for bandwidth in (0.001, 0.01, 0.1):
        soft.set_soft_predict_bandwidth(bandwidth)
        moved = np.abs(np.asarray(soft.predict(x)) - walked)
        moved_new = np.abs(np.asarray(soft.predict(fresh)) - np.asarray(hard.predict(fresh)))
        print(f"bandwidth {bandwidth}: rows moved by more than 0.01: training "
              f"{np.mean(moved > 0.01):.1%}, new {np.mean(moved_new > 0.01):.1%}")
    codes = rng.integers(0, 5, size=(1000, 1)).astype(np.float64)
    stump = VarnoltModel(max_depth=1, seed=1)
    stump.fit(codes, codes[:, 0] + rng.normal(size=1000), 1)
    levels = np.arange(5.0).reshape(-1, 1)
    rows = {"hard": np.asarray(stump.predict(levels))}
    for bandwidth in (0.001, 0.5, 5.0):
        stump.set_soft_predict_bandwidth(bandwidth)
        rows[f"bandwidth {bandwidth}"] = np.asarray(stump.predict(levels))
    print("codes 0-4 on one stump:")
    for name, out in rows.items():
        print(f"  {name}: " + " ".join(f"{v:.4f}" for v in out))


if __name__ == "__main__":
    main()
