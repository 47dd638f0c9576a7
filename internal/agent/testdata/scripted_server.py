#!/usr/bin/env python3
"""HTTPS server for tests whose replies follow a table of routes.

Usage: scripted_server.py DIR

DIR holds ca.crt, server.crt, server.key and routes.json. The server listens
on a free port of 127.0.0.1, prints the port on a line of its own, requires
a client certificate from ca.crt, and appends one JSON line per request to
DIR/requests.log: method, path, headers, body, the client certificate's
common name and the connection's number.

routes.json maps a path (without its query; "*" matches any other) to one
of:
  {"status": 503, "headers": [["Retry-After", "120"]], "body": "...",
   "pad": N}      a reply with N blanks before the body and Content-Length
  {"raw": "HTTP/1.1 200 OK\\r\\n...", "then": "close" | "stall"}
                  the bytes as given, then the connection is closed or kept
                  silent
  {"stall": true} read the request and never answer
  {"trickle": "HTTP/1.1 200 OK\\r\\n...", "every": 1.0, "raw": "..."}
                  the "raw" bytes (if any) at once, then the "trickle" bytes
                  one at a time, `every` seconds apart, then the connection
                  is closed
  {"endless": true}  a chunked 200 reply of blanks that never ends
  {"handoff": true}  the request body is written to DIR/handoff.request;
                  the reply is a 200 whose body is DIR/handoff.reply once
                  the test has put it there (a 504 after 30 s), so a test
                  can answer what it could not know in advance, such as a
                  certificate request
Any of them but "stall" may carry "delay": seconds of silence before the
reply starts.

The server ends with the process that started it.
"""

import itertools
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import lifeline

DIR = sys.argv[1]
with open(os.path.join(DIR, "routes.json"), encoding="utf-8") as f:
    ROUTES = json.load(f)
LOG_LOCK = threading.Lock()
CONNECTIONS = itertools.count(1)


def stall():
    while True:
        time.sleep(3600)


def handoff(body):
    request = os.path.join(DIR, "handoff.request")
    reply = os.path.join(DIR, "handoff.reply")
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


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection_number = next(CONNECTIONS)

    def log_message(self, *args):
        pass

    def client_cn(self):
        cert = self.connection.getpeercert() or {}
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return ""

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "client_cn": self.client_cn(),
            "connection": self.connection_number,
        }
        with LOG_LOCK, open(os.path.join(DIR, "requests.log"), "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

        route = ROUTES.get(self.path.split("?", 1)[0]) or ROUTES.get("*") or {"status": 404}
        if route.get("stall"):
            stall()
        time.sleep(route.get("delay", 0))
        if "trickle" in route:
            self.wfile.write(route.get("raw", "").encode("latin-1"))
            self.wfile.flush()
            for byte in route["trickle"].encode("latin-1"):
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(route.get("every", 1.0))
            self.close_connection = True
            return
        if "raw" in route:
            self.wfile.write(route["raw"].encode("latin-1"))
            self.wfile.flush()
            if route.get("then") == "stall":
                stall()
            self.close_connection = True
            return
        if route.get("endless"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b" " * 65536
            frame = b"%x\r\n%s\r\n" % (len(chunk), chunk)
            while True:
                self.wfile.write(frame)
        status = route.get("status", 200)
        if route.get("handoff"):
            payload = handoff(body)
            status = 200 if payload is not None else 504
            payload = payload or b""
        else:
            payload = b" " * route.get("pad", 0) + route.get("body", "").encode("utf-8")
        self.send_response(status)
        for key, value in route.get("headers", []):
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = handle_any
    do_POST = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Refused handshakes and clients that went away are part of the tests.
        pass


def main():
    lifeline.follow(lifeline.owner())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(DIR, "server.crt"), os.path.join(DIR, "server.key"))
    context.load_verify_locations(os.path.join(DIR, "ca.crt"))
    context.verify_mode = ssl.CERT_REQUIRED
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in the connection's own thread, so one client
    # that never finishes it does not hold up the others.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
