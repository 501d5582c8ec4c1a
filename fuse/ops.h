// The FUSE low-level operations table over one host volume, the state the
// handlers share (the session's user data) and what the listings' handlers
// (fuse/listings.cpp) use of the others'.
#pragma once

#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "fuse/directories.h"
#include "fuse/inodes.h"
#include "fuse/listings.h"
#include "fuse/mount.h"
#include "host/host.h"

namespace isofs::fuse {

struct Filesystem {
    Filesystem(host::Volume& v, size_t inodeLimit) : volume(v), inodes(v, inodeLimit), directories(v) {}
    host::Volume& volume;
    InodeTable inodes;
    // Which record is each directory; the other ways in are links.
    Directories directories;
    // Set at init when the kernel can open and release files without
    // asking: reads then come without a file handle.
    std::atomic<bool> noOpen{false};
    // The same for directories: listings then come without a handle and
    // are parked here between requests.
    std::atomic<bool> noOpendir{false};
    // The max_read the mount was given (0 for none): the init reply asks for
    // the same.
    unsigned maxRead = 0;
    ParkedListings listings;
    // Set before the session starts; read by every request.
    Ownership ownership;
};

// Entry and attribute timeout, in seconds: a read-only medium never changes.
inline constexpr double kTimeout = 86400.0;
// What a name may be to go into a FUSE directory listing: the kernel rejects
// a whole listing that holds an empty name or one with a slash, and looks up
// no name longer than NAME_MAX.
inline constexpr size_t kNameMax = 255;

// The one operations table; the session's user data is a Filesystem.
const fuse_lowlevel_ops& Operations();

// The errno a FUSE reply carries for a host status.
int ErrnoFor(host::status_t status);

// The inode a request names; null, with the errno to answer in *err, when
// it cannot be had.
std::shared_ptr<const Inode> InodeFor(Filesystem& fs, fuse_ino_t ino, int* err);

// The node's attributes as the kernel expects them; a directory record met
// before as a second way in has a link's.
host::status_t StatNode(Filesystem& fs, const host::Node& node, struct stat* out);
// The same for a node met as `name` in directory `parent` (a lookup, a
// listing): a directory record is settled there as its extent's directory
// or a link to it.
host::status_t StatMet(Filesystem& fs, const host::Node& node, fuse_ino_t parent, std::string_view name,
                       struct stat* out);
// An entry reply for `st`, cached as long as the medium lasts.
void FillEntry(fuse_entry_param* e, const struct stat& st);

}  // namespace isofs::fuse
