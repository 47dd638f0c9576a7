#!/usr/bin/python3
"""The stand-in privileged helper of the tests: one behaviour per socket.

  stand_in_helper.py [--lifetime S] [--owner PID] [--log FILE] [--spool DIR]
                     [--by-job JSON] BEHAVIOUR@PATH ...

It binds and listens on every PATH, then forks into the background in a
session (and process group) of its own, prints that process's id and
exits, so the caller knows the sockets are ready once it has the id; the id
is printed only once the group exists, so signalling the group (kill -PID)
right away reaches it. The server handles each connection in a thread and
exits on SIGTERM, after --lifetime seconds (default 300), or when process
PID (the test, or the agent it serves) ends. Its standard streams are
/dev/null and it keeps no other descriptor its caller left open.

BEHAVIOUR is a comma-separated list; each reads the whole request (up to
the agent's half-close) before it answers, unless said otherwise:
  exit=N      reply with exit code N (default 0)
  output=N    an output of N bytes ("0123456789" repeated, ending in "END")
  truncated   the reply says the helper already shortened its output
  error=TEXT  the reply's error text (no commas)
  noexit      the reply has no exitCode member
  refuse      exit code 4 and "this helper does not serve that intent", as a
              correct helper answers the probe
  echo        exit code 0, "output" the exact request text, "error" "eof"
  extra       unknown members around exit code 3, "not in the window"
  twice       two objects in one reply
  exact       a reply of exactly 1048576 bytes; over: of 1048577 bytes
  flood       writes without end until the agent goes away
  stall       never answers (until the agent closes)
  close       closes without a byte
  noread      reads nothing and never answers (until the agent closes)
  early       reads 16 bytes, answers and closes before the request is
              complete
  gate=FILE   holds the answer until FILE exists (no commas in FILE)
  work=MS     takes MS milliseconds over the job before it answers
  scheduled=S the output says "reboot scheduled for TIME", TIME being S
              seconds from now in RFC 3339 UTC (negative: in the past)
  journal=DIR keeps a journal of jobs in DIR, as the root helper does: a
              job id carried out already (same intent, params and
              issuedAt) gets its recorded reply again and nothing runs; one
              still being carried out by this server gets exit code 75; one
              recorded as started by a server that is gone gets exit code 1
              and "the helper stopped while carrying out this job (started
              TIME); its outcome is unknown"; the same id with another
              request gets exit code 1. A job is carried out to the end
              even when the agent goes away meanwhile; each one carried out
              is appended to DIR/acted.log as {"jobId", "intent"}. A lookup
              ("lookup":true) is answered from the journal alone, with
              "journal" set: "finished" and the recorded reply, "in_progress"
              and 75, "outcome_unknown" and 1 with the sentence above, or
              "never_seen", 1 and "the helper has no record of this job"
  cutoff      with journal: carries the job out and records its reply, then
              closes the connection without a byte; the job's later requests
              get their answer
  busy        every request and lookup gets exit code 75 ("journal":
              "in_progress" for a lookup), and nothing runs
  oldproto    a lookup is refused as a helper of the previous protocol
              refuses an unknown member (exit code 1, no "journal")
  mode=OCTAL  the socket's permission bits (default 0666)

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
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lifeline  # noqa: E402

LIMIT = 1048576


def parse(spec):
    b = {"exit": 0, "output": 0, "truncated": False, "error": "", "noexit": False,
         "mode": 0o666, "canned": None, "stall": False, "close": False, "gate": None,
         "work": 0, "scheduled": None, "journal": None, "cutoff": False, "busy": False,
         "oldproto": False}
    for part in spec.split(","):
        if not part:
            continue
        key, _, value = part.partition("=")
        if key in ("exit", "output", "work", "scheduled"):
            b[key] = int(value)
        elif key == "mode":
            b[key] = int(value, 8)
        elif key in ("error", "gate", "journal"):
            b[key] = value
        elif key in ("truncated", "noexit", "stall", "close", "cutoff", "busy", "oldproto"):
            b[key] = True
        elif key in ("refuse", "echo", "extra", "twice", "exact", "over", "flood", "noread",
                     "early"):
            b["canned"] = key
        else:
            sys.exit(f"{sys.argv[0]}: unknown behaviour {part!r}")
    return b


def output_of(n):
    if n == 0:
        return ""
    body = ("0123456789" * (n // 10 + 1))[: max(0, n - 3)]
    return (body + "END")[-n:]


def reply_of_size(size):
    head, tail = '{"exitCode":0,"output":"', '"}'
    return head + "a" * (size - len(head) - len(tail)) + tail


def await_hangup(conn):
    p = select.poll()
    p.register(conn, select.POLLHUP | select.POLLERR)
    while not p.poll(1000):
        pass


def canned(name, request):
    if name == "refuse":
        return '{"exitCode":4,"error":"this helper does not serve that intent"}'
    if name == "echo":
        text = request.decode("utf-8", "replace")
        return '{"exitCode":0,"output":' + json.dumps(text, ensure_ascii=False) + ',"error":"eof"}'
    if name == "extra":
        return '{"version":2,"exitCode":3,"error":"not in the window","extra":{}}\n'
    if name == "twice":
        return '{"exitCode":4} {"exitCode":0}'
    if name == "exact":
        return reply_of_size(LIMIT)
    return reply_of_size(LIMIT + 1)  # over


log_lock = threading.Lock()
journal_lock = threading.Lock()
carrying = set()  # the job ids this server is carrying out now
cut = set()  # the job ids whose first reply "cutoff" has withheld


def job_of(data):
    try:
        return json.loads(data).get("jobId", "")
    except (ValueError, AttributeError):
        return ""


def rfc3339(t):
    return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def durable_write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    fd = os.open(os.path.dirname(path), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def reply_for(b):
    reply = {}
    if not b["noexit"]:
        reply["exitCode"] = b["exit"]
    output = output_of(b["output"])
    if b["scheduled"] is not None:
        when = datetime.now(timezone.utc) + timedelta(seconds=b["scheduled"])
        output = "reboot scheduled for " + rfc3339(when)
    if output:
        reply["output"] = output
    if b["truncated"]:
        reply["outputTruncated"] = True
    if b["error"]:
        reply["error"] = b["error"]
    return reply


def unknown_outcome(entry):
    return {"exitCode": 1,
            "error": "the helper stopped while carrying out this job (started " +
            entry["started"] + "); its outcome is unknown"}


def journal_path(b, job):
    return os.path.join(b["journal"], job + ".json")


def journal_entry(b, job):
    """The journal's record of job, or None; the caller holds journal_lock."""
    try:
        with open(journal_path(b, job)) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def looked_up(b, request):
    """The answer to a lookup: what the journal in b["journal"] knows."""
    job = request.get("jobId", "")
    with journal_lock:
        entry = journal_entry(b, job)
        if entry is None:
            return {"exitCode": 1, "error": "the helper has no record of this job",
                    "journal": "never_seen"}
        if "reply" in entry:
            return dict(entry["reply"], journal="finished")
        if job in carrying:
            return {"exitCode": 75, "journal": "in_progress"}
        return dict(unknown_outcome(entry), journal="outcome_unknown")


def journaled(b, data):
    """The reply for a request under the journal in b["journal"]."""
    request = json.loads(data)
    job = request.get("jobId", "")
    if request.get("lookup"):
        return looked_up(b, request)
    key = {k: request.get(k) for k in ("intent", "params", "issuedAt")}
    path = journal_path(b, job)
    with journal_lock:
        entry = journal_entry(b, job)
        if entry is not None:
            if entry["key"] != key:
                return {"exitCode": 1, "error": "this job id was used for another request"}
            if "reply" in entry:
                return entry["reply"]
            if job in carrying:
                return {"exitCode": 75, "error": "this job is still being carried out"}
            return unknown_outcome(entry)
        carrying.add(job)
        durable_write(path, json.dumps({"key": key, "started": rfc3339(datetime.now())}))
    try:
        if b["work"]:
            time.sleep(b["work"] / 1000)
        reply = reply_for(b)
        with journal_lock:
            # The reply is recorded before the job counts as carried out, so
            # that a test that saw it in acted.log finds it in the journal.
            durable_write(path, json.dumps({"key": key, "started": "", "reply": reply}))
            with open(os.path.join(b["journal"], "acted.log"), "a") as f:
                f.write(json.dumps({"jobId": job, "intent": key["intent"]}) + "\n")
                f.flush()
                os.fsync(f.fileno())
    finally:
        with journal_lock:
            carrying.discard(job)
    return reply


def serve(conn, path, b, log, spool, by_job):
    try:
        if b["canned"] == "noread":
            await_hangup(conn)
            return
        if b["canned"] == "early":
            got = b""
            while len(got) < 16:
                chunk = conn.recv(16 - len(got))
                if not chunk:
                    break
                got += chunk
            conn.sendall(b'{"exitCode":0}')
            return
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
        lookup = False
        try:
            lookup = bool(json.loads(data).get("lookup"))
        except (ValueError, AttributeError):
            pass
        if b["busy"]:
            reply = {"exitCode": 75}
            if lookup:
                reply["journal"] = "in_progress"
            conn.sendall(json.dumps(reply).encode())
            return
        if lookup and b["oldproto"]:
            conn.sendall(b'{"exitCode":1,"error":"privsep: the request could not be decoded: '
                         b'unknown member \\"lookup\\""}')
            return
        if b["gate"] and not lookup:
            while not os.path.exists(b["gate"]):
                time.sleep(0.05)
        if b["journal"]:
            reply = journaled(b, data)
            if b["cutoff"] and not lookup:
                with journal_lock:
                    first = job_of(data) not in cut
                    cut.add(job_of(data))
                if first:
                    return
            try:
                conn.sendall(json.dumps(reply).encode())
            except OSError:
                pass  # the agent went away; the job was carried out all the same
            return
        if b["work"]:
            time.sleep(b["work"] / 1000)
        if b["stall"]:
            await_hangup(conn)
            return
        if b["close"]:
            return
        if b["canned"] == "flood":
            chunk = b" " * 65536
            while True:
                conn.sendall(chunk)
        if b["canned"] is not None:
            conn.sendall(canned(b["canned"], data).encode())
            return
        conn.sendall(json.dumps(reply_for(b)).encode())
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
        b = parse(spec)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        s.bind(path)
        os.chmod(path, b["mode"])
        s.listen(64)
        servers.append((s, path, b))
    # Nothing the caller left open is kept: a descriptor inherited by
    # accident (a test runner's pipe) would stay open as long as the server.
    keep = {s.fileno() for s, _, _ in servers} | ({owner} if owner is not None else set())
    ready_r, ready_w = os.pipe()
    keep |= {ready_r, ready_w}
    for fd in range(3, 1024):
        if fd not in keep:
            try:
                os.close(fd)
            except OSError:
                pass
    pid = os.fork()
    if pid:
        os.close(ready_w)
        # The id goes out once the child leads its own group.
        if os.read(ready_r, 1) != b"r":
            sys.exit(f"{sys.argv[0]}: the server did not start")
        print(pid, flush=True)
        os._exit(0)
    os.close(ready_r)
    os.setsid()
    lifeline.detach_streams()
    if owner is not None:
        lifeline.follow(owner)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    os.write(ready_w, b"r")
    os.close(ready_w)

    def accept_loop(s, path, b):
        while True:
            conn, _ = s.accept()
            threading.Thread(target=serve, args=(conn, path, b, log, spool, by_job),
                             daemon=True).start()

    for s, path, b in servers:
        threading.Thread(target=accept_loop, args=(s, path, b), daemon=True).start()
    while True:
        time.sleep(3600)


main()
