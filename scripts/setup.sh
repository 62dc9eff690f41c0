#!/usr/bin/env bash
# Sets up what the module and the command need on a fresh machine: a .venv from Python
# 3.12, the build and run-time dependencies, and the Blobscope module built and installed.
# `scripts/setup.sh --tests` also installs what the tests need (their Python packages and
# GoogleTest). Prerequisites: a C++17 compiler, CMake and Python 3.12.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}

is_python312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; }

find_python312() {
    local candidate
    # The project's .python-version selects 3.12 for pyenv shims.
    for candidate in ${PYTHON:-} python3.12 python3; do
        if command -v "$candidate" >/dev/null 2>&1 && is_python312 "$candidate"; then
            command -v "$candidate"; return 0
        fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.12*/bin/python3.12; do
            if [ -x "$candidate" ] && is_python312 "$candidate"; then echo "$candidate"; return 0; fi
        done
    fi
    return 1
}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! { [ -x "$VENV/bin/python" ] && is_python312 "$VENV/bin/python"; }; then
    if ! python=$(find_python312); then
        echo "error: Python 3.12 was not found. Install it (for instance 'pyenv install 3.12')" \
             "or name it with PYTHON=/path/to/python3.12." >&2
        exit 1
    fi
    echo "Creating $VENV from $python"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
fi

with_tests=false
[ "${1:-}" = "--tests" ] && with_tests=true

if $with_tests; then
    requirements=requirements/dev.txt stamp="$VENV/.requirements-dev.sha"
else
    requirements=requirements/run.txt stamp="$VENV/.requirements-run.sha"
fi
wanted=$(cat requirements/run.txt requirements/dev.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    echo "Installing the Python packages of $requirements"
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q -r "$requirements"
    echo "$wanted" > "$stamp"
fi

if $with_tests; then
    if [ ! -f /usr/include/gtest/gtest.h ]; then
        if ! command -v apt-get >/dev/null 2>&1; then
            echo "error: GoogleTest is missing; install your system's GoogleTest development package." >&2
            exit 1
        fi
        echo "Installing GoogleTest (libgtest-dev)"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
    fi
fi

# The module's own build folder, apart from the one that a plain `pip install .` uses, so
# that the two never reuse each other's CMake cache.
echo "Building and installing the Blobscope module (build/make/; a minute or two when new)"
# -v shows CMake's steps as they run ([3/8] Building CXX object ...).
"$VENV/bin/python" -m pip install -v --no-build-isolation --no-deps \
    --config-settings=build-dir=build/make/{wheel_tag} .
