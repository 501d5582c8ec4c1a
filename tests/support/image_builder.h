// Tiny builders for ISO 9660 bytes in memory: directory records, SUSP and
// Rock Ridge entries, the CD-XA system use record, volume descriptors, raw
// 2352-byte sectors and whole small images with directories and files at
// chosen blocks. Plain C++ over std::vector<uint8_t>; it knows nothing of
// the module, so tests can make records that the module must refuse
// (lengths that lie, entries that run past their area, ...).
//
// Offsets are named after ECMA-119 (directory records 9.1, primary volume
// descriptor 8.4), SUSP 1.12 and RRIP 1.12, and the CD-XA system use
// information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace image {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kBlockSize = 2048;
inline constexpr uint32_t kRawSectorSize = 2352;
inline constexpr uint32_t kPvdBlock = 16;

// ---- numbers (ECMA-119 7.2, 7.3) -------------------------------------------

void PutU8(Bytes& b, size_t at, uint8_t v);
void PutLE16(Bytes& b, size_t at, uint16_t v);
void PutBE16(Bytes& b, size_t at, uint16_t v);
void PutLE32(Bytes& b, size_t at, uint32_t v);
void PutBE32(Bytes& b, size_t at, uint32_t v);
void PutBoth16(Bytes& b, size_t at, uint16_t v);   // 7.2.3: LE then BE, 4 bytes
void PutBoth32(Bytes& b, size_t at, uint32_t v);   // 7.3.3: LE then BE, 8 bytes
uint32_t GetLE32(const Bytes& b, size_t at);
Bytes FromString(std::string_view s);              // the bytes of s, NULs included
// UCS-2 big-endian bytes of code units, for Joliet identifiers.
std::string Ucs2(std::initializer_list<uint16_t> units);
Bytes Concat(std::initializer_list<Bytes> parts);
// Bytes i of the result = (seed + i * 7) & 0xFF: content whose every byte
// tells where it came from.
Bytes Pattern(size_t size, uint8_t seed = 0);

// ---- directory record (ECMA-119 9.1) --------------------------------------

namespace dr {
inline constexpr size_t kLength = 0;            // 9.1.1 length of directory record
inline constexpr size_t kExtAttrLength = 1;     // 9.1.2
inline constexpr size_t kExtent = 2;            // 9.1.3 both-endian 32
inline constexpr size_t kDataLength = 10;       // 9.1.4 both-endian 32
inline constexpr size_t kDate = 18;             // 9.1.5 seven bytes
inline constexpr size_t kFlags = 25;            // 9.1.6
inline constexpr size_t kUnitSize = 26;         // 9.1.7
inline constexpr size_t kGapSize = 27;          // 9.1.8
inline constexpr size_t kVolSeqNum = 28;        // 9.1.9 both-endian 16
inline constexpr size_t kIdLength = 32;         // 9.1.10
inline constexpr size_t kIdentifier = 33;       // 9.1.11
inline constexpr size_t kFixedSize = 33;
inline constexpr uint8_t kFlagHidden = 0x01;
inline constexpr uint8_t kFlagDirectory = 0x02;
inline constexpr uint8_t kFlagMultiExtent = 0x80;   // not the file's final record (9.1.6 bit 7)
}  // namespace dr

// Recording date (9.1.5): years since 1900, month, day, hour, minute,
// second, offset from GMT in 15-minute units.
struct Date {
    uint8_t year = 100;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    int8_t gmtOffset = 0;
};

struct Record {
    std::string identifier = std::string(1, '\0');  // bytes as stored ("\0" = ".", "\1" = "..")
    uint32_t extent = 0;
    uint32_t dataLength = 0;
    uint8_t flags = 0;
    Date date;
    uint8_t extAttrLength = 0;
    uint8_t unitSize = 0;
    uint8_t gapSize = 0;
    uint16_t volSeqNum = 1;
    Bytes systemUse;                          // after the padding byte
    std::optional<uint8_t> lengthOverride;    // byte 0 as written; the bytes keep their size
    std::optional<uint8_t> idLengthOverride;  // byte 32 as written
    bool padding = true;                      // the 9.1.12 byte when the identifier length is even
    Bytes trailing;                           // bytes after the record that byte 0 does not count
};

// The record's true size: 33 + F + padding + System Use (trailing excluded).
size_t RecordSize(const Record& r);
// The record's bytes, then `trailing`. Byte 0 is the true size (or the
// override); a true size above 255 is written modulo 256, so callers that
// want a sane record keep it at 255 or below.
Bytes MakeRecord(const Record& r);
// Where the System Use area starts in a record with identifier length f.
inline size_t SystemUseOffset(size_t f) { return dr::kFixedSize + f + (f % 2 == 0 ? 1 : 0); }

Record FileRecord(std::string identifier, uint32_t extent, uint32_t length, Bytes su = {});
Record DirRecord(std::string identifier, uint32_t extent, uint32_t length, Bytes su = {});
Record DotRecord(uint32_t extent, uint32_t length, Bytes su = {});
Record DotDotRecord(uint32_t extent, uint32_t length, Bytes su = {});

// ---- SUSP / RRIP entries ----------------------------------------------------
//
// Every entry (SUSP 4.1): 0-1 signature, 2 length (header included),
// 3 version, 4.. data.

namespace susp {
inline constexpr size_t kSignature = 0;
inline constexpr size_t kLength = 2;
inline constexpr size_t kVersion = 3;
inline constexpr size_t kData = 4;
}  // namespace susp

// An entry whose length byte is 4 + data size.
Bytes Entry(std::string_view signature, Bytes data, uint8_t version = 1);
// An entry whose length byte says `length` whatever bytes follow: for
// entries that lie.
Bytes RawEntry(std::string_view signature, uint8_t length, uint8_t version, Bytes data);

// RRIP 4.1.1 PX: mode, links, uid, gid both-endian (36 bytes), and the
// serial number (44 bytes) when given.
Bytes PX(uint32_t mode, uint32_t nlink, uint32_t uid, uint32_t gid,
         std::optional<uint32_t> serial = std::nullopt, uint8_t version = 1);
// RRIP 4.1.4 NM: flags byte then the name content.
inline constexpr uint8_t kNmContinue = 0x01;
inline constexpr uint8_t kNmCurrent = 0x02;
inline constexpr uint8_t kNmParent = 0x04;
Bytes NM(uint8_t flags, std::string_view name, uint8_t version = 1);
// RRIP 4.1.3 SL: flags byte then component records (flags, length, content).
inline constexpr uint8_t kSlContinue = 0x01;
inline constexpr uint8_t kSlCurrent = 0x02;
inline constexpr uint8_t kSlParent = 0x04;
inline constexpr uint8_t kSlRoot = 0x08;
inline constexpr uint8_t kSlVolRoot = 0x10;
inline constexpr uint8_t kSlHost = 0x20;
struct SlComponent {
    SlComponent(uint8_t f, std::string c, std::optional<uint8_t> length = std::nullopt)
        : flags(f), content(std::move(c)), lengthOverride(length) {}
    uint8_t flags;
    std::string content;
    std::optional<uint8_t> lengthOverride;   // byte 1 as written
};
Bytes SL(uint8_t flags, const std::vector<SlComponent>& components, uint8_t version = 1);
Bytes SlComponentBytes(const SlComponent& c);
// RRIP 4.1.5.1 CL, 4.1.5.2 PL: a both-endian block number. 4.1.5.3 RE: no data.
Bytes CL(uint32_t block);
Bytes PL(uint32_t block);
Bytes RE();
// RRIP 4.1.2 PN: device number high and low, both-endian.
Bytes PN(uint32_t high, uint32_t low);
// RRIP 4.1.6 TF: flags, then one 7-byte time per flag bit.
Bytes TF(uint8_t flags, const std::vector<Date>& times);
// RRIP 1.09 RR: which Rock Ridge entries the record holds.
Bytes RR(uint8_t flags);
// SUSP 5.3 SP (indicator, check bytes BE EF), 5.1 CE (continuation area),
// 5.4 ST (terminator), 5.5 ER (extension reference with an id text).
Bytes SP(uint8_t skip = 0);
Bytes CE(uint32_t block, uint32_t offset, uint32_t length);
Bytes ST();
Bytes ER(std::string_view id, std::string_view descriptor = "", std::string_view source = "");

// CD-XA system use information (14 bytes): 0-1 owner group id, 2-3 owner
// user id, 4-5 attributes (big-endian), 6-7 'X' 'A', 8 file number, 9-13
// reserved.
namespace xa {
inline constexpr size_t kAttributes = 4;
inline constexpr size_t kSignature = 6;
inline constexpr size_t kFileNumber = 8;
inline constexpr size_t kSize = 14;
inline constexpr uint16_t kForm1 = 0x0800;
inline constexpr uint16_t kForm2 = 0x1000;
inline constexpr uint16_t kInterleaved = 0x2000;
inline constexpr uint16_t kCdda = 0x4000;
inline constexpr uint16_t kDirectory = 0x8000;
inline constexpr uint16_t kReadAll = 0x0555;   // owner, group, world may read
}  // namespace xa
Bytes XA(uint16_t attributes, uint8_t fileNumber = 1, uint16_t group = 0, uint16_t user = 0);

// ---- volume descriptors (ECMA-119 8.1, 8.3, 8.4) ---------------------------

namespace pvd {
inline constexpr size_t kType = 0;                 // 8.4.1
inline constexpr size_t kStdId = 1;                // 8.4.2 "CD001"
inline constexpr size_t kVersion = 6;              // 8.4.3
inline constexpr size_t kSystemId = 8;             // 8.4.5, 32 bytes
inline constexpr size_t kVolumeId = 40;            // 8.4.6, 32 bytes
inline constexpr size_t kVolSpaceSize = 80;        // 8.4.8 both-endian 32
inline constexpr size_t kVolSetSize = 120;         // 8.4.10 both-endian 16
inline constexpr size_t kVolSeqNum = 124;          // 8.4.11 both-endian 16
inline constexpr size_t kLogicalBlockSize = 128;   // 8.4.12 both-endian 16
inline constexpr size_t kPathTableSize = 132;      // 8.4.13 both-endian 32
inline constexpr size_t kPathTableL = 140;         // 8.4.14
inline constexpr size_t kPathTableOptL = 144;      // 8.4.15
inline constexpr size_t kPathTableM = 148;         // 8.4.16
inline constexpr size_t kPathTableOptM = 152;      // 8.4.17
inline constexpr size_t kRootRecord = 156;         // 8.4.18, 34 bytes
inline constexpr size_t kVolSetId = 190;           // 8.4.19, 128 bytes
inline constexpr size_t kPublisherId = 318;        // 8.4.20
inline constexpr size_t kPreparerId = 446;         // 8.4.21
inline constexpr size_t kAppId = 574;              // 8.4.22
inline constexpr size_t kCopyrightFileId = 702;    // 8.4.23, 37 bytes
inline constexpr size_t kAbstractFileId = 739;     // 8.4.24
inline constexpr size_t kBiblioFileId = 776;       // 8.4.25
inline constexpr size_t kCreateDate = 813;         // 8.4.26, 17 bytes
inline constexpr size_t kModifyDate = 830;         // 8.4.27
inline constexpr size_t kExpireDate = 847;         // 8.4.28
inline constexpr size_t kEffectiveDate = 864;      // 8.4.29
inline constexpr size_t kFileStructVersion = 881;  // 8.4.31
inline constexpr size_t kUsedSize = 882;           // bytes up to the structure version
}  // namespace pvd

struct Pvd {
    uint8_t type = 1;
    std::string stdId = "CD001";
    uint8_t version = 1;
    // Text fields are written as given and filled to their width with
    // `padChar` (ECMA-119 pads with spaces); a NUL inside is kept.
    std::string systemId = "LINUX";
    std::string volumeId = "CDROM";
    uint32_t volSpaceSize = 0;      // 0: ImageWriter fills in the image size
    uint16_t volSetSize = 1;
    uint16_t volSeqNum = 1;
    uint16_t logicalBlockSize = 2048;
    uint32_t pathTableSize = 10;
    uint32_t pathTableL = 0;
    uint32_t pathTableOptL = 0;
    uint32_t pathTableM = 0;
    uint32_t pathTableOptM = 0;
    Record root = DotRecord(18, kBlockSize);   // 34 bytes, flags 0x02
    std::optional<Bytes> rootBytes;            // raw 34 bytes instead of `root`
    std::string volSetId;
    std::string publisherId;
    std::string preparerId;
    std::string appId;
    std::string copyrightFileId;
    std::string abstractFileId;
    std::string biblioFileId;
    // 8.4.26.1: 16 digits then the GMT offset byte.
    std::string createDate = "2024010212304500";
    std::string modifyDate = "2024010212304500";
    std::string expireDate = "0000000000000000";
    std::string effectiveDate = "0000000000000000";
    int8_t dateOffset = 0;
    uint8_t fileStructVersion = 1;
    char padChar = ' ';
};

// 2048 bytes: the descriptor of sector 16.
Bytes MakePvd(const Pvd& p);
// 8.3: the volume descriptor set terminator (type 255).
Bytes MakeTerminator();

// ---- raw sectors -----------------------------------------------------------

// A 2352-byte sector: sync pattern, header (MSF of lba + 150 in BCD, mode),
// for mode 2 the 8-byte subheader (form 2 when `form2`), then the user data
// (2048 bytes for mode 1 and form 1, 2324 for form 2; shorter data is zero
// filled). EDC and ECC stay zero.
Bytes RawSector(uint32_t lba, uint8_t mode, bool form2, const Bytes& user);

// ---- whole images ------------------------------------------------------------

// The byte length of a directory whose records are laid out as
// ImageWriter::PutDirectory does it: whole blocks.
uint32_t DirectoryLength(const std::vector<Record>& records);
// The records laid out into whole blocks: a record never straddles a block
// boundary (ECMA-119 6.8.1.1); the rest of each block stays zero.
Bytes LayoutDirectory(const std::vector<Record>& records);
// Where each record lands in LayoutDirectory's bytes (byte offsets from the
// directory's first byte).
std::vector<size_t> LayoutOffsets(const std::vector<Record>& records);
// The node identifier of the record at byte `offset` of a directory that
// starts at `block`: (block of the record << 30) + offset within it.
uint64_t RecordId(uint32_t block, size_t offset);

class ImageWriter {
public:
    explicit ImageWriter(uint32_t blocks = 20);
    // Writes bytes at a byte offset / at a block and offset, growing the
    // image as needed.
    void Put(size_t at, const Bytes& data);
    void PutAt(uint32_t block, uint32_t offset, const Bytes& data);
    // Lays out the records from `block` on; returns the directory's length
    // in bytes (whole blocks).
    uint32_t PutDirectory(uint32_t block, const std::vector<Record>& records);
    void PutFile(uint32_t block, const Bytes& contents);
    // The descriptor at sector 16 and the terminator at 17. A volume space
    // size of 0 becomes the image's size in blocks at Take().
    void PutPvd(const Pvd& p);
    uint32_t Blocks() const;
    Bytes Take();

private:
    Bytes bytes_;
    bool autoSpaceSize_ = false;
};

// A small image in one call: the descriptor, the directories (records as
// given, "." and ".." included) and the files, each at its block.
struct DirSpec {
    uint32_t block;
    std::vector<Record> records;
};
struct FileSpec {
    uint32_t block;
    Bytes contents;
};
struct ImageSpec {
    Pvd pvd;
    std::vector<DirSpec> dirs;
    std::vector<FileSpec> files;
    uint32_t minBlocks = 20;
};
Bytes BuildImage(const ImageSpec& spec);

}  // namespace image
