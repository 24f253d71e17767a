#!/usr/bin/env bash
# Source coverage reached by a fuzz corpus: builds the target with clang's
# source-based coverage (no sanitizers) in build-fuzz/coverage, replays the
# corpus once and prints llvm-cov's per-file report for the program's code.
#
#   fuzz/coverage-report.sh TARGET [CORPUS_DIR]
#   fuzz/coverage-report.sh pipeline build-fuzz/corpus-long/pipeline
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: coverage-report.sh pipeline|pipeline_bounded|differential|framing [CORPUS_DIR]}
corpus=${2:-build-fuzz/corpus-long/$target}
out=build-fuzz/coverage
mkdir -p "$out"

# The bounded targets are their unbounded sources with the picture bound.
source=fuzz/fuzz_$target.cpp
defines=()
case "$target" in
  pipeline_bounded) source=fuzz/fuzz_pipeline.cpp; defines=(-DKELVARN_FUZZ_MAX_TILES=1200) ;;
  differential) defines=(-DKELVARN_FUZZ_MAX_TILES=1200) ;;
esac
sources=(common/*.cpp input/*.cpp scan/*.cpp scan/*/*.cpp output/*.cpp fuzz/harness/*.cpp "$source")
clang++ -std=c++17 -O1 -g -I. "${defines[@]}" -fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer \
  "${sources[@]}" -ljpeg -o "$out/fuzz_$target"

rm -f "$out/$target.profraw"
LLVM_PROFILE_FILE="$out/$target.profraw" "$out/fuzz_$target" -runs=0 -close_fd_mask=3 \
  -rss_limit_mb=3072 -malloc_limit_mb=16384 "$corpus" >/dev/null 2>&1
llvm-profdata merge -sparse "$out/$target.profraw" -o "$out/$target.profdata"
llvm-cov report "$out/fuzz_$target" -instr-profile="$out/$target.profdata" \
  common/ input/ scan/ output/ | grep -v '^$' 
