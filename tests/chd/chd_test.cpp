// The CHD reader over CHDs built here in memory, byte by byte: a version 5
// header, a hunk map in MAME's coding (a tree giving all 16 kinds codes of
// 4 bits, so that each kind is written as its number), the hunks, and CD
// track metadata. Each case changes one thing chdman would never write (a
// copy of a later hunk, a map that claims more hunks than its bytes hold,
// sizes that do not add up) and expects the reader's message; the good ones
// read back what was put in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/chd.h"
#include "host/chd_codecs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes `value` big-endian over bytes that already exist: the vector is not grown, so callers
// resize first. The last byte is filled first while the value shifts down, so 4096 in 4 bytes
// becomes 00 00 10 00, and bits above the field's width are dropped.
void PutBig(Bytes& b, size_t at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        b[at + i] = static_cast<uint8_t>(value);
}

// Packs fields of any width end to end, highest bit first, with no alignment between them. A last
// byte that is only partly used keeps zeros in its low bits.
class BitWriter {
public:
    void Put(uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            // A new zero byte is needed at each multiple of 8 bits; the step below then only has
            // to set the 1 bits. Put(4, 4) twice gives the single byte 0x44.
            if (count_ % 8 == 0)
                bytes_.push_back(0);
            if ((value >> i) & 1)
                bytes_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
            ++count_;
        }
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    size_t count_ = 0;
};

// Negative window bits make zlib write a raw deflate stream, without its header and checksum. The
// 64 spare bytes leave room for a 4096-byte hunk that does not shrink, so one Z_FINISH call can
// complete the stream.
Bytes Deflate(const Bytes& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(in.size() + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One hunk's map entry as the CHD is built: its kind and, for a codec or a
// stored hunk, its bytes (stored after the header and metadata, in order);
// for a copy, the hunk it copies.
struct Entry {
    // 0 to 3 pick a codec slot of the header, 4 is a stored hunk and 5 a copy. Build() writes any
    // other kind into the map with no fields after it, which is how the cases for kinds 11 and 14
    // are made.
    int kind;
    Bytes data;           // as stored
    // Only the hunk's CRC is taken from these bytes, never from `data`, so a case can make the two
    // disagree while the map stays well formed.
    Bytes decompressed;   // for the CRC
    uint64_t copies = 0;
};

// The CHD's parts, each changeable by a case before Build().
struct Recipe {
    uint32_t codec0 = host::kCodecZlib;
    uint32_t hunkBytes = 4096;
    uint32_t unitBytes = 2048;
    uint64_t logicalBytes = 0;   // hunks times hunkBytes unless set
    std::vector<Entry> hunks;
    std::vector<std::pair<uint32_t, std::string>> metadata;
    // Widths of the map's length and copy fields. 16 bits hold lengths up to 65535, and 8 bits
    // hold hunk numbers up to 255; a larger value would lose its high bits in the map but not in
    // the map's CRC.
    int lengthBits = 16, selfBits = 8;
    std::function<void(Bytes&, size_t mapAt)> patch;   // last changes to the bytes
};

// Test bytes that differ by seed and position. The i / 100 term keeps the pattern from repeating
// every 256 bytes, so data read from the wrong offset shows. With seed 1, byte 0 is 13 and byte
// 100 is 714 & 0xFF = 202.
Bytes Pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 7 + seed * 13 + i / 100) & 0xFF);
    return b;
}

// Lays the parts out as header, metadata, hunk bytes and map. Header fields that point to a later
// part are filled in once that part's position is known, and the map comes last because its
// entries need the hunks' offsets and CRCs.
Bytes Build(const Recipe& r) {
    Bytes out(host::kChdHeaderV5Size, 0);
    std::memcpy(out.data(), host::kChdMagic, 8);
    PutBig(out, host::kChdLengthAt, host::kChdHeaderV5Size, 4);
    PutBig(out, host::kChdVersionAt, 5, 4);
    PutBig(out, host::kChdCodecsAt, r.codec0, 4);
    PutBig(out, host::kChdLogicalBytesAt, r.logicalBytes ? r.logicalBytes : r.hunks.size() * r.hunkBytes, 8);
    PutBig(out, host::kChdHunkBytesAt, r.hunkBytes, 4);
    PutBig(out, host::kChdUnitBytesAt, r.unitBytes, 4);
    // Metadata, chained.
    if (!r.metadata.empty())
        PutBig(out, host::kChdMetaOffsetAt, out.size(), 8);
    for (size_t i = 0; i < r.metadata.size(); ++i) {
        const size_t at = out.size();
        const std::string& text = r.metadata[i].second;
        out.resize(at + host::kChdMetaHeaderSize + text.size() + 1, 0);
        PutBig(out, at, r.metadata[i].first, 4);
        // The length counts the terminating zero, which the resize has already put after the text.
        PutBig(out, at + 4, text.size() + 1, 4);
        // The entry has been added by now, so out.size() is where the next one will start. The
        // last entry gets 0, which ends the chain.
        PutBig(out, at + 8, i + 1 < r.metadata.size() ? out.size() : 0, 8);
        std::memcpy(&out[at + host::kChdMetaHeaderSize], text.data(), text.size());
    }
    const uint64_t firstData = out.size();
    for (const Entry& e : r.hunks)
        out.insert(out.end(), e.data.begin(), e.data.end());
    // The map: the tree, the kinds, then each entry's fields.
    BitWriter bits;
    // Sixteen code lengths of 4 bits each fill the first 8 bytes of the packed map. For TwoHunks()
    // the whole map is 64 bits of tree, 12 of kinds and 56 of fields: 132 bits, stored in 17
    // bytes.
    for (int i = 0; i < 16; ++i)
        bits.Put(4, 4);
    for (const Entry& e : r.hunks)
        bits.Put(static_cast<uint64_t>(e.kind), 4);
    uint16_t crc = 0xFFFF;
    // Follows the hunk bytes in the order they were appended above. The packed map holds no
    // offsets, so each hunk's place comes from the lengths before it.
    uint64_t offset = firstData;
    for (const Entry& e : r.hunks) {
        uint64_t place = offset;
        uint32_t length = 0;
        uint16_t hunkCrc = 0;
        int base = e.kind;
        if (e.kind <= 3 || e.kind == 4) {
            // A stored hunk's length is always the hunk size, so only codec hunks spend bits on a
            // length; both write their CRC.
            length = e.kind == 4 ? r.hunkBytes : static_cast<uint32_t>(e.data.size());
            hunkCrc = host::ChdCrc16(e.decompressed.data(), e.decompressed.size());
            if (e.kind <= 3)
                bits.Put(length, r.lengthBits);
            bits.Put(hunkCrc, 16);
            offset += length;
        } else if (e.kind == 5) {
            // For a copy, the place is a hunk number and not a file offset. It has no bytes of its
            // own, so `offset` stays where it is.
            place = e.copies;
            bits.Put(e.copies, r.selfBits);
        }
        // The map's CRC covers this unpacked 12-byte form, not the packed bits: kind, 3 bytes of
        // length, 6 of place, 2 of hunk CRC. A 40-byte zlib hunk at offset 124 starts 00 00 00 28
        // and goes on 00 00 00 00 00 7C.
        const uint8_t raw[12] = {uint8_t(base), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                                 uint8_t(place >> 40), uint8_t(place >> 32), uint8_t(place >> 24),
                                 uint8_t(place >> 16), uint8_t(place >> 8), uint8_t(place),
                                 uint8_t(hunkCrc >> 8), uint8_t(hunkCrc)};
        crc = host::ChdCrc16(raw, sizeof(raw), crc);
    }
    const size_t mapAt = out.size();
    PutBig(out, host::kChdMapOffsetAt, mapAt, 8);
    out.resize(mapAt + host::kChdMapHeaderSize, 0);
    PutBig(out, mapAt, bits.bytes().size(), 4);
    PutBig(out, mapAt + 4, firstData, 6);
    PutBig(out, mapAt + 10, crc, 2);
    out[mapAt + 12] = static_cast<uint8_t>(r.lengthBits);
    out[mapAt + 13] = static_cast<uint8_t>(r.selfBits);
    out.insert(out.end(), bits.bytes().begin(), bits.bytes().end());
    // Runs after every length and CRC is in place, so a patch leaves the other fields as they were
    // computed for the unpatched file.
    if (r.patch)
        r.patch(out, mapAt);
    return out;
}

Entry Zlib(const Bytes& hunk) { return {0, Deflate(hunk), hunk}; }
Entry Stored(const Bytes& hunk) { return {4, hunk, hunk}; }
Entry Copy(uint64_t of) { return {5, {}, {}, of}; }

// Opens the built CHD from memory: the reader, or null with *error.
std::unique_ptr<host::ChdFile> OpenBuilt(const Bytes& bytes, std::string* error) {
    struct Source : host::Device {
        explicit Source(Bytes b) : bytes(std::move(b)) {}
        long ReadPos(int64_t pos, void* buffer, size_t count) override {
            // Checked before the subtraction below, which would wrap for a position past the end.
            // A read across the end is shortened, and one at the end gives 0.
            if (pos < 0 || static_cast<uint64_t>(pos) >= bytes.size())
                return 0;
            count = std::min(count, bytes.size() - static_cast<size_t>(pos));
            if (count)
                std::memcpy(buffer, bytes.data() + pos, count);
            return static_cast<long>(count);
        }
        int Stat(kern::stat* st) override {
            *st = {};
            st->st_size = static_cast<int64_t>(bytes.size());
            st->st_mode = kern::kTypeRegular | 0444;
            return 0;
        }
        Bytes bytes;
    };
    // The device keeps its own copy of the bytes, so the reader stays usable after the caller's
    // temporary from Build() is gone.
    return host::ChdFile::Open(std::make_unique<Source>(bytes), "test.chd", error);
}

// Three hunks, though only two have bytes of their own: a zlib one, a stored one, and a copy of
// the first.
Recipe TwoHunks() {
    Recipe r;
    r.hunks = {Zlib(Pattern(4096, 1)), Stored(Pattern(4096, 2)), Copy(0)};
    return r;
}

TEST(ChdTest, GoodMapReadsBackWhatWasPut) {
    std::string error;
    auto chd = OpenBuilt(Build(TwoHunks()), &error);
    ASSERT_TRUE(chd) << error;
    EXPECT_EQ(chd->hunkCount(), 3u);
    Bytes got(3 * 4096);
    // A read that starts inside a hunk and ends inside another.
    ASSERT_EQ(chd->Read(100, got.data(), got.size() - 200, &error), static_cast<long>(got.size() - 200)) << error;
    Bytes want = Pattern(4096, 1);
    const Bytes second = Pattern(4096, 2);
    want.insert(want.end(), second.begin(), second.end());
    const Bytes third = Pattern(4096, 1);
    want.insert(want.end(), third.begin(), third.end());
    // The 12088 bytes read are the last 3996 of hunk 0, all 4096 of hunk 1 and the first 3996 of
    // hunk 2, so the copy is checked as well.
    EXPECT_TRUE(std::equal(got.begin(), got.end() - 200, want.begin() + 100));
    EXPECT_EQ(chd->Read(3 * 4096, got.data(), 10, &error), 0);
}

struct BadCase {
    const char* name;
    std::function<void(Recipe&)> change;
    // A part of the expected message, searched for anywhere in the error.
    const char* message;
};

TEST(ChdTest, HeaderMapAndMetadataFaultsAreRefusedWithTheirReason) {
    // Some cases rely on sizes from TwoHunks(): a 17-byte map cannot describe 2000000 hunks, a
    // packed length of 1 cannot hold the 8-byte tree, and 4096-byte hunks are no multiple of 2448.
    const BadCase cases[] = {
        {"copy of itself", [](Recipe& r) { r.hunks[2] = Copy(2); }, "hunk 2 is a copy of hunk 2, not of one before it"},
        {"copy of a later hunk", [](Recipe& r) { r.hunks[0] = Copy(2); }, "hunk 0 is a copy of hunk 2"},
        {"hunk size 0", [](Recipe& r) { r.hunkBytes = 0; r.logicalBytes = 4096; }, "the hunk size 0 is not between 1 and"},
        {"hunk of 2 MiB", [](Recipe& r) { r.hunkBytes = 2 << 20; }, "the hunk size 2097152 is not between"},
        {"unit not dividing the hunk", [](Recipe& r) { r.unitBytes = 3000; }, "the unit size 3000 does not divide"},
        {"too many hunks", [](Recipe& r) { r.logicalBytes = uint64_t{1} << 40; }, "hunks, more than the"},
        {"more hunks than the map holds", [](Recipe& r) { r.logicalBytes = uint64_t{4096} * 2000000; },
         "bytes cannot describe 2000000 hunks"},
        {"unknown codec", [](Recipe& r) { r.codec0 = host::ChdTag('z', 's', 't', 'd'); },
         "codec zstd is not one this reader knows"},
        {"codec the header does not set", [](Recipe& r) { r.hunks[0].kind = 2; }, "names codec 2, which the header does not set"},
        {"kind past the last", [](Recipe& r) { r.hunks[1].kind = 14; }, "hunk 1 has kind 14"},
        {"parent hunk", [](Recipe& r) { r.hunks[1].kind = 11; }, "hunk 1 lies in the parent CHD"},
        {"map CRC", [](Recipe& r) { r.patch = [](Bytes& b, size_t mapAt) { b[mapAt + 11] ^= 1; }; }, "the hunk map's CRC is"},
        {"first hunk past the end",
         [](Recipe& r) { r.patch = [](Bytes& b, size_t mapAt) { PutBig(b, mapAt + 4, b.size() - 4, 6); }; },
         "the map entry of hunk 0 lies past the end of the file"},
        {"map cut short",
         [](Recipe& r) { r.patch = [](Bytes& b, size_t) { b.erase(b.end() - 3, b.end()); }; }, "cut short: the hunk map"},
        {"map bytes missing",
         [](Recipe& r) { r.patch = [](Bytes& b, size_t mapAt) { PutBig(b, mapAt, 1, 4); }; },
         "the hunk map's Huffman tree does not decode"},
        {"version 4", [](Recipe& r) { r.patch = [](Bytes& b, size_t) { PutBig(b, host::kChdVersionAt, 4, 4); }; },
         "CHD version 4 is not read"},
        {"header length", [](Recipe& r) { r.patch = [](Bytes& b, size_t) { PutBig(b, host::kChdLengthAt, 120, 4); }; },
         "the header's length is 120"},
        {"track numbered 2 first",
         [](Recipe& r) {
             r.metadata = {{host::kMetaCdTrack2, "TRACK:2 TYPE:MODE1 SUBTYPE:NONE FRAMES:4"}};
         },
         "CD track entry 1 is numbered 2, not 1"},
        {"track of an unknown type",
         [](Recipe& r) { r.metadata = {{host::kMetaCdTrack2, "TRACK:1 TYPE:MODE3 SUBTYPE:NONE FRAMES:4"}}; },
         "has TYPE:MODE3, which is not one this reader knows"},
        {"track without frames",
         [](Recipe& r) { r.metadata = {{host::kMetaCdTrack2, "TRACK:1 TYPE:MODE1 SUBTYPE:NONE"}}; }, "lacks FRAMES"},
        {"track past the frames",
         [](Recipe& r) { r.metadata = {{host::kMetaCdTrack2, "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:900"}}; },
         "ends at frame 900, past the"},
        {"tracks in hunks of no whole frames",
         [](Recipe& r) { r.metadata = {{host::kMetaCdTrack2, "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:4"}}; },
         "are not whole frames of 2448 bytes"},
    };
    for (const BadCase& c : cases) {
        // A fresh recipe for each case, so that one case's change does not reach the next.
        Recipe r = TwoHunks();
        c.change(r);
        std::string error;
        auto chd = OpenBuilt(Build(r), &error);
        EXPECT_FALSE(chd) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
}

TEST(ChdTest, HunkFaultsFailTheReadThatNeedsThem) {
    struct ReadCase {
        const char* name;
        std::function<void(Recipe&)> change;
        const char* message;
    };
    // Both faults leave the header and map consistent, so they show only when the hunk is read.
    // Bytes of 0xFF open a deflate stream with the reserved block type 3; in the second case the
    // data inflates, but the map's CRC was taken from another pattern.
    const ReadCase cases[] = {
        {"deflate data that does not inflate", [](Recipe& r) { r.hunks[0].data.assign(40, 0xFF); },
         "hunk 0 (zlib, 40 bytes at 124) does not decompress"},
        {"CRC of other bytes", [](Recipe& r) { r.hunks[0].decompressed = Pattern(4096, 9); },
         "hunk 0 decompresses to bytes whose CRC does not match the map's"},
    };
    for (const ReadCase& c : cases) {
        Recipe r = TwoHunks();
        c.change(r);
        std::string error;
        auto chd = OpenBuilt(Build(r), &error);
        ASSERT_TRUE(chd) << c.name << ": " << error;
        Bytes got(4096);
        // The copy of hunk 0 fails as hunk 0 does; the stored hunk reads.
        EXPECT_EQ(chd->Read(0, got.data(), got.size(), &error), -EIO) << c.name;
        // Checked before the next read, which is given the same error string.
        EXPECT_NE(error.find("test.chd: " + std::string(c.message)), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(chd->Read(2 * 4096, got.data(), got.size(), &error), -EIO) << c.name;
        EXPECT_EQ(chd->Read(4096, got.data(), got.size(), &error), 4096) << c.name;
    }
}

TEST(ChdTest, EccMadeAgainMatchesTheSectorItWasTakenFrom) {
    // A Mode 1 sector built by the standard's rule in another way: each
    // P and Q codeword, read as a polynomial, has alpha^0 and alpha^1 as
    // roots, so its syndromes are zero.
    uint8_t sector[2352] = {};
    std::memcpy(sector, host::kCdSyncPattern, 12);
    sector[15] = 1;
    // Fills the 2048 user bytes, 16 to 2063. The four bytes after them stay zero, which does not
    // matter here: the parity must fit whatever the sector holds.
    for (int i = 16; i < 2064; ++i)
        sector[i] = static_cast<uint8_t>(i * 31 + 7);
    host::GenerateCdEcc(sector);
    // Multiplies by alpha in GF(2^8): a bit shifted out at the top is folded back as 0x1D, so 0x80
    // becomes 0x1D.
    auto times2 = [](uint8_t v) { return static_cast<uint8_t>((v << 1) ^ (v & 0x80 ? 0x1D : 0)); };
    for (int plane = 0; plane < 2; ++plane) {
        // The code works on 16-bit words from byte 12 on, with the low-address and high-address
        // bytes as two separate planes. `n` is the word number, 0 to 1169.
        auto at = [&](int n) { return sector[12 + 2 * n + plane]; };
        for (int column = 0; column < 43; ++column) {
            uint8_t s0 = 0, s1 = 0;
            for (int row = 0; row < 26; ++row) {
                // s0 is the plain XOR, the polynomial's value at alpha^0; s1 is its value at
                // alpha^1 by Horner's rule, which depends on taking the bytes in codeword order.
                s0 ^= at(43 * row + column);
                s1 = times2(s1) ^ at(43 * row + column);
            }
            EXPECT_EQ(s0, 0) << "P column " << column;
            EXPECT_EQ(s1, 0) << "P column " << column;
        }
        for (int diagonal = 0; diagonal < 26; ++diagonal) {
            uint8_t s0 = 0, s1 = 0;
            for (int m = 0; m < 45; ++m) {
                // The first 43 words step by 44 and wrap within the 1118 words that P covers, its
                // parity included; the last two are Q parity, 26 words apart. Diagonal 1 takes
                // words 43, 87 and so on, then 1119 and 1145.
                const int n = m < 43 ? (44 * m + 43 * diagonal) % 1118 : 1118 + diagonal + (m - 43) * 26;
                s0 ^= at(n);
                s1 = times2(s1) ^ at(n);
            }
            EXPECT_EQ(s0, 0) << "Q diagonal " << diagonal;
            EXPECT_EQ(s1, 0) << "Q diagonal " << diagonal;
        }
    }
}

}  // namespace
