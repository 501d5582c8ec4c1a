"""What the script tests share: the command under test, bounded runs of it
and of the mastering tools, the checks every table makes of a run, and runs
with an output stream on a pseudo-terminal.

    parser = harness.arguments()          # --isofs PATH [--module PATH]
    args, rest = harness.start(parser, tools=("xorriso",))
    out = harness.check_ok(self, harness.isofs("ls", image))

Every run here is bounded: a command that waits for ever is a fault of the
command, and the test says so (subprocess.TimeoutExpired) well within the
test's own CTest timeout instead of hanging until it.
"""

import argparse
import atexit
import fcntl
import json
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

# The command and the module under test, set by start(). ISOFS runs the
# command with `-o plain` before everything else: the tests of the base
# reading keep asserting exactly what they asserted before the command read
# with every reading on by default, and an -o given after it (`-o joliet`)
# puts single readings back, as `plain,joliet` does. FULL is the command
# itself, with its default reading.
ISOFS = None
FULL = None
MODULE = None

# Bounds, in seconds, of one run of the command and of one mastering tool
# (the 4.5 GiB image of the options test is the longest); the sanitizers'
# builds scale the first (ISOFS_TIMEOUT_SCALE, set by CTest).
SCALE = int(os.environ.get("ISOFS_TIMEOUT_SCALE", "1"))
TIMEOUT = 120 * SCALE
MASTER_TIMEOUT = 600


def run(*args, timeout=TIMEOUT, **kwargs):
    """`args` run to its end with both output streams captured."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(args, timeout=timeout, **kwargs)


def isofs(*args, **kwargs):
    """The command under test (its module through $ISOFS_MODULE)."""
    return run(ISOFS, *args, **kwargs)


def check_ok(test, result):
    """A run that succeeded and said nothing on standard error: its output."""
    test.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
    test.assertEqual(result.stderr, b"")
    return result.stdout


def succeeded(test, result):
    """A run that succeeded, whatever it said on standard error: its output."""
    test.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
    return result.stdout


def json_lines(out):
    return [json.loads(line) for line in out.decode().splitlines()]


def tree_contents(top):
    """{relative path: ('dir',) | ('file', bytes) | ('link', target)} of a
    tree on disk: the source tree, an extraction, a mount."""
    out = {}
    for base, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir",)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


def master(command, tz=None, timeout=MASTER_TIMEOUT):
    """A mastering tool's run that must succeed (in time zone `tz` if given)."""
    env = dict(os.environ, TZ=tz) if tz else None
    result = run(*command, env=env, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command[0], result.stderr.decode(errors="replace")))
    return result


def read_terminal(controller, deadline):
    """Everything a pseudo-terminal's other side is sent until it is closed,
    or until `deadline` (time.monotonic()), when TimeoutError is raised."""
    shown = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([controller], [], [], left)[0]:
            raise TimeoutError("the terminal was not closed within its bound: %r" % shown[-200:])
        try:
            piece = os.read(controller, 65536)
        except OSError:   # EIO: the terminal's other side is closed
            return shown
        if not piece:
            return shown
        shown += piece


def on_terminal(args, stream, timeout=TIMEOUT):
    """Runs a command with one of its output streams ("stdout" or "stderr")
    on a pseudo-terminal and the other one piped: the result, and what the
    terminal was sent."""
    controller, terminal = pty.openpty()
    try:
        other = "stderr" if stream == "stdout" else "stdout"
        result = subprocess.run(args, timeout=timeout, **{stream: terminal, other: subprocess.PIPE})
        os.close(terminal)
        terminal = None
        return result, read_terminal(controller, time.monotonic() + timeout)
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)


def spawn_in_pty(args, columns, cwd=None, env=None):
    """`isofs ARGS` on a pseudo-terminal of the given width: (pid, controller
    fd). read_all() then reads it to its end."""
    pid, controller = pty.fork()
    if pid == 0:
        try:
            if cwd:
                os.chdir(cwd)
            os.execve(ISOFS, [ISOFS] + args, env if env is not None else os.environ)
        finally:
            os._exit(127)
    fcntl.ioctl(controller, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return pid, controller


def read_all(controller, timeout=TIMEOUT):
    return read_terminal(controller, time.monotonic() + timeout)


def plain_command(isofs):
    """The path of a script that runs `isofs -o plain ARGS...` (exec, so the
    process is the command itself: its pid, its signals, its name)."""
    directory = tempfile.mkdtemp(prefix="isofs-plain-")
    atexit.register(shutil.rmtree, directory, True)
    path = os.path.join(directory, "isofs")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec "%s" -o plain "$@"\n' % isofs.replace('"', '\\"'))
    os.chmod(path, 0o755)
    return path


def full(*args, **kwargs):
    """The command with its default reading (every reading on)."""
    return run(FULL, *args, **kwargs)


def arguments():
    """The arguments every script test takes; add more before start()."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--isofs", required=True)
    parser.add_argument("--module")
    return parser


def start(parser=None, tools=()):
    """Reads the arguments (the rest go to unittest) and sets the command
    and the module under test; a tool the test needs that is missing ends
    it with status 1."""
    global ISOFS, FULL, MODULE
    args, rest = (parser or arguments()).parse_known_args()
    FULL = os.path.abspath(args.isofs)
    ISOFS = plain_command(FULL)
    if args.module:
        MODULE = os.path.abspath(args.module)
        os.environ["ISOFS_MODULE"] = MODULE
    for tool in tools:
        if shutil.which(tool) is None:
            print("%s is not installed" % tool, file=sys.stderr)
            sys.exit(1)
    return args, [sys.argv[0]] + rest


def sanitizer_runtimes(program):
    """The sanitizer runtimes `program` links (ldd's paths), which must come
    first in LD_PRELOAD when another library is preloaded into it."""
    result = run("ldd", program)
    return [line.split("=>")[1].split()[0] for line in result.stdout.decode().splitlines()
            if "=>" in line and any(s in line for s in ("libasan", "libtsan", "libubsan"))]


def failing_calls(*calls, env=None):
    """An environment in which the command under test sees `calls` fail
    (fail_calls.c: "tmpfile", "fchown", "rename", "link"): its library,
    $ISOFS_FAIL_LIB, preloaded after any sanitizer runtime."""
    library = os.environ.get("ISOFS_FAIL_LIB")
    if not library:
        raise RuntimeError("ISOFS_FAIL_LIB names no library")
    preload = sanitizer_runtimes(FULL) + [library]
    return dict(env or os.environ, LD_PRELOAD=":".join(preload), ISOFS_FAIL=",".join(calls))


def part_file_of(pid, top):
    """The file below `top` that process `pid` is writing and that has no
    final name yet: ("unnamed", path) for an unnamed file (O_TMPFILE, which
    /proc shows as "#INODE (deleted)"), ("named", path) for a temporary
    name (.isofs-part.PID.N), or None."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return None
    for fd in names:
        try:
            path = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if not path.startswith(top + "/"):
            continue
        base = os.path.basename(path)
        if base.startswith("#") and base.endswith(" (deleted)"):
            return "unnamed", path
        if base.startswith(".isofs-part."):
            return "named", path
    return None


def running(pid):
    """Process `pid` is there and has not ended (is no zombie), without
    reaping it: its parent's wait still sees its status."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def stop_while_writing(pid, top, bound=TIMEOUT):
    """Stops process `pid` (SIGSTOP) at a moment it holds a part file below
    `top`, so that what comes next meets a copy under way: the part file's
    kind and path (see part_file_of), or None when the process ended first.
    The caller sends SIGCONT."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if not running(pid):
            return None
        if part_file_of(pid, top):
            os.kill(pid, signal.SIGSTOP)
            # Stopped: what it holds now stays until it goes on.
            found = part_file_of(pid, top)
            if found:
                return found
            os.kill(pid, signal.SIGCONT)
    raise TimeoutError("process %d never held a part file below %s" % (pid, top))
