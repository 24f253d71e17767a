#!/usr/bin/env bash
# Measures how soon a browser shows a camera frame: Chromium and Firefox,
# headless, behind the documented lighttpd set-up, for kelvarn -s, -s -l
# and -s -l -L at 10 and at 1 frames per second (tests/browser/run_live_test.sh
# does each run). Prints a Markdown table; docs/LIVE.md holds the last one.
#
# Every row is run KELVARN_RUNS times (default 3), one round of all rows
# after the other; a cell gives the median of the runs and their range.
# The page asks for the stream three seconds after it has loaded, so that the
# first frame's time is that of a browser already running, not of a
# headless browser still starting up (KELVARN_SETTLE_MS sets the wait).
#
#   scripts/live-latency.sh [BUILD_DIR]      (default: build, with the tests)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
settle=${KELVARN_SETTLE_MS:-3000}
runs=${KELVARN_RUNS:-3}
[ -x "$build/kelvarn" ] && [ -x "$build/tests/browser/make_numbered_stream" ] ||
  { echo "build the program and tests first: cmake --build $build" >&2; exit 2; }

report=$(mktemp)
trap 'rm -f "$report"' EXIT
for _ in $(seq "$runs"); do
  for browser in chromium firefox; do
    for options in "-s" "-s -l" "-s -l -L"; do
      for fps in 10 1; do
        frames=$([ "$fps" = 10 ] && echo 50 || echo 10)
        bash tests/browser/run_live_test.sh --kelvarn "$build/kelvarn" \
          --make-stream "$build/tests/browser/make_numbered_stream" --source-dir . \
          --browser "$browser" --fps "$fps" --frames "$frames" --options "$options" --settle "$settle" \
          --report "$report" >/dev/null 2>&1 || { echo "run failed: $browser $options $fps fps" >&2; exit 1; }
      done
    done
  done
done

python3 - "$report" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    browser, options, fps, frames, shown, *figures = line.rstrip("\n").split("\t")
    row = rows.setdefault((browser, options, fps), {"frames": frames, "shown": [], "figures": []})
    row["shown"].append(shown)
    row["figures"].append([float(x) for x in figures])
def cell(values, digits):
    values = [v for v in values if v == v]  # nan: that frame was never shown
    if not values:
        return "-"
    return "%.*f ms (%.*f-%.*f)" % (digits, statistics.median(values), digits, min(values), digits, max(values))
print("| Browser | kelvarn | fps | frames shown (per run) | latency median | latency max | first frame after"
      " connecting | of it: page to camera | of it: camera to screen |")
print("|---|---|---|---|---:|---:|---:|---:|---:|")
for (browser, options, fps), row in rows.items():
    columns = list(zip(*row["figures"]))
    print("| %s | `%s` | %s | %s of %s | %s |" % (
        browser.capitalize(), options, fps, ", ".join(row["shown"]), row["frames"],
        " | ".join(cell(values, 1 if n < 2 else 0) for n, values in enumerate(columns))))
PY
