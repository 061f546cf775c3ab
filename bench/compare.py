"""Benchmark varnolt against LightGBM, XGBoost and scikit-learn's HistGradientBoosting.

Every run uses matched settings (depth 6, 255 bins, the same learning rate and rounds, L2 1.0,
minimum child hessian 1.0 and no row minimum) on the same data and held-out rows, first with all
threads and then with one, on synthetic data of 100K and 1M rows x 50 features (binary,
regression and poisson counts), on scikit-learn's bundled data and on two small tabular cases
(2K x 70 regression and 30K x 20 binary, three categorical columns, early stopping on an
evaluation set), where a round's fixed costs dominate. Poisson fits take each peer's Poisson
objective with its safeguard off: at its default of 0.7, LightGBM's poisson_max_delta_step and
XGBoost's max_delta_step double every row's hessian (and XGBoost's caps the leaves), so the
minimum child hessian and the step would mean other things than varnolt's, whose hessian is the
row's mean; XGBoost takes 0, LightGBM refuses it and takes 1e-12. Poisson quality is the held-out
mean deviance of the predicted means ("deviance").
Each run is a fresh subprocess, so that the peak memory it reports (VmHWM: its own high-water
mark, which a child's ru_maxrss is not) is its own.
Every case runs --repeat times (3 by default) with the libraries interleaved, the load average
printed beside each run; the summary takes medians and prints varnolt / LightGBM ratios against
the bar (fit and predict <= 0.8x, peak memory <= 1.2x). A shared machine makes the eight-thread
figures noisy: trust the one-thread ratios. Prints tables and writes the runs as JSON, each with
a digest of its held-out predictions. Peers missing from the environment are installed with pip.
Never run by CI.

    python bench/compare.py                        # everything (the 1M-row cases take a while)
    python bench/compare.py --sizes 100000 --libs varnolt lightgbm --rounds 50
    python bench/compare.py --tasks poisson --no-bundled --no-tabular
"""
import argparse
import hashlib
import importlib
import json
import os
import platform
import resource
import subprocess
import sys
import time

import numpy as np

LIBS = ["varnolt", "lightgbm", "xgboost", "sklearn_hgb"]
PIP_NAMES = {"lightgbm": "lightgbm", "xgboost": "xgboost", "sklearn_hgb": "scikit-learn"}
IMPORT_NAMES = {"varnolt": "varnolt", "lightgbm": "lightgbm", "xgboost": "xgboost",
                "sklearn_hgb": "sklearn"}
N_FEATURES = 50
DEPTH = 6
POISSON_SCALE = 0.4


# --- data ---------------------------------------------------------------------------------------

def synthetic(task, n_rows, seed=0):
    """n_rows training rows plus 20% held out; the signal mixes steps, products, smooth terms.
    Poisson counts take the signal, scaled down, as their log mean: a modest mean (about 1.3, a
    third of the counts 0) whose tail stays in reach (no count of a million rows reaches 200)."""
    rng = np.random.default_rng(seed)
    n_total = n_rows + n_rows // 5
    x = rng.standard_normal((n_total, N_FEATURES))
    x[rng.random(n_total) < 0.02, 5] = np.nan
    f = (1.5 * (x[:, 0] > 0.3) + x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.5 * x[:, 4]
         - 0.8 * (np.nan_to_num(x[:, 5]) < -0.5) + 0.3 * x[:, 6:12].sum(axis=1))
    if task == "binary":
        y = (rng.random(n_total) < 1 / (1 + np.exp(-(f - f.mean())))).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(POISSON_SCALE * (f - f.mean()))).astype(np.float64)
    else:
        y = f + 0.5 * rng.standard_normal(n_total)
    return x[:n_rows], y[:n_rows], x[n_rows:], y[n_rows:]


def bundled(name):
    from sklearn import datasets  # noqa: PLC0415 - only the workers that need it import it
    data = {"breast_cancer": datasets.load_breast_cancer,
            "diabetes": datasets.load_diabetes}[name]()
    order = np.random.default_rng(0).permutation(len(data.target))
    cut = int(0.8 * len(order))
    x = np.ascontiguousarray(data.data, dtype=np.float64)
    y = data.target.astype(np.float64)
    return x[order[:cut]], y[order[:cut]], x[order[cut:]], y[order[cut:]]


N_CAT_COLUMNS = 3
EARLY_STOPPING = 10
TABULAR_CASES = ["tabular:regression:2000x70", "tabular:binary:30000x20"]


def tabular(task, shape, seed=1):
    """Small tabular data: n_rows x n_features ("2000x70"), the last N_CAT_COLUMNS columns
    categorical (integer codes, 6 to 40 levels), 3% missing values in two numeric columns; 20%
    more rows form the evaluation set, which early stopping watches and prediction is timed on."""
    n_rows, n_features = (int(v) for v in shape.split("x"))
    rng = np.random.default_rng(seed)
    n_total = n_rows + n_rows // 5
    x = rng.standard_normal((n_total, n_features))
    n_num = n_features - N_CAT_COLUMNS
    f = x[:, 0] - 0.7 * (x[:, 1] > 0.5) + 0.5 * x[:, 2] * x[:, 3] + 0.2 * x[:, 4:10].sum(axis=1)
    for k in range(N_CAT_COLUMNS):
        levels = 6 + 17 * k
        codes = rng.integers(0, levels, n_total)
        f += rng.normal(0, 0.6, levels)[codes]
        x[:, n_num + k] = codes
    x[rng.random(n_total) < 0.03, 1] = np.nan
    x[rng.random(n_total) < 0.03, 7] = np.nan
    if task == "binary":
        y = (rng.random(n_total) < 1 / (1 + np.exp(-(f - f.mean())))).astype(np.float64)
    else:
        y = f + 0.5 * rng.standard_normal(n_total)
    return x[:n_rows], y[:n_rows], x[n_rows:], y[n_rows:]


def load(case):
    """(task, data, categorical column ids, whether the held-out rows are an evaluation set)."""
    kind, task, size = case.split(":")
    if kind == "synthetic":
        return task, synthetic(task, int(size)), [], False
    if kind == "tabular":
        data = tabular(task, size)
        n_features = data[0].shape[1]
        return task, data, list(range(n_features - N_CAT_COLUMNS, n_features)), True
    return task, bundled(size), [], False


# --- one run (worker process) -------------------------------------------------------------------

def peak_rss_mb():
    """This process's peak resident memory: VmHWM where /proc has it (ru_maxrss of an exec'd
    child can carry its parent's size), else ru_maxrss."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # Linux: kilobytes


# The module each library's fit imports.
MODULES = {"varnolt": "varnolt", "varnolt_oblivious": "varnolt", "lightgbm": "lightgbm",
           "xgboost": "xgboost", "catboost": "catboost", "sklearn_hgb": "sklearn.ensemble"}


def fit_model(lib, xt, yt, task, threads, rounds, lr, cats=(), evaluation=None):
    """A fitted model of `lib` (depth 6, 255 bins, L2 1, minimum child hessian 1);
    "varnolt_oblivious" is varnolt with oblivious trees. With `evaluation` (rows, targets) varnolt
    and LightGBM stop early on it; they also get the categorical columns `cats`, which the other
    peers see as numbers."""
    n_jobs = threads if threads > 0 else -1
    if lib in ("varnolt", "varnolt_oblivious"):
        import varnolt  # noqa: PLC0415
        extra = {"grow_policy": "oblivious"} if lib == "varnolt_oblivious" else {}
        model = varnolt.VarnoltModel(task=task, max_depth=DEPTH, learning_rate=lr, num_bins=255,
                                     lambda_reg=1.0, min_child_weight=1.0, seed=0,
                                     cat_features=[f in cats for f in range(xt.shape[1])],
                                     early_stopping_rounds=EARLY_STOPPING if evaluation
                                     else 0, **extra)
        if evaluation:
            model.fit(xt, yt, rounds, eval_x=evaluation[0], eval_y=evaluation[1])
        else:
            model.fit(xt, yt, rounds)
        return model
    if lib == "lightgbm":
        import lightgbm as lgb  # noqa: PLC0415
        params = dict(objective={"binary": "binary", "poisson": "poisson"}.get(task, "regression"),
                      max_depth=DEPTH, num_leaves=2 ** DEPTH - 1, learning_rate=lr, max_bin=255,
                      lambda_l2=1.0, min_sum_hessian_in_leaf=1.0, min_data_in_leaf=1,
                      num_threads=max(threads, 0), verbose=-1, seed=0)
        if task == "poisson":
            # It refuses 0; 1e-12 scales the hessians by 1 + 1e-12.
            params["poisson_max_delta_step"] = 1e-12
        train = lgb.Dataset(xt, yt, categorical_feature=list(cats) or "auto")
        if evaluation:
            return lgb.train(params, train, num_boost_round=rounds,
                             valid_sets=[lgb.Dataset(*evaluation, reference=train)],
                             callbacks=[lgb.early_stopping(EARLY_STOPPING,
                                                           verbose=False)])
        return lgb.train(params, train, num_boost_round=rounds)
    if lib == "xgboost":
        import xgboost as xgb  # noqa: PLC0415
        params = dict(objective={"binary": "binary:logistic", "poisson": "count:poisson"}.get(
                          task, "reg:squarederror"),
                      tree_method="hist", max_depth=DEPTH, eta=lr, max_bin=255, reg_lambda=1.0,
                      min_child_weight=1.0, nthread=n_jobs, seed=0)
        if task == "poisson":
            params["max_delta_step"] = 0.0
        return xgb.train(params, xgb.DMatrix(xt, label=yt, nthread=n_jobs), rounds)
    if lib == "catboost":
        import catboost  # noqa: PLC0415
        if task == "poisson":
            raise ValueError("catboost: the poisson task is not set up for it")
        cls = catboost.CatBoostClassifier if task == "binary" else catboost.CatBoostRegressor
        model = cls(iterations=rounds, depth=DEPTH, learning_rate=lr, l2_leaf_reg=1.0,
                    border_count=255, thread_count=n_jobs, random_seed=0, verbose=False,
                    allow_writing_files=False)
        model.fit(xt, yt)
        return model
    if lib == "sklearn_hgb":
        from sklearn import ensemble  # noqa: PLC0415
        cls = (ensemble.HistGradientBoostingClassifier if task == "binary"
               else ensemble.HistGradientBoostingRegressor)
        extra = {"loss": "poisson"} if task == "poisson" else {}
        model = cls(max_iter=rounds, learning_rate=lr, max_depth=DEPTH, max_leaf_nodes=None,
                    max_bins=255, l2_regularization=1.0, min_samples_leaf=1,
                    early_stopping=False, random_state=0, **extra)
        model.fit(xt, yt)
        return model
    raise ValueError(f"unknown library {lib}")


def predictor(lib, model, threads, means=False):
    """A function of the rows returning the margins, on `threads` threads (0: all); with `means`
    (poisson, whose margins varnolt does not give) the predicted means."""
    n_jobs = threads if threads > 0 else -1
    if lib.startswith("varnolt"):
        return model.predict
    if lib == "lightgbm":
        return lambda x: model.predict(x, raw_score=not means, num_threads=max(threads, 0))
    if lib == "xgboost":
        import xgboost as xgb  # noqa: PLC0415
        model.set_param({"nthread": n_jobs})
        return lambda x: model.predict(xgb.DMatrix(x, nthread=n_jobs), output_margin=not means)
    if lib == "catboost":
        return lambda x: model.predict(x, prediction_type="RawFormulaVal", thread_count=n_jobs)
    if hasattr(model, "decision_function"):
        return model.decision_function
    return model.predict


def train_and_predict(lib, task, xt, yt, xh, yh, threads, rounds, lr, cats, with_eval):
    """Fit and predict times and the held-out margins (poisson: means). With `with_eval` the
    held-out rows are an evaluation set watched by early stopping."""
    importlib.import_module(MODULES[lib])  # the import is no part of the fit's time
    start = time.perf_counter()
    model = fit_model(lib, xt, yt, task, threads, rounds, lr, cats,
                      (xh, yh) if with_eval else None)
    fit_s = time.perf_counter() - start
    predict = predictor(lib, model, threads, means=task == "poisson")
    start = time.perf_counter()
    margin = predict(xh)
    pred_s = time.perf_counter() - start
    return fit_s, pred_s, np.asarray(margin, dtype=np.float64)


def roc_auc(y, score):
    order = np.argsort(score, kind="mergesort")
    s = score[order]
    ranks = np.empty(len(s))
    boundaries = np.flatnonzero(np.diff(s)) + 1
    starts = np.concatenate([[0], boundaries])
    ends = np.concatenate([boundaries, [len(s)]])
    for a, b in zip(starts, ends):
        ranks[order[a:b]] = (a + b - 1) / 2 + 1
    pos = y > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def metrics(task, y, margin):
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 1 - 1e-15)
        return {"auc": roc_auc(y, margin),
                "log_loss": float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))}
    if task == "poisson":
        # The mean deviance; a count of 0 adds 2 * mu, since y * log(y / mu) tends to 0.
        mu = np.maximum(margin, 1e-300)
        ratio = np.where(y > 0, y / mu, 1.0)
        return {"poisson_deviance": float(2 * np.mean(y * np.log(ratio) - (y - mu)))}
    return {"rmse": float(np.sqrt(np.mean((margin - y) ** 2)))}


def worker(lib, case, threads, rounds, lr):
    if threads == 1 and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    task, (xt, yt, xh, yh), cats, with_eval = load(case)
    data_rss = peak_rss_mb()
    fit_s, pred_s, margin = train_and_predict(lib, task, xt, yt, xh, yh, threads, rounds, lr,
                                              cats, with_eval)
    margin = np.ascontiguousarray(margin, dtype=np.float64)
    result = {"lib": lib, "case": case, "threads": threads or os.cpu_count(), "rows": len(yt),
              "fit_s": fit_s, "predict_s": pred_s, "peak_rss_mb": peak_rss_mb(),
              "data_rss_mb": data_rss, **metrics(task, yh, margin),
              # Two builds' runs fitted the same model exactly when their digests agree.
              "prediction_sha256": hashlib.sha256(margin.tobytes()).hexdigest()}
    print("RESULT " + json.dumps(result), flush=True)


# --- orchestration ------------------------------------------------------------------------------

def ensure_installed(libs):
    for lib in libs:
        if lib == "varnolt":
            continue
        try:
            importlib.import_module(IMPORT_NAMES[lib])
        except ImportError:
            print(f"installing {PIP_NAMES[lib]} with pip", flush=True)
            subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", PIP_NAMES[lib]],
                           check=True)
    importlib.import_module("sklearn")  # the bundled data sets come from scikit-learn


def run_one(lib, case, threads, rounds, lr, timeout):
    env = dict(os.environ)
    if threads == 1:
        env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", lib, case, str(threads),
           "--rounds", str(rounds), "--learning-rate", str(lr)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"lib": lib, "case": case, "threads": threads, "error": f"timeout {timeout}s"}
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    tail = (proc.stderr or proc.stdout).strip().splitlines()[-1:] or ["no output"]
    return {"lib": lib, "case": case, "threads": threads, "error": tail[0]}


def print_table(rows, header=True):
    if header:
        line = (f"{'case':<28} {'lib':<12} {'thr':>4} {'fit s':>9} {'pred s':>8} {'AUC':>7} "
                f"{'logloss':>8} {'RMSE':>9} {'deviance':>9} {'peak MB':>8} {'load':>6}")
        print(line)
        print("-" * len(line))
    for r in rows:
        if "error" in r:
            print(f"{r['case']:<28} {r['lib']:<12} {r['threads']:>4}  error: {r['error']}")
            continue
        auc = f"{r['auc']:.4f}" if "auc" in r else ""
        ll = f"{r['log_loss']:.4f}" if "log_loss" in r else ""
        rmse = f"{r['rmse']:.4f}" if "rmse" in r else ""
        dev = f"{r['poisson_deviance']:.4f}" if "poisson_deviance" in r else ""
        print(f"{r['case']:<28} {r['lib']:<12} {r['threads']:>4} {r['fit_s']:>9.3f} "
              f"{r['predict_s']:>8.3f} {auc:>7} {ll:>8} {rmse:>9} {dev:>9} "
              f"{r['peak_rss_mb']:>8.0f} {r.get('load_avg', float('nan')):>6.1f}", flush=True)


BAR = {"fit_s": 0.8, "predict_s": 0.8, "peak_rss_mb": 1.2}


def medians(rows):
    """Per (case, threads, lib): the median of every figure over the repeated runs."""
    groups = {}
    for r in rows:
        if "error" not in r:
            groups.setdefault((r["case"], r["threads"], r["lib"]), []).append(r)
    out = {}
    for key, runs in groups.items():
        out[key] = {k: float(np.median([run[k] for run in runs]))
                    for k in ("fit_s", "predict_s", "peak_rss_mb", "load_avg")}
        out[key]["runs"] = len(runs)
    return out


def print_ratios(rows):
    """Median figures per library and varnolt / LightGBM ratios against the bar."""
    med = medians(rows)
    print(f"{'case':<28} {'thr':>4} {'lib':<12} {'runs':>4} {'fit s':>9} {'pred s':>8} "
          f"{'peak MB':>8} {'load':>6}")
    for (case, threads, lib), m in med.items():
        print(f"{case:<28} {threads:>4} {lib:<12} {m['runs']:>4} {m['fit_s']:>9.3f} "
              f"{m['predict_s']:>8.3f} {m['peak_rss_mb']:>8.0f} {m['load_avg']:>6.1f}")
    print(f"\nratios varnolt / lightgbm (medians; bar: fit and predict <= {BAR['fit_s']}, "
          f"peak memory <= {BAR['peak_rss_mb']})")
    print(f"{'case':<28} {'thr':>4} {'fit':>6} {'predict':>8} {'peak':>6}  verdict")
    ratios = []
    for (case, threads, lib), m in med.items():
        peer = med.get((case, threads, "lightgbm"))
        if lib != "varnolt" or peer is None:
            continue
        r = {k: m[k] / peer[k] if peer[k] > 0 else float("nan") for k in BAR}
        ok = all(r[k] <= BAR[k] for k in BAR)
        ratios.append({"case": case, "threads": threads, **r, "meets_bar": ok})
        print(f"{case:<28} {threads:>4} {r['fit_s']:>6.2f} {r['predict_s']:>8.2f} "
              f"{r['peak_rss_mb']:>6.2f}  {'meets the bar' if ok else 'misses the bar'}")
    return ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", nargs=3, metavar=("LIB", "CASE", "THREADS"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--libs", nargs="+", default=LIBS, choices=LIBS)
    parser.add_argument("--sizes", nargs="*", type=int, default=[100_000, 1_000_000])
    parser.add_argument("--tasks", nargs="+", default=["binary", "regression", "poisson"],
                        choices=["binary", "regression", "poisson"])
    parser.add_argument("--no-bundled", action="store_true", help="skip the bundled data sets")
    parser.add_argument("--no-tabular", action="store_true",
                        help="skip the small tabular cases (categorical columns, early stopping)")
    parser.add_argument("--threads", nargs="+", type=int, default=[0, 1],
                        help="0 means all threads")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--learning-rate", type=float, default=0.1)
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of every library per case; the summary takes medians")
    parser.add_argument("--timeout", type=float, default=3600)
    parser.add_argument("--out", default="compare_results.json")
    args = parser.parse_args()

    if args.worker:
        lib, case, threads = args.worker
        worker(lib, case, int(threads), args.rounds, args.learning_rate)
        return

    ensure_installed(args.libs)
    cases = [f"synthetic:{task}:{size}" for size in args.sizes for task in args.tasks]
    if not args.no_bundled:
        cases += ["bundled:binary:breast_cancer", "bundled:regression:diabetes"]
    if not args.no_tabular:
        cases += TABULAR_CASES
    rows = []
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} logical processors, "
          f"{args.rounds} rounds, learning rate {args.learning_rate}, depth {DEPTH}\n")
    print_table([])
    for case in cases:
        for threads in args.threads:
            # Interleaved, so that a change in the machine's load hits every library alike.
            for _ in range(max(args.repeat, 1)):
                for lib in args.libs:
                    load_avg = os.getloadavg()[0]
                    row = run_one(lib, case, threads, args.rounds, args.learning_rate,
                                  args.timeout)
                    row["load_avg"] = load_avg
                    rows.append(row)
                    print_table(rows[-1:], header=False)
    print()
    ratios = print_ratios(rows)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump({"rounds": args.rounds, "learning_rate": args.learning_rate, "depth": DEPTH,
                   "cpu_count": os.cpu_count(), "repeat": args.repeat, "results": rows,
                   "ratios": ratios}, f, indent=2)
    print(f"\nwrote {args.out}")


if __name__ == "__main__":
    main()
