// The FUSE low-level operations table over one host volume, and the state
// the handlers share (the session's user data).
#pragma once

#include <fuse_lowlevel.h>

#include <atomic>

#include "fuse/inodes.h"
#include "fuse/listings.h"
#include "host/host.h"

namespace isofs::fuse {

struct Filesystem {
    Filesystem(host::Volume& v, size_t inodeLimit) : volume(v), inodes(v, inodeLimit) {}
    host::Volume& volume;
    InodeTable inodes;
    // Set at init when the kernel can open and release files without
    // asking: reads then come without a file handle.
    std::atomic<bool> noOpen{false};
    // The same for directories: listings then come without a handle and
    // are parked here between requests.
    std::atomic<bool> noOpendir{false};
    ParkedListings listings;
};

// The one operations table; the session's user data is a Filesystem.
const fuse_lowlevel_ops& Operations();

// The errno a FUSE reply carries for a host status.
int ErrnoFor(host::status_t status);

}  // namespace isofs::fuse
