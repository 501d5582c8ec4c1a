"""End-to-end tests of the `isofs` command over real images.

A tree built here (files of assorted sizes and modes, owners, pinned times
inside and outside the 32-bit range, hard links, symbolic links of every
shape, names with spaces, UTF-8, controls and bytes that are no UTF-8, a
directory of many blocks, a tree deeper than ISO 9660 allows) is mastered at
test time with genisoimage -R and -r and with xorriso (as it comes, and made
to relocate), in time zones east and west of GMT. The tree is the oracle:
`isofs find --json` must agree with it entry by entry, `isofs cat` must give
every file's bytes, and ls, stat and readlink must show the same; a small
reader here checks the order of the records on the disc. Plain ISO 9660
images (no Rock Ridge) show the default modes and the identifiers cut at ';'.
A Video CD that vcdimager makes from a clip ffmpeg generates reads its Mode 2
Form 2 track as the raw sectors of the .bin, behind cue sheets written in the
ways rippers write them. `isofs info` is checked against the volume
descriptor's own bytes, on images and loop devices; a directory, short,
empty, foreign or missing files, FIFOs, unusable cue sheets and modules, and
bad paths inside an image each get one line and exit status 1.

Run as: test_reading.py --isofs PATH --module PATH [unittest arguments]
"""

import os
import re
import shutil
import stat
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import craft_iso  # noqa: E402
import harness  # noqa: E402
from harness import check_ok, isofs, json_lines, master, on_terminal, run  # noqa: E402

ISOFS = None
MODULE = None
ROOT = os.geteuid() == 0
T0 = 1000000000   # 2001-09-09 01:46:40 UTC, the base of every pinned time
SECTOR = 2048
RAW_SECTOR = 2352


# ---- the source tree ---------------------------------------------------------

# (path, size, mode). Contents are made from the path, so no two files agree.
FILES = [
    ("files/empty", 0, 0o644),
    ("files/one", 1, 0o600),
    ("files/block", SECTOR, 0o640),
    ("files/three-blocks", 2 * SECTOR + 1, 0o444),
    ("files/large.bin", (4 << 20) + 3 * SECTOR + 7, 0o644),   # more than one read request
    ("files/script.sh", 30, 0o755),
    ("files/setuid", 5, 0o4755),
    ("files/setgid", 6, 0o2750),
    ("files/sticky-exec", 7, 0o1711),
    ("files/dated-1960", 8, 0o644),
    ("files/dated-2038", 9, 0o644),
    ("files/dated-2100", 10, 0o644),
    ("names/with space.txt", 11, 0o644),
    ("names/caf\u00e9 \u00fcber \u65e5\u672c.txt", 12, 0o644),
    ("names/UPPER.lower;1", 13, 0o644),
    # Bytes that are no UTF-8 (JSON carries them as \udcXX), controls, quotes.
    ("names/odd/bad\udcff\udcfe name", 14, 0o644),
    ("names/odd/new\nline", 15, 0o644),
    ("names/odd/tab\there", 16, 0o644),
    ("names/odd/ctl\x01x", 17, 0o644),
    # The last control character JSON must escape (\u001f).
    ("names/odd/unit\x1fseparator", 21, 0o644),
    ("names/odd/back\\slash \"quoted\"", 18, 0o644),
    # A directory name that ends in a cut UTF-8 sequence and a file name that
    # starts with a lone continuation byte, with quotes and a backslash: the
    # JSON path of the file below is escaped as a whole.
    ("names/dir \"q\\\udcc3/\udca9below", 19, 0o644),
    ("hard/first", 40, 0o664),
    ("deep/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/leaf.txt", 3000, 0o644),
    ("deep/l1/l2/l3/l4/l5/l6/l7/l8/mid.txt", 20, 0o600),
]
# A directory whose records fill many blocks: listing and lookup cross them.
FILES += [("many/entry-%03d-with-a-longer-name" % i, i % 50, 0o644) for i in range(150)]
HARD_LINKS = [("hard/first", "hard/second")]
EMPTY_DIRS = ["empty-dir"]
# A target of about 200 bytes does not fit in a directory record with its
# name and attributes: the mastering tools move it (or its end) to a
# continuation area, which is not read. Such a link shows at most the part
# recorded in the directory record.
LONG_TARGET = "/".join(["segment%02d" % i for i in range(20)])
SYMLINKS = [
    ("links/rel", "../files/one"),
    ("links/abs", "/files/block"),
    ("links/dangling", "no/such/place"),
    ("links/to-dir", "../names"),
    ("links/abs-dir", "/deep/l1"),
    ("links/dotdot", "../links/../files/./three-blocks"),
    ("links/to-link", "rel"),
    ("links/fits", "/".join(["p%d" % i for i in range(20)])),   # 69 bytes: in the record
    ("links/long", LONG_TARGET),
    ("links/loop1", "loop2"),
    ("links/loop2", "loop1"),
    ("links/self", "self"),
    ("names/link with space", "with space.txt"),
    ("links/above-root", "../../../files/one"),   # ".." of the root is the root
    # From a relocated directory up across the relocation.
    ("deep/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/back", "../../../../l8/mid.txt"),
    # Rock Ridge records a target as components: empty ones are lost, "."
    # and ".." come back as "./" and "../". Shown: the third item.
    ("links/root-up", "/../..", "/../../"),
    ("links/dot", ".", "./"),
    ("links/slash", "../files/", "../files"),
    ("links/double-slash", "../files//one", "../files/one"),
]
# chain/c00 -> c01 -> ... -> c40 -> ../files/one: 41 links from c00, 40 from
# c01; a path may take 40 links at most.
CHAIN = 40
SHOWN_TARGETS = {"/" + link[0]: link[2] for link in SYMLINKS if len(link) > 2}
# Times outside what a signed 32-bit count of seconds since 1970 holds are
# reported as its nearest end.
DATED = {"files/dated-1960": -315619200, "files/dated-2038": 2**31 - 1, "files/dated-2100": 4102444800}
OWNERS = [("files/one", 1234, 5678), ("names", 42, 43), ("links/rel", 7, 8)]


def content(rel, size):
    seed = os.fsencode(rel)
    return (seed * (size // len(seed) + 1))[:size]


def build_tree(top):
    for rel in EMPTY_DIRS:
        os.makedirs(os.path.join(top, rel))
    for rel, size, mode in FILES:
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(rel, size))
        os.chmod(path, mode)
    for existing, new in HARD_LINKS:
        os.link(os.path.join(top, existing), os.path.join(top, new))
    for rel, target, *_ in SYMLINKS:
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    os.makedirs(os.path.join(top, "chain"))
    for i in range(CHAIN):
        os.symlink("c%02d" % (i + 1), os.path.join(top, "chain", "c%02d" % i))
    os.symlink("../files/one", os.path.join(top, "chain", "c%02d" % CHAIN))
    os.chmod(os.path.join(top, "deep/l1/l2/l3"), 0o750)
    if ROOT:
        for rel, uid, gid in OWNERS:
            os.chown(os.path.join(top, rel), uid, gid, follow_symlinks=False)
    # Times last, deepest first, each entry its own.
    n = 0
    walk = sorted(os.walk(top), key=lambda w: -w[0].count(os.sep))
    for dirpath, dirnames, filenames in walk:
        for name in sorted(filenames + dirnames):
            n += 1
            os.utime(os.path.join(dirpath, name), (T0 + n * 3607, T0 + n * 3607),
                     follow_symlinks=False)
    for rel, when in DATED.items():
        os.utime(os.path.join(top, rel), (when, when))
    os.utime(top, (T0 - 86400, T0 - 86400))


def tree_entries(top):
    """{volume path: lstat} of everything in the tree, the root included."""
    entries = {"/": os.lstat(top)}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            entries["/" + os.path.relpath(path, top)] = os.lstat(path)
    return entries


def rationalised(mode):
    """The mode genisoimage -r records: readable by all, executable by all if
    by anyone, no write bits, no set-id or sticky bits."""
    perm = stat.S_IMODE(mode) | 0o444
    if perm & 0o111:
        perm |= 0o111
    perm &= ~0o222 & 0o777
    return stat.S_IFMT(mode) | perm


# How each mastering tool records what the tree holds.
MASTERS = {
    "genisoimage-R": {
        "tool": "genisoimage",
        # genisoimage records local time with its offset from GMT: here 5:45
        # east, and 9:30 west for -r. xorriso records GMT whatever the zone.
        "tz": "XYZ-5:45",
        "command": lambda src, iso: ["genisoimage", "-quiet", "-R", "-o", iso, src],
        "rationalised": False, "dir_nlink": True, "root_time": False, "rr_moved": True,
        "relocates": True,
    },
    "genisoimage-r": {
        "tool": "genisoimage",
        "tz": "ABC+9:30",
        "command": lambda src, iso: ["genisoimage", "-quiet", "-r", "-o", iso, src],
        "rationalised": True, "dir_nlink": True, "root_time": False, "rr_moved": True,
        "relocates": True,
    },
    "xorriso": {
        "tool": "xorriso",
        "tz": "ABC+9:30",
        "command": lambda src, iso: ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", iso, src],
        "rationalised": False, "dir_nlink": False, "root_time": True, "rr_moved": False,
        "relocates": False,
    },
    # xorriso relocates only when deep paths are ruled out; it relocates
    # into the root, where the moved directory is hidden by its mark.
    "xorriso-relocating": {
        "tool": "xorriso",
        "tz": "UTC",
        "command": lambda src, iso: ["xorriso", "-compliance", "deep_paths_off:long_paths_off",
                                     "-as", "mkisofs", "-quiet", "-R", "-o", iso, src],
        "rationalised": False, "dir_nlink": False, "root_time": True, "rr_moved": False,
        "relocates": True,
    },
}


def expected_entries(top, how):
    """{path: {field: value}} that `find --json` should report; only the
    fields present are compared."""
    out = {}
    for path, st in tree_entries(top).items():
        mode, uid, gid = st.st_mode, st.st_uid, st.st_gid
        if how["rationalised"]:
            mode, uid, gid = rationalised(mode), 0, 0
        item = {"mode": mode, "uid": uid, "gid": gid}
        if stat.S_ISDIR(mode):
            item["type"] = "dir"
            if how["dir_nlink"]:
                item["nlink"] = st.st_nlink
            else:
                item["nlink"] = 1   # xorriso does not count a directory's links
        elif stat.S_ISLNK(mode):
            item["type"] = "symlink"
            item["nlink"] = 1
            item["size"] = 0
            target = SHOWN_TARGETS.get(path, os.readlink(os.path.join(top, path[1:])))
            if len(target) < 100:
                item["target"] = target
            else:
                item["target_prefix_of"] = target
        else:
            item["type"] = "file"
            item["nlink"] = st.st_nlink
            item["size"] = st.st_size
        item["mtime"] = min(max(st.st_mtime_ns // 10**9, 0), 2**31 - 1)
        if stat.S_ISLNK(mode) and how["tool"] == "genisoimage":
            # genisoimage dates a link's record with what stat() finds: the
            # target's time when the target resolves here, else nothing sure.
            real = os.path.join(top, path[1:])
            if os.path.exists(real) and not os.path.isabs(os.readlink(real)):
                item["mtime"] = os.stat(real).st_mtime_ns // 10**9
            else:
                del item["mtime"]
        out[path] = item
    # The root directory is decoded from the volume descriptor's record,
    # which carries no Rock Ridge data; genisoimage dates it 1970.
    out["/"] = {"type": "dir", "mode": 0o40555, "nlink": 0, "uid": 0, "gid": 0,
                "mtime": os.lstat(top).st_mtime_ns // 10**9 if how["root_time"] else 0}
    if how["rr_moved"]:
        # genisoimage's home of relocated directories, which are themselves
        # hidden there by their relocation mark.
        out["/rr_moved"] = {"type": "dir"}
    return out


def compare(expected, reported):
    """Problems, one line each: entries missing, surplus or differing."""
    problems = []
    for path in sorted(set(expected) - set(reported)):
        problems.append("missing: " + path)
    for path in sorted(set(reported) - set(expected)):
        problems.append("surplus: " + path)
    for path in sorted(set(expected) & set(reported)):
        want, got = expected[path], reported[path]
        for key, value in want.items():
            if key == "target_prefix_of":
                target = got.get("target", "")
                if not value.startswith(target):
                    problems.append("%s: target %r is no prefix of %r" % (path, target, value))
            elif got.get(key) != value:
                problems.append("%s: %s is %r, expected %r" % (path, key, got.get(key), value))
        if got["type"] == "dir" and (got["size"] <= 0 or got["size"] % SECTOR):
            problems.append("%s: directory size %d" % (path, got["size"]))
        if got["type"] != "symlink" and "target" in got:
            problems.append("%s: target on a %s" % (path, got["type"]))
    return problems


class MasteredCase(unittest.TestCase):
    """Test classes that master their images once, into a work directory of
    their own that goes with the class."""
    maxDiff = None
    prefix = "isofs-"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix=cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)


class RockRidgeImages(MasteredCase):
    prefix = "isofs-cli-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.src = os.path.join(cls.work, "tree")
        os.mkdir(cls.src)
        build_tree(cls.src)
        cls.images = {}
        for name, how in MASTERS.items():
            iso = os.path.join(cls.work, name + ".iso")
            master(how["command"](cls.src, iso), tz=how["tz"])
            cls.images[name] = iso
        cls.found = {}
        for name, iso in cls.images.items():
            result = isofs("find", "--json", iso)
            if result.returncode != 0:
                raise RuntimeError("find on %s: %s" % (name, result.stderr.decode(errors="replace")))
            cls.found[name] = json_lines(result.stdout)

    def tree_path(self, path):
        return os.path.join(self.src, path.lstrip("/"))

    def reported(self, name):
        return {e["path"]: e for e in self.found[name]}

    def test_find_json_agrees_with_the_tree(self):
        keys = {"path", "ino", "type", "mode", "nlink", "uid", "gid", "size", "mtime"}
        for name, how in MASTERS.items():
            with self.subTest(master=name):
                entries = self.found[name]
                for e in entries:
                    self.assertEqual(set(e) - {"target"}, keys, e)
                self.assertEqual(entries[0]["path"], "/")
                self.assertEqual(entries[0]["ino"], 1)
                paths = [e["path"] for e in entries]
                self.assertEqual(len(paths), len(set(paths)), "an entry listed twice")
                inos = [e["ino"] for e in entries]
                self.assertEqual(len(inos), len(set(inos)), "two entries with one NodeId")
                self.assertEqual(compare(expected_entries(self.src, how), self.reported(name)), [])

    def test_find_is_depth_first(self):
        # Each entry's directory is the innermost one still open: a
        # directory's whole subtree comes before its next sibling.
        for name in MASTERS:
            with self.subTest(master=name):
                stack = []
                for e in self.found[name][1:]:
                    parent = os.path.dirname(e["path"])
                    while stack and stack[-1] != parent:
                        stack.pop()
                    if parent != "/":
                        self.assertEqual(stack[-1:], [parent], e["path"])
                    if e["type"] == "dir":
                        stack.append(e["path"])

    def test_cat_gives_every_file_as_the_tree_holds_it(self):
        for name, iso in self.images.items():
            with self.subTest(master=name):
                files = [e["path"] for e in self.found[name] if e["type"] == "file"]
                self.assertGreaterEqual(len(files), len(FILES) + 1)
                out = check_ok(self, isofs("cat", iso, *files))
                at = 0
                for path in files:
                    with open(self.tree_path(path), "rb") as f:
                        want = f.read()
                    self.assertEqual(out[at:at + len(want)], want, path)
                    at += len(want)
                self.assertEqual(at, len(out))

    def test_cat_follows_links(self):
        cases = [("/links/rel", "files/one"), ("/links/abs", "files/block"),
                 ("/links/dotdot", "files/three-blocks"), ("/links/to-link", "files/one"),
                 ("/links/to-dir/with space.txt", "names/with space.txt"),
                 ("/links/abs-dir/l2/l3/l4/l5/l6/l7/l8/mid.txt",
                  "deep/l1/l2/l3/l4/l5/l6/l7/l8/mid.txt"),
                 ("/names/link with space", "names/with space.txt"),
                 ("/links/above-root", "files/one"), ("/links/root-up/files/one", "files/one"),
                 ("/links/dot/dot/rel", "files/one"), ("/links/slash/one", "files/one"),
                 ("/links/double-slash", "files/one"),
                 # ".." after a link climbs from where the link leads.
                 ("/links/to-dir/../files/one", "files/one"),
                 ("/chain/c01", "files/one"),
                 ("/deep/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/back", "deep/l1/l2/l3/l4/l5/l6/l7/l8/mid.txt"),
                 ("/deep/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/../../../../l8/l9/l10/l11/leaf.txt",
                  "deep/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/leaf.txt")]
        for name, iso in self.images.items():
            for path, rel in cases:
                with self.subTest(master=name, path=path):
                    with open(self.tree_path(rel), "rb") as f:
                        self.assertEqual(check_ok(self, isofs("cat", iso, path)), f.read())

    def test_ls_long_shows_what_the_tree_holds(self):
        iso = self.images["genisoimage-R"]
        for directory in ("/files", "/links", "/hard"):
            with self.subTest(directory=directory):
                out = check_ok(self, isofs("ls", "-l", "--utc", iso, directory)).decode()
                lines = out.splitlines()
                names = sorted(os.listdir(self.tree_path(directory)))
                self.assertEqual(sorted(line.split(" -> ")[0].split(None, 7)[7] for line in lines),
                                 names)
                reported = self.reported("genisoimage-R")
                for line in lines:
                    fields = line.split(" -> ")[0].split(None, 7)
                    path = directory + "/" + fields[7]
                    st = os.lstat(self.tree_path(path))
                    entry = reported[path]
                    # A link shows its target's length, as ls -l does.
                    size = len(entry["target"].encode("utf-8", "surrogateescape")) \
                        if "target" in entry else entry["size"]
                    want = [stat.filemode(st.st_mode), str(entry["nlink"]), str(st.st_uid),
                            str(st.st_gid), str(size),
                            time.strftime("%Y-%m-%d", time.gmtime(entry["mtime"])),
                            time.strftime("%H:%M", time.gmtime(entry["mtime"])), fields[7]]
                    self.assertEqual(fields, want, line)
                    if stat.S_ISLNK(st.st_mode) and "target" in entry:
                        self.assertTrue(line.endswith(" -> " + entry["target"]), line)
                    else:
                        self.assertNotIn(" -> ", line)

    def test_ls_recursive_lists_every_directory_in_disc_order(self):
        for name, iso in self.images.items():
            with self.subTest(master=name):
                # One section per directory, in the order find enters them,
                # each listing the children in the order find reports them.
                children = {}
                for e in self.found[name]:
                    if e["type"] == "dir":
                        children[e["path"]] = []
                    if e["path"] != "/":
                        children[os.path.dirname(e["path"])].append(os.path.basename(e["path"]))
                want = "\n".join(path + ":\n" + "".join(n + "\n" for n in names)
                                 for path, names in children.items())
                out = check_ok(self, isofs("ls", "-R", iso))
                self.assertEqual(out, os.fsencode(want))
                self.assertEqual(set(children["/names/odd"]), set(os.listdir(self.tree_path("names/odd"))))

    def test_ls_all_and_json(self):
        iso = self.images["xorriso"]
        out = check_ok(self, isofs("ls", "-a", iso, "/names")).decode(errors="surrogateescape").splitlines()
        self.assertEqual(out[:2], [".", ".."])
        self.assertEqual(sorted(out[2:]), sorted(os.listdir(self.tree_path("names"))))
        listed = json_lines(check_ok(self, isofs("ls", "--json", iso, "/links")))
        reported = self.reported("xorriso")
        self.assertEqual(listed, [e for e in self.found["xorriso"]
                                  if os.path.dirname(e["path"]) == "/links"])
        self.assertEqual({e["path"] for e in listed},
                         {"/links/" + n for n in os.listdir(self.tree_path("links"))})
        self.assertTrue(all(reported[e["path"]] == e for e in listed))

    def test_dot_entries_of_the_root(self):
        # The root's "." record starts its System Use area with SP, which
        # ends the scan: it keeps the default mode. ".." carries the root's
        # Rock Ridge attributes.
        for name, how in MASTERS.items():
            with self.subTest(master=name):
                dot, dotdot = json_lines(check_ok(self, isofs("ls", "-a", "--json", self.images[name], "/")))[:2]
                self.assertEqual((dot["path"], dot["type"], dot["mode"], dot["nlink"], dot["uid"]),
                                 ("/.", "dir", 0o40555, 0, 0))
                mode = os.lstat(self.src).st_mode
                self.assertEqual((dotdot["path"], dotdot["mode"]),
                                 ("/..", rationalised(mode) if how["rationalised"] else mode))

    def test_stat_json_and_follow(self):
        iso = self.images["xorriso"]
        reported = self.reported("xorriso")
        cases = [
            # (arguments, path whose find entry it must equal, path shown)
            (["/links/rel"], "/links/rel", "/links/rel"),
            (["-L", "/links/rel"], "/files/one", "/links/rel"),
            (["-L", "/links/to-link"], "/files/one", "/links/to-link"),
            (["/links/to-dir/"], "/names", "/links/to-dir"),
            (["//files///setuid"], "/files/setuid", "/files/setuid"),
            (["/deep/l1/../../files/.."], "/", "/deep/l1/../../files/.."),
            (["/"], "/", "/"),
            (["/names/odd/bad\udcff\udcfe name"], "/names/odd/bad\udcff\udcfe name",
             "/names/odd/bad\udcff\udcfe name"),
        ]
        for args, same_as, shown in cases:
            with self.subTest(args=args):
                flags, path = args[:-1], args[-1]
                [entry] = json_lines(check_ok(self, isofs("stat", "--json", *flags, iso, path)))
                want = dict(reported[same_as], path=shown)
                if flags and "target" in want:
                    del want["target"]
                self.assertEqual(entry, want)

    def test_stat_plain(self):
        out = check_ok(self, isofs("stat", self.images["xorriso"], "/files/setuid", "/links/abs"))
        text = out.decode()
        mtime = os.lstat(self.tree_path("files/setuid")).st_mtime_ns // 10**9
        for line in ["  Path: /files/setuid", "  Type: file", "  Mode: 0104755 (-rwsr-xr-x)",
                     " Links: 1", "  Size: 5",
                     "Modify: %s UTC (%d)" % (time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(mtime)),
                                              mtime),
                     "  Path: /links/abs -> /files/block", "  Type: symlink",
                     "  Mode: 0120777 (lrwxrwxrwx)"]:
            self.assertIn(line + "\n", text)

    def test_readlink_gives_each_target(self):
        for name, iso in self.images.items():
            for rel, target, *shown in SYMLINKS:
                if target == LONG_TARGET:
                    continue
                target = shown[0] if shown else target
                with self.subTest(master=name, link=rel):
                    out = check_ok(self, isofs("readlink", iso, "/" + rel))
                    self.assertEqual(out.decode(), target + "\n")

    def test_long_target_shows_only_its_recorded_part(self):
        for name, iso in self.images.items():
            with self.subTest(master=name):
                result = isofs("readlink", iso, "/links/long")
                shown = result.stdout.decode()
                if result.returncode == 0:
                    # The part in the directory record (genisoimage).
                    self.assertTrue(shown.endswith("\n") and LONG_TARGET.startswith(shown[:-1]), shown)
                    self.assertGreater(len(shown), 1)
                else:
                    # Nothing in the record (xorriso moves the whole entry).
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual((shown, result.stderr.decode()),
                                     ("", "isofs: /links/long: no link target recorded\n"))
                    self.assertNotIn("target", self.reported(name)["/links/long"])

    def test_lookup_in_every_block_of_a_large_directory(self):
        iso = self.images["genisoimage-R"]
        self.assertGreater(self.reported("genisoimage-R")["/many"]["size"], 4 * SECTOR)
        paths = ["/many/entry-%03d-with-a-longer-name" % i for i in (149, 0, 75, 120, 30)]
        entries = json_lines(check_ok(self, isofs("stat", "--json", iso, *paths)))
        self.assertEqual([e["size"] for e in entries], [149 % 50, 0, 75 % 50, 120 % 50, 30])
        self.assertEqual([e["ino"] for e in entries],
                         [self.reported("genisoimage-R")[p]["ino"] for p in paths])

    def test_ls_keeps_disc_order(self):
        # Rock Ridge names in the order their records stand, which follows
        # the ISO 9660 identifiers, not the names.
        for name in ("genisoimage-R", "xorriso"):
            disc = Disc(self.images[name])
            for directory in ("/names", "/many", "/links"):
                with self.subTest(master=name, directory=directory):
                    extent, length, _ = disc.lookup(directory.upper())
                    want = [disc.rock_ridge_name(r) for r in disc.records(extent, length)
                            if r[33] > 1 or r[32] > 1]
                    out = check_ok(self, isofs("ls", self.images[name], directory))
                    self.assertEqual(out, b"".join(n + b"\n" for n in want))

    def test_relocated_directories_read_in_full(self):
        deep = "/deep/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11"
        for name, iso in self.images.items():
            with self.subTest(master=name):
                # The disc itself holds no directory deeper than 8 levels.
                listing = run("isoinfo", "-f", "-i", iso).stdout.decode().split()
                depth = max(p.count("/") for p in listing)
                self.assertEqual(depth <= 8, MASTERS[name]["relocates"], depth)
                out = check_ok(self, isofs("find", iso, deep)).decode().splitlines()
                self.assertEqual(sorted(out), [deep, deep + "/back", deep + "/leaf.txt"])
                with open(self.tree_path(deep + "/leaf.txt"), "rb") as f:
                    self.assertEqual(check_ok(self, isofs("cat", iso, deep + "/leaf.txt")), f.read())
                # ".." of a relocated directory is its place in the tree.
                [entry] = json_lines(check_ok(self, isofs("stat", "--json", iso, deep + "/../..")))
                self.assertEqual(entry["ino"], self.reported(name)["/deep/l1/l2/l3/l4/l5/l6/l7/l8/l9"]["ino"])

    def test_bad_input_gets_one_line_and_status_1(self):
        iso = self.images["genisoimage-R"]
        cases = [
            (["cat", iso, "/missing"], "/missing: No such file or directory"),
            (["cat", iso, "/files/nothing-here"], "/files/nothing-here: No such file or directory"),
            (["ls", iso, "/missing/deeper"], "/missing/deeper: No such file or directory"),
            (["stat", iso, "/files/one/x"], "/files/one/x: Not a directory"),
            (["cat", iso, "/files/one/"], "/files/one/: Not a directory"),
            (["ls", iso, "/links/rel/"], "/links/rel/: Not a directory"),
            (["find", iso, "/files/empty/x"], "/files/empty/x: Not a directory"),
            (["cat", iso, "/files"], "/files: Is a directory"),
            (["cat", iso, "/links/to-dir"], "/links/to-dir: Is a directory"),
            (["cat", iso, "/"], "/: Is a directory"),
            (["cat", iso, "/links/dangling"], "/links/dangling: No such file or directory"),
            (["cat", iso, "/links/loop1"], "/links/loop1: Too many levels of symbolic links"),
            (["cat", iso, "/links/self"], "/links/self: Too many levels of symbolic links"),
            (["cat", iso, "/chain/c00"], "/chain/c00: Too many levels of symbolic links"),
            (["cat", iso, "/links/slash"], "/links/slash: Is a directory"),
            (["stat", "-L", iso, "/links/loop2"], "/links/loop2: Too many levels of symbolic links"),
            (["ls", iso, "/links/self/x"], "/links/self/x: Too many levels of symbolic links"),
            (["readlink", iso, "/files"], "/files: not a symbolic link"),
            (["readlink", iso, "/missing"], "/missing: No such file or directory"),
            (["cat", os.path.join(self.work, "absent.iso"), "/x"],
             os.path.join(self.work, "absent.iso") + ": No such file or directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args[:1] + args[2:]):
                result = isofs(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), "isofs: " + message + "\n")

    def test_good_paths_still_print_beside_bad_ones(self):
        iso = self.images["xorriso"]
        result = isofs("cat", iso, "/files/one", "/missing", "/hard/second")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, content("files/one", 1) + content("hard/first", 40))
        self.assertEqual(result.stderr, b"isofs: /missing: No such file or directory\n")
        result = isofs("stat", "--json", iso, "/files/one", "/files/one/x", "/hard")
        self.assertEqual(result.returncode, 1)
        self.assertEqual([e["path"] for e in json_lines(result.stdout)], ["/files/one", "/hard"])
        self.assertEqual(result.stderr, b"isofs: /files/one/x: Not a directory\n")

    def test_names_escaped_on_a_terminal(self):
        try:
            result, shown = on_terminal([ISOFS, "ls", self.images["xorriso"], "/names/odd"], "stdout")
        except OSError as e:
            self.skipTest("no pseudo-terminal: %s" % e)
        self.assertEqual(result.returncode, 0, result.stderr)
        names = sorted(shown.decode().splitlines())
        self.assertEqual(names, sorted(['back\\\\slash "quoted"', "bad\\xff\\xfe name", "ctl\\x01x",
                                        "new\\x0aline", "tab\\x09here", "unit\\x1fseparator"]))

    def test_find_below_a_path(self):
        iso = self.images["genisoimage-R"]
        # Paths below the start are written as the start was given.
        out = check_ok(self, isofs("find", iso, "/links/../names/odd"))
        below = [e["path"] for e in self.found["genisoimage-R"] if e["path"].startswith("/names/odd/")]
        want = ["/links/../names/odd"] + [p.replace("/names/", "/links/../names/", 1) for p in below]
        self.assertEqual(out, os.fsencode("".join(p + "\n" for p in want)))
        # A link is printed as itself, not followed.
        out = check_ok(self, isofs("find", iso, "/links/to-dir"))
        self.assertEqual(out, b"/links/to-dir\n")


class ContinuationAreas(MasteredCase):
    """A Rock Ridge name too long for its directory record goes to a
    continuation area, which is not read: the entry keeps the name its ISO
    9660 identifier gives, and reads as ever."""

    prefix = "isofs-ce-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.src = os.path.join(cls.work, "tree")
        os.makedirs(os.path.join(cls.src, "long"))
        cls.names = {"n" * 200: b"long name\n", "short": b"short name\n"}
        for name, data in cls.names.items():
            with open(os.path.join(cls.src, "long", name), "wb") as f:
                f.write(data)
        cls.images = {}
        for name in ("genisoimage-R", "xorriso"):
            iso = os.path.join(cls.work, name + ".iso")
            master(MASTERS[name]["command"](cls.src, iso))
            cls.images[name] = iso

    def test_long_name_falls_back_to_the_identifier(self):
        for name, iso in self.images.items():
            with self.subTest(master=name):
                identifiers = run("isoinfo", "-f", "-i", iso).stdout.decode().split()
                long_id = [p for p in identifiers if p.startswith("/LONG/") and p != "/LONG/SHORT.;1"]
                self.assertEqual(len(long_id), 1, identifiers)
                shown = long_id[0].split(";")[0].replace("/LONG/", "/long/")
                out = check_ok(self, isofs("find", iso, "/long")).decode().splitlines()
                self.assertEqual(sorted(out), sorted(["/long", "/long/short", shown]))
                self.assertEqual(check_ok(self, isofs("cat", iso, shown)), self.names["n" * 200])
                self.assertEqual(isofs("cat", iso, "/long/" + "n" * 200).returncode, 1)


# ---- plain ISO 9660 ----------------------------------------------------------

PLAIN_TREE = {
    "readme": b"no extension\n",
    "notes.txt": b"notes\n",
    "two.dots.here": b"dots\n",
    "long-file-name.text": b"long\n",
    "dir/inner.c": b"int x;\n",
    "dir/sub/deeper.h": b"#pragma once\n",
}
# (tool, name of README as shown): genisoimage writes "README.;1"; -d drops
# the trailing dot, -N the version; the cut at ';' keeps a trailing dot.
PLAIN_MASTERS = {
    "genisoimage": (["genisoimage", "-quiet"], "README."),
    "genisoimage-d": (["genisoimage", "-quiet", "-d"], "README"),
    "genisoimage-N": (["genisoimage", "-quiet", "-N"], "README."),
    # Joliet names sit in a supplementary descriptor, which is not read.
    "genisoimage-J": (["genisoimage", "-quiet", "-J"], "README."),
    "xorriso": (["xorriso", "-as", "mkisofs", "-quiet", "--norock"], "README."),
}


class PlainImages(MasteredCase):
    prefix = "isofs-plain-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.src = os.path.join(cls.work, "tree")
        for n, (rel, data) in enumerate(sorted(PLAIN_TREE.items())):
            path = os.path.join(cls.src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o600)
            os.utime(path, (T0 + n * 60, T0 + n * 60))
        cls.images = {}
        for name, (command, _) in PLAIN_MASTERS.items():
            iso = os.path.join(cls.work, name + ".iso")
            master(command + ["-o", iso, cls.src])
            cls.images[name] = iso

    def identifiers(self, iso):
        """Every path as the disc records it, from isoinfo."""
        out = run("isoinfo", "-f", "-i", iso)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.decode().split()

    def test_names_are_identifiers_cut_at_the_version(self):
        for name, iso in self.images.items():
            with self.subTest(master=name):
                entries = json_lines(check_ok(self, isofs("find", "--json", iso)))
                paths = sorted(e["path"] for e in entries)
                want = sorted(["/"] + [p.split(";")[0] for p in self.identifiers(iso)])
                self.assertEqual(paths, want)
                self.assertIn("/" + PLAIN_MASTERS[name][1], paths)
                self.assertIn("/DIR/SUB/DEEPER.H", paths)

    def test_default_modes_and_file_contents(self):
        by_content = {data: rel for rel, data in PLAIN_TREE.items()}
        for name, iso in self.images.items():
            with self.subTest(master=name):
                entries = json_lines(check_ok(self, isofs("find", "--json", iso)))
                files = [e for e in entries if e["type"] == "file"]
                self.assertEqual(len(files), len(PLAIN_TREE))
                for e in entries:
                    want_mode = 0o40555 if e["type"] == "dir" else 0o100444
                    self.assertEqual((e["mode"], e["nlink"], e["uid"], e["gid"]),
                                     (want_mode, 0, 0, 0), e)
                    self.assertNotIn("target", e)
                for e in files:
                    data = check_ok(self, isofs("cat", iso, e["path"]))
                    self.assertIn(data, by_content, e["path"])
                    rel = by_content[data]
                    self.assertEqual(e["size"], len(data))
                    self.assertEqual(e["mtime"], os.stat(os.path.join(self.src, rel)).st_mtime_ns // 10**9)
                # No Rock Ridge name: the tree's own names are not there.
                result = isofs("cat", iso, "/readme")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"isofs: /readme: No such file or directory\n")

    def test_lookup_takes_the_cut_name(self):
        iso = self.images["genisoimage"]
        self.assertEqual(check_ok(self, isofs("cat", iso, "/README.")), PLAIN_TREE["readme"])
        self.assertEqual(check_ok(self, isofs("cat", iso, "/DIR/INNER.C")), PLAIN_TREE["dir/inner.c"])
        for missing in ("/README.;1", "/README", "/dir/INNER.C", "/DIR/inner.c"):
            with self.subTest(path=missing):
                self.assertEqual(isofs("cat", iso, missing).returncode, 1)
        out = check_ok(self, isofs("ls", "-l", iso, "/DIR")).decode().splitlines()
        self.assertEqual([line.split()[0] for line in out], ["-r--r--r--", "dr-xr-xr-x"])


# ---- volume information ------------------------------------------------------


def descriptor(data):
    """The fields of the primary volume descriptor that `info` reports."""
    assert data[1:6] == b"CD001"
    return {
        "volume_name": data[40:72].decode("ascii"),
        "block_size": struct.unpack_from("<H", data, 128)[0],
        "total_blocks": struct.unpack_from("<I", data, 80)[0],
    }


def descriptor_of_image(path):
    with open(path, "rb") as f:
        f.seek(16 * SECTOR)
        return descriptor(f.read(SECTOR))


def info_json(device, pvd):
    return dict(device=device, volume_name=pvd["volume_name"], fs_name="ISO9660",
                block_size=pvd["block_size"], io_size=65536,
                total_blocks=pvd["total_blocks"], free_blocks=0, flags=5,
                flag_names=["read-only", "persistent"], problems=[])


def volume_status(info):
    """The keys of `info --json` that the module's volume status gives, in
    order; the descriptor set's keys follow them (tests/commands checks those)."""
    keys = list(info_json("", {"volume_name": "", "block_size": 0, "total_blocks": 0}))
    assert list(info)[:len(keys)] == keys, list(info)
    return {key: info[key] for key in keys}


class Info(MasteredCase):
    prefix = "isofs-info-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        src = os.path.join(cls.work, "tree")
        os.makedirs(os.path.join(src, "dir"))
        with open(os.path.join(src, "dir", "file"), "wb") as f:
            f.write(b"x" * 100000)
        cls.images = {}
        for name, command in {
            "genisoimage": ["genisoimage", "-quiet", "-R", "-V", "GENISO_LABEL"],
            "xorriso": ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "Xorriso label"],
            "unlabelled": ["genisoimage", "-quiet"],
        }.items():
            iso = os.path.join(cls.work, name + ".iso")
            master(command + ["-o", iso, src])
            cls.images[name] = iso

    def test_images(self):
        for name, iso in self.images.items():
            with self.subTest(image=name):
                pvd = descriptor_of_image(iso)
                self.assertEqual(pvd["total_blocks"] * SECTOR, os.path.getsize(iso))
                [got] = json_lines(check_ok(self, isofs("info", "--json", iso)))
                self.assertEqual(volume_status(got), info_json(iso, pvd))
                text = check_ok(self, isofs("info", iso)).decode()
                self.assertIn('Volume name:           "%s"\n' % pvd["volume_name"].rstrip(" "), text)
                self.assertIn("Total blocks:          %d\n" % pvd["total_blocks"], text)
                self.assertIn("Flags:                 0x5 (read-only, persistent)\n", text)
        self.assertEqual(descriptor_of_image(self.images["genisoimage"])["volume_name"].rstrip(),
                         "GENISO_LABEL")

    def test_image_that_ends_inside_a_file(self):
        src = os.path.join(self.work, "one-file")
        os.mkdir(src)
        data = bytes(range(256)) * 12000 + b"tail"
        with open(os.path.join(src, "big"), "wb") as f:
            f.write(data)
        iso = os.path.join(self.work, "one-file.iso")
        master(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", iso, src])
        cut = os.path.join(self.work, "cut.iso")
        with open(iso, "rb") as f, open(cut, "wb") as out:
            out.write(f.read(os.path.getsize(iso) - len(data) // 2 - 1000))
        result = isofs("cat", cut, "/big")
        self.assertEqual(result.returncode, 1)
        got = result.stdout
        # What the device holds of the file, in whole blocks, and no more.
        self.assertTrue(0 < len(got) < len(data) and len(got) % SECTOR == 0, len(got))
        self.assertEqual(got, data[:len(got)])
        end = os.path.getsize(cut) // SECTOR
        self.assertEqual(result.stderr.decode(), "isofs: /big: Input/output error (the image ends at "
                         "block %d; the file lies at block %d)\n" % (end, end))

    def test_long_device_path_is_cut(self):
        # The volume status has room for 127 bytes of the path and a NUL.
        longer = os.path.join(self.work, "d" * 100, "i" * 60 + ".iso")
        os.makedirs(os.path.dirname(longer), exist_ok=True)
        os.symlink(self.images["xorriso"], longer)
        [got] = json_lines(check_ok(self, isofs("info", "--json", longer)))
        self.assertEqual(volume_status(got), info_json(longer[:127], descriptor_of_image(self.images["xorriso"])))

    def test_module_from_the_option(self):
        iso = self.images["xorriso"]
        env = dict(os.environ)
        env.pop("ISOFS_MODULE", None)
        result = run(ISOFS, "info", "--module", MODULE, iso, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = os.path.join(self.work, "text.so")
        with open(text, "w") as f:
            f.write("no shared object\n" * 100)
        cases = [
            (os.path.join(self.work, "none.so"), "cannot open shared object file: No such file or directory"),
            (text, None),   # the loader's words for it
            ("libc.so.6", "not a file-system module (no api_version or fs_entry)"),
        ]
        for module, why in cases:
            with self.subTest(module=module):
                result = run(ISOFS, "info", "--module", module, iso, env=env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                line = result.stderr.decode()
                self.assertEqual(len(line.splitlines()), 1, line)
                self.assertTrue(line.startswith("isofs: %s: " % module), line)
                self.assertEqual(line.count(module), 1, line)
                if why:
                    self.assertEqual(line, "isofs: %s: %s\n" % (module, why))

    @unittest.skipUnless(ROOT, "losetup needs root")
    def test_loop_device(self):
        iso = self.images["genisoimage"]
        # The device's own sector size does not matter to the volume.
        for sector_size in ("512", "2048", "4096"):
            with self.subTest(sector_size=sector_size):
                attach = run("losetup", "--find", "--show", "--read-only", "--sector-size",
                             sector_size, iso)
                if attach.returncode != 0:
                    self.skipTest("no loop device: " + attach.stderr.decode(errors="replace").strip())
                device = attach.stdout.decode().strip()
                try:
                    [got] = json_lines(check_ok(self, isofs("info", "--json", device)))
                    self.assertEqual(volume_status(got), info_json(device, descriptor_of_image(iso)))
                    self.assertEqual(check_ok(self, isofs("cat", device, "/dir/file")), b"x" * 100000)
                finally:
                    run("losetup", "--detach", device)

    def test_not_a_volume(self):
        short = os.path.join(self.work, "short.iso")
        with open(self.images["genisoimage"], "rb") as f, open(short, "wb") as out:
            out.write(f.read(16 * SECTOR + 100))   # cut inside the descriptor
        text = os.path.join(self.work, "text.iso")
        with open(text, "wb") as f:
            f.write(b"not a disc image\n" * 4000)
        empty = os.path.join(self.work, "empty.iso")
        open(empty, "wb").close()
        missing = os.path.join(self.work, "missing.iso")
        sheets = {
            "two-files.cue": 'FILE "a.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
                             'FILE "b.bin" BINARY\n  TRACK 02 MODE1/2352\n    INDEX 01 00:00:00\n',
            "audio.cue": 'FILE "a.bin" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n',
            "no-bin.cue": 'FILE "gone.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n',
            "junk.cue": "not a cue sheet\n",
            "fifo-bin.cue": 'FILE "fifo" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n',
        }
        # FIFOs, which an open would wait on for a writer.
        fifo = os.path.join(self.work, "fifo")
        os.mkfifo(fifo)
        fifo_cue = os.path.join(self.work, "fifo.cue")
        os.mkfifo(fifo_cue)
        with open(os.path.join(self.work, "a.bin"), "wb") as f:
            f.write(bytes(RAW_SECTOR * 20))
        for sheet, lines in sheets.items():
            with open(os.path.join(self.work, sheet), "w") as f:
                f.write(lines)
        for sheet in sheets:
            with self.subTest(sheet=sheet):
                path = os.path.join(self.work, sheet)
                result = isofs("info", path)
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("isofs: %s: " % path), lines)
        cases = [
            (self.work, "is a directory"),
            (short, "not an ISO 9660 volume"),
            (text, "not an ISO 9660 volume"),
            (empty, "not an ISO 9660 volume"),
            (missing, "No such file or directory"),
            (fifo, "a pipe cannot be read at random: save it to a file first"),
            (fifo_cue, "a pipe cannot be read at random: save it to a file first"),
        ]
        for path, why in cases:
            for command in (["info"], ["info", "--json"], ["ls"]):
                with self.subTest(path=os.path.basename(path), command=command):
                    result = isofs(*command, path)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(result.stderr.decode(), "isofs: %s: %s\n" % (path, why))

    def test_volumes_that_are_no_readable_disc(self):
        # The module mounts whatever carries the identifier at sector 16; the
        # commands say what keeps such a volume from reading as a disc.
        crafted = craft_iso.Image()
        crafted.root.file("a.txt", b"text")
        sound = crafted.bytes()
        blocks = len(sound) // SECTOR
        no_root = "the root directory record does not decode"
        cases = [
            # name, descriptor bytes to set, lines info gives, whether the root decodes
            ("root-length-0", {156: b"\0"}, [no_root], False),
            # A root record without an identifier keeps its extent.
            ("root-identifier-length-0", {156 + 32: b"\0"}, [], True),
            ("block-size-512", {128: craft_iso.both16(512)}, ["logical block size 512, not 2048"], True),
            ("block-size-12336", {128: craft_iso.both16(12336)},
             ["logical block size 12,336, not 2048"], True),
            ("claims-1000x", {80: craft_iso.both32(blocks * 1000)},
             ["the volume claims {:,} blocks; the image holds {}".format(blocks * 1000, blocks)], True),
        ]
        for name, patch, lines, root_decodes in cases:
            with self.subTest(volume=name):
                image = bytearray(sound)
                for offset, data in patch.items():
                    image[16 * SECTOR + offset:16 * SECTOR + offset + len(data)] = data
                iso = os.path.join(self.work, name + ".iso")
                with open(iso, "wb") as f:
                    f.write(image)
                result = isofs("info", iso)
                self.assertEqual(result.returncode, 0 if root_decodes else 1)
                self.assertIn("Volume name:", result.stdout.decode())
                self.assertEqual(result.stderr.decode().splitlines(),
                                 ["isofs: %s: %s" % (iso, line) for line in lines])
                [got] = json_lines(isofs("info", "--json", iso).stdout)
                self.assertEqual(got["problems"], lines)
                listing = isofs("ls", "-R", iso)
                if root_decodes:
                    # Another block size or a short image still lists.
                    self.assertEqual(listing.returncode, 0, listing.stderr)
                    self.assertIn(b"a.txt", listing.stdout)
                    continue
                for command in (["ls", "-R"], ["find"], ["stat", "/"], ["cat", "/a.txt"],
                                ["extract", "-C", self.work, "/a.txt"]):
                    result = isofs(command[0], iso, *command[1:])
                    self.assertEqual(result.returncode, 1, command)
                    self.assertEqual(result.stderr.decode(), "isofs: %s: %s\n" % (iso, no_root))
                if ROOT and os.path.exists("/dev/fuse"):
                    mnt = tempfile.mkdtemp(dir=self.work)
                    result = isofs("mount", iso, mnt)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.decode(), "isofs: %s: %s\n" % (iso, no_root))
                    self.assertFalse(os.path.ismount(mnt))

    def test_module_exports_only_its_two_symbols(self):
        result = run("nm", "-D", "--defined-only", MODULE)
        self.assertEqual(result.returncode, 0, result.stderr)
        names = sorted(line.split()[-1] for line in result.stdout.decode().splitlines() if line.strip())
        self.assertEqual(names, ["api_version", "fs_entry"])


# ---- a Video CD --------------------------------------------------------------


def extents(iso):
    """The first block of each directory and file, by path, as isoinfo
    reports them."""
    out = run("isoinfo", "-R", "-l", "-i", iso).stdout.decode()
    found = {}
    current = None
    for line in out.splitlines():
        if line.startswith("Directory listing of "):
            current = line[len("Directory listing of "):].rstrip("/") or ""
            continue
        m = re.search(r"\[\s*(\d+) \d+\]\s+(.*)$", line)
        if not m or current is None:
            continue
        name = m.group(2).rstrip()
        if name == ".":
            found[current or "/"] = int(m.group(1))
        elif name != "..":
            found.setdefault(current + "/" + name, int(m.group(1)))
    return found


class CutImages(MasteredCase):
    """A disc cut short (a rip that stopped early): what lies past the end is
    an I/O error that names the path and what is missing, never an empty
    directory or a short file with success."""
    prefix = "isofs-cut-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.src = src = os.path.join(cls.work, "tree")
        os.makedirs(os.path.join(src, "sub", "deeper"))
        os.makedirs(os.path.join(src, "docs"))
        with open(os.path.join(src, "hello.txt"), "wb") as f:
            f.write(b"hello\n")
        cls.big = bytes(range(256)) * 40 + b"end"   # five blocks and a bit
        with open(os.path.join(src, "docs", "big.bin"), "wb") as f:
            f.write(cls.big)
        for i in range(150):   # a directory of several blocks
            with open(os.path.join(src, "sub", "deeper", "file-%03d.txt" % i), "wb") as f:
                f.write(b"%d\n" % i)
        cls.iso = os.path.join(cls.work, "whole.iso")
        master(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", cls.iso, src])
        cls.at = extents(cls.iso)

    def test_commands_over_images_cut_at_several_points(self):
        at = self.at
        big = at["/docs/big.bin"]
        with open(self.iso, "rb") as f:
            whole = f.read()
        cases = [
            # name, bytes kept, {command that fails: [the path its message names]}
            ("inside the root", at["/"] * SECTOR + 100, {
                "ls": ["/"], "find": ["/"], "stat": ["/hello.txt"], "cat": ["/hello.txt"], "extract": ["/"]}),
            ("inside a deeper directory", at["/sub/deeper"] * SECTOR + SECTOR // 2, {
                "ls": ["/sub/deeper"], "find": ["/sub/deeper"], "stat": ["/sub/deeper/file-100.txt"],
                "cat": ["/sub/deeper/file-100.txt"], "extract": ["/sub/deeper"]}),
            ("inside a file", (big + 2) * SECTOR, {"cat": ["/docs/big.bin"], "extract": ["/docs/big.bin"],
                                                    "extract -O": ["/docs/big.bin"]}),
            ("inside a file's last block", big * SECTOR + len(self.big) - 2, {
                "cat": ["/docs/big.bin"], "extract": ["/docs/big.bin"], "extract -O": ["/docs/big.bin"]}),
        ]
        for name, keep, failing in cases:
            with self.subTest(cut=name):
                cut = os.path.join(self.work, "cut.iso")
                with open(cut, "wb") as f:
                    f.write(whole[:keep])
                end = keep // SECTOR
                out = os.path.join(self.work, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                commands = {
                    "ls": ["ls", "-R", cut], "find": ["find", cut],
                    "stat": ["stat", cut] + failing.get("stat", ["/hello.txt"]),
                    "cat": ["cat", cut] + failing.get("cat", ["/hello.txt"]),
                    "extract": ["extract", "-C", out, cut],
                }
                if "extract -O" in failing:
                    commands["extract -O"] = ["extract", "-O", cut, "/docs/big.bin"]
                for command, args in commands.items():
                    result = isofs(*args)
                    err = result.stderr.decode()
                    if command not in failing:
                        self.assertEqual(result.returncode, 0, (command, err))
                        continue
                    self.assertEqual(result.returncode, 1, (command, err))
                    [path] = failing[command]
                    kind = "file" if command in ("cat", "extract", "extract -O") and path.endswith(".bin") \
                        else "directory"
                    self.assertRegex(err, r"(?m)^isofs: %s: Input/output error \(the image ends at block %d; "
                                     r"the %s lies at block \d+\)$" % (re.escape(path), end, kind), command)
                # What was not read whole is not there under its name.
                for top, _, files in os.walk(out):
                    for name in files:
                        rel = os.path.relpath(os.path.join(top, name), out)
                        with open(os.path.join(out, rel), "rb") as f, open(os.path.join(self.src, rel), "rb") as g:
                            self.assertEqual(f.read(), g.read(), rel)
                if "cat" in failing and failing["cat"] == ["/docs/big.bin"]:
                    got = isofs("cat", cut, "/docs/big.bin").stdout
                    self.assertEqual(got, self.big[:len(got)], "what was read is the file's")


class Disc:
    """An image read as ISO 9660 by this test alone: 2048-byte sectors, or
    raw 2352-byte ones whose user data starts at byte 16 (Mode 1) or 24
    (Mode 2)."""

    def __init__(self, path, raw=False):
        with open(path, "rb") as f:
            self.data = f.read()
        self.is_raw = raw

    def raw(self, lba, count=1):
        return self.data[lba * RAW_SECTOR:(lba + count) * RAW_SECTOR]

    def user(self, lba):
        if not self.is_raw:
            return self.data[lba * SECTOR:(lba + 1) * SECTOR]
        sector = self.raw(lba)
        start = 16 if sector[15] == 1 else 24
        return sector[start:start + SECTOR]

    def records(self, extent, length):
        """The directory records of an extent, in the order they stand."""
        for block in range((length + SECTOR - 1) // SECTOR):
            data = self.user(extent + block)
            at = 0
            while at < SECTOR and data[at]:
                yield data[at:at + data[at]]
                at += data[at]

    @staticmethod
    def extent_of(record):
        return struct.unpack_from("<I", record, 2)[0], struct.unpack_from("<I", record, 10)[0]

    @staticmethod
    def rock_ridge_name(record):
        """The NM entries' name, or None (SUSP entries from 33 + F + pad)."""
        at = 33 + record[32] + (1 - record[32] % 2)
        name = None
        while at + 4 <= len(record) and record[at + 2] >= 4:
            if record[at:at + 2] == b"NM":
                name = (name or b"") + record[at + 5:at + record[at + 2]]
            at += record[at + 2]
        return name

    def lookup(self, path):
        """(extent, recorded length, record) of `path`, by ISO 9660 names."""
        record = self.user(16)[156:156 + 34]
        for part in path.strip("/").split("/"):
            found = [r for r in self.records(*self.extent_of(record))
                     if r[33:33 + r[32]].split(b";")[0].decode("ascii", "replace") == part]
            assert len(found) == 1, path
            record = found[0]
        return self.extent_of(record) + (record,)


class VideoCd(MasteredCase):
    prefix = "isofs-vcd-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        clip = os.path.join(cls.work, "clip.mpg")
        master(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                "testsrc=duration=1:size=352x240:rate=30", "-f", "lavfi", "-i", "sine=duration=1",
                "-target", "ntsc-vcd", clip])
        cls.cue = os.path.join(cls.work, "video.cue")
        cls.bin = os.path.join(cls.work, "video.bin")
        master(["vcdimager", "--quiet", "-t", "vcd2", "--cue-file=" + cls.cue,
                "--bin-file=" + cls.bin, clip])
        cls.disc = Disc(cls.bin, raw=True)

    def test_info_on_cue_and_bin(self):
        pvd = descriptor(self.disc.user(16))
        self.assertEqual(pvd["volume_name"].rstrip(), "VIDEOCD")
        for image in (self.cue, self.bin):
            with self.subTest(image=os.path.basename(image)):
                [got] = json_lines(check_ok(self, isofs("info", "--json", image)))
                self.assertEqual(volume_status(got), info_json(image, pvd))

    def test_cue_sheets_as_rippers_write_them(self):
        with open(self.cue) as f:
            sheet = f.read()
        name = os.path.basename(self.bin)
        spaced = os.path.join(self.work, "video disc.bin")
        if not os.path.exists(spaced):
            os.link(self.bin, spaced)
        os.makedirs(os.path.join(self.work, "sheets"), exist_ok=True)
        forms = {
            "crlf.cue": sheet.replace("\n", "\r\n"),
            "spaces.cue": sheet.replace('"%s"' % name, '"video disc.bin"'),
            "unquoted.cue": sheet.replace('"%s"' % name, name),
            "comments.cue": "REM made by vcdimager\nCATALOG 0000000000000\n" + sheet,
            "absolute.cue": sheet.replace('"%s"' % name, '"%s"' % self.bin),
            "sheets/relative.cue": sheet.replace('"%s"' % name, '"../%s"' % name),
        }
        pvd = descriptor(self.disc.user(16))
        extent, length, _ = self.disc.lookup("/VCD/INFO.VCD")
        for form, text in forms.items():
            with self.subTest(sheet=form):
                path = os.path.join(self.work, form)
                with open(path, "w", newline="") as f:
                    f.write(text)
                [got] = json_lines(check_ok(self, isofs("info", "--json", path)))
                self.assertEqual(volume_status(got), info_json(path, pvd))
                self.assertEqual(check_ok(self, isofs("cat", path, "/VCD/INFO.VCD")),
                                 self.disc.user(extent)[:length])

    def test_cue_sheet_naming_its_file_in_another_case(self):
        # Written on another system: the sheet says VIDEO.BIN, the file is
        # video.bin. One file of that name in another case is opened; two
        # are an ambiguity the error names.
        with open(self.cue) as f:
            sheet = re.sub(r'FILE "[^"]*"', 'FILE "VIDEO.BIN"', f.read())
        pvd = descriptor(self.disc.user(16))
        extent, length, _ = self.disc.lookup("/VCD/INFO.VCD")
        one = os.path.join(self.work, "one-case")
        os.makedirs(one, exist_ok=True)
        if not os.path.exists(os.path.join(one, "video.bin")):
            os.link(self.bin, os.path.join(one, "video.bin"))
        cue = os.path.join(one, "disc.cue")
        with open(cue, "w") as f:
            f.write(sheet)
        [got] = json_lines(check_ok(self, isofs("info", "--json", cue)))
        self.assertEqual(volume_status(got), info_json(cue, pvd))
        self.assertIn("/VCD/INFO.VCD", check_ok(self, isofs("find", cue)).decode().splitlines())
        self.assertEqual(check_ok(self, isofs("cat", cue, "/VCD/INFO.VCD")),
                         self.disc.user(extent)[:length])
        debug = isofs("info", "--debug", cue)
        self.assertIn(b"opened as " + os.path.join(one, "video.bin").encode(), debug.stderr)

        two = os.path.join(self.work, "two-cases")
        os.makedirs(two, exist_ok=True)
        for variant in ("video.bin", "Video.bin"):
            if not os.path.exists(os.path.join(two, variant)):
                os.link(self.bin, os.path.join(two, variant))
        cue = os.path.join(two, "disc.cue")
        with open(cue, "w") as f:
            f.write(sheet)
        result = isofs("info", cue)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"VIDEO.BIN: No such file or directory (Video.bin and video.bin differ "
                      b"from it only in case)", result.stderr)

    def test_form2_file_reads_as_its_raw_sectors(self):
        extent, length, record = self.disc.lookup("/MPEGAV/AVSEQ01.DAT")
        # The CD-XA record marks the file Mode 2 Form 2.
        self.assertIn(b"XA", record[33 + record[32]:])
        sectors = (length + SECTOR - 1) // SECTOR
        want = self.disc.raw(extent, sectors)
        self.assertEqual(len(want), sectors * RAW_SECTOR)
        self.assertTrue(all(want[i * RAW_SECTOR + 18] & 0x20 for i in range(sectors)),
                        "not all sectors are Form 2")
        for image in (self.cue, self.bin):
            with self.subTest(image=os.path.basename(image)):
                [entry] = json_lines(check_ok(self, isofs("stat", "--json", image, "/MPEGAV/AVSEQ01.DAT")))
                self.assertEqual(entry["size"], sectors * RAW_SECTOR)
                self.assertEqual(entry["type"], "file")
                self.assertEqual(check_ok(self, isofs("cat", image, "/MPEGAV/AVSEQ01.DAT")), want)

    def test_debug_lines_only_when_asked(self):
        path = "/MPEGAV/AVSEQ01.DAT"
        quiet = isofs("stat", "--json", self.cue, path)
        loud = isofs("stat", "--debug", "--json", self.cue, path)
        self.assertEqual(loud.returncode, 0)
        self.assertEqual(loud.stdout, quiet.stdout)
        self.assertEqual(quiet.stderr, b"")
        lines = loud.stderr.decode().splitlines()
        for line in ("File Name is AVSEQ01.DAT;1", "Node is video block", "fs_rstat - ENTER",
                     "fs_rstat - EXIT, result is No error"):
            self.assertIn(line, lines)

    def test_form1_files_read_as_user_data(self):
        for path in ("/VCD/INFO.VCD", "/VCD/ENTRIES.VCD"):
            extent, length, _ = self.disc.lookup(path)
            want = b"".join(self.disc.user(extent + i) for i in range((length + SECTOR - 1) // SECTOR))
            for image in (self.cue, self.bin):
                with self.subTest(path=path, image=os.path.basename(image)):
                    self.assertEqual(check_ok(self, isofs("cat", image, path)), want[:length])

    def test_find_lists_the_disc(self):
        entries = json_lines(check_ok(self, isofs("find", "--json", self.cue)))
        paths = {e["path"] for e in entries}
        for path in ("/", "/MPEGAV", "/MPEGAV/AVSEQ01.DAT", "/VCD", "/VCD/INFO.VCD",
                     "/VCD/ENTRIES.VCD"):
            self.assertIn(path, paths)
        self.assertEqual(json_lines(check_ok(self, isofs("find", "--json", self.bin))), entries)


# ---- the command line --------------------------------------------------------

SUBCOMMANDS = ["info", "ls", "stat", "cat", "readlink", "find", "extract", "mount", "umount"]


class CueSheetText(MasteredCase):
    prefix = "isofs-cue-"

    def test_sheet_bytes_escaped_on_a_terminal(self):
        # Words of a cue sheet that would set the terminal's title, in the
        # second argument of the error line.
        title = b"\x1b]0;owned\x07"
        cases = [
            ("file", b'FILE "x' + title + b'.bin" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n'),
            ("track type", b'FILE "x.bin" BINARY\nTRACK 01 ' + title + b'\nINDEX 01 00:00:00\n'),
            ("file type", b'FILE "x.bin" ' + title + b'\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n'),
        ]
        for name, text in cases:
            with self.subTest(sheet=name):
                cue = os.path.join(self.work, "sheet.cue")
                with open(cue, "wb") as f:
                    f.write(text)
                result, shown = on_terminal([ISOFS, "info", cue], "stderr")
                self.assertEqual(result.returncode, 1, shown)
                self.assertNotIn(b"\x1b", shown)
                self.assertNotIn(b"\x07", shown)
                self.assertIn(b"\\x1b]0;owned\\x07", shown.lower())   # type words are upper-cased


class CommandLine(unittest.TestCase):
    def test_help_of_each_subcommand(self):
        for sub in SUBCOMMANDS:
            with self.subTest(subcommand=sub):
                out = check_ok(self, isofs(sub, "--help")).decode()
                self.assertIn("isofs " + sub, out)
                self.assertIn("--help", out)
        out = check_ok(self, isofs("--help")).decode()
        for sub in SUBCOMMANDS:
            self.assertIn("  " + sub + " ", out)

    def test_usage_errors(self):
        cases = [["ls"], ["cat", "image.iso"], ["info", "--no-such-option", "image.iso"],
                 ["no-such-subcommand"], []]
        for args in cases:
            with self.subTest(args=args):
                result = isofs(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.startswith(b"isofs: " if args else b"Usage: isofs"),
                                result.stderr)


def main():
    global ISOFS, MODULE
    _, argv = harness.start(tools=("genisoimage", "xorriso", "isoinfo", "ffmpeg", "vcdimager", "nm"))
    ISOFS, MODULE = harness.ISOFS, harness.MODULE
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
