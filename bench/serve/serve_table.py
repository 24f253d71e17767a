#!/usr/bin/env python3
"""Writes the serve benchmark's note (docs/SERVE-BENCH.md) and the points of its
plot from the JSON lines of serve_bench.py runs.

    serve_table.py RESULTS.jsonl NOTE.md POINTS.tsv PLOT_NAME MACHINE_LINE
"""

import json
import sys


def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, float):
        return "%.*f" % (digits, value)
    return str(value)


def row(r):
    measured = r["viewers_measured"]
    frames = "-"
    if measured:
        frames = "%s / %s of %s" % (fmt(r["frames_per_viewer_min"], 0), fmt(r["frames_per_viewer_median"], 0),
                                   r["camera_frames_in_window"])
    slow = "-"
    if r["slow_viewers"]:
        slow = "%d parts" % r["slow_viewers"][0]["parts"]
    route = "kelvarn-serve" if r["route"] == "serve" else "CGI + lighttpd"
    return "| %s | %s | %d | %s | %d | %s | %s | %s | %s | %s / %s / %s | %s | %d | %s | %s / %s |" % (
        route, r["size"], r["viewers"], "1 at 1 KB/s" if r["slow"] else "-", r["camera_connections"],
        fmt(100 * r["cpu_cores"], 1), fmt(r["cpu_per_viewer_pct"], 3), fmt(r["pss_mb"]),
        # A growth of a few MB is within what the idle server's own pages move.
        fmt(r["private_per_viewer_kb"], 0) if r["private_per_viewer_kb"] * r["viewers"] >= 4096 else "-",
        fmt(r["latency_median_ms"], 2), fmt(r["latency_p99_ms"], 2), fmt(r["latency_max_ms"], 1),
        frames, r["frames_missed_total"], slow,
        fmt(r["first_picture_median_ms"], 2), fmt(r["first_picture_max_ms"], 1))


def find(results, route, size, viewers, slow):
    for r in results:
        if (r["route"], r["size"], r["viewers"], r["slow"]) == (route, size, viewers, slow):
            return r
    return None


def goals(results):
    """The targets for 1000 viewers of one 640x480 camera, checked against this run."""
    lines = ["## Targets at 1000 viewers, 640x480, 10 fps", ""]
    r = find(results, "serve", "640x480", 1000, 0)
    if r is None:
        return lines + ["Not measured in this run.", ""]
    slow = find(results, "serve", "640x480", 1000, 1)

    def verdict(ok):
        return "met" if ok else "NOT met"

    lat_ok = r["latency_median_ms"] is not None and r["latency_median_ms"] < 5 and r["latency_p99_ms"] < 50
    first_ok = r["first_picture_max_ms"] is not None and r["first_picture_max_ms"] < 10
    lines += [
        "| Target | Measured | |",
        "|---|---|---|",
        "| the camera sees one connection | %d | %s |" % (r["camera_connections"], verdict(r["camera_connections"] == 1)),
        "| every viewer gets every frame | %d frames missed over %d viewers | %s |"
        % (r["frames_missed_total"], r["viewers_measured"], verdict(r["frames_missed_total"] == 0)),
        "| latency median < 5 ms, p99 < 50 ms | %s / %s ms | %s |"
        % (fmt(r["latency_median_ms"], 2), fmt(r["latency_p99_ms"], 2), verdict(lat_ok)),
        "| a new viewer's first picture within 10 ms | median %s, max %s ms | %s |"
        % (fmt(r["first_picture_median_ms"], 2), fmt(r["first_picture_max_ms"], 2), verdict(first_ok)),
    ]
    if slow is not None and slow["latency_median_ms"] is not None:
        # Nothing lost, and the others' latency within what one run differs from the next.
        same = (slow["frames_missed_total"] == 0
                and slow["latency_median_ms"] <= 1.2 * r["latency_median_ms"] + 1
                and slow["latency_p99_ms"] <= 1.2 * r["latency_p99_ms"] + 2)
        lines.append("| a slow viewer costs the others nothing | with one at 1 KB/s: %d missed, median %s, p99 %s ms "
                     "(without: %s / %s) | %s |"
                     % (slow["frames_missed_total"], fmt(slow["latency_median_ms"], 2), fmt(slow["latency_p99_ms"], 2),
                        fmt(r["latency_median_ms"], 2), fmt(r["latency_p99_ms"], 2), verdict(same)))
    return lines + [""]


HEADER = """| Route | Picture | Viewers | Slow viewer | Camera connections | Server CPU, % of a core | per viewer | Server PSS, MB | per viewer (private), KB | Latency median / p99 / max, ms | Frames per viewer, min / median of the camera's | Frames missed, all viewers | Slow viewer got | First picture median / max, ms |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"""


def main():
    results_path, note_path, points_path, plot_name, machine = sys.argv[1:6]
    results = [json.loads(line) for line in open(results_path) if line.strip()]
    with open(points_path, "w") as f:
        # viewers, then per series (serve 640, serve 1280, cgi 640, cgi 1280): median, p99
        series = [("serve", "640x480"), ("serve", "1280x960"), ("cgi", "640x480"), ("cgi", "1280x960")]
        counts = sorted({r["viewers"] for r in results})
        for n in counts:
            cells = [str(n)]
            for route, size in series:
                match = [r for r in results if r["route"] == route and r["size"] == size and r["viewers"] == n
                         and r["slow"] == 0]
                for key in ("latency_median_ms", "latency_p99_ms", "cpu_per_viewer_pct"):
                    cells.append(fmt(match[0][key], 4) if match and match[0][key] is not None else "NaN")
            f.write("\t".join(cells) + "\n")
    lines = [
        "# kelvarn-serve under load",
        "",
        "Written by `scripts/bench-serve.sh` (do not edit by hand; run it again).",
        "",
        machine,
        "",
        "## What is measured",
        "",
        "One fake camera (`bench/serve/paced_camera`, an event loop in a process of its own) sends a looped "
        "stream of 50 frames made by the project's synthesizer (three objects moving over a textured wall, "
        "`bench/serve/make_serve_stream`) at 10 frames a second to every connection, each connection on its "
        "own schedule from its first frame on, and logs when the last byte of each frame went to the kernel. "
        "The viewers (`bench/serve/serve_viewers`, one event loop in each of its processes; the line above "
        "says how many processes and on which cores) ask with HTTP/1.0, cut the multipart body at the boundary and log when the read that brought each JPEG's "
        "last byte returned, with a fingerprint of the JPEG that names its frame of the loop. Both log "
        "CLOCK_MONOTONIC on the same machine, so the latency is camera's last byte of a frame to a "
        "viewer's last byte of that part, through everything between them.",
        "",
        "- **kelvarn-serve**: one server, one camera; the viewers read `/cam/stream`.",
        "- **CGI + lighttpd**: `examples/kelvarn-camera.cgi` behind lighttpd set up as `examples/README.md` "
        "says; every viewer is its own camera connection, curl and kelvarn.",
        "",
        "The viewers connect evenly over 2 s; after 2 s more the window opens (15 s). Server CPU is the "
        "utime + stime that all the server's processes (lighttpd: its whole session, CGIs included) spent "
        "in the window, in % of one core; PSS is the sum of `/proc/PID/smaps_rollup` at the window's end; "
        "per viewer is the growth of the private pages (Private_Clean + Private_Dirty, which other "
        "processes coming and going do not move as they move PSS) over the idle server's, / viewers "
        "(a total growth below 4 MB is lost in what the idle server's own pages move: -). *Camera connections*: those open at the window's "
        "start or end, whichever is more (the CGI's probes add one each while they last). Latency counts every part of every "
        "fast viewer that arrived in the window, except each viewer's first (the picture of the moment). "
        "*Frames per viewer* counts the camera frames sent in the window that reached the viewer (min and "
        "median over the viewers), *frames missed* those that did not, over all fast viewers. The slow "
        "viewer reads 1024 bytes a second; a part is ~36 KB at 640x480 and ~140 KB at 1280x960. *First "
        "picture*: new viewers coming one at a time during the window (20 of them, each on top of the "
        "others), from the start of the connection to the last byte of their first part.",
        "",
        "## Table",
        "",
        HEADER,
    ]
    order = {"serve": 0, "cgi": 1}
    for r in sorted(results, key=lambda r: (order[r["route"]], r["size"] != "640x480", r["slow"], r["viewers"])):
        lines.append(row(r))
    lines += ["", "![latency against viewers](%s)" % plot_name, "",
              "## Reading it", "",
              "kelvarn-serve holds one camera connection however many viewers there are, and its CPU per "
              "viewer stays flat: the frame is converted once, and each viewer costs the copy of it into "
              "its socket. Its latency grows with the viewers because one thread hands each frame to the "
              "viewers one after another: at 1000 viewers of a 640x480 camera that is some 36 MB per frame, "
              "7.5-9 µs per viewer on a quiet machine (more while other work loads it: see the load average "
              "above), most of it the kernel's TCP at both ends of each loopback connection "
              "(the receiving end's runs within the server's write, on the server's core), so the median "
              "viewer gets a frame about half a hand-out after the camera sent it, and the last one about "
              "ten milliseconds after the first; the viewers' own process lags the server's writes by "
              "hundredths of a millisecond at the median (`docs/SERVE.md`, one frame to many viewers). The CGI route has one "
              "camera connection, one curl and one kelvarn per viewer, several processes and megabytes of "
              "memory each; held on one core like the server, its processes take turns, so its latency "
              "and first picture grow with the viewers too. A viewer that reads 1 KB/s takes not even one part in the run (a part is "
              "tens of KB), and the others' figures are those of the run without it.", ""]
    lines += goals(results)
    with open(note_path, "w") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
