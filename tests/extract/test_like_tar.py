"""isofs extract as hands used to tar and bsdtar type it: what it tells,
which paths it selects (beside bsdtar over the same image), -O, files
already in the target, owners; progress and interrupts on a
pseudo-terminal; the boot images as osirrox writes them.

The small tree of the command tests (command_tree) is built here and
mastered with xorriso and genisoimage.

Run as: test_like_tar.py --isofs PATH --module PATH [unittest arguments]
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from harness import check_ok, isofs, read_all, run, spawn_in_pty, stop_while_writing  # noqa: E402
from command_tree import BIG_FILES, T0, big_content, build_tree, make_images  # noqa: E402

WORK = None
IMAGE = None
IMAGES = {}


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
        # The run is stopped (SIGSTOP) while a file is being written and has
        # no final name, so the interrupt certainly meets a copy under way:
        # an unnamed file where the target's file system holds one, else one
        # under a temporary name (a file system that refuses unnamed files).
        for mode, env in (("unnamed", None), ("named", harness.failing_calls("tmpfile"))):
            with self.subTest(part_file=mode):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                pid, master = spawn_in_pty(["extract", "-C", self.out, IMAGES["big"]], 80, env=env)
                caught = stop_while_writing(pid, self.out)
                if caught is None:
                    read_all(master)
                    os.waitpid(pid, 0)
                    self.fail("the run ended before the copy was seen under way")
                self.assertEqual(caught[0], mode, caught)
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
                assert_only_whole_files(self, self.out, written)
                # Directories made so far have their own modes and times.
                st = os.stat(os.path.join(self.out, "big"))
                self.assertEqual((stat_mode(st), st.st_mtime_ns // 10**9), (0o755, T0))


def assert_only_whole_files(test, top, count):
    """Below `top`: `count` files, each one of the big tree's whole, and no
    temporary file."""
    names = [os.path.relpath(os.path.join(d, n), top) for d, _, files in os.walk(top) for n in files]
    test.assertFalse([n for n in names if ".isofs-part." in n], names)
    test.assertEqual(len(names), count, names)
    for name in names:
        with open(os.path.join(top, name), "rb") as f:
            test.assertEqual(f.read(), big_content(os.path.basename(name)), name)


class ExtractStopped(unittest.TestCase):
    """Every signal that would end the process ends a run as SIGINT does:
    what is under way removed, the files written whole, the signal's status
    and one message on standard error."""

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="out-", dir=WORK)

    def tearDown(self):
        shutil.rmtree(self.out)

    def stopped_run(self, args, env=None, stdout=subprocess.DEVNULL):
        """`isofs extract ARGS` into self.out, stopped while it writes a
        file: (the process, the part file's kind)."""
        proc = subprocess.Popen([harness.ISOFS, "extract", "--no-progress", "-C", self.out, *args, IMAGES["big"]],
                                stdout=stdout, stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        caught = stop_while_writing(proc.pid, self.out)
        self.assertIsNotNone(caught, "the run ended before the copy was seen under way")
        return proc, caught[0]

    def test_each_signal_that_would_end_the_run(self):
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2,
                       signal.SIGXCPU, signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF, signal.SIGPWR):
            name = signal.Signals(number).name
            for mode, env in (("unnamed", None), ("named", harness.failing_calls("tmpfile"))):
                with self.subTest(signal=name, part_file=mode):
                    shutil.rmtree(self.out)
                    os.mkdir(self.out)
                    proc, kind = self.stopped_run([], env)
                    self.assertEqual(kind, mode)
                    os.kill(proc.pid, number)
                    os.kill(proc.pid, signal.SIGCONT)
                    _, err = proc.communicate(timeout=harness.TIMEOUT)
                    self.assertEqual(proc.returncode, 128 + number, err)
                    said = "interrupted" if number == signal.SIGTERM else "interrupted by " + name
                    match = re.fullmatch(r"isofs: %s: (\d+) of %d files written\n" % (said, len(BIG_FILES)),
                                         err.decode(errors="replace"))
                    self.assertTrue(match, err)
                    assert_only_whole_files(self, self.out, int(match.group(1)))

    def test_a_reader_of_the_names_that_goes_away(self):
        # extract -v | head: the names stop at the closed pipe, the message
        # goes to standard error, and nothing more is written to the pipe.
        proc, _ = self.stopped_run(["-v"], stdout=subprocess.PIPE)
        proc.stdout.close()
        os.kill(proc.pid, signal.SIGCONT)
        err = proc.stderr.read()
        proc.stderr.close()
        proc.wait(timeout=harness.TIMEOUT)
        self.assertEqual(proc.returncode, 128 + signal.SIGPIPE, err)
        match = re.fullmatch(r"isofs: interrupted by SIGPIPE: (\d+) of %d files written\n" % len(BIG_FILES),
                             err.decode(errors="replace"))
        self.assertTrue(match, err)
        assert_only_whole_files(self, self.out, int(match.group(1)))

    def test_killed_run_leaves_nothing_where_files_can_be_unnamed(self):
        # SIGKILL cannot be caught: an unnamed file goes with the process;
        # a named one stays, and the next run removes it, saying so, once
        # the killed run is gone (not one of a run that goes on).
        for mode, env in (("unnamed", None), ("named", harness.failing_calls("tmpfile"))):
            with self.subTest(part_file=mode):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                proc, kind = self.stopped_run([], env)
                self.assertEqual(kind, mode)
                proc.kill()
                proc.communicate(timeout=harness.TIMEOUT)
                left = [os.path.relpath(os.path.join(d, n), self.out)
                        for d, _, files in os.walk(self.out) for n in files if n.startswith(".isofs-part.")]
                # Named: one for each file under way (a few are copied at once).
                self.assertEqual(bool(left), mode == "named", left)
                # A part file of a run that still goes on: this test's own.
                alive = os.path.join(self.out, "big", ".isofs-part.%d.0" % os.getpid())
                with open(alive, "wb") as f:
                    f.write(b"still being written")
                result = isofs("extract", "--no-progress", "-C", self.out, IMAGES["big"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(result.stderr.decode().splitlines()),
                                 sorted("isofs: %s: removed: an unfinished file of an earlier run "
                                        "(process %d, which is gone)" % (path, proc.pid) for path in left))
                os.unlink(alive)
                assert_only_whole_files(self, self.out, len(BIG_FILES))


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


def both16(value):
    return struct.pack("<H", value) + struct.pack(">H", value)


def both32(value):
    return struct.pack("<I", value) + struct.pack(">I", value)


def directory_record(extent, size, name=b"D"):
    body = (both32(extent) + both32(size) + bytes(7) + bytes([0x02, 0, 0]) + both16(1) + bytes([len(name)]) + name)
    record = bytes([0]) + body
    record = bytes([len(record) + 1]) + record
    return record + (b"\0" if len(record) % 2 else b"")


def with_overlapping_directories(image, out, blocks=64, claimed=64 << 20):
    """`image` with a tree of directories whose extents overlap: its root
    gains one directory record of `claimed` bytes at the start of `blocks`
    new blocks full of such records, each naming another block of them or
    of the zero blocks after; the volume grows to hold what they claim, and
    the file (sparse) goes on as far again, so that every directory can be
    read whole. Each block holds 60 records: a walk that reads every
    directory whole reads `claimed` bytes 60 * `blocks` times."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    pvd = 16 * 2048
    root, root_size = struct.unpack_from("<I", data, pvd + 156 + 2)[0], struct.unpack_from("<I", data, pvd + 156 + 10)[0]
    self_len = data[root * 2048]
    at = root * 2048
    while data[at] != 0:
        at += data[at]
    start = len(data) // 2048
    record = directory_record(start, claimed)
    assert at + len(record) <= root * 2048 + min(root_size, 2048), "the root's block has no room"
    assert self_len
    data[at:at + len(record)] = record
    n = 0
    region = bytearray()
    for _ in range(blocks):
        block = bytearray()
        while len(block) + 34 <= 2048:
            n += 1
            block += directory_record(start + 1 + (n * 7) % (claimed // 2048), claimed)
        region += block + bytes(2048 - len(block))
    data += region
    total = start + blocks + claimed // 2048
    data[pvd + 80:pvd + 88] = both32(total)
    with open(out, "wb") as f:
        f.write(data)
        f.truncate(total * 2048 + claimed)


class ExtractBoot(unittest.TestCase):
    def test_many_entries_over_overlapping_directories(self):
        # Eight entries over a tree whose directories overlap, each claiming
        # 64 MiB: one walk reads each block of the disc once (64 MiB), where
        # a walk for each entry that reads each directory whole would read
        # 8 * 3840 * 64 MiB and not end within the bound of one run.
        tree = os.path.join(WORK, "many-boots")
        os.makedirs(tree)
        with open(os.path.join(tree, "boot.img"), "wb") as f:
            f.write(bytes(range(256)) * 16)
        entries = ["-b", "boot.img", "-no-emul-boot"] + ["-eltorito-alt-boot", "-b", "boot.img", "-no-emul-boot"] * 7
        plain = os.path.join(WORK, "many-boots.iso")
        harness.master(["xorriso", "-as", "mkisofs", "-quiet", "-R", *entries, "-o", plain, tree])
        image = os.path.join(WORK, "many-boots-overlapping.iso")
        with_overlapping_directories(plain, image)
        out = os.path.join(WORK, "boot-many")
        check_ok(self, isofs("extract", "--boot", out, image, timeout=60))
        names = sorted(os.listdir(out))
        self.assertEqual(names, ["eltorito_catalog.img"] + ["eltorito_img%d_bios.img" % n for n in range(1, 9)])
        for name in names[1:]:
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(), bytes(range(256)) * 16, name)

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


def setUpModule():
    global WORK, IMAGE
    WORK = tempfile.mkdtemp(prefix="isofs-like-tar-")
    tree = os.path.join(WORK, "tree")
    build_tree(tree)
    IMAGES.update(make_images(WORK, tree, ("plain", "big", "owners", "debian-like", "three-platforms",
                                           "genisoimage")))
    IMAGE = IMAGES["plain"]


def tearDownModule():
    shutil.rmtree(WORK)


def main():
    _, argv = harness.start()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
