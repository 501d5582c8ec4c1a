// Which record is each directory on the mount. A disc may lead to one
// directory extent through several records (directories that share a
// subdirectory, a record that points back up the tree); shown as
// directories each, they would give the kernel's walkers (find, tar, du,
// cp -a) one pass for every path through them: 2^32 for 33 levels of
// directories that each lead on twice, without end for a loop.
//
// So the first record through which the mount meets an extent is that
// directory for the life of the mount, and every other record that leads
// to the same extent is shown as a symbolic link to the first one's path,
// relative to the link's own directory ("x -> ../A/x"). An extent is known
// by the NodeId of the first record it hands out, as the command's walker
// knows it; the root's extent is the root's from the start. Which way in
// comes first depends on the order in which the mount is read.
//
// What was decided is kept whatever the inode table forgets: per directory
// extent the record that claimed it, the extent it was met in and its name
// there (a path is rebuilt from those, never kept whole); per directory
// record met, its extent and the extent it lies in.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/host.h"

namespace isofs::fuse {

class Directories {
public:
    // Claims the root's extent for the root.
    explicit Directories(host::Volume& volume);

    // The directory record `dir`, met as `name` in the directory whose
    // record is `parent`. *target is left empty when the record is its
    // extent's directory, and is the link's target when the record is a
    // second way in. Decided once per record: later calls give the same
    // answer. A device error before the extent's first record is the
    // request's (the record cannot be told apart without it, and shown as a
    // directory now it might have to be a link later).
    host::status_t Meet(const host::Node& dir, uint64_t parent, std::string_view name, std::string* target);

    // Whether the record met before is a second way in, and then its target.
    bool LinkTarget(uint64_t record, std::string* target);
    bool IsLink(uint64_t record);

    // The NodeId of the first record the extent of `dir` hands out; 0 when
    // it hands out none. Records the module does not hand out (relocation
    // marks, records that do not decode) are passed over, as a walk does.
    static host::status_t Identify(host::Volume& volume, const host::Node& dir, uint64_t* identity);

private:
    struct Claim {
        uint64_t record = 0;   // the record that is this directory
        uint64_t parent = 0;   // the extent it was met in; 0 for the root
        uint32_t depth = 0;    // below the root
        std::string name;      // its name there
    };
    struct Met {
        uint64_t identity = 0;   // the extent the record leads to; 0 for one that lists nothing
        uint64_t parent = 0;     // the extent it lies in
    };
    // Whether `met` (of `record`) is a second way in, and its target. The
    // lock is held.
    bool TargetLocked(uint64_t record, const Met& met, std::string* target) const;

    host::Volume& volume_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, Claim> claims_;   // by extent identity
    std::unordered_map<uint64_t, Met> records_;    // by record NodeId
};

}  // namespace isofs::fuse
