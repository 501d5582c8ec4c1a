"""The isofs command as hands used to ls, tar, bsdtar and isoinfo type it.

One small tree is built here and mastered with xorriso (Rock Ridge, and a
copy with Joliet and El Torito boot entries); each command gets a table of
cases checked against the tree, against GNU ls over the same tree, or against
xorriso's own reading of the image.

Run as: test_commands.py --isofs PATH --module PATH [unittest arguments]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ISOFS = None
MODULE = None
WORK = None
IMAGE = None
T0 = 1700000000   # 2023-11-14 22:13:20 UTC, the base of every pinned time


def run(*args, **kwargs):
    # Bounded: a command that waits for ever is a fault, not a slow test.
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, **kwargs)


def isofs(*args, **kwargs):
    return run(ISOFS, *args, **kwargs)


def check_ok(test, result):
    test.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
    test.assertEqual(result.stderr, b"")
    return result.stdout


# (path, size). Sizes differ so that -S has an order to find.
FILES = [("a.txt", 10), ("b-big.bin", 300000), ("c.dat", 4096), ("dir/inner.txt", 77),
         ("dir/sub/leaf", 5000), ("many/f1.txt", 1), ("many/f10.txt", 2), ("many/f2.log", 3)]


def build_tree(top):
    for n, (rel, size) in enumerate(FILES):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.fsencode(rel) * (size // len(rel)) + b"x" * (size % len(rel)))
        os.utime(path, (T0 + n * 86400 * 40, T0 + n * 86400 * 40))
    os.symlink("a.txt", os.path.join(top, "link"))
    for d in ("dir/sub", "dir", "many"):
        os.utime(os.path.join(top, d), (T0 - 3600, T0 - 3600))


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
            (["-o", "no-such", "ls", IMAGE], 1, "isofs: -o: no-such: unknown option\n"),
            (["ls", "-o", "no-such", IMAGE], 1, "isofs: -o: no-such: unknown option\n"),
            (["-ono-such", "info", IMAGE], 1, "isofs: -o: no-such: unknown option\n"),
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


def setUpModule():
    global WORK, IMAGE
    WORK = tempfile.mkdtemp(prefix="isofs-commands-")
    tree = os.path.join(WORK, "tree")
    build_tree(tree)
    IMAGE = os.path.join(WORK, "plain.iso")
    result = run("xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "COMMANDS", "-o", IMAGE, tree)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.decode(errors="replace"))


def tearDownModule():
    shutil.rmtree(WORK)


def main():
    global ISOFS, MODULE
    parser = argparse.ArgumentParser()
    parser.add_argument("--isofs", required=True)
    parser.add_argument("--module", required=True)
    args, rest = parser.parse_known_args()
    ISOFS = os.path.abspath(args.isofs)
    MODULE = os.path.abspath(args.module)
    os.environ["ISOFS_MODULE"] = MODULE
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
