// The host kernel as the file-system module sees it: the services it calls
// (devices, node registry, path resolution, heap, debug output) and the
// records it fills or hands over. Everything lives in namespace kern so that
// the service names stay those of the kernel without colliding with the C
// library's open, close, ioctl, fstat, dprintf, strerror or malloc.
//
// The module includes this header and nothing from libc or POSIX for its
// work; a host (the real one in host/, or a test kernel) implements the
// functions declared here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kern {

using status_t = int32_t;

// Status codes. 0 is success; the module's own codes all have the top bit set.
inline constexpr status_t kOk = 0;
inline constexpr status_t kNoMemory = static_cast<status_t>(0x80000000u);
// The kernel's status for an I/O error: the device delivered less than the
// module asked of it where the volume says there is more.
inline constexpr status_t kIoError = static_cast<status_t>(0x80000001u);
inline constexpr status_t kBadValue = static_cast<status_t>(0x80000005u);
inline constexpr status_t kEntryNotFound = static_cast<status_t>(0x80006003u);
inline constexpr status_t kIsADirectory = static_cast<status_t>(0x80006009u);
inline constexpr status_t kNotADirectory = static_cast<status_t>(0x8000600Au);
inline constexpr status_t kBadBlockSize = static_cast<status_t>(0x8000A005u);
// The kernel's status for an access that a read-only volume refuses.
inline constexpr status_t kReadOnlyDevice = static_cast<status_t>(0x8000600Eu);
// Data on the volume that fails its own checks (a descriptor whose tag
// does not verify, a length or position past what holds it): it is
// reported, never read as something else.
inline constexpr status_t kBadData = static_cast<status_t>(0x80006020u);
// Result of a failed raw 2352-byte read.
inline constexpr status_t kRawReadFailed = -1;

// Access bits passed to fs_access, as in POSIX access().
inline constexpr int32_t kAccessExecute = 1;
inline constexpr int32_t kAccessWrite = 2;
inline constexpr int32_t kAccessRead = 4;

// Device-control operations.
inline constexpr uint32_t kGetGeometry = 7;
inline constexpr uint32_t kRawDeviceCommand = 10102;

// File type bits of st_mode.
inline constexpr uint32_t kTypeMask = 0xF000;
inline constexpr uint32_t kTypeFifo = 0x1000;
inline constexpr uint32_t kTypeCharDevice = 0x2000;
inline constexpr uint32_t kTypeDir = 0x4000;
inline constexpr uint32_t kTypeBlockDevice = 0x6000;
inline constexpr uint32_t kTypeRegular = 0x8000;
inline constexpr uint32_t kTypeLink = 0xA000;
inline constexpr uint32_t kTypeSocket = 0xC000;

// The kernel's node status record. Packed: st_ino and st_size sit at 4 and
// 28. The times carry a "32" suffix because glibc defines st_atime and its
// siblings as macros, and host code includes both headers.
#pragma pack(push, 1)
struct stat {
    int32_t st_dev;        // 0
    uint64_t st_ino;       // 4
    uint32_t st_mode;      // 12
    uint32_t st_nlink;     // 16
    uint32_t st_uid;       // 20
    uint32_t st_gid;       // 24
    int64_t st_size;       // 28
    uint32_t st_rdev;      // 36, not written by the module
    uint32_t st_blksize;   // 40
    int32_t st_atime32;    // 44
    int32_t st_mtime32;    // 48
    int32_t st_ctime32;    // 52
    int32_t st_crtime32;   // 56, not written by the module
};
#pragma pack(pop)
static_assert(offsetof(stat, st_dev) == 0);
static_assert(offsetof(stat, st_ino) == 4);
static_assert(offsetof(stat, st_mode) == 12);
static_assert(offsetof(stat, st_nlink) == 16);
static_assert(offsetof(stat, st_uid) == 20);
static_assert(offsetof(stat, st_gid) == 24);
static_assert(offsetof(stat, st_size) == 28);
static_assert(offsetof(stat, st_rdev) == 36);
static_assert(offsetof(stat, st_blksize) == 40);
static_assert(offsetof(stat, st_atime32) == 44);
static_assert(offsetof(stat, st_mtime32) == 48);
static_assert(offsetof(stat, st_ctime32) == 52);

// A directory entry; the name runs on past the end of the declared array,
// up to the buffer size the kernel passes with it.
struct dirent {
    int32_t d_dev;       // 0, not written by the module
    int32_t d_pdev;      // 4, not written by the module
    uint64_t d_ino;      // 8
    uint64_t d_pino;     // 16, not written by the module
    uint16_t d_reclen;   // 24: the name length as decoded
    char d_name[1];      // 26
};
static_assert(offsetof(dirent, d_ino) == 8);
static_assert(offsetof(dirent, d_pino) == 16);
static_assert(offsetof(dirent, d_reclen) == 24);
static_assert(offsetof(dirent, d_name) == 26);
inline constexpr size_t kDirentNameOffset = offsetof(dirent, d_name);

// Volume information, filled by fs_rfsstat.
struct VolumeInfo {
    uint8_t kernelReserved[12];   // 0: the kernel's device and root ids
    uint32_t fsFlags;             // 12
    uint64_t fsBlockSize;         // 16
    uint64_t ioSize;              // 24
    uint64_t totalBlocks;         // 32
    uint64_t freeBlocks;          // 40
    uint64_t totalNodes;          // 48, not written by the module
    uint64_t freeNodes;           // 56, not written by the module
    char deviceName[128];         // 64
    char volumeName[256];         // 192
    char fsName[32];              // 448
};
static_assert(offsetof(VolumeInfo, fsFlags) == 12);
static_assert(offsetof(VolumeInfo, fsBlockSize) == 16);
static_assert(offsetof(VolumeInfo, ioSize) == 24);
static_assert(offsetof(VolumeInfo, totalBlocks) == 32);
static_assert(offsetof(VolumeInfo, freeBlocks) == 40);
static_assert(offsetof(VolumeInfo, deviceName) == 64);
static_assert(offsetof(VolumeInfo, volumeName) == 192);
static_assert(offsetof(VolumeInfo, fsName) == 448);

// Answer of the geometry query (operation 7): 20 bytes.
struct DeviceGeometry {
    uint32_t bytesPerSector;    // 0
    uint32_t sectorsPerTrack;   // 4
    uint32_t cylinderCount;     // 8
    uint32_t headCount;         // 12
    uint8_t deviceType;         // 16
    uint8_t removable;          // 17
    uint8_t readOnly;           // 18
    uint8_t writeOnce;          // 19
};
static_assert(sizeof(DeviceGeometry) == 20);
static_assert(offsetof(DeviceGeometry, deviceType) == 16);

// Raw device command (operation 10102): a SCSI command block with its data
// buffer. On a 64-bit host the two pointers are native pointers, so the
// fields after them sit at their natural alignment and the length passed
// with the command is sizeof(ScsiPassThrough).
inline constexpr uint8_t kScsiDataIn = 1;        // flags: device to memory
inline constexpr uint8_t kCamRequestCompleted = 1;
struct ScsiPassThrough {
    uint8_t cdb[16];          // 0
    uint8_t cdbLength;        // 16
    uint8_t flags;            // 17
    uint8_t scsiStatus;       // 18
    uint8_t camStatus;        // 19
    void* buffer;             // 24 (20 on a 32-bit host)
    uint32_t bufferLength;    // 32
    void* senseBuffer;        // 40
    uint32_t senseLength;     // 48
    int64_t timeout;          // 56: microseconds
};
static_assert(offsetof(ScsiPassThrough, cdbLength) == 16);
static_assert(offsetof(ScsiPassThrough, flags) == 17);
static_assert(offsetof(ScsiPassThrough, scsiStatus) == 18);
static_assert(offsetof(ScsiPassThrough, camStatus) == 19);
static_assert(offsetof(ScsiPassThrough, buffer) == 24);
static_assert(offsetof(ScsiPassThrough, bufferLength) == 32);
static_assert(offsetof(ScsiPassThrough, senseBuffer) == 40);
static_assert(offsetof(ScsiPassThrough, senseLength) == 48);
static_assert(offsetof(ScsiPassThrough, timeout) == 56);
static_assert(sizeof(ScsiPassThrough) == 64);

// ---- services -------------------------------------------------------------

// Devices.
int open(const char* path, int flags);
int close(int fd);
int fstat(int fd, struct stat* st);
// Device control. The geometry query takes no length; the raw command is
// passed with the record's size.
int ioctl(int fd, uint32_t op, void* record, size_t length = 0);
// Positional read: bytes read, or negative with the reason in *_errnop().
long read_pos(int fd, int64_t pos, void* buffer, size_t count);
// The calling thread's error number, as a (negative) status code.
status_t* _errnop();
uint32_t __swap_int32(uint32_t value);

// Block cache.
int init_cache_for_device(int fd, int64_t blockCount);
int remove_cached_device_blocks(int fd, int allowWrites);

// Node registry and path resolution.
status_t new_vnode(int32_t volumeId, uint64_t nodeId, void* node);
status_t get_vnode(int32_t volumeId, uint64_t nodeId, void** node);
status_t put_vnode(int32_t volumeId, uint64_t nodeId);
status_t new_path(const char* path, char** copy);

// Heap and strings, with their standard meanings.
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* p, size_t size);
void free(void* p);
char* strdup(const char* s);
void* memcpy(void* dst, const void* src, size_t n);
char* strncpy(char* dst, const char* src, size_t n);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);

// Debug output.
const char* strerror(status_t status);
int dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- the operations table -------------------------------------------------

using ReadVnodeOp = status_t (*)(void* volume, uint64_t id, int32_t reenter, void** node);
using WriteVnodeOp = status_t (*)(void* volume, void* node, int32_t reenter);
using WalkOp = status_t (*)(void* volume, void* dir, const char* name, char** newPath,
                            uint64_t* id);
using AccessOp = status_t (*)(void* volume, void* node, int32_t mode);
using ReadlinkOp = status_t (*)(void* volume, void* node, char* buffer, size_t* length);
using OpendirOp = status_t (*)(void* volume, void* node, void** cookie);
using CookieOp = status_t (*)(void* volume, void* node, void* cookie);
using ReaddirOp = status_t (*)(void* volume, void* node, void* cookie, int32_t* count,
                               struct dirent* entry, size_t size);
using OpenOp = status_t (*)(void* volume, void* node, int32_t openMode, void** cookie);
using ReadOp = status_t (*)(void* volume, void* node, void* cookie, int64_t pos,
                            void* buffer, uint32_t* length);
using RstatOp = status_t (*)(void* volume, void* node, struct stat* st);
using MountOp = status_t (*)(int32_t volumeId, const char* device, uint32_t flags,
                             uint32_t arg1, uint32_t arg2, void** volume, uint64_t* rootId);
using UnmountOp = status_t (*)(void* volume);
using RfsstatOp = status_t (*)(void* volume, VolumeInfo* info);
using UnusedOp = void (*)();

// Option bits of fs_mount's first further argument. 0 is the standard
// reading; each bit switches on one more reading of the volume.
inline constexpr uint32_t kMountJoliet = 0x1;        // names from a Joliet tree
inline constexpr uint32_t kMountRrContinue = 0x2;    // follow Rock Ridge continuation areas
inline constexpr uint32_t kMountMultiExtent = 0x4;   // files recorded in sections as one
inline constexpr uint32_t kMountZisofs = 0x8;        // zisofs (Rock Ridge ZF) files read decompressed
inline constexpr uint32_t kMountXaRockRidge = 0x10;  // Rock Ridge behind a leading CD-XA record (SP skip)
inline constexpr uint32_t kMountRrTimes = 0x20;      // Rock Ridge TF times in place of the record's date
// Times outside the 32-bit range: st_atime32, st_mtime32 and st_ctime32 hold
// the low 32 bits of each time and st_rdev the high ones, one signed byte
// each (access in bits 0-7, modification in 8-15, change in 16-23).
inline constexpr uint32_t kMountWideTimes = 0x40;
inline constexpr uint32_t kMountAllOptions = kMountJoliet | kMountRrContinue | kMountMultiExtent |
                                             kMountZisofs | kMountXaRockRidge | kMountRrTimes |
                                             kMountWideTimes;

// fs_mount's second further argument: when not 0, the first block of the
// session whose volume is read (its descriptors start 16 blocks later);
// 0 reads the descriptors at block 16. Records address absolute blocks.

inline constexpr int kFsEntrySlots = 62;
inline constexpr int32_t kApiVersion = 2;

// The exported table: 62 slots, each an operation or null.
struct FsEntry {
    ReadVnodeOp read_vnode = {};        // 0
    WriteVnodeOp write_vnode = {};      // 1
    UnusedOp unused2_3[2] = {};
    WalkOp walk = {};                   // 4
    AccessOp access = {};               // 5
    UnusedOp unused6_12[7] = {};
    ReadlinkOp readlink = {};           // 13
    OpendirOp opendir = {};             // 14
    CookieOp closedir = {};             // 15
    CookieOp free_dircookie = {};       // 16
    CookieOp rewinddir = {};            // 17
    ReaddirOp readdir = {};             // 18
    OpenOp open = {};                   // 19
    CookieOp close = {};                // 20
    CookieOp free_cookie = {};          // 21
    ReadOp read = {};                   // 22
    UnusedOp unused23_27[5] = {};
    RstatOp rstat = {};                 // 28
    UnusedOp unused29_31[3] = {};
    MountOp mount = {};                 // 32
    UnmountOp unmount = {};             // 33
    UnusedOp unused34 = {};
    RfsstatOp rfsstat = {};             // 35
    UnusedOp unused36_61[26] = {};
};
static_assert(sizeof(FsEntry) == kFsEntrySlots * sizeof(void*));
static_assert(offsetof(FsEntry, walk) == 4 * sizeof(void*));
static_assert(offsetof(FsEntry, readlink) == 13 * sizeof(void*));
static_assert(offsetof(FsEntry, read) == 22 * sizeof(void*));
static_assert(offsetof(FsEntry, rstat) == 28 * sizeof(void*));
static_assert(offsetof(FsEntry, mount) == 32 * sizeof(void*));
static_assert(offsetof(FsEntry, rfsstat) == 35 * sizeof(void*));

}  // namespace kern

// The two symbols a module exports.
extern "C" {
extern int32_t api_version;
extern kern::FsEntry fs_entry;
}
