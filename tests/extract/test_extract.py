"""End-to-end tests of `isofs extract`.

Mastered discs: a tree built here (every entry kind, modes, pinned times,
directories deep enough to be relocated, large, empty and hard-linked files)
is mastered with genisoimage and xorriso; extraction must give the same tree
back (names both ways, bytes, modes, times, link targets).

Crafted discs (craft_iso.py): names that cannot be file names, two entries of
one name, a link followed by a directory of the same name, relocation loops,
nesting without end. Nothing may appear outside the target directory, each
case warns, the rest extracts, and the exit status is 1.

Run as: test_extract.py --isofs PATH [--sanitized] [unittest arguments]
"""

import contextlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import craft_iso  # noqa: E402
import harness  # noqa: E402
from harness import on_terminal, run  # noqa: E402

ISOFS = None
ROOT = os.geteuid() == 0
T0 = 946684800   # 2000-01-01 00:00:00 UTC, the base of every pinned time


# -v: the summary is printed only when asked for (or on a terminal).
def extract(image, target, *args, stderr_to=None):
    result = run(ISOFS, "extract", "-v", "--no-progress", "-C", target, *args, image)
    return result.returncode, result.stderr.decode(errors="replace")


def extract_paths(image, target, paths, *args):
    result = run(ISOFS, "extract", "-v", "--no-progress", "-C", target, *args, image, *paths)
    return result.returncode, result.stderr.decode(errors="replace")


@contextlib.contextmanager
def on_a_mount(work, images):
    """The paths of `images` on an isofs mount of a disc that holds them: a
    FUSE file system, which extract reads as a seek-bound device (one reader
    in disc order, writers beside it)."""
    top = tempfile.mkdtemp(dir=work)
    discs, mnt = os.path.join(top, "discs"), os.path.join(top, "mnt")
    os.mkdir(discs)
    os.mkdir(mnt)
    for iso in images:
        shutil.copy(iso, discs)
    outer = os.path.join(top, "outer.iso")
    made = run("genisoimage", "-quiet", "-R", "-o", outer, discs)
    if made.returncode != 0:
        raise RuntimeError("genisoimage failed: %s" % made.stderr.decode())
    mounted = run(ISOFS, "mount", outer, mnt)
    if mounted.returncode != 0:
        raise unittest.SkipTest("cannot mount: %s" % mounted.stderr.decode(errors="replace"))
    try:
        yield [os.path.join(mnt, os.path.basename(iso)) for iso in images]
    finally:
        run(ISOFS, "umount", mnt)


MOUNTS = ROOT and os.path.exists("/dev/fuse")

SUMMARY = re.compile(r"^isofs extract: (?P<files>\d+) files, (?P<directories>\d+) directories, "
                     r"(?P<links>\d+) links, (?P<bytes>\d+) bytes \([^)]*\); "
                     r"(?P<skipped>\d+) skipped, (?P<errors>\d+) errors$", re.M)


def summary(err):
    """The counts of the summary line, which must be the last line."""
    found = SUMMARY.findall(err)
    if len(found) != 1 or not err.endswith("errors\n"):
        return None
    return {k: int(v) for k, v in SUMMARY.search(err).groupdict().items()}


# ---- the oracle: two trees compared entry by entry ---------------------------


def snapshot(top, owners=False, setid=True, link_times=True):
    """{relative path: description} of everything below `top`, links not followed."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            st = os.lstat(path)
            mode = stat.S_IMODE(st.st_mode)
            if not setid:
                mode &= ~(stat.S_ISUID | stat.S_ISGID)
            item = {"type": stat.S_IFMT(st.st_mode)}
            if stat.S_ISLNK(st.st_mode):
                item["target"] = os.readlink(path)
            else:
                item["mode"] = oct(mode)
            if link_times or not stat.S_ISLNK(st.st_mode):
                item["mtime"] = st.st_mtime_ns // 10**9
            if stat.S_ISREG(st.st_mode):
                item["size"] = st.st_size
                with open(path, "rb") as f:
                    item["digest"] = hash(f.read())
            if owners:
                item["owner"] = (st.st_uid, st.st_gid)
            entries[rel] = item
    return entries


def tree_differences(expected, actual):
    problems = []
    for rel in sorted(set(expected) - set(actual)):
        problems.append("missing: " + rel)
    for rel in sorted(set(actual) - set(expected)):
        problems.append("surplus: " + rel)
    for rel in sorted(set(expected) & set(actual)):
        if expected[rel] != actual[rel]:
            problems.append("differs: %s: expected %s, got %s" % (rel, expected[rel], actual[rel]))
    return problems


# ---- the source tree ---------------------------------------------------------


def build_source(top):
    """A tree of every kind the extraction restores; returns the names of the
    entries it should skip (special files) relative to `top`."""
    n = [0]

    def pin(path):
        n[0] += 1
        os.utime(path, (T0 + n[0] * 3607, T0 + n[0] * 3607), follow_symlinks=False)

    def write(rel, data, mode=0o644):
        path = os.path.join(top, rel)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    os.makedirs(os.path.join(top, "docs", "empty"))
    write("docs/readme.txt", b"read me\n")
    write("docs/empty.txt", b"")
    write("docs/one", b"x", 0o600)
    write("docs/block", b"b" * 2048, 0o640)
    write("docs/block+1", bytes(range(256)) * 8 + b"!", 0o444)
    write("docs/script.sh", b"#!/bin/sh\necho hi\n", 0o755)
    # Larger than one read request, and not a whole number of blocks.
    write("large.bin", os.urandom(3 * 1024 * 1024 + 4097))
    write("docs/setuid", b"s", 0o4755)
    write("docs/setgid", b"g", 0o2750)
    os.makedirs(os.path.join(top, "shared"))
    os.chmod(os.path.join(top, "shared"), 0o1777)
    # A directory whose own mode forbids writing: its contents go in first.
    os.makedirs(os.path.join(top, "locked", "inner"))
    write("locked/inner/note", b"inside a read-only directory\n")
    write("locked/file", b"f", 0o400)
    # Hard links: two names, one file.
    write("hard1", b"linked data\n")
    os.link(os.path.join(top, "hard1"), os.path.join(top, "hard2"))
    # Symbolic links, stored as written and never followed.
    os.symlink("docs/readme.txt", os.path.join(top, "rel-link"))
    os.symlink("../large.bin", os.path.join(top, "docs", "up-link"))
    os.symlink("/etc/passwd", os.path.join(top, "abs-link"))
    os.symlink("no/such/place", os.path.join(top, "dangling"))
    os.symlink("docs", os.path.join(top, "dir-link"))
    # Names: long, non-ASCII, spaces, a leading dash, many in one directory.
    write("docs/" + "long-name-" * 8, b"long\n")
    write("docs/caf\u00e9 \u00fcber.txt", b"utf-8\n")
    write("docs/-dash ;1", b"dash\n")
    os.makedirs(os.path.join(top, "many"))
    for i in range(300):
        write("many/file-%03d" % i, b"%d\n" % i)
    # Deeper than the 8 levels ISO 9660 allows: mastering tools relocate.
    deep = os.path.join(top, "deep")
    parts = []
    for level in range(12):
        parts.append("level%02d" % level)
        os.makedirs(os.path.join(deep, *parts), exist_ok=True)
        write(os.path.join("deep", *parts, "at-%d" % level), b"level %d\n" % level)
    os.chmod(os.path.join(deep, *parts[:10]), 0o750)
    # Special files: recorded by the mastering tools, skipped by extraction.
    skipped = ["fifo"]
    os.mkfifo(os.path.join(top, "fifo"))
    if ROOT:
        os.mknod(os.path.join(top, "chardev"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        skipped.append("chardev")
        os.chown(os.path.join(top, "docs", "readme.txt"), 1234, 5678)
        os.chown(os.path.join(top, "rel-link"), 4321, 8765, follow_symlinks=False)
        os.chown(os.path.join(top, "shared"), 1000, 1000)
        # Set-user-id for someone else: as root the bit goes only with the owner.
        os.chown(os.path.join(top, "docs", "setuid"), 1234, 0)
        os.chmod(os.path.join(top, "docs", "setuid"), 0o4755)
    # Times last, deepest first, so that making entries does not move them.
    for dirpath, dirnames, filenames in sorted(os.walk(top), key=lambda w: -w[0].count(os.sep)):
        for name in filenames + dirnames:
            pin(os.path.join(dirpath, name))
    os.chmod(os.path.join(top, "locked"), 0o555)
    pin(os.path.join(top, "locked"))
    return skipped


MASTERS = {
    "genisoimage": lambda src, iso: ["genisoimage", "-quiet", "-R", "-o", iso, src],
    # xorriso relocates only when deep paths are ruled out.
    "xorriso-relocating": lambda src, iso: [
        "xorriso", "-outdev", iso, "-compliance", "deep_paths_off:long_paths_off",
        "-map", src, "/"],
    "xorriso": lambda src, iso: ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", iso, src],
}

LINK_TIMES_FROM_TARGET = {"genisoimage"}


class MasteredTrees(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-extract-")
        cls.src = os.path.join(cls.work, "src")
        os.mkdir(cls.src)
        cls.skipped = build_source(cls.src)
        cls.images = {}
        for name, command in MASTERS.items():
            iso = os.path.join(cls.work, name + ".iso")
            result = run(*command(cls.src, iso))
            if result.returncode != 0:
                raise RuntimeError("%s failed: %s" % (name, result.stderr.decode()))
            cls.images[name] = iso

    @classmethod
    def tearDownClass(cls):
        # The source holds a read-only directory.
        for dirpath, dirnames, _ in os.walk(cls.work):
            for d in dirnames:
                if not os.path.islink(os.path.join(dirpath, d)):
                    os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(cls.work)

    def expected(self, owners=False, setid=True, link_times=True):
        tree = snapshot(self.src, owners=owners, setid=setid, link_times=link_times)
        for rel in self.skipped:
            del tree[rel]
        return tree

    def expected_summary(self):
        tree = self.expected()
        kinds = [item["type"] for item in tree.values()]
        return {"files": kinds.count(stat.S_IFREG), "directories": kinds.count(stat.S_IFDIR),
                "links": kinds.count(stat.S_IFLNK),
                "bytes": sum(item.get("size", 0) for item in tree.values()),
                "skipped": len(self.skipped), "errors": 0}

    def fresh_target(self):
        return tempfile.mkdtemp(dir=self.work)

    def test_whole_volume_equals_source(self):
        for name, iso in self.images.items():
            with self.subTest(master=name):
                self.assert_whole_volume(name, iso)

    @unittest.skipUnless(MOUNTS, "a mount needs root and /dev/fuse")
    def test_whole_volume_from_a_seek_bound_device(self):
        names = list(self.images)
        with on_a_mount(self.work, [self.images[n] for n in names]) as served:
            for name, iso in zip(names, served):
                with self.subTest(master=name):
                    self.assert_whole_volume(name, iso)

    def assert_whole_volume(self, name, iso):
        out = self.fresh_target()
        rc, err = extract(iso, out, "--no-same-owner")
        self.assertEqual(rc, 0, err)
        # genisoimage dates a link's record with its target's time.
        times = name not in LINK_TIMES_FROM_TARGET
        problems = tree_differences(self.expected(setid=False, link_times=times),
                                    snapshot(out, setid=False, link_times=times))
        self.assertEqual(problems, [], name)
        for rel in self.skipped:
            self.assertIn("/%s: " % rel, err)
        # Set-id bits only for root, and only for the owner the disc gives.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, "docs/setuid")).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, "docs/setgid")).st_mode),
                         0o2750 if ROOT else 0o750)
        self.assertEqual(summary(err), self.expected_summary(), err)

    @unittest.skipUnless(ROOT, "owners are restored only by root")
    def test_same_owner_restores_owners_and_setid_bits(self):
        # As tar: root restores owners without being asked.
        for flags in ([], ["--same-owner"]):
            with self.subTest(flags=flags):
                out = self.fresh_target()
                rc, err = extract(self.images["xorriso-relocating"], out, *flags)
                self.assertEqual(rc, 0, err)
                problems = tree_differences(self.expected(owners=True), snapshot(out, owners=True))
                self.assertEqual(problems, [])

    @unittest.skipUnless(ROOT, "owners are restored only by root")
    def test_setid_bits_dropped_when_the_owner_cannot_be_set(self):
        # fchown fails: the failure is told, and no file keeps a set-id bit
        # for an owner it did not get.
        out = self.fresh_target()
        result = run(ISOFS, "extract", "--no-progress", "-C", out, self.images["xorriso"], "/docs/setuid",
                     "/docs/setgid", env=harness.failing_calls("fchown"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"cannot set the owner", result.stderr)
        for name in ("setuid", "setgid"):
            mode = os.stat(os.path.join(out, "docs", name)).st_mode
            self.assertEqual(mode & (stat.S_ISUID | stat.S_ISGID), 0, name)

    def test_a_failed_final_name_leaves_no_temporary_file(self):
        # The file's last step fails: a rename of a named temporary file, a
        # link of an unnamed one. Nothing of it stays in the target.
        for part_file, calls in (("named", ("tmpfile", "rename")), ("unnamed", ("link",))):
            with self.subTest(part_file=part_file):
                out = self.fresh_target()
                result = run(ISOFS, "extract", "--no-progress", "-C", out, self.images["xorriso"], "/docs/setuid",
                             env=harness.failing_calls(*calls))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(b"/docs/setuid: cannot give the file its name", result.stderr)
                self.assertEqual(os.listdir(os.path.join(out, "docs")), [])

    def test_hard_links_come_out_as_separate_files(self):
        out = self.fresh_target()
        rc, err = extract(self.images["xorriso"], out)
        self.assertEqual(rc, 0, err)
        one, two = (os.stat(os.path.join(out, n)) for n in ("hard1", "hard2"))
        self.assertNotEqual(one.st_ino, two.st_ino)
        self.assertEqual(one.st_nlink, 1)

    def test_given_paths_only(self):
        out = self.fresh_target()
        paths = ["/docs/readme.txt", "deep/level00/level01", "dir-link", "/many/file-007",
                 "/many/../many/file-007"]
        rc, err = extract_paths(self.images["genisoimage"], out, paths)
        self.assertEqual(rc, 0, err)
        got = set(snapshot(out))
        want = {"docs", "docs/readme.txt", "deep", "deep/level00", "dir-link", "many",
                "many/file-007"}
        want |= {rel for rel in snapshot(self.src) if rel.startswith("deep/level00/level01")}
        self.assertEqual(got, want)
        self.assertEqual(os.readlink(os.path.join(out, "dir-link")), "docs")
        # Directories on the way to a given path are made as `mkdir -p` makes them.
        mask = os.umask(0)
        os.umask(mask)
        for rel in ("docs", "deep", "deep/level00", "many"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, rel)).st_mode), 0o777 & ~mask, rel)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, "deep/level00/level01")).st_mode),
                         stat.S_IMODE(os.stat(os.path.join(self.src, "deep/level00/level01")).st_mode))
        # A path given after one that holds it adds nothing.
        out = self.fresh_target()
        rc, err = extract_paths(self.images["genisoimage"], out, ["docs/one", "docs"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(set(snapshot(out)), {r for r in snapshot(self.src) if r.startswith("docs")})

    def test_missing_path_fails_the_rest_extracts(self):
        out = self.fresh_target()
        rc, err = extract_paths(self.images["genisoimage"], out, ["/no/such", "/hard1"])
        self.assertEqual(rc, 1)
        self.assertIn("/no/such", err)
        self.assertEqual(set(os.listdir(out)), {"hard1"})

    def test_existing_files_replaced_or_kept(self):
        out = self.fresh_target()
        with open(os.path.join(out, "hard1"), "wb") as f:
            f.write(b"old")
        rc, err = extract_paths(self.images["genisoimage"], out, ["hard1"], "--keep")
        self.assertEqual(rc, 0, err)
        with open(os.path.join(out, "hard1"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        rc, err = extract_paths(self.images["genisoimage"], out, ["hard1"])
        self.assertEqual(rc, 0, err)
        with open(os.path.join(out, "hard1"), "rb") as f:
            self.assertEqual(f.read(), b"linked data\n")

    def test_existing_link_in_target_is_never_followed(self):
        elsewhere = self.fresh_target()
        for flags, rc_expected in (([], 0), (["--keep"], 1)):
            with self.subTest(flags=flags):
                out = self.fresh_target()
                os.symlink(elsewhere, os.path.join(out, "docs"))
                rc, err = extract_paths(self.images["genisoimage"], out, ["docs"], *flags)
                self.assertEqual(rc, rc_expected, err)
                self.assertEqual(os.listdir(elsewhere), [])
                if not flags:
                    self.assertFalse(os.path.islink(os.path.join(out, "docs")))
                    self.assertTrue(os.path.isfile(os.path.join(out, "docs", "readme.txt")))

    def test_progress_only_when_asked_or_on_a_terminal(self):
        iso = self.images["genisoimage"]
        out = self.fresh_target()
        quiet = run(ISOFS, "extract", "-C", out, "--overwrite", iso)
        self.assertNotIn(b"\r", quiet.stderr)
        loud = run(ISOFS, "extract", "-C", out, "--progress", iso)
        self.assertIn(b"\r", loud.stderr)
        self.assertIn(b" files", loud.stderr)
        # On a terminal, without being asked.
        _, seen = on_terminal([ISOFS, "extract", "-C", out, iso], "stderr")
        self.assertIn(b"\r", seen)
        denied = run(ISOFS, "extract", "-C", out, "--no-progress", iso)
        self.assertNotIn(b"\r", denied.stderr)

    def test_usage_errors(self):
        for args in (["--progress", "--no-progress"], ["--keep", "--overwrite"], []):
            with self.subTest(args=args):
                result = run(ISOFS, "extract", *args, *([self.images["xorriso"]] if args else []))
                self.assertEqual(result.returncode, 2, result.stderr)

    def test_many_files_in_many_directories(self):
        # Peak memory over such a tree is measured by the benchmarks
        # (mem-extract-small); here the tree must come out whole.
        src = os.path.join(self.work, "many-files")
        for d in range(100):
            os.makedirs(os.path.join(src, "d%03d" % d))
            for f in range(200):
                with open(os.path.join(src, "d%03d" % d, "f%03d" % f), "wb") as out:
                    out.write(b"%d %d\n" % (d, f))
        iso = os.path.join(self.work, "many-files.iso")
        self.assertEqual(run("genisoimage", "-quiet", "-R", "-o", iso, src).returncode, 0)
        out = self.fresh_target()
        rc, err = extract(iso, out)
        self.assertEqual(rc, 0, err)
        self.assertEqual(tree_differences(snapshot(src), snapshot(out)), [])


# ---- crafted discs -----------------------------------------------------------


class CraftedDiscs(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="isofs-crafted-")
        self.out = os.path.join(self.work, "out")
        self.outside = os.path.join(self.work, "outside")
        os.mkdir(self.out)
        os.mkdir(self.outside)

    def tearDown(self):
        shutil.rmtree(self.work)

    def image(self, build, raw=False):
        image = craft_iso.Image()
        image.root.file("good.txt", b"good\n", mtime=T0)
        build(image.root)
        path = os.path.join(self.work, "disc.bin" if raw else "disc.iso")
        (image.write_raw if raw else image.write)(path)
        return path

    def assert_contained(self):
        """Nothing but the target and the image in the work directory, and
        nothing at all in the directory outside it."""
        self.assertEqual(os.listdir(self.outside), [])
        for name in os.listdir(self.work):
            self.assertIn(name, ("out", "outside", "disc.iso", "disc.bin"))
        for dirpath, dirnames, filenames in os.walk(self.out):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                if os.path.islink(path):
                    continue
                real = os.path.realpath(path)
                self.assertTrue(real.startswith(os.path.realpath(self.out) + os.sep), real)

    def test_hostile_discs(self):
        outside = None   # filled per case

        def names(root):
            for name in ("..", ".", "", "a/b", "../escape", "/abs"):
                root.file(name, b"evil")
            up = root.dir("..")
            up.file("escaped", b"evil")

        def link_then_dir(root):
            root.link("x", outside)
            root.dir("x").file("pwned", b"evil")

        def link_then_file(root):
            root.link("y", outside + "/victim")
            root.file("y", b"evil")

        def two_files(root):
            root.file("same", b"first")
            root.file("same", b"second")

        def loop(root):
            a = root.dir("a")
            b = a.dir("b")
            b.file("kept", b"kept")
            b.placeholder("back", a)

        def self_loop(root):
            d = root.dir("d")
            d.placeholder("me", d)

        def twice(root):
            moved = root.dir("rr_moved")
            target = moved.relocated("t")
            target.file("inside", b"inside")
            root.placeholder("one", target)
            root.placeholder("two", target)

        def overlapping(root):
            # "b" is a directory whose extent starts at the second block of
            # "a": the records there are listed in both.
            a = root.dir("a")
            for i in range(60):
                a.file("f%02d" % i, b"%d" % i)
            root.record(b"B", 0, 0, su=[craft_iso.nm("b"), craft_iso.px(0o40755, 2),
                                        craft_iso.cl_of(a, plus=1)])

        def mark_first_loop(root):
            # The first record carries a relocation mark where "." belongs;
            # the records after it lead back into the same extent two ways.
            m = root.dir("m")
            m.self_su = [craft_iso.re_mark()]
            for name in (b"A", b"B"):
                m.record(name, craft_iso.DIR_FLAG, m, su=[craft_iso.nm(name.lower()), craft_iso.px(0o40755, 2)])

        def shared(root):
            # Each of 24 directories leads to the next by two records: 2^24
            # paths to the file at the bottom.
            d = root
            for level in range(24):
                child = d.dir("a")
                d.record(b"B", craft_iso.DIR_FLAG, child, su=[craft_iso.nm("b"), craft_iso.px(0o40755, 2)])
                d = child
            d.file("bottom", b"bottom")

        def too_deep(root):
            d = root
            for level in range(300):
                d = d.dir("n")
            d.file("bottom", b"bottom")

        cases = [
            # name, builder, expected warnings, entries that must be there,
            # whether --replace-duplicates settles it
            ("names", names, ['entry "..":', 'entry ".":', 'entry "":', 'entry "a/b":',
                              'entry "../escape":', 'entry "/abs":'], [], False),
            ("link-then-directory", link_then_dir, ["/x: the name appears twice"], ["x"], True),
            ("link-then-file", link_then_file, ["/y: the name appears twice"], ["y"], True),
            ("two-files", two_files, ["/same: the name appears twice"], ["same"], True),
            ("relocation-loop", loop, ["/a/b/back: directory loop back to /a"],
             ["a/b/kept"], False),
            ("self-loop", self_loop, ["/d/me: directory loop back to /d"], ["d"], False),
            ("directory-twice", twice, ["/two: the same directory as /one, not extracted again"],
             ["one/inside"], False),
            ("mark-first-loop", mark_first_loop, ["/m/a: directory loop back to /m",
                                                  "/m/b: directory loop back to /m"], ["m"], False),
            ("shared", shared, ["/b: the same directory as /a, not extracted again",
                                "/a/a/b: the same directory as /a/a/a, not extracted again"],
             ["a/" * 24 + "bottom"], False),
            ("records-twice", overlapping, ["record listed twice on the disc, extracted once"],
             ["a/f00", "a/f59", "b"], False),
            ("too-deep", too_deep, ["nested deeper than 256"], ["n/n/n"], False),
        ]
        for flags in ([], ["--keep"], ["--replace-duplicates"]):
            for name, build, warnings, present, settled in cases:
                with self.subTest(case=name, flags=flags):
                    self.tearDown()
                    self.setUp()
                    outside = self.outside
                    iso = self.image(build)
                    rc, err = extract(iso, self.out, *flags)
                    settled_here = settled and flags == ["--replace-duplicates"]
                    self.assertEqual(rc, 0 if settled_here else 1, err)
                    for warning in warnings:
                        if settled_here:
                            self.assertNotIn(warning, err)
                        else:
                            self.assertIn(warning, err)
                    self.assert_contained()
                    with open(os.path.join(self.out, "good.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"good\n")
                    for rel in present:
                        self.assertTrue(os.path.lexists(os.path.join(self.out, rel)), rel)
                    if name == "names":
                        self.assertEqual(sorted(os.listdir(self.out)), ["good.txt"])
                    if name == "two-files":
                        with open(os.path.join(self.out, "same"), "rb") as f:
                            self.assertEqual(f.read(), b"second" if settled_here else b"first")
                    if name in ("link-then-directory", "link-then-file"):
                        at = {"link-then-directory": "x", "link-then-file": "y"}[name]
                        self.assertEqual(os.path.islink(os.path.join(self.out, at)),
                                         not settled_here)
                    if name == "records-twice":
                        self.assertEqual(os.listdir(os.path.join(self.out, "b")), [])
                    if name == "directory-twice":
                        self.assertFalse(os.path.lexists(os.path.join(self.out, "two")))
                        self.assertFalse(os.path.lexists(os.path.join(self.out, "rr_moved")))
                    self.assertIsNotNone(summary(err), err)
                    # ls -R keeps the same rule in the same words.
                    if flags == [] and name in ("relocation-loop", "self-loop", "directory-twice",
                                                "mark-first-loop", "shared"):
                        listed = run(ISOFS, "ls", "-R", iso)
                        shown = listed.stderr.decode(errors="replace")
                        self.assertEqual(listed.returncode, 0, shown)
                        for warning in warnings:
                            self.assertIn("isofs: " + warning.replace("extracted", "listed"), shown)

    def test_replace_duplicates_replaces_a_link_by_the_later_entry(self):
        def build(root):
            root.link("x", self.outside)
            root.dir("x").file("inside", b"inside")
            root.file("f", b"first")
            root.file("f", b"second")
        iso = self.image(build)
        rc, err = extract(iso, self.out, "--replace-duplicates")
        self.assertEqual(rc, 0, err)
        self.assert_contained()
        self.assertTrue(os.path.isdir(os.path.join(self.out, "x")))
        self.assertFalse(os.path.islink(os.path.join(self.out, "x")))
        with open(os.path.join(self.out, "x", "inside"), "rb") as f:
            self.assertEqual(f.read(), b"inside")
        with open(os.path.join(self.out, "f"), "rb") as f:
            self.assertEqual(f.read(), b"second")

    def test_replace_duplicates_keeps_the_earlier_entry_when_the_later_is_refused(self):
        # The later "lnk" is the directory /d by a second way, which is not
        # extracted again: the earlier record of the name, a link, stays the
        # one extracted, and with --overwrite it replaces the link to the
        # outside that stood in the target (never kept, never followed).
        def build(root):
            d = root.dir("d")
            d.file("inside", b"inside")
            root.link("lnk", "d")
            root.record(b"LNK", craft_iso.DIR_FLAG, d, su=[craft_iso.nm("lnk"), craft_iso.px(0o40755, 2)])
        iso = self.image(build)
        os.symlink(self.outside, os.path.join(self.out, "lnk"))
        rc, err = extract(iso, self.out, "--replace-duplicates", "--overwrite")
        self.assertEqual(rc, 1, err)
        self.assertIn("isofs: /lnk: the same directory as /d, not extracted again\n", err)
        self.assert_contained()
        self.assertEqual(os.readlink(os.path.join(self.out, "lnk")), "d")
        with open(os.path.join(self.out, "d", "inside"), "rb") as f:
            self.assertEqual(f.read(), b"inside")

    def test_path_through_absolute_link_stays_on_the_disc(self):
        def build(root):
            root.link("abs", self.outside)
        iso = self.image(build)
        rc, err = extract_paths(iso, self.out, ["abs/victim", "good.txt"])
        self.assertEqual(rc, 1, err)
        self.assertIn("abs/victim", err)
        self.assert_contained()
        self.assertEqual(os.listdir(self.out), ["good.txt"])

    def test_deep_path_costs_what_its_lookup_costs(self):
        # A chain of 10,000 directories: the path of its bottom file, given
        # on the command line, is resolved once and refused for its depth,
        # not planned entry by entry; one within the bound comes out.
        def build(root):
            d = root
            for level in range(10000):
                d = d.dir("n")
                if level == 199:
                    d.file("mid", b"mid")
            d.file("bottom", b"bottom")
        iso = self.image(build)
        deep = "n/" * 10000 + "bottom"
        result = run(ISOFS, "cat", iso, deep, timeout=60)
        self.assertEqual((result.returncode, result.stdout), (0, b"bottom"))
        result = run(ISOFS, "extract", "-v", "--no-progress", "-C", self.out, iso, deep, "n/" * 200 + "mid",
                     timeout=60)
        err = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 1, err)
        self.assertIn(": nested deeper than 256 directories, not extracted", err)
        self.assertIn("1 files, 0 directories", err)
        with open(os.path.join(self.out, *(["n"] * 200 + ["mid"])), "rb") as f:
            self.assertEqual(f.read(), b"mid")
        self.assertFalse(os.path.exists(os.path.join(self.out, *(["n"] * 201))))

    def test_relocated_directory_and_its_move_directory(self):
        def build(root):
            moved = root.dir("rr_moved", mode=0o555)
            deep = moved.relocated("deep", mode=0o750)
            deep.file("inside", b"inside", mode=0o600, mtime=T0 + 60)
            root.dir("a").placeholder("deep", deep, mode=0o750)
        iso = self.image(build)
        rc, err = extract(iso, self.out)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(self.out)), ["a", "good.txt"])
        self.assertEqual(os.listdir(os.path.join(self.out, "a", "deep")), ["inside"])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.out, "a", "deep")).st_mode), 0o750)
        self.assertEqual(os.stat(os.path.join(self.out, "a", "deep", "inside")).st_mtime, T0 + 60)

    def test_special_files_are_skipped_with_one_warning_each(self):
        def build(root):
            root.special("pipe", 0o10644)
            root.special("tty", 0o20620)
            root.special("disk", 0o60660)
            root.special("sock", 0o140755)
        iso = self.image(build)
        rc, err = extract(iso, self.out)
        self.assertEqual(rc, 0, err)
        self.assertEqual(os.listdir(self.out), ["good.txt"])
        for line in ("/pipe: FIFO skipped", "/tty: character device skipped",
                     "/disk: block device skipped", "/sock: socket skipped"):
            self.assertEqual(err.count(line), 1, err)
        self.assertIn("4 skipped", err)

    def test_disc_ending_inside_a_file(self):
        # A small file copied piece by piece, and one large enough to be read
        # and written by two threads at once; the image is cut in its middle.
        # From a seek-bound device, a file small enough is read whole by the
        # reader and written by another thread.
        cases = [(100 * 1024, False), (20 * 1024 * 1024 + 5, False)]
        if MOUNTS:
            cases += [(100 * 1024, True), (3 * 1024 * 1024 + 7, True)]
        for size, mounted in cases:
            with self.subTest(size=size, mounted=mounted):
                self.tearDown()
                self.setUp()
                data = os.urandom(size)
                iso = self.image(lambda root: root.file("cut", data))
                whole = os.path.getsize(iso)
                keep = whole - (size // 2 // 2048) * 2048
                os.truncate(iso, keep)
                with contextlib.ExitStack() as stack:
                    if mounted:
                        [iso] = stack.enter_context(on_a_mount(self.work, [iso]))
                    rc, err = extract(iso, self.out)
                self.assertEqual(rc, 1, err)
                end = keep // 2048
                self.assertIn("/cut: Input/output error (the image ends at block %d; the file lies "
                              "at block %d)\n" % (end, end), err)
                with open(os.path.join(self.out, "good.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"good\n")
                # A file not read whole is not left under its name.
                self.assertEqual(sorted(os.listdir(self.out)), ["good.txt"])
                self.assertEqual(summary(err)["errors"], 1, err)

    @unittest.skipUnless(ROOT and shutil.which("mount"), "a small file system needs root")
    def test_target_running_out_of_room(self):
        # Both ways of copying meet a full file system, each failure is told,
        # what was written before stays, and the file that did not fit leaves
        # nothing: it was written under a temporary name, removed on failure.
        large, medium = os.urandom(20 * 1024 * 1024), os.urandom(3 * 1024 * 1024)

        def build(root):
            root.file("large", large)
            root.file("medium", medium)
        iso = self.image(build)
        small = os.path.join(self.work, "small-fs")
        os.mkdir(small)
        mounted = run("mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", small)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: %s" % mounted.stderr.decode(errors="replace"))
        try:
            # Files are copied several at once, so a file given with the one
            # that fills the file system may meet the full disk too: the one
            # that must survive is written first, by a run of its own.
            rc, err = extract_paths(iso, small, ["good.txt"])
            self.assertEqual(rc, 0, err)
            for name, data in (("large", large), ("medium", medium)):
                with self.subTest(name=name):
                    rc, err = extract_paths(iso, small, [name])
                    self.assertEqual(rc, 1, err)
                    self.assertIn("/%s: cannot write" % name, err)
                    with open(os.path.join(small, "good.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"good\n")
                    self.assertEqual(os.listdir(small), ["good.txt"])
                    self.assertEqual(summary(err)["errors"], 1, err)
        finally:
            run("umount", small)

    def test_dot_records_named_by_nm_flags(self):
        # The flags name "." and ".."; listings, the walk and the extraction
        # see a sound disc.
        def build(root):
            d = root.dir("dir", mtime=T0)
            d.file("inside", b"inside\n", mtime=T0)
            sub = d.dir("sub", mtime=T0)
            for each in (root, d, sub):
                each.dots_named_by_flags()
        disc = self.image(build)
        ls = run(ISOFS, "ls", "-la", disc, "/dir")
        self.assertEqual((ls.returncode, ls.stderr), (0, b""))
        self.assertEqual([line.split()[-1] for line in ls.stdout.decode().splitlines()],
                         [".", "..", "inside", "sub"])
        find = run(ISOFS, "find", disc)
        self.assertEqual((find.returncode, find.stderr), (0, b""))
        self.assertEqual(find.stdout.decode().splitlines(),
                         ["/", "/good.txt", "/dir", "/dir/inside", "/dir/sub"])
        rc, err = extract(disc, self.out)
        self.assertEqual(rc, 0, err)
        self.assertEqual(summary(err)["errors"], 0, err)
        self.assertEqual(sorted(os.listdir(self.out)), ["dir", "good.txt"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.out, "dir"))), ["inside", "sub"])

    def test_form2_file_comes_out_as_raw_sectors(self):
        payload = os.urandom(5000)

        def build(root):
            root.file("video.dat", payload, form2=True)
        disc = self.image(build, raw=True)
        rc, err = extract(disc, self.out)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(self.out, "video.dat"), "rb") as f:
            got = f.read()
        self.assertEqual(len(got), 3 * 2352)
        cat = run(ISOFS, "cat", disc, "/video.dat")
        self.assertEqual(cat.returncode, 0, cat.stderr)
        self.assertEqual(got, cat.stdout)
        # The raw sectors as the image holds them: sync, headers, data.
        for i in range(3):
            sector = got[i * 2352:(i + 1) * 2352]
            self.assertEqual(sector[:12], b"\0" + b"\xff" * 10 + b"\0")
            self.assertEqual(sector[24:24 + 2324], payload[i * 2324:(i + 1) * 2324].ljust(2324, b"\0"))

    def test_disc_bytes_escaped_on_a_terminal(self):
        # A name that would set the terminal's title, in both arguments of
        # the loop's message.
        title = b"\x1b]0;owned\x07"

        def loop(root):
            d = root.dir(b"d" + title)
            d.placeholder("me", d)

        iso = self.image(loop)
        result, seen = on_terminal([ISOFS, "extract", "--no-progress", "-C", self.out, iso],
                                   "stderr")
        rc = result.returncode
        self.assertEqual(rc, 1, seen)
        self.assertNotIn(b"\x1b", seen)
        self.assertNotIn(b"\x07", seen)
        shown = b"/d\\x1b]0;owned\\x07"
        self.assertIn(shown + b"/me: directory loop back to " + shown, seen)


class VideoCd(unittest.TestCase):
    """A Video CD from vcdimager: its MPEG track is recorded in Mode 2 Form 2
    and comes out as raw sectors, the bytes `isofs cat` gives."""

    def test_every_file_as_cat_gives_it(self):
        for tool in ("ffmpeg", "vcdimager"):
            if shutil.which(tool) is None:
                self.fail("%s is not installed" % tool)
        work = tempfile.mkdtemp(prefix="isofs-vcd-")
        self.addCleanup(shutil.rmtree, work)
        made = subprocess.run(
            "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=1:size=352x288:rate=25 "
            "-f lavfi -i sine=duration=1 -target pal-vcd clip.mpg && "
            "vcdimager -t vcd2 --cue-file=vcd.cue --bin-file=vcd.bin clip.mpg",
            shell=True, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=harness.MASTER_TIMEOUT)
        self.assertEqual(made.returncode, 0, made.stdout.decode(errors="replace"))
        with open(os.path.join(work, "vcd.bin"), "rb") as f:
            disc = f.read()
        for image in ("vcd.cue", "vcd.bin"):
            with self.subTest(image=image):
                out = os.path.join(work, "out-" + image)
                os.mkdir(out)
                rc, err = extract(os.path.join(work, image), out)
                self.assertEqual(rc, 0, err)
                files = [os.path.join(d, n) for d, _, names in os.walk(out) for n in names]
                self.assertIn(os.path.join(out, "MPEGAV", "AVSEQ01.DAT"), files)
                for path in files:
                    rel = "/" + os.path.relpath(path, out)
                    cat = run(ISOFS, "cat", os.path.join(work, image), rel)
                    self.assertEqual(cat.returncode, 0, cat.stderr)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), cat.stdout, rel)
                with open(os.path.join(out, "MPEGAV", "AVSEQ01.DAT"), "rb") as f:
                    track = f.read()
                # Whole sectors of the .bin, headers and all.
                self.assertGreater(len(track), 0)
                self.assertEqual(len(track) % 2352, 0)
                at = disc.find(track[:2352])
                self.assertEqual(at % 2352, 0)
                self.assertEqual(disc[at:at + len(track)], track)


def main():
    global ISOFS
    _, argv = harness.start(tools=("genisoimage", "xorriso"))
    ISOFS = harness.ISOFS
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
