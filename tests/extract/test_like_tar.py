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
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from harness import check_ok, isofs, read_all, run, spawn_in_pty  # noqa: E402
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
