"""Disc images in the containers people keep CDs in, made by this test from
a plain 2048-byte image that genisoimage or xorriso mastered: raw 2352-byte
sectors (sync, header, data, EDC as a disc carries them), cue sheets of one
file or of one file per track, Redump's two-session sheets, CloneCD (.ccd,
.img, .sub), Nero (.nrg) and Alcohol (.mds, .mdf), each written by the
format's published layout. Audio tracks are noise of their own length.

    sectors = raw_mode1(iso_bytes, first_lba=0)
"""

import os
import struct
import wave

import cd_sectors
from cd_sectors import bcd

SECTOR = 2048
RAW = 2352


def mode1_sector(lba, user):
    """One Mode 1 sector as the disc holds it; ECC left zero (not checked)."""
    return cd_sectors.mode1_sector(lba, user, with_ecc=False)


def raw_mode1(image, first_lba=0, pregap=0):
    """The 2048-byte blocks of `image` as raw Mode 1 sectors from disc
    address `first_lba` on, after `pregap` sectors of zeros before it."""
    out = bytearray()
    for i in range(pregap):
        out += mode1_sector(first_lba - pregap + i, b"")
    for i in range(0, len(image), SECTOR):
        out += mode1_sector(first_lba + i // SECTOR, image[i:i + SECTOR])
    return bytes(out)


def audio(sectors, seed):
    """Noise of `sectors` 2352-byte frames, different for each seed."""
    return (bytes([(seed * 37 + i * 13) & 0xFF for i in range(251)]) * (sectors * RAW // 251 + 1))[:sectors * RAW]


def msf(frames):
    return "%02d:%02d:%02d" % (frames // 75 // 60, frames // 75 % 60, frames % 75)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_wave(path, sectors, seed):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(audio(sectors, seed))


# ---- cue sheets ----------------------------------------------------------------


def single_file_cue(work, name, iso):
    """One .bin: the data track, then two audio tracks, the first with a
    stored pregap (INDEX 00)."""
    data = raw_mode1(iso)
    n = len(data) // RAW
    write(os.path.join(work, name + ".bin"), data + audio(150 + 300, 1) + audio(200, 2))
    cue = ('FILE "%s.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
           '  TRACK 02 AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n'
           '  TRACK 03 AUDIO\n    INDEX 01 %s\n') % (name, msf(n), msf(n + 150), msf(n + 450))
    path = os.path.join(work, name + ".cue")
    write(path, cue.encode())
    return path


def multi_file_cue(work, name, iso):
    """One file per track as Redump lays them out: the data track, an audio
    track with its pregap stored, and one more audio track in a WAVE file."""
    t1 = "%s (Track 1).bin" % name
    t2 = "%s (Track 2).bin" % name
    t3 = "%s (Track 3).wav" % name
    write(os.path.join(work, t1), raw_mode1(iso))
    write(os.path.join(work, t2), audio(150 + 400, 3))
    write_wave(os.path.join(work, t3), 250, 4)
    cue = ('FILE "%s" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
           'FILE "%s" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n'
           'FILE "%s" WAVE\n  TRACK 03 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n') % (t1, t2, t3)
    path = os.path.join(work, name + ".cue")
    write(path, cue.encode())
    return path


# Redump's session gap: the first session's lead-out (90 s) and the second's
# lead-in (60 s) and its first track's pregap (2 s).
SESSION_GAP = 6750 + 4500 + 150
AUDIO1, AUDIO2 = 1000, 500


def second_session_start():
    """Where the data session of two_session_cue starts."""
    return AUDIO1 + 150 + AUDIO2 + SESSION_GAP


def two_session_cue(work, name, session_iso):
    """An enhanced CD as Redump keeps it: two audio tracks in session 1, the
    data track in session 2 with its pregap stored; `session_iso` is the
    data session mastered for its start (genisoimage -C)."""
    start = second_session_start()
    files = ["%s (Track %d).bin" % (name, n) for n in (1, 2, 3)]
    write(os.path.join(work, files[0]), audio(AUDIO1, 5))
    write(os.path.join(work, files[1]), audio(150 + AUDIO2, 6))
    write(os.path.join(work, files[2]), raw_mode1(session_iso, start, pregap=150))
    cue = ('REM SESSION 01\nFILE "%s" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n'
           'FILE "%s" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n'
           'REM LEAD-OUT 01:30:00\nREM SESSION 02\nFILE "%s" BINARY\n  TRACK 03 MODE1/2352\n'
           '    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n') % tuple(files)
    path = os.path.join(work, name + ".cue")
    write(path, cue.encode())
    return path


# ---- CloneCD -------------------------------------------------------------------


def clonecd(work, name, iso, audio_sectors=300, drop=None):
    """disc.ccd, disc.img (the data track raw, then an audio track) and an
    empty disc.sub; `drop` leaves one key out of the control file."""
    data = raw_mode1(iso)
    n = len(data) // RAW
    write(os.path.join(work, name + ".img"), data + audio(audio_sectors, 7))
    write(os.path.join(work, name + ".sub"), bytes(96 * (n + audio_sectors)))
    lead_out = n + audio_sectors

    def entry(i, point, control, plba):
        f = plba + 150
        return ("[Entry %d]\nSession=1\nPoint=0x%02x\nADR=0x01\nControl=0x%02x\nTrackNo=0\nAMin=0\nASec=0\n"
                "AFrame=0\nALBA=-150\nZero=0\nPMin=%d\nPSec=%d\nPFrame=%d\nPLBA=%d\n") % (
            i, point, control, f // 75 // 60, f // 75 % 60, f % 75, plba)
    text = "[CloneCD]\nVersion=3\n[Disc]\nTocEntries=5\nSessions=1\nDataTracksScrambled=0\nCDTextLength=0\n"
    text += "[Session 1]\nPreGapMode=1\nPreGapSubC=0\n"
    text += entry(0, 0xA0, 4, 4350 - 150) + entry(1, 0xA1, 0, 2 * 4500 - 150) + entry(2, 0xA2, 0, lead_out)
    text += entry(3, 1, 4, 0) + entry(4, 2, 0, n)
    text += "[TRACK 1]\nMODE=1\nINDEX 1=0\n[TRACK 2]\nMODE=0\nINDEX 1=%d\n" % n
    if drop:
        section, key = drop
        lines = text.split("\n")
        out, current = [], None
        for line in lines:
            if line.startswith("["):
                current = line
            if current == section and line.split("=")[0] == key:
                continue
            out.append(line)
        text = "\n".join(out)
    path = os.path.join(work, name + ".ccd")
    write(path, text.encode())
    return path


# ---- Nero ------------------------------------------------------------------------


def nrg(work, name, iso):
    """A Nero image of the second version: the data track's 2048-byte
    blocks, an audio track, then the chunks CUEX, DAOX, SINF, MTYP and END!
    and the NER5 footer."""
    audio_sectors = 300
    n = len(iso) // SECTOR
    body = iso + audio(audio_sectors, 8)

    def cue_entry(ctrl, track, index, lba):
        return struct.pack(">BBBBi", ctrl, bcd(track) if track < 100 else track, bcd(index), 0, lba)
    cuex = (cue_entry(0x41, 0, 0, -150) + cue_entry(0x41, 1, 0, -150) + cue_entry(0x41, 1, 1, 0) +
            cue_entry(0x01, 2, 0, n) + cue_entry(0x01, 2, 1, n) + cue_entry(0x01, 0xAA, 1, n + audio_sectors))

    def dao_track(size, mode, i0, i1, end):
        return bytes(12) + struct.pack(">HHH", size, mode, 1) + struct.pack(">QQQ", i0, i1, end)
    daox_tracks = dao_track(2048, 0x0000, 0, 0, n * SECTOR)
    daox_tracks += dao_track(2352, 0x0700, n * SECTOR, n * SECTOR, n * SECTOR + audio_sectors * RAW)
    daox = struct.pack(">I", 22 + len(daox_tracks)) + bytes(14) + struct.pack(">HBB", 0x0001, 1, 2) + daox_tracks

    def chunk(tag, data):
        return tag + struct.pack(">I", len(data)) + data
    chunks = chunk(b"CUEX", cuex) + chunk(b"DAOX", daox) + chunk(b"SINF", struct.pack(">I", 2))
    chunks += chunk(b"MTYP", struct.pack(">I", 1)) + chunk(b"END!", b"")
    path = os.path.join(work, name + ".nrg")
    write(path, body + chunks + b"NER5" + struct.pack(">Q", len(body)))
    return path


# ---- Alcohol ---------------------------------------------------------------------


def mds(work, name, iso):
    """name.mds and name.mdf: one session, the data track raw (mode 0xAA,
    2352-byte sectors), an audio track (0xA9), and the A0, A1, A2 points."""
    data = raw_mode1(iso)
    n = len(data) // RAW
    audio_sectors = 300
    write(os.path.join(work, name + ".mdf"), data + audio(audio_sectors, 9))
    header_size, session_size, track_size = 88, 24, 80
    session_at = header_size
    tracks_at = session_at + session_size
    points = [(0xA0, 0, 0), (0xA1, 0, 0), (0xA2, 0, 0), (1, 0, 0), (2, n, n * RAW)]
    extra_at = tracks_at + track_size * len(points)
    name_at = extra_at + 8 * 2
    text_at = name_at + 16
    blocks = b""
    for point, start, offset in points:
        mode = {1: 0xAA, 2: 0xA9}.get(point, 0)
        size = RAW if point in (1, 2) else 0
        extra = extra_at + 8 * (point - 1) if point in (1, 2) else 0
        names, names_at = (1, name_at) if point in (1, 2) else (0, 0)
        control = 0x14 if point == 1 else 0x10
        b = struct.pack("<BBBBB3sB3sIH18sIQII24s", mode, 0, control, 0, point, bytes(3), 0, bytes(3),
                        extra, size, bytes(18), start, offset, names, names_at, bytes(24))
        assert len(b) == track_size
        blocks += b
    extras = struct.pack("<II", 150, n) + struct.pack("<II", 0, audio_sectors)
    names_block = struct.pack("<IB11s", text_at, 0, bytes(11))
    head = b"MEDIA DESCRIPTOR" + bytes([1, 3]) + struct.pack("<HH", 0, 1) + bytes(80 - 22) + struct.pack("<II", session_at, 0)
    assert len(head) == header_size
    session = struct.pack("<iiHBBHHII", -150, n + audio_sectors, 1, len(points), 3, 1, 2, 0, tracks_at)
    assert len(session) == session_size
    path = os.path.join(work, name + ".mds")
    write(path, head + session + blocks + extras + names_block + b"*.mdf\0")
    return path
