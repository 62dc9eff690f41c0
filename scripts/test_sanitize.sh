#!/usr/bin/env bash
# Builds the engine tests and the Python module with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/sanitize, and runs the C++ tests and the whole
# Python suite against that build with leak detection on. The module in .venv is untouched:
# the sanitized one is installed under build/sanitize/site and put first on PYTHONPATH.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
PY=$PWD/$VENV/bin/python
BUILD=build/sanitize
SITE=$PWD/$BUILD/site

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DBLOBSCOPE_SANITIZE=ON -DBLOBSCOPE_TESTS=ON -DBLOBSCOPE_PYTHON=ON \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" -j "${BUILD_JOBS:-2}"
rm -rf "$SITE"
cmake --install "$BUILD" --prefix "$SITE" >/dev/null
# The blobscope package's Python files (the command's subpackage too), which the wheel, not
# CMake, installs beside its compiled modules.
"$PY" -c 'import shutil, sys; shutil.copytree("python/blobscope", sys.argv[1], dirs_exist_ok=True,
    ignore=shutil.ignore_patterns("__pycache__"))' "$SITE/blobscope"

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan_python.supp:print_suppressions=0

ctest --test-dir "$BUILD" --output-on-failure

# Python itself is not instrumented: its process must load the sanitizer runtime (and the
# C++ runtime, whose exceptions ASan intercepts) before anything else, and route every
# allocation through malloc so that ASan also sees the buffers of Python objects.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
sanitized() {
    LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}" "$@"
}

# The leak checker is live: a deliberately leaked malloc must be reported.
leak_report=$(sanitized "$PY" -c 'import ctypes; ctypes.CDLL(None).malloc(4096)' 2>&1 || true)
if ! grep -q "LeakSanitizer: detected memory leaks" <<<"$leak_report"; then
    echo "error: LeakSanitizer did not report a deliberate leak" >&2
    exit 1
fi
sanitized "$PY" -c 'import sys, Blobscope, blobscope, blobscope._chunks, blobscope.cli; sys.exit(not all(
    m.__file__.startswith(sys.argv[1]) for m in (Blobscope, blobscope._native, blobscope._chunks, blobscope.cli)))' "$SITE" || {
    echo "error: the sanitized modules in $SITE are not the ones imported" >&2
    exit 1
}

# The interpreter-mismatch test loads the module into another interpreter with a bare
# environment, where no sanitizer runtime can come first. The command's end-to-end tests run
# whole command processes (tqdm's and dask's threads, interpreter state left at exit) and
# judge its memory estimate against real peak sizes, which shadow memory inflates; the
# engine and both faces under them are covered by the rest of the suite. The bound on what
# the module keeps is read off the resident size, which ASan's quarantine of freed memory
# inflates.
sanitized "$PY" -m pytest tests/python -p no:cacheprovider \
    --deselect tests/python/test_module.py::test_other_interpreters_are_refused \
    --deselect tests/python/test_module_memory.py::test_memory_kept_after_engines_are_dropped_stays_bounded \
    --ignore-glob 'tests/python/test_cli*'
