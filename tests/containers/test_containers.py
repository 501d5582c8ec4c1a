#!/usr/bin/env python3
"""Every container a disc comes in, made at test time from one tree: a
plain image genisoimage masters, then wrapped by this test (disc_images.py)
as single- and multi-file cue sheets with audio tracks, a two-session
Redump-style sheet whose data session genisoimage masters for its start,
CloneCD, Nero and Alcohol images; a CD-Extra data session cut out of its disc
(genisoimage -C); xorriso's multi-session image read session by session.
Each is listed, read with cat, extracted and mounted, and the tree and its
bytes equal the source. Then raw sectors checked (one changed byte fails
cat and extract of its file with the block named, -o noedc reads it), and
bad input with a clear error each."""

import filecmp
import json
import re
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import harness  # noqa: E402
from harness import check_ok, isofs, master, run  # noqa: E402
import disc_images as di  # noqa: E402

ROOT = os.geteuid() == 0


def make_tree(root, seed=0):
    os.makedirs(os.path.join(root, "docs", "deep er"))
    with open(os.path.join(root, "readme.txt"), "w") as f:
        f.write("a disc in a container %d\n" % seed)
    with open(os.path.join(root, "docs", "big.dat"), "wb") as f:
        f.write(bytes((i * 7 + seed) & 0xFF for i in range(300000)))
    with open(os.path.join(root, "docs", "deep er", "small one.txt"), "w") as f:
        f.write("small\n" * 100)


def files_of(root):
    out = {}
    for d, dirs, files in os.walk(root):
        for name in files:
            p = os.path.join(d, name)
            out["/" + os.path.relpath(p, root)] = p
    return out


class Containers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-containers-")
        cls.tree = os.path.join(cls.work, "tree")
        make_tree(cls.tree)
        cls.iso = os.path.join(cls.work, "disc.iso")
        master(["genisoimage", "-quiet", "-R", "-J", "-V", "CONTAINED", "-o", cls.iso, cls.tree])
        with open(cls.iso, "rb") as f:
            iso = f.read()
        w = cls.work
        # The data session of an enhanced CD, mastered for where it starts.
        session_iso = os.path.join(w, "session2.iso")
        start = di.second_session_start()
        master(["genisoimage", "-quiet", "-R", "-J", "-C", "0,%d" % start, "-o", session_iso, cls.tree])
        with open(session_iso, "rb") as f:
            session = f.read()
        cls.cutout = os.path.join(w, "cut-out.iso")
        master(["genisoimage", "-quiet", "-R", "-J", "-C", "0,11700", "-o", cls.cutout, cls.tree])
        cls.layouts = {
            "single-file cue": di.single_file_cue(w, "single", iso),
            "multi-file cue": di.multi_file_cue(w, "game", iso),
            "two-session cue": di.two_session_cue(w, "extra", session),
            "CloneCD": di.clonecd(w, "clone", iso),
            "Nero": di.nrg(w, "nero", iso),
            "Alcohol": di.mds(w, "alcohol", iso),
            # The data session's track kept alone, raw: its sectors' headers
            # say where on the disc it lies.
            "data session alone (.bin)": os.path.join(w, "alone.bin"),
        }
        di.write(cls.layouts["data session alone (.bin)"], di.raw_mode1(session, start))
        # xorriso's sessions in one image file, each adding a directory.
        cls.multi = os.path.join(w, "multi.iso")
        cls.parts = []
        for n in range(3):
            part = os.path.join(w, "part%d" % n)
            make_tree(part, seed=n + 1)
            cls.parts.append(part)
            dev = ["-outdev"] if n == 0 else ["-dev"]
            master(["xorriso", "-abort_on", "FAILURE", "-report_about", "FAILURE"] + dev +
                   [cls.multi, "-map", part, "/s%d" % n, "-commit"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def assertTreeReads(self, image, tree, options=(), stderr=b"", prefix=""):
        """find, cat of every file, extract and a mount of `image` give the
        files of `tree` (under `prefix` in the image)."""
        opts = []
        for o in options:
            opts += ["-o", o]
        expected = files_of(tree)
        found = isofs(*opts, "find", image)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(found.stderr, stderr)
        listed = set(found.stdout.decode().splitlines())
        for path, source in expected.items():
            self.assertIn(prefix + path, listed)
            cat = isofs(*opts, "cat", image, prefix + path)
            self.assertEqual((cat.returncode, cat.stderr), (0, stderr), path)
            with open(source, "rb") as f:
                self.assertEqual(cat.stdout, f.read(), path)
        out = tempfile.mkdtemp(dir=self.work)
        ex = isofs(*opts, "extract", "-C", out, image, prefix or "/")
        self.assertEqual(ex.returncode, 0, ex.stderr)
        got = os.path.join(out, prefix.strip("/")) if prefix else out
        self.assertSameTree(tree, got)
        if ROOT and os.path.exists("/dev/fuse") and shutil.which("fusermount3"):
            mnt = tempfile.mkdtemp(dir=self.work)
            m = isofs(*opts, "mount", image, mnt)
            self.assertEqual(m.returncode, 0, m.stderr)
            try:
                self.assertSameTree(tree, os.path.join(mnt, prefix.strip("/")) if prefix else mnt)
            finally:
                for _ in range(50):
                    if run("fusermount3", "-u", mnt).returncode == 0:
                        break
                    time.sleep(0.1)

    def assertSameTree(self, a, b):
        fa, fb = files_of(a), files_of(b)
        self.assertEqual(sorted(fa), sorted(fb))
        for path in fa:
            self.assertTrue(filecmp.cmp(fa[path], fb[path], shallow=False), path)

    def test_layouts(self):
        for kind, image in self.layouts.items():
            with self.subTest(kind=kind):
                self.assertTreeReads(image, self.tree)

    def test_info_lists_sessions_and_tracks(self):
        cases = {
            "single-file cue": (1, [(1, "mode1", 0), (2, "audio", None), (3, "audio", None)]),
            "multi-file cue": (1, [(1, "mode1", 0), (2, "audio", None), (3, "audio", None)]),
            "two-session cue": (2, [(1, "audio", None), (2, "audio", None), (3, "mode1", di.second_session_start())]),
            "CloneCD": (1, [(1, "mode1", 0), (2, "audio", None)]),
            "Nero": (1, [(1, "mode1", 0), (2, "audio", None)]),
            "Alcohol": (1, [(1, "mode1", 0), (2, "audio", None)]),
        }
        for kind, (sessions, tracks) in cases.items():
            with self.subTest(kind=kind):
                out = check_ok(self, isofs("info", "--json", self.layouts[kind]))
                j = json.loads(out)
                self.assertEqual(len(j["sessions"]), sessions)
                self.assertEqual(j["session_read"], j["sessions"][-1]["number"])
                self.assertEqual([(t["number"], t["mode"]) for t in j["tracks"]], [t[:2] for t in tracks])
                for t, (_, _, start) in zip(j["tracks"], tracks):
                    if start is not None:
                        self.assertEqual(t["start"], start)
                self.assertEqual(j["volume_id"].strip(), "CONTAINED" if "session" not in kind else "CDROM")
                text = check_ok(self, isofs("info", self.layouts[kind])).decode()
                self.assertIn("Sessions:", text)
                self.assertIn("Track %d:" % tracks[-1][0], text)

    def test_session_of_an_enhanced_cd(self):
        image = self.layouts["two-session cue"]
        start = di.second_session_start()
        # The data session by number (Linux counts from 0) and by its start.
        self.assertTreeReads(image, self.tree, options=["session=1"])
        self.assertTreeReads(image, self.tree, options=["sbsector=%d" % start])
        # Session 1 holds audio only.
        r = isofs("-o", "session=0", "ls", image)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "isofs: %s: session=0: session 1 holds no volume (audio tracks only)\n"
                         % image)

    def test_cut_out_session(self):
        note = ("isofs: %s: a session cut out of its disc: its records address the disc's blocks, read as "
                "the disc from block 11700 on (-o sbsector=11700)\n" % self.cutout).encode()
        self.assertTreeReads(self.cutout, self.tree, stderr=note)
        self.assertTreeReads(self.cutout, self.tree, options=["sbsector=11700"])
        j = json.loads(succeeded_out(self, isofs("info", "--json", self.cutout)))
        self.assertEqual(j["image_first_block"], 11700)

    def test_xorriso_sessions(self):
        # Each session holds the ones before it and its own directory.
        for n in range(3):
            with self.subTest(session=n):
                listing = check_ok(self, isofs("-o", "session=%d" % n, "ls", self.multi)).decode().split()
                self.assertEqual(listing, ["s%d" % k for k in range(n + 1)])
                self.assertTreeReads(self.multi, self.parts[n], options=["session=%d" % n], prefix="/s%d" % n)
        starts = [s["start"] for s in json.loads(check_ok(self, isofs("info", "--json", self.multi)))["sessions"]]
        self.assertEqual(len(starts), 3)
        listing = check_ok(self, isofs("-o", "sbsector=%d" % starts[1], "ls", self.multi)).decode().split()
        self.assertEqual(listing, ["s0", "s1"])
        self.assertEqual(check_ok(self, isofs("ls", self.multi)).decode().split(), ["s0", "s1", "s2"])
        # What xorriso itself reads there.
        toc = run("xorriso", "-indev", self.multi, "-toc").stdout.decode()
        for start in starts:
            self.assertRegex(toc, r"ISO session\s*:\s*\d+\s*,\s*%d\s*," % start)
        r = isofs("-o", "session=3", "ls", self.multi)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "isofs: %s: session=3: the scan of the image finds 3 sessions "
                         "(session=0 to 2)\n" % self.multi)

    def test_damaged_sector(self):
        image = self.layouts["single-file cue"]
        damaged = os.path.join(self.work, "damaged.bin")
        with open(image[:-4] + ".bin", "rb") as f:
            data = bytearray(f.read())
        # A byte inside big.dat's second block.
        listing = run("isoinfo", "-R", "-l", "-i", self.iso).stdout.decode()
        line = [x for x in listing.splitlines() if x.rstrip().endswith(" big.dat")][0]
        block = int(re.search(r"\[\s*(\d+) ", line).group(1))
        at = (block + 1) * di.RAW + 16 + 100
        data[at] ^= 0x55
        with open(damaged, "wb") as f:
            f.write(data)
        sheet = os.path.join(self.work, "damaged.cue")
        with open(image) as f:
            text = f.read().replace("single.bin", "damaged.bin")
        with open(sheet, "w") as f:
            f.write(text)
        for command in (["cat", sheet, "/docs/big.dat"], ["extract", "-C", tempfile.mkdtemp(dir=self.work), sheet]):
            with self.subTest(command=command[0]):
                r = isofs(*command)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(("block %d: its EDC does not match" % (block + 1)).encode(), r.stderr)
        # The other files read.
        r = isofs("cat", sheet, "/readme.txt")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        # --debug names the check.
        r = isofs("--debug", "cat", sheet, "/docs/big.dat")
        self.assertIn(b"Mode 1: stored", r.stderr)
        # -o noedc serves the byte as it is.
        r = isofs("-o", "noedc", "cat", sheet, "/docs/big.dat")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.tree, "docs", "big.dat"), "rb") as f:
            want = bytearray(f.read())
        want[2048 + 100] ^= 0x55
        self.assertEqual(r.stdout, bytes(want))

    def test_bad_input(self):
        w = tempfile.mkdtemp(dir=self.work)
        with open(os.path.join(w, "a.bin"), "wb") as f:
            f.write(di.raw_mode1(bytes(40 * 2048)))
        sheets = {
            "overlap.cue": ('FILE "a.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
                            '  TRACK 02 AUDIO\n    INDEX 01 00:00:20\n  TRACK 03 AUDIO\n    INDEX 00 00:00:10\n',
                            "line 7: track 3 starts at 00:00:10, not after track 2 in the same file: "
                            "the tracks overlap or go backwards"),
            "backwards.cue": ('FILE "a.bin" BINARY\n  TRACK 02 MODE1/2352\n    INDEX 01 00:00:00\n'
                              '  TRACK 01 AUDIO\n    INDEX 01 00:00:20\n',
                              "line 4: track 1 comes after track 2: track numbers must go upwards"),
            "type.cue": ('FILE "a.bin" BINARY\n  TRACK 01 MODE9/2352\n    INDEX 01 00:00:00\n',
                         "line 2: the track type MODE9/2352 is none of"),
        }
        for name, (text, why) in sheets.items():
            with self.subTest(sheet=name):
                path = os.path.join(w, name)
                with open(path, "w") as f:
                    f.write(text)
                r = isofs("ls", path)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.decode().startswith("isofs: %s: unsupported cue sheet: %s" % (path, why)),
                                r.stderr)
        for section, key, why in [("[Entry 3]", "Session", "[entry 3] (line 56) has no session key"),
                                  ("[Disc]", "TocEntries", "[disc] (line 3) has no tocentries key"),
                                  ("[Entry 2]", "Point", "[entry 2] (line 41) has no point key"),
                                  ("[CloneCD]", "[CloneCD]", "line 1: neither a [section] nor a KEY=VALUE line in one")]:
            with self.subTest(key=key):
                d = tempfile.mkdtemp(dir=w)
                with open(self.iso, "rb") as f:
                    path = di.clonecd(d, "bad", f.read(), drop=(section, key))
                r = isofs("ls", path)
                self.assertEqual(r.returncode, 1)
                self.assertIn(("isofs: %s: unsupported CloneCD control file: " % path).encode(), r.stderr)
                self.assertIn(why.encode(), r.stderr)


def succeeded_out(test, result):
    test.assertEqual(result.returncode, 0, result.stderr)
    return result.stdout


if __name__ == "__main__":
    args, rest = harness.start(tools=("genisoimage", "xorriso", "isoinfo"))
    unittest.main(argv=rest, verbosity=2)
