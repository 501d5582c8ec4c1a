"""A small ISO 9660 + Rock Ridge image builder for crafted discs.

Real mastering tools refuse to write the discs that matter for extraction
safety (names "..", "", "a/b"; two entries of one name; relocation marks
that point back up the tree), so the tests build those bytes themselves.
Only what the reader looks at is written:

  sector 16      primary volume descriptor (ECMA-119 8.4) with the root record
  sector 17      volume descriptor set terminator (ECMA-119 8.3)
  sector 18, 19  type L and type M path tables holding the root only
  then           directory extents, then file data, each from a whole sector

Directory records follow ECMA-119 9.1; System Use entries are the Rock Ridge
ones of RRIP 1.12 (NM, PX, SL, CL, RE) plus the CD-XA record. Names are
byte strings and are written as given, so anything can be expressed.

    image = Image()
    docs = image.root.dir("docs", mode=0o755, mtime=...)
    docs.file("a.txt", b"text")
    image.root.link("up", "../etc")
    image.write("disc.iso")        # or image.write_raw("disc.bin")

Lower-level hooks: Dir.record() adds a record with any identifier, flags,
extent and System Use bytes; placeholder()/relocated() make CL and RE pairs.
"""

import os
import struct
import time

SECTOR = 2048
RAW_SECTOR = 2352

# ---- number encodings (ECMA-119 7.2, 7.3) ------------------------------------


def both16(value):
    return struct.pack("<H", value) + struct.pack(">H", value)


def both32(value):
    return struct.pack("<I", value) + struct.pack(">I", value)


def record_date(seconds):
    """7-byte recording date (ECMA-119 9.1.5), in UTC."""
    t = time.gmtime(seconds)
    return bytes([t.tm_year - 1900, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0])


def volume_date(seconds):
    """17-byte volume date (ECMA-119 8.4.26.1)."""
    return time.strftime("%Y%m%d%H%M%S00", time.gmtime(seconds)).encode() + b"\0"


# ---- System Use entries (SUSP 4.1, RRIP 4.1) ---------------------------------


def su_entry(signature, data, version=1):
    return signature + bytes([4 + len(data), version]) + data


def as_bytes(text):
    """Names and targets may be given as str (encoded like os.fsencode)."""
    return text if isinstance(text, bytes) else os.fsencode(text)


def nm(name, flags=0):
    return su_entry(b"NM", bytes([flags]) + as_bytes(name))


def px(mode, nlink=1, uid=0, gid=0):
    return su_entry(b"PX", both32(mode) + both32(nlink) + both32(uid) + both32(gid))


def sl(target):
    """An SL entry for a link target: ROOT, CURRENT, PARENT and plain components."""
    components = b""
    target = as_bytes(target)
    parts = target.split(b"/")
    if target.startswith(b"/"):
        components += bytes([0x08, 0])
        parts = parts[1:]
    for part in parts:
        if part == b".":
            components += bytes([0x02, 0])
        elif part == b"..":
            components += bytes([0x04, 0])
        elif part:
            components += bytes([0, len(part)]) + part
    return su_entry(b"SL", bytes([0]) + components)


def cl(block):
    return su_entry(b"CL", both32(block))


def cl_of(directory):
    """A CL entry naming `directory`'s extent, settled once blocks are laid out."""
    return lambda: cl(directory.block)


def re_mark():
    return su_entry(b"RE", b"")


def cdxa(form2):
    """CD-XA system use record (14 bytes): attributes with Mode 2 Form 2."""
    attributes = 0x1000 if form2 else 0x0800
    return struct.pack(">HHH", 0, 0, attributes | 0x0555) + b"XA" + bytes(6)


# ---- the tree ---------------------------------------------------------------

DIR_FLAG = 0x02


class Record:
    """One directory record. `extent` is a Dir, a File, or a block number;
    `su` is bytes, or a list of bytes and callables that give bytes once the
    blocks are laid out (a callable's length must not depend on them)."""

    def __init__(self, identifier, flags, extent, size=None, su=b"", mtime=0):
        self.identifier = identifier
        self.flags = flags
        self.extent = extent
        self.size = size
        self.su = su
        self.mtime = mtime

    def su_bytes(self):
        if isinstance(self.su, (bytes, bytearray)):
            return bytes(self.su)
        return b"".join(part() if callable(part) else part for part in self.su)

    def length(self):
        n = 33 + len(self.identifier)
        if len(self.identifier) % 2 == 0:
            n += 1
        return n + len(self.su_bytes())

    def encode(self):
        extent = self.extent
        if isinstance(extent, (Dir, File)):
            block, size = extent.block, extent.data_length()
        else:
            block, size = extent, 0
        if self.size is not None:
            size = self.size
        out = bytes([self.length(), 0]) + both32(block) + both32(size) + record_date(self.mtime)
        out += bytes([self.flags, 0, 0]) + both16(1) + bytes([len(self.identifier)]) + self.identifier
        if len(self.identifier) % 2 == 0:
            out += b"\0"
        out += self.su_bytes()
        assert len(out) == self.length() and len(out) <= 255, "record too long"
        return out


FORM2_DATA = 2324   # user bytes of a Mode 2 Form 2 sector


class File:
    """File data. A Form 2 file holds 2324 bytes a sector and records its
    length in 2048-byte sectors, as CD-XA discs do."""

    def __init__(self, data, form2=False):
        self.data = data
        self.form2 = form2
        self.block = 0

    def sectors(self):
        return -(-len(self.data) // (FORM2_DATA if self.form2 else SECTOR))

    def data_length(self):
        return self.sectors() * SECTOR if self.form2 else len(self.data)


class Dir:
    def __init__(self, image, parent=None, mode=0o40755, mtime=0):
        self.image = image
        self.parent = parent or self
        self.records = []
        self.block = 0
        self.mode = mode
        self.mtime = mtime
        self.self_su = b""

    # -- high level: Rock Ridge entries with unique ISO 9660 identifiers

    def _identifier(self, directory):
        self.image.serial += 1
        return (b"D%06d" if directory else b"F%06d.;1") % self.image.serial

    def dir(self, name, mode=0o755, mtime=None, su=b""):
        mtime = self.image.mtime if mtime is None else mtime
        child = Dir(self.image, self, 0o40000 | mode, mtime)
        self.records.append(Record(self._identifier(True), DIR_FLAG, child,
                                   su=nm(name) + px(0o40000 | mode, 2) + su, mtime=mtime))
        return child

    def file(self, name, data=b"", mode=0o644, mtime=None, uid=0, gid=0, form2=False):
        mtime = self.image.mtime if mtime is None else mtime
        f = File(data, form2)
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
                                   su=[nm(name) + px(0o40000 | mode, 2), cl_of(target_dir)],
                                   mtime=self.image.mtime))

    def relocated(self, name, mode=0o755):
        """A directory whose own record carries the RE mark (kept in rr_moved)."""
        child = self.dir(name, mode, su=re_mark())
        return child

    def record(self, *args, **kwargs):
        self.records.append(Record(*args, **kwargs))

    # -- layout

    def all_records(self):
        dot = Record(b"\0", DIR_FLAG, self, su=self.self_su, mtime=self.mtime)
        dotdot = Record(b"\1", DIR_FLAG, self.parent, mtime=self.parent.mtime)
        return [dot, dotdot] + self.records

    def sectors(self):
        used, count = 0, 1
        for r in self.all_records():
            if used + r.length() > SECTOR:
                count, used = count + 1, 0
            used += r.length()
        return count

    def data_length(self):
        return self.sectors() * SECTOR

    def encode(self):
        out = bytearray()
        for r in self.all_records():
            if len(out) % SECTOR + r.length() > SECTOR:
                out += bytes(SECTOR - len(out) % SECTOR)
            out += r.encode()
        out += bytes(-len(out) % SECTOR)
        return bytes(out)


class Image:
    def __init__(self, mtime=1262304000, volume_id=b"CRAFTED"):
        self.mtime = mtime
        self.volume_id = volume_id
        self.serial = 0
        self.root = Dir(self, mode=0o40755, mtime=mtime)
        self.root.self_su = su_entry(b"SP", b"\xbe\xef\0")

    def _walk(self):
        """Every Dir and File reachable through records, each once, in order."""
        dirs, files, seen = [], [], set()
        queue = [self.root]
        while queue:
            d = queue.pop(0)
            if id(d) in seen:
                continue
            seen.add(id(d))
            dirs.append(d)
            for r in d.records:
                if isinstance(r.extent, Dir):
                    queue.append(r.extent)
                elif isinstance(r.extent, File) and id(r.extent) not in seen:
                    seen.add(id(r.extent))
                    files.append(r.extent)
        return dirs, files

    def layout(self):
        """Assigns blocks; returns (sectors, form2 sector numbers)."""
        dirs, files = self._walk()
        block = 20
        for d in dirs:
            d.block = block
            block += d.sectors()
        form2 = set()
        for f in files:
            f.block = block
            if f.form2:
                form2.update(range(block, block + f.sectors()))
            block += f.sectors()
        return block, dirs, files, form2

    def sectors(self):
        total, dirs, files, form2 = self.layout()
        image = bytearray(total * SECTOR)
        root = Record(b"\0", DIR_FLAG, self.root, mtime=self.mtime).encode()
        pvd = bytearray(SECTOR)
        pvd[0:8] = b"\x01CD001\x01\x00"
        pvd[8:40] = b" " * 32
        pvd[40:72] = self.volume_id.ljust(32)
        pvd[80:88] = both32(total)
        pvd[120:124] = both16(1)
        pvd[124:128] = both16(1)
        pvd[128:132] = both16(SECTOR)
        pvd[132:140] = both32(10)
        pvd[140:144] = struct.pack("<I", 18)
        pvd[148:152] = struct.pack(">I", 19)
        pvd[156:190] = root
        pvd[190:813] = b" " * (813 - 190)
        for offset in (813, 830, 847, 864):
            pvd[offset:offset + 17] = volume_date(self.mtime) if offset == 813 else b"0" * 16 + b"\0"
        pvd[881] = 1
        image[16 * SECTOR:17 * SECTOR] = pvd
        image[17 * SECTOR:17 * SECTOR + 8] = b"\xffCD001\x01\x00"
        # Path tables (ECMA-119 9.4): the root alone.
        image[18 * SECTOR:18 * SECTOR + 10] = bytes([1, 0]) + struct.pack("<I", self.root.block) + struct.pack("<H", 1) + b"\0\0"
        image[19 * SECTOR:19 * SECTOR + 10] = bytes([1, 0]) + struct.pack(">I", self.root.block) + struct.pack(">H", 1) + b"\0\0"
        for d in dirs:
            data = d.encode()
            image[d.block * SECTOR:d.block * SECTOR + len(data)] = data
        for f in files:
            if not f.form2:
                image[f.block * SECTOR:f.block * SECTOR + len(f.data)] = f.data
        return image, files, form2

    def write(self, path):
        image, files, form2 = self.sectors()
        assert not form2, "Form 2 files need a raw image: write_raw()"
        with open(path, "wb") as out:
            out.write(image)

    def write_raw(self, path):
        """A raw image of 2352-byte Mode 2 sectors (a .bin): Form 1 sectors
        carry the 2048-byte blocks; a Form 2 file's sectors carry 2324 bytes
        each, taken from its data. EDC/ECC are left zero."""
        image, files, form2 = self.sectors()
        payload = {}
        for f in files:
            if f.form2:
                for i in range(f.sectors()):
                    piece = f.data[i * FORM2_DATA:(i + 1) * FORM2_DATA]
                    payload[f.block + i] = piece.ljust(FORM2_DATA, b"\0")
        sync = b"\0" + b"\xff" * 10 + b"\0"
        with open(path, "wb") as out:
            for n in range(len(image) // SECTOR):
                lba = n + 150
                header = bytes([_bcd(lba // 4500), _bcd(lba // 75 % 60), _bcd(lba % 75), 2])
                if n in form2:
                    sub = bytes([1, 1, 0x20, 0]) * 2
                    out.write(sync + header + sub + payload[n] + bytes(4))
                else:
                    sub = bytes([0, 0, 0x08, 0]) * 2
                    out.write(sync + header + sub + image[n * SECTOR:(n + 1) * SECTOR] + bytes(280))


def _bcd(value):
    return (value // 10) * 16 + value % 10
