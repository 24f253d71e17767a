#!/usr/bin/env bash
# Writes the fuzz seed corpora (fuzz/corpus/pipeline, fuzz/corpus/framing)
# from small synthesized streams: a few frames each, small and odd sizes,
# tile maps of every kind, signature comments, omitted tables, junk bytes,
# APP13 trailers and a resolution change. The corpora are committed, so this
# only needs to run again when the set of seeds should change.
#
#   fuzz/make-corpus.sh PATH/TO/zovik-synth
set -euo pipefail
synth=${1:?usage: make-corpus.sh PATH/TO/zovik-synth}
here=$(cd "$(dirname "$0")" && pwd)
out=$here/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf "$out/pipeline" "$out/framing"
mkdir -p "$out/pipeline" "$out/framing"

# name | synthesizer options
seeds=(
  "tiny|--size 16x16 --frames 3 --trailer"
  "signature|--size 48x32 --frames 4 --signature --trailer"
  "odd-random|--size 33x17 --frames 3 --tiles random --trailer"
  "omit-tables-junk|--size 100x50 --frames 3 --omit-tables --junk 3 --trailer"
  "no-tiles|--size 64x48 --frames 3 --tiles none --trailer"
  "no-bitmap|--size 40x24 --frames 3 --tiles nobitmap"
  "all-tiles-cut|--size 17x33 --frames 4 --tiles all --cut 2 --quality 95 --trailer"
  "wide|--size 320x16 --frames 2 --trailer"
  "noisy|--size 80x64 --frames 3 --noise 20 --quality 30 --trailer"
  "full-every|--size 32x32 --frames 4 --full-every 2 --light 2 --trailer"
)

# Run-mode and chunk bytes in front of the pipeline seeds (see
# fuzz_pipeline.cpp): every mode and a few chunk sizes get a start.
prefixes=("\x03\x00" "\x01\x07" "\x02\x01" "\x07\x05" "\x00\x00" "\x06\x02" "\x03\x10" "\x05\x03" "\x02\x00" "\x07\x00")
# Chunk byte in front of the framing seeds.
chunks=("\x01" "\x02" "\x03" "\x05" "\x07" "\x0b" "\x10" "\x40" "\xff" "\x00")

i=0
for entry in "${seeds[@]}"; do
  name=${entry%%|*}
  read -r -a opts <<< "${entry#*|}"
  "$synth" "${opts[@]}" --seed $((i + 1)) -o "$work/$name.zvk" >/dev/null
  { printf '%b' "${prefixes[$i]}"; cat "$work/$name.zvk"; } > "$out/pipeline/$name"
  { printf '%b' "${chunks[$i]}"; cat "$work/$name.zvk"; } > "$out/framing/$name"
  i=$((i + 1))
done

# A resolution change in the middle of a stream.
{ printf '\x03\x00'; cat "$work/tiny.zvk" "$work/signature.zvk"; } > "$out/pipeline/size-change"
{ printf '\x04'; cat "$work/tiny.zvk" "$work/signature.zvk"; } > "$out/framing/size-change"

du -sh "$out"
