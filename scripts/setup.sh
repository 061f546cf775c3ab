#!/usr/bin/env bash
# setup.sh: installs what building and testing need when it is missing (Debian packages, pip packages).
set -euo pipefail

need_apt=()
for pkg in g++ cmake libtbb-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup.sh: installing system packages: ${need_apt[*]}" >&2
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
need_pip=()
"$PY" -c "import numpy" 2>/dev/null || need_pip+=(numpy)
"$PY" -c "import pytest" 2>/dev/null || need_pip+=(pytest)
"$PY" -c "import scikit_build_core" 2>/dev/null || need_pip+=(scikit-build-core)
# Bundled real data sets for the example and the accuracy tests.
"$PY" -c "import sklearn" 2>/dev/null || need_pip+=(scikit-learn)
command -v ninja >/dev/null 2>&1 || need_pip+=(ninja)
if [ ${#need_pip[@]} -gt 0 ]; then
  echo "setup.sh: installing Python packages: ${need_pip[*]}" >&2
  "$PY" -m pip install --quiet "${need_pip[@]}"
fi
