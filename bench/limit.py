#!/usr/bin/env python3
"""The physical limit of a task on the slow-drive model (bench/slowdrive.c):
the time the drive needs for the blocks the task cannot do without, read
once each in increasing block order.

Those blocks are the volume descriptors (block 16 up to the set terminator),
every directory extent reachable from the root, and the data of the files
the task reads (every file, none, or the files named). Each is counted in
whole 2048-byte blocks; the model then prices them as it prices reads: a
read starting at most `gap` bytes past the head costs its bytes from the
head, any other seeks first.

    bench/limit.py IMAGE                  descriptors, directories, all data
    bench/limit.py IMAGE --files none     descriptors and directories only
    bench/limit.py IMAGE --files /a /b    ... and the data of /a and /b

The image is read here with a small reader of its own: directory records and
the Rock Ridge NM entries of their System Use areas (names moved to
continuation areas are matched by their ISO 9660 names).
"""

import argparse
import struct
import sys

BLOCK = 2048


class Model:
    def __init__(self, rate=10e6, seek_ms=20.0, seek_ms_per_100mb=20.0, seek_max_ms=120.0,
                 gap=128 * 1024):
        self.rate = rate
        self.seek = seek_ms / 1e3
        self.seek_per_byte = seek_ms_per_100mb / 1e3 / 100e6
        self.seek_max = seek_max_ms / 1e3
        self.gap = gap

    def cost(self, ranges):
        """Seconds and seeks to read the byte ranges [(start, end)] in the
        order given, the head starting at 0."""
        head, total, seeks = 0, 0.0, 0
        for start, end in ranges:
            if head <= start <= head + self.gap:
                total += (end - head) / self.rate
            else:
                seeks += 1
                total += min(self.seek + self.seek_per_byte * abs(start - head), self.seek_max)
                total += (end - start) / self.rate
            head = end
        return total, seeks


def _merge(ranges):
    out = []
    for start, end in sorted(ranges):
        if out and start <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], end))
        else:
            out.append((start, end))
    return out


def _blocks(start_block, length):
    end = start_block * BLOCK + ((length + BLOCK - 1) // BLOCK) * BLOCK
    return (start_block * BLOCK, end)


def _rr_name(su):
    """The Rock Ridge name of a System Use area, or None."""
    name, i = None, 0
    while i + 4 <= len(su):
        sig, ln = su[i:i + 2], su[i + 2]
        if ln < 4 or i + ln > len(su):
            break
        if sig == b"NM" and ln >= 5:
            name = (name or b"") + su[i + 5:i + ln]
        i += ln
    return name


class Image:
    def __init__(self, path):
        self.f = open(path, "rb")
        self.size = self.f.seek(0, 2)

    def read(self, block, count=1):
        self.f.seek(block * BLOCK)
        return self.f.read(count * BLOCK)

    def descriptors(self):
        """The range of the descriptor set and the root record's extent."""
        block, root = 16, None
        while block * BLOCK < self.size:
            d = self.read(block)
            if d[1:6] != b"CD001":
                break
            if d[0] == 1 and root is None:
                root = struct.unpack_from("<I", d, 156 + 2)[0], struct.unpack_from("<I", d, 156 + 10)[0]
            block += 1
            if d[0] == 255:
                break
        if root is None:
            sys.exit("limit: no primary volume descriptor")
        return (16 * BLOCK, block * BLOCK), root

    def records(self, extent, length):
        data = self.read(extent, (length + BLOCK - 1) // BLOCK)[:length]
        i = 0
        while i < len(data):
            n = data[i]
            if n == 0:
                i = (i // BLOCK + 1) * BLOCK
                continue
            if n < 34 or i + n > len(data):
                break
            r = data[i:i + n]
            name_len = r[32]
            ident = r[33:33 + name_len]
            su = r[33 + name_len + (1 - name_len % 2):]
            if ident not in (b"\0", b"\1"):
                yield (struct.unpack_from("<I", r, 2)[0], struct.unpack_from("<I", r, 10)[0],
                       r[25], _rr_name(su) or ident.split(b";")[0])
            i += n

    def walk(self):
        """(directory extents, {path: [file extents]}), each directory once."""
        _, (root, root_len) = self.descriptors()
        dirs, files, seen = [], {}, set()
        todo = [(b"", root, root_len)]
        while todo:
            path, extent, length = todo.pop()
            if extent in seen:
                continue
            seen.add(extent)
            dirs.append(_blocks(extent, length))
            for ext, ln, flags, name in self.records(extent, length):
                p = path + b"/" + name
                if flags & 2:
                    todo.append((p, ext, ln))
                else:
                    files.setdefault(p.decode("utf-8", "surrogateescape"), []).append(
                        _blocks(ext, ln))
        return dirs, files


def limit(path, files="all", model=None):
    """(seconds, seeks, bytes) of the task's blocks under the model; files
    is "all", "none" or a list of paths."""
    model = model or Model()
    img = Image(path)
    desc, _ = img.descriptors()
    dirs, by_path = img.walk()
    ranges = [desc] + dirs
    if files == "all":
        for extents in by_path.values():
            ranges += extents
    elif files != "none":
        for p in files:
            if p not in by_path:
                sys.exit("limit: %s: no such file in the image" % p)
            ranges += by_path[p]
    ranges = [r for r in _merge(ranges) if r[1] > r[0]]
    seconds, seeks = model.cost(ranges)
    return seconds, seeks, sum(e - s for s, e in ranges)


def main():
    p = argparse.ArgumentParser(description="The physical limit of a task on the slow-drive model.")
    p.add_argument("image")
    p.add_argument("--files", nargs="+", default=["all"],
                   help="'all' (default), 'none', or the paths of the files read")
    p.add_argument("--rate", type=float, default=10e6, help="bytes per second (10e6)")
    p.add_argument("--seek-ms", type=float, default=20.0)
    p.add_argument("--seek-ms-per-100mb", type=float, default=20.0)
    p.add_argument("--seek-max-ms", type=float, default=120.0)
    p.add_argument("--gap", type=int, default=128 * 1024)
    a = p.parse_args()
    files = a.files[0] if a.files in (["all"], ["none"]) else a.files
    m = Model(a.rate, a.seek_ms, a.seek_ms_per_100mb, a.seek_max_ms, a.gap)
    seconds, seeks, nbytes = limit(a.image, files, m)
    print("%.3f s  %d seeks  %d bytes" % (seconds, seeks, nbytes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
