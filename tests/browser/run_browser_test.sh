#!/usr/bin/env bash
# Server push in a real browser.
#
# A camera stream whose picture turns from dark to bright while a square
# moves across it is served, frame by frame, by a fake camera on 127.0.0.1.
# examples/kelvarn-camera.cgi, served by lighttpd on the same address, fetches
# it with curl and hands kelvarn -s -l's output to the browser. A page shows
# the CGI in an <img>; headless Chromium loads it, and once the whole stream
# has arrived its screenshot must show the stream's LAST frame, not the first.
#
#   run_browser_test.sh --kelvarn BIN --push-check BIN --make-stream BIN --source-dir DIR
#
# Settings from the environment:
#   KELVARN_CHROMIUM   the browser (default: chromium, chromium-browser,
#                      google-chrome or chrome from PATH)
#   KELVARN_LIGHTTPD   the web server (default: lighttpd from PATH or sbin)
#   KELVARN_KEEP_TMP=1 keep the temporary directory for a look afterwards
#
# Exit status: 0 passed, 1 failed, 77 cannot run here (a tool is missing).
set -euo pipefail

SKIP=77
GUARD_SECONDS=120   # against hangs only; a normal run takes a few seconds

die() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit "$SKIP"; }

kelvarn='' push_check='' make_stream='' source_dir=''
while [ $# -gt 0 ]; do
  case "$1" in
    --kelvarn) kelvarn=$2 ;;
    --push-check) push_check=$2 ;;
    --make-stream) make_stream=$2 ;;
    --source-dir) source_dir=$2 ;;
    *) die "unknown argument $1" ;;
  esac
  shift 2
done
if ! [ -x "$kelvarn" ] || ! [ -x "$push_check" ] || ! [ -x "$make_stream" ] || ! [ -d "$source_dir" ]; then
  die "usage: $0 --kelvarn BIN --push-check BIN --make-stream BIN --source-dir DIR"
fi

# ---------------------------------------------------------------- tools
source_dir=$(cd "$source_dir" && pwd)
source "$source_dir/tests/browser/web_setup.sh"
python=$(command -v python3) || skip "no python3 found"
chromium=$(find_tool KELVARN_CHROMIUM chromium chromium-browser google-chrome chrome) ||
  skip "no Chromium found (set KELVARN_CHROMIUM or install the chromium package)"
lighttpd=$(find_tool KELVARN_LIGHTTPD lighttpd) || skip "no lighttpd found (set KELVARN_LIGHTTPD or install lighttpd)"
node=$(command -v node || command -v nodejs) || skip "no node found (install nodejs)"
convert=$(command -v convert) || skip "no ImageMagick convert found (install imagemagick)"
curl=$(command -v curl) || skip "no curl found (install curl)"
echo "chromium: $chromium"
echo "lighttpd: $lighttpd"

kelvarn=$(cd "$(dirname "$kelvarn")" && pwd)/$(basename "$kelvarn")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvarn-browser.XXXXXX")
chromium_pid_file=$tmp/chromium.pid

cleanup() {
  local status=$?
  set +e
  if [ -s "$chromium_pid_file" ]; then
    # The capture driver starts Chromium as the leader of its own group.
    kill -KILL -- "-$(cat "$chromium_pid_file")" 2>/dev/null
  fi
  stop_web
  if [ "$status" -ne 0 ] && [ -d "$tmp" ]; then
    for log in lighttpd-error.log breakage.log kelvarn-cgi.log; do
      if [ -s "$tmp/$log" ]; then echo "--- last lines of $log:"; tail -n 15 "$tmp/$log"; fi
    done
  fi
  if [ "${KELVARN_KEEP_TMP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# ---------------------------------------------------------------- the stream
mkdir -p "$tmp/camera" "$tmp/www"
"$make_stream" "$tmp/camera" >"$tmp/make-stream.log" || die "could not make the test stream: $(cat "$tmp/make-stream.log")"
cat "$tmp/make-stream.log"

# What the browser is going to receive, converted here without a server.
status=0
"$kelvarn" -s -l <"$tmp/camera/stream.zvk" >"$tmp/expected.push" 2>"$tmp/expected.err" || status=$?
[ "$status" -eq 0 ] || die "kelvarn -s -l on the test stream ended with status $status: $(tail -n 3 "$tmp/expected.err")"
parts='' body_bytes='' width='' height=''
info=$("$push_check" split "$tmp/expected.push" "$tmp") || die "kelvarn's server-push output is malformed"
eval "$info"  # parts=N body_bytes=B width=W height=H
frames=$(find "$tmp/camera" -name 'frame-*.zvk' | wc -l)
echo "kelvarn -s -l: $parts parts of ${width}x${height}, $body_bytes body bytes"
[ "$parts" -eq "$frames" ] || die "kelvarn wrote $parts frames for a stream of $frames"

# ---------------------------------------------------------------- the site
cat >"$tmp/www/index.html" <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>camera</title>
<style>
  html, body { margin: 0; padding: 0; background: #ff00ff; }
  img { position: absolute; left: 0; top: 0; border: 0; }
</style></head>
<body><img src="/cgi-bin/kelvarn-camera.cgi" alt=""></body></html>
EOF
install_cgi

# The fake camera: the stream one frame at a time, 5 a second, so that the
# browser sees the parts arrive one after another.
start_camera camera --frames-dir "$tmp/camera" --fps 5
# The documented set-up: Debian's lighttpd.conf with examples/50-kelvarn.conf.
start_lighttpd "127.0.0.1:$camera_port" "\"KELVARN\" => \"$kelvarn\", \"KELVARN_LOG\" => \"$tmp/kelvarn-cgi.log\""
echo "lighttpd on 127.0.0.1:$port"

# ---------------------------------------------------------------- the CGI response
# Through the server, the CGI's body must be kelvarn's output without the
# header block, byte for byte.
"$curl" -s --max-time "$GUARD_SECONDS" -D "$tmp/cgi.headers" -o "$tmp/cgi.body" \
  "http://127.0.0.1:$port/cgi-bin/kelvarn-camera.cgi" || die "curl could not fetch the CGI"
grep -qi '^HTTP/[0-9.]* 200' "$tmp/cgi.headers" || die "the CGI did not answer 200: $(head -n 1 "$tmp/cgi.headers")"
grep -q '^Content-type: multipart/x-mixed-replace;boundary="ZORAVEK_Fast_Serverpush"' "$tmp/cgi.headers" ||
  die "the response lacks the server-push Content-type: $(cat "$tmp/cgi.headers")"
header_size=$(($(stat -c %s "$tmp/expected.push") - body_bytes))
tail -c "+$((header_size + 1))" "$tmp/expected.push" >"$tmp/expected.body"
cmp -s "$tmp/cgi.body" "$tmp/expected.body" ||
  die "the CGI's response body ($(stat -c %s "$tmp/cgi.body") bytes) differs from kelvarn -s -l's output ($body_bytes bytes)"
echo "CGI response: 200, server-push Content-type, body identical to kelvarn -s -l output"

# ---------------------------------------------------------------- the browser
win_w=$((width + 160))
win_h=$((height + 120))
"$node" "$source_dir/tests/browser/capture.js" \
  --chromium "$chromium" \
  --url "http://127.0.0.1:$port/" \
  --stream-path /cgi-bin/kelvarn-camera.cgi \
  --body-bytes "$body_bytes" \
  --profile "$tmp/chromium-profile" \
  --screenshot "$tmp/screenshot.png" \
  --pid-file "$chromium_pid_file" \
  --window "${win_w}x${win_h}" \
  --guard-seconds "$GUARD_SECONDS" || die "the browser capture did not complete"

"$convert" "$tmp/screenshot.png" -alpha off -depth 8 "ppm:$tmp/screenshot.ppm" || die "cannot convert the screenshot"
"$push_check" compare "$tmp/screenshot.ppm" 0 0 "$tmp/first.jpg" "$tmp/last.jpg" 8 30 ||
  die "the browser does not show the stream's last frame"
echo "PASS: the browser shows the last of $parts server-push frames"
