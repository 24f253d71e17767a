#!/bin/sh
# kelvarn-camera.cgi: shows a Zovik camera's live picture in a web browser.
#
# Put this script where your web server runs CGI programs, make it
# executable and point an <img> at it:
#
#     <img src="/cgi-bin/kelvarn-camera.cgi" alt="camera">
#
# It fetches the camera's stream with curl and has kelvarn -s -l turn it
# into a multipart/x-mixed-replace (server-push) response, in which every
# frame leaves as soon as the camera has sent it. examples/README.md gives
# the web server's configuration (lighttpd needs three settings).
#
# What the viewer gets:
#   camera streaming      200 and the live picture
#   camera unreachable    502 Bad Gateway, one line of text
#   camera answers 4xx/5xx, or sends an empty body
#                         502 Bad Gateway, one line of text
#   no connection within KELVARN_CONNECT_TIMEOUT, or no byte at all for
#   KELVARN_STALL_TIMEOUT seconds before the first one
#                         504 Gateway Timeout, one line of text
# A stream that stalls later for KELVARN_STALL_TIMEOUT seconds ends the
# response. When the viewer goes away, the web server stops this script
# (SIGTERM) or closes its output, and it ends curl and kelvarn at once.
#
# Settings, from the environment (setenv in the web server's configuration):
#   KELVARN_CAMERA           camera host or IP, optionally :port (required)
#   KELVARN                  the converter (default: kelvarn from PATH)
#   KELVARN_OPTIONS          kelvarn's options (default: -s -l; add -L for
#                            clients that need Content-Length in every part)
#   KELVARN_CONNECT_TIMEOUT  seconds to reach the camera (default: 5)
#   KELVARN_STALL_TIMEOUT    seconds without a byte that end it (default: 10)
#   KELVARN_LOG              a file for all of kelvarn's and curl's messages;
#                            unset, only errors go to standard error, that
#                            is the web server's error log

PATH=${PATH:-/usr/local/bin:/usr/bin:/bin}
export PATH
KELVARN=${KELVARN:-kelvarn}
KELVARN_OPTIONS=${KELVARN_OPTIONS:--s -l}
KELVARN_CONNECT_TIMEOUT=${KELVARN_CONNECT_TIMEOUT:-5}
KELVARN_STALL_TIMEOUT=${KELVARN_STALL_TIMEOUT:-10}
KELVARN_LOG=${KELVARN_LOG:-}

me=kelvarn-camera.cgi

# An error response: status, one line of text, the same line in the log.
answer_error() {  # answer_error STATUS TEXT
  printf 'Status: %s\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-cache, no-store\r\n\r\n%s\n' \
    "$1" "$2"
  echo "$me: $2" >&2
  exit 0
}

if [ -z "${KELVARN_CAMERA:-}" ]; then
  answer_error '500 Internal Server Error' 'KELVARN_CAMERA is not set: the web server must give the camera address'
fi
url="http://${KELVARN_CAMERA}/control/faststream.jpg?stream=Zovik"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvarn-cgi.XXXXXX") ||
  answer_error '500 Internal Server Error' 'cannot make a work directory'
curl_pid='' kelvarn_pid='' reader_pid=''

# Whatever ends this script ends its helpers too: no curl keeps the camera
# connection, no kelvarn waits on a camera that has gone quiet.
stop_helpers() {
  for pid in $kelvarn_pid $reader_pid $curl_pid; do
    kill "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop_helpers EXIT
trap 'exit 0' HUP INT PIPE TERM

# Every helper started before curl delays the camera's first byte, and
# curl itself takes longest to start: the pipes are made in one go, curl
# goes first, the rest is set up while it starts.
if [ -n "$KELVARN_LOG" ]; then
  mkfifo "$work/camera"
else
  mkfifo "$work/camera" "$work/status"
fi || answer_error '500 Internal Server Error' 'cannot make a pipe'

# -q: no .curlrc of the web server's user changes what is asked for.
curl -q --fail --silent --show-error --no-buffer \
  --connect-timeout "$KELVARN_CONNECT_TIMEOUT" \
  --speed-limit 1 --speed-time "$KELVARN_STALL_TIMEOUT" \
  "$url" >"$work/camera" 2>"$work/curl.err" &
curl_pid=$!
exec 3<"$work/camera"

# Where kelvarn's messages go, made ready while curl reaches the camera.
if [ -n "$KELVARN_LOG" ]; then
  exec 4>>"$KELVARN_LOG"
  curl_log=$KELVARN_LOG
else
  # kelvarn reports every frame; only what is not routine reaches the log.
  grep -v -e ' Huffman table : ' -e ' video frame #[0-9]* with [0-9]* tiles OK ' \
    -e ' video resolution changed to ' -e ': JPG converter : reallocated coeff buffer$' \
    -e '^Frames written: ' <"$work/status" >&2 3<&- &
  exec 4>"$work/status"
  curl_log=''
fi

# Nothing goes to the viewer before the camera has sent a byte: until then
# the answer may still be an error status. Helpers run in the background
# and are waited for, so that a signal is acted on at once.
dd bs=1 count=1 of="$work/first" <&3 2>/dev/null &
reader_pid=$!
wait "$reader_pid"
reader_pid=''
if ! [ -s "$work/first" ]; then
  wait "$curl_pid"
  status=$?
  curl_pid=''
  why=$(head -n 1 "$work/curl.err" | sed 's/^curl: ([0-9]*) //')
  case $status in
    28) answer_error '504 Gateway Timeout' "camera $KELVARN_CAMERA did not answer in time: $why" ;;
    0) answer_error '502 Bad Gateway' "camera $KELVARN_CAMERA sent no stream" ;;
    *) answer_error '502 Bad Gateway' "camera $KELVARN_CAMERA: ${why:-curl failed with status $status}" ;;
  esac
fi

# Headers before kelvarn's own are allowed; this one keeps proxies and
# browsers from caching the live picture. kelvarn's first line is the
# response's Content-type, and the CR LF that opens its first part ends the
# header block.
printf 'Cache-Control: no-cache, no-store\r\n'

# shellcheck disable=SC2086  # the options are words on purpose
# One cat hands on the first byte and then the rest of the stream.
cat "$work/first" - <&3 3<&- 4>&- | "$KELVARN" $KELVARN_OPTIONS 2>&4 3<&- 4>&- &
kelvarn_pid=$!
exec 3<&- 4>&-
wait "$kelvarn_pid"
kelvarn_pid=''
wait "$curl_pid"
status=$?
curl_pid=''
if [ "$status" -ne 0 ]; then
  if [ -n "$curl_log" ]; then cat "$work/curl.err" >>"$curl_log"; else cat "$work/curl.err" >&2; fi
fi
exit 0
