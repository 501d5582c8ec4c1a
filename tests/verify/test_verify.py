"""isofs verify over discs real mastering tools make at test time from a tree
built here, intact and then damaged, with the peers that check each kind of
record reading the same discs: xorriso -check_md5 for xorriso's MD5s,
checkisomd5 for an implanted MD5, md5sum -c on the extracted tree for a
checksum list.

Run as: test_verify.py --isofs PATH --module PATH [unittest arguments]
"""

import argparse
import hashlib
import json
import os
import pty
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cd_sectors  # noqa: E402

ISOFS = None
MODULE = None
FAULTY_DISC = None
CRAFT_UDF = None
WORK = None
TREE = None
SCALE = int(os.environ.get("ISOFS_TIMEOUT_SCALE", "1"))
BLOCK = 2048

# (path, size): sizes over several blocks, so that a run of bad blocks can
# lie inside one file; contents seeded, so that each file's bytes are found
# in the image by a search.
FILES = [("a/one.bin", 300000), ("a/two.bin", 70000), ("b/c/three.bin", 150000), ("four.txt", 5000),
         ("pool/main/x/x.deb", 200000), ("empty", 0)]


def run(*args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60 * SCALE, **kwargs)


def verify(*args):
    return run(ISOFS, "--module", MODULE, "verify", *args)


def findings(result):
    return [json.loads(line) for line in result.stdout.decode().splitlines()]


def build_tree(top):
    rng = random.Random(27)
    for rel, size in FILES:
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))


def content(rel):
    with open(os.path.join(TREE, rel), "rb") as f:
        return f.read()


def block_of(image, rel):
    """The first block of a file's data, found by its bytes."""
    with open(image, "rb") as f:
        data = f.read()
    at = data.find(content(rel)[:4096])
    assert at >= 0 and at % BLOCK == 0, rel
    return at // BLOCK


def changed_copy(image, rel, name, offset=1000):
    out = os.path.join(WORK, name)
    with open(image, "rb") as f:
        data = bytearray(f.read())
    data[block_of(image, rel) * BLOCK + offset] ^= 0x01
    with open(out, "wb") as f:
        f.write(data)
    return out


def xorriso_md5_image():
    image = os.path.join(WORK, "md5.iso")
    if not os.path.exists(image):
        run("xorriso", "-md5", "on", "-outdev", image, "-map", TREE, "/", "-joliet", "on").check_returncode()
    return image


def xorriso_check(image):
    """xorriso's own verdict on the session and on each file: (session ok, files ok)."""
    session = run("xorriso", "-md5", "on", "-indev", image, "-check_md5", "FAILURE", "--")
    files = run("xorriso", "-md5", "on", "-indev", image, "-check_md5_r", "FAILURE", "/", "--")
    return session.returncode == 0, files.returncode == 0, files.stdout.decode() + files.stderr.decode()


class XorrisoMd5(unittest.TestCase):
    def test_unchanged_disc_matches_as_xorriso_says(self):
        image = xorriso_md5_image()
        self.assertEqual(xorriso_check(image)[:2], (True, True))
        result = verify(image)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        last = result.stdout.decode().splitlines()[-1]
        self.assertEqual(last, "all %d files and 7 directories read; the file MD5s and the session MD5 match"
                         % len(FILES))

    def test_one_byte_changed_names_the_file_and_the_session(self):
        image = changed_copy(xorriso_md5_image(), "b/c/three.bin", "md5-changed.iso")
        session_ok, files_ok, report = xorriso_check(image)
        self.assertFalse(session_ok)
        self.assertFalse(files_ok)
        self.assertIn("/b/c/three.bin", report)
        result = verify("--json", image)
        self.assertEqual(result.returncode, 1)
        items = findings(result)
        failed = [f for f in items if f["kind"] == "checksum" and f["result"] != "match"]
        self.assertIn(("file-md5", "/b/c/three.bin"), [(f["record"], f.get("path")) for f in failed])
        self.assertIn("session-md5", [f["record"] for f in failed])
        self.assertEqual([f for f in failed if f.get("path") not in (None, "/b/c/three.bin")], [])
        bad = [f for f in failed if f.get("path") == "/b/c/three.bin"][0]
        self.assertEqual(bad["expected"], hashlib.md5(content("b/c/three.bin")).hexdigest())
        self.assertEqual(items[-1]["kind"], "summary")
        self.assertFalse(items[-1]["whole"])
        self.assertTrue(items[-1]["text"].startswith("NOT WHOLE"))

    def test_paths_given_check_their_files_only(self):
        image = changed_copy(xorriso_md5_image(), "b/c/three.bin", "md5-changed-paths.iso")
        result = verify(image, "/a")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr.decode(), "isofs: %s: xorriso's session MD5 covers the whole disc: "
                         "not checked for the paths given\n" % image)
        self.assertEqual(verify(image, "/b").returncode, 1)

    def test_session_md5_is_the_one_xorriso_reports(self):
        image = xorriso_md5_image()
        out = run("xorriso", "-md5", "on", "-indev", image, "-check_md5", "FAILURE", "--").stdout.decode()
        # "Session MD5 <hex> , LBA 32 , 184 blocks"
        line = [l for l in out.splitlines() if l.startswith("Session MD5")][0].split()
        digest, lba, blocks = line[2], int(line[5]), int(line[7])
        items = findings(verify("--json", image))
        array = [f for f in items if f.get("record") == "array-session-md5"][0]
        self.assertEqual((array["got"], array["blocks"]), (digest, [lba, lba + blocks - 1]))


    def test_files_xorriso_stored_compressed(self):
        # xorriso's MD5 of a zisofs file is of the bytes it stored; a list's
        # digest is of the file as it reads.
        top = os.path.join(WORK, "zisofs-tree")
        os.makedirs(top, exist_ok=True)
        text = b"a line that compresses well\n" * 20000
        with open(os.path.join(top, "text.txt"), "wb") as f:
            f.write(text)
        with open(os.path.join(top, "md5sum.txt"), "w") as f:
            f.write("%s  ./text.txt\n" % hashlib.md5(text).hexdigest())
        image = os.path.join(WORK, "zisofs.iso")
        run("xorriso", "-md5", "on", "-outdev", image, "-map", top, "/", "-zisofs", "level=6",
            "-set_filter_r", "--zisofs", "/text.txt", "--").check_returncode()
        self.assertEqual(xorriso_check(image)[:2], (True, True))
        self.assertLess(os.path.getsize(image), len(text))
        result = verify("--json", image)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        checks = {(f["record"], f.get("path")): f["result"] for f in findings(result) if f["kind"] == "checksum"}
        self.assertEqual(checks[("file-md5", "/text.txt")], "match")
        self.assertEqual(checks[("list", "/text.txt")], "match")


    def test_a_second_session(self):
        # Appended to the image: the newest session's MD5s, its tree naming
        # the first session's files too.
        image = os.path.join(WORK, "two-sessions.iso")
        shutil.copy(xorriso_md5_image(), image)
        added = os.path.join(WORK, "added")
        os.makedirs(added, exist_ok=True)
        with open(os.path.join(added, "new.bin"), "wb") as f:
            f.write(random.Random(2).randbytes(50000))
        run("xorriso", "-md5", "on", "-dev", image, "-map", added, "/added").check_returncode()
        out = run("xorriso", "-md5", "on", "-indev", image, "-check_md5", "FAILURE", "--").stdout.decode()
        line = [l for l in out.splitlines() if l.startswith("Session MD5")][0].split()
        result = verify("--json", image)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        items = findings(result)
        array = [f for f in items if f.get("record") == "array-session-md5"][0]
        self.assertEqual((array["got"], array["blocks"][0]), (line[2], int(line[5])))
        files = [f["path"] for f in items if f.get("record") == "file-md5" and "path" in f]
        self.assertEqual(sorted(files), sorted(["/" + rel for rel, _ in FILES] + ["/added/new.bin"]))


class ImplantedMd5(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = os.path.join(WORK, "implanted.iso")
        run("genisoimage", "-quiet", "-R", "-o", cls.image, TREE).check_returncode()
        run("implantisomd5", cls.image).check_returncode()

    def test_checked_as_checkisomd5_checks_it(self):
        self.assertEqual(run("checkisomd5", self.image).returncode, 0)
        summary = run("checkisomd5", "--md5sumonly", self.image).stdout.decode()
        implanted = summary.split()[1]
        result = verify("--json", self.image)
        self.assertEqual(result.returncode, 0, result.stderr)
        check = [f for f in findings(result) if f.get("record") == "isomd5sum"][0]
        self.assertEqual((check["expected"], check["got"], check["result"]), (implanted, implanted, "match"))

    def test_a_changed_byte_fails_both(self):
        for rel, offset in [("a/two.bin", 7), ("four.txt", 4999)]:
            with self.subTest(file=rel):
                image = changed_copy(self.image, rel, "implanted-changed.iso", offset)
                self.assertEqual(run("checkisomd5", image).returncode, 1)
                result = verify(image)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"implanted MD5 (isomd5sum", result.stdout)
                self.assertIn(b"MISMATCH", result.stdout)


def debian_like_image(changed=None):
    """A tree with md5sum.txt at its top, as Debian's discs carry it, mastered
    with Rock Ridge and Joliet; `changed` is changed in the image after."""
    top = os.path.join(WORK, "debian")
    if not os.path.exists(top):
        shutil.copytree(TREE, top)
        lines = []
        for rel, _ in sorted(FILES):
            lines.append("%s  ./%s\n" % (hashlib.md5(content(rel)).hexdigest(), rel))
        with open(os.path.join(top, "md5sum.txt"), "w") as f:
            f.writelines(lines)
    image = os.path.join(WORK, "debian.iso")
    if not os.path.exists(image):
        run("xorriso", "-as", "mkisofs", "-R", "-J", "-quiet", "-o", image, top).check_returncode()
    return changed_copy(image, changed, "debian-changed.iso") if changed else image


class ChecksumLists(unittest.TestCase):
    def md5sum_failures(self, image):
        out = os.path.join(WORK, "extracted")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        run(ISOFS, "--module", MODULE, "extract", image, "-C", out).check_returncode()
        result = run("md5sum", "-c", "--quiet", "md5sum.txt", cwd=out)
        return sorted(l.split(":")[0].lstrip(".") for l in result.stdout.decode().splitlines() if "FAILED" in l)

    def test_every_line_matches(self):
        image = debian_like_image()
        self.assertEqual(self.md5sum_failures(image), [])
        result = verify(image)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(b"/md5sum.txt: %d files of %d match\n" % (len(FILES), len(FILES)), result.stdout)
        self.assertTrue(result.stdout.endswith(b"; 1 checksum list matches\n"), result.stdout)

    def test_one_changed_file_is_named_as_md5sum_names_it(self):
        image = debian_like_image("pool/main/x/x.deb")
        self.assertEqual(self.md5sum_failures(image), ["/pool/main/x/x.deb"])
        result = verify("--json", image)
        self.assertEqual(result.returncode, 1)
        failed = [(f["path"], f["list"], f["line"]) for f in findings(result)
                  if f["kind"] == "checksum" and f["result"] != "match" and "line" in f]
        line = [rel for rel, _ in sorted(FILES)].index("pool/main/x/x.deb") + 1
        self.assertEqual(failed, [("/pool/main/x/x.deb", "/md5sum.txt", line)])

    def test_paths_given_check_their_lines_only(self):
        image = debian_like_image("pool/main/x/x.deb")
        result = verify(image, "/a")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(b"/md5sum.txt: 2 files of 2 match\n", result.stdout)
        self.assertEqual(verify(image, "/pool").returncode, 1)


    def test_a_line_naming_no_file_on_the_disc(self):
        top = os.path.join(WORK, "listed-missing")
        shutil.copytree(TREE, top)
        with open(os.path.join(top, "SHA256SUMS"), "w") as f:
            f.write("%s *four.txt\n%s  gone.bin\n" % (hashlib.sha256(content("four.txt")).hexdigest(), "0" * 64))
        image = os.path.join(WORK, "listed-missing.iso")
        run("xorriso", "-as", "mkisofs", "-R", "-quiet", "-o", image, top).check_returncode()
        result = verify("--json", image)
        self.assertEqual(result.returncode, 1)
        lines = [(f["path"], f["result"], f["checksum"]) for f in findings(result) if "line" in f]
        self.assertEqual(lines, [("/four.txt", "match", "SHA-256"), ("/gone.bin", "missing", "SHA-256")])
        self.assertTrue(findings(result)[-1]["text"].startswith("NOT WHOLE: 1 checksum not checked (/SHA256SUMS)"))


class Unreadable(unittest.TestCase):
    def test_cut_image_names_the_files_past_the_cut(self):
        image = debian_like_image()
        cut_at = block_of(image, "b/c/three.bin") + 10
        cut = os.path.join(WORK, "cut.iso")
        with open(image, "rb") as f, open(cut, "wb") as out:
            out.write(f.read(cut_at * BLOCK))
        result = verify("--json", cut)
        self.assertEqual(result.returncode, 1)
        items = findings(result)
        hit = [p["path"] for f in items if f["kind"] == "unreadable" for p in f["paths"]]
        starts = {rel: block_of(image, rel) for rel, size in FILES if size}
        past = sorted(("/" + rel for rel, at in starts.items() if at + 1 > cut_at - 10),
                      key=lambda p: starts[p[1:]])
        self.assertEqual([p for p in hit if p in past], past)
        three = [p for f in items if f["kind"] == "unreadable" for p in f["paths"] if p["path"] == "/b/c/three.bin"]
        self.assertEqual(three[0]["blocks"][0], cut_at)
        self.assertEqual(three[0]["of"], (150000 + BLOCK - 1) // BLOCK)
        self.assertIn("the image ends at block", [f for f in items if f["kind"] == "unreadable"][0]["reason"])

    def test_ddrescue_map_with_two_bad_runs(self):
        image = debian_like_image()
        one, deb = block_of(image, "a/one.bin"), block_of(image, "pool/main/x/x.deb")
        size = os.path.getsize(image)
        # Two holes: 3 blocks inside one.bin (bad sectors) and 2 blocks at the
        # start of x.deb (never tried), the rest finished.
        areas = [(0, (one + 5) * BLOCK, "+"), ((one + 5) * BLOCK, 3 * BLOCK, "-"),
                 ((one + 8) * BLOCK, (deb - one - 8) * BLOCK, "+"), (deb * BLOCK, 2 * BLOCK, "?"),
                 ((deb + 2) * BLOCK, size - (deb + 2) * BLOCK, "+")]
        mapfile = os.path.join(WORK, "rescue.map")
        with open(mapfile, "w") as f:
            f.write("# Mapfile. Created by GNU ddrescue version 1.27\n"
                    "# current_pos  current_status  current_pass\n0x%08X     +               1\n"
                    "#      pos        size  status\n" % 0)
            for pos, length, status in areas:
                f.write("0x%08X  0x%08X  %s\n" % (pos, length, status))
        written = os.path.join(WORK, "written.map")
        result = verify("--json", "--map", mapfile, "--write-map", written, image)
        self.assertEqual(result.returncode, 1)
        runs = [f for f in findings(result) if f["kind"] == "unreadable"]
        self.assertEqual([(r["blocks"], [p["path"] for p in r["paths"]], r["reason"]) for r in runs],
                         [([one + 5, one + 7], ["/a/one.bin"], "ddrescue map: bad sector"),
                          ([deb, deb + 1], ["/pool/main/x/x.deb"], "ddrescue map: non-tried")])
        self.assertEqual(runs[0]["paths"][0]["of"], (300000 + BLOCK - 1) // BLOCK)
        # The map written keeps the holes for ddrescue to retry.
        with open(written) as f:
            lines = [l.split() for l in f if not l.startswith("#")]
        holes = [(int(p, 16), int(s, 16), st) for p, s, st in lines[1:] if st != "+"]
        self.assertIn(((one + 5) * BLOCK, 3 * BLOCK, "-"), holes)
        self.assertIn((deb * BLOCK, 2 * BLOCK, "?"), holes)

    def test_a_joliet_directory_is_read_too(self):
        image = debian_like_image()
        with open(image, "rb") as f:
            data = f.read()
        # The supplementary descriptor of Joliet, and its root's extent.
        joliet = [n for n in range(16, 32) if data[n * BLOCK] == 2][0]
        root = int.from_bytes(data[joliet * BLOCK + 158:joliet * BLOCK + 162], "little")
        size = len(data)
        mapfile = os.path.join(WORK, "joliet.map")
        with open(mapfile, "w") as f:
            f.write("0x0 +\n0x0 0x%X +\n0x%X 0x800 -\n0x%X 0x%X +\n"
                    % (root * BLOCK, root * BLOCK, (root + 1) * BLOCK, size - (root + 1) * BLOCK))
        result = verify("--json", "--map", mapfile, image)
        self.assertEqual(result.returncode, 1)
        runs = [f for f in findings(result) if f["kind"] == "unreadable"]
        self.assertEqual([(r["blocks"], [(p["path"], p["tree"], p["type"]) for p in r["paths"]]) for r in runs],
                         [([root, root], [("/", "Joliet", "directory")])])

    def test_the_tree_the_module_does_not_show_is_read_too(self):
        # Joliet names shown (-o joliet on a disc without Rock Ridge): the
        # primary tree's directories are read as their records name them.
        image = os.path.join(WORK, "joliet-only.iso")
        run("genisoimage", "-quiet", "-J", "-o", image, TREE).check_returncode()
        with open(image, "rb") as f:
            data = f.read()
        root = int.from_bytes(data[16 * BLOCK + 158:16 * BLOCK + 162], "little")
        mapfile = os.path.join(WORK, "primary.map")
        with open(mapfile, "w") as f:
            f.write("0 +\n0 0x%X +\n0x%X 0x800 -\n0x%X 0x%X +\n"
                    % (root * BLOCK, root * BLOCK, (root + 1) * BLOCK, len(data) - (root + 1) * BLOCK))
        result = verify("--json", "-o", "joliet", "--map", mapfile, image)
        self.assertEqual(result.returncode, 1)
        runs = [f for f in findings(result) if f["kind"] == "unreadable"]
        self.assertEqual([(r["blocks"], [(p["path"], p["tree"]) for p in r["paths"]]) for r in runs],
                         [([root, root], [("/", "ISO 9660")])])
        self.assertEqual(verify("-o", "joliet", image).returncode, 0)

    def test_path_tables_and_boot_records_are_read(self):
        top = os.path.join(WORK, "boot-tree")
        os.makedirs(top, exist_ok=True)
        with open(os.path.join(top, "boot.img"), "wb") as f:
            f.write(random.Random(1).randbytes(4096))
        image = os.path.join(WORK, "boot.iso")
        run("genisoimage", "-quiet", "-R", "-b", "boot.img", "-c", "boot.cat", "-hide", "boot.cat",
            "-no-emul-boot", "-boot-load-size", "4", "-o", image, top).check_returncode()
        with open(image, "rb") as f:
            data = f.read()
        pvd = 16 * BLOCK
        l_table = int.from_bytes(data[pvd + 140:pvd + 144], "little")
        m_table = int.from_bytes(data[pvd + 148:pvd + 152], "big")
        boot_record = [n for n in range(16, 32) if data[n * BLOCK] == 0][0]
        catalog = int.from_bytes(data[boot_record * BLOCK + 71:boot_record * BLOCK + 75], "little")
        bad = sorted({l_table, m_table, catalog})
        mapfile = os.path.join(WORK, "boot.map")
        with open(mapfile, "w") as f:
            f.write("0 +\n")
            at = 0
            for block in bad:
                f.write("0x%X 0x%X +\n0x%X 0x800 -\n" % (at, block * BLOCK - at, block * BLOCK))
                at = (block + 1) * BLOCK
            f.write("0x%X 0x%X +\n" % (at, len(data) - at))
        result = verify("--json", "--map", mapfile, image)
        self.assertEqual(result.returncode, 1)
        named = {r["blocks"][0]: [(p["path"], p["type"]) for p in r["paths"]]
                 for r in findings(result) if r["kind"] == "unreadable"}
        self.assertEqual(named[l_table], [("path table (little-endian)", "path table")])
        self.assertEqual(named[m_table], [("path table (big-endian)", "path table")])
        self.assertEqual(named[catalog], [("boot catalog", "boot record")])   # hidden from the tree

    def test_map_that_is_no_map(self):
        mapfile = os.path.join(WORK, "not.map")
        with open(mapfile, "w") as f:
            f.write("0x0 +\nnonsense here\n")
        result = verify("--map", mapfile, debian_like_image())
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"line 2: not a position, a size and a status", result.stderr)


class FaultyDisc:
    """An image served by faulty_disc at a mount of its own, reads failing
    with EIO over the bad byte ranges; unmounted on leaving."""

    def __init__(self, image, bad):
        self.mnt = tempfile.mkdtemp(prefix="faulty-", dir=WORK)
        args = [FAULTY_DISC, image, self.mnt, "-f", "-s"]
        for start, length in bad:
            args += ["--bad", "%d:%d" % (start, length)]
        self.server = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.path = os.path.join(self.mnt, os.path.basename(image))
        deadline = time.monotonic() + 10 * SCALE
        while not os.path.exists(self.path):
            if self.server.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise unittest.SkipTest("faulty_disc did not mount: %s" % self.server.stderr.read().decode())
            time.sleep(0.05)

    def close(self):
        if os.path.ismount(self.mnt):
            run("fusermount3", "-u", self.mnt)
        try:
            self.server.wait(timeout=10 * SCALE)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/fuse"), "needs root and /dev/fuse")
class DeviceErrors(unittest.TestCase):
    def test_failed_reads_are_pinned_to_their_blocks_and_ddrescue_agrees(self):
        image = debian_like_image()
        one, deb = block_of(image, "a/one.bin"), block_of(image, "pool/main/x/x.deb")
        bad = [((one + 20) * BLOCK, 4 * BLOCK), ((deb + 3) * BLOCK + 100, 10)]   # the second inside one block
        want = [([one + 20, one + 23], ["/a/one.bin"]), ([deb + 3, deb + 3], ["/pool/main/x/x.deb"])]
        with FaultyDisc(image, bad) as disc:
            result = verify("--json", disc.path)
            self.assertEqual(result.returncode, 1, result.stderr)
            runs = [f for f in findings(result) if f["kind"] == "unreadable"]
            self.assertEqual([(r["blocks"], [p["path"] for p in r["paths"]]) for r in runs], want)
            self.assertEqual({r["reason"] for r in runs}, {"Input/output error"})
            lists = [f for f in findings(result) if f.get("record") == "list" and "line" in f]
            self.assertEqual(sorted((f["path"], f["result"]) for f in lists if f["result"] != "match"),
                             [("/a/one.bin", "unreadable"), ("/pool/main/x/x.deb", "unreadable")])
            # ddrescue rescues the same disc; its map, given to verify with
            # the rescued copy, names the same runs without reading them.
            copy, mapfile = os.path.join(WORK, "rescued.iso"), os.path.join(WORK, "rescued.map")
            for f in (copy, mapfile):
                if os.path.exists(f):
                    os.remove(f)
            rescue = run("ddrescue", "-q", "-b", "2048", disc.path, copy, mapfile)
            self.assertIn(rescue.returncode, (0, 1), rescue.stderr)
        result = verify("--json", "--map", mapfile, copy)
        self.assertEqual(result.returncode, 1)
        runs = [f for f in findings(result) if f["kind"] == "unreadable"]
        self.assertEqual([(r["blocks"], [p["path"] for p in r["paths"]]) for r in runs], want)
        self.assertEqual({r["reason"] for r in runs}, {"ddrescue map: bad sector"})


def patch_root_record(image, iso_name, out, extent=None, size=None):
    """A copy of `image` whose root directory record of `iso_name` (as
    genisoimage names it, "FOUR.TXT;1") names another extent or size, both
    byte orders written."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    pvd = 16 * BLOCK
    root = int.from_bytes(data[pvd + 158:pvd + 162], "little")
    size_root = int.from_bytes(data[pvd + 166:pvd + 170], "little")
    at = root * BLOCK
    while at < root * BLOCK + size_root:
        length = data[at]
        if length == 0:
            at = (at // BLOCK + 1) * BLOCK
            continue
        name = bytes(data[at + 33:at + 33 + data[at + 32]])
        if name == iso_name:
            for value, offset in ((extent, 2), (size, 10)):
                if value is not None:
                    data[at + offset:at + offset + 4] = value.to_bytes(4, "little")
                    data[at + offset + 4:at + offset + 8] = value.to_bytes(4, "big")
            with open(out, "wb") as f:
                f.write(data)
            return out
        at += length
    raise AssertionError("no record %r" % iso_name)


class StructureFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = os.path.join(WORK, "faults.iso")
        run("genisoimage", "-quiet", "-R", "-o", cls.image, TREE).check_returncode()

    def faults(self, image):
        result = verify("--json", image)
        self.assertEqual(result.returncode, 1)
        return [(f["path"], f["problem"]) for f in findings(result) if f["kind"] == "fault"]

    def test_files_that_overlap(self):
        one = block_of(self.image, "a/one.bin")
        image = patch_root_record(self.image, b"FOUR.TXT;1", os.path.join(WORK, "overlap.iso"), extent=one + 3)
        self.assertEqual(self.faults(image), [("/four.txt", "overlaps /a/one.bin (blocks %d\u2013%d)"
                                               % (one + 3, one + 5))])

    def test_extent_past_the_volume(self):
        volume = os.path.getsize(self.image) // BLOCK
        image = patch_root_record(self.image, b"FOUR.TXT;1", os.path.join(WORK, "past.iso"), extent=volume + 10)
        faults = self.faults(image)
        self.assertEqual(faults, [("/four.txt", "extent past the end of the volume (blocks {:,}\u2013{:,}; the "
                                   "volume ends at block {:,})".format(volume + 10, volume + 12, volume))])


def raw_image(iso, out, damaged=()):
    """`iso` as Mode 1 raw sectors of 2352 bytes (sync, header, data, EDC; the
    ECC left zero), with one byte of each sector in `damaged` changed after
    its EDC was taken; and a cue sheet naming it."""
    with open(iso, "rb") as f:
        data = f.read()
    sectors = []
    for lba in range(len(data) // BLOCK):
        s = bytearray(cd_sectors.mode1_sector(lba, data[lba * BLOCK:(lba + 1) * BLOCK], with_ecc=False))
        if lba in damaged:
            s[500] ^= 0x40
        sectors.append(bytes(s))
    with open(out, "wb") as f:
        f.write(b"".join(sectors))
    cue = out[:-4] + ".cue"
    with open(cue, "w") as f:
        f.write('FILE "%s" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n' % os.path.basename(out))
    return cue


class RawImages(unittest.TestCase):
    def test_a_sector_whose_edc_fails_is_named(self):
        image = debian_like_image()
        deb = block_of(image, "pool/main/x/x.deb")
        cue = raw_image(image, os.path.join(WORK, "raw-bad.bin"), damaged={deb + 7, deb + 8})
        for path in (cue, cue[:-4] + ".bin"):
            with self.subTest(image=os.path.basename(path)):
                result = verify("--json", path)
                self.assertEqual(result.returncode, 1)
                runs = [f for f in findings(result) if f["kind"] == "unreadable"]
                self.assertEqual([(r["blocks"], [p["path"] for p in r["paths"]], r["reason"]) for r in runs],
                                 [([deb + 7, deb + 8], ["/pool/main/x/x.deb"], "raw sector: its EDC does not match")])
        intact = raw_image(image, os.path.join(WORK, "raw-good.bin"))
        self.assertEqual(verify(intact).returncode, 0)

    def test_a_map_of_the_bin_a_cue_sheet_names(self):
        image = debian_like_image()
        two = block_of(image, "a/two.bin")
        cue = raw_image(image, os.path.join(WORK, "raw-map.bin"))
        size = os.path.getsize(cue[:-4] + ".bin")
        mapfile = os.path.join(WORK, "raw.map")
        with open(mapfile, "w") as f:
            # Bytes of the .bin: sector `two` + 1 is bad.
            f.write("0 +\n0 0x%X +\n0x%X 0x930 -\n0x%X 0x%X +\n"
                    % ((two + 1) * 2352, (two + 1) * 2352, (two + 2) * 2352, size - (two + 2) * 2352))
        result = verify("--json", "--map", mapfile, cue)
        self.assertEqual(result.returncode, 1)
        runs = [f for f in findings(result) if f["kind"] == "unreadable"]
        self.assertEqual([(r["blocks"], [p["path"] for p in r["paths"]]) for r in runs],
                         [([two + 1, two + 1], ["/a/two.bin"])])


@unittest.skipUnless(shutil.which("chdman"), "needs chdman (mame-tools)")
class ChdImages(unittest.TestCase):
    def test_the_chds_own_sha1_as_chdman_verify_checks_it(self):
        cue = raw_image(debian_like_image(), os.path.join(WORK, "chd-source.bin"))
        chd = os.path.join(WORK, "disc.chd")
        run("chdman", "createcd", "-f", "-i", cue, "-o", chd).check_returncode()
        self.assertEqual(run("chdman", "verify", "-i", chd).returncode, 0)
        result = verify("--json", chd)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        check = [f for f in findings(result) if f.get("record") == "chd-sha1"][0]
        self.assertEqual(check["result"], "match")
        self.assertTrue(findings(result)[-1]["text"].endswith("1 checksum list and the CHD's SHA-1 match"))
        # The header's SHA-1 of the data (20 bytes at 64) changed by one bit.
        changed = os.path.join(WORK, "changed.chd")
        with open(chd, "rb") as f:
            data = bytearray(f.read())
        data[64] ^= 0x01
        with open(changed, "wb") as f:
            f.write(data)
        # chdman 0.251 says so and still exits with 0.
        peer = run("chdman", "verify", "-i", changed)
        self.assertIn(b"Error: Raw SHA1 in header", peer.stdout + peer.stderr)
        result = verify("--json", changed)
        self.assertEqual(result.returncode, 1)
        check = [f for f in findings(result) if f.get("record") == "chd-sha1"][0]
        self.assertEqual((check["result"], check["expected"][:2]), ("mismatch", "%02x" % data[64]))
        # A ddrescue map has no byte positions in a CHD's compressed hunks.
        mapfile = os.path.join(WORK, "chd.map")
        with open(mapfile, "w") as f:
            f.write("0 +\n0 0x100000 +\n")
        result = verify("--map", mapfile, chd)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"a ddrescue map has no positions in it", result.stderr)


class UdfDiscs(unittest.TestCase):
    @unittest.skipUnless(shutil.which("mkudffs"), "needs mkudffs (udftools)")
    def test_a_disc_of_udf_alone_is_read_whole(self):
        image = os.path.join(WORK, "udf.img")
        with open(image, "wb") as f:
            f.truncate(4 << 20)
        run("mkudffs", "--media-type=hd", "--label=VERIFY", image).check_returncode()
        # The modules beside the command: the host picks the one the disc needs.
        result = run(ISOFS, "verify", "--json", image)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(b"not read as ISO 9660: every block of the image is read", result.stderr)
        self.assertEqual(findings(result)[-1]["blocks_read"], (4 << 20) // BLOCK)

    def write_map(self, name, size, bad):
        """A ddrescue map of an image of `size` bytes whose blocks `bad` (first, count) are bad sectors."""
        mapfile = os.path.join(WORK, name)
        with open(mapfile, "w") as f:
            f.write("0x0 +\n")
            pos = 0
            for first, count in sorted(bad):
                if first * BLOCK > pos:
                    f.write("0x%X 0x%X +\n" % (pos, first * BLOCK - pos))
                f.write("0x%X 0x%X -\n" % (first * BLOCK, count * BLOCK))
                pos = (first + count) * BLOCK
            if size > pos:
                f.write("0x%X 0x%X +\n" % (pos, size - pos))
        return mapfile

    def test_unreadable_blocks_are_named_by_the_udf_files_they_lie_in(self):
        # genisoimage's UDF tree (a type 1 partition) read as UDF: its files
        # share their blocks with the ISO 9660 tree's, found by their bytes.
        image = os.path.join(WORK, "bridge-udf.iso")
        run("genisoimage", "-quiet", "-udf", "-o", image, TREE).check_returncode()
        one, deb = block_of(image, "a/one.bin"), block_of(image, "pool/main/x/x.deb")
        one_blocks = -(-dict(FILES)["a/one.bin"] // BLOCK)
        # /b/c's identifiers: "three.bin" in 8-bit compressed Unicode.
        with open(image, "rb") as f:
            at = f.read().find(b"\x08three.bin")
        self.assertGreater(at, 0)
        directory = at // BLOCK
        size = os.path.getsize(image)
        mapfile = self.write_map("bridge-udf.map", size, [(one + 2, 3), (deb, 1), (directory, 1)])
        result = run(ISOFS, "-o", "udf", "verify", "--json", "--map", mapfile, image)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn(b"named by block only", result.stderr)
        runs = [f for f in findings(result) if f["kind"] == "unreadable"]
        self.assertEqual([(r["blocks"], [p["path"] for p in r["paths"]]) for r in runs],
                         sorted([([one + 2, one + 4], ["/a/one.bin"]), ([deb, deb], ["/pool/main/x/x.deb"]),
                                 ([directory, directory], ["/b/c"])]))
        text = run(ISOFS, "-o", "udf", "verify", "--map", mapfile, image)
        self.assertIn("/a/one.bin: blocks %d\u2013%d unreadable (3 of %d)" % (one + 2, one + 4, one_blocks),
                      text.stdout.decode() + text.stderr.decode())
        # Cut inside a file: that file and those after it are named.
        cut = os.path.join(WORK, "bridge-udf-cut.iso")
        with open(image, "rb") as f, open(cut, "wb") as out:
            out.write(f.read((one + 1) * BLOCK))
        result = run(ISOFS, "-o", "udf", "verify", "--json", cut)
        self.assertEqual(result.returncode, 1, result.stderr)
        named = {p["path"] for f in findings(result) if f["kind"] == "unreadable" for p in f["paths"]}
        self.assertIn("/a/one.bin", named)

    def test_a_tree_in_a_metadata_partition_is_named_by_block_only_and_said_so(self):
        image = os.path.join(WORK, "metadata.udf")
        run(CRAFT_UDF, "metadata", image).check_returncode()
        result = run(ISOFS, "verify", image)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"named by block only (its tree lies in its metadata partition)", result.stderr)


class CommandLine(unittest.TestCase):
    def test_a_path_the_disc_does_not_hold(self):
        result = verify("-q", debian_like_image(), "/a", "/no/such")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "isofs: /no/such: No such file or directory\n")
        self.assertEqual(result.stdout.decode(), "NOT WHOLE: 1 path given not on the disc; 1 checksum list matches\n")

    def test_progress_on_a_terminal(self):
        controller, terminal = pty.openpty()
        try:
            result = subprocess.run([ISOFS, "--module", MODULE, "verify", debian_like_image()], stdout=subprocess.PIPE,
                                    stderr=terminal, timeout=60 * SCALE)
            os.close(terminal)
            terminal = None
            shown = b""
            while select.select([controller], [], [], 10 * SCALE)[0]:
                try:
                    piece = os.read(controller, 65536)
                except OSError:
                    break
                if not piece:
                    break
                shown += piece
        finally:
            if terminal is not None:
                os.close(terminal)
            os.close(controller)
        self.assertEqual(result.returncode, 0)
        # The last state drawn, then the line cleared for what follows.
        files = len(FILES) + 1   # and md5sum.txt
        self.assertIn(b"%d of %d files" % (files, files), shown)
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)
        self.assertNotIn(b"\r", result.stdout)

    def test_info_names_the_checksum_records(self):
        implanted = os.path.join(WORK, "info-implanted.iso")
        run("genisoimage", "-quiet", "-R", "-o", implanted, TREE).check_returncode()
        run("implantisomd5", implanted).check_returncode()
        plain = os.path.join(WORK, "info-plain.iso")
        run("genisoimage", "-quiet", "-R", "-o", plain, TREE).check_returncode()
        cases = [(xorriso_md5_image(), ["xorriso session MD5", "xorriso file MD5s"]),
                 (implanted, ["implanted MD5 (isomd5sum)"]), (debian_like_image(), ["/md5sum.txt"]), (plain, [])]
        for image, names in cases:
            with self.subTest(image=os.path.basename(image)):
                result = run(ISOFS, "--module", MODULE, "info", "--json", image)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout)["checksums"], names)
                text = run(ISOFS, "--module", MODULE, "info", image).stdout.decode()
                line = [l for l in text.splitlines() if l.startswith("Checksums:")][0]
                self.assertEqual(line.split(":", 1)[1].strip(),
                                 ", ".join(names) + " (isofs verify checks them)" if names else "none")

    def test_quiet_prints_the_last_line_only(self):
        result = verify("-q", xorriso_md5_image())
        self.assertEqual(result.returncode, 0)
        self.assertEqual(len(result.stdout.splitlines()), 1)

    def test_all_blocks_reads_the_whole_volume(self):
        image = debian_like_image()
        items = findings(verify("--json", "--all-blocks", image))
        self.assertEqual(items[-1]["blocks_read"], os.path.getsize(image) // BLOCK)

    def test_a_plain_disc_carries_no_checksum(self):
        image = os.path.join(WORK, "plain.iso")
        run("genisoimage", "-quiet", "-R", "-o", image, TREE).check_returncode()
        result = verify(image)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.endswith(b"; the disc carries no checksum to check\n"), result.stdout)


def main():
    global ISOFS, MODULE, WORK, TREE, FAULTY_DISC, CRAFT_UDF
    parser = argparse.ArgumentParser()
    parser.add_argument("--isofs", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--faulty-disc")
    parser.add_argument("--craft-udf", required=True)
    args, rest = parser.parse_known_args()
    ISOFS, MODULE, FAULTY_DISC, CRAFT_UDF = args.isofs, args.module, args.faulty_disc, args.craft_udf
    with tempfile.TemporaryDirectory(prefix="isofs-verify-") as work:
        WORK = work
        TREE = os.path.join(work, "tree")
        build_tree(TREE)
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
