#!/usr/bin/env bash
# Prints the committed corpus folder a fuzz target starts from: its seeds
# (made by make-corpus.sh) or its regression corpus (inputs that long runs
# found to reach new coverage, minimized). The pipeline targets and the
# differential target share one input layout, and so the pipeline seeds;
# the bounded pipeline target shares the pipeline's regression corpus.
#
#   fuzz/corpus-of.sh seeds|regression TARGET
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kind=${1:?usage: corpus-of.sh seeds|regression TARGET}
target=${2:?usage: corpus-of.sh seeds|regression TARGET}
case "$kind:$target" in
  seeds:framing) echo "$here/corpus/framing" ;;
  seeds:pipeline | seeds:pipeline_bounded | seeds:differential) echo "$here/corpus/pipeline" ;;
  regression:framing | regression:differential) echo "$here/regression/$target" ;;
  regression:pipeline | regression:pipeline_bounded) echo "$here/regression/pipeline" ;;
  *) echo "corpus-of.sh: unknown $kind or target $target" >&2; exit 2 ;;
esac
