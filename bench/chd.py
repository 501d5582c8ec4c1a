#!/usr/bin/env python3
"""What reading a CHD costs: `isofs cat` of a 600 MiB file from a CD CHD
(chdman createcd of an .iso) beside `chdman extractcd` of the same CHD,
which decompresses every hunk as the cat does and writes the disc out as a
.bin and .cue; and `isofs cat` of the same file from the .iso itself, the
floor. Times by hyperfine (page cache warm), peak memory by GNU time.

    bench/chd.py [--quick] [--runs N] [--isofs PATH]

The image is made once from a seeded tree and kept under bench/.cache/chd/
(BENCH_DIR moves it): the file's bytes are a mix of text, runs and random
bytes, so that chdman compresses its hunks with each of its CD codecs, as
the data of real discs. Goal: the cat takes no longer than chdman's
extraction (ratio 1.0 or less). A measuring tool: it never fails on a
missed goal.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(HERE)
MiB = 1 << 20
SEED = 26


def mixed_bytes(size, rng):
    """`size` bytes cut from a few templates of 1 MiB: English-like text,
    runs of repeated bytes, tables of small numbers and random bytes, in
    turn; each 1 MiB taken from a template at an offset of its own, so that
    no two hunks are alike."""
    words = [w.encode() for w in ("disc", "track", "sector", "frame", "volume", "record", "block",
                                  "session", "the", "of", "and", "a", "to", "in", "is", "data")]
    templates = []
    for kind in range(4):
        out = bytearray()
        while len(out) < 2 * MiB:
            if kind == 0:
                out += b" ".join(rng.choice(words) for _ in range(64)) + b".\n"
            elif kind == 1:
                out += bytes([rng.randrange(256)]) * rng.randrange(1, 200) + rng.randbytes(rng.randrange(1, 40))
            elif kind == 2:
                out += b"".join(rng.randrange(0, 2000).to_bytes(2, "little") for _ in range(512))
            else:
                out += rng.randbytes(64 * 1024)
        templates.append(bytes(out))
    with_random = [0, 1, 2, 0, 1, 2, 3]   # random bytes a seventh of the file
    left = size
    while left > 0:
        n = min(MiB, left)
        t = templates[rng.choice(with_random)]
        at = rng.randrange(0, len(t) - n)
        yield t[at:at + n]
        left -= n


def make_image(cache, size, log):
    """The .iso and its CHD, made once per size."""
    base = os.path.join(cache, "big-%dMiB" % (size // MiB))
    iso, chd = base + ".iso", base + ".chd"
    if os.path.exists(chd):
        return iso, chd
    os.makedirs(cache, exist_ok=True)
    tree = tempfile.mkdtemp(dir=cache)
    try:
        log("chd: writing a tree with a file of %d MiB" % (size // MiB))
        rng = random.Random(SEED)
        with open(os.path.join(tree, "bigfile"), "wb") as f:
            for part in mixed_bytes(size, rng):
                f.write(part)
        with open(os.path.join(tree, "readme.txt"), "wb") as f:
            f.write(b"the benchmark's CHD\n")
        for dirpath, _, filenames in os.walk(tree):
            for name in filenames:
                os.utime(os.path.join(dirpath, name), (946684800, 946684800))
        log("chd: genisoimage, then chdman createcd")
        # chdman takes its input's kind from the name: the .iso is named so
        # before the CHD is made, and the CHD only once whole.
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", iso + ".part", tree], check=True)
        os.rename(iso + ".part", iso)
        subprocess.run(["chdman", "createcd", "-f", "-i", iso, "-o", chd + ".part"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.rename(chd + ".part", chd)
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    return iso, chd


def hyperfine(commands, runs, prepare=None):
    """Median and standard deviation of each command, in seconds."""
    fd, out = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    args = ["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(runs), "--export-json", out]
    if prepare:
        args += ["--prepare", prepare]
    subprocess.run(args + commands, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        results = json.load(f)["results"]
    os.unlink(out)
    return [(r["median"], r["stddev"]) for r in results]


def peak_rss(command):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, check=True)
    return int(result.stderr.decode().strip().splitlines()[-1]) * 1024


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="a file of 64 MiB")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--isofs", default=os.path.join(REPO, "build", "isofs"))
    p.add_argument("--cache", default=os.path.join(os.environ.get("BENCH_DIR", os.path.join(HERE, ".cache")),
                                                   "chd"))
    args = p.parse_args()
    for tool in ("hyperfine", "chdman", "genisoimage", "/usr/bin/time"):
        if not shutil.which(tool):
            print("chd: %s is not installed" % tool, file=sys.stderr)
            return 1
    size = (64 if args.quick else 600) * MiB
    iso, chd = make_image(args.cache, size, lambda m: print(m, file=sys.stderr))
    info = subprocess.run(["chdman", "info", "-v", "-i", chd], stdout=subprocess.PIPE, check=True).stdout.decode()
    print("chd: %s, %d bytes (%.0f %% of the .iso)" % (os.path.basename(chd), os.path.getsize(chd),
                                                       100.0 * os.path.getsize(chd) / os.path.getsize(iso)))
    for line in info.splitlines():
        if "%" in line and ("CD " in line or "Copy" in line or "Uncompressed" in line):
            print("  hunks: " + " ".join(line.split()))

    work = tempfile.mkdtemp(dir=args.cache)
    try:
        out_bin, out_cue, out_file = (os.path.join(work, n) for n in ("x.bin", "x.cue", "bigfile"))
        cat_null = "%s cat %s /bigfile >/dev/null" % (args.isofs, chd)
        cat_file = "%s cat %s /bigfile >%s" % (args.isofs, chd, out_file)
        extract = "chdman extractcd -f -i %s -o %s -ob %s >/dev/null 2>&1" % (chd, out_cue, out_bin)
        cat_iso = "%s cat %s /bigfile >/dev/null" % (args.isofs, iso)
        clean = "rm -f %s %s %s" % (out_bin, out_cue, out_file)
        times = hyperfine([cat_null, cat_file, extract, cat_iso], args.runs, prepare=clean)
        names = ["isofs cat CHD >/dev/null", "isofs cat CHD >file", "chdman extractcd", "isofs cat ISO >/dev/null"]
        print("%-28s %10s %8s %14s" % ("command", "median", "stddev", "peak memory"))
        for name, (median, stddev), command in zip(names, times, [cat_null, cat_file, extract, cat_iso]):
            subprocess.run(clean, shell=True, check=True)
            print("%-28s %9.3fs %7.3fs %11.1f MiB" % (name, median, stddev, peak_rss(command) / MiB))
        print("ratio isofs cat CHD >file / chdman extractcd: %.2f (goal 1.0 or less)" % (times[1][0] / times[2][0]))
        print("ratio isofs cat CHD >/dev/null / chdman extractcd: %.2f" % (times[0][0] / times[2][0]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
