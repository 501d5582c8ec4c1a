// The mount's watcher: a process that outlives the server to take the mount
// down should the server end without doing so (SIGKILL cannot be caught).
#pragma once

#include <string>

namespace isofs::fuse {

// Starts a process that waits for the end of the pipe whose other end this
// call returns, which the server keeps open (closed on exec) for the rest of
// its life. It guards the mount just made on `mountpoint` (absolute), which
// it knows by what no other mount is given while it stands (the mount's id
// and its FUSE connection's device number), not by its path: once every
// holder of the pipe's end is gone, it finds where that mount stands now
// (a parent of the mount point may have been renamed) and unmounts it if it
// answers "not connected": it is then a mount whose server died. As root it
// detaches the mount itself, through a descriptor of it, else it runs
// `fusermount3 -u -z`. It holds nothing in the mount while it waits, so a
// plain umount goes through, and no other mount is ever detached by it.
// Returns -1 when no watcher could be started (the mount then goes
// without).
int StartMountWatcher(const std::string& mountpoint);

}  // namespace isofs::fuse
