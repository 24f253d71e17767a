#!/usr/bin/env bash
# A long fuzzing run by hand: each target in turn, for MINUTES minutes, with
# JOBS worker processes (libFuzzer fork mode), on a corpus kept in
# build-fuzz/corpus-long/ so that later runs go on from where this one
# stopped. Crashes are collected in build-fuzz/fuzz-artifacts/ and the run
# goes on; the summary at the end lists them.
#
#   scripts/fuzz-long.sh [MINUTES] [JOBS] [TARGET...]
#   scripts/fuzz-long.sh 20 6                 # both targets, 20 min each
#   scripts/fuzz-long.sh 30 4 pipeline
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-20}
jobs=${2:-4}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pipeline framing)
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DKELVARN_FUZZ=ON -DKELVARN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_pipeline fuzz_framing

for t in "${targets[@]}"; do
  corpus=$build/corpus-long/$t
  artifacts=$build/fuzz-artifacts/$t
  log=$build/fuzz-long-$t.log
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/"$t"/* "$corpus"/
  echo "=== fuzzing $t: ${minutes} min, $jobs workers, log in $log ==="
  start=$(date +%s)
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$t" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time=$((minutes * 60)) -timeout=25 -rss_limit_mb=3072 -malloc_limit_mb=16384 \
    -dict=fuzz/zovik.dict -close_fd_mask=3 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || true
  end=$(date +%s)
  echo "--- $t: $((end - start)) s; last status: $(grep -E '^#[0-9]+' "$log" | tail -1)"
  echo "--- $t: corpus $(ls "$corpus" | wc -l) files; artifacts: $(ls "$artifacts" | wc -l)"
  ls "$artifacts" | sed "s/^/    /"
done
