#!/usr/bin/env bash
# example.sh: installs varnolt into the current Python and runs the quick-start example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}
# The example trains on data sets that ship with scikit-learn.
"$PY" -c "import sklearn" 2>/dev/null || "$PY" -m pip install --quiet scikit-learn
"$PY" -m pip install --quiet .
"$PY" examples/quickstart.py
