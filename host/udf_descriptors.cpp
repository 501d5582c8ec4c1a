// The UDF volume descriptors as `isofs info` shows them (see
// udf_descriptors.h). Offsets after ECMA-167 3rd edition part 3 and the UDF
// specification 2.2.
#include "host/udf_descriptors.h"

#include <cstdio>
#include <cstring>

namespace host {

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before its shift, since 0x80 or more shifted by 24 does not
// fit an int.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Appends one code point of at most 16 bits, so three bytes are the longest form: 0xE9 becomes C3
// A9.
void Utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | cp >> 6);
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xE0 | cp >> 12);
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A dstring (1/7.2.12) of compressed Unicode, its length in its last byte;
// one whose length runs past the field reads as empty.
std::string Dstring(const uint8_t* field, size_t size) {
    const size_t used = field[size - 1];
    std::string out;
    // The length counts the leading compression byte and must stop short of the length byte
    // itself.
    if (used == 0 || used >= size) return out;
    if (field[0] == 8) {
        for (size_t i = 1; i < used; i++) Utf8(field[i], &out);
    } else if (field[0] == 16) {
        // Units are big-endian pairs, unlike the little-endian numbers elsewhere; an odd byte left
        // at the end is dropped.
        for (size_t i = 1; i + 1 < used; i += 2) {
            const uint32_t unit = static_cast<uint32_t>(field[i]) << 8 | field[i + 1];
            // Each unit is converted alone, so either half of a surrogate pair becomes U+FFFD
            // rather than invalid UTF-8.
            Utf8(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit, &out);
        }
    }
    return out;
}

// An entity identifier's text (1/7.4): up to its first NUL.
std::string Regid(const uint8_t* regid) {
    // Skips the flags byte; the 23 bytes after it need not hold a NUL, hence the bounded length.
    const char* id = reinterpret_cast<const char*>(regid + 1);
    return std::string(id, strnlen(id, 23));
}

UdfDate Date(const uint8_t* p) {
    UdfDate d;
    const uint16_t typeAndZone = U16(p);
    d.year = static_cast<int16_t>(U16(p + 2));
    d.month = p[4];
    d.day = p[5];
    d.hour = p[6];
    d.minute = p[7];
    d.second = p[8];
    d.centiseconds = p[9];
    int zone = typeAndZone & 0xFFF;
    // The zone is a signed 12-bit count of minutes: 0xFC4 is 4036, less 4096 gives -60. The "not
    // specified" value -2047 falls outside the range below and leaves the zone unknown.
    if (zone & 0x800) zone -= 0x1000;
    d.zoneKnown = (typeAndZone >> 12) == 1 && zone >= -1440 && zone <= 1440;
    d.zoneMinutes = d.zoneKnown ? zone : 0;
    d.valid = d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 && d.hour < 24 && d.minute < 60 &&
              d.second <= 60 && d.centiseconds < 100;
    return d;
}

// Accepts a descriptor tag when its 16 bytes, without the checksum byte, sum to that checksum
// modulo 256, it names the block it was read from, and its CRC length fits behind the tag. The
// location test matters because a zeroed block passes the checksum.
bool TagOk(const uint8_t* b, size_t available, uint32_t location) {
    uint8_t sum = 0;
    for (int i = 0; i < 16; i++)
        if (i != 4) sum = static_cast<uint8_t>(sum + b[i]);
    if (sum != b[4] || U32(b + 12) != location) return false;
    return U16(b + 10) <= available - 16;
}

class Reader {
public:
    explicit Reader(const std::string& path) : fd_(kern::open(path.c_str(), 0)) {}
    ~Reader() {
        if (fd_ >= 0) kern::close(fd_);
    }
    // A failed open shows up here as false. The buffer is resized first, so it holds blockSize
    // bytes even after a failure.
    bool Read(uint64_t block, uint32_t blockSize, std::vector<uint8_t>* out) {
        out->assign(blockSize, 0);
        return fd_ >= 0 &&
               kern::read_pos(fd_, static_cast<int64_t>(block * blockSize), out->data(), blockSize) == static_cast<long>(blockSize);
    }

private:
    int fd_;
};

}  // namespace

std::string UdfDate::Text() const {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%02d", year, month, day, hour, minute, second,
                  centiseconds);
    std::string out = text;
    if (zoneKnown) {
        // The sign is printed apart from the digits: -30 divided by 60 is 0 and would lose it. -90
        // gives "-01:30".
        const int z = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
        std::snprintf(text, sizeof text, " %c%02d:%02d", zoneMinutes < 0 ? '-' : '+', z / 60, z % 60);
        out += text;
    }
    return out;
}

std::string UdfDate::Iso8601() const {
    std::string text = Text();
    // With a four-digit year, index 10 is the space after the date and index 22 the one before the
    // zone, present only when the zone is known.
    text[10] = 'T';
    if (text.size() > 22) text.erase(22, 1);
    return text;
}

std::string UdfRevisionText(uint16_t revision) {
    char text[16];
    // The revision's digits are hexadecimal: 0x0250 prints as "2.50".
    std::snprintf(text, sizeof text, "%x.%02x", revision >> 8, revision & 0xFF);
    return text;
}

// Finds the anchor, walks the descriptor sequence it points to, then follows the logical volume
// descriptor to the integrity descriptor. Once an anchor is accepted the result is true, and
// whatever was not found keeps its default; without one, *out is untouched.
bool ReadUdfDescriptors(const std::string& device, UdfDescriptors* out) {
    Reader reader(device);
    std::vector<uint8_t> b;
    // The block size is not known beforehand, so each is tried: block 256 lies at byte 524288 for
    // 2048 and at 131072 for 512. The tag's identifier and location confirm the guess.
    for (uint32_t bs : {2048u, 512u, 4096u}) {
        if (!reader.Read(256, bs, &b) || U16(b.data()) != 2 || !TagOk(b.data(), bs, 256)) continue;
        UdfDescriptors d;
        d.blockSize = bs;
        // Length and first block of the main sequence, then of the reserve one, which is read only
        // when the main one yields no logical volume descriptor.
        const uint32_t extents[2][2] = {{U32(&b[16]), U32(&b[20])}, {U32(&b[24]), U32(&b[28])}};
        bool haveLvd = false;
        uint32_t integrityLength = 0, integrity = 0;
        for (const auto& extent : extents) {
            // The cap keeps a damaged length from causing a huge walk; a usual 32768 bytes at 2048
            // is 16 blocks.
            const uint32_t blocks = std::min<uint32_t>(extent[0] / bs, 256);
            for (uint32_t i = 0; i < blocks; i++) {
                if (!reader.Read(static_cast<uint64_t>(extent[1]) + i, bs, &b) || !TagOk(b.data(), bs, extent[1] + i)) break;
                const uint16_t id = U16(b.data());
                if (id == 8) break;
                if (id == 1) {
                    d.volumeId = Dstring(&b[24], 32);
                    d.volumeSetId = Dstring(&b[72], 128);
                    d.applicationId = Regid(&b[344]);
                    d.recorded = Date(&b[376]);
                    d.implementationId = Regid(&b[388]);
                } else if (id == 6) {
                    haveLvd = true;
                    d.logicalVolumeId = Dstring(&b[84], 128);
                    // The revision sits in the identifier's suffix, after 1 flags byte and 23 of
                    // text, and means this only under the OSTA domain name.
                    if (Regid(&b[216]) == "*OSTA UDF Compliant") d.revision = U16(&b[216 + 24]);
                    integrityLength = U32(&b[432]);
                    integrity = U32(&b[436]);
                    const uint32_t count = std::min<uint32_t>(U32(&b[268]), 8);
                    size_t at = 440;
                    // Maps may not run past the recorded table length or the block, whichever ends
                    // first.
                    const size_t end = std::min<size_t>(440 + U32(&b[264]), bs);
                    // A later logical volume descriptor replaces the earlier one's maps instead of
                    // adding to them.
                    d.partitionMaps.clear();
                    for (uint32_t m = 0; m < count && at + 2 <= end; m++) {
                        const uint8_t type = b[at], length = b[at + 1];
                        // A length below 2 cannot cover the map's own type and length bytes, and 0
                        // would never advance.
                        if (length < 2 || at + length > end) break;
                        std::string kind = "type " + std::to_string(type);
                        if (type == 2 && length >= 64) {
                            const std::string name = Regid(&b[at + 4]);
                            kind = name == "*UDF Sparable Partition" ? "sparable"
                                   : name == "*UDF Virtual Partition" ? "virtual"
                                   : name == "*UDF Metadata Partition" ? "metadata"
                                                                       : "type 2 (" + name + ")";
                        }
                        d.partitionMaps.push_back(kind);
                        at += length;
                    }
                }
            }
            if (haveLvd) break;
        }
        // The integrity descriptor (3/10.10, UDF 2.2.6): its recording time
        // and, in its implementation use, the revisions that read and wrote.
        if (integrityLength >= bs && reader.Read(integrity, bs, &b) && U16(b.data()) == 9 && TagOk(b.data(), bs, integrity)) {
            d.modified = Date(&b[16]);
            const uint32_t partitions = U32(&b[72]);
            // The implementation use follows two 4-byte tables with an entry per partition: one
            // partition puts it at 88, its revisions from 128. The 64-bit sum keeps a huge count
            // from wrapping past the bounds check.
            const uint64_t use = 80 + 8ull * partitions;
            if (U32(&b[76]) >= 46 && use + 46 <= bs) {
                d.minReadRevision = U16(&b[use + 40]);
                d.minWriteRevision = U16(&b[use + 42]);
                d.maxWriteRevision = U16(&b[use + 44]);
            }
        }
        *out = d;
        return true;
    }
    return false;
}

}  // namespace host
