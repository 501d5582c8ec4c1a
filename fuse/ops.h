// The FUSE low-level operations table over one host volume and the state the
// handlers share (the session's user data).
#pragma once

#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "fuse/attributes.h"
#include "fuse/listings.h"
#include "host/host.h"

namespace isofs::fuse {

// The state the handlers share: the session's user data.
struct Filesystem : Tree {
    Filesystem(host::Volume& v, size_t inodeLimit) : Tree(v, inodeLimit) {}
    // Set at init when the kernel can open and release files without
    // asking: reads then come without a file handle.
    std::atomic<bool> noOpen{false};
    // The same for directories: listings then come without a handle and
    // are parked here between requests.
    std::atomic<bool> noOpendir{false};
    // The max_read the mount was given (0 for none): the init reply asks for
    // the same.
    unsigned maxRead = 0;
    // -o direct_io: files opened with it, every read a request.
    bool directIo = false;
    ParkedListings listings;
};

// The one operations table; the session's user data is a Filesystem.
const fuse_lowlevel_ops& Operations();

}  // namespace isofs::fuse
