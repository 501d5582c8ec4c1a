"""How the benchmark measures: hyperfine for times, GNU time for the peak
memory of a command, /proc for the peak memory of a FUSE server, and FUSE
mounts held open outside the timed commands.

A measurement is a Result: a median (seconds or bytes), or a reason it has
none ("n/a: fuseiso not installed", "failed: ..."), which the table shows in
place of the figure.
"""

import json
import os
import shlex
import shutil
import subprocess
import tempfile
import time


class Result:
    def __init__(self, value=None, unit="s", note=None, runs=0, stddev=None):
        self.value = value    # median seconds, or bytes for memory
        self.unit = unit
        self.note = note      # why there is no value
        self.runs = runs
        self.stddev = stddev

    @property
    def ok(self):
        return self.value is not None

    def to_json(self):
        return {"value": self.value, "unit": self.unit, "note": self.note,
                "runs": self.runs, "stddev": self.stddev}


def missing_tools(argv_words):
    """The first word of a command that is not installed, or None."""
    for w in argv_words:
        if os.sep in w:
            if not os.access(w, os.X_OK):
                return w
        elif shutil.which(w) is None:
            return w
    return None


class Timer:
    """Runs hyperfine, one command at a time, with the settings of the run."""

    def __init__(self, warmup, min_runs, max_runs, log, verbose=False):
        self.warmup = warmup
        self.min_runs = min_runs
        self.max_runs = max_runs
        self.log = log
        self.verbose = verbose
        self.available = shutil.which("hyperfine") is not None

    def time(self, label, command, tools, prepare=None, runs=None):
        """Median wall time of the shell command `command`; `tools` are the
        programs it needs (reported n/a when one is missing)."""
        gone = missing_tools(tools)
        if gone:
            self.log("  %-40s n/a (%s not installed)" % (label, gone))
            return Result(note="n/a: %s not installed" % gone)
        if not self.available:
            return Result(note="n/a: hyperfine not installed")
        with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as tmp:
            out = tmp.name
        args = ["hyperfine", "--style", "none", "--export-json", out,
                "--warmup", str(self.warmup), "--command-name", label]
        if runs:
            args += ["--runs", str(runs)]
        else:
            args += ["--min-runs", str(self.min_runs)]
            if self.max_runs:
                args += ["--max-runs", str(self.max_runs)]
        if prepare:
            args += ["--prepare", prepare]
        args.append(command)
        if self.verbose:
            self.log("  $ " + command)
        res = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            if res.returncode != 0:
                why = _failure(command, prepare)
                self.log("  %-40s failed: %s" % (label, why))
                return Result(note="failed: " + why)
            with open(out) as f:
                r = json.load(f)["results"][0]
            self.log("  %-40s %s  (%d runs, sd %s)" % (label, fmt_seconds(r["median"]), len(r["times"]),
                                                     fmt_seconds(r["stddev"] or 0)))
            return Result(r["median"], "s", runs=len(r["times"]), stddev=r["stddev"])
        finally:
            os.unlink(out)


def _failure(command, prepare):
    """Runs a command that failed under hyperfine once more to say why."""
    if prepare:
        subprocess.run(prepare, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    res = subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)
    lines = [l for l in res.stderr.strip().splitlines() if l.strip()]
    why = lines[-1] if lines else "exit status %d" % res.returncode
    return why[:200]


def peak_rss(label, argv, log, prepare=None, repeat=3):
    """Peak resident set size of `argv` (bytes) from GNU time, median of
    `repeat` runs."""
    gone = missing_tools([argv[0], "/usr/bin/time"])
    if gone:
        log("  %-40s n/a (%s not installed)" % (label, gone))
        return Result(note="n/a: %s not installed" % gone, unit="B")
    values = []
    for _ in range(repeat):
        if prepare:
            subprocess.run(prepare, shell=True, check=True)
        with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as tmp:
            res = subprocess.run(["/usr/bin/time", "-v", "-o", tmp.name] + argv,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            report = tmp.read()
        if res.returncode != 0:
            why = (res.stderr.strip().splitlines() or ["exit status %d" % res.returncode])[-1]
            log("  %-40s failed: %s" % (label, why))
            return Result(note="failed: " + why[:200], unit="B")
        for line in report.splitlines():
            if "Maximum resident set size" in line:
                values.append(int(line.rsplit(":", 1)[1]) * 1024)
    values.sort()
    v = values[len(values) // 2]
    log("  %-40s %s" % (label, fmt_bytes(v)))
    return Result(v, "B", runs=len(values))


def proc_status_bytes(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return None


def _mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            if line.split()[4] == path:
                return True
    return False


class FuseMount:
    """A FUSE server started in the foreground by us, serving `image` at
    `mountpoint` until closed."""

    def __init__(self, argv, mountpoint, log, timeout=30):
        self.argv = argv
        self.mountpoint = mountpoint
        self.log = log
        self.proc = None
        self.error = None
        gone = missing_tools([argv[0]])
        if gone:
            self.error = "n/a: %s not installed" % gone
            return
        os.makedirs(mountpoint, exist_ok=True)
        if _mounted(mountpoint):
            _unmount(mountpoint)
        self._stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr)
        deadline = time.monotonic() + timeout
        while not _mounted(mountpoint):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self._stderr.seek(0)
                why = (self._stderr.read().strip().splitlines() or ["did not mount"])[-1]
                self.error = "failed: %s" % why[:200]
                self.close()
                return
            time.sleep(0.02)

    @property
    def ok(self):
        return self.error is None

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        if self.proc is None:
            return
        if _mounted(self.mountpoint):
            _unmount(self.mountpoint)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _unmount(path):
    for cmd in (["fusermount3", "-u", path], ["fusermount", "-u", path], ["umount", path],
                ["umount", "-l", path]):
        if shutil.which(cmd[0]) and subprocess.run(cmd, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL).returncode == 0:
            if not _mounted(path):
                return True
    return False


def q(path):
    return shlex.quote(path)


def fmt_seconds(s):
    if s is None:
        return "-"
    if s >= 1:
        return "%.3f s" % s
    if s >= 1e-3:
        return "%.2f ms" % (s * 1e3)
    return "%.1f us" % (s * 1e6)


def fmt_bytes(b):
    if b is None:
        return "-"
    return "%.1f MiB" % (b / (1 << 20))
