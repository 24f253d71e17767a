#!/usr/bin/env bash
# kelvarn-serve behind a real web server, set up as examples/serve/ says:
# 8 fake cameras (each sending frames that show their own number),
# kelvarn-serve with all of them, and nginx or lighttpd in front over TLS
# (a certificate made for the run, signed by a CA made for the run) and
# HTTP/2. Then either
#   --browser curl      8 streams at once over one HTTP/2 connection: each
#                       is HTTP/2, and every part is a JPEG that kelvarn -s -l
#                       makes of the camera's stream, in the camera's order
#   --browser chromium|firefox
#                       the browser, trusting the run's CA, loads
#                       kelvarn-serve's page of all cameras through the
#                       proxy: all 8 pictures must change (5 frame numbers
#                       or more each), over HTTP/2
# The documented configuration is used as shipped, with only its port,
# certificate paths and upstream address replaced; the test adds a
# location of its own for its page. The page reports to the first fake
# camera directly.
#
#   run_proxy_test.sh --serve BIN --kelvarn BIN --make-stream BIN --source-dir DIR
#                     --proxy nginx|lighttpd --browser curl|chromium|firefox
#
# Settings: KELVARN_CHROMIUM, KELVARN_FIREFOX, KELVARN_NGINX, KELVARN_LIGHTTPD,
# KELVARN_KEEP_TMP=1.
# Exit status: 0 passed, 1 failed, 77 cannot run here (a tool is missing).
set -euo pipefail

SKIP=77
CAMERAS=8
die() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit "$SKIP"; }

serve='' kelvarn='' make_stream='' source_dir='' proxy='' browser=''
while [ $# -gt 0 ]; do
  case "$1" in
    --serve) serve=$2 ;;
    --kelvarn) kelvarn=$2 ;;
    --make-stream) make_stream=$2 ;;
    --source-dir) source_dir=$2 ;;
    --proxy) proxy=$2 ;;
    --browser) browser=$2 ;;
    *) die "unknown argument $1" ;;
  esac
  shift 2
done
[ -x "$serve" ] && [ -x "$kelvarn" ] && [ -x "$make_stream" ] && [ -d "$source_dir" ] ||
  die "usage: $0 --serve BIN --kelvarn BIN --make-stream BIN --source-dir DIR --proxy nginx|lighttpd --browser curl|chromium|firefox"

source_dir=$(cd "$source_dir" && pwd)
source "$source_dir/tests/browser/web_setup.sh"
case $proxy in
  nginx) proxy_bin=$(find_tool KELVARN_NGINX nginx) || skip "no nginx found (set KELVARN_NGINX or install nginx)" ;;
  lighttpd) proxy_bin=$(find_tool KELVARN_LIGHTTPD lighttpd) || skip "no lighttpd found (set KELVARN_LIGHTTPD or install lighttpd)"
    for dir in /usr/lib/lighttpd /usr/lib64/lighttpd /usr/local/lib/lighttpd; do
      [ -e "$dir/mod_openssl.so" ] && break
    done
    [ -e "$dir/mod_openssl.so" ] || skip "lighttpd has no mod_openssl (install lighttpd-mod-openssl)" ;;
  *) die "--proxy must be nginx or lighttpd" ;;
esac
case $browser in
  curl) ;;
  chromium) browser_bin=$(find_tool KELVARN_CHROMIUM chromium chromium-browser google-chrome) ||
    skip "no Chromium found (set KELVARN_CHROMIUM or install chromium)" ;;
  firefox) browser_bin=$(find_tool KELVARN_FIREFOX firefox-esr firefox) ||
    skip "no Firefox found (set KELVARN_FIREFOX or install firefox-esr)" ;;
  *) die "--browser must be curl, chromium or firefox" ;;
esac
python=$(command -v python3) || skip "no python3 found"
curl=$(command -v curl) || skip "no curl found"
openssl=$(command -v openssl) || skip "no openssl found"
"$curl" -V | grep -qw HTTP2 || skip "this curl speaks no HTTP/2"
if [ "$browser" != curl ]; then
  certutil=$(command -v certutil) || skip "no certutil found (install libnss3-tools)"
fi

serve=$(cd "$(dirname "$serve")" && pwd)/$(basename "$serve")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvarn-proxy.XXXXXX")
proxy_pid='' browser_pid=''
cleanup() {
  local status=$?
  set +e
  stop_pid "$browser_pid" group
  stop_pid "$proxy_pid"
  stop_serves
  stop_web
  [ "$status" -ne 0 ] && show_logs serve.log proxy-error.log proxy.out proxy-access.log browser.out
  if [ "${KELVARN_KEEP_TMP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# ---------------------------------------------------------------- certificates
mkdir -p "$tmp/www" "$tmp/camera" "$tmp/home"
tls=$tmp/tls
make_certificates "$tls"

# ---------------------------------------------------------------- cameras and kelvarn-serve
"$make_stream" "$tmp/camera" 240 || die "could not make the test stream"
names=()
: >"$tmp/cameras"
chmod 600 "$tmp/cameras"
for i in $(seq "$CAMERAS"); do
  extra=()
  [ "$i" -eq 1 ] && extra=(--results "$tmp/results.json")
  start_camera "cam$i" --frames-dir "$tmp/camera" --fps 4 --hold "${extra[@]}"
  [ "$i" -eq 1 ] && collector_port=$camera_port
  names+=("cam$i")
  echo "cam$i http://127.0.0.1:$camera_port/control/faststream.jpg?stream=Zovik" >>"$tmp/cameras"
done

start_serve "$tmp/cameras" "$tmp/serve.log"

# ---------------------------------------------------------------- the proxy
# The shipped file with its port, certificates and upstream replaced; each
# replacement must have hit, or the documentation and the test part ways.

start_nginx() {
  local conf=$tmp/kelvarn-nginx.conf
  cp "$source_dir/examples/serve/nginx.conf" "$conf"
  replace "$conf" "listen 443 ssl http2;" "listen 127.0.0.1:$port ssl http2;"
  replace "$conf" "/etc/kelvarn/tls/cert.pem" "$tls/cert.pem"
  replace "$conf" "/etc/kelvarn/tls/key.pem" "$tls/key.pem"
  replace "$conf" "server 127.0.0.1:8080;" "server 127.0.0.1:$serve_port;"
  replace "$conf" "    location / {" "    location = /kelvarn-check.html { root $tmp/www; }
    location / {"
  nginx_main_conf "$tmp/nginx" "$conf"
  "$proxy_bin" -t -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >>"$tmp/proxy.out" 2>&1 ||
    die "nginx rejects the documented configuration: $(tail -n 3 "$tmp/proxy.out")"
  "$proxy_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" </dev/null >>"$tmp/proxy.out" 2>&1 &
  proxy_pid=$!
}

start_lighttpd_proxy() {
  local conf=$tmp/kelvarn-lighttpd.conf
  cp "$source_dir/examples/serve/lighttpd.conf" "$conf"
  replace "$conf" '$SERVER["socket"] == ":443"' "\$SERVER[\"socket\"] == \"127.0.0.1:$port\""
  replace "$conf" "/etc/kelvarn/tls/cert.pem" "$tls/cert.pem"
  replace "$conf" "/etc/kelvarn/tls/key.pem" "$tls/key.pem"
  replace "$conf" '"port" => 8080' "\"port\" => $serve_port"
  cat >"$tmp/lighttpd.conf" <<CONF
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$tmp/proxy-error.log"
mimetype.assign = (".html" => "text/html")
server.modules += ("mod_accesslog")
accesslog.filename = "$tmp/proxy-access.log"
accesslog.format = "%m %U %H %s"
include "$conf"
\$HTTP["url"] == "/kelvarn-check.html" { proxy.server = () }
CONF
  "$proxy_bin" -tt -f "$tmp/lighttpd.conf" >>"$tmp/proxy.out" 2>&1 ||
    die "lighttpd rejects the documented configuration: $(tail -n 3 "$tmp/proxy.out")"
  "$proxy_bin" -D -f "$tmp/lighttpd.conf" </dev/null >>"$tmp/proxy.out" 2>&1 &
  proxy_pid=$!
}

cp "$source_dir/tests/browser/serve_page_check.html" "$tmp/www/kelvarn-check.html"
# The proxy's workers may run as another user: they read the page only.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/kelvarn-check.html"
for _attempt in 1 2 3 4 5; do
  port=$(free_port)
  case $proxy in
    nginx) start_nginx ;;
    lighttpd) start_lighttpd_proxy ;;
  esac
  for _ in $(seq 100); do
    "$curl" -s --cacert "$tls/ca.pem" -o /dev/null "https://127.0.0.1:$port/status" && still_running "$proxy_pid" && break 2
    kill -0 "$proxy_pid" 2>/dev/null || break
    sleep 0.05
  done
  stop_pid "$proxy_pid"
  proxy_pid=''
done
[ -n "$proxy_pid" ] || die "$proxy did not come up: $(tail -n 5 "$tmp/proxy.out" "$tmp/proxy-error.log" 2>/dev/null)"
base=https://127.0.0.1:$port
version=$("$curl" -s --http2 --cacert "$tls/ca.pem" -o "$tmp/page.html" -w '%{http_version}' "$base/")
[ "$version" = 2 ] || die "the page did not come over HTTP/2 (HTTP/$version)"
echo "$proxy on 127.0.0.1:$port, TLS and HTTP/2, in front of kelvarn-serve on 127.0.0.1:$serve_port"

# ---------------------------------------------------------------- curl
check_with_curl() {
  local args=() name
  for name in "${names[@]}"; do args+=(-o "$tmp/$name.body" "$base/$name/stream"); done
  # One connection: curl multiplexes parallel transfers to one host over HTTP/2.
  "$curl" -sS --http2 --parallel --parallel-max 16 --cacert "$tls/ca.pem" --max-time 4 \
    -w '%{http_version} %{num_connects} %{url_effective}\n' "${args[@]}" >"$tmp/curl.out" 2>"$tmp/curl.err" || true
  "$kelvarn" -s -l <"$tmp/camera/stream.zvk" >"$tmp/expected.push" 2>/dev/null
  "$python" - "$tmp" "$CAMERAS" <<'EOF'
import sys
tmp, cameras = sys.argv[1], int(sys.argv[2])
delimiter = b"\r\n--ZORAVEK_Fast_Serverpush"
def jpegs(body):
    # Every part is "--boundary\r\nheader\r\n\r\nJPEG"; the last may be cut off.
    parts = []
    for chunk in body.split(delimiter)[1:-1]:
        parts.append(chunk.split(b"\r\n\r\n", 1)[1])
    return parts
# kelvarn's own: its first line would be the CGI's header.
expected = jpegs(open(tmp + "/expected.push", "rb").read().split(b"\r\n", 1)[1])
order = {jpeg: i for i, jpeg in enumerate(expected)}
versions = [line.split() for line in open(tmp + "/curl.out")]
if len(versions) != cameras or any(v[0] != "2" for v in versions):
    sys.exit("FAIL: not all %d streams were answered over HTTP/2 (version, connections, URL): %s" % (cameras, versions))
connects = sum(int(v[1]) for v in versions)
for i in range(1, cameras + 1):
    got = jpegs(b"\r\n" + open("%s/cam%d.body" % (tmp, i), "rb").read())
    frames = [order.get(j, -1) for j in got]
    if len(frames) < 3 or -1 in frames:
        sys.exit("FAIL: cam%d: %d whole parts, frames %s (-1: not a JPEG of the stream)" % (i, len(frames), frames))
    if frames != list(range(frames[0], frames[0] + len(frames))):
        sys.exit("FAIL: cam%d: frames out of order: %s" % (i, frames))
    print("cam%d: %d parts over HTTP/2, frames %d to %d of the stream, byte-identical" % (i, len(frames), frames[0], frames[-1]))
print("%d streams, %d new connection(s) between them" % (cameras, connects))
if connects > 1:
    sys.exit("FAIL: the streams did not share one HTTP/2 connection")
EOF
}

# ---------------------------------------------------------------- browsers
# A fresh profile whose certificate store trusts the run's CA; nothing
# that phones home or asks questions.
start_browser() {  # start_browser URL
  case $browser in
    chromium)
      mkdir -p "$tmp/home/.pki/nssdb"
      "$certutil" -N -d "sql:$tmp/home/.pki/nssdb" --empty-password
      "$certutil" -A -n "kelvarn test CA" -t "C,," -i "$tls/ca.pem" -d "sql:$tmp/home/.pki/nssdb"
      sandbox=()
      [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
      HOME="$tmp/home" setsid "$browser_bin" --headless --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$tmp/profile" "${sandbox[@]}" --window-size=1600,1200 "$1" </dev/null >"$tmp/browser.out" 2>&1 &
      ;;
    firefox)
      mkdir -p "$tmp/profile"
      "$certutil" -N -d "sql:$tmp/profile" --empty-password
      "$certutil" -A -n "kelvarn test CA" -t "C,," -i "$tls/ca.pem" -d "sql:$tmp/profile"
      firefox_prefs "$tmp/profile"
      HOME="$tmp/home" setsid "$browser_bin" --headless --no-remote --profile "$tmp/profile" \
        --window-size 1600,1200 "$1" </dev/null >"$tmp/browser.out" 2>&1 &
      ;;
  esac
  browser_pid=$!
}

check_with_browser() {
  local seconds=20 _
  start_browser "$base/kelvarn-check.html?cameras=$CAMERAS&seconds=$seconds&collector=http://127.0.0.1:$collector_port/results"
  for _ in $(seq $(((seconds + 60) * 10))); do
    [ -s "$tmp/results.json" ] && break
    kill -0 "$browser_pid" 2>/dev/null || die "the browser ended before the page reported"
    sleep 0.1
  done
  [ -s "$tmp/results.json" ] || die "no report from the page within $((seconds + 60)) s"
  # The proxy logs a request when it ends: the browser goes first.
  stop_pid "$browser_pid" group
  browser_pid=''
  for _ in $(seq 50); do
    [ "$(grep -c '/stream ' "$tmp/proxy-access.log" 2>/dev/null)" -ge "$CAMERAS" ] && break
    sleep 0.1
  done
  "$python" - "$tmp/results.json" "$tmp/proxy-access.log" "$browser" "$CAMERAS" <<'EOF'
import json, sys
results, access, browser, cameras = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
page = json.load(open(results))
shown = page["cameras"]
for name in sorted(shown):
    print("%s: %s: %d frame numbers seen: %s" % (browser, name, len(shown[name]), shown[name][:12]))
print("%s: page over %s, kelvarn-serve's page over %s, %d torn samples" % (browser, page["protocol"], page["pageProtocol"], page["torn"]))
if len(shown) != cameras:
    sys.exit("FAIL: the page shows %d camera images, not %d" % (len(shown), cameras))
still = [n for n in shown if len(shown[n]) < 5]
if still:
    sys.exit("FAIL: pictures that did not go on changing (fewer than 5 frames): %s" % still)
# The streams' requests as the proxy logged them.
streams = [line.split() for line in open(access) if "/stream " in line]
if len(streams) < cameras or any(s[2] != "HTTP/2.0" for s in streams):
    sys.exit("FAIL: the stream requests did not all come over HTTP/2: %s" % streams)
print("PASS: all %d cameras live in %s through the proxy over HTTP/2" % (cameras, browser))
EOF
}

case $browser in
  curl) check_with_curl ;;
  *) check_with_browser ;;
esac
echo "PASS"
