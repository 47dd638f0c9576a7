#!/usr/bin/env python3
"""The root helpers of the installed packages in the booted container, through
their real sockets: their modes, doctor as the agent's account, peers that
may not ask, and the operations against a local apt repository, units and
logind.

  helpers-e2e.py RESULTS REPO_MAKER

Runs as root inside the container (morlend-check starts it once both
packages are installed). Every request is sent as the agent sends it, as
the morlend account, one JSON object and a half-close, one reply back.
Writes what happened to RESULTS/helpers.log and every problem found, one
per line, to RESULTS/helpers-problems.txt (empty when all is well)."""
import base64
import datetime
import hashlib
import json
import os
import pathlib
import stat
import subprocess
import sys
import threading
import time

results = pathlib.Path(sys.argv[1])
repo_maker = sys.argv[2]
log_file = open(results / "helpers.log", "w")
problems = []

SOCKETS = ("apply-updates", "restart-unit", "reboot-host")
REPO = pathlib.Path("/srv/morlend-repo")
VERSION_FILE = pathlib.Path("/usr/share/morlend-sample/version")
POLICY = pathlib.Path("/etc/morlend/policy.toml")
SIGNERS = pathlib.Path("/etc/morlend/trusted-signers")
HOST_ID_PIN = pathlib.Path("/var/lib/morlend-helper/host-id")
# The host id devcp-e2e enrols with later, so that the pin fits it too.
HOST_ID = "e2e"
DESTRUCTIVE = ("packages.applyAll", "service.start", "service.stop", "service.restart",
               "host.reboot")

# Ed25519 signing (RFC 8032's reference algorithm), for the host owner's
# offline key: root checks the signature of every destructive job itself,
# and the tree has no signing tool of its own.

_P = 2**255 - 19
_Q = 2**252 + 27742317777372353535851937790883648493
_D = -121665 * pow(121666, _P - 2, _P) % _P


def _inv(x):
    return pow(x, _P - 2, _P)


def _recover_x(y, sign):
    x2 = (y * y - 1) * _inv(_D * y * y + 1) % _P
    x = pow(x2, (_P + 3) // 8, _P)
    if (x * x - x2) % _P != 0:
        x = x * pow(2, (_P - 1) // 4, _P) % _P
    if x & 1 != sign:
        x = _P - x
    return x


_GY = 4 * _inv(5) % _P
_GX = _recover_x(_GY, 0)
_G = (_GX, _GY, 1, _GX * _GY % _P)


def _add(p, q):
    a = (p[1] - p[0]) * (q[1] - q[0]) % _P
    b = (p[1] + p[0]) * (q[1] + q[0]) % _P
    c = 2 * p[3] * q[3] * _D % _P
    d = 2 * p[2] * q[2] % _P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % _P, g * h % _P, f * g % _P, e * h % _P)


def _mul(s, p):
    q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            q = _add(q, p)
        p = _add(p, p)
        s >>= 1
    return q


def _compress(p):
    zinv = _inv(p[2])
    x, y = p[0] * zinv % _P, p[1] * zinv % _P
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


def _expand(secret):
    h = hashlib.sha512(secret).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def _hq(data):
    return int.from_bytes(hashlib.sha512(data).digest(), "little") % _Q


def ed25519_public_key(secret):
    return _compress(_mul(_expand(secret)[0], _G))


def ed25519_sign(secret, message):
    a, prefix = _expand(secret)
    pub = _compress(_mul(a, _G))
    r = _hq(prefix + message)
    rr = _compress(_mul(r, _G))
    s = (r + _hq(rr + pub + message) * a) % _Q
    return rr + int.to_bytes(s, 32, "little")


OWNER_SEED = os.urandom(32)
SIGNERS.write_text("ed25519 " + base64.b64encode(
    bytes.fromhex("302a300506032b6570032100") + ed25519_public_key(OWNER_SEED)).decode() +
    " e2e-owner\n")
HOST_ID_PIN.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
HOST_ID_PIN.write_text(HOST_ID + "\n")
HOST_ID_PIN.chmod(0o600)


def signed_job(job_id, intent, params, not_before):
    """The job as the control plane sends it, signed by the owner's key for
    HOST_ID, open for an hour from `not_before` (RFC 3339, whole seconds)."""
    not_after = (datetime.datetime.strptime(not_before, "%Y-%m-%dT%H:%M:%SZ") +
                 datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
    nonce = "e2e-" + job_id
    payload = {"jobId": job_id, "hostId": HOST_ID, "intent": intent, "params": params or {},
               "notBefore": not_before, "notAfter": not_after, "nonce": nonce}
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    signature = ed25519_sign(OWNER_SEED, text.encode())
    return {"id": job_id, "intent": intent, "params": params, "issuedAt": not_before,
            "notBefore": not_before, "notAfter": not_after, "nonce": nonce,
            "signature": base64.b64encode(signature).decode(), "signerKeyId": "e2e-owner",
            "signerAlgorithm": "ed25519"}


def log(*parts):
    print(*parts, file=log_file, flush=True)


passed = 0


def expect(ok, what):
    """Records a problem described by `what` unless `ok`."""
    global passed
    if ok:
        passed += 1
    else:
        log("FAIL", what)
        problems.append(what)
    return ok


def run(*cmd, check=False):
    p = subprocess.run(cmd, capture_output=True, text=True)
    log("$", " ".join(cmd), "->", p.returncode)
    if p.stdout.strip():
        log(p.stdout.rstrip()[-3000:])
    if p.stderr.strip():
        log(p.stderr.rstrip()[-3000:])
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {p.returncode}")
    return p


# The request client, run in a child as the peer: sends one request on the
# socket and prints the reply (or the connect error) as one JSON line.
CLIENT = r"""
import json, socket, sys
path, request = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(path)
except OSError as e:
    print(json.dumps({"connectError": e.strerror}))
    sys.exit(0)
s.sendall(request.encode())
s.shutdown(socket.SHUT_WR)
reply = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    reply += chunk
print(json.dumps({"reply": reply.decode()}))
"""


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


job_counter = 0
last_request = ""
reached = []  # the job ids of requests that got a reply


def ask(sock, intent, params, as_user=("runuser", "-u", "morlend", "--")):
    """Sends one request to /run/morlend/SOCK as the peer given; returns the
    decoded reply (a dict), or {"connectError": ...}."""
    global job_counter, last_request
    job_counter += 1
    # Job ids are letters and digits, as the agent's are.
    job_id = f"e2e{job_counter:03d}"
    issued = now_text()
    body = {"jobId": job_id, "intent": intent, "params": params, "issuedAt": issued}
    if intent in DESTRUCTIVE:
        body["job"] = signed_job(job_id, intent, params, issued)
    request = json.dumps(body)
    last_request = request
    return send(sock, request, as_user)


def send(sock, request, as_user=("runuser", "-u", "morlend", "--")):
    """Sends the request text to /run/morlend/SOCK as the peer given."""
    p = subprocess.run([*as_user, "/usr/bin/python3", "-c", CLIENT,
                        f"/run/morlend/{sock}.sock", request],
                       capture_output=True, text=True, timeout=900)
    log(f"> {sock} {request}")
    try:
        out = json.loads(p.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        log("client failed:", p.returncode, p.stderr[-2000:])
        return {"clientError": p.stderr[-500:]}
    if "reply" in out:
        reached.append(json.loads(request)["jobId"])
        try:
            reply = json.loads(out["reply"])
        except ValueError:
            reply = {"undecodable": out["reply"][-500:]}
        log("<", json.dumps(reply)[-4000:])
        return reply
    log("<", out)
    return out


def write_policy(text):
    POLICY.write_text("[containers]\nreport = true\n" + text)


def sample_version():
    return VERSION_FILE.read_text().strip() if VERSION_FILE.exists() else ""


def use_suites(*names):
    # Only the local repository: the container has no network of its own
    # to rely on, and nothing else may change under the upgrades.
    pathlib.Path("/etc/apt/sources.list").write_text(
        "".join((REPO / f"{n}.list").read_text() for n in names))


# ----------------------------------------------------------------------------
# The sockets, as the package left them: listening, root:morlend 0660.
for name in SOCKETS:
    path = pathlib.Path(f"/run/morlend/{name}.sock")
    active = run("systemctl", "is-active", f"morlend-{name}.socket").stdout.strip()
    expect(active == "active", f"morlend-{name}.socket is {active!r}, not active")
    enabled = run("systemctl", "is-enabled", f"morlend-{name}.socket").stdout.strip()
    expect(enabled == "enabled", f"morlend-{name}.socket is {enabled!r}, not enabled")
    if expect(path.exists() and stat.S_ISSOCK(path.stat().st_mode), f"{path} is a socket"):
        st = path.stat()
        owner = f"{stat.S_IMODE(st.st_mode):o} {st.st_uid}:{st.st_gid}"
        import grp
        want = f"660 0:{grp.getgrnam('morlend').gr_gid}"
        expect(owner == want, f"{path} is {owner}, not {want} (root:morlend 0660)")

# doctor as the account sees all three helpers answer.
doctor = run("runuser", "-u", "morlend", "--", "/usr/bin/morlend-agent", "doctor")
expect(doctor.returncode == 0, f"doctor as morlend exited {doctor.returncode}")
expect("the privileged path is intact" in doctor.stdout,
       f"doctor as morlend did not find the privileged path intact: {doctor.stdout[-800:]}")

# A peer that is neither root nor the account: the socket's mode keeps out
# nobody; nobody with the morlend group gets through the mode, and the
# helper refuses it by its uid.
reply = ask("restart-unit", "morlend.unroutable.probe", {},
            as_user=("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"))
expect(reply.get("connectError") == "Permission denied",
       f"nobody connecting to the socket: {reply}")
reply = ask("restart-unit", "service.restart", {"unit": "morlend-sample-sleeper.service"},
            as_user=("setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=morlend"))
expect(reply.get("exitCode") == 1 and "may not use this helper" in reply.get("error", ""),
       f"nobody in the morlend group was not refused by the helper: {reply}")
# The helper answers a refused peer before reading its request, so the
# audit line names no job id for it.
if reached and reached[-1] == f"e2e{job_counter:03d}":
    reached.pop()

# ----------------------------------------------------------------------------
# Updates from a local repository: morlend-sample 1.0 installed, 1.1 in a
# security suite, 1.2 in an ordinary updates suite.
run(repo_maker, str(REPO), check=True)
run("dpkg", "-i", str(REPO / "morlend-sample_1.0_all.deb"), check=True)
for f in pathlib.Path("/etc/apt/sources.list.d").glob("*"):
    f.unlink()
write_policy('[updates]\nallow = "all"\n')

# With 1.2 the candidate, the pending upgrade is an ordinary one, so a
# security apply leaves the package alone.
use_suites("base", "security", "updates")
reply = ask("apply-updates", "packages.applySecurity", {})
expect(reply.get("exitCode") == 0, f"applySecurity (ordinary update pending) failed: {reply}")
expect(sample_version() == "1.0",
       f"applySecurity installed an ordinary update: morlend-sample is {sample_version()}")

use_suites("base", "security")
reply = ask("apply-updates", "packages.applySecurity", {})
expect(reply.get("exitCode") == 0, f"applySecurity failed: {reply}")
expect(sample_version() == "1.1", f"after applySecurity morlend-sample is {sample_version()}, not 1.1")
expect("morlend-sample" in reply.get("output", ""), "applySecurity's output does not show the upgrade")

use_suites("base", "security", "updates")
reply = ask("apply-updates", "packages.applyAll", {"rebootIfRequired": False})
expect(reply.get("exitCode") == 0, f"applyAll failed: {reply}")
expect(sample_version() == "1.2", f"after applyAll morlend-sample is {sample_version()}, not 1.2")

# A dpkg run killed half-way (in a maintainer script, as a power cut or a
# kill -9 would leave it): the next apply finishes it first.
slow = pathlib.Path("/tmp/morlend-slowpost")
(slow / "DEBIAN").mkdir(parents=True, exist_ok=True)
(slow / "DEBIAN" / "control").write_text(
    "Package: morlend-slowpost\nVersion: 1.0\nArchitecture: all\n"
    "Maintainer: Morlend Developers <dev@morlend.invalid>\n"
    "Description: package whose configuration can be held up\n")
(slow / "DEBIAN" / "postinst").write_text(
    "#!/bin/sh\nif [ -e /run/morlend-slow ]; then\n"
    "  touch /run/morlend-slow.in; sleep \"$(cat /run/morlend-slow)\"\nfi\n")
(slow / "DEBIAN" / "postinst").chmod(0o755)
run("dpkg-deb", "--root-owner-group", "--build", str(slow), "/tmp/morlend-slowpost.deb", check=True)
SLOW = pathlib.Path("/run/morlend-slow")
SLOW_IN = pathlib.Path("/run/morlend-slow.in")


def wait_for(path):
    for _ in range(600):
        if path.exists():
            return True
        time.sleep(0.1)
    return False


def kill_dpkg_in_postinst():
    """Leaves morlend-slowpost half-configured, as a killed dpkg run does."""
    SLOW.write_text("120")
    SLOW_IN.unlink(missing_ok=True)
    dpkg = subprocess.Popen(["dpkg", "-i", "/tmp/morlend-slowpost.deb"], start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(SLOW_IN)
    os.killpg(dpkg.pid, 9)
    dpkg.wait()
    status = run("dpkg-query", "-W", "-f=${Status}", "morlend-slowpost").stdout.strip()
    expect(status == "install ok half-configured", f"the killed dpkg run left {status!r}")


kill_dpkg_in_postinst()
SLOW.unlink()
reply = ask("apply-updates", "packages.applySecurity", {})
expect(reply.get("exitCode") == 0, f"the apply after a killed dpkg run failed: {reply}")
status = run("dpkg-query", "-W", "-f=${Status}", "morlend-slowpost").stdout.strip()
expect(status == "install ok installed", f"the apply did not finish the killed run: {status!r}")
expect(run("dpkg", "--audit").stdout.strip() == "", "dpkg --audit still finds packages to finish")

# A stop of the helper's service (a shutdown, systemctl stop) while dpkg
# runs a maintainer script: the step runs to its end and the reply still
# goes out, instead of dpkg being killed half-way.
kill_dpkg_in_postinst()
SLOW.write_text("3")
SLOW_IN.unlink(missing_ok=True)
stopped_reply = {}
asker = threading.Thread(target=lambda: stopped_reply.update(
    ask("apply-updates", "packages.applySecurity", {})))
asker.start()
if expect(wait_for(SLOW_IN), "the apply did not reach the held-up maintainer script"):
    run("systemctl", "stop", "morlend-apply-updates@*.service")
asker.join()
SLOW.unlink()
# The step under way (dpkg finishing the killed run) ends; no further step
# starts, and the reply says where the apply stopped.
expect(stopped_reply.get("exitCode") == 1
       and stopped_reply.get("error") == "helper: stopped before refreshing the package lists",
       f"an apply whose service was stopped during dpkg did not answer that it stopped: "
       f"{stopped_reply}")
status = run("dpkg-query", "-W", "-f=${Status}", "morlend-slowpost").stdout.strip()
expect(status == "install ok installed", f"a stop during dpkg left morlend-slowpost {status!r}")

# The policy as the host owner wrote it: none means no update at all.
write_policy('[updates]\nallow = "none"\n')
reply = ask("apply-updates", "packages.applySecurity", {})
expect(reply.get("exitCode") == 3, f"allow = \"none\" did not refuse with 3: {reply}")

# ----------------------------------------------------------------------------
# Units through systemd's manager.
write_policy('[services]\nrestartable = ["morlend-sample-*.service"]\n')
pathlib.Path("/etc/systemd/system/morlend-sample-sleeper.service").write_text(
    "[Service]\nExecStart=/bin/sleep infinity\n")
pathlib.Path("/etc/systemd/system/morlend-sample-broken.service").write_text(
    "[Service]\nType=oneshot\nExecStart=/bin/false\n")
run("systemctl", "daemon-reload", check=True)
run("systemctl", "start", "morlend-sample-sleeper.service", check=True)


def started_at(unit):
    return run("systemctl", "show", "-P", "ExecMainStartTimestampMonotonic", unit).stdout.strip()


before = started_at("morlend-sample-sleeper.service")
time.sleep(0.2)
reply = ask("restart-unit", "service.restart", {"unit": "morlend-sample-sleeper.service"})
expect(reply.get("exitCode") == 0, f"service.restart failed: {reply}")
after = started_at("morlend-sample-sleeper.service")
expect(before not in ("", "0") and after not in ("", "0", before),
       f"the unit's start time did not move ({before} then {after})")
# The same request again is answered from the helpers' journal of jobs,
# which StateDirectory= keeps writable under the unit's ProtectSystem=strict:
# the recorded reply, and the unit is not restarted a second time.
job = json.loads(last_request)["jobId"]
again = send("restart-unit", last_request)
expect(again == reply, f"a repeated request got {again}, not the recorded {reply}")
expect(started_at("morlend-sample-sleeper.service") == after,
       "a repeated request restarted the unit again")
for path, mode in ((pathlib.Path("/var/lib/morlend-helper/jobs"), 0o700),
                   (pathlib.Path(f"/var/lib/morlend-helper/jobs/{job}.json"), 0o600)):
    if expect(path.exists(), f"{path} does not exist"):
        st = path.stat()
        got = f"{stat.S_IMODE(st.st_mode):o} {st.st_uid}"
        expect(got == f"{mode:o} 0", f"{path} is {got}, not {mode:o} owned by root")
reply = ask("restart-unit", "service.start", {"unit": "morlend-sample-broken.service"})
expect(reply.get("exitCode") == 1 and "failed" in reply.get("error", ""),
       f"a unit that fails to start was not a failed job: {reply}")
state = run("systemctl", "is-failed", "morlend-sample-broken.service").stdout.strip()
expect(state == "failed", f"the broken unit is {state!r}, not failed")
reply = ask("restart-unit", "service.restart", {"unit": "ssh.service"})
expect(reply.get("exitCode") == 3, f"a unit outside services.restartable was not refused: {reply}")

# ----------------------------------------------------------------------------
# A reboot scheduled through logind, seen there, and cancelled.
write_policy('[updates]\nreboot = "window"\nwindow = "00:00-00:00"\n')
reply = ask("reboot-host", "host.reboot", {"delaySeconds": 3600, "message": "e2e reboot"})
expect(reply.get("exitCode") == 0, f"host.reboot failed: {reply}")
scheduled = run("busctl", "get-property", "org.freedesktop.login1", "/org/freedesktop/login1",
                "org.freedesktop.login1.Manager", "ScheduledShutdown").stdout.split()
expect(len(scheduled) == 3 and scheduled[1] == '"reboot"' and int(scheduled[2]) > 0,
       f"logind has no reboot scheduled: {scheduled}")
if len(scheduled) == 3 and scheduled[2].isdigit():
    left = int(scheduled[2]) / 1e6 - time.time()
    expect(3000 < left <= 3600, f"the reboot is {left:.0f}s away, not about an hour")
run("busctl", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
    "org.freedesktop.login1.Manager", "CancelScheduledShutdown")
scheduled = run("busctl", "get-property", "org.freedesktop.login1", "/org/freedesktop/login1",
                "org.freedesktop.login1.Manager", "ScheduledShutdown").stdout.split()
# logind answers an empty type once nothing is scheduled.
expect(scheduled[1:2] == ['""'], f"the scheduled reboot was not cancelled: {scheduled}")

# ----------------------------------------------------------------------------
# A pause cancels the reboot the helper scheduled, at every pause, and
# leaves an administrator's own alone. The reboot above was cancelled by
# hand, so its record is a stale one to begin with.
PAUSED = pathlib.Path("/etc/morlend/paused")
RECORD = pathlib.Path("/var/lib/morlend-helper/scheduled-reboot.json")


def scheduled_shutdown():
    """logind's scheduled shutdown as (kind, usec); ("", 0) when none."""
    out = run("busctl", "get-property", "org.freedesktop.login1", "/org/freedesktop/login1",
              "org.freedesktop.login1.Manager", "ScheduledShutdown").stdout.split()
    if len(out) == 3 and out[2].isdigit():
        return out[1].strip('"'), int(out[2])
    return "?", -1


def cancel_lines():
    """The lines morlend-cancel-reboot.service wrote, parsed, in order."""
    out = subprocess.run(["journalctl", "-o", "cat", "-u", "morlend-cancel-reboot.service"],
                         capture_output=True, text=True).stdout
    lines = []
    for line in out.splitlines():
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if isinstance(rec, dict) and rec.get("msg") == "helper cancel-reboot":
            lines.append(rec)
    return lines


def wait_until(ready, seconds=15):
    for _ in range(seconds * 10):
        if ready():
            return True
        time.sleep(0.1)
    return False


def pause():
    """Pauses the host; returns the cancel-reboot line the pause gave."""
    before = len(cancel_lines())
    PAUSED.touch()
    if not expect(wait_until(lambda: len(cancel_lines()) > before),
                  "pausing did not run morlend-cancel-reboot.service"):
        return {}
    line = cancel_lines()[-1]
    log("cancel-reboot:", json.dumps(line))
    return line


def resume():
    before = len(cancel_lines())
    PAUSED.unlink()
    time.sleep(1)
    expect(len(cancel_lines()) == before, "resuming ran the cancel (its condition should skip it)")


write_policy('[updates]\nreboot = "window"\nwindow = "00:00-00:00"\n')
active = run("systemctl", "is-active", "morlend-cancel-reboot.path").stdout.strip()
expect(active == "active", f"morlend-cancel-reboot.path is {active!r}, not active")
for pause_no in (1, 2):
    reply = ask("reboot-host", "host.reboot", {"delaySeconds": 3600, "message": "e2e pause"})
    expect(reply.get("exitCode") == 0, f"host.reboot before pause {pause_no} failed: {reply}")
    kind, usec = scheduled_shutdown()
    expect(kind == "reboot", f"no reboot scheduled before pause {pause_no}: {kind} {usec}")
    if expect(RECORD.exists(), f"no record of the helper's reboot at {RECORD}"):
        modes = (stat.S_IMODE(RECORD.stat().st_mode), stat.S_IMODE(RECORD.parent.stat().st_mode))
        expect(modes == (0o600, 0o700), f"record and state directory modes {modes}")
    line = pause()
    expect(scheduled_shutdown()[0] == "",
           f"pause {pause_no} left logind's reboot in place: {scheduled_shutdown()}")
    expect(line.get("outcome") == "cancelled" and line.get("reboot_at"),
           f"pause {pause_no} logged {line}")
    expect(not RECORD.exists(), f"pause {pause_no} left the record behind")
    # The marker stays: the one-shot ran once, and the watch goes on.
    time.sleep(1)
    expect(len([x for x in cancel_lines() if x.get("reboot_at") == line.get("reboot_at")]) == 1,
           f"the cancel ran more than once while paused: {cancel_lines()[-3:]}")
    active = run("systemctl", "is-active", "morlend-cancel-reboot.path").stdout.strip()
    expect(active == "active", f"after pause {pause_no} the path unit is {active!r}")
    resume()

# An administrator's own reboot stays scheduled through a pause.
run("shutdown", "-r", "+30")
kind, usec = scheduled_shutdown()
expect(kind == "reboot", f"shutdown -r +30 scheduled no reboot: {kind} {usec}")
line = pause()
expect(scheduled_shutdown() == (kind, usec),
       f"the pause touched the administrator's reboot: {scheduled_shutdown()}, was {usec}")
expect(line.get("outcome") == "left_alone" and "left alone" in line.get("note", ""),
       f"the pause did not say it left the administrator's reboot alone: {line}")
run("shutdown", "-c")
expect(scheduled_shutdown()[0] == "", "shutdown -c left a shutdown scheduled")
resume()
score = run("systemd-analyze", "security", "--threshold=10", "morlend-cancel-reboot.service")
expect(score.returncode == 0, "morlend-cancel-reboot.service is exposed above 1.0")

# ----------------------------------------------------------------------------
# Every request left its audit line in the journal of its instance.
time.sleep(1)
journal = run("journalctl", "-o", "cat", "-u", "morlend-apply-updates@*", "-u",
              "morlend-restart-unit@*", "-u", "morlend-reboot-host@*").stdout
audits = []
for line in journal.splitlines():
    try:
        rec = json.loads(line)
    except ValueError:
        continue
    if isinstance(rec, dict) and rec.get("component") == "helper" and "outcome" in rec:
        audits.append(rec)
by_job = {r.get("job_id"): r for r in audits}
missing = [j for j in reached if j not in by_job]
expect(not missing, f"no audit line for {missing}; the journal holds {len(audits)}")
refused = [r for r in audits if r.get("peer_uid") == 65534]
expect(len(refused) == 1 and refused[0].get("outcome") == "refused_peer"
       and refused[0].get("job_id", "") == "",
       f"the audit line of nobody's request: {refused}")

log(f"{passed} checks passed, {len(problems)} failed")
(results / "helpers-problems.txt").write_text("".join(p + "\n" for p in problems))
