// On-disc offsets and constants of ISO 9660 (ECMA-119), SUSP and RRIP, and
// the small readers that decode numbers from byte buffers. Numbers are built
// by shifting bytes, never by casting a pointer to a wider type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ondisc {

inline uint8_t U8(const uint8_t* p) { return p[0]; }
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The big-endian half of a both-endian field, kept as the four stored bytes
// read in host order: nothing converts it.
inline uint32_t Stored32(const uint8_t* p) { return Le32(p); }
inline uint16_t Stored16(const uint8_t* p) { return Le16(p); }

// Directory record (ECMA-119 9.1).
inline constexpr size_t kDirRecLength = 0;
inline constexpr size_t kDirRecExtAttrLength = 1;
inline constexpr size_t kDirRecExtent = 2;          // both-endian 32
inline constexpr size_t kDirRecDataLength = 10;     // both-endian 32
inline constexpr size_t kDirRecDate = 18;           // 7 bytes
inline constexpr size_t kDirRecFlags = 25;
inline constexpr size_t kDirRecUnitSize = 26;
inline constexpr size_t kDirRecGapSize = 27;
inline constexpr size_t kDirRecVolSeq = 28;         // both-endian 16
inline constexpr size_t kDirRecNameLength = 32;
inline constexpr size_t kDirRecFixedSize = 33;      // the identifier starts here

// Primary volume descriptor (ECMA-119 8.4), at byte 32768.
inline constexpr int64_t kVolDescPosition = 16 * 2048;
// Where the descriptors of the session that starts at `sessionStart` begin.
inline constexpr int64_t VolumeDescriptorPosition(uint32_t sessionStart) {
    return kVolDescPosition + static_cast<int64_t>(sessionStart) * 2048;
}
inline constexpr size_t kVolDescReadSize = 882;     // up to the file structure version
inline constexpr size_t kVdType = 0;
inline constexpr size_t kVdStdId = 1;               // "CD001", 5 bytes
inline constexpr size_t kVdVersion = 6;
inline constexpr size_t kVdSystemId = 8;            // 32 bytes
inline constexpr size_t kVdVolumeId = 40;           // 32 bytes
inline constexpr size_t kVdSpaceSize = 80;          // both-endian 32
inline constexpr size_t kVdSetSize = 120;           // both-endian 16
inline constexpr size_t kVdSeqNum = 124;            // both-endian 16
inline constexpr size_t kVdBlockSize = 128;         // both-endian 16
inline constexpr size_t kVdPathTableSize = 132;     // both-endian 32
inline constexpr size_t kVdPathTableLocs = 140;     // 4 x 32
inline constexpr size_t kVdRootRecord = 156;        // 34 bytes
inline constexpr size_t kVdRootRecordSize = 34;
inline constexpr size_t kVdVolSetId = 190;          // 128 bytes
inline constexpr size_t kVdPublisherId = 318;
inline constexpr size_t kVdPreparerId = 446;
inline constexpr size_t kVdAppId = 574;
inline constexpr size_t kVdCopyrightId = 702;       // 37 bytes
inline constexpr size_t kVdAbstractId = 739;
inline constexpr size_t kVdBiblioId = 776;
inline constexpr size_t kVdCreateDate = 813;        // 17 bytes each
inline constexpr size_t kVdModifyDate = 830;
inline constexpr size_t kVdExpireDate = 847;
inline constexpr size_t kVdEffectiveDate = 864;
inline constexpr size_t kVdFileStructVersion = 881;

// Volume descriptor types (ECMA-119 8.1) and the supplementary descriptor's
// escape sequences (8.5.6), which name a Joliet descriptor's character set.
inline constexpr uint8_t kVdTypeSupplementary = 2;
inline constexpr uint8_t kVdTypeTerminator = 255;
inline constexpr size_t kVdEscapes = 88;             // 32 bytes
inline constexpr size_t kVdEscapeSize = 32;

// SUSP entry header (SUSP 4.1).
inline constexpr size_t kSuspHeaderSize = 4;
inline constexpr size_t kSuspLength = 2;
inline constexpr size_t kSuspVersion = 3;

// RRIP entries (RRIP 4.1): least lengths that their actions read.
inline constexpr size_t kPxLeastLength = 36;
inline constexpr size_t kClLeastLength = 12;
inline constexpr size_t kNmSlLeastLength = 5;
inline constexpr size_t kRrFlagsOffset = 4;          // NM and SL flags byte
inline constexpr size_t kRrContentOffset = 5;

// ZF (zisofs): the entry, and the file header it describes: 8 magic bytes,
// the uncompressed size (LE 32), the header size in 4-byte units, the log2
// of the block size, 2 reserved; the block pointers (LE 32, one more than
// the blocks) start at the header's size.
inline constexpr size_t kZfLeastLength = 16;
inline constexpr uint8_t kZisofsLeastHeaderWords = 4;
inline constexpr uint8_t kZisofsLeastBlockLog = 15;
inline constexpr uint8_t kZisofsMostBlockLog = 17;
inline constexpr uint8_t kZisofsMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
inline constexpr size_t kZisofsHeaderSize = 16;
inline constexpr size_t kZisofsHeaderFileSize = 8;
inline constexpr size_t kZisofsHeaderWordsAt = 12;
inline constexpr size_t kZisofsHeaderBlockLogAt = 13;

// SUSP indicator (SUSP 5.3): check bytes at 4-5, LEN_SKP at 6.
inline constexpr size_t kSpLength = 7;
inline constexpr size_t kSpCheck = 4;
inline constexpr size_t kSpSkip = 6;

// TF (RRIP 4.1.6): flags, then the times of the flag bits in order.
inline constexpr size_t kTfLeastLength = 5;
inline constexpr uint8_t kTfCreation = 0x01;
inline constexpr uint8_t kTfModifyBit = 0x02;
inline constexpr uint8_t kTfAccessBit = 0x04;
inline constexpr uint8_t kTfAttributesBit = 0x08;
inline constexpr uint8_t kTfLongForm = 0x80;
inline constexpr uint32_t kTfShortSize = 7;
inline constexpr uint32_t kTfLongSize = 17;

// CD-XA system use information: 14 bytes.
inline constexpr size_t kXaRecordSize = 14;
inline constexpr size_t kXaAttributesHigh = 4;
inline constexpr uint8_t kXaMode2Form2 = 0x10;       // attribute 0x1000
inline constexpr size_t kXaSignature = 6;            // 'X' 'A'

}  // namespace ondisc
