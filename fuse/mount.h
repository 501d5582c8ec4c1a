// The FUSE front end as the isofs command sees it: serve a mounted host
// volume at a mount point until it is unmounted, check a mount point before
// that, and take a mount down again. Nothing here exposes libfuse; the
// request handlers live in fuse/ops.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace isofs::fuse {

// Inodes found by lookups that the kernel may hold before the server asks
// it to drop the oldest: about 10 MiB of the server's memory. Listings may
// hand out 16 times as many (fuse/inodes.h).
constexpr size_t kDefaultInodeLimit = 65536;

// What the mount shows in place of what the disc records (uid=, gid=,
// mode=, dmode=); the kernel checks permissions against what is shown.
// Unset fields leave the disc's values.
struct Ownership {
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
    std::optional<uint32_t> fileMode;   // permission bits of everything but directories and links
    std::optional<uint32_t> dirMode;    // permission bits of directories
};

struct MountOptions {
    std::string source;        // shown as the mount's source (fsname): the image path
    std::string mountpoint;
    bool foreground = false;   // stay in the foreground instead of daemonising
    bool allowOther = false;   // let other users than the mounter in
    // A watcher unmounts should the server end without unmounting
    // (killed): -o noauto_unmount goes without.
    bool autoUnmount = true;
    size_t inodeLimit = kDefaultInodeLimit;
    Ownership ownership;
    // -o direct_io: file reads go past the kernel's page cache, straight
    // from the server into the reader's buffer, in requests of up to 1 MiB.
    bool directIo = false;
    // Further -o options for libfuse and the kernel, one per element.
    std::vector<std::string> extra;
};

// Checks that `path` can take a mount: it exists, is a directory and has
// nothing mounted on it. On refusal returns false with a one-line reason.
bool CheckMountpoint(const std::string& path, std::string* reason);

// Checks that /dev/fuse can be opened; on failure returns false with the
// reason (strerror text).
bool CheckFuseDevice(std::string* reason);

// Mounts `volume` at options.mountpoint and serves requests until the mount
// goes away (umount, fusermount3 -u) or a SIGINT/SIGTERM/SIGHUP arrives.
// Without foreground the calling process returns to its parent's shell only
// once the mount is in place: the parent exits 0 and a detached child
// serves. Returns the exit status; on a failure before the mount is in place
// *error holds a one-line reason and nothing is left mounted.
int Serve(std::unique_ptr<host::Volume> volume, const MountOptions& options, std::string* error);

// The device number of the isofs mount on top at `path` (absolute), if
// that is an isofs mount.
std::optional<uint64_t> MountedDevice(const std::string& path);

// Takes down the isofs mount at `path`: umount2 as root, else fusermount3 -u.
// Refuses a path that is not an isofs mount. On failure returns false with a
// one-line reason.
bool Unmount(const std::string& path, std::string* reason);

}  // namespace isofs::fuse
