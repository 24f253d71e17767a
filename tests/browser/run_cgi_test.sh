#!/usr/bin/env bash
# examples/kelvarn-camera.cgi behind Debian's stock lighttpd.conf with the
# shipped examples/50-kelvarn.conf enabled (tests/browser/web_setup.sh says
# what is changed for a test), in front of a fake camera:
#
#   normal         200, and the body is kelvarn -s -l's output for the stream;
#                  the same with 10-cgi.conf enabled too, and with
#                  mod_staticfile loaded before mod_cgi
#   path forms     the script's path with path info or a trailing slash runs
#                  the script; its source is never served
#   URL forms      the camera as host:port and as a whole URL
#   credentials    user:password@ in the camera's address reach the camera,
#                  and are on no command line and in no log line
#   down, 404,     502 "camera unavailable", wrong password too
#   wrong password
#   silent         the camera answers 200 and sends nothing: 504 within the
#                  stall timeout and a second
#   html, partial  200 with a web page, or half a frame then the end or
#                  silence: 502 "camera sent no video stream"
#   no converter   500, one line
#   stall          frames, then silence: the stream ends within the stall
#                  timeout and a second
#   viewer gone    the viewer leaves while the camera is quiet between frames:
#                  the CGI's curl and kelvarn are gone a moment later
# Every error is one line of text without the camera's address, and is in
# the log (server.breakagelog) with the script's name, the time and the
# camera, the password replaced. Routine status lines of kelvarn stay out.
#
#   run_cgi_test.sh --kelvarn BIN --make-stream BIN --source-dir DIR [--server lighttpd|apache|nginx]
#
# With --server apache or nginx, the same table runs behind Debian's Apache 2
# with mod_cgid, or nginx with fcgiwrap, set up as examples/README.md says
# (the module orders are lighttpd's only; the log is the server's error log).
#
# Exit status: 0 passed, 1 failed, 77 cannot run here (a tool is missing).
set -euo pipefail

SKIP=77
die() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit "$SKIP"; }

kelvarn='' make_stream='' source_dir='' server=lighttpd
while [ $# -gt 0 ]; do
  case "$1" in
    --kelvarn) kelvarn=$2 ;;
    --make-stream) make_stream=$2 ;;
    --source-dir) source_dir=$2 ;;
    --server) server=$2 ;;
    *) die "unknown argument $1" ;;
  esac
  shift 2
done
[ -x "$kelvarn" ] && [ -x "$make_stream" ] && [ -d "$source_dir" ] ||
  die "usage: $0 --kelvarn BIN --make-stream BIN --source-dir DIR"

source_dir=$(cd "$source_dir" && pwd)
source "$source_dir/tests/browser/web_setup.sh"
if [ "$server" = lighttpd ]; then
  lighttpd=$(find_tool KELVARN_LIGHTTPD lighttpd) || skip "no lighttpd found (set KELVARN_LIGHTTPD or install lighttpd)"
fi
python=$(command -v python3) || skip "no python3 found"
curl=$(command -v curl) || skip "no curl found"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvarn-cgi-test.XXXXXX")
cleanup() {
  local status=$?
  set +e
  stop_web
  [ "$status" -ne 0 ] && show_logs breakage.log lighttpd-error.log lighttpd.out apache-logs/error.log apache.out nginx-error.log nginx.out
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
stall=2
secret='s3cr@t:x'

# The documented set-up, with this test's converter and a short stall
# timeout. start_server CAMERA_ADDRESS [MODULE...] : sets port.
# The script's work directories go to $tmp/work (TMPDIR), so that its curl
# is told apart from those of tests running alongside.
mkdir -p "$tmp/work"
chmod 1777 "$tmp/work"
start_server() {
  if [ "$server" = lighttpd ]; then
    start_lighttpd "$1" "\"KELVARN\" => \"${converter:-$tmp/bin/kelvarn}\", \"KELVARN_STALL_TIMEOUT\" => \"$stall\", \"TMPDIR\" => \"$tmp/work\"" "${@:2}"
  else
    start_web "$server" "$1" "KELVARN=${converter:-$tmp/bin/kelvarn}" "KELVARN_STALL_TIMEOUT=$stall" "TMPDIR=$tmp/work"
  fi
  cgi_log=$(cgi_log_of "$server")
}

cgi_url() { echo "http://127.0.0.1:$port/cgi-bin/kelvarn-camera.cgi${1:-}"; }

# The CGI's helpers still alive: this test's kelvarn copy, or a curl of the
# CGI's (its camera address is in its configuration file, not its
# arguments; the file is in this test's work directory).
helpers() {
  local p line args
  for p in /proc/[0-9]*; do
    { mapfile -d '' -t args <"$p/cmdline"; } 2>/dev/null || continue
    line="${args[*]:-} "
    case $line in
      "$tmp/bin/kelvarn "*|"curl -q --config $tmp/work/"*) echo "${p#/proc/} $line" ;;
    esac
  done
}

# No process of the machine shows the password among its arguments.
secret_in_argv() {
  local p
  for p in /proc/[0-9]*; do
    if { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qF "$secret"; then echo "${p#/proc/}"; fi
  done
}

# Every line of the CGI's in the log names the script, the time and the
# camera; the password never appears.
check_log() {  # check_log NAME
  [ -e "$cgi_log" ] || return 0
  if grep -F "$secret" "$cgi_log"; then die "$1: the password is in the log"; fi
  # Apache and nginx wrap each line in words of their own.
  [ "$server" = lighttpd ] || return 0
  local bad
  bad=$(grep '^kelvarn-camera.cgi' "$cgi_log" |
    grep -Ev '^kelvarn-camera\.cgi: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z camera (https?://[^ ]*|\(not set\)): ' || true)
  [ -z "$bad" ] || die "$1: log lines without script, time or camera: $bad"
  if grep -q -e 'video frame #' -e 'Huffman table' -e 'Frames written' -e 'reallocated coeff' "$cgi_log"; then
    die "$1: routine status lines reached the log"
  fi
}

"$kelvarn" -s -l <"$tmp/camera/stream.zvk" >"$tmp/expected.push" 2>/dev/null
# The CR LF after the prologue line ends the header block.
header_bytes=$(($(head -n 1 "$tmp/expected.push" | wc -c) + 2))
tail -c "+$((header_bytes + 1))" "$tmp/expected.push" >"$tmp/expected.body"

check_stream() {  # check_stream NAME [PATH] : the whole stream through the CGI
  local file=$tmp/response
  "$curl" -s --max-time 60 -D "$file.headers" -o "$file.body" "$(cgi_url "${2:-}")" || die "$1: curl could not fetch the CGI"
  grep -q '^HTTP/[0-9.]* 200' "$file.headers" || die "$1: $(head -n 1 "$file.headers")"
  grep -qi '^Content-type: multipart/x-mixed-replace;boundary="ZORAVEK_Fast_Serverpush"' "$file.headers" ||
    die "$1: no server-push Content-type"
  grep -qi '^Cache-Control: no-cache, no-store' "$file.headers" || die "$1: no Cache-Control"
  # Never the script's source, under any path.
  if grep -q '^#!/bin/sh' "$file.body"; then die "$1: the script's source was served"; fi
  cmp -s "$file.body" "$tmp/expected.body" ||
    die "$1: the body ($(stat -c %s "$file.body") bytes) is not kelvarn -s -l's ($(stat -c %s "$tmp/expected.body") bytes)"
  check_log "$1"
}

# ---------------------------------------------------------------- normal
start_camera normal --frames-dir "$tmp/camera" --fps 20
normal_camera=127.0.0.1:$camera_port
module_sets=('')
[ "$server" = lighttpd ] && module_sets=('' 10-cgi 'staticfile-first 10-cgi' staticfile-first)
for modules in "${module_sets[@]}"; do
  # shellcheck disable=SC2086  # the module names are words
  start_server "$normal_camera" $modules
  check_stream "normal${modules:+ with $modules}"
  for path in / /x /x/y; do
    check_stream "path $path${modules:+ with $modules}" "$path"
  done
  echo "normal${modules:+, with $modules}: 200, body identical to kelvarn -s -l, also with path info and a trailing slash"
done
start_server "http://$normal_camera"
check_stream "whole URL"
start_server "http://$normal_camera/control/faststream.jpg?stream=Zovik"
check_stream "whole URL with path"
echo "the camera as a whole URL: 200, the same body"

# ---------------------------------------------------------------- credentials
export KELVARN_TEST_CAMERA_AUTH="viewer:$secret"
start_camera auth --frames-dir "$tmp/camera" --fps 10 --auth-env KELVARN_TEST_CAMERA_AUTH
start_server "viewer:$secret@127.0.0.1:$camera_port"
"$curl" -s --max-time 60 -o "$tmp/auth.body" "$(cgi_url)" &
viewer=$!
# While the stream runs: curl holds the password in its configuration
# file only.
for _ in $(seq 100); do grep -q '^auth [0-9]* ok' "$tmp/auth.log" 2>/dev/null && break; sleep 0.05; done
grep -q '^auth [0-9]* ok' "$tmp/auth.log" || die "credentials: the camera never got them"
[ -z "$(secret_in_argv)" ] || die "credentials: the password is on a command line: $(secret_in_argv)"
wait "$viewer"
cmp -s "$tmp/auth.body" "$tmp/expected.body" || die "credentials: the body is not kelvarn -s -l's"
check_log credentials
echo "credentials: the camera got them, no command line and no log line holds the password"

# ---------------------------------------------------------------- failures
check_error() {  # check_error NAME CAMERA_ADDRESS STATUS TEXT LOGGED
  local file=$tmp/error
  start_server "$2"
  local started=$SECONDS
  "$curl" -s --max-time 60 -D "$file.headers" -o "$file.body" "$(cgi_url)" || die "$1: curl could not fetch the CGI"
  elapsed_error=$((SECONDS - started))
  grep -q "^HTTP/[0-9.]* $3 " "$file.headers" || die "$1: expected $3, got $(head -n 1 "$file.headers")"
  grep -qi '^Content-Type: text/plain' "$file.headers" || die "$1: the error is not text/plain"
  [ "$(cat "$file.body")" = "$4" ] || die "$1: the body is \"$(cat "$file.body")\", not \"$4\""
  # The log has the details, with the camera's address.
  local logged
  logged=$(grep -o "kelvarn-camera.cgi: [0-9-]*T[0-9:]*Z camera http[^ ]*: .*" "$cgi_log" | tail -n 1)
  case $logged in *"$5"*) ;; *) die "$1: the log line does not say \"$5\": $logged" ;; esac
  check_log "$1"
  for _ in $(seq 20); do [ -z "$(helpers)" ] && break; sleep 0.05; done
  [ -z "$(helpers)" ] || die "$1: helpers left behind: $(helpers)"
  echo "$1: $3 \"$4\"; logged: ${logged#*Z }"
}

check_error down "127.0.0.1:$(free_port)" 502 'camera unavailable' 'Failed to connect'
start_camera 404 --mode 404
check_error 404 "127.0.0.1:$camera_port" 502 'camera unavailable' 'returned error: 404'
KELVARN_TEST_CAMERA_AUTH=viewer:other
start_camera wrongpass --mode stream --frames-dir "$tmp/camera" --auth-env KELVARN_TEST_CAMERA_AUTH
check_error 'wrong password' "viewer:$secret@127.0.0.1:$camera_port" 502 'camera unavailable' 'returned error: 401'
start_camera silent --mode silent
check_error silent "127.0.0.1:$camera_port" 504 'camera did not answer in time' "no byte from the camera within $stall s"
[ "$elapsed_error" -le $((stall + 2)) ] || die "silent: the answer took $elapsed_error s for a stall timeout of $stall s"
start_camera html --mode html
check_error html "127.0.0.1:$camera_port" 502 'camera sent no video stream' 'sent no video stream'
start_camera partial --mode partial --frames-dir "$tmp/camera"
check_error 'half a frame, then the end' "127.0.0.1:$camera_port" 502 'camera sent no video stream' 'the input ended inside a frame'
start_camera partialhold --mode partial --hold --frames-dir "$tmp/camera"
check_error 'half a frame, then silence' "127.0.0.1:$camera_port" 502 'camera sent no video stream' 'no whole frame'
[ "$elapsed_error" -le $((stall + 2)) ] || die "half a frame, then silence: the answer took $elapsed_error s for a stall timeout of $stall s"
converter=$tmp/bin/no-such-kelvarn check_error 'no converter' "$normal_camera" 500 'the video converter cannot be run' 'cannot run the converter'
converter=''

# ---------------------------------------------------------------- stall
# Frames, then a camera that stays connected and quiet: the response ends
# within the stall timeout and one second of the last frame (curl's own
# speed limit averages and took 16 s for 10).
start_camera stall --frames-dir "$tmp/camera" --fps 20 --count 3 --hold
start_server "127.0.0.1:$camera_port"
"$curl" -s --max-time 60 -o "$tmp/stall.body" "$(cgi_url)" || die "stall: curl could not fetch the CGI"
grep -q '^client gone' "$tmp/stall.log" || die "stall: the camera connection is still open"
last_sent=$(awk '$1 == "sent" { t = $4 } END { print t }' "$tmp/stall.log")
gone=$(awk '$1 == "client" { print $4 }' "$tmp/stall.log")
held_ms=$(awk -v a="$last_sent" -v b="$gone" 'BEGIN { printf "%d", (b - a) * 1000 }')
[ "$held_ms" -ge $((stall * 1000)) ] && [ "$held_ms" -le $((stall * 1000 + 1000)) ] ||
  die "stall: the stream ended ${held_ms} ms after the last frame, for a stall timeout of $stall s"
grep -q 'Content-type: image/jpeg' "$tmp/stall.body" || die "stall: no frame arrived"
grep -q "no byte from the camera for $stall s" "$cgi_log" || die "stall: not logged"
check_log stall
echo "stall: the stream ended ${held_ms} ms after the camera's last byte (stall timeout $stall s)"

# ---------------------------------------------------------------- viewer gone
# The viewer reads the first part and leaves. lighttpd notices on a later
# write to it, when the camera's next frames pass through, and stops the
# CGI. The camera then stays quiet (and keeps the connection open): curl
# and kelvarn must still be gone at once, not after the stall timeout (2 s
# here) or the camera's next frame (never).
# nginx with fcgiwrap hands each part on only with the next frame: there
# the viewer stays for two frames and leaves before the fourth.
viewer_stays=0.5 gone_count=3
[ "$server" = nginx ] && viewer_stays=2.5 gone_count=5
start_camera gone --frames-dir "$tmp/camera" --fps 1 --count "$gone_count" --hold
gone_camera=127.0.0.1:$camera_port
start_server "$gone_camera"
"$curl" -s --max-time "$viewer_stays" -o "$tmp/gone.body" "$(cgi_url)" || true
[ -e "$tmp/gone.body" ] && grep -q 'Content-type: image/jpeg' "$tmp/gone.body" || die "viewer gone: no part arrived before the viewer left"
for _ in $(seq 100); do grep -q '^client gone' "$tmp/gone.log" && break; sleep 0.1; done
grep -q '^client gone' "$tmp/gone.log" || die "viewer gone: the camera connection is still open 10 s later"
last_sent=$(awk '$1 == "sent" { t = $4 } END { print t }' "$tmp/gone.log")
gone=$(awk '$1 == "client" { print $4 }' "$tmp/gone.log")
held_ms=$(awk -v a="$last_sent" -v b="$gone" 'BEGIN { printf "%d", (b - a) * 1000 }')
# nginx with fcgiwrap passes the viewer's going on to the script only when
# its buffers fill, some frames later: with a camera gone quiet, only the
# stall timeout ends it there.
held_limit=1000
[ "$server" = nginx ] && held_limit=$(((stall + 1) * 1000))
[ "$held_ms" -lt "$held_limit" ] ||
  die "viewer gone: the camera connection was held ${held_ms} ms after the last frame"
for _ in $(seq 20); do [ -z "$(helpers)" ] && break; sleep 0.05; done
[ -z "$(helpers)" ] || die "viewer gone: helpers left behind: $(helpers)"
echo "viewer gone: the camera connection closed ${held_ms} ms after the frame that showed the server the viewer had gone; no curl or kelvarn left"
echo "PASS"
