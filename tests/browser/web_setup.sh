# Shared by the browser tests: the fake camera, and lighttpd set up as
# examples/README.md says, from Debian's stock lighttpd.conf and the shipped
# examples/50-kelvarn.conf. Sourced; the caller sets tmp, source_dir,
# lighttpd, python and curl, and stops what it started with stop_web.

camera_pids='' lighttpd_pid='' apache_pid='' nginx_pid='' fcgiwrap_pid=''

find_tool() {  # find_tool SETTING NAME... : the setting's value, else the first NAME found
  local setting=$1 name
  shift
  if [ -n "${!setting:-}" ]; then command -v "${!setting}"; return; fi
  for name in "$@"; do
    PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin" command -v "$name" && return 0
  done
  return 1
}

# firefox_prefs DIR [PREF...] : a profile's user.js that keeps a headless
# Firefox from its first-run pages, updates and probes of the network, with
# the caller's own user_pref lines after.
firefox_prefs() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cat >"$dir/user.js" <<'EOF'
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
EOF
  [ $# -eq 0 ] || printf '%s\n' "$@" >>"$dir/user.js"
}

# still_running PID : the process is there a moment later. A port free when
# asked may be taken by another test's server before ours binds it; ours
# then ends at once, and an answer on the port counts only while it runs.
still_running() {
  sleep 0.3
  kill -0 "$1" 2>/dev/null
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
      "$curl" -s -o /dev/null "http://127.0.0.1:$port/" && still_running "$lighttpd_pid" && return 0
      kill -0 "$lighttpd_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_lighttpd
  done
  die "lighttpd did not come up: $(cat "$tmp/lighttpd.out")"
}

# ---------------------------------------------------------------- Apache, nginx

stop_group() {  # stop_group PID : a server that leads its own session, CGIs and all
  [ -n "$1" ] || return 0
  kill -TERM -- "-$1" 2>/dev/null || true
  local _
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

stop_servers() {
  stop_lighttpd
  stop_group "$apache_pid"
  stop_group "$nginx_pid"
  stop_group "$fcgiwrap_pid"
  apache_pid='' nginx_pid='' fcgiwrap_pid=''
}

wait_for_port() {  # wait_for_port PID : the server answers on $port, or it ended
  local _
  for _ in $(seq 100); do
    "$curl" -s -o /dev/null "http://127.0.0.1:$port/" && still_running "$1" && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# start_apache CAMERA_ADDRESS NAME=VALUE... : Debian's /etc/apache2 as the
# package installs it, copied, with mod_cgid enabled (a2enmod cgid) and the
# shipped kelvarn-apache.conf as conf-available/kelvarn.conf (a2enconf
# kelvarn). Changed for a test: the camera filled in, Listen on 127.0.0.1,
# /usr/lib/cgi-bin and /var/www/html under $tmp, the run, lock and log
# directories of envvars under $tmp, and the settings in a conf of their
# own. Sets port; the CGI's log is $tmp/apache-logs/error.log.
start_apache() {
  stop_servers
  apache=$(find_tool KELVARN_APACHE apache2) || skip "no apache2 found (install apache2)"
  [ -d /etc/apache2/mods-available ] || skip "no /etc/apache2 (install apache2)"
  local conf=$tmp/apache2 setting _attempt
  rm -rf "$conf" "$tmp/apache-run" "$tmp/apache-lock" "$tmp/apache-logs"
  # Copied with every link followed: nothing written below may reach /etc.
  cp -rL /etc/apache2 "$conf"
  # cgid.conf puts its socket in ${APACHE_RUN_DIR}/socks, which apache2ctl makes.
  mkdir -p "$tmp/apache-run/socks" "$tmp/apache-lock" "$tmp/apache-logs"
  cp "$conf/mods-available/cgid.load" "$conf/mods-available/cgid.conf" "$conf/mods-enabled/"
  sed -e "s|^\( *SetEnv KELVARN_CAMERA\) .*|\1 $1|" "$source_dir/examples/kelvarn-apache.conf" >"$conf/conf-available/kelvarn.conf"
  cp "$conf/conf-available/kelvarn.conf" "$conf/conf-enabled/kelvarn.conf"
  {
    echo '<Location "/cgi-bin/kelvarn-camera.cgi">'
    for setting in "${@:2}"; do echo "    SetEnv ${setting%%=*} \"${setting#*=}\""; done
    echo '</Location>'
    # The test's pages stand in for /var/www, which the stock file grants.
    echo "<Directory \"$tmp/www\">"
    echo '    Require all granted'
    echo '</Directory>'
  } >"$conf/conf-enabled/kelvarn-test.conf"
  sed -i "s|/usr/lib/cgi-bin|$tmp/cgi-bin|g" "$conf/conf-enabled/serve-cgi-bin.conf"
  # The server's children run as www-data, who must reach the test's files.
  chmod 755 "$tmp"
  for _attempt in 1 2 3 4 5; do
    port=$(free_port)
    echo "Listen 127.0.0.1:$port" >"$conf/ports.conf"
    sed -e "s|/var/www/html|$tmp/www|g" -e "s|<VirtualHost \*:80>|<VirtualHost *:$port>|" \
      /etc/apache2/sites-available/000-default.conf >"$conf/sites-enabled/000-default.conf"
    APACHE_RUN_USER=www-data APACHE_RUN_GROUP=www-data APACHE_PID_FILE=$tmp/apache-run/apache2.pid \
      APACHE_RUN_DIR=$tmp/apache-run APACHE_LOCK_DIR=$tmp/apache-lock APACHE_LOG_DIR=$tmp/apache-logs \
      setsid "$apache" -d "$conf" -f "$conf/apache2.conf" -DFOREGROUND </dev/null >>"$tmp/apache.out" 2>&1 &
    apache_pid=$!
    wait_for_port "$apache_pid" && return 0
    stop_group "$apache_pid"
    apache_pid=''
  done
  die "apache2 did not come up: $(tail -n 5 "$tmp/apache.out" "$tmp/apache-logs/error.log" 2>/dev/null)"
}

# start_nginx CAMERA_ADDRESS NAME=VALUE... : Debian's /etc/nginx as the
# package installs it, copied, the shipped kelvarn-nginx.conf as
# snippets/kelvarn.conf included in the default site's server block, and
# fcgiwrap as Debian's fcgiwrap.service starts it (-f, one process) on a
# socket of its own. Changed for a test: the camera filled in, listening on
# 127.0.0.1 only, /usr/lib/cgi-bin, /var/www/html, the pid file and the
# logs under $tmp, the settings as fastcgi_param lines. Sets port; the
# CGI's log is $tmp/nginx-error.log.
start_nginx() {
  stop_servers
  nginx=$(find_tool KELVARN_NGINX nginx) || skip "no nginx found (install nginx)"
  fcgiwrap=$(find_tool KELVARN_FCGIWRAP fcgiwrap) || skip "no fcgiwrap found (install fcgiwrap)"
  [ -f /etc/nginx/nginx.conf ] || skip "no /etc/nginx (install nginx)"
  local conf=$tmp/nginx setting settings='' _attempt _
  rm -rf "$conf" "$tmp/fcgiwrap.socket"
  # Copied with every link followed: nothing written below may reach /etc.
  cp -rL /etc/nginx "$conf"
  for setting in "${@:2}"; do settings="$settings    fastcgi_param ${setting%%=*} \"${setting#*=}\";\n"; done
  sed -e "s|^\( *fastcgi_param KELVARN_CAMERA\) .*|\1 \"$1\";\n$settings|" -e "s|/usr/lib/cgi-bin/|$tmp/cgi-bin/|" \
    -e "s|unix:/run/fcgiwrap.socket|unix:$tmp/fcgiwrap.socket|" \
    "$source_dir/examples/kelvarn-nginx.conf" >"$conf/snippets/kelvarn.conf"
  sed -i -e "s|/etc/nginx/|$conf/|g" -e "s|^pid .*|pid $tmp/nginx.pid;|" \
    -e "s|^error_log .*|error_log $tmp/nginx-error.log;|" -e "s|access_log .*|access_log $tmp/nginx-access.log;|" \
    "$conf/nginx.conf"
  setsid "$fcgiwrap" -f -s "unix:$tmp/fcgiwrap.socket" </dev/null >>"$tmp/fcgiwrap.out" 2>&1 &
  fcgiwrap_pid=$!
  for _ in $(seq 100); do [ -S "$tmp/fcgiwrap.socket" ] && break; sleep 0.05; done
  [ -S "$tmp/fcgiwrap.socket" ] || die "fcgiwrap did not come up"
  # As fcgiwrap.socket gives it to www-data, nginx's workers.
  chmod 666 "$tmp/fcgiwrap.socket"
  chmod 755 "$tmp"
  for _attempt in 1 2 3 4 5; do
    port=$(free_port)
    sed -e "s|^\(\s*\)listen 80 default_server;|\1listen 127.0.0.1:$port default_server;|" \
        -e '/listen \[::\]:80/d' -e "s|/var/www/html|$tmp/www|" \
        -e "s|^\(\s*\)server_name _;|\1server_name _;\n\1include snippets/kelvarn.conf;|" \
        /etc/nginx/sites-available/default >"$conf/sites-enabled/default"
    "$nginx" -t -q -c "$conf/nginx.conf" -e "$tmp/nginx-error.log" || die "nginx rejects the documented configuration"
    setsid "$nginx" -c "$conf/nginx.conf" -e "$tmp/nginx-error.log" -g 'daemon off;' </dev/null >>"$tmp/nginx.out" 2>&1 &
    nginx_pid=$!
    wait_for_port "$nginx_pid" && return 0
    stop_group "$nginx_pid"
    nginx_pid=''
  done
  die "nginx did not come up: $(tail -n 5 "$tmp/nginx.out" "$tmp/nginx-error.log" 2>/dev/null)"
}

# start_web SERVER CAMERA_ADDRESS NAME=VALUE... : lighttpd, apache or nginx,
# set up as examples/README.md says, with the script's settings.
start_web() {
  local server=$1 camera=$2 setting list=''
  shift 2
  case $server in
    lighttpd)
      for setting in "$@"; do list="$list${list:+, }\"${setting%%=*}\" => \"${setting#*=}\""; done
      start_lighttpd "$camera" "$list" ;;
    apache) start_apache "$camera" "$@" ;;
    nginx) start_nginx "$camera" "$@" ;;
    *) die "no such server: $server" ;;
  esac
}

# Where the script's standard error lands with each server.
cgi_log_of() {
  case $1 in
    lighttpd) echo "$tmp/breakage.log" ;;
    apache) echo "$tmp/apache-logs/error.log" ;;
    nginx) echo "$tmp/nginx-error.log" ;;
  esac
}

stop_web() {
  local pid
  stop_servers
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

# ---------------------------------------------------------------- kelvarn-serve behind a proxy

# make_certificates DIR : a CA of the run (DIR/ca.pem) and a certificate
# for 127.0.0.1 signed by it (DIR/cert.pem, DIR/key.pem): browsers refuse a
# self-signed CA certificate as a server's own.
make_certificates() {
  local tls=$1
  mkdir -p "$tls"
  chmod 700 "$tls"
  "$openssl" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kelvarn test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$tls/ca-key.pem" -out "$tls/ca.pem" 2>/dev/null || die "openssl could not make the CA"
  "$openssl" req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/key.pem" -out "$tls/cert.csr" 2>/dev/null ||
    die "openssl could not make the key"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$tls/ext.cnf"
  "$openssl" x509 -req -in "$tls/cert.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca-key.pem" -CAcreateserial -days 2 \
    -extfile "$tls/ext.cnf" -out "$tls/cert.pem" 2>/dev/null || die "openssl could not sign the certificate"
}

# replace FILE FROM TO : every FROM in FILE becomes TO. FROM must be there:
# a documented configuration that no longer has what a test replaces has
# parted ways with the test.
replace() {
  grep -qF -- "$2" "$1" || die "$(basename "$1") no longer has: $2"
  FROM=$2 TO=$3 "$python" -c 'import os, sys; p = sys.argv[1]; s = open(p).read(); open(p, "w").write(s.replace(os.environ["FROM"], os.environ["TO"]))' "$1"
}

# doc_block FILE LANGUAGE : the one fenced block of that language in a
# Markdown file (```LANGUAGE ... ```), as the reader would copy it.
doc_block() {
  "$python" - "$1" "$2" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
blocks = re.findall(r"^```" + re.escape(sys.argv[2]) + r"\n(.*?)^```$", text, re.S | re.M)
if len(blocks) != 1:
    sys.exit("%s has %d ```%s blocks, not one" % (sys.argv[1], len(blocks), sys.argv[2]))
sys.stdout.write(blocks[0])
PY
}

stop_pid() {  # stop_pid PID [group]
  [ -n "$1" ] || return 0
  if [ "${2:-}" = group ]; then kill -KILL -- "-$1" 2>/dev/null; else kill "$1" 2>/dev/null; fi
  wait "$1" 2>/dev/null || true
}

# start_serve CAMERAS_FILE LOG : kelvarn-serve ($serve) with the cameras of
# the file on a free port of 127.0.0.1, up once it answers /status; then
# until each camera of the file has a picture. Sets serve_pid and
# serve_port; serve_pids collects every server started, for the clean-up.
serve_pids=''
start_serve() {
  local cameras=$1 log=$2 _attempt _ name
  serve_pid=''
  for _attempt in 1 2 3 4 5; do
    serve_port=$(free_port)
    "$serve" --cameras "$cameras" --listen "127.0.0.1:$serve_port" >>"$log" 2>&1 &
    serve_pid=$!
    serve_pids="$serve_pids $serve_pid"
    for _ in $(seq 100); do
      # Another test's server may have taken the port first: the answer
      # counts only while ours is still running.
      "$curl" -s -o /dev/null "http://127.0.0.1:$serve_port/status" && still_running "$serve_pid" && break 2
      kill -0 "$serve_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_pid "$serve_pid"
    serve_pid=''
  done
  [ -n "$serve_pid" ] || die "kelvarn-serve did not come up"
  for name in $(awk '$1 !~ /^#/ { print $1 }' "$cameras"); do
    for _ in $(seq 200); do
      [ "$("$curl" -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$serve_port/$name/snapshot.jpg")" = 200 ] && break
      sleep 0.05
    done
    [ "$("$curl" -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$serve_port/$name/snapshot.jpg")" = 200 ] ||
      die "kelvarn-serve has no picture of $name after 10 s"
  done
}

stop_serves() {
  local pid
  for pid in $serve_pids; do stop_pid "$pid"; done
  serve_pids=''
}

# nginx_main_conf DIR SITE : an nginx.conf in DIR for a test's nginx, in
# the foreground, its pid and temporary files in DIR and its logs in
# $tmp/proxy-error.log and $tmp/proxy-access.log, that includes the site's
# file SITE in its http block.
nginx_main_conf() {
  local dir=$1 site=$2
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $tmp/proxy-error.log info;
events { worker_connections 1024; }
http {
    types { text/html html; }
    default_type application/octet-stream;
    log_format kelvarn '\$request_method \$uri \$server_protocol \$status';
    access_log $tmp/proxy-access.log kelvarn;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    include $site;
}
CONF
}
