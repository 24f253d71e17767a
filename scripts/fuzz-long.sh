#!/usr/bin/env bash
# A long fuzzing campaign by hand: each target in turn, with JOBS worker
# processes on one shared corpus in build-fuzz/corpus-long/<target>/ (seeded
# from the committed seed and regression corpora), so that later campaigns
# go on from where this one stopped. A worker that finds a crash leaves the
# input in build-fuzz/fuzz-artifacts/<target>/ and is started again; the
# campaign goes on. At the end a table of executions, executions per
# second, coverage and crashes per target is printed and appended to
# build-fuzz/fuzz-long-summary.md.
#
#   scripts/fuzz-long.sh [MINUTES] [JOBS] [TARGET[:MINUTES]...]
#   scripts/fuzz-long.sh 20 4                      # every target, 20 min each
#   taskset -c 11-14 scripts/fuzz-long.sh 0 4 framing:17 pipeline_bounded:13 differential:18 pipeline:12
#
# Pin it with taskset to the cores it may use: the workers inherit the set.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-20}
jobs=${2:-4}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(framing pipeline_bounded differential pipeline)
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DKELVARN_FUZZ=ON -DKELVARN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
for entry in "${targets[@]}"; do names+=("fuzz_${entry%%:*}"); done
cmake --build "$build" -j "$jobs" --target "${names[@]}"

summary=$build/fuzz-long-summary.md
{
  echo
  echo "Campaign of $(date -u '+%Y-%m-%d %H:%M') UTC, $jobs workers, CPUs $(taskset -pc $$ | sed 's/.*: //')"
  echo
  echo "| Target | Minutes | Executions | exec/s (all workers) | cov | ft | Corpus | Crashes, timeouts, OOMs |"
  echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
} >>"$summary"

for entry in "${targets[@]}"; do
  t=${entry%%:*}
  m=$minutes
  [ "$entry" = "$t" ] || m=${entry#*:}
  corpus=$build/corpus-long/$t
  artifacts=$build/fuzz-artifacts/$t
  logs=$build/fuzz-long-logs/$t
  mkdir -p "$corpus" "$artifacts" "$logs"
  cp -n "$(fuzz/corpus-of.sh seeds "$t")"/* "$(fuzz/corpus-of.sh regression "$t")"/* "$corpus"/
  rm -f "$logs"/*.log
  echo "=== fuzzing $t: $m min, $jobs workers, logs in $logs ==="
  start=$(date +%s)
  deadline=$((start + m * 60))
  for w in $(seq 1 "$jobs"); do
    (
      # Started again after a crash until the time is up.
      while left=$((deadline - $(date +%s))) && [ "$left" -gt 5 ]; do
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          "$build/fuzz/fuzz_$t" -max_total_time="$left" -timeout=25 -rss_limit_mb=3072 \
          -malloc_limit_mb=16384 -dict=fuzz/zovik.dict -close_fd_mask=3 -print_final_stats=1 \
          -seed=$((w * 100003 + $(date +%s) % 100000)) -artifact_prefix="$artifacts/" "$corpus" >>"$logs/worker-$w.log" 2>&1 || true
      done
    ) &
  done
  wait
  end=$(date +%s)
  runs=$(cat "$logs"/*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  last=$(cat "$logs"/*.log | grep -E '^#[0-9]+' | grep -E 'cov: [0-9]+ ft: [0-9]+' | tail -n 1)
  cov=$(cat "$logs"/*.log | sed -n 's/^#[0-9].* cov: \([0-9]*\) ft: .*/\1/p' | sort -n | tail -n 1)
  ft=$(cat "$logs"/*.log | sed -n 's/^#[0-9].* ft: \([0-9]*\) .*/\1/p' | sort -n | tail -n 1)
  found=$(ls "$artifacts" | wc -l)
  echo "--- $t: $((end - start)) s, $runs executions, $((runs / (end - start > 0 ? end - start : 1))) exec/s"
  echo "--- $t: last status: $last"
  echo "--- $t: corpus $(ls "$corpus" | wc -l) files; artifacts: $found"
  ls "$artifacts" | sed "s/^/    /"
  echo "| $t | $(( (end - start + 30) / 60 )) | $runs | $((runs / (end - start > 0 ? end - start : 1))) | ${cov:-?} | ${ft:-?} | $(ls "$corpus" | wc -l) | $found |" >>"$summary"
done
echo
tail -n $(( ${#targets[@]} + 4 )) "$summary"
