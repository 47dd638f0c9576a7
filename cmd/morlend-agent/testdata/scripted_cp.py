#!/usr/bin/env python3
"""A scripted control plane for the end-to-end tests of `run`.

HTTPS on 127.0.0.1 (a free port, written to DIR/port) with a certificate
from the test CA; every connection must present a client certificate that
chains to the same CA. Replies follow DIR/script.json:

  {"heartbeat": [REPLY, ...],   # one per heartbeat, the last one repeats
   "renew": "sign" | "other" | REPLY,
   "hold_jobs": false,          # true: answer a poll only after its wait
   "polls": [[JOB, ...], ...],  # one list of jobs per poll, then none
   "results": {"JOB-ID": [STATUS, ...]}}  # one per report, the last repeats

REPLY is {"status": 200, "headers": {...}, "body": JSON or text}. In a
heartbeat body, "serverTimeOffset": S is replaced by "serverTime", the
server's clock plus S seconds (S may be negative and fractional). "sign"
signs the agent's request with the test CA for 90 days and returns the CA
bundle; "other" returns a certificate for DIR/other.key instead. A result
report is answered with its STATUS (200 when the job is not listed) and an
error body for a status of 300 or more.

Every request is appended to DIR/requests.jsonl as one JSON object: time,
method, path, the body (parsed when it is JSON), the client certificate's
SHA-256 fingerprint and, for a renewal, the request's subject.

The server ends with the process that started it.
"""
import datetime
import hashlib
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "internal", "agent", "testdata"))
import lifeline  # noqa: E402

DIR = sys.argv[1]
LOCK = threading.Lock()
COUNTS = {"heartbeat": 0, "polls": 0, "results": {}}


def path(name):
    return os.path.join(DIR, name)


def script():
    with open(path("script.json")) as f:
        return json.load(f)


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat(
        timespec="milliseconds").replace("+00:00", "Z")


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True,
                          check=True).stdout


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body, **extra):
        cert = self.connection.getpeercert(binary_form=True) or b""
        entry = {"time": time.time(), "method": self.command, "path": self.path,
                 "body": body, "client": hashlib.sha256(cert).hexdigest(), **extra}
        with LOCK, open(path("requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, spec):
        body = spec.get("body", {})
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(spec.get("status", 200))
        for k, v in spec.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record(None)
        if self.path.startswith("/agent/v1/jobs"):
            if script().get("hold_jobs"):
                wait = int(self.path.rsplit("=", 1)[-1])
                time.sleep(wait)
            polls = script().get("polls", [])
            with LOCK:
                n = COUNTS["polls"]
                COUNTS["polls"] += 1
            self.reply({"body": {"jobs": polls[n] if n < len(polls) else []}})
        else:
            self.reply({"status": 404, "body": {"error": "not_found", "message": "no route"}})

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw.decode(errors="replace")
        if self.path == "/agent/v1/heartbeat":
            self.record(body)
            with LOCK:
                n = COUNTS["heartbeat"]
                COUNTS["heartbeat"] += 1
            replies = script()["heartbeat"]
            spec = json.loads(json.dumps(replies[min(n, len(replies) - 1)]))
            b = spec.get("body")
            if isinstance(b, dict) and "serverTimeOffset" in b:
                b["serverTime"] = rfc3339(time.time() + b.pop("serverTimeOffset"))
            self.reply(spec)
        elif self.path == "/agent/v1/renew":
            csr = body["csr"].encode()
            subject = openssl("req", "-noout", "-subject", stdin=csr).decode().strip()
            self.record(body, subject=subject)
            mode = script().get("renew", "sign")
            if isinstance(mode, dict):
                self.reply(mode)
                return
            if mode == "other":
                csr = openssl("req", "-new", "-key", path("other.key"), "-subj", "/CN=other")
            with open(path("renew.csr"), "wb") as f:
                f.write(csr)
            cert = openssl("x509", "-req", "-in", path("renew.csr"), "-CA", path("ca.crt"),
                           "-CAkey", path("ca.key"), "-days", "90", "-set_serial",
                           str(int(time.time() * 1000)))
            not_after = openssl("x509", "-noout", "-enddate", stdin=cert).decode()
            with open(path("ca.crt")) as f:
                bundle = f.read()
            expiry = datetime.datetime.strptime(not_after.strip().split("=", 1)[1],
                                                "%b %d %H:%M:%S %Y GMT")
            self.reply({"body": {"certificate": cert.decode(), "caBundle": bundle,
                                 "notAfter": expiry.strftime("%Y-%m-%dT%H:%M:%SZ")}})
        elif self.path.startswith("/agent/v1/jobs/") and self.path.endswith("/result"):
            self.record(body)
            job = self.path.split("/")[4]
            statuses = script().get("results", {}).get(job, [200])
            with LOCK:
                n = COUNTS["results"].get(job, 0)
                COUNTS["results"][job] = n + 1
            status = statuses[min(n, len(statuses) - 1)]
            body = {} if status < 300 else {"error": "scripted", "message": "scripted reply"}
            self.reply({"status": status, "body": body})
        else:
            self.record(body)
            self.reply({"body": {}})


def main():
    lifeline.follow(lifeline.owner())
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(path("server.crt"), path("server.key"))
    ctx.load_verify_locations(path("ca.crt"))
    ctx.verify_mode = ssl.CERT_REQUIRED
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(path("port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(path("port.tmp"), path("port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
