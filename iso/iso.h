// The ISO 9660 volume layer: the in-memory records of a mounted volume and
// of its nodes, and the routines that fill them from on-disc bytes, step
// through directory extents and read device blocks.
//
// Everything here reaches the device, the heap and the debug log through the
// kernel services of kernel/kernel.h only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"

using NodeId = uint64_t;
using kern::status_t;

inline constexpr NodeId kRootNodeId = 1;

// A node's id is the place of its directory record: the block above
// kNodeIdBlockShift bits, the byte offset within that block below them.
inline constexpr int kNodeIdBlockShift = 30;
inline constexpr NodeId kNodeIdOffsetMask = 0x3FFFFFFF;

struct RecordPlace {
    uint32_t block;
    uint32_t offset;
};

// The block is taken as the directory walk counts it; splitting keeps its
// low 32 bits, the block that was read.
inline constexpr NodeId FormNodeId(uint64_t block, uint32_t offset) {
    return (block << kNodeIdBlockShift) + offset;
}

inline constexpr RecordPlace SplitNodeId(NodeId id) {
    return RecordPlace{static_cast<uint32_t>(id >> kNodeIdBlockShift),
                       static_cast<uint32_t>(id & kNodeIdOffsetMask)};
}

inline constexpr uint32_t kDeviceBlockSize = 2048;   // user data of a sector
inline constexpr uint32_t kRawSectorSize = 2352;     // a whole CD sector

inline constexpr uint8_t kFileFlagDirectory = 0x02;
inline constexpr uint8_t kFileFlagNotFinal = 0x80;   // more sections of the file follow

// One section of a file recorded in several extents, and where in the
// file its bytes start (the lengths of the sections before it).
struct IsoSection {
    uint32_t startBlock;
    uint32_t dataLength;
    uint64_t fileOffset;
};

// Recording date of a directory record (ECMA-119 9.1.5), kept as stored.
struct RecordingDate {
    uint8_t year;       // years since 1900
    uint8_t month;      // 1..12
    uint8_t day;        // 1..31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    int8_t gmtOffset;   // 15-minute units
};
static_assert(sizeof(RecordingDate) == 7);

// Volume date of the descriptor (ECMA-119 8.4.26.1), kept as stored.
struct VolumeDate {
    char year[4];
    char month[2];
    char day[2];
    char hour[2];
    char minute[2];
    char second[2];
    char hundredths[2];
    int8_t gmtOffset;
};
static_assert(sizeof(VolumeDate) == 17);

// One file or directory. Big-endian halves are kept as stored and never
// used. name and linkTarget live on the kernel heap and belong to the node.
struct IsoNode {
    NodeId id;
    NodeId parentId;
    uint8_t extAttrLength;
    uint32_t startBlock;
    uint32_t startBlockBE;
    uint32_t dataLength;
    uint32_t dataLengthBE;
    RecordingDate recordingDate;
    uint8_t fileFlags;
    uint8_t unitSize;
    uint8_t gapSize;
    uint32_t volSeqNum;
    uint16_t nameLength;   // at most 255 but for Joliet names, up to 383 bytes of UTF-8
    char* name;
    uint32_t blockSize;
    char* linkTarget;
    kern::stat rrAttr[2];   // [0] values, [1] big-endian copies as stored
    uint8_t nmVersion;
    uint8_t pxVersion;
    uint8_t slVersion;
    // Files recorded in sections (the multiextent option): the sections in
    // disc order up to the first one the device does not hold whole (reading
    // ends there), owned by the node, and the recorded length of them all.
    // Absent for a file of one extent, which reads startBlock and dataLength.
    IsoSection* sections;
    uint32_t sectionCount;
    uint64_t sectionsLength;
    // The records of the run end before one without the "not final" flag
    // (another name, a directory, the directory's end): the file is
    // damaged, and its status and reads are I/O errors.
    bool sectionsDamaged;
    // A file recorded in zisofs blocks (the zisofs option, a Rock Ridge ZF
    // entry): zfState says whether the ZF entry names a form that reads
    // (kZisofsReadable: algorithm "pz", blocks of 2^15 to 2^17 bytes) or one
    // that does not (kZisofsUnknown, whose reads fail); zfSize is the
    // file's uncompressed size, zfHeaderWords the file header's size in
    // 4-byte units and zfBlockLog the block size's log2, as ZF records them.
    uint8_t zfState;
    uint8_t zfHeaderWords;
    uint8_t zfBlockLog;
    uint32_t zfSize;
    // Rock Ridge TF times (the rrtimes option), in seconds since 1970:
    // tfMask tells which of access, modification and attribute change the
    // record's TF entries gave (kTfAccess, kTfModify, kTfChange).
    uint8_t tfMask;
    int64_t tfAccess;
    int64_t tfModify;
    int64_t tfChange;
};

inline constexpr uint8_t kTfAccess = 0x1;
inline constexpr uint8_t kTfModify = 0x2;
inline constexpr uint8_t kTfChange = 0x4;

inline constexpr uint8_t kZisofsNone = 0;
inline constexpr uint8_t kZisofsReadable = 1;
inline constexpr uint8_t kZisofsUnknown = 2;

// A node whose reads go through zisofs decompression: a regular file (not
// a directory, nor a link or device by its PX mode) with a ZF entry.
inline bool IsZisofsFile(const IsoNode* node) {
    return node->zfState != kZisofsNone && (node->fileFlags & kFileFlagDirectory) == 0 &&
           (node->rrAttr[0].st_mode & kern::kTypeMask) == kern::kTypeRegular;
}

// One mounted volume, from the primary volume descriptor (ECMA-119 8.4).
// The root node lives inside it and is never freed on its own.
struct IsoVolume {
    int32_t hostVolumeId;
    int32_t fd;
    char devicePath[128];
    uint8_t descType;
    char stdId[6];
    uint8_t descVersion;
    char systemId[33];
    char volumeId[33];
    uint32_t volSpaceSize;
    uint32_t volSpaceSizeBE;
    uint16_t volSetSize[2];
    uint16_t volSeqNum[2];
    uint16_t logicalBlockSize;
    uint16_t logicalBlockSizeBE;
    uint32_t pathTableSize[2];
    uint16_t pathTableLocs[8];
    IsoNode rootNode;
    char volSetId[129];
    char publisherId[129];
    char preparerId[129];
    char appId[129];
    char copyrightFileId[38];
    char abstractFileId[38];
    char biblioFileId[38];
    VolumeDate createDate;
    VolumeDate modifyDate;
    VolumeDate expireDate;
    VolumeDate effectiveDate;
    uint8_t fileStructVersion;
    // The option bits fs_mount was given (kern::kMount*), and whether the
    // tree is a Joliet one, whose identifiers are UCS-2 big-endian.
    uint32_t options;
    bool jolietTree;
    // The first block of the session whose volume this is (fs_mount's
    // second further argument): its descriptors start 16 blocks later.
    // 0 for a disc of one session.
    uint32_t sessionStart;
    // With the xarr option: the SUSP indicator (SP) of the root's "." record
    // was found behind a leading CD-XA record, or at the start of the area
    // with bytes to skip; suspSkip (its LEN_SKP) bytes are skipped at the
    // start of every record's System Use area before the Rock Ridge scan.
    bool rockRidgeBehindXa;
    uint8_t suspSkip;
};

// Position inside one directory listing (the kernel's directory cookie).
struct IsoDirCursor {
    int64_t startBlock;
    int64_t block;
    int64_t pos;
    int64_t totalSize;
    int64_t dirId;
};

extern const char kISO9660IDString[6];

// Decodes the directory record at `record` into `node`. `available` is the
// number of bytes that really lie at `record` in the caller's buffer: a
// record whose length is below its fixed part plus identifier, or which runs
// past them, is refused with kEntryNotFound. The record length goes to
// *recordLength (when given) before any check.
status_t InitNode(IsoNode* node, const uint8_t* record, size_t available,
                  uint32_t* recordLength);
// The same for a record of `volume`'s tree, read as its options ask:
// Joliet identifiers, continuation areas followed. With no options it is
// the decoding above; a null volume is the same.
status_t InitNode(const IsoVolume* volume, IsoNode* node, const uint8_t* record,
                  size_t available, uint32_t* recordLength);
// The same as far as a listing entry needs it: the name, the fixed fields,
// and the entries that hide a record (RE) or make it a directory (CL). The
// Rock Ridge entries that only a loaded node shows (PX, SL, TF, ZF) are
// stepped over as the full decoding steps over them, unread: a listing
// meets the same entries, stops where the full decoding stops and fails
// where it fails, without decoding each record twice.
status_t InitListedNode(const IsoVolume* volume, IsoNode* node, const uint8_t* record, size_t available,
                        uint32_t* recordLength);
status_t InitRecDate(RecordingDate* date, const uint8_t* bytes);

// Releases the strings (and sections) a decoding attached to a node and
// clears the fields.
void FreeNodeStrings(IsoNode* node);

status_t ISOMount(const char* path, IsoVolume** volume, uint32_t sessionStart = 0);
status_t InitVolDesc(IsoVolume* volume, const uint8_t* descriptor);
status_t InitVolDate(VolumeDate* date, const uint8_t* bytes);

// With the joliet option, on a volume whose primary tree has no Rock Ridge:
// the root from the first Joliet supplementary descriptor whose root record
// is sound (a directory past the descriptor set's terminator, inside the
// volume, or past a volume size recorded too small where the device holds
// it), and the volume marked as reading a Joliet tree. Anything else leaves
// the primary tree. Fails only for want of memory.
status_t SelectJolietTree(IsoVolume* volume);
// A Joliet identifier (UCS-2 big-endian) as UTF-8: surrogate pairs joined,
// an unpaired surrogate or an odd last byte as U+FFFD, a U+0000 ends it.
// Writes at most kJolietNameMax bytes and a NUL; returns the bytes written.
inline constexpr size_t kJolietNameMax = 3 * 127 + 3;
size_t JolietToUtf8(const uint8_t* identifier, size_t length, char* out);

// With the multiextent option: the record at `offset` of `block` (whose
// bytes are `bytes`), a file flagged not final, and the records right after
// it that carry the same identifier, up to one without the flag. The run is
// not capped: it ends at the first record that does not go on with it, or
// at `endPosition` (the device byte where the directory ends), so the work
// is bounded by the directory. *run gets the number of records (at least
// 1), whether a final one ended it (complete), and the position after the
// last record of the identifier. With `sections` given, *sections becomes a
// new heap array of them all (the caller's), for a complete run only.
// Returns a negative device status when a block cannot be read, or
// kNoMemory.
struct SectionRun {
    uint32_t count;
    bool complete;
    uint32_t endBlock;
    uint32_t endOffset;
};
status_t FindSections(const IsoVolume* volume, uint32_t block, uint32_t offset,
                      const uint8_t* bytes, uint64_t endPosition, IsoSection** sections,
                      SectionRun* run);
// Whether a node decoded from a record of `volume` starts a run under the
// multiextent option: a file (not a directory) flagged not final.
bool StartsSectionRun(const IsoVolume* volume, const IsoNode* node);
// Attaches the sections of a run to a node loaded from its first record.
status_t AttachSections(const IsoVolume* volume, IsoNode* node, uint32_t block, uint32_t offset,
                        const uint8_t* bytes);

// With the zisofs option, a read of a zisofs file (IsZisofsFile): up to
// `want` uncompressed bytes from `pos` into `out`, inflating only the
// blocks the request covers; *length gets the bytes placed, also before a
// failure. The stored (compressed) bytes come through `reader`, which reads
// them as a file of the node's stored length. A ZF form it cannot read, a
// header or block pointer that does not add up or a block that does not
// inflate to its size is an I/O error.
using ZisofsStoredReader = status_t (*)(const IsoVolume* volume, const IsoNode* node, uint64_t pos,
                                        uint8_t* out, uint32_t want, uint32_t* length);
status_t ReadZisofs(const IsoVolume* volume, const IsoNode* node, ZisofsStoredReader reader,
                    int64_t pos, uint8_t* out, uint32_t want, uint32_t* length);

// Reads `count` blocks of `blockSize` (2048 or 2352) starting at `block`:
// the number of whole blocks read, or a negative status.
int32_t ReadBlock(int fd, uint32_t block, void* buffer, uint32_t count,
                  uint32_t blockSize);

status_t ISOReadDirEnt(IsoVolume* volume, IsoDirCursor* cursor, kern::dirent* entry,
                       int32_t size);

status_t ConvertRecDate(const RecordingDate* date, int32_t* seconds);
// The full range of dates (the rrtimes and widetimes options): seconds
// since 1970 of a 7-byte date (ECMA-119 9.1.5) or a 17-byte one (8.4.26.1,
// the digits and the offset; hundredths dropped), for any year they can
// record, 1965 and 2040 alike. False for a date that names no day (a month
// or day of 0, a digit that is not one, the long form's zeros).
bool ConvertShortDate(const uint8_t* bytes, int64_t* seconds);
bool ConvertLongDate(const uint8_t* bytes, int64_t* seconds);
// A record's date over the full range; one that names no day is what the
// base reading makes of it.
int64_t WideRecDate(const RecordingDate* date);

// String helpers over the kernel heap's strings (the module uses no libc).
inline size_t StringLength(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}
inline bool StringsEqual(const char* a, const char* b) {
    size_t i = 0;
    for (; a[i] != '\0' && a[i] == b[i]; i++) {}
    return a[i] == b[i];
}
