"""Ties a test server's life to the process that started it.

A server that a test starts must not outlive the test: when the test
process ends, even by SIGKILL, every server it started ends too, so none
keeps a port, a socket or the test runner's output pipe. The owner is
watched through a pidfd, which names that one process and cannot be
confused with a later process that reuses its id.

  fd = lifeline.owner(args_owner)   # before forking into the background
  lifeline.follow(fd, cleanup)      # in the process that serves
"""
import os
import select
import sys
import threading


def owner(pid=None):
    """A pidfd for process `pid`, or for this process's parent when None.

    Exits when that process is already gone (or, for the parent, when this
    process was orphaned before the descriptor was opened).
    """
    parent = pid is None
    if parent:
        pid = os.getppid()
    try:
        fd = os.pidfd_open(pid)
    except OSError as e:
        sys.exit(f"{sys.argv[0]}: cannot watch process {pid}: {e}")
    if parent and os.getppid() != pid:
        sys.exit(f"{sys.argv[0]}: the process that started this one is gone")
    return fd


def follow(fd, cleanup=None):
    """Ends this process once the process behind pidfd `fd` has ended,
    after calling `cleanup` (which should not block)."""

    def watch():
        while True:
            try:
                if select.select([fd], [], [])[0]:
                    break
            except InterruptedError:
                continue
        try:
            if cleanup is not None:
                cleanup()
        finally:
            os._exit(0)

    threading.Thread(target=watch, name="lifeline", daemon=True).start()


def detach_streams():
    """Points standard input, output and error at /dev/null, so that a
    server in the background holds none of its caller's pipes."""
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    if null > 2:
        os.close(null)
