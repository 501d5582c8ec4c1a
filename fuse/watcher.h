// The mount's watcher: a process that outlives the server to take the mount
// down should the server end without doing so (SIGKILL cannot be caught).
#pragma once

#include <string>

namespace isofs::fuse {

// Starts a process that waits for the end of the pipe whose other end this
// call returns, which the server keeps open (closed on exec) for the rest of
// its life. Once every holder of that end is gone, the watcher unmounts
// `mountpoint` (absolute) if the mount there answers "not connected": it is
// then a mount whose server died. As root it detaches the mount itself,
// else it runs `fusermount3 -u -z`. Returns -1 when no watcher could be
// started (the mount then goes without).
int StartMountWatcher(const std::string& mountpoint);

}  // namespace isofs::fuse
