#!/usr/bin/env python3
"""One run of the serve benchmark; scripts/bench-serve.sh runs the series.

A paced fake camera (paced_camera) sends a looped stream at 10 fps on
127.0.0.1; in front of it either kelvarn-serve (--route serve) or the CGI
example behind lighttpd (--route cgi, one camera connection and one curl and
kelvarn per viewer); serve_viewers opens the viewers, on one event loop per
process, in one process or spread over several (--viewers-cpus, one core
each), so that the viewers' own reading does not queue behind itself. The
camera logs when it sent each frame's last byte, the viewers when each part's
last byte arrived, both on CLOCK_MONOTONIC, the clock time.monotonic_ns()
reads here too. Over a window after the viewers have connected and settled,
the server's CPU time (utime + stime of all its processes, /proc/PID/stat)
and at its end its memory (PSS and private pages, /proc/PID/smaps_rollup)
are read.

Prints one JSON object with the figures (see report()).
"""

import argparse
import bisect
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def pin(process, cpu):
    """Holds a process (and what it starts from then on) on one core."""
    if cpu is not None:
        os.sched_setaffinity(process.pid, {cpu})


def wait_for(what, check, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    sys.exit("serve_bench: %s did not happen within %d s" % (what, seconds))


def http_ok(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            return r.status == 200
    except Exception:
        return False


# ---------------------------------------------------------------- /proc

def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[3]), int(rest[11]) + int(rest[12])  # session, utime + stime in ticks


def proc_memory_kb(pid):
    """PSS, and the private part of it (pages no other process shares)."""
    pss = private = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
            elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                private += int(line.split()[1])
    return pss, private


def server_pids(pid, whole_session):
    """The server's processes: the one, or all of its session (lighttpd and its CGIs)."""
    if not whole_session:
        return [pid]
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if proc_stat(int(entry))[0] == pid:
                    pids.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return pids


def sample(pid, whole_session):
    ticks = pss = private = 0
    pids = server_pids(pid, whole_session)
    for p in pids:
        try:
            ticks += proc_stat(p)[1]
            memory = proc_memory_kb(p)
            pss += memory[0]
            private += memory[1]
        except (OSError, IndexError, ValueError):
            pass
    return {"ns": time.monotonic_ns(), "ticks": ticks, "pss_kb": pss, "private_kb": private, "processes": len(pids)}


# ---------------------------------------------------------------- logs

def read_parts(path):
    index = {}
    for line in open(path):
        i, h, _size = line.split()
        index[int(h, 16)] = int(i)
    return index


def read_camera_log(path):
    """Per connection: its request time and, per loop frame k, the sorted (sent ns, seq) pairs."""
    connections = {}
    for line in open(path):
        w = line.split()
        if w[0] == "request":
            connections[int(w[1])] = {"request": int(w[2]), "gone": None, "sent": {}, "seqs": []}
        elif w[0] == "gone" and int(w[1]) in connections:
            connections[int(w[1])]["gone"] = int(w[2])
        elif w[0] == "sent":
            c = connections[int(w[1])]
            c["seqs"].append((int(w[3]), int(w[2])))
    return connections


def index_sent(connections, loop):
    for c in connections.values():
        by_k = {}
        for ns, seq in c["seqs"]:
            by_k.setdefault(seq % loop, []).append((ns, seq))
        c["sent"] = {k: sorted(v) for k, v in by_k.items()}
        c["set"] = set(c["seqs"])


def read_viewer_logs(paths):
    """The logs of all the viewer processes, read as one (their viewers' numbers do not overlap)."""
    viewers, probes = {}, []
    for line in (line for path in paths for line in open(path)):
        w = line.split()
        if w[0] == "open":
            viewers[int(w[1])] = {"open": int(w[2]), "parts": [], "end": None}
        elif w[0] == "part":
            viewers[int(w[1])]["parts"].append((int(w[2]), int(w[3], 16), int(w[4])))
        elif w[0] == "end":
            viewers[int(w[1])]["end"] = (int(w[2]), " ".join(w[3:]))
        elif w[0] == "probe":
            probes.append((int(w[1]), int(w[2]), int(w[3])))
    return viewers, probes


# The camera's time is taken just before the send() of a frame's last
# byte; a little leeway all the same, so that a part is never matched to
# the frame's sending one loop earlier.
SLACK_NS = 1000000


def sent_before(connection, k, arrived):
    """The latest sending of loop frame k on the connection at or before `arrived`: (ns, seq)."""
    times = connection["sent"].get(k, [])
    i = bisect.bisect_right(times, (arrived + SLACK_NS, float("inf"))) - 1
    return times[i] if i >= 0 else None


def match(viewer, connections, index, loop, own_connection):
    """(arrival ns, sent ns, seq) for each part of the viewer that names a camera frame, the
    count of parts that name none, and the camera connections the viewer's frames came from."""
    parts = viewer["parts"]
    if not parts:
        return [], 0, []
    candidates = list(connections.values())
    if own_connection:
        # The CGI route: the viewer's camera connection was asked for after
        # the viewer connected and had sent frame 0 by the time the first
        # part arrived. Of those (viewers that connect close together have
        # several), the one that explains the viewer's first parts with the
        # least delay.
        first = parts[0][0]
        started = [c for c in candidates if c["seqs"] and viewer["open"] <= c["request"] and c["seqs"][0][0] <= first]

        def delay(c):
            total = 0
            for arrived, h, _size in parts[:20]:
                s = sent_before(c, index.get(h, -1), arrived)
                total += arrived - s[0] if s else 10 ** 12
            return total
        candidates = [min(started, key=delay)] if started else []
    matched, foreign = [], 0
    for arrived, h, _size in parts:
        k = index.get(h)
        if k is None:
            foreign += 1
            continue
        best = None
        for c in candidates:
            s = sent_before(c, k, arrived)
            if s and (best is None or s[0] > best[0]):
                best = s
        if best is None:
            foreign += 1
        else:
            matched.append((arrived, best[0], best[1]))
    return matched, foreign, candidates


def percentile(values, q):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def report(args, connections, viewers, probes, index, first, last, baseline):
    loop = len(index)
    index_sent(connections, loop)
    start, end = first["ns"], last["ns"]
    window_s = (end - start) / 1e9
    latencies, received, missed, foreign_total, ended_early = [], [], [], 0, 0
    slow = []
    probe_ids = {p[0] for p in probes}
    for vid, v in sorted(viewers.items()):
        if vid in probe_ids:
            continue
        matched, foreign, sources = match(v, connections, index, loop, args.route == "cgi")
        foreign_total += foreign
        if vid <= args.slow:
            slow.append({"parts": len(v["parts"]), "end": v["end"][1] if v["end"] else None})
            continue
        if v["end"] and v["end"][1] != "stopped":
            ended_early += 1
        # The first part is the picture of the moment (or frame 0 of the
        # viewer's own camera connection): its time is the time to the
        # first picture, not a latency.
        in_window = [m for m in matched[1:] if start <= m[0] <= end]
        latencies.extend((a - s) / 1e6 for a, s, _seq in in_window)
        # Every frame the camera sent in the window on this viewer's
        # connection should have reached the viewer.
        conn_seqs = {(id(c), seq) for c in sources for ns, seq in c["seqs"] if start <= ns <= end}
        got = {(id(c), seq) for c in sources for _a, s, seq in matched if (s, seq) in c["set"]}
        received.append(len(got & conn_seqs))
        missed.append(len(conn_seqs - got))
    camera_frames = max((sum(1 for ns, _ in c["seqs"] if start <= ns <= end) for c in connections.values()), default=0)
    first_picture = [(f - r) / 1e6 for _id, r, f in probes]
    cpu_cores = (last["ticks"] - first["ticks"]) / CLOCK_TICKS / window_s
    fast = args.viewers - args.slow
    return {
        "route": args.route, "size": args.size, "viewers": args.viewers, "slow": args.slow,
        "window_s": round(window_s, 2),
        # Open at the window's start and end: the viewers' (the probes come and go).
        "camera_connections": max(sum(1 for c in connections.values()
                                      if c["request"] <= t and (c["gone"] is None or c["gone"] >= t))
                                  for t in (start, end)),
        "camera_connections_all": len(connections),
        "camera_frames_in_window": camera_frames,
        "server_processes": last["processes"],
        "cpu_cores": round(cpu_cores, 4),
        "cpu_per_viewer_pct": round(100 * cpu_cores / args.viewers, 4),
        # The viewers' own processes, all together: any one of them near one
        # core would be what is measured.
        "viewer_processes": len(crowd_shares(args.viewers, len(args.viewers_cpus or [None]))),
        "viewers_spin": args.spin,
        "client_cpu_cores": round((last["client_ticks"] - first["client_ticks"]) / CLOCK_TICKS / window_s, 4),
        "pss_mb": round(last["pss_kb"] / 1024, 1),
        "pss_idle_mb": round(baseline["pss_kb"] / 1024, 1),
        "pss_per_viewer_kb": round((last["pss_kb"] - baseline["pss_kb"]) / args.viewers, 1),
        # The shared pages' share moves as other processes come and go; the
        # private pages are the server's own.
        "private_per_viewer_kb": round((last["private_kb"] - baseline["private_kb"]) / args.viewers, 1),
        "latency_samples": len(latencies),
        "latency_median_ms": percentile(latencies, 0.5),
        "latency_p99_ms": percentile(latencies, 0.99),
        "latency_max_ms": max(latencies) if latencies else None,
        "frames_per_viewer_min": min(received) if received else None,
        "frames_per_viewer_median": statistics.median(received) if received else None,
        "frames_missed_total": sum(missed),
        "viewers_missing_frames": sum(1 for m in missed if m > 0),
        "viewers_measured": fast,
        "viewers_ended_early": ended_early,
        "foreign_parts": foreign_total,
        "slow_viewers": slow,
        "first_picture_samples": len(first_picture),
        "first_picture_median_ms": percentile(first_picture, 0.5),
        "first_picture_p99_ms": percentile(first_picture, 0.99),
        "first_picture_max_ms": max(first_picture) if first_picture else None,
    }


# ---------------------------------------------------------------- the run

def start_server(args, tmp, camera_port):
    """Starts the route's server; returns (process, stream URL path, port, whole session?)."""
    port = free_port()
    camera_url = "http://127.0.0.1:%d/control/faststream.jpg?stream=Zovik" % camera_port
    if args.route == "serve":
        log = open(os.path.join(tmp, "serve.log"), "w")
        server = subprocess.Popen(
            [args.serve, "--camera", "cam=" + camera_url, "--listen", "127.0.0.1:%d" % port,
             "--max-viewers", str(args.viewers + args.probes + 16)],
            stdout=log, stderr=subprocess.STDOUT, preexec_fn=raise_file_limit)
        wait_for("kelvarn-serve's first picture", lambda: http_ok("http://127.0.0.1:%d/cam/snapshot.jpg" % port))
        return server, "/cam/stream", port, False
    www = os.path.join(tmp, "www")
    os.makedirs(os.path.join(www, "cgi-bin"))
    cgi = os.path.join(www, "cgi-bin", "kelvarn-camera.cgi")
    shutil.copy(os.path.join(args.source_dir, "examples", "kelvarn-camera.cgi"), cgi)
    os.chmod(cgi, 0o755)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("ok\n")
    # The shipped conf-available snippet, with the camera and the script's
    # place filled in as an installation would have them.
    with open(os.path.join(args.source_dir, "examples", "50-kelvarn.conf")) as f:
        snippet = f.read()
    snippet = re.sub(r'(?m)^var\.kelvarn_camera = .*$', 'var.kelvarn_camera = "127.0.0.1:%d"' % camera_port, snippet)
    snippet = snippet.replace("/usr/lib/cgi-bin/kelvarn-camera.cgi", cgi)
    with open(os.path.join(tmp, "50-kelvarn.conf"), "w") as f:
        f.write(snippet)
    conf = os.path.join(tmp, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                'server.errorlog = "%s/lighttpd-error.log"\nindex-file.names = ("index.html")\n'
                'setenv.add-environment = ("KELVARN" => "%s")\n'
                'include "%s/50-kelvarn.conf"\n'
                % (www, port, tmp, args.kelvarn, tmp))
    log = open(os.path.join(tmp, "lighttpd.out"), "w")
    server = subprocess.Popen([args.lighttpd, "-D", "-f", conf], stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=raise_file_limit)
    wait_for("lighttpd", lambda: http_ok("http://127.0.0.1:%d/" % port))
    return server, "/cgi-bin/kelvarn-camera.cgi", port, True


def crowd_shares(viewers, crowds):
    """How many viewers each viewer process opens: as even as can be, none left without one."""
    crowds = max(1, min(crowds, viewers))
    return [viewers // crowds + (1 if n < viewers % crowds else 0) for n in range(crowds)]


def start_crowds(args, tmp, port, path, total):
    """The viewer processes, one per core of --viewers-cpus. The first takes
    the slow viewers and the probes; their viewers are numbered apart."""
    cpus = args.viewers_cpus or [None]
    shares = crowd_shares(args.viewers, len(cpus))
    crowds, first_id = [], 0
    for n, share in enumerate(shares):
        probes = args.probes if n == 0 else 0
        crowd = subprocess.Popen([args.viewers_bin, "--port", str(port), "--path", path,
                                  "--viewers", str(share), "--slow", str(args.slow if n == 0 else 0),
                                  "--ramp", str(args.ramp), "--seconds", str(total),
                                  "--probes", str(probes),
                                  "--probe-after", str(args.ramp + args.settle + 1),
                                  "--probe-interval", str(max(0.05, (args.window - 2) / max(1, args.probes))),
                                  "--first-id", str(first_id), "--spin", "1" if args.spin else "0",
                                  "--log", os.path.join(tmp, "viewers-%d.log" % n)])
        pin(crowd, cpus[n])
        crowds.append(crowd)
        first_id += share + probes
    return crowds


def stop(process, group=False):
    if process.poll() is None:
        try:
            if group:
                os.killpg(process.pid, signal.SIGTERM)
            else:
                process.terminate()
            process.wait(timeout=10)
        except (subprocess.TimeoutExpired, ProcessLookupError):
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--route", choices=["serve", "cgi"], required=True)
    parser.add_argument("--serve", help="kelvarn-serve")
    parser.add_argument("--kelvarn")
    parser.add_argument("--lighttpd")
    parser.add_argument("--source-dir", default=".")
    parser.add_argument("--camera", required=True, help="paced_camera")
    parser.add_argument("--viewers-bin", required=True, help="serve_viewers")
    parser.add_argument("--stream-dir", required=True, help="make_serve_stream's output")
    parser.add_argument("--size", default="")
    parser.add_argument("--viewers", type=int, required=True)
    parser.add_argument("--slow", type=int, default=0)
    parser.add_argument("--ramp", type=float, default=2)
    parser.add_argument("--settle", type=float, default=2)
    parser.add_argument("--window", type=float, default=15)
    parser.add_argument("--probes", type=int, default=20)
    parser.add_argument("--keep", help="copy the logs to this directory")
    parser.add_argument("--server-cpu", type=int, help="hold the server (lighttpd: and its CGIs) on this core")
    parser.add_argument("--spin", action="store_true",
                        help="the viewer processes poll without sleeping (no wake-ups for the server to pay)")
    parser.add_argument("--viewers-cpus", type=lambda text: [int(c) for c in text.split(",")],
                        help="one viewer process on each of these cores (comma-separated)")
    parser.add_argument("--camera-cpu", type=int, help="hold the camera on this core")
    args = parser.parse_args()
    args.source_dir = os.path.abspath(args.source_dir)

    tmp = tempfile.mkdtemp(prefix="kelvarn-serve-bench.")
    processes = []
    try:
        port_file = os.path.join(tmp, "camera.port")
        camera = subprocess.Popen([args.camera, "--frames-dir", args.stream_dir, "--fps", "10",
                                   "--port-file", port_file, "--log", os.path.join(tmp, "camera.log")])
        pin(camera, args.camera_cpu)
        processes.append((camera, False))
        wait_for("the camera", lambda: os.path.exists(port_file))
        camera_port = int(open(port_file).read())
        server, path, port, session = start_server(args, tmp, camera_port)
        pin(server, args.server_cpu)
        processes.append((server, session))
        time.sleep(1)
        baseline = sample(server.pid, session)

        total = args.ramp + args.settle + args.window + 1.5
        crowds = start_crowds(args, tmp, port, path, total)
        processes.extend((c, False) for c in crowds)
        time.sleep(args.ramp + args.settle)
        first = sample(server.pid, session)
        first["client_ticks"] = sum(proc_stat(c.pid)[1] for c in crowds)
        time.sleep(args.window)
        last = sample(server.pid, session)
        last["client_ticks"] = sum(proc_stat(c.pid)[1] for c in crowds)
        for c in crowds:
            if c.wait(timeout=total + 30) != 0:
                sys.exit("serve_bench: serve_viewers failed")
    finally:
        for process, group in reversed(processes):
            stop(process, group)
    connections = read_camera_log(os.path.join(tmp, "camera.log"))
    viewers_log, probes = read_viewer_logs(
        [os.path.join(tmp, "viewers-%d.log" % n) for n in range(len(crowds))])
    result = report(args, connections, viewers_log, probes, read_parts(os.path.join(args.stream_dir, "parts.txt")),
                    first, last, baseline)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        with open(os.path.join(tmp, "samples.json"), "w") as f:
            json.dump({"baseline": baseline, "first": first, "last": last}, f)
        for name in os.listdir(tmp):
            if os.path.isfile(os.path.join(tmp, name)):
                shutil.copy(os.path.join(tmp, name), args.keep)
    shutil.rmtree(tmp, ignore_errors=True)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
