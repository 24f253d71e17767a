#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and prints, with the
# machine they ran on:
#   table  steady per-frame costs in-process, kelvarn against libjpeg-turbo's
#          transcode, its decoding alone, the pixel route and memcpy
#   whole  whole-process timings of short and long streams (start-up and the
#          first frame included), kelvarn against libjpeg-turbo processes
#   curve  the steady cost of a delta frame against the share of tiles it
#          carries, clustered and scattered, and its plot as a PNG (gnuplot)
#
#   scripts/bench.sh [--quick] [table] [whole] [curve]     (default: all three)
#
# KELVARN_BENCH_CPU=N pins every run to core N (taskset), which steadies the
# figures on a quiet machine. KELVARN_BENCH_PLOT=FILE puts the PNG there
# (default build-bench/tile-curve.png; docs/tile-curve.png is the one the
# docs show). The plot needs gnuplot (Debian: apt-get install gnuplot-nox).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
sections=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=(--quick) ;;
    table|whole|curve) sections+=("$arg") ;;
    *) echo "usage: $0 [--quick] [table] [whole] [curve]" >&2; exit 2 ;;
  esac
done
[ ${#sections[@]} -gt 0 ] || sections=(table whole curve)

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARN_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvarn kelvarn_shuffles kelvarn_bench jpeg_frames >/dev/null

pinned() {
  if [ -n "${KELVARN_BENCH_CPU:-}" ] && command -v taskset >/dev/null; then
    taskset -c "$KELVARN_BENCH_CPU" "$@"
  else
    "$@"
  fi
}

model=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
echo "Machine: ${model:-unknown CPU}, $(nproc) cores, $(uname -sr); $(date -u +%Y-%m-%d)"
echo "Compiler: $(c++ --version | head -n 1); pinned to core: ${KELVARN_BENCH_CPU:-no}"

for section in "${sections[@]}"; do
  echo
  case "$section" in
    table)
      echo "## Steady frames, in-process"
      echo
      pinned "$build/bench/kelvarn_bench" "${quick[@]}"
      ;;
    whole)
      echo "## Whole processes"
      echo
      mkdir -p "$build/bench-streams"
      pinned "$build/bench/kelvarn_bench" --whole-process "$build/kelvarn" "$build/bench/jpeg_frames" \
        "$build/bench-streams" "${quick[@]}"
      ;;
    curve)
      echo "## Delta frames against the share of tiles carried"
      echo
      points="$build/tile-curve.tsv"
      pinned "$build/bench/kelvarn_bench" --curve "$points" "${quick[@]}"
      plot=${KELVARN_BENCH_PLOT:-$build/tile-curve.png}
      if command -v gnuplot >/dev/null; then
        gnuplot <<GNUPLOT
set terminal pngcairo size 960,640 font "sans,11"
set output "$plot"
set title "kelvarn: steady delta frame against the tiles it carries (dense content, one core)"
set xlabel "tiles carried (% of the picture)"
set ylabel "ms per frame"
set key below maxrows 2 width -4
set yrange [0:*]
set grid ytics
set style data linespoints
plot "$points" using 0:2:xtic(1) title "1280x960, one block" lw 2 pt 7 lc rgb "#1f77b4", \
     "" using 0:3 title "1280x960, scattered" lw 2 pt 5 lc rgb "#6baed6", \
     "" using 0:4 title "1280x960, libjpeg-turbo transcode" with lines dt 2 lw 2 lc rgb "#1f77b4", \
     "" using 0:5 title "1920x1088, one block" lw 2 pt 7 lc rgb "#d62728", \
     "" using 0:6 title "1920x1088, scattered" lw 2 pt 5 lc rgb "#fc9272", \
     "" using 0:7 title "1920x1088, libjpeg-turbo transcode" with lines dt 2 lw 2 lc rgb "#d62728"
GNUPLOT
        echo
        echo "Plot: $plot"
      else
        echo
        echo "No plot: gnuplot is not installed (Debian: apt-get install gnuplot-nox). Points: $points"
      fi
      ;;
  esac
done
