// CD-ROM sectors as they are stored raw (2352 bytes): the sync pattern, the
// header's address and mode, the Mode 2 subheader, and the error-detection
// code (EDC) of Mode 1 and Mode 2 sectors, which catches a damaged byte.
// Internal to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// The CD-ROM EDC: a CRC-32 of polynomial 0x8001801B, taken reflected
// (least significant bit first), starting from 0, not inverted; stored
// little-endian after the bytes it covers.
uint32_t CdEdc(const uint8_t* data, size_t size, uint32_t edc = 0);

// The outcome of checking one raw sector.
struct SectorCheck {
    bool ok = true;
    bool form2 = false;   // a Mode 2 Form 2 sector (its EDC is optional)
    std::string what;     // which check failed, for the debug log and messages
};

// Checks the raw sector of disc address `block`: its sync pattern, the
// address in its header, its mode (0, 1 or 2) and the EDC of Mode 1 and
// Mode 2 Form 1 sectors (and of Form 2 ones where it is not zero).
SectorCheck CheckRawSector(const uint8_t* sector, int64_t block);

// The 2048 user bytes of a raw sector, by its own header's mode: after the
// header (Mode 1) or the subheader (Mode 2); null for a Mode 0 sector,
// whose user data is all zeros.
const uint8_t* UserData(const uint8_t* sector);

// Writes the sync pattern and a header of `mode` for disc address `block`
// (its MSF address in BCD, 150 sectors on) into the sector's first 16 bytes.
void WriteSyncAndHeader(uint8_t* sector, int64_t block, int mode);

}  // namespace host
