#!/usr/bin/env python3
"""Waits until a file system server started in the foreground has its mount
in place, or has ended; or, with --gone, until nothing is mounted on
MOUNTPOINT any more.

    wait_mount.py MOUNTPOINT PID
    wait_mount.py --gone MOUNTPOINT

Nothing here sleeps: the kernel signals each change of the mount table on
/proc/self/mountinfo (POLLPRI) and the end of the server on a pidfd
(POLLIN), and the wait blocks on both. Exits 0 once MOUNTPOINT is a mount
point, 1 when the server ended first (or has no process), 2 if neither
happened within a generous bound that only a wedged server reaches. With
--gone: 0 once MOUNTPOINT is not a mount point, 2 at the bound.
"""

import os
import re
import select
import sys
import time

BOUND_MS = 60_000


def unescape(field):
    """Mount points in mountinfo have space, tab, newline and backslash as
    octal escapes."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def mounted(table, mountpoint):
    table.seek(0)
    return any(unescape(line.split(" ")[4]) == mountpoint for line in table.read().splitlines())


def left_ms(deadline):
    """What is left of the bound, in whole milliseconds (0 once it is over):
    the bound holds for the whole wait, however often the table changes
    (other mounts come and go meanwhile)."""
    return max(0, int((deadline - time.monotonic()) * 1000))


def wait_gone(mountpoint):
    deadline = time.monotonic() + BOUND_MS / 1000
    with open("/proc/self/mountinfo") as table:
        poller = select.poll()
        poller.register(table.fileno(), select.POLLPRI | select.POLLERR)
        while mounted(table, mountpoint):
            if left_ms(deadline) == 0 or not poller.poll(left_ms(deadline)):
                return 2
    return 0


def main():
    if sys.argv[1] == "--gone":
        # Not resolved: a dead mount cannot be.
        return wait_gone(os.path.abspath(sys.argv[2]))
    mountpoint = os.path.realpath(sys.argv[1])
    try:
        server = os.pidfd_open(int(sys.argv[2]))
    except ProcessLookupError:
        return 1
    with open("/proc/self/mountinfo") as table:
        poller = select.poll()
        poller.register(table.fileno(), select.POLLPRI | select.POLLERR)
        poller.register(server, select.POLLIN)
        # A change after the table was opened wakes the first poll, so no
        # mount between the check and the wait is missed.
        deadline = time.monotonic() + BOUND_MS / 1000
        while not mounted(table, mountpoint):
            events = poller.poll(left_ms(deadline)) if left_ms(deadline) > 0 else []
            if not events:
                return 2
            if any(fd == server for fd, _ in events) and not mounted(table, mountpoint):
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
