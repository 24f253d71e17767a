#!/bin/sh
# kelvarn-camera.cgi: shows a Zovik camera's live picture in a web browser.
#
# Put this script where your web server runs CGI programs (Debian:
# /usr/lib/cgi-bin/), make it executable and point an <img> at it:
#
#     <img src="/cgi-bin/kelvarn-camera.cgi" alt="camera">
#
# It fetches the camera's stream with curl and has kelvarn -s -l turn it
# into a multipart/x-mixed-replace (server-push) response, in which every
# frame leaves as soon as the camera has sent it. examples/README.md gives
# the web servers' configurations.
#
# What the viewer gets (never the camera's address or anything of its
# credentials; the details go to the log):
#   camera streaming                  200 and the live picture
#   camera unreachable, or answers 4xx/5xx
#                                     502 Bad Gateway, "camera unavailable"
#   camera answers 200 with something that is not a Zovik stream (a web
#   page, or bytes that end before the first frame is whole)
#                                     502 Bad Gateway, "camera sent no video stream"
#   no connection within KELVARN_CONNECT_TIMEOUT, or no byte at all for
#   KELVARN_STALL_TIMEOUT seconds     504 Gateway Timeout, "camera did not answer in time"
#   kelvarn cannot be run, the camera is not configured
#                                     500 Internal Server Error, one line
# A stream that later brings no byte for KELVARN_STALL_TIMEOUT seconds is
# ended within a second more. When the viewer goes away, the web server
# stops this script (SIGTERM) or closes its output, and it ends curl and
# kelvarn at once.
#
# Settings, from the environment (setenv in the web server's configuration):
#   KELVARN_CAMERA           the camera: host or IP, optionally :port, or a
#                            whole http:// or https:// URL; user:password@
#                            in front of the host for a camera that asks
#                            for them (required)
#   KELVARN                  the converter (default: kelvarn from PATH)
#   KELVARN_OPTIONS          kelvarn's options (default: -s -l; add -L for
#                            clients that need Content-Length in every part)
#   KELVARN_CONNECT_TIMEOUT  seconds to reach the camera (default: 5)
#   KELVARN_STALL_TIMEOUT    seconds without a byte that end it (default: 10)
#   KELVARN_LOG              a file for all of kelvarn's and curl's messages;
#                            unset, only what is not routine goes to standard
#                            error, that is the web server's error log
#
# The credentials are handed to curl in a configuration file of mode 600 in
# a private work directory, never on a command line (which every local user
# can read), and the directory goes when the script ends. Every log line
# names this script, the time and the camera, with the password replaced
# by ***.

PATH=${PATH:-/usr/local/bin:/usr/bin:/bin}
export PATH
KELVARN=${KELVARN:-kelvarn}
KELVARN_OPTIONS=${KELVARN_OPTIONS:--s -l}
KELVARN_CONNECT_TIMEOUT=${KELVARN_CONNECT_TIMEOUT:-5}
KELVARN_STALL_TIMEOUT=${KELVARN_STALL_TIMEOUT:-10}
KELVARN_LOG=${KELVARN_LOG:-}
camera=${KELVARN_CAMERA:-}
# The helpers have no use for it.
unset KELVARN_CAMERA
umask 077

me=kelvarn-camera.cgi
shown_camera='(not set)'
password=''

# Every copy of the password in a log line becomes ***. It reaches awk
# through the environment, not its command line.
hide_password() {
  printf '%s\n' "$1" | KELVARN_HIDDEN=$password awk '{
    s = $0; p = ENVIRON["KELVARN_HIDDEN"]; out = ""
    while ((i = index(s, p)) > 0) { out = out substr(s, 1, i - 1) "***"; s = substr(s, i + length(p)) }
    print out s }'
}

log() {  # log TEXT: one line on standard error, the web server's error log
  line="$me: $(date -u +%Y-%m-%dT%H:%M:%SZ) camera $shown_camera: $1"
  if [ -n "$password" ]; then line=$(hide_password "$line"); fi
  printf '%s\n' "$line" >&2
}

# An error response: status and one line for the viewer, the details in
# the log.
answer_error() {  # answer_error STATUS VIEWER_TEXT LOG_TEXT
  printf 'Status: %s\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-cache, no-store\r\n\r\n%s\n' \
    "$1" "$2"
  log "$3"
  exit 0
}
unavailable() { answer_error '502 Bad Gateway' 'camera unavailable' "$1"; }
too_slow() { answer_error '504 Gateway Timeout' 'camera did not answer in time' "$1"; }
broken_setup() { answer_error '500 Internal Server Error' "$1" "$2"; }

# ---------------------------------------------------------------- the camera

for seconds in "$KELVARN_CONNECT_TIMEOUT" "$KELVARN_STALL_TIMEOUT"; do
  case $seconds in
    '' | *[!0-9]*) broken_setup 'the camera is not configured' 'KELVARN_CONNECT_TIMEOUT and KELVARN_STALL_TIMEOUT must be whole seconds' ;;
  esac
done

case $camera in
  '') broken_setup 'the camera is not configured' 'KELVARN_CAMERA is not set: the web server must give the camera address' ;;
  *[[:space:][:cntrl:]\"\\]*) broken_setup 'the camera is not configured' 'KELVARN_CAMERA holds a space, a quote, a backslash or a control character' ;;
esac
case $camera in
  http://* | https://*) scheme=${camera%%://*} rest=${camera#*://} ;;
  *://*) broken_setup 'the camera is not configured' 'KELVARN_CAMERA: only http:// and https:// addresses are fetched' ;;
  *) scheme=http rest=$camera ;;
esac
authority=${rest%%/*}
path=${rest#"$authority"}
[ -n "$path" ] && [ "$path" != / ] || path='/control/faststream.jpg?stream=Zovik'
case $authority in
  *@*) userinfo=${authority%@*} hostport=${authority##*@} ;;
  *) userinfo='' hostport=$authority ;;
esac
[ -n "$hostport" ] || broken_setup 'the camera is not configured' 'KELVARN_CAMERA names no host'
case $userinfo in
  *:*) user=${userinfo%%:*} password=${userinfo#*:} ;;
  *) user=$userinfo ;;
esac
url="$scheme://$hostport$path"
if [ -n "$userinfo" ]; then
  shown_camera="$scheme://$user${password:+:***}@$hostport$path"
else
  shown_camera=$url
fi

# ---------------------------------------------------------------- set-up

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvarn-cgi.XXXXXX") ||
  broken_setup 'no room to work' 'cannot make a work directory'
curl_pid='' kelvarn_pid='' logger_pid='' watchdog_pid='' reader_pid='' sender_pid=''

# Whatever ends this script ends its helpers too: no curl keeps the camera
# connection, no kelvarn waits on a camera that has gone quiet.
stop_helpers() {
  for pid in $watchdog_pid $sender_pid $reader_pid $kelvarn_pid $curl_pid $logger_pid; do
    kill "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop_helpers EXIT
trap 'exit 0' HUP INT PIPE TERM

# Percent-encoded bytes of the user name and password as they are meant;
# the text arrives on standard input, not on a command line.
percent_decode() {
  printf '%s' "$1" | awk 'BEGIN { hex = "0123456789abcdef" } {
    out = ""
    for (i = 1; i <= length($0); i++) {
      c = substr($0, i, 1); h = index(hex, tolower(substr($0, i + 1, 1))); l = index(hex, tolower(substr($0, i + 2, 1)))
      if (c == "%" && h > 0 && l > 0) { out = out sprintf("%c", (h - 1) * 16 + l - 1); i += 2 } else out = out c
    }
    printf "%s", out }'
}

# A value for curl's configuration file, between double quotes.
config_quoted() {
  printf '%s' "$1" | sed 's/[\\"]/\\&/g'
}

# The URL and the credentials go to curl in its configuration file; printf
# is the shell's own, so neither is ever on a command line. --anyauth lets
# curl answer whichever scheme the camera asks for.
{
  printf 'url = "%s"\n' "$url"
  if [ -n "$userinfo" ]; then
    printf 'user = "%s"\nanyauth\n' "$(config_quoted "$(percent_decode "$userinfo")")"
  fi
} >"$work/curl.conf" &&
  mkfifo "$work/camera" "$work/converted" "$work/messages" ||
  broken_setup 'no room to work' 'cannot write the work directory'

# curl takes longest to start, so it goes first; the rest is set up while
# it reaches the camera. -q: no .curlrc of the web server's user changes
# what is asked for.
curl -q --config "$work/curl.conf" --proto =http,https --fail --silent --show-error --no-buffer \
  --connect-timeout "$KELVARN_CONNECT_TIMEOUT" >"$work/camera" 2>"$work/curl.err" &
curl_pid=$!
fifo_born=$(stat -c %.3Y "$work/camera" | tr -d .)

case $KELVARN in
  */*) [ -f "$KELVARN" ] && [ -x "$KELVARN" ] ;;
  *) command -v "$KELVARN" >/dev/null 2>&1 ;;
esac || broken_setup 'the video converter cannot be run' "cannot run the converter '$KELVARN' (PATH=$PATH)"

# kelvarn's messages: with KELVARN_LOG all of them go there; without, -q
# keeps the routine ones back and the rest reach the log line by line.
# shellcheck disable=SC2086  # the options are words on purpose
if [ -n "$KELVARN_LOG" ]; then
  "$KELVARN" $KELVARN_OPTIONS <"$work/camera" >"$work/converted" 2>>"$KELVARN_LOG" &
  kelvarn_pid=$!
  : >"$work/messages.txt"
else
  "$KELVARN" $KELVARN_OPTIONS -q <"$work/camera" >"$work/converted" 2>"$work/messages" &
  kelvarn_pid=$!
  while IFS= read -r message; do
    printf '%s\n' "$message" >>"$work/messages.txt"
    case $message in
      'Frames written: '*) ;;
      kelvarn:*) log "$message" ;;
      *) log "kelvarn: $message" ;;
    esac
  done <"$work/messages" &
  logger_pid=$!
fi

# A camera that sends nothing for KELVARN_STALL_TIMEOUT seconds is let go.
# Every write into a FIFO moves its modification time, so the time of the
# camera's last byte is there to read; checked twice a second.
stall_ms=$((KELVARN_STALL_TIMEOUT * 1000))
(
  while sleep 0.5; do
    last=$(stat -c %.3Y "$work/camera" 2>/dev/null | tr -d .) || exit 0
    now=$(date +%s%3N)
    if [ $((now - last)) -ge "$stall_ms" ]; then
      : >"$work/stalled"
      kill "$curl_pid" 2>/dev/null
      exit 0
    fi
  done
) &
watchdog_pid=$!

# Nothing goes to the viewer before kelvarn has written a frame: until then
# the answer may still be an error. kelvarn's first write holds the start
# of the first JPEG (FF D8), or, when there was none, everything it wrote.
# Helpers run in the background and are waited for, so that a signal is
# acted on at once.
exec 3<"$work/converted"
: >"$work/first"
soi=$(printf '\377\330')
while ! LC_ALL=C grep -q "$soi" "$work/first"; do
  dd bs=65536 count=1 of="$work/more" <&3 2>/dev/null &
  reader_pid=$!
  wait "$reader_pid"
  reader_pid=''
  [ -s "$work/more" ] || break
  cat "$work/more" >>"$work/first"
done

if ! LC_ALL=C grep -q "$soi" "$work/first"; then
  wait "$curl_pid"
  status=$?
  curl_pid=''
  wait "$kelvarn_pid"
  kelvarn_pid=''
  [ -z "$logger_pid" ] || wait "$logger_pid"
  why=$(head -n 1 "$work/curl.err" | sed 's/^curl: ([0-9]*) //')
  what='it sent nothing'
  [ "$(stat -c %.3Y "$work/camera" | tr -d .)" -gt "$fifo_born" ] && what='no whole frame in what it sent'
  if [ "$what" = 'it sent nothing' ] && [ -e "$work/stalled" ]; then
    too_slow "no byte from the camera within $KELVARN_STALL_TIMEOUT s"
  fi
  said=$(grep -v '^Frames written: ' "$work/messages.txt" | tr '\n' ' ' | sed 's/ $//')
  case $status in
    0 | 143) answer_error '502 Bad Gateway' 'camera sent no video stream' \
      "the camera answered but sent no video stream ($what${said:+; $said})" ;;
    28) too_slow "the camera did not answer in time: $why" ;;
    *) unavailable "${why:-curl failed with status $status}" ;;
  esac
fi

# Headers before kelvarn's own are allowed; this one keeps proxies and
# browsers from caching the live picture. kelvarn's first line is the
# response's Content-type, and the CR LF that opens its first part ends the
# header block.
printf 'Cache-Control: no-cache, no-store\r\n'
cat "$work/first" - <&3 3<&- &
sender_pid=$!
exec 3<&-
wait "$sender_pid"
sent=$?
sender_pid=''
# The viewer has gone (the server closed the script's output): the trap
# ends everything.
[ "$sent" -eq 0 ] || exit 0
wait "$kelvarn_pid"
kelvarn_pid=''
wait "$curl_pid"
status=$?
curl_pid=''
[ -z "$logger_pid" ] || wait "$logger_pid"
if [ -e "$work/stalled" ]; then
  log "no byte from the camera for $KELVARN_STALL_TIMEOUT s: the stream is ended"
elif [ "$status" -ne 0 ]; then
  if [ -n "$KELVARN_LOG" ]; then
    cat "$work/curl.err" >>"$KELVARN_LOG"
  else
    log "the stream ended: $(head -n 1 "$work/curl.err")"
  fi
fi
exit 0
