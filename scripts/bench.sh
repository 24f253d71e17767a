#!/usr/bin/env bash
# Builds the benchmark (Release, in build-bench) and prints the per-frame
# comparison table of kelvarn against libjpeg-turbo, with the machine it ran
# on. Extra arguments go to kelvarn_bench (--quick, --passes N).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARN_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvarn_bench >/dev/null

model=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
echo "Machine: ${model:-unknown CPU}, $(nproc) cores, $(uname -sr); $(date -u +%Y-%m-%d)"
echo "Compiler: $(c++ --version | head -n 1)"
echo
# Set KELVARN_BENCH_CPU to pin the run to one core (on a quiet machine that
# steadies the figures; on a busy one the scheduler finds an idle core better).
if [ -n "${KELVARN_BENCH_CPU:-}" ] && command -v taskset >/dev/null; then
  taskset -c "$KELVARN_BENCH_CPU" "$build/bench/kelvarn_bench" "$@"
else
  "$build/bench/kelvarn_bench" "$@"
fi
