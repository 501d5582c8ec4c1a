// The host's own reading of a disc's volume descriptor set, beside the
// module: the primary descriptor's identifiers and dates, whether Joliet,
// Rock Ridge and El Torito are present, and the El Torito boot catalog with
// its entries. `isofs info` shows it, `isofs extract --boot` copies the boot
// images it finds, and volume options can ask it what the disc offers. It
// reads through the host's device layer, so image files, block devices,
// .bin/.cue images and memory devices all work.
//
// Disc contents are outside input: every read is bounded (descriptors, the
// catalog, the Rock Ridge continuation areas and the one directory walk that
// sizes the boot images each have a limit), and nothing is read outside the
// buffer that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class Device;

// A 17-byte descriptor date: 16 ASCII digits and a signed offset from
// Greenwich in 15-minute steps.
struct DescriptorDate {
    std::string digits;      // the 16 characters as stored
    int offsetQuarters = 0;  // -48 .. +52
    // "Not specified": every digit '0' (or every byte 0) and no offset.
    bool Unset() const;
    // The digits are all digits and the fields in range.
    bool Valid() const;
    // "2026-12-25 09:01:02.00 +01:00", or "" when not Valid().
    std::string Text() const;
};

// The primary volume descriptor, identifiers as stored: their full width,
// padding included, cut at a NUL byte.
struct PrimaryDescriptor {
    std::string systemId, volumeId;
    std::string volumeSetId, publisherId, preparerId, applicationId;
    std::string copyrightFileId, abstractFileId, bibliographicFileId;
    uint32_t volumeSpaceSize = 0;   // logical blocks
    uint16_t volumeSetSize = 0, volumeSequenceNumber = 0, logicalBlockSize = 0;
    uint32_t pathTableSize = 0;
    uint32_t rootExtent = 0, rootSize = 0;   // the root directory record's extent
    DescriptorDate created, modified, expires, effective;
    uint8_t fileStructureVersion = 0;
};

// El Torito platform ids.
inline constexpr uint8_t kPlatformX86 = 0x00;
inline constexpr uint8_t kPlatformPowerPc = 0x01;
inline constexpr uint8_t kPlatformMac = 0x02;
inline constexpr uint8_t kPlatformEfi = 0xEF;

// One boot entry of the catalog: the default entry, then the entries of each
// section, in catalog order.
struct BootEntry {
    int number = 0;                // 1, 2, ... in catalog order
    uint8_t platform = 0;          // of the validation entry or of its section
    bool bootable = false;         // boot indicator 0x88
    uint8_t emulation = 0;         // 0 none, 1/2/3 1.2/1.44/2.88 MB floppy, 4 hard disk
    uint16_t loadSegment = 0;      // 0 means the BIOS default, 0x7C0
    uint8_t systemType = 0;        // partition type of a hard-disk image
    uint16_t sectorCount = 0;      // 512-byte sectors loaded
    uint32_t loadBlock = 0;        // first 2048-byte block of the image
    std::string sectionId;         // the section header's id string as stored ("" for the default)
};

struct VolumeDescriptors {
    bool hasPrimary = false;
    PrimaryDescriptor primary;
    std::vector<uint8_t> types;    // the type byte of each descriptor, in order, the terminator included

    bool joliet = false;
    int jolietLevel = 0;           // 1, 2 or 3
    std::string jolietVolumeId;    // decoded to UTF-8, padding kept
    uint32_t jolietRootExtent = 0, jolietRootSize = 0;   // the Joliet root directory record's extent

    bool rockRidge = false;        // the root's "." record carries SUSP with Rock Ridge entries
    // That SUSP area starts after a leading 14-byte CD-XA record (the SP
    // entry's skip count says so): genisoimage -xa, -XA.
    bool rockRidgeBehindXa = false;
    uint8_t suspSkip = 0;          // the SP entry's skip count (LEN_SKP)

    // UDF's volume recognition sequence after the ISO 9660 set: BEA01, then
    // NSR02 or NSR03 (udfNsr), before TEA01.
    bool udf = false;
    std::string udfNsr;
    std::string rockRidgeId;       // the ER extension id ("RRIP_1991A", "IEEE_P1282"...), if read

    bool elTorito = false;         // a boot record of the El Torito system
    uint32_t catalogBlock = 0;
    bool catalogValid = false;     // the validation entry's key and checksum hold
    uint8_t catalogPlatform = 0;
    std::string catalogId;         // the validation entry's id string as stored
    std::vector<BootEntry> bootEntries;
};

// Joliet text (UCS-2 big-endian) as UTF-8, cut at a NUL; a lone surrogate
// becomes U+FFFD.
std::string JolietText(const uint8_t* p, size_t bytes);

// "x86", "PowerPC", "Mac", "EFI", else "0xNN".
std::string PlatformName(uint8_t platform);
// "none", "1.2M floppy", "1.44M floppy", "2.88M floppy", "hard disk", else "0xNN".
std::string EmulationName(uint8_t emulation);

// A device opened for the descriptor reader: reads by byte position, each
// read whole or an error.
class DiscReader {
public:
    ~DiscReader();
    DiscReader(const DiscReader&) = delete;
    DiscReader& operator=(const DiscReader&) = delete;

    // Opens what `path` names (image, device, .cue, memory device).
    static status_t Open(const std::string& path, std::unique_ptr<DiscReader>* out);

    // Exactly `count` bytes at `pos`; a read that comes back short is an
    // error (-EIO), as the end of the medium inside the range is.
    status_t Read(uint64_t pos, void* buffer, size_t count);
    // The bytes the device holds (its status's size).
    status_t Size(uint64_t* bytes);

    // Reads the volume descriptor set from sector 16 to its terminator. A
    // disc with no descriptor carrying "CD001" at sector 16 is refused with
    // the module's status for it (kern::kBadValue).
    // `sessionStart` is the first block of the session whose set is read
    // (its descriptors 16 blocks later).
    status_t Describe(VolumeDescriptors* out, uint64_t sessionStart = 0);

    // Bytes of each boot image of `descriptors.bootEntries`, in their order:
    // the blocks of the file whose extent starts at the image (the boot file
    // as the mastering tool recorded it) or the sectors the entry loads,
    // whichever is more; without such a file the emulated floppy's size,
    // else the sectors the entry loads. The files are found in one walk of
    // the tree, whatever the number of entries; *cut says the walk stopped
    // at its bound (a tree of more directory blocks than any disc holds),
    // so that an image's file may have been missed.
    std::vector<uint64_t> BootImageSizes(const VolumeDescriptors& descriptors, bool* cut);

    // Whether the disc carries UDF: an extended area (BEA01) among the
    // 2048-byte sectors from 16 on, holding an NSR02 or NSR03 descriptor
    // before its end (TEA01). *nsr gets "NSR02" or "NSR03". Reads at most
    // 64 sectors; a read that fails ends the look.
    bool FindUdf(std::string* nsr);

private:
    DiscReader() = default;
    void ReadCatalog(VolumeDescriptors* v);
    void ReadRockRidge(VolumeDescriptors* v);
    std::unique_ptr<Device> device_;
};

}  // namespace host
