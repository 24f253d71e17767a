#!/usr/bin/env bash
# kelvarn-serve under load, next to the CGI route, on loopback: builds the
# benchmark's programs (Release, in build-bench), runs every case of the
# table through bench/serve/serve_bench.py and writes docs/SERVE-BENCH.md with the
# table, the machine it ran on and docs/serve-latency.png (gnuplot, when
# installed).
#
#   scripts/bench-serve.sh [--quick] [--render] [--crowd N] [--spin] [--out FILE.md]
#
# --render writes the note and the plot again from the last run's results
# (build-bench/serve-bench/results.jsonl) without measuring.
# Cases: kelvarn-serve with one camera at 640x480 and at 1280x960, 10 fps,
# 1, 10, 100 and 1000 viewers, each again with one of them reading 1 KB/s;
# the CGI behind lighttpd at 1, 10 and 50 viewers. --quick: a 5 s window
# and no 1000-viewer runs (to try the set-up). Takes about 15 minutes.
# Needs lighttpd for the CGI route (Debian: apt-get install lighttpd).
# KELVARN_BENCH_CPU (default 1) is the server's core; the viewers take the
# N after it (--crowd N, default 1: N processes of one event loop each, the
# viewers shared out evenly), the camera the next one. --spin: the viewer
# processes poll without ever sleeping (each then keeps its core busy).
set -euo pipefail
cd "$(dirname "$0")/.."

window=15 counts=(1 10 100 1000) out=docs/SERVE-BENCH.md render=0 crowd=1 spin=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) window=5 counts=(1 10 100) ;;
    --render) render=1 ;;
    --out) out=$2; shift ;;
    --crowd) crowd=$2; shift ;;
    --spin) spin=--spin ;;
    *) echo "usage: $0 [--quick] [--render] [--crowd N] [--spin] [--out FILE.md]" >&2; exit 2 ;;
  esac
  shift
done
[[ "$crowd" =~ ^[1-9][0-9]*$ ]] || { echo "bench-serve.sh: --crowd wants a count of processes" >&2; exit 2; }

build=build-bench
work="$build/serve-bench"
results="$work/results.jsonl"
model=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
machine="Machine: ${model:-unknown CPU}, $(nproc --all) cores, $(uname -sr); $(date -u +%Y-%m-%d)."
if [ "$render" = 1 ]; then
  [ -s "$results" ] || { echo "bench-serve.sh: no results to render in $results" >&2; exit 1; }
  machine=$(cat "$work/machine.txt")
else
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARN_BENCH=ON >/dev/null
cmake --build "$build" -j 8 --target kelvarn kelvarn-serve paced_camera serve_viewers make_serve_stream >/dev/null
lighttpd=$(PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v lighttpd) || {
  echo "bench-serve.sh: no lighttpd (apt-get install lighttpd) for the CGI route" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
for size in 640x480 1280x960; do
  mkdir -p "$work/$size"
  "$build/bench/serve/make_serve_stream" "$work/$size" "$size" 50
done

# The server (for the CGI route lighttpd with every CGI, curl and kelvarn
# it starts), each viewer process and the camera on a core of their own, so
# that the viewers woken by the server's writes do not take its core, and
# no viewer waits for the reading of hundreds of others on one core.
server_cpu=${KELVARN_BENCH_CPU:-1}
viewers_cpus=$(seq -s , $((server_cpu + 1)) $((server_cpu + crowd)))
camera_cpu=$((server_cpu + crowd + 1))
if [ "$crowd" = 1 ]; then crowd_text="viewers on core $viewers_cpus"
else crowd_text="viewers in $crowd processes on cores ${viewers_cpus//,/, }"; fi
[ -n "$spin" ] && crowd_text="$crowd_text (polling without sleeping)"
machine="$machine Server on core $server_cpu, $crowd_text, camera on core $camera_cpu."
# Other work on a shared machine moves every figure (the kernel's TCP above
# all): the load average before and after says how busy it was (the run itself
# adds up to about one).
load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)

run() {  # run ROUTE SIZE VIEWERS SLOW
  echo "== $1 $2, $3 viewers${4:+, $4 slow}" >&2
  python3 bench/serve/serve_bench.py --route "$1" --size "$2" --viewers "$3" --slow "$4" --window "$window" \
    --serve "$build/kelvarn-serve" --kelvarn "$PWD/$build/kelvarn" --lighttpd "$lighttpd" --source-dir . \
    --camera "$build/bench/serve/paced_camera" --viewers-bin "$build/bench/serve/serve_viewers" \
    --stream-dir "$work/$2" --keep "$work/logs/$1-$2-$3-$4" \
    --server-cpu "$server_cpu" --viewers-cpus "$viewers_cpus" --camera-cpu "$camera_cpu" $spin | tee -a "$results" >&2
}

for size in 640x480 1280x960; do
  for n in "${counts[@]}"; do
    run serve "$size" "$n" 0
    [ "$n" -gt 1 ] && run serve "$size" "$n" 1
  done
  for n in 1 10 50; do
    run cgi "$size" "$n" 0
  done
done
machine="$machine Load average (1, 5, 15 min) $load_before before the run, $(cut -d ' ' -f 1-3 /proc/loadavg) after it."
echo "$machine" >"$work/machine.txt"
fi

plot_name=serve-latency.png
points="$work/points.tsv"
python3 bench/serve/serve_table.py "$results" "$out" "$points" "$plot_name" "$machine"
if command -v gnuplot >/dev/null; then
  gnuplot <<GNUPLOT
set terminal pngcairo size 960,640 font "sans,11"
set output "$(dirname "$out")/$plot_name"
set title "camera to viewer, last byte to last byte (10 fps, loopback)"
set xlabel "viewers"
set ylabel "latency, ms"
set logscale xy
set key top left
set grid
set datafile missing "NaN"
set style data linespoints
plot "$points" using 1:2 title "kelvarn-serve 640x480, median" lw 2 pt 7 lc rgb "#1f77b4", \
     "" using 1:3 title "kelvarn-serve 640x480, p99" lw 2 pt 7 dt 2 lc rgb "#1f77b4", \
     "" using 1:5 title "kelvarn-serve 1280x960, median" lw 2 pt 5 lc rgb "#d62728", \
     "" using 1:6 title "kelvarn-serve 1280x960, p99" lw 2 pt 5 dt 2 lc rgb "#d62728", \
     "" using 1:8 title "CGI 640x480, median" lw 2 pt 9 lc rgb "#2ca02c", \
     "" using 1:9 title "CGI 640x480, p99" lw 2 pt 9 dt 2 lc rgb "#2ca02c"
GNUPLOT
  echo "plot: $(dirname "$out")/$plot_name" >&2
else
  echo "no plot: gnuplot is not installed (Debian: apt-get install gnuplot-nox); points in $points" >&2
fi
echo "written: $out" >&2
