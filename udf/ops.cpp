// The operations of the UDF module's table, on the same contract as the
// ISO 9660 module's: nodes by id, lookup one name at a time with get_vnode,
// listings that start with "." and "..", reads by byte position, status
// records from the node the kernel holds.
#include "udf/udf.h"

namespace udf {

namespace {

const char kFsName[] = "UDF";
constexpr uint32_t kVolumeFlags = 0x1 | 0x4;
constexpr uint64_t kTransferSize = 0x10000;
constexpr uint32_t kPreferredIoSize = 0x10000;

// The state of one open listing. `phase` moves from 0 to 2 and goes back only by Rewinddir; `pos`
// is the byte position of the next identifier, and `stream` keeps its window between calls.
struct DirCursor {
    uint32_t phase;   // 0: ".", 1: "..", 2: the identifiers
    uint64_t pos;
    DirStream stream;
};

bool IsDirectory(const Node* node) { return (node->mode & kern::kTypeMask) == kern::kTypeDir; }

// A name no path can carry: it is reported, not shown as another one.
bool UsableName(const Fid& fid) {
    // A name that could not be decoded or is empty has nothing to show.
    if (fid.badName || fid.nameLength == 0) return false;
    // These two are listed by Readdir itself, so an identifier with such a name would appear as a
    // second one.
    if (StringsEqual(fid.name, ".") || StringsEqual(fid.name, "..")) return false;
    for (uint32_t i = 0; i < fid.nameLength; i++)
        if (fid.name[i] == '/' || fid.name[i] == '\0') return false;
    return true;
}

}  // namespace

// Mounts the device and gives its root to the kernel under kRootId. On success the kernel holds
// the volume as the cookie passed to the operations below, until Unmount frees it.
status_t Mount(int32_t volumeId, const char* device, uint32_t options, uint32_t, uint32_t, void** volumeOut,
               uint64_t* rootId) {
    Volume* volume = nullptr;
    const status_t status = MountVolume(device, &volume);
    if (status != kern::kOk) return status;
    // Set before the root is published: Rstat reads the options, and Walk needs the volume id to
    // ask for nodes.
    volume->options = options;
    volume->hostVolumeId = volumeId;
    if (kern::new_vnode(volumeId, kRootId, volume->root) != kern::kOk) {
        // Undoes MountVolume. The cached blocks and the close both need the descriptor kept in the
        // volume, so FreeVolume comes last.
        kern::remove_cached_device_blocks(volume->fd, 0);
        kern::close(volume->fd);
        FreeVolume(volume);
        return kern::kBadValue;
    }
    *rootId = kRootId;
    *volumeOut = volume;
    return kern::kOk;
}

status_t Unmount(void* cookie) {
    Volume* volume = static_cast<Volume*>(cookie);
    // The result of the close is kept for the return value, but the volume is freed whatever it
    // says.
    const status_t status = kern::close(volume->fd);
    FreeVolume(volume);
    return status;
}

status_t Rfsstat(void* cookie, kern::VolumeInfo* info) {
    const Volume* volume = static_cast<const Volume*>(cookie);
    info->fsFlags = kVolumeFlags;
    info->fsBlockSize = volume->blockSize;
    info->ioSize = kTransferSize;
    uint64_t blocks = 0;
    // Only physical and sparable maps are added up. In UDF, virtual and metadata partitions lie
    // inside another partition, so adding them would count the same blocks twice.
    for (uint32_t i = 0; i < volume->mapCount; i++)
        if (volume->maps[i].kind == MapKind::kPhysical || volume->maps[i].kind == MapKind::kSparable)
            blocks += volume->maps[i].length;
    info->totalBlocks = blocks;
    // The module offers no writing, so no space is reported as free.
    info->freeBlocks = 0;
    kern::strncpy(info->deviceName, volume->devicePath, sizeof info->deviceName);
    kern::strncpy(info->volumeName, volume->volumeId, sizeof info->volumeName - 1);
    // strncpy leaves no terminator when the name fills the space it was given.
    info->volumeName[sizeof info->volumeName - 1] = '\0';
    kern::memcpy(info->fsName, kFsName, sizeof kFsName);
    return kern::kOk;
}

// Turns an id back into a node for the kernel. The root was loaded at mount and is handed out from
// the volume; other nodes are built afresh by LoadNode and released in WriteVnode.
status_t ReadVnode(void* cookie, uint64_t id, int32_t, void** out) {
    const Volume* volume = static_cast<const Volume*>(cookie);
    if (id == kRootId) {
        *out = volume->root;
        return kern::kOk;
    }
    const uint64_t ref = id >> 32;
    // The upper half of an id is the partition reference plus one, the lower half the block, so 0
    // marks no valid partition. Id 0x0000000200000110 means reference 1, block 272.
    if (ref == 0 || ref > volume->mapCount) return kern::kBadValue;
    Node* node = nullptr;
    const status_t status = LoadNode(volume, static_cast<uint16_t>(ref - 1), static_cast<uint32_t>(id), id, &node);
    if (status != kern::kOk) return status;
    *out = node;
    return kern::kOk;
}

// Writes nothing: this is where the kernel gives back a node that ReadVnode built.
status_t WriteVnode(void* cookie, void* nodeCookie, int32_t) {
    const Volume* volume = static_cast<const Volume*>(cookie);
    Node* node = static_cast<Node*>(nodeCookie);
    // The root belongs to the volume record and goes with it.
    if (node == nullptr || node == volume->root) return kern::kOk;
    FreeNode(node);
    return kern::kOk;
}

// Refuses write access and grants the rest without looking at the node's permission bits or its
// owner.
status_t Access(void*, void*, int32_t mode) {
    if (mode & kern::kAccessWrite) return kern::kReadOnlyDevice;
    return kern::kOk;
}

// Gets a node by id so that the kernel holds a reference to it, as Walk must leave one on the node
// it returns. `out` is set only on success.
static status_t Take(const Volume* volume, NodeId id, uint64_t* out) {
    void* node = nullptr;
    const status_t status = kern::get_vnode(volume->hostVolumeId, id, &node);
    if (status != kern::kOk) return status;
    *out = id;
    return kern::kOk;
}

// Looks up one name in a directory. On success it leaves either an id in `outId` with a reference
// held, or a link's text in `newPath` with none held.
status_t Walk(void* cookie, void* dirCookie, const char* name, char** newPath, uint64_t* outId) {
    const Volume* volume = static_cast<const Volume*>(cookie);
    const Node* dir = static_cast<const Node*>(dirCookie);
    if (!IsDirectory(dir)) return kern::kNotADirectory;
    if (StringsEqual(name, ".")) return Take(volume, dir->id, outId);
    if (StringsEqual(name, "..")) {
        // ".." is taken from the parent identifier on the disc; a directory without one returns
        // kEntryNotFound.
        NodeId parent = 0;
        const status_t status = FindParent(volume, dir, &parent);
        if (status != kern::kOk) return status;
        return Take(volume, parent, outId);
    }
    DirStream stream = {};
    status_t status = OpenStream(dir, &stream);
    if (status != kern::kOk) return status;
    Fid* fid = static_cast<Fid*>(kern::malloc(sizeof(Fid)));
    if (fid == nullptr) {
        CloseStream(&stream);
        return kern::kNoMemory;
    }
    NodeId found = 0;
    for (uint64_t pos = 0;;) {
        status = ReadFid(volume, dir, &stream, pos, fid);
        if (status != kern::kOk) break;
        // Advanced before the tests below, so that their `continue` moves on to the next
        // identifier.
        pos += fid->length;
        // Parent identifiers carry no name, deleted ones no longer count, and metadata ones are
        // left out just as Readdir leaves them out.
        if (fid->characteristics & (kFidDeleted | kFidParent | kFidMetadata)) continue;
        if (!StringsEqual(fid->name, name)) continue;
        found = IdOf(volume, fid->partRef, fid->block);
        // A directory that contains itself would let a path go round without end.
        if (found == dir->id) {
            kern::dprintf("udf: a directory holds itself under a name\n");
            status = kern::kBadData;
        }
        break;
    }
    // Reached on success and on failure alike, so nothing read here is still held when the node is
    // asked for.
    kern::free(fid);
    CloseStream(&stream);
    if (status != kern::kOk) return status;
    void* node = nullptr;
    status = kern::get_vnode(volume->hostVolumeId, found, &node);
    if (status != kern::kOk) return status;
    const Node* target = static_cast<const Node*>(node);
    // A null `newPath` means that the caller wants the link itself, which is then returned like
    // any other node.
    if (newPath != nullptr && (target->mode & kern::kTypeMask) == kern::kTypeLink) {
        status = kern::new_path(target->linkTarget, newPath);
        // The text belongs to the node, so the reference is given up only after new_path has used
        // it, and whether or not that succeeded.
        kern::put_vnode(volume->hostVolumeId, found);
        return status;
    }
    *outId = found;
    return kern::kOk;
}

// `length` brings in the size of the buffer and takes out the bytes copied. A longer target is cut
// to fit, and no terminator is written.
status_t Readlink(void*, void* nodeCookie, char* buffer, size_t* length) {
    const Node* node = static_cast<const Node*>(nodeCookie);
    if ((node->mode & kern::kTypeMask) != kern::kTypeLink || node->linkTarget == nullptr) {
        *length = 0;
        return kern::kBadValue;
    }
    const size_t n = StringLength(node->linkTarget);
    const size_t copied = n < *length ? n : *length;
    if (copied > 0) kern::memcpy(buffer, node->linkTarget, copied);
    *length = copied;
    return kern::kOk;
}

// Makes the cursor for a listing; the zeroed record starts it at ".". FreeDircookie releases both
// the cursor and its window.
status_t Opendir(void*, void* nodeCookie, void** cookie) {
    const Node* node = static_cast<const Node*>(nodeCookie);
    if (!IsDirectory(node)) return kern::kNotADirectory;
    DirCursor* cursor = static_cast<DirCursor*>(kern::calloc(1, sizeof(DirCursor)));
    if (cursor == nullptr) return kern::kNoMemory;
    const status_t status = OpenStream(node, &cursor->stream);
    if (status != kern::kOk) {
        kern::free(cursor);
        return status;
    }
    *cookie = cursor;
    return kern::kOk;
}

// Frees nothing, as the cursor stays alive until FreeDircookie.
status_t Closedir(void*, void*, void*) { return kern::kOk; }

status_t FreeDircookie(void*, void*, void* cookie) {
    if (cookie == nullptr) return kern::kOk;
    DirCursor* cursor = static_cast<DirCursor*>(cookie);
    CloseStream(&cursor->stream);
    kern::free(cursor);
    return kern::kOk;
}

// The window can stay as it is: ReadFid compares positions and refills when the start of the
// directory is no longer in it.
status_t Rewinddir(void*, void*, void* cookie) {
    DirCursor* cursor = static_cast<DirCursor*>(cookie);
    if (cursor == nullptr) return kern::kBadValue;
    cursor->phase = 0;
    cursor->pos = 0;
    return kern::kOk;
}

// Builds one directory entry in the kernel's buffer, or returns kBadValue and writes nothing if
// the name and its terminator do not fit. `d_reclen` receives the length of the name.
static status_t FillEntry(kern::dirent* entry, size_t size, NodeId id, const char* name, uint32_t length) {
    if (size < kern::kDirentNameOffset + static_cast<size_t>(length) + 1) return kern::kBadValue;
    entry->d_ino = id;
    entry->d_reclen = static_cast<uint16_t>(length);
    char* out = reinterpret_cast<char*>(entry) + kern::kDirentNameOffset;
    kern::memcpy(out, name, length);
    out[length] = '\0';
    return kern::kOk;
}

// Returns at most one entry for each call, in the order ".", "..", then the identifiers. Success
// with a count of 0 is the end of the listing.
status_t Readdir(void* cookie, void* nodeCookie, void* dirCookie, int32_t* count, kern::dirent* entry,
                 size_t size) {
    const Volume* volume = static_cast<const Volume*>(cookie);
    const Node* dir = static_cast<const Node*>(nodeCookie);
    DirCursor* cursor = static_cast<DirCursor*>(dirCookie);
    *count = 0;
    if (cursor->phase == 0) {
        // The phase moves on before the entry is built, so the next call goes on to ".." even
        // after an error.
        cursor->phase = 1;
        const status_t status = FillEntry(entry, size, dir->id, ".", 1);
        if (status == kern::kOk) *count = 1;
        return status;
    }
    if (cursor->phase == 1) {
        cursor->phase = 2;
        NodeId parent = 0;
        const status_t found = FindParent(volume, dir, &parent);
        // A directory without a parent identifier lists no "..".
        if (found == kern::kOk) {
            const status_t status = FillEntry(entry, size, parent, "..", 2);
            if (status == kern::kOk) *count = 1;
            return status;
        }
        // With no parent identifier the call falls through and returns the first identifier
        // instead, since a count of 0 would end the listing early.
        if (found != kern::kEntryNotFound) return found;
    }
    Fid* fid = static_cast<Fid*>(kern::malloc(sizeof(Fid)));
    if (fid == nullptr) return kern::kNoMemory;
    status_t status = kern::kOk;
    for (;;) {
        status = ReadFid(volume, dir, &cursor->stream, cursor->pos, fid);
        if (status == kern::kEntryNotFound) {
            status = kern::kOk;   // the end of the listing: no entry
            break;
        }
        // Errors other than bad data leave the position alone, so the next call tries the same
        // identifier again.
        if (status != kern::kOk) {
            // What follows a bad identifier cannot be found: the listing
            // ends after the error.
            if (status == kern::kBadData) cursor->pos = dir->size;
            break;
        }
        // Moved past the identifier before its name is judged: one with an unusable name is
        // reported once, and the next call goes on behind it.
        cursor->pos += fid->length;
        // Deleted identifiers are passed over (packet-written discs keep
        // many); hidden ones are shown.
        if (fid->characteristics & (kFidDeleted | kFidParent | kFidMetadata)) continue;
        const NodeId id = IdOf(volume, fid->partRef, fid->block);
        // Walk refuses an identifier that leads to its own directory, so it is not listed here
        // either.
        if (id == dir->id || !UsableName(*fid)) {
            kern::dprintf("udf: an identifier names its own directory or no usable name\n");
            status = kern::kBadData;
            break;
        }
        status = FillEntry(entry, size, id, fid->name, fid->nameLength);
        if (status == kern::kOk) *count = 1;
        break;
    }
    kern::free(fid);
    return status;
}

// Refuses directories, which are read through Opendir. No cookie is set, because Read works from
// the node alone.
status_t Open(void*, void* nodeCookie, int32_t, void**) {
    if (IsDirectory(static_cast<const Node*>(nodeCookie))) return kern::kIsADirectory;
    return kern::kOk;
}

status_t Close(void*, void*, void*) { return kern::kOk; }
status_t FreeCookie(void*, void*, void*) { return kern::kOk; }

// Reads up to `*length` bytes at `pos` and stores the number read there. At or past the end it
// succeeds with 0.
status_t Read(void* cookie, void* nodeCookie, void*, int64_t pos, void* buffer, uint32_t* length) {
    const Volume* volume = static_cast<const Volume*>(cookie);
    const Node* node = static_cast<const Node*>(nodeCookie);
    uint32_t want = *length;
    *length = 0;
    // A negative position reads from the start of the file, which also makes the unsigned casts
    // below valid.
    if (pos < 0) pos = 0;
    if ((node->mode & kern::kTypeMask) == kern::kTypeLink && node->linkTarget != nullptr) {
        // A link reads as its target, the size its status gives.
        const uint64_t size = StringLength(node->linkTarget);
        if (static_cast<uint64_t>(pos) >= size) return kern::kOk;
        if (want > size - static_cast<uint64_t>(pos)) want = static_cast<uint32_t>(size - static_cast<uint64_t>(pos));
        kern::memcpy(buffer, node->linkTarget + pos, want);
        *length = want;
        return kern::kOk;
    }
    if (static_cast<uint64_t>(pos) >= node->size) return kern::kOk;
    // Shortened to what is left, because ReadNodeData refuses a range past the end. With size 5000
    // and position 4096, a request for 4096 bytes becomes 904.
    if (want > node->size - static_cast<uint64_t>(pos)) want = static_cast<uint32_t>(node->size - pos);
    const status_t status = ReadNodeData(volume, node, static_cast<uint64_t>(pos), static_cast<uint8_t*>(buffer), want);
    // The length stays 0 after a failure, even if part of the buffer was filled.
    if (status == kern::kOk) *length = want;
    return status;
}

// Stores the low 32 bits of a time in `low` and, when `wide`, bits 32 to 39 in `high` at `shift`.
// For 0x100000005 that is 5 and 1. Without `wide`, a time outside the 32-bit range is set to its
// nearest end. A time that is not valid leaves both fields as they were.
static void PutTime(const Timestamp& t, int32_t* low, uint32_t* high, int shift, bool wide) {
    if (!t.valid) return;
    *low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t.seconds)));
    if (wide) {
        *high |= static_cast<uint32_t>(static_cast<uint8_t>(t.seconds >> 32)) << shift;
    } else if (t.seconds > 0x7FFFFFFF || t.seconds < -0x7FFFFFFFLL - 1) {
        *low = t.seconds > 0 ? 0x7FFFFFFF : static_cast<int32_t>(-0x7FFFFFFFLL - 1);
    }
}

// Fills the status record from the node in memory, without reading the disc.
status_t Rstat(void* cookie, void* nodeCookie, kern::stat* st) {
    const Volume* volume = static_cast<const Volume*>(cookie);
    const Node* node = static_cast<const Node*>(nodeCookie);
    st->st_dev = volume->hostVolumeId;
    st->st_ino = node->id;
    st->st_mode = node->mode;
    st->st_nlink = node->nlink;
    st->st_uid = node->uid;
    st->st_gid = node->gid;
    // A link's size is that of its target as a path, as readlink gives it,
    // not that of the components recorded.
    st->st_size = (node->mode & kern::kTypeMask) == kern::kTypeLink && node->linkTarget != nullptr
                      ? static_cast<int64_t>(StringLength(node->linkTarget))
                      : static_cast<int64_t>(node->size);
    st->st_blksize = kPreferredIoSize;
    const bool wide = (volume->options & kern::kMountWideTimes) != 0;
    // Gathers the upper bytes of the three times: access in bits 0 to 7, modification in 8 to 15,
    // attribute change in 16 to 23.
    uint32_t high = 0;
    PutTime(node->atime, &st->st_atime32, &high, 0, wide);
    PutTime(node->mtime, &st->st_mtime32, &high, 8, wide);
    PutTime(node->ctime, &st->st_ctime32, &high, 16, wide);
    // The upper bytes travel in `st_rdev`, and only when the mount option asks for wide times;
    // otherwise that field is not touched.
    if (wide) st->st_rdev = high;
    return kern::kOk;
}

// Made from the same macro as the exported `fs_entry`, so an operation added to the macro appears
// in both tables.
const kern::FsEntry kOperations = UDF_OPERATIONS;

}  // namespace udf
