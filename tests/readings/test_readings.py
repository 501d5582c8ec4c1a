"""Every reading end to end: one table of discs mastered at test time from
trees built here, each read with no option (the command's default, every
reading on) and with `-o plain` (the base reading), through find --json,
cat, extract and the mount.

With no option each disc reads as its tree: names, types, sizes, link
targets, bytes, which names share one inode (hard links) and, where the row
says so, modification times. With `-o plain` each reads as the base reading
gives it, which the row describes: what that reading leaves out of the disc.

Rows: long names and link targets in continuation areas (genisoimage -R), a
file in sections of 8 KiB (no mastering tool writes sections that small:
the tests' image builder lays it out, as libcdio's test disc has them) and
one over 4 GiB in sections of 4 GiB (xorriso, a sparse source), a Joliet-only
disc (genisoimage -J), zisofs (xorriso), Rock Ridge behind CD-XA
(genisoimage -R -xa), hard links (genisoimage -R, and without Rock Ridge), a
level-1 disc, dates of 1965 and 2040, and UDF: a bridge disc (genisoimage
-udf) and a disc whose files are in UDF only (pycdlib), whose ISO 9660 tree
is a stub: by default its UDF tree is read, under plain its ISO 9660 stub
with one line that the files are in UDF.

Run as: test_readings.py --isofs PATH --module PATH [--no-big-file] [unittest arguments]
"""

import hashlib
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import craft_iso  # noqa: E402
import harness  # noqa: E402
from harness import json_lines, master, run  # noqa: E402

T0 = 1000000000   # 2001-09-09, the time of every file a row does not date
OLD = -141868800  # 1965-07-03 00:00:00 UTC
NEW = 2222035200  # 2040-05-30 00:00:00 UTC
BIG = (4 << 30) + 123456
ZISOFS_MAGIC = bytes([0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07])
ROOT = os.geteuid() == 0 and os.path.exists("/dev/fuse")
# pycdlib is Debian's, for the system's interpreter.
SYSTEM_PYTHON = "/usr/bin/python3"
UDF_HINT = b"the files of this disc are in its UDF file system"


def digest_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(1 << 20)
            if not piece:
                return h.hexdigest()
            h.update(piece)


class View:
    """What one interface shows of a disc: each path's (type, size or link
    target), the digest of each file's bytes, the groups of paths that share
    an inode, and modification times."""

    def __init__(self):
        self.entries = {}
        self.digests = {}
        self.inodes = {}
        self.mtimes = {}
        self.nlinks = {}
        self.stderr = b""

    def groups(self):
        by = {}
        for path, ino in self.inodes.items():
            by.setdefault(ino, set()).add(path)
        return sorted(sorted(g) for g in by.values() if len(g) > 1)


def walk_tree(top):
    """The view of a directory tree: the source tree, an extraction, a mount."""
    view = View()
    for base, dirs, files in os.walk(top):
        for name in sorted(dirs + files):
            path = os.path.join(base, name)
            rel = "/" + os.path.relpath(path, top)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                view.entries[rel] = ("symlink", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                view.entries[rel] = ("dir", None)
            else:
                view.entries[rel] = ("file", st.st_size)
                view.digests[rel] = digest_file(path)
                view.inodes[rel] = st.st_ino
                view.nlinks[rel] = st.st_nlink
            view.mtimes[rel] = st.st_mtime_ns // 1000000000
    return view


class Disc:
    def __init__(self, name, iso, tree, plain, times=False, big=False):
        self.big = big          # the base reading's view is find's alone, without the bytes
        self.name = name
        self.iso = iso
        self.tree = tree        # the source tree: what the default reading shows
        self.plain = plain      # checks of the base reading's view: plain(test, view, source)
        self.times = times      # modification times compared too


class Readings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-readings-")
        cls.discs = []
        cls.make_long_names()
        cls.make_sections()
        if not cls.no_big_file:
            cls.make_big_sections()
        cls.make_joliet_only()
        cls.make_zisofs()
        cls.make_xa()
        cls.make_hard_links()
        cls.make_level_one()
        cls.make_dates()
        cls.make_udf()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    # ---- the discs -------------------------------------------------------

    @classmethod
    def tree(cls, name, files, links=(), hard=(), times=None):
        """A source tree: {rel: bytes}, (rel, target) links, (rel, rel of
        the file it is another name of) hard links; every time T0 unless
        `times` gives one."""
        top = os.path.join(cls.work, name)
        for rel, data in files.items():
            path = os.path.join(top, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        for rel, target in links:
            path = os.path.join(top, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(target, path)
        for rel, first in hard:
            os.link(os.path.join(top, first), os.path.join(top, rel))
        for base, dirs, names in os.walk(top, topdown=False):
            for n in dirs + names:
                path = os.path.join(base, n)
                rel = os.path.relpath(path, top)
                t = (times or {}).get(rel, T0)
                os.utime(path, (t, t), follow_symlinks=False)
        os.utime(top, (T0, T0))
        return top

    @classmethod
    def add(cls, name, command, tree, plain, **kwargs):
        iso = os.path.join(cls.work, name.replace(" ", "_") + ".iso")
        master(command + ["-o", iso, tree] if command[0] == "genisoimage" else
               [c.replace("@ISO@", iso).replace("@TREE@", tree) for c in command])
        cls.discs.append(Disc(name, iso, tree, plain, **kwargs))

    @classmethod
    def make_long_names(cls):
        long_name = "n" * 200 + ".txt"
        # Past what one record holds; genisoimage loops on targets of a few
        # hundred bytes.
        target = "/".join(["far"] * 45) + "/end"
        top = cls.tree("long", {long_name: b"long\n", "short.txt": b"short\n"},
                       links=[("longlink", target), ("shortlink", "short.txt")])

        def plain(test, view, source):
            # Without continuation areas the long name is its ISO 9660 name
            # and the long link's target is cut.
            test.assertNotIn("/" + long_name, view.entries)
            test.assertNotEqual(view.entries.get("/longlink"), ("symlink", target))
            test.assertEqual(view.entries["/shortlink"], ("symlink", "short.txt"))
        cls.add("long names and links", ["genisoimage", "-quiet", "-R"], top, plain)

    @classmethod
    def make_sections(cls):
        data = bytes(random.Random(8).getrandbits(8) for _ in range(54305))
        top = cls.tree("sections8k", {"SECT.BIN": data, "AFTER.TXT": b"after\n"})
        image = craft_iso.Image(mtime=T0)
        pieces = [data[i:i + 8192] for i in range(0, len(data), 8192)]
        for i, piece in enumerate(pieces):
            f = craft_iso.File(piece)
            image.files.append(f)
            image.root.record(b"SECT.BIN;1", 0x80 if i + 1 < len(pieces) else 0, f, mtime=T0)
        after = craft_iso.File(b"after\n")
        image.files.append(after)
        image.root.record(b"AFTER.TXT;1", 0, after, mtime=T0)
        iso = os.path.join(cls.work, "sections8k.iso")
        image.write(iso)

        def plain(test, view, source):
            # Each section is a record of its own: find lists the name once a
            # section (the view keeps the last, of 5,153 bytes), the mount and
            # extract the first, of 8,192.
            test.assertIn(view.entries["/SECT.BIN"], [("file", 8192), ("file", 54305 % 8192)])
        cls.discs.append(Disc("sections of 8 KiB", iso, top, plain))

    @classmethod
    def make_big_sections(cls):
        top = os.path.join(cls.work, "big")
        os.makedirs(top)
        with open(os.path.join(top, "big.bin"), "wb") as f:
            f.truncate(BIG)
            f.seek(BIG - 10)
            f.write(b"the end.\n\n")
        with open(os.path.join(top, "small.txt"), "wb") as f:
            f.write(b"small\n")
        for n in ("big.bin", "small.txt"):
            os.utime(os.path.join(top, n), (T0, T0))
        os.utime(top, (T0, T0))

        def plain(test, view, source):
            test.assertNotEqual(view.entries.get("/big.bin"), ("file", BIG))
        cls.add("sections over 4 GiB",
                ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-iso-level", "3", "-o", "@ISO@", "@TREE@"],
                top, plain, big=True)

    @classmethod
    def make_joliet_only(cls):
        top = cls.tree("joliet", {"Mixed Case Name.txt": b"mixed\n", "a longer directory name/inner file.txt": b"in\n",
                                  "README": b"readme\n"})

        def plain(test, view, source):
            # The ISO 9660 names: upper case, 8.3.
            test.assertTrue(view.entries)
            for path in view.entries:
                test.assertEqual(path, path.upper(), path)
        cls.add("Joliet only", ["genisoimage", "-quiet", "-J"], top, plain)

    @classmethod
    def make_zisofs(cls):
        text = "".join("line %d of the text\n" % i for i in range(20000)).encode()
        top = cls.tree("zisofs", {"text.txt": text, "dir/zeros.bin": bytes(200000), "tiny": b"tiny\n"})

        def plain(test, view, source):
            # The stored bytes: the zisofs header and the compressed blocks.
            test.assertLess(view.entries["/text.txt"][1], len(text))
            test.assertNotEqual(view.digests["/text.txt"], source.digests["/text.txt"])
        cls.add("zisofs", ["xorriso", "-outdev", "@ISO@", "-map", "@TREE@", "/",
                           "-set_filter_r", "--zisofs", "/", "--", "-commit"], top, plain)

    @classmethod
    def make_xa(cls):
        top = cls.tree("xa", {"Mixed Case.txt": b"mixed\n", "dir/low.txt": b"low\n"},
                       links=[("link", "dir/low.txt")])

        def plain(test, view, source):
            # No Rock Ridge: the ISO 9660 names, no links.
            for path, (kind, _) in view.entries.items():
                test.assertEqual(path, path.upper(), path)
                test.assertNotEqual(kind, "symlink")
        cls.add("Rock Ridge behind CD-XA", ["genisoimage", "-quiet", "-R", "-xa"], top, plain)

    @classmethod
    def make_hard_links(cls):
        files = {"d/file.txt": b"one file, three names\n", "other.txt": b"another\n"}
        hard = [("first", "d/file.txt"), ("d/second", "d/file.txt")]

        def plain(test, view, source):
            # Every record is a file of its own.
            test.assertEqual(view.groups(), [])
        top = cls.tree("hard", files, hard=hard)
        cls.add("hard links (Rock Ridge)", ["genisoimage", "-quiet", "-R"], top, plain)
        upper = cls.tree("HARD", {"D/FILE.TXT": files["d/file.txt"], "OTHER.TXT": files["other.txt"]},
                         hard=[("FIRST.TXT", "D/FILE.TXT"), ("D/SECOND.TXT", "D/FILE.TXT")])
        cls.add("hard links (no Rock Ridge)", ["genisoimage", "-quiet"], upper, plain)

    @classmethod
    def make_level_one(cls):
        top = cls.tree("level1", {"README": b"read me\n", "DATA.TXT": b"data\n", "SUB/NOTES": b"notes\n"})

        def plain(test, view, source):
            # A name without an extension keeps its separator dot.
            test.assertIn("/README.", view.entries)
            test.assertIn("/SUB/NOTES.", view.entries)
            test.assertNotIn("/README", view.entries)
        cls.add("level 1", ["genisoimage", "-quiet", "-iso-level", "1"], top, plain)

    @classmethod
    def make_dates(cls):
        top = cls.tree("dates", {"old.txt": b"old\n", "new.txt": b"new\n", "now.txt": b"now\n"},
                       times={"old.txt": OLD, "new.txt": NEW})

        def plain(test, view, source):
            # 32-bit seconds: the 1965 and 2040 dates cannot be told.
            test.assertNotEqual(view.mtimes["/old.txt"], OLD)
            test.assertNotEqual(view.mtimes["/new.txt"], NEW)
            test.assertEqual(view.mtimes["/now.txt"], T0)
        cls.add("dates of 1965 and 2040", ["genisoimage", "-quiet", "-R"], top, plain, times=True)

    @classmethod
    def make_udf(cls):
        top = cls.tree("udf", {"a.txt": b"in both trees\n", "dir/b.txt": b"b\n"})

        def same(test, view, source):
            test.assertEqual(view.entries, source.entries)
        cls.add("UDF bridge", ["genisoimage", "-quiet", "-R", "-udf"], top, same)
        if os.path.exists(SYSTEM_PYTHON) and run(SYSTEM_PYTHON, "-c", "import pycdlib").returncode == 0:
            notice = b"This disc holds a UDF file system.\n"
            stub = cls.tree("udfstub", {"README.TXT": notice, "sources/install.wim": bytes(range(256)) * 12288})
            iso = os.path.join(cls.work, "udfstub.iso")
            master([SYSTEM_PYTHON, "-c", PYCDLIB_STUB, iso])

            def iso_tree(test, view, source):
                # The base reading reads the ISO 9660 tree: the notice, and
                # one line on standard error that the files are in UDF.
                test.assertEqual(view.entries, {"/README.TXT": ("file", len(notice))})
                test.assertEqual(view.stderr.count(UDF_HINT), 1, view.stderr)
            cls.discs.append(Disc("UDF only, ISO 9660 stub", iso, stub, iso_tree))

    # ---- the interfaces --------------------------------------------------

    def find_view(self, command, iso, contents=True):
        result = run(command, "find", "--json", iso)
        self.assertEqual(result.returncode, 0, result.stderr)
        view = View()
        view.stderr = result.stderr
        for e in json_lines(result.stdout):
            if e["path"] == "/":
                continue
            if e["type"] == "symlink":
                view.entries[e["path"]] = ("symlink", e.get("target"))
            elif e["type"] == "dir":
                view.entries[e["path"]] = ("dir", None)
            else:
                view.entries[e["path"]] = (e["type"], e["size"])
                view.inodes[e["path"]] = e["ino"]
                view.nlinks[e["path"]] = e["nlink"]
            view.mtimes[e["path"]] = e["mtime"]
        for path, (kind, size) in view.entries.items():
            if kind == "file" and contents:
                with subprocess.Popen([command, "cat", iso, path], stdout=subprocess.PIPE) as p:
                    h = hashlib.sha256()
                    for piece in iter(lambda: p.stdout.read(1 << 20), b""):
                        h.update(piece)
                self.assertEqual(p.wait(timeout=harness.TIMEOUT), 0, path)
                view.digests[path] = h.hexdigest()
        return view

    def extract_view(self, command, iso, ok=True):
        out = tempfile.mkdtemp(dir=self.work)
        try:
            result = run(command, "extract", "--no-progress", "-C", out, iso)
            if ok:
                self.assertEqual(result.returncode, 0, result.stderr)
            view = walk_tree(out)
            view.stderr = result.stderr
            return view
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def mount_view(self, command, iso):
        mnt = tempfile.mkdtemp(dir=self.work)
        result = run(command, "mount", iso, mnt)
        self.assertEqual(result.returncode, 0, result.stderr)
        try:
            view = walk_tree(mnt)
            view.stderr = result.stderr
            return view
        finally:
            run(harness.FULL, "umount", mnt)
            os.rmdir(mnt)

    def views(self, command, disc, plain):
        if plain and disc.big:
            return {"find": self.find_view(command, disc.iso, contents=False)}
        views = {"find and cat": self.find_view(command, disc.iso),
                 "extract": self.extract_view(command, disc.iso, ok=not plain)}
        if ROOT:
            views["mount"] = self.mount_view(command, disc.iso)
        return views

    # ---- the table -------------------------------------------------------

    def test_the_default_reads_the_tree(self):
        for disc in self.discs:
            source = walk_tree(disc.tree)
            for interface, view in self.views(harness.FULL, disc, False).items():
                with self.subTest(disc=disc.name, interface=interface):
                    self.assertEqual(view.entries, source.entries)
                    self.assertEqual(view.digests, source.digests)
                    self.assertEqual(view.groups(), source.groups())
                    self.assertEqual(view.nlinks, source.nlinks)
                    if disc.times:
                        self.assertEqual(view.mtimes, source.mtimes)
                    self.assertEqual(view.stderr, b"")

    def test_plain_is_the_base_reading(self):
        for disc in self.discs:
            source = walk_tree(disc.tree)
            for interface, view in self.views(harness.ISOFS, disc, True).items():
                with self.subTest(disc=disc.name, interface=interface):
                    disc.plain(self, view, source)

    def test_info_names_what_it_reads(self):
        for disc in self.discs:
            with self.subTest(disc=disc.name):
                full = harness.check_ok(self, run(harness.FULL, "info", disc.iso)).decode()
                self.assertRegex(full, r"(?m)^Reading: +all \(joliet, rrcontinue, multiextent, zisofs, xarr, "
                                       r"rrtimes, dates, names, links\)$")
                self.assertNotIn("Hint:", full)
                plain = harness.check_ok(self, run(harness.ISOFS, "info", disc.iso)).decode()
                self.assertRegex(plain, r"(?m)^Reading: +plain")
                udf = "UDF" in disc.name
                self.assertRegex(full, r"(?m)^UDF: +yes \(NSR0[23]\)$" if udf else r"(?m)^UDF: +no$")
        read_here = {"Joliet only": "Joliet names on a disc without Rock Ridge",
                     "zisofs": "zisofs-compressed files decompressed",
                     "UDF only, ISO 9660 stub": "the UDF file system",
                     "Rock Ridge behind CD-XA": "Rock Ridge behind a CD-XA record",
                     "hard links (no Rock Ridge)": "hard links as one file"}
        for disc in self.discs:
            if disc.name in read_here:
                with self.subTest(disc=disc.name, reads=read_here[disc.name]):
                    full = harness.check_ok(self, run(harness.FULL, "info", disc.iso)).decode()
                    self.assertRegex(full, r"(?m)^Read here: .*%s" % read_here[disc.name])
                    plain = harness.check_ok(self, run(harness.ISOFS, "info", disc.iso)).decode()
                    self.assertNotIn("Read here:", plain)
        hints = {"Joliet only": "(-o joliet)", "zisofs": "(-o zisofs)", "long names and links": "(-o rrcontinue)",
                 "Rock Ridge behind CD-XA": "(-o xarr)", "hard links (Rock Ridge)": "(-o links)",
                 "level 1": "(-o names)", "dates of 1965 and 2040": "(-o dates)",
                 "sections of 8 KiB": "(-o multiextent)"}
        for disc in self.discs:
            if disc.name in hints:
                with self.subTest(disc=disc.name, hint=hints[disc.name]):
                    plain = harness.check_ok(self, run(harness.ISOFS, "info", disc.iso)).decode()
                    self.assertIn(hints[disc.name], plain)

    def test_no_name_leaves_one_reading_out(self):
        by = {d.name: d for d in self.discs}
        # -o nolinks: the hard links are files of their own again; the rest
        # of the default stays.
        view = self.find_view(harness.FULL, by["hard links (Rock Ridge)"].iso)
        self.assertNotEqual(view.groups(), [])
        result = run(harness.FULL, "find", "--json", "-o", "nolinks", by["hard links (Rock Ridge)"].iso)
        inodes = [e["ino"] for e in json_lines(result.stdout) if e["type"] == "file"]
        self.assertEqual(len(inodes), len(set(inodes)))
        # -o nonames: the separator dot again; plain,names: without it.
        level1 = by["level 1"].iso
        paths = lambda *o: {e["path"] for e in json_lines(run(harness.FULL, "find", "--json", *o, level1).stdout)}
        self.assertIn("/README.", paths("-o", "nonames"))
        self.assertIn("/README", paths("-o", "plain,names"))
        self.assertIn("/README.", paths("-o", "plain"))


class NamesThatCannotBeNames(unittest.TestCase):
    """A record whose name cannot be a name in a listing ("../x", "a/b", a
    third "."), as a crafted NM entry or a Joliet name can give it: ls and
    find pass it over with one warning, under every reading, as the mount
    and extract do; find never prints "/../x" or "/" for a file."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-badnames-")
        image = craft_iso.Image()
        for name in ("../x", "a/b", ".", ""):
            image.root.file(name, b"not a name\n")
        image.root.file("ok.txt", b"ok\n")
        cls.iso = os.path.join(cls.work, "bad.iso")
        image.write(cls.iso)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_passed_over_with_one_warning(self):
        for command in (harness.FULL, harness.ISOFS):
            with self.subTest(command=command):
                result = run(command, "find", "--json", self.iso)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([e["path"] for e in json_lines(result.stdout)], ["/", "/ok.txt"])
                warnings = result.stderr.decode().splitlines()
                self.assertEqual(warnings, ["isofs: /../x: skipped an entry whose name cannot be a file name",
                                            "isofs: /a/b: skipped an entry whose name cannot be a file name",
                                            "isofs: /.: skipped an entry whose name cannot be a file name",
                                            "isofs: /: skipped an entry whose name is empty"])
                listed = run(command, "ls", "-a", self.iso)
                self.assertEqual(listed.stdout.decode().split(), [".", "..", "ok.txt"])
                self.assertEqual(listed.stderr.decode().splitlines(), warnings)


PYCDLIB_STUB = """
import io, sys, pycdlib
iso = pycdlib.PyCdlib()
iso.new(udf="2.60", interchange_level=3)
stub = b"This disc holds a UDF file system.\\n"
iso.add_fp(io.BytesIO(stub), len(stub), iso_path="/README.TXT;1", udf_path="/README.TXT")
iso.add_directory(udf_path="/sources")
data = bytes(range(256)) * 12288
iso.add_fp(io.BytesIO(data), len(data), udf_path="/sources/install.wim")
iso.write(sys.argv[1])
iso.close()
"""


if __name__ == "__main__":
    parser = harness.arguments()
    parser.add_argument("--no-big-file", action="store_true", help="leave out the disc of a file over 4 GiB")
    args, argv = harness.start(parser, tools=("genisoimage", "xorriso"))
    Readings.no_big_file = args.no_big_file
    unittest.main(argv=argv, verbosity=2)
