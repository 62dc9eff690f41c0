#!/usr/bin/env bash
# Builds the libFuzzer target over the engine with clang, ASan and UBSan into build/fuzz and
# runs it for FUZZ_SECONDS (60 by default), starting from the seed corpus in fuzz/corpus.
# Inputs it finds go to build/fuzz/corpus; one that breaks a check is written to
# build/fuzz/artifacts/ and replays with: build/fuzz/fuzz/engine_fuzzer <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
BUILD=build/fuzz

bash scripts/install_fuzz_tools.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DBLOBSCOPE_PYTHON=OFF -DBLOBSCOPE_SANITIZE=ON -DBLOBSCOPE_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j "${BUILD_JOBS:-2}"
mkdir -p "$BUILD/corpus" "$BUILD/artifacts"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
log=$BUILD/fuzz.log
echo "Fuzzing the engine for $FUZZ_SECONDS s (log in $log)"
if ! nice -n 10 "$BUILD/fuzz/engine_fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=60 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/" \
        "$BUILD/corpus" fuzz/corpus >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "error: the fuzzer found an input that breaks the engine; see $BUILD/artifacts/" >&2
    exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log"
