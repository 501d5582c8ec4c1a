"""Crafted ISO 9660 + Rock Ridge discs for the script tests.

Real mastering tools refuse to write the discs that matter for extraction
safety (names "..", "", "a/b"; two entries of one name; relocation marks
that point back up the tree), so the tests describe those trees here and
the tests' one image builder lays them out: the craft_image command
(craft_image.cpp beside this file, over the C++ builder), found in
$ISOFS_CRAFT. Names are byte strings and are written as given, so anything
can be expressed.

    image = Image()
    docs = image.root.dir("docs", mode=0o755, mtime=...)
    docs.file("a.txt", b"text")
    image.root.link("up", "../etc")
    image.write("disc.iso")        # or image.write_raw("disc.bin")

Lower-level hooks: Dir.record() adds a record with any identifier, flags,
extent and System Use entries (nm, px, sl, cl_of, re_mark, cdxa, or bytes);
placeholder()/relocated() make CL and RE pairs.
"""

import json
import os
import struct
import subprocess
import tempfile

SECTOR = 2048
DIR_FLAG = 0x02
NM_CURRENT = 0x02
NM_PARENT = 0x04


def both16(value):
    """A both-endian 16-bit number (for patching descriptor bytes)."""
    return struct.pack("<H", value) + struct.pack(">H", value)


def both32(value):
    return struct.pack("<I", value) + struct.pack(">I", value)


def as_bytes(text):
    """Names and targets may be given as str (encoded like os.fsencode)."""
    return text if isinstance(text, bytes) else os.fsencode(text)


# ---- System Use entries, built by craft_image -------------------------------
#
# Each is a list of one entry, so that entries add up as bytes would
# (nm(...) + px(...)); an area is a list of entries, lists of them, or bytes.


def nm(name, flags=0):
    return [{"nm": as_bytes(name).hex(), "flags": flags}]


def px(mode, nlink=1, uid=0, gid=0):
    return [{"px": [mode, nlink, uid, gid]}]


def sl(target):
    """A link target: ROOT, CURRENT, PARENT and plain components."""
    return [{"sl": as_bytes(target).hex()}]


def cl_of(directory, plus=0):
    """A CL entry naming `directory`'s extent (`plus` blocks past its start)."""
    return [{"cl": directory, "plus": plus}]


def re_mark():
    return [{"re": True}]


def cdxa(form2):
    """The CD-XA system use record, Mode 2 Form 2 or Form 1."""
    return [{"xa": bool(form2)}]


# ---- the tree ---------------------------------------------------------------


class Record:
    """One directory record. `extent` is a Dir, a File, or a block number;
    `su` is bytes or a list of entries (dicts above, or bytes)."""

    def __init__(self, identifier, flags, extent, size=None, su=b"", mtime=0):
        self.identifier = identifier
        self.flags = flags
        self.extent = extent
        self.size = size
        self.su = su
        self.mtime = mtime

    def spec(self, index):
        out = {"identifier": self.identifier.hex(), "flags": self.flags, "mtime": self.mtime,
               "su": su_spec(self.su, index)}
        if isinstance(self.extent, Dir):
            out["dir"] = index[id(self.extent)]
        elif isinstance(self.extent, File):
            out["file"] = index[id(self.extent)]
        else:
            out["block"] = self.extent
        if self.size is not None:
            out["size"] = self.size
        return out


def su_spec(su, index):
    if isinstance(su, (bytes, bytearray)):
        return [{"bytes": bytes(su).hex()}]
    if isinstance(su, dict):
        if "cl" in su:
            return [{"cl": index[id(su["cl"])], "plus": su["plus"]}]
        return [su]
    return [entry for part in su for entry in su_spec(part, index)]


class File:
    """File data. A Form 2 file holds 2324 bytes a sector and records its
    length in 2048-byte sectors, as CD-XA discs do."""

    def __init__(self, data, form2=False):
        self.data = data
        self.form2 = form2


class Dir:
    def __init__(self, image, parent=None, mode=0o40755, mtime=0):
        self.image = image
        self.parent = parent or self
        self.records = []
        self.mode = mode
        self.mtime = mtime
        self.self_su = []     # in the "." record
        self.parent_su = []   # in the ".." record
        image.dirs.append(self)

    # -- high level: Rock Ridge entries with unique ISO 9660 identifiers

    def _identifier(self, directory):
        self.image.serial += 1
        return (b"D%06d" if directory else b"F%06d.;1") % self.image.serial

    def dir(self, name, mode=0o755, mtime=None, su=()):
        mtime = self.image.mtime if mtime is None else mtime
        child = Dir(self.image, self, 0o40000 | mode, mtime)
        self.records.append(Record(self._identifier(True), DIR_FLAG, child,
                                   su=[nm(name), px(0o40000 | mode, 2), su], mtime=mtime))
        return child

    def file(self, name, data=b"", mode=0o644, mtime=None, uid=0, gid=0, form2=False):
        mtime = self.image.mtime if mtime is None else mtime
        f = File(data, form2)
        self.image.files.append(f)
        su = nm(name) + px(0o100000 | mode, 1, uid, gid)
        if form2:
            su += cdxa(True)   # after the Rock Ridge entries, which a CD-XA record would end
        self.records.append(Record(self._identifier(False), 0, f, su=su, mtime=mtime))
        return f

    def link(self, name, target, mtime=None):
        mtime = self.image.mtime if mtime is None else mtime
        su = nm(name) + px(0o120777) + sl(target)
        self.records.append(Record(self._identifier(False), 0, 0, su=su, mtime=mtime))

    def special(self, name, mode):
        self.records.append(Record(self._identifier(False), 0, 0, su=nm(name) + px(mode),
                                   mtime=self.image.mtime))

    def placeholder(self, name, target_dir, mode=0o755):
        """A Rock Ridge CL placeholder whose directory is `target_dir`'s extent."""
        self.records.append(Record(self._identifier(False), 0, 0,
                                   su=nm(name) + px(0o40000 | mode, 2) + cl_of(target_dir),
                                   mtime=self.image.mtime))

    def relocated(self, name, mode=0o755):
        """A directory whose own record carries the RE mark (kept in rr_moved)."""
        return self.dir(name, mode, su=re_mark())

    def record(self, *args, **kwargs):
        self.records.append(Record(*args, **kwargs))

    def dots_named_by_flags(self):
        """NM entries in the "." and ".." records that say CURRENT and
        PARENT and record no name, as older mastering tools write them."""
        self.self_su = [self.self_su, nm("", NM_CURRENT)]
        self.parent_su = [self.parent_su, nm("", NM_PARENT)]


class Image:
    def __init__(self, mtime=1262304000, volume_id=b"CRAFTED"):
        self.mtime = mtime
        self.volume_id = volume_id
        self.serial = 0
        self.dirs = []
        self.files = []
        self.root = Dir(self, mode=0o40755, mtime=mtime)
        self.root.self_su = [{"sp": True}]   # SUSP's indicator, first in the root's "."

    def spec(self):
        index = {id(d): i for i, d in enumerate(self.dirs)}
        index.update({id(f): i for i, f in enumerate(self.files)})
        return {
            "volume_id": self.volume_id.decode(),
            "mtime": self.mtime,
            "dirs": [{"parent": index[id(d.parent)], "mtime": d.mtime,
                      "self_su": su_spec(d.self_su, index),
                      "parent_su": su_spec(d.parent_su, index),
                      "records": [r.spec(index) for r in d.records]} for d in self.dirs],
            "files": [{"data": f.data.hex(), "form2": f.form2} for f in self.files],
        }

    def _craft(self, path, raw):
        tool = os.environ.get("ISOFS_CRAFT")
        if not tool:
            raise RuntimeError("ISOFS_CRAFT names no craft_image command")
        subprocess.run([tool] + (["--raw"] if raw else []) + [path],
                       input=json.dumps(self.spec()).encode(), check=True, timeout=120)

    def write(self, path):
        """Plain 2048-byte sectors."""
        self._craft(path, raw=False)

    def write_raw(self, path):
        """A raw image of 2352-byte Mode 2 sectors (a .bin): Form 1 sectors
        carry the 2048-byte blocks; a Form 2 file's sectors carry 2324 bytes
        each, taken from its data. Form 1 sectors carry their EDC; ECC is
        left zero, as is the optional EDC of Form 2."""
        self._craft(path, raw=True)

    def bytes(self):
        """The plain image's bytes."""
        with tempfile.TemporaryDirectory(prefix="isofs-craft-") as work:
            path = os.path.join(work, "disc.iso")
            self.write(path)
            with open(path, "rb") as f:
                return f.read()


def shared_subdirectories(levels, names=("A", "B"), bottom="end.txt"):
    """An image of `levels` directories, each led to from the one above by
    a record of every name in `names`, and a file `bottom` in the last:
    len(names) ** levels paths to that file in a disc of a few blocks per
    level, the shape a walk must enter once per directory to end."""
    image = Image()
    d = image.root
    for _ in range(levels):
        child = Dir(image, d, 0o40755, image.mtime)
        for name in names:
            d.record(name.encode(), DIR_FLAG, child, su=nm(name) + px(0o40755, 2), mtime=image.mtime)
        d = child
    d.file(bottom, b"the end\n")
    return image


if __name__ == "__main__":
    # craft_iso.py shared-subdirectories LEVELS OUT: for the shell tests.
    import sys
    if len(sys.argv) != 4 or sys.argv[1] != "shared-subdirectories":
        sys.exit("usage: craft_iso.py shared-subdirectories LEVELS OUT")
    shared_subdirectories(int(sys.argv[2])).write(sys.argv[3])
