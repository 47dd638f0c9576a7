#!/usr/bin/python3
"""A stand-in privileged helper for the tests: one behaviour per socket.

  stand_in_helper.py [--lifetime S] [--owner PID] [--log FILE] [--spool DIR]
                     [--by-job JSON] BEHAVIOUR@PATH ...

It binds and listens on every PATH (mode 0666), then forks into the
background, prints the server's process id and exits, so the caller knows
the sockets are ready once it has the id. The server handles each
connection in a thread and exits on SIGTERM, after --lifetime seconds, or
when process PID (the test, or the agent it serves) ends.

BEHAVIOUR is a comma-separated list:
  exit=N      reply with exit code N (default 0)
  output=N    an output of N bytes ("0123456789" repeated, ending in "END")
  truncated   the reply says the helper already shortened its output
  error=TEXT  the reply's error text (no commas)
  noexit      the reply has no exitCode member
  stall       read the request, then never answer (until the agent closes)
  noreply     close without a byte

With --by-job, a JSON object of job id -> BEHAVIOUR overrides the socket's
behaviour for the requests of those jobs.

With --log, each request is appended to FILE as one JSON line holding the
socket, the request and, with --spool, the status held in DIR/<jobId>.json
at the moment the request arrived ("" when there was no such file).
"""
import json
import os
import select
import signal
import socket
import sys
import threading
import time

import lifeline


def parse(spec):
    b = {"exit": 0, "output": 0, "truncated": False, "error": "", "noexit": False,
         "stall": False, "noreply": False}
    for part in spec.split(","):
        if not part:
            continue
        key, _, value = part.partition("=")
        if key in ("exit", "output"):
            b[key] = int(value)
        elif key == "error":
            b[key] = value
        else:
            b[key] = True
    return b


def output_of(n):
    if n == 0:
        return ""
    body = ("0123456789" * (n // 10 + 1))[: max(0, n - 3)]
    return (body + "END")[-n:]


log_lock = threading.Lock()


def serve(conn, path, b, log, spool, by_job):
    try:
        data = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        if log:
            entry = {"socket": path, "request": data.decode("utf-8", "replace")}
            if spool:
                status = ""
                try:
                    job = json.loads(data)["jobId"]
                    with open(os.path.join(spool, job + ".json")) as f:
                        status = json.load(f).get("status", "")
                except (OSError, ValueError, KeyError):
                    pass
                entry["spooled"] = status
            with log_lock:
                with open(log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
                    f.flush()
                    os.fsync(f.fileno())
        if by_job:
            try:
                job = json.loads(data)["jobId"]
                if job in by_job:
                    b = parse(by_job[job])
            except (ValueError, KeyError):
                pass
        if b["stall"]:
            # Until the agent goes away.
            p = select.poll()
            p.register(conn, select.POLLHUP | select.POLLERR)
            while not p.poll(1000):
                pass
            return
        if b["noreply"]:
            return
        reply = {}
        if not b["noexit"]:
            reply["exitCode"] = b["exit"]
        if b["output"]:
            reply["output"] = output_of(b["output"])
        if b["truncated"]:
            reply["outputTruncated"] = True
        if b["error"]:
            reply["error"] = b["error"]
        conn.sendall(json.dumps(reply).encode())
    except OSError:
        pass
    finally:
        conn.close()


def main():
    args = sys.argv[1:]
    lifetime, log, spool, by_job, owner = 300, None, None, {}, None
    while args and args[0].startswith("--"):
        flag, value = args[0], args[1]
        args = args[2:]
        if flag == "--lifetime":
            lifetime = int(value)
        elif flag == "--log":
            log = value
        elif flag == "--spool":
            spool = value
        elif flag == "--by-job":
            by_job = json.loads(value)
        elif flag == "--owner":
            owner = lifeline.owner(int(value))
    servers = []
    for arg in args:
        spec, _, path = arg.partition("@")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        os.chmod(path, 0o666)
        s.listen(16)
        servers.append((s, path, parse(spec)))
    pid = os.fork()
    if pid:
        print(pid, flush=True)
        os._exit(0)
    os.setsid()
    lifeline.detach_streams()
    if owner is not None:
        lifeline.follow(owner)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(lifetime, lambda: os._exit(0)).start()

    def accept_loop(s, path, b):
        while True:
            conn, _ = s.accept()
            threading.Thread(target=serve, args=(conn, path, b, log, spool, by_job), daemon=True).start()

    for s, path, b in servers:
        threading.Thread(target=accept_loop, args=(s, path, b), daemon=True).start()
    while True:
        time.sleep(3600)


main()
