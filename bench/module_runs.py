"""Runs a benchmark script once per varnolt build, each in its own process (a module, once
imported, stays for the process), and hands back the rows each printed."""

import argparse
import json
import os
import subprocess
import sys


def rows_of_build(script, module, arguments=()):
    """The rows `script --emit` (and `arguments`) prints as its last line with `module` (a build
    folder holding the extension) first on the import path."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module))
    text = subprocess.run([sys.executable, script, "--emit", *arguments], env=env, check=True,
                          capture_output=True, text=True).stdout
    return json.loads(text.strip().splitlines()[-1])


def build_arguments():
    """The arguments of a script that compares builds: --module (once a build), --json (every
    build's rows written there) and --emit (the run inside one build's process)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", default=[])
    parser.add_argument("--json", help="write every module's rows here")
    parser.add_argument("--emit", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args()


def rows_by_build(script, modules, json_path=None):
    """{module: rows} of `script` under each build, written to `json_path` when given."""
    results = {module: rows_of_build(script, module) for module in modules}
    if json_path:
        with open(json_path, "w", encoding="utf-8") as f:
            json.dump(results, f)
    return results



def compared_builds(script, run):
    """Inside one build's process (--emit) prints `run`'s rows for the caller and gives None; else
    the arguments and {module: rows} of every --module build (written to --json when given).
    Without --module the varnolt on the import path runs in this process, as the one build
    "import path"."""
    args = build_arguments()
    if args.emit:
        print(json.dumps(run()))
        return None
    if not args.module:
        args.module = ["import path"]
        results = {"import path": run()}
        if args.json:
            with open(args.json, "w", encoding="utf-8") as f:
                json.dump(results, f)
        return args, results
    return args, rows_by_build(os.path.abspath(script), args.module, args.json)

def run_parts(doc, runs):
    """Runs the parts of a script named by --parts (all of `runs` by default), in that order, each
    given the module's VarnoltModel and followed by a blank line."""
    from varnolt import VarnoltModel  # noqa: PLC0415

    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--parts", default=",".join(runs), help="comma-separated names of the parts")
    names = ap.parse_args().parts.split(",")
    unknown = set(names) - set(runs)
    if unknown:
        ap.error(f"unknown parts {sorted(unknown)}; the parts are {', '.join(runs)}")
    for name in names:
        runs[name](VarnoltModel)
        print()
    return 0
