"""docs/options.md against the one options table: the reference is what
scripts/options_reference.py writes from the table, and the table the script reads is the one the
built module was compiled from (its text signature, and the defaults a fitted model stores)."""

import ast
import importlib.util
import inspect
import json
from pathlib import Path

import numpy as np
import pytest

from varnolt import VarnoltModel

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location(
    "options_reference", ROOT / "scripts" / "options_reference.py")
options_reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(options_reference)

LIST_TYPES = {"Float64s", "Bools", "Int8s", "UInt32s"}
# Options a fit writes back: the start score it learns, the categorical flags padded to the width.
FIT_WRITES = {"base_score", "cat_features"}


@pytest.fixture(scope="module")
def table():
    return options_reference.read_table()


def test_reference_is_what_the_table_gives():
    written = (ROOT / "docs" / "options.md").read_text()
    assert written == options_reference.reference_text(), (
        "docs/options.md and the options table part: run python3 scripts/options_reference.py")


def test_reference_rows_follow_the_table(table):
    # Read back from the written file, so a hand edit of a row shows here by name.
    rows = [line.split(" | ") for line in (ROOT / "docs" / "options.md").read_text().splitlines()
            if line.startswith("| ") and line[2].isdigit()]
    got = [(int(r[0][2:]), r[1].strip("`"), r[3].strip("`")) for r in rows]
    want = [(p, name, options_reference.python_default(otype, default))
            for p, name, otype, default, _ in table]
    assert got == want


def test_table_is_the_module_signature(table):
    params = list(inspect.signature(VarnoltModel).parameters.values())
    assert [p.name for p in params] == [name for _, name, *_ in table]
    for p, (_, name, otype, default, _) in zip(params, table):
        if otype == "Str" or otype in LIST_TYPES:
            assert p.default is Ellipsis, name
        else:
            documented = ast.literal_eval(options_reference.python_default(otype, default))
            assert p.default == documented and type(p.default) is type(documented), name


def test_documented_defaults_are_the_stored_ones(tmp_path, table):
    # The model file holds every option as the constructor stored it: strings and lists too,
    # which the signature shows as '...'.
    x = np.random.default_rng(0).normal(size=(40, 3))
    model = VarnoltModel()
    model.fit(x, x[:, 0], 1)
    model.save_model(str(tmp_path / "model.json"))
    stored = json.loads((tmp_path / "model.json").read_text())["model"]
    for _, name, otype, default, _ in table:
        if name in FIT_WRITES:
            continue
        documented = ast.literal_eval(options_reference.python_default(otype, default))
        if otype == "Seed":
            documented = 0  # None is stored as 0
        assert stored[name] == documented, name
        assert type(stored[name]) is type(documented) or otype == "Float64", name


def test_every_option_has_one_sentence_in_order(table):
    groups, sentences = options_reference.read_sentences()
    assert list(sentences) == [name for _, name, *_ in table]
    assert all(text for text in sentences.values())
    assert next(iter(groups)) == table[0][1]  # the first option opens a group
