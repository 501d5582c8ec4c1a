"""UDF discs mastered at test time, read through the command: pycdlib's UDF
writer beside a Windows-like stub ISO 9660 tree (the host reads UDF),
genisoimage -udf bridge discs (the host reads ISO 9660; -o udf the UDF
tree), empty volumes mkudffs makes of every revision, block size and kind
of medium (type 1, sparable, virtual, metadata partitions), and the
builder's own images (a hard link, a link, hidden and deleted identifiers,
a 5 GiB file of unrecorded extents): names, types, sizes, link targets and
bytes against the tree each was made from; times against what the writer
recorded (pycdlib's own reading, 7-Zip's listing); extract and the FUSE
mount over the UDF tree.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
from harness import check_ok, master, run  # noqa: E402
from harness import full as isofs  # noqa: E402  (the command as users run it)

CRAFT = None
UDFREAD = None
# pycdlib is a Debian package of the system's Python.
SYSTEM_PYTHON = "/usr/bin/python3"


def build_tree(root):
    """The source tree: files of several sizes, nested directories, names
    of 8-bit and 16-bit characters, a symbolic link."""
    files = {
        "README.md": b"read me\n",
        "empty": b"",
        "sub/big.bin": bytes((i * 7 + (i >> 10)) & 0xFF for i in range(300000)),
        "sub/deep/er/f.txt": b"deep file\n",
        "\u00e9t\u00e9.txt": "\u00e9t\u00e9\n".encode(),
        "\u4e2d\u6587/\u6587\u4ef6": b"wide names\n",
    }
    for path, data in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    links = {"sub/link": "../README.md"}
    for path, target in links.items():
        os.symlink(target, os.path.join(root, path))
    return files, links


PYCDLIB_SCRIPT = r"""
import io, os, sys
import pycdlib
src, out = sys.argv[1], sys.argv[2]
iso = pycdlib.PyCdlib()
iso.new(udf="2.60")
notice = b"This disc contains a UDF file system and requires an operating system\r\nthat supports the ISO-13346 UDF file system specification.\r\n"
iso.add_fp(io.BytesIO(notice), len(notice), "/README.TXT;1")
keep = []
for dirpath, dirnames, filenames in os.walk(src):
    rel = os.path.relpath(dirpath, src)
    base = "" if rel == "." else "/" + rel.replace(os.sep, "/")
    for d in sorted(dirnames):
        full = os.path.join(dirpath, d)
        if os.path.islink(full):
            continue
        iso.add_directory(udf_path=base + "/" + d)
    for name in sorted(filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]):
        full = os.path.join(dirpath, name)
        if os.path.islink(full):
            iso.add_symlink(udf_symlink_path=base + "/" + name, udf_target=os.readlink(full))
            continue
        f = open(full, "rb")
        keep.append(f)
        iso.add_fp(f, os.path.getsize(full), udf_path=base + "/" + name)
iso.write(out)
iso.close()
"""

PYCDLIB_TIMES = r"""
import calendar, json, sys
import pycdlib
iso = pycdlib.PyCdlib()
iso.open(sys.argv[1])
out = {}
for path in sys.argv[2:]:
    rec = iso.get_record(udf_path=path)
    t = rec.mod_time
    zone = t.tz & 0xFFF
    if zone & 0x800:
        zone -= 0x1000
    seconds = calendar.timegm((t.year, t.month, t.day, t.hour, t.minute, t.second))
    if zone != -2047:
        seconds -= zone * 60
    out[path] = seconds
print(json.dumps(out))
iso.close()
"""


def stat_json(image, path, *options):
    return json.loads(check_ok_run(isofs(*options, "stat", "--json", image, path)))


def check_ok_run(result):
    if result.returncode != 0 or result.stderr:
        raise AssertionError("isofs failed: %s" % result.stderr.decode(errors="replace"))
    return result.stdout


class TreeChecks:
    """Checks of a UDF tree read through the command against the source."""

    def assert_tree(self, image, files, links, *options, extra=()):
        found = check_ok(self, isofs(*options, "find", image)).decode().splitlines()
        expected = {"/"}
        for path in list(files) + list(links):
            parts = path.split("/")
            for i in range(1, len(parts) + 1):
                expected.add("/" + "/".join(parts[:i]))
        expected.update(extra)
        self.assertEqual(sorted(found), sorted(expected))
        for path, data in files.items():
            got = check_ok(self, isofs(*options, "cat", image, "/" + path))
            self.assertEqual(got, data, path)
            st = stat_json(image, "/" + path, *options)
            self.assertEqual(st["type"], "file", path)
            self.assertEqual(st["size"], len(data), path)
        for path, target in links.items():
            got = check_ok(self, isofs(*options, "readlink", image, "/" + path)).decode().rstrip("\n")
            self.assertEqual(got, target, path)
            self.assertEqual(stat_json(image, "/" + path, *options)["type"], "symlink")

    def assert_like_libudfread(self, image, *options, deleted=()):
        """The tree as libudfread lists it: the same directories, files,
        sizes and bytes (a checksum of them)."""
        oracle = run(UDFREAD, image)
        self.assertEqual(oracle.returncode, 0, oracle.stderr.decode(errors="replace"))
        lines, links = [], set()
        for line in check_ok(self, isofs(*options, "find", image)).decode().splitlines():
            if line == "/":
                continue
            st = stat_json(image, line, *options)
            if st["type"] == "symlink":
                links.add(line)
            elif st["type"] == "dir":
                lines.append("d " + line)
            elif st["type"] == "file":
                data = check_ok(self, isofs(*options, "cat", image, line))
                lines.append("f %s %d %08x" % (line, len(data), zlib.adler32(data)))
        # libudfread lists a link as the file of its path components, and
        # an identifier flagged deleted as what it names: both are left out.
        expected = sorted(l for l in oracle.stdout.decode().splitlines()
                          if l.split(" ")[1] not in links | set(deleted))
        self.assertEqual(sorted(lines), expected)

    def assert_extract_and_mount(self, image, src, *options):
        out = os.path.join(self.work, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        check_ok(self, isofs(*options, "extract", "-C", out, image))
        diff = run("diff", "-r", "--no-dereference", src, out)
        self.assertEqual(diff.returncode, 0, diff.stdout.decode(errors="replace"))
        if not os.path.exists("/dev/fuse") or os.geteuid() != 0:
            return
        mnt = os.path.join(self.work, "mnt")
        os.makedirs(mnt, exist_ok=True)
        check_ok(self, isofs(*options, "mount", image, mnt))
        try:
            diff = run("diff", "-r", "--no-dereference", src, mnt)
            self.assertEqual(diff.returncode, 0, diff.stdout.decode(errors="replace"))
        finally:
            run(harness.FULL, "umount", mnt)


class PycdlibUdf(unittest.TestCase, TreeChecks):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-udf-")
        cls.src = os.path.join(cls.work, "src")
        os.makedirs(cls.src)
        cls.files, cls.links = build_tree(cls.src)
        cls.image = os.path.join(cls.work, "pycdlib.iso")
        master([SYSTEM_PYTHON, "-c", PYCDLIB_SCRIPT, cls.src, cls.image])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_udf_tree_is_read_beside_a_stub(self):
        self.assert_tree(self.image, self.files, self.links)
        self.assert_tree(self.image, self.files, self.links, "-o", "udf")

    def test_the_tree_is_what_libudfread_reads(self):
        self.assert_like_libudfread(self.image)

    def test_iso9660_and_plain_read_the_stub(self):
        for option in ("iso9660", "plain"):
            result = isofs("-o", option, "ls", self.image)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout.decode().split(), ["README.TXT"], option)
            # What the reading leaves out is said at most once.
            self.assertLessEqual(result.stderr.decode().count("\n"), 1)

    def test_info_names_both_file_systems_and_the_one_read(self):
        text = check_ok(self, isofs("info", self.image)).decode()
        self.assertIn("File systems:          ISO 9660 and UDF, reading UDF (the ISO 9660 tree is a stub)\n", text)
        info = json.loads(check_ok(self, isofs("info", "--json", self.image)))
        self.assertEqual(info["file_systems"], ["ISO 9660", "UDF"])
        self.assertEqual(info["file_system_read"], "UDF")
        self.assertEqual(info["fs_name"], "UDF")
        self.assertEqual(info["udf_volume"]["block_size"], 2048)
        self.assertEqual(info["udf_volume"]["partition_maps"], ["type 1"])
        self.assertEqual(info["udf_volume"]["implementation_id"], "*pycdlib")
        iso = json.loads(check_ok(self, isofs("-o", "iso9660", "info", "--json", self.image)))
        self.assertEqual(iso["file_system_read"], "ISO 9660")

    def test_times_are_what_pycdlib_reads_back(self):
        paths = ["/" + p for p in self.files] + ["/sub", "/sub/deep"]
        result = master([SYSTEM_PYTHON, "-c", PYCDLIB_TIMES, self.image] + paths)
        recorded = json.loads(result.stdout)
        for path in paths:
            self.assertEqual(stat_json(self.image, path)["mtime"], recorded[path], path)

    def test_extract_and_mount_give_the_tree(self):
        self.assert_extract_and_mount(self.image, self.src)


class GenisoimageBridge(unittest.TestCase, TreeChecks):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-udf-")
        cls.src = os.path.join(cls.work, "src")
        os.makedirs(cls.src)
        cls.files, _ = build_tree(cls.src)
        # genisoimage's UDF records no symbolic links.
        os.unlink(os.path.join(cls.src, "sub/link"))
        os.utime(os.path.join(cls.src, "sub/big.bin"), (1500000000, 1500000000))
        cls.image = os.path.join(cls.work, "bridge.iso")
        master(["genisoimage", "-quiet", "-udf", "-input-charset", "utf-8", "-R", "-o", cls.image, cls.src])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_a_full_iso9660_tree_is_read_and_udf_by_hand(self):
        info = json.loads(check_ok(self, isofs("info", "--json", self.image)))
        self.assertEqual(info["file_systems"], ["ISO 9660", "UDF"])
        self.assertEqual(info["file_system_read"], "ISO 9660")
        self.assert_tree(self.image, self.files, {}, "-o", "udf")

    def test_udf_times_match_the_source_and_7zip(self):
        st = stat_json(self.image, "/sub/big.bin", "-o", "udf")
        self.assertEqual(st["mtime"], 1500000000)
        listing = run("7zz", "l", "-slt", "-tudf", self.image)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        entries, current = {}, {}
        for line in listing.stdout.decode().splitlines():
            if line.startswith("Path = "):
                current = {"path": line[7:]}
                entries[current["path"]] = current
            elif " = " in line and current:
                key, value = line.split(" = ", 1)
                current[key] = value
        for path, data in self.files.items():
            self.assertEqual(int(entries[path]["Size"]), len(data), path)
        import calendar
        import time
        modified = entries["sub/big.bin"]["Modified"][:19]
        self.assertEqual(calendar.timegm(time.strptime(modified, "%Y-%m-%d %H:%M:%S")), 1500000000)

    def test_the_udf_tree_is_what_libudfread_reads(self):
        self.assert_like_libudfread(self.image, "-o", "udf")

    def test_extract_and_mount_of_the_udf_tree(self):
        self.assert_extract_and_mount(self.image, self.src, "-o", "udf")


class MkudffsVolumes(unittest.TestCase):
    """Empty volumes of every revision mkudffs writes, on each kind of medium
    and block size: each mounts, lists ".." and "." (and what mkudffs
    itself records), and info tells its revision and partition maps."""

    MEDIA = {
        "hd": (["1.02", "1.50", "2.00", "2.01"], ["type 1"]),
        "cdrw": (["1.50", "2.00", "2.01"], ["sparable"]),
        "cdr": (["1.50", "2.00", "2.01", "2.50", "2.60"], ["type 1", "virtual"]),
        "bdr": (["2.50", "2.60"], ["type 1", "virtual"]),
    }

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="isofs-udf-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_each_revision_block_size_and_medium(self):
        for medium, (revisions, maps) in self.MEDIA.items():
            for revision in revisions:
                for bs in (512, 2048, 4096):
                    with self.subTest(medium=medium, revision=revision, block_size=bs):
                        image = os.path.join(self.work, "%s-%s-%d.img" % (medium, revision, bs))
                        if medium == "hd" or medium == "cdrw":
                            with open(image, "wb") as f:
                                f.truncate(8 << 20)
                            master(["mkudffs", "--media-type=" + medium, "-r", revision, "-b", str(bs), image])
                        else:
                            master(["mkudffs", "--media-type=" + medium, "-r", revision, "-b", str(bs),
                                    "--new-file", image, "8192"])
                        names = check_ok(self, isofs("ls", "-a", image)).decode().split("\n")
                        names = [n for n in names if n]
                        self.assertEqual(names[:2], [".", ".."])
                        self.assertTrue(set(names[2:]) <= {"Non-Allocatable Space"}, names)
                        info = json.loads(check_ok(self, isofs("info", "--json", image)))
                        self.assertEqual(info["file_systems"], ["UDF"])
                        # The base reading of a disc without ISO 9660 is its UDF tree.
                        self.assertEqual(check_ok(self, isofs("-o", "plain", "ls", "-a", image)),
                                         check_ok(self, isofs("ls", "-a", image)))
                        self.assertEqual(info["udf_volume"]["revision"], revision)
                        self.assertEqual(info["udf_volume"]["block_size"], bs)
                        self.assertEqual(info["block_size"], bs)
                        self.assertEqual(info["udf_volume"]["partition_maps"], maps)


class CraftedUdf(unittest.TestCase, TreeChecks):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="isofs-udf-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def craft(self, name, bs=2048):
        image = os.path.join(self.work, "%s-%d.img" % (name, bs))
        master([CRAFT, name, image, str(bs)])
        return image

    def test_hard_links_links_hidden_and_deleted_at_each_block_size(self):
        for bs in (512, 2048, 4096):
            with self.subTest(block_size=bs):
                image = self.craft("sample", bs)
                names = check_ok(self, isofs("ls", image)).decode().split("\n")
                self.assertEqual([n for n in names if n],
                                 ["hello.txt", "twin.txt", "sub", "link", "hidden", "\u00e9t\u00e9", "\u4e2d\u6587"])
                hello, twin = stat_json(image, "/hello.txt"), stat_json(image, "/twin.txt")
                self.assertEqual(hello["ino"], twin["ino"])
                self.assertEqual(hello["nlink"], 2)
                self.assertEqual(hello["mode"], 0o100644)
                self.assertEqual(hello["uid"], 1000)
                # 2024-05-06 07:08:09 at UTC+02:00.
                self.assertEqual(hello["mtime"], 1714972089)
                self.assertEqual(check_ok(self, isofs("readlink", image, "/link")), b"sub/inner\n")
                self.assertEqual(check_ok(self, isofs("cat", image, "/link")), b"inner file\n")
                result = isofs("stat", image, "/gone")
                self.assertEqual(result.returncode, 1)
                if bs == 2048:   # libudfread reads 2048-byte blocks only
                    self.assert_like_libudfread(image, deleted=["/gone"])

    def test_a_file_of_five_gib_in_unrecorded_extents(self):
        image = self.craft("sparse")
        st = stat_json(image, "/big.sparse")
        self.assertEqual(st["size"], 5 << 30)
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        check_ok(self, isofs("extract", "-C", out, image))
        path = os.path.join(out, "big.sparse")
        self.assertEqual(os.path.getsize(path), 5 << 30)
        self.assertLess(os.stat(path).st_blocks * 512, 1 << 20, "extracted as a sparse file")
        with open(path, "rb") as f:
            f.seek((5 << 30) - 4096 - 10)
            tail = f.read()
        self.assertEqual(tail[:10], b"\0" * 10)
        self.assertEqual(tail[10:], bytes(ord("A") + i % 26 for i in range(4096)))

    def test_extract_to_a_pipe_writes_the_unrecorded_extents_as_zeros(self):
        # A pipe cannot seek over a hole: every byte of the file goes out.
        image = self.craft("sparse")
        size = 5 << 30
        expected_tail = bytes(ord("A") + i % 26 for i in range(4096))
        proc = subprocess.Popen([harness.FULL, "extract", "-O", image, "/big.sparse"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got, nonzero_before_tail, tail = 0, 0, b""
        try:
            while True:
                chunk = proc.stdout.read(1 << 20)
                if not chunk:
                    break
                head = chunk[:max(0, min(len(chunk), size - 4096 - got))]
                nonzero_before_tail += len(head) - head.count(0)
                got += len(chunk)
                tail = (tail + chunk)[-4096:]
            err = proc.stderr.read()
            rc = proc.wait(timeout=harness.TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(rc, 0, err)
        self.assertEqual(got, size)
        self.assertEqual(nonzero_before_tail, 0)
        self.assertEqual(tail, expected_tail)


def main():
    global CRAFT, UDFREAD
    parser = harness.arguments()
    parser.add_argument("--craft", required=True)
    parser.add_argument("--udfread", required=True)
    args, rest = harness.start(parser, tools=("genisoimage", "mkudffs", "7zz"))
    CRAFT = os.path.abspath(args.craft)
    UDFREAD = os.path.abspath(args.udfread)
    unittest.main(argv=rest)


if __name__ == "__main__":
    main()
