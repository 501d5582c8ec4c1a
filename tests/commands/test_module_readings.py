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

Run as: test_module_readings.py --isofs PATH --module PATH [unittest arguments]
"""

import os
import random
import shutil
import stat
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


def main():
    _, argv = harness.start(tools=("genisoimage", "xorriso"))
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
