#!/usr/bin/python3
"""A private D-Bus with stand-ins for the systemd manager and logind.

  system_bus.py DIR [--lifetime S] [--owner PID]

Starts a dbus-daemon listening on DIR/bus (allow-all policy, mode 0666 so
that an unprivileged agent reaches it) and serves on it:
  org.freedesktop.systemd1.Manager:
    ListUnitsByPatterns over the units below;
    Subscribe, StartUnit, StopUnit, RestartUnit: each unit call returns a
    new job path and, a moment later, emits JobRemoved for it with the
    result "failed" for a unit whose name begins with "fails", "done"
    otherwise; a unit whose name begins with "missing" is refused with
    org.freedesktop.systemd1.NoSuchUnit.
  org.freedesktop.login1.Manager: SetWallMessage, ScheduleShutdown (which
    replaces what was scheduled), CancelScheduledShutdown and the property
    ScheduledShutdown ("" and 2^64-1 when nothing is scheduled, as logind
    answers), as logind keeps one scheduled shutdown at a time.
Every call but the unit listing is appended to DIR/calls as one line: the
method and its arguments separated by blanks. When DIR/on-cancel exists as
CancelScheduledShutdown arrives, its first line names a file and the rest
of it is written there (a new file renamed into place, mode 0600), as a
helper that records a reboot of its own while the cancel is under way
would; a test writes it whenever it likes, it is read at each cancel. When the bus and the
services are ready it prints the process group id of both (kill -TERM -ID
ends them) and exits; the server exits by itself after --lifetime seconds
(default 300), or when process PID (the test) ends, and the bus goes with
it.
"""
import ctypes
import fnmatch
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lifeline  # noqa: E402

PR_SET_PDEATHSIG = 1

UNITS = [
    ("ssh.service", "OpenBSD Secure Shell server", "loaded", "active", "running"),
    ("cron.service", "Regular background program processing daemon", "loaded", "active",
     "running"),
    ("apt-daily.timer", "Daily apt download activities", "loaded", "active", "waiting"),
    ("dbus.socket", "D-Bus System Message Bus Socket", "loaded", "active", "running"),
    ("tmp.mount", "Temporary Directory", "loaded", "active", "mounted"),
]

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={dir}/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/>
<allow own="*"/><allow user="*"/><allow eavesdrop="true"/></policy></busconfig>
"""


def main():
    d = sys.argv[1]
    options = dict(zip(sys.argv[2::2], sys.argv[3::2]))
    lifetime = int(options.get("--lifetime", "300"))
    owner = lifeline.owner(int(options["--owner"])) if "--owner" in options else None
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid:
        os.close(ready_w)
        if os.read(ready_r, 16):
            print(pid, flush=True)
            os._exit(0)
        os._exit(1)
    os.close(ready_r)
    os.setsid()
    lifeline.detach_streams()
    with open(os.path.join(d, "bus.conf"), "w") as f:
        f.write(CONFIG.format(dir=d))
    libc = ctypes.CDLL(None, use_errno=True)
    server = os.getpid()

    def die_with_server():
        # The bus ends with this server however it ends.
        if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL) != 0 or os.getppid() != server:
            os._exit(1)

    daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                               "--config-file=" + os.path.join(d, "bus.conf")],
                              stdout=subprocess.PIPE, preexec_fn=die_with_server)
    if owner is not None:
        lifeline.follow(owner, lambda: os.killpg(0, signal.SIGKILL))
    address = daemon.stdout.readline().decode().strip()
    os.chmod(os.path.join(d, "bus"), 0o666)

    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)

    def record(*words):
        with open(os.path.join(d, "calls"), "a") as f:
            f.write(" ".join(str(w) for w in words) + "\n")

    def write_on_cancel():
        try:
            with open(os.path.join(d, "on-cancel")) as f:
                target, _, content = f.read().partition("\n")
        except FileNotFoundError:
            return
        temporary = target + ".on-cancel"
        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(content)
        os.replace(temporary, target)

    class Systemd(dbus.service.Object):
        next_job = 1

        def __init__(self, name):
            dbus.service.Object.__init__(self, name, "/org/freedesktop/systemd1")

        @dbus.service.method("org.freedesktop.systemd1.Manager", in_signature="asas",
                             out_signature="a(ssssssouso)")
        def ListUnitsByPatterns(self, states, patterns):
            out = []
            for name, desc, load, active, sub in UNITS:
                if any(fnmatch.fnmatchcase(name, p) for p in patterns):
                    out.append((name, desc, load, active, sub, "",
                                dbus.ObjectPath("/org/freedesktop/systemd1/unit/x"),
                                dbus.UInt32(0), "", dbus.ObjectPath("/")))
            return dbus.Array(out, signature="(ssssssouso)")

        @dbus.service.method("org.freedesktop.systemd1.Manager")
        def Subscribe(self):
            record("Subscribe")

        def queue(self, method, unit, mode):
            record(method, unit, mode)
            if unit.startswith("missing"):
                raise dbus.exceptions.DBusException(
                    "Unit %s not found." % unit, name="org.freedesktop.systemd1.NoSuchUnit")
            job_id = Systemd.next_job
            Systemd.next_job += 1
            path = "/org/freedesktop/systemd1/job/%d" % job_id
            result = "failed" if unit.startswith("fails") else "done"
            GLib.timeout_add(50, lambda: (self.JobRemoved(dbus.UInt32(job_id),
                                                          dbus.ObjectPath(path), unit, result),
                                          False)[1])
            return dbus.ObjectPath(path)

        @dbus.service.method("org.freedesktop.systemd1.Manager", in_signature="ss",
                             out_signature="o")
        def StartUnit(self, unit, mode):
            return self.queue("StartUnit", unit, mode)

        @dbus.service.method("org.freedesktop.systemd1.Manager", in_signature="ss",
                             out_signature="o")
        def StopUnit(self, unit, mode):
            return self.queue("StopUnit", unit, mode)

        @dbus.service.method("org.freedesktop.systemd1.Manager", in_signature="ss",
                             out_signature="o")
        def RestartUnit(self, unit, mode):
            return self.queue("RestartUnit", unit, mode)

        @dbus.service.signal("org.freedesktop.systemd1.Manager", signature="uoss")
        def JobRemoved(self, job_id, path, unit, result):
            pass

    class Logind(dbus.service.Object):
        NOTHING = ("", 2**64 - 1)
        scheduled = NOTHING

        def __init__(self, name):
            dbus.service.Object.__init__(self, name, "/org/freedesktop/login1")

        @dbus.service.method("org.freedesktop.login1.Manager", in_signature="sb")
        def SetWallMessage(self, message, enable):
            record("SetWallMessage", repr(str(message)), bool(enable))

        @dbus.service.method("org.freedesktop.login1.Manager", in_signature="st")
        def ScheduleShutdown(self, kind, usec):
            record("ScheduleShutdown", kind, int(usec))
            Logind.scheduled = (str(kind), int(usec))

        @dbus.service.method("org.freedesktop.login1.Manager", out_signature="b")
        def CancelScheduledShutdown(self):
            record("CancelScheduledShutdown")
            write_on_cancel()
            had = Logind.scheduled[0] != ""
            Logind.scheduled = Logind.NOTHING
            return had

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            if interface == "org.freedesktop.login1.Manager" and prop == "ScheduledShutdown":
                kind, usec = Logind.scheduled
                return dbus.Struct((kind, dbus.UInt64(usec)), signature="st", variant_level=1)
            raise dbus.exceptions.DBusException(
                "no property %s.%s" % (interface, prop),
                name="org.freedesktop.DBus.Error.UnknownProperty")

    Systemd(dbus.service.BusName("org.freedesktop.systemd1", bus))
    Logind(dbus.service.BusName("org.freedesktop.login1", bus))
    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(lifetime, loop.quit)
    os.write(ready_w, b"ok")
    os.close(ready_w)
    try:
        loop.run()
    finally:
        daemon.terminate()


main()
