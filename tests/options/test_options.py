"""The module's options over real images: -o all on discs that genisoimage
and xorriso master at test time from trees built here.

- Joliet only (genisoimage -J, xorriso -J --norock): mixed case, spaces,
  UTF-8 of two and three bytes, no extension. Neither tool records a
  character outside the BMP as a surrogate pair (the unit tests hold those).
- Rock Ridge and Joliet: names of 200 and 255 bytes, a directory of 200,
  link targets of 300 bytes (the tools move them into continuation areas).
- A sparse file of 4.5 GiB at iso-level 3 (xorriso records it in sections),
  checked by checksum; skipped when the temporary directory lacks the room.

The tree is the oracle: `isofs find --json`, `isofs extract` and the FUSE
mount (as root with /dev/fuse) must give exactly it, names, types, link
targets, sizes and bytes. `isofs info` names the options that would change
what each disc shows; without options the discs read as they always did.

Run as: test_options.py --isofs PATH --module PATH [--no-big-file] [unittest arguments]
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from harness import isofs, master, on_terminal  # noqa: E402
# Standard error is free here: -o joliet's hint goes there on a terminal.
from harness import succeeded as check_ok  # noqa: E402

ISOFS = None
MODULE = None
ROOT = os.geteuid() == 0
T0 = 1000000000
CHUNK = 1 << 20


def make_tree(root, files, dirs=(), links=()):
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, data in files:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    for path, target in links:
        os.symlink(target, os.path.join(root, path))
    for base, dnames, fnames in os.walk(root):
        for name in dnames + fnames:
            os.utime(os.path.join(base, name), (T0, T0), follow_symlinks=False)


def walk_tree(root):
    """{path: (type, size or target or None)} of a tree on disk, by name."""
    out = {}
    for base, dnames, fnames in os.walk(root):
        for name in dnames + fnames:
            full = os.path.join(base, name)
            rel = "/" + os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = ("symlink", os.readlink(full))
            elif os.path.isdir(full):
                out[rel] = ("dir", None)
            else:
                out[rel] = ("file", os.path.getsize(full))
    return out


def digest_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while chunk := f.read(CHUNK):
            h.update(chunk)
    return h.hexdigest()


def same_bytes(test, a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        test.assertEqual(fa.read(), fb.read(), b)


# Names a Joliet tree holds (at most 64 characters each).
JOLIET_FILES = [
    ("Mixed Case Name.txt", b"mixed case\n"),
    ("sub/\u00fcn\u00ef.txt", b"umlauts\n"),
    ("sub/deeper/\u65e5\u672c\u8a9e.txt", b"three-byte UTF-8\n"),
    ("README", b"no extension\n"),
    ("a dir with spaces/file.name.with.dots", b"dots\n"),
]

LONG_FILES = [
    ("a" * 196 + ".txt", b"a name of 200 bytes\n"),
    ("b" * 251 + ".txt", b"a name of 255 bytes\n"),
    ("d/" + "c" * 200 + "/inner", b"inside a directory of 200 bytes\n"),
    ("plain.txt", b"plain\n"),
]
LONG_LINKS = [
    ("longlink", "x" * 100 + "/" + "y" * 100 + "/" + "z" * 98),   # 300 bytes
    ("updots", "../" * 100),                                       # 300 bytes
    ("d/short", "../plain.txt"),
]


class Discs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-options-")
        cls.joliet_tree = os.path.join(cls.work, "joliet-tree")
        make_tree(cls.joliet_tree, JOLIET_FILES)
        cls.long_tree = os.path.join(cls.work, "long-tree")
        make_tree(cls.long_tree, LONG_FILES + [(p, d) for p, d in JOLIET_FILES], links=LONG_LINKS)
        j = os.path.join
        cls.discs = {
            # name: (image, tree, the options info names)
            "genisoimage -J": (j(cls.work, "g-joliet.iso"), cls.joliet_tree, ["joliet"]),
            "xorriso -J --norock": (j(cls.work, "x-joliet.iso"), cls.joliet_tree, ["joliet"]),
            "genisoimage -R -J": (j(cls.work, "g-rr-joliet.iso"), cls.long_tree, ["rrcontinue"]),
            "xorriso -R -J": (j(cls.work, "x-rr-joliet.iso"), cls.long_tree, ["rrcontinue"]),
        }
        master(["genisoimage", "-quiet", "-J", "-o", cls.discs["genisoimage -J"][0], cls.joliet_tree])
        # xorriso writes Rock Ridge unless told not to.
        master(["xorriso", "-as", "mkisofs", "-quiet", "--norock", "-J", "-o",
               cls.discs["xorriso -J --norock"][0], cls.joliet_tree])
        # -joliet-long: genisoimage's own Joliet names of 64 characters do
        # not hold these long names apart.
        master(["genisoimage", "-quiet", "-R", "-J", "-joliet-long", "-o", cls.discs["genisoimage -R -J"][0],
               cls.long_tree])
        master(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", cls.discs["xorriso -R -J"][0],
               cls.long_tree])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def find(self, image, *options):
        out = check_ok(self, isofs("find", "--json", *options, image, "/"))
        entries = {}
        for line in out.decode().splitlines():
            e = json.loads(line)
            if e["path"] == "/":
                continue
            if e["type"] == "symlink":
                entries[e["path"]] = ("symlink", e.get("target"))
            elif e["type"] == "dir":
                entries[e["path"]] = ("dir", None)
            else:
                entries[e["path"]] = (e["type"], e["size"])
        return entries

    def test_find_gives_the_tree(self):
        for name, (image, tree, _) in self.discs.items():
            with self.subTest(disc=name):
                self.assertEqual(self.find(image, "-o", "joliet,rrcontinue,multiextent"), walk_tree(tree))

    def test_extract_gives_the_tree(self):
        for name, (image, tree, _) in self.discs.items():
            with self.subTest(disc=name):
                out = tempfile.mkdtemp(dir=self.work)
                check_ok(self, isofs("extract", "-o", "joliet,rrcontinue,multiextent", "-C", out, image))
                want = walk_tree(tree)
                self.assertEqual(walk_tree(out), want)
                for path, (kind, _) in want.items():
                    if kind == "file":
                        same_bytes(self, tree + path, out + path)

    @unittest.skipUnless(ROOT and os.path.exists("/dev/fuse"), "needs root and /dev/fuse")
    def test_the_mount_gives_the_tree(self):
        for name, (image, tree, _) in self.discs.items():
            with self.subTest(disc=name):
                mnt = tempfile.mkdtemp(dir=self.work)
                check_ok(self, isofs("mount", "-o", "joliet,rrcontinue,multiextent", image, mnt))
                try:
                    want = walk_tree(tree)
                    self.assertEqual(walk_tree(mnt), want)
                    for path, (kind, _) in want.items():
                        if kind == "file":
                            same_bytes(self, tree + path, mnt + path)
                finally:
                    check_ok(self, isofs("umount", mnt))

    def test_info_names_the_options_that_change_the_disc(self):
        for name, (image, _, options) in self.discs.items():
            with self.subTest(disc=name):
                info = json.loads(check_ok(self, isofs("info", "--json", image)))
                # The module's three readings these discs were made for; the
                # later readings have hints of their own (tests/readings).
                self.assertEqual([h["option"] for h in info["hints"]
                                  if h["option"] in ("joliet", "rrcontinue", "multiextent")], options)
                # Once given, an option is no longer a hint.
                info = json.loads(check_ok(self, isofs("info", "--json", "-o", "all", image)))
                self.assertEqual(info["hints"], [])

    def test_without_options_the_discs_read_as_before(self):
        # The Joliet-only disc shows its ISO 9660 names, the long names of
        # the Rock Ridge disc stay their ISO 9660 names.
        plain = self.find(self.discs["genisoimage -J"][0])
        self.assertIn("/MIXED_CA.TXT", plain)
        self.assertNotIn("/Mixed Case Name.txt", plain)
        plain = self.find(self.discs["xorriso -R -J"][0])
        self.assertIn("/plain.txt", plain)
        self.assertNotIn("/" + "b" * 251 + ".txt", plain)

    def test_the_joliet_hint_on_a_terminal(self):
        image = self.discs["genisoimage -J"][0]
        hint = ("isofs: %s: Joliet names present (-o joliet reads them)\n" % image).encode()
        for args, shown in ((["ls", image], True), (["find", image], True), (["ls", "-o", "joliet", image], False),
                            (["cat", image, "/README."], False)):
            with self.subTest(args=args):
                result, err = on_terminal([ISOFS, "--module", MODULE] + args, "stderr")
                self.assertEqual(result.returncode, 0)
                self.assertEqual(err.replace(b"\r\n", b"\n"), hint if shown else b"")
        # Not on a terminal: nothing.
        self.assertEqual(isofs("ls", image).stderr, b"")

    def test_unknown_option_is_a_usage_error(self):
        image = self.discs["xorriso -J --norock"][0]
        for args in (["ls", "-o", "joliet,nosuch", image], ["-o", "nosuch", "find", image]):
            with self.subTest(args=args):
                result = isofs(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"nosuch", result.stderr)


BIG = (4 << 30) + (512 << 20)   # 4.5 GiB
SECTION = 0xFFFFF800            # the most one extent of xorriso's holds


class BigFile(unittest.TestCase):
    """A sparse file of 4.5 GiB, recorded in sections, read back whole."""

    skip_reason = None

    @classmethod
    def setUpClass(cls):
        if cls.skip_reason:
            raise unittest.SkipTest(cls.skip_reason)
        cls.work = tempfile.mkdtemp(prefix="isofs-options-big-")
        # The image and one extracted copy are written out in full.
        if shutil.disk_usage(cls.work).free < 2 * BIG + (1 << 30):
            shutil.rmtree(cls.work)
            raise unittest.SkipTest("not enough room in the temporary directory for a 4.5 GiB image")
        tree = os.path.join(cls.work, "tree")
        os.makedirs(tree)
        cls.source = os.path.join(tree, "big.bin")
        with open(cls.source, "wb") as f:
            # Distinct bytes at the start, on both sides of the first
            # section's end, and at the end; holes between.
            for at in (0, SECTION - CHUNK // 2, BIG - CHUNK):
                f.seek(at)
                f.write(hashlib.sha256(str(at).encode()).digest() * (CHUNK // 32))
            f.truncate(BIG)
        with open(os.path.join(tree, "small.txt"), "wb") as f:
            f.write(b"beside the big one\n")
        cls.image = os.path.join(cls.work, "big.iso")
        master(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-iso-level", "3", "-o", cls.image, tree])
        cls.digest = digest_of(cls.source)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_one_file_of_the_whole_size(self):
        entries = [json.loads(l) for l in check_ok(self, isofs("find", "--json", "-o", "all", self.image)).splitlines()]
        self.assertEqual({e["path"]: e.get("size") for e in entries if e["type"] == "file"},
                         {"/big.bin": BIG, "/small.txt": 19})
        info = json.loads(check_ok(self, isofs("info", "--json", self.image)))
        self.assertEqual([h["option"] for h in info["hints"]], ["multiextent"])

    def test_cat_extract_and_mount_give_every_byte(self):
        with subprocess.Popen([ISOFS, "--module", MODULE, "cat", "-o", "multiextent", self.image, "/big.bin"],
                              stdout=subprocess.PIPE) as p:
            h = hashlib.sha1()
            while chunk := p.stdout.read(CHUNK):
                h.update(chunk)
            p.wait(timeout=harness.TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(h.hexdigest(), self.digest, "isofs cat")

        out = tempfile.mkdtemp(dir=self.work)
        check_ok(self, isofs("extract", "-o", "all", "-C", out, self.image, "/big.bin"))
        self.assertEqual(digest_of(os.path.join(out, "big.bin")), self.digest, "isofs extract")
        shutil.rmtree(out)

        if ROOT and os.path.exists("/dev/fuse"):
            mnt = tempfile.mkdtemp(dir=self.work)
            check_ok(self, isofs("mount", "-o", "multiextent", self.image, mnt))
            try:
                self.assertEqual(os.path.getsize(os.path.join(mnt, "big.bin")), BIG)
                self.assertEqual(digest_of(os.path.join(mnt, "big.bin")), self.digest, "the mount")
            finally:
                check_ok(self, isofs("umount", mnt))


def main():
    global ISOFS, MODULE
    parser = harness.arguments()
    parser.add_argument("--no-big-file", action="store_true", help="skip the 4.5 GiB file")
    args, argv = harness.start(parser)
    ISOFS, MODULE = harness.ISOFS, harness.MODULE
    if args.no_big_file:
        BigFile.skip_reason = "--no-big-file"
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
