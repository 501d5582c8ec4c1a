// Directory listings: the cursor as the kernel's directory cookie, and the
// kernel's conventions around the directory reader.
#include "kernel_interface/fs_ops.h"

// Opening a directory allocates a cursor holding the extent's start, its length and the
// directory's id. Each read hands that cursor to ISOReadDirEnt, and a rewind moves it back to the
// first block. Close leaves it allocated, so it stays valid until fs_free_dircookie releases it.
status_t fs_opendir(void*, void* nodeCookie, void** cookie) {
    const IsoNode* node = static_cast<const IsoNode*>(nodeCookie);
    if ((node->fileFlags & kFileFlagDirectory) == 0) return kern::kNotADirectory;
    IsoDirCursor* cursor = static_cast<IsoDirCursor*>(kern::calloc(1, sizeof(IsoDirCursor)));
    if (cursor == nullptr) return kern::kNoMemory;
    cursor->startBlock = node->startBlock;
    cursor->block = node->startBlock;
    cursor->pos = 0;
    cursor->totalSize = node->dataLength;
    cursor->dirId = static_cast<int64_t>(node->id);
    *cookie = cursor;
    return kern::kOk;
}

status_t fs_readdir(void* volumeCookie, void*, void* cookie, int32_t* count,
                    kern::dirent* entry, size_t size) {
    // The bound is signed: a size of 0x80000000 would turn negative in the cast, so larger values
    // are capped at 0x7FFFFFFF.
    const int32_t bounded = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(size);
    const status_t status = ISOReadDirEnt(static_cast<IsoVolume*>(volumeCookie),
                                          static_cast<IsoDirCursor*>(cookie), entry, bounded);
    *count = status == kern::kOk ? 1 : 0;
    // The kernel sees the end of a listing as success with no entry.
    if (status == kern::kEntryNotFound) return kern::kOk;
    // Other errors pass through unchanged, with *count already 0.
    return status;
}

status_t fs_rewinddir(void*, void*, void* cookie) {
    IsoDirCursor* cursor = static_cast<IsoDirCursor*>(cookie);
    if (cursor == nullptr) return kern::kBadValue;
    // Only the position is reset; length and directory id still hold from the open.
    cursor->block = cursor->startBlock;
    cursor->pos = 0;
    return kern::kOk;
}

status_t fs_closedir(void*, void*, void*) { return kern::kOk; }

status_t fs_free_dircookie(void*, void*, void* cookie) {
    if (cookie != nullptr) kern::free(cookie);
    return kern::kOk;
}
