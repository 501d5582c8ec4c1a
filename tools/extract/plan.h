// The first pass of `isofs extract`: the plan. It walks the listings
// (directory entry identifiers and get_vnode, never a lookup per name),
// takes every node's status, refuses names that cannot be a file name and
// settles duplicates, loops and depth. Only the plan is kept (names, modes,
// times, sizes, link targets), no node, in pre-order: a directory comes
// before its contents, and its contents follow it without a gap.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "tools/entered_once.h"
#include "tools/extract/report.h"

namespace isofs::extract {

// Directories below the target deeper than this are not extracted: a disc
// can nest (or relocate) without end, a file system cannot.
inline constexpr int kMaxDepth = 256;

inline constexpr uint32_t kNoEntry = UINT32_MAX;

enum class Kind : uint8_t {
    kTarget,   // the target directory itself (entry 0)
    kPathDir,   // a directory on the way to a path given on the command line
    kDirectory,
    kFile,
    kLink,
    kDropped,   // left out: replaced by a later entry of the same name (--replace-duplicates), or not selected
};

// One entry of the plan.
struct Entry {
    uint64_t id = 0;   // NodeId on the disc
    uint64_t ino = 0;   // a file's shared inode number (host::IsSharedInode), else 0
    uint64_t size = 0;   // bytes of a regular file; a link's target in Plan::links
    uint32_t parent = kNoEntry;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t mtime = 0;
    Kind kind = Kind::kTarget;
    bool placed = false;   // a directory made or opened in this run
    std::string name;   // one checked file-name component
};

// Why a disc name cannot be a file name here, or null when it can.
const char* UnsafeName(const std::string& name);

// A path of the command line as components: empty ones and "." dropped,
// ".." taking back the one before (never above the top).
std::vector<std::string> PathComponents(const std::string& path);

class Plan {
public:
    // `overwrite` (--replace-duplicates): a later entry of a name in a directory replaces an
    // earlier file or link (else it is refused).
    Plan(host::Volume& volume, Report& report, bool overwrite);

    // Plans the whole volume (no paths) or the given paths, each placed at
    // the same path below the target.
    void Gather(const std::vector<std::string>& paths);

    // The entry's place below the target, "/a/b", for messages. In a whole
    // volume extraction this is the path on the disc.
    std::string PathOf(uint32_t index) const;

    // A deque: it grows without moving what it holds, so a large plan is
    // never held twice while growing.
    std::deque<Entry> entries;
    std::vector<std::string> links;   // link targets, as stored
    uint64_t totalBytes = 0;
    uint64_t totalFiles = 0;

private:
    // What a listing met, for the caller's decisions.
    struct Listing {
        bool refused = false;   // a loop or a directory met twice: the entry goes
        uint32_t hidden = 0;   // records hidden by a relocation mark
        uint32_t others = 0;   // every other entry but "." and ".."
    };

    std::string ChildPath(uint32_t parent, const std::string& name) const;
    Listing List(const host::Node& dir, uint32_t index, int depth);
    void Drop(uint32_t index);
    uint32_t AddNode(const host::Node& node, const kern::stat& st, uint64_t id, uint32_t parent,
                     const std::string& name, int depth);
    uint32_t FindChild(uint32_t parent, const std::string& name) const;
    static std::string ChildKey(uint32_t parent, const std::string& name);
    void AddPath(const std::vector<std::string>& parts);
    void Reorder();

    host::Volume& volume_;
    Report& report_;
    const bool overwrite_;
    bool wholeVolume_ = false;
    // Every directory listed, by first record: the entry it was listed as
    // (and that entry's NodeId, to tell it from one that took its place);
    // and those on the way down.
    struct FirstListed {
        uint32_t index;
        uint64_t id;
    };
    using DirectoriesListed = EnteredOnce<FirstListed>;
    DirectoriesListed entered_;
    std::string FirstPath(const FirstListed& first) const;
    // Entries placed for paths of the command line, by ChildKey.
    std::unordered_map<std::string, uint32_t> placed_;
};

}  // namespace isofs::extract
