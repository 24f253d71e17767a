# Shared by the browser tests: the fake camera, and lighttpd set up as
# examples/README.md says, from Debian's stock lighttpd.conf and the shipped
# examples/50-kelvarn.conf. Sourced; the caller sets tmp, source_dir,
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

# The shipped CGI where the set-up expects it: Debian's /usr/lib/cgi-bin,
# here $tmp/cgi-bin.
install_cgi() {
  mkdir -p "$tmp/www" "$tmp/cgi-bin"
  cp "$source_dir/examples/kelvarn-camera.cgi" "$tmp/cgi-bin/kelvarn-camera.cgi"
  chmod 755 "$tmp/cgi-bin/kelvarn-camera.cgi"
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

# The package's own configuration file, as it installs it.
stock_lighttpd_conf=${KELVARN_LIGHTTPD_CONF:-/etc/lighttpd/lighttpd.conf}

# stock_config PORT : Debian's lighttpd.conf, changed only where a test
# must differ from a real server: its own port on 127.0.0.1 (and no IPv6
# listener), files under $tmp (document root, logs, pid, uploads, the
# conf-enabled directory), a breakagelog for the CGI's standard error, and
# no switch to www-data, who could not read the test's files.
stock_config() {
  sed -e "s|^server.document-root .*|server.document-root = \"$tmp/www\"|" \
      -e "s|^server.errorlog .*|server.errorlog = \"$tmp/lighttpd-error.log\"|" \
      -e "s|^server.pid-file .*|server.pid-file = \"$tmp/lighttpd.pid\"|" \
      -e "s|^server.upload-dirs .*|server.upload-dirs = ( \"$tmp\" )|" \
      -e "s|^server.port .*|server.port = $1\nserver.bind = \"127.0.0.1\"\nserver.breakagelog = \"$tmp/breakage.log\"|" \
      -e '/^server.username/d' -e '/^server.groupname/d' -e '/use-ipv6.pl/d' \
      -e "s|/etc/lighttpd/conf-enabled/|$tmp/conf-enabled/|" \
      "$stock_lighttpd_conf"
}

# enable_snippets CAMERA_ADDRESS SETENV [MODULE...] : conf-enabled as
# lighty-enable-mod kelvarn leaves it: the shipped snippet with the camera's
# address filled in and the script's place ($tmp/cgi-bin for
# /usr/lib/cgi-bin); with it, the script's other settings (SETENV, a
# lighttpd list such as "KELVARN" => "/path") and the package's other
# conf-available files named (10-cgi, say).
enable_snippets() {
  local module
  rm -rf "$tmp/conf-enabled"
  mkdir -p "$tmp/conf-enabled"
  sed -e "s|^var.kelvarn_camera = .*|var.kelvarn_camera = \"$1\"|" -e "s|/usr/lib/cgi-bin/|$tmp/cgi-bin/|" \
    "$source_dir/examples/50-kelvarn.conf" >"$tmp/conf-enabled/50-kelvarn.conf"
  echo "setenv.add-environment = ($2)" >"$tmp/conf-enabled/40-kelvarn-test.conf"
  for module in "${@:3}"; do
    case $module in
      # A server whose own list loads mod_staticfile before mod_cgi.
      staticfile-first) echo 'server.modules += ("mod_staticfile")' >"$tmp/conf-enabled/05-staticfile-first.conf" ;;
      *) cp "/etc/lighttpd/conf-available/$module.conf" "$tmp/conf-enabled/" ;;
    esac
  done
}

# start_lighttpd CAMERA_ADDRESS SETENV [MODULE...] : the stock server with
# the snippets above. Sets port.
start_lighttpd() {
  stop_lighttpd
  [ -r "$stock_lighttpd_conf" ] || skip "no $stock_lighttpd_conf (install Debian's lighttpd)"
  enable_snippets "$@"
  local _attempt _
  for _attempt in 1 2 3 4 5; do
    port=$(free_port)
    stock_config "$port" >"$tmp/lighttpd.conf"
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
