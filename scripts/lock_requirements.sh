#!/usr/bin/env bash
# Makes requirements/constraints.txt anew: the newest releases of everything the set-up, the
# tests and the benchmark install (requirements/*.txt), resolved together in a throw-away
# environment from Python 3.12, at their exact versions. Run the tests on the result
# (`make test`, and `make test-py313`) before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON_VERSION=3.12
source <(sed -n '/^is_wanted_python()/,/^}/p; /^find_python()/,/^}/p' scripts/setup.sh)
python=$(find_python) || { echo "error: Python $PYTHON_VERSION was not found" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip install -q --upgrade pip
"$scratch/venv/bin/python" -m pip install -q -r requirements/dev.txt -r requirements/bench.txt
{
    echo "# The exact versions that the set-up and the tests install (pip's -c), made by"
    echo "# \`make constraints\` on $(date +%F). pyproject.toml keeps ranges for users."
    "$scratch/venv/bin/python" -m pip freeze --all | grep -viE '^(blobscope|setuptools|wheel)=='
} > requirements/constraints.txt
echo "requirements/constraints.txt: $(grep -vc '^#' requirements/constraints.txt) packages"
