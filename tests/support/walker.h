// A bounded walk of a whole mounted volume through the host API, made the
// way a careful kernel client makes it: every directory listed from its
// fs_readdir identifiers, every listed identifier loaded with get_vnode and
// stat'ed, every listed name looked up again with fs_walk ("." and ".."
// too), every link read, every file opened and read (up to a bound), every
// listing rewound once. Each directory is entered once, however many
// records lead to it (the first record a listing hands out stands for its
// extent), so the walk is bounded by the disc and not by the paths through
// it; there is no depth bound that would hide a disc whose directories
// share their subdirectories. Limits on entries, lookups, bytes and host
// calls keep any disc, however it lies, to a bounded amount of work.
//
// Besides what it saw, the walk records where the module broke a promise it
// makes to any kernel whatever the disc holds (a status outside the known
// set, a stat of the wrong node, a read that hands out more than asked or
// than the file holds, a listing that differs after a rewind, a reference
// left behind). The fuzz target stops on any of them; the crafted-disc
// tests check them and what was seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/support/statuses.h"

namespace robust {

using kern::status_t;

struct Limits {
    size_t maxEntriesPerDir = 4096;
    size_t maxLookupsPerDir = 4096;    // fs_walk calls for listed names
    size_t maxOperations = 1000000;    // host calls in all
    size_t maxFileBytes = 16u << 20;   // read of one file
    size_t maxTotalBytes = 256u << 20;
    bool keepData = true;              // keep file bytes in the report
};

// The bounds of one fuzzing input's walk: small enough that every input
// runs in milliseconds, large enough to reach every kind of record.
inline Limits FuzzingLimits() {
    Limits limits;
    limits.maxEntriesPerDir = 256;
    limits.maxLookupsPerDir = 64;
    limits.maxOperations = 4000;
    limits.maxFileBytes = 64 * 1024;
    limits.maxTotalBytes = 1024 * 1024;
    limits.keepData = false;
    return limits;
}

// One node as the walk met it: listed in a directory (or the root).
struct Seen {
    std::string path;                  // "/" for the root; names joined with '/'
    std::string name;                  // as listed
    uint64_t id = 0;                   // d_ino
    status_t getStatus = 0;            // get_vnode of the listed id
    status_t statStatus = -1;
    kern::stat st{};
    bool looked = false;               // fs_walk of the name was made
    status_t lookupStatus = 0;         // fs_walk(dir, name), links followed
    bool lookupGaveLink = false;       // the lookup handed back a link target
    std::string lookupTarget;
    status_t linkStatus = -1;          // fs_readlink, links only
    std::string linkTarget;
    status_t openStatus = -1;          // fs_open
    status_t readStatus = -1;          // the read of the file from position 0
    size_t bytesRead = 0;
    std::string data;                  // the bytes read, when kept
    status_t opendirStatus = -1;
    bool listed = false;               // entered and listed
    status_t listStatus = 0;           // the first status that cut the listing short
    std::vector<status_t> entryFailures;   // statuses of entries that were not handed out
    size_t entries = 0;                // entries listed, "." and ".." included
};

struct Report {
    status_t mountStatus = 0;
    std::vector<Seen> seen;            // in walk order, the root first
    std::map<status_t, size_t> statuses;   // every nonzero status a call returned
    std::vector<std::string> violations;   // broken promises, one line each
    bool truncated = false;            // a limit cut the walk short
    size_t operations = 0;
    uint64_t blockSize = 0;            // the volume status's block size

    const Seen* Find(const std::string& path) const;
    // Paths below the root in walk order, without "." and "..".
    std::vector<std::string> Paths() const;
    // One line per violation, or "" when there is none.
    std::string Violations() const;
};

// Walks an already mounted volume. Every handle it takes is given back
// before it returns.
Report WalkVolume(host::Volume& volume, const Limits& limits);

// Mounts `device` with `module` and the module's option bits `options`,
// walks it, checks that only the root's reference is left, and unmounts.
Report MountAndWalk(std::shared_ptr<const host::Module> module, const std::string& device,
                    const Limits& limits, uint32_t options = 0);
// The same with a whole reading: the module's option bits and what the
// host adds over its answers (host/options.h).
Report MountAndWalk(std::shared_ptr<const host::Module> module, const std::string& device,
                    const Limits& limits, const host::Reading& reading);

// A status a module or the host may hand out: 0, the module's own codes,
// the failed raw read, the host's "too many links", or -errno.
bool IsKnownStatus(status_t status);

}  // namespace robust
