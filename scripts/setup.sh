#!/usr/bin/env bash
# Sets up everything the project needs on a fresh machine: a .venv from Python 3.12, the
# build and test dependencies, GoogleTest, and the Blobscope module built and installed.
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

if [ ! -f /usr/include/gtest/gtest.h ]; then
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "error: GoogleTest is missing; install your system's GoogleTest development package." >&2
        exit 1
    fi
    echo "Installing GoogleTest (libgtest-dev)"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi

stamp="$VENV/.requirements.sha"
wanted=$(cat requirements/*.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q -r requirements/dev.txt
    echo "$wanted" > "$stamp"
fi

"$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps .
