"""Loader fuzz: mutated model files of many kinds, each loaded in a child process with a timeout.

Trains models of many option mixes (tests/python/option_mixes.py), saves them, mutates their JSON
(numbers, array lengths, feature indices, categorical levels, bucket maps, lookup tables, ramp
slots, flags, the scalars that scale predictions: learning rate, start scores, tree weights, node
values and hessian sums; the fold-evidence tables, tuples and target count, the binned section,
a key repeated inside an integer-keyed map), and has a worker process load each file. The
unmutated files come first, the random mixes' and one fit per option family
(tests/python/option_families.py): every file a fit writes must load, and the run stops with an
error when one is refused. For a file that loads, the worker first runs every prediction method on
rows of finite values (the probe rows with each missing value set to 0): a non-finite margin there
counts as "nonfinite", which the load check must make impossible ("poisson" predicts the margin's
exponential, inf past log(DBL_MAX)).
Then it checks that the methods agree on rows whose categories the file has seen:
predict (coded rows where the width allows), predict_with_tree_mask with every tree (raw rows),
predict_truncated at the tree count, predict_checkpoints at the tree count, and the sum of the
leaf values that leaf_indices names (trees without lookups or leaf terms). A file that loads but
refuses the probe rows its unmutated file answers counts as "loaded_unanswered" (its input width
is no longer the fit's); one without bins or trees loads as an untrained model
("loaded_untrained"). A crash or a hang ends only the worker (a new one takes the next file); an
internal error is the system's own broken invariant. Counts go to standard output. With --files
and the same seed two builds meet the same files, which --log lists with their outcomes.

    PYTHONPATH=build/test python3 bench/load_fuzz.py --seconds 240
    PYTHONPATH=build/test python3 bench/load_fuzz.py --files 3400 --log outcomes.jsonl
"""

import argparse
import json
import math
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from option_families import FAMILIES, fit_family  # noqa: E402
from option_mixes import mixed_data, random_mix, train_mix  # noqa: E402

LEAF = 0xFFFFFFFF

WORKER = r'''
import json, math, sys
import numpy as np
from varnolt import VarnoltModel

LEAF = 0xFFFFFFFF


def seen_rows(doc, rows):
    """Rows whose values of every column the file calls categorical are levels of the file (or
    missing): the rows on which raw and coded routing must agree."""
    b = doc["model"].get("binned") or {}
    edges, flags = b.get("bin_edges", []), b.get("is_categorical", [])
    keep = np.ones(len(rows), bool)
    for f in range(rows.shape[1]):
        if f < len(flags) and flags[f] and f < len(edges):
            levels = set(float(v) for v in edges[f] if isinstance(v, (int, float)))
            col = rows[:, f]
            keep &= np.array([math.isnan(v) or v in levels for v in col])
    return rows[keep]


def plain_trees(m):
    """Whether every tree's value is its leaf's value alone (no lookups, leaf terms, margin
    nodes)."""
    for t in m["trees"]:
        if any(l is not None for l in t["cat_lookups"]) or t["ramp_slopes"] or \
           t["leaf_pair_slopes"] or t["quad_slopes"] or 0xFFFFFFFE in t["split_features"]:
            return False
    return True


def leaf_sum(doc, model, rows):
    """The raw margin from the leaves leaf_indices names: the start (predict_truncated at 0, as a
    margin) plus learning rate x value per tree, every tree weighted 1 as the mask variant does."""
    m = doc["model"]
    trees = m["trees"]
    n = len(trees)
    k = model.n_classes() if m["task"] == "multiclass" else 1
    per_class = max(m.get("multiclass_trees_per_class", 1), 1)
    lr = m["learning_rate"] * (m.get("multiclass_tree_lr_scale", 1.0) if k > 1 else 1.0)
    out = np.array(model.predict_with_tree_mask(rows, [0] * n), dtype=float).reshape(len(rows), k)
    ids = np.array(model.leaf_indices(rows)).reshape(len(rows), n)
    for t in range(n):
        c = (t // per_class) % k
        vals = np.array(trees[t]["values"], dtype=float)
        out[:, c] += lr * vals[ids[:, t]]
    return out.ravel()


def compare(got, base):
    """None when equal up to rounding, else a short account."""
    got = np.asarray(got, dtype=float).ravel()
    if got.shape != base.shape:
        return f"shape {got.shape} vs {base.shape}"
    same = (got == base) | (np.isnan(got) & np.isnan(base)) | \
           np.isclose(got, base, rtol=1e-9, atol=1e-9)
    if same.all():
        return None
    return {"rows": int((~same).sum()), "of": int(same.size),
            "max": float(np.nanmax(np.abs(got - base)))}


def check(path, rows):
    try:
        text = open(path).read()
        model = VarnoltModel.load_model(path)
    except RuntimeError as e:
        return {"outcome": "refused", "why": str(e).split("': ", 1)[-1][:120]}
    except BaseException as e:
        return {"outcome": "load_error", "why": type(e).__name__ + ": " + str(e)[:200]}
    doc = json.loads(text)
    m = doc["model"]
    if not m.get("binned") and model.n_trees() == 0:
        # A record without bins or trees loads as the untrained model it is, and its prediction
        # methods refuse it as they refuse a fresh one.
        return {"outcome": "loaded_untrained"}
    result = {"outcome": "loaded"}
    try:
        n = model.n_trees()
        # A file that loads predicts finite values on finite rows, by every method.
        finite_rows = np.nan_to_num(rows, nan=0.0)
        answers = {"predict": lambda: model.predict(finite_rows),
                   "truncated": lambda: model.predict_truncated(finite_rows, n),
                   "pruned": lambda: model.predict_pruned(finite_rows, 0.5),
                   "with_tree_mask": lambda: model.predict_with_tree_mask(finite_rows, [1] * n)}
        if m["task"] != "multiclass":
            answers["checkpoints"] = lambda: model.predict_checkpoints(finite_rows, [n])
        for name, call in answers.items():
            try:
                out = np.asarray(call(), dtype=float)
            except ValueError:
                continue
            # The exponential of a finite "poisson" margin may overflow to inf, never to NaN.
            exp_of_margin = m["task"] == "poisson" and name in ("predict", "truncated",
                                                                 "checkpoints")
            bad = np.isnan(out) | (out < 0) if exp_of_margin else ~np.isfinite(out)
            if bad.any():
                return {"outcome": "nonfinite", "method": name, "rows": int(bad.sum())}
        every = seen_rows(doc, rows)
        result["checked_rows"] = len(every)
        # The remaining methods must at least answer, on every row.
        for call in (lambda: model.predict_pruned(rows, 0.5), lambda: model.leaf_indices(rows),
                     lambda: model.predict(rows), model.tree_info, model.split_op_counts,
                     model.lookup_op_counts, model.feature_split_counts):
            try:
                call()
            except ValueError:
                pass
        if len(every) == 0:
            return result
        diffs = {}
        base = np.asarray(model.predict(every), dtype=float).ravel()
        # The truncated and checkpoint variants route hard and add no category offsets.
        hard = not m.get("cat_offset_maps") and not m.get("soft_predict_bandwidth")
        if hard:
            d = compare(model.predict_truncated(every, n), base)
            if d:
                diffs["truncated"] = d
            if m["task"] != "multiclass":
                d = compare(model.predict_checkpoints(every, [n]), base)
                if d:
                    diffs["checkpoints"] = d
        # The mask variant routes raw rows and gives the raw margin: no link, tree weights,
        # category offsets or soft bandwidth.
        raw = np.asarray(model.predict_with_tree_mask(every, [1] * n), dtype=float).ravel()
        weights = m.get("dart_tree_weights") or []
        plain = hard and all(w == 1.0 for w in weights) and not m.get("prob_avg")
        if plain:
            margin = base
            if m["task"] == "poisson":
                # exp overflows past a margin of log(max float) and gives 0 below that of the
                # smallest float: such a row counts as equal when the raw margin lies there too.
                with np.errstate(divide="ignore"):
                    margin = np.log(base)
                past = (np.isinf(margin) & (margin > 0) & (raw > np.log(np.finfo(float).max))) | \
                       (np.isinf(margin) & (margin < 0) & (raw < -745.2))
                margin = np.where(past, raw, margin)
            d = compare(raw, margin)
            if d:
                diffs["with_tree_mask"] = d
        if plain_trees(m) and not m.get("prob_avg"):
            d = compare(leaf_sum(doc, model, every), raw)
            if d:
                diffs["leaf_indices"] = d
        if diffs:
            result["outcome"] = "disagree"
            result["diffs"] = diffs
    except ValueError as e:
        result["value_error"] = str(e)[:120]
    except BaseException as e:
        result["outcome"] = "internal_error"
        result["why"] = type(e).__name__ + ": " + str(e)[:200]
    return result


rows = np.load(sys.argv[1])
for line in sys.stdin:
    print(json.dumps(check(line.strip(), rows)), flush=True)
'''


# ---- mutations -----------------------------------------------------------------------------------

def walk(obj, path=()):
    """(path, value) of every list and number inside obj."""
    if isinstance(obj, dict):
        for k, v in obj.items():
            yield from walk(v, path + (k,))
    elif isinstance(obj, list):
        yield path, obj
        for i, v in enumerate(obj):
            yield from walk(v, path + (i,))
    elif isinstance(obj, (int, float)) and not isinstance(obj, bool):
        yield path, obj


def get(obj, path):
    for p in path:
        obj = obj[p]
    return obj


def put(obj, path, value):
    get(obj, path[:-1])[path[-1]] = value


def interesting_number(rng, v):
    choices = [0, 1, -1, 2, 3, 7, 8, 9, 63, 64, 255, 65535, 65536, 2**31, LEAF, LEAF - 1,
               2**63, 1e300, -1e300, "NaN", 0.5, 1e308, -1e308, 32, "Infinity", "-Infinity"]
    if isinstance(v, (int, float)):
        choices += [v + 1, v - 1, v * 2, -v]
    c = choices[int(rng.integers(len(choices)))]
    if isinstance(c, float) and not math.isfinite(c):
        return "NaN" if math.isnan(c) else ("Infinity" if c > 0 else "-Infinity")
    return c


def mutate_number(rng, m):
    spots = [(p, v) for p, v in walk(m) if not isinstance(v, list)]
    p, v = spots[int(rng.integers(len(spots)))]
    put(m, p, interesting_number(rng, v))


def mutate_length(rng, m):
    lists = [(p, v) for p, v in walk(m) if isinstance(v, list) and v]
    p, v = lists[int(rng.integers(len(lists)))]
    r = rng.random()
    if r < 0.4:
        v.pop()
    elif r < 0.7:
        v.pop(int(rng.integers(len(v))))
    else:
        v.append(v[int(rng.integers(len(v)))])


def tree_of(rng, m):
    trees = m.get("trees") or []
    return trees[int(rng.integers(len(trees)))] if trees else None


def n_features(m):
    return (m.get("binned") or {}).get("n_features", 4)


def mutate_feature(rng, m):
    t = tree_of(rng, m)
    if t is None:
        return
    field = ["split_features", "cat_pair_feat2", "ramp_features", "oblique_features",
             "leaf_pair_features"][int(rng.integers(5))]
    if not t.get(field):
        field = "split_features"
    i = int(rng.integers(len(t[field])))
    t[field][i] = [int(rng.integers(n_features(m) + 2)), LEAF][int(rng.random() < 0.2)]


def mutate_lookup(rng, m):
    t = tree_of(rng, m)
    if t is None:
        return
    tables = [x for x in t["cat_lookups"] if x is not None]
    if not tables:
        return mutate_feature(rng, m)
    x = tables[int(rng.integers(len(tables)))]
    key = ["feature", "feature2", "feature3", "is_numeric", "n_coarse_bins", "pair_stride",
           "bin_values"][int(rng.integers(7))]
    if key == "is_numeric":
        x[key] = not x[key]
    elif key == "bin_values":
        x[key] = x[key][: int(rng.integers(len(x[key]) + 1))]
    else:
        x[key] = [int(rng.integers(n_features(m) + 2)), LEAF, 0, 1][int(rng.integers(4))]


def mutate_pair(rng, m):
    t = tree_of(rng, m)
    if t is None:
        return
    pairs = [i for i, f in enumerate(t["cat_pair_feat2"]) if f != LEAF]
    if not pairs:
        return mutate_feature(rng, m)
    i = pairs[int(rng.integers(len(pairs)))]
    r = int(rng.integers(5))
    if r == 0:
        t["cat_pair_k_buckets"][i] = int(rng.integers(0, 12))
    elif r in (1, 2):
        side = t["cat_pair_bucket_map_a" if r == 1 else "cat_pair_bucket_map_b"][i]
        if side and rng.random() < 0.5:
            side[int(rng.integers(len(side)))] = int(rng.integers(0, 12))
        elif side:
            del side[int(rng.integers(len(side))):]
    elif r == 3:
        t["cat_pair_cell_mask"][i] = int(rng.integers(0, 2**63))
    else:
        t["cat_pair_feat2"][i] = int(rng.integers(n_features(m) + 1))


def mutate_levels(rng, m):
    b = m.get("binned")
    if not b:
        return
    cats = [f for f, c in enumerate(b["is_categorical"]) if c and len(b["bin_edges"][f]) >= 2]
    if not cats or rng.random() < 0.2:
        f = int(rng.integers(len(b["is_categorical"])))
        b["is_categorical"][f] = not b["is_categorical"][f]
        return
    e = b["bin_edges"][cats[int(rng.integers(len(cats)))]]
    i = int(rng.integers(len(e) - 1))
    r = rng.random()
    if r < 0.4:
        e[i], e[i + 1] = e[i + 1], e[i]
    elif r < 0.7:
        e[i + 1] = e[i]
    else:
        e.pop(i)


def mutate_ramp(rng, m):
    t = tree_of(rng, m)
    if t is None or not t["ramp_slopes"]:
        return mutate_length(rng, m)
    r = rng.random()
    if r < 0.4:
        t["ramp_features"].pop()
    elif r < 0.7:
        t["ramp_k"] = int(rng.integers(0, 6))
    else:
        t["ramp_slopes"].pop()


def mutate_scale(rng, m):
    """One of the numbers every prediction is built from: the learning rate, a start score, a tree
    weight, a node value, a lookup cell, a slope or a node's hessian sum."""
    t = tree_of(rng, m)
    spots = [(m, "learning_rate"), (m, "base_score")]
    if m.get("class_base_scores"):
        spots.append((m["class_base_scores"], int(rng.integers(len(m["class_base_scores"])))))
    if m.get("task") == "multiclass":
        spots.append((m, "multiclass_tree_lr_scale"))
    if m.get("trees"):
        if not m.get("dart_tree_weights"):
            m["dart_tree_weights"] = [1.0] * len(m["trees"])
        spots.append((m["dart_tree_weights"], int(rng.integers(len(m["dart_tree_weights"])))))
    if t is not None:
        for key in ("values", "node_h_sum", "ramp_slopes", "leaf_pair_slopes", "quad_slopes"):
            if t.get(key):
                spots.append((t[key], int(rng.integers(len(t[key])))))
        tables = [x for x in t["cat_lookups"] if x is not None and x["bin_values"]]
        if tables:
            x = tables[int(rng.integers(len(tables)))]
            spots.append((x["bin_values"], int(rng.integers(len(x["bin_values"])))))
    prior = m.get("vertical_prior") or {}
    effects = [e for e in prior.get("effects", []) if e]
    if effects:
        e = effects[int(rng.integers(len(effects)))]
        spots.append((e, int(rng.integers(len(e)))))
    where, key = spots[int(rng.integers(len(spots)))]
    where[key] = interesting_number(rng, where[key])


# The integer-keyed maps of the model record.
MAP_FIELDS = ["cat_offset_maps", "ordered_ctr_maps", "ordered_ctr_count_maps",
              "ordered_ctr_pair_maps", "ordered_ctr_pair_count_maps", "ordered_ctr_triple_maps",
              "ordered_ctr_triple_count_maps", "cfe_tables", "cfe_resid_tables"]
REPEAT = "__repeat_key__"  # a mark the run turns into a repeated key in the text


def mutate_state(rng, m):
    """The state beside the trees that sets the input width and the encodings' answers: the
    fold-evidence tables, tuples, target count and prior, the binned section, and a key of an
    integer-keyed map given twice."""
    edits = ["drop_table", "empty_tables", "drop_tuple", "empty_tuple", "delete", "n_out",
             "drop_binned", "repeat_key"]
    edit = edits[int(rng.integers(len(edits)))]
    tuples, tables = m.get("cfe_tuples") or [], m.get("cfe_tables") or []
    if edit in ("drop_table", "empty_tables", "drop_tuple", "empty_tuple", "n_out") and \
            not tuples:
        edit = ["drop_binned", "repeat_key"][int(rng.integers(2))]
    if edit == "drop_table" and tables:
        tables.pop(int(rng.integers(len(tables))))
    elif edit == "empty_tables":
        m["cfe_tables"] = []
    elif edit == "drop_tuple":
        tuples.pop(int(rng.integers(len(tuples))))
    elif edit == "empty_tuple":
        tuples[int(rng.integers(len(tuples)))] = []
    elif edit == "delete":
        key = ["cfe_tables", "cfe_tuples", "cfe_n_out", "cfe_prior", "cfe_resid_tables",
               "binned"][int(rng.integers(6))]
        m.pop(key, None)
    elif edit == "n_out":
        m["cfe_n_out"] = max(0, m.get("cfe_n_out", 0) + [-1, 1, -2][int(rng.integers(3))])
    elif edit == "drop_binned":
        m["binned"] = None
    else:
        held = [(f, i) for f in MAP_FIELDS for i, t in enumerate(m.get(f) or []) if t]
        if held:
            m[REPEAT] = held[int(rng.integers(len(held)))]


def repeat_map_key(rng, doc):
    """Gives a key of the marked map a second time, before its own member, with another value of
    its kind: what a JSON object of Python cannot hold."""
    mark = doc["model"].pop(REPEAT, None)
    text = json.dumps(doc, separators=(",", ":"))
    if mark is None:
        return text
    field, index = mark
    tables = doc["model"].get(field) or []
    if index >= len(tables) or not isinstance(tables[index], dict) or not tables[index]:
        return text  # a later mutation took the map away
    table = tables[index]
    key = list(table)[int(rng.integers(len(table)))]
    value = table[key]
    other = [value[0] + 1, value[1]] if isinstance(value, list) else 5.0
    member = json.dumps({key: other}, separators=(",", ":"))[1:-1]
    before = json.dumps({field: doc["model"][field][:index]}, separators=(",", ":"))[1:-2]
    start = text.index(before) + len(before) + (1 if index > 0 else 0)
    assert text[start] == "{", "the marked map starts here"
    return text[:start + 1] + member + "," + text[start + 1:]


MUTATORS = [mutate_number, mutate_number, mutate_length, mutate_feature, mutate_lookup,
            mutate_pair, mutate_levels, mutate_levels, mutate_ramp, mutate_scale, mutate_scale,
            mutate_state]


def differences(a, b, path="", out=None, limit=4):
    """The first few paths where two documents differ, with both values (shortened)."""
    out = [] if out is None else out
    if len(out) >= limit:
        return out
    if isinstance(a, dict) and isinstance(b, dict):
        for k in a:
            if k in b:
                differences(a[k], b[k], f"{path}.{k}", out, limit)
    elif isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            differences(x, y, f"{path}[{i}]", out, limit)
    elif a != b and not (isinstance(a, float) and isinstance(b, float) and a != a and b != b):
        out.append(f"{path}: {json.dumps(a)[:60]} -> {json.dumps(b)[:60]}")
    return out


def appended_categories_changed(a, b, width):
    """Whether the mutation made a column the file appends to raw rows (interaction, encoding,
    derived) categorical, or changed the levels of such a categorical column: the rows' values
    there are then no levels of the file, an unseen category, which raw rows blend and coded rows
    send by the missing rule."""
    ba, bb = a["model"].get("binned") or {}, b["model"].get("binned") or {}
    fa, fb = ba.get("is_categorical") or [], bb.get("is_categorical") or []
    ea, eb = ba.get("bin_edges") or [], bb.get("bin_edges") or []
    for f in range(width, min(len(fa), len(fb))):
        if fb[f] is True and (fa[f] is not True or f >= len(ea) or f >= len(eb) or ea[f] != eb[f]):
            return True
    return False


# ---- the run -------------------------------------------------------------------------------------

class Worker:
    def __init__(self, rows_path):
        self.rows_path = rows_path
        self.start()

    def start(self):
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER, self.rows_path],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def ask(self, path, timeout):
        self.proc.stdin.write(path + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            self.restart()
            return {"outcome": "hang"}
        line = self.proc.stdout.readline()
        if not line:
            code = self.proc.wait()
            self.start()
            return {"outcome": "crash", "why": f"exit {code}"}
        return json.loads(line)

    def restart(self):
        self.proc.kill()
        self.proc.wait()
        self.start()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--bases", type=int, default=60, help="trained models to mutate")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=20)
    ap.add_argument("--mutations", type=int, default=2, help="at most this many per file")
    ap.add_argument("--clean", action="store_true", help="check the unmutated files only")
    ap.add_argument("--examples", type=int, default=5, help="files kept per kind of finding")
    ap.add_argument("--files", type=int, default=0,
                    help="stop after this many mutated files (the same seed gives the same files, "
                         "so two builds can be compared file by file)")
    ap.add_argument("--log", help="write each mutated file's result here, one JSON line a file")
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vnt-fuzz-"))
    rows, _ = mixed_data(200, 11, "regression")
    rows_path = str(folder / "rows.npy")
    np.save(rows_path, rows)

    bases = []
    for i in range(args.bases):
        mix = random_mix(rng)
        try:
            model, _ = train_mix(*mix)
        except ValueError:
            continue
        path = folder / f"base{i}.json"
        model.save_model(str(path))
        bases.append((mix, json.loads(path.read_text())))
    n_mixes = len({json.dumps(b[0][1], sort_keys=True) for b in bases})
    for name, (task, options, rounds, _, _) in FAMILIES.items():
        model = fit_family(name)[0]
        path = folder / f"family_{name}.json"
        model.save_model(str(path))
        bases.append(((task, dict(options, family=name), rounds, False),
                      json.loads(path.read_text())))
    print(f"{len(bases)} base models of {n_mixes} option mixes and {len(FAMILIES)} option families",
          flush=True)

    worker = Worker(rows_path)
    # Every file a fit writes loads: the unmutated files first.
    refused = []
    # Whether each unmutated file answers the probe rows: a mutated file of it that loads but
    # refuses them counts as "loaded_unanswered" (its input width no longer the fit's).
    answers_rows = []
    for i, (mix, doc) in enumerate(bases):
        path = folder / f"unmutated{i}.json"
        path.write_text(json.dumps(doc, separators=(",", ":")))
        result = worker.ask(str(path), args.timeout)
        answers_rows.append("value_error" not in result)
        if result["outcome"] != "loaded":
            refused.append((str(path), mix, result))
    print(f"{len(bases)} unmutated files: {len(refused)} not loaded or not agreeing", flush=True)
    for path, mix, result in refused:
        print(f"  {path} ({mix[0]}, {json.dumps(mix[1])[:200]}): {json.dumps(result)[:300]}")
    assert not refused, "a file a fit wrote was not loaded"
    if args.clean:
        worker.close()
        return
    counts, examples = {}, {}
    mutated = folder / "mutated.json"
    start = time.time()
    n = 0
    log = open(args.log, "w") if args.log else None
    while (n < args.files) if args.files else (time.time() - start < args.seconds):
        which = int(rng.integers(len(bases)))
        mix, doc = bases[which]
        original = doc
        doc = json.loads(json.dumps(doc))
        for _ in range(int(rng.integers(1, args.mutations + 1))):
            try:
                MUTATORS[int(rng.integers(len(MUTATORS)))](rng, doc["model"])
            except (IndexError, KeyError, TypeError, ValueError, AttributeError):
                pass  # a mutator that finds a field already spoiled by another one
        mutated.write_text(repeat_map_key(rng, doc))
        result = worker.ask(str(mutated), args.timeout)
        n += 1
        outcome = result["outcome"]
        if outcome == "disagree" and appended_categories_changed(original, doc, rows.shape[1]):
            outcome = "disagree_unseen_appended_category"
        if outcome == "loaded" and "value_error" in result and answers_rows[which]:
            outcome = "loaded_unanswered"
        if log:
            log.write(json.dumps(dict(result, file=n - 1, base=which, outcome=outcome)) + "\n")
        counts[outcome] = counts.get(outcome, 0) + 1
        if outcome not in ("refused", "loaded", "loaded_untrained") and \
                len(examples.setdefault(outcome, [])) < args.examples:
            keep = folder / f"{outcome}{len(examples[outcome])}.json"
            keep.write_text(mutated.read_text())
            examples[outcome].append((str(keep), mix[0], result,
                                      differences(original["model"], doc["model"])))
        if outcome == "loaded" and result.get("checked_rows", 0) > 0:
            counts["loaded_and_compared"] = counts.get("loaded_and_compared", 0) + 1
    worker.close()
    if log:
        log.close()
    print(f"{n} files in {time.time() - start:.0f} s: " +
          ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    for outcome, items in examples.items():
        for path, task, result, changes in items:
            print(f"  {outcome} ({task}) {path}: {json.dumps(result)[:300]}")
            print(f"    changed: {'; '.join(changes)}")


if __name__ == "__main__":
    main()
