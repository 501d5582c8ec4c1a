"""The module's readings behind options, over discs real tools master at
test time from a tree built here (the tree is the oracle):

- zisofs: xorriso's zisofs filter at blocks of 32, 64 and 128 KiB, and
  mkzftree's tree mastered with genisoimage -R -z: with `-o zisofs` every
  file's size and bytes are the tree's; without it a compressed file shows
  its stored bytes (the zisofs header) and their size.
- Rock Ridge behind CD-XA: genisoimage -R -xa and -R -XA: with `-o xarr` the
  names, modes and link targets of the tree; without it the ISO 9660 names.
- TF times: a symbolic link whose own time differs from its target's shows
  its own with `-o rrtimes`.
- Joliet: pycdlib's disc with its volume size cut to where the Joliet root
  starts still reads its Joliet tree with `-o joliet`.
- Continuation areas: an image cut before the area of a long name's record
  reports that entry as an I/O error with `-o rrcontinue`.

Run as: test_module_readings.py --isofs PATH --module PATH [unittest arguments]
"""

import os
import random
import shutil
import stat
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from harness import check_ok, isofs, json_lines, master, run  # noqa: E402

ZISOFS_MAGIC = bytes([0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07])
T0 = 1000000000


def write_tree(top):
    """Files that compress (text), that do not (noise), of zeros, tiny and
    empty, one past several blocks of every block size."""
    rng = random.Random(7)
    files = {
        "text.txt": "".join("line %d %s\n" % (i, "x" * rng.randint(0, 70)) for i in range(9000)).encode(),
        "noise.bin": bytes(rng.getrandbits(8) for _ in range(150000)),
        "zeros.bin": bytes(300000),
        "tiny": b"hello\n",
        "empty": b"",
        "dir/inner.txt": b"inner " * 20000,
    }
    for rel, data in files.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


class Zisofs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-zisofs-")
        cls.src = os.path.join(cls.work, "tree")
        cls.files = write_tree(cls.src)
        cls.images = {}
        for size in ("32k", "64k", "128k"):
            iso = os.path.join(cls.work, "xorriso-%s.iso" % size)
            master(["xorriso", "-outdev", iso, "-zisofs", "block_size=" + size, "-map", cls.src, "/",
                    "-set_filter_r", "--zisofs", "/", "--", "-commit"])
            cls.images["xorriso " + size] = iso
        if shutil.which("mkzftree"):
            packed = os.path.join(cls.work, "packed")
            master(["mkzftree", cls.src, packed])
            iso = os.path.join(cls.work, "mkzftree.iso")
            master(["genisoimage", "-quiet", "-R", "-z", "-o", iso, packed])
            cls.images["mkzftree"] = iso

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_sizes_and_bytes_are_the_trees(self):
        for name, iso in self.images.items():
            with self.subTest(image=name):
                found = {e["path"]: e for e in json_lines(check_ok(self, isofs("find", "--json", "-o", "zisofs", iso)))}
                for rel, data in self.files.items():
                    self.assertEqual(found["/" + rel]["size"], len(data), rel)
                    self.assertEqual(check_ok(self, isofs("cat", "-o", "zisofs", iso, "/" + rel)), data, rel)

    def test_without_the_option_compressed_files_show_their_stored_bytes(self):
        for name, iso in self.images.items():
            with self.subTest(image=name):
                found = {e["path"]: e for e in json_lines(check_ok(self, isofs("find", "--json", iso)))}
                stored = check_ok(self, isofs("cat", iso, "/text.txt"))
                self.assertEqual(stored[:8], ZISOFS_MAGIC)
                self.assertEqual(found["/text.txt"]["size"], len(stored))
                self.assertLess(len(stored), len(self.files["text.txt"]))


class RockRidgeBehindXa(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-xarr-")
        cls.src = os.path.join(cls.work, "tree")
        os.makedirs(os.path.join(cls.src, "Sub Dir"))
        with open(os.path.join(cls.src, "Mixed Case.txt"), "wb") as f:
            f.write(b"mixed\n")
        os.chmod(os.path.join(cls.src, "Mixed Case.txt"), 0o640)
        os.symlink("Mixed Case.txt", os.path.join(cls.src, "link"))
        os.utime(os.path.join(cls.src, "Mixed Case.txt"), (T0, T0))
        os.utime(os.path.join(cls.src, "link"), (T0 + 86400, T0 + 86400), follow_symlinks=False)
        cls.images = {}
        for flag in ("-xa", "-XA"):
            iso = os.path.join(cls.work, "genisoimage%s.iso" % flag)
            master(["genisoimage", "-quiet", "-R", flag, "-o", iso, cls.src])
            cls.images[flag] = iso

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_names_modes_and_links_with_the_option(self):
        for flag, iso in self.images.items():
            with self.subTest(master=flag):
                found = {e["path"]: e for e in json_lines(check_ok(self, isofs("find", "--json", "-o", "xarr", iso)))}
                self.assertEqual(sorted(found), ["/", "/Mixed Case.txt", "/Sub Dir", "/link"])
                self.assertEqual(found["/link"]["target"], "Mixed Case.txt")
                self.assertEqual(found["/link"]["type"], "symlink")
                # -R makes files readable by all; -XA keeps the tree's modes.
                mode = found["/Mixed Case.txt"]["mode"]
                self.assertEqual(stat.S_IMODE(mode), 0o640 if flag == "-XA" else 0o444)
                self.assertEqual(check_ok(self, isofs("cat", "-o", "xarr", iso, "/Mixed Case.txt")), b"mixed\n")

    def test_the_base_reading_shows_the_iso9660_names(self):
        for flag, iso in self.images.items():
            with self.subTest(master=flag):
                listed = check_ok(self, isofs("find", iso)).decode().splitlines()
                self.assertNotIn("/link", listed)
                self.assertIn("/SUB_DIR", listed)

    def test_a_links_own_time_from_tf(self):
        for flag, iso in self.images.items():
            with self.subTest(master=flag):
                found = {e["path"]: e for e in
                         json_lines(check_ok(self, isofs("find", "--json", "-o", "xarr,rrtimes", iso)))}
                self.assertEqual(found["/link"]["mtime"], T0 + 86400)
                self.assertEqual(found["/Mixed Case.txt"]["mtime"], T0)


# pycdlib is Debian's python3-pycdlib, for the system's own interpreter.
PYCDLIB_JOLIET = r"""
import io, struct, sys, pycdlib
out = sys.argv[1]
iso = pycdlib.PyCdlib()
iso.new(joliet=3)
data = b"joliet root past the volume\n"
iso.add_fp(io.BytesIO(data), len(data), "/LONGNAME.TXT;1", joliet_path="/A Long Joliet Name.txt")
iso.add_directory("/SUBDIR", joliet_path="/Sub Directory")
iso.write(out)
iso.close()
"""


class JolietRoots(unittest.TestCase):
    """A volume size recorded too small: the Joliet root lies past it, and
    is read where the image holds it."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-joliet-")
        cls.iso = os.path.join(cls.work, "pycdlib.iso")
        if not os.path.exists("/usr/bin/python3"):
            raise unittest.SkipTest("no /usr/bin/python3 for pycdlib")
        result = run("/usr/bin/python3", "-c", PYCDLIB_JOLIET, cls.iso)
        if result.returncode != 0:
            raise unittest.SkipTest("pycdlib: " + result.stderr.decode(errors="replace"))
        with open(cls.iso, "r+b") as f:
            image = bytearray(f.read())
            joliet_root = struct.unpack_from("<I", image, 17 * 2048 + 156 + 2)[0]
            # Both descriptors say the volume ends where the Joliet root starts.
            for d in (16 * 2048, 17 * 2048):
                struct.pack_into("<I", image, d + 80, joliet_root)
                struct.pack_into(">I", image, d + 84, joliet_root)
            f.seek(0)
            f.write(image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_the_joliet_tree_reads(self):
        names = check_ok(self, isofs("ls", "-o", "joliet", self.iso, "/")).decode().splitlines()
        self.assertEqual(names, ["A Long Joliet Name.txt", "Sub Directory"])
        self.assertEqual(check_ok(self, isofs("cat", "-o", "joliet", self.iso, "/A Long Joliet Name.txt")),
                         b"joliet root past the volume\n")


class CutContinuationAreas(unittest.TestCase):
    """An image cut before the continuation area of a long name: with
    `-o rrcontinue` the entry is an I/O error named by its path, never the
    identifier's name passed off as the file's."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-cut-ce-")
        src = os.path.join(cls.work, "tree")
        os.makedirs(src)
        with open(os.path.join(src, "n" * 250 + ".txt"), "wb") as f:
            f.write(b"x\n")
        with open(os.path.join(src, "short"), "wb") as f:
            f.write(b"y\n")
        whole = os.path.join(cls.work, "whole.iso")
        master(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", whole, src])
        with open(whole, "rb") as f:
            image = f.read()
        # The CE entry of the long name's record in the root directory.
        root = struct.unpack_from("<I", image, 16 * 2048 + 156 + 2)[0]
        block = image[root * 2048:(root + 1) * 2048]
        cls.ce_block = None
        at = 0
        while at < len(block) and block[at]:
            length, ident_length = block[at], block[at + 32]
            ident = block[at + 33:at + 33 + ident_length]
            su = 33 + ident_length + (1 - ident_length % 2)
            while su + 4 <= length:
                entry = block[at + su:at + length]
                if entry[2] < 4:
                    break
                if entry[:2] == b"CE" and ident.startswith(b"N"):
                    cls.ce_block = struct.unpack_from("<I", entry, 4)[0]
                    cls.identifier = ident.split(b";")[0].decode()
                su += entry[2]
            at += length
        if cls.ce_block is None or cls.ce_block <= root:
            raise unittest.SkipTest("xorriso put the continuation area before the root")
        cls.iso = os.path.join(cls.work, "cut.iso")
        with open(cls.iso, "wb") as f:
            f.write(image[:cls.ce_block * 2048])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_the_entry_is_an_io_error(self):
        result = isofs("find", "-o", "rrcontinue", self.iso)
        self.assertEqual(result.returncode, 1, "a file that cannot be read is a failure")
        self.assertIn(("isofs: /%s: Input/output error" % self.identifier).encode(), result.stderr)
        self.assertIn(b"/short\n", result.stdout)
        self.assertNotIn(("/%s\n" % self.identifier).encode(), result.stdout)


def main():
    _, argv = harness.start(tools=("genisoimage", "xorriso"))
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
