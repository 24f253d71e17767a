# Shared by the CGI and live browser tests: the fake camera and lighttpd set
# up as examples/README.md says. Sourced; the caller sets tmp, source_dir,
# lighttpd, python and curl, and stops what it started with stop_web.

camera_pids='' lighttpd_pid=''

find_tool() {  # find_tool SETTING NAME... : the setting's value, else the first NAME found
  local setting=$1 name
  shift
  if [ -n "${!setting:-}" ]; then command -v "${!setting}"; return; fi
  for name in "$@"; do
    PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin" command -v "$name" && return 0
  done
  return 1
}

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The shipped CGI where the set-up expects it.
install_cgi() {
  mkdir -p "$tmp/www/cgi-bin"
  cp "$source_dir/examples/kelvarn-camera.cgi" "$tmp/www/cgi-bin/kelvarn-camera.cgi"
  chmod 755 "$tmp/www/cgi-bin/kelvarn-camera.cgi"
}

start_camera() {  # start_camera NAME ARGS... : a fake camera; sets camera_port
  rm -f "$tmp/$1.port"
  "$python" "$source_dir/tests/browser/fake_camera.py" --port-file "$tmp/$1.port" --log "$tmp/$1.log" "${@:2}" &
  camera_pids="$camera_pids $!"
  local _
  for _ in $(seq 100); do [ -s "$tmp/$1.port" ] && break; sleep 0.05; done
  [ -s "$tmp/$1.port" ] || die "the fake camera $1 did not start"
  camera_port=$(cat "$tmp/$1.port")
}

stop_lighttpd() {
  if [ -n "$lighttpd_pid" ]; then
    # lighttpd leads its own session; the group takes the CGIs along.
    kill -TERM -- "-$lighttpd_pid" 2>/dev/null || true
    wait "$lighttpd_pid" 2>/dev/null || true
    lighttpd_pid=''
  fi
}

# start_lighttpd CAMERA_ADDRESS SETENV : the documented set-up (the shipped
# fragment after the variable it needs), with SETENV, a lighttpd list such
# as "KELVARN" => "/path", for the script's other settings. Sets port.
start_lighttpd() {
  stop_lighttpd
  local _attempt _
  for _attempt in 1 2 3 4 5; do
    port=$(free_port)
    cat >"$tmp/lighttpd.conf" <<CONF
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$tmp/lighttpd-error.log"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html")
setenv.add-environment = ($2)
var.kelvarn_camera = "$1"
include "$source_dir/examples/lighttpd.conf"
CONF
    "$lighttpd" -tt -f "$tmp/lighttpd.conf" >/dev/null || die "lighttpd rejects the documented configuration"
    setsid "$lighttpd" -D -f "$tmp/lighttpd.conf" </dev/null >>"$tmp/lighttpd.out" 2>&1 &
    lighttpd_pid=$!
    # A port free when asked may be taken before lighttpd binds it.
    for _ in $(seq 100); do
      "$curl" -s -o /dev/null "http://127.0.0.1:$port/" && return 0
      kill -0 "$lighttpd_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_lighttpd
  done
  die "lighttpd did not come up: $(cat "$tmp/lighttpd.out")"
}

stop_web() {
  local pid
  stop_lighttpd
  for pid in $camera_pids; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  camera_pids=''
}

# On a failure, the last lines of the logs named.
show_logs() {  # show_logs NAME...
  local log
  for log in "$@"; do
    if [ -s "$tmp/$log" ]; then echo "--- last lines of $log:"; tail -n 15 "$tmp/$log"; fi
  done
}
