#!/usr/bin/env bash
# test.sh: builds the core, its C++ tests and the extension module, then runs every C++ and Python test.
# VARNOLT_SANITIZE=1 builds and runs the C++ tests under AddressSanitizer and UBSan instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python_env.sh
jobs=${VARNOLT_JOBS:-$(nproc)}

if [ "${VARNOLT_SANITIZE:-0}" = "1" ]; then
  build=build/sanitize
  # Unoptimised: the option-table tests take minutes to compile at -O2 with the sanitizers.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNOLT_SANITIZE=ON \
    -DVARNOLT_BUILD_MODULE=OFF -DVARNOLT_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
  exit 0
fi

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNOLT_BUILD_TESTS=ON -DVARNOLT_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
PYTHONPATH="$PWD/$build${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q tests/python
