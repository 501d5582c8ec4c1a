"""End-to-end tests of CHD images.

chdman (createcd, createraw, createhd) makes the images at test time from
cue sheets and images that the test builds from a tree of its own: a Mode 1
track of raw sectors (sync, header, EDC and ECC as the standard lays them
out) followed by an audio track with its pregap, the same volume as a
MODE1/2048 track and as the .iso itself, and the .iso as CHDs of a plain
image with each codec. For each, `isofs ls`, `cat`, `extract` and a mount
give the tree back byte for byte, and the reader's logical bytes equal what
`chdman extractraw` gives (every codec, the audio track's FLAC hunks too).

Damaged CHDs (cut short, a hunk that does not decompress, a map entry past
the end, a bad map CRC, a metadata loop, a CHD that needs its parent, an
older version) fail with one line that names the image and the fault, and
never crash.

Run as: test_chd.py --isofs PATH --chd-read PATH [unittest arguments]
"""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cd_sectors  # noqa: E402
import harness  # noqa: E402

ISOFS = None
CHD_READ = None
MOUNTS = os.geteuid() == 0 and os.path.exists("/dev/fuse")
T0 = 946684800   # 2000-01-01 00:00:00 UTC: every time in the tree
TIMEOUT = 120 * int(os.environ.get("ISOFS_TIMEOUT_SCALE", "1"))


def run(*args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, **kwargs)


def master(*args):
    result = run(*args)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.decode(errors="replace")))
    return result


def build_tree(top):
    """Files of many sizes (one of several MiB, across many hunks), an empty
    one, nested directories, a long name with spaces, a link."""
    rng = random.Random(26)
    files = {
        "readme.txt": b"a CHD of a tree\n",
        "empty": b"",
        "data/random.bin": bytes(rng.getrandbits(8) for _ in range(3 * 1024 * 1024 + 1234)),
        "data/text.txt": b"".join(b"line %d of the text\n" % i for i in range(20000)),
        "data/deep/er/still/leaf.txt": b"leaf\n",
        "a long name with spaces.txt": b"spaces\n" * 300,
        "zeros.bin": bytes(200 * 1024),
    }
    for rel, data in files.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.symlink("data/text.txt", os.path.join(top, "link"))
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (T0, T0), follow_symlinks=False)
    return files


def mode1_cue(directory, iso_bytes, audio_frames):
    """A sheet of one .bin: a MODE1/2352 track of the volume, then an audio
    track whose 2-second pregap is in the file (INDEX 00, INDEX 01)."""
    data = cd_sectors.mode1_track(iso_bytes)
    sectors = len(data) // cd_sectors.RAW
    with open(os.path.join(directory, "disc.bin"), "wb") as f:
        f.write(data)
        f.write(cd_sectors.audio_frames(audio_frames))

    def msf(frame):
        return "%02d:%02d:%02d" % (frame // 4500, frame // 75 % 60, frame % 75)
    sheet = ('FILE "disc.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
             '  TRACK 02 AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n' % (msf(sectors), msf(sectors + 150)))
    path = os.path.join(directory, "disc.cue")
    with open(path, "w") as f:
        f.write(sheet)
    return path


def chd_info(path):
    return master("chdman", "info", "-v", "-i", path).stdout.decode(errors="replace")


class ChdImages(unittest.TestCase):
    """The table of images: each read through every command and a mount."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-chd-")
        cls.tree = os.path.join(cls.work, "tree")
        os.mkdir(cls.tree)
        build_tree(cls.tree)
        cls.expected = harness.tree_contents(cls.tree)
        cls.iso = os.path.join(cls.work, "disc.iso")
        master("genisoimage", "-quiet", "-R", "-J", "-o", cls.iso, cls.tree)
        with open(cls.iso, "rb") as f:
            iso_bytes = f.read()
        cls.cue = mode1_cue(cls.work, iso_bytes, audio_frames=150 + 301)
        cooked = os.path.join(cls.work, "cooked.cue")
        with open(cooked, "w") as f:
            f.write('FILE "disc.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n')
        # name: (chdman verb, input, further arguments, what `chdman info -v` must show)
        cls.table = {
            "cd-from-raw-sheet": ("createcd", cls.cue, [], ["CD LZMA", "CD FLAC", "TYPE:MODE1_RAW",
                                                            "TYPE:AUDIO", "PGTYPE:VAUDIO"]),
            "cd-from-raw-sheet-cdzl": ("createcd", cls.cue, ["-c", "cdzl"], ["CD Deflate"]),
            "cd-uncompressed": ("createcd", cls.cue, ["-c", "none"], []),
            "cd-from-cooked-sheet": ("createcd", cooked, [], ["TYPE:MODE1 "]),
            "cd-from-iso": ("createcd", cls.iso, [], ["TYPE:MODE1 "]),
            "raw": ("createraw", cls.iso, ["-hs", "8192", "-us", "2048"], ["Unit Size:    2,048"]),
            "raw-zlib": ("createraw", cls.iso, ["-hs", "8192", "-us", "2048", "-c", "zlib"], ["Deflate"]),
            "raw-lzma": ("createraw", cls.iso, ["-hs", "16384", "-us", "2048", "-c", "lzma"], ["LZMA"]),
            "raw-huff": ("createraw", cls.iso, ["-hs", "4096", "-us", "2048", "-c", "huff"], ["Huffman"]),
            "raw-flac": ("createraw", cls.iso, ["-hs", "8192", "-us", "2048", "-c", "flac"], ["FLAC"]),
            "raw-uncompressed": ("createraw", cls.iso, ["-hs", "2048", "-us", "2048", "-c", "none"], []),
            "hd": ("createhd", cls.iso, [], ["Unit Size:    512"]),
            "hd-all-codecs": ("createhd", cls.iso, ["-c", "lzma,zlib,huff,flac"], []),
        }
        cls.images = {}
        for name, (verb, source, args, _) in cls.table.items():
            out = os.path.join(cls.work, name + ".chd")
            master("chdman", verb, "-i", source, "-o", out, *args)
            cls.images[name] = out

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def isofs(self, *args):
        return run(ISOFS, *args)

    def test_chdman_wrote_what_each_case_is_for(self):
        for name, (_, _, _, shown) in self.table.items():
            with self.subTest(name):
                info = chd_info(self.images[name])
                for text in shown:
                    self.assertIn(text, info)

    def test_logical_bytes_equal_chdman_extractraw(self):
        for name, image in self.images.items():
            raw = os.path.join(self.work, name + ".raw")
            master("chdman", "extractraw", "-f", "-i", image, "-o", raw)
            with open(raw, "rb") as f:
                want = f.read()
            # Reads that end inside hunks and cross them, and whole ones.
            for chunk in ("1000003", "2048"):
                with self.subTest(name, chunk=chunk):
                    got = run(CHD_READ, image, chunk)
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertTrue(got.stdout == want, "%s: the bytes differ from chdman's" % name)
            os.unlink(raw)

    def test_cd_tracks_from_the_metadata(self):
        tracks = run(CHD_READ, "--tracks", self.images["cd-from-raw-sheet"]).stdout.decode().splitlines()
        data_frames = os.path.getsize(self.iso) // 2048
        self.assertEqual(tracks, [
            "1 MODE1_RAW data=2352 sub=0 frames=%d pregap=0 postgap=0 first=0 lba=0" % data_frames,
            # The audio track starts at a multiple of 4 frames in the CHD;
            # its INDEX 01 is 150 frames after its stored pregap.
            "2 AUDIO data=2352 sub=0 frames=451 pregap=150 stored postgap=0 first=%d lba=%d"
            % ((data_frames + 3) // 4 * 4, data_frames + 150),
        ])

    def test_extract_gives_the_tree(self):
        for name, image in self.images.items():
            with self.subTest(name):
                target = tempfile.mkdtemp(dir=self.work)
                result = self.isofs("extract", "--no-progress", "-C", target, image)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(harness.tree_contents(target), self.expected)
                shutil.rmtree(target)

    def test_ls_and_cat(self):
        for name, image in self.images.items():
            with self.subTest(name):
                listed = self.isofs("ls", image, "/data")
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertEqual(sorted(listed.stdout.decode().split()), ["deep", "random.bin", "text.txt"])
                for rel in ("data/random.bin", "a long name with spaces.txt", "empty", "zeros.bin"):
                    got = self.isofs("cat", image, "/" + rel)
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertTrue(got.stdout == self.expected[rel][1], rel)

    @unittest.skipUnless(MOUNTS, "a mount needs root and /dev/fuse")
    def test_mount_gives_the_tree(self):
        for name in ("cd-from-raw-sheet", "cd-from-iso", "raw", "hd"):
            with self.subTest(name):
                mnt = tempfile.mkdtemp(dir=self.work)
                mounted = self.isofs("mount", self.images[name], mnt)
                self.assertEqual(mounted.returncode, 0, mounted.stderr)
                try:
                    self.assertEqual(harness.tree_contents(mnt), self.expected)
                finally:
                    run(ISOFS, "umount", mnt)


class DamagedChds(unittest.TestCase):
    """Each damage: ls, cat and extract fail with status 1 and one line that
    names the image and what is wrong."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-chd-bad-")
        tree = os.path.join(cls.work, "tree")
        os.mkdir(tree)
        build_tree(tree)
        cls.iso = os.path.join(cls.work, "disc.iso")
        master("genisoimage", "-quiet", "-R", "-o", cls.iso, tree)
        cls.good = os.path.join(cls.work, "good.chd")
        master("chdman", "createraw", "-i", cls.iso, "-o", cls.good, "-hs", "8192", "-us", "2048", "-c", "zlib")
        with open(cls.good, "rb") as f:
            cls.bytes = f.read()
        cls.map_offset, cls.meta_offset = struct.unpack(">QQ", cls.bytes[40:56])
        cls.first_data = int.from_bytes(cls.bytes[cls.map_offset + 4:cls.map_offset + 10], "big")
        cdtree = os.path.join(cls.work, "cd")
        os.mkdir(cdtree)
        cls.cd = os.path.join(cls.work, "cd.chd")
        master("chdman", "createcd", "-i", cls.iso, "-o", cls.cd)
        with open(cls.cd, "rb") as f:
            cls.cd_bytes = f.read()
        cls.cd_meta_offset = struct.unpack(">Q", cls.cd_bytes[48:56])[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def damaged(self, name, data):
        path = os.path.join(self.work, name + ".chd")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_refused(self, path, pattern, commands=(("ls", "/"), ("cat", "/readme.txt"), ("extract",))):
        for command in commands:
            args = list(command)
            if command[0] == "extract":
                target = tempfile.mkdtemp(dir=self.work)
                args = ["extract", "--no-progress", "-C", target]
            result = run(ISOFS, args[0], *args[1:], path) if command[0] == "extract" else \
                run(ISOFS, args[0], path, *args[1:])
            err = result.stderr.decode(errors="replace")
            with self.subTest(os.path.basename(path), command=command[0]):
                self.assertEqual(result.returncode, 1, err)
                self.assertRegex(err, r"^isofs: [^\n]*%s[^\n]*: %s" % (re.escape(os.path.basename(path)), pattern))

    def patched(self, data, at, new):
        data = bytearray(data)
        data[at:at + len(new)] = new
        return bytes(data)

    def test_cut_short(self):
        for name, size in (("in-header", 100), ("in-map-header", self.map_offset + 8),
                           ("in-map", self.map_offset + 20), ("half", len(self.bytes) // 2),
                           ("magic-only", 8)):
            with self.subTest(name):
                self.assert_refused(self.damaged("cut-" + name, self.bytes[:size]), "cut short|not a CHD")

    def test_map_entry_past_the_end(self):
        # The first hunk's data said to start 10 bytes before the file ends.
        bad = self.patched(self.bytes, self.map_offset + 4, (len(self.bytes) - 10).to_bytes(6, "big"))
        self.assert_refused(self.damaged("entry-past-end", bad),
                            r"the map entry of hunk 0 lies past the end of the file")

    def test_bad_map_crc(self):
        crc = int.from_bytes(self.bytes[self.map_offset + 10:self.map_offset + 12], "big")
        bad = self.patched(self.bytes, self.map_offset + 10, ((crc + 1) & 0xFFFF).to_bytes(2, "big"))
        self.assert_refused(self.damaged("map-crc", bad), r"the hunk map's CRC is \d+, not \d+")

    def test_map_that_does_not_decode(self):
        bad = self.patched(self.bytes, self.map_offset + 16, b"\xff" * 8)
        self.assert_refused(self.damaged("map-garbage", bad), r"the hunk map")

    def test_hunk_that_does_not_decompress(self):
        # The first hunk's deflate data made to start with a block of the
        # reserved type. That hunk (the system area, zeros) is the one every
        # hunk of zeros copies: the file of zeros fails, naming the hunk;
        # the other files still extract.
        bad = self.damaged("hunk", self.patched(self.bytes, self.first_data, b"\xff"))
        target = tempfile.mkdtemp(dir=self.work)
        result = run(ISOFS, "extract", "--no-progress", "-C", target, bad)
        err = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 1, err)
        self.assertRegex(err, r"^isofs: /zeros.bin: Input/output error \(%s: hunk \d+ \(zlib, \d+ bytes at %d\) "
                         r"does not decompress: the deflate data does not decompress" % (re.escape(bad), self.first_data))
        self.assertTrue(os.path.exists(os.path.join(target, "readme.txt")))
        with open(os.path.join(target, "data", "random.bin"), "rb") as f:
            self.assertEqual(len(f.read()), 3 * 1024 * 1024 + 1234)

    def test_hunk_whose_crc_does_not_match(self):
        # Zeros inside deflate data often still decode, to other bytes.
        middle = (self.first_data + self.map_offset) // 2
        bad = self.damaged("hunk-crc", self.patched(self.bytes, middle, b"\x00" * 64))
        result = run(ISOFS, "cat", bad, "/data/random.bin")
        err = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 1, err)
        self.assertRegex(err, r"hunk \d+ .*(does not decompress|CRC does not match)")

    def test_metadata_loop(self):
        # The first entry's next pointer leads back to itself.
        bad = self.patched(self.cd_bytes, self.cd_meta_offset + 8, self.cd_meta_offset.to_bytes(8, "big"))
        self.assert_refused(self.damaged("meta-loop", bad), r"the metadata chain loops")

    def test_older_version(self):
        for version in (3, 4):
            bad = self.patched(self.bytes, 12, version.to_bytes(4, "big"))
            self.assert_refused(self.damaged("v%d" % version, bad),
                                r"CHD version %d is not read, only version 5" % version)

    def test_unknown_codec(self):
        bad = self.patched(self.bytes, 16, b"zstd")
        self.assert_refused(self.damaged("zstd", bad), r"codec zstd is not one this reader knows")

    def test_needs_its_parent(self):
        # A child of the image with one block changed: chdman takes every
        # other hunk from the parent.
        changed = bytearray(open(self.iso, "rb").read())
        changed[40 * 2048:40 * 2048 + 5] = b"child"
        child_iso = os.path.join(self.work, "child.iso")
        with open(child_iso, "wb") as f:
            f.write(changed)
        for verb, args in (("createraw", ["-hs", "8192", "-us", "2048"]), ("createraw", ["-hs", "8192", "-us", "2048", "-c", "none"])):
            child = os.path.join(self.work, "child%s.chd" % ("-none" if "none" in args else ""))
            master("chdman", verb, "-i", child_iso, "-o", child, "-op", self.good, *args)
            self.assertIn("parent", chd_info(child).lower())
            self.assert_refused(child, r"hunk \d+ lies in the parent CHD \(SHA-1 [0-9a-f]{40}\), which is not read")


def main():
    global ISOFS, CHD_READ
    parser = argparse.ArgumentParser()
    parser.add_argument("--isofs", required=True)
    parser.add_argument("--chd-read", required=True)
    args, rest = parser.parse_known_args()
    ISOFS, CHD_READ = os.path.abspath(args.isofs), os.path.abspath(args.chd_read)
    for tool in ("chdman", "genisoimage"):
        if shutil.which(tool) is None:
            print("%s is not installed" % tool, file=sys.stderr)
            return 1
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    sys.exit(main())
