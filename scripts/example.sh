#!/usr/bin/env bash
# example.sh: installs varnolt into the current Python and runs the quick-start example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}
"$PY" -m pip install --quiet .
"$PY" examples/quickstart.py
