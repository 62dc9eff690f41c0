#!/usr/bin/env bash
# Sets up what the module and the command need on a fresh machine: a virtual environment
# (.venv) from Python 3.12, the build and run-time dependencies, and the project built and
# installed into it.
#   scripts/setup.sh           what `make demo` needs
#   scripts/setup.sh --tests   also what the tests need (their Python packages, GoogleTest)
#   scripts/setup.sh --latest  with --tests: the newest releases instead of the locked ones
# Packages are installed at the exact versions of requirements/constraints.txt (made by
# `make constraints`), so that a release elsewhere cannot change a fresh machine's set-up.
# PYTHON_VERSION=3.13 (with VENV=...) sets up the blobscope package for another Python; the
# Blobscope module is built for 3.12 only. PYTHON=/path/to/python names the interpreter.
# Prerequisites: a C++17 compiler, CMake and that Python.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
PYTHON_VERSION=${PYTHON_VERSION:-3.12}
CONSTRAINTS=requirements/constraints.txt

with_tests=false latest=false
for arg in "$@"; do
    case "$arg" in
        --tests) with_tests=true ;;
        --latest) latest=true ;;
        *) echo "error: unknown argument '$arg' (expected --tests or --latest)" >&2; exit 2 ;;
    esac
done

is_wanted_python() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != tuple(map(int, sys.argv[1].split("."))))' \
        "$PYTHON_VERSION" 2>/dev/null
}

find_python() {
    local candidate
    # The project's .python-version selects 3.12 for pyenv shims; the default python3 may be
    # another version, which is passed over.
    for candidate in ${PYTHON:-} "python$PYTHON_VERSION" python3; do
        if command -v "$candidate" >/dev/null 2>&1 && is_wanted_python "$candidate"; then
            command -v "$candidate"; return 0
        fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/"$PYTHON_VERSION"*/bin/python"$PYTHON_VERSION"; do
            if [ -x "$candidate" ] && is_wanted_python "$candidate"; then
                echo "$candidate"; return 0
            fi
        done
    fi
    return 1
}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! { [ -x "$VENV/bin/python" ] && is_wanted_python "$VENV/bin/python"; }; then
    if ! python=$(find_python); then
        echo "error: Python $PYTHON_VERSION was not found (looked for ${PYTHON:+$PYTHON, }" \
             "python$PYTHON_VERSION and python3 on the PATH, and in pyenv's versions)." \
             "Install it (for instance 'pyenv install $PYTHON_VERSION') or name it with" \
             "PYTHON=/path/to/python$PYTHON_VERSION." >&2
        exit 1
    fi
    echo "Creating $VENV from $python"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
fi

if $with_tests; then
    requirements=requirements/dev.txt stamp="$VENV/.requirements-dev.sha"
else
    requirements=requirements/run.txt stamp="$VENV/.requirements-run.sha"
fi
if $latest; then
    pins=() wanted=latest-$(date +%F)
else
    pins=(-c "$CONSTRAINTS")
    wanted=$(cat requirements/run.txt requirements/dev.txt "$CONSTRAINTS" | sha256sum | cut -d' ' -f1)
fi
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    echo "Installing the Python packages of $requirements" \
         "($($latest && echo 'the newest releases' || echo "the versions of $CONSTRAINTS"))"
    "$VENV/bin/python" -m pip install -q --upgrade pip "${pins[@]}"
    "$VENV/bin/python" -m pip install -q --upgrade -r "$requirements" "${pins[@]}"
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

# The project's own build folder, apart from the one that a plain `pip install .` uses, so
# that the two never reuse each other's CMake cache.
echo "Building and installing blobscope into $VENV (build/make/; a minute or two when new)"
# -v shows CMake's steps as they run ([3/8] Building CXX object ...).
"$VENV/bin/python" -m pip install -v --no-build-isolation --no-deps \
    --config-settings=build-dir=build/make/{wheel_tag} .
