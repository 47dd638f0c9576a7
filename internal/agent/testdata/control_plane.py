#!/usr/bin/python3
"""A scripted control plane for the tests: HTTPS on 127.0.0.1 that demands
a client certificate issued by the test's CA.

  control_plane.py --cert PEM --key PEM --ca PEM --script JSON --log FILE [--lifetime S]
                   [--owner PID]

It binds a free port, forks into the background, prints "PID PORT" and
exits. The server exits on SIGTERM, after --lifetime seconds, or when
process PID (the test) ends.

The script (re-read at every request, so a test may change it) holds:
  "polls":   a list of replies to GET /agent/v1/jobs, each a list of jobs,
             used in turn; once used up, polls answer {"jobs": []}
  "poll_always": jobs that every poll answers, instead of "polls"
  "results": job id -> a list of statuses for its reports, used in turn;
             the last one repeats; 200 when the job is not listed; "drop"
             closes the connection without a reply, "stall" answers nothing
             for 30 seconds
  "on_report": job id -> {path: text}: files written when a report for that
             job arrives, before it is answered (to change what the agent
             has yet to read)
  "heartbeat": members that replace those of the heartbeat reply, which
             otherwise holds the current time and a 15-second interval
Every request is appended to the log as one JSON line: method, path,
body (parsed JSON or null) and the client certificate's common name.
"""
import http.server
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

import lifeline

args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
lock = threading.Lock()
counters = {"polls": 0, "results": {}}


def script():
    with open(args["--script"]) as f:
        return json.load(f)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self, body):
        cert = self.connection.getpeercert() or {}
        cn = ""
        for rdn in cert.get("subject", ()):
            for k, v in rdn:
                if k == "commonName":
                    cn = v
        with lock:
            with open(args["--log"], "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                                    "client": cn}) + "\n")

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return raw.decode("utf-8", "replace")

    def do_GET(self):
        self.record(None)
        if self.path.startswith("/agent/v1/jobs"):
            sc = script()
            if "poll_always" in sc:
                self.reply(200, {"jobs": sc["poll_always"]})
                return
            polls = sc.get("polls", [])
            with lock:
                i = counters["polls"]
                counters["polls"] += 1
            self.reply(200, {"jobs": polls[i] if i < len(polls) else []})
            return
        self.reply(404, {"error": "not_found", "message": "no such endpoint"})

    def do_POST(self):
        body = self.body()
        self.record(body)
        if self.path == "/agent/v1/heartbeat":
            reply = {"serverTime": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                     "nextHeartbeatSeconds": 15}
            reply.update(script().get("heartbeat", {}))
            self.reply(200, reply)
            return
        parts = self.path.split("/")
        if len(parts) == 6 and parts[:4] == ["", "agent", "v1", "jobs"] and parts[5] == "result":
            sc = script()
            for path, text in sc.get("on_report", {}).get(parts[4], {}).items():
                with open(path, "w") as f:
                    f.write(text)
            statuses = sc.get("results", {}).get(parts[4], [200])
            with lock:
                i = counters["results"].get(parts[4], 0)
                counters["results"][parts[4]] = i + 1
            status = statuses[min(i, len(statuses) - 1)]
            if status == "stall":
                time.sleep(30)
                return
            if status == "drop":
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if status < 300:
                self.reply(status, None)
            else:
                self.reply(status, {"error": "scripted", "message": "scripted reply"})
            return
        self.reply(404, {"error": "not_found", "message": "no such endpoint"})


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args["--cert"], args["--key"])
    ctx.load_verify_locations(args["--ca"])
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.set_alpn_protocols(["http/1.1"])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    owner = lifeline.owner(int(args["--owner"])) if "--owner" in args else None
    pid = os.fork()
    if pid:
        print(pid, port, flush=True)
        os._exit(0)
    os.setsid()
    lifeline.detach_streams()
    if owner is not None:
        lifeline.follow(owner)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(int(args.get("--lifetime", "300")), lambda: os._exit(0)).start()
    server.serve_forever()


main()
