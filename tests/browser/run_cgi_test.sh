#!/usr/bin/env bash
# examples/kelvarn-camera.cgi behind lighttpd, set up exactly as
# examples/README.md says (the shipped examples/lighttpd.conf included), in
# front of a fake camera:
#
#   normal       200, and the body is kelvarn -s -l's output for the stream
#   down         nothing listens at the camera address: 502, one line
#   404          the camera answers 404: 502, one line
#   silent       the camera answers 200 and sends nothing: 504, one line
#   viewer gone  the viewer leaves while the camera is quiet between frames:
#                the CGI's curl and kelvarn are gone a moment later
# Routine status lines of kelvarn stay out of the web server's error log.
#
#   run_cgi_test.sh --kelvarn BIN --make-stream BIN --source-dir DIR
#
# Exit status: 0 passed, 1 failed, 77 cannot run here (a tool is missing).
set -euo pipefail

SKIP=77
die() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit "$SKIP"; }

kelvarn='' make_stream='' source_dir=''
while [ $# -gt 0 ]; do
  case "$1" in
    --kelvarn) kelvarn=$2 ;;
    --make-stream) make_stream=$2 ;;
    --source-dir) source_dir=$2 ;;
    *) die "unknown argument $1" ;;
  esac
  shift 2
done
[ -x "$kelvarn" ] && [ -x "$make_stream" ] && [ -d "$source_dir" ] ||
  die "usage: $0 --kelvarn BIN --make-stream BIN --source-dir DIR"

source_dir=$(cd "$source_dir" && pwd)
source "$source_dir/tests/browser/web_setup.sh"
lighttpd=$(find_tool KELVARN_LIGHTTPD lighttpd) || skip "no lighttpd found (set KELVARN_LIGHTTPD or install lighttpd)"
python=$(command -v python3) || skip "no python3 found"
curl=$(command -v curl) || skip "no curl found"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvarn-cgi.XXXXXX")
cleanup() {
  local status=$?
  set +e
  stop_web
  [ "$status" -ne 0 ] && show_logs lighttpd-error.log lighttpd.out
  if [ "${KELVARN_KEEP_TMP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A copy of the converter of its own, so that its processes are told apart
# from those of tests running alongside.
mkdir -p "$tmp/bin" "$tmp/camera"
cp "$kelvarn" "$tmp/bin/kelvarn"
install_cgi
"$make_stream" "$tmp/camera" >/dev/null || die "could not make the test stream"

# The documented set-up, with this test's converter and a short stall
# timeout for the silent camera.
start_server() {  # start_server CAMERA_ADDRESS : sets port
  start_lighttpd "$1" "\"KELVARN\" => \"$tmp/bin/kelvarn\", \"KELVARN_STALL_TIMEOUT\" => \"2\""
}

cgi_url() { echo "http://127.0.0.1:$port/cgi-bin/kelvarn-camera.cgi"; }

# The CGI's helpers still alive: this test's kelvarn copy, or a curl asking
# the given camera address.
helpers_of() {  # helpers_of CAMERA_ADDRESS
  local p line args
  for p in /proc/[0-9]*; do
    { mapfile -d '' -t args <"$p/cmdline"; } 2>/dev/null || continue
    line="${args[*]:-} "
    case $line in
      "$tmp/bin/kelvarn "*|*"curl "*"http://$1/control/"*) echo "${p#/proc/} $line" ;;
    esac
  done
}

# ---------------------------------------------------------------- normal
start_camera normal --frames-dir "$tmp/camera" --fps 20
normal_camera=127.0.0.1:$camera_port
start_server "$normal_camera"
"$curl" -s --max-time 60 -D "$tmp/normal.headers" -o "$tmp/normal.body" "$(cgi_url)" || die "curl could not fetch the CGI"
grep -q '^HTTP/[0-9.]* 200' "$tmp/normal.headers" || die "normal run: $(head -n 1 "$tmp/normal.headers")"
grep -q '^Content-type: multipart/x-mixed-replace;boundary="ZORAVEK_Fast_Serverpush"' "$tmp/normal.headers" ||
  die "normal run: no server-push Content-type"
grep -qi '^Cache-Control: no-cache, no-store' "$tmp/normal.headers" || die "normal run: no Cache-Control"
"$kelvarn" -s -l <"$tmp/camera/stream.zvk" >"$tmp/expected.push" 2>/dev/null
# The CR LF after the prologue line ends the header block.
header_bytes=$(($(head -n 1 "$tmp/expected.push" | wc -c) + 2))
tail -c "+$((header_bytes + 1))" "$tmp/expected.push" >"$tmp/expected.body"
cmp -s "$tmp/normal.body" "$tmp/expected.body" ||
  die "normal run: the body ($(stat -c %s "$tmp/normal.body") bytes) is not kelvarn -s -l's ($(stat -c %s "$tmp/expected.body") bytes)"
# A CGI's standard error is lighttpd's own (server.breakagelog unset).
if grep -q -e 'video frame #' -e 'Huffman table' -e 'Frames written' "$tmp/lighttpd.out" 2>/dev/null; then
  die "routine status lines reached the error log"
fi
echo "normal: 200, body identical to kelvarn -s -l, no routine lines in the error log"

# ---------------------------------------------------------------- failures
check_error() {  # check_error NAME CAMERA_ADDRESS STATUS
  start_server "$2"
  "$curl" -s --max-time 60 -D "$tmp/$1.headers" -o "$tmp/$1.body" "$(cgi_url)" || die "$1: curl could not fetch the CGI"
  grep -q "^HTTP/[0-9.]* $3 " "$tmp/$1.headers" || die "$1: expected $3, got $(head -n 1 "$tmp/$1.headers")"
  grep -qi '^Content-Type: text/plain' "$tmp/$1.headers" || die "$1: the error is not text/plain"
  [ "$(wc -l <"$tmp/$1.body")" -eq 1 ] && [ "$(wc -c <"$tmp/$1.body")" -gt 10 ] ||
    die "$1: the body is not one line of text: $(cat "$tmp/$1.body")"
  grep -qF "kelvarn-camera.cgi: $(cat "$tmp/$1.body")" "$tmp/lighttpd.out" || die "$1: the error is not in the log"
  [ -z "$(helpers_of "$2")" ] || die "$1: helpers left behind: $(helpers_of "$2")"
  echo "$1: $3, \"$(cat "$tmp/$1.body")\""
}

check_error down "127.0.0.1:$(free_port)" 502
start_camera 404 --mode 404
check_error 404 "127.0.0.1:$camera_port" 502
grep -q 404 "$tmp/404.body" || die "404: the text does not say what the camera answered"
start_camera silent --mode silent
check_error silent "127.0.0.1:$camera_port" 504

# ---------------------------------------------------------------- viewer gone
# The viewer reads the first part and leaves. lighttpd notices on a later
# write to it, when the camera's next frames pass through, and stops the
# CGI. The camera then stays quiet (and keeps the connection open): curl
# and kelvarn must still be gone at once, not after the stall timeout (2 s
# here) or the camera's next frame (never).
start_camera gone --frames-dir "$tmp/camera" --fps 1 --count 3 --hold
gone_camera=127.0.0.1:$camera_port
start_server "$gone_camera"
"$curl" -s --max-time 0.5 -o "$tmp/gone.body" "$(cgi_url)" || true
grep -q 'Content-type: image/jpeg' "$tmp/gone.body" || die "viewer gone: no part arrived before the viewer left"
for _ in $(seq 100); do grep -q '^client gone' "$tmp/gone.log" && break; sleep 0.1; done
grep -q '^client gone' "$tmp/gone.log" || die "viewer gone: the camera connection is still open 10 s later"
last_sent=$(awk '$1 == "sent" { t = $4 } END { print t }' "$tmp/gone.log")
gone=$(awk '$1 == "client" { print $4 }' "$tmp/gone.log")
held_ms=$(awk -v a="$last_sent" -v b="$gone" 'BEGIN { printf "%d", (b - a) * 1000 }')
[ "$held_ms" -lt 1000 ] ||
  die "viewer gone: the camera connection was held ${held_ms} ms after the last frame (the stall timeout ended it)"
for _ in $(seq 20); do [ -z "$(helpers_of "$gone_camera")" ] && break; sleep 0.05; done
[ -z "$(helpers_of "$gone_camera")" ] || die "viewer gone: helpers left behind: $(helpers_of "$gone_camera")"
echo "viewer gone: the camera connection closed ${held_ms} ms after the frame that showed lighttpd the viewer had gone; no curl or kelvarn left"
echo "PASS"
