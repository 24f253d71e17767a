#!/usr/bin/env bash
# Installs the test dependencies, builds and runs the whole test suite in a
# plain optimized build and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, then gives the libFuzzer targets a short smoke
# run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

echo "=== plain build ==="
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKELVARN_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "=== sanitizer build (ASan + UBSan) ==="
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARN_SANITIZE=ON -DKELVARN_TESTS=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "=== fuzz smoke run (libFuzzer, about a minute) ==="
bash scripts/fuzz-smoke.sh
