"""save_model and load_model: the file's text, round trips per task, the forms a file may take,
the file-level messages, reader errors with their positions, refused malformed models and saves
that fail without harming an earlier file."""

import json
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

import numpy as np
import pytest

from varnolt import VarnoltModel

NOT_TRAINED = "Model not trained yet. Call fit() before save_model()."
PREFIX = '{"format_version":1,"model":{'


def regression_data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = x[:, 0] - 2.0 * (x[:, 1] > 0.3) + 0.1 * rng.normal(size=n)
    return x, y


def trained(task="regression", **options):
    x, y = regression_data()
    if task == "binary":
        y = (y > 0).astype(np.float64)
    elif task == "poisson":
        y = np.floor(np.exp(np.clip(y, -2, 2)))
    elif task == "multiclass":
        y = np.digitize(y, [-1.0, 0.5]).astype(np.float64)
    elif task == "rank":
        y = np.digitize(y, [-1.0, 0.0, 1.0]) / 3.0
    model = VarnoltModel(task=task, max_depth=3, seed=7, **options)
    model.fit(x, y, 8)
    return model, x


def saved_text(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return path.read_bytes().decode("utf-8")


def reload(text, tmp_path, name="r.json"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    return VarnoltModel.load_model(str(path))


def load_error(text, tmp_path):
    path = tmp_path / "bad.json"
    path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    with pytest.raises(RuntimeError) as info:
        VarnoltModel.load_model(str(path))
    return str(info.value), str(path)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), allow_nan=False)


def model_object(text):
    """The model object of a saved file, keys in file order."""
    return json.loads(text, object_pairs_hook=lambda pairs: dict(pairs))["model"]


# --- paths and arguments -------------------------------------------------------------------------


def test_path_must_be_a_str():
    with pytest.raises(TypeError, match=re.escape(
            "argument 'path': 'PosixPath' object is not an instance of 'str'")):
        VarnoltModel.load_model(pathlib.Path("m.json"))
    with pytest.raises(TypeError, match=re.escape("argument 'path'")):
        VarnoltModel().save_model(path=pathlib.Path("m.json"))

    class Text(str):
        pass

    with pytest.raises(RuntimeError, match=re.escape(NOT_TRAINED)):
        VarnoltModel().save_model(Text("m.json"))


def test_untrained_model_is_not_saved_and_the_file_is_kept(tmp_path):
    path = tmp_path / "m.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError, match=re.escape(NOT_TRAINED)):
        VarnoltModel().save_model(str(path))
    with pytest.raises(RuntimeError, match=re.escape(NOT_TRAINED)):
        VarnoltModel().save_model(str(tmp_path / "new.json"))
    assert path.read_text() == "earlier"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.json"]


def test_missing_file_and_folder(tmp_path):
    missing = str(tmp_path / "nope.json")
    with pytest.raises(OSError) as info:
        VarnoltModel.load_model(missing)
    assert str(info.value) == f"read model '{missing}': No such file or directory"
    assert info.value.errno is None
    with pytest.raises(OSError) as info:
        VarnoltModel.load_model(str(tmp_path))
    assert str(info.value) == f"read model '{tmp_path}': Is a directory"


# Run in a child process with a deadline: before the fix a FIFO without a partner blocked in open()
# with the interpreter lock held, and /dev/zero was read until memory ran out.
GUARDED = """
import sys, numpy as np
from varnolt import VarnoltModel
action, path = sys.argv[1], sys.argv[2]
try:
    if action == "load":
        VarnoltModel.load_model(path)
    else:
        m = VarnoltModel(max_depth=2)
        m.fit(np.arange(40.0).reshape(20, 2), np.arange(20.0), 2)
        m.save_model(path)
    print("ok")
except OSError as error:
    print(error)
"""


def guarded(action, path, timeout=60):
    result = subprocess.run([sys.executable, "-c", GUARDED, action, path], capture_output=True,
                            text=True, timeout=timeout, env=os.environ)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def _fifo(tmp_path):
    path = str(tmp_path / "pipe")
    os.mkfifo(path)
    return path


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("action, make, reason", [
    ("load", lambda tmp: "/dev/zero", "No such device"),
    ("load", lambda tmp: "/dev/null", "No such device"),
    ("load", _fifo, "Invalid argument"),
    ("save", _fifo, "No such device or address"),
], ids=["load_dev_zero", "load_dev_null", "load_fifo_without_writer", "save_fifo_without_reader"])
def test_devices_and_pipes_fail_at_once(action, make, reason, tmp_path):
    path = make(tmp_path)
    verb = "read" if action == "load" else "write"
    assert guarded(action, path) == f"{verb} model '{path}': {reason}"


def test_character_devices_stay_writable():
    model, _ = trained()
    model.save_model("/dev/null")


FIFO_READER = """
import os, sys, threading, time, numpy as np
from varnolt import VarnoltModel
path = sys.argv[1]
fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
os.set_blocking(fd, True)
got = []
def drain():
    # The save fills the pipe past its buffer: this thread can only empty it while the save runs
    # without the interpreter lock.
    while True:
        chunk = os.read(fd, 1 << 16)
        if chunk:
            got.append(chunk)
        elif got:
            break  # the writer closed
        else:
            time.sleep(0.001)  # no writer yet
reader = threading.Thread(target=drain)
reader.start()
m = VarnoltModel(max_depth=6, seed=1)
rng = np.random.default_rng(0)
x = rng.normal(size=(2000, 5))
m.fit(x, x[:, 0] + rng.normal(size=2000), 60)
m.save_model(path)
reader.join()
print(len(b"".join(got)) > 1 << 17, b"".join(got).startswith(b'{"format_version":1'))
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_save_to_a_pipe_releases_the_interpreter_lock(tmp_path):
    path = _fifo(tmp_path)
    result = subprocess.run([sys.executable, "-c", FIFO_READER, path], capture_output=True,
                            text=True, timeout=120, env=os.environ)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True True"


def test_nul_in_path_is_an_os_error_and_opens_nothing(tmp_path):
    cut = tmp_path / "m.json"
    cut.write_text("earlier")
    path = str(cut) + "\0.json"
    with pytest.raises(OSError) as info:
        VarnoltModel.load_model(path)
    assert str(info.value) == f"read model '{path}': path contains a NUL character"
    assert cut.read_text() == "earlier"


def test_file_level_reader_errors(tmp_path):
    cases = [
        ("", "EOF while parsing a value at line 1 column 0"),
        (b"\xef\xbb\xbf{}", "expected value at line 1 column 1"),
        ('{"format_version":1}', "missing field `model` at line 1 column 20"),
        ("[1]", "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 column 3"),
        ('{"format_version":1.0}', "invalid type: floating point `1.0`, expected u32 at line 1 column 21"),
        ('{"format_version":-1}', "invalid value: integer `-1`, expected u32 at line 1 column 20"),
        ('{"format_version":"1"}', 'invalid type: string "1", expected u32 at line 1 column 21'),
        ('{"format_version":1,"model":{}}', "missing field `max_depth` at line 1 column 30"),
        ('{"format_version":1,"model":{"max_depth":6,"max_depth":6}}',
         "duplicate field `max_depth` at line 1 column 54"),
        ('{"format_version":1,"model":[]}',
         "invalid length 0, expected struct VarnoltModel with 230 elements at line 1 column 30"),
        ('{"format_version":1,"model":7}',
         "invalid type: integer `7`, expected struct VarnoltModel at line 1 column 29"),
        ('{"format_version":1,"model":{"max_depth":6.0}}',
         "invalid type: floating point `6.0`, expected usize at line 1 column 44"),
        ('{"format_version":1,"model":{"seed":-1}}',
         "invalid value: integer `-1`, expected u64 at line 1 column 38"),
        ('{"format_version":1,"model":{"complement_debias_mode":256}}',
         "invalid value: integer `256`, expected u8 at line 1 column 57"),
        ('{"format_version":1,"model":{"task":true}}',
         "invalid type: boolean `true`, expected a string at line 1 column 40"),
        ('{"format_version":1,"model":{"vertical_prior":null}}',
         "invalid type: null, expected struct VerticalPrior at line 1 column 50"),
        ('{"format_version":1,"model":{"max_depth":6,}}', "trailing comma at line 1 column 44"),
        ('{"format_version":2,"model":{}}', "missing field `max_depth` at line 1 column 30"),
    ]
    for text, error in cases:
        message, path = load_error(text, tmp_path)
        assert message == f"deserialize model '{path}': {error}", text


def test_unsupported_version_is_checked_after_the_parse(tmp_path):
    message, _ = load_error('{"model":[],"format_version":2}', tmp_path)
    assert "invalid length 0" in message
    model, _ = trained()
    text = saved_text(model, tmp_path).replace('{"format_version":1,', '{"format_version":2,', 1)
    message, _ = load_error(text, tmp_path)
    assert message == "unsupported model format version 2 (expected 1)"


# --- trained models ------------------------------------------------------------------------------


def test_saved_text_layout(tmp_path):
    model, _ = trained()
    text = saved_text(model, tmp_path)
    assert text.startswith(PREFIX + '"max_depth":3,"learning_rate":0.3,"subsample_rate":1.0,'
                                    '"base_score":')
    assert text.endswith("]}}")
    assert not any(c in text for c in " \t\r\n")
    keys = list(model_object(text))
    assert len(keys) == 230 == len(set(keys))
    assert keys[:5] == ["max_depth", "learning_rate", "subsample_rate", "base_score",
                        "class_base_scores"]
    assert keys[-1] == "sumdiff_edges"
    assert keys.index("trees") < keys.index("binned") < keys.index("n_features")


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
def test_round_trip_predicts_the_same(task, tmp_path):
    model, x = trained(task)
    text = saved_text(model, tmp_path)
    loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
    assert type(loaded) is VarnoltModel
    assert np.array_equal(loaded.predict(x), model.predict(x))
    assert saved_text(loaded, tmp_path, "again.json") == text


# Options whose models carry integer-keyed maps: the category evidence tables (every task) and the
# learned per-category offsets (binary). Hash maps iterate in an order that follows their
# history (insertions, bucket count); a loaded map is built in the file's order, so unless the
# writer orders the keys, a loaded model writes its maps in another order than the fitted one.
# Columns of 300 and 40 levels make tables of hundreds of keys, where the two orders differ.
MAP_MODELS = [
    ("regression", {"cat_fold_evidence": True}),
    ("multiclass", {"cat_fold_evidence": True}),
    ("binary", {"cat_offset_smooth": 1.0, "cat_offset_passes": 2}),
    ("binary", {"cat_fold_evidence": True, "cat_offset_smooth": 1.0, "cat_offset_passes": 1}),
]


def map_model(task, options):
    rng = np.random.default_rng(11)
    n = 3000
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 300, n), rng.integers(0, 40, n),
                         rng.integers(0, 4, n)]).astype(np.float64)
    effect = np.random.default_rng(12).normal(size=300)[x[:, 1].astype(int)]
    f = x[:, 0] + effect + 0.3 * (x[:, 2] % 5) - 0.5 * (x[:, 3] == 2)
    noisy = f + 0.5 * rng.normal(size=n)
    y = {"regression": noisy, "binary": (noisy > 0.3).astype(np.float64),
         "multiclass": np.digitize(noisy, [-0.5, 0.8]).astype(np.float64)}[task]
    model = VarnoltModel(task=task, max_depth=3, seed=5, cat_features=[False, True, True, True],
                         **options)
    model.fit(x, y, 10)
    return model, x


def assert_same_text(got, want):
    """got == want, naming the first difference (pytest's diff of files this long takes minutes)."""
    if got == want:
        return
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    raise AssertionError(f"the texts differ from character {at}: ...{got[at - 60:at + 60]}... "
                         f"where ...{want[at - 60:at + 60]}... was written")


MAP_FIELDS = ("cat_offset_maps", "ordered_ctr_maps", "ordered_ctr_count_maps",
              "ordered_ctr_pair_maps", "ordered_ctr_pair_count_maps", "ordered_ctr_triple_maps",
              "ordered_ctr_triple_count_maps", "cfe_tables", "cfe_resid_tables")


def map_objects(obj):
    """Every integer-keyed map of a saved model object (the evidence tables and the offsets among
    them), its members in the file's order."""
    return [m for field in MAP_FIELDS for m in obj[field]]


@pytest.mark.parametrize("task, options", MAP_MODELS,
                         ids=lambda v: v if isinstance(v, str) else ",".join(v))
def test_models_with_maps_save_the_bytes_they_were_loaded_from(task, options, tmp_path):
    model, x = map_model(task, options)
    text = saved_text(model, tmp_path)
    obj = model_object(text)
    # The fixture holds maps large enough to show their order, and the writer lists every map's
    # keys ascending: a loaded map, built in the file's order, then writes the same text.
    assert max(len(m) for m in map_objects(obj)) >= 200
    for m in map_objects(obj):
        keys = [int(k) for k in m]
        assert keys == sorted(keys)
    loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(loaded.predict(x), model.predict(x))
    assert_same_text(saved_text(loaded, tmp_path, "again.json"), text)
    # A file whose maps hold their keys in another order (an older file's hash order) loads to
    # the same model: the same answers, and the same file once saved again.
    for m in map_objects(obj):
        items = list(m.items())
        m.clear()
        m.update(items[1::2][::-1] + items[::2])
    loaded = reload('{"format_version":1,"model":' + compact(obj) + "}", tmp_path)
    assert np.array_equal(loaded.predict(x), model.predict(x))
    assert_same_text(saved_text(loaded, tmp_path, "third.json"), text)


def test_data_with_infinities_and_nan(tmp_path):
    x, y = regression_data()
    x[::7, 0] = np.inf
    x[::11, 1] = -np.inf
    x[::5, 2] = np.nan
    model = VarnoltModel(max_depth=4, seed=1)
    model.fit(x, y, 10)
    text = saved_text(model, tmp_path)
    assert '"Infinity"' in text or '"-Infinity"' in text
    loaded = VarnoltModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(loaded.predict(x), model.predict(x))
    assert saved_text(loaded, tmp_path, "again.json") == text


def test_other_forms_of_the_same_file(tmp_path):
    model, x = trained()
    text = saved_text(model, tmp_path)
    obj = model_object(text)
    expected = model.predict(x)

    items = list(obj.items())
    shuffled = dict(items[1::2] + items[::2][::-1])
    shuffled["unknown"] = {"nested": [[{"deep": None}]], "n": "HUGE"}
    # A skipped number need not fit a float.
    shuffled_text = compact(shuffled).replace('"HUGE"', "1e999")
    variants = [
        '{"note":"x","model":' + shuffled_text + ',"format_version":1}',
        "[1," + compact(list(obj.values())) + "]",
        '{"format_version":1,"model":' + compact(list(obj.values())) + "}",
        " \n" + json.dumps({"format_version": 1, "model": obj}, indent=2) + "\r\n\t ",
    ]
    for i, variant in enumerate(variants):
        loaded = reload(variant, tmp_path, f"v{i}.json")
        assert np.array_equal(loaded.predict(x), expected), i
        assert saved_text(loaded, tmp_path, f"s{i}.json") == text, i


def test_load_through_subclass_or_instance_gives_the_class_itself(tmp_path):
    model, _ = trained()
    path = str(tmp_path / "m.json")
    model.save_model(path)

    class Sub(VarnoltModel):
        pass

    assert type(Sub.load_model(path)) is VarnoltModel
    assert type(VarnoltModel().load_model(path=path)) is VarnoltModel


def test_malformed_models_are_refused(tmp_path):
    model, _ = trained()
    text = saved_text(model, tmp_path)
    obj = model_object(text)
    root = obj["trees"][0]
    assert root["split_features"][0] != 4294967295, "the first tree should split at its root"

    def spoiled(change):
        copy = json.loads(compact(obj))
        change(copy)
        return '{"format_version":1,"model":' + compact(copy) + "}"

    def cycle(m):
        t = m["trees"][0]
        t["left_children"][0] = 0

    def out_of_range(m):
        t = m["trees"][0]
        t["right_children"][0] = len(t["split_features"])

    def short_values(m):
        m["trees"][0]["values"] = []

    def feature_beyond(m):
        m["trees"][0]["split_features"][0] = m["binned"]["n_features"]

    def zero_classes(m):
        m["task"] = "multiclass"
        m["n_classes"] = 0

    n = len(root["split_features"])
    cases = [
        (cycle, "tree 0: node 0 has child 0, which is not after it inside the tree's "
                f"{n} nodes"),
        (out_of_range, f"tree 0: node 0 has child {n}, which is not after it inside the tree's "
                       f"{n} nodes"),
        (short_values, f"tree 0: values has 0 entries for {n} nodes"),
        (feature_beyond, f"tree 0: node 0 reads feature {obj['binned']['n_features']} of a "
                         f"binned matrix with {obj['binned']['n_features']} features"),
        (zero_classes, "a multiclass model has no classes"),
    ]
    for change, reason in cases:
        message, path = load_error(spoiled(change), tmp_path)
        assert message == f"deserialize model '{path}': {reason}"


def _set_model(**fields):
    def change(m):
        m.update(fields)
    return change


def _set_binned(**fields):
    def change(m):
        m["binned"].update(fields)
    return change


# Counts no trained model holds; before the load refused them, the first two made prediction build
# a row of n_features entries (seconds and gigabytes, or a failed allocation).
@pytest.mark.parametrize("change, reason", [
    (_set_model(n_features=500_000_000),
     "n_features 500000000 exceeds the binned matrix's 4 features"),
    (_set_model(n_features=2**32), "n_features 4294967296 exceeds the binned matrix's 4 features"),
    (_set_model(n_features=2**64 - 1),
     "n_features 18446744073709551615 exceeds the binned matrix's 4 features"),
    (_set_model(numeric_interaction_pairs=[[0, 1]] * 5, numeric_interaction_edges=[[0.0]] * 5),
     "n_features 4 leaves no room for 5 appended columns and 0 derived features"),
    (_set_model(numeric_interaction_pairs=[[0, 3]], numeric_interaction_edges=[[0.0]]),
     "interaction pair (0, 3) reads a column past the 3 raw input columns"),
    (_set_model(categorical_interaction_pairs=[[2**40, 0]], categorical_interaction_edges=[[0.0]]),
     "interaction pair (1099511627776, 0) reads a column past the 3 raw "
     "input columns"),
    (_set_binned(virtual_first_id=3, virtual_defs=[{"Identity": 9}]),
     "derived feature 0 reads column 9 of 3 raw input columns"),
    (_set_binned(virtual_first_id=2, virtual_defs=[{"Identity": 0}]),
     "the derived features start at feature 2 but are the last 1 of 4 features"),
    (_set_model(task="multiclass", n_classes=65537), "n_classes 65537 exceeds 65536"),
    (_set_model(n_classes=2**32), "n_classes 4294967296 exceeds 65536"),
], ids=["n_features_5e8", "n_features_2e32", "n_features_max", "too_many_pairs", "numeric_pair",
        "categorical_pair", "derived_input", "derived_not_last", "multiclass_classes",
        "regression_classes"])
def test_impossible_counts_are_refused_at_load(change, reason, tmp_path):
    model, x = trained()
    obj = model_object(saved_text(model, tmp_path))
    change(obj)
    message, path = load_error('{"format_version":1,"model":' + compact(obj) + "}", tmp_path)
    assert message == f"deserialize model '{path}': {reason}"


def _lookup_model():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(400, 4))
    x[:, 2:] = rng.integers(0, 6, size=(400, 2))
    y = (x[:, 0] + (x[:, 3] % 3) + (x[:, 2] == 1) > 1).astype(np.float64)
    model = VarnoltModel(task="binary", max_depth=3, seed=1, cat_lookup_smooth=1.0,
                         cat_features=[False, False, True, True], grow_policy="oblivious")
    model.fit(x, y, 6)
    return model, x


def _first_tree(**fields):
    def change(m):
        m["trees"][0].update(fields)
    return change


# Edits that once sent a prediction method into an internal failure: a lookup leaf reading a
# column the rows no longer carry (now refused at load), and a stride whose product with the node
# index passes 64 bits (now read without overflow).
@pytest.mark.parametrize("change, width, refusal", [
    (_set_model(n_features=3), 3, re.compile(
        r"tree \d+: the lookup table of node \d+ reads column 3 past the 3 columns of a "
        r"prediction row")),
    (_set_model(n_features=2), 2, re.compile(
        r"tree \d+: the lookup table of node \d+ reads column [23] past the 2 columns of a "
        r"prediction row")),
    (_first_tree(quad_n_interactions=2**63), 4, None),
    (_first_tree(quad_n_interactions=2**63, quad_slopes=[]), 4, None),
], ids=["n_features_3", "n_features_2", "quad_stride", "quad_stride_no_slopes"])
def test_edited_counts_never_reach_an_internal_failure(change, width, refusal, tmp_path):
    model, x = _lookup_model()
    obj = model_object(saved_text(model, tmp_path))
    change(obj)
    text = '{"format_version":1,"model":' + compact(obj) + "}"
    if refusal is not None:
        message, path = load_error(text, tmp_path)
        prefix = f"deserialize model '{path}': "
        assert message.startswith(prefix) and refusal.fullmatch(message[len(prefix):]), message
        return
    loaded = reload(text, tmp_path)
    rows = x[:, :width]
    # The internal-failure class derives from BaseException: it would escape and fail the test.
    for call in (loaded.predict, lambda r: loaded.predict_truncated(r, 2),
                 lambda r: loaded.predict_pruned(r, 0.0),
                 lambda r: loaded.predict_with_tree_mask(r, []), loaded.leaf_indices):
        assert len(call(rows)) >= len(rows)


# The largest class count loads when the file's class data holds it: one base score per class and
# whole rounds of trees (here none).
def test_largest_class_count_loads_and_predicts(tmp_path):
    model, x = trained("multiclass")
    obj = model_object(saved_text(model, tmp_path))
    obj.update(n_classes=65536, class_base_scores=[0.5] * 65536, trees=[])
    loaded = reload('{"format_version":1,"model":' + compact(obj) + "}", tmp_path)
    assert np.array_equal(loaded.predict(x[:2]), np.full(2 * 65536, 0.5))


@pytest.mark.parametrize("name", ["m.json", "m" * 245 + ".json"], ids=["short", "250_bytes"])
def test_failed_save_keeps_the_earlier_file(name, tmp_path):
    model, _ = trained()
    path = tmp_path / name
    model.save_model(str(path))
    earlier = path.read_bytes()
    bigger = VarnoltModel(max_depth=6, seed=3)
    x, y = regression_data(2000, 1)
    bigger.fit(x, y, 40)
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(earlier) + 10, old_limit[1]))
        with pytest.raises(OSError) as info:
            bigger.save_model(str(path))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)
    assert str(info.value) == f"write model '{path}': File too large"
    assert path.read_bytes() == earlier
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def save_without_override_rights(model, path):
    """The outcome of model.save_model(path) for a caller without the right to override file
    permissions: in this process, or as the unprivileged user in a forked child when run as root."""
    def attempt():
        try:
            model.save_model(path)
            return "saved"
        except OSError as error:
            return str(error)

    if os.geteuid() != 0:
        return attempt()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child never returns into pytest
        os.close(read_end)
        try:
            os.setgid(65534)
            os.setuid(65534)
            text = attempt()
        except BaseException as error:  # noqa: B902 - reported to the parent, whatever it is
            text = f"child failed: {error!r}"
        os.write(write_end, text.encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        text = pipe.read()
    os.waitpid(pid, 0)
    if text.startswith("child failed"):
        pytest.skip(f"cannot drop rights here: {text}")
    return text


@pytest.fixture
def open_folder():
    """A folder every user may enter and write (pytest's own are closed to other users)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vnt-open-"))
    folder.chmod(0o777)
    yield folder
    shutil.rmtree(folder)


def test_save_refuses_a_read_only_file(open_folder):
    # The rename of a replacement would succeed in this folder: only the file's own permission
    # bits can stop the save.
    path = open_folder / "m.json"
    path.write_text("earlier")
    path.chmod(0o444)
    model, _ = trained()
    assert save_without_override_rights(model, str(path)) == \
        f"write model '{path}': Permission denied"
    assert path.read_text() == "earlier"
    assert sorted(p.name for p in open_folder.iterdir()) == ["m.json"]


def test_save_keeps_links_and_permission_bits(tmp_path):
    model, _ = trained()
    target = tmp_path / "target.json"
    target.write_text("old")
    os.chmod(target, 0o640)
    link = tmp_path / "link.json"
    link.symlink_to("target.json")
    model.save_model(str(link))
    assert link.is_symlink()
    assert target.read_text().startswith(PREFIX)
    assert target.stat().st_mode & 0o777 == 0o640
    missing = str(tmp_path / "no" / "m.json")
    with pytest.raises(OSError) as info:
        model.save_model(missing)
    assert str(info.value) == f"write model '{missing}': No such file or directory"
    path = str(tmp_path) + "/x\0y"
    with pytest.raises(OSError) as info:
        model.save_model(path)
    assert str(info.value) == f"write model '{path}': path contains a NUL character"
    assert not (tmp_path / "x").exists()


def test_random_link_and_feature_damage_is_refused_or_predicts(tmp_path):
    """Whatever a damaged file holds, the load either refuses it or gives a model that predicts."""
    model, x = trained()
    obj = model_object(saved_text(model, tmp_path))
    n_features = obj["binned"]["n_features"]
    rng = np.random.default_rng(5)
    refused = 0
    for trial in range(60):
        copy = json.loads(compact(obj))
        tree = copy["trees"][int(rng.integers(len(copy["trees"])))]
        n = len(tree["split_features"])
        node = int(rng.integers(n))
        field = ["left_children", "right_children", "split_features"][trial % 3]
        limit = n_features if field == "split_features" else n
        tree[field][node] = int(rng.integers(limit + 2))
        text = '{"format_version":1,"model":' + compact(copy) + "}"
        try:
            loaded = reload(text, tmp_path, "damaged.json")
        except RuntimeError as error:
            assert str(error).startswith("deserialize model '"), str(error)
            refused += 1
            continue
        assert loaded.predict(x).shape == (x.shape[0],)
    assert refused > 0
