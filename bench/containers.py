#!/usr/bin/env python3
"""What a disc's container costs: `isofs cat` of a 600 MB file from a cue
sheet of one file per track (the data track's .bin and two audio tracks'),
against the same tracks in one .bin behind a cue sheet of one file, and
against the plain 2048-byte image the tracks were made from; the raw
sectors' EDC is checked in the two raw readings (and not, with -o noedc, in
a third). hyperfine times each, page cache warm.

    bench/containers.py [--size MB] [--isofs PATH] [--work DIR]

genisoimage masters the image; bench/rawcd.c writes its raw sectors. A
measuring tool: it prints the table and never fails on a figure.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(HERE)
RAW = 2352


def msf(frames):
    return "%02d:%02d:%02d" % (frames // 75 // 60, frames // 75 % 60, frames % 75)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size", type=int, default=600, help="the file's size in MB (default 600)")
    p.add_argument("--isofs", default=os.path.join(REPO, "build", "isofs"))
    p.add_argument("--work", help="where the images go (default: a temporary directory)")
    args = p.parse_args()
    for tool in ("genisoimage", "hyperfine", "cc"):
        if not shutil.which(tool):
            sys.exit("%s is not installed" % tool)
    work = args.work or tempfile.mkdtemp(prefix="isofs-bench-containers-")
    os.makedirs(work, exist_ok=True)
    tree = os.path.join(work, "tree")
    big = os.path.join(tree, "big.dat")
    if not os.path.exists(big) or os.path.getsize(big) != args.size * 1000 * 1000:
        os.makedirs(tree, exist_ok=True)
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            left = args.size * 1000 * 1000
            while left > 0:
                f.write(chunk[:min(left, len(chunk))])
                left -= len(chunk)
    iso = os.path.join(work, "disc.iso")
    subprocess.run(["genisoimage", "-quiet", "-R", "-o", iso, tree], check=True)
    rawcd = os.path.join(work, "rawcd")
    subprocess.run(["cc", "-O2", "-o", rawcd, os.path.join(HERE, "rawcd.c")], check=True)
    track1 = os.path.join(work, "disc (Track 1).bin")
    subprocess.run([rawcd, iso, track1], check=True)
    audio = [os.path.join(work, "disc (Track %d).bin" % n) for n in (2, 3)]
    for n, path in enumerate(audio):
        with open(path, "wb") as f:
            f.write(bytes([n + 1]) * (RAW * (150 + 4000)))
    data_sectors = os.path.getsize(track1) // RAW
    multi = os.path.join(work, "multi.cue")
    with open(multi, "w") as f:
        f.write('FILE "disc (Track 1).bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')
        for n, path in enumerate(audio, 2):
            f.write('FILE "%s" BINARY\n  TRACK %02d AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n'
                    % (os.path.basename(path), n))
    one = os.path.join(work, "one.bin")
    with open(one, "wb") as out:
        for path in [track1] + audio:
            with open(path, "rb") as f:
                shutil.copyfileobj(f, out, 1 << 20)
    single = os.path.join(work, "one.cue")
    with open(single, "w") as f:
        f.write('FILE "one.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')
        at = data_sectors
        for n in (2, 3):
            f.write('  TRACK %02d AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n' % (n, msf(at), msf(at + 150)))
            at += 150 + 4000
    isofs = os.path.abspath(args.isofs)
    commands = [
        ("plain image", "%s cat %s /big.dat" % (isofs, iso)),
        ("one .bin", "%s cat %s /big.dat" % (isofs, single)),
        ("multi-file cue", "%s cat '%s' /big.dat" % (isofs, multi)),
        ("multi-file cue, -o noedc", "%s -o noedc cat '%s' /big.dat" % (isofs, multi)),
    ]
    # Every reading gives the file as it is.
    for _, command in commands:
        got = subprocess.run(command + " | cmp - " + big, shell=True)
        if got.returncode != 0:
            sys.exit("not the file's bytes: " + command)
    hyper = ["hyperfine", "--warmup", "1", "--runs", "5", "--style", "basic", "--output", "null"]
    for name, command in commands:
        hyper += ["-n", name, command]
    subprocess.run(hyper, check=True)


if __name__ == "__main__":
    main()
