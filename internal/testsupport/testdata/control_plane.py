#!/usr/bin/env python3
"""The scripted control plane of the tests: HTTPS on 127.0.0.1 that demands
a client certificate issued by the test CA.

  control_plane.py DIR [--owner PID] [--lifetime SECONDS]

DIR holds ca.crt, server.crt and server.key (and ca.key, with which the
default renewal signs). The server binds a free port, writes it to DIR/port
and prints it on a line of its own, then serves until process PID (by
default the process that started it) ends, SIGTERM, or --lifetime.

DIR/script.json says how to answer; it is re-read at every request, so a
test may change it while the server runs (a missing file reads as {}):

  "routes":  {PATH: REPLY or [REPLY, ...]}
             replies for a path (without its query; "*" matches every path
             that has no route of its own), used in turn, the last one
             repeating; a route is answered before anything below
  "heartbeat": [REPLY, ...]
             POST /agent/v1/heartbeat, one per heartbeat, the last one
             repeating; by default the server's time and a 15 s interval
  "polls":   [[JOB, ...], ...]  GET /agent/v1/jobs, one list per poll, then
             none; "poll_always": [JOB, ...] answers every poll instead;
             "hold_jobs": true answers a poll only after its ?wait= seconds;
             "offer_until_result": [JOB, ...] answers every poll with those
             of the jobs whose result it has not taken yet (a report it
             answered with a status below 300), as a control plane that
             re-offers what it holds no result for
  "results": {JOB-ID: [STATUS, ...]}
             POST /agent/v1/jobs/ID/result, one per report, the last one
             repeating, 200 when the job is not listed; a STATUS of 300 or
             more gets an error body; "drop" closes the connection without
             a reply, "stall" answers nothing for 30 seconds
  "on_report": {JOB-ID: {PATH: TEXT}}
             files written when a report for that job arrives, before it is
             answered
  "renew":   "sign" | "other" | REPLY
             POST /agent/v1/renew: "sign" (the default) signs the agent's
             request with DIR/ca.key for 90 days; "other" certifies
             DIR/other.key (made when missing) instead

A REPLY is shaped by these members:
  "status" (200), "headers" ({NAME: VALUE} or [[NAME, VALUE], ...]),
  "body" (text as it is, anything else as JSON), "pad": N blanks before
  the body, "delay": seconds of silence before the reply starts;
  "raw": "HTTP/1.1 ..." the bytes as given (latin-1), then "then": "close"
  (the default) or "stall";
  "trickle": bytes sent one at a time, "every" seconds apart (after "raw",
  if any), then the connection is closed;
  "stall": true reads the request and never answers;
  "endless": true a chunked 200 of blanks that never ends;
  "handoff": true writes the request body to DIR/handoff.request and
  answers 200 with DIR/handoff.reply once the test has put it there (504
  after 30 s).
A heartbeat body's "serverTimeOffset": S becomes "serverTime", the server's
clock plus S seconds. Replies of the stateful routes (heartbeat, polls,
results, renewals, unknown paths) carry a JSON Content-Type; a route's
replies carry exactly the headers given and Content-Length.

Every request is appended to DIR/requests.jsonl as one JSON object: time,
method, path, headers (names in lower case), body (parsed JSON, null when
empty, else the text), body_text (the bytes as text), client_cn and
client_sha256 (the client certificate's common name and fingerprint),
connection (its number, from 1) and, for a renewal, the subject of its
certificate request ("" when it has none that parses).
"""
import datetime
import hashlib
import itertools
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import lifeline

DIR = sys.argv[1]
OPTIONS = dict(zip(sys.argv[2::2], sys.argv[3::2]))
LOCK = threading.Lock()
COUNTS = {"heartbeat": 0, "polls": 0, "results": {}, "routes": {}}
TAKEN = set()  # the job ids whose result a report delivered
CONNECTIONS = itertools.count(1)
JSON_TYPE = ("Content-Type", "application/json")


def path(name):
    return os.path.join(DIR, name)


def script():
    try:
        with open(path("script.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def next_of(replies, counter, key):
    """The reply for the next use of `key`: each in turn, the last repeating."""
    if not isinstance(replies, list):
        return replies
    with LOCK:
        n = counter.get(key, 0)
        counter[key] = n + 1
    return replies[min(n, len(replies) - 1)]


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat(
        timespec="milliseconds").replace("+00:00", "Z")


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True,
                          check=True).stdout


def stall():
    while True:
        time.sleep(3600)


def handoff(body):
    request = path("handoff.request")
    reply = path("handoff.reply")
    with open(request + ".tmp", "wb") as f:
        f.write(body)
    os.replace(request + ".tmp", request)
    deadline = time.monotonic() + 30
    while not os.path.exists(reply):
        if time.monotonic() > deadline:
            return None
        time.sleep(0.01)
    with open(reply, "rb") as f:
        data = f.read()
    os.remove(reply)
    return data


def header_list(headers):
    return list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection_number = next(CONNECTIONS)

    def log_message(self, *args):
        pass

    def client(self):
        cert = self.connection.getpeercert() or {}
        cn = ""
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    cn = value
        der = self.connection.getpeercert(binary_form=True) or b""
        return cn, hashlib.sha256(der).hexdigest()

    def record(self, raw, parsed, **extra):
        cn, fingerprint = self.client()
        entry = {"time": time.time(), "method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": parsed, "body_text": raw.decode("utf-8", "replace"),
                 "client_cn": cn, "client_sha256": fingerprint,
                 "connection": self.connection_number, **extra}
        with LOCK, open(path("requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def send(self, spec, raw_request=b"", stateful=True):
        """Answers as REPLY `spec` says (see the module's description)."""
        if spec.get("stall"):
            stall()
        time.sleep(spec.get("delay", 0))
        if "trickle" in spec:
            self.wfile.write(spec.get("raw", "").encode("latin-1"))
            self.wfile.flush()
            for byte in spec["trickle"].encode("latin-1"):
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(spec.get("every", 1.0))
            self.close_connection = True
            return
        if "raw" in spec:
            self.wfile.write(spec["raw"].encode("latin-1"))
            self.wfile.flush()
            if spec.get("then") == "stall":
                stall()
            self.close_connection = True
            return
        if spec.get("endless"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b" " * 65536
            frame = b"%x\r\n%s\r\n" % (len(chunk), chunk)
            while True:
                self.wfile.write(frame)
        status = spec.get("status", 200)
        if spec.get("handoff"):
            payload = handoff(raw_request)
            status = 200 if payload is not None else 504
            payload = payload or b""
        else:
            body = spec.get("body", "" if not stateful else {})
            data = body.encode("utf-8") if isinstance(body, str) else json.dumps(body).encode()
            payload = b" " * spec.get("pad", 0) + data
        headers = header_list(spec.get("headers", []))
        if stateful and not any(k.lower() == "content-type" for k, _ in headers):
            headers.append(JSON_TYPE)
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = raw.decode("utf-8", "replace")
        sc = script()
        route = self.path.split("?", 1)[0]
        routes = sc.get("routes", {})
        if route in routes or "*" in routes:
            key = route if route in routes else "*"
            self.record(raw, parsed)
            self.send(next_of(routes[key], COUNTS["routes"], key), raw, stateful=False)
            return
        parts = route.split("/")
        if self.command == "POST" and route == "/agent/v1/heartbeat":
            self.record(raw, parsed)
            self.heartbeat(sc)
        elif self.command == "GET" and route == "/agent/v1/jobs":
            self.record(raw, parsed)
            self.poll(sc)
        elif (self.command == "POST" and len(parts) == 6 and parts[:4] == ["", "agent", "v1", "jobs"]
              and parts[5] == "result"):
            self.record(raw, parsed)
            self.result(sc, parts[4])
        elif self.command == "POST" and route == "/agent/v1/renew":
            self.renew(sc, raw, parsed)
        else:
            self.record(raw, parsed)
            self.send({"status": 404, "body": {"error": "not_found",
                                               "message": "no such endpoint"}})

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any

    def heartbeat(self, sc):
        replies = sc.get("heartbeat") or [{"body": {"serverTimeOffset": 0,
                                                    "nextHeartbeatSeconds": 15}}]
        with LOCK:
            n = COUNTS["heartbeat"]
            COUNTS["heartbeat"] += 1
        spec = json.loads(json.dumps(replies[min(n, len(replies) - 1)]))
        body = spec.get("body")
        if isinstance(body, dict) and "serverTimeOffset" in body:
            body["serverTime"] = rfc3339(time.time() + body.pop("serverTimeOffset"))
        self.send(spec)

    def poll(self, sc):
        if sc.get("hold_jobs"):
            time.sleep(int(self.path.rsplit("=", 1)[-1]))
        if "poll_always" in sc:
            self.send({"body": {"jobs": sc["poll_always"]}})
            return
        if "offer_until_result" in sc:
            with LOCK:
                jobs = [j for j in sc["offer_until_result"] if j.get("id") not in TAKEN]
            self.send({"body": {"jobs": jobs}})
            return
        polls = sc.get("polls", [])
        with LOCK:
            n = COUNTS["polls"]
            COUNTS["polls"] += 1
        self.send({"body": {"jobs": polls[n] if n < len(polls) else []}})

    def result(self, sc, job):
        for target, text in sc.get("on_report", {}).get(job, {}).items():
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
        status = next_of(sc.get("results", {}).get(job, [200]), COUNTS["results"], job)
        if status == "stall":
            time.sleep(30)
            self.close_connection = True
            return
        if status == "drop":
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        body = {} if status < 300 else {"error": "scripted", "message": "scripted reply"}
        if status < 300:
            with LOCK:
                TAKEN.add(job)
        self.send({"status": status, "body": body})

    def renew(self, sc, raw, parsed):
        mode = sc.get("renew", "sign")
        csr = parsed.get("csr", "").encode() if isinstance(parsed, dict) else b""
        try:
            subject = openssl("req", "-noout", "-subject", stdin=csr).decode().strip()
        except subprocess.CalledProcessError:
            subject = ""
        self.record(raw, parsed, subject=subject)
        if isinstance(mode, dict):
            self.send(mode, raw)
            return
        if mode == "other":
            if not os.path.exists(path("other.key")):
                openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", path("other.key"))
            csr = openssl("req", "-new", "-key", path("other.key"), "-subj", "/CN=other")
        with LOCK:
            with open(path("renew.csr"), "wb") as f:
                f.write(csr)
            cert = openssl("x509", "-req", "-in", path("renew.csr"), "-CA", path("ca.crt"),
                           "-CAkey", path("ca.key"), "-days", "90", "-set_serial",
                           str(int(time.time() * 1000)))
        not_after = openssl("x509", "-noout", "-enddate", stdin=cert).decode()
        with open(path("ca.crt"), encoding="utf-8") as f:
            bundle = f.read()
        expiry = datetime.datetime.strptime(not_after.strip().split("=", 1)[1],
                                            "%b %d %H:%M:%S %Y GMT")
        self.send({"body": {"certificate": cert.decode(), "caBundle": bundle,
                            "notAfter": expiry.strftime("%Y-%m-%dT%H:%M:%SZ")}})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Refused handshakes and clients that went away are part of the tests.
        pass


def main():
    owner = int(OPTIONS["--owner"]) if "--owner" in OPTIONS else None
    lifeline.follow(lifeline.owner(owner))
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if "--lifetime" in OPTIONS:
        threading.Timer(float(OPTIONS["--lifetime"]), lambda: os._exit(0)).start()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(path("server.crt"), path("server.key"))
    context.load_verify_locations(path("ca.crt"))
    context.verify_mode = ssl.CERT_REQUIRED
    context.set_alpn_protocols(["http/1.1"])
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in the connection's own thread, so one client
    # that never finishes it does not hold up the others.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    port = str(server.server_address[1])
    with open(path("port.tmp"), "w", encoding="utf-8") as f:
        f.write(port)
    os.replace(path("port.tmp"), path("port"))
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
