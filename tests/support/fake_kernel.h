// A test kernel for the file-system module: it implements every service of
// kernel/kernel.h over in-memory devices and lets a test fail any
// of them on purpose: an open, the geometry query, fstat, the k-th
// positional read (or make it short), the raw device command, the k-th heap
// allocation, new_vnode, get_vnode and new_path. It records what the module
// asked for (reads, raw commands, cache calls, debug lines) and counts what
// the module holds (heap blocks, open descriptors, node references), so a
// test can prove that a failure left nothing behind.
//
// One kernel per process, reached through fake::Kernel(); Reset() puts it
// back to its initial state between tests. Not thread-safe: unit tests call
// the module from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/kernel.h"

namespace fake {

using kern::status_t;

// Error numbers as the kernel hands them out: negative statuses.
inline constexpr status_t kEIO = -5;
inline constexpr status_t kENODEV = -19;
inline constexpr status_t kEINVAL = -22;
inline constexpr status_t kENOTTY = -25;

// The text strerror gives for a status: "No error" for 0, else
// "status <decimal>". Tests build expected debug lines with it.
std::string StatusText(status_t status);

// The byte at position p of a sparse device: differs from block to block
// and within a block.
inline uint8_t SparseByte(uint64_t p) { return static_cast<uint8_t>(p * 7 + (p >> 11) * 13); }

// What the geometry query (ioctl 7) does on a device.
enum class Geometry {
    kFails,        // returns -1, errno geometryErrno: a file or a plain image
    kAnswers,      // returns 0 with bytesPerSector = sectorSize
};

// What fstat reports for a device.
enum class FileType {
    kRegular,      // st_mode 0100644
    kDirectory,    // st_mode 040755
    kFails,        // returns -1, errno fstatErrno
};

// One in-memory device. `data` is what positional reads see (2048-byte
// blocks); `raw`, when not empty, is what READ CD sees (2352-byte sectors,
// sector n at byte n * 2352).
struct Device {
    std::vector<uint8_t> data;
    std::vector<uint8_t> raw;
    // When not 0, the device is this many bytes long and byte p reads as
    // SparseByte(p); `data` is not used. For positions beyond 2 GiB.
    uint64_t sparseSize = 0;
    bool openFails = false;
    status_t openErrno = -2;        // -ENOENT
    Geometry geometry = Geometry::kFails;
    uint32_t sectorSize = 2048;     // answered when geometry == kAnswers (0 allowed)
    status_t geometryErrno = kENOTTY;
    FileType fileType = FileType::kRegular;
    status_t fstatErrno = kEIO;
};

// One positional read as the module asked for it.
struct ReadCall {
    int fd;
    int64_t pos;
    size_t count;
    long result;
};

// What one positional read does when scripted (see ScriptRead).
struct ReadScript {
    bool fail = false;              // return -1 with errno `err`
    status_t err = kEIO;
    std::optional<size_t> deliver;  // deliver at most this many bytes
};

// One raw device command (ioctl 10102) as the module sent it, and what the
// kernel answered.
struct RawCall {
    int fd;
    size_t length;                  // the length passed with the record
    kern::ScsiPassThrough record;   // as passed in, before the kernel wrote to it
    std::vector<uint8_t> cdb;       // the first record.cdbLength bytes (at most 16)
    void* buffer;                   // record.buffer
};

// How the kernel answers raw commands. By default a command succeeds
// (camStatus 1, scsiStatus 0) and the data comes from Device::raw (zeros
// past its end, or when it is empty).
struct RawAnswer {
    int result = 0;                 // < 0: the ioctl fails with errno `err`
    status_t err = kEIO;
    uint8_t camStatus = kern::kCamRequestCompleted;
    uint8_t scsiStatus = 0;
    bool fill = true;               // copy the sectors into the buffer
    // When set, called instead of the default fill: (lba, sectors, buffer).
    std::function<void(uint32_t, uint32_t, uint8_t*)> filler;
};

// One node the registry holds.
struct LiveNode {
    void* node = nullptr;
    int refs = 0;                   // references held (new_vnode counts one)
    bool published = false;         // came in through new_vnode
};

struct FakeKernel {
    // ---- devices ----------------------------------------------------------
    std::map<std::string, Device> devices;
    std::map<int, std::string> openFds;            // fd -> path
    int nextFd = 3;
    int closeResult = 0;                           // what close returns
    std::vector<int> closedFds;
    std::vector<std::pair<std::string, int>> opens;   // path, flags
    std::vector<ReadCall> reads;
    std::map<int, ReadScript> readScripts;         // by 1-based read_pos call number
    std::optional<size_t> readLimit;               // every read delivers at most this
    std::vector<RawCall> rawCalls;
    RawAnswer rawAnswer;
    std::map<int, RawAnswer> rawScripts;           // by 1-based raw call number
    int geometryCalls = 0;
    int fstatCalls = 0;
    std::vector<std::pair<int, int64_t>> cacheInits;     // fd, block count
    std::vector<std::pair<int, int>> cacheRemovals;      // fd, allowWrites
    status_t errnoValue = 0;                       // what _errnop points at

    // ---- heap -------------------------------------------------------------
    std::map<void*, size_t> heap;                  // outstanding blocks
    int allocations = 0;                           // calls of malloc/calloc/realloc/strdup
    std::set<int> failAllocations;                 // 1-based allocation numbers that fail
    std::optional<int> failAllocationsFrom;        // this one and all later ones fail
    int badFrees = 0;                              // free of a pointer the heap never gave

    // ---- node registry ----------------------------------------------------
    std::map<int32_t, void*> volumes;              // kernel volume id -> module cookie
    std::map<std::pair<int32_t, uint64_t>, LiveNode> nodes;
    status_t newVnodeResult = 0;                   // nonzero: new_vnode refuses
    std::set<uint64_t> refuseGetVnode;             // ids get_vnode refuses
    std::set<int> refuseGetVnodeCalls;             // 1-based get_vnode calls that refuse
    status_t getVnodeRefusal = kern::kBadValue;
    int newVnodeCalls = 0;
    int getVnodeCalls = 0;
    int putVnodeCalls = 0;
    int readVnodeCalls = 0;
    int writeVnodeCalls = 0;
    int badPuts = 0;                               // put_vnode of a node not referenced
    std::vector<uint64_t> gets;                    // ids asked of get_vnode, in order
    std::vector<uint64_t> puts;                    // ids given to put_vnode, in order
    std::vector<std::pair<uint64_t, void*>> newVnodes;

    // ---- paths ------------------------------------------------------------
    status_t newPathResult = 0;                    // nonzero: new_path fails with it
    std::vector<std::string> newPaths;             // texts handed to new_path
    std::vector<char*> pathCopies;                 // kernel copies, freed at Reset

    // ---- debug output -----------------------------------------------------
    std::vector<std::string> lines;                // every dprintf, formatted

    // ---- helpers for tests ------------------------------------------------
    Device& AddDevice(const std::string& path, std::vector<uint8_t> data);
    // The next allocation fails when k == 1, the one after that when k == 2...
    void FailAllocation(int k);
    void FailAllocationsFrom(int k);
    // The k-th positional read from now (1 = the next one).
    void ScriptRead(int k, ReadScript script);
    void FailRead(int k, status_t err = kEIO);
    void ShortRead(int k, size_t bytes);
    void ScriptRaw(int k, RawAnswer answer);       // k-th raw command from now
    // get_vnode calls from now on (1 = the next one).
    void RefuseGetVnodeCall(int k);
    size_t Outstanding() const { return heap.size(); }
    // References held on nodes beyond the one new_vnode gives a published node.
    int ExtraReferences() const;
    int References(int32_t volumeId, uint64_t id) const;
    bool IsLive(int32_t volumeId, uint64_t id) const;
    // Drops every node of a volume as a kernel does before unmount: each one
    // goes back to the module through fs_write_vnode.
    void ReleaseAll(int32_t volumeId);
    // Number of debug lines equal to `line`.
    int CountLines(const std::string& line) const;
    void ClearLog() { lines.clear(); }
};

FakeKernel& Kernel();
// Back to the initial state; frees what the kernel itself holds (path
// copies). Heap blocks the module leaked are forgotten, not freed. The
// operations table set with SetOperations stays.
void Reset();
// The module's table, through which get_vnode loads a node that is not live
// and ReleaseAll hands nodes back (fs_read_vnode, fs_write_vnode). Tests set
// it to &fs_entry; the fake does not link against the module itself.
void SetOperations(const kern::FsEntry* ops);
const kern::FsEntry* Operations();

}  // namespace fake
