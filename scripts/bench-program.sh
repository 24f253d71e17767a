#!/usr/bin/env bash
# Times the whole program: build-bench/kelvarn (Release) on a long
# synthesized stream, stdin from a file, stdout to /dev/null, several runs,
# and reports the median wall time per run and per frame.
#
#   scripts/bench-program.sh [--runs N] [--size WxH] [--frames N] [--kind intra|delta]
#
# The stream is written once into build-bench/bench-streams/ and reused.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=7
size=1280x960
frames=300
kind=delta
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --kind) kind=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--size WxH] [--frames N] [--kind intra|delta]" >&2; exit 2 ;;
  esac
done

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARN_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvarn kelvarn_bench >/dev/null

mkdir -p "$build/bench-streams"
stream="$build/bench-streams/$size-$kind-$frames.zvk"
if [ ! -s "$stream" ]; then
  "$build/bench/kelvarn_bench" --write-stream "$stream" --size "$size" --frames "$frames" --kind "$kind"
fi

# One run for the record: every frame must come out.
written=$("$build/kelvarn" <"$stream" 2>&1 >/dev/null | sed -n 's/^Frames written: //p')
echo "stream: $stream ($(stat -c %s "$stream") bytes, $frames frames, $written written)"

times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  "$build/kelvarn" <"$stream" >/dev/null 2>/dev/null
  end=$(date +%s%N)
  times+=($(((end - start) / 1000)))
done

sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=${sorted[$((runs / 2))]}
echo "runs (us): ${times[*]}"
awk -v m="$median" -v f="$frames" 'BEGIN {
  printf "median: %.1f ms per run, %.3f ms per frame, %.0f frames/s\n", m / 1000, m / 1000 / f, f / (m / 1e6)
}'
