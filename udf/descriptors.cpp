// Descriptor tags, OSTA compressed Unicode and timestamps: the small
// decoders every other part of the UDF module reads the disc through.
#include "udf/udf.h"

namespace udf {

namespace {

// CRC-ITU-T (x^16 + x^12 + x^5 + 1), initial value 0, most significant bit
// first (ECMA-167 1/7.2.6).
struct CrcTable {
    // Entry i is what the CRC register holds after byte i alone has been shifted through it, so
    // Crc16 needs one lookup for a byte instead of eight shifts.
    uint16_t value[256];
    constexpr CrcTable() : value() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t crc = i << 8;
            // Bits pushed above bit 15 stay in the wider variable but are not tested again, and
            // the cast below drops them. For i = 1, seven shifts take 0x100 to 0x8000, and the
            // eighth gives 0x10000 ^ 0x1021, stored as 0x1021.
            for (int bit = 0; bit < 8; bit++)
                crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
            value[i] = static_cast<uint16_t>(crc);
        }
    }
};
constexpr CrcTable kCrc;

// Descriptor tag (ECMA-167 3/7.2).
constexpr size_t kTagId = 0;
constexpr size_t kTagVersion = 2;
constexpr size_t kTagChecksum = 4;
constexpr size_t kTagCrc = 8;
constexpr size_t kTagCrcLength = 10;
constexpr size_t kTagLocation = 12;

// Writes one to four bytes and no terminator, and returns how many, so that the caller can advance
// by it. The caller provides the room and keeps surrogates out. For example, 0xE9 becomes 0xC3
// 0xA9.
size_t PutUtf8(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | cp >> 12);
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Days from 1970-01-01 to the given Gregorian date, negative before it. The year is counted from
// March, so a leap day falls at the end of its year and the month lengths follow one formula.
int64_t DaysFromCivil(int64_t y, uint32_t m, uint32_t d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down, which
    // keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // March counts as month 0 and February as 11; adding -3 to the unsigned month wraps round to
    // the right result. January 1 gives (153 * 10 + 2) / 5 = day 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For that
    // last date, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

// Takes the bytes in order with no final inversion; a length of 0 gives 0.
uint16_t Crc16(const uint8_t* bytes, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; i++)
        crc = static_cast<uint16_t>(crc << 8 ^ kCrc.value[(crc >> 8 ^ bytes[i]) & 0xFF]);
    return crc;
}

uint16_t TagId(const uint8_t* bytes) { return U16(bytes + kTagId); }

// Tests a tag from the cheapest check to the dearest. An all-zero tag returns kEntryNotFound
// instead of kBadData, so callers can tell an unrecorded block from a damaged one. The `available`
// bytes count from the tag itself and must be readable.
status_t CheckTag(const uint8_t* bytes, size_t available, uint16_t id, uint32_t location) {
    // This also keeps the subtraction in the CRC length test from wrapping below zero.
    if (available < kTagSize) return kern::kBadData;
    // Zeros would pass the checksum, 0 being the sum of zeros, so this test has to come first.
    bool blank = true;
    for (size_t i = 0; i < kTagSize; i++) blank = blank && bytes[i] == 0;
    if (blank) return kern::kEntryNotFound;
    uint8_t sum = 0;
    for (size_t i = 0; i < kTagSize; i++)
        if (i != kTagChecksum) sum = static_cast<uint8_t>(sum + bytes[i]);
    if (sum != bytes[kTagChecksum]) {
        kern::dprintf("udf: tag checksum fails at block %u\n", location);
        return kern::kBadData;
    }
    if (U16(bytes + kTagId) != id) return kern::kBadData;
    const uint16_t version = U16(bytes + kTagVersion);
    if (version != 2 && version != 3) return kern::kBadData;
    const uint32_t crcLength = U16(bytes + kTagCrcLength);
    if (crcLength > available - kTagSize) {
        kern::dprintf("udf: descriptor %u at block %u runs past its block\n", id, location);
        return kern::kBadData;
    }
    if (Crc16(bytes + kTagSize, crcLength) != U16(bytes + kTagCrc)) {
        kern::dprintf("udf: descriptor %u at block %u fails its CRC\n", id, location);
        return kern::kBadData;
    }
    // A descriptor can be intact and yet belong to another block; the location it records shows
    // that.
    if (U32(bytes + kTagLocation) != location) {
        kern::dprintf("udf: descriptor %u at block %u says it lies at %u\n", id, location,
                      U32(bytes + kTagLocation));
        return kern::kBadData;
    }
    return kern::kOk;
}

// Returns the bytes written without the terminator, or -1 with `out` untouched. The first byte
// names the compression. `out` needs up to 509 bytes: 254 characters of two bytes and the
// terminator.
int32_t Cs0ToUtf8(const uint8_t* bytes, size_t length, char* out) {
    size_t n = 0;
    if (length == 0) {
        out[0] = '\0';
        return 0;
    }
    const uint8_t compression = bytes[0];
    if (compression == 8 || compression == 254) {
        // At most 254 characters of up to 2 bytes each.
        if (length > 255) return -1;
        for (size_t i = 1; i < length; i++) n += PutUtf8(bytes[i], out + n);
    } else if (compression == 16 || compression == 255) {
        // After the compression byte there must be whole big-endian pairs.
        if (length > 255 || (length - 1) % 2 != 0) return -1;
        for (size_t i = 1; i + 1 < length; i += 2) {
            uint32_t unit = static_cast<uint32_t>(bytes[i]) << 8 | bytes[i + 1];
            if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < length) {
                const uint32_t low = static_cast<uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
                if (low >= 0xDC00 && low < 0xE000) {
                    // A pair makes one character, so the low half is skipped as well: 0xD83D
                    // 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;   // a lone surrogate
            n += PutUtf8(unit, out + n);
        }
    } else {
        return -1;
    }
    out[n] = '\0';
    return static_cast<int32_t>(n);
}

int32_t DstringToUtf8(const uint8_t* field, size_t size, char* out) {
    if (size == 0) return -1;
    const uint8_t used = field[size - 1];
    // The last byte of the field counts the bytes used, compression byte included, so a count of
    // `size` or more would take in the count itself.
    if (used >= size) {
        out[0] = '\0';
        return -1;
    }
    return Cs0ToUtf8(field, used, out);
}

Timestamp DecodeTimestamp(const uint8_t* field) {
    // Timestamp (ECMA-167 1/7.3): type and time zone, year, month, day,
    // hour, minute, second, and fractions of a second.
    const uint16_t typeAndZone = U16(field);
    const int32_t year = static_cast<int16_t>(U16(field + 2));
    const uint32_t month = field[4], day = field[5], hour = field[6], minute = field[7],
                   second = field[8];
    Timestamp t = {0, false};
    // Second 60 is let through for leap seconds and counts as the start of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return t;
    // The zone is a signed 12-bit number: 0xFC4 is 4036 - 4096 = -60, one hour west, which adds
    // 3600 seconds below.
    int32_t zone = typeAndZone & 0xFFF;
    if (zone & 0x800) zone -= 0x1000;
    t.seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // Type 1 is local time at the zone recorded, in minutes east of UTC;
    // -2047 says no zone was recorded, and the time is taken as UTC.
    if ((typeAndZone >> 12) == 1 && zone >= -1440 && zone <= 1440) t.seconds -= zone * 60;
    t.valid = true;
    return t;
}

}  // namespace udf
