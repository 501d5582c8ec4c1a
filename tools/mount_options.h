// The names isofs mount takes in -o: what mount(8), fstab lines and the
// mount helper hand it (the generic mount options, accepted and passed to
// FUSE or ignored as FUSE file systems do), FUSE's own mount options, and the
// ownership options (uid=, gid=, mode=, dmode=) that present a disc's files
// as someone's own.
#pragma once

#include <string>
#include <vector>

#include "fuse/mount.h"

namespace isofs {

// Sorts the names of every -o argument in `groups`. The mount's own go into
// *options; every other name is added to *rest, in order (the volume's
// options, or names nobody knows). Returns false with a one-line reason
// ("uid=x: not a user id") for a mount option whose value or meaning cannot
// be had; *options may then be partly set.
bool ApplyMountOptions(const std::vector<std::string>& groups, fuse::MountOptions* options,
                       std::vector<std::string>* rest, std::string* reason);

}  // namespace isofs
