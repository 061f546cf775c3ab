"""Prediction throughput of varnolt against LightGBM, XGBoost, CatBoost and scikit-learn's HGB.

Every library fits once, on all threads, the 1M x 50 binary case of compare.py (depth 6, 255 bins,
learning rate 0.1, 100 rounds, L2 1, minimum child hessian 1) and saves its model to a cache
directory; varnolt fits it twice, depth-wise and oblivious (grow_policy="oblivious"). Then each
prediction run is a fresh process that loads one model and predicts the 200K held-out rows or the
1M training rows, on all threads or pinned to one processor, three calls a process, keeping the
shortest. Runs are interleaved library by library, --repeat times (3 by default), the load
average printed beside each; the summary takes medians and prints the ratios against the goal:
varnolt depth-wise at most XGBoost's time (<= 1.0x), varnolt oblivious at most 1.2x CatBoost's.
The small tabular case of compare.py (2K x 70 regression, three categorical columns, early
stopping) fits in the run itself and times the shortest of 50 predictions of its 400 evaluation
rows; --baseline FILE (an earlier run's JSON) compares varnolt's figures there with the earlier
ones. XGBoost predicts through a DMatrix built in the timed call, as compare.py times it.
Peers missing from the environment are installed with pip. Never run by CI.

    python bench/predict_bench.py                         # everything
    python bench/predict_bench.py --rows 200000 --threads 1 --libs varnolt xgboost
"""
import argparse
import importlib
import json
import os
import platform
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402 - the data generators live there

LIBS = ["varnolt", "varnolt_oblivious", "lightgbm", "xgboost", "catboost", "sklearn_hgb"]
PIP_NAMES = {"lightgbm": "lightgbm", "xgboost": "xgboost", "catboost": "catboost",
             "sklearn_hgb": "scikit-learn"}
IMPORT_NAMES = {"lightgbm": "lightgbm", "xgboost": "xgboost", "catboost": "catboost",
                "sklearn_hgb": "sklearn"}
TRAIN_ROWS = 1_000_000
ROUNDS = 100
LR = 0.1
DEPTH = compare.DEPTH
SMALL_CASE = "tabular:regression:2000x70"
SMALL_CALLS = 50
# (library, its peer, the bar on library time / peer time)
GOALS = [("varnolt", "xgboost", 1.0), ("varnolt_oblivious", "catboost", 1.2)]
FILES = {"varnolt": "varnolt.vnm", "varnolt_oblivious": "varnolt_oblivious.vnm",
         "lightgbm": "lightgbm.txt", "xgboost": "xgboost.ubj", "catboost": "catboost.cbm",
         "sklearn_hgb": "sklearn_hgb.pkl"}


def big_data():
    xt, yt, xh, _ = compare.synthetic("binary", TRAIN_ROWS)
    return xt, yt, xh


# --- workers ------------------------------------------------------------------------------------

def save_model(lib, model, path):
    if lib.startswith("varnolt") or lib == "catboost":
        model.save_model(path)
    elif lib in ("lightgbm", "xgboost"):
        model.save_model(path)
    else:
        import pickle  # noqa: PLC0415
        with open(path, "wb") as f:
            pickle.dump(model, f)


def load_model(lib, path):
    if lib.startswith("varnolt"):
        import varnolt  # noqa: PLC0415
        return varnolt.VarnoltModel.load_model(path)
    if lib == "lightgbm":
        import lightgbm as lgb  # noqa: PLC0415
        return lgb.Booster(model_file=path)
    if lib == "xgboost":
        import xgboost as xgb  # noqa: PLC0415
        booster = xgb.Booster()
        booster.load_model(path)
        return booster
    if lib == "catboost":
        import catboost  # noqa: PLC0415
        model = catboost.CatBoost()
        model.load_model(path)
        return model
    import pickle  # noqa: PLC0415
    with open(path, "rb") as f:
        return pickle.load(f)


def shortest(fn, x, calls):
    """The shortest wall time of `calls` calls, the processor time of that call (all threads of
    the process; on one thread it shows how much of the wall time the machine's load took) and
    the last output."""
    best, best_cpu = float("inf"), float("nan")
    out = None
    for _ in range(calls):
        cpu = time.process_time()
        start = time.perf_counter()
        out = fn(x)
        wall = time.perf_counter() - start
        if wall < best:
            best, best_cpu = wall, time.process_time() - cpu
    return best, best_cpu, out


def pin_if_one(threads):
    if threads == 1 and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})


def fit_worker(lib, path, threads):
    xt, yt, _ = big_data()
    start = time.perf_counter()
    model = compare.fit_model(lib, xt, yt, "binary", threads, ROUNDS, LR)
    fit_s = time.perf_counter() - start
    save_model(lib, model, path)
    print("RESULT " + json.dumps({"lib": lib, "fit_s": fit_s}), flush=True)


def predict_worker(lib, path, n_rows, threads, calls):
    pin_if_one(threads)
    xt, _, xh = big_data()
    x = np.ascontiguousarray(xh if n_rows == len(xh) else xt[:n_rows])
    del xt
    fn = compare.predictor(lib, load_model(lib, path), threads)
    pred_s, cpu_s, margin = shortest(fn, x, calls)
    margin = np.asarray(margin, dtype=np.float64).ravel()
    print("RESULT " + json.dumps({"predict_s": pred_s, "cpu_s": cpu_s,
                                  "mean_margin": float(margin.mean())}), flush=True)


def small_worker(lib, threads):
    pin_if_one(threads)
    task, (xt, yt, xh, yh), cats, _ = compare.load(SMALL_CASE)
    if lib not in ("varnolt", "lightgbm"):
        cats = []  # the other peers see the categorical columns as numbers, as in compare.py
    model = compare.fit_model(lib, xt, yt, task, threads, ROUNDS, LR, cats, (xh, yh))
    fn = compare.predictor(lib, model, threads)
    pred_s, cpu_s, _ = shortest(fn, np.ascontiguousarray(xh), SMALL_CALLS)
    print("RESULT " + json.dumps({"predict_s": pred_s, "cpu_s": cpu_s}), flush=True)


# --- orchestration ------------------------------------------------------------------------------

def ensure_installed(libs):
    for lib in libs:
        if lib.startswith("varnolt"):
            continue
        try:
            importlib.import_module(IMPORT_NAMES[lib])
        except ImportError:
            print(f"installing {PIP_NAMES[lib]} with pip", flush=True)
            subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", PIP_NAMES[lib]],
                           check=True)


def run_worker(args, threads, timeout):
    env = dict(os.environ)
    if threads > 0:
        env.update(OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                   MKL_NUM_THREADS=str(threads))
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", *map(str, args)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"timeout {timeout}s"}
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    tail = (proc.stderr or proc.stdout).strip().splitlines()[-1:] or ["no output"]
    return {"error": tail[0]}


def median_table(rows):
    groups = {}
    for r in rows:
        if "error" not in r:
            groups.setdefault((r["case"], r["threads"], r["lib"]), []).append(r)
    return {k: {"predict_s": float(np.median([r["predict_s"] for r in v])),
                "cpu_s": float(np.median([r.get("cpu_s", float("nan")) for r in v])),
                "load_avg": float(np.median([r["load_avg"] for r in v])), "runs": len(v)}
            for k, v in groups.items()}


def print_summary(rows, baseline):
    med = median_table(rows)
    print(f"\n{'case':<16} {'thr':>4} {'lib':<18} {'runs':>4} {'predict ms':>11} {'cpu ms':>9} "
          f"{'load':>6}")
    for (case, threads, lib), m in sorted(med.items()):
        print(f"{case:<16} {threads:>4} {lib:<18} {m['runs']:>4} {1e3 * m['predict_s']:>11.2f} "
              f"{1e3 * m['cpu_s']:>9.2f} {m['load_avg']:>6.1f}")
    print("\nratios against the goal (medians)")
    print(f"{'case':<16} {'thr':>4} {'lib / peer':<30} {'ratio':>6} {'bar':>5}  verdict")
    ratios = []
    for (case, threads, lib), m in sorted(med.items()):
        for mine, peer, bar in GOALS:
            other = med.get((case, threads, peer))
            if lib != mine or other is None or case == SMALL_CASE:
                continue
            ratio = m["predict_s"] / other["predict_s"]
            ok = ratio <= bar
            ratios.append({"case": case, "threads": threads, "lib": lib, "peer": peer,
                           "ratio": ratio, "bar": bar, "meets": ok})
            print(f"{case:<16} {threads:>4} {lib + ' / ' + peer:<30} {ratio:>6.2f} {bar:>5.1f}  "
                  f"{'meets' if ok else 'misses'}")
    if baseline is not None:
        before = median_table(baseline["results"])
        print("\nvarnolt against the baseline run (medians; bar <= 1.0 on the small case)")
        for key, m in sorted(med.items()):
            if key in before and key[2].startswith("varnolt"):
                ratio = m["predict_s"] / before[key]["predict_s"]
                print(f"{key[0]:<16} {key[1]:>4} {key[2]:<18} now {1e3 * m['predict_s']:>9.2f} ms"
                      f"  before {1e3 * before[key]['predict_s']:>9.2f} ms  ratio {ratio:.2f}")
    return ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--libs", nargs="+", default=LIBS, choices=LIBS)
    parser.add_argument("--rows", nargs="*", type=int, default=[200_000, 1_000_000])
    parser.add_argument("--threads", nargs="+", type=int, default=[0, 1],
                        help="0 means all threads")
    parser.add_argument("--no-small", action="store_true", help=f"skip {SMALL_CASE}")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--calls", type=int, default=3, help="predictions a run; the shortest counts")
    parser.add_argument("--cache", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                        "varnolt_predict_bench"))
    parser.add_argument("--refit", nargs="*", default=None, choices=LIBS,
                        help="fit these libraries again (all given ones when bare)")
    parser.add_argument("--fit-threads", type=int, default=0,
                        help="threads of the cached fits (0: all); the OpenMP peers' fits can crawl "
                             "on all threads of a loaded machine")
    parser.add_argument("--baseline", help="an earlier run's JSON to compare varnolt with")
    parser.add_argument("--timeout", type=float, default=1800)
    parser.add_argument("--out", default="predict_results.json")
    args = parser.parse_args()

    if args.worker:
        kind, *rest = args.worker
        if kind == "fit":
            fit_worker(rest[0], rest[1], int(rest[2]))
        elif kind == "predict":
            predict_worker(rest[0], rest[1], int(rest[2]), int(rest[3]), int(rest[4]))
        else:
            small_worker(rest[0], int(rest[1]))
        return

    ensure_installed(args.libs)
    os.makedirs(args.cache, exist_ok=True)
    refit = set(args.libs if args.refit == [] else (args.refit or []))
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} logical processors; "
          f"models: {TRAIN_ROWS} x {compare.N_FEATURES} binary, depth {DEPTH}, {ROUNDS} rounds, "
          f"fitted on all threads, cached in {args.cache}\n")
    for lib in args.libs:
        path = os.path.join(args.cache, FILES[lib])
        if lib in refit or not os.path.exists(path):
            r = run_worker(["fit", lib, path, args.fit_threads], args.fit_threads, args.timeout)
            print(f"fit {lib:<18} {r.get('fit_s', float('nan')):8.2f} s  {r.get('error', '')}  "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
    rows = []
    print(f"\n{'case':<16} {'thr':>4} {'lib':<18} {'predict ms':>11} {'cpu ms':>9} {'load':>6}")
    cases = [(f"predict:{n}", n) for n in args.rows]
    if not args.no_small:
        cases.append((SMALL_CASE, 0))
    for case, n_rows in cases:
        for threads in args.threads:
            for _ in range(max(args.repeat, 1)):
                for lib in args.libs:
                    if case == SMALL_CASE and lib == "varnolt_oblivious":
                        continue
                    load_avg = os.getloadavg()[0]
                    if n_rows > 0:
                        path = os.path.join(args.cache, FILES[lib])
                        r = run_worker(["predict", lib, path, n_rows, threads, args.calls],
                                       threads, args.timeout)
                    else:
                        r = run_worker(["small", lib, threads], threads, args.timeout)
                    r.update(case=case, threads=threads or os.cpu_count(), lib=lib,
                             load_avg=load_avg)
                    rows.append(r)
                    shown = (f"{1e3 * r['predict_s']:>11.2f} {1e3 * r.get('cpu_s', 0):>9.2f}"
                             if "error" not in r else f"  error: {r['error']}")
                    print(f"{case:<16} {r['threads']:>4} {lib:<18} {shown} {load_avg:>6.1f}",
                          flush=True)
    baseline = None
    if args.baseline:
        with open(args.baseline, encoding="utf-8") as f:
            baseline = json.load(f)
    ratios = print_summary(rows, baseline)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump({"cpu_count": os.cpu_count(), "repeat": args.repeat, "calls": args.calls,
                   "results": rows, "ratios": ratios}, f, indent=2)
    print(f"\nwrote {args.out}")


if __name__ == "__main__":
    main()
