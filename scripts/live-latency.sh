#!/usr/bin/env bash
# Measures how soon a browser shows a camera frame: Chromium and Firefox,
# headless, behind the documented lighttpd set-up, for kelvarn -s, -s -l
# and -s -l -L at 10 and at 1 frames per second (tests/browser/run_live_test.sh
# does each run). Prints a Markdown table; docs/LIVE.md holds the last one.
#
# The page asks for the stream a second after it has loaded, so that the
# first frame's time is that of a browser already running, not of a
# headless browser still starting up (KELVARN_SETTLE_MS sets the wait).
#
#   scripts/live-latency.sh [BUILD_DIR]      (default: build, with the tests)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
settle=${KELVARN_SETTLE_MS:-1000}
[ -x "$build/kelvarn" ] && [ -x "$build/tests/browser/make_numbered_stream" ] ||
  { echo "build the program and tests first: cmake --build $build" >&2; exit 2; }

report=$(mktemp)
trap 'rm -f "$report"' EXIT
for browser in chromium firefox; do
  for options in "-s" "-s -l" "-s -l -L"; do
    for fps in 10 1; do
      frames=$([ "$fps" = 10 ] && echo 50 || echo 10)
      bash tests/browser/run_live_test.sh --kelvarn "$build/kelvarn" \
        --make-stream "$build/tests/browser/make_numbered_stream" --source-dir . \
        --browser "$browser" --fps "$fps" --frames "$frames" --options "$options" --settle "$settle" --report "$report" \
        >/dev/null 2>&1 || { echo "run failed: $browser $options $fps fps" >&2; exit 1; }
    done
  done
done

echo "| Browser | kelvarn | fps | frames shown | latency median | latency max | first frame after connecting | of it: to the camera's request | of it: camera sending frame 0 to shown |"
echo "|---|---|---|---|---|---|---|---|---|"
while IFS=$'\t' read -r browser options fps frames shown median worst first to_camera first_sent; do
  echo "| $browser | \`$options\` | $fps | $shown of $frames | $median ms | $worst ms | $first ms | $to_camera ms | $first_sent ms |"
done <"$report"
