#!/usr/bin/env bash
# A live view in a real browser: a fake camera sends frames that show their
# own number at a steady rate; examples/kelvarn-camera.cgi, behind lighttpd
# set up as examples/README.md says, turns them into server push; a page
# (tests/browser/live_page.html) shows it in an <img>, reads the number off
# the picture on every animation frame and reports when each one appeared.
#
#   run_live_test.sh --kelvarn BIN --make-stream BIN --source-dir DIR
#                    --browser chromium|firefox [--fps R] [--frames N]
#                    [--options "-s -l"] [--settle MS] [--check | --check-shown]
#                    [--server lighttpd|apache|nginx] [--report FILE]
#
# --settle: the page asks for the stream MS milliseconds after it has
# loaded (default 0), for the first frame's time of a browser that has
# finished starting up.
# --server: the web server, set up as examples/README.md says (default
# lighttpd). --check-shown asserts only that the stream's last frame reaches
# the screen, however late: for a server that holds frames back and hands
# them on in bunches, of which a browser shows only the newest.
# --check asserts what makes the view live: every frame is on screen before
# the camera sends the next one (the first frame, sent as the page connects,
# need only be shown). That holds with a wide margin on any
# machine (the period is 1/R seconds) and fails for output that waits for
# the next frame. --report appends one line of figures to FILE:
#   browser options fps frames shown median_ms max_ms first_frame_ms
#   to_camera_ms first_sent_ms
# where the latency is from the camera having sent a frame to the page
# seeing it, and the first frame's time is from the page asking for the
# stream; it is split into the page asking until the camera has the
# request, and the camera having sent frame 0 (at once on the request)
# until the page shows it.
# Settings: KELVARN_CHROMIUM, KELVARN_FIREFOX, KELVARN_LIGHTTPD, KELVARN_KEEP_TMP=1.
#
# Exit status: 0 passed, 1 failed, 77 cannot run here (a tool is missing).
set -euo pipefail

SKIP=77
die() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit "$SKIP"; }

kelvarn='' make_stream='' source_dir='' browser='' fps=2 frames=8 options='-s -l' settle=0 check=0 report='' server=lighttpd
while [ $# -gt 0 ]; do
  case "$1" in
    --kelvarn) kelvarn=$2; shift ;;
    --make-stream) make_stream=$2; shift ;;
    --source-dir) source_dir=$2; shift ;;
    --browser) browser=$2; shift ;;
    --fps) fps=$2; shift ;;
    --frames) frames=$2; shift ;;
    --options) options=$2; shift ;;
    --settle) settle=$2; shift ;;
    --report) report=$2; shift ;;
    --check) check=1 ;;
    --check-shown) check=2 ;;
    --server) server=$2; shift ;;
    *) die "unknown argument $1" ;;
  esac
  shift
done
[ -x "$kelvarn" ] && [ -x "$make_stream" ] && [ -d "$source_dir" ] ||
  die "usage: $0 --kelvarn BIN --make-stream BIN --source-dir DIR --browser chromium|firefox"

source_dir=$(cd "$source_dir" && pwd)
source "$source_dir/tests/browser/web_setup.sh"
case $browser in
  chromium) browser_bin=$(find_tool KELVARN_CHROMIUM chromium chromium-browser google-chrome) ||
    skip "no Chromium found (set KELVARN_CHROMIUM or install chromium)" ;;
  firefox) browser_bin=$(find_tool KELVARN_FIREFOX firefox-esr firefox) ||
    skip "no Firefox found (set KELVARN_FIREFOX or install firefox-esr)" ;;
  *) die "--browser must be chromium or firefox" ;;
esac
if [ "$server" = lighttpd ]; then
  lighttpd=$(find_tool KELVARN_LIGHTTPD lighttpd) || skip "no lighttpd found (set KELVARN_LIGHTTPD or install lighttpd)"
fi
python=$(command -v python3) || skip "no python3 found"
curl=$(command -v curl) || skip "no curl found"

kelvarn=$(cd "$(dirname "$kelvarn")" && pwd)/$(basename "$kelvarn")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvarn-live.XXXXXX")
browser_pid=''
cleanup() {
  local status=$?
  set +e
  # The browser leads a session of its own; the group takes its renderers.
  [ -n "$browser_pid" ] && kill -KILL -- "-$browser_pid" 2>/dev/null && wait "$browser_pid" 2>/dev/null
  stop_web
  [ "$status" -ne 0 ] && show_logs camera.log lighttpd.out breakage.log apache-logs/error.log nginx-error.log browser.out
  if [ "${KELVARN_KEEP_TMP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

mkdir -p "$tmp/camera" "$tmp/home"
"$make_stream" "$tmp/camera" "$frames" || die "could not make the test stream"
install_cgi
cp "$source_dir/tests/browser/live_page.html" "$tmp/www/index.html"

start_camera camera --frames-dir "$tmp/camera" --fps "$fps" --results "$tmp/results.json"
# The converter and its options as settings of the script.
start_web "$server" "127.0.0.1:$camera_port" "KELVARN=$kelvarn" "KELVARN_OPTIONS=$options"

seconds=$("$python" -c "print($frames / $fps + 3)")
# The page waits so long after loading before it asks for the stream.
guard_extra=$("$python" -c "print(int($settle / 1000 + 1))")
url="http://127.0.0.1:$port/index.html?frames=$frames&seconds=$seconds&settle=$settle&collector=http://127.0.0.1:$camera_port/results"

# Fresh profiles, nothing that phones home or asks questions.
case $browser in
  chromium)
    sandbox=()
    [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
    setsid "$browser_bin" --headless --disable-gpu --no-first-run --disable-background-networking \
      --disable-component-update --disable-sync --user-data-dir="$tmp/profile" "${sandbox[@]}" \
      --window-size=400,300 "$url" </dev/null >"$tmp/browser.out" 2>&1 &
    ;;
  firefox)
    firefox_prefs "$tmp/profile" 'user_pref("privacy.reduceTimerPrecision", false);'
    HOME="$tmp/home" setsid "$browser_bin" --headless --no-remote --profile "$tmp/profile" \
      --window-size 400,300 "$url" </dev/null >"$tmp/browser.out" 2>&1 &
    ;;
esac
browser_pid=$!

guard=$("$python" -c "print(int($seconds + 60 + $guard_extra))")
for _ in $(seq $((guard * 10))); do
  [ -s "$tmp/results.json" ] && break
  kill -0 "$browser_pid" 2>/dev/null || die "the browser ended before the page reported"
  sleep 0.1
done
[ -s "$tmp/results.json" ] || die "no report from the page within ${guard} s"

"$python" - "$tmp/camera.log" "$tmp/results.json" "$fps" "$frames" "$check" "$browser" "$options" "${report:-/dev/null}" <<'EOF'
import json, statistics, sys
log, results, fps, frames, check, browser, options, report = sys.argv[1:]
fps, frames, shown_only, check = float(fps), int(frames), check == "2", check in ("1", "2")
sent = {}
connection = None
requested = float("nan")
for line in open(log):
    words = line.split()
    if words[0] == "request" and connection is None:
        requested = float(words[2]) * 1000
    if words[0] == "sent":
        if connection is None:
            connection = words[1]
        if words[1] == connection:
            sent[int(words[2])] = float(words[3]) * 1000
page = json.load(open(results))
shown = {int(k): v for k, v in page["shown"].items()}
period = 1000 / fps
latency = {n: shown[n] - sent[n] for n in sorted(shown) if n in sent}
for n in range(frames):
    print("frame %3d: sent %s, shown %s" % (n, "%.0f" % sent[n] if n in sent else "-",
          "%+.1f ms" % latency[n] if n in latency else "never"))
first = min(shown.values()) - page["connected"] if shown else float("nan")
# The first frame's time in two steps: the page asking until the camera has
# the CGI's request (web server, CGI, curl), and the camera having sent
# frame 0 until the page shows it (kelvarn, web server, browser).
to_camera = requested - page["connected"]
first_sent = latency.get(0, float("nan"))
values = list(latency.values())
median = statistics.median(values) if values else float("nan")
worst = max(values) if values else float("nan")
print("%s, kelvarn %s, %g fps: %d of %d frames shown, latency median %.1f ms, max %.1f ms, first frame %.1f ms"
      " after connecting (%.1f ms to the camera's request, %.1f ms from its sending frame 0), %d torn samples,"
      " animation frames every %s ms" % (browser, options, fps, len(latency), frames, median, worst, first,
                                         to_camera, first_sent, page["torn"], page.get("interval")))
with open(report, "a") as f:
    f.write("%s\t%s\t%g\t%d\t%d\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\n" % (browser, options, fps, frames, len(latency),
                                                                  median, worst, first, to_camera, first_sent))
if check:
    # Frame 0 goes out the moment the page connects, so its time includes
    # the browser setting up the image; it must be shown, but the period
    # applies from frame 1 on.
    if shown_only:
        late = [n for n in [frames - 1] if n not in latency]
    else:
        late = [n for n in range(frames) if n not in latency or (n > 0 and latency[n] >= period)]
    if late:
        sys.exit("FAIL: frames not on screen%s: %s" % ("" if shown_only else " before the camera sent the next one", late))
    print("PASS: %s (period %.0f ms)" % ("the last frame was on screen" if shown_only else
                                         "every frame was on screen before the next one was sent", period))
EOF
