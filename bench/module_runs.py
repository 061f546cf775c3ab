"""Runs a benchmark script once per varnolt build, each in its own process (a module, once
imported, stays for the process), and hands back the rows each printed."""

import json
import os
import subprocess
import sys


def rows_of_build(script, module):
    """The rows `script --emit` prints as its last line with `module` (a build folder holding the
    extension) first on the import path."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module))
    text = subprocess.run([sys.executable, script, "--emit"], env=env, check=True,
                          capture_output=True, text=True).stdout
    return json.loads(text.strip().splitlines()[-1])
