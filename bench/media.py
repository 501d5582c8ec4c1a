"""The seek-bound drive of `bench/run --media`: the slow-drive model
(bench/slowdrive.c, built here with the C compiler) mounted over the folder
of one benchmark image, and what its trace says about a timed command.

A command is timed with hyperfine, no warm-up (nothing under the model
caches), and its reads are counted from the lines the model appended to its
trace while the command ran: device time, bytes and seeks, per run.
"""

import os
import shutil
import subprocess

from measure import FuseMount, Result

HERE = os.path.dirname(os.path.realpath(__file__))


def build_slowdrive(build_dir):
    """The model's binary in `build_dir`, rebuilt when its source is newer;
    None (with the reason) when it cannot be built."""
    return build_helper(build_dir, "slowdrive")


def build_helper(build_dir, name):
    """The binary of bench/NAME.c (a small FUSE server) in `build_dir`,
    rebuilt when its source is newer; None (with the reason) when it cannot
    be built."""
    src = os.path.join(HERE, name + ".c")
    out = os.path.join(build_dir, name)
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(src):
        return out, None
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None or shutil.which("pkg-config") is None:
        return None, "n/a: a C compiler and pkg-config are needed"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    if flags.returncode != 0:
        return None, "n/a: libfuse3-dev is not installed"
    os.makedirs(build_dir, exist_ok=True)
    res = subprocess.run([cc, "-O2", "-Wall", "-o", out, src] + flags.stdout.split() + ["-lpthread"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if res.returncode != 0:
        return None, "failed: building %s: %s" % (name, res.stdout.strip().splitlines()[-1][:200])
    return out, None


class Trace:
    """What the model read between two points of its trace."""

    def __init__(self, path):
        self.path = path

    def mark(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def since(self, mark):
        """Reads, seeks, the drive's time and bytes, and `idle`: the time
        between one read's answer and the next read's arrival, summed (the
        drive waiting for the reader)."""
        reads, seeks, cost, nbytes, idle, served = 0, 0, 0.0, 0, 0.0, None
        with open(self.path) as f:
            f.seek(mark)
            for line in f:
                w = line.split()
                if line.startswith("open"):
                    served = None
                if len(w) not in (4, 6):
                    continue
                reads += 1
                nbytes += int(w[1])
                cost += float(w[2])
                seeks += int(w[3])
                if len(w) == 6:
                    if served is not None:
                        idle += max(float(w[4]) - served, 0.0)
                    served = float(w[5])
        return {"reads": reads, "seeks": seeks, "cost": cost, "bytes": nbytes, "idle": idle}


class SlowDrive:
    """The model serving `iso` at a mount point of its own; `image` is the
    path of the image through it."""

    def __init__(self, binary, iso, scratch, log, scale=1.0):
        name = os.path.basename(iso)
        self.mountpoint = os.path.join(scratch, "drive-" + os.path.splitext(name)[0])
        self.trace = Trace(os.path.join(scratch, "drive-%s.trace" % os.path.splitext(name)[0]))
        if os.path.exists(self.trace.path):
            os.unlink(self.trace.path)
        self.scale = scale
        self.image = os.path.join(self.mountpoint, name)
        self.mount = FuseMount([binary, "--trace=" + self.trace.path, "--scale=%g" % scale, iso,
                                self.mountpoint, "-f"], self.mountpoint, log)

    @property
    def ok(self):
        return self.mount.ok

    @property
    def error(self):
        return self.mount.error

    def time(self, timer, label, command, tools, prepare=None, runs=1):
        """The command's median wall time, with `reads` on the Result: the
        model's figures per run. Under --scale the time is given back at
        the model's own pace (divided by the scale)."""
        mark = self.trace.mark()
        r = timer.time(label, command, tools, prepare, runs=runs)
        if not r.ok:
            return r
        t = self.trace.since(mark)
        n = max(r.runs, 1)
        r.reads = {k: v / n for k, v in t.items()}
        r.value = r.value / self.scale
        timer.log("  %-40s %d reads, %d seeks, device %.2f s, idle between reads %.2f s per run" % (
            "", r.reads["reads"], r.reads["seeks"], r.reads["cost"], r.reads["idle"]))
        return r

    def close(self):
        self.mount.close()


def limit_result(seconds, seeks):
    r = Result(seconds, "s", runs=1)
    r.reads = {"seeks": seeks, "cost": seconds}
    return r
