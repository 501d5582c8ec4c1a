"""The isofs command as the tests of the base reading run it: a small
script that runs the real binary with `-o plain` before everything else, so
that every earlier test keeps asserting exactly what it asserted before the
command read with every reading on by default. Options given after it
(`-o joliet`) put single readings back on, as `plain,joliet` does."""

import atexit
import os
import shutil
import tempfile


def plain_command(isofs):
    """The path of a script that runs `isofs -o plain ARGS...` (exec, so
    the process is the command itself: its pid, its signals, its name)."""
    directory = tempfile.mkdtemp(prefix="isofs-plain-")
    atexit.register(shutil.rmtree, directory, True)
    path = os.path.join(directory, "isofs")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec "%s" -o plain "$@"\n' % isofs.replace('"', '\\"'))
    os.chmod(path, 0o755)
    return path
