#!/usr/bin/env bash
# setup.sh: installs what building and testing need when it is missing (Debian packages, pip packages),
# into the project's virtual environment .venv where the Python interpreter refuses installs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python_env.sh

need_apt=()
for pkg in g++ cmake libtbb-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
venv_ready=0
if [ "$use_venv" = 1 ]; then
  "$PY" -m pip --version >/dev/null 2>&1 && venv_ready=1
  # Debian leaves venv's pip bootstrap (ensurepip) to a package of its own.
  if [ "$venv_ready" = 0 ] && ! "$base_py" -c "import ensurepip, venv" >/dev/null 2>&1; then
    need_apt+=("python$("$base_py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')-venv")
  fi
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup.sh: installing system packages: ${need_apt[*]}" >&2
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

if [ "$use_venv" = 1 ] && [ "$venv_ready" = 0 ]; then
  echo "setup.sh: $base_py refuses installs; making the virtual environment $venv_dir" >&2
  "$base_py" -m venv --clear "$venv_dir"
fi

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
