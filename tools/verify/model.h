// What isofs verify knows of a disc while it checks it: the directories and
// files of each tree with the extents their records name, and the faults
// met on the way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/node_records.h"

namespace isofs::verify {

inline constexpr uint64_t kBlockBytes = 2048;

struct Item {
    std::string path;   // absolute inside its tree
    std::string tree;   // "ISO 9660", "Joliet", "UDF": the tree that named it
    bool directory = false;
    uint64_t id = 0;     // the node's id in its tree (0 when not read through the module)
    uint64_t size = 0;   // bytes of a file as it reads; of a directory's extent
    std::vector<host::Extent> extents;   // where its bytes lie, in file order
    // Its bytes are read through the module, not from its extents (a file
    // stored compressed, or whose extents do not lie in disc order).
    bool throughModule = false;
    bool hasMd5Index = false;   // xorriso's isofs.cx: its place in the checksum array
    uint64_t md5Index = 0;

    uint64_t Blocks() const {
        uint64_t n = 0;
        for (const host::Extent& e : extents) n += (e.bytes + kBlockBytes - 1) / kBlockBytes;
        return n;
    }
};

// A record that does not decode, a directory met twice, an extent past the
// volume, files that overlap: once each, with the path.
struct Fault {
    std::string path;
    std::string problem;
};

// A tree of the disc, walked once: the primary tree through the module;
// Joliet and UDF trees join as further sources.
class TreeSource {
public:
    virtual ~TreeSource() = default;
    virtual std::string Name() const = 0;
    // Appends every directory and file under `paths` (the whole tree when
    // empty); what could not be walked becomes a fault.
    virtual void Gather(const std::vector<std::string>& paths, std::vector<Item>* items,
                        std::vector<Fault>* faults) = 0;
};

}  // namespace isofs::verify
