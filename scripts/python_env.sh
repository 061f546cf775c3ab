# python_env.sh: sourced by the other scripts. Sets PY, the interpreter they install into and run:
# ${PYTHON:-python3} where it accepts installs; where it refuses them (an externally managed
# interpreter, as Debian's own python3 is, or one without pip) the project's own virtual
# environment .venv at the root, made from it by setup.sh and reused on later runs.
varnolt_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base_py=${PYTHON:-python3}
venv_dir="$varnolt_root/.venv"

# pip's own answer: a dry run reads no index and installs nothing, but refuses as an install would.
if "$base_py" -m pip install --dry-run --no-index --no-deps --quiet pip >/dev/null 2>&1; then
  PY=$base_py
  use_venv=0
else
  PY=$venv_dir/bin/python
  use_venv=1
  # The tools pip puts there (ninja) are found on the PATH.
  export PATH="$venv_dir/bin:$PATH"
fi
