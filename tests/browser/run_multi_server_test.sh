#!/usr/bin/env bash
# Cameras spread over two kelvarn-serve processes behind one proxy, routed
# by camera name, as docs/DEPLOY.md sets it up ("More than one server"):
# server a with hall, gate and yard, server b with dock and lab, each camera
# a fake one of its own (the same numbered pictures at a JPEG quality of its
# own, so that no camera's JPEG is another's), and HAProxy or nginx in
# front over TLS (a certificate made for the run) with HTTP/2 and HTTP/1.1.
#
# The proxy runs the configuration block of docs/DEPLOY.md itself, taken
# out of the document, with only its listening address, certificate paths,
# the servers' addresses (and nginx's document root) replaced: each
# replacement must hit, so the document and the test cannot part ways.
#
# Through the proxy, over HTTP/2 (all five streams on one connection) and
# then over HTTP/1.1, curl takes every camera's stream for a few seconds:
# each must be the bytes kelvarn -s -l writes for that camera's stream,
# from its first part on, with parts arriving all along (each before its
# camera sent the frame three after it: nothing held back). Each snapshot
# must be a picture of its own camera, a name on neither server (or a path
# that only begins like one) 404; with nginx, /status/a and /status/b are
# each server's own status and / is the static page of all cameras.
#
#   run_multi_server_test.sh --serve BIN --kelvarn BIN --make-stream BIN --source-dir DIR
#                            --proxy haproxy|nginx
#
# Settings: KELVARN_HAPROXY, KELVARN_NGINX, KELVARN_KEEP_TMP=1.
# Exit status: 0 passed, 1 failed, 77 cannot run here (a tool is missing).
set -euo pipefail

SKIP=77
FPS=4
FRAMES=240       # a minute of frames at 4 fps: the streams never run dry
SECONDS_TAKEN=5  # how long each protocol's streams are read
die() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit "$SKIP"; }

serve='' kelvarn='' make_stream='' source_dir='' proxy=''
while [ $# -gt 0 ]; do
  case "$1" in
    --serve) serve=$2 ;;
    --kelvarn) kelvarn=$2 ;;
    --make-stream) make_stream=$2 ;;
    --source-dir) source_dir=$2 ;;
    --proxy) proxy=$2 ;;
    *) die "unknown argument $1" ;;
  esac
  shift 2
done
[ -x "$serve" ] && [ -x "$kelvarn" ] && [ -x "$make_stream" ] && [ -d "$source_dir" ] ||
  die "usage: $0 --serve BIN --kelvarn BIN --make-stream BIN --source-dir DIR --proxy haproxy|nginx"

source_dir=$(cd "$source_dir" && pwd)
source "$source_dir/tests/browser/web_setup.sh"
case $proxy in
  haproxy) proxy_bin=$(find_tool KELVARN_HAPROXY haproxy) || skip "no haproxy found (set KELVARN_HAPROXY or install haproxy)" ;;
  nginx) proxy_bin=$(find_tool KELVARN_NGINX nginx) || skip "no nginx found (set KELVARN_NGINX or install nginx)" ;;
  *) die "--proxy must be haproxy or nginx" ;;
esac
python=$(command -v python3) || skip "no python3 found"
curl=$(command -v curl) || skip "no curl found"
openssl=$(command -v openssl) || skip "no openssl found"
"$curl" -V | grep -qw HTTP2 || skip "this curl speaks no HTTP/2"

serve=$(cd "$(dirname "$serve")" && pwd)/$(basename "$serve")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvarn-multi.XXXXXX")
proxy_pid=''
cleanup() {
  local status=$?
  set +e
  stop_pid "$proxy_pid"
  stop_serves
  stop_web
  [ "$status" -ne 0 ] && show_logs serve-a.log serve-b.log proxy.out proxy-error.log proxy-access.log
  if [ "${KELVARN_KEEP_TMP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The servers and their cameras as the document's example names them.
servers=(a b)
declare -A cameras_of=([a]="hall gate yard" [b]="dock lab")
# What the document's configurations call the two machines.
declare -A documented_address=([a]="10.0.0.11:8080" [b]="10.0.0.12:8080")

mkdir -p "$tmp/www"
tls=$tmp/tls
make_certificates "$tls"

# ---------------------------------------------------------------- cameras and servers
quality=90
declare -A serve_port_of
for server in "${servers[@]}"; do
  : >"$tmp/cameras-$server"
  chmod 600 "$tmp/cameras-$server"
  for name in ${cameras_of[$server]}; do
    mkdir -p "$tmp/$name"
    "$make_stream" "$tmp/$name" "$FRAMES" "$quality" || die "could not make the stream of $name"
    quality=$((quality - 5))
    start_camera "$name" --frames-dir "$tmp/$name" --fps "$FPS" --hold
    echo "$name http://127.0.0.1:$camera_port/control/faststream.jpg?stream=Zovik" >>"$tmp/cameras-$server"
    "$kelvarn" -s -l <"$tmp/$name/stream.zvk" >"$tmp/$name/expected.push" 2>/dev/null
  done
done
for server in "${servers[@]}"; do
  start_serve "$tmp/cameras-$server" "$tmp/serve-$server.log"
  serve_port_of[$server]=$serve_port
done

# ---------------------------------------------------------------- the proxy
documented_conf() {  # documented_conf LANGUAGE FILE : the block of docs/DEPLOY.md, servers on loopback
  doc_block "$source_dir/docs/DEPLOY.md" "$1" >"$2" || die "no block of $1 to run in docs/DEPLOY.md"
  local server
  for server in "${servers[@]}"; do
    replace "$2" "${documented_address[$server]}" "127.0.0.1:${serve_port_of[$server]}"
  done
}

start_haproxy() {
  local conf=$tmp/haproxy.cfg
  documented_conf haproxy "$conf"
  # HAProxy takes the certificate and its key from one file.
  cat "$tls/cert.pem" "$tls/key.pem" >"$tls/cameras.pem"
  replace "$conf" "bind :443 " "bind 127.0.0.1:$port "
  replace "$conf" "/etc/haproxy/cameras.pem" "$tls/cameras.pem"
  # A warning fails too: the document's configuration must be clean.
  "$proxy_bin" -c -dW -f "$conf" >>"$tmp/proxy.out" 2>&1 ||
    die "haproxy rejects the documented configuration, or warns: $(tail -n 5 "$tmp/proxy.out")"
  "$proxy_bin" -db -f "$conf" </dev/null >>"$tmp/proxy.out" 2>&1 &
  proxy_pid=$!
}

start_nginx_in_front() {
  local conf=$tmp/kelvarn-nginx.conf
  documented_conf nginx "$conf"
  replace "$conf" "listen 443 ssl http2;" "listen 127.0.0.1:$port ssl http2;"
  replace "$conf" "/etc/kelvarn/tls/cert.pem" "$tls/cert.pem"
  replace "$conf" "/etc/kelvarn/tls/key.pem" "$tls/key.pem"
  replace "$conf" "root /var/www/cameras;" "root $tmp/www;"
  nginx_main_conf "$tmp/nginx" "$conf"
  "$proxy_bin" -t -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/proxy-test.out" 2>&1 ||
    die "nginx rejects the documented configuration: $(tail -n 3 "$tmp/proxy-test.out")"
  # A warning fails too: the document's configuration must be clean.
  ! grep -F '[warn]' "$tmp/proxy-test.out" || die "nginx warns about the documented configuration"
  "$proxy_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" </dev/null >>"$tmp/proxy.out" 2>&1 &
  proxy_pid=$!
}

# The static page of all cameras that the nginx set-up serves at /.
{
  echo '<!DOCTYPE html><html><body>'
  for server in "${servers[@]}"; do
    for name in ${cameras_of[$server]}; do echo "<img src=\"/$name/stream\" alt=\"$name\">"; done
  done
  echo '</body></html>'
} >"$tmp/www/index.html"
# nginx's workers may run as another user: they read the page only.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/index.html"

for _attempt in 1 2 3 4 5; do
  port=$(free_port)
  case $proxy in
    haproxy) start_haproxy ;;
    nginx) start_nginx_in_front ;;
  esac
  for _ in $(seq 100); do
    "$curl" -s --cacert "$tls/ca.pem" -o /dev/null "https://127.0.0.1:$port/hall/snapshot.jpg" &&
      still_running "$proxy_pid" && break 2
    kill -0 "$proxy_pid" 2>/dev/null || break
    sleep 0.05
  done
  stop_pid "$proxy_pid"
  proxy_pid=''
done
[ -n "$proxy_pid" ] || die "$proxy did not come up: $(tail -n 5 "$tmp/proxy.out" "$tmp/proxy-error.log" 2>/dev/null)"
base=https://127.0.0.1:$port
echo "$proxy on 127.0.0.1:$port (TLS) in front of kelvarn-serve a on :${serve_port_of[a]} (${cameras_of[a]})" \
  "and b on :${serve_port_of[b]} (${cameras_of[b]})"

# ---------------------------------------------------------------- through the proxy
get() {  # get PROTOCOL PATH OUT : prints "HTTP-version status content-type"
  "$curl" -sS "--http$1" --cacert "$tls/ca.pem" --max-time 20 -o "$3" \
    -w '%{http_version} %{http_code} %{content_type}\n' "$base$2" || true
}

# Snapshots, names on neither server, and (nginx) its own pages.
for protocol in 2 1.1; do
  for server in "${servers[@]}"; do
    for name in ${cameras_of[$server]}; do
      answer=$(get "$protocol" "/$name/snapshot.jpg" "$tmp/$name/snapshot-$protocol.jpg")
      [ "$answer" = "$protocol 200 image/jpeg" ] || die "/$name/snapshot.jpg over HTTP/$protocol: $answer"
    done
  done
  for path in /nowhere/stream /nowhere/snapshot.jpg /hallway/stream /dock /lab/status; do
    answer=$(get "$protocol" "$path" /dev/null)
    [[ $answer == "$protocol 404 "* ]] || die "$path over HTTP/$protocol: $answer, not 404"
  done
done
if [ "$proxy" = nginx ]; then
  for server in "${servers[@]}"; do
    answer=$(get 2 "/status/$server" "$tmp/status-$server.json")
    [ "$answer" = "2 200 application/json" ] || die "/status/$server: $answer"
  done
  answer=$(get 2 / "$tmp/page.html")
  [[ $answer == "2 200 "* ]] && cmp -s "$tmp/page.html" "$tmp/www/index.html" ||
    die "/ is not the page of all cameras: $answer"
fi

# Every stream at once, for a few seconds, per protocol; each transfer
# writes into a pipe of its own, and the reader notes when its bytes came.
take_streams() {  # take_streams PROTOCOL
  "$python" - "$tmp" "$1" "$SECONDS_TAKEN" "$curl" "$tls/ca.pem" "$base" ${cameras_of[a]} ${cameras_of[b]} <<'EOF'
import json, os, select, subprocess, sys, time
tmp, protocol, seconds, curl, ca, base = sys.argv[1:7]
names = sys.argv[7:]
pipes, args = {}, []
for name in names:
    read_end, write_end = os.pipe()
    pipes[name] = (read_end, write_end)
    args += ["-o", "/dev/fd/%d" % write_end, base + "/" + name + "/stream"]
run = subprocess.Popen([curl, "-sS", "-N", "--http" + protocol, "--parallel", "--parallel-max", "16",
                        "--cacert", ca, "--max-time", seconds,
                        "-w", "%{http_version} %{num_connects} %{response_code} %{url_effective}\n"] + args,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       pass_fds=[w for _, w in pipes.values()])
for _, write_end in pipes.values():
    os.close(write_end)
arrivals = {name: [] for name in names}  # (time, bytes so far)
bodies = {name: bytearray() for name in names}
open_ends = {r: name for name, (r, _) in pipes.items()}
deadline = time.time() + float(seconds) + 30  # hang guard
while open_ends and time.time() < deadline:
    ready, _, _ = select.select(list(open_ends), [], [], 1)
    now = time.time()
    for r in ready:
        chunk = os.read(r, 65536)
        name = open_ends[r]
        if not chunk:
            os.close(r)
            del open_ends[r]
            continue
        bodies[name] += chunk
        arrivals[name].append((now, len(bodies[name])))
out, err = run.communicate(timeout=30)
for name in names:
    open("%s/%s/body-%s" % (tmp, name, protocol), "wb").write(bodies[name])
json.dump({"arrivals": arrivals, "curl": out.decode().splitlines(), "stderr": err.decode()},
          open("%s/streams-%s.json" % (tmp, protocol), "w"))
EOF
}

check_streams() {  # check_streams PROTOCOL
  "$python" - "$tmp" "$1" "$FPS" ${cameras_of[a]} ${cameras_of[b]} <<'EOF'
import json, sys
tmp, protocol, fps = sys.argv[1], sys.argv[2], float(sys.argv[3])
names = sys.argv[4:]
part_start = b"\r\n--ZORAVEK_Fast_Serverpush\r\nContent-type: image/jpeg\r\n\r\n"
run = json.load(open("%s/streams-%s.json" % (tmp, protocol)))
fail = lambda why: sys.exit("FAIL: HTTP/%s: %s" % (protocol, why))

def jpegs(body):
    # The JPEGs of the whole parts, each followed by the next part's start.
    return [chunk for chunk in body.split(part_start)[1:-1]]

answers = [line.split() for line in run["curl"]]
if len(answers) != len(names) or any(a[0] != protocol or a[2] != "200" for a in answers):
    fail("not every stream answered 200 over HTTP/%s (version, connections, status, URL): %s %s"
         % (protocol, answers, run["stderr"]))
connections = sum(int(a[1]) for a in answers)
if protocol == "2" and connections > 1:
    fail("the %d streams did not share one HTTP/2 connection (%d connections)" % (len(names), connections))

expected = {}
for name in names:
    # kelvarn's own output, less its first line (the CGI's header).
    filter_body = open("%s/%s/expected.push" % (tmp, name), "rb").read().split(b"\r\n", 1)[1]
    expected[name] = (filter_body, jpegs(filter_body))
for name in names:
    body = open("%s/%s/body-%s" % (tmp, name, protocol), "rb").read()
    filter_body, frames = expected[name]
    if not body.startswith(part_start):
        fail("%s: the stream does not begin with a part: %r" % (name, body[:80]))
    whole = body[:body.rfind(part_start) + len(part_start)]
    at = filter_body.find(whole)
    if at < 0 or not filter_body.startswith(part_start, at):
        fail("%s: the stream's %d whole bytes are not what kelvarn -s -l writes for the camera" % (name, len(whole)))
    got = jpegs(body)
    first = frames.index(got[0])
    if len(got) < 2 * fps:
        fail("%s: only %d parts in the time taken" % (name, len(got)))
    # Each part is whole once the next part's start has come; it must come
    # before the camera sent the frame three after it, or the proxy held
    # the stream back.
    sent = {}
    for line in open("%s/%s.log" % (tmp, name)):
        words = line.split()
        if words[0] == "sent" and words[1] == "1":
            sent[int(words[2])] = float(words[3])
    requests = sum(1 for line in open("%s/%s.log" % (tmp, name)) if line.startswith("request "))
    if requests != 1:
        fail("%s: the camera saw %d connections, not one" % (name, requests))
    arrivals = run["arrivals"][name]
    late = []
    end = 0
    for k, jpeg in enumerate(got):
        end += len(part_start) + len(jpeg)
        complete = next(t for t, size in arrivals if size >= end + len(part_start))
        frame = first + k
        if frame + 3 in sent and complete >= sent[frame + 3]:
            late.append((frame, round(complete - sent[frame], 3)))
    if late:
        fail("%s: parts held back (frame, seconds after the camera sent it): %s" % (name, late))
    others = [other for other in names if other != name and got[0] in expected[other][1]]
    if others:
        fail("%s: its pictures are those of %s" % (name, others))
    print("%s over HTTP/%s: %d parts, frames %d to %d, byte-identical to kelvarn -s -l, over %.1f s"
          % (name, protocol, len(got), first, first + len(got) - 1, arrivals[-1][0] - arrivals[0][0]))
for name in names:
    snapshot = open("%s/%s/snapshot-%s.jpg" % (tmp, name, protocol), "rb").read()
    owners = [other for other in names if snapshot in expected[other][1]]
    if owners != [name]:
        fail("/%s/snapshot.jpg is a picture of %s" % (name, owners or "no camera"))
print("HTTP/%s: %d streams over %d connection(s), snapshots each of its own camera" % (protocol, len(names), connections))
EOF
}

for protocol in 2 1.1; do
  take_streams "$protocol"
  check_streams "$protocol"
done

if [ "$proxy" = nginx ]; then
  "$python" - "$tmp" ${cameras_of[a]} -- ${cameras_of[b]} <<'EOF' || exit 1
import json, sys
tmp = sys.argv[1]
split = sys.argv.index("--")
own = {"a": sys.argv[2:split], "b": sys.argv[split + 1:]}
for server, names in own.items():
    status = json.load(open("%s/status-%s.json" % (tmp, server)))
    listed = sorted(camera["name"] for camera in status["cameras"])
    if listed != sorted(names):
        sys.exit("FAIL: /status/%s lists %s, not %s" % (server, listed, sorted(names)))
    print("/status/%s: %s" % (server, ", ".join(listed)))
EOF
fi
echo "PASS"
