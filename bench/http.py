#!/usr/bin/env python3
"""What reading an image on a web server costs: requests, bytes fetched and
time for `isofs ls -lR`, `cat` of one small file, `cat` of the 1 GiB file and
`extract` of the 20,000-file image, each through a front that delays every
answer (50 ms, as a distant mirror) and caps the bandwidth (50 MB/s), beside
curl downloading the whole image through the same front.

    bench/http.py [--quick] [--delay S] [--rate BYTES] [--isofs PATH]

The images are bench/run's (bench/images.py, cached by recipe); nginx
(Debian's nginx-light) serves them on 127.0.0.1 and tests/http/front.py
stands before it. Goals: a listing fetches under 2 % of the image's bytes;
the 1 GiB file reads at 0.9 times curl's rate or better. A measuring tool:
it never fails on a missed goal.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "http"))

import images  # noqa: E402
import webserver  # noqa: E402
from images import GiB, MiB  # noqa: E402


def first_file(tree, least=1):
    for base, dnames, fnames in os.walk(tree):
        dnames.sort()
        for name in sorted(fnames):
            full = os.path.join(base, name)
            if os.path.getsize(full) >= least:
                return "/" + os.path.relpath(full, tree)
    raise RuntimeError("no file in %s" % tree)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="smaller images")
    p.add_argument("--delay", type=float, default=0.05, help="seconds before each answer (default 0.05)")
    p.add_argument("--rate", type=float, default=50e6, help="bytes a second over all connections (default 50e6)")
    p.add_argument("--isofs", default=os.path.join(REPO, "build", "isofs"))
    p.add_argument("--cache", default=os.environ.get("BENCH_DIR", os.path.join(HERE, ".cache")))
    args = p.parse_args()

    profile = "quick" if args.quick else "full"
    recipes = {"small": images.small_recipe(2000 if args.quick else 20000),
               "big": images.big_recipe(128 * MiB if args.quick else 1 * GiB)}
    cache = images.ImageCache(os.path.join(args.cache, profile), recipes, log=lambda m: print(m, file=sys.stderr))
    small, big = cache.get("small"), cache.get("big")

    work = tempfile.mkdtemp(prefix="isofs-bench-http-")
    www = os.path.join(work, "www")
    os.makedirs(www)
    for image in (small, big):
        os.symlink(image.iso, os.path.join(www, image.name + ".iso"))
    nginx = webserver.Nginx(work, www).start()
    front = webserver.Front(work, "http://127.0.0.1:%d" % nginx.port).start(
        "delay=%g,rate=%d" % (args.delay, int(args.rate)))
    rows = []

    def measure(label, command, image_size, out=subprocess.DEVNULL):
        before = len(front.lines())
        began = time.monotonic()
        result = subprocess.run(command, stdout=out, stderr=subprocess.PIPE, timeout=3600)
        seconds = time.monotonic() - began
        if result.returncode != 0:
            sys.exit("bench: %s failed: %s" % (label, result.stderr.decode(errors="replace")))
        lines = front.lines()[before:]
        fetched = sum(int(line[-1]) for line in lines)
        rows.append((label, len(lines), fetched, fetched / image_size, seconds))
        return seconds, fetched

    try:
        small_size, big_size = os.path.getsize(small.iso), os.path.getsize(big.iso)
        small_url, big_url = front.url("small.iso"), front.url("big.iso")
        isofs = args.isofs
        measure("isofs ls -lR (%d files)" % recipes["small"]["files"], [isofs, "ls", "-lR", small_url], small_size)
        measure("isofs cat of one small file", [isofs, "cat", small_url, first_file(small.tree)], small_size)
        big_file = first_file(big.tree, least=MiB)
        cat_s, cat_b = measure("isofs cat of the %d MiB file" % (big_size // MiB), [isofs, "cat", big_url, big_file],
                               big_size)
        target = os.path.join(work, "out")
        os.makedirs(target)
        measure("isofs extract (%d files)" % recipes["small"]["files"], [isofs, "extract", "-q", "-C", target, small_url],
                small_size)
        shutil.rmtree(target, ignore_errors=True)
        curl_small, _ = measure("curl of the whole small image", ["curl", "-sfo", "/dev/null", small_url], small_size)
        curl_s, curl_b = measure("curl of the whole big image", ["curl", "-sfo", "/dev/null", big_url], big_size)
    finally:
        front.stop()
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("Through a front with %g ms per answer and %g MB/s:" % (args.delay * 1000, args.rate / 1e6))
    print("| task | requests | bytes fetched | of the image | time |")
    print("|---|---:|---:|---:|---:|")
    for label, requests, fetched, share, seconds in rows:
        print("| %s | %d | %.2f MiB | %.2f %% | %.2f s |" % (label, requests, fetched / MiB, share * 100, seconds))
    cat_rate, curl_rate = cat_b / cat_s, curl_b / curl_s
    print()
    print("1 GiB file: %.1f MB/s; curl of the image %.1f MB/s: %.2f times curl's rate (goal 0.9 or more)"
          % (cat_rate / 1e6, curl_rate / 1e6, cat_rate / curl_rate))
    print("listing: %.2f %% of the image's bytes (goal under 2 %%)" % (rows[0][3] * 100))


if __name__ == "__main__":
    main()
