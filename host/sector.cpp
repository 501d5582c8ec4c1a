// Raw CD-ROM sectors: the EDC and the checks a reader makes of a sector.
#include "host/sector.h"

#include <array>
#include <cstring>

namespace host {
namespace {

constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

// Sixteen tables, so the EDC of a sector is taken sixteen bytes at a time.
struct EdcTables {
    // t[k][i] is the EDC of byte i followed by k zero bytes; t[0] is the usual table for one byte
    // at a time.
    std::array<std::array<uint32_t, 256>, 16> t{};
    constexpr EdcTables() {
        constexpr uint32_t kReflected = 0xD8018001;   // 0x8001801B, bits reversed
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ ((c & 1) ? kReflected : 0);
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t k = 1; k < 16; ++k)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};
constexpr EdcTables kEdc;

// Assembled byte by byte, so neither the alignment of p nor the host's byte order matters.
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Packs two decimal digits, so 59 becomes 0x59. The value must be below 100, which the callers'
// remainders ensure.
uint8_t Bcd(unsigned v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

}  // namespace

// Passing an earlier result as edc continues the calculation over data that comes in pieces.
uint32_t CdEdc(const uint8_t* data, size_t size, uint32_t edc) {
    const auto& t = kEdc.t;
    while (size >= 16) {
        // The running EDC is folded into the first four bytes only. Each byte then uses the table
        // for the number of bytes after it in the block: 15 for the first, 0 for the last.
        const uint32_t a = edc ^ Le32(data), b = Le32(data + 4), c = Le32(data + 8), d = Le32(data + 12);
        edc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        data += 16;
        size -= 16;
    }
    // Takes the remainder: the 2056 bytes of Mode 2 Form 1 leave 8 after 128 rounds.
    while (size-- > 0)
        edc = (edc >> 8) ^ t[0][(edc ^ *data++) & 0xFF];
    return edc;
}

void WriteSyncAndHeader(uint8_t* sector, int64_t block, int mode) {
    std::memcpy(sector, kSync, sizeof kSync);
    const int64_t frames = block + 150;
    // Addresses before -150 are clamped to 00:00:00. Block 10000 is frame 10150, that is 02:15:25,
    // stored as the bytes 0x02 0x15 0x25.
    const unsigned f = frames < 0 ? 0 : static_cast<unsigned>(frames);
    sector[12] = Bcd(f / 75 / 60 % 100);
    sector[13] = Bcd(f / 75 % 60);
    sector[14] = Bcd(f % 75);
    sector[15] = static_cast<uint8_t>(mode);
}

// The checks run from the outside in, and the first failure is the one reported. The sector must
// be a full 2352 bytes, since the Form 2 EDC is its last four.
SectorCheck CheckRawSector(const uint8_t* s, int64_t block) {
    SectorCheck check;
    auto fail = [&](std::string what) {
        check.ok = false;
        check.what = std::move(what);
        return check;
    };
    if (std::memcmp(s, kSync, sizeof kSync) != 0)
        return fail("no sync pattern at the sector's start");
    uint8_t header[16];
    // The sector's own mode is passed in because only the three address bytes are compared; the
    // mode is judged by the switch below.
    WriteSyncAndHeader(header, block, s[15]);
    if (std::memcmp(header + 12, s + 12, 3) != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "its header gives the address %02x:%02x:%02x, not %02x:%02x:%02x",
                      s[12], s[13], s[14], header[12], header[13], header[14]);
        return fail(text);
    }
    switch (s[15]) {
    case 0:
        return check;
    case 1: {
        // The Mode 1 EDC covers everything before it: 12 sync bytes, 4 of header and 2048 of user
        // data make 2064.
        const uint32_t stored = Le32(s + 2064), computed = CdEdc(s, 2064);
        if (stored != computed)
            return fail("its EDC does not match (Mode 1: stored " + Hex(stored) + ", computed " + Hex(computed) + ")");
        return check;
    }
    case 2: {
        // The subheader is written twice; Form 2 is bit 5 of its submode.
        check.form2 = (s[18] & 0x20) != 0;
        if (!check.form2) {
            // In Mode 2 the sync and header are left out: 8 subheader bytes and 2048 of data, from
            // offset 16 up to 2072.
            const uint32_t stored = Le32(s + 2072), computed = CdEdc(s + 16, 2056);
            if (stored != computed)
                return fail("its EDC does not match (Mode 2 Form 1: stored " + Hex(stored) + ", computed " +
                            Hex(computed) + ")");
            return check;
        }
        const uint32_t stored = Le32(s + 2348);
        // Zero means that no EDC was recorded, so the sector passes without its data being
        // checked.
        if (stored != 0) {
            const uint32_t computed = CdEdc(s + 16, 2332);
            if (stored != computed)
                return fail("its EDC does not match (Mode 2 Form 2: stored " + Hex(stored) + ", computed " +
                            Hex(computed) + ")");
        }
        return check;
    }
    default:
        return fail("its header gives mode " + std::to_string(s[15]) + ", which no data sector has");
    }
}

// Goes by the mode byte alone and checks nothing else; an unknown mode gives null just as Mode 0
// does.
const uint8_t* UserData(const uint8_t* sector) {
    switch (sector[15]) {
    case 1: return sector + 16;
    case 2: return sector + 24;
    default: return nullptr;
    }
}

}  // namespace host
