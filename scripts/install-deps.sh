#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Safe to run again: it installs nothing already there.
set -euo pipefail

packages=(
  cmake g++ clang make
  libgtest-dev googletest libbenchmark-dev
  libjpeg62-turbo-dev libjpeg-turbo-progs
  libclang-rt-14-dev
  valgrind  # memcheck runs of the program (tests/robust)
  lighttpd chromium nodejs imagemagick curl  # the browser and CGI tests (tests/browser)
  firefox-esr python3  # the live browser test and its fake camera (tests/browser)
  pkg-config libevent-dev libcurl4-openssl-dev  # kelvarn-serve (serve/) and its tests
  nginx lighttpd-mod-openssl openssl libnss3-tools  # kelvarn-serve behind TLS proxies (tests/browser/run_proxy_test.sh)
  gnuplot-nox  # the plots of scripts/bench.sh and scripts/bench-serve.sh
  apache2 fcgiwrap  # the CGI behind Apache and nginx (tests/browser)
  haproxy  # kelvarn-serve's multi-server set-up behind HAProxy (tests/browser/run_multi_server_test.sh)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  # The web servers are for the tests, which start their own on 127.0.0.1;
  # RUNLEVEL=1 keeps invoke-rc.d from starting the packages' services (on
  # port 80, where two of them could not both start anyway).
  $SUDO env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y --no-install-recommends "${missing[@]}"
fi
