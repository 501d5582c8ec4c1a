// The UDF volume layer: the in-memory records of a mounted UDF volume (its
// partitions and the maps between logical and device blocks) and of its
// nodes, and the routines that fill them from descriptors on the disc.
//
// Layout from ECMA-167 (3rd edition) and the UDF specification (revisions
// 1.02 to 2.60): part 3 for the volume structure, part 4 for the file
// structure. Everything read from the disc is outside input: every length,
// position and count is checked against the descriptor it came from and the
// partition it points into before anything is read or copied.
//
// Everything here reaches the device, the heap and the debug log through the
// kernel services of kernel/kernel.h only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"

namespace udf {

using kern::status_t;
using NodeId = uint64_t;

// The root directory's id. Every other node's id names the place of its
// ICB: the partition reference plus one above bit 32, the logical block
// within that partition below; such an id is never 1.
inline constexpr NodeId kRootId = 1;

inline constexpr NodeId FormId(uint16_t partRef, uint32_t block) {
    return (static_cast<NodeId>(partRef) + 1) << 32 | block;
}

// Bounds of what a disc may ask of the module.
inline constexpr uint32_t kMaxPartitionMaps = 8;
inline constexpr uint32_t kMaxVdsBlocks = 512;           // descriptors read of one sequence
inline constexpr uint32_t kMaxVdsPointers = 16;          // continuations of one sequence
inline constexpr uint32_t kMaxIcbSteps = 1024;           // entries of one ICB hierarchy
inline constexpr uint32_t kMaxExtents = 1u << 20;        // allocation descriptors of one file
inline constexpr uint32_t kMaxAdAreas = 1u << 16;        // allocation extent descriptors of one file
inline constexpr uint32_t kMaxSparingEntries = 1u << 16;
inline constexpr uint64_t kMaxVatBytes = 64u << 20;
inline constexpr uint64_t kMaxLinkBytes = 64u << 10;     // recorded path of a symbolic link
inline constexpr uint32_t kMaxLinkText = 4096;           // its text, as a path
inline constexpr uint32_t kNameMax = 3 * 255 + 1;        // a UTF-8 name and its NUL

enum class MapKind : uint8_t {
    kPhysical,   // type 1: a partition's blocks as they lie
    kSparable,   // packets remapped through a sparing table
    kVirtual,    // blocks through the virtual allocation table
    kMetadata,   // blocks of the metadata file
};

// How the bytes of an extent are recorded (ECMA-167 4/14.14.1.1).
inline constexpr uint8_t kExtentRecorded = 0;
inline constexpr uint8_t kExtentAllocated = 1;    // allocated, not recorded: zeros
inline constexpr uint8_t kExtentUnallocated = 2;  // neither: zeros
inline constexpr uint8_t kExtentNext = 3;         // continues in another area of descriptors

// One extent of a file's data, at byte `start` of the file.
struct Extent {
    uint64_t start;
    uint32_t length;   // bytes
    uint32_t block;    // logical block within `partRef`
    uint16_t partRef;
    uint8_t kind;      // kExtentRecorded, kExtentAllocated or kExtentUnallocated
};

struct SparingEntry {
    uint32_t original;   // first block of the packet, partition-relative
    uint32_t mapped;     // where it now lies, a device block
};

struct PartitionMap {
    MapKind kind;
    uint16_t number;       // the partition descriptor it maps
    uint32_t start;        // device block of the partition's first block
    uint32_t length;       // blocks the map addresses
    uint16_t underlying;   // virtual and metadata maps: the map their blocks lie in
    uint16_t packetLength;                 // sparable
    SparingEntry* sparing;                 // sparable, owned
    uint32_t sparingCount;
    uint32_t* vat;                         // virtual, owned
    Extent* meta;                          // metadata, owned
    uint32_t metaCount;
};

struct Timestamp {
    int64_t seconds;   // since 1970, UTC
    bool valid;
};

// A file, directory or link: its ICB's place, what its entry records, and
// where its data lies (extents, or the bytes embedded in the entry).
struct Node {
    NodeId id;
    uint16_t partRef;
    uint32_t block;        // the ICB the id names
    uint8_t fileType;      // ECMA-167 4/14.6.6
    uint32_t mode;         // type bits and permissions, as st_mode
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;         // information length
    Timestamp atime;
    Timestamp mtime;
    Timestamp ctime;       // the attribute time
    uint8_t* embedded;     // data inside the entry, owned, or null
    uint32_t embeddedLength;
    Extent* extents;       // owned, or null
    uint32_t extentCount;
    uint64_t covered;      // bytes the extents cover
    char* linkTarget;      // symbolic links: the path as text, owned
};

struct Volume {
    int32_t hostVolumeId;
    int fd;
    uint32_t options;
    uint32_t blockSize;
    uint64_t deviceBlocks;   // 0 when the device's size is not known
    char devicePath[128];
    char volumeId[kNameMax];          // logical volume identifier, UTF-8
    uint16_t udfRevision;             // as 0x0250
    PartitionMap maps[kMaxPartitionMaps];
    uint32_t mapCount;
    uint16_t rootPartRef;
    uint32_t rootBlock;
    Node* root;
};

// ---- descriptors (descriptors.cpp) ----------------------------------------

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t U32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

// Tag identifiers (ECMA-167 3/7.2.1, 4/7.2.1).
inline constexpr uint16_t kTagPrimaryVolume = 1;
inline constexpr uint16_t kTagAnchor = 2;
inline constexpr uint16_t kTagPointer = 3;
inline constexpr uint16_t kTagImplementationUse = 4;
inline constexpr uint16_t kTagPartition = 5;
inline constexpr uint16_t kTagLogicalVolume = 6;
inline constexpr uint16_t kTagUnallocatedSpace = 7;
inline constexpr uint16_t kTagTerminating = 8;
inline constexpr uint16_t kTagFileSet = 256;
inline constexpr uint16_t kTagFileIdentifier = 257;
inline constexpr uint16_t kTagAllocationExtent = 258;
inline constexpr uint16_t kTagIndirectEntry = 259;
inline constexpr uint16_t kTagTerminalEntry = 260;
inline constexpr uint16_t kTagFileEntry = 261;
inline constexpr uint16_t kTagExtendedFileEntry = 266;

inline constexpr uint32_t kTagSize = 16;

// Checks the descriptor tag at `bytes` (`available` bytes there): its
// identifier, checksum, the CRC of the `crcLength` bytes after it (which
// must lie within `available`) and its recorded location. Returns
// kBadData for a tag that fails, kEntryNotFound for a block that holds
// no tag at all (all zeros: an unrecorded block).
status_t CheckTag(const uint8_t* bytes, size_t available, uint16_t id, uint32_t location);
uint16_t TagId(const uint8_t* bytes);
uint16_t Crc16(const uint8_t* bytes, size_t length);

// An OSTA compressed Unicode string (UDF 2.1.1) of `length` bytes: the
// compression id (8 or 16), then the characters. Written as UTF-8 with a
// NUL, at most kNameMax bytes; returns the bytes written, or -1 for a
// string that is not one (another compression id, an odd length in 16-bit
// units).
int32_t Cs0ToUtf8(const uint8_t* bytes, size_t length, char* out);
// A dstring field of `size` bytes (ECMA-167 1/7.2.12): its last byte holds
// the length used. A length past the field is refused (-1).
int32_t DstringToUtf8(const uint8_t* field, size_t size, char* out);

// A timestamp field (ECMA-167 1/7.3) in seconds since 1970, UTC: the time
// zone of the field is taken off when recorded.
Timestamp DecodeTimestamp(const uint8_t* field);

// ---- the volume (volume.cpp) ---------------------------------------------

status_t MountVolume(const char* path, Volume** out);
void FreeVolume(Volume* volume);

// Reads `length` bytes at byte `offset` of device block `block`. A read the
// device ends before is kIoError.
status_t ReadDevice(const Volume* volume, uint64_t block, uint32_t offset, void* buffer,
                    size_t length);
// The device block of logical block `block` of map `partRef`, and how many
// blocks from there lie in a row on the device (at least 1).
status_t MapBlock(const Volume* volume, uint16_t partRef, uint32_t block, uint64_t* device,
                  uint32_t* run);
// Reads logical block `block` of `partRef` whole into `buffer` (blockSize
// bytes).
status_t ReadLogical(const Volume* volume, uint16_t partRef, uint32_t block, uint8_t* buffer);

// ---- nodes (node.cpp) ------------------------------------------------------

// Loads the node whose ICB lies at `block` of `partRef`: the newest entry
// of its ICB, decoded and checked. `id` goes into the node.
status_t LoadNode(const Volume* volume, uint16_t partRef, uint32_t block, NodeId id, Node** out);
void FreeNode(Node* node);
// `length` bytes of the node's data from byte `pos`; the request must lie
// within the node's size. Unrecorded extents read as zeros.
status_t ReadNodeData(const Volume* volume, const Node* node, uint64_t pos, uint8_t* out,
                      uint32_t length);
// The id of the ICB at `block` of `partRef`: the root's is kRootId.
NodeId IdOf(const Volume* volume, uint16_t partRef, uint32_t block);

// Builds the extents of a file whose allocation descriptors are `ads`
// (`length` bytes, of type `adType`: 0 short, 1 long, 2 extended), in
// partition `partRef`, into the node. Checks each extent against its
// partition and follows continuation areas (bounded). Used for the
// metadata file too.
status_t CollectExtents(const Volume* volume, uint16_t partRef, uint8_t adType, const uint8_t* ads,
                        uint32_t length, Node* node);

// ---- directories (dir.cpp) -------------------------------------------------

// File characteristics (ECMA-167 4/14.4.3).
inline constexpr uint8_t kFidHidden = 0x01;
inline constexpr uint8_t kFidDirectory = 0x02;
inline constexpr uint8_t kFidDeleted = 0x04;
inline constexpr uint8_t kFidParent = 0x08;
inline constexpr uint8_t kFidMetadata = 0x10;

// A window on a directory's data through which its identifiers are read;
// every identifier lies whole inside the window when read.
struct DirStream {
    uint8_t* window;      // owned
    uint32_t capacity;
    uint64_t windowStart;
    uint32_t windowLength;
};

struct Fid {
    uint8_t characteristics;
    uint16_t partRef;
    uint32_t block;
    char name[kNameMax];
    uint32_t nameLength;
    uint32_t length;   // bytes the identifier takes
    bool badName;      // its name is no compressed Unicode
};

status_t OpenStream(const Node* dir, DirStream* stream);
void CloseStream(DirStream* stream);
// The identifier at byte `pos` of the directory. kEntryNotFound at the end;
// kBadData for one whose tag or lengths fail (nothing after it can be found).
status_t ReadFid(const Volume* volume, const Node* dir, DirStream* stream, uint64_t pos, Fid* fid);
// The parent directory's id as the directory's parent identifier names it.
status_t FindParent(const Volume* volume, const Node* dir, NodeId* parent);

// String helpers over the module's own strings (no libc).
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
inline void Zero(void* p, size_t n) {
    volatile uint8_t* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; i++) b[i] = 0;
}

// The operations (ops.cpp), and their table; the loadable module exports
// the same table as fs_entry.
status_t Mount(int32_t volumeId, const char* device, uint32_t options, uint32_t, uint32_t,
               void** volume, uint64_t* rootId);
status_t Unmount(void* volume);
status_t Rfsstat(void* volume, kern::VolumeInfo* info);
status_t ReadVnode(void* volume, uint64_t id, int32_t reenter, void** node);
status_t WriteVnode(void* volume, void* node, int32_t reenter);
status_t Access(void* volume, void* node, int32_t mode);
status_t Walk(void* volume, void* dir, const char* name, char** newPath, uint64_t* id);
status_t Readlink(void* volume, void* node, char* buffer, size_t* length);
status_t Opendir(void* volume, void* node, void** cookie);
status_t Closedir(void* volume, void* node, void* cookie);
status_t FreeDircookie(void* volume, void* node, void* cookie);
status_t Rewinddir(void* volume, void* node, void* cookie);
status_t Readdir(void* volume, void* node, void* cookie, int32_t* count, kern::dirent* entry,
                 size_t size);
status_t Open(void* volume, void* node, int32_t openMode, void** cookie);
status_t Close(void* volume, void* node, void* cookie);
status_t FreeCookie(void* volume, void* node, void* cookie);
status_t Read(void* volume, void* node, void* cookie, int64_t pos, void* buffer, uint32_t* length);
status_t Rstat(void* volume, void* node, kern::stat* st);

#define UDF_OPERATIONS                                                                     \
    {                                                                                      \
        .read_vnode = udf::ReadVnode, .write_vnode = udf::WriteVnode, .walk = udf::Walk,   \
        .access = udf::Access, .readlink = udf::Readlink, .opendir = udf::Opendir,         \
        .closedir = udf::Closedir, .free_dircookie = udf::FreeDircookie,                   \
        .rewinddir = udf::Rewinddir, .readdir = udf::Readdir, .open = udf::Open,           \
        .close = udf::Close, .free_cookie = udf::FreeCookie, .read = udf::Read,            \
        .rstat = udf::Rstat, .mount = udf::Mount, .unmount = udf::Unmount,                 \
        .rfsstat = udf::Rfsstat,                                                           \
    }
extern const kern::FsEntry kOperations;

}  // namespace udf
