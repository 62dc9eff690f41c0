#!/usr/bin/env bash
# Installs clang and its compiler-rt libraries (libFuzzer and the sanitizer runtimes) from
# Debian when clang cannot build a fuzzer yet.
set -euo pipefail

can_build_fuzzer() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local out
    out=$(mktemp)
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer,address - -o "$out" >/dev/null 2>&1
    local status=$?
    rm -f "$out"
    return $status
}

can_build_fuzzer && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
    echo "error: the fuzzer needs clang with libFuzzer; install clang and its compiler-rt libraries." >&2
    exit 1
fi
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive
echo "Installing clang and libFuzzer"
as_root apt-get update -qq
as_root apt-get install -y -qq clang </dev/null >/dev/null
major=$(clang++ -dumpversion | cut -d. -f1)
as_root apt-get install -y -qq "libclang-rt-$major-dev" </dev/null >/dev/null
can_build_fuzzer || { echo "error: clang still cannot build a fuzzer" >&2; exit 1; }
