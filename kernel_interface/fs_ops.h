// The operations of the exported table, as the kernel calls them.
#pragma once

#include "iso/iso.h"

// Declares the entry points that carry a name to its data: fs_walk turns a name into an id,
// fs_read_vnode turns the id into a node, and the other calls take that node back as an untyped
// pointer.
extern const char gFSName[8];

status_t fs_mount(int32_t volumeId, const char* device, uint32_t flags, uint32_t arg1,
                  uint32_t arg2, void** volume, uint64_t* rootId);
status_t fs_unmount(void* volume);
status_t fs_rfsstat(void* volume, kern::VolumeInfo* info);

status_t fs_read_vnode(void* volume, uint64_t id, int32_t reenter, void** node);
// Releases the node instead of writing it; the root stays, since it lives inside the volume
// record.
status_t fs_write_vnode(void* volume, void* node, int32_t reenter);
status_t fs_access(void* volume, void* node, int32_t mode);

status_t fs_walk(void* volume, void* dir, const char* name, char** newPath, uint64_t* id);
status_t fs_readlink(void* volume, void* node, char* buffer, size_t* length);

status_t fs_opendir(void* volume, void* node, void** cookie);
status_t fs_closedir(void* volume, void* node, void* cookie);
status_t fs_free_dircookie(void* volume, void* node, void* cookie);
status_t fs_rewinddir(void* volume, void* node, void* cookie);
status_t fs_readdir(void* volume, void* node, void* cookie, int32_t* count,
                    kern::dirent* entry, size_t size);

status_t fs_open(void* volume, void* node, int32_t openMode, void** cookie);
status_t fs_close(void* volume, void* node, void* cookie);
status_t fs_free_cookie(void* volume, void* node, void* cookie);
// On entry *length is the byte count wanted, on return the count placed, which is smaller at the
// end of the file.
status_t fs_read(void* volume, void* node, void* cookie, int64_t pos, void* buffer,
                 uint32_t* length);

status_t fs_rstat(void* volume, void* node, kern::stat* st);
