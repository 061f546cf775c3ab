#!/usr/bin/env bash
# example.sh: installs varnolt into the Python the scripts use (python_env.sh) and runs the quick-start
# example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python_env.sh
# The build prints nothing while it compiles the core (minutes on a few cores).
echo "example.sh: building and installing varnolt (a few minutes)" >&2
"$PY" -m pip install --quiet .
echo "example.sh: running examples/quickstart.py" >&2
"$PY" examples/quickstart.py
