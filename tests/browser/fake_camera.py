#!/usr/bin/env python3
"""A stand-in for a Zovik camera, for the CGI and live browser tests.

GET /control/faststream.jpg answers as the --mode says:
  stream  200, then the frame files of --frames-dir in name order (the
          first --count of them), one every 1/--fps seconds from the moment
          the request arrived; the time each frame has been handed to the
          socket whole goes to --log as "sent <connection> <index> <epoch seconds>"; then
          the connection closes, or with --hold stays open and quiet until
          the client goes ("client gone <connection> <epoch seconds>")
  404     an HTTP 404 error page
  silent  200 and its headers, then nothing until the client goes
  html    200 and a web page (a login page, say), then the connection closes
  partial 200, then the first half of the first frame; then, with --hold,
          nothing until the client goes, or else the connection closes
With --auth-env NAME, the environment variable NAME holds USER:PASSWORD (kept
off the command line), and every GET must carry those credentials (HTTP
Basic) or is answered 401; the credentials each request brought go to --log as
"auth <connection> <ok|wrong|none>".
POST /results stores the request body in --results (the browser page's
report) and answers 204. Everything else is 404.

The port it listens on (127.0.0.1, chosen by the system) is written to
--port-file once it accepts connections.
"""

import argparse
import base64
import glob
import http.server
import os
import socket
import socketserver
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["stream", "404", "silent", "html", "partial"], default="stream")
    parser.add_argument("--auth-env", default="")
    parser.add_argument("--frames-dir", default=".")
    parser.add_argument("--fps", type=float, default=2.0)
    parser.add_argument("--count", type=int, default=-1)
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--results", default=os.devnull)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    args.auth = os.environ.get(args.auth_env, "") if args.auth_env else ""

    frames = [open(path, "rb").read() for path in sorted(glob.glob(os.path.join(args.frames_dir, "frame-*.zvk")))]
    if args.count >= 0:
        frames = frames[:args.count]
    log_lock = threading.Lock()
    connections = [0]

    def log(line):
        with log_lock, open(args.log, "a") as f:
            f.write(line + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            if not self.path.startswith("/control/faststream.jpg"):
                self.send_error(404)
                return
            with log_lock:
                connections[0] += 1
                self.number = connections[0]
            log("request %d %.6f" % (self.number, time.time()))
            # Each frame goes out whole at once, not held back for an ACK.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if args.auth:
                given = self.headers.get("Authorization", "")
                wanted = "Basic " + base64.b64encode(args.auth.encode()).decode()
                log("auth %d %s" % (self.number, "ok" if given == wanted else "wrong" if given else "none"))
                if given != wanted:
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="camera"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            if args.mode == "404":
                self.send_error(404, "No such stream")
                return
            if args.mode == "html":
                page = b"<!DOCTYPE html><html><body><h1>Camera login</h1></body></html>\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            self.wfile.flush()
            if args.mode == "silent":
                self.wait_until_client_goes()
                return
            if args.mode == "partial":
                self.connection.sendall(frames[0][:len(frames[0]) // 2])
                log("sent %d half %.6f" % (self.number, time.time()))
                if args.hold:
                    self.wait_until_client_goes()
                return
            start = time.monotonic()
            for index, frame in enumerate(frames):
                delay = start + index / args.fps - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                try:
                    self.connection.sendall(frame)
                except OSError:
                    log("client gone %d %.6f" % (self.number, time.time()))
                    return
                log("sent %d %d %.6f" % (self.number, index, time.time()))
            log("end %d %.6f" % (self.number, time.time()))
            if args.hold:
                self.wait_until_client_goes()

        def wait_until_client_goes(self):
            # A read returns b"" (or fails) once the client has closed.
            self.connection.settimeout(None)
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            log("client gone %d %.6f" % (self.number, time.time()))

        def do_POST(self):
            if self.path != "/results":
                self.send_error(404)
                return
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with open(args.results + ".part", "wb") as f:
                f.write(body)
            os.replace(args.results + ".part", args.results)
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".part", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(args.port_file + ".part", args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
