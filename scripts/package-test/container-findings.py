#!/usr/bin/env python3
"""Judges what morlend-check wrote in the results directory (the argument)
inside the booted container; prints every problem and exits non-zero when
there is one."""
import json, pathlib, sys

out = pathlib.Path(sys.argv[1])
problems = []
def expect(ok, what):
    if not ok:
        problems.append(what)

def text(name):
    path = out / name
    return path.read_text().strip() if path.exists() else ""

def props(name):
    return dict(l.split("=", 1) for l in text(name).splitlines() if "=" in l)

# The service ran as the account, with no capabilities, no new privileges
# and a system call filter in force.
status = {}
for line in text("status.txt").splitlines():
    key, _, value = line.partition(":")
    status[key] = value.split()
uid = text("uid.txt")
if "Uid" not in status:
    expect(False, "the service was not running when the checks began")
else:
    expect(status["Uid"] == [uid] * 4 and uid != "0", f"service uids {status['Uid']}, account {uid}")
    for key in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        expect(status.get(key) == ["0000000000000000"], f"{key} {status.get(key)}")
    expect(status.get("NoNewPrivs") == ["1"], f"NoNewPrivs {status.get('NoNewPrivs')}")
    expect(status.get("Seccomp") == ["2"], f"Seccomp {status.get('Seccomp')}")

expect(text("install.rc") == "0", f"dpkg -i under systemd failed: {text('install.log')[-1500:]}")
expect(text("reinstall.rc") == "0", f"reinstalling under systemd failed: {text('install.log')[-1500:]}")
first, _, second = text("pids.txt").partition(" ")
expect(first not in ("", "0") and first == second,
       f"an upgrade restarted the service or stopped it (main pids {first!r} then {second!r})")
expect(text("sockets-kept.rc") == "0", "an upgrade restarted or stopped the helper sockets")
expect(props("restarts.txt").get("NRestarts") == "0", f"the service failed and was restarted: {text('restarts.txt')}")
expect(text("remove.rc") == "0", f"dpkg -r failed: {text('remove.log')[-1500:]}")
expect(text("left-running.txt") == "", f"processes of the account left after remove: {text('left-running.txt')}")
expect(all(l != "active" for l in text("sockets-after-remove.txt").splitlines()),
       f"helper sockets still active after remove: {text('sockets-after-remove.txt')}")
expect(text("socket-files-after-remove.txt") == "",
       f"socket files left in /run/morlend after remove: {text('socket-files-after-remove.txt')}")
expect(text("purge.rc") == "0", f"dpkg -P failed: {text('purge.log')[-1500:]}")
expect(text("account-after-purge.txt") == "", "the account is still there after purge")
expect(text("state-after-purge.txt") == "", f"state directories still there after purge: {text('state-after-purge.txt')}")
expect(text("units-after-purge.txt") == "", f"left after purge: {text('units-after-purge.txt')}")

# The helpers through their sockets (helpers-e2e.py judged them inside).
expect(text("helpers-e2e.rc") == "0",
       f"the helpers' checks did not run through: {text('helpers-e2e.out')[-2000:]}")
expect((out / "helpers-problems.txt").exists(), "the helpers' checks wrote no findings")
for line in text("helpers-problems.txt").splitlines():
    expect(False, f"helpers: {line}")

# The agent against devcp, through the helper (devcp-e2e).
expect(text("devcp-e2e.rc") == "0", f"the agent's run against devcp did not finish: {text('devcp-e2e.log')[-2000:]}")
expect((out / "devcp-problems.txt").exists(), "the agent's run against devcp wrote no findings")
for line in text("devcp-problems.txt").splitlines():
    expect(False, f"devcp: {line}")

# The journal: start, the policy report, the unenrolled notice, the stop,
# and systemd's own word that the stop was clean.
journal = text("journal.txt").splitlines()
stops = sum("Deactivated successfully" in l for l in journal)
expect(stops == 2, f"systemd recorded {stops} clean stops, not 2 (the restart with devcp's enrolment, the remove)")
expect(not any("Failed with result" in l for l in journal), "systemd recorded a failure of the service")
records = []
for line in journal:
    try:
        records.append(json.loads(line))
    except ValueError:
        pass
msgs = [r.get("msg") for r in records]
want = ["morlend agent starting", "effective local policy",
        "not enrolled; reporting local state only", "morlend agent stopping"]
seen = [m for m in msgs if m in want]
journal_tail = "\n  ".join(journal[-10:])
# The unenrolled run, up to the restart with devcp's enrolment. The agent
# may move to the reinstalled program by itself within it, which logs a
# start again; the run begins and ends as it must either way.
first_run = seen[:seen.index(want[-1]) + 1] if want[-1] in seen else seen
expect(first_run[:3] == want[:3] and first_run[-1:] == want[-1:],
       "the journal lacks the start, policy and unenrolled lines followed by a stop; "
       f"it ends:\n  {journal_tail}")
for r in records:
    expect(r.get("component") == "agent", f"record without component: {r}")
    if r.get("msg") == "effective local policy":
        expect(r.get("source") == "/etc/morlend/policy.toml", f"policy source {r.get('source')}")

# facts through the unit's sandbox gathers what it gathers without it.
docs = {}
for name in ("plain", "unit"):
    rc = text(f"facts-{name}.rc")
    expect(rc == "0", f"facts ({name}) exited {rc}: {text(f'facts-{name}.err')[-2000:]}")
    try:
        docs[name] = json.loads(text(f"facts-{name}.json"))
    except ValueError as e:
        expect(False, f"facts ({name}) is not JSON: {e}")
if len(docs) == 2:
    plain, unit = docs["plain"], docs["unit"]
    def shape(doc):
        extra = doc.get("extra", {})
        return {
            "sections": sorted(doc),
            "extra": sorted(extra),
            "packages.incomplete": doc["packages"].get("incomplete", False),
            "reboot.conclusive": doc["reboot"].get("conclusive", False),
            "subscription": doc["subscription"],
            "units": len(doc.get("services", [])) > 0,
            "interfaces": sorted(i.get("name") for i in extra.get("network", {}).get("interfaces", [])),
            "network.note": extra.get("network", {}).get("note"),
            "containers.scanComplete": extra.get("containers", {}).get("scanComplete"),
            "containers.note": extra.get("containers", {}).get("note"),
        }
    a, b = shape(plain), shape(unit)
    for key in a:
        expect(a[key] == b[key], f"{key}: {a[key]!r} without the sandbox, {b[key]!r} with it")
    expect(b["units"], "no units listed over D-Bus under the sandbox")
    expect(b["interfaces"], "no network interfaces under the sandbox")
    expect("containers" in b["extra"], "no containers section under the sandbox")

if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
