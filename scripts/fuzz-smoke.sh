#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one for a
# short while from the committed seed and regression corpora, with a fixed
# seed, all at once. Fails on any crash, sanitizer report, leak or timeout;
# the input that caused it is left in build-fuzz/fuzz-artifacts/ and its
# name is printed.
#
#   scripts/fuzz-smoke.sh            # about 50 s, the four targets at once
#   FUZZ_SECONDS=10 scripts/fuzz-smoke.sh
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-50}
build=build-fuzz
targets=(pipeline pipeline_bounded framing differential)

echo "=== fuzz smoke build (clang, libFuzzer, ASan + UBSan) ==="
CC=clang CXX=clang++ cmake -S . -B "$build" -DKELVARN_FUZZ=ON -DKELVARN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A hostile picture size makes the converter ask for a huge zeroed
# coefficient store; the program relies on such memory staying untouched, so
# a single large allocation is allowed while real memory use stays bounded.
fuzz_options=(
  -seed=1 -max_total_time="$seconds" -timeout=60
  -rss_limit_mb=3072 -malloc_limit_mb=16384
  -dict=fuzz/zovik.dict -close_fd_mask=3 -print_final_stats=1
)

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t" "$build/fuzz-artifacts/$t"
  cp "$(fuzz/corpus-of.sh seeds "$t")"/* "$(fuzz/corpus-of.sh regression "$t")"/* "$work/$t"/
  echo "=== fuzzing $t for ${seconds}s ==="
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$t" "${fuzz_options[@]}" -artifact_prefix="$build/fuzz-artifacts/$t/" "$work/$t" \
    >"$work/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
passed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    echo "--- $t: $(grep -E '^#[0-9]+.*DONE' "$work/$t.log" | tail -1)"
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$t.log" | sed "s/^/--- $t: /"
  else
    failed=$((failed + 1))
    echo "!!! fuzz_$t failed; last lines of its log:"
    tail -n 60 "$work/$t.log"
    ls -l "$build/fuzz-artifacts/$t/" || true
  fi
done
echo "fuzz-smoke: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
