"""Images on a web server: every command and the mount over http:// URLs,
against a real nginx on 127.0.0.1 started here, and through a front of the
test's own (front.py) that drops connections, replaces the image, ignores
ranges, refuses, redirects and stalls.

The image is mastered by genisoimage from a tree built here; what the
commands give for the same image as a local file is the oracle, byte for
byte. The server's access log shows what each command cost.

Run as: test_http.py --isofs PATH [--module PATH] [unittest arguments]
"""

import errno
import json
import os
import random
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
import webserver  # noqa: E402
from harness import run  # noqa: E402

ROOT = os.geteuid() == 0
BIG = 20 * 1024 * 1024   # over the size a server without ranges is still read at


def isofs(*args, timeout=harness.TIMEOUT, env=None):
    return harness.isofs(*args, timeout=timeout, env=env)


def make_tree(root):
    rng = random.Random(7)
    os.makedirs(os.path.join(root, "docs", "deep", "er"))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(rng.randbytes(BIG))
    for i in range(40):
        with open(os.path.join(root, "docs", "note %02d.txt" % i), "wb") as f:
            f.write(("note %d\n" % i).encode() * (i * 37 + 1))
    with open(os.path.join(root, "docs", "deep", "er", "mid.bin"), "wb") as f:
        f.write(rng.randbytes(300000))
    os.symlink("docs/deep", os.path.join(root, "deep-link"))


def master(tree, out):
    harness.master(["genisoimage", "-quiet", "-R", "-J", "-o", out, tree])


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="isofs-http-")
        cls.www = os.path.join(cls.work, "www")
        os.makedirs(os.path.join(cls.www, "private"))
        tree = os.path.join(cls.work, "tree")
        make_tree(tree)
        cls.local = os.path.join(cls.work, "disc.iso")
        master(tree, cls.local)
        for place in ("disc.iso", "private/disc.iso", "changing.iso"):
            shutil.copy(cls.local, os.path.join(cls.www, place))
        other = os.path.join(cls.work, "other")
        os.makedirs(other)
        with open(os.path.join(other, "big.bin"), "wb") as f:
            f.write(b"another image\n" * 100000)
        master(other, os.path.join(cls.www, "other.iso"))
        cls.small = os.path.join(cls.www, "small.iso")
        small_tree = os.path.join(cls.work, "small")
        os.makedirs(small_tree)
        with open(os.path.join(small_tree, "hello.txt"), "w") as f:
            f.write("hello\n")
        master(small_tree, cls.small)
        cls.nginx = webserver.Nginx(cls.work, cls.www).start(tls=True)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.fronts = []

    def tearDown(self):
        for front in self.fronts:
            front.stop()

    def front(self, mode=""):
        front = webserver.Front(tempfile.mkdtemp(dir=self.work), "http://127.0.0.1:%d" % self.nginx.port)
        self.fronts.append(front)
        return front.start(mode)

    def ok(self, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout

    def fails(self, result, words):
        self.assertEqual(result.returncode, 1, result.stdout[:200])
        self.assertIn(words, result.stderr.decode(errors="replace"))

    def test_commands_read_what_the_local_image_holds(self):
        url = self.nginx.url("disc.iso")
        for args in (["ls", "-lR"], ["find", "--json"], ["cat", "/big.bin"], ["cat", "/docs/note 07.txt"],
                     ["stat", "/docs/deep/er/mid.bin"], ["readlink", "/deep-link"]):
            with self.subTest(args=args):
                self.assertEqual(self.ok(isofs(args[0], url, *args[1:])), self.ok(isofs(args[0], self.local, *args[1:])))
        for kind, image in (("remote", url), ("local", self.local)):
            os.makedirs(os.path.join(self.work, "x-" + kind))
            self.ok(isofs("extract", "-q", "-C", os.path.join(self.work, "x-" + kind), image))
        self.assertEqual(harness.tree_contents(os.path.join(self.work, "x-remote")),
                         harness.tree_contents(os.path.join(self.work, "x-local")))

    def test_a_listing_fetches_little(self):
        self.nginx.clear_log()
        self.ok(isofs("ls", "-lR", self.nginx.url("disc.iso")))
        sent = sum(int(line[-1]) for line in self.nginx.lines())
        self.assertLess(sent, os.path.getsize(self.local) // 50, self.nginx.lines())
        self.nginx.clear_log()
        self.assertEqual(self.ok(isofs("cat", self.nginx.url("disc.iso"), "/docs/note 01.txt")), b"note 1\n" * 38)
        self.assertLess(sum(int(line[-1]) for line in self.nginx.lines()), 512 * 1024)

    def test_info_names_the_server(self):
        text = self.ok(isofs("info", self.nginx.url("disc.iso"))).decode()
        self.assertIn("Ranges:", text)
        self.assertIn("127.0.0.1:%d" % self.nginx.port, text)
        self.assertIn("ETag", text)
        j = json.loads(isofs("info", "--json", self.nginx.url("disc.iso")).stdout)
        self.assertEqual(j["http"]["size"], "%d bytes" % os.path.getsize(self.local))

    def test_faults_of_the_server(self):
        with open(os.path.join(self.work, "tree", "big.bin"), "rb") as f:
            big = f.read()
        cases = [
            # mode, path, -o, expected bytes of /big.bin or the error's words
            ("drop=3", "disc.iso", "", big),
            ("fail=2:503", "disc.iso", "", big),
            ("replace=/other.iso", "disc.iso", "", "the image changed on the server"),
            ("norange", "disc.iso", "", "the server does not serve byte ranges"),
            ("status=404", "disc.iso", "", "not found on the server"),
            ("status=503", "disc.iso", "retries=1", "the server answered 503"),
            ("loop", "disc.iso", "", "too many redirects"),
            ("stall", "disc.iso", "timeout=1,retries=0", "did not answer within 1 s"),
        ]
        for mode, path, options, expected in cases:
            with self.subTest(mode=mode):
                front = self.front(mode)
                args = ["cat"] + (["-o", options] if options else []) + [front.url(path), "/big.bin"]
                began = time.monotonic()
                result = isofs(*args, timeout=60)
                if isinstance(expected, bytes):
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(result.stdout == expected, "bytes differ")
                else:
                    self.fails(result, expected)
                    # What was written before the error is this image's.
                    self.assertEqual(result.stdout, big[:len(result.stdout)])
                self.assertLess(time.monotonic() - began, 30)
                front.stop()

    def test_tls_is_verified_unless_insecure(self):
        url = "https://127.0.0.1:%d/disc.iso" % self.nginx.tls_port
        result = isofs("ls", url)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"certificate", result.stderr)
        result = isofs("info", "-o", "insecure", url)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"TLS certificates are not verified (-o insecure)", result.stderr)
        self.assertIn(b"(HTTP/2)", result.stdout)
        self.assertEqual(self.ok(isofs("cat", "-o", "insecure", url, "/docs/deep/er/mid.bin")),
                         self.ok(isofs("cat", self.local, "/docs/deep/er/mid.bin")))

    def test_a_server_without_ranges_serves_a_small_image_whole(self):
        front = self.front("norange")
        self.assertEqual(self.ok(isofs("cat", front.url("small.iso"), "/hello.txt")), b"hello\n")

    def test_redirects_are_followed_once_and_pinned(self):
        front = self.front("redirect=http://127.0.0.1:%d" % self.nginx.port)
        self.assertEqual(self.ok(isofs("cat", front.url("disc.iso"), "/docs/note 02.txt")), b"note 2\n" * 75)
        self.assertEqual(len(front.lines()), 1, front.lines())

    def test_credentials(self):
        url = self.nginx.url("private/disc.iso")
        self.fails(isofs("ls", url), "the server answered 401 Unauthorized")
        secret = url.replace("http://", "http://reader:open%20sesame@")
        self.ok(isofs("ls", secret))
        wrong = url.replace("http://", "http://reader:wrong-one@")
        result = isofs("ls", wrong)
        self.fails(result, "401")
        self.assertNotIn(b"wrong-one", result.stderr)
        self.assertIn(b"reader:***@", result.stderr)
        debug = isofs("--debug", "ls", wrong.replace("disc.iso", "none.iso"))
        self.assertNotIn(b"wrong-one", debug.stderr)
        home = tempfile.mkdtemp(dir=self.work)
        with open(os.path.join(home, ".netrc"), "w") as f:
            f.write('machine 127.0.0.1\nlogin reader\npassword "open sesame"\n')
        os.chmod(os.path.join(home, ".netrc"), 0o600)
        self.ok(isofs("ls", url, env=dict(os.environ, HOME=home)))

    def test_cache_keeps_what_was_fetched(self):
        cache = tempfile.mkdtemp(dir=self.work)
        url = self.nginx.url("changing.iso")
        with open(os.path.join(self.work, "tree", "big.bin"), "rb") as f:
            big = f.read()
        self.assertEqual(self.ok(isofs("--cache", cache, "cat", url, "/big.bin")), big)
        self.nginx.clear_log()
        self.assertEqual(self.ok(isofs("cat", "-o", "cache=" + cache, url, "/big.bin")), big)
        # The first request checks the image is the same one; none of the
        # file's bytes come again. What read-ahead asked for past the file
        # and had not finished when the first run ended may come (at most
        # four ranges of 2 MiB), never the 20 MiB of the file.
        lines = self.nginx.lines()
        self.assertEqual(lines[0][2], '"bytes=0-65535"', lines)
        self.assertLess(sum(int(line[-1]) for line in lines[1:]), 9 * 1024 * 1024, lines)
        entries = sorted(os.listdir(cache))
        # A new version of the image on the server: the old one's blocks go.
        shutil.copy(os.path.join(self.www, "other.iso"), os.path.join(self.www, "changing.iso"))
        self.assertEqual(self.ok(isofs("--cache", cache, "cat", url, "/big.bin")), b"another image\n" * 100000)
        self.assertEqual(len(os.listdir(cache)), 2)
        self.assertNotEqual(sorted(os.listdir(cache)), entries)
        shutil.copy(self.local, os.path.join(self.www, "changing.iso"))
        # A cache that cannot be made is said, and the image still reads.
        blocked = os.path.join(self.work, "tree", "big.bin", "cache")
        result = isofs("--cache", blocked, "cat", url, "/docs/note 03.txt")
        self.assertEqual(self.ok(result), b"note 3\n" * 112)
        self.assertIn(b"nothing is kept in this cache", result.stderr)

    @unittest.skipUnless(ROOT and os.path.exists("/dev/fuse"), "needs root and /dev/fuse")
    def test_mount(self):
        front = self.front()
        mnt = tempfile.mkdtemp(dir=self.work)
        url = front.url("private/disc.iso").replace("http://", "http://reader:open%20sesame@")
        self.ok(isofs("mount", "-o", "retries=0", url, mnt))
        try:
            source = run("findmnt", "-n", "-o", "SOURCE", mnt).stdout.decode().strip()
            self.assertEqual(source, front.url("private/disc.iso").replace("http://", "http://reader:***@"))
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            self.assertNotIn(b"open%20sesame", f.read())
                    except OSError:
                        pass
            # A read that fails is EIO, and the mount serves the next one.
            front.set_mode("status=503")
            with self.assertRaises(OSError) as caught:
                with open(os.path.join(mnt, "docs", "deep", "er", "mid.bin"), "rb") as f:
                    f.read()
            self.assertEqual(caught.exception.errno, errno.EIO)
            front.set_mode("")
            self.assertEqual(harness.tree_contents(mnt), harness.tree_contents(os.path.join(self.work, "tree")))
        finally:
            isofs("umount", mnt)


if __name__ == "__main__":
    _, argv = harness.start(tools=("genisoimage", "nginx", "openssl"))
    unittest.main(argv=argv)
