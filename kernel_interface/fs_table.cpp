// The two symbols the kernel looks for: the interface version and the table
// of operations. Slots of operations this module does not offer stay null.
#include "kernel_interface/fs_ops.h"

#define ISOFS_EXPORT __attribute__((visibility("default")))

extern "C" {

ISOFS_EXPORT int32_t api_version = kern::kApiVersion;

ISOFS_EXPORT kern::FsEntry fs_entry = {
    .read_vnode = fs_read_vnode,
    .write_vnode = fs_write_vnode,
    .walk = fs_walk,
    .access = fs_access,
    .readlink = fs_readlink,
    .opendir = fs_opendir,
    .closedir = fs_closedir,
    .free_dircookie = fs_free_dircookie,
    .rewinddir = fs_rewinddir,
    .readdir = fs_readdir,
    .open = fs_open,
    .close = fs_close,
    .free_cookie = fs_free_cookie,
    .read = fs_read,
    .rstat = fs_rstat,
    .mount = fs_mount,
    .unmount = fs_unmount,
    .rfsstat = fs_rfsstat,
};

}
