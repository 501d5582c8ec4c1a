// A whole-volume walk made straight through the module's operations table
// over the test kernel (tests/support/fake_kernel.h), as a sequence of
// self-contained operations: each takes the nodes it needs with get_vnode
// and gives them back before the next one starts. A first, clean run
// discovers the sequence (its plan) from what the listings and status calls
// show; later runs replay the same plan with a fault armed in the kernel, so
// that each of their operations can be compared with the clean one.
//
// Every run also checks what a kernel relies on whatever happens: every
// reference taken is given back, every node the module loaded is released
// exactly once, and after unmount no heap block or descriptor is left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "tests/support/statuses.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/image_builder.h"

namespace robust {

using kern::status_t;

enum class OpKind {
    kList,       // opendir, readdir to the end, rewinddir, readdir again
    kStat,       // get_vnode + rstat
    kLookup,     // fs_walk of a name with and without a place for a link target
    kReadLink,
    kRead,       // open and read the whole file (bounded) in uneven pieces
};

struct Op {
    OpKind kind;
    std::string path;     // for messages: the node's path, or the looked-up path
    uint64_t id = 0;      // the node (the directory for a lookup)
    std::string name;     // the looked-up name
};

struct OpResult {
    status_t status = 0;          // the first nonzero status the operation met
    std::string text;             // what it saw, comparable between runs
    std::vector<std::pair<std::string, uint64_t>> entries;   // a listing's entries
    std::string data;             // the bytes a read gave
    uint32_t mode = 0;            // a stat's st_mode
    int64_t size = -1;            // a stat's st_size
    // Kernel counters around the operation: allocations and positional reads.
    int allocationsBefore = 0, allocationsAfter = 0;
    int readsBefore = 0, readsAfter = 0;
    int getsBefore = 0, getsAfter = 0;   // get_vnode calls
};

struct Limits {
    size_t maxOps = 20000;
    size_t maxEntries = 4096;         // readdir calls per listing
    size_t maxDepth = 16;
    size_t maxFileBytes = 1u << 20;
};

struct WalkRun {
    status_t mountStatus = 0;
    int mountAllocations = 0;          // allocations the mount made
    int mountReads = 0;
    std::vector<Op> plan;
    std::vector<OpResult> results;     // one per op of the plan that ran
    status_t unmountStatus = 0;
    std::vector<std::string> problems; // broken promises: references, releases, leaks
    int allocations = 0;               // in all, mount to unmount
    int reads = 0;
    int gets = 0;

    // The result of the first op of `kind` on `path`, or null.
    const OpResult* Find(OpKind kind, const std::string& path) const;
    std::string Problems() const;
};

// Mounts `image` through fs_entry over a fresh test kernel, with the
// module's option bits `options`, calls `arm` on the kernel right before the
// mount (to script a fault), then runs `plan`, or discovers one when it is
// null, and unmounts.
WalkRun RunModule(const image::Bytes& image, const std::vector<Op>* plan,
              const std::function<void(fake::FakeKernel&)>& arm = {}, const Limits& limits = {},
              uint32_t options = 0);

std::string Describe(const Op& op);
std::string Hex(status_t status);

}  // namespace robust
