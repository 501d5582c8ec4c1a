"""A command run with one of its output streams on a pseudo-terminal, for
the script tests of what isofs shows a terminal."""

import os
import pty
import subprocess


def on_terminal(args, stream):
    """Runs a command with one of its output streams ("stdout" or "stderr")
    on a pseudo-terminal and the other one piped: the result, and what the
    terminal was sent."""
    controller, terminal = pty.openpty()
    try:
        other = "stderr" if stream == "stdout" else "stdout"
        result = subprocess.run(args, **{stream: terminal, other: subprocess.PIPE})
        os.close(terminal)
        terminal = None
        shown = b""
        while True:
            try:
                piece = os.read(controller, 4096)
            except OSError:   # the terminal's other side is closed
                break
            if not piece:
                break
            shown += piece
        return result, shown
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
