// What every FUSE handler shares beneath the listings and the operations
// table: the volume as the mount shows it (its inode table, which record is
// each directory, the ownership the mount imposes), a node's attributes as
// the kernel expects them, the inode a request names, and the errno of a
// host status.
#pragma once

#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "fuse/directories.h"
#include "fuse/inodes.h"
#include "fuse/mount.h"
#include "host/host.h"

namespace isofs::fuse {

// The volume's nodes as the kernel knows them.
struct Tree {
    Tree(host::Volume& v, size_t inodeLimit) : volume(v), inodes(v, inodeLimit), directories(v) {}
    host::Volume& volume;
    InodeTable inodes;
    // Which record is each directory; the other ways in are links.
    Directories directories;
    // Set before the session starts; read by every request.
    Ownership ownership;
    // The block size files show (st_blksize), which readers such as cat and
    // cp take for the size of their reads; 0 for the disc's own.
    uint32_t fileBlockSize = 0;
};

// The block size files show with -o direct_io: each read then reaches the
// server as one request of that size.
inline constexpr uint32_t kDirectIoBlockSize = 1024 * 1024;

// The block size of a directory of more records than that: glibc's
// readdir reads a directory in listings of its block size (up to 1 MiB),
// and the kernel asks the server for as much at a time (up to the
// connection's largest request), so that a huge directory comes in a few
// hundred replies of several thousand entries instead of thousands of
// replies of a few hundred. Smaller directories keep the default, which
// holds them whole.
inline constexpr uint32_t kLargeDirectoryBlockSize = 1024 * 1024;

// Entry and attribute timeout, in seconds: a read-only medium never changes.
inline constexpr double kTimeout = 86400.0;
// What a name may be to go into a FUSE directory listing: the kernel rejects
// a whole listing that holds an empty name or one with a slash, and looks up
// no name longer than NAME_MAX.
inline constexpr size_t kNameMax = 255;

// The errno a FUSE reply carries for a host status.
int ErrnoFor(host::status_t status);

// The inode a request names; null, with the errno to answer in *err, when
// it cannot be had.
std::shared_ptr<const Inode> InodeFor(Tree& tree, fuse_ino_t ino, int* err);

// The node's attributes as the kernel expects them; a directory record met
// before as a second way in has a link's.
host::status_t StatNode(Tree& tree, const host::Node& node, struct stat* out);
// The same for a node met as `name` in directory `parent` (a lookup, a
// listing): a directory record is settled there as its extent's directory
// or a link to it.
host::status_t StatMet(Tree& tree, const host::Node& node, fuse_ino_t parent, std::string_view name,
                       struct stat* out);
// An entry reply for `st`, cached as long as the medium lasts.
void FillEntry(fuse_entry_param* e, const struct stat& st);

}  // namespace isofs::fuse
