"""Writes docs/options.md: every constructor option of `VarnoltModel` in constructor order, with
its type, default and construction rule read from the one options table
(src/core/options/model_fields.hpp) and the sentence docs/options_sentences.txt gives it.

    python3 scripts/options_reference.py           # rewrite docs/options.md
    python3 scripts/options_reference.py --check   # exit 1 when docs/options.md is out of date

The table stays the single source of names, order, types, defaults and rules: edit it, or a
sentence, and run the script again. tests/python/test_options_reference.py fails while the
reference and the table disagree.
"""

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TABLE = ROOT / "src" / "core" / "options" / "model_fields.hpp"
SENTENCES = ROOT / "docs" / "options_sentences.txt"
REFERENCE = ROOT / "docs" / "options.md"

# OPT(param, name, type, option_type, default, rule) as one line of the field list.
_OPT = re.compile(
    r"^\s*OPT\((?P<param>\d+), (?P<name>\w+), (?P<ctype>[\w:]+), (?P<otype>\w+), "
    r"(?P<default>.*?), (?P<rule>VN_RULE_\w+(?:\([^)]*\))?)\)\s*\\?\s*$"
)
_RULE = re.compile(r"VN_RULE_(?P<kind>\w+?)(?:\((?P<args>[^)]*)\))?$")

_TYPES = {
    "Float64": "float",
    "UInt64": "int >= 0",
    "UInt8": "int 0-255",
    "Bool": "bool",
    "Str": "str",
    "Seed": "int >= 0 or None",
    "Float64s": "list of float",
    "Bools": "list of bool",
    "Int8s": "list of int (-128 to 127)",
    "UInt32s": "list of int (0 to 2^32 - 1)",
}
_INTEGERS = {"UInt64", "UInt8"}


def read_table(path=TABLE):
    """The options as (param, name, option type, default literal, rule text), in constructor
    order. Raises ValueError when the table's positions are not 0..n-1, each taken once."""
    options = []
    for line in path.read_text().splitlines():
        m = _OPT.match(line)
        if m:
            options.append((int(m["param"]), m["name"], m["otype"], m["default"], m["rule"]))
        elif re.match(r"^\s*OPT\(", line):
            raise ValueError(f"an option line the reader does not parse: {line.strip()}")
    options.sort()
    if [o[0] for o in options] != list(range(len(options))):
        raise ValueError("the table's constructor positions are not 0..n-1, each once")
    return options


def python_default(otype, literal):
    """The default as a caller would write it in Python."""
    if otype == "Bool":
        return {"true": "True", "false": "False"}[literal]
    if otype == "Seed":
        return "None"
    if otype in ("Float64s", "Bools", "Int8s", "UInt32s"):
        if literal != "{}":
            raise ValueError(f"a list default the reader does not know: {literal}")
        return "[]"
    return literal  # numbers as written; strings keep their quotes


def _num(text):
    value = float(text)
    return str(int(value)) if value.is_integer() and "e" not in text else text


def rule_text(otype, rule):
    """The construction rule in words."""
    if otype == "Seed":
        return "None means 0"
    m = _RULE.match(rule)
    kind = m["kind"]
    args = [_num(a.strip()) for a in (m["args"] or "").split(",") if a.strip()]
    integer = otype in _INTEGERS
    if kind == "NONE":
        return "-"
    if kind == "AT_LEAST":
        (c,) = args
        if integer:
            return f"at least {c} (smaller values become {c})"
        return f"at least {c} (values not above {c}, and NaN, become {c})"
    if kind == "AT_MOST":
        (c,) = args
        return f"at most {c} (larger values become {c})"
    if kind == "CLAMP":
        lo, hi = args
        if integer:
            return f"clamped into [{lo}, {hi}]"
        return f"clamped into [{lo}, {hi}] (NaN stays NaN)"
    if kind == "AT_LEAST_AT_MOST":
        lo, hi = args
        return f"at least {lo}, at most {hi} (NaN and values up to {lo} become {lo}, {hi} and above become {hi})"
    if kind == "ONE_TO_TWO_AT_MOST":
        (hi,) = args
        return f"1 becomes 2; at most {hi} (larger values become {hi})"
    raise ValueError(f"a construction rule the reader does not know: {rule}")


def read_sentences(path=SENTENCES):
    """(groups, sentences): groups maps an option name to the heading that starts before it;
    sentences maps every option name to its sentence, in the file's order."""
    groups, sentences = {}, {}
    heading, last = None, None
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        if line.startswith("== "):
            heading = line[3:].strip()
            continue
        if line.startswith("  ") and last is not None:
            sentences[last] += " " + line.strip()
            continue
        name, sep, text = line.partition(":")
        if not sep or not re.fullmatch(r"\w+", name):
            raise ValueError(f"a line that is neither a heading nor 'name: sentence': {line}")
        if name in sentences:
            raise ValueError(f"a second sentence for {name}")
        sentences[name] = text.strip()
        if heading is not None:
            groups[name] = heading
            heading = None
        last = name
    return groups, sentences


def render(options, groups, sentences):
    names = [o[1] for o in options]
    if list(sentences) != names:
        missing = [n for n in names if n not in sentences]
        extra = [n for n in sentences if n not in names]
        raise ValueError(
            "docs/options_sentences.txt must give one sentence per option in constructor order"
            f" (missing: {missing}; unknown: {extra})"
        )
    out = [
        "# Constructor options",
        "",
        "<!-- Written by scripts/options_reference.py from src/core/options/model_fields.hpp and",
        "     docs/options_sentences.txt; edit those and run the script, not this file. -->",
        "",
        f"`VarnoltModel(...)` takes {len(options)} options, every one positional or keyword, none",
        "required. They are listed here in constructor order. The constructor refuses no value of",
        "the right type: where a rule is given, it brings the value into range silently. Integers",
        "refuse negative values and floats; bools refuse ints; lists take any sequence but a str.",
        "`fit` refuses, before any work and with a ValueError that names the option, the values",
        "that cannot train, which each row names: non-finite values where they would give NaN or",
        "no split (`learning_rate` NaN), ranges a fit cannot use (`learning_rate` at or below 0,",
        "`ortho_alpha` above 1 although the construction rule keeps it up to 2, `num_bins` 0 and",
        "1), names no policy or metric holds, and counts no machine could hold",
        "([memory guard](memory_guard.md)). Every other value trains, and the rows say what NaN",
        "and values out of range then do (`bench/option_values.py` fits each float option at NaN,",
        "the infinities and values out of range). `help(varnolt.VarnoltModel)` shows the same names and",
        "defaults (strings and lists as `...`). Where a sentence names the tasks an option acts on,",
        "they are those whose fits `bench/option_tasks.py` saw it change.",
        "",
    ]
    header = ["| # | Option | Type | Default | At construction | What it does |",
              "|---|---|---|---|---|---|"]
    for param, name, otype, default, rule in options:
        if name in groups:
            if out[-1] != "":
                out.append("")
            out += [f"## {groups[name]}", ""] + header
        elif param == 0:
            out += header
        cells = [str(param), f"`{name}`", _TYPES[otype], f"`{python_default(otype, default)}`",
                 rule_text(otype, rule), sentences[name].replace("|", "\\|")]
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out) + "\n"


def reference_text():
    groups, sentences = read_sentences()
    return render(read_table(), groups, sentences)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when docs/options.md differs from what the table gives")
    args = parser.parse_args()
    text = reference_text()
    if args.check:
        if not REFERENCE.exists() or REFERENCE.read_text() != text:
            print("docs/options.md is out of date: run python3 scripts/options_reference.py",
                  file=sys.stderr)
            return 1
        return 0
    REFERENCE.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
