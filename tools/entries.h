// What the listing commands (ls, stat, find) know of one node: its status,
// its link target and its path, as fs_rstat and fs_readlink give them.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

namespace isofs {

struct EntryInfo {
    std::string path;   // absolute inside the volume, starting with '/'
    std::string name;   // the name as listed, or the path as the user gave it
    kern::stat st{};
    int64_t mtime = 0;   // st's modification time in seconds of 64 bits (Volume::TimesOf)
    bool hasTarget = false;
    std::string target;
};

inline bool IsDirectory(uint32_t mode) {
    return (mode & kern::kTypeMask) == kern::kTypeDir;
}
inline bool IsLink(uint32_t mode) {
    return (mode & kern::kTypeMask) == kern::kTypeLink;
}

// Unreferenced nodes the host keeps loaded for a command that looks at each
// node about once (ls, find, stat, cat): enough for the directories it comes
// back to, few enough that the nodes it leaves behind do not crowd memory.
inline constexpr size_t kOneShotNodesKept = 512;

// fs_rstat, and fs_readlink for a link.
host::status_t Describe(host::Volume& volume, const host::Node& node, EntryInfo* info);

}  // namespace isofs
