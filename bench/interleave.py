#!/usr/bin/env python3
"""Times shell commands in turn, one run of each per round, so that a
machine whose speed drifts (other jobs, the state of its memory) weighs on
all of them alike; hyperfine runs all the runs of one command before the
next. Prints per command the median, the fastest and the slowest run, and
the first command's median over each one's.

    bench/interleave.py [--rounds N] [--warmup N] LABEL=COMMAND ...

Example, a repeat read through the mount against its floors:

    bench/interleave.py --rounds 20 --warmup 2 \\
        'isofs=cat MNT/bigfile >/dev/null' 'no-work=cat ZMNT/bigfile >/dev/null' \\
        'image=cat big.iso >/dev/null'

A command that fails stops the run (exit status 1).
"""

import argparse
import statistics
import subprocess
import sys
import time


def run(command):
    start = time.monotonic()
    done = subprocess.run(command, shell=True, executable="/bin/bash")
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("interleave: %r failed (exit %d)" % (command, done.returncode))
    return elapsed


def fmt(s):
    return "%.3f s" % s if s >= 1 else "%.2f ms" % (s * 1000)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--warmup", type=int, default=1, help="rounds run first and not counted")
    p.add_argument("commands", nargs="+", metavar="LABEL=COMMAND")
    args = p.parse_args()
    commands = []
    for c in args.commands:
        label, sep, command = c.partition("=")
        if not sep or not label or not command:
            p.error("%r is not LABEL=COMMAND" % c)
        commands.append((label, command))
    times = {label: [] for label, _ in commands}
    for r in range(args.warmup + args.rounds):
        for label, command in commands:
            t = run(command)
            if r >= args.warmup:
                times[label].append(t)
    base = statistics.median(times[commands[0][0]])
    width = max(len(label) for label, _ in commands)
    print("%d rounds after %d warm-up, one run of each command per round" % (args.rounds, args.warmup))
    for label, command in commands:
        ts = times[label]
        med = statistics.median(ts)
        print("%-*s  median %10s  min %10s  max %10s  %s / this %.2f   %s" % (
            width, label, fmt(med), fmt(min(ts)), fmt(max(ts)), commands[0][0], base / med, command))


if __name__ == "__main__":
    main()
