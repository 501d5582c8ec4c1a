"""The isofs command as hands used to ls, tar, bsdtar and isoinfo type it.

One small tree is built here and mastered with xorriso (Rock Ridge, and a
copy with Joliet and El Torito boot entries); each command gets a table of
cases checked against the tree, against GNU ls over the same tree, or against
xorriso's own reading of the image.

Run as: test_commands.py --isofs PATH --module PATH [unittest arguments]
"""

import argparse
import fcntl
import json
import os
import pty
import re
import signal
import struct
import termios
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from plain import plain_command  # noqa: E402

ISOFS = None
MODULE = None
WORK = None
IMAGE = None
IMAGES = {}
TREE = None
T0 = 1700000000   # 2023-11-14 22:13:20 UTC, the base of every pinned time


def run(*args, **kwargs):
    # Bounded: a command that waits for ever is a fault, not a slow test.
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, **kwargs)


def isofs(*args, **kwargs):
    return run(ISOFS, *args, **kwargs)


def check_ok(test, result):
    test.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
    test.assertEqual(result.stderr, b"")
    return result.stdout


# (path, size). Sizes differ so that -S has an order to find.
FILES = [("a.txt", 10), ("b-big.bin", 300000), ("c.dat", 4096), ("dir/inner.txt", 77),
         ("dir/sub/leaf", 5000), ("many/f1.txt", 1), ("many/f10.txt", 2), ("many/f2.log", 3)]
# Sizes on both sides of each step that ls -h rounds at.
FILES += [("sizes/s%08d" % size, size) for size in
          (0, 1023, 1024, 1025, 5000, 10239, 10240, 10241, 300000, 1048575, 1048576, 1572865, 10485761)]


def build_tree(top):
    for n, (rel, size) in enumerate(FILES):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.fsencode(rel) * (size // len(rel)) + b"x" * (size % len(rel)))
        os.utime(path, (T0 + n * 86400 * 40, T0 + n * 86400 * 40))
    os.symlink("a.txt", os.path.join(top, "link"))
    os.symlink("f10.txt", os.path.join(top, "many/ln"))
    os.utime(os.path.join(top, "many/ln"), (T0 + 5, T0 + 5), follow_symlinks=False)
    for d in ("dir/sub", "dir", "many", "sizes"):
        os.utime(os.path.join(top, d), (T0 - 3600, T0 - 3600))


class CommandLine(unittest.TestCase):
    def test_global_options_before_or_after_the_subcommand(self):
        want = check_ok(self, isofs("ls", "-l", IMAGE, "/dir"))
        cases = [
            ["--debug", "ls", "-l", IMAGE, "/dir"],
            ["ls", "--debug", "-l", IMAGE, "/dir"],
            ["ls", "-l", IMAGE, "/dir", "--debug"],
            ["--module", MODULE, "ls", "-l", IMAGE, "/dir"],
            ["--module=" + MODULE, "--debug", "ls", "-l", IMAGE, "/dir"],
            ["ls", "-l", "--module", MODULE, IMAGE, "/dir"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = isofs(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, want)

    def test_options_the_command_does_not_know(self):
        cases = [
            (["-o", "no-such", "ls", IMAGE], 2, "isofs: -o: no-such: unknown option\n"),
            (["ls", "-o", "no-such", IMAGE], 2, "isofs: -o: no-such: unknown option\n"),
            (["-ono-such", "info", IMAGE], 2, "isofs: -o: no-such: unknown option\n"),
            (["--module"], 2, "isofs: --module: a value is required\n"),
            (["--debug", "no-such-subcommand"], 2, None),
            (["help", "no-such-subcommand"], 2, None),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = isofs(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, b"")
                if message:
                    self.assertEqual(result.stderr.decode(), message)

    def test_help_command_is_the_subcommands_help(self):
        for sub in ["info", "ls", "stat", "cat", "readlink", "find", "extract", "mount", "umount"]:
            with self.subTest(subcommand=sub):
                out = check_ok(self, isofs("help", sub))
                self.assertEqual(out, check_ok(self, isofs(sub, "--help")))
                for option in ("--debug", "--module", "-o"):
                    self.assertIn(option.encode(), out)
        self.assertEqual(check_ok(self, isofs("help")), check_ok(self, isofs("--help")))

    def test_umount_takes_the_global_options(self):
        missing = os.path.join(WORK, "not-a-mount")
        os.makedirs(missing, exist_ok=True)
        result = isofs("--debug", "umount", "--debug", missing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "isofs: %s: not mounted\n" % missing)

    def test_combined_short_flags(self):
        self.assertEqual(check_ok(self, isofs("ls", "-lR", IMAGE)),
                         check_ok(self, isofs("ls", "-l", "-R", IMAGE)))


class StandardInput(unittest.TestCase):
    def test_a_file_on_standard_input_reads_and_a_pipe_is_refused(self):
        refusal = "a pipe cannot be read at random: save it to a file first"
        for args in (["ls", "-l"], ["info", "--json"], ["find"], ["cat"]):
            extra = ["/a.txt"] if args[0] == "cat" else []
            with self.subTest(args=args):
                want = check_ok(self, isofs(*args, IMAGE, *extra))
                with open(IMAGE, "rb") as f:
                    got = isofs(*args, "-", *extra, stdin=f)
                self.assertEqual(got.returncode, 0, got.stderr)
                if args[0] == "info":   # the device is named as it was opened
                    want, got_out = json.loads(want), json.loads(got.stdout)
                    self.assertEqual(got_out["device"], "/dev/stdin")
                    got_out["device"] = want["device"]
                    self.assertEqual(got_out, want)
                else:
                    self.assertEqual(got.stdout, want)
                for name in ("-", "/dev/stdin"):
                    with open(IMAGE, "rb") as f:
                        feeder = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
                        piped = run(ISOFS, *args, name, *extra, stdin=feeder.stdout)
                        feeder.stdout.close()
                        feeder.kill()
                        feeder.wait()
                    self.assertEqual((piped.returncode, piped.stdout, piped.stderr.decode()),
                                     (1, b"", "isofs: %s: %s\n" % (name, refusal)))


# ---- ls -----------------------------------------------------------------------


def without_totals(out):
    return [line for line in out.decode().splitlines() if not line.startswith("total ")]


class Ls(unittest.TestCase):
    def test_long_listings_match_ls_on_the_tree(self):
        # Directories of files and links only: ls -n shows what the disc
        # records of them (a directory's own size and links differ).
        cases = [
            ["-lt"], ["-ltr"], ["-lS"], ["-lSr"], ["-lhS"], ["-l", "-h", "-t"],
            ["-lt", "--time-style=full-iso"], ["-lt", "--time-style=long-iso"],
            ["-lt", "--time-style=iso"], ["-lt", "--time-style=locale"],
            ["-lS", "--time-style=+%Y/%m/%d %T %Z"], ["-lt", "--time-style=+%F %N%n%s"],
            ["-1t"], ["-1S"], ["-tr"],
        ]
        for tz in ("UTC", "Asia/Kolkata", "America/St_Johns"):
            env = dict(os.environ, TZ=tz)
            for args in cases:
                for directory in ("many", "sizes"):
                    with self.subTest(tz=tz, args=args, directory=directory):
                        # Our default style is long-iso; ls's is its locale's.
                        style = [] if any(a.startswith("--time-style") for a in args) \
                            else ["--time-style=long-iso"]
                        # Owners as numbers, as the disc records them.
                        long = ["-n"] if any(a[:2] != "--" and "l" in a for a in args) else []
                        want = without_totals(run("ls", *long, *style, *args, os.path.join(TREE, directory),
                                                  env=dict(env, LC_ALL="C")).stdout)
                        got = without_totals(check_ok(self, isofs("ls", *args, IMAGE, "/" + directory,
                                                                  env=env)))
                        self.assertEqual(got, want)

    def test_utc_and_json_ignore_the_zone(self):
        for tz in ("Asia/Kolkata", "America/St_Johns"):
            with self.subTest(tz=tz):
                env = dict(os.environ, TZ=tz)
                self.assertEqual(check_ok(self, isofs("ls", "-lt", "--utc", IMAGE, "/many", env=env)),
                                 check_ok(self, isofs("ls", "-lt", IMAGE, "/many",
                                                      env=dict(os.environ, TZ="UTC"))))
                self.assertEqual(check_ok(self, isofs("ls", "--json", "-R", IMAGE, env=env)),
                                 check_ok(self, isofs("ls", "--json", "-R", IMAGE,
                                                      env=dict(os.environ, TZ="UTC"))))
        entries = [json.loads(line) for line in check_ok(self, isofs("ls", "--json", "-t", IMAGE, "/many")).splitlines()]
        self.assertEqual([e["mtime"] for e in entries],
                         [os.lstat(os.path.join(TREE, "many", os.path.basename(e["path"]))).st_mtime_ns // 10**9
                          for e in entries])

    def test_shape_options(self):
        found = {e["path"]: e for e in (json.loads(line) for line in
                                        check_ok(self, isofs("find", "--json", IMAGE)).splitlines())}
        ids = lambda *paths: [str(found[p]["ino"]) for p in paths]
        cases = [
            # (arguments, lines as (first field, last field))
            (["-d", IMAGE, "/dir", "/many"], [("/dir", "/dir"), ("/many", "/many")]),
            (["-d", "-R", IMAGE, "/dir"], [("/dir", "/dir")]),
            (["-i", "-1", IMAGE, "/dir"], list(zip(ids("/dir/inner.txt", "/dir/sub"), ["inner.txt", "sub"]))),
            (["-li", IMAGE, "/dir/sub"], list(zip(ids("/dir/sub/leaf"), ["leaf"]))),
            (["-1", IMAGE, "/dir/sub", "/a.txt"], [("/a.txt", "/a.txt"), ("", ""), ("/dir/sub:", "/dir/sub:"),
                                                  ("leaf", "leaf")]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                lines = check_ok(self, isofs("ls", *args)).decode().splitlines()
                got = [(line.split()[0], line.split()[-1]) if line else ("", "") for line in lines]
                self.assertEqual(got, want)
        # -i pads the node ids of a group to one width, as ls does.
        lines = check_ok(self, isofs("ls", "-i", IMAGE, "/")).decode().splitlines()
        self.assertEqual(len({len(line) - len(line.split()[-1]) for line in lines}), 1, lines)

    def test_bad_time_style(self):
        result = isofs("ls", "-l", "--time-style=locale-ish", IMAGE)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.decode().splitlines()[0],
                         "isofs: --time-style: 'locale-ish': use long-iso, full-iso, iso, locale or +FORMAT")


# ---- extract on a terminal ----------------------------------------------------


def spawn_in_pty(args, columns, cwd=None):
    """`isofs ARGS` on a pseudo-terminal of the given width: (pid, master fd)."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            if cwd:
                os.chdir(cwd)
            os.execv(ISOFS, [ISOFS] + args)
        finally:
            os._exit(127)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return pid, master


def read_all(master):
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:   # EIO: the other side is closed
            return out
        if not chunk:
            return out
        out += chunk


def drawn_lines(out):
    """Each state of the one progress line, escape sequences left out."""
    text = re.sub(rb"\x1b\[K", b"", out).decode(errors="replace")
    return [part for line in text.split("\n") for part in line.split("\r") if part]


class ExtractOnATerminal(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="out-", dir=WORK)

    def tearDown(self):
        shutil.rmtree(self.out)

    def test_progress_fits_the_width(self):
        for columns in (50, 200):
            with self.subTest(columns=columns):
                pid, master = spawn_in_pty(["extract", "-C", self.out, "--overwrite", IMAGES["big"]], columns)
                out = read_all(master)
                _, status = os.waitpid(pid, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), 0, out)
                lines = drawn_lines(out)
                progress = [line for line in lines if "%" in line]
                self.assertTrue(progress, lines)
                for line in progress:
                    self.assertLess(len(line), columns, line)
                # The widest form shows everything, the narrow one what fits.
                if columns == 200:
                    self.assertRegex(progress[-1], r"^100%  .* of .*  \d+ of \d+ files  .*/s  .* left$")
                else:
                    self.assertRegex(progress[-1], r"^100%  ")
                # Nothing of the line stays once the run is over: it is cleared
                # before the summary.
                self.assertIn(b"\r\x1b[Kisofs extract: 12 files", out)

    def test_interrupt_leaves_no_partial_file(self):
        # The run is stopped (SIGSTOP) once a file is being written under its
        # temporary name, so the interrupt certainly meets a copy under way.
        for attempt in range(20):
            shutil.rmtree(self.out)
            os.mkdir(self.out)
            pid, master = spawn_in_pty(["extract", "-C", self.out, IMAGES["big"]], 80)
            caught = False
            while not caught:
                busy = any(n.startswith(".isofs-part.") for _, _, names in os.walk(self.out) for n in names)
                done, _ = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if busy:
                    os.kill(pid, signal.SIGSTOP)
                    caught = any(n.startswith(".isofs-part.")
                                 for _, _, names in os.walk(self.out) for n in names)
                    if not caught:
                        os.kill(pid, signal.SIGCONT)
            if not caught:
                read_all(master)
                continue
            os.kill(pid, signal.SIGINT)
            os.kill(pid, signal.SIGCONT)
            out = read_all(master)
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 130, out)
            text = out.decode(errors="replace")
            self.assertRegex(text, r"isofs: interrupted: \d+ of %d files written\r?\n$" % len(BIG_FILES))
            written = int(re.search(r"interrupted: (\d+) of", text).group(1))
            self.assertLess(written, len(BIG_FILES))
            # The last thing on the screen is the message, on a clean line.
            self.assertIn(b"\r\x1b[Kisofs: interrupted", out)
            names = [os.path.relpath(os.path.join(d, n), self.out)
                     for d, _, files in os.walk(self.out) for n in files]
            self.assertFalse([n for n in names if ".isofs-part." in n], names)
            self.assertEqual(len(names), written, names)
            for name in names:
                with open(os.path.join(self.out, name), "rb") as f:
                    self.assertEqual(f.read(), big_content(os.path.basename(name)), name)
            # Directories made so far have their own modes and times.
            st = os.stat(os.path.join(self.out, "big"))
            self.assertEqual((stat_mode(st), st.st_mtime_ns // 10**9), (0o755, T0))
            return
        self.skipTest("the copy never stood still under a temporary name")


def tree_listing(top):
    """Every path below `top` as tar -v names it: relative, a directory's with a '/'."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames:
            out.add(os.path.relpath(os.path.join(dirpath, name), top) + "/")
        for name in filenames:
            out.add(os.path.relpath(os.path.join(dirpath, name), top))
    return out


SUMMARY = re.compile(r"^isofs extract: \d+ files, \d+ directories, \d+ links, \d+ bytes \([^)]*\); "
                     r"\d+ skipped, \d+ errors\n$")


class ExtractLikeTar(unittest.TestCase):
    def test_what_is_told(self):
        cases = [
            # (flags, names on stdout, summary on stderr)
            ([], False, False),
            (["-v"], True, True),
            (["--verbose"], True, True),
            (["-q"], False, False),
        ]
        for flags, names, summary in cases:
            with self.subTest(flags=flags):
                out = tempfile.mkdtemp(prefix="tar-", dir=WORK)
                result = isofs("extract", "-C", out, *flags, IMAGE)
                self.assertEqual(result.returncode, 0, result.stderr)
                listed = set(result.stdout.decode().splitlines())
                self.assertEqual(listed, tree_listing(out) if names else set())
                if summary:
                    self.assertRegex(result.stderr.decode(), SUMMARY)
                else:
                    self.assertEqual(result.stderr, b"")
                shutil.rmtree(out)
        result = isofs("extract", "-v", "-q", "-C", WORK, IMAGE)
        self.assertEqual(result.returncode, 2)

    def test_selection_matches_bsdtar(self):
        cases = [
            # (isofs extract arguments, bsdtar -x arguments)
            (["/many/f1*"], ["many/f1*"]),
            (["many/*.txt", "sizes/s0000102?"], ["many/*.txt", "sizes/s0000102?"]),
            (["--exclude", "*.log"], ["--exclude", "*.log"]),
            (["--exclude", "sizes", "--exclude", "dir/sub"], ["--exclude", "sizes", "--exclude", "dir/sub"]),
            (["--exclude", "f10*", "many/*"], ["--exclude", "f10*", "many/*"]),
            (["--strip-components", "1", "dir"], ["--strip-components", "1", "dir"]),
            (["--strip-components", "2"], ["--strip-components", "2"]),
        ]
        for ours, theirs in cases:
            with self.subTest(args=ours):
                mine = tempfile.mkdtemp(prefix="sel-", dir=WORK)
                peer = tempfile.mkdtemp(prefix="bsdtar-", dir=WORK)
                check_ok(self, isofs("extract", "-C", mine, IMAGE, *ours))
                result = run("bsdtar", "-xf", IMAGE, "-C", peer, *theirs)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(tree_listing(mine), tree_listing(peer))
                self.assertTrue(tree_listing(mine))
                for rel in tree_listing(mine):
                    path = os.path.join(mine, rel)
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as a, open(os.path.join(peer, rel), "rb") as b:
                            self.assertTrue(a.read() == b.read(), rel)
                # -n names what the same run writes, and writes nothing.
                empty = tempfile.mkdtemp(prefix="dry-", dir=WORK)
                listed = check_ok(self, isofs("extract", "-n", "-C", empty, IMAGE, *ours))
                self.assertEqual(set(listed.decode().splitlines()), tree_listing(mine))
                self.assertEqual(os.listdir(empty), [])
                for d in (mine, peer, empty):
                    shutil.rmtree(d)

    def test_to_stdout_gives_the_bytes(self):
        for pattern in ("many/*", "dir", "a.txt"):
            with self.subTest(pattern=pattern):
                ours = check_ok(self, isofs("extract", "-O", IMAGE, pattern))
                theirs = run("bsdtar", "-xOf", IMAGE, pattern)
                self.assertEqual(theirs.returncode, 0, theirs.stderr)
                self.assertEqual(ours, theirs.stdout)

    def test_files_already_in_the_target(self):
        for flags, kept in (([], False), (["--overwrite"], False), (["-k"], True), (["--keep-old-files"], True)):
            with self.subTest(flags=flags):
                out = tempfile.mkdtemp(prefix="old-", dir=WORK)
                with open(os.path.join(out, "a.txt"), "wb") as f:
                    f.write(b"old")
                check_ok(self, isofs("extract", "-C", out, *flags, IMAGE, "/a.txt"))
                with open(os.path.join(out, "a.txt"), "rb") as f:
                    self.assertEqual(f.read() == b"old", kept)
                shutil.rmtree(out)

    def test_a_pattern_that_matches_nothing(self):
        result = isofs("extract", "-n", IMAGE, "no/such*")
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                         (1, b"", "isofs: no/such*: not found on the disc\n"))

    def test_owners_as_tar_restores_them(self):
        if os.geteuid() != 0:
            self.skipTest("owners are restored only by root")
        for flags, owned in (([], True), (["--same-owner"], True), (["--no-same-owner"], False)):
            with self.subTest(flags=flags):
                out = tempfile.mkdtemp(prefix="owners-", dir=WORK)
                check_ok(self, isofs("extract", "-C", out, *flags, IMAGES["owners"], "/a.txt"))
                st = os.lstat(os.path.join(out, "a.txt"))
                self.assertEqual((st.st_uid, st.st_gid) == (4321, 8765), owned)
                shutil.rmtree(out)


class ExtractBoot(unittest.TestCase):
    def test_boot_images_as_osirrox_writes_them(self):
        for name in ("debian-like", "genisoimage", "three-platforms"):
            with self.subTest(image=name):
                mine = os.path.join(WORK, "boot-mine-" + name)
                theirs = os.path.join(WORK, "boot-osirrox-" + name)
                check_ok(self, isofs("extract", "--boot", mine, IMAGES[name]))
                result = run("osirrox", "-indev", IMAGES[name], "-extract_boot_images", theirs)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(os.listdir(mine)), sorted(os.listdir(theirs)))
                self.assertGreater(len(os.listdir(mine)), 1)
                for file in os.listdir(theirs):
                    with open(os.path.join(mine, file), "rb") as a, open(os.path.join(theirs, file), "rb") as b:
                        self.assertTrue(a.read() == b.read(), file)

    def test_refusals(self):
        taken = os.path.join(WORK, "boot-taken")
        os.makedirs(taken, exist_ok=True)
        with open(os.path.join(taken, "eltorito_catalog.img"), "w") as f:
            f.write("mine")
        cases = [
            (["extract", "--boot", os.path.join(WORK, "boot-none"), IMAGE], 1,
             "isofs: %s: no El Torito boot record: the disc has no boot images\n" % IMAGE),
            (["extract", "--boot", taken, IMAGES["debian-like"]], 1,
             "isofs: %s/eltorito_catalog.img: cannot create the file: File exists\n" % taken),
            (["extract", "--boot", taken, IMAGES["debian-like"], "/a.txt"], 2,
             "isofs: --boot: writes the boot images only: no PATH goes with it\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = isofs(*args)
                self.assertEqual((result.returncode, result.stderr.decode()), (status, message))
        with open(os.path.join(taken, "eltorito_catalog.img")) as f:
            self.assertEqual(f.read(), "mine")


def stat_mode(st):
    return st.st_mode & 0o7777


# ---- info ---------------------------------------------------------------------

PVD_KEYS = {"Volume Id": "volume_id", "Volume Set Id": "volume_set_id", "Publisher Id": "publisher_id",
            "Preparer Id": "preparer_id", "App Id": "application_id", "System Id": "system_id",
            "CopyrightFile": "copyright_file_id", "Abstract File": "abstract_file_id",
            "Biblio File": "bibliographic_file_id", "Creation Time": "created", "Modif. Time": "modified",
            "Expir. Time": "expires", "Eff. Time": "effective"}
EMULATIONS = {"none": 0, "fd1.2": 1, "fd1.4": 2, "fd2.8": 3, "hd": 4}
PLATFORMS = {"BIOS": 0, "PPC": 1, "Mac": 2, "UEFI": 0xEF}


def xorriso_report(image, *command):
    result = run("xorriso", "-indev", image, *command)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode()


def pvd_by_xorriso(image):
    """The primary descriptor's fields as xorriso reads them: identifiers
    trimmed, dates as their 16 digits."""
    fields = {}
    for line in xorriso_report(image, "-pvd_info").splitlines():
        key, _, value = line.partition(": ")
        if key.strip() in PVD_KEYS:
            fields[PVD_KEYS[key.strip()]] = value.rstrip("\n")
    return fields


def boot_entries_by_xorriso(image):
    entries, catalog = [], None
    for line in xorriso_report(image, "-report_el_torito", "plain").splitlines():
        if line.startswith("El Torito catalog  :"):
            catalog = int(line.split(":")[1].split()[0])
        if line.startswith("El Torito boot img :"):
            n, platform, bootable, emulation, segment, system, count, lba = line.split(":")[1].split()
            entries.append({"number": int(n), "platform": PLATFORMS.get(platform, None) if platform in PLATFORMS
                            else int(platform, 16), "bootable": bootable == "y",
                            "emulation": EMULATIONS[emulation], "load_segment": int(segment, 16),
                            "system_type": int(system, 16), "sector_count": int(count),
                            "load_block": int(lba)})
    return catalog, entries


def date_digits(value):
    """The 16 stored digits of a date that `info --json` gives as ISO 8601."""
    if value is None:
        return "0000000000000000"
    return "".join(c for c in value[:22] if c.isdigit())


class Info(unittest.TestCase):
    def test_descriptor_set_of_each_image(self):
        cases = [
            # (image, rock ridge, joliet level, boot entries)
            ("plain", True, None, 0),
            ("debian-like", True, 3, 2),
            ("genisoimage", False, 3, 1),   # genisoimage -J writes level 3 too
        ]
        for name, rock_ridge, joliet, boot in cases:
            with self.subTest(image=name):
                image = IMAGES[name]
                [got] = [json.loads(line) for line in
                         check_ok(self, isofs("info", "--json", image)).decode().splitlines()]
                for key, value in pvd_by_xorriso(image).items():
                    if key in ("created", "modified", "expires", "effective"):
                        self.assertEqual(date_digits(got[key]), value, key)
                    else:
                        self.assertEqual(got[key].rstrip(" "), value, key)
                self.assertEqual(got["rock_ridge"], rock_ridge)
                self.assertEqual(got["joliet_level"], joliet)
                self.assertEqual(got["joliet"], joliet is not None)
                self.assertEqual((got["volume_set_size"], got["volume_sequence_number"]), (1, 1))
                catalog, entries = boot_entries_by_xorriso(image)
                self.assertEqual(got["el_torito"], boot > 0)
                if boot:
                    self.assertEqual(got["boot_catalog"]["catalog_block"], catalog)
                    self.assertTrue(got["boot_catalog"]["catalog_valid"])
                    mine = [{k: e[k] for k in entries[0]} for e in got["boot_catalog"]["entries"]]
                    self.assertEqual(mine, entries)
                    self.assertEqual(len(entries), boot)
                else:
                    self.assertIsNone(got["boot_catalog"])
        [debian] = [json.loads(check_ok(self, isofs("info", "--json", IMAGES["debian-like"])))]
        self.assertEqual(debian["volume_id"], "Debian 12.8.0 amd64 n".ljust(32))
        self.assertEqual(debian["publisher_id"], "DEBIAN PROJECT".ljust(128))
        self.assertEqual(debian["joliet_volume_id"], "Debian 12.8.0 am")
        self.assertEqual([e["platform_name"] for e in debian["boot_catalog"]["entries"]], ["x86", "EFI"])

    def test_text_shows_identifiers_trimmed_and_quoted(self):
        text = check_ok(self, isofs("info", IMAGES["debian-like"])).decode()
        for line in ['Volume name:           "Debian 12.8.0 amd64 n"',
                     'Publisher id:          "DEBIAN PROJECT"',
                     'Copyright file:        ""',
                     "Expires:               not set",
                     "Volume set:            volume 1 of 1",
                     "Flags:                 0x5 (read-only, persistent)",
                     "Rock Ridge:            yes (RRIP_1991A)",
                     'Joliet:                yes, level 3, volume "Debian 12.8.0 am"',
                     "El Torito:             yes, catalog at block %d, x86"
                     % boot_entries_by_xorriso(IMAGES["debian-like"])[0]]:
            self.assertIn(line + "\n", text)
        self.assertRegex(text, r"Boot entry 2: +EFI, bootable, emulation none, load segment 0x0000 "
                               r"\(default 0x07c0\), 2880 sectors of 512 bytes at block \d+\n")
        self.assertRegex(text, r"Created: +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d [+-]\d\d:\d\d\n")


BIG_FILES = ["part-%02d" % i for i in range(12)]


def big_content(name):
    return (name.encode() * 16)[:64] * (24 * 1024 * 1024 // 64)


def make_images(tree):
    """The images every test reads, by name."""
    big = os.path.join(WORK, "big-tree")
    os.makedirs(os.path.join(big, "big"))
    for name in BIG_FILES:
        with open(os.path.join(big, "big", name), "wb") as f:
            f.write(big_content(name))
    os.chmod(os.path.join(big, "big"), 0o755)
    os.utime(os.path.join(big, "big"), (T0, T0))
    boot = os.path.join(WORK, "boot-tree")
    shutil.copytree(tree, boot, symlinks=True)
    os.makedirs(os.path.join(boot, "isolinux"))
    os.makedirs(os.path.join(boot, "boot/grub"))
    with open(os.path.join(boot, "isolinux/isolinux.bin"), "wb") as f:
        f.write(bytes(range(256)) * 96)                    # 24 KiB, more than the 4 sectors loaded
    with open(os.path.join(boot, "boot/grub/efi.img"), "wb") as f:
        f.write(b"EFI image " * 147456)                    # 1.44 MB
    with open(os.path.join(boot, "floppy.img"), "wb") as f:
        f.write(b"floppy" * 245760)                        # a 1.44 MB floppy
    images = {}
    recipes = {
        "plain": ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "COMMANDS", tree],
        "big": ["xorriso", "-as", "mkisofs", "-quiet", "-R", big],
        "owners": ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-uid", "4321", "-gid", "8765", tree],
        # As Debian masters its discs, less the hybrid boot record.
        "debian-like": ["xorriso", "-as", "mkisofs", "-quiet", "-r", "-V", "Debian 12.8.0 amd64 n",
                        "-publisher", "Debian Project", "-p", "Preparer X", "-A", "App Y",
                        "-sysid", "LINUX", "-volset", "Debian set", "-J", "-joliet-long",
                        "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-boot-load-size", "4",
                        "-boot-info-table", "-no-emul-boot", "-eltorito-alt-boot",
                        "-e", "boot/grub/efi.img", "-no-emul-boot", boot],
        # A file shorter than its load size, and one longer, on three platforms.
        "three-platforms": ["xorriso", "-as", "mkisofs", "-quiet", "-r", "-b", "a.txt", "-no-emul-boot",
                            "-boot-load-size", "12", "-eltorito-alt-boot", "-eltorito-platform", "PPC",
                            "-b", "dir/sub/leaf", "-no-emul-boot", "-boot-load-size", "1",
                            "-eltorito-alt-boot", "-e", "boot/grub/efi.img", "-no-emul-boot", boot],
        "genisoimage": ["genisoimage", "-quiet", "-J", "-V", "GENISO", "-sysid", "SYS",
                        "-copyright", "COPYING", "-abstract", "ABSTRACT", "-biblio", "BIBLIO",
                        "-b", "floppy.img", "-c", "boot.cat", boot],
    }
    for name, command in recipes.items():
        image = os.path.join(WORK, name + ".iso")
        result = run(*command[:-1], "-o", image, command[-1])
        if result.returncode != 0:
            raise RuntimeError(result.stderr.decode(errors="replace"))
        images[name] = image
    return images


def setUpModule():
    global WORK, IMAGE
    WORK = tempfile.mkdtemp(prefix="isofs-commands-")
    tree = os.path.join(WORK, "tree")
    build_tree(tree)
    global TREE
    TREE = tree
    IMAGES.update(make_images(tree))
    IMAGE = IMAGES["plain"]


def tearDownModule():
    shutil.rmtree(WORK)


def main():
    global ISOFS, MODULE
    parser = argparse.ArgumentParser()
    parser.add_argument("--isofs", required=True)
    parser.add_argument("--module", required=True)
    args, rest = parser.parse_known_args()
    ISOFS = os.path.abspath(args.isofs)
    # The tests here are of the base reading: every run asks for it.
    ISOFS = plain_command(ISOFS)
    MODULE = os.path.abspath(args.module)
    os.environ["ISOFS_MODULE"] = MODULE
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
