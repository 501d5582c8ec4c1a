"""The isofs command as hands used to ls and isoinfo type it.

One small tree (command_tree) is built here and mastered with xorriso (Rock
Ridge, and a copy with Joliet and El Torito boot entries); each command gets
a table of cases checked against the tree, against GNU ls over the same tree,
or against xorriso's own reading of the image. Extraction as tar does it is
tested in tests/extract (test_like_tar.py), over the same tree.

Run as: test_commands.py --isofs PATH --module PATH [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from harness import check_ok, isofs, run  # noqa: E402
from command_tree import build_tree, make_images  # noqa: E402

ISOFS = None
MODULE = None
WORK = None
IMAGE = None
IMAGES = {}
TREE = None


class CommandLine(unittest.TestCase):
    def test_global_options_before_or_after_the_subcommand(self):
        want = check_ok(self, isofs("ls", "-l", IMAGE, "/dir"))
        cases = [
            ["--debug", "ls", "-l", IMAGE, "/dir"],
            ["ls", "--debug", "-l", IMAGE, "/dir"],
            ["ls", "-l", IMAGE, "/dir", "--debug"],
            ["--module", MODULE, "ls", "-l", IMAGE, "/dir"],
            ["--module=" + MODULE, "--debug", "ls", "-l", IMAGE, "/dir"],
            ["ls", "-l", "--module", MODULE, IMAGE, "/dir"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = isofs(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, want)

    def test_options_the_command_does_not_know(self):
        cases = [
            (["-o", "no-such", "ls", IMAGE], 2, "isofs: -o: no-such: unknown option\n"),
            (["ls", "-o", "no-such", IMAGE], 2, "isofs: -o: no-such: unknown option\n"),
            (["-ono-such", "info", IMAGE], 2, "isofs: -o: no-such: unknown option\n"),
            (["--module"], 2, "isofs: --module: a value is required\n"),
            (["--debug", "no-such-subcommand"], 2, None),
            (["help", "no-such-subcommand"], 2, None),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = isofs(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, b"")
                if message:
                    self.assertEqual(result.stderr.decode(), message)

    def test_help_command_is_the_subcommands_help(self):
        for sub in ["info", "ls", "stat", "cat", "readlink", "find", "extract", "mount", "umount"]:
            with self.subTest(subcommand=sub):
                out = check_ok(self, isofs("help", sub))
                self.assertEqual(out, check_ok(self, isofs(sub, "--help")))
                for option in ("--debug", "--module", "-o"):
                    self.assertIn(option.encode(), out)
        self.assertEqual(check_ok(self, isofs("help")), check_ok(self, isofs("--help")))

    def test_umount_takes_the_global_options(self):
        missing = os.path.join(WORK, "not-a-mount")
        os.makedirs(missing, exist_ok=True)
        result = isofs("--debug", "umount", "--debug", missing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "isofs: %s: not mounted\n" % missing)

    def test_combined_short_flags(self):
        self.assertEqual(check_ok(self, isofs("ls", "-lR", IMAGE)),
                         check_ok(self, isofs("ls", "-l", "-R", IMAGE)))


class StandardInput(unittest.TestCase):
    def test_a_file_on_standard_input_reads_and_a_pipe_is_refused(self):
        refusal = "a pipe cannot be read at random: save it to a file first"
        for args in (["ls", "-l"], ["info", "--json"], ["find"], ["cat"]):
            extra = ["/a.txt"] if args[0] == "cat" else []
            with self.subTest(args=args):
                want = check_ok(self, isofs(*args, IMAGE, *extra))
                with open(IMAGE, "rb") as f:
                    got = isofs(*args, "-", *extra, stdin=f)
                self.assertEqual(got.returncode, 0, got.stderr)
                if args[0] == "info":   # the device is named as it was opened
                    want, got_out = json.loads(want), json.loads(got.stdout)
                    self.assertEqual(got_out["device"], "/dev/stdin")
                    got_out["device"] = want["device"]
                    self.assertEqual(got_out, want)
                else:
                    self.assertEqual(got.stdout, want)
                for name in ("-", "/dev/stdin"):
                    with open(IMAGE, "rb") as f:
                        feeder = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
                        piped = run(ISOFS, *args, name, *extra, stdin=feeder.stdout)
                        feeder.stdout.close()
                        feeder.kill()
                        feeder.wait()
                    self.assertEqual((piped.returncode, piped.stdout, piped.stderr.decode()),
                                     (1, b"", "isofs: %s: %s\n" % (name, refusal)))


# ---- ls -----------------------------------------------------------------------


def without_totals(out):
    return [line for line in out.decode().splitlines() if not line.startswith("total ")]


class Ls(unittest.TestCase):
    def test_long_listings_match_ls_on_the_tree(self):
        # Directories of files and links only: ls -n shows what the disc
        # records of them (a directory's own size and links differ).
        cases = [
            ["-lt"], ["-ltr"], ["-lS"], ["-lSr"], ["-lhS"], ["-l", "-h", "-t"],
            ["-lt", "--time-style=full-iso"], ["-lt", "--time-style=long-iso"],
            ["-lt", "--time-style=iso"], ["-lt", "--time-style=locale"],
            ["-lS", "--time-style=+%Y/%m/%d %T %Z"], ["-lt", "--time-style=+%F %N%n%s"],
            ["-1t"], ["-1S"], ["-tr"],
        ]
        for tz in ("UTC", "Asia/Kolkata", "America/St_Johns"):
            env = dict(os.environ, TZ=tz)
            for args in cases:
                for directory in ("many", "sizes"):
                    with self.subTest(tz=tz, args=args, directory=directory):
                        # Our default style is long-iso; ls's is its locale's.
                        style = [] if any(a.startswith("--time-style") for a in args) \
                            else ["--time-style=long-iso"]
                        # Owners as numbers, as the disc records them.
                        long = ["-n"] if any(a[:2] != "--" and "l" in a for a in args) else []
                        want = without_totals(run("ls", *long, *style, *args, os.path.join(TREE, directory),
                                                  env=dict(env, LC_ALL="C")).stdout)
                        got = without_totals(check_ok(self, isofs("ls", *args, IMAGE, "/" + directory,
                                                                  env=env)))
                        self.assertEqual(got, want)

    def test_utc_and_json_ignore_the_zone(self):
        for tz in ("Asia/Kolkata", "America/St_Johns"):
            with self.subTest(tz=tz):
                env = dict(os.environ, TZ=tz)
                self.assertEqual(check_ok(self, isofs("ls", "-lt", "--utc", IMAGE, "/many", env=env)),
                                 check_ok(self, isofs("ls", "-lt", IMAGE, "/many",
                                                      env=dict(os.environ, TZ="UTC"))))
                self.assertEqual(check_ok(self, isofs("ls", "--json", "-R", IMAGE, env=env)),
                                 check_ok(self, isofs("ls", "--json", "-R", IMAGE,
                                                      env=dict(os.environ, TZ="UTC"))))
        entries = [json.loads(line) for line in check_ok(self, isofs("ls", "--json", "-t", IMAGE, "/many")).splitlines()]
        self.assertEqual([e["mtime"] for e in entries],
                         [os.lstat(os.path.join(TREE, "many", os.path.basename(e["path"]))).st_mtime_ns // 10**9
                          for e in entries])

    def test_shape_options(self):
        found = {e["path"]: e for e in (json.loads(line) for line in
                                        check_ok(self, isofs("find", "--json", IMAGE)).splitlines())}
        ids = lambda *paths: [str(found[p]["ino"]) for p in paths]
        cases = [
            # (arguments, lines as (first field, last field))
            (["-d", IMAGE, "/dir", "/many"], [("/dir", "/dir"), ("/many", "/many")]),
            (["-d", "-R", IMAGE, "/dir"], [("/dir", "/dir")]),
            (["-i", "-1", IMAGE, "/dir"], list(zip(ids("/dir/inner.txt", "/dir/sub"), ["inner.txt", "sub"]))),
            (["-li", IMAGE, "/dir/sub"], list(zip(ids("/dir/sub/leaf"), ["leaf"]))),
            (["-1", IMAGE, "/dir/sub", "/a.txt"], [("/a.txt", "/a.txt"), ("", ""), ("/dir/sub:", "/dir/sub:"),
                                                  ("leaf", "leaf")]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                lines = check_ok(self, isofs("ls", *args)).decode().splitlines()
                got = [(line.split()[0], line.split()[-1]) if line else ("", "") for line in lines]
                self.assertEqual(got, want)
        # -i pads the node ids of a group to one width, as ls does.
        lines = check_ok(self, isofs("ls", "-i", IMAGE, "/")).decode().splitlines()
        self.assertEqual(len({len(line) - len(line.split()[-1]) for line in lines}), 1, lines)

    def test_bad_time_style(self):
        result = isofs("ls", "-l", "--time-style=locale-ish", IMAGE)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.decode().splitlines()[0],
                         "isofs: --time-style: 'locale-ish': use long-iso, full-iso, iso, locale or +FORMAT")


# ---- info ---------------------------------------------------------------------

PVD_KEYS = {"Volume Id": "volume_id", "Volume Set Id": "volume_set_id", "Publisher Id": "publisher_id",
            "Preparer Id": "preparer_id", "App Id": "application_id", "System Id": "system_id",
            "CopyrightFile": "copyright_file_id", "Abstract File": "abstract_file_id",
            "Biblio File": "bibliographic_file_id", "Creation Time": "created", "Modif. Time": "modified",
            "Expir. Time": "expires", "Eff. Time": "effective"}
EMULATIONS = {"none": 0, "fd1.2": 1, "fd1.4": 2, "fd2.8": 3, "hd": 4}
PLATFORMS = {"BIOS": 0, "PPC": 1, "Mac": 2, "UEFI": 0xEF}


def xorriso_report(image, *command):
    result = run("xorriso", "-indev", image, *command)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode()


def pvd_by_xorriso(image):
    """The primary descriptor's fields as xorriso reads them: identifiers
    trimmed, dates as their 16 digits."""
    fields = {}
    for line in xorriso_report(image, "-pvd_info").splitlines():
        key, _, value = line.partition(": ")
        if key.strip() in PVD_KEYS:
            fields[PVD_KEYS[key.strip()]] = value.rstrip("\n")
    return fields


def boot_entries_by_xorriso(image):
    entries, catalog = [], None
    for line in xorriso_report(image, "-report_el_torito", "plain").splitlines():
        if line.startswith("El Torito catalog  :"):
            catalog = int(line.split(":")[1].split()[0])
        if line.startswith("El Torito boot img :"):
            n, platform, bootable, emulation, segment, system, count, lba = line.split(":")[1].split()
            entries.append({"number": int(n), "platform": PLATFORMS.get(platform, None) if platform in PLATFORMS
                            else int(platform, 16), "bootable": bootable == "y",
                            "emulation": EMULATIONS[emulation], "load_segment": int(segment, 16),
                            "system_type": int(system, 16), "sector_count": int(count),
                            "load_block": int(lba)})
    return catalog, entries


def date_digits(value):
    """The 16 stored digits of a date that `info --json` gives as ISO 8601."""
    if value is None:
        return "0000000000000000"
    return "".join(c for c in value[:22] if c.isdigit())


class Info(unittest.TestCase):
    def test_descriptor_set_of_each_image(self):
        cases = [
            # (image, rock ridge, joliet level, boot entries)
            ("plain", True, None, 0),
            ("debian-like", True, 3, 2),
            ("genisoimage", False, 3, 1),   # genisoimage -J writes level 3 too
        ]
        for name, rock_ridge, joliet, boot in cases:
            with self.subTest(image=name):
                image = IMAGES[name]
                [got] = [json.loads(line) for line in
                         check_ok(self, isofs("info", "--json", image)).decode().splitlines()]
                for key, value in pvd_by_xorriso(image).items():
                    if key in ("created", "modified", "expires", "effective"):
                        self.assertEqual(date_digits(got[key]), value, key)
                    else:
                        self.assertEqual(got[key].rstrip(" "), value, key)
                self.assertEqual(got["rock_ridge"], rock_ridge)
                self.assertEqual(got["joliet_level"], joliet)
                self.assertEqual(got["joliet"], joliet is not None)
                self.assertEqual((got["volume_set_size"], got["volume_sequence_number"]), (1, 1))
                catalog, entries = boot_entries_by_xorriso(image)
                self.assertEqual(got["el_torito"], boot > 0)
                if boot:
                    self.assertEqual(got["boot_catalog"]["catalog_block"], catalog)
                    self.assertTrue(got["boot_catalog"]["catalog_valid"])
                    mine = [{k: e[k] for k in entries[0]} for e in got["boot_catalog"]["entries"]]
                    self.assertEqual(mine, entries)
                    self.assertEqual(len(entries), boot)
                else:
                    self.assertIsNone(got["boot_catalog"])
        [debian] = [json.loads(check_ok(self, isofs("info", "--json", IMAGES["debian-like"])))]
        self.assertEqual(debian["volume_id"], "Debian 12.8.0 amd64 n".ljust(32))
        self.assertEqual(debian["publisher_id"], "DEBIAN PROJECT".ljust(128))
        self.assertEqual(debian["joliet_volume_id"], "Debian 12.8.0 am")
        self.assertEqual([e["platform_name"] for e in debian["boot_catalog"]["entries"]], ["x86", "EFI"])

    def test_text_shows_identifiers_trimmed_and_quoted(self):
        text = check_ok(self, isofs("info", IMAGES["debian-like"])).decode()
        for line in ['Volume name:           "Debian 12.8.0 amd64 n"',
                     'Publisher id:          "DEBIAN PROJECT"',
                     'Copyright file:        ""',
                     "Expires:               not set",
                     "Volume set:            volume 1 of 1",
                     "Flags:                 0x5 (read-only, persistent)",
                     "Rock Ridge:            yes (RRIP_1991A)",
                     'Joliet:                yes, level 3, volume "Debian 12.8.0 am"',
                     "El Torito:             yes, catalog at block %d, x86"
                     % boot_entries_by_xorriso(IMAGES["debian-like"])[0]]:
            self.assertIn(line + "\n", text)
        self.assertRegex(text, r"Boot entry 2: +EFI, bootable, emulation none, load segment 0x0000 "
                               r"\(default 0x07c0\), 2880 sectors of 512 bytes at block \d+\n")
        self.assertRegex(text, r"Created: +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d [+-]\d\d:\d\d\n")


def setUpModule():
    global WORK, IMAGE
    WORK = tempfile.mkdtemp(prefix="isofs-commands-")
    tree = os.path.join(WORK, "tree")
    build_tree(tree)
    global TREE
    TREE = tree
    IMAGES.update(make_images(WORK, tree, ("plain", "debian-like", "genisoimage")))
    IMAGE = IMAGES["plain"]


def tearDownModule():
    shutil.rmtree(WORK)


def main():
    global ISOFS, MODULE
    parser = harness.arguments()
    _, argv = harness.start(parser)
    ISOFS, MODULE = harness.ISOFS, harness.MODULE
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
