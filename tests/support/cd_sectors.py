"""Raw CD sectors for test images: Mode 1 sectors of 2352 bytes made from the
2048-byte blocks of an image, with their sync pattern, header, EDC and ECC
(ECMA-130: the EDC a CRC-32 over sync, header and data; the ECC P and Q
parity over the header, data, EDC and the 8 zero bytes, in two planes of the
bytes at even and odd offsets), and audio frames of 2352 bytes of 16-bit
stereo samples. Written from the standard for the tests, as a drive or a
mastering program would lay the sectors out."""

SYNC = b"\x00" + b"\xff" * 10 + b"\x00"
RAW = 2352
USER = 2048


def _edc_table():
    table = []
    for i in range(256):
        value = i
        for _ in range(8):
            value = (value >> 1) ^ (0xD8018001 if value & 1 else 0)
        table.append(value)
    return table


_EDC = _edc_table()


def edc(data):
    crc = 0
    for b in data:
        crc = (crc >> 8) ^ _EDC[(crc ^ b) & 0xFF]
    return crc


def _field():
    exp = [0] * 512
    log = [0] * 256
    value = 1
    for i in range(255):
        exp[i] = exp[i + 255] = value
        log[value] = i
        value <<= 1
        if value & 0x100:
            value ^= 0x11D
    return exp, log


_EXP, _LOG = _field()


def _mul(a, b):
    return _EXP[_LOG[a] + _LOG[b]] if a and b else 0


_TIMES2 = [_mul(i, 2) for i in range(256)]
_TIMES4 = [_mul(i, 4) for i in range(256)]
_INV3 = _EXP[255 - _LOG[3]]
_DIV3 = [_mul(i, _INV3) for i in range(256)]


def _parity(values):
    """Two symbols after `values` that make sum V = 0 and sum alpha^(n-1-i) V = 0."""
    total = 0
    weighted = 0
    for v in values:
        total ^= v
        weighted = _TIMES2[weighted] ^ v
    x = _DIV3[total ^ _TIMES4[weighted]]
    return x, total ^ x


def ecc(sector):
    """Fills bytes 2076..2351 of the bytearray `sector` (P then Q parity)."""
    mode2 = sector[15] == 2
    header = bytes(sector[12:16])
    if mode2:
        sector[12:16] = b"\0\0\0\0"
    for plane in range(2):
        sym = lambda n: 12 + 2 * n + plane  # noqa: E731
        for column in range(43):
            x, y = _parity([sector[sym(43 * row + column)] for row in range(24)])
            sector[sym(43 * 24 + column)] = x
            sector[sym(43 * 25 + column)] = y
        for diagonal in range(26):
            x, y = _parity([sector[sym((44 * m + 43 * diagonal) % 1118)] for m in range(43)])
            sector[sym(1118 + diagonal)] = x
            sector[sym(1118 + 26 + diagonal)] = y
    if mode2:
        sector[12:16] = header


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def msf(lba):
    a = lba + 150
    return bytes([bcd(a // (75 * 60)), bcd(a // 75 % 60), bcd(a % 75)])


def header(lba, mode):
    """A raw sector's sync pattern and header at disc address `lba`."""
    return SYNC + msf(lba) + bytes([mode])


def mode1_sector(lba, data, with_ecc=True):
    """One Mode 1 sector of `data` (up to 2048 bytes, the rest zeros) at disc
    address `lba`; without `with_ecc` its ECC is left zero, as readers that
    check only the EDC take it."""
    sector = bytearray(RAW)
    sector[0:16] = header(lba, 1)
    sector[16:16 + len(data)] = data[:USER]
    sector[2064:2068] = edc(sector[0:2064]).to_bytes(4, "little")
    if with_ecc:
        ecc(sector)
    return bytes(sector)


def mode1_track(image_bytes, first_lba=0):
    """The blocks of a 2048-byte image as raw Mode 1 sectors."""
    out = bytearray()
    for i in range(0, len(image_bytes), USER):
        out += mode1_sector(first_lba + i // USER, image_bytes[i:i + USER].ljust(USER, b"\0"))
    return bytes(out)


def audio_frames(frames, seed=1):
    """`frames` sectors of 16-bit stereo samples: a tone with a little noise,
    which compresses as sound does (FLAC beats the general codecs)."""
    import math
    import random
    rng = random.Random(seed)
    out = bytearray()
    n = 0
    for _ in range(frames):
        for _ in range(RAW // 4):
            left = int(8000 * math.sin(n / 20.0)) + rng.randint(-40, 40)
            right = int(6000 * math.sin(n / 31.0)) + rng.randint(-40, 40)
            out += left.to_bytes(2, "little", signed=True) + right.to_bytes(2, "little", signed=True)
            n += 1
    return bytes(out)
