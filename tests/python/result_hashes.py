"""SHA-256 hashes of the predictions and of the saved model file for a fixed set of fits.

test_result_hashes.py checks that these hashes stay what pinned_hashes.json says, on one thread
and on every processor. A change that is meant to change results regenerates the file:

    PYTHONPATH=build/test python3 tests/python/result_hashes.py --write

which fits every case on one processor and on all of them, refuses to write when the two differ,
and otherwise rewrites pinned_hashes.json (commit it with the change, saying why results moved).
`--json` prints the hashes of this process's fits instead (the test runs that pinned to one
processor).
"""

import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

PINNED = pathlib.Path(__file__).with_name("pinned_hashes.json")
REGENERATE = "PYTHONPATH=build/test python3 tests/python/result_hashes.py --write"
N_FEATURES = 10
CAT_COLUMN = 9
N_HELD_OUT = 4000


def make_data(task, n_rows, missing, categorical, seed):
    """n_rows training rows and N_HELD_OUT held-out rows; the signal mixes steps, a product and
    (with `categorical`) per-category offsets of the last column."""
    rng = np.random.default_rng(seed)
    n = n_rows + N_HELD_OUT
    x = rng.standard_normal((n, N_FEATURES))
    if categorical:
        x[:, CAT_COLUMN] = rng.integers(0, 12, n)
    f = 1.2 * (x[:, 0] > 0.2) + x[:, 1] * x[:, 2] + 0.6 * np.sin(2 * x[:, 3]) + 0.4 * x[:, 4]
    if categorical:
        f += np.array([0.8, -0.5, 0.0, 1.1, -1.0, 0.3, 0.0, -0.2, 0.6, -0.7, 0.1, 0.4])[
            x[:, CAT_COLUMN].astype(int)]
    if missing:
        x[rng.random(n) < 0.04, 3] = np.nan
        x[rng.random(n) < 0.01, 7] = np.nan
    if task in ("binary", "rank"):
        y = (rng.random(n) < 1 / (1 + np.exp(-f))).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * f)).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(f + 0.3 * rng.standard_normal(n), [-0.5, 0.7]).astype(np.float64)
    else:
        y = f + 0.3 * rng.standard_normal(n)
    return x[:n_rows], y[:n_rows], x[n_rows:], y[n_rows:]


# name: (task, rows, rounds, missing values, categorical column, options, evaluation set)
CASES = {
    "regression-20k-dense": ("regression", 20_000, 20, False, False, {}, False),
    "regression-20k-missing": ("regression", 20_000, 20, True, False, {}, False),
    "binary-20k-missing-categorical": ("binary", 20_000, 20, True, True, {}, False),
    "poisson-20k-subsample": ("poisson", 20_000, 20, True, False, {"subsample_rate": 0.7}, False),
    "multiclass-20k-bootstrap": ("multiclass", 20_000, 12, True, False,
                                 {"use_bootstrap": True, "subsample_rate": 0.8}, False),
    "binary-20k-colsample-bylevel": ("binary", 20_000, 20, True, False,
                                     {"colsample_bylevel": 0.6}, False),
    "regression-20k-honest": ("regression", 20_000, 20, True, False, {"honest": True}, False),
    "binary-20k-leafwise": ("binary", 20_000, 20, True, False,
                            {"grow_policy": "leafwise", "max_leaves": 31}, False),
    "regression-20k-oblivious-categorical": ("regression", 20_000, 20, True, True,
                                             {"grow_policy": "oblivious"}, False),
    "binary-20k-early-stopping": ("binary", 20_000, 30, True, True,
                                  {"early_stopping_rounds": 5}, True),
    "regression-200k-dense": ("regression", 200_000, 6, False, False, {}, False),
    "binary-200k-missing": ("binary", 200_000, 6, True, False, {}, False),
    "poisson-200k-categorical": ("poisson", 200_000, 6, True, True, {}, False),
    "multiclass-200k-missing": ("multiclass", 200_000, 4, True, False, {}, False),
    "regression-200k-oblique-missing": ("regression", 200_000, 4, True, False,
                                        {"sparse_oblique_splits": True}, False),
    # Oblique nodes partitioned from their gathered arrays, with hessians of their own and sampled
    # rows; the root's threshold split made beside its oblique search.
    "binary-30k-oblique-subsample": ("binary", 30_000, 8, True, False,
                                     {"sparse_oblique_splits": True, "subsample_rate": 0.8},
                                     False),
    "binary-20k-oblique-leafwise": ("binary", 20_000, 10, True, True,
                                    {"sparse_oblique_splits": True, "grow_policy": "leafwise",
                                     "max_leaves": 31}, False),
    "regression-200k-extra-trees-missing": ("regression", 200_000, 6, True, False,
                                            {"extra_trees": True}, False),
    "binary-20k-extra-trees-categorical": ("binary", 20_000, 20, True, True,
                                           {"extra_trees": True}, False),
    # Random thresholds with per-node column sampling: both keyed by node ids.
    "binary-20k-extra-trees-colsample": ("binary", 20_000, 20, True, True,
                                         {"extra_trees": True, "colsample_bylevel": 0.6}, False),
    # Lookup tables read the lookup codes column by column, numeric columns as zeros.
    "binary-20k-categorical-lookups": ("binary", 20_000, 20, True, True,
                                       {"cat_lookup_smooth": 2.0}, False),
    "multiclass-20k-categorical-lookups": ("multiclass", 20_000, 8, True, True,
                                           {"cat_lookup_smooth": 2.0}, False),
    # The raw rows outlive binning: the prior reads them before the rounds.
    "regression-20k-vertical-prior": ("regression", 20_000, 20, True, True,
                                      {"vertical_init": True}, False),
    # Few enough bins that every code, the missing one included, fits in a byte.
    "binary-20k-255-bins-categorical": ("binary", 20_000, 20, True, True, {"num_bins": 255}, False),
    "regression-200k-dense-63-bins": ("regression", 200_000, 6, False, False, {"num_bins": 63},
                                      False),
    "binary-200k-255-bins-missing": ("binary", 200_000, 6, True, False, {"num_bins": 255}, False),
    # Leaf steps that read the tree's rows after growth, on trees of every row.
    "binary-20k-stein-leaves-categorical": ("binary", 20_000, 20, True, True,
                                            {"stein_leaves": True}, False),
    "regression-20k-leaf-median": ("regression", 20_000, 20, True, False, {"leaf_median": True},
                                   False),
    "binary-20k-sign-criterion": ("binary", 20_000, 20, True, False, {"split_criterion": "sign"},
                                  False),
    # The rank task's own pair gradients, each row against its one hashed partner.
    "rank-20k-missing": ("rank", 20_000, 20, True, False, {}, False),
    "rank-20k-early-stopping": ("rank", 20_000, 40, True, False, {"early_stopping_rounds": 5},
                                True),
}


def case_hashes(name):
    """{"predict": ..., "model": ...} of one case, fitted in this process."""
    from varnolt import VarnoltModel  # noqa: PLC0415 - the module is built before the tests run

    task, rows, rounds, missing, categorical, options, with_eval = CASES[name]
    seed = sum(map(ord, name))
    x, y, xh, yh = make_data(task, rows, missing, categorical, seed)
    cat = [i == CAT_COLUMN for i in range(N_FEATURES)] if categorical else []
    model = VarnoltModel(task=task, max_depth=6, learning_rate=0.2, seed=11, cat_features=cat,
                         **options)
    if with_eval:
        model.fit(x, y, rounds, eval_x=xh, eval_y=yh)
    else:
        model.fit(x, y, rounds)
    pred = np.ascontiguousarray(model.predict(xh), dtype=np.float64)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.json")
        model.save_model(path)
        saved = pathlib.Path(path).read_bytes()
    return {"predict": hashlib.sha256(pred.tobytes()).hexdigest(),
            "model": hashlib.sha256(saved).hexdigest()}


def all_hashes():
    return {name: case_hashes(name) for name in CASES}


def one_processor_hashes():
    """The hashes of every case fitted in a subprocess pinned to one processor, whose fits and
    predictions therefore run on one thread."""
    code = ("import os, sys, json; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
            f"sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r}); "
            "import result_hashes; print(json.dumps(result_hashes.all_hashes()))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], check=True, env=env, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def pinned():
    return json.loads(PINNED.read_text(encoding="utf-8"))


def main():
    if sys.argv[1:] == ["--json"]:
        print(json.dumps(all_hashes()))
        return 0
    if sys.argv[1:] != ["--write"]:
        print(__doc__)
        return 2
    many = all_hashes()
    one = one_processor_hashes()
    differ = [name for name in CASES if many[name] != one[name]]
    if differ:
        print("one thread and all threads disagree on: " + ", ".join(differ)
              + "; results must not depend on the thread count, nothing written")
        return 1
    PINNED.write_text(json.dumps(many, indent=1, sort_keys=True) + "\n", encoding="utf-8")
    print(f"wrote {PINNED} ({len(many)} cases)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
